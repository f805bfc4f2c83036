// Cycle model of the ARM7TDMI core, counted per straight-line block of code
// (ARM7TDMI Technical Reference Manual, "Instruction Cycle Timings"; S, N
// and I cycles each one processor cycle at zero wait states):
//   data processing, MSR, MRS             1S  (+1I register-specified shift,
//                                              +2 cycles when it writes the PC)
//   MUL / MLA                             1S + mI / 1S + (m+1)I
//   SMULL, UMULL / SMLAL, UMLAL           1S + (m+1)I / 1S + (m+2)I
//     m = 1..4 by the multiplier operand's top bits (early termination)
//   LDR, LDRB, LDRH, LDRSB, LDRSH         1S + 1N + 1I   (+2 loading the PC)
//   STR, STRB, STRH                       2N
//   LDM, POP of n registers               nS + 1N + 1I   (+2 with the PC)
//   STM, PUSH of n registers              (n-1)S + 2N
//   SWP                                   1S + 2N + 1I
//   B, BL, BX, SWI                        2S + 1N        (Thumb BL: 1 + 3)
//   any instruction whose condition fails 1S
// What the static price cannot know is settled around the block's run:
// - a conditional instruction that ends the block (a conditional branch or
//   PC write) is priced as not executed; the extra of its execution is
//   added when the next block shows it was taken;
// - another conditional instruction that costs more than one cycle is
//   priced as not executed, and its extra added after the block when the
//   flags it tested are still those the block leaves (no flag-setting
//   instruction follows it); otherwise it is priced as executed;
// - a multiply is priced without its m cycles; m comes from the operand
//   register at the block's start when nothing before it in the block
//   writes that register; otherwise m is taken as 2.
// Flash wait states (the memory accelerator) and bus waits come on top
// (mam.h, EmuCpu).
#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace sim::emu {

constexpr unsigned kAlways = 0xE;

struct Insn {
    uint8_t cycles = 1;        // when it executes; multiplies without their m cycles
    uint8_t cond = kAlways;    // condition field (Thumb: conditional branches only)
    bool writes_pc = false;    // a branch or PC write: it ends the block
    bool stores = false;       // a store, SWP, SWI or coprocessor instruction
    int8_t mul_reg = -1;       // multiplies: the operand whose bits end the multiplication early
    bool mul_zero_only = false;  // UMULL, UMLAL: only leading zeros end it early
    int64_t branch_offset = 0;   // B, B<cond>: target - (address of the instruction)
    bool direct_branch = false;
    bool sets_flags = false;
    uint16_t writes = 0;       // registers written (bit n: rn)
    bool any_reg = false;      // may write others too or switch the register bank
};

Insn decode_arm(uint32_t insn);
Insn decode_thumb(uint16_t insn);
// m of a multiplication by `rs`.
unsigned multiplier_cycles(uint32_t rs, bool zero_only);
// Condition `cond` (0..14) holds for the NZCV flags of `cpsr`.
bool condition_passes(unsigned cond, uint32_t cpsr);

// Instructions per 16-byte line of the memory accelerator: 4 ARM, 8 Thumb.
constexpr unsigned kLineShift = 4;

// Part of a block's cost settled around its run (see above).
struct Deferred {
    enum Kind : uint8_t { CondAfter, MulAtStart } kind;
    uint8_t cond = kAlways;
    uint8_t extra = 0;       // CondAfter: cycles beyond one when it runs
    int8_t reg = -1;         // MulAtStart: the operand register
    bool zero_only = false;
};

struct BlockCost {
    uint32_t cycles = 0;        // static price (see above)
    uint32_t instructions = 0;
    bool stores = false;        // any store, SWI or coprocessor instruction
    // Registers r0..r14 of the current mode the block may change (all when
    // an instruction may switch the mode or is not one the table knows).
    uint16_t reg_writes = 0;
    // The last instruction is conditional: its extra cycles when it runs,
    // and where it goes then (direct branches; 0 for other PC writes).
    bool cond_end = false;
    uint32_t taken_extra = 0;
    uint32_t taken_target = 0;
    bool has_target = false;
    // Memory accelerator: stall cycles of the sequential line changes inside
    // the block for each MAMTIM (index 1..7): a line's prefetch, started
    // when the line before it was entered, takes MAMTIM cycles.
    std::array<uint16_t, 8> seq_stall{};
    uint32_t first_line = 0, last_line = 0;
    // A counted delay loop: exactly "subs rN, rN, #step; bne <block start>".
    int counter_reg = -1;
    uint32_t step = 0;
    std::vector<Deferred> deferred;
    // Lines of the PC-relative (literal pool) loads, in order.
    std::vector<uint32_t> literal_lines;
};

// Prices the block of `size` bytes at `addr` whose code starts at `code`.
BlockCost price_block(const uint8_t *code, uint32_t addr, uint32_t size, bool thumb);

}  // namespace sim::emu
