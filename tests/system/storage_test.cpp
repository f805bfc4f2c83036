// The SD card as a user meets it: cards made by mkfs.fat (with and without
// an sfdisk partition table), captures written by the whole board, and the
// result judged by fsck.fat and read back with mtools against the
// independent decoder.
#include <gtest/gtest.h>

#include <cstdio>

#include "storage_helpers.h"

using namespace systest;

namespace {

struct Volume {
    const char *label;
    int fat, spc, size_mb;
    long part;
    const char *card_type;
    std::vector<Kind> kinds;
};

std::ostream &operator<<(std::ostream &o, const Volume &v) { return o << v.label; }

class Volumes : public ::testing::TestWithParam<Volume> {};

// Boot sector numbers the write budget depends on.
struct Bpb {
    unsigned spc, fats;
};
Bpb bpb_of(const fs::path &image)
{
    Bytes s = read_at(image, card_offset(image), 512);
    return {s[13], s[16]};
}

}  // namespace

// Each capture lands as the decoder's file on a volume that fsck finds
// clean; a full-size BMP writes each data sector once and the FAT once per
// run of clusters.
TEST_P(Volumes, CapturesAreCleanFilesThatReadBack)
{
    const Volume &v = GetParam();
    Scratch dir;
    fs::path card = make_card(dir.path(), {v.fat, v.spc, v.size_mb, v.part});
    std::vector<Capture> caps;
    for (size_t i = 0; i < v.kinds.size(); i++) caps.push_back(make(v.kinds[i], static_cast<uint32_t>(i + 7)));
    BoardRun r = run_board(dir.path(), std::vector<std::string>{"--card", card.string(), "--card-type", v.card_type} +
                                           capture_args(dir.path(), caps));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_FALSE(has(r.console, "SD: ")) << r.console;
    std::vector<std::string> want;
    for (size_t i = 0; i < caps.size(); i++) want.push_back(file_name(static_cast<unsigned>(i), caps[i].ext));
    EXPECT_EQ(card_files(card), want);
    for (size_t i = 0; i < caps.size(); i++) expect_card_file(card, want[i], caps[i].file);

    if (caps.size() == 1 && caps[0].type <= 1) {
        // 921,654 bytes: 1801 data sectors, each written once; besides them
        // only FAT sectors (in every copy) and the directory sector.
        Bpb b = bpb_of(card);
        double writes = r.number("card_sector_writes"), distinct = r.number("card_distinct_sectors_written");
        unsigned clusters = (1801 + b.spc - 1) / b.spc, runs = (clusters + 255) / 256;
        EXPECT_GE(distinct, 1801 + 2);
        EXPECT_LE(writes, 1801 + 3 + b.fats * (3.0 * runs + 1)) << "FAT or data sectors written more than once";
        double capture_ms = r.number("capture0_end_ms") - r.number("capture0_start_ms");
        std::printf("[ figures  ] %s: %.0f sector writes (%.0f distinct) for 921654 bytes, card busy %.0f ms of "
                    "%.0f ms (%.1f %%)\n",
                    v.label, writes, distinct, r.number("card_busy_ms"), capture_ms,
                    100.0 * r.number("card_busy_ms") / capture_ms);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Card, Volumes,
    ::testing::Values(Volume{"fat16_s1_whole_sd2", 16, 1, 16, -1, "sd2", {Kind::Colour}},
                      Volume{"fat16_s4_at2048_mmc", 16, 4, 64, 2048, "mmc", {Kind::Csv2, Kind::Colour}},
                      Volume{"fat16_s16_at8192_sd1", 16, 16, 160, 8192, "sd1", {Kind::BlackWhite}},
                      Volume{"fat16_s32_at2048_sd2", 16, 32, 200, 2048, "sd2", {Kind::Csv4}},
                      Volume{"fat16_s64_whole_sd2", 16, 64, 300, -1, "sd2", {Kind::Colour}},
                      Volume{"fat32_s1_whole_sd2", 32, 1, 64, -1, "sd2", {Kind::Colour}},
                      Volume{"fat32_s1_at8192_mmc", 32, 1, 64, 8192, "mmc", {Kind::Colour}},
                      Volume{"fat32_s2_at2048_sd1", 32, 2, 130, 2048, "sd1", {Kind::Csv2, Kind::BlackWhite}},
                      Volume{"fat32_s8_whole_sd2", 32, 8, 520, -1, "sd2", {Kind::BlackWhite}},
                      Volume{"fat32_s16_whole_sd2", 32, 16, 1040, -1, "sd2", {Kind::Colour}},
                      Volume{"fat32_s64_whole_sdhc", 32, 64, 2150, -1, "sdhc", {Kind::Colour}},
                      Volume{"fat32_s32_whole_sdhc", 32, 32, 2150, -1, "sdhc", {Kind::Csv4, Kind::Colour}}),
    [](const auto &info) { return std::string(info.param.label); });
