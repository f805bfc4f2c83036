// The firmware's interrupt handlers, button debouncer and clock check run
// on the small board, called as the processor and the main loop call them.
#include <string>

#include "main.h"
#include "mini_board.h"

namespace {

struct FwBoard : MiniBoard {
    FwBoard()
    {
        boot();
        VICIntEnClr = 0xFFFFFFFFu;
        VICIntSelect = 0;
    }
};

// The tick handler counts the delay down to 0 and no further, counts the
// ticks, and clears its match flag and the controller each time.
TEST(FirmwareHandlers, TickStopsTheDelayAtZero)
{
    FwBoard b;
    TimingDelay = 2;
    uint32_t ticks = tick_count;
    uint64_t acks = b.vic.acknowledges();
    for (uint8_t want : {1, 0, 0, 0}) {
        T2_ISR();
        EXPECT_EQ(TimingDelay, want);
    }
    EXPECT_EQ(tick_count - ticks, 4u);
    EXPECT_EQ(b.vic.acknowledges() - acks, 4u);
}

// An interrupt that finds no vectored source (one masked at its peripheral
// after the controller latched it) reaches the default handler, which must
// acknowledge: otherwise the next one of its kind is never taken.
TEST(FirmwareHandlers, DefaultHandlerAcknowledges)
{
    FwBoard b;
    constexpr uint32_t kSrc = 9;  // no slot
    VICDefVectAddr = reinterpret_cast<uintptr_t>(&DEFHANDLER);
    VICIntEnable = 1u << kSrc;
    for (int i = 1; i <= 3; i++) {
        VICSoftInt = 1u << kSrc;
        VICSoftIntClear = 1u << kSrc;  // taken at this access, then gone
        EXPECT_EQ(b.vic.default_reads(), static_cast<uint64_t>(i));
        EXPECT_EQ(b.vic.in_service(), -1);
    }
}

// One debounce step per 10 ms sample: a press is reported once, and a
// button counts as let go only after two samples high; one high sample
// while held (contact bounce) is no new press.
TEST(FirmwareButtons, OnePressPerHoldDespiteBounce)
{
    FwBoard b;
    auto sample = [&](bool pressed) {
        b.gpio.drive_input(PIN_BUTTON1, !pressed);
        return taster1();
    };
    // Idle first (a previous test may have left the state anywhere).
    for (int i = 0; i < 4; i++) sample(false);
    std::string got;
    for (char c : std::string("PPPhPPPhhPPhh")) got += char('0' + sample(c == 'P'));
    EXPECT_EQ(got, "1000000001000");
}

struct TimeCase {
    const char *text;
    int dom, month, year, hour, min, sec;  // -1: left as it was
};

// Each field is written only when in range; the others are kept.
TEST(FirmwareClock, ChecktimeWritesOnlyFieldsInRange)
{
    FwBoard b;
    const TimeCase cases[] = {
        {"24.12.2011 18:30:45", 24, 12, 2011, 18, 30, 45},
        {"24.12.2011 18:60:00", 24, 12, 2011, 18, -1, 0},
        {"24.12.2011 18:59:60", 24, 12, 2011, 18, 59, -1},
        {"24.12.2011 24:00:00", 24, 12, 2011, -1, 0, 0},
        {"32.13.2099 00:00:00", -1, -1, -1, 0, 0, 0},
        {"00.00.2010 23:59:59", -1, -1, -1, 23, 59, 59},
        {"31.02.2098 12:00:00", 31, 2, 2098, 12, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        RTC_DOM = 7;
        RTC_MONTH = 7;
        RTC_YEAR = 2017;
        RTC_HOUR = 7;
        RTC_MIN = 7;
        RTC_SEC = 7;
        char t[21] = {};
        std::snprintf(t, sizeof t, "%s", c.text);
        checktime(t);
        auto want = [](int v, int old) { return static_cast<uint32_t>(v < 0 ? old : v); };
        EXPECT_EQ(uint32_t(RTC_DOM) & 0x1F, want(c.dom, 7));
        EXPECT_EQ(uint32_t(RTC_MONTH) & 0x0F, want(c.month, 7));
        EXPECT_EQ(uint32_t(RTC_YEAR) & 0xFFF, want(c.year, 2017));
        EXPECT_EQ(uint32_t(RTC_HOUR) & 0x1F, want(c.hour, 7));
        EXPECT_EQ(uint32_t(RTC_MIN) & 0x3F, want(c.min, 7));
        EXPECT_EQ(uint32_t(RTC_SEC) & 0x3F, want(c.sec, 7));
    }
}

}  // namespace
