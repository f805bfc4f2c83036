// adapter-encode: makes instrument captures from pictures and sample files.

#include <cstdio>
#include <exception>
#include <iostream>

#include "cli.h"
#include "encode.h"
#include "image.h"

namespace {

using toolcommon::UsageError;

// 65536 values as text lines, with room for spaces and CR LF line ends.
constexpr uint64_t kMaxSampleFile = 4ull << 20;

constexpr const char* kHelp = R"(usage: adapter-encode MODE INPUT -o FILE [options]

Makes a capture stream as the instrument sends it ('S' 0xFF, type, payload).

modes:
  colour IMAGE     640x480 PNG, BMP or JPEG -> type 0 (nearest table colour per pixel)
  bw IMAGE         640x480 PNG, BMP or JPEG -> type 1 (one bit per pixel)
  samples FILE     sample values -> type 2; FILE holds exactly the needed number of
                   raw bytes, or text with that many lines of one number 0..255

options:
  -o FILE          where the capture goes (required; written only on success: a
                   regular file is replaced whole, a device or FIFO written in
                   place; never the input)
  --param N        parameter byte 0..255 of a picture capture (default 0)
  --threshold N    bw: luminance 0..256 below which a pixel is black (default 128)
  --columns 2|4    samples: 2 columns of 32768 values or 4 of 65536 (default 4)
  -h, --help       this text

Refusals print one line and exit with status 2; nothing is written.

example:
  adapter-encode colour screen.png -o screen.cap --param 3
)";

class Encoder {
public:
    explicit Encoder(const toolcommon::Args& args) : args_(args) {}

    std::vector<uint8_t> run() {
        if (args_.positional.size() != 2)
            throw UsageError("expected MODE and INPUT (see --help)");
        const std::string& mode = args_.positional[0];
        const std::string& input = args_.positional[1];
        if (mode == "colour" || mode == "color") {
            only({"-o", "--param"});
            return encode::colour_capture(picture(input), param());
        }
        if (mode == "bw") {
            only({"-o", "--param", "--threshold"});
            int threshold = 128;
            if (auto v = args_.value("--threshold"))
                threshold = int(toolcommon::parse_number(*v, 0, 256, "--threshold"));
            return encode::bw_capture(picture(input), threshold, param());
        }
        if (mode == "samples") {
            only({"-o", "--columns"});
            int columns = 4;
            if (auto v = args_.value("--columns")) {
                columns = int(toolcommon::parse_number(*v, 2, 4, "--columns"));
                if (columns == 3) throw UsageError("--columns: 3 is neither 2 nor 4");
            }
            const size_t count = columns == 4 ? encode::kSamples4 : encode::kSamples2;
            std::vector<uint8_t> file, values;
            std::string why;
            if (!toolcommon::read_file(input, file, &why, kMaxSampleFile))
                throw UsageError(why + " (a sample file holds at most 65536 values)");
            if (!encode::parse_samples(file, count, values, &why))
                throw UsageError(input + ": " + why + " (see --help for the sample file and --columns)");
            return encode::samples_capture(values, columns);
        }
        throw UsageError("unknown mode '" + mode + "' (colour, bw or samples)");
    }

private:
    void only(std::initializer_list<const char*> allowed) const {
        for (const auto& o : args_.options) {
            bool ok = false;
            for (const char* a : allowed) ok = ok || o.first == a;
            if (!ok) throw UsageError("option " + o.first + " does not apply to " + args_.positional[0]);
        }
    }

    uint8_t param() const {
        auto v = args_.value("--param");
        return v ? uint8_t(toolcommon::parse_number(*v, 0, 255, "--param")) : 0;
    }

    // The size comes from the header: a picture of the wrong size is refused
    // before it is decoded.
    static toolcommon::Image picture(const std::string& path) {
        toolcommon::Image img;
        std::string why;
        int w = 0, h = 0;
        if (!toolcommon::image_size(path, w, h, &why)) throw UsageError(why + " (give a PNG, BMP or JPEG picture)");
        if (w != toolcommon::kScreenWidth || h != toolcommon::kScreenHeight)
            throw UsageError(path + ": picture is " + std::to_string(w) + "x" + std::to_string(h) + ", needs 640x480");
        if (!toolcommon::load_image(path, img, &why)) throw UsageError(why + " (give a PNG, BMP or JPEG picture)");
        return img;
    }

    const toolcommon::Args& args_;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        toolcommon::Args args;
        try {
            args = toolcommon::split_args(argc, argv, {"-o", "--param", "--threshold", "--columns"}, {"-h", "--help"});
        } catch (const UsageError& e) {
            throw UsageError(std::string(e.what()) + " (see --help)");
        }
        if (args.has("-h") || args.has("--help")) {
            std::cout << kHelp;
            return 0;
        }
        if (args.positional.size() != 2) throw UsageError("expected MODE and INPUT (see --help)");
        const auto out = args.value("-o");
        if (!out || out->empty()) throw UsageError("missing -o FILE: name the capture to write, e.g. -o screen.cap");
        if (toolcommon::same_file(args.positional[1], *out))
            throw UsageError("-o " + *out + " names the input: name another file for the capture");
        const auto capture = Encoder(args).run();
        std::string why;
        if (!toolcommon::write_output(*out, capture, &why)) throw UsageError(why);
        return 0;
    } catch (const UsageError& e) {
        std::cerr << "adapter-encode: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "adapter-encode: " << e.what() << "\n";
        return 2;
    }
}
