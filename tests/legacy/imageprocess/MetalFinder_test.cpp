#include "legacy/imageprocess/MetalFinder.h"

#include <gtest/gtest.h>

#include <opencv2/core/core_c.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/LogCapture.h"

using vexil::MetalFinder;

namespace {

using U16 = unsigned short;

class MetalFinderTest : public vexil::test::EnvTempDirTest {};

char kSection[] = "ZYREX2_P";

// 100 x 70 buffer: the window x 10..89, y 5..64 exposed at 1000 with a bright disc of radius 8 at
// (50, 35); the rest dark.
std::vector<U16> panImage()
{
    std::vector<U16> img(100 * 70, 50);
    for (int y = 5; y < 65; ++y)
        for (int x = 10; x < 90; ++x)
            img[static_cast<std::size_t>(y) * 100 + x] = (x - 50) * (x - 50) + (y - 35) * (y - 35) <= 64 ? 4000 : 1000;
    return img;
}

TEST_F(MetalFinderTest, DisabledOrUnusableLeavesTheTargetAlone)
{
    const std::vector<U16> src = panImage();
    const std::vector<U16> before(100 * 70, 7);
    std::vector<U16> dst = before;
    MetalFinder mf;
    mf.findMetals(kSection, const_cast<U16*>(src.data()), dst.data(), 100, 70, 24, 10, 5, 80, 60);
    EXPECT_EQ(dst, before); // "Metal" defaults to 0

    loadVexilIni("[ZYREX2_P]\nMetal = 1\n");
    mf.findMetals(kSection, const_cast<U16*>(src.data()), dst.data(), 100, 70, 0, 10, 5, 80, 60);
    mf.findMetals(kSection, const_cast<U16*>(src.data()), dst.data(), 100, 70, 24, 30, 10, 80, 60);
    mf.findMetals(kSection, const_cast<U16*>(src.data()), dst.data(), 100, 70, 24, 10, 11, 80, 60);
    mf.findMetals(kSection, nullptr, dst.data(), 100, 70, 24, 10, 5, 80, 60);
    EXPECT_EQ(dst, before);
    EXPECT_EQ(mf.findMetals(static_cast<IplImage*>(nullptr)), nullptr);

    // The steps refuse images that do not fit each other; OpenCV's errors do not leave them.
    IplImage* img = cvCreateImage(cvSize(20, 10), IPL_DEPTH_32F, 1);
    IplImage* mask = cvCreateImage(cvSize(10, 10), IPL_DEPTH_8U, 1);
    cvSet(mask, cvScalar(9));
    EXPECT_NO_THROW(mf.removeBordersPAN(img, mask));
    EXPECT_NO_THROW(mf.calculateGradients(img, mask));
    EXPECT_NO_THROW(mf.findMetalContours(img, mask));
    EXPECT_EQ(cvGet2D(mask, 5, 5).val[0], 9);
    EXPECT_EQ(mf.findMetals(mask), nullptr); // not a float image
    cvReleaseImage(&img);
    cvReleaseImage(&mask);
}

TEST_F(MetalFinderTest, ClosedOutlinesLeaveTheMask)
{
    loadVexilIni("[ZYREX2_P]\nMetal = 1\n");
    vexil::test::LogCapture log(dir());
    std::vector<U16> src = panImage();
    std::vector<U16> dst(100 * 70, 7);
    MetalFinder mf;
    mf.findMetals(kSection, src.data(), dst.data(), 100, 70, 24, 10, 5, 80, 60);
    auto at = [&](int x, int y) { return dst[static_cast<std::size_t>(y) * 100 + x]; };
    EXPECT_EQ(at(50, 35), 0);   // inside the disc's outline
    EXPECT_EQ(at(20, 20), 255); // the exposed area
    EXPECT_EQ(at(80, 60), 255);
    EXPECT_EQ(at(5, 3), 0);     // outside the window: cleared
    EXPECT_EQ(at(95, 68), 0);
    EXPECT_EQ(log.count("MetalFinder: metalMaskArea"), 1); // enough area in the first pass
    EXPECT_FALSE(log.contains("TH correction"));

    // Without any outline the mask is the exposed area itself, again in one pass.
    std::vector<U16> plain(100 * 70, 1000);
    mf.findMetals(kSection, plain.data(), dst.data(), 100, 70, 24, 10, 5, 80, 60);
    const std::vector<std::string> msgs = log.messages();
    int metal = -1;
    int border = -2;
    ASSERT_EQ(std::sscanf(msgs.back().c_str(), "MetalFinder: metalMaskArea %d BmaskArea %d", &metal, &border), 2);
    EXPECT_EQ(metal, border);
    EXPECT_EQ(metal, 80 * 60);
    for (int y = 5; y < 65; ++y)
        for (int x = 10; x < 90; ++x)
            ASSERT_EQ(at(x, y), 255) << x << "," << y;
}

TEST_F(MetalFinderTest, ThresholdRisesOverFiveUnsuccessfulPasses)
{
    // Border factors nobody reaches: no exposed area, so no pass keeps enough of it.
    loadVexilIni("[ZYREX2_P]\nMetal = 1\nMetalTH = 2\nVertTHFactor = 10\n");
    vexil::test::LogCapture log(dir());
    std::vector<U16> src = panImage();
    std::vector<U16> dst(100 * 70, 7);
    MetalFinder mf;
    // Binning 12: the image is halved before the search and the mask enlarged back.
    mf.findMetals(kSection, src.data(), dst.data(), 100, 70, 12, 10, 5, 80, 60);
    EXPECT_EQ(log.count("MetalFinder: metalMaskArea 0 BmaskArea 0"), 5);
    EXPECT_EQ(log.count("MetalFinder TH correction"), 5);
    char last[64];
    std::snprintf(last, sizeof last, "new GradientTH %.2f ", 2 * 1.2 * 1.2 * 1.2 * 1.2 * 1.2);
    EXPECT_TRUE(log.contains(last)) << last;
    EXPECT_EQ(dst, std::vector<U16>(100 * 70, 0)); // the mask is the (empty) exposed area
}

} // namespace
