#include "imgt/cv/opencv/lineDetection.h"

#include <gtest/gtest.h>

#include <cmath>

#include "imgt/imageT2.h"

using imgt::Arr;
using imgt::ImageT2;
using imgt::InitValue;
using imgt::PixelT;
using imgt::PointT;
using imgt::Rect;

namespace {

// Outputs of getSingleStraightLine, seeded with values a call must replace or keep.
struct LineOut {
    PointT<double> e1{-5.0, -5.0};
    PointT<double> e2{-6.0, -6.0};
    std::vector<PixelT<float, int>> pixels{PixelT<float, int>(9.0f, PointT<int>(1, 1))};
    ImageT2<unsigned char> hough{2, 2, InitValue<unsigned char>(7, true)};
    ImageT2<unsigned char> closed{2, 2, InitValue<unsigned char>(7, true)};
    ImageT2<unsigned char> contour{2, 2, InitValue<unsigned char>(7, true)};

    bool untouched(const ImageT2<unsigned char>& m) const { return m.w() == 2 && m.at(0, 0) == 7; }
};

// The stitcher's parameters.
int findLine(const ImageT2<float>& img, LineOut& o)
{
    return imgt::cv::getSingleStraightLine(img, 1, 0.031415926535897934, 4, 8, 0.245, 3, 1.5, 1.5, o.e1, o.e2,
                                           o.pixels, o.hough, o.closed, o.contour);
}

ImageT2<float> canvas() { return ImageT2<float>(80, 60, InitValue<float>(0, true)); }

void hLine(ImageT2<float>& img, int x0, int x1, int y, float v = 1)
{
    for (int x = x0; x <= x1; ++x)
        img.at(x, y) = v;
}

void vLine(ImageT2<float>& img, int x, int y0, int y1, float v = 1)
{
    for (int y = y0; y <= y1; ++y)
        img.at(x, y) = v;
}

} // namespace

TEST(ImgtCvLineDetection, NoSegmentTouchesNothing)
{
    LineOut o;
    EXPECT_EQ(-1, findLine(canvas(), o));
    EXPECT_EQ(-5.0, o.e1.x);
    EXPECT_EQ(-6.0, o.e2.y);
    EXPECT_EQ(1u, o.pixels.size());
    EXPECT_TRUE(o.untouched(o.hough) && o.untouched(o.closed) && o.untouched(o.contour));
    EXPECT_EQ(-1, findLine(ImageT2<float>(), o));

    std::vector<Arr<double, 4>> segs(5, Arr<double, 4>(1, 1, 1, 1));
    imgt::cv::houghTransformP(canvas(), segs, 1, 0.0314, 4, 8, 3);
    EXPECT_TRUE(segs.empty());
}

TEST(ImgtCvLineDetection, OneHorizontalLine)
{
    ImageT2<float> img = canvas();
    hLine(img, 10, 69, 30, 2.5f);
    img.at(5, 5) = std::nanf(""); // NaN is not bright
    LineOut o;
    ASSERT_EQ(0, findLine(img, o));
    ASSERT_EQ(60u, o.pixels.size());
    for (std::size_t i = 0; i < o.pixels.size(); ++i) {
        EXPECT_EQ(PointT<int>(10 + static_cast<int>(i), 30), o.pixels[i].position);
        EXPECT_EQ(2.5f, o.pixels[i].value);
    }
    const double left = std::min(o.e1.x, o.e2.x);
    const double right = std::max(o.e1.x, o.e2.x);
    EXPECT_NEAR(10, left, 1.0);
    EXPECT_NEAR(69, right, 1.0);
    EXPECT_NEAR(30, o.e1.y, 0.5);
    EXPECT_NEAR(30, o.e2.y, 0.5);
    EXPECT_EQ(Rect(0, 0, 80, 60), o.contour.view());
    EXPECT_EQ(1, o.hough.at(40, 30));
    EXPECT_EQ(0, o.hough.at(40, 33));
    EXPECT_EQ(1, o.contour.at(40, 30));

    std::vector<Arr<double, 4>> segs(20, Arr<double, 4>(1, 1, 1, 1));
    imgt::cv::houghTransformP(img, segs, 1, 0.031415926535897934, 4, 8, 3);
    ASSERT_FALSE(segs.empty());
    EXPECT_LT(segs.size(), 20u);
    for (const Arr<double, 4>& s : segs) {
        EXPECT_EQ(30, s[1]);
        EXPECT_EQ(30, s[3]);
    }
}

TEST(ImgtCvLineDetection, RejectedShapes)
{
    // A plus sign: directions spread about pi/2; only the Hough mask is written.
    ImageT2<float> plus = canvas();
    hLine(plus, 20, 60, 30);
    vLine(plus, 40, 10, 50);
    LineOut o;
    EXPECT_EQ(-2, findLine(plus, o));
    EXPECT_EQ(Rect(0, 0, 80, 60), o.hough.view());
    EXPECT_TRUE(o.untouched(o.closed) && o.untouched(o.contour));
    EXPECT_EQ(1u, o.pixels.size());

    // Two parallel lines far apart: two shapes, both filled in the contour mask.
    ImageT2<float> twin = canvas();
    hLine(twin, 10, 69, 10);
    hLine(twin, 10, 69, 45);
    LineOut t;
    EXPECT_EQ(-3, findLine(twin, t));
    EXPECT_EQ(1, t.contour.at(40, 10));
    EXPECT_EQ(1, t.contour.at(40, 45));
    EXPECT_EQ(0, t.contour.at(40, 28));
    EXPECT_EQ(-5.0, t.e1.x);

    // Slightly leaning vertical segments either way: angles near -pi/2 and +pi/2.
    ImageT2<float> lean = canvas();
    for (int y = 5; y < 55; ++y) {
        lean.at(30 + (y - 5) / 25, y) = 1; // leaning right
        lean.at(50 - (y - 5) / 25, y) = 1; // leaning left
    }
    LineOut l;
    EXPECT_EQ(-2, findLine(lean, l));

    // Two close parallel lines close into one shape, but every pixel lies 2 from the
    // fitted middle line: all dropped, more than length x factor.
    ImageT2<float> noisy = canvas();
    hLine(noisy, 10, 39, 30);
    hLine(noisy, 10, 39, 34);
    LineOut n;
    ASSERT_EQ(-4, findLine(noisy, n));
    EXPECT_TRUE(n.pixels.empty());
    EXPECT_NEAR(32, n.e1.y, 0.5); // the first fit, through the middle
    EXPECT_NEAR(32, n.e2.y, 0.5);
    EXPECT_EQ(1, n.contour.at(20, 32));
}
