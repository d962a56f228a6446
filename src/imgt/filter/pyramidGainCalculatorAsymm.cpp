#include "imgt/filter/pyramidGainCalculatorAsymm.h"

#include <ostream>
#include <sstream>
#include <stdexcept>

#include "imgt/formatter.h"
#include "imgt/sweepOps.h"

namespace imgt::filter {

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
