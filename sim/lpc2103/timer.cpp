/*
 * Models a prescaled counter with four match registers without an event per count. sync() works
 * out from the time since st_.base how far PC and TC have moved and acts on the matches passed;
 * reschedule() sets one event for the next match that matters; update() drives the interrupt line
 * from the flags. A register write runs them in that order around its change, so the time before
 * it counts under the old settings. A read needs sync() alone, because the event is set for an
 * absolute time.
 */
#include "timer.h"

#include <algorithm>

namespace sim {

namespace {
enum : uint32_t {
    IR = 0x00, TCR = 0x04, TC = 0x08, PR = 0x0C, PC = 0x10, MCR = 0x14, MR0 = 0x18, MR1 = 0x1C, MR2 = 0x20,
    MR3 = 0x24, CCR = 0x28, CR0 = 0x2C, CR1 = 0x30, CR2 = 0x34, EMR = 0x3C, CTCR = 0x70, PWMCON = 0x74,
};
// Larger than a real distance to a match, so std::min replaces it with the first one found.
constexpr uint64_t kNever = ~uint64_t(0);
}  // namespace

Timer::Timer(Clock &clock, IrqSink &irq, int source, int index)
    : clock_(clock), irq_(irq), source_(source),
      map_("timer " + std::to_string(index), "T" + std::to_string(index),
           {
               {IR, "IR", RegDef::RW},     {TCR, "TCR", RegDef::RW},       {TC, "TC", RegDef::RW},
               {PR, "PR", RegDef::RW},     {PC, "PC", RegDef::RW},         {MCR, "MCR", RegDef::RW},
               {MR0, "MR0", RegDef::RW},   {MR1, "MR1", RegDef::RW},       {MR2, "MR2", RegDef::RW},
               {MR3, "MR3", RegDef::RW},   {CCR, "CCR", RegDef::RW},       {CR0, "CR0", RegDef::RO},
               {CR1, "CR1", RegDef::RO},   {CR2, "CR2", RegDef::RO},       {EMR, "EMR", RegDef::RW},
               {CTCR, "CTCR", RegDef::RW}, {PWMCON, "PWMCON", RegDef::RW},
           })
{
}

Timer::~Timer() { clock_.cancel(event_); }

// True when TC stands on a match that resets. The count stays there for one full increment and
// then goes to 0 instead of up, so a match at 9 gives a period of 10.
bool Timer::reset_pending() const
{
    for (int n = 0; n < 4; ++n)
        if (((st_.mcr >> (kMcrBitsPerMatch * n)) & kMcrReset) && st_.mr[n] == st_.tc) return true;
    return false;
}

void Timer::match_at_tc()
{
    for (int n = 0; n < 4; ++n) {
        if (!action(n) || st_.mr[n] != st_.tc) continue;
        uint32_t bits = st_.mcr >> (kMcrBitsPerMatch * n);
        ++matches_;
        if (bits & kMcrInterrupt) st_.ir |= 1u << n;
        if (bits & kMcrStop) {
            st_.tcr &= ~kTcrEnable;
            st_.pc = 0;
            // A stopped timer gets no further increment to carry out the reset, so it happens at
            // once.
            if (bits & kMcrReset) st_.tc = 0;
        }
    }
}

// Brings TC and PC up to now, acting on every match on the way.
void Timer::sync()
{
    Ticks now = clock_.now();
    Ticks p = clock_.pclk();
    if (!counting()) {
        // Moving the base along keeps stopped time from being counted after a later start.
        st_.base = now;
        return;
    }
    uint64_t cycles = (now - st_.base) / p;
    // Only whole cycles are used up: 10 ticks at 4 per cycle advance the base by 8 and leave 2 for
    // the next call.
    st_.base += cycles * p;
    uint64_t total = st_.pc + cycles;
    // With PR 2, PC 1 and 7 cycles the total is 8: two increments, and PC ends at 2.
    uint64_t incs = total / (uint64_t(st_.pr) + 1);
    st_.pc = static_cast<uint32_t>(total % (uint64_t(st_.pr) + 1));
    // Each pass goes to the next match or uses up the increments; a match that stops the timer
    // discards the rest.
    while (incs > 0 && counting()) {
        skip_periods(incs);
        if (reset_pending()) {
            st_.tc = 0;
            --incs;
            // The count has just become 0, which may itself be a match.
            match_at_tc();
            continue;
        }
        uint64_t d = kNever;
        for (int n = 0; n < 4; ++n) {
            if (!action(n)) continue;
            uint64_t dn = (st_.mr[n] - st_.tc) & kCountMask;
            // A match at the present count has already acted, so it comes round again only after a
            // full wrap.
            d = std::min(d, dn == 0 ? uint64_t(kCountMask) + 1 : dn);
        }
        if (incs < d) {
            st_.tc = static_cast<uint32_t>((st_.tc + incs) & kCountMask);
            break;
        }
        st_.tc = static_cast<uint32_t>((st_.tc + d) & kCountMask);
        incs -= d;
        match_at_tc();
    }
    if (!counting()) st_.base = now;
}

// A single match that only resets the counter (and sets a flag already
// set) makes the count periodic: whole periods are skipped at once.
void Timer::skip_periods(uint64_t &incs)
{
    int only = -1;
    for (int n = 0; n < 4; ++n) {
        if (!action(n)) continue;
        if (only >= 0) return;
        only = n;
    }
    if (only < 0) return;
    uint32_t bits = st_.mcr >> (3 * only);
    // TC above the match would first have to wrap, so that case is left to the loop, as is a match
    // that stops.
    if (!(bits & 2) || (bits & 4) || st_.tc > st_.mr[only]) return;
    uint64_t period = uint64_t(st_.mr[only]) + 1, d = st_.mr[only] - st_.tc;
    if (incs <= d + 2 * period) return;
    // With a match at 9, TC 3 and 100 increments, d is 6 and k is 94 / 10 - 1 = 8. That leaves 20
    // increments, in which the loop finds the other 2 of the 10 matches. TC needs no change, since
    // whole periods return to the same count.
    uint64_t k = (incs - d) / period - 1;  // whole periods, the last one or two left to the loop
    incs -= k * period;
    matches_ += k;
    if (bits & 1) st_.ir |= 1u << only;
}

// True when no match to come can change what software sees but the count:
// none stops the timer, and each that interrupts finds its flag set.
bool Timer::silent() const
{
    for (int n = 0; n < 4; ++n) {
        if (!action(n)) continue;
        uint32_t bits = st_.mcr >> (3 * n);
        if (bits & 4) return false;
        if ((bits & 1) && !(st_.ir & (1u << n))) return false;
    }
    return true;
}

void Timer::reschedule()
{
    clock_.cancel(event_);
    event_ = 0;
    // Silent matches need no event, as the next sync() catches up on them. Clearing a flag through
    // IR comes back here and sets the event again.
    if (!counting() || silent()) return;
    uint64_t incs = kNever;
    if (reset_pending()) {
        // The next increment only takes TC to 0, so a match at 9 is 10 increments away.
        for (int n = 0; n < 4; ++n)
            if (action(n)) incs = std::min<uint64_t>(incs, uint64_t(1) + st_.mr[n]);
    } else {
        for (int n = 0; n < 4; ++n) {
            if (!action(n)) continue;
            uint64_t dn = (st_.mr[n] - st_.tc) & kCountMask;
            incs = std::min(incs, dn == 0 ? uint64_t(kCountMask) + 1 : dn);
        }
    }
    if (incs == kNever) return;
    // PC cycles of the first increment have already passed: 6 increments with PR 2 and PC 1 take
    // 17 cycles. This counts from st_.base, so sync() must have run just before.
    uint64_t cycles = incs * (uint64_t(st_.pr) + 1) - st_.pc;
    event_ = clock_.at(st_.base + cycles * clock_.pclk(), [this] {
        event_ = 0;
        sync();
        reschedule();
        update();
    });
}

void Timer::update() { irq_.set_line(source_, (st_.ir & kIrMask) != 0); }

uint64_t Timer::read(uint32_t offset)
{
    map_.for_read(offset);
    sync();
    switch (offset) {
    case IR: return st_.ir;
    case TCR: return st_.tcr;
    case TC: return st_.tc;
    case PR: return st_.pr;
    case PC: return st_.pc;
    case MCR: return st_.mcr;
    case MR0: case MR1: case MR2: case MR3: return st_.mr[(offset - MR0) / 4];
    case CCR: return st_.ccr;
    case EMR: return st_.emr;
    case CTCR: return st_.ctcr;
    case PWMCON: return st_.pwmcon;
    default: return 0;  // capture registers: no capture inputs
    }
}

void Timer::write(uint32_t offset, uint64_t value)
{
    map_.for_write(offset);
    uint32_t v = static_cast<uint32_t>(value);
    sync();
    switch (offset) {
    case IR:
        // Counts writes that clear at least one raised flag, not the flags themselves.
        if (st_.ir & v & kIrMask) ++taken_;
        st_.ir &= ~(v & kIrMask);
        break;
    case TCR:
        st_.tcr = v & (kTcrEnable | kTcrReset);
        if (v & kTcrReset) st_.tc = st_.pc = 0;
        // Drops the part of a cycle already gone, so counting goes on from the moment of the
        // write.
        st_.base = clock_.now();
        break;
    case TC: st_.tc = v & kCountMask; break;
    case PR: st_.pr = v & kCountMask; break;
    // Limited to PR, where the next cycle completes an increment.
    case PC: st_.pc = std::min(v & kCountMask, st_.pr); break;
    case MCR: st_.mcr = v & kMcrMask; break;
    case MR0: case MR1: case MR2: case MR3: st_.mr[(offset - MR0) / 4] = v & kCountMask; break;
    case CCR:
        if (v & kCcrMask) throw GuestError("capture inputs are not modelled");
        st_.ccr = v;
        break;
    case EMR:
        if (v & kEmrOutputs) throw GuestError("external match outputs are not modelled");
        st_.emr = v & kEmrMask;
        break;
    case CTCR:
        if (v & kCtcrMode) throw GuestError("counter mode is not modelled (only CTCR 0, timer mode)");
        st_.ctcr = v;
        break;
    default:
        if (v & kPwmconMask) throw GuestError("PWM mode is not modelled");
        st_.pwmcon = v;
        break;
    }
    // Nearly every register here can move the next match or make it matter, so the event is worked
    // out afresh after each write.
    reschedule();
    update();
}

}  // namespace sim
