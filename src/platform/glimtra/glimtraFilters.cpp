// Noise and soft-tissue filters of the image library's stand-in.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/utils/utils.h"
#include "platform/glimtra/glimtra.h"
#include "platform/glimtra/glimtraRegion.h"

namespace {

using glimtra::Region;
using U16 = unsigned short;

// The sum is formed in unsigned, where 65535 + 65535 + 1 still fits. Halves round up: 3 and 4 give
// 4.
inline U16 mean2(U16 a, U16 b)
{
    return static_cast<U16>((static_cast<unsigned>(a) + b + 1) >> 1);
}

// Median of five by min/max only: the median of e and the two middle candidates of a..d.
inline U16 median5(U16 a, U16 b, U16 c, U16 d, U16 e)
{
    // f drops the smallest of a..d and g the largest, which leaves the two middle values in either
    // order. For 1, 2, 3, 4 with e = 9, f is 3 and g is 2, and the result is 3.
    const U16 f = std::max(std::min(a, b), std::min(c, d));
    const U16 g = std::min(std::max(a, b), std::max(c, d));
    return std::max(std::min(e, f), std::min(std::max(e, f), g));
}

// Mean of the n (0..2) nearest pixels on one side; the centre when there are none.
inline U16 sideMean(int n, U16 centre, U16 near, U16 far)
{
    return n == 0 ? centre : (n == 1 ? near : mean2(near, far));
}

// Mean of the pixels of row y from column a to b (both clipped to the row).
double rowMean(const U16* row, long long width, long long a, long long b)
{
    a = std::max(a, 0LL);
    b = std::min(b, width - 1);
    // An interval wholly off the row has no mean and gives 0. The wedge search does not get here,
    // as its ramp leaves at least two columns on either side.
    if (a > b)
        return 0;
    double s = 0;
    for (long long x = a; x <= b; ++x)
        s += row[x];
    return s / static_cast<double>(b - a + 1);
}

} // namespace

extern "C" short IpFMH_Filter16(U16* pixels, SIZE size, POINT start, SIZE roiSize, U16*)
{
    Region r;
    if (!pixels || !glimtra::makeRegion(size, start, roiSize, r))
        return EINVAL;
    try {
        // Rows j - 2, j - 1 and j as they were; rows below j are still unfiltered in the image.
        const std::size_t w = r.w;
        // The output overwrites the image row by row, so the original values of the current row
        // and the two above it must be kept here. Filtering from the overwritten rows would feed
        // results back into later ones.
        std::vector<U16> scratch(3 * w);
        U16* up2 = scratch.data();
        U16* up1 = up2 + w;
        U16* cur = up1 + w;
        const long long h = static_cast<long long>(r.h);
        for (long long j = 0; j < h; ++j) {
            U16* out = r.row(pixels, static_cast<std::size_t>(j));
            std::copy(out, out + w, cur);
            // Past the last row the pointers fall back to a row that exists; nd then keeps
            // sideMean from using them.
            const U16* dn1 = j + 1 < h ? r.row(pixels, static_cast<std::size_t>(j + 1)) : cur;
            const U16* dn2 = j + 2 < h ? r.row(pixels, static_cast<std::size_t>(j + 2)) : dn1;
            const int nu = static_cast<int>(std::min(j, 2LL));
            const int nd = static_cast<int>(std::min(h - 1 - j, 2LL));
            const long long wl = static_cast<long long>(w);
            for (long long i = 0; i < wl; ++i) {
                const U16 c = cur[i];
                const int nl = static_cast<int>(std::min(i, 2LL));
                const int nr = static_cast<int>(std::min(wl - 1 - i, 2LL));
                // The arguments are evaluated before sideMean looks at the count, so each index
                // needs its own guard against leaving the row.
                const U16 left = sideMean(nl, c, nl ? cur[i - 1] : c, nl > 1 ? cur[i - 2] : c);
                const U16 right = sideMean(nr, c, nr ? cur[i + 1] : c, nr > 1 ? cur[i + 2] : c);
                const U16 above = sideMean(nu, c, nu ? up1[i] : c, nu > 1 ? up2[i] : c);
                const U16 below = sideMean(nd, c, nd ? dn1[i] : c, nd > 1 ? dn2[i] : c);
                // A lone 1000 in a field of 100 has four side means of 100 and becomes 100. In a
                // corner of the region two sides stand in as the centre itself, making three of
                // the five values equal, so corner pixels keep their value.
                out[i] = median5(left, right, above, below, c);
            }
            // The rows rotate by pointer: the current row becomes the one above, that one becomes
            // the second above, and the oldest buffer is free to be overwritten in the next pass.
            std::swap(up2, up1);
            std::swap(up1, cur);
        }
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

extern "C" short IpFindCephWedge16(const U16* pixels, SIZE size, int edgeThreshold, int64_t* x1, int64_t* x2,
                                   int64_t* y1, int64_t* y2)
{
    Region r;
    // The step compares columns two to either side, so a width below 5 has no column to test.
    // Unusable arguments report "not found" rather than an error number.
    if (!pixels || !x1 || !x2 || !y1 || !y2 || !glimtra::makeRegion(size, r) || size.cx < 5 || edgeThreshold <= 0)
        return 0;
    try {
        const long long w = size.cx;
        const long long h = size.cy;
        std::vector<std::uint64_t> sums(static_cast<std::size_t>(w), 0);
        for (long long y = 0; y < h; ++y) {
            const U16* row = r.row(pixels, static_cast<std::size_t>(y));
            for (long long x = 0; x < w; ++x)
                sums[static_cast<std::size_t>(x)] += row[x];
        }
        std::vector<double> step(static_cast<std::size_t>(w), 0.0);
        long long best = -1;
        // The two outermost columns on each side have no full step and keep 0. The division by the
        // height turns the difference of column sums into one of column means.
        for (long long x = 2; x + 2 < w; ++x) {
            const double d = std::fabs(static_cast<double>(sums[static_cast<std::size_t>(x + 2)]) -
                                       static_cast<double>(sums[static_cast<std::size_t>(x - 2)])) /
                             static_cast<double>(h);
            step[static_cast<std::size_t>(x)] = d;
            // The strict comparison keeps the leftmost of equally steep columns.
            if (best < 0 || d > step[static_cast<std::size_t>(best)])
                best = x;
        }
        if (best < 0 || step[static_cast<std::size_t>(best)] < edgeThreshold)
            return 0;
        // The peak must reach the full threshold but its flanks only half of it. With a threshold
        // of 100, the steps 60, 120, 70, 40 give a ramp over the first three columns.
        const double half = edgeThreshold / 2.0;
        long long a = best;
        long long b = best;
        while (a - 1 >= 2 && step[static_cast<std::size_t>(a - 1)] >= half)
            --a;
        // b stops at the third column from the right, the last one that has a step.
        while (b + 3 < w && step[static_cast<std::size_t>(b + 1)] >= half)
            ++b;
        long long first = -1;
        long long last = -1;
        for (long long y = 0; y < h; ++y) {
            const U16* row = r.row(pixels, static_cast<std::size_t>(y));
            // The ramp's own columns are left out, so the row is judged by the levels on its two
            // sides. Near the image edge a side may have only two columns.
            const double d = std::fabs(rowMean(row, w, b + 1, b + 3) - rowMean(row, w, a - 3, a - 1));
            if (d >= edgeThreshold) {
                if (first < 0)
                    first = y;
                // Rows between the first and the last hit may themselves stay below the threshold.
                last = y;
            }
        }
        if (first < 0)
            return 0;
        *x1 = a;
        *x2 = b;
        *y1 = first;
        *y2 = last;
        return 1;
    } catch (const std::bad_alloc&) {
        // Running out of memory cannot be told from "not found".
        return 0;
    }
}

extern "C" short IpCephWedgeApplyWithLevels16(U16* pixels, SIZE size, int64_t x1, int64_t x2, double scale)
{
    Region r;
    // Writing the test as !(scale > 0) refuses NaN as well.
    if (!pixels || !glimtra::makeRegion(size, r) || !(scale > 0) || !std::isfinite(scale) || x1 > x2)
        return EINVAL;
    const long long c0 = std::max<long long>(x1, 0);
    const long long c1 = std::min<long long>(x2, size.cx - 1);
    // A band wholly beside the image is no error; there is simply nothing to change.
    if (c0 > c1)
        return 0;
    const long long h = size.cy;
    // The mean is taken over the whole band before any pixel is written, since every new value
    // depends on it.
    double sum = 0;
    for (long long y = 0; y < h; ++y) {
        const U16* row = r.row(pixels, static_cast<std::size_t>(y));
        for (long long x = c0; x <= c1; ++x)
            sum += row[x];
    }
    const double m = sum / (static_cast<double>(c1 - c0 + 1) * static_cast<double>(h));
    // The ramp is measured over the band as given, not as clipped, so clipping does not shift the
    // gain. With x1 = -10, x2 = 10 and scale 3, column 0 gets a gain of 2.
    const double span = static_cast<double>(x2 - x1);
    for (long long y = 0; y < h; ++y) {
        U16* row = r.row(pixels, static_cast<std::size_t>(y));
        for (long long x = c0; x <= c1; ++x) {
            // A band one column wide has no ramp and takes the full scale.
            const double gain = span > 0 ? 1.0 + (scale - 1.0) * static_cast<double>(x - x1) / span : scale;
            // With m = 1000 and a gain of 1.5, 1100 becomes 1150. The clamp must come before the
            // cast, because converting an out-of-range double to an integer is undefined.
            const double v = std::floor(m + (row[x] - m) * gain + 0.5);
            row[x] = static_cast<U16>(std::clamp(v, 0.0, 65535.0));
        }
    }
    return 0;
}

// Reversing the order of all pixels turns the image by 180 degrees: index x + y * width goes to n
// - 1 - index, which is column width - 1 - x of row height - 1 - y.
extern "C" short IpRotate180(const unsigned short* source, int width, int height, unsigned short* target)
{
    if (!source || !target || width <= 0 || height <= 0)
        return EINVAL;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Source and target may be the same buffer, which is then rotated in place through a view that
    // refers to it.
    if (source == target) {
        imgt::ImageT2<unsigned short> view(target, static_cast<unsigned long>(width), static_cast<unsigned long>(height),
                                           imgt::ByReference);
        imgt::utils::rotateImage180(view);
        return 0;
    }
    // The addresses are compared as integers, since ordering pointers into unrelated arrays has no
    // specified result.
    const auto a = reinterpret_cast<std::uintptr_t>(source);
    const auto b = reinterpret_cast<std::uintptr_t>(target);
    const std::uintptr_t bytes = n * sizeof(unsigned short);
    // Buffers that overlap only in part are refused: reverse_copy would overwrite source pixels it
    // has yet to read.
    if (b < a + bytes && a < b + bytes)
        return EINVAL;
    std::reverse_copy(source, source + n, target);
    return 0;
}
