/*
 * Moves frames from the transmit FIFO to the slave and the answers into the receive FIFO, timed by
 * Clock events. A write to DR or CR1 calls start_frame(), which takes one frame and schedules
 * end_frame(), by way of first_byte() if the frame has 16 bits. end_frame() stores the answer and
 * goes on to the next frame, so the chain runs until the FIFO is empty or the port is disabled.
 * st_.busy keeps register writes from starting a second chain beside it.
 */
#include "ssp.h"

#include "board_map.h"

namespace sim {

namespace {
enum : uint32_t {
    CR0 = 0x00, CR1 = 0x04, DR = 0x08, SR = 0x0C, CPSR = 0x10, IMSC = 0x14, RIS = 0x18, MIS = 0x1C,
    ICR = 0x20, DMACR = 0x24,
};

constexpr Pin kSspPins[] = {Pin::Sck1, Pin::Miso1, Pin::Mosi1};
}  // namespace

Ssp::Ssp(Clock &clock, const PinConnect &pins)
    : clock_(clock), pins_(pins),
      map_("SSP", "SSP",
           {
               // A read of DR pops the receive FIFO.
               {CR0, "CR0", RegDef::RW},   {CR1, "CR1", RegDef::RW},   {DR, "DR", RegDef::RW, RegDef::Takes},
               {SR, "SR", RegDef::RO},  {CPSR, "CPSR", RegDef::RW}, {IMSC, "IMSC", RegDef::RW},
               {RIS, "RIS", RegDef::RO}, {MIS, "MIS", RegDef::RO},  {ICR, "ICR", RegDef::WO},
               {DMACR, "DMACR", RegDef::RW},
           })
{
}

// The pending event captures this and must not outlive the object.
Ssp::~Ssp() { clock_.cancel(event_); }

uint32_t Ssp::ris() const
{
    // The two FIFO bits are levels worked out on each call, at 4 frames or more received and 4 or
    // fewer left to send; only the overrun is remembered until ICR clears it.
    return (st_.overrun ? kRisRor : 0u) | (st_.rx.size() >= kFifo / 2 ? kRisRx : 0u) |
           (st_.tx.size() <= kFifo / 2 ? kRisTx : 0u);
}

void Ssp::start_frame()
{
    if (st_.busy || st_.tx.empty() || !enabled()) return;
    // Pins and settings are checked when a frame starts, so the guest may set up the registers in
    // whatever order it likes before that.
    for (Pin pin : kSspPins) {
        const PinInfo &p = pin_info(pin);
        if (pins_.function(p.number) != p.function)
            throw GuestError(std::string("SSP transfers but ") + pin_name(p.number) + " is not routed to " + p.signal);
    }
    if (bits() < 4) throw GuestError("SSP transfers with a reserved data size");
    if (bits() > 8 && bits() < 16)
        throw GuestError("SSP transfers " + std::to_string(bits()) + "-bit frames: the card takes bytes (8 or 16 bits)");
    // CPSR is 0 until written, which would make a bit last no time at all.
    if (st_.cpsr < 2 || st_.cpsr > 254 || (st_.cpsr & 1))
        throw GuestError("SSP transfers with CPSDVSR " + std::to_string(st_.cpsr) + " (must be even, 2 to 254)");
    st_.shift = st_.tx.front();
    st_.tx.pop_front();
    st_.busy = true;
    // Kept for the whole frame, so a CR0 write meanwhile does not change how its answer is put
    // together.
    st_.frame_bits = bits();
    // With CPSDVSR 2 and SCR 0 a byte takes 16 peripheral cycles: an 8-bit frame ends after 16, a
    // 16-bit one exchanges its high byte after 16 and its low byte after 32.
    Ticks byte = Ticks(8) * cycles_per_bit() * clock_.pclk();
    Ticks length = Ticks(st_.frame_bits) * cycles_per_bit() * clock_.pclk();
    stats_.busy_ticks += length;
    bool pair = st_.frame_bits == 16;
    event_ = clock_.after(pair ? byte : length, [this, pair] {
        event_ = 0;
        guest_event(clock_, "SSP", [this, pair] { pair ? first_byte() : end_frame(); });
    });
}

void Ssp::first_byte()
{
    // With no slave attached the answer is all ones, here and in end_frame().
    st_.high = slave_ ? slave_->exchange(static_cast<uint8_t>(st_.shift >> 8)) : 0xFF;
    event_ = clock_.after(Ticks(8) * cycles_per_bit() * clock_.pclk(), [this] {
        event_ = 0;
        guest_event(clock_, "SSP", [this] { end_frame(); });
    });
}

void Ssp::end_frame()
{
    st_.busy = false;
    ++stats_.frames;
    uint16_t mask = static_cast<uint16_t>((1u << st_.frame_bits) - 1);
    uint16_t in = slave_ ? slave_->exchange(static_cast<uint8_t>(st_.shift)) : mask;
    // The high byte came from first_byte(): 0x12 there and 0x34 now give 0x1234.
    if (st_.frame_bits == 16) in = static_cast<uint16_t>(st_.high << 8 | (in & 0xFF));
    // On overrun the new answer is dropped and the eight older ones stay; the frame still counts
    // as exchanged.
    if (st_.rx.size() >= kFifo) {
        st_.overrun = true;
        ++stats_.rx_lost;
    } else {
        st_.rx.push_back(in & mask);
    }
    bool phase0 = !(st_.cr0 & 0x80);
    // Rounded to whole peripheral cycles: 1.25 bit times at 2 cycles per bit are 2.5, which
    // becomes 3.
    Ticks gap = static_cast<Ticks>(gap_bits_ * cycles_per_bit() + 0.5) * clock_.pclk();
    if (phase0 && gap > 0 && !st_.tx.empty() && enabled()) {
        // Staying busy makes start_frame() return at once if DR is written during the gap; the
        // event clears the flag just before it starts the frame.
        st_.busy = true;  // the frame select pulse between the two frames
        stats_.busy_ticks += gap;
        event_ = clock_.after(gap, [this] {
            event_ = 0;
            st_.busy = false;
            guest_event(clock_, "SSP", [this] { start_frame(); });
        });
        return;
    }
    start_frame();
}

uint64_t Ssp::read(uint32_t offset)
{
    map_.for_read(offset);
    switch (offset) {
    case CR0: return st_.cr0;
    case CR1: return st_.cr1;
    case DR:
        // Reading an empty FIFO repeats the last frame read, or 0 if there was none.
        if (!st_.rx.empty()) {
            st_.last_read = st_.rx.front();
            st_.rx.pop_front();
        }
        return st_.last_read;
    case SR:
        return (st_.tx.empty() ? kSrTfe : 0u) | (st_.tx.size() < kFifo ? kSrTnf : 0u) |
               (st_.rx.empty() ? 0u : kSrRne) | (st_.rx.size() >= kFifo ? kSrRff : 0u) | (busy() ? kSrBsy : 0u);
    case CPSR: return st_.cpsr;
    case IMSC: return st_.imsc;
    case RIS: return ris();
    case MIS: return ris() & st_.imsc;
    default: return st_.dmacr;
    }
}

void Ssp::write(uint32_t offset, uint64_t value)
{
    map_.for_write(offset);
    uint32_t v = static_cast<uint32_t>(value);
    switch (offset) {
    case CR0:
        if ((v & kCr0Dss) < 3) throw GuestError("reserved SSP data size");
        if (v & kCr0Frf) throw GuestError("only the SPI frame format is modelled");
        st_.cr0 = v & 0xFFFF;
        break;
    case CR1:
        if (v & kCr1Lbm) throw GuestError("SSP loop-back mode is not modelled");
        if (v & kCr1Ms) throw GuestError("SSP slave mode is not modelled");
        st_.cr1 = v & kCr1Mask;
        // Frames queued while the port was disabled start going out here.
        start_frame();
        break;
    case DR:
        // The frame being shifted has already left the FIFO, so an enabled idle port takes nine
        // quick writes and loses the tenth.
        if (st_.tx.size() >= kFifo) ++stats_.tx_lost;
        else st_.tx.push_back(static_cast<uint16_t>(v & ((1u << bits()) - 1)));
        start_frame();
        break;
    case CPSR:
        if ((v & 0xFF) < 2 || (v & 1)) throw GuestError("CPSDVSR must be even, 2 to 254");
        st_.cpsr = v & 0xFF;
        break;
    case IMSC: st_.imsc = v & kImscMask; break;
    case ICR:
        if (v & kIcrRor) st_.overrun = false;
        break;
    default:
        if (v & (kDmacrRx | kDmacrTx)) throw GuestError("SSP DMA is not modelled");
        st_.dmacr = v;
        break;
    }
}

}  // namespace sim
