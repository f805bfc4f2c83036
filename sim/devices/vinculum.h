// The VNC1L USB host controller on UART1 with its reset (low = in reset) and
// programming-mode inputs, on the pins the board map gives them. At the
// release of reset the programming-mode input high starts its firmware, low
// its boot loader.
//
// Firmware: 9600 bit/s after reset, sign-on text, detection text when a
// stick is present, extended command set until SCS, then short commands;
// the baud command moves it to 921600 bit/s. A frame at any other rate is
// garbage to it. Files live in a host directory (the stick); open appends
// to an existing name. While the stick writes a sector it drops CTS. It
// sends only while the board's RTS is asserted.
//
// The directory listing of one name is the name, a space, the file's size
// in four bytes, least significant first, and CR, then the prompt.
//
// Boot loader: 115200 bit/s, sync bytes echoed, 128-byte segments written
// and read back, held in a flash of kFlashSize bytes (64 KiB, as on the
// part); a segment beyond it is refused. Writing a segment marks the image
// unfinished until every segment written since was read back intact: a
// start with an unfinished image stays in the boot loader (no sign-on) until
// an update completes. A read-back the test controls garble or drop counts as
// a segment that did not take. A normal start with segment 0 erased (all
// 0xFF) finds no firmware and stays silent.
//
// The stick holds CTS while it writes a sector, longer after every
// `pause_every` sectors and longer still (a few hundred ms) after every
// `long_pause_every`; a stall set with add_stall() holds it once more when
// that many bytes of file data have reached the controller since power-on.
// A reset of the controller ends any hold.
//
// Not modelled: USB enumeration and more than one stick, reading files, the
// commands the board never uses (only DIR, OPW, WRF, CLF, SCS, ECS, SBD and
// the empty command are known), time stamps and directories on the stick,
// the firmware's own version in the sign-on, and any start before the board
// drives the reset pin (the model starts held in reset).
#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "board_map.h"
#include "clock.h"
#include "links.h"

namespace sim {

class Vinculum : public SerialPeer, public PinListener {
public:
    static constexpr int kPinReset = pin_number(Pin::VincReset), kPinProg = pin_number(Pin::VincProg);
    static constexpr Ticks kBit9600 = 6144, kBit921600 = 64, kBit115200 = 512;
    static constexpr size_t kSegment = 128;
    static constexpr size_t kFlashSize = 64 * 1024;
    static constexpr size_t kSegments = kFlashSize / kSegment;
    static constexpr uint8_t kAck = 0x02, kNak = 0x15;
    // Bytes it still takes in while busy; more are lost.
    static constexpr size_t kRxSlack = 32;

    static constexpr const char *kSignOn = "Ver 03.69VDAPF On-Line:\r";
    static constexpr const char *kDetected = "Device Detected P2\rNo Upgrade\rD:\\>\r";
    static constexpr const char *kShortDetected = "DD2 SB\r>\r";
    static constexpr const char *kRemoved = "Device Removed P2\r";
    static constexpr const char *kShortRemoved = "DR2\r";

    // Command codes of the short set; the extended names map to the same.
    enum Op : uint8_t {
        kDir = 0x01, kWrf = 0x08, kOpw = 0x09, kClf = 0x0A, kScs = 0x10, kEcs = 0x11, kSbd = 0x14,
        kEmpty = 0x0D, kUnknown = 0xFE,
        // boot loader
        kSync = 0xFF, kReadSeg = 0x02, kWriteSeg = 0x03,
    };

    struct Timing {
        Ticks boot = 2'949'120;           // 50 ms: release of reset to the sign-on
        Ticks detect = 14'745'600;        // 250 ms: stick present to its detection text
        Ticks reply = 1'180;              // 20 us: end of a command to its reply
        Ticks program = 58'982;           // 1 ms: flash write of one segment
        Ticks rate_switch = 589'824;      // 10 ms: the new rate's prompt after the rate command
        // The stick: written a sector at a time at `bytes_per_s` (0: never
        // busy), with a longer pause after every `pause_every` sectors.
        uint32_t sector = 512;
        double bytes_per_s = 1e6;
        uint32_t pause_every = 128;
        Ticks pause = 1'474'560;          // 25 ms
        uint32_t long_pause_every = 1000;
        Ticks long_pause = 17'694'720;    // 300 ms
    };

    // Test controls. A quirk applies to whole messages (a reply, a sign-on,
    // an unsolicited message, a boot loader answer): Silent drops them, Late
    // delays them by `delay`, Garbage replaces their bytes by pseudo-random
    // ones of the same count; Stuck drops CTS for good and answers nothing.
    // It starts now, or with the reply to the first command `from_command`
    // received from now on, and lasts for `messages` messages (-1: for
    // good). Normal ends any quirk. Hold drops CTS for `delay` (resets do
    // not end it) and answers as usual.
    enum class Quirk { Normal, Silent, Late, Garbage, Stuck, Hold };
    struct Misbehaviour {
        Quirk kind = Quirk::Normal;
        Ticks delay = 0;
        int messages = -1;
        int from_command = -1;
    };

    enum class Mode { Reset, Firmware, BootLoader, NoFirmware };

    struct Command {
        Ticks when;
        Mode mode;
        uint8_t op;
        std::vector<uint8_t> operand;
    };

    struct Counters {
        uint64_t frames_in = 0, wrong_rate = 0, ignored = 0;
        uint64_t commands = 0, bad_commands = 0, errors = 0;
        uint64_t messages = 0, bytes_out = 0;
        uint64_t data_bytes = 0, bytes_stored = 0, lost_bytes = 0;
        uint64_t cts_drops = 0;
        Ticks busy_ticks = 0;
        uint64_t resets = 0, firmware_starts = 0, loader_starts = 0, failed_starts = 0;
        uint64_t segments_written = 0, segments_read = 0, segments_refused = 0;
    };

    Vinculum(Clock &clock, SerialPort &uart1);
    ~Vinculum() override;

    // SerialPeer, PinListener
    void on_frame(uint8_t byte, Ticks bit_time) override;
    void on_rts(bool asserted) override;
    void on_pin(int pin, bool level, Ticks when) override;

    // The stick
    void set_stick_dir(const std::filesystem::path &dir);
    void plug(bool present);
    bool plugged() const { return stick_; }
    void set_capacity(uint64_t bytes) { capacity_ = bytes; }
    void set_timing(const Timing &t) { timing_ = t; }
    // The stick holds CTS for `hold` once, when `at_bytes` bytes of file
    // data have reached the controller since power-on.
    void add_stall(uint64_t at_bytes, Ticks hold) { stalls_.push_back({at_bytes, hold, false}); }
    // Whether a start with P0.26 high would run the firmware.
    bool image_finished() const { return image_ok_; }
    const Timing &timing() const { return timing_; }

    // Test controls
    void misbehave(const Misbehaviour &m);
    void set_silent(bool on) { misbehave({on ? Quirk::Silent : Quirk::Normal}); }

    // Observation
    Mode mode() const { return st_.mode; }
    bool short_commands() const { return st_.short_set; }
    Ticks bit_time() const { return st_.rx_bit; }
    bool cts() const { return cts_; }
    bool file_open() const { return file_.is_open(); }
    const std::vector<Command> &commands() const { return log_; }
    const Counters &counters() const { return n_; }

    // The image as written through the boot loader: segments 0 up to the
    // highest one written, each pair swapped back (unwritten ones 0xFF).
    std::vector<uint8_t> firmware_image() const;
    // A segment as stored (pairs swapped).
    std::vector<uint8_t> raw_segment(size_t n) const;
    bool segment_written(size_t n) const { return n < kSegments && written_[n]; }

private:
    struct Out {
        uint8_t byte;
        Ticks bit;
        Ticks not_before;
        Ticks switch_rx = 0;  // after this frame, receive at this bit time
    };
    enum class Err { None, BadCommand, Failed, NoDisk, DiskFull, FileOpen, BadName };

    // output
    // One message; `switch_rx`: receive at this bit time once it is sent.
    void emit(const std::string &text, Ticks bit, Ticks switch_rx = 0);
    // Returns the bytes as they go out (after the test controls).
    std::vector<uint8_t> emit_bytes(std::vector<uint8_t> bytes, Ticks bit, Ticks extra = 0, Ticks switch_rx = 0);
    void pump();
    void set_cts(bool on);
    void release_cts();
    bool stuck() const;
    void start_hold(Ticks t);
    void prompt();
    void error(Err e);

    // states
    void enter_reset();
    void start_firmware();
    void start_loader();
    void send_detection();

    // firmware commands
    void command_byte(uint8_t b);
    void execute(uint8_t op, const std::vector<uint8_t> &operand, bool terminated);
    void data_byte(uint8_t b);
    void start_write();
    void begin_busy(Ticks t);
    void hold(Ticks t);
    void finish_write(const std::vector<uint8_t> &chunk);
    void end_of_data();
    void close_file();
    std::filesystem::path find_on_stick(const std::string &name) const;
    uint64_t stick_used() const;

    // boot loader
    void loader_byte(uint8_t b);

    uint8_t random_byte();

    Clock &clock_;
    SerialPort &port_;
    Timing timing_;

    // What a reset clears: one record, reset by assignment.
    struct State {
        // line
        Mode mode = Mode::Reset;
        Ticks rx_bit = kBit9600, tx_bit = kBit9600;
        std::deque<Out> out;
        bool sending = false;
        bool started = false;    // sign-on sent (firmware)
        bool announced = false;  // stick detection sent
        // firmware
        bool short_set = false;  // short command set
        std::vector<uint8_t> cmd;
        bool in_data = false;    // taking the data of a write
        bool reply_due = false;  // all data in, reply once written
        uint32_t remaining = 0;
        std::vector<uint8_t> sector;
        bool busy = false;
        size_t busy_rx = 0;
        std::vector<uint8_t> writing;  // the sector being written
        // boot loader
        enum class Loader { SyncFF, SyncFB, Command, Operand, Data } loader = Loader::SyncFF;
        std::vector<uint8_t> loader_buf;
    };
    State st_;

    // Kept across a reset.
    bool reset_pin_ = false, prog_pin_ = true;
    bool cts_ = true;
    Clock::EventId tx_event_ = 0, start_event_ = 0, detect_event_ = 0, busy_event_ = 0;
    Ticks busy_until_ = 0;
    struct Stall {
        uint64_t at_bytes;
        Ticks hold;
        bool done;
    };
    std::vector<Stall> stalls_;
    uint64_t sectors_ = 0;
    bool write_error_ = false;  // disk full during this write
    bool lost_stick_ = false;   // stick pulled during this write

    // stick
    std::filesystem::path dir_;
    bool stick_ = false;
    uint64_t capacity_ = std::numeric_limits<uint64_t>::max();
    std::ofstream file_;
    std::string open_name_;
    uint64_t used_ = 0;

    // boot loader
    uint8_t loader_op_ = 0;
    size_t loader_seg_ = 0;
    std::vector<uint8_t> flash_;
    std::vector<bool> written_;
    std::vector<bool> unverified_;  // written, not read back intact since
    size_t unverified_count_ = 0;
    bool image_ok_ = true;

    // test controls
    Misbehaviour quirk_;
    bool quirk_armed_ = false;  // waiting for quirk_.from_command
    bool held_ = false;         // a Hold is on
    Clock::EventId hold_event_ = 0;
    uint32_t rng_ = 0x9E3779B9u;

    std::vector<Command> log_;
    Counters n_;
};

}  // namespace sim
