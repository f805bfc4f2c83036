// Helpers of the robustness campaigns: card layouts read from the image,
// write logs, the capture streams they play, and a small pool that runs
// board runs side by side.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace robust {

using systest::Bytes;
using systest::fs::path;

// True when the long versions are asked for (ROBUST_FULL=1, as `make soak`
// sets it).
bool full();

// Where a sector lies on the volume.
enum class Area { Boot, Fat, Dir, Data };
struct Volume {
    uint32_t start = 0, fat = 0, fat_size = 0, fats = 0, root = 0, root_sectors = 0, data = 0, spc = 1;
    int type = 32;
    Area area(uint32_t sector) const;
};
Volume read_volume(const path &image);

// Sector numbers of the runner's --card-write-log.
std::vector<uint32_t> read_write_log(const path &p);

// Runs fn(0) .. fn(n-1), several at a time.
void parallel_for(size_t n, const std::function<void(size_t)> &fn);

// A colour picture of exactly 640 x 480 pixels: data bytes, literals and
// runs, different for each seed.
Bytes colour_picture(uint32_t seed);
// The same for black and white.
Bytes bw_picture(uint32_t seed);

// The number the console gave the last capture of `type` ("\nColor -> n\n",
// "\nB/W -> n\n", "\nCSV -> n\n"); -1 when none.
long capture_number(const std::string &console, int type);
std::string capture_name(long number, int type);

// fsck.fat -a on the card's volume, in place; its status.
int card_repair(const path &image, std::string *out = nullptr);

// Files a card must hold: name -> content.
using Expected = std::map<std::string, Bytes>;
// Empty when the card holds exactly `files` with exactly their contents,
// else what is wrong. `rec`: files FSCKnnnn.REC (what fsck.fat salvaged)
// are allowed besides.
std::string check_files(const path &image, const Expected &files, bool rec = false);

}  // namespace robust
