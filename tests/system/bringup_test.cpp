// The USB host controller's bring-up and its stick messages as the board
// runs them: with and without a stick, a stick that comes and goes, a
// controller that never answers, and the rate switch.
#include <gtest/gtest.h>

#include <sstream>

#include "capture.h"
#include "harness.h"

using namespace systest;

namespace {

const char *kSignOn = "Ver 03.69VDAPF On-Line:\r";

struct BringUpCase {
    const char *name;
    bool stick;
    std::vector<std::string> moves;  // --plug-stick / --pull-stick
    std::vector<std::string> shown;  // console texts, in this order
    std::vector<std::string> absent;
    std::vector<std::pair<double, int>> medium_lamp;  // (ms, level) samples of P0.16
    bool capture_on_stick;           // a capture at 9000 ms lands on the stick
};

std::ostream &operator<<(std::ostream &o, const BringUpCase &c) { return o << c.name; }

class BringUp : public ::testing::TestWithParam<BringUpCase> {};

TEST_P(BringUp, FollowsTheStick)
{
    const BringUpCase &c = GetParam();
    Scratch dir;
    fs::path stick = dir / "stick";
    fs::create_directories(stick);
    std::vector<std::string> args;
    if (c.stick || !c.moves.empty()) args = {"--stick", stick.string()};
    args.insert(args.end(), c.moves.begin(), c.moves.end());
    Bytes payload = samples_stream(2, sample_values(32768, 7));
    write_file(dir / "s.cap", make_capture(2, payload));
    args.insert(args.end(), {"--capture", (dir / "s.cap").string(), "--start", "9000"});
    BoardRun r = run_board(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.errors;

    size_t at = 0;
    for (const auto &s : c.shown) {
        size_t f = r.console.find(s, at);
        EXPECT_NE(f, std::string::npos) << "missing or out of order: " << s << "\n" << r.console;
        if (f != std::string::npos) at = f + s.size();
    }
    for (const auto &s : c.absent) EXPECT_FALSE(r.shows(s)) << s << "\n" << r.console;
    for (auto [ms, level] : c.medium_lamp) EXPECT_EQ(r.lamp_at(16, ms), level) << "at " << ms << " ms";
    EXPECT_EQ(r.number("vinc_wrong_rate"), 0) << "the controller got bytes at a rate it was not at";
    EXPECT_EQ(r.number("uart1_divisor"), 4);
    if (c.capture_on_stick) {
        ASSERT_EQ(stick_files(stick), std::vector<std::string>{"W0000000.CSV"}) << r.console;
        EXPECT_EQ(read_file(stick / "W0000000.CSV"), bytes_of(capture::decode_csv(payload)));
    } else {
        EXPECT_TRUE(stick_files(stick).empty());
        EXPECT_TRUE(r.shows("No MEM\n")) << r.console;
    }
}

const std::string kBanner = "\n\nLPC2103-Dravonel:\n";

INSTANTIATE_TEST_SUITE_P(
    Controller, BringUp,
    ::testing::Values(
        BringUpCase{"NoStick", false, {}, {kSignOn, ">\r>\r>\r", kBanner}, {"\nmode=1\n", "READY"}, {{8000, 0}}, false},
        BringUpCase{"StickAtPowerOn",
                    true,
                    {},
                    {kSignOn, "Device Detected P2\r", "\nmode=1\n", "\nvinc_status = READY\n", kBanner},
                    {"INIT -> READY"},
                    {{8000, 1}},
                    true},
        BringUpCase{"StickPluggedLater",
                    false,
                    {"--plug-stick", "5000"},
                    {kSignOn, kBanner, "vinc_status: INIT -> READY\n"},
                    {"\nmode=1\n"},
                    {{4900, 0}, {8000, 1}},
                    true},
        BringUpCase{"StickPulledAndPluggedAgain",
                    true,
                    {"--pull-stick", "5000", "--plug-stick", "7000"},
                    {"\nvinc_status = READY\n", kBanner, "DR2\r", "DD2 SB\r>\r"},
                    {"INIT -> READY"},
                    {{4900, 1}, {6000, 0}, {8900, 1}},
                    true},
        BringUpCase{"StickPulled", true, {"--pull-stick", "5000"}, {kBanner, "DR2\r"}, {}, {{4900, 1}, {8000, 0}},
                    false}),
    [](const auto &info) { return std::string(info.param.name); });

// A controller that never answers, with a card that asks for a controller
// update: the update fails and its lamp stays on, the start banner still
// comes, and the card takes the capture.
TEST(Controller, SilentDoesNotStopTheBoard)
{
    Scratch dir;
    fs::path card = make_card(dir.path());
    card_put(card, "V2DAP.rom", Bytes(1000, 0x5A));
    Bytes payload = colour_stream({0x21, 0x43});
    write_file(dir / "c.cap", make_capture(0, payload));
    BoardRun r = run_board(dir.path(), {"--card", card.string(), "--no-vinculum", "--capture",
                                        (dir / "c.cap").string(), "--start", "3000"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(r.shows(kBanner)) << r.console;
    EXPECT_TRUE(r.shows("\nColor -> 0\n")) << r.console;
    EXPECT_EQ(card_read(card, "W0000000.BMP"), capture::decode_colour_bmp(payload));
    EXPECT_TRUE(r.shows("vinc: controller did not come up: USB stick out of use\n")) << r.console;
    EXPECT_EQ(r.lamp_at(17, 1e9), 1) << "a failed update shows until the next reset";
    EXPECT_EQ(r.lamp_at(18, 1e9), 0);
    EXPECT_EQ(r.lamp_at(16, 2900), 1);
}

// The rate switch while the instrument's bytes arrive: both links keep
// their rates, the controller gets every command at its own rate, and no
// instrument byte is lost.
TEST(Controller, RateSwitchWithInstrumentBytesArriving)
{
    Scratch dir;
    fs::path stick = dir / "stick";
    fs::create_directories(stick);
    BoardRun probe = run_board(dir.path(), {"--stick", stick.string(), "--idle", "200"});
    double switch_ms = probe.number("vinc_rate_command_ms");
    ASSERT_GT(switch_ms, 0) << probe.console;

    Bytes noise(1500);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i % 0x50);  // no 'S'
    write_file(dir / "noise", noise);
    Bytes payload = samples_stream(2, sample_values(32768, 3));
    write_file(dir / "s.cap", make_capture(2, payload));
    BoardRun r = run_board(dir.path(), {"--stick", stick.string(), "--capture", (dir / "noise").string(), "--capture",
                                        (dir / "s.cap").string(), "--start", std::to_string(switch_ms - 40)});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_NEAR(r.number("vinc_rate_command_ms"), switch_ms, 1) << "the noise should not move the bring-up";
    // 9600 bit/s at the bring-up, 921600 after the switch, nothing else
    // that lasts (the two latch bytes go one after the other).
    std::vector<std::pair<double, int>> changes;
    std::istringstream in(r.report["uart1_divisor_changes"]);
    for (std::string w; in >> w;) changes.push_back({std::stod(w), std::stoi(w.substr(w.find(':') + 1))});
    std::vector<int> lasting;
    for (size_t i = 0; i < changes.size(); ++i)
        if (i + 1 == changes.size() || changes[i + 1].first - changes[i].first > 0.1) lasting.push_back(changes[i].second);
    EXPECT_EQ(lasting, (std::vector<int>{384, 4})) << r.report["uart1_divisor_changes"];
    EXPECT_EQ(r.number("uart1_divisor"), 4);
    EXPECT_EQ(r.number("uart0_divisor"), 32);
    EXPECT_EQ(r.number("uart0_framing_errors"), 0);
    EXPECT_EQ(r.number("uart0_overruns"), 0);
    EXPECT_EQ(r.number("uart1_overruns"), 0);
    EXPECT_EQ(r.number("vinc_wrong_rate"), 0);
    std::string banner_on = r.console.substr(r.console.find("\nA\n") + 3);
    EXPECT_EQ(banner_on.substr(0, noise.size()), std::string(noise.begin(), noise.end()));
    ASSERT_EQ(stick_files(stick), std::vector<std::string>{"W0000000.CSV"}) << r.console;
    EXPECT_EQ(read_file(stick / "W0000000.CSV"), bytes_of(capture::decode_csv(payload)));
}

// A stick announced at the end of the start-up window: its detection text
// is taken as such wherever it arrives (in the window, or where the prompt
// to a bring-up command is awaited), and the capture lands on the stick.
// The plug times are measured from where the window ends on this build.
class LateStick : public ::testing::TestWithParam<int> {};

TEST_P(LateStick, DetectionTakenWhereverItArrives)
{
    Scratch dir;
    fs::path stick = dir / "stick";
    fs::create_directories(stick);
    BoardRun probe = run_board(dir.path(), {"--stick", stick.string(), "--plug-stick", "100000", "--idle", "200"});
    double switch_ms = probe.number("vinc_rate_command_ms");
    ASSERT_GT(switch_ms, 0) << probe.console;
    // The detection text comes 250 ms after the plug; the window ends a
    // few ms before the rate command.
    double plug = switch_ms - 250 - 10 + GetParam();

    Bytes payload = samples_stream(2, sample_values(32768, 9));
    write_file(dir / "s.cap", make_capture(2, payload));
    BoardRun r = run_board(dir.path(), {"--stick", stick.string(), "--plug-stick", std::to_string(plug), "--capture",
                                        (dir / "s.cap").string(), "--start", "6000"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_FALSE(r.shows("No MEM")) << r.console;
    EXPECT_FALSE(r.shows("vinc: ")) << r.console;
    EXPECT_TRUE(r.shows("\nvinc_status = READY\n") || r.shows("vinc_status: INIT -> READY\n")) << r.console;
    EXPECT_EQ(r.number("vinc_bad_commands"), 0);
    ASSERT_EQ(stick_files(stick), std::vector<std::string>{"W0000000.CSV"}) << r.console;
    EXPECT_EQ(read_file(stick / "W0000000.CSV"), bytes_of(capture::decode_csv(payload)));
}

INSTANTIATE_TEST_SUITE_P(Controller, LateStick, ::testing::Values(-80, -40, -20, -10, 0, 10, 20, 40, 80),
                         [](const auto &info) {
                             int v = info.param;
                             return (v < 0 ? "Before" : "After") + std::to_string(v < 0 ? -v : v) + "ms";
                         });

}  // namespace
