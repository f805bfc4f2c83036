/*
 * Lets natively running firmware act on the simulated board: the free functions at the end forward
 * to the current HostCpu, which advances the clock, takes a pending interrupt and only then
 * performs the bus access. Handlers are plain native calls from take_irq(), and their register
 * accesses come back the same way with in_irq_ set. A HostCpu must exist before firmware touches a
 * register.
 */
#include "hostcpu.h"

#include "board_map.h"
#include "fault.h"
#include "lpc2103/vic.h"

namespace sim {

namespace {
HostCpu *g_cpu = nullptr;
constexpr uint32_t kVicVectAddr = block_info(Block::Vic).base + Vic::kVectAddrOffset;
}

// The instance before this one is restored on destruction, so nested instances must be destroyed
// in reverse order of construction.
HostCpu::HostCpu(Clock &clock, Bus &bus, IrqSource &irq) : clock_(clock), bus_(bus), irq_(irq), prev_(g_cpu)
{
    g_cpu = this;
}

HostCpu::~HostCpu() { g_cpu = prev_; }

HostCpu *HostCpu::current() { return g_cpu; }

void HostCpu::take_irq()
{
    if (in_irq_ || !irq_.irq_asserted()) return;
    in_irq_ = true;
    ++irqs_;
    clock_.advance(kIrqEntryCycles * clock_.cclk());
    // The IRQ vector loads the program counter from VICVectAddr.
    uint64_t handler = bus_.read(kVicVectAddr);
    if (handler == 0) {
        in_irq_ = false;
        throw Fault("at " + format_time(clock_.now()) + ": IRQ taken with VICVectAddr 0 (no handler installed)");
    }
    try {
        reinterpret_cast<void (*)()>(static_cast<uintptr_t>(handler))();
    } catch (...) {
        // Whatever the handler throws passes through; with the flag left set, no later interrupt
        // would be taken.
        in_irq_ = false;
        throw;
    }
    in_irq_ = false;
}

void HostCpu::step(Ticks cost)
{
    clock_.advance(cost);
    take_irq();
}

uint32_t HostCpu::read(uint32_t addr)
{
    step(kAccessCycles * clock_.pclk());
    return static_cast<uint32_t>(bus_.read(addr));
}

void HostCpu::write(uint32_t addr, uintptr_t value)
{
    step(kAccessCycles * clock_.pclk());
    bus_.write(addr, value);
}

void HostCpu::idle()
{
    if (in_irq_) throw Fault("at " + format_time(clock_.now()) + ": interrupt handler waits on memory");
    auto next = clock_.next_event();
    if (!next) throw Fault("at " + format_time(clock_.now()) + ": firmware waits for ever: nothing is scheduled");
    // An event already due still costs one access time, so a loop around idle() cannot hold the
    // clock still.
    Ticks min = clock_.now() + kAccessCycles * clock_.pclk();
    clock_.advance_to(*next > min ? *next : min);
    take_irq();
}

void HostCpu::spin(uint32_t n) { wait_cycles(static_cast<Ticks>(n) * kSpinCycles); }

void HostCpu::wait_cycles(Ticks cycles)
{
    Ticks total = cycles * clock_.cclk();
    // Interrupts are taken while the loop runs: advance event by event.
    Ticks end = clock_.now() + total;
    // The end is fixed beforehand, so time spent in a handler counts towards the wait.
    while (clock_.now() < end) {
        auto next = clock_.next_event();
        Ticks to = (next && *next < end) ? *next : end;
        if (to <= clock_.now()) to = clock_.now() + 1;
        clock_.advance_to(to);
        take_irq();
    }
}

}  // namespace sim

// The firmware's side of the seam.
uint32_t lpc_bus_read(uint32_t addr) { return sim::HostCpu::current()->read(addr); }
void lpc_bus_write(uint32_t addr, uintptr_t value) { sim::HostCpu::current()->write(addr, value); }
void lpc_idle() { sim::HostCpu::current()->idle(); }
void lpc_spin(uint32_t n) { sim::HostCpu::current()->spin(n); }
void lpc_cycles(uint32_t n) { sim::HostCpu::current()->wait_cycles(n); }
