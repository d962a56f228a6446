/* The samples the simulated older unit sends (plain C, for the simulator and for hosts that check an
 * image): sample of CCD c, pixel p (0 = the CCD's sync sample, always 0) in column k of the unit's
 * capture number `capture` (0 for the first "grap" the program serves, 1 for the next...); 1..255,
 * no marker bits.
 *
 * A raw grab (calibration off) hands the host a raw width x raw height image where column k lands at
 * x = width - 1 - k, upside down: row y holds index height - 1 - y of the column, that is CCD
 * (height - 1 - y) / rows and pixel (height - 1 - y) % rows, rows = 1056 / binning samples a CCD. */
#ifndef VEXIL_SIM_LANVIK_PATTERN_H
#define VEXIL_SIM_LANVIK_PATTERN_H

static inline unsigned short lanvikSimSample(int k, int c, int p, int capture)
{
    if (p == 0)
        return 0;
    return (unsigned short)(1 + (k * 7 + c * 31 + p * 13 + capture * 53) % 255);
}

/* The raw image's pixel (x, y) for a unit with `ccds` CCDs of `rows` samples, `columns` columns sent,
 * an image `width` wide: 0 where no column came. */
static inline unsigned short lanvikSimRawPixel(int x, int y, int width, int ccds, int rows, int columns, int capture)
{
    const int k = width - 1 - x;
    const int i = ccds * rows - 1 - y;
    if (k < 0 || k >= columns || i < 0)
        return 0;
    return lanvikSimSample(k, i / rows, i % rows, capture);
}

#endif
