// Whole-board tests: each run is one power-on of the runner, as a user
// would start it, with card images made and checked by the standard tools.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace systest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A scratch directory removed at the end of the test when it passed.
class Scratch {
public:
    Scratch();
    ~Scratch();
    fs::path operator/(const std::string &name) const { return dir_ / name; }
    const fs::path &path() const { return dir_; }

private:
    fs::path dir_;
};

struct BoardRun {
    int status = -1;
    std::string console;                  // the transcript, raw
    std::string errors;                   // the runner's standard error
    std::map<std::string, std::string> report;
    std::vector<std::pair<double, int>> sent;  // bytes the board sent the instrument (ms, byte)
    std::vector<std::string> lamps;       // "ms pin level" lines

    double number(const std::string &key) const;
    // Bytes sent to the instrument other than pacing spaces.
    Bytes commands() const;
    size_t spaces() const;
    // Times (ms) of the pacing spaces.
    std::vector<double> space_times() const;
    // Settled history of one lamp (16, 17, 18): (ms, level) in time order.
    std::vector<std::pair<double, int>> lamp(int pin) const;
    // The lamp's level at `ms` (0 before its first change).
    int lamp_at(int pin, double ms) const;
    // The line after the start banner ("dd.mm.yyyy hh:mm:ss -> n"), empty
    // when there was none.
    std::string start_line() const;
    bool shows(const std::string &text) const { return console.find(text) != std::string::npos; }
};

// Runs the runner with `args` (plus console, report, instrument and lamp
// logs in `dir`).
BoardRun run_board(const fs::path &dir, const std::vector<std::string> &args);

// A word for the shell, in single quotes.
std::string shell_quote(const std::string &s);

// Runs a shell command; returns its exit status, output in `out`.
int shell(const std::string &cmd, std::string *out = nullptr);

struct CardLayout {
    int fat = 32;             // 16 or 32
    // FAT32 needs at least 65,525 clusters for the standard tools to accept
    // it: 64 MB with one sector per cluster.
    int cluster_sectors = 1;  // 0: mkfs.fat's choice
    int size_mb = 64;
    long partition_at = -1;   // sector of the first partition; -1: no partition table
};
// Makes a formatted card image and returns its path.
fs::path make_card(const fs::path &dir, const CardLayout &layout = {}, const std::string &name = "card.img");
// Byte offset of the volume (for mtools' @@offset).
long long card_offset(const fs::path &image);
std::vector<std::string> card_files(const fs::path &image);  // upper-case 8.3 names
Bytes card_read(const fs::path &image, const std::string &name);
void card_put(const fs::path &image, const std::string &name, const Bytes &data);
// fsck.fat -n on the volume; returns its status, its words in `out`.
int card_fsck(const fs::path &image, std::string *out = nullptr);

// The battery-backed RTC block as the runner keeps it in --state files:
// "key value" lines (sec min hour dom dow doy month year ccr gp40 gp44 ...).
using RtcState = std::map<std::string, uint32_t>;
void write_state(const fs::path &p, const RtcState &s);
RtcState read_state(const fs::path &p);

// Files on a stick directory, sorted.
std::vector<std::string> stick_files(const fs::path &dir);

Bytes read_file(const fs::path &p);
void write_file(const fs::path &p, const Bytes &b);
Bytes bytes_of(const std::string &s);

// Capture streams as the instrument sends them.
Bytes make_capture(uint8_t type, const Bytes &payload);
// A colour picture stream: parameter byte, tokens, end token.
Bytes colour_stream(const Bytes &tokens, uint8_t param = 0);
Bytes samples_stream(uint8_t layout, const Bytes &values);
Bytes sample_values(size_t n, uint32_t seed = 1);

}  // namespace systest
