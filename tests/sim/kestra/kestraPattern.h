/* The samples the simulated compact unit streams (plain C, for the simulator and for hosts that check an
 * image). Capture n (0 for the first capture the unit serves) sends its columns one after the other; x
 * counts the columns as sent (0 the first), y the samples of a column as sent (0 the first). The unit's
 * first column is the image's rightmost and its first sample the bottom row: a raw image of W x H
 * holds kestraSimPixel(x, y, n) at column W - 1 - x, row H - 1 - y, and 0 where no column came.
 * 12-bit values. */
#ifndef VEXIL_SIM_KESTRA_PATTERN_H
#define VEXIL_SIM_KESTRA_PATTERN_H

static inline unsigned short kestraSimPixel(int x, int y, int capture)
{
    return (unsigned short)(20 + (x * 7 + y * 3 + capture * 101) % 4000);
}

#endif
