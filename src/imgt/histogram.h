#pragma once
// Integer value histogram: bin i counts the pixels of value i.
//
// Builders clear first, so a histogram can be rebuilt any number of times. The
// total is what findMinMax measures fractions against: the number of pixels
// counted. Every counting walk checks once that the region's values have bins.
#include <cstdint>
#include <vector>

#include "imgt/finders.h"
#include "imgt/imageT2.h"
#include "imgt/rect.h"

namespace imgt {

template <typename T>
class HistogramT {
public:
    HistogramT() = default;
    HistogramT(const HistogramT&) = default;
    HistogramT& operator=(const HistogramT&) = default;
    virtual ~HistogramT();

    // One bin per value from 0 to the region's maximum, every pixel counted.
    void make(const ImageT2<T>& img, const Rect& roi = Rect::null());
    // make over the whole view through the element-wise walk.
    void make2(const ImageT2<T>& img);
    // binCount bins; every step-th pixel of every step-th row of the region. Raises
    // "Empty histogram." for no bins and when a region value has no bin.
    void makeSkipping(const ImageT2<T>& img, unsigned long step, unsigned long binCount,
                      const Rect& roi = Rect::null());
    // makeSkipping over the whole view through the element-wise walk; its checks
    // throw std::logic_error (no bins, empty view) or std::out_of_range (value without bin).
    void makeSkipping2(const ImageT2<T>& img, unsigned long step, unsigned long binCount);
    // 65536 bins; the roi pixels whose mask pixel at the same offset from maskRoi's
    // corner equals maskValue.
    template <typename M>
    void makeMasked(const ImageT2<T>& img, const Rect& roi, const ImageT2<M>& mask, const Rect& maskRoi,
                    M maskValue);

    // The value range holding the given fractions of the total below and above it.
    // 0 on success (min and max written); -1/-3 a fraction beyond the counts, -2/-4
    // no counts for a zero fraction. Raises "Histogram empty" without bins.
    int findMinMax(double lowFraction, double highFraction, T& min, T& max) const;
    // The same; a negative code throws std::runtime_error "Failed to analyze histogram, err: <code>".
    MinMax<T> findMinMax(double lowFraction, double highFraction) const;

    // Adds other bin by bin (growing to its bin count) and its total.
    void sum(const HistogramT& other);
    void clear();

    const std::vector<std::uint64_t>& bins() const { return m_bins; }
    std::vector<std::uint64_t>& bins() { return m_bins; }
    std::uint64_t total() const { return m_total; }
    void total(std::uint64_t t) { m_total = t; }

private:
    // Clears, then sizes the bins; raises for binCount 0 or a region value without bin.
    void prepareBins(const ImageT2<T>& img, const Rect& roi, unsigned long binCount);

    std::vector<std::uint64_t> m_bins;
    std::uint64_t m_total = 0;
};

extern template class HistogramT<unsigned char>;
extern template class HistogramT<unsigned short>;
extern template void HistogramT<unsigned short>::makeMasked(const ImageT2<unsigned short>&, const Rect&,
                                                            const ImageT2<unsigned char>&, const Rect&,
                                                            unsigned char);

} // namespace imgt
