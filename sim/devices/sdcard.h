// SD/MMC card in SPI mode, backed by a disk image that is read and written
// in place, one 512-byte sector at a time (the image size is the card size;
// the file is never truncated or written other than by accepted sector
// writes). The card needs 74 clocks with chip select high after power-up,
// then CMD0 with chip select low for SPI mode; it leaves the idle state
// through ACMD41 (SD) or CMD1 (MMC) after a set time and number of polls,
// answers CMD8/CMD58/CMD16/CMD17/CMD24/CMD25/CMD13/ACMD23 as the SD standard
// has it, and holds MISO low while it programs a written block.
//
// Write costs (see SdTiming): a CMD24 block keeps the card busy for
// program_time; inside a CMD25 the card buffers write_buffer blocks and
// programs one every multi_block_time, showing busy only while its buffer is
// full; the stop token keeps it busy until the buffer is programmed and
// stop_time more. Every spike_every-th block write takes spike_time instead.
//
// CMD9 returns a CSD whose capacity is the largest its fields can state
// that the image holds (the whole image for sizes in whole MiB; at least
// 512 KiB for a high-capacity card, its unit); a sector
// past the image's end gets an address error.
//
// Not modelled: CMD18, CMD12, erase, the CID (CMD10), ACMD22, any
// effect of ACMD23 (stored only), CMD59 (command CRC is checked
// for CMD0 and CMD8 only), data CRC checks unless check_data_crc is set,
// partial blocks, write protection, the SD bus mode (only CMD0 is heard
// before SPI mode is entered), the MISO release clock after deselect, and
// the clock-rate limits (400 kHz before initialisation, 25 MHz after).
// Bytes sent while the card holds MISO busy are ignored (and counted).
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "links.h"

namespace sim {

enum class CardKind { Mmc, Sd1, Sd2, Sdhc };

// The commands the card answers, by their number and the standard's names;
// an application command (ACMD) is the number sent after APP_CMD.
namespace sdcmd {
inline constexpr uint8_t GO_IDLE_STATE = 0;            // CMD0
inline constexpr uint8_t SEND_OP_COND = 1;             // CMD1, MMC only
inline constexpr uint8_t SEND_IF_COND = 8;             // CMD8
inline constexpr uint8_t SEND_CSD = 9;                 // CMD9
inline constexpr uint8_t SEND_STATUS = 13;             // CMD13
inline constexpr uint8_t SET_BLOCKLEN = 16;            // CMD16
inline constexpr uint8_t READ_SINGLE_BLOCK = 17;       // CMD17
inline constexpr uint8_t WRITE_BLOCK = 24;             // CMD24
inline constexpr uint8_t WRITE_MULTIPLE_BLOCK = 25;    // CMD25
inline constexpr uint8_t APP_CMD = 55;                 // CMD55
inline constexpr uint8_t READ_OCR = 58;                // CMD58
inline constexpr uint8_t SET_WR_BLK_ERASE_COUNT = 23;  // ACMD23
inline constexpr uint8_t SD_SEND_OP_COND = 41;         // ACMD41
}  // namespace sdcmd

// "mmc", "sd1", "sd2", "sdhc"; throws std::invalid_argument otherwise.
CardKind parse_card_kind(const std::string &name);
const char *card_kind_name(CardKind kind);
// sd2, or sdhc for images over 2 GiB.
CardKind default_card_kind(uint64_t image_bytes);

// How the card behaves when all is well.
struct SdTiming {
    Ticks init_time = ms_to_ticks(250);  // from the first ACMD41/CMD1 until it leaves idle
    unsigned init_polls = 2;             // and at least this many polls
    unsigned ncr = 1;                    // 0xFF bytes between a command and its response
    Ticks read_access = ms_to_ticks(0.1);  // from CMD17 to the data token
    Ticks program_time = ms_to_ticks(1.5);      // busy after a CMD24 block
    Ticks multi_block_time = ms_to_ticks(0.3);  // programming of one block inside a CMD25
    Ticks stop_time = ms_to_ticks(1);           // busy after the stop token, once the buffer is programmed
    unsigned write_buffer = 2;                  // CMD25 blocks held before the card shows busy
    Ticks spike_time = 0;                       // every spike_every-th block write takes this long
    uint64_t spike_every = 0;                   // 0: no spikes
    uint8_t accepted = 0x05;             // data response for an accepted block
    bool check_data_crc = false;         // refuse blocks whose CRC16 is wrong (0x0B)

    // A card that needs most of the second the standard allows.
    static SdTiming slow_card()
    {
        SdTiming t;
        t.init_time = ms_to_ticks(900);
        return t;
    }
};

// Faults a test arms at any time. A `times` of kAlways keeps the fault armed;
// a positive count fires that many times; 0 is disarmed.
struct SdFaults {
    static constexpr int kAlways = -1;
    static constexpr Ticks kNever = ~Ticks(0);

    struct FailCommand {
        int cmd = -1;        // command number (ACMD41 is 41)
        uint8_t r1 = 0x04;   // the answer instead
        int times = kAlways;
    } fail_command;

    enum class Busy { Normal, AfterNextWrite, Now } stay_busy = Busy::Normal;

    unsigned answer_late = 0;  // extra 0xFF bytes before every response

    struct ReadError {
        int64_t sector = -1;  // -1: none
        uint8_t token = 0x08;
        int times = 1;
    } read_error;

    struct RejectWrite {
        int times = 0;
        uint8_t response = 0x0D;  // 0x0D write error, 0x0B CRC error
    } reject_write;

    std::optional<Ticks> slow_init;        // replaces init_time (kNever: never ready)
    std::optional<uint8_t> cmd8_pattern;   // R7 echoes this instead of the check pattern
    uint64_t power_off_after_writes = 0;   // 0: never
    // The write that powers the card off is cut while it programs: its
    // sector keeps the old bytes, takes the new ones or a mix (first half
    // new), in turn by the write's number.
    bool tear = false;
};

class SdCard : public SpiSlave, public PinListener {
public:
    static constexpr int kCsPin = 21;
    static constexpr uint32_t kSector = 512;

    // Throws std::runtime_error when the image cannot be opened read-write or
    // holds less than one sector.
    SdCard(Clock &clock, std::string image_path, CardKind kind, SdTiming timing = {});
    ~SdCard() override;
    SdCard(const SdCard &) = delete;
    SdCard &operator=(const SdCard &) = delete;

    uint8_t exchange(uint8_t mosi) override;
    void on_pin(int pin, bool level, Ticks when) override;

    // A card going in is powered up from scratch; one taken out answers 0xFF.
    void set_inserted(bool inserted);
    bool inserted() const { return st_.phase != Phase::Out && st_.phase != Phase::Dead; }
    bool powered_off() const { return st_.phase == Phase::Dead; }
    bool selected() const { return st_.selected; }
    bool ready() const { return st_.phase == Phase::Ready; }
    bool busy() const;

    CardKind kind() const { return kind_; }
    uint64_t sectors() const { return sectors_; }
    // The capacity the CSD states, and the register itself.
    uint64_t csd_sectors() const;
    std::array<uint8_t, 16> csd_register() const;
    SdTiming &timing() { return timing_; }
    SdFaults &faults() { return faults_; }

    // Called right after the accepted write that powers the card off.
    std::function<void()> on_power_cut;

    struct Command {
        uint8_t cmd;
        uint32_t arg;
        bool app;     // came after CMD55
        uint8_t r1;   // 0xFF: not answered
        Ticks at;     // end of the command frame
        uint64_t wire_bytes;  // Stats::wire_bytes() and busy_waited then
        Ticks busy_waited;
    };
    struct Exchange {
        uint8_t mosi, miso;
        bool selected;
        Ticks at;
    };
    struct Stats {
        uint64_t sector_writes = 0;           // accepted and stored
        std::vector<uint32_t> written;        // their sector numbers, in order
        std::vector<Ticks> written_at;        // when each was accepted
        uint64_t multi_writes = 0;            // CMD25 transfers ended by the stop token
        uint64_t multi_blocks = 0;            // blocks accepted inside them
        uint64_t sector_reads = 0;
        uint64_t rejected_writes = 0;
        Ticks busy_ticks = 0;                 // programming time after writes
        std::array<uint64_t, 64> commands{};  // by command number
        std::vector<Command> log;
        uint64_t exchanges = 0;
        uint64_t busy_polls = 0;              // exchanges the card answered busy
        Ticks busy_waited = 0;                // from the first busy answer of a wait to the first ready one
        uint64_t bytes_while_busy = 0;        // bytes other than 0xFF the busy card ignored
        uint64_t token_without_gap = 0;       // write token straight after the R1
        // Exchanges that carried something: all but the busy answers.
        uint64_t wire_bytes() const { return exchanges - busy_polls; }
        std::string torn;                     // "old", "new" or "mixed": the sector a power cut tore
    };
    const Stats &stats() const { return stats_; }
    uint64_t count(int cmd) const { return stats_.commands.at(static_cast<size_t>(cmd)); }

    // Every exchange, when enabled (for byte-exact checks of the driver).
    void record_exchanges(bool on) { record_ = on; }
    const std::vector<Exchange> &exchanges() const { return trace_; }
    void clear_exchanges() { trace_.clear(); }

private:
    enum class Phase { Out, PowerUp, Native, Idle, Ready, Dead };
    enum class Rx { Command, WriteToken, WriteData };
    // What starts once a byte is out: nothing, the programming of a CMD24
    // block, of a CMD25 block, or of the rest after the stop token.
    enum class Busy : uint8_t { None, Single, Multi, Stop };

    struct Out {
        uint8_t byte;
        Ticks not_before;   // held back (0xFF) until then
        Busy starts_busy = Busy::None;
    };

    struct State {
        Phase phase = Phase::Out;
        bool selected = false;
        unsigned clocks_deselected = 0;  // bytes clocked with CS high since power-up
        Rx rx = Rx::Command;
        std::array<uint8_t, 6> cmd{};
        unsigned cmd_len = 0;
        bool app = false;
        bool init_started = false;
        Ticks init_start = 0;
        unsigned init_polls = 0;
        uint32_t write_sector = 0;
        bool multi = false;              // the write is a CMD25: blocks go on until the stop token
        std::deque<Ticks> programmed;    // when each buffered CMD25 block will be programmed
        uint8_t status = 0;              // second byte of the R2 status, cleared by CMD13
        uint32_t pre_erase = 0;          // ACMD23 count
        bool gap_seen = false;
        std::array<uint8_t, kSector + 2> block{};
        unsigned block_len = 0;
        std::deque<Out> out;
        Ticks busy_until = 0;
        bool waiting = false;   // the last exchange was answered busy
        Ticks wait_from = 0;
    };

    // One command frame as its handler sees it, and the R1 it was answered.
    struct Frame {
        uint8_t cmd = 0;
        uint32_t arg = 0;
        bool app = false;     // came after APP_CMD
        bool crc_ok = false;
        Ticks now = 0;
        uint8_t r1 = 0xFF;    // 0xFF: not answered
    };
    using Handler = void (SdCard::*)(Frame &);
    struct CommandRule {
        uint8_t cmd;
        uint8_t kinds;  // bit per CardKind: the cards that know it
        bool app;       // only after APP_CMD
        bool ready;     // refused in the idle state
        Handler handler;
    };
    static const CommandRule kCommands[];

    uint8_t step(uint8_t mosi);
    void take(uint8_t mosi, bool quiet);
    void command();
    void go_idle_state(Frame &f);
    void send_op_cond(Frame &f);
    void send_if_cond(Frame &f);
    void send_csd(Frame &f);
    void send_status(Frame &f);
    void set_blocklen(Frame &f);
    void read_single_block(Frame &f);
    void write_block(Frame &f);
    void app_cmd(Frame &f);
    void read_ocr(Frame &f);
    void set_wr_blk_erase_count(Frame &f);
    bool init_poll(const Frame &f);
    // The sector a read or write names, or nullopt once it answered the error.
    std::optional<uint32_t> block_address(Frame &f);
    // A data token at `at`, the bytes and their CRC16.
    void send_data(const uint8_t *data, size_t len, Ticks at);
    uint8_t state_bit() const { return st_.phase == Phase::Idle ? 0x01 : 0x00; }
    void reply(Frame &f, uint8_t r1);
    void trailer(std::initializer_list<uint8_t> bytes);
    void block_received();
    void start_busy(Busy kind, Ticks now);
    Ticks block_cost(Ticks normal);
    void end_multi(Ticks now);
    void power_up();
    void read_sector(uint32_t sector, uint8_t *data);
    void write_sector(uint32_t sector, const uint8_t *data);

    Clock &clock_;
    std::string path_;
    CardKind kind_;
    SdTiming timing_;
    SdFaults faults_;
    int fd_ = -1;
    uint64_t sectors_ = 0;
    State st_;
    Stats stats_;
    bool record_ = false;
    std::vector<Exchange> trace_;
};

// CRC7 of SD commands (the value before the shift and end bit) and the
// CRC16-CCITT of data blocks.
uint8_t sd_crc7(const uint8_t *data, size_t len);
uint16_t sd_crc16(const uint8_t *data, size_t len);

}  // namespace sim
