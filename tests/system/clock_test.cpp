// The clock and the file counter across power cycles: datetime.txt and
// reset.txt on the card, the counter's wrap, and counters no name can carry.
#include <gtest/gtest.h>

#include <cstdio>

#include "capture.h"
#include "harness.h"

using namespace systest;

namespace {

struct Clock {
    int day = -1, month = -1, year = -1, hour = -1, minute = -1, second = -1;
    long counter = -1;
};

Clock parse_start_line(const std::string &line)
{
    Clock c;
    std::sscanf(line.c_str(), "%d.%d.%d %d:%d:%d -> %ld", &c.day, &c.month, &c.year, &c.hour, &c.minute, &c.second,
                &c.counter);
    return c;
}

// What the console shows before the USB controller's bring-up: the
// start-up characters of the counter reset and the clock setting.
std::string startup_marks(const BoardRun &r) { return r.console.substr(0, r.console.find('\n')); }

// 15.06.2013 10:20:30, counter 5.
const RtcState kBefore{{"dom", 15}, {"month", 6}, {"year", 2013}, {"hour", 10}, {"min", 20}, {"sec", 30},
                       {"gp44", 5}};

struct TimeCase {
    const char *name;
    const char *text;  // datetime.txt; nullptr: no such file
    const char *marks;  // start-up marks
    Clock expected;     // seconds may have run on by a few
};

std::ostream &operator<<(std::ostream &o, const TimeCase &c) { return o << c.name; }

class DateTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(DateTime, SetsTheFieldsInRange)
{
    const TimeCase &c = GetParam();
    Scratch dir;
    fs::path card = make_card(dir.path());
    if (c.text) card_put(card, "datetime.txt", bytes_of(c.text));
    write_state(dir / "state", kBefore);
    BoardRun r = run_board(dir.path(), {"--card", card.string(), "--state", (dir / "state").string(),
                                        "--no-vinculum", "--idle", "500"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(startup_marks(r), c.marks);
    Clock got = parse_start_line(r.start_line());
    EXPECT_EQ(got.day, c.expected.day) << r.start_line();
    EXPECT_EQ(got.month, c.expected.month) << r.start_line();
    EXPECT_EQ(got.year, c.expected.year) << r.start_line();
    EXPECT_EQ(got.hour, c.expected.hour) << r.start_line();
    EXPECT_EQ(got.minute, c.expected.minute) << r.start_line();
    EXPECT_GE(got.second, c.expected.second) << r.start_line();
    EXPECT_LE(got.second, c.expected.second + 3) << r.start_line();
    EXPECT_EQ(got.counter, 5) << r.start_line();
    // The file stays on the card.
    if (c.text) {
        EXPECT_EQ(card_read(card, "datetime.txt"), bytes_of(c.text));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clock, DateTime,
    ::testing::Values(TimeCase{"Valid", "24.12.2011 18:30:00", "-", {24, 12, 2011, 18, 30, 0}},
                      TimeCase{"WithLineEnd", "24.12.2011 18:30:00\n", "-V", {15, 6, 2013, 10, 20, 30}},
                      TimeCase{"WithCrLf", "24.12.2011 18:30:00\r\n", "-V", {15, 6, 2013, 10, 20, 30}},
                      TimeCase{"IsoOrderRejectedWhole", "2012-12-24 18:30:00", "-", {15, 6, 2013, 10, 20, 30}},
                      TimeCase{"OnlyTheYearInRange", "00.13.2012 25:61:61", "-", {15, 6, 2012, 10, 20, 30}},
                      TimeCase{"Year2010Kept", "24.12.2010 18:30:00", "-", {24, 12, 2013, 18, 30, 0}},
                      TimeCase{"Year2099Kept", "24.12.2099 18:30:00", "-", {24, 12, 2013, 18, 30, 0}},
                      TimeCase{"Hour24Kept", "24.12.2011 24:30:00", "-", {24, 12, 2011, 10, 30, 0}},
                      TimeCase{"ThirtyFirstFebruary", "31.02.2012 12:00:00", "-", {31, 2, 2012, 12, 0, 0}},
                      TimeCase{"NoFile", nullptr, "-U", {15, 6, 2013, 10, 20, 30}}),
    [](const auto &info) { return std::string(info.param.name); });

// A small capture: a header-only colour picture, padded to the full file.
fs::path small_capture(const fs::path &dir)
{
    fs::path f = dir / "c.cap";
    write_file(f, make_capture(0, colour_stream({})));
    return f;
}

struct CounterCase {
    const char *name;
    uint32_t stored;                  // counter at power-on
    int captures;
    long shown;                       // on the start line
    std::vector<std::string> files;   // on the card afterwards
    uint32_t left;                    // counter at the end
};

std::ostream &operator<<(std::ostream &o, const CounterCase &c) { return o << c.name; }

class Counter : public ::testing::TestWithParam<CounterCase> {};

TEST_P(Counter, NamesTheFiles)
{
    const CounterCase &c = GetParam();
    Scratch dir;
    fs::path card = make_card(dir.path());
    write_state(dir / "state", {{"gp44", c.stored}});
    std::vector<std::string> args{"--card", card.string(), "--state", (dir / "state").string(), "--no-vinculum"};
    fs::path cap = small_capture(dir.path());
    for (int i = 0; i < c.captures; ++i) args.insert(args.end(), {"--capture", cap.string()});
    BoardRun r = run_board(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(parse_start_line(r.start_line()).counter, c.shown) << r.start_line();
    EXPECT_EQ(card_files(card), c.files) << r.console;
    EXPECT_EQ(read_state(dir / "state")["gp44"], c.left);
    for (const auto &f : c.files) EXPECT_EQ(card_read(card, f).size(), capture::kBmpFileSize) << f;
    std::string fsck;
    EXPECT_EQ(card_fsck(card, &fsck), 0) << fsck;
}

INSTANTIATE_TEST_SUITE_P(
    Names, Counter,
    ::testing::Values(CounterCase{"FromZero", 0, 1, 0, {"W0000000.BMP"}, 1},
                      CounterCase{"Wraps", 9999999, 2, 9999999, {"W9999999.BMP", "W0000000.BMP"}, 1},
                      // The battery-backed block lost its content.
                      CounterCase{"AboveRangeCountsAsZero", 12345678, 1, 0, {"W0000000.BMP"}, 1},
                      CounterCase{"AllOnes", 0xFFFFFFFFu, 1, 0, {"W0000000.BMP"}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Two power-ons with one battery-backed block: the second run goes on
// counting; with reset.txt on the card every start begins at 0.
TEST(Counter, KeptAcrossPowerCycles)
{
    Scratch dir;
    fs::path card = make_card(dir.path());
    fs::path state = dir / "state";
    fs::path cap = small_capture(dir.path());
    std::vector<std::string> args{"--card", card.string(), "--state", state.string(), "--no-vinculum", "--capture",
                                  cap.string()};
    BoardRun first = run_board(dir.path(), args);
    ASSERT_EQ(first.status, 0) << first.errors;
    BoardRun second = run_board(dir.path(), args);
    ASSERT_EQ(second.status, 0) << second.errors;
    EXPECT_EQ(parse_start_line(first.start_line()).counter, 0);
    EXPECT_EQ(parse_start_line(second.start_line()).counter, 1);
    EXPECT_TRUE(second.shows("\nColor -> 1\n")) << second.console;
    EXPECT_EQ(card_files(card), (std::vector<std::string>{"W0000000.BMP", "W0000001.BMP"}));
    EXPECT_EQ(read_state(state)["gp44"], 2u);
    // The clock ran on: the second start is not before the first.
    EXPECT_GE(parse_start_line(second.start_line()).second, parse_start_line(first.start_line()).second);
}

TEST(Counter, ResetFileStartsEveryRunAtZero)
{
    Scratch dir;
    fs::path card = make_card(dir.path());
    card_put(card, "reset.txt", bytes_of("x"));
    fs::path state = dir / "state";
    write_state(state, {{"gp44", 42}});
    fs::path cap = small_capture(dir.path());
    std::vector<std::string> args{"--card", card.string(), "--state", state.string(), "--no-vinculum"};
    BoardRun first = run_board(dir.path(), args);
    ASSERT_EQ(first.status, 0) << first.errors;
    EXPECT_EQ(startup_marks(first), "U");  // no "-": the file is there
    EXPECT_EQ(parse_start_line(first.start_line()).counter, 0) << first.start_line();
    EXPECT_EQ(read_state(state)["gp44"], 0u);

    write_state(state, {{"gp44", 7}});
    args.insert(args.end(), {"--capture", cap.string()});
    BoardRun second = run_board(dir.path(), args);
    ASSERT_EQ(second.status, 0) << second.errors;
    EXPECT_EQ(parse_start_line(second.start_line()).counter, 0) << second.start_line();
    EXPECT_EQ(card_files(card), (std::vector<std::string>{"reset.txt", "W0000000.BMP"})) << second.console;
}

}  // namespace

namespace {

// Without a card at power-up neither control file is looked for: no "-",
// "U" or "V", and the start line shows the clock and counter as they were.
TEST(Clock, NoCardAtPowerOnLeavesClockAndCounter)
{
    Scratch dir;
    write_state(dir / "state", kBefore);
    BoardRun r = run_board(dir.path(), {"--state", (dir / "state").string(), "--no-vinculum", "--idle", "500"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(startup_marks(r), "");
    Clock got = parse_start_line(r.start_line());
    EXPECT_EQ(std::vector<int>({got.day, got.month, got.year, got.hour, got.minute}),
              std::vector<int>({15, 6, 2013, 10, 20}))
        << r.start_line();
    EXPECT_GE(got.second, 30);
    EXPECT_LE(got.second, 33);
    EXPECT_EQ(got.counter, 5);
    EXPECT_EQ(read_state(dir / "state")["gp44"], 5u);
}

}  // namespace
