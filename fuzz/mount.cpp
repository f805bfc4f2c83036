// Mount: the input is sector 0 of a card (partition table or boot sector)
// and the sectors from the first partition's start (bytes 454-456 of sector
// 0, when not 0) onwards; a byte behind the last whole sector holds flags:
//   bit 0  sectors the input does not hold fail to read (else read as zeros)
//   bit 1  writes to them fail
//   bits 2-7  how much the new file gets (600 + n * 700 bytes)
// and a second byte, when there, the card: bit 0 byte-addressed (else by
// block), bits 1-4 its capacity, 2^(12 + n) sectors.
// When the volume mounts, the start-up file is looked for and read, and a
// capture file created, written, closed and read back.
#include "common.h"

using namespace fz;

static const uint8_t *u8(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t whole = size / 512;
    if (whole == 0) return 0;
    uint8_t flags = size % 512 ? data[whole * 512] : 0;
    static std::vector<Sector> content;
    content = sectorsOf(data, whole * 512);
    disk.start(content);
    disk.windowStart = uint32_t(data[454]) | uint32_t(data[455]) << 8 | uint32_t(data[456]) << 16;
    disk.readsOutsideFail = flags & 1;
    disk.writesOutsideFail = flags & 2;
    resetLayer();
    if (size % 512 >= 2) {
        uint8_t cardByte = data[whole * 512 + 1];
        fat.card_type = cardByte & 1 ? CT_SD2 : CT_SD2 | CT_BLOCK;
        fat.cardSectors = uint32_t(1) << (12 + ((cardByte >> 1) & 15));
    }
    const uint32_t capacity = fat.cardSectors;
    if (!fat_loadFatData()) {
        check(disk.writes == 0, "a mount that failed wrote to the card");
        return 0;
    }
    check(fat.fatType == 16 || fat.fatType == 32, "mounted without a FAT type");
    check(fat.secPerClust != 0, "mounted with no sectors per cluster");
    uint64_t end = uint64_t(fat.dataDirSec) + uint64_t(fat.clusterCount) * fat.secPerClust;
    check(fat.fatSec < fat.dataDirSec && end <= 0x100000000ull, "volume past the last sector number");
    check(end <= capacity, "volume past the card's capacity");
    uint32_t fsInfo = fat.fsInfoSec;

    if (ffopen(u8("reset.txt"), 'r') == MMC_FILE_OPENED) {
        for (uint32_t i = 0; i < file.length && i < 8192; i++) ffread();
        ffclose();
    }
    check(file.cntOfBytes <= 512, "read position outside the sector");
    if (ffopen(u8("w0000001.bmp"), 'c') == MMC_FILE_CREATED) {
        std::vector<uint8_t> bytes = pattern(600 + (flags >> 2) * 700u, 1);
        for (uint8_t c : bytes) ffwrite(c);
        check(file.cntOfBytes <= 512, "write position outside the sector");
        ffclose();
        // What the layer stored without complaint it reads back.
        if (ff_status == FF_OK) {
            check(ffopen(u8("w0000001.bmp"), 'r') == MMC_FILE_OPENED, "new file not found");
            check(file.length == bytes.size(), "new file has another length");
            for (uint8_t c : bytes) check(ffread() == c && file.state == FF_STATE_READING, "new file reads back other bytes");
            ffclose();
        }
    }
    // Nothing below the first FAT but FSInfo, nothing behind the last cluster.
    for (uint32_t w : disk.stored) {
        check(w >= fat.fatSec || (fsInfo && w == fsInfo), "write below the FAT (boot sector, partition table)");
        check(w < end, "write behind the volume's last cluster");
        check(w < capacity, "write past the card's end");
    }
    return 0;
}
