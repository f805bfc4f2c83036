// System control, pin select, fast GPIO and SSP through the register seam,
// and the faults that stop a run when the firmware misuses them.
#include <functional>
#include <vector>

#include "mini_board.h"

namespace {

TEST(Scb, ResetClocksThenPllGivesFullSpeed)
{
    MiniBoard b;
    EXPECT_EQ(b.clock.cclk(), 4u);
    EXPECT_EQ(b.clock.pclk(), 16u);
    MiniBoard::boot();
    EXPECT_EQ(b.clock.cclk(), 1u);
    EXPECT_EQ(b.clock.pclk(), 1u);
    using S = sim::Scb;
    // MSEL 3, PSEL 1, enabled, connected, locked
    EXPECT_EQ(PLLSTAT & (S::kPllcfgMask | S::kPllstatPlle | S::kPllstatPllc | S::kPllstatPlock),
              0x23u | S::kPllstatPlle | S::kPllstatPllc | S::kPllstatPlock);
    EXPECT_TRUE(b.scb.fast_gpio());
}

TEST(Scb, LockTakesAboutOneHundredMicroseconds)
{
    MiniBoard b;
    PLLCFG = 0x23;
    PLLCON = 1;
    EXPECT_EQ(PLLSTAT, 0u);  // nothing in force before the feed
    b.run_for(10 * sim::Scb::kLockTicks);
    EXPECT_EQ(PLLSTAT, 0u);
    PLLFEED = 0xAA;
    PLLFEED = 0x55;
    sim::Ticks enabled = b.clock.now();
    while (!(PLLSTAT & sim::Scb::kPllstatPlock)) {}
    sim::Ticks waited = b.clock.now() - enabled;
    EXPECT_GE(waited, sim::Scb::kLockTicks);
    EXPECT_LT(waited, sim::Scb::kLockTicks + 512);  // one poll of PLLSTAT at 16 ticks per cycle
}

TEST(Scb, VpbDividerSetsPeripheralClock)
{
    struct Case {
        uint32_t vpbdiv;
        sim::Ticks pclk;
    };
    for (Case c : {Case{0, 4}, Case{1, 1}, Case{2, 2}}) {
        MiniBoard b;
        MiniBoard::boot();
        VPBDIV = c.vpbdiv;
        EXPECT_EQ(b.clock.pclk(), c.pclk) << "VPBDIV " << c.vpbdiv;
    }
}

// Each case is a short piece of misbehaving firmware; the run must stop
// naming the register (or address), what was wrong, and the time.
TEST(Faults, MisuseStopsTheRunWithRegisterAndTime)
{
    struct Case {
        const char *what;
        std::function<void()> firmware;
        std::vector<const char *> parts;
    };
    const std::vector<Case> cases = {
        {"register that does not exist", [] { (void)uint32_t(LPC_REG(0xE000C024u)); },
         {"0xE000C024", "UART0", "not a register", " ms"}},
        {"address with no model", [] { LPC_REG(0xE0050000u) = 1; }, {"0xE0050000", "not mapped", " ms"}},
        {"read-only register written", [] { U0LSR = 0; }, {"U0LSR", "read-only"}},
        {"UART1-only register on UART0", [] { (void)uint32_t(LPC_REG(0xE000C010u)); }, {"0xE000C010"}},
        {"feed 0x55 without 0xAA",
         [] {
             PLLCON = 1;
             PLLFEED = 0x55;
         },
         {"PLLFEED", "PLL feed sequence wrong"}},
        {"feed interrupted by another access",
         [] {
             PLLCON = 1;
             PLLFEED = 0xAA;
             PLLCFG = 0x23;
         },
         {"PLLCFG", "PLL feed sequence wrong"}},
        {"feed with a wrong value",
         [] {
             PLLFEED = 0xAA;
             PLLFEED = 0x56;
         },
         {"PLLFEED", "feed sequence wrong"}},
        {"connect before lock",
         [] {
             PLLCFG = 0x23;
             PLLCON = 3;
             PLLFEED = 0xAA;
             PLLFEED = 0x55;
         },
         {"PLLFEED", "before it locked"}},
        {"oscillator out of range",
         [] {
             PLLCFG = 0x03;  // M 4, P 1: Fcco 118 MHz
             PLLCON = 1;
             PLLFEED = 0xAA;
             PLLFEED = 0x55;
         },
         {"156-320 MHz"}},
        {"MAMTIM while MAM on",
         [] {
             MAMCR = 2;
             MAMTIM = 3;
         },
         {"MAMTIM", "MAMCR"}},
        {"fast GPIO before SCS", [] { FIODIR = 1; }, {"FIODIR", "SCS"}},
        {"transmit with TXD0 not routed", [] { U0THR = 'x'; },
         {"U0RBR/THR", "UART0 transmits but P0.0 is not routed to TXD0"}},
        {"GPIO drives a pin routed to the UART",
         [] {
             SCS = 1;
             PINSEL0 = 1;
             FIODIR = 1;
             FIOSET = 1;
         },
         {"FIOSET", "P0.0", "function 1"}},
        {"SSP transfer with SCK1 not routed",
         [] {
             SSPCR0 = 0x0107;
             SSPCPSR = 2;
             SSPCR1 = 2;
             SSPDR = 0xFF;
         },
         {"SSPDR", "P0.14", "SCK1"}},
        {"odd SSP prescaler", [] { SSPCPSR = 3; }, {"SSPCPSR", "even"}},
        {"SSP frames the card cannot take",
         [] {
             PINSEL0 = 2u << 28;
             PINSEL1 = (1u << 6) | (1u << 8);
             SSPCR0 = 0x010B;
             SSPCPSR = 2;
             SSPCR1 = 2;
             SSPDR = 0xFFF;
         },
         {"SSPDR", "12-bit frames"}},
        {"timer counter mode", [] { LPC_REG(0xE0070070u) = 1; }, {"T2CTCR", "counter mode"}},
        {"fractional divider", [] { LPC_REG(0xE000C028u) = 0x21; }, {"U0FDR", "DIVADDVAL"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MiniBoard b;
        try {
            c.firmware();
            ADD_FAILURE() << "no fault";
        } catch (const sim::Fault &f) {
            std::string m = f.what();
            for (const char *p : c.parts) EXPECT_NE(m.find(p), std::string::npos) << p << " in: " << m;
            EXPECT_EQ(m.rfind("at ", 0), 0u) << m;
        }
    }
}

TEST(FastGpio, MaskInputsAndListeners)
{
    struct Recorder : sim::PinListener {
        std::vector<std::pair<bool, sim::Ticks>> drives;
        void on_pin(int, bool level, sim::Ticks when) override { drives.emplace_back(level, when); }
    } rec;
    MiniBoard b;
    MiniBoard::boot();
    b.gpio.add_listener(PIN_LAMP_ACT, &rec);
    b.gpio.drive_input(PIN_CARD_DET, false);

    // Undriven inputs read 1 (pull-ups), a driven-low input 0, outputs as set.
    EXPECT_EQ(FIOPIN, ~(1u << PIN_CARD_DET));
    FIODIR = 1u << PIN_LAMP_ACT;  // becomes an output: heard, level low
    FIOSET = 1u << PIN_LAMP_ACT;
    FIOSET = 1u << PIN_LAMP_ACT;  // no change, still heard
    FIOCLR = 1u << PIN_LAMP_ERR;  // another pin (an input): not heard
    ASSERT_EQ(rec.drives.size(), 3u);
    EXPECT_FALSE(rec.drives[0].first);
    EXPECT_TRUE(rec.drives[1].first);
    EXPECT_TRUE(rec.drives[2].first);
    EXPECT_GT(rec.drives[2].second, rec.drives[1].second);
    EXPECT_TRUE(b.gpio.level(PIN_LAMP_ACT));

    // Masked bits read 0 and are not written.
    FIOMASK = 1u << PIN_LAMP_ACT;
    FIOCLR = 1u << PIN_LAMP_ACT;
    EXPECT_TRUE(b.gpio.level(PIN_LAMP_ACT));
    EXPECT_EQ(FIOPIN & (1u << PIN_LAMP_ACT), 0u);
    EXPECT_EQ(rec.drives.size(), 3u);
    FIOMASK = 0;
    FIOPIN = 0;  // a pin write drives every unmasked output
    EXPECT_EQ(rec.drives.size(), 4u);
    EXPECT_FALSE(b.gpio.level(PIN_LAMP_ACT));
}

// An SPI slave that answers each byte with the byte before it.
struct EchoSlave : sim::SpiSlave {
    uint8_t last = 0xA5;
    std::vector<uint8_t> seen;
    uint8_t exchange(uint8_t mosi) override
    {
        seen.push_back(mosi);
        uint8_t r = last;
        last = mosi;
        return r;
    }
};

void route_ssp()
{
    PINSEL0 = 2u << 28;
    PINSEL1 = (1u << 6) | (1u << 8);
}

TEST(Ssp, ExchangeTakesWireTimeAndFillsReceiveFifo)
{
    struct Case {
        uint32_t cr0, cpsr;
        sim::Ticks per_byte;
    };
    // 8-bit frames: 146.7 kHz for the card's start-up, 14.7456 MHz later.
    for (Case c : {Case{0xC807, 2, 8u * 2 * 201}, Case{0x0107, 2, 8u * 2 * 2}}) {
        MiniBoard b;
        MiniBoard::boot();
        EchoSlave slave;
        b.ssp.attach(&slave);
        route_ssp();
        SSPCR0 = c.cr0;
        SSPCPSR = c.cpsr;
        SSPCR1 = 2;
        sim::Ticks start = b.clock.now();
        SSPDR = 0x40;
        SSPDR = 0x11;
        EXPECT_TRUE(SSPSR & sim::Ssp::kSrBsy);
        while (SSPSR & sim::Ssp::kSrBsy) {}
        sim::Ticks done = b.clock.now();
        // Two frames back to back, seen by the first SR read after the end.
        EXPECT_GE(done - start, 2 * c.per_byte);
        EXPECT_LT(done - start, 2 * c.per_byte + 48);
        using P = sim::Ssp;
        EXPECT_EQ(SSPSR & (P::kSrTfe | P::kSrTnf | P::kSrRne | P::kSrRff | P::kSrBsy),
                  P::kSrTfe | P::kSrTnf | P::kSrRne);
        EXPECT_EQ(SSPDR, 0xA5u);
        EXPECT_EQ(SSPDR, 0x40u);
        EXPECT_EQ(SSPSR & sim::Ssp::kSrRne, 0u);
        EXPECT_EQ(b.ssp.stats().frames, 2u);
        EXPECT_EQ(b.ssp.stats().busy_ticks, 2 * c.per_byte);
    }
}

// A 16-bit frame is two bytes to the slave, the high one first, each taken
// when its last bit has gone, as two byte frames back to back would be.
TEST(Ssp, SixteenBitFramesAreTwoBytesHighFirst)
{
    struct TimedSlave : EchoSlave {
        sim::Clock *clock = nullptr;
        std::vector<sim::Ticks> at;
        uint8_t exchange(uint8_t mosi) override
        {
            at.push_back(clock->now());
            return EchoSlave::exchange(mosi);
        }
    };
    MiniBoard b;
    MiniBoard::boot();
    TimedSlave slave;
    slave.clock = &b.clock;
    b.ssp.attach(&slave);
    route_ssp();
    SSPCR0 = 0x010F;
    SSPCPSR = 2;
    SSPCR1 = 2;
    sim::Ticks start = b.clock.now();
    SSPDR = 0x1234;
    SSPDR = 0xAB;
    while (SSPSR & sim::Ssp::kSrBsy) {}
    EXPECT_EQ(slave.seen, (std::vector<uint8_t>{0x12, 0x34, 0x00, 0xAB}));
    ASSERT_EQ(slave.at.size(), 4u);
    EXPECT_GE(slave.at[0] - start, 8u * 4u);  // eight bits at 4 cycles a bit
    EXPECT_LT(slave.at[0] - start, 8u * 4u + 48u);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(slave.at[i] - slave.at[i - 1], 8u * 4u) << i;
    EXPECT_EQ(SSPDR, 0xA512u);  // the answers to 0x12 and 0x34
    EXPECT_EQ(SSPDR, 0x3400u);
    EXPECT_EQ(b.ssp.stats().frames, 2u);
    EXPECT_EQ(b.ssp.stats().busy_ticks, 2u * 16u * 4u);
}

TEST(Ssp, FullFifosLoseFramesAndFlagOverrun)
{
    MiniBoard b;
    MiniBoard::boot();
    route_ssp();
    SSPCR0 = 0x0107;
    SSPCPSR = 254;
    SSPCR1 = 2;
    for (int i = 0; i < 10; ++i) SSPDR = i;  // one on the wire, 8 queued, 1 lost
    EXPECT_EQ(b.ssp.stats().tx_lost, 1u);
    EXPECT_EQ(SSPSR & sim::Ssp::kSrTnf, 0u);  // transmit FIFO full
    while (SSPSR & sim::Ssp::kSrBsy) {}
    EXPECT_EQ(SSPSR & sim::Ssp::kSrRff, sim::Ssp::kSrRff);
    EXPECT_EQ(SSPRIS & 1u, 1u);     // the ninth answer was lost
    EXPECT_EQ(b.ssp.stats().rx_lost, 1u);
    EXPECT_EQ(SSPDR, 0xFFu);  // no slave: the line reads high
}

}  // namespace
