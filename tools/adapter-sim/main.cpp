// adapter-sim: powers the virtual board with the firmware, plays the
// instrument's captures, and leaves the console transcript and the files.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "board.h"
#include "devices/console.h"
#include "devices/instrument.h"
#include "devices/lamps.h"
#include "devices/sdcard.h"
#include "devices/vinculum.h"
#include "emu/emucpu.h"
#include "files.h"
#include "isp_server.h"
#include "lpc2103/bootloader.h"
#include "lpc2103/flash.h"
#include "lpc2103/ssp.h"
#include "lpc2103/uart.h"
#include "lpc2103/vic.h"
#include "options.h"
#include "outputs.h"
#include "panel_session.h"
#include "serial_bridge.h"

extern "C" void Reset_Handler();
extern uint16_t fifo_peak;

namespace {

// With --arm the firmware's globals live in the emulated RAM.
const sim::emu::EmuCpu *g_arm = nullptr;
double wall_seconds = 0;  // of the run, for speed figures

unsigned firmware_fifo_peak()
{
    if (!g_arm) return fifo_peak;
    auto a = g_arm->image().address_of("fifo_peak");
    return a ? g_arm->read_u16(*a) : 0;
}

// When the medium saw the file: the first and last card data writes, the
// stick's open (0x09) and close (0x0A) commands.
void write_medium_times(std::ostream &out, sim::Board &board)
{
    if (auto *card = board.card()) {
        sim::Ticks first = 0, last = 0;
        for (const auto &c : card->stats().log)
            if (!c.app && (c.cmd == sim::sdcmd::WRITE_BLOCK || c.cmd == sim::sdcmd::WRITE_MULTIPLE_BLOCK)) {
                if (!first) first = c.at;
                last = c.at;
            }
        out << "card_first_write_ms " << sim::ticks_to_ms(first) << "\n";
        out << "card_last_write_ms " << sim::ticks_to_ms(last) << "\n";
    }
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
        sim::Ticks to = last ? ~sim::Ticks(0) : caps[i + 1].started;
        sim::Ticks closed = 0;
        for (sim::Ticks t : st.written_at)
            if (t >= from && t < to) closed = t;
        auto a = counters_at(from);
        auto b = last ? std::make_pair(st.wire_bytes(), st.busy_waited) : counters_at(to);
        out << "card_capture " << i << " closed_ms " << sim::ticks_to_ms(closed) << " wire_bytes " << b.first - a.first
            << " busy_waited_ms " << sim::ticks_to_ms(b.second - a.second) << "\n";
    }
}

void write_arm_report(std::ostream &out)
{
    const auto &st = g_arm->stats();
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
    const auto &mam = g_arm->mam_stats();
    out << "mam_fetch_misses " << mam.fetch_misses << "\nmam_data_misses " << mam.data_misses
        << "\nmam_stall_cycles " << mam.stall_cycles << "\n";
    for (const auto &s : g_arm->stack_use())
        out << "stack " << s.mode << " used " << s.used << " size " << s.size << (s.overflow ? " overflow" : "") << "\n";
    out << "static_ram_bytes " << g_arm->static_ram() << "\n";
    out << "ram_bytes " << g_arm->ram_use() << "\n";
    if (auto f = g_arm->image().address_of("__flash_used")) out << "flash_bytes " << *f << "\n";
}

void write_report(std::ostream &out, sim::Board &board, const sim::RunResult &r)
{
    out << "end " << r.name() << "\n";
    out << "capture_open " << (r.capture_open ? 1 : 0) << "\n";
    out << "reason " << r.reason << "\n";
    out << "virtual_ms " << sim::ticks_to_ms(r.end) << "\n";
    out << "fifo_peak " << firmware_fifo_peak() << "\n";
    if (g_arm) write_arm_report(out);
    write_medium_times(out, board);
    auto bits = board.console().bits_measured();
    out << "console_bit_ticks_min " << bits.first << "\nconsole_bit_ticks_max " << bits.second << "\n";
    out << "console_irq_delayed_bits " << board.console().irq_delayed_bits() << "\n";
    out << "wall_s " << wall_seconds << "\n";
    out << "console_errors " << board.console().errors().size() << "\n";
    for (const auto &e : board.console().errors())
        out << "console_error at_ms " << sim::ticks_to_ms(e.when) << " bit " << e.bit << " ticks " << e.length
            << (e.stop_low ? " stop_low" : "") << "\n";
    const auto &ins = board.instrument();
    out << "instrument_bytes_sent " << ins.bytes_sent() << "\n";
    out << "instrument_longest_wait_ms " << sim::ticks_to_ms(ins.longest_wait()) << "\n";
    out << "instrument_early_spaces " << ins.early_spaces() << "\n";
    for (size_t i = 0; i < ins.log().size(); ++i) {
        const auto &c = ins.log()[i];
        out << "capture " << i << " start_ms " << sim::ticks_to_ms(c.started) << " end_ms " << sim::ticks_to_ms(c.ended)
            << " sent " << c.sent << " spaces " << c.spaces.size() << " early " << c.early;
        if (c.marker) out << " marker_ms " << sim::ticks_to_ms(c.marker);
        if (!c.spaces.empty()) out << " first_space_ms " << sim::ticks_to_ms(c.spaces.front());
        out << (c.abandoned ? " abandoned" : "") << "\n";
        out << "capture_spaces " << i;
        for (auto p : c.positions) out << " " << p;
        out << "\n";
    }
    if (auto *card = board.card()) {
        out << "card_sector_writes " << card->stats().sector_writes << "\n";
        out << "card_sector_reads " << card->stats().sector_reads << "\n";
        std::set<uint32_t> distinct(card->stats().written.begin(), card->stats().written.end());
        out << "card_distinct_sectors_written " << distinct.size() << "\n";
        out << "card_busy_ms " << sim::ticks_to_ms(card->stats().busy_ticks) << "\n";
        if (!card->stats().torn.empty()) out << "card_torn " << card->stats().torn << "\n";
        write_card_captures(out, board, *card);
    }
    const auto &vc = board.vinculum().counters();
    uint64_t announced = 0;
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
    // Divisors as the run left them, with every change (ms:divisor).
    for (int n : {0, 1}) {
        sim::Uart &u = n ? board.uart1() : board.uart0();
        out << "uart" << n << "_divisor " << u.divisor() << "\n";
        out << "uart" << n << "_framing_errors " << u.stats().framing_errors << "\n";
        out << "uart" << n << "_overruns " << u.stats().overruns << "\n";
        out << "uart" << n << "_divisor_changes";
        for (const auto &[when, dl] : u.divisor_changes()) out << " " << sim::ticks_to_ms(when) << ":" << dl;
        out << "\n";
    }
}

// The image's bytes are the flash's (the checksum word aside).
bool image_matches(const sim::emu::ElfImage &image, const std::vector<uint8_t> &flash)
{
    if (image.segments().empty()) return false;
    for (const auto &seg : image.segments())
        for (size_t i = 0; i < seg.bytes.size(); ++i) {
            uint64_t a = uint64_t(seg.paddr) + i;
            if (a >= flash.size()) return false;
            if (a >= 0x14 && a < 0x18) continue;
            if (flash[a] != seg.bytes[i]) return false;
        }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string error;
    bool help = false;
    auto opts = parse_options(argc, argv, error, help);
    if (help) return 0;
    if (!opts) {
        std::fprintf(stderr, "adapter-sim: %s\n", error.c_str());
        return 2;
    }
    std::optional<double> wall_limit_s;
    if (opts->time_limit_given) wall_limit_s = opts->board.time_limit_s;
    std::optional<sim::Flash> flash;
    if (!opts->flash_file.empty()) {
        try {
            flash = sim::Flash::open(opts->flash_file);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "adapter-sim: --flash: %s\n", e.what());
            return 2;
        }
    }
    // The ARM image is read before anything is written.
    std::optional<sim::emu::ElfImage> image;
    if (!opts->arm_elf.empty()) {
        try {
            image = sim::emu::ElfImage::load(opts->arm_elf);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "adapter-sim: --arm: %s\n", e.what());
            return 2;
        }
    }

    std::unique_ptr<SerialSession> serial;
    if (!opts->serial_device.empty()) {
        serial = SerialSession::open(*opts, error);
        if (!serial) {
            std::fprintf(stderr, "adapter-sim: %s\n", error.c_str());
            return 2;
        }
    }

    std::unique_ptr<PanelSession> panel;
    if (opts->panel_port >= 0) {
        panel = PanelSession::open(*opts, error);
        if (!panel) {
            std::fprintf(stderr, "adapter-sim: %s\n", error.c_str());
            return 2;
        }
    }

    std::ofstream console_file;
    std::ostream *console = &std::cout;
    if (!opts->console_file.empty()) {
        console_file.open(opts->console_file, std::ios::binary);
        if (!console_file) {
            std::fprintf(stderr, "adapter-sim: --console: cannot write '%s' (name a file in an existing directory)\n", opts->console_file.c_str());
            return 2;
        }
        console = &console_file;
    }

    std::ofstream isp_log;
    if (!opts->isp_log.empty()) {
        isp_log.open(opts->isp_log);
        if (!isp_log) {
            std::fprintf(stderr, "adapter-sim: --isp-log: cannot write '%s'\n", opts->isp_log.c_str());
            return 2;
        }
    }

    // From a flash file the image only lends its names, and only when they
    // belong to what the flash holds.
    if (flash && (!image || !image_matches(*image, flash->bytes()))) image = sim::emu::ElfImage{};

    std::unique_ptr<sim::Board> board_ptr;
    std::unique_ptr<sim::emu::EmuCpu> arm;
    sim::RunResult r;
    sim::BootLoader::Go go;  // the loader's G: where the user code starts
    bool gone = false;       // the loader ran G
    std::vector<uint8_t> loader_ram;
    bool boot_pin_released = false;         // re-entered by G 0: P0.14 is not sampled low
    auto wall = std::chrono::steady_clock::now();
    auto wall_left = [&]() -> std::optional<double> {
        if (!wall_limit_s) return std::nullopt;
        return *wall_limit_s - std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    };
    // Our pseudo-terminal: the board powers on when a host first opens it.
    if (serial && serial->line().own_pty() && !wait_for_host(serial->line().fd(), wall_left())) return 0;
    for (;;) {
        if (flash && !gone) {
            bool pin_low = false;
            if (!boot_pin_released) {
                pin_low = opts->isp;
                if (serial)
                    if (auto m = read_modem_lines(serial->line().fd())) pin_low = pin_low || m->boot_pin_low;
            }
            boot_pin_released = false;
            if (pin_low || !flash->valid_user_code()) {
                char why[96];
                if (pin_low) std::snprintf(why, sizeof why, "P0.14 low at reset");
                else std::snprintf(why, sizeof why, "no valid user code: vector sum 0x%08X, not 0", flash->vector_sum());
                if (!serial) {
                    std::fprintf(stderr,
                                 "adapter-sim: the boot loader started (%s) and waits for a host on UART0: "
                                 "program the flash through --serial pty or --serial DEVICE\n",
                                 why);
                    return 1;
                }
                std::fprintf(stderr, "adapter-sim: boot loader (%s) on %s\n", why, serial->line().path().c_str());
                sim::BootLoader loader(*flash);
                if (isp_log.is_open()) loader.on_log = [&](const std::string &l) { isp_log << l << "\n" << std::flush; };
                IspServer server(serial->line().fd(), serial->line().own_pty(), loader);
                IspServer::End end = server.serve(wall_left());
                if (end == IspServer::End::Reset) continue;
                if (end != IspServer::End::Go) {
                    if (end == IspServer::End::HungUp) std::fprintf(stderr, "adapter-sim: the serial port hung up\n");
                    return 0;
                }
                go = *loader.go();
                gone = true;
                loader_ram = loader.ram();
                std::fprintf(stderr, "adapter-sim: boot loader: go to 0x%08X (%s)\n", go.address, go.thumb ? "Thumb" : "ARM");
                if (go.address == 0 && !go.thumb) {
                    // The boot block's reset vector: the loader starts over
                    // and runs the user code when its checksum holds.
                    gone = false;
                    boot_pin_released = true;
                    continue;
                }
            }
        }

        arm.reset();
        board_ptr = std::make_unique<sim::Board>(opts->board);
        sim::Board &board = *board_ptr;
        board.on_console([&](char c) {
            console->put(c);
            if (c == '\n') console->flush();
            if (serial) serial->console_char(c, *console);
            if (panel) panel->console_char(c);
        });
        if (serial) serial->attach(board);
        if (panel) panel->attach(board);
        bool progress = !opts->quiet && isatty(STDERR_FILENO) && !serial && !panel;
        if (progress) {
            board.on_progress([&] {
                auto &ins = board.instrument();
                unsigned long long written = board.card() ? board.card()->stats().sector_writes * 512ull : 0;
                std::fprintf(stderr, "\r%8.1f s  instrument %llu bytes sent  card %llu bytes written ",
                             sim::ticks_to_ms(board.clock().now()) / 1000.0,
                             static_cast<unsigned long long>(ins.bytes_sent()), written);
            });
        }
        // A host with modem lines resets the board by DTR.
        std::function<void()> watch_reset;
        bool reset_by_host = false;
        if (serial && read_modem_lines(serial->line().fd())) {
            watch_reset = [&] {
                auto m = read_modem_lines(serial->line().fd());
                if (m && m->reset_held) {
                    reset_by_host = true;
                    throw sim::Stop{"reset by the host", sim::StopKind::Done};
                }
                board.clock().after(sim::ms_to_ticks(10), watch_reset);
            };
            board.clock().after(sim::ms_to_ticks(10), watch_reset);
        }

        if (image) {
            try {
                sim::emu::EmuCpu::Options eo;
                eo.vpb_wait = opts->vpb_wait;
                eo.scb = &board.scb();
                if (opts->irq_jitter_seed) {
                    eo.irq_jitter = true;
                    eo.seed = *opts->irq_jitter_seed;
                }
                if (flash) eo.flash = &flash->bytes();
                if (gone) {
                    eo.start = go.address;
                    eo.start_thumb = go.thumb;
                    eo.ram = &loader_ram;
                }
                arm = std::make_unique<sim::emu::EmuCpu>(board.clock(), board.bus(), board.vic(), *image, eo);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "adapter-sim: --arm: %s\n", e.what());
                return 2;
            }
            g_arm = arm.get();
        }
        gone = false;
        r = board.run([&] {
            if (arm) arm->run();
            else Reset_Handler();
        });
        if (serial) serial->detach();
        if (panel) panel->detach();
        if (serial && reset_by_host) {
            // Held until the host lets go.
            while (!stop_signalled()) {
                auto m = read_modem_lines(serial->line().fd());
                if (!m || !m->reset_held) break;
                ::poll(nullptr, 0, 5);
            }
            if (!stop_signalled()) continue;
        }
        if (serial && serial->line().own_pty() && r.kind == sim::RunResult::HangUp && flash) {
            // The next host to open our pseudo-terminal resets the board.
            console->flush();
            announce_hang_up();
            if (wait_for_host(serial->line().fd(), wall_left())) continue;
        }
        break;
    }
    sim::Board &board = *board_ptr;
    wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    console->flush();
    if (!opts->quiet && isatty(STDERR_FILENO) && !serial && !panel) std::fputs("\n", stderr);

    // A bridged run has saved each file as it was closed; a panel's --out
    // is its working directory.
    if (!opts->out_dir.empty() && !serial && !panel) {
        std::vector<std::string> names;
        std::string err;
        if (!opts->board.card_image.empty()) names = copy_card_files(opts->board.card_image, opts->out_dir, err);
        if (!opts->board.stick_dir.empty()) {
            auto more = copy_stick_files(opts->board.stick_dir, opts->out_dir, err);
            names.insert(names.end(), more.begin(), more.end());
        }
        std::vector<std::string> previews;
        write_previews(opts->out_dir, names, previews, err);
        if (!err.empty()) std::fprintf(stderr, "adapter-sim: --out: %s\n", err.c_str());
    }
    // Each output whole, or an error naming it (the run's files are kept).
    bool outputs_ok = true;
    auto output = [&](const std::string &option, const std::string &path, auto &&fill) {
        if (path.empty()) return;
        std::ostringstream text;
        fill(text);
        std::string s = text.str(), why;
        if (!toolcommon::write_output(path, std::vector<uint8_t>(s.begin(), s.end()), &why)) {
            std::fprintf(stderr, "adapter-sim: %s: %s\n", option.c_str(), why.c_str());
            outputs_ok = false;
        }
    };
    output("--report", opts->report_file, [&](std::ostream &o) { write_report(o, board, r); });
    output("--vinc-image-out", opts->vinc_image_out, [&](std::ostream &o) {
        auto img = board.vinculum().firmware_image();
        o.write(reinterpret_cast<const char *>(img.data()), static_cast<std::streamsize>(img.size()));
    });
    if (board.card())
        output("--card-write-log", opts->card_write_log, [&](std::ostream &o) {
            for (uint32_t sector : board.card()->stats().written) o << sector << "\n";
        });
    output("--instrument-log", opts->instrument_log, [&](std::ostream &o) {
        for (const auto &e : board.instrument().received())
            o << sim::ticks_to_ms(e.when) << " " << static_cast<int>(e.byte) << "\n";
    });
    // One line per change: time in ms, pin, level. The medium lamp is shown
    // settled, without the console's bits.
    output("--lamps", opts->lamps_file, [&](std::ostream &o) {
        auto &lamps = board.lamps();
        for (auto c : lamps.settled(sim::Lamps::kMedium)) o << sim::ticks_to_ms(c.when) << " 16 " << c.level << "\n";
        for (int pin : {sim::Lamps::kFailed, sim::Lamps::kActivity})
            for (auto c : lamps.settled(pin, 0)) o << sim::ticks_to_ms(c.when) << " " << pin << " " << c.level << "\n";
    });
    if (opts->stats) {
        std::fprintf(stderr, "virtual time %.3f s, fifo peak %u of 2300, console timing errors %zu\n",
                     sim::ticks_to_ms(r.end) / 1000.0, firmware_fifo_peak(), board.console().errors().size());
        if (arm) {
            for (const auto &s : arm->stack_use())
                std::fprintf(stderr, "stack %-3s %4u of %4u bytes%s\n", s.mode.c_str(), s.used, s.size,
                             s.overflow ? " (pattern gone at the bottom: overflow?)" : "");
            std::fprintf(stderr, "RAM %u bytes: %u static + %u stack peaks\n", arm->ram_use(), arm->static_ram(),
                         arm->ram_use() - arm->static_ram());
            std::fprintf(stderr, "%llu instructions, %llu interrupts\n",
                         static_cast<unsigned long long>(arm->stats().instructions),
                         static_cast<unsigned long long>(arm->stats().irqs));
        }
    }
    if (serial)
        if (auto said = serial->capture_at_end(r); !said.empty()) std::fprintf(stderr, "adapter-sim: %s\n", said.c_str());
    if (r.exit_status() != 0 && r.state_error.empty() && !(serial && r.kind == sim::RunResult::SessionLimit))
        std::fprintf(stderr, "adapter-sim: %s\n", r.reason.c_str());
    if (!r.state_error.empty()) std::fprintf(stderr, "adapter-sim: --state: %s\n", r.state_error.c_str());
    if (r.exit_status() == 0 && !outputs_ok) return 1;
    return r.exit_status();
}
