@ lpc_cycles(n): waits n processor cycles beyond its own fixed cost, n from
@ 0 to 127 (more counts as 127). A jump into a run of one-cycle Thumb
@ instructions: the straight-line code costs the same on every pass, so
@ only n decides how long the call takes. From flash, where the jump lands
@ decides the accelerator's waits: a few cycles either way.

        .syntax unified
        .thumb
        .text
        .global lpc_cycles
        .type   lpc_cycles, %function
        .thumb_func
lpc_cycles:
        cmp     r0, #127
        bls     1f
        movs    r0, #127
1:      movs    r1, #127
        subs    r1, r1, r0
        lsls    r1, r1, #1
        add     pc, pc, r1              @ pc reads as this instruction + 4
        nop                             @ skipped: the run starts 4 bytes on
        .rept   127
        nop
        .endr
        bx      lr
        .size   lpc_cycles, . - lpc_cycles
