// How a run ends early. A model throws GuestError when the firmware does what
// the part would not tolerate; the bus turns it into a Fault that names the
// register and the time. Stop ends a run for a reason of its kind (idle, power cut, time limit).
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

// Why a Stop ends the run; each becomes the RunResult kind of that name.
// TimeLimit: the board did not come to rest in time; SessionLimit: a session
// of a chosen length (the serial bridge) is over.
enum class StopKind { Idle, PowerCut, TimeLimit, SessionLimit, Signal, HangUp, Done };

struct Stop {
    std::string reason;
    StopKind kind = StopKind::Done;
};

}  // namespace sim
