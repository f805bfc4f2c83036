// The USB host controller's boot loader: entered with the programming pin
// low at the release of reset; sync, segment write and read-back, the pair
// swap, its flash limit, and the start of the new firmware afterwards.
#include "vinc_fixture.h"

using sim::Vinculum;

namespace {

struct LoaderTest : VincTest {
    void enter()
    {
        reset_pulse(false);
        port.bit = Vinculum::kBit115200;
        run_ms(10);
    }
    std::string sync()
    {
        std::string a = say(bytes({0xFF}));
        return a + say(bytes({0xFB}));
    }
    static std::vector<uint8_t> seg_cmd(int op, size_t n) { return bytes({op, int(n & 0xFF), int(n >> 8)}); }
};

TEST_F(LoaderTest, WriteReadBackAndImage)
{
    enter();
    EXPECT_EQ(vinc.mode(), Vinculum::Mode::BootLoader);
    EXPECT_EQ(port.take(), "") << "the boot loader has no sign-on";
    ASSERT_EQ(sync(), "\xFF\xFB");

    // A 300-byte image as the update sends it: three segments, pairs
    // swapped, the last one padded with 0xFF.
    std::vector<uint8_t> image(300);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
    std::vector<uint8_t> padded = image;
    padded.resize(384, 0xFF);
    for (size_t s = 0; s < 3; ++s) {
        std::vector<uint8_t> seg(padded.begin() + long(s * 128), padded.begin() + long(s * 128 + 128));
        for (size_t j = 0; j < 128; j += 2) std::swap(seg[j], seg[j + 1]);
        ASSERT_EQ(say(seg_cmd(0x03, s)), "\x02");
        ASSERT_EQ(say(seg), "\x02");
        std::string back = say(seg_cmd(0x02, s));
        ASSERT_EQ(back.size(), 129u);
        EXPECT_EQ(std::vector<uint8_t>(back.begin() + 1, back.end()), seg);
        EXPECT_EQ(vinc.raw_segment(s), seg);
    }
    EXPECT_EQ(vinc.firmware_image(), padded);
    EXPECT_EQ(vinc.counters().segments_written, 3u);
    for (const auto &f : port.got) EXPECT_EQ(f.bit, Vinculum::kBit115200);

    // Segment 300 is addressed low byte first: 0x2C 0x01.
    ASSERT_EQ(say(seg_cmd(0x03, 300)), "\x02");
    say(std::vector<uint8_t>(128, 0x11));
    EXPECT_TRUE(vinc.segment_written(300));
    EXPECT_FALSE(vinc.image_finished()) << "until it is read back";
    EXPECT_EQ(say(seg_cmd(0x02, 300)).size(), 129u);
    EXPECT_TRUE(vinc.image_finished());
    EXPECT_EQ(vinc.firmware_image().size(), 301u * 128);

    // Two reset pulses with the pin high: the new firmware signs on at 9600.
    reset_pulse(true);
    run_ms(5);
    reset_pulse(true);
    port.bit = Vinculum::kBit9600;
    run_ms(600);
    EXPECT_EQ(port.take(), Vinculum::kSignOn);
    EXPECT_EQ(vinc.firmware_image().size(), 301u * 128) << "the image outlives the reset";
}

TEST_F(LoaderTest, RefusesSegmentsBeyondItsFlashAndStaysInStep)
{
    enter();
    sync();
    // 64 KiB: segments 0 to 511.
    std::string r = say(seg_cmd(0x03, 512));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0], '\x02');
    r = say(seg_cmd(0x02, 0xFFFF));
    ASSERT_EQ(r.size(), 1u) << "no data follows a refused read";
    EXPECT_NE(r[0], '\x02');
    EXPECT_EQ(say(seg_cmd(0x03, 511)), "\x02");
    EXPECT_EQ(say(std::vector<uint8_t>(128, 0)), "\x02");
    EXPECT_EQ(vinc.counters().segments_refused, 2u);
}

TEST_F(LoaderTest, SyncNeedsBothBytesAtItsRate)
{
    enter();
    port.bit = Vinculum::kBit9600;
    EXPECT_EQ(say(bytes({0xFF})), "");
    port.bit = Vinculum::kBit115200;
    EXPECT_EQ(say(bytes({0x03, 0x00, 0x00})), "") << "no command before sync";
    EXPECT_EQ(say(bytes({0xFF})), "\xFF");
    EXPECT_EQ(say(bytes({0x55})), "") << "a wrong second byte starts over";
    EXPECT_EQ(sync(), "\xFF\xFB");
}

TEST_F(LoaderTest, ErasedFirstSegmentLeavesNoFirmwareToStart)
{
    enter();
    sync();
    say(seg_cmd(0x03, 0));
    say(std::vector<uint8_t>(128, 0xFF));
    say(seg_cmd(0x02, 0));
    reset_pulse(true);
    port.bit = Vinculum::kBit9600;
    run_ms(3000);
    EXPECT_EQ(port.take(), "");
    EXPECT_EQ(vinc.mode(), Vinculum::Mode::NoFirmware);
    EXPECT_EQ(vinc.counters().failed_starts, 1u);
}

TEST_F(LoaderTest, SilentLoaderDoesNotEcho)
{
    vinc.misbehave({Vinculum::Quirk::Silent});
    enter();
    EXPECT_EQ(sync(), "");
}

// Whether the firmware starts after an update session that went so far.
struct SessionCase {
    const char *what;
    std::vector<std::string> steps;  // w N: write segment N, r N: read it back, c N: command without data,
                                     // g: the next answer garbled, s: the next answer dropped
    bool starts;
};

class UpdateSession : public LoaderTest, public ::testing::WithParamInterface<SessionCase> {};

// A half-written image does not start: the controller stays in its boot
// loader until a later session writes and reads back every segment it
// writes; then a start with the pin high runs the new firmware.
TEST_P(UpdateSession, UnfinishedImageStaysInTheBootLoader)
{
    const SessionCase &c = GetParam();
    enter();
    ASSERT_EQ(sync(), "\xFF\xFB");
    for (const std::string &st : c.steps) {
        size_t n = st.size() > 2 ? std::stoul(st.substr(2)) : 0;
        if (st[0] == 'w') {
            say(seg_cmd(0x03, n));
            say(std::vector<uint8_t>(128, static_cast<uint8_t>(n + 1)));
        } else if (st[0] == 'r') {
            say(seg_cmd(0x02, n));
        } else if (st[0] == 'c') {
            say(seg_cmd(0x03, n));
        } else if (st[0] == 'g') {
            vinc.misbehave({Vinculum::Quirk::Garbage, 0, 1});
        } else {
            vinc.misbehave({Vinculum::Quirk::Silent, 0, 1});
        }
    }
    reset_pulse(true);
    port.bit = Vinculum::kBit9600;
    run_ms(600);
    EXPECT_EQ(port.take(), c.starts ? Vinculum::kSignOn : "");
    if (c.starts) return;
    EXPECT_EQ(vinc.mode(), Vinculum::Mode::BootLoader);
    // Still there after another reset; a complete session brings it back.
    reset_pulse(true);
    run_ms(600);
    EXPECT_EQ(vinc.mode(), Vinculum::Mode::BootLoader);
    enter();
    ASSERT_EQ(sync(), "\xFF\xFB");
    for (size_t n = 0; n < 3; ++n) {
        say(seg_cmd(0x03, n));
        say(std::vector<uint8_t>(128, 0x20));
        say(seg_cmd(0x02, n));
    }
    reset_pulse(true);
    port.bit = Vinculum::kBit9600;
    run_ms(600);
    EXPECT_EQ(port.take(), Vinculum::kSignOn);
}

INSTANTIATE_TEST_SUITE_P(
    Loader, UpdateSession,
    ::testing::Values(SessionCase{"SyncOnly", {}, true},
                      SessionCase{"AllReadBack", {"w 0", "r 0", "w 1", "r 1", "w 2", "r 2"}, true},
                      SessionCase{"ReadBackAtTheEnd", {"w 0", "w 1", "r 0", "r 1"}, true},
                      SessionCase{"CommandWithoutData", {"c 0"}, true},
                      SessionCase{"LastNotReadBack", {"w 0", "r 0", "w 1"}, false},
                      SessionCase{"RewrittenAfterReadBack", {"w 0", "r 0", "w 0"}, false},
                      SessionCase{"ReadBackGarbled", {"w 0", "g", "r 0", "w 1", "r 1"}, false},
                      SessionCase{"ReadBackDropped", {"w 0", "s", "r 0"}, false}),
    [](const auto &i) { return i.param.what; });

}  // namespace
