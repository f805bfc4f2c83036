// The three indicators on P0.16 (medium, shared with the console's transmit
// line), P0.17 (update failed) and P0.18 (activity): a time-stamped history
// of level changes per pin. The settled view of a pin ignores pulses shorter
// than a given length, which hides the console's bits on P0.16. Not modelled:
// brightness, the LEDs' own switching times; drives that do not change the
// level leave no trace.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "clock.h"
#include "links.h"

namespace sim {

class Lamps : public PinListener {
public:
    static constexpr int kMedium = 16, kFailed = 17, kActivity = 18;

    struct Change {
        Ticks when;
        bool level;
        bool operator==(const Change &) const = default;
    };

    explicit Lamps(Clock &clock) : clock_(clock) {}

    void on_pin(int pin, bool level, Ticks when) override;

    // Changes of `pin` in time order; every pin starts off (low) at time 0.
    const std::vector<Change> &history(int pin) const;
    bool level(int pin) const;
    bool level_at(int pin, Ticks t) const;

    // The history with every level that lasted less than `min_pulse`
    // dropped; the current level counts once it has lasted that long.
    std::vector<Change> settled(int pin, Ticks min_pulse = kSettle) const;
    bool settled_at(int pin, Ticks t, Ticks min_pulse = kSettle) const;

    static constexpr Ticks kSettle = 117'965;  // 2 ms

private:
    Clock &clock_;
    std::map<int, std::vector<Change>> history_;
};

}  // namespace sim
