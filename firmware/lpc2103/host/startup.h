// Host build's reset code, for tests that start the chip as the firmware does.
#pragma once

// PLL to 58.9824 MHz with PCLK = CCLK, then the memory accelerator.
void lpc_clock_start();
