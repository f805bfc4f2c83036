// SD/MMC card in SPI mode over the SSP: single-block reads and writes, and
// multi-block writes of consecutive sectors. No CRC is sent except where the
// card demands one, none is checked.
#include "mmc.h"

#include "lpc2103.h"
#include "main.h"

#define CMD0  0   // go idle
#define CMD1  1   // MMC initialisation
#define CMD8  8   // interface condition
#define CMD13 13  // status (R2)
#define CMD9  9   // read the CSD
#define CMD16 16  // set block length
#define CMD17 17  // read one block
#define CMD24 24  // write one block
#define CMD25 25  // write blocks until the stop token
#define CMD55 55  // application command prefix
#define ACMD41 41 // SD initialisation
#define CMD58 58  // read OCR

#define MMC_CS_BIT  (1u << PIN_CARD_CS)
#define MMC_CS_LOW  (FIOCLR = MMC_CS_BIT)
#define MMC_CS_HIGH (FIOSET = MMC_CS_BIT)

#define TOKEN_SINGLE 0xFE
#define TOKEN_MULTI  0xFC
#define TOKEN_STOP   0xFD

// Windows in 10 ms ticks of tick_count.
#define MMC_INIT_TICKS 150  // ACMD41/CMD1 polling: cards may take up to 1 s
#define MMC_STEP_TICKS 50   // CMD58 and CMD16 each

static_assert(MMC_INIT_TICKS >= 150, "cards may take a second to leave idle");

// An open multi-block write and the sector its next block goes to.
static uint8_t mmc_multi;
static uint32_t mmc_multiNext;
// The card refused CMD25: single blocks until the next initialisation.
static uint8_t mmc_noMulti;

static inline void spi_init()
{
    uint32_t pinsel = lpc_block(PINSEL_BASE);
    LPC_REG(pinsel) |= 0x20000000u;         // PINSEL0, P0.14: SCK1
    LPC_REG(pinsel + 4) |= 0x40u | 0x100u;  // PINSEL1, P0.19: MISO1, P0.20: MOSI1
    uint32_t fio = lpc_block(FIO_BASE);
    LPC_REG(fio + FIO_DIR) |= MMC_CS_BIT;
    LPC_REG(fio + FIO_SET) = MMC_CS_BIT;
    // Mode 3 (CPOL 1, CPHA 1): cards sample on the rising edge as in mode
    // 0, but the SSP keeps its frame select low between frames instead of
    // pulsing it, which would cost wire time after every byte.
    uint32_t ssp = lpc_block(SSP_BASE);
    LPC_REG(ssp + SSP_CR0) = SSPCR0_DSS_8 | SSPCR0_CPOL | SSPCR0_CPHA | SSPCR0_SCR(200);
    LPC_REG(ssp + SSP_CR1) |= SSPCR1_SSE;  // enable, master
    LPC_REG(ssp + SSP_CPSR) = 2;           // PCLK / (2 * 201): about 147 kHz
}

static inline void spi_maxSpeed()
{
    SSPCR0 = SSPCR0_DSS_8 | SSPCR0_CPOL | SSPCR0_CPHA | SSPCR0_SCR(1);  // PCLK / 4
}

static inline void spi_write_byte(uint8_t byte)
{
    uint32_t ssp = lpc_block(SSP_BASE);
    LPC_REG(ssp + SSP_DR) = byte;
    while (LPC_REG(ssp + SSP_SR) & SSPSR_BSY) {
    }
    (void)(uint32_t)LPC_REG(ssp + SSP_DR);
}

static inline uint8_t spi_read_byte()
{
    uint32_t ssp = lpc_block(SSP_BASE);
    LPC_REG(ssp + SSP_DR) = 0xFF;
    while (LPC_REG(ssp + SSP_SR) & SSPSR_BSY) {
    }
    while (!(LPC_REG(ssp + SSP_SR) & SSPSR_RNE)) {
    }
    return (uint8_t)(LPC_REG(ssp + SSP_DR) & 0xFFu);
}

static inline void mmc_disable()
{
    MMC_CS_HIGH;
    spi_read_byte();
}

static uint8_t mmc_wait_ready()
{
    TimingDelay = 50;
    do {
        if (spi_read_byte() == 0xFF) return TRUE;
    } while (TimingDelay);
    return FALSE;
}

static uint8_t mmc_enable()
{
    MMC_CS_LOW;
    if (!mmc_wait_ready()) {
        mmc_disable();
        return FALSE;
    }
    return TRUE;
}

static uint8_t mmc_send_cmd(uint8_t cmd, uint32_t arg)
{
    mmc_disable();
    if (!mmc_enable()) return 0xFF;

    spi_write_byte((uint8_t)(0x40u | cmd));
    for (unsigned n = 4; n; --n, arg <<= 8) spi_write_byte((uint8_t)(arg >> 24));
    uint8_t crc = 0x01;
    if (cmd == CMD0) crc = 0x95;
    if (cmd == CMD8) crc = 0x87;
    spi_write_byte(crc);

    uint8_t res = 0xFF;
    for (unsigned n = 10; n; --n) {
        res = spi_read_byte();
        if (!(res & 0x80)) break;
    }
    return res;
}

// Waits for the data token of a read; FALSE on an error token or after
// 200 ms.
static uint8_t mmc_data_token()
{
    TimingDelay = 20;
    uint8_t token;
    for (;;) {
        token = spi_read_byte();
        if (token != 0xFF) break;
        if (!TimingDelay) return FALSE;
    }
    return token == 0xFE;
}

// The card's capacity in sectors from its CSD, 0 when it cannot be read.
static uint32_t mmc_capacity(uint8_t ty)
{
    uint8_t csd[16];
    if (mmc_send_cmd(CMD9, 0) != 0 || !mmc_data_token()) return 0;
    for (uint8_t n = 0; n < 16; n++) csd[n] = spi_read_byte();
    spi_read_byte();
    spi_read_byte();
    // Bytes 6 to 9, where either version keeps C_SIZE.
    uint32_t w = 0;
    for (uint8_t n = 6; n < 10; n++) w = w << 8 | csd[n];
    uint32_t sectors;
    if ((csd[0] >> 6) == 1 && (ty & CT_SDC)) {
        // Version 2: C_SIZE in units of 512 KiB.
        uint32_t c_size = w & 0x3FFFFFu;
        sectors = c_size >= 0x3FFFFFu ? 0xFFFFFFFFu : (c_size + 1) << 10;
    } else {
        // Version 1: (C_SIZE + 1) x 2^(C_SIZE_MULT + 2) blocks of 2^READ_BL_LEN
        // bytes; at most 2^23 sectors.
        uint8_t bl_len = csd[5] & 0x0F;
        uint32_t c_size = (w >> 14) & 0xFFFu;
        uint8_t mult = (uint8_t)(((w & 0x03) << 1) | (csd[10] >> 7));
        if (bl_len < 9 || bl_len > 11) return 0;
        sectors = (c_size + 1) << (mult + 2 + bl_len - 9);
    }
    if (!(ty & CT_BLOCK) && sectors > MMC_BYTE_ADDR_SECTORS) sectors = MMC_BYTE_ADDR_SECTORS;
    return sectors;
}

// Ticks since `start` are below `window` (the tick counter may wrap).
static inline uint8_t mmc_window_open(uint32_t start, uint32_t window)
{
    return (uint32_t)(tick_count - start) < window;
}

// Sends `cmd` (ACMD41 after CMD55) until the card answers 0 or `window`
// ticks have passed since `start`; TRUE on the answer 0.
static uint8_t mmc_until_ready(uint8_t cmd, uint32_t arg, uint32_t start, uint32_t window)
{
    do {
        if (cmd == ACMD41) mmc_send_cmd(CMD55, 0);
        if (mmc_send_cmd(cmd, arg) == 0) return TRUE;
    } while (mmc_window_open(start, window));
    return FALSE;
}

uint8_t mmc_init()
{
    uint8_t ocr[4];
    uint8_t ty = 0;
    mmc_multi = 0;
    mmc_noMulti = 0;

    spi_init();
    mmc_disable();
    for (uint8_t n = 100; n; --n) spi_read_byte();

    uint8_t idle = 0;
    for (unsigned n = 100; n; --n) {
        if (mmc_send_cmd(CMD0, 0) == 1) {
            idle = 1;
            break;
        }
    }

    if (idle) {
        uint8_t ok = 0;
        if (mmc_send_cmd(CMD8, 0x1AA) == 1) {
            for (uint8_t n = 0; n < 4; n++) ocr[n] = spi_read_byte();
            // A card that cannot report its capacity is not used: guessing
            // byte addresses would write far off target.
            if (ocr[2] == 0x01 && ocr[3] == 0xAA && mmc_until_ready(ACMD41, 1UL << 30, tick_count, MMC_INIT_TICKS) &&
                mmc_until_ready(CMD58, 0, tick_count, MMC_STEP_TICKS)) {
                for (uint8_t n = 0; n < 4; n++) ocr[n] = spi_read_byte();
                ty = (ocr[0] & 0x40) ? (CT_SD2 | CT_BLOCK) : CT_SD2;
                ok = 1;
            }
        } else {
            uint32_t start = tick_count;
            mmc_send_cmd(CMD55, 0);
            uint8_t sd1 = mmc_send_cmd(ACMD41, 0) <= 1;
            ty = sd1 ? CT_SD1 : CT_MMC;
            ok = mmc_until_ready(sd1 ? ACMD41 : CMD1, 0, start, MMC_INIT_TICKS);
        }
        if (ok && ty != (CT_SD2 | CT_BLOCK)) ok = mmc_until_ready(CMD16, 512, tick_count, MMC_STEP_TICKS);
        // A card whose size is unknown could be given a volume it cannot hold.
        if (ok) fat.cardSectors = mmc_capacity(ty);
        if (!ok || !fat.cardSectors) ty = 0;
    }

    fat.card_type = ty;
    if (!ty) fat.cardSectors = 0;
    mmc_disable();
    if (!ty) return FALSE;
    spi_maxSpeed();
    return TRUE;
}

uint8_t mmc_read_sector(uint32_t addr, uint8_t *buffer)
{
    mmc_write_stop();
    uint32_t arg;
    if (!fat.card_type || !mmc_address(addr, &arg)) return FALSE;
    if (mmc_send_cmd(CMD17, arg) != 0) return FALSE;
    if (!mmc_data_token()) return FALSE;

    // 512 data bytes and 2 CRC bytes with up to a FIFO's worth of frames in
    // flight; a frame is queued only for one taken from the receive FIFO,
    // so that FIFO never overruns.
    const unsigned total = 512 + 2;
    unsigned tx = 0, rx = 0;
    while (tx < SSP_FIFO_DEPTH && (SSPSR & SSPSR_TNF)) {
        SSPDR = 0xFF;
        tx++;
    }
    while (rx < total) {
        if (SSPSR & SSPSR_BSY) continue;
        // Idle: every frame in flight waits in the receive FIFO. Each one
        // taken is replaced at once, so the wire restarts with the first.
        unsigned n = tx - rx;
        while (n--) {
            uint8_t b = (uint8_t)(SSPDR & 0xFFu);
            if (rx < 512) buffer[rx] = b;
            rx++;
            if (tx < total) {
                SSPDR = 0xFF;
                tx++;
            }
        }
    }

    mmc_disable();
    return TRUE;
}

// The two bytes at p as one 16-bit frame, the first sent first.
static inline uint32_t spi_pair(const uint8_t *p) { return (uint32_t)p[0] << 8 | p[1]; }

// Start token, the 512 bytes, two dummy CRC bytes and one more byte, in
// 16-bit frames of two bytes each: half the register accesses of byte
// frames. Eight frames stay in flight: each group of four answers taken
// from the receive FIFO is replaced by four more frames, so the transmit
// FIFO never runs empty while the receive FIFO never overruns. Returns the
// card's answer to the byte after the CRC (where its data response comes).
// (Without expensive optimisations GCC does not read each pair as a
// halfword to swap: two byte loads are shorter and quicker here.)
__attribute__((optimize("no-expensive-optimizations")))
static uint8_t mmc_send_block(uint8_t token, const uint8_t *buffer)
{
    uint32_t cr0 = SSPCR0;
    SSPCR0 = cr0 | SSPCR0_DSS_16;  // the SSP is idle
    SSPDR = (uint32_t)token << 8 | buffer[0];
    const uint8_t *p = buffer + 1;
    for (unsigned i = 0; i < 7; i++, p += 2) SSPDR = spi_pair(p);
    const uint8_t *last = buffer + 511;
    while (p < last) {
        while (!(SSPRIS & SSPRIS_RXRIS)) {
        }
        (void)(uint32_t)SSPDR;
        SSPDR = spi_pair(p);
        (void)(uint32_t)SSPDR;
        SSPDR = spi_pair(p + 2);
        (void)(uint32_t)SSPDR;
        SSPDR = spi_pair(p + 4);
        (void)(uint32_t)SSPDR;
        SSPDR = spi_pair(p + 6);
        p += 8;
    }
    while (!(SSPRIS & SSPRIS_RXRIS)) {
    }
    (void)(uint32_t)SSPDR;
    SSPDR = (uint32_t)*p << 8 | 0xFF;
    (void)(uint32_t)SSPDR;
    SSPDR = 0xFFFF;
    // The last eight answers.
    while (SSPSR & SSPSR_BSY) {
    }
    uint32_t r = 0;
    for (uint8_t i = 0; i < SSP_FIFO_DEPTH; i++) r = SSPDR;
    SSPCR0 = cr0;
    return (uint8_t)r;
}

// One block of a write: once the card shows ready (at least one byte gap,
// and room for the block), the block; TRUE when the data response within 20
// bytes after the CRC says accepted (low five bits 0x05).
static uint8_t mmc_block(uint8_t token, const uint8_t *buffer)
{
    if (!mmc_wait_ready()) return FALSE;
    uint8_t r = mmc_send_block(token, buffer);
    for (unsigned retrys = 19; (r & 0x1F) != 0x05; --retrys) {
        if (!retrys) return FALSE;
        r = spi_read_byte();
    }
    return TRUE;
}

uint8_t mmc_write_sector(uint32_t addr, uint8_t *buffer)
{
    mmc_write_stop();
    uint32_t arg;
    if (!fat.card_type || !mmc_address(addr, &arg)) return FALSE;
    if (mmc_send_cmd(CMD24, arg) != 0) return FALSE;
    if (!mmc_block(TOKEN_SINGLE, buffer)) return FALSE;
    mmc_disable();
    return TRUE;
}

uint8_t mmc_write_multi(uint32_t addr, uint8_t *buffer)
{
    uint32_t arg;
    if (mmc_multi && addr != mmc_multiNext) mmc_write_stop();
    // Every block of a run is a sector the card can address.
    if (!mmc_address(addr, &arg)) {
        mmc_write_stop();
        return FALSE;
    }
    if (!mmc_multi) {
        if (mmc_noMulti) return mmc_write_sector(addr, buffer);
        if (!fat.card_type) return FALSE;
        uint8_t r = mmc_send_cmd(CMD25, arg);
        if ((r & 0x84) == 0x04) {  // illegal command
            mmc_noMulti = 1;
            return mmc_write_sector(addr, buffer);
        }
        if (r != 0) return FALSE;
        mmc_multi = 1;
        mmc_multiNext = addr;
    }
    if (!mmc_block(TOKEN_MULTI, buffer)) {
        mmc_write_stop();
        return FALSE;
    }
    mmc_multiNext++;
    return TRUE;
}

uint8_t mmc_write_stop()
{
    if (!mmc_multi) return TRUE;
    mmc_multi = 0;
    uint8_t ok = mmc_wait_ready();
    spi_write_byte(TOKEN_STOP);
    spi_read_byte();  // busy starts within a byte of the token
    if (!mmc_wait_ready()) ok = FALSE;
    // Whether every block was programmed: R1 and the status byte all clear.
    if (mmc_send_cmd(CMD13, 0) != 0 || spi_read_byte() != 0) ok = FALSE;
    mmc_disable();
    return ok;
}
