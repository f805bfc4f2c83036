// Big, nearly full FAT32 cards (32 and 128 GiB images made by
// scripts/make-card, sparse on the host): the wait from a capture's marker
// to its first pacing space must not grow with the size of the FAT.
#include <gtest/gtest.h>

#include "harness.h"
#include "storage_helpers.h"

using namespace systest;
using namespace systest::storage;

namespace {

struct BigCard {
    int gib;
    bool full;            // all but the last `free` clusters taken
    const char *hint;     // FSInfo next-free: unknown, good or stale
    int free = 500;
};

fs::path make_big_card(const fs::path &dir, const BigCard &c, const std::string &name)
{
    fs::path img = dir / name;
    std::string cmd = std::string(MAKE_CARD) + " " + shell_quote(img.string()) + " --size " + std::to_string(c.gib) +
                      "G --hint " + c.hint + (c.full ? " --free " + std::to_string(c.free) : " --empty");
    std::string out;
    if (shell(cmd, &out) != 0) throw std::runtime_error("make-card: " + out);
    return img;
}

// Sparse images are copied as such (a byte-wise copy of a 32 GiB card
// would write all of it).
void copy_card(const fs::path &from, const fs::path &to)
{
    std::string out;
    if (shell("cp --sparse=always " + shell_quote(from.string()) + " " + shell_quote(to.string()), &out) != 0)
        throw std::runtime_error("cp: " + out);
}

struct Waits {
    BoardRun run;
    std::vector<double> first_space_s;  // per capture: marker to first pacing space
};

Waits run_two(const fs::path &dir, const fs::path &card, const std::vector<Capture> &caps, double start_ms)
{
    Waits w;
    fs::create_directories(dir);
    w.run = run_board(dir, std::vector<std::string>{"--card", card.string(), "--start", std::to_string(start_ms)} +
                               capture_args(dir, caps));
    for (size_t i = 0; i < caps.size(); i++) {
        std::string k = "capture" + std::to_string(i) + "_";
        if (!w.run.report.count(k + "first_space_ms") || !w.run.report.count(k + "marker_ms")) {
            ADD_FAILURE() << "capture " << i << " got no pacing space";
            w.first_space_s.push_back(1e9);
            continue;
        }
        w.first_space_s.push_back((w.run.number(k + "first_space_ms") - w.run.number(k + "marker_ms")) / 1000);
    }
    return w;
}

std::vector<Capture> two_pictures() { return {make(Kind::Colour, 11), make(Kind::Colour, 12)}; }

// Both captures became files identical to the decoder's (and so to the
// reference run's), on a volume fsck.fat finds clean.
void expect_files(const fs::path &card, const std::vector<Capture> &caps, const BoardRun &r)
{
    EXPECT_EQ(r.report.count("capture0_abandoned") + r.report.count("capture1_abandoned"), 0u);
    for (size_t i = 0; i < caps.size(); i++) expect_card_file(card, file_name(static_cast<unsigned>(i), "BMP"), caps[i].file);
}

struct Timing {
    const char *label;
    BigCard card;
    double start_ms;
};

std::ostream &operator<<(std::ostream &o, const Timing &t) { return o << t.label; }

class BigCardWait : public ::testing::TestWithParam<Timing> {};

}  // namespace

// Two captures in a row on a card full but its last 500 clusters wait at
// most 0.1 s longer for their first pacing space than on an empty card of
// the same size: with no usable hint the board has found the free clusters
// while it waited, with a good one it starts there.
TEST_P(BigCardWait, TwoCapturesWaitAsOnAnEmptyCard)
{
    const Timing &t = GetParam();
    auto caps = two_pictures();
    Scratch dir;
    BigCard empty = t.card;
    empty.full = false;
    fs::path ref_card = make_big_card(dir.path(), empty, "empty.img");
    Waits ref = run_two(dir / "ref", ref_card, caps, t.start_ms);
    ASSERT_EQ(ref.run.status, 0) << ref.run.errors;
    expect_files(ref_card, caps, ref.run);
    fs::remove(ref_card);

    fs::path card = make_big_card(dir.path(), t.card, "full.img");
    Waits full = run_two(dir / "full", card, caps, t.start_ms);
    ASSERT_EQ(full.run.status, 0) << full.run.errors;
    for (size_t i = 0; i < caps.size(); i++) {
        EXPECT_LE(full.first_space_s[i], ref.first_space_s[i] + 0.1) << "capture " << i;
        std::printf("[ figures  ] %s capture %zu: first space %.4f s (empty card %.4f s)\n", t.label, i,
                    full.first_space_s[i], ref.first_space_s[i]);
    }
    expect_files(card, caps, full.run);
    EXPECT_EQ(card_files(card).size(), 64 * t.card.gib / 128 + 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Card, BigCardWait,
    ::testing::Values(Timing{"32gib_hint_unknown_at_30s", {32, true, "unknown"}, 30000},
                      Timing{"128gib_hint_unknown_at_30s", {128, true, "unknown"}, 30000},
                      Timing{"32gib_hint_good_at_5s", {32, true, "good"}, 5000},
                      Timing{"128gib_hint_good_at_5s", {128, true, "good"}, 5000},
                      Timing{"32gib_hint_stale_at_30s", {32, true, "stale"}, 30000}),
    [](const auto &info) { return std::string(info.param.label); });

// A capture that arrives right after power-on (the runner's default) meets the search under way: it goes on
// from where it is (no second pass over the FAT), the instrument waits, and
// nothing of either capture is lost.
TEST(BigCardSearch, CaptureAtOnceWaitsForTheRestOfTheSearchOnly)
{
    auto caps = two_pictures();
    Scratch dir;
    fs::path ref_card = make_big_card(dir.path(), {32, false, "unknown"}, "empty.img");
    Waits ref = run_two(dir / "ref", ref_card, caps, 1000);
    ASSERT_EQ(ref.run.status, 0) << ref.run.errors;
    fs::remove(ref_card);

    fs::path card = make_big_card(dir.path(), {32, true, "unknown"}, "full.img");
    Waits full = run_two(dir / "full", card, caps, 1000);
    ASSERT_EQ(full.run.status, 0) << full.run.errors;
    // 8190 FAT sectors before the free ones, each read once at well under
    // 0.5 ms; the second capture finds the answer ready.
    double search_s = 8190 * 0.5e-3;
    EXPECT_GT(full.first_space_s[0], ref.first_space_s[0] + 1.0) << "the search did not show at all";
    EXPECT_LE(full.first_space_s[0], ref.first_space_s[0] + search_s);
    EXPECT_LE(full.first_space_s[1], ref.first_space_s[1] + 0.1);
    EXPECT_LE(full.run.number("card_sector_reads"), ref.run.number("card_sector_reads") + 8190 + 50);
    std::printf("[ figures  ] capture at once: first space %.3f s, %.3f s (empty card %.3f s, %.3f s)\n",
                full.first_space_s[0], full.first_space_s[1], ref.first_space_s[0], ref.first_space_s[1]);
    expect_files(card, caps, full.run);
}

// Five clusters left: the first picture is cut short where the card ends,
// the second finds no cluster, as on a small card.
TEST(BigCardSearch, FullBigCardCutsTheFileShort)
{
    auto caps = two_pictures();
    Scratch dir;
    fs::path card = make_big_card(dir.path(), {32, true, "unknown", 5}, "full.img");
    Waits w = run_two(dir / "run", card, caps, 30000);
    ASSERT_EQ(w.run.status, 0) << w.run.errors;
    EXPECT_TRUE(has(w.run.console, "\nSD: card full, file cut short\n")) << w.run.console;
    EXPECT_TRUE(has(w.run.console, "\nno file could be created: capture discarded\n")) << w.run.console;
    EXPECT_EQ(w.run.report.count("capture0_abandoned") + w.run.report.count("capture1_abandoned"), 0u);
    Bytes want(caps[0].file.begin(), caps[0].file.begin() + 5 * 32768);
    expect_card_file(card, "W0000000.BMP", want);
    EXPECT_EQ(card_free_bytes(card), 0);
}

// A card addresses 2 TiB in SPI mode: a larger image is refused before the
// run, with the reason.
TEST(BigCardSearch, ImageBeyond2TiBIsRefused)
{
    Scratch dir;
    fs::path img = dir / "huge.img";
    {
        std::ofstream(img, std::ios::binary);
    }
    fs::resize_file(img, (uintmax_t(2) << 40) + 512);
    BoardRun r = run_board(dir.path(), {"--card", img.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.errors, "larger than the 2 TiB a card can address")) << r.errors;
}

// Power cuts at the last writes of a close on a big, nearly full card: at
// the directory entry, at the FSInfo write after it, and after both. The
// file closed before the cut is kept; once its entry is written, so is the
// cut capture's whole file, whatever happens to FSInfo; the next power-on
// stores the next capture.
TEST(BigCardSearch, PowerCutsAtTheCloseKeepClosedFiles)
{
    Scratch dir;
    Capture first = make(Kind::Colour, 21), cut = make(Kind::Colour, 22), next = make(Kind::Colour, 23);
    fs::path base = make_big_card(dir.path(), {32, true, "unknown"}, "base.img");
    fs::path state = dir / "base.state";
    fs::create_directories(dir / "first");
    BoardRun r0 = run_board(dir / "first", std::vector<std::string>{"--card", base.string(), "--state", state.string()} +
                                               capture_args(dir / "first", {first}));
    ASSERT_EQ(r0.status, 0) << r0.errors;

    fs::create_directories(dir / "ref");
    copy_card(base, dir / "ref" / "card.img");
    fs::copy_file(state, dir / "ref" / "state");
    BoardRun ref = run_board(dir / "ref", std::vector<std::string>{"--card", (dir / "ref" / "card.img").string(), "--state",
                                                                   (dir / "ref" / "state").string(), "--card-write-log",
                                                                   (dir / "ref" / "writes.log").string()} +
                                              capture_args(dir / "ref", {cut}));
    ASSERT_EQ(ref.status, 0) << ref.errors;
    std::vector<uint32_t> writes;
    {
        std::ifstream in(dir / "ref" / "writes.log");
        uint32_t s;
        while (in >> s) writes.push_back(s);
    }
    ASSERT_GT(writes.size(), 10u);
    EXPECT_EQ(writes.back(), 1u) << "the close ends with FSInfo (sector 1)";
    fs::remove(dir / "ref" / "card.img");

    for (size_t back : {2, 1, 0}) {
        size_t n = writes.size() - back;
        SCOPED_TRACE("cut after write " + std::to_string(n) + " of " + std::to_string(writes.size()));
        fs::path d = dir / ("cut" + std::to_string(n));
        fs::create_directories(d);
        fs::path img = d / "card.img", st = d / "state";
        copy_card(base, img);
        fs::copy_file(state, st);
        BoardRun c = run_board(d, std::vector<std::string>{"--card", img.string(), "--state", st.string(),
                                                           "--power-off-after-writes", std::to_string(n)} +
                                      capture_args(d, {cut}));
        ASSERT_EQ(c.status, 0) << c.errors;
        EXPECT_EQ(c.report["end"], "power-cut");
        fs::create_directories(d / "next");
        BoardRun after = run_board(d / "next", std::vector<std::string>{"--card", img.string(), "--state", st.string()} +
                                                   capture_args(d / "next", {next}));
        ASSERT_EQ(after.status, 0) << after.errors;
        EXPECT_TRUE(card_read(img, "W0000000.BMP") == first.file);
        EXPECT_TRUE(card_read(img, "W0000002.BMP") == next.file);
        Bytes got = card_read(img, "W0000001.BMP");
        std::string fsck;
        int clean = card_fsck(img, &fsck);
        if (back <= 1) {
            // The entry is on the card: the whole file, and a clean card.
            EXPECT_TRUE(got == cut.file) << got.size() << " bytes";
            EXPECT_EQ(clean, 0) << fsck;
        } else {
            // Cut before the entry: the file as far as its entry went, and
            // the clusters of its last run lost (fsck.fat -a frees them).
            EXPECT_TRUE(got.size() <= cut.file.size() && std::equal(got.begin(), got.end(), cut.file.begin()));
            EXPECT_TRUE(clean == 0 || has(fsck, "unused clusters")) << fsck;
        }
        fs::remove(img);
    }
}

// While the board searches a 128 GiB FAT between bytes, buttons are sent as
// soon as on an empty card, bytes that arrive are echoed in order, and the
// FIFO and the console fare as on the empty card.
TEST(BigCardSearch, ButtonsAndBytesDuringTheSearch)
{
    Scratch dir;
    Bytes noise;
    for (int i = 0; i < 600; i++) noise.push_back(static_cast<uint8_t>('a' + i % 26));
    write_file(dir / "noise.bin", noise);
    std::vector<std::string> args{"--press", "1@6000", "--press", "3@9000", "--send-at", "7000:" + (dir / "noise.bin").string(),
                                  "--start", "30000"};
    auto caps = std::vector<Capture>{make(Kind::Colour, 31)};
    struct Seen {
        std::vector<double> codes;
        BoardRun run;
    };
    auto run = [&](const char *name, bool full) {
        fs::path card = make_big_card(dir.path(), {128, full, "unknown"}, std::string(name) + ".img");
        fs::create_directories(dir / name);
        Seen s;
        s.run = run_board(dir / name, std::vector<std::string>{"--card", card.string()} + args + capture_args(dir / name, caps));
        EXPECT_EQ(s.run.status, 0) << s.run.errors;
        for (size_t i = 0; i + 1 < s.run.sent.size(); i++)
            if (s.run.sent[i].second == 0x02) s.codes.push_back(s.run.sent[i + 1].first);
        expect_card_file(card, "W0000000.BMP", caps[0].file);
        fs::remove(card);
        return s;
    };
    Seen empty = run("empty", false), full = run("full", true);
    ASSERT_EQ(full.run.commands(), (Bytes{0x02, 0x05, 0x02, 0x07}));
    ASSERT_EQ(empty.codes.size(), full.codes.size());
    for (size_t i = 0; i < full.codes.size(); i++) EXPECT_LE(full.codes[i], empty.codes[i] + 10) << "button " << i;
    EXPECT_TRUE(has(full.run.console, std::string(noise.begin(), noise.end())));
    // An unpaced stream outruns the echo on any card (bits stretched by the
    // receive interrupt); the search adds at most a few FAT sectors' worth
    // of bytes to the FIFO (about 20 at 115200 bit/s) and no console fault.
    EXPECT_LE(full.run.number("console_errors"), empty.run.number("console_errors") + 2);
    EXPECT_LE(full.run.number("fifo_peak"), empty.run.number("fifo_peak") + 24);
    std::printf("[ figures  ] during the search: buttons sent at %.1f and %.1f ms (empty card %.1f, %.1f), fifo peak %.0f "
                "(%.0f)\n",
                full.codes[0], full.codes[1], empty.codes[0], empty.codes[1], full.run.number("fifo_peak"),
                empty.run.number("fifo_peak"));
}
