// Interrupt delivery through the VIC and the host processor: priority, no
// nesting, enables, the acknowledge, spurious reads.
#include <string>
#include <vector>

#include "mini_board.h"

#define VICRawIntr LPC_REG(0xFFFFF008u)

namespace {

// Software interrupts stand in for peripheral sources; each handler notes
// its name, clears its source and, unless told otherwise, acknowledges.
std::vector<std::string> g_log;
bool g_ack = true;
bool g_raise_high_inside = false;

constexpr uint32_t kSrcHigh = 5, kSrcLow = 4, kSrcOther = 9;

void handler_high()
{
    g_log.push_back("high");
    VICSoftIntClear = 1u << kSrcHigh;
    if (g_ack) VICVectAddr = 0;
}

void handler_low()
{
    g_log.push_back("low");
    if (g_raise_high_inside) {
        VICSoftInt = 1u << kSrcHigh;
        (void)uint32_t(VICIRQStatus);
        (void)uint32_t(VICIRQStatus);
        g_log.push_back("low end");
    }
    VICSoftIntClear = 1u << kSrcLow;
    if (g_ack) VICVectAddr = 0;
}

void handler_default()
{
    g_log.push_back("default");
    VICSoftIntClear = 1u << kSrcOther;
    VICVectAddr = 0;
}

struct VicBoard : MiniBoard {
    VicBoard()
    {
        g_log.clear();
        g_ack = true;
        g_raise_high_inside = false;
        VICIntEnClr = 0xFFFFFFFFu;
        VICIntSelect = 0;
        VICDefVectAddr = reinterpret_cast<uintptr_t>(&handler_default);
        VICVectAddr0 = reinterpret_cast<uintptr_t>(&handler_high);
        VICVectCntl0 = 0x20 | kSrcHigh;
        VICVectAddr1 = reinterpret_cast<uintptr_t>(&handler_low);
        VICVectCntl1 = 0x20 | kSrcLow;
        VICIntEnable = (1u << kSrcHigh) | (1u << kSrcLow);
    }
    static void settle()
    {
        for (int i = 0; i < 4; ++i) (void)uint32_t(VICRawIntr);
    }
};

TEST(Vic, HigherPrioritySlotRunsFirst)
{
    VicBoard b;
    VICSoftInt = (1u << kSrcLow) | (1u << kSrcHigh);
    VicBoard::settle();
    EXPECT_EQ(g_log, (std::vector<std::string>{"high", "low"}));
    EXPECT_EQ(b.vic.handler_reads(0), 1u);
    EXPECT_EQ(b.vic.handler_reads(1), 1u);
    EXPECT_EQ(b.vic.acknowledges(), 2u);
}

TEST(Vic, NoNestingInsideAHandler)
{
    VicBoard b;
    g_raise_high_inside = true;
    VICSoftInt = 1u << kSrcLow;
    VicBoard::settle();
    EXPECT_EQ(g_log, (std::vector<std::string>{"low", "low end", "high"}));
}

TEST(Vic, DisabledSourcesAreIgnored)
{
    VicBoard b;
    VICIntEnClr = 1u << kSrcLow;
    VICSoftInt = 1u << kSrcLow;
    VicBoard::settle();
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(VICIRQStatus, 0u);
    EXPECT_EQ(VICRawIntr & (1u << kSrcLow), 1u << kSrcLow);
    VICIntEnable = 1u << kSrcLow;  // adds it, keeps the others
    VicBoard::settle();
    EXPECT_EQ(g_log, (std::vector<std::string>{"low"}));
    EXPECT_EQ(VICIntEnable, (1u << kSrcHigh) | (1u << kSrcLow));
}

TEST(Vic, FiqSelectedSourceNeverRaisesIrq)
{
    VicBoard b;
    VICIntSelect = 1u << kSrcLow;
    VICSoftInt = 1u << kSrcLow;
    VicBoard::settle();
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(LPC_REG(0xFFFFF004u) & (1u << kSrcLow), 1u << kSrcLow);  // VICFIQStatus
}

TEST(Vic, AcknowledgeNeededBeforeLowerOrEqualPriority)
{
    VicBoard b;
    g_ack = false;
    VICSoftInt = 1u << kSrcLow;
    VicBoard::settle();
    // Without the acknowledge the same source, raised again, waits.
    VICSoftInt = 1u << kSrcLow;
    VicBoard::settle();
    EXPECT_EQ(g_log, (std::vector<std::string>{"low"}));
    // A higher priority is still taken.
    VICSoftInt = 1u << kSrcHigh;
    VicBoard::settle();
    EXPECT_EQ(g_log, (std::vector<std::string>{"low", "high"}));
    // Acknowledging the high one leaves low in service; the second
    // acknowledge lets it in again.
    VICVectAddr = 0;
    VicBoard::settle();
    EXPECT_EQ(g_log.size(), 2u);
    g_ack = true;
    VICVectAddr = 0;
    VicBoard::settle();
    EXPECT_EQ(g_log, (std::vector<std::string>{"low", "high", "low"}));
}

TEST(Vic, NonVectoredAndSpuriousGetTheDefaultVector)
{
    VicBoard b;
    VICIntEnable = 1u << kSrcOther;  // enabled, no slot
    VICSoftInt = 1u << kSrcOther;
    VicBoard::settle();
    EXPECT_EQ(g_log, (std::vector<std::string>{"default"}));
    EXPECT_EQ(b.vic.default_reads(), 1u);

    // Nothing pending: a read hands out the default vector and is counted.
    uint64_t v = b.bus.read(0xFFFFF030u);
    EXPECT_EQ(v, reinterpret_cast<uintptr_t>(&handler_default));
    EXPECT_EQ(b.vic.spurious_reads(), 1u);
    EXPECT_EQ(b.vic.in_service(), -1);
}

// A receive interrupt from UART0 through slot 0, as the start-up sets it.
std::vector<uint8_t> g_rx;
void u0_isr()
{
    if (U0IIR & 4) g_rx.push_back(static_cast<uint8_t>(U0RBR));
    VICVectAddr = 0;
}

TEST(Vic, UartReceiveInterruptDeliversEachByte)
{
    struct Peer : sim::SerialPeer {
        void on_frame(uint8_t, sim::Ticks) override {}
    };
    MiniBoard b;
    MiniBoard::boot();
    g_rx.clear();
    VICIntEnClr = 0xFFFFFFFFu;
    VICVectAddr0 = reinterpret_cast<uintptr_t>(&u0_isr);
    VICVectCntl0 = 0x20 | VIC_UART0;
    VICIntEnable = 1u << VIC_UART0;
    uinit();
    U0IER = 1;
    for (uint8_t c : {0x53, 0xFF, 0x00}) b.uart0.receive_frame(c, 512);
    while (g_rx.size() < 3 && b.clock.now() < 1'000'000) lpc_idle();
    // The model holds all three; one is taken per interrupt.
    EXPECT_EQ(g_rx, (std::vector<uint8_t>{0x53, 0xFF, 0x00}));
    EXPECT_EQ(b.vic.handler_reads(0), 3u);
}

}  // namespace
