// The LPC2103's 32 KiB of user flash: eight 4 KiB sectors, optionally kept
// in a file (one byte of the file per byte of flash) that follows every
// erase and program at once, so the file is the chip's flash whenever the
// run ends.
//
// Programming clears bits only (the new contents are the AND of the old and
// the written bytes); an erase sets a whole sector to 0xFF. The ECC bytes of
// the real part are not modelled.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Flash {
public:
    static constexpr uint32_t kSize = 32 * 1024;
    static constexpr uint32_t kSectorSize = 4 * 1024;
    static constexpr unsigned kSectors = kSize / kSectorSize;

    // Erased, not backed by a file.
    Flash();
    // Opens `path`, or creates it erased when it does not exist. Throws
    // std::runtime_error with a one-line reason when the file cannot be
    // used (unreadable, or not exactly 32 KiB).
    static Flash open(const std::string &path);

    const std::vector<uint8_t> &bytes() const { return bytes_; }
    uint32_t word(uint32_t addr) const;

    void erase(unsigned first, unsigned last);
    // Writes `n` bytes at `addr` (within the flash) as the AND with what is there.
    void program(uint32_t addr, const uint8_t *data, uint32_t n);
    // Offset from the start of sector `first` of the first word in the
    // sectors first..last that is not 0xFFFFFFFF; nothing when all are blank.
    std::optional<uint32_t> first_non_blank(unsigned first, unsigned last) const;

    // The 32-bit sum of the eight exception vector words 0x00-0x1C; the boot
    // loader takes the flash as valid user code when it is 0.
    uint32_t vector_sum() const;
    bool valid_user_code() const { return vector_sum() == 0; }
    // Code read protection: 0x87654321 in the word at 0x1FC.
    bool read_protected() const { return word(0x1FC) == 0x87654321u; }

    const std::string &path() const { return path_; }

private:
    void write_through(uint32_t addr, uint32_t n);

    std::vector<uint8_t> bytes_;
    std::string path_;
};

}  // namespace sim
