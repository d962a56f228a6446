/* The pixels of the simulated unit's line-sensor captures (plain C, for the simulator and for hosts that
 * check an image). x is the column in the order the unit sends them (0 first), y the pixel within the
 * column in the sensor's own order (0 first), capture the capture's number since the program started
 * (0 first). 12-bit values: no CCD band reads as inverted and, with an FPGA version above 12, no column
 * announces a second read-out. */
#ifndef VEXIL_SIM_ORVEX_LINE_PATTERN_H
#define VEXIL_SIM_ORVEX_LINE_PATTERN_H

static inline unsigned short orvexLinePixel(int x, int y, int capture)
{
    return (unsigned short)(200 + (x * 5 + y * 3 + capture * 211) % 3800);
}

/* Raw image width of the unit's older sensor generations by head (1 panoramic, 2 cephalometric) and
 * binning (1 to 4); 0 for a combination the head has no mode for. */
static inline int orvexLineRawWidth(int head, int binning)
{
    static const int pan[5] = {0, 12000, 6000, 4000, 3000};
    static const int ceph[5] = {0, 0, 5303, 3750, 2825};
    if (binning < 1 || binning > 4)
        return 0;
    return head == 2 ? ceph[binning] : pan[binning];
}

/* CCDs of a column, and pixels of one CCD at the binning. */
static inline int orvexLineCcds(int head) { return head == 2 ? 8 : 4; }
static inline int orvexLineCcdPixels(int binning) { return binning >= 1 && binning <= 4 ? 1056 / binning : 0; }

#endif
