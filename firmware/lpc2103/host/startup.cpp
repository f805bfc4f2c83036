// Host build's reset code: what Startup.S does before main on the chip
// (clocks and memory accelerator; there are no stacks to set and the C++
// runtime has already initialised the data).
#include "startup.h"

#include "lpc2103.h"

int main();

void lpc_clock_start()
{
    VPBDIV = 0x11;
    PLLCFG = 0x23;
    PLLCON = PLLCON_PLLE;
    PLLFEED = PLLFEED_1;
    PLLFEED = PLLFEED_2;
    while (!(PLLSTAT & PLLSTAT_PLOCK)) {}
    PLLCON = PLLCON_PLLE | PLLCON_PLLC;
    PLLFEED = PLLFEED_1;
    PLLFEED = PLLFEED_2;
    MAMCR = MAMCR_OFF;
    MAMTIM = 4;
    MAMCR = MAMCR_FULL;
}

extern "C" void Reset_Handler()
{
    lpc_clock_start();
    main();
    for (;;) lpc_idle();
}
