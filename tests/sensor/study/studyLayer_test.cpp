/*
 * Tests the views of one layer of a study: the whole processed image, all its slices side by side,
 * and one chosen slice. The tests build a study whose pixels encode their source position, wrap it
 * in a view, then check what copyImageTo puts in the target and which guides loadMarkers adds. A
 * replaceable orderer decides where a slice lands, and a replaceable selector gives its letter.
 * The views read the study again on later calls, so a test may change its slices after building
 * the view.
 */
#include "sensor/studyLayer.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/VhException.h"
#include "imgt/rect.h"
#include "preprc2/imageWithMarkerGuides.h"
#include "sensor/studyLayerSlice.h"
#include "support/LogCapture.h"

using imgt::ImageT2;
using imgt::Rect;
using testing::HasSubstr;
using namespace vexil::sensor;
using Guide = vexil::preprc2::ImageWithMarkerGuides::MarkerGuide;

namespace {

class StudyLayerTest : public vexil::test::EnvTempDirTest {};

// Column x of the processed image holds x + 1000 * row: every copied pixel tells where it came from.
ImageT2<unsigned short> columns(int w, int h)
{
    // With the default 300 x 4 image the largest value is 299 + 1000 * 3 = 3299, far below the
    // 16-bit limit. Values stay unique as long as the width does not exceed 1000.
    ImageT2<unsigned short> img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<unsigned short>(x + 1000 * y);
    return img;
}

// Fills layer 1 and leaves layer 0 empty, so a view that ignored its layer index would find no
// image. The slices are stored unchecked, which lets tests pass rectangles that do not fit the
// image.
StackStudy tmjStudy(const std::vector<Rect>& slices, int imageW = 300, int imageH = 4)
{
    StackStudy s;
    s.prog.set(5000);
    s.segMaskX.set(SegmentMask("00000"));
    s.layers.resize(2);
    s.layers[1].prcImage = columns(imageW, imageH);
    s.layers[1].prcXrayRois = slices;
    return s;
}

// Letter of slice i is "ABCDEF"[i]; records what the layer told it.
struct LetterSelector : MarkerSelector {
    // Starts at a value no test sets as a program, so a missing setProgram call shows.
    int program = -1;
    std::string mask;
    void setProgram(int p) override { program = p; }
    void setMask(const SegmentMask& m) override { mask = m.toStr(); }
    std::string getMarker(std::size_t slice) const override
    {
        // Slices past the sixth get an empty string, which also keeps the index inside the
        // literal.
        return slice < 6 ? std::string(1, "ABCDEF"[slice]) : std::string();
    }
};

// Final i is scan count - 1 - i; with offset, every index is pushed past the slices.
struct ReverseOrderer : SliceOrderer {
    std::size_t offset = 0;
    // With three slices and no offset, final 0 gives scan 2. With offset 1 it gives scan 3, one
    // past the end.
    std::size_t convertFinalIdxToScanIdx(std::size_t idx, std::size_t count) const override
    {
        return count - 1 - idx + offset;
    }
    // Ignores the offset, so the two conversions are inverses of each other just while the offset
    // is 0.
    std::size_t convertScanIdxToFinalIdx(std::size_t idx, std::size_t count) const override
    {
        return count - 1 - idx;
    }
};

std::vector<int> xs(const std::vector<Rect>& rects)
{
    std::vector<int> out;
    for (const Rect& r : rects)
        out.push_back(r.x());
    return out;
}

} // namespace

TEST_F(StudyLayerTest, WholeLayerCopiesTheProcessedImageAndMarksItsFirstSlice)
{
    StackStudy s = tmjStudy({Rect(10, 1, 20, 3), Rect(40, 0, 5, 4)}, 50, 4);
    s.prog.set(1500);
    StudyLayer layer(s, 1);
    // Two slices are stored, yet the whole-layer view counts as a single one. It also accepts
    // program 1500, which the slice views refuse.
    EXPECT_EQ(layer.getSliceCount(), 1);

    vexil::preprc2::ImageWithMarkerGuides12 guides;
    guides.pushGuide(Rect(0, 0, 1, 1), 'X');
    layer.copyImageTo(guides);
    EXPECT_TRUE(guides.getGuides().empty()) << "the target is cleared first";
    ASSERT_EQ(guides.w(), 50);
    EXPECT_EQ(guides.at(49, 3), 3049);
    guides.at(0, 0) = 7;
    EXPECT_EQ(s.layers[1].prcImage.at(0, 0), 0) << "a copy, not the study's pixels";

    // The default selector has no letters: nothing to burn.
    layer.loadMarkers(guides);
    EXPECT_TRUE(guides.getGuides().empty());

    // The layer takes ownership through the Sptr. The raw pointer is kept to read the recorded
    // values and is valid while the layer holds the selector.
    auto* selector = new LetterSelector();
    layer.setMarkerSelector(vexil::Sptr<MarkerSelector>(selector));
    layer.loadMarkers(guides);
    ASSERT_EQ(guides.getGuides().size(), 1u);
    EXPECT_EQ(guides.getGuides()[0].rect, Rect(10, 1, 20, 3));
    EXPECT_EQ(guides.getGuides()[0].text, "A");
    EXPECT_EQ(selector->program, 1500);
    EXPECT_EQ(selector->mask, "00000");

    // Without slices the guide covers the whole processed image.
    s.layers[1].prcXrayRois.clear();
    guides.clear();
    layer.loadMarkers(guides);
    ASSERT_EQ(guides.getGuides().size(), 1u);
    EXPECT_EQ(guides.getGuides()[0].rect, Rect(0, 0, 50, 4));

    // Index 2 is one past the last layer. Construction accepts it, and the exception comes with
    // the first access to the layer.
    StudyLayer outside(s, 2);
    EXPECT_THROW(outside.copyImageTo(guides), std::out_of_range);
}

TEST_F(StudyLayerTest, AllSlicesSitSideBySideInDisplayOrder)
{
    const StackStudy s = tmjStudy({Rect(0, 0, 100, 4), Rect(100, 0, 120, 4), Rect(220, 0, 80, 4)});
    StudySliceAll all(s, 1);
    EXPECT_EQ(all.getSliceCount(), 3);
    EXPECT_EQ(all.getAllSlicesWidth(), 300);
    // The result is listed in scan order, while final positions run from right to left: slice 2
    // starts at 0, slice 1 at 80, slice 0 at 80 + 120 = 200.
    EXPECT_EQ(xs(all.getAllTgtRois()), (std::vector<int>{200, 80, 0}));

    ImageT2<unsigned short> img;
    all.copyImageTo(img);
    ASSERT_EQ(img.w(), 300);
    ASSERT_EQ(img.h(), 4);
    EXPECT_EQ(img.at(200, 0), 0) << "scan slice 0 rightmost";
    EXPECT_EQ(img.at(299, 3), 3099);
    // Target column 80 is the first column of scan slice 1, whose source is column 100, so row 1
    // gives 100 + 1000 = 1100.
    EXPECT_EQ(img.at(80, 1), 1100);
    EXPECT_EQ(img.at(0, 2), 2220);
    EXPECT_EQ(img.at(79, 0), 299);

    all.setSliceOrderer(vexil::Sptr<SliceOrderer>(new ReverseOrderer()));
    EXPECT_EQ(xs(all.getAllTgtRois()), (std::vector<int>{0, 100, 220}));
    all.copyImageTo(img);
    EXPECT_EQ(img.at(220, 0), 220) << "scan slice 2 now rightmost";
    EXPECT_EQ(img.at(0, 0), 0);

    auto* selector = new LetterSelector();
    all.setMarkerSelector(vexil::Sptr<MarkerSelector>(selector));
    vexil::preprc2::ImageWithMarkerGuides8 guides;
    all.loadMarkers(guides);
    ASSERT_EQ(guides.getGuides().size(), 3u);
    EXPECT_EQ(guides.getGuides()[2].rect, Rect(220, 0, 80, 4));
    EXPECT_EQ(guides.getGuides()[2].text, "C");
    EXPECT_EQ(selector->program, 5000);
}

TEST_F(StudyLayerTest, AllSlicesLeaveOutEmptyAndUnorderedSlices)
{
    vexil::test::LogCapture log(dir());
    const StackStudy s = tmjStudy({Rect(0, 0, 100, 4), Rect(5, 0, 0, 4), Rect(220, 0, 80, 4)});
    StudySliceAll all(s, 1);
    // The empty slice keeps its rectangle and takes no room.
    EXPECT_EQ(xs(all.getAllTgtRois()), (std::vector<int>{80, 5, 0}));

    auto* pushed = new ReverseOrderer();
    pushed->offset = 1; // final 0 maps to scan 3: no such slice
    all.setSliceOrderer(vexil::Sptr<SliceOrderer>(pushed));
    const std::vector<Rect> tgt = all.getAllTgtRois();
    EXPECT_TRUE(log.contains("Invalid idx: 3."));
    // Placement starts from the summed width of 180, so scan 2 lands at 180 - 80 = 100. Scan
    // slices 0 and 1 keep the x of their source rectangles.
    EXPECT_EQ(xs(tgt), (std::vector<int>{0, 5, 100})) << "final 1 -> scan 2; scan 0 is never placed";
}

TEST_F(StudyLayerTest, SliceRectanglesOutsideTheImageAreRefusedBeforeAnyAllocation)
{
    // The second slice would end at column 350 of a 300-column image.
    const StackStudy s = tmjStudy({Rect(0, 0, 100, 4), Rect(250, 0, 100, 4)});
    ImageT2<unsigned short> img;
    EXPECT_THROW(StudySliceAll(s, 1).copyImageTo(img), std::invalid_argument);
    EXPECT_TRUE(img.isEmpty());
    // Both sides fit an int, but their product does not. The error must be the range check's and
    // not a failed allocation.
    const StackStudy huge = tmjStudy({Rect(0, 0, 2000000000, 2000000000)});
    EXPECT_THROW(StudySliceAll(huge, 1).copyImageTo(img), std::invalid_argument);
    EXPECT_THROW(StudySliceSingle(huge, 1, 0).copyImageTo(img), std::invalid_argument);
}

TEST_F(StudyLayerTest, OneSliceShowsTheRequestedFinalSlice)
{
    vexil::test::LogCapture log(dir());
    StackStudy s = tmjStudy({Rect(0, 0, 100, 4), Rect(100, 1, 120, 3), Rect(220, 0, 80, 4)});
    StudySliceSingle one(s, 1, 0);
    one.setSliceOrderer(vexil::Sptr<SliceOrderer>(new ReverseOrderer()));
    one.setMarkerSelector(vexil::Sptr<MarkerSelector>(new LetterSelector()));
    EXPECT_EQ(one.getSliceCount(), 3);

    vexil::preprc2::ImageWithMarkerGuides12 guides;
    one.copyImageTo(guides);
    ASSERT_EQ(guides.w(), 80);
    EXPECT_EQ(guides.at(0, 0), 220);
    one.loadMarkers(guides);
    ASSERT_EQ(guides.getGuides().size(), 1u);
    // The guide is in the coordinates of the copied slice, so it starts at 0, 0 although the
    // source starts at column 220.
    EXPECT_EQ(guides.getGuides()[0].rect, Rect(0, 0, 80, 4));
    EXPECT_EQ(guides.getGuides()[0].text, "C");

    // Final 1 of three maps to scan 1, whose rectangle starts at column 100, row 1: the first
    // pixel is 100 + 1000 = 1100.
    one.setRequestedSlice(1);
    one.copyImageTo(guides);
    ASSERT_EQ(guides.h(), 3);
    EXPECT_EQ(guides.at(0, 0), 1100);

    // For final 5 of three, the orderer's unsigned 3 - 1 - 5 wraps to a huge index. The view must
    // log it and empty the target instead of reading past the slices.
    one.setRequestedSlice(5);
    one.copyImageTo(guides);
    EXPECT_TRUE(guides.isEmpty());
    EXPECT_TRUE(log.contains("Invalid scanned slice idx: "));
    one.loadMarkers(guides);
    EXPECT_TRUE(guides.getGuides().empty());

    s.layers[1].prcXrayRois.clear();
    one.setRequestedSlice(0);
    one.copyImageTo(guides);
    one.loadMarkers(guides);
    EXPECT_TRUE(guides.isEmpty());
    EXPECT_TRUE(guides.getGuides().empty());
}

TEST_F(StudyLayerTest, SliceViewsNeedATmjProgram)
{
    StackStudy s = tmjStudy({});
    // 4999 and 6000 lie just outside the accepted range. 5999, checked after the loop, is its last
    // member.
    for (int prog : {4999, 6000, 1500}) {
        s.prog.set(prog);
        const std::string text = "Prog: " + std::to_string(prog) + " is not TMJ.";
        try {
            StudySliceAll all(s, 1);
            FAIL() << prog;
        } catch (const vexil::VhException& e) {
            EXPECT_THAT(e.what(), HasSubstr(text));
        }
        EXPECT_THROW(StudySliceSingle(s, 1, 0), vexil::VhException);
    }
    s.prog.set(5999);
    EXPECT_NO_THROW(StudySliceAll(s, 1));
}
