/*
 * Serves the board's web panel: HTTP handlers turn requests into queued commands, and state
 * published by the program is streamed to every open tab. Commands travel from post() to whoever
 * calls next_command(); the set_ and add_ methods carry data the other way, waking the events()
 * streams through a condition variable. The queue and the published data are shared between the
 * server's threads and the callers, so they are touched under one mutex. Routes are registered in
 * the constructor, start() binds and launches the listening thread, and stop(), also run by the
 * destructor, wakes all waiters before joining it.
 */
#include "panel_server.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "encode.h"
#include "image.h"

// The page's three files, built in (panel_page.cpp is generated from web/).
extern const char kPanelHtml[];
extern const char kPanelCss[];
extern const char kPanelJs[];

namespace fs = std::filesystem;

namespace {

constexpr size_t kConsoleKeep = 256 * 1024;  // of the transcript, for a tab that comes later
constexpr size_t kStripKeep = 4096;
constexpr size_t kEventChunk = 64 * 1024;

// Length of the UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8_length(std::string_view s, size_t i)
{
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length: 0xC3 shifted right by 5 is 6, so two bytes are
    // expected. A continuation byte such as 0x80 matches no pattern and yields 0, as does a
    // sequence cut off by the end of the string.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
    return n;
}

void send_error(httplib::Response &res, int status, const std::string &message)
{
    res.status = status;
    res.set_content("{\"error\":" + json_string(message) + "}", "application/json");
}

std::string ext_of(const std::string &name)
{
    std::string e = fs::path(name).extension().string();
    for (char &c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

// A file name fit for a Content-Disposition header.
std::string header_name(const std::string &name)
{
    std::string out;
    // Quotes, line breaks and non-ASCII bytes become underscores, so the name can stand inside the
    // quoted header value: "my scan.bmp" becomes "my_scan.bmp".
    for (char c : name)
        out.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ? c : '_');
    return out.empty() ? "file" : out;
}

}  // namespace

std::string json_string(std::string_view s, bool bytes)
{
    std::string out = "\"";
    // An escape takes six characters and the terminator, so eight bytes are enough.
    char buf[8];
    for (size_t i = 0; i < s.size();) {
        size_t n = bytes ? (static_cast<unsigned char>(s[i]) < 0x80 ? 1 : 0) : utf8_length(s, i);
        auto c = static_cast<unsigned char>(s[i]);
        if (n > 1) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        if (n == 1 && c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c != '\'' &&
            c != 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);  // a control character, markup, or Latin-1
            out += buf;
        }
        ++i;
    }
    return out + "\"";
}

PanelServer::PanelServer(std::string work_dir) : work_dir_(std::move(work_dir)), http_(std::make_unique<httplib::Server>())
{
    routes();
}

PanelServer::~PanelServer() { stop(); }

bool PanelServer::start(const std::string &addr, int port, std::string &error)
{
    // Decides whether allowed_host() compares the Host header; on any other listening address the
    // names clients use cannot be known here.
    loopback_ = addr == "127.0.0.1" || addr == "localhost" || addr == "::1";
    // Port 0 lets the system choose, and the library returns the number chosen; a failure in
    // either form ends up as a value below 1.
    int bound = port == 0 ? http_->bind_to_any_port(addr) : (http_->bind_to_port(addr, port) ? port : -1);
    if (bound <= 0) {
        error = "--panel: cannot listen on " + addr + ":" + std::to_string(port) +
                " (is another program using the port? give another one: --panel PORT)";
        return false;
    }
    // Set before the thread starts, because allowed_host() reads it without the lock.
    port_ = bound;
    thread_ = std::thread([this] { http_->listen_after_bind(); });
    // Until the server thread runs, stop() could not end its accept().
    for (int i = 0; i < 5000 && !http_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// May be called more than once: a second call finds stopping_ set and the thread already joined,
// and returns. The flag is changed under the mutex so that a waiter cannot test it and then miss
// the notification.
void PanelServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
    }
    // An events() stream may be asleep for up to 15 seconds and holds a pool thread meanwhile;
    // without this wake-up the join below would have to wait for it.
    changed_.notify_all();
    command_.notify_all();
    http_->stop();
    if (thread_.joinable()) thread_.join();
}

// A page that is not ours must not drive the board: a name that resolves to
// this machine later (DNS rebinding) fails the Host check, and a form or
// script of another site cannot set the X-Panel header without a preflight
// that is never answered.
bool PanelServer::allowed_host(const httplib::Request &req) const
{
    if (!loopback_) return true;
    std::string host = req.get_header_value("Host");
    std::string p = ":" + std::to_string(port_);
    // Browsers leave out the port when it is the scheme's default, so the bare name is accepted as
    // well as, say, localhost:8080. The IPv6 address appears in brackets in a Host header.
    for (const char *name : {"127.0.0.1", "localhost", "[::1]"})
        if (host == name || host == std::string(name) + p) return true;
    return false;
}

void PanelServer::routes()
{
    auto &s = *http_;
    // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a
    // second session bind the same port and take half of the requests.
    s.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // A body between upload()'s limit and this one is still read whole, so the page gets a JSON
    // reason instead of a broken connection.
    s.set_payload_max_length(16u << 20);  // beyond it the connection is cut; the page's own limit is below
    s.new_task_queue = [] { return new httplib::ThreadPool(24); };  // each open tab holds one for its events
    // Runs before any route is matched. Returning Handled ends the request with the response set
    // here, while Unhandled passes it on to the routes.
    s.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' blob: data:; style-src 'self'; script-src 'self'; "
                       "object-src 'none'; frame-ancestors 'none'");
        if (!allowed_host(req)) {
            send_error(res, 403, "this panel answers only to 127.0.0.1 or localhost");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST" && req.get_header_value("X-Panel") != "1") {
            send_error(res, 403, "requests that change the board come from the panel's page only");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
        // The library calls this for every error status, including those the routes set through
        // send_error(); their more exact message is kept.
        if (!res.body.empty()) return;
        if (res.status == 404) send_error(res, 404, "no such page: " + req.path);
        else if (res.status == 413) send_error(res, 413, "upload too large: the panel takes files up to 4 MB");
        else send_error(res, res.status, "request refused (HTTP " + std::to_string(res.status) + ")");
    });

    s.Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kPanelHtml, "text/html; charset=utf-8");
    });
    s.Get("/panel.css", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kPanelCss, "text/css; charset=utf-8");
    });
    s.Get("/panel.js", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(kPanelJs, "text/javascript; charset=utf-8");
    });
    s.Get("/events", [this](const httplib::Request &req, httplib::Response &res) { events(req, res); });
    s.Get("/api/state", [this](const httplib::Request &, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(mu_);
        res.set_content("{\"state\":" + state_ + ",\"files\":" + snapshot_files_locked() + "}", "application/json");
    });

    s.Post(R"(/api/press/(\d+))", [this](const httplib::Request &req, httplib::Response &res) {
        int n = std::atoi(req.matches[1].str().c_str());
        // The length test refuses forms such as 01, which would convert to a valid button number.
        if (n < 1 || n > 3 || req.matches[1].length() != 1) return send_error(res, 400, "buttons are 1, 2 and 3");
        PanelCommand c;
        c.kind = PanelCommand::Press;
        c.button = n;
        post(std::move(c), res);
    });
    s.Post("/api/card/insert", [this](const httplib::Request &req, httplib::Response &res) {
        PanelCommand c;
        c.kind = PanelCommand::InsertCard;
        if (req.has_param("size_mb")) {
            std::string v = req.get_param_value("size_mb");
            // Digits only, and at most six of them, keeps the value in range for atol and refuses
            // signs and units; "64MB" becomes -1 and fails the range check below. Without the
            // parameter, new_card_mb keeps its default.
            long mb = v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos
                          ? -1
                          : std::atol(v.c_str());
            if (mb < 64 || mb > 32768)
                return send_error(res, 400, "a new card holds 64 to 32768 MB (FAT32 needs at least 64 MB)");
            c.new_card_mb = static_cast<uint64_t>(mb);
        }
        post(std::move(c), res);
    });
    auto simple = [this](const char *path, PanelCommand::Kind kind) {
        // kind is captured by value because the handler outlives this call of simple().
        http_->Post(path, [this, kind](const httplib::Request &, httplib::Response &res) {
            PanelCommand c;
            c.kind = kind;
            post(std::move(c), res);
        });
    };
    simple("/api/card/remove", PanelCommand::RemoveCard);
    simple("/api/stick/plug", PanelCommand::PlugStick);
    simple("/api/stick/pull", PanelCommand::PullStick);
    simple("/api/capture/stop", PanelCommand::StopCapture);
    s.Post("/api/capture", [this](const httplib::Request &req, httplib::Response &res) { upload(req, res); });

    s.Get(R"(/files/(\d+)(/preview\.png)?)", [this](const httplib::Request &req, httplib::Response &res) {
        uint64_t id = std::strtoull(req.matches[1].str().c_str(), nullptr, 10);
        bool preview = req.matches[2].matched;
        // The entry is copied under the lock and the file is read after it is released, so a slow
        // read does not hold up publishers, and set_files() may replace the list meanwhile.
        PanelFile f;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = std::find_if(files_.begin(), files_.end(), [id](const PanelFile &x) { return x.id == id; });
            if (it == files_.end()) return send_error(res, 404, "no such file on the medium (it may have gone)");
            f = *it;
        }
        const std::string &path = preview ? f.preview : f.path;
        std::vector<uint8_t> bytes;
        // An empty path marks an entry without a readable copy or without a preview;
        // snapshot_files_locked() reports the same condition to the page.
        if (path.empty() || !toolcommon::read_file(path, bytes, nullptr))
            return send_error(res, 404, preview ? "no preview of this file" : "this file could not be read from the medium");
        std::string ext = ext_of(f.name);
        std::string type = preview ? "image/png"
                           : ext == ".bmp" ? "image/bmp"
                           : ext == ".csv" ? "text/csv; charset=us-ascii"
                                           : "application/octet-stream";
        if (!preview && req.has_param("download"))
            res.set_header("Content-Disposition", "attachment; filename=\"" + header_name(f.name) + "\"");
        res.set_content(std::string(bytes.begin(), bytes.end()), type);
    });
}

// Queues the command and answers 202: accepted, not yet carried out. The result reaches the page
// later through the event stream.
void PanelServer::post(PanelCommand c, httplib::Response &res)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Set in the same locked step as the queueing, so the consumer cannot take the command and
        // call capture_done() before the flag is up.
        if (c.kind == PanelCommand::Capture) capture_busy_ = true;
        commands_.push_back(std::move(c));
    }
    command_.notify_all();
    res.status = 202;
    res.set_content("{\"ok\":true}", "application/json");
}

// Checks an uploaded picture or samples file, encodes it as a capture and queues it. Decoding and
// encoding happen on the request's thread with the mutex released, so bad input is answered at
// once with a reason and never reaches the queue.
void PanelServer::upload(const httplib::Request &req, httplib::Response &res)
{
    std::string mode = req.get_param_value("mode");
    if (mode != "colour" && mode != "bw" && mode != "samples")
        return send_error(res, 400, "choose colour, bw or samples");
    if (req.body.empty()) return send_error(res, 400, "the upload is empty: choose a picture or a samples file");
    if (req.body.size() > kUploadLimit)
        return send_error(res, 413,
                          "upload too large (" + std::to_string(req.body.size() / 1024) +
                              " KB): the panel takes files up to 4 MB");
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (capture_busy_) return send_error(res, 409, "the instrument is still sending the last capture: wait for it");
    }
    std::string source = req.get_header_value("X-File-Name");
    // The name comes from the client, so its length is bounded before it is kept with the command.
    if (source.size() > 200) source.resize(200);
    PanelCommand c;
    c.kind = PanelCommand::Capture;
    c.mode = mode;
    c.source = source;
    std::vector<uint8_t> file(req.body.begin(), req.body.end());
    std::string why;
    if (mode == "samples") {
        std::string cols = req.has_param("columns") ? req.get_param_value("columns") : "4";
        if (cols != "2" && cols != "4") return send_error(res, 400, "samples have 2 or 4 columns");
        int columns = cols[0] - '0';
        size_t count = columns == 4 ? encode::kSamples4 : encode::kSamples2;
        std::vector<uint8_t> values;
        if (!encode::parse_samples(file, count, values, &why))
            return send_error(res, 400, "not a samples file for " + cols + " columns: " + why);
        c.capture = encode::samples_capture(values, columns);
        c.file_bytes = columns == 4 ? 278528 : 147456;
    } else {
        int threshold = 128;
        // Only bw uses the threshold; without the parameter it stays at 128. 256 is accepted as
        // well, one more than a byte can hold.
        if (mode == "bw" && req.has_param("threshold")) {
            std::string v = req.get_param_value("threshold");
            if (v.empty() || v.size() > 3 || v.find_first_not_of("0123456789") != std::string::npos ||
                std::atoi(v.c_str()) > 256)
                return send_error(res, 400, "the threshold is a number from 0 to 256");
            threshold = std::atoi(v.c_str());
        }
        // The picture goes through the same loader as adapter-encode's.
        fs::path tmp;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The counter is raised under the lock, so uploads handled at the same time get
            // different temporary files.
            tmp = fs::path(work_dir_) / (".upload-" + std::to_string(++upload_seq_));
        }
        toolcommon::Image img;
        bool ok = toolcommon::write_output(tmp.string(), file, &why) && toolcommon::load_image(tmp.string(), img, &why);
        std::error_code ec;
        // Removed before the result is examined, so the refusals below leave no file behind; a
        // failed removal is ignored.
        fs::remove(tmp, ec);
        if (!ok) return send_error(res, 400, "not a picture the panel can read (give a PNG, JPEG or BMP)");
        if (img.width() != toolcommon::kScreenWidth || img.height() != toolcommon::kScreenHeight)
            return send_error(res, 400,
                              "the picture is " + std::to_string(img.width()) + " x " + std::to_string(img.height()) +
                                  ": the instrument's screen is 640 x 480");
        c.capture = mode == "colour" ? encode::colour_capture(img, 0) : encode::bw_capture(img, threshold, 0);
        c.file_bytes = 921654;
    }
    post(std::move(c), res);
}

// Streams changes to one tab as server-sent events. The library calls the provider again and again
// while it returns true, and each call waits for news, then sends what this tab lacks. Reading
// consumes nothing, so any number of tabs can follow the same data.
void PanelServer::events(const httplib::Request &, httplib::Response &res)
{
    struct Cursor {
        uint64_t console = 0, strip = 0, state = 0, files = 0;
        bool first = true;
    };
    // Shared ownership keeps the cursor alive after events() returns, for as long as the library
    // holds the provider.
    auto cur = std::make_shared<Cursor>();
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider("text/event-stream", [this, cur](size_t, httplib::DataSink &sink) {
        std::string out;
        {
            std::unique_lock<std::mutex> lock(mu_);
            // State and files are compared by version number, console and strip by absolute
            // position since the start: the bytes already dropped plus those still held.
            auto fresh = [&] {
                return stopping_ || cur->first || state_ver_ != cur->state || files_ver_ != cur->files ||
                       console_base_ + console_.size() != cur->console || strip_base_ + strip_.size() != cur->strip;
            };
            if (!changed_.wait_for(lock, std::chrono::seconds(15), fresh)) {
                // Released before writing, so a slow client does not block the publishers. A line
                // starting with a colon is a comment in this protocol, and the browser ignores it.
                lock.unlock();
                return sink.write(": keep-alive\n\n", 14);  // a gone tab shows here
            }
            if (stopping_) {
                sink.done();
                return false;
            }
            if (cur->first) out = ": connected\n\n";
            cur->first = false;
            if (state_ver_ != cur->state) {
                // Only the latest state is sent; several changes between two calls collapse into
                // one event.
                cur->state = state_ver_;
                out += "event: state\ndata: " + state_ + "\n\n";
            }
            if (files_ver_ != cur->files) {
                cur->files = files_ver_;
                out += "event: files\ndata: {\"medium\":" + json_string(medium_) + ",\"files\":" +
                       snapshot_files_locked() + "}\n\n";
            }
            uint64_t end = console_base_ + console_.size();
            // A tab that fell behind, or has just connected, skips what was trimmed: with a base
            // of 1000 and a cursor at 0 it resumes at 1000.
            if (cur->console < console_base_) cur->console = console_base_;
            if (cur->console < end) {
                size_t from = static_cast<size_t>(cur->console - console_base_);
                // What exceeds one chunk keeps the cursor behind the end, so the next call does
                // not wait. A transcript of 150 KB goes out as 64, 64 and 22 KB.
                size_t n = std::min(kEventChunk, console_.size() - from);
                // The transcript is bytes (echoed noise among the texts).
                out += "event: console\ndata: " + json_string(std::string_view(console_).substr(from, n), true) +
                       "\n\n";
                cur->console += n;
            }
            uint64_t send = strip_base_ + strip_.size();
            if (cur->strip < strip_base_) cur->strip = strip_base_;
            if (cur->strip < send) {
                out += "event: strip\ndata: [";
                for (size_t i = static_cast<size_t>(cur->strip - strip_base_); i < strip_.size(); ++i)
                    out += (out.back() == '[' ? "" : ",") + std::to_string(strip_[i]);
                out += "]\n\n";
                cur->strip = send;
            }
        }
        if (out.empty()) return true;
        // The lock's scope has ended, so the network write works on the private copy in out.
        return sink.write(out.data(), out.size());
    });
}

// The caller must hold mu_; locking here would deadlock, since the mutex is not recursive.
std::string PanelServer::snapshot_files_locked() const
{
    std::string out = "[";
    for (const auto &f : files_) {
        if (out.size() > 1) out += ",";
        out += "{\"id\":" + std::to_string(f.id) + ",\"name\":" + json_string(f.name) +
               ",\"size\":" + std::to_string(f.size) + ",\"kind\":" + json_string(ext_of(f.name)) +
               ",\"preview\":" + (f.preview.empty() ? "false" : "true") +
               ",\"readable\":" + (f.path.empty() ? "false" : "true") + "}";
    }
    return out + "]";
}

// Hands out commands in the order they were posted, waiting until the deadline at most. Nothing
// comes back on a timeout, or at once when the server is stopping with an empty queue; commands
// still queued at a stop are handed out first.
std::optional<PanelCommand> PanelServer::next_command(std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> lock(mu_);
    command_.wait_until(lock, until, [this] { return stopping_ || !commands_.empty(); });
    if (commands_.empty()) return std::nullopt;
    PanelCommand c = std::move(commands_.front());
    commands_.pop_front();
    return c;
}

// The text must be complete JSON on a single line: it is pasted unescaped into /api/state and into
// an event's data line, which a line break would end. An unchanged state raises no version and
// wakes no tab.
void PanelServer::set_state(std::string json)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (json == state_) return;
        state_ = std::move(json);
        ++state_ver_;
        ++version_;
    }
    changed_.notify_all();
}

void PanelServer::add_console(std::string_view text)
{
    if (text.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        console_.append(text);
        // Trimming waits until twice the kept size is reached, so the costly erase at the front
        // happens rarely and not on every append.
        if (console_.size() > 2 * kConsoleKeep) {
            size_t drop = console_.size() - kConsoleKeep;
            console_.erase(0, drop);
            // Base plus size must stay the same across a trim, since the tabs' cursors count from
            // the start. At 600 KB, 344 KB are dropped, the base grows by 344 KB and the end stays
            // at 600 KB.
            console_base_ += drop;
        }
        ++version_;
    }
    changed_.notify_all();
}

void PanelServer::add_strip(const std::vector<uint8_t> &bytes)
{
    if (bytes.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        strip_.insert(strip_.end(), bytes.begin(), bytes.end());
        // Trimmed by the same scheme as the console, here counted in strip bytes: 8200 held become
        // 4096, and the base moves up by 4104.
        if (strip_.size() > 2 * kStripKeep) {
            size_t drop = strip_.size() - kStripKeep;
            strip_.erase(strip_.begin(), strip_.begin() + static_cast<std::ptrdiff_t>(drop));
            strip_base_ += drop;
        }
        ++version_;
    }
    changed_.notify_all();
}

// Replaces the whole list and raises the version even when nothing differs, so each call sends
// every tab a new files event.
void PanelServer::set_files(std::vector<PanelFile> files, std::string medium)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        files_ = std::move(files);
        medium_ = std::move(medium);
        ++files_ver_;
        ++version_;
    }
    changed_.notify_all();
}

// Lets upload() accept a capture again, so it must be called after each one taken from the queue,
// also if it failed; otherwise later uploads keep getting 409. No thread waits on this flag, so
// nothing is notified.
void PanelServer::capture_done()
{
    std::lock_guard<std::mutex> lock(mu_);
    capture_busy_ = false;
}
