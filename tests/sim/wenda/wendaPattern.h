/* The pixels the simulated Ethernet box sends (plain C, for the simulator and for hosts that check an
 * image): 12-bit values of frame 0 (the exposure) and frame 1 (the dark frame) at column x and row y
 * of the box's mode, for the box's capture number `capture` (0 for the first "grab" the program
 * serves, 1 for the next...). A raw grab hands frame 0 to the host as it is. */
#ifndef VEXIL_SIM_WENDA_PATTERN_H
#define VEXIL_SIM_WENDA_PATTERN_H

static inline unsigned short wendaSimPixel(int x, int y, int frame, int capture)
{
    if (frame == 0)
        return (unsigned short)(1000 + (x * 7 + y * 13 + capture * 101) % 3000);
    return (unsigned short)(100 + (x + 2 * y + 5 * frame + capture) % 16);
}

#endif
