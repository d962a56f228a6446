/*
 * Checks template matching over a range of positions, and its variant for templates that start
 * above the image, against cv::matchTemplate on cropped copies. A PointDelta gives a base position
 * and the lowest and highest offset in x and y; result column i and row j hold the score at x +
 * dXmin + i and y + dYmin + j. The result therefore measures (dXmax - dXmin + 1) by (dYmax - dYmin
 * + 1). The error tests also cover what happens to the result image when a request cannot be met.
 */
#include "imgt/cv/opencv/templateMatching.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include "CvTestUtil.h"

using imgt::ImageT2;
using imgt::InitValue;
using imgt::PointDelta;
using imgt::PointT;
using imgt::Rect;
using imgt::test::matCopy;
using imgt::test::patterned;
using imgt::test::raisedMessage;
using imgt::test::sameAs;
using imgt::test::throwsCv;

namespace {

// Takes each minimum before its maximum, while PointDelta::set takes the maximum first; swapping
// them in the call below would turn every range around.
PointDelta range(int x, int y, int dXmin, int dXmax, int dYmin, int dYmax)
{
    PointDelta d;
    d.x = x;
    d.y = y;
    d.set(dXmax, dXmin, dYmax, dYmin);
    return d;
}

// Score of the template rows [cut, h) of region at image position (px, py + cut).
float scoreAt(const ImageT2<float>& img, const ImageT2<float>& templ, const Rect& region, int px, int py, int cut)
{
    const Rect part(region.x(), region.y() + cut, region.w(), region.h() - cut);
    cv::Mat r;
    // Both inputs have the same size, so exactly one position fits and the result is a single
    // pixel.
    cv::matchTemplate(matCopy(ImageT2<float>(img, Rect(px, py + cut, part.w(), part.h()))),
                      matCopy(ImageT2<float>(templ, part)), r, cv::TM_SQDIFF);
    return r.at<float>(0, 0);
}

} // namespace

TEST(ImgtCvMatchTemplate, ResultSizeScoresAndPosition)
{
    const ImageT2<float> img = patterned<float>(30, 20, 0, 1);
    const ImageT2<float> templ = patterned<float>(12, 6, 0, 1, 5);
    const Rect region(2, 1, 7, 3);
    const PointDelta pd = range(10, 5, -2, 2, -1, 1);
    ImageT2<float> result(1, 1);
    // Offsets -2..2 and -1..1 give 5 x 3 scores, and the 1 x 1 result is resized to that.
    imgt::cv::matchTemplate(img, templ, result, region, pd, imgt::cv::MM_CCOEFF_NORMED);
    ASSERT_EQ(Rect(0, 0, 5, 3), result.view());
    cv::Mat ref;
    // The image part starts at the first position, (10 - 2, 5 - 1) = (8, 4). Its size is the
    // template's plus the travel: 7 + 4 = 11 wide and 3 + 2 = 5 high.
    cv::matchTemplate(matCopy(ImageT2<float>(img, Rect(8, 4, 11, 5))), matCopy(ImageT2<float>(templ, region)), ref,
                      cv::TM_CCOEFF_NORMED);
    EXPECT_TRUE(sameAs(result, ref));

    // Into columns 4..8 of a 10 x 3 result; the rest keeps its values.
    ImageT2<float> wide(10, 3, InitValue<float>(-7, true));
    const PointT<int> pos(4, 0);
    // With a position given, the result is written into the existing image at that corner and the
    // image keeps its size.
    imgt::cv::matchTemplate(img, templ, wide, region, pd, imgt::cv::MM_CCOEFF_NORMED, &pos);
    EXPECT_TRUE(sameAs(ImageT2<float>(wide, Rect(4, 0, 5, 3)), ref));
    for (int y = 0; y < 3; ++y)
        for (const int x : {0, 1, 2, 3, 9})
            EXPECT_EQ(-7.0f, wide.at(x, y));

    // One position: 1 x 1.
    imgt::cv::matchTemplate(img, templ, result, region, range(3, 3, 0, 0, 0, 0), imgt::cv::MM_SQDIFF);
    EXPECT_EQ(Rect(0, 0, 1, 1), result.view());
    EXPECT_FLOAT_EQ(scoreAt(img, templ, region, 3, 3, 0), result.at(0, 0));
}

TEST(ImgtCvMatchTemplate, Errors)
{
    const ImageT2<float> img = patterned<float>(30, 20);
    const ImageT2<float> templ = patterned<float>(12, 6);
    const Rect region(2, 1, 7, 3);
    const PointDelta pd = range(10, 5, -2, 2, -1, 1);
    // Five scores from column 4 on need 9 columns, one more than the 8 here.
    ImageT2<float> narrow(8, 3, InitValue<float>(1, true));
    const PointT<int> pos(4, 0);
    EXPECT_EQ("Required result does not fit to target image.", raisedMessage([&] {
                  imgt::cv::matchTemplate(img, templ, narrow, region, pd, imgt::cv::MM_CCOEFF_NORMED, &pos);
              }));
    ImageT2<float> result(2, 2, InitValue<float>(1, true));
    // The template is 7 wide, so the first position, 23, just fits the 30 columns while the last,
    // 27, would end at 34. One position outside is enough for the error.
    EXPECT_EQ("Img does not contain template in all requested positions", raisedMessage([&] {
                  imgt::cv::matchTemplate(img, templ, result, region, range(25, 5, -2, 2, -1, 1),
                                          imgt::cv::MM_SQDIFF);
              }));
    // A match that went ahead would have left a 5 x 3 result.
    EXPECT_EQ(Rect(0, 0, 2, 2), result.view());

    // A result inside the image's pixels would be read and written at once.
    ImageT2<float> inImg(img, Rect(0, 0, 10, 5));
    EXPECT_EQ("srcdata == tgtdata", raisedMessage([&] {
                  imgt::cv::matchTemplate(img, templ, inImg, region, pd, imgt::cv::MM_SQDIFF, &pos);
              }));
    ImageT2<float> self = img;
    EXPECT_EQ("srcdata == tgtdata", raisedMessage([&] {
                  imgt::cv::matchTemplate(self, templ, self, region, pd, imgt::cv::MM_SQDIFF);
              }));

    // OpenCV numbers its methods 0 to 5, so 6 is rejected by OpenCV itself.
    EXPECT_TRUE(throwsCv([&] {
        imgt::cv::matchTemplate(img, templ, result, region, pd, static_cast<imgt::cv::MatchMethod>(6));
    }));
    EXPECT_TRUE(throwsCv([&] {
        // Template columns 8 to 14 are requested from a template 12 wide.
        imgt::cv::matchTemplate(img, templ, result, Rect(8, 1, 7, 3), pd, imgt::cv::MM_SQDIFF);
    }));
}

// Where a template would start above the image, its upper rows are cut off and the rest is scored.
// The chunk size says how many neighbouring result rows share one cut: small chunks keep more
// template rows, and 0 uses a single cut for the whole range.
TEST(ImgtCvMatchTemplateTopShort, RowsAboveTheImageUseCutTemplates)
{
    const ImageT2<float> img = patterned<float>(20, 16, 0, 1);
    const ImageT2<float> templ = patterned<float>(8, 8, 0, 1, 11);
    const Rect region(1, 1, 5, 6);
    // y + dYmin = -3, nY = 7: image rows -3 .. 3.
    const PointDelta pd = range(6, 0, -1, 1, -3, 3);
    struct Case {
        int chunk;
        int cut[3]; // template rows cut for result rows 0, 1, 2
    };
    // With chunk 2, result rows 0 and 1 form a pair cut by the 3 rows that row 0 needs, and row 2
    // starts a new pair needing 1. The cuts for chunk 0 are also set in the loop below, which
    // covers rows 3 to 6 too.
    const Case cases[] = {{1, {3, 2, 1}}, {2, {3, 3, 1}}, {0, {3, 3, 3}}};
    for (const Case& c : cases) {
        ImageT2<float> result;
        // The return value is the number of rows by which the range starts above the image, here 3
        // for all chunk sizes.
        EXPECT_EQ(3, imgt::cv::matchTemplateTopShort(img, templ, result, region, pd, imgt::cv::MM_SQDIFF, c.chunk));
        ASSERT_EQ(Rect(0, 0, 3, 7), result.view());
        for (int row = 0; row < 7; ++row) {
            // Template rows cut and the image row where the cut template starts: rows 3..6
            // whole at their own place; a chunk's rows start at image row 0; chunk 0 cuts
            // every row by 3 and keeps each cut template where its rows belong.
            const int py = row - 3;
            int cut = 0;
            int top = py;
            if (c.chunk == 0) {
                cut = 3;
                top = py + 3;
            } else if (row < 3) {
                cut = c.cut[row];
                // Within a chunk the cut template moves down one image row per result row. For
                // chunk 2, row 1 has cut 3 and starts at image row 1, where template row 3 belongs
                // when the template starts at -2.
                top = row % c.chunk;
            }
            // scoreAt adds the cut to its y argument again, so top - cut makes the cut template
            // start at image row top. The columns start at 6 - 1 = 5.
            for (int i = 0; i < 3; ++i)
                EXPECT_FLOAT_EQ(scoreAt(img, templ, region, 5 + i, top - cut, cut), result.at(i, row))
                    << "chunk " << c.chunk << " row " << row;
        }
    }

    // Nothing above the image: 0 and the plain match.
    ImageT2<float> shortRes;
    ImageT2<float> plain;
    // Rows 2 to 6 with a template 6 high end at row 11 of 16, so nothing is cut on either side.
    const PointDelta inside = range(6, 4, -1, 1, -2, 2);
    EXPECT_EQ(0, imgt::cv::matchTemplateTopShort(img, templ, shortRes, region, inside, imgt::cv::MM_SQDIFF, 1));
    imgt::cv::matchTemplate(img, templ, plain, region, inside, imgt::cv::MM_SQDIFF);
    EXPECT_TRUE(sameAs(shortRes, matCopy(plain)));
}

TEST(ImgtCvMatchTemplateTopShort, Errors)
{
    const ImageT2<float> img = patterned<float>(20, 16);
    const ImageT2<float> templ4 = patterned<float>(8, 4);
    ImageT2<float> result(2, 2, InitValue<float>(1, true));
    // At y = -4 all four template rows lie above the image and a cut would leave nothing to
    // compare.
    EXPECT_EQ("Template required to be slided out from image.", raisedMessage([&] {
                  imgt::cv::matchTemplateTopShort(img, templ4, result, Rect(0, 0, 5, 4), range(6, 0, 0, 0, -4, 0),
                                                  imgt::cv::MM_SQDIFF, 1);
              }));
    EXPECT_EQ("Empty img or invalid tmpl moving center pos.", raisedMessage([&] {
                  imgt::cv::matchTemplateTopShort(ImageT2<float>(), templ4, result, Rect(0, 0, 5, 4),
                                                  range(6, 0, 0, 0, 0, 0), imgt::cv::MM_SQDIFF, 1);
              }));
    // Neither failed call may resize the result.
    EXPECT_EQ(Rect(0, 0, 2, 2), result.view());
}
