// Interrupt entry and return under load: thousands of interrupts at random
// moments, in ARM and Thumb code, while the foreground checks its
// registers, flags and stack pointer and the handler clobbers them all.
#include "emu_fixture.h"

namespace {

struct StressCase {
    const char *name;
    uint32_t random_slices;  // 0: interrupts between blocks only
    uint64_t seed;
    sim::Ticks lo, hi;  // gaps between pulses, in ticks
};

class IrqStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(IrqStress, ForegroundSurvivesEveryInterrupt)
{
    const StressCase &c = GetParam();
    auto image = sim::emu::ElfImage::load(program("irq_stress"));
    EmuChip chip;
    sim::emu::EmuCpu::Options opt = EmuChip::options();
    opt.random_slices = c.random_slices;
    opt.seed = c.seed;
    sim::emu::EmuCpu cpu(chip.clock, chip.bus, chip.vic, image, opt);
    constexpr uint64_t kInterrupts = 5000;
    chip.dev.pulse(c.seed, c.lo, c.hi, kInterrupts);

    EXPECT_EQ(chip.run(cpu), "");
    EXPECT_EQ(chip.dev.acks, kInterrupts);
    EXPECT_EQ(cpu.stats().irqs, kInterrupts);
    // Both halves were interrupted, and the foreground went round many times.
    EXPECT_GT(cpu.stats().irqs_in_thumb, kInterrupts / 10);
    EXPECT_LT(cpu.stats().irqs_in_thumb, kInterrupts * 9 / 10);
    EXPECT_GT(chip.dev.passes.size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(
    Emu, IrqStress,
    ::testing::Values(StressCase{"between_blocks", 0, 1, 40, 2000}, StressCase{"dense_between_blocks", 0, 7, 1, 300},
                      StressCase{"inside_blocks", 5, 3, 40, 2000}, StressCase{"dense_inside_blocks", 3, 11, 1, 600}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
