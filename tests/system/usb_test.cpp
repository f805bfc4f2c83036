// The USB stick as a user meets it: with no card, captures land on the stick
// as the same files the card would hold; a stick or controller that fails
// costs the file, never the board; and a V2DAP.rom on the card reprograms
// the controller at power-up.
#include <gtest/gtest.h>

#include <cstdio>

#include "storage_helpers.h"

using namespace systest;
using namespace systest::storage;

namespace {

std::vector<std::string> stick_args(const fs::path &stick)
{
    fs::create_directories(stick);
    return {"--stick", stick.string()};
}

// Last level the lamp log shows for `pin` (-1: never driven).
[[maybe_unused]] int last_level(const BoardRun &r, int pin)
{
    int level = -1;
    for (const auto &l : r.lamps) {
        double ms;
        int p, v;
        if (std::sscanf(l.c_str(), "%lf %d %d", &ms, &p, &v) == 3 && p == pin) level = v;
    }
    return level;
}

// Times of the pacing spaces the board sent.
std::vector<double> space_times(const BoardRun &r)
{
    std::vector<double> t;
    for (const auto &s : r.sent)
        if (s.second == 0x20) t.push_back(s.first);
    return t;
}

}  // namespace

// Colour, black-and-white and CSV captures: the stick's files equal the
// card's from the same captures and the decoder's; every byte announced was
// sent and stored, while the stick held CTS now and then.
TEST(UsbStick, FilesEqualTheCardsByteForByte)
{
    Scratch dir;
    std::vector<Capture> caps{make(Kind::Colour, 11), make(Kind::BlackWhite, 12), make(Kind::Csv4, 13)};
    fs::path card = make_card(dir.path(), {32, 8, 300, -1});
    BoardRun rc = run_board(dir.path(), std::vector<std::string>{"--card", card.string()} + capture_args(dir.path(), caps));
    ASSERT_EQ(rc.status, 0) << rc.errors;

    fs::path stick = dir / "stick";
    BoardRun rs = run_board(dir.path(), stick_args(stick) + capture_args(dir.path(), caps));
    ASSERT_EQ(rs.status, 0) << rs.errors;
    EXPECT_TRUE(has(rs.console, "USB-MEM"));
    std::vector<std::string> names{"W0000000.BMP", "W0000001.BMP", "W0000002.CSV"};
    EXPECT_EQ(stick_names(stick), names);
    for (size_t i = 0; i < caps.size(); i++) {
        Bytes on_stick = stick_file(stick, names[i]);
        EXPECT_TRUE(on_stick == caps[i].file) << names[i] << " differs from the decoder's";
        EXPECT_TRUE(on_stick == card_read(card, names[i])) << names[i] << " differs from the card's";
    }
    double total = 2.0 * 921654 + 278528;
    EXPECT_EQ(rs.number("vinc_announced"), total);
    EXPECT_EQ(rs.number("vinc_data_bytes"), total);
    EXPECT_EQ(rs.number("vinc_bytes_stored"), total);
    EXPECT_EQ(rs.number("vinc_lost_bytes"), 0);
    EXPECT_EQ(rs.number("vinc_bad_commands"), 0);
    EXPECT_EQ(rs.number("uart1_tx_lost"), 0);
    EXPECT_GT(rs.number("vinc_cts_drops"), 1000) << "flow control was not exercised";
    EXPECT_FALSE(has(rs.console, "vinc: ")) << rs.console;
}

// A name already on the stick is never appended to: the writer takes the
// next number, as on the card.
TEST(UsbStick, ExistingNameIsSkipped)
{
    Scratch dir;
    fs::path stick = dir / "stick";
    fs::create_directories(stick);
    Bytes old = bytes_of("an older file");
    write_file(stick / "W0000000.CSV", old);
    Capture cap = make(Kind::Csv2);
    BoardRun r = run_board(dir.path(), stick_args(stick) + capture_args(dir.path(), {cap}));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(has(r.console, "w0000000.csv exists")) << r.console;
    EXPECT_EQ(stick_names(stick), (std::vector<std::string>{"W0000000.CSV", "W0000001.CSV"}));
    EXPECT_EQ(stick_file(stick, "W0000000.CSV"), old);
    EXPECT_TRUE(stick_file(stick, "W0000001.CSV") == cap.file);
}

// Stick pulled in the middle of a file: the console says so, the capture
// is drained, the removal is noticed although it came while the board
// waited for a reply (the next capture finds no medium), and with the
// stick back the next capture is a whole file.
TEST(UsbStick, PulledInTheMiddleOfAFile)
{
    Scratch dir;
    fs::path stick = dir / "stick", state = dir / "state";
    Capture first = make(Kind::Colour, 21), second = make(Kind::Csv2, 22);
    BoardRun r = run_board(dir.path(), stick_args(stick) +
                                           std::vector<std::string>{"--pull-stick", "5000", "--state", state.string()} +
                                           capture_args(dir.path(), {first, second}));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.report.count("capture0_abandoned"), 0u);
    EXPECT_TRUE(has(r.console, "vinc: stick removed")) << r.console;
    EXPECT_TRUE(has(r.console, "vinc: to write failed")) << r.console;
    EXPECT_TRUE(has(r.console, "No MEM\n")) << r.console;
    EXPECT_FALSE(has(r.console, "vinc: no answer")) << "replies out of step: " << r.console;
    ASSERT_LT(fs::file_size(stick / "W0000000.BMP"), first.file.size());

    BoardRun again = run_board(dir.path(), stick_args(stick) + std::vector<std::string>{"--state", state.string()} +
                                               capture_args(dir.path(), {second}));
    ASSERT_EQ(again.status, 0) << again.errors;
    EXPECT_EQ(stick_names(stick), (std::vector<std::string>{"W0000000.BMP", "W0000001.CSV"}));
    EXPECT_TRUE(stick_file(stick, "W0000001.CSV") == second.file);
    EXPECT_FALSE(has(again.console, "vinc: ")) << again.console;
}

// A full stick: the controller's error is on the console, the capture is
// drained, the next capture is still handled.
TEST(UsbStick, FullStick)
{
    Scratch dir;
    fs::path stick = dir / "stick";
    std::vector<Capture> caps{make(Kind::Colour, 31), make(Kind::Csv2, 32)};
    BoardRun r = run_board(dir.path(), stick_args(stick) + std::vector<std::string>{"--stick-capacity", "300000"} +
                                           capture_args(dir.path(), caps));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.report.count("capture0_abandoned") + r.report.count("capture1_abandoned"), 0u);
    EXPECT_GE(count_of(r.console, "vinc: to write failed"), 2u) << r.console;
    EXPECT_EQ(fs::file_size(stick / "W0000000.BMP"), 300000u);
    Bytes got = stick_file(stick, "W0000000.BMP");
    EXPECT_TRUE(std::equal(got.begin(), got.end(), caps[0].file.begin()));
}

namespace {

struct Silence {
    const char *fault;    // --vinc-fault
    const char *console;  // what the console says
    bool recovers;        // the controller answers again once reset
};

std::ostream &operator<<(std::ostream &o, const Silence &s) { return o << s.fault; }

class ControllerSilent : public ::testing::TestWithParam<Silence> {};

}  // namespace

// A controller that stops answering at open, during the data or at close:
// every wait ends, the console says where, the controller is reset, the
// capture is drained and the board comes to rest. Once reset it takes the
// next capture whole; one stuck for good is out of use, and the next
// capture finds no medium.
TEST_P(ControllerSilent, BoardGoesOn)
{
    const Silence &s = GetParam();
    Scratch dir;
    fs::path stick = dir / "stick";
    std::vector<Capture> caps{make(Kind::Colour, 41), make(Kind::Csv2, 42)};
    BoardRun r = run_board(dir.path(), stick_args(stick) + std::vector<std::string>{"--vinc-fault", s.fault} +
                                           capture_args(dir.path(), caps));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.report["end"], "idle");
    EXPECT_TRUE(has(r.console, s.console)) << r.console;
    EXPECT_EQ(r.report.count("capture0_abandoned"), 0u);
    EXPECT_EQ(r.number("vinc_bad_commands"), 0) << "data bytes taken as commands";
    EXPECT_EQ(count_of(r.console, "\nA\n"), 3u) << r.console;
    EXPECT_TRUE(has(r.console, "\nvinc: resetting the controller\n")) << r.console;
    if (s.recovers) {
        EXPECT_EQ(r.report.count("capture1_abandoned"), 0u);
        EXPECT_TRUE(stick_file(stick, "W0000001.CSV") == caps[1].file) << r.console;
    } else {
        EXPECT_TRUE(has(r.console, "vinc: controller did not come up: USB stick out of use\n")) << r.console;
        EXPECT_TRUE(has(r.console, "No MEM\n")) << r.console;
        EXPECT_EQ(stick_names(stick).size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Usb, ControllerSilent,
                         ::testing::Values(Silence{"silent@open", "vinc: no answer to open", true},
                                           Silence{"silent@write", "vinc: no answer to write", true},
                                           Silence{"stuck@write", "vinc: no answer", false},
                                           Silence{"silent@close", "vinc: no answer to close", true}),
                         [](const auto &info) {
                             std::string n = info.param.fault;
                             for (char &c : n)
                                 if (c == '@') c = '_';
                             return n;
                         });

// With a stick that never holds CTS, a full-size BMP moves at close to the
// wire's 921,600 bit/s: 921,654 bytes of 10 bits are 10.0 s. Measured from
// the first request of a picture to the first request of the capture that
// waits behind it; the picture's last block comes late in its file, so the
// instrument never waits long enough to give up.
TEST(UsbStick, TransferTimeAgainstTheWire)
{
    Scratch dir;
    fs::path stick = dir / "stick";
    Capture a = make(Kind::Colour, 51), b = make(Kind::Csv2, 52);
    BoardRun r = run_board(dir.path(), stick_args(stick) + std::vector<std::string>{"--stick-rate", "0"} +
                                           capture_args(dir.path(), {a, b}));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.number("vinc_cts_drops"), 0);
    EXPECT_EQ(r.report.count("capture0_abandoned") + r.report.count("capture1_abandoned"), 0u);
    EXPECT_TRUE(stick_file(stick, "W0000000.BMP") == a.file);
    auto t = space_times(r);
    size_t first_of_b = static_cast<size_t>(r.number("capture0_spaces"));
    ASSERT_GT(t.size(), first_of_b);
    double s = (t[first_of_b] - t[0]) / 1000.0;
    std::printf("[ figures  ] 921654 bytes to the stick in %.2f s, wire limit 10.00 s, ratio %.3f\n", s, s / 10.0);
    EXPECT_GE(s, 10.0);
    EXPECT_LT(s, 11.0);
}

// A slow stick (900 bytes/s: every sector holds CTS for 0.57 s) takes
// every file whole, one after the other.
TEST(UsbStick, SlowStickTakesEveryFile)
{
    Scratch dir;
    fs::path stick = dir / "stick";
    std::vector<Capture> caps{make(Kind::Csv4, 91), make(Kind::Csv2, 92), make(Kind::Csv4, 93)};
    BoardRun r = run_board(dir.path(), stick_args(stick) + std::vector<std::string>{"--stick-rate", "900"} +
                                           capture_args(dir.path(), caps));
    ASSERT_EQ(r.status, 0) << r.errors;
    std::vector<std::string> names{"W0000000.CSV", "W0000001.CSV", "W0000002.CSV"};
    ASSERT_EQ(stick_names(stick), names) << r.console;
    for (size_t i = 0; i < caps.size(); i++) EXPECT_TRUE(stick_file(stick, names[i]) == caps[i].file) << names[i];
    EXPECT_FALSE(has(r.console, "vinc: ")) << r.console;
    for (int i = 0; i < 3; i++) EXPECT_EQ(r.report.count("capture" + std::to_string(i) + "_abandoned"), 0u);
}

// Stalls of the stick shorter than the board's limit of 10 s for every 512
// bytes cost nothing: with two of them, three captures are the same files
// as without.
TEST(UsbStick, StallsUnderTheLimitCostNothing)
{
    Scratch dir;
    std::vector<Capture> caps{make(Kind::Csv2, 61), make(Kind::Csv4, 62), make(Kind::Csv2, 63)};
    fs::path plain = dir / "plain", stalled = dir / "stalled";
    BoardRun r0 = run_board(dir.path(), stick_args(plain) + capture_args(dir.path(), caps));
    ASSERT_EQ(r0.status, 0) << r0.errors;
    BoardRun r = run_board(dir.path(), stick_args(stalled) +
                                           std::vector<std::string>{"--stick-stall", "3000@100000", "--stick-stall",
                                                                    "9000@300000"} +
                                           capture_args(dir.path(), caps));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_GE(r.number("vinc_busy_ms"), r0.number("vinc_busy_ms") + 11990) << "the stalls did not happen";
    std::vector<std::string> names{"W0000000.CSV", "W0000001.CSV", "W0000002.CSV"};
    ASSERT_EQ(stick_names(stalled), names);
    ASSERT_EQ(stick_names(plain), names);
    for (size_t i = 0; i < caps.size(); i++) {
        EXPECT_TRUE(stick_file(stalled, names[i]) == stick_file(plain, names[i])) << names[i];
        EXPECT_TRUE(stick_file(stalled, names[i]) == caps[i].file) << names[i];
    }
    EXPECT_FALSE(has(r.console, "vinc: ")) << r.console;
    for (int i = 0; i < 3; i++) EXPECT_EQ(r.report.count("capture" + std::to_string(i) + "_abandoned"), 0u);
}

namespace {

struct LongStall {
    const char *stall;     // --stick-stall
    Kind first, second;
    const char *cut_name;  // the file the console names incomplete
};

std::ostream &operator<<(std::ostream &o, const LongStall &s) { return o << s.stall; }

class StickStallsTooLong : public ::testing::TestWithParam<LongStall> {};

}  // namespace

// A stick that holds CTS past the limit: the controller is reset and
// brought up again, the console names the file as incomplete, what reached
// the stick is the start of the capture's file and nothing else, and the
// next capture is stored whole. The instrument never waits long enough to
// give up.
TEST_P(StickStallsTooLong, OneFileCutTheNextWhole)
{
    const LongStall &c = GetParam();
    Scratch dir;
    fs::path stick = dir / "stick";
    std::vector<Capture> caps{make(c.first, 71), make(c.second, 72)};
    BoardRun r = run_board(dir.path(), stick_args(stick) + std::vector<std::string>{"--stick-stall", c.stall} +
                                           capture_args(dir.path(), caps));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(has(r.console, "\nvinc: controller held CTS for 10 s\n")) << r.console;
    EXPECT_TRUE(has(r.console, std::string("\nvinc: ") + c.cut_name + " is incomplete\n")) << r.console;
    EXPECT_EQ(count_of(r.console, " is incomplete"), 1u) << r.console;
    auto names = stick_names(stick);
    ASSERT_EQ(names.size(), 2u) << r.console;
    Bytes cut = stick_file(stick, names[0]);
    EXPECT_LT(cut.size(), caps[0].file.size());
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), caps[0].file.begin()))
        << names[0] << " holds bytes that are not the capture's";
    EXPECT_TRUE(stick_file(stick, names[1]) == caps[1].file) << names[1] << " is not the second capture";
    EXPECT_EQ(r.number("vinc_bad_commands"), 0);
    EXPECT_EQ(r.report.count("capture0_abandoned") + r.report.count("capture1_abandoned"), 0u);
    EXPECT_LT(r.number("instrument_longest_wait_ms"), 20000);
}

INSTANTIATE_TEST_SUITE_P(Usb, StickStallsTooLong,
                         ::testing::Values(LongStall{"60000@100000", Kind::Csv4, Kind::Csv2, "w0000000.csv"},
                                           LongStall{"11000@100000", Kind::Csv4, Kind::Csv2, "w0000000.csv"},
                                           LongStall{"60000@1", Kind::Colour, Kind::Csv2, "w0000000.bmp"}),
                         [](const auto &info) {
                             std::string n = info.param.stall;
                             for (char &ch : n)
                                 if (ch == '@') ch = '_';
                             return "stall_" + n;
                         });

TEST(UsbStick, BadStallsAreRefusedBeforeTheRun)
{
    Scratch dir;
    fs::path stick = dir / "stick";
    const std::vector<std::string> bad = {"3000", "x@100", "3000@", "@100", "3000@-1", "3000@1.5", "-5@100", "5@100@2"};
    for (const auto &v : bad) {
        BoardRun r = run_board(dir.path(), stick_args(stick) + std::vector<std::string>{"--stick-stall", v});
        EXPECT_EQ(r.status, 2) << v;
        EXPECT_TRUE(has(r.errors, "--stick-stall")) << r.errors;
    }
    BoardRun r = run_board(dir.path(), {"--stick-stall", "10@10"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.errors, "need --stick")) << r.errors;
}

// The one-name listing carries the file's size in four bytes; whatever
// they hold (CR among them) the name counts as taken and the replies stay
// in step.
class ExistingNameOfAnySize : public ::testing::TestWithParam<size_t> {};

TEST_P(ExistingNameOfAnySize, IsSkipped)
{
    Scratch dir;
    fs::path stick = dir / "stick";
    fs::create_directories(stick);
    Bytes old = sample_values(GetParam(), 3);
    write_file(stick / "W0000000.CSV", old);
    Capture cap = make(Kind::Csv2);
    BoardRun r = run_board(dir.path(), stick_args(stick) + capture_args(dir.path(), {cap}));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(has(r.console, "w0000000.csv exists")) << r.console;
    EXPECT_FALSE(has(r.console, "vinc: ")) << r.console;
    EXPECT_EQ(stick_names(stick), (std::vector<std::string>{"W0000000.CSV", "W0000001.CSV"}));
    EXPECT_EQ(stick_file(stick, "W0000000.CSV"), old);
    EXPECT_TRUE(stick_file(stick, "W0000001.CSV") == cap.file);
}

INSTANTIATE_TEST_SUITE_P(Usb, ExistingNameOfAnySize, ::testing::Values(0, 0x0D, 0x0D0D, 0x200D, 0x0D0D0D),
                         [](const auto &info) { return "size_" + std::to_string(info.param); });

// ------------------------------------------------------------ firmware update

namespace {

struct Update {
    const char *label;
    size_t size;            // of V2DAP.rom
    const char *fault;      // --vinc-fault, or ""
    bool ok;                // update done: image in the controller, P0.17 dark
    const char *console;    // expected on the console
    int segments;           // segments the controller took
    bool signs_on = true;   // the controller runs a firmware afterwards
};

std::ostream &operator<<(std::ostream &o, const Update &u) { return o << u.label; }

class FirmwareUpdate : public ::testing::TestWithParam<Update> {};

// V2DAP.rom on a card with one sector per cluster, its chain broken into
// pieces by files written and every other one deleted.
fs::path card_with_rom(const fs::path &dir, const Bytes &rom)
{
    fs::path card = make_card(dir, {16, 1, 16, -1});
    for (int i = 0; i < 12; i++) card_put(card, "GAP" + std::to_string(i) + ".BIN", sample_values(1500, 60 + i));
    for (int i = 0; i < 12; i += 2) card_delete(card, "GAP" + std::to_string(i) + ".BIN");
    card_put(card, "V2DAP.ROM", rom);
    return card;
}

}  // namespace

// The update at power-up: the image the controller holds afterwards is the
// file, padded to whole segments with 0xFF and not one segment more;
// refusals and failures light P0.17. A refusal or a failure before any
// segment was written leaves the controller's firmware to start; after a
// failure in the middle it stays in its boot loader and the stick is out
// of use.
TEST_P(FirmwareUpdate, ImageInTheControllerAndTheLamp)
{
    const Update &u = GetParam();
    Scratch dir;
    Bytes rom = sample_values(u.size, 77);
    fs::path card = card_with_rom(dir.path(), rom);
    if (u.size > 1500) {
        ASSERT_GE(chain_pieces(card, "V2DAP   ROM"), 4);
    }
    fs::path image = dir / "image.bin";
    Capture cap = make(Kind::Csv2, 5);
    std::vector<std::string> args = std::vector<std::string>{"--card", card.string(), "--vinc-image-out",
                                                             image.string()} +
                                    capture_args(dir.path(), {cap});
    if (*u.fault) args = args + std::vector<std::string>{"--vinc-fault", u.fault};
    BoardRun r = run_board(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(has(r.console, u.console)) << r.console;
    EXPECT_EQ(last_level(r, 17), u.ok ? 0 : 1) << "update-failed lamp";
    EXPECT_EQ(r.number("vinc_segments_written"), u.segments);
    Bytes got = read_file(image);
    if (u.ok) {
        Bytes want = rom;
        want.resize((u.size + 127) / 128 * 128, 0xFF);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "controller image differs from V2DAP.rom";
    }
    if (u.segments == 0) {
        EXPECT_TRUE(got.empty()) << "the controller's flash was written";
    }
    // Whether the controller runs a firmware afterwards; the file is unchanged.
    std::string after = r.console.substr(r.console.find("Vinculum Update"));
    EXPECT_EQ(has(after, "Ver 03.69VDAPF On-Line:"), u.signs_on) << r.console;
    EXPECT_EQ(has(after, "vinc: controller did not come up: USB stick out of use\n"), !u.signs_on) << r.console;
    if (!u.ok) {
        EXPECT_TRUE(has(r.console, "V2DAP.rom") || has(r.console, "update failed")) << r.console;
    }
    EXPECT_EQ(card_read(card, "V2DAP.ROM"), rom);
    // The card takes captures afterwards.
    expect_card_file(card, "W0000000.CSV", cap.file);
}

INSTANTIATE_TEST_SUITE_P(
    Usb, FirmwareUpdate,
    ::testing::Values(
        Update{"bytes300", 300, "", true,
               "Vinculum Update von SD-Card!\n\nBeginne programmieren\n.._.Datei zu, fertig\n", 3},
        Update{"bytes256", 256, "", true,
               "Vinculum Update von SD-Card!\n\nBeginne programmieren\n._.Datei zu, fertig\n", 2},
        Update{"bytes128", 128, "", true, "Vinculum Update von SD-Card!\n\nBeginne programmieren\n_.Datei zu, fertig\n", 1},
        Update{"fragmented_20000", 20000, "", true, "_.Datei zu, fertig\n", 157},
        Update{"bytes65535", 65535, "", true, "_.Datei zu, fertig\n", 512},
        Update{"bytes65536", 65536, "", true, "_.Datei zu, fertig\n", 512},
        Update{"bytes65537_refused", 65537, "", false,
               "Vinculum Update von SD-Card!\nV2DAP.rom is larger than the controller's 65536 bytes: not flashed\n", 0},
        Update{"empty_refused", 0, "", false, "Vinculum Update von SD-Card!\nV2DAP.rom is empty: not flashed\n", 0},
        Update{"no_sync", 300, "silent@start", false, "Vinculum Update von SD-Card!\n\nVinculum update failed: result 1\n", 0},
        Update{"segment_not_acknowledged", 300, "silent@segment", false,
               "\nBeginne programmieren\n!\nVinculum update failed: result 1\n", 0},
        Update{"data_not_acknowledged", 300, "silent@segment-data", false,
               "\nBeginne programmieren\n.!\nVinculum update failed: result 2\n", 1, false},
        Update{"read_back_differs", 300, "garbage@read-back", false, "read-back differs: update failed\n", 3, false},
        // The boot loader holds CTS while the board sends a segment: the
        // update fails before a segment is written, and the controller
        // starts afresh for normal use.
        Update{"loader_holds_cts", 300, "hold:1000@segment-data", false,
               "\nBeginne programmieren\n.!\nVinculum update failed: result 2\n", 0}),
    [](const auto &info) { return std::string(info.param.label); });

namespace {

// Byte offset of a root directory entry of a FAT16 volume at the start of
// the image, and the sector of a file's n-th cluster.
long long entry_offset(const fs::path &image, const std::string &name11)
{
    Bytes b = read_at(image, 0, 512);
    unsigned res = b[14] | b[15] << 8, fats = b[16], roots = b[17] | b[18] << 8, fatsz = b[22] | b[23] << 8;
    long long root = (res + fats * fatsz) * 512ll;
    Bytes dir = read_at(image, root, roots * 32);
    for (size_t r = 0; r + 32 <= dir.size(); r += 32)
        if (std::equal(name11.begin(), name11.end(), dir.begin() + static_cast<long>(r))) return root + static_cast<long long>(r);
    return -1;
}

long long cluster_sector(const fs::path &image, const std::string &name11, int n)
{
    Bytes b = read_at(image, 0, 512);
    unsigned res = b[14] | b[15] << 8, fats = b[16], roots = b[17] | b[18] << 8, fatsz = b[22] | b[23] << 8,
             spc = b[13];
    long long data = res + fats * fatsz + roots * 32 / 512;
    Bytes e = read_at(image, entry_offset(image, name11) + 26, 2);
    unsigned c = e[0] | e[1] << 8;
    for (int i = 0; i < n; i++) {
        Bytes f = read_at(image, res * 512ll + 2ll * c, 2);
        c = f[0] | f[1] << 8;
    }
    return data + (c - 2ll) * spc;
}

struct Damage {
    const char *label;
    const char *console;  // the reason on the console
};

std::ostream &operator<<(std::ostream &o, const Damage &d) { return o << d.label; }

class DamagedImage : public ::testing::TestWithParam<Damage> {};

}  // namespace

// A V2DAP.rom that cannot be read whole is refused before the controller is
// touched: no boot loader, no segment, P0.17 on, and the controller's own
// firmware comes up as before.
TEST_P(DamagedImage, RefusedBeforeAnythingIsWritten)
{
    const Damage &d = GetParam();
    Scratch dir;
    fs::path card = card_with_rom(dir.path(), sample_values(20000, 78));
    std::vector<std::string> args{"--card", card.string(), "--vinc-image-out", (dir / "image.bin").string()};
    if (std::string(d.label) == "entry_claims_more") {
        // The entry says 40,000 bytes; the chain holds 20,000.
        long long at = entry_offset(card, "V2DAP   ROM");
        ASSERT_GT(at, 0);
        std::fstream f(card, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(at + 28);
        const char len[4] = {0x40, static_cast<char>(0x9C), 0, 0};
        f.write(len, 4);
    } else {
        // The card answers a read of the file's 30th sector with an error.
        args = args + std::vector<std::string>{
                          "--card-fault", "read-error:" + std::to_string(cluster_sector(card, "V2DAP   ROM", 29))};
    }
    BoardRun r = run_board(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(has(r.console, std::string("Vinculum Update von SD-Card!\n") + d.console)) << r.console;
    EXPECT_FALSE(has(r.console, "Beginne programmieren")) << r.console;
    EXPECT_EQ(r.number("vinc_segments_written"), 0);
    EXPECT_TRUE(read_file(dir / "image.bin").empty());
    EXPECT_EQ(last_level(r, 17), 1) << "update-failed lamp";
    std::string after = r.console.substr(r.console.find("Vinculum Update"));
    EXPECT_TRUE(has(after, "Ver 03.69VDAPF On-Line:")) << r.console;
    EXPECT_GT(r.number("vinc_rate_command_ms"), 0) << "the controller was not brought up";
}

INSTANTIATE_TEST_SUITE_P(Usb, DamagedImage,
                         ::testing::Values(Damage{"entry_claims_more", "V2DAP.rom unreadable at byte 20480: not flashed\n"},
                                           Damage{"sector_unreadable", "V2DAP.rom unreadable at byte 14848: not flashed\n"}),
                         [](const auto &info) { return std::string(info.param.label); });

namespace {

struct AfterUpdate {
    const char *label;
    const char *fault;  // --vinc-fault during the update
    bool stick_in_use;
};

std::ostream &operator<<(std::ostream &o, const AfterUpdate &a) { return o << a.label; }

class StickAfterFailedUpdate : public ::testing::TestWithParam<AfterUpdate> {};

}  // namespace

// The stick after a failed update, once the card is out: when the update
// failed before a segment was written (the boot loader held CTS), the
// controller comes up afresh and takes the capture; when it failed with
// part of the image written, the controller stays in its boot loader, the
// console says the stick is out of use and the capture finds no medium.
TEST_P(StickAfterFailedUpdate, CaptureAfterTheCardIsOut)
{
    const AfterUpdate &a = GetParam();
    Scratch dir;
    fs::path card = card_with_rom(dir.path(), sample_values(300, 79));
    fs::path stick = dir / "stick";
    Capture cap = make(Kind::Csv2, 80);
    BoardRun r = run_board(dir.path(), stick_args(stick) +
                                           std::vector<std::string>{"--card", card.string(), "--vinc-fault", a.fault,
                                                                    "--remove-card", "5000", "--start", "7000"} +
                                           capture_args(dir.path(), {cap}));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(has(r.console, "\nVinculum update failed: result ")) << r.console;
    EXPECT_EQ(last_level(r, 17), 1) << "update-failed lamp";
    EXPECT_EQ(has(r.console, "vinc: controller did not come up: USB stick out of use\n"), !a.stick_in_use) << r.console;
    if (a.stick_in_use) {
        EXPECT_TRUE(has(r.console, "\nvinc_status = READY\n")) << r.console;
        ASSERT_EQ(stick_names(stick), std::vector<std::string>{"W0000000.CSV"}) << r.console;
        EXPECT_TRUE(stick_file(stick, "W0000000.CSV") == cap.file);
    } else {
        EXPECT_TRUE(has(r.console, "No MEM\n")) << r.console;
        EXPECT_TRUE(stick_names(stick).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Usb, StickAfterFailedUpdate,
                         ::testing::Values(AfterUpdate{"loader_held_cts", "hold:1000@segment-data", true},
                                           AfterUpdate{"half_written", "silent@segment-data", false}),
                         [](const auto &info) { return std::string(info.param.label); });
