/*
 * Runs ScurveFilter on tiny images and histograms whose results can be worked out by hand.
 * makeFilter supplies an enabled filter with a straight curve, so at the full 16-bit target a
 * mapped value is the input plus a shift, capped at 65520. Tests of process() fill in the task's
 * regions, wrap an image in MaskedImage and inspect the pixels, status and log afterwards. Tests
 * of the shift search bypass process(): they pass a one-value histogram to calcFineTunedLutShift
 * and read back the shifts the filter recorded. Where a log is used, it is declared before the
 * filter that writes to it and so outlives it.
 */
#include "preprc2/scurveFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/VhException.h"
#include "core/logBase.h"
#include "imgt/RaiseText.h"
#include "imgt/ThrowText.h"
#include "imgt/io/io.h"
#include "preprc2/scurveConfigIni.h"
#include "support/LogCapture.h"
#include "support/LogLines.h"

using namespace vexil::preprc2;
using imgt::Rect;
using Image = imgt::ImageT2<unsigned short>;
using Lut = imgt::LutT<unsigned short>;
using Hist = imgt::HistogramT<unsigned short>;
namespace fs = std::filesystem;

namespace {

// Built-in linear curve: the table is the identity up to 65520 and 65520 above.
ScurveFilter makeFilter(vexil::LogBase* log, unsigned short tgtMax = 65535)
{
    ScurveFilter f(log);
    f.setEnabled(true);
    f.setTgtMax(tgtMax);
    f.curve.assignDefault();
    return f;
}

Lut identity()
{
    std::vector<unsigned short> t(65536);
    // The counter is wider than 16 bits because an unsigned short would wrap from 65535 to 0 and
    // the loop would never end.
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<unsigned short>(i);
    return Lut(t);
}

// One value in every pixel of a histogram.
Hist constantHist(unsigned short v)
{
    // All 16 pixels are equal, so a clip point falls on v whatever its percentage. The tests can
    // then compute the mapped clip point as v plus the shift.
    Image img(4, 4, imgt::InitValue<unsigned short>(v, true));
    Hist h;
    h.make(img);
    return h;
}

// Left half 1000; right column pair 0 (top) and 60000 (bottom).
Image sample()
{
    Image img(4, 2, imgt::InitValue<unsigned short>(1000, true));
    img.at(2, 0) = 0;
    img.at(3, 0) = 0;
    img.at(2, 1) = 60000;
    img.at(3, 1) = 60000;
    return img;
}

// Named entries are left out; the shifts of the unnamed ones are returned in list order. Tests
// that call this set debug level 2 before searching.
std::vector<int> evaluatedShifts(const ScurveFilter& f)
{
    std::vector<int> out;
    for (const ScurveLut& e : f.getLuts())
        if (e.name.empty())
            out.push_back(e.shift);
    return out;
}

// A shift search on the low clip side only: exact with a precision, approximate without.
void searchLowSide(ScurveFilter& f, int maxIterCount, unsigned short precision, imgt::Bounds<unsigned short> low)
{
    f.maxIterCount = maxIterCount;
    f.clipLow = 0.3;
    // A negative percentage switches that side off; validateConfig() writes the same -1 for a
    // value it rejects.
    f.clipHigh = -1;
    f.clipPrecision = precision;
    f.clipLow16 = low;
}

int count(vexil::LogStrStream& log, const char* sev, const std::string& text)
{
    return vexil::test::countLogRecords(log.stream().str(), sev, text);
}

class ScurveFilterTest : public vexil::test::EnvTempDirTest {};

} // namespace

TEST(ScurveFilter, MapsTargetRegionsAndExtraImages)
{
    vexil::LogStrStream log;
    ScurveFilter f = makeFilter(&log);
    ScurveTask task;
    task.srcRoi = {Rect(0, 0, 2, 2)};
    task.tgtRoi = {Rect(0, 0, 4, 2)};
    f.setTask(task);
    auto extra = vexil::Sptr<Image>(new Image(9, 9));
    f.addExtraTask(Rect(2, 0, 2, 2), extra);
    f.setTgtMax(65535);

    Image img = sample();
    img.attrib().pixelMax = 65535;
    MaskedImage<unsigned short> m(img);
    ASSERT_EQ(f.process(m), ERRC_DONE);
    // Anchor: the 10 % point of the regions (1000) must reach 10 % of the target (6553): shift 5553.
    EXPECT_EQ(img.at(0, 0), 6553);
    // 0 + 5553 = 5553, while 60000 + 5553 = 65553 lies past the end of the curve and gets its last
    // output, 65520.
    EXPECT_EQ(img.at(2, 0), 5553);
    EXPECT_EQ(img.at(3, 1), 65520);
    // The extra image maps the region as it stands after the target regions.
    ASSERT_EQ(extra->w(), 2);
    ASSERT_EQ(extra->h(), 2);
    // The region was already mapped once as part of the target, so the shift counts twice: 5553 +
    // 5553 = 11106. The bottom row was at 65520 and stays there.
    EXPECT_EQ(extra->at(0, 0), 11106);
    EXPECT_EQ(extra->at(0, 1), 65520);
    EXPECT_EQ(count(log, "TRACE", "Scurve: applied to roi: "), 1);
    EXPECT_EQ(count(log, "TRACE", "Applied to xroi: "), 1);

    // An extra task without an image is skipped, not dereferenced.
    f.getTask().extraTasks = {ScurveTask::ExtraTask{Rect(0, 0, 1, 1), nullptr}};
    Image again = sample();
    MaskedImage<unsigned short> m1(again);
    EXPECT_EQ(f.process(m1), ERRC_DONE);
    EXPECT_EQ(count(log, "ERR  ", "No image for xroi: "), 1);

    // Only the target regions change; the pixel maximum becomes the target maximum.
    f.setTgtMax(4095);
    // The target shrinks to one pixel while the source region is still 2 x 2. Pixel (1, 0) is
    // therefore measured but must keep its 1000.
    f.getTask().tgtRoi = {Rect(0, 0, 1, 1)};
    f.getTask().extraTasks.clear();
    Image second = sample();
    MaskedImage<unsigned short> m2(second);
    ASSERT_EQ(f.process(m2), ERRC_DONE);
    EXPECT_NE(second.at(0, 0), 1000);
    EXPECT_EQ(second.at(1, 0), 1000);
    EXPECT_EQ(second.attrib().pixelMax, 4095);
}

// Each row takes away one precondition of the mapping: the enabled flag, the source regions or the
// curve points. The image, its pixelMax and the extra image must then stay as they were.
TEST(ScurveFilter, NothingChangesWithoutAMapping)
{
    struct Case {
        bool enabled;
        bool withCurve;
        std::vector<Rect> src;
        int rc;
        const char* message;
    } cases[] = {
        {false, true, {Rect(0, 0, 1, 1)}, ERRC_DISABLED, ""},
        {true, true, {}, ERRC_NO_MAPPING, "No rois defined! Aborting."},
        {true, false, {Rect(0, 0, 1, 1)}, ERRC_NO_MAPPING, "Empty scurve defined! Aborting."},
    };
    for (const Case& c : cases) {
        vexil::LogStrStream log;
        ScurveFilter f = makeFilter(&log);
        f.setEnabled(c.enabled);
        if (!c.withCurve)
            f.curve.clear();
        f.getTask().srcRoi = c.src;
        f.getTask().tgtRoi = {Rect(0, 0, 4, 2)};
        auto extra = vexil::Sptr<Image>(new Image(1, 1, imgt::InitValue<unsigned short>(7, true)));
        f.addExtraTask(Rect(0, 0, 2, 2), extra);
        Image img = sample();
        img.attrib().pixelMax = 60000;
        MaskedImage<unsigned short> m(img);
        EXPECT_EQ(f.process(m), c.rc) << c.message;
        EXPECT_EQ(img.at(0, 0), 1000);
        EXPECT_EQ(img.attrib().pixelMax, 60000);
        EXPECT_EQ(extra->w(), 1);
        EXPECT_EQ(extra->at(0, 0), 7);
        // A missing mapping is reported twice, once with the reason and once by the step that
        // gives up. A disabled filter is a normal state and logs nothing.
        if (*c.message) {
            EXPECT_EQ(count(log, "ERR  ", c.message), 1) << log.stream().str();
            EXPECT_EQ(count(log, "ERR  ", "Failed to define scurve lut. Aborting."), 1);
        } else {
            EXPECT_EQ(log.stream().str(), "");
        }
    }
}

TEST(ScurveFilter, ToolkitErrorsLeaveProcess)
{
    ScurveFilter f = makeFilter(nullptr);
    f.getTask().srcRoi = {Rect(0, 0, 2, 2)};
    // The region covers columns 3 and 4, but the image ends at column 3. The exception passes
    // through process() to the caller instead of becoming a status code.
    f.getTask().tgtRoi = {Rect(3, 0, 2, 2)};
    Image img = sample();
    MaskedImage<unsigned short> m(img);
    const std::string text = imgt::test::throwText<std::runtime_error>([&] { f.process(m); });
    EXPECT_NE(text.find("not contained by image"), std::string::npos) << text;

    // A gamma step over an empty value range.
    Lut flat(std::vector<unsigned short>(65536, 300));
    f.gamma = 2.0;
    f.gammaBlackClip = 0.5;
    EXPECT_EQ(imgt::test::raisedMessage([&] { f.applyGammaToLutWhiteClipOff(constantHist(9), flat); }),
              "Invalid param: srcmin >= srcmax");
}

TEST(ScurveFilter, ApproximateSearchStopsAtTheIterationLimit)
{
    vexil::LogStrStream log;
    ScurveFilter f = makeFilter(&log);
    f.setDebugLevel(2);
    searchLowSide(f, 30, 0, {65535, 65535}); // approximate, never reached
    f.lutShiftRight = 10;
    f.lutShiftLeft = 7;
    Lut shifted;
    Hist mapped;
    const int s = f.calcFineTunedLutShift(constantHist(100), identity(), f.curve, 0, shifted, mapped);
    EXPECT_EQ(count(log, "TRACE", "]: s-curve lutshift: "), 32);
    const std::vector<int> shifts = evaluatedShifts(f);
    ASSERT_EQ(shifts.size(), 33u); // 32 evaluations and the final, unevaluated shift
    // The first shift is 0 and each round adds 10, so the 32nd evaluation is at 31 * 10 = 310. One
    // more step is taken before the search gives up, so the returned 320 was never measured.
    EXPECT_EQ(shifts[31], 310);
    EXPECT_EQ(s, 320);
    EXPECT_EQ(shifts[32], 320);
    EXPECT_EQ(count(log, "WARN ", "Cannot make perfect image, iterateCnt limit (30) reached."), 1);
    EXPECT_EQ(count(log, "TRACE", "Lut done, iteration count: 32. Final s-curve lutshift: 320"), 1);

    // Bounds met at once: one evaluation.
    f.clipLow16 = {0, 65535};
    EXPECT_EQ(f.calcFineTunedLutShift(constantHist(100), identity(), f.curve, 0, shifted, mapped), 0);
    // The recorded list isn't cleared between these direct calls: 33 entries come from the first
    // search and one from this.
    EXPECT_EQ(evaluatedShifts(f).size(), 1u + 33u);
    // Both directions at once.
    bool tooL = false;
    bool tooR = false;
    f.clipHigh = 0.3;
    f.clipLow16 = {5000, 5000};
    f.clipHigh16 = {0, 10};
    // The low clip point 100 is below 5000 and asks for +10; the high one, also 100, is above 10
    // and asks for -7. Both steps are applied to the current shift: 50 + 10 - 7 = 53.
    EXPECT_EQ(f.checkApproxLutShift(100, 100, 50, tooL, tooR), 53);
    EXPECT_TRUE(tooL);
    EXPECT_TRUE(tooR);
}

// The clip point is moved in steps of 2048 towards 10000, the upper bound of the low side. Coming
// from below, each overshoot halves the step and goes back by the halved amount. Coming from
// above, the step stays whole and the first value under the bound is taken.
TEST(ScurveFilter, ExactSearchHalvesItsStepOnTheWayUpOnly)
{
    struct Case {
        unsigned short value;
        // For 100, shift 10240 gives 10340, which is too high; the step drops to 1024, 512 and 256
        // until 9984 gives 10084, within 100 of 10000. For 20000, -8192 leaves 11808 and -10240
        // leaves 9760, which ends the search.
        std::vector<int> shifts;
        int result;
    } cases[] = {
        {100, {0, 2048, 4096, 6144, 8192, 10240, 9216, 10240, 9728, 10240, 9984}, 9984},
        {20000, {0, -2048, -4096, -6144, -8192, -10240}, -10240},
    };
    for (const Case& c : cases) {
        ScurveFilter f = makeFilter(nullptr);
        f.setDebugLevel(2);
        searchLowSide(f, 30, 100, {0, 10000});
        f.lutShiftLeft = 2048;
        Lut shifted;
        Hist mapped;
        EXPECT_EQ(f.calcFineTunedLutShift(constantHist(c.value), identity(), f.curve, 0, shifted, mapped), c.result);
        EXPECT_EQ(evaluatedShifts(f), c.shifts) << c.value;
    }

    // The exact search works on a single clip side. With both percentages active and a precision
    // set, the check throws instead of choosing one.
    ScurveFilter both = makeFilter(nullptr);
    both.clipLow = 0.3;
    both.clipHigh = 0.3;
    both.clipPrecision = 100;
    int step = 0;
    try {
        both.checkExactLutShift(0, 0, 0, step);
        ADD_FAILURE();
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find(": Invalid config."), std::string::npos);
    }
}

TEST(ScurveFilter, ScalingToTheTargetMaximumAndGamma)
{
    ScurveFilter f = makeFilter(nullptr, 4095);
    EXPECT_EQ(f.scale16bitToTgtMax(65535), 4095);
    // 16 * 4095 / 65535 is just below 1, so a plain cut-off after that division would give 0 here.
    EXPECT_EQ(f.scale16bitToTgtMax(16), 1);
    Scurve scaled;
    Lut lut;
    ASSERT_EQ(f.makeScaledCurveAndLut(f.curve, 65535, scaled, lut), 0);
    EXPECT_EQ(scaled.points.back(), imgt::PointT<int>(65520, 4095));
    EXPECT_EQ(lut[65535], 4095);

    // Gamma 1 keeps the values; the stretch maps the black-clip value (501) onto the target maximum.
    Image ramp(1001, 1);
    for (int x = 0; x <= 1000; ++x)
        ramp.at(static_cast<unsigned long>(x), 0) = static_cast<unsigned short>(x);
    Hist hist;
    hist.make(ramp);
    f.gammaBlackClip = 0.5;
    f.gamma = 1.0;
    Lut one = identity();
    f.applyGammaToLutWhiteClipOff(hist, one);
    // 100 * 4095 / 501 = 817.4, stored as 817. Above the black-clip value the table stays at the
    // target maximum.
    EXPECT_EQ(one[100], 817);
    EXPECT_EQ(one[501], 4095);
    EXPECT_EQ(one[60000], 4095);
    f.gamma = 2.0;
    Lut two = identity();
    f.applyGammaToLutWhiteClipOff(hist, two);
    EXPECT_LT(two[100], one[100]); // the inverse curve lowers the mid values
    EXPECT_EQ(two[501], 4095);
}

TEST(ScurveFilter, ValidationAndText)
{
    vexil::LogStrStream log;
    ScurveFilter f(&log);
    EXPECT_EQ(f.clipPrecision, 16000);
    f.clipLow = 0.3;
    f.clipHigh = 1.5;
    // The missing curve decides the return value, but the percentages are still checked: 1.5 is
    // out of range and becomes -1, while 0.3 is kept.
    EXPECT_FALSE(f.validateConfig()); // no curve points
    EXPECT_EQ(f.clipLow, 0.3);
    EXPECT_EQ(f.clipHigh, -1);
    EXPECT_EQ(count(log, "WARN ", "Invalid clipPercent.high: 1.500000 -> disabling it."), 1);
    f.clipLow = std::nan("");
    f.curve.assignDefault();
    EXPECT_TRUE(f.validateConfig());
    EXPECT_TRUE(std::isnan(f.clipLow));

    f.getTask().srcRoi = {Rect(1, 2, 3, 4), Rect(0, 0, 1, 1)};
    const std::string text = f.toStr();
    EXPECT_EQ(text.rfind("S-curve: isEnabled: 0, tgtMax: 0, debugLevel: 0, curveIdx: 0, curve: name: Built-in linear, ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(", lutShiftRight: 0, maxIterCount: 0, Task: :\n    srcRoi count: 2: [0]: {"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n    analyzeRoi count: 0: . \n    tgtRoi count: 0: . "), std::string::npos) << text;
}

TEST_F(ScurveFilterTest, InitWithTakesTheConfiguration)
{
    loadVexilIni("[ZYREX2_P]\nSCurveClipPrecision16bit = 70000\nSCurveClipLow = 0.2\nSCurveClipHigh = 0.4\n"
                 "SCurveLutShiftLeft16bit = 111\nSCurveMaxIterCount = 5\nUseSCurve = 1\n"
                 "[ZYREX2_C]\nSelectedSCurve = 3\n");
    vexil::LogStrStream log;
    ScurveFilter f(&log);
    // No curve selected: the built-in linear curve, status 0 and two warnings.
    EXPECT_EQ(f.initWith(ScurveConfigIni(SENSOR_ZYREX2, 0)), ERRC_DONE);
    EXPECT_TRUE(f.getEnabled());
    // The configured 70000 doesn't fit 16 bits and is kept modulo 65536: 70000 - 65536 = 4464.
    EXPECT_EQ(f.clipPrecision, 4464);
    EXPECT_EQ(f.clipLow, 0.2);
    EXPECT_EQ(f.clipHigh, 0.4);
    // This pair and lutShiftRight aren't in the ini text, so they show the values used when a key
    // is absent.
    EXPECT_EQ(f.clipLow16, imgt::Bounds<unsigned short>(8000, 65535));
    EXPECT_EQ(f.lutShiftLeft, 111);
    EXPECT_EQ(f.lutShiftRight, 2100);
    EXPECT_EQ(f.maxIterCount, 5);
    EXPECT_EQ(f.curveIdx, -1);
    EXPECT_EQ(f.curve.name, "Built-in linear");
    EXPECT_EQ(count(log, "ERR  ", "Invalid scurve idx: -1."), 1);
    EXPECT_EQ(count(log, "WARN ", "Failed to load scurve: errc: 5."), 1);
    EXPECT_EQ(count(log, "WARN ", "Using built-in linear curve with in/out percents: 0.1/0.1."), 1);

    // A selected curve whose section is missing: the configuration's default, status 4.
    EXPECT_EQ(f.initWith(ScurveConfigIni(SENSOR_ZYREX2_CEPH, 0)), ERRC_CURVE_DEFAULTED);
    EXPECT_EQ(f.curve.name, "Dice2 (default linear)");
    EXPECT_EQ(f.curveIdx, 3);
}

TEST_F(ScurveFilterTest, DumpsAreAllListed)
{
    const std::string images = dir().string() + "/images/";
    loadVexilIni("[PATHS]\nImagesDir = " + images + "\n");
    vexil::test::LogCapture cap(dir());
    ScurveFilter f = makeFilter(vexil::LogGlobal::get());
    f.setDebugLevel(2);
    f.setTempFileTimeStamp("T");
    f.setDumpTag("HOVLAND");
    searchLowSide(f, 2, 0, {0, 100});
    f.lutShiftLeft = 500;
    f.gamma = 1.5;
    f.gammaBlackClip = 0.2;
    f.getTask().srcRoi = {Rect(0, 0, 2, 2)};
    f.getTask().analyzeRoi = {Rect(2, 0, 2, 2)};
    f.getTask().tgtRoi = {Rect(0, 0, 4, 2)};

    // Without the folder every dump fails; the image is processed all the same.
    Image first = sample();
    MaskedImage<unsigned short> m1(first);
    EXPECT_EQ(f.process(m1), ERRC_DONE);
    EXPECT_TRUE(cap.contains("Failed to save temp image: "));
    EXPECT_NE(first.at(0, 0), 1000);

    // The folder appears between the two runs, so the files found later all come from the second
    // one.
    fs::create_directories(images);
    Image img = sample();
    MaskedImage<unsigned short> m(img);
    ASSERT_EQ(f.process(m), ERRC_DONE);
    std::vector<std::string> listed;
    f.tempFileNames(listed);
    std::set<std::string> written;
    for (const auto& e : fs::directory_iterator(images)) {
        const std::string name = e.path().filename().string();
        ASSERT_EQ(name.rfind("T_HOVLAND_scurve_", 0), 0u) << name;
        written.insert(name.substr(std::string("T_HOVLAND").size()));
    }
    // Comparing sets ignores order and repeats. It fails both for a written file that isn't listed
    // and for a listed file that wasn't written.
    EXPECT_EQ(written, std::set<std::string>(listed.begin(), listed.end()));
    EXPECT_EQ(listed.front(), "_scurve_lut_shifts.xls");
    EXPECT_EQ(listed.back(), "_scurve_goodRois.tif");

    imgt::ImageT2<unsigned short> montage;
    ASSERT_EQ(imgt::io::loadImg(montage, images + "T_HOVLAND_scurve_src_rois.tif"), imgt::io::Ok);
    EXPECT_EQ(montage.w(), 4); // the last region first
    // 1000 and 60000 are unmapped values: the montage shows the regions as they were before
    // process() changed the image.
    EXPECT_EQ(montage.at(0, 0), 1000);
    EXPECT_EQ(montage.at(2, 1), 60000);
}
