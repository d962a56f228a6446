#pragma once
// Histogram over value ranges (one range per bin) with clip levels read as
// fractions of a total count.
//
// sum is what the fraction searches take as 100 %; it is set explicitly (make,
// setSum, sum, FTO_initWith) and not kept equal to the total of the bins.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imgt/finders.h"
#include "imgt/imageT2.h"
#include "imgt/ranget.h"
#include "imgt/rect.h"

namespace imgt {

template <typename T>
class HistogramBase {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    HistogramBase() = default;
    HistogramBase(const HistogramBase&) = default;
    HistogramBase& operator=(const HistogramBase&) = default;
    virtual ~HistogramBase();

    virtual void swap(HistogramBase& other);
    // Adds other bin by bin (growing to its bin count) and adds its sum.
    virtual void sum(const HistogramBase& other);
    // Begin of the bin at which the counts from the bottom reach fraction * sum
    // (fraction 0: the first non-empty bin; negative: the first bin).
    virtual T findMin(double fraction) const;
    // End of the bin at which the counts from the top reach fraction * sum
    // (fraction 0: the last non-empty bin; negative: the last bin).
    virtual T findMax(double fraction) const;
    // {findMin(lo), findMax(hi)}, the maximum searched first.
    virtual MinMax<T> findMinMax(const MinMax<double>& fractions) const;
    virtual void resize(std::size_t n);
    virtual std::size_t size() const { return bins.size(); }
    virtual void clear();
    virtual bool isEmpty() const { return bins.empty(); }
    virtual std::uint64_t getSum() const { return sumCount; }
    // The total of the bins, computed afresh; sum is not changed.
    virtual double updateSum() const;
    virtual RangeT<T> getBinRange(std::size_t i) const = 0;
    // {begin of the first range, end of the last}, {0, 0} without bins.
    virtual RangeT<T> getFullRange() const = 0;
    // Same bin count and counts; sum is not compared.
    virtual bool operator==(const HistogramBase& other) const;
    virtual bool operator!=(const HistogramBase& other) const { return !(*this == other); }
    virtual std::uint64_t operator[](std::size_t i) const { return bins[i]; }
    virtual void FTO_initWith(const std::vector<std::uint64_t>& counts, int total);
    virtual void setSum(std::uint64_t n) { sumCount = n; }

    // The first bin (from the bottom) at which the running count reaches n, or the
    // first non-empty bin for n = 0; npos when none. Raises "Histogram empty" without bins.
    std::size_t findMinBinIndex(std::uint64_t n) const;
    // The same from the top.
    std::size_t findMaxBinIndex(std::uint64_t n) const;

    std::vector<std::uint64_t> bins;
    std::uint64_t sumCount = 0;
};

template <typename T>
class HistogramBin : public HistogramBase<T> {
public:
    using HistogramBase<T>::operator==;
    using HistogramBase<T>::operator!=;
    using HistogramBase<T>::FTO_initWith;

    HistogramBin() = default;
    ~HistogramBin() override;

    // Unit-wide bins from 0 (resizeUsingBin(n, {0, 1})).
    void resize(std::size_t n) override;
    void clear() override;
    RangeT<T> getBinRange(std::size_t i) const override { return ranges[i]; }
    RangeT<T> getFullRange() const override;
    // Also swaps the ranges; another kind of histogram cannot take them: "incompatible swap".
    void swap(HistogramBase<T>& other) override;
    // Also grows the ranges, taking other's ranges for the bins it adds.
    void sum(const HistogramBase<T>& other) override;

    // n bins as wide as first, the first at first.begin; existing counts stay.
    virtual void resizeUsingBin(std::size_t n, const RangeT<T>& first);
    // n bins of equal width (up to rounding) from range.min to exactly range.max.
    virtual void resizeUsingRange(std::size_t n, const MinMax<T>& range);
    virtual void swap(HistogramBin& other);
    // Adds the region's pixels to the bins (below the full range: bin 0, at or above
    // it: the last bin) and sets sum to the number counted. NaN pixels are not counted.
    virtual void make(const ImageT2<T>& img, const Rect& roi = Rect::null());
    virtual bool operator==(const HistogramBin& other) const;
    virtual bool operator!=(const HistogramBin& other) const { return !(*this == other); }
    // counts and ranges must be of one length (std::invalid_argument otherwise).
    virtual void FTO_initWith(const std::vector<std::uint64_t>& counts, int total,
                              const std::vector<RangeT<T>>& binRanges);

    std::vector<RangeT<T>> ranges;
};

extern template class HistogramBase<float>;
extern template class HistogramBin<float>;

} // namespace imgt
