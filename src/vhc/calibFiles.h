#pragma once
// The intraoral sensor's calibration files as bytes and text: the metadata text the control box
// sends, the "DATA" group of the metadata file "<serial>meta.cal", and the 16-bit word files (the
// gain map "<serial>.cal", whose words carry a bad-pixel flag in bit 15 and the gain in bits 0-11,
// and the dark frame "<serial>.dark"), little-endian, row by row, without a header.
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "imgt/rect.h"

namespace rwini {
template <typename T>
class IniTyped;
}

namespace vexil::vhc::calib {

// The box's metadata text as the file's content: each ";:" becomes CR LF; a lone ';' or ':' stays.
std::string metaCalToFileText(const std::string& text);

// Line numbers of a rowsToRemove or colsToRemove value, in text order: tokens separated by blanks,
// commas, points or hyphens, each read as atoi reads it ("5,7-9" gives 5, 7, 9).
std::vector<int> parseLineList(const std::string& text);

// The "DATA" group of a metadata file.
struct MetaData {
    double gainMean = 400;
    std::vector<int> rows;
    std::vector<int> cols;
    int rawWidth = 0;
    int rawHeight = 0;
    int left = 0;
    int top = 0;
    int right = -1;
    int bottom = -1;
    bool stripeCorrection = false;

    // gainMean rounded (value + 0.5, truncated), within the int range.
    int gainAvg() const;
    // x left, y top, width right - left + 1, height bottom - top + 1.
    imgt::Rect borders() const;
};

// Reads the group; a missing key or one whose text does not decode takes its default (the raw size
// defWidth x defHeight, right and bottom edges at the raw size - 1).
MetaData readMetaData(const rwini::IniTyped<char>& doc, int defWidth, int defHeight);

// Reads up to n little-endian words; the number of whole words read.
std::size_t readWords(std::FILE* f, unsigned short* dst, std::size_t n);
// The bytes of n words, little-endian.
std::string wordsToBytes(const unsigned short* words, std::size_t n);
// Gain-file words to gains (bits 0-11) and bad-pixel flags (bit 15: 1, else 0).
void splitGainWords(const unsigned short* words, std::size_t n, unsigned short* gain, unsigned char* bad);
// Mean of n words; 0 for none, and 0 when the mean is above 4095.
double darkMean(const unsigned short* words, std::size_t n);
// Days from file to now by calendar fields, months counted as 30 days.
int ageInDays(const std::tm& file, const std::tm& now);

} // namespace vexil::vhc::calib
