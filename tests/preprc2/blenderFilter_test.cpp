/*
 * Checks the filter that cross-fades two source images over the area they share and writes the
 * result into a target image. The blended region is the common size of both sources, placed at the
 * target position and cut by the view's region; the left source fades out while the right one
 * fades in. Constant sources make every expected pixel computable by hand. If the region does not
 * fit the target or one of the sources, process returns a code, logs the reason and leaves the
 * target as it was.
 */
#include "preprc2/blenderFilter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "FilterChecks.h"
#include "core/logBase.h"
#include "support/LogCapture.h"
#include "support/LogLines.h"

using namespace vexil::preprc2;
using imgt::InitValue;
using imgt::Rect;
using Image = imgt::ImageT2<unsigned short>;
using P = imgt::PointT<int>;
namespace fs = std::filesystem;

namespace {

vexil::Sptr<Image> flat(int w, int h, unsigned short v)
{
    return vexil::Sptr<Image>(new Image(static_cast<unsigned long>(w), static_cast<unsigned long>(h),
                                        InitValue<unsigned short>(v, true)));
}

BlenderFilter makeFilter(vexil::LogBase* log, vexil::Sptr<Image> left, vexil::Sptr<Image> right, const P& pos)
{
    BlenderFilter f(log);
    f.setEnabled(true);
    f.setTgtMax(4095);
    f.setSourceImages(left, right);
    f.setTargetPos(pos);
    return f;
}

std::vector<int> row(const Image& img, int y)
{
    std::vector<int> out;
    for (int x = 0; x < img.w(); ++x)
        out.push_back(img.at(x, y));
    return out;
}

class BlenderFilterTest : public vexil::test::EnvTempDirTest {};

} // namespace

TEST(BlenderFilter, LinearRangeLeavesOutItsEnds)
{
    // Three values between 1 and 0 divide the way into four steps of 0.25. Since the ends are left
    // out, no weight is 0 or 1 and both sources contribute to each blended column.
    EXPECT_EQ((std::vector<double>{0.75, 0.5, 0.25}), getLinearRange(1, 0, 3));
    EXPECT_EQ((std::vector<double>{0.25, 0.5, 0.75}), getLinearRange(0, 1, 3));
    // A single value is the middle, so a region one column wide is the plain average.
    EXPECT_EQ((std::vector<double>{0.5}), getLinearRange(0, 1, 1));
    EXPECT_TRUE(getLinearRange(0, 1, 0).empty());
}

TEST(BlenderFilter, CrossFadesTheCommonAreaInsideTheRoi)
{
    struct Case {
        unsigned short left;
        unsigned short right;
        int width;
        std::vector<int> blended;
    } const cases[] = {
        {1000, 2000, 3, {1250, 1500, 1750}},
        {2000, 1000, 3, {1750, 1500, 1250}},
        {999, 1000, 1, {1000}}, // 999.5 rounds up
        {65535, 65535, 2, {65535, 65535}},
    };
    for (const Case& c : cases) {
        // Two columns wider than the sources and blended from x 1, so one untouched column with 7
        // remains on each side. In the first case the column next to it is 0.75 * 1000 + 0.25 *
        // 2000 = 1250.
        Image img(c.width + 2, 2, InitValue<unsigned short>(7, true));
        img.attrib().pixelMax = 65535;
        MaskedImage<unsigned short> m(img);
        BlenderFilter f = makeFilter(nullptr, flat(c.width, 2, c.left), flat(c.width, 2, c.right), P(1, 0));
        ASSERT_EQ(ERRC_DONE, f.process(m));
        std::vector<int> expected{7};
        expected.insert(expected.end(), c.blended.begin(), c.blended.end());
        expected.push_back(7);
        EXPECT_EQ(expected, row(img, 0)) << c.left << "/" << c.right;
        EXPECT_EQ(expected, row(img, 1));
        // The maximum in the attributes follows the filter's target, not the 65535 set before.
        EXPECT_EQ(4095, img.attrib().pixelMax);
    }

    // Sources of 100 x 50 and 80 x 60 share 80 x 50; at (10, 0) inside the roi (0, 0, 50, 50) the
    // region is (10, 0, 40, 50), a ramp of 40 steps of 1/41.
    Image img(120, 60, InitValue<unsigned short>(7, true));
    MaskedImage<unsigned short> m(img, Rect(0, 0, 50, 50));
    BlenderFilter f = makeFilter(nullptr, flat(100, 50, 0), flat(80, 60, 4100), P(10, 0));
    ASSERT_EQ(ERRC_DONE, f.process(m));
    for (int y : {0, 49}) {
        for (int x = 0; x < 120; ++x) {
            // With 0 on the left and 4100 on the right a step is worth 100: column 10 holds 100
            // and column 49 holds 4000. Adding 0.5 before the cast rounds to the nearest value.
            const int expected = x >= 10 && x < 50 ? static_cast<int>(4100.0 * (x - 9) / 41 + 0.5) : 7;
            EXPECT_EQ(expected, img.at(x, y)) << x << "," << y;
        }
    }
    // Row 50 is the first below the region, although the target image goes on to row 59.
    EXPECT_EQ(7, img.at(20, 50));
}

TEST(BlenderFilter, RefusesRegionsOutsideAnImageAndLeavesTheImage)
{
    // The cases pick out which check answers. An offset of 60 to the left misses the left source,
    // which is looked at first. An offset of 90 still lies within the left width of 100 but beyond
    // the right width of 80. A region of 100 on a target 50 wide fails on the target itself, and
    // filters without sources report a left size of 0.
    struct Case {
        int imgW;
        Rect roi;
        P pos;
        bool setSources;
        const char* message;
    } const cases[] = {
        // The target area misses the roi: the empty region sits at -tgtPos in the sources.
        {120, Rect(0, 0, 50, 50), P(60, 0), true,
         "srcL: DataDims: 100, 50, view: xy:(0,0), wh:(100,50), rb:(99,49), pixelUm: 0, pixelMax: 65535 does not "
         "contain roi: xy:(-60,0), wh:(0,0), rb:(-60,0)."},
        {120, Rect(0, 0, 50, 50), P(-90, 0), true,
         "srcR: DataDims: 80, 60, view: xy:(0,0), wh:(80,60), rb:(79,59), pixelUm: 0, pixelMax: 65535 does not "
         "contain roi: xy:(90,0), wh:(0,0), rb:(90,0)."},
        {50, Rect(0, 0, 100, 50), P(40, 0), true, "Inputimage: "},
        {50, Rect(0, 0, 50, 50), P(0, 0), false, "srcL: DataDims: 0, 0"},
    };
    for (const Case& c : cases) {
        Image img(static_cast<unsigned long>(c.imgW), 50, InitValue<unsigned short>(7, true));
        // The view accepts a region larger than its image; the refusal comes from process.
        MaskedImage<unsigned short> m(img, c.roi);
        vexil::LogStrStream log;
        BlenderFilter f = c.setSources ? makeFilter(&log, flat(100, 50, 100), flat(80, 60, 200), c.pos)
                                       : makeFilter(&log, {}, {}, c.pos);
        EXPECT_EQ(ERRC_ROI_OUTSIDE, f.process(m)) << c.message;
        EXPECT_EQ(1, vexil::test::countLogRecords(log.stream().str(), "ERR  ", c.message)) << log.stream().str();
        for (unsigned short v : img)
            ASSERT_EQ(7, v);
        // The maximum is rewritten on success alone, so a refused image keeps its old attribute
        // along with its pixels.
        EXPECT_EQ(65535, img.attrib().pixelMax);
    }
}

TEST(BlenderFilter, DisabledEmptyTextsAndNames)
{
    BlenderFilter f = makeFilter(nullptr, flat(100, 50, 1), flat(80, 60, 2), P(10, 0));
    // The helper leaves the filter disabled, which is why the text below shows isEnabled: 0.
    vexil::test::expectEmptyThenDisabled(f);

    EXPECT_EQ("Blender", f.name());
    EXPECT_EQ("Blender: isEnabled: 0, tgtMax: 4095, debugLevel: 0, sizeL: 100, 50, sizeR: 80, 60, tgtPos: 10, 0",
              f.toStr());
    // A filter that never received sources can still describe itself and reports their sizes as 0,
    // 0.
    EXPECT_EQ("Blender: isEnabled: 0, tgtMax: 0, debugLevel: 0, sizeL: 0, 0, sizeR: 0, 0, tgtPos: 0, 0",
              BlenderFilter(nullptr).toStr());
    std::vector<std::string> names;
    f.tempFileNames(names);
    EXPECT_EQ((std::vector<std::string>{"_blend_done.tif"}), names);
}

TEST_F(BlenderFilterTest, DumpsTheResultAtDebugLevelOne)
{
    const std::string images = dir().string() + "/images/";
    fs::create_directories(images);
    loadVexilIni("[PATHS]\nImagesDir = " + images + "\n");
    for (int level : {0, 1, 2}) {
        BlenderFilter f = makeFilter(nullptr, flat(4, 4, 1), flat(4, 4, 2), P(0, 0));
        f.setDebugLevel(level);
        // The stamp becomes the front part of the file name and shows which level wrote the file.
        f.setTempFileTimeStamp(("L" + std::to_string(level)).c_str());
        Image img(4, 4);
        MaskedImage<unsigned short> m(img);
        ASSERT_EQ(ERRC_DONE, f.process(m));
    }
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(images))
        files.insert(e.path().filename().string());
    // Level 2 adds nothing to level 1 here: the result is the single dump this filter makes.
    EXPECT_EQ((std::set<std::string>{"L1__blend_done.tif", "L2__blend_done.tif"}), files);
}
