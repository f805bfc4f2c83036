/*
 * Routes each 32-bit guest access to the device mapped at its address, passing the offset within
 * the block. A bad address, or a GuestError thrown by the device, ends in a Fault whose text adds
 * the virtual time, direction and register.
 */
#include "bus.h"

#include <cstdio>

namespace sim {

std::string format_time(Ticks t)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.6f ms", ticks_to_ms(t));
    return buf;
}

// Keeps only a pointer to dev, so the device must outlive its use through the bus.
void Bus::map(uint32_t base, uint32_t size, Device &dev, std::string block)
{
    blocks_.push_back({base, size, &dev, std::move(block)});
}

const Bus::Block *Bus::find(uint32_t addr) const
{
    // The first mapped match wins. Subtracting avoids base + size, which wraps to 0 for the VIC
    // (0xFFFFF000 + 0x1000) and would match nothing.
    for (const Block &b : blocks_)
        if (addr >= b.base && addr - b.base < b.size) return &b;
    return nullptr;
}

bool Bus::read_takes(uint32_t addr) const
{
    const Block *b = find(addr);
    return !b || b->dev->read_takes(addr - b->base);
}

std::string Bus::describe(uint32_t addr) const
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", addr);
    const Block *b = find(addr);
    if (!b) return std::string(hex) + " (not mapped)";
    std::string name = b->dev->reg_name(addr - b->base);
    if (name.empty()) return std::string(hex) + " (" + b->name + ", no such register)";
    return name + " (" + hex + ")";
}

void Bus::fail(uint32_t addr, const std::string &what, const char *dir) const
{
    throw Fault("at " + format_time(clock_.now()) + ": " + dir + " " + describe(addr) + ": " + what);
}

uint64_t Bus::read(uint32_t addr)
{
    // Counted before the checks, so failed accesses count too.
    ++accesses_;
    const Block *b = find(addr);
    if (!b || (addr & 3)) fail(addr, (addr & 3) ? "unaligned access" : "no model at this address", "read of");
    try {
        return b->dev->read(addr - b->base);
    } catch (const GuestError &e) {
        fail(addr, e.what(), "read of");
    }
}

void Bus::write(uint32_t addr, uint64_t value)
{
    ++accesses_;
    const Block *b = find(addr);
    // An address both unmapped and unaligned is reported as unaligned.
    if (!b || (addr & 3)) fail(addr, (addr & 3) ? "unaligned access" : "no model at this address", "write to");
    try {
        b->dev->write(addr - b->base, value);
    } catch (const GuestError &e) {
        fail(addr, e.what(), "write to");
    }
}

}  // namespace sim
