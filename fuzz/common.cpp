/*
 * Judges what the file layer under test did to a card held in memory. A harness loads a fixture
 * into the disk, lets Volume parse it and builds a WriteRule before the layer runs, because the
 * rule records which clusters are free at that moment. Afterwards readBack compares the bytes the
 * layer delivers with those found by an independent walk of the FAT, and checkLog goes through the
 * sectors written. A broken expectation ends in check, which aborts so that the fuzzer keeps the
 * input. The register functions at the end stand in for the hardware.
 */
#include "common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "regaccess.h"

namespace fz {

void (*idleHook)() = nullptr;

void check(bool ok, const char *what)
{
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

std::vector<Sector> sectorsOf(const uint8_t *data, size_t size)
{
    // Rounds up: 513 bytes give two sectors, the second holding one byte and 511 zeros; no bytes
    // give an empty vector.
    std::vector<Sector> s((size + 511) / 512);
    for (size_t i = 0; i < s.size(); i++) {
        s[i].fill(0);
        std::memcpy(s[i].data(), data + i * 512, std::min<size_t>(512, size - i * 512));
    }
    return s;
}

const std::vector<Sector> &fixture(const char *name)
{
    static std::map<std::string, std::vector<Sector>> loaded;
    auto it = loaded.find(name);
    if (it != loaded.end()) return it->second;
    std::string path = std::string(FUZZ_DATA_DIR "/fixtures/") + name;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        std::fprintf(stderr, "no fixture %s (made by make-corpus)\n", path.c_str());
        std::exit(2);
    }
    // References into a std::map stay valid when more entries are added, so callers may keep the
    // returned one while the other fixture loads.
    return loaded[name] = sectorsOf(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

std::array<uint8_t, 11> shortName(const char *name)
{
    // "chain.bin" becomes "CHAIN", three spaces, "BIN". The split is at the first dot, and parts
    // longer than 8 and 3 characters are cut.
    std::array<uint8_t, 11> n;
    n.fill(' ');
    const char *dot = std::strchr(name, '.');
    size_t baseLen = dot ? size_t(dot - name) : std::strlen(name);
    for (size_t i = 0; i < baseLen && i < 8; i++) n[i] = uint8_t(std::toupper(uint8_t(name[i])));
    if (dot)
        for (size_t i = 0; dot[1 + i] && i < 3; i++) n[8 + i] = uint8_t(std::toupper(uint8_t(dot[1 + i])));
    return n;
}

// ------------------------------------------------------------ the reader

static uint32_t le(const uint8_t *p, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

bool Volume::parse()
{
    Sector b = disk.get(0);
    spc = b[13];
    reserved = le(&b[14], 2);
    nFats = b[16];
    uint32_t entries = le(&b[17], 2);
    // The 16-bit count is zero on volumes too large for it; the 32-bit field then holds the total.
    // The FAT size below works the same way.
    uint32_t total = le(&b[19], 2) ? le(&b[19], 2) : le(&b[32], 4);
    fatSize = le(&b[22], 2) ? le(&b[22], 2) : le(&b[36], 4);
    if (!spc || !reserved || !nFats || !fatSize) return false;
    rootSecs = (entries * 32 + 511) / 512;
    fatSec = reserved;
    rootSec = reserved + nFats * fatSize;
    dataSec = rootSec + rootSecs;
    clusters = (total - dataSec) / spc;
    // Only FAT32 has no fixed root area. 512 root entries give 32 sectors and type 16; zero
    // entries give type 32, with dataSec equal to rootSec.
    type = rootSecs ? 16 : 32;
    rootClus = type == 32 ? le(&b[44], 4) : 0;
    fsInfo = type == 32 ? le(&b[48], 2) : 0;
    return true;
}

uint32_t Volume::entry(uint32_t k) const
{
    uint32_t off = k * (type == 32 ? 4 : 2);
    const uint8_t *s = disk.at(fatSec + off / 512);
    // A sector the card lacks reads as a free entry, which also ends a chain. The top four bits of
    // a FAT32 entry are reserved and masked off.
    if (!s) return 0;
    return type == 32 ? le(s + off % 512, 4) & 0x0FFFFFFF : le(s + off % 512, 2);
}

std::vector<uint32_t> Volume::chain(uint32_t first, size_t max) const
{
    std::vector<uint32_t> c;
    // The FAT may come from fuzz input and loop back on itself, so max is what guarantees an end.
    for (uint32_t k = first; isLink(k) && c.size() < max; k = entry(k)) c.push_back(k);
    return c;
}

std::vector<uint32_t> Volume::rootSectors() const
{
    std::vector<uint32_t> s;
    if (type == 16) {
        for (uint32_t i = 0; i < rootSecs; i++) s.push_back(rootSec + i);
    } else {
        for (uint32_t c : chain(rootClus, 64))
            for (uint32_t i = 0; i < spc; i++) s.push_back(sectorOf(c) + i);
    }
    return s;
}

std::vector<uint8_t> Volume::read(uint32_t first, size_t length) const
{
    std::vector<uint8_t> out;
    size_t clusterBytes = size_t(spc) * 512;
    // The length is rounded up to whole clusters. A chain that ends early gives fewer bytes than
    // asked for, which callers detect by the size.
    for (uint32_t c : chain(first, (length + clusterBytes - 1) / clusterBytes)) {
        for (uint32_t i = 0; i < spc && out.size() < length; i++) {
            static const Sector zeros{};
            const uint8_t *s = disk.at(sectorOf(c) + i);
            if (!s) s = zeros.data();
            out.insert(out.end(), s, s + std::min<size_t>(512, length - out.size()));
        }
    }
    return out;
}

void readBack(const Volume &v, const char *name, size_t limit)
{
    if (ffopen(reinterpret_cast<const uint8_t *>(name), 'r') != MMC_FILE_OPENED) return;
    uint32_t first = file.firstCluster;
    size_t want = std::min<size_t>(file.length, limit);
    std::vector<uint8_t> got;
    while (got.size() < want) {
        uint8_t c = ffread();
        // The state is tested after the read, so the byte of a failed read is dropped and the
        // comparison covers what was delivered before it.
        if (file.state != FF_STATE_READING) break;
        got.push_back(c);
    }
    check(file.cntOfBytes <= 512, "read position outside the sector");
    ffclose();
    check(got == v.read(first, got.size()), "bytes read differ from the file's clusters");
}

WriteRule::WriteRule(const Volume &vol) : v(vol), mayWrite(vol.clusters + 2, 0)
{
    for (uint32_t k = 2; k < v.clusters + 2; k++) mayWrite[k] = v.entry(k) == 0;
    // The FAT32 root directory lies in ordinary clusters that are already in use, yet the layer
    // must be able to add entries there.
    if (v.type == 32)
        for (uint32_t k : v.chain(v.rootClus, v.clusters)) mayWrite[k] = 1;
}

void WriteRule::checkLog(size_t from) const
{
    for (size_t i = from; i < disk.stored.size(); i++) {
        uint32_t w = disk.stored[i];
        if (w >= v.fatSec && w < v.fatSec + v.nFats * v.fatSize) continue;
        if (v.type == 16 && w >= v.rootSec && w < v.dataSec) continue;
        if (v.fsInfo && w == v.fsInfo) continue;
        check(w >= v.dataSec, "write into the reserved sectors");
        // Data clusters count from 2: with dataSec 100 and 4 sectors per cluster, sector 109 is in
        // cluster 9 / 4 + 2 = 4.
        uint32_t k = (w - v.dataSec) / v.spc + 2;
        check(k < v.clusters + 2, "write behind the volume's last cluster");
        check(mayWrite[k], "write into a cluster that was in use");
    }
}

}  // namespace fz

// ------------------------------------------------------------ register seam

uint32_t lpc_bus_read(uint32_t addr)
{
    switch (addr) {  // 13:45:31 on 15 June 2009
    case 0xE0024020u: return 31;
    case 0xE0024024u: return 45;
    case 0xE0024028u: return 13;
    case 0xE002402Cu: return 15;
    case 0xE0024038u: return 6;
    case 0xE002403Cu: return 2009;
    default: return 0;
    }
}

void lpc_bus_write(uint32_t, uintptr_t) {}

void lpc_idle()
{
    if (fz::idleHook) fz::idleHook();
}

void lpc_spin(uint32_t) {}
