// The card behind the firmware's sector seam (mmc_read_sector,
// mmc_write_sector, mmc_write_multi, mmc_write_stop) for the FAT tests and
// the fuzz harnesses: an image file or sectors in memory, with the faults
// they inject and a record of what the layer asked for.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using Sector = std::array<uint8_t, 512>;

struct FakeDisk {
    // The medium: an open image file (fd >= 0), or sectors in memory.
    int fd = -1;
    const std::vector<Sector> *base = nullptr;  // memory: content before the run (not owned)
    uint32_t windowStart = 0;        // memory: base[1..] stand at sectors windowStart..; 0: base is 1:1
    bool readsOutsideFail = false;   // memory: sectors base does not hold fail, or read as zeros
    bool writesOutsideFail = false;  // memory: writes to them fail, or are kept

    // Faults.
    int64_t failReadSector = -1;     // every read of this sector fails
    uint64_t failWriteNth = 0;       // the Nth write from now fails (1-based), 0 none
    bool failWritesAfter = false;    // with failWriteNth: all writes from the Nth on fail
    uint64_t failStopNth = 0;        // the Nth stop from now reports its run not programmed
    // Called before each write reaches the medium, with its sector; false
    // cuts the power there: that write and every read, write and stop
    // after it fail until powerUp().
    std::function<bool(uint32_t sector)> powerHolds;
    bool powerLost = false;

    // What the layer asked for.
    uint64_t reads = 0;
    uint64_t writes = 0;
    std::vector<uint32_t> written;   // sectors of every write asked for, in order
    std::vector<uint32_t> stored;    // sectors of the writes that reached the medium, in order
    // Multi-block writes: a run is consecutive multi-block writes up to the stop.
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // first sector, blocks
    bool runOpen = false;

    void start(const std::vector<Sector> &content);  // a fresh card in memory, nothing failing
    void openFile(const std::string &path);          // the image file as the card, nothing failing
    void closeFile();
    void clearFaults();
    void resetCounters();
    void powerUp() { powerLost = false; }

    // Current content behind the firmware's back; at() is nullptr where the
    // medium has none, get() zeros there.
    const uint8_t *at(uint32_t sec) const;
    Sector get(uint32_t sec) const;
    void set(uint32_t sec, const uint8_t *data);

    // The seam's work, at the firmware's sector numbers (what it asks
    // beyond the card fails).
    bool readSector(uint32_t addr, uint8_t *buffer);
    bool writeSector(uint32_t addr, const uint8_t *buffer);
    bool stop();

private:
    std::unordered_map<uint32_t, Sector> changed_;  // memory: sectors written in the run
    mutable Sector fileSector_{};
};
extern FakeDisk disk;

// The volume, chain and file records and the status bytes as at power-up,
// on a block-addressed card as large as sector numbers go.
void resetLayer();
// Test pattern for file contents.
std::vector<uint8_t> pattern(size_t n, uint32_t seed);
