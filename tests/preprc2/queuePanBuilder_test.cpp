#include "preprc2/queuePanBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logBase.h"
#include "preprc2/blenderFilter.h"
#include "preprc2/dice1Filter.h"
#include "preprc2/dice2Filter.h"
#include "preprc2/filterConfigIni.h"
#include "preprc2/gaussFilter.h"
#include "preprc2/scurveFilter.h"
#include "support/LogCapture.h"

using namespace vexil::preprc2;
using imgt::Rect;
using vexil::Sptr;

namespace {

// A layer image with 1 to 3 exposure ranges, 0.1 mm pixels.
class FakeSource : public PreprcSource {
public:
    FakeSource(int prog, std::vector<Rect> ranges, bool bothTmj = false)
        : prog(prog), ranges(std::move(ranges)), bothTmj(bothTmj)
    {
    }
    const imgt::ImageT2<unsigned short>& getSrcImage() const override { return image; }
    Rect getSrcImageRoi() const override { return image.box(); }
    imgt::ImageT2<unsigned short>& getTgtImage() override { return image; }
    double getPixelMm() const override { return 0.1; }
    int getProg() const override { return prog; }
    bool isBothTmjSidesExposured() const override { return bothTmj; }
    std::vector<Rect> getExposuredRois() const override { return ranges; }

    int prog;
    std::vector<Rect> ranges;
    bool bothTmj;
    imgt::ImageT2<unsigned short> image;
};

// Three ranges of a 900 x 300 layer, listed from right to left, with 10-pixel gaps.
const Rect kR0(600, 0, 300, 300);
const Rect kR1(300, 0, 290, 300);
const Rect kR2(0, 0, 290, 300);

// "L" logarithm, "A" autolevel, "D2"/"D1" DICE, "G<strips>" Gauss, "S<id>" S-curve ("s<id>" when
// disabled), "B<id>" blender, "Sc" scale.
std::string describe(const Queue& q)
{
    std::string out;
    for (int i = 0; i < q.size(); ++i) {
        const Filter* f = q[i].get();
        std::string t;
        if (dynamic_cast<const Dice2Filter*>(f))
            t = "D2";
        else if (dynamic_cast<const DiceFilter1*>(f))
            t = "D1";
        else if (auto* g = dynamic_cast<const GaussFilter*>(f))
            t = "G" + std::to_string(g->rois.size());
        else if (dynamic_cast<const ScurveFilter*>(f))
            t = (f->getEnabled() ? "S" : "s") + std::to_string(f->getId());
        else if (dynamic_cast<const BlenderFilter*>(f))
            t = "B" + std::to_string(f->getId());
        else if (f->name() == "Logarithm")
            t = "L";
        else if (f->name() == "Autolevel")
            t = "A";
        else if (f->name() == "Scale")
            t = "Sc";
        else
            t = f->name();
        out += (out.empty() ? "" : " ") + t;
    }
    return out;
}

template <typename F>
F& at(const Queue& q, int i)
{
    return dynamic_cast<F&>(*q[i]);
}

class QueuePanBuilderTest : public vexil::test::EnvTempDirTest {
protected:
    // Kind 1: programs 1000..4999 and 6000 read [ZYREX2_P], 5000 reads [ZYREX2_T].
    void loadIni(const std::string& keys) { loadVexilIni("[ZYREX2_P]\n" + keys + "[ZYREX2_T]\n" + keys); }

    Sptr<Queue> build(FakeSource& src)
    {
        QueuePanBuilder b(src, Sptr<FilterConfigFactory>(new FilterConfigIniFactory(SENSOR_ZYREX2, src.prog)),
                          vexil::LogGlobal::get());
        return b.build();
    }

    // A raw 14-bit layer of 300 x 90: a ramp with a fixed pattern of noise.
    static imgt::ImageT2<unsigned short> rawLayer()
    {
        imgt::ImageT2<unsigned short> img(300, 90);
        for (int y = 0; y < 90; ++y)
            for (int x = 0; x < 300; ++x)
                img.at(x, y) = static_cast<unsigned short>(2000 + 30 * x + 20 * y + (x * 7919 + y * 104729) % 500);
        img.attrib().pixelMax = 16383;
        img.attrib().pixelUm = 100;
        return img;
    }
};

const char* const kDice2 = "Dice2Enabled = 1\n";

} // namespace

TEST(QueueBuilderCatalogue, EveryFilterClassAndItsDumpEndings)
{
    std::vector<std::string> names;
    std::vector<std::string> expectedEnds;
    for (const Sptr<Filter>& f : QueueBuilder::getAllFilters()) {
        names.push_back(f->name());
        EXPECT_FALSE(f->getEnabled());
        f->tempFileNames(expectedEnds);
    }
    // DICE1b calls itself "Dice2" as well.
    EXPECT_EQ(names, (std::vector<std::string>{"Median", "Autolevel", "Gaussian", "Logarithm", "Dice", "Dice2",
                                               "Dice2", "S-curve", "Denoise", "Scale", "Ceph STF", "Blender"}));
    std::vector<std::string> ends{"kept"};
    QueueBuilder::pushFileNameEndsTo(ends);
    ASSERT_EQ(ends.size(), expectedEnds.size() + 1);
    EXPECT_EQ(ends.front(), "kept");
    EXPECT_TRUE(std::equal(expectedEnds.begin(), expectedEnds.end(), ends.begin() + 1));
}

TEST_F(QueuePanBuilderTest, Dice2ThreeRangesOfASegmentedProgram)
{
    loadIni(kDice2); // "UseLogarithm" and "UseSCurve" stay off: DICE2 forces both
    FakeSource src(2000, {kR0, kR1, kR2});
    const Sptr<Queue> q = build(src);
    EXPECT_EQ(describe(*q), "L D2 D2 D2 G4 S0 S1 S2 B0 B1 Sc");

    for (int i = 0; i < q->size(); ++i) {
        EXPECT_EQ((*q)[i]->getTgtMax(), i + 1 < q->size() ? 65535 : 4095) << i;
        EXPECT_EQ((*q)[i]->getDumpTag(), "HOVLAND") << i;
    }
    // Each DICE pass is limited to its range, with the default restore margin.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(at<Dice2Filter>(*q, 1 + i).roi, src.ranges[static_cast<std::size_t>(i)]);
        EXPECT_EQ(at<Dice2Filter>(*q, 1 + i).restoreRoiMargin, 4.0);
    }
    // Strips 4 pixels wide over the inner edges, left to right.
    EXPECT_EQ(at<GaussFilter>(*q, 4).rois,
              (std::vector<Rect>{Rect(288, 0, 4, 300), Rect(298, 0, 4, 300), Rect(588, 0, 4, 300),
                                 Rect(598, 0, 4, 300)}));
    // Each range maps itself from its part 60 pixels (6 mm) inside; the middle one also maps both gaps.
    const ScurveTask& t1 = at<ScurveFilter>(*q, 6).getTask();
    EXPECT_EQ(t1.srcRoi, (std::vector<Rect>{Rect(360, 60, 170, 180)}));
    EXPECT_EQ(t1.tgtRoi, (std::vector<Rect>{kR1}));
    ASSERT_EQ(t1.extraTasks.size(), 2u);
    EXPECT_EQ(t1.extraTasks[0].roi, Rect(590, 0, 10, 300));
    EXPECT_EQ(t1.extraTasks[1].roi, Rect(290, 0, 10, 300));
    EXPECT_EQ(at<ScurveFilter>(*q, 5).getTask().extraTasks.size(), 1u);
    EXPECT_EQ(at<ScurveFilter>(*q, 7).getTask().extraTasks.size(), 1u);
    // The first blender fades the middle range's mapping (left) into the right one's.
    EXPECT_EQ(at<BlenderFilter>(*q, 8).toStr().find("tgtPos: 590, 0") != std::string::npos, true)
        << at<BlenderFilter>(*q, 8).toStr();
}

TEST_F(QueuePanBuilderTest, ArrangementsByProgramRangesAndSwitches)
{
    struct Case {
        const char* keys;
        int prog;
        std::vector<Rect> ranges;
        const char* expected;
    } cases[] = {
        // The dual program: range 0 alone, the others share the second mapping (off without them).
        {kDice2, 5000, {kR0}, "L D2 S-1 s-1 Sc"},
        {kDice2, 5000, {kR0, kR1}, "L D2 D2 S-1 S-1 Sc"},
        // 4000..4999 blend two ranges only.
        {kDice2, 4500, {kR0, kR1, kR2}, "L D2 D2 D2 G4 S0 S1 S2 Sc"},
        {kDice2, 4500, {kR0, kR1}, "L D2 D2 G2 S0 S1 B-1 Sc"},
        {kDice2, 6000, {kR0, kR1}, "L D2 D2 S0 S1 Sc"},
        // Without DICE2 every step follows its switch.
        {"", 2000, {kR0, kR1}, "Sc"},
        {"UseLogarithm = 1\n", 2000, {kR0, kR1}, "L S0 S1 B-1 Sc"},
        {"UseLogarithm = 1\nUseSCurve = 0\nLogFilter = 1\n", 2000, {kR0, kR1}, "L D1 D1 G2 Sc"},
        // No range: the S-curve filter stays without a task.
        {kDice2, 2000, {}, "L S-1 Sc"},
    };
    for (const Case& c : cases) {
        loadIni(c.keys);
        FakeSource src(c.prog, c.ranges);
        EXPECT_EQ(describe(*build(src)), c.expected) << c.keys << c.prog << " " << c.ranges.size();
    }

    loadIni(kDice2);
    FakeSource dual(5000, {kR0, kR1, kR2});
    const Sptr<Queue> q = build(dual);
    EXPECT_EQ(describe(*q), "L D2 D2 D2 S-1 S-1 Sc");
    EXPECT_EQ(at<ScurveFilter>(*q, 4).getTask().tgtRoi, (std::vector<Rect>{kR0}));
    EXPECT_EQ(at<ScurveFilter>(*q, 5).getTask().tgtRoi, (std::vector<Rect>{Rect(0, 0, 590, 300)}));
    EXPECT_EQ(at<ScurveFilter>(*q, 5).getTask().srcRoi.size(), 2u);
}

TEST_F(QueuePanBuilderTest, RangesInTheWrongOrderFailOnlyWhereGapsAreBlended)
{
    loadIni(kDice2);
    const std::vector<Rect> leftToRight{kR2, kR1};
    const std::vector<Rect> overlapping{Rect(200, 0, 300, 300), Rect(0, 0, 300, 300)};
    for (const auto& ranges : {leftToRight, overlapping}) {
        FakeSource blended(2000, ranges);
        EXPECT_THROW(build(blended), std::invalid_argument);
        FakeSource apart(6000, ranges);
        EXPECT_NO_THROW(build(apart));
    }
}

TEST_F(QueuePanBuilderTest, RunsTheWholeChainOnALayer)
{
    loadIni(kDice2);
    vexil::test::LogCapture cap(dir());
    struct Case {
        std::vector<Rect> ranges;
        const char* warning; // expected WARN of the queue, or none
    } cases[] = {
        {{Rect(200, 0, 100, 90), Rect(105, 0, 90, 90), Rect(0, 0, 100, 90)}, nullptr},
        // Touching ranges leave a gap of width 0: the blender cannot place it.
        {{Rect(150, 0, 150, 90), Rect(0, 0, 150, 90)}, "Filter Blender did not complete, status: 2."},
        // No range: the S-curve has nothing to map, the final scale still runs.
        {{}, "Filter S-curve did not complete, status: 7."},
    };
    for (const Case& c : cases) {
        FakeSource src(2000, c.ranges);
        imgt::ImageT2<unsigned short> img = rawLayer();
        const int before = cap.count("did not complete");
        MaskedImage<unsigned short> m(img);
        build(src)->process(m);
        EXPECT_EQ(img.attrib().pixelMax, 4095);
        unsigned short top = 0;
        for (unsigned short v : img)
            top = std::max(top, v);
        EXPECT_LE(top, 4095);
        EXPECT_GT(top, 0);
        if (c.warning) {
            EXPECT_TRUE(cap.contains(c.warning)) << c.warning;
            EXPECT_EQ(cap.count("did not complete"), before + 1);
        } else {
            EXPECT_EQ(cap.count("did not complete"), before);
        }
    }
    EXPECT_TRUE(cap.contains("No rois defined! Aborting."));
}

// Every dump a layer's chain writes, its blended gaps' included, ends in "HOVLAND" and one of the catalogue's
// endings: the layer stack's clean-up of the images folder finds them all.
TEST_F(QueuePanBuilderTest, EveryDumpOfALayersChainIsOneTheCleanUpFinds)
{
    const std::string images = file("images");
    std::filesystem::create_directories(images);
    loadVexilIni("[PREPRC]\nDebugLevel = 2\n[PATHS]\nImagesDir = " + images + "\n[ZYREX2_P]\n" + kDice2);
    FakeSource src(2000, {Rect(200, 0, 100, 90), Rect(105, 0, 90, 90), Rect(0, 0, 100, 90)});
    imgt::ImageT2<unsigned short> img = rawLayer();
    MaskedImage<unsigned short> m(img);
    build(src)->process(m);

    std::vector<std::string> endings;
    QueueBuilder::pushFileNameEndsTo(endings);
    int dumps = 0, blends = 0;
    for (const auto& e : std::filesystem::directory_iterator(images)) {
        const std::string name = e.path().filename().string();
        ++dumps;
        blends += name.find("_blend_done") != std::string::npos;
        EXPECT_TRUE(std::any_of(endings.begin(), endings.end(), [&](const std::string& end) {
            const std::string tail = "HOVLAND" + end;
            return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        })) << name;
    }
    EXPECT_GT(dumps, 5);
    EXPECT_EQ(blends, 2);
}

TEST_F(QueuePanBuilderTest, WellExposedRegionsAndTmjSorting)
{
    loadIni("");
    FakeSource src(2000, {});
    QueuePanBuilder b(src, Sptr<FilterConfigFactory>(new FilterConfigIniFactory(SENSOR_ZYREX2, 2000)), nullptr);
    EXPECT_EQ(b.getExposureMarginMm(), 6.0);
    struct Case {
        Rect roi;
        Rect expected;
    } shrink[] = {
        {Rect(10, 20, 400, 400), Rect(70, 80, 280, 280)},
        {Rect(10, 20, 180, 180), Rect(70, 80, 60, 60)},
        // Too narrow for three margins: the right half.
        {Rect(10, 20, 100, 400), Rect(60, 80, 50, 280)},
        // Too low: the middle third of the right half.
        {Rect(10, 20, 400, 100), Rect(210, 53, 200, 34)},
    };
    for (const Case& c : shrink)
        EXPECT_EQ(b.createShrinkedRoi(c.roi, 0.1, 6.0), c.expected) << c.roi;
    EXPECT_EQ(QueuePanBuilder::unionOf({}), Rect(0, 0, 0, 0));
    EXPECT_EQ(QueuePanBuilder::unionOf({kR0, kR2}), Rect(0, 0, 900, 300));

    const std::vector<Rect> w{Rect(0, 0, 1, 1), Rect(1, 0, 1, 1), Rect(2, 0, 1, 1), Rect(3, 0, 1, 1)};
    struct Sort {
        int n;
        bool bothTmj;
        std::size_t panSrc;
        std::size_t tmjSrc;
        Rect panTgt;
    } sorts[] = {
        {0, false, 0, 0, Rect()},
        {2, false, 1, 1, kR0},
        {2, true, 2, 0, Rect(300, 0, 600, 300)},
        {4, false, 2, 2, Rect(300, 0, 600, 300)},
    };
    const std::vector<Rect> e{kR0, kR1, kR2, Rect(900, 0, 10, 300)};
    for (const Sort& s : sorts) {
        src.ranges.assign(e.begin(), e.begin() + s.n);
        src.bothTmj = s.bothTmj;
        ScurveTask pan, tmj;
        b.sortRoisToTasks(pan, tmj, std::vector<Rect>(w.begin(), w.begin() + s.n));
        EXPECT_EQ(pan.srcRoi.size(), s.panSrc) << s.n;
        EXPECT_EQ(tmj.srcRoi.size(), s.tmjSrc) << s.n;
        if (s.n > 0) {
            EXPECT_EQ(pan.tgtRoi.at(0), s.panTgt) << s.n;
        }
    }
}
