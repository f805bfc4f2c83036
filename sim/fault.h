// How a run ends early. A model throws GuestError when the firmware does what
// the part would not tolerate; the bus turns it into a Fault that names the
// register and the time. Stop ends a run normally (idle, time limit).
#pragma once
#include <stdexcept>
#include <string>

namespace sim {

struct GuestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Stop {
    std::string reason;
};

}  // namespace sim
