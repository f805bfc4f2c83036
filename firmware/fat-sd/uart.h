// Instrument link on UART0 and the bit-banged debug console on P0.16.
#pragma once
#include <stdint.h>

void uinit();
void uputc(uint8_t c);
uint8_t ugetc();

void suinit();
void wait();
// n console bit times.
void wait_n(uint16_t n);
void suputc(char c);
void suputs(const char *s);
// Decimal number with at least `digits` digits (leading zeros).
void suputn(uint32_t v, uint8_t digits);
// The same into a buffer; returns the end (no terminator written).
char *fmt_decimal(char *dst, uint32_t v, uint8_t digits);

// Console bit timer match value: one bit lasts 512 PCLK cycles together
// with the bit loop's own cost.
#define CONSOLE_BIT_MATCH 460
