#pragma once
// The older image container: one row-major buffer of 16-bit pixels (row length = width), owned or
// borrowed, with the bit count files are written with (8 or 16) and the number of bits that carry
// data. Operations are plain loops returning 0 (or a true flag) or small negative codes; a failed
// operation leaves the image as it was unless its description says otherwise.
#include <cstddef>
#include <string>
#include <vector>

#include "legacy/imageprocess/VHaRect.h"

class Image {
public:
    Image();
    // Empty, with the bits rule applied: 9..16 -> 16 bits with that many significant, 8 -> 8 and 8,
    // anything else -> 16 and 12.
    explicit Image(int bits);
    // Wraps data; external false hands the buffer (from new[]) to the image.
    Image(unsigned short* data, int width, int height, bool external, int bits);
    // Owned buffer, 16 significant bits; value 0 clears it, 1..65535 fills it, others leave it unset.
    Image(int width, int height, int value);
    // Deep copies; the copy owns its pixels.
    Image(const Image& other);
    Image& operator=(const Image& other);
    virtual ~Image();

    // Every field to the empty state; releases nothing.
    void init();
    // A new owned width x height buffer (none for an empty size), filled when value >= 0; bitCount 16,
    // significantBits 12. 0; -1 for a negative size (the image is then empty), -3 / -2 when memory
    // runs out.
    int init(int width, int height, short value);
    // Adopts data with the given ownership; the bit fields stay.
    void init(int width, int height, unsigned short* data, bool external);
    void freedata();
    // A new owned buffer with the overlapping top-left region copied (the rest unset); false when
    // memory runs out or a side is negative, image unchanged.
    bool resize(int width, int height);
    void setBitCount(int bits);
    // By significant bits: 8 -> 256, 10 -> 1024, 12 and 14 -> 16383, 16 -> 65535, others 4096.
    int calcMax() const;
    // |x| < 10^-power.
    static bool isNearZero(double x, int power);

    // ---- Geometry and copying

    bool contains(const VHaRect& r) const;
    // All four coordinates inside, x2 >= x1 and y2 >= y1.
    bool validateArea(int x1, int y1, int x2, int y2) const;
    // Copies the window (x, y, w, h) to (dx, dy) of dst, which is resized to exactly
    // (w + dx) x (h + dy) when it is narrower or lower. 0; -1 window empty or not inside; -3 dx or dy
    // negative or the window does not fit dst; -2 dst cannot be resized.
    int copy(int x, int y, int w, int h, Image& dst, int dx, int dy) const;
    int copy(Image& dst, int dx, int dy) const;
    int copy(const VHaRect& r, Image& dst, int dx, int dy) const;
    // src placed at (x, y) must lie wholly inside: 0, else -1.
    int insert(int x, int y, Image& src);
    // The left width/2 pixels of each row take other's pixels from column width/2 of the same row:
    // 1; -1 when other has no pixels or is narrower or lower than this image.
    int join(Image& other);
    // left's columns, then this image's: 0; -1 heights differ; -2 out of memory.
    int appendLeft(const Image& left);
    void flipVertical();
    // out (y2 - y1) x (x2 - x1): pixel (x, y) of the half-open window goes to column y - y1, row x - x1
    // (copy_rotate) or column y2 - 1 - y, row x2 - 1 - x (copy_rotate2). A window that is empty or not
    // inside the image leaves out as it was.
    void copy_rotate(int x1, int y1, int x2, int y2, Image& out) const;
    void copy_rotate2(int x1, int y1, int x2, int y2, Image& out) const;
    // Copies the rectangle to (x, y), overlap-safe. 0; -1 src not inside; -2 target not inside.
    int move(const VHaRect& src, int x, int y);
    // Repacks r into this buffer with row length rowLength: row k of r goes to offset
    // x + rowLength (y + k). 0; -1 width < rowLength; -2 r not inside; -3 x >= width or y >= height.
    int moveAndNarrow(int rowLength, VHaRect r, int x, int y);
    // Rotates one row by n pixels: pixel i takes the value at (i + n) mod width.
    void scroll_line(int row, int n);

    // ---- Writing pixels

    void fill(short value);
    int fill(const VHaRect& r, unsigned short value);
    void setCol(int col, short value);
    void setRow(int row, short value);
    int drawRect(const VHaRect& r, unsigned short value);
    // A downward arrow of 0 pixels with its tip at (col, row): 1; 0 when it does not fit.
    int arrow(int col, int row);
    // Below t -> 0, others -> 4095: 1.
    int Threshold(int t);
    // max(0, pixel - other's pixel) where other has a pixel at the same column and row.
    void sub(Image& other);
    // m - p for the pixels of r (m = max, at most 65535, when max > 0; else r's largest pixel); pixels
    // above m become 0. 0; -1 r not inside.
    int invert(const VHaRect& r, int max);
    int invert(int max);
    // Values mapped from lo..hi onto 0..outMax (65535 when negative) plus offset. 0; -1 lo = hi,
    // -2 lo > hi, -3 no values or no pixels.
    int fillfromfloat(const double* values, double lo, double hi, double outMax, double offset);
    int fillfromfloat(const float* values, double lo, double hi, double outMax, double offset);
    // The first min(width x height, count) values rounded into 0..65535.
    void fillfromfloat(const float* values, int count);
    void fillfromfloat(const std::vector<float>& values, int count);

    // ---- Statistics

    int minMaxValue(unsigned short& min, unsigned short& max);
    // err: 0; -1 (0 returned) r or the image empty; -2 r not inside.
    unsigned short minValue(const VHaRect& r, int& err) const;
    unsigned short maxValue(const VHaRect& r, int& err) const;
    unsigned short minValue(int& err) const;
    unsigned short maxValue(int& err) const;
    // Largest pixel below 16300 (from 0) / smallest non-zero pixel (from 20000) of the window;
    // -1 when it does not fit.
    int calcMax(unsigned x, unsigned y, unsigned w, unsigned h) const;
    int calcMin(unsigned x, unsigned y, unsigned w, unsigned h) const;
    // Mean of the inclusive window; *err 0, or -1 with 0 returned for corners outside or reversed.
    double calcAvg(int x1, int y1, int x2, int y2, int* err) const;
    double calcAvg(const VHaRect& r, int* err) const;
    // Count, mean, extremes and standard deviation of a window (the deviation leaves out pixels above
    // 16299 when skipSaturated is set, still divided by w x h). 0; -1 window empty or not inside.
    int calc_stddev(bool skipSaturated, int x, int y, int w, int h, int* count, double* mean, int* min, int* max,
                    double* stddev, double* meanToStddev) const;
    int calc_stddev(const VHaRect& r, bool skipSaturated, int* count, double* mean, int* min, int* max,
                    double* stddev, double* meanToStddev) const;
    // The same over a caller's signed array; the deviation takes values with |v| < |limit| only
    // (all when limit is 0). 0; -1..-4 for the window checks in order.
    int calc_stddevSigned(const short* values, int valuesWidth, int valuesHeight, short limit, int x, int y, int w,
                          int h, int* count, double* mean, int* min, int* max, double* stddev,
                          double* meanToStddev) const;
    // The image library's levels at the two histogram fractions. 0; -1 empty; -2 refused fractions.
    int getMinMaxByHist(double lowFraction, double highFraction, unsigned short& min, unsigned short& max);

    // ---- Tables and rescaling

    // Makes this image a table from lo to hi onto 0..outMax with the gamma. 0; -1 lo >= hi; -2 out of
    // memory.
    int calcLut(unsigned short lo, unsigned short hi, unsigned short outMax, double gamma);
    // (maxIn + 1) x 1 logarithmic table onto 0..65535. 0; -1 out of memory.
    int calcLogLut16(int maxIn);
    // Stretches the image from its levels at the clip fractions (extremes when 0; from 0 for a
    // negative clipLow) onto 0..outMax through a table. 0; -1 empty; -2/-3 a fraction above 1; -4 the
    // levels cannot be found; -5/-6 no extreme; -8 no table (lo >= hi).
    int scaleDataToMax(unsigned short outMax, double clipLow, double clipHigh, double gamma);
    // scaleDataToMax(2^bits - 1, ...); -1 unless bits is 1..16.
    int scaleDataToDepth(unsigned char bits, double clipLow, double clipHigh, double gamma);
    // Stretches the window from its calcMin..calcMax levels onto 0..4095 (values beyond those levels
    // are clamped into 0..65535): 1; 0 when the window does not fit or is flat.
    int scaleWindow(unsigned x, unsigned y, unsigned w, unsigned h);

    // ---- Filters and row repair
    // Windows (x1, y1, x2, y2) are inclusive unless a description says half-open.

    // Normalised (2 radius + 1)^2 Gaussian kernel, row-major, from malloc (released with free); null
    // when it cannot be made (also for a negative radius or a sigma that is not above 0).
    double* calcGauss2DKernel(int radius, double sigma) const;
    // Kernel (row-major, (2 radius + 1)^2 entries) over the window with edge replication at the image's
    // borders; each result is offset + the sum rounded half up (truncated towards 0), stored as 16 bits
    // without clamping, into dst resized to the window when dst is another image, else back into the
    // window. 0; -1 no kernel; -2 window outside the image or reversed; -3 negative radius; -4 out of
    // memory.
    int convolution(int x1, int y1, int x2, int y2, const double* kernel, int radius, int offset, Image* dst);
    // In-place Gaussian blur of the window: 0; -1 no kernel; -2 the convolution failed.
    int filterGauss(int x1, int y1, int x2, int y2, double sigma, int radius);
    // filterGauss over whole rows: 0, or -3 on any failure.
    int filterGaussRows(int y1, int y2, double sigma, int radius);
    // Horizontal mean of n pixels (rounded half up) of r into out (r's size); the first and last n/2
    // columns stay 0. 0; -1 n even; -2 r not inside; -3 out cannot be made.
    int filterMeanHoriz(VHaRect& r, int n, Image& out) const;
    // Three-tap median of row segment x1..x2 (the ends repeated) into out, (x2 - x1 + 1) x 1. 0; -1
    // arguments outside the image; -2 out cannot be made; -3 no memory for the work row.
    int getMedianFilteredRow(Image& out, int row, int x1, int x2) const;
    // Replaces rows y1..y2 (columns x1..x2) by a linear ramp between the median-filtered rows around
    // them (only the one below at the top, only the one above at rowLimit). A rowLimit of 0 or less, or
    // beyond the height, is the height. 0; -1 bad range or no row to take values from; -2 a median
    // row failed; -100 an exception.
    int interpolateRows(int y1, int y2, int x1, int x2, int rowLimit);
    int interpolateRows(int y1, int y2, int rowLimit);
    // Half-open window: out (x2 - x1) x (y2 - y1) = |p(x, y + 1) - p(x, y)|, its last row 0. A window
    // outside the image leaves out as it was.
    void differentiate_y(int x1, int y1, int x2, int y2, Image& out) const;
    // Half-open window keeping one pixel to every image edge: 3 x 3 median, limited to calcMax(), then
    // absolute differences to the right neighbour into out (the window's size, last column 0). Another
    // window leaves out as it was.
    void differentiate(int x1, int y1, int x2, int y2, Image& out) const;
    // Largest absolute difference of each pixel of the window to its right, lower and lower diagonal
    // neighbours inside the window. False for a bad window (x1 < x2 and y1 < y2 inside the image).
    bool differentiate_all(int x1, int y1, int x2, int y2, Image& out) const;
    // Signed vertical differences of r into out (r.w x r.h values): forward p(y + 1) - p(y), the last
    // row 0 when it is the image's last; backward p(y) - p(y - 1), the first row 0 when it is row 0.
    // 0; -1 no array; -2 r not inside.
    int differentiate_y_signed(const VHaRect& r, short* out, bool backward) const;
    // One standard normal number from rand(); a second one into second when given.
    double randGaussian(double* second) const;
    // Vertical noise of r: outliers of its signed differences replaced by drawn values, minus their
    // 3 x 3 mean, plus offset (16-bit arithmetic), into out (r's size). 0; -1 r not inside; -2 the
    // differences failed; -4 no work image; -5 the smoothing failed; -6 out cannot be made.
    int calcNoiseImage(const VHaRect& r, int offset, Image& out, bool backward) const;
    // Noise level per column from bands of bandRows rows above and below rows y1..y2, over a window of
    // columns. 0; -1 window even or below 1; -2 window wider than the image; -3 no band; -4 / -5 the
    // noise above / below failed; -6 / -7 a deviation above / below failed; -100 an exception.
    int resolveColumnsStddev(int y1, int y2, int window, int bandRows, std::vector<double>& sigmas) const;
    // Adds the same seeded Gaussian noise (deviation sigmas[x] in column x) to the non-zero pixels of rows
    // y1..y2 on every call, limited to 0..65535, then blurs the rows lightly. 0; -2 rows outside the
    // image, too few sigmas (nothing changed) or the blur failed; -100 an exception.
    int addNoise(int y1, int y2, std::vector<double>& sigmas);
    int addNoise(int y1, int y2, double sigma);
    // With sigmas from resolveColumnsStddev(y1, y2, 5, 4): -1 when that fails.
    int addNoise(int y1, int y2);
    // One bright rectangle per fraction: where r's smoothed column and row profiles (pixels mapped
    // through lut, 65536 entries, or a logarithmic table) exceed fraction x their level. 0; -1 r not
    // inside; -2 r narrower or lower than 3; -3 no memory for the profiles; -11 lut too short; -12 the
    // default table cannot be made; -21 out cannot be sized.
    int findLightRect(const VHaRect& r, std::vector<double> fractions, std::vector<VHaRect>& out,
                      const Image* lut) const;
    // The same for one fraction; out receives the rectangle when there is one.
    int findLightRect(const VHaRect& r, double fraction, VHaRect& out, const Image* lut) const;

    // ---- Files (through the image library)

    // A TIFF of bitCount bits (8: each pixel limited to 255). False without data or when the write
    // fails.
    bool save(const char* path) const;
    bool save(const std::string& path) const;
    // An 8-bit JPEG of min(p, 4095) x 255 / 4095. False without data, out of memory or when the write
    // fails.
    bool saveJpeg8(const char* path) const;
    // Replaces the image by a TIFF of at least 12 bits per pixel; bits as for Image(bits).
    bool load(const char* path, int bits);
    // Replaces the image by an 8-bit JPEG as 12-bit values; with headerOnly only its size. A JPEG
    // declaring more than imgt::io::MAX_COMPRESSED_PIXELS pixels is refused before allocating.
    bool loadJpeg8(const char* path, bool headerOnly);

    bool external;
    int width;
    int height;
    short bitCount;
    unsigned short* data;
    unsigned short significantBits;

private:
    void applyBits(int bits);
    void release();
    std::size_t pixelCount() const;
    // The window inside the image, as plain numbers; false otherwise.
    bool window(long long x, long long y, long long w, long long h) const;
    // 0 with the extremes of r; -1 r or the image empty, -2 r not inside.
    int rectExtremes(const VHaRect& r, unsigned short& lo, unsigned short& hi) const;
    // copy_rotate (mirrored false) and copy_rotate2 (true).
    void transposeInto(int x1, int y1, int x2, int y2, Image& out, bool mirrored) const;
    // Smallest non-zero (from 20000) and largest below 16300 (from 0) of a window; false when it does
    // not fit.
    bool windowLevels(unsigned x, unsigned y, unsigned w, unsigned h, int& lo, int& hi) const;
};

// qsort comparison of two ints: -1, 0 or 1.
int key_comp(const void* a, const void* b);
