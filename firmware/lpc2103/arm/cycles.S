@ lpc_cycles(n): waits n processor cycles beyond its own fixed cost. Four cycles a pass of a two-instruction loop for n / 4, then a
@ jump into a run of n % 4 one-cycle instructions. The whole routine is one
@ 32-byte stretch aligned to the memory accelerator's lines, so that its
@ flash waits are the same for every n: only n decides how long it takes.

        .syntax unified
        .thumb
        .text
        .global lpc_cycles
        .type   lpc_cycles, %function
        .balign 16
        .thumb_func
lpc_cycles:
        lsrs    r1, r0, #2
        adds    r1, r1, #1              @ passes: n / 4 + 1, at least one
        movs    r2, #3
        ands    r0, r0, r2
1:      subs    r1, r1, #1              @ 4 cycles a pass, 2 the last
        bne     1b
        subs    r2, r2, r0
        lsls    r2, r2, #1
        add     pc, pc, r2              @ pc reads as this instruction + 4
        nop                             @ skipped: the run starts 4 bytes on
        nop
        nop
        nop
        bx      lr
        .size   lpc_cycles, . - lpc_cycles
