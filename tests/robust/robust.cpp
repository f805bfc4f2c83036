/*
 * Reads the layout of a FAT volume from its boot sector, makes seeded picture streams, spreads
 * work over threads, and checks or repairs card images after a run. Card access and shell commands
 * go through the systest harness, and the volume's offset in the image decides whether a repair
 * can work on it directly. The number and name of a capture are derived in two steps, from the
 * console text and then from the number. No state is shared between calls; only the environment
 * variable ROBUST_FULL changes the behaviour.
 */
#include "robust.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace robust {

bool full()
{
    const char *v = std::getenv("ROBUST_FULL");
    return v && *v && std::string(v) != "0";
}

// Reads `n` bytes, at most 4, lowest byte first: 00 02 gives 0x0200 = 512. at() throws if the
// range leaves the buffer.
static uint32_t le(const Bytes &b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(at + i);
    return v;
}

Volume read_volume(const path &image)
{
    Volume v;
    v.start = static_cast<uint32_t>(systest::card_offset(image) / 512);
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(v.start) * 512);
    Bytes b(512);
    in.read(reinterpret_cast<char *>(b.data()), 512);
    uint32_t reserved = le(b, 14, 2), entries = le(b, 17, 2), f16 = le(b, 22, 2);
    v.spc = b[13];
    v.fats = b[16];
    // A 16-bit FAT size of 0 means that the 32-bit field of FAT32 holds it.
    v.fat_size = f16 ? f16 : le(b, 36, 4);
    v.fat = v.start + reserved;
    v.root_sectors = (entries * 32 + 511) / 512;
    // FAT32 has no fixed root directory and so an entry count of 0. With 512 entries the root
    // takes (512 * 32 + 511) / 512 = 32 sectors and the type is 16.
    v.type = v.root_sectors ? 16 : 32;
    uint32_t after_fats = v.fat + v.fats * v.fat_size;
    if (v.type == 16) {
        v.root = after_fats;
        v.data = after_fats + v.root_sectors;
    } else {
        v.data = after_fats;
        // Cluster numbers start at 2, so a root in cluster 2 lies right at `data`. Only the first
        // cluster of the root is covered; area() calls later ones Data.
        v.root = v.data + (le(b, 44, 4) - 2) * v.spc;
        v.root_sectors = v.spc;
    }
    return v;
}

// Dir has to be tested before Data because a FAT32 root lies inside the data region. Boot also
// takes in whatever lies before the volume, such as a partition table.
Area Volume::area(uint32_t s) const
{
    if (s >= fat && s < fat + fats * fat_size) return Area::Fat;
    if (s >= root && s < root + root_sectors) return Area::Dir;
    if (s < fat) return Area::Boot;
    return Area::Data;
}

std::vector<uint32_t> read_write_log(const path &p)
{
    std::vector<uint32_t> v;
    std::ifstream in(p);
    uint32_t s;
    while (in >> s) v.push_back(s);
    return v;
}

// `fn` is called from several threads at once and must protect what it shares; an exception
// leaving it ends the program. The call returns only when all indices are done.
void parallel_for(size_t n, const std::function<void(size_t)> &fn)
{
    size_t threads = std::max(1u, std::thread::hardware_concurrency());
    threads = std::min<size_t>(threads, full() ? 16 : 4);
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (size_t t = 0; t < std::min(threads, n); ++t)
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < n;) fn(i);
        });
    for (auto &t : pool) t.join();
}

// Rows of `row_units` units: random data bytes (0xFF as the literal token)
// then a run of the last one to fill the row.
static Bytes picture(uint32_t seed, int units_per_byte)
{
    std::mt19937 rng(seed);
    int row_units = 640 / units_per_byte;
    Bytes t;
    for (int row = 0; row < 480; ++row) {
        int n = 1 + static_cast<int>(rng() % 60);
        for (int i = 0; i < n; ++i) {
            uint8_t b = static_cast<uint8_t>(rng());
            if (b == 0xFF) t.push_back(0xFF);
            t.push_back(b);
        }
        // At least 1 and at most 319 units remain, so the high byte of the run is 0 or 1 and never
        // 0xFF, which would read as a literal. With 10 of 320 units used, 310 is written as FF 01
        // 36.
        int rest = row_units - n;
        t.insert(t.end(), {0xFF, static_cast<uint8_t>(rest >> 8), static_cast<uint8_t>(rest)});
    }
    return systest::colour_stream(t, static_cast<uint8_t>(seed));
}

Bytes colour_picture(uint32_t seed) { return picture(seed, 2); }
Bytes bw_picture(uint32_t seed) { return picture(seed, 8); }

int card_repair(const path &image, std::string *out)
{
    long long off = systest::card_offset(image);
    std::string img = "'" + image.string() + "'";
    // fsck.fat expects the volume at the first byte. A partition is therefore copied out, repaired
    // and copied back with notrunc, which keeps the rest of the image; `st` saves the status from
    // the commands after it.
    if (off == 0) return systest::shell("fsck.fat -a " + img, out);
    std::string part = "'" + image.string() + ".part'", at = std::to_string(off / 512);
    return systest::shell("dd if=" + img + " of=" + part + " bs=512 skip=" + at + " status=none && fsck.fat -a " + part +
                              "; st=$?; dd if=" + part + " of=" + img + " bs=512 seek=" + at +
                              " conv=notrunc status=none; rm -f " + part + "; exit $st",
                          out);
}

long capture_number(const std::string &console, int type)
{
    static const char *const kLine[] = {"\nColor -> ", "\nB/W -> ", "\nCSV -> "};
    // The search runs from the end to find the last capture of this type. `type` indexes the table
    // and must be 0 to 2.
    auto at = console.rfind(kLine[type]);
    if (at == std::string::npos) return -1;
    return std::strtol(console.c_str() + at + std::string(kLine[type]).size(), nullptr, 10);
}

std::string capture_name(long number, int type)
{
    char buf[16];
    // Number 42 of type 2 becomes W0000042.CSV, which fits the 8.3 form up to seven digits.
    std::snprintf(buf, sizeof buf, "W%07ld.%s", number, type == 2 ? "CSV" : "BMP");
    return buf;
}

std::string check_files(const path &image, const Expected &files, bool rec)
{
    std::ostringstream err;
    auto names = systest::card_files(image);
    if (rec)
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string &n) { return n.rfind("FSCK", 0) == 0 && n.size() == 12 &&
                                                                     n.substr(8) == ".REC"; }),
                    names.end());
    std::vector<std::string> want;
    for (const auto &[n, _] : files) want.push_back(n);
    // A std::map yields its keys in order, so only the names from the card need sorting before the
    // lists are compared.
    std::sort(names.begin(), names.end());
    if (names != want) {
        err << "card holds";
        for (auto &n : names) err << " " << n;
        err << "; expected";
        for (auto &n : want) err << " " << n;
        return err.str();
    }
    for (const auto &[n, content] : files) {
        Bytes got = systest::card_read(image, n);
        if (got == content) continue;
        // If one content is the start of the other, the reported position is the shorter length.
        // The loop goes on to report every differing file.
        size_t i = 0;
        while (i < got.size() && i < content.size() && got[i] == content[i]) ++i;
        err << n << ": " << got.size() << " bytes, expected " << content.size() << ", first difference at " << i
            << "; ";
    }
    return err.str();
}

}  // namespace robust
