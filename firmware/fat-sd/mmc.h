// SD/MMC card in SPI mode over the SSP: initialisation, single sectors and
// multi-block writes.
#pragma once
#include <stdint.h>

#include "mmc_config.h"

uint8_t mmc_init();

// The command argument for a sector: the sector number on block-addressed
// cards, its byte address on the others. FALSE when the card cannot
// address the sector.
static inline uint8_t mmc_address(uint32_t sector, uint32_t *arg)
{
    if (fat.card_type & CT_BLOCK) {
        *arg = sector;
        return TRUE;
    }
    if (sector >= MMC_BYTE_ADDR_SECTORS) return FALSE;
    *arg = sector << 9;
    return TRUE;
}

uint8_t mmc_read_sector(uint32_t addr, uint8_t *buffer);
// Writes one sector with a single-block write; an open multi-block write
// is stopped first, as by every command.
uint8_t mmc_write_sector(uint32_t addr, uint8_t *buffer);
// Writes one sector as the next block of a multi-block write, starting one
// at `addr` unless the open one goes there; 1 when the card accepted it.
// Cards that refuse multi-block writes get single blocks.
uint8_t mmc_write_multi(uint32_t addr, uint8_t *buffer);
// Ends an open multi-block write and waits until the card has programmed
// it; 1 when the card says every block was programmed (or none was open).
uint8_t mmc_write_stop();
