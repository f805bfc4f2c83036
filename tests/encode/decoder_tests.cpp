// The reference decoder and the run coder against hand-made streams.

#include <gtest/gtest.h>

#include "capture.h"
#include "encode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pixels count in file order. Rows need no padding, because 640 pixels of 3 bytes make 1920,
// already a multiple of 4.
std::array<uint8_t, 3> bgr_at(const Bytes& bmp, size_t pixel) {
    const size_t o = capture::kBmpHeaderSize + pixel * 3;
    return {bmp[o], bmp[o + 1], bmp[o + 2]};
}

// The palette holds red, green, blue and the BMP the reverse, hence the swapped order.
std::array<uint8_t, 3> bgr_of(int index) {
    const auto& c = capture::kPalette[size_t(index)];
    return {c[2], c[1], c[0]};
}

// Expected pixels as colour indices; -1 stands for a zero pad pixel.
struct ColourCase {
    const char* name;
    Bytes tokens;                 // after the parameter byte
    std::vector<int> pixels;      // the first pixels of the file
    size_t drawn;                 // pixels the stream describes; the rest are zero
};

std::vector<int> repeat(std::vector<int> unit, size_t times) {
    std::vector<int> v;
    for (size_t i = 0; i < times; ++i) v.insert(v.end(), unit.begin(), unit.end());
    return v;
}

// gtest finds this by argument-dependent lookup and prints the case's name instead of a dump of
// its bytes.
void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class ColourDecoding : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourDecoding, DrawsTokens) {
    const auto& c = GetParam();
    // The decoders take the payload from the parameter byte on, so the tokens start at index 1.
    Bytes payload{0x00};
    payload.insert(payload.end(), c.tokens.begin(), c.tokens.end());
    const Bytes bmp = capture::decode_colour_bmp(payload);
    ASSERT_EQ(bmp.size(), capture::kBmpFileSize);
    EXPECT_TRUE(std::equal(capture::kBmpHeader.begin(), capture::kBmpHeader.end(), bmp.begin()));
    for (size_t i = 0; i < c.pixels.size(); ++i)
        ASSERT_EQ(bgr_at(bmp, i), bgr_of(c.pixels[i])) << "pixel " << i;
    // The file has a fixed size however short the stream is. With 2 pixels drawn, the bytes from
    // header + 6 to the end must be zero.
    for (size_t i = c.drawn * 3 + capture::kBmpHeaderSize; i < bmp.size(); ++i)
        ASSERT_EQ(bmp[i], 0) << "pad byte " << i;
}

// A data byte draws its low nibble first, then its high one. 0xFF H L repeats the last byte H *
// 256 + L more times: 0x43 then 0xFF 0x01 0x00 gives 1 + 256 pairs, 514 pixels. H stops at 0xFD,
// since 0xFF 0xFF is a literal 0xFF and 0xFF 0xFE ends the stream; L may take any value, 0xFF and
// 0xFE included.
INSTANTIATE_TEST_SUITE_P(
    Tokens, ColourDecoding,
    ::testing::Values(
        ColourCase{"EndAtOnce", {0xFF, 0xFE}, {}, 0},
        ColourCase{"DataByteLowNibbleFirst", {0x21, 0xFF, 0xFE}, {1, 2}, 2},
        ColourCase{"RunRepeatsLastPair", {0x75, 0xFF, 0x00, 0x03, 0xFF, 0xFE}, repeat({5, 7}, 4), 8},
        ColourCase{"EmptyRun", {0x75, 0xFF, 0x00, 0x00, 0xFF, 0xFE}, {5, 7}, 2},
        ColourCase{"RunHighByte", {0x43, 0xFF, 0x01, 0x00, 0xFF, 0xFE}, repeat({3, 4}, 257), 514},
        ColourCase{"CountByteFFIsCount", {0x12, 0xFF, 0x00, 0xFF}, repeat({2, 1}, 256), 512},
        ColourCase{"CountByteFEIsCount", {0x12, 0xFF, 0x00, 0xFE, 0xFF, 0xFE}, repeat({2, 1}, 255), 510},
        ColourCase{"LiteralFFThenRun", {0xFF, 0xFF, 0xFF, 0x00, 0x02, 0x33}, {13, 13, 13, 13, 13, 13, 3, 3}, 8},
        ColourCase{"LeadingRunIsEntry0", {0xFF, 0x00, 0x03, 0xFF, 0xFE}, repeat({0}, 6), 6},
        ColourCase{"PlainFEIsData", {0xFE, 0xFF, 0xFE}, {14, 13}, 2},
        ColourCase{"Index15IsBlack", {0x0F, 0xF0, 0xFF, 0xFE}, {15, 0, 0, 15}, 4},
        ColourCase{"NothingAfterEnd", {0x21, 0xFF, 0xFE, 0x33, 0x44}, {1, 2}, 2},
        ColourCase{"NoEndToken", {0x21, 0xFF}, {1, 2}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ColourDecoding, FullAndOverlongPicturesKeepTheFileSize) {
    // One byte and 153,599 repeats fill the picture; the byte after is cut off.
    Bytes full{0x09, 0x34, 0xFF, 0xFD, 0xFF, 0xFF, 0xFD, 0xFF, 0xFF, 0x5C, 0x01, 0x56, 0xFF, 0xFE};
    // The three runs are 0xFDFF, 0xFDFF and 0x5C01, or 65,023 + 65,023 + 23,553 = 153,599 repeats.
    // Byte 0x34 draws 4 then 3, so the last two of the 307,200 pixels are 4 and 3; a 0x56 that got
    // through would show there as 6 and 5.
    const Bytes bmp = capture::decode_colour_bmp(full);
    ASSERT_EQ(bmp.size(), capture::kBmpFileSize);
    EXPECT_EQ(bgr_at(bmp, 0), bgr_of(4));
    EXPECT_EQ(bgr_at(bmp, 307198), bgr_of(4));
    EXPECT_EQ(bgr_at(bmp, 307199), bgr_of(3));
    Bytes overlong{0x00, 0x12};
    // 1 + 5 * 65,023 = 325,116 bytes, beyond the 153,600 of a colour picture and the 38,400 of a
    // black and white one.
    for (int i = 0; i < 5; ++i) overlong.insert(overlong.end(), {0xFF, 0xFD, 0xFF});
    EXPECT_EQ(capture::decode_colour_bmp(overlong).size(), capture::kBmpFileSize);
    EXPECT_EQ(capture::decode_bw_bmp(overlong).size(), capture::kBmpFileSize);
}

TEST(BwDecoding, TokenTable) {
    struct Case {
        const char* name;
        Bytes tokens;
        std::string pixels;   // 'B' black, 'W' white, first pixels in order
        size_t drawn;
    };
    // A set bit is black and bit 0 is the leftmost pixel, so 0x01 gives one black and seven white.
    // A run before any data byte repeats a zero byte: 0x50 is 80 repeats of 8 pixels, one white
    // row of 640.
    const std::vector<Case> cases{
        {"Bit0Leftmost", {0x01, 0x80, 0xFF, 0xFE}, "BWWWWWWW" "WWWWWWWB", 16},
        {"LiteralFFThenRun", {0xFF, 0xFF, 0xFF, 0x00, 0x02, 0xFF, 0xFE}, std::string(24, 'B'), 24},
        {"EmptyRun", {0x0F, 0xFF, 0x00, 0x00, 0xFF, 0xFE}, "BBBBWWWW", 8},
        {"LeadingRunIsWhiteRow", {0xFF, 0x00, 0x50, 0x03, 0xFF, 0xFE}, std::string(640, 'W') + "BBWWWWWW", 648},
        {"PlainFEIsData", {0xFE, 0xFF, 0xFE}, "WBBBBBBB", 8},
        {"EndAtOnce", {0xFF, 0xFE}, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes payload{0x00};
        payload.insert(payload.end(), c.tokens.begin(), c.tokens.end());
        const Bytes bmp = capture::decode_bw_bmp(payload);
        ASSERT_EQ(bmp.size(), capture::kBmpFileSize);
        for (size_t i = 0; i < c.pixels.size(); ++i) {
            const uint8_t v = c.pixels[i] == 'B' ? 0x00 : 0xFF;
            ASSERT_EQ(bgr_at(bmp, i), (std::array<uint8_t, 3>{v, v, v})) << "pixel " << i;
        }
        for (size_t i = capture::kBmpHeaderSize + c.drawn * 3; i < bmp.size(); ++i)
            ASSERT_EQ(bmp[i], 0) << "pad byte " << i;
    }
}

// A short capture gives the whole lines that arrived and nothing else; a
// full one the fixed size.
TEST(CsvDecoding, LayoutsAndWholeLines) {
    // The first four samples make a line; the fifth has no complete line and is dropped.
    EXPECT_EQ(capture::decode_csv({4, 0, 7, 200, 255, 0xFE}), "000;007;200;255\r\n");
    EXPECT_EQ(capture::decode_csv({4, 0, 7, 200}), "");
    EXPECT_EQ(capture::decode_csv({}), "");
    // Layout 4 alone means four columns; the other values tried here give two.
    for (uint8_t layout : {0, 2, 3, 0xFF}) {
        EXPECT_EQ(capture::decode_csv({layout, 1, 2, 3}), "001;002\r\n");
        Bytes full{layout};
        // Five samples more than a two-column capture holds. The text still ends at 16,384 lines
        // of 9 bytes, 147,456.
        full.resize(1 + 32768 + 5, 9);
        const std::string two = capture::decode_csv(full);
        EXPECT_EQ(two.size(), 147456u);
        EXPECT_EQ(two.substr(two.size() - 9), "009;009\r\n");
    }
    Bytes full{4};
    full.resize(1 + 65536, 1);
    // 16,384 lines of 17 bytes: four three-digit numbers, three semicolons and CR LF.
    EXPECT_EQ(capture::decode_csv(full).size(), 278528u);
}

TEST(Pacing, PointsFollowTheBytesTaken) {
    // With n tokens, the escape sits at index n + 1 and the end byte at n + 2, counting the
    // parameter byte as index 0.
    auto picture = [](size_t tokens_before_end) {
        Bytes p{0x00};
        p.insert(p.end(), tokens_before_end, 0x11);
        p.insert(p.end(), {0xFF, 0xFE});
        return p;
    };
    // The end byte as byte 2040 gets a space, as does the escape before it;
    // nothing follows the end, whatever comes after it.
    EXPECT_EQ(capture::pacing_points(0, picture(2038)), (std::vector<size_t>{0, 2040}));
    // Here the escape itself is byte 2040.
    EXPECT_EQ(capture::pacing_points(1, picture(2039)), (std::vector<size_t>{0, 2040}));
    // The end byte is now byte 2039, so the ten bytes after it reach past 2040 without earning a
    // point.
    Bytes trailing = picture(2037);
    trailing.insert(trailing.end(), 10, 0x33);
    EXPECT_EQ(capture::pacing_points(0, trailing), (std::vector<size_t>{0}));
    EXPECT_EQ(capture::pacing_points(1, picture(4079)), (std::vector<size_t>{0, 2040, 4080}));
    // A run token straddling the block boundary: 0xFF at 2039, H at 2040, L at 2041.
    Bytes straddle{0x00};
    straddle.insert(straddle.end(), 2038, 0x22);
    straddle.insert(straddle.end(), {0xFF, 0x00, 0x05, 0xFF, 0xFE});
    // The payload has 1 + 2038 + 5 = 2044 bytes; the count leaves out the parameter byte.
    EXPECT_EQ(capture::bytes_taken(0, straddle), 2043u);
    EXPECT_EQ(capture::pacing_points(0, straddle), (std::vector<size_t>{0, 2040}));

    // Samples have no escapes, so a payload full of 0xFF is paced to its end: points at 0, 2040
    // and so on up to 32 * 2040 = 65,280, which makes 33.
    Bytes samples4(65537, 0xFF);
    samples4[0] = 4;
    const auto p4 = capture::pacing_points(2, samples4);
    ASSERT_EQ(p4.size(), 33u);
    EXPECT_EQ(p4.back(), 65280u);
    Bytes samples2(32769, 0x00);
    const auto p2 = capture::pacing_points(2, samples2);
    ASSERT_EQ(p2.size(), 17u);
    EXPECT_EQ(p2.back(), 32640u);
    // An empty payload has no points, not even the one at 0, and neither has type 3.
    EXPECT_TRUE(capture::pacing_points(0, {}).empty());
    EXPECT_TRUE(capture::pacing_points(3, {0x00, 0x01}).empty());
}

// Run coding: every sequence decodes to its plain coding, and the stream is
// as short as the token set allows.
struct RunCase {
    const char* name;
    Bytes bytes;
    size_t coded;   // expected token bytes
};

// The prefix is taken by value and returned extended, so calls nest to build several groups in a
// row.
Bytes run_of(uint8_t b, size_t n, Bytes prefix = {}) {
    prefix.insert(prefix.end(), n, b);
    return prefix;
}

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunCoding : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunCoding, DecodesToPlainAndIsShortest) {
    const auto& c = GetParam();
    Bytes coded;
    encode::code_runs(c.bytes, coded);
    EXPECT_EQ(coded.size(), c.coded);

    // The plain coding sends each byte as it is and doubles 0xFF, which alone would start a token.
    Bytes plain;
    for (uint8_t b : c.bytes) {
        plain.push_back(b);
        if (b == 0xFF) plain.push_back(0xFF);
    }
    EXPECT_LE(coded.size(), plain.size());
    // Both decoders read the same token set. Data beyond 38,400 bytes is cut off in black and
    // white, so the longest runs are checked in full by the colour decoder, which holds 153,600.
    for (auto decode : {capture::decode_colour_bmp, capture::decode_bw_bmp}) {
        Bytes a{0x00}, b{0x00};
        a.insert(a.end(), coded.begin(), coded.end());
        b.insert(b.end(), plain.begin(), plain.end());
        a.insert(a.end(), {0xFF, 0xFE});
        b.insert(b.end(), {0xFF, 0xFE});
        ASSERT_EQ(decode(a), decode(b));
    }
}

// A run costs its literal plus 3 bytes. Four equal bytes tie at 4 and five win; 0xFF has a 2-byte
// literal, so three of them already win, 5 against 6. Leading zeros need no literal because the
// decoder starts from zero. One token covers 65,023 repeats: 65,024 bytes cost 4, one more goes
// plain for 5, and five more need a second token for 7.
INSTANTIATE_TEST_SUITE_P(
    Runs, RunCoding,
    ::testing::Values(
        RunCase{"Empty", {}, 0},
        RunCase{"SingleZeroIsPlain", {0x00}, 1},
        RunCase{"LeadingZerosNeedNoLiteral", run_of(0x00, 4), 3},
        RunCase{"ThreeLeadingZerosPlain", run_of(0x00, 3), 3},
        RunCase{"FourRepeatsTiePlain", run_of(0x37, 4), 4},
        RunCase{"FiveRepeatsToken", run_of(0x37, 5), 4},
        RunCase{"OneFFIsLiteral", {0xFF}, 2},
        RunCase{"TwoFFPlain", run_of(0xFF, 2), 4},
        RunCase{"ThreeFFToken", run_of(0xFF, 3), 5},
        RunCase{"LongestToken", run_of(0x11, 65024), 4},
        RunCase{"SplitWithPlainTail", run_of(0x11, 65025), 5},
        RunCase{"SplitIntoTwoTokens", run_of(0x11, 65024 + 5), 7},
        RunCase{"WhiteScreenIsOneToken", run_of(0x00, 38400), 3},
        RunCase{"MixedGroups", run_of(0x22, 6, run_of(0xFF, 5, {0x01, 0x01})), 2 + 5 + 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
