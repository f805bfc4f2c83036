// SD/MMC card in SPI mode over the SSP: initialisation and single sectors.
#pragma once
#include <stdint.h>

#include "mmc_config.h"

uint8_t mmc_init();
uint8_t mmc_read_sector(uint32_t addr, uint8_t *buffer);
uint8_t mmc_write_sector(uint32_t addr, uint8_t *buffer);
