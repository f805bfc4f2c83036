@ Foreground that checks its own registers, flags and stack while a device
@ interrupts it at random moments; ARM and Thumb halves. A failed check
@ writes its code to the device's FAIL register.

        .syntax unified
        .equ    DEV, 0xE0000000         @ test device: ACK 0x00, FAIL 0x04, PASS 0x0C
        .equ    VIC, 0xFFFFF000

        .section .vectors, "ax", %progbits
        .arm
        .global _start
_start:
        b       reset
        b       Undef_Handler
        b       SWI_Handler
        b       PAbt_Handler
        b       DAbt_Handler
        nop
        ldr     pc, [pc, #-0xFF0]       @ IRQ: pc = VICVectAddr
        b       FIQ_Handler

        .text
        .arm
reset:
        msr     cpsr_c, #0xD2
        ldr     sp, =0x40002000
        msr     cpsr_c, #0xD3
        ldr     sp, =0x40001F00
        ldr     r0, =VIC
        ldr     r1, =irq_handler
        str     r1, [r0, #0x100]        @ VICVectAddr0
        mov     r1, #0x21               @ slot 0: source 1
        str     r1, [r0, #0x200]
        mov     r1, #2
        str     r1, [r0, #0x10]         @ VICIntEnable
        msr     cpsr_c, #0x10           @ user mode, interrupts on
        ldr     sp, =0x40001E00
        ldr     r0, =stack_mark
        str     sp, [r0]
        mov     r12, #0
main_loop:
        bl      arm_check
        ldr     r0, =thumb_check        @ Thumb bit set by the linker
        mov     lr, pc
        bx      r0
        ldr     r0, =stack_mark
        ldr     r0, [r0]
        cmp     r0, sp
        movne   r1, #1
        bne     fail
        add     r12, r12, #0x10000
        add     r12, r12, #0x3B
        ldr     r0, =DEV
        str     r12, [r0, #0x0C]
        b       main_loop

@ r0-r10 from the seed in r12, over several blocks.
compute:
        add     r0, r12, #0x11
        eor     r1, r12, #0x2200
        b       1f
1:      mov     r2, r12, ror #3
        add     r3, r0, r1
        rsb     r4, r12, #0
        b       1f
1:      orr     r5, r12, #0xF000000F
        mul     r6, r0, r1
        sub     r7, r2, r3
        b       1f
1:      mvn     r8, r12
        add     r9, r4, r5, lsl #2
        eor     r10, r6, r7
        bx      lr

arm_check:
        push    {r12, lr}
        mov     r11, sp
        bl      compute
        push    {r0-r11}                @ copy 1
        cmp     r0, r0                  @ Z C, not N V
        b       1f
1:      movne   r0, #1
        movcc   r1, #1
        b       1f
1:      movmi   r2, #1
        movvs   r3, #1
        b       1f
1:      bne     fail_f
        bcc     fail_f
        bmi     fail_f
        bvs     fail_f
        push    {r0-r11}                @ copy 2: held across the blocks above
        mov     r0, #0
        mvn     r1, #0x80000000         @ 0x7FFFFFFF - (-1): N V, not Z C
        mvn     r2, #0
        cmp     r1, r2
        b       1f
1:      movpl   r0, #1
        moveq   r0, #2
        b       1f
1:      movcs   r0, #3
        movvc   r0, #4
        b       1f
1:      cmp     r0, #0
        bne     fail_f
        ldr     r12, [sp, #96]
        bl      compute
        push    {r0-r11}                @ copy 3: computed again
        mov     r0, #0
2:      ldr     r1, [sp, r0]
        add     r2, r0, #48
        ldr     r2, [sp, r2]
        add     r3, r0, #96
        ldr     r3, [sp, r3]
        cmp     r1, r3
        cmpeq   r2, r3
        movne   r1, #2
        bne     fail
        add     r0, r0, #4
        cmp     r0, #48
        bne     2b
        add     sp, sp, #144
        cmp     sp, r11
        movne   r1, #3
        bne     fail
        pop     {r12, pc}

fail_f: mov     r1, #4
fail:   ldr     r0, =DEV
        str     r1, [r0, #4]
        b       .

        .thumb
        .thumb_func
thumb_check:
        push    {r4-r7, lr}
        mov     r7, r12
        mov     r6, sp
        adds    r0, r7, #1
        lsls    r1, r7, #3
        b       1f
1:      eors    r1, r0
        asrs    r2, r1, #5
        mvns    r3, r7
        b       1f
1:      muls    r3, r2
        adds    r4, r0, r3
        subs    r5, r4, r1
        push    {r0-r6}                 @ copy 1
        cmp     r0, r0
        b       1f
1:      bne     tfail
        bcc     tfail
        b       1f
1:      bmi     tfail
        bvs     tfail
        push    {r0-r6}                 @ copy 2
        movs    r0, #1
        lsls    r0, r0, #31
        subs    r0, #1                  @ 0x7FFFFFFF
        movs    r1, #0
        mvns    r1, r1
        cmp     r0, r1                  @ N V, not Z C
        b       1f
1:      bpl     tfail
        beq     tfail
        b       1f
1:      bcs     tfail
        bvc     tfail
        movs    r0, #0
        mov     r2, sp
2:      ldr     r1, [r2, r0]
        adds    r3, r0, #7
        adds    r3, #21                 @ + 28: the same word of copy 1
        ldr     r3, [r2, r3]
        cmp     r1, r3
        bne     tfail
        adds    r0, #4
        cmp     r0, #28
        bne     2b
        add     sp, #56
        cmp     sp, r6
        bne     tfail
        mov     r0, r12
        cmp     r0, r7
        bne     tfail
        pop     {r4-r7}
        pop     {r3}
        bx      r3
tfail:  ldr     r0, =DEV
        movs    r1, #5
        str     r1, [r0, #4]
1:      b       1b
        .ltorg

        .arm
@ Saves what it uses, clobbers registers and flags, acknowledges the
@ device and the VIC, and returns with the return-from-interrupt load.
irq_handler:
        sub     lr, lr, #4
        push    {r0-r12, lr}
        ldr     r0, =0xDEADBEEF
        mov     r1, r0
        mov     r2, r0
        mov     r3, r0
        mov     r4, r0
        mov     r5, r0
        mov     r6, r0
        mov     r7, r0
        mov     r8, r0
        mov     r9, r0
        mov     r10, r0
        mov     r11, r0
        mov     r12, r0
        adds    r0, r0, r0              @ C V set, N Z clear
        ldr     r1, =DEV
        str     r0, [r1]                @ ACK: the device lowers its line
        ldr     r1, =VIC
        str     r0, [r1, #0x30]         @ VICVectAddr
        ldm     sp!, {r0-r12, pc}^

        .macro  stop_handler name
        .global \name
\name:  b       \name
        .endm
        stop_handler Undef_Handler
        stop_handler SWI_Handler
        stop_handler PAbt_Handler
        stop_handler DAbt_Handler
        stop_handler FIQ_Handler
        .ltorg

        .bss
stack_mark:
        .space  4
