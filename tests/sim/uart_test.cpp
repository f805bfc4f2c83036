// UART0 and UART1 against a serial endpoint: rates, FIFOs, interrupt
// identification, the divisor latch and UART1's flow control.
#include <algorithm>
#include <string>
#include <vector>

#include "devices/serial_endpoint.h"
#include "mini_board.h"
#include "uart.h"

namespace {

using U = sim::Uart;

// Times are in clock ticks. After boot() the peripheral clock ticks once per clock tick, so a bit
// lasts 16 times the divisor: 16 * 32 = 512.
constexpr sim::Ticks kBit115200 = 512;
constexpr sim::Ticks kBit9600 = 6144;
// A start bit, eight data bits and a stop bit: 5120 ticks.
constexpr sim::Ticks kFrame = 10 * kBit115200;

// Boots the board with an endpoint on UART0 but leaves uinit() to each test, so a test can act
// before the pins are routed and the divisor is set.
struct UartBoard : MiniBoard {
    sim::SerialEndpoint peer0{clock, uart0, kBit115200};
    UartBoard()
    {
        uart0.attach(&peer0);
        boot();
    }
};

TEST(Uart, DivisorAgainstPeerRate)
{
    struct Case {
        sim::Ticks peer_bit;
        bool clean;
    };
    // At 9600 one peer bit (6144 ticks) outlasts a whole 115200 frame (5120 ticks), so neither
    // side can find a valid stop bit in the other's frames.
    for (Case c : {Case{kBit115200, true}, Case{kBit9600, false}}) {
        SCOPED_TRACE(c.peer_bit);
        UartBoard b;
        b.peer0.set_bit_time(c.peer_bit);
        uinit();
        EXPECT_EQ(b.uart0.bit_time(), kBit115200);
        ASSERT_EQ(b.uart0.divisor_changes().size(), 1u);
        EXPECT_EQ(b.uart0.divisor_changes()[0].second, 32u);

        for (char ch : std::string("Hello")) uputc(static_cast<uint8_t>(ch));
        while (!b.uart0.tx_idle()) lpc_idle();
        b.run_for(kFrame);

        b.peer0.send("World");
        std::string got;
        // Mismatched frames still deliver a byte each, so five reads suit both cases; the values
        // are what differ.
        for (int i = 0; i < 5; ++i) got.push_back(static_cast<char>(ugetc()));

        if (c.clean) {
            EXPECT_EQ(b.peer0.text(), "Hello");
            EXPECT_EQ(b.peer0.framing_errors(), 0u);
            EXPECT_EQ(got, "World");
            EXPECT_EQ(b.uart0.stats().framing_errors, 0u);
        } else {
            EXPECT_EQ(b.peer0.text(), "");
            EXPECT_EQ(b.peer0.framing_errors(), 5u);
            EXPECT_EQ(b.uart0.stats().framing_errors, 5u);
            for (int i = 0; i < 5; ++i) EXPECT_NE(got[i], "World"[i]) << i;
        }
    }
}

TEST(Uart, FramingErrorShowsInLineStatus)
{
    UartBoard b;
    uinit();
    b.peer0.set_bit_time(kBit9600);
    b.peer0.send("A");
    b.run_for(10 * kBit9600);
    // Both flags must come from a single read, because reading LSR clears the error bit.
    EXPECT_EQ(U0LSR & (U::kLsrRdr | U::kLsrFe | U::kLsrRxfe), U::kLsrRdr | U::kLsrFe | U::kLsrRxfe);
    EXPECT_EQ(U0LSR & U::kLsrFe, 0u);  // cleared by the read
}

TEST(Uart, ReceiveFifoOverrunKeepsSixteen)
{
    UartBoard b;
    uinit();
    std::vector<uint8_t> bytes(17);
    for (int i = 0; i < 17; ++i) bytes[i] = static_cast<uint8_t>(0x30 + i);
    b.peer0.send(bytes);
    // The extra tick puts the check just past the last stop bit.
    b.run_for(17 * kFrame + 1);

    EXPECT_EQ(U0LSR & (U::kLsrRdr | U::kLsrOe), U::kLsrRdr | U::kLsrOe);
    EXPECT_EQ(U0LSR & U::kLsrOe, 0u);  // cleared by reading LSR
    // The bytes run from 0x30 to 0x40. The first sixteen stay in order and the newcomer, 0x40, is
    // dropped.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(U0RBR, 0x30u + i);
    EXPECT_EQ(U0LSR & U::kLsrRdr, 0u);  // the 17th is gone
    EXPECT_EQ(b.uart0.stats().overruns, 1u);
    EXPECT_EQ(b.uart0.stats().frames_received, 17u);
}

TEST(Uart, FramesBeforeRxdIsRoutedAreLost)
{
    UartBoard b;
    b.peer0.send("early");
    b.run_for(5 * kFrame);
    uinit();
    b.peer0.send("late");
    b.run_for(4 * kFrame);
    // Read after "late" has arrived, so a count of 5 also shows that none of the later frames was
    // dropped.
    EXPECT_EQ(b.uart0.stats().unrouted_drops, 5u);
    std::string got;
    while (U0LSR & 1) got.push_back(static_cast<char>(U0RBR));
    EXPECT_EQ(got, "late");
}

TEST(Uart, TransmitFifoFullLosesTheByte)
{
    UartBoard b;
    uinit();
    // All 18 writes must fit within one frame time, or the shifter would free a place in the FIFO.
    // 'a' to 'q' are the 17 that fit, and 'r' is lost.
    for (int i = 0; i < 18; ++i) U0THR = 'a' + i;  // one on the wire, 16 queued
    while (!b.uart0.tx_idle()) lpc_idle();
    EXPECT_EQ(b.uart0.stats().tx_lost, 1u);
    EXPECT_EQ(b.peer0.text(), "abcdefghijklmnopq");
}

TEST(Uart, InterruptIdentification)
{
    struct Case {
        const char *what;
        int bytes;
        sim::Ticks after_last;  // time after the last stop bit
        uint32_t iir;
    };
    // Trigger level 4; 3.5 character times of silence make a time-out.
    const Case cases[] = {
        {"nothing received", 0, 0, U::kIirNone},
        {"below trigger", 2, kFrame, U::kIirNone},
        {"below trigger, silent 3 characters", 2, 3 * kFrame, U::kIirNone},
        {"below trigger, silent 4 characters", 2, 4 * kFrame, U::kIirCti},
        {"at trigger", 4, 1, U::kIirRda},
        {"above trigger and silent", 6, 5 * kFrame, U::kIirRda},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UartBoard b;
        uinit();
        // 0x47 enables and clears the FIFOs and selects trigger level 4.
        U0FCR = 0x47;
        U0IER = 1;
        b.peer0.send(std::string(c.bytes, 'x'));
        // The time-out falls at 3.5 * 5120 = 17920 ticks, between the 15360 of the three-character
        // case and the 20480 of the four-character one.
        b.run_for(c.bytes * kFrame + c.after_last);
        uint32_t iir = U0IIR;
        EXPECT_EQ(iir & U::kIirId, c.iir);
        EXPECT_EQ(iir & U::kIirFifos, U::kIirFifos);
        // The time-out code contains the receive-data bit, so a handler that tests this one bit
        // catches both causes.
        EXPECT_EQ((iir & U::kIirRda) != 0, c.iir != U::kIirNone);
    }
}

TEST(Uart, TimeOutClearsOnReadAndThreOnIirRead)
{
    UartBoard b;
    uinit();
    U0FCR = 0x47;
    U0IER = 1;
    b.peer0.send("xy");
    // Two frames to arrive, then four of silence, which is past the time-out.
    b.run_for(6 * kFrame);
    EXPECT_EQ(U0IIR & U::kIirId, U::kIirCti);
    (void)uint32_t(U0RBR);
    EXPECT_EQ(U0IIR & U::kIirId, U::kIirNone);  // one byte left, the silence starts again
    b.run_for(4 * kFrame);
    EXPECT_EQ(U0IIR & U::kIirId, U::kIirCti);

    // THRE: raised when the transmit FIFO is empty and enabled, cleared by
    // the IIR read that shows it.
    (void)uint32_t(U0RBR);
    U0IER = 2;
    EXPECT_EQ(U0IIR & U::kIirId, U::kIirThre);
    // The same read twice gives different answers, so a handler must keep the first value.
    EXPECT_EQ(U0IIR & U::kIirId, U::kIirNone);
    U0THR = 'z';
    while (!b.uart0.tx_idle()) lpc_idle();
    EXPECT_EQ(U0IIR & U::kIirId, U::kIirThre);
}

TEST(Uart, DivisorLatchRedirectsIerAddress)
{
    UartBoard b;
    uinit();
    U0IER = 0;
    U0LCR = 0x83;
    // DLL still holds 32 (0x20) from uinit(), so a 1 in the high byte makes the divisor 0x120.
    U0IER = 1;  // the address of IER is DLM now
    U0LCR = 3;
    EXPECT_EQ(U0IER, 0u);
    EXPECT_EQ(b.uart0.divisor(), 0x120u);
    EXPECT_EQ(b.uart0.divisor_changes().back().second, 0x120u);
    U0IER = 1;
    EXPECT_EQ(b.uart0.divisor(), 0x120u);
    EXPECT_EQ(U0IER, 1u);
}

// UART1 set up as the driver does for the USB controller.
struct Uart1Board : MiniBoard {
    // Counts how often RTS is dropped, then passes the change on; without that call the base
    // endpoint would not learn of it.
    struct Peer : sim::SerialEndpoint {
        using SerialEndpoint::SerialEndpoint;
        int deasserts = 0;
        void on_rts(bool asserted) override
        {
            if (!asserted) ++deasserts;
            SerialEndpoint::on_rts(asserted);
        }
    } peer1{clock, uart1, kBit115200};
    // The default mcr of 0xC2 asserts RTS and turns on both automatic RTS and automatic CTS; 0x02
    // asserts RTS alone.
    explicit Uart1Board(uint32_t mcr = 0xC2, uint32_t fcr = 7)
    {
        uart1.attach(&peer1);
        boot();
        // Function 1 on P0.8 to P0.11: TXD1, RXD1, CTS1 and RTS1. The write replaces the whole
        // register, so UART0's pins are no longer routed.
        PINSEL0 = 0x55u << 16;
        U1FCR = fcr;
        U1LCR = 0x83;
        U1DLL = 32;
        U1DLM = 0;
        U1LCR = 3;
        U1MCR = mcr;
    }
};

TEST(Uart1, AutoCtsHoldsTheTransmitterWithoutLoss)
{
    Uart1Board b;
    b.uart1.set_cts(false);
    // This read also clears the change flag, so the DCTS seen later belongs to CTS coming back.
    EXPECT_EQ(U1MSR & U::kMsrCts, 0u);
    for (char ch : std::string("ABCDE")) U1THR = ch;
    b.run_for(20 * kFrame);
    EXPECT_EQ(b.peer1.text(), "");
    EXPECT_EQ(U1LSR & (U::kLsrThre | U::kLsrTemt), 0u);  // nothing sent: THR and shifter busy

    b.uart1.set_cts(true);
    EXPECT_EQ(U1MSR & (U::kMsrCts | U::kMsrDcts), U::kMsrCts | U::kMsrDcts);
    // Two and a half frames: A and B are out and C is halfway, so C finishes while D and E wait.
    b.run_for(2 * kFrame + kFrame / 2);
    b.uart1.set_cts(false);  // mid-frame: this frame completes, no new one
    b.run_for(20 * kFrame);
    EXPECT_EQ(b.peer1.text(), "ABC");
    b.uart1.set_cts(true);
    b.run_for(20 * kFrame);
    EXPECT_EQ(b.peer1.text(), "ABCDE");
    EXPECT_EQ(b.uart1.stats().tx_lost, 0u);
    // Back to back while CTS allowed it.
    const auto &r = b.peer1.received();
    EXPECT_EQ(r[1].when - r[0].when, kFrame);
}

TEST(Uart1, AutoRtsStopsThePeerBeforeOverrun)
{
    struct Case {
        uint32_t mcr;
        bool overruns;
    };
    // Trigger level 8; a reader slower than the line.
    for (Case c : {Case{0xC2, false}, Case{0x02, true}}) {
        SCOPED_TRACE(c.mcr);
        Uart1Board b(c.mcr, 0x87);
        std::string sent;
        // Forty different characters, so a lost or misplaced byte shows up in the comparison.
        for (int i = 0; i < 40; ++i) sent.push_back(static_cast<char>('0' + i));
        b.peer1.send(sent);
        std::string got;
        // With overruns, got never reaches 40 bytes and the time limit ends the loop. Forty reads
        // need about 94 frame times, well under 200.
        while (got.size() < 40 && b.clock.now() < 200 * kFrame) {
            if (U1LSR & 1) got.push_back(static_cast<char>(U1RBR));
            lpc_spin(3000);  // about 2.3 frame times per byte
        }
        EXPECT_EQ(b.uart1.stats().overruns > 0, c.overruns);
        if (!c.overruns) {
            EXPECT_EQ(got, sent);
            // Shows that flow control really acted, and that the clean result did not come from a
            // reader that kept up.
            EXPECT_GT(b.peer1.deasserts, 0);
        }
    }
}

}  // namespace
