// Byte-wise file API: open or create an 8.3 file in the root directory,
// read it, append to it, close it. One file at a time, no handle.
#include "file.h"

#include <string.h>

#include "fat.h"
#include "lpc2103.h"
#include "mmc.h"

#define ATTR_ARCHIVE 0x20
#define ATTR_DIR     0x10

uint8_t ffopen(const uint8_t *name, uint8_t rw_flag)
{
    file.state = FF_STATE_NONE;
    file.cntOfBytes = 0;
    file.seek = 0;
    ff_status = FF_OK;
    if (!fat.fatType || (rw_flag != 'r' && rw_flag != 'c' && rw_flag != 'n')) return MMC_FILE_ERROR;

    // 'n': create, the caller's walk of the directory just now found no
    // such name.
    if (rw_flag == 'n') {
        rw_flag = 'c';
    } else if (fat_loadFileDataFromDir(name)) {
        // An existing file is never overwritten or appended to.
        if (rw_flag != 'r' || (file.attrib & ATTR_DIR)) return MMC_FILE_ERROR;
        if (file.length == 0 || file.firstCluster == 0) {
            chain.cntSecs = 0;  // no data: a read finds nothing to go on with
            file.cntOfBytes = 512;
        } else if (!fat_getFatChainClustersInRow(file.firstCluster) || !fat_loadSector(chain.startSectors)) {
            return MMC_FILE_ERROR;
        }
        file.state = FF_STATE_READING;
        return MMC_FILE_OPENED;
    }
    // A search that failed on the card is no proof that the name is free.
    if (ff_status != FF_OK || rw_flag != 'c') return MMC_FILE_ERROR;
    if (!fat_makeFileEntry(name, ATTR_ARCHIVE)) {
        fat.bufferDirty = FALSE;
        file.currentSectorNr = FAT_NO_SECTOR;
        return MMC_FILE_ERROR;
    }
    fat.bufferDirty = TRUE;
    file.state = FF_STATE_WRITING;
    return MMC_FILE_CREATED;
}

// Brings the next sector of the file being read into the buffer.
static uint8_t ff_nextSector()
{
    uint32_t sec;
    if (chain.cntSecs > 1) {
        chain.cntSecs--;
        sec = file.currentSectorNr + 1;
    } else {
        if (chain.cntSecs == 0) {
            fat_fail(FF_READ_FAILED);
            return FALSE;
        }
        // A next cluster that is no link fails there as FF_CORRUPT.
        if (!fat_getFatChainClustersInRow(fat_getNextCluster(chain.lastCluster))) return FALSE;
        sec = chain.startSectors;
    }
    file.cntOfBytes = 0;
    return fat_loadSector(sec);
}

uint8_t ffread()
{
    if (file.state != FF_STATE_READING) return 0;
    if (file.cntOfBytes >= 512 && !ff_nextSector()) {
        file.state = FF_STATE_NONE;
        return 0;
    }
    return fat.sector[file.cntOfBytes++];
}

// Records the file's first cluster and length `len` in its directory entry.
// The buffer holds the entry's sector afterwards, clean.
static uint8_t ff_putEntry(uint32_t len)
{
    if (!fat_loadSector(file.entrySector)) return FALSE;
    uint8_t *e = fat.sector + file.row * DIR_ROW_SIZE;
    fat_put(e + DIR_CLUS_HI, 2, file.firstCluster >> 16);
    fat_put(e + DIR_CLUS_LO, 2, file.firstCluster);
    fat_put(e + DIR_SIZE, 4, len);
    file.length = len;
    return fat_writeSector(file.entrySector);
}

// Links the run's clusters from chain.startSectors to the one of sector
// `last` into the file's chain.
static uint8_t ff_chainRun(uint32_t last)
{
    return fat_setClusterChain(fat_secToClust(chain.startSectors), fat_secToClust(last));
}

// Commits what was written: the data (the last sector ends the run's
// multi-block write, which the card must report programmed), then the chain
// in the FAT, then the length in the directory entry. keepOpen leaves the
// buffer holding the sector being filled.
static uint8_t ff_store(uint8_t keepOpen)
{
    uint32_t len = file.seek + file.cntOfBytes;
    uint32_t sec = file.currentSectorNr;
    if (len == file.length) {
        if (!keepOpen) fat.bufferDirty = FALSE;  // a created file without data takes no cluster
        return TRUE;
    }
    uint32_t last = sec;
    fat.bufferDirty = FALSE;
    if (file.cntOfBytes) {
        memset(fat.sector + file.cntOfBytes, 0, 512u - file.cntOfBytes);
        if (!mmc_write_multi(sec, fat.sector)) {
            fat_fail(FF_WRITE_FAILED);
            return FALSE;
        }
    } else {
        last = sec - 1;  // the last full sector is on the card already
    }
    if (!mmc_write_stop()) {
        fat_fail(FF_WRITE_FAILED);
        return FALSE;
    }
    if (last >= chain.startSectors && !ff_chainRun(last)) return FALSE;
    chain.startSectors = sec;
    if (!ff_putEntry(len)) return FALSE;
    // FSInfo last: a cut before it leaves an old hint, nothing worse.
    return keepOpen ? fat_loadSector(sec) : fat_storeHint();
}

// Ends a file that cannot go on (card full, write failed) at what is on the
// card; later bytes are dropped.
static void ff_end()
{
    if (!ff_store(FALSE)) {
        fat.bufferDirty = FALSE;
        file.currentSectorNr = FAT_NO_SECTOR;
    }
    file.state = FF_STATE_ENDED;
}

// A data sector is full: write it out and move on, taking the next free run
// when this one is used up.
static void ff_sectorFull()
{
    file.cntOfBytes = 0;
    if (!mmc_write_multi(file.currentSectorNr, fat.sector)) {
        fat_fail(FF_WRITE_FAILED);
        ff_end();
        return;
    }
    file.seek += 512;
    chain.cntSecs--;
    file.currentSectorNr++;
    if (chain.cntSecs) return;
    fat.bufferDirty = FALSE;
    // The run is on the card before the FAT names it; one the card could not
    // program is left out of the file.
    if (!mmc_write_stop()) {
        file.seek -= (file.currentSectorNr - chain.startSectors) * 512;
        file.currentSectorNr = chain.startSectors;
        fat_fail(FF_WRITE_FAILED);
        ff_end();
        return;
    }
    if (!ff_chainRun(file.currentSectorNr - 1)) {
        file.currentSectorNr = FAT_NO_SECTOR;
        file.state = FF_STATE_ENDED;
        return;
    }
    chain.startSectors = file.currentSectorNr;  // nothing of a run left to commit
    // The entry follows each committed run, so a power cut leaves the file
    // as far as its chain goes instead of clusters no entry names.
    if (!ff_putEntry(file.seek)) {
        file.currentSectorNr = FAT_NO_SECTOR;
        file.state = FF_STATE_ENDED;
        return;
    }
    if (!fat_getFreeClustersInRow(chain.lastCluster)) {
        ff_end();
        return;
    }
    file.currentSectorNr = chain.startSectors;
    fat.bufferDirty = TRUE;
}

void ffwrite(uint8_t c)
{
    if (file.state != FF_STATE_WRITING) return;
    fat.sector[file.cntOfBytes] = c;
    if (++file.cntOfBytes < 512) return;
    ff_sectorFull();
}

// memcpy, but whole words (lpc_copy_words) wherever source and destination
// share their alignment (the library's goes byte by byte unless both are
// aligned).
__attribute__((optimize("no-tree-loop-distribute-patterns")))
static void ff_copy(uint8_t *d, const uint8_t *s, uint32_t n)
{
    if (!((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & 3)) {
        for (; n && (reinterpret_cast<uintptr_t>(d) & 3); n--) *d++ = *s++;
        uint32_t w = n & ~3u;
        lpc_copy_words(d, s, w);
        d += w;
        s += w;
        n -= w;
    }
    for (; n; n--) *d++ = *s++;
}

void ffwriten(const uint8_t *p, unsigned n)
{
    while (n && file.state == FF_STATE_WRITING) {
        unsigned used = file.cntOfBytes;
        unsigned room = 512 - used;
        unsigned k = n < room ? n : room;
        ff_copy(fat.sector + used, p, k);
        used += k;
        file.cntOfBytes = static_cast<uint16_t>(used);
        p += k;
        n -= k;
        if (used == 512) ff_sectorFull();
    }
}

void ffwrites(const uint8_t *s)
{
    while (*s) ffwrite(*s++);
    if (file.state == FF_STATE_WRITING) fat.bufferDirty = TRUE;
}

void fflushFileData()
{
    if (file.state != FF_STATE_WRITING) return;
    if (!ff_store(TRUE)) {
        fat.bufferDirty = FALSE;
        file.currentSectorNr = FAT_NO_SECTOR;
        file.state = FF_STATE_ENDED;
    }
}

uint8_t ffclose()
{
    if (file.state == FF_STATE_WRITING) ff_end();
    file.state = FF_STATE_NONE;
    file.cntOfBytes = 0;
    file.seek = 0;
    return TRUE;
}
