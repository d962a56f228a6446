/* The pixels the simulated Ethernet box sends (plain C, for the simulator and for hosts that check an
 * image): frame 0 is the exposure, frame 1 the dark frame; 12-bit values. */
#ifndef VEXIL_SIM_WENDA_PATTERN_H
#define VEXIL_SIM_WENDA_PATTERN_H

static inline unsigned short wendaSimPixel(int x, int y, int frame)
{
    if (frame == 0)
        return (unsigned short)(1000 + (x * 7 + y * 13) % 3000);
    return (unsigned short)(100 + (x + 2 * y + 5 * frame) % 16);
}

#endif
