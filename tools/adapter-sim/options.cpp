#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

const char *kHelp =
    "usage: adapter-sim [options]\n"
    "Powers the virtual adapter board and runs its firmware until the board\n"
    "has been idle for a while. With --serial the board is the adapter for a real\n"
    "instrument: keys 1, 2, 3 press the buttons, --out gets each file as it is\n"
    "closed (on a card made on the fly without --card or --stick), and the run\n"
    "ends on Ctrl-C, when the port hangs up, or at --time-limit.\n"
    "\n"
    "  --card IMAGE          insert an SD card backed by the disk image IMAGE\n"
    "  --card-type T         card generation: mmc, sd1, sd2 or sdhc (default sd2; sdhc over 2 GiB)\n"
    "  --stick DIR           plug a USB stick whose files live in DIR\n"
    "  --capture FILE        the instrument sends FILE (repeatable, in order)\n"
    "  --send-at MS:FILE     the instrument sends FILE at MS, unpaced (short streams after a pause)\n"
    "  --serial DEVICE       the instrument link is the serial port DEVICE, 115200 8N1, in real time\n"
    "  --start MS            first capture MS milliseconds after power-on (default 1000)\n"
    "  --press N@MS[:HOLD]   press button N (1 to 3) at MS milliseconds, for HOLD ms (default 150)\n"
    "  --insert-card MS      the card goes in at MS (out before, unless removed earlier)\n"
    "  --remove-card MS      the card comes out at MS\n"
    "  --plug-stick MS       the stick is plugged at MS (out before, unless pulled earlier)\n"
    "  --pull-stick MS       the stick is pulled at MS\n"
    "  --state FILE          battery-backed clock and file counter, kept across runs\n"
    "  --power-off-after-writes N  the card and board lose power right after the Nth card write\n"
    "  --console FILE        write the console transcript to FILE (default standard output)\n"
    "  --out DIR             after the run copy the medium's files to DIR, with PNG previews\n"
    "  --report FILE         write run figures (key value lines) to FILE\n"
    "  --instrument-log FILE write every byte the board sent to the instrument, with its time\n"
    "  --lamps FILE          write the lamps' history to FILE\n"
    "  --idle MS             end after MS of virtual time with no activity (default 3000)\n"
    "  --time-limit S        fault when the run lasts more than S virtual seconds (default 3600)\n"
    "  --no-vinculum         no USB host controller on the board\n"
    "  --stick-capacity BYTES  the stick holds BYTES in all (files already on it count)\n"
    "  --stick-rate B        the stick writes B bytes/s, holding CTS meanwhile (default 1e6; 0: never)\n"
    "  --vinc-fault KIND@PHASE  the USB controller misbehaves once: KIND silent, late[:MS]\n"
    "                        (default 1000), garbage (one message each) or stuck (CTS held,\n"
    "                        no answers, for good); PHASE start (from power-on), dir, open,\n"
    "                        write, close (its answer to that command), segment, segment-data,\n"
    "                        read-back (boot loader answers)\n"
    "  --vinc-image-out FILE after the run write the USB controller's firmware image to FILE\n"
    "  --arm [ELF]           run the ARM image ELF in the CPU emulator instead of the host build's\n"
    "                        firmware (default build/arm/firmware.elf of the current directory,\n"
    "                        else of the source tree the runner was built from)\n"
    "  --card-fault F        the card misbehaves (repeatable): F is KIND[:ARG][*TIMES][@FROM[-TO]]\n"
    "                        with KIND fail-cmd:N (command N answers 0x04), busy-forever,\n"
    "                        read-error:SECTOR (error token), reject-write (write error),\n"
    "                        slow-init:MS or slow-init:never, late:N (N more bytes before\n"
    "                        each answer); TIMES: how often (default every time; once for\n"
    "                        read-error); FROM, TO in ms (default from power-on, for good)\n"
    "  --card-write-log FILE after the run write the sector number of every card write, one a line\n"
    "  --card-busy MS        the card is busy MS after a single-block write (default 1.5)\n"
    "  --card-busy-multi MS  the card programs a block of a multi-block write in MS, two blocks\n"
    "                        buffered (default 0.3)\n"
    "  --card-busy-stop MS   the card is busy MS after a multi-block write's stop token, once\n"
    "                        the buffered blocks are programmed (default 1)\n"
    "  --card-busy-spike MS@EVERY  every EVERY-th block write takes MS instead (MS up to 250)\n"
    "  --no-pacing           the instrument sends its captures without waiting for spaces\n"
    "  --inject-framing-error MS[:BYTE]  the instrument sends one frame (default 0x55) at half\n"
    "                        its rate at MS (repeatable)\n"
    "  --arm [ELF]           run the ARM image ELF in the CPU emulator instead of the host build's\n"
    "                        firmware (default build/arm/firmware.elf of the current directory,\n"
    "                        else of the source tree the runner was built from)\n"
    "  --stats               print run figures on standard error at the end (with --arm: stack\n"
    "                        peaks per processor mode and RAM use)\n"
    "  --quiet               no progress line\n"
    "  --help                this text\n"
    "\n"
    "example:\n"
    "  adapter-sim --card card.img --capture screen.cap --out files/\n"
    "  adapter-sim --serial /dev/ttyUSB0 --state rtc.state --out captures/\n"
    "\n"
    "exit status: 0 normal end, 1 the board faulted, 2 bad usage\n";

// The write time-out of the SD standard for SDHC cards: a card busy longer
// has failed.
constexpr double kCardWriteTimeoutMs = 250;

std::string default_arm_image()
{
    const char *rel = "build/arm/firmware.elf";
    if (std::filesystem::exists(rel)) return rel;
    return std::string(ADAPTER_SOURCE_DIR) + "/" + rel;
}

bool parse_number(const std::string &s, double &out)
{
    if (s.empty()) return false;
    char *end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return end && *end == 0 && out >= 0;
}

// KIND[:ARG][*TIMES][@FROM[-TO]]
bool parse_card_fault(const std::string &text, sim::BoardConfig::CardFault &f)
{
    std::string s = text;
    auto at = s.find('@');
    if (at != std::string::npos) {
        std::string when = s.substr(at + 1);
        s = s.substr(0, at);
        auto dash = when.find('-');
        double from, to;
        if (!parse_number(when.substr(0, dash), from)) return false;
        f.from_ms = from;
        if (dash != std::string::npos) {
            if (!parse_number(when.substr(dash + 1), to) || to < from) return false;
            f.to_ms = to;
        }
    }
    auto star = s.find('*');
    if (star != std::string::npos) {
        double t;
        if (!parse_number(s.substr(star + 1), t) || t < 1 || t != static_cast<int>(t)) return false;
        f.times = static_cast<int>(t);
        s = s.substr(0, star);
    }
    auto colon = s.find(':');
    f.kind = s.substr(0, colon);
    std::string arg = colon == std::string::npos ? "" : s.substr(colon + 1);
    double n = 0;
    if (f.kind == "fail-cmd" || f.kind == "read-error" || f.kind == "late") {
        if (!parse_number(arg, n) || n != static_cast<double>(static_cast<int64_t>(n))) return false;
        if (f.kind == "fail-cmd" && n > 63) return false;
        f.arg = static_cast<int64_t>(n);
        if (f.kind == "read-error" && star == std::string::npos) f.times = 1;
        return true;
    }
    if (f.kind == "slow-init") {
        if (arg == "never") return true;
        if (!parse_number(arg, n)) return false;
        f.arg = static_cast<int64_t>(n);
        return true;
    }
    if (f.kind == "reject-write" && star == std::string::npos) f.times = -1;
    return (f.kind == "busy-forever" || f.kind == "reject-write") && arg.empty();
}

}  // namespace

std::optional<RunnerOptions> parse_options(int argc, char **argv, std::string &error, bool &help)
{
    RunnerOptions o;
    help = false;
    auto need = [&](int &i, const std::string &opt, std::string &value) {
        if (i + 1 >= argc) {
            error = opt + " needs a value (see --help)";
            return false;
        }
        value = argv[++i];
        return true;
    };
    auto need_ms = [&](int &i, const std::string &opt, double &value) {
        std::string v;
        if (!need(i, opt, v)) return false;
        if (!parse_number(v, value)) {
            error = opt + ": '" + v + "' is not a number of milliseconds";
            return false;
        }
        return true;
    };
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i], v;
        double d;
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            help = true;
            return std::nullopt;
        } else if (a == "--card") {
            if (!need(i, a, o.board.card_image)) return std::nullopt;
        } else if (a == "--card-type") {
            if (!need(i, a, v)) return std::nullopt;
            if (v != "mmc" && v != "sd1" && v != "sd2" && v != "sdhc") {
                error = "--card-type: '" + v + "' is not one of mmc, sd1, sd2, sdhc";
                return std::nullopt;
            }
            o.board.card_kind = v;
        } else if (a == "--stick") {
            if (!need(i, a, o.board.stick_dir)) return std::nullopt;
        } else if (a == "--capture") {
            if (!need(i, a, v)) return std::nullopt;
            o.capture_files.push_back(v);
        } else if (a == "--send-at") {
            if (!need(i, a, v)) return std::nullopt;
            auto colon = v.find(':');
            double ms;
            if (colon == std::string::npos || !parse_number(v.substr(0, colon), ms)) {
                error = "--send-at: '" + v + "' is not MS:FILE";
                return std::nullopt;
            }
            std::ifstream in(v.substr(colon + 1), std::ios::binary);
            if (!in) {
                error = "--send-at: cannot read '" + v.substr(colon + 1) + "' (make captures with adapter-encode)";
                return std::nullopt;
            }
            o.board.sends.push_back({ms, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})});
        } else if (a == "--serial") {
            if (!need(i, a, o.serial_device)) return std::nullopt;
        } else if (a == "--start") {
            if (!need_ms(i, a, o.board.start_ms)) return std::nullopt;
        } else if (a == "--press") {
            if (!need(i, a, v)) return std::nullopt;
            auto at = v.find('@');
            auto colon = v.find(':');
            double ms, hold = 150;
            if (at == std::string::npos || v.substr(0, at).size() != 1 || v[0] < '1' || v[0] > '3' ||
                !parse_number(v.substr(at + 1, colon == std::string::npos ? std::string::npos : colon - at - 1), ms) ||
                (colon != std::string::npos && (!parse_number(v.substr(colon + 1), hold) || hold <= 0))) {
                error = "--press: '" + v + "' is not N@MS or N@MS:HOLD with N from 1 to 3";
                return std::nullopt;
            }
            o.board.presses.push_back({v[0] - '0', ms, hold});
        } else if (a == "--insert-card") {
            if (!need_ms(i, a, d)) return std::nullopt;
            o.board.insert_card_ms = d;
        } else if (a == "--remove-card") {
            if (!need_ms(i, a, d)) return std::nullopt;
            o.board.remove_card_ms = d;
        } else if (a == "--plug-stick") {
            if (!need_ms(i, a, d)) return std::nullopt;
            o.board.plug_stick_ms = d;
        } else if (a == "--pull-stick") {
            if (!need_ms(i, a, d)) return std::nullopt;
            o.board.pull_stick_ms = d;
        } else if (a == "--state") {
            if (!need(i, a, o.board.state_file)) return std::nullopt;
        } else if (a == "--power-off-after-writes") {
            if (!need(i, a, v)) return std::nullopt;
            if (!parse_number(v, d) || d < 1 || d != static_cast<double>(static_cast<uint64_t>(d))) {
                error = "--power-off-after-writes: '" + v + "' is not a whole number of writes from 1";
                return std::nullopt;
            }
            o.board.power_off_after_writes = static_cast<uint64_t>(d);
        } else if (a == "--console") {
            if (!need(i, a, o.console_file)) return std::nullopt;
        } else if (a == "--out") {
            if (!need(i, a, o.out_dir)) return std::nullopt;
        } else if (a == "--report") {
            if (!need(i, a, o.report_file)) return std::nullopt;
        } else if (a == "--instrument-log") {
            if (!need(i, a, o.instrument_log)) return std::nullopt;
        } else if (a == "--lamps") {
            if (!need(i, a, o.lamps_file)) return std::nullopt;
        } else if (a == "--idle") {
            if (!need_ms(i, a, o.board.idle_ms)) return std::nullopt;
        } else if (a == "--time-limit") {
            if (!need(i, a, v)) return std::nullopt;
            if (!parse_number(v, o.board.time_limit_s) || o.board.time_limit_s <= 0) {
                error = "--time-limit: '" + v + "' is not a positive number of seconds";
                return std::nullopt;
            }
            o.time_limit_given = true;
        } else if (a == "--no-vinculum") {
            o.board.vinculum_present = false;
        } else if (a == "--stick-capacity") {
            if (!need(i, a, v)) return std::nullopt;
            if (!parse_number(v, d) || d != static_cast<double>(static_cast<uint64_t>(d))) {
                error = "--stick-capacity: '" + v + "' is not a whole number of bytes";
                return std::nullopt;
            }
            o.board.stick_capacity = static_cast<uint64_t>(d);
        } else if (a == "--stick-rate") {
            if (!need(i, a, v)) return std::nullopt;
            if (!parse_number(v, d)) {
                error = "--stick-rate: '" + v + "' is not a number of bytes per second";
                return std::nullopt;
            }
            o.board.stick_rate = d;
        } else if (a == "--vinc-fault") {
            if (!need(i, a, v)) return std::nullopt;
            auto at = v.find('@');
            sim::BoardConfig::VincFault f;
            std::string kind = at == std::string::npos ? v : v.substr(0, at);
            f.phase = at == std::string::npos ? "" : v.substr(at + 1);
            if (kind.rfind("late:", 0) == 0) {
                if (!parse_number(kind.substr(5), f.delay_ms)) kind = "?";
                else kind = "late";
            }
            f.kind = kind;
            static const char *const kPhases[] = {"start", "dir",     "open",         "write",
                                                  "close", "segment", "segment-data", "read-back"};
            bool phase_ok = false;
            for (const char *p : kPhases) phase_ok |= f.phase == p;
            if ((kind != "silent" && kind != "late" && kind != "garbage" && kind != "stuck") || !phase_ok) {
                error = "--vinc-fault: '" + v + "' is not KIND@PHASE (see --help)";
                return std::nullopt;
            }
            o.board.vinc_fault = f;
        } else if (a == "--vinc-image-out") {
            if (!need(i, a, o.vinc_image_out)) return std::nullopt;
        } else if (a == "--arm") {
            if (i + 1 < argc && argv[i + 1][0] != '-') o.arm_elf = argv[++i];
            else o.arm_elf = default_arm_image();
        } else if (a == "--card-fault") {
            if (!need(i, a, v)) return std::nullopt;
            sim::BoardConfig::CardFault f;
            if (!parse_card_fault(v, f)) {
                error = "--card-fault: '" + v + "' is not KIND[:ARG][*TIMES][@FROM[-TO]] (see --help)";
                return std::nullopt;
            }
            o.board.card_faults.push_back(f);
        } else if (a == "--card-write-log") {
            if (!need(i, a, o.card_write_log)) return std::nullopt;
        } else if (a == "--card-busy" || a == "--card-busy-multi" || a == "--card-busy-stop") {
            if (!need_ms(i, a, d)) return std::nullopt;
            if (d > kCardWriteTimeoutMs) {
                error = a + ": more than 250 ms, the longest a card may take to program (use --card-fault busy-forever)";
                return std::nullopt;
            }
            (a == "--card-busy" ? o.board.card_busy_ms : a == "--card-busy-multi" ? o.board.card_busy_multi_ms
                                                                                 : o.board.card_busy_stop_ms) = d;
        } else if (a == "--card-busy-spike") {
            if (!need(i, a, v)) return std::nullopt;
            auto at = v.find('@');
            double ms, every;
            if (at == std::string::npos || !parse_number(v.substr(0, at), ms) || !parse_number(v.substr(at + 1), every) ||
                every < 1 || every != static_cast<double>(static_cast<uint64_t>(every)) || ms > kCardWriteTimeoutMs) {
                error = "--card-busy-spike: '" + v + "' is not MS@EVERY with MS up to 250 and EVERY a whole number from 1";
                return std::nullopt;
            }
            o.board.card_busy_spike = sim::BoardConfig::Spike{ms, static_cast<uint64_t>(every)};
        } else if (a == "--no-pacing") {
            o.board.no_pacing = true;
        } else if (a == "--inject-framing-error") {
            if (!need(i, a, v)) return std::nullopt;
            auto colon = v.find(':');
            sim::BoardConfig::Injection inj{0, 0x55};
            double b = 0x55;
            if (!parse_number(v.substr(0, colon), inj.at_ms) ||
                (colon != std::string::npos && (!parse_number(v.substr(colon + 1), b) || b > 255))) {
                error = "--inject-framing-error: '" + v + "' is not MS[:BYTE]";
                return std::nullopt;
            }
            inj.byte = static_cast<uint8_t>(b);
            o.board.framing_errors.push_back(inj);
        } else if (a == "--arm") {
            if (i + 1 < argc && argv[i + 1][0] != '-') o.arm_elf = argv[++i];
            else o.arm_elf = default_arm_image();
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else {
            error = "unknown option '" + a + "' (see --help)";
            return std::nullopt;
        }
    }

    namespace fs = std::filesystem;
    if (!o.board.card_image.empty() && !fs::is_regular_file(o.board.card_image)) {
        error = "--card: '" + o.board.card_image + "' is not a disk image file (make one with mkfs.fat -C)";
        return std::nullopt;
    }
    if (!o.board.card_image.empty() && fs::file_size(o.board.card_image) < 512 * 64) {
        error = "--card: '" + o.board.card_image + "' is too small for a card (make one with mkfs.fat -C IMAGE 65536)";
        return std::nullopt;
    }
    if ((o.board.insert_card_ms || o.board.remove_card_ms || !o.board.card_kind.empty() ||
         !o.board.card_faults.empty() || !o.card_write_log.empty() || o.board.card_busy_ms ||
         o.board.card_busy_multi_ms || o.board.card_busy_stop_ms || o.board.card_busy_spike) &&
        o.board.card_image.empty()) {
        error = "--insert-card, --remove-card, --card-type, --card-fault, --card-write-log and the --card-busy options"
                " need --card IMAGE";
        return std::nullopt;
    }
    if (!o.board.stick_dir.empty() && !fs::is_directory(o.board.stick_dir)) {
        error = "--stick: '" + o.board.stick_dir + "' is not a directory (make it with mkdir)";
        return std::nullopt;
    }
    if ((o.board.plug_stick_ms || o.board.pull_stick_ms) && o.board.stick_dir.empty()) {
        error = "--plug-stick and --pull-stick need --stick DIR";
        return std::nullopt;
    }
    if (!o.serial_device.empty() && !o.capture_files.empty()) {
        error = "--serial and --capture both feed the instrument link: give one of them";
        return std::nullopt;
    }
    if (!o.serial_device.empty() && !fs::exists(o.serial_device)) {
        error = "--serial: '" + o.serial_device + "' does not exist (name the port, e.g. /dev/ttyUSB0)";
        return std::nullopt;
    }
    for (const auto &f : o.capture_files) {
        std::ifstream in(f, std::ios::binary);
        if (!in) {
            error = "--capture: cannot read '" + f + "' (make captures with adapter-encode)";
            return std::nullopt;
        }
        o.board.captures.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!o.arm_elf.empty() && !fs::is_regular_file(o.arm_elf)) {
        error = "--arm: '" + o.arm_elf + "' does not exist (build the image with `make arm`)";
        return std::nullopt;
    }
    if (!o.out_dir.empty() && fs::exists(o.out_dir) && !fs::is_directory(o.out_dir)) {
        error = "--out: '" + o.out_dir + "' exists and is not a directory (name a directory)";
        return std::nullopt;
    }
    return o;
}
