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
#include <array>
#include <cstdint>

#include "cycles.h"

namespace sim::emu {

// A block's literal-pool reads as the data latch sees them: the first and
// last line read, how many reads, and how many of them read another line
// than the read before them in the block.
struct LiteralReads {
    uint32_t first = 0, last = 0;
    uint16_t count = 0, changes = 0;
};
LiteralReads literal_reads(const BlockCost &b);

class Mam {
public:
    // From MAMCR and MAMTIM; a change of the mode empties the latches.
    void configure(uint32_t mamcr, uint32_t mamtim);
    unsigned mode() const { return mode_; }
    unsigned timing() const { return timing_; }

    // Extra cycles of running the flash block `b` (of `instructions`
    // instructions), entered by falling through from the block before it
    // (`sequential`) or by a branch.
    unsigned block(const BlockCost &b, bool sequential)
    {
        return block(b.first_line, b.last_line, b.instructions, b.seq_stall, sequential);
    }
    unsigned block(uint32_t first_line, uint32_t last_line, uint32_t instructions,
                   const std::array<uint16_t, 8> &seq_stall, bool sequential)
    {
        unsigned miss = timing_ - 1, extra = 0;
        if (mode_ == 0) {
            extra = instructions * miss;
        } else {
            bool latched = first_line == current_ || first_line == current_ + 1 ||
                           (mode_ == 2 && !sequential && first_line == branch_);
            if (sequential ? !latched : (mode_ == 1 || !latched)) {
                extra = miss;
                ++stats_.fetch_misses;
                if (!sequential) branch_ = first_line;
            }
            extra += seq_stall[timing_];
        }
        current_ = last_line;
        stats_.stall_cycles += extra;
        return extra;
    }
    // Extra cycles of a data read from flash at addr.
    unsigned data_read(uint32_t addr);
    // Extra cycles of a block's literal reads: as many data_read()s.
    unsigned literals(const LiteralReads &l)
    {
        if (!l.count) return 0;
        unsigned misses = mode_ == 2 ? (l.first != data_) + l.changes : l.count;
        data_ = l.last;
        stats_.data_misses += misses;
        unsigned extra = misses * (timing_ - 1);
        stats_.stall_cycles += extra;
        return extra;
    }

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
