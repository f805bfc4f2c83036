/*
 * Models a memory card in SPI mode, with its sectors read and written directly in an image file.
 * exchange() hands each byte to step(), which picks the answer from the queue st_.out or the busy
 * state and then passes the incoming byte to take(). take() gathers commands and data blocks;
 * command() looks a command up in kCommands and runs its handler, which queues the reply. Busy
 * time starts when a queued byte marked for it goes out, so the order of the queue matters.
 */
#include "sdcard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {
constexpr unsigned kPowerUpBytes = 10;  // 80 clocks >= the 74 the standard asks for
// Error flags of the R1 answer, single bits so that they can be combined with state_bit().
constexpr uint8_t kIllegal = 0x04;
constexpr uint8_t kCrcError = 0x08;
constexpr uint8_t kAddressError = 0x20;
constexpr uint8_t kParamError = 0x40;
constexpr uint8_t kTokenRead = 0xFE;
constexpr uint8_t kTokenWrite = 0xFE;
constexpr uint8_t kTokenMulti = 0xFC;
constexpr uint8_t kTokenStop = 0xFD;
constexpr uint8_t kWriteError = 0x0D;
// Second byte of the R2 status.
constexpr uint8_t kStatusError = 0x04;
constexpr uint8_t kStatusOutOfRange = 0x80;

// Card kinds as bits, for the command table.
constexpr uint8_t kind_bit(CardKind k) { return static_cast<uint8_t>(1u << static_cast<unsigned>(k)); }
constexpr uint8_t kMmcOnly = kind_bit(CardKind::Mmc);
constexpr uint8_t kV2 = kind_bit(CardKind::Sd2) | kind_bit(CardKind::Sdhc);
constexpr uint8_t kSd = kind_bit(CardKind::Sd1) | kV2;
constexpr uint8_t kAny = kMmcOnly | kSd;
}  // namespace

CardKind parse_card_kind(const std::string &name)
{
    if (name == "mmc") return CardKind::Mmc;
    if (name == "sd1") return CardKind::Sd1;
    if (name == "sd2") return CardKind::Sd2;
    if (name == "sdhc") return CardKind::Sdhc;
    throw std::invalid_argument("card type '" + name + "' is not one of mmc, sd1, sd2, sdhc");
}

const char *card_kind_name(CardKind kind)
{
    switch (kind) {
    case CardKind::Mmc: return "mmc";
    case CardKind::Sd1: return "sd1";
    case CardKind::Sd2: return "sd2";
    case CardKind::Sdhc: return "sdhc";
    }
    return "?";
}

CardKind default_card_kind(uint64_t image_bytes)
{
    // The comparison is strict: an image of exactly 2 GiB is still an Sd2, whose 32-bit byte
    // addresses reach all of it.
    return image_bytes > (uint64_t(2) << 30) ? CardKind::Sdhc : CardKind::Sd2;
}

uint8_t sd_crc7(const uint8_t *data, size_t len)
{
    // CRC-7 with polynomial 0x09, highest bit first. After the shift, bit 7 holds the old top bit
    // of the CRC for comparison with the data bit; the final mask removes what is left there. CMD0
    // with argument 0 (40 00 00 00 00) gives 0x4A.
    uint8_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        uint8_t d = data[i];
        for (int b = 0; b < 8; ++b, d <<= 1) {
            crc <<= 1;
            if ((d ^ crc) & 0x80) crc ^= 0x09;
        }
    }
    return crc & 0x7F;
}

uint16_t sd_crc16(const uint8_t *data, size_t len)
{
    // CRC-16 with polynomial 0x1021, starting from 0, highest bit first; 512 bytes of 0xFF give
    // 0x7FA1.
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

SdCard::SdCard(Clock &clock, std::string image_path, CardKind kind, SdTiming timing)
    : clock_(clock), path_(std::move(image_path)), kind_(kind), timing_(timing)
{
    fd_ = ::open(path_.c_str(), O_RDWR);
    if (fd_ < 0) throw std::runtime_error("card image '" + path_ + "': " + std::strerror(errno));
    struct stat sb {};
    // The destructor does not run when a constructor throws, so the descriptor is closed by hand
    // on each failing path from here on.
    if (::fstat(fd_, &sb) != 0 || sb.st_size < static_cast<off_t>(kSector)) {
        ::close(fd_);
        throw std::runtime_error("card image '" + path_ + "' holds less than one sector");
    }
    // A partial sector at the end is left out: 1300 bytes make 2 sectors.
    sectors_ = static_cast<uint64_t>(sb.st_size) / kSector;
    // A block address in SPI mode is 32 bits: 2 TiB at most. The image is
    // read and written where it is, so a sparse one costs neither host
    // memory nor time for the sectors never touched.
    if (sectors_ > (uint64_t(1) << 32)) {
        ::close(fd_);
        throw std::runtime_error("card image '" + path_ + "' is larger than the 2 TiB a card can address");
    }
    power_up();
}

SdCard::~SdCard()
{
    if (fd_ >= 0) ::close(fd_);
}

void SdCard::power_up()
{
    // The host drives the select line, so its level outlives the reset of the card's own state.
    bool sel = st_.selected;
    st_ = State{};
    st_.selected = sel;
    st_.phase = Phase::PowerUp;
}

void SdCard::set_inserted(bool in)
{
    // A card whose power was cut stays dead; taking it out and putting it back does not revive it.
    if (st_.phase == Phase::Dead) return;
    if (in) {
        if (st_.phase == Phase::Out) power_up();
    } else {
        bool sel = st_.selected;
        st_ = State{};
        st_.selected = sel;
        st_.phase = Phase::Out;
    }
}

bool SdCard::busy() const
{
    if (!inserted()) return false;
    return faults_.stay_busy == SdFaults::Busy::Now || clock_.now() < st_.busy_until;
}

void SdCard::on_pin(int pin, bool level, Ticks)
{
    if (pin != kCsPin) return;
    bool sel = !level;
    // Only a change of level counts; a repeated drive must not clear the queue or end a transfer.
    if (sel == st_.selected) return;
    st_.selected = sel;
    if (!sel) {
        // The wait is closed here, so time spent deselected is not counted as waiting.
        if (st_.waiting) {
            stats_.busy_waited += clock_.now() - st_.wait_from;
            st_.waiting = false;
        }
        // Deselect ends any response or transfer; programming goes on. A
        // CMD25 between blocks waits for its next token.
        st_.out.clear();
        st_.cmd_len = 0;
        if (st_.multi && st_.rx == Rx::WriteToken) return;
        // Reached when the deselect falls inside a CMD25 block: the bytes taken so far are dropped
        // and the transfer ends.
        if (st_.multi) end_multi(clock_.now());
        st_.rx = Rx::Command;
    }
}

uint8_t SdCard::exchange(uint8_t mosi)
{
    ++stats_.exchanges;
    uint8_t miso = step(mosi);
    if (record_) trace_.push_back({mosi, miso, st_.selected, clock_.now()});
    return miso;
}

uint8_t SdCard::step(uint8_t mosi)
{
    switch (st_.phase) {
    case Phase::Out:
    case Phase::Dead: return 0xFF;
    case Phase::PowerUp:
        // Counts bytes clocked while deselected; selected ones neither add nor reset. The tenth
        // moves the card on to wait for CMD0.
        if (!st_.selected && ++st_.clocks_deselected >= kPowerUpBytes) st_.phase = Phase::Native;
        return 0xFF;
    default: break;
    }
    if (!st_.selected) return 0xFF;

    Ticks now = clock_.now();
    // Queued bytes go out before timed busy shows, while a stuck busy overrides them. The incoming
    // byte does not reach take(), so a command sent during busy is lost.
    if (faults_.stay_busy == SdFaults::Busy::Now || (st_.out.empty() && now < st_.busy_until)) {
        if (mosi != 0xFF) ++stats_.bytes_while_busy;
        ++stats_.busy_polls;
        if (!st_.waiting) {
            st_.waiting = true;
            st_.wait_from = now;
        }
        return 0x00;
    }
    if (st_.waiting) {
        stats_.busy_waited += now - st_.wait_from;
        st_.waiting = false;
    }

    uint8_t miso = 0xFF;
    // Noted before the pop below: it tells take() whether the card had nothing queued during this
    // exchange.
    bool quiet = st_.out.empty();
    // A byte that is not yet due holds back everything behind it and the host reads 0xFF, so only
    // the first byte of a delayed answer needs a time.
    if (!quiet && st_.out.front().not_before <= now) {
        Out o = st_.out.front();
        st_.out.pop_front();
        miso = o.byte;
        if (o.starts_busy != Busy::None) start_busy(o.starts_busy, now);
    }
    take(mosi, quiet);
    return miso;
}

void SdCard::take(uint8_t mosi, bool quiet)
{
    switch (st_.rx) {
    case Rx::Command:
        if (st_.cmd_len == 0) {
            // A command starts with the bits 01, as 0x51 does for CMD17; 0xFF filler between
            // commands is skipped.
            if ((mosi & 0xC0) != 0x40) return;
            // Drops the rest of an earlier answer, so that the new reply is not read behind old
            // data.
            st_.out.clear();
        }
        st_.cmd[st_.cmd_len++] = mosi;
        if (st_.cmd_len == st_.cmd.size()) {
            st_.cmd_len = 0;
            command();
        }
        return;
    case Rx::WriteToken:
        if (mosi == (st_.multi ? kTokenMulti : kTokenWrite)) {
            // The gap is a 0xFF exchanged while the card has nothing queued; one that fetches a
            // response does not count. A missing gap is only counted, and the block is still
            // taken.
            if (!quiet || !st_.gap_seen) ++stats_.token_without_gap;
            st_.rx = Rx::WriteData;
            st_.block_len = 0;
        } else if (st_.multi && mosi == kTokenStop) {
            // Busy starts one byte after the stop token.
            ++stats_.multi_writes;
            st_.multi = false;
            st_.rx = Rx::Command;
            st_.out.clear();
            st_.out.push_back({0xFF, 0, Busy::Stop});
        } else if (mosi == 0xFF) {
            if (quiet) st_.gap_seen = true;
        } else if ((mosi & 0xC0) == 0x40) {
            // A new command abandons the write.
            if (st_.multi) end_multi(clock_.now());
            st_.rx = Rx::Command;
            st_.out.clear();
            // This byte is already the first of the new command, so collection goes on from the
            // second.
            st_.cmd[0] = mosi;
            st_.cmd_len = 1;
        }
        return;
    case Rx::WriteData:
        st_.block[st_.block_len++] = mosi;
        if (st_.block_len == st_.block.size()) {
            // Set before the call, because block_received() puts it back to WriteToken inside a
            // CMD25.
            st_.rx = Rx::Command;
            block_received();
        }
        return;
    }
}

Ticks SdCard::block_cost(Ticks normal)
{
    // The block has already been counted in sector_writes: with spike_every at 4, the 4th and 8th
    // written blocks take spike_time. Zero turns spikes off and also guards the division.
    if (timing_.spike_every && stats_.sector_writes % timing_.spike_every == 0) return timing_.spike_time;
    return normal;
}

void SdCard::start_busy(Busy kind, Ticks now)
{
    // A stop token does not set this fault off; the response to a data block does. From then on
    // step() answers 0x00 whatever busy_until says.
    if (kind != Busy::Stop && faults_.stay_busy == SdFaults::Busy::AfterNextWrite) {
        faults_.stay_busy = SdFaults::Busy::Now;
        return;
    }
    // Finish times of the buffered blocks in ascending order. Those already past leave first, so
    // that the size tells how full the buffer is.
    auto &pending = st_.programmed;
    while (!pending.empty() && pending.front() <= now) pending.pop_front();
    switch (kind) {
    case Busy::Single: {
        Ticks c = block_cost(timing_.program_time);
        st_.busy_until = now + c;
        stats_.busy_ticks += c;
        break;
    }
    case Busy::Multi: {
        Ticks c = block_cost(timing_.multi_block_time);
        // Blocks are programmed one after the other, so a new one starts when the last buffered
        // one ends.
        Ticks from = pending.empty() ? now : pending.back();
        pending.push_back(from + c);
        stats_.busy_ticks += c;
        // Busy while the buffer is full: until the oldest blocks are programmed.
        size_t hold = std::max(1u, timing_.write_buffer);
        // With hold at 2 and blocks ending at 100, 200 and 300, the card is busy until 200, when
        // only one is left. With hold at 1 it is busy until the last one ends.
        if (pending.size() >= hold) st_.busy_until = std::max(st_.busy_until, pending[pending.size() - hold]);
        break;
    }
    case Busy::Stop: {
        Ticks from = pending.empty() ? now : pending.back();
        // The stop time follows the last buffered block; max() keeps an earlier, longer busy time
        // from being shortened.
        st_.busy_until = std::max(st_.busy_until, from + timing_.stop_time);
        stats_.busy_ticks += timing_.stop_time;
        pending.clear();
        break;
    }
    case Busy::None: break;
    }
}

void SdCard::end_multi(Ticks now)
{
    // A CMD25 cut off without its stop token: what is buffered is still
    // programmed.
    auto &pending = st_.programmed;
    if (!pending.empty()) st_.busy_until = std::max(st_.busy_until, pending.back());
    pending.clear();
    st_.multi = false;
    (void)now;
}

void SdCard::trailer(std::initializer_list<uint8_t> bytes)
{
    // A time of 0 lets these bytes follow directly, so whatever they trail must be queued first.
    for (uint8_t b : bytes) st_.out.push_back({b, 0});
}

// Who may send each command, and its handler. A command that is not here,
// sent to a card kind not named, without the APP_CMD it needs, or in the
// idle state when it needs the card ready, is answered "illegal command".
const SdCard::CommandRule SdCard::kCommands[] = {
    // command                        kinds     app    ready  handler
    {sdcmd::GO_IDLE_STATE,            kAny,     false, false, &SdCard::go_idle_state},
    {sdcmd::SEND_OP_COND,             kMmcOnly, false, false, &SdCard::send_op_cond},
    {sdcmd::SEND_IF_COND,             kV2,      false, false, &SdCard::send_if_cond},
    {sdcmd::SEND_CSD,                 kAny,     false, true,  &SdCard::send_csd},
    {sdcmd::SEND_STATUS,              kAny,     false, false, &SdCard::send_status},
    {sdcmd::SET_BLOCKLEN,             kAny,     false, true,  &SdCard::set_blocklen},
    {sdcmd::READ_SINGLE_BLOCK,        kAny,     false, true,  &SdCard::read_single_block},
    {sdcmd::WRITE_BLOCK,              kAny,     false, true,  &SdCard::write_block},
    {sdcmd::WRITE_MULTIPLE_BLOCK,     kAny,     false, true,  &SdCard::write_block},
    {sdcmd::APP_CMD,                  kSd,      false, false, &SdCard::app_cmd},
    {sdcmd::READ_OCR,                 kAny,     false, false, &SdCard::read_ocr},
    {sdcmd::SD_SEND_OP_COND,          kSd,      true,  false, &SdCard::send_op_cond},
    {sdcmd::SET_WR_BLK_ERASE_COUNT,   kSd,      true,  false, &SdCard::set_wr_blk_erase_count},
};

void SdCard::command()
{
    Frame f;
    f.cmd = st_.cmd[0] & 0x3F;
    f.arg = (uint32_t(st_.cmd[1]) << 24) | (uint32_t(st_.cmd[2]) << 16) | (uint32_t(st_.cmd[3]) << 8) | st_.cmd[4];
    f.app = st_.app;
    // The lowest bit of the sixth byte is the end bit and is masked out. For CMD0, 0x95 & 0xFE is
    // 0x94, which is 0x4A << 1. A mismatch is only noted here; outside Native mode it is up to the
    // handler to refuse the command.
    f.crc_ok = (st_.cmd[5] & 0xFE) == (sd_crc7(st_.cmd.data(), 5) << 1);
    f.now = clock_.now();
    // Cleared before the handler runs, so APP_CMD covers just the command after it, and app_cmd()
    // can set it again.
    st_.app = false;
    ++stats_.commands[f.cmd];

    auto &fail = faults_.fail_command;
    if (fail.cmd == f.cmd && fail.times != 0) {
        // A negative count never runs out. The forced answer replaces the handler, so the card's
        // phase stays as it was.
        if (fail.times > 0) --fail.times;
        reply(f, fail.r1);
    } else if (st_.phase == Phase::Native) {
        // Still in SD bus mode: only a correct CMD0 with CS low is heard.
        if (f.cmd == sdcmd::GO_IDLE_STATE && f.crc_ok) {
            st_.phase = Phase::Idle;
            reply(f, 0x01);
        }
    } else {
        // Takes the first entry with this number, so a number may stand in the table only once. An
        // ordinary command stays legal after APP_CMD.
        auto rule = std::find_if(std::begin(kCommands), std::end(kCommands), [&](const CommandRule &r) { return r.cmd == f.cmd; });
        bool legal = rule != std::end(kCommands) && (rule->kinds & kind_bit(kind_)) && (f.app || !rule->app) &&
                     (st_.phase != Phase::Idle || !rule->ready);
        if (legal) (this->*rule->handler)(f);
        else reply(f, kIllegal | state_bit());
    }
    // Logged last, because reply() fills in f.r1. Commands ignored in Native mode are logged too.
    stats_.log.push_back({f.cmd, f.arg, f.app, f.r1, f.now, stats_.wire_bytes(), stats_.busy_waited});
}

// NCR bytes of 0xFF (more with answer_late), then the R1.
void SdCard::reply(Frame &f, uint8_t r1)
{
    f.r1 = r1;
    for (unsigned i = 0; i < timing_.ncr + faults_.answer_late; ++i) st_.out.push_back({0xFF, f.now});
    st_.out.push_back({r1, f.now});
}

void SdCard::go_idle_state(Frame &f)
{
    if (!f.crc_ok) {
        reply(f, kCrcError | state_bit());
        return;
    }
    st_.phase = Phase::Idle;
    // The next CMD1 or ACMD41 starts the initialization time and the poll count anew.
    st_.init_started = false;
    st_.busy_until = 0;
    st_.multi = false;
    st_.programmed.clear();
    st_.status = 0;
    reply(f, 0x01);
}

// CMD1 (MMC) and ACMD41 (SD): each poll counts towards leaving the idle state.
void SdCard::send_op_cond(Frame &f)
{
    reply(f, init_poll(f) ? 0x00 : 0x01);
}

bool SdCard::init_poll(const Frame &f)
{
    if (st_.phase != Phase::Idle) return true;
    if (!st_.init_started) {
        st_.init_started = true;
        st_.init_start = f.now;
        st_.init_polls = 0;
    }
    ++st_.init_polls;
    Ticks need = faults_.slow_init.value_or(timing_.init_time);
    // An SDHC card stays idle until the host sets bit 30 of the argument to say it supports high
    // capacity; polls without it still count.
    bool hcs_ok = kind_ != CardKind::Sdhc || (f.arg & (1u << 30));
    // Both the number of polls and the time must be reached. The time runs from the first poll, so
    // that poll cannot succeed when need is above 0.
    if (hcs_ok && need != SdFaults::kNever && st_.init_polls >= timing_.init_polls && f.now - st_.init_start >= need) {
        st_.phase = Phase::Ready;
        return true;
    }
    return false;
}

void SdCard::send_if_cond(Frame &f)
{
    if (!f.crc_ok) {
        reply(f, kCrcError | state_bit());
        return;
    }
    reply(f, state_bit());
    // Argument 0x1AA is answered 00 00 01 AA: the voltage range is accepted and the check pattern
    // echoed. Any other range gives 0 in the third byte.
    uint8_t volts = ((f.arg >> 8) & 0x0F) == 1 ? 1 : 0;
    trailer({0x00, 0x00, volts, faults_.cmd8_pattern.value_or(static_cast<uint8_t>(f.arg))});
}

void SdCard::send_csd(Frame &f)
{
    reply(f, 0x00);
    auto csd = csd_register();
    send_data(csd.data(), csd.size(), f.now + timing_.read_access);
}

// R2: R1, then the status flags, which reading clears.
void SdCard::send_status(Frame &f)
{
    reply(f, state_bit());
    trailer({st_.status});
    st_.status = 0;
}

void SdCard::set_blocklen(Frame &f)
{
    // The length is not stored, since blocks stay kSector long: SDHC accepts any value, the other
    // kinds only 512.
    reply(f, kind_ == CardKind::Sdhc || f.arg == kSector ? 0x00 : kParamError);
}

void SdCard::read_single_block(Frame &f)
{
    auto sector = block_address(f);
    // block_address() has already queued the error reply, so a second one here would corrupt the
    // answer.
    if (!sector) return;
    reply(f, 0x00);
    Ticks at = f.now + timing_.read_access;
    auto &re = faults_.read_error;
    if (re.sector == int64_t(*sector) && re.times != 0) {
        if (re.times > 0) --re.times;
        // The error token stands in place of the whole data block; no data or CRC follows it.
        st_.out.push_back({re.token, at});
        return;
    }
    std::array<uint8_t, kSector> data{};
    // The sector is read from the image as the command arrives; only its delivery waits for the
    // access time.
    read_sector(*sector, data.data());
    ++stats_.sector_reads;
    send_data(data.data(), data.size(), at);
}

// CMD24 and CMD25: the data blocks follow, taken by take().
void SdCard::write_block(Frame &f)
{
    auto sector = block_address(f);
    if (!sector) return;
    reply(f, 0x00);
    st_.rx = Rx::WriteToken;
    st_.write_sector = *sector;
    st_.multi = f.cmd == sdcmd::WRITE_MULTIPLE_BLOCK;
    // Each block needs its own gap before the token, so the mark starts cleared here and after
    // every CMD25 block.
    st_.gap_seen = false;
}

void SdCard::app_cmd(Frame &f)
{
    // Holds until the next command, because command() cleared the old flag before calling this.
    st_.app = true;
    reply(f, state_bit());
}

void SdCard::read_ocr(Frame &f)
{
    bool ready = st_.phase == Phase::Ready;
    // Bit 7 says that power-up is complete. The capacity bit 0x40 means something only then, so it
    // stays 0 while the card is idle.
    uint8_t b0 = (ready ? 0x80 : 0x00) | (ready && kind_ == CardKind::Sdhc ? 0x40 : 0x00);
    reply(f, state_bit());
    trailer({b0, 0xFF, 0x80, 0x00});
}

void SdCard::set_wr_blk_erase_count(Frame &f)
{
    st_.pre_erase = f.arg & 0x7FFFFF;
    reply(f, state_bit());
}

std::optional<uint32_t> SdCard::block_address(Frame &f)
{
    // Byte addresses on standard-capacity cards, block numbers on SDHC.
    uint32_t sector = f.arg;
    if (kind_ != CardKind::Sdhc) {
        // On byte-addressed cards 1024 is sector 2, while 1000 lies inside a sector and is
        // refused.
        if (f.arg % kSector != 0) {
            reply(f, kAddressError);
            return std::nullopt;
        }
        sector = f.arg / kSector;
    }
    if (sector >= sectors_) {
        reply(f, kAddressError);
        return std::nullopt;
    }
    return sector;
}

void SdCard::send_data(const uint8_t *data, size_t len, Ticks at)
{
    // Only the token carries the access time; the data and CRC wait behind it in the queue.
    st_.out.push_back({kTokenRead, at});
    for (size_t i = 0; i < len; ++i) st_.out.push_back({data[i], 0});
    uint16_t crc = sd_crc16(data, len);
    trailer({static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
}

uint64_t SdCard::csd_sectors() const
{
    // C_SIZE counts 512 KiB from 1: a smaller image states 512 KiB.
    if (kind_ == CardKind::Sdhc) return std::clamp<uint64_t>(sectors_ / 1024, 1, uint64_t(1) << 22) * 1024;
    // (C_SIZE + 1) << (C_SIZE_MULT + 2 + READ_BL_LEN - 9) sectors: the
    // largest such number the image holds.
    uint64_t best = 0;
    // C_SIZE has 12 bits, hence the cap of 4096 units. For 1000000 sectors the best fit is 3906
    // units of 256, which is 999936 sectors; the rest of the image is not stated.
    for (unsigned shift = 2; shift <= 11; ++shift) best = std::max(best, std::min<uint64_t>(sectors_ >> shift, 4096) << shift);
    return best;
}

std::array<uint8_t, 16> SdCard::csd_register() const
{
    std::array<uint8_t, 16> c{};
    uint64_t n = csd_sectors();
    if (kind_ == CardKind::Sdhc) {
        // An 8 GiB image has 16777216 sectors and gives 16383.
        uint32_t c_size = static_cast<uint32_t>(n / 1024 - 1);
        c[0] = 0x40;  // version 2
        c[1] = 0x0E;
        c[3] = 0x32;
        c[4] = 0x5B;
        c[5] = 0x59;  // READ_BL_LEN 9
        c[7] = static_cast<uint8_t>((c_size >> 16) & 0x3F);
        c[8] = static_cast<uint8_t>(c_size >> 8);
        c[9] = static_cast<uint8_t>(c_size);
    } else {
        // Finds the smallest unit that states n exactly in at most 4096 steps. For 999936 sectors
        // shift is 8, so bl is 9, mult 6 and c_size 3905. Shifts of 10 and 11 raise bl instead,
        // because mult ends at 7.
        unsigned shift = 2;
        while (shift < 11 && ((n >> shift) > 4096 || (n >> shift) << shift != n)) ++shift;
        unsigned bl = shift > 9 ? shift : 9;  // READ_BL_LEN
        unsigned mult = shift - 2 - (bl - 9);  // C_SIZE_MULT
        uint32_t c_size = n ? static_cast<uint32_t>((n >> shift) - 1) : 0;
        c[0] = kind_ == CardKind::Mmc ? 0x90 : 0x00;  // MMC: structure 2
        c[3] = 0x32;
        c[4] = 0x5F;
        c[5] = static_cast<uint8_t>(0x50 | bl);
        // The 12 bits of C_SIZE are spread 2, 8 and 2 over three bytes: 3905 (0xF41) gives 0x83,
        // 0xD0 and 0x6D.
        c[6] = static_cast<uint8_t>(0x80 | ((c_size >> 10) & 0x03));
        c[7] = static_cast<uint8_t>(c_size >> 2);
        c[8] = static_cast<uint8_t>(((c_size & 0x03) << 6) | 0x2D);
        c[9] = static_cast<uint8_t>(0x80 | ((mult >> 1) & 0x03));
        c[10] = static_cast<uint8_t>(((mult & 1) << 7) | 0x7F);
    }
    // The register ends with its own CRC-7 over the first 15 bytes and a fixed 1 bit, in the same
    // layout as a command's last byte.
    c[15] = static_cast<uint8_t>((sd_crc7(c.data(), 15) << 1) | 1);
    return c;
}

void SdCard::block_received()
{
    // Inside a CMD25 the card waits for the next token, even after an error;
    // the host ends the transfer with the stop token.
    const bool multi = st_.multi;
    // Copied before the step below. The address advances even when this block is refused, so the
    // following blocks still land in their own sectors.
    const uint32_t sector = st_.write_sector;
    if (multi) {
        st_.rx = Rx::WriteToken;
        st_.gap_seen = false;
        ++st_.write_sector;
    }
    auto &rw = faults_.reject_write;
    if (rw.times != 0) {
        // A negative count refuses every block from now on.
        if (rw.times > 0) --rw.times;
        ++stats_.rejected_writes;
        // Only a write error leaves a flag for CMD13 to report; a refusal with another code does
        // not.
        if (rw.response == kWriteError) st_.status |= kStatusError;
        st_.out.push_back({rw.response, 0});
        return;
    }
    if (timing_.check_data_crc) {
        // The two bytes after the data are the CRC, high byte first.
        uint16_t crc = static_cast<uint16_t>((st_.block[kSector] << 8) | st_.block[kSector + 1]);
        if (crc != sd_crc16(st_.block.data(), kSector)) {
            ++stats_.rejected_writes;
            st_.out.push_back({0x0B, 0});
            return;
        }
    }
    if (sector >= sectors_) {
        // A CMD25 that runs past the end of the card.
        ++stats_.rejected_writes;
        st_.status |= kStatusOutOfRange;
        st_.out.push_back({kWriteError, 0});
        return;
    }
    // This block is not counted yet, hence the + 1.
    bool cut = faults_.power_off_after_writes != 0 && stats_.sector_writes + 1 == faults_.power_off_after_writes;
    if (cut && faults_.tear) {
        static const char *const kOutcome[] = {"old", "new", "mixed"};
        // The limit itself picks the outcome, so runs repeat: 3 keeps the old sector, 4 writes the
        // new one and 5 mixes them, with the first half new and the second half old. The block is
        // counted in all three cases.
        unsigned outcome = static_cast<unsigned>(faults_.power_off_after_writes % 3);
        stats_.torn = kOutcome[outcome];
        if (outcome == 2) {
            std::array<uint8_t, kSector> mixed{};
            read_sector(sector, mixed.data());
            std::copy(st_.block.begin(), st_.block.begin() + kSector / 2, mixed.begin());
            write_sector(sector, mixed.data());
        } else if (outcome == 1) {
            write_sector(sector, st_.block.data());
        }
    } else {
        write_sector(sector, st_.block.data());
    }
    ++stats_.sector_writes;
    if (multi) ++stats_.multi_blocks;
    stats_.written.push_back(sector);
    stats_.written_at.push_back(clock_.now());
    if (faults_.power_off_after_writes != 0 && stats_.sector_writes == faults_.power_off_after_writes) {
        // No response is queued, so the host reads 0xFF from here on. The callback comes last,
        // when the card's state is final.
        st_.phase = Phase::Dead;
        st_.out.clear();
        if (on_power_cut) on_power_cut();
        return;
    }
    // The busy kind travels with the response byte, so programming time starts when the host
    // clocks that byte out.
    st_.out.push_back({timing_.accepted, 0, multi ? Busy::Multi : Busy::Single});
}

void SdCard::read_sector(uint32_t sector, uint8_t *data)
{
    size_t done = 0;
    while (done < kSector) {
        ssize_t n = ::pread(fd_, data + done, kSector - done, off_t(sector) * kSector + off_t(done));
        // pread() may return less than asked, hence the loop. It returns 0 at the end of the file,
        // as when the image has shrunk, and without this test the loop would not end.
        if (n <= 0) throw std::runtime_error("card image '" + path_ + "': read of sector " + std::to_string(sector) + " failed");
        done += size_t(n);
    }
}

void SdCard::write_sector(uint32_t sector, const uint8_t *data)
{
    size_t done = 0;
    while (done < kSector) {
        ssize_t n = ::pwrite(fd_, data + done, kSector - done, off_t(sector) * kSector + off_t(done));
        // A write that makes no progress ends the run in the same way; sectors that were written
        // partly are not restored.
        if (n <= 0) throw std::runtime_error("card image '" + path_ + "': write of sector " + std::to_string(sector) + " failed");
        done += size_t(n);
    }
}

}  // namespace sim
