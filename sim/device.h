// A memory-mapped model: the bus hands it offsets within its block.
#pragma once
#include <cstdint>
#include <string>

#include "fault.h"

namespace sim {

class Device {
public:
    virtual ~Device() = default;
    // Offsets are byte offsets from the block's base; accesses are words.
    virtual uint64_t read(uint32_t offset) = 0;
    virtual void write(uint32_t offset, uint64_t value) = 0;
    // Register name for messages ("U0LCR"); empty when the offset is not one.
    virtual std::string reg_name(uint32_t offset) const = 0;
    // A read of the register takes something away (FIFO data, an interrupt
    // put in service), so that the next read may find the model otherwise.
    // Unknown: true.
    virtual bool read_takes(uint32_t offset) const
    {
        (void)offset;
        return true;
    }
};

// Table entry of a model's register map. Reset values live in each model's
// state record, whose defaults are the values after reset.
struct RegDef {
    uint32_t offset;
    const char *name;
    enum Access { RW, RO, WO } access;
    // What a read does besides answering: nothing; clears flags it shows
    // (a read right after it finds them clear and changes nothing); takes
    // (pops a FIFO, puts an interrupt in service).
    enum Read { Plain, Clears, Takes } read = Plain;
};

}  // namespace sim
