// Card image behind the FAT layer's sector operations, a fake RTC behind
// the register seam, and the real tools that judge what the layer wrote.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fat.h"
#include "file.h"

struct Disk {
    int fd = -1;
    uint64_t reads = 0;
    uint64_t writes = 0;
    std::vector<uint32_t> written;      // sector numbers, in order
    int64_t failReadSector = -1;        // every read of this sector fails
    uint64_t failWriteNth = 0;          // the Nth write from now fails (1-based), 0 none
    bool failWritesAfter = false;       // with failWriteNth: all writes from the Nth on fail
    // Multi-block writes: blocks are stored as they come; a run is
    // consecutive multi-block writes up to the stop.
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // first sector, blocks
    bool runOpen = false;
    uint64_t failStopNth = 0;           // the Nth stop from now reports its run not programmed
    void resetCounters()
    {
        reads = writes = 0;
        written.clear();
        runs.clear();
    }
};
extern Disk disk;

// RTC registers as the seam answers them (reserved bits read as ones).
void setRtc(int year, int month, int dom, int hour, int min, int sec);

std::string tmpPath(const std::string &leaf);
int sh(const std::string &cmd, std::string *out = nullptr);

struct Layout {
    int fatType;          // 12, 16 or 32
    int spc;              // sectors per cluster
    int sizeMiB;          // whole image
    uint32_t partStart;   // 0: no partition table
};
std::string layoutName(const Layout &l);

// An image file made by mkfs.fat (and sfdisk), opened as the card.
struct Image {
    std::string path;
    uint32_t part = 0;   // first sector of the volume
    std::string at() const;  // mtools image argument: path@@offset
    void create(const Layout &l, const std::string &extraMkfs = "");
    void open();         // opens the card and mounts it; resets the layer's records
    bool mounts();       // the same, and whether the mount took the volume
    void close();
    ~Image();
    std::vector<uint8_t> readSector(uint32_t sec) const;
    void writeSector(uint32_t sec, const std::vector<uint8_t> &b) const;
    void put(const std::string &name, const std::vector<uint8_t> &data) const;  // via mcopy
    bool get(const std::string &name, std::vector<uint8_t> *data) const;        // via mcopy
    void del(const std::string &name) const;
    uint64_t bytesFree() const;
    // fsck.fat -n on the volume; its output on failure.
    bool fsckClean(std::string *report) const;
};

void resetLayer();
std::vector<uint8_t> pattern(size_t n, uint32_t seed);
// Writes a whole file through the file API; returns ffopen's result.
uint8_t writeFile(const std::string &name, const std::vector<uint8_t> &data);
// Reads a whole file through the file API; false if it did not open.
bool readFile(const std::string &name, std::vector<uint8_t> *data);

// fsck clean and every file reads back byte for byte through mtools.
void expectVolume(const Image &img, const std::map<std::string, std::vector<uint8_t>> &files);
