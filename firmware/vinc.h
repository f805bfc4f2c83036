// USB host controller (VNC1L, short command set) on UART1.
#pragma once
#include <stdint.h>

void u2putc(uint8_t c);
void u2puts(const uint8_t *s);
uint8_t u2getc();
void vinc_put_dword(int32_t data);
// UART1 routed, FIFOs cleared, 8N1 with automatic RTS/CTS at divisor dl,
// receive interrupt off.
void u1_init(uint16_t dl);

// Bring-up from a clean state: reset, sign-on, stick detection, short
// commands at 921600 bit/s. The console says when it fails; the stick is
// then out of use until the next power-on.
void vinc_init_i();
uint8_t vinc_prompt();
void vinc_take_detect();

// File operations. The results say whether the controller answered with
// its prompt; the console shows every reply. A controller that holds CTS
// or stays silent past its limit is reset and brought up again.
uint8_t vinc_file_exists(const char *fname);
uint8_t vinc_create_file(const char *fname);
void vinc_byte_to_write(int32_t byte);
uint8_t vinc_take_reply(const char *what);
uint8_t vinc_close_file(const char *fname);

// Set when the current file was cut (the controller was reset in its
// middle); its data is then dropped and the close reports it incomplete.
extern uint8_t vinc_fail;

// Limits, in 10 ms ticks. The stick may hold CTS this long for every 512
// bytes sent (its own housekeeping pauses last seconds), and may take as
// long to answer a command that writes it. Kept well under the instrument's
// 60 s of patience for a pacing space, with room for the reset and bring-up
// that follow an expiry.
#define VINC_CTS_TICKS   1000u  // 10 s
#define VINC_REPLY_TICKS 50u    // 0.5 s for each further byte of a reply
