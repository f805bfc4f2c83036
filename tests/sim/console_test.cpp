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

// The firmware's character loop with `extra` accesses of delay before the
// pin write of bit `slow` (0 start, 1..8 data, 9 stop) and the stop bit
// driven at `stop_level`.
void bitbang(uint8_t c, int slow, int extra, bool stop_level = true)
{
    for (int bit = 0; bit < 10; ++bit) {
        if (bit == slow)
            for (int i = 0; i < extra; ++i) (void)uint32_t(FIOPIN);
        bool level = bit == 0 ? false : bit == 9 ? stop_level : ((c >> (bit - 1)) & 1);
        if (level) FIOSET = kConsole;
        else FIOCLR = kConsole;
        wait();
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
        bitbang('K', c.slow, c.extra, c.stop_level);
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
    bitbang('A', -1, 0);
    for (int bit = 0; bit < 9; ++bit) {
        if (bit == 0 || !(('B' >> (bit - 1)) & 1)) FIOCLR = kConsole;
        else FIOSET = kConsole;
        wait();
    }
    FIOSET = kConsole;  // stop bit of 'B'
    FIOCLR = kConsole;  // and a start 16 cycles later
    EXPECT_EQ(b.rx.text(), "AB");
    ASSERT_EQ(b.rx.errors().size(), 1u);
    EXPECT_EQ(b.rx.errors()[0].bit, 9);
    EXPECT_EQ(b.rx.errors()[0].length, 16u);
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
