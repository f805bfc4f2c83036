/*
 * Prints the results of a run as text lines of a name and its values, with times turned from ticks
 * into milliseconds. write_report() goes through the parts of the board, mostly by one helper
 * each, and prints the counters gathered during the run. The sections for the emulated CPU and the
 * card appear when there is one, and some fields when they have something to show, so a reader
 * should go by names and not by line positions. Two more functions list the instrument's received
 * bytes and the lamps' changes as bare columns.
 */
#include "report.h"

#include <ostream>
#include <set>

#include "board.h"
#include "devices/console.h"
#include "devices/instrument.h"
#include "devices/lamps.h"
#include "devices/sdcard.h"
#include "devices/vinculum.h"
#include "emu/emucpu.h"
#include "lpc2103/ssp.h"
#include "lpc2103/uart.h"

extern uint16_t fifo_peak;

// A missing symbol gives 0, the same as a peak of zero. The width read from the emulated RAM must
// match the declaration above.
unsigned firmware_fifo_peak(const sim::emu::EmuCpu *arm)
{
    // With --arm the firmware's globals live in the emulated RAM.
    if (!arm) return fifo_peak;
    auto a = arm->image().address_of("fifo_peak");
    return a ? arm->read_u16(*a) : 0;
}

namespace {

// When the medium saw the file: the first and last card data writes, the
// stick's open (0x09) and close (0x0A) commands.
void write_medium_times(std::ostream &out, sim::Board &board)
{
    if (auto *card = board.card()) {
        // 0 stands for no write seen, so a card without writes prints 0 for both times.
        // Application commands are skipped because the same number means another command there.
        sim::Ticks first = 0, last = 0;
        for (const auto &c : card->stats().log)
            if (!c.app && (c.cmd == sim::sdcmd::WRITE_BLOCK || c.cmd == sim::sdcmd::WRITE_MULTIPLE_BLOCK)) {
                if (!first) first = c.at;
                last = c.at;
            }
        out << "card_first_write_ms " << sim::ticks_to_ms(first) << "\n";
        out << "card_last_write_ms " << sim::ticks_to_ms(last) << "\n";
    }
    // Each open and close gets its own line, so a run with several captures repeats these names.
    for (const auto &c : board.vinculum().commands()) {
        if (c.op == 0x09) out << "stick_open_ms " << sim::ticks_to_ms(c.when) << "\n";
        if (c.op == 0x0A) out << "stick_close_ms " << sim::ticks_to_ms(c.when) << "\n";
    }
}

// What the card did for each capture, from its marker to the next capture
// (or the end of the run): when the last block was accepted (the file is
// closed), the bytes exchanged apart from busy answers, and the time the
// firmware spent polling a busy card.
void write_card_captures(std::ostream &out, sim::Board &board, const sim::SdCard &card)
{
    const auto &st = card.stats();
    const auto &caps = board.instrument().log();
    // Log entries carry running totals. The first command at or after `t` supplies them, or the
    // final totals if none follows: with commands at 10, 20 and 30 and totals of 100, 250 and 400
    // bytes, t = 15 gives 250. This needs the log in time order.
    auto counters_at = [&](sim::Ticks t) {
        for (const auto &c : st.log)
            if (c.at >= t) return std::make_pair(c.wire_bytes, c.busy_waited);
        return std::make_pair(st.wire_bytes(), st.busy_waited);
    };
    out << "card_wire_bytes " << st.wire_bytes() << "\n";
    out << "card_busy_waited_ms " << sim::ticks_to_ms(st.busy_waited) << "\n";
    out << "card_multi_writes " << st.multi_writes << "\n";
    out << "ssp_cycles_per_bit " << board.ssp().cycles_per_bit() << "\n";
    for (size_t i = 0; i < caps.size(); ++i) {
        sim::Ticks from = caps[i].started;
        bool last = i + 1 == caps.size();
        // The interval includes its start and excludes its end, so a block accepted just as the
        // next capture starts belongs to that one. `closed` stays 0 when no block falls inside.
        sim::Ticks to = last ? ~sim::Ticks(0) : caps[i + 1].started;
        sim::Ticks closed = 0;
        for (sim::Ticks t : st.written_at)
            if (t >= from && t < to) closed = t;
        auto a = counters_at(from);
        // One capture's end totals are the next one's start totals, so the differences leave no
        // gap: 250 at the start and 400 at the end print 150. The last capture takes in the rest
        // of the run.
        auto b = last ? std::make_pair(st.wire_bytes(), st.busy_waited) : counters_at(to);
        out << "card_capture " << i << " closed_ms " << sim::ticks_to_ms(closed) << " wire_bytes " << b.first - a.first
            << " busy_waited_ms " << sim::ticks_to_ms(b.second - a.second) << "\n";
    }
}

void write_arm_report(std::ostream &out, const sim::emu::EmuCpu &arm)
{
    const auto &st = arm.stats();
    out << "arm_instructions " << st.instructions << "\n";
    out << "arm_irqs " << st.irqs << "\n";
    out << "arm_blocks " << st.blocks << "\n";
    out << "arm_slices " << st.slices << "\n";
    out << "arm_peripheral_accesses " << st.mmio_reads + st.mmio_writes << "\n";
    out << "arm_poll_skips " << st.poll_skips << "\n";
    out << "arm_delay_skips " << st.delay_skips << "\n";
    out << "arm_skipped_ms " << sim::ticks_to_ms(st.skipped_ticks) << "\n";
    out << "arm_jittered_irqs " << st.jittered_irqs << "\n";
    out << "arm_dynamic_instructions " << st.dynamic_runs << "\n";
    const auto &mam = arm.mam_stats();
    out << "mam_fetch_misses " << mam.fetch_misses << "\nmam_data_misses " << mam.data_misses
        << "\nmam_stall_cycles " << mam.stall_cycles << "\n";
    for (const auto &s : arm.stack_use())
        out << "stack " << s.mode << " used " << s.used << " size " << s.size << (s.overflow ? " overflow" : "") << "\n";
    out << "static_ram_bytes " << arm.static_ram() << "\n";
    out << "ram_bytes " << arm.ram_use() << "\n";
    // The symbol's address is itself the byte count, so it is printed as it is and nothing is read
    // from memory, unlike fifo_peak above.
    if (auto f = arm.image().address_of("__flash_used")) out << "flash_bytes " << *f << "\n";
}

// The console's bit timing and the characters sent with a wrong bit time.
void write_console_report(std::ostream &out, sim::Board &board, double wall_seconds)
{
    auto bits = board.console().bits_measured();
    out << "console_bit_ticks_min " << bits.first << "\nconsole_bit_ticks_max " << bits.second << "\n";
    out << "console_irq_delayed_bits " << board.console().irq_delayed_bits() << "\n";
    out << "wall_s " << wall_seconds << "\n";
    out << "console_errors " << board.console().errors().size() << "\n";
    for (const auto &e : board.console().errors())
        out << "console_error at_ms " << sim::ticks_to_ms(e.when) << " bit " << e.bit << " ticks " << e.length
            << (e.stop_low ? " stop_low" : "") << "\n";
}

// What the instrument sent: each capture's times, its pacing spaces and
// where they fell.
void write_instrument_report(std::ostream &out, const sim::Instrument &ins)
{
    out << "instrument_bytes_sent " << ins.bytes_sent() << "\n";
    out << "instrument_longest_wait_ms " << sim::ticks_to_ms(ins.longest_wait()) << "\n";
    out << "instrument_early_spaces " << ins.early_spaces() << "\n";
    // The index is the position in the instrument's log, the same as in the card_capture lines, so
    // the two can be matched.
    for (size_t i = 0; i < ins.log().size(); ++i) {
        const auto &c = ins.log()[i];
        out << "capture " << i << " start_ms " << sim::ticks_to_ms(c.started) << " end_ms " << sim::ticks_to_ms(c.ended)
            << " sent " << c.sent << " spaces " << c.spaces.size() << " early " << c.early;
        // A marker time of 0 means none was recorded, and the field is left out.
        if (c.marker) out << " marker_ms " << sim::ticks_to_ms(c.marker);
        if (!c.spaces.empty()) out << " first_space_ms " << sim::ticks_to_ms(c.spaces.front());
        out << (c.abandoned ? " abandoned" : "") << "\n";
        // Printed even without positions, so each capture has both of its lines.
        out << "capture_spaces " << i;
        for (auto p : c.positions) out << " " << p;
        out << "\n";
    }
}

void write_card_report(std::ostream &out, sim::Board &board, const sim::SdCard &card)
{
    const auto &st = card.stats();
    out << "card_sector_writes " << st.sector_writes << "\n";
    out << "card_sector_reads " << st.sector_reads << "\n";
    // A set counts a sector once however often it was written: writes to 5, 5 and 9 give 2.
    std::set<uint32_t> distinct(st.written.begin(), st.written.end());
    out << "card_distinct_sectors_written " << distinct.size() << "\n";
    out << "card_busy_ms " << sim::ticks_to_ms(st.busy_ticks) << "\n";
    if (!st.torn.empty()) out << "card_torn " << st.torn << "\n";
    write_card_captures(out, board, card);
}

// The USB controller's counters, the bytes the firmware announced in its
// write commands, and UART1's lost bytes.
void write_vinc_report(std::ostream &out, sim::Board &board)
{
    const auto &vc = board.vinculum().counters();
    uint64_t announced = 0;
    // The operand is a length with its highest byte first: 0, 1, 2, 3 is 66051. Widening before
    // the shift keeps a first byte of 128 or more from overflowing int. A command whose operand is
    // not four bytes long is left out.
    for (const auto &c : board.vinculum().commands())
        if (c.op == sim::Vinculum::kWrf && c.operand.size() == 4)
            announced += uint64_t(c.operand[0]) << 24 | uint64_t(c.operand[1]) << 16 | uint64_t(c.operand[2]) << 8 |
                         c.operand[3];
    out << "vinc_announced " << announced << "\n";
    out << "vinc_data_bytes " << vc.data_bytes << "\n";
    out << "vinc_bytes_stored " << vc.bytes_stored << "\n";
    out << "vinc_lost_bytes " << vc.lost_bytes << "\n";
    out << "vinc_bad_commands " << vc.bad_commands << "\n";
    out << "vinc_errors " << vc.errors << "\n";
    out << "vinc_cts_drops " << vc.cts_drops << "\n";
    out << "vinc_busy_ms " << sim::ticks_to_ms(vc.busy_ticks) << "\n";
    out << "vinc_segments_written " << vc.segments_written << "\n";
    out << "uart1_tx_lost " << board.uart1().stats().tx_lost << "\n";
    out << "vinc_wrong_rate " << vc.wrong_rate << "\n";
    for (const auto &c : board.vinculum().commands())
        if (c.op == sim::Vinculum::kSbd) out << "vinc_rate_command_ms " << sim::ticks_to_ms(c.when) << "\n";
}

// Divisors as the run left them, with every change (ms:divisor).
void write_uart_report(std::ostream &out, sim::Board &board)
{
    for (int n : {0, 1}) {
        sim::Uart &u = n ? board.uart1() : board.uart0();
        out << "uart" << n << "_divisor " << u.divisor() << "\n";
        out << "uart" << n << "_framing_errors " << u.stats().framing_errors << "\n";
        out << "uart" << n << "_overruns " << u.stats().overruns << "\n";
        out << "uart" << n << "_divisor_changes";
        // The changes share one line; when there are none, the name stands alone.
        for (const auto &[when, dl] : u.divisor_changes()) out << " " << sim::ticks_to_ms(when) << ":" << dl;
        out << "\n";
    }
}

}  // namespace

// `arm` may be null: its section is then left out and the FIFO peak is read from the linked-in
// global. The card's section likewise depends on board.card() giving one when the report is
// written.
void write_report(std::ostream &out, sim::Board &board, const sim::RunResult &r, const sim::emu::EmuCpu *arm,
                  double wall_seconds)
{
    out << "end " << r.name() << "\n";
    out << "capture_open " << (r.capture_open ? 1 : 0) << "\n";
    out << "reason " << r.reason << "\n";
    out << "virtual_ms " << sim::ticks_to_ms(r.end) << "\n";
    out << "fifo_peak " << firmware_fifo_peak(arm) << "\n";
    if (arm) write_arm_report(out, *arm);
    write_medium_times(out, board);
    write_console_report(out, board, wall_seconds);
    write_instrument_report(out, board.instrument());
    if (auto *card = board.card()) write_card_report(out, board, *card);
    write_vinc_report(out, board);
    write_uart_report(out, board);
}

void write_instrument_log(std::ostream &out, sim::Board &board)
{
    // Without the cast a stream would print a byte as a character: 65 would come out as A.
    for (const auto &e : board.instrument().received())
        out << sim::ticks_to_ms(e.when) << " " << static_cast<int>(e.byte) << "\n";
}

void write_lamps(std::ostream &out, sim::Board &board)
{
    // Columns are time, lamp number and level. The lines are grouped by lamp, so times start over
    // with each group and the output as a whole is not in time order.
    auto &lamps = board.lamps();
    for (auto c : lamps.settled(sim::Lamps::kMedium)) out << sim::ticks_to_ms(c.when) << " 16 " << c.level << "\n";
    for (int pin : {sim::Lamps::kFailed, sim::Lamps::kActivity})
        for (auto c : lamps.settled(pin, 0)) out << sim::ticks_to_ms(c.when) << " " << pin << " " << c.level << "\n";
}
