/*
 * Runs the landmark detectors on drawn jaws and on tiny pictures with a known answer. In the full
 * run the upper incisor comes first, since the maxilla search starts from it, and the landmarks
 * gather in a shared position record. The single detectors are then driven directly to reach their
 * limits: an empty image, no edge, or a search region beyond the border. Single detectors report
 * failure by exception, while the full run logs it and returns false, leaving what was already
 * recorded.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "../jawScene.h"
#include "core/VhException.h"
#include "imgt/exception.h"
#include "sensor/autofocus/featuredetectors/FeatureDetector.h"
#include "sensor/autofocus/featuredetectors/IncisorDetector.h"
#include "sensor/autofocus/featuredetectors/MandibleFeatureDetector.h"
#include "sensor/autofocus/featuredetectors/MaxillaFeatureDetector.h"
#include "support/LogCapture.h"

namespace af = vexil::sensor::autofocus;
using imgt::PointT;
using Image = imgt::ImageT2<unsigned char>;

namespace {

class FeatureDetectorTest : public vexil::test::EnvTempDirTest {};

Image blank(int w, int h)
{
    return Image(static_cast<unsigned long>(w), static_cast<unsigned long>(h),
                 imgt::InitValue<unsigned char>(0, true));
}

// An empty result means that nothing was thrown, so comparing with a message also proves that the
// call failed.
template <typename F>
std::string errorOf(F f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(FeatureDetectorTest, FindsTheFiveLandmarksOfADrawnJaw)
{
    const Image work = autofocus_test::jawWorkImage();
    af::FullFeatureDetector detector(work);
    vexil::Sptr<af::FeaturePositions> p(new af::FeaturePositions);
    ASSERT_TRUE(detector.getFeatures(p));
    EXPECT_EQ(p->count, 5);
    // Upper incisor: the bottom-left end of the upper stroke; the maxilla end: that stroke 40 rows higher.
    EXPECT_EQ(p->upperIncisor, PointT<int>(40, 110));
    // The stroke falls from (62, 20) to (40, 110); at row 70 it has moved 22 * 50 / 90 = 12
    // columns left, which gives 62 - 12 = 50.
    EXPECT_EQ(p->maxillaEnd, PointT<int>(50, 70));
    // Lower jaw, back in working-image coordinates: the top of the lower stroke, its leftmost pixel midway
    // between that and the mandible candidate, and the stroke's foot.
    EXPECT_EQ(p->lowerIncisor, PointT<int>(45, 122));
    // The lower stroke runs from (45, 122) to (65, 220), so row 176 lies 20 * 54 / 98 = 11 columns
    // further right, at 56.
    EXPECT_EQ(p->mandibleInnerEdge, PointT<int>(56, 176));
    EXPECT_EQ(p->mandibleEnd, PointT<int>(65, 220));
    EXPECT_EQ(p->upperJawAux, PointT<int>(0, 0));
    EXPECT_EQ(p->calculate(), 56);
}

TEST_F(FeatureDetectorTest, TeethBandCentresOnTheLeftmostEdgeOrFallsBackToTheUpperPart)
{
    af::TeethRoiDetector jaw(autofocus_test::jawWorkImage());
    const imgt::Rect band = jaw.calculateTeethRoi();
    // The band has 25 rows on either side of its centre, so y + 25 below is the row it is centred
    // on.
    EXPECT_EQ(band.h(), 51);
    EXPECT_EQ(band.w(), autofocus_test::kJawW);
    // The leftmost edge lies at the upper incisor's tip (row 110) and is topmost a few rows above it.
    EXPECT_GT(band.y() + 25, 100);
    EXPECT_LE(band.y() + 25, 110);

    // A block near the top: the band would leave the image.
    Image top = blank(40, 100);
    // The block covers rows 2 to 11, so a centre there would put the band's top above row 0. The
    // fallback is the full width and the upper 60 of the 100 rows.
    top.fill(200, imgt::Rect(10, 2, 10, 10));
    EXPECT_EQ(af::TeethRoiDetector(top).calculateTeethRoi(), imgt::Rect(0, 0, 40, 60));

    EXPECT_EQ(errorOf([] { af::TeethRoiDetector(blank(40, 100)).calculateTeethRoi(); }), "Failed to detect teeth");
}

TEST_F(FeatureDetectorTest, MaxillaSearchNeedsFortyRowsAboveTheIncisor)
{
    // The search goes 40 rows up from the start: row 39 would end at -1, whereas row 40 ends
    // exactly on row 0, where the pixel is.
    Image img = blank(20, 60);
    img.at(7, 0) = 9;
    af::MaxillaDetector near(img);
    near.start = PointT<int>(5, 39);
    EXPECT_EQ(errorOf([&] { near.findFeatures(); }), "Maxilla search failed. Search region out of bounds");

    af::MaxillaDetector far(img);
    far.start = PointT<int>(5, 40);
    far.findFeatures();
    EXPECT_EQ(far.end, PointT<int>(7, 0));
}

TEST_F(FeatureDetectorTest, IncisorFailuresNameTheIncisor)
{
    // The zero rectangle passed below stands for the whole image, as the successful lower incisor
    // search at the end shows.
    const Image empty;
    const Image flat = blank(10, 10);
    struct Case {
        const char* what;
        const Image& img;
        bool upper;
        std::vector<std::string> parts;
    } cases[] = {
        {"upper, empty", empty, true, {"TeethDetector: Empty input image"}},
        {"lower, empty", empty, false, {"TeethDetector: Empty input image"}},
        {"upper, nothing", flat, true, {"UpperIncisor detection failed: ", "Failed to detect Image edge"}},
        {"lower, nothing", flat, false, {"LowerIncisor detection failed: ", "Failed to detect Image edge"}},
    };
    for (const Case& c : cases) {
        std::string text;
        try {
            if (c.upper)
                af::UpperIncisorDetector(c.img).findFeature(imgt::Rect(0, 0, 0, 0));
            else
                af::LowerIncisorDetector(c.img).findFeature(imgt::Rect(0, 0, 0, 0));
        } catch (const imgt::Exception& e) {
            text = e.what();
        }
        for (const std::string& part : c.parts)
            EXPECT_TRUE(has(text, part)) << c.what << ": " << text;
    }

    // Found in image coordinates: the roi's corner is added back.
    Image bar = blank(20, 20);
    // The bar is column 8, rows 5 to 10. With the roi's corner at (2, 3) its foot is (6, 7) inside
    // the roi and (8, 10) in the image. The upper search takes the lower end of the bar, the lower
    // search the upper end.
    bar.fill(9, imgt::Rect(8, 5, 1, 6));
    af::UpperIncisorDetector upper(bar);
    upper.findFeature(imgt::Rect(2, 3, 15, 15));
    EXPECT_EQ(upper.getIncisor(), PointT<int>(8, 10));
    af::LowerIncisorDetector lower(bar);
    lower.findFeature(imgt::Rect(0, 0, 0, 0));
    EXPECT_EQ(lower.getIncisor(), PointT<int>(8, 5));
}

TEST_F(FeatureDetectorTest, AFailedJawKeepsWhatItFoundAndFailsTheDetection)
{
    // The scene moved up by 80 rows: the upper incisor lies 30 rows below the top.
    const Image work = autofocus_test::jawWorkImage();
    // The tip moves from row 110 to row 30, fewer than the 40 rows the maxilla search needs above
    // it.
    const Image raised(work, imgt::Rect(0, 80, work.w(), work.h() - 80));
    // The capture must be in place before the detector runs, because the reason for the failure is
    // seen in the log alone.
    vexil::test::LogCapture cap(dir());
    af::FullFeatureDetector detector(raised);
    vexil::Sptr<af::FeaturePositions> p(new af::FeaturePositions);
    EXPECT_FALSE(detector.getFeatures(p));
    EXPECT_EQ(p->upperIncisor, PointT<int>(40, 30));
    EXPECT_EQ(p->maxillaEnd, PointT<int>(0, 0));
    EXPECT_TRUE(cap.contains("Maxilla search failed. Search region out of bounds"));
}
