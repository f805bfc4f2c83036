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

void vinc_init_i();
uint8_t vinc_prompt();
void vinc_take_detect();

// File operations. The results say whether the controller answered with
// its prompt; the console shows every reply.
uint8_t vinc_file_exists(const char *fname);
uint8_t vinc_create_file(const char *fname);
void vinc_byte_to_write(int32_t byte);
uint8_t vinc_take_reply(const char *what);
uint8_t vinc_close_file(const char *fname);

// Set when the controller stopped answering during a file; data is then
// dropped until the next file.
extern uint8_t vinc_fail;

#define VINC_REPLY_TICKS 50u  // 0.5 s for each reply byte
