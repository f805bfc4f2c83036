@ lpc_copy_words(d, s, n): copies n bytes, a multiple of 4, between
@ word-aligned buffers; 16 bytes a pass of LDM/STM (15 cycles), the rest a
@ word at a time. The passes' loop sits in one line of the memory
@ accelerator, so its backward branch finds the line latched.

        .syntax unified
        .thumb
        .text
        .global lpc_copy_words
        .type   lpc_copy_words, %function
        .balign 16
        .thumb_func
lpc_copy_words:
        push    {r4, r5, r6}
        subs    r2, r2, #16
        bcc     2f
1:      ldmia   r1!, {r3, r4, r5, r6}
        stmia   r0!, {r3, r4, r5, r6}
        subs    r2, r2, #16
        bcs     1b
2:      adds    r2, r2, #16             @ 0 to 12 bytes left
        beq     4f
3:      ldmia   r1!, {r3}
        stmia   r0!, {r3}
        subs    r2, r2, #4
        bne     3b
4:      pop     {r4, r5, r6}
        bx      lr
        .size   lpc_copy_words, . - lpc_copy_words
