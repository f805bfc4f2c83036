// ARM build: a register is a volatile word at its address.
#pragma once
#include <stdint.h>

#define LPC_REG(addr) (*reinterpret_cast<volatile uint32_t *>(addr))

// Interrupt entry functions: the compiler saves what they use and returns
// with the return-from-interrupt sequence.
#define LPC_IRQ __attribute__((interrupt("IRQ"), target("arm")))
// A function of their own that the interrupt handlers call: ARM code too,
// so that no call goes to Thumb code.
#define LPC_IRQ_CODE __attribute__((target("arm"), noinline))

// Hint inside a loop that spins on RAM; nothing to do on the chip.
static inline void lpc_idle() {}

// Counted empty loop of n iterations (about 4 cycles each).
static inline void lpc_spin(uint32_t n)
{
    while (n) {
        __asm__ volatile("" : "+r"(n));
        n--;
    }
}

// Waits n processor cycles beyond the call's own fixed cost.
extern "C" void lpc_cycles(uint32_t n);

// Copies n bytes, a multiple of 4, between word-aligned buffers (LDM/STM).
extern "C" void lpc_copy_words(void *d, const void *s, uint32_t n);
