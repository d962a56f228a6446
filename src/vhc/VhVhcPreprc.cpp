// The corrected 12-bit image of the control-box sensor turned into the image the host receives: the
// intraoral preprocessor with its filter queue, or the older fixed sequence of log table, S-curve or
// level windows, DICE, FMH filter, corners, binning, 180 degree turn and orientation mark. Both work
// in place in the frame buffer.
#include "vhc/VhVhc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/LogFile.h"
#include "core/logBase.h"
#include "core/vexiliniClass.h"
#include "imgt/imageUtils.h"
#include "imgt/utils/utils.h"
#include "legacy/imageprocess/Pyramid.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "preprc2/filterConfigIni.h"
#include "sensor/dallow/intraPreprocessor.h"
#include "utils/fileUtils.h"
#include "vhc/VhVhcInternal.h"
#include "vhc/VhcDataFacade.h"
#include "utils/strings.h"

namespace vexil::vhc {

namespace {

// Turns a captured frame into its delivered form by one of two routes. processImageNew hands the
// frame to the preprocessor through a facade, packs the result back into m_pImage and rescales the
// pixel sizes. processImage first picks the curve and the log or linear path, because calcLog
// reads both choices. calcLog records the exposure figures on either path but rewrites the frame
// on the log path alone. The corner cuts come before binning and rotation, and the orientation
// mark after them. Frame dimensions live both in the caller's SIZE and in the mode entry, so steps
// that resize update both.
constexpr const char* kSection = "DALLOW";
// Both the white level and the last index of the 4096-entry tables, so a pixel clamped to it is a
// valid index.
constexpr int kMax12 = 4095;
constexpr int kLut = 4096;
constexpr int kMaxCurvePoints = 20;
// Linear level that counts as an exposure ratio of 1.0; a level of 1307 gives 0.5.
constexpr double kExposureRef = 2614;
// The 45 degree cut of the big sensors' right-hand corners.
constexpr int kCut = 287;

using Img16 = imgt::ImageT2<unsigned short>;

// Above 0 the statistics area is saved as an image, above 1 the log table is dumped as text too.
int debugLevel() { return VexilIni::getItem(ini::preprc::DEBUGLEVEL); }

// Paints columns a..b of row y (both clipped to the image) with value.
void paintRow(unsigned short* image, int w, int h, int y, int a, int b, unsigned short value)
{
    // Rows outside the image are dropped, so callers may pass computed rows without checking them
    // against the height.
    if (y < 0 || y >= h)
        return;
    a = std::max(a, 0);
    b = std::min(b, w - 1);
    // An empty span is normal: a corner row with nothing to paint arrives as a = 0 and b = -1.
    if (a > b)
        return;
    // Column b is included, hence the + 1 for the exclusive end of std::fill.
    std::fill(image + static_cast<std::size_t>(y) * w + a, image + static_cast<std::size_t>(y) * w + b + 1, value);
}

// A flag of the sensor version that cannot be told counts as not set.
template <typename F>
bool versionFlag(F flag)
{
    try {
        return flag();
    } catch (const std::exception&) {
        return false;
    }
}

// Rounds, then limits to the range of short before the cast, since casting an out-of-range double
// is undefined. A doubled pixel size of 40000 becomes 32767.
short clampShort(double v)
{
    return static_cast<short>(std::min(std::max(std::round(v), -32768.0), 32767.0));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The intraoral preprocessor

void CVhVhc::processImageNew(SIZE& size)
{
    ModeEntry& mode = modeEntry();
    // The pixel size before processing, kept as the divisor for the scale factor at the end.
    const int pixelUm = mode.nPixelSizeH;
    imgt::Size s{size.cx, size.cy};
    VhcDataFacade facade(*this, s);
    Sptr<preprc2::FilterConfigFactory> configs(new preprc2::FilterConfigIniFactory(preprc2::SENSOR_DALLOW, 0));
    Sptr<sensor::dallow::QueueIntraBuilder> builder(new sensor::dallow::QueueIntraBuilder(configs, LogGlobal::get()));
    sensor::dallow::IntraPreprocessor preprocessor(builder);
    preprocessor.log = LogGlobal::get();
    preprocessor.process(facade);

    Img16& image = facade.getImage();
    const int w = image.w();
    const int h = image.h();
    // An empty result leaves size and the mode entry as they were.
    if (w <= 0 || h <= 0)
        return;
    // The result stays in the frame buffer as a compact image.
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    // Nothing needs moving when the result starts at m_pImage and its rows follow each other
    // without gaps. Otherwise the rows are packed, provided they fit the frame buffer.
    if (&image.at(0, 0) != m_pImage || image.dataRowLength() != static_cast<unsigned long>(w)) {
        if (n > mFrameBufferWords)
            return;
        // The rows go through a separate buffer because the result may lie inside the frame buffer
        // with a longer row length; a direct copy could then overwrite pixels not yet read.
        std::vector<unsigned short> rows(n);
        for (int y = 0; y < h; ++y)
            std::copy(&image.at(0, y), &image.at(0, y) + w, rows.begin() + static_cast<std::ptrdiff_t>(y) * w);
        std::copy(rows.begin(), rows.end(), m_pImage);
    }
    mode.nCalWidth = static_cast<int16_t>(w);
    mode.nCalHeight = static_cast<int16_t>(h);
    size.cx = w;
    size.cy = h;
    const double processedUm = image.attrib().pixelUm;
    // A pixel size of 0 gives no scale factor, so both sizes stay unchanged.
    if (pixelUm != 0) {
        // Ratio of the pixel size after and before processing, applied to both directions. With 20
        // before and 40 after, the factor is 2 and a vertical size of 20 becomes 40 as well.
        const double f = processedUm / pixelUm;
        mode.nPixelSizeH = clampShort(mode.nPixelSizeH * f);
        mode.nPixelSizeV = clampShort(mode.nPixelSizeV * f);
    }
}

// ---------------------------------------------------------------------------------------------------------
// The older sequence

void CVhVhc::processImage(SIZE& size)
{
    if (!m_pImage || size.cx <= 0 || size.cy <= 0)
        return;
    saveTempImage("Intra", size, m_pImage);
    cleanUpLogImages("Intra", 33, "");
    // Must precede calcLog, which looks up this curve; a negative number selects the built-in
    // default curve there.
    m_nSCurve = SelectedSCurve(kSection);
    ModeEntry& mode = modeEntry();
    if (isLogSelected(kSection)) {
        m_useLogarithm = 1;
        calcLog();
    } else {
        m_useLogarithm = 0;
        // On the linear path this call leaves the pixels alone: it builds a log copy, derives the
        // exposure figures from it and returns before the S-curve.
        calcLog();
        unsigned short low = 0;
        unsigned short high = 0;
        IpGetMinMaxByPct(m_pImage, size, 0.001, 0.001, &low, &high);
        // The fixed levels are recorded before ApplyAutoLevels12 gets the same two variables. The
        // clip levels and gamma further down are stored if it reports success, and otherwise keep
        // their earlier values.
        m_fixed_level_low = low;
        m_fixed_level_high = high;
        VLOGC(LS_TRACE, LC_PREPRC, "Fixed level values: low %d (%.3f %%), high %d (%.3f %%)", low, 0.1, high, 0.1);
        double clipLow = 0;
        double clipHigh = 0;
        double gamma = 0;
        if (ApplyAutoLevels12(kSection, m_pImage, size.cx, size.cy, clipLow, clipHigh, gamma, low, high)) {
            VLOGC(LS_TRACE, LC_PREPRC, "Auto level values (WENDA2): low %d (%.3f %%), high %d (%.3f %%), gamma %.2f",
                  low, 100 * clipHigh, high, 100 * clipLow, gamma);
            m_clip_level_high_used = high;
            m_clip_level_low_used = low;
            m_gamma_used = gamma;
        }
        // DICE for the linear path. On the log path calcLog runs it itself, between the log table
        // and the S-curve, with the last argument true instead of false.
        if (isDiceOn(kSection)) {
            m_DICE = 1;
            VLOGC(LS_TRACE, LC_PREPRC, "DICE start");
            Pyramid().doPyramid(kSection, 0, 0, m_pImage, mode.nCalWidth, mode.nCalHeight, mode.nPixelSizeH, 1,
                                imgt::RangeT<int>(0, mode.nCalWidth), 0, 0, false);
            detail::saveImageIfEnabled("_dice", size, m_pImage);
            VLOGC(LS_TRACE, LC_PREPRC, "DICE end");
        }
    }
    if (VexilIni::getInt(kSection, "Fmh", 0) != 0) {
        IpFMH_Filter16(m_pImage, size, POINT{0, 0}, size, m_pImage);
        VLOGC(LS_TRACE, LC_PREPRC, "FMH used");
        detail::saveImageIfEnabled("_FMH_4", size, m_pImage);
    }
    // Has to run before binning and rotation: its corner sizes count unbinned pixels, and it cuts
    // the right-hand side, which the 180 degree turn moves to the left.
    removeCorners(size);
    if (getPreprcBinning() == 2) {
        VLOGC(LS_INFO, LC_PREPRC, "Binning image to bin2.");
        detail::saveImageIfEnabled("_Calibrated_binnedNot", size, m_pImage);
        // The view refers to the frame buffer instead of copying it, so the binned pixels land in
        // m_pImage and the view then reports the new dimensions.
        Img16 view(m_pImage, static_cast<unsigned long>(size.cx), static_cast<unsigned long>(size.cy), imgt::ByReference);
        imgt::utils::bin2image(view);
        size.cx = view.w();
        size.cy = view.h();
        mode.nCalWidth = static_cast<int16_t>(size.cx);
        mode.nCalHeight = static_cast<int16_t>(size.cy);
        // A binned pixel covers two old ones in each direction, so a pixel size of 20 becomes 40.
        mode.nPixelSizeH = clampShort(2.0 * mode.nPixelSizeH);
        mode.nPixelSizeV = clampShort(2.0 * mode.nPixelSizeV);
        detail::saveImageIfEnabled("_Calibrated_binned", size, m_pImage);
    }
    const std::size_t n = static_cast<std::size_t>(size.cx) * static_cast<std::size_t>(size.cy);
    // Rotates through the work buffer when it exists and holds the frame, then copies back.
    // Otherwise source and destination are the same buffer.
    if (m_pWorkBuf && n <= mImageBufferWords) {
        IpRotate180(m_pImage, size.cx, size.cy, m_pWorkBuf);
        std::copy(m_pWorkBuf, m_pWorkBuf + n, m_pImage);
    } else {
        IpRotate180(m_pImage, size.cx, size.cy, m_pImage);
    }
    // Drawn after the turn so that the mark ends up in the top right corner of the delivered
    // image.
    drawOrientationMark(static_cast<unsigned short>(size.cx), static_cast<unsigned short>(size.cy));
    size.cx = mode.nCalWidth;
    size.cy = mode.nCalHeight;
}

// Inverts the log table by scanning for the first input whose log value exceeds level. If there is
// none the result is 4095. Running out of memory gives -1, which calcLog turns into a negative
// exposure ratio and thus a permille figure of 1000.
int CVhVhc::invLogLut(unsigned short level)
{
    std::unique_ptr<unsigned short[]> lut(new (std::nothrow) unsigned short[kLut]);
    if (!lut) {
        VLOG(LS_FATAL, "Out Of Memory Error");
        return -1;
    }
    CalcLogLutto12(lut.get(), kMax12);
    for (int i = 0; i < kMax12; ++i)
        if (lut[i] > level)
            return i;
    return kMax12;
}

// Takes its dimensions from the mode entry, not from a parameter, so the entry must describe the
// frame now in m_pImage. Early returns for missing memory happen before the frame is touched.
void CVhVhc::calcLog()
{
    const ModeEntry& mode = modeEntry();
    const int W = mode.nCalWidth;
    const int H = mode.nCalHeight;
    if (!m_pImage || W <= 0 || H <= 0)
        return;
    const std::size_t n = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
    std::unique_ptr<unsigned short[]> curve(new (std::nothrow) unsigned short[kLut]());
    std::unique_ptr<unsigned short[]> logTable(new (std::nothrow) unsigned short[kLut]());
    if (!curve || !logTable) {
        VLOG(LS_FATAL, "Memory allocation");
        return;
    }
    double inputPct = 0.1;
    double outputPct = 0;
    // Output level that the input percentile should reach when no curve is loaded. A loaded curve
    // computes its own: an outputPct of 0.3 gives 4095 * 0.3 = 1228.5, cut to 1228.
    int target = 1228;
    bool found = false;
    float xs[kMaxCurvePoints] = {};
    float ys[kMaxCurvePoints] = {};
    // Passed in as the capacity of xs and ys, read back as the number of points. Fewer than two
    // points count as no curve.
    int count = kMaxCurvePoints;
    char name[64] = {};
    if (m_nSCurve >= 0) {
        found = GetSCurve(DEV_SENSOR_DALLOW, 0, m_nSCurve, xs, ys, &count, &outputPct, &inputPct, name) != 0 &&
                count >= 2;
        if (found)
            target = static_cast<int>(kMax12 * outputPct);
    }
    CalcLogLutto12(logTable.get(), kMax12);
    const unsigned short* lut = logTable.get();

    // The log image: the frame itself on the log path, else a scratch copy for the figures.
    std::unique_ptr<unsigned short[]> scratch;
    unsigned short* L = m_pImage;
    if (!m_useLogarithm) {
        scratch.reset(new (std::nothrow) unsigned short[n]());
        if (!scratch) {
            VLOG(LS_FATAL, "Memory allocation");
            return;
        }
        L = scratch.get();
    }
    const SIZE size{W, H};
    detail::saveImageIfEnabled("_logSrc", size, L);
    const unsigned short* src = m_pImage;
    // Working in place is fine here because a pixel is read before its own position is written.
    // Values above 4095 use the last table entry.
    for (std::size_t i = 0; i < n; ++i)
        L[i] = lut[std::min<unsigned short>(src[i], kMax12)];
    if (debugLevel() > 1) {
        std::string text = "From\tTo\n";
        for (int i = 0; i < kLut; ++i)
            text += std::to_string(i) + "\t" + std::to_string(lut[i]) + "\n";
        utils::writeWholeFile(detail::dumpPath("_loglut_old", "xls"), text);
    }
    detail::saveImageIfEnabled("_logDone_scurveRoiSrc", size, L);

    // The statistics leave out the columns a type 3 sensor has beyond its sensitive area.
    int roiWidth = W;
    // With 13 entries in mLines.cols the area is 2113 - 13 = 2100 columns wide, or W if that is
    // less. The lower limit of 1 keeps the area from becoming empty.
    if (sensorTypeValue() == 3)
        roiWidth = std::min(W, std::max(1, 2113 - static_cast<int>(mLines.cols.size())));
    const imgt::Rect roi(0, 0, roiWidth, H);
    VLOGC(LS_TRACE, LC_PREPRC, "Roi to use to calc lutshift: %s.", roi.toStr().c_str());
    if (debugLevel() > 0) {
        // The box is drawn into a copy, since L may be the frame itself and also feeds the
        // percentile search below.
        Img16 marked(static_cast<unsigned long>(W), static_cast<unsigned long>(H));
        std::copy(L, L + n, &marked.at(0, 0));
        imgt::drawBox(marked, roi, static_cast<unsigned short>(500));
        detail::saveImageIfEnabled("_scurveroirect", marked);
    }
    unsigned short low = 0;
    unsigned short high = 0;
    // low is the log level at inputPct, which anchors both the exposure ratio and the curve shift.
    IpGetMinMaxByPctROI(L, size, POINT{0, 0}, SIZE{roiWidth, H}, inputPct, 0.000001, &low, &high);

    if (found) {
        if (m_useLogarithm)
            VLOGC(LS_INFO, LC_PREPRC, "Using %s S-Curve", utils::makePrintableStr(name).c_str());
    } else {
        VLOGC(LS_INFO, LC_PREPRC, "Using Default S-Curve");
        static const float kX[] = {0, 2006, 2088, 4095};
        static const float kY[] = {0, 1924, 2129, 4095};
        std::copy(kX, kX + 4, xs);
        std::copy(kY, kY + 4, ys);
        count = 4;
    }
    IpCalcSplineLut12(curve.get(), count, xs, ys);

    mLogInputLevel = low;
    mExposureRef = kExposureRef;
    // low is a log value, so it is first converted back to a linear level and then compared with
    // the reference.
    mExposureRatio = invLogLut(low) / kExposureRef;
    const double r = 1000 * mExposureRatio;
    // The ratio on a log scale, in thousandths of 4095. A ratio of 0.5 looks up entry 500; a ratio
    // of 0 or less, or one of 4.095 and up, would leave the table and yields 1000.
    mExposureLogPermille = mExposureRatio > 0 && r < kMax12 ? lut[static_cast<int>(r)] * 1000 / kMax12 : 1000;

    // The linear path needed the figures alone; from here on the frame itself is changed.
    if (!m_useLogarithm)
        return;
    if (isDiceOn(kSection)) {
        m_DICE = 1;
        VLOGC(LS_TRACE, LC_PREPRC, "DICE start");
        Pyramid().doPyramid(kSection, 0, 0, m_pImage, W, H, mode.nPixelSizeH, 1, imgt::RangeT<int>(0, W), 0, 0, true);
        detail::saveImageIfEnabled("_diceDone_scurveSrc", size, m_pImage);
        VLOGC(LS_TRACE, LC_PREPRC, "DICE end");
    }
    const unsigned short* S = curve.get();
    // Finds how far to slide the curve so that low maps to about target. If low is 1500 and, going
    // down, S first drops to 1228 or less at 1300, the shift is -200. The loop bounds keep low +
    // shift within 0 to 4095.
    int shift = 0;
    if (S[low] < target) {
        while (low + shift < kMax12 && S[low + shift] < target)
            ++shift;
    } else if (S[low] > target) {
        while (low + shift > 0 && S[low + shift] > target)
            --shift;
    }
    const int at = low + shift;
    VLOGC(LS_TRACE, LC_PREPRC,
          "s-curve lutshift: %d. @output: %.1f%%: %d, lut[%d]=%d, Sum of src-hist @input: %.1f%%: %d (max %.1f%%: %d).",
          shift, 100 * outputPct, target, at, S[at], 100 * inputPct, low, 0.0001, high);
    VLOGC(LS_TRACE, LC_PREPRC,
          "s-curve lutshift16: %d. @output: %.1f%%: %d, lut[%d]=%d, Sum of src-hist @input: %.1f%%: %d (max %.1f%%: %d).",
          shift * 16, 100 * outputPct, target * 16, at, S[at] * 16, 100 * inputPct, low * 16, 0.0001, high * 16);
    mLutShift = shift;
    // v -> S[v + shift]: 4095 beyond the table's end, 0 before its start.
    unsigned short shifted[kLut];
    // Precomputes the shifted curve for the 4096 regular levels. With a shift of -200, level 100
    // becomes 0 and level 4095 becomes S[3895].
    for (int v = 0; v < kLut; ++v) {
        const int t = v + shift;
        shifted[v] = t > kMax12 ? kMax12 : (t < 0 ? 0 : S[t]);
    }
    unsigned short* px = m_pImage;
    for (std::size_t i = 0; i < n; ++i) {
        const int v = px[i];
        if (v <= kMax12) {
            px[i] = shifted[v];
        } else {
            // A pixel above 4095 has no entry in shifted but can still fall inside the curve: 4200
            // with a shift of -200 reads S[4000].
            const int t = v + shift;
            px[i] = t > kMax12 ? kMax12 : (t < 0 ? 0 : S[t]);
        }
    }
    detail::saveImageIfEnabled("_scurveDone", size, m_pImage);
}

// ---------------------------------------------------------------------------------------------------------
// Corners and the orientation mark

unsigned int CVhVhc::makeTable(unsigned int radius, unsigned short* table)
{
    std::vector<unsigned short> t;
    const std::size_t d = sensor::dallow::CornerPainter::makeTable(t, radius);
    // The caller's array needs room for the whole table; a null pointer asks for the return value
    // alone.
    if (table)
        std::copy(t.begin(), t.end(), table);
    return static_cast<unsigned int>(d);
}

bool CVhVhc::roundedCorners() const
{
    const sensor::dallow::CameraVersion version = cameraVersion();
    return versionFlag([&] { return version.isRoundCorners(); });
}

int CVhVhc::sensorTypeValue() const { return cameraVersion().getSensorType(); }

void CVhVhc::removeCorners(SIZE& size)
{
    const int W = size.cx;
    const int H = size.cy;
    if (!m_pImage || W <= 0 || H <= 0)
        return;
    // An unknown type (-1) reads as 65535: a big sensor.
    const unsigned T = static_cast<unsigned short>(sensorTypeValue());
    unsigned short* img = m_pImage;
    auto paint = [&](int y, int a, int b) { paintRow(img, W, H, y, a, b, kMax12); };
    if (T > 1) {
        // Cuts the top and bottom right corners, one pixel less per row. With W = 2000, row 0 is
        // painted from column 1713 to 1999 and row 286 at column 1999 alone.
        for (int r = 0; r < kCut; ++r) {
            paint(r, W - kCut + r, W - 1);
            paint(H - 1 - r, W - kCut + r, W - 1);
        }
    }
    if (!roundedCorners())
        return;
    const int R = T == 1 ? 33 : 66;
    unsigned short table[66] = {};
    const int D = static_cast<int>(makeTable(static_cast<unsigned>(R), table));
    // Left corners: row j loses R - table[j] pixels, so R = 33 and a table value of 30 paint
    // columns 0 to 2. Top and bottom are mirrored.
    for (int j = 0; j < R; ++j) {
        paint(j, 0, R - table[j] - 1);
        paint(H - 1 - j, 0, R - table[j] - 1);
    }
    // Types 0 and 1 have no 45 degree cut, so their right corners mirror the left ones: with W =
    // 1000 the same values paint columns 997 to 999.
    if (T <= 1) {
        for (int j = 0; j < R; ++j) {
            paint(j, W - R + table[j], W - 1);
            paint(H - 1 - j, W - R + table[j], W - 1);
        }
        return;
    }
    // The ends of the 45 degree cut rounded.
    const int S = 2 * D - R;
    // Smooths the end of the cut at the top and bottom edges. Were D 48, S would be 30, rows 0 to
    // 17 would be touched, and painting would start at W + table[j] - 317.
    for (int j = 0; j <= R - D - 1; ++j) {
        paint(j, W + table[j] - kCut - S, W - 201);
        paint(H - 1 - j, W + table[j] - kCut - S, W - 201);
    }
    // Smooths the other end, at the right edge. With the same D of 48, the upper rows run from 316
    // back to 299.
    for (int j = R - 1; j >= R - D; --j) {
        paint(S + 286 - (R - 1 - j), W - R + table[j], W - 1);
        paint(H - S - 288 + (R - 1 - j), W - R + table[j], W - 1);
    }
}

void CVhVhc::drawOrientationMark(unsigned short width, unsigned short height)
{
    // Leg length of the mark: 32 pixels unbinned, 16 after 2x2 binning, so it keeps its physical
    // size. The max avoids a division by zero.
    const int c = 32 / std::max(1, getPreprcBinning());
    const int W = width;
    const int H = height;
    if (!m_pImage || W < c || H < c || c <= 0)
        return;
    unsigned short* img = m_pImage;
    long long sum = 0;
    long long count = 0;
    // Averages the triangle the mark will cover. For c = 32 that is 32 + 31 + ... + 1 = 528
    // pixels; c is at least 1 here, so count cannot be 0.
    for (int j = 0; j < c; ++j)
        for (int x = W - c + j; x < W; ++x, ++count)
            sum += img[static_cast<std::size_t>(j) * W + x];
    const int g = static_cast<int>(sum / count);
    unsigned short lo = 0;
    unsigned short hi = 0;
    IpGetMinMaxByPct(img, SIZE{W, H}, 0.1, 0.05, &lo, &hi);
    int low = lo;
    int high = hi;
    // A flat image would hide the mark, so a spread of 999 or less is replaced by fixed levels:
    // 1800 and 2200 become 1500 and 2500.
    if (high - low <= 999) {
        low = 1500;
        high = 2500;
    }
    // The outer triangle takes the level farther from the local mean, judged by the measured
    // levels. With 200, 3000 and a mean of 2500 the distances are 2300 and 500, so it is dark with
    // a bright inner part. A tie also gives dark.
    const bool darkTriangle = std::abs(lo - g) >= std::abs(hi - g);
    const unsigned short triangle = static_cast<unsigned short>(darkTriangle ? low : high);
    const unsigned short inner = static_cast<unsigned short>(darkTriangle ? high : low);
    for (int j = 0; j < c; ++j)
        paintRow(img, W, H, j, W - c + j, W - 1, triangle);
    // The inner triangle has half the leg length and is painted over the outer one: c = 32 gives k
    // = 15, so its first row is 16 pixels wide.
    const int k = c - 1 - c / 2;
    for (int j = 0; j <= k; ++j)
        paintRow(img, W, H, j, W - 1 - k + j, W - 1, inner);
}

} // namespace vexil::vhc
