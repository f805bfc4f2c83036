// A small board for the peripheral tests: the chip's models on one bus and
// a host processor, so test code drives them through the firmware's
// register names exactly as the firmware does.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "board_map.h"
#include "bus.h"
#include "clock.h"
#include "hostcpu.h"
#include "lpc2103.h"
#include "startup.h"
#include "uart.h"
#include "lpc2103/gpio.h"
#include "lpc2103/pinconnect.h"
#include "lpc2103/rtc.h"
#include "lpc2103/scb.h"
#include "lpc2103/ssp.h"
#include "lpc2103/timer.h"
#include "lpc2103/uart.h"
#include "lpc2103/vic.h"

// Registers the firmware does not name but the tests need.
#define VICSoftInt      LPC_REG(0xFFFFF018u)
#define VICSoftIntClear LPC_REG(0xFFFFF01Cu)
#define U0SCR           LPC_REG(0xE000C01Cu)
#define U1SCR           LPC_REG(0xE001001Cu)
#define SSPRIS          LPC_REG(0xE0068018u)
#define RTC_DOW         LPC_REG(0xE0024030u)
#define RTC_DOY         LPC_REG(0xE0024034u)

struct MiniBoard {
    sim::Clock clock;
    sim::Bus bus{clock};
    sim::Vic vic{clock};
    sim::Scb scb{clock};
    sim::PinConnect pins;
    sim::FastGpio gpio{clock, scb, pins};
    sim::Uart uart0{clock, vic, irq(sim::Block::Uart0), 0, pins};
    sim::Uart uart1{clock, vic, irq(sim::Block::Uart1), 1, pins};
    sim::Timer timer2{clock, vic, irq(sim::Block::Timer2), 2};
    sim::Timer timer3{clock, vic, irq(sim::Block::Timer3), 3};
    sim::Rtc rtc{clock};
    sim::Ssp ssp{clock, pins};
    sim::HostCpu cpu{clock, bus, vic};

    MiniBoard()
    {
        sim::map_blocks(bus, [this](sim::Block b) -> sim::Device & {
            switch (b) {
            case sim::Block::Scb: return scb;
            case sim::Block::PinConnect: return pins;
            case sim::Block::FastGpio: return gpio;
            case sim::Block::Vic: return vic;
            case sim::Block::Uart0: return uart0;
            case sim::Block::Uart1: return uart1;
            case sim::Block::Timer2: return timer2;
            case sim::Block::Timer3: return timer3;
            case sim::Block::Rtc: return rtc;
            case sim::Block::Ssp: break;
            }
            return ssp;
        });
    }

    // The reset code's clock set-up, then fast GPIO as main sets it.
    static void boot()
    {
        lpc_clock_start();
        SCS = SCS_GPIO0M;
    }

    void run_for(sim::Ticks t) { clock.advance(t); }

    static int irq(sim::Block b) { return sim::block_info(b).irq; }
};

// Expects `fn` to stop the run with a Fault whose message holds every one
// of `parts`.
template <class F>
void expect_fault(F &&fn, std::initializer_list<const char *> parts)
{
    try {
        fn();
        ADD_FAILURE() << "no fault";
    } catch (const sim::Fault &f) {
        std::string m = f.what();
        for (const char *p : parts) EXPECT_NE(m.find(p), std::string::npos) << "'" << p << "' missing in: " << m;
    }
}
