// The host tools find a card's volume where the firmware mounts it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "fat.h"
#include "volume.h"

namespace {

using Sector = uint8_t[512];

// Folds the firmware's status and out-parameter into one optional, so that it compares directly
// with the result of volume::start_sector. Every status but FAT_MOUNT_OK becomes nullopt, so the
// tests do not tell one refusal from another.
std::optional<uint64_t> firmware_rule(const Sector &s)
{
    uint32_t start = 0;
    if (fat_findVolume(s, &start) != FAT_MOUNT_OK) return std::nullopt;
    return start;
}

struct Case {
    const char *name;
    void (*make)(Sector &);
    // Nullopt means that no volume is found, while 0 means one that starts at the card's first
    // sector.
    std::optional<uint64_t> expect;
};

void boot_sector(Sector &s, bool label)
{
    std::memset(s, 0, sizeof s);
    s[0] = 0xEB; s[1] = 0x58; s[2] = 0x90;
    s[11] = 0x00; s[12] = 0x02;  // 512 bytes per sector
    s[13] = 8;
    if (label) std::memcpy(s + 82, "FAT32   ", 8);
    s[510] = 0x55; s[511] = 0xAA;
}

void table(Sector &s, uint8_t type, uint32_t start)
{
    std::memset(s, 0, sizeof s);
    s[446 + 4] = type;
    // The start goes in low byte first, at bytes 454 to 457: 2048 is 0x800 and is stored as 00 08
    // 00 00.
    for (int i = 0; i < 4; i++) s[446 + 8 + i] = static_cast<uint8_t>(start >> (8 * i));
    s[510] = 0x55; s[511] = 0xAA;
}

const Case kCases[] = {
    {"bare_boot_sector", [](Sector &s) { boot_sector(s, true); }, 0},
    // No "FAT" label, but boot code reaching into bytes 450 to 457.
    {"unlabelled_boot_sector_with_code_at_454",
     [](Sector &s) {
         boot_sector(s, false);
         // Read as a partition entry, these bytes would give type 0x0C and start 0x0007213F,
         // sector 467263. That fits in 24 bits, so a rule that looked only at type and range would
         // take this sector for a table.
         s[450] = 0x0C; s[454] = 0x3F; s[455] = 0x21; s[456] = 0x07; s[457] = 0x00;
     },
     0},
    {"table_fat32_lba_at_2048", [](Sector &s) { table(s, 0x0C, 2048); }, 2048},
    {"table_fat16_at_63", [](Sector &s) { table(s, 0x06, 63); }, 63},
    {"table_start_past_24_bits_is_no_table", [](Sector &s) { table(s, 0x0C, 0x01000000); }, 0},
    {"table_non_fat_type", [](Sector &s) { table(s, 0x83, 2048); }, std::nullopt},
    {"table_start_zero", [](Sector &s) { table(s, 0x0C, 0); }, std::nullopt},
    {"table_without_signature",
     [](Sector &s) {
         table(s, 0x0C, 2048);
         s[510] = 0;
     },
     std::nullopt},
    {"zeros", [](Sector &s) { std::memset(s, 0, sizeof s); }, 0},
};

TEST(VolumeRule, HostAndFirmwareAgreeOnConstructedSectors)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Sector s;
        c.make(s);
        EXPECT_EQ(firmware_rule(s), c.expect);
        EXPECT_EQ(volume::start_sector(s), c.expect);
    }
}

TEST(VolumeRule, HostAndFirmwareAgreeOnTheMountSeeds)
{
    const std::filesystem::path dir = std::filesystem::path(ADAPTER_SOURCE_DIR) / "fuzz/seeds/mount";
    int seen = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(e.path().string());
        // Zeroed first, so a seed shorter than 512 bytes is judged with zeros after its end.
        Sector s = {};
        std::ifstream in(e.path(), std::ios::binary);
        in.read(reinterpret_cast<char *>(s), sizeof s);
        EXPECT_EQ(volume::start_sector(s), firmware_rule(s));
        seen++;
    }
    // An empty directory would pass the loop without comparing anything.
    EXPECT_GT(seen, 0);
}

}  // namespace
