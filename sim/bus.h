// Address decoding: each model owns a block; an access outside every block,
// or one a model refuses, stops the run with a Fault naming the address,
// the register and the time.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "device.h"

namespace sim {

class Bus {
public:
    explicit Bus(Clock &clock) : clock_(clock) {}
    void map(uint32_t base, uint32_t size, Device &dev, std::string block);
    uint64_t read(uint32_t addr);
    void write(uint32_t addr, uint64_t value);
    uint64_t accesses() const { return accesses_; }
    // Device::read_takes() of the register at addr; true where no model is.
    bool read_takes(uint32_t addr) const;
    // "U0LCR (0xE000C00C)" or "0x12345678 (not mapped)"
    std::string describe(uint32_t addr) const;

private:
    struct Block {
        uint32_t base, size;
        Device *dev;
        std::string name;
    };
    const Block *find(uint32_t addr) const;
    [[noreturn]] void fail(uint32_t addr, const std::string &what, const char *dir) const;
    Clock &clock_;
    std::vector<Block> blocks_;
    uint64_t accesses_ = 0;
};

std::string format_time(Ticks t);  // "1234.567890 ms"

}  // namespace sim
