// adapter-sim: powers the virtual board with the firmware, plays the
// instrument's captures, and leaves the console transcript and the files.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "board.h"
#include "devices/console.h"
#include "devices/instrument.h"
#include "devices/sdcard.h"
#include "devices/vinculum.h"
#include "emu/emucpu.h"
#include "files.h"
#include "isp_server.h"
#include "lpc2103/bootloader.h"
#include "lpc2103/flash.h"
#include "lpc2103/vic.h"
#include "options.h"
#include "outputs.h"
#include "panel_session.h"
#include "report.h"
#include "serial_bridge.h"

extern "C" void Reset_Handler();

namespace {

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

// "adapter-sim: what" on standard error.
void say(const std::string &what) { std::fprintf(stderr, "adapter-sim: %s\n", what.c_str()); }

// The same for what stops the run; false.
bool refuse(const std::string &what)
{
    say(what);
    return false;
}

// Why the boot loader runs when P0.14 is not low.
std::string no_user_code(const sim::Flash &flash)
{
    char why[64];
    std::snprintf(why, sizeof why, "no valid user code: vector sum 0x%08X, not 0", flash.vector_sum());
    return why;
}

// A host with modem lines resets the board by DTR: the lines are looked at
// every 10 ms of virtual time, and a held reset ends the run.
class HostReset {
public:
    HostReset(sim::Clock &clock, int fd) : clock_(clock), fd_(fd) { next(); }
    bool seen() const { return seen_; }

private:
    void next() { clock_.after(sim::ms_to_ticks(10), [this] { check(); }); }
    void check()
    {
        auto m = read_modem_lines(fd_);
        if (m && m->reset_held) {
            seen_ = true;
            throw sim::Stop{"reset by the host", sim::StopKind::Done};
        }
        next();
    }
    sim::Clock &clock_;
    int fd_;
    bool seen_ = false;
};

// Where a run goes after a step: on to power the board, back to the reset,
// done (the board ran and the run is over), or out with an exit status
// before the board could run.
struct Next {
    enum Kind { PowerOn, Reset, Done, Exit } kind;
    int status = 0;
};

// One run of the runner: what it opens before the board powers on, the
// sessions around the board (serial bridge, boot loader, panel), and the
// board as the run left it.
class Runner {
public:
    explicit Runner(RunnerOptions &opts) : opts_(opts) {}
    // Every input and output the line names, before anything is written;
    // false once a message has said what cannot be used.
    bool open();
    // Powers the board (through the boot loader with --flash) until the run
    // is over: nullopt, or the exit status when it ended before.
    std::optional<int> run();
    // The medium's files, the outputs, the figures and the last messages;
    // the exit status.
    int finish();

private:
    bool open_images();
    bool open_sessions();
    bool open_logs();
    std::optional<double> wall_left() const;
    bool own_pty() const { return serial_ && serial_->line().own_pty(); }
    bool shows_progress() const { return !opts_.quiet && isatty(STDERR_FILENO) && !serial_ && !panel_; }
    Next boot_loader();
    Next go(sim::BootLoader &loader);
    Next power_on();
    void wire_board(sim::Board &board);
    bool start_arm(sim::Board &board);
    Next after_power_off(bool reset_by_host);
    void copy_out_files();
    bool write_outputs();
    void print_stats();

    RunnerOptions &opts_;
    std::optional<double> wall_limit_s_;
    std::chrono::steady_clock::time_point wall_start_;
    std::optional<sim::Flash> flash_;
    std::optional<sim::emu::ElfImage> image_;
    std::unique_ptr<SerialSession> serial_;
    std::unique_ptr<PanelSession> panel_;
    std::ofstream console_file_;
    std::ostream *console_ = &std::cout;
    std::ofstream isp_log_;

    struct Boot {
        sim::BootLoader::Go go;      // the loader's G: where the user code starts
        bool gone = false;           // the loader ran G
        std::vector<uint8_t> ram;    // the loader's RAM, for the user code
        bool pin_released = false;   // re-entered by G 0: P0.14 is not sampled low
    } boot_;
    std::unique_ptr<sim::Board> board_;
    std::unique_ptr<HostReset> host_reset_;
    std::unique_ptr<sim::emu::EmuCpu> arm_;
    sim::RunResult result_;
    double wall_seconds_ = 0;  // of the run, for speed figures
};

bool Runner::open()
{
    if (opts_.time_limit_given) wall_limit_s_ = opts_.board.time_limit_s;
    if (!open_images() || !open_sessions() || !open_logs()) return false;
    // From a flash file the image only lends its names, and only when they
    // belong to what the flash holds.
    if (flash_ && (!image_ || !image_matches(*image_, flash_->bytes()))) image_ = sim::emu::ElfImage{};
    return true;
}

// The flash file, then the ARM image: both read before anything is written.
bool Runner::open_images()
{
    try {
        if (!opts_.flash_file.empty()) flash_ = sim::Flash::open(opts_.flash_file);
    } catch (const std::exception &e) {
        return refuse(std::string("--flash: ") + e.what());
    }
    try {
        if (!opts_.arm_elf.empty()) image_ = sim::emu::ElfImage::load(opts_.arm_elf);
    } catch (const std::exception &e) {
        return refuse(std::string("--arm: ") + e.what());
    }
    return true;
}

// The serial bridge and the front panel; each may adjust the board's
// configuration (a card image of their own when none is named, no end at
// rest).
bool Runner::open_sessions()
{
    std::string error;
    if (!opts_.serial_device.empty()) {
        serial_ = SerialSession::open(opts_, error);
        if (!serial_) return refuse(error);
    }
    if (opts_.panel_port >= 0) {
        panel_ = PanelSession::open(opts_, error);
        if (!panel_) return refuse(error);
    }
    return true;
}

// --console (else standard output) and --isp-log.
bool Runner::open_logs()
{
    if (!opts_.console_file.empty()) {
        console_file_.open(opts_.console_file, std::ios::binary);
        if (!console_file_)
            return refuse("--console: cannot write '" + opts_.console_file + "' (name a file in an existing directory)");
        console_ = &console_file_;
    }
    if (!opts_.isp_log.empty()) {
        isp_log_.open(opts_.isp_log);
        if (!isp_log_) return refuse("--isp-log: cannot write '" + opts_.isp_log + "'");
    }
    return true;
}

std::optional<double> Runner::wall_left() const
{
    if (!wall_limit_s_) return std::nullopt;
    return *wall_limit_s_ - std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
}

std::optional<int> Runner::run()
{
    wall_start_ = std::chrono::steady_clock::now();
    // Our pseudo-terminal: the board powers on when a host first opens it.
    if (own_pty() && !wait_for_host(serial_->line().fd(), wall_left())) return 0;
    for (;;) {
        Next next = flash_ && !boot_.gone ? boot_loader() : Next{Next::PowerOn};
        if (next.kind == Next::PowerOn) next = power_on();
        if (next.kind == Next::Exit) return next.status;
        if (next.kind == Next::Done) return std::nullopt;
    }
}

// The flashing session: at reset the chip's boot loader runs instead of the
// user code when P0.14 is low or the flash holds no valid user code, and
// serves its host on the serial line until the host resets the chip or
// starts the code (G).
Next Runner::boot_loader()
{
    bool pin_low = false;
    if (!boot_.pin_released) {
        pin_low = opts_.isp;
        if (serial_)
            if (auto m = read_modem_lines(serial_->line().fd())) pin_low = pin_low || m->boot_pin_low;
    }
    boot_.pin_released = false;
    if (!pin_low && flash_->valid_user_code()) return {Next::PowerOn};
    std::string why = pin_low ? "P0.14 low at reset" : no_user_code(*flash_);
    if (!serial_) {
        say("the boot loader started (" + why +
               ") and waits for a host on UART0: program the flash through --serial pty or --serial DEVICE");
        return {Next::Exit, 1};
    }
    say("boot loader (" + why + ") on " + serial_->line().path());
    sim::BootLoader loader(*flash_);
    if (isp_log_.is_open()) loader.on_log = [this](const std::string &l) { isp_log_ << l << "\n" << std::flush; };
    IspServer server(serial_->line().fd(), serial_->line().own_pty(), loader);
    IspServer::End end = server.serve(wall_left());
    if (end == IspServer::End::Reset) return {Next::Reset};
    if (end == IspServer::End::Go) return go(loader);
    if (end == IspServer::End::HungUp) say("the serial port hung up");
    return {Next::Exit, 0};
}

// The loader's G: the user code starts where it says, with the loader's RAM.
Next Runner::go(sim::BootLoader &loader)
{
    boot_.go = *loader.go();
    boot_.gone = true;
    boot_.ram = loader.ram();
    std::fprintf(stderr, "adapter-sim: boot loader: go to 0x%08X (%s)\n", boot_.go.address,
                 boot_.go.thumb ? "Thumb" : "ARM");
    if (boot_.go.address == 0 && !boot_.go.thumb) {
        // The boot block's reset vector: the loader starts over and runs
        // the user code when its checksum holds.
        boot_.gone = false;
        boot_.pin_released = true;
        return {Next::Reset};
    }
    return {Next::PowerOn};
}

// A new board, from power-on until its run ends.
Next Runner::power_on()
{
    arm_.reset();
    board_ = std::make_unique<sim::Board>(opts_.board);
    sim::Board &board = *board_;
    wire_board(board);
    host_reset_.reset();
    if (serial_ && read_modem_lines(serial_->line().fd()))
        host_reset_ = std::make_unique<HostReset>(board.clock(), serial_->line().fd());
    if (image_ && !start_arm(board)) return {Next::Exit, 2};
    boot_.gone = false;
    result_ = board.run([this] {
        if (arm_) arm_->run();
        else Reset_Handler();
    });
    if (serial_) serial_->detach();
    if (panel_) panel_->detach();
    return after_power_off(host_reset_ && host_reset_->seen());
}

// What every board of the run shares: the console to its file and the
// sessions, the sessions on the board, the progress line on a terminal.
void Runner::wire_board(sim::Board &board)
{
    board.on_console([this](char c) {
        console_->put(c);
        if (c == '\n') console_->flush();
        if (serial_) serial_->console_char(c, *console_);
        if (panel_) panel_->console_char(c);
    });
    if (serial_) serial_->attach(board);
    if (panel_) panel_->attach(board);
    if (!shows_progress()) return;
    board.on_progress([&board] {
        auto &ins = board.instrument();
        unsigned long long written = board.card() ? board.card()->stats().sector_writes * 512ull : 0;
        std::fprintf(stderr, "\r%8.1f s  instrument %llu bytes sent  card %llu bytes written ",
                     sim::ticks_to_ms(board.clock().now()) / 1000.0, static_cast<unsigned long long>(ins.bytes_sent()),
                     written);
    });
}

// The ARM image in the emulator, on the board's models (from the loader's
// G when the boot loader started it).
bool Runner::start_arm(sim::Board &board)
{
    try {
        sim::emu::EmuCpu::Options eo;
        eo.vpb_wait = opts_.vpb_wait;
        eo.scb = &board.scb();
        if (opts_.irq_jitter_seed) {
            eo.irq_jitter = true;
            eo.seed = *opts_.irq_jitter_seed;
        }
        if (flash_) eo.flash = &flash_->bytes();
        if (boot_.gone) {
            eo.start = boot_.go.address;
            eo.start_thumb = boot_.go.thumb;
            eo.ram = &boot_.ram;
        }
        arm_ = std::make_unique<sim::emu::EmuCpu>(board.clock(), board.bus(), board.vic(), *image_, eo);
    } catch (const std::exception &e) {
        return refuse(std::string("--arm: ") + e.what());
    }
    return true;
}

// The serial session's resets: one held by the host's DTR lasts until the
// host lets go; on our own pseudo-terminal, after a hang-up of a board with
// a flash, the next host to open it resets the board.
Next Runner::after_power_off(bool reset_by_host)
{
    if (serial_ && reset_by_host) {
        while (!stop_signalled()) {
            auto m = read_modem_lines(serial_->line().fd());
            if (!m || !m->reset_held) break;
            ::poll(nullptr, 0, 5);
        }
        if (!stop_signalled()) return {Next::Reset};
    }
    if (own_pty() && result_.kind == sim::RunResult::HangUp && flash_) {
        console_->flush();
        announce_hang_up();
        if (wait_for_host(serial_->line().fd(), wall_left())) return {Next::Reset};
    }
    return {Next::Done};
}

int Runner::finish()
{
    wall_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    console_->flush();
    if (shows_progress()) std::fputs("\n", stderr);
    copy_out_files();
    bool outputs_ok = write_outputs();
    if (opts_.stats) print_stats();
    const sim::RunResult &r = result_;
    if (serial_)
        if (auto said = serial_->capture_at_end(r); !said.empty()) say(said);
    if (r.exit_status() != 0 && r.state_error.empty() && !(serial_ && r.kind == sim::RunResult::SessionLimit))
        say(r.reason);
    if (!r.state_error.empty()) say("--state: " + r.state_error);
    if (r.exit_status() == 0 && !outputs_ok) return 1;
    return r.exit_status();
}

// --out: the medium's files with previews. A bridged run has saved each
// file as it was closed; a panel's --out is its working directory.
void Runner::copy_out_files()
{
    if (opts_.out_dir.empty() || serial_ || panel_) return;
    std::vector<std::string> names;
    std::string err;
    if (!opts_.board.card_image.empty()) names = copy_card_files(opts_.board.card_image, opts_.out_dir, err);
    if (!opts_.board.stick_dir.empty()) {
        auto more = copy_stick_files(opts_.board.stick_dir, opts_.out_dir, err);
        names.insert(names.end(), more.begin(), more.end());
    }
    std::vector<std::string> previews;
    write_previews(opts_.out_dir, names, previews, err);
    if (!err.empty()) say("--out: " + err);
}

// Each output whole, or an error naming it (the run's files are kept);
// false when one could not be written.
bool Runner::write_outputs()
{
    sim::Board &board = *board_;
    bool ok = true;
    auto output = [&](const std::string &option, const std::string &path, auto &&fill) {
        if (path.empty()) return;
        std::ostringstream text;
        fill(text);
        std::string s = text.str(), why;
        if (!toolcommon::write_output(path, std::vector<uint8_t>(s.begin(), s.end()), &why)) {
            say(option + ": " + why);
            ok = false;
        }
    };
    output("--report", opts_.report_file, [&](std::ostream &o) { write_report(o, board, result_, arm_.get(), wall_seconds_); });
    output("--vinc-image-out", opts_.vinc_image_out, [&](std::ostream &o) {
        auto img = board.vinculum().firmware_image();
        o.write(reinterpret_cast<const char *>(img.data()), static_cast<std::streamsize>(img.size()));
    });
    if (board.card())
        output("--card-write-log", opts_.card_write_log, [&](std::ostream &o) {
            for (uint32_t sector : board.card()->stats().written) o << sector << "\n";
        });
    output("--instrument-log", opts_.instrument_log, [&](std::ostream &o) { write_instrument_log(o, board); });
    output("--lamps", opts_.lamps_file, [&](std::ostream &o) { write_lamps(o, board); });
    return ok;
}

// --stats: the run's figures on standard error (with --arm: stack peaks per
// processor mode, RAM use, instructions and interrupts).
void Runner::print_stats()
{
    std::fprintf(stderr, "virtual time %.3f s, fifo peak %u of 2300, console timing errors %zu\n",
                 sim::ticks_to_ms(result_.end) / 1000.0, firmware_fifo_peak(arm_.get()), board_->console().errors().size());
    if (!arm_) return;
    for (const auto &s : arm_->stack_use())
        std::fprintf(stderr, "stack %-3s %4u of %4u bytes%s\n", s.mode.c_str(), s.used, s.size,
                     s.overflow ? " (pattern gone at the bottom: overflow?)" : "");
    std::fprintf(stderr, "RAM %u bytes: %u static + %u stack peaks\n", arm_->ram_use(), arm_->static_ram(),
                 arm_->ram_use() - arm_->static_ram());
    std::fprintf(stderr, "%llu instructions, %llu interrupts\n", static_cast<unsigned long long>(arm_->stats().instructions),
                 static_cast<unsigned long long>(arm_->stats().irqs));
}

}  // namespace

int main(int argc, char **argv)
{
    std::string error;
    bool help = false;
    auto opts = parse_options(argc, argv, error, help);
    if (help) return 0;
    if (!opts) {
        say(error);
        return 2;
    }
    Runner runner(*opts);
    if (!runner.open()) return 2;
    if (auto status = runner.run()) return *status;
    return runner.finish();
}
