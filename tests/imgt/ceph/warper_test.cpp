/*
 * Tests the step that warps one half of a split image so that its seam edge follows a set of
 * shifts. A fixture fills a patterned source, then sets up the descriptor, the guides and one
 * delta per guide, and each test hands these to a warper. Two tests run the whole process and
 * compare pixels, while the other two stop at the computed strip mappings and check their target
 * columns. Fixture and warper share one message stream, so an expected text, or its absence, is
 * part of the result.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "CephSynth.h"
#include "imgt/ceph/cephStitcher.h"
#include "imgt/exception.h"

namespace {

using imgt::ImageT2;
using imgt::Rect;
using imgt::ceph::CephStitcher;
using imgt::ceph::StitchConf;
using imgt::ceph::WarpConfig;
using Warper = CephStitcher::Warper;

// The worked geometry (1000 x 400, split 200, overlap 20, offset 10, margin 5) with
// its 61 guides and a delta vector with one shift everywhere.
struct Halves {
    // Must stay above guides, which is constructed from it: members are built in declaration
    // order, so moving it down would hand over a stream that does not exist yet.
    std::stringstream msg;
    ImageT2<unsigned short> src{1000, 400};
    CephStitcher::CephImgDesc desc;
    CephStitcher::GuideVector guides{msg};
    CephStitcher::DeltaVector deltas;

    Halves(WarpConfig cfg, bool valid, int dX, int dY, bool showAll = false, int offset = 10, int margin = 5)
    {
        src.attrib().pixelUm = 144;
        // Rows differ by 50 and the column adds at most 9, so a pixel taken one row off breaks the
        // tolerances of 1 and 2 used below. The largest value, 50 * 399 + 9 = 19959, fits the
        // type.
        for (int y = 0; y < 400; ++y)
            for (int x = 0; x < 1000; ++x)
                src.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                    static_cast<unsigned short>(50 * y + x % 10);
        StitchConf c = ceph_test::workedConf();
        c.columnOffset = offset;
        c.overlapMargin = margin;
        c.showAll = showAll;
        c.warpConfig = cfg;
        // The order matters: the guides take the overlap width from the descriptor, and the deltas
        // are then sized to the guides.
        desc.init(src, c);
        guides.init(0.144, Rect(0, 0, desc.overlapUp.w(), 48), Rect(0, 0, desc.overlapUp.w(), 6));
        deltas.resize(guides.size());
        for (auto& d : deltas) {
            d.valid = valid;
            d.kind = CephStitcher::Single;
            d.dX = dX;
            d.dY = dY;
        }
    }
};

unsigned short px(const ImageT2<unsigned short>& img, int x, int y)
{
    return img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
}

TEST(Warper, NoValidDeltaKeepsTheHalf)
{
    Halves s(imgt::ceph::WarpUp, false, 0, 0);
    Warper w(s.msg, imgt::ceph::WarpUp);
    ImageT2<unsigned short> out;
    w.process(s.src, s.desc, s.guides, s.deltas, out);
    EXPECT_EQ(s.msg.str(), "Warper could not find any valid delta, warping skipped.\n");
    ASSERT_EQ(out.w(), 1000);
    ASSERT_EQ(out.h(), 400);
    for (const auto& m : w.mappings) {
        EXPECT_EQ(m.tgtL.y, m.srcL.y);
        EXPECT_EQ(m.tgtR.y, m.srcR.y);
    }
    for (const int x : {0, 3, 500, 987, 989})
        for (const int y : {0, 100, 199})
            EXPECT_NEAR(px(out, x, y), px(s.src, x, y), 1) << x << ", " << y;
    EXPECT_EQ(px(out, 500, 250), 0); // the other half is not written
}

TEST(Warper, UniformRowShiftMovesTheSeam)
{
    for (const WarpConfig cfg : {imgt::ceph::WarpUp, imgt::ceph::WarpDn}) {
        SCOPED_TRACE(cfg);
        Halves s(cfg, true, 0, 3);
        Warper w(s.msg, cfg);
        ImageT2<unsigned short> out;
        w.process(s.src, s.desc, s.guides, s.deltas, out);
        EXPECT_EQ(s.msg.str(), "");
        const bool up = cfg == imgt::ceph::WarpUp;
        const int edgeY = up ? 199 : 200;
        // Either half grows into the other: row 199 goes to 202 for WarpUp and row 200 to 197 for
        // WarpDn, so the same dY counts with opposite signs.
        const int moved = up ? edgeY + 3 : edgeY - 3;
        // Right end strip first, band strips, the left strip and the left end strip.
        ASSERT_GE(w.mappings.size(), 4u);
        EXPECT_EQ(w.mappings.front().idx, static_cast<int>(s.deltas.size()));
        EXPECT_EQ(w.mappings.back().idx, -2);
        std::size_t strips = 0;
        for (const auto& m : w.mappings) {
            EXPECT_EQ(m.srcL.y, edgeY);
            if (m.idx >= 0 && m.idx < static_cast<int>(s.deltas.size())) {
                ++strips;
                EXPECT_EQ(m.tgtL.y, moved);
                EXPECT_EQ(m.tgtR.y, moved);
            }
        }
        // For example, 60 band strips call for 122 marks.
        EXPECT_EQ(w.marks.size(), 2 * (strips + 1));
        // The end strips taper to no shift at the ends of the final part.
        EXPECT_EQ(w.mappings.front().tgtR.y, edgeY);
        EXPECT_EQ(w.mappings.back().tgtL.y, edgeY);
        // Source row 202 holds 10100 in this column, while the moved edge brings 50 * 199 = 9950,
        // so an unshifted result would fail.
        EXPECT_NEAR(px(out, 500, moved), px(s.src, 500, edgeY), 2);
    }
}

TEST(Warper, FoldingStripIsLeftOut)
{
    Halves s(imgt::ceph::WarpUp, false, 0, 0);
    // Mappings run from right to left, so position 40 is placed first and 39 is the one that gives
    // way.
    s.deltas[40].valid = true;
    s.deltas[39].valid = true;
    s.deltas[39].dX = 20; // would land right of position 40's target column
    Warper w(s.msg, imgt::ceph::WarpUp);
    w.init(s.desc, s.guides, s.deltas);
    std::set<int> idx;
    for (const auto& m : w.mappings)
        idx.insert(m.idx);
    EXPECT_EQ(idx, (std::set<int>{-2, -1, 40, 61}));
    // The skipped position's shift still reaches the left strip.
    const auto& left = w.mappings[w.mappings.size() - 2];
    EXPECT_EQ(left.idx, -1);
    EXPECT_EQ(left.tgtL.x, s.desc.overlapUp.x() + 20);

    // One delta fewer than there are guides: init refuses the mismatch.
    s.deltas.pop_back();
    EXPECT_THROW(w.init(s.desc, s.guides, s.deltas), imgt::Exception);
}

TEST(Warper, ShowAllEndsAreForcedToTheFinalPart)
{
    Halves s(imgt::ceph::WarpUp, true, 3, 0, true, 0, 0);
    Warper w(s.msg, imgt::ceph::WarpUp);
    // init builds the mappings that fitMappingToTgt then adjusts, so it has to run first.
    w.init(s.desc, s.guides, s.deltas);
    w.fitMappingToTgt(s.desc);
    EXPECT_EQ(s.msg.str(), "showall=true: Unexpected left edge of left edge.\n"
                           "showall=true: Unexpected right edge of left edge.\n");
    EXPECT_EQ(w.mappings.back().tgtL.x, s.desc.finalUp.x());
    // The right end is an inclusive column, hence the - 1.
    EXPECT_EQ(w.mappings.front().tgtR.x, s.desc.finalUp.x() + s.desc.finalUp.w() - 1);
}

} // namespace
