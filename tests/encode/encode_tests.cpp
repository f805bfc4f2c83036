// adapter-encode and adapter-pattern as users run them, judged by the
// reference decoder and by stb as an independent image reader.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "capture.h"
#include "image.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb_image.h>
#include <stb_image_write.h>
#pragma GCC diagnostic pop

// POSIX leaves this declaration to the program; it is handed to posix_spawn so the tools inherit
// the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Rgb = std::array<uint8_t, 3>;

struct ToolRun {
    // Stays -1 when the tool could not be started, and is also -1 when a signal ended it, so no
    // exit code can be mistaken for either.
    int status = -1;
    std::string err;
};

// Gives each test an empty directory of its own and the means to run the two tools in it.
class Tools : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name together keep concurrent runs apart. gtest puts a slash in the
        // names of parameterised tests, which would turn into a nested directory, so it is
        // replaced.
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name)
            if (c == '/') c = '-';
        dir_ = fs::path(::testing::TempDir()) / ("encode-" + std::to_string(::getpid()) + "-" + name);
        // Process ids are reused, so an earlier run that never reached TearDown may have left this
        // directory behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Starts the tool without a shell, so arguments arrive exactly as given, and waits for it to
    // end. The tool must be a path, because posix_spawn does not search PATH.
    ToolRun run(const char* tool, std::vector<std::string> args) const {
        const std::string out = path("tool.stdout"), err = path("tool.stderr");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv{const_cast<char*>(tool)};
        // argv points into the strings of args, so args must not change before posix_spawn has
        // returned. The list must end with a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        ToolRun r;
        if (posix_spawn(&pid, tool, &fa, nullptr, argv.data(), environ) == 0) {
            int ws = 0;
            // Waiting comes before the read of stderr; the text would otherwise be incomplete, and
            // the child would be left as a zombie.
            waitpid(pid, &ws, 0);
            r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        const Bytes e = capture::read_file(err);
        r.err.assign(e.begin(), e.end());
        // Both output files go away again, so that files_in_dir() counts just what the test and
        // the tool left.
        fs::remove(out);
        fs::remove(err);
        return r;
    }
    ToolRun encode(std::vector<std::string> args) const { return run(ADAPTER_ENCODE, std::move(args)); }
    ToolRun pattern(std::vector<std::string> args) const { return run(ADAPTER_PATTERN, std::move(args)); }

    // Encodes and returns the capture, which must start with 'S' 0xFF type.
    Bytes capture_of(std::vector<std::string> args, uint8_t type) const {
        args.push_back("-o");
        args.push_back(path("out.cap"));
        const ToolRun r = encode(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // An empty result tells the caller that the tool failed. Callers that index the capture
        // must check for it first, because the failure above does not stop them.
        if (r.status != 0) return {};
        Bytes cap = capture::read_file(path("out.cap"));
        EXPECT_GE(cap.size(), 4u);
        EXPECT_EQ(cap[0], 'S');
        EXPECT_EQ(cap[1], 0xFF);
        EXPECT_EQ(cap[2], type);
        return cap;
    }

    // Counts the direct entries of the directory; the test for refusals compares it before and
    // after a run.
    size_t files_in_dir() const {
        return size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    fs::path dir_;
};

// Drops the three header bytes, leaving the parameter byte at index 0 as the decoders expect. The
// capture must hold at least three bytes.
Bytes payload_of(const Bytes& cap) { return Bytes(cap.begin() + 3, cap.end()); }

struct Picture {
    int w = 0, h = 0;
    std::vector<Rgb> px;
    // Rows run from the top, left to right; the coordinates are not checked.
    Rgb at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }
};

// Reads any picture through stb, the independent reader.
Picture stb_read(const std::string& file) {
    Picture p;
    int n = 0;
    // Asks for three channels whatever the file holds, so grey or alpha input still gives RGB
    // triples.
    stbi_uc* d = stbi_load(file.c_str(), &p.w, &p.h, &n, 3);
    // An unreadable file gives a picture without pixels; callers notice by the size or the pixel
    // comparison.
    if (!d) return p;
    for (int i = 0; i < p.w * p.h; ++i) p.px.push_back({d[3 * i], d[3 * i + 1], d[3 * i + 2]});
    stbi_image_free(d);
    return p;
}

void stb_write(const std::string& file, const Picture& p) {
    Bytes raw;
    for (const auto& c : p.px) raw.insert(raw.end(), c.begin(), c.end());
    // The extension picks the writer. Another extension leaves ok at 0 and fails the assertion,
    // which returns from this function but not from the calling test.
    int ok = 0;
    if (file.ends_with(".png")) ok = stbi_write_png(file.c_str(), p.w, p.h, 3, raw.data(), p.w * 3);
    if (file.ends_with(".bmp")) ok = stbi_write_bmp(file.c_str(), p.w, p.h, 3, raw.data());
    if (file.ends_with(".jpg")) ok = stbi_write_jpg(file.c_str(), p.w, p.h, 3, raw.data(), 90);
    ASSERT_TRUE(ok) << file;
}

// Picks the entry with the smallest squared RGB distance. The strict comparison keeps the lower
// index on a tie, and just entries 0 to 14 are candidates, so index 15 is never expected from the
// encoder.
Rgb nearest_table_colour(Rgb c) {
    long best = -1;
    Rgb pick{};
    for (size_t i = 0; i < 15; ++i) {
        long d = 0;
        for (size_t k = 0; k < 3; ++k) {
            const long diff = long(c[k]) - capture::kPalette[i][k];
            d += diff * diff;
        }
        if (best < 0 || d < best) {
            best = d;
            pick = capture::kPalette[i];
        }
    }
    return pick;
}

// Advances the caller's state and drops its low 8 bits, which in a generator modulo a power of two
// repeat after at most 256 steps.
uint32_t lcg(uint32_t& s) {
    s = s * 1103515245u + 12345u;
    return s >> 8;
}

// The same seed gives the same picture on any compiler: the three calls stand in a braced list,
// which is evaluated left to right.
Picture noise(uint32_t seed) {
    Picture p{640, 480, {}};
    for (int i = 0; i < 640 * 480; ++i)
        p.px.push_back({uint8_t(lcg(seed)), uint8_t(lcg(seed)), uint8_t(lcg(seed))});
    return p;
}

Picture filled(int w, int h, Rgb c) { return Picture{w, h, std::vector<Rgb>(size_t(w * h), c)}; }

// Decoded BMP must be one stb reads as 640x480 with the expected pixels.
void expect_bmp_pixels(const std::string& bmp_file, const std::function<Rgb(int, int)>& expected) {
    const Picture got = stb_read(bmp_file);
    ASSERT_EQ(got.w, 640);
    ASSERT_EQ(got.h, 480);
    // Counts all wrong pixels but reports the first three, so a picture that is wrong throughout
    // does not flood the log.
    int wrong = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            if (got.at(x, y) != expected(x, y) && ++wrong <= 3)
                ADD_FAILURE() << "pixel " << x << "," << y;
    EXPECT_EQ(wrong, 0);
}

TEST_F(Tools, ColourRoundTripsThroughEveryInputFormat) {
    ASSERT_EQ(pattern({"colour", path("pattern.png")}).status, 0);
    const Picture pat = stb_read(path("pattern.png"));
    struct Case {
        const char* file;
        Picture pic;
    };
    for (const Case& c : {Case{"pattern.png", pat}, Case{"noise.bmp", noise(1)}, Case{"noise.jpg", noise(2)}}) {
        SCOPED_TRACE(c.file);
        // The pattern tool has already written pattern.png, so just the noise pictures are saved
        // here.
        if (c.pic.px != pat.px) stb_write(path(c.file), c.pic);
        const Picture source = stb_read(path(c.file));   // JPEG: the decoded pixels
        const Bytes cap = capture_of({"colour", path(c.file), "--param", "7"}, 0);
        ASSERT_FALSE(cap.empty());
        // The header is 'S', 0xFF and the type, so the parameter is byte 3 and the tokens start at
        // byte 4.
        EXPECT_EQ(cap[3], 7);
        EXPECT_EQ(cap.end()[-2], 0xFF);
        EXPECT_EQ(cap.end()[-1], 0xFE);
        // 153,600 is 640 * 480 pixels at two to a byte. With indices of at most 14 no data byte is
        // 0xFF, so the plain coding has nothing to double.
        EXPECT_LE(cap.size(), 4u + 153600u + 2u);                 // never longer than plain
        // The count excludes the parameter byte as well as the three header bytes, hence 4. A
        // smaller count would mean an end token before the last two bytes.
        EXPECT_EQ(capture::bytes_taken(0, payload_of(cap)), cap.size() - 4);   // end token is last
        capture::write_file(path("decoded.bmp"), capture::decode_colour_bmp(payload_of(cap)));
        expect_bmp_pixels(path("decoded.bmp"), [&](int x, int y) { return nearest_table_colour(source.at(x, y)); });
    }
}

TEST_F(Tools, PatternPictureCompressesButIsNotTrivial) {
    ASSERT_EQ(pattern({"colour", path("c.png")}).status, 0);
    ASSERT_EQ(pattern({"bw", path("b.png")}).status, 0);
    const Bytes colour = capture_of({"colour", path("c.png")}, 0);
    const Bytes bw = capture_of({"bw", path("b.png")}, 1);
    // 153,606 is the plain capture: 4 bytes up to the parameter, 153,600 of data and 2 for the
    // end. The black and white one is 4 + 38,400 + 2 = 38,406.
    EXPECT_LT(colour.size(), 153606u / 2);
    EXPECT_GT(colour.size(), 2040u * 3);   // several pacing blocks
    EXPECT_LT(bw.size(), 38406u);
    EXPECT_GT(bw.size(), 2040u * 3);
}

TEST_F(Tools, BwFollowsTheThreshold) {
    // Grey pixels, so luminance is the grey value itself; a black band makes
    // 0xFF bytes and runs of them.
    Picture grey{640, 480, {}};
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            // The top 40 rows are 40 * 80 = 3200 bytes that turn into 0xFF at any threshold above
            // 0; below them the formula runs through the grey values.
            const uint8_t v = y < 40 ? 0 : uint8_t((x * 7 + y * 3) % 256);
            grey.px.push_back({v, v, v});
        }
    stb_write(path("grey.png"), grey);
    // A pixel is black when its value is below the threshold: 0 makes none black, 1 just the value
    // 0, and 256 all of them.
    for (int threshold : {0, 1, 128, 200, 256}) {
        SCOPED_TRACE(threshold);
        const Bytes cap = capture_of({"bw", path("grey.png"), "--threshold", std::to_string(threshold)}, 1);
        ASSERT_FALSE(cap.empty());
        EXPECT_EQ(cap[3], 0);
        // The worst case is a picture whose 38,400 bytes are all 0xFF and doubled.
        EXPECT_LE(cap.size(), 4u + 2u * 38400u + 2u);
        capture::write_file(path("decoded.bmp"), capture::decode_bw_bmp(payload_of(cap)));
        expect_bmp_pixels(path("decoded.bmp"), [&](int x, int y) {
            const uint8_t v = grey.at(x, y)[0] < threshold ? 0 : 255;
            return Rgb{v, v, v};
        });
    }
}

TEST_F(Tools, BwPatternRoundTrips) {
    ASSERT_EQ(pattern({"bw", path("b.png")}).status, 0);
    const Picture src = stb_read(path("b.png"));
    // 255 as the parameter is stored as a bare 0xFF and must not be doubled or read as an escape,
    // since tokens start after it.
    const Bytes cap = capture_of({"bw", path("b.png"), "--param", "255"}, 1);
    ASSERT_FALSE(cap.empty());
    EXPECT_EQ(cap[3], 255);
    capture::write_file(path("decoded.bmp"), capture::decode_bw_bmp(payload_of(cap)));
    expect_bmp_pixels(path("decoded.bmp"), [&](int x, int y) {
        // No threshold is passed, so this pins the default of 128.
        const uint8_t v = src.at(x, y)[0] < 128 ? 0 : 255;
        return Rgb{v, v, v};
    });
}

TEST_F(Tools, UniformPicturesCodeToAFewBytes) {
    struct Case {
        const char* mode;
        Rgb colour;
        Bytes tokens;   // after the parameter byte
    };
    // Expected streams, checked by their sums. Colour from entry 0 needs 65,023 + 65,023 + 0x5C02
    // (23,554) = 153,600 repeats; another entry sends one literal and ends with 0x5C01. White is
    // 0x9600 = 38,400 repeats of the starting zero byte; black is a doubled 0xFF and 0x95FF =
    // 38,399 repeats.
    const std::vector<Case> cases{
        // Entry 0 is the decoder's starting pair: 153,600 repeats, 3 tokens.
        {"colour", {160, 160, 160}, {0xFF, 0xFD, 0xFF, 0xFF, 0xFD, 0xFF, 0xFF, 0x5C, 0x02, 0xFF, 0xFE}},
        // Halfway between entries 0 and 1: the tie goes to entry 0.
        {"colour", {143, 143, 143}, {0xFF, 0xFD, 0xFF, 0xFF, 0xFD, 0xFF, 0xFF, 0x5C, 0x02, 0xFF, 0xFE}},
        {"colour", {255, 255, 0}, {0x55, 0xFF, 0xFD, 0xFF, 0xFF, 0xFD, 0xFF, 0xFF, 0x5C, 0x01, 0xFF, 0xFE}},
        {"colour", {3, 2, 1}, {0x22, 0xFF, 0xFD, 0xFF, 0xFF, 0xFD, 0xFF, 0xFF, 0x5C, 0x01, 0xFF, 0xFE}},
        {"bw", {255, 255, 255}, {0xFF, 0x96, 0x00, 0xFF, 0xFE}},
        {"bw", {0, 0, 0}, {0xFF, 0xFF, 0xFF, 0x95, 0xFF, 0xFF, 0xFE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.colour[0]));
        stb_write(path("flat.png"), filled(640, 480, c.colour));
        const bool colour = std::string(c.mode) == "colour";
        const Bytes cap = capture_of({c.mode, path("flat.png")}, colour ? 0 : 1);
        ASSERT_FALSE(cap.empty());
        EXPECT_EQ(Bytes(cap.begin() + 4, cap.end()), c.tokens);
        const Bytes bmp = colour ? capture::decode_colour_bmp(payload_of(cap)) : capture::decode_bw_bmp(payload_of(cap));
        const Rgb want = colour ? nearest_table_colour(c.colour) : (c.colour[0] ? Rgb{255, 255, 255} : Rgb{0, 0, 0});
        size_t wrong = 0;
        // The BMP stores blue first, so the bytes are swapped before comparing. Mismatches are
        // counted and reported once, not pixel by pixel.
        for (size_t i = capture::kBmpHeaderSize; i < bmp.size(); i += 3)
            wrong += Rgb{bmp[i + 2], bmp[i + 1], bmp[i]} != want;
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(Tools, SamplesRawAndText) {
    Bytes raw(65536);
    // Multiplying by 37, which is odd, takes each block of 256 through all byte values, 0xFF
    // included; i / 256 shifts the sequence from block to block, so a misplaced block would show.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 37 + i / 256);
    capture::write_file(path("raw.bin"), raw);
    const Bytes cap4 = capture_of({"samples", path("raw.bin"), "--columns", "4"}, 2);
    // The exact size shows that samples are stored as they are: no doubled 0xFF, no runs and no
    // end token.
    ASSERT_EQ(cap4.size(), 4u + 65536u);
    EXPECT_EQ(cap4[3], 4);
    EXPECT_EQ(Bytes(cap4.begin() + 4, cap4.end()), raw);
    EXPECT_EQ(capture::decode_csv(payload_of(cap4)).size(), 278528u);

    // Text with CR LF endings, padding blanks and no final newline.
    std::string text;
    for (int i = 0; i < 32768; ++i) {
        text += (i == 5 ? " 255\t" : std::to_string(i % 256)) + "\r\n";
    }
    // Removes the last CR LF, leaving 32,768 values of which the last has no line ending.
    text.erase(text.size() - 2);
    capture::write_file(path("two.txt"), text);
    const Bytes cap2 = capture_of({"samples", path("two.txt"), "--columns=2"}, 2);
    ASSERT_EQ(cap2.size(), 4u + 32768u);
    EXPECT_EQ(cap2[3], 2);
    const std::string csv = capture::decode_csv(payload_of(cap2));
    // The sixth value is the padded 255, so it stands second on the third line, where a plain
    // count would give 005.
    EXPECT_EQ(csv.substr(0, 27), "000;001\r\n002;003\r\n004;255\r\n");
    EXPECT_EQ(csv.substr(csv.size() - 9), "254;255\r\n");
}

TEST_F(Tools, RefusalsExit2AndWriteNothing) {
    stb_write(path("wide.png"), filled(641, 480, {0, 0, 0}));
    stb_write(path("ok.png"), filled(640, 480, {0, 0, 0}));
    capture::write_file(path("notapicture.png"), std::string("hello\n"));
    std::string lines;
    // One line short of the 32,768 that two columns need. Adding two lines makes the file one too
    // long, while adding one bad line makes the length right, so just the value can be at fault.
    for (int i = 0; i < 32767; ++i) lines += "1\n";
    capture::write_file(path("short.txt"), lines);
    capture::write_file(path("long.txt"), lines + "1\n1\n");
    capture::write_file(path("big.txt"), lines + "256\n");
    capture::write_file(path("word.txt"), lines + "x1\n");
    capture::write_file(path("hole.txt"), "1\n\n" + lines.substr(4));
    capture::write_file(path("raw.bin"), Bytes(32767, 0));
    struct Case {
        std::vector<std::string> args;
        std::string names;   // the file or option the reason must name
    };
    const std::vector<Case> cases{
        {{"colour", path("wide.png")}, "wide.png"},
        {{"bw", path("wide.png")}, "wide.png"},
        {{"colour", path("notapicture.png")}, "notapicture.png"},
        {{"colour", path("missing.png")}, "missing.png"},
        {{"samples", path("short.txt"), "--columns", "2"}, "short.txt"},
        {{"samples", path("long.txt"), "--columns", "2"}, "long.txt"},
        {{"samples", path("big.txt"), "--columns", "2"}, "big.txt"},
        {{"samples", path("word.txt"), "--columns", "2"}, "word.txt"},
        {{"samples", path("hole.txt"), "--columns", "2"}, "hole.txt"},
        {{"samples", path("raw.bin"), "--columns", "2"}, "raw.bin"},
        {{"samples", path("raw.bin"), "--columns", "3"}, "--columns"},
        {{"samples", path("raw.bin"), "--columns", "5"}, "--columns"},
        {{"colour", path("ok.png"), "--param", "256"}, "--param"},
        {{"bw", path("ok.png"), "--threshold", "-1"}, "--threshold"},
        {{"bw", path("ok.png"), "--threshold", "12x"}, "--threshold"},
        {{"colour", path("ok.png"), "--threshold", "5"}, "--threshold"},
        {{"colour", path("ok.png"), "--frobnicate"}, "--frobnicate"},
        {{"colour", path("ok.png"), "-x"}, "-x"},
        {{"colour", path("ok.png"), "extra.png"}, "MODE and INPUT"},
        {{"colour", path("ok.png"), "--param"}, "--param"},
        {{"sepia", path("ok.png")}, "sepia"},
    };
    // An output from before must survive a refused run unchanged, so the tool may not truncate it
    // before its input is accepted.
    capture::write_file(path("out.cap"), std::string("previous"));
    // Taken once all inputs and the old output exist; a file added later in the setup would make
    // the comparisons below fail.
    const size_t before = files_in_dir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names);
        auto args = c.args;
        // The output option goes last, so in the case that ends in --param it lands where the
        // value belongs, and the message must still name --param.
        args.insert(args.end(), {"-o", path("out.cap")});
        const ToolRun r = encode(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
        // One newline means the reason is a single line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(capture::read_file(path("out.cap")), Bytes({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
        EXPECT_EQ(files_in_dir(), before);   // no temporary left behind
    }
    // The loop above supplies -o throughout, so its absence is tried separately.
    const ToolRun no_out = encode({"colour", path("ok.png")});
    EXPECT_EQ(no_out.status, 2);
    EXPECT_NE(no_out.err.find("-o"), std::string::npos);
}

TEST_F(Tools, HelpNamesEveryOption) {
    for (const char* tool : {ADAPTER_ENCODE, ADAPTER_PATTERN}) {
        const std::string out = path("help.txt");
        // Just stdout is redirected, so help printed to stderr would leave the file empty and fail
        // the searches below.
        ASSERT_EQ(std::system((std::string(tool) + " --help > " + out).c_str()), 0);
        const Bytes b = capture::read_file(out);
        const std::string help(b.begin(), b.end());
        // One side is made a std::string so that the text is compared and not the two pointers.
        const std::vector<std::string> names =
            tool == std::string(ADAPTER_ENCODE)
                ? std::vector<std::string>{"-o FILE", "--param", "--threshold", "--columns", "--help", "example"}
                : std::vector<std::string>{"colour", "bw", "samples", "--count", "--help", "example"};
        for (const auto& n : names) EXPECT_NE(help.find(n), std::string::npos) << tool << " " << n;
    }
}

TEST_F(Tools, PatternsAreDeterministic) {
    // Samples must stay last: the check after the loop encodes the file "a" as that round leaves
    // it.
    for (std::string mode : {"colour", "bw", "samples"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(pattern({mode, path("a")}).status, 0);
        ASSERT_EQ(pattern({mode, path("b")}).status, 0);
        EXPECT_EQ(capture::read_file(path("a")), capture::read_file(path("b")));
    }
    // The default sample file is what a four-column capture needs.
    EXPECT_EQ(capture_of({"samples", path("a"), "--columns", "4"}, 2).size(), 4u + 65536u);
    ASSERT_EQ(pattern({"samples", path("few.txt"), "--count", "2040"}).status, 0);
    const Bytes few = capture::read_file(path("few.txt"));
    EXPECT_EQ(std::count(few.begin(), few.end(), '\n'), 2040);

    // A count of zero, a count given to a picture mode and an unknown mode: each must exit with 2,
    // print one line and create no file.
    for (const auto& args : {std::vector<std::string>{"samples", path("c.txt"), "--count", "0"},
                             std::vector<std::string>{"colour", path("c.txt"), "--count", "5"},
                             std::vector<std::string>{"plaid", path("c.txt")}}) {
        const ToolRun r = pattern(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(path("c.txt")));
    }
}

TEST_F(Tools, PngPreviewKeepsThePixels) {
    ASSERT_EQ(pattern({"colour", path("c.png")}).status, 0);
    const Bytes cap = capture_of({"colour", path("c.png")}, 0);
    const Bytes bmp = capture::decode_colour_bmp(payload_of(cap));
    capture::write_file(path("w0000001.bmp"), bmp);
    std::string why;
    ASSERT_TRUE(toolcommon::write_png_preview(path("w0000001.bmp"), path("w0000001.png"), &why)) << why;
    const Picture png = stb_read(path("w0000001.png"));
    ASSERT_EQ(png.w, 640);
    ASSERT_EQ(png.h, 480);
    for (size_t i = 0; i < png.px.size(); ++i) {
        // Pixel i of the PNG is compared with pixel i in file order, so this also requires the
        // decoder's BMP to store its top row first.
        const size_t o = capture::kBmpHeaderSize + 3 * i;
        ASSERT_EQ(png.px[i], (Rgb{bmp[o + 2], bmp[o + 1], bmp[o]})) << "pixel " << i;
    }

    // A bottom-up BMP from another writer reads the right way up.
    Picture marks = filled(640, 480, {10, 20, 30});
    // A single red pixel in the top left corner; a preview turned upside down would have it in the
    // bottom row.
    marks.px[0] = {255, 0, 0};
    stb_write(path("upright.bmp"), marks);
    ASSERT_TRUE(toolcommon::write_png_preview(path("upright.bmp"), path("upright.png"), &why)) << why;
    EXPECT_EQ(stb_read(path("upright.png")).px, marks.px);

    // A BMP cut short is refused by name, and no preview appears.
    capture::write_file(path("cut.bmp"), Bytes(bmp.begin(), bmp.begin() + 1000));
    EXPECT_FALSE(toolcommon::write_png_preview(path("cut.bmp"), path("cut.png"), &why));
    EXPECT_NE(why.find("cut.bmp"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(path("cut.png")));
}

}  // namespace
