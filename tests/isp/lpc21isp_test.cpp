// Flashing the virtual chip with the real lpc21isp through the runner's own
// pseudo-terminal, and the flashed board's start from its flash. Bad input
// (an image that does not fit, a wrong crystal figure, checksums the chip
// does not agree with, a line cut in the middle of a write) must fail in
// lpc21isp and leave the chip in its boot loader, where the next run
// succeeds. Some cases put a line of the test's own between lpc21isp and the
// chip, which alters or cuts the traffic at a chosen point. Every wait is
// bounded; nothing here measures time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using systest::read_file;
using systest::Scratch;
using systest::shell;
using systest::shell_quote;

namespace {

const fs::path kSource = ADAPTER_SOURCE_DIR;
const fs::path kHex = kSource / "build/arm/firmware.hex";
const fs::path kBin = kSource / "build/arm/firmware.bin";  // with the checksum word
constexpr int kGuardSeconds = 60;  // against hanging only

using Clock = std::chrono::steady_clock;

std::string drain(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// A child process with its standard output and error in one pipe.
class Child {
public:
    explicit Child(const std::vector<std::string> &argv)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(p[1], 1);
            dup2(p[1], 2);
            int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            dup2(null, 0);
            std::vector<char *> a;
            for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        ::close(p[1]);
        out_ = p[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    int fd() const { return out_; }
    void read_more() { text += drain(out_); }
    // The exit status once it has ended, else nothing.
    std::optional<int> done()
    {
        int st = 0;
        if (pid_ <= 0) return status_;
        if (waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
        pid_ = -1;
        read_more();
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    // SIGTERM, then a bounded wait for the end.
    int stop()
    {
        if (pid_ > 0) kill(pid_, SIGTERM);
        auto until = Clock::now() + std::chrono::seconds(10);
        while (!done() && Clock::now() < until) {
            pollfd p{out_, POLLIN, 0};
            ::poll(&p, 1, 20);
            read_more();
        }
        return done().value_or(-1);
    }
    std::string text;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::optional<int> status_;
};

// The runner with its boot loader on a pseudo-terminal of its own.
struct Chip {
    Chip(const fs::path &flash, const std::vector<std::string> &more, const fs::path &log)
        : runner([&] {
              std::vector<std::string> a{ADAPTER_SIM, "--serial", "pty", "--flash", flash.string(), "--isp-log",
                                         log.string()};
              a.insert(a.end(), more.begin(), more.end());
              return a;
          }())
    {
        auto until = Clock::now() + std::chrono::seconds(kGuardSeconds);
        const std::string lead = "serial port ";
        while (Clock::now() < until) {
            pollfd p{runner.fd(), POLLIN, 0};
            ::poll(&p, 1, 100);
            runner.read_more();
            auto at = runner.text.find(lead);
            auto end = at == std::string::npos ? at : runner.text.find('\n', at);
            if (end != std::string::npos) {
                pty = runner.text.substr(at + lead.size(), end - at - lead.size());
                return;
            }
            if (runner.done()) break;
        }
        ADD_FAILURE() << "the runner named no pseudo-terminal: " << runner.text;
    }
    // Until the runner has seen `n` hosts close its port in all, so that
    // the next run meets a chip that has taken the end of the last one.
    void await_hang_ups(size_t n)
    {
        auto until = Clock::now() + std::chrono::seconds(kGuardSeconds);
        while (Clock::now() < until && count("the host closed the serial port") < n) {
            pollfd p{runner.fd(), POLLIN, 0};
            ::poll(&p, 1, 100);
            runner.read_more();
            if (runner.done()) break;
        }
        EXPECT_GE(count("the host closed the serial port"), n) << runner.text;
    }
    size_t count(const std::string &what) const
    {
        size_t n = 0;
        for (size_t at = 0; (at = runner.text.find(what, at)) != std::string::npos; ++at) ++n;
        return n;
    }
    Child runner;
    std::string pty;
};

// A line between lpc21isp and the chip. Host lines may be altered on the way
// (the chip's echo of an altered line comes back as the host sent it), and
// the line may be cut once the host has sent `cut_after` bytes.
struct Line {
    std::function<std::string(const std::string &)> alter;  // a host line with its end
    size_t cut_after = SIZE_MAX;
};

struct Flashing {
    int status = -1;
    std::string output;
};

void set_raw(int fd)
{
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

// Runs lpc21isp with `args` (its port and the figures after them are
// added): straight on the chip's pseudo-terminal, or through `line`.
Flashing lpc21isp(const Chip &chip, std::vector<std::string> args, const std::optional<Line> &line = {},
                  const std::string &crystal = "14746")
{
    int master = -1, to_chip = -1;
    std::string port = chip.pty;
    if (line) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pty");
        port = ptsname(master);
        fcntl(master, F_SETFL, O_NONBLOCK);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        to_chip = ::open(chip.pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (to_chip < 0) throw std::runtime_error("cannot open " + chip.pty);
        set_raw(to_chip);
    }
    std::vector<std::string> argv{"timeout", "-s", "KILL", std::to_string(kGuardSeconds), "lpc21isp"};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const auto &a : {port, std::string("115200"), crystal}) argv.push_back(a);
    Child c(argv);

    std::string host_line, chip_line;
    std::map<std::string, std::string> restored;  // altered line -> as sent (up to the CR)
    size_t sent = 0;
    auto put = [](int fd, const std::string &s) {
        for (size_t done = 0; done < s.size();) {
            ssize_t n = ::write(fd, s.data() + done, s.size() - done);
            if (n > 0) done += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) return;
            else {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    };
    // A cut wire: nothing passes either way from then on, as on a real
    // port (closing the pseudo-terminal instead would race lpc21isp's own
    // writes, which it gives up on silently). Both ends close at the end.
    bool severed = false;
    auto close_line = [&] {
        ::close(master);
        ::close(to_chip);
        master = to_chip = -1;
    };
    auto cut = [&] { severed = true; };
    auto until = Clock::now() + std::chrono::seconds(kGuardSeconds + 10);
    while (!c.done() && Clock::now() < until) {
        std::vector<pollfd> fds{{c.fd(), POLLIN, 0}};
        if (master >= 0) fds.push_back({master, POLLIN, 0}), fds.push_back({to_chip, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 100);
        c.read_more();
        if (master < 0) continue;
        char buf[4096];
        ssize_t n;
        while (master >= 0 && (n = ::read(master, buf, sizeof buf)) > 0) {
            if (severed) continue;
            for (ssize_t i = 0; i < n; ++i) {
                host_line += buf[i];
                // The '?' of auto-baud comes alone; everything else in lines.
                bool end = buf[i] == '\n' || host_line == "?";
                if (!end && buf[i] != '\r') continue;
                if (buf[i] == '\r') continue;  // its LF follows
                std::string out = line->alter ? line->alter(host_line) : host_line;
                // The chip answers at the CR, before the echo of the LF.
                if (out != host_line) restored[out.substr(0, out.size() - 1)] = host_line.substr(0, host_line.size() - 1);
                if (sent + out.size() > line->cut_after) {
                    put(to_chip, out.substr(0, line->cut_after - sent));
                    cut();
                    break;
                }
                sent += out.size();
                put(to_chip, out);
                host_line.clear();
            }
        }
        while (to_chip >= 0 && (n = ::read(to_chip, buf, sizeof buf)) > 0) {
            if (severed) continue;
            for (ssize_t i = 0; i < n; ++i) {
                chip_line += buf[i];
                if (buf[i] != '\n') continue;
                for (const auto &[altered, sent_as] : restored)
                    if (chip_line.rfind(altered, 0) == 0) {
                        chip_line.replace(0, altered.size(), sent_as);
                        break;
                    }
                put(master, chip_line);
                chip_line.clear();
            }
        }
    }
    if (master >= 0) close_line();
    Flashing f;
    f.status = c.done().value_or(-1);
    f.output = c.text;
    return f;
}

// What the flash must hold after lpc21isp has written the image: the image
// with its checksum word; past its end, in its last sector, lpc21isp's zero
// padding to its 180-byte chunk, then what the loader's RAM still held of
// the chunk before, as far as the copy goes (512 bytes for a chunk under
// 512, 1024 for under 1024 image bytes in the sector, else 4096, whatever
// was written); erased flash after it.
Bytes flashed_image()
{
    Bytes img = read_file(kBin);
    Bytes want(32768, 0xFF);
    std::copy(img.begin(), img.end(), want.begin());
    size_t last = (img.size() - 1) / 4096, in_last = img.size() - last * 4096;
    if (in_last < 4096) {
        size_t chunk = (in_last + 179) / 180 * 180;
        size_t copy = chunk < 512 ? 512 : in_last < 1024 ? 1024 : 4096;
        std::fill(want.begin() + static_cast<long>(img.size()),
                  want.begin() + static_cast<long>(last * 4096 + std::min(chunk, copy)), 0);
        if (last >= 2)  // the chunk before was sector last-1 (sector 0 comes at the end)
            for (size_t i = chunk; i < copy; ++i) want[last * 4096 + i] = img[(last - 1) * 4096 + i];
    }
    return want;
}

std::string first_difference(const Bytes &a, const Bytes &b)
{
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return "first difference at byte " + std::to_string(i);
    return "";
}

bool tools_ready(std::string &why)
{
    if (!fs::exists(kHex) || !fs::exists(kBin)) why = "build/arm/firmware.hex not built (make arm)";
    else if (shell("command -v lpc21isp >/dev/null") != 0) why = "lpc21isp not installed (scripts/install-deps)";
    return why.empty();
}

#define NEED_TOOLS()                                \
    do {                                            \
        std::string why_;                           \
        if (!tools_ready(why_)) GTEST_SKIP() << why_; \
    } while (0)

// An image lpc21isp takes as a hex file but that does not fit the 32 KiB:
// the firmware followed by 16 bytes at 0x8000.
fs::path oversized_hex(const fs::path &dir)
{
    Bytes img = read_file(kBin);
    img.resize(0x8010, 0x55);
    std::string hex = ":020000040000FA\n";
    char rec[64];
    for (size_t a = 0; a < img.size(); a += 16) {
        unsigned sum = 16 + (a >> 8 & 0xFF) + (a & 0xFF);
        int n = std::snprintf(rec, sizeof rec, ":10%04X00", static_cast<unsigned>(a));
        for (size_t i = 0; i < 16; ++i) {
            n += std::snprintf(rec + n, sizeof rec - static_cast<size_t>(n), "%02X", img[a + i]);
            sum += img[a + i];
        }
        std::snprintf(rec + n, sizeof rec - static_cast<size_t>(n), "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        hex += rec;
    }
    hex += ":00000001FF\n";
    fs::path p = dir / "oversized.hex";
    systest::write_file(p, Bytes(hex.begin(), hex.end()));
    return p;
}

bool digits_only(const std::string &l)
{
    std::string t = l.substr(0, l.find_first_of("\r\n"));
    return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
}

// Checksum lines come after a W; the crystal figure is digits too.
std::function<std::string(const std::string &)> wrong_checksums(int first, int count)
{
    auto seen = std::make_shared<int>(0);
    auto writing = std::make_shared<bool>(false);
    return [=](const std::string &l) {
        if (l.rfind("W ", 0) == 0) *writing = true;
        if (!*writing || !digits_only(l)) return l;
        int n = (*seen)++;
        if (n < first || n >= first + count) return l;
        std::string t = l;
        size_t d = t.find_first_of("\r\n") - 1;
        t[d] = t[d] == '9' ? '0' : static_cast<char>(t[d] + 1);
        return t;
    };
}

// ---- the whole path ------------------------------------------------------------

TEST(Lpc21isp, WritesTheImageIntoTheVirtualChipWhichThenStoresTheHostBuildsCapture)
{
    NEED_TOOLS();
    Scratch s;
    fs::path flash = s / "flash.bin";
    {
        Chip chip(flash, {"--isp"}, s / "isp.log");
        ASSERT_FALSE(chip.pty.empty());
        ASSERT_EQ(read_file(flash), Bytes(32768, 0xFF)) << "a missing flash file starts erased";
        Flashing f = lpc21isp(chip, {"-hex", kHex.string()});
        EXPECT_EQ(f.status, 0) << f.output;
        EXPECT_NE(f.output.find("LPC2103"), std::string::npos) << f.output;
        EXPECT_NE(f.output.find("Download Finished"), std::string::npos) << f.output;
        EXPECT_EQ(chip.runner.stop(), 0) << chip.runner.text;
    }
    Bytes got = read_file(flash);
    EXPECT_EQ(first_difference(got, flashed_image()), "");
    Bytes log_bytes = read_file(s / "isp.log");
    std::string log(log_bytes.begin(), log_bytes.end());
    for (auto line : {"> U 23130", "> J", "< 0 327441", "> E 0 0", "> C 0 1073742336 4096", "> G 0 A"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " missing from the exchange:\n" << log;

    // The board from its flash against the host build.
    std::string cap = (s / "colour.cap").string(), png = (s / "colour.png").string();
    ASSERT_EQ(shell(std::string(ADAPTER_PATTERN) + " colour " + shell_quote(png) + " && " + ADAPTER_ENCODE +
                    " colour " + shell_quote(png) + " -o " + shell_quote(cap)),
              0);
    std::map<std::string, Bytes> files;
    for (std::string build : {"host", "flash"}) {
        fs::path card = systest::make_card(s.path(), {}, build + ".img");
        std::string cmd = std::string(ADAPTER_SIM) + " --quiet --card " + shell_quote(card.string()) + " --capture " +
                          shell_quote(cap) + " --console " + shell_quote((s / (build + ".console")).string());
        if (build == "flash") cmd += " --arm --flash " + shell_quote(flash.string());
        std::string out;
        ASSERT_EQ(shell(cmd + " 2>&1", &out), 0) << out;
        auto names = systest::card_files(card);
        ASSERT_EQ(names.size(), 1u) << build;
        files[build] = systest::card_read(card, names[0]);
    }
    EXPECT_EQ(files["host"].size(), 921654u);
    EXPECT_TRUE(files["host"] == files["flash"]) << "the flashed board's capture differs from the host build's";
    EXPECT_EQ(read_file(s / "host.console"), read_file(s / "flash.console"));
}

// ---- bad input: lpc21isp fails, the chip stays in its boot loader ----------------

struct BadCase {
    const char *name;
    std::string hex;        // "@oversized" or the firmware
    std::string crystal;
    std::optional<Line> line;
    std::string says;       // in lpc21isp's output
};

class Lpc21ispBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(Lpc21ispBadInput, FailsAndTheNextRunSucceeds)
{
    NEED_TOOLS();
    const BadCase &c = GetParam();
    Scratch s;
    fs::path flash = s / "flash.bin";
    // No --isp: what keeps the chip in its boot loader is the flash's
    // vector checksum (erased, or sector 0 erased first by lpc21isp).
    Chip chip(flash, {}, s / "isp.log");
    ASSERT_FALSE(chip.pty.empty());
    std::string hex = c.hex == "@oversized" ? oversized_hex(s.path()).string() : kHex.string();
    Flashing bad = lpc21isp(chip, {"-hex", hex}, c.line, c.crystal);
    EXPECT_NE(bad.status, 0) << bad.output;
    EXPECT_NE(bad.output.find(c.says), std::string::npos) << bad.output;
    Bytes after = read_file(flash);
    EXPECT_FALSE(after == flashed_image());

    chip.await_hang_ups(1);
    Flashing good = lpc21isp(chip, {"-hex", kHex.string()});
    EXPECT_EQ(good.status, 0) << good.output;
    EXPECT_EQ(chip.runner.stop(), 0) << chip.runner.text;
    // lpc21isp erases only the sectors it writes: those past the image keep
    // what the failed run left there.
    Bytes want = flashed_image(), got = read_file(flash);
    size_t used = (read_file(kBin).size() + 4095) / 4096 * 4096;
    want.resize(used);
    got.resize(std::min(got.size(), used));
    EXPECT_EQ(first_difference(got, want), "");
    // Each run met the boot loader: at power-on and at each new connection.
    EXPECT_GE(chip.count("boot loader (no valid user code"), 2u) << chip.runner.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Lpc21ispBadInput,
    ::testing::Values(
        BadCase{"ImageTooLarge", "@oversized", "14746", std::nullopt, "Program too large"},
        BadCase{"WrongCrystal", "", "12000", std::nullopt, "No answer on Oscillator-Command"},
        BadCase{"ChecksumsRefused", "", "14746", Line{wrong_checksums(3, 1000), SIZE_MAX},
                "Error on writing block_CRC"},
        // Cut inside the first W's data (sector 1) after 2 KiB.
        BadCase{"LineCutInAWrite", "", "14746", Line{nullptr, 2400}, "Error on writing data"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Lpc21isp, OneRefusedChecksumIsResentAndTheImageArrivesWhole)
{
    NEED_TOOLS();
    Scratch s;
    fs::path flash = s / "flash.bin";
    Chip chip(flash, {"--isp"}, s / "isp.log");
    ASSERT_FALSE(chip.pty.empty());
    Flashing f = lpc21isp(chip, {"-hex", kHex.string()}, Line{wrong_checksums(2, 1), SIZE_MAX});
    EXPECT_EQ(f.status, 0) << f.output;
    EXPECT_EQ(chip.runner.stop(), 0);
    EXPECT_EQ(first_difference(read_file(flash), flashed_image()), "");
    Bytes log = read_file(s / "isp.log");
    std::string l(log.begin(), log.end());
    EXPECT_NE(l.find("< RESEND"), std::string::npos) << l;
    EXPECT_NE(l.find("1 groups resent"), std::string::npos) << l;
}

// ---- entry into the boot loader ---------------------------------------------------

TEST(BootEntry, AFlashWithAWrongVectorChecksumStartsTheBootLoaderNotTheImage)
{
    NEED_TOOLS();
    Scratch s;
    Bytes img = flashed_image();
    img[0x14] ^= 1;  // the checksum word no longer makes the sum 0
    fs::path flash = s / "flash.bin";
    systest::write_file(flash, img);
    fs::path card = systest::make_card(s.path());

    // Without a host to talk to, the runner says so and stops.
    std::string out;
    int st = shell(std::string(ADAPTER_SIM) + " --quiet --arm --flash " + shell_quote(flash.string()) + " --card " +
                       shell_quote(card.string()) + " --console " + shell_quote((s / "console.txt").string()) + " 2>&1",
                   &out);
    EXPECT_EQ(st, 1) << out;
    EXPECT_NE(out.find("boot loader started (no valid user code"), std::string::npos) << out;
    EXPECT_TRUE(read_file(s / "console.txt").empty()) << "the image ran";

    // On a pseudo-terminal the loader answers lpc21isp.
    Chip chip(flash, {}, s / "isp.log");
    ASSERT_FALSE(chip.pty.empty());
    Flashing f = lpc21isp(chip, {"-detectonly"});
    EXPECT_EQ(f.status, 0) << f.output;
    EXPECT_NE(f.output.find("LPC2103"), std::string::npos) << f.output;
    EXPECT_EQ(chip.runner.stop(), 0);
    EXPECT_TRUE(read_file(flash) == img) << "detection changed the flash";

    // With the right checksum the same flash runs the image.
    img[0x14] ^= 1;
    systest::write_file(flash, img);
    st = shell(std::string(ADAPTER_SIM) + " --quiet --arm --flash " + shell_quote(flash.string()) + " --card " +
                   shell_quote(card.string()) + " --console " + shell_quote((s / "console.txt").string()) + " 2>&1",
               &out);
    EXPECT_EQ(st, 0) << out;
    Bytes console = read_file(s / "console.txt");
    EXPECT_NE(std::string(console.begin(), console.end()).find("LPC2103"), std::string::npos);
}

struct FlashFileCase {
    const char *name;
    size_t size;  // 0: a directory
    std::string says;
};

class FlashFile : public ::testing::TestWithParam<FlashFileCase> {};

TEST_P(FlashFile, NotThirtyTwoKibibytesIsRefusedBeforeAnythingRuns)
{
    Scratch s;
    fs::path f = s / "flash.bin";
    if (GetParam().size) systest::write_file(f, Bytes(GetParam().size, 0xFF));
    else fs::create_directories(f);
    std::string out;
    int st = shell(std::string(ADAPTER_SIM) + " --quiet --flash " + shell_quote(f.string()) + " 2>&1", &out);
    EXPECT_EQ(st, 2) << out;
    EXPECT_NE(out.find(GetParam().says), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashFile,
                         ::testing::Values(FlashFileCase{"Short", 4096, "holds 4096 bytes"},
                                           FlashFileCase{"Long", 65536, "holds 65536 bytes"},
                                           FlashFileCase{"Directory", 0, "is not a regular file"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FlashFile, IspWithoutAFlashIsBadUsage)
{
    std::string out;
    EXPECT_EQ(shell(std::string(ADAPTER_SIM) + " --isp 2>&1", &out), 2);
    EXPECT_NE(out.find("--isp: no flash to apply it to (need --flash FILE)"), std::string::npos) << out;
}

}  // namespace

namespace {

TEST(FlashVirtual, ShowsLpc21ispFlashingAndTheFlashedBoardsFirstConsoleLines)
{
    NEED_TOOLS();
    Scratch s;
    std::string out;
    int st = shell("cd " + shell_quote(kSource.string()) + " && OUT=" + shell_quote(s.path().string()) +
                       " timeout -s KILL 120 scripts/flash-virtual 2>&1",
                   &out);
    EXPECT_EQ(st, 0) << out;
    for (auto said : {"lpc21isp -hex build/arm/firmware.hex /dev/pts/", "Download Finished", "LPC2103-Dravonel:"})
        EXPECT_NE(out.find(said), std::string::npos) << said << " missing:\n" << out;
    EXPECT_EQ(first_difference(read_file(s / "flash.bin"), flashed_image()), "");
}

}  // namespace

namespace {

// After lpc21isp, the next host to open the port resets the chip: with
// valid code and P0.14 high the flashed image runs there, under the bridge.
TEST(Lpc21isp, TheNextConnectionStartsTheFlashedBoardOnTheSamePort)
{
    NEED_TOOLS();
    Scratch s;
    fs::path flash = s / "flash.bin";
    Chip chip(flash, {}, s / "isp.log");
    ASSERT_FALSE(chip.pty.empty());
    Flashing f = lpc21isp(chip, {"-hex", kHex.string()});
    ASSERT_EQ(f.status, 0) << f.output;
    chip.await_hang_ups(1);
    int host = ::open(chip.pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(host, 0);
    set_raw(host);
    auto until = Clock::now() + std::chrono::seconds(kGuardSeconds);
    while (Clock::now() < until && chip.runner.text.find("LPC2103-Dravonel:") == std::string::npos) {
        pollfd p{chip.runner.fd(), POLLIN, 0};
        ::poll(&p, 1, 100);
        chip.runner.read_more();
        drain(host);
    }
    ::close(host);
    EXPECT_NE(chip.runner.text.find("LPC2103-Dravonel:"), std::string::npos) << chip.runner.text;
    EXPECT_EQ(chip.count("boot loader ("), 1u) << "the second connection met the boot loader:\n" << chip.runner.text;
    EXPECT_EQ(chip.runner.stop(), 0) << chip.runner.text;
}

}  // namespace

namespace {

// Code read protection: lpc21isp's first erase is refused (it exits with the
// code, 19); -wipe may erase all eight sectors, but the protection read at
// reset holds until the next one, so its write is refused too; after that
// reset the erased chip takes the image.
TEST(Lpc21isp, ReadProtectedChipRefusesUntilWipedAndReset)
{
    NEED_TOOLS();
    Scratch s;
    Bytes img = flashed_image();
    img[0x1FC] = 0x21, img[0x1FD] = 0x43, img[0x1FE] = 0x65, img[0x1FF] = 0x87;
    fs::path flash = s / "flash.bin";
    systest::write_file(flash, img);
    Chip chip(flash, {"--isp"}, s / "isp.log");
    ASSERT_FALSE(chip.pty.empty());
    Flashing plain = lpc21isp(chip, {"-hex", kHex.string()});
    EXPECT_EQ(plain.status, 19) << plain.output;
    EXPECT_NE(plain.output.find("CODE READ PROTECTION ENABLED"), std::string::npos) << plain.output;
    EXPECT_TRUE(read_file(flash) == img);
    chip.await_hang_ups(1);
    Flashing wipe = lpc21isp(chip, {"-wipe", "-hex", kHex.string()});
    EXPECT_EQ(wipe.status, 19) << wipe.output;
    EXPECT_EQ(read_file(flash), Bytes(32768, 0xFF));
    chip.await_hang_ups(2);
    Flashing after = lpc21isp(chip, {"-hex", kHex.string()});
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_EQ(chip.runner.stop(), 0);
    EXPECT_EQ(first_difference(read_file(flash), flashed_image()), "");
}

}  // namespace
