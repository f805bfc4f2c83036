// LPC2103 register names. Each name is an lvalue-like register: on the ARM
// build a volatile word at its address, on the host build a proxy into the
// virtual board (see regaccess.h of the build's seam directory).
#pragma once
#include <stdint.h>
#include "regaccess.h"

#define BIT(n) (1u << (n))

// System control block
#define MAMCR      LPC_REG(0xE01FC000u)
#define MAMTIM     LPC_REG(0xE01FC004u)
#define PLLCON     LPC_REG(0xE01FC080u)
#define PLLCFG     LPC_REG(0xE01FC084u)
#define PLLSTAT    LPC_REG(0xE01FC088u)
#define PLLFEED    LPC_REG(0xE01FC08Cu)
#define VPBDIV     LPC_REG(0xE01FC100u)
#define SCS        LPC_REG(0xE01FC1A0u)

// Pin connect block
#define PINSEL_BASE 0xE002C000u  // PINSEL0 at offset 0, PINSEL1 at 4
#define PINSEL0    LPC_REG(0xE002C000u)
#define PINSEL1    LPC_REG(0xE002C004u)

// Fast GPIO, port 0
#define FIO_BASE   0x3FFFC000u
#define FIO_DIR    0x00u   // offsets from FIO_BASE
#define FIO_PIN    0x14u
#define FIO_SET    0x18u
#define FIO_CLR    0x1Cu
#define FIODIR     LPC_REG(0x3FFFC000u)
#define FIOMASK    LPC_REG(0x3FFFC010u)
#define FIOPIN     LPC_REG(0x3FFFC014u)
#define FIOSET_ADDR 0x3FFFC018u
#define FIOCLR_ADDR 0x3FFFC01Cu   // FIOSET_ADDR + 4
#define FIOSET     LPC_REG(FIOSET_ADDR)
#define FIOCLR     LPC_REG(FIOCLR_ADDR)

// UART0 (instrument link)
#define U0_BASE    0xE000C000u
#define U0RBR      LPC_REG(0xE000C000u)
#define U0THR      LPC_REG(0xE000C000u)
#define U0DLL      LPC_REG(0xE000C000u)
#define U0IER      LPC_REG(0xE000C004u)
#define U0DLM      LPC_REG(0xE000C004u)
#define U0IIR      LPC_REG(0xE000C008u)
#define U0FCR      LPC_REG(0xE000C008u)
#define U0LCR      LPC_REG(0xE000C00Cu)
#define U0LSR      LPC_REG(0xE000C014u)

// UART1 (USB host controller), with modem control for RTS/CTS
#define U1_BASE    0xE0010000u
#define U1RBR      LPC_REG(0xE0010000u)
#define U1THR      LPC_REG(0xE0010000u)
#define U1DLL      LPC_REG(0xE0010000u)
#define U1IER      LPC_REG(0xE0010004u)
#define U1DLM      LPC_REG(0xE0010004u)
#define U1IIR      LPC_REG(0xE0010008u)
#define U1FCR      LPC_REG(0xE0010008u)
#define U1LCR      LPC_REG(0xE001000Cu)
#define U1MCR      LPC_REG(0xE0010010u)
#define U1LSR      LPC_REG(0xE0010014u)
#define U1MSR      LPC_REG(0xE0010018u)

// Timer 2 (10 ms tick) and timer 3 (console bit time), 16-bit timers
#define T2_BASE    0xE0070000u
#define T2IR       LPC_REG(0xE0070000u)
#define T2TCR      LPC_REG(0xE0070004u)
#define T2TC       LPC_REG(0xE0070008u)
#define T2PR       LPC_REG(0xE007000Cu)
#define T2MCR      LPC_REG(0xE0070014u)
#define T2MR0      LPC_REG(0xE0070018u)
#define T3_BASE    0xE0074000u
#define T3IR       LPC_REG(0xE0074000u)
#define T3TCR      LPC_REG(0xE0074004u)
#define T3TC       LPC_REG(0xE0074008u)
#define T3PR       LPC_REG(0xE007400Cu)
#define T3MCR      LPC_REG(0xE0074014u)
#define T3MR0      LPC_REG(0xE0074018u)

// SSP (SD card)
#define SSP_BASE   0xE0068000u
#define SSP_CR0    0x00u   // offsets from SSP_BASE
#define SSP_CR1    0x04u
#define SSP_DR     0x08u
#define SSP_SR     0x0Cu
#define SSP_CPSR   0x10u
#define SSPCR0     LPC_REG(0xE0068000u)
#define SSPCR1     LPC_REG(0xE0068004u)
#define SSPDR      LPC_REG(0xE0068008u)
#define SSPSR      LPC_REG(0xE006800Cu)
#define SSPCPSR    LPC_REG(0xE0068010u)
#define SSPRIS     LPC_REG(0xE0068018u)

// Real-time clock; the word at offset 0x44 is battery-backed and keeps the
// file counter
#define RTC_BASE   0xE0024000u
#define RTC_CCR_ADDR   0xE0024008u
#define RTC_CCR    LPC_REG(RTC_CCR_ADDR)
#define RTC_SEC_ADDR   0xE0024020u
#define RTC_MIN_ADDR   0xE0024024u
#define RTC_HOUR_ADDR  0xE0024028u
#define RTC_DOM_ADDR   0xE002402Cu
#define RTC_MONTH_ADDR 0xE0024038u
#define RTC_YEAR_ADDR  0xE002403Cu
#define RTC_SEC    LPC_REG(RTC_SEC_ADDR)
#define RTC_MIN    LPC_REG(RTC_MIN_ADDR)
#define RTC_HOUR   LPC_REG(RTC_HOUR_ADDR)
#define RTC_DOM    LPC_REG(RTC_DOM_ADDR)
#define RTC_MONTH  LPC_REG(RTC_MONTH_ADDR)
#define RTC_YEAR   LPC_REG(RTC_YEAR_ADDR)
#define RTC_FILECNT LPC_REG(0xE0024044u)

// Vectored interrupt controller
#define VIC_BASE       0xFFFFF000u
#define VICIRQStatus   LPC_REG(0xFFFFF000u)
#define VICIntSelect   LPC_REG(0xFFFFF00Cu)
#define VICIntEnable   LPC_REG(0xFFFFF010u)
#define VICIntEnClr    LPC_REG(0xFFFFF014u)
#define VICVectAddr    LPC_REG(0xFFFFF030u)
#define VICDefVectAddr LPC_REG(0xFFFFF034u)
#define VICVectAddr0   LPC_REG(0xFFFFF100u)
#define VICVectAddr1   LPC_REG(0xFFFFF104u)
#define VICVectAddr2   LPC_REG(0xFFFFF108u)
#define VICVectCntl0   LPC_REG(0xFFFFF200u)
#define VICVectCntl1   LPC_REG(0xFFFFF204u)
#define VICVectCntl2   LPC_REG(0xFFFFF208u)

// Register offsets from a UART's base (both UARTs)
#define UART_RBR     0x00u
#define UART_DLL     0x00u
#define UART_IER     0x04u
#define UART_DLM     0x04u
#define UART_IIR     0x08u
#define UART_FCR     0x08u
#define UART_LCR     0x0Cu
#define UART_MCR     0x10u
#define UART_LSR     0x14u

// Register offsets from a timer's base
#define TIMER_IR     0x00u
#define TIMER_TCR    0x04u
#define TIMER_PR     0x0Cu
#define TIMER_MCR    0x14u
#define TIMER_MR0    0x18u

// Register offsets from VIC_BASE
#define VIC_INTSELECT   0x00Cu
#define VIC_INTENABLE   0x010u
#define VIC_INTENCLR    0x014u
#define VIC_DEFVECTADDR 0x034u
#define VIC_VECTADDR(n) (0x100u + 4u * (n))
#define VIC_VECTCNTL(n) (0x200u + 4u * (n))

// A value the optimiser cannot see through: it stays in a register as it
// is, neither folded into the code that uses it nor followed back to how
// it came about (which would copy that code once per way).
template <typename T> static inline T lpc_opaque(T v)
{
    __asm__("" : "+r"(v));
    return v;
}

// A block's base address that the compiler cannot fold into each register's
// address: a function writing several registers of the block loads one
// literal and reaches them by offsets, LPC_REG(base + offset).
static inline uint32_t lpc_block(uint32_t base) { return lpc_opaque(base); }

// UART register bits (both UARTs)
#define UIER_RBR     0x01u  // receive data available interrupt
#define UIIR_PENDING 0x01u  // 1: no interrupt pending
#define UIIR_RDA     0x04u  // receive data available
#define UFCR_ENABLE  0x01u
#define UFCR_RX_RESET 0x02u
#define UFCR_TX_RESET 0x04u
#define ULCR_8N1     0x03u  // 8 data bits, no parity, 1 stop bit
#define ULCR_DLAB    0x80u  // divisor latch access
#define ULSR_RDR     0x01u  // receive data ready
#define ULSR_OE      0x02u  // overrun
#define ULSR_FE      0x08u  // framing error
#define ULSR_THRE    0x20u  // transmit holding register empty
#define ULSR_TEMT    0x40u  // transmitter empty
#define UMCR_RTS     0x02u
#define UMCR_RTS_EN  0x40u  // automatic RTS
#define UMCR_CTS_EN  0x80u  // automatic CTS
#define UMSR_CTS     0x10u

// Timer bits
#define TIR_MR0      0x01u  // match 0 interrupt flag
#define TTCR_ENABLE  0x01u
#define TTCR_RESET   0x02u
#define TMCR_MR0I    0x01u  // interrupt on match 0
#define TMCR_MR0R    0x02u  // reset on match 0
#define TMCR_MR0S    0x04u  // stop on match 0

// SSP bits
#define SSPCR0_DSS_8 0x07u  // 8-bit frames (SPI frame format: 0)
#define SSPCR0_DSS_16 0x0Fu // 16-bit frames
#define SSPCR0_CPOL  0x40u
#define SSPCR0_CPHA  0x80u
#define SSPCR0_SCR(n) ((uint32_t)(n) << 8)  // bit clock PCLK / (CPSDVSR * (n + 1))
#define SSPCR1_SSE   0x02u  // enable
#define SSPSR_TFE    0x01u  // transmit FIFO empty
#define SSPSR_TNF    0x02u  // transmit FIFO not full
#define SSPSR_RNE    0x04u  // receive FIFO not empty
#define SSPSR_RFF    0x08u  // receive FIFO full
#define SSPSR_BSY    0x10u  // busy
#define SSPRIS_RXRIS 0x04u  // receive FIFO at least half full
#define SSP_FIFO_DEPTH 8    // frames in each FIFO

// PLL, memory accelerator, system control
#define PLLCON_PLLE  0x01u  // enable
#define PLLCON_PLLC  0x02u  // connect
#define PLLSTAT_PLOCK (1u << 10)
#define PLLFEED_1    0xAAu
#define PLLFEED_2    0x55u
#define MAMCR_OFF    0u
#define MAMCR_FULL   2u
#define SCS_GPIO0M   0x01u  // port 0 on the fast GPIO
#define RTC_CCR_CLKEN 0x01u
#define RTC_CCR_CLKSRC 0x10u  // clocked from the 32 kHz oscillator

// Vectored interrupt controller bits
#define VIC_VECT_ENABLE 0x20u  // VICVectCntl: slot in use
#define VIC_ALL      0xFFFFFFFFu

// Interrupt sources
#define VIC_UART0  6
#define VIC_UART1  7
#define VIC_TIMER2 26

// Port 0 pins
#define PIN_CARD_CS   21
#define PIN_CONSOLE   16
#define PIN_LAMP_ERR  17
#define PIN_LAMP_ACT  18
#define PIN_VINC_RST  25
#define PIN_VINC_PROG 26
#define PIN_VINC_P05  5
#define PIN_CARD_DET  28
#define PIN_BUTTON1   31
#define PIN_BUTTON2   29
#define PIN_BUTTON3   30
