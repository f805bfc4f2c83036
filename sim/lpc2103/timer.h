// 16-bit timer/counter (timers 2 and 3 of the chip) in timer mode. TC is
// derived from the clock when read; one event is scheduled for the next
// match that interrupts, resets or stops, none while every match to come
// would only reset the count (a flag already set stays set): the count
// follows from the clock when read. A match sets its IR bit when its
// interrupt is enabled; the line is high while any IR bit is set. A reset
// on match takes the count to 0 at the next increment (the match value lasts
// one count), together with stop it takes it to 0 at once. Not modelled:
// counter mode, capture inputs, external match outputs and PWM (only their
// reset values are accepted), a change of PCLK while the timer runs.
#pragma once
#include <array>
#include <cstdint>

#include "clock.h"
#include "device.h"
#include "links.h"
#include "regmap.h"

namespace sim {

class Timer : public Device {
public:
    // Register bits. Match control has three bits a match register, match n
    // at bit 3n.
    static constexpr uint32_t kIrMask = 0x7F;  // MR0..3, CR0..2
    static constexpr uint32_t kTcrEnable = 0x01, kTcrReset = 0x02;
    static constexpr uint32_t kMcrInterrupt = 0x1, kMcrReset = 0x2, kMcrStop = 0x4, kMcrMask = 0xFFF;
    static constexpr int kMcrBitsPerMatch = 3;
    static constexpr uint32_t kCcrMask = 0x1FF, kEmrOutputs = 0xFF0, kEmrMask = 0x0F;
    static constexpr uint32_t kCtcrMode = 0x3, kPwmconMask = 0x0F;
    static constexpr uint32_t kCountMask = 0xFFFF;  // 16-bit TC, PR, PC and MR

    Timer(Clock &clock, IrqSink &irq, int source, int index);
    ~Timer() override;

    uint64_t read(uint32_t offset) override;
    void write(uint32_t offset, uint64_t value) override;
    std::string reg_name(uint32_t offset) const override { return map_.name(offset); }
    bool read_takes(uint32_t offset) const override { return map_.read_takes(offset); }

    uint32_t tc() { sync(); return st_.tc; }
    bool running() const { return st_.tcr & kTcrEnable; }
    uint64_t matches() const { return matches_; }
    // Writes to IR that cleared a set flag: the firmware took a match.
    uint64_t matches_taken() const { return taken_; }

private:
    bool counting() const { return (st_.tcr & (kTcrEnable | kTcrReset)) == kTcrEnable; }
    bool action(int n) const { return (st_.mcr >> (kMcrBitsPerMatch * n)) & (kMcrInterrupt | kMcrReset | kMcrStop); }
    bool reset_pending() const;
    void match_at_tc();
    void skip_periods(uint64_t &incs);
    bool silent() const;
    void sync();
    void reschedule();
    void update();

    struct State {
        uint32_t ir = 0, tcr = 0, tc = 0, pr = 0, pc = 0, mcr = 0;
        std::array<uint32_t, 4> mr{};
        uint32_t ccr = 0, emr = 0, ctcr = 0, pwmcon = 0;
        Ticks base = 0;  // time at which tc/pc were last brought up to date
    };

    Clock &clock_;
    IrqSink &irq_;
    int source_;
    RegMap map_;
    State st_;
    Clock::EventId event_ = 0;
    uint64_t matches_ = 0, taken_ = 0;
};

}  // namespace sim
