/*
 * Turns a tool's declared modes and options into a checked command line and a help text. Each
 * option is registered twice, with CLI11 for splitting and value handling and in a list of its own
 * that drives the missing-value check, the mode check and the help. Modes and options must
 * therefore be declared before parsing. Parsing looks for a help request, splits the line,
 * resolves the mode and last checks the options against it. Bad input ends as an exception, which
 * run_tool turns into a message and an exit status.
 */
#include "tool_options.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <iostream>
#include <sstream>

namespace toolcommon {

namespace {
constexpr size_t kColumn = 19, kWidth = 80;  // where the small tools' help lines start, and end at the latest
}  // namespace

std::string wrap(const std::string &text, size_t first, size_t indent, size_t width)
{
    std::istringstream words(text);
    std::string out, word;
    size_t col = first;
    bool start = true;
    while (words >> word) {
        // The first word on a line is never moved, so a word longer than the width stands alone
        // and unbroken instead of looping. With col 7 and width 8, a two-letter word would end at
        // 10 and goes to the next line.
        if (!start && col + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            col = indent;
            start = true;
        }
        if (!start) {
            out += ' ';
            ++col;
        }
        out += word;
        col += word.size();
        start = false;
    }
    return out;
}

std::string help_line(const std::string &left, const std::string &help, size_t column, size_t width)
{
    std::string l = "  " + left;
    // At least two spaces separate the parts. With column 19, a 10-character l gets 9 spaces; an
    // 18-character one gets two, so its help starts at 20 while later lines still start at 19.
    l += l.size() + 2 <= column ? std::string(column - l.size(), ' ') : "  ";
    return l + wrap(help, l.size(), column, width) + "\n";
}

ToolOptions::ToolOptions(std::string file, std::string usage, std::string about, std::string footer)
    : file_word_(std::move(file)), usage_(std::move(usage)), about_(std::move(about)), footer_(std::move(footer))
{
    // Removes CLI11's built-in help flag, so -h and --help can be added below as an ordinary flag
    // that parse() counts itself.
    app_.set_help_flag();
    app_.allow_extras();  // unknown options are refused by parse(), in its words
    // New options copy these defaults when they are added, so this has to precede them. A repeated
    // option then takes its last value.
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app_.add_option("words", words_);
    app_.add_flag("-h,--help");
}

void ToolOptions::mode(const char *name, const char *value, const char *help, std::vector<std::string> aliases)
{
    modes_.push_back({name, value, help, std::move(aliases)});
}

void ToolOptions::text(const char *name, const char *value, std::string &to, Modes modes, const char *help)
{
    // Keeps a reference, so the caller's string must outlive parse().
    add(name, value, std::move(modes), help, [&to](const std::string &v) { to = v; });
}

void ToolOptions::add(const char *name, std::string value, Modes modes, std::string help,
                      std::function<void(const std::string &)> parse)
{
    // The value text is copied here before the next line moves it. The callback runs inside
    // app_.parse(), which is why the checkers below throw CLI11 errors for split() to translate.
    app_.add_option_function<std::string>(name, std::move(parse))->type_name(value);
    decls_.push_back({name, std::move(value), std::move(help), std::move(modes)});
}

long ToolOptions::whole(const std::string &option, const std::string &text, long lo, long hi)
{
    long v = 0;
    const char *end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    // from_chars accepts neither leading spaces nor a plus sign, and it stops at the first foreign
    // character, so "12x" fails on p != end. A number too big for long also lands here, through
    // ec.
    if (text.empty() || ec != std::errc() || p != end) throw CLI::ValidationError(option, "'" + text + "' is not a number");
    if (v < lo || v > hi)
        throw CLI::ValidationError(option, text + " out of range " + std::to_string(lo) + ".." + std::to_string(hi));
    return v;
}

long ToolOptions::one_of(const std::string &option, const std::string &text, const std::vector<long> &choices)
{
    // The full range of long leaves the choices as the only limit.
    long v = whole(option, text, LONG_MIN, LONG_MAX);
    for (long c : choices)
        if (v == c) return v;
    std::string list;
    // Choices 1, 2 and 4 with the text 3 read "3 is neither 1, 2 nor 4".
    for (size_t i = 0; i < choices.size(); ++i)
        list += (i == 0 ? "" : i + 1 == choices.size() ? " nor " : ", ") + std::to_string(choices[i]);
    throw CLI::ValidationError(option, text + " is neither " + list);
}

bool ToolOptions::parse(int argc, char **argv)
{
    auto asks_help = [](const char *w) { return std::strcmp(w, "--help") == 0 || std::strcmp(w, "-h") == 0; };
    // Scans the raw words before anything is checked, so help is shown even when the rest of the
    // line is wrong.
    bool help_asked = std::any_of(argv + 1, argv + argc, asks_help);
    if (!help_asked) {
        split(argc, argv);
        help_asked = app_.count("--help") != 0;  // --help=...
    }
    if (help_asked) {
        std::cout << help();
        return false;
    }
    if (words_.size() != 2) throw UsageError("expected MODE and " + file_word_ + " (see --help)");
    // Must come before check_mode(), which compares against mode_.
    mode_ = mode_of(words_[0]);
    check_mode();
    return true;
}

void ToolOptions::split(int argc, char **argv)
{
    // CLI11 takes the word after an option as its value, whatever it is: an
    // option's name there, or no word at all, is a missing value.
    auto declared = [this](const char *word) {
        return std::any_of(decls_.begin(), decls_.end(), [word](const Decl &d) { return d.name == word; });
    };
    // Only a bare option name is matched, so the "--name=value" form passes through to CLI11.
    for (int i = 1; i < argc; ++i)
        if (declared(argv[i]) && (i + 1 == argc || declared(argv[i + 1])))
            throw UsageError(std::string("option ") + argv[i] + " needs a value (see --help)");
    try {
        app_.parse(argc, argv);
    } catch (const CLI::ValidationError &e) {
        // ValidationError derives from ParseError, so its handler has to come first. Its text
        // already begins with the option's name.
        throw UsageError(e.what());
    } catch (const CLI::ParseError &e) {
        std::string why = e.what();
        // Keeps the refusal to a single line.
        if (auto nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
        throw UsageError(why + " (see --help)");
    }
    if (auto extra = app_.remaining(); !extra.empty()) throw UsageError("unknown option " + extra.front() + " (see --help)");
}

// The mode `word` names, or a refusal listing the modes.
std::string ToolOptions::mode_of(const std::string &word) const
{
    std::string names;
    for (const auto &m : modes_) {
        // Returns the mode's own name even for an alias, because options list the modes they apply
        // to by that name.
        if (word == m.name || std::find(m.aliases.begin(), m.aliases.end(), word) != m.aliases.end()) return m.name;
        // Gathers the list for the refusal while searching: three modes a, b and c read "a, b or
        // c".
        names += (names.empty() ? "" : &m == &modes_.back() ? " or " : ", ") + m.name;
    }
    throw UsageError("unknown mode '" + word + "' (" + names + ")");
}

// The first option given that does not apply to the mode is refused.
void ToolOptions::check_mode() const
{
    // Goes through the options in the order they were given. An empty mode list means the option
    // fits every mode.
    for (const CLI::Option *opt : app_.parse_order())
        for (const auto &d : decls_)
            if (opt->check_name(d.name) && !d.modes.empty() &&
                std::find(d.modes.begin(), d.modes.end(), mode_) == d.modes.end())
                throw UsageError("option " + d.name + " does not apply to " + mode_);
}

std::string ToolOptions::help() const
{
    std::string h = usage_ + "\n\n" + about_ + "\n\nmodes:\n";
    for (const auto &m : modes_) h += help_line(m.name + " " + m.value, m.help, kColumn, kWidth);
    h += "\noptions:\n";
    for (const auto &d : decls_) {
        // An option limited to certain modes has them put before its help, as in "a, b: text".
        std::string only;
        for (const auto &m : d.modes) only += (only.empty() ? "" : ", ") + m;
        h += help_line(d.name + " " + d.value, only.empty() ? d.help : only + ": " + d.help, kColumn, kWidth);
    }
    h += help_line("-h, --help", "this text", kColumn, kWidth);
    return h + "\n" + footer_;
}

int run_tool(const char *tool, const std::function<int()> &body)
{
    try {
        // The body's own result becomes the exit status. Only exceptions derived from
        // std::exception are caught.
        return body();
    } catch (const std::exception &e) {
        std::cerr << tool << ": " << e.what() << "\n";
        return 2;
    }
}

}  // namespace toolcommon
