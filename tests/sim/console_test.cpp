// The console receiver on P0.16 against the firmware's bit-banged output,
// with the lamp writes that share the pin.
#include <string>

#include "devices/console.h"
#include "mini_board.h"
#include "uart.h"

namespace {

constexpr uint32_t kConsole = 1u << PIN_CONSOLE;

struct ConsoleBoard : MiniBoard {
    sim::ConsoleReceiver rx{clock};
    ConsoleBoard()
    {
        gpio.add_listener(PIN_CONSOLE, &rx);
        rx.set_irq_probe([this](sim::Ticks from, sim::Ticks to) { return vic.serviced_between(from, to); });
        boot();
        suinit();
    }
};

TEST(Console, Sends0x55WithEveryBitOnTime)
{
    ConsoleBoard b;
    suputc(0x55);
    EXPECT_EQ(b.rx.text(), "\x55");
    EXPECT_TRUE(b.rx.errors().empty());
    auto [lo, hi] = b.rx.bits_measured();
    EXPECT_NEAR(static_cast<double>(lo), 512.0, 0.04 * 512);
    EXPECT_NEAR(static_cast<double>(hi), 512.0, 0.04 * 512);
}

TEST(Console, TextWithLineFeedsAndLampWritesBetween)
{
    ConsoleBoard b;
    std::string seen;
    b.rx.set_sink([&](char c) { seen.push_back(c); });
    suputs("vinc_status: INIT -> READY\n");
    // The main loop switches the lamp off and on between characters; with
    // the lamp off the line rests low, so the next start bit is no edge.
    FIOCLR = kConsole;
    b.run_for(20000);
    FIOCLR = kConsole;
    b.run_for(20000);
    FIOCLR = kConsole;  // lamp off right before the next character
    suputs("ab");
    FIOSET = kConsole;
    b.run_for(20000);
    suputs("");
    suputs("\xff\x00");
    const std::string want = std::string("vinc_status: INIT -> READY\nab\xff");
    EXPECT_EQ(b.rx.text(), want);
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(b.rx.errors().empty());
}

// A character loop paced by the clock, not by the timer: every pin write
// one bit time after the one before, `extra` accesses of delay before the
// write of bit `slow` (0 start, 1..8 data, 9 stop), the stop bit driven at
// `stop_level`.
void bitbang(MiniBoard &b, uint8_t c, int slow, int extra, bool stop_level = true)
{
    for (int bit = 0; bit < 10; ++bit) {
        if (bit == slow)
            for (int i = 0; i < extra; ++i) (void)uint32_t(FIOPIN);
        bool level = bit == 0 ? false : bit == 9 ? stop_level : ((c >> (bit - 1)) & 1);
        if (level) FIOSET = kConsole;
        else FIOCLR = kConsole;
        b.run_for(512 - sim::HostCpu::kAccessCycles);
    }
}

TEST(Console, TimingErrorsAreReportedAndTheByteKept)
{
    struct Case {
        const char *what;
        int slow, extra;
        bool stop_level;
        int bit;           // reported bit: the one before the delayed write
        size_t errors;
    };
    const Case cases[] = {
        {"on time", -1, 0, true, -1, 0},
        {"one access late: within 4%", 4, 1, true, -1, 0},
        {"two accesses late: 6% long", 4, 2, true, 3, 1},
        {"start bit stretched", 1, 3, true, 0, 1},
        {"last data bit stretched", 9, 5, true, 8, 1},
        {"stop bit low", -1, 0, false, 9, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleBoard b;
        bitbang(b, 'K', c.slow, c.extra, c.stop_level);
        EXPECT_EQ(b.rx.text(), "K");
        ASSERT_EQ(b.rx.errors().size(), c.errors);
        if (c.errors) {
            const auto &e = b.rx.errors()[0];
            EXPECT_EQ(e.bit, c.bit);
            if (c.stop_level) {
                EXPECT_EQ(e.length, 512u + 16u * c.extra);
            }
            EXPECT_EQ(e.stop_low, !c.stop_level);
        }
    }
}

TEST(Console, StopBitCutShortByTheNextStart)
{
    ConsoleBoard b;
    bitbang(b, 'A', -1, 0);
    for (int bit = 0; bit < 9; ++bit) {
        if (bit == 0 || !(('B' >> (bit - 1)) & 1)) FIOCLR = kConsole;
        else FIOSET = kConsole;
        b.run_for(512 - sim::HostCpu::kAccessCycles);
    }
    FIOSET = kConsole;  // stop bit of 'B'
    FIOCLR = kConsole;  // and a start 16 cycles later
    EXPECT_EQ(b.rx.text(), "AB");
    ASSERT_EQ(b.rx.errors().size(), 1u);
    EXPECT_EQ(b.rx.errors()[0].bit, 9);
    EXPECT_EQ(b.rx.errors()[0].length, 16u);
}

// The firmware's bits keep the timer's period whatever the code around
// them costs: the next character comes at any phase of the timer.
TEST(Console, BitsKeepTheTimersPeriodWhateverTheLoopCosts)
{
    for (int gap : {0, 1, 7, 31, 100, 511, 513, 2000}) {
        SCOPED_TRACE(gap);
        ConsoleBoard b;
        suputs("Ab");
        b.run_for(static_cast<sim::Ticks>(gap));
        suputc('\xff');
        suputs("\x01\n");
        FIOCLR = kConsole;  // the lamp, right after the last stop bit
        EXPECT_EQ(b.rx.text(), "Ab\xff\x01\n");
        EXPECT_TRUE(b.rx.errors().empty());
        auto [lo, hi] = b.rx.bits_measured();
        EXPECT_EQ(lo, 512u);
        EXPECT_EQ(hi, 512u);
    }
}

// The characters of a string take ten bit times each: the boundary that
// ends one stop bit starts the next character.
TEST(Console, CharactersOfAStringFollowWithoutAGap)
{
    ConsoleBoard b;
    suputc('a');
    sim::Ticks t0 = b.clock.now();
    suputs("0123456789");
    sim::Ticks spent = b.clock.now() - t0;
    EXPECT_GE(spent, 10u * 10 * 512);
    EXPECT_LT(spent, (10u * 10 + 2) * 512);
}

// An interrupt handler that runs between two edges makes that edge late
// and no other; the receiver counts it apart as delayed by an interrupt.
TEST(Console, AnInterruptDelaysOneEdgeOnly)
{
    ConsoleBoard b;
    static MiniBoard *board = nullptr;
    board = &b;
    static int runs = 0;
    runs = 0;
    struct Handler {
        static void isr()
        {
            ++runs;
            VICSoftIntClear = 1u << 5;
            board->run_for(400);  // a long handler: it covers an edge time
            VICVectAddr = 0;
        }
    };
    LPC_REG(0xFFFFF10Cu) = reinterpret_cast<uintptr_t>(&Handler::isr);  // slot 3
    LPC_REG(0xFFFFF20Cu) = 0x20 | 5;
    VICIntEnable = 1u << 5;
    suputc('Q');
    // Raised inside the next character, between two of its edges.
    b.clock.after(3 * 512 + 200, [&b] { b.bus.write(0xFFFFF018u, 1u << 5); });  // VICSoftInt
    suputs("RS");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(b.rx.text(), "QRS");
    EXPECT_TRUE(b.rx.errors().empty());
    EXPECT_EQ(b.rx.irq_delayed_bits(), 2u);  // the long bit before the late edge and the short one after
    auto [lo, hi] = b.rx.bits_measured();
    EXPECT_EQ(lo, 512u);
    EXPECT_EQ(hi, 512u);
}

TEST(Console, LoneLampWritesAreNoCharacters)
{
    ConsoleBoard b;
    for (int i = 0; i < 5; ++i) {
        FIOCLR = kConsole;
        b.run_for(3 * 512);
        FIOSET = kConsole;
        b.run_for(3 * 512);
    }
    EXPECT_EQ(b.rx.text(), "");
    EXPECT_TRUE(b.rx.errors().empty());
}

}  // namespace
