// FAT16/FAT32 volume: mount, the one sector buffer, FAT entries, cluster
// runs and the 8.3 entries of the root directory.
#pragma once
#include <stdint.h>

#include "mmc_config.h"

// Why the last mount failed (fat_mountError), see fat_mountErrorText().
#define FAT_MOUNT_OK        0
#define FAT_MOUNT_NONE      1  // never mounted
#define FAT_MOUNT_READ      2  // boot sector could not be read
#define FAT_MOUNT_NO_FAT    3  // no FAT boot sector
#define FAT_MOUNT_PARTITION 4  // first partition is not a FAT partition
#define FAT_MOUNT_SECTOR    5  // sector size other than 512
#define FAT_MOUNT_FAT12     6
#define FAT_MOUNT_LAYOUT    7  // fields that contradict each other
#define FAT_MOUNT_TOO_BIG   8  // the volume reaches past the end of the card
#define FAT_MOUNT_ROOT      9  // the root directory's chain is damaged

// Result of the last file operation (ff_status); set back to FF_OK by ffopen,
// and the first failure after that stays.
#define FF_OK           0
#define FF_FULL         1  // no free cluster left
#define FF_WRITE_FAILED 2
#define FF_READ_FAILED  3
#define FF_CORRUPT      4  // a chain of the FAT or the directory is damaged
#define FF_DIR_FULL     5  // no free row in the root directory

extern uint8_t fat_mountError;
extern uint8_t ff_status;

const char *fat_mountErrorText();
// Records `code` as ff_status unless an earlier failure is recorded.
void fat_fail(uint8_t code);

// A directory entry (32 bytes, a row): field offsets and attribute bits.
#define DIR_ROW_SIZE   32
#define DIR_NAME       0   // 8.3 name, DIR_NAME_LEN bytes
#define DIR_NAME_LEN   11
#define DIR_ATTR       11
#define DIR_NTRES      12
#define DIR_CRT_TENTH  13
#define DIR_CRT_TIME   14
#define DIR_CRT_DATE   16
#define DIR_ACC_DATE   18
#define DIR_CLUS_HI    20  // FAT32: first cluster's high 16 bits
#define DIR_WRT_TIME   22
#define DIR_WRT_DATE   24
#define DIR_CLUS_LO    26
#define DIR_SIZE       28  // 4 bytes
#define ATTR_VOLUME_ID 0x08
#define ATTR_LONG_NAME 0x0F  // all of these bits: a long-name row

// Little-endian fields of on-card structures.
uint32_t fat_get(const uint8_t *p, unsigned n);
void fat_put(uint8_t *p, uint8_t n, uint32_t v);

// Where the volume starts, from sector 0 alone: FAT_MOUNT_OK with *start
// (0: sector 0 is the boot sector), or why there is no volume to mount.
uint8_t fat_findVolume(const uint8_t *sector0, uint32_t *start);
// Whether `boot`, the boot sector of a volume at sector `start`, describes a
// FAT16 or FAT32 volume that fits the card (fat.cardSectors) and that this
// layer can serve: FAT_MOUNT_OK with its layout in `fat`, or why not, `fat`
// untouched.
uint8_t fat_checkVolume(const uint8_t *boot, uint32_t start);
// Mounts the card's volume: found, checked, FSInfo read, the FAT32 root's
// chain checked. FALSE with fat_mountError telling why.
uint8_t fat_loadFatData();
uint8_t fat_loadSector(uint32_t sec);
uint8_t fat_writeSector(uint32_t sec);
uint32_t fat_clustToSec(uint32_t clust);
uint32_t fat_secToClust(uint32_t sec);
// The entry of a cluster; 0 (no link, no end) when it cannot be read.
uint32_t fat_getNextCluster(uint32_t oneCluster);
uint8_t fat_setCluster(uint32_t cluster, uint32_t content);
uint8_t fat_isLink(uint32_t entry);
uint8_t fat_isEnd(uint32_t entry);
uint8_t fat_getFreeClustersInRow(uint32_t offsetCluster);
uint8_t fat_getFatChainClustersInRow(uint32_t offsetCluster);
// Idle work: looks for the first free cluster from fat.freeHint through at
// most `sectors` FAT sectors; TRUE while there is more to look at. Does
// nothing while a file is open.
uint8_t fat_findFree(uint8_t sectors);
// After a written file's close: FSInfo's next-free becomes fat.freeHint and
// the idle search checks it.
uint8_t fat_storeHint();
uint8_t fat_setClusterChain(uint32_t startCluster, uint32_t endCluster);

// Calls visit with every 32-byte row in use of the root directory that
// holds an 8.3 name (no long-name rows, no volume label), in order.
// FALSE when the walk failed (ff_status tells why).
uint8_t fat_walkDir(void (*visit)(const uint8_t *row));

uint8_t fat_loadFileDataFromDir(const uint8_t *name);
uint8_t fat_loadFileDataFromCluster(uint32_t sec, const uint8_t *name);
void fat_loadRowOfSector(uint16_t row);
uint8_t fat_makeFileEntry(const uint8_t *name, uint8_t attrib);
void fat_makeSfnDataEntry(const uint8_t *name, uint8_t attrib, uint32_t cluster, uint32_t length);
uint8_t fat_getFreeRowsOfCluster(uint32_t secStart, uint8_t rows);
uint8_t fat_getFreeRowsOfDir(uint32_t dir, uint8_t rows);
uint8_t fat_addClusterToDir(uint32_t lastClusterOfDir);
uint16_t fat_getTime();
uint16_t fat_getDate();
