// UART0/UART1 (16550-like): divisor latch, 16-byte receive and transmit
// FIFOs, IER/IIR/LSR with the receive line status, receive data, character
// time-out and THRE interrupts, and on UART1 the modem control with manual
// and automatic RTS/CTS. Line speed is real: a frame occupies the wire for
// its bit times, and a frame from a peer whose bit time does not match is
// stored garbled with a framing error. Not modelled: parity and break (the
// frame format is taken to match the peer's), the fractional divider (only
// DIVADDVAL 0), auto-baud, loop-back, IrDA, DSR/DCD/RI inputs.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "board_map.h"
#include "clock.h"
#include "device.h"
#include "links.h"
#include "pinconnect.h"
#include "regmap.h"

namespace sim {

class Uart : public Device, public SerialPort {
public:
    static constexpr size_t kFifo = 16;

    // Register bits.
    static constexpr uint32_t kIerRbr = 0x01, kIerThre = 0x02, kIerRls = 0x04, kIerMs = 0x08;
    static constexpr uint32_t kIerMask0 = 0x307, kIerMask1 = 0x38F;  // writable on UART0, UART1
    static constexpr uint32_t kIirNone = 0x01;                       // no interrupt pending
    static constexpr uint32_t kIirRls = 0x6, kIirRda = 0x4, kIirCti = 0xC, kIirThre = 0x2, kIirModem = 0x0;
    static constexpr uint32_t kIirId = 0x0F, kIirFifos = 0xC0;
    static constexpr uint32_t kFcrEnable = 0x01, kFcrRxReset = 0x02, kFcrTxReset = 0x04;
    static constexpr int kFcrTriggerShift = 6;
    static constexpr uint32_t kLcrWordLength = 0x03, kLcrStop2 = 0x04, kLcrParity = 0x08, kLcrDlab = 0x80;
    static constexpr uint32_t kMcrRts = 0x02, kMcrLoop = 0x10, kMcrRtsEn = 0x40, kMcrCtsEn = 0x80;
    static constexpr uint32_t kMcrMask = 0xC3;
    static constexpr uint32_t kLsrRdr = 0x01, kLsrOe = 0x02, kLsrFe = 0x08, kLsrThre = 0x20, kLsrTemt = 0x40,
                              kLsrRxfe = 0x80;
    static constexpr uint32_t kMsrDcts = 0x01, kMsrCts = 0x10;
    static constexpr uint32_t kAcrStart = 0x01, kAcrMask = 0x307;
    static constexpr uint32_t kFdrDivAddVal = 0x0F, kFdrMulVal = 0xF0;
    static constexpr uint32_t kTerTxEn = 0x80;

    Uart(Clock &clock, IrqSink &irq, int source, int index, const PinConnect &pins);
    ~Uart() override;

    uint64_t read(uint32_t offset) override;
    void write(uint32_t offset, uint64_t value) override;
    std::string reg_name(uint32_t offset) const override;
    bool read_takes(uint32_t offset) const override { return map_.read_takes(offset); }

    // SerialPort
    void receive_frame(uint8_t byte, Ticks sender_bit_time) override;
    void set_cts(bool asserted) override;
    bool rts_asserted() const override { return st_.rts; }
    Ticks bit_time() const override { return Ticks(16) * divisor() * clock_.pclk(); }

    void attach(SerialPeer *peer) { peer_ = peer; }
    bool tx_idle() const { return st_.tx.empty() && !st_.shifting; }
    uint32_t divisor() const { return (st_.dlm << 8) | st_.dll; }
    size_t rx_count() const { return st_.rx.size(); }

    struct Stats {
        uint64_t frames_sent = 0, frames_received = 0, framing_errors = 0, overruns = 0;
        uint64_t tx_lost = 0;         // THR written with the transmit FIFO full
        uint64_t unrouted_drops = 0;  // frames that arrived while RXD was not routed
    };
    const Stats &stats() const { return stats_; }
    // Every change of the divisor: time and new value.
    const std::vector<std::pair<Ticks, uint32_t>> &divisor_changes() const { return divisor_log_; }

private:
    struct RxByte {
        uint8_t byte;
        bool fe;
    };
    bool routed(const PinInfo &p) const { return pins_.function(p.number) == p.function; }
    int frame_bits() const;
    size_t trigger() const;
    uint8_t iir_id() const;
    void set_divisor(uint32_t dll, uint32_t dlm);
    void start_frame();  // starts the next frame when the transmitter may
    void end_frame();
    void restart_timeout();
    void reveal_head();
    void update();

    struct State {
        std::deque<RxByte> rx;
        std::deque<uint8_t> tx;
        bool shifting = false;   // a frame is on the wire
        uint8_t shift = 0;
        uint32_t ier = 0, lcr = 0, mcr = 0, scr = 0, acr = 0, fdr = 0x10, ter = kTerTxEn;
        uint32_t dll = 1, dlm = 0;
        bool fifo_on = false;
        uint32_t fcr_trigger = 0;  // FCR bits 7:6
        bool oe = false, fe = false;  // line status, cleared by reading LSR
        bool thre_int = false;        // THRE interrupt pending
        bool timeout = false;         // character time-out pending
        bool cts = true, rts = false;
        uint32_t msr_delta = 0;
        uint8_t last_read = 0;
    };

    Clock &clock_;
    IrqSink &irq_;
    int source_;
    int index_;
    const PinConnect &pins_;
    SerialPeer *peer_ = nullptr;
    RegMap map_;
    State st_;
    Stats stats_;
    std::vector<std::pair<Ticks, uint32_t>> divisor_log_;
    Clock::EventId tx_event_ = 0, timeout_event_ = 0;
    std::string name_;
    const PinInfo &txd_, &rxd_;
};

}  // namespace sim
