/*
 * Sets up, drains and empties byte rings; the getters differ only in how they meet an empty one.
 */
#include "fifo.h"

#include "main.h"

fifo_t fifo;
fifo_t fifo1;
uint16_t fifo_peak;
volatile uint32_t fifo_lost;

void fifo_init(fifo_t *f, uint8_t *buffer, uint16_t size)
{
    f->count = 0;
    f->pread = buffer;
    f->pwrite = buffer;
    f->size = size;
    f->read2end = size;
    f->write2end = size;
}

uint8_t fifo_get_wait(fifo_t *f)
{
    while (f->count == 0) lpc_idle();
    return _inline_fifo_get(f);
}

int16_t fifo_get_nowait(fifo_t *f)
{
    if (f->count == 0) return -1;
    return _inline_fifo_get(f);
}

int16_t fifo_get_timeout(fifo_t *f, uint16_t ticks)
{
    uint32_t start = tick_count;
    while (f->count == 0) {
        // The unsigned difference survives a counter wrap: from 0xFFFFFFFE to 3 is 5 ticks.
        if (static_cast<uint32_t>(tick_count - start) >= ticks) return -1;
        lpc_idle();
    }
    return _inline_fifo_get(f);
}

void fifo_flush(fifo_t *f)
{
    // A byte stored between these copies would leave pread and read2end out of step, and pread
    // would wrap at the wrong place.
    fifo_rx_mask(f);
    f->pread = f->pwrite;
    f->read2end = f->write2end;
    f->count = 0;
    fifo_rx_unmask(f);
}
