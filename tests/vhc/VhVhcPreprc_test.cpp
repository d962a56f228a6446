// The older preprocessing sequence of the control-box device: log step and exposure figures, corners,
// binning, the 180 degree turn and the orientation mark.
#include "vhc/VhVhc.h"

#include "core/errcodes.h"
#include "vhcDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vexil::vhc {
namespace {

using test::TestVhc;
using U16 = std::uint16_t;

class VhcPreprc : public test::VhcDeviceTest {
protected:
    // A w x h frame in the device's buffers, filled by px(x, y).
    template <typename F>
    void frame(TestVhc& d, int w, int h, F px)
    {
        d.setSize(w, h);
        ASSERT_TRUE(d.initImageBuffers());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                d.m_pImage[static_cast<std::size_t>(y) * w + x] = static_cast<U16>(px(x, y));
    }
    static U16 at(const TestVhc& d, int w, int x, int y) { return d.m_pImage[static_cast<std::size_t>(y) * w + x]; }
};

TEST_F(VhcPreprc, InverseLogTableAndQuarterCircle)
{
    TestVhc d;
    EXPECT_EQ(d.invLogLut(0), 1);
    EXPECT_EQ(d.invLogLut(4095), 4095);
    EXPECT_EQ(d.invLogLut(65535), 4095);
    // The first level whose log value passes the given one.
    const int i = d.invLogLut(2000);
    std::vector<unsigned short> lut(4096);
    d.CalcLogLutto12(lut.data(), 4095);
    EXPECT_GT(lut[static_cast<std::size_t>(i)], 2000);
    EXPECT_LE(lut[static_cast<std::size_t>(i - 1)], 2000);

    unsigned short table[66] = {};
    EXPECT_EQ(CVhVhc::makeTable(33, table), 23u);
    EXPECT_EQ(table[0], 5);
    EXPECT_EQ(table[32], 33);
    EXPECT_EQ(CVhVhc::makeTable(66, table), 47u);
}

TEST_F(VhcPreprc, LogPathUsesTheDefaultCurveWithoutASelection)
{
    configure("[DALLOW]\nUseLogarithm = 1\nDEzBinning = 1\n");
    TestVhc d;
    d.mCameraVersion.setSensorType(1);
    d.mCameraVersion.setFpgaVer("50");
    constexpr int w = 64, h = 48;
    frame(d, w, h, [](int x, int y) { return 100 + 40 * x + 20 * y; });
    SIZE size{w, h};
    d.processImage(size);
    EXPECT_EQ(d.m_useLogarithm, 1);
    EXPECT_TRUE(cap->contains("Using Default S-Curve")) << cap->text();
    EXPECT_TRUE(cap->contains("@output: 0.0%: 1228,"));
    // The exposure figures of the log image's low percentile.
    EXPECT_GT(d.mLogInputLevel, 0);
    EXPECT_EQ(d.mExposureRef, 2614);
    EXPECT_DOUBLE_EQ(d.mExposureRatio, d.invLogLut(static_cast<unsigned short>(d.mLogInputLevel)) / 2614.0);
    std::vector<unsigned short> lut(4096);
    d.CalcLogLutto12(lut.data(), 4095);
    EXPECT_EQ(d.mExposureLogPermille, lut[static_cast<std::size_t>(1000 * d.mExposureRatio)] * 1000 / 4095);
    EXPECT_EQ(size.cx, w);
    EXPECT_EQ(size.cy, h);
    for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i)
        ASSERT_LE(d.m_pImage[i], 4095) << i;
}

TEST_F(VhcPreprc, BinningHalvesTheImageAndTurnsIt)
{
    configure("[DALLOW]\nDEzBinning = 2\n");
    TestVhc d;
    d.mCameraVersion.setSensorType(0);
    d.mCameraVersion.setFpgaVer("50");
    constexpr int w = 80, h = 60;
    // Dark top-left, bright bottom-right: after the turn the bright corner is top-left.
    frame(d, w, h, [](int x, int y) { return 10 * x + 20 * y; });
    SIZE size{w, h};
    d.processImage(size);
    EXPECT_EQ(size.cx, w / 2);
    EXPECT_EQ(size.cy, h / 2);
    EXPECT_EQ(d.mode(0).nCalWidth, w / 2);
    EXPECT_EQ(d.mode(0).nPixelSizeH, 30);
    EXPECT_EQ(d.mode(0).nPixelSizeV, 30);
    EXPECT_TRUE(cap->contains("Binning image to bin2."));
    const int bw = w / 2;
    EXPECT_GT(at(d, bw, 0, 20), at(d, bw, 0, 29));
    EXPECT_GT(at(d, bw, 0, 29), at(d, bw, 10, 29));
    // The mark: a 16-pixel triangle in the top-right corner with an 8-pixel inner one.
    const U16 outer = at(d, bw, bw - 1, 15);
    const U16 inner = at(d, bw, bw - 1, 0);
    EXPECT_NE(outer, inner);
    EXPECT_EQ(at(d, bw, bw - 16, 0), outer);
    EXPECT_EQ(at(d, bw, bw - 8, 0), inner);
    EXPECT_EQ(at(d, bw, bw - 9, 0), outer);
    EXPECT_EQ(at(d, bw, bw - 1, 7), inner);
    EXPECT_EQ(at(d, bw, bw - 1, 8), outer);
    EXPECT_NE(at(d, bw, bw - 17, 0), outer);
    EXPECT_NE(at(d, bw, bw - 2, 15), outer);
}

TEST_F(VhcPreprc, UniformImageGetsTheFixedMarkValues)
{
    TestVhc d;
    d.mCameraVersion.setSensorType(0);
    d.mCameraVersion.setFpgaVer("EA");
    d.mRequestedBinning = 1;
    constexpr int w = 64, h = 64;
    frame(d, w, h, [](int, int) { return 2000; });
    d.drawOrientationMark(w, h);
    // Both 2000: the triangle takes the low value, the inner mark the high one; 32 pixels unbinned.
    EXPECT_EQ(at(d, w, w - 1, 31), 1500);
    EXPECT_EQ(at(d, w, w - 32, 0), 1500);
    EXPECT_EQ(at(d, w, w - 1, 0), 2500);
    EXPECT_EQ(at(d, w, w - 16, 0), 2500);
    EXPECT_EQ(at(d, w, w - 17, 0), 1500);
    EXPECT_EQ(at(d, w, w - 33, 0), 2000);
    EXPECT_EQ(at(d, w, w - 2, 31), 2000);
}

TEST_F(VhcPreprc, CornersFollowTheSensorType)
{
    TestVhc d;
    // Type 1 with rounded corners: radius 33 on all four.
    d.mCameraVersion.setSensorType(1);
    d.mCameraVersion.setFpgaVer("90");
    constexpr int w = 100, h = 80;
    frame(d, w, h, [](int, int) { return 0; });
    SIZE size{w, h};
    d.removeCorners(size);
    for (int y : {0, h - 1}) {
        EXPECT_EQ(at(d, w, 27, y), 4095);
        EXPECT_EQ(at(d, w, 28, y), 0);
        EXPECT_EQ(at(d, w, w - 28, y), 4095);
        EXPECT_EQ(at(d, w, w - 29, y), 0);
    }
    EXPECT_EQ(at(d, w, 0, 32), 0);
    EXPECT_EQ(at(d, w, 50, 40), 0);

    // A big sensor without rounding: the right-hand corners cut at 45 degrees over 287 pixels.
    TestVhc big;
    big.mCameraVersion.setSensorType(2);
    big.mCameraVersion.setFpgaVer("50");
    constexpr int bw = 400, bh = 600;
    frame(big, bw, bh, [](int, int) { return 0; });
    SIZE bs{bw, bh};
    big.removeCorners(bs);
    EXPECT_EQ(at(big, bw, bw - 287, 0), 4095);
    EXPECT_EQ(at(big, bw, bw - 288, 0), 0);
    EXPECT_EQ(at(big, bw, bw - 1, 286), 4095);
    EXPECT_EQ(at(big, bw, bw - 2, 286), 0);
    EXPECT_EQ(at(big, bw, bw - 1, 287), 0);
    EXPECT_EQ(at(big, bw, bw - 287, bh - 1), 4095);
    EXPECT_EQ(at(big, bw, 0, 0), 0);

    // Too small for its corners: painted where it has pixels, nothing outside.
    TestVhc small;
    small.mCameraVersion.setSensorType(2);
    small.mCameraVersion.setFpgaVer("90");
    frame(small, 20, 10, [](int, int) { return 0; });
    SIZE ss{20, 10};
    small.removeCorners(ss);
    EXPECT_EQ(at(small, 20, 19, 0), 4095);
}

} // namespace
} // namespace vexil::vhc
