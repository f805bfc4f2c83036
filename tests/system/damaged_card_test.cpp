// Cards that cannot hold the board: a looping root directory, a volume
// larger than its card, a boot sector that reaches past what a
// byte-addressed card can address. Each is refused soon after insertion,
// the console says why, and the card is left byte for byte as it was.
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"
#include "storage_helpers.h"

namespace systest {
namespace {

using namespace storage;

// The FAT32 fields the damage needs (the volume at the image's start).
struct Fat32 {
    uint32_t reserved, fats, fat_size, root, spc;
};

Fat32 fat32_of(const fs::path &img)
{
    Bytes b = read_at(img, 0, 512);
    auto le = [&](size_t o, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; i--) v = v << 8 | b[o + static_cast<size_t>(i)];
        return v;
    };
    return {le(14, 2), b[16], le(36, 4), le(44, 4), b[13]};
}

void poke(const fs::path &img, long long offset, uint32_t v, int n)
{
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    for (int i = 0; i < n; i++, v >>= 8) f.put(static_cast<char>(v & 0xFF));
}

// Sets the FAT entry of `cluster` in every copy.
void set_entry(const fs::path &img, uint32_t cluster, uint32_t value)
{
    Fat32 v = fat32_of(img);
    for (uint32_t c = 0; c < v.fats; c++) poke(img, (v.reserved + c * v.fat_size) * 512ll + cluster * 4ll, value, 4);
}

uint32_t entry(const fs::path &img, uint32_t cluster)
{
    Fat32 v = fat32_of(img);
    Bytes e = read_at(img, v.reserved * 512ll + cluster * 4ll, 4);
    return (e[0] | e[1] << 8 | e[2] << 16 | uint32_t(e[3]) << 24) & 0x0FFFFFFF;
}

void put_files(const Scratch &dir, const fs::path &card, const std::string &prefix, int n)
{
    fs::path d = dir / prefix;
    fs::create_directories(d);
    for (int i = 0; i < n; i++) write_file(d / (prefix + std::to_string(i) + ".TXT"), {});
    mtools(card, "mcopy", shell_quote(d.string()) + "/* ::");
}

struct Damage {
    const char *label;
    const char *card_type;  // --card-type
    std::function<void(const Scratch &, const fs::path &)> make;
    const char *why;        // the console line
};

std::ostream &operator<<(std::ostream &o, const Damage &d) { return o << d.label; }

class DamagedCard : public ::testing::TestWithParam<Damage> {};

// Inserted while the board runs (and, apart, present at power-up): refused
// after a few dozen sector reads (well within 2 s of virtual time; a walk
// of a looping chain takes thousands), with the reason on the console, no
// "-" from the reset check, a capture refused for want of a medium, and not
// one byte of the card changed.
TEST_P(DamagedCard, RefusedSoonAndLeftAsItWas)
{
    const Damage &d = GetParam();
    for (bool at_power_up : {false, true}) {
        SCOPED_TRACE(at_power_up ? "present at power-up" : "inserted at 5 s");
        Scratch dir;
        fs::path card = make_card(dir.path());
        d.make(dir, card);
        Bytes before = read_file(card);
        write_file(dir / "c.cap", make_capture(0, colour_stream({0x21})));
        std::vector<std::string> args{"--card",  card.string(), "--card-type", d.card_type, "--no-vinculum",
                                      "--idle",  "500",         "--start",     "7000",      "--capture",
                                      (dir / "c.cap").string()};
        if (!at_power_up) args.insert(args.end(), {"--insert-card", "5000"});
        BoardRun r = run_board(dir.path(), args);
        ASSERT_EQ(r.status, 0) << r.errors << r.console;
        EXPECT_EQ(r.report["end"], "idle");
        EXPECT_TRUE(r.shows(std::string("\nSD: ") + d.why + "\n")) << r.console;
        EXPECT_FALSE(r.shows("\n-")) << r.console;
        EXPECT_TRUE(r.shows("No MEM")) << r.console;
        EXPECT_EQ(r.number("card_sector_writes"), 0);
        EXPECT_LT(r.number("card_sector_reads"), 50);
        EXPECT_TRUE(read_file(card) == before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Card, DamagedCard,
    ::testing::Values(
        Damage{"root_links_to_itself", "sd2",
               [](const Scratch &, const fs::path &card) {
                   uint32_t root = fat32_of(card).root;
                   set_entry(card, root, root);
               },
               "root directory damaged"},
        // Root -> X -> root, every row of X deleted and none of the root
        // free: no never-used row ends a walk.
        Damage{"loop_through_deleted_rows", "sd2",
               [](const Scratch &dir, const fs::path &card) {
                   put_files(dir, card, "A", 16);
                   put_files(dir, card, "B", 16);
                   for (int i = 0; i < 16; i++) card_delete(card, "B" + std::to_string(i) + ".TXT");
                   uint32_t root = fat32_of(card).root, x = entry(card, root);
                   ASSERT_GE(x, 2u);
                   ASSERT_LT(x, 0x0FFFFFF8u);
                   set_entry(card, x, root);
               },
               "root directory damaged"},
        // An image made for a 64 MiB card on a 32 MiB one.
        Damage{"volume_larger_than_the_card", "sd2",
               [](const Scratch &, const fs::path &card) { fs::resize_file(card, 32ll << 20); },
               "volume larger than the card"},
        Damage{"total_sectors_past_4_gib", "sd2",
               [](const Scratch &, const fs::path &card) { poke(card, 32, 0x00900000, 4); },
               "volume larger than the card"},
        // Only the FAT-size field damaged: the FATs would end past 4 GiB.
        Damage{"fat_size_past_4_gib", "sd1",
               [](const Scratch &, const fs::path &card) { poke(card, 36, 0x00400010, 4); },
               "damaged boot sector"},
        // A partition table whose volume starts at 4 GiB, on an MMC.
        Damage{"partition_at_4_gib", "mmc",
               [](const Scratch &, const fs::path &card) {
                   Bytes mbr(512, 0);
                   mbr[446 + 4] = 0x0C;
                   mbr[446 + 8] = 0x00;
                   mbr[446 + 9] = 0x00;
                   mbr[446 + 10] = 0x80;
                   mbr[446 + 12] = 0x00;
                   mbr[446 + 13] = 0x00;
                   mbr[446 + 14] = 0x01;
                   mbr[510] = 0x55;
                   mbr[511] = 0xAA;
                   std::fstream f(card, std::ios::in | std::ios::out | std::ios::binary);
                   f.write(reinterpret_cast<const char *>(mbr.data()), 512);
               },
               "card read failed"}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace systest
