#pragma once
// Reference decoder for capture streams, written from the stream formats
// alone: what file the adapter must write for a payload, and after which
// bytes it must send a pacing space. `payload` is everything after the
// type byte: the parameter (or layout) byte first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace capture {

inline constexpr size_t kBmpHeaderSize = 54;
inline constexpr size_t kBmpPixelBytes = 640 * 480 * 3;                 // 921,600
inline constexpr size_t kBmpFileSize = kBmpHeaderSize + kBmpPixelBytes;  // 921,654
inline constexpr size_t kPacingBlock = 2040;

// The header every capture BMP starts with (640 x -480, 24 bits).
extern const std::array<uint8_t, kBmpHeaderSize> kBmpHeader;

// Red, green, blue of the colour indices 0..14; index 15 has no colour of
// its own and is drawn as black, as entry 13.
extern const std::array<std::array<uint8_t, 3>, 16> kPalette;

// Colour and black-and-white pictures: always the full 921,654-byte file;
// a short stream is padded with zero bytes, a long one cut off. A stream
// without an end token is decoded as far as it goes.
std::vector<uint8_t> decode_colour_bmp(const std::vector<uint8_t>& payload);
std::vector<uint8_t> decode_bw_bmp(const std::vector<uint8_t>& payload);

// Samples: layout byte 4 gives 4 columns of 65,536 values (278,528 bytes),
// any other 2 columns of 32,768 (147,456 bytes); missing values read "000".
std::string decode_csv(const std::vector<uint8_t>& payload);

// Positions after which a space goes to the instrument, counted in payload
// bytes taken after the first payload byte: 0 (the first request, once that
// byte is taken), then every multiple of 2040 up to the last byte the writer
// takes (the end byte of a picture included; the last value of samples).
// Types other than 0..2 and an empty payload give none.
std::vector<size_t> pacing_points(uint8_t type, const std::vector<uint8_t>& payload);

// Number of payload bytes after the first that the writer takes: up to and
// including the end token of a picture, the fixed count of samples; less
// when the payload stops short.
size_t bytes_taken(uint8_t type, const std::vector<uint8_t>& payload);

std::vector<uint8_t> read_file(const std::string& path);   // throws on failure
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
void write_file(const std::string& path, const std::string& text);

}  // namespace capture
