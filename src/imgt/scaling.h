#pragma once
// Gamma and shifted-logarithm value mappings from a source type S onto a pixel type T.
//
// Callers compute power = 1 / gamma and scale = calcGammaScale(...) once, then map
// every value; the value functions share one argument list so either can be passed
// where a pointer to such a function is expected.
#include <cmath>
#include <limits>
#include <type_traits>

namespace imgt {
namespace math {
namespace scaling {

namespace detail {

// a - b as S computes it (unsigned wraps, float stays float), as a double.
// Signed integers are subtracted wide so that no overflow can occur.
template <typename S>
double diffInS(S a, S b)
{
    if constexpr (std::is_floating_point_v<S>)
        return static_cast<double>(static_cast<S>(a - b));
    else if constexpr (std::is_unsigned_v<S>)
        return static_cast<double>(static_cast<S>(a - b));
    else
        return static_cast<double>(static_cast<long long>(a) - static_cast<long long>(b));
}

// Clamps to [0, hi] (NaN ends as hi) and rounds half up.
inline long long clampRound(double r, double hi)
{
    if (!(r <= hi))
        r = hi;
    else if (r < 0.0)
        r = 0.0;
    return static_cast<long long>(r + 0.5);
}

} // namespace detail

// (tgtMax - tgtMin) / (srcMax - srcMin)^power, so the curve reaches tgtMax at srcMax;
// 0 when srcMin equals srcMax.
template <typename S, typename T>
double calcGammaScale(S srcMin, S srcMax, T tgtMin, T tgtMax, double power)
{
    if (srcMin == srcMax)
        return 0.0;
    const double d = detail::diffInS(srcMax, srcMin);
    const double tgtRange = static_cast<double>(tgtMax) - static_cast<double>(tgtMin);
    return (d / std::pow(d, power)) * (tgtRange / d);
}

// tgtMin below srcMin, tgtMax above srcMax, else (v - srcMin)^power * scale + tgtMin
// clamped to [0, T max] and rounded half up.
template <typename S, typename T>
T calcGammaValue(S v, double scale, S srcMin, S srcMax, T tgtMin, T tgtMax, double power)
{
    static_assert(std::is_integral_v<T> && sizeof(T) < sizeof(long long), "integer pixel targets only");
    if (v < srcMin)
        return tgtMin;
    if (v > srcMax)
        return tgtMax;
    const double r = std::pow(detail::diffInS(v, srcMin), power) * scale + static_cast<double>(tgtMin);
    return static_cast<T>(detail::clampRound(r, static_cast<double>(std::numeric_limits<T>::max())));
}

// The gamma curve mirrored: counted down from tgtMax by (srcMax - v)^power * scale.
template <typename S, typename T>
T calcInvGammaValue(S v, double scale, S srcMin, S srcMax, T tgtMin, T tgtMax, double power)
{
    static_assert(std::is_integral_v<T> && sizeof(T) < sizeof(long long), "integer pixel targets only");
    if (v < srcMin)
        return tgtMin;
    if (v > srcMax)
        return tgtMax;
    const double r = std::pow(detail::diffInS(srcMax, v), power) * scale;
    // Only 16-bit targets use this; a drop below 0 wraps as the table entries always have.
    return static_cast<T>(static_cast<long long>(tgtMax) - detail::clampRound(r, 65535.0));
}

// offset = ln(shift), scale = tgtMax / (ln(srcMax + shift) - offset): then
// (ln(v + shift) - offset) * scale runs from 0 at v = 0 to tgtMax at v = srcMax.
template <typename S, typename T>
void calcLogFactorsWithShift(S srcMax, T tgtMax, double& scale, double& offset, double shift)
{
    offset = std::log(shift);
    scale = static_cast<double>(tgtMax) / (std::log(static_cast<double>(srcMax) + shift) - offset);
}

} // namespace scaling
} // namespace math
} // namespace imgt
