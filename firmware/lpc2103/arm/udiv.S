@ Unsigned 32-bit division in Thumb code, in place of the C library's ARM
@ routine (284 bytes and a state change each way): the divisor is shifted
@ up to the dividend, then one quotient bit is taken per step on the way
@ down, so a small quotient (a digit, a sector count) takes few steps.
@ __aeabi_uidivmod(n, d): quotient in r0, remainder in r1; __aeabi_uidiv
@ and __udivsi3 the quotient. A divisor of 0 gives 0, as the library's.

        .syntax unified
        .thumb
        .text
        .global __aeabi_uidivmod
        .global __aeabi_uidiv
        .global __udivsi3
        .type   __aeabi_uidivmod, %function
        .type   __aeabi_uidiv, %function
        .type   __udivsi3, %function
        .thumb_func
__aeabi_uidivmod:
        .thumb_func
__aeabi_uidiv:
        .thumb_func
__udivsi3:
        movs    r3, #0                  @ quotient
        cmp     r1, #0
        beq     4f
        movs    r2, #1                  @ the quotient bit of the divisor's place
1:      cmp     r1, r0                  @ up while below the dividend and the
        bhs     2f                      @ top bit is clear
        cmp     r1, #0
        blt     2f
        lsls    r1, r1, #1
        lsls    r2, r2, #1
        b       1b
2:      cmp     r0, r1
        blo     3f
        subs    r0, r0, r1
        orrs    r3, r2
3:      lsrs    r1, r1, #1
        lsrs    r2, r2, #1
        bne     2b
4:      movs    r1, r0                  @ remainder
        movs    r0, r3
        bx      lr
        .size   __aeabi_uidivmod, . - __aeabi_uidivmod
        .size   __aeabi_uidiv, . - __aeabi_uidiv
        .size   __udivsi3, . - __udivsi3
