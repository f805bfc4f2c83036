// The runner's options: one declaration each (spelling, value, range, help
// line) in declare(); CLI11 splits the command line, the declarations'
// converters check and store the values, and --help is printed from the
// same declarations. Paths and scripted times are checked together once the
// whole command line is known, before the board powers up.
#include "options.h"

#include "emu/emucpu.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "files.h"
#include "lpc2103/rtc.h"
#include "tool_options.h"

namespace fs = std::filesystem;

namespace {

using Bad = CLI::ValidationError;  // "--name: why", one line

constexpr double kMaxSeconds = 1e9;          // longest run, about 31 years of virtual time
// The same limit in milliseconds, 1e12. It bounds scripted moments, --idle and the delay of a USB
// controller fault, and it equals the limit check() gives a live run without --time-limit, so such
// a run cannot refuse a moment that at() has accepted.
constexpr double kMaxMs = kMaxSeconds * 1e3;

// Ten significant digits without trailing zeros, so 3600 prints as "3600" and 1e9 as "1000000000",
// while 9007199254740992 is rounded to "9.007199255e+15". The longest result is well inside the 32
// bytes.
std::string fmt(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// `text` as a number in [lo, hi] (whole: an integer), or a refusal naming
// the option.
double number(const std::string &option, const std::string &text, double lo, double hi, bool whole,
              const std::string &unit)
{
    char *end = nullptr;
    // An empty text leaves `end` null, so the test below must look at text.empty() before it reads
    // *end.
    double v = text.empty() ? NAN : std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "12x" leaves *end nonzero and is
    // refused. The range is written as !(v >= lo && v <= hi) because strtod also accepts "nan":
    // all comparisons with NaN are false, so v < lo || v > hi would let it through. "1e3" is a
    // valid spelling, even for a whole number.
    if (text.empty() || *end != 0 || !(v >= lo && v <= hi) || (whole && v != std::floor(v)))
        throw Bad(option, "'" + text + "' is not a " + (whole ? "whole " : "") + "number from " + fmt(lo) + " to " +
                              fmt(hi) + " (" + unit + ")");
    return v;
}

// What the runner checks of a path before the board powers up.
enum class PathKind {
    Input,      // a file that is read
    Directory,  // an existing directory the board writes into
    Output,     // a file that is written (a regular file is replaced, a device or FIFO written in place)
    OutputDir,  // a directory that is made if missing
    InOut,      // a file read when present and written in place
    Replaced,   // a file read when present and replaced whole at the end (its directory must take a new file)
    Capture,    // a regular file the instrument sends
    Device,     // something that must exist (a serial port)
};

// One path from the command line with the option that named it, so that a refusal can start with
// the option's name. The converters only collect these; check() looks at the file system after the
// whole line has been parsed.
struct PathUse {
    std::string option;
    std::string path;
    PathKind kind;
};

// A time of the session, in ms after power-on, checked against the run's
// time limit once that is known.
struct Moment {
    std::string option;
    // The time as typed, without the rest of the value: for "2@1500:300" it is "1500". The refusal
    // quotes this text, not the converted number.
    std::string text;
    double ms;
};

// The declaration helpers: each adds one option to the CLI11 app with its
// value name, help line and a converter that stores the value.
class Table {
public:
    // The converters registered with the app hold `this` and references to the fields they fill.
    // The app, this table and the options structure must therefore stay where they are until
    // parsing is done; a copied or moved table would leave the lambdas writing to the old one.
    explicit Table(CLI::App &app) : app_(app) {}

    // Filled by the converters while CLI11 parses. check() keeps pointers to the elements and
    // compares their addresses, so nothing may be added while it runs.
    std::vector<PathUse> paths;
    std::vector<Moment> moments;

    // A path, checked by its kind before power-up.
    void path(const char *name, const char *value, PathKind kind, std::string &to, const char *help)
    {
        // Both the destination and the list entry are set here, so a path is checked only if its
        // option was given. A default put in the field by other means is not checked.
        custom(name, value, [this, name, kind, &to](const std::string &v) {
            to = v;
            paths.push_back({name, v, kind});
        }, help);
    }
    // Every value of a repeated path option, in order.
    void paths_each(const char *name, const char *value, PathKind kind, std::vector<std::string> &to,
                    const char *help)
    {
        repeated(name, value, [this, name, kind, &to](const std::string &v) {
            to.push_back(v);
            paths.push_back({name, v, kind});
        }, help);
    }
    // A number of `unit` in [lo, hi]; T integral takes whole numbers only.
    template <class T>
    void number(const char *name, const char *value, T &to, double lo, double hi, const char *unit, const char *help)
    {
        // The leading :: is needed because the member templates of the same name hide the free
        // function inside this class. The bounds are captured by value, the destination by
        // reference. For an integral T, [lo, hi] must fit T: converting a double that is out of
        // range to an integer type is undefined.
        custom(name, value, [=, &to](const std::string &v) {
            to = static_cast<T>(::number(name, v, lo, hi, std::is_integral_v<T>, unit));
        }, help);
    }
    // For a field that stays unset unless the option is given. Overload resolution prefers this
    // more specialised template, so T is the type inside the optional. With the general one T
    // would be the optional itself, is_integral_v would be false, and fractions would pass for an
    // integer field.
    template <class T>
    void number(const char *name, const char *value, std::optional<T> &to, double lo, double hi, const char *unit,
                const char *help)
    {
        custom(name, value, [=, &to](const std::string &v) {
            to = static_cast<T>(::number(name, v, lo, hi, std::is_integral_v<T>, unit));
        }, help);
    }
    // A time of the session in ms after power-on.
    template <class T> void moment(const char *name, T &to, const char *help)
    {
        // T may be a plain number or an optional one, since the result of at() is simply assigned.
        // The value also goes on the list of moments, which number() would not do.
        custom(name, "MS", [this, name, &to](const std::string &v) { to = at(name, v); }, help);
    }
    void flag(const char *name, bool &to, bool set, const char *help)
    {
        // The callback runs only when the flag is on the command line, so the field otherwise
        // keeps its default. `set` is the value the flag stands for: --no-vinculum stores false in
        // a field that says the part is present.
        app_.add_flag_callback(name, [&to, set] { to = set; }, help);
    }
    // A value converted by `parse`, which throws Bad (the last one given counts).
    CLI::Option *custom(const char *name, const char *value, std::function<void(const std::string &)> parse,
                        const char *help)
    {
        // The app's default policy, TakeLast, applies here: when an option is given twice, `parse`
        // sees just the last value, and side effects such as noting a path happen once. The type
        // name is read again by help_text() and missing().
        return app_.add_option_function<std::string>(name, std::move(parse), help)->type_name(value);
    }
    // Repeatable: every value converted by `parse`, in order.
    void repeated(const char *name, const char *value, std::function<void(const std::string &)> parse,
                  const char *help)
    {
        // TakeAll overrides the app's TakeLast default so that no value is lost. A vector option
        // would otherwise take several words after one name; expected(1) and
        // allow_extra_args(false) bind one value to each occurrence, so "--capture a --capture b"
        // works and "--capture a b" does not swallow b.
        app_.add_option_function<std::vector<std::string>>(name, [parse](const std::vector<std::string> &all) {
                for (const auto &v : all) parse(v);
            }, help)
            ->type_name(value)
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }

    // The options in `users` make sense only with `required` (named `what`).
    void needs(const char *required, const char *what, std::vector<const char *> users)
    {
        needs_.push_back({required, what, std::move(users)});
    }
    // The first option given without what it needs, as a refusal.
    std::string missing() const
    {
        // Pairs are tried in the order they were declared, so the first unmet one decides the
        // message. With --card-ncr and no --card the result is "--card-ncr: no card to apply it to
        // (need --card IMAGE)"; the last word is the type name of the required option.
        for (const auto &n : needs_)
            if (app_.count(n.required) == 0)
                for (const char *u : n.users)
                    if (app_.count(u) != 0)
                        return std::string(u) + ": no " + n.what + " to apply it to (need " + n.required + " " +
                               app_.get_option(n.required)->get_type_name() + ")";
        return "";
    }

    // `text` as a moment of option `name`, noted for the time-limit check.
    double at(const std::string &name, const std::string &text)
    {
        // Any time from 0 to kMaxMs passes here, because the run's limit may stand later on the
        // command line. The entry in `moments` lets check() compare the two when both are known.
        double ms = ::number(name, text, 0, kMaxMs, false, "milliseconds");
        moments.push_back({name, text, ms});
        return ms;
    }

private:
    struct Need {
        // Pointers to string literals in declare(); they are not copied, so a caller must pass
        // strings that outlive the table.
        const char *required, *what;
        std::vector<const char *> users;
    };
    CLI::App &app_;
    std::vector<Need> needs_;
};

std::string default_arm_image()
{
    const char *rel = "build/arm/firmware.elf";
    // The current directory is looked at on each call and wins over the source tree. The fallback
    // is returned without a look at whether it exists: --arm leaves that to check_path(), and
    // parse_options() tests it before using it for --flash.
    if (fs::exists(rel)) return rel;
    return std::string(ADAPTER_SOURCE_DIR) + "/" + rel;
}

// ---- the fault vocabularies -------------------------------------------------

std::string card_fault_help()
{
    // Built from the same word table that parse_card_fault() searches, so a fault added there
    // shows up in the help and is accepted without a change here. An entry with an argument reads
    // "name:ARG", followed by "or name:never" where the table allows it, then its help in
    // brackets.
    std::string h = "the card misbehaves (repeatable): F is KIND[:ARG][*TIMES][@FROM[-TO]] with KIND";
    for (const auto &w : sim::kCardFaultWords)
        h += std::string(" ") + w.name + (w.arg ? std::string(":") + w.arg + (w.never ? " or " + std::string(w.name) + ":never" : "") : "") +
             " (" + w.help + (w.times == 1 ? ", once" : "") + "),";
    // Each entry ends with a comma; the last one becomes the semicolon that separates the list
    // from the text after it.
    h.back() = ';';
    return h + " TIMES: how often (default every time); FROM, TO in ms (default from power-on, for good)";
}

// KIND[:ARG][*TIMES][@FROM[-TO]]
sim::BoardConfig::CardFault parse_card_fault(Table &t, const std::string &text)
{
    const std::string opt = "--card-fault";
    // Builds the refusal without throwing it, so each failure reads as `throw bad(...)`. The "(see
    // --help)" in it is what parse_options() looks for before it would append the same words.
    auto bad = [&](const std::string &why) { return Bad(opt, "'" + text + "': " + why + " (see --help)"); };
    sim::BoardConfig::CardFault f;
    std::string s = text;
    // The optional parts are cut off from the right: first "@...", then "*...", then the argument.
    // KIND:5*3@100-200 becomes KIND:5*3 with the window 100 to 200, then KIND:5 with 3 times, then
    // KIND with argument 5. Another order would leave a later part stuck to the argument.
    if (auto at = s.find('@'); at != std::string::npos) {
        std::string when = s.substr(at + 1);
        s.resize(at);
        auto dash = when.find('-');
        // Without a dash, substr(0, npos) is the whole text, and to_ms stays unset. Both ends go
        // through at(), so an end of the window beyond the run's time limit is refused too.
        f.from_ms = t.at(opt, when.substr(0, dash));
        if (dash != std::string::npos) {
            f.to_ms = t.at(opt, when.substr(dash + 1));
            // Equal ends are accepted; only a window that runs backwards is refused.
            if (*f.to_ms < *f.from_ms) throw bad("TO is before FROM");
        }
    }
    std::optional<int> times;
    if (auto star = s.find('*'); star != std::string::npos) {
        // The upper bound of 1e9 keeps the cast inside a 32-bit int, and the lower bound of 1
        // rules out a fault that could not happen.
        times = static_cast<int>(number(opt, s.substr(star + 1), 1, 1e9, true, "times"));
        s.resize(star);
    }
    auto colon = s.find(':');
    std::string kind = s.substr(0, colon);
    const sim::CardFaultWord *word = nullptr;
    for (const auto &w : sim::kCardFaultWords)
        if (kind == w.name) word = &w;
    if (!word) throw bad("no fault is called '" + kind + "'");
    f.kind = word->kind;
    // A count on the command line wins over the word's own one. `times` is an optional so that the
    // two cases stay apart until the word has been found.
    f.times = times ? *times : word->times;
    // The colon decides, not the text after it. "KIND:" therefore counts as having an argument: it
    // is refused for a word that takes none, and for the others number() refuses the empty text.
    bool has_arg = colon != std::string::npos;
    if (!word->arg) {
        if (has_arg) throw bad(kind + " takes no argument");
        return f;
    }
    if (!has_arg) throw bad(kind + " needs :" + word->arg);
    std::string arg = s.substr(colon + 1);
    // -1 stands for "never". It cannot clash with a typed value, since the numeric branch starts
    // at 0. Where the table does not allow the word, "never" goes on to number() and is refused as
    // not being a number.
    if (word->never && arg == "never") f.arg = -1;
    else f.arg = static_cast<int64_t>(number(opt, arg, 0, static_cast<double>(word->arg_max), true, word->arg + std::string(" of ") + kind));
    return f;
}

std::string vinc_fault_help()
{
    std::string h = "the USB controller misbehaves once: KIND";
    for (const auto &w : sim::kVincFaultWords) h += std::string(" ") + w.name + (w.takes_ms ? "[:MS]" : "") + " (" + w.help + "),";
    // Ends the list of kinds as in the card's help; the list of phases after it gets a full stop
    // in the same way.
    h.back() = ';';
    h += " PHASE";
    for (const auto &p : sim::kVincPhaseWords) h += std::string(" ") + p.name + " (" + p.help + "),";
    h.back() = '.';
    return h;
}

// KIND[:MS]@PHASE
sim::BoardConfig::VincFault parse_vinc_fault(const std::string &text)
{
    const std::string opt = "--vinc-fault";
    auto bad = [&](const std::string &why) { return Bad(opt, "'" + text + "': " + why + " (see --help)"); };
    auto at = text.find('@');
    if (at == std::string::npos) throw bad("not KIND@PHASE");
    std::string kind = text.substr(0, at), phase = text.substr(at + 1), ms;
    // The colon is looked for in the part before '@' only. For KIND:20@PHASE this leaves kind
    // "KIND", ms "20" and phase "PHASE".
    if (auto colon = kind.find(':'); colon != std::string::npos) {
        ms = kind.substr(colon + 1);
        kind.resize(colon);
    }
    sim::BoardConfig::VincFault f;
    const sim::VincFaultWord *word = nullptr;
    for (const auto &w : sim::kVincFaultWords)
        if (kind == w.name) word = &w;
    if (!word) throw bad("no fault is called '" + kind + "'");
    f.kind = word->kind;
    // An empty `ms` can mean no colon at all or "KIND:@PHASE". The second test tells them apart: a
    // colon before the '@' means a time was begun, and number() then refuses the empty text. If
    // there is no colon, find() gives npos, which is not less than `at`, and delay_ms keeps its
    // default.
    if (!ms.empty() || text.find(':') < at) {
        if (!word->takes_ms) throw bad(kind + " takes no time");
        // A length of time, not a point in the session, so it is not noted as a moment and not
        // compared with the run's time limit.
        f.delay_ms = number(opt, ms, 0, kMaxMs, false, "milliseconds");
    }
    const sim::VincPhaseWord *p = nullptr;
    for (const auto &w : sim::kVincPhaseWords)
        if (phase == w.name) p = &w;
    if (!p) throw bad("no phase is called '" + phase + "'");
    f.phase = p->phase;
    return f;
}

std::string card_type_help()
{
    std::string h = "card generation:";
    for (auto k : {sim::CardKind::Mmc, sim::CardKind::Sd1, sim::CardKind::Sd2, sim::CardKind::Sdhc})
        h += std::string(" ") + sim::card_kind_name(k) + ",";
    h.back() = ' ';
    return h + "(default sd2; sdhc over 2 GiB)";
}

// ---- the declarations -----------------------------------------------------

// The write time-out of the SD standard for SDHC cards: a card busy longer
// has failed.
constexpr double kCardWriteTimeoutMs = 250;
// Passed as the unit, so it ends up in the brackets of a refusal: --card-busy 300 is answered with
// "'300' is not a number from 0 to 250" followed by this advice.
constexpr const char *kCardBusyUnit =
    "milliseconds; 250 is the longest a card may take to program, use --card-fault busy-forever for more";

// Every option, once. A model knob is one line here (and its field in
// sim::BoardConfig).
void declare(Table &t, RunnerOptions &o)
{
    // The lambdas below capture by reference and run after declare() has returned. That works
    // because `t`, `o` and `b` all refer to objects the caller owns. A local variable of this
    // function, captured the same way, would be gone by then.
    auto &b = o.board;
    static const std::string kCardTypeHelp = card_type_help(), kCardFaultHelp = card_fault_help(),
                             kVincFaultHelp = vinc_fault_help();

    t.path("--card", "IMAGE", PathKind::InOut, b.card_image, "insert an SD card backed by the disk image IMAGE");
    t.custom("--card-type", "T", [&](const std::string &v) {
        try {
            // parse_options() catches only CLI11's parse errors around the parse, so the
            // invalid_argument from this call has to be turned into one here. Otherwise it would
            // leave parse_options() instead of becoming a one-line refusal.
            b.card_kind = sim::parse_card_kind(v);
        } catch (const std::invalid_argument &e) {
            throw Bad("--card-type", e.what());
        }
    }, kCardTypeHelp.c_str());
    t.path("--stick", "DIR", PathKind::Directory, b.stick_dir, "plug a USB stick whose files live in DIR");
    t.paths_each("--capture", "FILE", PathKind::Capture, o.capture_files, "the instrument sends FILE (repeatable, in order)");
    t.repeated("--send-at", "MS:FILE", [&](const std::string &v) {
        // Split at the first colon, so FILE may contain colons itself: "500:a:b" means the file
        // "a:b" at 500 ms.
        auto colon = v.find(':');
        if (colon == std::string::npos) throw Bad("--send-at", "'" + v + "' is not MS:FILE");
        double ms = t.at("--send-at", v.substr(0, colon));
        std::string file = v.substr(colon + 1);
        t.paths.push_back({"--send-at", file, PathKind::Capture});
        // The bytes stay empty until the checks have passed. sends[i] and send_files[i] belong
        // together: parse_options() and check_sending_time() pair them by index, so the two pushes
        // must stay side by side.
        b.sends.push_back({ms, {}});
        o.send_files.push_back(file);
    }, "the instrument sends FILE at MS, unpaced (short streams after a pause)");
    t.custom("--serial", "DEVICE", [&](const std::string &v) {
        o.serial_device = v;
        // "pty" is a keyword, not a file that exists, so it must not be checked as a device.
        if (v != "pty") t.paths.push_back({"--serial", v, PathKind::Device});
    }, "the instrument link is the serial port DEVICE, 115200 8N1, in real time; pty: a new pseudo-terminal, "
       "its path printed on standard error");
    t.path("--flash", "FILE", PathKind::InOut, o.flash_file,
           "the chip's 32 KiB flash, kept in FILE (made erased when missing): the board runs what it holds in "
           "the CPU emulator, or starts its boot loader on UART0 when the vector checksum is wrong");
    t.flag("--isp", o.isp, true, "P0.14 held low at reset: the boot loader starts");
    t.path("--isp-log", "FILE", PathKind::Output, o.isp_log, "write the boot loader's exchange with its host to FILE");
    t.custom("--panel", "[PORT]", [&](const std::string &v) {
        // An empty value means --panel was given bare, which expected(0, 1) allows. check() takes
        // any port of 0 or more as a sign that the panel was asked for, so "--panel 0" counts as
        // well.
        o.panel_port = v.empty() ? 8080 : static_cast<int>(number("--panel", v, 0, 65535, true, "port; 0: any free one"));
    }, "run in real time behind a web page, the board's front panel, on http://127.0.0.1:PORT/ "
       "(default 8080; 0: any free port)")
        ->expected(0, 1);
    t.custom("--panel-bind", "ADDR", [&](const std::string &v) {
        if (v.empty()) throw Bad("--panel-bind", "name an address, e.g. 0.0.0.0");
        o.panel_bind = v;
    }, "serve the panel on ADDR instead of 127.0.0.1 (open to others: a warning)");
    t.moment("--start", b.start_ms, "first capture MS milliseconds after power-on (default 1000)");
    t.repeated("--press", "N@MS[:HOLD]", [&](const std::string &v) {
        // The search starts at the '@', so a colon in front of it is not taken for the start of
        // HOLD.
        auto at = v.find('@');
        auto colon = v.find(':', at == std::string::npos ? 0 : at);
        if (at != 1 || v[0] < '1' || v[0] > '3')
            throw Bad("--press", "'" + v + "' is not N@MS or N@MS:HOLD with N from 1 to 3");
        sim::BoardConfig::Press p{v[0] - '0', 0, 150};
        // In "2@1500:300" the '@' is at 1 and the colon at 6, so 6 - 1 - 1 = 4 characters from
        // position 2 give "1500". The test above has already made sure that `at` is 1, which also
        // means v[0] exists.
        p.at_ms = t.at("--press", v.substr(at + 1, colon == std::string::npos ? std::string::npos : colon - at - 1));
        if (colon != std::string::npos) p.hold_ms = number("--press", v.substr(colon + 1), 1e-3, 3.6e6, false, "milliseconds held");
        b.presses.push_back(p);
    }, "press button N (1 to 3) at MS milliseconds, for HOLD ms (default 150)");
    t.moment("--insert-card", b.insert_card_ms, "the card goes in at MS (out before, unless removed earlier)");
    t.moment("--remove-card", b.remove_card_ms, "the card comes out at MS");
    t.moment("--plug-stick", b.plug_stick_ms, "the stick is plugged at MS (out before, unless pulled earlier)");
    t.moment("--pull-stick", b.pull_stick_ms, "the stick is pulled at MS");
    t.path("--state", "FILE", PathKind::Replaced, b.state_file, "battery-backed clock and file counter, kept across runs");
    t.number("--power-off-after-writes", "N", b.power_off_after_writes, 1, 1e15, "writes",
             "the card and board lose power right after the Nth card write");
    t.path("--console", "FILE", PathKind::Output, o.console_file, "write the console transcript to FILE (default standard output)");
    t.path("--out", "DIR", PathKind::OutputDir, o.out_dir, "after the run copy the medium's files to DIR, with PNG previews");
    t.path("--report", "FILE", PathKind::Output, o.report_file, "write run figures (key value lines) to FILE");
    t.path("--instrument-log", "FILE", PathKind::Output, o.instrument_log,
           "write every byte the board sent to the instrument, with its time");
    t.path("--lamps", "FILE", PathKind::Output, o.lamps_file, "write the lamps' history to FILE");
    t.number("--idle", "MS", b.idle_ms, 0, kMaxMs, "milliseconds", "end after MS of virtual time with no activity and no capture being written (default 6000, longer "
             "than the firmware waits for a capture's next byte)");
    // Not a plain number() because check() must know whether the option was given: a live run
    // drops the default limit of 3600 s but keeps the same 3600 when it was typed.
    t.custom("--time-limit", "S", [&](const std::string &v) {
        b.time_limit_s = number("--time-limit", v, 1e-3, kMaxSeconds, false, "seconds");
        o.time_limit_given = true;
    }, "fault when the run lasts more than S virtual seconds (default 3600)");
    t.flag("--no-vinculum", b.vinculum_present, false, "no USB host controller on the board");
    // The upper bound is 2 to the power 53. Up to there a double holds each whole number exactly,
    // so the detour through strtod does not change a byte count.
    t.number("--stick-capacity", "BYTES", b.stick_capacity, 0, 9007199254740992.0, "bytes",
             "the stick holds BYTES in all (files already on it count)");
    t.number("--stick-rate", "B", b.stick_rate, 0, 1e12, "bytes per second",
             "the stick writes B bytes/s, holding CTS meanwhile (default 1e6; 0: never)");
    t.repeated("--stick-stall", "MS@BYTES", [&](const std::string &v) {
        auto at = v.find('@');
        if (at == std::string::npos) throw Bad("--stick-stall", "'" + v + "' is not MS@BYTES");
        // "200@65536" holds for 200 ms once 65536 bytes have arrived. MS is a duration here, so it
        // goes through number() and is not checked against the time limit, unlike the MS of the
        // scripted events.
        sim::BoardConfig::StickStall st;
        st.ms = number("--stick-stall", v.substr(0, at), 0, 3.6e6, false, "milliseconds held");
        st.at_bytes = static_cast<uint64_t>(number("--stick-stall", v.substr(at + 1), 0, 9007199254740992.0, true,
                                                   "bytes of file data since power-on"));
        b.stick_stalls.push_back(st);
    }, "the stick holds CTS for MS milliseconds once, when BYTES bytes of file data have reached the USB "
       "controller since power-on (repeatable)");
    t.custom("--vinc-fault", "KIND@PHASE", [&](const std::string &v) { b.vinc_fault = parse_vinc_fault(v); },
             kVincFaultHelp.c_str());
    t.path("--vinc-image-out", "FILE", PathKind::Output, o.vinc_image_out,
           "after the run write the USB controller's firmware image to FILE");
    t.custom("--arm", "[ELF]", [&](const std::string &v) {
        // The path is noted by hand, after the default has been filled in. That way the default
        // image is checked like a typed one, and a missing build is reported before power-up.
        o.arm_elf = v.empty() ? default_arm_image() : v;
        t.paths.push_back({"--arm", o.arm_elf, PathKind::Input});
    }, "run the ARM image ELF in the CPU emulator instead of the host build's firmware (default "
       "build/arm/firmware.elf of the current directory, else of the source tree the runner was built from)")
        ->expected(0, 1);
    t.repeated("--card-fault", "F", [&](const std::string &v) { b.card_faults.push_back(parse_card_fault(t, v)); },
               kCardFaultHelp.c_str());
    t.path("--card-write-log", "FILE", PathKind::Output, o.card_write_log,
           "after the run write the sector number of every card write, one a line");
    t.number("--card-busy", "MS", b.card_busy_ms, 0, kCardWriteTimeoutMs, kCardBusyUnit,
             "the card is busy MS after a single-block write (default 1.5)");
    t.number("--card-busy-multi", "MS", b.card_busy_multi_ms, 0, kCardWriteTimeoutMs, kCardBusyUnit,
             "the card programs a block of a multi-block write in MS, two blocks buffered (default 0.3)");
    t.number("--card-busy-stop", "MS", b.card_busy_stop_ms, 0, kCardWriteTimeoutMs, kCardBusyUnit,
             "the card is busy MS after a multi-block write's stop token, once the buffered blocks are "
             "programmed (default 1)");
    t.custom("--card-busy-spike", "MS@EVERY", [&](const std::string &v) {
        auto at = v.find('@');
        if (at == std::string::npos) throw Bad("--card-busy-spike", "'" + v + "' is not MS@EVERY");
        // "120@64" makes each 64th block write take 120 ms. EVERY starts at 1, so a period of zero
        // cannot be stored.
        b.card_busy_spike = sim::BoardConfig::Spike{
            number("--card-busy-spike", v.substr(0, at), 0, kCardWriteTimeoutMs, false, kCardBusyUnit),
            static_cast<uint64_t>(number("--card-busy-spike", v.substr(at + 1), 1, 1e15, true, "block writes"))};
    }, "every EVERY-th block write takes MS instead (MS up to 250)");
    t.number("--card-ncr", "N", b.card_ncr, 1, 8, "bytes (the SD standard's NCR is 1 to 8)",
             "the card answers a command after N bytes of 0xFF (default 1)");
    t.number("--card-init-ms", "MS", b.card_init_ms, 0, 1000,
             "milliseconds; the SD standard lets hosts give up after 1000",
             "the card leaves its idle state MS after the first initialisation command (default 250)");
    t.flag("--card-tear", b.card_tear, true,
           "the power cut of --power-off-after-writes tears the sector in flight: it keeps its old bytes, takes "
           "the new ones or a mix, in turn by the write's number");
    t.number("--ssp-gap", "BITS", b.ssp_gap_bits, 0, 1.5, "bit times (0 to 1.5)",
             "the SSP leaves BITS bit times between back-to-back frames in clock phase 0 (default 0)");
    // The bound is the emulator's own constant, so the accepted range follows it when it changes.
    t.number("--vpb-wait", "N", o.vpb_wait, 0, sim::emu::EmuCpu::kMaxVpbWait, "cycles",
             "with --arm or --flash: N extra cycles per peripheral-bus access (default 5, a guess: no document gives it; "
             "2 to 16 are tried)");
    t.number("--irq-jitter", "SEED", o.irq_jitter_seed, 0, 9007199254740992.0, "(a seed)",
             "with --arm or --flash: each interrupt waits a pseudo-random number of the instructions of the block it "
             "meets (from SEED), so that it lands between any two instructions");
    t.flag("--no-pacing", b.no_pacing, true, "the instrument sends its captures without waiting for spaces");
    t.number("--instrument-turnaround", "MS", b.instrument_turnaround_ms, 0, 60000, "milliseconds",
             "the instrument starts a block MS after the space that asks for it (default 0)");
    t.repeated("--inject-framing-error", "MS[:BYTE]", [&](const std::string &v) {
        auto colon = v.find(':');
        // Without a colon substr(0, npos) is the whole text and the byte stays 0x55. "500:65"
        // sends 65, which is 0x41, at 500 ms.
        sim::BoardConfig::Injection inj{t.at("--inject-framing-error", v.substr(0, colon)), 0x55};
        if (colon != std::string::npos)
            inj.byte = static_cast<uint8_t>(number("--inject-framing-error", v.substr(colon + 1), 0, 255, true, "the byte"));
        b.framing_errors.push_back(inj);
    }, "the instrument sends one frame (default 0x55) at half its rate at MS (repeatable)");
    t.flag("--stats", o.stats, true,
           "print run figures on standard error at the end (with --arm: stack peaks per processor mode and RAM use)");
    t.flag("--quiet", o.quiet, true, "no progress line");

    // Each name here must be spelled as declared above. CLI11 throws when asked to count an
    // unknown option, and check(), which triggers the count, runs outside the try block of
    // parse_options().
    t.needs("--card", "card", {"--insert-card", "--remove-card", "--card-type", "--card-fault", "--card-write-log",
                               "--card-busy", "--card-busy-multi", "--card-busy-stop", "--card-busy-spike",
                               "--card-ncr", "--card-init-ms", "--card-tear"});
    t.needs("--stick", "stick", {"--plug-stick", "--pull-stick", "--stick-stall"});
    t.needs("--panel", "front panel", {"--panel-bind"});
    t.needs("--flash", "flash", {"--isp", "--isp-log"});
    // --card-tear is listed under --card as well. It needs both, and the entry for the card comes
    // first, so a line with neither is told about the card.
    t.needs("--power-off-after-writes", "power cut", {"--card-tear"});
}

// ---- help -----------------------------------------------------------------

const char *kAbout =
    "usage: adapter-sim [options]\n"
    "Powers the virtual adapter board and runs its firmware until the board\n"
    "has been idle for a while. With --serial the board is the adapter for a real\n"
    "instrument: keys 1, 2, 3 press the buttons, --out gets each file as it is\n"
    "closed (on a card made on the fly without --card or --stick), and the run\n"
    "ends on Ctrl-C, when the port hangs up, or at --time-limit. With --panel the\n"
    "board runs in real time behind a web page, its front panel, until Ctrl-C.\n";

const char *kFooter =
    "example:\n"
    "  adapter-sim --card card.img --capture screen.cap --out files/\n"
    "  adapter-sim --serial /dev/ttyUSB0 --state rtc.state --out captures/\n"
    "  adapter-sim --panel 8080 --card card.img --out session/\n"
    "  adapter-sim --serial pty --isp --flash flash.bin   (then lpc21isp -hex IMAGE.hex PTY 115200 14746)\n"
    "\n"
    "exit status: 0 normal end, 1 the board faulted, 2 bad usage\n";

std::string help_text(const CLI::App &app)
{
    constexpr size_t kColumn = 23, kWidth = 79;
    std::string h = std::string(kAbout) + "\n";
    // CLI11 returns the options in the order they were added, so the order of the declarations is
    // the order of the help.
    for (const CLI::Option *opt : app.get_options()) {
        std::string left = opt->get_name();
        if (!opt->get_type_name().empty()) left += " " + opt->get_type_name();
        h += toolcommon::help_line(left, opt->get_description(), kColumn, kWidth);
    }
    return h + "\n" + kFooter;
}

// ---- checks before power-up -------------------------------------------------

std::string why_not(const std::string &path, int mode)
{
    // errno is read right after the failed call, before anything else can change it. access()
    // tests with the real user id, and the answer holds only for this moment: a later open can
    // still fail.
    if (::access(path.c_str(), mode) == 0) return "";
    return std::strerror(errno);
}

// Empty when the path is fit for its use, else what is wrong and what to do.
std::string check_path(const PathUse &p)
{
    std::error_code ec;
    // The error_code form does not throw. Symbolic links are followed, so a link to nothing counts
    // as missing, and so does a path whose status cannot be read.
    fs::file_status st = fs::status(p.path, ec);
    bool exists = fs::exists(st);
    std::string q = "'" + p.path + "'";
    // Must come before the switch: parent_of("") is ".", so an empty output name could otherwise
    // pass as a new file in the current directory.
    if (p.path.empty()) return "an empty name";
    auto parent_of = [](const std::string &s) {
        fs::path parent = fs::path(s).parent_path();
        // A bare name such as "a.log" has an empty parent path, which would fail the directory
        // tests although the file belongs in the current directory.
        return parent.empty() ? fs::path(".") : parent;
    };
    switch (p.kind) {
    case PathKind::Input:
        if (!exists) return q + " does not exist";
        if (fs::is_directory(st)) return q + " is a directory, not a file";
        if (auto e = why_not(p.path, R_OK); !e.empty()) return "cannot read " + q + " (" + e + ")";
        return "";
    case PathKind::Directory:
        if (!fs::is_directory(st)) return q + " is not a directory (make it with mkdir)";
        // Creating a file in a directory takes write and search permission on it, so both bits are
        // asked for here and in the other directory tests.
        if (auto e = why_not(p.path, W_OK | X_OK); !e.empty()) return "cannot write into " + q + " (" + e + ")";
        return "";
    case PathKind::Device:
        if (!exists) return q + " does not exist (name the port, e.g. /dev/ttyUSB0)";
        return "";
    case PathKind::Capture:
        if (!exists) return q + " does not exist (make captures with adapter-encode)";
        if (!fs::is_regular_file(st)) return q + " is not a regular file (make captures with adapter-encode)";
        if (auto e = why_not(p.path, R_OK); !e.empty()) return "cannot read " + q + " (" + e + ")";
        return "";
    case PathKind::Replaced: {
        if (exists && !fs::is_regular_file(st)) return q + " is not a regular file";
        // The directory is checked even when the file exists, because the old file is replaced by
        // a new one and not written in place. Write permission on the file itself is not asked
        // for.
        fs::path dir = parent_of(p.path);
        if (!fs::is_directory(dir)) return "cannot write " + q + ": no directory " + dir.string() + " (make it first)";
        if (auto e = why_not(dir.string(), W_OK | X_OK); !e.empty()) return "cannot write " + q + " (" + e + ")";
        if (exists) {
            if (auto e = why_not(p.path, R_OK); !e.empty()) return "cannot read " + q + " (" + e + ")";
            // The limit comes before the read because the whole file is loaded into memory. When
            // file_size() fails it returns the largest uintmax_t, so that case is refused here
            // too.
            if (fs::file_size(p.path, ec) > 65536) return q + " is too large for a state file (name another file)";
            std::ifstream in(p.path, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), error;
            // A damaged state file is found now, not after power-up. Only the verdict and the
            // error text are used; the file is read again elsewhere if the run needs it.
            if (!sim::Rtc::parse_state(text, error))
                return q + " " + error + " (a state file holds \"key value\" lines as the runner wrote them; "
                       "name a new file to start afresh)";
        }
        return "";
    }
    case PathKind::InOut:
        // An existing file is both read and written, so it needs both permissions and must be
        // regular. A missing one falls through to the rules for a new output file, which suits
        // --flash; check() refuses a missing --card image separately.
        if (exists) {
            if (!fs::is_regular_file(st)) return q + " is not a regular file";
            if (auto e = why_not(p.path, R_OK | W_OK); !e.empty()) return "cannot read and write " + q + " (" + e + ")";
            return "";
        }
        [[fallthrough]];
    case PathKind::Output: {
        if (fs::is_directory(st)) return q + " is a directory (name a file)";
        // An existing target needs only its own write permission, not that of its directory, and
        // it need not be a regular file: a device or FIFO passes.
        if (exists) {
            if (auto e = why_not(p.path, W_OK); !e.empty()) return "cannot write " + q + " (" + e + ")";
            return "";
        }
        fs::path dir = parent_of(p.path);
        if (!fs::is_directory(dir)) return "cannot write " + q + ": no directory " + dir.string() + " (make it first)";
        if (auto e = why_not(dir.string(), W_OK | X_OK); !e.empty()) return "cannot write " + q + " (" + e + ")";
        return "";
    }
    case PathKind::OutputDir: {
        if (exists) {
            if (!fs::is_directory(st)) return q + " exists and is not a directory (name a directory)";
            if (auto e = why_not(p.path, W_OK | X_OK); !e.empty()) return "cannot write into " + q + " (" + e + ")";
            return "";
        }
        // Made at the end: the nearest existing ancestor must take it.
        fs::path dir = fs::absolute(p.path, ec);
        while (!dir.empty() && !fs::exists(dir, ec) && dir != dir.parent_path()) dir = dir.parent_path();
        // The loop has climbed to the nearest existing ancestor. For /tmp/a/b with only /tmp
        // present that is /tmp. It stops at the root, whose parent is itself. If a plain file lies
        // on the way, the climb ends there and is refused here.
        if (!fs::is_directory(dir, ec)) return "cannot make " + q + ": " + dir.string() + " is not a directory";
        if (auto e = why_not(dir.string(), W_OK | X_OK); !e.empty()) return "cannot make " + q + " (" + e + ")";
        return "";
    }
    }
    return "";
}

// The whole command line known: paths, scripted times and pairings.
std::string check(const RunnerOptions &o, const Table &t)
{
    // First, because the size tests further down use the throwing form of file_size() and rely on
    // the card image having passed its path check.
    for (const auto &p : t.paths)
        if (auto why = check_path(p); !why.empty()) return p.option + ": " + why;

    // No output may overwrite an input or another output.
    std::vector<const PathUse *> outputs;
    for (const auto &p : t.paths)
        if (p.kind == PathKind::Output || p.kind == PathKind::Replaced) outputs.push_back(&p);
    for (size_t i = 0; i < outputs.size(); ++i)
        for (const auto &p : t.paths) {
            // Directories are skipped because they are not files that could be overwritten. An
            // InOut path is compared with each output, but two InOut paths are not compared with
            // each other.
            if (&p == outputs[i] || p.kind == PathKind::OutputDir || p.kind == PathKind::Directory) continue;
            bool earlier_output = p.kind == PathKind::Output || p.kind == PathKind::Replaced;
            // Two outputs would meet twice, once from each side. Elements of one vector have
            // ordered addresses, so only the pair in which `p` comes first is kept, and the
            // message names the later option as the one to change.
            if (earlier_output && &p > outputs[i]) continue;  // each pair once
            if (toolcommon::same_file(p.path, outputs[i]->path))
                return outputs[i]->option + ": '" + outputs[i]->path + "' is also " +
                       (earlier_output ? "the output of " : "the input of ") + p.option + " (name another file)";
        }
    // The loop above leaves directories out, so this one clash between two directories needs its
    // own test.
    if (!o.out_dir.empty() && !o.board.stick_dir.empty() && toolcommon::same_file(o.board.stick_dir, o.out_dir))
        return "--out: '" + o.out_dir + "' is the stick's directory (name another directory)";

    const auto &b = o.board;
    // 512 * 64 is 32768 bytes, or 64 sectors.
    if (!b.card_image.empty() && fs::exists(b.card_image) && fs::file_size(b.card_image) < 512 * 64)
        return "--card: '" + b.card_image + "' is too small for a card (make one with mkfs.fat -C IMAGE 65536)";
    // uintmax_t(2) << 40 is 2 TiB. The cast is needed because a shift by 40 does not fit a 32-bit
    // int.
    if (!b.card_image.empty() && fs::exists(b.card_image) && fs::file_size(b.card_image) > (uintmax_t(2) << 40))
        return "--card: '" + b.card_image + "' is larger than the 2 TiB a card can address";
    // check_path() lets a missing InOut file pass as one that can be made, but a card needs an
    // image that is already there.
    if (!b.card_image.empty() && !fs::exists(b.card_image))
        return "--card: '" + b.card_image + "' is not a disk image file (make one with mkfs.fat -C)";
    if (auto why = t.missing(); !why.empty()) return why;
    if (!o.serial_device.empty() && !o.capture_files.empty())
        return "--serial and --capture both feed the instrument link: give one of them";
    if (o.panel_port >= 0 && !o.serial_device.empty())
        return "--panel and --serial both run the board in real time: give one of them";

    // A bridged or panel run without --time-limit has no limit of its own.
    bool live = !o.serial_device.empty() || o.panel_port >= 0;
    // A press at 4000000 ms is beyond the default limit of 3600 s and is refused in an ordinary
    // run. With --serial or --panel and no --time-limit the limit is 1e12 ms and the press is
    // accepted.
    double limit_ms = (live && !o.time_limit_given ? kMaxSeconds : b.time_limit_s) * 1e3;
    for (const auto &m : t.moments)
        if (m.ms > limit_ms)
            return m.option + ": " + m.text + " ms is beyond the run's time limit of " + fmt(limit_ms / 1e3) +
                   " s (raise --time-limit)";
    return "";
}

// A capture file longer than the run can send is refused: the instrument
// sends 11,520 bytes a second at most.
std::string check_sending_time(const RunnerOptions &o)
{
    const auto &b = o.board;
    double limit_s = !o.serial_device.empty() && !o.time_limit_given ? kMaxSeconds : b.time_limit_s;
    // A frame of 8N1 has ten bits: start, eight data bits and stop.
    constexpr double kBytesPerSecond = 115200.0 / 10;
    // The captures go out one after another, so their times add up from the first one's start.
    // This is the shortest possible time, without pauses. With a start at 1 s and a limit of 3600
    // s the total may be 3599 * 11520 = 41460480 bytes.
    double at_s = b.start_ms / 1e3;
    for (size_t i = 0; i < b.captures.size(); ++i) {
        at_s += static_cast<double>(b.captures[i].size()) / kBytesPerSecond;
        if (at_s > limit_s)
            return "--capture: '" + o.capture_files[i] + "' (" + std::to_string(b.captures[i].size()) +
                   " bytes) cannot be sent within the run's time limit of " + fmt(limit_s) +
                   " s at 115200 bit/s (raise --time-limit, or is it a capture at all?)";
    }
    // Each of these is judged alone from its own start time, not added to the others. A byte
    // counts as 12 bit times here against 10 above, so 9600 bytes take one second.
    for (size_t i = 0; i < b.sends.size(); ++i)
        if (b.sends[i].at_ms / 1e3 + static_cast<double>(b.sends[i].bytes.size()) * 12 / 115200.0 > limit_s)
            return "--send-at: '" + o.send_files[i] + "' (" + std::to_string(b.sends[i].bytes.size()) +
                   " bytes) cannot be sent within the run's time limit of " + fmt(limit_s) + " s (raise --time-limit)";
    return "";
}

}  // namespace

// Three outcomes: the options; nothing with `help` set, after the help has gone to standard
// output; or nothing with `error` holding one line. A caller has to look at `help` to tell the
// last two apart.
std::optional<RunnerOptions> parse_options(int argc, char **argv, std::string &error, bool &help)
{
    // Declared before the app and the table, because the converters write into it by reference
    // during the parse.
    RunnerOptions o;
    help = false;
    CLI::App app("adapter-sim");
    // Called without arguments this removes CLI11's built-in help flag; otherwise declaring --help
    // below would clash with it.
    app.set_help_flag();
    // Must come before declare(): an option copies these defaults when it is added, so a later
    // change would not reach it.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    Table table(app);
    declare(table, o);
    // Added after declare(), so it is the last line of the help.
    table.flag("--help", help, true, "this text");
    // Help wins over any other word on the line.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            // "-h" is known only to this loop. It is not a declared option and does not appear in
            // the help.
            help = true;
            std::fputs(help_text(app).c_str(), stdout);
            return std::nullopt;
        }
    try {
        // Runs the converters, which fill `o` and the table's lists. What they throw arrives below
        // as a ParseError, because Bad is derived from it.
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        error = e.what();
        // The caller gets one line, so anything after a line break is dropped. The hint is added
        // only when the message does not carry it already, as those of the fault parsers do.
        if (auto nl = error.find('\n'); nl != std::string::npos) error.resize(nl);
        if (error.find("see --help") == std::string::npos) error += " (see --help)";
        return std::nullopt;
    }
    error = check(o, table);
    if (!error.empty()) return std::nullopt;
    // The flash holds the code; the image, when there is one, names its addresses.
    if (!o.flash_file.empty() && o.arm_elf.empty() && fs::is_regular_file(default_arm_image()))
        o.arm_elf = default_arm_image();

    try {
        // The files are loaded only after check() has accepted their paths. The order of
        // capture_files is kept, and check_sending_time() relies on that when it names the file
        // that does not fit.
        for (const auto &f : o.capture_files) o.board.captures.push_back(sim::CaptureSource::file(f));
        for (size_t i = 0; i < o.send_files.size(); ++i) o.board.sends[i].bytes = sim::CaptureSource::file(o.send_files[i]);
    } catch (const std::exception &e) {
        error = std::string(o.send_files.empty() ? "--capture: " : "--capture, --send-at: ") + e.what();
        return std::nullopt;
    }
    // Needs the loaded sizes, so it cannot be part of check().
    error = check_sending_time(o);
    if (!error.empty()) return std::nullopt;
    return o;
}
