/*
 * Turns test requests into shell commands and files, then reads the results back. run_board quotes
 * its arguments into one command line, waits for the runner to end and parses the logs left in the
 * directory into a BoardRun, whose methods filter those records without running anything again.
 * Card images are built, listed, changed and checked by external tools, which card_offset points
 * at the volume inside the image. Making, reading or writing a card throws when its tool fails,
 * while shell, run_board and card_fsck hand back a status for the test to judge.
 */
#include "harness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "volume.h"

namespace systest {

namespace {

std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Process id and counter keep directories apart between parallel test processes and within one
// process; the test name is there for whoever looks at a kept directory.
Scratch::Scratch()
{
    static std::atomic<int> n{0};
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "run";
    // Names of parameterised tests contain slashes, which would otherwise become nested
    // directories.
    for (char &c : name)
        if (c == '/') c = '_';
    dir_ = fs::temp_directory_path() / ("adapter-system-" + std::to_string(getpid()) + "-" + std::to_string(n++) + "-" + name);
    // A process id can come round again, so a directory kept by an earlier run may have this name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
}

// Goes by the test's result so far, so a failure recorded after this point no longer keeps the
// directory. Outside a test there is no result and the directory is removed.
Scratch::~Scratch()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info || !info->result()->Failed()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    } else {
        std::fprintf(stderr, "kept %s\n", dir_.c_str());
    }
}

// Nothing is special to the shell inside single quotes except the quote itself, which is closed,
// escaped and reopened: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Returns -1 when the command could not be started or was ended by a signal; in the first case
// `out` is left untouched.
int shell(const std::string &cmd, std::string *out)
{
    // In a pipeline the redirection binds to the last command, so for "printf | sfdisk" it is
    // sfdisk's messages that are caught.
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A missing key gives -1, so a check for 0 fails instead of passing on an absent line, but an
// upper bound alone would still pass. A value that does not start with a number makes stod throw.
double BoardRun::number(const std::string &key) const
{
    auto it = report.find(key);
    return it == report.end() ? -1 : std::stod(it->second);
}

Bytes BoardRun::commands() const
{
    Bytes b;
    for (auto &s : sent)
        if (s.second != 0x20) b.push_back(static_cast<uint8_t>(s.second));
    return b;
}

size_t BoardRun::spaces() const
{
    size_t n = 0;
    for (auto &s : sent) n += s.second == 0x20;
    return n;
}

std::vector<double> BoardRun::space_times() const
{
    std::vector<double> t;
    for (auto &s : sent)
        if (s.second == 0x20) t.push_back(s.first);
    return t;
}

std::vector<std::pair<double, int>> BoardRun::lamp(int pin) const
{
    std::vector<std::pair<double, int>> h;
    for (const auto &line : lamps) {
        std::istringstream in(line);
        double ms;
        int p, level;
        if (in >> ms >> p >> level && p == pin) h.push_back({ms, level});
    }
    // Stable, so entries with equal times keep their log order and lamp_at settles on the later
    // one.
    std::stable_sort(h.begin(), h.end(), [](auto &a, auto &b) { return a.first < b.first; });
    return h;
}

// The last change at or before `ms` wins: with changes (1000, 1) and (2500, 0), 2400 gives 1 and
// 2500 gives 0.
int BoardRun::lamp_at(int pin, double ms) const
{
    int level = 0;
    for (auto &[t, l] : lamp(pin))
        if (t <= ms) level = l;
    return level;
}

std::string BoardRun::start_line() const
{
    const std::string banner = "\n\nLPC2103-Dravonel:\n";
    auto at = console.find(banner);
    if (at == std::string::npos) return "";
    at += banner.size();
    // Without a closing newline the count is huge and substr stops at the end of the text.
    return console.substr(at, console.find('\n', at) - at);
}

// The log names are fixed, so runs sharing a directory share these files; the contents are copied
// into the BoardRun before returning.
BoardRun run_board(const fs::path &dir, const std::vector<std::string> &args)
{
    BoardRun r;
    fs::path console = dir / "console.txt", report = dir / "report.txt", sent = dir / "instrument.log",
             lamps = dir / "lamps.log", err = dir / "stderr.txt";
    std::string cmd = shell_quote(ADAPTER_SIM);
    for (const auto &a : args) cmd += " " + shell_quote(a);
    cmd += " --quiet --console " + shell_quote(console) + " --report " + shell_quote(report) + " --instrument-log " +
           shell_quote(sent) + " --lamps " + shell_quote(lamps) + " 2>" + shell_quote(err);
    int st = std::system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.console = slurp(console);
    r.errors = slurp(err);
    std::istringstream rep(slurp(report));
    std::string line;
    while (std::getline(rep, line)) {
        auto sp = line.find(' ');
        if (sp == std::string::npos) continue;
        std::string key = line.substr(0, sp);
        // Flattens name and value pairs into keys with the capture's index, "abandoned" being a
        // lone word without a value: "capture 0 abandoned" sets capture0_abandoned to "1".
        if (key == "capture") {
            std::istringstream c(line);
            std::string word, idx;
            c >> word >> idx;
            while (c >> word) {
                std::string v;
                if (word == "abandoned") r.report["capture" + idx + "_abandoned"] = "1";
                else if (c >> v) r.report["capture" + idx + "_" + word] = v;
            }
        } else if (key == "capture_spaces") {
            // "capture_spaces N p1 p2 ...": the payload position of each space
            std::istringstream c(line.substr(sp + 1));
            std::string idx, rest, p;
            c >> idx;
            while (c >> p) rest += (rest.empty() ? "" : " ") + p;
            r.report["capture" + idx + "_space_positions"] = rest;
        } else {
            r.report[key] = line.substr(sp + 1);
        }
    }
    std::istringstream ins(slurp(sent));
    double ms;
    // An int, because extracting into a uint8_t would take a single character instead of the
    // decimal number.
    int byte;
    while (ins >> ms >> byte) r.sent.push_back({ms, byte});
    std::istringstream lm(slurp(lamps));
    while (std::getline(lm, line)) r.lamps.push_back(line);
    return r;
}

fs::path make_card(const fs::path &dir, const CardLayout &l, const std::string &name)
{
    fs::path img = dir / name;
    std::string out;
    // truncate keeps the contents of an existing file; starting without one gives an image of
    // zeros.
    fs::remove(img);
    if (shell("truncate -s " + std::to_string(l.size_mb) + "M " + shell_quote(img), &out) != 0)
        throw std::runtime_error("truncate: " + out);
    std::string mk = "mkfs.fat -F " + std::to_string(l.fat) + (l.cluster_sectors ? " -s " + std::to_string(l.cluster_sectors) : "");
    if (l.partition_at >= 0) {
        std::string type = l.fat == 32 ? "c" : "6";
        if (shell("printf 'label: dos\\nstart=" + std::to_string(l.partition_at) + ", type=" + type + "\\n' | sfdisk -q " +
                      shell_quote(img), &out) != 0)
            throw std::runtime_error("sfdisk: " + out);
        // There are 2048 sectors of 512 bytes to a MiB, while mkfs.fat counts in blocks of 1024
        // bytes. For 64 MiB with the partition at 2048: 131072 - 2048 = 129024 sectors, passed as
        // 64512 blocks.
        long long total = static_cast<long long>(l.size_mb) * 2048 - l.partition_at;
        mk += " --offset " + std::to_string(l.partition_at) + " " + shell_quote(img) + " " + std::to_string(total / 2);
    } else {
        mk += " " + shell_quote(img);
    }
    if (shell(mk, &out) != 0) throw std::runtime_error("mkfs.fat: " + out);
    return img;
}

long long card_offset(const fs::path &image) { return static_cast<long long>(volume::byte_offset(image.string())); }

static std::string mspec(const fs::path &image)
{
    return shell_quote(image.string() + "@@" + std::to_string(card_offset(image)));
}

// A failed mdir gives an empty list, just as a card without files does.
std::vector<std::string> card_files(const fs::path &image)
{
    std::string out;
    std::vector<std::string> names;
    if (shell("MTOOLS_SKIP_CHECK=1 mdir -b -i " + mspec(image) + " ::", &out) != 0) return names;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("::/", 0) == 0) names.push_back(line.substr(3));
    return names;
}

Bytes card_read(const fs::path &image, const std::string &name)
{
    fs::path tmp = image.string() + ".read";
    std::string out;
    fs::remove(tmp);
    if (shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + mspec(image) + " " + shell_quote("::" + name) + " " + shell_quote(tmp), &out) != 0)
        throw std::runtime_error("mcopy " + name + ": " + out);
    Bytes b = read_file(tmp);
    fs::remove(tmp);
    return b;
}

void card_put(const fs::path &image, const std::string &name, const Bytes &data)
{
    fs::path tmp = image.string() + ".put";
    write_file(tmp, data);
    std::string out;
    if (shell("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mspec(image) + " " + shell_quote(tmp) + " " + shell_quote("::" + name), &out) != 0)
        throw std::runtime_error("mcopy to " + name + ": " + out);
    fs::remove(tmp);
}

// fsck.fat is given no offset, so a volume behind a partition table is first copied to a file of
// its own, from its first sector to the end of the image. The offset must be a multiple of 512:
// 1048576 skips 2048 sectors.
int card_fsck(const fs::path &image, std::string *out)
{
    long long off = card_offset(image);
    if (off == 0) return shell("fsck.fat -n " + shell_quote(image), out);
    fs::path part = image.string() + ".part";
    std::string o;
    shell("dd if=" + shell_quote(image) + " of=" + shell_quote(part) + " bs=512 skip=" + std::to_string(off / 512) + " status=none", &o);
    int st = shell("fsck.fat -n " + shell_quote(part), out);
    fs::remove(part);
    return st;
}

void write_state(const fs::path &p, const RtcState &s)
{
    std::ofstream out(p);
    for (const auto &[k, v] : s) out << k << ' ' << v << '\n';
}

RtcState read_state(const fs::path &p)
{
    RtcState s;
    std::ifstream in(p);
    std::string k;
    // Read as 64 bits and then cut to 32, so a value too large for 32 bits does not end the loop
    // early.
    uint64_t v;
    while (in >> k >> v) s[k] = static_cast<uint32_t>(v);
    return s;
}

std::vector<std::string> stick_files(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order.
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened reads as empty, without an error.
Bytes read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path &p, const Bytes &b)
{
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Puts the marker 'S', 0xFF and the type byte before the payload: type 0 with payload 0x21 gives
// 53 FF 00 21.
Bytes make_capture(uint8_t type, const Bytes &payload)
{
    Bytes b{'S', 0xFF, type};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The end token is the pair 0xFF 0xFE: token 0x21 with parameter 0 gives 00 21 FF FE.
Bytes colour_stream(const Bytes &tokens, uint8_t param)
{
    Bytes b{param};
    b.insert(b.end(), tokens.begin(), tokens.end());
    b.push_back(0xFF);
    b.push_back(0xFE);
    return b;
}

Bytes samples_stream(uint8_t layout, const Bytes &values)
{
    Bytes b{layout};
    b.insert(b.end(), values.begin(), values.end());
    return b;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes with any library; the
// low byte of each draw is kept.
Bytes sample_values(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &v : b) v = static_cast<uint8_t>(rng());
    return b;
}

}  // namespace systest
