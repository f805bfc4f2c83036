#include "vinc.h"

#include "fifo.h"
#include "lpc2103.h"
#include "main.h"
#include "uart.h"

uint8_t vinc_fail = 0;

// 0 until bring-up has reached the short command set at 921600 bit/s.
static uint8_t vinc_up = 0;

void u2putc(uint8_t c)
{
    if (vinc_fail) return;
    uint32_t start = tick_count;
    while (!(U1LSR & 0x20)) {
        // The controller holds CTS while it writes; one that holds it for
        // good is out of use for this file.
        if (static_cast<uint32_t>(tick_count - start) >= VINC_REPLY_TICKS) {
            vinc_fail = 1;
            suputs("\nvinc: controller holds CTS, data dropped\n");
            return;
        }
    }
    U1THR = c;
}

void u2puts(const uint8_t *s)
{
    while (*s) u2putc(*s++);
}

uint8_t u2getc()
{
    while (!(U1LSR & 0x01)) {}
    return static_cast<uint8_t>(U1RBR);
}

void vinc_put_dword(int32_t data)
{
    uint32_t d = static_cast<uint32_t>(data);
    u2putc(static_cast<uint8_t>(d >> 24));
    u2putc(static_cast<uint8_t>(d >> 16));
    u2putc(static_cast<uint8_t>(d >> 8));
    u2putc(static_cast<uint8_t>(d));
}

// One reply byte, echoed; -1 when none came in time.
static int16_t take_echo()
{
    int16_t c = fifo_get_timeout(&fifo1, VINC_REPLY_TICKS);
    if (c >= 0) suputc(static_cast<char>(c));
    return c;
}

static uint8_t take_count(uint8_t n)
{
    while (n--)
        if (take_echo() < 0) return 0;
    return 1;
}

// A reply line up to its carriage return (at most `max` bytes kept in
// `line`, the rest read and dropped). Returns its length, -1 on silence.
static int16_t take_line(char *line, uint8_t max)
{
    uint8_t n = 0;
    for (uint8_t guard = 0; guard < 64; guard++) {
        int16_t c = take_echo();
        if (c < 0) return -1;
        if (c == 0x0D) {
            if (n < max) line[n] = 0;
            return n;
        }
        if (n + 1 < max) line[n++] = static_cast<char>(c);
    }
    return -1;
}

// A reply line; a stick-removed message that comes in its place (the stick
// was pulled while a command ran) is taken as such and the reply is the
// next line.
static int16_t take_reply_line(char *line, uint8_t max)
{
    int16_t n = take_line(line, max);
    if (n == 3 && line[0] == 'D' && line[1] == 'R') {
        vinc_status = 0;
        suputs("\nvinc: stick removed\n");
        n = take_line(line, max);
    }
    return n;
}

static void vinc_send_cmd(uint8_t cmd, const char *arg)
{
    u2putc(cmd);
    if (arg) {
        u2putc(0x20);
        u2puts(reinterpret_cast<const uint8_t *>(arg));
    }
    u2putc(0x0D);
}

static void vinc_lost(const char *where)
{
    suputs("\nvinc: no answer ");
    suputs(where);
    suputs("\n");
}

// Divisor change with the receive interrupt masked: IER and DLM share an
// address while the latch is open.
static void u1_set_divisor(uint16_t dl)
{
    U1IER = 0;
    U1LCR = 0x83;
    U1DLL = dl & 0xFF;
    U1DLM = dl >> 8;
    U1LCR = 0x03;
    U1IER = 1;
}

void u1_init(uint16_t dl)
{
    PINSEL0 |= 0x550000u;
    U1IER = 0;
    U1FCR = 0x07;
    U1LCR = 0x83;
    U1MCR = 0xC2;
    U1DLL = dl & 0xFF;
    U1DLM = dl >> 8;
    U1LCR = 0x03;
}

void vinc_init_i()
{
    vinc_up = 0;
    u1_init(384);
    U1IER = 1;

    FIODIR |= (1u << PIN_VINC_RST) | (1u << PIN_VINC_PROG);
    FIOSET = 1u << PIN_VINC_PROG;

    wait_n(2152);
    FIOCLR = 1u << PIN_VINC_RST;
    wait_n(21520);
    // Whatever came before the reset (boot loader replies, a sign-on at
    // another rate) is not the new sign-on.
    fifo_flush(&fifo1);
    FIOSET = 1u << PIN_VINC_RST;

    if (!take_count(24)) {
        vinc_lost("after reset");
        return;
    }

    uint8_t stick = 0;
    for (uint16_t attempt = 0; attempt < 250; attempt++) {
        int16_t c = fifo_get_nowait(&fifo1);
        if (c >= 0) {
            suputc(static_cast<char>(c));
            if (!take_count(34)) {
                vinc_lost("in detection");
                return;
            }
            suputs("\nmode=1\n");
            stick = 1;
            break;
        }
        wait_n(1152);
    }

    u2putc('S');
    u2putc('C');
    u2putc('S');
    u2putc(0x0D);
    if (!take_count(2)) {
        vinc_lost("to SCS");
        return;
    }

    static const uint8_t baud[] = {0x14, 0x20, 0x03, 0x80, 0x00, 0x0D};
    for (uint8_t b : baud) u2putc(b);
    if (!take_count(2)) {
        vinc_lost("to the rate command");
        return;
    }
    u1_set_divisor(4);
    if (!take_count(2)) {
        vinc_lost("at 921600");
        return;
    }

    vinc_up = 1;
    vinc_status = stick ? 1 : 2;
    if (stick) suputs("\nvinc_status = READY\n");
}

void vinc_take_detect()
{
    int16_t c = fifo_get_nowait(&fifo1);
    if (c != 'D' || !vinc_up) return;
    for (uint8_t i = 0; i < 8; i++) {
        if (fifo_get_timeout(&fifo1, VINC_REPLY_TICKS) < 0) {
            vinc_lost("in a stick message");
            return;
        }
    }
    vinc_status = 1;
    suputs("vinc_status: INIT -> READY\n");
}

uint8_t vinc_prompt()
{
    int16_t c = fifo_get_nowait(&fifo1);
    if (c < 0) return 0;
    suputc(static_cast<char>(c));
    if (!vinc_up) return 0;
    int16_t kind = take_echo();
    if (kind == 'R') {
        uint8_t ok = take_count(2);
        vinc_status = 0;
        if (!ok) vinc_lost("in a stick message");
    } else if (kind == 'D') {
        uint8_t guard = 0;
        while ((c = take_echo()) >= 0 && c != '>' && ++guard < 32) {}
        if (c == '>' && take_echo() >= 0) vinc_status = 1;
        else vinc_lost("in a stick message");
    } else if (kind < 0) {
        vinc_lost("in a message");
    }
    return 0;
}

// ------------------------------------------------------------ file operations

// Error replies are two capital letters; the prompt is '>'.
static uint8_t reply_ok(const char *line, int16_t n) { return n == 1 && line[0] == '>'; }

uint8_t vinc_take_reply(const char *what)
{
    char line[8];
    if (vinc_fail) return 0;
    int16_t n = take_reply_line(line, sizeof line);
    if (n < 0) {
        vinc_fail = 1;
        vinc_lost(what);
        return 0;
    }
    if (!reply_ok(line, n)) {
        suputs("\nvinc: ");
        suputs(what);
        suputs(" failed\n");
        return 0;
    }
    return 1;
}

uint8_t vinc_file_exists(const char *fname)
{
    char line[16];
    vinc_fail = 0;
    // A reply that came after its time ran out, or a message between the
    // last pass and now, is taken first so that replies stay in step.
    while (fifo1.count) vinc_prompt();
    vinc_send_cmd(0x01, fname);
    // The directory listing of one name: the name's line, then the prompt;
    // an error when there is no such file.
    uint8_t lines = 0;
    for (uint8_t i = 0; i < 4; i++) {
        int16_t n = take_reply_line(line, sizeof line);
        if (n < 0) {
            vinc_fail = 1;
            vinc_lost("to dir");
            return 0;
        }
        if (reply_ok(line, n)) return lines > 0;
        if (n == 2 && line[0] >= 'A' && line[0] <= 'Z' && line[1] >= 'A' && line[1] <= 'Z') return 0;
        if (n > 0) lines++;
    }
    return 0;
}

uint8_t vinc_create_file(const char *fname)
{
    vinc_send_cmd(0x09, fname);
    suputs("create file: ");
    uint8_t ok = vinc_take_reply("to open");
    suputs("\n");
    // Without the prompt the controller may hold the file open all the same;
    // left so, every later open would be refused.
    if (!ok) vinc_close_file(fname);
    return ok;
}

void vinc_byte_to_write(int32_t byte)
{
    u2putc(0x08);
    u2putc(0x20);
    vinc_put_dword(byte);
    u2putc(0x0D);
}

uint8_t vinc_close_file(const char *fname)
{
    // The close goes out even after a failed write, so the controller does
    // not keep the file open.
    vinc_fail = 0;
    vinc_send_cmd(0x0A, fname);
    suputs("close: ");
    uint8_t ok = vinc_take_reply("to close");
    suputs("\n");
    return ok;
}
