/*
 * Compares filterGuided with the guided filter formula written out in OpenCV matrix arithmetic,
 * then checks cases whose result follows from the formula by hand. Source and guide may be the
 * same image, and the target may be that image too, but a target that is another view of the
 * source's pixels is refused. Integer results are rounded and saturated, which the tests check
 * apart from the float path.
 */
#include "imgt/cv/opencv/guidedFilter.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include "CvTestUtil.h"

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;
using imgt::test::matCopy;
using imgt::test::patterned;
using imgt::test::raisedMessage;
using imgt::test::sameAs;

namespace {

// The filter written out with OpenCV's matrix arithmetic, in float.
cv::Mat guidedReference(const cv::Mat& p, const cv::Mat& i, int r, double eps)
{
    // The weighted mean uses a window of 2r + 1 pixels per side, 7 x 7 for r = 3, with sigma fixed
    // at 1 whatever the radius. For r = 0 the window is one pixel and the mean is the picture
    // itself.
    const auto mean = [r](const cv::Mat& m) {
        cv::Mat out;
        cv::GaussianBlur(m, out, cv::Size(2 * r + 1, 2 * r + 1), 1.0, 1.0, cv::BORDER_DEFAULT);
        return out;
    };
    const cv::Mat meanI = mean(i), corrI = mean(i.mul(i)), meanP = mean(p), corrIp = mean(i.mul(p));
    // Variance and covariance as mean of the product minus product of the means.
    const cv::Mat varI = corrI - meanI.mul(meanI);
    const cv::Mat covIp = corrIp - meanI.mul(meanP);
    // Where the guide is flat the variance is 0, and eps keeps the divisor above 0. A larger eps
    // pulls a towards 0 and the output towards the plain mean.
    const cv::Mat a = covIp / (varI + static_cast<float>(eps));
    const cv::Mat b = meanP - a.mul(meanI);
    // Each pixel lies in many windows with their own a and b, so these are averaged before the
    // line a * i + b is applied.
    return mean(a).mul(i) + mean(b);
}

} // namespace

TEST(ImgtCvGuided, MatchesTheFormulaAndSaturates)
{
    const ImageT2<float> src = patterned<float>(40, 30, 0, 100);
    const ImageT2<float> guide = patterned<float>(40, 30, 0, 100, 99);
    ImageT2<float> guideArg(guide);
    ImageT2<float> out;
    imgt::cv::filterGuided(src, out, guideArg, 3, 25.0);
    const cv::Mat ref = guidedReference(matCopy(src), matCopy(guide), 3, 25.0);
    ASSERT_EQ(Rect(0, 0, 40, 30), out.view());
    EXPECT_LT(cv::norm(imgt::cv::viewHeader(out, CV_32FC1), ref, cv::NORM_INF), 1e-3);

    // Integer result: saturated and rounded half away from zero.
    ImageT2<unsigned short> s16 = patterned<unsigned short>(40, 30, 0, 65535);
    ImageT2<unsigned short> g16 = patterned<unsigned short>(40, 30, 0, 65535, 3);
    // The target starts at another size, so the call must enlarge it to 40 x 30 before the loop
    // below may read it.
    ImageT2<unsigned short> o16(5, 5);
    imgt::cv::filterGuided(s16, o16, g16, 2, 1.0);
    cv::Mat ref16f = guidedReference(matCopy(s16.convert<float>()), matCopy(g16.convert<float>()), 2, 1.0);
    int off = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const float v = ref16f.at<float>(y, x);
            const int want = v <= 0 ? 0 : v >= 65535 ? 65535 : static_cast<int>(v + 0.5f);
            // One grey level of difference is accepted: squares of 16-bit values reach about
            // 4.3e9, where neighbouring floats are 256 apart, so the order of operations can shift
            // the result.
            if (std::abs(want - static_cast<int>(o16.at(x, y))) > 1)
                ++off;
        }
    EXPECT_EQ(0, off);
}

TEST(ImgtCvGuided, IdentitiesAndInPlace)
{
    // Constant, self-guided, eps > 0: unchanged.
    ImageT2<unsigned short> flat(20, 10, InitValue<unsigned short>(1234, true));
    ImageT2<unsigned short> out;
    // Variance and covariance are 0, so a = 0 and b = 1234. Should rounding leave a small a, it
    // cancels, because b is the mean minus a times the same mean.
    imgt::cv::filterGuided(flat, out, flat, 4, 0.01);
    EXPECT_TRUE(sameAs(out, matCopy(flat)));

    // Radius 0, self-guided, eps > 0: the input, for 16-bit values; in place.
    ImageT2<unsigned short> img = patterned<unsigned short>(25, 15, 0, 65535);
    const ImageT2<unsigned short> before = img.cloneView();
    // Each mean is the pixel itself, so the variance is exactly 0, a = 0 / 0.001 = 0 and b is the
    // pixel. 16-bit values survive the way through float unchanged.
    imgt::cv::filterGuided(img, img, img, 0, 1e-3);
    EXPECT_TRUE(sameAs(img, matCopy(before)));

    // int above 2^24 comes back at float precision.
    ImageT2<int> big(3, 3, InitValue<int>((1 << 24) + 1, true));
    imgt::cv::filterGuided(big, big, big, 0, 1e-3);
    // 16777217 has no float of its own and becomes 16777216 on conversion, before any filtering.
    EXPECT_EQ(1 << 24, big.at(1, 1));
}

TEST(ImgtCvGuided, ErrorsAndEmptySource)
{
    ImageT2<unsigned short> src = patterned<unsigned short>(20, 10);
    ImageT2<unsigned short> view(src, Rect(2, 2, 5, 5));
    // Passing the same image twice is allowed, but this view starts at (2, 2) of the source, so
    // writing it would change source pixels at other positions. The refusal must come before the
    // view is resized.
    EXPECT_EQ("srcdata == tgtdata", raisedMessage([&] { imgt::cv::filterGuided(src, view, src, 2, 1.0); }));
    EXPECT_EQ(Rect(2, 2, 5, 5), view.view());

    ImageT2<unsigned short> empty;
    ImageT2<unsigned short> tgt(3, 3, InitValue<unsigned short>(8, true));
    imgt::cv::filterGuided(empty, tgt, empty, 2, 1.0);
    EXPECT_EQ(Rect(0, 0, 3, 3), tgt.view());
    EXPECT_EQ(8, tgt.at(0, 0));

    // A guide of another size fails in OpenCV.
    ImageT2<unsigned short> smallGuide(5, 5);
    EXPECT_TRUE(imgt::test::throwsCv([&] { imgt::cv::filterGuided(src, tgt, smallGuide, 2, 1.0); }));

    // Types without an OpenCV type work through float.
    ImageT2<unsigned long long> u64(6, 4, InitValue<unsigned long long>(77, true));
    ImageT2<unsigned long long> u64Out;
    // The constant picture gives a = 0 and b = 77, so the result is exact despite the detour.
    imgt::cv::filterGuided(u64, u64Out, u64, 1, 1.0);
    EXPECT_EQ(77u, u64Out.at(5, 3));
}
