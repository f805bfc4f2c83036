// The model's guesses at their corners: the same captures (colour, black and
// white, CSV) on card and stick, on the host build and the ARM image, with
// each timing knob at the low and the high end of its range and a few mixes.
// Every file must hold exactly what the capture encodes, the console must be
// free of errors (on the ARM image every bit within 1 % of its 512 cycles,
// but for bits an interrupt delayed), and the instrument must never have
// waited past its patience. The race campaign runs the captures with
// interrupts taken between any two instructions; the same campaign on an
// image whose FIFO lacks its interrupt mask must lose bytes. `make soak`
// draws random mixes from seeds (CORNER_SEEDS=N, CORNER_FIRST=n replays).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "capture.h"
#include "robust.h"

using namespace systest;
using namespace robust;

namespace {

constexpr double kBit = 512;  // console bit in processor cycles
constexpr double kPatienceMs = 60000;  // the instrument's wait for a space

struct Capture {
    int type;
    Bytes stream;
    Bytes file;
};

// The three captures of every corner run, made once.
const std::vector<Capture> &captures()
{
    static const std::vector<Capture> all = [] {
        std::vector<Capture> v;
        Bytes colour = colour_picture(41), bw = bw_picture(42);
        Bytes samples = samples_stream(2, sample_values(32768, 43));
        v.push_back({0, make_capture(0, colour), capture::decode_colour_bmp(colour)});
        v.push_back({1, make_capture(1, bw), capture::decode_bw_bmp(bw)});
        std::string csv = capture::decode_csv(samples);
        v.push_back({2, make_capture(2, samples), Bytes(csv.begin(), csv.end())});
        return v;
    }();
    return all;
}

enum class Build { Host, Arm, ArmUnmasked };
enum class Medium { Card, Stick };

struct Corner {
    std::string name;
    Build build;
    Medium medium;
    std::vector<std::string> args;
    std::vector<int> types = {0, 1, 2};
};

std::string image_of(Build b) { return b == Build::ArmUnmasked ? ROBUST_ARM_UNMASKED_IMAGE : ROBUST_ARM_IMAGE; }

bool image_built(Build b) { return b == Build::Host || fs::exists(image_of(b)); }

std::vector<std::string> command(const Corner &c, const path &dir)
{
    std::vector<std::string> a;
    if (c.build != Build::Host) a = {"--arm", image_of(c.build)};
    if (c.medium == Medium::Card) {
        a.insert(a.end(), {"--card", (dir / "card.img").string()});
    } else {
        fs::create_directories(dir / "stick");
        a.insert(a.end(), {"--stick", (dir / "stick").string()});
    }
    a.insert(a.end(), {"--state", (dir / "rtc.state").string()});
    if (std::find(c.args.begin(), c.args.end(), "--time-limit") == c.args.end())
        a.insert(a.end(), {"--time-limit", "600"});
    for (int t : c.types) a.insert(a.end(), {"--capture", (dir / ("cap" + std::to_string(t))).string()});
    a.insert(a.end(), c.args.begin(), c.args.end());
    return a;
}

std::string joined(const std::vector<std::string> &args)
{
    std::string s = "adapter-sim";
    for (const auto &a : args) s += " " + shell_quote(a);
    return s;
}

// Empty when the run held every check, else what went wrong.
std::string run_corner(const Corner &c, const path &dir)
{
    fs::create_directories(dir);
    if (c.medium == Medium::Card) make_card(dir, {}, "card.img");
    for (int t : c.types) write_file(dir / ("cap" + std::to_string(t)), captures()[t].stream);
    std::vector<std::string> args = command(c, dir);
    BoardRun r = run_board(dir, args);
    std::ostringstream err;
    if (r.status != 0) err << "exit " << r.status << ": " << r.errors << "; ";
    Expected want;
    for (int t : c.types) {
        long n = capture_number(r.console, t);
        if (n < 0) {
            err << "the console names no file for capture type " << t << "; ";
            continue;
        }
        want[capture_name(n, t)] = captures()[t].file;
    }
    if (c.medium == Medium::Card) {
        err << check_files(dir / "card.img", want);
    } else {
        std::vector<std::string> names;
        for (const auto &[n, _] : want) names.push_back(n);
        auto have = stick_files(dir / "stick");
        if (have != names) err << "the stick holds " << have.size() << " files, expected " << names.size() << "; ";
        for (const auto &[n, content] : want)
            if (fs::exists(dir / "stick" / n) && read_file(dir / "stick" / n) != content) err << n << " differs; ";
    }
    if (r.number("console_errors") != 0) err << r.number("console_errors") << " console errors; ";
    if (c.build != Build::Host) {
        double lo = r.number("console_bit_ticks_min"), hi = r.number("console_bit_ticks_max");
        if (lo < kBit * 0.99 || hi > kBit * 1.01) err << "console bits from " << lo << " to " << hi << " cycles; ";
    }
    if (r.number("instrument_longest_wait_ms") >= kPatienceMs) err << "the instrument waited past its patience; ";
    std::ifstream rep(dir / "report.txt");
    for (std::string line; std::getline(rep, line);)
        if (line.rfind("capture ", 0) == 0 && line.find("abandoned") != std::string::npos)
            err << "the instrument gave up: " << line << "; ";
    std::string e = err.str();
    if (!e.empty()) e = c.name + ": " + e + "\n  replay: " + joined(args);
    return e;
}

// Runs the corners side by side; the failures, one a line.
std::string run_all(const std::vector<Corner> &corners, const path &root)
{
    std::mutex m;
    std::string failures;
    parallel_for(corners.size(), [&](size_t i) {
        std::string e = run_corner(corners[i], root / ("c" + std::to_string(i)));
        std::lock_guard<std::mutex> lock(m);
        if (!e.empty()) failures += e + "\n";
    });
    return failures;
}

const std::vector<std::string> kSlowCard = {"--card-ncr", "8", "--card-init-ms", "950", "--card-busy", "3",
                                            "--card-busy-spike", "240@50", "--ssp-gap", "1.5"};
const std::vector<std::string> kFastCard = {"--card-ncr", "1", "--card-init-ms", "10", "--card-busy", "0.3",
                                            "--card-busy-multi", "0", "--card-busy-stop", "0", "--ssp-gap", "0"};
const std::vector<std::string> kSlowStick = {"--stick-rate", "200000", "--stick-stall", "2500@300000",
                                             "--instrument-turnaround", "20"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Corners, FilesAndConsoleHoldAtEveryEnd)
{
    std::vector<Corner> corners = {
        {"host card, defaults", Build::Host, Medium::Card, {}},
        {"host card, every card figure at its slow end", Build::Host, Medium::Card, kSlowCard},
        {"host card, every card figure at its fast end", Build::Host, Medium::Card, kFastCard},
        {"host card, instrument slow to answer a space", Build::Host, Medium::Card, {"--instrument-turnaround", "50"}},
        {"host stick, slow and stalling", Build::Host, Medium::Stick, kSlowStick},
        {"host stick, never holding", Build::Host, Medium::Stick, {"--stick-rate", "0"}},
        {"ARM card, VPB wait 2", Build::Arm, Medium::Card, {"--vpb-wait", "2"}},
        {"ARM card, VPB wait 16, slow card", Build::Arm, Medium::Card, std::vector<std::string>{"--vpb-wait", "16"} + kSlowCard},
        {"ARM card, VPB wait 2, fast card, interrupts anywhere", Build::Arm, Medium::Card,
         std::vector<std::string>{"--vpb-wait", "2", "--irq-jitter", "7"} + kFastCard},
        {"ARM stick, VPB wait 16, slow stick", Build::Arm, Medium::Stick,
         std::vector<std::string>{"--vpb-wait", "16"} + kSlowStick},
        {"ARM stick, VPB wait 2", Build::Arm, Medium::Stick, {"--vpb-wait", "2", "--stick-rate", "0"}},
    };
    if (!image_built(Build::Arm)) {
        std::erase_if(corners, [](const Corner &c) { return c.build != Build::Host; });
        std::printf("[ skipped  ] the ARM corners: %s not built (make arm)\n", ROBUST_ARM_IMAGE);
    }
    Scratch dir;
    std::string failures = run_all(corners, dir.path());
    EXPECT_EQ(failures, "");
}

// A power cut tears the sector in flight (old, new or mixed bytes, by the
// cut's write number); the files closed before must survive it, and the
// next power-on stores its capture whole.
TEST(Corners, TornSectorLosesNothingClosed)
{
    Scratch dir;
    const Capture &first = captures()[2], &cut = captures()[0], &next = captures()[1];
    // Writes of a clean run of the capture that is cut, after the first.
    fs::path base = make_card(dir.path(), {}, "base.img");
    write_file(dir / "first.cap", first.stream);
    write_file(dir / "cut.cap", cut.stream);
    write_file(dir / "next.cap", next.stream);
    BoardRun r0 = run_board(dir.path(), {"--card", base.string(), "--state", (dir / "base.state").string(), "--capture",
                                         (dir / "first.cap").string()});
    ASSERT_EQ(r0.status, 0) << r0.errors;
    uint64_t before = static_cast<uint64_t>(r0.number("card_sector_writes"));
    std::string first_name = capture_name(capture_number(r0.console, 2), 2);
    const uint64_t cuts[] = {7, 8, 9, 400, 401, 402};
    parallel_for(std::size(cuts), [&](size_t i) {
        uint64_t k = cuts[i];
        SCOPED_TRACE("cut at write " + std::to_string(k) + " of the second capture");
        path d = dir / ("cut" + std::to_string(k));
        fs::create_directories(d);
        fs::copy_file(base, d / "card.img");
        fs::copy_file(dir / "base.state", d / "rtc.state");
        BoardRun r1 = run_board(d, {"--card", (d / "card.img").string(), "--state", (d / "rtc.state").string(),
                                    "--capture", (dir / "cut.cap").string(), "--power-off-after-writes",
                                    std::to_string(before + k), "--card-tear"});
        ASSERT_EQ(r1.status, 0) << r1.errors;
        static const char *const kTorn[] = {"old", "new", "mixed"};
        EXPECT_EQ(r1.report["card_torn"], kTorn[(before + k) % 3]);
        std::string fsck;
        card_repair(d / "card.img", &fsck);
        BoardRun r2 = run_board(d, {"--card", (d / "card.img").string(), "--state", (d / "rtc.state").string(),
                                    "--capture", (dir / "next.cap").string()});
        ASSERT_EQ(r2.status, 0) << r2.errors;
        long n = capture_number(r2.console, 1);
        ASSERT_GE(n, 0);
        EXPECT_EQ(systest::card_read(d / "card.img", first_name), first.file) << fsck;
        EXPECT_EQ(systest::card_read(d / "card.img", capture_name(n, 1)), next.file) << fsck;
        EXPECT_EQ(card_fsck(d / "card.img"), 0);
    });
}

// The main captures with interrupts taken between any two instructions: the
// image stores them exactly whatever the seed; the image whose FIFO updates
// its count without the interrupt mask must lose or repeat bytes.
TEST(Races, InterruptsAnywhereCatchAMissingMask)
{
    if (!image_built(Build::Arm) || !image_built(Build::ArmUnmasked))
        GTEST_SKIP() << ROBUST_ARM_IMAGE << " or " << ROBUST_ARM_UNMASKED_IMAGE << " not built (make arm)";
    // A run whose bytes went astray waits for the instrument's patience;
    // the time limit ends it sooner.
    // A seed puts an interrupt into the unmasked window in about half the
    // runs, depending on where the code lies; twelve seeds make a miss of
    // all of them rare (about 0.2 % for a layout that is caught 40 % of
    // the time).
    std::vector<Corner> sound, planted;
    for (int seed = 1; seed <= 12; seed++) {
        std::vector<std::string> a = {"--irq-jitter", std::to_string(seed), "--time-limit", "20"};
        if (seed <= 3) sound.push_back({"seed " + std::to_string(seed) + ", card", Build::Arm, Medium::Card, a, {2}});
        planted.push_back({"unmasked, seed " + std::to_string(seed), Build::ArmUnmasked, Medium::Card, a, {2}});
    }
    sound.push_back({"seed 4, card", Build::Arm, Medium::Card, {"--irq-jitter", "4"}, {0}});
    sound.push_back({"seed 5, stick", Build::Arm, Medium::Stick, {"--irq-jitter", "5", "--stick-rate", "0"}, {1}});
    Scratch dir;
    EXPECT_EQ(run_all(sound, dir / "sound"), "");
    std::string caught = run_all(planted, dir / "planted");
    size_t runs_caught = 0;
    std::istringstream lines(caught);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("unmasked, seed", 0) == 0) {
            ++runs_caught;
            std::printf("[ caught   ] %s\n", line.substr(0, 300).c_str());
        }
    std::printf("[ figures  ] the missing mask lost bytes in %zu of %zu runs\n", runs_caught, planted.size());
    EXPECT_GE(runs_caught, 1u) << "no run of the image without the FIFO's mask went wrong";
}

// Random mixes of every knob, from seeds; a failure prints its seed and the
// command line that replays it.
TEST(Corners, Soak)
{
    const char *env = std::getenv("CORNER_SEEDS"), *first_env = std::getenv("CORNER_FIRST");
    size_t count = env ? std::strtoul(env, nullptr, 10) : full() ? 60 : 0;
    uint32_t first = first_env ? static_cast<uint32_t>(std::strtoul(first_env, nullptr, 10)) : 5000;
    if (count == 0) GTEST_SKIP() << "ROBUST_FULL=1 or CORNER_SEEDS=N runs the soak";
    bool arm = image_built(Build::Arm);
    std::vector<Corner> corners;
    for (uint32_t seed = first; seed < first + count; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&](double lo, double hi) {
            return std::uniform_real_distribution<double>(lo, hi)(rng);
        };
        auto end = [&](double lo, double hi) { return rng() % 3 == 0 ? lo : rng() % 2 ? hi : pick(lo, hi); };
        auto num = [](double v) {
            std::ostringstream o;
            o << v;
            return o.str();
        };
        Corner c{"seed " + std::to_string(seed), arm && rng() % 2 ? Build::Arm : Build::Host,
                 rng() % 3 == 0 ? Medium::Stick : Medium::Card, {}};
        if (c.medium == Medium::Card) {
            c.args = {"--card-ncr", std::to_string(1 + rng() % 8), "--card-init-ms", num(end(10, 950)),
                      "--card-busy", num(end(0.3, 3)), "--card-busy-multi", num(end(0, 1)), "--card-busy-stop",
                      num(end(0, 250)), "--ssp-gap", num(end(0, 1.5))};
            if (rng() % 2)
                c.args = c.args + std::vector<std::string>{"--card-busy-spike", num(end(50, 240)) + "@" +
                                                                                   std::to_string(20 + rng() % 300)};
        } else {
            c.args = {"--stick-rate", num(end(1e5, 2e6)), "--stick-stall",
                      num(end(250, 4000)) + "@" + std::to_string(rng() % 900000)};
        }
        c.args = c.args + std::vector<std::string>{"--instrument-turnaround", num(end(0, 50))};
        if (c.build == Build::Arm) {
            c.args = c.args + std::vector<std::string>{"--vpb-wait", std::to_string(2 + rng() % 15)};
            if (rng() % 2) c.args = c.args + std::vector<std::string>{"--irq-jitter", std::to_string(seed)};
        }
        c.types.clear();
        for (int t = 0; t < 3; ++t)
            if (rng() % 2) c.types.push_back(t);
        if (c.types.empty()) c.types.push_back(static_cast<int>(rng() % 3));
        corners.push_back(c);
    }
    Scratch dir;
    std::string failures = run_all(corners, dir.path());
    std::printf("[ figures  ] %zu random corner mixes from seed %u\n", corners.size(), first);
    EXPECT_EQ(failures, "") << "replay one with CORNER_SEEDS=1 CORNER_FIRST=<seed>";
}

}  // namespace
