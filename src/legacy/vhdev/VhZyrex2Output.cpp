// Image-facing operations of the line-sensor devices: the exposure-quality value of a calibrated image
// or of a part of it, the z4 8-bit previews (live while columns arrive, final after the hand-over), the
// host's get-image and save-image calls and the older gamma scalers.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/LogFile.h"
#include "core/env.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "imgt/filter/previewImage.h"
#include "imgt/histogram.h"
#include "imgt/imageT2.h"
#include "imgt/lut.h"
#include "imgt/utils/scale.h"
#include "legacy/vhdev/VhDevInternal.h"
#include "legacy/vhdev/VhZyrex2.h"
#include "preprc/xqvCalculatorZyrex.h"
#include "utils/fileUtils.h"
#include "utils/imageSave.h"

namespace vexil {

namespace {

using Image16 = imgt::ImageT2<unsigned short>;

// round(v) half away from zero, held in the int range.
int roundToInt(double v)
{
    const double r = std::round(v);
    // NaN is the one value that differs from itself. It gives 0 here, because converting it to int
    // is undefined.
    if (!(r == r))
        return 0;
    // Both limits are tested on the double, before the cast, since casting a double outside the
    // int range is undefined. For example 3e9 returns 2147483647 instead of an arbitrary number.
    if (r >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (r <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(r);
}

// A view of the caller's pixels on a block of its own: the calculator writes its pixel size into the
// image it is given, which must not change the caller's block.
Image16 ownBlockView(const Image16& img)
{
    // The row length is carried over so that a view onto part of a wider image still steps from
    // row to row by the wide image's length.
    Image16::Attrib a;
    a.rowLength = img.dataRowLength();
    // No pixels are copied. The view is valid only as long as the caller's image is, and the
    // const_cast means that a write through it would reach the caller's pixels.
    return Image16(const_cast<unsigned short*>(img.origin()), static_cast<unsigned long>(img.w()),
                   static_cast<unsigned long>(img.h()), imgt::ByReference, a);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// XQV

int CVhZyrex2::calculateXqv(const Image16& image, int program, int family, bool)
{
    // A disabled calculation, a failed one and an exception all return 0, so a caller cannot tell
    // them apart except by the log.
    if (!VexilIni::getItem(ini::preprc::CALCULATE_XQV_ENABLED)) {
        VLOG(LS_INFO, "XQV calculation disabled, result will be 0.");
        return 0;
    }
    try {
        // A binning of 0 or less counts as 1, which keeps the divisions below from dividing by
        // zero.
        const int bin = std::max(m_binning, 1);
        std::vector<imgt::Rect> rois;
        if (program == 110) {
            // The inset shrinks as pixels grow: on z4 10000 / 48 gives 208 pixels at binning 1 and
            // 104 at binning 2. With 33 it is 303 and 151.
            const int p = isZyrex4() ? 48 : 33;
            imgt::Rect r = image.rect();
            r.shrinkAllEdges(10000 / (p * bin));
            rois.push_back(r);
        } else if (isZyrex4()) {
            // By integer division this is 125 pixels at binning 1 and 62 at binning 2.
            const int n = 6000 / (bin * 48);
            // A single slice is measured segment by segment, and segments that were not exposed
            // are left out. If none was exposed the list of regions stays empty.
            if (m_expInfo.slices.size() == 1) {
                for (const sensor::z4::SliceSegment& s : m_expInfo.slices[0].segments)
                    if (s.exposured)
                        rois.push_back(imgt::Rect(s.edge).shrinkAllEdges(n));
            } else {
                // With several slices each whole slice is one region. The rectangle is copied
                // before it is shrunk, so m_expInfo keeps its own edges.
                for (const sensor::z4::SliceInfo& s : m_expInfo.slices)
                    rois.push_back(imgt::Rect(s.rect).shrinkAllEdges(n));
            }
        } else {
            VLOG(LS_TRACE, "Using full image as xqv roi.");
            rois.push_back(image.rect());
        }
        Sptr<preprc::XqvCalculator> calc =
            preprc::XqvCalculatorZyrexBuilder::build(family, m_orvexChasisType, m_newGui, m_FPGAVersion);
        // These fields are the calculator's input besides the pixels, so they have to be set
        // before calculate() runs.
        calc->bin = m_binning;
        calc->div = m_div;
        calc->prog = program;
        calc->cephOrientationFlag = program == 110 && m_CephOrientation == 2;
        calc->rois = rois;
        const Image16 view = ownBlockView(image);
        const preprc::XqvResult res = calc->calculate(view);
        // The index picks the region whose median is reported below. It is checked at both ends
        // first, and a negative or too large one is treated as a failed calculation.
        if (res.index < 0 || static_cast<std::size_t>(res.index) >= res.xqvs.size()) {
            VLOG(LS_ERR, "Failed to calculate XQV.");
            return 0;
        }
        const int median = res.xqvs[static_cast<std::size_t>(res.index)].median;
        std::ostringstream os;
        os << "XQV: " << res.xqv << ", prog: " << program << " (" << m_kV << "," << m_mA << ")"
           << ", div: " << m_div << ", median: " << median << ", median*div: " << roundToInt(median * m_div);
        // One region is logged by its rectangle. With none or several, the calculator's own
        // description is logged instead.
        if (rois.size() == 1)
            os << ", roi: " << rois[0].toStr();
        else
            os << ", " << res.info;
        VLOG(LS_INFO, "%s.", os.str().c_str());
        // The masks are drawn on a clone, because the image itself goes on through the rest of the
        // processing.
        if (VexilIni::getItem(ini::preprc::DEBUGLEVEL) > 1) {
            Image16 masked = image.cloneView();
            res.applyMasksTo(masked);
            saveTempImageDebug("flatmasked", masked);
        }
        return res.xqv;
    } catch (const std::exception& e) {
        // Exceptions end here, so a failed quality value does not stop the finishing of the image.
        // The caller just receives 0.
        VLOG(LS_ERR, "XQV: %s.", e.what());
    } catch (...) {
        VLOG(LS_ERR, "XQV exception.");
    }
    return 0;
}

// Measures one part of an image and keeps the lowest value of the parts so far in m_EQN. Parts
// measuring 52, 47 and 60 return 52, 47 and 47. The list m_xqvPartial grows with each successful
// call and is not emptied here, so it has to be cleared before the parts of another exposure are
// measured.
int CVhZyrex2::calculateXqvPartial(const Image16& image, const imgt::Rect& roi, int program, int family, bool)
{
    if (!VexilIni::getItem(ini::preprc::CALCULATE_XQV_ENABLED)) {
        VLOG(LS_INFO, "XQV calculation disabled, result will be 0.");
        // The member is cleared along with the result, so no minimum of earlier parts remains when
        // the calculation is switched off.
        m_EQN = 0;
        return 0;
    }
    try {
        Sptr<preprc::XqvCalculator> calc =
            preprc::XqvCalculatorZyrexBuilder::build(family, m_orvexChasisType, m_newGui, m_FPGAVersion);
        calc->bin = m_binning;
        calc->div = m_div;
        calc->prog = program;
        // The caller's rectangle is the sole region and is used as given, without the inset that
        // calculateXqv() applies.
        calc->rois = {roi};
        const preprc::XqvResult res = calc->calculate(ownBlockView(image));
        if (res.index < 0 || res.xqvs.empty()) {
            // A failed part says nothing about the exposure: it neither lowers nor raises the value.
            VLOG(LS_ERR, "Failed to calculate XQV.");
        } else {
            const int v = res.xqv;
            // The value is stored before the minimum is taken, so the list has at least one
            // element when min_element's result is read.
            m_xqvPartial.push_back(v);
            m_EQN = *std::min_element(m_xqvPartial.begin(), m_xqvPartial.end());
            // With one region given, entry 0 is its result.
            const int median = res.xqvs[0].median;
            // The log shows the median multiplied by m_div first and the median itself second: a
            // median of 1000 with a div of 2.0 appears as 2000 and 1000. The word "current" marks
            // a part that sets or equals the minimum.
            VLOG(LS_TRACE, "Prog: %d, kVmA: %f-%f: XQV: %d (%s), median: %d, median/div: %d, div: %f, roi: %s.",
                 program, m_kV, m_mA, v, v == m_EQN ? "current" : "", roundToInt(median * m_div), median, m_div,
                 roi.toStr().c_str());
            if (VexilIni::getItem(ini::preprc::DEBUGLEVEL) > 1) {
                Image16 masked = image.cloneView();
                res.applyMasksTo(masked);
                saveTempImageDebug("flatmasked", masked);
            }
        }
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "XQV: %s.", e.what());
    } catch (...) {
        VLOG(LS_ERR, "XQV exception.");
    }
    // After a failed part this is still the minimum of the earlier ones.
    return static_cast<int>(m_EQN);
}

// ---------------------------------------------------------------------------------------------------------
// Previews

short CVhZyrex2::Z4_get8bitImage(const Image16& src, const imgt::PointT<int>& pos, unsigned skip,
                                 imgt::ImageT2<unsigned char>& target)
{
    // The skip factor is both the step through the source and the scale of the requested area, so
    // 0 would request nothing and never advance.
    if (skip == 0) {
        VLOG(LS_ERR, "Invalid skipFactor: %d.", 0);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // The target's size times the skip factor is the source area wanted: 600 columns at skip 4
    // cover 2400 source columns. The product is formed in 64 bits and then limited to the int
    // range, so it cannot wrap to a negative size.
    const long long reqW = static_cast<long long>(skip) * target.w();
    const long long reqH = static_cast<long long>(skip) * target.h();
    const imgt::Rect req(pos.x, pos.y, static_cast<int>(std::min<long long>(reqW, std::numeric_limits<int>::max())),
                         static_cast<int>(std::min<long long>(reqH, std::numeric_limits<int>::max())));
    // The request may reach beyond the image, for instance while columns are still arriving. Only
    // the overlap is drawn.
    imgt::Rect area = src.rect();
    area.intersectWith(req);
    // No overlap counts as success, and the target keeps its former contents because it is cleared
    // further down.
    if (area.empty()) {
        VLOG(LS_NOTE, "No area to draw. req: %s, src: %s.", req.toStr().c_str(), src.rect().toStr().c_str());
        return VEXIL_OK;
    }
    short rc = VEXIL_OK;
    try {
        // Clearing first makes the target pixels outside the overlap black instead of leaving old
        // preview data there.
        target.fill(0);
        utils::Writeable<bool> ready(m_finalImageReady);
        // Once the final image is ready the grey levels come from its own histogram. Until then
        // the live preview is drawn with 4095 as its maximum.
        if (*ready) {
            rc = Z4_get8bitImageFinal(src, area, skip, target);
        } else {
            imgt::filter::PreviewImage preview;
            // The preview draws straight into target, so target and configuration have to be set
            // before assignFrom() starts the drawing.
            preview.setImageRef(target, imgt::PointT<int>(0, 0));
            const PreviewImageConfig config;
            preview.setConfigs(config);
            preview.assignFrom(src, area, 4095, skip);
        }
    } catch (const std::exception& e) {
        // An exception while drawing is reported as success, so the host sees a blank or partly
        // drawn preview rather than an error. An error code returned by Z4_get8bitImageFinal()
        // does reach the caller.
        VLOG(LS_ERR, "Exception when getting 8 bit image: %s.", e.what());
        rc = VEXIL_OK;
    } catch (...) {
        VLOG(LS_ERR, "Exception when getting 8 bit image.");
        rc = VEXIL_OK;
    }
    return rc;
}

// Stretches the area's own range of values linearly to 0..255. The caller has already cleared the
// target and clipped the area to the image.
short CVhZyrex2::Z4_get8bitImageFinal(const Image16& src, const imgt::Rect& area, unsigned skip,
                                      imgt::ImageT2<unsigned char>& target) const
{
    imgt::HistogramT<unsigned short> hist;
    // The histogram has one bin for each 16-bit value and uses the preview's skip factor, so its
    // cost follows the preview's size, not the image's.
    hist.makeSkipping(src, skip, 65536, area);
    if (hist.total() == 0)
        return VEXIL_NO_IMAGE_DATA;
    // A small share is cut off at both ends, so that a few extreme pixels do not decide the
    // contrast of the whole preview.
    const auto mm = hist.findMinMax(0.01, 0.01);
    imgt::LutT<unsigned short> lut;
    // With a minimum of 1000 and a maximum of 3000, for example, a pixel of 2000 comes out at
    // mid-grey.
    lut.assignLin(mm.min, mm.max, 0, 255, 65536);
    imgt::utils::applyLutFromSkippedImage(src, area, static_cast<int>(skip), lut, target, imgt::PointT<int>(0, 0));
    return VEXIL_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Get and save

short CVhZyrex2::getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height)
{
    if (!Env::isVexilInitCalled())
        return VEXIL_NOT_INITIALIZED;
    // A database image replaces the device's buffers altogether. The request is handed on as it
    // came, without the mirroring done below.
    if (UseDbImage()) {
        const short rc = GetDbImage(buffer, depth, skip, x, y, width, height);
        if (rc != VEXIL_OK)
            VLOGC(LS_ERR, LC_FUNC, "GetDB failed, %d", rc);
        return rc;
    }
    const ModeEntry* mode = selectedMode();
    const int W = mode && m_bCalibrationOn != 0 ? mode->nCalWidth : m_raw_width;
    // The host counts x from the right edge, so the window's left column is computed here: with W
    // 3000, x 100, skip 2 and width 400 it is 3000 - 100 - 800 = 2100. 64-bit arithmetic keeps a
    // large skip times width from overflowing.
    const long long mirrored = static_cast<long long>(W) - x - static_cast<long long>(skip) * width;
    // A window that would start left of column 0, or a negative x, is passed on unmirrored and
    // left to the checks that follow.
    const int xs = mirrored >= 0 && x >= 0 ? static_cast<int>(mirrored) : x;
    short rc = VEXIL_OK;
    // Calibrated 8-bit images of z4 are drawn here from m_pImage. Other requests go to the base
    // class, with the mirrored x as well.
    if (m_bCalibrationOn != 0 && depth == 8 && isZyrex4()) {
        // The arguments are tested before the image, so a bad argument is reported as such even
        // when there is no image yet.
        if (x < 0 || y < 0 || !buffer || width < 1 || height < 1 || skip == 0)
            rc = VEXIL_INVALID_PARAMETER_VALUE;
        else if (!m_pImage || !mode || mode->nCalWidth < 1 || mode->nCalHeight < 1)
            rc = VEXIL_NO_IMAGE_DATA;
        else {
            // Source and target are both views. The preview is written directly into the host's
            // buffer, which must hold width * height bytes.
            Image16::Attrib a16(0, 65535, 0);
            const Image16 src(m_pImage, static_cast<unsigned long>(mode->nCalWidth),
                              static_cast<unsigned long>(mode->nCalHeight), imgt::ByReference, a16);
            imgt::ImageT2<unsigned char>::Attrib a8(0, 255, 0);
            imgt::ImageT2<unsigned char> target(buffer, static_cast<unsigned long>(width),
                                                static_cast<unsigned long>(height), imgt::ByReference, a8);
            rc = Z4_get8bitImage(src, imgt::PointT<int>(xs, y), static_cast<unsigned>(std::abs(skip)), target);
        }
    } else {
        rc = CVhDevice::getImage(buffer, depth, skip, xs, y, width, height);
    }
    if (rc != VEXIL_OK) {
        if (m_bCalibrationOn != 0)
            VLOG(LS_ERR, "getImage() failed, %d, calibration on.", rc);
        else
            VLOG(LS_ERR, "getImage() failed, %d, calibration off.", rc);
    }
    return rc;
}

// Collects the image in m_psSaveImage, inverts it if it is calibrated, makes an 8-bit copy when
// the format needs one and then writes the file. The status receives the writer's own result,
// while the return value names the kind of failure.
short CVhZyrex2::saveImage(const char* path, short* status, short format)
{
    // A null status pointer is replaced by a local, so the code below can set st without testing
    // again.
    short local = 0;
    short& st = status ? *status : local;
    st = 0;
    if (!Env::isVexilInitCalled())
        return VEXIL_NOT_INITIALIZED;
    if (UseDbImage()) {
        const short rc = SaveDbImage(path, status, format);
        if (rc != VEXIL_OK)
            VLOGC(LS_ERR, LC_FUNC, "failed, %d", rc);
        return rc;
    }
    // Unsupported formats are refused before any buffer is touched. The last switch depends on
    // this: what reaches its default branch can only be RAW_8.
    switch (format) {
    case utils::RAW_16:
    case utils::RAW_8:
    case utils::TIFF_8:
    case utils::TIFF_16:
    case utils::JPEG_8:
    case utils::JPEG_12: break;
    default: VLOGC(LS_ERR, LC_FUNC, "Unsupported format: %d.", format); return VEXIL_BAD_PARAM_VALUE;
    }
    if (!path)
        return VEXIL_INVALID_PARAMETER_VALUE;
    BITMAPINFOHEADER hdr;
    utils::initBitmapInfoHdr(hdr);
    const ModeEntry* mode = selectedMode();
    if (!mode) {
        VLOGC(LS_ERR, LC_FUNC, "No mode selected.");
        return VEXIL_NO_IMAGE_DATA;
    }
    int w = 0;
    int h = 0;
    if (m_bCalibrationOn != 0) {
        short sw = 0, sh = 0;
        if (remove_borders_from_image(&sw, &sh) != 0) {
            VLOGC(LS_ERR, LC_FUNC, "Failed to remove border from image.");
            return VEXIL_NO_IMAGE_DATA;
        }
        w = sw;
        h = sh;
    } else {
        w = mode->nRawWidth;
        h = mode->nRawHeight;
        // Negative dimensions are raised to 0 first, because as size_t they would become enormous
        // and pass the size test below.
        const std::size_t have = static_cast<std::size_t>(std::max(m_raw_width, 0)) * std::max(m_raw_height, 0);
        const std::size_t n = static_cast<std::size_t>(std::max(w, 0)) * std::max(h, 0);
        // The mode's dimensions say how much to copy, the raw dimensions how much there is. A mode
        // larger than the buffer is refused, since the copy would read past its end.
        if (!m_pRawImage || n == 0 || n > have) {
            VLOGC(LS_ERR, LC_FUNC, "No raw image of %d x %d.", w, h);
            return VEXIL_NO_IMAGE_DATA;
        }
        if (!m_psSaveImage) {
            // The buffer is sized for the whole raw image rather than for this mode's n values.
            // The object keeps it and later calls reuse it.
            std::unique_ptr<unsigned short[]> copy = vhdev::allocate<unsigned short>(have);
            if (!copy) {
                VLOGC(LS_ERR, LC_FUNC, "failed, VEXIL_OUT_OF_MEMORY");
                return VEXIL_OUT_OF_MEMORY;
            }
            m_psSaveImage = copy.release();
        }
        // Saving works on a copy, so m_pRawImage stays as it was acquired.
        std::memcpy(m_psSaveImage, m_pRawImage, n * sizeof(unsigned short));
    }
    // Buffers can exist before anything was exposed. All three counters at zero means that no
    // columns have come in, and that is why the message prints plain zeros.
    if (m_col_counter == 0 && m_partialCount == 0 && m_totalWidth == 0) {
        VLOGC(LS_ERR, LC_FUNC, "Aborted, no image data: %d, %d, %d.", 0, 0, 0);
        return VEXIL_NO_IMAGE_DATA;
    }
    if (!m_psSaveImage || w < 1 || h < 1) {
        VLOGC(LS_ERR, LC_FUNC, "No image to save: %d x %d.", w, h);
        return VEXIL_NO_IMAGE_DATA;
    }
    VLOG(LS_TRACE, "Saving image: w: %d, h: %d.", w, h);
    const SIZE size{w, h};
    const std::size_t n = static_cast<std::size_t>(w) * h;
    unsigned short* img16 = m_psSaveImage;
    // The inversion works in place on the copy and must come before the 8-bit window below, which
    // is derived from these values.
    if (m_bCalibrationOn != 0)
        IpInvert12(img16, size, POINT{0, 0}, size);

    std::unique_ptr<unsigned char[]> img8;
    if (format == utils::RAW_8 || format == utils::TIFF_8 || format == utils::JPEG_8) {
        img8 = vhdev::allocate<unsigned char>(n);
        // No table is built when the pixel buffer could not be allocated, so the one test of table
        // covers both allocations.
        const std::unique_ptr<unsigned char[]> table = img8 ? vhdev::windowTable(img16, w, h, 0.005) : nullptr;
        if (!table) {
            VLOGC(LS_ERR, LC_FUNC, "failed, VEXIL_OUT_OF_MEMORY");
            return VEXIL_OUT_OF_MEMORY;
        }
        for (std::size_t i = 0; i < n; ++i)
            img8[i] = table[img16[i]];
    }
    hdr.biWidth = w;
    hdr.biHeight = h;
    // The 8-bit formats keep the bit count that initBitmapInfoHdr() has set.
    if (format == utils::RAW_16 || format == utils::TIFF_16 || format == utils::JPEG_12)
        hdr.biBitCount = 16;
    hdr.biXPelsPerMeter = hdr.biYPelsPerMeter = utils::pixelsPerMeter(mode->nPixelSizeH);
    int rc = 0;
    switch (format) {
    case utils::TIFF_8: rc = WriteTiff(path, &hdr, img8.get(), 0); break;
    case utils::TIFF_16: rc = WriteTiff(path, &hdr, img16, 0); break;
    case utils::JPEG_8: rc = JpegWrite8(path, m_nJpegQuality, &hdr, img8.get()); break;
    case utils::JPEG_12: rc = JpegWrite12(path, m_nJpegQuality, &hdr, img16); break;
    case utils::RAW_16:
        // Two bytes per pixel are written without any header, in the machine's own byte order.
        rc = utils::writeWholeFile(path, std::string(reinterpret_cast<const char*>(img16), n * 2));
        break;
    default: rc = utils::writeWholeFile(path, std::string(reinterpret_cast<const char*>(img8.get()), n)); break;
    }
    // The caller gets the writer's code here, cut to a short. Whatever its value, a nonzero code
    // is returned as VEXIL_OS_ERROR.
    st = static_cast<short>(rc);
    if (rc != 0) {
        VLOGC(LS_ERR, LC_FUNC, "failed, VEXIL_OS_ERROR (errno %d)", rc);
        return VEXIL_OS_ERROR;
    }
    return VEXIL_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Gamma scalers

namespace {

// Reads a gamma from the settings and guarantees a positive finite number, because the callers
// divide by it. Text that is not a number becomes 0 in atof() and so ends as 1.0, as does a
// negative or infinite entry.
double gammaOf(const char* key)
{
    const ini::IniItemSec<char*> item{"ETHERNET_ORVEX", key, "1.0"};
    const double g = std::atof(VexilIni::getItem(item, 64).c_str());
    return g > 0 && std::isfinite(g) ? g : 1.0;
}

const char* cephKey(bool softTissue) { return softTissue ? "CephLatGamma" : "CephPaapGamma"; }

} // namespace

// Scales the raw image from 16 to 12 bits in place, with a gamma chosen by program. Most programs
// use one gamma for the full width; a few list one gamma per slice in parts, and then each slice
// gets its own levels too.
void CVhZyrex2::gamma16To12(bool orvexNumbering, int program, bool ceph)
{
    const ModeEntry* mode = selectedMode();
    if (!mode || !m_pRawImage || m_raw_width < 1)
        return;
    // The height is limited to the rows the raw buffer has, so that the scaling stays inside it.
    const int h = std::min<int>(mode->nCalHeight + m_cephOffsetY, m_raw_height);
    if (h < 1)
        return;
    const SIZE size{m_raw_width, h};
    std::vector<const char*> parts;
    // A program without an entry below keeps this key. Unless the settings contain it, gammaOf()
    // then returns its default of 1.0.
    const char* key = "Nothing";
    // For ceph the tissue setting alone decides, whatever the program number and numbering scheme.
    if (ceph) {
        key = cephKey(m_use_soft_tissue);
    } else if (!orvexNumbering) {
        if (program == 0)
            key = "PanGamma";
        else if (program == 10 || (program >= 50 && program <= 52))
            key = "TMJLatGamma";
        else if (program == 20)
            key = "SinusPaGamma";
        else if (program == 30 || program == 60 || program == 61)
            key = "TomoGrossGamma";
    } else {
        switch (program) {
        case 1000:
        case 2000:
        case 3000: key = "PanGamma"; break;
        case 110: key = cephKey(m_use_soft_tissue); break;
        case 5100:
        case 5600:
        case 5700: key = "TMJLatGamma"; break;
        case 5200:
        case 5400:
        case 5500: key = "TMJPaGamma"; break;
        case 6111: key = "SinusPaGamma"; break;
        case 6211:
        case 6311:
        case 6411:
        case 6511:
        case 6611:
        case 7100:
        case 7200:
        case 7300:
        case 7400:
        case 7500: key = "TomoGrossGamma"; break;
        // The order of the names is the order of the slices: the first applies to the leftmost
        // column range.
        case 5300: parts = {"TMJPaGamma", "TMJLatGamma", "TMJPaGamma"}; break;
        case 9100: parts = {"TomoGrossGamma", "TomoLongGamma"}; break;
        case 9200:
        case 9300: parts = {"TomoLongGamma", "TomoGrossGamma", "TomoGrossGamma"}; break;
        default:
            if (program >= 8100 && program <= 8400)
                key = "TomoLongGamma";
            break;
        }
    }
    // Finds the levels of a region and keeps them in the clip-level members. It must run before
    // the region is scaled, because scaling overwrites the values measured. The fraction 0.0001 is
    // the 0.01 % in the log.
    const auto levels = [&](POINT start, SIZE roi) {
        unsigned short lo = 0, hi = 0;
        IpGetMinMaxByPctROI(m_pRawImage, size, start, roi, 0.0001, 0.0001, &lo, &hi);
        m_clip_level_low_used = lo;
        m_clip_level_high_used = hi;
        VLOG(LS_INFO, "Auto level values: low %d (%.3f %%), high %d (%.3f %%)", lo, 0.01, hi, 0.01);
    };
    if (parts.empty()) {
        const double g = gammaOf(key);
        levels(POINT{0, 0}, size);
        // The scaler takes the inverse of the configured gamma, so a setting of 2.0 is passed as
        // 0.5.
        IpScaleImage16to12(m_pRawImage, size, 0.0001, 0.0001, static_cast<float>(1.0 / g));
        return;
    }
    // The segments are the column ranges between consecutive slice boundaries the unit reported.
    for (std::size_t i = 0; i + 1 < slices_x.size() && i < parts.size(); ++i) {
        // Boundaries 0, 900, 1800 and 2700 give the ranges 0..899, 900..1799 and 1800..2699. They
        // are clamped to the image because they come from the unit.
        const int x0 = std::clamp(slices_x[i], 0, m_raw_width);
        const int x1 = std::clamp(slices_x[i + 1], 0, m_raw_width);
        // Ranges left empty or reversed after clamping are passed over, so the scaler gets a width
        // of at least 1.
        if (x1 <= x0)
            continue;
        const double g = gammaOf(parts[i]);
        // Each range overwrites the clip-level members, so after the loop they describe the last
        // one scaled.
        levels(POINT{x0, 0}, SIZE{x1 - x0, h});
        IpScaleImage16to12ROI(m_pRawImage, size, POINT{x0, 0}, SIZE{x1 - x0, h}, 0.0001, 0.0001,
                              static_cast<float>(1.0 / g));
    }
}

// Scales a single column range, for callers that handle slices one at a time. Here x1 is the last
// column included, unlike the boundaries in gamma16To12(), and index tells which part of a
// multi-part program the range belongs to.
short CVhZyrex2::gamma16To12ROI(int x0, int x1, bool orvexNumbering, int program, int index)
{
    const ModeEntry* mode = selectedMode();
    if (!mode || !m_pRawImage || m_raw_width < 1)
        return EINVAL;
    const int h = std::min<int>(mode->nCalHeight + m_cephOffsetY, m_raw_height);
    // Without the orvex numbering, or for a program not listed, the gamma stays 1.0 and no setting
    // is read.
    double g = 1.0;
    if (orvexNumbering) {
        const char* key = nullptr;
        if (program >= 7100 && program <= 7500)
            key = "TomoGrossGamma";
        else if (program >= 8100 && program <= 8400)
            key = "TomoLongGamma";
        else if (program == 9100)
            key = index < 2 ? "TomoGrossGamma" : "TomoLongGamma";
        else if (program == 9200 || program == 9300)
            key = index > 3 ? "TomoLongGamma" : "TomoGrossGamma";
        else if (program == 5200 || program == 5400 || program == 5500)
            key = "TMJPaGamma";
        else if (program == 5100 || program == 5600 || program == 5700)
            key = "TMJLatGamma";
        else if (program == 5300)
            key = index < 3 ? "TMJLatGamma" : "TMJPaGamma";
        if (key)
            g = gammaOf(key);
    }
    const SIZE size{m_raw_width, h};
    const POINT start{x0, 0};
    // Both ends count, so columns 100 to 199 make a width of 100. The range is passed on as given,
    // so the caller has to supply columns that lie inside the image.
    const SIZE roi{x1 - x0 + 1, h};
    unsigned short lo = 0, hi = 0;
    // The levels are measured before the scaling below replaces the pixels.
    IpGetMinMaxByPctROI(m_pRawImage, size, start, roi, 0.0001, 0.0001, &lo, &hi);
    m_clip_level_low_used = lo;
    m_clip_level_high_used = hi;
    VLOG(LS_INFO, "Auto level values: low %d (%.3f %%), high %d (%.3f %%)", lo, 0.01, hi, 0.01);
    return IpScaleImage16to12ROI(m_pRawImage, size, start, roi, 0.0001, 0.0001, static_cast<float>(1.0 / g));
}

} // namespace vexil
