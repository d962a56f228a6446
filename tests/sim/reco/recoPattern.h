/* The pixels the simulated reconstruction PC sends (plain C, for the simulator and for hosts that check
 * an image): pixel (x, y) of the layer with wire depth index layer (-4 .. 4 around the centre layer 0;
 * 100 the auto layer) in the capture numbered capture (0 for the first one the program serves). The
 * preview's column segments are cut from the centre layer. */
#ifndef VEXIL_SIM_RECO_PATTERN_H
#define VEXIL_SIM_RECO_PATTERN_H

static inline unsigned short recoSimPixel(int x, int y, int layer, int capture)
{
    return (unsigned short)(100 + (7 * x + 13 * y + 101 * (layer + 4) + 307 * capture) % 4000);
}

#endif
