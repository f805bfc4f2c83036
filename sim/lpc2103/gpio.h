// Fast GPIO of port 0 (usable once SCS bit 0 selects it). Outputs read back
// as driven, inputs as driven from outside (undriven inputs read 1, the
// pull-ups); FIOMASK hides bits from reads and writes. Listeners hear every
// drive of an output pin. Not modelled: the byte and half-word aliases, the
// legacy (slow) GPIO registers, pins as peripheral inputs.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "clock.h"
#include "device.h"
#include "links.h"
#include "pinconnect.h"
#include "regmap.h"
#include "scb.h"

namespace sim {

class FastGpio : public Device, public PinInput {
public:
    FastGpio(Clock &clock, const Scb &scb, const PinConnect &pins);

    uint64_t read(uint32_t offset) override;
    void write(uint32_t offset, uint64_t value) override;
    std::string reg_name(uint32_t offset) const override { return map_.name(offset); }
    bool read_takes(uint32_t offset) const override { return map_.read_takes(offset); }

    void drive_input(int pin, bool level) override;
    void add_listener(int pin, PinListener *listener);
    bool level(int pin) const;
    bool is_output(int pin) const { return (st_.dir >> pin) & 1; }

private:
    uint32_t pins() const { return (st_.out & st_.dir) | (st_.ext & ~st_.dir); }
    // Bits `touched` of the output latch were written: check routing and
    // tell the listeners of the output pins among them.
    void drive(uint32_t touched, const char *reg);

    struct State {
        uint32_t dir = 0, mask = 0, out = 0;
        uint32_t ext = 0xFFFFFFFFu;  // levels driven from outside
    };

    Clock &clock_;
    const Scb &scb_;
    const PinConnect &pinsel_;
    RegMap map_;
    State st_;
    std::map<int, std::vector<PinListener *>> listeners_;
};

}  // namespace sim
