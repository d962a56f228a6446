#pragma once
// Stripe and level-step corrections of raw 16-bit line-sensor images, and the small radix-2 FFT one
// of them uses. Images are row-major 16-bit pixels of size.cx x size.cy, changed in place; a call
// whose arguments would reach outside the image changes nothing.
//
// FFT state: FFTprep(n) selects the length 2^n for the calling thread only; the twiddle tables are
// built once per length and shared, so threads working with different lengths do not disturb each
// other. FFT, iFFT, div and wiener work on the calling thread's length.
#include "platform/glimtra/glimtra.h"

namespace vexil {

struct COMPLEX {
    float re;
    float im;
};

// Selects length 2^n (n 1..20) for this thread; any other n leaves the thread without a length, and
// the transforms then change nothing.
void FFTprep(int n);
// Forward transform of the L samples of a in place (no scaling); returns a.
COMPLEX* FFT(COMPLEX* a);
// Inverse transform in place: scale by 1/L, conjugate, FFT, conjugate; returns a.
COMPLEX* iFFT(COMPLEX* a);
// a[i] /= b[i] for the L samples; 0 where b[i] is 0.
void div(COMPLEX* a, const COMPLEX* b);
// Wiener deconvolution of x with the transfer function h, signal spectrum s and noise spectrum;
// h and s are changed. Returns x.
COMPLEX* wiener(COMPLEX* x, COMPLEX* h, COMPLEX* s, const COMPLEX* noise);

// Row-wise band stop: L (the largest of 2048 .. 64 within x1 - x0) pixels of each row from column
// rowLength - x0 on are transformed, the bins 1 .. cutoff - 1 cleared and the magnitude written
// back. 1; also 1 and nothing changed for a span below 64; 0 for unusable arguments (no pixels,
// pixelParam outside 1 .. 1,000,000, rows reaching outside the image).
int BandStopFilter(unsigned short* img, SIZE size, int rowLength, int x0, int x1, int pixelParam);

// Evens out the level step between rows `row` and `row` + 1 by raising the darker side over up to 60
// rows, fading away from the join. Only when at least 70 % of the columns agree on the step's sign and
// its mean is at least 32; a column whose step reaches maxStep is left alone.
void IpVerticalLevelAdj(unsigned short* img, SIZE size, unsigned short maxValue, long row, long rows, long maxStep);

// Vertical smoothing of n (at most 50) rows centred on `row`, weighted by a sine over the band; a
// pixel changes only by less than maxChange. Marks every 200th column of the middle row.
void IpVerticalFilter(unsigned short* img, SIZE size, long row, long n, long maxChange);

// Evens out the brightness of six vertical stripes of stripeWidth columns from start.x, over roi.cy
// rows from start.y, with ratios measured two stripe widths below start.y. Writes its measurements to
// "transtomo.txt" in the temporary directory. 1; 0 for unusable arguments (nothing changed).
int filterTranstomoStripes(unsigned short* img, SIZE size, POINT start, SIZE roi, int stripeWidth);

// The ceph soft-tissue filter of the section through the image library's wedge calls: 1 applied,
// 0 when disabled, no wedge was found or the image is unusable.
int CephSoftTissueFilter(const char* section, unsigned short* img, SIZE size);

} // namespace vexil
