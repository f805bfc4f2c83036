#include <algorithm>
// Timers 2 and 3 with the firmware's settings, and the RTC's calendar,
// reserved bits and kept state.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "mini_board.h"

namespace {

// Match 0 with interrupt and reset (as the tick sets it): the first match
// when TC reaches MR0, then one every MR0 + 1 counts of PR + 1 cycles. The
// first row is the firmware's 10 ms tick; the others keep each period well
// above the cost of polling T2IR.
TEST(Timer, Timer2MatchPeriodsFollowTheSettings)
{
    struct Case {
        uint32_t pr, mr0;
    } cases[] = {{6500, 90}, {99, 9}, {9, 99}, {0, 4999}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.pr) + "/" + std::to_string(c.mr0));
        MiniBoard b;
        MiniBoard::boot();
        T2PR = c.pr;
        T2MR0 = c.mr0;
        T2MCR = TMCR_MR0I | TMCR_MR0R;
        T2TCR = TTCR_ENABLE;
        sim::Ticks start = b.clock.now();
        sim::Ticks seen[4];
        for (sim::Ticks &t : seen) {
            while (!(T2IR & 1)) lpc_idle();
            t = b.clock.now();
            T2IR = 1;
        }
        EXPECT_EQ(seen[0] - start, sim::Ticks(c.mr0) * (c.pr + 1) + 16);
        for (int i = 1; i < 4; ++i) EXPECT_EQ(seen[i] - seen[i - 1], sim::Ticks(c.pr + 1) * (c.mr0 + 1)) << i;
        EXPECT_TRUE(T2TCR & TTCR_ENABLE);
    }
}

TEST(Timer, Timer2InterruptLineFollowsIr)
{
    MiniBoard b;
    MiniBoard::boot();
    T2PR = 6500;
    T2MR0 = 90;
    T2MCR = TMCR_MR0I | TMCR_MR0R;
    T2TCR = TTCR_ENABLE;
    b.run_for(90 * 6501);
    EXPECT_NE(b.vic.raw() & (1u << VIC_TIMER2), 0u);
    T2IR = 1;
    EXPECT_EQ(b.vic.raw() & (1u << VIC_TIMER2), 0u);
}

// Stop and reset on match: the counter holds 0 after the match.
TEST(Timer, Timer3OneShotMatchesAfter460Cycles)
{
    MiniBoard b;
    MiniBoard::boot();
    T3TCR = 2;
    T3PR = 0;
    T3MR0 = 460;
    T3MCR = 7;
    T3TC = 0;
    T3TCR = 1;
    sim::Ticks start = b.clock.now();
    b.clock.advance_to(start + 459);
    EXPECT_EQ(b.bus.read(0xE0074000u), 0u);    // T3IR
    EXPECT_EQ(b.bus.read(0xE0074008u), 459u);  // T3TC
    b.clock.advance_to(start + 460);
    EXPECT_EQ(b.bus.read(0xE0074000u), 1u);
    EXPECT_EQ(b.bus.read(0xE0074008u), 0u);
    EXPECT_EQ(b.bus.read(0xE0074004u), 0u);  // stopped
    b.run_for(100000);
    EXPECT_EQ(b.bus.read(0xE0074008u), 0u);
}

// The console's bit clock: timer 3 runs freely, a match every 512 cycles
// (the match value 511 lasts one count), and wait() returns at a boundary.
TEST(Timer, ConsoleBitClockRunsFreely)
{
    MiniBoard b;
    MiniBoard::boot();
    suinit();
    T3IR = 1;
    wait();
    sim::Ticks boundary = b.clock.now();  // within one poll of the match
    for (int i = 0; i < 3; ++i) {
        T3IR = 1;
        wait();
        EXPECT_EQ(b.clock.now() - boundary, 512u * (i + 1));
    }
    EXPECT_EQ(T3TCR & 1, 1u);
    uint32_t seen_max = 0;
    for (int i = 0; i < 1024; ++i) {
        seen_max = std::max<uint32_t>(seen_max, static_cast<uint32_t>(b.bus.read(0xE0074008u)));
        b.clock.advance(1);
    }
    EXPECT_EQ(seen_max, 511u);
    EXPECT_EQ(b.timer3.matches_taken(), 3u);  // the flag cleared after each of the three boundaries waited for
}

TEST(Timer, SixteenBitCounterWraps)
{
    MiniBoard b;
    MiniBoard::boot();
    T3PR = 0;
    T3MCR = 0;
    T3TC = 0xFFF0;
    T3TCR = 1;
    b.run_for(0x20);
    EXPECT_LT(T3TC, 0x40u);
}

struct Stamp {
    uint32_t year, month, dom, hour, min, sec, doy, dow;
};

void set_time(const Stamp &s)
{
    RTC_CCR = 0;
    RTC_YEAR = s.year;
    RTC_MONTH = s.month;
    RTC_DOM = s.dom;
    RTC_HOUR = s.hour;
    RTC_MIN = s.min;
    RTC_SEC = s.sec;
    RTC_DOY = s.doy;
    RTC_DOW = s.dow;
    RTC_CCR = 0x11;
}

Stamp read_time()
{
    using R = sim::Rtc;
    return {RTC_YEAR & R::kYearMask, RTC_MONTH & R::kMonthMask, RTC_DOM & R::kDomMask, RTC_HOUR & R::kHourMask,
            RTC_MIN & R::kMinMask,   RTC_SEC & R::kSecMask,     RTC_DOY & R::kDoyMask, RTC_DOW & R::kDowMask};
}

TEST(Rtc, CalendarRollsOver)
{
    struct Case {
        const char *what;
        Stamp from;
        uint64_t seconds;
        Stamp to;
    };
    const Case cases[] = {
        {"minute", {2012, 5, 7, 10, 11, 59, 128, 1}, 1, {2012, 5, 7, 10, 12, 0, 128, 1}},
        {"day", {2013, 6, 14, 23, 59, 59, 165, 5}, 1, {2013, 6, 15, 0, 0, 0, 166, 6}},
        {"30-day month", {2013, 4, 30, 23, 59, 59, 120, 2}, 1, {2013, 5, 1, 0, 0, 0, 121, 3}},
        {"leap February", {2012, 2, 28, 23, 59, 59, 59, 2}, 1, {2012, 2, 29, 0, 0, 0, 60, 3}},
        {"common February", {2013, 2, 28, 23, 59, 59, 59, 4}, 1, {2013, 3, 1, 0, 0, 0, 60, 5}},
        {"century, no leap", {2100, 2, 28, 23, 59, 59, 59, 0}, 1, {2100, 3, 1, 0, 0, 0, 60, 1}},
        {"400 years, leap", {2000, 2, 28, 23, 59, 59, 59, 1}, 1, {2000, 2, 29, 0, 0, 0, 60, 2}},
        {"year", {2012, 12, 31, 23, 59, 58, 366, 1}, 2, {2013, 1, 1, 0, 0, 0, 1, 2}},
        {"a leap year and a day", {2012, 1, 1, 0, 0, 0, 1, 0}, 367 * 86400ull, {2013, 1, 2, 0, 0, 0, 2, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MiniBoard b;
        set_time(c.from);
        b.run_for(c.seconds * sim::Rtc::kSecond);
        Stamp t = read_time();
        EXPECT_EQ(t.year, c.to.year);
        EXPECT_EQ(t.month, c.to.month);
        EXPECT_EQ(t.dom, c.to.dom);
        EXPECT_EQ(t.hour, c.to.hour);
        EXPECT_EQ(t.min, c.to.min);
        EXPECT_EQ(t.sec, c.to.sec);
        EXPECT_EQ(t.doy, c.to.doy);
        EXPECT_EQ(t.dow, c.to.dow);
    }
}

TEST(Rtc, ReservedBitsReadAsOnesAndStoppedClockHolds)
{
    MiniBoard b;
    MiniBoard::boot();
    set_time({2012, 3, 4, 5, 6, 7, 64, 0});
    EXPECT_EQ(RTC_SEC, 7u | ~0x3Fu);
    EXPECT_EQ(RTC_MIN, 6u | ~0x3Fu);
    EXPECT_EQ(RTC_HOUR, 5u | ~0x1Fu);
    EXPECT_EQ(RTC_DOM, 4u | ~0x1Fu);
    EXPECT_EQ(RTC_MONTH, 3u | ~0xFu);
    EXPECT_EQ(RTC_YEAR, 2012u | ~0xFFFu);
    // Seconds count only while the oscillator runs.
    b.run_for(sim::Rtc::kSecond - 1000);
    EXPECT_EQ(RTC_SEC & sim::Rtc::kSecMask, 7u);
    b.run_for(1000);
    EXPECT_EQ(RTC_SEC & sim::Rtc::kSecMask, 8u);
    RTC_CCR = 0;
    b.run_for(5 * sim::Rtc::kSecond);
    EXPECT_EQ(RTC_SEC & sim::Rtc::kSecMask, 8u);
}

TEST(Rtc, StateSavedAndLoaded)
{
    std::string path = testing::TempDir() + "rtc_state_test_" + std::to_string(getpid()) + ".txt";
    std::remove(path.c_str());
    {
        MiniBoard b;
        b.rtc.load_or_create(path);  // missing: the default
        sim::RtcState d = b.rtc.state();
        EXPECT_EQ(d.year, 2012u);
        EXPECT_EQ(d.month, 1u);
        EXPECT_EQ(d.dom, 1u);
        EXPECT_EQ(d.hour + d.min + d.sec, 0u);
        EXPECT_EQ(d.gp[1], 0u);
        EXPECT_FALSE(std::filesystem::exists(path));

        set_time({2024, 2, 29, 23, 59, 30, 60, 4});
        RTC_FILECNT = 41;
        RTC_FILECNT = RTC_FILECNT + 1;
        b.run_for(45 * sim::Rtc::kSecond);
        b.rtc.save(path);
    }
    MiniBoard b;
    b.rtc.load_or_create(path);
    EXPECT_EQ(RTC_FILECNT, 42u);
    EXPECT_EQ(RTC_CCR & (sim::Rtc::kCcrClkEn | sim::Rtc::kCcrClkSrc), sim::Rtc::kCcrClkEn | sim::Rtc::kCcrClkSrc);
    Stamp t = read_time();
    EXPECT_EQ(t.year, 2024u);
    EXPECT_EQ(t.month, 3u);
    EXPECT_EQ(t.dom, 1u);
    EXPECT_EQ(t.min, 0u);
    EXPECT_EQ(t.sec, 15u);
    b.run_for(sim::Rtc::kSecond);
    EXPECT_EQ(RTC_SEC & sim::Rtc::kSecMask, 16u);  // and it keeps running

    // A damaged file is refused rather than read as some other time.
    std::ofstream(path) << "sec 1\nyear twenty\n";
    EXPECT_THROW(b.rtc.load_or_create(path), std::runtime_error);
    std::remove(path.c_str());
}

}  // namespace
