#pragma once
// Image helpers for the tools: pictures as plain RGB rasters, loading any
// format stb reads, PNG writing, a strict 24/32-bit BMP reader and the
// instrument's 15-entry colour table.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "files.h"
#include "preview.h"

namespace toolcommon {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The instrument's colour indices 0..14 (there is no index 15).
inline constexpr std::array<Rgb, 15> kColourTable{{
    {160, 160, 160}, {126, 126, 126}, {0, 0, 0},       {230, 230, 131}, {255, 253, 238},
    {255, 255, 0},   {0, 255, 0},     {50, 171, 255},  {255, 0, 0},     {255, 150, 246},
    {255, 103, 0},   {255, 103, 0},   {63, 63, 63},    {0, 0, 0},       {255, 255, 255},
}};

inline constexpr int kScreenWidth = 640;
inline constexpr int kScreenHeight = 480;

// RGB raster, rows from the top, 3 bytes per pixel.
class Image {
public:
    Image() = default;
    Image(int width, int height, Rgb fill = {});

    int width() const { return width_; }
    int height() const { return height_; }
    bool empty() const { return width_ == 0 || height_ == 0; }

    Rgb at(int x, int y) const;
    void set(int x, int y, Rgb c);
    void fill_rect(int x0, int y0, int w, int h, Rgb c);   // clipped to the image

    const std::vector<uint8_t>& rgb() const { return rgb_; }

private:
    int width_ = 0, height_ = 0;
    std::vector<uint8_t> rgb_;
};

// Index of the nearest table colour by squared RGB distance; ties go to the
// lower index.
int nearest_colour(Rgb c);

// Integer luminance 0..255 (Rec. 601 weights, rounded).
int luminance(Rgb c);

// PNG, BMP, JPEG (whatever stb_image reads), converted to RGB. The file is
// read with a bound, and its size in pixels is read from its header first:
// a picture over `max_pixels` is refused before it is decoded.
bool load_image(const std::string& path, Image& out, std::string* error, uint64_t max_pixels = 16ull << 20);
// Width and height from a picture's header, without decoding it.
bool image_size(const std::string& path, int& width, int& height, std::string* error);

// Writes a PNG through write_output (files.h).
bool save_png(const std::string& path, const Image& img, std::string* error);

// Strict reader for uncompressed 24- or 32-bit BMP files, top-down or
// bottom-up; refuses files whose pixel data is shorter than the header says.
bool read_bmp(const std::string& path, Image& out, std::string* error);
bool decode_bmp(const std::vector<uint8_t>& file, Image& out, std::string* error);

// The PNG preview (preview.h), also reachable here.
using ::write_png_preview;


}  // namespace toolcommon
