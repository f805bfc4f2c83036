/*
 * Keeps pictures as packed RGB rasters and moves them between files and memory. General formats
 * are decoded by stb_image, while BMP also has its own strict decoder that checks every header
 * field it relies on before touching pixels. Both loaders build a local image and hand it over
 * only on success, so a failure leaves the caller's image unchanged. File access goes through
 * read_file and write_output, and the preview function chains the strict BMP reader to the PNG
 * writer.
 */
#include "image.h"

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb_image.h>
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace toolcommon {

namespace {

void set_error(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// Assembles the value byte by byte, so the host's byte order does not matter: 36 00 00 00 in hex
// gives 54. The caller must have checked that at + 3 lies inside the buffer.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}

}  // namespace

Image::Image(int width, int height, Rgb fill) : width_(width), height_(height) {
    // Each factor is widened before multiplying, so the product is not computed in int.
    rgb_.resize(size_t(width) * size_t(height) * 3);
    for (size_t i = 0; i < rgb_.size(); i += 3) {
        rgb_[i] = fill.r;
        rgb_[i + 1] = fill.g;
        rgb_[i + 2] = fill.b;
    }
}

// Only the end of the buffer is checked, by vector::at, which throws. The caller must keep x below
// the width: in an image 10 wide, (10, 0) addresses pixel (0, 1).
Rgb Image::at(int x, int y) const {
    const size_t i = (size_t(y) * size_t(width_) + size_t(x)) * 3;
    return {rgb_.at(i), rgb_.at(i + 1), rgb_.at(i + 2)};
}

void Image::set(int x, int y, Rgb c) {
    const size_t i = (size_t(y) * size_t(width_) + size_t(x)) * 3;
    rgb_.at(i) = c.r;
    rgb_.at(i + 1) = c.g;
    rgb_.at(i + 2) = c.b;
}

void Image::fill_rect(int x0, int y0, int w, int h, Rgb c) {
    // Clipping both ends lets the rectangle start outside the image: x0 = -5 with w = 10 fills
    // columns 0 to 4.
    for (int y = std::max(0, y0); y < std::min(height_, y0 + h); ++y)
        for (int x = std::max(0, x0); x < std::min(width_, x0 + w); ++x) set(x, y, c);
}

int nearest_colour(Rgb c) {
    int best = 0;
    long best_d = -1;
    for (int i = 0; i < int(kColourTable.size()); ++i) {
        const long dr = long(c.r) - kColourTable[i].r;
        const long dg = long(c.g) - kColourTable[i].g;
        const long db = long(c.b) - kColourTable[i].b;
        const long d = dr * dr + dg * dg + db * db;
        // A negative best_d means nothing has been compared yet. The strict comparison keeps the
        // earlier of equal entries, so 11 and 13, which repeat the colours of 10 and 2, are never
        // returned.
        if (best_d < 0 || d < best_d) {
            best = i;
            best_d = d;
        }
    }
    return best;
}

int luminance(Rgb c) {
    // The weights add up to 1000 and the 500 rounds to nearest: pure red gives (76245 + 500) /
    // 1000 = 76, and white gives 255.
    return int((299L * c.r + 587L * c.g + 114L * c.b + 500) / 1000);
}

namespace {
// A picture file of any format the tools take stays far below this.
constexpr uint64_t kMaxPictureFile = 64ull << 20;
}  // namespace

bool image_size(const std::string& path, int& width, int& height, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!read_file(path, bytes, error, kMaxPictureFile)) return false;
    int n = 0;
    // The cast to int cannot overflow, because read_file has already capped the size at 64 MiB.
    if (!stbi_info_from_memory(bytes.data(), int(bytes.size()), &width, &height, &n)) {
        set_error(error, path + ": not a readable picture (" + stbi_failure_reason() + ")");
        return false;
    }
    height = std::abs(height);  // a top-down BMP gives its height negative
    return true;
}

bool load_image(const std::string& path, Image& out, std::string* error, uint64_t max_pixels) {
    std::vector<uint8_t> bytes;
    if (!read_file(path, bytes, error, kMaxPictureFile)) return false;
    int w = 0, h = 0, n = 0;
    if (!stbi_info_from_memory(bytes.data(), int(bytes.size()), &w, &h, &n)) {
        set_error(error, path + ": not a readable picture (" + stbi_failure_reason() + ")");
        return false;
    }
    // The absolute values cover a top-down BMP, whose header height is negative. The default limit
    // is 16777216 pixels, so 4096x4096 still passes.
    if (uint64_t(std::abs(w)) * uint64_t(std::abs(h)) > max_pixels) {
        set_error(error, path + ": picture is " + std::to_string(w) + "x" + std::to_string(h) + ", too large");
        return false;
    }
    // The final 3 makes stb deliver three bytes per pixel whatever the file holds; n receives the
    // file's own channel count and is not used.
    stbi_uc* data = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &n, 3);
    if (!data) {
        set_error(error, path + ": not a readable picture (" + stbi_failure_reason() + ")");
        return false;
    }
    Image img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const stbi_uc* p = data + (size_t(y) * size_t(w) + size_t(x)) * 3;
            img.set(x, y, {p[0], p[1], p[2]});
        }
    stbi_image_free(data);
    out = std::move(img);
    return true;
}

bool save_png(const std::string& path, const Image& img, std::string* error) {
    if (img.empty()) {
        set_error(error, path + ": empty picture");
        return false;
    }
    std::vector<uint8_t> png;
    // stb takes a plain function pointer, so the lambda cannot capture; the vector travels through
    // ctx instead. Appending keeps the result right however many pieces arrive.
    auto sink = [](void* ctx, void* data, int size) {
        auto* v = static_cast<std::vector<uint8_t>*>(ctx);
        auto* p = static_cast<const uint8_t*>(data);
        v->insert(v->end(), p, p + size);
    };
    if (!stbi_write_png_to_func(sink, &png, img.width(), img.height(), 3, img.rgb().data(),
                                img.width() * 3)) {
        set_error(error, path + ": PNG encoding failed");
        return false;
    }
    // The PNG is complete in memory before the output is touched, so an encoding failure leaves an
    // existing file alone.
    return write_output(path, png, error);
}

bool decode_bmp(const std::vector<uint8_t>& b, Image& out, std::string* error) {
    // 54 bytes are the 14-byte file header plus the 40-byte info header, which covers all the
    // fixed offsets read below.
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') {
        set_error(error, "not a BMP file");
        return false;
    }
    const uint32_t off = le32(b, 10);
    const uint32_t info = le32(b, 14);
    const int32_t width = int32_t(le32(b, 18));
    const int32_t height = int32_t(le32(b, 22));
    const uint16_t planes = le16(b, 26);
    const uint16_t bits = le16(b, 28);
    const uint32_t compression = le32(b, 30);
    if (info < 40 || planes != 1 || compression != 0 || (bits != 24 && bits != 32)) {
        set_error(error, "unsupported BMP (only uncompressed 24 or 32 bits per pixel)");
        return false;
    }
    // The lower bound on height also makes the negation below safe, since the smallest int32_t has
    // no positive counterpart.
    if (width <= 0 || height == 0 || width > 16384 || height > 16384 || height < -16384) {
        set_error(error, "BMP dimensions out of range");
        return false;
    }
    const bool top_down = height < 0;
    const int rows = top_down ? -height : height;
    const size_t bpp = bits / 8;
    // BMP rows are padded to a multiple of four bytes: 3 pixels at 24 bits take 9 bytes, rounded
    // up to 12.
    const size_t stride = (size_t(width) * bpp + 3) & ~size_t(3);
    const size_t need = size_t(off) + stride * size_t(rows);
    // Pixel data may not begin inside the headers; with an info size of 40 the offset must be at
    // least 54. A 3x2 image at 24 bits then needs 54 + 12 * 2 = 78 bytes, the last row's padding
    // included.
    if (off < 14 + info || need > b.size()) {
        set_error(error, "BMP pixel data short: " + std::to_string(b.size()) + " bytes, " +
                             std::to_string(need) + " needed");
        return false;
    }
    Image img(width, rows);
    for (int r = 0; r < rows; ++r) {
        // Bottom-up files store the lowest row first, so with 480 rows, file row 0 becomes y =
        // 479.
        const int y = top_down ? r : rows - 1 - r;
        const uint8_t* p = b.data() + off + stride * size_t(r);
        // Pixels are stored blue, green, red. At 32 bits the step of bpp passes over the fourth
        // byte.
        for (int x = 0; x < width; ++x, p += bpp) img.set(x, y, {p[2], p[1], p[0]});
    }
    out = std::move(img);
    return true;
}

bool read_bmp(const std::string& path, Image& out, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!read_file(path, bytes, error, kMaxPictureFile)) return false;
    std::string why;
    // decode_bmp knows no file name, so its reason is caught here and prefixed with the path.
    if (!decode_bmp(bytes, out, &why)) {
        set_error(error, path + ": " + why);
        return false;
    }
    return true;
}

}  // namespace toolcommon

bool write_png_preview(const std::string& bmp_path, const std::string& png_path,
                       std::string* error) {
    toolcommon::Image img;
    // The && stops after a failed read, so no PNG is written and the reader's reason stands.
    return toolcommon::read_bmp(bmp_path, img, error) && toolcommon::save_png(png_path, img, error);
}
