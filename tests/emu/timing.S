@ Waits of each kind the emulator may fast-forward, each followed by a MARK
@ write that stamps the time: a counted delay loop, a poll of a status
@ register, a two-block poll of a status register, and a RAM word that an
@ interrupt handler sets. PASS ends the run.

        .syntax unified
        .equ    DEV, 0xE0000000
        .equ    VIC, 0xFFFFF000

        .section .vectors, "ax", %progbits
        .arm
        .global _start
_start:
        b       reset
        b       .
        b       .
        b       .
        b       .
        nop
        ldr     pc, [pc, #-0xFF0]
        b       .

        .text
        .arm
reset:
        msr     cpsr_c, #0xD2
        ldr     sp, =0x40002000
        msr     cpsr_c, #0xD3
        ldr     sp, =0x40001F00
        ldr     r4, =DEV
        ldr     r5, =VIC
        ldr     r0, =handler
        str     r0, [r5, #0x100]
        mov     r0, #0x21
        str     r0, [r5, #0x200]
        mov     r0, #2
        str     r0, [r5, #0x10]
        msr     cpsr_c, #0x10
        ldr     sp, =0x40001E00

        str     r0, [r4, #8]            @ MARK 0
        ldr     r3, =5000
1:      subs    r3, r3, #1
        bne     1b
        str     r0, [r4, #8]            @ MARK 1: after 5000 passes

1:      ldr     r1, [r4, #0x14]         @ FLAG
        cmp     r1, #0
        beq     1b
        str     r0, [r4, #8]            @ MARK 2: flag seen

        ldr     r6, =ram_flag
2:      ldr     r1, [r4, #0x14]         @ block 1: FLAG, set by now
        cmp     r1, #0
        beq     4f
        ldr     r1, [r6]                @ block 2: RAM word set by the handler
        cmp     r1, #0
        beq     2b
4:      str     r0, [r4, #8]            @ MARK 3: the handler has run

        str     r0, [r4, #0x0C]         @ PASS: done
        b       .

handler:
        push    {r0, r1}
        ldr     r0, =ram_flag
        mov     r1, #1
        str     r1, [r0]
        ldr     r0, =DEV
        str     r1, [r0]                @ ACK
        ldr     r0, =VIC
        str     r1, [r0, #0x30]
        pop     {r0, r1}
        subs    pc, lr, #4
        .ltorg

        .bss
ram_flag:
        .space  4
