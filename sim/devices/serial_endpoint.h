// The far end of a UART for tests: sends bytes back to back at its own bit
// time (8N1, ten bits a frame; it holds before a new frame while the UART's
// RTS is deasserted), and records what arrives with its time. A frame sent
// at another rate counts as a framing error here and is not recorded.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "clock.h"
#include "links.h"

namespace sim {

class SerialEndpoint : public SerialPeer {
public:
    struct Received {
        uint8_t byte;
        Ticks when;
    };

    SerialEndpoint(Clock &clock, SerialPort &port, Ticks bit_time);
    ~SerialEndpoint() override;

    void send(const std::vector<uint8_t> &bytes);
    void send(const std::string &text) { send(std::vector<uint8_t>(text.begin(), text.end())); }
    void set_bit_time(Ticks t) { bit_ = t; }
    Ticks bit_time() const { return bit_; }

    void on_frame(uint8_t byte, Ticks bit_time) override;
    void on_rts(bool asserted) override;

    const std::vector<Received> &received() const { return received_; }
    std::string text() const;
    uint64_t framing_errors() const { return framing_errors_; }
    uint64_t sent() const { return sent_; }
    bool idle() const { return queue_.empty() && !sending_; }

private:
    void next();

    Clock &clock_;
    SerialPort &port_;
    Ticks bit_;
    std::deque<uint8_t> queue_;
    bool sending_ = false;
    Clock::EventId event_ = 0;
    std::vector<Received> received_;
    uint64_t framing_errors_ = 0, sent_ = 0;
};

}  // namespace sim
