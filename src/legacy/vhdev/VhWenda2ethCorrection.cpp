// The intraoral image correction at the end of a grab: calibration file, dark level, gain and
// calibrated area, bad pixels, grey levels, FMH filter and the orientation mark; the exposure
// indicators and the dose-area product.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/LogFile.h"
#include "core/vexiliniClass.h"
#include "imgt/histogram.h"
#include "imgt/ranget.h"
#include "imgt/simd.h"
#include "legacy/imageprocess/Pyramid.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "legacy/vhdev/VhDevInternal.h"
#include "legacy/vhdev/VhWenda2eth.h"
#include "platform/glimtra/glimtra.h"
#include "utils/fileUtils.h"
#include "utils/strings.h"

namespace vexil {

namespace {

// Pixels and table levels have 12 bits, so each lookup table here has 4096 entries, and pixel
// values are held at 4095 before they index one.
constexpr int kLut = 4096;
constexpr int kMax12 = 4095;
constexpr std::size_t kPathMax = 255;
constexpr const char* kSection = "WENDA2";

// The calibration file of a serial: the pattern's "%d" replaced by the decimal serial (the pattern's
// folder is taken as text, never as a format).
std::string calibPath(const std::string& pattern, int64_t serial)
{
    // Only a pattern that ends in exactly this text loses it; any other pattern is kept whole and
    // gets the serial and ".cal" appended. With serial 123, "cal/%d.cal" becomes "cal/123.cal" and
    // "cal/x" becomes "cal/x123.cal".
    static const std::string kTail = "%d.cal";
    std::string prefix = pattern;
    if (prefix.size() >= kTail.size() && prefix.compare(prefix.size() - kTail.size(), kTail.size(), kTail) == 0)
        prefix.resize(prefix.size() - kTail.size());
    std::string path = prefix + std::to_string(serial) + ".cal";
    // A path longer than 255 bytes is cut at its end, so it can lose the extension or part of the
    // serial.
    if (path.size() > kPathMax)
        path.resize(kPathMax);
    return path;
}

// The 4096-entry log table (CalcLogLutto12), made once; null when there is no memory for it.
const uint16_t* logTable12()
{
    try {
        // If the allocation throws, the static stays uninitialised and the next call tries again,
        // so a null result is not permanent.
        static const std::vector<uint16_t> table = [] {
            std::vector<uint16_t> t(kLut);
            CVhDevice::CalcLogLutto12(t.data(), kMax12);
            return t;
        }();
        return table.data();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

// Reads four bytes, lowest first, whatever the host's byte order: 10 02 00 00 (hex) gives 528. At
// the end of the file it returns false and leaves the bytes read so far in value.
bool CVhWenda2eth::readulong(std::FILE* file, uint64_t* value)
{
    uint64_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const int c = std::fgetc(file);
        if (c == EOF) {
            *value = v;
            return false;
        }
        v |= static_cast<uint64_t>(c) << (8 * i);
    }
    *value = v;
    return true;
}

// The 16-bit counterpart, also lowest byte first. If the file ends before the first byte, value is
// untouched; if it ends before the second, value holds the low byte alone.
bool CVhWenda2eth::readushort(std::FILE* file, uint16_t* value)
{
    const int lo = std::fgetc(file);
    if (lo == EOF)
        return false;
    *value = static_cast<uint16_t>(lo);
    const int hi = std::fgetc(file);
    if (hi == EOF)
        return false;
    *value = static_cast<uint16_t>(lo | hi << 8);
    return true;
}

// Finds the file by the sensor's serial and closes it whether or not the reading succeeds. On
// failure the calibration loaded earlier stays in place, because readCalibration changes members
// only at its end.
bool CVhWenda2eth::load_calibration(int binning)
{
    const std::string path = calibPath(m_calibFilePattern, m_serial);
    VLOG(LS_INFO, "%s", path.c_str());
    std::FILE* f = vexil::utils::openRegularFile(path.c_str(), "rb");
    if (!f) {
        VLOG(LS_ERR, "Can't open the calibration file \"%s\"", path.c_str());
        return false;
    }
    const bool ok = readCalibration(f, path.c_str(), binning);
    std::fclose(f);
    return ok;
}

// The file holds five 32-bit numbers (x0, y0, x1, y1 and the gain norm), then one 16-bit word per
// point of the area, row by row. Everything is built in local buffers and moved to the members
// only when all of it is there, so a failure at any step leaves the old maps and their borders
// matching each other.
bool CVhWenda2eth::readCalibration(std::FILE* f, const char* path, int binning)
{
    uint64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0, gain = 0;
    if (!readulong(f, &x0) || !readulong(f, &y0) || !readulong(f, &x1) || !readulong(f, &y1)) {
        VLOG(LS_ERR, "Can't read the calibration file \"%s\" (borders)", path);
        return false;
    }
    if (!readulong(f, &gain)) {
        VLOG(LS_ERR, "Can't read the calibration file \"%s\" (gains)", path);
        return false;
    }
    // The area must lie inside the frame the correction reads: anything else would reach past the buffers.
    const ModeEntry* m = selectedMode();
    // The file's coordinates are in binned pixels. At binning 1 the frame has twice as many in
    // each direction, so an x1 of 700 needs a raw width of at least 1400. The values came from 32
    // bits into 64, so the doubling cannot overflow.
    const uint64_t scale = binning == 1 ? 2 : 1;
    // Both ends are exclusive, and x0 < x1 and y0 < y1 guarantee that the sizes computed below are
    // above zero. A negative raw size counts as 0; converted directly to unsigned it would become
    // huge and let any area pass.
    if (!m || x0 >= x1 || y0 >= y1 || x1 * scale > static_cast<uint64_t>(std::max<int>(0, m->nRawWidth)) ||
        y1 * scale > static_cast<uint64_t>(std::max<int>(0, m->nRawHeight))) {
        VLOG(LS_ERR, "The calibration file \"%s\" holds an area outside the frame: %llu,%llu - %llu,%llu",
             path, static_cast<unsigned long long>(x0), static_cast<unsigned long long>(y0),
             static_cast<unsigned long long>(x1), static_cast<unsigned long long>(y1));
        return false;
    }
    const std::size_t w = static_cast<std::size_t>(x1 - x0);
    const std::size_t h = static_cast<std::size_t>(y1 - y0);
    std::unique_ptr<uint16_t[]> words = vhdev::allocate<uint16_t>(w * h);
    std::vector<unsigned char> raw;
    bool read = false;
    if (words) {
        try {
            raw.resize(2 * w * h);
            read = std::fread(raw.data(), 1, raw.size(), f) == raw.size();
        } catch (const std::bad_alloc&) {
            // Dropping the words sends a failed byte buffer to the same out-of-memory exit as a
            // failed word buffer, instead of reporting a read error.
            words.reset();
        }
    }
    if (!words) {
        VLOG(LS_FATAL, "Out Of Memory Error");
        return false;
    }
    if (!read) {
        VLOG(LS_ERR, "Can't read the calibration file \"%s\" (gain_cor)", path);
        return false;
    }
    // Each word is put together from its two bytes, low byte first, so the result does not depend
    // on the host's byte order.
    for (std::size_t k = 0; k < w * h; ++k)
        words[k] = static_cast<uint16_t>(raw[2 * k] | raw[2 * k + 1] << 8);

    std::size_t cw = w;
    std::size_t ch = h;
    if (binning == 1) {
        // Full resolution: every word covers 2 x 2 pixels.
        std::unique_ptr<uint16_t[]> big = vhdev::allocate<uint16_t>(4 * w * h);
        if (!big) {
            VLOG(LS_FATAL, "Out Of Memory Error");
            return false;
        }
        // Halving both coordinates repeats each word in a 2 x 2 block: with w = 3, the point x =
        // 5, y = 1 takes words[2].
        for (std::size_t y = 0; y < 2 * h; ++y)
            for (std::size_t x = 0; x < 2 * w; ++x)
                big[y * 2 * w + x] = words[(y / 2) * w + x / 2];
        words = std::move(big);
        cw = 2 * w;
        ch = 2 * h;
        // The borders must grow along with the map, since remove_borders uses them as positions in
        // the raw frame and takes the map's row length from their difference.
        x0 *= 2;
        y0 *= 2;
        x1 *= 2;
        y1 *= 2;
    }
    std::unique_ptr<uint8_t[]> bad = vhdev::allocate<uint8_t>(cw * ch);
    if (!bad) {
        VLOG(LS_FATAL, "Out Of Memory Error");
        return false;
    }
    // Each word carries two things: the top four bits flag a bad pixel, the low twelve are the
    // gain. 0x1800 gives flag 1 and gain 2048. The flag has to be taken before the mask clears it.
    for (std::size_t k = 0; k < cw * ch; ++k) {
        bad[k] = static_cast<uint8_t>(words[k] >> 12);
        words[k] &= 0x0FFF;
    }
    // The members own their arrays as raw pointers: the old ones are freed here and the new ones
    // handed over by release(). Maps, norm and borders have to change together, because the
    // correction indexes the maps by the borders.
    delete[] m_gainMap;
    delete[] m_badMap;
    m_gainMap = words.release();
    m_badMap = bad.release();
    m_gainNorm = gain;
    m_calX0 = x0;
    m_calY0 = y0;
    m_calX1 = x1;
    m_calY1 = y1;
    // The grey-level steps take the image size from this row of the mode table, so it must equal
    // the calibrated area just stored.
    ModeEntry& row = m_modeTable[m_nSelectedModeIndex];
    row.nCalWidth = static_cast<int16_t>(cw);
    row.nCalHeight = static_cast<int16_t>(ch);
    return true;
}

// Replaces the whole dark frame by one level, the mean of a strip of columns near the right edge.
// The per-pixel dark values are lost, so this has to run before remove_borders if that is to
// subtract the flat level.
void CVhWenda2eth::calculate_dark_average(uint16_t* dark, uint16_t offset, uint16_t width)
{
    const ModeEntry* m = selectedMode();
    if (!m || !dark)
        return;
    const int W = m->nRawWidth;
    const int H = m->nRawHeight;
    // Rows at the top and bottom are left out of the mean: 100 at binning 1, 50 at binning 2.
    const int margin = 100 / std::max(1, m_binning);
    // The strip ends offset columns before the right edge: with W = 1000, offset 10 and width 20
    // it covers columns 970 to 989.
    const int x0 = W - offset - width;
    uint64_t sum = 0;
    uint64_t count = 0;
    if (x0 >= 0 && width > 0 && H > 2 * margin) {
        for (int y = margin; y < H - margin; ++y)
            for (int x = x0; x < W - offset; ++x)
                sum += dark[static_cast<std::size_t>(y) * W + x];
        count = static_cast<uint64_t>(H - 2 * margin) * width;
    }
    // If the strip does not fit into the frame, or no rows remain between the margins, the level
    // is 0 and nothing is subtracted later.
    const uint16_t mean = count ? static_cast<uint16_t>(sum / count) : 0;
    std::fill(dark, dark + static_cast<std::size_t>(std::max(0, W)) * std::max(0, H), mean);
}

namespace {

// One row of the calibrated area: out[x] from raw r[x], dark d[x] and gain g[x]. The quotient of two
// integers below 2^53 is exact in double precision (its truncation is the integer quotient), and the
// loop has no branch, so that it runs in vector registers. Without trapping math (this file's build)
// the compiler may compute every lane of both sides of a choice, so no lane may hold a value whose
// operation a host could trap on: the choices are made in integers (a missing gain divides by 1) and
// the numerator is held at 4095 times the divisor, so the quotient never leaves int's range on its
// way to the integer. Built for every vector width.
template <imgt::simd::Width W>
[[gnu::always_inline]] inline void correctRowOf(const uint16_t* __restrict r, const uint16_t* __restrict d,
                                                const uint16_t* __restrict g, double norm, std::size_t n,
                                                uint16_t* __restrict out)
{
    for (std::size_t x = 0; x < n; ++x) {
        // The casts read both values as signed 16-bit numbers, which changes nothing for 12-bit
        // pixels. A pixel no brighter than the dark level ends up as 0.
        const int diff = static_cast<int16_t>(r[x]) - static_cast<int16_t>(d[x]);
        const int gain = g[x];
        const double den = static_cast<double>(gain + (gain == 0));
        const double num = (diff > 0 && gain != 0 ? diff : 0) * norm;
        const double top = kMax12 * den;
        // With raw 1000, dark 100, gain 1800 and norm 2000 this is 900 * 2000 / 1800 = 1000. A
        // result above 4095 comes out as 4095, and a gain of 0 gives 0.
        out[x] = static_cast<uint16_t>(static_cast<int>((num < top ? num : top) / den));
    }
}

IMGT_SIMD_WIDTHS(correctRow, correctRowOf)

} // namespace

// Corrects the calibrated area and packs it at the start of the buffer, with rows of the area's
// width and no gaps. Whatever follows the packed rows is left over from the raw frame. The
// selected mode and the loaded calibration must belong together, since the borders were checked
// against that mode's raw size.
void CVhWenda2eth::remove_borders(uint16_t* image, const uint16_t* dark)
{
    const ModeEntry* m = selectedMode();
    if (!m || !image || !dark || !m_gainMap)
        return;
    const std::size_t W = static_cast<std::size_t>(m->nRawWidth);
    const std::size_t w = static_cast<std::size_t>(m_calX1 - m_calX0);
    // The output runs behind the input in the same buffer: a row goes through a buffer of its own.
    std::vector<uint16_t> row(w);
    // k is the position in the packed output and in the gain map, which covers only the area; i is
    // the position in the raw frame. With W = 1000, w = 900, x0 = 50 and y0 = 10, raw position
    // 10050 goes to 0 and 11050 to 900. As w never exceeds W, writing a row never reaches raw rows
    // still to be read.
    std::size_t k = 0;
    for (uint64_t y = m_calY0; y < m_calY1; ++y, k += w) {
        const std::size_t i = static_cast<std::size_t>(y) * W + static_cast<std::size_t>(m_calX0);
        correctRow(image + i, dark + i, m_gainMap + k, static_cast<double>(m_gainNorm), w, row.data());
        std::memcpy(image + k, row.data(), w * sizeof(uint16_t));
    }
}

// Replaces each flagged pixel by the mean of the nearest good pixels above, below, left and right.
// It expects the packed image that remove_borders leaves, because image and flag map are indexed
// alike. Replaced pixels stay flagged in the map, so they are never used to repair others and the
// scan order does not matter.
void CVhWenda2eth::remove_badpixels(uint16_t* image)
{
    if (!image || !m_badMap)
        return;
    const int64_t Wc = static_cast<int64_t>(m_calX1 - m_calX0);
    const int64_t Hc = static_cast<int64_t>(m_calY1 - m_calY0);
    auto good = [&](int64_t i, int64_t j) { return m_badMap[i * Wc + j] == 0; };
    for (int64_t i = 0; i < Hc; ++i) {
        for (int64_t j = 0; j < Wc; ++j) {
            if (good(i, j))
                continue;
            int sum = 0;
            int count = 0;
            auto take = [&](int64_t r, int64_t c) {
                const int v = image[r * Wc + c];
                // A good neighbour with value 0 is left out of the mean but still ends the search
                // in its direction. Neighbours of 100, 0, 200 and 300 give 600 / 3 = 200.
                if (v != 0) {
                    sum += v;
                    ++count;
                }
            };
            // The four searches never take a value from the first row or column, nor from the last
            // two, along the direction they walk.
            for (int64_t k = i - 1; k >= 1; --k)
                if (good(k, j)) {
                    take(k, j);
                    break;
                }
            for (int64_t k = i + 1; k <= Hc - 3; ++k)
                if (good(k, j)) {
                    take(k, j);
                    break;
                }
            for (int64_t k = j - 1; k >= 1; --k)
                if (good(i, k)) {
                    take(i, k);
                    break;
                }
            for (int64_t k = j + 1; k <= Wc - 3; ++k)
                if (good(i, k)) {
                    take(i, k);
                    break;
                }
            // Without a usable neighbour in any direction the pixel becomes 0.
            image[i * Wc + j] = static_cast<uint16_t>(count ? sum / count : 0);
        }
    }
}

// Turns a log level back into a linear one: the first index whose table entry is above value, or
// 4095 if there is none. Without memory for the table it returns 0.
int CVhWenda2eth::invLogLut(uint16_t value)
{
    const uint16_t* lut = logTable12();
    if (!lut) {
        VLOG(LS_FATAL, "Out Of Memory Error");
        return 0;
    }
    for (int i = 0; i < kMax12; ++i)
        if (lut[i] > value)
            return i;
    return kMax12;
}

// Works out the low log level, the exposure figures and the S-curve, then maps the pixels, but
// only if m_useLogarithm is set. The caller must set m_useLogarithm and m_nSCurve first, and the
// image must already be packed to the calibrated size.
void CVhWenda2eth::calcLog()
{
    const ModeEntry* m = selectedMode();
    if (!m || !m_pImage)
        return;
    const int W = m->nCalWidth;
    const int H = m->nCalHeight;
    if (W <= 0 || H <= 0)
        return;
    const std::size_t n = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
    const uint16_t* lut = logTable12();
    std::unique_ptr<uint16_t[]> S = vhdev::allocate<uint16_t>(kLut);
    if (!lut || !S) {
        VLOG(LS_FATAL, "Out Of Memory Error");
        return;
    }

    float xs[20];
    float ys[20];
    int count = 20;
    // The shift search below aims at this output level. A curve that is found brings its own: an
    // outFraction of 0.25 gives 1023.
    int target = 1228;
    double lowFraction = 0.1;
    double outFraction = 0;
    double inFraction = lowFraction;
    char name[64] = {0};
    bool found = false;
    if (m_nSCurve >= 0) {
        // A curve with fewer than two points counts as not found, and the default curve is used
        // instead.
        found = GetSCurve(DEV_SENSOR_WENDA, 0, m_nSCurve, xs, ys, &count, &outFraction, &inFraction, name) != 0 &&
                count >= 2;
        lowFraction = inFraction;
        if (found)
            target = static_cast<int>(4095 * outFraction);
    }

    // The log image's percentiles come from the histogram of the image mapped through the table:
    // the same levels as the library finds on a log image, without making one.
    std::vector<uint32_t> counts;
    try {
        counts.assign(4 * kLut, 0);
    } catch (const std::bad_alloc&) {
        VLOG(LS_FATAL, "Out Of Memory Error");
        return;
    }
    {
        uint32_t* c0 = counts.data();
        uint32_t* c1 = c0 + kLut;
        uint32_t* c2 = c1 + kLut;
        uint32_t* c3 = c2 + kLut;
        const uint16_t* px = m_pImage;
        std::size_t i = 0;
        // Four tables: a run of equal values does not wait on its own increments.
        for (; i + 4 <= n; i += 4) {
            ++c0[std::min<uint16_t>(px[i], kMax12)];
            ++c1[std::min<uint16_t>(px[i + 1], kMax12)];
            ++c2[std::min<uint16_t>(px[i + 2], kMax12)];
            ++c3[std::min<uint16_t>(px[i + 3], kMax12)];
        }
        for (; i < n; ++i)
            ++c0[std::min<uint16_t>(px[i], kMax12)];
    }
    imgt::HistogramT<unsigned short> logHist;
    logHist.bins().assign(kLut, 0);
    // Several linear values can share one log level, so their counts are added up in the same bin.
    for (int v = 0; v < kLut; ++v)
        logHist.bins()[lut[v]] += static_cast<uint64_t>(counts[v]) + counts[kLut + v] + counts[2 * kLut + v] +
                                  counts[3 * kLut + v];
    logHist.total(n);
    unsigned short low = 0;
    unsigned short high = 0;
    // The library's rule: a fraction above 1 (or none) finds nothing, one below 0 counts as 0.
    if (!std::isnan(lowFraction) && lowFraction <= 1) {
        unsigned short lo = 0;
        unsigned short hi = 0;
        if (logHist.findMinMax(lowFraction > 0 ? lowFraction : 0.0, 0.000001, lo, hi) == 0) {
            low = lo;
            high = hi;
        }
    }
    // Stays 0 when no percentile was found; the exposure figures and the curve shift both start
    // from this level.
    m_logMin = low;

    if (!found) {
        VLOG(LS_INFO, "Using Default S-Curve");
        static const float kX[] = {0, 2006, 2088, 4095};
        static const float kY[] = {0, 1924, 2129, 4095};
        std::copy(kX, kX + 4, xs);
        std::copy(kY, kY + 4, ys);
        count = 4;
    } else if (m_useLogarithm) {
        VLOG(LS_INFO, "Using %s S-Curve", utils::makePrintableStr(name).c_str());
    }
    IpCalcSplineLut12(S.get(), count, xs, ys);

    // The second scale is four times the first, so the same linear level means four times the
    // relative exposure at binning 1: 1307 gives 2.0 there and 0.5 otherwise.
    m_logScale = m_binning == 1 ? 653.5 : 2614.0;
    m_relExposure = invLogLut(static_cast<uint16_t>(m_logMin)) / m_logScale;
    const double e = m_relExposure * 1000;
    // The log table puts the relative exposure, times 1000, on a scale up to 1000. The bounds keep
    // the table index valid; outside them the index is set to 1000.
    m_exposureIndex = e > 0 && e < kMax12 ? lut[static_cast<int>(e)] * 1000 / kMax12 : 1000;

    // The linear path needs only the figures above, and its pixels must stay unchanged for the
    // automatic levels that follow.
    if (!m_useLogarithm)
        return;
    const bool dice = isDiceOn(kSection);
    if (dice) {
        // The enhancement works on the log image itself.
        for (std::size_t i = 0; i < n; ++i)
            m_pImage[i] = lut[std::min<uint16_t>(m_pImage[i], kMax12)];
        m_DICE = 1;
        VLOG(LS_INFO, "DICE start");
        Pyramid().doPyramid(kSection, 0, 0, m_pImage, W, H, m->nPixelSizeH, m_binning, imgt::RangeT<int>(0, W), 0, 0,
                            true);
        VLOG(LS_INFO, "DICE end");
    }
    const uint16_t* s = S.get();
    // Walks along the curve from the low log level until the output reaches the target or the
    // table ends. If s[1000] is 800, the target 1228 and s[1400] the first entry to reach it, the
    // shift is 400. A start above the target walks down and gives a negative shift.
    const int start = std::min(std::max(m_logMin, 0), kMax12);
    int shift = 0;
    if (s[start] < target) {
        while (start + shift < kMax12 && s[start + shift] < target)
            ++shift;
    } else if (s[start] > target) {
        while (start + shift > 0 && s[start + shift] > target)
            --shift;
    }
    VLOG(LS_INFO, "min %d (%.3f%%), max %d (%.3f%%), lutshift %d", m_logMin, 100 * lowFraction,
         static_cast<int>(high), 0.0001, shift);
    m_lutShift = shift;
    // v -> S[v + shift] (0 below the table, 4095 above it).
    uint16_t mapped[kLut];
    // With a shift of 400, level 3900 would look up entry 4300, past the table, and becomes 4095.
    for (int v = 0; v < kLut; ++v) {
        const int j = v + shift;
        mapped[v] = j > kMax12 ? kMax12 : (j < 0 ? 0 : s[j]);
    }
    if (dice) {
        // The enhanced image may hold values above 4095, which have no entry in mapped. They are
        // shifted first and only then clamped: 4200 with a shift of -300 still takes s[3900].
        for (std::size_t i = 0; i < n; ++i) {
            const uint16_t v = m_pImage[i];
            m_pImage[i] = v > kMax12 ? (v + shift > kMax12 ? kMax12 : (v + shift < 0 ? 0 : s[v + shift])) : mapped[v];
        }
        return;
    }
    // Without the enhancement the logarithm and the curve are one table.
    uint16_t both[kLut];
    // Each pixel then needs one lookup: first the logarithm, then the shifted curve, in that
    // order.
    for (int v = 0; v < kLut; ++v)
        both[v] = mapped[lut[v]];
    for (std::size_t i = 0; i < n; ++i)
        m_pImage[i] = both[std::min<uint16_t>(m_pImage[i], kMax12)];
}

// Turns the corrected, packed image into the final grey levels. The S-curve and the logarithm flag
// are set before calcLog, which reads both. Both branches call it, since the exposure figures are
// needed even when the pixels stay linear.
void CVhWenda2eth::processGreyLevels()
{
    const ModeEntry* m = selectedMode();
    if (!m || !m_pImage)
        return;
    const int W = m->nCalWidth;
    const int H = m->nCalHeight;
    const SIZE size{W, H};
    m_nSCurve = SelectedSCurve(kSection);
    if (isLogSelected(kSection)) {
        m_useLogarithm = 1;
        calcLog();
    } else {
        m_useLogarithm = 0;
        calcLog();
        unsigned short low = 0;
        unsigned short high = 0;
        // The fractions are 0.1 percent at each end. These levels are stored as the fixed ones
        // before the automatic levels run, so they describe the image as it was before that step.
        IpGetMinMaxByPct(m_pImage, size, 0.001, 0.001, &low, &high);
        m_fixed_level_high = high;
        m_fixed_level_low = low;
        VLOG(LS_INFO, "Fixed level values: low %d (%.3f %%), high %d (%.3f %%)", low, 0.1, high, 0.1);
        double clipLow = 0;
        double clipHigh = 0;
        double gamma = 0;
        if (ApplyAutoLevels12(kSection, m_pImage, W, H, clipLow, clipHigh, gamma, low, high)) {
            VLOG(LS_INFO, "Auto level values (WENDA2): low %d (%.3f %%), high %d (%.3f %%), gamma %.2f", low,
                 100 * clipHigh, high, 100 * clipLow, gamma);
            m_clip_level_high_used = high;
            m_clip_level_low_used = low;
            m_gamma_used = gamma;
        }
    }
    const int code = sensorCode();
    const std::string fmh = VexilIni::getStr("WENDA_PARAMETERS", "Fmh", "1", 64);
    // The filter runs only for these three sensor codes and is on by default. A setting of 0, or
    // text that does not start with a number, turns it off.
    if ((code == 0xB0 || code == 0xB1 || code == 0xB2) && std::atoi(fmh.c_str()) != 0) {
        IpFMH_Filter16(m_pImage, size, POINT{0, 0}, size, m_pImage);
        VLOG(LS_INFO, "FMH used");
    }
    // The mark comes last, so that neither the level statistics nor the filter take its pixels
    // into account.
    draw_orientation_mark(W, H);
}

// Draws a triangle in the top right corner with a smaller one of the other shade inside it, so the
// mark shows on dark and bright ground alike. It overwrites the image pixels there.
void CVhWenda2eth::draw_orientation_mark(int width, int height)
{
    // The side is 32 pixels at binning 1 and 16 at binning 2. A binning above 32 would give 0,
    // which the check below rejects before the mean is divided by an empty count.
    const int s = 32 / std::max(1, m_binning);
    if (!m_pImage || width < s || height < s || s <= 0)
        return;
    uint16_t* img = m_pImage;
    uint64_t sum = 0;
    uint64_t count = 0;
    // Row i starts i pixels further right, so the triangle narrows downwards: side 32 covers 528
    // pixels.
    for (int i = 0; i < s; ++i)
        for (int x = width - s + i; x < width; ++x, ++count)
            sum += img[static_cast<std::size_t>(i) * width + x];
    const int mean = static_cast<int>(sum / count);
    unsigned short low = 0;
    unsigned short high = 0;
    IpGetMinMaxByPct(img, SIZE{width, height}, 0.1, 0.05, &low, &high);
    const bool contrast = high - low >= 1000;
    int outer = 0;
    int inner = 0;
    // The outer triangle takes the level further from the corner's mean. With low 200, high 3000
    // and mean 2500 the distances are 2300 and 500, so the outer one is 200 and the inner one
    // 3000. If the levels lie less than 1000 apart, 1500 and 2500 replace them.
    if (std::abs(low - mean) >= std::abs(high - mean)) {
        outer = contrast ? low : 1500;
        inner = contrast ? high : 2500;
    } else {
        outer = contrast ? high : 2500;
        inner = contrast ? low : 1500;
    }
    auto fill = [&](int side, int value) {
        for (int i = 0; i < side; ++i)
            for (int x = width - side + i; x < width; ++x)
                img[static_cast<std::size_t>(i) * width + x] = static_cast<uint16_t>(value);
    };
    // The order matters: the inner triangle shares the corner and is painted over the outer one.
    fill(s, outer);
    fill(s - s / 2, inner);
}

// Estimates the dose-area product from the stored exposure values: a linear function of kV, times
// area, mA and seconds. Returns -1 while kV is negative. A geometry outside 0 to 5 uses entry 0.
double CVhWenda2eth::calcDAP() const
{
    if (m_kV < 0)
        return -1;
    static const double kArea[] = {28.27433, 28.27433, 5.6, 9.66, 14.19, 16.2};
    static const double kDist[] = {20.0, 30.0, 31.2, 31.2, 31.2, 35.0};
    const int g = m_dapGeometry >= 0 && m_dapGeometry <= 5 ? m_dapGeometry : 0;
    const double a = kArea[g];
    const double d = kDist[g];
    // The distance factor falls with the square of d and is 1 at 31. For 60 kV, 7 mA, 100 ms and
    // geometry 0 the product is 623.38 * 28.27 * 2.4025 * 7 * 0.1 * 0.001, about 29.6.
    return (m_kV * 20.17066 - 586.858) * a * (961.0 / (d * d)) * m_mA * (m_expTimeMs / 1000.0) * 0.001;
}

// Takes n rows of c pixels and leaves c rows of n, mirrored about the anti-diagonal: each output
// row is an input column read upwards, starting with the last. With n = 2 and c = 3, the rows "a b
// c", "d e f" become "f c", "e b", "d a".
void CVhWenda2eth::rotateccw16(int16_t n, int16_t c, uint16_t* pixels)
{
    if (!pixels || n <= 0 || c <= 0)
        return;
    // The source is copied first, because writing in place would overwrite pixels that are still
    // to be read.
    const std::vector<uint16_t> in(pixels, pixels + static_cast<std::size_t>(n) * c);
    for (int r = 0; r < c; ++r)
        for (int k = 0; k < n; ++k)
            pixels[static_cast<std::size_t>(r) * n + k] = in[static_cast<std::size_t>(n - 1 - k) * c + (c - 1 - r)];
}

// The same mapping for bytes, so a byte map stays aligned with a 16-bit image turned by
// rotateccw16 with the same n and c.
void CVhWenda2eth::rotateccw8(int16_t n, int16_t c, uint8_t* pixels)
{
    if (!pixels || n <= 0 || c <= 0)
        return;
    const std::vector<uint8_t> in(pixels, pixels + static_cast<std::size_t>(n) * c);
    for (int r = 0; r < c; ++r)
        for (int k = 0; k < n; ++k)
            pixels[static_cast<std::size_t>(r) * n + k] = in[static_cast<std::size_t>(n - 1 - k) * c + (c - 1 - r)];
}

// Undoes rotateccw16 when called with the same n and c: the input is c rows of n pixels, the
// output n rows of c. The n and c here describe the result, not the input.
void CVhWenda2eth::rotatecw(int16_t n, int16_t c, uint16_t* pixels)
{
    if (!pixels || n <= 0 || c <= 0)
        return;
    const std::vector<uint16_t> in(pixels, pixels + static_cast<std::size_t>(n) * c);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < c; ++j)
            pixels[static_cast<std::size_t>(i) * c + j] = in[static_cast<std::size_t>(c - 1 - j) * n + (n - 1 - i)];
}

} // namespace vexil
