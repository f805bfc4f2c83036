/*
 * Turns a scheduled button press or card change into a burst of level changes on an input pin.
 * press() and set_card() hand each contact change to contact(), which queues its transitions as
 * clock events; drive() then sets the pin and logs it. Buttons and card share one random
 * generator, so the order of calls decides every bounce pattern.
 */
#include "switches.h"

#include <algorithm>

#include <stdexcept>
#include <string>

namespace sim {

// A zero state would stay zero through the shifts, so seed 0 becomes 1.
Switches::Switches(Clock &clock, PinInput &pins, uint32_t seed) : clock_(clock), pins_(pins), rng_(seed ? seed : 1) {}

uint32_t Switches::next_random()
{
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    return rng_;
}

void Switches::drive(int pin, bool level)
{
    drives_[pin].push_back({clock_.now(), level});
    pins_.drive_input(pin, level);
}

void Switches::contact(int pin, bool to, Ticks at, const Bounce &b)
{
    int lo = std::max(1, b.min_transitions), hi = std::max(lo, b.max_transitions);
    int n = lo + static_cast<int>(next_random() % static_cast<uint32_t>(hi - lo + 1));
    // From 5..8, a draw of 6 becomes 7, and 8 becomes 7 because 9 exceeds the maximum.
    if (n % 2 == 0) n = n + 1 <= hi ? n + 1 : n - 1;
    Ticks span = b.min_span + (b.max_span > b.min_span ? next_random() % (b.max_span - b.min_span + 1) : 0);

    // First transition at `at`, the last at `at + span`, the others between.
    std::vector<Ticks> times{at};
    for (int i = 1; i < n - 1; ++i) times.push_back(at + 1 + next_random() % std::max<Ticks>(span, 1));
    if (n > 1) times.push_back(at + span);
    // Sorted so that the alternating levels follow time order.
    std::sort(times.begin(), times.end());
    for (int i = 0; i < n; ++i) {
        bool level = (i % 2 == 0) ? to : !to;
        clock_.at(times[static_cast<size_t>(i)], [this, pin, level] { drive(pin, level); });
    }
}

void Switches::press(int button, Ticks at, Ticks hold)
{
    if (button < 1 || button > 3) throw std::invalid_argument("Switches: no button " + std::to_string(button));
    int pin = pin_of(button);
    contact(pin, false, at, button_bounce_);
    contact(pin, true, at + hold, button_bounce_);
}

void Switches::set_card(bool inserted, Ticks at)
{
    if (at <= clock_.now()) {
        drive(pin_number(Pin::CardDetect), !inserted);
        return;
    }
    contact(pin_number(Pin::CardDetect), !inserted, at, card_bounce_);
}

const std::vector<Switches::Drive> &Switches::drives(int pin) const
{
    static const std::vector<Drive> none;
    auto it = drives_.find(pin);
    return it == drives_.end() ? none : it->second;
}

}  // namespace sim
