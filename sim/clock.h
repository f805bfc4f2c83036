// Virtual time and the event scheduler. One tick is one cycle of the
// 58.9824 MHz processor clock; the peripheral clock is a whole number of
// ticks (16 at reset with VPBDIV 0 and no PLL, 1 with the PLL connected and
// VPBDIV 1).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace sim {

using Ticks = uint64_t;
constexpr double kTickHz = 58'982'400.0;

inline Ticks ms_to_ticks(double ms) { return static_cast<Ticks>(ms * kTickHz / 1000.0 + 0.5); }
inline double ticks_to_ms(Ticks t) { return static_cast<double>(t) * 1000.0 / kTickHz; }

class Clock {
public:
    using EventId = uint64_t;

    Ticks now() const { return now_; }

    // Length of one peripheral clock cycle and one processor cycle, in ticks.
    Ticks pclk() const { return pclk_; }
    Ticks cclk() const { return cclk_; }
    void set_clocks(Ticks cclk, Ticks pclk) { cclk_ = cclk; pclk_ = pclk; }

    // Events run in time order; two at the same time in the order scheduled.
    EventId at(Ticks when, std::function<void()> fn);
    EventId after(Ticks delay, std::function<void()> fn) { return at(now_ + delay, std::move(fn)); }
    void cancel(EventId id);
    bool pending(EventId id) const { return index_.count(id) != 0; }

    // Runs every event due at or before t, then sets the time to t.
    void advance_to(Ticks t);
    void advance(Ticks d) { advance_to(now_ + d); }

    std::optional<Ticks> next_event() const;

private:
    using Key = std::pair<Ticks, EventId>;
    Ticks now_ = 0;
    Ticks pclk_ = 16;
    Ticks cclk_ = 4;
    EventId next_id_ = 1;
    std::map<Key, std::function<void()>> queue_;
    std::map<EventId, Ticks> index_;
};

}  // namespace sim
