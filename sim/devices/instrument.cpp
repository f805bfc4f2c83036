/*
 * Plays captures as serial frames on the virtual clock and reacts to the spaces that come back.
 * pump() alone chooses what goes out next: a due injected frame, a granted capture byte, the next
 * capture, a block paid for by a stored credit, or nothing while a timed wait runs. The end of a
 * frame, an injection and a space that ends a wait lead back to it. on_frame() judges each space
 * against the capture position and turns the wanted ones into credits.
 */
#include "instrument.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "fault.h"

namespace sim {

struct CaptureSource::Data {
    std::vector<uint8_t> bytes;  // the whole capture, or the window of a file
    std::string path;            // empty: in memory
    std::ifstream in;
    uint64_t window_at = 0;
};

CaptureSource::CaptureSource(std::vector<uint8_t> bytes) : data_(std::make_shared<Data>()), size_(bytes.size())
{
    data_->bytes = std::move(bytes);
}

CaptureSource CaptureSource::file(const std::string &path)
{
    CaptureSource c;
    c.data_ = std::make_shared<Data>();
    c.data_->path = path;
    c.data_->in.open(path, std::ios::binary);
    if (!c.data_->in) throw std::runtime_error("cannot read '" + path + "'");
    c.data_->in.seekg(0, std::ios::end);
    auto end = c.data_->in.tellg();
    if (end < 0) throw std::runtime_error("cannot read '" + path + "'");
    c.size_ = static_cast<uint64_t>(end);
    return c;
}

uint8_t CaptureSource::at(uint64_t i) const
{
    Data &d = *data_;
    if (d.path.empty()) return d.bytes[i];
    // Windows are aligned to 64 KiB, so i = 70000 loads from 65536; the last window is only as
    // long as the rest of the file.
    if (i < d.window_at || i >= d.window_at + d.bytes.size()) {
        constexpr uint64_t kWindow = 64 * 1024;
        d.window_at = i - i % kWindow;
        d.bytes.resize(std::min<uint64_t>(kWindow, size_ - d.window_at));
        // A short read leaves the stream failed, and seekg() would then do nothing.
        d.in.clear();
        d.in.seekg(static_cast<std::streamoff>(d.window_at));
        d.in.read(reinterpret_cast<char *>(d.bytes.data()), static_cast<std::streamsize>(d.bytes.size()));
        if (d.in.gcount() != static_cast<std::streamsize>(d.bytes.size())) {
            // With no bytes held, a later call reads again instead of serving a partly filled
            // window.
            d.bytes.clear();
            throw Fault("capture file '" + d.path + "' was cut short while it was being sent");
        }
    }
    return d.bytes[i - d.window_at];
}

Instrument::Instrument(Clock &clock, SerialPort &uart0) : clock_(clock), port_(uart0) {}

Instrument::~Instrument()
{
    // The pending callbacks hold `this`. Id 0 means no event; the clock numbers from 1, so
    // cancelling 0 does nothing.
    clock_.cancel(frame_event_);
    clock_.cancel(give_up_event_);
    clock_.cancel(turn_event_);
}

void Instrument::add_capture(CaptureSource bytes) { captures_.push_back(std::move(bytes)); }

void Instrument::play(CaptureSource bytes)
{
    // Worked out before the new capture joins the list. Before the start, captures already queued
    // count as work, so the new one waits behind them.
    bool idle = started_ ? cur_ >= captures_.size() : captures_.empty();
    captures_.push_back(std::move(bytes));
    if (!idle) return;
    started_ = true;
    begin(captures_.size() - 1);
}

void Instrument::abandon()
{
    if (!running()) return;
    // Left running, the old timer would give up the next capture.
    clock_.cancel(give_up_event_);
    give_up_event_ = 0;
    give_up();
}

void Instrument::start(Ticks at)
{
    clock_.at(at, [this] {
        started_ = true;
        begin(0);
    });
}

bool Instrument::done() const { return captures_.empty() || (started_ && cur_ >= captures_.size()); }

void Instrument::begin(size_t index)
{
    cur_ = index;
    if (cur_ >= captures_.size()) return;
    const auto &c = captures_[cur_];
    CaptureLog entry;
    entry.started = clock_.now();
    log_.push_back(entry);
    pos_ = 0;
    credits_ = 0;
    disturbed_ = false;
    waiting_ = false;
    uint64_t marker = c.size();
    // Without a marker the scan runs to the end and marker stays at c.size(), which turns pacing
    // off below.
    for (uint64_t i = 0; i + 1 < c.size(); ++i)
        if (c.at(i) == 'S' && c.at(i + 1) == 0xFF) {
            marker = i;
            break;
        }
    marker_ = marker;
    paced_ = marker < c.size() && !ignore_pacing_;
    // Marker, type byte and the first payload byte go unprompted.
    allowed_ = paced_ ? std::min<uint64_t>(c.size(), marker + 4) : c.size();
    // With 'S' at 5, the type byte is at 7, the payload begins at 8 and allowed_ is 9: one payload
    // byte goes unprompted.
    payload_ = std::min<uint64_t>(c.size(), marker + 3);
    head_ = allowed_;
    pump();
}

void Instrument::send(uint8_t byte, Ticks bit)
{
    sending_ = true;
    // A frame is 10 bits long and is delivered at its end. The flags are cleared before the
    // delivery, so whatever receive_frame() sets off finds the line free.
    frame_event_ = clock_.after(10 * bit, [this, byte, bit] {
        frame_event_ = 0;
        sending_ = false;
        capture_byte_ = false;
        port_.receive_frame(byte, bit);
        pump();
    });
}

void Instrument::pump()
{
    if (sending_) return;
    if (!injected_.empty() && injected_.front().second <= clock_.now()) {
        auto [byte, bit] = injected_.front();
        injected_.pop_front();
        if (running()) disturbed_ = true;
        ++sent_;
        send(byte, bit);
        return;
    }
    if (!running() || waiting_ || turning_) return;
    const auto &c = captures_[cur_];
    if (pos_ < allowed_) {
        ++sent_;
        ++log_.back().sent;
        // The 0xFF counts as received when its frame ends, ten bit times from now.
        if (pos_ == marker_ + 1) log_.back().marker = clock_.now() + 10 * kBit;
        send(c.at(pos_++), kBit);
        // pos_ is already past this byte while it is still on the line; on_frame() uses the flag
        // to leave it out of the bytes wholly sent.
        capture_byte_ = true;
        return;
    }
    // With a head of 9 bytes, a capture of 4089 leaves exactly two blocks, so trailing_ is set. It
    // has to be worked out before begin(), which overwrites paced_ and head_.
    if (pos_ >= c.size()) {
        log_.back().ended = clock_.now();
        // The board asks once more after a last block of exactly 2040 bytes;
        // that request is this capture's, not the next one's.
        trailing_ = paced_ && c.size() > head_ && (c.size() - head_) % kBlock == 0;
        begin(cur_ + 1);
        return;
    }
    // A space that came before the block was finished is spent here, without any wait or
    // turnaround.
    if (credits_ > 0) {
        --credits_;
        allowed_ = std::min<uint64_t>(c.size(), pos_ + kBlock);
        pump();
        return;
    }
    waiting_ = true;
    wait_start_ = clock_.now();
    give_up_event_ = clock_.after(give_up_, [this] {
        give_up_event_ = 0;
        give_up();
    });
}

void Instrument::give_up()
{
    // abandon() also gets here when no wait is running, and wait_start_ is then out of date.
    if (waiting_) longest_wait_ = std::max(longest_wait_, clock_.now() - wait_start_);
    waiting_ = false;
    log_.back().abandoned = true;
    log_.back().ended = clock_.now();
    begin(cur_ + 1);
}

void Instrument::inject_frame(uint8_t byte, Ticks bit_time, Ticks at)
{
    clock_.at(at, [this, byte, bit_time] { inject_now(byte, bit_time); });
}

void Instrument::inject_now(uint8_t byte, Ticks bit_time)
{
    injected_.push_back({byte, bit_time});
    std::sort(injected_.begin(), injected_.end(), [](auto &a, auto &b) { return a.second < b.second; });
    pump();
}

void Instrument::on_frame(uint8_t byte, Ticks bit_time)
{
    bool fe = !serial_rates_match(bit_time, kBit);
    received_.push_back({byte, clock_.now(), fe});
    if (fe) {
        ++framing_errors_;
        return;
    }
    if (byte != 0x20) return;
    // Tested first, or the leftover request would count as a credit for the next capture.
    if (trailing_) {
        trailing_ = false;
        ++stray_;
        return;
    }
    // A space while the capture's bytes granted so far are not all sent
    // (its last byte included) is early.
    uint64_t done = pos_ - (capture_byte_ ? 1 : 0);
    // With allowed_ at 2049 and the last granted byte still on the line, done is 2048, so a space
    // now is early.
    bool early = running() && paced_ && !disturbed_ && done < allowed_;
    // A request belongs to the capture being sent once its head is out and
    // while it has bytes left; any other space asks for nothing.
    bool wanted = running() && paced_ && pos_ >= head_ && pos_ < captures_[cur_].size();
    if (early) {
        ++early_;
        ++log_.back().early;
    }
    if (!wanted && !early) {
        ++stray_;
        return;
    }
    log_.back().spaces.push_back(clock_.now());
    log_.back().positions.push_back(static_cast<int64_t>(done) - static_cast<int64_t>(payload_));
    if (!wanted) return;
    ++credits_;
    // When nothing waits, the credit stays until pump() has sent the granted bytes.
    if (waiting_) {
        waiting_ = false;
        clock_.cancel(give_up_event_);
        give_up_event_ = 0;
        longest_wait_ = std::max(longest_wait_, clock_.now() - wait_start_);
        if (turnaround_ == 0) {
            pump();
            return;
        }
        // Keeps pump() from starting the block if an injected frame ends during the turnaround.
        turning_ = true;
        turn_event_ = clock_.after(turnaround_, [this] {
            turn_event_ = 0;
            turning_ = false;
            pump();
        });
    }
}

std::vector<uint8_t> Instrument::received_bytes() const
{
    std::vector<uint8_t> out;
    for (const auto &r : received_)
        if (!r.framing_error) out.push_back(r.byte);
    return out;
}

std::vector<std::pair<uint8_t, Ticks>> Instrument::button_codes() const
{
    std::vector<std::pair<uint8_t, Ticks>> out;
    bool lead = false;
    for (const auto &r : received_) {
        // Skipped frames leave lead as it was, so a damaged frame between 0x02 and its code does
        // not break the pair.
        if (r.framing_error) continue;
        if (lead && r.byte >= 0x05 && r.byte <= 0x07) out.push_back({r.byte, r.when});
        lead = r.byte == 0x02;
    }
    return out;
}

}  // namespace sim
