#pragma once
// The line sensor's word stream and the raw images the devices build from it, for tests of the
// decoder, the exposure geometry and the calibration.
//
// Stream: n CCDs (2 or 4), g = sensorLen / n words per CCD and column; word k of a column belongs to
// CCD k mod n. Every CCD ends its part with its column index (word g - 6), its status word (g - 4)
// and a zero (g - 1); all other words are non-zero.
//
//   LineStreamBuilder s(2, 40);
//   s.column(1).column(2, STATUS_XRAY);                       // good columns
//   StreamColumn bad{3}; bad.identity = {2, 3}; s.add(bad);   // CCD 2 reports identity 3
//   for (unsigned short w : s.words()) stream.pushPixel(w);
//
// Raw image: column index c goes to image column W - c, column-buffer word j to row
// sensorLen - 1 - j, as the devices write the decoder's columns.
//
//   RawImageBuilder raw(100, 40, 2);
//   raw.setStatus(90, 99, STATUS_CALSEQ);                     // image columns 90 .. 99
//   raw.image().fill(1000, imgt::Rect(...));                  // pixels; status words stay
#include <functional>
#include <utility>
#include <vector>

#include "imgt/imageT2.h"

namespace vexil::test {

// Identity the status word of CCD i carries in a good column: 1, 2 (two CCDs), 1, 2, 4, 5 (four).
int lineSensorIdentity(int ccd);

// One column of the stream, good unless a fault is set.
struct StreamColumn {
    int index = 1;                  // column index word (all CCDs)
    unsigned short status = 0;      // status bits of every CCD besides the identity (x-ray, calseq, shift ...)
    std::vector<unsigned short> ccdStatus; // per CCD, replaces status when given
    std::pair<int, int> identity{-1, 0};   // {ccd, identity}: that CCD reports this identity
    std::pair<int, int> indexOf{-1, 0};    // {ccd, index}: that CCD reports this column index
    int lengthDelta = 0;            // words added (> 0) or left out (< 0) at the column's start
    int zeros = -1;                 // zero words ending the column (-1: the CCD count)
};

class LineStreamBuilder {
public:
    // Pixel word of a column: (column index, ccd, word number within the CCD); a 0 becomes 1.
    using PixelFn = std::function<unsigned short(int index, int ccd, int word)>;

    LineStreamBuilder(int ccdCount, int sensorLen);

    int ccdCount() const { return m_n; }
    int sensorLen() const { return m_len; }
    int wordsPerCcd() const { return m_len / m_n; }

    LineStreamBuilder& pixels(PixelFn fn);
    LineStreamBuilder& add(const StreamColumn& col);
    LineStreamBuilder& column(int index, unsigned short status = 0);
    // Columns first .. first + count - 1.
    LineStreamBuilder& columns(int first, int count, unsigned short status = 0);
    LineStreamBuilder& zeros(int count);
    LineStreamBuilder& word(unsigned short w);

    const std::vector<unsigned short>& words() const { return m_words; }
    // The words as the devices receive them: two bytes each, high byte first.
    std::vector<unsigned char> bytes() const;
    // A good column as the decoder's column buffer holds it (CCD blocks, odd CCDs reversed).
    std::vector<unsigned short> decoded(const StreamColumn& col) const;
    std::vector<unsigned short> decoded(int index, unsigned short status = 0) const;

private:
    // The column's words in stream order, delimiter included.
    std::vector<unsigned short> columnWords(const StreamColumn& col) const;

    int m_n;
    int m_len;
    PixelFn m_pixel;
    std::vector<unsigned short> m_words;
};

class RawImageBuilder {
public:
    RawImageBuilder(int width, int sensorLen, int ccdCount);

    int ccdH() const { return m_len / m_n; }
    // Writes a decoded column (sensorLen words) with column index c (1 ..): image column W - c.
    RawImageBuilder& placeColumn(int c, const std::vector<unsigned short>& column);
    // Status words of all CCDs in image columns x0 .. x1: bits plus each CCD's identity.
    RawImageBuilder& setStatus(int x0, int x1, unsigned short bits);
    // Raw row of CCD ccd's word w (0 .. g - 1) in this layout.
    int rowOf(int ccd, int word) const;

    imgt::ImageT2<unsigned short>& image() { return m_img; }

private:
    int m_n;
    int m_len;
    imgt::ImageT2<unsigned short> m_img;
};

} // namespace vexil::test
