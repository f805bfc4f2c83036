/*
 * Serves the firmware's sector calls from an image file or from memory, with faults on demand. The
 * mmc_ functions at the end pass their work to the one global disk, and mmc_write_multi also keeps
 * its list of runs. In memory, written sectors go to changed_, which is looked up before base, so
 * base itself stays unmodified. Choose the medium with start or openFile, and set the card type
 * and size in fat, as resetLayer does, before any sector call.
 */
#include "fake_disk.h"

#include <unistd.h>
#include <fcntl.h>

#include <cstring>

#include "fat.h"
#include "file.h"
#include "mmc.h"

FakeDisk disk;

void FakeDisk::clearFaults()
{
    readsOutsideFail = writesOutsideFail = false;
    failReadSector = -1;
    failWriteNth = 0;
    failWritesAfter = false;
    failStopNth = 0;
    powerHolds = nullptr;
    powerLost = false;
}

void FakeDisk::resetCounters()
{
    reads = writes = 0;
    written.clear();
    stored.clear();
    runs.clear();
}

void FakeDisk::start(const std::vector<Sector> &content)
{
    // An open image would take precedence over the memory content, so it is closed first.
    closeFile();
    // Only the address is kept: content must outlive its use here.
    base = &content;
    windowStart = 0;
    changed_.clear();
    runOpen = false;
    clearFaults();
    resetCounters();
}

void FakeDisk::openFile(const std::string &path)
{
    closeFile();
    base = nullptr;
    changed_.clear();
    runOpen = false;
    // If this fails, fd stays negative and base is null, so every sector read and write fails.
    fd = ::open(path.c_str(), O_RDWR);
    clearFaults();
}

void FakeDisk::closeFile()
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// For an image the pointer leads to one shared buffer, which the next call overwrites.
const uint8_t *FakeDisk::at(uint32_t sec) const
{
    if (fd >= 0) {
        if (pread(fd, fileSector_.data(), 512, off_t(sec) * 512) != 512) return nullptr;
        return fileSector_.data();
    }
    auto it = changed_.find(sec);
    if (it != changed_.end()) return it->second.data();
    if (!base || base->empty()) return nullptr;
    const std::vector<Sector> &b = *base;
    if (windowStart == 0) return sec < b.size() ? b[sec].data() : nullptr;
    if (sec == 0) return b[0].data();
    // With windowStart 1000 and 11 base entries, sectors 1000 to 1009 are base[1] to base[10], and
    // 1010 has no content.
    if (sec >= windowStart && sec - windowStart < b.size() - 1) return b[sec - windowStart + 1].data();
    return nullptr;
}

Sector FakeDisk::get(uint32_t sec) const
{
    Sector s{};
    if (const uint8_t *p = at(sec)) std::memcpy(s.data(), p, 512);
    return s;
}

void FakeDisk::set(uint32_t sec, const uint8_t *data)
{
    if (fd >= 0) {
        if (pwrite(fd, data, 512, off_t(sec) * 512) != 512) fileSector_.fill(0);
        return;
    }
    std::memcpy(changed_[sec].data(), data, 512);
}

// The sector the card sees: the argument the driver would send, as the card
// takes it; false beyond the card.
static bool cardSector(uint32_t addr, uint32_t &sec)
{
    uint32_t arg;
    if (!mmc_address(addr, &arg)) return false;
    // Cards without block addressing take a byte address, so argument 1024 means sector 2.
    sec = (fat.card_type & CT_BLOCK) ? arg : arg / 512;
    return sec < fat.cardSectors;
}

bool FakeDisk::readSector(uint32_t addr, uint8_t *buffer)
{
    reads++;
    uint32_t sec;
    // Compared in 64 bits, so the idle value -1 matches no sector number.
    if (!cardSector(addr, sec) || powerLost || int64_t(sec) == failReadSector) return false;
    if (fd >= 0) return pread(fd, buffer, 512, off_t(sec) * 512) == 512;
    const uint8_t *p = at(sec);
    if (!p) {
        if (readsOutsideFail || !base) return false;
        std::memset(buffer, 0, 512);
        return true;
    }
    std::memcpy(buffer, p, 512);
    return true;
}

bool FakeDisk::writeSector(uint32_t addr, const uint8_t *buffer)
{
    writes++;
    written.push_back(addr);
    // Counts down per write asked for: 3 lets two pass and fails the third. With failWritesAfter
    // the count stays at 1, so later writes fail too.
    if (failWriteNth) {
        if (failWriteNth == 1) {
            if (!failWritesAfter) failWriteNth = 0;
            return false;
        }
        failWriteNth--;
    }
    uint32_t sec;
    if (!cardSector(addr, sec) || powerLost) return false;
    // Asked before the medium is touched, so the refused sector keeps its old content.
    if (powerHolds && !powerHolds(sec)) {
        powerLost = true;
        return false;
    }
    if (fd >= 0) {
        if (pwrite(fd, buffer, 512, off_t(sec) * 512) != 512) return false;
    } else {
        if (!base || (writesOutsideFail && !at(sec))) return false;
        std::memcpy(changed_[sec].data(), buffer, 512);
    }
    stored.push_back(sec);
    return true;
}

bool FakeDisk::stop()
{
    // Without an open run a stop succeeds and does not count towards failStopNth.
    if (!runOpen) return true;
    runOpen = false;
    if (powerLost) return false;
    if (failStopNth && --failStopNth == 0) return false;
    return true;
}

// ------------------------------------------------------------ the seam

uint8_t mmc_write_stop() { return disk.stop(); }

uint8_t mmc_read_sector(uint32_t addr, uint8_t *buffer)
{
    mmc_write_stop();
    return disk.readSector(addr, buffer);
}

uint8_t mmc_write_sector(uint32_t addr, uint8_t *buffer)
{
    mmc_write_stop();
    return disk.writeSector(addr, buffer);
}

uint8_t mmc_write_multi(uint32_t addr, uint8_t *buffer)
{
    auto &r = disk.runs;
    // A run {100, 3} goes on only at sector 103; any other address ends it and opens a new entry.
    // An open run must have its entry in the list, as back() relies on it.
    if (disk.runOpen && r.back().first + r.back().second != addr) mmc_write_stop();
    if (!disk.runOpen) {
        r.push_back({addr, 0});
        disk.runOpen = true;
    }
    if (!disk.writeSector(addr, buffer)) {
        // The failed run keeps its entry with the blocks stored so far, possibly 0.
        disk.runOpen = false;
        return 0;
    }
    r.back().second++;
    return 1;
}

// ------------------------------------------------------------ helpers

void resetLayer()
{
    std::memset(&fat, 0, sizeof fat);
    std::memset(&chain, 0, sizeof chain);
    std::memset(&file, 0, sizeof file);
    fat.card_type = CT_SD2 | CT_BLOCK;
    fat.cardSectors = 0xFFFFFFFFu;
    ff_status = FF_OK;
    fat_mountError = FAT_MOUNT_NONE;
}

// The same seed gives the same bytes, and a shorter pattern is the start of a longer one.
std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so higher ones are used.
        b = uint8_t(x >> 16);
    }
    return v;
}
