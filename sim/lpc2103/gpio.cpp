/*
 * Models the port as an output latch, a direction word and a word of outside levels, from which
 * pins() picks each bit. Writes to the latch go on through drive(), which checks the pin routing
 * and calls the listeners. Register reads and writes throw GuestError until the SCS setting
 * selects fast GPIO.
 */
#include "gpio.h"

namespace sim {

namespace {
enum : uint32_t { FIODIR = 0x00, FIOMASK = 0x10, FIOPIN = 0x14, FIOSET = 0x18, FIOCLR = 0x1C };
}

FastGpio::FastGpio(Clock &clock, const Scb &scb, const PinConnect &pins)
    : clock_(clock), scb_(scb), pinsel_(pins),
      map_("fast GPIO", "",
           {
               {FIODIR, "FIODIR", RegDef::RW},
               {FIOMASK, "FIOMASK", RegDef::RW},
               {FIOPIN, "FIOPIN", RegDef::RW},
               {FIOSET, "FIOSET", RegDef::RW},
               {FIOCLR, "FIOCLR", RegDef::WO},
           })
{
}

uint64_t FastGpio::read(uint32_t offset)
{
    map_.for_read(offset);
    if (!scb_.fast_gpio()) throw GuestError("fast GPIO used while SCS bit 0 is clear");
    switch (offset) {
    case FIODIR: return st_.dir;
    case FIOMASK: return st_.mask;
    case FIOPIN: return pins() & ~st_.mask;
    default: return st_.out & ~st_.mask;  // FIOSET reads the output latch
    }
}

void FastGpio::write(uint32_t offset, uint64_t value)
{
    map_.for_write(offset);
    if (!scb_.fast_gpio()) throw GuestError("fast GPIO used while SCS bit 0 is clear");
    uint32_t v = static_cast<uint32_t>(value);
    uint32_t open = ~st_.mask;
    switch (offset) {
    case FIODIR: {
        // Only pins turning from input to output are announced, with the level the latch already
        // holds: dir 0x1 and v 0x5 give became = 0x4, so pin 2 alone.
        uint32_t became = v & ~st_.dir;
        st_.dir = v;
        for (int pin = 0; pin < 32; ++pin)
            if ((became >> pin) & 1) {
                auto it = listeners_.find(pin);
                if (it == listeners_.end()) continue;
                for (PinListener *l : it->second) l->on_pin(pin, (st_.out >> pin) & 1, clock_.now());
            }
        break;
    }
    case FIOMASK: st_.mask = v; break;
    case FIOPIN:
        // With mask 0xFFFFFF00, open is 0xFF and only the low byte of the latch is replaced.
        st_.out = (st_.out & ~open) | (v & open);
        drive(open, "FIOPIN");
        break;
    case FIOSET:
        st_.out |= v & open;
        drive(v & open, "FIOSET");
        break;
    default:
        st_.out &= ~(v & open);
        drive(v & open, "FIOCLR");
        break;
    }
}

void FastGpio::drive(uint32_t touched, const char *reg)
{
    uint32_t outputs = touched & st_.dir;
    // The routing of all touched outputs is checked before the first listener is called, so a
    // wrongly routed pin stops the write with no listener told, though the latch has already
    // changed.
    for (int pin = 0; pin < 32; ++pin) {
        if (!((outputs >> pin) & 1)) continue;
        int fn = pinsel_.function(pin);
        if (fn != 0)
            throw GuestError(std::string(reg) + " drives " + pin_name(pin) + ", which PINSEL routes to function " +
                             std::to_string(fn));
    }
    for (auto &[pin, list] : listeners_) {
        if (!((outputs >> pin) & 1)) continue;
        bool lvl = (st_.out >> pin) & 1;
        for (PinListener *l : list) l->on_pin(pin, lvl, clock_.now());
    }
}

void FastGpio::drive_input(int pin, bool level)
{
    // The level is kept even while the pin is an output, and shows once it becomes an input.
    if (level) st_.ext |= 1u << pin;
    else st_.ext &= ~(1u << pin);
}

void FastGpio::add_listener(int pin, PinListener *listener) { listeners_[pin].push_back(listener); }

bool FastGpio::level(int pin) const { return (pins() >> pin) & 1; }

}  // namespace sim
