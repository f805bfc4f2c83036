@ Each case does one thing the chip would not survive; the test device's
@ SEL register says which.

        .syntax unified
        .equ    DEV, 0xE0000000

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
        ldr     pc, [pc, #-0xFF0]
        b       FIQ_Handler

        .text
        .arm
reset:
        ldr     sp, =0x40002000
        ldr     r4, =DEV
        ldr     r0, [r4, #0x10]
        ldr     pc, [pc, r0, lsl #2]
        nop
        .word   case_flash_write, case_unmapped_read, case_undefined, case_swi
        .word   case_trap_handler, case_byte_access, case_bad_register, case_wild_jump

        .macro  case name
        .global \name
        .type   \name, %function
\name:
        .endm

        case    case_flash_write
        mov     r0, #0x100
        str     r0, [r0]
        b       .
        case    case_unmapped_read
        ldr     r0, =0x20000000
        ldr     r0, [r0]
        b       .
        case    case_undefined
        bl      nested
        b       .
nested: .word   0xE7F000F0
        b       .
        case    case_swi
        swi     0x42
        b       .
        case    case_trap_handler
        b       Undef_Handler
        case    case_byte_access
        strb    r0, [r4, #8]
        b       .
        case    case_bad_register
        str     r0, [r4, #0x20]
        b       .
        case    case_wild_jump
        ldr     r0, =0x30000000
        bx      r0
        .ltorg

        .macro  stop_handler name
        .global \name
        .type   \name, %function
\name:  b       \name
        .endm
        stop_handler Undef_Handler
        stop_handler SWI_Handler
        stop_handler PAbt_Handler
        stop_handler DAbt_Handler
        stop_handler FIQ_Handler
