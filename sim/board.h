// The whole virtual board: the chip's models on one bus, the devices around
// it, and a scripted session (captures, presses, card and stick moves). One
// Board is one power-on; the card image, the stick's files and the
// battery-backed RTC block outlive it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus.h"
#include "clock.h"
#include "devices/instrument.h"
#include "devices/sdcard.h"
#include "hostcpu.h"

namespace sim {

class Scb;
class PinConnect;
class FastGpio;
class Vic;
class Uart;
class Timer;
class Rtc;
class Ssp;
class ConsoleReceiver;
class SdCard;
class Vinculum;
class Instrument;
class Switches;
class Lamps;

struct BoardConfig {
    std::string card_image;       // empty: no card
    std::optional<CardKind> card_kind;  // empty: by image size
    std::optional<double> insert_card_ms, remove_card_ms;
    std::string stick_dir;        // empty: no stick
    std::optional<double> plug_stick_ms, pull_stick_ms;
    std::vector<CaptureSource> captures;
    double start_ms = 1000;
    struct Press {
        int button;
        double at_ms;
        double hold_ms = 150;
    };
    std::vector<Press> presses;
    std::string state_file;       // battery-backed RTC block
    double idle_ms = 6000;        // longer than the firmware's 5 s wait for a capture's next byte
    bool end_on_idle = true;      // false: the run ends only by a Stop from a device or the time limit
    double time_limit_s = 3600;
    std::optional<uint64_t> power_off_after_writes;
    bool vinculum_present = true;
    // Bytes the instrument sends at a time of their own, unpaced, while no
    // capture is being sent (short streams after a pause).
    struct Send {
        double at_ms;
        CaptureSource bytes;
    };
    std::vector<Send> sends;
    std::optional<uint64_t> stick_capacity;   // bytes the stick holds
    std::optional<double> stick_rate;         // bytes/s the stick writes (0: never holds CTS)
    // The stick holds CTS for `ms` once, when `at_bytes` bytes of file data
    // have reached the controller.
    struct StickStall {
        double ms;
        uint64_t at_bytes;
    };
    std::vector<StickStall> stick_stalls;
    // A misbehaviour of the USB controller, armed at a phase of the session.
    struct VincFault {
        enum Kind { Silent, Late, Garbage, Stuck, Hold } kind = Silent;
        enum Phase { Start, Dir, Open, Write, Close, Segment, SegmentData, ReadBack } phase = Start;
        double delay_ms = 1000;  // for late and hold
    };
    std::optional<VincFault> vinc_fault;
    // Card faults, each armed from `from_ms` (or power-on) until `to_ms`.
    struct CardFault {
        enum Kind { FailCmd, BusyForever, ReadError, RejectWrite, SlowInit, Late } kind = FailCmd;
        int64_t arg = -1;  // command, sector, init time in ms (-1: never ready), extra bytes
        int times = -1;    // -1: every time
        std::optional<double> from_ms, to_ms;
    };
    std::vector<CardFault> card_faults;
    // Card write costs in ms (unset: the model's defaults): busy after a
    // single-block write, programming per block inside a multi-block write,
    // busy after its stop token; every `every`-th block write takes `ms`.
    std::optional<double> card_busy_ms, card_busy_multi_ms, card_busy_stop_ms;
    struct Spike {
        double ms;
        uint64_t every;
    };
    std::optional<Spike> card_busy_spike;
    std::optional<unsigned> card_ncr;     // bytes before each response (1 to 8)
    std::optional<double> card_init_ms;   // from the first ACMD41/CMD1 until ready
    bool card_tear = false;               // the power cut tears the sector in flight
    std::optional<double> ssp_gap_bits;   // SSP frame gap with clock phase 0
    bool no_pacing = false;  // the instrument sends without waiting for spaces
    double instrument_turnaround_ms = 0;  // from a space to the first byte of its block
    struct Injection {
        double at_ms;
        uint8_t byte;
    };
    std::vector<Injection> framing_errors;  // frames sent at half the line rate
};

// The vocabularies of the fault options, one row per word: the runner
// parses and describes them from these tables.
struct CardFaultWord {
    BoardConfig::CardFault::Kind kind;
    const char *name;
    const char *arg;    // what follows "name:" (nullptr: nothing)
    int64_t arg_max;    // largest argument
    bool never;         // the argument may be "never" (stored as -1)
    int times;          // default count (-1: every time)
    const char *help;
};
extern const std::vector<CardFaultWord> kCardFaultWords;

struct VincFaultWord {
    BoardConfig::VincFault::Kind kind;
    const char *name;
    bool takes_ms;  // "late:MS"
    const char *help;
};
extern const std::vector<VincFaultWord> kVincFaultWords;

struct VincPhaseWord {
    BoardConfig::VincFault::Phase phase;
    const char *name;
    const char *help;
};
extern const std::vector<VincPhaseWord> kVincPhaseWords;

// How a run ended. A fault and the board's time limit exit with 1; the
// bridge's ends (its session length, a signal, a hang-up) are normal unless
// a capture was still being written at its session length.
struct RunResult {
    enum Kind { Idle, PowerCut, Fault, TimeLimit, SessionLimit, Signal, HangUp } kind = Idle;
    std::string reason;
    Ticks end = 0;
    bool capture_open = false;  // the board was writing a capture when the run ended
    std::string state_error;    // the battery-backed state could not be saved
    int exit_status() const
    {
        return (kind == Fault || kind == TimeLimit || (kind == SessionLimit && capture_open) || !state_error.empty())
                   ? 1
                   : 0;
    }
    const char *name() const;
};

class Board {
public:
    explicit Board(const BoardConfig &config);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // Powers the board and runs `firmware` (the firmware's main) until the
    // session ends.
    RunResult run(const std::function<void()> &firmware);

    // Called for every console character as it is decoded.
    void on_console(std::function<void(char)> fn) { console_sink_ = std::move(fn); }
    // Called about every 100 ms of virtual time during a run.
    void on_progress(std::function<void()> fn) { progress_ = std::move(fn); }
    // A capture has started and the main loop is not back yet (from the
    // console's capture marks).
    bool capture_open();
    // Presses button 1..3 now (a key on the terminal).
    void press(int button);
    // Live changes at the current time, for an interactive session. A card
    // backed by `image` goes into the socket (an image other than the last
    // card's is a new card, of `kind` or by its size); false
    // with a card in already. Pulling the card or plugging the stick needs
    // the matching part on the board (the stick a directory).
    bool insert_card(const std::string &image, std::optional<CardKind> kind = std::nullopt);
    void remove_card();
    bool card_inserted() const;
    void plug_stick(bool in);

    Clock &clock() { return clock_; }
    Bus &bus() { return bus_; }
    ConsoleReceiver &console() { return *console_; }
    Instrument &instrument() { return *instrument_; }
    Lamps &lamps() { return *lamps_; }
    SdCard *card() { return card_.get(); }
    Ssp &ssp() { return *ssp_; }
    Vinculum &vinculum() { return *vinc_; }
    Uart &uart0() { return *uart0_; }
    Uart &uart1() { return *uart1_; }
    Rtc &rtc() { return *rtc_; }
    Vic &vic() { return *vic_; }
    Scb &scb() { return *scb_; }
    const BoardConfig &config() const { return config_; }

private:
    void schedule_session();
    // Every 100 ms of virtual time: hands on the console and the progress,
    // and ends the run once the board is at rest or at the time limit.
    void check_end();
    void flush_console();
    void arm_vinc_fault();
    void send_from(size_t which, uint64_t pos, Ticks at);
    void arm_card_fault(const BoardConfig::CardFault &f, bool on);
    uint64_t activity() const;

    BoardConfig config_;
    Clock clock_;
    Bus bus_{clock_};
    std::unique_ptr<Scb> scb_;
    std::unique_ptr<PinConnect> pins_;
    std::unique_ptr<FastGpio> gpio_;
    std::unique_ptr<Vic> vic_;
    std::unique_ptr<Uart> uart0_, uart1_;
    std::unique_ptr<Timer> timer2_, timer3_;
    std::unique_ptr<Rtc> rtc_;
    std::unique_ptr<Ssp> ssp_;
    std::unique_ptr<ConsoleReceiver> console_;
    std::unique_ptr<SdCard> card_;
    std::vector<std::unique_ptr<SdCard>> old_cards_;  // taken out for good, still on the CS pin
    std::unique_ptr<Vinculum> vinc_;
    std::unique_ptr<Instrument> instrument_;
    std::unique_ptr<Switches> switches_;
    std::unique_ptr<Lamps> lamps_;
    std::unique_ptr<HostCpu> cpu_;
    std::function<void(char)> console_sink_;
    std::function<void()> progress_;
    uint64_t last_activity_count_ = 0;
    Ticks last_activity_ = 0;
    Ticks last_scripted_ = 0;
    size_t console_seen_ = 0;
    size_t capture_scan_ = 0;
    std::string capture_tail_;
    bool in_capture_ = false;
};

}  // namespace sim
