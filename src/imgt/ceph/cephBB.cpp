// Seam brightness balance: per band column the ratio of the kept to the warped half
// at the seam, applied to the warped half with a correction that is full at the
// seam and fades out over up to 15 mm, shortened across strong edges and faded
// sideways at the band's ends.
#include <algorithm>
#include <cmath>

#include "imgt/ceph/cephStitcher.h"
#include "imgt/ceph/cephUtil.h"
#include "imgt/cv/opencv/edges.h"
#include "imgt/cv/opencv/smoothing.h"
#include "imgt/exception.h"
#include "imgt/filter/filter.h"
#include "imgt/sweep.h"

namespace imgt::ceph {

using detail::bottomOf;
using detail::roundToInt;

namespace {

// Every pixel equal to from inside roi (Rect::null(): the whole image) becomes to.
template <typename T>
void replaceValueWith(ImageT2<T>& image, T from, T to, const Rect& roi)
{
    // The address is compared, not the value: only the Rect::null() object itself selects the
    // whole image.
    const Rect r = &roi == &Rect::null() ? image.box() : roi;
    if (!image.box().contains(r))
        IMGT_RAISE("Image: %s does not contain: %s.", image.toStr().c_str(), r.toStr().c_str());
    ImageT2<T> sub(image, r);
    for (T& v : sub)
        if (v == from)
            v = to;
}

Rect movedUp(const Rect& r, int rows) { return Rect(r.x(), r.y() - rows, r.w(), r.h()); }

float px(const ImageT2<float>& img, int x, int y)
{
    return img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
}

} // namespace

// The steps build on each other: calcRatios fills cols, effectMapInit turns them into a map of
// relative corrections, three steps reshape that map, and only applyFilter writes to warped. The
// strips and reference levels are thus taken from uncorrected pixels.
void CephStitcher::CephBB::process(const ImageT2<unsigned short>& orig, ImageT2<unsigned short>& warped,
                                   const CephImgDesc& desc, const DeltaVector& deltas, WarpConfig cfg)
{
    // This also rejects 0, the value for an unknown pixel size, and keeps H below between 15 and
    // 15000 rows.
    if (desc.pixelMm <= 0.001 || desc.pixelMm > 0.999)
        IMGT_RAISE("Invalid pixelsize in imgdesc");
    if (desc.overlapUp.w() != desc.overlapDn.w())
        IMGT_RAISE("Overlap region widths do not match");
    int minDy = 0;
    int maxDy = 0;
    deltas.getMinMaxDeltaY(minDy, maxDy);
    if (maxDy > desc.maxAbsDeltaYPos)
        IMGT_RAISE("Too high maximum delta y: %d, max: %d.", maxDy, desc.maxAbsDeltaYPos);
    if (minDy < -desc.maxAbsDeltaYNeg)
        IMGT_RAISE("Too low minimum delta y: %d, min: %d.", minDy, -desc.maxAbsDeltaYNeg);

    warpConfig = cfg;
    const int n = desc.overlapDn.w();
    if (n < 1)
        return;
    cols.assign(static_cast<std::size_t>(n), BbCol());
    const int H = roundToInt(15 / desc.pixelMm);
    effectMap.assign(n, H, InitValue<float>(0.0f, true));
    if (cfg == WarpDn) {
        effectMap.x = desc.overlapDn.x();
        effectMap.y = desc.overlapDn.y();
    } else {
        // Its last row is the upper half's seam row.
        effectMap.x = desc.overlapUp.x();
        effectMap.y = bottomOf(desc.finalUp) + 1 - H;
    }
    calcRatios(orig, warped, desc);
    effectMapInit(warped);
    effectMapInterpolate();
    effectMapHorizFadeouts(desc);
    effectMapBlur();
    applyFilter(warped);
}

void CephStitcher::CephBB::calcRatios(const ImageT2<unsigned short>& orig, const ImageT2<unsigned short>& warped,
                                      const CephImgDesc& desc)
{
    const int n = static_cast<int>(cols.size());
    const int H = effectMap.h();
    const Rect a(desc.overlapUp.x(), bottomOf(desc.finalUp) + 1, n, 5);
    const Rect b(desc.overlapDn.x(), desc.finalDn.y() - 1, n, 5);
    const bool up = warpConfig != WarpDn;
    // With finalUp ending at row 980 and finalDn starting at 1021, a warped upper half gives strip
    // rows 979 to 983, and the kept lower half rows 1018 to 1022.
    const Rect warpedStrip = up ? movedUp(a, 2) : movedUp(b, 1);
    const Rect keptStrip = up ? movedUp(b, 2) : movedUp(a, 1);
    ImageT2<float> W;
    W.assignConvert(warped, warpedStrip);
    ImageT2<float> O;
    O.assignConvert(orig, keptStrip);

    // Relative edge strength: gradient magnitude over the smoothed level.
    ImageT2<float> gW;
    ImageT2<float> gO;
    cv::filterGauss(W, gW, 3, 3, 5, 5);
    cv::filterGauss(O, gO, 3, 3, 5, 5);
    ImageT2<float> eW;
    ImageT2<float> eO;
    cv::findEdges(gW, eW, 1, 1, 3, 1.0, 0.0);
    cv::findEdges(gO, eO, 1, 1, 3, 1.0, 0.0);
    ImageT2<float> relW = eW.cloneView();
    ImageT2<float> relO = eO.cloneView();
    // Zeros become 1 in dividend and divisor alike. An edge value of 0 at level 1000 gives 0.001,
    // far below the 0.1 limit used later; at level 0 it gives 1 / 1 = 1 and counts as a strong
    // edge.
    replaceValueWith(relW, 0.0f, 1.0f, Rect::null());
    replaceValueWith(gW, 0.0f, 1.0f, Rect::null());
    replaceValueWith(relO, 0.0f, 1.0f, Rect::null());
    replaceValueWith(gO, 0.0f, 1.0f, Rect::null());
    // The divisions have to come before gW and gO are refilled with the brightness levels.
    sweep2(relW, gW, SweepDivideWith());
    sweep2(relO, gO, SweepDivideWith());

    // Brightness levels.
    cv::filterGauss(W, gW, 5, 10, 7, 11);
    cv::filterGauss(O, gO, 5, 10, 7, 11);

    std::vector<int> len(cols.size());
    for (int i = 0; i < n; ++i) {
        BbCol& c = cols[static_cast<std::size_t>(i)];
        c.warpedVal = px(gW, i, 2);
        c.origVal = px(gO, i, 2);
        // Zero levels count as 1, which avoids dividing by 0 and gives two black sides a ratio of
        // 1.
        if (c.warpedVal == 0)
            c.warpedVal = 1;
        if (c.origVal == 0)
            c.origVal = 1;
        c.ratio = std::clamp(c.origVal / c.warpedVal, 0.5, 2.0);
        c.change = std::max(std::fabs(px(relO, i, 3)), std::fabs(px(relW, i, 3)));
        // The length falls in a straight line from H at 0.1 to 0 at 0.6, without a jump at either
        // limit: 0.35 with H = 150 gives (1.2 - 0.7) * 150 = 75 rows.
        if (c.change <= 0.1)
            c.len = H;
        else if (c.change >= 0.6)
            c.len = 0;
        else
            c.len = roundToInt((1.2 - 2 * c.change) * H);
        len[static_cast<std::size_t>(i)] = c.len;
    }
    // No correction right beside a strong edge either.
    filter::dilateValue(len, len, 2, 0);
    for (std::size_t i = 0; i < cols.size(); ++i)
        cols[i].len = len[i];
}

void CephStitcher::CephBB::effectMapInit(const ImageT2<unsigned short>& warped)
{
    const int n = effectMap.w();
    const int H = effectMap.h();
    const bool up = warpConfig != WarpDn;
    const Rect r(effectMap.x, up ? effectMap.y : effectMap.y - 2, n, H + 2);
    ImageT2<float> I;
    I.assignConvert(warped, r);
    cv::filterGauss(I, 2.5, 2.5, 5, 5);
    for (float& v : I)
        if (v < 1)
            v = 1;

    // The correction stops for good once the brightness along a column leaves 50 %
    // .. 200 % of the seam's, and weakens as it departs.
    const int refRow = up ? H - 2 : 1;
    std::vector<double> f(static_cast<std::size_t>(n), 1.0);
    std::vector<double> ref(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c)
        ref[static_cast<std::size_t>(c)] = px(I, c, refRow);
    // i is the distance from the map's seam row, so either half is walked away from the seam. f
    // depends on that order, because it carries the lowest weight met so far.
    for (int i = 0; i < H; ++i) {
        const int mapRow = up ? H - 1 - i : i;
        const int imgRow = up ? mapRow : mapRow + 2;
        const float* src = &I.at(0, static_cast<unsigned long>(imgRow));
        float* dst = &effectMap.at(0, static_cast<unsigned long>(mapRow));
        for (int c = 0; c < n; ++c) {
            const std::size_t k = static_cast<std::size_t>(c);
            const double q = src[c] / ref[k];
            // Maps the brightness ratio to a weight: 1 at q = 1, 0.5 at 1.5 and at 0.75, and 0 at
            // 2 and at 0.5. Values beyond these turn negative and are clamped to 0.
            const double q2 = q >= 1 ? 2 - q : 2 * q - 1;
            f[k] = std::min(f[k], std::clamp(q2, 0.0, 1.0));
            const int len = cols[k].len;
            const double w = len > 0 ? std::max(0.0, 1.0 - static_cast<double>(i) / len) : 0.0;
            // Stored as a deviation, so 0 leaves a pixel unchanged. Ratio 1.2 with f = 0.5, len =
            // 75 and i = 30 (w = 0.6) gives 0.2 * 0.5 * 0.6 = 0.06.
            dst[c] = static_cast<float>((cols[k].ratio - 1) * f[k] * w);
        }
    }
}

// A gap needs a full column on both sides, so runs that reach the left or right end of the band
// keep their values from effectMapInit.
void CephStitcher::CephBB::effectMapInterpolate()
{
    const int n = effectMap.w();
    const int H = effectMap.h();
    const bool up = warpConfig != WarpDn;
    const int seamRow = up ? H - 1 : 0;
    auto lenOf = [this](int i) { return cols[static_cast<std::size_t>(i)].len; };

    // Runs of shortened columns between two full ones take over their values, the more
    // the farther a row lies from the seam.
    int a = -1;
    for (int i = 0; i + 1 < n; ++i) {
        if (a < 0) {
            if (lenOf(i) == H && lenOf(i + 1) < H)
                a = i;
            continue;
        }
        if (lenOf(i) < H && lenOf(i + 1) == H) {
            const int b = i + 1;
            for (int r = 0; r < H; ++r) {
                float* row = &effectMap.at(0, static_cast<unsigned long>(r));
                const int dr = std::abs(seamRow - r);
                for (int k = a + 1; k < b; ++k) {
                    const double da = k - a;
                    const double db = b - k;
                    // Mean weighted by inverse distance: with da = 1 and db = 3, row[a] counts
                    // 0.75 and row[b] 0.25. Columns a and b are not written in this gap, so the
                    // order of k does not matter.
                    const double p = (row[a] / da + row[b] / db) / (1 / da + 1 / db);
                    const double v = row[k];
                    // On the seam row wI is 0, so a column with len > 0 keeps its own value there.
                    // At dr = 10, len = 75 and distance 2, o is about 0.087 against wI = 0.5, so
                    // the neighbours count about 85 %.
                    const double wI = dr > 0 ? 1 / std::min(da, db) : 0.0;
                    const double wS = dr > 0 ? 1.0 / dr : 1.0;
                    const int len = lenOf(k);
                    const double o = len > 0 ? std::max(0.0, 1.0 - static_cast<double>(dr) / len) * wS : 0.0;
                    // A column whose own weight is 0 takes p alone, on the seam row too; this also
                    // keeps the divisor above 0.
                    const double wI2 = o > 0 ? wI : 1.0;
                    row[k] = static_cast<float>((v * o + p * wI2) / (wI2 + o));
                }
            }
            // The closing column may open the next gap in the next step.
            a = -1;
        }
    }
}

void CephStitcher::CephBB::effectMapHorizFadeouts(const CephImgDesc& desc)
{
    const int n = effectMap.w();
    const int m = roundToInt(5 / desc.pixelMm);
    // Both ramps have to fit side by side; a narrower band is left without side fades.
    if (n < 2 * m || m < 1)
        return;
    for (int r = 0; r < effectMap.h(); ++r) {
        float* row = &effectMap.at(0, static_cast<unsigned long>(r));
        for (int i = 0; i < m; ++i) {
            // At 0.1 mm per pixel m is 50: the outermost column keeps 0.02 of its correction, the
            // 50th all of it.
            const float f = static_cast<float>(i + 1) / static_cast<float>(m);
            row[i] *= f;
            row[n - 1 - i] *= f;
        }
    }
}

void CephStitcher::CephBB::effectMapBlur()
{
    if (!effectMap.isEmpty())
        cv::filterGauss(effectMap, 2.5, 2.5, 5, 5);
}

void CephStitcher::CephBB::applyFilter(ImageT2<unsigned short>& warped) const
{
    if (effectMap.isEmpty())
        return;
    const Rect area(effectMap.x, effectMap.y, effectMap.w(), effectMap.h());
    if (!warped.box().contains(area))
        IMGT_RAISE("Image: %s does not contain: %s.", warped.toStr().c_str(), area.toStr().c_str());
    for (int r = 0; r < area.h(); ++r) {
        const float* e = &effectMap.at(0, static_cast<unsigned long>(r));
        unsigned short* p = &warped.at(static_cast<unsigned long>(area.x()), static_cast<unsigned long>(area.y() + r));
        for (int c = 0; c < area.w(); ++c) {
            // A pixel of 1000 with a correction of 0.06 becomes 1060. The upper clamp leaves room
            // for the rounding: 65535.5 is cut to 65535.
            const double v = std::clamp(p[c] * (1.0 + e[c]), 0.0, 65535.0);
            p[c] = static_cast<unsigned short>(v + 0.5);
        }
    }
}

} // namespace imgt::ceph
