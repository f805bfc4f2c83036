/*
 * Turns register accesses by the guest and frames from a peer into timed serial traffic. A write
 * to THR queues a byte, start_frame() moves it to the shifter and schedules end_frame(), which
 * hands it to the peer and tries the next one; receive_frame() queues incoming bytes until reads
 * of RBR take them. Both directions share st_, and update() derives the interrupt line and RTS
 * from it, so a path that changes st_ has to finish with update(). An event id of 0 means that
 * nothing is scheduled.
 */
#include "uart.h"

#include "board_map.h"

namespace sim {

namespace {
enum : uint32_t {
    RBR = 0x00, IER = 0x04, IIR = 0x08, LCR = 0x0C, MCR = 0x10, LSR = 0x14, MSR = 0x18, SCR = 0x1C,
    ACR = 0x20, FDR = 0x28, TER = 0x30,
};

std::vector<RegDef> uart_regs(int index)
{
    std::vector<RegDef> r = {
        // RBR (DLL with DLAB set) pops the receive FIFO; IIR clears a THRE
        // interrupt it shows, LSR the error bits, MSR the delta bits.
        {RBR, "RBR", RegDef::RW, RegDef::Takes},
        {IER, "IER", RegDef::RW},
        {IIR, "IIR", RegDef::RW, RegDef::Clears},
        {LCR, "LCR", RegDef::RW},
        {LSR, "LSR", RegDef::RO, RegDef::Clears},
        {SCR, "SCR", RegDef::RW},
        {ACR, "ACR", RegDef::RW},
        {FDR, "FDR", RegDef::RW},
        {TER, "TER", RegDef::RW},
    };
    if (index == 1) {
        r.push_back({MCR, "MCR", RegDef::RW});
        r.push_back({MSR, "MSR", RegDef::RO, RegDef::Clears});
    }
    return r;
}

// What a receiver sampling at mid-bit with its own bit time makes of a
// frame sent with another.
uint8_t garble(uint8_t byte, Ticks sender, Ticks receiver)
{
    // Stands when either bit time is 0, where no sampling can be worked out.
    uint8_t v = static_cast<uint8_t>(~byte);
    if (sender && receiver) {
        v = 0;
        for (int i = 0; i < 8; ++i) {
            // Middle of data bit i on the receiver's clock, i + 1.5 bit times after the start
            // edge, doubled to stay in whole ticks. Byte 0x02 sent at 1024 and sampled at 512: bit
            // 0 falls at tick 768, still in the start bit, and bits 3 and 4 at 2304 and 2816, both
            // in the sender's bit 1, which gives 0x18.
            Ticks t = (2 * Ticks(i) + 3) * receiver / 2;
            Ticks k = t / sender;  // 0 start bit, 1..8 data, then stop and idle
            bool level = k == 0 ? false : k <= 8 ? ((byte >> (k - 1)) & 1) : true;
            if (level) v |= static_cast<uint8_t>(1u << i);
        }
        // The result must differ from the byte sent, or a rate mismatch could pass for good data.
        if (v == byte) v = static_cast<uint8_t>(~byte);
    }
    return v;
}
}  // namespace

Uart::Uart(Clock &clock, IrqSink &irq, int source, int index, const PinConnect &pins)
    : clock_(clock), irq_(irq), source_(source), index_(index), pins_(pins),
      map_("UART" + std::to_string(index), "U" + std::to_string(index), uart_regs(index)),
      name_("UART" + std::to_string(index)), txd_(pin_info(index == 0 ? Pin::Txd0 : Pin::Txd1)),
      rxd_(pin_info(index == 0 ? Pin::Rxd0 : Pin::Rxd1))
{
    // UART0 has no modem control, and update() returns before the RTS part for it, so its RTS is
    // set here and stays asserted.
    st_.rts = index_ == 0;
    update();
}

Uart::~Uart()
{
    // The callbacks capture this, so neither may outlive the object.
    clock_.cancel(tx_event_);
    clock_.cancel(timeout_event_);
}

std::string Uart::reg_name(uint32_t offset) const
{
    std::string u = "U" + std::to_string(index_);
    bool dlab = st_.lcr & kLcrDlab;
    switch (offset) {
    case RBR: return dlab ? u + "DLL" : u + "RBR/THR";
    case IER: return dlab ? u + "DLM" : u + "IER";
    case IIR: return u + "IIR/FCR";
    default: return map_.name(offset);
    }
}

int Uart::frame_bits() const
{
    // Word length 0 to 3 means 5 to 8 data bits; LCR 0x03 gives 1 + 8 + 0 + 1 = 10 bits a frame.
    int data = 5 + static_cast<int>(st_.lcr & kLcrWordLength);
    int parity = (st_.lcr & kLcrParity) ? 1 : 0;
    int stop = (st_.lcr & kLcrStop2) ? 2 : 1;
    return 1 + data + parity + stop;
}

size_t Uart::trigger() const
{
    static constexpr size_t kLevels[4] = {1, 4, 8, 14};
    return st_.fifo_on ? kLevels[st_.fcr_trigger & 3] : 1;
}

uint8_t Uart::iir_id() const
{
    // Tested from highest to lowest priority, so a lower cause stays hidden until those above it
    // are cleared.
    if ((st_.ier & kIerRls) && (st_.oe || st_.fe)) return kIirRls;
    if ((st_.ier & kIerRbr) && !st_.rx.empty() && st_.rx.size() >= trigger()) return kIirRda;
    if ((st_.ier & kIerRbr) && !st_.rx.empty() && st_.timeout) return kIirCti;
    if ((st_.ier & kIerThre) && st_.thre_int) return kIirThre;
    if (index_ == 1 && (st_.ier & kIerMs) && st_.msr_delta) return kIirModem;
    return kIirNone;
}

void Uart::update()
{
    irq_.set_line(source_, (iir_id() & kIirNone) == 0);
    if (index_ != 1) return;
    // Automatic RTS drops as soon as the queue reaches the trigger level and rises again when
    // reads bring it below.
    bool rts = (st_.mcr & kMcrRtsEn) ? st_.rx.size() < trigger() : (st_.mcr & kMcrRts) != 0;
    if (rts != st_.rts) {
        st_.rts = rts;
        if (peer_) peer_->on_rts(rts);
    }
}

void Uart::set_divisor(uint32_t dll, uint32_t dlm)
{
    uint32_t old = divisor();
    st_.dll = dll & 0xFF;
    st_.dlm = dlm & 0xFF;
    if (divisor() != old) divisor_log_.emplace_back(clock_.now(), divisor());
    restart_timeout();
}

void Uart::start_frame()
{
    if (st_.shifting || st_.tx.empty() || !(st_.ter & kTerTxEn)) return;
    if (index_ == 1 && (st_.mcr & kMcrCtsEn) && !st_.cts) return;
    if (!routed(txd_))
        throw GuestError(name_ + " transmits but " + pin_name(txd_.number) + " is not routed to " + txd_.signal);
    if (divisor() == 0) throw GuestError(name_ + " transmits with divisor 0 (no bit rate)");
    st_.shift = st_.tx.front();
    st_.tx.pop_front();
    st_.shifting = true;
    // THRE reports the FIFO, not the shifter: it becomes pending once the last byte has moved to
    // the shifter, with that frame still on the wire.
    if (st_.tx.empty()) st_.thre_int = true;
    tx_event_ = clock_.after(Ticks(frame_bits()) * bit_time(), [this] {
        tx_event_ = 0;
        guest_event(clock_, name_, [this] { end_frame(); });
    });
}

void Uart::end_frame()
{
    st_.shifting = false;
    ++stats_.frames_sent;
    uint8_t byte = static_cast<uint8_t>(st_.shift & ((1u << (5 + (st_.lcr & kLcrWordLength))) - 1));
    // The peer hears the frame before the next one starts, so flow control
    // it raises in answer holds the transmitter.
    if (peer_) peer_->on_frame(byte, bit_time());
    start_frame();
    update();
}

void Uart::restart_timeout()
{
    clock_.cancel(timeout_event_);
    timeout_event_ = 0;
    st_.timeout = false;
    if (st_.rx.empty() || bit_time() == 0) return;
    Ticks delay = Ticks(7) * Ticks(frame_bits()) * bit_time() / 2;  // 3.5 characters
    timeout_event_ = clock_.after(delay, [this] {
        timeout_event_ = 0;
        st_.timeout = !st_.rx.empty();
        update();
    });
}

void Uart::reveal_head()
{
    // A framing error reaches the line status only when its byte is at the head of the queue; the
    // flag then stays until LSR is read.
    if (!st_.rx.empty() && st_.rx.front().fe) st_.fe = true;
}

void Uart::receive_frame(uint8_t byte, Ticks sender_bit_time)
{
    if (!routed(rxd_)) {
        ++stats_.unrouted_drops;
        return;
    }
    ++stats_.frames_received;
    RxByte in{byte, false};
    if (!serial_rates_match(sender_bit_time, bit_time())) {
        in = {garble(byte, sender_bit_time, bit_time()), true};
        ++stats_.framing_errors;
    }
    // On overrun the new byte is dropped and the queued ones stay; without the FIFO there is room
    // for one.
    if (st_.rx.size() >= (st_.fifo_on ? kFifo : 1)) {
        st_.oe = true;
        ++stats_.overruns;
    } else {
        st_.rx.push_back(in);
        if (st_.rx.size() == 1) reveal_head();
    }
    restart_timeout();
    update();
}

void Uart::set_cts(bool asserted)
{
    if (asserted != st_.cts) st_.msr_delta |= kMsrDcts;
    st_.cts = asserted;
    guest_event(clock_, name_, [this] { start_frame(); });
    update();
}

uint64_t Uart::read(uint32_t offset)
{
    map_.for_read(offset);
    bool dlab = st_.lcr & kLcrDlab;
    switch (offset) {
    case RBR:
        if (dlab) return st_.dll;
        // An empty queue gives the last byte again and touches neither the time-out nor the
        // interrupts.
        if (!st_.rx.empty()) {
            st_.last_read = st_.rx.front().byte;
            st_.rx.pop_front();
            reveal_head();
            restart_timeout();
            update();
        }
        return st_.last_read;
    case IER: return dlab ? st_.dlm : st_.ier;
    case IIR: {
        // The id is taken before THRE is cleared, and a read of IIR clears THRE only when it shows
        // it: with receive data pending too, the read gives that and THRE stays for a later one.
        uint8_t id = iir_id();
        if (id == kIirThre) {
            st_.thre_int = false;
            update();
        }
        return id | (st_.fifo_on ? kIirFifos : 0u);
    }
    case LCR: return st_.lcr;
    case MCR: return st_.mcr;
    case LSR: {
        bool rxfe = false;
        for (const RxByte &b : st_.rx) rxfe = rxfe || b.fe;
        uint32_t v = (st_.rx.empty() ? 0u : kLsrRdr) | (st_.oe ? kLsrOe : 0u) | (st_.fe ? kLsrFe : 0u) |
                     (st_.tx.empty() ? kLsrThre : 0u) | (tx_idle() ? kLsrTemt : 0u) | (rxfe ? kLsrRxfe : 0u);
        st_.oe = st_.fe = false;
        update();
        return v;
    }
    case MSR: {
        uint32_t v = st_.msr_delta | (st_.cts ? kMsrCts : 0u);
        st_.msr_delta = 0;
        update();
        return v;
    }
    case SCR: return st_.scr;
    case ACR: return st_.acr;
    case FDR: return st_.fdr;
    default: return st_.ter;
    }
}

void Uart::write(uint32_t offset, uint64_t value)
{
    map_.for_write(offset);
    uint32_t v = static_cast<uint32_t>(value);
    bool dlab = st_.lcr & kLcrDlab;
    switch (offset) {
    case RBR:
        if (dlab) {
            set_divisor(v, st_.dlm);
            break;
        }
        if (!routed(txd_))
            throw GuestError(name_ + " transmits but " + pin_name(txd_.number) + " is not routed to " + txd_.signal);
        if (st_.tx.size() >= kFifo) ++stats_.tx_lost;
        else st_.tx.push_back(static_cast<uint8_t>(v));
        // Before start_frame(), which may set it again: with the shifter idle a single byte leaves
        // the FIFO at once and THRE is pending before the write returns.
        st_.thre_int = false;
        start_frame();
        break;
    case IER:
        if (dlab) {
            set_divisor(st_.dll, v);
            break;
        }
        // Enabling the interrupt with the FIFO already empty raises it; the old IER is needed to
        // see the change, so this comes before the store.
        if ((v & kIerThre) && !(st_.ier & kIerThre) && st_.tx.empty()) st_.thre_int = true;
        st_.ier = v & (index_ == 1 ? kIerMask1 : kIerMask0);
        break;
    case IIR:  // FCR
        st_.fifo_on = v & kFcrEnable;
        if (v & kFcrRxReset) {
            st_.rx.clear();
            restart_timeout();
        }
        if (v & kFcrTxReset) st_.tx.clear();
        st_.fcr_trigger = (v >> kFcrTriggerShift) & 3;
        break;
    case LCR: st_.lcr = v & 0xFF; break;
    case MCR:
        if (v & kMcrLoop) throw GuestError("loop-back mode is not modelled");
        st_.mcr = v & kMcrMask;
        // The write may have turned automatic CTS off and so released a held byte.
        start_frame();
        break;
    case SCR: st_.scr = v & 0xFF; break;
    case ACR:
        if (v & kAcrStart) throw GuestError("auto-baud is not modelled");
        st_.acr = v & kAcrMask;
        break;
    case FDR:
        if (v & kFdrDivAddVal) throw GuestError("fractional divider not modelled: DIVADDVAL must be 0");
        if ((v & kFdrMulVal) == 0) throw GuestError("FDR MULVAL 0 is reserved");
        st_.fdr = v & 0xFF;
        break;
    default:
        st_.ter = v & kTerTxEn;
        start_frame();
        break;
    }
    update();
}

}  // namespace sim
