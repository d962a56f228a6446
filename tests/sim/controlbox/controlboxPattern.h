/* The pixels the simulated control box sends (plain C, for the simulator and for hosts that check an
 * image): capture n (from 0, counted over the program's run) of a width x height sensor; 12-bit values.
 * An uncalibrated capture (VEXIL_init_grabbing(0)) hands the frame out as sent, turned into rows when
 * the sensor sends its columns. */
#ifndef VEXIL_SIM_CONTROLBOX_PATTERN_H
#define VEXIL_SIM_CONTROLBOX_PATTERN_H

static inline unsigned short controlboxSimPixel(int x, int y, int capture)
{
    return (unsigned short)((x * 7 + y * 13 + capture * 101) & 0x0FFF);
}

#endif
