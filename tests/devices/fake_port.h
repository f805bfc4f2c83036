// A UART stand-in for the device models: records every frame the device
// sends with its time and bit time, and sends frames to the device one every
// ten bit times, holding before a frame while CTS is deasserted (unless told
// to ignore it), as the chip's automatic flow control does.
#pragma once
#include <deque>
#include <string>
#include <vector>

#include "clock.h"
#include "links.h"

struct FakePort : sim::SerialPort {
    struct Frame {
        uint8_t byte;
        sim::Ticks bit, when;
    };

    FakePort(sim::Clock &c, sim::Ticks bit) : clock(c), bit(bit) {}

    void receive_frame(uint8_t byte, sim::Ticks bit_time) override { got.push_back({byte, bit_time, clock.now()}); }
    void set_cts(bool asserted) override
    {
        cts = asserted;
        cts_log.push_back({clock.now(), asserted});
        if (asserted) next();
    }
    bool rts_asserted() const override { return rts; }
    sim::Ticks bit_time() const override { return bit; }

    void send(const std::vector<uint8_t> &bytes)
    {
        tx.insert(tx.end(), bytes.begin(), bytes.end());
        next();
    }
    void send(const std::string &s) { send(std::vector<uint8_t>(s.begin(), s.end())); }
    void set_rts(bool on)
    {
        rts = on;
        peer->on_rts(on);
    }
    bool idle() const { return tx.empty() && !shifting; }

    // Bytes received since the last call.
    std::string take()
    {
        std::string s;
        for (; taken < got.size(); ++taken) s.push_back(static_cast<char>(got[taken].byte));
        return s;
    }

    void next()
    {
        if (shifting || tx.empty() || (honour_cts && !cts)) return;
        shifting = true;
        uint8_t b = tx.front();
        tx.pop_front();
        sim::Ticks t = bit;
        clock.after(10 * t, [this, b, t] {
            shifting = false;
            peer->on_frame(b, t);  // before the next frame starts, as the chip
            next();
        });
    }

    sim::Clock &clock;
    sim::Ticks bit;
    sim::SerialPeer *peer = nullptr;
    std::vector<Frame> got;
    size_t taken = 0;
    bool cts = true, rts = true, honour_cts = true;
    std::vector<std::pair<sim::Ticks, bool>> cts_log;
    std::deque<uint8_t> tx;
    bool shifting = false;
};

inline std::vector<uint8_t> bytes(std::initializer_list<int> l)
{
    std::vector<uint8_t> v;
    for (int b : l) v.push_back(static_cast<uint8_t>(b));
    return v;
}
