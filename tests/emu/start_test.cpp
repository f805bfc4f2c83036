// Where the emulator's code comes from and where it starts: the chip's flash
// in place of an image's segments, and the boot loader's G into RAM in
// Thumb state with the RAM as the loader left it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "emu_fixture.h"

namespace {

void put16(std::vector<uint8_t> &m, size_t at, uint16_t v)
{
    m[at] = static_cast<uint8_t>(v);
    m[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t> &m, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) m[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Runs the code the test put into RAM from start, with flash as the chip's
// flash and no image; the run's fault text, empty when it passed.
std::string run_from_ram(EmuChip &chip, std::vector<uint8_t> &flash, std::vector<uint8_t> &ram, uint32_t start,
                         bool thumb = false)
{
    sim::emu::ElfImage none;
    sim::emu::EmuCpu::Options o = EmuChip::options();
    o.flash = &flash;
    o.ram = &ram;
    o.start = start;
    o.start_thumb = thumb;
    sim::emu::EmuCpu cpu(chip.clock, chip.bus, chip.vic, none, o);
    return chip.run(cpu);
}

TEST(EmuStart, GoIntoRamInThumbStateRunsTheLoadersRam)
{
    EmuChip chip;
    chip.dev.stop_after_passes = 1;
    std::vector<uint8_t> flash(32 * 1024, 0xFF), ram(8 * 1024, 0);
    // At 0x40000200: movs r0, #42; ldr r1, [pc, #4]; str r0, [r1]; b .; .word TEST_PASS
    put16(ram, 0x200, 0x202A);
    put16(ram, 0x202, 0x4901);
    put16(ram, 0x204, 0x6008);
    put16(ram, 0x206, 0xE7FE);
    put32(ram, 0x208, TestDevice::kBase + 0x0C);
    EXPECT_EQ(run_from_ram(chip, flash, ram, 0x40000200u, true), "");
    EXPECT_EQ(chip.dev.passes, std::vector<uint32_t>{42});
}

TEST(EmuStart, TheFlashGivenReplacesTheImagesCode)
{
    EmuChip chip;
    chip.dev.stop_after_passes = 1;
    std::vector<uint8_t> flash(32 * 1024, 0xFF);
    // At 0: mov r0, #7; ldr r1, [pc, #0]; str r0, [r1]; .word TEST_PASS
    put32(flash, 0x0, 0xE3A00007u);
    put32(flash, 0x4, 0xE59F1000u);
    put32(flash, 0x8, 0xE5810000u);
    put32(flash, 0xC, TestDevice::kBase + 0x0C);
    auto image = sim::emu::ElfImage::load(program("timing"));
    sim::emu::EmuCpu::Options o = EmuChip::options();
    o.flash = &flash;
    sim::emu::EmuCpu cpu(chip.clock, chip.bus, chip.vic, image, o);
    EXPECT_EQ(chip.run(cpu), "");
    EXPECT_EQ(chip.dev.passes, std::vector<uint32_t>{7});
    EXPECT_EQ(cpu.read_u32(0), 0xE3A00007u);
}

// A store over code that has run: the next run of it is the new code.
TEST(EmuStart, CodeRewrittenInRamRunsAsRewritten)
{
    EmuChip chip;
    chip.dev.stop_after_passes = 2;
    std::vector<uint8_t> flash(32 * 1024, 0xFF), ram(8 * 1024, 0);
    put32(ram, 0x00, 0xE59F4030u);  // ldr r4, =TEST_DEVICE (at 0x38)
    put32(ram, 0x04, 0xEAFFFFFFu);  // b 0x08: a block of its own
    put32(ram, 0x08, 0xE3A00001u);  // mov r0, #1: rewritten to mov r0, #2
    put32(ram, 0x0C, 0xE584000Cu);  // str r0, [r4, #0x0C]: PASS
    put32(ram, 0x10, 0xE59F2024u);  // ldr r2, [pc, #0x24] (at 0x3C)
    put32(ram, 0x14, 0xE50F2014u);  // str r2, [pc, #-0x14] (at 0x08)
    put32(ram, 0x18, 0xEAFFFFFAu);  // b 0x08
    put32(ram, 0x38, TestDevice::kBase);
    put32(ram, 0x3C, 0xE3A00002u);  // mov r0, #2
    EXPECT_EQ(run_from_ram(chip, flash, ram, 0x40000000u), "");
    EXPECT_EQ(chip.dev.passes, (std::vector<uint32_t>{1, 2}));
}

// Code copied into a RAM page that took data stores before, run, then
// rewritten and run again: the second run is the new code.
TEST(EmuStart, CodeCopiedIntoADataPageRunsAsRewritten)
{
    EmuChip chip;
    chip.dev.stop_after_passes = 2;
    std::vector<uint8_t> flash(32 * 1024, 0xFF), ram(8 * 1024, 0);
    put32(ram, 0x00, 0xE59F4034u);  // ldr r4, =TEST_DEVICE (at 0x3C)
    put32(ram, 0x04, 0xE59F5034u);  // ldr r5, =0x40000800 (at 0x40)
    put32(ram, 0x08, 0xE59F2034u);  // ldr r2, =mov r0, #1 (at 0x44)
    put32(ram, 0x0C, 0xE5852000u);  // str r2, [r5]
    put32(ram, 0x10, 0xE59F2030u);  // ldr r2, =bx lr (at 0x48)
    put32(ram, 0x14, 0xE5852004u);  // str r2, [r5, #4]
    put32(ram, 0x18, 0xE1A0E00Fu);  // mov lr, pc
    put32(ram, 0x1C, 0xE1A0F005u);  // mov pc, r5
    put32(ram, 0x20, 0xE584000Cu);  // str r0, [r4, #0x0C]: PASS
    put32(ram, 0x24, 0xE59F2020u);  // ldr r2, =mov r0, #2 (at 0x4C)
    put32(ram, 0x28, 0xE5852000u);  // str r2, [r5]
    put32(ram, 0x2C, 0xE1A0E00Fu);  // mov lr, pc
    put32(ram, 0x30, 0xE1A0F005u);  // mov pc, r5
    put32(ram, 0x34, 0xE584000Cu);  // str r0, [r4, #0x0C]: PASS
    put32(ram, 0x38, 0xEAFFFFFEu);  // b .
    put32(ram, 0x3C, TestDevice::kBase);
    put32(ram, 0x40, 0x40000800u);
    put32(ram, 0x44, 0xE3A00001u);
    put32(ram, 0x48, 0xE12FFF1Eu);
    put32(ram, 0x4C, 0xE3A00002u);
    EXPECT_EQ(run_from_ram(chip, flash, ram, 0x40000000u), "");
    EXPECT_EQ(chip.dev.passes, (std::vector<uint32_t>{1, 2}));
}

}  // namespace
