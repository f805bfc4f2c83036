// Random fault schedules: from a seed, one to four faults of the card, the
// USB controller, the media and the instrument link at random times of a
// run that plays two or three captures; then a second power-on with the
// same card and clock block and no faults plays one more capture. The
// first run must come to rest by itself, the card must be clean (or made
// clean by fsck.fat -a), every file must have its fixed size but for one
// cut short by a fault the console told of, and the second capture must be
// stored exactly. A failing seed prints the runner's command lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <strings.h>
#include <thread>

#include "capture.h"
#include "robust.h"

using namespace systest;
using namespace robust;

namespace {

// make_schedule() casts a draw of 0 to 2 straight to this type, so the order of the enumerators
// decides which medium a seed gets, and a fourth one would need a wider draw there.
enum class Medium { Card, Stick, Both };

// `faults` is a flat argument list while `what` has one entry per fault, so their sizes differ: a
// card taken out and put back adds four strings to `faults` and one line to `what`.
struct Schedule {
    uint32_t seed = 0;
    Medium medium = Medium::Card;
    std::vector<int> types;          // of the captures of the first run: 0 colour, 2 samples
    std::vector<std::string> faults; // runner options
    std::vector<std::string> what;   // one line per fault, for the log
    bool power_cut = false;          // a --power-off-after-writes among them
};

constexpr double kStartMs = 1000;

// Rough virtual time a capture keeps the board busy (ms).
double busy_ms(int type) { return type == 0 ? 4000 : 6000; }

// Everything is drawn from one generator in program order, so adding, removing or moving a pick()
// changes what every later draw of a seed means, and seeds noted from earlier failures would no
// longer replay the same faults. The two sector numbers come from the card just made, so that read
// errors hit sectors the file system really uses.
Schedule make_schedule(uint32_t seed, uint32_t root_sector, uint32_t fat_sector)
{
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    Schedule s;
    s.seed = seed;
    s.medium = static_cast<Medium>(pick(3));
    bool card = s.medium != Medium::Stick, stick = s.medium != Medium::Card;
    size_t n = 2 + pick(2);
    // `end` estimates when the last capture is done and bounds the fault times: two colour
    // captures give 1000 + 2 * 4000 = 9000 ms, three of samples 19000 ms. Faults are drawn from 0
    // on, so some strike before the first capture starts.
    double end = kStartMs;
    for (size_t i = 0; i < n; ++i) {
        s.types.push_back(pick(2) ? 2 : 0);
        end += busy_ms(s.types.back());
    }
    auto at = [&] { return static_cast<double>(static_cast<uint32_t>(end) ? pick(static_cast<uint32_t>(end)) : 0); };
    auto ms = [](double v) { return std::to_string(static_cast<long>(v)); };

    // kKinds must stay last, as it is the number of kinds to draw from. A new kind placed before
    // it also shifts what existing seeds draw.
    enum Kind { FailCmd, BusyForever, ReadError, RejectWrite, Late, SlowInit, CardOut, PowerCut, VincFault, StickOut,
                Framing, kKinds };
    bool removed = false, pulled = false, vinc = false;
    size_t faults = 1 + pick(4);
    // A `continue` inside the switch goes on with this loop, so a kind that does not suit the
    // medium, or may come only once, costs a try and adds no fault. The bound of 100 tries ends
    // the search even when the wanted number is not reached.
    for (size_t tries = 0; s.what.size() < faults && tries < 100; ++tries) {
        auto k = static_cast<Kind>(pick(kKinds));
        std::vector<std::string> opt;
        // Both times are drawn before the kind is looked at, also for kinds that use neither, so
        // each try takes these two draws. The window is 200 to 3199 ms long.
        double from = at();
        double to = from + 200 + pick(3000);
        switch (k) {
        case FailCmd: {
            if (!card) continue;
            static const int kCmds[] = {0, 1, 8, 16, 17, 24, 41, 55, 58};
            int cmd = kCmds[pick(std::size(kCmds))];
            std::string f = "fail-cmd:" + std::to_string(cmd);
            if (pick(2)) f += "*" + std::to_string(1 + pick(3));
            opt = {"--card-fault", f + "@" + ms(from) + "-" + ms(to)};
            break;
        }
        case BusyForever:
            if (!card) continue;
            opt = {"--card-fault", "busy-forever@" + ms(from) + "-" + ms(to)};
            break;
        case ReadError: {
            if (!card) continue;
            // One third of the read errors hit the first FAT sector, one third the first root
            // directory sector, and the rest one of the 2000 sectors after that.
            uint32_t sector = pick(3) == 0 ? fat_sector : pick(2) ? root_sector : root_sector + 1 + pick(2000);
            opt = {"--card-fault", "read-error:" + std::to_string(sector) + "*" + std::to_string(1 + pick(2)) + "@" +
                                       ms(from)};
            break;
        }
        case RejectWrite:
            if (!card) continue;
            opt = {"--card-fault", "reject-write*" + std::to_string(1 + pick(2)) + "@" + ms(from)};
            break;
        case Late:
            if (!card) continue;
            opt = {"--card-fault", "late:" + std::to_string(1 + pick(12)) + "@" + ms(from) + "-" + ms(to)};
            break;
        case SlowInit:
            if (!card) continue;
            // Three times in four the card is merely slow, with a value of 100 to 1599; otherwise
            // it never gets ready from time 0 until `to`, so `from` only serves to place that end.
            opt = {"--card-fault", pick(4) ? "slow-init:" + std::to_string(100 + pick(1500)) : "slow-init:never@0-" + ms(to)};
            break;
        case CardOut:
            if (!card || removed) continue;
            removed = true;
            opt = {"--remove-card", ms(from)};
            // One time in four the card stays out for the rest of the first run. The second run
            // gets the image without this option and so has its card again.
            if (pick(4)) opt.insert(opt.end(), {"--insert-card", ms(from + 100 + pick(4000))});
            break;
        case PowerCut:
            // The extra coin toss makes power cuts rarer than other kinds, since a cut ends the
            // run and hides the faults due after it. It is tossed only when a cut is still
            // possible, so the other refusals use up no draw.
            if (!card || s.power_cut || pick(2)) continue;
            s.power_cut = true;
            opt = {"--power-off-after-writes", std::to_string(1 + pick(3000))};
            break;
        case VincFault: {
            // One fault of this kind per schedule; with a stick alone, further faults must come
            // from StickOut, once, and Framing.
            if (!stick || vinc) continue;
            vinc = true;
            static const char *const kKindsV[] = {"silent", "late:300", "late:1500", "garbage", "stuck"};
            static const char *const kPhases[] = {"start", "dir", "open", "write", "close"};
            opt = {"--vinc-fault", std::string(kKindsV[pick(std::size(kKindsV))]) + "@" + kPhases[pick(std::size(kPhases))]};
            break;
        }
        case StickOut:
            if (!stick || pulled) continue;
            pulled = true;
            opt = {"--pull-stick", ms(from)};
            if (pick(4)) opt.insert(opt.end(), {"--plug-stick", ms(from + 100 + pick(4000))});
            break;
        case Framing:
            // Framing asks for no medium and may repeat, so every schedule has at least one kind
            // that can fill its remaining places. run_schedule() looks for this option by its text
            // and then compares sizes only.
            opt = {"--inject-framing-error", ms(from) + ":" + std::to_string(pick(256))};
            break;
        default: continue;
        }
        std::string line;
        for (auto &o : opt) line += (line.empty() ? "" : " ") + o;
        s.what.push_back(line);
        s.faults.insert(s.faults.end(), opt.begin(), opt.end());
    }
    return s;
}

Bytes payload_of(int type, uint32_t seed)
{
    // The result depends on type and seed alone, which lets run_schedule() work out the expected
    // files without asking the board. Any type but 0 is taken as samples.
    return type == 0 ? colour_picture(seed) : samples_stream(2, sample_values(32768, seed));
}

Bytes decode(int type, const Bytes &payload)
{
    if (type == 0) return capture::decode_colour_bmp(payload);
    // The CSV text is turned into Bytes so that pictures and tables can be compared with file
    // contents in the same way.
    std::string s = capture::decode_csv(payload);
    return Bytes(s.begin(), s.end());
}

bool fixed_size(size_t n)
{
    // The size is not tied to a capture type here: any of the three passes, and the comparison
    // with the decoded captures in run_schedule() tells a wrong content of the right size.
    return n == capture::kBmpFileSize || n == 278528 || n == 147456;
}

// Counts matches that do not overlap. `text` must not be empty, because the search moves on by its
// length.
size_t marks(const std::string &console, const std::string &text)
{
    size_t n = 0;
    for (size_t at = 0; (at = console.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
}

std::string command_line(const std::vector<std::string> &args)
{
    std::string c = "adapter-sim";
    for (auto &a : args) c += " " + a;
    return c;
}

// Runs one schedule in `dir`; empty when every check held, else what failed
// and the command lines that replay it.
// `reported`: the first run's console told of a fault.
std::string run_schedule(const fs::path &dir, uint32_t seed, std::string *summary = nullptr, bool *reported = nullptr)
{
    fs::path card = dir / "card.img", stick = dir / "stick", state = dir / "rtc.state";
    Volume vol;
    make_card(dir);
    // The volume is read before the schedule is drawn because the read errors need its sectors.
    // For a stick-only schedule the card is therefore made all the same and removed afterwards.
    vol = read_volume(card);
    Schedule s = make_schedule(seed, vol.root, vol.fat);
    bool has_card = s.medium != Medium::Stick, has_stick = s.medium != Medium::Card;
    if (!has_card) fs::remove(card);
    if (has_stick) fs::create_directories(stick);

    std::vector<std::string> media;
    if (has_card) media.insert(media.end(), {"--card", card.string()});
    if (has_stick) media.insert(media.end(), {"--stick", stick.string()});
    // Both runs get the same media and the same state file, which is how the second power-on finds
    // the card and clock block as the first run left them.
    std::vector<std::string> args = media;
    args.insert(args.end(), {"--state", state.string(), "--start", std::to_string(static_cast<long>(kStartMs)),
                             "--time-limit", "600", "--idle", "8000"});
    std::vector<Bytes> decoded;  // what each capture's file must hold
    for (size_t i = 0; i < s.types.size(); ++i) {
        fs::path f = dir / ("c" + std::to_string(i) + ".cap");
        // The factor 7 keeps captures of neighbouring seeds apart, as a run has at most three:
        // seed 3 uses 21, 22 and perhaps 23, seed 4 starts at 28.
        Bytes payload = payload_of(s.types[i], seed * 7 + static_cast<uint32_t>(i));
        decoded.push_back(decode(s.types[i], payload));
        write_file(f, make_capture(static_cast<uint8_t>(s.types[i]), payload));
        args.insert(args.end(), {"--capture", f.string()});
    }
    // The faults go into the first run's arguments only; next_args is built from `media` and stays
    // free of them.
    args.insert(args.end(), s.faults.begin(), s.faults.end());

    Bytes next_payload = samples_stream(2, sample_values(32768, seed + 99));
    fs::path next_cap = dir / "next.cap";
    write_file(next_cap, make_capture(2, next_payload));
    std::vector<std::string> next_args = media;
    next_args.insert(next_args.end(), {"--state", state.string(), "--capture", next_cap.string(), "--time-limit", "600"});

    std::ostringstream why;
    auto fail = [&](const std::string &w) {
        why << "seed " << seed << ": " << w << "\n  schedule:";
        for (auto &l : s.what) why << " [" << l << "]";
        why << "\n  first run: " << command_line(args) << "\n  second run: " << command_line(next_args) << "\n";
        return why.str();
    };

    fs::create_directories(dir / "first");
    fs::create_directories(dir / "second");
    BoardRun r = run_board(dir / "first", args);
    if (r.status != 0) return fail("first run: status " + std::to_string(r.status) + " " + r.errors);
    // Coming to rest is the check: any end but idle or a power cut, such as reaching the time
    // limit, fails the seed.
    if (r.report["end"] != "idle" && r.report["end"] != "power-cut")
        return fail("first run ended by " + r.report["end"] + " " + r.report["reason"]);
    // Taken from the report and not from the schedule, because a cut set for, say, 2900 writes may
    // never come when the run writes less.
    bool cut_power = r.report["end"] == "power-cut";
    if (reported)
        *reported = cut_power || r.shows("\nSD: ") || r.shows("\nvinc: ") || r.shows("No MEM") ||
                    r.shows("no file could be created");
    // Files the console said were cut short, and the one a power cut stopped.
    size_t short_allowed = marks(r.console, "file cut short") + marks(r.console, "\nvinc: ") + (cut_power ? 1 : 0);

    // The files are judged only after this run, so the card check also covers what the second
    // power-on wrote to a card left in disorder.
    BoardRun n = run_board(dir / "second", next_args);
    if (n.status != 0 || n.report["end"] != "idle")
        return fail("second run: status " + std::to_string(n.status) + " end " + n.report["end"] + " " + n.errors);
    long number = capture_number(n.console, 2);
    if (number < 0) return fail("second run: no capture number\n" + n.console);
    std::string name = capture_name(number, 2);
    Bytes want = decode(2, next_payload);

    size_t short_files = 0, files = 0;
    std::string sizes;
    // The second capture lies beside those of the first run, so it has to join the accepted
    // contents before judge() sees the files.
    decoded.push_back(want);
    // A framing error may change a byte of a capture: then only sizes count.
    bool exact = std::find(s.faults.begin(), s.faults.end(), "--inject-framing-error") == s.faults.end();
    std::string wrong;
    // Sorts each file into one of two groups. A file of a fixed size must equal some expected
    // capture, whichever it is; any other size, zero included, counts as cut short and is weighed
    // against short_allowed. A capture of the first run that left no file at all is not counted.
    auto judge = [&](const std::string &f, const Bytes &content) {
        ++files;
        size_t size = content.size();
        if (fixed_size(size)) {
            if (exact && std::find(decoded.begin(), decoded.end(), content) == decoded.end()) wrong += " " + f;
            return;
        }
        ++short_files;
        sizes += " " + f + " " + std::to_string(size);
    };
    if (has_card) {
        std::string fsck;
        if (card_fsck(card, &fsck) != 0) {
            // The status is not looked at, since fsck.fat also returns nonzero after it corrected
            // something. The check that follows decides whether the repair worked.
            card_repair(card);
            if (card_fsck(card, &fsck) != 0) return fail("fsck.fat -a left damage: " + fsck);
        }
        for (auto &f : card_files(card)) {
            // Skips the lost chains fsck.fat saves under names such as FSCK0000.REC, 12 characters
            // long; they would otherwise count as short files. The length is tested before
            // substr(8), which throws on a name of fewer than 8 characters.
            if (f.rfind("FSCK", 0) == 0 && f.size() == 12 && f.substr(8) == ".REC") continue;
            judge(f, card_read(card, f));
        }
    }
    if (has_stick)
        for (auto &f : stick_files(stick)) judge(f, read_file(stick / f));
    if (!wrong.empty()) return fail("files of full size but not a capture's content:" + wrong);
    if (short_files > short_allowed)
        return fail(std::to_string(short_files) + " files of no fixed size, " + std::to_string(short_allowed) +
                    " cut short by a fault:" + sizes);

    // The second capture, on the medium the board prefers.
    std::optional<Bytes> got;
    // With both media present the capture has to be on the card; a copy on the stick does not
    // count.
    if (has_card) {
        auto names = card_files(card);
        if (std::find(names.begin(), names.end(), name) != names.end()) got = card_read(card, name);
    } else {
        for (auto &f : stick_files(stick))
            if (strcasecmp(f.c_str(), name.c_str()) == 0) got = read_file(stick / f);
    }
    if (!got) return fail("second capture " + name + " missing\n" + n.console);
    // Always compared byte for byte, even when the first run had framing errors, because the
    // second run has none.
    if (*got != want) return fail("second capture " + name + " differs (" + std::to_string(got->size()) + " bytes)");
    // Filled in only when every check held, so a failing seed leaves the caller's string as it
    // was.
    if (summary) {
        std::ostringstream o;
        o << "seed " << seed << " (" << (has_card ? has_stick ? "card and stick" : "card" : "stick") << ", "
          << s.types.size() << " captures):";
        for (auto &l : s.what) o << " [" << l << "]";
        o << " -> first run " << r.report["end"] << " at " << r.report["virtual_ms"] << " ms, " << short_files
          << " file(s) cut short, " << files << " files in all";
        *summary = o.str();
    }
    return "";
}

// Seeds that once failed stay here, with what was wrong (none so far).
const std::vector<uint32_t> kRegressions = {};

std::vector<uint32_t> quick_seeds()
{
    // A regression already in the list is left out, because googletest does not accept two
    // instances of the same name and the names are made from the seeds.
    std::vector<uint32_t> v = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint32_t r : kRegressions)
        if (std::find(v.begin(), v.end(), r) == v.end()) v.push_back(r);
    return v;
}

class RandomSchedule : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RandomSchedule, BoardRecoversAndStoresTheNextCapture)
{
    Scratch dir;
    std::string summary;
    EXPECT_EQ(run_schedule(dir.path(), GetParam(), &summary), "");
    std::printf("[ schedule ] %s\n", summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(Seed, RandomSchedule, ::testing::ValuesIn(quick_seeds()),
                         [](const auto &info) { return "seed" + std::to_string(info.param); });

// The soak: SOAK_SEEDS schedules (default 2000 under ROBUST_FULL=1), from
// seed SOAK_FIRST (default 1000) on; SOAK_SEEDS=1 SOAK_FIRST=n replays one.
TEST(RandomSchedules, Soak)
{
    const char *env = std::getenv("SOAK_SEEDS"), *first = std::getenv("SOAK_FIRST");
    // An empty variable counts as unset. A SOAK_SEEDS of 0, or text strtoul() can't read, gives 0
    // and so skips the soak even under ROBUST_FULL=1.
    size_t count = env && *env ? std::strtoul(env, nullptr, 10) : full() ? 2000 : 0;
    uint32_t from = first && *first ? static_cast<uint32_t>(std::strtoul(first, nullptr, 10)) : 1000;
    if (count == 0) GTEST_SKIP() << "ROBUST_FULL=1 or SOAK_SEEDS=N runs the soak";
    Scratch dir;
    std::mutex m;
    std::vector<std::string> failures;
    size_t reported = 0;
    // Each schedule is two runner processes: as many at a time as cores.
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    // hardware_concurrency() may return 0 when the number is unknown, hence the lower bound of
    // one; a soak of fewer seeds than cores starts only as many threads as seeds.
    for (size_t t = 0; t < std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), count); ++t)
        pool.emplace_back([&] {
            // The atomic increment hands each index to exactly one thread, and a thread that
            // finishes early simply takes the next.
            for (size_t i; (i = next++) < count;) {
                uint32_t seed = from + static_cast<uint32_t>(i);
                // Runs go on side by side, so each seed needs a directory of its own for its card,
                // state file and captures.
                fs::path d = dir / ("s" + std::to_string(seed));
                fs::create_directories(d);
                bool told = false;
                std::string f = run_schedule(d, seed, nullptr, &told);
                // Taken after the run, so the lock holds up only the bookkeeping and the clearing
                // away, not the simulations.
                std::lock_guard<std::mutex> lock(m);
                reported += told;
                // Directories of passing seeds go at once, which keeps a long soak from filling
                // the disk; those of failed seeds are left in place here.
                if (f.empty()) fs::remove_all(d);
                else failures.push_back(f);
            }
        });
    // After the joins no other thread touches `failures` or `reported`, so they are read below
    // without the lock.
    for (auto &t : pool) t.join();
    for (auto &f : failures) ADD_FAILURE() << f;
    std::printf("[ figures  ] random fault schedules: %zu run, %zu passed, %zu failed; the console told of a fault "
                "(or the power was cut) in %zu\n",
                count, count - failures.size(), failures.size(), reported);
}

}  // namespace
