// The controller on the chip's UART1 model, driven through its registers:
// automatic CTS flow control holds the transmitter while the stick writes,
// and nothing is lost on the way to the stick.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "devices/vinculum.h"
#include "lpc2103/pinconnect.h"
#include "lpc2103/uart.h"

namespace {

constexpr uint32_t THR = 0x00, DLL = 0x00, DLM = 0x04, FCR = 0x08, LCR = 0x0C, MCR = 0x10, LSR = 0x14;

struct NoIrq : sim::IrqSink {
    void set_line(int, bool) override {}
};

struct Link : ::testing::Test {
    sim::Clock clock;
    NoIrq irq;
    sim::PinConnect pins;
    sim::Uart uart{clock, irq, 7, 1, pins};
    sim::Vinculum vinc{clock, uart};
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("device_tests_V_" + std::to_string(::getpid())) / "uart_link";

    void SetUp() override
    {
        clock.set_clocks(1, 1);
        std::filesystem::remove_all(dir);
        vinc.set_stick_dir(dir);
        uart.attach(&vinc);
        pins.write(0x00, 0x550000);  // PINSEL0: TXD1, RXD1, RTS1, CTS1
        divisor(384);
        uart.write(FCR, 0x07);
        uart.write(MCR, 0xC2);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(dir);
        std::error_code ec;
        std::filesystem::remove(dir.parent_path(), ec);  // once empty
    }

    void divisor(uint32_t d)
    {
        uart.write(LCR, 0x83);
        uart.write(DLL, d & 0xFF);
        uart.write(DLM, d >> 8);
        uart.write(LCR, 0x03);
    }
    void put(uint8_t c)
    {
        while (!(uart.read(LSR) & sim::Uart::kLsrThre)) clock.advance(16);
        uart.write(THR, c);
    }
    void put(const std::vector<uint8_t> &v)
    {
        for (uint8_t c : v) put(c);
    }
    // Reply bytes until the line has been quiet for 20 ms after the first
    // (which may take up to a second).
    std::string replies()
    {
        std::string s;
        for (int quiet = 0; quiet < (s.empty() ? 100'000 : 2000);) {
            if (uart.read(LSR) & sim::Uart::kLsrRdr) {
                s.push_back(static_cast<char>(uart.read(0x00)));
                quiet = 0;
            } else {
                clock.advance(590);
                ++quiet;
            }
        }
        return s;
    }
};

TEST_F(Link, BringUpThenAFileThroughAutoCts)
{
    vinc.plug(true);
    vinc.on_pin(sim::Vinculum::kPinProg, true, clock.now());
    vinc.on_pin(sim::Vinculum::kPinReset, true, clock.now());
    EXPECT_EQ(replies(), sim::Vinculum::kSignOn);
    EXPECT_EQ(replies(), sim::Vinculum::kDetected);
    put({'S', 'C', 'S', 0x0D});
    EXPECT_EQ(replies(), ">\r");
    put({0x14, 0x20, 0x03, 0x80, 0x00, 0x0D});
    // The first prompt at 9600; the second arrives at 921600 while the
    // UART is still at 9600 and shows as garbage unless the divisor moves
    // in time, as the driver does after two bytes.
    std::string first;
    while (first.size() < 2) {
        if (uart.read(LSR) & sim::Uart::kLsrRdr)
            first.push_back(static_cast<char>(uart.read(0x00)));
        else
            clock.advance(64);
    }
    divisor(4);
    EXPECT_EQ(first, ">\r");
    EXPECT_EQ(replies(), ">\r");

    std::vector<uint8_t> data(100'000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5 + (i >> 9));
    put({0x09, 0x20, 'W', '.', 'B', 'M', 'P', 0x0D});
    EXPECT_EQ(replies(), ">\r");
    put({0x08, 0x20, 0x00, 0x01, 0x86, 0xA0, 0x0D});
    put(data);
    EXPECT_EQ(replies(), ">\r");
    put({0x0A, 0x20, 'W', '.', 'B', 'M', 'P', 0x0D});
    EXPECT_EQ(replies(), ">\r");

    std::ifstream f(dir / "W.BMP", std::ios::binary);
    std::vector<uint8_t> stored{std::istreambuf_iterator<char>(f), {}};
    EXPECT_EQ(stored, data);
    EXPECT_GT(vinc.counters().cts_drops, 100u);
    EXPECT_EQ(vinc.counters().lost_bytes, 0u);
    EXPECT_EQ(vinc.counters().wrong_rate, 0u);
    EXPECT_EQ(uart.stats().framing_errors, 0u);
}

}  // namespace
