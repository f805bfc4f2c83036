/*
 * Keeps the clock and memory accelerator registers and turns the PLL and VPB divider settings into
 * cycle lengths for the Clock. Writes to PLLCON and PLLCFG only wait in con_w and cfg_w; the bytes
 * 0xAA, 0x55 written to PLLFEED make feed() check them, put them in force and start the lock
 * delay. Both feed() and a VPBDIV write end in update(), which recomputes the processor and
 * peripheral cycles. Enabling and connecting the PLL take separate feeds, because the lock has to
 * come between them.
 */
#include "scb.h"

namespace sim {

namespace {
enum : uint32_t {
    MAMCR = 0x000, MAMTIM = 0x004, MEMMAP = 0x040, PLLCON = 0x080, PLLCFG = 0x084, PLLSTAT = 0x088,
    PLLFEED = 0x08C, PCON = 0x0C0, PCONP = 0x0C4, VPBDIV = 0x100, EXTINT = 0x140, EXTWAKE = 0x144,
    EXTMODE = 0x148, EXTPOLAR = 0x14C, RSID = 0x180, SCS = 0x1A0,
};
// Four times the crystal, so multipliers 1, 2 and 4 give processor cycles of 4, 2 and 1 whole
// ticks.
constexpr uint32_t kTickRate = 58'982'400;
constexpr uint32_t kMaxCclkHz = 70'000'000;

uint32_t msel(uint32_t cfg) { return (cfg & Scb::kPllcfgMsel) + 1; }
// The field is an exponent: 0 to 3 give 1, 2, 4 and 8.
uint32_t psel(uint32_t cfg) { return 1u << ((cfg & Scb::kPllcfgPsel) >> Scb::kPllcfgPselShift); }
}  // namespace

Scb::Scb(Clock &clock)
    : clock_(clock),
      map_("SCB", "",
           {
               {MAMCR, "MAMCR", RegDef::RW},       {MAMTIM, "MAMTIM", RegDef::RW},
               {MEMMAP, "MEMMAP", RegDef::RW},     {PLLCON, "PLLCON", RegDef::RW},
               {PLLCFG, "PLLCFG", RegDef::RW},     {PLLSTAT, "PLLSTAT", RegDef::RO},
               {PLLFEED, "PLLFEED", RegDef::WO},   {PCON, "PCON", RegDef::RW},
               {PCONP, "PCONP", RegDef::RW}, {VPBDIV, "VPBDIV", RegDef::RW},
               {EXTINT, "EXTINT", RegDef::RW},     {EXTWAKE, "EXTWAKE", RegDef::RW},
               {EXTMODE, "EXTMODE", RegDef::RW},   {EXTPOLAR, "EXTPOLAR", RegDef::RW},
               {RSID, "RSID", RegDef::RW},         {SCS, "SCS", RegDef::RW},
           })
{
    // Gives the Clock the reset state: the bare crystal is 4 ticks per processor cycle, and VPBDIV
    // 0 makes a peripheral cycle 16.
    update();
}

uint32_t Scb::cclk_hz() const { return pll_connected() ? kCrystalHz * msel(st_.cfg) : kCrystalHz; }

void Scb::update()
{
    uint32_t hz = cclk_hz();
    // A connected multiplier of 3 gives 44,236,800 Hz, which does not divide the tick rate, so it
    // ends here.
    if (kTickRate % hz != 0) throw GuestError("unsupported clock: processor clock " + std::to_string(hz) + " Hz");
    Ticks cclk = kTickRate / hz;
    // Processor cycles per peripheral cycle, indexed by VPBDIV; the 0 entry marks the reserved
    // setting.
    static constexpr Ticks kDiv[4] = {4, 1, 2, 0};
    Ticks div = kDiv[st_.vpbdiv & kVpbdivMask];
    if (div == 0) throw GuestError("reserved VPBDIV value 3");
    clock_.set_clocks(cclk, cclk * div);
}

void Scb::feed()
{
    uint32_t old_con = st_.con, old_cfg = st_.cfg;
    uint32_t con = st_.con_w & (kPllconPlle | kPllconPllc), cfg = st_.cfg_w & kPllcfgMask;
    if (con & kPllconPlle) {
        uint64_t cclk = uint64_t(kCrystalHz) * msel(cfg);
        // With multiplier 4 the output is 58,982,400 Hz; a divider of 2 puts the oscillator at
        // 235,929,600 Hz, in range, while 1 gives 117,964,800 Hz and is refused.
        uint64_t fcco = cclk * 2 * psel(cfg);
        if (fcco < 156'000'000 || fcco > 320'000'000)
            throw GuestError("PLL current-controlled oscillator at " + std::to_string(fcco) +
                             " Hz, outside 156-320 MHz");
        if (cclk > kMaxCclkHz) throw GuestError("PLL output " + std::to_string(cclk) + " Hz above 70 MHz");
    }
    // Switching the PLL on, or changing its configuration while it is on, loses the lock. Feeding
    // the same enabled settings again keeps it.
    bool restart = (con & kPllconPlle) && (!(old_con & kPllconPlle) || cfg != old_cfg);
    if (!(con & kPllconPlle) || restart) {
        st_.locked = false;
        clock_.cancel(st_.lock_event);
        st_.lock_event = 0;
    }
    if ((con & kPllconPllc) && !(con & kPllconPlle)) throw GuestError("PLL connected while not enabled");
    // This follows the lock reset above, so one feed cannot both enable and connect, nor change
    // the configuration of a PLL that stays connected.
    if ((con & kPllconPllc) && !st_.locked) throw GuestError("PLL connected before it locked");
    st_.con = con;
    st_.cfg = cfg;
    if (restart) st_.lock_event = clock_.after(kLockTicks, [this] {
        st_.locked = true;
        st_.lock_event = 0;
    });
    update();
}

uint64_t Scb::read(uint32_t offset)
{
    map_.for_read(offset);
    // Even a read of this block between the two feed bytes breaks the sequence.
    if (st_.feed_open) throw GuestError("PLL feed sequence wrong: 0xAA not followed by 0x55");
    switch (offset) {
    case MAMCR: return st_.mamcr;
    case MAMTIM: return st_.mamtim;
    case MEMMAP: return st_.memmap;
    // Returns the value last written, fed or not; PLLSTAT shows what is in force.
    case PLLCON: return st_.con_w;
    case PLLCFG: return st_.cfg_w;
    case PLLSTAT:
        return st_.cfg | ((st_.con & kPllconPlle) ? kPllstatPlle : 0u) | ((st_.con & kPllconPllc) ? kPllstatPllc : 0u) |
               (st_.locked ? kPllstatPlock : 0u);
    case PCON: return st_.pcon;
    case PCONP: return st_.pconp;
    case VPBDIV: return st_.vpbdiv;
    case EXTINT: return st_.extint;
    case EXTWAKE: return st_.extwake;
    case EXTMODE: return st_.extmode;
    case EXTPOLAR: return st_.extpolar;
    case RSID: return st_.rsid;
    default: return st_.scs;
    }
}

void Scb::write(uint32_t offset, uint64_t value)
{
    map_.for_write(offset);
    uint32_t v = static_cast<uint32_t>(value);
    if (offset == PLLFEED) {
        if (v == kFeed1 && !st_.feed_open) {
            st_.feed_open = true;
            return;
        }
        if (v == kFeed2 && st_.feed_open) {
            // Closed before feed() runs, so an error thrown there does not leave the sequence half
            // open.
            st_.feed_open = false;
            feed();
            return;
        }
        st_.feed_open = false;
        throw GuestError("PLL feed sequence wrong: " + hex(v) + (v == kFeed2 ? " without 0xAA" : ""));
    }
    if (st_.feed_open) throw GuestError("PLL feed sequence wrong: 0xAA not followed by 0x55");
    switch (offset) {
    case MAMCR:
        if (v > kMamcrFull) throw GuestError("reserved MAMCR mode " + std::to_string(v));
        st_.mamcr = v;
        ++mam_writes_;
        break;
    case MAMTIM:
        // The accelerator has to be off while its timing changes: MAMCR 0 first, then MAMTIM, then
        // the new mode.
        if (st_.mamcr != 0) throw GuestError("MAMTIM changed while MAMCR is not 0");
        if (v < kMamtimMin || v > kMamtimMax) throw GuestError("reserved MAMTIM value " + std::to_string(v));
        st_.mamtim = v;
        ++mam_writes_;
        break;
    case MEMMAP: st_.memmap = v & kMemmapMask; break;
    case PLLCON: st_.con_w = v & (kPllconPlle | kPllconPllc); break;
    case PLLCFG: st_.cfg_w = v & kPllcfgMask; break;
    case PCON: st_.pcon = v; break;
    case PCONP: st_.pconp = v; break;
    case VPBDIV: {
        uint32_t old = st_.vpbdiv;
        st_.vpbdiv = v;
        // update() reads the divider from st_, so the new value has to be stored before it can be
        // checked. If it is refused, as 3 is, the old one goes back and the register still agrees
        // with the Clock.
        try {
            update();
        } catch (...) {
            st_.vpbdiv = old;
            throw;
        }
        break;
    }
    // Writing a one clears that bit, zeros leave theirs alone; RSID works the same way.
    case EXTINT: st_.extint &= ~v; break;
    case EXTWAKE: st_.extwake = v; break;
    case EXTMODE: st_.extmode = v; break;
    case EXTPOLAR: st_.extpolar = v; break;
    case RSID: st_.rsid &= ~v; break;
    default: st_.scs = v & kScsGpio0m; break;
    }
}

}  // namespace sim
