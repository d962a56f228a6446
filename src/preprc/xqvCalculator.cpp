/*
 * Turns the detector constants and the inputs bin, div, prog and rois into one exposure-quality
 * value and a text about it. calculate runs init to fill config and mode, then hands config to an
 * Xqv per region or to a single one for all regions. The Xqv objects stay in the result, where
 * solveMinima, makeInfo, toStr and applyMasksTo read their medians, settings and masks. The inputs
 * have to be set before calculate, since init derives the clips and the ideal median from them.
 */
#include "preprc/xqvCalculator.h"

#include <cmath>
#include <sstream>

#include "core/LogFile.h"
#include "imgt/exception.h"
#include "imgt/sweep.h"

namespace vexil::preprc {

namespace {

constexpr int kMeanAreaProgMin = 1000;
constexpr int kMeanAreaProgMax = 4000;
constexpr int kCephProg = 110;

} // namespace

unsigned short roundToU16(double v)
{
    // The negated test also catches NaN, which fails every comparison; casting NaN or an
    // out-of-range double to an integer is undefined.
    if (!(v <= 65535.0))
        v = 65535.0;
    else if (v < 0.0)
        v = 0.0;
    return static_cast<unsigned short>(v + 0.5);
}

// ---------------------------------------------------------------------------------------------------------
// XqvResult

void XqvResult::solveMinima()
{
    if (xqvs.empty())
        return;
    // Values 480, 430, 430 give index 1 and xqv 430, as only a strictly lower value moves the
    // index.
    index = 0;
    for (std::size_t i = 1; i < xqvs.size(); ++i)
        if (xqvs[i].xqv < xqvs[static_cast<std::size_t>(index)].xqv)
            index = static_cast<int>(i);
    xqv = xqvs[static_cast<std::size_t>(index)].xqv;
}

void XqvResult::makeInfo(const std::vector<imgt::Rect>& rois)
{
    // calculate builds its entries from one config, so the first entry's ideal median speaks for
    // the others.
    const int ideal = xqvs.empty() ? 0 : xqvs.front().config.idealMedian;
    std::ostringstream os;
    if (rois.size() == 1) {
        os << "Roi: " << rois.front().toStr() << ", ideal: " << ideal;
    } else if (rois.empty()) {
        os << "No rois?";
    } else {
        os << "Roi count: " << rois.size() << ", ideal: " << ideal << "\n";
        // A single entry for several rois comes from mode 1: there is no value per roi, so just
        // the rectangles are listed.
        if (xqvs.size() == 1) {
            for (std::size_t j = 0; j < rois.size(); ++j)
                os << (j ? "\n" : "") << "XQV subroi[" << j << "]: " << rois[j].toStr();
        } else if (xqvs.empty()) {
            os << "No xqv results?";
        } else {
            for (std::size_t i = 0; i < rois.size() && i < xqvs.size(); ++i)
                os << (i ? "\n" : "") << "XQV slice[" << i << "]: xqv: " << xqvs[i].xqv
                   << ", median: " << xqvs[i].median << ", roi: " << rois[i].toStr();
        }
    }
    info = os.str();
}

std::string XqvResult::toStr(int prog, double kv, double ma, double div) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= xqvs.size())
        return "Failed to calculate XQV.";
    const unsigned short m = xqvs[static_cast<std::size_t>(index)].median;
    std::ostringstream os;
    // m * div undoes the caller's division: a median of 300 with div 2 prints 600.
    os << "XQV: " << xqv << ", prog: " << prog << " (" << kv << "," << ma << ")" << ", div: " << div
       << ", median: " << m << ", median*div: " << static_cast<long long>(std::round(m * div)) << ", " << info;
    return os.str();
}

void XqvResult::applyMasksTo(imgt::ImageT2<unsigned short>& img) const
{
    // An exception at a later entry leaves the masks of the earlier ones applied.
    for (const Xqv& x : xqvs) {
        const imgt::ImageOnPosition<unsigned char>& mask = x.flatMask.mask;
        const imgt::Rect area(mask.x, mask.y, mask.w(), mask.h());
        if (area.empty())
            IMGT_RAISE("roi1 empty.");
        // The walk would grow the image to take the area; a debug copy must keep its size.
        if (!img.box().contains(area))
            IMGT_RAISE("Img1: %s does not contain roi1: %s.", img.toStr().c_str(), area.toStr().c_str());
        imgt::sweep(img, mask, imgt::OpMultiplyWith(), area, imgt::PointT<int>(0, 0));
    }
}

// ---------------------------------------------------------------------------------------------------------
// XqvCalculator

XqvCalculator::XqvCalculator() = default;

XqvCalculator::~XqvCalculator() = default;

void XqvCalculator::init()
{
    config.idealMedian = getIdealMedian();
    config.medianPercentage = prog == kCephProg ? 0.3 : 0.5;
    config.highClip = getHighClip();
    // 20 at binning 3, scaled by pixel area and not by div: binning 1 gives 2.22, held as 2, and
    // binning 2 gives 8.89, held as 9.
    config.lowClip = roundToU16(static_cast<double>(bin) * bin / 9.0 * 20.0);
    config.nonflatMargin = getNonflatMargin();
    mode = prog >= kMeanAreaProgMin && prog <= kMeanAreaProgMax ? 1 : 0;
    imgt::filter::FlatMask::Config& fm = config.flatMask;
    fm.highFreqSigma = getHighFreqSigma();
    fm.lowFreqSigma = 13;
    fm.edgeKernelSize = 5;
    fm.edgeThreshold = prog == kCephProg ? 0.75 : 0.2;
    fm.saturationRunLength = 5;
    // Needs lowClip from above, so that the mask and the median share one lower bound.
    fm.noiseLevel = config.lowClip;
}

unsigned short XqvCalculator::convertBin3toOwnBin(double v) const
{
    // 4887 at binning 1 gives 543 with div 1 and 271.5, rounded to 272, with div 2.
    return roundToU16(static_cast<double>(bin) * bin / 9.0 * v / div);
}

XqvResult XqvCalculator::calculate(const imgt::ImageT2<unsigned short>& img)
{
    // Overwrites config and mode, so values a caller wrote there do not survive.
    init();
    XqvResult result;
    imgt::ImageT2<unsigned short> shared(img);
    shared.attrib().pixelUm = getPixelSizeUm();
    if (rois.empty()) {
        VLOG(LS_ERR, "No rois to calculate XQV from.");
        result.xqv = -1;
        return result;
    }
    if (mode == 0) {
        for (const imgt::Rect& roi : rois) {
            result.xqvs.emplace_back(config);
            result.xqvs.back().calcValue(shared, roi);
        }
        result.solveMinima();
    } else if (mode == 1) {
        result.xqvs.emplace_back(config);
        result.index = 0;
        result.xqv = result.xqvs.back().calcValue(shared, rois);
    } else {
        result.xqv = -1;
    }
    result.makeInfo(rois);
    return result;
}

} // namespace vexil::preprc
