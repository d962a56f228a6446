/*
 * Checks the thin layer between ImageT2 and cv::Mat: the header that shares an image's pixels, and
 * the pyramid, median, resize and border functions built around OpenCV calls. Most results are
 * compared with the same OpenCV call on a separate copy. The rest pins what the layer adds itself:
 * pixel size and maximum carried along, targets reused or refused, empty sources ignored and
 * unsupported types rejected.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <stdexcept>

#include "CvTestUtil.h"
#include "imgt/cv/opencv/lineOfPoints.h"
#include "imgt/cv/opencv2/adapters.h"
#include "imgt/cv/opencv2/matView.h"
#include "imgt/formatter.h"

namespace {

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::Size;
using imgt::test::patterned;
using imgt::test::raisedMessage;
using imgt::test::sameAs;
namespace icv = imgt::cv;

TEST(Opencv2MatView, SubHeaderSharesTheBufferAtItsRowStep)
{
    ImageT2<unsigned short> img(100, 80);
    // Each pixel holds its own index y * 100 + x, so a value read through the header tells where
    // it came from: (10, 20) holds 2010.
    for (int i = 0; i < 8000; ++i)
        img.at(static_cast<unsigned long>(i)) = static_cast<unsigned short>(i);
    ImageT2<unsigned short> view(img, Rect(10, 20, 30, 40));
    ::cv::Mat m = icv::convToCvMat(view);
    EXPECT_EQ(40, m.rows);
    EXPECT_EQ(30, m.cols);
    // 100 pixels of 2 bytes: the step is that of the full buffer, not the 60 bytes of the view's
    // own row. With 60 the second row would start in the wrong place.
    EXPECT_EQ(200u, m.step[0]);
    EXPECT_EQ(2010, m.at<unsigned short>(0, 0));
    EXPECT_EQ(static_cast<const void*>(&img.at(10, 20)), static_cast<const void*>(m.data));
    // Row 1, column 2 of the header is (2, 1) in the view and (10 + 2, 20 + 1) in the image.
    m.at<unsigned short>(1, 2) = 7;
    EXPECT_EQ(7, img.at(12, 21));

    EXPECT_EQ("no such cv-type as T", raisedMessage([] { icv::convToCvMat(ImageT2<unsigned int>(2, 2)); }));
    EXPECT_TRUE(icv::convToCvMat(ImageT2<float>()).empty());
}

TEST(Opencv2Pyramid, SizesAndPixelSizeFollowTheStep)
{
    ImageT2<float> src = patterned<float>(101, 51);
    src.attrib().pixelUm = 100;
    src.attrib().pixelMax = 4095;
    // A size of 0 x 0 leaves the choice to OpenCV, which rounds up: (101 + 1) / 2 = 51 and (51 +
    // 1) / 2 = 26. The pixel size is doubled to exactly 200; the ratio 101 / 51 would give about
    // 198.
    const ImageT2<float> down = icv::pyrDown(src, Size{0, 0});
    EXPECT_EQ(51, down.w());
    EXPECT_EQ(26, down.h());
    EXPECT_DOUBLE_EQ(200, down.attrib().pixelUm);
    EXPECT_EQ(4095, down.attrib().pixelMax);
    ::cv::Mat ref;
    ::cv::pyrDown(imgt::test::matCopy(src), ref, ::cv::Size(51, 26));
    EXPECT_TRUE(sameAs(down, ref));

    // Doubling 51 x 26 gives 102 x 52, not the 101 x 51 of the start, and halves the pixel size
    // from 200 to 100.
    const ImageT2<float> up = icv::pyrUp(down, Size{0, 0});
    EXPECT_EQ(102, up.w());
    EXPECT_EQ(52, up.h());
    EXPECT_DOUBLE_EQ(400 / 4.0, up.attrib().pixelUm);
    // OpenCV accepts an odd size one below the double, which is how a picture of odd size gets its
    // own size back.
    const ImageT2<float> upSized = icv::pyrUp(down, Size{101, 51});
    EXPECT_EQ(101, upSized.w());
    EXPECT_EQ(51, upSized.h());

    // A view inside a larger buffer is read in place: same result as its compact copy.
    ImageT2<unsigned short> big = patterned<unsigned short>(40, 30, 0, 4000);
    const ImageT2<unsigned short> part(big, Rect(3, 4, 21, 17));
    ::cv::Mat refPart;
    ::cv::pyrDown(imgt::test::matCopy(part), refPart);
    EXPECT_TRUE(sameAs(icv::pyrDown(part, Size{0, 0}), refPart));
    // OpenCV judges sizes it cannot make.
    EXPECT_TRUE(imgt::test::throwsCv([&] { icv::pyrDown(part, Size{3, 3}); }));
}

TEST(Opencv2Median, TargetsWithoutPixelsOfTheSizeOrTooSmall)
{
    const ImageT2<unsigned short> src = patterned<unsigned short>(3, 3, 0, 1000);
    ::cv::Mat ref;
    ::cv::medianBlur(imgt::test::matCopy(src), ref, 3);

    const ImageT2<unsigned short> own = icv::filterMedian(src, 3);
    EXPECT_TRUE(sameAs(own, ref));
    // The form without a target must return pixels of its own, not the source's block.
    EXPECT_NE(own.origin(), src.origin());

    ImageT2<unsigned short> empty;
    const ImageT2<unsigned short> r = icv::filterMedian(src, empty, 3);
    // An empty target is given pixels, and the returned image shares them, so the caller may use
    // either.
    EXPECT_EQ(r.origin(), empty.origin());
    EXPECT_TRUE(sameAs(empty, ref));

    ImageT2<unsigned short> sized(3, 3, InitValue<unsigned short>(9, true));
    sized.attrib().pixelUm = 33;
    icv::filterMedian(src, sized, 3);
    EXPECT_TRUE(sameAs(sized, ref));
    // A target that fits keeps its own attributes; just its pixels are replaced.
    EXPECT_DOUBLE_EQ(33, sized.attrib().pixelUm);

    // One row too few. A target that has pixels is not enlarged, as the caller may hold it as part
    // of a larger picture; the call throws instead.
    ImageT2<unsigned short> small(3, 2, InitValue<unsigned short>(9, true));
    try {
        icv::filterMedian(src, small, 3);
        // Reached just when the call returns normally; without it a missing exception would pass
        // unnoticed.
        FAIL() << "no exception";
    } catch (const std::range_error& e) {
        const std::string t = e.what();
        EXPECT_NE(std::string::npos, t.find("Target view: 3, 2 too small for src: 3, 3")) << t;
    }
    // The size is checked before anything is written.
    for (unsigned short v : small)
        EXPECT_EQ(9, v);

    ImageT2<unsigned short> untouched(2, 2, InitValue<unsigned short>(4, true));
    EXPECT_TRUE(icv::filterMedian(ImageT2<unsigned short>(), untouched, 3).isEmpty());
    EXPECT_EQ(4, untouched.at(0, 0));
}

TEST(Opencv2Median, InPlaceReadsTheOldPixels)
{
    ImageT2<unsigned char> img = patterned<unsigned char>(16, 12);
    ::cv::Mat ref;
    ::cv::medianBlur(imgt::test::matCopy(img), ref, 5);
    // The reference was computed before this call, because the call overwrites its own input.
    // Filtering while reading new pixels would give other medians.
    icv::filterMedian(img, img, 5);
    EXPECT_TRUE(sameAs(img, ref));
}

TEST(Opencv2Resize, ResultAndErrors)
{
    ImageT2<float> src = patterned<float>(120, 60);
    src.attrib().pixelMax = 1000;
    src.attrib().pixelUm = 99;
    const ImageT2<float> out = icv::resize(src, Size{99, 50}, icv::INTERP_LANCZOS4);
    ::cv::Mat ref;
    ::cv::resize(imgt::test::matCopy(src), ref, ::cv::Size(99, 50), 0, 0, ::cv::INTER_LANCZOS4);
    EXPECT_TRUE(sameAs(out, ref));
    EXPECT_EQ(1000, out.attrib().pixelMax);
    // The pixel size follows the width: 99 * 120 / 99 = 120. The height's ratio 60 / 50 would give
    // 118.8.
    EXPECT_DOUBLE_EQ(120.0, out.attrib().pixelUm);

    EXPECT_TRUE(icv::resize(ImageT2<float>(), Size{5, 5}, icv::INTERP_LINEAR).isEmpty());
    // The type is checked before the source is found empty, so an unsupported type fails on empty
    // images too.
    EXPECT_EQ("no such cv-type as T",
              raisedMessage([] { icv::resize(ImageT2<unsigned int>(), Size{5, 5}, icv::INTERP_LINEAR); }));
    EXPECT_EQ("no such cv-type as T",
              raisedMessage([] { icv::resize(ImageT2<unsigned long long>(), Size{5, 5}, icv::INTERP_LINEAR); }));
    // A negative size is refused by the layer itself with a standard exception, whereas an unknown
    // interpolation is passed on and fails in OpenCV.
    EXPECT_THROW(icv::resize(src, Size{-1, 5}, icv::INTERP_LINEAR), std::invalid_argument);
    EXPECT_TRUE(imgt::test::throwsCv(
        [&] { icv::resize(src, Size{5, 5}, static_cast<icv::Interpolation>(9)); }));
}

TEST(Opencv2Borders, SizesValuesAndKinds)
{
    ImageT2<unsigned short> src(10, 10, InitValue<unsigned short>(3, true));
    src.attrib().pixelUm = 75;
    ImageT2<unsigned short> tgt;
    // The widths come in the order top, bottom, left, right: 10 + 3 + 4 = 17 columns and 10 + 1 +
    // 2 = 13 rows. The four different numbers would expose a swapped pair.
    icv::makeBorders(src, tgt, 1, 2, 3, 4, icv::BK_CONSTANT, 7);
    ASSERT_EQ(17, tgt.w());
    ASSERT_EQ(13, tgt.h());
    EXPECT_DOUBLE_EQ(75, tgt.attrib().pixelUm);
    for (int y = 0; y < 13; ++y)
        for (int x = 0; x < 17; ++x) {
            // The source lies at (3, 1), behind the left and top borders.
            const bool inside = x >= 3 && x < 13 && y >= 1 && y < 11;
            ASSERT_EQ(inside ? 3 : 7, tgt.at(x, y)) << x << "," << y;
        }

    // A target of another size gets OpenCV's output as pixels of its own.
    ImageT2<unsigned short> wrong(4, 4, InitValue<unsigned short>(1, true));
    icv::makeBorders(src, wrong, 1, 1, 1, 1, icv::BK_REPLICATE, 0);
    EXPECT_EQ(12, wrong.w());
    EXPECT_EQ(12, wrong.h());
    // The corner repeats the source's nearest pixel; the value 0 passed along has no effect for
    // this kind.
    EXPECT_EQ(3, wrong.at(0, 0));

    ImageT2<unsigned short> keep(2, 2, InitValue<unsigned short>(5, true));
    icv::makeBorders(ImageT2<unsigned short>(), keep, 1, 1, 1, 1, icv::BK_CONSTANT, 0);
    EXPECT_EQ(2, keep.w());
    EXPECT_EQ(5, keep.at(1, 1));

    ImageT2<unsigned short> t2;
    EXPECT_TRUE(imgt::test::throwsCv(
        [&] { icv::makeBorders(src, t2, 1, 1, 1, 1, static_cast<icv::BorderKind>(6), 0); }));
    ImageT2<unsigned int> u;
    EXPECT_EQ("no such cv-type as T",
              raisedMessage([&] { icv::makeBorders(ImageT2<unsigned int>(), u, 1, 1, 1, 1, icv::BK_CONSTANT, 0); }));
    EXPECT_THROW(icv::makeBorders(src, t2, -1, 0, 0, 0, icv::BK_CONSTANT, 0), std::invalid_argument);
}

TEST(Opencv2LineOfPoints, EndsOfTheFittedSegment)
{
    using P = imgt::PointT<int>;
    using D = imgt::PointT<double>;
    // Points to fit and the two ends expected for them.
    struct Case {
        std::vector<P> points;
        D e1, e2;
    };
    // A horizontal line, a vertical one, which has no finite slope, and a single point, where both
    // ends fall together.
    const Case cases[] = {
        {{P(0, 0), P(1, 0), P(2, 0), P(3, 0)}, D(0, 0), D(3, 0)},
        {{P(0, 0), P(0, 1), P(0, 2), P(0, 3), P(0, 4)}, D(0, 0), D(0, 4)},
        {{P(5, 6)}, D(5, 6), D(5, 6)},
    };
    for (const Case& c : cases) {
        std::vector<P> pts = c.points;
        D e1, e2;
        ASSERT_EQ(0, icv::getLineOfPoints(pts, e1, e2));
        // Either orientation describes the same segment.
        const bool fwd = std::abs(e1.x - c.e1.x) < 1e-6 && std::abs(e1.y - c.e1.y) < 1e-6 &&
                         std::abs(e2.x - c.e2.x) < 1e-6 && std::abs(e2.y - c.e2.y) < 1e-6;
        const bool back = std::abs(e2.x - c.e1.x) < 1e-6 && std::abs(e2.y - c.e1.y) < 1e-6 &&
                          std::abs(e1.x - c.e2.x) < 1e-6 && std::abs(e1.y - c.e2.y) < 1e-6;
        EXPECT_TRUE(fwd || back) << e1.x << "," << e1.y << " " << e2.x << "," << e2.y;
        EXPECT_EQ(c.points.size(), pts.size());
    }
    std::vector<P> none;
    D e1(1, 2), e2(3, 4);
    // Without points the call reports -1 and leaves both ends as the caller set them.
    EXPECT_EQ(-1, icv::getLineOfPoints(none, e1, e2));
    EXPECT_EQ(1, e1.x);
    EXPECT_EQ(4, e2.y);
}

} // namespace
