// Byte ring buffer between a UART receive handler (producer) and the
// foreground (consumer).
#pragma once
#include <stdint.h>

#include "lpc2103.h"

struct fifo_t {
    volatile uint16_t count;
    uint16_t size;
    uint8_t *pread;
    uint8_t *pwrite;
    uint16_t read2end;
    uint16_t write2end;
};

extern fifo_t fifo;   // instrument link, fed by UART0
extern fifo_t fifo1;  // USB host controller, fed by UART1

void fifo_init(fifo_t *f, uint8_t *buffer, uint16_t size);
static inline uint8_t fifo_put(fifo_t *f, uint8_t data);
uint8_t fifo_get_wait(fifo_t *f);
int16_t fifo_get_nowait(fifo_t *f);
// Drops everything stored (foreground only).
void fifo_flush(fifo_t *f);
// Waits at most `ticks` 10 ms ticks for a byte; -1 when none came.
int16_t fifo_get_timeout(fifo_t *f, uint16_t ticks);

// Highest fill seen since start (for measurements; costs a compare per put).
extern uint16_t fifo_peak;
// Bytes `fifo` had to drop because it was full; the foreground clears it.
extern volatile uint32_t fifo_lost;

// The consumer's update of count runs with the feeding UART's receive
// interrupt masked in its IER; the producer runs inside the handler, which
// nothing interrupts, and touches count alone.
#ifndef FIFO_TEST_WITHOUT_MASK
// The feeding UART's IER (U0IER or U1IER), its address picked once.
#define FIFO_RX_IER(f) LPC_REG((f) == &fifo ? 0xE000C004u : 0xE0010004u)
static inline void fifo_rx_mask(const fifo_t *f) { FIFO_RX_IER(f) = 0; }
static inline void fifo_rx_unmask(const fifo_t *f) { FIFO_RX_IER(f) = 1; }
#else
// A test image only: the consumer's update of count without the mask, the
// race that the campaigns with interrupts anywhere must catch.
static inline void fifo_rx_mask(const fifo_t *) {}
static inline void fifo_rx_unmask(const fifo_t *) {}
#endif

static inline uint8_t _inline_fifo_put(fifo_t *f, uint8_t data)
{
    *f->pwrite++ = data;
    if (--f->write2end == 0) {
        f->write2end = f->size;
        f->pwrite -= f->size;
    }
    f->count = f->count + 1;
    return 1;
}

static inline uint8_t _inline_fifo_get(fifo_t *f)
{
    uint8_t data = *f->pread++;
    if (--f->read2end == 0) {
        f->read2end = f->size;
        f->pread -= f->size;
    }
    fifo_rx_mask(f);
    f->count = f->count - 1;
    fifo_rx_unmask(f);
    return data;
}

// The receive handlers' put.
static inline uint8_t fifo_put(fifo_t *f, uint8_t data)
{
    if (f->count >= f->size) {
        if (f == &fifo) fifo_lost = fifo_lost + 1;
        return 0;
    }
    _inline_fifo_put(f, data);
    if (f == &fifo && f->count > fifo_peak) fifo_peak = f->count;
    return 1;
}
