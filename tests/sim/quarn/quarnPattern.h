/* The pixels the simulated flat panel sends (plain C, for the simulator and for hosts that check an
 * image): pixel (x, y) of frame number frame (the panel's own count, from 0) in the capture numbered
 * capture, as sent, row by row from the top. The library mirrors every frame vertically and writes the
 * frame number into the last pixel of its first received row (the last row of the mirrored frame). */
#ifndef VEXIL_SIM_QUARN_PATTERN_H
#define VEXIL_SIM_QUARN_PATTERN_H

static inline unsigned short quarnSimPixel(int x, int y, int frame, int capture)
{
    return (unsigned short)((x + 7 * y + 13 * frame + 29 * capture) % 4096);
}

#endif
