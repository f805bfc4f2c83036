// The emulated core on small programs: what ends a run, and waits that are
// fast-forwarded cost the same virtual time as waits that are run.
#include "emu_fixture.h"

namespace {

struct FaultCase {
    const char *name;
    uint32_t select;
    std::vector<std::string> expect;  // every one appears in the fault text
};

class EmuFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(EmuFault, EndsTheRunNamingWhatAndWhere)
{
    const FaultCase &c = GetParam();
    auto image = sim::emu::ElfImage::load(program("faults"));
    EmuChip chip;
    chip.dev.select = c.select;
    sim::emu::EmuCpu cpu(chip.clock, chip.bus, chip.vic, image, chip.options());
    std::string text = chip.run(cpu);
    ASSERT_FALSE(text.empty()) << "the run did not fault";
    for (const auto &e : c.expect) EXPECT_NE(text.find(e), std::string::npos) << "missing '" << e << "' in: " << text;
}

INSTANTIATE_TEST_SUITE_P(
    Emu, EmuFault,
    ::testing::Values(
        FaultCase{"flash_write", 0, {"write to flash at 0x00000100", "case_flash_write", "backtrace"}},
        FaultCase{"unmapped_read", 1, {"read of 0x20000000, outside the chip's memory map", "case_unmapped_read"}},
        FaultCase{"undefined_instruction", 2, {"undefined instruction", "case_undefined"}},
        FaultCase{"swi", 3, {"software interrupt", "case_swi"}},
        FaultCase{"endless_loop_handler", 4, {"endless-loop handler Undef_Handler"}},
        FaultCase{"byte_access", 5, {"1-byte write to TEST_MARK (0xE0000008)", "word accesses", "case_byte_access"}},
        FaultCase{"no_such_register", 6, {"0xE0000020 (test device, no such register)", "case_bad_register"}},
        FaultCase{"wild_jump", 7, {"jump to 0x30000000", "outside the chip's memory map"}}),
    [](const auto &info) { return std::string(info.param.name); });

struct TimedRun {
    std::vector<sim::Ticks> marks;
    sim::emu::EmuCpu::Stats stats;
};

TimedRun run_timing(bool fast_forward)
{
    auto image = sim::emu::ElfImage::load(program("timing"));
    EmuChip chip;
    chip.dev.set_flag_at(sim::ms_to_ticks(2));
    chip.dev.pulse(1, sim::ms_to_ticks(5), sim::ms_to_ticks(5), 1000);
    chip.dev.stop_after_passes = 1;
    sim::emu::EmuCpu::Options opt = EmuChip::options();
    opt.fast_forward = fast_forward;
    sim::emu::EmuCpu cpu(chip.clock, chip.bus, chip.vic, image, opt);
    EXPECT_EQ(chip.run(cpu), "");
    return {chip.dev.marks, cpu.stats()};
}

TEST(EmuTime, FastForwardedWaitsEndWhenRunWaitsEnd)
{
    TimedRun run = run_timing(false), skip = run_timing(true);
    ASSERT_EQ(run.marks.size(), 4u);
    ASSERT_EQ(skip.marks.size(), 4u);
    // One pass of the longest loop is 2 blocks of a few cycles, 4 ticks each
    // before the PLL runs.
    constexpr sim::Ticks kPass = 64;
    for (size_t i = 0; i < 4; ++i) {
        sim::Ticks a = run.marks[i], b = skip.marks[i];
        EXPECT_LE(a > b ? a - b : b - a, kPass) << "mark " << i;
    }
    EXPECT_EQ(run.stats.poll_skips + run.stats.delay_skips, 0u);
    EXPECT_GE(skip.stats.poll_skips, 2u);
    EXPECT_GE(skip.stats.delay_skips, 1u);
    EXPECT_EQ(skip.stats.irqs, 1u);
    // The delay loop is "subs; bne": 1 + 3 cycles a pass, 4 ticks a cycle.
    EXPECT_NEAR(static_cast<double>(skip.marks[1] - skip.marks[0]), 5000.0 * 4 * 4, 64);
    EXPECT_GE(skip.marks[2], sim::ms_to_ticks(2));
    EXPECT_GE(skip.marks[3], sim::ms_to_ticks(5));
    // Skipped passes are counted as executed instructions.
    EXPECT_NEAR(static_cast<double>(skip.stats.instructions), static_cast<double>(run.stats.instructions),
                0.001 * static_cast<double>(run.stats.instructions));
}

// A program that checks itself: it runs to its one PASS 1 without a fault
// (a failed case writes FAIL with its number instead).
void expect_program_passes(const std::string &name)
{
    auto image = sim::emu::ElfImage::load(program(name));
    EmuChip chip;
    chip.dev.stop_after_passes = 1;
    sim::emu::EmuCpu cpu(chip.clock, chip.bus, chip.vic, image, chip.options());
    ASSERT_EQ(chip.run(cpu), "");
    EXPECT_EQ(chip.dev.passes, std::vector<uint32_t>{1});
}

// The image's own memset: every start offset within a word, short and long
// lengths, nothing written outside the range (memset_cases.S).
TEST(ImageMemset, FillsExactlyTheRangeAtEveryAlignment)
{
    expect_program_passes("memset_cases");
}

// The image's own division: a table of dividends and divisors with their
// quotients and remainders (udiv_cases.S).
TEST(ImageDivision, QuotientAndRemainderOverTheRange)
{
    expect_program_passes("udiv_cases");
}

// A loop that drains a FIFO, reading its data register twice a pass and
// storing nothing, reads the same byte over and over while a burst of one
// byte lasts: it must still run, not be taken for a wait, or the bytes it
// did not take pile up until the FIFO loses some.
TEST(EmuTime, FifoDrainIsNotAWait)
{
    auto image = sim::emu::ElfImage::load(program("drain"));
    EmuChip chip;
    std::vector<uint8_t> sent;
    constexpr sim::Ticks kGap = 4000;  // 1000 cycles: a burst is drained in under 100
    for (int i = 0; i < 8; ++i) {
        std::vector<uint8_t> burst(8, static_cast<uint8_t>('A' + i));
        chip.dev.push_at(kGap * (i + 1), burst);
        sent.insert(sent.end(), burst.begin(), burst.end());
    }
    chip.dev.push_at(kGap * 9, {0xFF});
    sent.push_back(0xFF);
    chip.dev.stop_after_passes = 1;
    sim::emu::EmuCpu cpu(chip.clock, chip.bus, chip.vic, image, chip.options());
    ASSERT_EQ(chip.run(cpu), "");
    EXPECT_EQ(chip.dev.overruns, 0u);
    EXPECT_EQ(chip.dev.popped, sent);  // each byte once, in order
    EXPECT_EQ(chip.dev.passes, std::vector<uint32_t>{0xFF});
    EXPECT_EQ(cpu.stats().poll_skips, 0u);
}

}  // namespace
