/* The image the simulated scanner sends for a scan (plain C, for the simulator and for hosts that check
 * what the SDK received): `lines` lines of SCANNER_SIM_WIDTH 16-bit words, word x of line y for the
 * scan's number `scan` (0 for the first scan the program pushes, 1 for the next...).
 *   word 0        the line counter (y)
 *   words 2, 3    the sweep's tick count, 163,500, low word first
 *   words 1, 4-9  0
 *   words 10..    samples: over the plate (words 271..3069, lines 19..lines-20) 20000 plus a ramp
 *                 of x, y and the scan's number below 4000; beside it 1200 plus a little of x.
 * The SDK writes its raw-image tag ("QNTR", then the scanner's identity) over the last 56 bytes of
 * the last line and moves words 2-5 of each line up by one line, which leaves this pattern's
 * constant words as they are. */
#ifndef VEXIL_SIM_SCANNER_PATTERN_H
#define VEXIL_SIM_SCANNER_PATTERN_H

#define SCANNER_SIM_WIDTH 3328
#define SCANNER_SIM_TICKS 163500L

static inline unsigned short scannerSimWord(int x, int y, int lines, int scan)
{
    if (x == 0)
        return (unsigned short)(y & 0xFFFF);
    if (x == 2)
        return (unsigned short)(SCANNER_SIM_TICKS & 0xFFFF);
    if (x == 3)
        return (unsigned short)(SCANNER_SIM_TICKS >> 16);
    if (x < 10)
        return 0;
    if (x > 270 && x < 3070 && y > 18 && y < lines - 19)
        return (unsigned short)(20000 + (x * 3 + y * 5 + scan * 101) % 4000);
    return (unsigned short)(1200 + x % 16);
}

#endif
