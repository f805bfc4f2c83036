/*
 * Turns capture payloads into the file bytes expected for them, and works out where pacing spaces
 * fall. The two picture decoders differ only in the draw callback they hand to walk_tokens, which
 * expands the tokens, while BmpOut holds the result to the fixed size. The same walk with an empty
 * callback counts the bytes of a picture for bytes_taken, on which pacing_points builds. Nothing
 * is kept between calls.
 */
#include "capture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace capture {

const std::array<uint8_t, kBmpHeaderSize> kBmpHeader = {
    0x42, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x36, 0x00, 0x00, 0x00,
    0x28, 0x00, 0x00, 0x00, 0x80, 0x02, 0x00, 0x00, 0x20, 0xFE, 0xFF, 0xFF, 0x01, 0x00,
    0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0x13, 0x0B, 0x00, 0x00,
    0x13, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

const std::array<std::array<uint8_t, 3>, 16> kPalette = {{
    {160, 160, 160}, {126, 126, 126}, {0, 0, 0},    {230, 230, 131},
    {255, 253, 238}, {255, 255, 0},   {0, 255, 0},  {50, 171, 255},
    {255, 0, 0},     {255, 150, 246}, {255, 103, 0}, {255, 103, 0},
    {63, 63, 63},    {0, 0, 0},       {255, 255, 255}, {0, 0, 0},
}};

namespace {

// Collects pixel bytes up to the fixed file size.
class BmpOut {
public:
    BmpOut() : file_(kBmpHeader.begin(), kBmpHeader.end()) { file_.reserve(kBmpFileSize); }
    bool full() const { return file_.size() >= kBmpFileSize; }
    // Stores blue first, the byte order of 24-bit BMP pixels. The pixel area is a multiple of
    // three bytes, so checking once per pixel is enough to end exactly at the file size.
    void pixel(uint8_t r, uint8_t g, uint8_t b) {
        if (full()) return;
        file_.push_back(b);
        file_.push_back(g);
        file_.push_back(r);
    }
    // Moves the buffer out, so this must be the last call on the object.
    std::vector<uint8_t> finish() {
        file_.resize(kBmpFileSize, 0);
        return std::move(file_);
    }

private:
    std::vector<uint8_t> file_;
};

// Walks the tokens after the parameter byte. `draw(byte)` draws the pixels
// of one byte; it returns the number of token bytes taken, end byte included.
template <class Draw>
size_t walk_tokens(const std::vector<uint8_t>& payload, Draw draw, const BmpOut* out) {
    // A repeat that comes before any literal draws 0x00.
    uint8_t last = 0x00;
    size_t i = 1;
    while (i < payload.size()) {
        const uint8_t c = payload[i++];
        if (c != 0xFF) {
            draw(c);
            last = c;
            continue;
        }
        if (i >= payload.size()) break;
        const uint8_t e = payload[i++];
        if (e == 0xFF) {
            draw(0xFF);
            last = 0xFF;
        } else if (e == 0xFE) {
            break;
        } else {
            if (i >= payload.size()) break;
            // Any other byte after 0xFF is the high half of a repeat count: FF 01 02 draws the
            // last byte 258 more times.
            const uint32_t n = uint32_t(e) << 8 | payload[i++];
            for (uint32_t k = 0; k < n && !(out && out->full()); ++k) draw(last);
        }
    }
    // Leaves out the parameter byte: for 00 41 FF FE the index ends at 4 and the result is 3.
    return i > 0 ? i - 1 : 0;
}

}  // namespace

std::vector<uint8_t> decode_colour_bmp(const std::vector<uint8_t>& payload) {
    BmpOut out;
    // The low nibble is the left pixel: 0x21 draws entry 1, then entry 2.
    auto draw = [&](uint8_t b) {
        // The literal 0xFF draws entry 13 twice, as does index 15 twice.
        for (const uint8_t k : {uint8_t(b & 0x0F), uint8_t(b >> 4)})
            out.pixel(kPalette[k][0], kPalette[k][1], kPalette[k][2]);
    };
    walk_tokens(payload, draw, &out);
    return out.finish();
}

std::vector<uint8_t> decode_bw_bmp(const std::vector<uint8_t>& payload) {
    BmpOut out;
    // Bit 0 is drawn first and a set bit is black, so 0x01 gives one black pixel and seven white
    // ones.
    auto draw = [&](uint8_t b) {
        for (int bit = 0; bit < 8; ++bit) {
            const uint8_t v = (b >> bit) & 1 ? 0x00 : 0xFF;
            out.pixel(v, v, v);
        }
    };
    walk_tokens(payload, draw, &out);
    return out.finish();
}

std::string decode_csv(const std::vector<uint8_t>& payload) {
    const bool four = !payload.empty() && payload[0] == 4;
    const size_t columns = four ? 4 : 2;
    // Only the values that arrived, in whole lines.
    const size_t arrived = payload.empty() ? 0 : payload.size() - 1;
    // Rounds down to whole lines: with four columns, 10 arrived values give 8.
    const size_t count = std::min<size_t>(four ? 65536 : 32768, arrived) / columns * columns;
    std::string csv;
    // Three digits and a separator per value, plus one byte because a line ends in two characters:
    // 17 bytes for four columns.
    csv.reserve(count / columns * (columns * 4 + 1));
    for (size_t i = 0; i < count; ++i) {
        const unsigned v = payload[i + 1];
        char field[4];
        std::snprintf(field, sizeof field, "%03u", v);
        csv += field;
        csv += (i + 1) % columns == 0 ? "\r\n" : ";";
    }
    return csv;
}

size_t bytes_taken(uint8_t type, const std::vector<uint8_t>& payload) {
    if (payload.empty()) return 0;
    if (type == 2) {
        const size_t count = payload[0] == 4 ? 65536 : 32768;
        return std::min(count, payload.size() - 1);
    }
    // With no BmpOut to fill up, the walk depends on the tokens alone.
    if (type == 0 || type == 1) return walk_tokens(payload, [](uint8_t) {}, nullptr);
    return 0;
}

std::vector<size_t> pacing_points(uint8_t type, const std::vector<uint8_t>& payload) {
    std::vector<size_t> points;
    if (type > 2 || payload.empty()) return points;
    const size_t taken = bytes_taken(type, payload);
    // Position 0 is always included; 2039 bytes taken give only that, 2040 give 0 and 2040.
    for (size_t k = 0; k <= taken; k += kPacingBlock) points.push_back(k);
    return points;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!o) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string& path, const std::string& text) {
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace capture
