// The LPC2103's memory accelerator between the core and the flash (NXP
// UM10161, chapter "Memory Accelerator Module"): the flash is read in
// 128-bit lines, each read taking MAMTIM processor cycles; three line
// latches hold the prefetched next line, the line of the last branch target
// (branch trail) and the line of the last data read.
//   MAMCR 0, off:     every fetch and data read waits for the flash;
//   MAMCR 1, partial: sequential fetches come from the latches, a branch
//                     target or data read always waits for the flash;
//   MAMCR 2, full:    whatever is latched is served at once.
// A read from the flash costs MAMTIM cycles instead of the core's one: a
// miss adds MAMTIM - 1. A sequential line change stalls only for what the
// prefetch, started when the line before it was entered, has not yet
// done. Counted per block of code (cycles.h gives the stalls inside a
// block); the state carried from block to block is which lines are latched.
// Not modelled: a data read aborting a prefetch under way, the exact cycle
// at which a prefetch begins (the documents give none), code in RAM (no
// waits), MAMTIM 0 (reserved; taken as 1).
#pragma once
#include <cstdint>

#include "cycles.h"

namespace sim::emu {

class Mam {
public:
    // From MAMCR and MAMTIM; a change of the mode empties the latches.
    void configure(uint32_t mamcr, uint32_t mamtim);
    unsigned mode() const { return mode_; }
    unsigned timing() const { return timing_; }

    // Extra cycles of running the flash block `b` (of `instructions`
    // instructions), entered by falling through from the block before it
    // (`sequential`) or by a branch.
    unsigned block(const BlockCost &b, bool sequential);
    // Extra cycles of a data read from flash at addr.
    unsigned data_read(uint32_t addr);

    struct Stats {
        uint64_t fetch_misses = 0, data_misses = 0, stall_cycles = 0;
    };
    const Stats &stats() const { return stats_; }

private:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    unsigned mode_ = 0, timing_ = 7;
    uint32_t current_ = kNone, branch_ = kNone, data_ = kNone;
    Stats stats_;
};

}  // namespace sim::emu
