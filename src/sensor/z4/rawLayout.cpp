/*
 * Sorts the rows of a raw column into image and non-image rows, and turns raw columns into 12-bit
 * preview columns. Both rest on the stacked CCD blocks, whose bookkeeping rows meet at the seam
 * inside each CCD pair. The row states take the block height from the caller, while the preview
 * copy derives it from binning and gap. No function keeps state between calls.
 */
#include "sensor/z4/rawLayout.h"

#include <algorithm>
#include <cstdint>

#include "core/LogFile.h"
#include "imgt/imageT2.h"
#include "sensor/z4/geometryArgs.h"
#include "sensor/z4/imgStream.h"

namespace vexil::sensor::z4 {

// Paints bands over a zeroed column, then numbers the rows left without ROWSTATE_NOT_IMAGE.
int setDefaultRowstates(int* states, int* imageRows, int* rowMap, int n, bool pan, int bin, int ccdH, int& count)
{
    count = 0;
    if (!states || n <= 0)
        return 0;
    bin = detail::checkedBin(bin);
    // Rows [from, to], cut to the column.
    auto apply = [&](long long from, long long to, auto op) {
        for (long long y = std::max(from, 0LL); y <= std::min<long long>(to, n - 1); ++y)
            op(states[y]);
    };
    auto set1 = [](int& s) { s = ROWSTATE_NOT_IMAGE; };
    std::fill(states, states + n, 0);
    const long long h = ccdH;
    if (pan) {
        apply(0, 125 / bin - 1, set1);
        apply(n - 83 / bin, n - 1, set1);
    } else {
        apply(2 * h - 41 / bin, 2 * h - 1, set1);
        apply(n - 2 * h, n - 2 * h + 41 / bin - 1, set1);
    }
    // Bands of 140 rows around the CCD boundaries: the first two (four at binning 1) rows are
    // marked, the rest are not image rows.
    const int marked = bin == 1 ? 4 : 2;
    // Pan has one such boundary at ccdH, ceph has two at ccdH and 3 * ccdH. With ccdH 1542 and
    // binning 1, rows 1472 to 1475 get the boundary bit and stay image rows, while 1476 to 1611
    // drop out.
    for (int k = 0; k < (pan ? 1 : 2); ++k) {
        const long long c = h + 2 * k * h;
        apply(c - 70, c - 70 + marked - 1, [](int& s) { s |= ROWSTATE_BOUNDARY; });
        apply(c - 70 + marked, c + 69, [](int& s) { s |= ROWSTATE_NOT_IMAGE; });
    }
    for (int y = 0; y < n; ++y) {
        const bool image = (states[y] & ROWSTATE_NOT_IMAGE) == 0;
        // 0 is also the place of the first image row, so only states tells the two apart.
        if (rowMap)
            rowMap[y] = image ? count : 0;
        if (image) {
            if (imageRows)
                imageRows[count] = y;
            ++count;
        }
    }
    return 0;
}

int copyPreviewColBasic(const imgt::ImageT2<unsigned short>& raw, imgt::ImageT2<unsigned short>& preview,
                        int srcCol, int dstCol, int bin, int gap, bool ceph)
{
    if (srcCol < 0 || srcCol >= raw.w())
        return -2;
    const int pw = preview.w();
    const int lowerCol = srcCol - 210;
    // A negative lowerCol passes this check; the loop handles it after the upper pair is written.
    if (ceph ? (dstCol < 0 || dstCol >= pw || lowerCol >= pw) : srcCol >= pw)
        return -3;

    bin = detail::checkedBin(bin);
    const int L = 1536 / bin;
    const int G = std::max(gap, 0) + 6;
    const int block = L + G;
    const int s = ceph ? 2 : (bin == 2 ? 2 : (bin == 3 ? 3 : 0));
    // With binning 1 and no gap, L is 1536 and G is 6: row 1535 keeps its place, rows 1536 to 1547
    // give -1 and row 1548 becomes 1536.
    auto mapRow = [L, G](int y) { return y < L ? y : (y < L + 2 * G ? -1 : y - 2 * G); };

    const std::size_t rawStride = raw.dataRowLength();
    const std::size_t pvStride = preview.dataRowLength();
    const unsigned short* in = raw.origin() + srcCol;
    unsigned short* out = preview.origin();
    const int rawH = raw.h();
    const int pvH = preview.h();
    int lastCol = ceph ? dstCol : srcCol;
    int statusCcd = -1;
    int shift = 0;
    for (int y = 0; y < rawH; ++y) {
        int py;
        int col;
        if (!ceph) {
            py = mapRow(y);
            col = srcCol;
        } else if (y < 2 * block) {
            py = mapRow(y);
            col = dstCol;
        } else {
            const int m = mapRow(y - 2 * block);
            // The first 90 mapped rows of the lower pair are left out; row 90 lands at 2 * L,
            // directly below the upper pair.
            if (m <= 89)
                continue;
            py = m + 2 * L - 90;
            col = lowerCol;
            if (col < 0) {
                VLOG(LS_WARN, "Mapping (%d, %d)-> (%d, %d) invalid.", srcCol, col, y, py);
                return 0;
            }
        }
        if (py < 0 || py >= pvH)
            continue;
        const int ccd = (ceph ? 3 : 1) - y / block;
        if (ccd != statusCcd) {
            statusCcd = ccd;
            shift = getstatuspixel(raw, srcCol, ccd, block) & STATUS_VALUE_SHIFT;
        }
        // Widened to 32 bits so that a shift of up to 3 loses no high bits. In ceph, raw 3000 with
        // shift 1 becomes 6000, then 1500 after s = 2.
        const std::uint32_t v = (static_cast<std::uint32_t>(in[static_cast<std::size_t>(y) * rawStride]) << shift) >> s;
        out[static_cast<std::size_t>(py) * pvStride + static_cast<std::size_t>(col)] =
            static_cast<unsigned short>(std::min<std::uint32_t>(v, 4095));
        lastCol = col;
    }
    for (int py = std::max(rawH, 0); py < pvH; ++py)
        out[static_cast<std::size_t>(py) * pvStride + static_cast<std::size_t>(lastCol)] = 0;
    return 0;
}

int getSensorMax(int bin)
{
    return bin >= 1 && bin <= 4 ? 16383 * bin * bin : 0;
}

} // namespace vexil::sensor::z4
