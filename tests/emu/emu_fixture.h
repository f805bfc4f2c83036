// A bare chip for the emulator's own test programs: clock, bus, VIC and a
// test device, on which a program reports its checks.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "board_map.h"
#include "bus.h"
#include "clock.h"
#include "emu/emucpu.h"
#include "fault.h"
#include "lpc2103/vic.h"

// At 0xE0000000. Writes: ACK 0x00 (lowers the line, schedules the next
// pulse), FAIL 0x04 (a check failed: the run faults), MARK 0x08 (the time
// is recorded), PASS 0x0C (the value is recorded). Reads: SEL 0x10 (the
// case the program should run), FLAG 0x14 (1 from the time set_flag_at
// names; like every model, the device changes state only in events), DATA
// 0x18 (pops a 16-byte receive FIFO that push_at fills; 0 when empty).
class TestDevice : public sim::Device {
public:
    static constexpr uint32_t kBase = 0xE0000000u;
    static constexpr int kSource = 1;

    TestDevice(sim::Clock &clock, sim::IrqSink &vic) : clock_(clock), vic_(vic) {}

    // Pulses the line at random gaps of lo..hi ticks until `count` ACKs.
    void pulse(uint64_t seed, sim::Ticks lo, sim::Ticks hi, uint64_t count)
    {
        rng_.seed(seed);
        lo_ = lo;
        hi_ = hi;
        target_ = count;
        schedule();
    }

    static constexpr size_t kFifo = 16;

    uint64_t read(uint32_t offset) override
    {
        if (offset == 0x10) return select;
        if (offset == 0x14) return flag ? 1 : 0;
        if (offset == 0x18) {
            if (fifo.empty()) return 0;
            uint8_t b = fifo.front();
            fifo.pop_front();
            popped.push_back(b);
            return b;
        }
        throw sim::GuestError("not readable");
    }

    bool read_takes(uint32_t offset) const override { return offset != 0x10 && offset != 0x14; }

    void write(uint32_t offset, uint64_t value) override
    {
        switch (offset) {
        case 0x00:
            vic_.set_line(kSource, false);
            if (++acks >= target_) throw sim::Stop{"done"};
            schedule();
            return;
        case 0x04: throw sim::GuestError("check " + std::to_string(value) + " failed");
        case 0x08: marks.push_back(clock_.now()); return;
        case 0x0C:
            passes.push_back(static_cast<uint32_t>(value));
            if (stop_after_passes && passes.size() >= stop_after_passes) throw sim::Stop{"done"};
            return;
        default: throw sim::GuestError("no such register");
        }
    }

    std::string reg_name(uint32_t offset) const override
    {
        switch (offset) {
        case 0x00: return "TEST_ACK";
        case 0x04: return "TEST_FAIL";
        case 0x08: return "TEST_MARK";
        case 0x0C: return "TEST_PASS";
        case 0x10: return "TEST_SEL";
        case 0x14: return "TEST_FLAG";
        case 0x18: return "TEST_DATA";
        default: return "";
        }
    }

    void set_flag_at(sim::Ticks t)
    {
        clock_.at(t, [this] { flag = true; });
    }

    // The bytes arrive in the FIFO at t; those that find it full are lost.
    void push_at(sim::Ticks t, std::vector<uint8_t> bytes)
    {
        clock_.at(t, [this, bytes] {
            for (uint8_t b : bytes) {
                if (fifo.size() < kFifo) fifo.push_back(b);
                else ++overruns;
            }
        });
    }

    uint64_t acks = 0;
    uint32_t select = 0;
    bool flag = false;
    size_t stop_after_passes = 0;
    std::vector<sim::Ticks> marks;
    std::vector<uint32_t> passes;
    std::deque<uint8_t> fifo;
    std::vector<uint8_t> popped;
    uint64_t overruns = 0;

private:
    void schedule()
    {
        sim::Ticks gap = lo_ + rng_() % (hi_ - lo_ + 1);
        clock_.after(gap, [this] { vic_.set_line(kSource, true); });
    }
    sim::Clock &clock_;
    sim::IrqSink &vic_;
    std::mt19937_64 rng_;
    sim::Ticks lo_ = 1, hi_ = 1;
    uint64_t target_ = ~uint64_t{0};
};

struct EmuChip {
    // The chip's map: the test device on the peripheral bus (its Block is
    // none of the chip's) and the chip's VIC.
    static constexpr sim::BlockInfo kMap[] = {
        {sim::Block{}, "test device", TestDevice::kBase, 0x4000, sim::BusKind::Vpb, sim::kVpbWait, sim::kNoIrq},
        sim::block_info(sim::Block::Vic),
    };

    sim::Clock clock;
    sim::Bus bus{clock};
    sim::Vic vic{clock};
    TestDevice dev{clock, vic};

    EmuChip()
    {
        bus.map(kMap[0].base, kMap[0].size, dev, kMap[0].name);
        bus.map(kMap[1].base, kMap[1].size, vic, kMap[1].name);
    }

    // The emulator's options for this chip's map.
    static sim::emu::EmuCpu::Options options()
    {
        sim::emu::EmuCpu::Options o;
        o.blocks = kMap;
        return o;
    }

    // Runs the program until it stops; the Fault's text, or "" for a Stop.
    std::string run(sim::emu::EmuCpu &cpu)
    {
        try {
            cpu.run();
        } catch (const sim::Stop &) {
            return "";
        } catch (const sim::Fault &f) {
            return f.what();
        }
    }
};

inline std::string program(const std::string &name) { return std::string(EMU_PROGRAM_DIR) + "/" + name + ".elf"; }
