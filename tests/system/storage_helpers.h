// Helpers of the storage tests: capture streams with varied content, runs
// with captures, and the standard tools on card images and stick folders.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "harness.h"

namespace systest::storage {

// A picture whose rows differ and hold a few random pixels each, so a
// sector in the wrong place shows; short on the wire (20 bytes a row).
inline Bytes varied_picture(uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes t;
    for (int row = 0; row < 480; row++) {
        for (int i = 0; i < 16; i++) {
            uint8_t b = static_cast<uint8_t>(rng());
            if (b == 0xFF) b = 0x77;
            t.push_back(b);
        }
        // 303 more pairs of the last byte: 319 + 1 pairs = 640 pixels.
        t.push_back(0xFF);
        t.push_back(0x01);
        t.push_back(0x2F);
    }
    return colour_stream(t, static_cast<uint8_t>(seed));
}

enum class Kind { Colour, BlackWhite, Csv2, Csv4 };

struct Capture {
    uint8_t type;
    Bytes payload;
    Bytes file;       // what the independent decoder makes of it
    const char *ext;  // "BMP" or "CSV"
};

inline Capture make(Kind k, uint32_t seed = 1)
{
    Capture c;
    switch (k) {
    case Kind::Colour:
        c = {0, varied_picture(seed), {}, "BMP"};
        c.file = capture::decode_colour_bmp(c.payload);
        break;
    case Kind::BlackWhite:
        c = {1, varied_picture(seed), {}, "BMP"};
        c.file = capture::decode_bw_bmp(c.payload);
        break;
    case Kind::Csv2:
    case Kind::Csv4: {
        uint8_t layout = k == Kind::Csv4 ? 4 : 2;
        c = {2, samples_stream(layout, sample_values(layout == 4 ? 65536 : 32768, seed)), {}, "CSV"};
        std::string text = capture::decode_csv(c.payload);
        c.file = Bytes(text.begin(), text.end());
        break;
    }
    }
    return c;
}

// "W0000042.BMP"
inline std::string file_name(unsigned number, const char *ext)
{
    char b[16];
    std::snprintf(b, sizeof b, "W%07u.%s", number, ext);
    return b;
}

// Writes each capture to a file in `dir` and returns the --capture options.
inline std::vector<std::string> capture_args(const fs::path &dir, const std::vector<Capture> &caps)
{
    std::vector<std::string> a;
    for (size_t i = 0; i < caps.size(); i++) {
        fs::path p = dir / ("cap" + std::to_string(i) + ".bin");
        write_file(p, make_capture(caps[i].type, caps[i].payload));
        a.push_back("--capture");
        a.push_back(p.string());
    }
    return a;
}

inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

inline bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// Runs an mtools command (mcopy, mdel, ...) on the card's volume.
inline void mtools(const fs::path &image, const std::string &cmd, const std::string &args)
{
    std::string out;
    std::string image_arg = shell_quote(image.string() + "@@" + std::to_string(card_offset(image)));
    if (shell("MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 " + cmd + " -i " + image_arg + " " + args, &out) != 0)
        throw std::runtime_error(cmd + " " + args + ": " + out);
}

inline void card_delete(const fs::path &image, const std::string &name) { mtools(image, "mdel", shell_quote("::" + name)); }

// Free bytes of the volume as minfo counts them: clusters free x bytes per cluster.
inline long long card_free_bytes(const fs::path &image)
{
    std::string out;
    std::string image_arg = shell_quote(image.string() + "@@" + std::to_string(card_offset(image)));
    shell("MTOOLS_SKIP_CHECK=1 mdir -i " + image_arg + " ::", &out);
    auto p = out.rfind("bytes free");
    if (p == std::string::npos) return -1;
    auto line = out.rfind('\n', p);
    std::string digits;
    for (size_t i = line + 1; i < p; i++)
        if (out[i] >= '0' && out[i] <= '9') digits += out[i];
    return std::stoll(digits);
}

// The card's volume is clean for fsck.fat -n and `name` reads back as `want`.
inline void expect_card_file(const fs::path &image, const std::string &name, const Bytes &want)
{
    std::string fsck;
    EXPECT_EQ(card_fsck(image, &fsck), 0) << fsck;
    auto names = card_files(image);
    ASSERT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " not on the card";
    Bytes got = card_read(image, name);
    EXPECT_EQ(got.size(), want.size()) << name;
    EXPECT_TRUE(got == want) << name << " differs from the decoder's file";
}

// `n` bytes of a file from `offset` on (the card image is not read whole).
inline Bytes read_at(const fs::path &p, long long offset, size_t n)
{
    Bytes b(n);
    std::ifstream in(p, std::ios::binary);
    in.seekg(offset);
    in.read(reinterpret_cast<char *>(b.data()), static_cast<std::streamsize>(n));
    b.resize(static_cast<size_t>(in.gcount()));
    return b;
}

// Number of contiguous pieces of a file's cluster chain (FAT16 volume at
// the start of the image).
inline int chain_pieces(const fs::path &image, const std::string &name11)
{
    Bytes b = read_at(image, 0, 512);
    unsigned res = b[14] | b[15] << 8, fats = b[16], roots = b[17] | b[18] << 8,
             fatsz = b[22] | b[23] << 8;
    long long fat = res * 512ll, root = (res + fats * fatsz) * 512ll;
    Bytes dir = read_at(image, root, roots * 32);
    for (size_t r = 0; r + 32 <= dir.size(); r += 32) {
        if (!std::equal(name11.begin(), name11.end(), dir.begin() + static_cast<long>(r))) continue;
        unsigned c = dir[r + 26] | dir[r + 27] << 8;
        int pieces = 1;
        for (int guard = 0; guard < 100000; guard++) {
            Bytes e = read_at(image, fat + 2ll * c, 2);
            unsigned next = e[0] | e[1] << 8;
            if (next >= 0xFFF8 || next < 2) return pieces;
            if (next != c + 1) pieces++;
            c = next;
        }
        return -1;
    }
    return 0;
}

inline Bytes stick_file(const fs::path &dir, const std::string &name) { return read_file(dir / name); }

inline std::vector<std::string> stick_names(const fs::path &dir)
{
    std::vector<std::string> n;
    for (const auto &e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
}

}  // namespace systest::storage
