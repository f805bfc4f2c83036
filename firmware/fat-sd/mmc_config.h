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

// Sectors a byte-addressed card can reach: its addresses are 32 bits.
#define MMC_BYTE_ADDR_SECTORS 0x00800000u

// The largest directory FAT allows: 65,536 entries, 2 MiB.
#define FAT_DIR_MAX_SECTORS 4096u

// Buffer tag that no sector has: the buffer holds nothing usable.
#define FAT_NO_SECTOR 0xFFFFFFFFu

// file.state: how the one file is open
#define FF_STATE_NONE    0
#define FF_STATE_READING 1
#define FF_STATE_WRITING 2
#define FF_STATE_ENDED   3  // written file closed early (full, write failed); bytes are dropped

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
    uint32_t clusterCount;  // data clusters; the last cluster is clusterCount + 1
    uint32_t fatSize;       // sectors per FAT copy
    uint8_t numFats;
    uint16_t rootSecs;      // FAT16: sectors of the root directory
    uint32_t fsInfoSec;     // FAT32: the FSInfo sector, 0 if none
    uint8_t fsInfoCount;    // TRUE: FSInfo's free count is still to be marked unknown
    uint32_t freeHint;      // where a new file's search for free clusters starts
    uint32_t scanLeft;      // clusters the idle search has still to look at from freeHint; 0: done
    uint32_t cardSectors;   // capacity of the card from its CSD; written by mmc_init
    // Last, so that the fields above are within a short offset of the
    // record's address.
    alignas(4) uint8_t sector[512];  // word copies in and out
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
    uint8_t state;          // FF_STATE_*
    uint8_t attrib;         // attribute of the entry found by the last search
};

extern Fat_t fat;
extern Chain_t chain;
extern File_t file;
