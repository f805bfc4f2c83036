@ memset(d, c, n), in place of the C library's (174 bytes): bytes up to a
@ word boundary, then whole words, then the last bytes. Returns d.

        .syntax unified
        .thumb
        .text
        .global memset
        .type   memset, %function
        .thumb_func
memset:
        mov     ip, r0
        lsls    r1, r1, #24
        lsrs    r1, r1, #24             @ the byte
1:      cmp     r2, #0
        beq     5f
        lsls    r3, r0, #30             @ at a word boundary?
        beq     2f
        strb    r1, [r0]
        adds    r0, r0, #1
        subs    r2, r2, #1
        b       1b
2:      lsls    r3, r1, #8              @ the byte in all four lanes
        orrs    r1, r3
        lsls    r3, r1, #16
        orrs    r1, r3
3:      subs    r2, r2, #4
        bcc     4f
        stmia   r0!, {r1}
        b       3b
4:      adds    r2, r2, #4              @ 0 to 3 bytes left
6:      beq     5f
        strb    r1, [r0]
        adds    r0, r0, #1
        subs    r2, r2, #1
        b       6b
5:      mov     r0, ip
        bx      lr
        .size   memset, . - memset
