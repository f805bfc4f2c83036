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
        ldr     r0, =SCB_BASE
        mov     r2, #0xAA
        mov     r3, #0x55

        @ Peripheral clock = processor clock
        mov     r1, #0x11
        str     r1, [r0, #VPBDIV]

        @ PLL: multiplier 4, post-divider 2; enable, feed
        mov     r1, #0x23
        str     r1, [r0, #PLLCFG]
        mov     r1, #1
        str     r1, [r0, #PLLCON]
        str     r2, [r0, #PLLFEED]
        str     r3, [r0, #PLLFEED]

        @ Wait for lock, then connect, feed
1:      ldr     r1, [r0, #PLLSTAT]
        tst     r1, #PLLSTAT_PLOCK
        beq     1b
        mov     r1, #3
        str     r1, [r0, #PLLCON]
        str     r2, [r0, #PLLFEED]
        str     r3, [r0, #PLLFEED]

        @ Memory accelerator: MAMTIM may only change while the MAM is off
        mov     r1, #0
        str     r1, [r0, #MAMCR]
        mov     r1, #4
        str     r1, [r0, #MAMTIM]
        mov     r1, #2
        str     r1, [r0, #MAMCR]

        @ The region boundaries below, three and two words at a time
        adr     r4, regions

        @ Fill the whole stack region with the pattern (still in
        @ supervisor mode, no stack in use yet)
        ldmia   r4!, {r0, r1, r2}
2:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     2b

        @ One stack per mode, from the top of RAM down
        msr     cpsr_c, #(MODE_UND | I_BIT | F_BIT)
        ldr     sp, =__und_stack_top
        msr     cpsr_c, #(MODE_ABT | I_BIT | F_BIT)
        ldr     sp, =__abt_stack_top
        msr     cpsr_c, #(MODE_FIQ | I_BIT | F_BIT)
        ldr     sp, =__fiq_stack_top
        msr     cpsr_c, #(MODE_IRQ | I_BIT | F_BIT)
        ldr     sp, =__irq_stack_top
        msr     cpsr_c, #(MODE_SVC | I_BIT | F_BIT)
        ldr     sp, =__svc_stack_top
        msr     cpsr_c, #MODE_USR
        ldr     sp, =__usr_stack_top

        @ Initialised data from flash
        ldmia   r4!, {r0, r1, r2}
3:      cmp     r0, r1
        ldrlo   r3, [r2], #4
        strlo   r3, [r0], #4
        blo     3b

        @ Zero-initialised data. No constructors to run: the linker script
        @ refuses an image that has any.
        ldmia   r4, {r0, r1}
        mov     r2, #0
4:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     4b

        @ main (Thumb or ARM code by the address's bit 0) never returns
        ldr     r0, =main
        bx      r0
regions:
        .word   __stack_start, __stack_end, __stack_fill
        .word   __data_start, __data_end, __data_load
        .word   __bss_start, __bss_end
        .size   Reset_Handler, . - Reset_Handler
        .ltorg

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
