/*
 * Prices straight-line ARM and Thumb code in processor cycles and records what the code may
 * change. price_block walks the bytes, decodes each instruction through decode_arm or decode_thumb
 * into an Insn, and folds that into one BlockCost. Costs that hang on a register value or on flags
 * go into its deferred list, and multiplier_cycles and condition_passes evaluate such values. The
 * decoders look at the opcode alone, and nothing is kept between calls, so order matters only
 * inside the block walk.
 */
#include "cycles.h"

#include <algorithm>
#include <bit>

namespace sim::emu {

namespace {

// The top byte is cast before its shift because a promoted int would run into the sign bit for
// values from 0x80 up. The caller must guarantee four readable bytes.
uint32_t rd_word(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t rd_half(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Expands the 12-bit operand field: eight bits rotated right by twice the upper four. A field of
// 0x401 gives rot 8 and the value 0x01000000. Rotation 0 is split off because a shift by 32 would
// be undefined.
uint32_t arm_immediate(uint32_t insn)
{
    uint32_t imm = insn & 0xFF, rot = ((insn >> 8) & 0xF) * 2;
    return rot ? (imm >> rot) | (imm << (32 - rot)) : imm;
}

// Builds a single load or store. The value 16 for rd or base means that no such register is
// reported as written; callers pass a base only when the instruction writes it back.
Insn transfer(bool load, bool to_pc, unsigned rd = 16, unsigned base = 16)
{
    Insn i;
    i.cycles = load ? (to_pc ? 5 : 3) : 2;
    i.writes_pc = load && to_pc;
    i.stores = !load;
    if (load && rd < 16) i.writes |= static_cast<uint16_t>(1u << rd);
    if (base < 16) i.writes |= static_cast<uint16_t>(1u << base);
    return i;
}

uint16_t bit(unsigned r) { return static_cast<uint16_t>(1u << r); }

}  // namespace

// Finds how few low bytes carry the operand's value: the bits above them must be all zeros or,
// unless zero_only is set, all ones. 0x00001234 gives 2. 0xFFFFFF80 gives 1, but 4 with zero_only,
// since its top byte is not zero.
unsigned multiplier_cycles(uint32_t rs, bool zero_only)
{
    auto ends = [&](unsigned shift) {
        uint32_t top = rs >> shift, ones = 0xFFFFFFFFu >> shift;
        return top == 0 || (!zero_only && top == ones);
    };
    if (ends(8)) return 1;
    if (ends(16)) return 2;
    if (ends(24)) return 3;
    return 4;
}

// N, Z, C and V are bits 31 to 28 of cpsr. Codes 0xE and 0xF both land in the default and pass.
bool condition_passes(unsigned cond, uint32_t cpsr)
{
    bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
    switch (cond) {
    case 0x0: return z;
    case 0x1: return !z;
    case 0x2: return c;
    case 0x3: return !c;
    case 0x4: return n;
    case 0x5: return !n;
    case 0x6: return v;
    case 0x7: return !v;
    case 0x8: return c && !z;
    case 0x9: return !c || z;
    case 0xA: return n == v;
    case 0xB: return n != v;
    case 0xC: return !z && n == v;
    case 0xD: return z || n != v;
    default: return true;
    }
}

// Dispatches on bits 27 to 25, then on narrower patterns. In class 0 the order matters: BX, SWP
// and some halfword transfers also match the loose MRS/MSR test, so they must be picked out before
// it, and data processing takes what remains.
Insn decode_arm(uint32_t insn)
{
    Insn r;
    uint32_t cond = insn >> 28;
    uint32_t cls = (insn >> 25) & 7;
    uint32_t rd = (insn >> 12) & 0xF;
    bool load = insn & (1u << 20);
    // Returns before cond is stored, so such a word counts as unconditional, and any_reg makes the
    // block claim r0 to r14 as changed.
    if (cond == 0xF) {  // unconditional space: not ARMv4T
        r.cycles = 3;
        r.any_reg = true;
        return r;
    }
    r.cond = static_cast<uint8_t>(cond);
    switch (cls) {
    case 0:
        // The mask drops the condition and the register number. The target is in a register, so
        // direct_branch stays false and no branch offset is given.
        if ((insn & 0x0FFFFFF0) == 0x012FFF10) {  // BX
            r.cycles = 3;
            r.writes_pc = true;
            return r;
        }
        if ((insn & 0x0FC000F0) == 0x00000090) {  // MUL, MLA
            // Bit 21 marks the accumulating form, which costs one cycle more. The m cycles are
            // left out here; price_block adds or defers them through mul_reg.
            r.cycles = (insn & (1u << 21)) ? 2 : 1;
            r.mul_reg = static_cast<int8_t>((insn >> 8) & 0xF);
            r.sets_flags = load;
            r.writes = bit((insn >> 16) & 0xF);
            return r;
        }
        if ((insn & 0x0F8000F0) == 0x00800090) {  // SMULL, UMULL, SMLAL, UMLAL
            r.cycles = (insn & (1u << 21)) ? 3 : 2;
            r.mul_reg = static_cast<int8_t>((insn >> 8) & 0xF);
            // Bit 22 clear means an unsigned multiply, where leading ones are part of the
            // magnitude and cannot end it early.
            r.mul_zero_only = !(insn & (1u << 22));
            r.sets_flags = load;
            r.writes = static_cast<uint16_t>(bit((insn >> 16) & 0xF) | bit(rd));
            return r;
        }
        if ((insn & 0x0FB00FF0) == 0x01000090) {  // SWP
            r.cycles = 4;
            r.stores = true;
            r.writes = bit(rd);
            return r;
        }
        if ((insn & 0x90) == 0x90 && (insn & 0x60) != 0) {  // halfword and signed transfers
            // Post-indexed addressing (bit 24 clear) always updates the base register; pre-indexed
            // addressing does so only when bit 21 is set.
            bool wb = !(insn & (1u << 24)) || (insn & (1u << 21));
            Insn t = transfer(load, rd == 15, rd, wb ? (insn >> 16) & 0xF : 16);
            // transfer returns a fresh Insn with cond at kAlways, so the condition must be copied
            // or a conditional transfer would be priced as unconditional.
            t.cond = r.cond;
            return t;
        }
        if ((insn & 0x01900000) == 0x01000000) {  // MRS, MSR
            // Bit 21 clear is MRS, which writes rd; for MSR, bit 19 selects the flags byte. The
            // any_reg mask below ignores rd and bit 22, so a read of either CPSR or SPSR counts as
            // an ordinary register write.
            if (!(insn & (1u << 21))) r.writes = bit(rd);
            else r.sets_flags = insn & (1u << 19);
            // MSR may switch the mode; the rest of this space is not ARMv4T.
            r.any_reg = (insn & 0x0FBF0FFF) != 0x010F0000;
            return r;
        }
        [[fallthrough]];
    case 1: {
        if (cls == 1 && (insn & 0x01B00000) == 0x01200000) {  // MSR immediate
            r.sets_flags = insn & (1u << 19);
            r.any_reg = true;
            return r;
        }
        // Bit 4 means a shift amount in a register only in class 0; in class 1 it belongs to the
        // immediate. Encodings with bits 7 and 4 both set and a multiply or transfer pattern have
        // already returned.
        r.cycles = (cls == 0 && (insn & 0x10)) ? 2 : 1;  // register-specified shift
        uint32_t op = (insn >> 21) & 0xF;
        // Opcodes 8 to 11 are TST, TEQ, CMP and CMN, which produce flags but no result, so rd must
        // not be reported as written.
        bool test = op >= 8 && op <= 11;
        r.sets_flags = insn & (1u << 20);
        if (!test) r.writes = bit(rd);
        if (rd == 15 && !test) {
            // Writing the PC refills the pipeline: MOV pc, r0 costs 3, and 4 with a
            // register-specified shift.
            r.cycles += 2;
            r.writes_pc = true;
        }
        r.any_reg = rd == 15 && r.sets_flags;  // SPSR to CPSR: the mode's bank
        return r;
    }
    case 2:
    case 3: {
        bool wb = !(insn & (1u << 24)) || (insn & (1u << 21));
        Insn t = transfer(load, rd == 15, rd, wb ? (insn >> 16) & 0xF : 16);
        t.cond = r.cond;
        return t;
    }
    case 4: {
        // The cost follows the number of registers in the list. LDM of r4, r5 and pc gives 3 + 2 +
        // 2 = 7 cycles; STM of three registers gives 4.
        unsigned n = std::popcount(insn & 0xFFFF);
        bool pc = insn & 0x8000;
        r.cycles = static_cast<uint8_t>(load ? n + 2 + (pc ? 2 : 0) : n + 1);
        r.writes_pc = load && pc;
        r.stores = !load;
        if (load) r.writes = static_cast<uint16_t>(insn & 0xFFFF);
        if (insn & (1u << 21)) r.writes |= bit((insn >> 16) & 0xF);
        r.any_reg = insn & (1u << 22);  // ^: user bank or SPSR to CPSR
        return r;
    }
    case 5: {
        r.cycles = 3;
        r.writes_pc = true;
        // Only a plain B is marked direct. BL (bit 24 set) also writes r14 and leaves
        // direct_branch false, so price_block records no target for it.
        r.direct_branch = !(insn & (1u << 24));
        if (insn & (1u << 24)) r.writes = bit(14);
        // Shifting left by 8 drops the opcode and puts the offset's sign in bit 31; the arithmetic
        // shift right by 6 leaves it multiplied by 4. The 8 is the PC's lead over the instruction.
        // 0xEAFFFFFE gives -8 + 8 = 0, a branch to itself.
        r.branch_offset = (static_cast<int32_t>(insn << 8) >> 6) + 8;
        return r;
    }
    case 6:
        r.cycles = 3;  // coprocessor transfers
        r.stores = true;
        r.any_reg = true;
        return r;
    default:
        r.cycles = 3;  // SWI, coprocessor operations
        r.stores = true;
        // In this class bit 24 separates SWI, which jumps to its exception vector, from
        // coprocessor operations, which do not change the flow.
        r.writes_pc = insn & (1u << 24);
        r.any_reg = true;
        return r;
    }
}

namespace {

// Registers a Thumb instruction writes and whether it sets the flags.
void thumb_effects(uint16_t insn, Insn &r)
{
    // The destination sits in bits 0 to 2 or in bits 8 to 10, depending on the format. The switch
    // uses the same top five bits as decode_thumb_cost, and groups that reach the default write
    // nothing.
    unsigned lo = insn & 7, hi8 = (insn >> 8) & 7;
    switch (insn >> 11) {
    case 0x00: case 0x01: case 0x02: case 0x03:
        r.writes = bit(lo);
        r.sets_flags = true;
        break;
    case 0x04: case 0x06: case 0x07:
        r.writes = bit(hi8);
        r.sets_flags = true;
        break;
    case 0x05:
        r.sets_flags = true;
        break;
    case 0x08:
        if ((insn & 0xFC00) == 0x4000) {
            unsigned op = (insn >> 6) & 0xF;
            r.sets_flags = true;
            // TST, CMP and CMN (8, 0xA, 0xB) only set flags. The other ALU operations write their
            // result to the low register.
            if (op != 0x8 && op != 0xA && op != 0xB) r.writes = bit(lo);
        } else if ((insn & 0xFC00) == 0x4400) {
            unsigned op = (insn >> 8) & 3;
            // CMP is the only one of the high register operations that sets flags. For ADD and
            // MOV, bit 7 supplies the fourth bit of the destination number.
            if (op == 1) r.sets_flags = true;
            else if (op != 3) r.writes = bit(lo | ((insn >> 4) & 8));
            else if (insn & 0x80) r.any_reg = true;  // BLX: not ARMv4T
        }
        break;
    case 0x09: case 0x13: case 0x14: case 0x15:  // LDR pc/sp-relative, ADD to pc/sp
        r.writes = bit(hi8);
        break;
    case 0x0A: case 0x0B:
        // Operations 0 to 2 are the stores; 3 and up are loads, including the sign-extending ones.
        if (((insn >> 9) & 7) > 2) r.writes = bit(lo);
        break;
    case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x10: case 0x11:
        if (insn & 0x0800) r.writes = bit(lo);
        break;
    case 0x16: case 0x17:
        r.writes = bit(13);
        if ((insn & 0x0E00) == 0x0C00) r.writes |= static_cast<uint16_t>(insn & 0xFF);  // POP
        // Other than ADD SP, PUSH and POP: not ARMv4T.
        r.any_reg = (insn & 0x0F00) != 0 && (insn & 0x0600) != 0x0400;
        break;
    case 0x18:
        r.writes = bit(hi8);
        break;
    case 0x19:
        // LDMIA changes the listed registers and also the base, which is written back.
        r.writes = static_cast<uint16_t>((insn & 0xFF) | bit(hi8));
        break;
    case 0x1E: case 0x1F:
        r.writes = bit(14);
        break;
    case 0x1D:  // BLX suffix: not ARMv4T
        r.any_reg = true;
        break;
    default:
        break;
    }
}

Insn decode_thumb_cost(uint16_t insn)
{
    Insn r;
    switch (insn >> 11) {
    case 0x08:
        if ((insn & 0xFC00) == 0x4000) {  // ALU operations
            uint16_t op = (insn >> 6) & 0xF;
            if (op == 0xD) {  // MUL Rd, Rs is MULS Rd, Rs, Rd: Rd ends it early
                r.mul_reg = static_cast<int8_t>(insn & 7);
            } else if (op == 2 || op == 3 || op == 4 || op == 7) {
                r.cycles = 2;  // shifts by register
            }
            return r;
        }
        if ((insn & 0xFC00) == 0x4400) {  // high register operations, BX
            if (((insn >> 8) & 3) == 3) {
                r.cycles = 3;
                r.writes_pc = true;
                return r;
            }
            // Bit 7 extends the register number to r8 to r15. A CMP (operation 1) naming r15 only
            // reads it, so it is not a branch.
            unsigned rd = (insn & 7) | ((insn >> 4) & 8);
            if (rd == 15 && ((insn >> 8) & 3) != 1) {
                r.cycles = 3;
                r.writes_pc = true;
            }
            return r;
        }
        return r;
    case 0x09:  // LDR pc-relative
        r.cycles = 3;
        return r;
    case 0x0A:
    case 0x0B:  // register offset
        // No register numbers are passed: thumb_effects fills in the writes afterwards.
        return transfer(((insn >> 9) & 7) > 2, false);
    case 0x0C: case 0x0D: case 0x0E: case 0x0F:  // immediate offset
    case 0x10: case 0x11:                        // halfword
    case 0x12: case 0x13:                        // SP-relative
        return transfer(insn & 0x0800, false);
    case 0x16:
    case 0x17:
        if ((insn & 0x0600) == 0x0400) {  // PUSH, POP
            // Bit 8 is counted with the low registers: it stands for LR in PUSH and PC in POP. POP
            // of r4 and pc costs 2 + 2 + 2 = 6, PUSH of r4 and lr costs 3.
            unsigned n = std::popcount(static_cast<unsigned>(insn & 0x1FF));
            bool pop = insn & 0x0800, pc = pop && (insn & 0x100);
            r.cycles = static_cast<uint8_t>(pop ? n + 2 + (pc ? 2 : 0) : n + 1);
            r.writes_pc = pc;
            r.stores = !pop;
        }
        return r;
    case 0x18:
    case 0x19: {  // STMIA, LDMIA
        unsigned n = std::popcount(static_cast<unsigned>(insn & 0xFF));
        bool load = insn & 0x0800;
        r.cycles = static_cast<uint8_t>(load ? n + 2 : n + 1);
        r.stores = !load;
        return r;
    }
    case 0x1A:
    case 0x1B: {
        unsigned cond = (insn >> 8) & 0xF;
        r.cycles = 3;
        r.writes_pc = true;
        if (cond == 0xF) {  // SWI
            r.stores = true;
            return r;
        }
        r.cond = static_cast<uint8_t>(cond);
        r.direct_branch = true;
        // The signed byte counts halfwords from the PC, which reads 4 ahead. 0xD1FD gives -3 * 2 +
        // 4 = -2, the instruction just before the branch.
        r.branch_offset = static_cast<int8_t>(insn & 0xFF) * 2 + 4;
        return r;
    }
    case 0x1C:  // B
        r.cycles = 3;
        r.writes_pc = true;
        r.direct_branch = true;
        // The left shift by 21 discards the five opcode bits, and the arithmetic shift right by 20
        // sign-extends the offset and doubles it. 0xE7FE gives -4 + 4 = 0, a branch to itself.
        r.branch_offset = (static_cast<int32_t>(static_cast<uint32_t>(insn) << 21) >> 20) + 4;
        return r;
    case 0x1D:
    case 0x1F:  // BL suffix (its prefix costs 1)
        // The destination depends on the prefix instruction as well, so it is not reported as a
        // direct branch.
        r.cycles = 3;
        r.writes_pc = true;
        return r;
    default:
        return r;
    }
}

}  // namespace

Insn decode_thumb(uint16_t insn)
{
    Insn r = decode_thumb_cost(insn);
    thumb_effects(insn, r);
    return r;
}

// Walks the block once, adding what is certain to cycles and queueing the rest in deferred. Bytes
// at the end too few for a whole instruction are ignored, and a size of 0 yields a cost of zero.
BlockCost price_block(const uint8_t *code, uint32_t addr, uint32_t size, bool thumb)
{
    BlockCost c;
    unsigned step = thumb ? 2 : 4;
    c.first_line = addr >> kLineShift;
    c.last_line = c.first_line;
    uint32_t in_line = 0;     // cycles spent in the current line so far
    uint16_t written = 0;     // registers written so far in the block
    std::vector<size_t> open_conds;  // deferred conditions no flag setter has followed yet
    for (uint32_t off = 0; off + step <= size; off += step) {
        uint32_t at = addr + off;
        Insn i = thumb ? decode_thumb(rd_half(code + off)) : decode_arm(rd_word(code + off));
        // True when no further whole instruction fits. Only such an instruction may use cond_end,
        // because its outcome shows in which block runs next.
        bool last = off + 2 * step > size;
        unsigned cost = i.cycles;
        bool conditional = i.cond != kAlways;
        if (conditional && i.writes_pc && last) {
            cost = 1;
            c.cond_end = true;
            // A conditional branch of 3 cycles is charged 1 here and leaves 2 in taken_extra.
            c.taken_extra = i.cycles - 1u;
            if (i.direct_branch) {
                c.has_target = true;
                c.taken_target = static_cast<uint32_t>(at + i.branch_offset);
            }
        } else if (i.mul_reg >= 0) {
            // The register's value at the block's start stands for the operand only if nothing
            // earlier in the block wrote it. A conditional multiply and operands from r13 up are
            // not deferred either; they are charged 2 for m.
            if (!conditional && !(written & (1u << i.mul_reg)) && i.mul_reg < 13) {
                Deferred d{Deferred::MulAtStart};
                d.reg = i.mul_reg;
                d.zero_only = i.mul_zero_only;
                c.deferred.push_back(d);
            } else {
                cost += 2;
            }
        } else if (conditional && cost > 1 && !i.sets_flags) {
            Deferred d{Deferred::CondAfter};
            d.cond = i.cond;
            d.extra = static_cast<uint8_t>(cost - 1);
            // An index is kept instead of a pointer because later push_back calls may reallocate
            // the vector. An LDREQ of 3 cycles is charged 1 now, with 2 left in extra.
            open_conds.push_back(c.deferred.size());
            c.deferred.push_back(d);
            cost = 1;
        }
        if (i.sets_flags) {
            // The flags those tested are gone by the block's end: as executed.
            for (size_t k : open_conds) {
                // Moves the extra into the fixed price and zeroes it, which marks the entry for
                // removal after the loop so that it is not charged twice.
                c.cycles += c.deferred[k].extra;
                c.deferred[k].extra = 0;
            }
            open_conds.clear();
        }
        written |= i.writes;
        // The mask drops bit 15, as reg_writes covers r0 to r14 only; PC writes are tracked by
        // writes_pc.
        c.reg_writes = static_cast<uint16_t>(c.reg_writes | (i.any_reg ? 0x7FFF : i.writes & 0x7FFF));
        if (thumb) {
            uint16_t h = rd_half(code + off);
            if ((h >> 11) == 0x09) c.literal_lines.push_back((((at + 4) & ~3u) + (h & 0xFFu) * 4) >> kLineShift);
        } else {
            uint32_t w = rd_word(code + off);
            if ((w & 0x0E5F0000) == 0x041F0000 && (w >> 28) != 0xF) {  // LDR/LDRB rX, [pc, #+/-imm]
                uint32_t imm = w & 0xFFF;
                // Bit 23 chooses between adding and subtracting the offset; the base is the PC, 8
                // ahead. At 0x100 with +0x10 the literal is at 0x118.
                uint32_t lit = (w & (1u << 23)) ? at + 8 + imm : at + 8 - imm;
                c.literal_lines.push_back(lit >> kLineShift);
            }
        }
        uint32_t line = at >> kLineShift;
        if (line != c.last_line) {
            // Cycles already spent in the old line cover part of the prefetch, and only the
            // remainder stalls. After 4 cycles a MAMTIM of 7 adds 3 and one of 4 adds nothing.
            // This runs before the current cost is added, as that belongs to the new line.
            for (unsigned t = 1; t < c.seq_stall.size(); ++t)
                if (t > in_line) c.seq_stall[t] = static_cast<uint16_t>(c.seq_stall[t] + (t - in_line));
            c.last_line = line;
            in_line = 0;
        }
        in_line += cost;
        c.cycles += cost;
        c.stores = c.stores || i.stores;
        ++c.instructions;
    }
    // The kind must be tested too, because MulAtStart entries also have extra 0. Erasing shifts
    // the indices held in open_conds, so it has to wait until the loop is over.
    std::erase_if(c.deferred, [](const Deferred &d) { return d.kind == Deferred::CondAfter && d.extra == 0; });
    if (!thumb && size == 8) {
        uint32_t a = rd_word(code), b = rd_word(code + 4);
        uint32_t rn = (a >> 16) & 0xF, rd = (a >> 12) & 0xF;
        int32_t off = static_cast<int32_t>(b << 8) >> 6;
        // Accepts only an unconditional SUBS with the same source and destination below r13,
        // followed by BNE with offset -12 (0x1AFFFFFD), which leads back to addr. A step of 0 is
        // refused because the counter would never move.
        if ((a & 0xFFF00000) == 0xE2500000 && rn == rd && rd < 13 && (b & 0xFF000000) == 0x1A000000 &&
            addr + 4 + 8 + off == addr && arm_immediate(a) != 0) {
            c.counter_reg = static_cast<int>(rd);
            c.step = arm_immediate(a);
        }
    }
    if (thumb && size == 4) {
        uint16_t a = rd_half(code), b = rd_half(code + 2);
        int32_t off = static_cast<int8_t>(b & 0xFF) * 2;
        // The branch must return to the block's first instruction, so the offset has to be -6
        // (0xD1FD). SUBS has two encodings that fit, and both need a nonzero step.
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
