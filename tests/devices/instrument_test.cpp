// The instrument: unprompted head, one block of 2040 bytes per space, the
// shorter last block, give-up, and what it records of the board's bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include "devices/instrument.h"
#include "fake_port.h"

using sim::Instrument;
using sim::Ticks;

namespace {

// Runs the instrument model against FakePort on a simulated clock. Captures are queued with
// add_capture() and begin with start(); space() then plays the board's request for a block, and
// the frames the instrument sends pile up in port.got. Nothing moves until run_ms() advances the
// clock, so each test sends, runs and then counts. The members are declared in the order they
// depend on each other, and SetUp() must set the peer before the port sends its first frame.
struct InstrumentTest : ::testing::Test {
    sim::Clock clock;
    FakePort port{clock, Instrument::kBit};
    Instrument inst{clock, port};
    void SetUp() override { port.peer = &inst; }
    void run_ms(double ms) { clock.advance(sim::ms_to_ticks(ms)); }
    size_t got() const { return port.got.size(); }
    // The space itself takes ten bit times on the line, so the instrument sees it only after a
    // later run_ms().
    void space() { port.send(bytes({0x20})); }

    static std::vector<uint8_t> capture(size_t noise, uint8_t type, size_t payload)
    {
        std::vector<uint8_t> c(noise, 'n');
        // The marker is 'S' 0xFF; with the type and the 0x07 it makes the four bytes that go out
        // unprompted after the noise. The payload argument counts only what follows them.
        c.insert(c.end(), {'S', 0xFF, type, 0x07});
        for (size_t i = 0; i < payload; ++i) c.push_back(static_cast<uint8_t>(i));
        return c;
    }
};

TEST_F(InstrumentTest, HeadUnpromptedThenOneBlockPerSpace)
{
    auto c = capture(2, 0, 5000);  // after the head: 2040, 2040, 920
    inst.add_capture(c);
    inst.add_capture(capture(0, 2, 10));
    inst.start(sim::ms_to_ticks(1));
    run_ms(500);
    EXPECT_EQ(got(), 2u + 4u) << "noise, marker, type and first payload byte";

    // The last block, then at once the next capture's head.
    for (size_t expect : {2040u, 2040u, 920u + 4u}) {
        size_t before = got();
        space();
        run_ms(500);
        EXPECT_EQ(got() - before, expect);
    }
    // The next capture began right after the last byte of the first.
    ASSERT_EQ(inst.log().size(), 2u);
    EXPECT_EQ(inst.log()[0].ended, inst.log()[1].started);
    EXPECT_FALSE(inst.log()[0].abandoned);
    EXPECT_EQ(inst.log()[0].spaces.size(), 3u);
    // 2 + 4 + 5000 bytes of the first capture, then the 4-byte head of the second.
    EXPECT_EQ(got(), c.size() + 4u);

    std::vector<uint8_t> sent;
    for (size_t i = 0; i < c.size(); ++i) sent.push_back(port.got[i].byte);
    EXPECT_EQ(sent, c);
    // A frame is ten bit times long, so a smaller gap would mean overlapping frames. Gaps are
    // longer where the instrument waits for a space.
    for (size_t i = 1; i < port.got.size(); ++i) EXPECT_GE(port.got[i].when - port.got[i - 1].when, 10 * Instrument::kBit);
    EXPECT_GE(inst.longest_wait(), sim::ms_to_ticks(400));
    // The second capture still holds 10 payload bytes back for a space.
    EXPECT_FALSE(inst.done());
}

TEST_F(InstrumentTest, GivesUpWithoutASpaceAndGoesOn)
{
    inst.add_capture(capture(0, 1, 3000));
    inst.add_capture(capture(0, 1, 1));
    inst.set_give_up(sim::ms_to_ticks(2000));
    inst.start(0);
    // The two runs bracket the limit: still waiting at 1900 ms, given up by 2100 ms.
    run_ms(1900);
    EXPECT_EQ(got(), 4u);
    EXPECT_FALSE(inst.done());
    run_ms(200);
    ASSERT_EQ(inst.log().size(), 2u);
    EXPECT_TRUE(inst.log()[0].abandoned);
    EXPECT_EQ(inst.log()[0].sent, 4u);
    EXPECT_EQ(got(), 8u) << "the next capture's head";
    space();
    run_ms(10);
    EXPECT_EQ(got(), 9u);
    EXPECT_TRUE(inst.done());
    // The second capture waited only about 100 ms, so the abandoned wait is the longest.
    EXPECT_EQ(inst.longest_wait(), sim::ms_to_ticks(2000));
}

TEST_F(InstrumentTest, RecordsTheBoardsBytesAndFramingErrors)
{
    inst.add_capture({'x', 'y'});  // no marker: sent as it is
    inst.start(0);
    port.send(bytes({0x02, 0x05, 0x20, 0x02, 0x07}));
    run_ms(10);
    // The port reads its bit time as each frame starts, so the first five bytes must be out before
    // the rate changes.
    port.bit = 6144;
    port.send(bytes({0x02}));
    run_ms(20);
    EXPECT_EQ(got(), 2u);
    EXPECT_TRUE(inst.done());
    EXPECT_EQ(inst.received_bytes(), bytes({0x02, 0x05, 0x20, 0x02, 0x07}));
    // The misframed byte is the sixth entry here but is left out of received_bytes().
    ASSERT_EQ(inst.received().size(), 6u);
    EXPECT_TRUE(inst.received()[5].framing_error);
    EXPECT_EQ(inst.framing_errors(), 1u);
    auto codes = inst.button_codes();
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0].first, 0x05);
    EXPECT_EQ(codes[1].first, 0x07);
    // The code is the second byte sent from time 0, so it is complete after two frames of ten bit
    // times.
    EXPECT_EQ(codes[0].second, 2 * 10 * Instrument::kBit);
    EXPECT_EQ(inst.stray_spaces(), 1u) << "a space with nothing to pace";
}

TEST_F(InstrumentTest, InjectionIgnoresPacingAndSendsAtAnotherRate)
{
    inst.add_capture(capture(0, 2, 5000));
    inst.set_ignore_pacing(true);
    inst.inject_frame(0x41, 640, sim::ms_to_ticks(5));
    inst.start(0);
    run_ms(1000);
    // No space is sent, yet the head and all 5000 payload bytes arrive, plus the injected one.
    ASSERT_EQ(got(), 5004u + 1u);
    // Searched by bit time, since the payload contains 0x41 as well.
    auto odd = std::find_if(port.got.begin(), port.got.end(), [](const auto &f) { return f.bit == 640; });
    ASSERT_NE(odd, port.got.end());
    EXPECT_EQ(odd->byte, 0x41);
    EXPECT_TRUE(inst.done());
}

}  // namespace

namespace {

TEST_F(InstrumentTest, SpaceAfterAWholeLastBlockIsNotTheNextCapturesRequest)
{
    // The payload fills two blocks exactly, so no shorter block marks its end and one more space
    // still belongs to this capture.
    auto first = capture(0, 0, 2 * Instrument::kBlock);
    inst.add_capture(first);
    inst.add_capture(capture(0, 1, 3000));
    inst.start(0);
    run_ms(10);
    for (int i = 0; i < 2; ++i) {
        space();
        run_ms(300);
    }
    ASSERT_EQ(got(), first.size() + 4u);
    space();  // the board's request after the last 2040 bytes
    run_ms(300);
    EXPECT_EQ(got(), first.size() + 4u) << "the next capture still waits";
    EXPECT_EQ(inst.stray_spaces(), 1u);
    space();
    run_ms(300);
    // Only this second space releases the first 2040 of the next capture's 3000 bytes.
    EXPECT_EQ(got(), first.size() + 4u + 2040u);
}

}  // namespace
