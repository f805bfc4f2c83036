// The ARM image on the virtual board: an ARM7TDMI (Unicorn's ARM926 model
// running ARMv4T code) with the LPC2103's flash and RAM, whose peripheral
// ranges reach the same Bus and models as the host build.
//
// Time advances per executed block of code through the cycle model of
// cycles.h and the memory accelerator of mam.h (with the chip's system
// control block given: MAMCR and MAMTIM as the image set them); peripheral
// accesses add their bus wait cycles. Pending interrupts are taken between
// blocks, as the core takes them: IRQ mode, banked SP and LR, LR = next
// instruction + 4, SPSR = interrupted CPSR, I set, ARM state, PC = 0x18.
// With irq_jitter an interrupt that becomes pending is taken after a
// pseudo-random number of further instructions (0 to 63, from the seed),
// which lands it between any two instructions, inside blocks too.
//
// Two kinds of wait are fast-forwarded, both exact for the image:
// - a counted delay loop ("subs rN, rN, #k; bne ."): its counter is reduced
//   at once and its cycles charged;
// - a poll loop: a few blocks without stores that come back to the first
//   with every register and flag as the pass before (of the registers, only
//   those its instructions may write are read again), no peripheral write,
//   the same peripheral reads and none that takes (Device::read_takes: a
//   FIFO's data register). Nothing can change its outcome before the next
//   scheduled event (RAM changes only by this core, peripheral state only
//   by events), so its passes up to that event are charged without running.
//
// Not modelled: FIQ (the VIC model does not deliver it), the memory map
// switch (vectors always come from flash), the core's interrupt
// synchronisation (up to 2 cycles), and exceptions other than IRQ: an undefined
// instruction, SWI, abort, an access outside the chip's map, a write to
// flash or a jump into the image's endless-loop exception handlers end the
// run with a Fault naming the address, the PC and a backtrace.
#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "board_map.h"
#include "bus.h"
#include "clock.h"
#include "cycles.h"
#include "elf.h"
#include "links.h"
#include "mam.h"

struct uc_struct;
struct CPUState;

namespace sim {
class Scb;
}

namespace sim::emu {

constexpr uint32_t kFlashBase = 0x00000000u, kFlashSize = 32 * 1024;
constexpr uint32_t kRamBase = 0x40000000u, kRamSize = 8 * 1024;

struct StackUse {
    std::string mode;   // "usr", "svc", "irq", ...
    uint32_t size = 0;  // bytes given by the linker script
    uint32_t used = 0;  // deepest use seen (bytes below the top)
    bool overflow = false;  // the pattern is gone at the bottom
};

class EmuCpu {
public:
    // Extra wait cycles of a VPB access unless the run gives its own (the
    // other buses' come with their blocks).
    static constexpr unsigned kDefaultVpbWait = kVpbWait;
    static constexpr unsigned kMaxVpbWait = 64;
    static constexpr unsigned kIrqEntryCycles = 3;  // 2S + 1N
    static constexpr unsigned kJitterSpan = 64;     // instructions an interrupt may wait

    struct Options {
        bool fast_forward = true;
        unsigned vpb_wait = kDefaultVpbWait;
        // The peripheral blocks the core reaches through the bus, each with
        // its bus's wait (the VPB's is vpb_wait): the board map's. An access
        // elsewhere outside flash and RAM is a fault.
        std::span<const BlockInfo> blocks{kBlocks};
        // The memory accelerator's registers; none: every fetch at once.
        const Scb *scb = nullptr;
        // Interrupts taken between any two instructions (see above).
        bool irq_jitter = false;
        // Test aid: run in slices of 1..N instructions (random, from seed),
        // so that interrupts land anywhere inside a block. Slower.
        uint32_t random_slices = 0;
        uint64_t seed = 1;

        // Where the code comes from and where it starts. By default the
        // image's segments are the flash and the run starts at the reset
        // vector; a flash file gives the chip's flash instead (the image
        // then only names addresses), and the boot loader's G command
        // starts elsewhere, with the RAM as the loader left it.
        const std::vector<uint8_t> *flash = nullptr;  // 32 KiB
        const std::vector<uint8_t> *ram = nullptr;    // 8 KiB
        uint32_t start = 0;
        bool start_thumb = false;
    };

    struct Stats {
        uint64_t instructions = 0, blocks = 0, irqs = 0, irqs_in_thumb = 0, slices = 0;
        uint64_t mmio_reads = 0, mmio_writes = 0;
        uint64_t poll_skips = 0, delay_skips = 0;
        Ticks skipped_ticks = 0;
        uint64_t jittered_irqs = 0;  // taken inside a block
        uint64_t dynamic_runs = 0;   // conditional or multiply instructions settled around their block
    };

    EmuCpu(Clock &clock, Bus &bus, IrqSource &irq, const ElfImage &image);
    EmuCpu(Clock &clock, Bus &bus, IrqSource &irq, const ElfImage &image, Options options);
    ~EmuCpu();
    EmuCpu(const EmuCpu &) = delete;
    EmuCpu &operator=(const EmuCpu &) = delete;

    // Runs from reset until an event (sim::Stop, sim::Fault) or a guest
    // fault (sim::Fault) ends the run; never returns normally.
    [[noreturn]] void run();

    const Stats &stats() const { return stats_; }
    const Mam::Stats &mam_stats() const { return mam_.stats(); }
    const ElfImage &image() const { return image_; }

    // Memory and registers as the run left them.
    uint32_t read_u32(uint32_t addr) const;
    uint16_t read_u16(uint32_t addr) const;
    uint8_t read_u8(uint32_t addr) const;
    uint32_t reg(int uc_reg) const;
    uint32_t pc() const;
    uint32_t cpsr() const;

    // Deepest use of each mode's stack (modes with a stack only), from the
    // fill pattern the reset code writes.
    std::vector<StackUse> stack_use() const;
    // .data + .bss + the stack peaks.
    uint32_t static_ram() const;
    uint32_t ram_use() const;

    // "PC main+0x40 (0x00002D74) <- LR ... <- ..." of the current state.
    std::string backtrace() const;

    // A RAM page no code has run from (for the emulator's TLB fills).
    bool ram_page_without_code(uint32_t vaddr, CPUState *cpu);

private:
    struct Region;
    // What the hook needs of a block every time it runs, in one cache line;
    // the rest of its price stays in costs_.
    struct Block {
        enum : uint8_t { kTrap = 1, kStores = 2, kCondEnd = 4, kHasTarget = 8, kDelay = 16, kDeferred = 32 };
        uint32_t size = 0;  // 0: not priced yet
        uint32_t cycles = 0, instructions = 0;
        uint32_t first_line = 0, last_line = 0;
        uint32_t taken_target = 0;
        uint8_t taken_extra = 0;
        uint8_t flags = 0;
        uint16_t reg_writes = 0;  // as BlockCost's
        LiteralReads literals;
        uint32_t cost = 0;  // index in costs_
        std::array<uint16_t, 8> seq_stall{};
        bool has(uint8_t f) const { return flags & f; }
    };
    using Regs = std::array<uint32_t, 16>;  // r0..r12, sp, lr, cpsr

    void note_ram_code(uint32_t addr, uint32_t size);
    void load_code();
    void map_memory();
    void install_hooks();
    uint64_t settle_previous(uint32_t next_pc);
    Block &block_at(uint32_t addr, uint32_t size);
    Block &price(Block &b, uint32_t addr, uint32_t size);
    void on_block(uint32_t addr, uint32_t size);
    uint64_t on_mmio_read(Region &r, uint64_t offset, unsigned size);
    void on_mmio_write(const Region &r, uint64_t offset, unsigned size, uint64_t value);
    void after_access(Ticks wait);
    bool run_events();
    void skip_delay(const BlockCost &c);
    void poll_check(uint32_t addr, uint16_t reg_writes);
    bool poll_at_head(uint32_t addr);
    void start_cycle(uint32_t head, bool keep_snapshot);
    bool take_irq();
    Regs read_regs() const;
    bool reread(Regs &r, uint16_t mask) const;
    void fail(const std::string &what);  // from inside a hook: stop with a Fault
    void fail_in_context(const std::string &what);
    [[noreturn]] void raise_pending();
    std::string where(uint32_t addr) const;

    static void hook_block(uc_struct *uc, uint64_t addr, uint32_t size, void *self);
    static bool hook_bad_mem(uc_struct *uc, int type, uint64_t addr, int size, int64_t value, void *self);
    static void hook_intr(uc_struct *uc, uint32_t intno, void *self);
    static uint64_t mmio_read(uc_struct *uc, uint64_t offset, unsigned size, void *region);
    static void mmio_write(uc_struct *uc, uint64_t offset, unsigned size, uint64_t value, void *region);

    Clock &clock_;
    Bus &bus_;
    IrqSource &irq_;
    const ElfImage &image_;
    Options opt_;
    uc_struct *uc_ = nullptr;
    std::vector<uint8_t> flash_, ram_;
    std::vector<std::unique_ptr<Region>> regions_;
    std::vector<Block> flash_blocks_, ram_blocks_;  // by (offset >> 1)
    std::unordered_map<uint32_t, Block> other_blocks_;
    std::vector<BlockCost> costs_;
    uint32_t page_size_ = 1024;          // the emulator's TLB page
    std::vector<bool> ram_code_pages_;   // RAM pages code has run from
    CPUState *tlb_cpu_ = nullptr;
    std::vector<uint32_t> traps_;
    std::vector<Deferred> pending_conds_;  // of the block that ran last
    std::mt19937_64 rng_;
    Mam mam_;
    uint64_t mam_writes_seen_ = ~uint64_t{0};
    // The block that ran last: where it falls through to, and what its
    // conditional last instruction costs more if it was taken.
    uint32_t prev_end_ = 0;
    bool prev_cond_end_ = false, prev_has_target_ = false;
    uint32_t prev_taken_extra_ = 0, prev_target_ = 0;
    // irq_jitter: the interrupt waits for this many more instructions; the
    // block cut short by it was charged whole, so its rest, run after the
    // handler from `credit_pc_`, is not charged again.
    unsigned jitter_left_ = 0;
    uint32_t credit_pc_ = 0xFFFFFFFFu;

    // Time of the core: ahead of the clock by the cycles run since the last
    // peripheral access or slice end.
    Ticks now_ = 0;
    Ticks deadline_ = 0;  // next scheduled event
    bool irq_wanted_ = false;
    std::exception_ptr pending_;
    uint32_t current_block_ = 0;

    // Poll-loop detection: the cycle of blocks that began at head_.
    static constexpr uint32_t kNoBlock = 0xFFFFFFFFu;
    static constexpr unsigned kMaxCycle = 8, kMaxMisses = 4, kCooldownBlocks = 64;
    uint32_t head_ = kNoBlock;
    Ticks cycle_start_ = 0;
    uint64_t cycle_instr_ = 0;
    uint64_t cycle_reads_ = 0;  // hash of (address, value) of the peripheral reads
    uint32_t cycle_writes_ = 0;
    uint16_t cycle_regs_ = 0;  // registers the blocks of the pass may write
    bool cycle_takes_ = false;  // a read of the pass took (Device::read_takes)
    unsigned cycle_blocks_ = 0, misses_ = 0, cooldown_ = 0;
    bool snap_valid_ = false;
    Regs snap_{};
    uint64_t snap_reads_ = 0;

    Stats stats_;
};

}  // namespace sim::emu
