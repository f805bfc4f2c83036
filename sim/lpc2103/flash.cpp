/*
 * Keeps the flash image in memory and mirrors each change to the backing file when there is one.
 * open() fills the image from the file and remembers the path; erase() and program() change the
 * image first, then hand the same byte range to write_through(). The query methods read memory
 * only.
 */
#include "flash.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace sim {

Flash::Flash() : bytes_(kSize, 0xFF) {}

Flash Flash::open(const std::string &path)
{
    namespace fs = std::filesystem;
    Flash f;
    f.path_ = path;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(f.bytes_.data()), kSize);
        if (!out.flush())
            throw std::runtime_error("cannot create the flash file '" + path + "': " + std::strerror(errno) +
                                     " (name a file in an existing directory)");
        return f;
    }
    if (!fs::is_regular_file(path, ec))
        throw std::runtime_error("'" + path + "' is not a flash file (a regular file of 32768 bytes)");
    auto size = fs::file_size(path, ec);
    if (ec || size != kSize)
        throw std::runtime_error("'" + path + "' holds " + std::to_string(size) +
                                 " bytes, not the 32768 of the LPC2103's flash (remove it to start erased)");
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char *>(f.bytes_.data()), kSize))
        throw std::runtime_error("cannot read the flash file '" + path + "': " + std::strerror(errno));
    return f;
}

uint32_t Flash::word(uint32_t addr) const
{
    return uint32_t(bytes_[addr]) | uint32_t(bytes_[addr + 1]) << 8 | uint32_t(bytes_[addr + 2]) << 16 |
           uint32_t(bytes_[addr + 3]) << 24;
}

void Flash::erase(unsigned first, unsigned last)
{
    // first must not exceed last, as the count is unsigned. Sectors 1 to 2 give a = 0x1000 and n =
    // 0x2000.
    uint32_t a = first * kSectorSize, n = (last - first + 1) * kSectorSize;
    std::memset(bytes_.data() + a, 0xFF, n);
    write_through(a, n);
}

void Flash::program(uint32_t addr, const uint8_t *data, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) bytes_[addr + i] &= data[i];
    write_through(addr, n);
}

std::optional<uint32_t> Flash::first_non_blank(unsigned first, unsigned last) const
{
    // The offset counts from sector first, not from address 0: with first = 2 and a programmed
    // word at 0x2010 the result is 0x10.
    for (uint32_t a = first * kSectorSize; a < (last + 1) * kSectorSize; a += 4)
        if (word(a) != 0xFFFFFFFFu) return a - first * kSectorSize;
    return std::nullopt;
}

uint32_t Flash::vector_sum() const
{
    uint32_t sum = 0;
    for (uint32_t a = 0; a < 0x20; a += 4) sum += word(a);
    return sum;
}

void Flash::write_through(uint32_t addr, uint32_t n)
{
    if (path_.empty()) return;
    // Opening for input and output keeps the file's other bytes; output alone would truncate it. A
    // failed open, seek or write leaves the stream failed, so the one test after flush() catches
    // them all. By then the image in memory has already changed.
    std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(addr);
    f.write(reinterpret_cast<const char *>(bytes_.data() + addr), n);
    if (!f.flush()) throw std::runtime_error("cannot write the flash file '" + path_ + "': " + std::strerror(errno));
}

}  // namespace sim
