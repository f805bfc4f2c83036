#include "vinc.h"

#include "fifo.h"
#include "lpc2103.h"
#include "main.h"
#include "uart.h"

uint8_t vinc_fail = 0;

// 1 once bring-up has reached the short command set at 921600 bit/s.
static uint8_t vinc_up = 0;
// A stick reported while bring-up runs (vinc_status is set at its end).
static uint8_t up_stick = 0;

// Ticks of CTS hold left for the current 512 bytes, and the bytes sent in
// them.
static uint16_t cts_left = VINC_CTS_TICKS;
static uint16_t cts_bytes = 0;

static void cts_renew()
{
    cts_left = VINC_CTS_TICKS;
    cts_bytes = 0;
}

// One byte to the controller; 0 when it held CTS past what is left.
static uint8_t put_byte(uint8_t c)
{
    uint32_t start = tick_count;
    while (!(U1LSR & ULSR_THRE)) {
        if (static_cast<uint32_t>(tick_count - start) > cts_left) return 0;
        lpc_idle();
    }
    uint32_t waited = tick_count - start;
    cts_left = waited >= cts_left ? 0 : static_cast<uint16_t>(cts_left - waited);
    U1THR = c;
    if (++cts_bytes == 512) cts_renew();
    return 1;
}

static uint8_t bring_up();

// The controller stopped taking bytes or answering in the middle of a file:
// it may still be counting data, so it is reset and brought up again, and
// the rest of the file is dropped.
static void cut_file()
{
    vinc_fail = 1;
    if (!vinc_up) return;
    suputs("\nvinc: resetting the controller\n");
    bring_up();
    vinc_fail = 1;
}

static const char held_cts[] = "\nvinc: controller held CTS for 10 s\n";

void u2putc(uint8_t c)
{
    if (vinc_fail) return;
    if (put_byte(c)) return;
    suputs(held_cts);
    cut_file();
}

void u2puts(const uint8_t *s)
{
    while (*s) u2putc(*s++);
}

uint8_t u2getc()
{
    while (!(U1LSR & ULSR_RDR)) {}
    return static_cast<uint8_t>(U1RBR);
}

void vinc_put_dword(int32_t data)
{
    uint32_t d = static_cast<uint32_t>(data);
    for (int shift = 24; shift >= 0; shift -= 8) u2putc(static_cast<uint8_t>(d >> shift));
}

// ------------------------------------------------------------- replies

// One reply byte, echoed; -1 when none came within `ticks`.
static int take_echo(unsigned ticks)
{
    int16_t c = fifo_get_timeout(&fifo1, ticks);
    if (c >= 0) suputc(static_cast<char>(c));
    return c;
}

// A line up to its carriage return, echoed. `c0` is its first byte when the
// caller took it already, else -1 and the first byte may take `first`
// ticks. At most max - 1 bytes are kept, zero-terminated. Returns the
// length, -1 on silence or a line without end.
static int take_line(char *line, unsigned max, int c0, unsigned first)
{
    unsigned n = 0;
    int c;
    if (c0 >= 0) {
        c = c0;
        suputc(static_cast<char>(c));
    } else {
        c = take_echo(first);
    }
    for (unsigned guard = 0; guard < 80; guard++) {
        if (c < 0) break;
        if (c == 0x0D) {
            line[n] = 0;
            return static_cast<int>(n);
        }
        if (n + 1 < max) line[n++] = static_cast<char>(c);
        c = take_echo(VINC_REPLY_TICKS);
    }
    line[n] = 0;
    return -1;
}

static uint8_t starts(const char *s, const char *p)
{
    while (*p)
        if (*s++ != *p++) return 0;
    return 1;
}

// The prompt in either command set.
static uint8_t is_prompt(const char *l)
{
    if (starts(l, "D:\\")) l += 3;
    return l[0] == '>' && !l[1];
}

#define LINE_OTHER   0
#define LINE_DETECT  1
#define LINE_REMOVED 2

// "Device Detected P2" and "Device Removed P2", or DD2 and DR2 once short
// commands are on.
static uint8_t kind_of(const char *l)
{
    char k = starts(l, "Device ") ? l[7] : (l[0] == 'D' && l[2] >= '0' && l[2] <= '9') ? l[1] : 0;
    return k == 'D' ? LINE_DETECT : k == 'R' ? LINE_REMOVED : LINE_OTHER;
}

static void stick_seen(uint8_t present)
{
    if (!vinc_up) {
        up_stick = present;
        if (present) suputs("\nmode=1\n");
        return;
    }
    if (present) {
        if (vinc_status == VINC_INIT) suputs("vinc_status: INIT -> READY\n");
        vinc_status = VINC_READY;
    } else {
        vinc_status = VINC_REMOVED;
        suputs("\nvinc: stick removed\n");
    }
}

// Takes a stick message whose first line is `l`: a detection text runs up
// to its own prompt. Returns 0 when `l` is no stick message.
static uint8_t stick_message(const char *l)
{
    uint8_t k = kind_of(l);
    if (k == LINE_OTHER) return 0;
    if (k == LINE_DETECT) {
        char rest[20];
        for (unsigned i = 0; i < 4; i++)
            if (take_line(rest, sizeof rest, -1, VINC_REPLY_TICKS) < 0 || is_prompt(rest)) break;
    }
    stick_seen(k == LINE_DETECT);
    return 1;
}

// The reply to a command: its first line that is no stick message. The
// first byte may take `first` ticks. Returns its length, -1 on silence.
static int take_reply_line(char *line, unsigned max, unsigned first)
{
    for (unsigned i = 0; i < 8; i++) {
        int n = take_line(line, max, -1, first);
        if (n < 0) return -1;
        if (!stick_message(line)) return n;
    }
    return -1;
}

static void vinc_lost(const char *where)
{
    suputs3("\nvinc: no answer ", where, "\n");
}

// A prompt as the reply; -1 on silence, 0 on another reply.
static int take_prompt(unsigned first)
{
    char line[20];
    int n = take_reply_line(line, sizeof line, first);
    if (n < 0) return -1;
    return is_prompt(line);
}

// -------------------------------------------------------------- bring-up

// Divisor change with the receive interrupt masked: IER and DLM share an
// address while the latch is open.
static void u1_set_divisor(uint16_t dl)
{
    uint32_t u1 = lpc_block(U1_BASE);
    LPC_REG(u1 + UART_IER) = 0;
    LPC_REG(u1 + UART_LCR) = ULCR_DLAB | ULCR_8N1;
    LPC_REG(u1 + UART_DLL) = dl & 0xFF;
    LPC_REG(u1 + UART_DLM) = dl >> 8;
    LPC_REG(u1 + UART_LCR) = ULCR_8N1;
    LPC_REG(u1 + UART_IER) = UIER_RBR;
}

void u1_init(uint16_t dl)
{
    PINSEL0 |= 0x550000u;
    uint32_t u1 = lpc_block(U1_BASE);
    LPC_REG(u1 + UART_IER) = 0;
    LPC_REG(u1 + UART_FCR) = UFCR_ENABLE | UFCR_RX_RESET | UFCR_TX_RESET;
    LPC_REG(u1 + UART_LCR) = ULCR_DLAB | ULCR_8N1;
    LPC_REG(u1 + UART_MCR) = UMCR_CTS_EN | UMCR_RTS_EN | UMCR_RTS;
    LPC_REG(u1 + UART_DLL) = dl & 0xFF;
    LPC_REG(u1 + UART_DLM) = dl >> 8;
    LPC_REG(u1 + UART_LCR) = ULCR_8N1;
}

static uint8_t up_failed(const char *where)
{
    if (where) vinc_lost(where);
    else suputs(held_cts);
    suputs("vinc: controller did not come up: USB stick out of use\n");
    vinc_status = VINC_INIT;
    return 0;
}

static uint8_t bring_up()
{
    char line[28];
    vinc_up = 0;
    up_stick = 0;
    cts_renew();
    u1_init(384);
    LPC_REG(lpc_block(U1_BASE) + UART_IER) = UIER_RBR;

    uint32_t fio = lpc_block(FIO_BASE);
    LPC_REG(fio + FIO_DIR) |= BIT(PIN_VINC_RST) | BIT(PIN_VINC_PROG);
    LPC_REG(fio + FIO_SET) = BIT(PIN_VINC_PROG);

    wait_n(2152);
    LPC_REG(fio + FIO_CLR) = BIT(PIN_VINC_RST);
    wait_n(21520);
    // Whatever came before the reset (boot loader replies, a sign-on at
    // another rate) is not the new sign-on.
    fifo_flush(&fifo1);
    LPC_REG(fio + FIO_SET) = BIT(PIN_VINC_RST);

    if (take_line(line, sizeof line, -1, VINC_REPLY_TICKS) < 0) return up_failed("after reset");

    // The start-up window: a stick present at reset is reported in it.
    for (unsigned attempt = 0; attempt < 250 && !up_stick; attempt++) {
        int16_t c = fifo_get_nowait(&fifo1);
        if (c < 0) {
            wait_n(1152);
            continue;
        }
        if (take_line(line, sizeof line, c, VINC_REPLY_TICKS) < 0) return up_failed("in detection");
        stick_message(line);
    }

    // The short command set, the rate command and the new rate, each
    // answered with a prompt.
    static const uint8_t cmds[] = {'S', 'C', 'S', 0x0D, 0x14, 0x20, 0x03, 0x80, 0x00, 0x0D};
    static const char *const where[] = {"to SCS", "to the rate command", "at 921600"};
    const uint8_t *cmd = cmds;
    for (unsigned i = 0; i < 3; i++) {
        if (i < 2) {
            uint8_t c;
            do {
                c = *cmd++;
                if (!put_byte(c)) return up_failed(0);
            } while (c != 0x0D);
        } else {
            u1_set_divisor(4);
        }
        if (take_prompt(VINC_REPLY_TICKS) != 1) return up_failed(where[i]);
    }

    vinc_up = 1;
    vinc_status = up_stick ? VINC_READY : VINC_INIT;
    if (up_stick) suputs("\nvinc_status = READY\n");
    return 1;
}

void vinc_init_i()
{
    vinc_fail = 0;
    bring_up();
}

// ------------------------------------------------------ unsolicited messages

uint8_t vinc_prompt()
{
    int16_t c = fifo_get_nowait(&fifo1);
    if (c < 0) return 0;
    if (!vinc_up) {
        suputc(static_cast<char>(c));
        return 0;
    }
    char line[20];
    if (take_line(line, sizeof line, c, VINC_REPLY_TICKS) < 0) vinc_lost("in a message");
    else stick_message(line);
    return 0;
}

void vinc_take_detect() { vinc_prompt(); }

// ------------------------------------------------------------ file operations

static uint8_t send_cmd(uint8_t cmd, const char *arg)
{
    u2putc(cmd);
    if (arg) {
        u2putc(0x20);
        u2puts(reinterpret_cast<const uint8_t *>(arg));
    }
    u2putc(0x0D);
    return !vinc_fail;
}

uint8_t vinc_take_reply(const char *what)
{
    if (vinc_fail) return 0;
    int r = take_prompt(VINC_CTS_TICKS);
    if (r < 0) {
        vinc_lost(what);
        cut_file();
        return 0;
    }
    if (!r) {
        suputs3("\nvinc: ", what, " failed\n");
    }
    return static_cast<uint8_t>(r);
}

static uint8_t same_name(const char *a, const char *b)
{
    for (; *a || *b; a++, b++) {
        char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 32) : *a;
        char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
        if (x != y) return 0;
    }
    return 1;
}

uint8_t vinc_file_exists(const char *fname)
{
    char line[20];
    vinc_fail = 0;
    // A reply that came after its time ran out, or a message between the
    // last pass and now, is taken first so that replies stay in step.
    while (fifo1.count) vinc_prompt();
    if (!send_cmd(0x01, fname)) return 0;
    // The listing of one name is the name, a space, its size in four bytes
    // (any values, CR among them) and CR, then the prompt; an error when
    // there is no such file.
    for (unsigned i = 0; i < 8; i++) {
        unsigned n = 0;
        int c = take_echo(VINC_CTS_TICKS);
        while (c >= 0 && c != 0x0D && c != ' ' && n + 1 < static_cast<int>(sizeof line)) {
            line[n++] = static_cast<char>(c);
            c = take_echo(VINC_REPLY_TICKS);
        }
        line[n] = 0;
        if (c == ' ' && same_name(line, fname)) {
            // The four size bytes, then CR.
            for (unsigned k = 0; k < 5 && c >= 0; k++) c = take_echo(VINC_REPLY_TICKS);
            if (c == 0x0D && take_prompt(VINC_REPLY_TICKS) >= 0) return 1;
            c = -1;
        } else if (c >= 0 && c != 0x0D) {
            // Not the listing: the rest of the line.
            if (n + 1 < static_cast<int>(sizeof line)) line[n++] = static_cast<char>(c);
            c = take_line(line + n, sizeof line - n, -1, VINC_REPLY_TICKS) < 0 ? -1 : 0x0D;
        }
        if (c < 0) {
            vinc_lost("to dir");
            cut_file();
            return 0;
        }
        if (stick_message(line)) continue;
        // The prompt alone or an error: no such file.
        return 0;
    }
    return 0;
}

uint8_t vinc_create_file(const char *fname)
{
    if (!send_cmd(0x09, fname)) return 0;
    suputs("create file: ");
    uint8_t ok = vinc_take_reply("to open");
    suputs("\n");
    // Refused: the controller may hold the file open all the same; left so,
    // every later open would be refused.
    if (!ok && !vinc_fail) vinc_close_file(fname);
    return ok;
}

void vinc_byte_to_write(int32_t byte)
{
    u2putc(0x08);
    u2putc(0x20);
    vinc_put_dword(byte);
    u2putc(0x0D);
    // The controller writes the stick a sector at a time from here on.
    cts_renew();
}

uint8_t vinc_close_file(const char *fname)
{
    uint8_t ok = 0;
    // send_cmd sends nothing once the file is cut.
    if (send_cmd(0x0A, fname)) {
        suputs("close: ");
        ok = vinc_take_reply("to close");
        suputs("\n");
    }
    if (vinc_fail) {
        // The controller was reset with the file open: what reached the
        // stick stays, the rest is missing.
        suputs3("\nvinc: ", fname, " is incomplete\n");
    }
    vinc_fail = 0;
    return ok;
}
