#pragma once
// Region statistics and small numeric helpers.
#include <cmath>
#include <random>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/rect.h"

namespace imgt {

// |x| < 10^-digits.
inline bool isNearZero(double x, int digits)
{
    return std::fabs(x) < 1.0 / std::pow(10.0, digits);
}

namespace math {

// Mean of the region (Rect::null() = whole view). A region outside the view raises
// "Image: ... does not contain: ..."; a region without pixels gives NaN.
template <typename T>
double calcAverage(const ImageT2<T>& img, const Rect& roi = Rect::null());

// Population standard deviation of the region; its mean is written to mean.
template <typename T>
double calcStddev(const ImageT2<T>& img, double& mean, const Rect& roi = Rect::null());

// Median of it[-1], it[0] and it[1].
template <typename T>
T median3(const typename std::vector<T>::iterator& it)
{
    const T a = it[-1];
    const T b = it[0];
    const T c = it[1];
    if (a >= b)
        return a < c ? a : (b < c ? c : b);
    return b < c ? b : (a < c ? c : a);
}

// One standard normal number from rand() (polar method); a second, independent one
// goes to *second when it is given.
double randGaussian(double* second = nullptr);
// The same from the caller's engine, so that a seeded engine repeats its numbers and other users of
// rand() are not disturbed.
double randGaussian(std::mt19937& engine, double* second = nullptr);

// Sums of a point set for the least-squares line y = slope * x + intercept.
struct LineFitSums {
    double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;

    void add(double x, double y)
    {
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
    }
    // Slope, intercept and the squared correlation coefficient; not numbers for fewer than two
    // distinct x (r2 also for constant y).
    void fit(double& slope, double& intercept, double& r2) const;
};

// Normalised (2 radius + 1)^2 Gaussian kernel; a null kernel does nothing.
void calcGauss2DKernel(int radius, double sigma, ImageT2<double>* kernel);

extern template double calcAverage(const ImageT2<unsigned short>&, const Rect&);
extern template double calcAverage(const ImageT2<short>&, const Rect&);
extern template double calcStddev(const ImageT2<unsigned short>&, double&, const Rect&);
extern template double calcStddev(const ImageT2<short>&, double&, const Rect&);

} // namespace math
} // namespace imgt
