#include "imgt/ceph/cephStitcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CephSynth.h"
#include "support/TempDir.h"

namespace {

using imgt::ImageT2;
using imgt::Rect;
using imgt::ceph::CephStitcher;
using imgt::ceph::StitchConf;
using imgt::ceph::WarpConfig;
namespace fs = std::filesystem;

struct ValidDelta {
    int i;
    int dX;
    int dY;
};

// The valid shifts of the delta table a stitch dumped.
std::vector<ValidDelta> readValidDeltas(const std::string& path)
{
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    std::vector<ValidDelta> out;
    while (std::getline(f, line)) {
        std::vector<std::string> cells;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t'))
            cells.push_back(cell);
        if (cells.size() > 3 && !cells[2].empty())
            out.push_back({std::atoi(cells[0].c_str()), std::atoi(cells[2].c_str()), std::atoi(cells[3].c_str())});
    }
    return out;
}

// Mean absolute difference between dst row y and the object row the source's lower
// half shows there, over the middle columns.
double seamError(const ImageT2<unsigned short>& dst, const ImageT2<unsigned short>& src, int dstRow, int srcRow,
                 int srcColOffset)
{
    double sum = 0;
    int n = 0;
    for (int x = 40; x < dst.w() - 40; ++x, ++n)
        sum += std::abs(static_cast<int>(dst.at(static_cast<unsigned long>(x), static_cast<unsigned long>(dstRow))) -
                        static_cast<int>(src.at(static_cast<unsigned long>(x + srcColOffset),
                                                static_cast<unsigned long>(srcRow))));
    return sum / n;
}

// The lower half is the upper half moved by a known shift: every shift the stitch
// keeps must be that shift, and the stitched seam must join the object's rows.
TEST(CephStitcher, MeasuresAndWarpsAKnownShift)
{
    struct Case {
        WarpConfig cfg;
        int sx;
        int sy;
    };
    const Case cases[] = {
        {imgt::ceph::WarpUp, 3, 4},
        {imgt::ceph::WarpUp, -6, -5},
        {imgt::ceph::WarpDn, 5, 7},
        {imgt::ceph::WarpDn, -2, -9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("shift " + std::to_string(c.sx) + ", " + std::to_string(c.sy) + " cfg " +
                     std::to_string(c.cfg));
        vexil::test::TempDir tmp;
        const ceph_test::Geometry g;
        const ImageT2<unsigned short> src = ceph_test::makeSource(g, c.sx, c.sy);
        StitchConf conf = ceph_test::makeConf(g);
        conf.warpConfig = c.cfg;
        CephStitcher st;
        ASSERT_EQ(st.initDumping(tmp.path().string(), "run"), 0);
        ImageT2<unsigned short> dst;
        ASSERT_EQ(st.stitch(src, conf, dst), 0) << st.getMessages();
        EXPECT_EQ(st.getMessages().find("Warper could not find"), std::string::npos);

        const std::vector<ValidDelta> deltas = readValidDeltas(tmp.file("run/run_deltavector.xls"));
        ASSERT_GE(deltas.size(), 2u);
        for (const ValidDelta& d : deltas) {
            EXPECT_NEAR(d.dX, c.sx, 1) << "guide " << d.i;
            EXPECT_NEAR(d.dY, c.sy, 1) << "guide " << d.i;
        }

        // Near the seam the warped half shows the object rows of the other half; the
        // plain composition is off by the shift there.
        ASSERT_EQ(dst.w(), g.w - g.columnOffset);
        ASSERT_EQ(dst.h(), g.h - g.overlapRows);
        const int seam = g.splitRow - g.overlapRows / 2; // last upper row
        const bool up = c.cfg == imgt::ceph::WarpUp;
        // A warped row clear of the blended ones, and the source row and column offset
        // of the other half that show its object row.
        const int row = up ? seam - 3 : seam + 4;
        const int srcRow = up ? seam - 3 + g.overlapRows : seam + 4;
        const int srcCol = up ? g.columnOffset : 0;
        const double warpedErr = seamError(dst, src, row, srcRow, srcCol);
        ImageT2<unsigned short> plain;
        CephStitcher noWarp;
        conf.noBrightnessBalance = true;
        ASSERT_EQ(noWarp.stitchNoWarp(src, conf, plain), 0);
        const double plainErr = seamError(plain, src, row, srcRow, srcCol);
        // The warp fades towards the far edge, so a few rows off the seam a fraction of
        // a pixel is left over.
        EXPECT_LT(warpedErr, plainErr / 3);
    }
}

TEST(CephStitcher, ResultCodes)
{
    ceph_test::Geometry g;
    g.h = 800;
    const ImageT2<unsigned short> src = ceph_test::makeSource(g, 0, 0);
    CephStitcher st;
    ImageT2<unsigned short> dst;

    EXPECT_EQ(st.stitch(ImageT2<unsigned short>(), ceph_test::makeConf(g), dst), -1);
    EXPECT_EQ(st.getMessages(), "");

    ImageT2<unsigned short> noSize = src.cloneView();
    noSize.attrib().pixelUm = 0;
    EXPECT_EQ(st.stitch(noSize, ceph_test::makeConf(g), dst), -2);

    // A destination over the source's pixels, also one that does not start where it does.
    ImageT2<unsigned short> same(src);
    EXPECT_EQ(st.stitch(src, ceph_test::makeConf(g), same), -3);
    ImageT2<unsigned short> inner(src, Rect(10, 10, 20, 20));
    EXPECT_EQ(st.stitch(src, ceph_test::makeConf(g), inner), -3);

    StitchConf noOverlap = ceph_test::makeConf(g);
    noOverlap.overlapRows = 0;
    noOverlap.noBrightnessBalance = true;
    EXPECT_EQ(st.stitch(src, noOverlap, dst), -4);
    EXPECT_EQ(st.getMessages(), "No overlap to do correlation.");
    EXPECT_TRUE(dst.isEmpty());
    // Without overlap nothing is dropped: the result is the cropped source.
    ASSERT_EQ(st.stitchNoWarp(src, noOverlap, dst), 0) << st.getMessages();
    ASSERT_EQ(dst.w(), g.w - g.columnOffset);
    ASSERT_EQ(dst.h(), g.h);
    EXPECT_EQ(dst.at(5, 7), src.at(5, 7));
    EXPECT_EQ(dst.at(5, static_cast<unsigned long>(g.splitRow + 3)),
              src.at(5 + static_cast<unsigned long>(g.columnOffset), static_cast<unsigned long>(g.splitRow + 3)));

    // A band wide enough for two guides only: 75-wide templates, 28 columns of search
    // on each side, 14 columns apart.
    StitchConf narrow = ceph_test::makeConf(g);
    narrow.cropRect = Rect(0, 0, 150 + narrow.columnOffset + 2 * narrow.overlapMargin, g.h);
    dst.clear();
    EXPECT_EQ(st.stitch(src, narrow, dst), -5);
    EXPECT_EQ(st.getMessages(), "Not enough sample positions found (2), prc will give up.");
    EXPECT_TRUE(dst.isEmpty());

    StitchConf outside = ceph_test::makeConf(g);
    outside.cropRect = Rect(g.w + 10, 0, 50, 50);
    EXPECT_EQ(st.stitch(src, outside, dst), -11);
    EXPECT_NE(st.getMessages().find("Cropped image does not intersect with upper sensor rect."), std::string::npos);

    // Marks are written at row 980, below this source: the image's bounds check fails
    // and the destination is left alone.
    StitchConf marks = ceph_test::makeConf(g);
    marks.markMappings = true;
    EXPECT_EQ(st.stitch(src, marks, dst), -13);
    EXPECT_TRUE(dst.isEmpty());
    EXPECT_NE(st.getMessages().find("not within view"), std::string::npos);
}

TEST(CephStitcher, StitchNoWarpComposesTheFinalParts)
{
    // The worked geometry: 1000 x 400, split 200, overlap 20, offset 10, margin 5.
    ImageT2<unsigned short> src(1000, 400);
    src.attrib().pixelUm = 144;
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 1000; ++x)
            src.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                static_cast<unsigned short>(x + 1000 * y);
    StitchConf conf = ceph_test::workedConf();
    conf.noBrightnessBalance = true;
    for (const bool showAll : {false, true}) {
        SCOPED_TRACE(showAll);
        conf.showAll = showAll;
        CephStitcher st;
        ImageT2<unsigned short> dst;
        ASSERT_EQ(st.stitchNoWarp(src, conf, dst), 0) << st.getMessages();
        ASSERT_EQ(dst.w(), showAll ? 1010 : 990);
        ASSERT_EQ(dst.h(), 380);
        EXPECT_EQ(dst.attrib().pixelUm, 144);
        const unsigned long up = showAll ? 10 : 0;
        EXPECT_EQ(dst.at(up + 3, 190), src.at(3, 190));       // last upper row
        EXPECT_EQ(dst.at(3, 191), src.at(showAll ? 3 : 13, 211)); // first lower row
        EXPECT_EQ(dst.at(3, 379), src.at(showAll ? 3 : 13, 399));
        if (showAll) {
            EXPECT_EQ(dst.at(3, 0), 0); // left of the upper part
        }
    }

    // The balance needs a pixel size; skipped, it does not.
    ImageT2<unsigned short> noSize = src.cloneView();
    noSize.attrib().pixelUm = 0;
    CephStitcher st;
    ImageT2<unsigned short> dst;
    conf.showAll = false;
    EXPECT_EQ(st.stitchNoWarp(noSize, conf, dst), 0);
    conf.noBrightnessBalance = false;
    EXPECT_EQ(st.stitchNoWarp(noSize, conf, dst), -1);
    EXPECT_NE(st.getMessages().find("Invalid pixelsize in imgdesc"), std::string::npos);
}

TEST(CephStitcher, DumpsEveryStageWhenDumping)
{
    vexil::test::TempDir tmp;
    const ceph_test::Geometry g;
    const ImageT2<unsigned short> src = ceph_test::makeSource(g, 2, 3);
    CephStitcher st;
    ASSERT_EQ(st.initDumping(tmp.path().string(), "d"), 0);
    ImageT2<unsigned short> dst;
    ASSERT_EQ(st.stitch(src, ceph_test::makeConf(g), dst), 0) << st.getMessages();
    const fs::path dir = tmp.path() / "d";
    for (const char* f : {"d_orig.tif", "d_warped_beforebb.tif", "d_warped_afterbb.tif", "d_warped_final.tif",
                          "d_shiftedOnly-yshift=0.tif", "d_qualityVal.tif", "d_corrmaps.tif", "d_bb_effectmap.tif",
                          "d_deltavector.xls", "d_bb-ratios.xls", "seq/1_d.tif", "seq/2_d.tif"})
        EXPECT_TRUE(fs::exists(dir / f)) << f;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();

    // The stitch without warp writes no dumps.
    fs::remove_all(dir);
    fs::create_directories(dir / "seq");
    ASSERT_EQ(st.stitchNoWarp(src, ceph_test::makeConf(g), dst), 0) << st.getMessages();
    EXPECT_TRUE(fs::is_empty(dir / "seq"));
    EXPECT_TRUE(st.isDumping());
}

} // namespace
