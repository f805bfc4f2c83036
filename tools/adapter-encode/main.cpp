// adapter-encode: makes instrument captures from pictures and sample files.

#include "encode.h"
#include "files.h"
#include "image.h"
#include "tool_options.h"

namespace {

using toolcommon::UsageError;

// 65536 values as text lines, with room for spaces and CR LF line ends.
constexpr uint64_t kMaxSampleFile = 4ull << 20;

// The defaults hold when an option is absent. An empty out has no usable meaning and is refused in
// run().
struct Settings {
    std::string out;
    int param = 0;
    int threshold = 128;
    int columns = 4;
};

constexpr const char* kUsage = "usage: adapter-encode MODE INPUT -o FILE [options]";
constexpr const char* kAbout = "Makes a capture stream as the instrument sends it ('S' 0xFF, type, payload).";
constexpr const char* kFooter = R"(Refusals print one line and exit with status 2; nothing is written.

example:
  adapter-encode colour screen.png -o screen.cap --param 3
)";

// The modes and options, each once.
void declare(toolcommon::ToolOptions& t, Settings& s) {
    t.mode("colour", "IMAGE", "640x480 PNG, BMP or JPEG -> type 0 (nearest table colour per pixel)", {"color"});
    t.mode("bw", "IMAGE", "640x480 PNG, BMP or JPEG -> type 1 (one bit per pixel)");
    t.mode("samples", "FILE",
           "sample values -> type 2; FILE holds exactly the needed number of raw bytes, or text with that many "
           "lines of one number 0..255");
    t.text("-o", "FILE", s.out, {},
           "where the capture goes (required; written only on success: a regular file is replaced whole, a device "
           "or FIFO written in place; never the input)");
    t.number("--param", s.param, 0, 255, {"colour", "bw"}, "parameter byte of a picture capture");
    // The range ends at 256, not 255, because the test is "below": 256 still counts luminance 255
    // as black, while 0 turns no pixel black.
    t.number("--threshold", s.threshold, 0, 256, {"bw"}, "luminance below which a pixel is black");
    t.choice("--columns", s.columns, {2, 4}, {"samples"}, "2 columns of 32768 values or 4 of 65536");
}

// The size comes from the header: a picture of the wrong size is refused
// before it is decoded.
toolcommon::Image picture(const std::string& path) {
    toolcommon::Image img;
    std::string why;
    int w = 0, h = 0;
    // Both failures here and the size check throw, so a caller that gets an image back can rely on
    // 640x480, which the encode functions require but do not check.
    if (!toolcommon::image_size(path, w, h, &why)) throw UsageError(why + " (give a PNG, BMP or JPEG picture)");
    if (w != toolcommon::kScreenWidth || h != toolcommon::kScreenHeight)
        throw UsageError(path + ": picture is " + std::to_string(w) + "x" + std::to_string(h) + ", needs 640x480");
    if (!toolcommon::load_image(path, img, &why)) throw UsageError(why + " (give a PNG, BMP or JPEG picture)");
    return img;
}

std::vector<uint8_t> samples(const std::string& input, int columns) {
    // Anything but 4 means 2 columns here. That is sound because --columns admits just those two
    // values; a new choice needs its own count.
    const size_t count = columns == 4 ? encode::kSamples4 : encode::kSamples2;
    std::vector<uint8_t> file, values;
    std::string why;
    // The size limit applies while reading, ahead of any parsing. 4 MiB leaves 64 bytes for each
    // of 65536 lines.
    if (!toolcommon::read_file(input, file, &why, kMaxSampleFile))
        throw UsageError(why + " (a sample file holds at most 65536 values)");
    if (!encode::parse_samples(file, count, values, &why))
        throw UsageError(input + ": " + why + " (see --help for the sample file and --columns)");
    return encode::samples_capture(values, columns);
}

std::vector<uint8_t> capture(const std::string& mode, const std::string& input, const Settings& s) {
    // The narrowing to uint8_t loses nothing because --param is limited to 0..255.
    if (mode == "colour") return encode::colour_capture(picture(input), uint8_t(s.param));
    if (mode == "bw") return encode::bw_capture(picture(input), s.threshold, uint8_t(s.param));
    // Reached for any mode other than the two above, so a mode added in declare() must be handled
    // before this line.
    return samples(input, s.columns);
}

int run(int argc, char** argv) {
    Settings s;
    toolcommon::ToolOptions options("INPUT", kUsage, kAbout, kFooter);
    declare(options, s);
    // A false result ends the run successfully before any input is opened.
    if (!options.parse(argc, argv)) return 0;
    const std::string& mode = options.mode();
    const std::string& input = options.file();
    if (s.out.empty()) throw UsageError("missing -o FILE: name the capture to write, e.g. -o screen.cap");
    // Compared before the capture is built, since writing would otherwise replace the picture or
    // samples being read.
    if (toolcommon::same_file(input, s.out))
        throw UsageError("-o " + s.out + " names the input: name another file for the capture");
    std::string why;
    // The capture is built completely as an argument before write_output starts. A refusal thrown
    // while reading, decoding or parsing therefore leaves the output untouched.
    if (!toolcommon::write_output(s.out, capture(mode, input, s), &why)) throw UsageError(why);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Nothing below catches UsageError, so refusals from every depth of run() pass through
    // run_tool.
    return toolcommon::run_tool("adapter-encode", [&] { return run(argc, argv); });
}
