/*
 * Checks FlatMask, which marks the pixels of an image that carry structure with 1 and drops flat,
 * dark and saturated ones. Synthetic images from sample go through calculateMask, and the tests
 * measure the share of kept pixels in areas whose content is known. The single steps are also
 * called directly on small hand-made masks: the saturation search, the value limits, cropping,
 * growing and the edge image. The mask carries its own position in the image, so several tests
 * move it to check which coordinates a step works in.
 */
#include "imgt/filter/flatMask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../RaiseText.h"
#include "imgt/io/io.h"
#include "support/TempDir.h"

namespace {

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::filter::FlatMask;
using imgt::test::raisedMessage;
using P = imgt::PointT<int>;
using U16 = unsigned short;
namespace fs = std::filesystem;

// The settings the exposure-quality value uses for a 48 um sensor.
FlatMask::Config xqvConfig()
{
    FlatMask::Config c;
    c.highFreqSigma = 1.0;
    c.lowFreqSigma = 13;
    c.edgeKernelSize = 5;
    c.edgeThreshold = 0.2;
    c.saturationRunLength = 5;
    c.noiseLevel = 100;
    return c;
}

// Left half: flat 20000 with +-3 noise (never a run of 5 within +-1); right half: a strong texture
// (period 8 working pixels) around 20000; bottom quarter: the same texture below the noise level.
ImageT2<U16> sample(int w, int h, double pixelUm)
{
    ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    img.attrib().pixelUm = pixelUm;
    // The period is given in pixels of 300 um, so it grows as pixels shrink: 8 pixels at 300 um,
    // 24 pixels at 100 um. After reduction to a third both images show the same texture.
    const double period = 8.0 * 300.0 / pixelUm;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // 3 * y adds nothing modulo 3, so the noise depends on the column only and repeats as
            // -3, 0, 3. Neighbours in a row differ by at least 3, which breaks any run of nearly
            // equal values.
            const int noise = ((x * 7 + y * 3) % 3) * 3 - 3;
            double v = 20000 + noise;
            if (x >= w / 2)
                v += 12000 * std::sin(2 * M_PI * x / period) * std::sin(2 * M_PI * y / period);
            // Both halves of the bottom quarter stay at 70 or less, below the noise level of 100
            // set in xqvConfig.
            if (y >= 3 * h / 4)
                v = x >= w / 2 ? 40 + 30 * std::sin(2 * M_PI * x / period) : 40 + noise;
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<U16>(v);
        }
    return img;
}

// Share of 1s in a part of the mask.
double keptShare(const ImageT2<unsigned char>& m, const Rect& r)
{
    long n = 0;
    for (int y = r.y(); y < r.y() + r.h(); ++y)
        for (int x = r.x(); x < r.x() + r.w(); ++x)
            n += m.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) == 1;
    return static_cast<double>(n) / static_cast<double>(r.area());
}

// Lists only the names directly in the folder; subfolders appear as names and are not entered.
std::set<std::string> filesIn(const fs::path& dir)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

class FlatMaskTest : public vexil::test::TempDirTest {};

TEST_F(FlatMaskTest, KeepsTexturedAreasAndDropsFlatAndDarkOnes)
{
    // At 300 um the image is filtered as it is; at 100 um on a third of its size.
    for (double um : {300.0, 100.0}) {
        // s is 1 or 3, so the images are 120 x 80 and 360 x 240 pixels and show the same scene.
        // All rectangles scale with s.
        const int s = static_cast<int>(300.0 / um);
        const ImageT2<U16> img = sample(120 * s, 80 * s, um);
        FlatMask fm(xqvConfig());
        fm.calculateMask(img, Rect::null());
        ASSERT_EQ(fm.mask.w(), img.w());
        ASSERT_EQ(fm.mask.h(), img.h());
        EXPECT_EQ(fm.mask.x, 0);
        EXPECT_EQ(fm.mask.y, 0);
        // Away from the borders between the parts.
        const int q = 10 * s;
        EXPECT_EQ(keptShare(fm.mask, Rect(q, q, 40 * s, 30 * s)), 0.0) << um; // flat
        EXPECT_GT(keptShare(fm.mask, Rect(60 * s + q, q, 40 * s, 30 * s)), 0.9) << um; // texture
        // The dark quarter starts at row 60 * s, so this rectangle begins two working pixels below
        // the border.
        EXPECT_EQ(keptShare(fm.mask, Rect(60 * s + q, 62 * s, 40 * s, 16 * s)), 0.0) << um; // below noise
    }
}

TEST_F(FlatMaskTest, RegionMaskHasTheRegionsSizeAndPosition)
{
    for (double um : {300.0, 100.0}) {
        const int s = static_cast<int>(300.0 / um);
        const ImageT2<U16> img = sample(120 * s, 80 * s, um);
        // The region takes in both halves, because the texture starts at column 60 * s, and ends
        // at row 55 * s, above the dark quarter.
        const Rect roi(40 * s, 5 * s, 70 * s, 50 * s);
        FlatMask fm(xqvConfig());
        fm.calculateMask(img, roi);
        EXPECT_EQ(fm.mask.w(), roi.w()) << um;
        EXPECT_EQ(fm.mask.h(), roi.h()) << um;
        EXPECT_EQ(fm.mask.x, roi.x()) << um;
        EXPECT_EQ(fm.mask.y, roi.y()) << um;
        // Mask column 0 is image column 40 * s, so these columns are flat. The next rectangle
        // starts at mask column 20 * s, which is image column 60 * s, where the texture begins.
        EXPECT_EQ(keptShare(fm.mask, Rect(0, 0, 5 * s, 50 * s)), 0.0) << um;
        EXPECT_GT(keptShare(fm.mask, Rect(20 * s, 10 * s, 30 * s, 30 * s)), 0.9) << um;
    }
}

TEST_F(FlatMaskTest, RefusesAnImageWithoutPixelSizeAndKeepsTheMask)
{
    ImageT2<U16> img = sample(60, 40, 300);
    FlatMask fm(xqvConfig());
    fm.calculateMask(img, Rect::null());
    // This copy shares its pixels with fm. Equal origins after the refused call show that the mask
    // was not allocated anew, and the width of 60 shows that it was not resized to the 10 x 10
    // region.
    const FlatMask before(fm);
    img.attrib().pixelUm = 0;
    EXPECT_EQ(raisedMessage([&] { fm.calculateMask(img, Rect(0, 0, 10, 10)); }), "Image pixelsize not set.");
    EXPECT_EQ(fm.mask.origin(), before.mask.origin());
    EXPECT_EQ(fm.mask.w(), 60);
}

TEST_F(FlatMaskTest, EvenEdgeKernelIsRefused)
{
    FlatMask::Config c = xqvConfig();
    c.edgeKernelSize = 4;
    // The constructor accepts the even size; the refusal comes with the first calculation.
    FlatMask fm(c);
    EXPECT_EQ(raisedMessage([&] { fm.calculateMask(sample(60, 40, 300), Rect::null()); }), "Kernel size must be odd!");
}

TEST(FlatMaskConfig, Validity)
{
    struct Case {
        double high;
        int low;
        int kernel;
        bool valid;
    } const cases[] = {
        {1.0, 13, 5, true}, {0.0, 13, 5, false}, {13.0, 13, 5, false}, {12.9, 13, 3, true}, {1.0, 13, 2, false},
    };
    for (const Case& c : cases) {
        FlatMask::Config cfg;
        cfg.highFreqSigma = c.high;
        cfg.lowFreqSigma = c.low;
        cfg.edgeKernelSize = c.kernel;
        EXPECT_EQ(cfg.isValid(), c.valid) << c.high << " " << c.low << " " << c.kernel;
    }
}

// Where the smooth image is 0 the normed edge is not a number or infinite: the edge test keeps it.
TEST_F(FlatMaskTest, UndefinedNormedEdgesAreKept)
{
    ImageT2<U16> img(40, 30, InitValue<U16>(0, true));
    img.attrib().pixelUm = 300;
    FlatMask::Config c = xqvConfig();
    // The other steps that could drop pixels are switched off: no value lies below a noise level
    // of 0, and 1200 pixels cannot form a run of 2^30. What is left is the edge test alone.
    c.noiseLevel = 0;
    c.saturationRunLength = 1 << 30;
    FlatMask fm(c);
    fm.calculateMask(img, Rect::null());
    EXPECT_EQ(keptShare(fm.mask, fm.mask.box()), 1.0);
}

TEST_F(FlatMaskTest, DumpsEveryStepWhenAFolderIsSet)
{
    const std::set<std::string> steps = {
        "smoothNoDetails.tif", "smoothNoNoise.tif", "edges.tif", "edgesNorm.tif", "edgesSmoothed.tif",
        "maskByEdges.tif", "maskAfterNoise.tif", "maskByEdges_fullsize.tif", "mask+saturated.tif", "masked.tif"};
    for (double um : {300.0, 100.0}) {
        const fs::path out = dir() / (um == 300.0 ? "a" : "b");
        fs::create_directory(out);
        FlatMask::Config c = xqvConfig();
        // The folder is used as a plain prefix of the file names, so it needs its closing slash.
        c.dumpDir = out.string() + "/";
        FlatMask fm(c);
        const ImageT2<U16> img = sample(um == 300.0 ? 60 : 180, um == 300.0 ? 40 : 120, um);
        fm.calculateMask(img, Rect::null());
        std::set<std::string> expected = steps;
        // Only an image with pixels finer than the working size is reduced first, so the 300 um
        // image has no file for that step.
        if (um != 300.0)
            expected.insert("resized.tif");
        EXPECT_EQ(filesIn(out), expected) << um;
        // The masked copy holds the image where the mask keeps it and 0 elsewhere.
        ImageT2<U16> masked;
        // Without the loaded image the pixel checks below would read from an empty one, so a
        // failed load ends the test here.
        ASSERT_EQ(imgt::io::loadImg(masked, c.dumpDir + "masked.tif"), imgt::io::Ok);
        for (int y = 0; y < img.h(); y += 7)
            for (int x = 0; x < img.w(); x += 5)
                EXPECT_EQ(masked.at(x, y), fm.mask.at(x, y) ? img.at(x, y) : 0);
    }
    // Without a folder nothing is written.
    FlatMask quiet(xqvConfig());
    // The folders of the two runs above already lie here, so the listing is compared with its
    // earlier state and not with an empty set.
    const auto before = filesIn(dir());
    quiet.calculateMask(sample(60, 40, 300), Rect::null());
    EXPECT_EQ(filesIn(dir()), before);
}

TEST_F(FlatMaskTest, TimesItsStepsOnTheLogStream)
{
    std::ostringstream log;
    FlatMask::Config c = xqvConfig();
    // The configuration holds only a pointer to the stream. log is declared before fm and so
    // outlives it.
    c.log = &log;
    FlatMask fm(c);
    const ImageT2<U16> img = sample(60, 40, 300);
    fm.calculateMask(img, Rect::null());
    fm.includeMaskIfBetween(img, 0, 100);
    std::vector<std::string> steps;
    std::istringstream in(log.str());
    for (std::string line; std::getline(in, line);) {
        ASSERT_EQ(line.rfind("Time took: ", 0), 0u) << line;
        // The 7 skips the length of "ms to: ", leaving the step name. The measured time before it
        // varies from run to run and is not compared.
        steps.push_back(line.substr(line.find("ms to: ") + 7));
    }
    // The order of the names is the order of the steps. The step back to the original size is
    // timed even though this 300 um image was never reduced.
    const std::vector<std::string> expected = {"Gauss1", "Gauss2", "Bandpass", "Edges",
                                               "Local-norming the edges image.", "Edges smoothed",
                                               "Mask resize to original size", "excludeMaskSaturation",
                                               "includeMaskIfBetween"};
    EXPECT_EQ(steps, expected);
}

// Saturation with run length 5 over raw values laid out in rows of the given width.
struct SaturationCase {
    const char* what;
    std::vector<U16> values;
    int width;
    std::vector<int> expected;
};

TEST(FlatMaskSaturation, RunsOfNearlyEqualValues)
{
    // A run is measured against its first value, not against the previous pixel. In the drift case
    // 1002 is two above 1000 and starts a new run, which reaches only four pixels and stays; one
    // more 1002 makes five, and those five go. A run also continues from the end of one row into
    // the next.
    const SaturationCase cases[] = {
        {"four equal stay", {7, 1000, 1000, 1000, 1000, 9}, 6, {1, 1, 1, 1, 1, 1}},
        {"five equal and more go", {7, 1000, 1000, 1000, 1000, 1000, 1000, 9}, 8, {1, 0, 0, 0, 0, 0, 0, 1}},
        {"wandering by one", {1000, 1001, 1000, 1001, 1000}, 5, {0, 0, 0, 0, 0}},
        {"drift from the first value", {1000, 1001, 1002, 1002, 1002, 1002}, 6, {1, 1, 1, 1, 1, 1}},
        {"second run starts at 1002", {1000, 1001, 1002, 1002, 1002, 1002, 1002}, 7, {1, 1, 0, 0, 0, 0, 0}},
        {"run across rows", {9, 9, 7, 500, 500, 500, 500, 500, 1}, 3, {1, 1, 1, 0, 0, 0, 0, 0, 1}},
    };
    for (const SaturationCase& c : cases) {
        const int h = static_cast<int>(c.values.size()) / c.width;
        ImageT2<U16> img(static_cast<unsigned long>(c.width), static_cast<unsigned long>(h));
        std::copy(c.values.begin(), c.values.end(), img.begin());
        FlatMask::Config cfg;
        cfg.saturationRunLength = 5;
        FlatMask fm(cfg);
        fm.mask.assign(c.width, h, InitValue<unsigned char>(1, true));
        fm.excludeMaskSaturation(img);
        EXPECT_EQ(std::vector<int>(fm.mask.begin(), fm.mask.end()), c.expected) << c.what;
    }
}

// The rule pixel by pixel over a compact image and mask.
std::vector<int> saturationByRule(const std::vector<U16>& v, int len)
{
    std::vector<int> m(v.size(), 1);
    // -10 is more than 1 away from any 16-bit value, so the first pixel always starts a new run.
    int ref = -10;
    int count = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] < ref - 1 || v[i] > ref + 1) {
            ref = v[i];
            count = 1;
        } else if (++count >= len) {
            // When the run reaches len, all of its pixels are cleared at once; from then on each
            // further pixel clears only itself. With len 5 reached at i = 4, k starts at 4 + 1 - 5
            // = 0. The first pixel of a run is not tested here, so len must be at least 2.
            for (std::size_t k = count == len ? i + 1 - static_cast<std::size_t>(len) : i; k <= i; ++k)
                m[k] = 0;
        }
    }
    return m;
}

TEST(FlatMaskSaturation, LongRowsFollowTheRule)
{
    // Rows long enough for the wide scan, values drawn from narrow and wide ranges in stretches.
    std::srand(7);
    for (int round = 0; round < 20; ++round) {
        const int w = 37 + round * 5;
        const int h = 6;
        std::vector<U16> v(static_cast<std::size_t>(w * h));
        int spread = 3;
        for (std::size_t i = 0; i < v.size(); ++i) {
            // About every sixteenth value the spread changes. A spread of 2 gives only 1000 and
            // 1001, so runs go on; 3 adds 1002, which can break them; 400 makes runs rare.
            if (std::rand() % 16 == 0)
                spread = std::rand() % 3 == 0 ? 400 : 2 + std::rand() % 2;
            v[i] = static_cast<U16>(1000 + std::rand() % spread);
        }
        ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
        std::copy(v.begin(), v.end(), img.begin());
        FlatMask::Config cfg;
        cfg.saturationRunLength = 2 + round % 5;
        FlatMask fm(cfg);
        fm.mask.assign(w, h, InitValue<unsigned char>(1, true));
        fm.excludeMaskSaturation(img);
        ASSERT_EQ(std::vector<int>(fm.mask.begin(), fm.mask.end()), saturationByRule(v, cfg.saturationRunLength))
            << round;
    }
}

TEST(FlatMaskSaturation, WalksOnlyTheMaskArea)
{
    // The run of 1000s lies partly outside the area: only its pixels inside count.
    ImageT2<U16> img(8, 2, InitValue<U16>(1000, true));
    img.at(0, 1) = 3;
    FlatMask::Config cfg;
    cfg.saturationRunLength = 5;
    FlatMask fm(cfg);
    fm.mask.assign(4, 1, InitValue<unsigned char>(1, true));
    fm.mask.x = 4;
    fm.mask.y = 0;
    fm.excludeMaskSaturation(img);
    EXPECT_EQ(std::vector<int>(fm.mask.begin(), fm.mask.end()), (std::vector<int>{1, 1, 1, 1}));
    // Columns 5 to 8 would be needed, but the image ends at column 7.
    fm.mask.x = 5;
    EXPECT_EQ(raisedMessage([&] { fm.excludeMaskSaturation(img); }), "Mask not contained by image.");
}

TEST(FlatMaskOps, IncludeBetweenAndExcludeOverAreStrict)
{
    ImageT2<U16> img(6, 2);
    const U16 values[] = {10, 11, 50, 99, 100, 101, 10, 11, 50, 99, 100, 101};
    std::copy(std::begin(values), std::end(values), img.begin());
    FlatMask fm;
    fm.mask.assign(6, 1, InitValue<unsigned char>(0, true));
    // The mask covers the second image row only, so its first pixel belongs to the value at (0,
    // 1).
    fm.mask.y = 1;
    fm.mask.at(5) = 1;
    // The limits themselves are outside: 10 and 100 stay 0. The step only adds pixels, so the last
    // one keeps its 1 although 101 is above the range.
    fm.includeMaskIfBetween(img, 10, 100);
    EXPECT_EQ(std::vector<int>(fm.mask.begin(), fm.mask.end()), (std::vector<int>{0, 1, 1, 1, 0, 1}));
    // 99 equals the limit and stays; 101 is over it and is cleared.
    fm.excludeMaskIfOver(img, 99);
    EXPECT_EQ(std::vector<int>(fm.mask.begin(), fm.mask.end()), (std::vector<int>{0, 1, 1, 1, 0, 0}));

    // The image has rows 0 and 1, so a mask at row 2 lies outside it and both steps refuse it.
    fm.mask.y = 2;
    EXPECT_EQ(raisedMessage([&] { fm.includeMaskIfBetween(img, 0, 1); }), "Image size mismatch.");
    EXPECT_EQ(raisedMessage([&] { fm.excludeMaskIfOver(img, 1); }), "Image size mismatch.");
}

TEST(FlatMaskOps, NonFlatRect)
{
    struct Case {
        std::vector<P> ones;
        Rect expected;
    } const cases[] = {
        {{}, Rect(0, 0, 0, 0)},
        {{P(0, 5)}, Rect(0, 5, 1, 1)},
        {{P(3, 2), P(1, 4), P(6, 3), P(2, 7)}, Rect(1, 2, 6, 6)},
        {{P(7, 0), P(0, 7)}, Rect(0, 0, 8, 8)},
    };
    for (const Case& c : cases) {
        FlatMask fm;
        fm.mask.assign(8, 8, InitValue<unsigned char>(0, true));
        for (const P& p : c.ones)
            fm.mask.at(p.x, p.y) = 3;
        EXPECT_EQ(fm.solveNonFlatRect(), c.expected) << c.expected;
    }
}

TEST(FlatMaskOps, CropMaskCompactsAndMoves)
{
    FlatMask fm;
    fm.mask.assign(20, 20, InitValue<unsigned char>(0, true));
    fm.mask.x = 100;
    fm.mask.y = 50;
    fm.mask.at(2, 3) = 1;
    fm.mask.at(11, 12) = 1;
    // The rectangle is relative to the mask, so the position moves by (2, 3) from (100, 50) to
    // (102, 53), and the pixel at (11, 12) becomes (9, 9).
    fm.cropMask(Rect(2, 3, 10, 10));
    EXPECT_EQ(fm.mask.w(), 10);
    EXPECT_EQ(fm.mask.h(), 10);
    // A row length of 10 shows that the crop has its own compact pixels and is not a view into the
    // 20-pixel rows.
    EXPECT_EQ(fm.mask.dataRowLength(), 10u);
    EXPECT_EQ(fm.mask.x, 102);
    EXPECT_EQ(fm.mask.y, 53);
    EXPECT_EQ(fm.mask.at(0, 0), 1);
    EXPECT_EQ(fm.mask.at(9, 9), 1);
    // The result is relative to the mask as well; its position in the image is not added.
    EXPECT_EQ(fm.solveNonFlatRect(), Rect(0, 0, 10, 10));

    // Columns 5 to 10 are asked for, but after the crop the mask ends at column 9.
    EXPECT_EQ(raisedMessage([&] { fm.cropMask(Rect(5, 5, 6, 2)); }),
              "Flatmask does not contain: " + Rect(5, 5, 6, 2).toStr() + ".");
}

TEST(FlatMaskOps, ResizeAndCopyIntoTheMask)
{
    FlatMask fm;
    fm.resizeAndPosMask(Rect(7, 8, 5, 4));
    EXPECT_EQ(fm.mask.x, 7);
    EXPECT_EQ(fm.mask.y, 8);
    ASSERT_EQ(fm.mask.w(), 5);
    EXPECT_EQ(std::count(fm.mask.begin(), fm.mask.end(), 0), 20);

    // A copy shares the pixels until the mask grows.
    const FlatMask copy(fm);
    ImageT2<unsigned char> ones(2, 2, InitValue<unsigned char>(1, true));
    // 2 x 2 pixels at (3, 2) end exactly at the 5 x 4 border, so the mask need not grow and the
    // write is visible through the copy.
    fm.copyToMask(ones, P(3, 2));
    EXPECT_EQ(copy.mask.at(4, 3), 1);
    // At (4, 3) the pixels need 6 x 5. The mask moves to new pixels and keeps its position, while
    // the copy stays 5 wide.
    fm.copyToMask(ones, P(4, 3));
    EXPECT_EQ(fm.mask.w(), 6);
    EXPECT_EQ(fm.mask.h(), 5);
    EXPECT_EQ(fm.mask.x, 7);
    EXPECT_EQ(copy.mask.w(), 5);
}

TEST(FlatMaskEdges, BordersRepeatTheirInnerNeighbours)
{
    // 7 x 6 image of distinct values, n = 2.
    ImageT2<float> img(7, 6);
    for (int i = 0; i < 42; ++i)
        img.at(i) = static_cast<float>(i);
    // With n = 2 only columns 2 to 4 and rows 2 to 3 keep their own values, 16 to 18 and 23 to 25.
    // Each border pixel takes the value of the nearest of these.
    imgt::filter::extrapolateEdges(img, 2);
    imgt::filter::extrapolateCorners(img, 2);
    const float expected[6][7] = {
        {16, 16, 16, 17, 18, 18, 18}, {16, 16, 16, 17, 18, 18, 18}, {16, 16, 16, 17, 18, 18, 18},
        {23, 23, 23, 24, 25, 25, 25}, {23, 23, 23, 24, 25, 25, 25}, {23, 23, 23, 24, 25, 25, 25},
    };
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 7; ++x)
            EXPECT_EQ(img.at(x, y), expected[y][x]) << x << "," << y;

    // Two columns leave no inner pixel to repeat for n = 2.
    ImageT2<float> tiny(2, 9);
    EXPECT_NE(raisedMessage([&] { imgt::filter::extrapolateEdges(tiny, 2); }).find("too small"), std::string::npos);
}

TEST(FlatMaskEdges, CalculateEdgesIsTheSobelMagnitudeInside)
{
    // A ramp of slope 1 in x: the Sobel x derivative of kernel 3 is 8 everywhere inside.
    ImageT2<float> src(10, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x)
            src.at(x, y) = static_cast<float>(x);
    FlatMask fm;
    ImageT2<float> dst;
    // The rectangle stays at least one pixel from each border, so a kernel of 3 finds real
    // neighbours everywhere. Along the ramp the left and right neighbours differ by 2, weighted 1
    // + 2 + 1 = 4, which gives 8; the y derivative is 0.
    fm.calculateEdges(src, Rect(2, 1, 6, 5), 3, dst);
    ASSERT_EQ(dst.w(), 6);
    ASSERT_EQ(dst.h(), 5);
    for (float v : dst)
        EXPECT_FLOAT_EQ(v, 8.0f);
    // -3 is odd, yet a negative size is refused with the same message.
    EXPECT_EQ(raisedMessage([&] { fm.calculateEdges(src, src.box(), -3, dst); }), "Kernel size must be odd!");
}

} // namespace
