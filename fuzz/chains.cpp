// Chains: a valid FAT16 or FAT32 volume whose FAT sectors come from the
// input, and a file CHAIN.BIN whose first cluster and length do too.
// Input: a flag byte (bit 0: FAT32; bits 1-3: size of the new file,
// 1000 + n * 40000 bytes, so that it outgrows a run of 256 clusters; bits
// 4-7: which card write fails, none for 0), the
// first cluster (4 bytes), the length (4 bytes), the first FAT sector to
// replace (1 byte), then FAT sectors.
// Reads CHAIN.BIN (chain walks), then creates and writes a file (free runs).
#include <cstring>

#include "common.h"

using namespace fz;

static const uint8_t *u8(const char *s) { return reinterpret_cast<const uint8_t *>(s); }
static uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Puts the entry of CHAIN.BIN into the first never-used root row.
static void addEntry(const Volume &v, uint32_t first, uint32_t length)
{
    auto n = shortName("chain.bin");
    for (uint32_t sec : v.rootSectors()) {
        Sector s = disk.get(sec);
        for (int row = 0; row < 16; row++) {
            uint8_t *e = s.data() + row * 32;
            if (e[0] != 0) continue;
            std::memset(e, 0, 32);
            std::memcpy(e, n.data(), 11);
            e[11] = 0x20;
            e[20] = uint8_t(first >> 16), e[21] = uint8_t(first >> 24);
            e[26] = uint8_t(first), e[27] = uint8_t(first >> 8);
            for (int i = 0; i < 4; i++) e[28 + i] = uint8_t(length >> (8 * i));
            disk.set(sec, s.data());
            return;
        }
    }
    check(false, "fixture root has a free row");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 10) return 0;
    uint8_t flags = data[0];
    disk.start(fixture(flags & 1 ? "fat32.img" : "fat16.img"));
    Volume v;
    check(v.parse(), "fixture volume");
    addEntry(v, le32(data + 1), le32(data + 5));
    std::vector<Sector> fats = sectorsOf(data + 10, size - 10);
    for (size_t i = 0; i < fats.size() && data[9] + i < v.fatSize; i++)
        disk.set(v.fatSec + data[9] + uint32_t(i), fats[i].data());
    WriteRule rule(v);
    static const uint16_t failing[16] = {0, 1, 2, 3, 4, 5, 6, 8, 16, 64, 255, 256, 257, 258, 300, 513};
    disk.failWriteNth = failing[flags >> 4];

    resetLayer();
    if (!fat_loadFatData()) {
        // Only FATs that damage the root's chain make the volume unusable.
        check(fat_mountError == FAT_MOUNT_ROOT, "fixture volume mounts");
        check(disk.stored.empty(), "a refused volume was written");
        return 0;
    }
    readBack(v, "chain.bin", 1u << 17);

    const char *created = "w0000001.bmp";
    if (ffopen(u8(created), 'c') == MMC_FILE_CREATED) {
        uint32_t sec = file.entrySector;
        uint8_t row = file.row;
        std::vector<uint8_t> bytes = pattern(1000 + ((flags >> 1) & 7) * 40000u, 3);
        for (uint8_t c : bytes) ffwrite(c);
        check(file.cntOfBytes <= 512, "write position outside the sector");
        ffclose();
        uint8_t status = ff_status;
        Sector s = disk.get(sec);
        const uint8_t *e = s.data() + row * 32;
        auto want = shortName(created);
        check(std::memcmp(e, want.data(), 11) == 0, "new entry lost its name");
        uint32_t len = le32(e + 28);
        uint32_t first = uint32_t(e[26]) | e[27] << 8 | (v.type == 32 ? uint32_t(e[20]) << 16 | uint32_t(e[21]) << 24 : 0);
        // A file cut short (card full, damaged FAT) keeps what it has.
        if (status == FF_OK) check(len == bytes.size(), "new entry holds another length");
        check(len <= bytes.size(), "new entry longer than what was written");
        std::vector<uint8_t> back = v.read(first, len);
        check(back.size() == len, "new file's chain shorter than its length");
        check(std::equal(back.begin(), back.end(), bytes.begin()), "new file's clusters hold other bytes");
    }
    rule.checkLog(0);
    return 0;
}
