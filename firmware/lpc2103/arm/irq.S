@ The interrupt handlers' entries, ARM code: the interrupt controller's
@ vector for a handler is its entry here (the IRQ vector loads VICVectAddr
@ into pc). An entry saves the registers a function may change and calls the
@ handler, a Thumb function of the firmware. The handler returns with bx lr
@ or, built without interworking returns, with pop {pc}, which on ARMv4T
@ stays in Thumb state; so it returns to a Thumb instruction that goes on in
@ ARM code, which returns from the interrupt.

        .syntax unified
        .text
        .arm

        .macro  irq_entry name, handler
        .global \name
        .type   \name, %function
\name:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r3, r12, lr}
        ldr     r0, =\handler
        b       irq_call
        .size   \name, . - \name
        .endm

        @ The handlers' C++ names: U0_ISR(), U1_ISR(), T2_ISR(), DEFHANDLER()
        irq_entry U0_ISR_entry, _Z6U0_ISRv
        irq_entry U1_ISR_entry, _Z6U1_ISRv
        irq_entry T2_ISR_entry, _Z6T2_ISRv
        irq_entry DEFHANDLER_entry, _Z10DEFHANDLERv

irq_call:
        adr     lr, irq_back + 1
        bx      r0
        .balign 4
        .thumb
irq_back:
        bx      pc                      @ to the ARM code 4 bytes on
        nop
        .arm
        ldmfd   sp!, {r0-r3, r12, pc}^
        .ltorg
