/*
 * Checks how the classified positions of neighbouring guides become one list of shifts. Some tests
 * build classifications and send them through init or process, others fill the list by hand to try
 * one step alone. For shapes the order matters: init fills the list, shapeRangesInterpolate
 * estimates each run between its anchors, and shapeRangesDefine makes the final choice from the
 * ranges that step produced. The remaining tests cover the rejection of outliers, the thinning of
 * repeats, the limits on the shifts and the errors raised on bad input.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "imgt/ceph/cephStitcher.h"
#include "imgt/exception.h"

namespace {

using imgt::PixelT;
using imgt::PointT;
using imgt::ceph::CephStitcher;
using Class = CephStitcher::Classification;
using Deltas = CephStitcher::DeltaVector;
using Kind = CephStitcher::PosKind;

struct Pos {
    Kind kind;
    int dX;
    int dY;
    std::vector<PointT<int>> candidates; // Shape only
};

// Classifications whose map positions are the shifts (guides search from 0).
std::vector<Class> classesOf(const std::vector<Pos>& ps)
{
    std::vector<Class> out;
    for (const Pos& p : ps) {
        // Built from the kind alone, so no correlation map is needed; position and candidates are
        // filled in by hand.
        Class c(p.kind);
        c.x = p.dX;
        c.y = p.dY;
        for (const auto& q : p.candidates)
            c.pixels.emplace_back(0.99f, q);
        out.push_back(c);
    }
    return out;
}

Deltas processed(const std::vector<Pos>& ps, CephStitcher::GuideVector& guides)
{
    // The caller's guides are resized in place to match the positions. The edge case below relies
    // on this when it passes the same guides on to shapeRangesInterpolate.
    guides.resize(ps.size());
    CephStitcher::CephImgDesc desc;
    desc.pixelMm = 0.144;
    desc.maxAbsDeltaYPos = 20;
    desc.maxAbsDeltaYNeg = 7;
    Deltas d;
    d.process(guides, classesOf(ps), desc, 14);
    return d;
}

Deltas singles(const std::vector<std::pair<int, int>>& shifts)
{
    // Skips init, so the row limits are not set here; a test that depends on them must set them
    // itself.
    Deltas d;
    d.pixelMm = 0.144;
    for (const auto& s : shifts) {
        CephStitcher::DeltaPos p;
        p.valid = true;
        p.kind = CephStitcher::Single;
        p.dX = s.first;
        p.dY = s.second;
        d.push_back(p);
    }
    return d;
}

TEST(DeltaVector, ShapeRunsTakeTheirShiftFromTheAnchors)
{
    std::stringstream msg;
    CephStitcher::GuideVector guides(msg);
    const std::vector<Pos> ps = {
        {CephStitcher::Single, 0, 0, {}},
        {CephStitcher::Single, 5, 2, {}},
        {CephStitcher::Rejected, 0, 0, {}},
        {CephStitcher::Shape, 0, 0, {{6, 2}, {7, 2}}},
        {CephStitcher::Shape, 0, 0, {{12, 2}, {8, 2}}},
        {CephStitcher::Rejected, 0, 0, {}},
        {CephStitcher::Single, 9, 2, {}},
    };
    guides.resize(ps.size());
    // The steps are called one by one instead of through process, so that the choice after
    // interpolation can be compared with the final one.
    Deltas d;
    d.pixelMm = 0.144;
    d.maxGap = 9;
    const std::vector<Class> classes = classesOf(ps);
    d.init(guides, classes);
    std::vector<CephStitcher::ShapeRange> ranges;
    d.shapeRangesInterpolate(classes, guides, ranges);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_TRUE(ranges[0].leftValid && ranges[0].rightValid);
    // The run of two shapes splits the way from 5 to 9 into three equal steps: 5 + 4/3 = 6.333 and
    // 5 + 8/3 = 7.667. The rejected positions in between do not count as steps.
    EXPECT_NEAR(ranges[0].estimates[0].x, 6.333, 1e-3);
    EXPECT_NEAR(ranges[0].estimates[1].x, 7.667, 1e-3);
    // Each shape first takes the candidate nearest its estimate: 6 rather than 7 for 6.333, 8
    // rather than 12 for 7.667.
    EXPECT_EQ(d[3].dX, 6);
    EXPECT_EQ(d[4].dX, 8);

    // Walked from the right: 4 leans on the valid position 6 across the rejected one,
    // 3 on its shape neighbour.
    d.shapeRangesDefine(classes, ranges);
    EXPECT_TRUE(d[4].valid);
    // The anchor at index 6 has column shift 9; candidate 8 is 1 away from it, 12 is 3 away.
    EXPECT_EQ(d[4].dX, 8);
    EXPECT_EQ(d[4].dY, 2);
    EXPECT_TRUE(d[3].valid);
    // The earlier choice of 6 gives way to 7, the candidate nearer to the 8 just fixed at index 4.
    EXPECT_EQ(d[3].dX, 7);

    // An anchor at index 0 is not used.
    const std::vector<Pos> edge = {
        {CephStitcher::Single, 3, 3, {}},
        {CephStitcher::Shape, 0, 0, {{3, 3}, {4, 4}}},
    };
    const Deltas e = processed(edge, guides);
    // Emptied so that ranges[0] below can only stem from this call.
    ranges.clear();
    Deltas copy = e;
    copy.shapeRangesInterpolate(classesOf(edge), guides, ranges);
    EXPECT_FALSE(ranges[0].leftValid);

    // A shape beside a single must have a candidate within one pixel of it.
    const Deltas far = processed({{CephStitcher::Single, 5, 2, {}},
                                  {CephStitcher::Shape, 0, 0, {{9, 9}, {10, 10}}},
                                  {CephStitcher::Single, 5, 2, {}}},
                                 guides);
    // The nearest candidate (9, 9) is 4 columns and 7 rows away from the singles at (5, 2).
    EXPECT_FALSE(far[1].valid);
    EXPECT_EQ(far[1].kind, CephStitcher::Rejected);
    const Deltas nearBy = processed({{CephStitcher::Single, 5, 2, {}},
                                     {CephStitcher::Shape, 0, 0, {{9, 9}, {6, 3}}},
                                     {CephStitcher::Single, 5, 2, {}}},
                                    guides);
    EXPECT_TRUE(nearBy[1].valid);
    // Candidate (6, 3) is one pixel off in both directions, which still counts as within one
    // pixel.
    EXPECT_EQ(nearBy[1].dX, 6);
    EXPECT_EQ(nearBy[1].dY, 3);
}

TEST(DeltaVector, ValidateRejectsPeaks)
{
    // The middle position is 6 rows away from both neighbours, which agree with each other, so it
    // alone is dropped.
    Deltas d = singles({{0, 3}, {0, 9}, {0, 3}});
    d.validate();
    EXPECT_TRUE(d[0].valid);
    EXPECT_FALSE(d[1].valid);
    EXPECT_EQ(d[1].kind, CephStitcher::Rejected);
    EXPECT_TRUE(d[2].valid);

    // A lone valid position has nothing to disagree with.
    Deltas lone = singles({{0, 0}, {4, 4}, {0, 0}});
    lone[0].valid = false;
    lone[0].kind = CephStitcher::Rejected;
    lone[2].valid = false;
    lone[2].kind = CephStitcher::Rejected;
    // Both flags start as true, so the check below proves that the call clears them.
    bool peak = true;
    bool step = true;
    EXPECT_TRUE(lone.validatePos(1, peak, step));
    EXPECT_FALSE(peak || step);
    // Asking about a position that is already invalid is an error, not a plain false.
    EXPECT_THROW(lone.validatePos(0, peak, step), imgt::Exception);
}

TEST(DeltaVector, RepeatsKeepOnlyTheirEnds)
{
    Deltas d = singles({{1, 2}, {1, 2}, {1, 2}, {1, 2}, {3, 2}});
    d.removeRepeat();
    const bool expected[] = {true, false, false, true, true};
    for (std::size_t i = 0; i < d.size(); ++i)
        EXPECT_EQ(d[i].valid, expected[i]) << i;
    // A dropped repeat loses its valid flag but keeps its kind, which tells it apart from a
    // rejected position.
    EXPECT_EQ(d[1].kind, CephStitcher::Single);
}

TEST(DeltaVector, RestrictDeltas)
{
    Deltas d = singles({{15, 0}, {-20, -10}, {3, 25}, {0, 0}});
    d.maxAbsDeltaYNeg = 7;
    d.maxAbsDeltaYPos = 20;
    d[2].valid = false; // invalid positions are limited too
    int lo = 0;
    int hi = 0;
    d.getMinMaxDeltaY(lo, hi);
    EXPECT_EQ(lo, -10);
    EXPECT_EQ(hi, 25);

    // Copied before the second call, since restrictDeltas changes the list in place.
    Deltas open = d;
    open.restrictDeltas(0); // rows only
    EXPECT_EQ(open[1].dX, -20);
    EXPECT_EQ(open[1].dY, -7);

    // 1700 um / 144 um per pixel = 11.8, rounded to 12.
    d.restrictDeltas(1700); // 12 pixels at 0.144 mm
    EXPECT_EQ(d[0].dX, 12);
    EXPECT_EQ(d[1].dX, -12);
    EXPECT_EQ(d[1].dY, -7);
    // The tighter limit wins: 25 is cut to 12 and not to the 20 of maxAbsDeltaYPos, while -10
    // above stops at -7.
    EXPECT_EQ(d[2].dY, 12);
    EXPECT_EQ(d[3].dX, 0);
}

TEST(DeltaVector, BadInputRaises)
{
    std::stringstream msg;
    CephStitcher::GuideVector guides(msg);
    guides.resize(2);
    Deltas d;
    EXPECT_THROW(d.init(guides, classesOf({{CephStitcher::Single, 0, 0, {}}, {CephStitcher::Undefined, 0, 0, {}}})),
                 imgt::Exception);
    std::vector<CephStitcher::ShapeRange> ranges;
    // One classification against two guides is a size mismatch.
    EXPECT_THROW(d.shapeRangesInterpolate(classesOf({{CephStitcher::Single, 0, 0, {}}}), guides, ranges),
                 imgt::Exception);
}

} // namespace
