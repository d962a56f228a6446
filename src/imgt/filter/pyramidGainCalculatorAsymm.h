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

template <typename G>
struct GainFuncAsymm;
// u[i] += the gain of w[i] for a whole run, in vectors of the processor's width: magnitudes and
// breakpoints in float, products and sums in double, the gain rounded to float once, as per pixel.
void gainRun(const GainFuncAsymm<GainFuncTwoLinear<float>>& g, float* u, const float* w, std::int64_t n);

// The two-image sweep functor of a level: u += gain of w for w > 0 (pos), u -= gain of -w otherwise
// (neg; NaN too). A NaN u stays itself (quieted).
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
        // A NaN u stands for both operands: its NaN comes out whichever one the compiler puts first
        // (where both are NaN the hardware passes on the first one's). A quiet comparison: no trap.
        u = u + (u != u ? u : (p ? gf : -gf));
    }
    // Whole runs; float runs in vectors with the rule's precision (gainRun).
    template <typename T>
    void run(T* u, const T* w, std::int64_t n) const
    {
        if constexpr (std::is_same_v<T, float> && std::is_same_v<G, GainFuncTwoLinear<float>>) {
            gainRun(*this, u, w, n);
        } else {
            for (std::int64_t i = 0; i < n; ++i)
                (*this)(u[i], w[i]);
        }
    }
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
