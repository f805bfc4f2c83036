#include "volume.h"

#include <fstream>

namespace volume {
namespace {

// Partition table entry 0 and the boot sector fields the rule looks at.
constexpr std::size_t kJump = 0;
constexpr std::size_t kBytesPerSector = 11;
constexpr std::size_t kEntry0Type = 446 + 4;
constexpr std::size_t kEntry0Start = 446 + 8;
constexpr std::size_t kSignature = 510;

unsigned le16(const uint8_t *p) { return p[0] | p[1] << 8; }

bool fat_partition_type(uint8_t t)
{
    switch (t) {
    case 0x01: case 0x04: case 0x06: case 0x0B: case 0x0C: case 0x0E:
    case 0x11: case 0x14: case 0x16: case 0x1B: case 0x1C: case 0x1E:
        return true;
    default:
        return false;
    }
}

}  // namespace

std::optional<uint64_t> start_sector(const uint8_t (&s)[kSectorSize])
{
    // A table only when entry 0 is used and starts below 2^24, and sector 0
    // does not itself open like a boot sector of 512-byte sectors.
    const bool entry_used = s[kEntry0Type] != 0 && s[kEntry0Start + 3] == 0;
    const bool boot_like = (s[kJump] == 0xEB || s[kJump] == 0xE9) && le16(s + kBytesPerSector) == 512;
    if (!entry_used || boot_like) return 0;
    if (le16(s + kSignature) != 0xAA55 || !fat_partition_type(s[kEntry0Type])) return std::nullopt;
    const uint64_t start = s[kEntry0Start] | s[kEntry0Start + 1] << 8 | s[kEntry0Start + 2] << 16;
    if (start == 0) return std::nullopt;
    return start;
}

std::optional<uint64_t> start_sector(const std::string &image)
{
    std::ifstream in(image, std::ios::binary);
    uint8_t s[kSectorSize] = {};
    if (!in.read(reinterpret_cast<char *>(s), sizeof s)) return std::nullopt;
    return start_sector(s);
}

uint64_t byte_offset(const std::string &image) { return start_sector(image).value_or(0) * kSectorSize; }

}  // namespace volume
