// The current unit's line-sensor device: the end of an exposure (packet 42). The stream as it came
// is kept when the configuration asks for it, a z4 stream's own checks are logged, then the image is
// calibrated.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "core/LogFile.h"
#include "core/logBase.h"
#include "core/vexiliniClass.h"
#include "imgt/io/io.h"
#include "legacy/vhdev/VhOrvexZyrex2eth.h"
#include "utils/imageSave.h"
#include "utils/utils.h"

namespace vexil {

namespace {

// A measured value as the whole number of a file name, within the int range.
int roundedForName(double v)
{
    // Casting a NaN or an infinity to int is undefined behaviour, so both become -1 in the name.
    if (!std::isfinite(v))
        return -1;
    const double r = std::round(v);
    // The clamp runs on the double, before the cast, because a cast of a value outside int is
    // undefined. 70.4 gives 70 and 1e12 gives INT_MAX.
    return static_cast<int>(std::clamp(r, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

} // namespace

void CVhOrvexZyrex2eth::exposureFinished()
{
    // A z4 stream takes its own path and returns, so neither saveStreamImage nor
    // sliceEndCalibration runs for it.
    if (isZyrex4()) {
        z4ExposureFinished();
        return;
    }
    saveStreamImage();
    sliceEndCalibration('E');
}

void CVhOrvexZyrex2eth::saveStreamImage()
{
    // An empty stream image means there is nothing to keep, which is not logged as an error.
    if (m_streamImage.isEmpty())
        return;
    std::string path;
    if (!utils::makeAbsFileNameForImagedir("stream", "tif", nullptr, roundedForName(m_kV), roundedForName(m_mA), -1,
                                           path) ||
        path.empty()) {
        VLOG(LS_ERR, "No file name for the stream image.");
        return;
    }
    const imgt::io::Err e = imgt::io::saveImg(m_streamImage, path);
    if (e == imgt::io::Ok)
        VLOG(LS_TRACE, "Saved stream image: %s.", path.c_str());
    else
        VLOG(LS_ERR, "Failed to save stream image: %s, err: %d/%s.", path.c_str(), static_cast<int>(e),
             imgt::io::toStr(e));
}

void CVhOrvexZyrex2eth::z4StreamChecks()
{
    const auto& ring = m_imgStream.ring();
    const int len = m_imgStream.sensorLen();
    const int rows = m_imgStream.capColN();
    // The ring keeps the words of the last columns in place after each column is taken.
    if (!ring.data() || len < 1 || rows < 1 || m_imgStream.wordCount() == 0)
        return;
    // The product is taken in 64 bits and compared with the ring's slots, because the copy below
    // reads len * rows words from the start of the ring and must not run past its end.
    if (VexilIni::getBool("ZYREX3", "SaveStreamImage", false) &&
        static_cast<long long>(len) * rows <= static_cast<long long>(ring.slots())) {
        imgt::ImageT2<unsigned short> stream(static_cast<unsigned long>(len), static_cast<unsigned long>(rows));
        std::memcpy(stream.origin(), ring.data(),
                    static_cast<std::size_t>(len) * static_cast<std::size_t>(rows) * sizeof(unsigned short));
        utils::saveTmpImg(stream, "stream", -1, -1, -1, *LogGlobal::get());
    }
    const std::vector<int>& failed = m_imgStream.missingCols();
    if (!failed.empty()) {
        VLOG(LS_WARN, "Image integrity validated FAILED, columns: ");
        // Column indexes count from the right edge: with a raw width of 1000, index 1 is x 999.
        for (int idx : failed)
            VLOG(LS_WARN, "Failed column idx: %d, x-coord in raw image: %d.", idx, m_raw_width - idx);
    } else {
        VLOG(LS_INFO, "Image integrity validated OK.");
    }
    if (m_imgStream.isErrs()) {
        char text[501] = {};
        m_imgStream.printErrs(text, sizeof text);
        VLOG(LS_WARN, "Errors found: \n%s", text);
    } else {
        VLOG(LS_INFO, "No errors detected, OK.");
    }
}

void CVhOrvexZyrex2eth::z4ExposureFinished()
{
    // The count goes up at the end of this method, so a repeated end of exposure returns here and
    // does not calibrate the image again.
    if (m_partialCalibrations > 0)
        return;
    z4StreamChecks();
    if (m_pRawImage)
        Z4_saveDebugImg(isceph() ? "RAWCEPH" : "RAWPAN", m_pRawImage, m_raw_width, m_raw_height);
    m_link.SendData27();
    // The write lock is held from before the calibration until the result is copied and counted.
    // The catch block gives it back before rethrowing; otherwise the next lockWriteImage could
    // wait for good.
    lockWriteImage();
    VLOG(LS_INFO, "zyrex2_packet_exposure_finished: docalibrate");
    try {
        calibrate();
    } catch (...) {
        unlockWriteImage();
        throw;
    }
    m_link.SendData27();
    // Pixels are two bytes each. The calibrated raw image replaces the whole of m_pImage, so both
    // buffers hold the same picture afterwards.
    if (m_pImage && m_pRawImage && m_raw_width > 0 && m_raw_height > 0)
        std::memcpy(m_pImage, m_pRawImage,
                    static_cast<std::size_t>(m_raw_width) * static_cast<std::size_t>(m_raw_height) * 2);
    m_link.SendData27();
    m_partialCalibrations = m_partialCalibrations + 1;
    unlockWriteImage();
}

} // namespace vexil
