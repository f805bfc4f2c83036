// FAT16/FAT32 volume: mount, sector buffer, FAT entries and cluster runs,
// and the 8.3 entries of the root directory.
#include "fat.h"

#include "lpc2103.h"
#include "mmc.h"

Fat_t fat;
Chain_t chain;
File_t file;

uint8_t fat_mountError = FAT_MOUNT_NONE;
uint8_t ff_status = FF_OK;

// Consecutive free rows seen by the free-row scan.
static uint8_t match = 0;

// The first free row the last walk of the directory passed, where the entry
// made right after it goes (its sector; 0: none known).
static uint32_t walk_freeSec;
static uint8_t walk_freeRow;


// Sector 0 as a partition table, and the boot sector's fields.
#define MBR_PART0_TYPE     450  // first entry's partition type
#define MBR_PART0_LBA      454  // first entry's start sector, 4 bytes
#define SEC_SIGNATURE      510  // 0x55 0xAA
#define BS_JUMP            0
#define BPB_BYTES_PER_SEC  11   // 2 bytes
#define BPB_SEC_PER_CLUS   13
#define BPB_RSVD_SEC_CNT   14   // 2 bytes
#define BPB_NUM_FATS       16
#define BPB_ROOT_ENT_CNT   17   // 2 bytes; 0 on FAT32
#define BPB_TOT_SEC16      19   // 2 bytes; 0: BPB_TOT_SEC32
#define BPB_FAT_SZ16       22   // 2 bytes; 0 on FAT32
#define BPB_TOT_SEC32      32   // 4 bytes
#define BPB_FAT_SZ32       36   // 4 bytes
#define BPB_ROOT_CLUS      44   // 4 bytes
#define BPB_FS_INFO        48   // 2 bytes

// The FSInfo sector's fields and signatures.
#define FSI_LEAD_SIG       0    // 4 bytes
#define FSI_STRUC_SIG      484  // 4 bytes
#define FSI_FREE_COUNT     488  // 4 bytes; 0xFFFFFFFF unknown
#define FSI_NXT_FREE       492  // 4 bytes
#define FSI_TRAIL_SIG      508  // 4 bytes
#define FSI_LEAD_VALUE     0x41615252u
#define FSI_STRUC_VALUE    0x61417272u
#define FSI_TRAIL_VALUE    0xAA550000u
#define FSI_UNKNOWN        0xFFFFFFFFu

#define FAT_EOC       0x0FFFFFFFu
#define FAT_ATTR_DIR  0x10
#define FAT_ROW_FREE  0x00
#define FAT_ROW_DEL   0xE5

// Scan results of a group of directory sectors.
#define SCAN_NONE  0  // nothing in these sectors
#define SCAN_FOUND 1
#define SCAN_END   2  // a never-used row: nothing follows in the directory
#define SCAN_FAIL  3  // card failure

void fat_fail(uint8_t code)
{
    if (ff_status == FF_OK) ff_status = code;
}

uint32_t fat_get(const uint8_t *p, unsigned n)
{
    uint32_t v = 0;
    while (n) {
        n--;
        v = (v << 8) | p[n];
    }
    return v;
}

void fat_put(uint8_t *p, uint8_t n, uint32_t v)
{
    for (unsigned i = 0; i < n; i++) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

static void fat_fill(uint16_t from, uint8_t v)
{
    for (unsigned i = from; i < 512; i++) fat.sector[i] = v;
}

static uint32_t fat_lastCluster() { return fat.clusterCount + 1; }

static uint8_t fat_upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c; }

// ------------------------------------------------------------ sector buffer

uint8_t fat_writeSector(uint32_t sec)
{
    fat.bufferDirty = FALSE;
    uint8_t ok = mmc_write_sector(sec, fat.sector);
    // A FAT sector goes to every copy with the same content. (Below the
    // FAT, sec - fat.fatSec wraps past fat.fatSize: the volume ends below
    // 2^32 sectors.)
    if (sec - fat.fatSec < fat.fatSize) {
        uint32_t copy = sec;
        for (unsigned i = 1; i < fat.numFats; i++) {
            copy += fat.fatSize;
            if (!mmc_write_sector(copy, fat.sector)) ok = FALSE;
        }
    }
    if (!ok) fat_fail(FF_WRITE_FAILED);
    return ok;
}

uint8_t fat_loadSector(uint32_t sec)
{
    if (sec == file.currentSectorNr) return TRUE;
    fat.lastSector = file.currentSectorNr;
    uint8_t ok = !fat.bufferDirty || fat_writeSector(file.currentSectorNr);
    if (ok && !mmc_read_sector(sec, fat.sector)) {
        fat_fail(FF_READ_FAILED);
        ok = FALSE;
    }
    // After a failure the buffer stands for no sector.
    file.currentSectorNr = ok ? sec : FAT_NO_SECTOR;
    return ok;
}

// ------------------------------------------------------------------- mount

// The texts in the order of the FAT_MOUNT_ codes, one after the other.
static const char mount_texts[] =
    "FAT volume mounted\0"           // FAT_MOUNT_OK
    "no volume mounted\0"            // FAT_MOUNT_NONE, and any unknown code
    "card read failed\0"             // FAT_MOUNT_READ
    "no FAT volume\0"                // FAT_MOUNT_NO_FAT
    "partition is not FAT\0"         // FAT_MOUNT_PARTITION
    "sector size not 512\0"          // FAT_MOUNT_SECTOR
    "FAT12 not supported\0"          // FAT_MOUNT_FAT12
    "damaged boot sector\0"          // FAT_MOUNT_LAYOUT
    "volume larger than the card\0"  // FAT_MOUNT_TOO_BIG
    "root directory damaged";        // FAT_MOUNT_ROOT
static_assert(FAT_MOUNT_NONE == 1 && FAT_MOUNT_READ == 2 && FAT_MOUNT_NO_FAT == 3 && FAT_MOUNT_PARTITION == 4 &&
                  FAT_MOUNT_SECTOR == 5 && FAT_MOUNT_FAT12 == 6 && FAT_MOUNT_LAYOUT == 7 &&
                  FAT_MOUNT_TOO_BIG == 8 && FAT_MOUNT_ROOT == 9,
              "mount_texts follows the codes");

const char *fat_mountErrorText()
{
    const char *t = mount_texts;
    for (unsigned n = fat_mountError <= FAT_MOUNT_ROOT ? fat_mountError : FAT_MOUNT_NONE; n; n--)
        while (*t++) {
        }
    return t;
}

static uint8_t fat_refuse(uint8_t why)
{
    fat_mountError = why;
    return FALSE;
}

static uint8_t fat_isFatPartition(uint8_t type)
{
    switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x0B: case 0x0C: case 0x0E:
    case 0x11: case 0x14: case 0x16: case 0x1B: case 0x1C: case 0x1E:
        return TRUE;
    default:
        return FALSE;
    }
}

uint8_t fat_findVolume(const uint8_t *b, uint32_t *start)
{
    *start = 0;
    // Sector 0 is a partition table when its first entry's start sector
    // fits 24 bits and the entry is used, unless it carries a boot sector.
    if (b[MBR_PART0_LBA + 3] != 0 || b[MBR_PART0_TYPE] == 0) return FAT_MOUNT_OK;
    if ((b[BS_JUMP] == 0xEB || b[BS_JUMP] == 0xE9) && fat_get(b + BPB_BYTES_PER_SEC, 2) == 512) return FAT_MOUNT_OK;
    if (fat_get(b + SEC_SIGNATURE, 2) != 0xAA55) return FAT_MOUNT_NO_FAT;
    if (!fat_isFatPartition(b[MBR_PART0_TYPE])) return FAT_MOUNT_PARTITION;
    *start = fat_get(b + MBR_PART0_LBA, 3);
    return *start ? FAT_MOUNT_OK : FAT_MOUNT_NO_FAT;
}

static uint8_t fat_readEntry(uint32_t k, uint32_t *v);

// Clusters a directory may have: 2 MiB of rows.
static uint32_t fat_dirClusters() { return FAT_DIR_MAX_SECTORS / fat.secPerClust; }

// The FAT32 root's chain ends within the largest directory FAT allows and
// links only clusters of the volume: a loop or a stray link would hold
// every walk of the directory for minutes. (A root cluster marked free
// can still be read; writing refuses it.)
static uint8_t fat_rootChainSound()
{
    uint32_t c = fat.rootDir;
    for (uint32_t n = fat_dirClusters(); n; n--) {
        uint32_t v;
        if (!fat_readEntry(c, &v)) return FALSE;
        if (fat_isEnd(v) || v == 0) return TRUE;
        if (!fat_isLink(v)) return FALSE;
        c = v;
    }
    return FALSE;
}

uint8_t fat_checkVolume(const uint8_t *b, uint32_t p)
{
    // The fields are read at offsets from b in a register, not each from an
    // address of its own, when b is known to be the sector buffer.
    b = lpc_opaque(b);
    if (fat_get(b + SEC_SIGNATURE, 2) != 0xAA55) return FAT_MOUNT_NO_FAT;
    if (fat_get(b + BPB_BYTES_PER_SEC, 2) != 512) return FAT_MOUNT_SECTOR;
    uint8_t spc = b[BPB_SEC_PER_CLUS];
    if (spc == 0 || (spc & (spc - 1))) return FAT_MOUNT_NO_FAT;
    uint32_t r = fat_get(b + BPB_RSVD_SEC_CNT, 2);
    uint8_t n = b[BPB_NUM_FATS];
    uint32_t e = fat_get(b + BPB_ROOT_ENT_CNT, 2);
    uint32_t f16 = fat_get(b + BPB_FAT_SZ16, 2);
    uint32_t total = fat_get(b + BPB_TOT_SEC16, 2);
    if (total == 0) total = fat_get(b + BPB_TOT_SEC32, 4);
    uint32_t fsize = f16 ? f16 : fat_get(b + BPB_FAT_SZ32, 4);
    if (r == 0 || n == 0 || fsize == 0) return FAT_MOUNT_LAYOUT;
    uint32_t rd = (e * DIR_ROW_SIZE + 511) / 512;
    // Reserved, root and FAT sectors, added up only while under the volume's
    // size: n * fsize need not fit 32 bits.
    uint32_t meta = r + rd;
    for (unsigned i = 0; i < n && meta < total; i++) meta = fsize >= total - meta ? total : meta + fsize;
    if (meta >= total) return FAT_MOUNT_LAYOUT;
    // Every sector number below is under p + total, which the card holds,
    // so no sum of them overflows.
    if (total > fat.cardSectors || p > fat.cardSectors - total) return FAT_MOUNT_TOO_BIG;
    uint32_t clusters = (total - meta) / spc;
    if (clusters < 4085) return FAT_MOUNT_FAT12;

    uint32_t root;
    uint32_t data = p + r + n * fsize;
    // No cluster beyond what the FAT holds, nor one whose number is a mark.
    uint32_t cap;
    if (rd) {
        if (f16 == 0) return FAT_MOUNT_LAYOUT;
        cap = fsize * 256 - 2;
        if (cap > 0xFFF4) cap = 0xFFF4;
        root = data;
        data += rd;
    } else {
        cap = fsize < 0x200000 ? fsize * 128 - 2 : 0x0FFFFFF5;
        root = fat_get(b + BPB_ROOT_CLUS, 4) & 0x0FFFFFFF;
    }
    if (clusters > cap) clusters = cap;
    if (!rd && (root < 2 || root > clusters + 1)) return FAT_MOUNT_LAYOUT;

    fat.secPerClust = spc;
    fat.numFats = n;
    fat.fatSize = fsize;
    fat.fatSec = p + r;
    fat.rootDir = root;
    fat.dataDirSec = data;
    fat.rootSecs = static_cast<uint16_t>(rd);
    fat.clusterCount = clusters;
    return FAT_MOUNT_OK;
}

uint8_t fat_loadFatData()
{
    uint8_t *b = fat.sector;
    fat.fatType = 0;
    fat.clusterCount = 0;
    fat.fatSize = 0;
    fat.numFats = 0;
    fat.fsInfoSec = 0;
    fat.scanLeft = 0;
    fat.bufferDirty = FALSE;
    file.currentSectorNr = FAT_NO_SECTOR;
    file.state = FF_STATE_NONE;
    walk_freeSec = 0;

    if (!mmc_read_sector(0, b)) return fat_refuse(FAT_MOUNT_READ);
    uint32_t p = 0;
    uint8_t found = fat_findVolume(b, &p);
    if (found != FAT_MOUNT_OK) return fat_refuse(found);
    if (p != 0 && !mmc_read_sector(p, b)) return fat_refuse(FAT_MOUNT_READ);
    uint8_t why = fat_checkVolume(b, p);
    if (why != FAT_MOUNT_OK) return fat_refuse(why);

    // FSInfo's next-free cluster is only where the search starts: the
    // entries are checked all the same, so a stale value costs time only.
    uint8_t fat16 = fat.rootSecs != 0;
    uint32_t fsi = fat16 ? 0 : fat_get(b + BPB_FS_INFO, 2);
    fat.freeHint = 2;
    fat.scanLeft = fat.clusterCount;
    fat.fsInfoCount = FALSE;
    if (fsi != 0 && fsi < fat.fatSec - p) {
        if (!mmc_read_sector(p + fsi, b)) return fat_refuse(FAT_MOUNT_READ);
        if (fat_get(b + FSI_LEAD_SIG, 4) == FSI_LEAD_VALUE && fat_get(b + FSI_STRUC_SIG, 4) == FSI_STRUC_VALUE &&
            fat_get(b + FSI_TRAIL_SIG, 4) == FSI_TRAIL_VALUE) {
            fat.fsInfoSec = p + fsi;
            fat.fsInfoCount = fat_get(b + FSI_FREE_COUNT, 4) != FSI_UNKNOWN;
            uint32_t next = fat_get(b + FSI_NXT_FREE, 4);
            if (fat_isLink(next)) fat.freeHint = next;
        }
    }
    fat.fatType = fat16 ? 16 : 32;
    ff_status = FF_OK;
    if (!fat16 && !fat_rootChainSound()) {
        fat.fatType = 0;
        file.currentSectorNr = FAT_NO_SECTOR;
        return fat_refuse(ff_status == FF_READ_FAILED ? FAT_MOUNT_READ : FAT_MOUNT_ROOT);
    }
    fat_mountError = FAT_MOUNT_OK;
    return TRUE;
}

// ---------------------------------------------------- clusters and the FAT

uint32_t fat_clustToSec(uint32_t clust) { return fat.dataDirSec + (clust - 2) * fat.secPerClust; }

uint32_t fat_secToClust(uint32_t sec) { return (sec - fat.dataDirSec) / fat.secPerClust + 2; }

// The lowest end-of-chain mark; the one below it marks a bad cluster.
__attribute__((noinline)) static uint32_t fat_endMark()
{
    // 0x0FFFFFF8 or 0xFFF8, shifted out of a register rather than
    // picked from two constants.
    uint32_t bits = lpc_opaque<uint32_t>(fat.fatType == 32 ? 28 : 16);
    return (1u << bits) - 8;
}

uint8_t fat_isEnd(uint32_t entry) { return entry >= fat_endMark(); }

uint8_t fat_isLink(uint32_t entry) { return entry >= 2 && entry <= fat_lastCluster(); }

// Brings the FAT sector of cluster k into the buffer; its entry, or 0.
static uint8_t *fat_entry(uint32_t k)
{
    if (k > fat_lastCluster()) {
        fat_fail(FF_CORRUPT);
        return nullptr;
    }
    uint32_t off = fat.fatType == 32 ? k * 4 : k * 2;
    if (!fat_loadSector(fat.fatSec + off / 512)) return nullptr;
    return fat.sector + off % 512;
}

static uint8_t fat_readEntry(uint32_t k, uint32_t *v)
{
    uint8_t *e = fat_entry(k);
    if (!e) return FALSE;
    // FAT32's upper four bits are no part of the entry.
    *v = fat_get(e, fat.fatType == 32 ? 4 : 2) & 0x0FFFFFFF;
    return TRUE;
}

uint32_t fat_getNextCluster(uint32_t oneCluster)
{
    uint32_t v = 0;  // kept when the entry cannot be read: no link, no end
    fat_readEntry(oneCluster, &v);
    return v;
}

uint8_t fat_setCluster(uint32_t cluster, uint32_t content)
{
    if (cluster < 2) {
        fat_fail(FF_CORRUPT);
        return FALSE;
    }
    uint8_t *e = fat_entry(cluster);
    if (!e) return FALSE;
    if (fat.fatType == 32) fat_put(e, 4, (fat_get(e, 4) & 0xF0000000u) | (content & 0x0FFFFFFF));
    else fat_put(e, 2, content);
    fat.bufferDirty = TRUE;
    return TRUE;
}

// Steps *c over used clusters, wrapping from the last cluster to cluster 2,
// until a free one: at most *left clusters, and at most `sectors` FAT
// sectors. SCAN_FOUND: *c is free; SCAN_NONE: the sectors are used up;
// SCAN_END: *left is used up.
static uint8_t fat_seekFree(uint32_t *c, uint32_t *left, uint32_t sectors)
{
    uint32_t last = fat_lastCluster();
    uint8_t wide = fat.fatType == 32;
    uint16_t per = wide ? 128 : 256;
    while (*left) {
        if (sectors == 0) return SCAN_NONE;
        sectors--;
        const uint8_t *e = fat_entry(*c);
        if (!e) return SCAN_FAIL;
        // The rest of this FAT sector straight from the buffer.
        for (unsigned i = *c & (per - 1u); i < per; i++) {
            uint8_t used = wide ? (e[0] | e[1] | e[2] | (e[3] & 0x0F)) : (e[0] | e[1]);
            if (!used) return SCAN_FOUND;
            e += wide ? 4 : 2;
            if (--*left == 0) return SCAN_END;
            if (*c == last) {
                *c = 2;
                break;
            }
            ++*c;
        }
    }
    return SCAN_END;
}

uint8_t fat_findFree(uint8_t sectors)
{
    if (!fat.scanLeft || !fat.fatType || fat.bufferDirty || file.state != FF_STATE_NONE) return FALSE;
    uint8_t r = fat_seekFree(&fat.freeHint, &fat.scanLeft, sectors);
    // Found, nothing free, or a card failure: the next file's own search
    // takes it from here.
    if (r != SCAN_NONE) fat.scanLeft = 0;
    return fat.scanLeft != 0;
}

// The run of clusters from c into chain (its first sector, its sectors):
// `chained`, the clusters c's chain links each to the next, at most
// MMC_MAX_CLUSTERS_IN_ROW after c; else the free clusters after c, at most
// MMC_MAX_CLUSTERS_IN_ROW with c. The run's last cluster, 0 on a failure.
static uint32_t fat_runFrom(uint32_t c, uint8_t chained)
{
    // n: the cluster that would come next in the run; chained, it is the
    // entry of n - 1 that must name it, else n's own entry must be free.
    uint32_t end = c + MMC_MAX_CLUSTERS_IN_ROW - 1 + chained;
    if (end > fat_lastCluster()) end = fat_lastCluster();
    uint32_t want = chained ? ~0u : 0;
    uint32_t n = c + 1;
    uint32_t v;
    for (; n <= end; n++) {
        if (!fat_readEntry(n - chained, &v)) return 0;
        if (v != (n & want)) break;
    }
    chain.startSectors = fat_clustToSec(c);
    chain.cntSecs = static_cast<uint16_t>((n - c) * fat.secPerClust);
    return n - 1;
}

uint8_t fat_getFreeClustersInRow(uint32_t offsetCluster)
{
    uint32_t c = fat_isLink(offsetCluster) ? offsetCluster : 2;
    chain.cntSecs = 0;
    // Every cluster once, wrapping round to cluster 2.
    uint32_t left = fat.clusterCount;
    // After SCAN_FAIL the card's failure is the one recorded.
    if (fat_seekFree(&c, &left, 0xFFFFFFFFu) != SCAN_FOUND) {
        fat_fail(FF_FULL);
        return FALSE;
    }
    return fat_runFrom(c, FALSE) != 0;
}

uint8_t fat_getFatChainClustersInRow(uint32_t offsetCluster)
{
    chain.cntSecs = 0;
    if (!fat_isLink(offsetCluster)) {
        fat_fail(FF_CORRUPT);
        return FALSE;
    }
    uint32_t end = fat_runFrom(offsetCluster, TRUE);
    if (!end) return FALSE;
    chain.lastCluster = end;
    return TRUE;
}

// The next new file's search starts behind the last cluster taken.
__attribute__((noinline)) static void fat_hintAfter(uint32_t cluster)
{
    fat.freeHint = cluster >= fat_lastCluster() ? 2 : cluster + 1;
}

uint8_t fat_setClusterChain(uint32_t startCluster, uint32_t endCluster)
{
    // From the end of the run back to the link that attaches it: FAT sectors
    // reach the card in that order, so after a cut between them the file's
    // chain still ends where it ended, and the run's clusters already written
    // are marked (lost, not free for the next file to take).
    for (uint32_t c = endCluster, next = FAT_EOC;; next = c--) {
        if (!fat_setCluster(c, next)) return FALSE;
        if (c <= startCluster) break;
    }
    if (chain.lastCluster != startCluster && !fat_setCluster(chain.lastCluster, startCluster)) return FALSE;
    chain.lastCluster = endCluster;
    fat_hintAfter(endCluster);
    return fat_writeSector(file.currentSectorNr);
}

// ------------------------------------------------------- directory entries

// The 11 name bytes of an 8.3 name: upper case, blank filled.
static void fat_sfnName(const uint8_t *name, uint8_t *out)
{
    // The base name up to the first dot, the extension after it.
    const uint8_t *end = name;
    while (*end && *end != '.') end++;
    const uint8_t *ext = *end ? end + 1 : end;
    for (unsigned i = 0; i < DIR_NAME_LEN; i++) {
        if (i == 8) {
            name = ext;
            while (*end) end++;
        }
        out[i] = name < end ? fat_upper(*name++) : ' ';
    }
}

void fat_loadRowOfSector(uint16_t row)
{
    const uint8_t *e = fat.sector + row;
    file.length = fat_get(e + DIR_SIZE, 4);
    file.firstCluster = fat_get(e + DIR_CLUS_LO, 2);
    if (fat.fatType == 32) file.firstCluster |= fat_get(e + DIR_CLUS_HI, 2) << 16;
    file.attrib = e[DIR_ATTR];
}

static uint8_t fat_scanForName(uint32_t sec, uint32_t count, const uint8_t *n11)
{
    for (; count; count--, sec++) {
        if (!fat_loadSector(sec)) return SCAN_FAIL;
        for (unsigned row = 0; row < 16; row++) {
            const uint8_t *e = fat.sector + row * DIR_ROW_SIZE;
            if (e[DIR_NAME] == FAT_ROW_FREE) return SCAN_END;
            if (e[DIR_NAME] == FAT_ROW_DEL) continue;
            // Long-name rows and the volume label carry no 8.3 file name
            // (a long-name row has all of ATTR_LONG_NAME's bits, so
            // ATTR_VOLUME_ID among them).
            static_assert(ATTR_LONG_NAME & ATTR_VOLUME_ID, "one bit marks both");
            if (e[DIR_ATTR] & ATTR_VOLUME_ID) continue;
            uint8_t i = 0;
            while (i < DIR_NAME_LEN && e[DIR_NAME + i] == n11[i]) i++;
            if (i == DIR_NAME_LEN) {
                file.row = row;
                fat_loadRowOfSector(static_cast<uint16_t>(row * DIR_ROW_SIZE));
                file.entrySector = sec;
                return SCAN_FOUND;
            }
        }
    }
    return SCAN_NONE;
}

uint8_t fat_loadFileDataFromCluster(uint32_t sec, const uint8_t *name)
{
    uint8_t n11[DIR_NAME_LEN];
    fat_sfnName(name, n11);
    return fat_scanForName(sec, fat.secPerClust, n11) == SCAN_FOUND;
}

// The root directory's chain, run by run: the FAT entries of a run of
// consecutive clusters first, then its sectors through `scan`, so that the
// one buffer does not go back and forth between the FAT and the directory
// for every cluster. At most the largest directory FAT allows is walked.
// Ends with scan's SCAN_FOUND or SCAN_END, SCAN_NONE at the chain's end,
// SCAN_FAIL on a failure (ff_status tells which).
static uint8_t fat_walkRuns(uint8_t (*scan)(uint32_t sec, uint32_t count))
{
    if (fat.fatType == 16) return scan(fat.rootDir, fat.rootSecs);
    uint32_t c = fat.rootDir;
    for (uint32_t left = fat_dirClusters(); left;) {
        if (!fat_isLink(c)) break;
        uint32_t run = 0, v;
        do {
            if (!fat_readEntry(c + run, &v)) return SCAN_FAIL;
            run++;
        } while (run < left && v == c + run);
        left -= run;
        uint8_t r = scan(fat_clustToSec(c), run * fat.secPerClust);
        if (r != SCAN_NONE) return r;
        if (fat_isEnd(v)) return SCAN_NONE;
        c = v;
    }
    fat_fail(FF_CORRUPT);
    return SCAN_FAIL;
}

static const uint8_t *scan_n11;

static uint8_t fat_scanForNameOf(uint32_t sec, uint32_t count) { return fat_scanForName(sec, count, scan_n11); }

uint8_t fat_loadFileDataFromDir(const uint8_t *name)
{
    if (!fat.fatType) return FALSE;
    uint8_t n11[DIR_NAME_LEN];
    fat_sfnName(name, n11);
    scan_n11 = n11;
    return fat_walkRuns(fat_scanForNameOf) == SCAN_FOUND;
}

static void (*walk_visit)(const uint8_t *row);


static uint8_t fat_walkSectors(uint32_t sec, uint32_t count)
{
    for (; count; count--, sec++) {
        if (!fat_loadSector(sec)) return SCAN_FAIL;
        for (unsigned row = 0; row < 16; row++) {
            const uint8_t *e = fat.sector + row * DIR_ROW_SIZE;
            if ((e[DIR_NAME] == FAT_ROW_FREE || e[DIR_NAME] == FAT_ROW_DEL) && !walk_freeSec) {
                walk_freeSec = sec;
                walk_freeRow = row;
            }
            if (e[DIR_NAME] == FAT_ROW_FREE) return SCAN_END;
            if (e[DIR_NAME] == FAT_ROW_DEL || (e[DIR_ATTR] & ATTR_VOLUME_ID)) continue;
            walk_visit(e);
        }
    }
    return SCAN_NONE;
}

uint8_t fat_walkDir(void (*visit)(const uint8_t *row))
{
    walk_freeSec = 0;
    if (!fat.fatType) return FALSE;
    walk_visit = visit;
    uint8_t r = fat_walkRuns(fat_walkSectors);
    if (r == SCAN_FAIL) {
        walk_freeSec = 0;
        return FALSE;
    }
    // A free row in a cluster marked free in the FAT is no place for an
    // entry; the scan for a free row knows, so it decides.
    if (walk_freeSec && fat.fatType == 32 && fat_getNextCluster(fat_secToClust(walk_freeSec)) == 0) walk_freeSec = 0;
    return TRUE;
}

static uint8_t fat_scanForFree(uint32_t sec, uint32_t count, uint8_t rows)
{
    for (; count; count--, sec++) {
        if (!fat_loadSector(sec)) return SCAN_FAIL;
        for (unsigned row = 0; row < 16; row++) {
            uint8_t first = fat.sector[row * DIR_ROW_SIZE + DIR_NAME];
            if (first != FAT_ROW_FREE && first != FAT_ROW_DEL) {
                match = 0;
                continue;
            }
            if (++match >= rows) {
                match = 0;
                file.row = row;
                file.entrySector = sec;
                return SCAN_FOUND;
            }
        }
    }
    return SCAN_NONE;
}

uint8_t fat_getFreeRowsOfCluster(uint32_t secStart, uint8_t rows)
{
    return fat_scanForFree(secStart, fat.secPerClust, rows) == SCAN_FOUND;
}

uint8_t fat_addClusterToDir(uint32_t lastClusterOfDir)
{
    if (chain.cntSecs == 0) return FALSE;
    // The run starts on a cluster's first sector.
    uint32_t first = chain.startSectors;
    uint32_t k = fat_secToClust(first);
    // Zeroed before it is linked: a cut in between leaves a lost cluster,
    // never garbage rows.
    fat_fill(0, 0);
    for (unsigned i = 0; i < fat.secPerClust; i++) {
        if (!fat_writeSector(first + i)) {
            file.currentSectorNr = FAT_NO_SECTOR;
            return FALSE;
        }
    }
    file.currentSectorNr = first;
    if (!fat_setCluster(k, FAT_EOC) || !fat_setCluster(lastClusterOfDir, k) ||
        !fat_writeSector(file.currentSectorNr))
        return FALSE;
    fat_hintAfter(k);
    if (chain.cntSecs > fat.secPerClust) {
        chain.startSectors += fat.secPerClust;
        chain.cntSecs = static_cast<uint16_t>(chain.cntSecs - fat.secPerClust);
    } else if (!fat_getFreeClustersInRow(lastClusterOfDir)) {
        return FALSE;
    }
    fat_fill(0, 0);
    file.currentSectorNr = first;
    file.row = 0;
    file.entrySector = first;
    match = 0;
    return TRUE;
}

uint8_t fat_getFreeRowsOfDir(uint32_t dir, uint8_t rows)
{
    uint32_t c = dir ? dir : fat.rootDir;
    for (uint32_t n = fat_dirClusters(); n; n--) {
        if (!fat_isLink(c)) break;
        // A directory cluster marked free may be in the new file's run:
        // a row there would be overwritten by the file's data.
        uint32_t v;
        if (!fat_readEntry(c, &v)) return FALSE;
        if (v == 0) break;
        uint8_t r = fat_scanForFree(fat_clustToSec(c), fat.secPerClust, rows);
        if (r == SCAN_FOUND) return TRUE;
        if (r == SCAN_FAIL) return FALSE;
        if (fat_isEnd(v)) {
            if (n > 1) return fat_addClusterToDir(c);
            fat_fail(FF_DIR_FULL);
            return FALSE;
        }
        c = v;
    }
    fat_fail(FF_CORRUPT);
    return FALSE;
}

// FSInfo's free count becomes unknown before the first cluster is taken
// (the board does not count free clusters), once per mount; `hint` TRUE
// also records where the next file's search starts.
static uint8_t fat_putFsInfo(uint8_t hint)
{
    if (!fat.fsInfoSec || (!hint && !fat.fsInfoCount)) return TRUE;
    if (!fat_loadSector(fat.fsInfoSec)) return FALSE;
    uint8_t *b = fat.sector;
    fat_put(b + FSI_FREE_COUNT, 4, FSI_UNKNOWN);
    if (hint) fat_put(b + FSI_NXT_FREE, 4, fat.freeHint);
    fat.fsInfoCount = FALSE;
    return fat_writeSector(fat.fsInfoSec);
}

uint8_t fat_storeHint()
{
    // The file is closed: the idle search makes sure the hint is free
    // before the next file needs it.
    fat.scanLeft = fat.clusterCount;
    return fat_putFsInfo(TRUE);
}

uint16_t fat_getTime()
{
    uint32_t rtc = lpc_block(RTC_BASE);
    uint32_t sec = LPC_REG(rtc + (RTC_SEC_ADDR - RTC_BASE)) & 0x3F;
    uint32_t min = LPC_REG(rtc + (RTC_MIN_ADDR - RTC_BASE)) & 0x3F;
    uint32_t hour = LPC_REG(rtc + (RTC_HOUR_ADDR - RTC_BASE)) & 0x1F;
    return static_cast<uint16_t>(hour * 2048 + min * 32 + sec / 2);
}

uint16_t fat_getDate()
{
    uint32_t rtc = lpc_block(RTC_BASE);
    uint32_t year = LPC_REG(rtc + (RTC_YEAR_ADDR - RTC_BASE)) & 0xFFF;
    uint32_t month = LPC_REG(rtc + (RTC_MONTH_ADDR - RTC_BASE)) & 0x0F;
    uint32_t dom = LPC_REG(rtc + (RTC_DOM_ADDR - RTC_BASE)) & 0x1F;
    return static_cast<uint16_t>((year - 1980) * 512 + month * 32 + dom);
}

void fat_makeSfnDataEntry(const uint8_t *name, uint8_t attrib, uint32_t cluster, uint32_t length)
{
    uint8_t *e = fat.sector + file.row * DIR_ROW_SIZE;
    fat.bufferDirty = TRUE;
    uint8_t wasFree = e[DIR_NAME] == FAT_ROW_FREE || e[DIR_NAME] == FAT_ROW_DEL;
    fat_sfnName(name, e + DIR_NAME);
    e[DIR_ATTR] = attrib;
    e[DIR_NTRES] = 0;
    e[DIR_CRT_TENTH] = 0;
    uint16_t t = fat_getTime();
    uint16_t d = fat_getDate();
    // The 16-bit fields from DIR_CRT_TIME to the end of the row, in order:
    // times at 0 and 4, dates at 1, 2 and 5, the cluster's high half at 3,
    // its low half at 6, the size at 7 and 8. A row in use keeps its
    // creation stamp.
    static_assert(DIR_CRT_DATE == DIR_CRT_TIME + 2 && DIR_ACC_DATE == DIR_CRT_TIME + 4 &&
                      DIR_CLUS_HI == DIR_CRT_TIME + 6 && DIR_WRT_TIME == DIR_CRT_TIME + 8 &&
                      DIR_WRT_DATE == DIR_CRT_TIME + 10 && DIR_CLUS_LO == DIR_CRT_TIME + 12 &&
                      DIR_SIZE == DIR_CRT_TIME + 14 && DIR_SIZE + 4 == DIR_ROW_SIZE,
                  "the stamps, the cluster and the size fill the row's end");
    for (unsigned i = wasFree ? 0 : 2; i < 9; i++) {
        uint32_t v = (0x11 >> i) & 1   ? t
                     : (0x26 >> i) & 1 ? d
                     : i == 3          ? cluster >> 16
                     : i == 6          ? cluster
                     : i == 7          ? length
                                       : length >> 16;
        fat_put(e + DIR_CRT_TIME + 2 * i, 2, v);
    }
}

uint8_t fat_makeFileEntry(const uint8_t *name, uint8_t attrib)
{
    if (!fat_putFsInfo(FALSE)) return FALSE;
    fat.scanLeft = 0;
    if (!fat_getFreeClustersInRow(fat.freeHint)) return FALSE;
    fat.freeHint = fat_secToClust(chain.startSectors);
    match = 0;
    // Right after a walk its first free row is the one a scan would find.
    uint32_t hint = walk_freeSec;
    walk_freeSec = 0;
    if (hint && fat_loadSector(hint) &&
        (fat.sector[walk_freeRow * DIR_ROW_SIZE + DIR_NAME] == FAT_ROW_FREE ||
         fat.sector[walk_freeRow * DIR_ROW_SIZE + DIR_NAME] == FAT_ROW_DEL)) {
        file.row = walk_freeRow;
        file.entrySector = hint;
    } else if (fat.fatType == 16) {
        uint8_t r = fat_scanForFree(fat.rootDir, fat.rootSecs, 1);
        if (r == SCAN_NONE) fat_fail(FF_DIR_FULL);
        if (r != SCAN_FOUND) return FALSE;
    } else if (!fat_getFreeRowsOfDir(0, 1)) {
        return FALSE;
    }
    file.firstCluster = fat_secToClust(chain.startSectors);
    chain.lastCluster = file.firstCluster;
    file.length = 0;
    // The entry names no cluster until data is committed: a file cut off
    // before its close is a clean empty file.
    fat_makeSfnDataEntry(name, attrib, 0, 0);
    if (!fat_writeSector(file.entrySector)) return FALSE;
    file.currentSectorNr = chain.startSectors;
    return TRUE;
}
