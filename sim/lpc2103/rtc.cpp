/*
 * Keeps calendar time without a periodic event: the state holds the counters and the clock time
 * (base) up to which they are right, and sync() adds the whole seconds passed since. Register
 * reads and writes call sync() first, so they act on current counters, while state() does the same
 * sum on a copy. The saved file is a text of "key value" lines, written by save() and checked by
 * parse_state() on the way back in.
 */
#include "rtc.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {
enum : uint32_t {
    ILR = 0x00, CTC = 0x04, CCR = 0x08, CIIR = 0x0C, AMR = 0x10, CTIME0 = 0x14, CTIME1 = 0x18, CTIME2 = 0x1C,
    SEC = 0x20, MIN = 0x24, HOUR = 0x28, DOM = 0x2C, DOW = 0x30, DOY = 0x34, MONTH = 0x38, YEAR = 0x3C,
    GP0 = 0x40, GP3 = 0x4C, ALSEC = 0x60, ALYEAR = 0x7C, PREINT = 0x80, PREFRAC = 0x84,
};

bool leap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// One second on, with roll-over of every field.
void tick(RtcState &t)
{
    if (++t.sec < 60) return;
    t.sec = 0;
    if (++t.min < 60) return;
    t.min = 0;
    if (++t.hour < 24) return;
    t.hour = 0;
    t.dow = (t.dow + 1) % 7;
    // doy goes up with each day and returns to 1 only when the year rolls over, not with the
    // month.
    ++t.doy;
    if (++t.dom <= Rtc::days_in_month(t.month, t.year)) return;
    t.dom = 1;
    if (++t.month <= 12) return;
    t.month = 1;
    t.doy = 1;
    t.year = (t.year + 1) & 0xFFF;
}

void advance(RtcState &t, uint64_t secs)
{
    // Whole days at a time once the time of day is at midnight.
    while (secs > 0 && (t.sec || t.min || t.hour)) {
        // From 23:59:58 with 86402 seconds to add, two ticks reach midnight and the remaining
        // 86400 are taken as one day below.
        tick(t);
        --secs;
    }
    while (secs >= 86400) {
        // Setting the last second of the day makes a single tick() carry into the next midnight,
        // with the day, month and year rules applied as usual.
        t.sec = 59, t.min = 59, t.hour = 23;
        tick(t);
        secs -= 86400;
    }
    while (secs-- > 0) tick(t);
}

// The time counters: offset, field and width.
struct TimeField {
    uint32_t offset;
    uint32_t RtcState::*field;
    uint32_t mask;
};
constexpr TimeField kTimeFields[] = {
    {SEC, &RtcState::sec, Rtc::kSecMask},       {MIN, &RtcState::min, Rtc::kMinMask},
    {HOUR, &RtcState::hour, Rtc::kHourMask},    {DOM, &RtcState::dom, Rtc::kDomMask},
    {DOW, &RtcState::dow, Rtc::kDowMask},       {DOY, &RtcState::doy, Rtc::kDoyMask},
    {MONTH, &RtcState::month, Rtc::kMonthMask}, {YEAR, &RtcState::year, Rtc::kYearMask},
};

// Null for an offset that is not a time counter; read() and write() then go on to their switch.
const TimeField *time_field(uint32_t offset)
{
    for (const TimeField &f : kTimeFields)
        if (f.offset == offset) return &f;
    return nullptr;
}

// kKeys, kMax and the array in field() share one index, so an entry must have the same place in
// all three, and the count of 13 in parse_state() and save() must follow.
const char *const kKeys[] = {"sec", "min", "hour", "dom", "dow", "doy", "month", "year",
                             "ccr", "gp40", "gp44", "gp48", "gp4c"};
// The largest value each register holds (its width).
constexpr uint32_t kMax[] = {63, 63, 31, 31, 7, 511, 15, 4095, 31, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};

uint32_t *field(RtcState &s, int i)
{
    uint32_t *f[] = {&s.sec, &s.min, &s.hour, &s.dom, &s.dow, &s.doy, &s.month, &s.year,
                     &s.ccr, &s.gp[0], &s.gp[1], &s.gp[2], &s.gp[3]};
    return f[i];
}
}  // namespace

uint32_t Rtc::days_in_month(uint32_t month, uint32_t year)
{
    static constexpr uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month register can hold 0 or 13 to 15, which would index outside the table.
    if (month < 1 || month > 12) return 31;
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

Rtc::Rtc(Clock &clock)
    : clock_(clock),
      map_("RTC", "RTC_",
           {
               {ILR, "ILR", RegDef::RW},        {CTC, "CTC", RegDef::RO},
               {CCR, "CCR", RegDef::RW},        {CIIR, "CIIR", RegDef::RW},
               {AMR, "AMR", RegDef::RW},        {CTIME0, "CTIME0", RegDef::RO},
               {CTIME1, "CTIME1", RegDef::RO},  {CTIME2, "CTIME2", RegDef::RO},
               {SEC, "SEC", RegDef::RW},        {MIN, "MIN", RegDef::RW},
               {HOUR, "HOUR", RegDef::RW},      {DOM, "DOM", RegDef::RW},
               {DOW, "DOW", RegDef::RW},        {DOY, "DOY", RegDef::RW},
               {MONTH, "MONTH", RegDef::RW},    {YEAR, "YEAR", RegDef::RW},
               {0x40, "GPREG0", RegDef::RW},    {0x44, "FILECNT", RegDef::RW},
               {0x48, "GPREG2", RegDef::RW},    {0x4C, "GPREG3", RegDef::RW},
               {0x60, "ALSEC", RegDef::RW},     {0x64, "ALMIN", RegDef::RW},
               {0x68, "ALHOUR", RegDef::RW},    {0x6C, "ALDOM", RegDef::RW},
               {0x70, "ALDOW", RegDef::RW},     {0x74, "ALDOY", RegDef::RW},
               {0x78, "ALMON", RegDef::RW},     {0x7C, "ALYEAR", RegDef::RW},
               {PREINT, "PREINT", RegDef::RW},  {PREFRAC, "PREFRAC", RegDef::RW},
           })
{
}

void Rtc::sync()
{
    Ticks now = clock_.now();
    // While stopped, base moves along with the clock, so the stopped time is not counted once the
    // RTC runs again.
    if (!running()) {
        st_.base = now;
        return;
    }
    uint64_t secs = (now - st_.base) / kSecond;
    // Base moves by whole seconds only, which keeps the fraction for the next call: after 2.5 s
    // the counters gain 2 and half a second stays pending.
    st_.base += secs * kSecond;
    advance(st_.t, secs);
}

RtcState Rtc::state() const
{
    RtcState t = st_.t;
    // Base stays where it is, so a later sync() counts the same seconds again from the unchanged
    // counters.
    if (running()) advance(t, (clock_.now() - st_.base) / kSecond);
    return t;
}

void Rtc::set_state(const RtcState &s)
{
    st_.t = s;
    // The new time starts at the beginning of a second.
    st_.base = clock_.now();
}

uint64_t Rtc::read(uint32_t offset)
{
    map_.for_read(offset);
    sync();
    const RtcState &t = st_.t;
    // Reserved bits of the time counters read as ones.
    if (const TimeField *f = time_field(offset)) return t.*(f->field) | ~f->mask;
    switch (offset) {
    case ILR: return st_.ilr;
    // After sync() less than a second separates base from now. Half a second gives 16384, placed
    // one bit up because bit 0 is not part of the count.
    case CTC: return running() ? (((clock_.now() - st_.base) * 32768 / kSecond) & kCtcMask) << 1 : 0;
    case CCR: return t.ccr;
    case CIIR: return st_.ciir;
    case AMR: return st_.amr;
    // One byte per field: 12:34:56 with dow 3 reads as 0x030C2238.
    case CTIME0: return t.sec | t.min << 8 | t.hour << 16 | t.dow << 24;
    case CTIME1: return t.dom | t.month << 8 | t.year << 16;
    case CTIME2: return t.doy;
    case PREINT: return st_.preint;
    case PREFRAC: return st_.prefrac;
    default: break;
    }
    if (offset >= GP0 && offset <= GP3) return t.gp[(offset - GP0) / 4];
    // for_read() has refused unlisted offsets, so what is left here is an alarm register.
    return st_.alarm[(offset - ALSEC) / 4];
}

void Rtc::write(uint32_t offset, uint64_t value)
{
    map_.for_write(offset);
    uint32_t v = static_cast<uint32_t>(value);
    // Time passed so far must be counted under the old settings before CCR or a counter changes.
    sync();
    RtcState &t = st_.t;
    if (const TimeField *f = time_field(offset)) {
        t.*(f->field) = v & f->mask;
        return;
    }
    switch (offset) {
    // Writing a 1 clears that bit; zeros leave theirs alone.
    case ILR: st_.ilr &= ~v; break;
    case CCR:
        if ((v & kCcrClkEn) && !(v & kCcrClkSrc))
            throw GuestError("RTC counting from the PCLK prescaler is not modelled");
        t.ccr = v & kCcrMask;
        // Drops the fraction of the current second, so the next one is a full second away.
        if (v & kCcrCtcRst) st_.base = clock_.now();
        break;
    case CIIR: st_.ciir = v & kCiirMask; break;
    case AMR: st_.amr = v & kAmrMask; break;
    case PREINT: st_.preint = v & kPreintMask; break;
    case PREFRAC: st_.prefrac = v & kPrefracMask; break;
    default:
        if (offset >= GP0 && offset <= GP3) t.gp[(offset - GP0) / 4] = v;
        else st_.alarm[(offset - ALSEC) / 4] = v;
        break;
    }
}

std::optional<RtcState> Rtc::parse_state(const std::string &text, std::string &error)
{
    // Keys missing from the text keep the defaults of RtcState.
    RtcState s;
    bool seen[13] = {};
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    auto bad = [&](const std::string &why) {
        error = "line " + std::to_string(lineno) + ": " + why;
        return std::nullopt;
    };
    while (std::getline(in, line)) {
        ++lineno;
        if (line.empty()) continue;
        auto space = line.find(' ');
        if (space == std::string::npos) return bad("expected \"key value\"");
        std::string key = line.substr(0, space), digits = line.substr(space + 1);
        int i = 0;
        while (i < 13 && key != kKeys[i]) ++i;
        if (i == 13) {
            // An unknown key is quoted in the message only if it is short and printable, so a
            // binary file does not spill into it.
            bool printable = key.size() <= 16;
            for (unsigned char c : key) printable = printable && c > ' ' && c < 127;
            return bad(printable ? "unknown key " + key : "expected \"key value\"");
        }
        if (seen[i]) return bad(key + " given twice");
        seen[i] = true;
        // At most ten digits, so stoull() cannot overflow. Signs, spaces and a trailing CR are
        // refused too.
        if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
            return bad(key + " needs a decimal number from 0 to " + std::to_string(kMax[i]));
        uint64_t v = std::stoull(digits);
        // The limit is the register's width, not the calendar: "sec 61" is accepted, "sec 64" is
        // not.
        if (v > kMax[i]) return bad(key + " " + digits + " is more than the register holds (" + std::to_string(kMax[i]) + ")");
        *field(s, i) = static_cast<uint32_t>(v);
    }
    return s;
}

void Rtc::load_or_create(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that does not open gives the default state; nothing is written until save().
    if (!in) {
        set_state(RtcState{});
        return;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    auto s = parse_state(text, error);
    if (!s) throw std::runtime_error(path + ": " + error);
    set_state(*s);
}

void Rtc::save(const std::string &path) const
{
    // A copy brought up to the present, which field() needs as it takes a non-const reference.
    RtcState s = state();
    std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (int i = 0; i < 13; ++i) out << kKeys[i] << ' ' << *field(s, i) << '\n';
        // Closing first flushes the buffer, so the test below also sees a write that fails late.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    std::error_code ec;
    // The old file is replaced only after the new one is complete; a failed write leaves it as it
    // was.
    std::filesystem::rename(tmp, path, ec);
    if (ec) throw std::runtime_error("cannot replace " + path + ": " + ec.message());
}

}  // namespace sim
