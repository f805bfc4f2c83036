/*
 * Builds the simulated board and runs the firmware on it in virtual time. The constructor wires
 * the chip's blocks to the clock, bus and pins, then attaches card, stick controller, instrument,
 * switches and lamps. run first puts the scripted session on the clock as events, then calls the
 * firmware, which is normally left by an exception: a Stop thrown from an event, or a Fault.
 * check_end repeats every 100 ms, passes on console text and decides whether the board has come to
 * rest or has used up its time. The outcome is gathered in a RunResult.
 */
#include "board.h"

#include <cstdio>
#include <filesystem>

#include "board_map.h"
#include "devices/console.h"
#include "devices/instrument.h"
#include "devices/lamps.h"
#include "devices/sdcard.h"
#include "devices/switches.h"
#include "devices/vinculum.h"
#include "lpc2103/gpio.h"
#include "lpc2103/pinconnect.h"
#include "lpc2103/rtc.h"
#include "lpc2103/scb.h"
#include "lpc2103/ssp.h"
#include "lpc2103/timer.h"
#include "lpc2103/uart.h"
#include "lpc2103/vic.h"

namespace sim {

namespace {
// Puts the clock at 58,982,400 ticks per second. It is also the resolution at which rest and the
// time limit are noticed.
constexpr Ticks kCheckPeriod = 5'898'240;  // 100 ms
constexpr Ticks kSendFrame = 12 * Instrument::kBit;  // a frame of a send and a little gap

std::string format_seconds(double s)
{
    char buf[32];
    // %g drops trailing zeros: 30.0 prints as "30" and 2.5 as "2.5", where std::to_string would
    // give six decimals.
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}
}  // namespace

Board::Board(const BoardConfig &config) : config_(config)
{
    // The order matters: the blocks take references to ones built before them, such as the GPIO to
    // the system control and pin blocks, and the UARTs and timers to the interrupt controller.
    scb_ = std::make_unique<Scb>(clock_);
    pins_ = std::make_unique<PinConnect>();
    gpio_ = std::make_unique<FastGpio>(clock_, *scb_, *pins_);
    vic_ = std::make_unique<Vic>(clock_);
    uart0_ = std::make_unique<Uart>(clock_, *vic_, block_info(Block::Uart0).irq, 0, *pins_);
    uart1_ = std::make_unique<Uart>(clock_, *vic_, block_info(Block::Uart1).irq, 1, *pins_);
    timer2_ = std::make_unique<Timer>(clock_, *vic_, block_info(Block::Timer2).irq, 2);
    timer3_ = std::make_unique<Timer>(clock_, *vic_, block_info(Block::Timer3).irq, 3);
    rtc_ = std::make_unique<Rtc>(clock_);
    ssp_ = std::make_unique<Ssp>(clock_, *pins_);
    if (config_.ssp_gap_bits) ssp_->set_frame_gap(*config_.ssp_gap_bits);

    map_blocks(bus_, [this](Block b) -> Device & {
        switch (b) {
        case Block::Scb: return *scb_;
        case Block::PinConnect: return *pins_;
        case Block::FastGpio: return *gpio_;
        case Block::Vic: return *vic_;
        case Block::Uart0: return *uart0_;
        case Block::Uart1: return *uart1_;
        case Block::Timer2: return *timer2_;
        case Block::Timer3: return *timer3_;
        case Block::Rtc: return *rtc_;
        // The SSP leaves the switch and is returned below it, so the lambda has a return value on
        // every path.
        case Block::Ssp: break;
        }
        return *ssp_;
    });

    if (!config_.state_file.empty()) rtc_->load_or_create(config_.state_file);

    console_ = std::make_unique<ConsoleReceiver>(clock_);
    console_->set_irq_probe([this](Ticks from, Ticks to) { return vic_->serviced_between(from, to); });
    gpio_->add_listener(pin_number(Pin::Console), console_.get());
    lamps_ = std::make_unique<Lamps>(clock_);
    // The console pin now has two listeners: the receiver decodes its characters, and the lamps
    // follow its level like that of the two lamp pins.
    for (Pin p : {Pin::Console, Pin::LampErr, Pin::LampAct}) gpio_->add_listener(pin_number(p), lamps_.get());

    switches_ = std::make_unique<Switches>(clock_, *gpio_);

    if (!config_.card_image.empty()) {
        // An explicit kind wins; otherwise the size of the image file decides.
        CardKind kind = config_.card_kind ? *config_.card_kind
                                          : default_card_kind(std::filesystem::file_size(config_.card_image));
        // Starts from the default timing, and each option that is given replaces just its own
        // value.
        SdTiming timing;
        if (config_.card_busy_ms) timing.program_time = ms_to_ticks(*config_.card_busy_ms);
        if (config_.card_busy_multi_ms) timing.multi_block_time = ms_to_ticks(*config_.card_busy_multi_ms);
        if (config_.card_busy_stop_ms) timing.stop_time = ms_to_ticks(*config_.card_busy_stop_ms);
        if (config_.card_ncr) timing.ncr = *config_.card_ncr;
        if (config_.card_init_ms) timing.init_time = ms_to_ticks(*config_.card_init_ms);
        if (config_.card_busy_spike) {
            timing.spike_time = ms_to_ticks(config_.card_busy_spike->ms);
            timing.spike_every = config_.card_busy_spike->every;
        }
        card_ = std::make_unique<SdCard>(clock_, config_.card_image, kind, timing);
        ssp_->attach(card_.get());
        // The SSP carries the data bytes, but chip select is a plain GPIO pin, so the card has to
        // listen to it separately.
        gpio_->add_listener(pin_number(Pin::CardCs), card_.get());
        if (config_.power_off_after_writes) {
            card_->faults().power_off_after_writes = *config_.power_off_after_writes;
            card_->faults().tear = config_.card_tear;
            // The exception leaves the firmware wherever it happens to be and is caught in run,
            // which reports a power cut. Nothing the firmware would have done next reaches the
            // card.
            card_->on_power_cut = [this] {
                throw Stop{"power cut after card write " + std::to_string(*config_.power_off_after_writes),
                           StopKind::PowerCut};
            };
        }
    }

    vinc_ = std::make_unique<Vinculum>(clock_, *uart1_);
    uart1_->attach(vinc_.get());
    gpio_->add_listener(pin_number(Pin::VincReset), vinc_.get());
    gpio_->add_listener(pin_number(Pin::VincProg), vinc_.get());
    // A missing controller is modelled as one that stays silent, so UART1 and the two pins have
    // their listener in either case.
    if (!config_.vinculum_present) vinc_->set_silent(true);
    if (!config_.stick_dir.empty()) vinc_->set_stick_dir(config_.stick_dir);
    if (config_.stick_capacity) vinc_->set_capacity(*config_.stick_capacity);
    for (const auto &st : config_.stick_stalls) vinc_->add_stall(st.at_bytes, ms_to_ticks(st.ms));
    if (config_.stick_rate) {
        // Copies the timing and puts it back, so that the rate changes and the other values stay
        // as they were.
        Vinculum::Timing t = vinc_->timing();
        t.bytes_per_s = *config_.stick_rate;
        vinc_->set_timing(t);
    }

    instrument_ = std::make_unique<Instrument>(clock_, *uart0_);
    uart0_->attach(instrument_.get());
    // The instrument waits for the adapter longer than the adapter waits
    // for it (5 s), so a slow start-up or a slow stick costs no capture.
    instrument_->set_give_up(ms_to_ticks(60000));
    for (const auto &c : config_.captures) instrument_->add_capture(c);
    instrument_->set_ignore_pacing(config_.no_pacing);
    instrument_->set_turnaround(ms_to_ticks(config_.instrument_turnaround_ms));

    cpu_ = std::make_unique<HostCpu>(clock_, bus_, *vic_);
}

// Destroying the unique_ptr members needs the complete device types, which the includes above
// provide.
Board::~Board() = default;

using CF = BoardConfig::CardFault;
using VF = BoardConfig::VincFault;

// Words and help texts for the card faults. A kind added here also needs a case in arm_card_fault,
// whose switch has no default and would ignore it.
const std::vector<CardFaultWord> kCardFaultWords = {
    {CF::FailCmd, "fail-cmd", "N", 63, false, -1, "command N answers 0x04"},
    {CF::BusyForever, "busy-forever", nullptr, 0, false, -1, "the card stays busy"},
    {CF::ReadError, "read-error", "SECTOR", INT64_MAX, false, 1, "reading SECTOR gives an error token"},
    {CF::RejectWrite, "reject-write", nullptr, 0, false, -1, "writes get a write error"},
    {CF::SlowInit, "slow-init", "MS", 3'600'000, true, -1, "leaves idle after MS (never: not at all)"},
    {CF::Late, "late", "N", 1'000'000, false, -1, "N more bytes before each answer"},
};

// A kind added here also needs its place in the kQuirks array of quirk_of, which is indexed by the
// kind's enum value.
const std::vector<VincFaultWord> kVincFaultWords = {
    {VF::Silent, "silent", false, "drops one message"},
    {VF::Late, "late", true, "delays one message by MS (default 1000)"},
    {VF::Garbage, "garbage", false, "garbles one message"},
    {VF::Stuck, "stuck", false, "holds CTS and answers nothing, for good"},
    {VF::Hold, "hold", true, "holds CTS for MS (default 1000), answering as usual"},
};

// Phases other than segment-data are turned into a command by kFirstCommand in arm_vinc_fault,
// which is indexed by the enum value and must keep its order.
const std::vector<VincPhaseWord> kVincPhaseWords = {
    {VF::Start, "start", "from power-on"},
    {VF::Dir, "dir", "its answer to the directory command"},
    {VF::Open, "open", "to the open command"},
    {VF::Write, "write", "to the write command"},
    {VF::Close, "close", "to the close command"},
    {VF::Segment, "segment", "to the boot loader's first segment command"},
    {VF::SegmentData, "segment-data", "to that segment's data"},
    {VF::ReadBack, "read-back", "to the boot loader's read-back"},
};

const char *RunResult::name() const
{
    switch (kind) {
    case Idle: return "idle";
    case PowerCut: return "power-cut";
    case Fault: return "fault";
    case TimeLimit:
    // Both limits share one name; the reason text is what can tell them apart.
    case SessionLimit: return "time-limit";
    case Signal: return "signal";
    case HangUp: return "hang-up";
    }
    return "?";
}

namespace {
Vinculum::Misbehaviour quirk_of(const VF &f)
{
    // Indexed by the fault kind, so the entries must stand in the order of that enum.
    static const Vinculum::Quirk kQuirks[] = {Vinculum::Quirk::Silent, Vinculum::Quirk::Late,
                                             Vinculum::Quirk::Garbage, Vinculum::Quirk::Stuck,
                                             Vinculum::Quirk::Hold};
    Vinculum::Misbehaviour m;
    m.kind = kQuirks[f.kind];
    m.delay = ms_to_ticks(f.delay_ms);
    // -1 means without end, as a stuck controller needs; the other kinds spoil a single message. A
    // late fault of 1000 ms thus gives one message delayed by 58,982,400 ticks.
    m.messages = m.kind == Vinculum::Quirk::Stuck ? -1 : 1;
    return m;
}
}  // namespace

void Board::arm_vinc_fault()
{
    // Call this only with a fault configured: the optional is dereferenced without a test.
    const auto &f = *config_.vinc_fault;
    if (f.phase == VF::SegmentData) {
        // The answer to a segment's data follows the answer to its command:
        // armed once the first segment command has been taken.
        for (const auto &c : vinc_->commands())
            if (c.mode == Vinculum::Mode::BootLoader && c.op == Vinculum::kWriteSeg) {
                vinc_->misbehave(quirk_of(f));
                return;
            }
        // Looks again every 0.2 ms of virtual time until the command log shows a segment command.
        // If none comes, the polling goes on until the run ends.
        clock_.after(ms_to_ticks(0.2), [this] { arm_vinc_fault(); });
        return;
    }
    // One entry per phase, in enum order. The first -1 ties the start phase to no command; the
    // second fills the place of segment-data, which has returned above.
    static const int kFirstCommand[] = {-1, Vinculum::kDir, Vinculum::kOpw, Vinculum::kWrf, Vinculum::kClf,
                                        Vinculum::kWriteSeg, -1, Vinculum::kReadSeg};
    Vinculum::Misbehaviour m = quirk_of(f);
    m.from_command = kFirstCommand[f.phase];
    vinc_->misbehave(m);
}

void Board::arm_card_fault(const CF &f, bool on)
{
    // Taken from the card present when the event fires, so a fault scheduled earlier acts on a
    // card that insert_card has put in since.
    SdFaults &sf = card_->faults();
    // Switching a fault off sets its count to zero, which disarms the counted kinds; the others
    // return to their normal value in their own case.
    int times = on ? f.times : 0;
    switch (f.kind) {
    case CF::FailCmd:
        sf.fail_command.cmd = static_cast<int>(f.arg);
        sf.fail_command.times = times;
        break;
    case CF::BusyForever: sf.stay_busy = on ? SdFaults::Busy::Now : SdFaults::Busy::Normal; break;
    case CF::ReadError:
        sf.read_error.sector = f.arg;
        sf.read_error.times = times;
        break;
    case CF::RejectWrite: sf.reject_write.times = times; break;
    case CF::SlowInit:
        // A negative argument stands for never: the card then stays in idle state for good.
        // Switching off removes the override altogether.
        if (!on) sf.slow_init.reset();
        else sf.slow_init = f.arg < 0 ? SdFaults::kNever : ms_to_ticks(static_cast<double>(f.arg));
        break;
    case CF::Late: sf.answer_late = on ? static_cast<unsigned>(f.arg) : 0; break;
    }
}

void Board::schedule_session()
{
    auto at = [](double ms) { return ms_to_ticks(ms); };
    // Collects the latest moment at which the script still does something. check_end does not take
    // the board to be at rest before then.
    Ticks last = 0;
    auto note = [&](Ticks t) { last = std::max(last, t); };

    if (card_) {
        // In at power-on unless it is put in first (a removal before the
        // insertion takes out a card that was in).
        bool in_at_start = !config_.insert_card_ms ||
                           (config_.remove_card_ms && *config_.remove_card_ms < *config_.insert_card_ms);
        card_->set_inserted(in_at_start);
        // The card and its detect switch are separate devices and must be told the same thing,
        // here and at each later change.
        switches_->set_card(in_at_start, 0);
        if (config_.insert_card_ms) {
            Ticks t = at(*config_.insert_card_ms);
            clock_.at(t, [this] { card_->set_inserted(true); });
            switches_->set_card(true, t);
            note(t);
        }
        if (config_.remove_card_ms) {
            Ticks t = at(*config_.remove_card_ms);
            clock_.at(t, [this] { card_->set_inserted(false); });
            switches_->set_card(false, t);
            note(t);
        }
        for (const auto &f : config_.card_faults) {
            // Without a start time the fault is armed before the firmware's first instruction.
            // Without an end time nothing disarms it here.
            if (f.from_ms) clock_.at(at(*f.from_ms), [this, f] { arm_card_fault(f, true); });
            else arm_card_fault(f, true);
            if (f.to_ms) clock_.at(at(*f.to_ms), [this, f] { arm_card_fault(f, false); });
        }
    } else {
        switches_->set_card(false, 0);
    }

    if (!config_.stick_dir.empty()) {
        // Plugged at power-on unless it is plugged first (a pull before the
        // plug takes out a stick that was in).
        vinc_->plug(!config_.plug_stick_ms ||
                    (config_.pull_stick_ms && *config_.pull_stick_ms < *config_.plug_stick_ms));
        if (config_.plug_stick_ms) {
            Ticks t = at(*config_.plug_stick_ms);
            clock_.at(t, [this] { vinc_->plug(true); });
            note(t);
        }
        if (config_.pull_stick_ms) {
            Ticks t = at(*config_.pull_stick_ms);
            clock_.at(t, [this] { vinc_->plug(false); });
            note(t);
        }
    }

    for (const auto &p : config_.presses) {
        Ticks t = at(p.at_ms);
        Ticks hold = ms_to_ticks(p.hold_ms);
        switches_->press(p.button, t, hold);
        // Leaves 50 ms after the release for the firmware to react: a press at 1000 ms held for
        // 100 ms keeps the session open until at least 1150 ms.
        note(t + hold + ms_to_ticks(50));
    }

    for (const auto &inj : config_.framing_errors) {
        // With bits twice as long as the link's, the receiver looks for the stop bit while data
        // bits are still arriving.
        instrument_->inject_frame(inj.byte, 2 * Instrument::kBit, at(inj.at_ms));
        note(at(inj.at_ms));
    }
    if (!config_.captures.empty()) {
        instrument_->start(at(config_.start_ms));
        note(at(config_.start_ms));
    }
    for (size_t i = 0; i < config_.sends.size(); ++i) {
        const auto &s = config_.sends[i];
        Ticks t = at(s.at_ms);
        // send_from reads the byte at its position without a test, so an empty send must not be
        // started.
        if (s.bytes.size() > 0) clock_.at(t, [this, i, t] { send_from(i, 0, t); });
        note(t + s.bytes.size() * kSendFrame);
    }
    if (config_.vinc_fault) arm_vinc_fault();
    // Has to be set before the first check_end, which compares the clock with it.
    last_scripted_ = last;
    clock_.at(kCheckPeriod, [this] { check_end(); });
}

// One frame of a send at a time, each once the previous one has gone.
void Board::send_from(size_t which, uint64_t pos, Ticks at)
{
    const CaptureSource &bytes = config_.sends[which].bytes;
    instrument_->inject_now(bytes.at(pos), Instrument::kBit);
    // The next time is counted from the planned one, not from the clock, so delays do not add up:
    // byte n goes at the start plus n times kSendFrame. Just one event per send is pending,
    // however long the data.
    if (pos + 1 < bytes.size()) clock_.at(at + kSendFrame, [this, which, pos, at] { send_from(which, pos + 1, at + kSendFrame); });
}

uint64_t Board::activity() const
{
    // A sum of unlike counters, used only to see whether anything changed between two checks; its
    // value has no meaning of its own.
    return uart0_->stats().frames_sent + uart0_->stats().frames_received + uart1_->stats().frames_sent +
           uart1_->stats().frames_received + ssp_->frames() + console_->text().size() +
           timer3_->matches_taken();
}

// Hands the console characters decoded since the last call to the sink.
void Board::flush_console()
{
    // Without a sink the position stays where it is, so a sink set later still gets the text from
    // that point on.
    if (!console_sink_) return;
    const std::string &t = console_->text();
    for (; console_seen_ < t.size(); ++console_seen_) console_sink_(t[console_seen_]);
}

// The console marks each capture: "\nB", its type byte and "\nC" when it
// starts, "\nA\n" once the main loop is back.
bool Board::capture_open()
{
    const std::string &t = console_->text();
    // Scan position, tail and state are kept between calls, so each character is looked at once
    // and a mark split over two calls is still found.
    for (; capture_scan_ < t.size(); ++capture_scan_) {
        capture_tail_.push_back(t[capture_scan_]);
        if (capture_tail_.size() > 5) capture_tail_.erase(0, 1);
        size_t n = capture_tail_.size();
        // Matches five characters such as "\nB0\nC"; the one in the middle is the type byte and
        // may be anything. The end mark is matched against the last three alone.
        if (n == 5 && capture_tail_.compare(0, 2, "\nB") == 0 && capture_tail_.compare(3, 2, "\nC") == 0)
            in_capture_ = true;
        else if (n >= 3 && capture_tail_.compare(n - 3, 3, "\nA\n") == 0)
            in_capture_ = false;
    }
    return in_capture_;
}

void Board::check_end()
{
    // Comes before the tests below, so that the console text so far is out when one of them
    // throws.
    flush_console();
    if (progress_) progress_();

    Ticks now = clock_.now();
    uint64_t a = activity();
    if (a != last_activity_count_) {
        last_activity_count_ = a;
        // The time of the check, not of the activity itself. With idle_ms at 250, quiet becomes
        // true at the third check after the one that saw the last change, 300 ms on.
        last_activity_ = now;
    }
    bool quiet = now - last_activity_ >= ms_to_ticks(config_.idle_ms);
    // While a capture is open the firmware may be waiting for its next byte
    // (up to 5 s of silence): it is not at rest.
    bool writing = capture_open();
    // Silence alone is not enough: the script must have run out and the instrument must be done,
    // or a long pause between two scripted events would end the run.
    if (config_.end_on_idle && quiet && !writing && now >= last_scripted_ && instrument_->done())
        throw Stop{"idle", StopKind::Idle};
    // Tested after rest, so a board found at rest in the same check ends as idle and not as out of
    // time.
    if (now >= static_cast<Ticks>(config_.time_limit_s * kTickHz))
        throw Stop{"at " + format_time(now) + ": time limit of " + format_seconds(config_.time_limit_s) +
                       " s reached (the board did not come to rest)",
                   StopKind::TimeLimit};
    // Each check schedules the next. One that throws schedules none, so the chain ends with the
    // run.
    clock_.after(kCheckPeriod, [this] { check_end(); });
}

void Board::press(int button) { switches_->press(button, clock_.now()); }

bool Board::insert_card(const std::string &image, std::optional<CardKind> kind)
{
    // One slot, one card: the one that is in must be removed first.
    if (card_inserted()) return false;
    // The same image goes back in as the same card object, with its state and faults kept; kind is
    // then ignored. Another image makes a new card, which takes over the timing but not the
    // faults.
    if (!card_ || config_.card_image != image) {
        // A new card behaves as the one before it did.
        auto card = std::make_unique<SdCard>(clock_, image,
                                             kind ? *kind : default_card_kind(std::filesystem::file_size(image)),
                                             card_ ? card_->timing() : SdTiming{});
        card->set_inserted(false);
        // The chip-select pin still holds the old card's address as a listener, so the object is
        // kept alive instead of being destroyed.
        if (card_) old_cards_.push_back(std::move(card_));
        card_ = std::move(card);
        ssp_->attach(card_.get());
        gpio_->add_listener(pin_number(Pin::CardCs), card_.get());
        // Remembered so that the next insertion can tell whether it is the same card.
        config_.card_image = image;
    }
    card_->set_inserted(true);
    switches_->set_card(true, clock_.now() + 1);  // with the contact's bounce
    return true;
}

void Board::remove_card()
{
    if (!card_inserted()) return;
    // The object stays in card_, so putting the same image back in continues with it.
    card_->set_inserted(false);
    switches_->set_card(false, clock_.now() + 1);
}

bool Board::card_inserted() const { return card_ && card_->inserted(); }

void Board::plug_stick(bool in) { vinc_->plug(in); }

RunResult Board::run(const std::function<void()> &firmware)
{
    RunResult r;
    // Has to come first: the firmware does not return in a normal run, and without the scheduled
    // checks nothing would end it at rest or at the time limit.
    schedule_session();
    try {
        firmware();
        // Firmware has nowhere to return to, so a return from main counts as a fault.
        r.kind = RunResult::Fault;
        r.reason = "the firmware's main returned";
    } catch (const Stop &s) {
        // Indexed by StopKind, so the entries must follow the order of that enum; the last one
        // also maps to idle.
        static const RunResult::Kind kKinds[] = {RunResult::Idle,         RunResult::PowerCut, RunResult::TimeLimit,
                                                 RunResult::SessionLimit, RunResult::Signal,   RunResult::HangUp,
                                                 RunResult::Idle};
        r.kind = kKinds[static_cast<int>(s.kind)];
        r.reason = s.reason;
    } catch (const Fault &f) {
        r.kind = RunResult::Fault;
        r.reason = f.what();
    }
    r.end = clock_.now();
    // A pacing space before its block was sent breaks the link's protocol.
    if (r.kind == RunResult::Idle && instrument_->early_spaces()) {
        r.kind = RunResult::Fault;
        r.reason = "the board sent " + std::to_string(instrument_->early_spaces()) +
                   " pacing space(s) before the block they follow had been sent";
    }
    // Also scans the text that arrived since the last periodic check, so a capture closed just
    // before the end is not reported as open.
    r.capture_open = capture_open();
    if (r.capture_open && r.kind == RunResult::TimeLimit)
        r.reason += "; a capture was still being written (its file is incomplete)";
    // Delivers what the console decoded after the last check; otherwise up to 100 ms of output
    // could be lost.
    flush_console();
    if (!config_.state_file.empty()) {
        try {
            rtc_->save(config_.state_file);
        } catch (const std::exception &e) {
            // A clock state that cannot be saved is reported beside the result and does not
            // replace the outcome of the run.
            r.state_error = e.what();
        }
    }
    return r;
}

}  // namespace sim
