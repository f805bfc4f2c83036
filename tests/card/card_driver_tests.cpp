// The card driver on a small board: SSP, fast GPIO, timer 2 tick through the
// VIC, and the card model on the SSP and P0.21.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>

#include "bus.h"
#include "clock.h"
#include "devices/sdcard.h"
#include "hostcpu.h"
#include "image.h"
#include "lpc2103.h"
#include "lpc2103/gpio.h"
#include "lpc2103/pinconnect.h"
#include "lpc2103/scb.h"
#include "lpc2103/ssp.h"
#include "lpc2103/timer.h"
#include "lpc2103/vic.h"
#include "main.h"
#include "mmc.h"

// What the driver shares with the rest of the firmware, here owned by the test.
Fat_t fat;
volatile uint8_t TimingDelay;
volatile uint32_t tick_count;

namespace {

using sim::CardKind;
using sim::SdFaults;
using sim::Ticks;

void test_tick()
{
    if (TimingDelay) TimingDelay = uint8_t(TimingDelay - 1);
    tick_count = tick_count + 1;
    T2IR = 1;
    VICVectAddr = 0;
}

constexpr Ticks kTick = 6501 * 91;  // one timer 2 period at PCLK = 58.9824 MHz

struct CardBoard {
    sim::Clock clock;
    sim::Bus bus{clock};
    sim::Scb scb{clock};
    sim::PinConnect pins;
    sim::FastGpio gpio{clock, scb, pins};
    sim::Vic vic{clock};
    sim::Timer timer2{clock, vic, 26, 2};
    sim::Ssp ssp{clock, pins};
    cardtest::Image image;
    sim::SdCard card;
    sim::HostCpu cpu{clock, bus, vic};

    explicit CardBoard(CardKind kind, sim::SdTiming timing = {}, uint32_t sectors = 256)
        : image(sectors), card(clock, image.path(), kind, timing)
    {
        bus.map(0xE01FC000u, 0x4000, scb, "system control");
        bus.map(0xE002C000u, 0x4000, pins, "pin connect");
        bus.map(0x3FFFC000u, 0x4000, gpio, "fast GPIO");
        bus.map(0xFFFFF000u, 0x1000, vic, "VIC");
        bus.map(0xE0070000u, 0x4000, timer2, "timer 2");
        bus.map(0xE0068000u, 0x4000, ssp, "SSP");
        ssp.attach(&card);
        gpio.add_listener(sim::SdCard::kCsPin, &card);

        VPBDIV = 0x11;
        PLLCFG = 0x23;
        PLLCON = 1;
        PLLFEED = 0xAA;
        PLLFEED = 0x55;
        while (!(PLLSTAT & (1u << 10))) {
        }
        PLLCON = 3;
        PLLFEED = 0xAA;
        PLLFEED = 0x55;
        SCS = 1;
        VICIntEnClr = 0xFFFFFFFFu;
        VICIntSelect = 0;
        VICVectAddr2 = reinterpret_cast<uintptr_t>(&test_tick);
        VICVectCntl2 = 0x3A;
        VICIntEnable = 1u << VIC_TIMER2;
        T2PR = 6500;
        T2MR0 = 90;
        T2MCR = 3;
        T2TCR = 1;
        TimingDelay = 0;
        tick_count = 0xFFFFFFF0u;  // the window must survive the counter's wrap
        fat.card_type = 0;
    }

    uint64_t frames() const { return ssp.frames(); }
    // Bytes on the wire (a 16-bit frame is two).
    uint64_t wire_bytes() const { return card.stats().exchanges; }
    const std::vector<sim::SdCard::Command> &log() const { return card.stats().log; }
    std::vector<uint8_t> commands() const
    {
        std::vector<uint8_t> v;
        for (const auto &c : log()) v.push_back(c.cmd);
        return v;
    }
    // Time from the first to the last logged command with this number.
    Ticks span(uint8_t cmd) const
    {
        Ticks first = 0, last = 0;
        bool seen = false;
        for (const auto &c : log())
            if (c.cmd == cmd) {
                if (!seen) first = c.at;
                last = c.at;
                seen = true;
            }
        return last - first;
    }
};

std::vector<uint8_t> buffer_of(uint8_t seed)
{
    std::vector<uint8_t> b(512);
    for (int i = 0; i < 512; ++i) b[i] = static_cast<uint8_t>(seed + i * 31);
    b[0] = 0xFE;  // bytes that look like tokens or commands inside the data
    b[1] = 0xFF;
    b[2] = 0x51;
    return b;
}

// --- initialisation -------------------------------------------------------

struct InitCase {
    CardKind kind;
    uint8_t card_type;
    uint32_t acmd41_arg;  // of the polls after the probe
    bool cmd58, cmd16;
    uint32_t sector1_arg;
};

void PrintTo(const InitCase &c, std::ostream *os) { *os << sim::card_kind_name(c.kind); }

class DriverInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(DriverInit, RecognisesTheKindAndAddressesSectors)
{
    const InitCase &c = GetParam();
    CardBoard b(c.kind);
    ASSERT_EQ(mmc_init(), 1);
    EXPECT_EQ(fat.card_type, c.card_type);
    EXPECT_EQ(b.ssp.cycles_per_bit(), 4u);  // PCLK / 4 after success

    auto cmds = b.commands();
    EXPECT_EQ(cmds.front(), 0);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 8), 1);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 58) > 0, c.cmd58);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 16) > 0, c.cmd16);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 1) > 0, c.kind == CardKind::Mmc);
    for (const auto &l : b.log()) {
        if (l.cmd == 41 && l.app && c.kind != CardKind::Mmc) {
            EXPECT_TRUE(l.arg == c.acmd41_arg || l.arg == 0);
        }
        if (l.cmd == 16) {
            EXPECT_EQ(l.arg, 512u);
        }
    }
    // 74 clocks with CS high came before the first command (else it would not be answered).
    EXPECT_EQ(b.log().front().r1, 0x01);

    std::vector<uint8_t> buf(512, 0);
    ASSERT_EQ(mmc_read_sector(1, buf.data()), 1);
    EXPECT_EQ(b.log().back().cmd, 17);
    EXPECT_EQ(b.log().back().arg, c.sector1_arg);
    EXPECT_EQ(buf, cardtest::pattern_sector(1));

    auto data = buffer_of(0x20);
    ASSERT_EQ(mmc_write_sector(1, data.data()), 1);
    EXPECT_EQ(b.log().back().cmd, 24);
    EXPECT_EQ(b.log().back().arg, c.sector1_arg);
    // The image changed in that one sector only.
    std::vector<uint8_t> want;
    for (uint32_t s = 0; s < 256; ++s) {
        auto sec = s == 1 ? data : cardtest::pattern_sector(s);
        want.insert(want.end(), sec.begin(), sec.end());
    }
    EXPECT_EQ(b.image.all(), want);
    EXPECT_EQ(b.card.stats().written, (std::vector<uint32_t>{1}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DriverInit,
                         ::testing::Values(InitCase{CardKind::Mmc, CT_MMC, 0, false, true, 512},
                                           InitCase{CardKind::Sd1, CT_SD1, 0, false, true, 512},
                                           InitCase{CardKind::Sd2, CT_SD2, 1u << 30, true, true, 512},
                                           InitCase{CardKind::Sdhc, CT_SD2 | CT_BLOCK, 1u << 30, true, false, 1}),
                         [](const auto &info) { return std::string(sim::card_kind_name(info.param.kind)); });

// The capacity comes from the CSD (CMD9) for every kind; a card that does
// not give it is not used.
TEST(DriverCapacity, ReadFromTheCsd)
{
    for (CardKind k : {CardKind::Mmc, CardKind::Sd1, CardKind::Sd2, CardKind::Sdhc}) {
        SCOPED_TRACE(sim::card_kind_name(k));
        CardBoard b(k, {}, 8192);
        ASSERT_EQ(mmc_init(), 1);
        EXPECT_EQ(fat.cardSectors, 8192u);
        auto cmds = b.commands();
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 9), 1);
        b.card.faults().fail_command = {9, 0x04, sim::SdFaults::kAlways};
        EXPECT_EQ(mmc_init(), 0);
        EXPECT_EQ(fat.cardSectors, 0u);
        EXPECT_EQ(fat.card_type, 0);
    }
}

// A byte-addressed card cannot take a sector at or past 4 GiB: the driver
// refuses it without a command (its byte address would wrap to the start
// of the card); a block-addressed card gets the sector number, and a card
// answers a sector past its end with an address error, a failed transfer.
TEST(DriverAddress, SectorsACardCannotAddress)
{
    for (CardKind k : {CardKind::Mmc, CardKind::Sd1, CardKind::Sd2, CardKind::Sdhc}) {
        SCOPED_TRACE(sim::card_kind_name(k));
        CardBoard b(k);
        ASSERT_EQ(mmc_init(), 1);
        std::vector<uint8_t> buf(512, 0x5A);
        for (uint32_t sector : {1u << 23, 0xFFFFFFFFu, (1u << 23) + 1}) {
            size_t commands = b.log().size();
            EXPECT_EQ(mmc_read_sector(sector, buf.data()), 0);
            EXPECT_EQ(mmc_write_sector(sector, buf.data()), 0);
            if (k == CardKind::Sdhc) {
                ASSERT_EQ(b.log().size(), commands + 2);
                EXPECT_EQ(b.log().back().arg, sector);
                EXPECT_EQ(b.log().back().r1, 0x20);
            } else {
                EXPECT_EQ(b.log().size(), commands);
            }
        }
        // Just past the card's end.
        EXPECT_EQ(mmc_write_sector(256, buf.data()), 0);
        EXPECT_EQ(b.log().back().cmd, 24);
        EXPECT_EQ(b.log().back().r1, 0x20);
        EXPECT_EQ(mmc_read_sector(256, buf.data()), 0);
        EXPECT_EQ(buf, std::vector<uint8_t>(512, 0x5A));
        EXPECT_TRUE(b.card.stats().written.empty());
    }
}

// A failed initialisation leaves card_type 0, the slow clock, and sector
// operations that send nothing.
void expect_unusable(CardBoard &b)
{
    EXPECT_EQ(fat.card_type, 0);
    EXPECT_EQ(b.ssp.cycles_per_bit(), 2u * 201u);
    uint64_t frames = b.frames();
    std::vector<uint8_t> buf(512, 0x5A);
    EXPECT_EQ(mmc_read_sector(0, buf.data()), 0);
    EXPECT_EQ(mmc_write_sector(0, buf.data()), 0);
    EXPECT_EQ(b.frames(), frames);
    EXPECT_EQ(buf, std::vector<uint8_t>(512, 0x5A));
}

TEST(DriverInitFails, NoCardGivesUpAfterHundredCmd0)
{
    CardBoard b(CardKind::Sd2);
    b.card.set_inserted(false);
    b.card.record_exchanges(true);
    EXPECT_EQ(mmc_init(), 0);
    const auto &t = b.card.exchanges();
    int cmd0 = 0, other = 0;
    for (size_t i = 0; i + 5 < t.size(); ++i) {
        if (!t[i].selected || (t[i].mosi & 0xC0) != 0x40) continue;
        bool is_cmd0 = t[i].mosi == 0x40 && t[i + 1].mosi == 0 && t[i + 4].mosi == 0 && t[i + 5].mosi == 0x95;
        if (is_cmd0) {
            ++cmd0;
            i += 5;
        } else {
            ++other;
        }
    }
    EXPECT_EQ(cmd0, 100);
    EXPECT_EQ(other, 0);
    // 1 + 100 clock bytes, 100 x (deselect byte, ready byte, 6 command bytes, 10 polls), final deselect.
    EXPECT_EQ(t.size(), 1u + 100u + 100u * 18u + 1u);
    expect_unusable(b);
}

struct FailCase {
    const char *name;
    CardKind kind;
    std::function<void(sim::SdCard &)> arm;
    std::vector<uint8_t> absent;  // commands never sent
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class DriverInitFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(DriverInitFailure, LeavesNoUsableCard)
{
    const FailCase &c = GetParam();
    CardBoard b(c.kind);
    c.arm(b.card);
    EXPECT_EQ(mmc_init(), 0);
    auto cmds = b.commands();
    for (uint8_t a : c.absent) EXPECT_EQ(std::count(cmds.begin(), cmds.end(), a), 0) << "CMD" << int(a);
    expect_unusable(b);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverInitFailure,
    ::testing::Values(
        FailCase{"Cmd8PatternMismatch", CardKind::Sd2, [](sim::SdCard &c) { c.faults().cmd8_pattern = 0x55; }, {41, 58, 16}},
        FailCase{"Cmd58FailsOnSd2", CardKind::Sd2, [](sim::SdCard &c) { c.faults().fail_command = {58, 0x04, SdFaults::kAlways}; }, {16, 17, 24}},
        FailCase{"Cmd58FailsOnSdhc", CardKind::Sdhc, [](sim::SdCard &c) { c.faults().fail_command = {58, 0x04, SdFaults::kAlways}; }, {16, 17, 24}},
        FailCase{"Cmd16Fails", CardKind::Sd1, [](sim::SdCard &c) { c.faults().fail_command = {16, 0x40, SdFaults::kAlways}; }, {17, 24}},
        FailCase{"NeverLeavesIdleSd2", CardKind::Sd2, [](sim::SdCard &c) { c.faults().slow_init = SdFaults::kNever; }, {58, 16}},
        FailCase{"NeverLeavesIdleMmc", CardKind::Mmc, [](sim::SdCard &c) { c.faults().slow_init = SdFaults::kNever; }, {16}},
        FailCase{"AnswersTooLate", CardKind::Sd2, [](sim::SdCard &c) { c.faults().answer_late = 9; }, {8}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DriverInitWindow, CardTakingMostOfASecondStillInitialises)
{
    for (CardKind k : {CardKind::Mmc, CardKind::Sd1, CardKind::Sd2, CardKind::Sdhc}) {
        CardBoard b(k, sim::SdTiming::slow_card());
        EXPECT_EQ(mmc_init(), 1) << sim::card_kind_name(k);
        uint8_t poll = k == CardKind::Mmc ? 1 : 41;
        EXPECT_GE(b.span(poll), sim::ms_to_ticks(900));
    }
}

TEST(DriverInitWindow, PollingLastsAtLeastOneAndAHalfSeconds)
{
    for (CardKind k : {CardKind::Mmc, CardKind::Sd2}) {
        CardBoard b(k);
        b.card.faults().slow_init = SdFaults::kNever;
        EXPECT_EQ(mmc_init(), 0);
        uint8_t poll = k == CardKind::Mmc ? 1 : 41;
        Ticks span = b.span(poll);
        EXPECT_GE(span, 149 * kTick) << sim::card_kind_name(k);
        EXPECT_LE(span, 152 * kTick) << sim::card_kind_name(k);
    }
}

TEST(DriverInitWindow, LateAnswersWithinTheTenPollsAreFine)
{
    for (unsigned late : {0u, 7u, 8u}) {
        CardBoard b(CardKind::Sd2);
        b.card.faults().answer_late = late;
        EXPECT_EQ(mmc_init(), 1) << "late " << late;
    }
}

TEST(DriverInitWindow, ReinitStartsFromScratch)
{
    CardBoard b(CardKind::Sd2);
    ASSERT_EQ(mmc_init(), 1);
    b.card.set_inserted(false);
    EXPECT_EQ(mmc_init(), 0);
    expect_unusable(b);
    b.card.set_inserted(true);
    EXPECT_EQ(mmc_init(), 1);
    EXPECT_EQ(fat.card_type, CT_SD2);
}

// --- sectors --------------------------------------------------------------

TEST(DriverRead, LateTokenSucceedsTooLateOrErrorTokenFails)
{
    struct Case {
        double access_ms;
        int64_t error_sector;
        uint8_t result;
    } cases[] = {{0.1, -1, 1}, {150, -1, 1}, {250, -1, 0}, {0.1, 3, 0}};
    for (const Case &c : cases) {
        CardBoard b(CardKind::Sd2);
        ASSERT_EQ(mmc_init(), 1);
        b.card.timing().read_access = sim::ms_to_ticks(c.access_ms);
        b.card.faults().read_error = {c.error_sector, 0x08, 1};
        std::vector<uint8_t> buf(512, 0x77);
        Ticks t0 = b.clock.now();
        EXPECT_EQ(mmc_read_sector(3, buf.data()), c.result) << c.access_ms;
        if (c.result) {
            EXPECT_EQ(buf, cardtest::pattern_sector(3));
        } else {
            EXPECT_EQ(buf, std::vector<uint8_t>(512, 0x77));
        }
        if (c.error_sector >= 0) {
            EXPECT_LT(b.clock.now() - t0, sim::ms_to_ticks(1));  // at once
        }
        // The next read is fine again.
        b.card.timing().read_access = sim::ms_to_ticks(0.1);
        EXPECT_EQ(mmc_read_sector(4, buf.data()), 1);
        EXPECT_EQ(buf, cardtest::pattern_sector(4));
    }
}

TEST(DriverWrite, DataResponseLowFiveBitsDecide)
{
    struct Case {
        uint8_t response;
        bool reject;
        uint8_t result;
    } cases[] = {{0x05, false, 1}, {0xE5, false, 1}, {0x0B, true, 0}, {0x0D, true, 0}};
    for (const Case &c : cases) {
        CardBoard b(CardKind::Sd2);
        ASSERT_EQ(mmc_init(), 1);
        if (c.reject) b.card.faults().reject_write = {1, c.response};
        else b.card.timing().accepted = c.response;
        auto data = buffer_of(c.response);
        EXPECT_EQ(mmc_write_sector(7, data.data()), c.result) << int(c.response);
        EXPECT_EQ(b.image.sector(7), c.result ? data : cardtest::pattern_sector(7));
        // The card is usable afterwards.
        std::vector<uint8_t> buf(512);
        EXPECT_EQ(mmc_read_sector(8, buf.data()), 1);
        EXPECT_EQ(buf, cardtest::pattern_sector(8));
    }
}

TEST(DriverWrite, NextCommandWaitsForTheBusyCard)
{
    sim::SdTiming t;
    t.program_time = sim::ms_to_ticks(30);
    CardBoard b(CardKind::Sd2, t);
    ASSERT_EQ(mmc_init(), 1);
    auto data = buffer_of(1);
    ASSERT_EQ(mmc_write_sector(10, data.data()), 1);
    Ticks returned = b.clock.now();
    std::vector<uint8_t> buf(512);
    ASSERT_EQ(mmc_read_sector(10, buf.data()), 1);
    EXPECT_EQ(buf, data);
    EXPECT_GE(b.log().back().at, returned + sim::ms_to_ticks(29));
    EXPECT_EQ(b.card.stats().bytes_while_busy, 0u);
    EXPECT_EQ(b.card.stats().token_without_gap, 0u);
}

TEST(DriverWrite, CardBusyForEverFailsTheNextCommand)
{
    CardBoard b(CardKind::Sd2);
    ASSERT_EQ(mmc_init(), 1);
    b.card.faults().stay_busy = SdFaults::Busy::AfterNextWrite;
    auto data = buffer_of(2);
    ASSERT_EQ(mmc_write_sector(11, data.data()), 1);
    Ticks t0 = b.clock.now();
    std::vector<uint8_t> buf(512, 0x33);
    EXPECT_EQ(mmc_read_sector(11, buf.data()), 0);
    Ticks waited = b.clock.now() - t0;
    EXPECT_GE(waited, 49 * kTick);
    EXPECT_LE(waited, 52 * kTick);
    EXPECT_EQ(b.card.count(17), 0u);
    EXPECT_EQ(buf, std::vector<uint8_t>(512, 0x33));
}

// --- the byte stream of the sector loops ------------------------------------

// The selected exchanges of the transaction that starts with the frame of
// `cmd`, up to the deselect.
std::vector<sim::SdCard::Exchange> transaction(const std::vector<sim::SdCard::Exchange> &t, uint8_t cmd)
{
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i].selected && t[i].mosi == (0x40 | cmd)) {
            size_t j = i;
            while (j < t.size() && t[j].selected) ++j;
            return {t.begin() + long(i), t.begin() + long(j)};
        }
    }
    return {};
}

TEST(DriverStream, WriteSendsExactlyTokenDataAndDummyCrc)
{
    for (CardKind k : {CardKind::Sd2, CardKind::Sdhc}) {
        CardBoard b(k);
        ASSERT_EQ(mmc_init(), 1);
        b.card.record_exchanges(true);
        auto data = buffer_of(0x90);
        ASSERT_EQ(mmc_write_sector(5, data.data()), 1);
        auto tr = transaction(b.card.exchanges(), 24);
        ASSERT_GT(tr.size(), 6u + 1u + 515u);
        uint32_t arg = k == CardKind::Sdhc ? 5 : 5 * 512;
        std::vector<uint8_t> frame = {0x58, uint8_t(arg >> 24), uint8_t(arg >> 16), uint8_t(arg >> 8), uint8_t(arg), 0x01};
        std::vector<uint8_t> mosi;
        for (const auto &e : tr) mosi.push_back(e.mosi);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), mosi.begin()));
        // Then 0xFF (response poll and gap) up to the token.
        size_t p = 6;
        while (p < mosi.size() && mosi[p] == 0xFF) ++p;
        ASSERT_LT(p + 515, mosi.size());
        EXPECT_GE(p, 8u);  // at least R1 poll and one gap byte
        EXPECT_EQ(mosi[p], 0xFE);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), mosi.begin() + long(p) + 1));
        EXPECT_EQ(mosi[p + 513], 0xFF);
        EXPECT_EQ(mosi[p + 514], 0xFF);
        // Then only the data-response poll: 0xFF, up to and including the response.
        size_t rest = mosi.size() - (p + 515);
        EXPECT_GE(rest, 1u);
        EXPECT_LE(rest, 20u);
        EXPECT_TRUE(std::all_of(mosi.begin() + long(p) + 515, mosi.end(), [](uint8_t v) { return v == 0xFF; }));
        EXPECT_EQ(tr.back().miso & 0x1F, 0x05);  // the poll stopped at the response
        EXPECT_EQ(b.ssp.stats().rx_lost, 0u);
        EXPECT_EQ(b.ssp.stats().tx_lost, 0u);
        EXPECT_EQ(b.card.stats().token_without_gap, 0u);
        EXPECT_EQ(b.image.sector(5), data);
    }
}

TEST(DriverStream, ReadClocksExactlyTheBlockAndCrc)
{
    CardBoard b(CardKind::Sd2);
    ASSERT_EQ(mmc_init(), 1);
    b.card.record_exchanges(true);
    std::vector<uint8_t> buf(512);
    ASSERT_EQ(mmc_read_sector(6, buf.data()), 1);
    EXPECT_EQ(buf, cardtest::pattern_sector(6));
    auto tr = transaction(b.card.exchanges(), 17);
    size_t token = 0;
    while (token < tr.size() && !(token > 6 && tr[token].miso == 0xFE)) ++token;
    ASSERT_LT(token, tr.size());
    EXPECT_EQ(tr.size() - token, 1u + 512u + 2u);  // no frame past the CRC while selected
    for (size_t i = 6; i < tr.size(); ++i) EXPECT_EQ(tr[i].mosi, 0xFF) << i;
    EXPECT_EQ(b.ssp.stats().rx_lost, 0u);
    EXPECT_EQ(b.ssp.stats().tx_lost, 0u);
}

TEST(DriverStream, SectorLoopsKeepTheWireBusy)
{
    CardBoard b(CardKind::Sd2);
    ASSERT_EQ(mmc_init(), 1);
    auto data = buffer_of(3);
    // Warm: the card is not busy before either measured call.
    Ticks t0 = b.clock.now();
    uint64_t f0 = b.wire_bytes();
    ASSERT_EQ(mmc_write_sector(20, data.data()), 1);
    Ticks write_ticks = b.clock.now() - t0;
    uint64_t write_bytes = b.wire_bytes() - f0;
    b.clock.advance(sim::ms_to_ticks(5));
    std::vector<uint8_t> buf(512);
    t0 = b.clock.now();
    f0 = b.wire_bytes();
    ASSERT_EQ(mmc_read_sector(20, buf.data()), 1);
    Ticks read_ticks = b.clock.now() - t0;
    uint64_t read_bytes = b.wire_bytes() - f0;
    std::cout << "write_sector: " << write_bytes << " bytes, " << write_ticks << " PCLK cycles ("
              << double(write_ticks) / double(write_bytes) << " per byte; wire 32)\n"
              << "read_sector: " << read_bytes << " bytes, " << read_ticks << " PCLK cycles ("
              << double(read_ticks) / double(read_bytes) << " per byte)\n";
    ::testing::Test::RecordProperty("write_sector_cycles", std::to_string(write_ticks));
    ::testing::Test::RecordProperty("read_sector_cycles", std::to_string(read_ticks));
    // A byte-at-a-time loop needs at least four register accesses (64 cycles) per byte.
    EXPECT_LT(double(write_ticks) / double(write_bytes), 40.0);
    EXPECT_LT(double(read_ticks) / double(read_bytes), 44.0);
}

// --- multi-block writes ----------------------------------------------------

// Consecutive sectors go in one CMD25: a 0xFC token per block, the stop
// token 0xFD, then CMD13; the card has programmed them all when the stop
// returns.
TEST(DriverMulti, ConsecutiveSectorsGoInOneWriteEndedByStopAndStatus)
{
    for (CardKind k : {CardKind::Mmc, CardKind::Sd1, CardKind::Sdhc}) {
        CardBoard b(k);
        ASSERT_EQ(mmc_init(), 1);
        b.card.record_exchanges(true);
        for (uint8_t i = 0; i < 4; ++i) ASSERT_EQ(mmc_write_multi(30u + i, buffer_of(i).data()), 1);
        EXPECT_EQ(b.card.stats().sector_writes, 4u);
        ASSERT_EQ(mmc_write_stop(), 1);
        EXPECT_FALSE(b.card.busy());
        EXPECT_EQ(mmc_write_stop(), 1);  // nothing open: nothing sent
        for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(b.image.sector(30u + i), buffer_of(i));
        EXPECT_EQ(b.card.count(25), 1u);
        EXPECT_EQ(b.card.count(24), 0u);
        EXPECT_EQ(b.card.count(13), 1u);
        EXPECT_EQ(b.card.stats().multi_writes, 1u);
        EXPECT_EQ(b.card.stats().multi_blocks, 4u);
        EXPECT_EQ(b.log().back().cmd, 13);
        EXPECT_EQ(b.log()[b.log().size() - 2].arg, k == CardKind::Sdhc ? 30u : 30u * 512);
        EXPECT_EQ(b.card.stats().bytes_while_busy, 0u);
        EXPECT_EQ(b.card.stats().token_without_gap, 0u);
        EXPECT_EQ(b.ssp.stats().rx_lost, 0u);
        EXPECT_EQ(b.ssp.stats().tx_lost, 0u);
    }
}

struct MultiCase {
    const char *name;
    std::function<void(CardBoard &)> arm;
    std::vector<uint32_t> sectors;   // written with mmc_write_multi, then a stop
    std::vector<uint8_t> results;    // of each write
    uint8_t stop;                    // result of the stop
    uint64_t cmd25, cmd24;  // commands the card saw
    uint64_t stopped;       // transfers ended by the stop token
};
std::ostream &operator<<(std::ostream &o, const MultiCase &c) { return o << c.name; }

class DriverMultiCases : public ::testing::TestWithParam<MultiCase> {};

TEST_P(DriverMultiCases, WritesAndStop)
{
    const MultiCase &c = GetParam();
    CardBoard b(CardKind::Sd2, {}, 64);
    ASSERT_EQ(mmc_init(), 1);
    if (c.arm) c.arm(b);
    for (size_t i = 0; i < c.sectors.size(); ++i)
        EXPECT_EQ(mmc_write_multi(c.sectors[i], buffer_of(uint8_t(i)).data()), c.results[i]) << i;
    EXPECT_EQ(mmc_write_stop(), c.stop);
    EXPECT_EQ(b.card.count(25), c.cmd25);
    EXPECT_EQ(b.card.count(24), c.cmd24);
    // Every transfer was ended: the card takes a plain read afterwards.
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(mmc_read_sector(1, buf.data()), 1);
    EXPECT_EQ(b.card.stats().multi_writes, c.stopped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverMultiCases,
    ::testing::Values(
        // A sector that does not follow ends the open write and starts another.
        MultiCase{"gap_starts_a_new_write", nullptr, {10, 11, 20, 21}, {1, 1, 1, 1}, 1, 2, 0, 2},
        // A card that refuses CMD25 gets single blocks.
        MultiCase{"cmd25_refused",
                  [](CardBoard &b) { b.card.faults().fail_command = {25, 0x04, SdFaults::kAlways}; },
                  {10, 11, 12}, {1, 1, 1}, 1, 1, 3, 0},
        // A rejected block fails that write; the transfer is stopped at once.
        MultiCase{"block_rejected",
                  [](CardBoard &b) { b.card.faults().reject_write = {1, 0x0D}; },
                  {10, 11}, {0, 1}, 1, 2, 0, 2},
        // The card reports a block it could not program.
        MultiCase{"status_says_error",
                  [](CardBoard &b) { b.card.faults().fail_command = {13, 0x04, 1}; },
                  {10, 11}, {1, 1}, 0, 1, 0, 1},
        // Past the last sector: the block is refused.
        MultiCase{"runs_past_the_end", nullptr, {62, 63, 64}, {1, 1, 0}, 1, 1, 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// After each block the driver returns without waiting for the card: the
// caller prepares the next sector while the card programs, and the next
// block waits only for what is left of the busy.
TEST(DriverMulti, ReturnsAtTheDataResponseAndTheNextBlockWaitsForRoom)
{
    sim::SdTiming t;
    t.multi_block_time = sim::ms_to_ticks(2);
    t.write_buffer = 1;
    CardBoard b(CardKind::Sd2, t);
    ASSERT_EQ(mmc_init(), 1);
    auto data = buffer_of(5);
    ASSERT_EQ(mmc_write_multi(40, data.data()), 1);
    EXPECT_TRUE(b.card.busy());
    Ticks accepted = b.card.stats().written_at.back();
    b.clock.advance(sim::ms_to_ticks(1.5));  // the caller's own work
    ASSERT_EQ(mmc_write_multi(41, data.data()), 1);
    // It waited the remaining half millisecond, not the whole programming time.
    Ticks waited = b.card.stats().busy_waited;
    EXPECT_GE(waited + sim::ms_to_ticks(0.05), accepted + t.multi_block_time - (accepted + sim::ms_to_ticks(1.5)));
    EXPECT_LE(waited, sim::ms_to_ticks(0.6));
    ASSERT_EQ(mmc_write_stop(), 1);
    EXPECT_EQ(b.image.sector(41), data);
}

// With the transmit FIFO kept full, a block inside a multi-block write
// costs little more than its 515 bytes on the wire.
TEST(DriverMulti, BlocksKeepTheWireBusy)
{
    sim::SdTiming t;
    t.multi_block_time = 0;
    CardBoard b(CardKind::Sd2, t);
    ASSERT_EQ(mmc_init(), 1);
    auto data = buffer_of(9);
    ASSERT_EQ(mmc_write_multi(50, data.data()), 1);
    Ticks t0 = b.clock.now();
    uint64_t f0 = b.wire_bytes();
    for (uint32_t s = 51; s < 59; ++s) ASSERT_EQ(mmc_write_multi(s, data.data()), 1);
    double per_byte = double(b.clock.now() - t0) / double(b.wire_bytes() - f0);
    std::cout << "multi-block: " << per_byte << " PCLK cycles per byte (wire 32)\n";
    // Host build: every register access costs 16 cycles, so a byte's read
    // and write take as long as its frame.
    EXPECT_LT(per_byte, 40.0);
    ASSERT_EQ(mmc_write_stop(), 1);
}

}  // namespace
