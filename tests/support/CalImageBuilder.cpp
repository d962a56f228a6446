/*
 * Composes a synthetic line-sensor exposure, one image column per x and one block of rows per ccd.
 * The marking methods only edit per-column state (status word and slow flag), in call order, and
 * can be chained. build() then turns that state and the public settings, such as tdi, signal and
 * elOffsets, into pixels, so changes made afterwards show only after another build(). The two
 * functions at the end are ready-made exposures.
 */
#include "support/CalImageBuilder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "support/LineSensorStream.h"

namespace vexil::test {

namespace {
constexpr unsigned short kCalseq = 0x200;
constexpr unsigned short kXray = 0x400;
} // namespace

// A block holds 6 header rows, post offset rows and 1536 / bin active rows: with bin 3 and post 8
// that is 526, so two pan blocks take 1052 rows.
CalImageBuilder::CalImageBuilder(bool pan, int bin, int post, int width)
    : m_pan(pan), m_bin(bin), m_post(post), m_w(width), m_n(pan ? 2 : 4), m_ccdH(1536 / bin + 6 + post),
      m_status(static_cast<std::size_t>(width), 0), m_slow(static_cast<std::size_t>(width), 0)
{
    if (bin < 1 || width < 1 || post < 0)
        throw std::invalid_argument("CalImageBuilder: bad geometry");
}

// Blocks are stacked with ccd 0 last, and odd ones are mirrored, so that the headers of a pair
// touch. With two blocks of 526 rows, j = 0 is row 526 for ccd 0 and row 525 for ccd 1.
int CalImageBuilder::rowOf(int ccd, int j) const
{
    const int block = m_n - 1 - ccd;
    return ccd % 2 == 0 ? block * m_ccdH + j : (block + 1) * m_ccdH - 1 - j;
}

bool CalImageBuilder::isActive(int row) const
{
    const int ccd = ccdOfRow(row);
    const int boundary = rowOf(ccd, 0);
    // The distance from the block's row 0 equals j in both directions. In the 1052-row pan layout
    // this excludes rows 512 to 539.
    return std::abs(row - boundary) >= 6 + m_post;
}

// Lays four runs side by side from x0, with phases 3, 2, 1 and 0; only the second is slow. Columns
// outside the image are skipped but still counted: x0 = -10 with lead 50 leaves phase 3 on columns
// 0 to 39.
CalImageBuilder& CalImageBuilder::calseq(int x0, int lead, int slow, int mid, int norm)
{
    int x = x0;
    auto put = [&](int n, int phase, bool isSlow) {
        for (int i = 0; i < n; ++i, ++x) {
            if (x < 0 || x >= m_w)
                continue;
            // The old phase is cleared first, since OR alone would mix two phases where sequences
            // overlap. Other bits, such as kXray, survive.
            m_status[static_cast<std::size_t>(x)] =
                static_cast<unsigned short>((m_status[static_cast<std::size_t>(x)] & ~0x20c) | kCalseq | (phase << 2));
            m_slow[static_cast<std::size_t>(x)] = isSlow;
        }
    };
    put(lead, 3, false);
    put(slow, 2, true);
    put(mid, 1, false);
    put(norm, 0, false);
    return *this;
}

// Leaves the phase bits and the slow flag as they are, unlike calseq().
CalImageBuilder& CalImageBuilder::calseqBits(int x0, int x1)
{
    return status(x0, x1, kCalseq);
}

CalImageBuilder& CalImageBuilder::xray(int x0, int x1)
{
    return status(x0, x1, kXray);
}

// Both ends are inclusive and clipped to the image; bits are only added, never cleared.
CalImageBuilder& CalImageBuilder::status(int x0, int x1, unsigned short bits)
{
    for (int x = std::max(x0, 0); x <= std::min(x1, m_w - 1); ++x)
        m_status[static_cast<std::size_t>(x)] |= bits;
    return *this;
}

// A pan column is exposed unless it lies in a calibration sequence; otherwise the column needs the
// kXray bit. x must be inside the image.
bool CalImageBuilder::exposed(int x) const
{
    const unsigned short s = m_status[static_cast<std::size_t>(x)];
    return m_pan ? !(s & kCalseq) : (s & kXray) != 0;
}

CalImageBuilder& CalImageBuilder::build()
{
    const int h = height();
    m_img = imgt::ImageT2<unsigned short>(static_cast<unsigned long>(m_w), static_cast<unsigned long>(h),
                                          imgt::InitValue<unsigned short>(0, true));
    std::vector<double> dark(static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y)
        dark[static_cast<std::size_t>(y)] = darkOffset(y);
    // Rounds to nearest and keeps at least 1, so a computed pixel is never 0.
    auto clamp16 = [](double v) { return static_cast<unsigned short>(std::clamp(v + 0.5, 1.0, 65535.0)); };
    for (int x = 0; x < m_w; ++x) {
        const unsigned short s = m_status[static_cast<std::size_t>(x)];
        const bool inSeq = (s & kCalseq) != 0;
        // Slow is tested first because calseq() sets kCalseq on slow columns too. The tdi function
        // counts only outside sequences.
        const double t = m_slow[static_cast<std::size_t>(x)] ? tdiSlow : (inSeq || !tdi) ? tdiNormal : tdi(x);
        const bool lit = exposed(x);
        for (int ccd = 0; ccd < m_n; ++ccd) {
            // Offsets repeat when there are fewer than ccds; the list must not be empty, as its
            // size is the divisor.
            const double el = elOffsets[static_cast<std::size_t>(ccd) % elOffsets.size()];
            m_img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(rowOf(ccd, 0))) = 0;
            m_img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(rowOf(ccd, 1))) = 100;
            m_img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(rowOf(ccd, 2))) = 200;
            // The shift leaves bits 0 to 3 as s has them, including the phase in bits 2 and 3.
            m_img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(rowOf(ccd, 3))) =
                static_cast<unsigned short>(s | (lineSensorIdentity(ccd) << 4));
            m_img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(rowOf(ccd, 4))) = clamp16(t);
            // Runs from 1 to 60000 and starts over, so it fits 16 bits and is never 0.
            m_img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(rowOf(ccd, 5))) =
                static_cast<unsigned short>(x % 60000 + 1);
            for (int j = 6; j < 6 + m_post; ++j)
                m_img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(rowOf(ccd, j))) = clamp16(el);
        }
        for (int y = 0; y < h; ++y) {
            if (!isActive(y))
                continue;
            const double el = elOffsets[static_cast<std::size_t>(ccdOfRow(y)) % elOffsets.size()];
            double sig = 0;
            // A signal function also decides for unexposed columns, so it must return 0 there
            // itself.
            if (signal)
                sig = signal(x, y);
            else if (lit)
                sig = 2000.0 * (1.0 + 0.1 * std::sin(y / 37.0));
            m_img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                clamp16(1 + el + dark[static_cast<std::size_t>(y)] + darkK * t + sig);
        }
    }
    return *this;
}

// Sequences cover columns 500 to 699 and 1300 to 1499. The tdi curve peaks at 260 in column 1000,
// and row 300 drops to 60 % from column 900 on.
CalImageBuilder panExposure()
{
    CalImageBuilder b(true, 3, 8, 1500);
    b.calseq(1300, 50, 50, 50, 50).calseq(500, 50, 50, 50, 50);
    b.tdi = [](int x) { return 200.0 + 60.0 * std::exp(-std::pow((x - 1000) / 150.0, 2)); };
    b.signal = [&b](int x, int y) {
        if (!b.exposed(x))
            return 0.0;
        const double s = 2000.0 * (1.0 + 0.1 * std::sin(y / 37.0));
        return (y == 300 && x >= 900) ? 0.6 * s : s;
    };
    b.build();
    b.signal = nullptr; // it refers to this local builder
    return b;
}

// Columns 100 to 2000 are exposed. The phantom adds two areas at 40 % signal with slanted left
// edges: the first starts at column 395 in row 930 and at 505 in row 1149, and ends before column
// 900.
CalImageBuilder cephExposure(bool phantom)
{
    CalImageBuilder b(false, 3, 8, 2200);
    b.xray(100, 2000);
    const int w = b.width();
    b.signal = [&b, phantom, w](int x, int y) {
        if (!b.exposed(x))
            return 0.0;
        double s = 2000.0 * (1.0 + 0.05 * std::sin(y / 41.0));
        if (phantom) {
            if (y >= 930 && y < 1150 && x >= w - 1800 + 0.5 * (y - 940) && x < w - 1300)
                s *= 0.4;
            if (y >= 1210 && y < 1350 && x >= w - 2000 + 248 + 0.5 * (y - 1220) && x < w - 1150)
                s *= 0.4;
        }
        return s;
    };
    b.build();
    b.signal = nullptr; // it refers to this local builder
    return b;
}

} // namespace vexil::test
