// What a run leaves as text: the --report figures, the instrument log and
// the lamps' changes.
#pragma once
#include <iosfwd>

namespace sim {
class Board;
struct RunResult;
namespace emu {
class EmuCpu;
}
}  // namespace sim

// The most bytes the firmware's receive FIFO held; `arm` is the emulator of
// an --arm run, nullptr for the host build.
unsigned firmware_fifo_peak(const sim::emu::EmuCpu *arm);
// --report: one "key value" line per figure of the run.
void write_report(std::ostream &out, sim::Board &board, const sim::RunResult &r, const sim::emu::EmuCpu *arm,
                  double wall_seconds);
// --instrument-log: one line per byte received, time in ms and the byte.
void write_instrument_log(std::ostream &out, sim::Board &board);
// --lamps: one line per change, time in ms, pin and level; the medium lamp
// settled, without the console's bits.
void write_lamps(std::ostream &out, sim::Board &board);
