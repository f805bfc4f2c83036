// The main loop seen from outside: which byte sequences from the instrument
// start a capture, what the console shows for them, and which medium a
// capture goes to as cards and sticks come and go.
#include <gtest/gtest.h>

#include "capture.h"
#include "harness.h"

using namespace systest;
using namespace std::string_literals;

namespace {

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const auto &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

const Bytes kColour = colour_stream({0x21, 0xFF, 0x00, 0x10, 0x75});
const Bytes kBw = colour_stream({0x01, 0x80, 0xFF, 0x00, 0x20}, 0x33);

struct MarkerCase {
    const char *name;
    std::vector<Bytes> captures;  // what the instrument sends, one after the other
    Bytes file;                   // expected W0000000.BMP; empty: no file at all
    std::string console;          // a text the console must show
};

std::ostream &operator<<(std::ostream &o, const MarkerCase &c) { return o << c.name; }

class Marker : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(Marker, StartsOnlyOnSThenFF)
{
    const MarkerCase &c = GetParam();
    Scratch dir;
    fs::path card = make_card(dir.path());
    std::vector<std::string> args{"--card", card.string(), "--state", (dir / "state").string()};
    for (size_t i = 0; i < c.captures.size(); ++i) {
        fs::path f = dir / ("c" + std::to_string(i));
        write_file(f, c.captures[i]);
        args.insert(args.end(), {"--capture", f.string()});
    }
    BoardRun r = run_board(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(r.shows(c.console)) << r.console;
    if (c.file.empty()) {
        EXPECT_TRUE(card_files(card).empty());
        EXPECT_EQ(read_state(dir / "state")["gp44"], 0u) << "a capture that wrote nothing took a number";
    } else {
        ASSERT_EQ(card_files(card), std::vector<std::string>{"W0000000.BMP"}) << r.console;
        EXPECT_EQ(card_read(card, "W0000000.BMP"), c.file);
        EXPECT_EQ(read_state(dir / "state")["gp44"], 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scanner, Marker,
    ::testing::Values(
        MarkerCase{"Colour", {make_capture(0, kColour)}, capture::decode_colour_bmp(kColour), "\nB\x00\nC\nColor -> 0\n"s},
        MarkerCase{"BlackWhiteAfterDoubleS", {cat({{'S'}, make_capture(1, kBw)})}, capture::decode_bw_bmp(kBw),
                   "\nB\x01\nC\nB/W -> 0\n"s},
        // A 0xFF is a byte like any other: it is echoed, and before 'S' it
        // is no marker.
        MarkerCase{"FFThenS", {cat({{0xFF, 'S', 0x00}, kColour})}, {}, "\n\nA\n\xFFS\x00"s},
        MarkerCase{"SOtherFF", {cat({{'S', 0x41, 0xFF, 0x00}, kColour})}, {}, "S\x41\xFF"s},
        // Type 3 writes nothing and takes no number; the next capture still
        // works and gets the first number.
        MarkerCase{"Type3", {make_capture(3, {0x21}), make_capture(0, kColour)}, capture::decode_colour_bmp(kColour),
                   "S\xFF\nB\x03\nC\nA\n"s},
        // The scan starts afresh after a capture: a 0xFF right after it
        // finds no 'S' before it, although the marker's 'S' came last.
        MarkerCase{"FFRightAfterCapture", {make_capture(0, kColour), cat({{0xFF, 0x00}, kColour})},
                   capture::decode_colour_bmp(kColour), "8 \nA\n\xFF"s}),
    [](const auto &info) { return std::string(info.param.name); });

// A capture with no medium: "No MEM", no file, no number taken; its bytes
// are scanned like any others. A card put in later takes the next capture
// under the first number.
TEST(MainLoop, CaptureWithoutMediumTakesNoNumber)
{
    Scratch dir;
    fs::path card = make_card(dir.path());
    write_file(dir / "a", make_capture(0, kColour));
    write_file(dir / "b", make_capture(0, kColour));
    BoardRun r = run_board(dir.path(), {"--card", card.string(), "--insert-card", "5000", "--no-vinculum", "--state",
                                        (dir / "state").string(), "--capture", (dir / "a").string(), "--capture",
                                        (dir / "b").string()});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(r.shows("\nA\nS\xFFNo MEM\n\nA\n\x00\x00"s)) << r.console;
    EXPECT_TRUE(r.shows("\nColor -> 0\n")) << r.console;
    EXPECT_EQ(card_files(card), std::vector<std::string>{"W0000000.BMP"});
    EXPECT_EQ(card_read(card, "W0000000.BMP"), capture::decode_colour_bmp(kColour));
    EXPECT_EQ(read_state(dir / "state")["gp44"], 1u);
}

// Medium selection. Everything moves at 2500 ms; the capture starts at
// 4000 ms; samples make a short file on either medium.
struct MediumCase {
    const char *name;
    bool card, stick;
    bool remove_card, pull_stick;
    const char *where;  // "card", "stick" or "none"
};

std::ostream &operator<<(std::ostream &o, const MediumCase &c) { return o << c.name; }

class Medium : public ::testing::TestWithParam<MediumCase> {};

TEST_P(Medium, CardWinsStickStandsIn)
{
    const MediumCase &c = GetParam();
    Scratch dir;
    Bytes payload = samples_stream(2, sample_values(32768));
    write_file(dir / "s.cap", make_capture(2, payload));
    std::vector<std::string> args{"--capture", (dir / "s.cap").string(), "--start", "4000"};
    fs::path card, stick = dir / "stick";
    if (c.card) {
        card = make_card(dir.path());
        args.insert(args.end(), {"--card", card.string()});
        if (c.remove_card) args.insert(args.end(), {"--remove-card", "2500"});
    }
    if (c.stick) {
        fs::create_directories(stick);
        args.insert(args.end(), {"--stick", stick.string()});
        if (c.pull_stick) args.insert(args.end(), {"--pull-stick", "2500"});
    }
    BoardRun r = run_board(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.errors;

    std::string where = c.where;
    std::string expected = capture::decode_csv(payload);
    if (c.card) {
        EXPECT_EQ(card_files(card).size(), where == "card" ? 1u : 0u);
    }
    if (c.stick) {
        EXPECT_EQ(stick_files(stick).size(), where == "stick" ? 1u : 0u);
    }
    if (where == "card") {
        EXPECT_EQ(card_read(card, "W0000000.CSV"), bytes_of(expected));
    }
    if (where == "stick") {
        EXPECT_EQ(read_file(stick / "W0000000.CSV"), bytes_of(expected));
    }
    EXPECT_EQ(r.shows("No MEM\n"), where == "none") << r.console;
    // The medium lamp shows the selection while the capture is taken.
    EXPECT_EQ(r.lamp_at(16, 3900), where == "none" ? 0 : 1);
    if (where == "none") {
        // It was on before the medium went.
        if (c.card || c.stick) {
            EXPECT_EQ(r.lamp_at(16, 2400), 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Selection, Medium,
                         ::testing::Values(MediumCase{"CardOnly", true, false, false, false, "card"},
                                           MediumCase{"StickOnly", false, true, false, false, "stick"},
                                           MediumCase{"BothCardWins", true, true, false, false, "card"},
                                           MediumCase{"CardRemovedStickTakesOver", true, true, true, false, "stick"},
                                           MediumCase{"BothRemoved", true, true, true, true, "none"},
                                           MediumCase{"Neither", false, false, false, false, "none"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Taken out and put back: the card is initialised again and takes the
// capture; a card that was not would not answer.
TEST(MainLoop, ReinsertedCardIsInitialisedAgain)
{
    Scratch dir;
    fs::path card = make_card(dir.path());
    write_file(dir / "c.cap", make_capture(0, kColour));
    BoardRun r = run_board(dir.path(), {"--card", card.string(), "--no-vinculum", "--remove-card", "2000",
                                        "--insert-card", "3000", "--capture", (dir / "c.cap").string(), "--start",
                                        "5000"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.lamp_at(16, 1900), 1);
    EXPECT_EQ(r.lamp_at(16, 2500), 0);
    EXPECT_EQ(r.lamp_at(16, 4900), 1);
    EXPECT_EQ(card_files(card), std::vector<std::string>{"W0000000.BMP"}) << r.console;
    EXPECT_EQ(card_read(card, "W0000000.BMP"), capture::decode_colour_bmp(kColour));
    std::string fsck;
    EXPECT_EQ(card_fsck(card, &fsck), 0) << fsck;
}

}  // namespace

namespace {

// A marker and then silence: the board gives the type byte up, serves the
// buttons again, and the next capture keeps its own first byte.
TEST(MainLoop, MarkerThenSilenceDoesNotStall)
{
    Scratch dir;
    fs::path card = make_card(dir.path());
    write_file(dir / "marker", {'S', 0xFF});
    write_file(dir / "c.cap", make_capture(0, kColour));
    BoardRun r = run_board(dir.path(), {"--card", card.string(), "--no-vinculum", "--state", (dir / "state").string(),
                                        "--capture", (dir / "marker").string(), "--press", "1@8000", "--send-at",
                                        "10000:" + (dir / "c.cap").string()});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(r.shows("\nB\nno type byte: capture stopped arriving\n\nC\nA\n")) << r.console;
    EXPECT_EQ(r.commands(), (Bytes{0x02, 0x05}));
    EXPECT_EQ(card_files(card), std::vector<std::string>{"W0000000.BMP"}) << r.console;
    EXPECT_EQ(card_read(card, "W0000000.BMP"), capture::decode_colour_bmp(kColour));
    EXPECT_EQ(read_state(dir / "state")["gp44"], 1u);
}

}  // namespace
