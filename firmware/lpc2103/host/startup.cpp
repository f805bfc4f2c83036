// Host build's reset code: what Startup.S does before main on the chip
// (clocks and memory accelerator; there are no stacks to set and the C++
// runtime has already initialised the data).
#include "lpc2103.h"

int main();

extern "C" void Reset_Handler()
{
    VPBDIV = 0x11;
    PLLCFG = 0x23;
    PLLCON = 1;
    PLLFEED = 0xAA;
    PLLFEED = 0x55;
    while (!(PLLSTAT & (1u << 10))) {}
    PLLCON = 3;
    PLLFEED = 0xAA;
    PLLFEED = 0x55;
    MAMCR = 0;
    MAMTIM = 4;
    MAMCR = 2;
    main();
    for (;;) lpc_idle();
}
