/*
 * Builds the output image of a study layer from a synthetic study and checks it from the choice of
 * view to the written file. The builder picks the view from the program and the requested slice,
 * with -1 asking for the whole layer; program and mask also decide slice order and letters. An
 * image is initialized, inverted where wanted, given its markers and then saved, so letters are
 * drawn over already inverted pixels. A recording font shows where letters go, while the last test
 * uses the built-in font and reads the pixels back.
 */
#include "sensor/hovland/outputImageBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errcodes.h"
#include "imgt/io/io.h"
#include "preprc/letters.h"
#include "sensor/studyLayerSlice.h"
#include "support/TempDir.h"
#include "utils/imageSave.h"

using imgt::ImageT2;
using imgt::Rect;
using namespace vexil::sensor;
using vexil::sensor::hovland::OutputImageBuilder;

namespace {

// Column x holds 100 + x: the slice a pixel came from shows in its value.
StackStudy study(int prog, const char* maskX, const std::vector<Rect>& slices, int w = 90, int h = 40)
{
    StackStudy s;
    s.prog.set(prog);
    s.segMaskX.set(SegmentMask(maskX));
    s.layers.resize(1);
    ImageT2<unsigned short> img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<unsigned short>(100 + x);
    s.layers[0].prcImage = img;
    // The regions are in scan order, so an index into this list is a scan index.
    s.layers[0].prcXrayRois = slices;
    return s;
}

// Three regions of 30 columns tile the default width of 90, so scan slices 0, 1 and 2 start at
// pixel values 100, 130 and 160.
const std::vector<Rect> kThree{Rect(0, 0, 30, 40), Rect(30, 0, 30, 40), Rect(60, 0, 30, 40)};

// Lists the scan index shown at each final position. The caller passes the count, which should
// equal the number of regions in the study.
std::vector<std::size_t> finalToScan(const StudyLayer& layer, std::size_t count)
{
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(layer.convertFinalIdxToScanIdx(i));
    return out;
}

// Records what is burnt where.
struct RecordingFont : vexil::preprc::letters::FontRenderer {
    struct Call {
        std::string text;
        Rect rect;
        bool left;
    };
    // Mutable because the paint overrides are const yet have to add to this list.
    mutable std::vector<Call> calls;
    void paintToBottomRight(const std::string& t, ImageT2<unsigned short>&, const Rect& r,
                            const vexil::preprc::letters::GlyphColors<unsigned short>&) const override
    {
        // The image is left untouched, so pixel checks made after burning still see the slice data
        // alone.
        calls.push_back(Call{t, r, false});
    }
    void paintToBottomRight(const std::string& t, ImageT2<unsigned char>&, const Rect& r,
                            const vexil::preprc::letters::GlyphColors<unsigned char>&) const override
    {
        calls.push_back(Call{t, r, false});
    }
    void paintToBottomLeft(const std::string& t, ImageT2<unsigned short>&, const Rect& r,
                           const vexil::preprc::letters::GlyphColors<unsigned short>&) const override
    {
        calls.push_back(Call{t, r, true});
    }
    void paintToBottomLeft(const std::string& t, ImageT2<unsigned char>&, const Rect& r,
                           const vexil::preprc::letters::GlyphColors<unsigned char>&) const override
    {
        calls.push_back(Call{t, r, true});
    }
};

} // namespace

TEST(OutputImageBuilder, ViewsByProgramAndSlice)
{
    const OutputImageBuilder b;
    const StackStudy tmj = study(5100, "00000", kThree);
    auto all = b.createStudyLayer(tmj, 0, -1);
    EXPECT_TRUE(dynamic_cast<StudySliceAll*>(all.get()));
    auto single = b.createStudyLayer(tmj, 0, 2);
    auto* s = dynamic_cast<StudySliceSingle*>(single.get());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getRequestedSlice(), 2u);

    const StackStudy pan = study(1500, "11000", kThree);
    // Program 1500 gets a plain layer view whatever slice is asked for: -1, 0 and even 3, past the
    // last region, all report one slice although the study holds three regions.
    for (int slice : {-1, 0, 3}) {
        auto layer = b.createStudyLayer(pan, 0, slice);
        EXPECT_FALSE(dynamic_cast<StudySliceAll*>(layer.get()));
        EXPECT_FALSE(dynamic_cast<StudySliceSingle*>(layer.get()));
        EXPECT_EQ(layer->getSliceCount(), 1);
        EXPECT_EQ(layer->getMarker(0), 'R') << "the unit's marker selector";
    }
}

TEST(OutputImageBuilder, SliceOrderByProgramAndMask)
{
    const std::vector<Rect> four{Rect(0, 0, 10, 40), Rect(10, 0, 10, 40), Rect(20, 0, 10, 40), Rect(30, 0, 10, 40)};
    using V = std::vector<std::size_t>;
    // For 5200, a mask with one end set and the other clear keeps scan order. With both ends clear
    // (01110) the order is 0, 2, 3, 1, so final position 1 shows scan slice 2. Program 5999 keeps
    // scan order with that same mask.
    struct Case {
        int prog;
        const char* mask;
        V order;
    } cases[] = {
        {5200, "01111", V{0, 1, 2, 3}}, {5200, "11110", V{0, 1, 2, 3}}, {5200, "01110", V{0, 2, 3, 1}},
        {5399, "00000", V{0, 2, 3, 1}}, {5400, "00000", V{0, 1, 2, 3}}, {5999, "01110", V{0, 1, 2, 3}},
    };
    const OutputImageBuilder b;
    for (const Case& c : cases) {
        const StackStudy st = study(c.prog, c.mask, four);
        EXPECT_EQ(finalToScan(*b.createStudyLayer(st, 0, -1), 4), c.order) << c.prog << " " << c.mask;
    }
    const StackStudy pan = study(4999, "00000", four);
    EXPECT_EQ(finalToScan(*b.createStudyLayer(pan, 0, -1), 4), (V{0, 1, 2, 3}));
    const StackStudy t5000 = study(5000, "00000", kThree);
    EXPECT_EQ(finalToScan(*b.createStudyLayer(t5000, 0, -1), 3), (V{1, 0, 2}));
}

// Final slice 1 of the TMJ 5000 order is scan slice 0: its pixels, its letter.
TEST(OutputImageBuilder, SingleTmj5000SliceShowsItsScanSlice)
{
    const StackStudy st = study(5000, "00000", kThree);
    auto out = OutputImageBuilder().build12bit(st, 0, 1);
    out->initialize();
    RecordingFont font;
    out->burnMarkers(font);
    vexil::test::TempDir tmp;
    const std::string path = tmp.file("slice.tif");
    vexil::preprc2::DiskOutputFile file(path, vexil::utils::TIFF_16, 0);
    ASSERT_EQ(out->saveTo(file), VEXIL_OK);
    ImageT2<unsigned short> back;
    ASSERT_EQ(imgt::io::loadImg(back, path), imgt::io::Ok);
    ASSERT_EQ(back.w(), 30);
    // Scan slice 0 holds 100 to 129. Taking final index 1 for a scan index would give 130 to 159
    // instead.
    EXPECT_EQ(back.at(0, 0), 100);
    EXPECT_EQ(back.at(29, 39), 129);
    ASSERT_EQ(font.calls.size(), 1u);
    EXPECT_EQ(font.calls[0].text, "L");
    EXPECT_EQ(font.calls[0].rect, Rect(0, 0, 30, 40));
    // The count stays that of the whole layer, though only one slice was written.
    EXPECT_EQ(out->getSliceCount(), 3);
}

TEST(OutputImageBuilder, AllTmjSlicesCarryTheirLetters)
{
    const StackStudy st = study(5000, "00000", kThree);
    auto out = OutputImageBuilder().build8bit(st, 0, -1);
    out->initialize();
    out->invert();
    RecordingFont font;
    out->burnMarkers(font);
    ASSERT_EQ(font.calls.size(), 3u);
    // Scan slices 0, 1, 2 are shown as final 1, 0, 2: from the right 1, 0, 2.
    const char* letters[] = {"L", "L", "R"};
    // Final position f starts at x = 60 - 30 * f. Scan slice 0 is final 1, so x = 30; scan slice 1
    // is final 0, so x = 60. Calls come in scan order, so call s belongs to scan slice s.
    const Rect rects[] = {Rect(30, 0, 30, 40), Rect(60, 0, 30, 40), Rect(0, 0, 30, 40)};
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(font.calls[s].text, letters[s]) << s;
        EXPECT_EQ(font.calls[s].rect, rects[s]) << s;
        // R is drawn from the bottom-left corner, L from the bottom-right.
        EXPECT_EQ(font.calls[s].left, font.calls[s].text == "R") << s;
    }
}

// The whole chain with the built-in font into a file: inverted, the letter burnt in.
TEST(OutputImageBuilder, PanoramicLayerIsWrittenWithItsMarker)
{
    const StackStudy st = study(1500, "11000", {Rect(0, 0, 90, 40)});
    auto out = OutputImageBuilder().build12bit(st, 0, -1);
    out->initialize();
    out->invert();
    out->burnMarkers(vexil::preprc::letters::BuiltInFont(2, 2));
    vexil::test::TempDir tmp;
    const std::string path = tmp.file("pan.tif");
    vexil::preprc2::DiskOutputFile file(path, vexil::utils::TIFF_16, 0);
    ASSERT_EQ(out->saveTo(file), VEXIL_OK);
    ImageT2<unsigned short> back;
    ASSERT_EQ(imgt::io::loadImg(back, path), imgt::io::Ok);
    ASSERT_EQ(back.w(), 90);
    ASSERT_EQ(back.h(), 40);
    // Column 89 holds 100 + 89 = 189 and inverts to 3906; inverting over 16 bits would give 65346.
    EXPECT_EQ(back.at(89, 0), 4095 - 189) << "inverted within 12 bits";
    // "R" goes to the bottom-left corner and nowhere else.
    int changedLeft = 0, changedRight = 0;
    // A pixel that differs from the inverted ramp was painted by the font. Columns 0 to 44 count
    // as left, the rest as right.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 90; ++x)
            if (back.at(x, y) != 4095 - (100 + x))
                ++(x < 45 ? changedLeft : changedRight);
    EXPECT_GT(changedLeft, 0);
    EXPECT_EQ(changedRight, 0);
}
