/*
 * Checks the layer that describes images to OpenCV as matrix headers without copying pixels. It
 * covers the mapping from pixel type to matrix type, headers for a view, a whole buffer and a
 * region, and the two setup routines that check the source against the target, size the target and
 * fill both headers. Errors come in two kinds: the library's own exception, compared by message,
 * and OpenCV's, used for regions outside a header. Headers are compared by address and step, since
 * equal pixels alone would not reveal a copy.
 */
#include "imgt/cv/opencv/cvMat.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <climits>

#include "CvTestUtil.h"

using imgt::ImageT2;
using imgt::PointT;
using imgt::Rect;
using imgt::cv::cvType;
using imgt::cv::detail::initSrcTgt;
using imgt::cv::detail::initSrcTgtRoi;
using imgt::cv::detail::InitOptions;
using imgt::test::patterned;
using imgt::test::raisedMessage;
using imgt::test::throwsCv;

TEST(ImgtCvFrame, TypeMapAndTypesWithoutOne)
{
    EXPECT_EQ(CV_8UC1, cvType<unsigned char>());
    EXPECT_EQ(CV_8SC1, cvType<signed char>());
    EXPECT_EQ(CV_16UC1, cvType<unsigned short>());
    EXPECT_EQ(CV_16SC1, cvType<short>());
    EXPECT_EQ(CV_32SC1, cvType<int>());
    EXPECT_EQ(CV_32FC1, cvType<float>());
    EXPECT_EQ(CV_64FC1, cvType<double>());
    EXPECT_EQ("no such cv-type as T", raisedMessage([] { cvType<unsigned int>(); }));
    EXPECT_EQ("no such cv-type as T", raisedMessage([] { cvType<long long>(); }));
    EXPECT_EQ("no such cv-type as T", raisedMessage([] { cvType<unsigned long long>(); }));

    // The location is that of the caller's check.
    try {
        cvType<unsigned int>();
        FAIL();
    } catch (const imgt::Exception& e) {
        EXPECT_NE(std::string::npos, e.file().find("cvMat_test.cpp"));
    }
}

TEST(ImgtCvFrame, ViewHeaderDescribesANarrowViewPixelForPixel)
{
    ImageT2<unsigned short> img = patterned<unsigned short>(100, 80);
    ImageT2<unsigned short> view(img, Rect(10, 20, 30, 40));
    const cv::Mat m = imgt::cv::viewHeader(view, CV_16UC1);
    EXPECT_EQ(40, m.rows);
    EXPECT_EQ(30, m.cols);
    // The step is that of the full image, 100 pixels of 2 bytes, not the view's 60 bytes; with the
    // latter each row after the first would start at the wrong pixel.
    EXPECT_EQ(200u, m.step[0]);
    EXPECT_EQ(static_cast<const void*>(&img.at(10, 20)), static_cast<const void*>(m.data));

    // Filters see the view's edges as the image's: a constant view with a
    // different frame around it stays constant.
    img.fill(9);
    // Has to follow the fill of img, which covers the view as well.
    view.fill(1000);
    cv::Mat t;
    // OpenCV filters read past the edge of a header cut out of a larger matrix. This header starts
    // at the view's first pixel and has no parent, so the border is made from the view and the
    // surrounding 9s stay out.
    cv::GaussianBlur(m, t, cv::Size(5, 5), 2.0, 2.0);
    EXPECT_EQ(40 * 30, cv::countNonZero(t == 1000));

    // Same pixels in the buffer header's sub-header of the view rectangle.
    const cv::Mat b = imgt::cv::regionHeader(imgt::cv::bufferHeader(view, CV_16UC1), view.view());
    EXPECT_EQ(m.data, b.data);
    EXPECT_EQ(m.step[0], b.step[0]);
    EXPECT_EQ(m.size(), b.size());
}

TEST(ImgtCvFrame, RegionHeaderRejectsRegionsOutsideAlsoWhereIntsOverflow)
{
    const ImageT2<unsigned char> img = patterned<unsigned char>(20, 10);
    const cv::Mat m = imgt::cv::viewHeader(img, CV_8UC1);
    EXPECT_EQ(cv::Size(20, 10), imgt::cv::regionHeader(m, Rect(0, 0, 20, 10)).size());
    // A region of zero size on the far corner is accepted, since 20 + 0 does not exceed 20.
    EXPECT_TRUE(imgt::cv::regionHeader(m, Rect(20, 10, 0, 0)).empty());
    // The last two would need sums such as INT_MAX + 10, which do not fit in an int, so the check
    // must not depend on adding position and size in that type.
    const Rect outside[] = {Rect(-1, 0, 5, 5), Rect(16, 0, 5, 5), Rect(0, 6, 5, 5), Rect(INT_MAX, 0, 10, 1),
                            Rect(0, INT_MAX - 1, 1, 10)};
    for (const Rect& r : outside)
        EXPECT_TRUE(throwsCv([&] { imgt::cv::regionHeader(m, r); })) << r;
}

TEST(ImgtCvFrame, ViewOutsideItsBufferIsRefused)
{
    ImageT2<unsigned char> img = patterned<unsigned char>(20, 10);
    ImageT2<unsigned char> view(img, Rect(0, 5, 20, 5));
    // The block holds 20 * 10 = 200 elements. The view's last row is row 9, which at the new
    // length would end at 9 * 30 + 20 = 290.
    img.dataRowLength(30); // rows now longer than the block allows for the view
    EXPECT_EQ("view outside its buffer", raisedMessage([&] { imgt::cv::viewHeader(view, CV_8UC1); }));
}

TEST(ImgtCvFrame, InitSrcTgtChecksFirstPixelsAndSizesTheTarget)
{
    ImageT2<float> src = patterned<float>(8, 6);
    cv::Mat s;
    cv::Mat t;
    EXPECT_EQ("srcdata == tgtdata", raisedMessage([&] { initSrcTgt(src, src, s, t, InitOptions{}); }));
    ImageT2<float> none1;
    ImageT2<float> none2;
    // Two empty images both have a null first pixel, so they count as equal and are refused too.
    // Setting the second option lifts this comparison.
    EXPECT_EQ("srcdata == tgtdata", raisedMessage([&] { initSrcTgt(none1, none2, s, t, InitOptions{}); }));
    EXPECT_NO_THROW(initSrcTgt(none1, none2, s, t, InitOptions{false, true}));

    EXPECT_EQ(CV_32FC1, initSrcTgt(src, src, s, t, InitOptions{false, true}));
    EXPECT_EQ(s.data, t.data);

    ImageT2<float> tgt(3, 3);
    tgt.attrib().pixelUm = 50;
    // With the first option set the target keeps its 3 x 3 size; the default below resizes it to
    // the source and clears its attributes.
    initSrcTgt(src, tgt, s, t, InitOptions{true, false});
    EXPECT_EQ(cv::Size(3, 3), t.size());
    initSrcTgt(src, tgt, s, t, InitOptions{});
    EXPECT_EQ(Rect(0, 0, 8, 6), tgt.view());
    EXPECT_EQ(0.0, tgt.attrib().pixelUm);
    // The header has to be made after the target is resized, or it would still point into the
    // former block.
    EXPECT_EQ(static_cast<void*>(tgt.origin()), static_cast<void*>(t.data));
}

TEST(ImgtCvFrame, InitSrcTgtRoiRegionAndTargetSizing)
{
    const ImageT2<unsigned short> src = patterned<unsigned short>(60, 50);
    cv::Mat s;
    cv::Mat t;

    ImageT2<unsigned short> big(100, 100);
    const void* bigData = big.origin();
    // The source needs 2 + 60 by 3 + 50 pixels, which fit in 100 x 100, so the block stays and the
    // header starts at (2, 3).
    initSrcTgtRoi(src, Rect(5, 6, 0, 0), big, PointT<int>(2, 3), s, t, InitOptions{});
    EXPECT_EQ(cv::Size(60, 50), s.size()); // zero area: the whole view
    EXPECT_EQ(bigData, static_cast<const void*>(big.origin()));
    EXPECT_EQ(static_cast<void*>(&big.at(2, 3)), static_cast<void*>(t.data));

    ImageT2<unsigned short> narrow(39, 100);
    // One column short of 40, the target is re-assigned to exactly the region's size, although its
    // 100 rows would have been enough.
    initSrcTgtRoi(src, Rect(10, 10, 40, 30), narrow, PointT<int>(0, 0), s, t, InitOptions{});
    EXPECT_EQ(Rect(0, 0, 40, 30), narrow.view());
    EXPECT_EQ(static_cast<const void*>(&src.at(10, 10)), static_cast<const void*>(s.data));

    ImageT2<unsigned short> shallow(src);
    EXPECT_EQ("srcdata == tgtdata", raisedMessage([&] {
                  initSrcTgtRoi(src, Rect(), shallow, PointT<int>(0, 0), s, t, InitOptions{});
              }));

    // An empty source leaves headers and target alone.
    const ImageT2<unsigned short> empty;
    // Fresh headers, because s and t still hold the earlier calls' data and could not show that
    // nothing was set.
    cv::Mat s2;
    cv::Mat t2;
    initSrcTgtRoi(empty, Rect(0, 0, 5, 5), narrow, PointT<int>(0, 0), s2, t2, InitOptions{});
    EXPECT_TRUE(s2.empty() && t2.empty());
    EXPECT_EQ(Rect(0, 0, 40, 30), narrow.view());
}
