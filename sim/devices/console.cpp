#include "console.h"

namespace sim {

ConsoleReceiver::ConsoleReceiver(Clock &clock, Ticks bit_time) : clock_(clock), bit_(bit_time) {}

bool ConsoleReceiver::off(Ticks length, double tolerance) const
{
    double d = static_cast<double>(length) - static_cast<double>(bit_);
    return (d < 0 ? -d : d) > tolerance * static_cast<double>(bit_);
}

void ConsoleReceiver::measure(int bit, Ticks start, Ticks length)
{
    if (irq_probe_ && off(length, kExact) && irq_probe_(start > bit_ / 2 ? start - bit_ / 2 : 0, start + length)) {
        ++irq_delayed_;
        if (off(length, kIrqSlack)) errors_.push_back({start, bit, length, false});
        return;
    }
    if (min_bit_ == 0 || length < min_bit_) min_bit_ = length;
    if (length > max_bit_) max_bit_ = length;
    if (off(length)) errors_.push_back({start, bit, length, false});
}

void ConsoleReceiver::begin(bool level, Ticks when)
{
    drives_.clear();
    if (!level) drives_.emplace_back(when, level);
}

void ConsoleReceiver::on_pin(int pin, bool level, Ticks when)
{
    (void)pin;
    (void)clock_;
    if (after_stop_) {
        after_stop_ = false;
        Ticks stop = when - stop_start_;
        // Only a new start bit can cut the stop bit short; a lamp write high
        // leaves the line high.
        if (!level && stop < bit_ && off(stop)) errors_.push_back({stop_start_, 9, stop, false});
    }
    if (drives_.empty()) {
        begin(level, when);
        return;
    }
    if (when - drives_.back().first > 2 * bit_) {
        begin(level, when);  // the candidate was a lamp write
        return;
    }
    if (drives_.size() == 1 && when - drives_[0].first < bit_ / 2) {
        begin(level, when);  // a lamp write low just before the idle level or a start bit
        return;
    }
    drives_.emplace_back(when, level);
    if (drives_.size() < 10) return;
    // Drives 0..9: start, data bits 0..7, stop. Bit i lasts until drive i+1;
    // the stop bit's length shows only when the next start follows.
    uint8_t byte = 0;
    for (int i = 0; i < 9; ++i) {
        measure(i, drives_[i].first, drives_[i + 1].first - drives_[i].first);
        if (i >= 1 && drives_[i].second) byte |= static_cast<uint8_t>(1u << (i - 1));
    }
    if (!drives_[9].second) errors_.push_back({drives_[9].first, 9, 0, true});
    after_stop_ = true;
    stop_start_ = drives_[9].first;
    drives_.clear();
    text_.push_back(static_cast<char>(byte));
    if (sink_) sink_(static_cast<char>(byte));
}

}  // namespace sim
