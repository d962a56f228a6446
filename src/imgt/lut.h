#pragma once
// Value lookup tables: entry i holds the output for input value i.
//
// Tables exist for 8-bit and 16-bit outputs and are applied to 16-bit images.
// Every builder rounds a computed value by clamping it to [0, T max] (NaN to
// T max) and adding 0.5 before truncating. Failing builders leave the table as
// it was, except where a builder says otherwise.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "imgt/exception.h"
#include "imgt/formatter.h"
#include "imgt/imageT2.h"
#include "imgt/pointt.h"
#include "imgt/ranget.h"
#include "imgt/rect.h"
#include "imgt/scaling.h"

namespace imgt {

// Index and size type of tables; its largest value is reserved.
using lut_size_t = std::uint64_t;

template <typename T>
class LutT {
public:
    using value_type = T;

    LutT() = default;
    explicit LutT(std::vector<T> table) : m_lut(std::move(table)) {}

    // Linear ramp from (srcMin, tgtMin) to (srcMax, tgtMax); tgtMin below, tgtMax above.
    // srcMin == srcMax is a one-step ramp. Size: size when above srcMax, else srcMax + 1.
    void assignLin(lut_size_t srcMin, lut_size_t srcMax, T tgtMin, T tgtMax, lut_size_t size);
    // ln(i) scaled so that srcMax maps to tgtMax; entries above srcMax are tgtMax.
    void assignLog(lut_size_t srcMax, T tgtMax, lut_size_t size);
    // ln(i + shift) moved to start at 0 and scaled to reach tgtMax at srcMax.
    void assignLogWithShift(lut_size_t srcMax, T tgtMax, double shift, lut_size_t size);
    // Gamma curve; a gamma within 1e-10 of 1 is exactly assignLin.
    void assignGamma(lut_size_t srcMin, lut_size_t srcMax, T tgtMin, T tgtMax, double gamma, lut_size_t size);
    // Polyline through (xs[i], ys[i]); the table gets xs.back() + 1 entries and entries
    // below xs[0] keep their values. A non-increasing pair throws after the segments
    // before it have been written.
    template <typename U>
    void assignLinPiecewise(const std::vector<U>& xs, const std::vector<T>& ys);
    // Cubic spline through the points with zero slope at both ends, clamped to
    // [0, maxValue]. 0 on success; -1 x not increasing (table untouched); -2 no
    // points (after resizing); -3 negative size (table untouched).
    int assignSpline(const std::vector<PointT<int>>& points, int size, T maxValue);
    // assignSpline, then held flat at the last point's y after the last point.
    int assignSplineFixed(const std::vector<PointT<int>>& points, int size, T maxValue);
    // Copy of src moved towards lower indexes by shift (higher for a negative shift),
    // ends held at src's first and last entries; src may be this table. maxSize 0: no cap.
    void assignShiftedToLeft(const LutT& src, int shift, lut_size_t maxSize);

    // Maps the stored values of entries [range.begin, range.end) (empty: all) through
    // fn; values at or above srcMax become tgtMax. Sizes unchanged.
    template <typename F>
    void applyGammaFunction(lut_size_t srcMin, lut_size_t srcMax, T tgtMin, T tgtMax, double gamma,
                            RangeT<int> range, F fn);

    // In place over roi (view coordinates; Rect::null() = whole view).
    void applyTo(ImageT2<T>& img, const Rect& roi) const;
    // The whole source view into the target; a target smaller than the source is
    // replaced by a zero-filled one of the source's size, a larger one keeps its other pixels.
    template <typename U>
    void applyTo(const ImageT2<U>& src, ImageT2<T>& tgt) const;
    // roi of the source view into the target at pos; the target is not resized.
    template <typename U>
    void applyTo(const ImageT2<U>& src, const Rect& roi, ImageT2<T>& tgt, const PointT<int>& pos) const;

    // "<index>\t<value>\n" for every step-th entry and the last one.
    std::ostream& printTo(std::ostream& os, int step) const;

    std::size_t size() const { return m_lut.size(); }
    bool empty() const { return m_lut.empty(); }
    const T& operator[](std::size_t i) const { return m_lut[i]; }
    T& operator[](std::size_t i) { return m_lut[i]; }
    const std::vector<T>& table() const { return m_lut; }
    std::vector<T>& table() { return m_lut; }

    bool operator==(const LutT& o) const { return m_lut == o.m_lut; }
    bool operator!=(const LutT& o) const { return m_lut != o.m_lut; }

private:
    // Raises unless every value the region can hold below maxValue has an entry.
    void ensureCovers(std::size_t regionMax) const;
    template <typename U>
    void checkRegion(const ImageT2<U>& src, const Rect& roi) const;

    std::vector<T> m_lut;
};

template <typename T>
template <typename F>
void LutT<T>::applyGammaFunction(lut_size_t srcMin, lut_size_t srcMax, T tgtMin, T tgtMax, double gamma,
                                 RangeT<int> range, F fn)
{
    if (srcMax == std::numeric_limits<lut_size_t>::max())
        IMGT_RAISE("invalid srcmax");
    if (srcMin >= srcMax)
        IMGT_RAISE("Invalid param: srcmin >= srcmax");
    if (tgtMin >= tgtMax)
        IMGT_RAISE("Invalid param: tgtmin >= tgtmax");
    if (range.begin == range.end) {
        range.begin = 0;
        range.end = static_cast<int>(std::min<std::size_t>(m_lut.size(), std::numeric_limits<int>::max()));
        if (range.end == 0)
            return;
    }
    // A negative index turns into a huge one: the checked access refuses it.
    (void)m_lut.at(static_cast<std::size_t>(static_cast<long long>(range.begin)));
    (void)m_lut.at(static_cast<std::size_t>(static_cast<long long>(range.end) - 1));
    const double power = 1.0 / gamma;
    const double scale = math::scaling::calcGammaScale(srcMin, srcMax, tgtMin, tgtMax, power);
    for (int i = range.begin; i < range.end; ++i) {
        T& v = m_lut[static_cast<std::size_t>(i)];
        if (static_cast<lut_size_t>(v) >= srcMax)
            v = tgtMax;
        else
            v = fn(static_cast<lut_size_t>(v), scale, srcMin, srcMax, tgtMin, tgtMax, power);
    }
}

extern template class LutT<unsigned char>;
extern template class LutT<unsigned short>;

} // namespace imgt
