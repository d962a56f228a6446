#pragma once
// Two-segment linear detail gains, separate for positive and for zero-or-negative details, one
// pair per pyramid level; the calculator the DICE2 filter rebuilds its pyramid with.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "imgt/filter/imagePyramid.h"
#include "imgt/imageT2.h"

namespace imgt::filter {

// Gain of a detail magnitude a: a * g1 below range1, else (a - range1) * g2 + valueAtRange1.
// range1 at the type's maximum means no breakpoint.
template <typename T>
struct GainFuncTwoLinear {
    static constexpr T noRange() { return std::numeric_limits<T>::max(); }

    double g1 = 1.0;
    double g2 = 1.0;
    T range1 = noRange();
    T valueAtRange1 = noRange();

    // x < 1 pulls both slopes towards 1 (0 makes them 1); x > 1 divides the slopes that are not 1;
    // then valueAtRange1 follows the new g1.
    void multiplyEffect(double x);
    // "g1, range1, g2"; "g1, na, na" without a breakpoint.
    std::string toStrShort() const;
    bool sameAs(const GainFuncTwoLinear& o) const { return g1 == o.g1 && g2 == o.g2 && range1 == o.range1; }

    // The subtraction in T, products and sum in double.
    double gain(T a) const
    {
        return a < range1 ? static_cast<double>(a) * g1
                          : static_cast<double>(static_cast<T>(a - range1)) * g2 + static_cast<double>(valueAtRange1);
    }
};

// The two-image sweep functor of a level: u += gain of w for w > 0 (pos), u -= gain of -w otherwise
// (neg; NaN too).
template <typename G>
struct GainFuncAsymm {
    G pos;
    G neg;

    // Refuses x < 0 with std::invalid_argument before any change.
    void modifyEffect(double multip);
    std::string toStr() const;
    std::string toStrShort() const;
    bool sameAs(const GainFuncAsymm& o) const { return pos.sameAs(o.pos) && neg.sameAs(o.neg); }
    bool isUnity() const { return pos.g1 == 1.0 && pos.g2 == 1.0 && neg.g1 == 1.0 && neg.g2 == 1.0; }

    template <typename T>
    void operator()(T& u, const T& w) const
    {
        // Selects instead of branches keep the run loop vectorisable.
        const bool p = w > 0;
        const T a = p ? w : -w;
        const double g1 = p ? pos.g1 : neg.g1;
        const double g2 = p ? pos.g2 : neg.g2;
        const T r1 = p ? pos.range1 : neg.range1;
        const double v1 = p ? static_cast<double>(pos.valueAtRange1) : static_cast<double>(neg.valueAtRange1);
        const double g = a < r1 ? static_cast<double>(a) * g1 : static_cast<double>(static_cast<T>(a - r1)) * g2 + v1;
        const T gf = static_cast<T>(g);
        u = u + (p ? gf : -gf);
    }
    template <typename T>
    void run(T* u, const T* w, std::int64_t n) const
    {
        std::int64_t i = 0;
#ifdef __SSE2__
        if constexpr (std::is_same_v<T, float>)
            i = runSse2(u, w, n);
#endif
        for (; i < n; ++i)
            (*this)(u[i], w[i]);
    }

private:
#ifdef __SSE2__
    // Four pixels per step with the scalar rule's precision: magnitudes and breakpoints in float,
    // products and sums in double (two lanes), the gain rounded to float once. Returns the pixels done.
    std::int64_t runSse2(float* u, const float* w, std::int64_t n) const
    {
        const __m128 zero = _mm_setzero_ps();
        const __m128 sign = _mm_set1_ps(-0.0f);
        const __m128 r1p = _mm_set1_ps(static_cast<float>(pos.range1));
        const __m128 r1n = _mm_set1_ps(static_cast<float>(neg.range1));
        const __m128d g1p = _mm_set1_pd(pos.g1), g1n = _mm_set1_pd(neg.g1);
        const __m128d g2p = _mm_set1_pd(pos.g2), g2n = _mm_set1_pd(neg.g2);
        const __m128d v1p = _mm_set1_pd(static_cast<double>(pos.valueAtRange1));
        const __m128d v1n = _mm_set1_pd(static_cast<double>(neg.valueAtRange1));
        const auto sel = [](__m128 m, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); };
        const auto seld = [](__m128d m, __m128d a, __m128d b) {
            return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b));
        };
        // Gains of two lanes; m and lt are the lanes' 64-bit masks.
        const auto half = [&](__m128 a, __m128 t, __m128 m, __m128 lt) {
            const __m128d md = _mm_castps_pd(m);
            const __m128d ltd = _mm_castps_pd(lt);
            const __m128d below = _mm_mul_pd(_mm_cvtps_pd(a), seld(md, g1p, g1n));
            const __m128d above = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(t), seld(md, g2p, g2n)), seld(md, v1p, v1n));
            return _mm_cvtpd_ps(seld(ltd, below, above));
        };
        std::int64_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const __m128 wv = _mm_loadu_ps(w + i);
            const __m128 p = _mm_cmpgt_ps(wv, zero);
            const __m128 a = sel(p, wv, _mm_xor_ps(wv, sign));
            const __m128 r1 = sel(p, r1p, r1n);
            const __m128 lt = _mm_cmplt_ps(a, r1);
            const __m128 t = _mm_sub_ps(a, r1);
            const __m128 lo = half(a, t, _mm_unpacklo_ps(p, p), _mm_unpacklo_ps(lt, lt));
            const __m128 hi = half(_mm_movehl_ps(a, a), _mm_movehl_ps(t, t), _mm_unpackhi_ps(p, p),
                                   _mm_unpackhi_ps(lt, lt));
            const __m128 g = _mm_movelh_ps(lo, hi);
            _mm_storeu_ps(u + i, _mm_add_ps(_mm_loadu_ps(u + i), sel(p, g, _mm_xor_ps(g, sign))));
        }
        return i;
    }
#endif
};

template <typename T, typename TD>
class PyramidGainCalculatorAsymm : public PyramidGainCalculator<T, TD> {
public:
    using Gain = GainFuncAsymm<GainFuncTwoLinear<T>>;

    // levels.at(level); four slopes of 1 take the plain addition, ignoring the breakpoints.
    void operator()(ImageT2<T>& up, const ImageT2<TD>& diff, std::size_t level) const override;
    // "[i]: {pos}, {neg}\n" per level.
    std::string toStr() const override;
    // "[0]: short, [i]: short ..." with runs of equal levels printed once.
    virtual std::string toStrShort() const;

    // Appends m copies of the last level (which must exist).
    void extrapolateLevels(std::size_t m);
    // modifyEffect on every level, level 0 first.
    void modifyEffects(double x);

    std::vector<Gain> levels; // 0 = full resolution
};

std::ostream& operator<<(std::ostream& os, const GainFuncTwoLinear<float>& g);
std::ostream& operator<<(std::ostream& os, const GainFuncAsymm<GainFuncTwoLinear<float>>& g);
std::ostream& operator<<(std::ostream& os, const PyramidGainCalculatorAsymm<float, float>& c);

extern template struct GainFuncTwoLinear<float>;
extern template struct GainFuncAsymm<GainFuncTwoLinear<float>>;
extern template class PyramidGainCalculatorAsymm<float, float>;

} // namespace imgt::filter
