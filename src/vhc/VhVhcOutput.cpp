// What leaves the control-box device as files: the host's saved image, the reprocess dataset of each
// calibrated capture and the debug dumps of the intraoral chain.
#include "vhc/VhVhc.h"

#include <algorithm>
#include <memory>
#include <new>

#include "core/LogFile.h"
#include "core/env.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "imgt/io/io.h"
#include "sensor/dallow/datasetFile.h"
#include "utils/imageSave.h"
#include "utils/tempPath.h"
#include "utils/utils.h"
#include "vhc/VhVhcInternal.h"
#include "vhc/VhcDataFacade.h"

namespace vexil::vhc {

namespace {

// Ini section read by this file; saveImage takes the inversion switch from it, while the dump
// functions go by the preprocessing DebugLevel instead.
constexpr const char* kSection = "DALLOW";

// Gatekeeper for saveImage, whose later steps assume one of these six values. A format added here
// also needs its own case in the writing switch and, if it is 8-bit, a place in the condition that
// fills img8; otherwise it falls into the RAW_8 branch.
bool isKnownFormat(int format)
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

} // namespace

namespace detail {

// The stamp resolves to one second, so two dumps with the same tail and extension within a second
// get the same path. Callers that may run close together need different tails. If no time string
// can be made, p.name keeps its initial value and the path is still built.
std::string dumpPath(const std::string& tail, const std::string& ext)
{
    char stamp[16] = {};
    utils::TempPath p;
    if (utils::makeShortTimeStr(stamp, sizeof stamp))
        p.name = stamp;
    p.suffix = "DALLOW" + tail;
    p.ext = ext;
    return p.build();
}

void saveImageIfEnabled(const char* tag, const imgt::ImageT2<unsigned short>& image)
{
    if (VexilIni::getItem(ini::preprc::DEBUGLEVEL) <= 0)
        return;
    // A null tag counts as an empty tail, because a std::string must not be built from a null
    // pointer.
    imgt::io::saveImg(image, dumpPath(tag ? tag : "", "tif"));
}

// Wraps a bare pixel buffer and hands it to the overload above. The sizes are checked before the
// casts, since a negative cx would turn into a huge unsigned width. The buffer must hold cx * cy
// pixels and stay alive during the call.
void saveImageIfEnabled(const char* tag, SIZE size, unsigned short* pixels)
{
    if (VexilIni::getItem(ini::preprc::DEBUGLEVEL) <= 0 || !pixels || size.cx <= 0 || size.cy <= 0)
        return;
    const imgt::ImageT2<unsigned short> view(pixels, static_cast<unsigned long>(size.cx),
                                             static_cast<unsigned long>(size.cy), imgt::ByReference);
    saveImageIfEnabled(tag, view);
}

} // namespace detail

short CVhVhc::getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height)
{
    // A capture that failed, was cut or cancelled leaves only part of a frame: nothing of it goes out.
    if (!UseDbImage() && !imageReady()) {
        VLOG(LS_ERR, "No finished image.");
        return VEXIL_NO_IMAGE_DATA;
    }
    return CVhDevice::getImage(buffer, depth, skip, x, y, width, height);
}

// Checks run from cheap to specific: library initialised, format known, demo image, finished
// frame, path, frame size. Only then are pixels touched. The return value is a VEXIL code; the
// writer's own error number goes to osError, which may be null.
short CVhVhc::saveImage(const char* path, short* osError, short format)
{
    short unused = 0;
    short& status = osError ? *osError : unused;
    // Cleared before the first return, so a refusal by one of the checks below does not leave an
    // old error number with the caller.
    status = 0;
    if (!Env::isVexilInitCalled())
        return VEXIL_NOT_INITIALIZED;
    if (!isKnownFormat(format)) {
        VLOG(LS_ERR, "ERROR: CVhDevice::saveImage fail, format %d", format);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // A demo capture has no transfer of its own.
    if (UseDbImage()) {
        const short rc = SaveDbImage(path, osError, format);
        if (rc != VEXIL_OK)
            VLOG(LS_ERR, "ERROR: CVhDevice::saveImage fail, %d", rc);
        return rc;
    }
    if (!imageReady()) {
        VLOG(LS_ERR, "ERROR: CVhDevice::saveImage fail, no finished image");
        return VEXIL_NO_IMAGE_DATA;
    }
    if (!path)
        return VEXIL_INVALID_PARAMETER_VALUE;
    const ModeEntry& m = modeEntry();
    const int w = m_bCalibrationOn ? m.nCalWidth : m.nRawWidth;
    const int h = m_bCalibrationOn ? m.nCalHeight : m.nRawHeight;
    // Each side is widened before the multiplication, so the product is not formed in int. A
    // non-positive side gives 0, and the next test then refuses the save. That test also keeps the
    // loops and writers below from reading past the frame buffer.
    const std::size_t n = w > 0 && h > 0 ? static_cast<std::size_t>(w) * static_cast<std::size_t>(h) : 0;
    if (!m_pImage || n == 0 || n > mFrameBufferWords) {
        VLOG(LS_ERR, "ERROR: CVhDevice::saveImage fail, no image of %d x %d", w, h);
        return VEXIL_NO_IMAGE_DATA;
    }

    BITMAPINFOHEADER hdr;
    utils::initBitmapInfoHdr(hdr);
    hdr.biWidth = w;
    hdr.biHeight = h;
    // The 12-bit JPEG takes its samples from 16-bit words, hence the same depth as the 16-bit
    // formats. The 8-bit formats keep the depth set by initBitmapInfoHdr.
    if (format == utils::RAW_16 || format == utils::TIFF_16 || format == utils::JPEG_12)
        hdr.biBitCount = 16;
    hdr.biXPelsPerMeter = hdr.biYPelsPerMeter = utils::pixelsPerMeter(m.nPixelSizeH);

    // Must stay a named object at function level: it lives until the return, so the window search,
    // the table lookup and the writers below all run within its lifetime. A raw frame is passed
    // with the flag off whatever the ini says.
    const utils::Invert12For inverted(m_pImage, w, h,
                                      m_bCalibrationOn && VexilIni::getBool(kSection, "ImageInversionEnabled", true));
    // Stays null for the 16-bit formats, which are written straight from m_pImage. Allocation does
    // not throw, so lack of memory ends in an error code.
    std::unique_ptr<unsigned char[]> img8;
    if (format == utils::RAW_8 || format == utils::TIFF_8 || format == utils::JPEG_8) {
        img8.reset(new (std::nothrow) unsigned char[n]);
        if (!img8) {
            VLOG(LS_ERR, "ERROR: CVhDevice::saveImage fail, VEXIL_OUT_OF_MEMORY");
            VLOG(LS_FATAL, "%s", "");
            return VEXIL_OUT_OF_MEMORY;
        }
        unsigned short lo = 0;
        unsigned short hi = 0;
        IpGetMinMax(m_pImage, static_cast<int64_t>(n), &lo, &hi);
        // Every pixel value indexes the table; values above the window's top are white.
        const std::size_t entries = std::max<std::size_t>(hi, 4095) + 1;
        // Sized by the true maximum, but never below the 4096 values of a 12-bit table: a maximum
        // of 3000 gives 4096 entries, one of 5000 gives 5001, so that pixel 5000 still hits the
        // last entry.
        std::unique_ptr<unsigned char[]> table(new (std::nothrow) unsigned char[entries]);
        if (!table) {
            VLOG(LS_ERR, "ERROR: CVhDevice::saveImage fail, VEXIL_OUT_OF_MEMORY");
            return VEXIL_OUT_OF_MEMORY;
        }
        std::fill_n(table.get(), entries, static_cast<unsigned char>(255));
        // Overwrites lo and hi, which held the true extremes until here, with a window that leaves
        // out outliers at both ends. The table size has to be computed before this call, as pixels
        // above the new hi still index the table.
        IpGetMinMaxByPct(m_pImage, SIZE{w, h}, 0.005, 0.005, &lo, &hi);
        IpCalcLut12to8(table.get(), lo, hi, 1.0);
        const unsigned char* t = table.get();
        for (std::size_t i = 0; i < n; ++i)
            img8[i] = t[m_pImage[i]];
    }

    int err = 0;
    switch (format) {
    case utils::TIFF_8: err = WriteTiff(path, &hdr, img8.get(), 0); break;
    case utils::TIFF_16: err = WriteTiff(path, &hdr, m_pImage, 0); break;
    case utils::JPEG_8: err = JpegWrite8(path, m_nJpegQuality, &hdr, img8.get()); break;
    case utils::JPEG_12: err = JpegWrite12(path, m_nJpegQuality, &hdr, m_pImage); break;
    case utils::RAW_16: {
        const imgt::ImageT2<unsigned short> view(m_pImage, static_cast<unsigned long>(w), static_cast<unsigned long>(h),
                                                 imgt::ByReference);
        utils::saveImageAs16bit(view, path, utils::RAW_16, m_nJpegQuality, err);
        break;
    }
    // Only RAW_8 arrives here, because isKnownFormat has refused everything without a case above.
    default: {
        const imgt::ImageT2<unsigned char> view(img8.get(), static_cast<unsigned long>(w),
                                                static_cast<unsigned long>(h), imgt::ByReference);
        utils::saveImageAs8bit(view, path, utils::RAW_8, m_nJpegQuality, err);
        break;
    }
    }
    status = static_cast<short>(err);
    if (err != 0) {
        VLOG(LS_ERR, "ERROR: CVhDevice::saveImage fail, VEXIL_OS_ERROR (errno %d)", err);
        return VEXIL_OS_ERROR;
    }
    return VEXIL_OK;
}

// Runs regardless of DebugLevel. The facade lends this device's data to the dataset writer, and
// the empty tail and extension leave just the time stamp and "_DALLOW" as the base path. The
// caller's size is only read; the facade gets a copy.
short CVhVhc::saveReprocessDataset(SIZE& size)
{
    imgt::Size s{size.cx, size.cy};
    VhcDataFacade facade(*this, s);
    sensor::dallow::DatasetFile file(detail::dumpPath("", ""));
    file.setVexilVersion(Env::getVexilVersion().getShortLabel(5));
    return file.saveFrom(facade);
}

} // namespace vexil::vhc
