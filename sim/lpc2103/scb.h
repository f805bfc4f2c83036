// System control block: PLL (feed sequence, lock delay, connect), memory
// accelerator, VPB divider, power control and the fast-GPIO select. Every
// change of the clocks reaches the Clock as whole ticks of 1/58.9824 MHz.
// Not modelled: power-down and idle modes (PCON is stored only), the
// external interrupt pins (EXTINT and friends are stored only), the memory
// map switch. The accelerator's flash timing is the CPU emulator's part
// (emu/mam.h): it reads MAMCR and MAMTIM here.
#pragma once
#include <cstdint>

#include "clock.h"
#include "device.h"
#include "regmap.h"

namespace sim {

class Scb : public Device {
public:
    static constexpr uint32_t kCrystalHz = 14'745'600;
    static constexpr Ticks kLockTicks = 5898;  // 100 us

    // Register bits.
    static constexpr uint32_t kMamcrFull = 2;  // MAMCR modes: 0 off, 1 partial, 2 full
    static constexpr uint32_t kMamtimMin = 1, kMamtimMax = 7;
    static constexpr uint32_t kPllconPlle = 0x01, kPllconPllc = 0x02;
    static constexpr uint32_t kPllcfgMsel = 0x1F, kPllcfgPsel = 0x60, kPllcfgMask = 0x7F;
    static constexpr int kPllcfgPselShift = 5;
    static constexpr uint32_t kPllstatPlle = 1u << 8, kPllstatPllc = 1u << 9, kPllstatPlock = 1u << 10;
    static constexpr uint32_t kFeed1 = 0xAA, kFeed2 = 0x55;
    static constexpr uint32_t kVpbdivMask = 0x3, kMemmapMask = 0x3;
    static constexpr uint32_t kScsGpio0m = 0x01;

    explicit Scb(Clock &clock);

    uint64_t read(uint32_t offset) override;
    void write(uint32_t offset, uint64_t value) override;
    std::string reg_name(uint32_t offset) const override { return map_.name(offset); }
    bool read_takes(uint32_t offset) const override { return map_.read_takes(offset); }

    bool fast_gpio() const { return st_.scs & kScsGpio0m; }
    bool pll_locked() const { return st_.locked; }
    bool pll_connected() const { return (st_.con & (kPllconPlle | kPllconPllc)) == (kPllconPlle | kPllconPllc); }
    uint32_t cclk_hz() const;
    uint32_t mamcr() const { return st_.mamcr; }
    uint32_t mamtim() const { return st_.mamtim; }
    // Counts writes to MAMCR and MAMTIM.
    uint64_t mam_writes() const { return mam_writes_; }

private:
    void feed();
    void update();

    struct State {
        uint32_t mamcr = 0, mamtim = kMamtimMax;
        uint32_t con = 0, cfg = 0;          // in force since the last feed
        uint32_t con_w = 0, cfg_w = 0;      // written, waiting for a feed
        bool feed_open = false;             // 0xAA seen, 0x55 must follow
        bool locked = false;
        Clock::EventId lock_event = 0;
        uint32_t pcon = 0, pconp = 0x001817BE, vpbdiv = 0, scs = 0;
        uint32_t extint = 0, extwake = 0, extmode = 0, extpolar = 0, rsid = 1, memmap = 0;
    };

    Clock &clock_;
    RegMap map_;
    State st_;
    uint64_t mam_writes_ = 0;
};

}  // namespace sim
