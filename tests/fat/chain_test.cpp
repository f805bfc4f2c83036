// Sector buffer, FAT entries, cluster runs, bounded walks, time stamps.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

uint32_t rawEntry(const Image &img, uint32_t k, uint8_t copy = 0)
{
    uint32_t size = fat.fatType == 32 ? 4 : 2;
    uint32_t sec = fat.fatSec + copy * fat.fatSize + k * size / 512;
    auto b = img.readSector(sec);
    return fat_get(&b[k * size % 512], uint8_t(size));
}

void pokeEntry(const Image &img, uint32_t k, uint32_t v)
{
    uint32_t size = fat.fatType == 32 ? 4 : 2;
    for (uint8_t copy = 0; copy < fat.numFats; copy++) {
        uint32_t sec = fat.fatSec + copy * fat.fatSize + k * size / 512;
        auto b = img.readSector(sec);
        fat_put(&b[k * size % 512], uint8_t(size), v);
        img.writeSector(sec, b);
    }
}

const uint8_t *u8(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

}  // namespace

TEST(FatBuffer, LoadWritesBackOnlyWhenTheSectorChanges)
{
    Image img;
    img.create({16, 1, 16, 0});
    img.open();
    const uint32_t a = fat.dataDirSec + 10, b = a + 1, c = a + 2;
    ASSERT_TRUE(fat_loadSector(a));
    fat.sector[0] = 0x5A;
    fat.bufferDirty = TRUE;
    disk.resetCounters();
    EXPECT_TRUE(fat_loadSector(a));  // same sector: no card access, dirty or not
    EXPECT_EQ(disk.reads + disk.writes, 0u);
    EXPECT_TRUE(fat_loadSector(b));
    EXPECT_EQ(disk.written, std::vector<uint32_t>{a});
    EXPECT_EQ(disk.reads, 1u);
    EXPECT_EQ(fat.lastSector, a);
    EXPECT_EQ(img.readSector(a)[0], 0x5A);

    // A failed read leaves the buffer standing for no sector, clean.
    disk.failReadSector = c;
    fat.bufferDirty = TRUE;
    EXPECT_FALSE(fat_loadSector(c));
    EXPECT_EQ(file.currentSectorNr, FAT_NO_SECTOR);
    EXPECT_FALSE(fat.bufferDirty);
    EXPECT_EQ(ff_status, FF_READ_FAILED);
    disk.failReadSector = -1;
    EXPECT_TRUE(fat_loadSector(c));
}

TEST(FatEntries, EndMarksMaskingAndCopies)
{
    Image img16;
    img16.create({16, 1, 16, 0});
    img16.open();
    EXPECT_FALSE(fat_isEnd(0xFFF7));
    EXPECT_TRUE(fat_isEnd(0xFFF8));
    EXPECT_TRUE(fat_isEnd(0xFFFF));
    ASSERT_TRUE(fat_setCluster(300, 0x0FFFFFFF));
    ASSERT_TRUE(fat_writeSector(file.currentSectorNr));
    EXPECT_EQ(rawEntry(img16, 300, 0), 0xFFFFu);
    EXPECT_EQ(rawEntry(img16, 300, 1), 0xFFFFu);  // every copy
    EXPECT_EQ(disk.written.size(), 2u);
    EXPECT_EQ(disk.written[1] - disk.written[0], fat.fatSize);
    img16.close();

    Image img;
    img.create({32, 1, 48, 0});
    img.open();
    EXPECT_FALSE(fat_isEnd(0x0FFFFFF7));
    EXPECT_TRUE(fat_isEnd(0x0FFFFFF8));
    EXPECT_TRUE(fat_isEnd(0xFFFFFFF8 & 0x0FFFFFFF));
    pokeEntry(img, 40, 0xA0000029);
    img.open();
    EXPECT_EQ(fat_getNextCluster(40), 0x29u);  // upper four bits masked off
    ASSERT_TRUE(fat_setCluster(40, 0x0FFFFFFF));
    ASSERT_TRUE(fat_writeSector(file.currentSectorNr));
    EXPECT_EQ(rawEntry(img, 40, 0), 0xAFFFFFFFu);  // and kept on writing
    EXPECT_EQ(rawEntry(img, 40, 1), 0xAFFFFFFFu);
}

TEST(FatRuns, FreeAndExistingRunsAndCommits)
{
    Image img;
    img.create({32, 8, 300, 0});
    img.open();
    // Empty volume, 8 sectors per cluster: a run is capped at 256 clusters.
    ASSERT_TRUE(fat_getFreeClustersInRow(2));
    EXPECT_EQ(chain.startSectors, fat_clustToSec(3));  // cluster 2 is the root
    EXPECT_EQ(chain.cntSecs, 2048);
    // A run stops at the first used cluster.
    ASSERT_TRUE(fat_setCluster(7, 0x0FFFFFFF));
    ASSERT_TRUE(fat_getFreeClustersInRow(2));
    EXPECT_EQ(chain.cntSecs, 4 * 8);

    // 300 contiguous clusters from 10: the first run covers 257 of them.
    for (uint32_t c = 10; c < 309; c++) ASSERT_TRUE(fat_setCluster(c, c + 1));
    ASSERT_TRUE(fat_setCluster(309, 0x0FFFFFFF));
    ASSERT_TRUE(fat_getFatChainClustersInRow(10));
    EXPECT_EQ(chain.lastCluster, 266u);
    EXPECT_EQ(chain.cntSecs, 257 * 8);
    EXPECT_EQ(chain.startSectors, fat_clustToSec(10));
    ASSERT_TRUE(fat_getFatChainClustersInRow(300));
    EXPECT_EQ(chain.lastCluster, 309u);

    struct Case {
        uint32_t last, start, end;
    } cases[] = {{5, 5, 5}, {3, 5, 5}, {400, 500, 503}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.start);
        ASSERT_TRUE(fat_setCluster(3, 0));
        chain.lastCluster = c.last;
        disk.resetCounters();
        ASSERT_TRUE(fat_setClusterChain(c.start, c.end));
        EXPECT_FALSE(fat.bufferDirty);
        EXPECT_EQ(chain.lastCluster, c.end);
        for (uint32_t k = c.start; k < c.end; k++) EXPECT_EQ(rawEntry(img, k), k + 1);
        EXPECT_EQ(rawEntry(img, c.end), 0x0FFFFFFFu);
        EXPECT_EQ(rawEntry(img, 3), c.last == 3 ? 5u : 0u);
        if (c.last != c.start) {
            EXPECT_EQ(rawEntry(img, c.last), c.start);
        }
    }
}

TEST(FatRuns, FreeSearchIsBoundedAndWraps)
{
    Image img;
    img.create({16, 1, 16, 0});
    img.open();
    uint32_t last = fat.clusterCount + 1;
    for (uint32_t c = 2; c <= last; c++) ASSERT_TRUE(fat_setCluster(c, c == 100 ? 0 : 0xFFFF));
    // From past cluster 100 the search wraps round to find it.
    ASSERT_TRUE(fat_getFreeClustersInRow(200));
    EXPECT_EQ(chain.startSectors, fat_clustToSec(100));
    EXPECT_EQ(chain.cntSecs, 1);
    ASSERT_TRUE(fat_setCluster(100, 0xFFFF));
    disk.resetCounters();
    EXPECT_FALSE(fat_getFreeClustersInRow(2));
    EXPECT_EQ(ff_status, FF_FULL);
    EXPECT_EQ(chain.cntSecs, 0);
    // The last cluster of the volume is free: a run does not reach past it.
    ff_status = FF_OK;
    ASSERT_TRUE(fat_setCluster(last, 0));
    ASSERT_TRUE(fat_getFreeClustersInRow(2));
    EXPECT_EQ(chain.startSectors, fat_clustToSec(last));
    EXPECT_EQ(chain.cntSecs, 1);
}

// A damaged chain ends a walk: nothing is written along it, nothing hangs.
TEST(FatWalks, DamagedLinksEndAsCorruption)
{
    Image img;
    img.create({32, 1, 48, 0});
    for (int i = 0; i < 16; i++) img.put("F" + std::to_string(i) + ".TXT", {});  // root cluster full
    auto data = pattern(1536, 9);
    img.put("DATA.BIN", data);
    img.open();
    ASSERT_TRUE(fat_loadFileDataFromDir(u8("DATA.BIN")));
    uint32_t first = file.firstCluster, root = fat.rootDir;
    uint32_t past = fat.clusterCount + 2;
    uint32_t rootNext = rawEntry(img, root);
    const Fat_t volume = fat;  // for pokeEntry after a refused mount
    for (uint32_t bad : {root, 1u, 0u, past, 0x0FFFFFF7u}) {
        SCOPED_TRACE(bad);
        // The root directory's chain: a loop or a stray link refuses the
        // volume at once; a root marked free is read but not written.
        pokeEntry(img, root, bad);
        if (bad == 0) {
            img.open();
            EXPECT_EQ(ffopen(u8("none.txt"), 'r'), MMC_FILE_ERROR);
            EXPECT_EQ(ffopen(u8("new.txt"), 'c'), MMC_FILE_ERROR);
            EXPECT_EQ(ff_status, FF_CORRUPT);
        } else {
            EXPECT_FALSE(img.mounts());
            EXPECT_EQ(fat_mountError, FAT_MOUNT_ROOT);
            fat = volume;
        }
        EXPECT_EQ(disk.writes, 0u);
        pokeEntry(img, root, rootNext);
        // A file's chain: reading stops with the status, at the damage.
        uint32_t second = rawEntry(img, first);
        pokeEntry(img, first, bad == root ? first : bad);
        img.open();
        ASSERT_EQ(ffopen(u8("DATA.BIN"), 'r'), MMC_FILE_OPENED);
        std::vector<uint8_t> got;
        for (int i = 0; i < 1536; i++) got.push_back(ffread());
        if (bad == root) {
            EXPECT_EQ(ff_status, FF_OK);  // a loop is read as far as the length says
        } else {
            EXPECT_EQ(ff_status, FF_CORRUPT);
            EXPECT_TRUE(std::equal(data.begin(), data.begin() + 512, got.begin()));
            EXPECT_EQ(got[600], 0);
        }
        EXPECT_EQ(ffclose(), TRUE);
        EXPECT_EQ(disk.writes, 0u);
        pokeEntry(img, first, second);
    }
    img.close();
    expectVolume(img, {{"DATA.BIN", data}});
}

TEST(FatStamps, TimeDateAndClusterFields)
{
    setRtc(2009, 6, 15, 13, 45, 31);
    EXPECT_EQ(fat_getTime(), 0x6DAF);
    EXPECT_EQ(fat_getDate(), 0x3ACF);

    Image img;
    img.create({16, 1, 16, 0});
    img.open();
    ASSERT_EQ(writeFile("w0000001.bmp", {1, 2, 3}), MMC_FILE_CREATED);
    auto d = img.readSector(fat.rootDir);
    EXPECT_EQ(std::string(d.begin(), d.begin() + 11), "W0000001BMP");
    for (int off : {14, 22}) EXPECT_EQ(fat_get(&d[off], 2), 0x6DAFu) << off;
    for (int off : {16, 18, 24}) EXPECT_EQ(fat_get(&d[off], 2), 0x3ACFu) << off;

    file.row = 1;
    fat_makeSfnDataEntry(u8("ab.c"), 0x20, 0x12345, 7);
    const uint8_t *e = fat.sector + 32;
    EXPECT_EQ(std::string(e, e + 11), "AB      C  ");
    EXPECT_EQ(e[20], 0x01);
    EXPECT_EQ(e[21], 0x00);
    EXPECT_EQ(e[26], 0x45);
    EXPECT_EQ(e[27], 0x23);
    EXPECT_EQ(fat_get(e + 28, 4), 7u);
    fat.bufferDirty = FALSE;
}

// Sets FSInfo's next-free of a FAT32 image made by mkfs.fat (sector 1).
static void setFsInfoNext(const Image &img, uint32_t next)
{
    auto b = img.readSector(img.part + 1);
    fat_put(&b[492], 4, next);
    img.writeSector(img.part + 1, b);
}

// The idle search for the first free cluster: bounded per call, wraps once,
// and what it finds is where the next file starts.
TEST(FatHint, IdleSearchFindsTheFirstFreeCluster)
{
    struct Case {
        const char *what;
        uint32_t hint;     // FSInfo next-free at mount
        uint32_t free;     // the one free cluster; 0: the last 9 clusters are free
        bool full;
    } cases[] = {
        {"unknown hint", 0xFFFFFFFFu, 0, false},
        {"stale hint, the free cluster before it", 900, 300, false},
        {"hint past the volume", 0x0FFFFFF0u, 0, false},
        {"full volume", 0xFFFFFFFFu, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Image img;
        img.create({32, 1, 48, 0});
        img.open();
        uint32_t last = fat.clusterCount + 1, tail = last - 9;
        for (uint32_t k = 3; k <= last; k++)
            if (c.full || (c.free ? k != c.free : k < tail)) {
                ASSERT_TRUE(fat_setCluster(k, 0x0FFFFFF7));  // bad: used, and fsck keeps it
            }
        ASSERT_TRUE(fat_writeSector(file.currentSectorNr));
        setFsInfoNext(img, c.hint);
        img.open();
        EXPECT_EQ(fat.freeHint, c.hint == 900 ? 900u : 2u);
        uint32_t want = c.free ? c.free : tail;
        // At most 3 FAT sectors per step: 128 entries each.
        unsigned steps = 0;
        disk.resetCounters();
        while (fat_findFree(3)) {
            EXPECT_LE(disk.reads, 3u);
            disk.resetCounters();
            ASSERT_LT(++steps, 1000u);
        }
        EXPECT_EQ(fat.scanLeft, 0u);
        EXPECT_EQ(disk.writes, 0u);
        if (c.full) {
            EXPECT_EQ(steps, (fat.fatSize - 1) / 3);  // every FAT sector once
            EXPECT_EQ(ffopen(u8("w0000001.csv"), 'c'), MMC_FILE_ERROR);
            EXPECT_EQ(ff_status, FF_FULL);
            continue;
        }
        EXPECT_EQ(fat.freeHint, want);
        // The file starts there without another look at the FAT before it.
        disk.resetCounters();
        ASSERT_EQ(ffopen(u8("w0000001.csv"), 'c'), MMC_FILE_CREATED);
        EXPECT_EQ(file.firstCluster, want);
        ffwrites(u8("a;b\n"));
        ffclose();
        img.close();
        std::string report;
        EXPECT_TRUE(img.fsckClean(&report)) << report;
    }
}

// The hint in RAM: the next file's search starts behind the last cluster
// the board took, so it reads no FAT sector before it; an open file stops
// the idle search.
TEST(FatHint, NextFileStartsBehindTheLastOne)
{
    Image img;
    img.create({32, 1, 48, 0});
    img.open();
    ASSERT_EQ(writeFile("w0000001.bmp", pattern(5000, 1)), MMC_FILE_CREATED);
    uint32_t first = file.firstCluster;
    EXPECT_EQ(fat.freeHint, first + 10);
    EXPECT_NE(fat.scanLeft, 0u);  // to be checked while idle
    while (fat_findFree(1)) {
    }
    EXPECT_EQ(fat.freeHint, first + 10);

    ASSERT_EQ(ffopen(u8("w0000002.bmp"), 'c'), MMC_FILE_CREATED);
    EXPECT_EQ(file.firstCluster, first + 10);
    fat.scanLeft = fat.clusterCount;
    disk.resetCounters();
    EXPECT_FALSE(fat_findFree(8));
    EXPECT_EQ(disk.reads + disk.writes, 0u);
    ffwrites(u8("x"));
    ffclose();
    img.close();
    expectVolume(img, {{"w0000001.bmp", pattern(5000, 1)}, {"w0000002.bmp", {'x'}}});
}
