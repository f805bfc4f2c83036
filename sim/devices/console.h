// Receiver of the bit-banged debug console on P0.16. It decodes from the
// drives of the pin (every set or clear, changed or not), because the pin is
// also a lamp that rests low while off, so a start bit is often no edge: a
// drive low while idle starts a candidate, and the start bit, the 8 data
// bits and the stop bit are the next drives, one bit time apart. A candidate
// whose next drive does not come within two bit times was a lamp write and
// is dropped, and so is a low drive followed by any drive within half a bit
// (a lamp write just before a start bit or the idle level). Bits whose length is
// off by more than 4% of the nominal bit time, a stop bit that is not high,
// and a stop bit cut short by the next start are reported; the byte is
// still decoded. A bit off by more than 1% while an interrupt was in
// service (the probe says so) is counted apart as delayed by an interrupt,
// and is an error only when its edge left the middle three quarters of the
// bit, where a receiver sampling mid-bit would misread it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "links.h"

namespace sim {

class ConsoleReceiver : public PinListener {
public:
    static constexpr Ticks kNominalBit = 512;  // 115200 bit/s
    static constexpr double kTolerance = 0.04;
    static constexpr double kExact = 0.01;
    static constexpr double kIrqSlack = 0.375;  // of a bit, for an edge an interrupt delayed

    struct TimingError {
        Ticks when;     // start of the bit
        int bit;        // 0 start, 1..8 data bits (LSB first), 9 stop
        Ticks length;   // measured length in ticks
        bool stop_low;  // the stop bit was driven low
    };

    explicit ConsoleReceiver(Clock &clock, Ticks bit_time = kNominalBit);

    void on_pin(int pin, bool level, Ticks when) override;

    const std::string &text() const { return text_; }
    const std::vector<TimingError> &errors() const { return errors_; }
    // Shortest and longest bit seen in decoded characters (0 before any),
    // bits delayed by an interrupt left out.
    std::pair<Ticks, Ticks> bits_measured() const { return {min_bit_, max_bit_}; }
    uint64_t irq_delayed_bits() const { return irq_delayed_; }
    // Tells whether an interrupt was in service at some time in [from, to].
    void set_irq_probe(std::function<bool(Ticks, Ticks)> probe) { irq_probe_ = std::move(probe); }
    // Called with every decoded character.
    void set_sink(std::function<void(char)> sink) { sink_ = std::move(sink); }

private:
    bool off(Ticks length, double tolerance = kTolerance) const;
    void measure(int bit, Ticks start, Ticks length);
    void begin(bool level, Ticks when);

    Clock &clock_;
    Ticks bit_;
    // Drives of the character being received: times and levels.
    std::vector<std::pair<Ticks, bool>> drives_;
    bool after_stop_ = false;  // a character just ended; its stop bit runs
    Ticks stop_start_ = 0;
    std::string text_;
    std::vector<TimingError> errors_;
    Ticks min_bit_ = 0, max_bit_ = 0;
    uint64_t irq_delayed_ = 0;
    std::function<void(char)> sink_;
    std::function<bool(Ticks, Ticks)> irq_probe_;
};

}  // namespace sim
