// File API: names, creation and directory growth, full card and full root,
// card failures, calls without an open file, the write budget of a capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "harness.h"

namespace {

const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.c_str()); }

std::vector<uint8_t> row(const std::string &name11, uint8_t attr, uint32_t cluster = 0, uint32_t len = 0)
{
    std::vector<uint8_t> r(32, 0);
    std::copy(name11.begin(), name11.end(), r.begin());
    r[11] = attr;
    fat_put(&r[20], 2, cluster >> 16);
    fat_put(&r[26], 2, cluster);
    fat_put(&r[28], 4, len);
    return r;
}

void putRow(const Image &img, uint32_t sec, int index, const std::vector<uint8_t> &r)
{
    auto b = img.readSector(sec);
    std::copy(r.begin(), r.end(), b.begin() + index * 32);
    img.writeSector(sec, b);
}

std::string fillName(int i)
{
    char n[16];
    snprintf(n, sizeof n, "F%04d   TXT", i % 10000);
    return std::string(n, 11);
}

uint32_t rawEntry(const Image &img, uint32_t k)
{
    uint32_t size = fat.fatType == 32 ? 4 : 2;
    auto b = img.readSector(fat.fatSec + k * size / 512);
    return fat_get(&b[k * size % 512], uint8_t(size));
}

bool isFat(uint32_t sec) { return sec >= fat.fatSec && sec < fat.fatSec + fat.numFats * fat.fatSize; }

// Calls that need an open file: with none open they change nothing.
void expectNothingOpen()
{
    disk.resetCounters();
    ffwrite('x');
    ffwrites(u8("abc"));
    fflushFileData();
    EXPECT_EQ(ffread(), 0);
    EXPECT_EQ(ffclose(), TRUE);
    for (int i = 0; i < 600; i++) ffwrite('y');
    ffclose();
    EXPECT_EQ(disk.writes, 0u);
}

}  // namespace

TEST(FatNames, WhichRowsASearchFinds)
{
    Image img;
    img.create({16, 1, 16, 0});
    struct Case {
        const char *what;
        std::vector<std::vector<uint8_t>> rows;  // from row 0 of the root on
        int sector1Row;                          // rows[last] goes to sector 1 instead, if set
        std::string name;
        bool found;
        uint8_t openR;
    } cases[] = {
        {"plain", {row("DATETIMETXT", 0x20, 5, 19)}, 0, "datetime.txt", true, MMC_FILE_OPENED},
        {"upper case asked", {row("DATETIMETXT", 0x20, 5, 19)}, 0, "DATETIME.TXT", true, MMC_FILE_OPENED},
        {"read-only", {row("DATETIMETXT", 0x21, 5, 19)}, 0, "datetime.txt", true, MMC_FILE_OPENED},
        {"no attribute", {row("DATETIMETXT", 0x00, 5, 19)}, 0, "datetime.txt", true, MMC_FILE_OPENED},
        {"hidden system", {row("DATETIMETXT", 0x06, 5, 19)}, 0, "datetime.txt", true, MMC_FILE_OPENED},
        {"directory", {row("DATETIMETXT", 0x10, 5, 0)}, 0, "datetime.txt", true, MMC_FILE_ERROR},
        {"long-name row", {row("DATETIMETXT", 0x0F, 0, 0)}, 0, "datetime.txt", false, MMC_FILE_ERROR},
        {"volume label", {row("DATETIMETXT", 0x08, 0, 0)}, 0, "datetime.txt", false, MMC_FILE_ERROR},
        {"deleted", {row("\xE5" "ATETIMETXT", 0x20, 5, 19), row("OTHER   TXT", 0x20)}, 0, "datetime.txt", false,
         MMC_FILE_ERROR},
        {"after the end row", {row(std::string(11, '\0'), 0), row("DATETIMETXT", 0x20, 5, 19)}, 0, "datetime.txt",
         false, MMC_FILE_ERROR},
        {"in a later sector after the end row", {row(std::string(11, '\0'), 0), row("DATETIMETXT", 0x20, 5, 19)}, 1,
         "datetime.txt", false, MMC_FILE_ERROR},
        {"asked with extension, entry without", {row("ABC        ", 0x20, 5, 1)}, 0, "abc.txt", false, MMC_FILE_ERROR},
        {"asked without extension, entry with", {row("ABC     TXT", 0x20, 5, 1)}, 0, "abc", false, MMC_FILE_ERROR},
        {"short base name", {row("AB      C  ", 0x20, 5, 1)}, 0, "ab.c", true, MMC_FILE_OPENED},
    };
    img.open();
    uint32_t root = fat.rootDir;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        img.writeSector(root, std::vector<uint8_t>(512, 0));
        img.writeSector(root + 1, std::vector<uint8_t>(512, 0));
        for (size_t i = 0; i < c.rows.size(); i++) {
            bool later = c.sector1Row && i + 1 == c.rows.size();
            putRow(img, later ? root + 1 : root, int(i), c.rows[i]);
        }
        img.open();
        EXPECT_EQ(fat_loadFileDataFromDir(u8(c.name)), c.found);
        if (c.found) {
            EXPECT_EQ(file.firstCluster, 5u);
            EXPECT_EQ(file.entrySector, root);
        }
        EXPECT_EQ(ffopen(u8(c.name), 'r'), c.openR);
        ffclose();
        // A name in use is never created twice, whatever its attribute.
        EXPECT_EQ(ffopen(u8(c.name), 'c'), c.found ? MMC_FILE_ERROR : MMC_FILE_CREATED);
        ffclose();
        if (c.found) {
            EXPECT_EQ(disk.writes, 0u);
        }
    }
}

TEST(FatCreate, RowsOfTheFat16Root)
{
    Image img;
    img.create({16, 1, 16, 0});
    img.open();
    ASSERT_EQ(writeFile("w0000000.bmp", pattern(10, 1)), MMC_FILE_CREATED);
    EXPECT_EQ(file.entrySector, fat.rootDir);
    EXPECT_EQ(file.row, 0);
    ASSERT_EQ(writeFile("w0000001.bmp", pattern(10, 2)), MMC_FILE_CREATED);
    EXPECT_EQ(file.row, 1);
    img.close();
    img.put("B.TXT", pattern(10, 3));
    img.put("C.TXT", pattern(10, 4));
    img.del("B.TXT");
    img.open();
    setRtc(2009, 6, 15, 13, 45, 31);
    ASSERT_EQ(writeFile("w0000002.bmp", pattern(700, 5)), MMC_FILE_CREATED);
    EXPECT_EQ(file.row, 2);  // the deleted row, with a fresh creation stamp
    auto d = img.readSector(fat.rootDir);
    EXPECT_EQ(fat_get(&d[2 * 32 + 16], 2), 0x3ACFu);
    img.close();
    expectVolume(img, {{"w0000000.bmp", pattern(10, 1)}, {"w0000001.bmp", pattern(10, 2)},
                       {"w0000002.bmp", pattern(700, 5)}, {"C.TXT", pattern(10, 4)}});
}

TEST(FatCreate, EmptyFileTakesNoCluster)
{
    Image img;
    img.create({32, 1, 48, 0});
    img.open();
    auto fat0 = img.readSector(fat.fatSec);
    ASSERT_EQ(writeFile("w0000000.bmp", {}), MMC_FILE_CREATED);
    auto d = img.readSector(file.entrySector);
    const uint8_t *e = &d[file.row * 32];
    EXPECT_EQ(fat_get(e + 20, 2) << 16 | fat_get(e + 26, 2), 0u);
    EXPECT_EQ(fat_get(e + 28, 4), 0u);
    EXPECT_TRUE(img.readSector(fat.fatSec) == fat0);
    EXPECT_EQ(std::count_if(disk.written.begin(), disk.written.end(), [](uint32_t s) { return isFat(s); }), 0);
    img.close();
    expectVolume(img, {{"w0000000.bmp", {}}});
}

TEST(FatCreate, FullFat16RootIsRefused)
{
    Image img;
    img.create({16, 1, 16, 0});
    img.open();
    uint32_t root = fat.rootDir;
    for (int s = 0; s < 32; s++) {
        std::vector<uint8_t> b(512);
        for (int r = 0; r < 16; r++) {
            auto x = row(fillName(s * 16 + r), 0x20);
            std::copy(x.begin(), x.end(), b.begin() + r * 32);
        }
        img.writeSector(root + s, b);
    }
    img.open();
    EXPECT_EQ(ffopen(u8("w0000000.bmp"), 'c'), MMC_FILE_ERROR);
    EXPECT_EQ(ff_status, FF_DIR_FULL);
    EXPECT_EQ(disk.writes, 0u);
    expectNothingOpen();
    // One row freed: it is used, and only it.
    auto b = img.readSector(root + 20);
    b[5 * 32] = 0xE5;
    img.writeSector(root + 20, b);
    img.open();
    ASSERT_EQ(writeFile("w0000000.bmp", pattern(1000, 1)), MMC_FILE_CREATED);
    EXPECT_EQ(file.entrySector, root + 20);
    EXPECT_EQ(file.row, 5);
    img.close();
    expectVolume(img, {{"w0000000.bmp", pattern(1000, 1)}, {"F0000.TXT", {}}, {"F0511.TXT", {}}});
}

// A FAT32 root of one cluster with every row in use grows by a zeroed cluster.
TEST(FatCreate, FullFat32RootIsExtended)
{
    for (int spc : {1, 8}) {
        for (bool singleFree : {false, true}) {
            SCOPED_TRACE(std::to_string(spc) + (singleFree ? " single free cluster" : ""));
            Image img;
            img.create({32, spc, spc == 1 ? 48 : 300, 0});
            if (singleFree) {  // cluster 3 free, 4 used
                img.put("X1.BIN", pattern(10, 1));
                img.put("X2.BIN", pattern(10, 2));
                img.del("X1.BIN");
                // mtools left FSInfo's hint behind X2: the search is to start at cluster 2.
                auto fsi = img.readSector(1);
                fat_put(&fsi[492], 4, 0xFFFFFFFFu);
                img.writeSector(1, fsi);
            }
            img.open();
            uint32_t root = fat.rootDir;
            for (int r = 0; r < 16 * spc; r++) {
                uint32_t sec = fat_clustToSec(root) + r / 16;
                uint8_t first = img.readSector(sec)[r % 16 * 32];
                if (first == 0x00 || first == 0xE5) putRow(img, sec, r % 16, row(fillName(r), 0x20));
            }
            img.open();
            auto data = pattern(3000, 7);
            ASSERT_EQ(writeFile("w0000009.bmp", data), MMC_FILE_CREATED);
            uint32_t k = 3;
            EXPECT_EQ(rawEntry(img, root), k);
            EXPECT_EQ(rawEntry(img, k), 0x0FFFFFFFu);
            EXPECT_EQ(file.entrySector, fat_clustToSec(k));
            EXPECT_EQ(file.row, 0);
            EXPECT_EQ(file.firstCluster, singleFree ? 5u : 4u);
            // The new cluster's sectors are zeroed, once each, before any FAT write.
            std::vector<uint32_t> zeroed;
            size_t firstFat = disk.written.size();
            for (size_t i = 0; i < disk.written.size(); i++) {
                uint32_t s = disk.written[i];
                if (isFat(s)) firstFat = std::min(firstFat, i);
                if (s >= fat_clustToSec(k) && s < fat_clustToSec(k + 1) && firstFat == disk.written.size())
                    zeroed.push_back(s);
            }
            EXPECT_EQ(zeroed.size(), size_t(spc));
            img.close();
            std::map<std::string, std::vector<uint8_t>> want{{"w0000009.bmp", data}, {"F0100.TXT", {}}};
            if (singleFree) want["X2.BIN"] = pattern(10, 2);
            if (spc == 1) want.erase("F0100.TXT");
            expectVolume(img, want);
        }
    }
}

class FatFull : public ::testing::TestWithParam<Layout> {};

TEST_P(FatFull, FileKeepsWhatFitted)
{
    Image img;
    img.create(GetParam());
    uint32_t cb = 512 * GetParam().spc;
    img.put("FILLER.BIN", pattern(img.bytesFree() - 3 * cb, 3));
    img.open();
    auto data = pattern(5 * cb + 100, 4);
    ASSERT_EQ(ffopen(u8("w0000001.bmp"), 'c'), MMC_FILE_CREATED);
    size_t i = 0;
    for (; i < data.size() && ff_status == FF_OK; i++) ffwrite(data[i]);
    EXPECT_EQ(i, 3 * cb);
    EXPECT_EQ(ff_status, FF_FULL);
    disk.resetCounters();
    for (; i < data.size(); i++) ffwrite(data[i]);  // dropped
    ffclose();
    EXPECT_EQ(disk.writes, 0u);
    EXPECT_EQ(ff_status, FF_FULL);
    // The next file finds no cluster and is not created.
    disk.resetCounters();
    EXPECT_EQ(ffopen(u8("w0000002.bmp"), 'c'), MMC_FILE_ERROR);
    EXPECT_EQ(ff_status, FF_FULL);
    EXPECT_EQ(disk.writes, 0u);
    img.close();
    expectVolume(img, {{"w0000001.bmp", std::vector<uint8_t>(data.begin(), data.begin() + 3 * cb)}});
}

INSTANTIATE_TEST_SUITE_P(Card, FatFull, ::testing::Values(Layout{16, 1, 16, 0}, Layout{32, 2, 80, 2048}),
                         [](const auto &info) { return layoutName(info.param); });

// A card write that fails while a 6-sector file is written, counted from the
// open: FSInfo, entry, data 1-5, partial sector, FAT copies 1 and 2, entry.
TEST(FatFailures, FailedWriteEndsTheFileAtWhatIsOnTheCard)
{
    struct Case {
        uint64_t nth;
        bool after;          // the card takes no write from then on
        uint8_t open;
        uint32_t length;     // what the entry records
        bool clean;          // fsck -n clean, or only repairable lost clusters
    } cases[] = {
        {1, false, MMC_FILE_ERROR, 0, true},     {2, false, MMC_FILE_ERROR, 0, true},
        {3, false, MMC_FILE_CREATED, 0, true},   {5, true, MMC_FILE_CREATED, 0, true},
        {5, false, MMC_FILE_CREATED, 1024, true},
        {7, false, MMC_FILE_CREATED, 2048, true}, {8, false, MMC_FILE_CREATED, 0, true},
        {9, false, MMC_FILE_CREATED, 0, false},  {11, false, MMC_FILE_CREATED, 0, false},
    };
    auto data = pattern(2600, 11);
    for (auto &c : cases) {
        SCOPED_TRACE(c.nth);
        Image img;
        img.create({32, 1, 48, 0});
        img.open();
        disk.failWriteNth = c.nth;
        disk.failWritesAfter = c.after;
        uint8_t r = ffopen(u8("w0000001.bmp"), 'c');
        ASSERT_EQ(r, c.open);
        if (r != MMC_FILE_CREATED) {
            expectNothingOpen();
            img.close();
            expectVolume(img, {});
            continue;
        }
        uint64_t before = 0;
        for (size_t i = 0; i < data.size(); i++) {
            if (ff_status != FF_OK && !before) before = disk.writes;
            ffwrite(data[i]);
        }
        if (before) {
            EXPECT_EQ(disk.writes, before);  // nothing more once the file has ended
        }
        ffclose();
        EXPECT_EQ(ff_status, FF_WRITE_FAILED);
        expectNothingOpen();
        img.close();
        std::vector<uint8_t> want(data.begin(), data.begin() + c.length);
        if (!c.clean) {
            std::string report;
            EXPECT_FALSE(img.fsckClean(&report));
            EXPECT_EQ(sh("fsck.fat -a " + img.path, &report), 1) << report;
        }
        expectVolume(img, {{"w0000001.bmp", want}});
    }
}

// A run the card reports not programmed when its multi-block write is
// stopped is left out: the file ends at the runs committed before it.
TEST(FatFailures, RunNotProgrammedIsLeftOut)
{
    struct Case {
        uint64_t stop;     // which stop fails
        uint32_t length;   // what the entry records
        size_t runs;       // multi-block writes made
    } cases[] = {{2, 256 * 512, 2}, {1, 0, 1}};
    // With one sector per cluster a run holds 256 sectors; 300 sectors make
    // a full run and one ended by the close.
    auto data = pattern(300 * 512, 5);
    for (auto &c : cases) {
        SCOPED_TRACE(c.stop);
        Image img;
        img.create({32, 1, 48, 0});
        img.open();
        disk.failStopNth = c.stop;
        ASSERT_EQ(ffopen(u8("w0000001.bmp"), 'c'), MMC_FILE_CREATED);
        for (uint8_t b : data) ffwrite(b);
        ffclose();
        EXPECT_EQ(ff_status, FF_WRITE_FAILED);
        EXPECT_EQ(disk.runs.size(), c.runs);
        img.close();
        std::string report;
        EXPECT_TRUE(img.fsckClean(&report)) << report;
        expectVolume(img, {{"w0000001.bmp", std::vector<uint8_t>(data.begin(), data.begin() + c.length)}});
    }
}

TEST(FatFailures, FailedReads)
{
    Image img;
    img.create({16, 1, 16, 0});
    auto data = pattern(1500, 5);
    img.put("V2DAP.ROM", data);
    img.open();
    // The root cannot be read: no creation, whatever the name.
    disk.failReadSector = fat.rootDir;
    EXPECT_EQ(ffopen(u8("w0000001.bmp"), 'c'), MMC_FILE_ERROR);
    EXPECT_EQ(ff_status, FF_READ_FAILED);
    EXPECT_EQ(disk.writes, 0u);
    EXPECT_EQ(ffopen(u8("V2DAP.rom"), 'r'), MMC_FILE_ERROR);
    // The second data sector cannot be read: the reader learns it.
    disk.failReadSector = -1;
    ASSERT_EQ(ffopen(u8("V2DAP.rom"), 'r'), MMC_FILE_OPENED);
    disk.failReadSector = fat_clustToSec(file.firstCluster) + 1;
    std::vector<uint8_t> got;
    for (uint32_t i = 0; i < file.length; i++) got.push_back(ffread());
    EXPECT_EQ(ff_status, FF_READ_FAILED);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 512, got.begin()));
    EXPECT_EQ(got[1000], 0);
    ffclose();
    EXPECT_EQ(disk.writes, 0u);
    expectNothingOpen();
}

TEST(FatRead, ControlFilesAndAFragmentedFile)
{
    Image img;
    img.create({16, 1, 16, 0});
    img.put("A.BIN", pattern(512, 1));
    img.put("B.BIN", pattern(1024, 2));
    img.put("C.BIN", pattern(512, 3));
    img.put("E.BIN", pattern(512, 4));
    img.del("A.BIN");
    img.del("C.BIN");
    auto frag = pattern(4000, 5);
    img.put("FRAG.BIN", frag);
    img.put("reset.txt", {});
    std::string dt = "24.12.2011 18:30:00";
    img.put("datetime.txt", std::vector<uint8_t>(dt.begin(), dt.end()));
    img.open();

    ASSERT_EQ(ffopen(u8("reset.txt"), 'r'), MMC_FILE_OPENED);
    ffclose();
    ASSERT_EQ(ffopen(u8("datetime.txt"), 'r'), MMC_FILE_OPENED);
    ASSERT_EQ(file.length, 19u);
    std::string got;
    for (int i = 0; i < 19; i++) got += char(ffread());
    ffclose();
    EXPECT_EQ(got, dt);
    EXPECT_EQ(ff_status, FF_OK);

    ASSERT_TRUE(fat_loadFileDataFromDir(u8("frag.bin")));
    uint32_t c = file.firstCluster, jumps = 0;
    for (int i = 0; i < 7; i++) {
        uint32_t n = fat_getNextCluster(c);
        jumps += n != c + 1;
        c = n;
    }
    EXPECT_GE(jumps, 2u);  // mtools filled the holes first
    std::vector<uint8_t> back;
    ASSERT_TRUE(readFile("FRAG.BIN", &back));
    EXPECT_TRUE(back == frag);
    EXPECT_EQ(ff_status, FF_OK);
    EXPECT_EQ(disk.writes, 0u);  // reading and closing writes nothing
}

TEST(FatOpen, RefusalsChangeNothing)
{
    Image img;
    img.create({32, 1, 48, 0});
    img.put("W0000001.BMP", pattern(100, 1));
    img.open();
    expectNothingOpen();
    EXPECT_EQ(ffopen(u8("w0000001.bmp"), 'c'), MMC_FILE_ERROR);
    expectNothingOpen();
    EXPECT_EQ(ffopen(u8("missing.txt"), 'r'), MMC_FILE_ERROR);
    expectNothingOpen();
    EXPECT_EQ(ffopen(u8("new.txt"), 'w'), MMC_FILE_ERROR);
    expectNothingOpen();
    img.close();
    expectVolume(img, {{"W0000001.BMP", pattern(100, 1)}});
}

// FSInfo: the free count becomes unknown once, before the first cluster is
// taken; each close then records the cluster after the file's last one as
// next-free, after the entry.
TEST(FatOpen, FsInfoCountUnknownOnceAndHintAfterEachFile)
{
    Image img;
    img.create({32, 1, 48, 0});
    img.open();
    uint32_t fsi = fat.fsInfoSec;
    ASSERT_NE(fsi, 0u);
    ASSERT_NE(fat_get(&img.readSector(fsi)[488], 4), 0xFFFFFFFFu);
    for (int n = 1; n <= 2; n++) {
        SCOPED_TRACE(n);
        disk.resetCounters();
        ASSERT_EQ(writeFile(("w000000" + std::to_string(n) + ".bmp").c_str(), pattern(2000, n)), MMC_FILE_CREATED);
        EXPECT_EQ(std::count(disk.written.begin(), disk.written.end(), fsi), n == 1 ? 2 : 1);
        ASSERT_GE(disk.written.size(), 2u);
        EXPECT_EQ(disk.written.back(), fsi);
        EXPECT_EQ(disk.written[disk.written.size() - 2], file.entrySector);
        auto b = img.readSector(fsi);
        EXPECT_EQ(fat_get(&b[488], 4), 0xFFFFFFFFu);
        // 2000 bytes: 4 clusters of one sector, the file's last one + 1.
        EXPECT_EQ(fat_get(&b[492], 4), file.firstCluster + 4);
    }
    img.close();
    expectVolume(img, {{"w0000001.bmp", pattern(2000, 1)}, {"w0000002.bmp", pattern(2000, 2)}});

    // The next mount starts there: the third file follows the second.
    uint32_t second = file.firstCluster;
    img.open();
    ASSERT_EQ(writeFile("w0000003.bmp", pattern(10, 3)), MMC_FILE_CREATED);
    EXPECT_EQ(file.firstCluster, second + 4);

    // Without valid signatures the sector is not FSInfo and is left alone.
    auto b = img.readSector(fsi);
    b[0] = 0;
    img.writeSector(fsi, b);
    img.open();
    disk.resetCounters();
    ASSERT_EQ(writeFile("w0000004.bmp", pattern(10, 4)), MMC_FILE_CREATED);
    EXPECT_EQ(std::count(disk.written.begin(), disk.written.end(), fsi), 0);
}

// A 640 x 480 colour capture: each data sector is written once, the FAT
// once per run of up to 256 clusters, and the close writes data, FAT, entry.
TEST(FatBudget, CaptureSizedFile)
{
    for (Layout l : {Layout{16, 1, 16, 0}, Layout{32, 8, 300, 2048}}) {
        SCOPED_TRACE(layoutName(l));
        Image img;
        img.create(l);
        img.open();
        auto data = pattern(921654, 8);
        ASSERT_EQ(writeFile("w0000042.bmp", data), MMC_FILE_CREATED);
        std::map<uint32_t, int> dataWrites;
        std::vector<uint32_t> fatWrites;
        for (uint32_t s : disk.written) {
            if (s >= fat.dataDirSec && !(l.fatType == 32 && s == file.entrySector)) dataWrites[s]++;
            if (isFat(s)) fatWrites.push_back(s);
        }
        EXPECT_EQ(dataWrites.size(), 1801u);
        EXPECT_TRUE(std::all_of(dataWrites.begin(), dataWrites.end(), [](auto &p) { return p.second == 1; }));
        uint32_t clusters = (1801 + l.spc - 1) / l.spc, runs = (clusters + 255) / 256;
        // The data goes in one multi-block write per run of clusters.
        EXPECT_EQ(disk.runs.size(), runs);
        uint32_t blocks = 0;
        for (auto &r : disk.runs) blocks += r.second;
        EXPECT_EQ(blocks, 1801u);
        EXPECT_EQ(fatWrites.size() % fat.numFats, 0u);
        EXPECT_LE(fatWrites.size() / fat.numFats, 2 * runs);
        EXPECT_GE(fatWrites.size() / fat.numFats, runs);
        // The close: last data sector, then the FAT copies, then the entry.
        size_t n = disk.written.size();
        uint32_t lastData = fat_clustToSec(file.firstCluster) + 1800;
        if (l.spc == 1) lastData = dataWrites.rbegin()->first;
        // FAT32: FSInfo's hint after everything else.
        if (fat.fsInfoSec) {
            EXPECT_EQ(disk.written[--n], fat.fsInfoSec);
        }
        EXPECT_EQ(disk.written[n - 1], file.entrySector);
        auto lastPos = std::find(disk.written.begin(), disk.written.end(), lastData) - disk.written.begin();
        EXPECT_TRUE(isFat(disk.written[n - 2]));
        EXPECT_LT(size_t(lastPos), n - 2);
        for (size_t i = size_t(lastPos) + 1; i < n - 1; i++) EXPECT_TRUE(isFat(disk.written[i])) << i;
        img.close();
        expectVolume(img, {{"w0000042.bmp", data}});
    }
}
