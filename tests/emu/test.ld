/* Small test programs: code at 0 in flash, data in RAM. */
MEMORY
{
    flash (rx) : ORIGIN = 0x00000000, LENGTH = 32K
    ram (rw)   : ORIGIN = 0x40000000, LENGTH = 8K
}
SECTIONS
{
    .vectors 0 : { KEEP(*(.vectors)) } > flash
    .text : { *(.text .text.*) *(.rodata .rodata.*) } > flash
    .bss (NOLOAD) : { *(.bss .bss.*) } > ram
}
