/*
 * Joins the virtual board's UART0 to a real port and turns finished captures into files on the PC.
 * SerialSession::open prepares the line, the medium and the terminal; attach then puts a
 * SerialBridge on the board's clock, and its recurring pacing event does the reading, the sleeping
 * and the retries of writes. Port bytes wait in one queue until pump has framed them in virtual
 * time, while board bytes wait in another until the port accepts them. Console characters take a
 * separate path: CaptureWatcher names a file once it is closed, and save_capture copies and checks
 * it. The bridge refers to the board's clock, so detach must run before the board goes.
 */
#include "serial_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cstring>
#include <filesystem>

#include "board.h"
#include "lpc2103/uart.h"
#include "options.h"
#include "outputs.h"
#include "preview.h"
#include "volume.h"

namespace fs = std::filesystem;

// ---- the port ------------------------------------------------------------

std::unique_ptr<SerialLine> SerialLine::open(const std::string &path, std::string &error)
{
    // O_NOCTTY keeps the port from becoming the controlling terminal. O_NONBLOCK keeps the open
    // from waiting for a carrier, and read_port relies on it to come back once the port is
    // drained.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = "--serial: cannot open '" + path + "': " + std::strerror(errno) +
                (errno == EACCES ? " (join the dialout group or pick another port)" : " (name an existing serial port)");
        return nullptr;
    }
    // This call serves twice: it fails on anything that is not a terminal, and it captures the
    // settings that the destructor puts back.
    termios saved{};
    if (tcgetattr(fd, &saved) != 0) {
        error = "--serial: '" + path + "' is not a serial port or terminal (name one such as /dev/ttyUSB0)";
        ::close(fd);
        return nullptr;
    }
    termios t = saved;
    cfmakeraw(&t);
    // cfmakeraw leaves the stop bits and hardware flow control as it finds them, so a port last
    // used with other settings needs these cleared by hand. CLOCAL makes the line ignore the modem
    // control signals, so a three-wire cable works.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        error = "--serial: cannot set '" + path + "' to 115200 8N1: " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // From here the object owns the descriptor and its destructor closes it; the failure paths
    // above had to close it themselves.
    std::unique_ptr<SerialLine> line(new SerialLine(fd, saved));
    line->path_ = path;
    return line;
}

std::unique_ptr<SerialLine> SerialLine::open_pty(std::string &error)
{
    int fd = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave has a usable name only after both grantpt and unlockpt have succeeded; a failure
    // at any step of the chain ends in the same null name.
    const char *name = fd >= 0 && grantpt(fd) == 0 && unlockpt(fd) == 0 ? ptsname(fd) : nullptr;
    if (!name) {
        error = std::string("--serial pty: cannot make a pseudo-terminal: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    // ptsname returns a static buffer that a later call may overwrite, so the name is copied at
    // once.
    std::string path = name;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Without this the tools started through the shell during a session would inherit the master
    // side and could hold the pseudo-terminal open.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Raw from the start, so that nothing is echoed or translated before
    // the host sets the line up itself.
    int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (slave >= 0) {
        termios t{};
        if (tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            cfsetispeed(&t, B115200);
            cfsetospeed(&t, B115200);
            tcsetattr(slave, TCSANOW, &t);
        }
        ::close(slave);
    }
    termios saved{};
    tcgetattr(fd, &saved);
    std::unique_ptr<SerialLine> line(new SerialLine(fd, saved));
    line->path_ = path;
    line->own_pty_ = true;
    return line;
}

SerialLine::~SerialLine()
{
    tcsetattr(fd_, TCSANOW, &saved_);
    ::close(fd_);
}

TerminalKeys::TerminalKeys()
{
    // When this returns early, active_ stays false: fd() then gives -1, no keys are polled, and
    // the destructor leaves the terminal alone.
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
}

TerminalKeys::~TerminalKeys()
{
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

namespace {
// A signal handler may do very little, so it only sets this flag; pace() looks at it and ends the
// run from ordinary code.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_stop_signal(int) { g_stop = 1; }
}  // namespace

void install_stop_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a sleeping poll wakes up
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool stop_signalled() { return g_stop != 0; }

// ---- the bridge ----------------------------------------------------------

SerialBridge::SerialBridge(sim::Clock &clock, sim::SerialPort &uart0, int port_fd)
    : clock_(clock), port_(uart0), fd_(port_fd)
{
}

// Both scheduled callbacks capture this, so they are cancelled here; left on the clock, they would
// run on a destroyed bridge. The clock must still exist at this point.
SerialBridge::~SerialBridge()
{
    clock_.cancel(pace_event_);
    clock_.cancel(frame_event_);
}

void SerialBridge::set_keys(int key_fd, std::function<void(int)> press)
{
    key_fd_ = key_fd;
    press_ = std::move(press);
}

void SerialBridge::start()
{
    pace_event_ = clock_.at(clock_.now(), [this] { pace(); });
}

// May be called while a frame is under way: pump then returns at once, and the end of that frame
// takes up the new bytes.
void SerialBridge::inject(const uint8_t *bytes, size_t n)
{
    in_.insert(in_.end(), bytes, bytes + n);
    pump();
}

// Keeps at most one frame in flight. A frame is a start bit, eight data bits and a stop bit, so a
// byte arrives 10 * 512 = 5120 ticks after it is taken from the queue, and three queued bytes
// arrive at 5120, 10240 and 15360. sending_ has to be cleared before the callback calls pump
// again, or the queue would stall.
void SerialBridge::pump()
{
    if (sending_ || in_.empty()) return;
    uint8_t byte = in_.front();
    in_.pop_front();
    sending_ = true;
    frame_event_ = clock_.after(10 * kBit, [this, byte] {
        frame_event_ = 0;
        sending_ = false;
        ++to_board_;
        port_.receive_frame(byte, kBit);
        pump();
    });
}

void SerialBridge::on_frame(uint8_t byte, sim::Ticks bit_time)
{
    if (!sim::serial_rates_match(bit_time, kBit)) {
        ++framing_errors_;
        return;
    }
    ++from_board_;
    out_.push_back(static_cast<char>(byte));
    flush_out();
}

// A partial write removes only the bytes taken, so the rest goes out later in order. A full port
// leaves them queued for the next pacing event; any other failure marks the port as hung up, and
// nothing more is written.
void SerialBridge::flush_out()
{
    while (!out_.empty() && !hung_up_) {
        ssize_t n = ::write(fd_, out_.data(), out_.size());
        if (n > 0) {
            out_.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;  // the next pacing event tries again
        } else {
            hung_up_ = true;
        }
    }
}

void SerialBridge::read_port()
{
    std::array<uint8_t, 4096> buf;
    for (;;) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n > 0) {
            inject(buf.data(), static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A terminal in raw mode without VMIN reads 0 when it has nothing;
        // only poll's hang-up tells that the other end is gone.
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return;
        hung_up_ = true;  // EIO and the like
        return;
    }
}

void SerialBridge::read_keys()
{
    char buf[64];
    ssize_t n = ::read(key_fd_, buf, sizeof buf);
    // Zero bytes after poll reported input means the end of it. Dropping the descriptor keeps poll
    // from waking at once for it on each later call.
    if (n == 0) key_fd_ = -1;
    for (ssize_t i = 0; i < n; ++i)
        if (buf[i] >= '1' && buf[i] <= '3' && press_) press_(buf[i] - '0');
}

void SerialBridge::poll_once(int timeout_ms)
{
    pollfd fds[2] = {{fd_, POLLIN, 0}, {key_fd_, POLLIN, 0}};
    nfds_t n = key_fd_ >= 0 ? 2 : 1;
    int r = ::poll(fds, n, timeout_ms);
    if (r <= 0) return;  // nothing, or a signal
    // Waiting bytes are read before the hang-up is recorded, so the last data sent by a departing
    // host still reaches the queue. Once hung_up_ is set the port is not read again.
    if (!hung_up_ && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        read_port();
        if (fds[0].revents & (POLLHUP | POLLERR)) hung_up_ = true;
    }
    if (n == 2 && (fds[1].revents & (POLLIN | POLLHUP))) read_keys();
}

void SerialBridge::pace()
{
    using namespace std::chrono;
    pace_event_ = 0;
    if (stop_signalled()) throw sim::Stop{"stopped by a signal", sim::StopKind::Signal};
    if (limit_ && clock_.now() >= *limit_) throw sim::Stop{"time limit reached", sim::StopKind::SessionLimit};
    // A hang-up counts only when the queue is empty and the last frame has been delivered, so the
    // board gets each byte that was read.
    if (hung_up_ && in_.empty() && !sending_) {
        if (busy_ && busy_()) {
            // The capture in flight: the board completes it after its
            // silence time-out, in virtual time.
            finishing_ = true;
            // With the wall clock off, the code at the end of this function no longer schedules
            // the next event, so this branch does it itself. It repeats every kPace until busy_
            // reports the file closed, and the next event then throws the hang-up.
            wall_clock_ = false;
            pace_event_ = clock_.after(kPace, [this] { pace(); });
            return;
        }
        throw sim::Stop{"the serial port hung up", sim::StopKind::HangUp};
    }

    if (wall_clock_) {
        auto wall = steady_clock::now();
        // The first pacing event ties a wall time to a virtual time. Targets are computed from
        // that pair and not from the previous event, so rounding errors do not add up.
        if (!anchored_) {
            anchored_ = true;
            wall0_ = wall;
            virt0_ = clock_.now();
        }
        auto target = wall0_ + nanoseconds(static_cast<int64_t>(sim::ticks_to_ms(clock_.now() - virt0_) * 1e6));
        do {
            // Rounds the wait up to whole milliseconds: 3.2 ms left gives 4, exactly 3 ms gives 3.
            // Rounding down would turn the last fraction into a zero time-out and a busy loop. The
            // port is polled at least once even when the target has already passed.
            auto left = duration_cast<milliseconds>(target - wall + milliseconds(1) - nanoseconds(1));
            poll_once(left.count() > 0 ? static_cast<int>(left.count()) : 0);
            // A signal cuts poll short, so the flag is tested here too; otherwise the loop would
            // go on sleeping until the target.
            if (stop_signalled()) throw sim::Stop{"stopped by a signal", sim::StopKind::Signal};
            wall = steady_clock::now();
        } while (wall < target);
        // When the board falls behind (a long stretch of work), the wall
        // clock is not chased afterwards: time goes on from here.
        if (wall - target > milliseconds(200)) wall0_ += wall - target;
    } else {
        poll_once(0);
    }
    // Retries what an earlier write left behind because the port was full, even if the board sends
    // nothing more.
    flush_out();
    if (wall_clock_) pace_event_ = clock_.after(kPace, [this] { pace(); });
}

// ---- closed captures -----------------------------------------------------

std::optional<std::string> CaptureWatcher::feed(char c)
{
    // Two states: with no file pending, whole lines are searched for an announcement; with one
    // pending, characters are searched for the close, and the lines between for remarks about the
    // file.
    if (!pending_.empty()) {
        if (skip_ > 0) {
            --skip_;
        } else {
            if (c != '\n') {
                if (line_.size() < 80) line_.push_back(c);
            } else {
                if (line_ == "no file could be created: capture discarded") discarded_ = true;
                for (const char *why : {"stopped arriving", "cut short", "incomplete"})
                    if (line_.find(why) != std::string::npos) incomplete_ = line_;
                // The lead has 8 characters, so these sizes allow one to seven digits. For "file
                // -> 12" the size is 10, which gives five zeros before "12"; the old extension,
                // from position 8 of the pending name, is kept: "w0000012.bmp".
                if (line_.rfind("file -> ", 0) == 0 && line_.size() > 8 && line_.size() < 16 &&
                    line_.find_first_not_of("0123456789", 8) == std::string::npos)
                    pending_ = "w" + std::string(15 - line_.size(), '0') + line_.substr(8) + pending_.substr(8);
                line_.clear();
            }
            // A sliding window of the last three characters. The newline that ended the
            // announcement is not in it, so the closing "A" needs a newline of its own before it.
            tail_.push_back(c);
            if (tail_.size() > 3) tail_.erase(0, 1);
            if (tail_ == "\nA\n") {
                // discarded_ and incomplete_ are left as they are, because the caller asks for
                // them after this return; the next announcement clears them.
                std::string name = pending_;
                pending_.clear();
                tail_.clear();
                line_.clear();
                return name;
            }
        }
        return std::nullopt;
    }
    if (c != '\n') {
        // The cap bounds memory on endless lines. The longest valid announcement has 19
        // characters, so a line cut at 40 cannot pass for one.
        if (line_.size() < 40) line_.push_back(c);
        return std::nullopt;
    }
    static const std::pair<const char *, const char *> kAnnounce[] = {
        {"Color -> ", "bmp"}, {"B/W -> ", "bmp"}, {"CSV -> ", "csv"}};
    for (const auto &[lead, ext] : kAnnounce) {
        std::string l = lead;
        // Between one and ten digits must follow the lead. "CSV -> 12" becomes "w0000012.csv".
        if (line_.rfind(l, 0) != 0 || line_.size() == l.size() || line_.size() > l.size() + 10) continue;
        std::string digits = line_.substr(l.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        char name[32];
        std::snprintf(name, sizeof name, "w%07lu.%s", std::strtoul(digits.c_str(), nullptr, 10), ext);
        pending_ = name;
        incomplete_.clear();
        skip_ = std::string(ext) == "csv" ? 1 : 0;
        discarded_ = false;
        tail_.clear();
    }
    line_.clear();
    return std::nullopt;
}

namespace {

// A command with its standard error in `out` too, trailing line ends cut.
int shell(const std::string &cmd, std::string &out)
{
    int st = run_capture(cmd + " 2>&1", out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return st;
}

std::string upper(std::string s)
{
    // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
    // char can hold.
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

namespace {

// Why the file at `path` is not a capture as the board writes it ("" when it
// is one): a picture is the board's 640 x 480, 24-bit BMP of 921,654 bytes;
// samples are whole lines of two or four three-digit values.
std::string capture_file_fault(const fs::path &path, const std::string &name)
{
    // A file that cannot be opened reads as empty and so is reported as a fault below.
    std::ifstream in(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto le = [&](size_t o) {
        return uint32_t(uint8_t(b[o])) | uint32_t(uint8_t(b[o + 1])) << 8 | uint32_t(uint8_t(b[o + 2])) << 16 |
               uint32_t(uint8_t(b[o + 3])) << 24;
    };
    if (fs::path(name).extension() == ".bmp") {
        // 640 * 480 * 3 bytes of pixels plus 54 of header make 921,654. This test comes first
        // because le() indexes the header without checking the length.
        if (b.size() != 921654) return std::to_string(b.size()) + " bytes, not a picture (921,654 bytes)";
        // 0xFFFFFE20 is -480 as a 32-bit two's complement number; a negative height marks a BMP
        // stored from the top row down.
        if (b.compare(0, 2, "BM") != 0 || le(10) != 54 || le(18) != 640 || le(22) != 0xFFFFFE20u ||
            (le(28) & 0xFFFF) != 24)
            return "not the board's 640 x 480, 24-bit BMP";
        return "";
    }
    if (b.empty()) return "no values (the capture stopped before any arrived)";
    // Two values with their separator, CR and LF take 9 bytes, four take 17. A size such as 153
    // divides by both, so the separators decide: byte 7 is ';' in a long line but CR in a short
    // one.
    size_t line = b.size() % 17 == 0 && b.size() >= 17 && b[3] == ';' && b[7] == ';' ? 17 : 9;
    if (b.size() % line != 0) return std::to_string(b.size()) + " bytes, not whole lines of samples";
    for (size_t i = 0; i < b.size(); i++) {
        size_t at = i % line;
        // The line end is tested before the separators, because its CR sits at position 7 or 15,
        // where the "every fourth byte" rule would demand a ';'. Zero stands for a digit.
        char want = at == line - 2 ? '\r' : at == line - 1 ? '\n' : at % 4 == 3 ? ';' : 0;
        if (want ? b[i] != want : (b[i] < '0' || b[i] > '9'))
            return "not lines of samples (byte " + std::to_string(i) + ")";
    }
    return "";
}

}  // namespace

std::vector<std::string> save_capture(const std::string &card_image, const std::string &stick_dir,
                                      const std::string &name, const std::string &dir, std::string &error)
{
    std::vector<std::string> written;
    fs::path dest = fs::path(dir) / name;
    // The copy goes to a hidden name in the target directory and is renamed only after the check,
    // so a rejected copy never replaces an earlier file under the final name.
    fs::path part = fs::path(dir) / ("." + name + ".part");
    std::error_code ec;
    fs::remove(part, ec);
    bool copied = false;
    if (!card_image.empty()) {
        std::string image_arg = shell_quote(card_image + "@@" + std::to_string(volume::byte_offset(card_image))), out;
        int st = shell("MTOOLS_SKIP_CHECK=1 mcopy -n -o -i " + image_arg + " " + shell_quote("::" + upper(name)) + " " +
                           shell_quote(part.string()),
                       out);
        if (st != 0) {
            error = name + ": not found on the card (" + out + ")";
            fs::remove(part, ec);
            return written;
        }
        copied = true;
    } else if (!stick_dir.empty()) {
        // The names are compared in upper case, so the case used on the stick does not matter. An
        // unreadable directory gives an empty loop and ends as "not found".
        for (const auto &e : fs::directory_iterator(stick_dir, ec))
            if (e.is_regular_file() && upper(e.path().filename().string()) == upper(name)) {
                fs::copy_file(e.path(), part, fs::copy_options::overwrite_existing, ec);
                copied = !ec;
                break;
            }
        if (!copied) {
            error = name + ": not found on the stick";
            return written;
        }
    }
    // With neither a card nor a stick there is nothing to copy: the result is empty and the error
    // is left untouched.
    if (!copied) return written;
    std::string why = capture_file_fault(part, name);
    if (!why.empty()) {
        fs::remove(part, ec);
        error = name + ": " + why + ": not saved";
        return written;
    }
    if (dest.extension() == ".csv") {
        auto size = fs::file_size(part, ec);
        // These are 16384 lines of 17 and of 9 bytes. A shorter file is still saved, so the caller
        // can get a path and an error together.
        if (size != 278528 && size != 147456)
            error = name + ": " + std::to_string(size / (size % 17 ? 9 : 17)) +
                    " lines, not 16384: the capture stopped early";
    }
    fs::rename(part, dest, ec);
    if (ec) {
        error = "cannot write " + dest.string() + ": " + ec.message();
        return written;
    }
    written.push_back(dest.string());
    if (dest.extension() == ".bmp") {
        fs::path png = dest;
        png.replace_extension(".png");
        std::string why;
        // A failed preview sets the error but keeps the BMP, whose path is already first in the
        // list.
        if (write_png_preview(dest.string(), png.string(), &why)) written.push_back(png.string());
        else error = why;
    }
    return written;
}

// ---- the session ---------------------------------------------------------

std::unique_ptr<SerialSession> SerialSession::open(RunnerOptions &opts, std::string &error)
{
    std::unique_ptr<SerialSession> s(new SerialSession);
    s->line_ = opts.serial_device == "pty" ? SerialLine::open_pty(error) : SerialLine::open(opts.serial_device, error);
    if (!s->line_) return nullptr;
    if (s->line_->own_pty()) std::fprintf(stderr, "adapter-sim: serial port %s\n", s->line_->path().c_str());

    s->out_dir_ = opts.out_dir;
    if (!s->out_dir_.empty()) {
        if (opts.board.card_image.empty() && opts.board.stick_dir.empty()) {
            char tmpl[] = "/tmp/adapter-sim-card-XXXXXX";
            if (!mkdtemp(tmpl)) {
                error = std::string("cannot make a temporary directory for the card image: ") + std::strerror(errno);
                return nullptr;
            }
            // Stored before mkfs.fat runs, so the destructor removes the directory even when
            // making the image fails.
            s->temp_dir_ = tmpl;
            std::string img = s->temp_dir_ + "/card.img", out;
            // 256 MiB, sparse: room for a few hundred captures.
            if (shell("mkfs.fat -C -F 32 -n ADAPTER " + shell_quote(img) + " 262144", out) != 0) {
                error = "mkfs.fat could not make the card image: " + out + " (install dosfstools)";
                return nullptr;
            }
            // The board is configured with the same image that save_capture later reads.
            opts.board.card_image = img;
        }
    }
    s->card_image_ = opts.board.card_image;
    s->stick_dir_ = opts.board.stick_dir;
    // The limit must be taken before the board's own is raised below; the bridge enforces it
    // instead.
    if (opts.time_limit_given) s->time_limit_s_ = opts.board.time_limit_s;
    // The session ends by the port, a signal or the bridge's own limit.
    opts.board.end_on_idle = false;
    opts.board.time_limit_s = 1e9;
    // The handlers go in before the terminal is changed, so a Ctrl-C from then on sets the flag
    // and leaves the destructors to restore the settings.
    install_stop_signals();
    s->keys_ = std::make_unique<TerminalKeys>();
    return s;
}

SerialSession::~SerialSession()
{
    // The bridge uses the descriptors of the keys and the line, so it goes first; the temporary
    // card goes last.
    bridge_.reset();
    keys_.reset();
    if (!temp_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(temp_dir_, ec);
    }
}

void SerialSession::attach(sim::Board &board)
{
    if (!out_dir_.empty()) {
        std::error_code ec;
        fs::create_directories(out_dir_, ec);
        // Only a warning: the run goes on, and each later save reports its own failure.
        if (ec) std::fprintf(stderr, "adapter-sim: --out: cannot make '%s': %s\n", out_dir_.c_str(), ec.message().c_str());
    }
    bridge_ = std::make_unique<SerialBridge>(board.clock(), board.uart0(), line_->fd());
    board.uart0().attach(bridge_.get());
    // These callbacks hold a reference to the board, which therefore has to outlive the bridge.
    if (keys_->fd() >= 0) bridge_->set_keys(keys_->fd(), [&board](int n) { board.press(n); });
    if (time_limit_s_) bridge_->set_time_limit(static_cast<sim::Ticks>(*time_limit_s_ * sim::kTickHz));
    bridge_->set_busy([&board] { return board.capture_open(); });
    bridge_->start();
}

void SerialSession::detach()
{
    // Copied out before the bridge is destroyed, because capture_at_end may ask for it afterwards.
    finished_after_hang_up_ = bridge_ && bridge_->finished_after_hang_up();
    bridge_.reset();
}

std::string SerialSession::capture_at_end(const sim::RunResult &r) const
{
    // By the end of a run the watcher may already have closed the file and forgotten its name. For
    // a hang-up the name kept in hang_up_file_ is therefore preferred, and "a capture" is the last
    // resort.
    std::string open = watcher_.open_file().empty() ? "a capture" : watcher_.open_file();
    if (r.kind == sim::RunResult::HangUp && finished_after_hang_up_)
        return "the serial port hung up during " + (hang_up_file_.empty() ? open : hang_up_file_) +
               "; the board completed the file after its 5 s without data" +
               (out_dir_.empty() ? "" : " and it was saved as incomplete");
    if (r.kind == sim::RunResult::HangUp) return "";  // between captures: the session's ordinary end
    if (r.capture_open) return "the run ended while " + open + " was still being written: the file is incomplete";
    return "";
}

void SerialSession::console_char(char c, std::ostream &out)
{
    auto name = watcher_.feed(c);
    if (!name) return;
    // Only the first file closed after the hang-up is recorded, and that happens even without an
    // output directory, since capture_at_end names it.
    if (bridge_ && bridge_->hung_up() && hang_up_file_.empty()) hang_up_file_ = *name;
    if (out_dir_.empty()) return;
    if (watcher_.discarded()) {
        std::fprintf(stderr, "adapter-sim: --out: %s: the board could not create the file; nothing saved\n",
                     name->c_str());
        return;
    }
    std::string error;
    auto written = save_capture(card_image_, stick_dir_, *name, out_dir_, error);
    // Pushes out the console text held in the stream before the "saved" line is printed through
    // stdio, which has its own buffer.
    out.flush();
    if (!written.empty())
        std::printf("saved %s%s\n", written.front().c_str(),
                    watcher_.incomplete().empty() ? "" : (" (incomplete: " + watcher_.incomplete() + ")").c_str());
    if (!error.empty()) std::fprintf(stderr, "adapter-sim: --out: %s\n", error.c_str());
    std::fflush(stdout);
}
