/*
 * Runs a simulated board at wall-clock speed while a web page watches and drives it. open()
 * prepares the working directory, media and server and adjusts the board's options; attach() then
 * puts pace() on the board's clock. Each pace() carries out the page's commands, follows the
 * running capture, refreshes the gallery, publishes the state, waits for real time and schedules
 * the next one. Console text tells when a capture is stored or refused. The session's fields have
 * no lock, so these calls must come from the board's thread.
 */
#include "panel_session.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "board.h"
#include "devices/instrument.h"
#include "devices/lamps.h"
#include "devices/sdcard.h"
#include "devices/vinculum.h"
#include "options.h"
#include "outputs.h"
#include "preview.h"
#include "volume.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFirstCardMb = 256;
constexpr uint64_t kGalleryFileLimit = 16u << 20;  // larger files on a stick are listed, not copied
constexpr auto kPublishEvery = std::chrono::milliseconds(50);

int shell(const std::string &cmd, std::string &out)
{
    int st = run_capture(cmd + " 2>&1", out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return st;
}

// mkfs.fat -C refuses a file that exists, so callers check for or remove the image first. The size
// goes in as blocks of 1024 bytes: 256 MB becomes 262144.
bool make_card(const std::string &path, uint64_t mb, std::string &error)
{
    std::string out;
    if (shell("mkfs.fat -C -F 32 -n ADAPTER " + shell_quote(path) + " " + std::to_string(mb * 1024), out) != 0) {
        error = "mkfs.fat could not make a " + std::to_string(mb) + " MB card: " + out + " (install dosfstools)";
        return false;
    }
    return true;
}

// The result becomes part of a copy's path, so it comes from a fixed list: A.BMP gives .bmp, while
// notes.pdf or a name without an extension gives .bin.
std::string lower_ext(const std::string &name)
{
    std::string e = fs::path(name).extension().string();
    for (char &c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the plain extensions the gallery knows; anything else is kept as data.
    return e == ".bmp" || e == ".csv" || e == ".txt" ? e : ".bin";
}

const char *b(bool v) { return v ? "true" : "false"; }

// FAT names ignore case, so the console's spelling may differ from the listed one. The size test
// keeps std::equal from reading past the end of the second string.
bool same_name(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// Also writes to `opts`: the board has to be built afterwards from the card image, stick directory
// and limits set here. On each early return the destructor of `s` stops the server and removes a
// temporary directory.
std::unique_ptr<PanelSession> PanelSession::open(RunnerOptions &opts, std::string &error)
{
    std::unique_ptr<PanelSession> s(new PanelSession);
    std::error_code ec;
    // The address first: a port in use leaves nothing behind.
    if (!opts.out_dir.empty()) {
        s->work_dir_ = fs::absolute(opts.out_dir).string();
    } else {
        char tmpl[] = "/tmp/adapter-panel-XXXXXX";
        if (!mkdtemp(tmpl)) {
            error = std::string("cannot make a working directory for the panel: ") + std::strerror(errno);
            return nullptr;
        }
        s->temp_dir_ = s->work_dir_ = tmpl;
    }
    s->server_ = std::make_unique<PanelServer>(s->work_dir_);
    if (!s->server_->start(opts.panel_bind, opts.panel_port, error)) return nullptr;
    fs::create_directories(fs::path(s->work_dir_) / "files", ec);
    if (ec) {
        error = "--out: cannot make '" + opts.out_dir + "': " + ec.message();
        return nullptr;
    }

    if (opts.board.card_image.empty()) {
        std::string img = (fs::path(s->work_dir_) / "card.img").string();
        // An image left in the same --out directory by an earlier session is used again with its
        // files.
        if (!fs::exists(img) && !make_card(img, kFirstCardMb, error)) return nullptr;
        opts.board.card_image = img;
    }
    s->first_card_ = opts.board.card_image;
    s->card_kind_ = opts.board.card_kind;
    if (opts.board.stick_dir.empty()) {
        fs::path stick = fs::path(s->work_dir_) / "stick";
        fs::create_directories(stick, ec);
        opts.board.stick_dir = stick.string();
        // The session's own stick waits beside the board until it is plugged.
        if (!opts.board.plug_stick_ms) opts.board.pull_stick_ms = 0;
    }
    s->stick_dir_ = opts.board.stick_dir;

    bool loopback = opts.panel_bind == "127.0.0.1" || opts.panel_bind == "localhost" || opts.panel_bind == "::1";
    if (!loopback)
        std::fprintf(stderr,
                     "adapter-sim: warning: the panel listens on %s: anyone who can reach this address can press the "
                     "buttons, change the card and the stick and send captures\n",
                     opts.panel_bind.c_str());
    // An IPv6 address needs brackets in a URL, or its colons would run into the port's. A wildcard
    // address is nothing to browse to, so loopback is printed.
    std::string host = opts.panel_bind.find(':') != std::string::npos ? "[" + opts.panel_bind + "]" : opts.panel_bind;
    if (host == "0.0.0.0" || host == "[::]") host = "127.0.0.1";
    std::printf("panel: http://%s:%d/ (open it in a browser; Ctrl-C ends the session)\n", host.c_str(),
                s->server_->port());
    std::fflush(stdout);

    // The limit moves from the board to pace(), so it is saved before being overwritten. The board
    // gets 1e9 seconds, over 31 years, and may sit idle while it waits for the page.
    if (opts.time_limit_given) s->time_limit_s_ = opts.board.time_limit_s;
    opts.board.end_on_idle = false;
    opts.board.time_limit_s = 1e9;
    install_stop_signals();
    return s;
}

PanelSession::~PanelSession()
{
    // The server goes first, so that no request is still using the directory when it is removed.
    if (server_) server_->stop();
    if (!temp_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(temp_dir_, ec);
    }
}

// The event holds a bare `this` and the board is not owned, so both must live until detach().
void PanelSession::attach(sim::Board &board)
{
    board_ = &board;
    pace_event_ = board.clock().at(board.clock().now(), [this] { pace(); });
}

void PanelSession::detach()
{
    if (!board_) return;
    board_->clock().cancel(pace_event_);
    // Forced, and done while board_ is still set: it sends the console text and strip bytes that
    // the publishing gap has held back.
    publish(true);
    board_ = nullptr;
}

void PanelSession::console_char(char c)
{
    console_out_.push_back(c);
    if (auto name = watcher_.feed(c)) {
        // The writer has closed the file: the gallery takes it in.
        for (auto it = files_.begin(); it != files_.end(); ++it)
            if (same_name(it->name, *name)) {
                // refresh_files() keeps the copy of a name it already lists, so a rewritten file
                // must leave the list to be copied again, under a new id.
                files_.erase(it);
                break;
            }
        files_stale_ = true;
        if (cap_.active) {
            cap_.active = false;
            cap_.file = *name;
            cap_.stored = cap_.file_bytes;
            cap_.status = "stored as " + *name;
            server_->capture_done();
        }
    }
    // Eight characters are enough for the refusal's seven. The last seven are compared, so the
    // match comes as the newline arrives.
    tail_.push_back(c);
    if (tail_.size() > 8) tail_.erase(0, 1);
    if (cap_.active && tail_.size() >= 7 && tail_.compare(tail_.size() - 7, 7, "No MEM\n") == 0) {
        // The adapter has no medium and will not ask for the rest: the
        // instrument stops sending instead of waiting for its time-out.
        board_->instrument().abandon();
        cap_.active = false;
        cap_.refused = true;
        cap_.status = "refused: No MEM (no card and no stick: insert the card or plug the stick)";
        server_->capture_done();
    }
}

// Runs as a clock event, so virtual time stands still while it waits. It ends the run by throwing
// sim::Stop.
void PanelSession::pace()
{
    using namespace std::chrono;
    // This event is spent. Clearing its id first means a throw below leaves no stale id for
    // detach() to cancel.
    pace_event_ = 0;
    sim::Clock &clock = board_->clock();
    if (stop_signalled()) throw sim::Stop{"stopped by a signal"};
    if (time_limit_s_ && clock.now() >= static_cast<sim::Ticks>(*time_limit_s_ * sim::kTickHz))
        throw sim::Stop{"time limit reached"};

    // next_command() gets this moment as its deadline, already past, so the loop empties the queue
    // without waiting.
    auto wall = steady_clock::now();
    while (auto c = server_->next_command(wall)) apply(*c);
    follow_capture();
    if (files_stale_) refresh_files();
    publish(false);

    // The first event ties a wall time to a virtual one. Targets are measured from this pair, so
    // small oversleeps do not add up.
    if (!anchored_) {
        anchored_ = true;
        wall0_ = wall;
        virt0_ = clock.now();
    }
    // Milliseconds times 1e6 are nanoseconds: 4 ms of virtual time puts the target 4,000,000 ns
    // after wall0_. A board 150 ms late runs without waiting until it has caught up; one 300 ms
    // late has wall0_ moved by 300 ms instead.
    auto target = wall0_ + nanoseconds(static_cast<int64_t>(sim::ticks_to_ms(clock.now() - virt0_) * 1e6));
    while (wall < target) {
        // The wait for real time doubles as the wait for commands, so a press acts at once. The 50
        // ms cap keeps the stop signal noticed when the target is far off.
        if (auto c = server_->next_command(std::min(target, wall + milliseconds(50)))) apply(*c);
        if (stop_signalled()) throw sim::Stop{"stopped by a signal"};
        wall = steady_clock::now();
    }
    // Behind the wall clock after a long stretch of work: go on from here.
    if (wall - target > milliseconds(200)) wall0_ += wall - target;
    pace_event_ = clock.after(kPace, [this] { pace(); });
}

// Each command clears the previous refusal, so a notice stays on the page until the next command.
// The forced publish at the end shows the result without delay.
void PanelSession::apply(PanelCommand &c)
{
    sim::Board &board = *board_;
    medium_error_.clear();
    switch (c.kind) {
    case PanelCommand::Press:
        board.press(c.button);
        break;
    case PanelCommand::InsertCard: {
        if (board.card_inserted()) {
            medium_error_ = "a card is in the socket already: remove it first";
            break;
        }
        std::string image = first_card_;
        std::optional<sim::CardKind> kind = card_kind_;
        if (c.new_card_mb) {
            image = (fs::path(work_dir_) / ("card-" + std::to_string(++card_seq_) + ".img")).string();
            std::error_code ec;
            // card_seq_ starts from zero in each session, so an --out directory may already hold a
            // card of this name.
            fs::remove(image, ec);
            // The kind chosen for the first card does not carry over to a new one.
            kind.reset();
            if (!make_card(image, c.new_card_mb, medium_error_)) break;
        }
        try {
            board.insert_card(image, kind);
        } catch (const std::exception &e) {
            medium_error_ = std::string("the card could not go in: ") + e.what();
        }
        files_stale_ = true;
        break;
    }
    case PanelCommand::RemoveCard:
        board.remove_card();
        files_stale_ = true;
        break;
    case PanelCommand::PlugStick:
    case PanelCommand::PullStick:
        board.plug_stick(c.kind == PanelCommand::PlugStick);
        files_stale_ = true;
        break;
    case PanelCommand::StopCapture:
        if (cap_.active) {
            board.instrument().abandon();
            cap_.active = false;
            cap_.status = "stopped: the instrument gave up sending it";
            server_->capture_done();
        }
        break;
    case PanelCommand::Capture: {
        cap_ = Capture{};
        cap_.active = true;
        cap_.mode = c.mode;
        cap_.source = c.source;
        cap_.file_bytes = c.file_bytes;
        cap_.status = "sending";
        size_t head = std::min<size_t>(4, c.capture.size());  // 'S' 0xFF, type, first byte go unasked
        // Rounds up: kBlock bytes after the head make one block, kBlock + 1 make two. `head` is at
        // most the stream's size, so a stream of 3 bytes gives 0 and the subtraction cannot wrap.
        cap_.blocks_total = (c.capture.size() - head + sim::Instrument::kBlock - 1) / sim::Instrument::kBlock;
        // The log's size before play() is the index of the entry to come. The counters below run
        // on from earlier captures, so their present values serve as baselines.
        cap_.log_index = board.instrument().log().size();
        cap_.card_writes0 = board.card() ? board.card()->stats().sector_writes : 0;
        cap_.stick_bytes0 = board.vinculum().counters().bytes_stored;
        board.instrument().play(std::move(c.capture));
        break;
    }
    }
    publish(true);
}

void PanelSession::follow_capture()
{
    if (!cap_.active) return;
    sim::Board &board = *board_;
    const auto &log = board.instrument().log();
    if (log.size() <= cap_.log_index) return;
    const auto &entry = log[cap_.log_index];
    // Progress is estimated from what was written since the capture began: 10 sectors are 5120
    // bytes. Directory and table sectors count too, hence the cap at the file's size below.
    uint64_t card = board.card() ? (board.card()->stats().sector_writes - cap_.card_writes0) * 512 : 0;
    uint64_t stick = board.vinculum().counters().bytes_stored - cap_.stick_bytes0;
    cap_.stored = std::min<uint64_t>(cap_.file_bytes, std::max(card, stick));
    // StopCapture and the No MEM refusal clear `active` themselves, so an entry found abandoned
    // here was given up by the instrument.
    if (entry.abandoned) {
        cap_.active = false;
        cap_.status = "the adapter stopped asking for data: the instrument gave up";
        server_->capture_done();
    }
}

std::string PanelSession::state_json()
{
    sim::Board &board = *board_;
    sim::Ticks now = board.clock().now();
    auto &lamps = board.lamps();
    // The activity lamp flickers with the data: shown lit while it changed
    // within the last tenth of a second.
    const auto &act = lamps.history(sim::Lamps::kActivity);
    bool activity = lamps.level(sim::Lamps::kActivity) ||
                    (!act.empty() && now - act.back().when < sim::ms_to_ticks(100));
    uint64_t blocks = 0;
    const auto &log = board.instrument().log();
    // log_index is 0 before the page sends anything, when entry 0 could be another capture. A
    // non-empty status shows that one was sent, and keeps its count on show afterwards.
    if (log.size() > cap_.log_index && (cap_.active || !cap_.status.empty()))
        blocks = std::min<uint64_t>(log[cap_.log_index].spaces.size(), cap_.blocks_total);
    std::string card_name = board.card_inserted() ? fs::path(board.config().card_image).filename().string() : "";
    std::ostringstream o;
    // Cut to tenths of a second: 12345 ms gives 123, then 12.3.
    o << "{\"time_s\":" << static_cast<long long>(sim::ticks_to_ms(now) / 100) / 10.0;
    o << ",\"lamps\":{\"medium\":" << b(lamps.settled_at(sim::Lamps::kMedium, now))
      << ",\"failed\":" << b(lamps.level(sim::Lamps::kFailed)) << ",\"activity\":" << b(activity) << "}";
    o << ",\"card\":{\"in\":" << b(board.card_inserted()) << ",\"name\":" << json_string(card_name)
      << ",\"first\":" << json_string(fs::path(first_card_).filename().string()) << "}";
    o << ",\"stick\":{\"plugged\":" << b(board.vinculum().plugged()) << "}";
    o << ",\"capture\":{\"active\":" << b(cap_.active) << ",\"mode\":" << json_string(cap_.mode)
      << ",\"source\":" << json_string(cap_.source) << ",\"blocks\":" << blocks
      << ",\"blocks_total\":" << cap_.blocks_total << ",\"stored\":" << cap_.stored
      << ",\"stored_total\":" << cap_.file_bytes << ",\"status\":" << json_string(cap_.status)
      << ",\"file\":" << json_string(cap_.file) << "}";
    o << ",\"notice\":" << json_string(medium_error_) << "}";
    return o.str();
}

void PanelSession::publish(bool force)
{
    auto wall = std::chrono::steady_clock::now();
    // Nothing is lost here: console_out_ and strip_seen_ stay as they are, and the next post takes
    // what has gathered.
    if (!force && wall - last_publish_ < kPublishEvery) return;
    last_publish_ = wall;
    server_->add_console(console_out_);
    console_out_.clear();
    const auto &rx = board_->instrument().received();
    if (rx.size() > strip_seen_) {
        std::vector<uint8_t> bytes;
        for (size_t i = strip_seen_; i < rx.size(); ++i) bytes.push_back(rx[i].byte);
        strip_seen_ = rx.size();
        server_->add_strip(bytes);
    }
    server_->set_state(state_json());
}

// Copies the files of the medium in use (the card when one is in, else the
// stick) into the working directory for the gallery. Runs between the
// board's events, so the firmware is never in the middle of a write.
void PanelSession::refresh_files()
{
    files_stale_ = false;
    sim::Board &board = *board_;
    std::string medium, key;
    if (board.card_inserted()) {
        medium = "card " + fs::path(board.config().card_image).filename().string();
        key = "card:" + board.config().card_image;
    } else if (board.vinculum().plugged()) {
        medium = "stick";
        key = "stick:" + stick_dir_;
    }
    std::error_code ec;
    // Files are recognised by name further down, so copies from another medium must go first, or a
    // file of the same name would show old contents. Without a medium the key is empty and the
    // list is cleared.
    if (key != files_medium_) {
        for (const auto &f : files_) {
            if (!f.path.empty()) fs::remove(f.path, ec);
            if (!f.preview.empty()) fs::remove(f.preview, ec);
        }
        files_.clear();
        files_medium_ = key;
    }
    std::vector<std::string> names;
    if (board.card_inserted()) {
        std::string image = board.config().card_image, out;
        std::string arg = shell_quote(image + "@@" + std::to_string(volume::byte_offset(image)));
        // With -b, mdir prints one path a line: ::/A.BMP yields A.BMP. The prefix test drops
        // messages from stderr. If mdir fails, the list comes out empty.
        if (shell("MTOOLS_SKIP_CHECK=1 mdir -b -i " + arg + " ::/", out) == 0) {
            std::istringstream in(out);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("::/", 0) == 0 && line.size() > 3) names.push_back(line.substr(3));
        }
    } else if (board.vinculum().plugged()) {
        // symlink_status() does not follow links, so a link in the stick's directory is left out,
        // whatever it points to.
        for (const auto &e : fs::directory_iterator(stick_dir_, ec))
            if (e.symlink_status().type() == fs::file_type::regular) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());

    std::vector<PanelFile> next;
    for (const auto &name : names) {
        auto known = std::find_if(files_.begin(), files_.end(), [&](const PanelFile &f) { return f.name == name; });
        if (known != files_.end()) {
            next.push_back(*known);
            continue;
        }
        PanelFile f;
        f.id = next_file_id_++;
        f.name = name;
        // The copy is named by id and a listed extension, which keeps odd characters from the
        // medium out of the path: SCAN.BMP with id 7 becomes 7.bmp.
        fs::path dest = fs::path(work_dir_) / "files" / (std::to_string(f.id) + lower_ext(name));
        bool copied = false;
        if (board.card_inserted()) {
            std::string image = board.config().card_image, out;
            std::string arg = shell_quote(image + "@@" + std::to_string(volume::byte_offset(image)));
            // With -n, mcopy does not ask before overwriting; a prompt would stall the board's
            // thread.
            copied = shell("MTOOLS_SKIP_CHECK=1 mcopy -n -o -i " + arg + " " + shell_quote("::/" + name) + " " +
                               shell_quote(dest.string()),
                           out) == 0;
        } else {
            fs::path src = fs::path(stick_dir_) / name;
            auto size = fs::file_size(src, ec);
            copied = !ec && size <= kGalleryFileLimit && fs::copy_file(src, dest, fs::copy_options::overwrite_existing, ec);
        }
        if (copied && fs::is_regular_file(dest, ec)) {
            f.path = dest.string();
            f.size = fs::file_size(dest, ec);
            if (lower_ext(name) == ".bmp") {
                fs::path png = dest;
                png.replace_extension(".png");
                if (write_png_preview(dest.string(), png.string(), nullptr)) f.preview = png.string();
            }
        } else if (!board.card_inserted()) {
            f.size = fs::file_size(fs::path(stick_dir_) / name, ec);
        }
        next.push_back(std::move(f));
    }
    // Removes the copies of files gone from the medium. This must come before the assignment
    // below, which forgets their paths.
    for (const auto &f : files_)
        if (std::none_of(next.begin(), next.end(), [&](const PanelFile &n) { return n.id == f.id; })) {
            if (!f.path.empty()) fs::remove(f.path, ec);
            if (!f.preview.empty()) fs::remove(f.preview, ec);
        }
    files_ = next;
    server_->set_files(files_, medium);
}
