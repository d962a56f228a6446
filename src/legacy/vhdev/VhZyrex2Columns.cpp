// What the unit drivers share on the sensor's EEPROM bad-row list and on their column store.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/LogFile.h"
#include "legacy/imageprocess/LineFilters.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "legacy/vhdev/VhZyrex2.h"
#include "platform/glimtra/glimtra.h"
#include "utils/fileUtils.h"

namespace vexil {

namespace {

constexpr int kSensorHalfRows = 4224;  // rows of one ceph sensor half at binning 1
constexpr const char* kEepromDump = "eepromDump.txt";

// Millimetres of the ceph film window as rows or columns at binning 1.
int mmToPixels(int mm)
{
    // The product is widened to long long before the division, and the result is truncated: 10 mm
    // gives 10000 / 33 = 303. Callers divide by the binning afterwards, so binning 2 makes that
    // 151.
    return static_cast<int>(static_cast<long long>(mm) * 1000 / 33);
}

} // namespace

// Writes one number per line: the slot mask, the eight slots, the count of entries that found no
// slot, then those entries as they came. For the entries 5, 0x8003 and 7, slot 0 holds 3, slots 4
// and 5 hold 5 and 7, and the mask is 1 + 16 + 32 = 49.
void CVhZyrex2::writeEEPROMDump(const std::vector<int32_t>& badRows)
{
    std::vector<int32_t> rows = badRows;
    // Empty slots stay 0, which is also a valid row number, so a reader needs the mask to tell the
    // two apart.
    int slots[8] = {};
    int mask = 0;
    std::size_t used = 0;
    // Slots 0 to 3 take the first entries of the upper half (bit 15), slots 4 to 7 those of the lower.
    for (int i = 0; i < 8; ++i) {
        const bool upper = i < 4;
        for (int32_t& v : rows) {
            // The test for -1 has to be explicit: a taken entry has bit 15 set too and would
            // otherwise match the upper half again.
            if (v == -1 || ((v & 0x8000) != 0) != upper)
                continue;
            slots[i] = upper ? (v & ~0x8000) : v;
            v = -1;
            mask |= 1 << i;
            ++used;
            break;
        }
    }
    std::string text = std::to_string(mask) + "\n";
    for (int v : slots)
        text += std::to_string(v) + "\n";
    text += std::to_string(rows.size() - used) + "\n";
    for (int32_t v : rows)
        if (v != -1)
            text += std::to_string(v) + "\n";
    utils::writeWholeFile(kEepromDump, text);
}

// Adds ROW_BAD to the states of the listed rows. Entries count rows at binning 1. For ceph, an
// entry with bit 15 is a row of the upper half and the others are shifted down by one half: 100 at
// binning 2 becomes (100 + 4224) / 2 = 2162. Without ceph, entries with bit 15 are ignored.
void CVhZyrex2::markEEPROMBadRows(const std::vector<int32_t>& badRows, bool ceph)
{
    const int B = std::max(m_binning, 1);
    const long long H = std::min<long long>(m_raw_height, static_cast<long long>(m_RowStates.size()));
    for (int32_t v : badRows) {
        long long row = 0;
        if (ceph)
            row = (v & 0x8000) ? (v & ~0x8000) : static_cast<long long>(v) + kSensorHalfRows;
        else if (v & 0x8000)
            continue;
        else
            row = v;
        // Neighbouring rows can fall into the same binned row, such as 100 and 101 into 50 at
        // binning 2. The OR makes the repeat harmless and keeps the row's other state bits.
        row /= B;
        if (row >= 0 && row < H)
            m_RowStates[static_cast<std::size_t>(row)] |= ROW_BAD;
    }
}

// Call k = 0 carries no samples; it only fixes m_columnLength, which draw_rectangle later uses as
// the column stride, so it has to come first.
void CVhZyrex2::postPushColumnPan(const unsigned short* column, int k)
{
    const ModeEntry* mode = selectedMode();
    if (!mode)
        return;
    const int B = std::max(m_binning, 1);
    const int h = mode->nCalHeight;
    if (k == 0) {
        m_columnLength = h;
        return;
    }
    // The first 120 / B + 16 columns are dropped. At binning 2 that is 76, so k = 76 fills store
    // column 0.
    const long long i = static_cast<long long>(k) - 120 / B - 16;
    if (i < 0 || !column || h < 1 || h > m_raw_height)
        return;
    const std::size_t at = static_cast<std::size_t>(i) * static_cast<std::size_t>(h);
    // A column that does not fit whole is left out rather than cut, and it is not counted either.
    if (at + static_cast<std::size_t>(h) > m_columnStore.size())
        return;
    std::copy_n(column, h, m_columnStore.begin() + static_cast<long>(at));
    ++m_col_counter;
}

// Stitches two sensor halves into one stored column. The k = 0 call sets the column length and the
// sample window; later calls rely on both.
void CVhZyrex2::postPushColumnCeph(const unsigned short* column, int k)
{
    ModeEntry* mode = selectedModeRecord();
    if (!mode)
        return;
    const int B = std::max(m_binning, 1);
    const long long store = static_cast<long long>(m_columnStore.size());
    const int c = m_columnLength;
    // Samples of the incoming column [a, b) to store position dst onwards, inside both.
    auto put = [&](long long dst, int a, int b) {
        for (int s = std::max(a, 0); s < std::min(b, m_raw_height); ++s, ++dst)
            if (dst >= 0 && dst < store)
                m_columnStore[static_cast<std::size_t>(dst)] = column[s];
    };
    // In this mode the column is stored as it comes, with 2112 samples and neither collimation nor
    // stitching. The mode record itself is changed, so the new height outlasts this call.
    if (m_bCalibrationOn == 2) {
        if (k == 0) {
            mode->nCalHeight = 2112;
            m_columnLength = 2112;
            return;
        }
        const long long i = static_cast<long long>(k) - 120 / B - 16;
        if (i < 0 || !column)
            return;
        put(i * c, 0, c);
        m_col_counter = i;
        return;
    }
    if (k == 0) {
        // The window is placed from the bottom of the calibrated height. With a height of 4000, 10
        // mm and 100 mm at binning 1 give t = 303 and g = 3030, so it runs from 667 to 3697 and
        // its length equals g.
        const int t = mmToPixels(m_cephCollimationMm[2]) / B;
        const int g = mmToPixels(m_cephCollimationMm[3]) / B;
        m_y_start = mode->nCalHeight - t - g;
        m_y_stop = mode->nCalHeight - t;
        m_columnLength = g;
        return;
    }
    long long i = static_cast<long long>(k) - 120 / B - 472 / B - 16;
    if (i < 0 || !column || c < 1)
        return;
    // The upper half supplies the first samples of store column i, the lower half the remaining c
    // - upper of column i - m_cephOffsetX. With c = 3000, upper = 1400 and offsets 20 and 3,
    // column 100 puts its lower part at 80 * 3000 + 1400 - 3 = 241397.
    const int upper = m_cephYLowTop - m_y_start;
    put(i * c, m_y_start, m_cephYLowTop);
    // Until the offset is reached the lower samples would belong before the first store column, so
    // no column is complete yet.
    if (i < m_cephOffsetX) {
        m_col_counter = 0;
        return;
    }
    // The lower sensor sees the same point later and lower: back by the calibrated offsets.
    put((i - m_cephOffsetX) * c + upper - m_cephOffsetY, m_cephYLowTop, m_cephYLowTop + (c - upper));
    // From here i is the column that both halves have reached. The counter stops advancing once i
    // passes the collimated width, though samples are still stored.
    i -= m_cephOffsetX;
    if (i <= mmToPixels(m_cephCollimationMm[1]) / B)
        m_col_counter = i;
}

// Width is replaced by the stored column length even when the image is then left unprocessed.
void CVhZyrex2::postCalibrateCeph(unsigned short* image, int& width, long& height)
{
    width = m_columnLength;
    const int w = width;
    const long h = height;
    m_postCalibrated = true;
    if (!image || w < 1 || h < 1 || h > 0x7FFFFFFF || m_bCalibrationOn == 2)
        return;
    const SIZE size{w, static_cast<int32_t>(h)};
    const POINT origin{0, 0};
    unsigned short lo = 0, hi = 0;
    // Both level pairs must be read before the first scaling, since it changes the pixels in
    // place. Levels are fractions while the log prints percent: 0.001 is 0.1 %.
    IpGetMinMaxByPct(image, size, 0.001, 0.005, &lo, &hi);
    m_fixed_level_low = lo;
    m_fixed_level_high = hi;
    VLOG(LS_INFO, "Fixed level values: low %d (%.3f %%), high %d (%.3f %%)", lo, 0.1, hi, 0.5);
    VLOG(LS_INFO, "Use default auto level parameters: low %.3f %%, high %.3f %%", 0.01, 0.05);
    IpGetMinMaxByPct(image, size, 0.0001, 0.0005, &lo, &hi);
    m_clip_level_low_used = lo;
    m_clip_level_high_used = hi;
    VLOG(LS_INFO, "Auto level values: low %d (%.3f %%), high %d (%.3f %%)", lo, 0.01, hi, 0.05);
    IpScaleImage16to12(image, size, 0.0001, 0.0005, 1.0f);
    // The soft tissue filter and the gamma scaling run between the two inversions, so both see
    // inverted values.
    IpInvert12(image, size, origin, size);
    if (m_use_soft_tissue && CephSoftTissueFilter("ZYREX2_C", image, size))
        VLOG(LS_INFO, "Use SoftTissueFilter");
    unsigned enabled = 0;
    double clipLow = 0, clipHigh = 0, gamma = 1.0;
    GetAutoLevelParams("ZYREX2_C", &enabled, &clipLow, &clipHigh, &gamma);
    if (enabled) {
        VLOG(LS_INFO, "Use auto level parameters (ZYREX2_C): gamma %.2f", gamma);
        IpScaleImage16to12(image, size, 0, 0, static_cast<float>(gamma));
    } else {
        // With no enabled section the levels recorded above are cleared, although the image has
        // already been scaled with the default fractions.
        m_clip_level_high_used = 0;
        m_clip_level_low_used = 0;
    }
    IpInvert12(image, size, origin, size);
    IpFMH_Filter16(image, size, origin, size, image);
}

// A height of 0 leaves everything untouched, m_postCalibrated included. gammaAsLowHigh changes
// only what is logged; the gamma scaling is the same either way.
void CVhZyrex2::postCalibratePan(unsigned short* image, int& width, long& height, bool gammaAsLowHigh)
{
    if (height == 0)
        return;
    // The incoming width is kept because levels, scaling and inversion run over the real image,
    // while the caller gets the column length back in width.
    const int w = width;
    const long h = height;
    m_postCalibrated = true;
    width = m_columnLength;
    if (!image || width < 1 || h < 1 || w < 1 || h > 0x7FFFFFFF || m_bCalibrationOn == 2)
        return;
    const SIZE size{w, static_cast<int32_t>(h)};
    const POINT origin{0, 0};
    unsigned short lo = 0, hi = 0;
    IpGetMinMaxByPct(image, size, 0.001, 0.005, &lo, &hi);
    m_fixed_level_low = lo;
    m_fixed_level_high = hi;
    VLOG(LS_INFO, "Fixed level values: low %d (%.3f %%), high %d (%.3f %%)", lo, 0.1, hi, 0.5);

    const char* section = getSectionName(m_program);
    unsigned enabled = 0;
    double fLow = 0, fHigh = 0, gamma = 1.0;
    GetAutoLevelParams(section, &enabled, &fLow, &fHigh, &gamma);
    if (!enabled) {
        fLow = 0.001;
        fHigh = 0.005;
        VLOG(LS_INFO, "Use default auto level parameters: low %.3f %%, high %.3f %%", 0.1, 0.5);
    } else {
        VLOG(LS_INFO, "Use auto level parameters (%s): low %.3f %%, high %.3f %%", section, fLow * 100, fHigh * 100);
    }
    IpGetMinMaxByPct(image, size, fLow, fHigh, &lo, &hi);
    m_clip_level_low_used = lo;
    m_clip_level_high_used = hi;
    VLOG(LS_INFO, "Auto level values: low %d (%.3f %%), high %d (%.3f %%)", lo, fLow * 100, hi, fHigh * 100);
    IpScaleImage16to12(image, size, fLow, fHigh, 1.0f);
    IpInvert12(image, size, origin, size);

    // The section is read again for the gamma. If it is not enabled, gamma goes back to 1.0.
    GetAutoLevelParams(section, &enabled, &fLow, &fHigh, &gamma);
    if (!enabled) {
        gamma = 1.0;
        VLOG(LS_INFO, "Use default auto level parameters: gamma %.2f", gamma);
    } else if (gammaAsLowHigh) {
        VLOG(LS_INFO, "Use auto level parameters (%s): low %.3f %%, high %.3f %%", section, 0.0, 0.0);
    } else {
        VLOG(LS_INFO, "Use auto level parameters (%s): gamma %.2f", section, gamma);
    }
    IpScaleImage16to12(image, size, 0, 0, static_cast<float>(gamma));
    IpInvert12(image, size, origin, size);

    // The filter runs over the stored column length, which must not reach past the image.
    if (width > w) {
        VLOG(LS_WARN, "FMH filter skipped: column length %d exceeds the image width %d.", width, w);
        return;
    }
    const SIZE fsize{width, static_cast<int32_t>(h)};
    IpFMH_Filter16(image, fsize, origin, fsize, image);
}

// Here x counts stored columns and y samples within a column. A start beyond the edge is pulled
// back to the last one: with 100 columns, x = 150 and w = 10 still paints column 99.
void CVhZyrex2::draw_rectangle(unsigned x, unsigned y, unsigned w, unsigned h, bool invert)
{
    const long long cols = m_col_counter;
    const long long len = m_columnLength;
    if (cols < 1 || len < 1)
        return;
    const long long x0 = std::min<long long>(x, cols - 1);
    const long long y0 = std::min<long long>(y, len - 1);
    const long long x1 = std::min<long long>(x0 + w, cols);
    const long long y1 = std::min<long long>(y0 + h, len);
    for (long long c = x0; c < x1; ++c)
        for (long long s = y0; s < y1; ++s) {
            const long long at = c * len + s;
            // The position only grows through both loops, so the first one past the store ends the
            // drawing.
            if (at >= static_cast<long long>(m_columnStore.size()))
                return;
            unsigned short& v = m_columnStore[static_cast<std::size_t>(at)];
            // Inversion is within 12 bits: 1000 becomes 3095, and anything above 4095 becomes 0.
            v = invert ? static_cast<unsigned short>(4095 - std::min<int>(v, 4095)) : 4095;
        }
}

// Caps the stored samples at m_saturationLimit, so calc_saturation_limit has to have run for this
// scan's gains and dark values.
void CVhZyrex2::remove_saturation()
{
    const ModeEntry* mode = selectedMode();
    if (!mode)
        return;
    const long long n = std::min<long long>(static_cast<long long>(std::max(m_raw_width, 0)) *
                                                std::max<int>(mode->nCalHeight, 0),
                                            static_cast<long long>(m_columnStore.size()));
    const long long limit = m_saturationLimit;
    // A negative limit is clamped to 0, which turns the covered samples to 0.
    const unsigned short clipped = static_cast<unsigned short>(std::clamp<long long>(limit, 0, 65535));
    for (long long i = 0; i < n; ++i)
        if (m_columnStore[static_cast<std::size_t>(i)] > limit)
            m_columnStore[static_cast<std::size_t>(i)] = clipped;
}

// Returns the number of samples written, which is lower than asked if the write fails part way and
// 0 for unusable arguments. The caller must supply m_no_ccds * m_ccd_total_pixels samples.
int CVhZyrex2::save_row(const unsigned short* samples, FILE* file) const
{
    if (!samples || !file || m_no_ccds < 1 || m_ccd_total_pixels < 1)
        return 0;
    const std::size_t n = static_cast<std::size_t>(m_no_ccds) * static_cast<std::size_t>(m_ccd_total_pixels);
    return static_cast<int>(std::fwrite(samples, sizeof(unsigned short), n, file));
}

} // namespace vexil
