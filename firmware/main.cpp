// Device control: start-up, the main loop, the interrupt handlers, the
// buttons, the clock and file counter, and the USB controller's update.
#include "main.h"

#include "fat.h"
#include "fifo.h"
#include "file.h"
#include "lpc2103.h"
#include "mmc.h"
#include "screen.h"
#include "uart.h"
#include "vinc.h"

#include <string.h>

// A fast GPIO register by its offset from the block's base: all of them
// share one literal in each of a function's literal pools.
#define FIO(offset) LPC_REG(lpc_block(FIO_BASE) + (offset))

uint8_t sd_status = SD_NONE;
uint8_t vinc_status = VINC_INIT;
uint8_t mem_status = MEM_NONE;

volatile uint8_t TimingDelay = 0;
volatile uint32_t tick_count = 0;

static uint8_t buffer[2300];
static uint8_t buffer1[100];


// FAT sectors the idle search reads per pass of the loop, about 0.7 ms each:
// a byte that arrives meanwhile waits under 3 ms (some 30 bytes fit in that
// time at 115200 bit/s; the FIFO holds 2300), and the buttons, stepped once
// per 10 ms tick, lose no step.
#define FAT_IDLE_SECTORS 4

// ---------------------------------------------------------------- interrupts

LPC_IRQ_ENTRY(U0_ISR);
LPC_IRQ_ENTRY(U1_ISR);
LPC_IRQ_ENTRY(T2_ISR);
LPC_IRQ_ENTRY(DEFHANDLER);

// Both receive handlers: a byte that arrived at the UART at `base` goes to
// its FIFO; then the interrupt is acknowledged. One copy for both.
__attribute__((noinline)) static void uart_take(fifo_t *f, uint32_t base)
{
    if (LPC_REG(base + UART_IIR) & UIIR_RDA) {
        while (!(LPC_REG(base + UART_LSR) & ULSR_RDR)) {}
        fifo_put(f, static_cast<uint8_t>(LPC_REG(base + UART_RBR)));
    }
    VICVectAddr = 0;
}

void U0_ISR() { uart_take(&fifo, U0_BASE); }
void U1_ISR() { uart_take(&fifo1, U1_BASE); }

void T2_ISR()
{
    uint8_t delay = TimingDelay;
    if (delay) TimingDelay = static_cast<uint8_t>(delay - 1);
    tick_count = tick_count + 1;
    T2IR = TIR_MR0;
    VICVectAddr = 0;
}

// Spurious interrupts happen when a source is masked at its peripheral
// while the controller already latched it: acknowledge and go back.
void DEFHANDLER()
{
    VICVectAddr = 0;
}

// ------------------------------------------------------------------- buttons

// A press goes through four states: 0 released, 1 pressed (reported once),
// 2 still pressed, 3 released (0 again on the next step released).
static uint8_t zustand[3];
static const uint8_t button_pins[3] = {PIN_BUTTON1, PIN_BUTTON2, PIN_BUTTON3};

// One step of button i (0 to 2): TRUE when it was just pressed.
static uint8_t button_step(uint8_t i)
{
    uint8_t pressed = (FIO(FIO_PIN) & BIT(button_pins[i])) == 0;
    uint8_t s = zustand[i];
    if (s > 3 || pressed != (s < 2)) return 0;
    zustand[i] = static_cast<uint8_t>((s + 1) & 3);
    return s == 0;
}

uint8_t taster1() { return button_step(0); }
uint8_t taster2() { return button_step(1); }
uint8_t taster3() { return button_step(2); }

// ------------------------------------------------------- clock, counter, names

#define COUNTER_MAX 9999999u

// The counter as the next file will get it; a value no name can carry (the
// battery-backed block lost its content) counts as 0.
static uint32_t counter_value()
{
    uint32_t v = RTC_FILECNT;
    return v > COUNTER_MAX ? 0 : v;
}

uint32_t get_filenumber()
{
    uint32_t v = counter_value();
    RTC_FILECNT = v + 1 > COUNTER_MAX ? 0 : v + 1;
    return v;
}

// ------------------------------------------------------------ free names

// One pass over the root directory looks at the numbers from the counter
// on, in NAME_BLOCKS blocks of NAME_BLOCK numbers: for the first block it
// marks every taken number, for each block it counts the taken numbers and
// notes the highest. The first free number is the first unmarked one of the
// first block; when that block is full, it is the one after the highest of
// the first block that is not full, if that block's names follow each other
// from its start (names the adapter wrote do); otherwise a further pass
// marks that block. A directory holds at most 65,536 names, so a free number
// lies within a few passes.
#define NAME_BLOCK  255u
#define NAME_BLOCKS 64u

static uint32_t name_base;   // the counter: offsets count from here, wrapping
static uint32_t name_first;  // offset of the first block
static char name_ext[3];
static uint8_t *name_bits;
static uint8_t *name_counts;
static uint8_t *name_tops;   // highest offset in the block plus 1; 0: none

static void name_visit(const uint8_t *e)
{
    if (e[0] != 'W' || e[8] != name_ext[0] || e[9] != name_ext[1] || e[10] != name_ext[2]) return;
    uint32_t n = 0;
    for (uint8_t i = 1; i < 8; i++) {
        if (e[i] < '0' || e[i] > '9') return;
        n = n * 10 + (e[i] - '0');
    }
    uint32_t off = n >= name_base ? n - name_base : n + (COUNTER_MAX + 1) - name_base;
    if (off < name_first) return;
    off -= name_first;
    uint32_t b = off / NAME_BLOCK;
    if (b >= NAME_BLOCKS) return;
    uint8_t at = static_cast<uint8_t>(off - b * NAME_BLOCK);
    if (b == 0) name_bits[at >> 3] = static_cast<uint8_t>(name_bits[at >> 3] | (1u << (at & 7)));
    if (name_counts[b] < NAME_BLOCK) name_counts[b]++;
    if (at >= name_tops[b]) name_tops[b] = static_cast<uint8_t>(at + 1);
}

// Moves the counter to the first number at or above it whose name with
// extension `ext` (three lower-case letters) is free in the card's root
// directory. FALSE when the directory could not be read.
static uint8_t name_find_free(const char *ext)
{
    // One record, cleared at once for each pass.
    struct {
        uint8_t bits[(NAME_BLOCK + 7) / 8];
        uint8_t counts[NAME_BLOCKS];
        uint8_t tops[NAME_BLOCKS];
    } marks;
    uint8_t *bits = marks.bits, *counts = marks.counts, *tops = marks.tops;
    name_bits = bits;
    name_counts = counts;
    name_tops = tops;
    name_base = counter_value();
    name_first = 0;
    for (uint8_t i = 0; i < 3; i++) name_ext[i] = static_cast<char>(ext[i] & ~0x20);
    while (name_first <= 65536u) {
        memset(&marks, 0, sizeof marks);
        if (!fat_walkDir(name_visit)) return FALSE;
        uint32_t free = 0xFFFFFFFFu;
        for (unsigned i = 0; i < NAME_BLOCK; i++) {
            if (!(bits[i >> 3] & (1u << (i & 7)))) {
                free = i;
                break;
            }
        }
        uint32_t b = 1;
        while (free == 0xFFFFFFFFu && b < NAME_BLOCKS && counts[b] >= NAME_BLOCK) b++;
        if (free == 0xFFFFFFFFu && b < NAME_BLOCKS && counts[b] == tops[b]) free = b * NAME_BLOCK + tops[b];
        if (free != 0xFFFFFFFFu) {
            RTC_FILECNT = (name_base + name_first + free) % (COUNTER_MAX + 1);
            return TRUE;
        }
        name_first += b * NAME_BLOCK;
    }
    return FALSE;
}

// `number` is a value of the counter (at most COUNTER_MAX).
char *get_filename(char *fname, uint32_t number, const char *postfix)
{
    // "w%07d.%s": 'w', seven digits, '.', an extension of up to three
    // characters; never more than 13 bytes with the terminator.
    char *p = fname;
    *p++ = 'w';
    p = fmt_decimal(p, number, 7);
    *p++ = '.';
    for (uint8_t i = 0; i < 3 && postfix[i]; i++) *p++ = postfix[i];
    *p = 0;
    return fname;
}

// The clock's fields in the order of "dd.mm.yyyy hh:mm:ss": where each
// stands in that text, its range there, its register and the bits of it
// that hold the field, and the character after it on the console.
struct ClockField {
    uint8_t at, lo, hi;
    uint8_t reg;     // offset from RTC_BASE
    uint16_t mask;
    uint8_t digits;  // at least this many on the console
    char sep;
};
#define RTC_OFF(addr) static_cast<uint8_t>((addr) - RTC_BASE)
static const ClockField clock_fields[6] = {
    {0, 1, 31, RTC_OFF(RTC_DOM_ADDR), 0x1F, 2, '.'},
    {3, 1, 12, RTC_OFF(RTC_MONTH_ADDR), 0x0F, 2, '.'},
    {8, 11, 98, RTC_OFF(RTC_YEAR_ADDR), 0xFFF, 1, ' '},  // 2011 to 2098
    {11, 0, 23, RTC_OFF(RTC_HOUR_ADDR), 0x1F, 2, ':'},
    {14, 0, 59, RTC_OFF(RTC_MIN_ADDR), 0x3F, 2, ':'},
    {17, 0, 59, RTC_OFF(RTC_SEC_ADDR), 0x3F, 2, 0},
};

void checktime(char *temp)
{
    temp[2] = temp[5] = temp[10] = temp[13] = temp[16] = '0';
    for (int i = 0; i < 19; i++)
        if (temp[i] < '0' || temp[i] > '9') return;
    for (const ClockField &f : clock_fields) {
        uint32_t v = static_cast<uint32_t>((temp[f.at] - '0') * 10 + (temp[f.at + 1] - '0'));
        if (v < f.lo || v > f.hi) continue;
        if (f.reg == RTC_OFF(RTC_YEAR_ADDR)) v += 2000;
        LPC_REG(RTC_BASE + f.reg) = v;
    }
}

// "%02d.%02d.%d %02d:%02d:%02d"
static void print_clock()
{
    for (const ClockField &f : clock_fields) {
        suputn(LPC_REG(RTC_BASE + f.reg) & f.mask, f.digits);
        if (f.sep) suputc(f.sep);
    }
}

void cnt_rst_sd()
{
    if (ffopen(reinterpret_cast<const uint8_t *>("reset.txt"), 'r') == MMC_FILE_OPENED) {
        ffclose();
        RTC_FILECNT = 0;
    } else {
        suputs("-");
    }
}

void update_rtc_sd()
{
    if (sd_status != SD_READY) return;
    if (ffopen(reinterpret_cast<const uint8_t *>("datetime.txt"), 'r') != MMC_FILE_OPENED) {
        suputs("U");
        return;
    }
    if (file.length != 19) {
        ffclose();
        suputs("V");
        return;
    }
    char temp[19];
    for (int i = 0; i < 19; i++) temp[i] = static_cast<char>(ffread());
    uint8_t ok = ff_status == FF_OK;
    ffclose();
    if (ok) checktime(temp);
}

// --------------------------------------------------------------- card set-up

// One initialisation per insertion: a card that cannot be mounted stays
// out of use until it is taken out and put in again.
static uint8_t card_seen = 0;

static void card_insert()
{
    card_seen = 1;
    sd_status = SD_NONE;
    if (!mmc_init()) {
        suputs("\nSD: card does not answer\n");
        fat_loadFatData();  // clears the previous card's volume
        return;
    }
    if (!fat_loadFatData()) {
        suputs3("\nSD: ", fat_mountErrorText(), "\n");
        return;
    }
    sd_status = SD_READY;
}

static uint8_t card_detected() { return (FIO(FIO_PIN) & BIT(PIN_CARD_DET)) == 0; }

// ------------------------------------------------------------------ the loop

// Moves the counter past the taken names of the medium, so that the
// console line names the file the capture gets; says which were taken.
static void capture_name(const char *ext)
{
    uint32_t from = counter_value();
    if (mem_status == MEM_SD) {
        if (!name_find_free(ext)) {
            suputs(ff_status == FF_CORRUPT ? "\nSD: root directory damaged\n" : "\nSD: directory cannot be read\n");
            return;
        }
        sink_nameFree = 1;
    } else {
        char name[13];
        for (uint32_t tries = 0; tries < CAPTURE_NAME_TRIES; tries++) {
            if (!vinc_file_exists(get_filename(name, counter_value(), ext))) break;
            get_filenumber();
        }
    }
    uint32_t to = counter_value();
    if (to == from) return;
    char name[13];
    suputs("\n");
    suputs(get_filename(name, from, ext));
    uint32_t last = to ? to - 1 : COUNTER_MAX;
    if (last != from) {
        suputs(" to ");
        suputs(get_filename(name, last, ext));
        suputs(" exist\n");
    } else {
        suputs(" exists\n");
    }
}

// The console's name of each capture type.
static const char capture_kinds[3][7] = {"\nColor", "\nB/W", "\nCSV"};

// "\n<what> -> <counter>\n"
static void print_counter_line(const char *what)
{
    suputs(what);
    suputsn(" -> ", counter_value(), "\n");
}

int main()
{
    SCS = SCS_GPIO0M;
    LPC_REG(lpc_block(RTC_BASE) + RTC_OFF(RTC_CCR_ADDR)) = RTC_CCR_CLKEN | RTC_CCR_CLKSRC;
    FIO(FIO_DIR) |= BIT(PIN_CONSOLE) | BIT(PIN_LAMP_ERR) | BIT(PIN_LAMP_ACT);
    lpc_spin(32000);

    fifo_init(&fifo, buffer, sizeof buffer);
    fifo_init(&fifo1, buffer1, sizeof buffer1);

    uint32_t vic = lpc_block(VIC_BASE);
    LPC_REG(vic + VIC_INTENCLR) = VIC_ALL;
    LPC_REG(vic + VIC_INTSELECT) = 0;
    LPC_REG(vic + VIC_DEFVECTADDR) = LPC_IRQ_VECTOR(DEFHANDLER);
    // Vectored slots 0 (UART0) and 2 (timer 2), addresses and then controls;
    // slot 1 (UART1) follows once the USB controller is set up.
    uint32_t slot = lpc_block(vic + VIC_VECTADDR(0));
    LPC_REG(slot + 0) = LPC_IRQ_VECTOR(U0_ISR);
    LPC_REG(slot + 8) = LPC_IRQ_VECTOR(T2_ISR);
    slot = lpc_block(slot + VIC_VECTCNTL(0) - VIC_VECTADDR(0));
    LPC_REG(slot + 0) = VIC_VECT_ENABLE | VIC_UART0;
    LPC_REG(slot + 8) = VIC_VECT_ENABLE | VIC_TIMER2;
    LPC_REG(vic + VIC_INTENABLE) = BIT(VIC_UART0);
    LPC_REG(lpc_block(U0_BASE) + UART_IER) = UIER_RBR;
    LPC_REG(vic + VIC_INTENABLE) = BIT(VIC_TIMER2);
    uint32_t t2 = lpc_block(T2_BASE);
    LPC_REG(t2 + TIMER_PR) = 6500;
    LPC_REG(t2 + TIMER_MR0) = 90;
    LPC_REG(t2 + TIMER_MCR) = TMCR_MR0I | TMCR_MR0R;
    LPC_REG(t2 + TIMER_TCR) = TTCR_ENABLE;

    uinit();
    suinit();

    FIO(FIO_SET) = BIT(PIN_CONSOLE) | BIT(PIN_LAMP_ACT) | BIT(PIN_LAMP_ERR);
    wait_n(20000);

    uint8_t update_result = 0;
    if (card_detected()) {
        card_insert();
        if (sd_status == SD_READY) {
            FIO(FIO_SET) = BIT(PIN_CONSOLE);
            cnt_rst_sd();
        }
        update_rtc_sd();
        update_result = vinc_update();
        if (update_result != 0) FIO(FIO_SET) = BIT(PIN_LAMP_ERR);
    }

    // (one copy of the code from here on, whatever the update returned)
    update_result = lpc_opaque(update_result);
    vic = lpc_block(VIC_BASE);
    LPC_REG(vic + VIC_VECTADDR(1)) = LPC_IRQ_VECTOR(U1_ISR);
    LPC_REG(vic + VIC_VECTCNTL(1)) = VIC_VECT_ENABLE | VIC_UART1;
    LPC_REG(vic + VIC_INTENABLE) = BIT(VIC_UART1);
    U1IER = UIER_RBR;

    vinc_init_i();
    suinit();

    FIO(FIO_CLR) = BIT(PIN_CONSOLE) | BIT(PIN_LAMP_ACT);
    // A failed update stays visible until the next reset.
    if (update_result == 0) FIO(FIO_CLR) = BIT(PIN_LAMP_ERR);

    suputs("\n\nLPC2103-Dravonel:\n");
    // "%02d.%02d.%d %02d:%02d:%02d -> %d\n"
    print_clock();
    print_counter_line("");

    int16_t k;
    int16_t j;
    uint8_t type;
    uint32_t last_button_tick = tick_count - 1;
ready:  // for the next capture
    k = 3;
    suputs("\nA\n");

    for (;;) {
        // 1. the controller reports a stick while still in INIT
        if (vinc_status == VINC_INIT) vinc_take_detect();

        // 2. unsolicited controller messages
        vinc_prompt();

        // 3. card detect: one initialisation per insertion
        if (!card_detected()) {
            card_seen = 0;
            sd_status = SD_NONE;
        } else if (!card_seen) {
            card_insert();
        }

        // 4. medium selection (the card first) and its lamp
        uint32_t m = lpc_opaque<uint32_t>(sd_status == SD_READY ? MEM_SD : vinc_status == VINC_READY ? MEM_USB : MEM_NONE);
        mem_status = static_cast<uint8_t>(m);
        FIO(m != MEM_NONE ? FIO_SET : FIO_CLR) = BIT(PIN_CONSOLE);

        // 5. buttons, stepped once per 10 ms tick so that contact bounce
        //    cannot re-arm a button inside one press
        if (mem_status != MEM_NONE && tick_count != last_button_tick) {
            last_button_tick = tick_count;
            // a press of button 1, 2 or 3 sends 0x02 and then 0x05, 0x06 or 0x07
            for (uint8_t i = 0; i < 3; i++) {
                if (button_step(i)) {
                    uputc(0x02);
                    uputc(static_cast<uint8_t>(0x05 + i));
                }
            }
        }

        // 6. short pause
        lpc_spin(1000);

        // 7. one byte of the instrument stream
        j = fifo_get_nowait(&fifo);
        if (j < 0) {
            // Nothing to take: the search for the next file's first free
            // cluster goes on, a few FAT sectors at a time.
            if (sd_status == SD_READY) fat_findFree(FAT_IDLE_SECTORS);
            continue;
        }
        suputc(static_cast<char>(j));
        if (j != 0xFF || k != 'S') {
            k = j;
            continue;
        }

        if (mem_status == MEM_NONE) {
            suputs("No MEM\n");
        } else {
            suputs("\nB");
            // A marker and then silence is no capture: the loop goes on,
            // and the next capture's first byte is not taken as a type.
            int16_t t = fifo_get_timeout(&fifo, CAPTURE_SILENCE_TICKS);
            type = t < 0 ? 0xFF : static_cast<uint8_t>(t);
            if (t < 0) suputs("\nno type byte: capture stopped arriving\n");
            else suputc(static_cast<char>(type));
            suputs("\nC");
            if (type <= 2) {
                capture_name(type == 2 ? "csv" : "bmp");
                fifo_lost = 0;
                print_counter_line(capture_kinds[type]);
                FIO(FIO_SET) = BIT(PIN_LAMP_ACT);
                if (type == 0) make_bmp();
                else if (type == 1) make_bw_bmp();
                else make_csv();
                FIO(FIO_CLR) = BIT(PIN_LAMP_ACT);
                if (fifo_lost) {
                    suputsn("\nFIFO overflow: ", fifo_lost, " bytes lost\n");
                }
                // The card failed a read or a write: it may have been swapped
                // or lost power while the writer ran. Set it up afresh
                // before the next capture.
                if (mem_status == MEM_SD && (ff_status == FF_WRITE_FAILED || ff_status == FF_READ_FAILED))
                    card_seen = 0;
            }
        }
        goto ready;
    }
}

// ------------------------------------------------ USB controller firmware update

#define UPDATE_REPLY_TICKS 50u  // 0.5 s for each byte to or from the boot loader
#define VINC_FLASH_SIZE    65536u

static int16_t boot_getc()
{
    uint32_t start = tick_count;
    while (!(U1LSR & ULSR_RDR)) {
        if (static_cast<uint32_t>(tick_count - start) >= UPDATE_REPLY_TICKS) return -1;
        lpc_idle();
    }
    return static_cast<int16_t>(U1RBR & 0xFF);
}

// 0 when the boot loader held CTS too long.
static uint8_t boot_putc(uint8_t c)
{
    uint32_t start = tick_count;
    while (!(U1LSR & ULSR_THRE)) {
        if (static_cast<uint32_t>(tick_count - start) >= UPDATE_REPLY_TICKS) return 0;
        lpc_idle();
    }
    U1THR = c;
    return 1;
}

static uint8_t boot_cmd(uint8_t op, uint32_t seg)
{
    return boot_putc(op) && boot_putc(static_cast<uint8_t>(seg & 0xFF)) &&
           boot_putc(static_cast<uint8_t>((seg >> 8) & 0xFF));
}

static uint8_t update_refused(const char *why)
{
    suputs3("V2DAP.rom ", why, ": not flashed\n");
    ffclose();
    return 1;
}

uint8_t vinc_update()
{
    static uint8_t databuf[128];
    static uint8_t readback[128];
    const uint8_t *rom = reinterpret_cast<const uint8_t *>("V2DAP.rom");

    if (ffopen(rom, 'r') != MMC_FILE_OPENED) return 0;

    uint32_t filesize = file.length;
    uint32_t segmentzahl = (filesize + 127) / 128;
    suputs("Vinculum Update von SD-Card!\n");
    FIO(FIO_CLR) = BIT(PIN_LAMP_ERR);

    // The whole image is read and checked before the controller is touched:
    // a half-written image leaves it without firmware.
    if (filesize == 0) return update_refused("is empty");
    if (filesize > VINC_FLASH_SIZE) return update_refused("is larger than the controller's 65536 bytes");
    for (uint32_t j = 0; j < filesize; j++) {
        ffread();
        if (ff_status != FF_OK || file.state != FF_STATE_READING) {
            suputsn("V2DAP.rom unreadable at byte ", j, ": not flashed\n");
            ffclose();
            return 1;
        }
    }
    ffclose();
    if (ffopen(rom, 'r') != MMC_FILE_OPENED) return update_refused("cannot be opened again");

    u1_init(32);

    uint32_t fio = lpc_block(FIO_BASE);
    LPC_REG(fio + FIO_DIR) |= BIT(PIN_VINC_P05) | BIT(PIN_VINC_RST) | BIT(PIN_VINC_PROG);
    LPC_REG(fio + FIO_SET) = BIT(PIN_VINC_P05);

    wait_n(5000);
    LPC_REG(fio + FIO_CLR) = BIT(PIN_VINC_RST) | BIT(PIN_VINC_PROG);
    wait_n(5000);
    LPC_REG(fio + FIO_SET) = BIT(PIN_VINC_RST);
    wait_n(5000);
    LPC_REG(fio + FIO_SET) = BIT(PIN_VINC_PROG);
    wait_n(5000);

    U1IER = 0;
    uint8_t result = 0;
    uint8_t verify_ok = 1;

    if (!boot_putc(0xFF) || boot_getc() != 0xFF || !boot_putc(0xFB) || boot_getc() != 0xFB) {
        result = 1;
        goto fail;
    }

    suputs("\nBeginne programmieren\n");
    LPC_REG(fio + FIO_SET) = BIT(PIN_LAMP_ACT);

    // ceil(filesize / 128) segments, the last one padded with 0xFF.
    for (uint32_t i = 0; i < segmentzahl; i++) {
        uint32_t max = 128;
        if (i + 1 == segmentzahl) {
            suputs("_");
            memset(databuf, 0xFF, 128);
            max = filesize - i * 128;
        }
        for (uint32_t j = 0; j < max; j++) databuf[j] = ffread();
        if (ff_status != FF_OK) {
            suputs("\nV2DAP.rom: read error\n");
            result = 1;
            goto fail;
        }
        // The boot loader takes (and gives back) the file's bytes in swapped
        // pairs: the j-th byte sent is databuf[j ^ 1].
        result = 1;
        if (!boot_cmd(0x03, i) || boot_getc() != 0x02) goto refused;
        suputs(".");
        uint8_t sent = 1;
        for (uint32_t j = 0; j < 128 && sent; j++) sent = boot_putc(databuf[j ^ 1]);
        result = 2;
        if (!sent || boot_getc() != 0x02) goto refused;
        int16_t c = boot_cmd(0x02, i) ? boot_getc() : -1;
        for (uint32_t j = 0; j < 128 && c >= 0; j++) {
            c = boot_getc();
            if (c >= 0) readback[j] = static_cast<uint8_t>(c);
        }
        result = 1;
        if (c < 0) goto refused;
        for (uint32_t j = 0; j < 128; j++) {
            if (readback[j] != databuf[j ^ 1]) {
                suputc(static_cast<char>(j));
                verify_ok = 0;
            }
        }
    }

    ffclose();
    fio = lpc_block(FIO_BASE);
    LPC_REG(fio + FIO_SET) = BIT(PIN_VINC_PROG);
    wait_n(1000);
    LPC_REG(fio + FIO_CLR) = BIT(PIN_VINC_RST);
    wait_n(1000);
    LPC_REG(fio + FIO_SET) = BIT(PIN_VINC_RST);
    wait_n(1000);
    LPC_REG(fio + FIO_CLR) = BIT(PIN_VINC_RST);
    wait_n(1000);
    LPC_REG(fio + FIO_SET) = BIT(PIN_VINC_RST);
    suputs("Datei zu, fertig\n");
    U1IER = UIER_RBR;
    LPC_REG(fio + FIO_CLR) = BIT(PIN_LAMP_ACT);
    if (!verify_ok) {
        suputs("read-back differs: update failed\n");
        return 3;
    }
    return 0;

refused:  // the boot loader did not take a segment or give it back
    suputs("!");
fail:
    ffclose();
    suputsn("\nVinculum update failed: result ", result, "\n");
    return result;
}
