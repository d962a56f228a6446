// Bands, sample guides, their quality, the correlation maps and the narrower
// templates of the second pass.
#include <algorithm>
#include <cstdlib>

#include "imgt/ceph/cephStitcher.h"
#include "imgt/ceph/cephUtil.h"
#include "imgt/cv/opencv/edges.h"
#include "imgt/cv/opencv/smoothing.h"
#include "imgt/cv/opencv/templateMatching.h"
#include "imgt/exception.h"
#include "imgt/filter/filter.h"
#include "imgt/finders.h"
#include "imgt/histogramBin.h"

namespace imgt::ceph {

using detail::mmToPixels;

namespace {

// Shifts searched: 4 mm either way sideways, 2 mm up to 4 mm down.
void getTemplMoveRange(Delta& dX, Delta& dY, double pixelMm)
{
    const int r4 = mmToPixels(4, pixelMm);
    const int r2 = mmToPixels(2, pixelMm);
    dX.max = r4;
    dX.min = -r4;
    dY.max = r4;
    dY.min = -r2;
}

// The level above which the brightest fraction of the roi lies.
float getHighNew(const ImageT2<float>& img, const Rect& roi, double fraction)
{
    const MinMax<float> mm = ImageMinMax<float>().findFrom(img, roi).get();
    HistogramBin<float> hist;
    // The bins span only the roi's own minimum to maximum, so the returned level is about as fine
    // as a thousandth of that range.
    hist.resizeUsingRange(1000, mm);
    hist.make(img, roi);
    return hist.findMinMax(MinMax<double>(0, fraction)).max;
}

// Median of a band, keeping its position.
void medianOf(const ImageOnPosition<float>& in, ImageOnPosition<float>& out, int aperture)
{
    ImageT2<float> m;
    cv::filterMedianT1(static_cast<const ImageT2<float>&>(in), m, aperture);
    // Only the base part is assigned, which carries the pixels; the position has to be copied
    // separately below.
    static_cast<ImageT2<float>&>(out) = m;
    out.x = in.x;
    out.y = in.y;
}

// Width factors of the second pass and the column-shift spread each tolerates.
struct WidthEntry {
    double w;
    int spread;
};
// Order matters: updateForReprocess takes the first entry whose spread suffices, so the widest
// template wins. A shift spread of 3 columns fails 1.0 and 0.9 and settles on 0.8.
constexpr WidthEntry kWidthTable[] = {{1.0, 1}, {0.9, 2}, {0.8, 3}, {0.7, 4}, {0.6, 5}, {0.5, 6}};

} // namespace

void CephStitcher::origimagesInit(const ImageT2<unsigned short>& src, const CephImgDesc& desc, ImagePair& out)
{
    Delta dX;
    Delta dY;
    getTemplMoveRange(dX, dY, src.attrib().pixelUm / 1000);
    const int up = std::abs(dY.min);
    const Rect& ov = desc.overlapUp;
    // The template band gives up its first rows so that it can also be shifted upwards within the
    // lower band. With 200 overlap rows, 20 up and 40 down, the upper band has 180 rows and the
    // lower 180 + 40 + 20 = 240, which reaches 40 rows past the overlap.
    const Rect upper(ov.x(), ov.y() + up, ov.w(), ov.h() - up);
    // Upper row 0 and lower row |dY.min| image the same object row.
    const Rect lower(desc.overlapDn.x(), desc.overlapDn.y(), upper.w(), upper.h() + std::abs(dY.max) + up);
    out.upper.assignConvert(src, upper);
    out.upper.x = upper.x();
    out.upper.y = upper.y();
    out.lower.assignConvert(src, lower);
    out.lower.x = lower.x();
    out.lower.y = lower.y();
}

void CephStitcher::srcimagesProcess(const ImagePair& in, ImagePair& out)
{
    medianOf(in.upper, out.upper, 3);
    medianOf(in.lower, out.lower, 3);
}

void CephStitcher::GuideVector::init(double pixelMm, const Rect& tgt, const Rect& src)
{
    clear();
    // At least 1, because coarse pixels could round the step to 0 and it is a divisor below and in
    // getMaxDeltaXDiff.
    step = std::max(1, mmToPixels(2, pixelMm));
    templH = src.h();
    templW = mmToPixels(11, pixelMm);
    // An odd width has a true centre column at w / 2, which the warper uses as the guide's
    // position, and lets updateForReprocess trim both sides equally.
    if (templW % 2 == 0)
        --templW;
    getTemplMoveRange(dX, dY, pixelMm);
    if (dX.min > 0)
        IMGT_RAISE("Invalid dXminusTot.");

    // first is the rightmost template column that still leaves dX.max columns free; span is the
    // room from there to the leftmost one, -dX.min. With a band of 1000, a template of 109, shifts
    // of ±40 and a step of 20, first is 851, span 811 and count 41.
    const long long first = static_cast<long long>(src.w()) - templW - dX.max;
    const long long span = first + dX.min;
    // A band too narrow for a single guide leaves the vector empty without raising; corrmapsCalc
    // does raise on an empty vector.
    if (span < 0) {
        count = 0;
        messages << "Samplecount 0, GuideVector::init() exits." << std::endl;
        return;
    }
    count = static_cast<int>(span / step + 1);
    resize(static_cast<std::size_t>(count));
    const Rect zoneLimit(0, 0, tgt.w(), tgt.h());
    // Laid from right to left: the last guide ends dX.max columns before the band's end.
    for (int i = 0; i < count; ++i) {
        Guide& g = (*this)[static_cast<std::size_t>(i)];
        // The remainder of span / step ends up at the left: in the example above guide 0 starts at
        // column 51 instead of 40.
        const int ox = static_cast<int>(first - static_cast<long long>(count - 1 - i) * step);
        g.move.x = ox;
        // Zero shift lies -dY.min rows down in the lower band, matching the rows origimagesInit
        // took off the upper one.
        g.move.y = -dY.min;
        g.move.set(dX.max, dX.min, dY.max, dY.min);
        g.templRect = Rect(ox, 0, templW, templH);
        g.active = true;
        // Covers the sideways and downward shifts only; the furthest upward shift starts at row
        // move.y + dY.min = 0 by construction.
        const Rect zone(ox + dX.min, g.move.y, dX.max - dX.min + templW, dY.max + templH);
        if (!zoneLimit.contains(zone))
            IMGT_RAISE("tgt do not contain tgtzone: %s.", zone.toStr().c_str());
    }
}

void CephStitcher::GuideVector::prcImage(const ImageT2<float>& in, ImageT2<float>& out)
{
    ImageT2<float> m;
    cv::filterMedianT1(in, m, 5);
    // The logarithm needs positive input, so zero and negative pixels become a tiny positive value
    // first.
    for (float& v : m)
        if (v <= 0)
            v = 1e-6f;
    // In the logarithm, equal brightness ratios become equal differences, so edge strength depends
    // on contrast and not on exposure.
    filter::logTo(m, m, PointT<int>(0, 0), Rect::null());
    ImageT2<float> edges;
    cv::findEdges(m, edges, 1, 1, 3, 1.0, 0.0);
    ImageT2<float> result;
    // The second median removes isolated edge pixels that would otherwise raise the quality level.
    cv::filterMedianT1(edges, result, 5);
    out = result;
}

void CephStitcher::GuideVector::evaluateQuality(const ImagePair& orig, ImagePair& prc)
{
    prcImage(orig.upper, prc.upper);
    prc.upper.x = orig.upper.x;
    prc.upper.y = orig.upper.y;
    prcImage(orig.lower, prc.lower);
    prc.lower.x = orig.lower.x;
    prc.lower.y = orig.lower.y;
    for (Guide& g : *this) {
        const Rect zone = g.move.movingBox(g.templRect);
        // Both measure the same number of brightest edge pixels: a fifth of a template.
        const double ratio = static_cast<double>(g.templRect.area()) / static_cast<double>(zone.area());
        // A 109 x 180 template has 19620 pixels, a fifth being 3924. If its zone is 189 x 240 =
        // 45360 pixels, the fraction drops to about 0.087, again 3924 pixels.
        const float qUp = getHighNew(prc.upper, g.templRect, 0.2);
        const float qDn = getHighNew(prc.lower, zone, 0.2 * ratio);
        // The weaker side decides, since a match needs structure in both bands.
        g.quality = std::min(qUp, qDn);
    }
}

// Uses the vector's common ranges and the first-pass width, so it does not follow templates
// narrowed later; searchzoneSizeOf reads the guide's own values.
Size CephStitcher::GuideVector::searchzoneSize() const
{
    return Size{std::abs(dX.max - dX.min) + templW, std::abs(dY.max - dY.min) + templH};
}

Size CephStitcher::GuideVector::searchzoneSizeOf(int i) const
{
    if (i < 0 || static_cast<std::size_t>(i) >= size())
        IMGT_RAISE("Invalid idx");
    const Guide& g = (*this)[static_cast<std::size_t>(i)];
    return Size{std::abs(g.move.dXmax - g.move.dXmin) + g.templRect.w(),
                std::abs(g.move.dYmax - g.move.dYmin) + g.templRect.h()};
}

void CephStitcher::corrmapsCalc(const GuideVector& guides, const ImagePair& pair,
                                std::vector<ImageT2<float>>& corrmaps)
{
    if (guides.empty())
        IMGT_RAISE("guides empty");
    // Resizing to an unchanged count keeps the existing maps, so guides inactive in the second
    // pass retain their first-pass result.
    corrmaps.resize(guides.size());
    for (std::size_t i = 0; i < guides.size(); ++i) {
        const Guide& g = guides[i];
        if (g.active)
            cv::matchTemplate(pair.lower, pair.upper, corrmaps[i], g.templRect, g.move, cv::MM_CCOEFF_NORMED);
    }
}

// Returns the spread of column shifts among the guides near guide i, or -1 where too few
// neighbours are usable. A smaller w shortens the reach to the right, so distant guides drop out
// and the spread can shrink.
int CephStitcher::GuideVector::getMaxDeltaXDiff(std::size_t i, const DeltaVector& deltas, double w) const
{
    if (i >= size())
        IMGT_RAISE("Invalid vector index");
    if (size() != deltas.size())
        IMGT_RAISE("Vector size mismatch");
    if (step < 1)
        IMGT_RAISE("Invalid step: %d.", step);
    const Guide& g = (*this)[i];
    const long long n = static_cast<long long>(deltas.size());
    const long long ii = static_cast<long long>(i);
    // Guides per shift range to the left. Guides closer than this to the left end get no answer.
    const long long l = std::abs(g.move.dXmin) / step;
    if (ii < l)
        return -1;
    const long long left = std::min(l, 3LL);
    // With a width of 109, dXmax 40 and step 20, w = 1.0 reaches 149 / 20 = 7 guides to the right,
    // w = 0.5 only 94 / 20 = 4.
    const long long o = (static_cast<long long>(g.templRect.w() * w) + g.move.dXmax) / step;
    const long long last = std::min(ii + o, n - 1);
    const long long right = std::min(last - ii, 3LL);
    // The guide's own shift enters the spread whatever its kind.
    int mn = deltas[i].dX;
    int mx = mn;
    long long counted = 0;
    for (long long j = ii - l; j <= last; ++j) {
        const DeltaPos& d = deltas[static_cast<std::size_t>(j)];
        if (d.kind != Single && d.kind != Spot)
            continue;
        mn = std::min(mn, d.dX);
        mx = std::max(mx, d.dX);
        // The spread uses the full reach, but reliability is judged on at most three neighbours
        // per side. With left 2 and right 3, at least 3 of the 6 must be Single or Spot.
        if (j >= ii - left && j <= ii + right)
            ++counted;
    }
    if (counted < (left + right + 1) / 2)
        return -1;
    return std::abs(mx - mn);
}

// Chooses a width factor per guide from the first-pass shifts. Factors apply to the current
// templRect, so a second call would narrow an already narrowed template again.
void CephStitcher::GuideVector::updateForReprocess(const DeltaVector& deltas)
{
    if (size() != deltas.size())
        IMGT_RAISE("Vector size mismatch.");
    constexpr std::size_t entries = sizeof(kWidthTable) / sizeof(kWidthTable[0]);
    for (std::size_t i = 0; i < size(); ++i) {
        Guide& g = (*this)[i];
        // A guide with weak edges keeps its template, width factor and active flag as they are.
        if (g.quality < 0.3)
            continue;
        std::size_t e = 0;
        bool unknown = false;
        for (; e < entries; ++e) {
            const int d = getMaxDeltaXDiff(i, deltas, kWidthTable[e].w);
            if (d < 0) {
                unknown = true;
                break;
            }
            if (d <= kWidthTable[e].spread)
                break;
        }
        if (unknown) {
            g.active = false;
            continue;
        }
        // Where even the narrowest entry tolerates too little spread, that entry is used anyway.
        if (e == entries)
            e = entries - 1;
        const double w = kWidthTable[e].w;
        g.wFactor = w;
        // The exact comparison works because w is copied straight from the table.
        if (w == 1.0) {
            // The first pass's map stays in use.
            g.active = false;
            continue;
        }
        g.active = true;
        const int oldW = g.templRect.w();
        int newW = static_cast<int>(oldW * w + 0.5);
        if (newW % 2 == 0)
            --newW;
        // Both widths are odd, so the halves are exact and the centre stays put: 109 at 0.9 gives
        // 98, then 97, trimmed by 6 per side, and 54 = 6 + 48.
        const int move = (oldW - newW) / 2;
        g.templRect = Rect(g.templRect.x() + move, g.templRect.y(), newW, g.templRect.h());
        // The zero-shift position moves with the template; otherwise the measured shifts would be
        // off by the trimmed columns.
        g.move.x += move;
    }
}

} // namespace imgt::ceph
