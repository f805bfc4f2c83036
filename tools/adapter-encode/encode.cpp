/*
 * Turns a picture or a list of sample values into the bytes of a capture. The two picture paths
 * pack pixels into bytes, run-length code them after a four-byte header and close with 0xFF 0xFE.
 * Samples take a simpler path: parse_samples accepts raw bytes or decimal text, and
 * samples_capture puts the values behind the header uncoded. The functions share no state; each
 * result depends only on its arguments.
 */
#include "encode.h"

#include <algorithm>

namespace encode {

namespace {

constexpr uint8_t kEsc = 0xFF;

void put_literal(uint8_t b, std::vector<uint8_t>& out) {
    out.push_back(b);
    if (b == kEsc) out.push_back(kEsc);   // 0xFF 0xFF: the literal 0xFF
}

// `count` further copies of `b`, which is the decoder's last byte already.
void put_repeats(uint8_t b, size_t count, std::vector<uint8_t>& out) {
    // A repeat code takes three bytes, so it is used only where plain bytes would take more: 4
    // copies of 0x20 become FF 00 04, while 3 stay plain. A literal 0xFF costs two bytes, so 2
    // copies are enough.
    const size_t plain_cost = b == kEsc ? 2 : 1;
    while (count > 0) {
        const size_t n = std::min<size_t>(count, kMaxRepeat);
        if (n * plain_cost > 3) {
            out.push_back(kEsc);
            // The high byte sits where 0xFF means a literal and 0xFE the end, so kMaxRepeat must
            // keep n below 0xFE00.
            out.push_back(uint8_t(n >> 8));
            out.push_back(uint8_t(n & 0xFF));
        } else {
            for (size_t i = 0; i < n; ++i) put_literal(b, out);
        }
        count -= n;
    }
}

void put_header(uint8_t type, uint8_t first, std::vector<uint8_t>& out) {
    out.push_back('S');
    out.push_back(0xFF);
    out.push_back(type);
    out.push_back(first);
}

}  // namespace

void code_runs(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& out) {
    // The decoder is taken to start with 0x00 as its last byte, so leading zeros need no literal:
    // 00 00 00 00 00 07 07 becomes FF 00 05 07 07.
    uint8_t last = 0x00;
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t b = bytes[i];
        size_t j = i;
        while (j < bytes.size() && bytes[j] == b) ++j;
        size_t group = j - i;
        if (b != last) {
            put_literal(b, out);
            last = b;
            --group;
        }
        put_repeats(b, group, out);
        i = j;
    }
}

std::vector<uint8_t> colour_bytes(const toolcommon::Image& img) {
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(img.width()) * size_t(img.height()) / 2);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x + 1 < img.width(); x += 2) {
            const int left = toolcommon::nearest_colour(img.at(x, y));
            const int right = toolcommon::nearest_colour(img.at(x + 1, y));
            // The left pixel goes in the low four bits: left 3 and right 5 give 0x53. An odd last
            // column is dropped.
            bytes.push_back(uint8_t(left | right << 4));
        }
    return bytes;
}

std::vector<uint8_t> bw_bytes(const toolcommon::Image& img, int threshold) {
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(img.width()) * size_t(img.height()) / 8);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x + 7 < img.width(); x += 8) {
            // Bit 0 is the leftmost pixel and a set bit is dark; a luminance equal to the
            // threshold stays clear. Columns beyond a multiple of 8 are dropped.
            uint8_t b = 0;
            for (int bit = 0; bit < 8; ++bit)
                if (toolcommon::luminance(img.at(x + bit, y)) < threshold) b |= uint8_t(1u << bit);
            bytes.push_back(b);
        }
    return bytes;
}

std::vector<uint8_t> colour_capture(const toolcommon::Image& img, uint8_t param) {
    std::vector<uint8_t> out;
    put_header(kTypeColour, param, out);
    code_runs(colour_bytes(img), out);
    out.push_back(kEsc);
    out.push_back(0xFE);
    return out;
}

std::vector<uint8_t> bw_capture(const toolcommon::Image& img, int threshold, uint8_t param) {
    std::vector<uint8_t> out;
    put_header(kTypeBw, param, out);
    code_runs(bw_bytes(img, threshold), out);
    out.push_back(kEsc);
    out.push_back(0xFE);
    return out;
}

std::vector<uint8_t> samples_capture(const std::vector<uint8_t>& values, int columns) {
    // No escapes and no end mark here: a 0xFF value stands as itself.
    std::vector<uint8_t> out(4 + values.size());
    out[0] = 'S';
    out[1] = 0xFF;
    out[2] = kTypeSamples;
    out[3] = uint8_t(columns == 4 ? 4 : 2);
    std::copy(values.begin(), values.end(), out.begin() + 4);
    return out;
}

bool parse_samples(const std::vector<uint8_t>& file, size_t count, std::vector<uint8_t>& values,
                   std::string* why) {
    auto fail = [&](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    // Size alone decides, before any parsing, so a text file of exactly count bytes is taken as
    // raw.
    if (file.size() == count) {
        values = file;
        return true;
    }
    std::vector<uint8_t> parsed;
    parsed.reserve(count);
    size_t line = 0;
    size_t pos = 0;
    while (pos < file.size()) {
        size_t end = pos;
        while (end < file.size() && file[end] != '\n') ++end;
        ++line;
        size_t a = pos, b = end;
        while (a < b && (file[a] == ' ' || file[a] == '\t')) ++a;
        while (b > a && (file[b - 1] == ' ' || file[b - 1] == '\t' || file[b - 1] == '\r')) --b;
        if (a == b) return fail("line " + std::to_string(line) + " is empty");
        unsigned v = 0;
        for (size_t k = a; k < b; ++k) {
            if (file[k] < '0' || file[k] > '9')
                return fail("line " + std::to_string(line) + " is not a number 0..255");
            v = v * 10 + unsigned(file[k] - '0');
            // Checking after each digit keeps v from overflowing on long numbers.
            if (v > 255) return fail("line " + std::to_string(line) + ": value out of range 0..255");
        }
        if (parsed.size() == count)
            return fail("more than " + std::to_string(count) + " values");
        parsed.push_back(uint8_t(v));
        // A final newline ends the last line without starting an empty one.
        pos = end < file.size() ? end + 1 : end;
    }
    if (parsed.size() != count)
        return fail(std::to_string(parsed.size()) + " values, " + std::to_string(count) +
                    " needed (raw: exactly " + std::to_string(count) + " bytes)");
    // Assigned only on success, so a failed parse leaves the caller's values untouched.
    values = std::move(parsed);
    return true;
}

}  // namespace encode
