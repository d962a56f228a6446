/*
 * Derives yes/no flags from a sensor's type number and version text, and paints the corner areas
 * of a mask. The flags that test a version range go through getFpgaVer to convHexToByte, so a
 * version shorter than two characters makes them throw. CornerPainter needs its type and rounding
 * set before paintCorners, which draws straight cuts first and then arcs taken from makeTable.
 * Both are drawn row by row through paintRow, whose clipping lets the callers pass ranges that
 * leave the mask.
 */
#include "sensor/dallow/cameraVersion.h"

#include <algorithm>
#include <stdexcept>

#include "imgt/formatter.h"
#include "utils/strings.h"

namespace vexil::sensor::dallow {

namespace {

constexpr int kCutLeg = 287;

// A hex digit's value, 255 for any other character.
int hexDigit(char c)
{
    const int d = utils::hexDigitValue(c);
    return d < 0 ? 255 : d;
}

// Columns [from, to] of row y, both clipped to the mask; rows outside it are skipped. The cut and
// rounding tables reach beyond masks of fewer than 316 rows or columns.
template <typename T>
void paintRow(imgt::ImageT2<T>& mask, long y, long from, long to, T value)
{
    const long w = mask.w();
    if (y < 0 || y >= mask.h())
        return;
    from = std::max(from, 0L);
    to = std::min(to, w - 1);
    if (from > to)
        return;
    T* row = mask.origin() + static_cast<std::size_t>(y) * mask.dataRowLength();
    std::fill(row + from, row + to + 1, value);
}

} // namespace

unsigned char CameraVersion::convHexToByte(const std::string& text)
{
    if (text.size() < 2)
        return 255;
    // "1F" gives 16 * 1 + 15 = 31; "1G" gives 16 + 255 = 271, which wraps to 15. Characters after
    // the second are ignored.
    return static_cast<unsigned char>((16 * hexDigit(text[0]) + hexDigit(text[1])) % 256);
}

unsigned char CameraVersion::getFpgaVer() const
{
    IMGT_CHECK(fpgaVer.size() >= 2, std::runtime_error, "fpga version not long enough, len:  " << fpgaVer.size());
    return convHexToByte(fpgaVer);
}

bool CameraVersion::isBigSensor() const
{
    return sensorType == 2 || sensorType == 3;
}

bool CameraVersion::isSensorS0() const
{
    const int v = getFpgaVer();
    return v >= 0x12 && v <= 0x1F;
}

bool CameraVersion::isSensorHd() const
{
    const int v = getFpgaVer();
    return (v >= 0x12 && v <= 0x1F) || v >= 0xEA;
}

bool CameraVersion::isSensorSpecialThreshold() const
{
    const int v = getFpgaVer();
    return v >= 0xEA && v <= 0xEE;
}

bool CameraVersion::isRoundCorners() const
{
    const int v = getFpgaVer();
    return (v >= 0x90 && sensorType > 0) || (v >= 0x12 && v <= 0x1F);
}

std::size_t CornerPainter::makeTable(std::vector<unsigned short>& table, std::size_t n)
{
    table.assign(n, 0);
    const std::size_t r2 = n * (n + 1);
    std::size_t j = 0;
    std::size_t d = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = n - k;
        // j carries over between rows: i shrinks, so the largest fitting j can only grow. For n =
        // 33 the limit is 1122; row 0 leaves 1122 - 1089 = 33, hence j = 5.
        while (j < n && i * i + (j + 1) * (j + 1) <= r2)
            ++j;
        table[k] = static_cast<unsigned short>(j);
        // For n = 66 the legs meet at i = j = 47; for n = 33 they pass each other at i = 24, j =
        // 23, giving 23.
        if (j == i)
            d = i;
        else if (j + 1 == i)
            d = j;
    }
    return d;
}

void CornerPainter::paintCorners(imgt::ImageT2<unsigned char>& mask, unsigned char value) const
{
    paintCornersImpl(mask, value);
}

template <typename T>
void CornerPainter::paintCornersImpl(imgt::ImageT2<T>& mask, T value) const
{
    const long w = mask.w();
    const long h = mask.h();
    if (w < kCutLeg || h < kCutLeg)
        return;
    if (sensorType > 1)
        for (long r = 0; r < kCutLeg; ++r) {
            paintRow(mask, r, w - kCutLeg + r, w - 1, value);
            paintRow(mask, h - 1 - r, w - kCutLeg + r, w - 1, value);
        }
    if (!roundCorners)
        return;
    const long n = sensorType == 1 ? 33 : 66;
    std::vector<unsigned short> t;
    const long d = static_cast<long>(makeTable(t, static_cast<std::size_t>(n)));
    auto tab = [&t](long i) { return static_cast<long>(t[static_cast<std::size_t>(i)]); };
    for (long i = 0; i < n; ++i) {
        // With n = 33, row 0 fills columns 0 to 27. Where the table value reaches n the range is
        // empty and paintRow drops it.
        paintRow(mask, i, 0, n - 1 - tab(i), value);
        paintRow(mask, h - 1 - i, 0, n - 1 - tab(i), value);
    }
    if (sensorType <= 1) {
        for (long i = 0; i < n; ++i) {
            paintRow(mask, i, w - n + tab(i), w - 1, value);
            paintRow(mask, h - 1 - i, w - n + tab(i), w - 1, value);
        }
        return;
    }
    // Rounds the edges where the cuts meet the top, bottom and right sides.
    const long k = 2 * d - n;
    // Here n = 66, d = 47 and k = 28. Row 0 starts at w - 307, 20 columns before the cut; in row
    // 18 arc and cut both start at w - 269, so they join without a step.
    for (long i = 0; i <= n - d - 1; ++i) {
        paintRow(mask, i, w - kCutLeg - k + tab(i), w - 201, value);
        paintRow(mask, h - 1 - i, w - kCutLeg - k + tab(i), w - 201, value);
    }
    // The same arc against the right side: i = 19 is row 268, where arc and cut both start at w -
    // 19.
    for (long i = n - 1; i >= n - d; --i) {
        paintRow(mask, k + kCutLeg - n + i, w - n + tab(i), w - 1, value);
        paintRow(mask, h - k - 288 + (n - 1 - i), w - n + tab(i), w - 1, value);
    }
}

template void CornerPainter::paintCornersImpl(imgt::ImageT2<unsigned char>&, unsigned char) const;

} // namespace vexil::sensor::dallow
