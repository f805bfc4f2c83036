// SSP as SPI master: 4..16-bit frames, 8-frame transmit and receive FIFOs,
// serial clock PCLK / (CPSDVSR * (SCR + 1)); a frame lasts its bits of that
// clock, and at its end the slave's answer goes into the receive FIFO. The
// slave takes bytes: a 16-bit frame is two of them, the high one first,
// each exchanged when its last bit has gone (frames of 9 to 15 bits are
// refused).
// With clock phase 0 the SSP pulses its frame select between two frames:
// a frame that follows another starts a gap later (set_frame_gap, in bit
// times; how long is documented nowhere, 0 to 1.5 are tried). Not
// modelled: the TI and Microwire formats, slave mode, loop-back, DMA, the
// interrupt line (RIS and MIS are kept, the receive time-out is never
// raised), the clock polarity (stored only).
#pragma once
#include <cstdint>
#include <deque>

#include "clock.h"
#include "device.h"
#include "links.h"
#include "pinconnect.h"
#include "regmap.h"

namespace sim {

class Ssp : public Device {
public:
    static constexpr size_t kFifo = 8;

    // Register bits.
    static constexpr uint32_t kCr0Dss = 0x0F, kCr0Frf = 0x30, kCr0Cpol = 0x40, kCr0Cpha = 0x80;
    static constexpr int kCr0ScrShift = 8;
    static constexpr uint32_t kCr1Lbm = 0x01, kCr1Sse = 0x02, kCr1Ms = 0x04, kCr1Mask = 0x0F;
    static constexpr uint32_t kSrTfe = 0x01, kSrTnf = 0x02, kSrRne = 0x04, kSrRff = 0x08, kSrBsy = 0x10;
    static constexpr uint32_t kRisRor = 0x01, kRisRt = 0x02, kRisRx = 0x04, kRisTx = 0x08, kImscMask = 0x0F;
    static constexpr uint32_t kIcrRor = 0x01;
    static constexpr uint32_t kDmacrRx = 0x01, kDmacrTx = 0x02;

    Ssp(Clock &clock, const PinConnect &pins);
    ~Ssp() override;

    uint64_t read(uint32_t offset) override;
    void write(uint32_t offset, uint64_t value) override;
    std::string reg_name(uint32_t offset) const override { return map_.name(offset); }
    bool read_takes(uint32_t offset) const override { return map_.read_takes(offset); }

    void attach(SpiSlave *slave) { slave_ = slave; }
    // Bit times between back-to-back frames with clock phase 0.
    void set_frame_gap(double bits) { gap_bits_ = bits; }
    bool busy() const { return st_.busy || !st_.tx.empty(); }
    // Peripheral cycles per bit (CPSDVSR * (SCR + 1)).
    uint32_t cycles_per_bit() const { return st_.cpsr * (((st_.cr0 >> kCr0ScrShift) & 0xFF) + 1); }

    struct Stats {
        uint64_t frames = 0;     // frames exchanged
        Ticks busy_ticks = 0;    // time spent shifting
        uint64_t tx_lost = 0;    // DR written with the transmit FIFO full
        uint64_t rx_lost = 0;    // answers lost to a full receive FIFO
    };
    const Stats &stats() const { return stats_; }
    uint64_t frames() const { return stats_.frames; }

private:
    int bits() const { return static_cast<int>(st_.cr0 & kCr0Dss) + 1; }  // DSS + 1
    bool enabled() const { return st_.cr1 & kCr1Sse; }
    void start_frame();
    void first_byte();
    void end_frame();
    uint32_t ris() const;

    struct State {
        uint32_t cr0 = 0, cr1 = 0, cpsr = 0, imsc = 0, dmacr = 0;
        std::deque<uint16_t> tx, rx;
        bool busy = false;
        uint16_t shift = 0;
        int frame_bits = 8;     // of the frame on the wire
        uint8_t high = 0xFF;    // a 16-bit frame: the answer to its first byte
        bool overrun = false;
        uint16_t last_read = 0;
    };

    Clock &clock_;
    const PinConnect &pins_;
    SpiSlave *slave_ = nullptr;
    RegMap map_;
    State st_;
    Stats stats_;
    Clock::EventId event_ = 0;
    double gap_bits_ = 0;
};

}  // namespace sim
