#include "emucpu.h"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>

#include "fault.h"
#include "lpc2103/scb.h"

// Unicorn 2.0.1 takes every store to RAM through its check for code written
// over (it never marks a RAM page clean), and that check first collects the
// pages' locks in a newly allocated tree: most of the store's cost. The
// locks only order translator threads, and Unicorn runs one, so the two
// calls are replaced here (the library calls them through its PLT): the
// check itself, which drops blocks whose code a store changed, still runs.
extern "C" {
struct page_collection;
static char no_page_locks;
page_collection *page_collection_lock_arm(void *, uint64_t, uint64_t)
{
    return reinterpret_cast<page_collection *>(&no_page_locks);
}
void page_collection_unlock_arm(page_collection *) {}
}

// And every store to RAM takes the slow path in the first place: its TLB
// entries are always filled as not dirty. The emulator knows which RAM
// pages ever held code it ran; a TLB entry filled for another RAM page is
// marked dirty at once, so that stores to it take the fast path. When code
// first runs from a page, its entries are flushed, and refilled as not
// dirty, before any store of that code.
namespace {
thread_local sim::emu::EmuCpu *running = nullptr;
}

extern "C" {
struct CPUState;
void tlb_set_dirty_arm(CPUState *cpu, uint32_t vaddr);
void tlb_flush_page_arm(CPUState *cpu, uint32_t addr);
void tlb_set_page_with_attrs_arm(CPUState *cpu, uint32_t vaddr, uint64_t paddr, uint32_t attrs, int prot,
                                 int mmu_idx, uint32_t size)
{
    using Fill = void (*)(CPUState *, uint32_t, uint64_t, uint32_t, int, int, uint32_t);
    static Fill real = reinterpret_cast<Fill>(dlsym(RTLD_NEXT, "tlb_set_page_with_attrs_arm"));
    real(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
    if (running && running->ram_page_without_code(vaddr, cpu)) tlb_set_dirty_arm(cpu, vaddr);
}
}


namespace sim::emu {

namespace {

constexpr uint32_t kModeMask = 0x1F, kThumb = 0x20, kIrqMask = 0x80;
constexpr uint32_t kModeIrq = 0x12, kModeSvc = 0x13;
constexpr uint32_t kFiqMask = 0x40;
constexpr uint64_t kNowhere = 0x7FFFFFF0u;  // reserved address: never reached
constexpr Ticks kForever = std::numeric_limits<Ticks>::max();
constexpr uint32_t kFill = 0xA5A5A5A5u;
constexpr size_t kUncounted = size_t{1} << 40;

// Unicorn's ARM exception numbers as the interrupt hook reports them.
const char *exception_name(uint32_t intno)
{
    switch (intno) {
    case 1: return "undefined instruction";
    case 2: return "software interrupt (SWI)";
    case 3: return "prefetch abort";
    case 4: return "data abort";
    case 5: return "IRQ exception";
    case 6: return "FIQ exception";
    case 7: return "breakpoint (BKPT)";
    default: return "processor exception";
    }
}

std::string hex(uint64_t v)
{
    char b[24];
    std::snprintf(b, sizeof b, "0x%08llX", static_cast<unsigned long long>(v));
    return b;
}

void check(uc_err e, const char *what)
{
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(e));
}

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull + 0x9E3779B97F4A7C15ull; }

}  // namespace

struct EmuCpu::Region {
    EmuCpu *cpu;
    uint32_t base;
    unsigned wait;
    // Per word of the window: 0 not asked yet, 1 a plain read, 2 a read
    // that takes (Bus::read_takes).
    std::vector<uint8_t> takes;
};

EmuCpu::EmuCpu(Clock &clock, Bus &bus, IrqSource &irq, const ElfImage &image)
    : EmuCpu(clock, bus, irq, image, Options{})
{
}

EmuCpu::EmuCpu(Clock &clock, Bus &bus, IrqSource &irq, const ElfImage &image, Options options)
    : clock_(clock), bus_(bus), irq_(irq), image_(image), opt_(options), flash_(kFlashSize, 0xFF),
      ram_(kRamSize, 0), flash_blocks_(kFlashSize / 2), ram_blocks_(kRamSize / 2), rng_(options.seed)
{
    load_code();
    for (const char *n : {"Undef_Handler", "SWI_Handler", "PAbt_Handler", "DAbt_Handler", "IRQ_Handler",
                          "FIQ_Handler"})
        if (auto a = image.address_of(n)) traps_.push_back(*a & ~1u);

    check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "open");
    try {
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_926), "CPU model");
        if (opt_.vpb_wait > kMaxVpbWait)
            throw std::runtime_error("VPB wait of " + std::to_string(opt_.vpb_wait) + " cycles: at most " +
                                     std::to_string(kMaxVpbWait));
        map_memory();
        install_hooks();
        check(uc_ctl_get_page_size(uc_, &page_size_), "page size");
        ram_code_pages_.assign(kRamSize / page_size_ + 1, false);
    } catch (...) {
        uc_close(uc_);
        throw;
    }
}

EmuCpu::~EmuCpu() { uc_close(uc_); }

void EmuCpu::load_code()
{
    if (opt_.flash) {
        if (opt_.flash->size() != kFlashSize) throw std::runtime_error("the flash contents are not 32 KiB");
        flash_ = *opt_.flash;
    } else {
        for (const ElfSegment &s : image_.segments()) {
            uint64_t end = uint64_t(s.paddr) + s.bytes.size();
            if (s.paddr < kFlashBase || end > kFlashBase + kFlashSize)
                throw std::runtime_error(image_.path() + ": a loadable segment at " + hex(s.paddr) +
                                         " lies outside the 32 KiB of flash");
            std::memcpy(flash_.data() + (s.paddr - kFlashBase), s.bytes.data(), s.bytes.size());
        }
    }
    if (opt_.ram) {
        if (opt_.ram->size() != kRamSize) throw std::runtime_error("the RAM contents are not 8 KiB");
        ram_ = *opt_.ram;
    }
}

void EmuCpu::map_memory()
{
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash");
    check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.data()), "map RAM");
    for (const BlockInfo &r : opt_.blocks) {
        unsigned wait = r.bus == BusKind::Vpb ? opt_.vpb_wait : r.wait;
        regions_.push_back(std::make_unique<Region>(Region{this, r.base, wait, std::vector<uint8_t>(r.size / 4)}));
        Region *reg = regions_.back().get();
        check(uc_mmio_map(uc_, r.base, r.size, &EmuCpu::mmio_read, reg, &EmuCpu::mmio_write, reg),
              (std::string("map ") + r.name).c_str());
    }
}

void EmuCpu::install_hooks()
{
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(&EmuCpu::hook_block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&EmuCpu::hook_bad_mem), this, 1, 0),
          "memory hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(&EmuCpu::hook_intr), this, 1, 0), "exception hook");
}

// ---------------------------------------------------------------------------
// Hooks. None may throw through the emulator: errors are kept in pending_
// and the emulator is stopped.

// The block that ran before the one at next_pc: a conditional branch or
// PC write at its end was taken unless it fell through; its other
// conditional instructions ran if the flags it leaves pass them. Returns
// the cycles they add.
[[gnu::always_inline]] inline uint64_t EmuCpu::settle_previous(uint32_t next_pc)
{
    uint64_t cycles = 0;
    if (!pending_conds_.empty()) {
        uint32_t flags = cpsr();
        for (const Deferred &d : pending_conds_)
            if (condition_passes(d.cond, flags)) cycles += d.extra;
        stats_.dynamic_runs += pending_conds_.size();
        pending_conds_.clear();
    }
    if (!prev_cond_end_) return cycles;
    prev_cond_end_ = false;
    bool taken = prev_has_target_ ? next_pc == prev_target_ : next_pc != prev_end_;
    if (taken) cycles += prev_taken_extra_;
    return cycles;
}

bool EmuCpu::hook_bad_mem(uc_struct *, int type, uint64_t addr, int size, int64_t, void *self)
{
    auto *cpu = static_cast<EmuCpu *>(self);
    std::string what;
    switch (type) {
    case UC_MEM_WRITE_PROT: what = "write to flash at " + hex(addr); break;
    case UC_MEM_FETCH_PROT: what = "instruction fetch from " + hex(addr) + " (not code memory)"; break;
    case UC_MEM_READ_PROT: what = "read of protected memory at " + hex(addr); break;
    case UC_MEM_FETCH_UNMAPPED: what = "jump to " + hex(addr) + ", outside the chip's memory map"; break;
    case UC_MEM_WRITE_UNMAPPED:
        what = std::to_string(size) + "-byte write to " + hex(addr) + ", outside the chip's memory map";
        break;
    default: what = std::to_string(size) + "-byte read of " + hex(addr) + ", outside the chip's memory map"; break;
    }
    cpu->fail(what);
    return false;
}

void EmuCpu::hook_intr(uc_struct *, uint32_t intno, void *self)
{
    static_cast<EmuCpu *>(self)->fail(exception_name(intno));
}

uint64_t EmuCpu::mmio_read(uc_struct *, uint64_t offset, unsigned size, void *region)
{
    auto *r = static_cast<Region *>(region);
    return r->cpu->on_mmio_read(*r, offset, size);
}

void EmuCpu::mmio_write(uc_struct *, uint64_t offset, unsigned size, uint64_t value, void *region)
{
    auto *r = static_cast<Region *>(region);
    r->cpu->on_mmio_write(*r, offset, size, value);
}

void EmuCpu::fail(const std::string &what)
{
    if (pending_) return;
    uint32_t at = pc();
    pending_ = std::make_exception_ptr(
        Fault("at " + format_time(std::max(now_, clock_.now())) + ": " + what + " at PC " + where(at) + "; " + backtrace()));
    uc_emu_stop(uc_);
}

// A fault the bus or an event raised during an access: the emulator's PC is
// the start of the block making it.
void EmuCpu::fail_in_context(const std::string &what)
{
    if (pending_) return;
    pending_ = std::make_exception_ptr(Fault(what + " (in the block at " + where(current_block_) + "; " + backtrace() + ")"));
    uc_emu_stop(uc_);
}

[[gnu::always_inline]] inline EmuCpu::Block &EmuCpu::block_at(uint32_t addr, uint32_t size)
{
    Block &b = addr - kFlashBase < kFlashSize ? flash_blocks_[(addr - kFlashBase) >> 1]
               : addr - kRamBase < kRamSize   ? ram_blocks_[(addr - kRamBase) >> 1]
                                              : other_blocks_[addr];
    if (b.size == size) [[likely]]
        return b;
    return price(b, addr, size);
}

[[gnu::noinline]] EmuCpu::Block &EmuCpu::price(Block &b, uint32_t addr, uint32_t size)
{
    if (b.size == 0) {
        b.cost = static_cast<uint32_t>(costs_.size());
        costs_.emplace_back();
    }
    b.size = size;
    bool thumb = cpsr() & kThumb;
    std::vector<uint8_t> code(size);
    if (addr - kFlashBase < kFlashSize && addr - kFlashBase + size <= kFlashSize)
        std::memcpy(code.data(), flash_.data() + (addr - kFlashBase), size);
    else if (uc_mem_read(uc_, addr, code.data(), size) != UC_ERR_OK)
        std::fill(code.begin(), code.end(), 0);
    BlockCost &c = costs_[b.cost];
    c = price_block(code.data(), addr, size, thumb);
    b.cycles = c.cycles;
    b.instructions = c.instructions;
    b.first_line = c.first_line;
    b.last_line = c.last_line;
    b.taken_target = c.taken_target;
    b.taken_extra = static_cast<uint8_t>(c.taken_extra);
    b.literals = literal_reads(c);
    b.seq_stall = c.seq_stall;
    b.reg_writes = c.reg_writes;
    b.flags = 0;
    if (std::find(traps_.begin(), traps_.end(), addr) != traps_.end()) b.flags |= Block::kTrap;
    if (c.stores) b.flags |= Block::kStores;
    if (c.cond_end) b.flags |= Block::kCondEnd;
    if (c.has_target) b.flags |= Block::kHasTarget;
    if (c.counter_reg >= 0) b.flags |= Block::kDelay;
    if (!c.deferred.empty()) b.flags |= Block::kDeferred;
    return b;
}

[[gnu::always_inline]] inline void EmuCpu::on_block(uint32_t addr, uint32_t size)
{
    if (addr - kRamBase < kRamSize) [[unlikely]]
        note_ram_code(addr, size);
    if (pending_) return;
    Block &b = block_at(addr, size);
    if (b.has(Block::kTrap)) [[unlikely]] {
        fail("the image entered its endless-loop handler " + image_.describe(addr));
        return;
    }
    // Events due by now run here, as they would between two instructions;
    // the emulator stops (before this block runs) only to take an interrupt.
    bool events_ran = false;
    if (now_ >= deadline_) {
        if (!run_events()) return;
        events_ran = true;
    }
    if (opt_.fast_forward) {
        if (b.has(Block::kDelay)) [[unlikely]] {
            head_ = kNoBlock;
            skip_delay(costs_[b.cost]);
        } else if (b.has(Block::kStores) || cycle_writes_ || events_ran) {
            // An event that ran since the last pass may have changed what
            // the loop reads: its passes so far prove no fixed point.
            head_ = kNoBlock;
            cycle_writes_ = 0;
        } else {
            poll_check(addr, b.reg_writes);
        }
        if (now_ >= deadline_ && !run_events()) return;
    }
    // The cycles from here on, in processor cycles: no event runs before
    // they are added.
    uint64_t cycles = settle_previous(addr);
    const Ticks cclk = clock_.cclk();
    if (irq_wanted_ && !jitter_left_ && !(cpsr() & kIrqMask)) {
        now_ += cycles * cclk;
        // With jitter the interrupt waits for 0 to n-1 of this block's n
        // instructions: run() runs them counted, then takes it.
        unsigned k = opt_.irq_jitter && b.instructions > 1 ? rng_() % b.instructions : 0;
        jitter_left_ = k;
        uc_emu_stop(uc_);
        return;
    }
    bool sequential = addr == prev_end_;
    current_block_ = addr;
    prev_end_ = addr + size;
    prev_cond_end_ = b.has(Block::kCondEnd);
    prev_has_target_ = b.has(Block::kHasTarget);
    prev_taken_extra_ = b.taken_extra;
    prev_target_ = b.taken_target;
    if (b.has(Block::kDeferred)) [[unlikely]] {
        for (const Deferred &d : costs_[b.cost].deferred) {
            if (d.kind == Deferred::CondAfter) {
                pending_conds_.push_back(d);
            } else {
                cycles += multiplier_cycles(reg(UC_ARM_REG_R0 + d.reg), d.zero_only);
                ++stats_.dynamic_runs;
            }
        }
    }
    ++stats_.blocks;
    stats_.instructions += b.instructions;
    if (addr == credit_pc_) [[unlikely]] {
        credit_pc_ = kNoBlock;  // charged with the block it was cut from
    } else {
        cycles += b.cycles;
    }
    if (opt_.scb && addr - kFlashBase < kFlashSize) {
        if (opt_.scb->mam_writes() != mam_writes_seen_) [[unlikely]] {
            mam_writes_seen_ = opt_.scb->mam_writes();
            mam_.configure(opt_.scb->mamcr(), opt_.scb->mamtim());
        }
        cycles += mam_.block(b.first_line, b.last_line, b.instructions, b.seq_stall, sequential);
        cycles += mam_.literals(b.literals);
    }
    now_ += cycles * cclk;
}

void EmuCpu::hook_block(uc_struct *, uint64_t addr, uint32_t size, void *self)
{
    static_cast<EmuCpu *>(self)->on_block(static_cast<uint32_t>(addr), size);
}

bool EmuCpu::ram_page_without_code(uint32_t vaddr, CPUState *cpu)
{
    tlb_cpu_ = cpu;
    uint32_t off = vaddr - kRamBase;
    return off < kRamSize && !ram_code_pages_[off / page_size_];
}

void EmuCpu::note_ram_code(uint32_t addr, uint32_t size)
{
    uint32_t last = std::min(addr - kRamBase + std::max(size, 1u) - 1, kRamSize - 1);
    for (uint32_t p = (addr - kRamBase) / page_size_; p <= last / page_size_; ++p) {
        if (ram_code_pages_[p]) continue;
        ram_code_pages_[p] = true;
        if (tlb_cpu_) tlb_flush_page_arm(tlb_cpu_, kRamBase + p * page_size_);
    }
}

// False when the run must stop: an event ended it.
bool EmuCpu::run_events()
{
    try {
        clock_.advance_to(now_);
    } catch (...) {
        if (!pending_) pending_ = std::current_exception();
        uc_emu_stop(uc_);
        return false;
    }
    auto next = clock_.next_event();
    deadline_ = next ? *next : kForever;
    irq_wanted_ = irq_.irq_asserted();
    return true;
}

// "subs rN, rN, #k; bne ." with rN a multiple of k: all but the last pass
// (or as many as fit before the next event) are done here at once.
void EmuCpu::skip_delay(const BlockCost &c)
{
    int reg = UC_ARM_REG_R0 + c.counter_reg;
    uint32_t n = 0;
    uc_reg_read(uc_, reg, &n);
    if (n == 0 || n % c.step || n / c.step < 2) return;
    uint64_t passes = n / c.step - 1;
    // A pass: the block, its backward branch taken, the accelerator's
    // waits of a pass that follows a pass.
    unsigned mam = 0;
    if (opt_.scb) mam = mam_.mode() == 0 ? c.instructions * (mam_.timing() - 1)
                        : mam_.mode() == 1 ? mam_.timing() - 1 + c.seq_stall[mam_.timing()]
                                           : c.seq_stall[mam_.timing()];
    Ticks per = (c.cycles + c.taken_extra + mam) * clock_.cclk();
    if (deadline_ != kForever) passes = std::min<uint64_t>(passes, (deadline_ - now_ + per - 1) / per);
    n -= static_cast<uint32_t>(passes * c.step);
    uc_reg_write(uc_, reg, &n);
    now_ += passes * per;
    stats_.instructions += passes * c.instructions;
    stats_.skipped_ticks += passes * per;
    ++stats_.delay_skips;
}

// Poll loops: a cycle of up to kMaxCycle store-free blocks that comes back
// to its first block (the head) with the registers and flags it had the
// pass before, having written no peripheral and read the same values, is
// at a fixed point until the next event.
[[gnu::always_inline]] inline void EmuCpu::poll_check(uint32_t addr, uint16_t reg_writes)
{
    if (cooldown_) {
        --cooldown_;
        return;
    }
    if (head_ != addr) {
        if (head_ == kNoBlock || ++cycle_blocks_ > kMaxCycle) start_cycle(addr, false);
    } else if (!poll_at_head(addr)) {
        return;
    }
    cycle_regs_ |= reg_writes;
}

// False when the loop is left alone a while.
bool EmuCpu::poll_at_head(uint32_t addr)
{
    // Only the registers the pass may have written (and the flags) can
    // differ from the snapshot of the pass before.
    Regs regs;
    bool same = false;
    if (snap_valid_) {
        regs = snap_;
        same = reread(regs, cycle_regs_);
    } else {
        regs = read_regs();
    }
    if (snap_valid_ && same && cycle_reads_ == snap_reads_ && !cycle_takes_) {
        if (deadline_ == kForever) {
            fail("the image waits for ever: nothing is scheduled");
            return false;
        }
        Ticks per = now_ - cycle_start_;
        uint64_t instr = stats_.instructions - cycle_instr_;
        if (per > 0) {
            uint64_t passes = (deadline_ - now_ + per - 1) / per;
            now_ += passes * per;
            stats_.instructions += passes * instr;
            stats_.skipped_ticks += passes * per;
            ++stats_.poll_skips;
        }
    } else if (snap_valid_ && ++misses_ > kMaxMisses) {
        // A loop that computes, not one that waits: leave it alone a while.
        head_ = kNoBlock;
        cooldown_ = kCooldownBlocks;
        return false;
    }
    snap_ = regs;
    snap_reads_ = cycle_reads_;
    snap_valid_ = true;
    start_cycle(addr, true);
    return true;
}

void EmuCpu::start_cycle(uint32_t head, bool keep_snapshot)
{
    if (!keep_snapshot || head != head_) {
        snap_valid_ = false;
        misses_ = 0;
    }
    head_ = head;
    cycle_start_ = now_;
    cycle_instr_ = stats_.instructions;
    cycle_reads_ = 0;
    cycle_writes_ = 0;
    cycle_blocks_ = 0;
    cycle_regs_ = 0;
    cycle_takes_ = false;
}

uint64_t EmuCpu::on_mmio_read(Region &r, uint64_t offset, unsigned size)
{
    if (pending_) return 0;
    uint32_t addr = r.base + static_cast<uint32_t>(offset);
    try {
        if (size != 4) throw Fault("at " + format_time(now_) + ": " + std::to_string(size) + "-byte read of " +
                                   bus_.describe(addr) + ": peripheral registers take word accesses");
        clock_.advance_to(now_);
        uint32_t v = static_cast<uint32_t>(bus_.read(addr));
        ++stats_.mmio_reads;
        cycle_reads_ = mix(mix(cycle_reads_, addr), v);
        // A read that takes (a FIFO's data) leaves the model otherwise for
        // the next pass: the pass is no fixed point.
        uint8_t &t = r.takes[offset / 4];
        if (!t) t = bus_.read_takes(addr) ? 2 : 1;
        if (t == 2) cycle_takes_ = true;
        after_access(r.wait * clock_.cclk());
        return v;
    } catch (const Fault &f) {
        fail_in_context(f.what());
    } catch (...) {
        if (!pending_) pending_ = std::current_exception();
        uc_emu_stop(uc_);
    }
    return 0;
}

void EmuCpu::on_mmio_write(const Region &r, uint64_t offset, unsigned size, uint64_t value)
{
    if (pending_) return;
    uint32_t addr = r.base + static_cast<uint32_t>(offset);
    try {
        if (size != 4) throw Fault("at " + format_time(now_) + ": " + std::to_string(size) + "-byte write to " +
                                   bus_.describe(addr) + ": peripheral registers take word accesses");
        clock_.advance_to(now_);
        bus_.write(addr, static_cast<uint32_t>(value));
        ++stats_.mmio_writes;
        ++cycle_writes_;
        after_access(r.wait * clock_.cclk());
    } catch (const Fault &f) {
        fail_in_context(f.what());
    } catch (...) {
        if (!pending_) pending_ = std::current_exception();
        uc_emu_stop(uc_);
    }
}

void EmuCpu::after_access(Ticks wait)
{
    now_ += wait;
    auto next = clock_.next_event();
    deadline_ = next ? *next : kForever;
    // No stop from here: the emulator would abandon the block and run it
    // again from its start, repeating this access. The next block stops.
    irq_wanted_ = irq_.irq_asserted();
}

// ---------------------------------------------------------------------------

namespace {

int kRegIds[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                         UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                         UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                         UC_ARM_REG_CPSR};

}  // namespace

EmuCpu::Regs EmuCpu::read_regs() const
{
    Regs r{};
    void *ptrs[16];
    for (int i = 0; i < 16; ++i) ptrs[i] = &r[i];
    uc_reg_read_batch(uc_, kRegIds, ptrs, 16);
    return r;
}

// Reads the registers of `mask` (bit n: index n of Regs) and the CPSR into
// `r`; true when none changed.
bool EmuCpu::reread(Regs &r, uint16_t mask) const
{
    int ids[16];
    void *ptrs[16];
    Regs now;
    int n = 0;
    for (uint32_t m = mask | 0x8000u; m; m &= m - 1) {
        int i = std::countr_zero(m);
        ids[n] = kRegIds[i];
        ptrs[n++] = &now[i];
    }
    uc_reg_read_batch(uc_, ids, ptrs, n);
    bool same = true;
    for (uint32_t m = mask | 0x8000u; m; m &= m - 1) {
        int i = std::countr_zero(m);
        same = same && now[i] == r[i];
        r[i] = now[i];
    }
    return same;
}

uint32_t EmuCpu::reg(int uc_reg) const
{
    uint32_t v = 0;
    uc_reg_read(uc_, uc_reg, &v);
    return v;
}

uint32_t EmuCpu::pc() const { return reg(UC_ARM_REG_PC); }
uint32_t EmuCpu::cpsr() const { return reg(UC_ARM_REG_CPSR); }

// As an ARM7TDMI enters IRQ: the mode's banked SP and LR come in with the
// CPSR write (from any mode: measured on this emulator), then SPSR and LR.
bool EmuCpu::take_irq()
{
    uint32_t old = cpsr();
    if (old & kIrqMask) return false;
    now_ += settle_previous(pc()) * clock_.cclk();
    uint32_t ret = pc() + 4;
    uint32_t irq = (old & ~(kModeMask | kThumb)) | kModeIrq | kIrqMask;
    uc_reg_write(uc_, UC_ARM_REG_CPSR, &irq);
    uc_reg_write(uc_, UC_ARM_REG_SPSR, &old);
    uc_reg_write(uc_, UC_ARM_REG_LR, &ret);
    uint32_t vec = 0x18;
    uc_reg_write(uc_, UC_ARM_REG_PC, &vec);
    now_ += kIrqEntryCycles * clock_.cclk();
    prev_end_ = 0;
    ++stats_.irqs;
    if (old & kThumb) ++stats_.irqs_in_thumb;
    head_ = kNoBlock;
    return true;
}

void EmuCpu::raise_pending()
{
    std::exception_ptr e = pending_;
    pending_ = nullptr;
    std::rethrow_exception(e);
}

void EmuCpu::run()
{
    struct Running {
        explicit Running(EmuCpu *c) { running = c; }
        ~Running() { running = nullptr; }
    } guard(this);
    uint32_t reset = kModeSvc | kIrqMask | kFiqMask;
    uc_reg_write(uc_, UC_ARM_REG_CPSR, &reset);
    uint32_t start = opt_.start;
    uc_reg_write(uc_, UC_ARM_REG_PC, &start);
    now_ = clock_.now();
    bool first = true;  // the state to start in is the start address's bit 0
    for (;;) {
        clock_.advance_to(now_);  // events due by now; may end the run
        auto next = clock_.next_event();
        deadline_ = next ? *next : kForever;
        irq_wanted_ = irq_.irq_asserted();
        size_t count = 0;
        bool counted_for_irq = false;
        if (jitter_left_) {
            count = jitter_left_;  // then the interrupt
            counted_for_irq = true;
        } else if (irq_wanted_ && take_irq()) {
            first = false;
        }

        uint64_t begin = pc() | ((cpsr() & kThumb) || (first && opt_.start_thumb) ? 1u : 0u);
        first = false;
        if (opt_.random_slices && !count) count = 1 + rng_() % opt_.random_slices;
        // Unicorn counts instructions only in code translated while a count
        // was asked for: with jitter every run asks for one.
        if (opt_.irq_jitter && !count) count = kUncounted;
        ++stats_.slices;
        head_ = kNoBlock;
        uc_err e = uc_emu_start(uc_, begin, kNowhere, 0, count);
        if (counted_for_irq) {
            jitter_left_ = 0;
            uint32_t at = pc();
            if (at != current_block_) credit_pc_ = at;
            if (!pending_ && irq_.irq_asserted() && !(cpsr() & kIrqMask)) ++stats_.jittered_irqs;
        }
        if (pending_) raise_pending();
        if (e != UC_ERR_OK) {
            fail(e == UC_ERR_INSN_INVALID ? std::string("undefined instruction")
                                          : std::string("emulator error: ") + uc_strerror(e));
            raise_pending();
        }
    }
}

// ---------------------------------------------------------------------------

uint8_t EmuCpu::read_u8(uint32_t addr) const
{
    if (addr - kRamBase < kRamSize) return ram_[addr - kRamBase];
    if (addr - kFlashBase < kFlashSize) return flash_[addr - kFlashBase];
    throw std::out_of_range("read of " + hex(addr) + ": not flash or RAM");
}

uint16_t EmuCpu::read_u16(uint32_t addr) const
{
    return static_cast<uint16_t>(read_u8(addr) | read_u8(addr + 1) << 8);
}

uint32_t EmuCpu::read_u32(uint32_t addr) const { return read_u16(addr) | static_cast<uint32_t>(read_u16(addr + 2)) << 16; }

std::string EmuCpu::where(uint32_t addr) const { return image_.describe(addr); }

std::string EmuCpu::backtrace() const
{
    uint32_t p = pc(), lr = reg(UC_ARM_REG_LR), sp = reg(UC_ARM_REG_SP);
    std::string s = "backtrace: " + where(p);
    const ElfSymbol *pf = image_.function_at(p);
    if (image_.function_at(lr & ~1u) && image_.function_at(lr & ~1u) != pf) s += " <- " + where(lr & ~1u);
    // Return addresses on the stack: words just after a BL into code.
    int found = 0;
    for (uint32_t a = sp & ~3u; a - kRamBase < kRamSize && found < 6; a += 4) {
        uint32_t w = read_u32(a);
        if (w < 4 || w - kFlashBase >= kFlashSize || (w & 3)) continue;
        uint32_t call = read_u32(w - 4);
        if ((call & 0x0F000000) != 0x0B000000 || !image_.function_at(w - 4)) continue;
        if (w == (lr & ~1u)) continue;
        s += " <- " + where(w - 4);
        ++found;
    }
    return s;
}

std::vector<StackUse> EmuCpu::stack_use() const
{
    std::vector<StackUse> out;
    for (const char *m : {"usr", "svc", "irq", "fiq", "abt", "und"}) {
        auto top = image_.address_of(std::string("__") + m + "_stack_top");
        auto bottom = image_.address_of(std::string("__") + m + "_stack_bottom");
        if (!top || !bottom || *top <= *bottom) continue;
        StackUse u{m, *top - *bottom, 0, false};
        uint32_t a = *bottom;
        while (a < *top && read_u32(a) == kFill) a += 4;
        u.used = *top - a;
        u.overflow = a == *bottom;
        out.push_back(u);
    }
    return out;
}

uint32_t EmuCpu::static_ram() const
{
    auto ds = image_.address_of("__data_start"), be = image_.address_of("__bss_end");
    return ds && be && *be >= *ds ? *be - *ds : 0;
}

uint32_t EmuCpu::ram_use() const
{
    uint32_t n = static_ram();
    for (const auto &s : stack_use()) n += s.used;
    return n;
}

}  // namespace sim::emu
