// Image files made by the real tools as the card (the fake disk), a fake RTC
// behind the register seam, and the tools that judge what the layer wrote.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fake_disk.h"
#include "fat.h"
#include "file.h"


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

// Writes a whole file through the file API; returns ffopen's result.
uint8_t writeFile(const std::string &name, const std::vector<uint8_t> &data);
// Reads a whole file through the file API; false if it did not open.
bool readFile(const std::string &name, std::vector<uint8_t> *data);

// fsck clean and every file reads back byte for byte through mtools.
void expectVolume(const Image &img, const std::map<std::string, std::vector<uint8_t>> &files);
