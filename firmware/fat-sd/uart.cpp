#include "uart.h"

#include "lpc2103.h"

void uinit()
{
    // The divisor latch shares its address with IER: keep the receive
    // interrupt off while the latch is open.
    uint32_t u0 = lpc_block(U0_BASE);
    uint32_t ier = LPC_REG(u0 + UART_IER);
    LPC_REG(u0 + UART_IER) = 0;
    PINSEL0 |= 5;
    LPC_REG(u0 + UART_FCR) = UFCR_ENABLE | UFCR_RX_RESET | UFCR_TX_RESET;
    LPC_REG(u0 + UART_LCR) = ULCR_DLAB | ULCR_8N1;
    LPC_REG(u0 + UART_DLL) = 32;
    LPC_REG(u0 + UART_DLM) = 0;
    LPC_REG(u0 + UART_LCR) = ULCR_8N1;
    LPC_REG(u0 + UART_IER) = ier;
}

void uputc(uint8_t c)
{
    while (!(U0LSR & ULSR_THRE)) {}
    U0THR = c;
}

uint8_t ugetc()
{
    while (!(U0LSR & ULSR_RDR)) {}
    return static_cast<uint8_t>(U0RBR);
}

// Timer 3 runs freely and restarts at every bit boundary, so the bits keep
// the timer's period whatever the code around them costs. A boundary sets
// the match flag; the edge is driven a fixed time after it: the poll finds
// the flag some cycles late, the counter says how many, and the rest of
// the fixed time is waited out exactly. From CONSOLE_IRQ_LEAD cycles
// before a boundary until its edge the interrupts are held off at the
// interrupt controller: a handler that started earlier has ended by the
// edge, one that asks later waits at most a few hundred cycles.
void suinit()
{
    uint32_t fio = lpc_block(FIO_BASE);
    LPC_REG(fio + FIO_SET) = 1u << PIN_CONSOLE;
    LPC_REG(fio + FIO_DIR) |= 1u << PIN_CONSOLE;
    uint32_t t3 = lpc_block(T3_BASE);
    LPC_REG(t3 + TIMER_TCR) = 2;
    LPC_REG(t3 + TIMER_PR) = 0;
    LPC_REG(t3 + TIMER_MR0) = CONSOLE_BIT_TICKS - 1;
    LPC_REG(t3 + TIMER_MCR) = 3;
    LPC_REG(t3 + TIMER_IR) = 1;
    LPC_REG(t3 + TIMER_TCR) = 1;
}

void wait()
{
    T3IR = 1;
    while (!(T3IR & 1)) {}
}

void wait_n(unsigned n)
{
    for (; n; n--) wait();
}

// Drives the console line CONSOLE_EDGE_DELAY cycles after the next bit
// boundary, the interrupts in `irqs` held off meanwhile. A start bit takes
// the boundary that ended the last stop bit when it is found in time, else
// restarts the timer: a boundary of its own, now.
static void su_edge(bool high, bool start, uint32_t irqs)
{
    // The same instructions drive either level: the register is picked
    // before the wait.
    uint32_t reg = FIOSET_ADDR + 4u * static_cast<uint32_t>(!high);
    while (!(T3IR & 1) && T3TC < CONSOLE_BIT_TICKS - 1 - CONSOLE_IRQ_LEAD) {}
    VICIntEnClr = irqs;
    while (!(T3IR & 1)) {}
    if (start && (T3TC + 1) % CONSOLE_BIT_TICKS >= CONSOLE_EDGE_DELAY / 2) {
        // Too late for that boundary: the start bit begins one of its own.
        T3TCR = 2;
        T3TCR = 1;
    }
    // One read, on one path for every edge, so that the wait below is
    // measured alike.
    uint32_t late = (T3TC + 1) % CONSOLE_BIT_TICKS;
    T3IR = 1;
    lpc_cycles(late < CONSOLE_EDGE_DELAY ? CONSOLE_EDGE_DELAY - late : 0);
    LPC_REG(reg) = 1u << PIN_CONSOLE;
    VICIntEnable = irqs;
}

// One character from the idle level (the pin may rest low as the medium
// lamp). Its stop bit ends at the next boundary's edge time, where the next
// character's start bit may begin. The last stop bit must have ended.
static void su_char(char c)
{
    uint8_t b = static_cast<uint8_t>(c);
    uint32_t irqs = VICIntEnable;
    FIOSET = 1u << PIN_CONSOLE;
    su_edge(false, true, irqs);
    for (int i = 0; i < 8; i++) {
        su_edge(b & 1, false, irqs);
        b >>= 1;
    }
    su_edge(true, false, irqs);
}

// Until the stop bit has lasted its bit time: nothing else may drive the
// pin low before.
static void su_done()
{
    while (!(T3IR & 1)) {}
    uint32_t late = (T3TC + 1) % CONSOLE_BIT_TICKS;
    lpc_cycles(late < CONSOLE_EDGE_DELAY ? CONSOLE_EDGE_DELAY - late : 0);
}

void suputc(char c)
{
    su_char(c);
    su_done();
}

void suputs(const char *s)
{
    if (!*s) return;
    while (*s) su_char(*s++);
    su_done();
}

char *fmt_decimal(char *dst, uint32_t v, uint8_t digits)
{
    char tmp[10];
    unsigned n = 0;
    do {
        // One division for both: the compiler calls it twice for / and %.
        uint32_t q = v / 10;
        tmp[n++] = static_cast<char>('0' + (v - q * 10));
        v = q;
    } while (v);
    while (n < digits && n < sizeof tmp) tmp[n++] = '0';
    while (n) *dst++ = tmp[--n];
    return dst;
}

void suputn(uint32_t v, uint8_t digits)
{
    char buf[11];
    char *end = fmt_decimal(buf, v, digits);
    *end = 0;
    suputs(buf);
}

void suputs3(const char *a, const char *b, const char *c)
{
    suputs(a);
    suputs(b);
    suputs(c);
}

void suputsn(const char *a, uint32_t n, const char *c)
{
    suputs(a);
    suputn(n, 1);
    suputs(c);
}
