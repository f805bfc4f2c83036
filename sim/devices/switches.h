// The three push buttons and the card-detect switch (low = card inserted),
// on the pins the board map gives them; every input is low while active. Contacts bounce on make and on break: a few transitions at
// pseudo-random moments over a few milliseconds, from a fixed seed, so every
// run is the same. Not modelled: contact resistance, slow edges, two presses
// of one button that overlap in time.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "board_map.h"
#include "clock.h"
#include "links.h"

namespace sim {

class Switches {
public:
    static constexpr int pin_of(int button)
    {
        return pin_number(button == 1 ? Pin::Button1 : button == 2 ? Pin::Button2 : Pin::Button3);
    }

    // Transitions on one make or break: a count drawn from
    // [min_transitions, max_transitions] (made odd, so the contact ends at
    // its new level) spread over a span drawn from [min_span, max_span]. One
    // transition is a clean contact.
    struct Bounce {
        int min_transitions = 5, max_transitions = 8;
        Ticks min_span = 176'947, max_span = 294'912;  // 3 ms, 5 ms
    };
    static constexpr Bounce kCardBounce{3, 3, 58'982, 58'982};  // 1 ms
    static constexpr Bounce kClean{1, 1, 0, 0};

    Switches(Clock &clock, PinInput &pins, uint32_t seed = 0x2545F491u);

    void set_bounce(const Bounce &b) { button_bounce_ = b; }
    void set_card_bounce(const Bounce &b) { card_bounce_ = b; }

    // Button 1..3 goes down at `at` and comes up `hold` later.
    void press(int button, Ticks at, Ticks hold = 8'847'360 /* 150 ms */);
    // A time not after now sets the switch at once, without bounce.
    void set_card(bool inserted, Ticks at);

    struct Drive {
        Ticks when;
        bool level;
    };
    // Every level driven on `pin`, in time order.
    const std::vector<Drive> &drives(int pin) const;

private:
    void contact(int pin, bool to, Ticks at, const Bounce &b);
    void drive(int pin, bool level);
    uint32_t next_random();

    Clock &clock_;
    PinInput &pins_;
    uint32_t rng_;
    Bounce button_bounce_{}, card_bounce_ = kCardBounce;
    std::map<int, std::vector<Drive>> drives_;
};

}  // namespace sim
