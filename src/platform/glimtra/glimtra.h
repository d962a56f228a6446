#pragma once
// The closed image library's calls, as the device library makes them.
//
// Pixels are width x height consecutive values, rows from the top; the value at column x and row y
// of an image of size s is pixels[x + y * s.cx]. A region is given by its first pixel (start) and
// its size; it must lie inside the image, or the call refuses it without touching anything.
//
// Results: 0 on success, else an error number: errno of a failed open or write, EINVAL for unusable
// arguments (no pixels, an empty or oversized image, a region outside the image, a bit count the call
// does not take), EIO for a file the codec cannot read or write, ENOMEM when memory runs out. The two
// searches IpSegmentHistROI and IpFindCephWedge16 instead return non-zero for "found" and 0 otherwise.
// Files are written under a temporary name beside the target and put in place only when complete.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Image description exchanged with the library: 80 bytes, 64-bit integers where the
// Windows record of the same name has 32-bit ones.
typedef struct BITMAPINFOHEADER {
    uint64_t biSize;
    int64_t biWidth;
    int64_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biPadding;
    uint64_t biCompression;
    uint64_t biSizeImage;
    int64_t biXPelsPerMeter;
    int64_t biYPelsPerMeter;
    uint64_t biClrUsed;
    uint64_t biClrImportant;
} BITMAPINFOHEADER;

typedef struct SIZE {
    int32_t cx;
    int32_t cy;
} SIZE;

typedef struct POINT {
    int64_t x;
    int64_t y;
} POINT;

// ---- Headers and files

// Zeroes the record, then biSize 80, biPlanes 1, biBitCount 8, biClrUsed 256.
short IpInitBmInfoHdr(BITMAPINFOHEADER* hdr);

// Reads the first page of a grey TIFF of 8 or 16 bits per sample into a new buffer of 16-bit values
// (allocated with new[], released by the caller with delete[]; 8-bit samples are widened). Sets the
// header's width, height, bit count (the file's: 8 or 16) and pixels per metre (from the resolution,
// 0 when the file has none); count receives width x height. On failure nothing is allocated and
// *pixels is null.
short ReadTiff(const char* path, unsigned short** pixels, BITMAPINFOHEADER* hdr, int* count);
// The same file at its own depth: a new[] block of unsigned short that holds one 16-bit value per
// pixel for a 16-bit file and one byte per pixel (read it through an unsigned char pointer) for an
// 8-bit file; the caller releases it with delete[]. The header is set as ReadTiff sets it. reserved: 0.
// status (may be null) receives 0 or the error number; null on failure, nothing allocated.
unsigned short* IpReadImage(int reserved, const char* path, BITMAPINFOHEADER* hdr, short* status);
// Writes one uncompressed grey page of the header's size: biBitCount 8 takes bytes, 16 takes 16-bit
// values; the resolution comes from biXPelsPerMeter (none when 0). flags: 0.
short WriteTiff(const char* path, const BITMAPINFOHEADER* hdr, const void* pixels, int flags);
// The same file as WriteTiff.
short IpMakeTiffFile(const char* path, const void* pixels, const BITMAPINFOHEADER* hdr);

// 8-bit grey values; quality 1 to 100 (values outside are clamped). Returns 0 or an error number.
int JpegWrite8(const char* path, int quality, BITMAPINFOHEADER* hdr, unsigned char* pixels);
// Grey values of at most 12 bits (higher values are clipped to 4095), written as a
// 12-bit-precision JPEG; quality as above.
int JpegWrite12(const char* path, int quality, BITMAPINFOHEADER* hdr, unsigned short* pixels);
// Reads an 8-bit JPEG. headerOnly non-zero: sets the header's width, height and bit count (8) and
// decodes nothing. headerOnly 0: decodes the image as grey values into pixels, which must hold
// width x height bytes for the width and height the header already carries (those of a header-only
// call): a file of another size is refused (EINVAL) and nothing written. Damaged or truncated data
// fail the read (EIO; rows decoded before the damage may have been written).
short JpegRead8(const char* path, BITMAPINFOHEADER* hdr, int headerOnly, unsigned char* pixels);

// ---- Levels and tables

// Smallest and largest of count values.
short IpGetMinMax(const unsigned short* pixels, int64_t count, unsigned short* minVal, unsigned short* maxVal);

// Grey levels by histogram fractions (0.01 is 1 %): lo is the smallest value v with at least
// lowFraction of the pixels at or below v, hi the largest value v with at least highFraction of the
// pixels at or above v. A fraction of 0 (or below) gives the smallest or largest value; above 1 is
// refused. lo may exceed hi when the fractions add up to more than 1.
short IpGetMinMaxByPct(const unsigned short* pixels, SIZE size, double lowFraction, double highFraction,
                       unsigned short* lo, unsigned short* hi);
// The same over a region. reserved: 0.
short IpGetMinMaxByPctROI16(const unsigned short* pixels, SIZE size, POINT start, SIZE roiSize, double lowFraction,
                            double highFraction, unsigned short* lo, unsigned short* hi, int reserved);
// The same over a region, without the flag.
short IpGetMinMaxByPctROI(const unsigned short* pixels, SIZE size, POINT start, SIZE roiSize, double lowFraction,
                          double highFraction, unsigned short* lo, unsigned short* hi);

// Splits the grey range of a region into segmentCount segments of equal width and counts the pixels
// in each (counts[0] the darkest; counts holds segmentCount values, 1 to 16). The range runs from the
// level at clipFraction from the bottom of the region's histogram to the level at clipFraction from
// its top; the pixels beyond it count in the end segments. Returns 1 when every segment holds at least minShare of the region's pixels (the counts
// are then meaningful as ratios), else 0; counts are written whenever the range is not empty.
short IpSegmentHistROI(const unsigned short* pixels, SIZE size, POINT start, SIZE roiSize, int segmentCount,
                       double clipFraction, double minShare, int* counts);

// Byte window table: entries up to lo are 0, from hi on 255, between them
// 255 x ((i - lo) / (hi - lo))^(1 / gamma), rounded. Fills entries 0 .. max(4095, hi): callers size
// the table as max(image maximum, 4095) + 1. hi <= lo gives a step at lo. gamma must be above 0.
short IpCalcLut12to8(unsigned char* table, int lo, int hi, double gamma);
// Byte contrast table: entries 0 .. last, those up to lo 0, from hi on 255, between them
// 255 x (i - lo) / (hi - lo), rounded. hi <= lo gives a step at lo. last: 0 to 65535.
short IpCalcContrastLut(unsigned char* table, int last, int lo, int hi);
// Fills a table of 65536 12-bit values (output / 16, truncated, within 0..4095) with the monotone
// cubic (Fritsch-Carlson) interpolant through the count points (xs[i], ys[i]) on the 16-bit scale:
// the curve passes through every point, never overshoots its neighbouring points (non-decreasing
// ys give a non-decreasing table) and is constant beyond the first and last point. xs must rise
// strictly; count at least 2.
short IpCalcSplineLut16to12(unsigned short* table, int count, const float* xs, const float* ys);
// Scales 16-bit values to 12 bits in place between the levels lo and hi that IpGetMinMaxByPct gives
// for the fractions: v <= lo becomes 0, v >= hi 4095, and between them 4095 x ((v - lo) / (hi - lo))^(1 /
// gamma), rounded. hi <= lo gives a step at lo. gamma must be above 0.
short IpScaleImage16to12(unsigned short* pixels, SIZE size, double lowFraction, double highFraction, float gamma);
// The same curve on the 12-bit scale: a table of 4096 values (output truncated, within 0..4095)
// through points given on 0..4095.
short IpCalcSplineLut12(unsigned short* table, int count, const float* xs, const float* ys);
// Every value v <= 4095 of the region becomes 4095 - v; larger values stay as they are, so a second
// call restores the region.
short IpInvert12(unsigned short* pixels, SIZE size, POINT start, SIZE roiSize);
// Stretches the levels lo..hi of a region onto 0..4095 in place: values up to lo become 0, from hi on
// 4095, between them 4095 x ((v - lo) / (hi - lo))^(1 / gamma), rounded. hi <= lo gives a step at lo.
// gamma must be above 0.
short IpSetLevels12(unsigned short* pixels, SIZE size, POINT start, SIZE roiSize, int lo, int hi, float gamma);
// 255 - v for each of count bytes, and 65535 - v for each of count 16-bit values: each undoes itself.
short IpInvert(unsigned char* pixels, int64_t count);
short IpInvert16(unsigned short* pixels, int64_t count);

// ---- Filters

// FIR-median hybrid noise filter over a region, in place: each pixel becomes the median of itself and
// the means of the two pixels to its left, to its right, above and below it (means rounded; only
// pixels of the region count, a side without any gives the pixel itself). Removes single-pixel
// spikes and keeps straight edges. work: the caller's spare image buffer (it may be pixels itself);
// this implementation keeps its own scratch rows and leaves work untouched.
short IpFMH_Filter16(unsigned short* pixels, SIZE size, POINT start, SIZE roiSize, unsigned short* work);
// Finds the soft-tissue wedge of a ceph image: a horizontal ramp in the column profile (column means
// over all rows). The steepest column step |P(x + 2) - P(x - 2)| must reach edgeThreshold; the ramp
// extends left and right of it while the step stays at or above half of edgeThreshold: those
// columns are x1..x2. Rows y1..y2 are the first and last rows whose own step across the ramp (the
// mean of three pixels right of x2 against three left of x1) reaches edgeThreshold. Returns 1 when a
// ramp and such rows were found (the bounds are then written), else 0.
short IpFindCephWedge16(const unsigned short* pixels, SIZE size, int edgeThreshold, int64_t* x1, int64_t* x2,
                        int64_t* y1, int64_t* y2);
// Soft-tissue contrast over the columns x1..x2 (clipped to the image), in place: the pixels of
// column x move away from the band's mean m by a gain that rises linearly from 1 at x1 to scale at
// x2: v' = m + (v - m) x gain, clamped to 0..65535. Other columns are not touched. scale: above 0 (below 1 lowers the contrast).
short IpCephWedgeApplyWithLevels16(unsigned short* pixels, SIZE size, int64_t x1, int64_t x2, double scale);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// Smallest and largest of count signed values.
short IpGetMinMax(const short* pixels, int64_t count, short* minVal, short* maxVal);

static_assert(sizeof(BITMAPINFOHEADER) == 80, "BITMAPINFOHEADER must keep its exchanged layout");
static_assert(sizeof(SIZE) == 8 && sizeof(POINT) == 16, "SIZE and POINT must keep their exchanged layout");
#endif
