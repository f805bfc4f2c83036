@ Pairs of segments that differ in one instruction's run-time cost, each
@ segment a block of its own between two MARK writes: a multiply by a small
@ and a large operand, a conditional load that runs and one that does not,
@ a conditional branch taken and not taken. PASS ends the run.

        .syntax unified
        .equ    DEV, 0xE0000000

        .include "vectors.inc"

reset:
        ldr     sp, =0x40001F00
        ldr     r4, =DEV
        mov     r1, #3

        @ 0, 1, 2: MUL by 5 (m = 1), by 0x12345678 (m = 4), by -256 (m = 1)
        mov     r2, #5
        bl      mark
        mul     r0, r1, r2
        bl      mark
        ldr     r2, =0x12345678
        bl      mark
        mul     r0, r1, r2
        bl      mark
        mvn     r2, #0xFF
        bl      mark
        mul     r0, r1, r2
        bl      mark

        @ 3, 4: SMULL and UMULL by 0xFFFFFF00: leading ones end only SMULL early
        bl      mark
        smull   r5, r6, r1, r2
        bl      mark
        bl      mark
        umull   r5, r6, r1, r2
        bl      mark

        @ 5, 6: LDR with its condition failing, then passing
        bl      mark
        cmp     r0, r0
        ldrne   r3, [sp]
        bl      mark
        bl      mark
        cmp     r0, r0
        ldreq   r3, [sp]
        bl      mark

        @ 7, 8: conditional branch not taken, then taken; both paths one B
        bl      mark
        cmp     r0, r0
        bne     1f
        b       2f
1:      b       2f
2:      bl      mark
        bl      mark
        cmp     r0, r0
        beq     1f
        b       2f
1:      b       2f
2:      bl      mark

        str     r0, [r4, #0x0C]         @ PASS: done
        b       .

mark:
        str     r0, [r4, #8]            @ MARK
        bx      lr
        .ltorg
