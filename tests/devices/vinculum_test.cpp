// The USB host controller's firmware side: start texts, line rates, short
// commands, stick messages, files on the stick, flow control and the test
// controls.
#include <algorithm>

#include "vinc_fixture.h"

using sim::Vinculum;

namespace {

// One start: whether a stick is in before power-up, and the exact number of bytes the controller
// must then send.
struct StartCase {
    bool stick;
    size_t bytes;
};

class StartTexts : public VincTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartTexts, SignOnAndDetectionCountAfterResetPulse)
{
    vinc.plug(GetParam().stick);
    run_ms(100);
    EXPECT_TRUE(port.got.empty()) << "held in reset until the board releases it";
    reset_pulse();
    // Far longer than the texts need, so that surplus output would also show up in the byte count.
    run_ms(3000);
    std::string got = port.take();
    ASSERT_EQ(got.size(), GetParam().bytes);
    EXPECT_EQ(got.substr(0, 24), Vinculum::kSignOn);
    if (GetParam().stick) {
        EXPECT_EQ(got.substr(24), Vinculum::kDetected);
    }
    for (const auto &f : port.got) EXPECT_EQ(f.bit, Vinculum::kBit9600);
    // A second pulse starts it again from the beginning.
    reset_pulse();
    // take() returns only what came since the last take(), so the same count again means the whole
    // text was repeated.
    run_ms(3000);
    EXPECT_EQ(port.take().size(), GetParam().bytes);
}

// With a stick the detection text of 35 bytes follows the 24 of the sign-on, 59 in all.
INSTANTIATE_TEST_SUITE_P(Vinculum, StartTexts, ::testing::Values(StartCase{false, 24}, StartCase{true, 24 + 35}),
                         [](const auto &i) { return i.param.stick ? "WithStick" : "NoStick"; });

TEST_F(VincTest, OnlyUnderstandsItsCurrentRate)
{
    reset_pulse();
    run_ms(600);
    port.take();
    // Only the host side changes its rate here; the controller stays at 9600 after the reset.
    port.bit = Vinculum::kBit115200;
    EXPECT_EQ(say("SCS\r"), "");
    // Each of the four characters, S, C, S and CR, is counted as it arrives at the wrong rate.
    EXPECT_EQ(vinc.counters().wrong_rate, 4u);
    EXPECT_FALSE(vinc.short_commands());

    port.bit = Vinculum::kBit9600;
    // The short prompt already answers the command that selects it.
    EXPECT_EQ(say("SCS\r"), ">\r");
    EXPECT_TRUE(vinc.short_commands());

    // Baud command: one prompt at 9600, one at 921600, then only 921600 counts.
    port.send(bytes({0x14, 0x20, 0x03, 0x80, 0x00, 0x0D}));
    // The second prompt comes at least 5 ms after the first, so the default quiet time could end
    // the wait between them.
    answer(20);
    ASSERT_GE(port.got.size(), 4u);
    // got keeps its frames after take(), so the rate of each byte can still be read. The last four
    // are two prompts of two bytes: '>' and CR at the old rate, then the same at the new one.
    auto last4 = std::vector<FakePort::Frame>(port.got.end() - 4, port.got.end());
    EXPECT_EQ(last4[0].bit, Vinculum::kBit9600);
    EXPECT_EQ(last4[1].bit, Vinculum::kBit9600);
    EXPECT_EQ(last4[2].bit, Vinculum::kBit921600);
    EXPECT_EQ(last4[3].bit, Vinculum::kBit921600);
    EXPECT_GE(last4[2].when - last4[1].when, sim::ms_to_ticks(5)) << "time for the host to switch";
    EXPECT_EQ(vinc.bit_time(), Vinculum::kBit921600);
    EXPECT_EQ(say("\r"), "") << "9600 is garbage now";
    port.bit = Vinculum::kBit921600;
    EXPECT_EQ(say("\r"), ">\r");
    EXPECT_EQ(port.got.back().bit, Vinculum::kBit921600);

    // A reset brings it back to 9600 and the extended set.
    reset_pulse();
    run_ms(600);
    // The host has to go back to 9600 as well, or the CR below would be counted as garbage and get
    // no prompt.
    port.bit = Vinculum::kBit9600;
    port.take();
    // The long prompt shows that the short command set was dropped by the reset along with the
    // rate.
    EXPECT_EQ(say("\r"), "D:\\>\r");
}

TEST_F(VincTest, StickMessagesOncePlugged)
{
    bring_up();
    vinc.plug(true);
    run_ms(1000);
    std::string det = port.take();
    // The length is asserted first because the checks below index into the string.
    ASSERT_EQ(det.size(), 9u);
    EXPECT_EQ(det[0], 'D');
    EXPECT_EQ(det[1], 'D');
    EXPECT_EQ(det[7], '>');
    vinc.plug(false);
    run_ms(100);
    std::string rem = port.take();
    ASSERT_EQ(rem.size(), 4u);
    // The four bytes are the removal text, which has R where the detection text has its second D.
    EXPECT_EQ(rem[1], 'R');
    // Pulled again before its detection went out: no messages at all.
    vinc.plug(true);
    run_ms(10);
    vinc.plug(false);
    // Long enough for a detection that was still pending to come out if pulling the stick had not
    // cancelled it.
    run_ms(1000);
    EXPECT_EQ(port.take(), "");
}

TEST_F(VincTest, FileLandsOnStickByteForByteAndReopenAppends)
{
    vinc.plug(true);
    bring_up();
    // Data holds every byte value, CRs included; the count holds a 0x0D too.
    std::vector<uint8_t> data(0x040D);
    // 7 is odd, so i * 7 runs through all 256 byte values before it repeats, and 0x040D (1037)
    // bytes hold about four such rounds.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    // The name is sent in lower case, but the file is looked up in upper case below: the
    // controller converts it.
    EXPECT_EQ(say(named(0x09, "w0000001.bmp")), ">\r");
    EXPECT_TRUE(vinc.file_open());
    // The count ends in 0x0D, so the controller must take four count bytes by number and not stop
    // at the first CR.
    port.send(write_cmd(static_cast<uint32_t>(data.size())));
    port.send(data);
    // A single prompt answers the command and its data together, once the last byte is in.
    EXPECT_EQ(answer(), ">\r");
    EXPECT_EQ(say(named(0x0A, "w0000001.bmp")), ">\r");
    EXPECT_FALSE(vinc.file_open());
    EXPECT_EQ(file("W0000001.BMP"), data);

    // The listing of one name carries its size, least significant byte
    // first: 0x040D holds a CR.
    EXPECT_EQ(say(named(0x01, "W0000001.BMP")), std::string("W0000001.BMP \x0D\x04\x00\x00\r>\r", 20));
    EXPECT_EQ(say(named(0x01, "W0000002.BMP")), "CF\r");

    // The CR in the middle must be stored as data and not end a command.
    std::vector<uint8_t> more{'a', 0x0D, 'b'};
    EXPECT_EQ(say(named(0x09, "W0000001.BMP")), ">\r");
    port.send(write_cmd(3));
    port.send(more);
    EXPECT_EQ(answer(), ">\r");
    EXPECT_EQ(say(named(0x0A, "W0000001.BMP")), ">\r");
    // The expected contents become the old 1037 bytes followed by the 3 new ones, 1040 in all; an
    // open that truncated the file would leave only 3.
    data.insert(data.end(), more.begin(), more.end());
    EXPECT_EQ(file("W0000001.BMP"), data);

    // Finds the first of the two opens. The log holds the operand as it was sent, in lower case
    // and without op, space or CR.
    auto open = std::find_if(vinc.commands().begin(), vinc.commands().end(),
                             [](const auto &c) { return c.op == Vinculum::kOpw; });
    ASSERT_NE(open, vinc.commands().end());
    EXPECT_EQ(std::string(open->operand.begin(), open->operand.end()), "w0000001.bmp");
    EXPECT_GT(open->when, 0u);
}

// The commands in before bring the controller into the state in which cmd must fail with reply.
struct ErrorCase {
    const char *what;
    bool stick;
    std::vector<std::vector<uint8_t>> before;
    std::vector<uint8_t> cmd;
    const char *reply;
};

class ErrorReplies : public VincTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorReplies, TwoLettersAndCr)
{
    const ErrorCase &c = GetParam();
    // Plugged before bring_up, so that the detection text is discarded there and does not end up
    // in front of a reply.
    vinc.plug(c.stick);
    bring_up();
    // Replies to the preparing commands are dropped; only the last command is checked.
    for (const auto &b : c.before) say(b);
    EXPECT_EQ(say(c.cmd), c.reply);
}

// Without a stick the answer is ND even where no file is open either, so that check comes before
// CF. The writes use a count of 0, which needs no data after the command, so the error is the
// whole exchange.
INSTANTIATE_TEST_SUITE_P(
    Vinculum, ErrorReplies,
    ::testing::Values(ErrorCase{"OpenNoStick", false, {}, VincTest::named(0x09, "A.TXT"), "ND\r"},
                      ErrorCase{"WriteNoStick", false, {}, VincTest::write_cmd(0), "ND\r"},
                      ErrorCase{"CloseNoStick", false, {}, VincTest::named(0x0A, "A.TXT"), "ND\r"},
                      ErrorCase{"DirNoStick", false, {}, VincTest::named(0x01, "A.TXT"), "ND\r"},
                      ErrorCase{"SecondOpen", true, {VincTest::named(0x09, "A.TXT")}, VincTest::named(0x09, "B.TXT"),
                                "FO\r"},
                      ErrorCase{"BadName", true, {}, VincTest::named(0x09, "TOOLONGNAME.TXT"), "FN\r"},
                      ErrorCase{"WriteNotOpen", true, {}, VincTest::write_cmd(0), "CF\r"},
                      ErrorCase{"CloseNotOpen", true, {}, VincTest::named(0x0A, "A.TXT"), "CF\r"},
                      ErrorCase{"CloseOtherName", true, {VincTest::named(0x09, "A.TXT")},
                                VincTest::named(0x0A, "B.TXT"), "CF\r"},
                      ErrorCase{"UnknownCommand", true, {}, bytes({0x55, 0x20, 0x41, 0x0D}), "BC\r"},
                      ErrorCase{"BadDivisor", true, {}, bytes({0x14, 0x20, 0x01, 0x02, 0x03, 0x0D}), "CF\r"}),
    [](const auto &i) { return i.param.what; });

TEST_F(VincTest, FullStickKeepsWhatFitsAndSaysDiskFull)
{
    vinc.plug(true);
    // Room for 1000 of the 1500 bytes: the controller must still take the other 500 off the line,
    // or it would read them as commands.
    vinc.set_capacity(1000);
    bring_up();
    std::vector<uint8_t> data(1500, 0x5A);
    say(named(0x09, "F.CSV"));
    port.send(write_cmd(1500));
    port.send(data);
    EXPECT_EQ(answer(), "DF\r");
    // The file is still open here, so what was stored reaches the directory without a close.
    EXPECT_EQ(file("F.CSV").size(), 1000u);
    EXPECT_EQ(say("\r"), ">\r") << "still in step after the data";
}

TEST_F(VincTest, StickPulledDuringWrite)
{
    vinc.plug(true);
    bring_up();
    say(named(0x09, "P.BMP"));
    // At 10 bits a byte, 20000 bytes need about 217 ms at 921600, so the pull after 100 ms falls
    // in the middle of the data.
    port.send(write_cmd(20000));
    port.send(std::vector<uint8_t>(20000, 1));
    run_ms(100);
    vinc.plug(false);
    std::string got = answer();
    // The removal message goes out first; the write's own error follows once the full count has
    // been taken.
    EXPECT_EQ(got, "DR2\rND\r");
    // Pulling the stick closes the file without a close command.
    EXPECT_FALSE(vinc.file_open());
    EXPECT_EQ(vinc.counters().data_bytes, 20000u) << "the count is still taken";
    EXPECT_EQ(say(named(0x09, "Q.BMP")), "ND\r");
}

// bytes_per_s is the stick's speed, where 0 means that it never pauses; drops and lost say whether
// CTS must fall and whether bytes must go missing.
struct FlowCase {
    const char *what;
    double bytes_per_s;
    bool honour_cts;
    bool drops, lost;
};

class FlowControl : public VincTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FlowControl, CtsHoldsTheSenderWhileTheStickWrites)
{
    const FlowCase &c = GetParam();
    Vinculum::Timing t;
    t.bytes_per_s = c.bytes_per_s;
    vinc.set_timing(t);
    vinc.plug(true);
    bring_up();
    port.honour_cts = c.honour_cts;
    std::vector<uint8_t> data(200'000);
    // Mixing in the higher bits changes the pattern from one 256-byte block to the next, so a
    // missing or swapped block shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 8));
    say(named(0x09, "BIG.BMP"));
    sim::Ticks t0 = clock.now();
    port.send(write_cmd(static_cast<uint32_t>(data.size())));
    port.send(data);
    // took also includes this quiet time, which does no harm because the checks on it are lower
    // bounds.
    std::string reply = answer(50);
    sim::Ticks took = clock.now() - t0;

    EXPECT_EQ(vinc.counters().cts_drops > 0, c.drops);
    EXPECT_EQ(vinc.counters().lost_bytes > 0, c.lost);
    // With bytes missing, neither the reply nor the file contents are fixed, so the case ends with
    // the counters.
    if (c.lost) return;
    EXPECT_EQ(reply, ">\r");
    say(named(0x0A, "BIG.BMP"));
    EXPECT_EQ(file("BIG.BMP"), data);
    // The wire alone needs 10 bits a byte; the stick's pauses come on top.
    double wire = 10.0 * 64 * 200'007;
    // 200,007 is the data plus the 7 bytes of the write command, at 64 ticks a bit: 128,004,480
    // ticks, about 2.17 s.
    EXPECT_GE(static_cast<double>(took), wire);
    if (c.drops) {
        EXPECT_GT(vinc.counters().busy_ticks, 0u);
        // Only half of the busy time is demanded on top, which leaves room for busy time that
        // overlaps bytes on the wire.
        EXPECT_GT(static_cast<double>(took), wire + 0.5 * static_cast<double>(vinc.counters().busy_ticks));
    }
}

// The slow stick appears twice: a sender that honours CTS loses nothing, while one that ignores it
// runs into the same drops and loses bytes.
INSTANTIATE_TEST_SUITE_P(Vinculum, FlowControl,
                         ::testing::Values(FlowCase{"SlowStick", 1e6, true, true, false},
                                           FlowCase{"NeverBusy", 0, true, false, false},
                                           FlowCase{"SenderIgnoresCts", 1e6, false, true, true}),
                         [](const auto &i) { return i.param.what; });

TEST_F(VincTest, HoldsItsRepliesWhileRtsIsDeasserted)
{
    bring_up();
    port.set_rts(false);
    port.send("\r");
    run_ms(50);
    // The command got in, since RTS holds back only the controller's own output; the prompt waits
    // and must come out below.
    EXPECT_EQ(port.take(), "");
    port.set_rts(true);
    EXPECT_EQ(answer(), ">\r");
}

TEST_F(VincTest, SilentAnswersNothingNotEvenItsSignOn)
{
    vinc.plug(true);
    vinc.set_silent(true);
    reset_pulse();
    run_ms(3000);
    port.send("SCS\r");
    run_ms(100);
    EXPECT_TRUE(port.got.empty());
    EXPECT_EQ(vinc.commands().size(), 1u) << "it still hears and logs";
    vinc.set_silent(false);
    // Exactly one prompt: the reply to the SCS sent during the silence is gone, not queued.
    EXPECT_EQ(say("SCS\r"), ">\r");
}

TEST_F(VincTest, QuirksForOneReplyOrFromACommand)
{
    bring_up();
    // Late, for the next reply only.
    vinc.misbehave({Vinculum::Quirk::Late, sim::ms_to_ticks(300), 1});
    port.send("\r");
    // 250 ms stay below the delay of 300 and the next 100 pass it, which brackets the time of the
    // reply.
    run_ms(250);
    EXPECT_EQ(port.take(), "");
    run_ms(100);
    EXPECT_EQ(port.take(), ">\r");
    // The count of 1 is used up, so this prompt comes within the normal quiet time.
    EXPECT_EQ(say("\r"), ">\r");

    // Garbage: same count, other bytes, once.
    vinc.misbehave({Vinculum::Quirk::Garbage, 0, 1});
    std::string g = say("\r");
    EXPECT_EQ(g.size(), 2u);
    EXPECT_NE(g, ">\r");
    EXPECT_EQ(say("\r"), ">\r");

    // Silent from the open command on, for good.
    vinc.plug(true);
    // The stick went in after bring_up, so its detection text has to be run out and taken here.
    run_ms(1000);
    port.take();
    // The last two values are the number of replies, with -1 for no limit, and the command that
    // sets the quirk off; the bare CR below is therefore still answered.
    vinc.misbehave({Vinculum::Quirk::Silent, 0, -1, Vinculum::kOpw});
    EXPECT_EQ(say("\r"), ">\r");
    EXPECT_EQ(say(named(0x09, "S.TXT")), "");
    EXPECT_EQ(say(named(0x0A, "S.TXT")), "");

    // Stuck during data: CTS goes away with the write command.
    vinc.misbehave({Vinculum::Quirk::Stuck, 0, -1, Vinculum::kWrf});
    // Close and open again, with the replies ignored: S.TXT ends up open whatever state the silent
    // commands left it in.
    say(named(0x0A, "S.TXT"));
    say(named(0x09, "S.TXT"));
    port.send(write_cmd(10));
    port.send(std::vector<uint8_t>(10, 0));
    run_ms(500);
    EXPECT_FALSE(vinc.cts());
    EXPECT_EQ(port.tx.size(), 10u) << "nothing of the data got through";
    // An empty quirk clears the stuck one; CTS returns, the ten waiting bytes go out and the write
    // gets its prompt.
    vinc.misbehave({});
    EXPECT_TRUE(vinc.cts());
    EXPECT_EQ(answer(), ">\r");
}

// Holds of CTS as (start, length) pairs, from the port's log.
std::vector<std::pair<sim::Ticks, sim::Ticks>> holds(const FakePort &port)
{
    std::vector<std::pair<sim::Ticks, sim::Ticks>> h;
    sim::Ticks from = 0;
    for (auto [when, on] : port.cts_log) {
        // Entries (100, off) and (400, on) give the pair (100, 300). A hold that has not ended by
        // the end of the log is left out.
        if (!on) from = when;
        else h.push_back({from, when - from});
    }
    return h;
}

// A stall holds CTS once, when its byte count of file data since power-on
// is reached, in whatever file that falls; the data is stored whole.
TEST_F(VincTest, StallHoldsCtsOnceAtItsByteCount)
{
    Vinculum::Timing t;
    t.bytes_per_s = 0;  // no other holds
    vinc.set_timing(t);
    vinc.add_stall(1000, sim::ms_to_ticks(3000));
    // Both files count towards the total: A.CSV brings 3000 bytes, so this stall falls 1500 bytes
    // into B.CSV.
    vinc.add_stall(4500, sim::ms_to_ticks(500));
    vinc.plug(true);
    bring_up();
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5 + 3);
    for (const char *name : {"A.CSV", "B.CSV"}) {
        EXPECT_EQ(say(named(0x09, name)), ">\r");
        port.send(write_cmd(3000));
        port.send(data);
        // The clock moves in steps of one bit time, a tenth of a byte, so the counter is read
        // before another byte could arrive.
        if (name[0] == 'A') {
            while (vinc.cts()) clock.advance(64);
            EXPECT_EQ(vinc.counters().data_bytes, 1000u) << "the hold starts with byte 1000";
        }
        // The 3000 ms stall does not end this wait early: the port is not idle while it still has
        // data to send.
        EXPECT_EQ(answer(50), ">\r");
        EXPECT_EQ(say(named(0x0A, name)), ">\r");
        EXPECT_EQ(file(name), data);
    }
    auto h = holds(port);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].second, sim::ms_to_ticks(3000));
    EXPECT_EQ(h[1].second, sim::ms_to_ticks(500));
    EXPECT_EQ(vinc.counters().lost_bytes, 0u);
}

// The default stick pauses a few hundred ms now and then, beside its short
// pauses; a stall during a sector write adds to it.
TEST_F(VincTest, DefaultStickPausesAFewHundredMsNowAndThen)
{
    vinc.add_stall(700'000, sim::ms_to_ticks(2000));
    vinc.plug(true);
    bring_up();
    // At 512 bytes a sector this makes about 2148 sectors, which pass the 1000 mark twice.
    const uint32_t n = 1'100'000;
    say(named(0x09, "BIG.BMP"));
    port.send(write_cmd(n));
    port.send(std::vector<uint8_t>(n, 0x42));
    EXPECT_EQ(answer(50), ">\r");
    sim::Ticks longest = 0;
    size_t over_200ms = 0;
    for (auto [from, len] : holds(port)) {
        longest = std::max(longest, len);
        // The window leaves out the short pauses below it and the 2000 ms stall above it.
        if (len >= sim::ms_to_ticks(200) && len < sim::ms_to_ticks(1000)) over_200ms++;
    }
    EXPECT_EQ(over_200ms, 2u) << "one long pause in every 1000 sectors";
    EXPECT_GE(longest, sim::ms_to_ticks(2000));
    // The stall may be lengthened by the sector write it falls into, but by less than 100 ms.
    EXPECT_LT(longest, sim::ms_to_ticks(2100));
    EXPECT_EQ(vinc.counters().lost_bytes, 0u);
    EXPECT_EQ(vinc.counters().bytes_stored, n);
}

// A hold drops CTS for its time and answers as usual; a reset does not end
// it.
TEST_F(VincTest, HoldDropsCtsForItsTime)
{
    bring_up();
    vinc.misbehave({Vinculum::Quirk::Hold, sim::ms_to_ticks(400)});
    EXPECT_FALSE(vinc.cts());
    // A sender that honours CTS would keep the CR back during the hold, and there would be nothing
    // to answer.
    port.honour_cts = false;
    EXPECT_EQ(say("\r"), ">\r") << "still answers";
    EXPECT_FALSE(vinc.cts());
    reset_pulse();
    run_ms(200);
    EXPECT_FALSE(vinc.cts());
    // By now at least 5 ms for the answer, 1 for the pulse and twice 200 have passed, 406 in all,
    // just over the 400 of the hold.
    run_ms(200);
    EXPECT_TRUE(vinc.cts());
}

}  // namespace
