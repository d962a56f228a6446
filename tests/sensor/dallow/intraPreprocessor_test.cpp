/*
 * Drives IntraPreprocessor with captures held in memory, from the choice of filters to the
 * finished image. Keys in the DALLOW group decide which filters the queue gets, and describe()
 * turns a queue into a short text that can be compared. Complete runs go through process(), which
 * replaces the image in the capture: validated, filtered, binned if asked for, corners set to
 * 4095, turned by 180 degrees and marked for orientation. The expected corners are painted
 * separately with CornerPainter. Other tests call the region, validation and mark methods on their
 * own.
 */
#include "sensor/dallow/intraPreprocessor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/errcodes.h"
#include "core/logBase.h"
#include "preprc2/dice1bFilter.h"
#include "preprc2/dice2Filter.h"
#include "preprc2/filterConfigIni.h"
#include "preprc2/scaleFilter.h"
#include "preprc2/scurveFilter.h"
#include "sensor/dallow/cameraVersion.h"
#include "sensor/dallow/fakeData.h"
#include "support/LogCapture.h"

using namespace vexil::sensor::dallow;
using vexil::Sptr;
using vexil::test::FakeIntraData;
using Img16 = imgt::ImageT2<unsigned short>;
using Img8 = imgt::ImageT2<unsigned char>;

namespace {

// Counts the corner fills.
class CountingPreprocessor : public IntraPreprocessor {
public:
    using IntraPreprocessor::IntraPreprocessor;
    // Counts the call and then runs the real fill, so the processed image does not change through
    // the counting.
    void extrapolateCorners(Img16& image, const Img8& mask) const override
    {
        ++extrapolations;
        IntraPreprocessor::extrapolateCorners(image, mask);
    }
    // Mutable because the counted method is const.
    mutable int extrapolations = 0;
};

// The queue builder takes an optional log; the last test passes the global one and looks for the
// text of the queue there.
Sptr<QueueIntraBuilder> newBuilder(vexil::LogBase* log = nullptr)
{
    return Sptr<QueueIntraBuilder>(new QueueIntraBuilder(
        Sptr<vexil::preprc2::FilterConfigFactory>(new vexil::preprc2::FilterConfigIniFactory(vexil::preprc2::SENSOR_DALLOW, 0)),
        log));
}

// A sensor image with structure: a diagonal ramp of 12-bit values.
FakeIntraData capture(int w, int h, const char* fpga, int type, int binning = 1)
{
    FakeIntraData d;
    d.image = FakeIntraData::flat(w, h, 0);
    // Values start at 500 and stay below 2500: the last pixel of a 400 x 300 image gets 500 + 698
    // * 2000 / 700 = 2494. No source pixel holds 4095, the value the corners end at.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            d.image.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                static_cast<unsigned short>(500 + (x + y) * 2000 / (w + h));
    d.camera.setFpgaVer(fpga);
    d.camera.setSensorType(type);
    d.binning = binning;
    return d;
}

// "Denoise", "Median", "L" logarithm, "A" autolevel, "D2" DICE2, "D1b" DICE 1b, "S" S-curve,
// "Sc" scale (with "+clip" when it measures its range).
std::string describe(const vexil::preprc2::Queue& q)
{
    using namespace vexil::preprc2;
    std::string out;
    for (int i = 0; i < q.size(); ++i) {
        const Filter* f = q[i].get();
        // Names without a matching branch, such as Denoise and Median, pass through unchanged. The
        // logarithm and autolevel filters are told by their name, the others by their class.
        std::string t = f->name();
        if (dynamic_cast<const Dice2Filter*>(f))
            t = "D2";
        else if (dynamic_cast<const Dice1bFilter*>(f))
            t = "D1b";
        else if (dynamic_cast<const ScurveFilter*>(f))
            t = "S";
        else if (auto* s = dynamic_cast<const ScaleFilter*>(f))
            t = s->detectMinMax ? "Sc+clip" : "Sc";
        else if (t == "Logarithm")
            t = "L";
        else if (t == "Autolevel")
            t = "A";
        out += (out.empty() ? "" : " ") + t;
    }
    return out;
}

class IntraPreprocessorTest : public vexil::test::EnvTempDirTest {
protected:
    void ini(const std::string& dallowKeys) { loadVexilIni("[DALLOW]\n" + dallowKeys); }
};

} // namespace

TEST_F(IntraPreprocessorTest, QueueShapeFollowsTheDallowKeys)
{
    // The logarithm brings the S-curve along unless UseSCurve is 0. DICE2 brings logarithm and
    // autolevel, drops the S-curve and wins over LogFilter, which alone gives DICE 1b. The scale
    // filter skips measuring its range only when AutoLevelsEnabled is set: with both DICE keys and
    // without that key, autolevel is in the queue and the scale still measures.
    struct Row {
        const char* keys;
        const char* queue;
        bool dice;
    } rows[] = {
        {"", "Denoise Sc+clip", false},
        {"AutoLevelsEnabled = 1\n", "Denoise A Sc", false},
        {"UseLogarithm = 1\n", "Denoise L S Sc+clip", false},
        {"UseLogarithm = 1\nUseSCurve = 0\n", "Denoise L Sc+clip", false},
        {"UseSCurve = 1\nAutoLevelsEnabled = 1\n", "Denoise A S Sc", false},
        {"Dice2Enabled = 1\nUseSCurve = 1\nAutoLevelsEnabled = 1\n", "Denoise L D2 A Sc", true},
        {"LogFilter = 1\n", "Denoise D1b Sc+clip", true},
        {"LogFilter = 1\nDice2Enabled = 1\n", "Denoise L D2 A Sc+clip", true},
        {"DenoiseFilterEnabled = 0\nMedianFilterRadius = 2\nScaleFilterEnabled = 0\n", "Median", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.keys);
        ini(r.keys);
        FakeIntraData d = capture(300, 200, "20", 2);
        // The camera stays, but the image becomes 2400 columns wide, so that the 2100 columns of a
        // type 2 sensor differ from the whole width.
        d.image = FakeIntraData::flat(2400, 10, 100);
        IntraPreprocessor p(newBuilder());
        const Sptr<vexil::preprc2::Queue> q = p.makeQueue(d);
        EXPECT_EQ(describe(*q), r.queue);
        EXPECT_EQ(p.isDiceEnabled(), r.dice);
        EXPECT_EQ(q->getResultMaxValue(), 4095);
        EXPECT_EQ(q->getIntermediateMaxValue(), 4095);
        for (int i = 0; i < q->size(); ++i) {
            EXPECT_EQ((*q)[i]->getDumpTag(), "DALLOW");
            if (auto* s = dynamic_cast<vexil::preprc2::ScurveFilter*>((*q)[i].get())) {
                // Measured on the big sensor's 2100 columns, applied to the whole image.
                ASSERT_EQ(s->getTask().srcRoi.size(), 1u);
                EXPECT_EQ(s->getTask().srcRoi[0], imgt::Rect(0, 0, 2100, 10));
                EXPECT_EQ(s->getTask().tgtRoi, std::vector<imgt::Rect>{imgt::Rect(0, 0, 2400, 10)});
            }
            // Unlike the S-curve measurement, DICE takes the full width on a big sensor as well.
            if (auto* dice = dynamic_cast<vexil::preprc2::Dice2Filter*>((*q)[i].get())) {
                EXPECT_EQ(dice->roi, imgt::Rect(0, 0, 2400, 10));
            }
            if (auto* dice = dynamic_cast<vexil::preprc2::Dice1bFilter*>((*q)[i].get())) {
                EXPECT_EQ(dice->roi, imgt::Rect(0, 0, 2400, 10));
            }
        }
    }
}

TEST_F(IntraPreprocessorTest, ScurveRegionOfBigSensors)
{
    // Types 2 and 3 measure at most 2100 columns: 2400 is cut to 2100, while 2000 stays. Types 1
    // and -1 keep the full width.
    struct Row {
        int type, w, expectW;
    } rows[] = {{2, 2400, 2100}, {3, 2400, 2100}, {2, 2000, 2000}, {1, 2400, 2400}, {-1, 2400, 2400}};
    IntraPreprocessor p(newBuilder());
    for (const Row& r : rows) {
        FakeIntraData d;
        d.image = FakeIntraData::flat(r.w, 3, 0);
        d.camera.setSensorType(r.type);
        EXPECT_EQ(p.getScurveRoi(d), imgt::Rect(0, 0, r.expectW, 3)) << r.type << " " << r.w;
    }
}

TEST_F(IntraPreprocessorTest, ValidationRefusesAndLeavesTheImage)
{
    vexil::test::LogCapture cap(dir());
    // The depth follows from pixelMax: 65535 needs 16 bits, 2047 needs 11, and 4095 is the
    // accepted 12. A width of 0 selects an image without pixels.
    struct Row {
        int w;
        unsigned short max;
        short rc;
        const char* log;
    } rows[] = {
        {20, 65535, VEXIL_INVALID_PARAMETER_VALUE, "Image depth: 16 != 12."},
        {20, 2047, VEXIL_INVALID_PARAMETER_VALUE, "Image depth: 11 != 12."},
        {0, 4095, VEXIL_NO_IMAGE_DATA, "Empty image."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.log);
        FakeIntraData d;
        d.image = r.w ? FakeIntraData::flat(r.w, 10, 7) : Img16();
        d.image.attrib().pixelMax = r.max;
        IntraPreprocessor p(newBuilder());
        p.log = vexil::LogGlobal::get();
        EXPECT_EQ(p.process(d), r.rc);
        EXPECT_TRUE(cap.contains(r.log));
        // An empty image has no pixel 0 to compare.
        if (r.w) {
            EXPECT_EQ(d.image.at(0), 7);
        }
    }
    EXPECT_TRUE(cap.contains("Failed to validate, err: 39: VEXIL_INVALID_PARAMETER_VALUE."));

    IntraPreprocessor p(newBuilder());
    p.log = vexil::LogGlobal::get();
    // A pixel size of 0 is no error: validation writes 15 into the image itself and logs that it
    // did.
    Img16 ok = FakeIntraData::flat(4, 4, 1, 0.0);
    EXPECT_EQ(p.validateInputImage(ok), VEXIL_OK);
    EXPECT_EQ(ok.attrib().pixelUm, 15.0);
    EXPECT_TRUE(cap.contains("Input image pixelsize not set, assuming 15um."));
}

TEST_F(IntraPreprocessorTest, CornersEndAt4095AndDiceFillsThemFirst)
{
    struct Row {
        const char* keys;
        int extrapolations;
    } rows[] = {{"", 0}, {"Dice2Enabled = 1\n", 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.keys);
        ini(r.keys);
        // A big sensor with rounded corners: cuts, and rounding on all four corners.
        FakeIntraData d = capture(640, 480, "90", 2);
        CountingPreprocessor p(newBuilder());
        ASSERT_EQ(p.process(d), VEXIL_OK);
        EXPECT_EQ(p.extrapolations, r.extrapolations);
        ASSERT_EQ(d.image.w(), 640);
        ASSERT_EQ(d.image.h(), 480);

        // The expected corners, painted with the type and the rounding that the capture has. This
        // mask is upright, while the result is turned.
        Img8 mask(640, 480, imgt::InitValue<unsigned char>(1, true));
        CornerPainter().withSensorType(2).withRoundCorners(true).paintCorners(mask, 0);
        int corner = 0;
        int surfaceAtMax = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                // The result is turned by 180 degrees; the orientation mark lies top right.
                const bool inMark = y < 32 && x >= 640 - 32 + y;
                const unsigned short v = d.image.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
                // Result pixel (x, y) belongs to mask pixel (639 - x, 479 - y).
                if (mask.at(static_cast<unsigned long>(639 - x), static_cast<unsigned long>(479 - y)) == 0) {
                    ++corner;
                    if (!inMark) {
                        ASSERT_EQ(v, 4095) << x << "," << y;
                    }
                } else if (v == 4095) {
                    ++surfaceAtMax;
                }
            }
        // The two cuts alone cover 80400 pixels: from 287 columns in row 0 down to 48 in row 239,
        // which makes 40200, and the same mirrored below. The bound proves that corners were
        // compared at all. On the surface fewer than 15360 pixels, 5 percent of the image, may
        // reach the maximum, so a blown-out result fails.
        EXPECT_GT(corner, 40000);
        EXPECT_LT(surfaceAtMax, 640 * 480 / 20);
    }
}

TEST_F(IntraPreprocessorTest, BinningHalvesTheImageAndDoublesThePixelSize)
{
    // Version 20 with type 0 means neither rounded corners nor cuts, so no corner hides the ramp.
    FakeIntraData d = capture(400, 300, "20", 0, 2);
    d.image.attrib().pixelUm = 20.0;
    IntraPreprocessor p(newBuilder());
    ASSERT_EQ(p.process(d), VEXIL_OK);
    EXPECT_EQ(d.image.w(), 200);
    EXPECT_EQ(d.image.h(), 150);
    EXPECT_EQ(d.image.attrib().pixelUm, 40.0);
    // Turned by 180 degrees: the bright end of the ramp is now top left.
    EXPECT_GT(d.image.at(0, 0), d.image.at(100, 140));
}

TEST_F(IntraPreprocessorTest, OrientationMark)
{
    IntraPreprocessor p(newBuilder());
    auto count = [](const Img16& img, unsigned short v) {
        int n = 0;
        for (unsigned long i = 0; i < static_cast<unsigned long>(img.w() * img.h()); ++i)
            n += img.at(i) == v;
        return n;
    };
    // A constant image: outer 1500, inner 2500; legs 32 and 16, binned 16 and 8.
    struct Row {
        int binning, outerOnly, inner;
    } rows[] = {{1, 528 - 136, 136}, {2, 136 - 36, 36}, {0, 528 - 136, 136}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.binning);
        Img16 img = FakeIntraData::flat(100, 80, 1000);
        p.drawOrientationMark(img, r.binning);
        EXPECT_EQ(count(img, 1500), r.outerOnly);
        EXPECT_EQ(count(img, 2500), r.inner);
        EXPECT_EQ(img.at(99, 0), 2500);
        // Along the top row and the right column the s pixels next to the corner are painted, and
        // the one after them keeps 1000.
        const int s = r.binning == 2 ? 16 : 32;
        EXPECT_EQ(img.at(static_cast<unsigned long>(100 - s), 0), 1500);
        EXPECT_EQ(img.at(static_cast<unsigned long>(99 - s), 0), 1000);
        EXPECT_EQ(img.at(99, static_cast<unsigned long>(s - 1)), 1500);
        EXPECT_EQ(img.at(99, static_cast<unsigned long>(s)), 1000);
    }

    // Dark corner in a wide range: the outer triangle takes the bright end, the inner the dark one.
    Img16 split = FakeIntraData::flat(100, 80, 3000);
    // The upper 40 rows are dark, so the whole mark lies on 100. In row 0 the outer triangle
    // starts at column 68 and the inner one at 84; column 79 is therefore outer only.
    split.fill(100, imgt::Rect(0, 0, 100, 40));
    p.drawOrientationMark(split, 1);
    EXPECT_EQ(split.at(99 - 20, 0), 3000);
    EXPECT_EQ(split.at(99, 0), 100);

    // A narrow range with the corner at its low end: outer 2500, inner 1500.
    Img16 narrow = FakeIntraData::flat(100, 80, 1500);
    // The image spans 1000 to 1500. The mark uses the same two values as on the constant image,
    // but swapped between the triangles.
    narrow.fill(1000, imgt::Rect(0, 0, 100, 40));
    p.drawOrientationMark(narrow, 1);
    EXPECT_EQ(narrow.at(99 - 20, 0), 2500);
    EXPECT_EQ(narrow.at(99, 0), 1500);

    // An image smaller than the mark is painted where it exists.
    Img16 tiny = FakeIntraData::flat(10, 5, 1000);
    p.drawOrientationMark(tiny, 1);
    EXPECT_EQ(tiny.at(9, 0), 2500);
}

TEST_F(IntraPreprocessorTest, FailuresInsideBecomeInternalErrorAndTheQueueIsLogged)
{
    vexil::test::LogCapture cap(dir());
    // Without an FPGA version the corner shape is unknown.
    FakeIntraData d = capture(300, 300, "", 1);
    IntraPreprocessor p(newBuilder(vexil::LogGlobal::get()));
    p.log = vexil::LogGlobal::get();
    EXPECT_EQ(p.process(d), VEXIL_INTERNAL_ERROR);
    EXPECT_TRUE(cap.contains("Exception: Fails: [fpgaVer.size() >= 2]"));

    FakeIntraData ok = capture(300, 300, "20", 1);
    IntraPreprocessor q(newBuilder(vexil::LogGlobal::get()));
    q.log = vexil::LogGlobal::get();
    EXPECT_EQ(q.process(ok), VEXIL_OK);
    EXPECT_TRUE(cap.contains("Preprc queue:"));
    EXPECT_NE(cap.text().find("Filter[0]"), std::string::npos);
    EXPECT_TRUE(cap.contains("Preprc done."));
}
