/*
 * Converts calibration data between stored form and values: metadata text into MetaData, and
 * 16-bit words to and from little-endian bytes. readMetaData fetches its keys through textOf or
 * valueOf, which fall back to a default when the read fails, and parseLineList splits the two line
 * lists. The word functions work on buffers the caller owns and sizes, and no state is kept
 * between calls.
 */
#include "vhc/calibFiles.h"

#include <climits>
#include <cmath>
#include <cstdlib>

#include "rwini/iniTyped.h"
#include "utils/strings.h"

namespace vexil::vhc::calib {

namespace {

const std::string kGroup = "DATA";

// Text of a key as written; a quoted value without its quotes. def when missing or undecodable.
std::string textOf(const rwini::IniTyped<char>& doc, const char* key, const std::string& def)
{
    // The raw text is fetched first so that an unquoted list comes back as written; a leading
    // quote sends the key through the decoding get instead.
    const std::string none;
    rwini::Rc rc = rwini::Ok;
    std::string text = doc.getData(kGroup, key, none, rc);
    if (rc != rwini::Ok)
        return def;
    utils::trim(text);
    if (!text.empty() && text[0] == '"') {
        rwini::Rc q = rwini::Ok;
        text = doc.get<std::string>(kGroup, key, std::string(), q);
        if (q != rwini::Ok)
            return def;
    }
    return text;
}

template <typename V>
V valueOf(const rwini::IniTyped<char>& doc, const char* key, const V& def)
{
    rwini::Rc rc = rwini::Ok;
    const V v = doc.get<V>(kGroup, key, def, rc);
    return rc == rwini::Ok ? v : def;
}

} // namespace

std::string metaCalToFileText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In ";;:" the first ';' is copied, because its neighbour is another ';', and the second
        // one together with the ':' becomes CR LF.
        if (text[i] == ';' && i + 1 < text.size() && text[i + 1] == ':') {
            out += "\r\n";
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<int> parseLineList(const std::string& text)
{
    std::vector<int> out;
    std::size_t pos = 0;
    // The hyphen is a plain separator, so it neither spans a range nor makes a number negative:
    // "-3" gives 3.
    static const char* const kSeparators = " ,.-";
    while ((pos = text.find_first_not_of(kSeparators, pos)) != std::string::npos) {
        const std::size_t end = text.find_first_of(kSeparators, pos);
        const std::string token = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        out.push_back(std::atoi(token.c_str()));
        pos = end;
    }
    return out;
}

int MetaData::gainAvg() const
{
    // value + 0.5 truncated, as the file's readers have always rounded.
    const double r = gainMean + 0.5;
    // NaN would pass both range tests below, and casting it or an out-of-range double to int is
    // undefined, so these cases leave first.
    if (std::isnan(r))
        return 0;
    if (r >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (r <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(r);
}

imgt::Rect MetaData::borders() const
{
    // Widened before subtracting, since edges from the file can lie further apart than an int
    // holds; left 0 and right -1 give width 0.
    const long long w = static_cast<long long>(right) - left + 1;
    const long long h = static_cast<long long>(bottom) - top + 1;
    auto clampInt = [](long long v) { return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v); };
    return imgt::Rect(left, top, clampInt(w), clampInt(h));
}

MetaData readMetaData(const rwini::IniTyped<char>& doc, int defWidth, int defHeight)
{
    MetaData m;
    m.gainMean = valueOf<double>(doc, "gainMean", 400.0);
    m.rows = parseLineList(textOf(doc, "rowsToRemove", std::string()));
    m.cols = parseLineList(textOf(doc, "colsToRemove", std::string()));
    m.rawWidth = valueOf<int>(doc, "raw_width", defWidth);
    m.rawHeight = valueOf<int>(doc, "raw_height", defHeight);
    m.left = valueOf<int>(doc, "borders_left", 0);
    m.top = valueOf<int>(doc, "borders_top", 0);
    // The default follows the raw width just read, so that key has to be read first; INT_MIN is
    // kept because subtracting 1 would overflow.
    m.right = valueOf<int>(doc, "borders_right", m.rawWidth == INT_MIN ? INT_MIN : m.rawWidth - 1);
    m.bottom = valueOf<int>(doc, "borders_bottom", m.rawHeight == INT_MIN ? INT_MIN : m.rawHeight - 1);
    m.stripeCorrection = valueOf<bool>(doc, "DweStrCor", false);
    return m;
}

std::size_t readWords(std::FILE* f, unsigned short* dst, std::size_t n)
{
    if (!f || !dst)
        return 0;
    // One read into the destination, then each byte pair put in the machine's order.
    const std::size_t got = std::fread(dst, sizeof(unsigned short), n, f);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(dst);
    const unsigned short probe = 1;
    // A 1 at the lowest address means the machine is little-endian and the words already stand
    // right. Otherwise each word is rebuilt in place, both its bytes being read before it is
    // overwritten.
    if (*reinterpret_cast<const unsigned char*>(&probe) != 1) {
        for (std::size_t i = 0; i < got; ++i)
            dst[i] = static_cast<unsigned short>(b[2 * i] | (b[2 * i + 1] << 8));
    }
    return got;
}

std::string wordsToBytes(const unsigned short* words, std::size_t n)
{
    std::string bytes(2 * n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        bytes[2 * i] = static_cast<char>(words[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(words[i] >> 8);
    }
    return bytes;
}

void splitGainWords(const unsigned short* words, std::size_t n, unsigned short* gain, unsigned char* bad)
{
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned short w = words[i];
        // 0x8123 gives flag 1 and gain 0x123; bits 12 to 14 are dropped.
        bad[i] = static_cast<unsigned char>(w >> 15);
        gain[i] = static_cast<unsigned short>(w & 0x0FFF);
    }
}

double darkMean(const unsigned short* words, std::size_t n)
{
    if (n == 0)
        return 0;
    unsigned long long sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += words[i];
    const double mean = static_cast<double>(sum) / static_cast<double>(n);
    return mean > 4095 ? 0 : mean;
}

int ageInDays(const std::tm& file, const std::tm& now)
{
    // 31 December to 1 January gives (1 - 31) + 30 * ((0 - 11) + 12) = 0 days.
    return (now.tm_mday - file.tm_mday) + 30 * ((now.tm_mon - file.tm_mon) + 12 * (now.tm_year - file.tm_year));
}

} // namespace vexil::vhc::calib
