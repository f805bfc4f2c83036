/*
 * Stores the two PINSEL words and extracts a pin's function from them.
 */
#include "pinconnect.h"

namespace sim {

PinConnect::PinConnect()
    : map_("pin connect block", "", {{0x00, "PINSEL0", RegDef::RW}, {0x04, "PINSEL1", RegDef::RW}})
{
}

uint64_t PinConnect::read(uint32_t offset)
{
    map_.for_read(offset);
    return sel_[offset / 4];
}

void PinConnect::write(uint32_t offset, uint64_t value)
{
    map_.for_write(offset);
    sel_[offset / 4] = static_cast<uint32_t>(value);
}

int PinConnect::function(int pin) const
{
    if (pin < 0 || pin > 31) return 0;
    // Pin 17 uses PINSEL1 (17 / 16 = 1), shifted right by 2 * 1 = 2 bits.
    return static_cast<int>((sel_[pin / kPinsPerReg] >> (kFunctionBits * (pin % kPinsPerReg))) & kFunctionMask);
}

}  // namespace sim
