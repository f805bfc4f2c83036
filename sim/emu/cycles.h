// Cycle model of the ARM7TDMI on the LPC2103 with the memory accelerator
// fully on (MAMCR 2, MAMTIM 4), counted per straight-line block of code.
//
// Processor cycles per instruction (S, N and I cycles of the ARM7TDMI, with
// flash fetches served by the accelerator's prefetch buffers, so a
// sequential fetch costs one cycle and a taken branch its refill):
//   data processing, MSR, MRS             1   (+1 register-specified shift,
//                                               +2 when it writes the PC)
//   MUL, MLA                              3   (the middle of 2..5)
//   long multiplies                       4
//   LDR, LDRB, LDRH, LDRSB, LDRSH         3   (+2 when it loads the PC)
//   STR, STRB, STRH                       2
//   LDM, POP of n registers               n + 2 (+2 with the PC)
//   STM, PUSH of n registers              n + 1
//   SWP                                   4
//   B, BL, BX, Thumb BL pair              3   (Thumb BL: 1 + 3)
// A conditional instruction costs as if it ran: the block is priced once,
// when it is first seen, not per run, and conditional branches at the end of
// a block are mostly the taken backward branches of loops.
//
// Peripheral accesses add wait cycles on top of the load or store:
// VPB peripherals (0xE0000000 up) 4, the VIC on the AHB 1, the fast GPIO on
// the local bus 0 (see EmuCpu).
#pragma once
#include <cstdint>

namespace sim::emu {

struct BlockCost {
    uint32_t cycles = 0;
    uint32_t instructions = 0;
    bool stores = false;  // any store, SWI or coprocessor instruction
    // A counted delay loop: exactly "subs rN, rN, #step; bne <block start>".
    int counter_reg = -1;
    uint32_t step = 0;
};

unsigned arm_cycles(uint32_t insn);
unsigned thumb_cycles(uint16_t insn);
bool arm_stores(uint32_t insn);
bool thumb_stores(uint16_t insn);

// Prices the block of `size` bytes at `addr` whose code starts at `code`.
BlockCost price_block(const uint8_t *code, uint32_t addr, uint32_t size, bool thumb);

}  // namespace sim::emu
