// Power cuts at card writes: the card (and the board) lose power right after
// the Nth sector write of a capture; then the board starts again with the
// same card and clock block and stores one more capture. Whatever was closed
// before the cut must read back byte for byte, the cut file may only be a
// prefix of what it would have held, the new capture must be complete, and
// fsck.fat must find the card clean or repair it without touching the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include "capture.h"
#include "robust.h"

using namespace systest;
using namespace robust;

namespace {

struct CampaignCase {
    const char *name;
    CardLayout layout;
    int type;           // of the capture that is cut: 0 colour, 2 samples
    size_t quick_step;  // make test: every quick_step-th data write (besides FAT and directory writes)
};

Bytes payload_of(int type, uint32_t seed)
{
    return type == 0 ? colour_picture(seed) : samples_stream(2, sample_values(32768, seed));
}

Bytes decode(int type, const Bytes &payload)
{
    if (type == 0) return capture::decode_colour_bmp(payload);
    std::string s = capture::decode_csv(payload);
    return Bytes(s.begin(), s.end());
}

struct Outcome {
    size_t cut = 0;
    bool clean_after_cut = false;
    bool clean_at_end = false;
    bool repaired = false;
    std::string failure;  // empty: every check held
    uint64_t closed_bytes_lost = 0;
};

class PowerCut : public ::testing::TestWithParam<CampaignCase> {};

TEST_P(PowerCut, ClosedFilesSurviveEveryCut)
{
    const CampaignCase &c = GetParam();
    Scratch dir;

    // The card as the cut finds it: a capture of an earlier session and a
    // file another system put there.
    fs::path base = make_card(dir.path(), c.layout, "base.img");
    fs::path state = dir / "base.state";
    Bytes earlier = samples_stream(2, sample_values(32768, 11));
    write_file(dir / "earlier.cap", make_capture(2, earlier));
    BoardRun r0 = run_board(dir.path(), {"--card", base.string(), "--state", state.string(), "--capture",
                                         (dir / "earlier.cap").string()});
    ASSERT_EQ(r0.status, 0) << r0.errors;
    Bytes notes(3000);
    for (size_t i = 0; i < notes.size(); ++i) notes[i] = static_cast<uint8_t>(i * 7);
    card_put(base, "NOTES.TXT", notes);
    Expected closed = {{"NOTES.TXT", notes}, {"W0000000.CSV", decode(2, earlier)}};
    ASSERT_EQ(check_files(base, closed), "");

    // A clean run of the capture that is cut gives the writes to cut after.
    Bytes payload = payload_of(c.type, 5);
    Bytes want = decode(c.type, payload);
    write_file(dir / "cut.cap", make_capture(static_cast<uint8_t>(c.type), payload));
    Bytes next_payload = samples_stream(2, sample_values(32768, 23));
    write_file(dir / "next.cap", make_capture(2, next_payload));
    fs::copy_file(base, dir / "ref.img");
    fs::copy_file(state, dir / "ref.state");
    BoardRun ref = run_board(dir.path(), {"--card", (dir / "ref.img").string(), "--state", (dir / "ref.state").string(),
                                          "--capture", (dir / "cut.cap").string(), "--card-write-log",
                                          (dir / "ref.log").string()});
    ASSERT_EQ(ref.status, 0) << ref.errors;
    std::vector<uint32_t> writes = read_write_log(dir / "ref.log");
    Volume vol = read_volume(base);
    ASSERT_GT(writes.size(), 100u);

    // Cut points, counted from 1: every FAT and directory write and the
    // writes around them, plus data writes at a stride (all in the long run).
    std::set<size_t> cuts;
    size_t fat_dir = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        bool meta = vol.area(writes[i]) != Area::Data;
        fat_dir += meta;
        bool quick_meta = meta && (i < 300 || i + 5 >= writes.size());
        if (full() || quick_meta) {
            cuts.insert(i + 1);
            if (i > 0) cuts.insert(i);
            if (i + 2 <= writes.size()) cuts.insert(i + 2);
        }
        if (full() || (i + 1) % c.quick_step == 0) cuts.insert(i + 1);
    }

    std::vector<size_t> points(cuts.begin(), cuts.end());
    std::vector<Outcome> out(points.size());
    parallel_for(points.size(), [&](size_t k) {
        Outcome &o = out[k];
        o.cut = points[k];
        fs::path d = dir / ("cut" + std::to_string(o.cut));
        fs::create_directories(d);
        fs::path img = d / "card.img", st = d / "state";
        fs::copy_file(base, img);
        fs::copy_file(state, st);
        auto fail = [&](const std::string &why) {
            if (o.failure.empty()) o.failure = why;
        };

        BoardRun cut = run_board(d, {"--card", img.string(), "--state", st.string(), "--capture",
                                     (dir / "cut.cap").string(), "--power-off-after-writes", std::to_string(o.cut)});
        if (cut.status != 0 || cut.report["end"] != "power-cut") return fail("cut run: " + cut.report["end"] + cut.errors);
        long cut_no = capture_number(cut.console, c.type);
        std::string cut_name = capture_name(cut_no, c.type);

        for (const auto &[name, content] : closed) {
            Bytes got = card_read(img, name);
            if (got != content) {
                o.closed_bytes_lost += content.size();
                fail(name + " damaged by the cut");
            }
        }
        o.clean_after_cut = card_fsck(img) == 0;

        BoardRun next = run_board(d, {"--card", img.string(), "--state", st.string(), "--capture",
                                      (dir / "next.cap").string()});
        if (next.status != 0 || next.report["end"] != "idle") return fail("next run: " + next.report["end"] + next.errors);
        if (next.shows("\nSD:")) fail("next run: card not mounted");
        long next_no = capture_number(next.console, 2);
        if (next_no <= cut_no) return fail("next capture got number " + std::to_string(next_no));

        Expected now = closed;
        now[capture_name(next_no, 2)] = decode(2, next_payload);
        auto names = card_files(img);
        if (std::find(names.begin(), names.end(), cut_name) != names.end()) {
            Bytes part = card_read(img, cut_name);
            if (part.size() > want.size() || !std::equal(part.begin(), part.end(), want.begin()))
                fail(cut_name + ": not a prefix of the capture (" + std::to_string(part.size()) + " bytes)");
            now[cut_name] = part;
        }
        std::string files = check_files(img, now);
        if (!files.empty()) fail("after the next capture: " + files);

        std::string fsck;
        o.clean_at_end = card_fsck(img, &fsck) == 0;
        if (!o.clean_at_end) {
            // What a user would do: let fsck repair it, then look again.
            card_repair(img);
            o.repaired = card_fsck(img) == 0;
            if (!o.repaired) fail("fsck.fat -a left damage: " + fsck);
            auto after = now;
            if (after.count(cut_name)) {
                Bytes part = card_read(img, cut_name);
                if (part.size() > want.size() || !std::equal(part.begin(), part.end(), want.begin()))
                    fail(cut_name + ": repair made it other than a prefix");
                after[cut_name] = part;
            }
            std::string f2 = check_files(img, after, true);
            if (!f2.empty()) fail("after fsck.fat -a: " + f2);
        }
        if (o.failure.empty()) fs::remove_all(d);
    });

    size_t clean_cut = 0, clean_end = 0, repaired = 0;
    uint64_t lost = 0;
    for (const auto &o : out) {
        EXPECT_EQ(o.failure, "") << "cut after write " << o.cut << " (sector " << writes[o.cut - 1] << ")";
        clean_cut += o.clean_after_cut;
        clean_end += o.clean_at_end;
        repaired += o.repaired;
        lost += o.closed_bytes_lost;
    }
    std::printf("[ figures  ] %s: %zu card writes (%zu FAT or directory); %zu cut points tried; earlier files intact "
                "at all of them: %s; fsck clean right after the cut %zu (%.1f%%), after the next capture %zu, "
                "repaired by fsck.fat -a %zu; bytes of closed files lost %llu\n",
                c.name, writes.size(), fat_dir, points.size(), lost == 0 ? "yes" : "NO", clean_cut,
                100.0 * static_cast<double>(clean_cut) / static_cast<double>(points.size()), clean_end, repaired,
                static_cast<unsigned long long>(lost));
    RecordProperty("cut_points", static_cast<int>(points.size()));
    RecordProperty("clean_after_cut", static_cast<int>(clean_cut));
}

const CampaignCase kCampaigns[] = {
    {"csv_fat32", {32, 1, 64, -1}, 2, 60},
    {"bmp_fat32", {32, 1, 64, -1}, 0, 450},
    {"bmp_fat16_partition", {16, 4, 32, 2048}, 0, 600},
};

INSTANTIATE_TEST_SUITE_P(Campaign, PowerCut, ::testing::ValuesIn(kCampaigns),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
