// Pin connect block: the function of each port 0 pin (0 = GPIO, 1..3 the
// alternatives). Not modelled: pin modes other than the function select.
#pragma once
#include <cstdint>

#include "device.h"
#include "regmap.h"

namespace sim {

class PinConnect : public Device {
public:
    // Each PINSEL register holds a two-bit function for 16 pins.
    static constexpr int kPinsPerReg = 16, kFunctionBits = 2;
    static constexpr uint32_t kFunctionMask = 0x3;

    PinConnect();

    uint64_t read(uint32_t offset) override;
    void write(uint32_t offset, uint64_t value) override;
    std::string reg_name(uint32_t offset) const override { return map_.name(offset); }
    bool read_takes(uint32_t offset) const override { return map_.read_takes(offset); }

    int function(int pin) const;

private:
    RegMap map_;
    uint32_t sel_[2] = {0, 0};
};

}  // namespace sim
