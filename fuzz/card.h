// What the harnesses put behind the firmware: a card in memory behind the
// two sector operations, a fixed clock behind the register seam, and a FAT
// reader of their own that judges what the layer wrote.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "fat.h"
#include "file.h"

namespace fz {

using Sector = std::array<uint8_t, 512>;

struct Card {
    const std::vector<Sector> *base = nullptr;  // content before the run (not owned)
    uint32_t windowStart = 0;        // base[1..] stand at card sectors windowStart..; 0: base is 1:1
    bool readsOutsideFail = false;   // sectors that base does not hold: fail, or read as zeros
    bool writesOutsideFail = false;
    uint64_t failWriteNth = 0;       // that write (1-based, counted over the run) fails
    uint64_t writes = 0;
    std::unordered_map<uint32_t, Sector> written;
    std::vector<uint32_t> writeLog;  // sectors written, in order

    void start(const std::vector<Sector> &content);  // a fresh card, nothing failing
    const uint8_t *at(uint32_t sec) const;    // current content; nullptr where base has none
    Sector get(uint32_t sec) const;           // current content, zeros where base has none
    void set(uint32_t sec, const uint8_t *data);  // changes the card behind the firmware's back
};
extern Card card;

// Aborts (a finding) when ok is false.
void check(bool ok, const char *what);

// Sectors of a whole input; a short last sector is filled with zeros.
std::vector<Sector> sectorsOf(const uint8_t *data, size_t size);
// A volume made by make-corpus (fat16.img, fat32.img), read once per process.
const std::vector<Sector> &fixture(const char *name);

// The volume, chain and file records and the status bytes as at power-up.
void resetLayer();

// Test pattern for file contents.
std::vector<uint8_t> pattern(size_t n, uint32_t seed);
// The 11 bytes of an 8.3 name as an entry holds them.
std::array<uint8_t, 11> shortName(const char *name);

// Reads the card on its own, from the boot sector at sector 0.
struct Volume {
    int type = 0;                 // 16 or 32; 0: no volume
    uint32_t spc = 0, reserved = 0, nFats = 0, fatSize = 0;
    uint32_t fatSec = 0, rootSec = 0, rootSecs = 0, dataSec = 0, rootClus = 0, clusters = 0;
    uint32_t fsInfo = 0;

    bool parse();
    uint32_t entry(uint32_t k) const;
    bool isLink(uint32_t v) const { return v >= 2 && v <= clusters + 1; }
    uint32_t sectorOf(uint32_t clust) const { return dataSec + (clust - 2) * spc; }
    // Clusters of a chain, at most max of them.
    std::vector<uint32_t> chain(uint32_t first, size_t max) const;
    std::vector<uint32_t> rootSectors() const;
    // Up to length bytes along the chain from first.
    std::vector<uint8_t> read(uint32_t first, size_t length) const;
};

// Which sectors the layer may write: the FATs, the root directory, FSInfo,
// and the data of clusters free before (taken when constructed).
struct WriteRule {
    Volume v;
    std::vector<uint8_t> mayWrite;  // per cluster
    explicit WriteRule(const Volume &vol);
    void checkLog(size_t from) const;
};

// Stand-in for the 10 ms tick and the wait loops' idle hint; the picture
// harness feeds the instrument link from here.
extern void (*idleHook)();

}  // namespace fz
