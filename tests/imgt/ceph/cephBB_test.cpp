/*
 * Checks the brightness balance that scales the warped half of a stitched image towards the half
 * that was kept, working on flat or single-edge images whose results can be computed by hand. Each
 * test builds an image pair and a geometry description, runs process and then reads the per-column
 * results, the effect map and the changed pixels. The description has to be made with the same
 * warp direction that is passed to process, as it decides which half and which side of the seam is
 * touched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "../RaiseText.h"
#include "CephSynth.h"
#include "imgt/ceph/cephStitcher.h"
#include "imgt/exception.h"

namespace {

using imgt::ImageT2;
using imgt::Rect;
using imgt::ceph::CephStitcher;
using imgt::ceph::StitchConf;
using imgt::ceph::WarpConfig;
using BB = CephStitcher::CephBB;

// f receives column and row. The 400 rows match the worked geometry, and 144 um gives the 0.144 mm
// that the millimetre lengths below are divided by.
ImageT2<unsigned short> imageOf(int w, const std::function<int(int, int)>& f)
{
    ImageT2<unsigned short> img(static_cast<unsigned long>(w), 400);
    img.attrib().pixelUm = 144;
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < w; ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<unsigned short>(f(x, y));
    return img;
}

// The worked geometry at 0.144 mm: band 980 wide at x 5 (upper) and 15 (lower).
CephStitcher::CephImgDesc descOf(const ImageT2<unsigned short>& src, WarpConfig cfg)
{
    StitchConf c = ceph_test::workedConf();
    // The crop follows the image width, so a narrower image gives a narrower band: 1000 columns
    // leave 980, 80 leave 60.
    c.cropRect = Rect(0, 0, src.w(), 400);
    c.warpConfig = cfg;
    CephStitcher::CephImgDesc d;
    d.init(src, c);
    return d;
}

int px(const ImageT2<unsigned short>& img, int x, int y)
{
    return img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
}

TEST(CephBB, ScalesTheWarpedHalfTowardsTheKeptOne)
{
    struct Case {
        WarpConfig cfg;
        int kept;
        double factor; // the ratio, clamped to 0.5 .. 2
    };
    // The warped half is 2000 throughout, so the ratios are 1.2, 3.0 (cut to 2.0) and 0.5, which
    // lies right on the lower limit.
    const Case cases[] = {
        {imgt::ceph::WarpUp, 2400, 1.2},
        {imgt::ceph::WarpUp, 6000, 2.0},
        {imgt::ceph::WarpDn, 1000, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kept);
        const ImageT2<unsigned short> orig = imageOf(1000, [&](int, int) { return c.kept; });
        ImageT2<unsigned short> warped = imageOf(1000, [](int, int) { return 2000; });
        const CephStitcher::CephImgDesc desc = descOf(orig, c.cfg);
        BB bb;
        bb.process(orig, warped, desc, CephStitcher::DeltaVector(), c.cfg);

        // 15 mm of rows, faded out over 5 mm (35 columns) at each side.
        const bool up = c.cfg == imgt::ceph::WarpUp;
        // 15 / 0.144 gives 104 rows and 5 / 0.144 rounds to 35 columns.
        ASSERT_EQ(bb.cols.size(), 980u);
        ASSERT_EQ(bb.effectMap.h(), 104);
        EXPECT_EQ(bb.effectMap.x, up ? 5 : 15);
        // Upwards the map ends on seam row 190 and so starts at 87; downwards it starts on row
        // 200.
        EXPECT_EQ(bb.effectMap.y, up ? 190 + 1 - 104 : 200);
        // Band column 400 lies well inside the 35-column fades, so the full factor applies.
        EXPECT_NEAR(bb.cols[400].ratio, c.factor, 1e-5);
        EXPECT_EQ(bb.cols[400].len, 104);

        const int seam = up ? 190 : 200;
        const int away = up ? seam - 52 : seam + 52; // half of the fade
        const int x = bb.effectMap.x + 400;
        // The correction falls linearly with the distance from the seam. For 1.2 that means 2400
        // at the seam and 2200 after 52 rows; 104 rows away is the first row outside the map, so
        // it must be exactly 2000.
        EXPECT_NEAR(px(warped, x, seam), 2000 * c.factor, 2000 * c.factor * 0.015);
        EXPECT_NEAR(px(warped, x, away), 2000 * (1 + (c.factor - 1) * 52.0 / 104), 2000 * 0.01);
        EXPECT_EQ(px(warped, x, up ? seam - 104 : seam + 104), 2000);
        // 18 of 35 at band column 17.
        EXPECT_NEAR(px(warped, bb.effectMap.x + 17, seam), 2000 * (1 + (c.factor - 1) * 18 / 35), 2000 * 0.01);
    }

    // A band narrower than two fades gets none.
    const ImageT2<unsigned short> orig = imageOf(80, [](int, int) { return 2400; });
    ImageT2<unsigned short> warped = imageOf(80, [](int, int) { return 2000; });
    BB bb;
    bb.process(orig, warped, descOf(orig, imgt::ceph::WarpUp), CephStitcher::DeltaVector(), imgt::ceph::WarpUp);
    ASSERT_EQ(bb.cols.size(), 60u);
    // Column 5 is the first of the 60 band columns, fewer than the 70 that two fades need, and
    // already gets the full 1.2.
    EXPECT_NEAR(px(warped, 5, 190), 2400, 24);
}

TEST(CephBB, NoCorrectionAtStrongEdges)
{
    // A vertical edge at column 500 in both halves.
    auto edge = [](int x, int) { return x < 500 ? 2000 : 8000; };
    const ImageT2<unsigned short> orig = imageOf(1000, edge);
    ImageT2<unsigned short> warped = imageOf(1000, edge);
    BB bb;
    bb.process(orig, warped, descOf(orig, imgt::ceph::WarpUp), CephStitcher::DeltaVector(), imgt::ceph::WarpUp);
    int strong = 0;
    for (std::size_t i = 0; i < bb.cols.size(); ++i) {
        bool nearStrong = false;
        // Looks two columns to either side, clamped to the band; i is unsigned, so i - 2 would
        // wrap for the first two columns.
        for (std::size_t j = i < 2 ? 0 : i - 2; j <= std::min(i + 2, bb.cols.size() - 1); ++j)
            nearStrong = nearStrong || bb.cols[j].change >= 0.6;
        strong += bb.cols[i].change >= 0.6 ? 1 : 0;
        // Next to a strong change the correction length is 0, and with little change it is the
        // full 104. Columns in between are left unchecked.
        if (nearStrong) {
            EXPECT_EQ(bb.cols[i].len, 0) << i;
        } else if (bb.cols[i].change <= 0.1) {
            EXPECT_EQ(bb.cols[i].len, 104) << i;
        }
    }
    // Without a strong column the loop would never have tested the suppression.
    EXPECT_GT(strong, 0);
}

TEST(CephBB, RefusesWhatTheSeamCannotTake)
{
    const ImageT2<unsigned short> orig = imageOf(1000, [](int, int) { return 2400; });
    const CephStitcher::CephImgDesc good = descOf(orig, imgt::ceph::WarpUp);
    // Only the middle of three shifts is set, so the limits must be found by looking through the
    // whole vector. The warped image is made anew for each call, and its seam row shows that the
    // refusal came before any writing.
    auto raises = [&](const CephStitcher::CephImgDesc& desc, int dY, const std::string& text) {
        ImageT2<unsigned short> warped = imageOf(1000, [](int, int) { return 2000; });
        CephStitcher::DeltaVector deltas;
        deltas.resize(3);
        deltas[1].dY = dY;
        BB bb;
        EXPECT_EQ(imgt::test::raisedMessage([&] { bb.process(orig, warped, desc, deltas, imgt::ceph::WarpUp); }),
                  text);
        EXPECT_EQ(px(warped, 500, 190), 2000); // nothing changed
    };
    // 21 and -8 are the first values beyond the limits of 20 and -7 for this geometry.
    raises(good, 21, "Too high maximum delta y: 21, max: 20.");
    raises(good, -8, "Too low minimum delta y: -8, min: -7.");
    CephStitcher::CephImgDesc bad = good;
    bad.pixelMm = 0.001;
    raises(bad, 0, "Invalid pixelsize in imgdesc");
    bad = good;
    // One column less than the 980 of the upper band.
    bad.overlapDn.w(979);
    raises(bad, 0, "Overlap region widths do not match");
}

} // namespace
