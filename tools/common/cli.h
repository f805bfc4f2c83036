#pragma once
// Command-line helpers shared by the tools: strict numbers and a refusal
// type that carries the one-line reason.

#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace toolcommon {

// A refusal: the message is printed as one line and the tool exits with 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decimal integer in [lo, hi], whole string, or a UsageError naming `what`.
inline long parse_number(std::string_view text, long lo, long hi, const std::string& what) {
    long v = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || p != end)
        throw UsageError(what + ": '" + std::string(text) + "' is not a number");
    if (v < lo || v > hi)
        throw UsageError(what + ": " + std::string(text) + " out of range " + std::to_string(lo) +
                         ".." + std::to_string(hi));
    return v;
}

// Splits argv into positionals and "--name value" / "--name=value" options.
// Every option takes a value except those listed in `flags`.
struct Args {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;   // in order given

    bool has(const std::string& name) const {
        for (const auto& o : options)
            if (o.first == name) return true;
        return false;
    }
    std::optional<std::string> value(const std::string& name) const {
        std::optional<std::string> v;
        for (const auto& o : options)
            if (o.first == name) v = o.second;
        return v;
    }
};

inline Args split_args(int argc, char** argv, const std::vector<std::string>& with_value,
                       const std::vector<std::string>& flags) {
    Args a;
    auto known = [](const std::vector<std::string>& list, const std::string& n) {
        for (const auto& s : list)
            if (s == n) return true;
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        if (s.size() < 2 || s[0] != '-') {
            a.positional.push_back(s);
            continue;
        }
        std::string name = s, val;
        bool inline_val = false;
        if (auto eq = s.find('='); s.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = s.substr(0, eq);
            val = s.substr(eq + 1);
            inline_val = true;
        }
        if (known(flags, name)) {
            if (inline_val) throw UsageError("option " + name + " takes no value");
            a.options.emplace_back(name, "");
        } else if (known(with_value, name)) {
            if (!inline_val) {
                if (i + 1 >= argc || known(with_value, argv[i + 1]) || known(flags, argv[i + 1]))
                    throw UsageError("option " + name + " needs a value");
                val = argv[++i];
            }
            a.options.emplace_back(name, val);
        } else {
            throw UsageError("unknown option " + name);
        }
    }
    return a;
}

}  // namespace toolcommon
