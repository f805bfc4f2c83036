// Storage configuration: the records of the mounted volume, the current
// cluster run and the one open file, result codes and feature constants.
#pragma once
#include <stdint.h>

#define TRUE  1
#define FALSE 0

// Card type bits in fat.card_type
#define CT_MMC   0x01
#define CT_SD1   0x02
#define CT_SD2   0x04
#define CT_SDC   (CT_SD1 | CT_SD2)
#define CT_BLOCK 0x08

// Results of ffopen
#define MMC_FILE_OPENED  0
#define MMC_FILE_CREATED 1
#define MMC_FILE_ERROR   2

#define MMC_MAX_CLUSTERS_IN_ROW 256

struct Fat_t {
    uint32_t lastSector;
    uint8_t bufferDirty;
    uint32_t dir;
    uint32_t rootDir;
    uint32_t dataDirSec;
    uint32_t fatSec;
    uint8_t secPerClust;
    uint8_t fatType;
    uint8_t card_type;
    uint8_t sector[512];
};

struct Chain_t {
    uint32_t startSectors;
    uint16_t cntSecs;
    uint32_t lastCluster;
};

struct File_t {
    uint16_t cntOfBytes;
    uint32_t seek;
    uint32_t currentSectorNr;
    uint32_t length;
    uint8_t *name;
    uint8_t row;
    uint32_t firstCluster;
    uint32_t entrySector;
};

extern Fat_t fat;
extern Chain_t chain;
extern File_t file;
