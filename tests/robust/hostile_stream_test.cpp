// Streams that are wrong in many ways, played to a card: each must leave
// the files the independent decoder makes of its captures (padded or cut to
// the fixed size) and nothing else, on a card fsck finds clean.
#include <gtest/gtest.h>

#include <random>

#include "capture.h"
#include "robust.h"

using namespace systest;
using namespace robust;

namespace {

struct Capture {
    Bytes file;                 // what the instrument sends
    int type = -1;              // -1: no file expected
    Bytes payload;              // its payload as the decoder takes it
};

struct StreamCase {
    std::string name;
    std::vector<Capture> captures;
    std::vector<std::string> args;
    bool exact = true;          // false: only sizes and the card are judged
};

Bytes noise(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        auto v = static_cast<uint8_t>(rng());
        if (v == 0xFF && !b.empty() && b.back() == 'S') continue;  // no marker
        b.push_back(v);
    }
    if (!b.empty() && b.back() == 'S') b.back() = 'T';
    return b;
}

Capture good(int type, const Bytes &payload, const Bytes &before = {})
{
    Capture c{before, type, payload};
    Bytes m = make_capture(static_cast<uint8_t>(type), payload);
    c.file.insert(c.file.end(), m.begin(), m.end());
    return c;
}

std::vector<StreamCase> cases()
{
    std::vector<StreamCase> v;
    Bytes pic = colour_picture(7);
    Bytes samples = samples_stream(2, sample_values(32768, 9));
    v.push_back({"noise_between", {good(2, samples, noise(300, 1)), good(0, pic, noise(500, 2))}});
    v.push_back({"back_to_back", {good(0, pic), good(1, bw_picture(3)), good(2, samples)}});
    // cut short after each kind of token, as the last capture (silence ends it)
    const std::pair<const char *, Bytes> kCuts[] = {
        {"type_only", {}},           {"param_only", {0x00}},
        {"after_data", {0x00, 0x21, 0x43}}, {"after_escape", {0x00, 0x21, 0xFF}},
        {"inside_run", {0x00, 0x21, 0xFF, 0x01}}, {"after_literal", {0x00, 0xFF, 0xFF}},
    };
    for (const auto &[name, p] : kCuts) {
        Capture c{make_capture(0, p), 0, p};
        v.push_back({std::string("cut_") + name, {good(2, samples), c}});
    }
    Bytes short_csv(samples.begin(), samples.begin() + 20000);
    v.push_back({"cut_samples", {Capture{make_capture(2, short_csv), 2, short_csv}}});
    v.push_back({"overlong_runs", {good(0, colour_stream({0x12, 0xFF, 0xFD, 0xFF, 0xFF, 0xFD, 0xFF, 0x34})),
                                   good(2, samples)}});
    Bytes literals;
    for (int i = 0; i < 5000; ++i) literals.insert(literals.end(), {0xFF, 0xFF});
    literals.insert(literals.end(), {0xFF, 0x02, 0x00});
    v.push_back({"literal_ff_runs", {good(0, colour_stream(literals)), good(1, colour_stream(literals))}});
    v.push_back({"marker_in_payload", {good(0, colour_stream({'S', 0xFF, 0xFF, 0x00, 'S', 0xFF, 0xFF, 0x02})),
                                       good(2, samples_stream(4, [] {
                                                Bytes b = sample_values(65536, 5);
                                                b[100] = 'S', b[101] = 0xFF, b[102] = 0x00;
                                                return b;
                                            }()))}});
    // type bytes that start nothing, each followed by a capture that must land
    std::vector<int> types = full() ? std::vector<int>{} : std::vector<int>{3, 4, 0x20, 0x53, 0x80, 0xFE, 0xFF};
    if (full())
        for (int t = 3; t <= 255; ++t) types.push_back(t);
    for (int t : types) {
        Capture bad{make_capture(static_cast<uint8_t>(t), {0x10, 0x20, 0x30}), -1, {}};
        v.push_back({"type_" + std::to_string(t), {bad, good(2, samples)}});
    }
    v.push_back({"framing_errors", {good(2, samples), good(2, samples)},
                 {"--inject-framing-error", "4000", "--inject-framing-error", "4500:255"}, false});
    // Unpaced, the board loses bytes: only the fixed size and a clean card
    // are promised.
    v.push_back({"overrun", {good(0, colour_picture(8))}, {"--no-pacing"}, false});
    return v;
}

class HostileStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(HostileStream, CardHoldsWhatTheCapturesPromise)
{
    const StreamCase &c = GetParam();
    Scratch dir;
    fs::path card = make_card(dir.path());
    // Idle longer than a writer waits for a capture that stopped arriving.
    std::vector<std::string> args = {"--card", card.string(), "--time-limit", "300", "--idle", "8000"};
    std::vector<std::pair<int, Bytes>> want;
    for (size_t i = 0; i < c.captures.size(); ++i) {
        fs::path f = dir / ("c" + std::to_string(i) + ".cap");
        write_file(f, c.captures[i].file);
        args.insert(args.end(), {"--capture", f.string()});
        const Capture &cap = c.captures[i];
        if (cap.type == 0) want.push_back({0, capture::decode_colour_bmp(cap.payload)});
        if (cap.type == 1) want.push_back({1, capture::decode_bw_bmp(cap.payload)});
        if (cap.type == 2) {
            std::string s = capture::decode_csv(cap.payload);
            want.push_back({2, Bytes(s.begin(), s.end())});
        }
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    BoardRun r = run_board(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.errors;
    ASSERT_EQ(r.report["end"], "idle") << r.report["reason"];

    auto names = card_files(card);
    // Bytes lost to an overrun may take a later capture's marker with them:
    // then fewer files, but each of its fixed size.
    if (c.exact) ASSERT_EQ(names.size(), want.size()) << r.console;
    else ASSERT_TRUE(!names.empty() && names.size() <= want.size()) << r.console;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string name = capture_name(static_cast<long>(i), want[i].first);
        Bytes got = card_read(card, name);
        if (c.exact) EXPECT_EQ(got, want[i].second) << name;
        else EXPECT_EQ(got.size(), want[i].second.size()) << name;
    }
    std::string fsck;
    EXPECT_EQ(card_fsck(card, &fsck), 0) << fsck;
}

INSTANTIATE_TEST_SUITE_P(Streams, HostileStream, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
