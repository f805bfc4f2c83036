@ The image's memset (firmware/lpc2103/arm/memset.S) at every start offset
@ within a word, with lengths 0 to 13 and 61: each case fills a buffer whose
@ other bytes hold a guard value, then checks every byte and the returned
@ pointer. A mismatch writes FAIL with offset * 256 + length; PASS 1 ends.

        .syntax unified
        .equ    DEV, 0xE0000000
        .equ    BUF, 0x40000100
        .equ    SIZE, 80
        .equ    FILL, 0xC3
        .equ    GUARD, 0x5A

        .include "vectors.inc"

reset:
        ldr     sp, =0x40001F00
        ldr     r4, =DEV
        mov     r5, #0                  @ start offset
next_length:
        mov     r6, #0                  @ index into lengths
length_loop:
        ldr     r0, =lengths
        ldrb    r7, [r0, r6]
        cmp     r7, #0xFF
        beq     next_offset
        ldr     r0, =BUF
        mov     r1, #GUARD
        mov     r2, #0
1:      strb    r1, [r0, r2]
        add     r2, r2, #1
        cmp     r2, #SIZE
        blo     1b
        ldr     r8, =BUF + 4
        add     r8, r8, r5
        mov     r0, r8
        ldr     r1, =0x100 + FILL       @ only the low byte counts
        mov     r2, r7
        bl      memset
        cmp     r0, r8
        bne     fail
        ldr     r0, =BUF
        mov     r2, #0
2:      ldrb    r1, [r0, r2]
        sub     r3, r2, #4
        sub     r3, r3, r5              @ index within the fill (unsigned)
        cmp     r3, r7
        movlo   r9, #FILL
        movhs   r9, #GUARD
        cmp     r1, r9
        bne     fail
        add     r2, r2, #1
        cmp     r2, #SIZE
        blo     2b
        add     r6, r6, #1
        b       length_loop
next_offset:
        add     r5, r5, #1
        cmp     r5, #4
        blo     next_length
        mov     r0, #1
        str     r0, [r4, #0x0C]
        b       .
fail:
        add     r0, r7, r5, lsl #8
        str     r0, [r4, #0x04]
        b       .
        .ltorg
lengths:
        .byte   0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 61, 0xFF
