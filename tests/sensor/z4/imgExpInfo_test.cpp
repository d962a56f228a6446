/*
 * Checks how exposure slices and their segments are found in a raw line-sensor image, how they get
 * their rows, and how they are looked up afterwards. Status bits give the calseq-free ranges,
 * these limit the x-ray ranges, and Z4_init turns both into slices. Z4_setEdges then works on
 * finished slices: it takes the rows from the pan or ceph collimation and searches the light
 * rectangle inside each segment. Ranges and collimation limits include both ends, while rectangles
 * carry a width or height, so 45 to 80 becomes 45+36. Ceph rows also depend on ini settings, so
 * the ceph tests load an ini first.
 */
#include "sensor/z4/imgExpInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/VhException.h"
#include "imgt/imageT2.h"
#include "sensor/z4/imgStream.h"
#include "support/LineSensorStream.h"
#include "support/LogCapture.h"

namespace {

using namespace vexil::sensor::z4;
using imgt::Rect;
using vexil::test::RawImageBuilder;
using Image = imgt::ImageT2<unsigned short>;

constexpr int kLen = 40;  // two CCDs of 20 rows
constexpr int kCcdH = 20;

class ExpInfo : public vexil::test::EnvTempDirTest {};

// 100 received columns with the given calseq and x-ray column spans (disjoint).
RawImageBuilder raw100(std::initializer_list<std::pair<int, int>> calseq, std::initializer_list<std::pair<int, int>> xray)
{
    RawImageBuilder b(100, kLen, 2);
    for (const auto& c : calseq)
        b.setStatus(c.first, c.second, STATUS_CALSEQ);
    for (const auto& x : xray)
        b.setStatus(x.first, x.second, STATUS_XRAY);
    return b;
}

// Gives one bracket per slice: the slice's start+width, then start+width for each segment with x
// for exposed and - for not exposed. "[45+36 45+36x]" is a slice over columns 45 to 80 with one
// exposed segment of the same span.
std::string describe(const ImgExpInfo& info)
{
    std::string s;
    for (const SliceInfo& sl : info.slices) {
        s += "[" + std::to_string(sl.rect.x()) + "+" + std::to_string(sl.rect.w());
        for (const SliceSegment& seg : sl.segments)
            s += " " + std::to_string(seg.edge.x()) + "+" + std::to_string(seg.edge.w()) + (seg.exposured ? "x" : "-");
        s += "]";
    }
    return s;
}

TEST_F(ExpInfo, SlicesAndSegmentsFromTheStatusBits)
{
    // Ranges are listed from the right end of the image to the left. With the argument 10 used
    // below, a left x-ray edge moves 11 columns: 50 becomes 39, and 5 stops at 0 instead of going
    // to -6. If 39 falls into a calseq ending at 44, the edge is put at 45. A neighbouring x-ray
    // range ending at 44 cuts it to 45 too, which is the logged shift of 5.
    struct Case {
        const char* name;
        RawImageBuilder raw;
        int colN;
        bool xrayOnly;
        std::string nonCal, xray, shifted, slices;
        std::vector<std::string> logged;
    } cases[] = {
        {"left edges fixed to the calseq end", raw100({{90, 99}, {30, 44}}, {{50, 80}, {5, 20}}), 100, false,
         "(45,89),(0,29)", "(50,80),(5,20)", "(45,80),(0,20)", "[45+36 45+36x][0+21 0+21x]",
         {"Fixed xrayrange from 39-80 => 45-80."}},
        {"shift outside every calseq stays", raw100({{90, 99}, {40, 44}}, {{50, 80}, {5, 20}}), 100, false,
         "(45,89),(0,39)", "(50,80),(5,20)", "(39,80),(0,20)", "[45+45 45+45-][0+21 0+21x]",
         {"slice[0] (calseq-range): no exposured ranges was found."}},
        {"overlapping shift cut", raw100({}, {{50, 80}, {40, 44}}), 100, false, "(0,99)", "(50,80),(40,44)",
         "(45,80),(29,44)", "[29+52 45+36x 29+16x]", {"xray ranges 0-1 did overlap, fixed shift to: 5.", "No calseqs detected."}},
        {"x-ray only", raw100({{90, 99}, {30, 44}}, {{50, 80}, {5, 20}}), 100, true, "(45,89),(0,29)", "(50,80),(5,20)",
         "(45,80),(0,20)", "[45+36 45+36x][0+21 0+21x]", {}},
        {"short runs between calseqs are no slices", raw100({{42, 69}, {72, 99}}, {}), 60, false, "(40,41)", "", "",
         "[40+2 40+2-]", {}},
        {"exposure cut off at the left data border", raw100({{90, 99}}, {{40, 89}}), 60, false, "(40,89)", "(40,89)",
         "(40,89)", "[40+50 40+50x]", {"Image interrupted before xray left edge found. Edges of slice[0]: 40,89."}},
        {"no calseq-free column", raw100({{0, 99}}, {}), 100, false, "", "", "", "",
         {"Could not find any non-calseq ranges!"}},
    };
    // Received columns fill the image from the right, so with colN 60 of 100 the data starts at
    // column 40. The two free columns 40 and 41 touch that border and stay a range, while the
    // equally short run 70 to 71 between two calseqs is dropped. An x-ray range that already
    // begins at column 40 is not moved left, as its real edge was never received.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        vexil::test::LogCapture log(dir());
        const Image& img = c.raw.image();
        VectorIntPair nonCal, xray, shifted;
        // The order matters: the calseq-free ranges found here are an input of the x-ray search,
        // which needs them to cut a shifted left edge.
        ImgExpInfo::Z4_resolveNonCalseqRanges(img, c.colN, kCcdH, nonCal);
        ImgExpInfo::Z4_resolveXrayRanges(img, c.colN, kCcdH, 10, nonCal, xray, shifted);
        EXPECT_EQ(nonCal.toStr(), c.nonCal);
        EXPECT_EQ(xray.toStr(), c.xray);
        EXPECT_EQ(shifted.toStr(), c.shifted);

        ImgExpInfo info;
        // Set to true beforehand so that the check after Z4_init proves that the flag is reset and
        // not merely left at its default.
        info.cropped = true;
        EXPECT_EQ(info.Z4_init(img, false, c.xrayOnly, c.colN, kCcdH, 10), 0);
        // In the second case the shifted range 39 to 80 begins outside the free range 45 to 89, so
        // that slice gets a single unexposed segment over its full 45 columns. The range 0 to 20
        // lies inside 0 to 39 and gives an exposed segment as usual.
        EXPECT_EQ(describe(info), c.slices);
        EXPECT_FALSE(info.cropped);
        for (const SliceInfo& s : info.slices)
            EXPECT_EQ(s.rect.h(), kLen);
        // Only the presence of the listed messages is checked. Further messages do not fail a
        // case, and an empty list asserts nothing about the log.
        for (const std::string& m : c.logged)
            EXPECT_TRUE(log.contains(m)) << m;
    }
}

TEST(ExpInfoRows, PanCollimation)
{
    // Both limits are row numbers inside the image, so a full height of 3000 rows reads 0 to 2999.
    // The child flag changes the top even with mask 0 (435), and mask 1 adds 770 to it, giving
    // 1205. For program 4000 with binning 2 the last row is 381 + 3000 - 517 - 1 = 2863. Binning 0
    // gives the same rows as binning 1.
    struct Case {
        int prog;
        bool child;
        unsigned short yMask;
        int bin;
        int top, down;
    } cases[] = {
        {2000, false, 1, 1, 900, 2999},  {2000, false, 3, 1, 1900, 2999}, {2000, false, 5, 1, 900, 2099},
        {2000, false, 7, 1, 0, 2999},    {2000, false, 6, 1, 0, 1099},    {2000, false, 4, 1, 0, 2099},
        {2000, true, 0, 1, 435, 2999},   {2000, true, 1, 1, 435 + 770, 2999},
        {4000, true, 1, 2, 381, 381 + 3000 - 517 - 1}, {4000, false, 0, 1, 400, 2779},
        {5000, false, 1, 1, 0, 2999},    {6000, true, 0, 1, 408, 2999},
        {7000, false, 1, 1, 0, 1719},    {7000, false, 2, 1, 1280, 2999}, {7000, false, 3, 1, 0, 2999},
        {2000, false, 1, 0, 900, 2999},
    };
    const Image img(2, 3000);
    for (const Case& c : cases) {
        // Starting from -1, which no case expects, exposes an output that was left unwritten.
        int top = -1, down = -1;
        EXPECT_EQ(ImgExpInfo::Z4_resolveYcollimatingPan(img, top, down, c.bin, c.yMask, c.child, c.prog), 0);
        EXPECT_EQ(top, c.top) << c.prog << "/" << c.child << "/" << c.yMask << "/" << c.bin;
        EXPECT_EQ(down, c.down) << c.prog << "/" << c.child << "/" << c.yMask << "/" << c.bin;
    }
}

TEST_F(ExpInfo, CephCollimationWithEdgeCrop)
{
    // By default 104 rows are lost at the bottom (2999 - 2895), and a start row expY moves down by
    // the same 104: 100 gives 204 and 60 gives 164. ShowAll or a disabled height crop removes both
    // effects, so the top is expY itself and the bottom is 2999. A start row of 3000 lies beyond
    // the image and is ignored with result 0, whereas an overlap of 3000 returns -1 and leaves the
    // full height.
    struct Case {
        const char* ini;
        int overlap, expY, hExp;
        int rc, top, bottom;
    } cases[] = {
        {"", 0, 0, 0, 0, 0, 2895},
        {"", 0, 100, 0, 0, 204, 2895},
        {"", 0, 60, 0, 0, 164, 2895},
        {"", 50, 100, 1000, 0, 204, 1045},
        {"", 0, 3000, 0, 0, 0, 2895},
        {"", 3000, 0, 0, -1, 0, 2999},
        {"Z4cephEnableHeightSmallCrop = 1\n", 0, 0, 0, 0, 63, 2895},
        {"ShowAll = 1\n", 0, 100, 0, 0, 100, 2999},
        {"Z4cephEnableHeightCrop = 0\n", 0, 100, 0, 0, 100, 2999},
    };
    const Image img(2, 3000);
    for (const Case& c : cases) {
        // Has to come before the call in every round, because the same arguments (0, 100, 0) give
        // 204 or 100 depending on the ini.
        loadVexilIni(std::string("[ZYREX2_C]\n") + c.ini);
        int top = -1, bottom = -1;
        EXPECT_EQ(ImgExpInfo::Z4_resolveYcollimatingCeph(img, top, bottom, c.overlap, c.expY, c.hExp, 1), c.rc);
        EXPECT_EQ(top, c.top) << c.ini << c.expY;
        EXPECT_EQ(bottom, c.bottom) << c.ini << c.expY;
    }
}

// A ceph object with one segment per given column span over the full height of img.
ImgExpInfo cephSegments(const Image& img, std::initializer_list<std::pair<int, int>> spans)
{
    ImgExpInfo info;
    info.ceph = true;
    SliceInfo s;
    for (const auto& sp : spans) {
        SliceSegment seg;
        seg.edge = Rect(sp.first, 0, sp.second, img.h());
        // A recognisable marker: a segment that still holds 1, 2, 3, 4 after Z4_setEdges had no
        // light rectangle written to it.
        seg.img = Rect(1, 2, 3, 4);
        seg.exposured = true;
        s.rect.unionWith(seg.edge);
        s.segments.push_back(seg);
    }
    info.slices.push_back(s);
    return info;
}

TEST_F(ExpInfo, EdgesGiveRowsAndLightRectangles)
{
    loadVexilIni("[ZYREX2_C]\nShowAll = 1\n");
    vexil::test::LogCapture log(dir());
    // Light everywhere except a 50-column strip inside the narrow segment.
    Image img(1400, 300, imgt::InitValue<unsigned short>(20000, true));
    img.fill(50, Rect(1200, 0, 200, 300));
    // Must follow the fill with 50, which covers the same columns. It leaves columns 1275 to 1324
    // bright, with 75 dark columns on either side of them in the third segment.
    img.fill(30000, Rect(1275, 0, 50, 300));

    ImgExpInfo info = cephSegments(img, {{0, 1000}, {1000, 200}, {1200, 200}, {1398, 2}});
    // ShowAll was loaded above, so the ceph rows stay 0 to 299 and the edges keep their full
    // height.
    EXPECT_EQ(info.Z4_setEdges(img, 1, 0, false, 0, 0, 0, 0), 0);
    const std::vector<Rect> imgs = info.getSegmentCenters();
    for (const Rect& e : info.getSegments())
        EXPECT_EQ(Rect(e.x(), 0, e.w(), 300), e);
    // The light fills the whole segment of 1000 columns, and 128 are taken off each side: 1000 - 2
    // * 128 = 744.
    EXPECT_EQ(imgs[0].x(), 128);
    EXPECT_EQ(imgs[0].w(), 744) << "columns 128 .. 871";
    // Margins of 128 on both sides would need 256 of only 200 columns. The result starts at the
    // segment's left edge and is 200 - 128 = 72 wide. Its rows are compared with themselves, so
    // only the columns are pinned here and in the next check.
    EXPECT_EQ(imgs[1], Rect(1000, imgs[1].y(), 72, imgs[1].h())) << "light wider than the margin";
    EXPECT_EQ(imgs[2], Rect(1200, imgs[2].y(), 200, imgs[2].h())) << "light narrower than the margin";
    EXPECT_TRUE(log.contains("Segment[1]/slice[0] img-rect had to make wider."));
    EXPECT_TRUE(log.contains("Segment[2]/slice[0] img-rect had to make wider."));
    EXPECT_EQ(imgs[3], Rect(1, 2, 3, 4)) << "a failed search keeps the old rectangle";
    EXPECT_TRUE(log.contains("Could not resolve exposure roi[0]."));

    // Impossible ceph rows fall back to the full height.
    ImgExpInfo bad = cephSegments(img, {{0, 1000}});
    // A value of 400 cannot fit 300 rows. The failed row search is only logged: the call still
    // returns 0 and the slice gets all rows.
    EXPECT_EQ(bad.Z4_setEdges(img, 1, 0, false, 0, 400, 0, 0), 0);
    EXPECT_TRUE(log.contains("Y-collimating resolve failed, using full img height."));
    EXPECT_EQ(bad.slices[0].rect, Rect(0, 0, 1000, 300));
}

TEST_F(ExpInfo, PanEdgesUseTheCollimatedRows)
{
    vexil::test::LogCapture log(dir());
    Image img(40, 3000, imgt::InitValue<unsigned short>(0, true));
    // The bright block lies wholly within the collimated rows 900 to 2999, so the light rectangle
    // must match it exactly, without a margin.
    img.fill(9000, Rect(10, 1000, 20, 1500));
    ImgExpInfo info;
    SliceInfo s;
    SliceSegment seg;
    seg.edge = Rect(5, 0, 30, 3000);
    seg.exposured = true;
    s.rect = seg.edge;
    s.segments.push_back(seg);
    info.slices.push_back(s);

    ASSERT_EQ(info.Z4_setEdges(img, 1, 1, false, 2000, 0, 0, 0), 0);
    EXPECT_EQ(info.slices[0].rect, Rect(5, 900, 30, 2100));
    EXPECT_EQ(info.slices[0].segments[0].edge, Rect(5, 900, 30, 2100));
    EXPECT_EQ(info.slices[0].segments[0].img, Rect(10, 1000, 20, 1500));

    // A mask that leaves no rows on this image: the full height.
    ASSERT_EQ(info.Z4_setEdges(img, 1, 1, false, 9000, 0, 0, 0), 0);
    EXPECT_EQ(info.slices[0].rect, Rect(5, 0, 30, 1720));
    Image small(40, 1000, imgt::InitValue<unsigned short>(0, true));
    // Row 1719 does not exist in an image of 1000 rows, so the same arguments now end in the
    // logged fallback to the full height.
    ASSERT_EQ(info.Z4_setEdges(small, 1, 1, false, 9000, 0, 0, 0), 0);
    EXPECT_TRUE(log.contains("Y-collimating resolve failed, using full img height."));
    EXPECT_EQ(info.slices[0].rect, Rect(5, 0, 30, 1000));
}

TEST(ExpInfoSegments, Lookups)
{
    ImgExpInfo info;
    EXPECT_EQ(info.getSegment(0), nullptr);
    EXPECT_FALSE(info.isAnyExposuredSegment());

    SliceInfo a, b;
    SliceSegment placeholder;
    placeholder.edge = placeholder.img = Rect(50, 0, 10, 8);
    a.segments.push_back(placeholder);
    a.rect = placeholder.edge;
    info.slices.push_back(a);
    EXPECT_THROW(info.getFirstValidSegment(), vexil::VhException);
    // EXPECT_THROW cannot look at the message, so the call is repeated here. This block alone
    // would pass without an exception; the check before it covers that.
    try {
        info.getFirstValidSegment();
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot find exposured segment."), std::string::npos);
    }

    SliceSegment s1, s2;
    s1.edge = Rect(2, 1, 10, 6);
    s1.img = Rect(4, 2, 5, 3);
    s1.exposured = true;
    // Copying keeps the exposed flag and the img rectangle, so s2 is the next valid segment once
    // s1 has been replaced.
    s2 = s1;
    s2.edge = Rect(20, 1, 10, 6);
    s2.letter = 3;
    b.segments = {s1, s2};
    b.rect = Rect(2, 1, 28, 6);
    info.slices.push_back(b);

    // Segment numbers run on across slices: 0 is the placeholder in the first slice, 1 and 2 are
    // the segments of the second. Numbers outside that range give a null pointer, so callers have
    // to test the result.
    EXPECT_EQ(info.getSegment(2)->edge, s2.edge);
    EXPECT_EQ(info.getSegment(3), nullptr);
    EXPECT_EQ(info.getSegment(-1), nullptr);
    EXPECT_EQ(info.getFirstValidSegment().edge, s1.edge);
    EXPECT_EQ(info.getSegments(), (std::vector<Rect>{placeholder.edge, s1.edge, s2.edge}));
    EXPECT_EQ(info.getSegmentCenters(), (std::vector<Rect>{placeholder.img, s1.img, s2.img}));
    EXPECT_EQ(info.getSegmentsExposured(), (std::vector<bool>{false, true, true}));
    EXPECT_TRUE(info.isAnyExposuredSegment());
    EXPECT_TRUE(info.isAnyLetter());

    SliceSegment repl;
    repl.edge = Rect(3, 3, 3, 3);
    repl.letter = 9;
    // The replacement goes into the place of the old segment, which is returned. It is not exposed
    // itself, so the first valid segment afterwards is s2 and no longer number 1.
    const SliceSegment old = info.replaceFirstValidSegment(repl);
    EXPECT_EQ(old.edge, s1.edge);
    EXPECT_EQ(info.getSegment(1)->letter, 9);
    EXPECT_FALSE(info.getSegment(1)->exposured);
    EXPECT_EQ(info.getFirstValidSegment().edge, s2.edge);

    // Outlines of what lies inside the image; the placeholder's slice lies outside.
    Image img(40, 8, imgt::InitValue<unsigned short>(0, true));
    // Slice outlines are drawn with 10000 and segment edges with the given value, here 7. The
    // placeholder starts at column 50 of a 40-column image, so nothing of it can appear.
    EXPECT_EQ(info.drawrects(img, 7), 2);
    EXPECT_EQ(img.at(2, 1), 10000) << "slice corner";
    EXPECT_EQ(img.at(20, 3), 7) << "segment edge";
    EXPECT_EQ(img.at(39, 0), 0);
}

} // namespace
