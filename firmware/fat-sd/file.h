// Byte-wise file API on the FAT volume: one open file at a time.
#pragma once
#include <stdint.h>

#include "fat.h"
#include "mmc_config.h"

// rw_flag 'r' read, 'c' create; 'n' create a name that a walk of the
// directory (fat_walkDir) has just shown to be free.
uint8_t ffopen(const uint8_t *name, uint8_t rw_flag);
uint8_t ffread();
void ffwrite(uint8_t c);
void ffwrites(const uint8_t *s);
// The same as n calls of ffwrite, copied a sector's room at a time.
void ffwriten(const uint8_t *p, unsigned n);
void fflushFileData();
uint8_t ffclose();
