// The board map: the chip's peripheral blocks and the board's pins, each
// written once. The board, the host processor, the tests' small boards and
// the devices read them from here.
#pragma once
#include <cstdint>

#include "bus.h"

namespace sim {

// The chip's blocks the board models.
enum class Block { Scb, PinConnect, FastGpio, Vic, Uart0, Uart1, Timer2, Timer3, Rtc, Ssp };

// Which bus a block sits on: its accesses wait that bus's cycles.
enum class BusKind { Vpb, Ahb, Local };

struct BlockInfo {
    Block block;
    const char *name;  // in the bus's messages
    uint32_t base, size;
    BusKind bus;
    unsigned wait;     // extra processor cycles of an access (ARM image)
    int irq;           // interrupt controller source, kNoIrq where the model raises none
};

constexpr int kNoIrq = -1;

// Extra cycles of an access, by bus: the VPB's a guess (no document gives
// it; the ARM image's --vpb-wait replaces it, 2 to 16 are tried), the VIC's
// on the AHB a guess, the fast GPIO on the local bus none.
constexpr unsigned kVpbWait = 5, kAhbWait = 1, kLocalWait = 0;

inline constexpr BlockInfo kBlocks[] = {
    {Block::Scb, "system control", 0xE01FC000u, 0x4000, BusKind::Vpb, kVpbWait, kNoIrq},
    {Block::PinConnect, "pin connect", 0xE002C000u, 0x4000, BusKind::Vpb, kVpbWait, kNoIrq},
    {Block::FastGpio, "fast GPIO", 0x3FFFC000u, 0x4000, BusKind::Local, kLocalWait, kNoIrq},
    {Block::Vic, "VIC", 0xFFFFF000u, 0x1000, BusKind::Ahb, kAhbWait, kNoIrq},
    {Block::Uart0, "UART0", 0xE000C000u, 0x4000, BusKind::Vpb, kVpbWait, 6},
    {Block::Uart1, "UART1", 0xE0010000u, 0x4000, BusKind::Vpb, kVpbWait, 7},
    {Block::Timer2, "timer 2", 0xE0070000u, 0x4000, BusKind::Vpb, kVpbWait, 26},
    {Block::Timer3, "timer 3", 0xE0074000u, 0x4000, BusKind::Vpb, kVpbWait, 27},
    {Block::Rtc, "RTC", 0xE0024000u, 0x4000, BusKind::Vpb, kVpbWait, kNoIrq},
    {Block::Ssp, "SSP", 0xE0068000u, 0x4000, BusKind::Vpb, kVpbWait, kNoIrq},
};

constexpr const BlockInfo &block_info(Block b)
{
    for (const BlockInfo &i : kBlocks)
        if (i.block == b) return i;
    return kBlocks[0];  // every Block has a row
}

// The board's pins: what each one is wired to.
enum class Pin {
    Txd0, Rxd0, Txd1, Rxd1, Sck1, Miso1, Mosi1, CardCs, Console, LampErr, LampAct,
    VincReset, VincProg, CardDetect, Button1, Button2, Button3,
};

struct PinInfo {
    Pin pin;
    int number;        // P0.n
    int function;      // PINSEL function it needs (0: GPIO)
    const char *signal;
    const char *wired_to;
};

inline constexpr PinInfo kPins[] = {
    {Pin::Txd0, 0, 1, "TXD0", "the instrument's receive line"},
    {Pin::Rxd0, 1, 1, "RXD0", "the instrument's transmit line"},
    {Pin::Txd1, 8, 1, "TXD1", "the USB controller's receive line"},
    {Pin::Rxd1, 9, 1, "RXD1", "the USB controller's transmit line"},
    {Pin::Sck1, 14, 2, "SCK1", "the card's clock"},
    {Pin::Miso1, 19, 1, "MISO1", "the card's data out"},
    {Pin::Mosi1, 20, 1, "MOSI1", "the card's data in"},
    {Pin::CardCs, 21, 0, "card CS", "the card's chip select (low: selected)"},
    {Pin::Console, 16, 0, "console", "the debug console's line and the medium lamp"},
    {Pin::LampErr, 17, 0, "update-failed lamp", "the update-failed lamp"},
    {Pin::LampAct, 18, 0, "activity lamp", "the activity lamp"},
    {Pin::VincReset, 25, 0, "USB reset", "the USB controller's reset (low: in reset)"},
    {Pin::VincProg, 26, 0, "USB prog", "the USB controller's programming-mode input"},
    {Pin::CardDetect, 28, 0, "card detect", "the socket's card-detect switch (low: card in)"},
    {Pin::Button1, 31, 0, "button 1", "push button 1"},
    {Pin::Button2, 29, 0, "button 2", "push button 2"},
    {Pin::Button3, 30, 0, "button 3", "push button 3"},
};

constexpr const PinInfo &pin_info(Pin p)
{
    for (const PinInfo &i : kPins)
        if (i.pin == p) return i;
    return kPins[0];  // every Pin has a row
}

constexpr int pin_number(Pin p) { return pin_info(p).number; }

// Maps every block onto `bus`; `model(block)` gives the Device of a block.
template <class F>
void map_blocks(Bus &bus, F &&model)
{
    for (const BlockInfo &i : kBlocks) bus.map(i.base, i.size, model(i.block), i.name);
}

}  // namespace sim
