// Instrument link on UART0 and the bit-banged debug console on P0.16.
#pragma once
#include <stdint.h>

void uinit();
void uputc(uint8_t c);
uint8_t ugetc();

void suinit();
// Until the next console bit boundary: at most one bit time.
void wait();
// n bit boundaries: between n - 1 and n bit times.
void wait_n(unsigned n);
void suputc(char c);
void suputs(const char *s);
// Decimal number with at least `digits` digits (leading zeros).
void suputn(uint32_t v, uint8_t digits);
// A text in three parts, or two around a number (at least one digit).
void suputs3(const char *a, const char *b, const char *c);
void suputsn(const char *a, uint32_t n, const char *c);
// The same into a buffer; returns the end (no terminator written).
char *fmt_decimal(char *dst, uint32_t v, uint8_t digits);

// One console bit in PCLK cycles: 115200 bit/s at 58.9824 MHz.
#define CONSOLE_BIT_TICKS 512
// Cycles from a bit boundary to its edge: more than the poll of the match
// flag and two reads of the counter take at the slowest bus. A start bit
// found half of it late takes a boundary of its own.
#define CONSOLE_EDGE_DELAY 96
// Cycles before a bit boundary from which interrupts wait for the edge:
// longer than any handler runs, so that none can make an edge late.
#define CONSOLE_IRQ_LEAD 320
