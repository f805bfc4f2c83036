// The SD card as a user meets it: cards made by mkfs.fat (with and without
// an sfdisk partition table), captures written by the whole board, and the
// result judged by fsck.fat and read back with mtools against the
// independent decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>

#include "storage_helpers.h"

using namespace systest;
using namespace systest::storage;

namespace {

struct Volume {
    const char *label;
    int fat, spc, size_mb;
    long part;
    const char *card_type;
    std::vector<Kind> kinds;
};

std::ostream &operator<<(std::ostream &o, const Volume &v) { return o << v.label; }

class Volumes : public ::testing::TestWithParam<Volume> {};

// Boot sector numbers the write budget depends on.
struct Bpb {
    unsigned spc, fats;
};
Bpb bpb_of(const fs::path &image)
{
    Bytes s = read_at(image, card_offset(image), 512);
    return {s[13], s[16]};
}

}  // namespace

// Each capture lands as the decoder's file on a volume that fsck finds
// clean; a full-size BMP writes each data sector once and the FAT once per
// run of clusters.
TEST_P(Volumes, CapturesAreCleanFilesThatReadBack)
{
    const Volume &v = GetParam();
    Scratch dir;
    fs::path card = make_card(dir.path(), {v.fat, v.spc, v.size_mb, v.part});
    std::vector<Capture> caps;
    for (size_t i = 0; i < v.kinds.size(); i++) caps.push_back(make(v.kinds[i], static_cast<uint32_t>(i + 7)));
    BoardRun r = run_board(dir.path(), std::vector<std::string>{"--card", card.string(), "--card-type", v.card_type} +
                                           capture_args(dir.path(), caps));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_FALSE(has(r.console, "SD: ")) << r.console;
    std::vector<std::string> want;
    for (size_t i = 0; i < caps.size(); i++) want.push_back(file_name(static_cast<unsigned>(i), caps[i].ext));
    EXPECT_EQ(card_files(card), want);
    for (size_t i = 0; i < caps.size(); i++) expect_card_file(card, want[i], caps[i].file);

    if (caps.size() == 1 && caps[0].type <= 1) {
        // 921,654 bytes: 1801 data sectors, each written once; besides them
        // per run of clusters a few FAT sectors (in every copy) and the
        // directory sector, plus creation and FSInfo.
        Bpb b = bpb_of(card);
        double writes = r.number("card_sector_writes"), distinct = r.number("card_distinct_sectors_written");
        unsigned clusters = (1801 + b.spc - 1) / b.spc, runs = (clusters + 255) / 256;
        EXPECT_GE(distinct, 1801 + 2);
        EXPECT_LE(writes, 1801 + 3 + runs + b.fats * (3.0 * runs + 1)) << "FAT or data sectors written more than once";
        double capture_ms = r.number("capture0_end_ms") - r.number("capture0_start_ms");
        std::printf("[ figures  ] %s: %.0f sector writes (%.0f distinct) for 921654 bytes, card busy %.0f ms of "
                    "%.0f ms (%.1f %%)\n",
                    v.label, writes, distinct, r.number("card_busy_ms"), capture_ms,
                    100.0 * r.number("card_busy_ms") / capture_ms);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Card, Volumes,
    ::testing::Values(Volume{"fat16_s1_whole_sd2", 16, 1, 16, -1, "sd2", {Kind::Colour}},
                      Volume{"fat16_s4_at2048_mmc", 16, 4, 64, 2048, "mmc", {Kind::Csv2, Kind::Colour}},
                      Volume{"fat16_s16_at8192_sd1", 16, 16, 160, 8192, "sd1", {Kind::BlackWhite}},
                      Volume{"fat16_s32_at2048_sd2", 16, 32, 200, 2048, "sd2", {Kind::Csv4}},
                      Volume{"fat16_s64_whole_sd2", 16, 64, 300, -1, "sd2", {Kind::Colour}},
                      Volume{"fat32_s1_whole_sd2", 32, 1, 64, -1, "sd2", {Kind::Colour}},
                      Volume{"fat32_s1_at8192_mmc", 32, 1, 64, 8192, "mmc", {Kind::Colour}},
                      Volume{"fat32_s2_at2048_sd1", 32, 2, 130, 2048, "sd1", {Kind::Csv2, Kind::BlackWhite}},
                      Volume{"fat32_s8_whole_sd2", 32, 8, 520, -1, "sd2", {Kind::BlackWhite}},
                      Volume{"fat32_s16_whole_sd2", 32, 16, 1040, -1, "sd2", {Kind::Colour}},
                      Volume{"fat32_s64_whole_sdhc", 32, 64, 2150, -1, "sdhc", {Kind::Colour}},
                      Volume{"fat32_s32_whole_sdhc", 32, 32, 2150, -1, "sdhc", {Kind::Csv4, Kind::Colour}}),
    [](const auto &info) { return std::string(info.param.label); });

// ------------------------------------------------------------ control files

namespace {

struct Control {
    const char *label;
    std::optional<std::string> reset, datetime;
    const char *start_line;  // in the start report
    const char *marks;       // "-", "U", "V" printed before the banner
    unsigned number;         // of the capture's file
    const char *stamp;       // the file's time as mdir shows it, or ""
};

std::ostream &operator<<(std::ostream &o, const Control &c) { return o << c.label; }

class ControlFiles : public ::testing::TestWithParam<Control> {};

}  // namespace

// reset.txt and datetime.txt, put on the card by mtools, act at power-up:
// the counter restarts at 0, the clock is set, and the file made then
// carries that number and that time.
TEST_P(ControlFiles, ActAtPowerUp)
{
    const Control &c = GetParam();
    Scratch dir;
    fs::path card = make_card(dir.path(), {32, 1, 64, -1});
    if (c.reset) card_put(card, "RESET.TXT", bytes_of(*c.reset));
    if (c.datetime) card_put(card, "DATETIME.TXT", bytes_of(*c.datetime));
    write_file(dir / "state", bytes_of("gp44 41\nyear 2012\nmonth 1\ndom 1\n"));
    BoardRun r = run_board(dir.path(), std::vector<std::string>{"--card", card.string(), "--state",
                                                                (dir / "state").string()} +
                                           capture_args(dir.path(), {make(Kind::Colour)}));
    ASSERT_EQ(r.status, 0) << r.errors;
    size_t banner = r.console.find("LPC2103-Dravonel:");
    ASSERT_NE(banner, std::string::npos) << r.console;
    // The marks come before the controller's sign-on.
    std::string before = r.console.substr(0, r.console.find("Ver 03."));
    for (const char *m : {"-", "U", "V"})
        EXPECT_EQ(has(c.marks, m), has(before, m)) << "mark " << m << " in: " << before;
    EXPECT_TRUE(has(r.console.substr(banner), c.start_line)) << r.console.substr(banner, 80);
    std::string name = file_name(c.number, "BMP");
    expect_card_file(card, name, make(Kind::Colour).file);
    if (*c.stamp) {
        std::string out;
        shell("MTOOLS_SKIP_CHECK=1 mdir -i " + shell_quote(card.string()) + " ::" + name, &out);
        EXPECT_TRUE(has(out, c.stamp)) << out;
    }
    // The control files stay, unchanged.
    if (c.reset) {
        EXPECT_EQ(card_read(card, "RESET.TXT"), bytes_of(*c.reset));
    }
    if (c.datetime) {
        EXPECT_EQ(card_read(card, "DATETIME.TXT"), bytes_of(*c.datetime));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Card, ControlFiles,
    ::testing::Values(
        Control{"none", {}, {}, "01.01.2012 00:00:", "-U", 41, ""},
        Control{"empty_reset", "", {}, "-> 0\n", "U", 0, ""},
        // Presence is what counts: a reset.txt of several clusters.
        Control{"long_reset", std::string(5000, 'r'), {}, "-> 0\n", "U", 0, ""},
        Control{"datetime", {}, "24.12.2011 18:30:00", "24.12.2011 18:30:0", "-", 41, "2011-12-24  18:30"},
        Control{"datetime_with_line_end", {}, "24.12.2011 18:30:00\r\n", "01.01.2012 00:00:", "-V", 41, ""},
        Control{"both", "x", "05.03.2012 14:07:09", "05.03.2012 14:07:", "", 0, "2012-03-05  14:07"}),
    [](const auto &info) { return std::string(info.param.label); });

// A name left from before the counter was reset is never overwritten, even
// with its archive bit cleared by a backup tool: the capture takes the next
// number.
TEST(CardNames, ExistingNameIsSkipped)
{
    Scratch dir;
    fs::path card = make_card(dir.path(), {16, 2, 32, -1});
    card_put(card, "RESET.TXT", {});
    Bytes old = sample_values(3000, 8);
    card_put(card, "W0000000.BMP", old);
    mtools(card, "mattrib", "-a ::W0000000.BMP");
    Capture cap = make(Kind::Colour);
    BoardRun r = run_board(dir.path(), std::vector<std::string>{"--card", card.string()} + capture_args(dir.path(), {cap}));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(has(r.console, "w0000000.bmp exists")) << r.console;
    EXPECT_EQ(card_read(card, "W0000000.BMP"), old);
    expect_card_file(card, "W0000001.BMP", cap.file);
}

// ------------------------------------------------------------ refused cards

namespace {

struct Refusal {
    const char *label;
    const char *why;  // the console's reason, "" for any
    bool stick;
    bool reinsert;    // taken out and put in again while the loop runs
};

std::ostream &operator<<(std::ostream &o, const Refusal &r) { return o << r.label; }

class Refused : public ::testing::TestWithParam<Refusal> {};

fs::path refused_card(const fs::path &dir, const std::string &label)
{
    if (label.rfind("gpt", 0) == 0) {
        // A valid FAT32 volume behind a protective (0xEE) partition entry.
        fs::path img = make_card(dir, {32, 1, 64, 2048});
        Bytes s = read_file(img);
        s[450] = 0xEE;
        write_file(img, s);
        return img;
    }
    if (label.rfind("fat12", 0) == 0) {
        fs::path img = dir / "card.img";
        std::string out;
        if (shell("truncate -s 8M " + shell_quote(img.string()) + " && mkfs.fat -F 12 " + shell_quote(img.string()), &out) != 0)
            throw std::runtime_error(out);
        return img;
    }
    fs::path img = dir / "card.img";
    write_file(img, sample_values(4 << 20, 99));
    return img;
}

}  // namespace

// A card the adapter cannot serve: the console says why once per insertion,
// the card is never written, and captures go to the stick or get "No MEM".
TEST_P(Refused, CardIsLeftAloneAndTheConsoleSaysWhy)
{
    const Refusal &p = GetParam();
    Scratch dir;
    fs::path card = refused_card(dir.path(), p.label);
    Bytes image = read_file(card);
    std::vector<std::string> args{"--card", card.string(), "--start", "6000"};
    if (p.reinsert) args = args + std::vector<std::string>{"--remove-card", "3500", "--insert-card", "4500"};
    fs::create_directories(dir / "stick");
    if (p.stick) args = args + std::vector<std::string>{"--stick", (dir / "stick").string()};
    Capture cap = make(Kind::Colour);
    BoardRun r = run_board(dir.path(), args + capture_args(dir.path(), {cap}));
    ASSERT_EQ(r.status, 0) << r.errors;
    // Once per insertion, not on every pass.
    if (*p.why) {
        EXPECT_EQ(count_of(r.console, std::string("\nSD: ") + p.why + "\n"), p.reinsert ? 2u : 1u) << r.console;
    } else {
        EXPECT_EQ(count_of(r.console, "\nSD: "), 1u) << r.console;
    }
    EXPECT_TRUE(read_file(card) == image) << "the refused card was written";
    if (p.stick) {
        EXPECT_TRUE(has(r.console, "USB-MEM"));
        EXPECT_EQ(stick_names(dir / "stick"), std::vector<std::string>{"W0000000.BMP"});
        EXPECT_TRUE(stick_file(dir / "stick", "W0000000.BMP") == cap.file);
    } else {
        EXPECT_TRUE(has(r.console, "No MEM\n")) << r.console;
        EXPECT_FALSE(has(r.console, "SD-MEM"));
    }
}

INSTANTIATE_TEST_SUITE_P(Card, Refused,
                         ::testing::Values(Refusal{"gpt_to_stick", "partition is not FAT", true, false},
                                           Refusal{"fat12_no_medium", "FAT12 not supported", false, false},
                                           Refusal{"fat12_reinserted", "FAT12 not supported", false, true},
                                           Refusal{"garbage_to_stick", "", true, false}),
                         [](const auto &info) { return std::string(info.param.label); });

// A good card taken out and put in again while the loop runs is mounted
// afresh and takes the next capture.
TEST(CardInsertion, RemovedAndInsertedAgainIsUsedAgain)
{
    Scratch dir;
    fs::path card = make_card(dir.path(), {16, 4, 32, -1});
    Capture cap = make(Kind::Csv2);
    BoardRun r = run_board(dir.path(), std::vector<std::string>{"--card", card.string(), "--remove-card", "3500",
                                                                "--insert-card", "4500", "--start", "6000"} +
                                           capture_args(dir.path(), {cap}));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_FALSE(has(r.console, "No MEM"));
    expect_card_file(card, "W0000000.CSV", cap.file);
    // The medium lamp went out while the card was out.
    bool off = false;
    for (const auto &l : r.lamps) {
        double ms;
        int pin, level;
        if (std::sscanf(l.c_str(), "%lf %d %d", &ms, &pin, &level) == 3 && pin == 16 && ms > 3500 && ms < 4500)
            off |= level == 0;
    }
    EXPECT_TRUE(off);
}

// ------------------------------------------------------------ full card

namespace {

struct Full {
    const char *label;
    int fat, size_mb;
};

std::ostream &operator<<(std::ostream &o, const Full &f) { return o << f.label; }

class CardFull : public ::testing::TestWithParam<Full> {};

}  // namespace

// A picture that does not fit: the file keeps what fitted with its length
// and chain right, the console says so, the rest of the capture is drained,
// and the next capture is refused with a console line instead of a hang.
TEST_P(CardFull, FileKeepsWhatFittedAndTheNextCaptureIsRefused)
{
    const Full &f = GetParam();
    Scratch dir;
    fs::path card = make_card(dir.path(), {f.fat, 1, f.size_mb, -1});
    long long free0 = card_free_bytes(card);
    const long long room = 300 * 1024;
    fs::path filler = dir / "FILLER.BIN";
    write_file(filler, sample_values(static_cast<size_t>(free0 - room), 5));
    mtools(card, "mcopy", shell_quote(filler.string()) + " ::FILLER.BIN");
    ASSERT_EQ(card_free_bytes(card), room);

    std::vector<Capture> caps{make(Kind::Colour, 3), make(Kind::Csv2, 4)};
    BoardRun r = run_board(dir.path(), std::vector<std::string>{"--card", card.string()} + capture_args(dir.path(), caps));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(has(r.console, "\nSD: card full, file cut short\n")) << r.console;
    EXPECT_TRUE(has(r.console, "\nno file could be created: capture discarded\n")) << r.console;
    // Both captures were taken to their end.
    EXPECT_EQ(r.report.count("capture0_abandoned") + r.report.count("capture1_abandoned"), 0u);
    EXPECT_EQ(r.number("capture1_sent"), static_cast<double>(caps[1].payload.size() + 3));

    EXPECT_EQ(card_files(card), (std::vector<std::string>{"FILLER.BIN", "W0000000.BMP"}));
    Bytes want(caps[0].file.begin(), caps[0].file.begin() + room);
    expect_card_file(card, "W0000000.BMP", want);
    EXPECT_EQ(card_free_bytes(card), 0);
    EXPECT_EQ(card_read(card, "FILLER.BIN"), read_file(filler));
}

INSTANTIATE_TEST_SUITE_P(Card, CardFull, ::testing::Values(Full{"fat16_4mb", 16, 4}, Full{"fat32_36mb", 32, 36}),
                         [](const auto &info) { return std::string(info.param.label); });

// ------------------------------------------------------------ root directory

// 512 entries in a FAT16 root: the capture's file cannot be created; no
// entry is overwritten, the card is not written at all, and the capture is
// drained with a console line.
TEST(RootDirectory, FullFat16RootRefusesTheFile)
{
    Scratch dir;
    fs::path card = make_card(dir.path(), {16, 4, 32, -1});
    fs::create_directories(dir / "many");
    std::string sources;
    for (int i = 0; i < 512; i++) {
        char n[16];
        std::snprintf(n, sizeof n, "F%03d.TXT", i);
        write_file(dir / "many" / n, i % 64 ? Bytes{} : bytes_of(n));
        sources += " " + shell_quote((dir / "many" / n).string());
    }
    mtools(card, "mcopy", sources + " ::");
    ASSERT_EQ(card_files(card).size(), 512u);
    Bytes image = read_file(card);

    Capture cap = make(Kind::Colour);
    BoardRun r = run_board(dir.path(), std::vector<std::string>{"--card", card.string()} + capture_args(dir.path(), {cap}));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(has(r.console, "\nno file could be created: capture discarded\n")) << r.console;
    EXPECT_EQ(r.report.count("capture0_abandoned"), 0u);
    EXPECT_EQ(r.number("card_sector_writes"), 0);
    EXPECT_TRUE(read_file(card) == image);
    std::string fsck;
    EXPECT_EQ(card_fsck(card, &fsck), 0) << fsck;
}

// A FAT32 root of one cluster with every row in use grows by a cluster
// that takes the new entry.
TEST(RootDirectory, FullFat32RootIsExtended)
{
    Scratch dir;
    fs::path card = make_card(dir.path(), {32, 1, 64, -1});
    fs::create_directories(dir / "many");
    std::string sources;
    for (int i = 0; i < 16; i++) {
        char n[16];
        std::snprintf(n, sizeof n, "F%03d.TXT", i);
        write_file(dir / "many" / n, bytes_of(n));
        sources += " " + shell_quote((dir / "many" / n).string());
    }
    mtools(card, "mcopy", sources + " ::");
    // The root is cluster 2 and still a single cluster.
    Bytes boot = read_at(card, 0, 512);
    long long fat0 = (boot[14] | boot[15] << 8) * 512ll;
    auto entry = [&](unsigned k) {
        Bytes e = read_at(card, fat0 + 4 * k, 4);
        return (e[0] | e[1] << 8 | e[2] << 16 | static_cast<uint32_t>(e[3]) << 24) & 0x0FFFFFFFu;
    };
    ASSERT_GE(entry(2), 0x0FFFFFF8u);

    std::vector<Capture> caps{make(Kind::Colour), make(Kind::Csv2)};
    BoardRun r = run_board(dir.path(), std::vector<std::string>{"--card", card.string()} + capture_args(dir.path(), caps));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_LT(entry(2), 0x0FFFFFF8u) << "root not extended";
    EXPECT_EQ(card_files(card).size(), 18u);
    expect_card_file(card, "W0000000.BMP", caps[0].file);
    expect_card_file(card, "W0000001.CSV", caps[1].file);
    for (int i = 0; i < 16; i++) {
        char n[16];
        std::snprintf(n, sizeof n, "F%03d.TXT", i);
        EXPECT_EQ(card_read(card, n), bytes_of(n));
    }
}

// The card pulled while a picture is written: the console says the write
// failed, the card holds a clean file as far as its last committed run,
// and once put back it takes the next capture.
TEST(CardInsertion, PulledWhileWriting)
{
    Scratch dir;
    fs::path card = make_card(dir.path(), {32, 1, 64, -1});
    Capture first = make(Kind::Colour, 71), lost = make(Kind::Csv2, 72), last = make(Kind::BlackWhite, 73);
    BoardRun r = run_board(dir.path(), std::vector<std::string>{"--card", card.string(), "--start", "4000",
                                                                "--remove-card", "4500", "--insert-card", "9000"} +
                                           capture_args(dir.path(), {first, lost, last}));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(has(r.console, "\nSD: write failed, file cut short\n")) << r.console;
    EXPECT_TRUE(has(r.console, "No MEM\n")) << r.console;
    auto names = card_files(card);
    ASSERT_EQ(names, (std::vector<std::string>{"W0000000.BMP", "W0000001.BMP"})) << r.console;
    Bytes got = card_read(card, "W0000000.BMP");
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), first.file.size());
    expect_card_file(card, "W0000000.BMP", Bytes(first.file.begin(), first.file.begin() + static_cast<long>(got.size())));
    expect_card_file(card, "W0000001.BMP", last.file);
}

// A card as other systems leave it: a volume label and long names in the
// root. The control files are found behind their long-name rows, and no
// row of another file is touched.
TEST(CardNames, LongNamesAndLabelAreLeftAlone)
{
    Scratch dir;
    fs::path card = make_card(dir.path(), {16, 1, 16, -1});
    std::string out;
    ASSERT_EQ(shell("MTOOLS_SKIP_CHECK=1 mlabel -i " + shell_quote(card.string()) + " ::ADAPTER", &out), 0) << out;
    auto put_long = [&](const std::string &name, const Bytes &data) {
        fs::path tmp = dir / "put.tmp";
        write_file(tmp, data);
        ASSERT_EQ(shell("MTOOLS_SKIP_CHECK=1 mcopy -i " + shell_quote(card.string()) + " " + shell_quote(tmp.string()) + " " +
                            shell_quote("::" + name), &out), 0) << out;
    };
    Bytes notes = sample_values(2000, 3);
    put_long("Measurement notes of the week.txt", notes);
    put_long("Reset.txt", {});
    put_long("DateTime.txt", bytes_of("24.12.2011 18:30:00"));
    write_file(dir / "state", bytes_of("gp44 41\n"));
    Capture cap = make(Kind::Csv2, 9);
    BoardRun r = run_board(dir.path(), std::vector<std::string>{"--card", card.string(), "--state",
                                                                (dir / "state").string()} +
                                           capture_args(dir.path(), {cap}));
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_TRUE(has(r.console, "24.12.2011 18:30:0")) << r.console;
    expect_card_file(card, "W0000000.CSV", cap.file);
    shell("MTOOLS_SKIP_CHECK=1 mdir -i " + shell_quote(card.string()) + " ::", &out);
    EXPECT_TRUE(has(out, "Volume in drive : is ADAPTER")) << out;
    EXPECT_TRUE(has(out, "Measurement notes of the week.txt")) << out;
    EXPECT_EQ(card_read(card, "Measurement notes of the week.txt"), notes);
}

// The card's write costs are runner options; a long stall every so many
// writes costs a picture short on the wire that much time and nothing else.
TEST(CardWriteCosts, SpikesDelayTheFileAndLeaveItWhole)
{
    Scratch dir;
    Capture cap = make(Kind::Colour, 4);
    auto run = [&](const std::string &name, std::vector<std::string> extra) {
        fs::path card = make_card(dir.path(), {}, name);
        BoardRun r = run_board(dir.path(), std::vector<std::string>{"--card", card.string()} + extra +
                                               capture_args(dir.path(), {cap}));
        EXPECT_EQ(r.status, 0) << r.errors;
        expect_card_file(card, "W0000000.BMP", cap.file);
        EXPECT_EQ(card_fsck(card), 0);
        return r;
    };
    BoardRun plain = run("plain.img", {});
    BoardRun spiky = run("spiky.img", {"--card-busy-spike", "100@200"});
    double spikes = std::floor(spiky.number("card_sector_writes") / 200);
    ASSERT_GE(spikes, 4);
    double plain_ms = plain.number("card_last_write_ms"), spiky_ms = spiky.number("card_last_write_ms");
    EXPECT_GE(spiky_ms - plain_ms, 0.9 * spikes * 100) << plain_ms << " " << spiky_ms;
    EXPECT_LE(spiky_ms - plain_ms, 1.1 * spikes * 100 + 50) << plain_ms << " " << spiky_ms;
}

TEST(CardWriteCosts, BadValuesAreRefusedBeforeTheRun)
{
    Scratch dir;
    fs::path card = make_card(dir.path());
    const std::vector<std::vector<std::string>> bad = {
        {"--card-busy", "300"},           {"--card-busy", "-1"},
        {"--card-busy-multi", "x"},       {"--card-busy-stop", "251"},
        {"--card-busy-spike", "10"},      {"--card-busy-spike", "10@0"},
        {"--card-busy-spike", "300@5"},   {"--card-busy-spike", "10@2.5"},
    };
    for (const auto &args : bad) {
        BoardRun r = run_board(dir.path(), std::vector<std::string>{"--card", card.string()} + args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
        EXPECT_TRUE(has(r.errors, args[0])) << r.errors;
    }
    BoardRun r = run_board(dir.path(), {"--card-busy", "2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.errors, "need --card IMAGE")) << r.errors;
}

// A picture's data goes in one multi-block write per run of clusters; a
// card that refuses CMD25 gets the same file in single-block writes.
TEST(CardWrites, MultiBlockRunsOrSingleBlocksOnACardThatRefusesThem)
{
    Scratch dir;
    Capture cap = make(Kind::Colour, 6);
    for (bool refuses : {false, true}) {
        SCOPED_TRACE(refuses);
        fs::path card = make_card(dir.path(), {32, 8, 300, -1}, refuses ? "single.img" : "multi.img");
        std::vector<std::string> args = {"--card", card.string()};
        if (refuses) args.insert(args.end(), {"--card-fault", "fail-cmd:25"});
        BoardRun r = run_board(dir.path(), args + capture_args(dir.path(), {cap}));
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_FALSE(has(r.console, "SD: ")) << r.console;
        expect_card_file(card, "W0000000.BMP", cap.file);
        EXPECT_EQ(card_fsck(card), 0);
        // 1801 data sectors in 226 clusters of 8: one run of up to 256 clusters.
        EXPECT_EQ(r.number("card_multi_writes"), refuses ? 0 : 1);
        EXPECT_LE(r.number("card_sector_writes"), 1801 + 12);
    }
}
