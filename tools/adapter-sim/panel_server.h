// The front panel's web side: one page (HTML, CSS and script built into the
// binary), a server-sent event stream with the board's live state, and the
// requests the page makes (buttons, card, stick, captures, the medium's
// files). It knows nothing of the board: the board's side posts state and
// takes commands through the methods below, from its own thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// What the page asks the board to do.
struct PanelCommand {
    enum Kind { Press, InsertCard, RemoveCard, PlugStick, PullStick, Capture, StopCapture } kind = Press;
    int button = 0;                // Press: 1..3
    uint64_t new_card_mb = 0;      // InsertCard: a new FAT32 card of this size; 0: the session's first card
    std::vector<uint8_t> capture;  // Capture: the stream the instrument plays
    std::string mode;              // Capture: colour, bw, samples
    std::string source;            // Capture: the uploaded file's name
    uint64_t file_bytes = 0;       // Capture: size of the file it becomes
};

// One file of the medium, as the gallery shows it. `path` is the copy in
// the session's working directory; `preview` a PNG beside a BMP.
struct PanelFile {
    uint64_t id = 0;
    std::string name;  // as on the medium: may hold anything, the page shows it as text
    uint64_t size = 0;
    std::string path, preview;
};

// A JSON string literal of `s`: bytes that are not UTF-8 (with `bytes`:
// every byte from 0x80) are taken as Latin-1, and <, >, & and the quote
// marks come out as \u escapes so that no text from the medium can close a
// tag or an attribute.
std::string json_string(std::string_view s, bool bytes = false);

class PanelServer {
public:
    static constexpr size_t kUploadLimit = 4u << 20;  // a picture or samples file

    // `work_dir` takes the uploads while they are decoded.
    explicit PanelServer(std::string work_dir);
    ~PanelServer();
    PanelServer(const PanelServer &) = delete;
    PanelServer &operator=(const PanelServer &) = delete;

    // Binds ADDR:PORT (port 0: any free one) and serves from a thread of its
    // own; false with a one-line reason when the address cannot be had.
    bool start(const std::string &addr, int port, std::string &error);
    int port() const { return port_; }
    // Ends every event stream and the server; idempotent.
    void stop();

    // ---- the board's side ----
    // The next command, if any; waits for one until `until`.
    std::optional<PanelCommand> next_command(std::chrono::steady_clock::time_point until);
    // The live state as a JSON object (lamps, card, stick, capture...).
    void set_state(std::string json);
    // Console characters as they are decoded; bytes sent to the instrument.
    void add_console(std::string_view text);
    void add_strip(const std::vector<uint8_t> &bytes);
    void set_files(std::vector<PanelFile> files, std::string medium);
    // The instrument has finished the capture the page sent (uploads are
    // refused meanwhile).
    void capture_done();

private:
    void routes();
    void events(const httplib::Request &req, httplib::Response &res);
    void upload(const httplib::Request &req, httplib::Response &res);
    void post(PanelCommand c, httplib::Response &res);
    bool allowed_host(const httplib::Request &req) const;
    std::string snapshot_files_locked() const;

    std::string work_dir_;
    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
    int port_ = 0;
    bool loopback_ = true;

    mutable std::mutex mu_;
    std::condition_variable changed_;  // new state for the event streams
    std::condition_variable command_;  // a command for the board
    bool stopping_ = false;
    std::deque<PanelCommand> commands_;
    bool capture_busy_ = false;
    uint64_t upload_seq_ = 0;

    uint64_t version_ = 0;  // bumps on every change below
    std::string state_ = "{}";
    uint64_t state_ver_ = 0;
    std::string console_;
    uint64_t console_base_ = 0;  // offset of console_[0] in the whole transcript
    std::vector<uint8_t> strip_;
    uint64_t strip_base_ = 0;
    std::vector<PanelFile> files_;
    std::string medium_;
    uint64_t files_ver_ = 0;
};
