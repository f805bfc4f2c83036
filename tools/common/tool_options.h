// Command lines of the small tools over CLI11: a tool names its modes (the
// first word) and declares each option once, with its spelling, value,
// range or choices, default, the modes it applies to and its help line.
// CLI11 splits the line; the declarations check the values, refuse an
// option in a mode it does not apply to, and make --help.
#pragma once
#include <CLI/CLI.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace toolcommon {

// A refusal: the message is printed as one line and the tool exits with 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Words of `text` in lines of at most `width` columns: the first goes on
// from column `first`, the others start at column `indent`.
std::string wrap(const std::string &text, size_t first, size_t indent, size_t width);
// A line of --help: "  left", padded to `column`, and `help` wrapped there.
std::string help_line(const std::string &left, const std::string &help, size_t column, size_t width);

class ToolOptions {
public:
    using Modes = std::vector<std::string>;  // empty: every mode

    // A line "MODE FILE [options]": `file` names the second word in
    // refusals; `usage` and `about` head the help, `footer` ends it.
    ToolOptions(std::string file, std::string usage, std::string about, std::string footer);

    // A mode: the first word, what follows it (for --help), its help line
    // and other spellings of it.
    void mode(const char *name, const char *value, const char *help, std::vector<std::string> aliases = {});
    void text(const char *name, const char *value, std::string &to, Modes modes, const char *help);
    // A whole number in [lo, hi]; --help adds the range and the default.
    template <class T> void number(const char *name, T &to, long lo, long hi, Modes modes, const char *help)
    {
        add(name, "N", modes, help + (" (" + std::to_string(lo) + ".." + std::to_string(hi) + ", default " +
                                      std::to_string(to) + ")"),
            [=, &to](const std::string &v) { to = static_cast<T>(whole(name, v, lo, hi)); });
    }
    // One of a few whole numbers; --help adds the default.
    template <class T> void choice(const char *name, T &to, std::vector<long> choices, Modes modes, const char *help)
    {
        std::string value;
        for (long c : choices) value += (value.empty() ? "" : "|") + std::to_string(c);
        add(name, value, modes, help + (" (default " + std::to_string(to) + ")"),
            [=, &to](const std::string &v) { to = static_cast<T>(one_of(name, v, choices)); });
    }

    // Splits and checks the line: the mode, the file, each option's value
    // and that it applies to the mode. False once it has printed --help
    // (which wins over every other word); a bad line throws UsageError.
    bool parse(int argc, char **argv);
    // The mode's own name (also when an alias was given) and the file.
    const std::string &mode() const { return mode_; }
    const std::string &file() const { return words_.at(1); }
    std::string help() const;

private:
    struct Mode {
        std::string name, value, help;
        std::vector<std::string> aliases;
    };
    struct Decl {
        std::string name, value, help;
        Modes modes;
    };
    void add(const char *name, std::string value, Modes modes, std::string help,
             std::function<void(const std::string &)> parse);
    static long whole(const std::string &option, const std::string &text, long lo, long hi);
    static long one_of(const std::string &option, const std::string &text, const std::vector<long> &choices);
    void split(int argc, char **argv);
    std::string mode_of(const std::string &word) const;
    void check_mode() const;

    std::string file_word_, usage_, about_, footer_;
    CLI::App app_;
    std::vector<Mode> modes_;
    std::vector<Decl> decls_;
    std::vector<std::string> words_;
    std::string mode_;
};

// Runs a tool's body: a refusal, or any other error, is one line "tool:
// why" on standard error and exit status 2.
int run_tool(const char *tool, const std::function<int()> &body);

}  // namespace toolcommon
