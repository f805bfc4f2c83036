#include "uart.h"

#include "lpc2103.h"

void uinit()
{
    // The divisor latch shares its address with IER: keep the receive
    // interrupt off while the latch is open.
    uint32_t ier = U0IER;
    U0IER = 0;
    PINSEL0 |= 5;
    U0FCR = UFCR_ENABLE | UFCR_RX_RESET | UFCR_TX_RESET;
    U0LCR = ULCR_DLAB | ULCR_8N1;
    U0DLL = 32;
    U0DLM = 0;
    U0LCR = ULCR_8N1;
    U0IER = ier;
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

void suinit()
{
    FIOSET = 1u << PIN_CONSOLE;
    FIODIR |= 1u << PIN_CONSOLE;
    T3TCR = 2;
    T3PR = 0;
    T3MR0 = CONSOLE_BIT_MATCH;
    T3MCR = 7;
    T3TC = 0;
    T3TCR = 0;
}

void wait()
{
    uint32_t ir;
    T3TCR = 1;
    while ((ir = T3IR) == 0) {}
    T3IR = ir | 1;
}

void wait_n(uint16_t n)
{
    while (n--) wait();
}

void suputc(char c)
{
    uint8_t b = static_cast<uint8_t>(c);
    FIOCLR = 1u << PIN_CONSOLE;
    wait();
    for (int i = 0; i < 8; i++) {
        if (b & 1) FIOSET = 1u << PIN_CONSOLE;
        else FIOCLR = 1u << PIN_CONSOLE;
        b >>= 1;
        wait();
    }
    FIOSET = 1u << PIN_CONSOLE;
    wait();
}

void suputs(const char *s)
{
    while (*s) suputc(*s++);
}

char *fmt_decimal(char *dst, uint32_t v, uint8_t digits)
{
    char tmp[10];
    uint8_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n < digits && n < sizeof tmp) tmp[n++] = '0';
    while (n) *dst++ = tmp[--n];
    return dst;
}

void suputn(uint32_t v, uint8_t digits)
{
    char buf[10];
    char *end = fmt_decimal(buf, v, digits);
    for (char *p = buf; p < end; p++) suputc(*p);
}
