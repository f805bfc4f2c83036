// The PC as the adapter. The bridge's frame timing on virtual time with a
// socket pair as the port; the console scanner that tells when a file is
// closed; the whole runner behind a pseudo-terminal, with the test playing
// the instrument; and the refusals of the runner and of scripts/flash.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "clock.h"
#include "fault.h"
#include "harness.h"
#include "image.h"
#include "links.h"
#include "serial_bridge.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// ---- helpers -------------------------------------------------------------

using systest::Scratch;
using systest::shell;
using systest::shell_quote;
using systest::read_file;

// Paths are relative to dir and include directories, so two listings can be compared to show that
// a run left nothing behind. Throws when dir does not exist.
std::set<std::string> listing(const fs::path &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::recursive_directory_iterator(dir)) names.insert(fs::relative(e.path(), dir).string());
    return names;
}

// A pseudo-terminal pair: the test holds the master, the runner opens the
// slave by name.
struct Pty {
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // The slave cannot be opened until it has been granted and unlocked, so both come before
        // its name is handed out.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pty");
        slave = ptsname(master);
        // Non-blocking, so that loops which read until nothing is left come to an end instead of
        // waiting for the runner.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        fcntl(master, F_SETFD, FD_CLOEXEC);  // the runner must not hold it open
    }
    ~Pty() { close(); }
    // May be called twice: a test closes the master early to play a hang-up, and the destructor
    // then finds -1 and leaves the descriptor number alone, which may be in use again.
    void close()
    {
        if (master >= 0) ::close(master);
        master = -1;
    }
    int master = -1;
    std::string slave;
};

// ---- the bridge on virtual time -------------------------------------------

struct RecordingUart : sim::SerialPort {
    explicit RecordingUart(sim::Clock &c) : clock(c) {}
    // Stamps each frame with the virtual time at which the bridge delivered it, which is what the
    // timing test measures.
    void receive_frame(uint8_t byte, sim::Ticks bit) override { got.push_back({byte, bit, clock.now()}); }
    // At 512 ticks a bit, a frame of ten bits takes 5120 ticks; the tests below count in that
    // unit.
    sim::Ticks bit_time() const override { return 512; }
    struct Frame {
        uint8_t byte;
        sim::Ticks bit, when;
    };
    sim::Clock &clock;
    std::vector<Frame> got;
};

// Joins a SerialBridge to a recording UART over a socket pair: the bridge has fds[0] as its port,
// the test reads and writes fds[1] as the far end. Time moves when a test advances the clock, so
// frame times can be compared exactly.
class BridgeOnVirtualTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Both ends are non-blocking: a look at an idle port, or a read at the far end with
        // nothing sent, must return at once.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        bridge = std::make_unique<SerialBridge>(clock, uart, fds[0]);
        bridge->set_wall_clock(false);
    }
    void TearDown() override
    {
        // The bridge goes first, while the descriptor it was given is still open.
        bridge.reset();
        ::close(fds[0]);
        // The hang-up test has closed this end already and set it to -1.
        if (fds[1] >= 0) ::close(fds[1]);
    }
    // One look at the port, now.
    void poll_port()
    {
        bridge->start();
        clock.advance(0);
    }
    // Returns what has arrived so far, up to 256 bytes, and an empty string when there is nothing
    // or the read fails.
    std::string far_end_reads()
    {
        char buf[256];
        ssize_t n = ::read(fds[1], buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

    // The order matters: uart and bridge refer to the clock, and members are destroyed in reverse,
    // so the clock has to be declared first.
    sim::Clock clock;
    RecordingUart uart{clock};
    int fds[2] = {-1, -1};
    std::unique_ptr<SerialBridge> bridge;
};

TEST_F(BridgeOnVirtualTime, BytesFromThePortReachTheUartAsFramesTenBitTimesApart)
{
    // The length is given because the text holds a zero byte, at which a plain string constructor
    // would stop after two characters. 0xFF and 0x00 also show that bytes pass unchanged.
    const std::string in("S\xff\x00\x07", 4);
    ASSERT_EQ(::write(fds[1], in.data(), in.size()), 4);
    // Moves away from time 0, so that the frame times are shown to count from the look at the port
    // and not from the start of the clock.
    clock.advance(1000);
    sim::Ticks t0 = clock.now();
    poll_port();
    // Has to cover four frames, 4 * 5120 = 20480 ticks.
    clock.advance(sim::ms_to_ticks(5));
    ASSERT_EQ(uart.got.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(uart.got[i].byte, static_cast<uint8_t>(in[i]));
        EXPECT_EQ(uart.got[i].bit, 512u);
        // A frame is delivered at its end: the first at t0 + 5120, the fourth at t0 + 20480.
        EXPECT_EQ(uart.got[i].when, t0 + (i + 1) * 5120);
    }
    EXPECT_EQ(bridge->bytes_to_board(), 4u);
}

TEST_F(BridgeOnVirtualTime, OnlyFramesAtTheLinksRateGoOutOnThePort)
{
    bridge->on_frame(0x20, 512);
    bridge->on_frame(0x02, 1024);  // another divisor: garbage on a real line
    bridge->on_frame(0x05, 520);   // within the tolerance
    // The space is byte 0x20. The byte sent at 1024 ticks a bit is missing here and is the one
    // framing error counted below; 520 is about 1.6 % off 512 and passes.
    EXPECT_EQ(far_end_reads(), std::string(" \x05"));
    EXPECT_EQ(bridge->framing_errors(), 1u);
}

TEST_F(BridgeOnVirtualTime, HangUpEndsTheRunOnlyAfterTheBytesReadBeforeIt)
{
    // Data written before the close stays readable in the socket, so the bridge finds the two
    // bytes first and the end of the stream after them.
    ASSERT_EQ(::write(fds[1], "ab", 2), 2);
    ::close(fds[1]);
    fds[1] = -1;
    poll_port();
    EXPECT_TRUE(bridge->hung_up());
    EXPECT_NO_THROW(poll_port());  // "b" still waits for the wire
    // Time for both frames; with the queue empty, the next look at the port may end the run.
    clock.advance(2 * 5120);
    ASSERT_EQ(uart.got.size(), 2u);
    EXPECT_EQ(uart.got[1].byte, 'b');
    EXPECT_THROW(poll_port(), sim::Stop);
}

TEST_F(BridgeOnVirtualTime, TimeLimitEndsTheRun)
{
    bridge->set_time_limit(sim::ms_to_ticks(10));
    // The same look at the port passes at 0 ms and throws at 10 ms: reaching the limit is enough.
    EXPECT_NO_THROW(poll_port());
    clock.advance(sim::ms_to_ticks(10));
    EXPECT_THROW(poll_port(), sim::Stop);
}

// ---- when a capture's file is closed --------------------------------------

struct WatchCase {
    const char *name;
    std::string console;
    // The names expected from feeding console, in order; empty when no character may yield a name.
    std::vector<std::string> files;
};

// Takes the length from the compiler, so console texts keep their zero bytes, such as the one
// after B in kColour.
std::string operator""_s(const char *s, size_t n) { return std::string(s, n); }

class CaptureWatcherCases : public ::testing::TestWithParam<WatchCase> {};

TEST_P(CaptureWatcherCases, NamesEachFileOnTheCharacterThatClosesIt)
{
    const auto &c = GetParam();
    CaptureWatcher w;
    std::vector<std::string> named;
    for (size_t i = 0; i < c.console.size(); ++i) {
        // The text goes in one character at a time, as the console produces it, so that the test
        // sees on which character the name comes out.
        if (auto n = w.feed(c.console[i])) {
            named.push_back(*n);
            // Closed by the main loop's "\nA\n" that follows the writer.
            EXPECT_EQ(c.console.substr(i - 2, 3), "\nA\n") << *n;
            // No further "\nA\n" may follow exactly when the last expected name is out. In kCsvA
            // the layout byte makes an early one: a name given there would leave another to come
            // with the count already full, and the two sides would differ.
            EXPECT_EQ(c.console.find("\nA\n", i + 1) == std::string::npos, named.size() == c.files.size());
        }
    }
    EXPECT_EQ(named, c.files);
}

// The number in the announcement becomes the file name, padded to seven digits: 3 gives
// w0000003.bmp. The text serves both on its own and as the first of two captures in a row.
const std::string kColour = "S\xff\nB\x00\nC\nColor -> 3\n\nSD-MEM\n1 2 3 4 5 \x07 6 x7 8 \nA\n"_s;
const std::string kCsvA = "S\xff\nB\x02\nC\nCSV -> 4\nA\n11\n12\n13\n14\nA\n"_s;

// The cases with an empty list hold texts that look like a capture in part but must not name a
// file. The name of a case becomes the suffix of its test, so gtest needs it unique and without
// spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Console, CaptureWatcherCases,
    ::testing::Values(
        WatchCase{"ColourOnTheCard", kColour, {"w0000003.bmp"}},
        WatchCase{"BlackAndWhite", "S\xff\nB\x01\nC\nB/W -> 12\n\n5Y\n6\n7\nA\n"_s, {"w0000012.bmp"}},
        // The layout byte 'A' echoed right after the announcement makes a
        // "\nA\n" before the file is even open.
        WatchCase{"CsvWithLayoutByteA", kCsvA, {"w0000004.csv"}},
        WatchCase{"ParameterByteIsALineEnd", "\nC\nColor -> 9\n\nSD-MEM\n1 2 3 4 5 \n 6 x7 8 \nA\n"_s, {"w0000009.bmp"}},
        WatchCase{"TwoInARow", kColour + "junk" + kCsvA, {"w0000003.bmp", "w0000004.csv"}},
        WatchCase{"NoMedium", "S\xffNo MEM\n\nA\n"_s, {}},
        WatchCase{"UnknownType", "S\xff\nB\x03\nC\nA\n"_s, {}},
        WatchCase{"AnnouncementInsideEchoedNoise", "xColor -> 5\n\nA\n"_s, {}},
        WatchCase{"StartLineIsNoAnnouncement", "\n\nLPC2103-Dravonel:\n05.03.2012 14:07:09 -> 42\n\nA\n"_s, {}},
        // A name found taken at the open after all: the writer names the file.
        WatchCase{"TakenAfterAll", "\nC\nColor -> 3\n\nSD-MEM\n1 2 \nw0000003.bmp exists\n\nfile -> 4\n3 4 5 \x07 6 x7 8 \nA\n"_s,
                  {"w0000004.bmp"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The board's word that a capture got no file reaches the watcher; the
// next capture starts afresh.
TEST(CaptureWatcher, KnowsWhenTheBoardDiscardedTheCapture)
{
    CaptureWatcher w;
    std::optional<std::string> n;
    for (char c : "\nC\nColor -> 3\n\nSD-MEM\n1 2 \nno file could be created: capture discarded\n3 4 x7 8 \nA\n"_s)
        if (auto got = w.feed(c)) n = got;
    // The watcher still gives a name for a discarded capture, so a caller has to ask discarded()
    // before it looks for the file.
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(w.discarded());
    // Cleared so that the name of the first capture cannot satisfy the check on the second. The
    // watcher itself is kept on purpose: its discarded state has to go away by itself.
    n.reset();
    for (char c : kColour)
        if (auto got = w.feed(c)) n = got;
    EXPECT_EQ(n, "w0000003.bmp");
    EXPECT_FALSE(w.discarded());
}

struct SaveCase {
    const char *name;
    const char *file;  // on the card
    Bytes content;
    // Whether a file must be delivered. This can go with an error text, as for ShortSamples.
    bool saved;
    const char *error;  // part of the message, "" none
};

// Without it gtest prints a parameter as raw bytes of the struct in its messages.
std::ostream &operator<<(std::ostream &o, const SaveCase &c) { return o << c.name; }

class SaveChecks : public ::testing::TestWithParam<SaveCase> {};

// The smallest thing that passes for a picture: the board's header, then filler up to the exact
// file size. The resize keeps the header and fills only what follows.
Bytes picture_file()
{
    Bytes b(capture::kBmpHeader.begin(), capture::kBmpHeader.end());
    b.resize(capture::kBmpFileSize, 0x7F);
    return b;
}

Bytes text(const std::string &t) { return Bytes(t.begin(), t.end()); }

// What the bridge copies it checks: a picture of the board's size and
// header, samples in whole lines; anything else is not delivered, and a
// short CSV is delivered with a word that it is short.
TEST_P(SaveChecks, DeliversOnlyCaptures)
{
    const SaveCase &c = GetParam();
    Scratch s;
    std::string out;
    fs::path img = s / "card.img";
    // The size is in blocks of 1024 bytes, so this is a 64 MiB image; -C creates the file.
    ASSERT_EQ(shell("mkfs.fat -C -F 32 " + shell_quote(img.string()) + " 65536 >/dev/null", &out), 0) << out;
    systest::card_put(img, c.file, c.content);
    fs::create_directories(s / "out");
    std::string error;
    // The card holds the name in upper case, while the console, and so the caller of
    // save_capture(), uses lower case. The cast keeps tolower from getting a negative value.
    std::string lower = c.file;
    for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto written = save_capture(img.string(), "", lower, (s / "out").string(), error);
    EXPECT_EQ(!written.empty(), c.saved) << error;
    // An empty expected text is found in any string, so the case of no error needs the separate
    // check that follows.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (!*c.error) {
        EXPECT_EQ(error, "");
    }
    EXPECT_EQ(fs::exists(s / "out" / lower), c.saved);
    if (c.saved) {
        // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both contents on a mismatch.
        EXPECT_TRUE(read_file(s / "out" / lower) == c.content);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SaveChecks,
    ::testing::Values(SaveCase{"Picture", "W0000000.BMP", picture_file(), true, ""},
                      SaveCase{"OldSmallFile", "W0000000.BMP", text("an older picture, 24 b.."), false,
                               "24 bytes, not a picture"},
                      SaveCase{"PictureOfAnotherFormat", "W0000000.BMP", Bytes(capture::kBmpFileSize, 0x42), false,
                               "not the board's 640 x 480"},
                      SaveCase{"FullSamples", "W0000001.CSV", text([] {
                                   std::string t;
                                   // Two values a line and 16384 lines, the count that the message
                                   // for ShortSamples asks for.
                                   for (int i = 0; i < 16384; i++) t += "001;002\r\n";
                                   return t;
                               }()),
                               true, ""},
                      SaveCase{"ShortSamples", "W0000001.CSV", text("001;002;003;004\r\n255;254;253;252\r\n"), true,
                               "2 lines, not 16384"},
                      SaveCase{"NoValues", "W0000001.CSV", {}, false, "no values"},
                      SaveCase{"NotSamples", "W0000001.CSV", text("hello world\r\n"), false, "not"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the runner behind a pseudo-terminal ----------------------------------

// The runner as a child process: standard output on a pipe, standard error
// in a file, standard input not a terminal.
class Runner {
public:
    // Starts the simulator with fork and exec. The parent gives up its copy of the pipe's write
    // end, so that the child's exit ends the stream.
    Runner(const std::vector<std::string> &args, const fs::path &errors)
    {
        int out[2];
        // Close-on-exec keeps the pipe's own descriptors out of the simulator; the copy made by
        // dup2 does not inherit the flag, so standard output survives the exec.
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            // Created even if nothing is written, so the tests can read it and compare it with an
            // empty file.
            int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            dup2(err, 2);
            int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            dup2(null, 0);
            std::vector<char *> argv{const_cast<char *>(ADAPTER_SIM)};
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            // execv finds the end of the arguments by this null pointer.
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv failed. _exit skips the exit handlers and stream buffers
            // that the child copied from the test process.
            _exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~Runner()
    {
        // pid_ is -1 after wait() or a failed fork, and kill(-1) would signal every process the
        // user may reach.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    int out_fd() const { return out_; }
    // Waits for the runner to end by itself, then collects the rest of its output. To be called
    // once, and with little output still to come: nothing empties the pipe during the wait.
    int wait()
    {
        int st = 0;
        waitpid(pid_, &st, 0);
        // The process is reaped and its number may be given to another one, so the destructor must
        // not signal it.
        pid_ = -1;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        // -1 stands for an end by a signal, which no expected status matches.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string text;  // its standard output so far

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// The test as the instrument: sends the head of a capture unprompted and
// each further 2040-byte block after a space, as the real one does.
class PlayedInstrument {
public:
    PlayedInstrument(Pty &pty, Runner &runner) : pty_(pty), runner_(runner) {}

    // Reads the pty and the runner's output until `done` or the deadline
    // (a guard against hanging, not a timing check).
    bool pump_until(const std::function<bool()> &done, int seconds = 120)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        // The condition is tested before the deadline, so one that already holds gives true
        // without reading anything.
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Both are watched and emptied together: a runner whose standard output nobody reads
            // would block on the full pipe and stop serving the link. The 200 ms limit on the wait
            // brings the loop back to the deadline when nothing arrives.
            pollfd fds[2] = {{pty_.master, POLLIN, 0}, {runner_.out_fd(), POLLIN, 0}};
            ::poll(fds, 2, 200);
            char buf[4096];
            ssize_t n;
            while ((n = ::read(pty_.master, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
            while ((n = ::read(runner_.out_fd(), buf, sizeof buf)) > 0) runner_.text.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // The board is ready once its start banner has been followed by "\nA\n".
    bool await_ready()
    {
        return pump_until([&] {
            auto b = runner_.text.find("LPC2103-Dravonel:");
            // Searched from the banner onwards, so an earlier "\nA\n" does not count.
            return b != std::string::npos && runner_.text.find("\nA\n", b) != std::string::npos;
        });
    }

    // Counts from the start of the run, over all captures, so play() works with the difference
    // from its own starting count.
    size_t spaces() const { return static_cast<size_t>(std::count(received.begin(), received.end(), ' ')); }

    // The master is non-blocking and may take just part of the data. When it takes none, the loop
    // waits for room and tries again with what is left.
    void write_all(const uint8_t *p, size_t n)
    {
        while (n > 0) {
            ssize_t w = ::write(pty_.master, p, n);
            if (w > 0) {
                p += w;
                n -= static_cast<size_t>(w);
            } else {
                pollfd f{pty_.master, POLLOUT, 0};
                ::poll(&f, 1, 200);
            }
        }
    }

    // Plays one capture; false when the board stopped asking.
    bool play(const Bytes &cap)
    {
        // Looks for the bytes 'S' and 0xFF that begin the capture proper. They must be present:
        // the payload starts three bytes further on, after the type byte, and would otherwise
        // begin past the end.
        size_t marker = 0;
        while (marker + 1 < cap.size() && !(cap[marker] == 'S' && cap[marker + 1] == 0xFF)) ++marker;
        Bytes payload(cap.begin() + static_cast<long>(marker) + 3, cap.end());
        size_t first_space = spaces();
        // The total count of spaces at which this capture is fully acknowledged, taken from the
        // pacing points of its type and payload.
        size_t expected = first_space + capture::pacing_points(cap[marker + 2], payload).size();
        // The head runs up to and including the first payload byte; with the marker at 0 that is 4
        // bytes, and the blocks start at 4, 2044, 4084 and so on. used counts the requests already
        // answered.
        size_t pos = std::min(cap.size(), marker + 4), used = first_space;
        write_all(cap.data(), pos);
        while (pos < cap.size()) {
            // Each space pays for one block. Spaces that came in early are kept in the count and
            // used one at a time, so no request is answered twice.
            if (!pump_until([&] { return spaces() > used; })) return false;
            ++used;
            size_t n = std::min(capture::kPacingBlock, cap.size() - pos);
            write_all(cap.data() + pos, n);
            pos += n;
        }
        // The requests still due: after the last block, at most one.
        return pump_until([&] { return spaces() >= expected; });
    }

    std::string received;  // what the board sent on the link

private:
    Pty &pty_;
    Runner &runner_;
};

// Runs the real simulator on a pty with captures made once for the whole suite. The inputs are
// read and not changed by the tests; each test keeps its card and output in a scratch directory of
// its own.
class BridgedRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The process id keeps test processes that run side by side out of each other's files.
        inputs_ = new fs::path(fs::temp_directory_path() / ("adapter-bridge-inputs-" + std::to_string(getpid())));
        fs::create_directories(*inputs_);
        auto in = [](const char *n) { return shell_quote((*inputs_ / n).string()); };
        std::string out;
        // The order counts: each encode step reads what the pattern step before it wrote. 32768
        // samples in 2 columns give the 16384 lines of a full CSV.
        for (const std::string &cmd :
             {shell_quote(ADAPTER_PATTERN) + " colour " + in("colour.png"),
              shell_quote(ADAPTER_ENCODE) + " colour " + in("colour.png") + " --param 7 -o " + in("colour.cap"),
              shell_quote(ADAPTER_PATTERN) + " samples " + in("samples.txt") + " --count 32768",
              shell_quote(ADAPTER_ENCODE) + " samples " + in("samples.txt") + " --columns 2 -o " + in("samples.cap")})
            ASSERT_EQ(shell(cmd, &out), 0) << cmd << ": " << out;
    }
    static void TearDownTestSuite()
    {
        fs::remove_all(*inputs_);
        delete inputs_;
    }
    static fs::path input(const char *n) { return *inputs_ / n; }
    static fs::path *inputs_;
};
fs::path *BridgedRun::inputs_ = nullptr;

TEST_F(BridgedRun, CapturesThroughAPtyBecomeTheFilesOfARunFromCaptureFiles)
{
    Scratch s;
    std::string out;
    // The reference: the same captures played by the instrument model.
    ASSERT_EQ(shell("mkfs.fat -C -F 32 " + shell_quote((s / "ref.img").string()) + " 262144", &out), 0) << out;
    ASSERT_EQ(shell(shell_quote(ADAPTER_SIM) + " --quiet --console /dev/null --card " + shell_quote((s / "ref.img").string()) +
                        " --capture " + shell_quote(input("colour.cap").string()) + " --capture " +
                        shell_quote(input("samples.cap").string()) + " --out " + shell_quote((s / "ref").string()),
                    &out),
              0)
        << out;

    // Declared before the runner, so that on an early return the runner is killed first and the
    // pty closed after it.
    Pty pty;
    fs::path live = s / "live";
    Runner runner({"--serial", pty.slave, "--out", live.string()}, s / "stderr.txt");
    PlayedInstrument ins(pty, runner);
    ASSERT_TRUE(ins.await_ready()) << runner.text;

    ASSERT_TRUE(ins.play(read_file(input("colour.cap")))) << "colour: " << ins.spaces() << " spaces";
    ASSERT_TRUE(ins.play(read_file(input("samples.cap")))) << "samples: " << ins.spaces() << " spaces";
    const std::string bmp = "saved " + (live / "w0000000.bmp").string() + "\n";
    const std::string csv = "saved " + (live / "w0000001.csv").string() + "\n";
    // The CSV comes second, so once its line is there the picture's line must be there as well,
    // and can be checked without waiting.
    ASSERT_TRUE(ins.pump_until([&] { return runner.text.find(csv) != std::string::npos; })) << runner.text;
    EXPECT_NE(runner.text.find(bmp), std::string::npos);

    pty.close();  // the instrument goes away: the runner ends
    EXPECT_EQ(runner.wait(), 0);
    EXPECT_EQ(read_file(s / "stderr.txt"), Bytes{});

    // Only pacing spaces came back, one per block asked for.
    EXPECT_EQ(ins.received, std::string(ins.spaces(), ' '));
    Bytes colour = read_file(input("colour.cap")), samples = read_file(input("samples.cap"));
    // The type bytes are 0 for colour and 2 for samples. The payload starts after the three bytes
    // of marker and type, which stand at the very start of these files.
    EXPECT_EQ(ins.spaces(), capture::pacing_points(0, Bytes(colour.begin() + 3, colour.end())).size() +
                                capture::pacing_points(2, Bytes(samples.begin() + 3, samples.end())).size());

    Bytes got_bmp = read_file(live / "w0000000.bmp");
    EXPECT_EQ(got_bmp.size(), capture::kBmpFileSize);
    // The same capture under two spellings: the card keeps upper case names, the bridge delivers
    // lower case ones.
    EXPECT_TRUE(got_bmp == read_file(s / "ref" / "W0000000.BMP"));
    EXPECT_TRUE(read_file(live / "w0000001.csv") == read_file(s / "ref" / "W0000001.CSV"));
    // The preview shows the picture.
    toolcommon::Image a, b;
    std::string why;
    ASSERT_TRUE(toolcommon::load_image((live / "w0000000.bmp").string(), a, &why)) << why;
    ASSERT_TRUE(toolcommon::load_image((live / "w0000000.png").string(), b, &why)) << why;
    // Compared as pixels, since the two files differ in format.
    EXPECT_TRUE(a.rgb() == b.rgb());
    // The whole directory: a preview for the picture, none for the samples, and no temporary file
    // left over.
    EXPECT_EQ(listing(live), (std::set<std::string>{"w0000000.bmp", "w0000000.png", "w0000001.csv"}));
}

// A kept card holding an unrelated W0000000.BMP: the capture goes to the
// next number, and the bridge delivers that file, not the old one.
TEST_F(BridgedRun, KeptCardWithAnOldFileDeliversTheNewCapture)
{
    Scratch s;
    std::string out;
    fs::path img = s / "card.img";
    ASSERT_EQ(shell("mkfs.fat -C -F 32 " + shell_quote(img.string()) + " 65536 >/dev/null", &out), 0) << out;
    // Occupies number 0 with 24 bytes that are not a picture, so the board has to take number 1.
    systest::card_put(img, "W0000000.BMP", text("an older picture, 24 b.."));
    Pty pty;
    fs::path live = s / "live";
    Runner runner({"--serial", pty.slave, "--card", img.string(), "--out", live.string()}, s / "stderr.txt");
    PlayedInstrument ins(pty, runner);
    ASSERT_TRUE(ins.await_ready()) << runner.text;
    ASSERT_TRUE(ins.play(read_file(input("colour.cap"))));
    const std::string saved = "saved " + (live / "w0000001.bmp").string() + "\n";
    ASSERT_TRUE(ins.pump_until([&] { return runner.text.find(saved) != std::string::npos; })) << runner.text;
    pty.close();
    EXPECT_EQ(runner.wait(), 0);
    Bytes colour = read_file(input("colour.cap"));
    // Checked against the capture decoded directly, which needs no reference run.
    EXPECT_TRUE(read_file(live / "w0000001.bmp") == capture::decode_colour_bmp(Bytes(colour.begin() + 3, colour.end())));
    EXPECT_FALSE(fs::exists(live / "w0000000.bmp"));
    EXPECT_EQ(read_file(s / "stderr.txt"), Bytes{});
}

// The instrument goes away in the middle of a capture: the board completes
// the file after its silence time-out, the file is saved and marked
// incomplete, and the runner says what happened to it.
TEST_F(BridgedRun, HangUpMidCaptureSavesTheCompletedFileMarkedIncomplete)
{
    Scratch s;
    Pty pty;
    fs::path live = s / "live";
    Runner runner({"--serial", pty.slave, "--out", live.string()}, s / "stderr.txt");
    PlayedInstrument ins(pty, runner);
    ASSERT_TRUE(ins.await_ready()) << runner.text;
    Bytes cap = read_file(input("colour.cap"));
    ins.write_all(cap.data(), 3000);  // head and the first block, then no more
    // The space proves that the board is inside the capture; a hang-up before that might find it
    // still idle.
    ASSERT_TRUE(ins.pump_until([&] { return ins.spaces() >= 1; })) << runner.text;
    pty.close();
    // A hang-up is a normal end for the runner, even in the middle of a capture.
    EXPECT_EQ(runner.wait(), 0);
    // Left open after the colon, so the test does not depend on the reason given there.
    std::string saved = "saved " + (live / "w0000000.bmp").string() + " (incomplete: ";
    EXPECT_NE(runner.text.find(saved), std::string::npos) << runner.text;
    Bytes err = read_file(s / "stderr.txt");
    std::string said(err.begin(), err.end());
    EXPECT_NE(said.find("hung up during w0000000.bmp"), std::string::npos) << said;
    // One line end means one line: the hang-up is reported once and nothing else is.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // Full size although about 3000 bytes were sent: the board fills up the file.
    EXPECT_EQ(read_file(live / "w0000000.bmp").size(), capture::kBmpFileSize);
}

// ---- refusals ---------------------------------------------------------------

struct Refusal {
    const char *name;
    std::vector<std::string> args;  // @S: scratch directory, @PTY: a live pty
    const char *names;              // what the message must name
};

class RunnerRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(RunnerRefuses, WithOneLineAndStatus2AndWritesNothing)
{
    Scratch s;
    Pty pty;
    std::ofstream(s / "plain.txt") << "not a port\n";
    // Taken after plain.txt was written, so that file is part of both listings.
    auto before = listing(s.path());
    std::string cmd = shell_quote(ADAPTER_SIM);
    // A copy, as the placeholders are replaced in it. @S counts at the start of an argument, @PTY
    // as the whole of it.
    for (std::string a : GetParam().args) {
        if (a.rfind("@S", 0) == 0) a = s.path().string() + a.substr(2);
        if (a == "@PTY") a = pty.slave;
        cmd += " " + shell_quote(a);
    }
    std::string err;
    // The order of the redirections matters: standard error goes to the captured stream first, and
    // standard output is then dropped. The other way round both would be lost.
    int st = shell("(" + cmd + " 2>&1 >/dev/null)", &err);
    EXPECT_EQ(st, 2) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    std::string names = GetParam().names;
    if (names.rfind("@S", 0) == 0) names = s.path().string() + names.substr(2);
    EXPECT_NE(err.find(names), std::string::npos) << err;
    // Not even the directory given with --out may have been created.
    EXPECT_EQ(listing(s.path()), before);
}

// The cases with @PTY have a port that works, so the refusal has to come from the other option.
INSTANTIATE_TEST_SUITE_P(
    Serial, RunnerRefuses,
    ::testing::Values(
        Refusal{"MissingDevice", {"--serial", "@S/ttyNONE", "--out", "@S/out"}, "@S/ttyNONE"},
        Refusal{"NotATerminal", {"--serial", "@S/plain.txt", "--out", "@S/out"}, "@S/plain.txt"},
        Refusal{"NoDevice", {"--serial"}, "--serial"},
        Refusal{"WithCaptureFiles", {"--serial", "@PTY", "--capture", "@S/plain.txt", "--out", "@S/out"}, "--capture"},
        Refusal{"MissingCard", {"--serial", "@PTY", "--card", "@S/none.img", "--out", "@S/out"}, "@S/none.img"},
        Refusal{"ConsoleNotWritable", {"--serial", "@PTY", "--out", "@S/out", "--console", "@S/no/dir/c.txt"},
                "@S/no/dir/c.txt"},
        Refusal{"BadTimeLimit", {"--serial", "@PTY", "--time-limit", "soon"}, "--time-limit"}),
    [](const auto &info) { return std::string(info.param.name); });

// 65536 is one more than the largest port number. AddressNotHere passes a well-formed address from
// the block reserved for documentation, so the refusal comes from the bind and not from parsing.
INSTANTIATE_TEST_SUITE_P(
    Panel, RunnerRefuses,
    ::testing::Values(Refusal{"PortNotANumber", {"--panel", "http", "--out", "@S/out"}, "--panel"},
                      Refusal{"PortTooLarge", {"--panel", "65536", "--out", "@S/out"}, "--panel"},
                      Refusal{"BindWithoutPanel", {"--panel-bind", "0.0.0.0", "--out", "@S/out"}, "--panel-bind"},
                      Refusal{"WithSerial", {"--panel", "0", "--serial", "@PTY", "--out", "@S/out"}, "--serial"},
                      Refusal{"AddressNotHere", {"--panel", "0", "--panel-bind", "192.0.2.1", "--out", "@S/out"},
                              "192.0.2.1"}),
    [](const auto &info) { return std::string(info.param.name); });

struct FlashCase {
    const char *name;
    // NAME=value words for env, inserted without quotes so that several of them stay separate
    // words. The port is quoted, and left out altogether when empty.
    std::string env;   // @S: scratch directory
    std::string port;
    int status;
    std::string says;
};

class Flash : public ::testing::TestWithParam<FlashCase> {};

// Never reaches a board: every case refuses, or runs `echo` in place of
// lpc21isp to show the command line.
TEST_P(Flash, RefusesClearlyOrNamesTheImagePortRateAndCrystal)
{
    Scratch s;
    std::ofstream(s / "plain.txt") << "x\n";
    std::ofstream(s / "firmware.hex") << ":00000001FF\n";
    auto sub = [&](std::string t) {
        // Replaces every @S, wherever it stands. The scratch path must not contain @S itself, or
        // the loop would not end.
        for (size_t at; (at = t.find("@S")) != std::string::npos;) t.replace(at, 2, s.path().string());
        return t;
    };
    const auto &c = GetParam();
    std::string out;
    // PORT is removed from the environment, since a value inherited from the caller would defeat
    // the case without a port.
    int st = shell("env -u PORT " + sub(c.env) + " " + shell_quote(std::string(ADAPTER_SOURCE_DIR) + "/scripts/flash") +
                       (c.port.empty() ? "" : " " + shell_quote(sub(c.port))),
                   &out);
    EXPECT_EQ(st, c.status) << out;
    EXPECT_NE(out.find(sub(c.says)), std::string::npos) << out;
}

// The last two cases use /dev/null as a device that exists, to get past the checks on the port to
// the image and the command line.
INSTANTIATE_TEST_SUITE_P(
    Script, Flash,
    ::testing::Values(FlashCase{"NoPort", "", "", 2, "make flash PORT=/dev/ttyUSB0"},
                      FlashCase{"PortMissing", "", "/dev/ttyNONE-adapter", 2, "/dev/ttyNONE-adapter does not exist"},
                      FlashCase{"PortIsAFile", "", "@S/plain.txt", 2, "not a serial port"},
                      FlashCase{"ImageMissing", "HEX=@S/none.hex", "/dev/null", 2, "run make arm first"},
                      FlashCase{"CommandLine", "HEX=@S/firmware.hex LPC21ISP=echo", "/dev/null", 0,
                                "-hex @S/firmware.hex /dev/null 115200 14746"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
