#include "screen.h"

#include <string.h>

#include "fat.h"
#include "fifo.h"
#include "file.h"
#include "lpc2103.h"
#include "main.h"
#include "uart.h"
#include "vinc.h"

#define LAMP_ON()  (FIOSET = 1u << PIN_LAMP_ACT)
#define LAMP_OFF() (FIOCLR = 1u << PIN_LAMP_ACT)

// ---------------------------------------------------------------- the sink

// Whether the current file took its open; bytes for a file that could not
// be opened are dropped here so that they reach no other file.
static uint8_t sink_ok = 0;

uint8_t sink_nameFree = 0;

uint8_t _fopen(char *fname)
{
    uint8_t r;
    uint8_t known = sink_nameFree;
    sink_nameFree = 0;
    if (mem_status == MEM_SD) {
        uint8_t *name = reinterpret_cast<uint8_t *>(fname);
        if (ffopen(name, known ? 'n' : 'c') == MMC_FILE_CREATED) r = SINK_OPEN;
        else if (known) r = SINK_FAIL;
        else r = fat_loadFileDataFromDir(name) ? SINK_TAKEN : SINK_FAIL;
    } else {
        if (vinc_file_exists(fname)) r = SINK_TAKEN;
        else r = vinc_create_file(fname) ? SINK_OPEN : SINK_FAIL;
    }
    sink_ok = r == SINK_OPEN;
    return r;
}

void _fputc(uint8_t c)
{
    if (!sink_ok) return;
    if (mem_status == MEM_SD) ffwrite(c);
    else u2putc(c);
}

void _fwrite(const uint8_t *p, unsigned n)
{
    if (!sink_ok) return;
    if (mem_status == MEM_SD) {
        ffwriten(p, n);
    } else {
        while (n--) u2putc(*p++);
    }
}

void _fputs(const uint8_t *s)
{
    if (!sink_ok) return;
    if (mem_status == MEM_SD) ffwrites(s);
    else u2puts(s);
}

void _fclose(char *fname)
{
    if (!sink_ok) return;
    sink_ok = 0;
    if (mem_status == MEM_SD) {
        ffclose();
        if (ff_status == FF_FULL) suputs("\nSD: card full, file cut short\n");
        else if (ff_status != FF_OK) suputs("\nSD: write failed, file cut short\n");
    } else {
        vinc_close_file(fname);
    }
}

// ------------------------------------------------------- shared writer steps

// Opens the capture's file under the number the main loop announced; a
// name taken after all (the directory could not be searched) moves on to
// the next number, and the console names the file then.
// The console marks of the writer come before the first number is taken
// and before the first open.
static uint8_t open_capture(char *filename, const char *ext, const char *mark_number, const char *mark_open)
{
    for (unsigned tries = 0; tries < CAPTURE_NAME_TRIES; tries++) {
        if (tries == 0) suputs(mark_number);
        uint32_t number = get_filenumber();
        get_filename(filename, number, ext);
        if (tries == 0) suputs(mark_open);
        uint8_t r = _fopen(filename);
        if (r == SINK_OPEN) {
            if (tries) {
                suputsn("\nfile -> ", number, "\n");
            }
            return 1;
        }
        if (r != SINK_TAKEN) break;
        suputs3("\n", filename, " exists\n");
    }
    suputs("\nno file could be created: capture discarded\n");
    return 0;
}

// Bytes taken since the last pacing space (to 2040).
static uint16_t incount;

static void pace_start()
{
    uputc(0x20);
    incount = 0;
}

// The next capture byte, with the pacing; -1 after a silence.
static int16_t take_byte()
{
    int16_t c = fifo_get_timeout(&fifo, CAPTURE_SILENCE_TICKS);
    if (c < 0) return -1;
    if (++incount == 2040) {
        uputc(0x20);
        incount = 0;
    }
    return c;
}

static void silence_note()
{
    suputs("\ncapture stopped arriving: file completed\n");
}

// The data write's announcement to the controller: the file's length.
static void announce_write(uint32_t size)
{
    if (mem_status == MEM_USB && sink_ok) vinc_byte_to_write(size);
}

// The controller's answer to the data write.
static void take_write_reply()
{
    if (mem_status == MEM_USB && sink_ok) vinc_take_reply("to write");
}

// ------------------------------------------------------------ BMP pictures

static const uint8_t field[54] = {
    0x42, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x36, 0x00, 0x00, 0x00,
    0x28, 0x00, 0x00, 0x00, 0x80, 0x02, 0x00, 0x00, 0x20, 0xFE, 0xFF, 0xFF, 0x01, 0x00,
    0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0x13, 0x0B, 0x00, 0x00,
    0x13, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

#define BMP_FILE_SIZE 921654
#define BMP_PIXELS    307200u

// Red, green, blue.
uint8_t planecolours[15][3] = {
    {160, 160, 160}, {126, 126, 126}, {0, 0, 0},       {230, 230, 131}, {255, 253, 238},
    {255, 255, 0},   {0, 255, 0},     {50, 171, 255},  {255, 0, 0},     {255, 150, 246},
    {255, 103, 0},   {255, 103, 0},   {63, 63, 63},    {0, 0, 0},       {255, 255, 255},
};

// Pixels the file still takes: the file always holds exactly 640 x 480
// pixels, whatever the stream describes.
static uint32_t pixels_left;

// Pixels gather in `stage` and go to the sink in blocks; a run is written
// from `runbuf`, which holds its pattern repeated, without touching every
// byte again.
static uint8_t stage[96];
static uint8_t staged;
#define RUN_BYTES 192u
alignas(4) static uint8_t runbuf[RUN_BYTES + 3];

static void stage_flush()
{
    if (staged) {
        _fwrite(stage, staged);
        staged = 0;
    }
}

static void put_pixel(uint8_t blue, uint8_t green, uint8_t red)
{
    if (!pixels_left) return;
    pixels_left--;
    uint8_t *p = stage + staged;
    p[0] = blue;
    p[1] = green;
    p[2] = red;
    staged = static_cast<uint8_t>(staged + 3);
    if (staged == sizeof stage) stage_flush();
}

// Writes `count` repetitions of the `len`-byte pattern of `pixels` pixels
// at the start of runbuf (len divides RUN_BYTES).
static void put_run(uint8_t len, uint8_t pixels, uint32_t count)
{
    stage_flush();
    // The repeats start where the word alignment is the file position's, so
    // that the card layer copies whole words.
    uint8_t *run = runbuf + ((54 + 3 * (BMP_PIXELS - pixels_left)) & 3);
    for (unsigned i = len; i--;) run[i] = runbuf[i];  // overlapping: from the end
    for (unsigned i = len; i < RUN_BYTES; i++) run[i] = run[i - len];
    const uint8_t per_block = static_cast<uint8_t>(RUN_BYTES / len);
    while (count && pixels_left) {
        uint32_t n = count < per_block ? count : per_block;
        if (n * pixels > pixels_left) n = pixels_left / pixels;
        if (!n) break;
        _fwrite(run, static_cast<uint16_t>(n * len));
        pixels_left -= n * pixels;
        count -= n;
    }
}

static void put_header()
{
    _fwrite(field, sizeof field);
    pixels_left = BMP_PIXELS;
    staged = 0;
}

static void pad_picture()
{
    memset(runbuf, 0, 6);
    put_run(6, 2, pixels_left / 2);
    stage_flush();
}

static const uint8_t *colour_of(uint8_t index) { return planecolours[index < 15 ? index : 13]; }

static void colour_pixel(uint8_t index)
{
    const uint8_t *c = colour_of(index);
    put_pixel(c[2], c[1], c[0]);
}

static void colour_pair(uint8_t b)
{
    LAMP_ON();
    colour_pixel(b & 0x0F);
    LAMP_OFF();
    colour_pixel(b >> 4);
}

static void colour_run(uint8_t b, uint16_t n)
{
    const uint8_t *lo = colour_of(b & 0x0F), *hi = colour_of(b >> 4);
    runbuf[0] = lo[2];
    runbuf[1] = lo[1];
    runbuf[2] = lo[0];
    runbuf[3] = hi[2];
    runbuf[4] = hi[1];
    runbuf[5] = hi[0];
    LAMP_ON();
    put_run(6, 2, n);
    LAMP_OFF();
}

static void bw_eight(uint8_t b)
{
    for (uint8_t i = 0; i < 8; i++) {
        LAMP_ON();
        if (b & (1u << i)) put_pixel(0x00, 0x00, 0x00);
        else put_pixel(0xFF, 0xFF, 0xFF);
        LAMP_OFF();
    }
}

static void bw_run(uint8_t b, uint16_t n)
{
    for (uint8_t i = 0; i < 8; i++) memset(runbuf + 3 * i, (b & (1u << i)) ? 0x00 : 0xFF, 3);
    LAMP_ON();
    put_run(24, 8, n);
    LAMP_OFF();
}

// Decodes one picture stream. Returns 0 when it ended with its end token,
// 1 when it stopped arriving.
static uint8_t decode_picture(void (*emit)(uint8_t), void (*run)(uint8_t, uint16_t))
{
    uint8_t esc = 0;
    uint8_t lastbyte = 0;
    uint16_t llength = 0;  // high count byte times 256
    for (;;) {
        int16_t c = take_byte();
        if (c < 0) return 1;
        if (esc == 0) {
            if (c == 0xFF) {
                esc = 1;
            } else {
                emit(static_cast<uint8_t>(c));
                lastbyte = static_cast<uint8_t>(c);
            }
        } else if (esc == 1) {
            if (c == 0xFF) {
                emit(0xFF);
                lastbyte = 0xFF;
                llength = 0;
                esc = 0;
            } else if (c == 0xFE) {
                return 0;
            } else {
                llength = static_cast<uint16_t>(c << 8);
                esc = 2;
            }
        } else {
            uint16_t n = static_cast<uint16_t>(llength | c);  // up to 65,023
            if (n) run(lastbyte, n);
            esc = 0;
            llength = 0;
        }
    }
}

void make_bmp()
{
    char filename[13];
    if (mem_status == MEM_SD) suputs("\nSD-MEM\n");
    else if (mem_status == MEM_USB) suputs("\nUSB-MEM\n");
    else suputs("\nNOMEM-ERROR!\n");

    open_capture(filename, "bmp", "1 ", "2 ");
    suputs("3 ");
    announce_write(BMP_FILE_SIZE);
    suputs("4 ");
    put_header();
    suputs("5 ");
    int16_t param = fifo_get_timeout(&fifo, CAPTURE_SILENCE_TICKS);
    if (param >= 0) {
        suputc(static_cast<char>(param));
        suputs(" 6 ");
        pace_start();
        if (decode_picture(colour_pair, colour_run)) silence_note();
    } else {
        silence_note();
    }
    suputc('x');
    pad_picture();
    take_write_reply();
    suputs("7 ");
    _fclose(filename);
    suputs("8 ");
}

void make_bw_bmp()
{
    char filename[13];
    open_capture(filename, "bmp", "", "");
    announce_write(BMP_FILE_SIZE);
    put_header();
    if (fifo_get_timeout(&fifo, CAPTURE_SILENCE_TICKS) >= 0) {
        pace_start();
        suputs("\n5");
        if (decode_picture(bw_eight, bw_run)) silence_note();
    } else {
        silence_note();
    }
    suputc('Y');
    suputs("\n6");
    pad_picture();
    take_write_reply();
    _fclose(filename);
    suputs("\n7");
}

// ------------------------------------------------------------------- CSV

void make_csv()
{
    char filename[13];
    // One line at a time: a line goes to the file only when all its values
    // have arrived.
    uint8_t line[17];
    unsigned used = 0;
    int16_t layout = fifo_get_timeout(&fifo, CAPTURE_SILENCE_TICKS);
    uint8_t c = layout < 0 ? 0 : static_cast<uint8_t>(layout);
    if (layout >= 0) suputc(static_cast<char>(c));
    suputs("\n11");
    unsigned columns = c == 4 ? 4 : 2;
    uint32_t values = c == 4 ? 65536u : 32768u;
    uint32_t size = c == 4 ? 0x44000 : 0x24000;
    open_capture(filename, "csv", "", "\n12");
    suputs("\n13");
    announce_write(size);
    suputs("\n14");
    uint32_t written = 0;
    if (layout < 0) {
        silence_note();
    } else {
        pace_start();
        unsigned b = 0;
        for (uint32_t i = 0; i < values; i++) {
            int16_t x = take_byte();
            if (x < 0) {
                silence_note();
                break;
            }
            unsigned v = static_cast<unsigned>(x);   // 0 to 255
            LAMP_ON();
            b++;
            // Digits by reciprocal multiplies, exact for v < 256:
            // n * 205 >> 11 is n / 10 for every n below 1029.
            unsigned tens = v * 205 >> 11;
            unsigned hundreds = tens * 205 >> 11;
            line[used++] = static_cast<uint8_t>('0' + hundreds);
            line[used++] = static_cast<uint8_t>('0' + tens - hundreds * 10);
            line[used++] = static_cast<uint8_t>('0' + v - tens * 10);
            if (b == columns) {
                line[used++] = 0x0D;
                line[used++] = 0x0A;
                _fwrite(line, used);
                written += used;
                used = 0;
                b = 0;
            } else {
                line[used++] = ';';
            }
            LAMP_OFF();
        }
    }
    // The stick takes the declared length and no less: blank lines make up
    // for values that never came.
    if (mem_status == MEM_USB && sink_ok) {
        if ((size - written) & 1) _fputc(0x0A);
        for (uint32_t n = (size - written) / 2; n; n--) {
            _fputc(0x0D);
            _fputc(0x0A);
        }
    }
    take_write_reply();
    _fclose(filename);
}
