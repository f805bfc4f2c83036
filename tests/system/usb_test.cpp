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
};

std::ostream &operator<<(std::ostream &o, const Silence &s) { return o << s.fault; }

class ControllerSilent : public ::testing::TestWithParam<Silence> {};

}  // namespace

// A controller that stops answering at open, during the data or at close:
// every wait ends, the console says where, the capture is drained and the
// board comes to rest.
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
    EXPECT_EQ(r.report.count("capture0_abandoned") + r.report.count("capture1_abandoned"), 0u);
    EXPECT_EQ(r.number("vinc_bad_commands"), 0) << "data bytes taken as commands";
    EXPECT_EQ(count_of(r.console, "\nA\n"), 3u) << r.console;
}

INSTANTIATE_TEST_SUITE_P(Usb, ControllerSilent,
                         ::testing::Values(Silence{"silent@open", "vinc: no answer to open"},
                                           Silence{"silent@write", "vinc: no answer to write"},
                                           Silence{"stuck@write", "vinc: no answer"},
                                           Silence{"silent@close", "vinc: no answer to close"}),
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

// ------------------------------------------------------------ firmware update

namespace {

struct Update {
    const char *label;
    size_t size;            // of V2DAP.rom
    const char *fault;      // --vinc-fault, or ""
    bool ok;                // update done: image in the controller, P0.17 dark
    const char *console;    // expected on the console
    int segments;           // segments the controller took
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
// file (padded to whole segments with 0xFF); refusals and failures light
// P0.17 and the controller still starts for normal use.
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
        want.resize((u.size / 128 + 1) * 128, 0xFF);
        EXPECT_TRUE(got == want) << "controller image differs from V2DAP.rom";
    }
    // The controller runs its firmware afterwards, and the file is unchanged.
    EXPECT_TRUE(has(r.console.substr(r.console.find("Vinculum Update")), "Ver 03.69VDAPF On-Line:")) << r.console;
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
               "Vinculum Update von SD-Card!\n\nBeginne programmieren\n.._.Datei zu, fertig\n", 3},
        Update{"fragmented_20000", 20000, "", true, "_.Datei zu, fertig\n", 157},
        Update{"empty_refused", 0, "", false, "Vinculum Update von SD-Card!\nV2DAP.rom is empty: not flashed\n", 0},
        Update{"no_sync", 300, "silent@start", false, "Vinculum Update von SD-Card!\n", 0},
        Update{"segment_not_acknowledged", 300, "silent@segment", false, "\nBeginne programmieren\n!", 0},
        Update{"data_not_acknowledged", 300, "silent@segment-data", false, "\nBeginne programmieren\n.!", 1},
        Update{"read_back_differs", 300, "garbage@read-back", false, "read-back differs: update failed\n", 3}),
    [](const auto &info) { return std::string(info.param.label); });
