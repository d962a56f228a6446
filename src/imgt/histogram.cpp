/*
 * Counts the pixels of 8-bit and 16-bit images into one bin per value and reads clipped value
 * ranges back from the counts. The counting loops index the bins by pixel value without a bounds
 * check, so a builder first makes sure that the values fit, by a bin count that covers the type or
 * by a search for the maximum. A build ends by setting the total, which findMinMax uses to turn
 * fractions into counts.
 */
#include "imgt/histogram.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "imgt/exception.h"
#include "imgt/formatter.h"
#include "imgt/sweepOps.h"

namespace imgt {

namespace detail {
void throwNoBin(unsigned long long value, std::size_t binCount, const char* file, int line)
{
    throwFormatted<std::out_of_range>(Formatter(file, line) << "Fails: [value < bins.size()] Pixel value: " << value
                                                            << " has no bin, bins: " << binCount);
}
} // namespace detail

namespace {

// Whether binCount bins cover every value T can hold, so no pixel needs a look.
template <typename T>
bool coversType(unsigned long binCount)
{
    // Strictly greater, because value v needs bin v: 8-bit pixels need 256 bins, and 255 would
    // leave value 255 without one.
    return binCount > static_cast<unsigned long>(std::numeric_limits<T>::max());
}

template <typename T>
const T* rowOf(const ImageT2<T>& img, const Rect& r, long long j)
{
    // Rows lie dataRowLength() apart, which may be more than the region's width.
    return img.origin() + static_cast<std::size_t>(r.y() + j) * img.dataRowLength() + static_cast<std::size_t>(r.x());
}

} // namespace

template <typename T>
HistogramT<T>::~HistogramT() = default;

template <typename T>
void HistogramT<T>::clear()
{
    m_bins.clear();
    m_total = 0;
}

template <typename T>
void HistogramT<T>::make(const ImageT2<T>& img, const Rect& roiIn)
{
    const Rect roi = img.getroi(roiIn, __FILE__, __LINE__);
    const T max = findMax(img, roi);
    makeSkipping(img, 1, static_cast<unsigned long>(max) + 1, roi);
}

template <typename T>
void HistogramT<T>::make2(const ImageT2<T>& img)
{
    IMGT_CHECK(!img.isEmpty(), std::logic_error, "Source image is empty");
    const T max = findMax(img);
    makeSkipping2(img, 1, static_cast<unsigned long>(max) + 1);
}

template <typename T>
void HistogramT<T>::prepareBins(const ImageT2<T>& img, const Rect& roi, unsigned long binCount)
{
    // Cleared ahead of the checks, so a raise leaves an empty histogram, not the previous counts.
    clear();
    if (binCount == 0)
        IMGT_RAISE("Empty histogram.");
    if (!coversType<T>(binCount)) {
        const T max = findMax(img, roi);
        if (static_cast<unsigned long>(max) >= binCount)
            IMGT_RAISE("Pixel value: %lu has no bin, bins: %lu.", static_cast<unsigned long>(max), binCount);
    }
    m_bins.assign(binCount, 0);
}

template <typename T>
void HistogramT<T>::makeSkipping(const ImageT2<T>& img, unsigned long step, unsigned long binCount,
                                 const Rect& roiIn)
{
    const Rect r = img.getroi(roiIn, __FILE__, __LINE__);
    // Checked before prepareBins clears, so a zero step leaves the earlier counts in place.
    if (step == 0)
        IMGT_RAISE("Invalid step: 0.");
    prepareBins(img, r, binCount);
    std::uint64_t* bins = m_bins.data();
    const long long w = r.w();
    const long long h = r.h();
    if (step == 1) {
        if constexpr (sizeof(T) == 1) {
            // Four part histograms: runs of equal bytes would otherwise wait on their own increments.
            std::uint32_t part[4][256] = {};
            // The part counters have 32 bits, and a row adds at most w to one of them. Flushing
            // after about 2^30 pixels keeps them from wrapping: with w = 4096 that is every 262144
            // rows. The inner max avoids a division by zero for an empty row.
            const long long flushRows = std::max<long long>(1, (1LL << 30) / std::max<long long>(w, 1));
            const auto flush = [&] {
                // Part counters at or above binCount are zero, since prepareBins has ruled such
                // values out; bins from 256 up stay zero because no byte reaches them.
                for (unsigned long b = 0; b < binCount && b < 256; ++b)
                    bins[b] += std::uint64_t(part[0][b]) + part[1][b] + part[2][b] + part[3][b];
                std::memset(part, 0, sizeof part);
            };
            for (long long j = 0; j < h; ++j) {
                const T* p = rowOf(img, r, j);
                long long i = 0;
                for (; i + 4 <= w; i += 4) {
                    ++part[0][p[i]];
                    ++part[1][p[i + 1]];
                    ++part[2][p[i + 2]];
                    ++part[3][p[i + 3]];
                }
                for (; i < w; ++i)
                    ++part[0][p[i]];
                if ((j + 1) % flushRows == 0)
                    flush();
            }
            flush();
        } else {
            // Four pixels a load: a load per pixel, each issued among the stores of the counts, now
            // and then waits on a store it only seems to depend on, and whole passes took twice as
            // long from one run to the next; a quarter of the loads leaves that far less room. The
            // four values are counted in any order, so the bytes' order takes no part.
            static_assert(sizeof(T) == 2, "16-bit pixels");
            for (long long j = 0; j < h; ++j) {
                const T* p = rowOf(img, r, j);
                long long i = 0;
                for (; i + 8 <= w; i += 8) {
                    std::uint64_t a;
                    std::uint64_t b;
                    std::memcpy(&a, p + i, sizeof a);
                    std::memcpy(&b, p + i + 4, sizeof b);
                    ++bins[a & 0xffff];
                    ++bins[(a >> 16) & 0xffff];
                    ++bins[(a >> 32) & 0xffff];
                    ++bins[a >> 48];
                    ++bins[b & 0xffff];
                    ++bins[(b >> 16) & 0xffff];
                    ++bins[(b >> 32) & 0xffff];
                    ++bins[b >> 48];
                }
                for (; i < w; ++i)
                    ++bins[p[i]];
            }
        }
        m_total = static_cast<std::uint64_t>(w * h);
        return;
    }
    // A step as large as the region's side already visits a single row or column, so capping it
    // changes no count and keeps the signed conversion and j += s in range.
    const long long s = static_cast<long long>(std::min<unsigned long>(step, std::numeric_limits<int>::max()));
    // With w = 10 and s = 3 the columns visited are 0, 3, 6 and 9, which matches the (10 + 2) / 3
    // = 4 per row in the total below.
    for (long long j = 0; j < h; j += s) {
        const T* p = rowOf(img, r, j);
        for (long long i = 0; i < w; i += s)
            ++bins[p[i]];
    }
    // The pixels actually counted, so fractions are measured against the sample.
    m_total = static_cast<std::uint64_t>(((w + s - 1) / s) * ((h + s - 1) / s));
}

template <typename T>
void HistogramT<T>::makeSkipping2(const ImageT2<T>& img, unsigned long step, unsigned long binCount)
{
    clear();
    m_bins.assign(binCount, 0);
    IMGT_CHECK(!m_bins.empty(), std::logic_error, "Empty histogram was requested");
    IMGT_CHECK(!img.isEmpty(), std::logic_error, "Source image is empty");
    IMGT_CHECK(step > 0, std::invalid_argument, "Invalid step: " << step);
    if (!coversType<T>(binCount)) {
        const T max = findMax(img);
        if (static_cast<unsigned long>(max) >= binCount) {
            clear();
            detail::throwNoBin(max, binCount, __FILE__, __LINE__);
        }
    }
    sweep2(img, SweepHistogram(&m_bins), step, step);
    // The bins started at zero, so their sum is the number of pixels counted, whatever the step.
    std::uint64_t n = 0;
    for (std::uint64_t c : m_bins)
        n += c;
    m_total = n;
}

template <typename T>
template <typename M>
void HistogramT<T>::makeMasked(const ImageT2<T>& img, const Rect& roiIn, const ImageT2<M>& mask,
                               const Rect& maskRoiIn, M maskValue)
{
    if (img.isEmpty())
        IMGT_RAISE("Empty input image.");
    // The whole view is chosen by address: Rect::null() itself must be passed, as a copy of it is
    // taken as a literal region.
    const Rect roi = &roiIn == &Rect::null() ? img.box() : roiIn;
    const Rect maskRoi = &maskRoiIn == &Rect::null() ? mask.box() : maskRoiIn;
    if (!img.box().contains(roi))
        IMGT_THROW(std::runtime_error, "Image: " << img << " does not contain: " << roi);
    if (!mask.box().contains(maskRoi))
        IMGT_THROW(std::runtime_error, "Mask: " << mask << " does not contain: " << maskRoi);
    clear();
    m_bins.assign(65536, 0);
    // Of maskRoi only the corner matters from here on; the size comes from roi. A 100 by 50 roi
    // with maskRoi at 10,20 reads mask columns 10 to 109 and rows 20 to 69.
    const Rect area(maskRoi.x(), maskRoi.y(), roi.w(), roi.h());
    if (!mask.box().contains(area))
        IMGT_RAISE("Img2: %s does not contain x,y: %d,%d, w,h: %d,%d.", mask.toStr().c_str(), maskRoi.x(),
                   maskRoi.y(), roi.w(), roi.h());
    std::uint64_t* bins = m_bins.data();
    std::uint64_t n = 0;
    for (long long j = 0; j < roi.h(); ++j) {
        const T* p = rowOf(img, roi, j);
        const M* m = rowOf(mask, area, j);
        for (long long i = 0; i < roi.w(); ++i) {
            if (m[i] == maskValue) {
                ++bins[static_cast<std::size_t>(p[i])];
                ++n;
            }
        }
    }
    m_total = n;
}

template <typename T>
int HistogramT<T>::findMinMax(double lowFraction, double highFraction, T& min, T& max) const
{
    if (m_bins.empty())
        IMGT_RAISE("Histogram empty");
    const std::size_t last = m_bins.size() - 1;
    const double total = static_cast<double>(m_total);

    // A negative fraction of a non-zero total takes neither branch below, so min stays at bin 0.
    std::size_t i = 0;
    const double lowTarget = lowFraction * total;
    if (lowTarget > 0) {
        double s = 0;
        // Adds up from the lowest bin until the target is reached. With bins 5, 0, 10, 5 and a
        // fraction of 0.3 the target is 6; the sums run 5, 5, 15, so min is 2.
        for (i = 0;; ++i) {
            s += static_cast<double>(m_bins[i]);
            if (s >= lowTarget || i == last)
                break;
        }
        if (s < lowTarget)
            return -1;
    } else if (lowTarget == 0) {
        // Reached by a zero fraction, and by any finite one when the total is 0.
        while (i <= last && m_bins[i] == 0)
            ++i;
        if (i > last)
            return -2;
    }

    // The upper search runs on its own from the top, so fractions that add up to more than 1 can
    // give a max below min.
    std::size_t j = last;
    const double highTarget = highFraction * total;
    if (highTarget > 0) {
        double s = 0;
        for (j = last;; --j) {
            s += static_cast<double>(m_bins[j]);
            if (s >= highTarget || j == 0)
                break;
        }
        if (s < highTarget)
            return -3;
    } else if (highTarget == 0) {
        // j is unsigned and must not go below 0, so the loop may stop on an empty bin 0, which the
        // next test tells apart.
        while (m_bins[j] == 0 && j > 0)
            --j;
        if (m_bins[j] == 0)
            return -4;
    }
    // Written only now, so the caller's values are untouched after a negative code.
    min = static_cast<T>(i);
    max = static_cast<T>(j);
    return 0;
}

template <typename T>
MinMax<T> HistogramT<T>::findMinMax(double lowFraction, double highFraction) const
{
    MinMax<T> mm{};
    const int rc = findMinMax(lowFraction, highFraction, mm.min, mm.max);
    if (rc != 0)
        IMGT_THROW(std::runtime_error, "Failed to analyze histogram, err: " << rc);
    return mm;
}

template <typename T>
void HistogramT<T>::sum(const HistogramT& other)
{
    // The loop writes as many bins as other has, so this histogram must grow first.
    if (m_bins.size() < other.m_bins.size())
        m_bins.resize(other.m_bins.size(), 0);
    for (std::size_t i = 0; i < other.m_bins.size(); ++i)
        m_bins[i] += other.m_bins[i];
    m_total += other.m_total;
}

template class HistogramT<unsigned char>;
template class HistogramT<unsigned short>;
// Instantiating the class does not instantiate its member templates, so makeMasked needs a line of
// its own for the mask type.
template void HistogramT<unsigned short>::makeMasked(const ImageT2<unsigned short>&, const Rect&,
                                                     const ImageT2<unsigned char>&, const Rect&, unsigned char);

} // namespace imgt
