// The PC as the adapter: the virtual board's instrument link (UART0) bridged
// to a real serial port or pseudo-terminal, virtual time held to the wall
// clock, the buttons on the terminal's keys 1, 2, 3, and each capture copied
// out of the medium as soon as the firmware has closed its file.
#pragma once
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "clock.h"
#include "links.h"

namespace sim {
class Board;
struct RunResult;
}
struct RunnerOptions;

// An open serial device in raw mode, 115200 bit/s, 8N1, no flow control,
// non-blocking. The device's own settings come back when it closes.
class SerialLine {
public:
    // nullptr and a one-line reason naming the device when it cannot be
    // opened or is not a terminal.
    static std::unique_ptr<SerialLine> open(const std::string &path, std::string &error);
    // A new pseudo-terminal: this holds its master side, a host opens
    // path() (its slave side, set raw 8N1).
    static std::unique_ptr<SerialLine> open_pty(std::string &error);
    ~SerialLine();
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    bool own_pty() const { return own_pty_; }

private:
    SerialLine(int fd, const termios &saved) : fd_(fd), saved_(saved) {}
    int fd_;
    termios saved_;
    std::string path_;
    bool own_pty_ = false;
};

// Standard input without line editing or echo while it lives, when it is a
// terminal (signals such as Ctrl-C still work).
class TerminalKeys {
public:
    TerminalKeys();
    ~TerminalKeys();
    TerminalKeys(const TerminalKeys &) = delete;
    TerminalKeys &operator=(const TerminalKeys &) = delete;
    // -1 when standard input is not a terminal.
    int fd() const { return active_ ? 0 : -1; }

private:
    bool active_ = false;
    termios saved_{};
};

// SIGINT and SIGTERM end a bridged run at its next pacing event instead of
// killing the process, so the medium and the terminal are left in order.
void install_stop_signals();
bool stop_signalled();

// The peer on UART0 in place of the instrument model. Bytes read from the
// port go to the UART as 115200 bit/s frames, one per 10 bit times, in
// order; frames from the UART go out on the port. A pacing event every few
// milliseconds of virtual time sleeps until the wall clock has caught up and
// polls the port (and the keys) meanwhile. The run ends (sim::Stop) on a
// stop signal, at the time limit, or once the port has hung up and the bytes
// read before are delivered. Not modelled: breaks, parity and line errors of
// the real port; bytes the board sends at another rate are counted and
// dropped.
class SerialBridge : public sim::SerialPeer {
public:
    static constexpr sim::Ticks kBit = 512;  // 115200 bit/s
    static constexpr sim::Ticks kPace = 235'930;  // 4 ms

    SerialBridge(sim::Clock &clock, sim::SerialPort &uart0, int port_fd);
    ~SerialBridge() override;
    SerialBridge(const SerialBridge &) = delete;
    SerialBridge &operator=(const SerialBridge &) = delete;

    // Keys 1, 2, 3 read from key_fd press that button.
    void set_keys(int key_fd, std::function<void(int)> press);
    // Ends the run at virtual time `at`.
    void set_time_limit(sim::Ticks at) { limit_ = at; }
    // While `busy` says a capture is open, a hang-up does not end the run:
    // virtual time goes on, off the wall clock, until the board has closed
    // the file (after its silence time-out).
    void set_busy(std::function<bool()> busy) { busy_ = std::move(busy); }
    bool finished_after_hang_up() const { return finishing_; }
    // Off: the pacing event neither sleeps nor re-schedules itself (the
    // frame timing can then be checked on virtual time alone).
    void set_wall_clock(bool on) { wall_clock_ = on; }
    // Schedules the first pacing event now.
    void start();

    // Queues bytes for the UART as if read from the port.
    void inject(const uint8_t *bytes, size_t n);
    void on_frame(uint8_t byte, sim::Ticks bit_time) override;

    uint64_t bytes_to_board() const { return to_board_; }
    uint64_t bytes_from_board() const { return from_board_; }
    uint64_t framing_errors() const { return framing_errors_; }
    bool hung_up() const { return hung_up_; }

private:
    void pace();
    void poll_once(int timeout_ms);
    void read_port();
    void read_keys();
    void flush_out();
    void pump();

    sim::Clock &clock_;
    sim::SerialPort &port_;
    int fd_;
    int key_fd_ = -1;
    std::function<void(int)> press_;
    std::optional<sim::Ticks> limit_;
    bool wall_clock_ = true;
    std::function<bool()> busy_;
    bool finishing_ = false;

    std::deque<uint8_t> in_;     // from the port, not yet framed
    std::string out_;            // for the port, not yet written
    bool sending_ = false;
    bool hung_up_ = false;
    bool anchored_ = false;
    std::chrono::steady_clock::time_point wall0_;
    sim::Ticks virt0_ = 0;
    sim::Clock::EventId pace_event_ = 0, frame_event_ = 0;
    uint64_t to_board_ = 0, from_board_ = 0, framing_errors_ = 0;
};

// Follows the console transcript and names each capture file as the firmware
// closes it: a "Color -> N", "B/W -> N" or "CSV -> N" line announces the
// file, and the main loop's "\nA\n" after the writer has returned closes it.
// The CSV writer echoes its layout byte first, so that one character never
// counts towards the close.
class CaptureWatcher {
public:
    // The name ("w0000003.bmp") of the file closed by this character. The
    // writer's "file -> n" line (a name found taken after all) moves it on.
    std::optional<std::string> feed(char c);
    // The board said the last closed capture got no file.
    bool discarded() const { return discarded_; }
    // The file announced and not yet closed ("" when none).
    const std::string &open_file() const { return pending_; }
    // Why the file just closed is incomplete, from the console's own line
    // ("capture stopped arriving: file completed", "... file cut short");
    // "" for a whole file.
    const std::string &incomplete() const { return incomplete_; }

private:
    std::string line_;
    bool discarded_ = false;
    std::string incomplete_;
    std::string tail_;
    std::string pending_;  // announced, not yet closed
    int skip_ = 0;
};

// Copies the closed file `name` from the card image (or, without one, the
// stick directory) into `dir`, under its lower-case name, and writes a PNG
// preview beside a BMP. A file that is not a capture of its kind (a picture
// of another size or header, text that is not the sample lines, no values
// at all) is not saved. Returns the paths written, or sets a one-line error
// (also for a CSV file saved short).
std::vector<std::string> save_capture(const std::string &card_image, const std::string &stick_dir,
                                      const std::string &name, const std::string &dir, std::string &error);

// Everything a --serial run adds to the runner, alive for the whole run.
class SerialSession {
public:
    // Opens the port and, with --out and no medium, makes a FAT32 card image
    // in a temporary directory; adjusts the board's configuration. nullptr
    // with a one-line error when the port cannot be used.
    static std::unique_ptr<SerialSession> open(RunnerOptions &opts, std::string &error);
    ~SerialSession();

    // Puts the bridge on the board's UART0 and the keys on its buttons.
    void attach(sim::Board &board);
    // Before the board goes: takes the bridge off its clock.
    void detach();
    // Every console character, in order; prints "saved PATH" on `out` for
    // each file copied (with "(incomplete: why)" for a file the board had to
    // complete or cut short).
    void console_char(char c, std::ostream &out);
    // What the end of the run did to the capture in flight, as a sentence
    // ("" when none was in flight).
    std::string capture_at_end(const sim::RunResult &r) const;
    SerialLine &line() { return *line_; }

private:
    SerialSession() = default;
    std::unique_ptr<SerialLine> line_;
    std::unique_ptr<TerminalKeys> keys_;
    std::unique_ptr<SerialBridge> bridge_;
    CaptureWatcher watcher_;
    std::string hang_up_file_;  // the file in flight when the port hung up
    bool finished_after_hang_up_ = false;
    std::string card_image_, stick_dir_, out_dir_, temp_dir_;
    std::optional<double> time_limit_s_;
};
