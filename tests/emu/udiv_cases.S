@ The image's division (firmware/lpc2103/arm/udiv.S) on a table of
@ dividends and divisors with their quotient and remainder: ends of the
@ range, equal and adjacent values, powers of two, the digits and sector
@ counts the firmware divides out. __aeabi_uidivmod must give both,
@ __aeabi_uidiv the quotient; a mismatch writes FAIL with the case's
@ number, PASS 1 ends.

        .syntax unified
        .equ    DEV, 0xE0000000

        .include "vectors.inc"

reset:
        ldr     sp, =0x40001F00
        ldr     r4, =DEV
        ldr     r5, =cases
        mov     r6, #0                  @ case number
next:
        ldmia   r5!, {r7, r8, r9, r10}  @ n, d, quotient, remainder
        cmp     r8, #0xFFFFFFFF
        beq     done
        mov     r0, r7
        mov     r1, r8
        bl      __aeabi_uidivmod
        cmp     r0, r9
        bne     fail
        cmp     r1, r10
        bne     fail
        mov     r0, r7
        mov     r1, r8
        bl      __aeabi_uidiv
        cmp     r0, r9
        bne     fail
        add     r6, r6, #1
        b       next
done:
        mov     r0, #1
        str     r0, [r4, #0x0C]
        b       .
fail:
        str     r6, [r4, #0x04]
        b       .
        .ltorg
cases:
        .word   0, 1, 0, 0
        .word   1, 1, 1, 0
        .word   5, 7, 0, 5
        .word   7, 7, 1, 0
        .word   8, 7, 1, 1
        .word   255, 100, 2, 55
        .word   255, 10, 25, 5
        .word   9, 10, 0, 9
        .word   9999999, 10, 999999, 9
        .word   10000000, 10000000, 1, 0
        .word   4294967295, 10, 429496729, 5
        .word   4294967295, 1, 4294967295, 0
        .word   4294967295, 4294967295, 1, 0
        .word   4294967294, 4294967295, 0, 4294967294
        .word   4294967295, 2147483648, 1, 2147483647
        .word   2147483648, 2147483649, 0, 2147483648
        .word   2147483648, 3, 715827882, 2
        .word   600000, 64, 9375, 0
        .word   4096, 128, 32, 0
        .word   1000, 255, 3, 235
        .word   123456789, 65536, 1883, 52501
        .word   5, 0, 0, 5              @ divisor 0: quotient 0
        .word   0, 0xFFFFFFFF, 0, 0     @ end
