#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "../RaiseText.h"
#include "CephSynth.h"
#include "imgt/ceph/cephStitcher.h"
#include "imgt/exception.h"
#include "imgt/utils/position.h"

namespace {

using imgt::ImageT2;
using imgt::Rect;
using imgt::ceph::CephStitcher;
using Guides = CephStitcher::GuideVector;

using imgt::test::raisedMessage;

TEST(GuideVector, LaysGuidesAcrossTheBand)
{
    std::stringstream msg;
    Guides g(msg);
    g.init(0.144, Rect(0, 0, 980, 26 + 42), Rect(0, 0, 980, 26));
    EXPECT_EQ(g.step, 14);
    EXPECT_EQ(g.templW, 75);
    EXPECT_EQ(g.templH, 26);
    EXPECT_EQ(g.dX.max, 28);
    EXPECT_EQ(g.dX.min, -28);
    EXPECT_EQ(g.dY.max, 28);
    EXPECT_EQ(g.dY.min, -14);
    ASSERT_EQ(g.count, 61);
    ASSERT_EQ(g.size(), 61u);
    EXPECT_EQ(g.front().move.x, 37);
    EXPECT_EQ(g.back().move.x, 877);
    EXPECT_EQ(g.back().templRect, Rect(877, 0, 75, 26));
    EXPECT_EQ(g.back().move.y, 14);
    EXPECT_EQ(g.back().move.dYmin, -14);
    EXPECT_TRUE(g.back().active);
    EXPECT_EQ(g.searchzoneSize().w, 131);
    EXPECT_EQ(g.searchzoneSize().h, 68);
    EXPECT_EQ(g.searchzoneSizeOf(3).w, 131);
    EXPECT_EQ(raisedMessage([&] { g.searchzoneSizeOf(61); }), "Invalid idx");
    EXPECT_EQ(msg.str(), "");

    // Too narrow for one template and its search: no guide, a notice.
    g.init(0.144, Rect(0, 0, 130, 68), Rect(0, 0, 130, 26));
    EXPECT_TRUE(g.empty());
    EXPECT_EQ(g.count, 0);
    EXPECT_EQ(msg.str(), "Samplecount 0, GuideVector::init() exits.\n");

    // A lower band too short for the row search.
    EXPECT_EQ(raisedMessage([&] { g.init(0.144, Rect(0, 0, 980, 60), Rect(0, 0, 980, 26)); }).rfind(
                  "tgt do not contain tgtzone: xy:(9,14)", 0),
              0u);
}

// Bands of a source whose lower half is moved by a known shift.
struct Bands {
    CephStitcher::CephImgDesc desc;
    CephStitcher::ImagePair orig;
    CephStitcher::ImagePair med;
    std::stringstream msg;
    Guides guides{msg};

    Bands(int sx, int sy)
    {
        const ceph_test::Geometry geo;
        const ImageT2<unsigned short> src = ceph_test::makeSource(geo, sx, sy);
        desc.init(src, ceph_test::makeConf(geo));
        CephStitcher::origimagesInit(src, desc, orig);
        CephStitcher::srcimagesProcess(orig, med);
        guides.init(desc.pixelMm, Rect(orig.lower.x, orig.lower.y, orig.lower.w(), orig.lower.h()),
                    Rect(orig.upper.x, orig.upper.y, orig.upper.w(), orig.upper.h()));
    }
};

TEST(GuideVector, BandsAndCorrelationMapsFindTheShift)
{
    Bands b(4, -3);
    // The upper band leaves out the first 2 mm of the overlap; the lower one adds the
    // search rows.
    EXPECT_EQ(b.orig.upper.x, b.desc.overlapUp.x());
    EXPECT_EQ(b.orig.upper.y, b.desc.overlapUp.y() + 14);
    EXPECT_EQ(b.orig.upper.h(), b.desc.overlapUp.h() - 14);
    EXPECT_EQ(b.orig.lower.y, b.desc.overlapDn.y());
    EXPECT_EQ(b.orig.lower.h(), b.orig.upper.h() + 42);
    ASSERT_GT(b.guides.size(), 2u);

    std::vector<ImageT2<float>> maps;
    CephStitcher::corrmapsCalc(b.guides, b.med, maps);
    ASSERT_EQ(maps.size(), b.guides.size());
    for (std::size_t i = 0; i < maps.size(); ++i) {
        ASSERT_EQ(maps[i].w(), 57);
        ASSERT_EQ(maps[i].h(), 43);
        const imgt::PointT<int> top = imgt::utils::maxPos(maps[i], Rect::null());
        EXPECT_EQ(top.x + b.guides[i].move.dXmin, 4) << i;
        EXPECT_EQ(top.y + b.guides[i].move.dYmin, -3) << i;
    }

    // An inactive guide keeps the map it has.
    const float* kept = maps[1].origin();
    b.guides[1].active = false;
    CephStitcher::corrmapsCalc(b.guides, b.med, maps);
    EXPECT_EQ(maps[1].origin(), kept);

    std::stringstream msg;
    EXPECT_EQ(raisedMessage([&] { CephStitcher::corrmapsCalc(Guides(msg), b.med, maps); }), "guides empty");
}

TEST(GuideVector, QualityOfTexturedAndFlatBands)
{
    Bands b(0, 0);
    CephStitcher::ImagePair prc;
    b.guides.evaluateQuality(b.orig, prc);
    EXPECT_EQ(prc.upper.w(), b.orig.upper.w());
    EXPECT_EQ(prc.lower.h(), b.orig.lower.h());
    for (const auto& g : b.guides)
        EXPECT_GT(g.quality, 0.0);

    // A flat band has no edge level to measure.
    b.orig.upper.fill(1000.0f);
    b.orig.lower.fill(1000.0f);
    EXPECT_EQ(raisedMessage([&] { b.guides.evaluateQuality(b.orig, prc); }), "Zero range.");
}

// Delta positions of one kind, all with the same column shift.
CephStitcher::DeltaVector deltasOf(std::size_t n, int dX)
{
    CephStitcher::DeltaVector d;
    d.resize(n);
    for (auto& p : d) {
        p.valid = true;
        p.kind = CephStitcher::Single;
        p.dX = dX;
    }
    return d;
}

TEST(GuideVector, NarrowerTemplatesWhereTheShiftVaries)
{
    std::stringstream msg;
    Guides g(msg);
    g.init(0.144, Rect(0, 0, 980, 68), Rect(0, 0, 980, 26));
    for (auto& guide : g)
        guide.quality = 0.5;
    g[50].quality = 0.29;
    CephStitcher::DeltaVector d = deltasOf(g.size(), 0);
    // Around guide 10 the column shift jumps by 10 every other position.
    for (std::size_t i = 8; i < 18; i += 2)
        d[i].dX = 10;

    EXPECT_EQ(g.getMaxDeltaXDiff(1, d, 1.0), -1); // fewer than 2 positions to its left
    EXPECT_EQ(g.getMaxDeltaXDiff(30, d, 1.0), 0);
    EXPECT_EQ(g.getMaxDeltaXDiff(10, d, 0.5), 10);
    g.updateForReprocess(d);

    EXPECT_FALSE(g[1].active);
    EXPECT_EQ(g[1].wFactor, 0.0);
    // Steady shift: the first pass's map stays.
    EXPECT_FALSE(g[30].active);
    EXPECT_EQ(g[30].wFactor, 1.0);
    // Spread beyond every entry: half width, made odd, kept centred.
    EXPECT_TRUE(g[10].active);
    EXPECT_EQ(g[10].wFactor, 0.5);
    const int x10 = 37 + 10 * 14;
    EXPECT_EQ(g[10].templRect, Rect(x10 + 19, 0, 37, 26));
    EXPECT_EQ(g[10].move.x, x10 + 19);
    // Low quality: untouched.
    EXPECT_TRUE(g[50].active);
    EXPECT_EQ(g[50].wFactor, 0.0);
    EXPECT_EQ(g[50].templRect.w(), 75);

    d.pop_back();
    EXPECT_EQ(raisedMessage([&] { g.updateForReprocess(d); }), "Vector size mismatch.");
    EXPECT_EQ(raisedMessage([&] { g.getMaxDeltaXDiff(3, d, 1.0); }), "Vector size mismatch");
    EXPECT_EQ(raisedMessage([&] { g.getMaxDeltaXDiff(61, d, 1.0); }), "Invalid vector index");
}

} // namespace
