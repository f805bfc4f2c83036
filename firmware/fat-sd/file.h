// Byte-wise file API on the FAT volume: one open file at a time.
#pragma once
#include <stdint.h>

#include "fat.h"
#include "mmc_config.h"

uint8_t ffopen(const uint8_t *name, uint8_t rw_flag);
uint8_t ffread();
void ffwrite(uint8_t c);
void ffwrites(const uint8_t *s);
void fflushFileData();
uint8_t ffclose();
