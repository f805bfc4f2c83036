// The cycle model: instruction costs that only the run can settle (a
// multiply's operand, a condition), the memory accelerator's latches, and
// the static prices of the ARM7TDMI's cycle table.
#include <gtest/gtest.h>

#include "emu/cycles.h"
#include "emu/mam.h"
#include "emu_fixture.h"

namespace {

using sim::emu::BlockCost;
using sim::emu::Mam;

// The program marks the time before and after each of nine segments, and the test compares the
// lengths of pairs of them. Whatever the marking itself costs is the same in both and cancels out,
// so only the difference in cycles is checked.
TEST(Cycles, RunTimeCostsFollowOperandsAndConditions)
{
    auto image = sim::emu::ElfImage::load(program("cycles"));
    EmuChip chip;
    sim::emu::EmuCpu cpu(chip.clock, chip.bus, chip.vic, image, chip.options());
    chip.dev.stop_after_passes = 1;
    ASSERT_EQ(chip.run(cpu), "");
    const auto &m = chip.dev.marks;
    ASSERT_EQ(m.size(), 18u);
    const sim::Ticks cycle = chip.clock.cclk();
    // Segment i lies between marks 2i and 2i + 1, so the 18 marks give segments 0 to 8.
    auto seg = [&](int i) { return static_cast<int64_t>(m[2 * i + 1] - m[2 * i]); };
    auto cycles = [&](int64_t ticks) { return ticks / static_cast<int64_t>(cycle); };
    struct Case {
        const char *what;
        int a, b;
        int64_t extra;  // cycles segment b costs more than segment a
    } cases[] = {
        {"MUL by a 32-bit operand: m 4 against 1", 0, 1, 3},
        {"MUL by -256: leading ones end it as early as by 5", 0, 2, 0},
        {"UMULL by 0xFFFFFF00 against SMULL", 3, 4, 3},
        {"LDR whose condition passes against one that fails", 5, 6, 2},
        {"conditional branch taken against not taken", 7, 8, 2},
    };
    for (const Case &c : cases) EXPECT_EQ(cycles(seg(c.b) - seg(c.a)), c.extra) << c.what;
}

// A block of n one-cycle instructions at addr.
BlockCost straight(uint32_t addr, unsigned n, bool thumb)
{
    // Two bytes an instruction in Thumb state and four in ARM state, stored least significant byte
    // first: 0x46C0 and 0xE1A00000.
    std::vector<uint8_t> code(n * (thumb ? 2 : 4));
    for (size_t i = 0; i < code.size(); i += thumb ? 2 : 4) {
        if (thumb) {
            code[i] = 0xC0;  // mov r8, r8
            code[i + 1] = 0x46;
        } else {
            code[i] = 0x00;  // mov r0, r0
            code[i + 1] = 0x00;
            code[i + 2] = 0xA0;
            code[i + 3] = 0xE1;
        }
    }
    return sim::emu::price_block(code.data(), addr, static_cast<uint32_t>(code.size()), thumb);
}

TEST(Cycles, AcceleratorLatchesByMode)
{
    // Two ARM lines of 4 instructions each: a line change after 4 cycles
    // waits MAMTIM - 4 when MAMTIM is larger.
    BlockCost two = straight(0x100, 8, false), loop = straight(0x100, 4, false), far = straight(0x800, 4, false);
    // seq_stall is indexed by MAMTIM: at 4 the next line is ready just in time, at 7 the block
    // waits 7 - 4 = 3 cycles.
    EXPECT_EQ(two.seq_stall[4], 0u);
    EXPECT_EQ(two.seq_stall[7], 3u);
    struct Case {
        const char *what;
        uint32_t mamcr, mamtim;
        // A fetch that misses waits MAMTIM - 1 cycles, 2 for a MAMTIM of 3. With the accelerator
        // off, each of the four instructions pays that, 8 in all; in partial mode only the branch
        // target does.
        unsigned first, again, elsewhere, back;  // branch to `loop`, again, to `far`, back to `loop`
    } cases[] = {
        {"off: every fetch waits", 0, 3, 4 * 2, 4 * 2, 4 * 2, 4 * 2},
        {"partial: every branch target waits", 1, 3, 2, 2, 2, 2},
        {"full: the branch trail keeps the loop's line", 2, 3, 2, 0, 2, 2},
        {"full, one-cycle flash: nothing waits", 2, 1, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh accelerator for each case, because the latches carry over between calls. The
        // order of the four calls matters too: going to far displaces the line of loop, so the way
        // back waits again in full mode.
        Mam mam;
        mam.configure(c.mamcr, c.mamtim);
        EXPECT_EQ(mam.block(loop, false), c.first);
        EXPECT_EQ(mam.block(loop, false), c.again);
        EXPECT_EQ(mam.block(far, false), c.elsewhere);
        EXPECT_EQ(mam.block(loop, false), c.back);
    }
}

TEST(Cycles, AcceleratorDataBuffer)
{
    Mam full, partial;
    // Mode 2 is full and mode 1 partial; with MAMTIM 4 a miss costs 3 cycles.
    full.configure(2, 4);
    partial.configure(1, 4);
    EXPECT_EQ(full.data_read(0x200), 3u);
    EXPECT_EQ(full.data_read(0x20C), 0u);  // same 16-byte line
    EXPECT_EQ(full.data_read(0x210), 3u);
    EXPECT_EQ(partial.data_read(0x200), 3u);
    EXPECT_EQ(partial.data_read(0x204), 3u);  // partial: every data read from flash waits
}

TEST(Cycles, StaticPricesOfTheCycleTable)
{
    // Prices without operand or condition effects. A load multiple of n registers costs n + 2
    // cycles and 2 more when pc is among them, so three registers give 5 or 7; a store multiple
    // costs n + 1.
    struct Case {
        const char *what;
        uint32_t insn;
        bool thumb;
        unsigned cycles;
    } cases[] = {
        {"ADD", 0xE0810002, false, 1},
        {"ADD with a register-specified shift", 0xE0810312, false, 2},
        {"MOV pc, lr", 0xE1A0F00E, false, 3},
        {"LDR", 0xE5910000, false, 3},
        {"LDR pc", 0xE591F000, false, 5},
        {"STR", 0xE5810000, false, 2},
        {"LDM of 3", 0xE8910007, false, 5},
        {"LDM of 3 with pc", 0xE8918006, false, 7},
        {"STM of 3", 0xE8810007, false, 4},
        {"B", 0xEA000000, false, 3},
        {"Thumb PUSH {r4, lr}", 0xB510, true, 3},
        {"Thumb POP {r4, pc}", 0xBD10, true, 6},
        {"Thumb LDR", 0x6808, true, 3},
        {"Thumb STR", 0x6008, true, 2},
        {"Thumb LSL by register", 0x4088, true, 2},
    };
    for (const Case &c : cases) {
        auto i = c.thumb ? sim::emu::decode_thumb(static_cast<uint16_t>(c.insn)) : sim::emu::decode_arm(c.insn);
        EXPECT_EQ(i.cycles, c.cycles) << c.what;
    }
    EXPECT_EQ(sim::emu::multiplier_cycles(0xFF, false), 1u);
    EXPECT_EQ(sim::emu::multiplier_cycles(0xFFFF, false), 2u);
    EXPECT_EQ(sim::emu::multiplier_cycles(0xFFFFFF, false), 3u);
    // With false, leading ones end the multiply as early as leading zeros do, so 0xFFFFFFFF takes
    // 1 cycle; with true only zeros count, and the same operand takes all 4.
    EXPECT_EQ(sim::emu::multiplier_cycles(0xFFFFFFFF, false), 1u);
    EXPECT_EQ(sim::emu::multiplier_cycles(0xFFFFFFFF, true), 4u);
}

}  // namespace
