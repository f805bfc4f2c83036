/*
 * Plays the chip's serial boot loader as a state machine fed one byte at a time. receive() gathers
 * bytes into lines and line() passes each to the current stage: handshake, command, or one of two
 * data phases. command() lets a do_ method check the parameters and change state, then sends its
 * return code; W and R go on to a data phase that shares the xfer_ and group_ fields. Copy and
 * erase need an earlier unlock and prepared sectors, go needs the unlock alone. reset() starts the
 * handshake afresh.
 */
#include "bootloader.h"

#include <cmath>
#include <sstream>

#include "flash.h"

namespace sim {

namespace {

constexpr uint8_t kEsc = 0x1B, kXon = 0x11, kXoff = 0x13;
// A full line of 45 bytes becomes 60 characters, and 20 such lines make a group of 900 bytes under
// one checksum.
constexpr unsigned kLineBytes = 45, kGroupLines = 20;

// What 0x00-0x3F holds while the boot block is mapped there: eight
// "LDR PC, [PC, #0x18]" and their targets in the boot block.
uint32_t boot_vector(uint32_t index)
{
    // The program counter reads 8 ahead, so the instruction at 0x04 loads the word at 0x24, which
    // is index 9 and gives 0x7FFFE040.
    return index < 8 ? 0xE59FF018u : 0x7FFFE000u + (index - 8) * 0x40u;
}

std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// A decimal number of at most 10 digits that fits 32 bits.
bool number(const std::string &s, uint32_t &v)
{
    // Allowing digits only and at most 10 of them keeps std::stoull from throwing; 4294967295
    // passes and 4294967296 fails the range check below. On failure v is left unset.
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long long n = std::stoull(s);
    if (n > 0xFFFFFFFFull) return false;
    v = static_cast<uint32_t>(n);
    return true;
}

// Zero goes out as 0x60 rather than as a space; uu_decode() accepts both, since its mask turns
// 0x40 into 0.
char uu_char(unsigned v) { return static_cast<char>(v == 0 ? 0x60 : 0x20 + v); }

// The length character gives the true byte count and the data is padded with zeros to whole
// triples: 45 bytes start with 'M', and 4 bytes give 8 data characters.
std::string uu_line(const uint8_t *p, unsigned n)
{
    std::string s(1, static_cast<char>(0x20 + n));
    for (unsigned i = 0; i < n; i += 3) {
        uint32_t w = uint32_t(p[i]) << 16 | uint32_t(i + 1 < n ? p[i + 1] : 0) << 8 | (i + 2 < n ? p[i + 2] : 0);
        for (int k = 18; k >= 0; k -= 6) s += uu_char((w >> k) & 0x3F);
    }
    return s + "\r\n";
}

// Decodes one UU line; false when it is malformed.
bool uu_decode(const std::string &line, std::vector<uint8_t> &out)
{
    // Maps one character to its 6 bits; anything outside 0x20 to 0x60 makes the line malformed.
    auto val = [](char c, unsigned &v) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x60) return false;
        v = (u - 0x20u) & 0x3Fu;
        return true;
    };
    unsigned n;
    if (line.empty() || !val(line[0], n) || n == 0 || n > kLineBytes) return false;
    // Rounds up to whole groups of four: n = 4 gives 6 / 3 * 4 = 8 characters, and any other line
    // length is refused.
    size_t chars = (n + 2) / 3 * 4;
    if (line.size() != 1 + chars) return false;
    for (size_t i = 0; i < chars; i += 4) {
        uint32_t w = 0;
        for (size_t k = 0; k < 4; ++k) {
            unsigned v;
            if (!val(line[1 + i + k], v)) return false;
            w = w << 6 | v;
        }
        // Counting n down drops the padding: for n = 4 the second group yields one byte. Bytes
        // decoded before a later bad character stay in out, so the caller has to repair its size.
        for (int k = 16; k >= 0 && n > 0; k -= 8, --n) out.push_back(static_cast<uint8_t>(w >> k));
    }
    return true;
}

}  // namespace

BootLoader::BootLoader(Flash &flash) : flash_(flash), ram_(kRamSize, 0)
{
    reset();
}

// Read protection is sampled here, so a later erase or copy does not change crp_ until the next
// reset. The RAM contents are kept, and the transfer counters are left alone because do_write()
// and do_read() set them.
void BootLoader::reset()
{
    stage_ = Stage::AutoBaud;
    line_.clear();
    overlong_ = false;
    echo_ = true;
    unlocked_ = false;
    crp_ = flash_.read_protected();
    prepared_.fill(false);
    go_.reset();
    group_.clear();
}

void BootLoader::emit(const std::string &bytes)
{
    if (send_) send_(bytes);
}

void BootLoader::log(const std::string &text)
{
    if (on_log) on_log(text);
}

// The text in more must be empty or end in CR LF, because the log line cuts off its last two
// characters.
void BootLoader::answer(unsigned code, const std::string &more)
{
    std::string s = std::to_string(code) + "\r\n" + more;
    log("< " + std::to_string(code) + (more.empty() ? "" : " " + more.substr(0, more.size() - 2)));
    emit(s);
}

void BootLoader::receive(uint8_t byte)
{
    switch (stage_) {
    case Stage::Gone:
        return;
    case Stage::AutoBaud:
        if (byte == '?') {
            log("> ?");
            log("< Synchronized");
            emit("Synchronized\r\n");
            stage_ = Stage::Synchronize;
            line_.clear();
        }
        return;
    default:
        break;
    }
    // Flow control characters are dropped before the echo and never become part of a line.
    if (byte == kXon || byte == kXoff) return;
    if (byte == kEsc) {
        if (stage_ == Stage::WriteData || stage_ == Stage::ReadData) log("> ESC: transfer abandoned");
        // Abandons a data phase but leaves a handshake stage as it is; the comparison relies on
        // the order of the Stage values. Groups already confirmed stay in RAM.
        if (stage_ >= Stage::Commands) stage_ = Stage::Commands;
        line_.clear();
        overlong_ = false;
        return;
    }
    // Only a question mark at the start of a line restarts the handshake; after other characters
    // it is ordinary text.
    if (stage_ == Stage::Synchronize && byte == '?' && line_.find_first_not_of('?') == std::string::npos) {
        // The host asks again: the handshake starts over.
        log("> ?");
        log("< Synchronized");
        emit("Synchronized\r\n");
        line_.clear();
        return;
    }
    bool echo = echo_ || stage_ < Stage::Commands;
    // The echo goes out before the line is acted on, so the command that turns echo off is still
    // echoed in full.
    if (echo) emit(std::string(1, static_cast<char>(byte)));
    if (byte == '\r' || byte == '\n') {
        // Lets CR LF count as one line end: the LF finds line_ empty. It also means that line() is
        // not called with empty text.
        if (line_.empty() && !overlong_) return;
        std::string text = overlong_ ? std::string("\x01") : line_;
        line_.clear();
        overlong_ = false;
        line(text);
        return;
    }
    if (line_.size() < kMaxLine) line_.push_back(static_cast<char>(byte));
    else overlong_ = true;
}

void BootLoader::line(const std::string &text)
{
    switch (stage_) {
    case Stage::Synchronize:
        log("> " + text);
        if (text == "Synchronized") {
            log("< OK");
            emit("OK\r\n");
            stage_ = Stage::Crystal;
        } else {
            // Nothing is sent on a failed handshake; the host has to begin again with a question
            // mark.
            stage_ = Stage::AutoBaud;
        }
        return;
    case Stage::Crystal: {
        log("> " + text);
        uint32_t khz;
        // number() takes digits only, so "14745.6" itself is refused, while a whole number within
        // one percent, such as 14746, is accepted.
        if (number(text, khz) && std::fabs(khz - kCrystalKhz) <= kCrystalKhz / 100) {
            log("< OK");
            emit("OK\r\n");
            stage_ = Stage::Commands;
        } else {
            log("  (not the board's crystal of 14745.6 kHz: back to auto-baud)");
            stage_ = Stage::AutoBaud;
        }
        return;
    }
    case Stage::Commands:
        log("> " + text);
        command(text);
        return;
    case Stage::WriteData:
        write_data(text);
        return;
    case Stage::ReadData:
        log("> " + text);
        read_reply(text);
        return;
    default:
        return;
    }
}

// ---- memory as the loader sees it ------------------------------------------

bool BootLoader::in_flash(uint32_t addr, uint32_t count) const
{
    // The sum is taken in 64 bits because 0xFFFFFFFC + 8 would wrap to 4 in 32 bits and pass as
    // flash.
    return uint64_t(addr) + count <= Flash::kSize;
}

bool BootLoader::in_ram(uint32_t addr, uint32_t count) const
{
    return addr >= kRamBase && uint64_t(addr) + count <= uint64_t(kRamBase) + kRamSize;
}

bool BootLoader::mapped(uint32_t addr, uint32_t count) const { return in_flash(addr, count) || in_ram(addr, count); }

// The address must have passed mapped() or lie within a checked sector, since whatever is not
// flash indexes ram_ directly. The first 64 bytes show the boot block's vectors, not what the
// flash holds there.
uint8_t BootLoader::peek(uint32_t addr) const
{
    if (addr < 0x40) return static_cast<uint8_t>(boot_vector(addr / 4) >> (8 * (addr % 4)));
    if (addr < Flash::kSize) return flash_.bytes()[addr];
    return ram_[addr - kRamBase];
}

uint32_t BootLoader::peek_word(uint32_t addr) const
{
    return uint32_t(peek(addr)) | uint32_t(peek(addr + 1)) << 8 | uint32_t(peek(addr + 2)) << 16 |
           uint32_t(peek(addr + 3)) << 24;
}

// ---- commands ----------------------------------------------------------------

void BootLoader::command(const std::string &text)
{
    auto w = words(text);
    if (w.empty()) return;
    if (w[0].size() != 1) {
        answer(INVALID_COMMAND);
        return;
    }
    std::vector<std::string> p(w.begin() + 1, w.end());
    std::string more;
    switch (w[0][0]) {
    case 'U': answer(do_unlock(p)); return;
    case 'B': {
        unsigned code = do_baud(p);
        answer(code);
        // The code is sent before the new rate is reported, and p is known to hold two valid
        // numbers once do_baud() has succeeded.
        if (code == CMD_SUCCESS && on_baud) on_baud(std::stoul(p[0]), std::stoul(p[1]));
        return;
    }
    case 'A': answer(do_echo(p)); return;
    case 'W': {
        unsigned code = do_write(p);
        answer(code);
        if (code == CMD_SUCCESS) {
            stage_ = Stage::WriteData;
            log("  (data phase: " + std::to_string(xfer_count_) + " bytes)");
        }
        return;
    }
    case 'R': {
        unsigned code = do_read(p);
        answer(code);
        if (code == CMD_SUCCESS) {
            // The return code must go out ahead of the first data group, so the group is sent here
            // and not in do_read().
            stage_ = Stage::ReadData;
            send_group();
        }
        return;
    }
    case 'P': answer(do_prepare(p)); return;
    case 'C': answer(do_copy(p)); return;
    case 'E': answer(do_erase(p)); return;
    case 'I': {
        unsigned code = do_blank(p, more);
        answer(code, more);
        return;
    }
    case 'J': answer(CMD_SUCCESS, std::to_string(kPartId) + "\r\n"); return;
    case 'K': answer(CMD_SUCCESS, "21\r\n2\r\n"); return;
    case 'M': {
        unsigned code = do_compare(p, more);
        answer(code, more);
        return;
    }
    case 'G': {
        unsigned code = do_go(p);
        answer(code);
        // From here receive() ignores every byte until reset().
        if (code == CMD_SUCCESS) stage_ = Stage::Gone;
        return;
    }
    default: answer(INVALID_COMMAND); return;
    }
}

// Once given, the unlock lasts until reset(); a wrong code later does not take it back.
unsigned BootLoader::do_unlock(const std::vector<std::string> &p)
{
    uint32_t code;
    if (p.empty() || !number(p[0], code)) return PARAM_ERROR;
    if (code != kUnlockCode) return INVALID_CODE;
    unlocked_ = true;
    return CMD_SUCCESS;
}

unsigned BootLoader::do_baud(const std::vector<std::string> &p)
{
    uint32_t baud, stop;
    if (p.size() < 2 || !number(p[0], baud) || !number(p[1], stop)) return PARAM_ERROR;
    static const uint32_t kRates[] = {9600, 19200, 38400, 57600, 115200, 230400};
    bool ok = false;
    for (uint32_t r : kRates) ok |= r == baud;
    if (!ok) return INVALID_BAUD_RATE;
    if (stop != 1 && stop != 2) return INVALID_STOP_BIT;
    return CMD_SUCCESS;
}

unsigned BootLoader::do_echo(const std::vector<std::string> &p)
{
    uint32_t on;
    if (p.empty() || !number(p[0], on) || on > 1) return PARAM_ERROR;
    echo_ = on == 1;
    return CMD_SUCCESS;
}

// Sets up a transfer but moves no data; command() enters the data phase after the answer. The
// order of the checks decides which code a request with several errors gets.
unsigned BootLoader::do_write(const std::vector<std::string> &p)
{
    uint32_t addr, count;
    if (p.size() < 2 || !number(p[0], addr) || !number(p[1], count)) return PARAM_ERROR;
    if (crp_) return CODE_READ_PROTECTION_ENABLED;
    if (addr % 4) return ADDR_ERROR;
    if (count % 4 || count == 0) return COUNT_ERROR;
    if (!in_ram(addr, count)) return ADDR_NOT_MAPPED;
    uint64_t end = uint64_t(addr) + count;
    // The range is half open, so a block that ends exactly at kOwnLow or starts at kOwnLowEnd does
    // not overlap the low area; one that ends exactly at kOwnHigh still fits.
    if ((addr < kOwnLowEnd && end > kOwnLow) || end > kOwnHigh) return ADDR_NOT_MAPPED;
    xfer_addr_ = addr;
    xfer_count_ = count;
    xfer_done_ = 0;
    group_.clear();
    group_lines_ = 0;
    group_bad_ = false;
    resends_ = 0;
    return CMD_SUCCESS;
}

// One data line or, after 20 lines or the last one, the group's checksum.
void BootLoader::write_data(const std::string &text)
{
    // For 1024 bytes the first checksum follows 20 lines (900 bytes), the second follows lines of
    // 45, 45 and 34 bytes.
    bool want_sum = group_lines_ == kGroupLines || xfer_done_ + group_.size() >= xfer_count_;
    if (!want_sum) {
        // A damaged line still counts the bytes its length character
        // announces, so the checksum is expected where the host sends it.
        size_t before = group_.size();
        if (!uu_decode(text, group_)) {
            unsigned n = text.empty() ? 0 : (static_cast<unsigned char>(text[0]) - 0x20u) & 0x3Fu;
            // Replaces whatever was decoded before the error with the announced number of bytes,
            // padded with zeros; a length above 45 counts as none. The contents do not matter, as
            // the bad group is not stored.
            group_.resize(before + (n <= kLineBytes ? n : 0));
            group_bad_ = true;
        }
        // Keeps xfer_done_ plus the group within xfer_count_, the bound that the copy into ram_
        // depends on.
        if (xfer_done_ + group_.size() > xfer_count_) {
            group_.resize(xfer_count_ - xfer_done_);
            group_bad_ = true;
        }
        ++group_lines_;
        return;
    }
    uint32_t sum = 0, given;
    // A group holds at most 900 bytes, so the sum stays at or below 229500 and cannot overflow.
    for (uint8_t b : group_) sum += b;
    bool ok = number(text, given) && given == sum && !group_bad_;
    if (ok) {
        std::copy(group_.begin(), group_.end(), ram_.begin() + (xfer_addr_ - kRamBase + xfer_done_));
        // Advances only on success, so a resent group lands at the same offset as the refused one.
        xfer_done_ += static_cast<uint32_t>(group_.size());
    } else {
        ++resends_;
    }
    log("  (" + std::to_string(group_lines_) + " data lines, " + std::to_string(group_.size()) + " bytes, checksum " +
        text + (ok ? "" : ", expected " + std::to_string(sum)) + ")");
    log(ok ? "< OK" : "< RESEND");
    emit(ok ? "OK\r\n" : "RESEND\r\n");
    group_.clear();
    group_lines_ = 0;
    group_bad_ = false;
    if (xfer_done_ >= xfer_count_) {
        stage_ = Stage::Commands;
        log("  (data phase done: " + std::to_string(xfer_count_) + " bytes at " + std::to_string(xfer_addr_) +
            (resends_ ? ", " + std::to_string(resends_) + " groups resent" : "") + ")");
    }
}

unsigned BootLoader::do_read(const std::vector<std::string> &p)
{
    uint32_t addr, count;
    if (p.size() < 2 || !number(p[0], addr) || !number(p[1], count)) return PARAM_ERROR;
    if (crp_) return CODE_READ_PROTECTION_ENABLED;
    if (addr % 4) return ADDR_ERROR;
    if (count % 4 || count == 0) return COUNT_ERROR;
    if (!mapped(addr, count)) return ADDR_NOT_MAPPED;
    xfer_addr_ = addr;
    xfer_count_ = count;
    xfer_done_ = 0;
    return CMD_SUCCESS;
}

// Sends up to 20 lines and their checksum, starting at xfer_done_. That position is not moved here
// but in read_reply() on OK, so RESEND yields the same range again. For 1000 bytes the groups are
// 900 and 100 bytes, the latter in lines of 45, 45 and 10.
void BootLoader::send_group()
{
    std::string out;
    uint32_t at = xfer_done_, sum = 0;
    for (unsigned l = 0; l < kGroupLines && at < xfer_count_; ++l) {
        unsigned n = std::min<uint32_t>(kLineBytes, xfer_count_ - at);
        uint8_t buf[kLineBytes];
        for (unsigned i = 0; i < n; ++i) {
            buf[i] = peek(xfer_addr_ + at + i);
            sum += buf[i];
        }
        out += uu_line(buf, n);
        at += n;
    }
    group_bytes_ = at - xfer_done_;
    log("< (" + std::to_string(group_bytes_) + " bytes) " + std::to_string(sum));
    emit(out + std::to_string(sum) + "\r\n");
}

void BootLoader::read_reply(const std::string &text)
{
    if (text == "OK") {
        xfer_done_ += group_bytes_;
        // The last OK gets no answer; the loader simply takes commands again.
        if (xfer_done_ >= xfer_count_) {
            stage_ = Stage::Commands;
            return;
        }
        send_group();
    } else if (text == "RESEND") {
        send_group();
    } else {
        log("  (neither OK nor RESEND: transfer abandoned)");
        stage_ = Stage::Commands;
    }
}

unsigned BootLoader::do_prepare(const std::vector<std::string> &p)
{
    uint32_t first, last;
    if (p.size() < 2 || !number(p[0], first) || !number(p[1], last)) return PARAM_ERROR;
    // The bound on last also keeps the index into prepared_ within range. Marks add up over
    // several P commands.
    if (last < first || last >= Flash::kSectors) return INVALID_SECTOR;
    for (uint32_t s = first; s <= last; ++s) prepared_[s] = true;
    return CMD_SUCCESS;
}

unsigned BootLoader::do_copy(const std::vector<std::string> &p)
{
    uint32_t dst, src, count;
    if (p.size() < 3 || !number(p[0], dst) || !number(p[1], src) || !number(p[2], count)) return PARAM_ERROR;
    if (!unlocked_) return CMD_LOCKED;
    if (crp_) return CODE_READ_PROTECTION_ENABLED;
    if (src % 4) return SRC_ADDR_ERROR;
    if (dst % 256) return DST_ADDR_ERROR;
    if (count != 256 && count != 512 && count != 1024 && count != 4096) return COUNT_ERROR;
    if (!in_ram(src, count)) return SRC_ADDR_NOT_MAPPED;
    if (!in_flash(dst, count)) return DST_ADDR_NOT_MAPPED;
    // Uses the last byte written, not the one after it, so a copy ending exactly at a sector
    // boundary does not need the next sector prepared.
    for (uint32_t s = dst / Flash::kSectorSize; s <= (dst + count - 1) / Flash::kSectorSize; ++s)
        if (!prepared_[s]) return SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
    flash_.program(dst, ram_.data() + (src - kRamBase), count);
    // Clears the marks of all sectors, also those not written, so each copy or erase needs a new P
    // command. A refused copy leaves them in place.
    prepared_.fill(false);
    return CMD_SUCCESS;
}

unsigned BootLoader::do_erase(const std::vector<std::string> &p)
{
    uint32_t first, last;
    if (p.size() < 2 || !number(p[0], first) || !number(p[1], last)) return PARAM_ERROR;
    if (!unlocked_) return CMD_LOCKED;
    if (last < first || last >= Flash::kSectors) return INVALID_SECTOR;
    // Under read protection only an erase of the whole flash is let through, and the sectors must
    // still be prepared for it.
    if (crp_ && (first != 0 || last != Flash::kSectors - 1)) return CODE_READ_PROTECTION_ENABLED;
    for (uint32_t s = first; s <= last; ++s)
        if (!prepared_[s]) return SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
    flash_.erase(first, last);
    prepared_.fill(false);
    return CMD_SUCCESS;
}

unsigned BootLoader::do_blank(const std::vector<std::string> &p, std::string &more)
{
    uint32_t first, last;
    if (p.size() < 2 || !number(p[0], first) || !number(p[1], last)) return PARAM_ERROR;
    if (last < first || last >= Flash::kSectors) return INVALID_SECTOR;
    // Reports the first word that is not blank as an offset from the first sector, followed by its
    // value. A range starting at sector 0 always stops at offset 0 with 3852464152 (0xE59FF018),
    // because peek_word() sees the boot vectors there.
    for (uint32_t a = first * Flash::kSectorSize; a < (last + 1) * Flash::kSectorSize; a += 4)
        if (peek_word(a) != 0xFFFFFFFFu) {
            more = std::to_string(a - first * Flash::kSectorSize) + "\r\n" + std::to_string(peek_word(a)) + "\r\n";
            return SECTOR_NOT_BLANK;
        }
    return CMD_SUCCESS;
}

unsigned BootLoader::do_compare(const std::vector<std::string> &p, std::string &more)
{
    uint32_t a, b, count;
    if (p.size() < 3 || !number(p[0], a) || !number(p[1], b) || !number(p[2], count)) return PARAM_ERROR;
    if (a % 4 || b % 4) return ADDR_ERROR;
    if (count % 4 || count == 0) return COUNT_ERROR;
    if (!mapped(a, count) || !mapped(b, count)) return ADDR_NOT_MAPPED;
    // The offset reported is relative to both start addresses. Below 0x40 the boot vectors are
    // compared, so an image in RAM can differ from flash address 0 even after a correct copy.
    for (uint32_t i = 0; i < count; i += 4)
        if (peek_word(a + i) != peek_word(b + i)) {
            more = std::to_string(i) + "\r\n";
            return COMPARE_ERROR;
        }
    return CMD_SUCCESS;
}

// Only records the entry point; command() answers and then ends the session. The address must be a
// multiple of 4 for T as well as for A.
unsigned BootLoader::do_go(const std::vector<std::string> &p)
{
    uint32_t addr;
    if (p.size() < 2 || !number(p[0], addr) || (p[1] != "A" && p[1] != "T")) return PARAM_ERROR;
    if (!unlocked_) return CMD_LOCKED;
    if (crp_) return CODE_READ_PROTECTION_ENABLED;
    if (addr % 4) return ADDR_ERROR;
    if (!mapped(addr, 4)) return ADDR_NOT_MAPPED;
    go_ = Go{addr, p[1] == "T"};
    return CMD_SUCCESS;
}

}  // namespace sim
