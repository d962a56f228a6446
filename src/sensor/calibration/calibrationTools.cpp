/*
 * Names calibration files, fits lines and reports the status rows of raw images. findEdge()
 * reduces an image to one column per row, smooths these positions and runs calcLeastSquareFit() on
 * them twice, once as they are and once sheared. printStatuspixelsToFile() wraps the caller's
 * pixels without copying them, lets Zyrex4Calibrator classify the image and calls
 * Z4_printStatuspixels() for one CCD after the other. The functions keep no state between calls,
 * so they may be called in any order.
 */
#include "sensor/calibration/calibrationTools.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcodes.h"
#include "imgt/imageT2.h"
#include "imgt/statistics.h"
#include "sensor/calibration/zyrex4Calibrator.h"
#include "utils/fileUtils.h"

namespace vexil::sensor::calibration {

short CalibrationTools::getDefaultCalFilename(DeviceInfo dev, int n, int pan, char* dst, int dstLen)
{
    const char* kind = pan > 0 ? "p" : "c";
    // strnlen stops at the end of the field, as a serial that fills it completely has no
    // terminator.
    const std::string serial(dev.serial, strnlen(dev.serial, sizeof dev.serial));
    char name[128];
    if (!serial.empty()) {
        std::snprintf(name, sizeof name, "%s.%s%d.cal", serial.c_str(), kind, n);
    } else {
        VLOG(LS_ERR, "CalibrationTools ERROR: requested calibration file name without sensor serial, returning "
                     "default name!");
        const char* family = dev.devType == 1   ? "Orvex"
                             : dev.devType == 2 ? "Kestra"
                             : dev.devType == 0 ? "Lanvik"
                                                : "";
        std::snprintf(name, sizeof name, "zyrex2%s.%s%d.cal", family, kind, n);
    }
    const int len = static_cast<int>(std::strlen(name));
    // The name is followed by three zero bytes: its own terminator and the two set below.
    // "AB12.p3.cal" has 11 characters and so needs a dstLen of at least 14.
    if (!dst || dstLen < len + 3)
        return VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
    std::memcpy(dst, name, static_cast<std::size_t>(len) + 1);
    dst[len + 1] = 0;
    dst[len + 2] = 0;
    return VEXIL_OK;
}

void calcLeastSquareFit(const std::vector<float>& y, double& k, double& b, double& r2)
{
    if (y.empty())
        throw VH_EXCEPTION("Invalid input array(s).");
    imgt::math::LineFitSums sums;
    // The index serves as x, so k is the change of y per element and b the fitted value at element
    // 0.
    for (std::size_t i = 0; i < y.size(); ++i)
        sums.add(static_cast<double>(i), y[i]);
    sums.fit(k, b, r2);
}

void CalibrationTools::findEdge(const unsigned short* data, short w, short h, double& k, double& b, double& r2,
                                double& r2b)
{
    const int rows = std::max<int>(h, 0);
    const int cols = std::max<int>(w, 0);
    std::vector<float> e(static_cast<std::size_t>(rows), 0.0f);
    for (int r = 0; r < rows && cols > 0; ++r) {
        const unsigned short* p = data + static_cast<std::size_t>(r) * static_cast<std::size_t>(cols);
        // max_element returns the first of equal maxima, so a saturated plateau yields its left
        // end.
        e[static_cast<std::size_t>(r)] = static_cast<float>(std::max_element(p, p + cols) - p);
    }
    if (rows > 2) {
        auto at = [&](int i) -> float& { return e[static_cast<std::size_t>(i)]; };
        // Rows are checked in groups of three. The last group is pulled back to end at the last
        // row and may overlap the one before: 8 rows give the groups 0-2, 3-5 and 5-7.
        for (int g = 0;; g += 3) {
            const int s = std::min(g, rows - 3);
            for (int m = s; m < s + 3; ++m) {
                int o[2], j = 0;
                for (int t = s; t < s + 3; ++t)
                    if (t != m)
                        o[j++] = t;
                // A position is an outlier when it is more than 10 columns from both others of its
                // group. It takes the mean of its direct neighbours, so 100, 180, 102 becomes 100,
                // 101, 102; the first and last row have one neighbour and copy it. The change is
                // made in place, so later comparisons already see the smoothed value.
                if (std::abs(at(m) - at(o[0])) > 10 && std::abs(at(m) - at(o[1])) > 10) {
                    if (m == 0)
                        at(m) = at(1);
                    else if (m == rows - 1)
                        at(m) = at(rows - 2);
                    else
                        at(m) = (at(m - 1) + at(m + 1)) / 2;
                }
            }
            if (s == rows - 3)
                break;
        }
    }
    calcLeastSquareFit(e, k, b, r2);
    std::vector<float> sheared(e);
    // A nearly vertical edge has hardly any variation in its columns, which makes r2 a poor
    // measure of straightness. Adding one column per row raises the slope by 1, so r2b stays
    // meaningful; the slope and intercept of this second fit are dropped.
    for (int r = 0; r < rows; ++r)
        sheared[static_cast<std::size_t>(r)] += static_cast<float>(r);
    double k2 = 0, b2 = 0;
    calcLeastSquareFit(sheared, k2, b2, r2b);
    // An intercept outside the image is only logged; the caller still gets the fitted values and
    // has to judge them.
    if (b < 0 || b > cols)
        VLOG(LS_WARN, "Edge position %1.6g out of range (0..%d).", b, cols);
}

int CalibrationTools::least_square_fit(const float* x, const float* y, int count, float* slope, float* intercept)
{
    if (count <= 0 || !x || !y)
        return 0;
    float sx = 0, sy = 0, sxy = 0, sxx = 0;
    for (int i = 0; i < count; ++i) {
        sx += x[i];
        sy += y[i];
        sxy += x[i] * y[i];
        sxx += x[i] * x[i];
    }
    const float n = static_cast<float>(count);
    // The x values must not all be equal, or den becomes 0. For (0,1), (1,3), (2,5) the sums are
    // sx 3, sy 9, sxy 13 and sxx 5, so den is 6, the slope (39 - 27) / 6 = 2 and the intercept (45
    // - 39) / 6 = 1.
    const float den = n * sxx - sx * sx;
    if (slope)
        *slope = (n * sxy - sx * sy) / den;
    if (intercept)
        *intercept = (sy * sxx - sx * sxy) / den;
    return count;
}

short CalibrationTools::Z4_printStatuspixels(const imgt::ImageT2<unsigned short>& img, int ccd, FILE* file)
{
    int bin = 1, post = 0, ccdH = 0, ccdN = 0;
    bool pan = false;
    if (Zyrex4Calibrator::Z4_getImgAttr(img, bin, post, pan, ccdH, ccdN) != 0 || ccd < 0 || ccd >= ccdN)
        return -1;
    const std::size_t rl = img.dataRowLength();
    // pairRow() counts from the boundary of a CCD pair, so the same j finds the matching row in
    // both the upright and the mirrored CCD.
    auto row = [&](int j) {
        return img.origin() + static_cast<std::size_t>(Zyrex4Calibrator::pairRow(ccd, ccdN, ccdH, j)) * rl;
    };
    const unsigned short* delta = row(1);
    const unsigned short* devext = row(2);
    const unsigned short* status = row(3);
    const unsigned short* tdi = row(4);
    const unsigned short* colnum = row(5);
    std::fputs("Ccdid\tColnum\tX-pos\tTdi\tStatus\tDevext\tDelta/sum\tCal act\tCal seq\tXray\tHi/lo\tAD\n", file);
    // Columns are listed from right to left. The first value of a line is the CCD number held in
    // the status word itself, not the ccd argument.
    for (int x = img.w() - 1; x >= 0; --x) {
        const unsigned s = status[x];
        std::fprintf(file, "%d\t%d\t%d\t%d\t%04X\t%04X\t%d\t", (s >> 4) & 7, colnum[x], x, tdi[x], s, devext[x],
                     delta[x]);
        std::fprintf(file, "%d\t%d\t%d\t%d\t%d\t%d\n", (s >> 9) & 1, (s >> 2) & 3, (s >> 10) & 1, (s >> 7) & 1, s & 3,
                     (s >> 11) & 1);
    }
    std::fputs("\n", file);
    return 0;
}

short CalibrationTools::printStatuspixelsToFile(CalibrationImage* calImage, unsigned short* pixels, const char* path)
{
    VLOG(LS_TRACE, "CalibrationTools:printStatuspixelsToFile: filename: %s.", path ? path : "");
    imgt::ImageT2<unsigned short> img;
    // With unusable arguments img stays empty, no CCD is found and the report ends up as an empty
    // file.
    if (calImage && pixels && calImage->w > 0 && calImage->h > 0)
        img = imgt::ImageT2<unsigned short>(pixels, static_cast<unsigned long>(calImage->w),
                                            static_cast<unsigned long>(calImage->h), imgt::ByReference);
    int bin = 1, post = 0, ccdH = 0, ccdN = 0;
    bool pan = false;
    const int rc = Zyrex4Calibrator::Z4_getImgAttr(img, bin, post, pan, ccdH, ccdN);
    if (rc != 0)
        VLOG(LS_TRACE, "CalibrationTools:printStatuspixelsToFile: Z4_getImgAttr failed, err: %d", rc);
    utils::ReplacingFile out(path ? path : "");
    FILE* f = out.path().empty() ? nullptr : std::fopen(out.path().c_str(), "w");
    if (!f) {
        VLOG(LS_TRACE, "CalibrationTools:printStatuspixelsToFile: txtfile open to write failed, txtfile: %s.",
             path ? path : "");
        return VEXIL_FILE_NOT_OPENED;
    }
    for (int ccd = 0; ccd < ccdN; ++ccd) {
        const short r = Z4_printStatuspixels(img, ccd, f);
        if (r != 0) {
            VLOG(LS_ERR, "CalibrationTools:printStatuspixelsToFile: Z4_printStatuspixels failed, ccdid: %d, err: %d",
                 ccd, r);
            break;
        }
    }
    // Buffered text may fail to reach the disk only at fclose, so its result decides whether the
    // new file is committed at all.
    const bool written = std::fclose(f) == 0;
    if (!written || out.commit() != 0) {
        VLOG(LS_TRACE, "CalibrationTools:printStatuspixelsToFile: txtfile open to write failed, txtfile: %s.", path);
        return VEXIL_FILE_NOT_OPENED;
    }
    return VEXIL_OK;
}

} // namespace vexil::sensor::calibration
