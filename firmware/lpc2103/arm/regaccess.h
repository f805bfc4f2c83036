// ARM build: a register is a volatile word at its address.
#pragma once
#include <stdint.h>

#define LPC_REG(addr) (*reinterpret_cast<volatile uint32_t *>(addr))

// Interrupt entry functions: the compiler saves what they use and returns
// with the return-from-interrupt sequence.
// Interrupt handlers are Thumb functions like the others. The controller's
// vector for one is its ARM entry in irq.S, which saves the registers a
// function may change, calls it and returns from the interrupt.
#define LPC_IRQ_ENTRY(handler) extern "C" void handler##_entry()
#define LPC_IRQ_VECTOR(handler) reinterpret_cast<uintptr_t>(handler##_entry)

// Hint inside a loop that spins on RAM; nothing to do on the chip.
static inline void lpc_idle() {}

// Counted empty loop of n iterations (about 4 cycles each), in assembly:
// a compiled loop may keep its counter on the stack when registers are
// short (the interprocedural optimiser inlines it into large functions).
static inline void lpc_spin(uint32_t n)
{
    if (n) __asm__ volatile("1: sub %0, #1\n\tbne 1b" : "+l"(n) : : "cc");
}

// Waits n processor cycles beyond the call's own fixed cost.
extern "C" void lpc_cycles(uint32_t n);

// Copies n bytes, a multiple of 4, between word-aligned buffers (LDM/STM).
extern "C" void lpc_copy_words(void *d, const void *s, uint32_t n);
