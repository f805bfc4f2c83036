// The chip's serial boot loader served on the runner's serial line, in real
// time: the host's bytes go to the loader as they arrive, its answers go out
// at once. Virtual time does not run meanwhile: nothing else on the board
// runs while the boot loader waits for its host.
#pragma once
#include <functional>
#include <optional>
#include <string>

namespace sim {
class BootLoader;
}

// The lines a host drives through a null-modem cable: its DTR arrives as our
// DSR, its RTS as our CTS. As lpc21isp's -control uses them: DTR asserted
// holds the chip in reset, RTS asserted pulls P0.14 low.
struct ModemLines {
    bool reset_held = false;
    bool boot_pin_low = false;
};
// The lines of `fd` now; nothing when the device has no modem lines (a
// pseudo-terminal).
std::optional<ModemLines> read_modem_lines(int fd);

class IspServer {
public:
    enum class End {
        Go,          // the loader ran G: the user code starts
        Reset,       // the host reset the chip (DTR, or a new connection on our pseudo-terminal)
        HungUp,      // the port hung up (a device that is not ours to wait on)
        Stopped,     // SIGINT or SIGTERM
        TimeLimit,
    };

    // `own_pty`: the line is a pseudo-terminal this runner made; its end is
    // waited out and the next connection resets the chip, as lpc21isp's
    // -control would on a board.
    // `modem` reads the line's modem signals (default: read_modem_lines).
    IspServer(int fd, bool own_pty, sim::BootLoader &loader,
              std::function<std::optional<ModemLines>()> modem = {});

    // Serves until one of the ends above; `deadline_s` counts wall seconds
    // from now.
    End serve(std::optional<double> deadline_s);

private:
    bool write_all(const std::string &bytes);

    int fd_;
    bool own_pty_;
    sim::BootLoader &loader_;
    std::function<std::optional<ModemLines>()> modem_;
    std::string out_;
};

// Says on standard error that our pseudo-terminal's host has gone.
void announce_hang_up();

// Our pseudo-terminal after its host has gone: waits (polling every 20 ms)
// until a host opens it again. False on SIGINT or SIGTERM or at the deadline.
bool wait_for_host(int fd, std::optional<double> deadline_s);
