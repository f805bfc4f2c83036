#pragma once
// Capture streams as the instrument sends them: 'S' 0xFF, type byte, payload.

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace encode {

inline constexpr uint8_t kTypeColour = 0;
inline constexpr uint8_t kTypeBw = 1;
inline constexpr uint8_t kTypeSamples = 2;

inline constexpr uint32_t kMaxRepeat = 0xFD * 256 + 0xFF;   // 65,023 per run token
inline constexpr size_t kSamples2 = 32768;
inline constexpr size_t kSamples4 = 65536;

// Appends the run-length tokens for `bytes` (no end token). The decoder's
// last byte starts as 0x00; a byte 0xFF goes out as the literal 0xFF 0xFF.
// Runs are coded only where the token is shorter than the plain bytes.
void code_runs(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& out);

// The 153,600 data bytes of a 640x480 picture, two nearest-colour indices per
// byte, left pixel in the low nibble.
std::vector<uint8_t> colour_bytes(const toolcommon::Image& img);

// The 38,400 data bytes of a 640x480 picture, bit 0 leftmost, a set bit for a
// pixel whose luminance is below `threshold`.
std::vector<uint8_t> bw_bytes(const toolcommon::Image& img, int threshold);

// Complete captures. The picture must be 640x480 (checked by the caller).
std::vector<uint8_t> colour_capture(const toolcommon::Image& img, uint8_t param);
std::vector<uint8_t> bw_capture(const toolcommon::Image& img, int threshold, uint8_t param);
std::vector<uint8_t> samples_capture(const std::vector<uint8_t>& values, int columns);

// Sample file contents: exactly `count` raw bytes, or text with exactly
// `count` lines of one number 0..255 each.
bool parse_samples(const std::vector<uint8_t>& file, size_t count, std::vector<uint8_t>& values,
                   std::string* why);

}  // namespace encode
