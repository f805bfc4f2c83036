// Host build: a register name is a small proxy whose reads and writes go to
// the virtual board's bus. Values are uintptr_t wide so that host function
// pointers written to the interrupt controller survive.
#pragma once
#include <stdint.h>
#include <string.h>

uint32_t lpc_bus_read(uint32_t addr);
void lpc_bus_write(uint32_t addr, uintptr_t value);
void lpc_idle();
void lpc_spin(uint32_t n);
// n processor cycles.
void lpc_cycles(uint32_t n);
// Copies n bytes, a multiple of 4, between word-aligned buffers.
static inline void lpc_copy_words(void *d, const void *s, uint32_t n) { memcpy(d, s, n); }

namespace lpc {
struct Reg {
    uint32_t addr;
    operator uint32_t() const { return lpc_bus_read(addr); }
    const Reg &operator=(uintptr_t v) const { lpc_bus_write(addr, v); return *this; }
    const Reg &operator=(const Reg &o) const { lpc_bus_write(addr, uint32_t(o)); return *this; }
    const Reg &operator|=(uint32_t v) const { lpc_bus_write(addr, lpc_bus_read(addr) | v); return *this; }
    const Reg &operator&=(uint32_t v) const { lpc_bus_write(addr, lpc_bus_read(addr) & v); return *this; }
    const Reg &operator^=(uint32_t v) const { lpc_bus_write(addr, lpc_bus_read(addr) ^ v); return *this; }
};
}  // namespace lpc

#define LPC_REG(a) (::lpc::Reg{(a)})
// The virtual board calls a handler itself.
#define LPC_IRQ_ENTRY(handler) static_assert(true, "")
#define LPC_IRQ_VECTOR(handler) reinterpret_cast<uintptr_t>(handler)
