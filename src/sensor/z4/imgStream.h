#pragma once
// Decoder of the line sensor's word stream: column after column, each column the interleaved words
// of all CCDs, six bookkeeping words per CCD at its end (column index, status word, delimiter zero).
// pushPixel takes one word at a time and hands back complete, checked columns with the CCD
// interleaving undone. Every irregularity of the stream is counted and logged (with a print limit)
// and never stops decoding: the next non-zero word starts a new column.
//
// Raw image layout the line-sensor devices build from the decoded columns: the column with index c
// goes to image column W - c, column-buffer word j to row sensorLen - 1 - j. CCD n - 1 then holds the
// top block of rows and CCD 0 the bottom one; an even CCD has its bookkeeping in the top six rows of
// its block (status word at block row 3), an odd CCD in the bottom six (status word at block row
// ccdH - 4).
#include <cstdint>
#include <vector>

#include "sensor/z4/ringbuf.h"

namespace imgt {
template <typename T>
class ImageT2;
}

namespace vexil::sensor::z4 {

// Status word bits of a CCD.
enum StatusBits : unsigned short {
    STATUS_VALUE_SHIFT = 0x0003, // the CCD's pixels of the column scale by 2^shift
    STATUS_PHASE = 0x000c,
    STATUS_CCDID = 0x0070,       // identity: 1, 2 (two CCDs) or 1, 2, 4, 5 (four CCDs)
    STATUS_CALSEQ = 0x0200,      // the column belongs to a calibration sequence
    STATUS_XRAY = 0x0400,        // x-ray on during the column
};
inline constexpr int kStatusCcdIdShift = 4;

// Calibration-sequence phase (0 .. 3) of a status word.
inline int statusPhase(unsigned short status)
{
    return (status & STATUS_PHASE) >> 2;
}

class ImgStream {
public:
    enum ReadState : int {
        READSTATE_INIT = 0,
        READSTATE_IMGDATA = 1,
        READSTATE_ZEROS = 2,
        READSTATE_WAITING_IMGDATA = 3,
    };

    // The ten error counters, in the order printErrs prints them.
    struct Errors {
        int ccdid = 0;
        int colidxMismatch = 0;
        int colidxTooSmall = 0;
        int colidxMissing = 0;
        int brokenDelimiter = 0;
        int excessPixels = 0;
        int missingPixels = 0;
        int invCols = 0;
        int makeErr = 0;
        int extraZeros = 0;
    };

    ImgStream();
    ImgStream(int sensorLen, int capColN, int ccdCount);
    ImgStream(const ImgStream&) = delete;
    ImgStream& operator=(const ImgStream&) = delete;
    ~ImgStream();

    // Starts a new capture: words per column (bookkeeping and delimiter included), columns the ring
    // keeps, CCD count. 0; -1 when the ring cannot be had (also for sizes outside the int range),
    // -2 when the column buffer cannot be had.
    int init(int sensorLen, int capColN, int ccdCount);

    // Feeds one word. The column index (>= 1) when this word completed a valid column, whose words
    // are then in sensorRow(); 0 otherwise; -1 for an invalid read state.
    int pushPixel(unsigned short word)
    {
        m_buf.push(word);
        ++m_wordCount;
        if (m_readState == READSTATE_IMGDATA && word != 0)
            return 0;
        return pushSlow(word);
    }

    // The same as pushPixel for each word of a run, up to and including the word that completes a
    // column; consumed tells how many words were taken. Runs of image words go into the ring as
    // blocks, which keeps whole captures close to memory speed. Returns the result of the last word.
    int pushPixels(const unsigned short* words, int count, int& consumed);

    bool isErrs() const;
    // The counters as "\nccdid:\t%d\n...extraZeros:\t%d.\n", at most size bytes; 0.
    int printErrs(char* buf, int size) const;

    int sensorLen() const { return m_sensorLen; }
    int capColN() const { return m_capColN; }
    int ccdCount() const { return m_ccdCount; }
    int readState() const { return m_readState; }
    // The last good column: ccdCount blocks of sensorLen / ccdCount words, block c for CCD c, even
    // CCDs in arrival order, odd ones reversed. Null when init allocated none.
    const unsigned short* sensorRow() const { return m_sensorRow; }
    const Ringbuf<unsigned short>& ring() const { return m_buf; }
    const std::vector<int>& missingCols() const { return m_missingCols; }
    int lastColIdx() const { return m_lastColIdx; }
    std::uint32_t wordCount() const { return m_wordCount; }
    const Errors& errors() const { return m_errs; }

private:
    int pushSlow(unsigned short word);
    // State changes of the decoder table.
    void startColumn();
    void waitForData();
    int completeColumn();
    bool validateColumn();
    int makeimgCol(int& colIdx);
    // Counts one error of a print-limited kind; true when its detailed message is still due.
    bool countLimited(int& counter, const char* name);

    int m_readState = READSTATE_INIT;
    int m_sensorLen = 0;
    unsigned short* m_sensorRow = nullptr;
    int m_capColN = 0;
    int m_ccdCount = 0;
    std::uint32_t m_wordCount = 0;
    std::uint32_t m_colStartPos = 0;
    int m_zeroCount = 0;
    Ringbuf<unsigned short> m_buf;
    int m_lastColIdx = 0;
    std::vector<int> m_missingCols;
    Errors m_errs;
};

// Status word of CCD ccd in image column x of a raw image with ccdH rows per CCD; 0 when that
// pixel lies outside the image (or ccdH is not positive).
unsigned short getstatuspixel(const imgt::ImageT2<unsigned short>& img, int x, int ccd, int ccdH);
// Whether raw row row is not one of the last tail words of its CCD (ccdH rows per CCD); false for a
// ccdH that is not positive.
bool isImageRow(int row, int ccdH, int tail);

} // namespace vexil::sensor::z4
