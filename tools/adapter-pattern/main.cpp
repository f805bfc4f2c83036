// adapter-pattern: writes small, deterministic demo inputs for adapter-encode.

#include <cmath>
#include <cstdint>
#include <string>

#include "files.h"
#include "image.h"
#include "tool_options.h"

namespace {

using toolcommon::Image;
using toolcommon::kColourTable;
using toolcommon::Rgb;
using toolcommon::UsageError;

constexpr const char* kUsage = "usage: adapter-pattern MODE OUT [options]";
constexpr const char* kAbout = "Writes a deterministic demo input for adapter-encode.";
constexpr const char* kFooter = R"(Refusals print one line and exit with status 2; nothing is written.

example:
  adapter-pattern colour screen.png && adapter-encode colour screen.png -o screen.cap
)";

constexpr double kPi = 3.14159265358979323846;

// Small deterministic generator, so the pictures never depend on the library.
class Lcg {
public:
    explicit Lcg(uint32_t seed) : s_(seed) {}
    uint32_t next(uint32_t bound) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, so a seed gives the same sequence
        // on every platform. Changing a constant changes the demo pictures.
        s_ = s_ * 1664525u + 1013904223u;
        // The low 8 bits are dropped because they repeat with short periods in a generator of this
        // kind. The result lies in 0..bound-1, and bound must not be 0.
        return (s_ >> 8) % bound;
    }

private:
    uint32_t s_;
};

// The index is not checked; the callers here stay within 0..14.
Rgb table(int i) { return kColourTable[size_t(i)]; }

// Scans the bounding square and keeps points with dx² + dy² <= r², so no square root is needed.
// The coordinate tests clip a disc that reaches over the picture's edge.
void disc(Image& img, int cx, int cy, int r, Rgb c) {
    for (int y = cy - r; y <= cy + r; ++y)
        for (int x = cx - r; x <= cx + r; ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r && x >= 0 && y >= 0 &&
                x < img.width() && y < img.height())
                img.set(x, y, c);
}

// The border lies inside the w x h rectangle. The strips overlap in the corners, which does no
// harm with a single colour.
void frame(Image& img, int x, int y, int w, int h, int t, Rgb c) {
    img.fill_rect(x, y, w, t, c);
    img.fill_rect(x, y + h - t, w, t, c);
    img.fill_rect(x, y, t, h, c);
    img.fill_rect(x + w - t, y, t, h, c);
}

// Lines of word-like blocks, as text looks from afar.
void text_block(Image& img, int x0, int y0, int w, int lines, Rgb ink, Lcg& rng) {
    // Rows are 12 pixels apart and the blocks 7 high, leaving 5 blank rows between lines.
    for (int l = 0; l < lines; ++l) {
        int x = x0;
        const int y = y0 + l * 12;
        while (true) {
            // Widths run from 6 to 45 pixels. A word that does not fit ends the line but has
            // already used up a random number, so changing w or the order of calls sharing one rng
            // alters all later text.
            const int word = 6 + int(rng.next(40));
            if (x + word > x0 + w) break;
            img.fill_rect(x, y, word, 7, ink);
            x += word + 5;
        }
    }
}

void trace(Image& img, int x0, int y0, int w, int h, double periods, int thick, Rgb c) {
    for (int x = 0; x < w; ++x) {
        // The amplitude is reduced by the thickness to keep the stroke inside the box. With y0 =
        // 100, h = 120 and thick = 3 the centre is 160 and the swing 57, so y runs from 103 to
        // 217. The minus makes positive values go up, as y grows downwards.
        const int y = y0 + h / 2 - int(std::lround((h / 2 - thick) * std::sin(2 * kPi * periods * x / w)));
        img.fill_rect(x0 + x, y - thick / 2, 1, thick, c);
    }
}

// Later shapes cover earlier ones, so the order of the calls matters: the grid must follow the
// screen's fill, and the traces must follow the grid.
Image colour_pattern() {
    Image img(640, 480, table(0));
    Lcg rng(42);
    img.fill_rect(0, 0, 640, 28, table(1));                       // title bar
    text_block(img, 8, 10, 300, 1, table(14), rng);
    // Multiplying before dividing spreads 15 stripes over 640 columns, each 42 or 43 wide: x = 42
    // gives 630 / 640 = 0, x = 43 gives 645 / 640 = 1, and x = 639 gives 14.
    for (int x = 0; x < 640; ++x)                                 // the 15 table colours
        img.fill_rect(x, 36, 1, 40, table(x * 15 / 640));
    img.fill_rect(20, 90, 400, 260, table(2));                    // scope screen
    // The screen covers x 20 to 419, so the last grid line, at 420, is pulled back to 419. The
    // horizontal lines below do the same with 350 and 349.
    for (int gx = 20; gx <= 420; gx += 40)
        for (int y = 90; y < 350; y += 4) img.set(std::min(gx, 419), y, table(12));
    for (int gy = 90; gy <= 350; gy += 26)
        for (int x = 20; x < 420; x += 4) img.set(x, std::min(gy, 349), table(12));
    trace(img, 20, 100, 400, 120, 2.5, 3, table(5));
    trace(img, 20, 220, 400, 120, 4.0, 2, table(6));
    // Starts 2 pixels outside the screen on each side, so the 2-pixel border surrounds it without
    // covering the traces.
    frame(img, 18, 88, 404, 264, 2, table(4));
    disc(img, 530, 150, 60, table(8));                            // shapes
    disc(img, 530, 150, 30, table(9));
    img.fill_rect(450, 240, 160, 50, table(7));
    frame(img, 450, 300, 160, 50, 4, table(10));
    img.fill_rect(0, 360, 640, 120, table(4));                    // text panel
    text_block(img, 12, 372, 616, 8, table(13), rng);
    text_block(img, 12, 468, 300, 1, table(3), rng);
    return img;
}

Image bw_pattern() {
    const Rgb white{255, 255, 255}, black{0, 0, 0};
    Image img(640, 480, white);
    Lcg rng(7);
    frame(img, 0, 0, 640, 480, 4, black);
    img.fill_rect(0, 0, 640, 32, black);                          // title bar, all-black bytes
    text_block(img, 10, 12, 400, 1, white, rng);
    // The squares are 8 pixels wide and start at x = 16, a multiple of 8, so each row of a square
    // fills one whole byte at one bit per pixel.
    for (int y = 40; y < 120; ++y)                                // checkerboard
        for (int x = 16; x < 320; ++x)
            if (((x / 8) + (y / 8)) % 2) img.set(x, y, black);
    frame(img, 16, 130, 608, 200, 1, black);
    trace(img, 16, 140, 608, 180, 3.0, 2, black);
    disc(img, 480, 80, 36, black);
    text_block(img, 16, 344, 608, 10, black, rng);
    return img;
}

std::string samples_text(long count) {
    std::string out;
    // A line takes at most three digits and a newline, so 4 bytes per value avoids any
    // reallocation.
    out.reserve(size_t(count) * 4);
    for (long i = 0; i < count; ++i) {
        const double sine = 90.0 * std::sin(2 * kPi * double(i) / 1024.0);
        // A sawtooth from -32 to 31 that rises by 1 every 64 values and restarts every 4096.
        const long ramp = (i % 4096) * 64 / 4096 - 32;
        // For i = 256 the sine is at its peak: 128 + 90 - 28 = 190. The sum stays within 6..249,
        // so the clamp below takes effect only if the amplitudes are raised.
        long v = 128 + std::lround(sine) + ramp;
        v = v < 0 ? 0 : (v > 255 ? 255 : v);
        out += std::to_string(v);
        out += '\n';
    }
    return out;
}

int run(int argc, char** argv) {
    // The default matches the encoder's 4 columns. For --columns 2 the file needs --count 32768,
    // as the encoder accepts only the exact number.
    long count = 65536;
    toolcommon::ToolOptions options("OUT", kUsage, kAbout, kFooter);
    options.mode("colour", "OUT.png", "640x480 picture in the instrument's table colours", {"color"});
    options.mode("bw", "OUT.png", "640x480 black-and-white picture");
    options.mode("samples", "OUT.txt", "sample values, a sine and a ramp mixed, one per line");
    options.number("--count", count, 1, 1048576, {"samples"}, "number of values");
    if (!options.parse(argc, argv)) return 0;
    const std::string& mode = options.mode();
    const std::string& out = options.file();
    std::string why;
    if (mode == "samples") {
        const std::string text = samples_text(count);
        if (!toolcommon::write_output(out, std::vector<uint8_t>(text.begin(), text.end()), &why))
            throw UsageError(why);
        return 0;
    }
    // Samples have already returned above, so whatever is not bw here is colour.
    const Image img = mode == "bw" ? bw_pattern() : colour_pattern();
    if (!toolcommon::save_png(out, img, &why)) throw UsageError(why);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return toolcommon::run_tool("adapter-pattern", [&] { return run(argc, argv); });
}
