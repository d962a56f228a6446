// Reprocessing of a stored capture: reading the raw image and its metadata, the processing chain by
// unit and program, and saving the result in the host's format.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "core/logBase.h"
#include "core/vexiliniClass.h"
#include "imgt/filter/threshold.h"
#include "imgt/imageT2.h"
#include "legacy/imageprocess/ImageInfo.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "legacy/imageprocess/LineFilters.h"
#include "legacy/imageprocess/Pyramid.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "platform/sys/sys.h"
#include "preprc2/dice2Config.h"
#include "preprc2/dice2Filter.h"
#include "preprc2/filter.h"
#include "preprc2/scurveConfigIni.h"
#include "preprc2/scurveFilter.h"
#include "utils/fileUtils.h"
#include "utils/strings.h"
#include "utils/imageSave.h"

namespace vexil {

namespace {

// Saturates instead of wrapping: 3000000000 becomes 2147483647. Callers do their sums in long long
// and narrow the result here, because the numbers come from stored metadata and may be extreme.
int clampInt(long long v)
{
    return static_cast<int>(std::min<long long>(std::max<long long>(v, INT_MIN), INT_MAX));
}

// A rectangle of stored numbers; empty when they do not make one.
imgt::Rect rectOf(long long x, long long y, long long w, long long h)
{
    // The ranges are tested before the casts, so an oversized number gives an empty rectangle and
    // not a wrapped one.
    if (w < 0 || h < 0 || x < INT_MIN || x > INT_MAX || y < INT_MIN || y > INT_MAX || w > INT_MAX || h > INT_MAX)
        return imgt::Rect();
    return imgt::Rect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h));
}

// Lists the formats saveImage can write. Its final switch relies on this check, since its default
// branch is used for RAW_8.
bool isImageType(int format)
{
    switch (format) {
    case utils::RAW_16:
    case utils::RAW_8:
    case utils::TIFF_8:
    case utils::TIFF_16:
    case utils::JPEG_8:
    case utils::JPEG_12: return true;
    default: return false;
    }
}

// A headerless file of count elements through a temporary beside the target; 0, or 99.
short writeRawFile(const char* path, const void* data, std::size_t elemSize, std::size_t count)
{
    // Nothing reaches the target until commit succeeds; each earlier return leaves without
    // committing.
    utils::ReplacingFile out(path);
    if (out.error() != 0)
        return 99;
    utils::File f;
    if (f.open(out.path(), "wb") != 0)
        return 99;
    // The flush brings out write errors still hidden in the stdio buffer, such as a full disk,
    // while the file can still be given up.
    if (std::fwrite(data, elemSize, count, *f) != count || std::fflush(*f) != 0)
        return 99;
    f.close();
    return out.commit() == 0 ? 0 : 99;
}

} // namespace

void saveImgDebugWin(const Image&, const char*, int) {}

bool ImageProcess::endsWith(const char* text, const char* suffix)
{
    // The match is case-sensitive, so ".RAW" does not end with ".raw". The length test comes
    // before the comparison and keeps the pointer from starting ahead of the text.
    if (!text || !suffix)
        return false;
    const std::size_t n = std::strlen(text);
    const std::size_t m = std::strlen(suffix);
    return n >= m && std::memcmp(text + n - m, suffix, m) == 0;
}

int ImageProcess::imgW() const
{
    return info ? info->img_size.cx : 0;
}

int ImageProcess::imgH() const
{
    return info ? info->img_size.cy : 0;
}

imgt::ImageT2<unsigned short> ImageProcess::workingView(double pixelUm) const
{
    // The view refers to m_image and copies nothing: filters that write through it change the
    // working image, and it must not be used after that buffer is gone. Without a record the view
    // is 0 by 0.
    const std::size_t w = static_cast<std::size_t>(imgW());
    return imgt::ImageT2<unsigned short>(m_image, w, static_cast<unsigned long>(imgH()), imgt::ByReference,
                                         imgt::ImageT2attrib<unsigned short>(pixelUm, 65535, w));
}

bool ImageProcess::recordRoi(imgt::Rect& roi) const
{
    if (!info)
        return false;
    const ImageInfo& r = *info;
    // The rectangle is written even when the result is false. True means that it is not empty and
    // lies completely inside the image.
    roi = rectOf(r.start_point.x, r.start_point.y, r.roi_size.cx, r.roi_size.cy);
    return !roi.empty() && imgt::Rect(0, 0, imgW(), imgH()).contains(roi);
}

void ImageProcess::setLogImage(std::vector<unsigned short> pixels)
{
    // After the swap the old pixels sit in the parameter and are freed on return.
    m_logImage.swap(pixels);
}

// ---------------------------------------------------------------------------------------------------------
// Reprocessing

short ImageProcess::reProcessImage(const char* rawPath, const char* processedPath, short* status, short format)
{
    // A step that runs out of memory, or throws for a record it cannot take, ends the call with a code.
    try {
        // The locals of reProcess_ are unwound before a handler runs, so the raw buffer is freed
        // and the working image detached by the time a code is returned. Running out of memory
        // keeps its own code; other exceptions become VEXIL_OPERATION_FAILED.
        return reProcess_(rawPath, processedPath, status, format);
    } catch (const std::bad_alloc& e) {
        VLOG(LS_ERR, "Reprocess: out of memory (%s), VEXIL_OUT_OF_MEMORY", e.what());
        return VEXIL_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Reprocess failed: %s", e.what());
    } catch (...) {
        VLOG(LS_ERR, "Reprocess failed: exception.");
    }
    return VEXIL_OPERATION_FAILED;
}

short ImageProcess::reProcess_(const char* rawPath, const char* processedPath, short* status, short format)
{
    short ignored = 0;
    // Later steps write through status without testing it, so a caller that passes null gets a
    // local to absorb the values.
    if (!status)
        status = &ignored;
    if (!rawPath || !processedPath) {
        VLOG(LS_ERR, "Reprocess: no file name.");
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // The suffix is appended to the full name, so scan.raw belongs with scan.raw.txt.
    const std::string metaPath = std::string(rawPath) + ".txt";
    BITMAPINFOHEADER hdr;
    IpInitBmInfoHdr(&hdr);
    VLOG(LS_INFO, "Reprocess: start file loading: \nMeta: %s\nRaw: %s\nPrc: %s.",
         utils::makePrintableStr(metaPath).c_str(), utils::makePrintableStr(rawPath).c_str(),
         utils::makePrintableStr(processedPath).c_str());

    // The metadata holds patient names: it is unscrambled in memory only, and its file never changes.
    std::stringstream text;
    if (utils::loadCryptedFile(metaPath, text, static_cast<char>(-utils::SCRAMBLE_STEP)) != 0) {
        VLOG(LS_ERR, "Metadatafile open error: %d", -1);
        return VEXIL_FILE_NOT_OPENED;
    }
    // The settings reader needs a path, which the memory file supplies without putting the plain
    // text on disk. It is declared outside the scope that uses it, so it outlives the override.
    const sys::MemoryFile metadata(text.str());
    // Drops the stream's own copy of the unscrambled text as soon as the memory file has been
    // made.
    text.str(std::string());
    if (metadata.error() != 0) {
        VLOG(LS_ERR, "Metadatafile open error: %d (memory file: %d)", -1, metadata.error());
        return VEXIL_FILE_NOT_OPENED;
    }

    // Whatever way this call ends, nothing keeps pointing into the raw buffer it owns.
    struct Release {
        ImageProcess& ip;
        ~Release()
        {
            ip.setWorkingImage(nullptr, 0);
            // Swapping with an empty vector gives the memory back at once, where clear() would
            // keep the capacity.
            std::vector<unsigned short>().swap(ip.m_logImage);
        }
    } release{*this};

    // The name alone decides how the file is read: ".raw" takes its size from the metadata, any
    // other name is read as TIFF.
    const bool layerImage = endsWith(rawPath, ".raw");
    std::unique_ptr<unsigned short[]> raw;
    std::size_t rawPixels = 0;
    auto record = std::make_unique<ImageInfo>();
    {
        // The record's readers see the metadata's dictionary until this scope ends.
        const VexilIni::Override params(metadata.path().c_str());
        if (layerImage) {
            VLOG(LS_TRACE, "VEXIL_reprocess_image(): trying to read raw-image");
            const int h = ImageInfo::readIntValue("m_raw_height", 0);
            const int w = ImageInfo::readIntValue("m_raw_width", 0);
            if (h == 0 || w == 0) {
                VLOG(LS_ERR, "Could not open rawimage because no size-info in metadata!");
                return VEXIL_FILE_NOT_OPENED;
            }
            unsigned short* px = nullptr;
            short code = VEXIL_FILE_NOT_OPENED;
            const bool ok = readHovlandRawImage(rawPath, &px, h, w, &hdr, status, &code);
            // Ownership is taken before the result is tested, so a buffer allocated by a read that
            // then failed is still freed.
            raw.reset(px);
            if (!ok) {
                VLOG(LS_ERR, "Failed to read hovland raw image");
                return code;
            }
            rawPixels = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
            VLOG(LS_TRACE, "Hovland raw image read success!");
        } else {
            unsigned short* px = nullptr;
            int n = 0;
            *status = ReadTiff(rawPath, &px, &hdr, &n);
            raw.reset(px);
            // A null buffer or a count below 1 is recorded as no pixels, which the size check
            // further down then rejects.
            rawPixels = px && n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        if (!raw) {
            VLOG(LS_ERR, "Could not open image: %s.", utils::makePrintableStr(rawPath).c_str());
            return VEXIL_FILE_NOT_OPENED;
        }
        VLOG(LS_TRACE, "Reprocess file loaded: %s.", utils::makePrintableStr(rawPath).c_str());
        // Has to run inside this scope, while the override makes the metadata the source of the
        // values.
        record->readParams();
    }

    ImageInfo& r = *record;
    if (layerImage) {
        // For a .raw capture the calibrated size replaces the stored raw size. setColumnRange
        // counts its columns back from raw_width, so this must be settled before processImage
        // runs.
        r.m_raw_width = r.raw_width = r.cal_width;
        r.raw_height = r.cal_height;
        r.pszDevice = getSectionName(r.program);
    }
    if (r.img_size.cx < 1 || r.img_size.cy < 1) {
        VLOG(LS_ERR, "Image metadata missing or faulty, imgW: %d, imgH: %d.", r.img_size.cx, r.img_size.cy);
        return VEXIL_FILE_NOT_OPENED;
    }
    const std::size_t pixels = static_cast<std::size_t>(r.img_size.cx) * static_cast<std::size_t>(r.img_size.cy);
    // Later steps trust img_size when they walk the buffer, so a record claiming more pixels than
    // were read is refused. A 2000 x 1000 record needs at least 2000000 pixels; a surplus is
    // accepted.
    if (pixels > rawPixels) {
        VLOG(LS_ERR, "Image metadata does not fit the raw image, imgW: %d, imgH: %d, pixels read: %zu.",
             r.img_size.cx, r.img_size.cy, rawPixels);
        return VEXIL_FILE_NOT_OPENED;
    }
    VLOG(LS_TRACE, "metadata read ok");
    const char* programSection = getSectionName(r.program);
    // Read after the override has ended, so it comes from the regular settings and not from the
    // metadata. Versions 1 and 2 select a path in applyDice; any other value skips DICE.
    diceVersion = getEnabledDiceVersion(programSection);
    VLOG(LS_TRACE, "Dice configured: %d, section: %s.", diceVersion, programSection);

    std::vector<unsigned short> log;
    // Copied now because the record moves into processImage below, while the two values are still
    // needed afterwards.
    const int program = r.program;
    const bool calibrated = r.isCalibrated();
    // The copy is made before processing changes the raw pixels. Program 110 on a calibrated image
    // needs none here, as setColumnRange builds its logarithm image itself.
    if (!(program == 110 && calibrated)) {
        try {
            log.assign(raw.get(), raw.get() + pixels);
        } catch (const std::bad_alloc&) {
            VLOG(LS_ERR, "Reprocess: no memory for the logarithm image, VEXIL_OUT_OF_MEMORY");
            return VEXIL_OUT_OF_MEMORY;
        }
        doLogarithm(log.data(), r.img_size.cx, r.img_size.cy);
    }
    // processImage takes over the record and the logarithm image but only borrows the raw pixels,
    // which stay owned by raw until this function ends.
    if (processImage(raw.get(), rawPixels, std::move(log), std::move(record)) != 0)
        return VEXIL_FILE_NOT_OPENED;
    // Runs on the processed image and before saving, so the file gets the new slice order.
    if (program >= 5000 && program <= 5999 && !calibrated)
        reorder_slices();

    const short saved = saveImage(processedPath, status, format);
    // A failed write is reported under the file-specific code; the other codes of saveImage pass
    // through unchanged.
    if (saved != VEXIL_OK)
        return saved == VEXIL_OS_ERROR ? static_cast<short>(VEXIL_FILE_IMAGE_WRITE_ERROR) : saved;
    VLOG(LS_TRACE, "Reprocessed file saved");
    return VEXIL_OK;
}

// Borrows image, which must stay alive as long as the working image is used, and takes ownership
// of the other two. Returns 0, or -1 when a size check fails; on -1 the new record and image are
// already installed, but m_processed has not been set by this call.
long ImageProcess::processImage(unsigned short* image, std::size_t pixels, std::vector<unsigned short> logPixels,
                                std::unique_ptr<ImageInfo> record)
{
    info = std::move(record);
    setWorkingImage(image, pixels);
    setLogImage(std::move(logPixels));
    // Clears the region left by an earlier call, since only the logarithmic chain sets a new one.
    lutRoi = imgt::Rect();
    if (!info || !m_image) {
        VLOG(LS_ERR, "processImage: no image or no record.");
        return -1;
    }
    ImageInfo& r = *info;
    const long long w = r.img_size.cx;
    const long long h = r.img_size.cy;
    // The product is formed in long long, so it cannot wrap in int and slip past the test. A
    // logarithm image may be absent, but one that is given must cover the whole image.
    if (w < 1 || h < 1 || static_cast<unsigned long long>(w * h) > pixels ||
        (!m_logImage.empty() && static_cast<unsigned long long>(w * h) > m_logImage.size())) {
        VLOG(LS_ERR, "processImage: image %lld x %lld does not fit the %zu pixels given.", w, h, pixels);
        return -1;
    }

    const char* section = r.pszDevice.c_str();
    const bool dice2 = VexilIni::getItem(section, ini::dice::DICE2_ENABLE);
    const bool log = isLogSelected(section);
    // Either setting selects the logarithmic chain, so enabling DICE 2 is enough even when the
    // section does not ask for the logarithm.
    useLog = dice2 || log;
    r.m_useLogarithm = useLog;
    curveIdx = SelectedSCurve(section);
    r.m_DICE = 0;
    VLOG(LS_TRACE, "processImage: Parameters read from ini");
    VLOG(LS_TRACE, "section: %s, log: %d, dice2: %d, curveIdx: %d, devId: %d, fpga: %02X, prog: %d.", section, log,
         dice2, curveIdx, r.device, r.m_FPGAVersion, r.program);

    // The calibrated image lies in the working image's last cal_width columns; the logarithmic chain
    // maps it and measures in it.
    if (useLog && (r.cal_width < 1 || r.cal_height < 1 || r.cal_width > w || r.cal_height > h)) {
        VLOG(LS_ERR, "processImage: calibrated image %d x %d outside the image %lld x %lld.", r.cal_width,
             r.cal_height, w, h);
        return -1;
    }
    // Must come before the chain touches any pixels: for a calibrated program 110 it copies the
    // still linear working image and takes its logarithm. The chain also reads the from and to it
    // sets.
    setColumnRange();

    const int program = r.program;
    const bool calibrated = r.isCalibrated();
    const SIZE size{r.img_size.cx, r.img_size.cy};
    imgt::ImageT2<unsigned short> view = workingView(0);
    // Three chains follow: linear for all programs but 110, linear for 110, and logarithmic for
    // any program. The linear ones leave lutRoi empty.
    if (!useLog && program != 110) {
        applyGammaAndClipping();
        if (diceVersion > 0) {
            applyDice(false);
            if (VexilIni::getInt(section, "AutoLevelsEnabled", 0) > 0)
                imgt::filter::thresholdHigh<unsigned short>(view, 4095, 4095, view.box());
        }
        // The working image is linear in this branch, so the borders are measured in the separate
        // logarithm image. The logarithmic branch measures in the working image itself.
        find50percentBorders(logImage(), m_logImage.size());
    } else if (!useLog) {
        Image img(m_image, size.cx, size.cy, true, 16);
        img.scaleDataToDepth(12, -1.0, 0.0, 2.0);
        // The filter and the auto levels below work on the inverted image; the second inversion at
        // the end of this branch restores the polarity, so the two calls belong together.
        img.invert(-1);
        if (r.cephOrientation == 1 && isCephSoftTissueFilterEnabled("ZYREX2_C") &&
            CephSoftTissueFilter("ZYREX2_C", m_image, size) == 1)
            VLOG(LS_INFO, "SoftTissueFilter applied.");
        unsigned enabled = 0;
        double clipLow = 0, clipHigh = 0, gamma = 0;
        GetAutoLevelParams(section, &enabled, &clipLow, &clipHigh, &gamma);
        if (enabled) {
            // The clip values are fractions: 0.005 is logged as 0.500 %.
            VLOG(LS_INFO, "Autolevels enabled, parameters : low %.3f %%, high %.3f %%, gamma %.2f.", clipLow * 100,
                 clipHigh * 100, gamma);
            gammaUsed = gamma;
            img.scaleDataToDepth(12, clipLow, Image::isNearZero(clipHigh, 7) ? -1 : clipHigh, gamma);
        }
        img.invert(-1);
    } else {
        // With an image 3000 wide and cal_width 2800 the region starts at column 200. The size
        // check above guarantees that it neither starts below 0 nor extends past the image.
        lutRoi = imgt::Rect(size.cx - r.cal_width, 0, r.cal_width, r.cal_height);
        doLogarithm(m_image, size.cx, size.cy);
        if (calibrated) {
            // A calibrated image needs no border search here: its whole calibrated area becomes
            // the region that DICE works on.
            r.start_point = POINT{lutRoi.x(), lutRoi.y()};
            r.roi_size = SIZE{lutRoi.w(), lutRoi.h()};
        } else {
            // Taken before find50percentBorders runs, so the special region below uses the range
            // that setColumnRange chose.
            const int from = r.from;
            const int to = r.to;
            find50percentBorders(m_image, m_imagePixels);
            if (program == 6611 || program == 6411 || program == 5400) {
                r.start_point.x = from;
                // The last column is included, hence the + 1: from 100 to 2899 gives a width of
                // 2800.
                r.roi_size.cx = clampInt(static_cast<long long>(to) + 1 - from);
                VLOG(LS_INFO, "prog: %d: special dice roi. xL: %d, xR: %d.", program, from, to);
            }
            if (program == 4000 || (program >= 1000 && program <= 3999 && r.segmentX > 0)) {
                // Runs after the special case and may replace its width for segmented programs.
                // With cal_width 2800 and a start at 150 the width becomes 2650.
                r.roi_size.cx = clampInt(r.cal_width - r.start_point.x);
                VLOG(LS_INFO, "Fixed roi width (img is BW/segmented): %d", r.roi_size.cx);
            }
        }
        if (diceVersion > 0)
            applyDice(true);
        // Measured again, also for calibrated images, on the pixels as DICE left them and before
        // the S curve maps them to other values.
        find50percentBorders(m_image, m_imagePixels);
        if (program == 110)
            applyScurveCeph();
        else
            applyScurvePan();
        VLOG(LS_TRACE, "Scurve done.");
        if (program == 110) {
            Image img(m_image, size.cx, size.cy, true, 16);
            int err = 0;
            const unsigned short m = img.minValue(err);
            // Shifts the image so that its darkest pixel becomes 0. Since m is the minimum, no
            // subtraction goes below zero: with m = 120, 120 becomes 0 and 4095 becomes 3975.
            if (m != 0) {
                const std::size_t n = static_cast<std::size_t>(w * h);
                for (std::size_t i = 0; i < n; ++i)
                    m_image[i] = static_cast<unsigned short>(m_image[i] - m);
            }
            if (r.cephOrientation == 1 && isCephSoftTissueFilterEnabled("ZYREX2_C")) {
                VLOG(LS_INFO, "Use SoftTissueFilter");
                // The soft tissue filter gets the inverted image, as in the linear chain. The
                // inversion after it must run even when the filter fails, or the image would stay
                // inverted.
                img.invert(-1);
                if (CephSoftTissueFilter("ZYREX2_C", m_image, size) != 1)
                    VLOG(LS_ERR, "Failed to apply ceph soft tissue filter.");
                img.invert(-1);
            }
        }
    }
    // Comes last because it works on the finished pixels together with the region and the
    // logarithm image prepared above.
    if (r.m_HovlandMode == 0 && isFmhEnabled(r.m_Zyrex2CamType) && !calibrated)
        applyFmhIfEnabled();
    m_processed = true;
    return 0;
}

// Sets the record's first and last used column, both inclusive, and segmentedBitewing. It needs
// the record and the working image in place, and DICE, the border search and the special regions
// depend on its result.
void ImageProcess::setColumnRange()
{
    ImageInfo& r = *info;
    const int b = binning();
    // With raw_width 3000 and 2900 columns counted, from is 100 and to is 2999. origfrom keeps
    // this first value when the cases below narrow the range.
    r.from = clampInt(static_cast<long long>(r.raw_width) - r.m_col_counter);
    r.origfrom = r.from;
    r.to = clampInt(static_cast<long long>(r.raw_width) - 1);
    segmentedBitewing = 0;
    const int p = r.program;
    if (r.isCalibrated()) {
        r.from = clampInt(static_cast<long long>(r.raw_width) - r.cal_width);
        r.to = clampInt(static_cast<long long>(r.raw_width) - 1);
        if (p == 110) {
            // processImage checked the record's image against the pixels given.
            const std::size_t n = static_cast<std::size_t>(imgW()) * static_cast<std::size_t>(imgH());
            // Works on a copy, because m_image must stay linear for the chain that follows.
            std::vector<unsigned short> log(m_image, m_image + n);
            doLogarithm(log.data(), imgW(), imgH());
            setLogImage(std::move(log));
        }
    } else if (r.device == 1) {
        // segmentX 31, all five low bits set, keeps the full range, and so does a nonzero
        // patient_size without segments. Otherwise the chassis type picks the table first, and
        // only then does a patient_size below 1 pick the child one.
        if (p >= 1000 && p <= 3000 && (r.patient_size == 0 || r.segmentX > 0) && r.segmentX != 31) {
            if (r.m_orvexChasisType == 1)
                Z3Cor_getPanFromTo(r.segmentX, r.m_binning, r.raw_width, r.m_col_counter, r.from, r.to);
            else if (r.patient_size < 1)
                Z3Orvex_getPanFromTo_child(r.segmentX, r.m_binning, r.raw_width, r.m_col_counter, r.from, r.to);
            else
                Z3Orvex_getPanFromTo(r.segmentX, r.m_binning, r.raw_width, r.m_col_counter, r.from, r.to);
        } else if (p == 4000) {
            segmentedBitewing = 1;
            const long long width = static_cast<long long>(r.to) - r.from;
            // One of the two low bits selects the second half, neither of them the first. Columns
            // 100 to 7099 at binning 1 span 6999, more than 6000, so the cut falls at 100 + 3499 =
            // 3599. A span of 6000 / b or less is taken as a single side already and kept whole.
            if (r.segmentX & 0x3) {
                if (6000 / b < width)
                    r.from = clampInt(r.from + width / 2);
                VLOG(LS_TRACE, "Segmented bitewing, new from: %d.", r.from);
            } else if (6000 / b < width) {
                r.to = clampInt(r.from + width / 2);
            }
        }
    } else if (r.device == 0) {
        if (p == 0) {
            r.from = 0;
            detectLanvikSegmentsAndFindFirst(&r.from, &r.to, r.patient_size);
        } else if (p == 50 || p == 52) {
            // to is computed first because it needs the old from. Columns 100 to 2099 at binning 1
            // give to = 1099, and only then does from become 700.
            r.to = clampInt(r.from + (static_cast<long long>(r.to) - r.from) / 2);
            r.from = 700 / b;
        } else if (p == 51) {
            r.from = clampInt(r.from + (static_cast<long long>(r.to) - r.from) / 2);
        }
    } else if (r.device == 2 && p < 4000) {
        r.from = 0;
        detectLanvikSegmentsAndFindFirst(&r.from, &r.to, r.patient_size);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Steps of the chain

long ImageProcess::applyDice(bool useLogarithm)
{
    if (!info || !m_image)
        return -1;
    if (diceVersion == 1)
        return applyDiceV1(useLogarithm);
    // Versions other than 1 and 2 leave the image alone and still return 0; -1 means only that
    // there was no record or no image.
    if (diceVersion == 2) {
        const ImageInfo& r = *info;
        imgt::ImageT2<unsigned short> view = workingView(r.nPixelSizeH);
        // Used when the record lists no exposure regions: the columns of the measured region over
        // the full image height. A negative stored width gives an empty rectangle.
        const imgt::Rect fallback = rectOf(r.start_point.x, 0, r.roi_size.cx, imgH());
        applyDiceV2(view, r.pszDevice.c_str(), r.program, r.xrayRois, fallback);
    }
    return 0;
}

long ImageProcess::applyDiceV1(bool useLogarithm)
{
    if (!info || !m_image)
        return -1;
    ImageInfo& r = *info;
    Pyramid pyramid;
    pyramid.timingEnabled = VexilIni::getItem(ini::dice::DICE_ENABLE_TIMING_LOGS);
    VLOG(LS_TRACE, "DICE start");
    // The end is the start plus the width, so a start of 150 and a width of 2650 give 150 to 2800.
    // The sum is formed in long long and then clamped.
    const imgt::RangeT<int> columns(clampInt(r.start_point.x),
                                    clampInt(r.start_point.x + static_cast<long long>(r.roi_size.cx)));
    if ((segmentedBitewing == 1 && !(r.device == 2 && r.program == 4000)) ||
        (r.segmentY > 0 && r.segmentY != 65535 && r.program >= 1000 && r.program <= 3000))
        VLOG(LS_TRACE, "DICE limitTopBottom");
    // The pyramid's own result is kept in the record; the return value of this method tells only
    // whether there was an image to work on.
    r.m_DICE = pyramid.doPyramid(r.pszDevice.c_str(), r.program, 0, m_image, imgW(), imgH(), r.nPixelSizeH,
                                 r.m_binning, columns, r.segmentX, 0, useLogarithm);
    return 0;
}

void ImageProcess::applyDiceV2(imgt::ImageT2<unsigned short>& image, const char* section, int program,
                               const std::vector<imgt::Rect>& rois, const imgt::Rect& fallbackRoi)
{
    std::vector<imgt::Rect> list;
    // Without regions the fallback is used alone. For programs 5000 to 5999 the regions are merged
    // into one rectangle and filtered in one go; other programs have each region filtered
    // separately.
    if (rois.empty())
        list.push_back(fallbackRoi);
    else if (program >= 5000 && program <= 5999)
        list.push_back(imgt::unionOfRects(rois));
    else
        list = rois;
    const preprc2::Dice2ConfigIni config(section);
    for (const imgt::Rect& roi : list) {
        // A new filter is made for each region, so no state carries over from one to the next;
        // only the configuration is shared.
        preprc2::Dice2Filter f(LogGlobal::get());
        f.initWith(config);
        // DICE may use the full 16-bit range here; the S curve that follows in the logarithmic
        // chain brings the values down to 4095.
        f.setTgtMax(65535);
        f.setRoi(roi);
        preprc2::MaskedImage<unsigned short> masked(image);
        f.process(masked);
    }
}

long ImageProcess::applyScurvePan()
{
    if (!info || !m_image)
        return -1;
    // Version 2 uses the filter-based S curve, measured in centerRois and written to lutRoi, so
    // lutRoi must be set before this call. applyScurveCeph makes the same choice for versions 0, 1
    // and 2.
    if (diceVersion == 0 || diceVersion == 1)
        return applyScurvePanV1();
    imgt::ImageT2<unsigned short> view = workingView(0);
    applyScurveForDice2(preprc2::getSectionKind(info->pszDevice.c_str()), info->program, view, info->centerRois,
                        lutRoi);
    return 0;
}

long ImageProcess::applyScurveCeph()
{
    if (!info || !m_image)
        return -1;
    if (diceVersion != 2)
        return applyScurveCephV1();
    imgt::ImageT2<unsigned short> view = workingView(0);
    applyScurveForDice2(preprc2::getSectionKind(info->pszDevice.c_str()), info->program, view, info->centerRois,
                        lutRoi);
    return 0;
}

void ImageProcess::applyScurveForDice2(preprc2::SensorDevKind kind, int program, imgt::ImageT2<unsigned short>& image,
                                       const std::vector<imgt::Rect>& rois, const imgt::Rect& lutRoi)
{
    const preprc2::ScurveConfigIniDice2 config(kind, program);
    // A disabled curve leaves the pixels as DICE left them, and the callers still return 0, so the
    // log line is the only sign of it.
    if (!config.getEnabled()) {
        VLOG(LS_ERR, "Scurve not enabled");
        return;
    }
    preprc2::ScurveFilter f(LogGlobal::get());
    f.initWith(config);
    // 4095 is the top of the 12-bit range in which the output is later inverted and the letters
    // are burnt.
    f.setTgtMax(4095);
    preprc2::ScurveTask task;
    task.srcRoi = rois;
    task.tgtRoi.push_back(lutRoi);
    f.setTask(task);
    VLOG(LS_TRACE, "%s", f.toStr().c_str());
    preprc2::MaskedImage<unsigned short> masked(image, lutRoi);
    f.process(masked);
}

long ImageProcess::applyGammaAndClipping()
{
    if (!info || !m_image)
        return -1;
    VLOG(LS_TRACE, "doGammaAndClipping()");
    unsigned enabled = 0;
    double clipLow = 0, clipHigh = 0, gamma = 0;
    GetAutoLevelParams(info->pszDevice.c_str(), &enabled, &clipLow, &clipHigh, &gamma);
    Image img(m_image, imgW(), imgH(), true, 16);
    if (enabled) {
        VLOG(LS_TRACE, "Auto levels = enabled");
        VLOG(LS_INFO, "Auto level parameters : low %.3f %%, high %.3f %%, gamma %.2f", clipLow * 100, clipHigh * 100,
             gamma);
        gammaUsed = gamma;
        // Levels are measured and scaled on the inverted image and the polarity is restored below.
        // An error in either inversion is logged and does not stop the chain.
        int err = img.invert(-1);
        if (err != 0)
            VLOG(LS_ERR, "Invert err: %d.", err);
        unsigned short low = 0;
        unsigned short high = 0;
        err = img.getMinMaxByHist(clipLow, clipHigh, low, high);
        if (err != 0)
            VLOG(LS_ERR, "getMinMaxByHist() error: %d.", err);
        // Stored before the scaling, so levelLow and levelHigh are values of the unscaled,
        // inverted image.
        levelHigh = high;
        levelLow = low;
        VLOG(LS_INFO, "Auto level values: low %d (%.3f %%), high %d (%.3f %%)", low, clipLow * 100, high,
             clipHigh * 100);
        // A clipHigh close to zero is passed on as -1 instead of the fraction itself.
        img.scaleDataToDepth(12, clipLow, Image::isNearZero(clipHigh, 7) ? -1 : clipHigh, gamma);
        err = img.invert(-1);
        if (err != 0)
            VLOG(LS_ERR, "Invert err: %d.", err);
    } else {
        gammaUsed = 1.0;
        VLOG(LS_TRACE, "Auto levels = disabled");
        int err = 0;
        const unsigned short m = img.maxValue(err);
        if (err != 0)
            VLOG(LS_ERR, "Scaling image because of maxValue() err: %d.", err);
        // Without auto levels an image already within 12 bits stays untouched: a maximum of 4000
        // changes nothing, 4096 triggers the scaling. If the maximum cannot be determined, the
        // image is scaled as well.
        if (err != 0 || m > 4095)
            img.scaleDataToDepth(12, -1.0, 0.0, 0.0);
    }
    return 0;
}

long ImageProcess::applyFmhIfEnabled()
{
    if (!info || !m_image)
        return -1;
    const ImageInfo& r = *info;
    // Repeats part of the test in processImage, so a direct call on a calibrated image or with the
    // filter disabled does nothing and returns 0.
    if (isFmhEnabled(r.m_Zyrex2CamType) && !r.isCalibrated()) {
        // The library refuses a region outside the image without touching it.
        IpFMH_Filter16(m_image, SIZE{imgW(), imgH()}, r.start_point, r.roi_size, logImage());
        VLOG(LS_TRACE, "FMH used (type %d)", r.m_Zyrex2CamType);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Saving

short ImageProcess::saveImage(const char* path, short* status, short format)
{
    short ignored = 0;
    if (!status)
        status = &ignored;
    if (!path || !isImageType(format)) {
        VLOG(LS_ERR, "saveImage: unsupported format %d (%s).", format, utils::imageTypeName(format));
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // Frees the previous output first, so a save that fails further on does not leave an older
    // image behind in outImage.
    outImage.freedata();
    *status = 0;
    BITMAPINFOHEADER hdr;
    IpInitBmInfoHdr(&hdr);
    if (!info) {
        VLOG(LS_ERR, "saveImage: nothing processed.");
        return VEXIL_NO_IMAGE_DATA;
    }
    const ImageInfo& r = *info;
    int width = 0;
    int height = 0;
    // This case skips the border removal and copies the pixels in one run from the start of the
    // buffer, so the working image must have rows of cal_width pixels.
    if (r.isCalibrated() && r.program == 110 && r.m_HovlandMode != 0) {
        width = r.cal_width;
        height = r.cal_height;
        if (!m_image || width < 1 || height < 1 ||
            static_cast<unsigned long long>(width) * static_cast<unsigned long long>(height) > m_imagePixels) {
            VLOG(LS_ERR, "saveImage: calibrated image %d x %d outside the image.", width, height);
            return VEXIL_NO_IMAGE_DATA;
        }
        if (outImage.init(width, height, -1) != 0) {
            VLOG(LS_ERR, "CVhDevice::saveImage fail, VEXIL_OUT_OF_MEMORY");
            return VEXIL_OUT_OF_MEMORY;
        }
        std::copy_n(m_image, static_cast<std::size_t>(width) * static_cast<std::size_t>(height), outImage.data);
        VLOG(LS_TRACE, "Saving image: wSrc: %d, h: %d.", width, height);
    } else {
        short w = 0;
        short h = 0;
        const short rc = remove_borders_from_image(&w, &h);
        // remove_borders_from_image both fills outImage and reports its size. The result is usable
        // only when all these conditions hold; -2 is its code for lack of memory.
        if (rc != 0 || !outImage.data || w < 1 || h < 1) {
            VLOG(LS_ERR, "saveImage: no output image, err: %d.", rc);
            return rc == -2 ? VEXIL_OUT_OF_MEMORY : VEXIL_NO_IMAGE_DATA;
        }
        width = w;
        height = h;
    }
    hdr.biWidth = width;
    hdr.biHeight = height;
    const SIZE size{width, height};
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    unsigned short* const px = outImage.data;

    // The output is written inverted and put back afterwards, whichever way this ends.
    const utils::Invert12For inverted(px, width, height, true);

    std::vector<unsigned char> bytes;
    if (format == utils::RAW_8 || format == utils::TIFF_8 || format == utils::JPEG_8) {
        std::vector<unsigned char> table;
        try {
            bytes.resize(n);
        } catch (const std::bad_alloc&) {
            VLOG(LS_ERR, "CVhDevice::saveImage fail, VEXIL_OUT_OF_MEMORY");
            return VEXIL_OUT_OF_MEMORY;
        }
        unsigned short lo = 0;
        unsigned short hi = 0;
        IpGetMinMax(px, static_cast<int64_t>(n), &lo, &hi);
        try {
            // Every pixel serves as an index into the table, so it has to reach the highest value
            // present: a maximum of 5000 needs 5001 entries. There are never fewer than 4096, the
            // full 12-bit range.
            table.resize(static_cast<std::size_t>(std::max<int>(hi, 4095)) + 1);
        } catch (const std::bad_alloc&) {
            VLOG(LS_ERR, "ERROR: CVhDevice::saveImage fail, VEXIL_OUT_OF_MEMORY");
            return VEXIL_OUT_OF_MEMORY;
        }
        // lo and hi are reused: the plain extremes were needed for the table size, these clipped
        // ones set the range of the curve.
        IpGetMinMaxByPct(px, size, 0.005, 0.005, &lo, &hi);
        IpCalcLut12to8(table.data(), lo, hi, 1.0);
        for (std::size_t i = 0; i < n; ++i)
            bytes[i] = table[px[i]];
    } else {
        // JPEG_12 is included, as its samples are held in 16-bit words. The 8-bit formats keep the
        // bit count set by IpInitBmInfoHdr.
        hdr.biBitCount = 16;
    }
    hdr.biXPelsPerMeter = hdr.biYPelsPerMeter = utils::pixelsPerMeter(r.nPixelSizeH);

    switch (format) {
    case utils::TIFF_8: *status = WriteTiff(path, &hdr, bytes.data(), 0); break;
    case utils::TIFF_16: *status = WriteTiff(path, &hdr, px, 0); break;
    case utils::JPEG_8: *status = static_cast<short>(JpegWrite8(path, jpegQuality, &hdr, bytes.data())); break;
    case utils::JPEG_12: *status = static_cast<short>(JpegWrite12(path, jpegQuality, &hdr, px)); break;
    case utils::RAW_16: *status = writeRawFile(path, px, sizeof(unsigned short), n); break;
    // Only RAW_8 arrives here, because isImageType has turned away every unknown format.
    default: *status = writeRawFile(path, bytes.data(), 1, n); break;
    }
    // Any nonzero writer code becomes VEXIL_OS_ERROR, and the code itself stays in status for the
    // caller.
    if (*status != 0) {
        VLOG(LS_ERR, "saveImage fail, VEXIL_OS_ERROR (errno %d)", *status);
        return VEXIL_OS_ERROR;
    }
    return VEXIL_OK;
}

} // namespace vexil
