// Directory: a valid FAT16 or FAT32 volume whose first root directory
// sectors come from the input. Input: a flag byte (bit 0: FAT32; bits 1-3:
// size of the new file, 100 + n * 1000 bytes; bits 4-7: which card write
// fails, none for 0), a name of up to 12 bytes
// (NUL-padded), then the directory sectors.
// Searches, reads what is found, creates a file and reads it back.
#include <cstring>

#include "common.h"

using namespace fz;

static const uint8_t *u8(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 13) return 0;
    uint8_t flags = data[0];
    char name[13] = {};
    std::memcpy(name, data + 1, 12);
    disk.start(fixture(flags & 1 ? "fat32.img" : "fat16.img"));
    Volume v;
    check(v.parse(), "fixture volume");
    std::vector<uint32_t> root = v.rootSectors();
    std::vector<Sector> dir = sectorsOf(data + 13, size - 13);
    for (size_t i = 0; i < dir.size() && i < root.size(); i++) disk.set(root[i], dir[i].data());
    WriteRule rule(v);
    disk.stored.clear();
    static const uint8_t failing[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 16, 20, 30, 40};
    disk.failWriteNth = failing[flags >> 4];

    resetLayer();
    check(fat_loadFatData(), "fixture volume mounts");
    const char *names[] = {"reset.txt", "datetime.txt", "V2DAP.rom", "data1.bin", "frag.bin", name};
    for (const char *n : names) {
        if (!fat_loadFileDataFromDir(u8(n))) continue;
        check(file.row < 16, "row outside the sector");
        if (n != name) {
            auto want = shortName(n);
            check(std::memcmp(disk.get(file.entrySector).data() + file.row * 32, want.data(), 11) == 0,
                  "found an entry of another name");
        }
        readBack(v, n, 1u << 16);
    }

    const char *created = "w0000009.bmp";
    if (ffopen(u8(created), 'c') == MMC_FILE_CREATED) {
        uint32_t sec = file.entrySector;
        uint8_t row = file.row;
        std::vector<uint8_t> bytes = pattern(100 + ((flags >> 1) & 7) * 1000u, 2);
        for (uint8_t c : bytes) ffwrite(c);
        ffclose();
        if (ff_status == FF_OK) {
            Sector s = disk.get(sec);
            const uint8_t *e = s.data() + row * 32;
            auto want = shortName(created);
            check(std::memcmp(e, want.data(), 11) == 0, "new entry lost its name");
            uint32_t len = uint32_t(e[28]) | e[29] << 8 | e[30] << 16 | uint32_t(e[31]) << 24;
            uint32_t first = uint32_t(e[26]) | e[27] << 8 | (v.type == 32 ? uint32_t(e[20]) << 16 | uint32_t(e[21]) << 24 : 0);
            check(len == bytes.size(), "new entry holds another length");
            check(v.read(first, len) == bytes, "new file's clusters hold other bytes");
            check(ffopen(u8(created), 'r') == MMC_FILE_OPENED && file.entrySector == sec && file.row == row,
                  "new file not found where it was made");
            ffclose();
        }
    }
    rule.checkLog(0);
    return 0;
}
