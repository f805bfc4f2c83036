// Captures become files: every token kind of both picture formats, both
// sample layouts, the pacing, streams that are short, long, silent or land
// on a taken name, compared whole with the independent decoder; pictures
// also read back with an image library.
#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>

#include "capture.h"
#include "harness.h"
#include "image.h"

using namespace systest;
using namespace std::string_literals;

namespace {

struct Case {
    std::string name;
    uint8_t type;
    Bytes payload;  // after the type byte
};

Bytes repeat(size_t n, uint8_t b) { return Bytes(n, b); }

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const auto &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

std::string file_name(size_t i, uint8_t type)
{
    char n[32];
    std::snprintf(n, sizeof n, "W%07zu.%s", i, type == 2 ? "CSV" : "BMP");
    return n;
}

Bytes expected_file(const Case &c)
{
    if (c.type == 0) return capture::decode_colour_bmp(c.payload);
    if (c.type == 1) return capture::decode_bw_bmp(c.payload);
    return bytes_of(capture::decode_csv(c.payload));
}

// One power-on, the cases played one after the other onto one card; each
// file is compared whole, and the spaces the board sent are counted
// against the pacing every stream asks for.
struct Session {
    BoardRun run;
    fs::path card;
};

Session play(const Scratch &dir, const std::vector<Case> &cases, std::vector<std::string> extra = {})
{
    Session s;
    s.card = make_card(dir.path());
    std::vector<std::string> args{"--card", s.card.string(), "--no-vinculum"};
    for (size_t i = 0; i < cases.size(); ++i) {
        fs::path f = dir / ("c" + std::to_string(i) + ".cap");
        write_file(f, make_capture(cases[i].type, cases[i].payload));
        args.insert(args.end(), {"--capture", f.string()});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    s.run = run_board(dir.path(), args);
    return s;
}

void check_files(const Session &s, const std::vector<Case> &cases)
{
    ASSERT_EQ(s.run.status, 0) << s.run.errors;
    std::vector<std::string> names;
    for (size_t i = 0; i < cases.size(); ++i) names.push_back(file_name(i, cases[i].type));
    ASSERT_EQ(card_files(s.card), names) << s.run.console;
    size_t spaces = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Bytes got = card_read(s.card, names[i]), want = expected_file(cases[i]);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "first difference at byte "
                                 << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
        EXPECT_EQ(s.run.report.count("capture" + std::to_string(i) + "_sent"), 1u) << "capture not logged";
        EXPECT_EQ(s.run.report.count("capture" + std::to_string(i) + "_abandoned"), 0u) << "the pacing stalled";
        spaces += capture::pacing_points(cases[i].type, cases[i].payload).size();
    }
    EXPECT_EQ(s.run.spaces(), spaces);
    EXPECT_LT(s.run.number("fifo_peak"), 2300);
    std::string fsck;
    EXPECT_EQ(card_fsck(s.card, &fsck), 0) << fsck;
}

// Picture data bytes, never 0xFF.
Bytes picture_bytes(size_t n, uint32_t seed)
{
    Bytes b = sample_values(n, seed);
    for (auto &v : b)
        if (v == 0xFF) v = 0x3C;
    return b;
}

// Tokens whose runs straddle block ends: counted from the byte after the
// parameter, the first run's count bytes are the 2040th and 2041st, the
// second run's escape is the 4080th.
Bytes straddling_runs(uint8_t data)
{
    return cat({repeat(2038, data), {0xFF, 0x01, 0x00}, repeat(2038, static_cast<uint8_t>(data + 0x11)),
                {0xFF, 0x00, 0x40, 0x21}});
}

void print_figure(const char *what, double value)
{
    std::printf("[ figure   ] %s %.3f\n", what, value);
    ::testing::Test::RecordProperty(what, std::to_string(value));
}

TEST(Capture, ColourTokens)
{
    Scratch dir;
    const std::vector<Case> cases{
        {"OnlyEndToken", 0, colour_stream({}, 0xA5)},
        // 0xFE not after 0xFF is data: white, then black.
        {"PlainBytes", 0, colour_stream({0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0xFE, 0x00})},
        {"Runs", 0, colour_stream({0x75, 0xFF, 0x00, 0x03, 0xFF, 0x01, 0x00, 0xFF, 0x00, 0x00, 0x12})},
        {"LiteralFFThenRun", 0, colour_stream({0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x21})},
        // Index 15 is drawn as entry 13.
        {"Index15", 0, colour_stream({0x0F, 0xF0, 0x1F, 0xEF, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x05})},
        {"RunAtTheStart", 0, colour_stream({0xFF, 0x00, 0x10, 0x21})},
        // A run's low count byte may be 0xFF or 0xFE.
        {"CountBytesFFAndFE", 0, colour_stream({0x34, 0xFF, 0x00, 0xFF, 0x56, 0xFF, 0x00, 0xFE})},
        {"RunsStraddleBlocks", 0, colour_stream(straddling_runs(0x21))},
        // The end byte is the 2040th: a space follows it.
        {"EndByteEndsABlock", 0, colour_stream(repeat(2038, 0x43))},
        {"FullPicture", 0, colour_stream(picture_bytes(153600, 5), 0x07)},
        // Three runs of 65,023 pairs: far more than a screen, cut off.
        {"LongStreamCutOff", 0, colour_stream({0x21, 0xFF, 0xFD, 0xFF, 0x43, 0xFF, 0xFD, 0xFF, 0x65, 0xFF, 0xFD, 0xFF})},
    };
    Session s = play(dir, cases);
    check_files(s, cases);
    // The writer's console marks, the parameter byte raw among them.
    EXPECT_TRUE(s.run.shows("\nColor -> 0\n\nSD-MEM\n1 2 3 4 5 \xA5 6 x7 8 \nA\n"s)) << s.run.console;
    EXPECT_EQ(s.run.lamp_at(18, 1e9), 0);

    // Figures: time from the picture's last byte to the file being closed
    // (the activity lamp going off), the longest wait for a space.
    double end = s.run.number("capture9_end_ms");
    double closed = 0;
    for (auto [ms, level] : s.run.lamp(18))
        if (level == 0 && ms > end && closed == 0) closed = ms;
    print_figure("end_token_to_close_ms", closed - end);
    print_figure("instrument_longest_wait_ms", s.run.number("instrument_longest_wait_ms"));
    print_figure("fifo_peak", s.run.number("fifo_peak"));
}

TEST(Capture, BlackWhiteTokens)
{
    Scratch dir;
    const std::vector<Case> cases{
        {"OnlyEndToken", 1, colour_stream({}, 0xA5)},
        {"PlainBytes", 1, colour_stream({0x01, 0x80, 0xFE, 0x00, 0x5A})},
        {"LiteralFFThenRun", 1, colour_stream({0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x01})},
        {"ZeroRun", 1, colour_stream({0x0F, 0xFF, 0x00, 0x00, 0xF0})},
        {"WhiteRowFromALeadingRun", 1, colour_stream({0xFF, 0x00, 0x50, 0x01})},
        {"CountBytesFFAndFE", 1, colour_stream({0x33, 0xFF, 0x00, 0xFF, 0x0C, 0xFF, 0x00, 0xFE})},
        {"RunsStraddleBlocks", 1, colour_stream(straddling_runs(0x11))},
        {"EndByteEndsABlock", 1, colour_stream(repeat(2038, 0x81))},
        {"FullPicture", 1, colour_stream(picture_bytes(38400, 9))},
        // One run of 65,023 bytes is 520,184 pixels: cut off.
        {"LongStreamCutOff", 1, colour_stream({0x55, 0xFF, 0xFD, 0xFF})},
    };
    Session s = play(dir, cases);
    check_files(s, cases);
    // The parameter byte is not shown.
    EXPECT_TRUE(s.run.shows("\nB/W -> 0\n\n5Y\n6\n7\nA\n"s)) << s.run.console;
    EXPECT_FALSE(s.run.shows("\xA5"s)) << s.run.console;
}

TEST(Capture, SampleLayouts)
{
    Scratch dir;
    Bytes four = sample_values(65536, 11), two = sample_values(32768, 12);
    std::copy_n(Bytes{0, 7, 200, 255}.begin(), 4, four.begin());
    std::copy_n(Bytes{1, 2, 0xFF, 0xFE}.begin(), 4, two.begin());
    // Every value once, so that each one's digits are checked.
    std::iota(four.begin() + 4, four.begin() + 260, uint8_t{0});
    four.back() = 0xFE;
    const std::vector<Case> cases{
        {"FourColumns", 2, samples_stream(4, four)},
        {"TwoColumns", 2, samples_stream(2, two)},
        {"LayoutZeroIsTwoColumns", 2, samples_stream(0, sample_values(32768, 13))},
        {"LayoutThreeIsTwoColumns", 2, samples_stream(3, sample_values(32768, 14))},
    };
    Session s = play(dir, cases);
    check_files(s, cases);

    // Told plainly, apart from the decoder: sizes, first and last lines.
    std::string f4 = [&] { Bytes b = card_read(s.card, "W0000000.CSV"); return std::string(b.begin(), b.end()); }();
    std::string f2 = [&] { Bytes b = card_read(s.card, "W0000001.CSV"); return std::string(b.begin(), b.end()); }();
    EXPECT_EQ(f4.size(), 278528u);
    EXPECT_EQ(f2.size(), 147456u);
    EXPECT_EQ(f4.substr(0, 17), "000;007;200;255\r\n");
    EXPECT_EQ(f2.substr(0, 18), "001;002\r\n255;254\r\n");
    EXPECT_EQ(f4.substr(f4.size() - 5), "254\r\n");
    EXPECT_EQ(std::count(f4.begin(), f4.end(), '\n'), 16384);
    EXPECT_EQ(std::count(f2.begin(), f2.end(), '\n'), 16384);
    EXPECT_TRUE(s.run.shows("\nCSV -> 0\n\x04\n11\n12\n13\n14\nA\n"s)) << s.run.console;
    EXPECT_TRUE(s.run.shows("\nCSV -> 1\n\x02\n11\n12\n13\n14\nA\n"s)) << s.run.console;
}

// A capture that stops arriving is completed after 5 s of silence, and the
// board goes on: a picture is padded, samples keep the whole lines that
// arrived (the half line at the end is dropped), and the next captures work.
TEST(Capture, SilentStreamsAreCompleted)
{
    Scratch dir;
    Bytes picture = {0x00, 0x21, 0x43, 0xFF, 0x00};  // stops inside a run token
    Bytes samples = samples_stream(4, sample_values(2002, 21));
    Bytes bw = colour_stream({0x01, 0x02});
    write_file(dir / "samples.cap", make_capture(2, samples));
    write_file(dir / "bw.cap", make_capture(1, bw));
    Session s = play(dir, {{"Picture", 0, picture}},
                     {"--send-at", "12000:" + (dir / "samples.cap").string(), "--send-at",
                      "20000:" + (dir / "bw.cap").string(), "--press", "2@11000"});
    ASSERT_EQ(s.run.status, 0) << s.run.errors;
    ASSERT_EQ(card_files(s.card), (std::vector<std::string>{"W0000000.BMP", "W0000001.CSV", "W0000002.BMP"}))
        << s.run.console;
    EXPECT_EQ(card_read(s.card, "W0000000.BMP"), capture::decode_colour_bmp(picture));
    EXPECT_EQ(card_read(s.card, "W0000001.CSV"), bytes_of(capture::decode_csv(samples)));
    EXPECT_EQ(card_read(s.card, "W0000001.CSV").size(), 500u * 17);
    EXPECT_EQ(card_read(s.card, "W0000002.BMP"), capture::decode_bw_bmp(bw));
    const std::string note = "\ncapture stopped arriving: file completed\n";
    size_t first = s.run.console.find(note);
    ASSERT_NE(first, std::string::npos) << s.run.console;
    EXPECT_NE(s.run.console.find(note, first + 1), std::string::npos) << s.run.console;
    // The loop went on: the button pressed after the picture gave up.
    EXPECT_EQ(s.run.commands(), (Bytes{0x02, 0x06}));
    std::string fsck;
    EXPECT_EQ(card_fsck(s.card, &fsck), 0) << fsck;
}

// A name left on the card (the counter was reset): the writer takes the
// next number, and the file that was there stays as it was.
TEST(Capture, TakenNameMovesToTheNextNumber)
{
    Scratch dir;
    fs::path card = make_card(dir.path());
    Bytes old = bytes_of("an older picture");
    card_put(card, "W0000000.BMP", old);
    card_put(card, "W0000001.BMP", old);
    Bytes payload = colour_stream({0x21, 0xFF, 0x00, 0x08});
    write_file(dir / "c.cap", make_capture(0, payload));
    fs::path state = dir / "state";
    BoardRun r = run_board(dir.path(), {"--card", card.string(), "--no-vinculum", "--state", state.string(),
                                        "--capture", (dir / "c.cap").string()});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(card_files(card), (std::vector<std::string>{"W0000000.BMP", "W0000001.BMP", "W0000002.BMP"}));
    EXPECT_EQ(card_read(card, "W0000000.BMP"), old);
    EXPECT_EQ(card_read(card, "W0000001.BMP"), old);
    EXPECT_EQ(card_read(card, "W0000002.BMP"), capture::decode_colour_bmp(payload));
    EXPECT_EQ(read_state(state)["gp44"], 3u);
    EXPECT_TRUE(r.shows("\nw0000000.bmp to w0000001.bmp exist\n\nColor -> 2\n")) << r.console;
    std::string fsck;
    EXPECT_EQ(card_fsck(card, &fsck), 0) << fsck;
}

// A user's way: a picture made with adapter-pattern, encoded with
// adapter-encode, taken by the board, and the BMP read back with the image
// library shows every pixel in its nearest table colour.
TEST(Capture, EncodedPictureRoundTrip)
{
    Scratch dir;
    std::string out;
    ASSERT_EQ(shell(std::string(ADAPTER_PATTERN) + " colour " + (dir / "p.png").string(), &out), 0) << out;
    ASSERT_EQ(shell(std::string(ADAPTER_ENCODE) + " colour " + (dir / "p.png").string() + " -o " +
                        (dir / "p.cap").string(),
                    &out),
              0)
        << out;
    Bytes cap = read_file(dir / "p.cap");
    ASSERT_GT(cap.size(), 3u);
    Case c{"Encoded", 0, Bytes(cap.begin() + 3, cap.end())};
    Session s = play(dir, {c});
    check_files(s, {c});

    toolcommon::Image original, back;
    std::string err;
    ASSERT_TRUE(toolcommon::load_image((dir / "p.png").string(), original, &err)) << err;
    ASSERT_TRUE(toolcommon::decode_bmp(card_read(s.card, "W0000000.BMP"), back, &err)) << err;
    ASSERT_EQ(back.width(), 640);
    ASSERT_EQ(back.height(), 480);
    long wrong = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            wrong += !(back.at(x, y) == toolcommon::kColourTable[toolcommon::nearest_colour(original.at(x, y))]);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
