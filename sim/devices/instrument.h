// The instrument at the far end of UART0, 115200 bit/s 8N1. It plays
// captures, recorded byte streams, one after the other: everything up to and
// including the first payload byte after 'S' 0xFF and the type byte goes
// unprompted (bytes before the marker are noise and go too), then each block
// of up to 2040 bytes waits for a space from the board. A capture without
// the marker goes unprompted as a whole. When no space comes within the
// give-up time the rest of the capture is dropped and the next one begins.
// After a capture whose paced part is a whole number of blocks, the board's
// one further space (sent after its last byte) asks for nothing.
// Everything the board sends is recorded with its time, and every space
// with its payload position: the payload bytes (those after the type byte)
// wholly sent when it came. A space that comes before the last byte of the
// block it follows has been sent is early, a protocol fault that fails the
// run (it is still kept for the next block, so the capture goes on); not
// judged in a capture that injected frames disturbed. The
// turnaround is the time from a space to the first byte of its block. Not
// modelled: what the instrument does with the button codes, breaks and
// parity.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "links.h"

namespace sim {

// The bytes of one capture: in memory, or read from a file a block at a
// time, so a long file never sits in memory whole. Copies share the file.
class CaptureSource {
public:
    CaptureSource() = default;
    CaptureSource(std::vector<uint8_t> bytes);
    // Throws std::runtime_error naming the file when it cannot be opened.
    static CaptureSource file(const std::string &path);

    uint64_t size() const { return size_; }
    // Byte i (i < size()); cheap when read in order. Throws sim::Fault when
    // the file no longer holds it.
    uint8_t at(uint64_t i) const;

private:
    struct Data;
    std::shared_ptr<Data> data_;
    uint64_t size_ = 0;
};

class Instrument : public SerialPeer {
public:
    static constexpr Ticks kBit = 512;  // 115200 bit/s
    static constexpr size_t kBlock = 2040;
    static constexpr Ticks kDefaultGiveUp = 117'964'800;  // 2 s

    struct Received {
        uint8_t byte;
        Ticks when;
        bool framing_error;  // sent at another rate (the byte is what the board meant)
    };
    struct CaptureLog {
        Ticks started = 0, ended = 0;
        Ticks marker = 0;           // the marker's 0xFF was received (0: no marker sent)
        bool abandoned = false;
        uint64_t sent = 0;          // bytes of it sent
        std::vector<Ticks> spaces;  // spaces that came while it ran
        std::vector<int64_t> positions;  // payload position of each of them
        size_t early = 0;           // of them early
    };

    Instrument(Clock &clock, SerialPort &uart0);
    ~Instrument() override;

    void add_capture(CaptureSource bytes);
    void add_capture(std::vector<uint8_t> bytes) { add_capture(CaptureSource(std::move(bytes))); }
    // Adds a capture during the session: it begins now when the instrument
    // has nothing left to send, else after the ones before it.
    void play(CaptureSource bytes);
    // Gives up the capture being sent (the rest of it is dropped).
    void abandon();
    bool sending_capture() const { return running(); }
    // The first capture begins at `at`, each next one once the previous one
    // has been sent or given up.
    void start(Ticks at);
    void set_give_up(Ticks t) { give_up_ = t; }
    void set_turnaround(Ticks t) { turnaround_ = t; }
    // Injection: send every capture without waiting for spaces (overruns the
    // board's buffer), and single frames at a chosen bit time.
    void set_ignore_pacing(bool on) { ignore_pacing_ = on; }
    void inject_frame(uint8_t byte, Ticks bit_time, Ticks at);
    void inject_now(uint8_t byte, Ticks bit_time);

    bool done() const;

    void on_frame(uint8_t byte, Ticks bit_time) override;

    const std::vector<Received> &received() const { return received_; }
    std::vector<uint8_t> received_bytes() const;
    // Second bytes of the 0x02 x command pairs, with the time of each.
    std::vector<std::pair<uint8_t, Ticks>> button_codes() const;
    const std::vector<CaptureLog> &log() const { return log_; }
    uint64_t bytes_sent() const { return sent_; }
    uint64_t framing_errors() const { return framing_errors_; }
    uint64_t stray_spaces() const { return stray_; }
    uint64_t early_spaces() const { return early_; }
    Ticks longest_wait() const { return longest_wait_; }

private:
    void begin(size_t index);
    void pump();
    void send(uint8_t byte, Ticks bit);
    void give_up();
    bool running() const { return cur_ < captures_.size() && started_; }

    Clock &clock_;
    SerialPort &port_;
    std::vector<CaptureSource> captures_;
    Ticks give_up_ = kDefaultGiveUp;
    Ticks turnaround_ = 0;
    bool ignore_pacing_ = false;

    bool started_ = false;
    size_t cur_ = 0;        // capture being sent
    uint64_t pos_ = 0;      // next byte of it
    uint64_t allowed_ = 0;  // bytes it may send before the next space
    uint64_t head_ = 0;     // bytes sent unprompted
    uint64_t marker_ = 0;   // index of the marker's 'S'
    uint64_t payload_ = 0;  // index of the first payload byte
    bool paced_ = false;
    size_t credits_ = 0;    // spaces not yet used
    bool waiting_ = false;
    bool trailing_ = false;  // a last request of the previous capture is due
    Ticks wait_start_ = 0;
    bool sending_ = false;
    bool capture_byte_ = false;  // the frame being sent is a capture's
    bool turning_ = false;       // between a space and its block's first byte
    bool disturbed_ = false;     // injected frames went out inside the capture
    Clock::EventId frame_event_ = 0, give_up_event_ = 0, turn_event_ = 0;
    std::deque<std::pair<uint8_t, Ticks>> injected_;

    std::vector<Received> received_;
    std::vector<CaptureLog> log_;
    uint64_t sent_ = 0, framing_errors_ = 0, stray_ = 0, early_ = 0;
    Ticks longest_wait_ = 0;
};

}  // namespace sim
