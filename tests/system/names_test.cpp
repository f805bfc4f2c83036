// File numbers on a card full of taken names, and captures that stop
// early: through the runner, with cards made and checked by the standard
// tools.
#include <gtest/gtest.h>

#include <set>

#include "capture.h"
#include "harness.h"
#include "storage_helpers.h"

namespace systest {
namespace {

using namespace storage;

// Empty files named W%07u.<ext> for every number in `numbers`, copied to
// the card in one mcopy.
void put_names(const Scratch &dir, const fs::path &card, const std::vector<unsigned> &numbers, const char *ext)
{
    fs::path many = dir / (std::string("names_") + ext);
    fs::create_directories(many);
    for (unsigned n : numbers) write_file(many / file_name(n, ext), {});
    mtools(card, "mcopy", shell_quote(many.string()) + "/* ::");
}

std::vector<unsigned> range(unsigned from, unsigned to)
{
    std::vector<unsigned> v;
    for (unsigned n = from; n < to; n++) v.push_back(n);
    return v;
}

struct TakenCase {
    const char *label;
    std::vector<unsigned> taken;  // numbers with a .BMP file on the card
    unsigned counter;             // the counter at power-up
    unsigned expect;              // the number the capture gets
    const char *note;             // the console's note on the skipped names ("" none)
    std::vector<unsigned> csv;    // numbers with a .CSV file (other extension: not taken)
};

std::ostream &operator<<(std::ostream &o, const TakenCase &c) { return o << c.label; }

class TakenNames : public ::testing::TestWithParam<TakenCase> {};

// The capture is stored under the first free number at or above the
// counter, the console line names that number, the counter ends past it,
// nothing on the card is touched, and the instrument is asked for the
// picture within 2 s of its marker.
TEST_P(TakenNames, CaptureGetsTheFirstFreeNumber)
{
    const TakenCase &c = GetParam();
    Scratch dir;
    fs::path card = make_card(dir.path());
    if (!c.taken.empty()) put_names(dir, card, c.taken, "BMP");
    if (!c.csv.empty()) put_names(dir, card, c.csv, "CSV");
    fs::path state = dir / "state";
    write_state(state, {{"year", 2012}, {"month", 1}, {"dom", 1}, {"ccr", 0x11}, {"gp44", c.counter}});
    Capture cap = make(Kind::Colour, 7);
    // After start-up, which reads the directory three times for the control files.
    BoardRun r = run_board(dir.path(), std::vector<std::string>{"--card", card.string(), "--no-vinculum", "--state",
                                                               state.string(), "--start", "6000"} +
                                           capture_args(dir.path(), {cap}));
    ASSERT_EQ(r.status, 0) << r.errors;
    char line[48];
    std::snprintf(line, sizeof line, "\nC%s\nColor -> %u\n", c.note, c.expect);
    EXPECT_TRUE(r.shows(line)) << r.console;
    EXPECT_FALSE(r.shows("discarded")) << r.console;
    auto names = card_files(card);
    EXPECT_EQ(names.size(), c.taken.size() + c.csv.size() + 1);
    expect_card_file(card, file_name(c.expect, "BMP"), cap.file);
    for (unsigned n : c.taken) ASSERT_TRUE(card_read(card, file_name(n, "BMP")).empty()) << n;
    EXPECT_EQ(read_state(state)["gp44"], c.expect == 9999999 ? 0u : c.expect + 1);
    EXPECT_LT(r.number("capture0_first_space_ms") - r.number("capture0_marker_ms"), 2000) << r.console;
}

std::vector<unsigned> without(std::vector<unsigned> v, unsigned n)
{
    v.erase(std::find(v.begin(), v.end(), n));
    return v;
}

std::vector<unsigned> plus(std::vector<unsigned> a, const std::vector<unsigned> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Card, TakenNames,
    ::testing::Values(
        TakenCase{"none", {}, 0, 0, "", {}},
        TakenCase{"one", {0}, 0, 1, "\nw0000000.bmp exists\n", {}},
        // The other extension's names do not count.
        TakenCase{"csv_names_do_not_count", {}, 0, 0, "", range(0, 40)},
        TakenCase{"names_1100", range(0, 1100), 0, 1100, "\nw0000000.bmp to w0001099.bmp exist\n", {}},
        TakenCase{"names_10000", range(0, 10000), 0, 10000, "\nw0000000.bmp to w0009999.bmp exist\n", {}},
        // A gap among the first numbers, and one behind a full first block.
        TakenCase{"gap_at_200", without(range(0, 400), 200), 0, 200, "\nw0000000.bmp to w0000199.bmp exist\n", {}},
        TakenCase{"gap_at_300", without(range(0, 700), 300), 0, 300, "\nw0000000.bmp to w0000299.bmp exist\n", {}},
        // Names below the counter are not looked at; above it the search
        // goes round from 9,999,999 to 0.
        TakenCase{"from_the_counter", range(0, 50), 30, 50, "\nw0000030.bmp to w0000049.bmp exist\n", {}},
        TakenCase{"round_the_end", plus(range(9999990, 10000000), range(0, 3)), 9999995, 3,
                  "\nw9999995.bmp to w0000002.bmp exist\n", {}}),
    [](const auto &info) { return std::string(info.param.label); });

// ------------------------------------------------------ captures cut short

struct CutCase {
    const char *label;
    uint8_t type;
    Bytes payload;  // what arrives after the type byte
    const char *note;
    std::string file;  // the file's content for CSV, "" for pictures (decoder's)
};

std::ostream &operator<<(std::ostream &o, const CutCase &c) { return o << c.label; }

class CutShort : public ::testing::TestWithParam<CutCase> {};

// Wherever a capture stops, the console says so, and a CSV file holds the
// whole lines of values that arrived and nothing else; a picture is padded
// to its full pixel array, as its header requires.
TEST_P(CutShort, ConsoleSaysSoAndTheFileHoldsWhatArrived)
{
    const CutCase &c = GetParam();
    Scratch dir;
    fs::path card = make_card(dir.path());
    write_file(dir / "c.cap", make_capture(c.type, c.payload));
    BoardRun r = run_board(dir.path(), {"--card", card.string(), "--no-vinculum", "--start", "6000", "--idle", "8000", "--capture", (dir / "c.cap").string()});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(r.shows(c.note)) << r.console;
    const char *ext = c.type == 2 ? "CSV" : "BMP";
    if (c.type == 2) {
        expect_card_file(card, file_name(0, ext), bytes_of(c.file));
        EXPECT_EQ(capture::decode_csv(c.payload), c.file);
    } else {
        expect_card_file(card, file_name(0, ext),
                         c.type == 0 ? capture::decode_colour_bmp(c.payload) : capture::decode_bw_bmp(c.payload));
    }
}

const char *const kStopped = "\ncapture stopped arriving: file completed\n";

INSTANTIATE_TEST_SUITE_P(
    Card, CutShort,
    ::testing::Values(CutCase{"csv_no_layout_byte", 2, {}, kStopped, ""},
                      CutCase{"csv_layout_only", 2, {4}, kStopped, ""},
                      CutCase{"csv_half_a_line", 2, {4, 1, 2, 3}, kStopped, ""},
                      CutCase{"csv_a_line_and_a_half", 2, {2, 1, 2, 3}, kStopped, "001;002\r\n"},
                      CutCase{"colour_no_parameter", 0, {}, kStopped, ""},
                      CutCase{"colour_in_a_run", 0, {0, 0x21, 0xFF, 0x00}, kStopped, ""},
                      CutCase{"bw_no_parameter", 1, {}, kStopped, ""},
                      CutCase{"bw_after_data", 1, {0, 0x0F, 0xF0}, kStopped, ""}),
    [](const auto &info) { return std::string(info.param.label); });

// No type byte at all: no writer runs, and the console says why.
TEST(CutShort, NoTypeByte)
{
    Scratch dir;
    fs::path card = make_card(dir.path());
    write_file(dir / "c.cap", {'S', 0xFF});
    BoardRun r = run_board(dir.path(), {"--card", card.string(), "--no-vinculum", "--start", "6000", "--idle", "8000", "--capture", (dir / "c.cap").string()});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(r.shows("capture stopped arriving")) << r.console;
    EXPECT_TRUE(card_files(card).empty());
}

// ------------------------------------------------------------- the pacing

struct PaceCase {
    const char *label;
    uint8_t type;
    Bytes payload;
};

std::ostream &operator<<(std::ostream &o, const PaceCase &c) { return o << c.label; }

class Pacing : public ::testing::TestWithParam<PaceCase> {};

// Colour tokens: `pairs` data bytes of alternating colours, then a run
// token placed so that its count bytes straddle the block boundary, more
// data, and the end token.
Bytes colour_tokens(size_t before_run, size_t after)
{
    Bytes t;
    for (size_t i = 0; i < before_run; i++) t.push_back(i % 2 ? 0x21 : 0x43);
    t.insert(t.end(), {0xFF, 0x00, 0x10});
    for (size_t i = 0; i < after; i++) t.push_back(i % 2 ? 0x65 : 0x87);
    return t;
}

// Every space comes when the block it follows has been sent, and exactly
// at its place: after the first payload byte and after every further 2040
// bytes the writer took. The report lists each space's payload position;
// an early one fails the run.
TEST_P(Pacing, EachSpaceFollowsItsBlock)
{
    const PaceCase &c = GetParam();
    Scratch dir;
    fs::path card = make_card(dir.path());
    write_file(dir / "c.cap", make_capture(c.type, c.payload));
    BoardRun r = run_board(dir.path(), {"--card", card.string(), "--no-vinculum", "--start", "6000", "--idle", "8000", "--capture", (dir / "c.cap").string()});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.report["instrument_early_spaces"], "0");
    std::string want;
    for (size_t p : capture::pacing_points(c.type, c.payload)) {
        // The space after the capture's last byte asks for nothing more.
        if (1 + p >= c.payload.size()) break;
        want += (want.empty() ? "" : " ") + std::to_string(1 + p);
    }
    EXPECT_EQ(r.report["capture0_space_positions"], want);
    EXPECT_EQ(r.number("capture0_spaces"), static_cast<double>(std::count(want.begin(), want.end(), ' ') + 1));
}

Bytes picture(const Bytes &tokens) { return colour_stream(tokens, 0x5A); }

INSTANTIATE_TEST_SUITE_P(
    Writers, Pacing,
    ::testing::Values(
        // The run's count bytes are the 2040th and 2041st byte taken.
        PaceCase{"colour_run_across_a_boundary", 0, picture(colour_tokens(2038, 3000))},
        PaceCase{"colour_run_count_last_of_block", 0, picture(colour_tokens(2037, 2500))},
        // The end token's second byte is the 4080th byte taken: a last
        // block of exactly 2040 bytes.
        PaceCase{"colour_end_at_a_boundary", 0, picture(colour_tokens(4080 - 5, 0))},
        PaceCase{"bw_run_across_a_boundary", 1, picture(colour_tokens(2038, 2100))},
        PaceCase{"bw_end_at_a_boundary", 1, picture(colour_tokens(2040 - 5, 0))},
        PaceCase{"csv_four_columns", 2, samples_stream(4, sample_values(65536, 3))},
        PaceCase{"csv_two_columns", 2, samples_stream(2, sample_values(32768, 4))}),
    [](const auto &info) { return std::string(info.param.label); });

// A slow instrument: each block starts 40 ms after its space; the files are
// the same and the capture takes that much longer.
TEST(Pacing, SlowTurnaroundChangesOnlyTheTime)
{
    Scratch dir;
    Capture cap = make(Kind::Csv2, 5);
    double took[2];
    for (int slow = 0; slow < 2; slow++) {
        fs::path card = make_card(dir.path(), {}, "card" + std::to_string(slow) + ".img");
        std::vector<std::string> args{"--card", card.string(), "--no-vinculum", "--start", "6000", "--idle", "8000"};
        if (slow) args.insert(args.end(), {"--instrument-turnaround", "40"});
        BoardRun r = run_board(dir.path(), args + capture_args(dir.path(), {cap}));
        ASSERT_EQ(r.status, 0) << r.errors;
        expect_card_file(card, "W0000000.CSV", cap.file);
        took[slow] = r.number("capture0_end_ms") - r.number("capture0_start_ms");
        EXPECT_EQ(r.number("capture0_spaces"), 17);
    }
    EXPECT_GE(took[1] - took[0], 16 * 40 * 0.99);
}

TEST(Pacing, TurnaroundOutOfRangeIsRefused)
{
    Scratch dir;
    BoardRun r = run_board(dir.path(), {"--instrument-turnaround", "-1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.errors.find("--instrument-turnaround"), std::string::npos) << r.errors;
}

// ---------------------------------------------------- bytes the FIFO lost

// An instrument that ignores the pacing overruns the FIFO of a board whose
// card is slow: the file is kept and the console counts the bytes lost; a
// paced capture on the same card reports none.
TEST(FifoOverflow, LostBytesAreCounted)
{
    Scratch dir;
    Capture cap = make(Kind::Csv4, 6);
    for (int unpaced = 0; unpaced < 2; unpaced++) {
        fs::path card = make_card(dir.path(), {}, "card" + std::to_string(unpaced) + ".img");
        std::vector<std::string> args{"--card",       card.string(), "--no-vinculum", "--start", "6000", "--idle",
                                      "8000",         "--card-busy", "20",           "--card-busy-multi", "20"};
        if (unpaced) args.push_back("--no-pacing");
        BoardRun r = run_board(dir.path(), args + capture_args(dir.path(), {cap}));
        ASSERT_EQ(r.status, 0) << r.errors;
        auto at = r.console.find("\nFIFO overflow: ");
        if (!unpaced) {
            EXPECT_EQ(at, std::string::npos) << r.console;
            expect_card_file(card, "W0000000.CSV", cap.file);
            continue;
        }
        ASSERT_NE(at, std::string::npos) << r.console;
        long lost = std::stol(r.console.substr(at + 16));
        EXPECT_GT(lost, 0);
        EXPECT_TRUE(r.shows(" bytes lost\n")) << r.console;
        // What the card holds is what arrived: whole lines, fewer of them.
        Bytes got = card_read(card, "W0000000.CSV");
        EXPECT_EQ(got.size() % 17, 0u);
        EXPECT_LT(got.size(), cap.file.size());
    }
}

}  // namespace
}  // namespace systest
