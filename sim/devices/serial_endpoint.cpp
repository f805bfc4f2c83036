/*
 * Sends queued bytes to the port one frame at a time while RTS is asserted, and stores incoming
 * frames with their arrival time.
 */
#include "serial_endpoint.h"

namespace sim {

SerialEndpoint::SerialEndpoint(Clock &clock, SerialPort &port, Ticks bit_time)
    : clock_(clock), port_(port), bit_(bit_time)
{
}

// The pending callback captures this, so it must not outlive the object.
SerialEndpoint::~SerialEndpoint() { clock_.cancel(event_); }

void SerialEndpoint::send(const std::vector<uint8_t> &bytes)
{
    queue_.insert(queue_.end(), bytes.begin(), bytes.end());
    next();
}

void SerialEndpoint::next()
{
    // RTS is checked only between frames; one already started is still delivered.
    if (sending_ || queue_.empty() || !port_.rts_asserted()) return;
    sending_ = true;
    uint8_t byte = queue_.front();
    queue_.pop_front();
    event_ = clock_.after(10 * bit_, [this, byte] {
        event_ = 0;
        // Cleared before delivery, so a send() made during receive_frame can start the next byte.
        sending_ = false;
        ++sent_;
        port_.receive_frame(byte, bit_);
        next();
    });
}

void SerialEndpoint::on_frame(uint8_t byte, Ticks bit_time)
{
    // A mismatched rate loses the byte and only raises the count.
    if (!serial_rates_match(bit_time, bit_)) {
        ++framing_errors_;
        return;
    }
    received_.push_back({byte, clock_.now()});
}

void SerialEndpoint::on_rts(bool asserted)
{
    if (asserted) next();
}

std::string SerialEndpoint::text() const
{
    std::string s;
    for (const Received &r : received_) s.push_back(static_cast<char>(r.byte));
    return s;
}

}  // namespace sim
