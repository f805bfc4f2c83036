// Register table of one peripheral block: name lookup for messages and the
// access checks every model makes before it acts on an offset.
#pragma once
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "bus.h"
#include "clock.h"
#include "device.h"
#include "fault.h"

namespace sim {

class RegMap {
public:
    // block names the unit in messages; prefix is put before every register
    // name ("U0" + "LCR").
    RegMap(std::string block, std::string prefix, std::vector<RegDef> defs)
        : block_(std::move(block)), prefix_(std::move(prefix)), defs_(std::move(defs))
    {
    }

    const std::string &block() const { return block_; }

    const RegDef *find(uint32_t offset) const
    {
        for (const RegDef &d : defs_)
            if (d.offset == offset) return &d;
        return nullptr;
    }

    std::string name(uint32_t offset) const
    {
        const RegDef *d = find(offset);
        return d ? prefix_ + d->name : std::string();
    }

    const RegDef &for_read(uint32_t offset) const
    {
        const RegDef &d = get(offset);
        if (d.access == RegDef::WO) throw GuestError("read of a write-only register");
        return d;
    }

    const RegDef &for_write(uint32_t offset) const
    {
        const RegDef &d = get(offset);
        if (d.access == RegDef::RO) throw GuestError("write to a read-only register");
        return d;
    }

    const std::vector<RegDef> &defs() const { return defs_; }

    // Device::read_takes() of the block.
    bool read_takes(uint32_t offset) const
    {
        const RegDef *d = find(offset);
        return !d || d->read == RegDef::Takes;
    }

private:
    const RegDef &get(uint32_t offset) const
    {
        const RegDef *d = find(offset);
        if (!d) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "offset 0x%03X is not a register of %s", offset, block_.c_str());
            throw GuestError(buf);
        }
        return *d;
    }

    std::string block_;
    std::string prefix_;
    std::vector<RegDef> defs_;
};

// A model step that runs from a scheduled event has no bus access to carry a
// guest error: it becomes a Fault with the time and the block's name.
template <class F>
void guest_event(const Clock &clock, const std::string &who, F &&fn)
{
    try {
        fn();
    } catch (const GuestError &e) {
        throw Fault("at " + format_time(clock.now()) + ": " + who + ": " + e.what());
    }
}

inline std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

inline std::string pin_name(int pin) { return "P0." + std::to_string(pin); }

}  // namespace sim
