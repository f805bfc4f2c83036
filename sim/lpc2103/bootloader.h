// The LPC2103's on-chip serial boot loader as its host sees it on UART0: the
// auto-baud handshake and the ISP command handler, one byte at a time.
//
// The host's bytes go in through receive(); everything the chip sends (echo,
// return codes, data) comes out through the output callback in order. After a
// successful G the loader is gone (go() names the address) and takes no more
// bytes until reset().
//
// Handshake: '?' gives "Synchronized"; the host's "Synchronized" line gives
// OK; then the crystal frequency in kHz, which must be within 1 % of the
// board's 14.7456 MHz (the loader times flash erase and programming by it),
// gives OK; any other line sends the loader back to waiting for '?'. A '?' at
// the start of the host's first line restarts the handshake.
//
// Commands: U B A W R P C E I J K M G with the return codes of the ISP
// protocol; numbers in decimal; a line ends at CR or LF, empty lines are
// ignored; ESC abandons the command in progress (a data phase too). DC1 and
// DC3 from the host are dropped (the loader keeps up and never sends them).
// Code read protection (0x87654321 at 0x1FC at reset) refuses R, W, C and
// G and allows E of all eight sectors only.
//
// Memory seen by R, M and I: while the loader runs, 0x00-0x3F shows the boot
// block's vectors rather than the user's. W refuses the RAM the loader keeps
// for itself (0x40000120-0x400001FF, and its stack and flash-command area
// 0x40001EE0-0x40001FFF) with ADDR_NOT_MAPPED.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class Flash;

class BootLoader {
public:
    enum Code : unsigned {
        CMD_SUCCESS = 0,
        INVALID_COMMAND = 1,
        SRC_ADDR_ERROR = 2,
        DST_ADDR_ERROR = 3,
        SRC_ADDR_NOT_MAPPED = 4,
        DST_ADDR_NOT_MAPPED = 5,
        COUNT_ERROR = 6,
        INVALID_SECTOR = 7,
        SECTOR_NOT_BLANK = 8,
        SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION = 9,
        COMPARE_ERROR = 10,
        BUSY = 11,
        PARAM_ERROR = 12,
        ADDR_ERROR = 13,
        ADDR_NOT_MAPPED = 14,
        CMD_LOCKED = 15,
        INVALID_CODE = 16,
        INVALID_BAUD_RATE = 17,
        INVALID_STOP_BIT = 18,
        CODE_READ_PROTECTION_ENABLED = 19,
    };
    static constexpr uint32_t kPartId = 0x0004FF11u;
    static constexpr uint32_t kUnlockCode = 23130;
    static constexpr double kCrystalKhz = 14745.6;
    static constexpr uint32_t kRamBase = 0x40000000u, kRamSize = 8 * 1024;
    // The loader's own RAM: its variables, and its stack with the area the
    // flash commands use at the top.
    static constexpr uint32_t kOwnLow = 0x40000120u, kOwnLowEnd = 0x40000200u;
    static constexpr uint32_t kOwnHigh = 0x40001EE0u;
    static constexpr unsigned kMaxLine = 256;

    enum class Stage { AutoBaud, Synchronize, Crystal, Commands, WriteData, ReadData, Gone };
    struct Go {
        uint32_t address = 0;
        bool thumb = false;
    };

    explicit BootLoader(Flash &flash);
    // Where the chip's bytes go.
    void set_output(std::function<void(const std::string &)> send) { send_ = std::move(send); }

    // Back to the state after reset: waiting for '?', echo on, locked,
    // nothing prepared. RAM keeps its contents outside the loader's own.
    void reset();
    void receive(uint8_t byte);

    Stage stage() const { return stage_; }
    const std::optional<Go> &go() const { return go_; }
    std::vector<uint8_t> &ram() { return ram_; }
    bool read_protected() const { return crp_; }

    // A B command was accepted: the host's new rate (after its answer).
    std::function<void(unsigned baud, unsigned stop_bits)> on_baud;
    // One line per host line taken ("> W 1073742336 4140") and per answer
    // ("< 0"); data lines are summed up, not logged one by one.
    std::function<void(const std::string &)> on_log;

private:
    void line(const std::string &text);
    void command(const std::string &text);
    void write_data(const std::string &text);
    void read_reply(const std::string &text);
    void send_group();
    void answer(unsigned code, const std::string &more = "");
    void log(const std::string &text);
    void emit(const std::string &bytes);

    bool mapped(uint32_t addr, uint32_t count) const;
    bool in_ram(uint32_t addr, uint32_t count) const;
    bool in_flash(uint32_t addr, uint32_t count) const;
    uint8_t peek(uint32_t addr) const;  // as the loader sees memory
    uint32_t peek_word(uint32_t addr) const;

    unsigned do_unlock(const std::vector<std::string> &p);
    unsigned do_baud(const std::vector<std::string> &p);
    unsigned do_echo(const std::vector<std::string> &p);
    unsigned do_write(const std::vector<std::string> &p);
    unsigned do_read(const std::vector<std::string> &p);
    unsigned do_prepare(const std::vector<std::string> &p);
    unsigned do_copy(const std::vector<std::string> &p);
    unsigned do_erase(const std::vector<std::string> &p);
    unsigned do_blank(const std::vector<std::string> &p, std::string &more);
    unsigned do_compare(const std::vector<std::string> &p, std::string &more);
    unsigned do_go(const std::vector<std::string> &p);

    Flash &flash_;
    std::function<void(const std::string &)> send_;
    std::vector<uint8_t> ram_;
    Stage stage_ = Stage::AutoBaud;
    std::string line_;
    bool overlong_ = false;
    bool echo_ = true;
    bool unlocked_ = false;
    bool crp_ = false;
    std::array<bool, 8> prepared_{};
    std::optional<Go> go_;

    // The data phase of W and R.
    uint32_t xfer_addr_ = 0, xfer_count_ = 0, xfer_done_ = 0;
    std::vector<uint8_t> group_;
    unsigned group_lines_ = 0;
    uint32_t group_bytes_ = 0;  // R: bytes of the group last sent
    bool group_bad_ = false;
    unsigned resends_ = 0;
};

}  // namespace sim
