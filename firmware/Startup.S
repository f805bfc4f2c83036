@ LPC2103 vector table and reset code (ARM mode).
@ Stack sizes, the stack region and the data/bss symbols come from lpc2103.ld.

        .syntax unified
        .arm

@ Processor modes and the interrupt mask bits of CPSR
#define MODE_USR       0x10
#define MODE_FIQ       0x11
#define MODE_IRQ       0x12
#define MODE_SVC       0x13
#define MODE_ABT       0x17
#define MODE_UND       0x1B
#define I_BIT          0x80
#define F_BIT          0x40

@ System control block: offsets from its base
#define SCB_BASE       0xE01FC000
#define MAMCR          0x000
#define MAMTIM         0x004
#define PLLCON         0x080
#define PLLCFG         0x084
#define PLLSTAT        0x088
#define PLLFEED        0x08C
#define VPBDIV         0x100
#define PLLSTAT_PLOCK  (1 << 10)

@ ---------------------------------------------------------------------------
@ Vectors at 0. Each entry loads pc from the address table 0x20 bytes on.
@ The word at 0x14 is patched by tools/lpc-checksum.py so that the eight
@ words sum to 0, the boot loader's mark of valid code.
        .section .vectors, "ax", %progbits
        .global _vectors
_vectors:
        ldr     pc, [pc, #24]           @ 0x00 reset
        ldr     pc, [pc, #24]           @ 0x04 undefined instruction
        ldr     pc, [pc, #24]           @ 0x08 software interrupt
        ldr     pc, [pc, #24]           @ 0x0C prefetch abort
        ldr     pc, [pc, #24]           @ 0x10 data abort
        nop                             @ 0x14 checksum
        ldr     pc, [pc, #-0xFF0]       @ 0x18 IRQ: pc = VICVectAddr
        ldr     pc, [pc, #24]           @ 0x1C FIQ

        .word   Reset_Handler           @ 0x20
        .word   Undef_Handler
        .word   SWI_Handler
        .word   PAbt_Handler
        .word   DAbt_Handler
        .word   0
        .word   IRQ_Handler
        .word   FIQ_Handler

@ ---------------------------------------------------------------------------
        .text
        .global Reset_Handler
        .type   Reset_Handler, %function
Reset_Handler:
        adr     r4, startup
        ldr     r0, [r4], #6            @ the system control block

        @ Clocks and memory accelerator: a write per (register, value) pair
1:      ldrb    r2, [r4], #1
        ldrb    r3, [r4], #1
        str     r3, [r0, r2, lsl #2]
        cmp     r3, #0x55               @ after a feed, wait for lock
2:      ldreq   r2, [r0, #PLLSTAT]
        tsteq   r2, #PLLSTAT_PLOCK
        beq     2b
        cmp     r3, #2                  @ MAMCR = 2 is the last write
        bne     1b

        @ Zero-initialised data cleared, then the whole stack region filled
        @ with the pattern: (start, end, word) each
3:      ldmia   r4!, {r0, r1, r2}
4:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     4b
        cmp     r2, #0
        beq     3b

        @ One stack per mode, from the top of RAM (r1) down: (mode, size)
        @ each, user mode last (a size of 256 or more fails the link)
5:      ldrb    r2, [r4], #1
        ldrb    r3, [r4], #1
        msr     cpsr_c, r2
        mov     sp, r1
        sub     r1, r1, r3
        cmp     r2, #MODE_USR
        bne     5b

        @ Initialised data from flash. No constructors to run: the linker
        @ script refuses an image that has any.
        ldmia   r4, {r0, r1, r2, r5}
6:      cmp     r0, r1
        ldrlo   r3, [r2], #4
        strlo   r3, [r0], #4
        blo     6b

        @ main (Thumb or ARM code by the address's bit 0) never returns
        bx      r5

startup:
        .word   SCB_BASE
        .space  2                       @ the words below stay aligned
        @ Peripheral clock = processor clock; PLL multiplier 4, post-divider
        @ 2, enabled and fed, then (locked) connected and fed; MAMTIM may
        @ only change while the accelerator is off
        .byte   VPBDIV / 4, 0x11, PLLCFG / 4, 0x23
        .byte   PLLCON / 4, 1, PLLFEED / 4, 0xAA, PLLFEED / 4, 0x55
        .byte   PLLCON / 4, 3, PLLFEED / 4, 0xAA, PLLFEED / 4, 0x55
        .byte   MAMCR / 4, 0, MAMTIM / 4, 4, MAMCR / 4, 2
        .word   __bss_start, __bss_end, 0
        .word   __stack_start, __stack_end, __stack_fill
        .byte   MODE_UND | I_BIT | F_BIT, __und_stack_size
        .byte   MODE_ABT | I_BIT | F_BIT, __abt_stack_size
        .byte   MODE_FIQ | I_BIT | F_BIT, __fiq_stack_size
        .byte   MODE_IRQ | I_BIT | F_BIT, __irq_stack_size
        .byte   MODE_SVC | I_BIT | F_BIT, __svc_stack_size
        .byte   MODE_USR, 0
        .word   __data_start, __data_end, __data_load
        .word   main
        .size   Reset_Handler, . - Reset_Handler

@ ---------------------------------------------------------------------------
@ Exceptions the firmware does not handle stop it until the next reset.
@ IRQ_Handler is listed in the address table only: the IRQ vector enters
@ the interrupt controller's vector directly.
        .macro  stop_handler name
        .global \name
        .type   \name, %function
\name:
        b       \name
        .size   \name, . - \name
        .endm

        stop_handler Undef_Handler
        stop_handler SWI_Handler
        stop_handler PAbt_Handler
        stop_handler DAbt_Handler
        stop_handler IRQ_Handler
        stop_handler FIQ_Handler

        .end
