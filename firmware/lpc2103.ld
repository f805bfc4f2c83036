/* LPC2103: 32 KiB flash at 0, 8 KiB RAM at 0x40000000.
 *
 * Flash: vectors, code, constants, then the initial values of .data.
 * RAM, from the bottom: .data, .bss, unused headroom, and the stacks, which
 * end at the top of RAM. A stack that grows too far eats the headroom first,
 * not the variables below it.
 *
 * Stacks, from the top down, in the order Startup.S sets them:
 * undefined, abort, FIQ, IRQ, supervisor, user (main runs in user mode).
 */

ENTRY(Reset_Handler)

__und_stack_size = 0;
__abt_stack_size = 0;
__fiq_stack_size = 0;
__irq_stack_size = 128;
__svc_stack_size = 8;
__usr_stack_size = 1024;
__stack_size = __und_stack_size + __abt_stack_size + __fiq_stack_size +
               __irq_stack_size + __svc_stack_size + __usr_stack_size;

/* The stacks get a region of their own at the top of RAM, so that the
 * linker's memory report shows data + bss apart from the stacks. */
MEMORY
{
    flash (rx)  : ORIGIN = 0x00000000, LENGTH = 32K
    ram   (rwx) : ORIGIN = 0x40000000, LENGTH = 8K - __stack_size
    stack (rw)  : ORIGIN = 0x40000000 + 8K - __stack_size, LENGTH = __stack_size
}

__stack_end   = ABSOLUTE(ORIGIN(stack) + LENGTH(stack));
__stack_start = __stack_end - __stack_size;

/* Top (initial sp) and bottom (limit) of each mode's stack. */
__und_stack_top    = __stack_end;
__und_stack_bottom = __und_stack_top - __und_stack_size;
__abt_stack_top    = __und_stack_bottom;
__abt_stack_bottom = __abt_stack_top - __abt_stack_size;
__fiq_stack_top    = __abt_stack_bottom;
__fiq_stack_bottom = __fiq_stack_top - __fiq_stack_size;
__irq_stack_top    = __fiq_stack_bottom;
__irq_stack_bottom = __irq_stack_top - __irq_stack_size;
__svc_stack_top    = __irq_stack_bottom;
__svc_stack_bottom = __svc_stack_top - __svc_stack_size;
__usr_stack_top    = __svc_stack_bottom;
__usr_stack_bottom = __usr_stack_top - __usr_stack_size;

/* Word the start-up code writes over the whole stack region, so that the
 * untouched part shows how deep the stacks went. */
__stack_fill = 0xA5A5A5A5;

SECTIONS
{
    .vectors 0x00000000 :
    {
        KEEP(*(.vectors))
    } > flash

    .text :
    {
        *(.text .text.*)
        *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
        KEEP(*(.init)) KEEP(*(.fini))
    } > flash

    .rodata :
    {
        . = ALIGN(4);
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > flash

    /* Constructors of objects with dynamic initialisation: Startup.S runs
     * none, so there must be none (asserted below). */
    .init_array :
    {
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(.preinit_array))
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    } > flash

    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > flash
    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > flash

    .data : ALIGN(4)
    {
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > ram AT > flash
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > ram

    /* The C library's _sbrk wants this symbol; the firmware has no heap. */
    PROVIDE(end = __bss_end);

    .stack (NOLOAD) :
    {
        . += __stack_size;
    } > stack
}

__flash_used = ABSOLUTE(__data_load + SIZEOF(.data) - ORIGIN(flash));
__ram_used   = SIZEOF(.data) + SIZEOF(.bss) + __stack_size;
__ram_headroom = __stack_start - __bss_end;

ASSERT(__flash_used <= LENGTH(flash),
       "flash budget of 32768 bytes exceeded (text + rodata + data image)")
ASSERT(__ram_used <= LENGTH(ram) + LENGTH(stack),
       "RAM budget of 8192 bytes exceeded (data + bss + stacks)")
ASSERT(ADDR(.stack) == __stack_start && __stack_end == 0x40002000,
       "stacks must end at the top of RAM")
ASSERT(__bss_end <= __stack_start,
       "RAM budget of 8192 bytes exceeded: .bss runs into the stacks")
ASSERT((__stack_start & 7) == 0, "stack region must be 8-byte aligned")
ASSERT(__init_array_end == __init_array_start,
       "an object needs a constructor, which the start-up code does not run: give it a constant initialiser")
