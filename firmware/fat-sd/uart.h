// Instrument link on UART0 and the bit-banged debug console on P0.16.
#pragma once
#include <stdint.h>

void uinit();
void uputc(uint8_t c);
uint8_t ugetc();

void suinit();
void wait();
void suputc(char c);
void suputs(const char *s);

// Console bit timer match value: one bit lasts 512 PCLK cycles together
// with the bit loop's own cost.
#define CONSOLE_BIT_MATCH 460
