/*
 * Builds output images from the slice rectangles of one TMJ layer, either all slices in a row or a
 * single one. Slices have two numberings: rectangles, targets and marker letters are indexed by
 * scan position, while the display position decides where a slice goes or which one is asked for.
 * The orderer links the two, and its answer is range-checked before it is used as an index. In the
 * combined view, pixels and guides are placed from the same target rectangles, so letters stay on
 * their slices.
 */
#include "sensor/studyLayerSlice.h"

#include <climits>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "imgt/rect.h"
#include "preprc2/imageWithMarkerGuides.h"

namespace vexil::sensor {

namespace {

void requireTmj(const StackStudy& study)
{
    const int prog = study.prog.value;
    if (prog < 5000 || prog > 5999)
        throw VH_EXCEPTION("Prog: %d is not TMJ.", prog);
}

// Summing in 64 bits and clamping here keeps wide rectangles from overflowing int.
int clampToInt(long long v)
{
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// Slice rectangles come from the study file: check them against the image before anything is sized by
// them, with the toolkit's own out-of-view error.
void requireInside(const imgt::ImageT2<unsigned short>& img, const imgt::Rect& r)
{
    img.box().getValidLocalRoi(r);
}

} // namespace

// ---- StudySliceAll ----

StudySliceAll::StudySliceAll(const StackStudy& s, std::size_t idx) : StudyLayer(s, idx)
{
    requireTmj(s);
}

int StudySliceAll::getSliceCount() const
{
    return static_cast<int>(processedSliceCount());
}

int StudySliceAll::getAllSlicesWidth() const
{
    long long sum = 0;
    for (const imgt::Rect& r : getLayer().prcXrayRois)
        sum += r.w();
    return clampToInt(sum);
}

std::vector<imgt::Rect> StudySliceAll::getAllTgtRois() const
{
    const std::vector<imgt::Rect>& slices = getLayer().prcXrayRois;
    std::vector<imgt::Rect> targets = slices;
    // Filled from the right edge: widths 100, 120 and 110 in linear order start x at 330 and give
    // 230, 110 and 0. Only x changes, so y and size stay those of the source.
    long long x = getAllSlicesWidth();
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const std::size_t s = convertFinalIdxToScanIdx(i);
        if (s >= slices.size()) {
            VLOG(LS_ERR, "Invalid idx: %d.", static_cast<int>(s));
            continue;
        }
        if (slices[s].area() > 0) {
            x -= slices[s].w();
            targets[s].x(clampToInt(x));
        }
    }
    return targets;
}

void StudySliceAll::copyImageTo(imgt::ImageT2<unsigned short>& target) const
{
    target.clear();
    const StackStudy::Layer& layer = getLayer();
    const std::vector<imgt::Rect>& slices = layer.prcXrayRois;
    // All rectangles are checked before the target is sized, so a bad one is refused while the
    // target is still empty.
    for (const imgt::Rect& r : slices)
        if (!r.empty())
            requireInside(layer.prcImage, r);
    const std::vector<imgt::Rect> targets = getAllTgtRois();
    const imgt::Rect all = imgt::unionOfRects(targets);
    if (all.empty())
        return;
    // Target rectangles are in the combined image's coordinates (markers use them too): the image spans
    // from 0, 0 to the union's far corner.
    target.assign(all.x() + all.w(), all.y() + all.h(), imgt::InitValue<unsigned short>(0, true));
    // Source and target share the scan index here; the display order is already in the target's x.
    for (std::size_t s = 0; s < slices.size(); ++s)
        if (!slices[s].empty())
            layer.prcImage.copyTo(target, targets[s].pos(), slices[s]);
}

void StudySliceAll::loadMarkers(preprc2::ImageWithMarkerGuides& guides) const
{
    const std::vector<imgt::Rect> targets = getAllTgtRois();
    for (std::size_t s = 0; s < targets.size(); ++s)
        guides.pushGuide(targets[s], getMarker(s));
}

// ---- StudySliceSingle ----

StudySliceSingle::StudySliceSingle(const StackStudy& s, std::size_t idx, std::size_t slice)
    : StudyLayer(s, idx), requestedSlice(slice)
{
    requireTmj(s);
}

int StudySliceSingle::getSliceCount() const
{
    return static_cast<int>(processedSliceCount());
}

void StudySliceSingle::copyImageTo(imgt::ImageT2<unsigned short>& target) const
{
    target.clear();
    const StackStudy::Layer& layer = getLayer();
    if (layer.prcXrayRois.empty())
        return;
    const std::size_t s = convertFinalIdxToScanIdx(requestedSlice);
    if (s >= layer.prcXrayRois.size()) {
        VLOG(LS_ERR, "Invalid scanned slice idx: %d.", static_cast<int>(s));
        return;
    }
    const imgt::Rect& r = layer.prcXrayRois[s];
    if (r.empty())
        return;
    requireInside(layer.prcImage, r);
    layer.prcImage.copyTo(target, imgt::PointT<int>(0, 0), r);
}

void StudySliceSingle::loadMarkers(preprc2::ImageWithMarkerGuides& guides) const
{
    const std::size_t n = processedSliceCount();
    if (n == 0)
        return;
    const std::size_t s = convertFinalIdxToScanIdx(requestedSlice);
    // A single slice fills its output, so the guide covers the whole box; an index outside the
    // slices gets no guide.
    if (s < n)
        guides.pushGuide(guides.box(), getMarker(s));
}

} // namespace vexil::sensor
