/*
 * Turns a calibrated panel image into a cropped, offset-corrected and preprocessed one in a single
 * pass through preprocessImage(). The exposed area arrives in millimetres, becomes a pixel
 * rectangle, is mirrored and cut to the image; its size then fixes the target, the histogram
 * region and the chain's tasks. Pixels are copied into the target only after the size check has
 * passed, and the offset is taken off before the chain runs in place on the target.
 */
#include "sensor/quarn/quarnPreprc.h"

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/logBase.h"
#include "core/vexiliniClass.h"
#include "imgt/imageT2.h"
#include "imgt/imageUtils.h"
#include "imgt/rect.h"
#include "preprc/preprocessor.h"
#include "sensor/quarn/rows.h"
#include "utils/tempPath.h"
#include "utils/time.h"

#include <cmath>
#include <cstdint>

namespace vexil::sensor::quarn {

namespace {

using U16 = unsigned short;

const ini::IniItemSec<int> DECR_SIGNAL{"QUARN", "decrSignal", 0};

constexpr double DEFAULT_PIXEL_MM = 0.139;
constexpr double CROP_MARGIN_MM = 10.0;
constexpr int SCURVE_ROI_MARGIN = 108;
constexpr U16 TGT_MAX = 4095;
constexpr double REF_MAS = 5.12;

// The signal offset at this exposure: s x 5.12 / mAs, rounded, held in 0..65535 (none when undefined).
U16 scaledSignal(int decrSignal, double mAs)
{
    // With decrSignal 100 at 10.24 mAs this gives 50. At 0 mAs a nonzero setting divides to
    // infinity and ends at 65535, while a setting of 0 gives NaN, which fails the first comparison
    // and becomes 0.
    double s = static_cast<U16>(decrSignal) * (REF_MAS / mAs);
    s = s > 0.0 ? s : 0.0;
    s = s < 65535.0 ? s : 65535.0;
    return static_cast<U16>(s + 0.5);
}

// Values at or below s end at 0 instead of wrapping round.
void subtractSignal(imgt::ImageT2<U16>& img, U16 s)
{
    for (int y = 0; y < img.h(); ++y) {
        U16* p = rowOf(img, y);
        for (int x = 0; x < img.w(); ++x)
            p[x] = p[x] > s ? static_cast<U16>(p[x] - s) : 0;
    }
}

} // namespace

int preprocessImage(const imgt::ImageT2<U16>& src, double mAs, const imgt::Rect& regionMm, bool stfAllowed,
                    imgt::ImageT2<U16>& tgt)
{
    vexil::preprc::Preprocessor p(*LogGlobal::get());
    p.dumpTag("QUARN");
    p.tempFileTimeStamp(vexil::utils::TempPath::shortTimeStr(vexil::utils::Time::now()).c_str());
    if (!src.isDataNull() && src.buffer().data() == tgt.buffer().data())
        throw VH_EXCEPTION("src data buffer == tgt buffer, unsupported.");

    double pixelMm = src.attrib().pixelUm / 1000.0;
    // Negated so that a NaN pixel size takes the default as well; the divisions by pixelMm below
    // need a positive value.
    if (!(pixelMm > 0.000001)) {
        VLOG(LS_NOTE,
             "Invalid pixelsizeMm in input image: %f. Have the image been saved with imageJ? Using default instead.",
             pixelMm);
        pixelMm = DEFAULT_PIXEL_MM;
    }
    const int rc = p.loadConfig(vexil::preprc::DEVTYPE_QUARN, -1);
    if (rc != 0) {
        VLOG(LS_ERR, "Failed to load preprc config, err: %d.", rc);
        return -1;
    }
    if (!stfAllowed)
        p.isStfEnabled(false);

    imgt::Rect region = regionMm / pixelMm;
    VLOG(LS_INFO, "Crop region (as xray informs) mm: %s -> %s.", regionMm.toStr().c_str(), region.toStr().c_str());
    // The unit reports the area as seen from the tube; the panel's columns run the other way.
    const int right = region.w() >= 1 ? region.x() + region.w() - 1 : region.x();
    // In an image 1000 pixels wide, a region at x 100 with width 200 ends at column 299 and moves
    // to x 700, so it covers 700..899.
    region.assign(src.w() - 1 - right, region.y(), region.w(), region.h());
    VLOG(LS_INFO, "Crop region flipped: %s.", region.toStr().c_str());
    imgt::Rect roi = imgt::intersectionOf(region, src.box());
    const int m = static_cast<int>(std::lround(CROP_MARGIN_MM / pixelMm));
    // At 0.139 mm the margin is 72 pixels: a roi that covers the image's inner box, 72 pixels in
    // from each edge, gives way to the whole image.
    if (roi.contains(m, m, src.w() - 2 * m, src.h() - 2 * m))
        roi = src.box();
    VLOG(LS_INFO, "Final cropping roi: %s.", roi.toStr().c_str());

    if (tgt.w() != roi.w() || tgt.h() != roi.h()) {
        tgt.assign(roi.w(), roi.h(), imgt::InitValue<U16>());
        src.copyAttributesTo(tgt);
        tgt.attrib().pixelUm = pixelMm * 1000.0;
    }
    p.tgtMax(TGT_MAX);
    // The S-curve's histogram region keeps a margin on every side.
    if (tgt.w() <= 2 * SCURVE_ROI_MARGIN || tgt.h() <= 2 * SCURVE_ROI_MARGIN) {
        VLOG(LS_ERR, "Cropping roi too small to preprocess: %s.", roi.toStr().c_str());
        return -1;
    }

    vexil::preprc::TaskRois tasks;
    vexil::preprc::ScurveTask scurve;
    // The check above leaves at least one pixel here: a side of 217 loses 108 at both ends and
    // keeps 1.
    scurve.rois.push_back(imgt::Rect(tgt.box()).shrinkAllEdges(SCURVE_ROI_MARGIN));
    scurve.targetRois.push_back(tgt.box());
    tasks.scurve.push_back(scurve);
    tasks.dice.push_back(vexil::preprc::DiceTask{tgt.box()});

    const U16 s = scaledSignal(VexilIni::getItem(DECR_SIGNAL), mAs);
    if (VexilIni::getItem(ini::preprc::DEBUGLEVEL) >= 2) {
        imgt::ImageT2<U16> croppings = src.cloneView();
        imgt::drawBox(croppings, roi, U16(0));
        p.saveTmpImg(croppings, "_croppings");
    }
    src.copyTo(tgt, imgt::PointT<int>(0, 0), roi);
    if (s != 0)
        subtractSignal(tgt, s);

    const int prc = p.process(tasks, tgt, tgt);
    if (prc != 0) {
        VLOG(LS_ERR, "Preprc process errcode: %d.", prc);
        return -1;
    }
    return 0;
}

} // namespace vexil::sensor::quarn
