// What the harnesses share: the fake disk in memory behind the sector seam,
// a fixed clock behind the register seam, and a FAT reader of their own
// that judges what the layer wrote.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_disk.h"
#include "fat.h"
#include "file.h"

namespace fz {

// Aborts (a finding) when ok is false.
void check(bool ok, const char *what);

// Sectors of a whole input; a short last sector is filled with zeros.
std::vector<Sector> sectorsOf(const uint8_t *data, size_t size);
// A volume made by make-corpus (fat16.img, fat32.img), read once per process.
const std::vector<Sector> &fixture(const char *name);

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

// Opens `name` through the file API and reads up to `limit` bytes; they
// must be what the reader finds along the entry's chain.
void readBack(const Volume &v, const char *name, size_t limit);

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
