// Real-time clock counting whole seconds of virtual time from its 32 kHz
// oscillator (CCR bits 0 and 4), with the Gregorian calendar, and the four
// battery-backed words at 0x40..0x4C. The reserved high bits of the time
// registers read as ones. The state can be kept in a file across runs.
// Not modelled: the interrupts (ILR, CIIR, AMR and the alarm registers are
// stored only; the block has no interrupt line here), counting from the
// PCLK prescaler (PREINT/PREFRAC stored only), the test bits of CCR.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "clock.h"
#include "device.h"
#include <optional>

#include "regmap.h"

namespace sim {

struct RtcState {
    uint32_t sec = 0, min = 0, hour = 0, dom = 1, dow = 0, doy = 1, month = 1, year = 2012;
    uint32_t ccr = 0;
    std::array<uint32_t, 4> gp{};  // words at 0x40, 0x44 (file counter), 0x48, 0x4C
    bool operator==(const RtcState &) const = default;
};

class Rtc : public Device {
public:
    static constexpr Ticks kSecond = 58'982'400;

    // Register bits: clock control, and the width of each time field.
    static constexpr uint32_t kCcrClkEn = 0x01, kCcrCtcRst = 0x02, kCcrClkSrc = 0x10, kCcrMask = 0x13;
    static constexpr uint32_t kSecMask = 0x3F, kMinMask = 0x3F, kHourMask = 0x1F, kDomMask = 0x1F, kDowMask = 0x7,
                              kDoyMask = 0x1FF, kMonthMask = 0xF, kYearMask = 0xFFF;
    static constexpr uint32_t kCiirMask = 0xFF, kAmrMask = 0xFF, kPreintMask = 0x1FFF, kPrefracMask = 0x7FFF;
    static constexpr uint32_t kCtcMask = 0x7FFF;  // 32 kHz counter, from bit 1

    explicit Rtc(Clock &clock);

    uint64_t read(uint32_t offset) override;
    void write(uint32_t offset, uint64_t value) override;
    std::string reg_name(uint32_t offset) const override { return map_.name(offset); }
    bool read_takes(uint32_t offset) const override { return map_.read_takes(offset); }

    // A missing file gives 01.01.2012 00:00:00 and counter 0; save() then
    // creates it. A file that cannot be read as a state throws.
    void load_or_create(const std::string &path);
    // Replaces the file whole (a new file renamed over it), so a run cut
    // short never leaves half a state.
    void save(const std::string &path) const;
    // "key value" lines, each key at most once, each value a decimal number
    // the register can hold; keys left out keep the power-on values. nullopt
    // with "LINE: why" in `error` otherwise.
    static std::optional<RtcState> parse_state(const std::string &text, std::string &error);
    RtcState state() const;
    void set_state(const RtcState &s);

    static uint32_t days_in_month(uint32_t month, uint32_t year);

private:
    bool running() const { return (st_.t.ccr & (kCcrClkEn | kCcrClkSrc)) == (kCcrClkEn | kCcrClkSrc); }
    void sync();

    struct State {
        RtcState t;
        Ticks base = 0;  // start of the current second while running
        uint32_t ilr = 0, ciir = 0, amr = 0, preint = 0, prefrac = 0;
        std::array<uint32_t, 8> alarm{};
    };

    Clock &clock_;
    RegMap map_;
    State st_;
};

}  // namespace sim
