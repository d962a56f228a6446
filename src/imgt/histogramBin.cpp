/*
 * Counts float pixels into bins that carry their own value ranges and finds the values that clip
 * given fractions of the pixels. HistogramBase keeps the counts and their total and searches by
 * count; HistogramBin adds one range per bin, and getBinRange turns a found index into a value.
 * The bins must be laid out, for example by resizeUsingRange, before make, which raises without
 * bins or with a zero range.
 */
#include "imgt/histogramBin.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "imgt/exception.h"
#include "imgt/formatter.h"

namespace imgt {

namespace {

// round-half-up of count * fraction, clamped to the 64-bit range.
std::uint64_t countForFraction(std::uint64_t count, double fraction)
{
    // 10 pixels at 0.25 give 2.5 + 0.5, so 3; at 0.04 they give 0.9, which becomes 0 and makes the
    // searches look for the first bin in use.
    const double p = static_cast<double>(count) * fraction + 0.5;
    // Written as a negation so that NaN is caught too; converting it or a value of 2^64 or more to
    // the integer type would be undefined.
    if (!(p < 18446744073709551616.0))
        return UINT64_MAX;
    return p < 1.0 ? 0 : static_cast<std::uint64_t>(p);
}

} // namespace

template <typename T>
HistogramBase<T>::~HistogramBase() = default;

template <typename T>
void HistogramBase<T>::swap(HistogramBase& other)
{
    bins.swap(other.bins);
    std::swap(sumCount, other.sumCount);
}

template <typename T>
void HistogramBase<T>::sum(const HistogramBase& other)
{
    if (bins.size() < other.bins.size())
        bins.resize(other.bins.size(), 0);
    for (std::size_t i = 0; i < other.bins.size(); ++i)
        bins[i] += other.bins[i];
    sumCount += other.sumCount;
}

template <typename T>
std::size_t HistogramBase<T>::findMinBinIndex(std::uint64_t n) const
{
    if (bins.empty())
        IMGT_RAISE("Histogram empty");
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        // Zero needs its own case, since acc >= 0 would accept bin 0 even when empty. With counts
        // 0, 3, 4: n = 0 and n = 3 give bin 1, n = 4 gives bin 2, and n = 8 gives npos.
        if (n == 0) {
            if (bins[i] != 0)
                return i;
            continue;
        }
        acc += bins[i];
        if (acc >= n)
            return i;
    }
    return npos;
}

template <typename T>
std::size_t HistogramBase<T>::findMaxBinIndex(std::uint64_t n) const
{
    if (bins.empty())
        IMGT_RAISE("Histogram empty");
    std::uint64_t acc = 0;
    // The test comes before the decrement, so the unsigned index runs down to 0 without wrapping
    // inside the loop.
    for (std::size_t i = bins.size(); i-- > 0;) {
        if (n == 0) {
            if (bins[i] != 0)
                return i;
            continue;
        }
        acc += bins[i];
        if (acc >= n)
            return i;
    }
    return npos;
}

template <typename T>
T HistogramBase<T>::findMin(double fraction) const
{
    if (bins.empty())
        IMGT_RAISE("Histogram empty");
    std::size_t i = 0;
    // A negative or NaN fraction skips the search and gives the lower edge of the first bin, empty
    // or not.
    if (fraction >= 0) {
        i = findMinBinIndex(countForFraction(sumCount, fraction));
        if (i == npos)
            IMGT_RAISE("Failed to determine min index.");
    }
    return getBinRange(i).begin;
}

template <typename T>
T HistogramBase<T>::findMax(double fraction) const
{
    if (bins.empty())
        IMGT_RAISE("Histogram empty");
    std::size_t i = bins.size() - 1;
    if (fraction >= 0) {
        i = findMaxBinIndex(countForFraction(sumCount, fraction));
        if (i == npos)
            IMGT_RAISE("Failed to determine max index for clip: %f.", fraction);
    }
    // The upper edge, where findMin takes the lower one: with unit bins from 0, a lone pixel of
    // 1.5 gives the range 1 to 2.
    return getBinRange(i).end;
}

template <typename T>
MinMax<T> HistogramBase<T>::findMinMax(const MinMax<double>& fractions) const
{
    const T hi = findMax(fractions.max);
    const T lo = findMin(fractions.min);
    return MinMax<T>(lo, hi);
}

template <typename T>
void HistogramBase<T>::resize(std::size_t n)
{
    bins.resize(n, 0);
}

template <typename T>
void HistogramBase<T>::clear()
{
    sumCount = 0;
    bins.clear();
}

template <typename T>
double HistogramBase<T>::updateSum() const
{
    // Adds up the bins and only returns the result; sumCount keeps its value.
    double total = 0;
    for (std::uint64_t c : bins)
        total += static_cast<double>(c);
    return total;
}

template <typename T>
bool HistogramBase<T>::operator==(const HistogramBase& other) const
{
    return bins == other.bins;
}

template <typename T>
void HistogramBase<T>::FTO_initWith(const std::vector<std::uint64_t>& counts, int total)
{
    bins = counts;
    sumCount = static_cast<std::uint64_t>(static_cast<std::int64_t>(total));
}

template <typename T>
HistogramBin<T>::~HistogramBin() = default;

template <typename T>
void HistogramBin<T>::resize(std::size_t n)
{
    resizeUsingBin(n, RangeT<T>(T(0), T(1)));
}

template <typename T>
void HistogramBin<T>::clear()
{
    HistogramBase<T>::clear();
    ranges.clear();
}

template <typename T>
RangeT<T> HistogramBin<T>::getFullRange() const
{
    if (ranges.empty())
        return RangeT<T>(T(0), T(0));
    return RangeT<T>(ranges.front().begin, ranges.back().end);
}

template <typename T>
void HistogramBin<T>::swap(HistogramBase<T>& other)
{
    auto* o = dynamic_cast<HistogramBin*>(&other);
    if (!o)
        IMGT_THROW(std::runtime_error, "incompatible swap");
    // *o has the derived type, so this picks the overload below instead of calling itself.
    swap(*o);
}

template <typename T>
void HistogramBin<T>::swap(HistogramBin& other)
{
    HistogramBase<T>::swap(static_cast<HistogramBase<T>&>(other));
    ranges.swap(other.ranges);
}

template <typename T>
void HistogramBin<T>::sum(const HistogramBase<T>& other)
{
    // Counts are added by index without comparing ranges, so bins of the same index should stand
    // for the same values.
    HistogramBase<T>::sum(other);
    // Every bin needs a range; added bins take other's (or an empty one at the end).
    const T end = ranges.empty() ? T(0) : ranges.back().end;
    for (std::size_t i = ranges.size(); i < this->bins.size(); ++i)
        ranges.push_back(i < other.size() ? other.getBinRange(i) : RangeT<T>(end, end));
}

template <typename T>
void HistogramBin<T>::resizeUsingBin(std::size_t n, const RangeT<T>& first)
{
    this->bins.resize(n, 0);
    ranges.resize(n);
    const double w = static_cast<double>(first.end) - static_cast<double>(first.begin);
    for (std::size_t i = 0; i < n; ++i) {
        const double b = static_cast<double>(first.begin) + static_cast<double>(i) * w;
        ranges[i] = RangeT<T>(static_cast<T>(b), static_cast<T>(b + w));
    }
}

template <typename T>
void HistogramBin<T>::resizeUsingRange(std::size_t n, const MinMax<T>& range)
{
    this->bins.resize(n, 0);
    ranges.resize(n);
    T begin = range.min;
    for (std::size_t i = 0; i < n; ++i) {
        const T left = static_cast<T>(range.max - begin);
        // Each bin takes an equal share of what is left: 0 to 10 in 4 bins steps by 10 / 4, then
        // 7.5 / 3, both 2.5. The last end is range.max itself, so rounding cannot move the upper
        // limit.
        const T end = i + 1 == n ? range.max
                                 : static_cast<T>(static_cast<double>(begin) +
                                                  static_cast<double>(left) / static_cast<double>(n - i));
        ranges[i] = RangeT<T>(begin, end);
        begin = end;
    }
}

template <typename T>
void HistogramBin<T>::make(const ImageT2<T>& img, const Rect& roi)
{
    const Rect r = img.getroi(roi, __FILE__, __LINE__);
    if (this->bins.empty())
        IMGT_RAISE("Empty histogram.");
    const RangeT<T> full = getFullRange();
    const T lo = full.begin;
    const T hi = full.end;
    const double span = static_cast<double>(hi) - static_cast<double>(lo);
    if (span == 0)
        IMGT_RAISE("Zero range.");
    const std::size_t n = this->bins.size();
    // One width for all bins: a pixel's bin is computed from the full range, not looked up in
    // ranges, so the counts match the ranges only where the bins are equally wide.
    const double width = span / static_cast<double>(n);
    if (!img.box().contains(r))
        IMGT_RAISE("Image: %s does not contain: %s.", img.toStr().c_str(), r.toStr().c_str());

    std::uint64_t* bins = this->bins.data();
    const std::size_t last = n - 1;
    const double top = static_cast<double>(last);
    std::uint64_t counted = 0;
    const ImageT2<T> sub(img, r);
    sweep2(sub, [&](const T& v) {
        std::size_t i;
        // Values outside the range go to the edge bins. With 0 to 10 in 4 bins the width is 2.5:
        // -3 goes to bin 0, 6 gives 2.4 and so bin 2, and 10 goes to bin 3. NaN fails both
        // comparisons and reaches the last branch.
        if (v < lo) {
            i = 0;
        } else if (v >= hi) {
            i = last;
        } else {
            const double d = static_cast<double>(static_cast<T>(v - lo)) / width;
            if (!(d == d))
                return; // NaN: no bin
            // Rounding may carry a value just below hi onto the bin count.
            i = d < top ? static_cast<std::size_t>(d) : last;
        }
        ++bins[i];
        ++counted;
    });
    // NaN pixels are left out, so they do not weigh on the fractions measured later.
    this->sumCount = counted;
}

template <typename T>
bool HistogramBin<T>::operator==(const HistogramBin& other) const
{
    return this->bins == other.bins && ranges == other.ranges;
}

template <typename T>
void HistogramBin<T>::FTO_initWith(const std::vector<std::uint64_t>& counts, int total,
                                   const std::vector<RangeT<T>>& binRanges)
{
    // Checked before anything is stored, so a mismatch leaves the histogram as it was.
    IMGT_CHECK(counts.size() == binRanges.size(), std::invalid_argument,
               "Bin count: " << counts.size() << " differs from range count: " << binRanges.size());
    HistogramBase<T>::FTO_initWith(counts, total);
    ranges = binRanges;
}

template class HistogramBase<float>;
template class HistogramBin<float>;

} // namespace imgt
