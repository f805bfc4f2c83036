// Vectored interrupt controller: 32 level-sensitive source lines, 16 vector
// slots in priority order (slot 0 highest), a default vector for the rest.
// Reading VICVectAddr hands out the vector of the highest-priority pending
// source above the one in service and marks it in service; writing
// VICVectAddr acknowledges. Not modelled: FIQ delivery (FIQ-selected sources
// show in VICFIQStatus only) and the user/privileged access protection.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "clock.h"
#include "device.h"
#include "links.h"
#include "regmap.h"

namespace sim {

class Vic : public Device, public IrqSink, public IrqSource {
public:
    static constexpr int kSlots = 16;
    static constexpr int kSources = 32;
    // Offset of VICVectAddr, which the processor's IRQ vector reads.
    static constexpr uint32_t kVectAddrOffset = 0x030;

    // Register bits.
    static constexpr uint32_t kCntlSource = 0x1F, kCntlEnable = 0x20, kCntlMask = 0x3F;
    static constexpr uint32_t kProtection = 0x01;

    explicit Vic(Clock &clock);

    uint64_t read(uint32_t offset) override;
    void write(uint32_t offset, uint64_t value) override;
    std::string reg_name(uint32_t offset) const override { return map_.name(offset); }
    bool read_takes(uint32_t offset) const override { return map_.read_takes(offset); }

    void set_line(int source, bool level) override;
    bool irq_asserted() const override { return irq_; }

    // Handler reads per slot, default vectors handed out with nothing
    // pending, writes to VICVectAddr.
    uint64_t handler_reads(int slot) const { return stats_.slot_reads.at(slot); }
    uint64_t default_reads() const { return stats_.default_reads; }
    uint64_t spurious_reads() const { return stats_.spurious; }
    uint64_t acknowledges() const { return stats_.acks; }
    // Priority in service (0..15 slot, 16 default), -1 for none.
    int in_service() const { return st_.service.empty() ? -1 : st_.service.back(); }
    uint32_t raw() const { return st_.lines | st_.soft; }
    // An interrupt was in service (from the handler's read of VICVectAddr
    // to its acknowledge) at some time in [from, to]; the last 64 services
    // are remembered.
    bool serviced_between(Ticks from, Ticks to) const;

private:
    static constexpr int kDefaultPriority = kSlots;
    int priority_of(int source) const;
    int best_pending() const;  // lowest priority number among pending IRQs, or 17
    uint32_t irq_status() const { return raw() & st_.enable & ~st_.select; }
    void update();

    struct State {
        uint32_t lines = 0, soft = 0, select = 0, enable = 0, protection = 0;
        std::array<uint64_t, kSlots> vect{};
        std::array<uint32_t, kSlots> cntl{};
        uint64_t def_vect = 0;
        std::vector<int> service;  // priorities in service, innermost last
    };
    struct Stats {
        std::array<uint64_t, kSlots> slot_reads{};
        uint64_t default_reads = 0, spurious = 0, acks = 0;
    };

    Clock &clock_;
    RegMap map_;
    State st_;
    Stats stats_;
    Ticks service_start_ = 0;
    std::deque<std::pair<Ticks, Ticks>> spans_;
    bool irq_ = false;
};

}  // namespace sim
