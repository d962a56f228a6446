/*
 * Assembles the filter chain for a panoramic image from the exposure ranges its source reports.
 * Autolevel, logarithm, DICE, smoothing of the seams, S-curves, gap blending and a final scale are
 * queued in that order, with steps dropping out according to configuration and program. Ranges are
 * matched by index throughout: a shrunken copy of a range is what an S-curve measures, the full
 * range is what it writes. The blending steps rely on the ranges coming right to left.
 */
#include "preprc2/queuePanBuilder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "imgt/imageT2.h"
#include "preprc2/autolevFilter.h"
#include "preprc2/blenderFilter.h"
#include "preprc2/denoiseFilter.h"
#include "preprc2/dice1Filter.h"
#include "preprc2/dice2Config.h"
#include "preprc2/dice2Filter.h"
#include "preprc2/gaussFilter.h"
#include "preprc2/logFilter.h"
#include "preprc2/scaleFilter.h"
#include "preprc2/scurveFilter.h"
#include "sensor/hovland/hovland.h"

namespace vexil::preprc2 {

namespace {

// The panoramic logarithm's shift.
constexpr unsigned short kLogShift = 20;
// Half the width of a Gauss strip over a seam.
constexpr int kSeamHalfWidth = 2;
// DICE restore margin of a filter whose configuration has none.
constexpr double kDiceRestoreMarginMm = 4.0;
constexpr int kProgDualPanTmj = 5000;

bool isSegmentedProg(int prog)
{
    return prog >= 1000 && prog <= 4999;
}

bool isPositionMoreLeft(const imgt::Rect& a, const imgt::Rect& b)
{
    return a.x() < b.x();
}

} // namespace

QueuePanBuilder::QueuePanBuilder(PreprcSource& source, Sptr<FilterConfigFactory> factory, LogBase* log)
    : QueueBuilder(std::move(factory), log), m_source(source)
{
}

Sptr<Queue> QueuePanBuilder::build()
{
    queue();
    // An enabled Dice2 configuration changes the whole chain: autolevel is left out, while the
    // logarithm and the S-curve are added even if their own configurations are disabled.
    const bool dice2 = m_configFactory->getDice2Config()->getEnabled();
    ForceKind scurveKind = IF_ENABLED;
    if (dice2) {
        addLogFiltering(FORCED);
        addDiceFiltering();
        scurveKind = FORCED;
    } else {
        addAutolevelFiltering();
        addLogFiltering(IF_ENABLED);
        addDiceFiltering();
    }
    addScurveFiltering(scurveKind);
    addFinalScale();
    m_queue->setIntermediateMaxValue(0xFFFF);
    m_queue->setResultMaxValue(4095);
    // The tag reaches only filters already in the queue, so this has to follow the last add step.
    m_queue->setDumpTag(sensor::hovland::Hovland::hovlandFileNameTag());
    return m_queue;
}

double QueuePanBuilder::getExposureMarginMm() const
{
    return 6.0;
}

void QueuePanBuilder::addLogFiltering(ForceKind kind)
{
    addLogFilter(kLogShift, kind);
}

void QueuePanBuilder::addAutolevelFiltering()
{
    addAutolevelFilter();
}

template <typename F>
bool QueuePanBuilder::configureDiceIfEnabled(const Sptr<F>& f, int index)
{
    if (!f || !f->getEnabled())
        return false;
    // at() throws when index has no matching range.
    f->setRoi(m_source.getExposuredRois().at(static_cast<std::size_t>(index)));
    if (!f->isDefinedRestoreRoiMargin())
        f->setRestoreRoiMarginMm(kDiceRestoreMarginMm);
    return true;
}

void QueuePanBuilder::addDiceFiltering()
{
    const int n = static_cast<int>(m_source.getExposuredRois().size());
    bool ok = false;
    // Each range gets a DICE filter of its own, limited to that range. The older filter is tried
    // only where the Dice2 step added nothing.
    for (int i = 0; i < n; ++i) {
        ok = configureDiceIfEnabled(addDice2Filter(), i);
        if (!ok)
            ok = configureDiceIfEnabled(addDice1aFilter(), i);
    }
    if (ok)
        addGaussFiltering();
}

void QueuePanBuilder::addGaussFiltering()
{
    std::vector<imgt::Rect> rois = m_source.getExposuredRois();
    // Left-to-right order tells inner edges from outer ones in the loop below.
    std::sort(rois.begin(), rois.end(), isPositionMoreLeft);
    if (rois.size() < 2 || !isSegmentedProg(m_source.getProg()))
        return;
    const Sptr<GaussFilter> g = addFilter<GaussFilter>(GaussConfig());
    // Strips go over inner edges only, so three ranges give four strips. A range with x = 100 and
    // w = 50 followed by another gets a strip 4 wide from 148 to 152, centred on its right edge at
    // 150.
    for (std::size_t i = 0; i < rois.size(); ++i) {
        if (i > 0)
            g->pushBackRoi(getRoiOnLeftEdge(rois[i], kSeamHalfWidth));
        if (i + 1 < rois.size())
            g->pushBackRoi(getRoiOnRightEdge(rois[i], kSeamHalfWidth));
    }
}

void QueuePanBuilder::addFinalScale()
{
    // Added unconditionally and last, so this is the filter that receives the result maximum of
    // 4095 from build, while the ones before it work up to 0xFFFF.
    addFilter<ScaleFilter>(ScaleConfig(0, 0xFFFF, false));
}

void QueuePanBuilder::addGuidedFiltering()
{
    addGuidedFilter();
}

imgt::Rect QueuePanBuilder::getRoiOnLeftEdge(const imgt::Rect& r, int half)
{
    return imgt::Rect(r.x() - half, r.y(), 2 * half, r.h());
}

imgt::Rect QueuePanBuilder::getRoiOnRightEdge(const imgt::Rect& r, int half)
{
    return imgt::Rect(r.x() + r.w() - half, r.y(), 2 * half, r.h());
}

imgt::Rect QueuePanBuilder::createShrinkedRoi(const imgt::Rect& roi, double pixelMm, double marginMm) const
{
    // The margin in whole pixels: 6 mm at 0.1 mm per pixel gives 60.
    const double md = std::round(marginMm / pixelMm);
    // NaN (no pixel size) counts as no margin; the comparisons below are made in 64 bits.
    const long long m = !(md > 0) ? 0 : (md >= INT_MAX ? INT_MAX : static_cast<long long>(md));
    const int w = roi.w();
    const int h = roi.h();
    int left = 0, top = 0, right = 0, bottom = 0;
    // A full inset needs three margins per direction, so that at least one margin's width remains.
    // With m = 60, a 500 x 1000 range shrinks to 380 x 880. A 500 x 150 one is too low and keeps
    // the right half and middle third, 250 x 50. A 150 x 1000 one is too narrow and keeps its
    // right half, 75 x 880. Past the first test m is at most h / 3, so the casts to int lose
    // nothing.
    if (h < 3 * m) {
        left = w / 2;
        top = bottom = h / 3;
    } else if (w < 3 * m) {
        left = w / 2;
        top = bottom = static_cast<int>(m);
    } else {
        left = top = right = bottom = static_cast<int>(m);
    }
    return imgt::Rect(roi.x() + left, roi.y() + top, w - left - right, h - top - bottom);
}

std::vector<imgt::Rect> QueuePanBuilder::generateWellExposuredRois() const
{
    // The result has one entry per exposure range in the source's order, which lets callers pair
    // the two lists by index.
    std::vector<imgt::Rect> out;
    for (const imgt::Rect& r : m_source.getExposuredRois())
        out.push_back(createShrinkedRoi(r, m_source.getPixelMm(), getExposureMarginMm()));
    return out;
}

imgt::Rect QueuePanBuilder::unionOf(const std::vector<imgt::Rect>& rois)
{
    return imgt::unionOfRects(rois);
}

void QueuePanBuilder::addScurveFiltering(ForceKind kind)
{
    std::vector<Sptr<ScurveFilter>> filters;
    if (m_source.getProg() == kProgDualPanTmj)
        addScurveDualPanTmjT8800(kind);
    else
        filters = addScurvePerXrayRange(kind);
    // Runs after the S-curve steps, so the blenders stand behind the filters they depend on.
    // Program 5000 lies outside the segmented range and gets no blending.
    if (isSegmentedProg(m_source.getProg()))
        addBlendScurveGap(filters);
}

std::vector<Sptr<ScurveFilter>> QueuePanBuilder::addScurvePerXrayRange(ForceKind kind)
{
    std::vector<Sptr<ScurveFilter>> out;
    Sptr<ScurveFilter> f = addScurveFilter(kind);
    if (!f || !f->getEnabled())
        return out;
    const std::vector<imgt::Rect> ranges = m_source.getExposuredRois();
    const std::vector<imgt::Rect> wellExposed = generateWellExposuredRois();
    const std::size_t n = std::min(ranges.size(), wellExposed.size());
    for (std::size_t id = 0; id < n; ++id) {
        // The configuration decides about the first filter alone. Once that one is in, the others
        // are forced so that no range goes without an S-curve.
        if (id > 0)
            f = addScurveFilter(FORCED);
        ScurveTask task;
        task.srcRoi = {wellExposed[id]};
        task.tgtRoi = {ranges[id]};
        f->setTask(task);
        f->setId(static_cast<int>(id));
        out.push_back(f);
    }
    return out;
}

void QueuePanBuilder::addScurveDualPanTmjT8800(ForceKind kind)
{
    const Sptr<ScurveFilter> f1 = addScurveFilter(kind);
    if (!f1 || !f1->getEnabled())
        return;
    const Sptr<ScurveFilter> f2 = addScurveFilter(kind);
    const std::vector<imgt::Rect> w = generateWellExposuredRois();
    const std::vector<imgt::Rect> e = m_source.getExposuredRois();
    std::vector<imgt::Rect> a;
    std::vector<imgt::Rect> b;
    if (!w.empty()) {
        ScurveTask pan;
        pan.srcRoi = {w[0]};
        pan.tgtRoi = {e.at(0)};
        f1->setTask(pan);
        // Ranges 1 and 2 share the second filter: both are measured, and the target is the
        // rectangle around them. Further ranges are ignored.
        for (std::size_t i = 1; i < 3 && i < w.size() && i < e.size(); ++i) {
            a.push_back(w[i]);
            b.push_back(e[i]);
        }
    }
    // f2 follows the configuration: null when it is not forced and not enabled.
    if (!f2)
        return;
    // With no range beyond the first there is nothing for f2 to do; it stays in the queue,
    // switched off.
    if (a.empty()) {
        f2->setEnabled(false);
        return;
    }
    ScurveTask tmj;
    tmj.srcRoi = a;
    tmj.tgtRoi = {unionOf(b)};
    f2->setTask(tmj);
    f2->setEnabled(true);
}

void QueuePanBuilder::addBlendScurveGap(const std::vector<Sptr<ScurveFilter>>& filters)
{
    const int prog = m_source.getProg();
    // Index 0 is the rightmost range, so the filter with the higher index is passed first, as the
    // left neighbour. Three filters give two gaps with ids 0 and 1, two filters give one gap with
    // id -1, and other counts give none.
    if (prog >= 1000 && prog <= 3999 && filters.size() == 3) {
        addBlendScurveGap(*filters[1], *filters[0], 0);
        addBlendScurveGap(*filters[2], *filters[1], 1);
    } else if (filters.size() == 2) {
        addBlendScurveGap(*filters[1], *filters[0], -1);
    }
}

void QueuePanBuilder::addBlendScurveGap(ScurveFilter& first, ScurveFilter& second, int blendId)
{
    const imgt::Rect& l = first.getTask().tgtRoi.at(0);
    const imgt::Rect& r = second.getTask().tgtRoi.at(0);
    // The gap runs from the left range's right edge to the right range's left edge: x = 100, w =
    // 300 and a neighbour at 420 give a gap 20 wide at 400. Ranges that just touch pass the check
    // with a width of 0.
    const int gapX = l.x() + l.w();
    if (r.x() < gapX)
        throw std::invalid_argument("Exposure ranges overlap or are not ordered right to left: " + l.toStr() +
                                    " then " + r.toStr() + ".");
    const imgt::Rect gap(gapX, l.y(), r.x() - gapX, l.h());
    // Each image is shared by pointer between one S-curve filter and the blender. They are empty
    // here, and since the blender is queued later, both filters have run before it reads them.
    const Sptr<imgt::ImageT2<unsigned short>> a(new imgt::ImageT2<unsigned short>);
    const Sptr<imgt::ImageT2<unsigned short>> b(new imgt::ImageT2<unsigned short>);
    first.addExtraTask(gap, a);
    second.addExtraTask(gap, b);
    const Sptr<BlenderFilter> blender = addBlenderFilter();
    blender->setSourceImages(a, b);
    blender->setTargetPos(gap.pos());
    blender->setDebugLevel(first.getDebugLevel());
    blender->setId(blendId);
}

void QueuePanBuilder::addScurveNormal(ForceKind kind)
{
    configureNormalScurveIfEnabled(addScurveFilter(kind));
}

void QueuePanBuilder::configureNormalScurveIfEnabled(const Sptr<ScurveFilter>& f)
{
    if (!f || !f->getEnabled())
        return;
    // One filter covers the whole exposure here: it measures all shrunken ranges together and
    // writes the rectangle around the full ones.
    ScurveTask task;
    task.srcRoi = generateWellExposuredRois();
    task.tgtRoi = {unionOf(m_source.getExposuredRois())};
    f->setTask(task);
}

void QueuePanBuilder::configureTmjMixedScurveIfEnabled(const Sptr<ScurveFilter>& pan,
                                                       const Sptr<ScurveFilter>& tmj) const
{
    if (!pan || !pan->getEnabled() || !tmj || !tmj->getEnabled())
        return;
    ScurveTask panTask;
    ScurveTask tmjTask;
    sortRoisToTasks(panTask, tmjTask, generateWellExposuredRois());
    pan->setTask(panTask);
    // Happens with fewer than two ranges, or with two that show both joints, because then the pan
    // task has taken them.
    if (tmjTask.srcRoi.empty()) {
        tmj->setEnabled(false);
        return;
    }
    tmj->setTask(tmjTask);
    tmj->clipHigh16.max = 65535;
}

void QueuePanBuilder::sortRoisToTasks(ScurveTask& pan, ScurveTask& tmj, const std::vector<imgt::Rect>& w) const
{
    const std::vector<imgt::Rect> e = m_source.getExposuredRois();
    // Both tasks must arrive empty, as entries are appended and tgtRoi[0] is widened in place. Two
    // ranges without both joints are split one to each task. Otherwise ranges 0 and 1 go to pan
    // and 2 and 3 to tmj, each task with one target around its ranges; a fifth range would be
    // ignored.
    const std::size_t n = std::min(e.size(), w.size());
    if (n == 0)
        return;
    pan.srcRoi.push_back(w[0]);
    pan.tgtRoi.push_back(e[0]);
    if (n == 2 && !m_source.isBothTmjSidesExposured()) {
        tmj.srcRoi.push_back(w[1]);
        tmj.tgtRoi.push_back(e[1]);
        return;
    }
    if (n >= 2) {
        pan.srcRoi.push_back(w[1]);
        pan.tgtRoi[0].unionWith(e[1]);
    }
    if (n >= 3) {
        tmj.srcRoi.push_back(w[2]);
        tmj.tgtRoi.push_back(e[2]);
    }
    if (n >= 4) {
        tmj.srcRoi.push_back(w[3]);
        tmj.tgtRoi[0].unionWith(e[3]);
    }
}

} // namespace vexil::preprc2
