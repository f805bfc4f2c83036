/*
 * Carries bytes between a serial descriptor and the boot loader until the user code starts, the
 * host resets or leaves, a signal arrives or time runs out. The constructor routes the loader's
 * answers into a buffer, which serve() empties through write_all() after each byte it feeds in.
 * All waits are short polls, so signals, the deadline and the modem lines are looked at again
 * between them. Hang-ups end the session on a real device, but on the runner's own pseudo-terminal
 * they lead to a wait for the next host.
 */
#include "isp_server.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "lpc2103/bootloader.h"
#include "serial_bridge.h"

namespace {

using Clock = std::chrono::steady_clock;

// No limit stays empty, which past() treats as never reached. A negative number of seconds gives a
// deadline that has already passed.
std::optional<Clock::time_point> deadline_from(std::optional<double> s)
{
    if (!s) return std::nullopt;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*s));
}

bool past(const std::optional<Clock::time_point> &d) { return d && Clock::now() >= *d; }

}  // namespace

std::optional<ModemLines> read_modem_lines(int fd)
{
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) != 0) return std::nullopt;
    return ModemLines{(bits & TIOCM_DSR) != 0, (bits & TIOCM_CTS) != 0};
}

void announce_hang_up()
{
    std::fprintf(stderr, "adapter-sim: the host closed the serial port; the next one to open it resets the board\n");
}

bool wait_for_host(int fd, std::optional<double> deadline_s)
{
    auto deadline = deadline_from(deadline_s);
    for (;;) {
        if (stop_signalled() || past(deadline)) return false;
        pollfd p{fd, POLLIN, 0};
        // poll reports POLLHUP without being asked, and a pseudo-terminal keeps it raised while no
        // host has the other end open. Since poll then returns at once, the pause below keeps the
        // loop from spinning.
        if (::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR))) return true;
        ::poll(nullptr, 0, 20);
    }
}

IspServer::IspServer(int fd, bool own_pty, sim::BootLoader &loader, std::function<std::optional<ModemLines>()> modem)
    : fd_(fd), own_pty_(own_pty), loader_(loader), modem_(std::move(modem))
{
    if (!modem_) modem_ = [fd] { return read_modem_lines(fd); };
    // The callback holds `this`, so the loader must not produce output once this server is gone.
    loader_.set_output([this](const std::string &bytes) { out_ += bytes; });
}

bool IspServer::write_all(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // The descriptor may be non-blocking: a full buffer is waited on in slices of 100 ms,
            // so that a signal or hang-up can still end the write.
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLHUP | POLLERR))) return false;
            if (stop_signalled()) return false;
        } else {
            return false;
        }
    }
    return true;
}

IspServer::End IspServer::serve(std::optional<double> deadline_s)
{
    auto deadline = deadline_from(deadline_s);
    // Asked once per session: a line without modem signals skips the reset check and can poll for
    // 100 ms instead of 5.
    bool modem = modem_().has_value();
    std::array<uint8_t, 4096> buf;
    for (;;) {
        if (stop_signalled()) return End::Stopped;
        if (past(deadline)) return End::TimeLimit;
        if (modem) {
            auto lines = modem_();
            if (lines && lines->reset_held) {
                // Held in reset until the host lets go.
                while (!stop_signalled() && !past(deadline)) {
                    auto now = modem_();
                    if (!now || !now->reset_held) break;
                    ::poll(nullptr, 0, 5);
                }
                return End::Reset;
            }
        }
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, modem ? 5 : 100);
        if (r <= 0) continue;
        if (p.revents & POLLIN) {
            ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n > 0) {
                // Each answer goes out before the next byte is fed in, so the reply to G is sent
                // before go() is checked. Bytes left in the buffer after the loader has gone are
                // dropped.
                for (ssize_t i = 0; i < n && loader_.stage() != sim::BootLoader::Stage::Gone; ++i) {
                    loader_.receive(buf[static_cast<size_t>(i)]);
                    if (!out_.empty()) {
                        bool ok = write_all(out_);
                        out_.clear();
                        if (!ok) break;
                    }
                }
                if (loader_.go()) return End::Go;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        }
        // POLLIN gets here only when read returned 0 or failed for good, which counts as a hang-up
        // too.
        if (p.revents & (POLLHUP | POLLERR | POLLIN)) {
            // The host has gone.
            if (!own_pty_) return End::HungUp;
            announce_hang_up();
            // wait_for_host counts from its own start, so it is given the time left, not the
            // original limit.
            if (!wait_for_host(fd_, deadline ? std::optional<double>(std::chrono::duration<double>(*deadline - Clock::now()).count())
                                             : std::nullopt))
                return stop_signalled() ? End::Stopped : End::TimeLimit;
            return End::Reset;
        }
    }
}
