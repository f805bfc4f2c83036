// Faults of the card and of the USB host controller, one per run, while a
// capture is written; a second capture follows once the fault is over. The
// board must come to rest by itself (never the runner's time limit), the
// console must say what happened, the first capture's file may only be
// missing or a prefix of what it should hold, and the second must be
// stored exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <strings.h>

#include "capture.h"
#include "robust.h"

using namespace systest;
using namespace robust;

namespace {

enum class First { Stored, Prefix, Lost };

struct FaultCase {
    const char *name;
    bool stick;                      // the stick is the medium, else the card
    std::vector<std::string> args;   // besides medium and captures
    First first;                     // what the first capture may become
    const char *console;             // the console must show this ("" : no check)
    double start_ms = 1000;
};

std::vector<long> csv_numbers(const std::string &console)
{
    std::vector<long> n;
    for (size_t at = 0; (at = console.find("\nCSV -> ", at)) != std::string::npos; ++at)
        n.push_back(std::strtol(console.c_str() + at + 8, nullptr, 10));
    return n;
}

class FaultMatrix : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultMatrix, BoardRecoversAndStoresTheNextCapture)
{
    const FaultCase &c = GetParam();
    Scratch dir;
    Bytes p1 = samples_stream(2, sample_values(32768, 3)), p2 = samples_stream(2, sample_values(32768, 4));
    std::string s1 = capture::decode_csv(p1), s2 = capture::decode_csv(p2);
    Bytes want1(s1.begin(), s1.end()), want2(s2.begin(), s2.end());
    write_file(dir / "1.cap", make_capture(2, p1));
    write_file(dir / "2.cap", make_capture(2, p2));

    fs::path card = dir / "card.img", stick = dir / "stick";
    std::vector<std::string> args;
    if (c.stick) {
        fs::create_directories(stick);
        args = {"--stick", stick.string()};
    } else {
        make_card(dir.path());
        args = {"--card", card.string()};
    }
    for (std::string a : c.args) {
        // ROOT stands for the first sector of the root directory.
        if (auto at = a.find("ROOT"); at != std::string::npos)
            a.replace(at, 4, std::to_string(read_volume(card).root));
        args.push_back(a);
    }
    args.insert(args.end(), {"--capture", (dir / "1.cap").string(), "--capture", (dir / "2.cap").string(), "--start",
                             std::to_string(c.start_ms), "--time-limit", "120"});
    BoardRun r = run_board(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.errors;
    ASSERT_EQ(r.report["end"], "idle") << r.report["reason"];
    if (*c.console) {
        EXPECT_TRUE(r.shows(c.console)) << "console lacks \"" << c.console << "\":\n" << r.console;
    }

    std::vector<long> numbers = csv_numbers(r.console);
    ASSERT_FALSE(numbers.empty()) << r.console;
    auto read = [&](const std::string &name) -> std::optional<Bytes> {
        if (c.stick) {
            for (auto &f : stick_files(stick))
                if (strcasecmp(f.c_str(), name.c_str()) == 0) return read_file(stick / f);
            return std::nullopt;
        }
        auto names = card_files(card);
        if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
        return card_read(card, name);
    };
    size_t files = c.stick ? stick_files(stick).size() : card_files(card).size();

    // The second capture: stored exactly, under the last number given.
    auto second = read(capture_name(numbers.back(), 2));
    ASSERT_TRUE(second.has_value()) << "second capture missing\n" << r.console;
    EXPECT_EQ(*second, want2) << "second capture damaged";
    // The first: as the case allows, and no other file on the medium.
    size_t expected_files = 1;
    if (numbers.size() > 1) {
        auto first = read(capture_name(numbers.front(), 2));
        if (first) ++expected_files;
        switch (c.first) {
        case First::Stored:
            ASSERT_TRUE(first.has_value());
            EXPECT_EQ(*first, want1);
            break;
        case First::Prefix:
            if (first) {
                EXPECT_TRUE(first->size() <= want1.size() && std::equal(first->begin(), first->end(), want1.begin()))
                    << "first capture holds other bytes than the capture's (" << first->size() << " bytes)";
            }
            break;
        case First::Lost: EXPECT_FALSE(first.has_value()); break;
        }
    } else {
        EXPECT_NE(c.first, First::Stored) << "first capture not written";
    }
    EXPECT_EQ(files, expected_files);
    if (!c.stick) {
        std::string fsck;
        if (card_fsck(card, &fsck) != 0) {
            card_repair(card);
            EXPECT_EQ(card_fsck(card, &fsck), 0) << fsck;
            EXPECT_EQ(card_read(card, capture_name(numbers.back(), 2)), want2) << "fsck.fat -a damaged the second capture";
        }
    }
}

// Capture 1 reaches the loop at about 3.4 s and is written until about 6 s;
// capture 2 follows at once.
const FaultCase kCardFaults[] = {
    // bring-up: every initialisation command failing until the card is
    // taken out and put in again
    {"init_cmd0", false, {"--card-fault", "fail-cmd:0@0-5000", "--remove-card", "5500", "--insert-card", "6000"}, First::Stored, "SD: card does not answer", 6500},
    {"init_cmd8", false, {"--card-fault", "fail-cmd:8@0-5000", "--remove-card", "5500", "--insert-card", "6000"}, First::Stored, "", 6500},
    {"init_cmd55", false, {"--card-fault", "fail-cmd:55@0-5000", "--remove-card", "5500", "--insert-card", "6000"}, First::Stored, "SD: card does not answer", 6500},
    {"init_acmd41", false, {"--card-fault", "fail-cmd:41@0-5000", "--remove-card", "5500", "--insert-card", "6000"}, First::Stored, "SD: card does not answer", 6500},
    {"init_cmd58", false, {"--card-fault", "fail-cmd:58@0-5000", "--remove-card", "5500", "--insert-card", "6000"}, First::Stored, "SD: card does not answer", 6500},
    {"init_never_ready", false, {"--card-fault", "slow-init:never@0-5000", "--remove-card", "5500", "--insert-card", "6000"}, First::Stored, "SD: card does not answer", 6500},
    {"init_slow", false, {"--card-fault", "slow-init:900"}, First::Stored, ""},
    {"answers_late", false, {"--card-fault", "late:7"}, First::Stored, ""},
    {"answers_too_late", false, {"--card-fault", "late:12@0-5000", "--remove-card", "5500", "--insert-card", "6000"}, First::Stored, "SD: card does not answer", 6500},
    // a capture meeting a failing command
    {"read_fails", false, {"--card-fault", "fail-cmd:17*2@1000"}, First::Lost, "no file could be created"},
    {"read_error_token_dir", false, {"--card-fault", "read-error:ROOT*2@1000"}, First::Lost, "no file could be created"},
    {"write_fails_at_open", false, {"--card-fault", "fail-cmd:24*1@1000"}, First::Lost, "no file could be created"},
    {"write_fails_in_data", false, {"--card-fault", "fail-cmd:24*1@4500"}, First::Prefix, "SD: write failed, file cut short"},
    {"write_rejected_at_open", false, {"--card-fault", "reject-write*1@1000"}, First::Lost, "no file could be created"},
    {"write_rejected_in_data", false, {"--card-fault", "reject-write*1@4500"}, First::Prefix, "SD: write failed, file cut short"},
    {"busy_forever_in_data", false, {"--card-fault", "busy-forever@4500-5600"}, First::Prefix, "SD: write failed, file cut short"},
    // the card pulled before, during and after a capture
    {"pulled_before", false, {"--remove-card", "2000", "--insert-card", "8000"}, First::Lost, "No MEM", 1000},
    {"pulled_during", false, {"--remove-card", "4500", "--insert-card", "5000"}, First::Prefix, "SD: write failed, file cut short"},
};

// The USB controller misbehaving once in each phase of a file, and the
// stick pulled while a file is written.
const FaultCase kStickFaults[] = {
    {"silent_dir", true, {"--vinc-fault", "silent@dir"}, First::Prefix, "vinc: no answer"},
    {"garbage_dir", true, {"--vinc-fault", "garbage@dir"}, First::Prefix, ""},
    {"silent_open", true, {"--vinc-fault", "silent@open"}, First::Prefix, "vinc: no answer"},
    {"garbage_open", true, {"--vinc-fault", "garbage@open"}, First::Prefix, "vinc: "},
    {"silent_write", true, {"--vinc-fault", "silent@write"}, First::Prefix, "vinc: no answer"},
    {"garbage_write", true, {"--vinc-fault", "garbage@write"}, First::Prefix, "vinc: no answer to write"},
    {"silent_close", true, {"--vinc-fault", "silent@close"}, First::Prefix, "vinc: no answer"},
    {"garbage_close", true, {"--vinc-fault", "garbage@close"}, First::Prefix, "vinc: no answer to close"},
    {"late_write", true, {"--vinc-fault", "late:300@write"}, First::Stored, ""},
};

INSTANTIATE_TEST_SUITE_P(Stick, FaultMatrix, ::testing::ValuesIn(kStickFaults),
                         [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Card, FaultMatrix, ::testing::ValuesIn(kCardFaults),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
