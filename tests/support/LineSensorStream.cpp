/*
 * Builds made-up line-sensor data for tests: a word stream, the column expected from decoding it,
 * and raw images in the matching layout. columnWords lays out one column with the CCDs
 * interleaved; add alters its ends where asked and appends it to m_words, while decoded sorts the
 * same words into CCD blocks, so the stream and the expectation share one source. RawImageBuilder
 * works on an image that holds such decoded columns mirrored in both directions.
 */
#include "support/LineSensorStream.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace vexil::test {

namespace {

constexpr unsigned short kFiller = 0x5a5a; // the bookkeeping words nobody reads
constexpr unsigned short kExtra = 0x1234;  // words of an overlong column
constexpr unsigned short kIdMask = 0x0070;

// Replaces bits 4 to 6 and keeps the rest: bits 0x0001 with identity 3 give 0x0031. Identity bits
// already set in `bits` are dropped, and an identity above 7 loses its upper part.
unsigned short withIdentity(unsigned short bits, int identity)
{
    return static_cast<unsigned short>((bits & ~kIdMask) | ((identity << 4) & kIdMask));
}

} // namespace

int lineSensorIdentity(int ccd)
{
    // Leaves out 3, so a column that reports identity 3 is wrong for every CCD.
    return ccd < 2 ? ccd + 1 : ccd + 2;
}

LineStreamBuilder::LineStreamBuilder(int ccdCount, int sensorLen) : m_n(ccdCount), m_len(sensorLen)
{
    // The count is tested first, because the remainder and the division would otherwise divide by
    // zero. With 7 words a CCD has one pixel word left in front of the six that end its part.
    if (ccdCount < 1 || sensorLen % ccdCount != 0 || sensorLen / ccdCount < 7)
        throw std::invalid_argument("LineStreamBuilder: sensorLen must be a multiple of the CCD count, 7 words each");
    // Index, CCD and word number have different factors, so neighbouring words differ and a
    // misplaced one shows. Index 1, CCD 1, word 2 gives 100 + 97 + 1009 + 26 = 1232; with
    // non-negative arguments the result is never 0.
    m_pixel = [](int index, int ccd, int word) {
        return static_cast<unsigned short>(100 + ((index * 97 + ccd * 1009 + word * 13) % 60000));
    };
}

// Call this before adding columns: words already in the stream stay as they are, but decoded would
// compute them with the new function.
LineStreamBuilder& LineStreamBuilder::pixels(PixelFn fn)
{
    m_pixel = std::move(fn);
    return *this;
}

// Applies the status, identity and index faults of col; lengthDelta and zeros are left to add, so
// the result has m_len words whatever the fault.
std::vector<unsigned short> LineStreamBuilder::columnWords(const StreamColumn& col) const
{
    const int g = wordsPerCcd();
    std::vector<unsigned short> w(static_cast<std::size_t>(m_len));
    for (int k = 0; k < m_len; ++k) {
        // With two CCDs, k = 5 is word 2 of CCD 1.
        const int c = k % m_n;
        const int r = k / m_n;
        unsigned short v;
        if (r == g - 6) {
            v = static_cast<unsigned short>(col.indexOf.first == c ? col.indexOf.second : col.index);
        } else if (r == g - 4) {
            // A ccdStatus shorter than the CCD count covers the first CCDs only; the others take
            // the common status.
            const unsigned short bits = c < static_cast<int>(col.ccdStatus.size()) ? col.ccdStatus[static_cast<std::size_t>(c)]
                                                                                   : col.status;
            // The default first of -1 matches no CCD, so each gets its proper identity.
            v = withIdentity(bits, col.identity.first == c ? col.identity.second : lineSensorIdentity(c));
        } else if (r == g - 1) {
            v = 0;
        } else if (r > g - 6) {
            // Only words g - 5, g - 3 and g - 2 get here, since the branches above took the
            // others; this test must stay after them.
            v = kFiller;
        } else {
            v = m_pixel(col.index, c, r);
            if (v == 0)
                v = 1;
        }
        w[static_cast<std::size_t>(k)] = v;
    }
    return w;
}

LineStreamBuilder& LineStreamBuilder::add(const StreamColumn& col)
{
    std::vector<unsigned short> w = columnWords(col);
    // The column already ends in m_n zeros, so only the difference is cut or added: with four
    // CCDs, zeros = 1 drops three words and zeros = 6 adds two. A negative value changes nothing.
    if (col.zeros >= 0 && col.zeros < m_n)
        w.resize(w.size() - static_cast<std::size_t>(m_n - col.zeros));
    else if (col.zeros > m_n)
        w.insert(w.end(), static_cast<std::size_t>(col.zeros - m_n), 0);
    // Comes after the end is settled: shortening the start first could leave fewer words than the
    // resize takes off. The erase is capped at the column's size, so a large negative delta leaves
    // it empty.
    if (col.lengthDelta > 0)
        w.insert(w.begin(), static_cast<std::size_t>(col.lengthDelta), kExtra);
    else if (col.lengthDelta < 0)
        w.erase(w.begin(), w.begin() + std::min<std::ptrdiff_t>(-col.lengthDelta, static_cast<std::ptrdiff_t>(w.size())));
    m_words.insert(m_words.end(), w.begin(), w.end());
    return *this;
}

LineStreamBuilder& LineStreamBuilder::column(int index, unsigned short status)
{
    StreamColumn c;
    c.index = index;
    c.status = status;
    return add(c);
}

LineStreamBuilder& LineStreamBuilder::columns(int first, int count, unsigned short status)
{
    m_words.reserve(m_words.size() + static_cast<std::size_t>(count) * static_cast<std::size_t>(m_len));
    for (int i = 0; i < count; ++i)
        column(first + i, status);
    return *this;
}

LineStreamBuilder& LineStreamBuilder::zeros(int count)
{
    m_words.insert(m_words.end(), static_cast<std::size_t>(count), 0);
    return *this;
}

LineStreamBuilder& LineStreamBuilder::word(unsigned short w)
{
    m_words.push_back(w);
    return *this;
}

std::vector<unsigned char> LineStreamBuilder::bytes() const
{
    std::vector<unsigned char> b;
    b.reserve(m_words.size() * 2);
    for (unsigned short w : m_words) {
        b.push_back(static_cast<unsigned char>(w >> 8));
        b.push_back(static_cast<unsigned char>(w & 0xff));
    }
    return b;
}

// Shows identity, index and status faults, but ignores lengthDelta and zeros.
std::vector<unsigned short> LineStreamBuilder::decoded(const StreamColumn& col) const
{
    const std::vector<unsigned short> w = columnWords(col);
    const int g = wordsPerCcd();
    std::vector<unsigned short> out(static_cast<std::size_t>(m_len));
    for (int k = 0; k < m_len; ++k) {
        const int c = k % m_n;
        const int r = k / m_n;
        // Even CCDs run upwards and odd ones downwards from the end of their block. With g = 20,
        // word 2 of CCD 0 lands at 2 and word 2 of CCD 1 at 2 * 20 - 1 - 2 = 37.
        const int at = c % 2 == 0 ? c * g + r : (c + 1) * g - 1 - r;
        out[static_cast<std::size_t>(at)] = w[static_cast<std::size_t>(k)];
    }
    return out;
}

std::vector<unsigned short> LineStreamBuilder::decoded(int index, unsigned short status) const
{
    StreamColumn c;
    c.index = index;
    c.status = status;
    return decoded(c);
}

RawImageBuilder::RawImageBuilder(int width, int sensorLen, int ccdCount)
    : m_n(ccdCount), m_len(sensorLen),
      m_img(static_cast<unsigned long>(width), static_cast<unsigned long>(sensorLen),
            imgt::InitValue<unsigned short>(0, true))
{
    if (ccdCount < 1 || sensorLen % ccdCount != 0 || sensorLen / ccdCount < 7)
        throw std::invalid_argument("RawImageBuilder: sensorLen must be a multiple of the CCD count, 7 words each");
}

RawImageBuilder& RawImageBuilder::placeColumn(int c, const std::vector<unsigned short>& column)
{
    // c starts at 1, which is the last image column; 0 would lie one past it.
    const unsigned long x = static_cast<unsigned long>(m_img.w() - c);
    // A short column leaves the remaining rows untouched, and surplus words are ignored.
    for (int j = 0; j < m_len && j < static_cast<int>(column.size()); ++j)
        m_img.at(x, static_cast<unsigned long>(m_len - 1 - j)) = column[static_cast<std::size_t>(j)];
    return *this;
}

int RawImageBuilder::rowOf(int ccd, int word) const
{
    const int g = ccdH();
    // Same position as in LineStreamBuilder::decoded, then flipped as placeColumn does. For 40
    // words and two CCDs, word 16 of CCD 0 is in row 23 and that of CCD 1 in row 16.
    const int at = ccd % 2 == 0 ? ccd * g + word : (ccd + 1) * g - 1 - word;
    return m_len - 1 - at;
}

// Overwrites one row per CCD over x0 .. x1, both ends included; identity bits in `bits` give way
// to the CCD's own.
RawImageBuilder& RawImageBuilder::setStatus(int x0, int x1, unsigned short bits)
{
    for (int ccd = 0; ccd < m_n; ++ccd) {
        const unsigned long row = static_cast<unsigned long>(rowOf(ccd, ccdH() - 4));
        const unsigned short v = withIdentity(bits, lineSensorIdentity(ccd));
        for (int x = x0; x <= x1; ++x)
            m_img.at(static_cast<unsigned long>(x), row) = v;
    }
    return *this;
}

} // namespace vexil::test
