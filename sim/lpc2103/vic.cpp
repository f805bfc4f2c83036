/*
 * Reduces the source lines, software interrupts, enables and vector slots to one IRQ output, and
 * keeps a stack of the priorities in service. Changes arrive through set_line() and register
 * writes, after which update() recomputes irq_. The handler's read of VICVectAddr picks a vector
 * and pushes its priority, its write to the same register pops it, so a nested service has a
 * higher priority than the one it interrupts. Lower numbers win: 0 to 15 are the slots, 16 is the
 * default vector, 17 means none.
 */
#include "vic.h"

#include <algorithm>

namespace sim {

namespace {
enum : uint32_t {
    IRQStatus = 0x000, FIQStatus = 0x004, RawIntr = 0x008, IntSelect = 0x00C, IntEnable = 0x010,
    IntEnClr = 0x014, SoftInt = 0x018, SoftIntClear = 0x01C, Protection = 0x020, VectAddr = Vic::kVectAddrOffset,
    DefVectAddr = 0x034, VectAddr0 = 0x100, VectCntl0 = 0x200,
};
// One above the default priority, so that with nothing in service a source without a slot still
// passes the test best < ceiling (16 < 17).
constexpr int kNone = Vic::kSlots + 1;
}  // namespace

Vic::Vic(Clock &clock)
    : clock_(clock),
      map_("VIC", "",
           {
               // A read of VICVectAddr puts the interrupt it names in service.
               {IRQStatus, "VICIRQStatus", RegDef::RO},     {FIQStatus, "VICFIQStatus", RegDef::RO},
               {RawIntr, "VICRawIntr", RegDef::RO},         {IntSelect, "VICIntSelect", RegDef::RW},
               {IntEnable, "VICIntEnable", RegDef::RW},     {IntEnClr, "VICIntEnClr", RegDef::WO},
               {SoftInt, "VICSoftInt", RegDef::RW},         {SoftIntClear, "VICSoftIntClear", RegDef::WO},
               {Protection, "VICProtection", RegDef::RW},   {VectAddr, "VICVectAddr", RegDef::RW, RegDef::Takes},
               {DefVectAddr, "VICDefVectAddr", RegDef::RW},
               {0x100, "VICVectAddr0", RegDef::RW},  {0x104, "VICVectAddr1", RegDef::RW},
               {0x108, "VICVectAddr2", RegDef::RW},  {0x10C, "VICVectAddr3", RegDef::RW},
               {0x110, "VICVectAddr4", RegDef::RW},  {0x114, "VICVectAddr5", RegDef::RW},
               {0x118, "VICVectAddr6", RegDef::RW},  {0x11C, "VICVectAddr7", RegDef::RW},
               {0x120, "VICVectAddr8", RegDef::RW},  {0x124, "VICVectAddr9", RegDef::RW},
               {0x128, "VICVectAddr10", RegDef::RW}, {0x12C, "VICVectAddr11", RegDef::RW},
               {0x130, "VICVectAddr12", RegDef::RW}, {0x134, "VICVectAddr13", RegDef::RW},
               {0x138, "VICVectAddr14", RegDef::RW}, {0x13C, "VICVectAddr15", RegDef::RW},
               {0x200, "VICVectCntl0", RegDef::RW},  {0x204, "VICVectCntl1", RegDef::RW},
               {0x208, "VICVectCntl2", RegDef::RW},  {0x20C, "VICVectCntl3", RegDef::RW},
               {0x210, "VICVectCntl4", RegDef::RW},  {0x214, "VICVectCntl5", RegDef::RW},
               {0x218, "VICVectCntl6", RegDef::RW},  {0x21C, "VICVectCntl7", RegDef::RW},
               {0x220, "VICVectCntl8", RegDef::RW},  {0x224, "VICVectCntl9", RegDef::RW},
               {0x228, "VICVectCntl10", RegDef::RW}, {0x22C, "VICVectCntl11", RegDef::RW},
               {0x230, "VICVectCntl12", RegDef::RW}, {0x234, "VICVectCntl13", RegDef::RW},
               {0x238, "VICVectCntl14", RegDef::RW}, {0x23C, "VICVectCntl15", RegDef::RW},
           })
{
}

int Vic::priority_of(int source) const
{
    // Searched from slot 0, so a source named by several enabled slots gets the highest of them. A
    // control value of 0x24 is enabled for source 4.
    for (int slot = 0; slot < kSlots; ++slot)
        if ((st_.cntl[slot] & kCntlEnable) && static_cast<int>(st_.cntl[slot] & kCntlSource) == source) return slot;
    return kDefaultPriority;
}

int Vic::best_pending() const
{
    uint32_t pending = irq_status();
    int best = kNone;
    for (int src = 0; src < kSources; ++src)
        if (pending & (1u << src)) best = std::min(best, priority_of(src));
    return best;
}

void Vic::update()
{
    int ceiling = st_.service.empty() ? kNone : st_.service.back();
    // Strictly less: a source of the priority in service, its own line still high included, has to
    // wait for the acknowledge.
    irq_ = best_pending() < ceiling;
}

void Vic::set_line(int source, bool level)
{
    if (source < 0 || source >= kSources) throw GuestError("interrupt source out of range");
    if (level) st_.lines |= 1u << source;
    else st_.lines &= ~(1u << source);
    update();
}

bool Vic::serviced_between(Ticks from, Ticks to) const
{
    // A service still open has no end yet, so its start alone decides.
    if (!st_.service.empty() && service_start_ <= to) return true;
    for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
        // Spans are stored in order of time, so once one ended before the interval, the older ones
        // did too. For spans 10-20 and 30-40 and the interval 22 to 28, the first starts too late,
        // the second ended too early: false.
        if (it->second < from) break;
        if (it->first <= to) return true;
    }
    return false;
}

uint64_t Vic::read(uint32_t offset)
{
    map_.for_read(offset);
    switch (offset) {
    case IRQStatus: return irq_status();
    case FIQStatus: return raw() & st_.enable & st_.select;
    case RawIntr: return raw();
    case IntSelect: return st_.select;
    case IntEnable: return st_.enable;
    case SoftInt: return st_.soft;
    case Protection: return st_.protection;
    case DefVectAddr: return st_.def_vect;
    case VectAddr: {
        int ceiling = st_.service.empty() ? kNone : st_.service.back();
        int best = best_pending();
        uint64_t v;
        if (best < ceiling && best < kSlots) {
            ++stats_.slot_reads[best];
            v = st_.vect[best];
        } else {
            v = st_.def_vect;
            if (best < ceiling) ++stats_.default_reads;
            else ++stats_.spurious;
        }
        // With nothing above the priority in service the default vector is handed out, counted as
        // spurious, and the stack stays as it is.
        if (best < ceiling) {
            // The start is noted for the outermost service alone: nested ones count as part of one
            // span.
            if (st_.service.empty()) service_start_ = clock_.now();
            st_.service.push_back(best);
        }
        update();
        return v;
    }
    default: break;
    }
    if (offset >= VectAddr0 && offset < VectAddr0 + 4 * kSlots) return st_.vect[(offset - VectAddr0) / 4];
    // Whatever has no case above is taken for a control slot (0x20C is slot 3), so a register
    // added to the map needs its own case.
    return st_.cntl[(offset - VectCntl0) / 4];
}

void Vic::write(uint32_t offset, uint64_t value)
{
    map_.for_write(offset);
    uint32_t v = static_cast<uint32_t>(value);
    switch (offset) {
    case IntSelect: st_.select = v; break;
    // Ones set, zeros leave a bit alone; bits are cleared through VICIntEnClr. The software
    // interrupts work the same way.
    case IntEnable: st_.enable |= v; break;
    case IntEnClr: st_.enable &= ~v; break;
    case SoftInt: st_.soft |= v; break;
    case SoftIntClear: st_.soft &= ~v; break;
    case Protection: st_.protection = v & kProtection; break;
    // The vectors are 64 bits wide, so value is stored here and not the 32-bit v.
    case DefVectAddr: st_.def_vect = value; break;
    case VectAddr:
        ++stats_.acks;
        // An acknowledge with nothing in service is counted and otherwise ignored.
        if (!st_.service.empty()) {
            st_.service.pop_back();
            if (st_.service.empty()) {
                spans_.emplace_back(service_start_, clock_.now());
                if (spans_.size() > 64) spans_.pop_front();
            }
        }
        break;
    default:
        if (offset >= VectAddr0 && offset < VectAddr0 + 4 * kSlots) st_.vect[(offset - VectAddr0) / 4] = value;
        else st_.cntl[(offset - VectCntl0) / 4] = v & kCntlMask;
        break;
    }
    update();
}

}  // namespace sim
