/*
 * Filters the global redrawn image gGeoImage, crops it into the final image gFinImage, and offers
 * the same kind of work on images or float arrays the caller passes. AutoContrast fills the final
 * image through Geo2FinROI to measure it but scales only the redrawn one, so Geo2FinROI must run
 * again before the gain shows in the final pixels. The stripe steps average groups of every fourth
 * row and scale rows towards a common level; ReduceHorz then also matches each row to a vertical
 * median. The crop rectangle in Geo bounds the sampling and must be set before these steps.
 */
#include "scanner-sdk/image/kitFilters.h"

#include "scanner-sdk/image/kitInternal.h"
#include "scanner-sdk/image/rotationalGeometry.h"
#include "scanner-sdk/image/tiffImage.h"
#include "scanner-sdk/sdkResources.h"

#include "platform/ipp/ipp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

TKitFilters Kit;

namespace {

// out takes in's size: reshaped within its allocation, reallocated beyond it.
bool matchSize(TWorkImage& out, const TWorkImage& in)
{
    const int width = in.fGetWidth(), height = in.fGetHeight();
    if (out.fGetWidth() == width && out.fGetHeight() == height)
        return true;
    // The product is taken in 64 bits because 50000 x 50000 would already overflow an int.
    const bool fits = int64_t(width) * height <= out.Capacity();
    return fits ? out.Resize(width, height) : out.SetSize(width, height);
}

// A resampled value (already inside 0..65535) truncated to 16 bits.
inline uint16_t wordOf(double v)
{
    // A NaN fails the comparison and becomes 0, so it never reaches the integer conversion, which
    // is undefined for it.
    return v > 0 ? uint16_t(std::min(v, 65535.0)) : uint16_t(0);
}

} // namespace

// Keeps every step-th row from start + roiTop on and rebuilds the three rows after it from that
// row and the next kept one; rows before and after this range are copied. With roiTop 10, start 2
// and step 4, rows 13, 14 and 15 come from rows 12 and 16. A step below 1 copies the whole image.
void TKitFilters::Interleaving(TWorkImage& out, const TWorkImage& in, int start, int step)
{
    const int width = in.fGetWidth(), height = in.fGetHeight();
    if (!matchSize(out, in))
        return;
    const size_t rowBytes = sizeof(float) * size_t(width);
    const auto copyRows = [&](int from, int to) {
        for (int y = std::max(from, 0); y < std::min(to, height); ++y)
            std::memcpy(out.Row(y), in.Row(y), rowBytes);
    };
    int e = std::max(0, start + Geo.roiTop);
    copyRows(0, e);
    if (step >= 1) {
        // The loop writes up to row e + 3 and reads row e + step, so the larger of the two must
        // lie inside the image.
        const int reach = std::max(step, 3);
        for (; e < Geo.roiBottom - step && e + reach < height; e += step) {
            std::memcpy(out.Row(e), in.Row(e), rowBytes);
            const float* a = in.Row(e);
            const float* b = in.Row(e + step);
            float* r1 = out.Row(e + 1);
            float* r2 = out.Row(e + 2);
            float* r3 = out.Row(e + 3);
            for (int x = 1; x < width - 1; ++x) {
                // The 1-2-1 weights sum to 4 and the row weights 3:1, 2:2, 1:3 also sum to 4,
                // hence the factor 1/16. A flat 100 gives m = o = 25 and 100 in all three rows.
                // The first and last columns have no neighbour on one side and are not written.
                const float m = (a[x - 1] + 2 * a[x] + a[x + 1]) * 0.0625f;
                const float o = (b[x - 1] + 2 * b[x] + b[x + 1]) * 0.0625f;
                r1[x] = 3 * m + o;
                r2[x] = 2 * m + 2 * o;
                r3[x] = m + 3 * o;
            }
        }
    }
    // e is now the first row the loop did not handle, so the last kept row is copied here as well.
    copyRows(e, height);
}

// The final image must already have its size: its width and height decide how much is cropped,
// starting at roiLeft and roiTop.
void TKitFilters::Geo2FinROI()
{
    TWorkImage& geo = *gGeoImage;
    TLastImage& fin = *gFinImage;
    // This changes the redrawn image itself: values outside the range are lost for later steps
    // too. The linear blend below then stays within 16 bits.
    geo.Clamp(0, 65535);
    const int W = geo.fGetWidth(), H = geo.fGetHeight();
    const int width = fin.fGetWidth(), height = fin.fGetHeight();
    const int left = Geo.roiLeft;
    for (int r = 0; r < height; ++r) {
        uint16_t* out = fin.Row(r);
        const int y = Geo.roiTop + r;
        if (y < 0 || y >= H) {
            std::fill_n(out, width, uint16_t(0));
            continue;
        }
        const float* s = geo.Row(y);
        // A crop reaching past the redrawn image reads 0 there.
        const auto at = [&](int x) { return x >= 0 && x < W ? s[x] : 0.0f; };
        if (gResolution != 1) {
            for (int j = 0; j < width; ++j)
                out[j] = FloatToWord(at(left + j));
            continue;
        }
        // 64 um columns from 35 um ones, linear in steps of 1/256.
        for (int j = 0; j < width; ++j) {
            // Column 3 lies at 192 / 35 = 5.486, so i = 5 and f = 124, and the result is (132 * s5
            // + 124 * s6) / 256, counted from the left edge of the crop. Rows are not resampled.
            const float x = float(j * 64) / 35.0f;
            const int i = int(x);
            const int f = int(256 * (x - float(i)));
            const double v = ((256 - f) * double(at(left + i)) + f * double(at(left + i + 1))) / 256;
            out[j] = wordOf(v);
        }
    }
}

// The level found is moved to two thirds of full scale, 43690: a level of 20000 gives a factor of
// 2.18. Brighter pixels may then exceed 65535 in the float image and stay so until the next clamp.
void TKitFilters::AutoContrast()
{
    Geo2FinROI();
    const TLastImage& fin = *gFinImage;
    std::vector<int64_t> histogram(65536, 0);
    const uint16_t* p = fin.Pixels();
    const int32_t n = fin.fGetCount();
    for (int32_t i = 0; i < n; ++i)
        ++histogram[p[i]];
    // The brightest value with at least a tenth of the pixels at or above it.
    int64_t remainder = n / 10;
    int level = 0;
    for (int v = 65535; v >= 0; --v) {
        remainder -= histogram[size_t(v)];
        // With 1,000,000 pixels the walk stops at the value where the running count from the top
        // reaches 100,000. Fewer than ten pixels make the remainder 0, so it stops at 65535 at
        // once.
        if (remainder < 1) {
            level = v;
            break;
        }
    }
    // A level of 0 would divide by zero below, so 1 stands in for it.
    const double shown = level ? double(level) : 1.0;
    dbgLog("auto thresvalue[%.1f]", shown);
    const float factor = float(65535.0 * (2.0 / 3.0) / shown);
    float* g = gGeoImage->Pixels();
    const int32_t count = gGeoImage->fGetCount();
    for (int32_t i = 0; i < count; ++i)
        g[i] *= factor;
}

// When Resize refuses the size, nothing is copied and the caller is not told, so the destination
// needs enough room beforehand.
template <class T> void TKitFilters::Copy(TGrayImage<T>& destination, const TGrayImage<T>& source)
{
    if (&destination == &source || !destination.Resize(source.fGetWidth(), source.fGetHeight()))
        return;
    if (source.Bytes())
        std::memcpy(destination.Pixels(), source.Pixels(), size_t(source.Bytes()));
}

// The template body is visible only here, so another pixel type needs its own instantiation line
// to link.
template void TKitFilters::Copy(TGrayImage<uint16_t>&, const TGrayImage<uint16_t>&);
template void TKitFilters::Copy(TGrayImage<float>&, const TGrayImage<float>&);

// Each column keeps a sorted window of n values, and moving down one row takes one value out and
// puts one in instead of sorting again. The first and last n / 2 rows of out are not written, so a
// caller that needs them must fill them first. For an even n the upper of the two middle values is
// taken.
void TKitFilters::MedianVertical(TWorkImage& out, const TWorkImage& in, int n)
{
    const int W = in.fGetWidth(), H = in.fGetHeight();
    if (&out == &in || n < 1 || n > H || !matchSize(out, in))
        return;
    const int half = n / 2;
    std::vector<float> window;
    window.reserve(size_t(n));
    for (int x = 0; x < W; ++x) {
        window.clear();
        for (int y = 0; y < n; ++y)
            window.insert(std::upper_bound(window.begin(), window.end(), in.Row(y)[x]), in.Row(y)[x]);
        for (int y = half; y < H - half; ++y) {
            out.Row(y)[x] = window[size_t(half)];
            // With n = 5, row 2 uses rows 0..4; then row 0 leaves and row 5 enters.
            const int leaving = y - half, entering = y - half + n;
            if (entering >= H)
                break;
            // The leaving value is found by searching for it, which works only while the input
            // still holds what was inserted. This is why out and in must be different images.
            window.erase(std::lower_bound(window.begin(), window.end(), in.Row(leaving)[x]));
            const float v = in.Row(entering)[x];
            window.insert(std::upper_bound(window.begin(), window.end(), v), v);
        }
    }
}

// Samples every fourth row, from facet + roiTop + 240 to 240 rows short of roiBottom. With roiTop
// 40, facet 1 reads rows 281, 285 and so on. The mean loses its fraction, and 0 also stands for no
// samples at all.
int TKitFilters::InterleavedAverage(const TWorkImage& image, int facet, int x0, int x1)
{
    const int W = image.fGetWidth(), H = image.fGetHeight();
    x0 = std::max(x0, 0);
    x1 = std::min(x1, W);
    double sum = 0;
    int64_t count = 0;
    for (int y = facet + Geo.roiTop + 240; y < Geo.roiBottom - 240; y += 4) {
        if (y < 0 || y >= H || x0 >= x1)
            continue;
        const float* r = image.Row(y);
        for (int x = x0; x < x1; ++x)
            sum += r[x];
        count += x1 - x0;
    }
    return count ? int(sum / double(count)) : 0;
}

// With means of 90, 100, 110 and 100 the common level is 100, and rows with y % 4 == 0 are
// multiplied by 100 / 90 = 1.11. The scaling covers the whole image although the means come from
// inside the crop.
void TKitFilters::HorizontalAveraging(TWorkImage& image)
{
    double m[4], mean = 0;
    for (int k = 0; k < 4; ++k) {
        m[k] = InterleavedAverage(image, k, Geo.roiLeft + 240, Geo.roiRight - 240);
        mean += m[k] / 4;
    }
    for (int y = 0; y < image.fGetHeight(); ++y) {
        const double level = m[y % 4];
        // A mean of 0 gives no usable divisor, so these rows keep their values.
        if (level == 0)
            continue;
        const float factor = float(mean / level);
        float* r = image.Row(y);
        for (int x = 0; x < image.fGetWidth(); ++x)
            r[x] *= factor;
    }
}

// After the four row groups are levelled, each crop row gets its own gain, chosen so that its sum
// above 400 matches that of the vertical median. The median is taken once beforehand, so rows
// already corrected do not affect the ones that follow.
void TKitFilters::ReduceHorz(TWorkImage& image)
{
    HorizontalAveraging(image);
    const int W = image.fGetWidth(), H = image.fGetHeight();
    TWorkImage median(W, H);
    // The median filter leaves the top and bottom two rows unwritten; the copy gives them the
    // image's own values.
    Copy(median, image);
    MedianVertical(median, image, 5);
    const int x0 = std::max(Geo.roiLeft + 250, 0), x1 = std::min(Geo.roiRight - 251, W - 1);
    for (int y = std::max(Geo.roiTop, 0); y < std::min(Geo.roiBottom, H); ++y) {
        float* r = image.Row(y);
        const float* v = median.Row(y);
        double reference = 0, measured = 0;
        for (int x = x0; x <= x1; ++x) {
            const double h = double(v[x]) - 400;
            const double e = double(r[x]) - 400;
            // Only pixels within 30 % of the median count, so strong detail does not shift the
            // gain: for h = 1000, e must lie between 700 and 1300.
            if (h > 0 && (e - h) * (e - h) / (h * h) < 0.09) {
                reference += h;
                measured += e;
            }
        }
        // If the row sums to 900 where the median sums to 1000, d is 1.11 and a pixel of 1300
        // becomes 900 * 1.11 + 400 = 1400. A row with no accepted pixel keeps its values.
        const double d = measured > 0 ? reference / measured : 1.0;
        for (int x = 0; x < W; ++x)
            if (r[x] > 400)
                r[x] = float((double(r[x]) - 400) * d + 400);
    }
}

// Works like HorizontalAveraging but separately in strips of 300 columns, so the correction can
// change across the width. The last strip may reach past roiRight, up to the image edge.
void TKitFilters::ReduceHorz2(TWorkImage& image)
{
    const int W = image.fGetWidth(), H = image.fGetHeight();
    for (int b = Geo.roiLeft; b < Geo.roiRight; b += 300) {
        double m[4], mean = 0;
        for (int k = 0; k < 4; ++k) {
            m[k] = InterleavedAverage(image, k, b, b + 300);
            mean += m[k] / 4;
        }
        const int x0 = std::max(b, 0), x1 = std::min(b + 300, W);
        for (int y = 0; y < H; ++y) {
            // The added 1 keeps the divisor above zero for a dark group, at the cost of a slight
            // darkening: a mean and group level of 1000 give 0.999.
            const float factor = float(mean / (m[y % 4] + 1));
            float* r = image.Row(y);
            for (int x = x0; x < x1; ++x)
                r[x] *= factor;
        }
    }
}

namespace {

// Whether v lies within the relative squared distance limit of the centre value h (> 0).
inline bool near(float h, float v, float limit)
{
    // Comparing squares avoids a root: a limit of 0.01 accepts values within 10 % of h. The caller
    // checks h > 0 because h is the divisor.
    return (h - v) * (h - v) / (h * h) <= limit;
}

} // namespace

// Averages up and down the column as long as values stay close to the centre pixel, which smooths
// along a column without crossing an edge. Rows within n / 2 of the top or bottom and columns
// outside the crop are not written to out.
void TKitFilters::AdaptiveBlur(TWorkImage& out, const TWorkImage& in, int n, float c)
{
    if (&out == &in || !matchSize(out, in))
        return;
    const int W = in.fGetWidth(), H = in.fGetHeight();
    const int half = std::max(n, 0) / 2;
    const int x0 = std::max(Geo.roiLeft, 0), x1 = std::min(Geo.roiRight, W);
    for (int y = half; y < H - half; ++y) {
        for (int x = x0; x < x1; ++x) {
            const float h = in.Row(y)[x];
            double sum = 0;
            int count = 0;
            if (h > 0) {
                for (int dir : {-1, 1})
                    for (int k = 1; k <= half - 1; ++k) {
                        const float v = in.Row(y + dir * k)[x];
                        // Stopping at the first mismatch, rather than skipping it, keeps pixels
                        // beyond an edge out of the mean even when they match again.
                        if (!near(h, v, c))
                            break;
                        sum += v;
                        ++count;
                    }
            }
            // The centre is not part of the mean. With n = 11 half is 5, each direction offers 4
            // pixels, and at least 6 of the 8 must match. An n below 6 can never reach the count
            // and returns the input value.
            out.Row(y)[x] = count > half ? float(sum / count) : h;
        }
    }
}

// Extends the column walk with side walks: each accepted pixel above or below the centre also
// opens a walk to its left and right. A mismatch in the column ends that direction together with
// its side walks.
void TKitFilters::AdaptiveBlur2(TWorkImage& out, const TWorkImage& in, int n, int m, float c)
{
    if (&out == &in || !matchSize(out, in))
        return;
    const int W = in.fGetWidth(), H = in.fGetHeight();
    const int half = std::max(n, 0) / 2, side = std::max(m, 0) / 2;
    const int x0 = std::max(Geo.roiLeft, 0), x1 = std::min(Geo.roiRight, W);
    for (int y = half; y < H - half; ++y) {
        for (int x = x0; x < x1; ++x) {
            const float h = in.Row(y)[x];
            double weights = 0, sum = 0;
            if (h > 0) {
                for (int dir : {-1, 1}) {
                    for (int dy = 1; dy <= half; ++dy) {
                        const float* r = in.Row(y + dir * dy);
                        if (!near(h, r[x], c))
                            break;
                        weights += 1.0 / dy;
                        sum += r[x] / double(dy);
                        for (int sx : {-1, 1})
                            for (int dx = 1; dx <= side; ++dx) {
                                const int xx = x + sx * dx;
                                // Side pixels are compared with the centre pixel, not with the
                                // column pixel beside them, and under half the limit.
                                if (xx < 0 || xx >= W || !near(h, r[xx], c / 2))
                                    break;
                                const double w = dir < 0 ? double(dx) / dy : 1.0 / (double(dx) * dy);
                                weights += w;
                                sum += w * r[xx];
                            }
                    }
                }
            }
            // With half = 5 the column pixels alone weigh at most 2 * (1 + 1/2 + 1/3 + 1/4 + 1/5)
            // = 4.57, so the centre changes only when side pixels match too.
            out.Row(y)[x] = weights > half ? float(sum / weights) : h;
        }
    }
}

// Right and bottom are exclusive. With left 0, right 10 and a = 2, columns 0 and 1 take column 2,
// and columns 8 and 9 take column 7.
void TKitFilters::FillInner(TWorkImage& image, const TRect& rectangle, int a)
{
    const int W = image.fGetWidth(), H = image.fGetHeight();
    const int left = std::max(rectangle.left, 0), right = std::min(rectangle.right, W);
    const int top = std::max(rectangle.top, 0), bottom = std::min(rectangle.bottom, H);
    // At least one inner row and column must remain after taking a from each side; otherwise the
    // image stays as it is.
    if (a < 0 || left + a > right - a - 1 || top + a > bottom - a - 1)
        return;
    for (int y = top + a; y <= bottom - a - 1; ++y) {
        float* r = image.Row(y);
        std::fill(r + left, r + left + a, r[left + a]);
        std::fill(r + right - a, r + right, r[right - a - 1]);
    }
    const size_t bytes = sizeof(float) * size_t(right - left);
    // The source row already has its sides filled, so copying it whole also gives the corners
    // their nearest inner value. Running this before the side pass would carry the old side values
    // into the corners.
    for (int y = top; y < top + a; ++y)
        std::memcpy(image.Row(y) + left, image.Row(top + a) + left, bytes);
    for (int y = bottom - a; y < bottom; ++y)
        std::memcpy(image.Row(y) + left, image.Row(bottom - a - 1) + left, bytes);
}

bool TKitFilters::SaveFloatImage(const char* path, const float* data, int width, int height, float offset)
{
    const size_t n = kit::Count(width, height);
    if (!path || !data || !n)
        return false;
    std::vector<uint16_t> words(n);
    // The offset is added before the conversion to 16 bits, so data with negative values, such as
    // a difference of two frames, can be lifted above zero.
    for (size_t i = 0; i < n; ++i)
        words[i] = FloatToWord(data[i] + offset);
    TOOOTIFImage tif;
    return tif.SavePixels(path, words.data(), width, height);
}

// Sorts the caller's array in place, so its order is lost. For an even count the upper middle
// value is returned: 1, 2, 3, 4 gives 3.
float TKitFilters::MedianFloat(float* values, int n)
{
    if (!values || n < 1)
        return 0;
    std::sort(values, values + n);
    return values[n / 2];
}

// Each element depends only on the same index, so out may be a or b itself.
void TKitFilters::FrameSubtractFloat(float* out, const float* a, const float* b, int width, int height)
{
    const size_t n = kit::Count(width, height);
    if (out && a && b)
        for (size_t i = 0; i < n; ++i)
            out[i] = a[i] - b[i];
}

void TKitFilters::FrameAddConstantFloat(float* out, const float* in, int width, int height, float c)
{
    const size_t n = kit::Count(width, height);
    if (out && in)
        for (size_t i = 0; i < n; ++i)
            out[i] = in[i] + c;
}

// The window spans n / 2 pixels on both sides, so an n of 4 acts like 5. Windows still to come
// read pixels already passed, so out must not be in.
void TKitFilters::HorizontalMedian(float* out, const float* in, int width, int height, int n)
{
    if (!out || !in || width <= 0 || height <= 0 || n < 0)
        return;
    const int half = n / 2;
    std::vector<float> window;
    for (int y = 0; y < height; ++y) {
        const float* r = in + size_t(y) * size_t(width);
        float* o = out + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x) {
            // Near the edges the window shrinks instead of repeating pixels: with half = 2, column
            // 0 uses three values and column 1 uses four.
            window.assign(r + std::max(x - half, 0), r + std::min(x + half, width - 1) + 1);
            const auto mid = window.begin() + std::ptrdiff_t(window.size() / 2);
            std::nth_element(window.begin(), mid, window.end());
            o[x] = *mid;
        }
    }
}

// Only pixels whose whole n x n mask fits get a median. For 100 x 80 and n = 5 that is a region of
// 96 x 76 starting at (2, 2); the frame around it keeps what out held before.
int TKitFilters::IPP_BlockMedian(float* out, const float* in, int width, int height, int n)
{
    if (!out || !in || width <= 0 || height <= 0)
        return ippStsNullPtrErr;
    if (n < 1 || n > width || n > height)
        return ippStsMaskSizeErr;
    // The region starts at the anchor, so every mask lies inside the image.
    const int a = (n - 1) / 2;
    const size_t offset = size_t(a) * size_t(width) + size_t(a);
    // The library counts steps in bytes, while the offset above is in floats.
    const int step = int(sizeof(float)) * width;
    const IppStatus status = ippiFilterMedian_32f_C1R(in + offset, step, out + offset, step,
                                                      {width - n + 1, height - n + 1}, {n, n}, {a, a});
    const size_t count = kit::Count(width, height);
    // The clamp runs over the whole output, including the unfiltered frame, and whatever status
    // the filter returned.
    for (size_t i = 0; i < count; ++i)
        out[i] = std::clamp(out[i], 0.0f, 65535.0f);
    return status;
}

// Steps are row distances in bytes and may include padding. An image of 10 x 8 gets a filtered
// area of 6 x 4 inside a copied frame two pixels wide.
int TKitFilters::IPP_Gaussian_32f(float* out, int outStep, const float* in, int inStep, int width, int height)
{
    if (!out || !in || width <= 0 || height <= 0)
        return ippStsNullPtrErr;
    // The row helpers divide the steps by 4 to move in floats, so a step that is not a multiple of
    // 4 would land on the wrong address.
    if (outStep < int(sizeof(float)) * width || inStep < int(sizeof(float)) * width || outStep % 4 || inStep % 4)
        return ippStsStepErr;
    const auto inRow = [&](int y) { return in + size_t(y) * size_t(inStep / 4); };
    const auto outRow = [&](int y) { return out + size_t(y) * size_t(outStep / 4); };
    // The mask reaches two pixels around each one: the frame it cannot cover keeps the input.
    const int frame = 2;
    for (int y = 0; y < height; ++y) {
        if (y < frame || y >= height - frame || width <= 2 * frame) {
            std::memcpy(outRow(y), inRow(y), sizeof(float) * size_t(width));
        } else {
            std::copy(inRow(y), inRow(y) + frame, outRow(y));
            std::copy(inRow(y) + width - frame, inRow(y) + width, outRow(y) + width - frame);
        }
    }
    // Images of four or fewer columns or rows have no inner area; the loop above has already
    // copied them completely.
    if (width <= 2 * frame || height <= 2 * frame)
        return ippStsNoErr;
    return ippiFilterGauss_32f_C1R(inRow(frame) + frame, inStep, outRow(frame) + frame, outStep,
                                   {width - 2 * frame, height - 2 * frame}, ippMskSize5x5);
}
