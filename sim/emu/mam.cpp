/*
 * Applies MAMCR and MAMTIM to the latch model, condenses a block's literal lines into a
 * LiteralReads for Mam::literals(), and charges single data reads.
 */
#include "mam.h"

#include <cstddef>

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

LiteralReads literal_reads(const BlockCost &b)
{
    LiteralReads l;
    const auto &lines = b.literal_lines;
    if (lines.empty()) return l;
    l.first = lines.front();
    l.last = lines.back();
    l.count = static_cast<uint16_t>(lines.size());
    for (std::size_t i = 1; i < lines.size(); ++i) l.changes = static_cast<uint16_t>(l.changes + (lines[i] != lines[i - 1]));
    return l;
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
