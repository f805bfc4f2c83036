#include "cycles.h"

#include <bit>

namespace sim::emu {

namespace {

uint32_t rd_word(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t rd_half(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t arm_immediate(uint32_t insn)
{
    uint32_t imm = insn & 0xFF, rot = ((insn >> 8) & 0xF) * 2;
    return rot ? (imm >> rot) | (imm << (32 - rot)) : imm;
}

}  // namespace

unsigned arm_cycles(uint32_t insn)
{
    uint32_t cls = (insn >> 25) & 7;
    uint32_t rd = (insn >> 12) & 0xF;
    bool load = insn & (1u << 20);
    if ((insn >> 28) == 0xF) return 3;  // unconditional space: not ARMv4T
    switch (cls) {
    case 0:
        if ((insn & 0x0FFFFFF0) == 0x012FFF10) return 3;                     // BX
        if ((insn & 0x0FC000F0) == 0x00000090) return 3;                     // MUL, MLA
        if ((insn & 0x0F8000F0) == 0x00800090) return 4;                     // long multiply
        if ((insn & 0x0FB00FF0) == 0x01000090) return 4;                     // SWP
        if ((insn & 0x90) == 0x90) return load ? (rd == 15 ? 5 : 3) : 2;     // halfword, signed
        if ((insn & 0x01900000) == 0x01000000) return 1;                     // MRS, MSR
        [[fallthrough]];
    case 1: {
        unsigned c = (cls == 0 && (insn & 0x10)) ? 2 : 1;  // register-specified shift
        uint32_t op = (insn >> 21) & 0xF;
        bool test = op >= 8 && op <= 11;
        if (rd == 15 && !test) c += 2;
        return c;
    }
    case 2:
    case 3:
        return load ? (rd == 15 ? 5 : 3) : 2;
    case 4: {
        unsigned n = std::popcount(insn & 0xFFFF);
        if (load) return n + 2 + ((insn & 0x8000) ? 2 : 0);
        return n + 1;
    }
    case 5:
        return 3;
    default:
        return 3;  // coprocessor, SWI
    }
}

bool arm_stores(uint32_t insn)
{
    uint32_t cls = (insn >> 25) & 7;
    bool load = insn & (1u << 20);
    switch (cls) {
    case 0:
        if ((insn & 0x0FB00FF0) == 0x01000090) return true;  // SWP
        if ((insn & 0x90) == 0x90 && (insn & 0x60) != 0) return !load;
        return false;
    case 2:
    case 3:
    case 4:
        return !load;
    case 6:
    case 7:
        return true;
    default:
        return false;
    }
}

unsigned thumb_cycles(uint16_t insn)
{
    switch (insn >> 11) {
    case 0x08:  // ALU ops, hi register ops, BX
        if ((insn & 0xFC00) == 0x4000) {
            uint16_t op = (insn >> 6) & 0xF;
            if (op == 0xD) return 3;                          // MUL
            if (op == 2 || op == 3 || op == 4 || op == 7) return 2;  // shifts by register
            return 1;
        }
        if ((insn & 0xFC00) == 0x4400) {
            if (((insn >> 8) & 3) == 3) return 3;  // BX
            unsigned rd = (insn & 7) | ((insn >> 4) & 8);
            return (rd == 15 && ((insn >> 8) & 3) != 1) ? 3 : 1;
        }
        return 1;
    case 0x09:  // LDR pc-relative
        return 3;
    case 0x0A:
    case 0x0B: {  // register offset
        uint16_t op = (insn >> 9) & 7;
        return op <= 2 ? 2 : 3;
    }
    case 0x0C: case 0x0D: case 0x0E: case 0x0F:  // immediate offset
    case 0x10: case 0x11:                        // halfword
    case 0x12: case 0x13:                        // SP-relative
        return (insn & 0x0800) ? 3 : 2;
    case 0x16:
    case 0x17:
        if ((insn & 0x0600) == 0x0400) {  // PUSH, POP
            unsigned n = std::popcount(static_cast<unsigned>(insn & 0x1FF));
            if (insn & 0x0800) return n + 2 + ((insn & 0x100) ? 2 : 0);
            return n + 1;
        }
        return 1;
    case 0x18:
    case 0x19: {
        unsigned n = std::popcount(static_cast<unsigned>(insn & 0xFF));
        return (insn & 0x0800) ? n + 2 : n + 1;
    }
    case 0x1A:
    case 0x1B:
    case 0x1C:
    case 0x1F:
        return 3;  // conditional branch, SWI, branch, BL suffix (its prefix costs 1)
    default:
        return 1;
    }
}

bool thumb_stores(uint16_t insn)
{
    switch (insn >> 11) {
    case 0x0A:
    case 0x0B:
        return ((insn >> 9) & 7) <= 2;
    case 0x0C: case 0x0D: case 0x0E: case 0x0F:
    case 0x10: case 0x11:
    case 0x12: case 0x13:
    case 0x18: case 0x19:
        return !(insn & 0x0800);
    case 0x16:
    case 0x17:
        return (insn & 0x0E00) == 0x0400;  // PUSH
    case 0x1B:
        return (insn & 0x0F00) == 0x0F00;  // SWI
    default:
        return false;
    }
}

BlockCost price_block(const uint8_t *code, uint32_t addr, uint32_t size, bool thumb)
{
    BlockCost c;
    if (!thumb) {
        for (uint32_t off = 0; off + 4 <= size; off += 4) {
            uint32_t insn = rd_word(code + off);
            c.cycles += arm_cycles(insn);
            c.stores = c.stores || arm_stores(insn);
            ++c.instructions;
        }
        if (size == 8) {
            uint32_t a = rd_word(code), b = rd_word(code + 4);
            uint32_t rn = (a >> 16) & 0xF, rd = (a >> 12) & 0xF;
            int32_t off = static_cast<int32_t>(b << 8) >> 6;
            if ((a & 0xFFF00000) == 0xE2500000 && rn == rd && rd < 13 && (b & 0xFF000000) == 0x1A000000 &&
                addr + 4 + 8 + off == addr && arm_immediate(a) != 0) {
                c.counter_reg = static_cast<int>(rd);
                c.step = arm_immediate(a);
            }
        }
        return c;
    }
    for (uint32_t off = 0; off + 2 <= size; off += 2) {
        uint16_t insn = rd_half(code + off);
        c.cycles += thumb_cycles(insn);
        c.stores = c.stores || thumb_stores(insn);
        ++c.instructions;
    }
    if (size == 4) {
        uint16_t a = rd_half(code), b = rd_half(code + 2);
        int32_t off = static_cast<int8_t>(b & 0xFF) * 2;
        if ((b & 0xFF00) == 0xD100 && addr + 2 + 4 + off == addr) {
            if ((a & 0xF800) == 0x3800 && (a & 0xFF)) {  // subs rN, #imm8
                c.counter_reg = (a >> 8) & 7;
                c.step = a & 0xFF;
            } else if ((a & 0xFE00) == 0x1E00 && ((a >> 3) & 7) == (a & 7) && ((a >> 6) & 7)) {  // subs rN, rN, #imm3
                c.counter_reg = a & 7;
                c.step = (a >> 6) & 7;
            }
        }
    }
    return c;
}

}  // namespace sim::emu
