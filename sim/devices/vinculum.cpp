/*
 * Simulates a USB host controller on a serial line, in firmware or boot loader mode as picked at
 * the release of reset. Each incoming frame goes by mode to the loader, the file data path or the
 * command parser. Answers pass through emit_bytes(), which applies the active quirk, into a queue
 * that pump() sends frame by frame on clock events. File data gathers into sectors, and CTS stays
 * low while one is being written. A reset replaces st_ as a whole; flash, stick, quirks, log and
 * counters lie outside it and survive.
 */
#include "vinculum.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace sim {

namespace {

// Lower case is refused, so short_name() converts the operand before testing it.
bool name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::string("$%'-_@~`!(){}^#&").find(c) != std::string::npos;
}

// Upper-cased 8.3 name, or empty when the operand is not one.
std::string short_name(const std::vector<uint8_t> &operand)
{
    std::string s;
    for (uint8_t b : operand) s.push_back(static_cast<char>(std::toupper(b)));
    size_t dot = s.find('.');
    // The split is at the first dot. A second one lands in the extension, where name_char()
    // refuses it: "A.B.C" is no name.
    std::string base = s.substr(0, dot), ext = dot == std::string::npos ? "" : s.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return {};
    if (!std::all_of(base.begin(), base.end(), name_char) || !std::all_of(ext.begin(), ext.end(), name_char)) return {};
    return s;
}

std::string upper(std::string s)
{
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

Vinculum::Vinculum(Clock &clock, SerialPort &uart1)
    : clock_(clock), port_(uart1), flash_(kFlashSize, 0xFF), written_(kSegments, false), unverified_(kSegments, false)
{
    // The factory firmware: anything but erased flash.
    for (size_t i = 0; i < 4096; ++i) flash_[i] = static_cast<uint8_t>(i * 31 + 7);
}

Vinculum::~Vinculum()
{
    // The callbacks capture this, so none may still be pending once the object is gone.
    for (Clock::EventId e : {tx_event_, start_event_, detect_event_, busy_event_, hold_event_}) clock_.cancel(e);
}

// ---- output ----

uint8_t Vinculum::random_byte()
{
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    return static_cast<uint8_t>(rng_ >> 11);
}

// While the quirk is still waiting for its trigger command it does not count, and CTS follows the
// busy state as usual.
bool Vinculum::stuck() const { return quirk_.kind == Quirk::Stuck && !quirk_armed_; }

void Vinculum::emit(const std::string &text, Ticks bit, Ticks switch_rx)
{
    emit_bytes(std::vector<uint8_t>(text.begin(), text.end()), bit, 0, switch_rx);
}

std::vector<uint8_t> Vinculum::emit_bytes(std::vector<uint8_t> bytes, Ticks bit, Ticks extra, Ticks switch_rx)
{
    // All bytes of a message share this earliest time, so only the first waits for it and the rest
    // follow back to back.
    Ticks not_before = clock_.now() + timing_.reply + extra;
    if (quirk_.kind != Quirk::Normal && !quirk_armed_) {
        switch (quirk_.kind) {
        case Quirk::Silent:
        case Quirk::Stuck: bytes.clear(); break;
        case Quirk::Late: not_before += quirk_.delay; break;
        case Quirk::Garbage:
            for (uint8_t &b : bytes) b = random_byte();
            break;
        case Quirk::Normal:
        case Quirk::Hold: break;
        }
        // Dropped messages count too. The default of -1 fails the first test and so never runs
        // out. When the last message is used up, CTS may rise again, which ends a Stuck.
        if (quirk_.messages > 0 && --quirk_.messages == 0) {
            quirk_ = {};
            release_cts();
        }
    }
    if (bytes.empty()) {
        // No last frame will carry the rate change when the message was dropped, so it happens
        // here.
        if (switch_rx) st_.rx_bit = switch_rx;
        return bytes;
    }
    ++n_.messages;
    for (size_t i = 0; i < bytes.size(); ++i)
        st_.out.push_back({bytes[i], bit, not_before, i + 1 == bytes.size() ? switch_rx : 0});
    pump();
    return bytes;
}

// Safe to call at any time: it does nothing while a frame or a wait is under way. RTS is tested
// only between frames, so one already started is completed. Only the front of the queue is looked
// at, so a delayed message also holds up those behind it.
void Vinculum::pump()
{
    if (st_.sending || st_.out.empty() || st_.mode == Mode::Reset || !port_.rts_asserted()) return;
    Out o = st_.out.front();
    // Set for the wait as well as for the frame, so that tx_event_ stands for one pending event at
    // a time.
    st_.sending = true;
    if (o.not_before > clock_.now()) {
        tx_event_ = clock_.at(o.not_before, [this] {
            tx_event_ = 0;
            st_.sending = false;
            pump();
        });
        return;
    }
    st_.out.pop_front();
    // Ten bits make a frame, so a byte at bit time 64 is delivered 640 ticks after its start.
    tx_event_ = clock_.after(10 * o.bit, [this, o] {
        tx_event_ = 0;
        st_.sending = false;
        ++n_.bytes_out;
        // The rate changes before the byte is handed over, so whatever the far side sends in
        // reaction is already judged at the new rate.
        if (o.switch_rx) st_.rx_bit = o.switch_rx;
        port_.receive_frame(o.byte, o.bit);
        pump();
    });
}

void Vinculum::on_rts(bool asserted)
{
    if (asserted) pump();
}

void Vinculum::set_cts(bool on)
{
    if (cts_ == on) return;
    cts_ = on;
    if (!on) ++n_.cts_drops;
    port_.set_cts(on);
}

// Three things can keep CTS low: a Stuck quirk, a busy stick and a Hold. It rises only when none
// of them is left, so each path that ends one calls this instead of set_cts(true).
void Vinculum::release_cts()
{
    if (!stuck() && !st_.busy && !held_) set_cts(true);
}

void Vinculum::start_hold(Ticks t)
{
    // The quirk is used up here and held_ takes over, so replies pass unchanged during the hold.
    // The time came in by value and outlives the clearing of quirk_.
    quirk_ = {};
    quirk_armed_ = false;
    held_ = true;
    set_cts(false);
    clock_.cancel(hold_event_);
    hold_event_ = clock_.after(t, [this] {
        hold_event_ = 0;
        held_ = false;
        release_cts();
    });
}

void Vinculum::prompt() { emit(st_.short_set ? ">\r" : "D:\\>\r", st_.tx_bit); }

void Vinculum::error(Err e)
{
    ++n_.errors;
    // Both tables are indexed by Err and must keep its order.
    static const char *const kShort[] = {"", "BC\r", "CF\r", "ND\r", "DF\r", "FO\r", "FN\r"};
    static const char *const kLong[] = {"",           "Bad Command\r", "Command Failed\r",   "No Disk\r",
                                        "Disk Full\r", "File Open\r",   "Filename Invalid\r"};
    emit((st_.short_set ? kShort : kLong)[static_cast<int>(e)], st_.tx_bit);
}

// ---- reset and start ----

void Vinculum::on_pin(int pin, bool level, Ticks when)
{
    (void)when;
    // Only remembered here; the level counts at the moment reset is released.
    if (pin == kPinProg) {
        prog_pin_ = level;
        return;
    }
    // Repeated levels are ignored. The pin starts low, so a first low causes no reset and the
    // first high is a start.
    if (pin != kPinReset || level == reset_pin_) return;
    reset_pin_ = level;
    if (!level)
        enter_reset();
    else if (prog_pin_)
        start_firmware();
    else
        start_loader();
}

void Vinculum::enter_reset()
{
    ++n_.resets;
    // hold_event_ is left out on purpose of the rule that a Hold outlasts resets. The others would
    // act on state that is about to be cleared.
    for (Clock::EventId *e : {&tx_event_, &start_event_, &detect_event_, &busy_event_}) {
        clock_.cancel(*e);
        *e = 0;
    }
    // Must come before release_cts(), which would otherwise still see the old busy flag and leave
    // CTS low.
    st_ = State{};
    close_file();
    release_cts();
}

void Vinculum::start_firmware()
{
    ++n_.firmware_starts;
    // Tested ahead of the unfinished-image check, so an erased first segment gives a silent chip
    // even in the middle of an update.
    if (std::all_of(flash_.begin(), flash_.begin() + kSegment, [](uint8_t b) { return b == 0xFF; })) {
        st_.mode = Mode::NoFirmware;
        ++n_.failed_starts;
        return;
    }
    if (!image_ok_) {
        // An unfinished image does not start: the boot loader keeps the chip.
        ++n_.failed_starts;
        start_loader();
        return;
    }
    st_.mode = Mode::Firmware;
    st_.rx_bit = st_.tx_bit = kBit9600;
    start_event_ = clock_.after(timing_.boot, [this] {
        start_event_ = 0;
        // From here on plug() announces a stick itself. One plugged in during the boot time is
        // picked up below, so it is not announced twice.
        st_.started = true;
        emit(kSignOn, st_.tx_bit);
        if (stick_) send_detection();
    });
}

void Vinculum::start_loader()
{
    ++n_.loader_starts;
    st_.mode = Mode::BootLoader;
    st_.rx_bit = st_.tx_bit = kBit115200;
    st_.loader = State::Loader::SyncFF;
}

void Vinculum::send_detection()
{
    // A newer request replaces the pending one, so quick replugging gives one text, timed from the
    // last insertion.
    clock_.cancel(detect_event_);
    detect_event_ = clock_.after(timing_.detect, [this] {
        detect_event_ = 0;
        if (!stick_ || st_.mode != Mode::Firmware) return;
        st_.announced = true;
        emit(st_.short_set ? kShortDetected : kDetected, st_.tx_bit);
    });
}

// ---- the stick ----

void Vinculum::set_stick_dir(const std::filesystem::path &dir)
{
    dir_ = dir;
    std::filesystem::create_directories(dir_);
    used_ = stick_used();
}

// Adds up the regular files directly in the directory; subdirectories do not count. finish_write()
// takes the free room from this sum.
uint64_t Vinculum::stick_used() const
{
    uint64_t sum = 0;
    if (dir_.empty() || !std::filesystem::is_directory(dir_)) return 0;
    for (const auto &e : std::filesystem::directory_iterator(dir_))
        if (e.is_regular_file()) sum += e.file_size();
    return sum;
}

// Expects an upper-case name, so a host file "log.txt" is found as "LOG.TXT".
std::filesystem::path Vinculum::find_on_stick(const std::string &name) const
{
    for (const auto &e : std::filesystem::directory_iterator(dir_))
        if (e.is_regular_file() && upper(e.path().filename().string()) == name) return e.path();
    return {};
}

void Vinculum::plug(bool present)
{
    if (present == stick_) return;
    if (present && dir_.empty()) throw std::logic_error("Vinculum: plug() before set_stick_dir()");
    stick_ = present;
    if (present) {
        used_ = stick_used();
        if (st_.mode == Mode::Firmware && st_.started) send_detection();
        return;
    }
    clock_.cancel(detect_event_);
    detect_event_ = 0;
    // Remembered only in the middle of a write, where end_of_data() turns it into a No Disk reply
    // even if a stick is back by then.
    if (st_.in_data || st_.reply_due || st_.busy) lost_stick_ = true;
    close_file();
    // A stick pulled before its detection text went out leaves without a removal text.
    if (st_.mode == Mode::Firmware && st_.announced) emit(st_.short_set ? kShortRemoved : kRemoved, st_.tx_bit);
    st_.announced = false;
}

void Vinculum::close_file()
{
    if (file_.is_open()) file_.close();
    open_name_.clear();
}

// ---- commands ----

void Vinculum::on_frame(uint8_t byte, Ticks bit_time)
{
    ++n_.frames_in;
    if (st_.mode == Mode::Reset || st_.mode == Mode::NoFirmware) {
        ++n_.ignored;
        return;
    }
    // A frame at the wrong rate is counted and dropped before the parsers see it, so it cannot
    // spoil a half-received command.
    if (!serial_rates_match(bit_time, st_.rx_bit)) {
        ++n_.wrong_rate;
        return;
    }
    if (st_.mode == Mode::BootLoader)
        loader_byte(byte);
    else if (st_.in_data)
        data_byte(byte);
    else
        command_byte(byte);
}

// Collects bytes until a command is complete, then logs and executes it. The first byte tells the
// two sets apart: a letter A to Z begins an extended word, while the short codes all lie below
// 'A'.
void Vinculum::command_byte(uint8_t b)
{
    st_.cmd.push_back(b);
    uint8_t op = st_.cmd[0];
    size_t head = 1;
    if (st_.cmd.size() == 1 && b == '\r') {
        op = kEmpty;
    } else if (op >= 'A' && op <= 'Z') {
        auto end = std::find_if(st_.cmd.begin(), st_.cmd.end(), [](uint8_t c) { return c == ' ' || c == '\r'; });
        if (end == st_.cmd.end()) {
            if (st_.cmd.size() > 64) st_.cmd.clear();  // no command is that long
            return;
        }
        // Length of the command part: 3 for "DIR", 1 for a short code. An operand follows after
        // one space.
        head = static_cast<size_t>(end - st_.cmd.begin());
        std::string word(st_.cmd.begin(), end);
        static const std::pair<const char *, Op> kWords[] = {{"DIR", kDir}, {"WRF", kWrf}, {"OPW", kOpw},
                                                             {"CLF", kClf}, {"SCS", kScs}, {"ECS", kEcs},
                                                             {"SBD", kSbd}};
        op = kUnknown;
        for (const auto &[w, o] : kWords)
            if (word == w) op = o;
    } else if (st_.cmd.size() == 1) {
        return;
    }

    // A write command carries a 4-byte count and the baud command a 3-byte divisor. With the space
    // and the CR, a short write command is complete at 1 + 4 + 2 = 7 bytes, an extended one at 3 +
    // 4 + 2 = 9.
    size_t fixed = op == kWrf ? 4 : op == kSbd ? 3 : 0;
    // Fixed operands (a count, a divisor) may hold 0x0D: they end by length.
    bool complete;
    if (op == kEmpty)
        complete = true;
    else if (fixed && st_.cmd.size() > head && st_.cmd[head] == ' ')
        complete = st_.cmd.size() == head + fixed + 2;
    else
        complete = b == '\r';
    if (!complete) {
        // Keeps a line that never gets its CR from growing without limit.
        if (st_.cmd.size() > 80) {
            st_.cmd.clear();
            ++n_.bad_commands;
            error(Err::BadCommand);
        }
        return;
    }
    // Can be false only for a fixed-length command whose last byte is not CR; execute() then
    // rejects it.
    bool terminated = st_.cmd.back() == '\r';
    std::vector<uint8_t> operand;
    if (op != kEmpty && st_.cmd.size() > head + 1 && st_.cmd[head] == ' ')
        operand.assign(st_.cmd.begin() + static_cast<long>(head) + 1, st_.cmd.end() - 1);
    st_.cmd.clear();

    log_.push_back({clock_.now(), st_.mode, op, operand});
    // Done before execute(), so that the quirk already hits the reply to this very command.
    if (quirk_armed_ && op == quirk_.from_command) {
        quirk_armed_ = false;
        if (quirk_.kind == Quirk::Stuck) set_cts(false);
        if (quirk_.kind == Quirk::Hold) start_hold(quirk_.delay);
    }
    execute(op, operand, terminated);
}

void Vinculum::execute(uint8_t op, const std::vector<uint8_t> &operand, bool terminated)
{
    ++n_.commands;
    if (!terminated) {
        ++n_.bad_commands;
        error(Err::BadCommand);
        return;
    }
    switch (op) {
    case kEmpty: prompt(); return;
    case kScs:
        st_.short_set = true;
        prompt();
        return;
    case kEcs:
        st_.short_set = false;
        prompt();
        return;
    case kSbd:
        if (operand == std::vector<uint8_t>{0x03, 0x80, 0x00}) {
            // Answered at the old rate, then once more at the new one.
            std::string p = st_.short_set ? ">\r" : "D:\\>\r";
            // Each queued byte keeps its own bit time, so tx_bit can change right after this while
            // the old prompt still goes out at the old rate. Receiving switches only after the
            // prompt's last byte.
            emit(p, st_.tx_bit, kBit921600);
            st_.tx_bit = kBit921600;
            // The new rate's prompt comes once the host had time to switch:
            // counted from the end of what is still to go out at the old
            // rate (a stick message may be in front of the old prompt).
            Ticks queued = 0;
            // With just the five-byte prompt queued at 6144, this adds 5 * 61440 = 307200 ticks,
            // so the default 589824-tick gap starts when the old prompt ends.
            for (const Out &o : st_.out) queued += 10 * o.bit;
            emit_bytes(std::vector<uint8_t>(p.begin(), p.end()), st_.tx_bit, timing_.rate_switch + queued);
        } else {
            error(Err::Failed);
        }
        return;
    case kOpw: {
        if (!stick_) return error(Err::NoDisk);
        if (file_.is_open()) return error(Err::FileOpen);
        std::string name = short_name(operand);
        if (name.empty()) return error(Err::BadName);
        // An existing file is reused whatever its case on the host; otherwise a new one gets the
        // upper-case name.
        std::filesystem::path p = find_on_stick(name);
        if (p.empty()) p = dir_ / name;
        file_.open(p, std::ios::binary | std::ios::app);
        if (!file_) {
            file_.close();
            return error(Err::Failed);
        }
        open_name_ = name;
        prompt();
        return;
    }
    case kWrf: {
        if (operand.size() != 4) return error(Err::BadCommand);
        if (!stick_) return error(Err::NoDisk);
        if (!file_.is_open()) return error(Err::Failed);
        // Most significant byte first: 00 00 02 00 means 512 bytes. The size in a directory reply
        // runs the other way.
        st_.remaining = (uint32_t(operand[0]) << 24) | (uint32_t(operand[1]) << 16) | (uint32_t(operand[2]) << 8) |
                     operand[3];
        write_error_ = lost_stick_ = false;
        // A zero count is answered at once. In data_byte() the countdown would wrap round from
        // zero.
        if (st_.remaining == 0)
            end_of_data();
        else
            st_.in_data = true;
        return;
    }
    case kClf:
        if (!stick_) return error(Err::NoDisk);
        // Both names are upper-cased, so case does not matter, but closing any file other than the
        // open one fails.
        if (!file_.is_open() || short_name(operand) != open_name_) return error(Err::Failed);
        close_file();
        prompt();
        return;
    case kDir: {
        if (!stick_) return error(Err::NoDisk);
        std::string p = st_.short_set ? ">\r" : "D:\\>\r";
        if (operand.empty()) {
            std::string list = "\r";
            for (const auto &e : std::filesystem::directory_iterator(dir_))
                if (e.is_regular_file()) list += upper(e.path().filename().string()) + "\r";
            emit(list + p, st_.tx_bit);
            return;
        }
        std::string name = short_name(operand);
        std::filesystem::path f = name.empty() ? std::filesystem::path() : find_on_stick(name);
        // An invalid name and an absent file get the same answer.
        if (f.empty()) return error(Err::Failed);
        auto size = static_cast<uint32_t>(std::filesystem::file_size(f));
        std::string line = name + " ";
        // Least significant byte first: 512 goes out as 00 02 00 00.
        for (int i = 0; i < 4; ++i) line.push_back(static_cast<char>(size >> (8 * i)));
        emit(line + "\r" + p, st_.tx_bit);
        return;
    }
    default: ++n_.bad_commands; error(Err::BadCommand); return;
    }
}

// ---- data to the stick ----

void Vinculum::data_byte(uint8_t b)
{
    ++n_.data_bytes;
    // During one busy period the first 32 bytes are kept and the 33rd is lost. Lost bytes still
    // lower `remaining` below, so the write ends where the host thinks it does.
    if (st_.busy && ++st_.busy_rx > kRxSlack)
        ++n_.lost_bytes;
    else
        st_.sector.push_back(b);
    if (--st_.remaining == 0) {
        st_.in_data = false;
        st_.reply_due = true;
    }
    // Checked before a write is started. If a stall makes the stick busy, the gathered bytes wait
    // and finish_write() picks them up afterwards.
    for (Stall &s : stalls_) {
        if (s.done || n_.data_bytes < s.at_bytes) continue;
        s.done = true;
        hold(s.hold);
    }
    if (st_.busy) return;
    // A full sector is written at once, a shorter one only at the end of the data: 1000 bytes go
    // as 512 and 488.
    if (st_.sector.size() >= timing_.sector || (!st_.in_data && !st_.sector.empty()))
        start_write();
    else if (st_.reply_due)
        end_of_data();
}

void Vinculum::start_write()
{
    size_t n = std::min<size_t>(st_.sector.size(), timing_.sector);
    std::vector<uint8_t> chunk(st_.sector.begin(), st_.sector.begin() + static_cast<long>(n));
    st_.sector.erase(st_.sector.begin(), st_.sector.begin() + static_cast<long>(n));
    Ticks t = 0;
    if (timing_.bytes_per_s > 0) {
        // Rounded to the nearest tick; 512 bytes at 1e6 bytes/s take 512 us.
        t = static_cast<Ticks>(static_cast<double>(n) / timing_.bytes_per_s * kTickHz + 0.5);
        ++sectors_;
        // The pauses add up: with 128 and 1000, sector 16000 gets both.
        if (timing_.pause_every && sectors_ % timing_.pause_every == 0) t += timing_.pause;
        if (timing_.long_pause_every && sectors_ % timing_.long_pause_every == 0) t += timing_.long_pause;
    }
    // No time to spend means no CTS drop: the chunk is stored within this call.
    if (t == 0) {
        finish_write(chunk);
        return;
    }
    st_.writing = std::move(chunk);
    begin_busy(t);
}

void Vinculum::begin_busy(Ticks t)
{
    st_.busy = true;
    st_.busy_rx = 0;
    set_cts(false);
    // Booked in full in advance; hold() takes the unused part back when it restarts the period.
    n_.busy_ticks += t;
    busy_until_ = clock_.now() + t;
    busy_event_ = clock_.at(busy_until_, [this] {
        busy_event_ = 0;
        // The flag and st_.writing are cleared before finish_write(), because that may start the
        // next sector and set both again.
        st_.busy = false;
        std::vector<uint8_t> chunk = std::move(st_.writing);
        st_.writing.clear();
        finish_write(chunk);
    });
}

void Vinculum::hold(Ticks t)
{
    if (!st_.busy) {
        // An empty chunk tells finish_write() that this period had no sector to store.
        st_.writing.clear();
        begin_busy(t);
        return;
    }
    // Busy already: the sector in hand is done that much later.
    clock_.cancel(busy_event_);
    // begin_busy() clears this count. Without restoring it, a stall would grant another 32 bytes
    // of slack.
    size_t rx = st_.busy_rx;
    Ticks left = busy_until_ > clock_.now() ? busy_until_ - clock_.now() : 0;
    // With 600 of 1000 ticks left and a stall of 500, the total becomes 1000 - 600 + 1100 = 1500.
    n_.busy_ticks -= left;
    begin_busy(left + t);
    st_.busy_rx = rx;
}

void Vinculum::finish_write(const std::vector<uint8_t> &chunk)
{
    if (chunk.empty()) {
        // a hold without a sector
    } else if (stick_ && file_.is_open()) {
        // The capacity may be set below what the stick already holds, so the difference is guarded
        // against wrapping.
        uint64_t room = capacity_ > used_ ? capacity_ - used_ : 0;
        // Stores what still fits: with room for 100 bytes of a 512-byte chunk, 100 are written and
        // the write ends as Disk Full.
        size_t k = static_cast<size_t>(std::min<uint64_t>(room, chunk.size()));
        file_.write(reinterpret_cast<const char *>(chunk.data()), static_cast<std::streamsize>(k));
        // Flushed so that a directory command sees the current size while the file is open.
        file_.flush();
        used_ += k;
        n_.bytes_stored += k;
        if (k < chunk.size()) write_error_ = true;
    } else {
        lost_stick_ = true;
    }
    // Bytes taken in while busy may already fill the next sector. It then starts without CTS
    // rising in between.
    if (st_.sector.size() >= timing_.sector || (!st_.in_data && !st_.sector.empty())) {
        start_write();
        return;
    }
    release_cts();
    if (st_.reply_due) end_of_data();
}

// The one reply to a whole write, sent after its last sector. A lost stick takes precedence over a
// full one.
void Vinculum::end_of_data()
{
    st_.reply_due = false;
    if (lost_stick_ || !stick_)
        error(Err::NoDisk);
    else if (write_error_)
        error(Err::DiskFull);
    else
        prompt();
}

// ---- boot loader ----

void Vinculum::loader_byte(uint8_t b)
{
    // After the two sync bytes the loader stays in its command cycle; only a reset brings it back
    // to SyncFF.
    switch (st_.loader) {
    case State::Loader::SyncFF:
        if (b != 0xFF) {
            ++n_.ignored;
            return;
        }
        log_.push_back({clock_.now(), st_.mode, kSync, {b}});
        emit_bytes({b}, st_.tx_bit);
        st_.loader = State::Loader::SyncFB;
        return;
    case State::Loader::SyncFB:
        if (b == 0xFB) {
            emit_bytes({b}, st_.tx_bit);
            st_.loader = State::Loader::Command;
        } else if (b == 0xFF) {
            // Repeated 0xFF bytes are echoed and the wait for 0xFB goes on.
            emit_bytes({b}, st_.tx_bit);
        } else {
            st_.loader = State::Loader::SyncFF;
        }
        return;
    case State::Loader::Command:
        if (b == kWriteSeg || b == kReadSeg) {
            loader_op_ = b;
            st_.loader_buf.clear();
            st_.loader = State::Loader::Operand;
        } else {
            ++n_.bad_commands;
            log_.push_back({clock_.now(), st_.mode, b, {}});
            emit_bytes({kNak}, st_.tx_bit);
        }
        return;
    case State::Loader::Operand: {
        st_.loader_buf.push_back(b);
        if (st_.loader_buf.size() < 2) return;
        // Low byte first: 2C 01 is segment 300, while 00 02 is 512, the first one beyond the
        // flash.
        size_t n = st_.loader_buf[0] | (size_t(st_.loader_buf[1]) << 8);
        log_.push_back({clock_.now(), st_.mode, loader_op_, st_.loader_buf});
        ++n_.commands;
        if (quirk_armed_ && loader_op_ == quirk_.from_command) {
            quirk_armed_ = false;
            if (quirk_.kind == Quirk::Hold) start_hold(quirk_.delay);
        }
        // Set ahead of the exits below. A refused write therefore expects no data, and bytes sent
        // anyway would be read as commands.
        st_.loader = State::Loader::Command;
        if (n >= kSegments) {
            ++n_.segments_refused;
            emit_bytes({kNak}, st_.tx_bit);
            return;
        }
        if (loader_op_ == kWriteSeg) {
            loader_seg_ = n;
            st_.loader_buf.clear();
            st_.loader = State::Loader::Data;
            emit_bytes({kAck}, st_.tx_bit);
            return;
        }
        ++n_.segments_read;
        std::vector<uint8_t> reply{kAck};
        reply.insert(reply.end(), flash_.begin() + static_cast<long>(n * kSegment),
                     flash_.begin() + static_cast<long>((n + 1) * kSegment));
        std::vector<uint8_t> sent = emit_bytes(reply, st_.tx_bit);
        // Compares what really goes out with the flash content, leaving out the leading
        // acknowledge byte. A dropped reply has no bytes and fails on size.
        if (unverified_[n] && sent.size() == reply.size() && std::equal(sent.begin() + 1, sent.end(), reply.begin() + 1, reply.end())) {
            unverified_[n] = false;
            if (--unverified_count_ == 0) image_ok_ = true;
        }
        return;
    }
    case State::Loader::Data:
        st_.loader_buf.push_back(b);
        if (st_.loader_buf.size() < kSegment) return;
        std::copy(st_.loader_buf.begin(), st_.loader_buf.end(), flash_.begin() + static_cast<long>(loader_seg_ * kSegment));
        written_[loader_seg_] = true;
        ++n_.segments_written;
        image_ok_ = false;
        // The count must equal the number of set flags, so a segment rewritten before its
        // read-back is counted once.
        if (!unverified_[loader_seg_]) {
            unverified_[loader_seg_] = true;
            ++unverified_count_;
        }
        st_.loader = State::Loader::Command;
        // The flash already holds the data; the programming time only delays the acknowledge.
        emit_bytes({kAck}, st_.tx_bit, timing_.program);
        return;
    }
}

std::vector<uint8_t> Vinculum::firmware_image() const
{
    auto last = std::find(written_.rbegin(), written_.rend(), true);
    if (last == written_.rend()) return {};
    // If segment 3 is the highest one written, this gives 4.
    size_t segs = static_cast<size_t>(written_.rend() - last);
    std::vector<uint8_t> img(segs * kSegment, 0xFF);
    for (size_t s = 0; s < segs; ++s) {
        if (!written_[s]) continue;
        for (size_t j = 0; j < kSegment; j += 2) {
            img[s * kSegment + j] = flash_[s * kSegment + j + 1];
            img[s * kSegment + j + 1] = flash_[s * kSegment + j];
        }
    }
    return img;
}

std::vector<uint8_t> Vinculum::raw_segment(size_t n) const
{
    if (n >= kSegments) return {};
    return {flash_.begin() + static_cast<long>(n * kSegment), flash_.begin() + static_cast<long>((n + 1) * kSegment)};
}

void Vinculum::misbehave(const Misbehaviour &m)
{
    quirk_ = m;
    // Without a trigger command the quirk acts at once.
    quirk_armed_ = m.kind != Quirk::Normal && m.from_command >= 0;
    if (m.kind == Quirk::Hold && !quirk_armed_)
        start_hold(m.delay);
    else if (stuck())
        set_cts(false);
    else
        release_cts();
}

}  // namespace sim
