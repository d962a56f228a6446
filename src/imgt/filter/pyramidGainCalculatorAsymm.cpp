#include "imgt/filter/pyramidGainCalculatorAsymm.h"

#include <emmintrin.h>

#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "imgt/formatter.h"
#include "imgt/simd.h"
#include "imgt/sweepOps.h"

namespace imgt::filter {

namespace {

using Gain = GainFuncAsymm<GainFuncTwoLinear<float>>;
using simd::Vec;
using simd::Width;

// The vector paths compute only what the pixel rule computes, so that they raise no floating-point
// exception it does not: the magnitude, slope and base of a pixel's segment are chosen before the
// product (below the breakpoint the base is -0, which leaves every sum as it is), instead of both
// segments being computed and one chosen. A NaN u stands for both operands of the sum, as in the rule.

// Four pixels per SSE2 step; returns the pixels done. A choice between two constants is
// b ^ (m & (a ^ b)), and a sign by the mask an exclusive or.
std::int64_t gainSse2(const Gain& g, float* u, const float* w, std::int64_t n)
{
    const __m128 zero = _mm_setzero_ps();
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 r1n = _mm_set1_ps(g.neg.range1);
    const __m128 r1x = _mm_xor_ps(_mm_set1_ps(g.pos.range1), r1n);
    const __m128d g1n = _mm_set1_pd(g.neg.g1), g1x = _mm_xor_pd(_mm_set1_pd(g.pos.g1), g1n);
    const __m128d g2n = _mm_set1_pd(g.neg.g2), g2x = _mm_xor_pd(_mm_set1_pd(g.pos.g2), g2n);
    const __m128d v1n = _mm_set1_pd(static_cast<double>(g.neg.valueAtRange1));
    const __m128d v1x = _mm_xor_pd(_mm_set1_pd(static_cast<double>(g.pos.valueAtRange1)), v1n);
    const __m128d below = _mm_set1_pd(-0.0);
    // Gains of two lanes of magnitudes x; m and lt are the lanes' 64-bit masks.
    const auto half = [&](__m128 x, __m128 m, __m128 lt) {
        const __m128d md = _mm_castps_pd(m);
        const __m128d ltd = _mm_castps_pd(lt);
        const __m128d g1 = _mm_xor_pd(g1n, _mm_and_pd(md, g1x));
        const __m128d g2 = _mm_xor_pd(g2n, _mm_and_pd(md, g2x));
        const __m128d v1 = _mm_xor_pd(v1n, _mm_and_pd(md, v1x));
        const __m128d slope = _mm_xor_pd(g2, _mm_and_pd(ltd, _mm_xor_pd(g1, g2)));
        const __m128d base = _mm_xor_pd(v1, _mm_and_pd(ltd, _mm_xor_pd(below, v1)));
        return _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(x), slope), base));
    };
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 wv = _mm_loadu_ps(w + i);
        const __m128 p = _mm_cmpgt_ps(wv, zero);
        const __m128 flip = _mm_andnot_ps(p, sign);
        const __m128 a = _mm_xor_ps(wv, flip);
        const __m128 r1 = _mm_xor_ps(r1n, _mm_and_ps(p, r1x));
        const __m128 lt = _mm_cmplt_ps(a, r1);
        // a - 0 is a, bits and all.
        const __m128 x = _mm_sub_ps(a, _mm_andnot_ps(lt, r1));
        const __m128 lo = half(x, _mm_unpacklo_ps(p, p), _mm_unpacklo_ps(lt, lt));
        const __m128 hi = half(_mm_movehl_ps(x, x), _mm_unpackhi_ps(p, p), _mm_unpackhi_ps(lt, lt));
        const __m128 s = _mm_xor_ps(_mm_movelh_ps(lo, hi), flip);
        const __m128 uv = _mm_loadu_ps(u + i);
        const __m128 isNumber = _mm_cmpord_ps(uv, uv);
        _mm_storeu_ps(u + i, _mm_add_ps(uv, _mm_or_ps(_mm_and_ps(isNumber, s), _mm_andnot_ps(isNumber, uv))));
    }
    return i;
}

// The pixel rule in vectors: as many pixels a step as one register holds doubles, so that the
// products and sums take one register each.
template <Width W>
[[gnu::always_inline]] inline void gainRunOf(const Gain& g, float* u, const float* w, std::int64_t n)
{
    std::int64_t i = 0;
    if constexpr (W == Width::Portable) {
        i = gainSse2(g, u, w, n);
    } else {
        constexpr int N = simd::kBytes<W> / 8;
        using F = Vec<float, N>;
        using I = Vec<int, N>;
        using D = Vec<double, N>;
        using L = Vec<long long, N>;
        const F r1p = F{} + g.pos.range1, r1n = F{} + g.neg.range1;
        const D g1p = D{} + g.pos.g1, g1n = D{} + g.neg.g1;
        const D g2p = D{} + g.pos.g2, g2n = D{} + g.neg.g2;
        const D v1p = D{} + static_cast<double>(g.pos.valueAtRange1);
        const D v1n = D{} + static_cast<double>(g.neg.valueAtRange1);
        const D below = -D{};
        for (; i + N <= n; i += N) {
            F wv, uv;
            std::memcpy(&wv, w + i, sizeof wv);
            std::memcpy(&uv, u + i, sizeof uv);
            const I p = wv > F{};
            const F a = p ? wv : -wv;
            const F r1 = p ? r1p : r1n;
            const I lt = a < r1;
            const F x = lt ? a : a - r1;
            const L pd = __builtin_convertvector(p, L);
            const L ltd = __builtin_convertvector(lt, L);
            const D slope = ltd ? (pd ? g1p : g1n) : (pd ? g2p : g2n);
            const D base = ltd ? below : (pd ? v1p : v1n);
            const F gf = __builtin_convertvector(__builtin_convertvector(x, D) * slope + base, F);
            uv = uv + (uv == uv ? (p ? gf : -gf) : uv);
            std::memcpy(u + i, &uv, sizeof uv);
        }
    }
    for (; i < n; ++i)
        g(u[i], w[i]);
}

IMGT_SIMD_WIDTHS(gainRunWidths, gainRunOf)

} // namespace

void gainRun(const Gain& g, float* u, const float* w, std::int64_t n)
{
    gainRunWidths(g, u, w, n);
}

template <typename T>
void GainFuncTwoLinear<T>::multiplyEffect(double x)
{
    if (x < 1.0) {
        g1 = 1.0 - (1.0 - g1) * x;
        g2 = 1.0 - (1.0 - g2) * x;
    } else if (x > 1.0) {
        if (g1 != 1.0)
            g1 /= x;
        if (g2 != 1.0)
            g2 /= x;
    }
    valueAtRange1 = static_cast<T>(static_cast<double>(range1) * g1);
}

template <typename T>
std::string GainFuncTwoLinear<T>::toStrShort() const
{
    std::ostringstream os;
    os << g1 << ", ";
    if (range1 == noRange())
        os << "na, na";
    else
        os << range1 << ", " << g2;
    return os.str();
}

template <typename G>
void GainFuncAsymm<G>::modifyEffect(double multip)
{
    IMGT_CHECK(multip >= 0, std::invalid_argument, "Negative value: " << multip);
    pos.multiplyEffect(multip);
    neg.multiplyEffect(multip);
}

template <typename G>
std::string GainFuncAsymm<G>::toStr() const
{
    std::ostringstream os;
    os << *this;
    return os.str();
}

template <typename G>
std::string GainFuncAsymm<G>::toStrShort() const
{
    return pos.toStrShort() + ", " + neg.toStrShort();
}

template <typename T, typename TD>
void PyramidGainCalculatorAsymm<T, TD>::operator()(ImageT2<T>& up, const ImageT2<TD>& diff, std::size_t level) const
{
    const Gain& g = levels.at(level);
    if (g.isUnity())
        sweep2(up, diff, SweepInc());
    else
        sweep2(up, diff, g);
}

template <typename T, typename TD>
std::string PyramidGainCalculatorAsymm<T, TD>::toStr() const
{
    std::ostringstream os;
    os << *this;
    return os.str();
}

template <typename T, typename TD>
std::string PyramidGainCalculatorAsymm<T, TD>::toStrShort() const
{
    std::ostringstream os;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (i == 0)
            os << "[0]: " << levels[0].toStrShort();
        else if (!levels[i].sameAs(levels[i - 1]))
            os << ", [" << i << "]: " << levels[i].toStrShort();
    }
    return os.str();
}

template <typename T, typename TD>
void PyramidGainCalculatorAsymm<T, TD>::extrapolateLevels(std::size_t m)
{
    if (m == 0)
        return;
    const Gain last = levels.back();
    levels.insert(levels.end(), m, last);
}

template <typename T, typename TD>
void PyramidGainCalculatorAsymm<T, TD>::modifyEffects(double x)
{
    for (Gain& g : levels)
        g.modifyEffect(x);
}

std::ostream& operator<<(std::ostream& os, const GainFuncTwoLinear<float>& g)
{
    os << "g1: " << g.g1 << ", range1: ";
    if (g.range1 == GainFuncTwoLinear<float>::noRange())
        return os << "na, g2: na";
    return os << g.range1 << ", g2: " << g.g2;
}

std::ostream& operator<<(std::ostream& os, const GainFuncAsymm<GainFuncTwoLinear<float>>& g)
{
    return os << "{" << g.pos << "}, {" << g.neg << "}";
}

std::ostream& operator<<(std::ostream& os, const PyramidGainCalculatorAsymm<float, float>& c)
{
    for (std::size_t i = 0; i < c.levels.size(); ++i)
        os << "[" << i << "]: " << c.levels[i] << "\n";
    return os;
}

template struct GainFuncTwoLinear<float>;
template struct GainFuncAsymm<GainFuncTwoLinear<float>>;
template class PyramidGainCalculatorAsymm<float, float>;

} // namespace imgt::filter
