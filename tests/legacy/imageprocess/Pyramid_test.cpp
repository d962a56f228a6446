/*
 * Drives the pyramid filter from its small steps up to whole runs. PyramidTemp is checked for
 * level gains, the softening of high values, histogram window sizes and detail weighting. The dice
 * Engine steps are compared pixel by pixel with plain reference loops, and Pyramid itself runs on
 * synthetic images, first through a settings object and a MaskedImage, then through a raw buffer
 * with settings from an ini section. The filter works in place, so the tests clone the image
 * before a run and compare afterwards. A PyramidTemp needs init and then setGains before its gains
 * are used.
 */
#include "legacy/imageprocess/Pyramid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/VhException.h"
#include "core/logBase.h"
#include "imgt/finders.h"
#include "support/FloatEdges.h"
#include "support/LogCapture.h"
#include "support/LogLines.h"
#include "support/VectorWidths.h"

using vexil::Pyramid;
using vexil::PyramidTemp;
using vexil::preprc2::DiceFilter1;
using vexil::preprc2::MaskedImage;
using imgt::Rect;
using imgt::Size;
using Image = imgt::ImageT2<unsigned short>;
using ImageS = imgt::ImageT2<short>;

namespace {

// Smooth anatomy-like shading with an edge and seeded noise; 16-bit range.
Image anatomy(int w, int h, double pixelUm = 100)
{
    Image img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    // The fixed seed makes each call with the same arguments give the same picture, so a failure
    // can be repeated.
    std::mt19937 gen(5);
    std::normal_distribution<double> noise(0.0, 300.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // A horizontal ramp, slow vertical waves and a bright bar of 5 columns in every 37
            // give detail at several scales for the pyramid to work on.
            const double v = 8000 + 30000.0 * x / w + 9000.0 * std::sin(y * 0.2) + (x % 37 < 5 ? 12000 : 0) +
                             noise(gen);
            // The noise can push a value past either end of the range, so it is clamped before the
            // cast; a double outside the range of unsigned short has no defined conversion.
            img.at(x, y) = static_cast<unsigned short>(std::clamp(v, 0.0, 65535.0));
        }
    img.attrib().pixelUm = pixelUm;
    img.attrib().pixelMax = 65535;
    return img;
}

// The shared starting point of the filter tests. Tests change single fields afterwards, so a new
// default here shifts the expected numbers in several of them.
DiceFilter1 settings(vexil::LogBase* log, const Rect& roi)
{
    DiceFilter1 f(log);
    f.setEnabled(true);
    f.factorAboveMm = 0.3;
    f.factor = 0.5;
    f.medianThFactor = 0.5;
    f.usePepperMedian = 1;
    f.restoreHistClip = {0.001, 0.001};
    f.setRoi(roi);
    return f;
}

// Counts over everything the stream has received so far. Expected counts therefore add up across
// the calls made within one test.
int count(vexil::LogStrStream& log, const char* sev, const std::string& text)
{
    return vexil::test::countLogRecords(log.stream().str(), sev, text);
}

// The rectangle is half open, as x + w and y + h already lie outside it. Both images must have the
// same size, because b is read at the coordinates of a.
bool sameOutside(const Image& a, const Image& b, const Rect& r)
{
    for (int y = 0; y < a.h(); ++y)
        for (int x = 0; x < a.w(); ++x)
            if (!(x >= r.x() && x < r.x() + r.w() && y >= r.y() && y < r.y() + r.h()) && a.at(x, y) != b.at(x, y))
                return false;
    return true;
}

class PyramidTest : public vexil::test::EnvTempDirTest {};

} // namespace

TEST(PyramidTemp, LevelGainsTopAndHistogramSize)
{
    vexil::LogStrStream log;
    DiceFilter1 f = settings(&log, Rect());
    f.factorAboveMm = 9;
    PyramidTemp t(log, f);
    ASSERT_EQ(t.init(), 0);
    t.setGains(0.1);
    // With 0.1 mm pixels, doubling per level gives 6.4 mm at level 6 and 12.8 mm at level 7. Level
    // 7 is thus the first beyond the 9 mm of factorAboveMm and the first to get the factor 0.5.
    for (int l = 0; l < 20; ++l)
        EXPECT_EQ(t.gains[static_cast<std::size_t>(l)], l < 7 ? 1.0f : 0.5f) << l;

    f.adjustOnlyHighValues = 1;
    Image top(2, 1);
    top.at(0) = 40000;
    top.at(1) = 30000;
    // The part above 32768 is scaled by the gain of the level: 40000 is 7232 above it, half of
    // that is 3616, and 32768 + 3616 = 36384. The 30000 lies below and stays.
    t.adjustTop(top, 7);
    EXPECT_EQ(top.at(0), 36384);
    EXPECT_EQ(top.at(1), 30000);
    t.adjustTop(top, 3); // gain 1
    EXPECT_EQ(top.at(0), 36384);

    // The 40 wide region gives nine tenths of both sides, 36 x 180, while the 60 wide one gives a
    // fixed 50 x 50.
    EXPECT_EQ(t.histMinSize(Rect(0, 0, 40, 200)), (Size{36, 180}));
    // Shrinking by 10 on each side would leave a width of 20, so the minimum of 36 wins and the
    // rest is shared, 2 pixels per side. The height reaches exactly 200 - 20 = 180.
    EXPECT_EQ(Rect(0, 0, 40, 200).shrinkAllEdges(10, t.histMinSize(Rect(0, 0, 40, 200))), Rect(2, 10, 36, 180));
    EXPECT_EQ(t.histMinSize(Rect(0, 0, 60, 200)), (Size{50, 50}));
    // One side of 3 is not enough at this level; the shorter side decides.
    EXPECT_FALSE(t.splits(Size{3, 2}, 4));
    EXPECT_TRUE(t.splits(Size{3, 3}, 4));
}

TEST(PyramidTemp, DetailWeighting)
{
    vexil::LogStrStream log;
    DiceFilter1 f = settings(&log, Rect());
    f.factorAboveMm = 9;
    PyramidTemp t(log, f);
    ASSERT_EQ(t.init(), 0);
    t.setGains(0.1);
    // Mode 0 spares detail beyond 30000 or below 0: 100 past either end weighs 0.6 instead of 0.5,
    // and 600 past it is kept whole. Mode 1 applies the plain gain everywhere. Results are cut
    // towards zero, so 29999 gives 14999 and -101 gives -50.
    const struct {
        int mode;
        short in;
        short out;
    } cases[] = {{0, 100, 50},     {0, 30100, 18060}, {0, 30600, 30600}, {0, -100, -60}, {0, -600, -600},
                 {0, 0, 0},        {0, 29999, 14999}, {1, 100, 50},      {1, -101, -50}, {1, 30600, 15300}};
    for (const auto& c : cases) {
        f.filterMode = c.mode;
        ImageS d(1, 1, imgt::InitValue<short>(c.in, true));
        t.weight(d, 7);
        EXPECT_EQ(d.at(0), c.out) << c.mode << " " << c.in;
        t.weight(d, 2); // gain 1: unchanged
        EXPECT_EQ(d.at(0), c.out);
    }
}

TEST(DiceEngine, AverageFilterAndMedianStep)
{
    // The 3 x 3 mean over the neighbours inside the image, against a plain reference.
    for (const Size s : {Size{5, 4}, Size{1, 3}, Size{2, 2}, Size{7, 1}}) {
        Image src(static_cast<unsigned long>(s.w), static_cast<unsigned long>(s.h));
        std::mt19937 gen(static_cast<unsigned>(s.w * 10 + s.h));
        for (unsigned short& p : src)
            p = static_cast<unsigned short>(gen() % 65536);
        Image dst;
        vexil::dice::Engine::averageFilter16U(src, dst);
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) {
                // Nine pixels of 65535 add up to 589815, so the sum needs more than 16 bits.
                long sum = 0;
                int n = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (x + dx >= 0 && x + dx < s.w && y + dy >= 0 && y + dy < s.h) {
                            sum += src.at(x + dx, y + dy);
                            ++n;
                        }
                // Integer division cuts the fraction, and n shrinks at the border: in the 5 x 4
                // image it is 9 inside, 6 on an edge and 4 in a corner.
                ASSERT_EQ(dst.at(x, y), sum / n) << s << " " << x << "," << y;
            }
    }

    // The 2 x 2 median step against the sequential rule with sorted blocks, on a view with a gap,
    // rows long enough for every vector width and a tail, at every vector width the processor has.
    ImageS big(45, 9);
    std::mt19937 gen(3);
    for (short& p : big)
        p = static_cast<short>(static_cast<int>(gen() % 2000) - 1000 + (gen() % 9 == 0 ? 20000 : 0));
    // Runs at both ends of the short range make the sum of the two middle values and the
    // difference to a pixel exceed 16 bits, so arithmetic in too narrow lanes shows up here.
    for (int x = 2; x < 30; ++x) {
        big.at(x, 3) = -32768;
        big.at(x, 4) = x % 2 ? 32767 : -32768;
    }
    for (const double factor : {0.5, 0.0, 1.37, 3.0, 2.0 / 3.0, 40.0, 1e-9}) {
        ImageS ref = ImageS(big.cloneView(), Rect(1, 1, 43, 7)).cloneView();
        // The last row and column have no full block and stay unchanged. A pixel is written after
        // the last block that reads it, so working in place gives the same result as reading from
        // an untouched copy. That is what lets several pixels be handled at once.
        for (int y = 0; y + 1 < ref.h(); ++y)
            for (int x = 0; x + 1 < ref.w(); ++x) {
                std::vector<int> v{ref.at(x, y), ref.at(x + 1, y), ref.at(x, y + 1), ref.at(x + 1, y + 1)};
                std::sort(v.begin(), v.end());
                const double m = (v[1] + v[2]) / 2.0;
                // For the block 10, 2, 3, 5 the median is 4. With factor 0.5 the distance 6
                // exceeds 2, so the corner 10 becomes 4.
                if (std::fabs(std::floor(ref.at(x, y) - m)) > std::fabs(m) * factor)
                    ref.at(x, y) = static_cast<short>(std::floor(m));
            }
        vexil::test::forEachVectorWidth([&] {
            // The filter overwrites its input, so each vector width starts from a fresh copy.
            ImageS img(big.cloneView(), Rect(1, 1, 43, 7));
            const ImageS before = img.cloneView();
            vexil::dice::Engine::medianFilter(img, factor);
            int changed = 0;
            for (int y = 0; y < ref.h(); ++y)
                for (int x = 0; x < ref.w(); ++x) {
                    ASSERT_EQ(img.at(x, y), ref.at(x, y)) << factor << " at " << x << "," << y;
                    changed += img.at(x, y) != before.at(x, y);
                }
            // Makes sure the data triggers replacements for this factor; otherwise an idle filter
            // would match the reference as well.
            EXPECT_GT(changed, 0) << factor;
        });
    }
}

// The median step's factor comes from the settings: NaN, infinities, signed zeros, denormals and
// the largest doubles, on an image of zeros (0 times infinity), one at the ends of the 16-bit range
// and one of small values (a huge factor overflows only against large sums). With the exceptions a
// host may trap on enabled, the step traps only where its pixel rule raises, and gives its pixels,
// at every width.
TEST(DiceEngine, MedianStepTrapsOnlyWhereItsPixelRuleRaises)
{
    std::vector<ImageS> images;
    images.emplace_back(40, 3, imgt::InitValue<short>(0, true));
    ImageS ends(40, 3);
    ImageS small(40, 3);
    std::mt19937 gen(9);
    const short endValues[] = {-32768, 32767, -32767, 0, 1, -1};
    for (short& p : ends)
        p = endValues[gen() % 6];
    for (short& p : small)
        p = static_cast<short>(static_cast<int>(gen() % 7) - 3);
    images.push_back(ends);
    images.push_back(small);
    std::vector<double> factors = vexil::test::edgeDoubles();
    // Half of 1e305 times a sum of 65534 is beyond the largest double, while the sums of the small
    // image, at most 6, stay finite.
    factors.push_back(1e305);
    for (const double factor : factors) {
        for (const ImageS& src : images) {
            SCOPED_TRACE(vexil::test::describe(factor));
            // The pixel rule in the documented order: each block's corner against |m2| * half.
            ImageS ref = src.cloneView();
            const int raised = vexil::test::raisedBy([&] {
                // Being volatile, it is read again for each product, which keeps the
                // multiplication at run time, where it raises its floating point flags.
                volatile double half = 0.5 * factor;
                for (int y = 0; y + 1 < ref.h(); ++y)
                    for (int x = 0; x + 1 < ref.w(); ++x) {
                        const int a = ref.at(x, y), b = ref.at(x + 1, y);
                        const int c = ref.at(x, y + 1), d = ref.at(x + 1, y + 1);
                        // This is the sum of the two middle values without sorting: for 10, 2, 3,
                        // 5 it is max(2, 3) + min(10, 5) = 8. Keeping the doubled median avoids
                        // fractions, and the shifts below round down as floor does.
                        const int m2 = std::max(std::min(a, b), std::min(c, d)) +
                                       std::min(std::max(a, b), std::max(c, d));
                        const int off = (2 * a - m2) >> 1;
                        if (std::abs(off) > std::abs(m2) * half)
                            ref.at(x, y) = static_cast<short>(m2 >> 1);
                    }
            });
            vexil::test::forEachVectorWidth([&] {
                ImageS img = src.cloneView();
                // Exceptions the pixel rule raises itself are taken out of the trap mask, so a
                // trap here means an additional one from the vector code.
                const int trap = vexil::test::trapIn([&] { vexil::dice::Engine::medianFilter(img, factor); },
                                                     vexil::test::kTrapExcepts & ~raised);
                ASSERT_EQ(trap, 0) << vexil::test::exceptNames(trap) << " trapped where the pixel rule raises "
                                   << vexil::test::exceptNames(raised);
                ASSERT_TRUE(std::equal(img.begin(), img.end(), ref.begin()));
            });
        }
    }
}

TEST(Pyramid, RefusesWhatItCannotProcess)
{
    vexil::LogStrStream log;
    Pyramid engine(log);
    Image img = anatomy(60, 40);
    const Image src = img.clone();
    MaskedImage<unsigned short> m(img);

    DiceFilter1 off = settings(&log, Rect(0, 0, 60, 40));
    off.setEnabled(false);
    EXPECT_EQ(engine.doPyramid(off, m), 0);
    EXPECT_EQ(engine.doPyramid(settings(&log, Rect(5, 5, 0, 10)), m), 0);
    EXPECT_EQ(count(log, "ERR  ", "Roi to process is empty."), 1);
    Image none;
    MaskedImage<unsigned short> empty(none);
    EXPECT_EQ(engine.doPyramid(settings(&log, Rect(0, 0, 4, 4)), empty), 0);
    EXPECT_EQ(count(log, "ERR  ", "img to process is empty."), 1);
    try {
        // Columns 50 to 69 reach past the width of 60. Unlike a disabled filter or an empty input,
        // which return 0, this throws.
        engine.doPyramid(settings(&log, Rect(50, 0, 20, 10)), m);
        ADD_FAILURE() << "no exception";
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find("Roi: " + Rect(50, 0, 20, 10).toStr() + " not contained by image: "),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(std::equal(img.begin(), img.end(), src.begin()));

    // A region with a flat rebuilt range keeps its pixels.
    Image flat(30, 20, imgt::InitValue<unsigned short>(1234, true));
    flat.attrib().pixelUm = 100;
    MaskedImage<unsigned short> fm(flat);
    // The return value is 1 although no pixel changes: a flat range counts as processed, with a
    // warning.
    EXPECT_EQ(engine.doPyramid(settings(&log, Rect(0, 0, 30, 20)), fm), 1);
    EXPECT_TRUE(std::all_of(flat.begin(), flat.end(), [](unsigned short v) { return v == 1234; }));
    EXPECT_EQ(count(log, "WARN ", "diced range is flat (1234)"), 1);
}

TEST(Pyramid, EnhancesTheRegionInPlace)
{
    vexil::LogStrStream log;
    Pyramid engine(log);
    engine.timingEnabled = true;
    const Rect roi(20, 10, 150, 90);
    for (int pepper : {0, 1, 2}) {
        Image img = anatomy(200, 120, 500);
        const Image src = img.clone();
        MaskedImage<unsigned short> m(img);
        DiceFilter1 f = settings(&log, roi);
        f.usePepperMedian = pepper;
        f.factorAboveMm = 2;
        f.restoreRoiMargin = 5.0;
        ASSERT_EQ(engine.doPyramid(f, m), 1) << pepper;
        EXPECT_TRUE(sameOutside(img, src, roi));
        // Taken from the untouched copy, since the restored range must not exceed the brightest
        // pixel the region had before.
        const unsigned short srcMax = imgt::findMax(src, roi);
        int changed = 0;
        for (int y = roi.y(); y < roi.y() + roi.h(); ++y)
            for (int x = roi.x(); x < roi.x() + roi.w(); ++x) {
                changed += img.at(x, y) != src.at(x, y);
                ASSERT_LE(img.at(x, y), srcMax);
            }
        EXPECT_GT(changed, roi.w() * roi.h() / 2) << pepper;
    }
    // The log covers all three runs, so the double filter shows up in just one of the pepper
    // settings, while the other messages appear once per run.
    EXPECT_EQ(count(log, "TRACE", "DICE: double filter"), 1);
    EXPECT_EQ(count(log, "TRACE", "-- Dice: time3: "), 3);
    EXPECT_EQ(count(log, "TRACE", "- Range restoration: src: "), 3);
    EXPECT_EQ(count(log, "TRACE", "DICE input parameters: imgsize: 200 x 120, pixelsizeMm 0.500"), 3);

    // A mask over the whole image: masked histograms.
    Image img = anatomy(64, 64);
    MaskedImage<unsigned short> m(img);
    m.mask = imgt::ImageT2<unsigned char>(64, 64, imgt::InitValue<unsigned char>(1, true));
    EXPECT_EQ(engine.doPyramid(settings(&log, Rect(0, 0, 64, 64)), m), 1);
    EXPECT_EQ(count(log, "WARN ", "Masking not fully supported"), 0);
    // The region now leaves out 4 columns of the 64 wide image, and that alone brings the warning.
    EXPECT_EQ(engine.doPyramid(settings(&log, Rect(0, 0, 60, 64)), m), 1);
    EXPECT_EQ(count(log, "WARN ", "Masking not fully supported"), 1);
}

TEST_F(PyramidTest, RawBufferEntry)
{
    loadVexilIni("[ZYREX2_P]\nLogFilter = 1\nUseFactorAboveMM = 2\n");
    vexil::test::LogCapture cap(dir());
    Image img = anatomy(400, 50);
    const Image src = img.clone();
    Pyramid engine;
    // The range picks columns 100 to 299 over the full height, and the buffer is changed in place.
    EXPECT_EQ(engine.doPyramid("ZYREX2_P", 0, 0, img.origin(), 400, 50, 100, 0, imgt::RangeT<int>(100, 300), 0, 0,
                               false),
              1);
    EXPECT_TRUE(sameOutside(img, src, Rect(100, 0, 200, 50)));
    EXPECT_NE(img.at(100, 20), src.at(100, 20));

    // Columns up to 500 do not fit into 400. This entry catches the exception, logs it and returns
    // -1 instead of letting it out.
    EXPECT_EQ(engine.doPyramid("ZYREX2_P", 0, 0, img.origin(), 400, 50, 100, 0, imgt::RangeT<int>(300, 500), 0, 0,
                               false),
              -1);
    EXPECT_EQ(cap.count("not contained by image: 400, 50."), 1) << cap.text();
    EXPECT_EQ(cap.count("Exception caught: "), 1);
    // WENDA has no section in the loaded ini, so the filter is off and the result is 0, as it is
    // for a missing buffer below.
    EXPECT_EQ(engine.doPyramid("WENDA", 0, 0, img.origin(), 400, 50, 100, 0, imgt::RangeT<int>(0, 10), 0, 0, false),
              0);
    EXPECT_EQ(engine.doPyramid("ZYREX2_P", 0, 0, nullptr, 0, 0, 100, 0, imgt::RangeT<int>(0, 10), 0, 0, false), 0);
    EXPECT_TRUE(cap.contains("img to process is empty."));
}
