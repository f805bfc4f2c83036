#include "mam.h"

namespace sim::emu {

void Mam::configure(uint32_t mamcr, uint32_t mamtim)
{
    unsigned mode = mamcr & 3;
    if (mode == 3) mode = 0;  // reserved
    unsigned t = mamtim & 7;
    if (t == 0) t = 1;
    if (mode != mode_) current_ = branch_ = data_ = kNone;
    mode_ = mode;
    timing_ = t;
}

unsigned Mam::block(const BlockCost &b, bool sequential)
{
    unsigned miss = timing_ - 1, extra = 0;
    if (mode_ == 0) {
        extra = b.instructions * miss;
    } else {
        bool latched = b.first_line == current_ || b.first_line == current_ + 1 ||
                       (mode_ == 2 && !sequential && b.first_line == branch_);
        if (sequential ? !latched : (mode_ == 1 || !latched)) {
            extra = miss;
            ++stats_.fetch_misses;
            if (!sequential) branch_ = b.first_line;
        }
        extra += b.seq_stall[timing_];
    }
    current_ = b.last_line;
    stats_.stall_cycles += extra;
    return extra;
}

unsigned Mam::data_read(uint32_t addr)
{
    uint32_t line = addr >> kLineShift;
    if (mode_ == 2 && line == data_) return 0;
    data_ = line;
    ++stats_.data_misses;
    stats_.stall_cycles += timing_ - 1;
    return timing_ - 1;
}

}  // namespace sim::emu
