/*
 * Rates the exposure of an image region as a number from 0 to 1000, where 500 means that the
 * median of the masked pixels equals the ideal median. calcValue builds a mask per region, narrows
 * it, takes the median under the combined mask and converts it on a logarithmic scale. The median
 * helpers also store median and count in the object, so these members describe the latest
 * calculation.
 */
#include "preprc/xqv.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/LogFile.h"
#include "core/VhException.h"

namespace vexil::preprc {

Xqv::Xqv() = default;

Xqv::Xqv(const Config& cfg)
{
    setConfig(cfg);
}

Xqv::~Xqv() = default;

void Xqv::setConfig(const Config& cfg)
{
    config = cfg;
    // The mask object is given its own settings, so a change to config.flatMask has to be passed
    // on here as well.
    flatMask.setConfig(cfg.flatMask);
}

void Xqv::reset()
{
    xqv = -1;
    median = 0;
    count = 0;
    // The dump folder stays; the numbers and the log stream go back to none.
    const std::string dumpDir = config.flatMask.dumpDir;
    config = Config();
    config.flatMask.dumpDir = dumpDir;
    flatMask.setConfig(config.flatMask);
}

void Xqv::setMedianPercentage(double p)
{
    // Written as a negated range test so that NaN, which fails every comparison, is rejected too.
    if (!(p >= 0.0 && p <= 1.0))
        throw VH_EXCEPTION("Invalid percentage: %f.", p);
    config.medianPercentage = p;
}

int Xqv::calcValue(const imgt::ImageT2<unsigned short>& img, const imgt::Rect& roi)
{
    // The whole-view sentinel is known by its address, which a copy in the list would lose.
    return calcValue(img, std::vector<imgt::Rect>{&roi == &imgt::Rect::null() ? img.box() : roi});
}

int Xqv::calcValue(const imgt::ImageT2<unsigned short>& img, const std::vector<imgt::Rect>& rois)
{
    if (config.idealMedian == 0)
        throw VH_EXCEPTION("Ideal median of anatomy not set.");
    if (!config.flatMask.isValid())
        throw VH_EXCEPTION("Invalid flatmask config.");
    if (rois.empty())
        throw VH_EXCEPTION("No rois to calculate from.");

    // A single region is worked directly in the member mask. With several, each gets its mask in a
    // local object and the member collects their union; either way flatMask holds the final mask
    // after the loop.
    const bool merge = rois.size() > 1;
    imgt::filter::FlatMask single(config.flatMask);
    imgt::filter::FlatMask& m = merge ? single : flatMask;
    const imgt::Rect u = unionOfRois(rois);
    for (std::size_t i = 0; i < rois.size(); ++i) {
        m.calculateMask(img, rois[i]);
        if (config.nonflatMargin > 0) {
            const imgt::Rect nonflat = m.solveNonFlatRect();
            // Without a rectangle the mask simply stays uncropped and the calculation goes on.
            if (nonflat.empty()) {
                VLOG(LS_WARN, "Failed to solve nonflat roi.");
            } else {
                const int margin = config.nonflatMargin;
                imgt::Rect r = nonflat;
                // Trims both sides only if more than a third of the height remains. A height of
                // 100 with margin 30 becomes 40, starting 30 lower; with margin 40 it stays 100,
                // as 120 is not below 100. The width is judged separately.
                if (3 * margin < r.h())
                    r.y(r.y() + margin).h(r.h() - 2 * margin);
                else
                    VLOG(LS_WARN, "Could not reduce height according to nonflatMargin.");
                if (3 * margin < r.w())
                    r.x(r.x() + margin).w(r.w() - 2 * margin);
                else
                    VLOG(LS_WARN, "Could not reduce width according to nonflatMargin.");
                m.cropMask(r);
                VLOG(LS_TRACE, "Detected nonflat: %s -> reduced: %s.", nonflat.toStr().c_str(), r.toStr().c_str());
            }
        }
        // An intermediate median, needed as the upper bound for the next call; the final one after
        // the loop overwrites it.
        median = calculateMaskedMedian(img, m.mask);
        m.includeMaskIfBetween(img, config.flatMask.noiseLevel, median);
        if (config.highClip != 0)
            m.excludeMaskIfOver(img, config.highClip);
        if (merge) {
            // A mask left from an earlier calculation must not leak into this union.
            if (i == 0) {
                flatMask.mask.clear();
                flatMask.resizeAndPosMask(u);
            }
            // The offset is relative to the union's corner: a mask at x = 300 in a union starting
            // at x = 100 goes to column 200.
            flatMask.copyToMask(m.mask, imgt::PointT<int>(m.mask.x - u.x(), m.mask.y - u.y()));
        }
    }
    median = calculateMaskedMedian(img, flatMask.mask);
    xqv = calcRelativeXqv2(median, config.idealMedian);
    return xqv;
}

imgt::Rect Xqv::unionOfRois(const std::vector<imgt::Rect>& rois) const
{
    if (rois.empty())
        return imgt::Rect(0, 0, 0, 0);
    imgt::Rect u = rois.front();
    for (std::size_t i = 1; i < rois.size(); ++i)
        u.unionWith(rois[i]);
    return u;
}

unsigned short Xqv::calculateMaskedMedian(const imgt::ImageT2<unsigned short>& img,
                                          const imgt::ImageOnPosition<unsigned char>& mask)
{
    imgt::HistogramT<unsigned short> hist;
    // The mask's own position and size select the image area, and mask value 1 marks the pixels
    // that count.
    hist.makeMasked(img, imgt::Rect(mask.x, mask.y, mask.w(), mask.h()), mask, imgt::Rect::null(),
                    static_cast<unsigned char>(1));
    return calculateHistogramMedian(hist);
}

unsigned short Xqv::calculateMedian(const imgt::ImageT2<unsigned short>& img, const imgt::Rect& roi)
{
    imgt::HistogramT<unsigned short> hist;
    hist.make(img, roi);
    return calculateHistogramMedian(hist);
}

unsigned short Xqv::calculateHistogramMedian(imgt::HistogramT<unsigned short>& hist)
{
    std::vector<std::uint64_t>& bins = hist.bins();
    std::uint64_t total = hist.total();
    auto empty = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && i < bins.size(); ++i) {
            // The min keeps the unsigned total from wrapping below zero.
            total -= std::min(total, bins[i]);
            bins[i] = 0;
        }
    };
    // The lower clip is inclusive and the upper one exclusive: 100 and 4000 keep bins 100 .. 3999.
    // The bins are emptied in the caller's histogram, so it cannot be reused as the full one.
    if (config.highClip != 0xFFFF)
        empty(config.highClip, bins.size());
    empty(0, config.lowClip);
    // The bins were changed by hand, so the total must follow before a percentile is taken from
    // it.
    hist.total(total);
    count = static_cast<int>(std::min<std::uint64_t>(total, INT_MAX));
    median = count < 1 ? 0 : hist.findMinMax(config.medianPercentage, 0.0).min;
    return median;
}

int Xqv::calcRelativeXqv(int med, int ideal) const
{
    // Linear below the ideal and flattening towards 1000 above it: half the ideal gives 250, the
    // ideal 500, twice the ideal 750.
    const double r = static_cast<double>(med) / static_cast<double>(ideal);
    if (std::isnan(r))
        return 0;
    return static_cast<int>(r >= 1.0 ? std::round(1000.0 - 500.0 / r) : std::round(500.0 * r));
}

int Xqv::calcRelativeXqv2(int med, int ideal) const
{
    // Each doubling is worth 100 points: twice the ideal gives 600, half of it 400. The scale ends
    // at a factor of 32 either way, and the limits are applied before the cast because an infinite
    // value cannot be converted to int.
    const double v = 100.0 * std::log2(static_cast<double>(med) / static_cast<double>(ideal));
    // A median of 0 gives -inf; NaN only with an ideal of 0 too.
    if (v < -500.0 || std::isnan(v))
        return 0;
    if (v > 500.0)
        return 1000;
    return 500 + static_cast<int>(std::round(v));
}

} // namespace vexil::preprc
