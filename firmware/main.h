// Device control: status bytes, the 10 ms tick, clock, counter and names.
#pragma once
#include <stdint.h>

extern uint8_t sd_status;    // SD_*
extern uint8_t vinc_status;  // VINC_*
extern uint8_t mem_status;   // MEM_*

#define SD_NONE      0  // no card, or one that could not be set up
#define SD_READY     1  // card initialised and mounted
#define VINC_REMOVED 0  // stick removed
#define VINC_READY   1
#define VINC_INIT    2
#define MEM_NONE     0
#define MEM_SD       1
#define MEM_USB      2

// Down-counter in 10 ms ticks, decremented by T2_ISR while not 0.
extern volatile uint8_t TimingDelay;
// Free-running count of 10 ms ticks; only T2_ISR writes it.
extern volatile uint32_t tick_count;

void U0_ISR();
void U1_ISR();
void T2_ISR();
void DEFHANDLER();

uint8_t taster1();
uint8_t taster2();
uint8_t taster3();

void cnt_rst_sd();
void update_rtc_sd();
void checktime(char *temp);
uint32_t get_filenumber();
char *get_filename(char *fname, uint32_t number, const char *postfix);

uint8_t vinc_update();
