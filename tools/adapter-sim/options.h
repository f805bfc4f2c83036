// Command line of the board runner.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "board.h"

struct RunnerOptions {
    sim::BoardConfig board;
    std::vector<std::string> capture_files;
    std::vector<std::string> send_files;  // one per board.sends entry
    std::string console_file;  // empty: standard output
    std::string out_dir;
    std::string report_file;
    std::string instrument_log;
    std::string lamps_file;
    std::string vinc_image_out;
    std::string card_write_log;
    std::string arm_elf;  // --arm: run this ARM image instead of the host build's firmware
    std::string serial_device;  // --serial: the instrument link on this port ("pty": a new pseudo-terminal)
    std::string flash_file;     // --flash: the chip's flash
    bool isp = false;           // --isp: P0.14 held low at reset
    std::string isp_log;        // --isp-log: the boot loader's exchange with its host
    int panel_port = -1;        // --panel: the front panel's web page on this port (0: any free one)
    std::string panel_bind = "127.0.0.1";
    unsigned vpb_wait = 5;  // --vpb-wait: extra cycles of a peripheral-bus access (ARM image)
    std::optional<uint64_t> irq_jitter_seed;  // --irq-jitter
    bool time_limit_given = false;
    bool quiet = false;
    bool stats = false;
};

// Parses argv; on bad usage returns nullopt with a one-line reason in
// `error`, on --help prints the help to stdout and sets `help`.
std::optional<RunnerOptions> parse_options(int argc, char **argv, std::string &error, bool &help);
