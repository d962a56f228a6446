/*
 * Pins what a preprocessing stage inherits from its base: the ini section per device and program,
 * bit depth arithmetic, dump file names and the text form. The first two groups need no stage
 * object; the others drive a minimal derived stage through its setters. In the dump test the order
 * matters: the images directory must exist and the ini naming it must be loaded before anything is
 * saved. Stamp, frame index and tag stay on the stage until they are replaced.
 */
#include "preprc/basefilter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ChainTestUtil.h"
#include "VhMessage.h"
#include "support/LogCapture.h"

using namespace vexil::preprc;
using vexil::test::vhMessage;
using Image = imgt::ImageT2<unsigned short>;
namespace fs = std::filesystem;

namespace {

// The smallest stage: only the base's behaviour.
class Stage : public BaseFilter {
public:
    using BaseFilter::BaseFilter;
    // Succeeds without reading an ini, so a test sets what it needs through the setters.
    int loadConfig(SensorDevType, int) override { return 0; }
    void tempFileNames(std::vector<std::string>& names) const override { names.push_back("_x.tif"); }
};

class BaseFilterTest : public vexil::test::EnvTempDirTest {};

} // namespace

TEST(BaseFilter, SectionsAndProgramTypes)
{
    // For type 1 the section suffix follows getProgType: 0 gives P, 1 gives B, 2 gives T and 3
    // gives C.
    const struct {
        int type;
        int prog;
        const char* section;
    } sections[] = {
        {0, 7, "WENDA"},         {1, 0, "ZYREX2_P"},    {1, 20, "ZYREX2_P"},   {1, 5, "ZYREX2_C"},
        {1, 98, "ZYREX2_T"},     {1, -1, "ZYREX2_T"},   {1, 99, "ZYREX2_P"},   {1, 100, "ZYREX2_C"},
        {1, 4000, "ZYREX2_B"},   {1, 4999, "ZYREX2_P"}, {1, 5500, "ZYREX2_T"}, {1, 6999, "ZYREX2_P"},
        {1, 7000, "ZYREX2_T"},   {2, 0, "<unknown devtype>"}, {3, 0, "DALLOW"}, {4, -1, "QUARN"},
        {9, 0, "<unknown devtype>"},
    };
    for (const auto& c : sections)
        EXPECT_STREQ(getSectionName(static_cast<SensorDevType>(c.type), c.prog), c.section) << c.type << "/" << c.prog;

    // Neighbouring programs can differ: 100 gives 3 while 101 gives 0.
    const std::pair<int, int> progTypes[] = {{0, 0}, {20, 0}, {4, 3}, {6, 3}, {50, 2}, {-3, 2}, {100, 3},
                                             {101, 0}, {4000, 1}, {5000, 2}, {6000, 0}, {9000, 2}};
    for (const auto& p : progTypes)
        EXPECT_EQ(getProgType(p.first), p.second) << p.first;
}

TEST(BaseFilter, BitDepths)
{
    EXPECT_EQ(BaseFilter::calcDepthMax(1), 1);
    EXPECT_EQ(BaseFilter::calcDepthMax(16), 65535);
    EXPECT_EQ(BaseFilter::calcDepthMax(30), (1 << 30) - 1);
    // A depth of 64 does not follow 2^n - 1 but gives 2^31 - 2, which still fits an int.
    EXPECT_EQ(BaseFilter::calcDepthMax(64), 2147483646);
    EXPECT_EQ(vhMessage([] { BaseFilter::calcDepthMax(0); }), "Invalid bitdepth: 0.");
    EXPECT_EQ(vhMessage([] { BaseFilter::calcDepthMax(65); }), "Invalid bitdepth: 65.");
    // The inverse rounds up to the bits needed: 4095 is 2^12 - 1 and gives 12, while 1000 lies
    // between 511 and 1023 and gives 10.
    EXPECT_EQ(BaseFilter::calcBitDepth(4095), 12);
    EXPECT_EQ(BaseFilter::calcBitDepth(1000), 10);
}

TEST_F(BaseFilterTest, DumpNamesAndResults)
{
    const std::string images = file("images");
    fs::create_directories(images);
    loadVexilIni("[PATHS]\nImagesDir = " + images + "\n");
    vexil::LogStrStream log;
    Stage s(log);
    s.dumpTag("QUARN");
    s.tempFileTimeStamp("0102030405");
    EXPECT_EQ(fs::path(s.makeTmpFileName("_log_done", "tif")).filename(), "0102030405_QUARN_log_done.tif");
    // Index 0 already adds the f0 part; -1 further down leaves it out.
    s.frameIdx(0);
    EXPECT_EQ(fs::path(s.makeTmpFileName("_log_done", "tif")).filename(), "0102030405_f0_QUARN_log_done.tif");

    // No stamp: the current time, MMDDhhmmss.
    s.frameIdx(-1);
    s.tempFileTimeStamp(nullptr);
    EXPECT_TRUE(s.tempFileTimeStamp().empty());
    const std::string name = fs::path(s.makeTmpFileName("_a", "xls")).filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]{10}_QUARN_a\\.xls"))) << name;

    Image img(4, 3, imgt::InitValue<unsigned short>(7, true));
    s.tempFileTimeStamp("stamp");
    EXPECT_EQ(s.saveTmpImg(img, "_ok"), 1);
    // The fixed stamp makes this the same path that saveTmpImg used; with the clock as stamp, a
    // passing second would change the name.
    const std::string saved = s.makeTmpFileName("_ok", "tif");
    EXPECT_TRUE(fs::is_regular_file(saved));
    EXPECT_EQ(vexil::test::countRecords(log, "INFO ", "Saved temp image: " + saved + "."), 1);

    // A dump that cannot be written: 17 and an ERR record naming it.
    fs::remove_all(images);
    EXPECT_EQ(s.saveTmpImg(img, std::string("_lost")), 17);
    EXPECT_EQ(vexil::test::countRecords(log, "ERR  ", "Failed to save temp image: " + s.makeTmpFileName("_lost", "tif")),
              1);
}

TEST(BaseFilter, TextForm)
{
    Stage s(*vexil::LogMock::get());
    s.isEnabled(true);
    s.tgtMax(4095);
    s.debugLevel(DEBUG_STEPS);
    EXPECT_EQ(s.toStr(), "isEnabled: 1, tgtMax: 4095, debugLevel: 2");
}
