/*
 * Builds per-pixel gain and bad-pixel maps from a flat-field and an offset frame, and names the
 * files for such maps. The map functions share one pattern: check the sizes, walk flat and offset
 * row by row, average the offset-corrected signal, then divide that average by each pixel's
 * signal. All of them take a pixel's position from the flat's view, which therefore sets the area
 * worked on. No state is kept between calls; results go into the caller's images.
 */
#include "sensor/quarn/calMaps.h"

#include "core/LogFile.h"
#include "core/VhException.h"
#include "imgt/exception.h"
#include "imgt/imageT2.h"
#include "sensor/quarn/rows.h"

#include <cstdint>

namespace vexil::sensor::quarn {

namespace {

using U16 = unsigned short;

// The flat's area must lie in img.
template <typename T>
void requireArea(const imgt::ImageT2<T>& img, const imgt::ImageT2<U16>& flat)
{
    // A larger img passes; only its top left part, as big as the flat, is then read or written.
    if (img.w() < flat.w() || img.h() < flat.h())
        IMGT_RAISE("Img2: %s does not contain x,y: %d,%d, w,h: %d,%d.", img.toStr().c_str(), 0, 0, flat.w(),
                   flat.h());
}

// f(row of flat, row of offset, row index) for every row of the flat's view.
template <typename F>
void forRows(const imgt::ImageT2<U16>& flat, const imgt::ImageT2<U16>& offset, F f)
{
    for (int y = 0; y < flat.h(); ++y)
        f(rowOf(flat, y), rowOf(offset, y), y);
}

// Signal of one pixel: flat - offset, none (0) when the offset is the brighter.
inline int signal(U16 flat, U16 offset)
{
    const int d = static_cast<int>(flat) - static_cast<int>(offset);
    return d > 0 ? d : 0;
}

// Mean signal over the flat's view; 0 for an empty one.
double meanSignal(const imgt::ImageT2<U16>& flat, const imgt::ImageT2<U16>& offset)
{
    const int w = flat.w();
    // 64 bits are needed: at full signal of 65535, a 32-bit sum would overflow after 32769 pixels.
    std::int64_t sum = 0;
    forRows(flat, offset, [&](const U16* f, const U16* o, int) {
        for (int x = 0; x < w; ++x)
            sum += signal(f[x], o[x]);
    });
    const long long n = static_cast<long long>(w) * flat.h();
    return n > 0 ? static_cast<double>(sum) / static_cast<double>(n) : 0.0;
}

void sizeLike(imgt::ImageT2<float>& gain, const imgt::ImageT2<U16>& flat)
{
    // An image that already fits keeps its old values here, so the caller must write every pixel
    // afterwards, as fillGain does.
    if (gain.w() != flat.w() || gain.h() != flat.h())
        gain.assign(flat.w(), flat.h(), imgt::InitValue<float>(0.0f, true));
}

// gain := mean / signal, 0 without signal.
void fillGain(const imgt::ImageT2<U16>& flat, const imgt::ImageT2<U16>& offset, double mean,
              imgt::ImageT2<float>& gain)
{
    const int w = flat.w();
    forRows(flat, offset, [&](const U16* f, const U16* o, int y) {
        float* g = rowOf(gain, y);
        for (int x = 0; x < w; ++x) {
            const int d = signal(f[x], o[x]);
            // With a mean of 1000, a signal of 500 gives gain 2 and a signal of 2000 gives 0.5.
            // The test on d also keeps the division away from zero.
            g[x] = d > 0 ? static_cast<float>(mean / d) : 0.0f;
        }
    });
}

} // namespace

bool isValidSerialNo(const std::string& serial)
{
    if (serial.empty())
        return false;
    // Plain ranges keep the answer independent of the locale. Dots and slashes fail, so a serial
    // such as "../x" can't lead to another directory.
    for (char c : serial) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::string makeCalFileName(const char* dir, const std::string& serial, const char* suffix)
{
    // The check comes before any part of the name is put together, so a refused serial never
    // reaches a path.
    if (!isValidSerialNo(serial))
        throw VH_EXCEPTION("No valid serial number enquired from sensor.");
    std::string name = dir ? dir : "";
    if (name.empty() || (name.back() != '/' && name.back() != '\\'))
        name += '/';
    // Directory "cal", serial "A1" and suffix ".gain" give "cal/QuarnA1.gain". The suffix must not
    // be null, unlike dir.
    return name + "Quarn" + serial + suffix;
}

int makeGainMap(const imgt::ImageT2<U16>& flat, const imgt::ImageT2<U16>& offset, imgt::ImageT2<float>& gain)
{
    requireArea(offset, flat);
    const double avg = meanSignal(flat, offset);
    // Tested before gain is resized, so a failed call leaves the previous map intact. An empty
    // flat has mean 0 and ends here too.
    if (avg < 10) {
        VLOG(LS_ERR, "Invalid flatmap, areasum too low: %f.", avg);
        return -1;
    }
    sizeLike(gain, flat);
    fillGain(flat, offset, avg, gain);
    return 0;
}

int makeGainMap(const imgt::ImageT2<U16>& flat, const imgt::ImageT2<U16>& offset,
                const imgt::ImageT2<unsigned char>& bad, imgt::ImageT2<float>& gain)
{
    requireArea(offset, flat);
    requireArea(bad, flat);
    const int w = flat.w();
    double sum = 0;
    long long n = 0;
    forRows(flat, offset, [&](const U16* f, const U16* o, int y) {
        const unsigned char* b = rowOf(bad, y);
        std::int64_t rowSum = 0;
        for (int x = 0; x < w; ++x)
            if (b[x] == 0) {
                rowSum += signal(f[x], o[x]);
                ++n;
            }
        // Each row is summed exactly in integers and only the row totals are added as doubles.
        sum += static_cast<double>(rowSum);
    });
    // The sum over good pixels is held against the count of all pixels: a 100 x 100 flat needs at
    // least 10000, however many are bad. The test on n catches an empty flat, where 0 < 0 would
    // let the division by zero through.
    if (n == 0 || sum < static_cast<double>(w) * flat.h()) {
        VLOG(LS_ERR, "Invalid flatmap, areasum too low: %f.", sum);
        return -1;
    }
    sizeLike(gain, flat);
    fillGain(flat, offset, sum / static_cast<double>(n), gain);
    return 0;
}

int makeGainAndBadMap(const imgt::ImageT2<U16>& flat, const imgt::ImageT2<U16>& offset,
                      imgt::ImageT2<float>& gain, imgt::ImageT2<unsigned char>& bad)
{
    // Stricter than makeGainMap: here a larger offset is refused as well.
    if (offset.w() != flat.w() || offset.h() != flat.h())
        throw VH_EXCEPTION("Size mismatch.");
    const int w = flat.w();
    const int h = flat.h();
    sizeLike(gain, flat);
    if (bad.w() != w || bad.h() != h)
        bad.assign(w, h, imgt::InitValue<unsigned char>(0, true));

    // First of two averages. It includes outliers and serves only to sort the pixels; the gain
    // uses a second mean taken over the good ones.
    const double avg = meanSignal(flat, offset);
    VLOG(LS_INFO, "Offset corrected avg: %f.", avg);

    std::int64_t goodSum = 0;
    long long good = 0;
    forRows(flat, offset, [&](const U16* f, const U16* o, int y) {
        unsigned char* b = rowOf(bad, y);
        for (int x = 0; x < w; ++x) {
            const int d = signal(f[x], o[x]);
            bool isBad = true;
            if (d > 0) {
                const float r = static_cast<float>(avg / d);
                // With avg 1000, signals from 250 (ratio 4) to 4000 (ratio 0.25) are good, both
                // ends included; 200 gives 5 and 5000 gives 0.2, so both are bad.
                isBad = r < 0.25f || r > 4.0f;
            }
            b[x] = isBad ? 1 : 0;
            if (!isBad) {
                goodSum += d;
                ++good;
            }
        }
    });
    // Without a single good pixel the mean is 0, which makes the whole gain map 0 instead of
    // failing.
    const double mean = good > 0 ? static_cast<double>(goodSum) / static_cast<double>(good) : 0.0;
    fillGain(flat, offset, mean, gain);
    return 0;
}

void markUnlitPixels(const imgt::ImageT2<U16>& flat, const imgt::ImageT2<U16>& offset,
                     imgt::ImageT2<unsigned char>& bad)
{
    requireArea(offset, flat);
    requireArea(bad, flat);
    const int w = flat.w();
    forRows(flat, offset, [&](const U16* f, const U16* o, int y) {
        unsigned char* b = rowOf(bad, y);
        // Marks are only added, never cleared, so bad pixels found earlier stay in the map.
        for (int x = 0; x < w; ++x)
            if (f[x] < o[x])
                b[x] = 1;
    });
}

} // namespace vexil::sensor::quarn
