// The three buttons through bouncing contacts: each press sends its command
// to the instrument exactly once, and only while a medium is selected.
#include <gtest/gtest.h>

#include "harness.h"

using namespace systest;

namespace {

struct ButtonCase {
    const char *name;
    std::vector<std::string> args;  // presses and media moves; a card is always given
    bool card_at_start;
    Bytes commands;                 // what the instrument receives, in order
    double not_before_ms = 0;       // the first command comes no earlier
};

std::ostream &operator<<(std::ostream &o, const ButtonCase &c) { return o << c.name; }

class Buttons : public ::testing::TestWithParam<ButtonCase> {};

TEST_P(Buttons, SendTheirCodesOncePerPress)
{
    const ButtonCase &c = GetParam();
    Scratch dir;
    fs::path card = make_card(dir.path());
    std::vector<std::string> args{"--card", card.string(), "--no-vinculum"};
    if (!c.card_at_start) args.insert(args.end(), {"--insert-card", "3000"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    BoardRun r = run_board(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.commands(), c.commands);
    EXPECT_EQ(r.spaces(), 0u);
    if (!r.sent.empty()) {
        EXPECT_GE(r.sent.front().first, c.not_before_ms);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Debounce, Buttons,
    ::testing::Values(
        // Each press bounces on make and on break for a few milliseconds.
        ButtonCase{"EachButtonOnce", {"--press", "1@2000", "--press", "2@2500", "--press", "3@3000"}, true,
                   {0x02, 0x05, 0x02, 0x06, 0x02, 0x07}, 2000},
        ButtonCase{"PressedAgain", {"--press", "1@2000", "--press", "1@2300"}, true, {0x02, 0x05, 0x02, 0x05}, 2000},
        // A long hold sends once.
        ButtonCase{"LongHold", {"--press", "2@2000:2000"}, true, {0x02, 0x06}, 2000},
        // Pressed together (given here in the order 3, 2, 1): sent 1, 2, 3.
        ButtonCase{"ThreeAtOnce", {"--press", "3@2000", "--press", "2@2000", "--press", "1@2000"}, true,
                   {0x02, 0x05, 0x02, 0x06, 0x02, 0x07}, 2000},
        // Without a medium nothing is sent and nothing remembered; the card
        // goes in at 3000 ms.
        ButtonCase{"NoMediumNothingRemembered", {"--press", "1@2000", "--press", "2@5000"}, false, {0x02, 0x06},
                   5000},
        // Held down while the card comes up: sent once the card is in use.
        ButtonCase{"HeldWhileMediumArrives", {"--press", "3@2900:1500"}, false, {0x02, 0x07}, 3000}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
