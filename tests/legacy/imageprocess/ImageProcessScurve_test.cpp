/*
 * Checks the grey-value tables that turn 16-bit pixels into a 12-bit picture: the logarithm and
 * its inverse, the region measured for the curve, and the search for a shift that puts this region
 * inside the wanted grey limits. The small helpers are tested with plain numbers. The search is
 * driven twice, once directly with a hand-made curve and once through defineSCurve(), which takes
 * the curve from the configuration or falls back to a built-in one. Since the search reports its
 * passes in the log, many checks read shifts and pass counts from there.
 */
#include "legacy/imageprocess/ImageProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imgt/exception.h"
#include "imgt/imageT2.h"
#include "imgt/lut.h"
#include "legacy/imageprocess/ImageInfo.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "support/LogCapture.h"

using namespace vexil;

namespace {

using U16 = unsigned short;

class ScurveTest : public vexil::test::EnvTempDirTest {
protected:
    // The first number logged after text, or def.
    static int numberAfter(const vexil::test::LogCapture& log, const std::string& text, int def = -99999)
    {
        // The text has to end right before the number, since stoi() throws when no number follows.
        // The default lies far from any real shift or grey value, so a missing message makes the
        // comparison fail visibly.
        for (const std::string& m : log.messages()) {
            const std::size_t at = m.find(text);
            if (at != std::string::npos)
                return std::stoi(m.substr(at + text.size()));
        }
        return def;
    }
};

TEST(ScurveTables, LogarithmTablesAndTheirInverse)
{
    // One entry for each 16-bit value, so any pixel can be used as an index without a check.
    std::vector<U16> t12(65536), t16(65536);
    ImageProcess::CalcLogLutto12(t12.data(), 65535);
    ImageProcess::CalcLogLutto16(t16.data(), 65535);
    EXPECT_EQ(t12[0], 0);
    EXPECT_EQ(t12[65535], 4095);
    EXPECT_EQ(t16[0], 0);
    EXPECT_EQ(t16[65535], 65535);
    EXPECT_LT(t16[100], t16[1000]);

    // The inverse gives the first index whose 12-bit logarithm is greater than the argument.
    // Nothing is greater than 4095, so the result is 65536, one past the table, and must not be
    // used as an index unchecked.
    EXPECT_EQ(ImageProcess::invLogLut(4095), 65536);
    EXPECT_EQ(ImageProcess::invLogLut(0), 1);
    const int i = ImageProcess::invLogLut(2000);
    EXPECT_GT(t12[i], 2000);
    EXPECT_LE(t12[i - 1], 2000);

    // The logarithm maps every pixel through the 16-bit table.
    std::vector<U16> px = {0, 1, 1000, 65535, 30000, 7};
    // The logarithm is written over its input, so the original values are needed as indices for
    // the comparison.
    const std::vector<U16> before = px;
    ImageProcess::doLogarithm(px.data(), 3, 2);
    for (std::size_t k = 0; k < px.size(); ++k)
        EXPECT_EQ(px[k], t16[before[k]]);
}

TEST(ScurveTables, RegionOfAPanoramicCapture)
{
    ImageInfo r;
    r.program = 1000;
    r.m_binning = 2;
    r.left = 100;
    r.right = 1099;
    r.top = 10;
    r.bottom = 209; // 200 rows: not above 5 x 50, kept
    r.origfrom = 20;
    r.to = 519;
    // Columns 100 to 1099 are 1000 wide. At binning 2 a margin of 50 comes off on either side,
    // which leaves 900 from column 150. The 200 rows are no more than 5 x 50 and stay whole.
    EXPECT_EQ(ImageProcess::getScurveRoiZ3(&r), imgt::Rect(150, 10, 900, 200));
    // These programs take the column range, the ceph program is never shrunk.
    r.program = 6411;
    // origfrom 20 to column 519 gives 500 columns, and the same margin of 50 on both sides leaves
    // 400 from column 70.
    EXPECT_EQ(ImageProcess::getScurveRoiZ3(&r), imgt::Rect(70, 10, 400, 200));
    r.program = 110;
    EXPECT_EQ(ImageProcess::getScurveRoiZ3(&r), imgt::Rect(100, 10, 1000, 200));
    EXPECT_TRUE(ImageProcess::getScurveRoiZ3(nullptr).empty());
}

TEST(ScurveTables, PointsTextAndSuffixes)
{
    const float xs[] = {0.f, 2006.4f, 4094.6f};
    const float ys[] = {0.f, 1923.5f, 4095.f};
    // Values are rounded and not cut off: 2006.4 becomes 2006, 1923.5 becomes 1924 and 4094.6
    // becomes 4095.
    EXPECT_STREQ(ImageProcess::getSCurvePointsStr(xs, ys, 3), "[0]:(0, 0), [1]:(2006, 1924), [2]:(4095, 4095)");
    EXPECT_STREQ(ImageProcess::getSCurvePointsStr(xs, ys, 0), "");

    // The text "raw" is shorter than its suffix, so the comparison may not start before the
    // beginning of the text.
    const struct {
        const char* text;
        const char* suffix;
        bool expected;
    } cases[] = {{"a.raw", ".raw", true}, {"raw", ".raw", false}, {"a.Tif", ".raw", false},
                 {"x", "", true},         {"", "", true},         {".raw", ".raw", true}};
    for (const auto& c : cases)
        EXPECT_EQ(ImageProcess::endsWith(c.text, c.suffix), c.expected) << c.text << " / " << c.suffix;
}

TEST(ScurveTables, ScalesToAResolution)
{
    imgt::ImageT2<U16> src(40, 20, imgt::InitValue<U16>(1000, true));
    src.attrib().pixelUm = 100;
    imgt::ImageT2<U16> dst;
    // Going from 100 to 200 micrometres halves both sides. An even image has to keep its grey
    // value, and the new pixel size is recorded in the result.
    ASSERT_EQ(ImageProcess::scaleToRes(src, dst, 200), 0);
    EXPECT_EQ(dst.w(), 20);
    EXPECT_EQ(dst.h(), 10);
    EXPECT_EQ(dst.attrib().pixelUm, 200);
    EXPECT_EQ(dst.at(5, 5), 1000);

    src.attrib().pixelUm = 0;
    // Without a pixel size there is no scale to work out.
    EXPECT_EQ(ImageProcess::scaleToRes(src, dst, 200), -1);
    src.attrib().pixelUm = 1;
    // From 1 to 200 micrometres, 40 columns would shrink to 0.2 of a pixel, so no image is left to
    // make.
    EXPECT_EQ(ImageProcess::scaleToRes(src, dst, 200), -2);
}

// A straight curve: 12-bit output = 16-bit input / 16.
Scurve straightCurve(double inputPerCent, double outputPerCent)
{
    Scurve c;
    c.mode = 1;
    c.points = {{0, 0}, {4095, 4095}};
    // Both values are fractions in spite of their names: 0.3 means 30 %.
    c.inputPerCent = inputPerCent;
    c.outputPerCent = outputPerCent;
    return c;
}

// Values spread evenly over lo..hi, row after row.
imgt::ImageT2<U16> ramp(int w, int h, int lo, int hi)
{
    imgt::ImageT2<U16> img(w, h, imgt::InitValue<U16>(0, true));
    // The first pixel is exactly lo and the last exactly hi because of the division by n - 1, so
    // the image needs at least two pixels.
    const int n = w * h;
    for (int i = 0; i < n; ++i)
        img.at(i % w, i / w) = static_cast<U16>(lo + static_cast<long long>(hi - lo) * i / (n - 1));
    return img;
}

TEST_F(ScurveTest, PanoramicSearchSucceedsAtOnceOrStopsAtTheLimit)
{
    vexil::test::LogCapture log(dir());
    const imgt::ImageT2<U16> img = ramp(100, 80, 16000, 48000);
    const imgt::ImageT2<U16> before = img.clone();
    const imgt::Rect roi(10, 10, 80, 60);

    // Already inside the limits after the initial shift: no retry, and the table comes back shifted.
    ScurveConf conf;
    imgt::LutT<U16> lut;
    int shift = 12345;
    ASSERT_EQ(ImageProcess::determineScurveLut(img, roi, conf, straightCurve(0.3, 0.4), lut, shift), 0);
    // With no retry the returned shift is the initial one. The odd starting value of shift shows
    // that it was really written.
    EXPECT_EQ(numberAfter(log, "s-curve initial lutshift: "), shift);
    EXPECT_EQ(log.count("Success, retries needed: 0. imgLow: "), 1);
    EXPECT_EQ(log.count("Cannot make perfect image"), 0);
    ASSERT_EQ(lut.table().size(), 65536u);
    imgt::LutT<U16> plain;
    plain.assignLinPiecewise(std::vector<U16>{0, 65535}, std::vector<U16>{0, 4095});
    // Entry i of the returned table is the plain line read at i + shift, with that position held
    // between 0 and 65535. The three inputs cover both ends and the middle.
    for (int i : {0, 20000, 65535})
        EXPECT_EQ(lut.table()[i], plain.table()[std::min(std::max(i + shift, 0), 65535)]) << i;
    for (int y = 0; y < img.h(); ++y)
        for (int x = 0; x < img.w(); ++x)
            ASSERT_EQ(img.at(x, y), before.at(x, y));

    // Limits no region can meet: with a limit of 0 the loop runs twice and warns.
    conf.clipLowMin = 4000;
    conf.clipHighMax = 100;
    conf.maxIterCount = 0;
    ASSERT_EQ(ImageProcess::determineScurveLut(img, roi, conf, straightCurve(0.3, 0.4), lut, shift), 0);
    // The log also holds the first search. Pass 0 is therefore counted twice, while pass 1 comes
    // from this search alone, and the number of successes stays at 1.
    EXPECT_EQ(log.count("[0]: s-curve lutshift: "), 2);
    EXPECT_EQ(log.count("[1]: s-curve lutshift: "), 1);
    EXPECT_EQ(log.count("[2]: s-curve lutshift: "), 0);
    EXPECT_EQ(log.count("Cannot make perfect image, iteration limit (0) reached."), 1);
    EXPECT_EQ(log.count("Success, retries needed"), 1);

    // The defaults end within 32 passes even when nothing fits.
    conf = ScurveConf();
    conf.clipLowMin = 4000;
    conf.clipHighMax = 100;
    ASSERT_EQ(ImageProcess::determineScurveLut(img, roi, conf, straightCurve(0.3, 0.4), lut, shift), 0);
    // Passes are numbered from 0, so 32 passes end with number 31.
    EXPECT_EQ(log.count("[31]: s-curve lutshift: "), 1);
    EXPECT_EQ(log.count("[32]: s-curve lutshift: "), 0);

    // A region outside the image is refused.
    EXPECT_THROW(ImageProcess::determineScurveLut(img, imgt::Rect(50, 50, 80, 60), conf, straightCurve(0.3, 0.4), lut,
                                                  shift),
                 imgt::Exception);
}

// Sets up just enough of a capture for defineSCurve(): two flat grey values make the lowest and
// highest value of the region known in advance.
class DefineScurveTest : public ScurveTest {
protected:
    // A 200 x 100 capture of two grey values (left half a, right half b), borders around all of it.
    void prepare(ImageProcess& ip, U16 a, U16 b, int hovland)
    {
        px.assign(200 * 100, a);
        for (int y = 0; y < 100; ++y)
            for (int x = 100; x < 200; ++x)
                px[static_cast<std::size_t>(y) * 200 + x] = b;
        auto r = std::make_unique<ImageInfo>();
        r->program = 1000;
        r->m_binning = 1;
        r->img_size = SIZE{200, 100};
        r->cal_width = 200;
        r->cal_height = 100;
        r->left = 0;
        r->right = 199;
        r->top = 0;
        r->bottom = 99;
        r->m_HovlandMode = hovland;
        r->m_div = 1.0;
        // An impossible value, so the check for a positive sensitivity shows that defineSCurve()
        // has set it.
        r->m_sensitivity = -1;
        ip.info = std::move(r);
        ip.setWorkingImage(px.data(), px.size());
        ip.useLog = true;
        ip.curveIdx = 0;
    }

    // Held by the fixture, so the pixels outlive the ImageProcess that a test creates and fills
    // through prepare().
    std::vector<U16> px;
};

TEST_F(DefineScurveTest, BuiltInCurveWithoutASection)
{
    // There is no curve section in this configuration, which leads to the built-in points.
    loadVexilIni("[ZYREX2_P]\nUseLogarithm = 1\n");
    vexil::test::LogCapture log(dir());
    ImageProcess ip;
    prepare(ip, 20000, 40000, 0);
    ip.defineSCurve(false);
    EXPECT_TRUE(log.contains("Using Default S-Curve"));
    EXPECT_TRUE(log.contains("scurve 12bit points: [0]:(0, 0), [1]:(2006, 1924), [2]:(2088, 2170), [3]:(4095, 4095)."));
    // The initial shift brings the low grey value to 1228.
    const int low = numberAfter(log, "Define s-curve parameters roi attr: min ");
    // The initial shift is taken from the log because later passes may move ip.lutShift away from
    // it.
    const int initial = numberAfter(log, "s-curve initial lutshift: ");
    ASSERT_EQ(ip.lut.size(), 65536u);
    EXPECT_EQ(low, 20000);
    // 30 % of 4095 is about 1228. This entry reaches it and the one before does not, so the shift
    // lands exactly on the first fitting position.
    EXPECT_GE(ip.lut[static_cast<std::size_t>(low + initial)], 1228);
    EXPECT_LT(ip.lut[static_cast<std::size_t>(low + initial - 1)], 1228);
    // The record's ROI becomes the calibrated image again.
    EXPECT_EQ(ip.info->start_point.x, 0);
    EXPECT_EQ(ip.info->roi_size.cx, 200);
    EXPECT_EQ(ip.info->roi_size.cy, 100);
    EXPECT_GT(ip.info->m_sensitivity, 0);
}

TEST_F(DefineScurveTest, ShortStraightCurveHoldsItsLastValueAndAFittingPassEndsTheSearch)
{
    // Straight segments ending at input 2047: the table still covers every 16-bit value.
    loadVexilIni("[ZYREX2_P]\nUseLogarithm = 1\n"
                 "[PAN_S0]\nNoControlPoints = 2\nOutputPerCent = 0.15\nInputPerCent = 0.3\nName = short\n"
                 "CurveMode = 1\nx1 = 0\ny1 = 0\nx2 = 2047\ny2 = 4095\n");
    vexil::test::LogCapture log(dir());
    ImageProcess ip;
    // The initial shift takes 6000 to 614 (15 % of 4095) and 26000 near 3110: inside the
    // autofocus-layer limits at once.
    prepare(ip, 6000, 26000, 1);
    ip.defineSCurve(false);
    ASSERT_EQ(ip.lut.size(), 65536u);
    // Input 2047 of 4095 lies near 32760 on the 16-bit scale. Both entries are beyond it and have
    // to hold the last output value.
    EXPECT_EQ(ip.lut[32767], 4095);
    EXPECT_EQ(ip.lut[65535], 4095);
    EXPECT_TRUE(log.contains("Using \"short\" S-Curve"));
    const int initial = numberAfter(log, "s-curve initial lutshift: ");
    // The curve is twice as steep as a full one, so 6000 has to be read near 4914 and the shift is
    // about -1086. As this fits at once, no later pass may change it.
    EXPECT_EQ(ip.lutShift, initial);
    EXPECT_EQ(log.count("s-curve lutshift OK after adjust: "), 1);
    EXPECT_EQ(log.count("s-curve lutshift after adjust: "), 0);
}

} // namespace
