// Scratch card images with a recognisable pattern in every sector.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cardtest {

// Builds scratch card images whose bytes can be computed again from sector and offset. The Image
// constructor writes pattern_sector() for each sector, and sector() and all() reopen the file, so
// they see what other code has written since. The i >> 8 term keeps the two halves of a sector
// apart, as 256 * 13 is 0 modulo 256. Sectors 256 apart hold the same bytes.
inline uint8_t pattern(uint32_t sector, uint32_t i) { return static_cast<uint8_t>(sector * 7 + i * 13 + (i >> 8)); }

inline std::vector<uint8_t> pattern_sector(uint32_t sector)
{
    std::vector<uint8_t> s(512);
    for (uint32_t i = 0; i < 512; ++i) s[i] = pattern(sector, i);
    return s;
}

// A file under the test temp directory, removed with the object.
class Image {
public:
    explicit Image(uint32_t sectors, const std::string &tag = "card")
        : path_(std::filesystem::path(::testing::TempDir()) /
                (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".img"))
    {
        std::ofstream f(path_, std::ios::binary | std::ios::trunc);
        for (uint32_t s = 0; s < sectors; ++s) {
            auto d = pattern_sector(s);
            f.write(reinterpret_cast<const char *>(d.data()), 512);
        }
    }
    ~Image() { std::filesystem::remove(path_); }
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    const std::string &path() const { return path_; }

    std::vector<uint8_t> sector(uint32_t s) const
    {
        std::vector<uint8_t> d(512);
        std::ifstream f(path_, std::ios::binary);
        // Widened before multiplying: in 32 bits the offset would wrap to 0 at sector 8388608.
        f.seekg(std::streamoff(s) * 512);
        // Past the end of the file the read fails and the zeros d started with are returned.
        f.read(reinterpret_cast<char *>(d.data()), 512);
        return d;
    }
    std::vector<uint8_t> all() const
    {
        std::ifstream f(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }

private:
    static int &counter()
    {
        // Shared by all tags, so no two images of one process get the same name.
        static int n = 0;
        return n;
    }
    std::string path_;
};

}  // namespace cardtest
