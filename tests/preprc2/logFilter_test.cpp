/*
 * Checks the logarithmic mapping of pixel values onto a target maximum, the refusal of shallow
 * images, and the files written at debug level 2. The source range comes from the image's
 * pixelMax, which the filter replaces with the target after a successful run. The dump test needs
 * the images directory and the ini in place before process is called, then reads back the files
 * found through tempFileNames and the lookup table.
 */
#include "preprc2/logFilter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/logBase.h"
#include "support/LogCapture.h"
#include "support/LogLines.h"

using namespace vexil::preprc2;
using Image = imgt::ImageT2<unsigned short>;
namespace fs = std::filesystem;

namespace {

LogFilter enabledFilter(vexil::LogBase* log, unsigned short tgtMax)
{
    LogFilter f(log);
    f.setEnabled(true);
    f.setTgtMax(tgtMax);
    f.shift = 20;
    return f;
}

// fromEnd 0 selects the last line. The text must hold more than fromEnd lines, since the index is
// not checked.
std::string lastLine(const std::string& text, int fromEnd)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines[lines.size() - 1 - static_cast<std::size_t>(fromEnd)];
}

class LogFilterTest : public vexil::test::EnvTempDirTest {};

} // namespace

TEST(LogFilter, MapsTheImageDepthOntoTheTarget)
{
    vexil::LogStrStream log;
    const LogFilter f = enabledFilter(&log, 65535);
    Image img(4, 1);
    const unsigned short in[] = {0, 1000, 4095, 5000};
    for (std::size_t i = 0; i < 4; ++i)
        img.at(i) = in[i];
    img.attrib().pixelMax = 4095;
    // The rectangle spans a single pixel, yet the expectations cover four, so the mapping is not
    // confined to it.
    MaskedImage<unsigned short> m(img, imgt::Rect(0, 0, 1, 1));
    ASSERT_EQ(f.process(m), ERRC_DONE);
    EXPECT_EQ(img.at(0), 0);
    // The formula is log((v + shift) / shift) / log((max + shift) / shift) * target, rounded. With
    // shift 20, 1000 becomes ln 51 / ln 205.75 * 65535, about 48374; 0 gives ln 1 = 0, and 5000 is
    // held at the target.
    EXPECT_EQ(img.at(1), static_cast<unsigned short>(std::log(1020.0 / 20) / std::log(4115.0 / 20) * 65535 + 0.5));
    EXPECT_EQ(img.at(2), 65535);
    EXPECT_EQ(img.at(3), 65535);
    EXPECT_EQ(img.attrib().pixelMax, 65535);

    // Fewer than 8 significant bits: refused, untouched.
    for (unsigned short pixelMax : {100, 0}) {
        Image small(2, 1, imgt::InitValue<unsigned short>(50, true));
        small.attrib().pixelMax = pixelMax;
        MaskedImage<unsigned short> ms(small);
        EXPECT_EQ(f.process(ms), ERRC_DEPTH);
        EXPECT_EQ(small.at(0), 50);
        EXPECT_EQ(small.attrib().pixelMax, pixelMax);
    }
    // pixelMax 100 takes 7 bits, whose full range is 127.
    EXPECT_EQ(vexil::test::countLogRecords(log.stream().str(), "ERR  ",
                                           "Unsupported src pixel depth: 7 -> input range: 127."),
              1);
    LogFilter off(&log);
    EXPECT_EQ(off.process(m), ERRC_DISABLED);
}

TEST_F(LogFilterTest, DumpsAndComparisonTables)
{
    const std::string images = dir().string() + "/images/";
    fs::create_directories(images);
    loadVexilIni("[PATHS]\nImagesDir = " + images + "\n");
    LogFilter f = enabledFilter(nullptr, 4095);
    f.setDebugLevel(2);
    // A fixed stamp makes the names predictable: tempFileNames lists them without the "T_" prefix
    // added below.
    f.setTempFileTimeStamp("T");
    Image img(8, 8, imgt::InitValue<unsigned short>(300, true));
    img.attrib().pixelMax = 4095;
    MaskedImage<unsigned short> m(img);
    ASSERT_EQ(f.process(m), ERRC_DONE);
    std::vector<std::string> names;
    f.tempFileNames(names);
    for (const std::string& n : names)
        EXPECT_TRUE(fs::exists(images + "T_" + n)) << n;

    std::ifstream in(images + "T__lut12_shift20-640.xls");
    const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(table.substr(0, table.find('\n')), "In\tShift20\tShift160\tShift320\tShift640\t");
    // The highest input reaches the target whatever the shift, so the columns agree here.
    EXPECT_EQ(lastLine(table, 0), "4095\t4095\t4095\t4095\t4095\t");
    // The table skips inputs: the row before 4095 is 4088.
    EXPECT_EQ(lastLine(table, 1).substr(0, 5), "4088\t");
    EXPECT_EQ(f.toStr(), "Logarithm: isEnabled: 1, tgtMax: 4095, debugLevel: 2, Config: shift: 20");
}
