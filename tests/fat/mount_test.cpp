// Mounting: layouts that mount, boot sectors and partition tables that are
// refused, and the volume numbers derived from the boot sector.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.h"

namespace {

// A hand-made boot sector (FAT16 unless f16 is 0) written into a sparse image.
struct Bpb {
    // The defaults give a FAT16 volume that mounts: FATs at 1, root at 1 + 2 * 245 = 491, data at
    // 491 + 32 = 523, and (300000 - 523) / 64 = 4679 clusters, above FAT12's limit of 4084.
    uint16_t bps = 512;
    uint8_t spc = 64;
    uint16_t reserved = 1;
    uint8_t fats = 2;
    uint16_t rootEntries = 512;
    uint32_t total = 300000;
    uint16_t f16 = 245;
    uint32_t f32 = 0;
    uint32_t rootCluster = 2;
};

std::vector<uint8_t> bootSector(const Bpb &p)
{
    std::vector<uint8_t> b(512, 0);
    b[0] = 0xEB; b[1] = 0x3C; b[2] = 0x90;
    fat_put(&b[11], 2, p.bps);
    b[13] = p.spc;
    fat_put(&b[14], 2, p.reserved);
    b[16] = p.fats;
    fat_put(&b[17], 2, p.rootEntries);
    // The 16-bit total at offset 19 stays 0, which sends the reader to this 32-bit one.
    fat_put(&b[32], 4, p.total);
    b[21] = 0xF8;
    fat_put(&b[22], 2, p.f16);
    fat_put(&b[36], 4, p.f32);
    fat_put(&b[44], 4, p.rootCluster);
    b[510] = 0x55; b[511] = 0xAA;
    return b;
}

std::vector<uint8_t> mbr(uint8_t type, uint32_t start)
{
    std::vector<uint8_t> b(512, 0);
    // Fills the first of the four table entries: type at +4, start at +8, size at +12. The size is
    // smaller than bootSector's default volume, and DerivesTheVolumeNumbers still expects that
    // pair to mount.
    b[446 + 4] = type;
    fat_put(&b[454], 4, start);
    fat_put(&b[458], 4, 100000);
    b[510] = 0x55; b[511] = 0xAA;
    return b;
}

Image handMade(const std::vector<uint8_t> &s0, uint32_t part = 0, const std::vector<uint8_t> &boot = {})
{
    Image img;
    // The name depends on part alone, so a second image with the same part replaces the first
    // one's file; be done with the first before making it.
    img.path = tmpPath("hand" + std::to_string(part) + ".img");
    sh("rm -f " + img.path + " && truncate -s 200M " + img.path);
    img.writeSector(0, s0);
    if (part) img.writeSector(part, boot);
    return img;
}

// Unlike Image::mounts, this neither resets the layer nor sets fat.cardSectors, so the state the
// caller left stays in force. The image has 409600 sectors while some cases declare 600000, so
// setting the card size here would bring a further limit into them.
bool mount(Image &img)
{
    disk.openFile(img.path);
    return fat_loadFatData();
}

}  // namespace

TEST(FatMount, DerivesTheVolumeNumbers)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> s0;
        uint32_t part;
        std::vector<uint8_t> boot;
        // rootDir is a sector for FAT16 but a cluster number for FAT32. Clusters count from 2, so
        // cluster 5 starts three clusters into the data: 523 + 3 * 64 = 715, and 1232 + 3 * 8 =
        // 1256.
        uint32_t fatSec, rootDir, dataDirSec, clust5;
        uint8_t type;
    } cases[] = {
        {"FAT16 without table", bootSector({}), 0, {}, 1, 491, 523, 715, 16},
        {"FAT16 at 8192", mbr(0x06, 8192), 8192, bootSector({}), 8193, 8192 + 491, 8192 + 523, 8192 + 715, 16},
        {"FAT32 root at cluster 2",
         bootSector({.spc = 8, .reserved = 32, .rootEntries = 0, .total = 600000, .f16 = 0, .f32 = 600, .rootCluster = 2}),
         0, {}, 32, 2, 32 + 1200, 32 + 1200 + 24, 32},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        resetLayer();
        Image img = handMade(c.s0, c.part, c.boot);
        ASSERT_TRUE(mount(img)) << fat_mountErrorText();
        EXPECT_EQ(fat.fatSec, c.fatSec);
        EXPECT_EQ(fat.rootDir, c.rootDir);
        EXPECT_EQ(fat.dataDirSec, c.dataDirSec);
        EXPECT_EQ(fat_clustToSec(5), c.clust5);
        // The last sector of a cluster must still map to it: 715 + 63 = 778 belongs to cluster 5,
        // 779 to cluster 6.
        EXPECT_EQ(fat_secToClust(c.clust5 + fat.secPerClust - 1), 5u);
        EXPECT_EQ(fat.fatType, c.type);
        img.close();
    }
}

TEST(FatMount, RefusesWhatItCannotServe)
{
    Bpb ok;
    auto patched = [&](auto change) {
        Bpb p = ok;
        change(p);
        return bootSector(p);
    };
    auto noSig = bootSector(ok);
    noSig[511] = 0;
    auto gptMbr = mbr(0xEE, 1);
    struct Case {
        const char *what;
        std::vector<uint8_t> s0;
        uint32_t part;
        std::vector<uint8_t> boot;
        // The exact reason expected. Some cases sit close to a limit: 523 + 4084 * 64 sectors
        // makes 4084 clusters, the largest FAT12 count; 255 * 0x01010102 is 254 modulo 2^32; a
        // root at 90000 lies past the last cluster, 74850.
        uint8_t why;
    } cases[] = {
        {"no signature", noSig, 0, {}, FAT_MOUNT_NO_FAT},
        {"1024-byte sectors", patched([](Bpb &p) { p.bps = 1024; }), 0, {}, FAT_MOUNT_SECTOR},
        {"0 sectors per cluster", patched([](Bpb &p) { p.spc = 0; }), 0, {}, FAT_MOUNT_NO_FAT},
        {"3 sectors per cluster", patched([](Bpb &p) { p.spc = 3; }), 0, {}, FAT_MOUNT_NO_FAT},
        {"no FAT", patched([](Bpb &p) { p.fats = 0; }), 0, {}, FAT_MOUNT_LAYOUT},
        {"FAT12 sized", patched([](Bpb &p) { p.total = 523 + 4084 * 64; }), 0, {}, FAT_MOUNT_FAT12},
        {"FAT bigger than the volume", patched([](Bpb &p) { p.total = 400; }), 0, {}, FAT_MOUNT_LAYOUT},
        // 2 x 0x80000001 sectors is 2 modulo 2^32: small, if summed in 32 bits
        {"FAT copies beyond 2^32 sectors",
         patched([](Bpb &p) { p.rootEntries = 0; p.f16 = 0; p.f32 = 0x80000001u; p.spc = 8; p.total = 600000; }),
         0, {}, FAT_MOUNT_LAYOUT},
        {"255 FAT copies beyond 2^32 sectors",
         patched([](Bpb &p) { p.rootEntries = 0; p.f16 = 0; p.fats = 255; p.f32 = 0x01010102u; p.spc = 8; p.total = 600000; }),
         0, {}, FAT_MOUNT_LAYOUT},
        {"FAT32 root past the end",
         patched([](Bpb &p) { p.rootEntries = 0; p.f16 = 0; p.f32 = 600; p.spc = 8; p.total = 600000; p.rootCluster = 90000; }),
         0, {}, FAT_MOUNT_LAYOUT},
        {"GPT protective entry", gptMbr, 0, {}, FAT_MOUNT_PARTITION},
        {"Linux partition", mbr(0x83, 8192), 8192, bootSector(ok), FAT_MOUNT_PARTITION},
        {"FAT partition, foreign boot sector", mbr(0x0C, 8192), 8192, noSig, FAT_MOUNT_NO_FAT},
        {"empty sector 0", std::vector<uint8_t>(512, 0), 0, {}, FAT_MOUNT_NO_FAT},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A good volume first: a refusal must not leave its layout in force.
        Image good = handMade(bootSector(ok));
        resetLayer();
        ASSERT_TRUE(mount(good));
        good.close();
        Image img = handMade(c.s0, c.part, c.boot);
        // There is no resetLayer between the two mounts, so the good layout is there to be
        // cleared. Counting starts here, so the zero writes expected below cover the refused mount
        // and both ffopen calls.
        disk.resetCounters();
        EXPECT_FALSE(mount(img));
        EXPECT_EQ(fat_mountError, c.why) << fat_mountErrorText();
        EXPECT_EQ(fat.fatType, 0);
        EXPECT_EQ(ffopen(reinterpret_cast<const uint8_t *>("a.txt"), 'c'), MMC_FILE_ERROR);
        EXPECT_EQ(ffopen(reinterpret_cast<const uint8_t *>("a.txt"), 'r'), MMC_FILE_ERROR);
        EXPECT_EQ(disk.writes, 0u);
        img.close();
    }
}

// The check of a boot sector alone, without the card: a volume at a start
// sector gets its layout from there; a refused one leaves the last layout.
TEST(FatMount, CheckVolumeSetsTheLayoutOnlyWhenItServes)
{
    resetLayer();
    // The good volume ends at 8192 + 300000 = 308192 and fits; the first case starts at 100001 and
    // so ends at 400001, one sector too far.
    fat.cardSectors = 400000;
    std::vector<uint8_t> good = bootSector({});
    ASSERT_EQ(fat_checkVolume(good.data(), 8192), FAT_MOUNT_OK);
    EXPECT_EQ(fat.fatSec, 8193u);
    EXPECT_EQ(fat.rootDir, 8192u + 491);
    EXPECT_EQ(fat.dataDirSec, 8192u + 523);
    EXPECT_EQ(fat.rootSecs, 32u);
    EXPECT_EQ(fat.numFats, 2u);
    EXPECT_EQ(fat.fatType, 0u);  // mounted only once FSInfo and the root are read
    Fat_t before = fat;
    struct Case {
        const char *what;
        std::vector<uint8_t> boot;
        uint32_t start;
        uint8_t why;
    } cases[] = {
        {"past the card's end", good, 100001, FAT_MOUNT_TOO_BIG},
        {"FAT bigger than the volume", bootSector({.total = 400}), 0, FAT_MOUNT_LAYOUT},
        {"1024-byte sectors", bootSector({.bps = 1024}), 0, FAT_MOUNT_SECTOR},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fat_checkVolume(c.boot.data(), c.start), c.why);
        EXPECT_EQ(fat.fatSec, before.fatSec);
        EXPECT_EQ(fat.rootDir, before.rootDir);
        EXPECT_EQ(fat.dataDirSec, before.dataDirSec);
        EXPECT_EQ(fat.clusterCount, before.clusterCount);
    }
}

TEST(FatMount, UnreadableCardAndRealFat12)
{
    Image img;
    // 2 MiB is 4096 sectors; with one sector per cluster, fewer than 4085 clusters remain after
    // the FATs and the root, which makes it FAT12.
    img.create({12, 1, 2, 0});
    resetLayer();
    disk.openFile(img.path);
    EXPECT_FALSE(fat_loadFatData());
    EXPECT_STREQ(fat_mountErrorText(), "FAT12 not supported");
    disk.failReadSector = 0;
    EXPECT_FALSE(fat_loadFatData());
    EXPECT_STREQ(fat_mountErrorText(), "card read failed");
    // disk is shared between tests, so the injected failure has to be switched off again.
    disk.failReadSector = -1;
    img.close();
}

// Every layout: mkfs.fat makes it, the layer mounts it and writes files,
// fsck.fat finds nothing to repair and mtools reads them back.
class FatLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(FatLayouts, WrittenFilesAreCleanAndReadBack)
{
    Image img;
    img.create(GetParam());
    // mtools changes the image file without the layer knowing, so both files go in before open,
    // and expectVolume runs after close.
    img.put("reset.txt", {});
    img.put("datetime.txt", {'2', '4', '.', '1', '2', '.', '2', '0', '1', '1', ' ', '1', '8', ':', '3', '0', ':', '0', '0'});
    img.open();
    EXPECT_EQ(fat.fatType, GetParam().fatType);
    EXPECT_EQ(fat.secPerClust, GetParam().spc);
    uint32_t clusterBytes = 512u * GetParam().spc;
    std::map<std::string, std::vector<uint8_t>> files;
    uint32_t n = 0;
    // The sizes sit around a sector edge, then end inside the third cluster and exactly at its
    // end: with 64 sectors per cluster, 65636 and 98304 bytes.
    for (uint32_t size : {0u, 1u, 511u, 512u, 513u, 2 * clusterBytes + 100, 3 * clusterBytes}) {
        char name[16];
        snprintf(name, sizeof name, "w%07u.bmp", n++);
        files[name] = pattern(size, n);
        ASSERT_EQ(writeFile(name, files[name]), MMC_FILE_CREATED) << name;
        EXPECT_EQ(ff_status, FF_OK);
    }
    std::vector<uint8_t> got;
    ASSERT_TRUE(readFile("datetime.txt", &got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "24.12.2011 18:30:00");
    // Stored as reset.txt: the lookup must ignore case, and an empty file must still open.
    ASSERT_TRUE(readFile("RESET.TXT", &got));
    EXPECT_TRUE(got.empty());
    for (auto &[name, want] : files) {
        ASSERT_TRUE(readFile(name, &got)) << name;
        EXPECT_TRUE(got == want) << name;
    }
    img.close();
    expectVolume(img, files);
}

// The sizes keep the cluster count in the type's range, below 65525 for FAT16 and from there up
// for FAT32: 2100 MiB less 8192 sectors is 67072 clusters of 64 sectors, before the FATs are taken
// off. The starts are multiples of 1024, as fsckClean needs.
INSTANTIATE_TEST_SUITE_P(Volume, FatLayouts,
    ::testing::Values(Layout{16, 1, 16, 0}, Layout{16, 2, 32, 2048}, Layout{16, 8, 64, 0},
                      Layout{16, 32, 160, 8192}, Layout{16, 64, 300, 0}, Layout{32, 1, 48, 0},
                      Layout{32, 1, 48, 2048}, Layout{32, 2, 80, 8192}, Layout{32, 8, 300, 2048},
                      Layout{32, 32, 1100, 0}, Layout{32, 64, 2100, 8192}),
    [](const auto &info) { return layoutName(info.param); });
