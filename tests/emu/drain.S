@ Drains the test device's FIFO until it reads END: two reads of the data
@ register a pass and no store, so that a pass that reads the same byte
@ twice looks like the pass before it. PASS ends the run.

        .syntax unified
        .equ    DEV, 0xE0000000
        .equ    END, 0xFF

        .include "vectors.inc"

reset:
        ldr     r4, =DEV
1:      ldr     r1, [r4, #0x18]         @ DATA
        ldr     r2, [r4, #0x18]         @ DATA again
        cmp     r1, #END
        cmpne   r2, #END
        bne     1b
        str     r1, [r4, #0x0C]         @ PASS: the byte that ended it
        b       .
        .ltorg
