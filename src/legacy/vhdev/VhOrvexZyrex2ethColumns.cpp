// The current unit's line-sensor device: finished columns written into the raw image and the preview
// in blocks while the packet loop runs.
#include <algorithm>
#include <cstring>
#include <new>

#include "core/LogFile.h"
#include "legacy/vhdev/ColumnBlock.h"
#include "legacy/vhdev/ColumnTranspose.h"
#include "legacy/vhdev/VhOrvexZyrex2eth.h"
#include "sensor/z4/imgStream.h"

namespace vexil {

namespace vhdev {

namespace {

// Rows [y0, y1) of the block's k columns into the image rows, and their values / 4 into the preview
// when there is one.
void writeRows(const unsigned short* block, std::size_t h, int k, std::size_t y0, std::size_t y1, unsigned short* raw,
               unsigned short* preview, std::size_t w)
{
    for (std::size_t y = y0; y < y1; ++y) {
        unsigned short* row = raw + y * w;
        for (int j = 0; j < k; ++j)
            row[j] = block[static_cast<std::size_t>(k - 1 - j) * h + y];
        if (preview) {
            unsigned short* p = preview + y * w;
            for (int j = 0; j < k; ++j)
                p[j] = static_cast<unsigned short>(row[j] >> 2);
        }
    }
}

} // namespace

// Each row of the image holds one value of every column: the columns are transposed in tiles of
// 8 x 8 instead of read one value a column per row.
void writeColumnBlock(const unsigned short* block, std::size_t h, int k, unsigned short* raw, unsigned short* preview,
                std::size_t w)
{
    std::size_t y = 0;
#if defined(__SSE2__)
    const int k8 = k / 8 * 8;
    const std::size_t span = static_cast<std::size_t>(k) * sizeof(unsigned short);
    for (; y + 8 <= h; y += 8) {
        // The next eight rows' parts are fetched for writing while these are written: the image rows
        // lie far apart and are rarely in the cache.
        if (y + 16 <= h)
            for (std::size_t r = y + 8; r < y + 16; ++r) {
                const char* a = reinterpret_cast<const char*>(raw + r * w);
                const char* b = preview ? reinterpret_cast<const char*>(preview + r * w) : nullptr;
                for (std::size_t o = 0; o < span + 63; o += 64) {
                    const std::size_t at = std::min(o, span - 1);
                    __builtin_prefetch(a + at, 1);
                    if (b)
                        __builtin_prefetch(b + at, 1);
                }
            }
        for (int j = 0; j < k8; j += 8) {
            const std::size_t at = y * w + static_cast<std::size_t>(j);
            transposeColumns8(block + static_cast<std::size_t>(k - 1 - j) * h + y, -static_cast<std::ptrdiff_t>(h),
                              raw + at, preview ? preview + at : nullptr, static_cast<std::ptrdiff_t>(w), 2);
        }
        // The columns left of the last whole tile.
        for (std::size_t t = y; t < y + 8; ++t) {
            unsigned short* row = raw + t * w;
            for (int j = k8; j < k; ++j)
                row[j] = block[static_cast<std::size_t>(k - 1 - j) * h + t];
            if (preview)
                for (int j = k8; j < k; ++j)
                    preview[t * w + static_cast<std::size_t>(j)] = static_cast<unsigned short>(row[j] >> 2);
        }
    }
#endif
    writeRows(block, h, k, y, h, raw, preview, w);
}

} // namespace vhdev

unsigned short* CVhOrvexZyrex2eth::blockSlot(int x, int previewX)
{
    if (!m_blockColumns)
        return nullptr;
    const int H = m_raw_height;
    if (m_blockCount > 0 && (m_blockCount == COLUMN_BLOCK || x != m_blockX[m_blockCount - 1] - 1))
        flushColumns();
    if (H < 1)
        return nullptr;
    const std::size_t need = static_cast<std::size_t>(COLUMN_BLOCK) * static_cast<std::size_t>(H);
    if (m_columnBlock.size() < need) {
        try {
            m_columnBlock.resize(need);
        } catch (const std::bad_alloc&) {
            // Columns then go in one at a time.
            m_columnBlock.clear();
            return nullptr;
        }
    }
    m_blockX[m_blockCount] = x;
    m_blockPreviewX[m_blockCount] = previewX;
    return m_columnBlock.data() + static_cast<std::size_t>(m_blockCount) * static_cast<std::size_t>(H);
}

void CVhOrvexZyrex2eth::commitBlockColumn()
{
    m_blockCounter[m_blockCount] = m_col_counter;
    ++m_blockCount;
}

int CVhOrvexZyrex2eth::olderColumn(unsigned short* v, const unsigned short* column) const
{
    const int H = m_raw_height;
    const int C = m_no_ccds;
    const int N = m_ccd_total_pixels;
    const int Pp = m_ccd_prescan_pixels;
    for (int y = 0; y < H; ++y)
        v[y] = column[H - 1 - y];
    int s = 0;
    for (int i = 0; i < C; ++i) {
        s = static_cast<int16_t>(v[(i + 1) * N - 2]);
        if (s < 0)
            for (int j = Pp; j < N - Pp; ++j)
                v[i * N + j] = column[j + (C - 1 - i) * N];
    }
    return s;
}

unsigned short CVhOrvexZyrex2eth::rawStatus(int x) const
{
    const int H = m_raw_height;
    for (int j = 0; j < m_blockCount; ++j) {
        if (m_blockX[j] != x)
            continue;
        const imgt::ImageT2<unsigned short> column(
            const_cast<unsigned short*>(m_columnBlock.data()) + static_cast<std::size_t>(j) * H, 1UL,
            static_cast<unsigned long>(H), imgt::ByReference);
        return sensor::z4::getstatuspixel(column, 0, 0, m_ccd_total_pixels);
    }
    return sensor::z4::getstatuspixel(rawView(), x, 0, m_ccd_total_pixels);
}

void CVhOrvexZyrex2eth::flushColumns()
{
    const int k = m_blockCount;
    if (k == 0)
        return;
    m_blockCount = 0;
    const int W = m_raw_width;
    const int H = m_raw_height;
    const std::size_t w = static_cast<std::size_t>(W);
    const int x0 = m_blockX[k - 1]; // the leftmost: columns come from the right
    if (!m_pRawImage || H < 1 || x0 < 0 || m_blockX[0] >= W)
        return;
    const unsigned short* block = m_columnBlock.data();
    const std::size_t h = static_cast<std::size_t>(H);
    // The uncalibrated preview is the raw value / 4 of the same columns, for every device: it is
    // written in the same sweep.
    bool plain = m_bCalibrationOn == 0 && m_pImage;
    for (int j = 0; j < k && plain; ++j)
        plain = m_blockPreviewX[j] == m_blockX[j];
    lockWriteImage();
    vhdev::writeColumnBlock(block, h, k, m_pRawImage + x0, plain ? m_pImage + x0 : nullptr, w);
    unlockWriteImage();
    if (plain) {
        if (isZyrex4())
            m_progress = static_cast<short>(W - x0);
        return;
    }
    // Each column's own preview copy, seeing the column counter it had.
    const int64_t counter = m_col_counter;
    struct Restore {
        int64_t& c;
        int64_t v;
        ~Restore() { c = v; }
    } restore{m_col_counter, counter};
    for (int j = 0; j < k; ++j) {
        m_col_counter = m_blockCounter[j];
        if (isZyrex4()) {
            int p = 0;
            copy_preview_col(m_blockPreviewX[j], &p);
            m_progress = static_cast<short>(p);
        } else {
            copy_preview_col(m_blockPreviewX[j], nullptr);
        }
    }
}

} // namespace vexil
