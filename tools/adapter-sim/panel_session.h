// adapter-sim --panel: the board in real time behind the front panel's web
// page. A pacing event every few milliseconds of virtual time holds the
// board to the wall clock, carries out what the page asked (buttons, card,
// stick, captures for the instrument model) and posts the board's state.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "devices/sdcard.h"
#include "panel_server.h"
#include "serial_bridge.h"

namespace sim {
class Board;
}
struct RunnerOptions;

class PanelSession {
public:
    static constexpr sim::Ticks kPace = 235'930;  // 4 ms

    // Sets up the working directory (--out DIR, else a temporary one removed
    // at the end), a fresh FAT32 card there without --card, the stick's
    // directory there without --stick (pulled at power-on), and the server;
    // prints the address. nullptr with a one-line error otherwise.
    static std::unique_ptr<PanelSession> open(RunnerOptions &opts, std::string &error);
    ~PanelSession();

    void attach(sim::Board &board);
    void detach();
    // Every console character, in order.
    void console_char(char c);

    PanelServer &server() { return *server_; }

private:
    PanelSession() = default;
    void pace();
    void apply(PanelCommand &c);
    void follow_capture();
    void publish(bool force);
    void refresh_files();
    std::string state_json();

    sim::Board *board_ = nullptr;
    std::unique_ptr<PanelServer> server_;
    std::string work_dir_, temp_dir_, first_card_, stick_dir_;
    std::optional<sim::CardKind> card_kind_;
    std::optional<double> time_limit_s_;
    int card_seq_ = 0;
    std::string medium_error_;  // the last refusal to show on the page

    // the capture the page sent
    struct Capture {
        bool active = false;
        std::string mode, source, status, file;
        size_t log_index = 0;
        uint64_t blocks_total = 0, file_bytes = 0, stored = 0;
        uint64_t card_writes0 = 0, stick_bytes0 = 0;
        bool refused = false;
    } cap_;
    CaptureWatcher watcher_;
    std::string tail_;         // last console characters, for "No MEM"
    std::string console_out_;  // not yet posted
    size_t strip_seen_ = 0;

    // the gallery's copies of the medium's files
    std::vector<PanelFile> files_;
    std::string files_medium_;
    uint64_t next_file_id_ = 1;
    bool files_stale_ = true;

    bool anchored_ = false;
    std::chrono::steady_clock::time_point wall0_, last_publish_;
    sim::Ticks virt0_ = 0;
    sim::Clock::EventId pace_event_ = 0;
};
