// Where a card image's FAT volume starts, by the rule the firmware mounts by.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace volume {

inline constexpr std::size_t kSectorSize = 512;

// From sector 0 alone: the volume's first sector (0 when sector 0 is the
// boot sector itself), or nothing when the firmware would find no volume.
std::optional<uint64_t> start_sector(const uint8_t (&sector0)[kSectorSize]);

// The same for an image file; nothing also when it cannot be read.
std::optional<uint64_t> start_sector(const std::string &image);

// Byte offset for tools such as mtools (image@@offset): 0 when nothing is found.
uint64_t byte_offset(const std::string &image);

}  // namespace volume
