// The host build's processor: firmware code runs natively and reaches the
// board only through the register seam. Every register access costs a fixed
// number of peripheral cycles, an idle hint jumps to the next scheduled
// event, and pending interrupts are taken at those points exactly as the core
// would take them: only when the controller asserts IRQ, never nested.
#pragma once
#include <cstdint>

#include "bus.h"
#include "clock.h"
#include "links.h"

namespace sim {

class HostCpu {
public:
    // Peripheral cycles per register access (a guess of the order of the
    // chip's bus; the console is paced by its timer, not by this figure).
    static constexpr Ticks kAccessCycles = 16;
    static constexpr Ticks kIrqEntryCycles = 24;
    static constexpr Ticks kSpinCycles = 4;  // per empty loop iteration

    HostCpu(Clock &clock, Bus &bus, IrqSource &irq);
    ~HostCpu();

    static HostCpu *current();

    uint32_t read(uint32_t addr);
    void write(uint32_t addr, uintptr_t value);
    void idle();
    void spin(uint32_t n);
    // Processor cycles of straight-line code; interrupts are taken meanwhile.
    void wait_cycles(Ticks cycles);

    bool in_irq() const { return in_irq_; }
    uint64_t irqs_taken() const { return irqs_; }

private:
    void step(Ticks cost);
    void take_irq();
    Clock &clock_;
    Bus &bus_;
    IrqSource &irq_;
    bool in_irq_ = false;
    uint64_t irqs_ = 0;
    HostCpu *prev_;
};

}  // namespace sim
