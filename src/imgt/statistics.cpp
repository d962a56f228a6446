/*
 * Computes the mean and standard deviation of image regions, normal random numbers, Gaussian
 * kernels and line fits from accumulated sums. The region functions first pass through statRegion,
 * which settles and checks the rectangle, because rowOf then hands out row pointers without a
 * check of its own. Sums of 16-bit pixels are gathered in integers and turn into double only once
 * a row or the region is complete.
 */
#include "imgt/statistics.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "imgt/exception.h"
#include "imgt/simd.h"
#include "imgt/sweepOps.h"

namespace imgt {
namespace math {

namespace {

// The whole-view default is recognised by the address of Rect::null(), not by its value, so a copy
// of that rectangle is checked like an ordinary region.
template <typename T>
Rect statRegion(const ImageT2<T>& img, const Rect& roi)
{
    const Rect r = &roi == &Rect::null() ? img.box() : roi;
    if (!img.box().contains(r))
        IMGT_RAISE("Image: %s does not contain: %s.", img.toStr().c_str(), r.toStr().c_str());
    return r;
}

// The index counts pixels of the view row by row: in a view 100 wide, a region at x = 5, y = 2 has
// its row j = 1 at 3 * 100 + 5 = 305.
template <typename T>
const T* rowOf(const ImageT2<T>& img, const Rect& r, int j)
{
    return img.getNoncheckedDataInView(static_cast<unsigned long>(r.y() + j) * static_cast<unsigned long>(img.w()) +
                                       static_cast<unsigned long>(r.x()));
}

// Integer pixels are summed exactly in 64 bits (a row of 16-bit values cannot
// overflow), which equals a sum in double and runs in vector registers.
template <typename T>
using Acc = std::conditional_t<std::is_integral_v<T>, std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>,
                               double>;

// Sum of h rows of w 16-bit values, rows stride values apart. 65536 values of 16 bits sum up
// within 32 bits, which take twice as many lanes per vector step as 64-bit sums. Built for every
// width, as cv::mean's sums are.
template <simd::Width W, typename T>
[[gnu::always_inline]] inline double rowsSum16(const T* p, std::size_t stride, int w, int h)
{
    using Acc32 = std::conditional_t<std::is_signed_v<T>, std::int32_t, std::uint32_t>;
    double sum = 0;
    for (int j = 0; j < h; ++j, p += stride) {
        Acc<T> s = 0;
        // 65536 is the longest block that is sure to fit: 65536 * 65535 = 4294901760 stays below
        // 2^32, and 65536 * -32768 is exactly the lowest int32. Each block is then added to the
        // 64-bit row sum, so longer rows stay exact.
        for (int i0 = 0; i0 < w; i0 += 65536) {
            const int n = w - i0 < 65536 ? w - i0 : 65536;
            Acc32 c = 0;
            for (int i = 0; i < n; ++i)
                c += p[i0 + i];
            s += c;
        }
        sum += static_cast<double>(s);
    }
    return sum;
}

IMGT_SIMD_WIDTHS(rowsSum, rowsSum16)

template <typename T>
double regionSum(const ImageT2<T>& img, const Rect& r)
{
    if constexpr (std::is_integral_v<T> && sizeof(T) == 2) {
        // Leaves before rowOf forms a pointer for a region without pixels; calcAverage then
        // divides 0 by 0, which gives its NaN.
        if (r.h() <= 0 || r.w() <= 0)
            return 0;
        return rowsSum(rowOf(img, r, 0), img.dataRowLength(), r.w(), r.h());
    } else {
        double sum = 0;
        for (int j = 0; j < r.h(); ++j) {
            const T* p = rowOf(img, r, j);
            Acc<T> s = 0;
            for (int i = 0; i < r.w(); ++i)
                s += p[i];
            sum += static_cast<double>(s);
        }
        return sum;
    }
}

} // namespace

template <typename T>
double calcAverage(const ImageT2<T>& img, const Rect& roi)
{
    const Rect r = statRegion(img, roi);
    return regionSum(img, r) / static_cast<double>(static_cast<long long>(r.h()) * r.w());
}

template <typename T>
double calcStddev(const ImageT2<T>& img, double& mean, const Rect& roi)
{
    const Rect r = statRegion(img, roi);
    // Set before the test for an empty region, so mean is written there too, as NaN. The rectangle
    // passed on is already resolved.
    mean = calcAverage(img, r);
    const long long n = static_cast<long long>(r.h()) * r.w();
    if (n == 0)
        return std::numeric_limits<double>::quiet_NaN();
    if constexpr (std::is_integral_v<T> && sizeof(T) <= 2) {
        // Sum of squared deviations = (n * S2 - S1^2) / n, kept exact in 128 bits; it
        // equals the two-pass form without its rounding.
        __int128 s1 = 0;
        __int128 s2 = 0;
        for (int j = 0; j < r.h(); ++j) {
            const T* p = rowOf(img, r, j);
            std::int64_t a = 0;
            std::uint64_t b = 0;
            for (int i = 0; i < r.w(); ++i) {
                const std::int64_t v = p[i];
                a += v;
                // A square is at most 2^32 and a row has fewer than 2^31 pixels, so the row's sum
                // fits in 64 unsigned bits.
                b += static_cast<std::uint64_t>(v * v);
            }
            s1 += a;
            s2 += b;
        }
        // Dividing by n * n below gives the variance. Pixels 1, 2, 3, 4 have s1 = 10 and s2 = 30,
        // so num = 120 - 100 = 20, the variance is 20 / 16 = 1.25 and the result about 1.118.
        const __int128 num = static_cast<__int128>(n) * s2 - s1 * s1;
        return std::sqrt(static_cast<double>(static_cast<long double>(num) /
                                             (static_cast<long double>(n) * static_cast<long double>(n))));
    } else {
        double sum = 0;
        for (int j = 0; j < r.h(); ++j) {
            const T* p = rowOf(img, r, j);
            for (int i = 0; i < r.w(); ++i) {
                const double d = static_cast<double>(p[i]) - mean;
                sum += d * d;
            }
        }
        return std::sqrt(sum / static_cast<double>(n));
    }
}

namespace {

// Polar method over uniform numbers in [-1, 1] drawn by next().
template <typename Next>
double polarGaussian(Next next, double* second)
{
    double u;
    double v;
    double s;
    // Draws pairs until one falls inside the unit circle, so the count of numbers taken from
    // next() varies. For u = 0.6, v = -0.3, s is 0.45 and f about 1.884, giving 1.13 and, for
    // second, -0.57.
    do {
        u = next();
        v = next();
        s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0); // ln(0) would make the factor infinite
    const double f = std::sqrt(std::log(s) * -2.0 / s);
    if (second)
        *second = v * f;
    return u * f;
}

} // namespace

double randGaussian(double* second)
{
    return polarGaussian([] { return std::rand() / 2147483647.0 * 2.0 - 1.0; }, second);
}

// The engine is captured by reference, so the caller's state advances; a copy would deliver the
// same numbers again on the next call.
double randGaussian(std::mt19937& engine, double* second)
{
    // The engine's raw output is fully specified, unlike the standard distributions.
    return polarGaussian([&engine] { return engine() / 4294967295.0 * 2.0 - 1.0; }, second);
}

void calcGauss2DKernel(int radius, double sigma, ImageT2<double>* kernel)
{
    if (!kernel)
        return;
    // Tested before the assignment below, so a refused radius leaves the caller's kernel
    // untouched.
    IMGT_CHECK(radius >= 0 && radius < 32768, std::invalid_argument, "Invalid kernel radius: " << radius);
    const unsigned long n = 2 * static_cast<unsigned long>(radius) + 1;
    *kernel = ImageT2<double>(n, n, InitValue<double>(0.0, true));
    const double c = 1.0 / (sigma * sigma * 6.283185307179586);
    const double d = sigma * sigma * -2.0;
    double sum = 0;
    for (int x = 0; x <= 2 * radius; ++x) {
        for (int y = 0; y <= 2 * radius; ++y) {
            const double dy = y - radius;
            const double dx = x - radius;
            const double v = c * std::exp((dy * dy + dx * dx) / d);
            kernel->at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = v;
            sum += v;
        }
    }
    // The samples stop at the radius and do not add up to 1 by themselves. For radius 1 and sigma
    // 1 they sum to about 0.779, and scaling lifts the centre from 0.159 to 0.204. A sum of zero,
    // when every weight underflows, is left unscaled.
    if (sum != 0.0)
        sweep2(*kernel, SweepMultiplyWithValue<double>(1.0 / sum), 1, 1);
}

// The header only declares these templates, so another pixel type needs its own instantiation
// here.
template double calcAverage(const ImageT2<unsigned short>&, const Rect&);
template double calcAverage(const ImageT2<short>&, const Rect&);
template double calcStddev(const ImageT2<unsigned short>&, double&, const Rect&);
template double calcStddev(const ImageT2<short>&, double&, const Rect&);

// The denominator c is zero when all x are equal. Points (0,1), (1,3), (2,5) give c = 15 - 9 = 6,
// slope 12 / 6 = 2, intercept 6 / 6 = 1 and r2 = 16 / (2 * 8) = 1.
void LineFitSums::fit(double& slope, double& intercept, double& r2) const
{
    const double c = n * sxx - sx * sx;
    slope = (n * sxy - sx * sy) / c;
    intercept = (sy * sxx - sx * sxy) / c;
    const double my = sy / n;
    const double num = sxy - my * sx;
    r2 = num * num / ((sxx - sx * sx / n) * (syy - n * my * my));
}

} // namespace math
} // namespace imgt
