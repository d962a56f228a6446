/*
 * Tests how a study is kept in files and how its slice data is derived. Header values, exposures
 * and layers go through ini text, while the layers' pixels go through a multi-page TIFF, so the
 * layers must exist before readImages can fill them. Further tests cover the sharing of exposure
 * time among slice ranges and the vertical cropping that turns ranges into rectangles. The failure
 * tests limit memory or file size around a single call and check both the returned code and what
 * is left in the study or on disk.
 */
#include "sensor/study.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <tiffio.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errcodes.h"
#include "imgt/io/io.h"
#include "rwini/iniTyped.h"
#include "sensor/verticalCropper.h"
#include "support/BigAllocFailure.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/SamePixels.h"

namespace fs = std::filesystem;
using imgt::ImageT2;
using imgt::Rect;
using Range = imgt::RangeT<int>;
using testing::HasSubstr;
using vexil::test::samePixels;
using namespace vexil::sensor;

namespace {

class StudyTest : public vexil::test::EnvTempDirTest {};

using Ini = rwini::IniTyped<char>;

std::string textOf(const Ini& ini)
{
    std::ostringstream os;
    EXPECT_EQ(ini.save(os), rwini::Ok);
    return os.str();
}

// Keys are matched with their case, as in roundTrip. Text that does not parse fails the calling
// test here, before a study reads from it.
Ini iniOf(const std::string& text)
{
    Ini ini(rwini::CaseSensitive);
    std::istringstream is(text);
    EXPECT_EQ(ini.load(is), rwini::Ok);
    return ini;
}

// Written and read back through the file's text.
StackStudy roundTrip(const StackStudy& s, std::string* text = nullptr)
{
    Ini ini(rwini::CaseSensitive);
    // The group is created before writeTo fills it, and its name must match the section passed to
    // both writeTo and readFrom.
    ini.setGroup("STACK", "");
    s.writeTo(ini, "STACK");
    const std::string t = textOf(ini);
    if (text)
        *text = t;
    // Starts from a fresh study, so whatever it holds afterwards came from the text and not from
    // the source object.
    StackStudy back;
    back.readFrom(iniOf(t), "STACK");
    return back;
}

// Pixels count up row by row from base, so a shifted or swapped page shows. Different bases tell
// layers apart, and values past 65535 wrap.
ImageT2<unsigned short> ramp(int w, int h, unsigned short base)
{
    ImageT2<unsigned short> img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(x, y) = static_cast<unsigned short>(base + y * w + x);
    return img;
}

// Every header value with a key unset, as a fresh study has them.
void expectHeaderUnset(const BasicStudy& s)
{
    // The flags are joined in one check, so a failure tells that some value is set but not which
    // one.
    EXPECT_FALSE(s.prog.isSet || s.grabTime.isSet || s.totalExptimeMs.isSet || s.mas.isSet || s.dap.isSet ||
                 s.bin.isSet || s.pixelMm.isSet || s.kV.isSet || s.mA.isSet || s.mag.isSet || s.jawSize.isSet ||
                 s.jawGeom.isSet || s.patientSize.isSet || s.segMaskX.isSet || s.segMaskY.isSet ||
                 s.isTranstomo.isSet || s.nameProgMain.isSet || s.nameProgSub.isSet || s.namePatient.isSet ||
                 s.nameOffice.isSet || s.cephOrientation.isSet);
}

} // namespace

TEST_F(StudyTest, EmptyStudyWritesOnlyItsCountsAndReadsBackUnset)
{
    std::string text;
    const StackStudy back = roundTrip(StackStudy(), &text);
    // The blank line after the counts, then one per empty array.
    EXPECT_EQ(text, "[STACK]\nframeCnt=0\nexposureCnt=0\n\n\n\n");
    expectHeaderUnset(back);
    EXPECT_TRUE(back.layers.empty());
    EXPECT_TRUE(back.exposures.empty());

    // A record with nothing set still leaves its section.
    StackStudy one;
    one.layers.resize(1);
    roundTrip(one, &text);
    // The empty exposure array still leaves its blank line ahead of the frame section. As there is
    // a single layer, its section carries no number.
    EXPECT_EQ(text, "[STACK]\nframeCnt=1\nexposureCnt=0\n\n\n[STACK_frame]\n\n");
}

TEST_F(StudyTest, EveryStoredValueSurvivesTheFile)
{
    StackStudy s;
    const boost::posix_time::ptime t(boost::gregorian::date(2021, 3, 4), boost::posix_time::time_duration(5, 6, 7));
    s.prog.set(5200);
    s.grabTime.set(vexil::utils::Time(t));
    s.totalExptimeMs.set(1234.5);
    s.mas.set(11.25);
    s.dap.set(0.75);
    s.bin.set(2);
    s.pixelMm.set(0.1);
    s.kV.set(66);
    s.mA.set(8.5);
    s.mag.set(3);
    s.jawSize.set(1);
    s.jawGeom.set(2);
    s.patientSize.set(0);
    s.segMaskX.set(SegmentMask("11011"));
    s.segMaskY.set(SegmentMask("100"));
    s.isTranstomo.set(true);
    // The quotes inside the name and the non-ASCII letter below check that the text form escapes
    // and encodes wide strings without loss.
    s.nameProgMain.set(L"TMJ \"lateral\"");
    s.nameProgSub.set(L"sub");
    s.namePatient.set(L"N\u00e4me");
    s.nameOffice.set(L"Office");
    s.cephOrientation.set(-1);
    // In memory only.
    s.xqv.set(0.5);
    s.panLayerPos.set(4);

    // Exposure 0 is left untouched, so the read back can show that an empty record between filled
    // ones stays unset and does not shift its neighbours.
    s.exposures.resize(3);
    s.exposures[1].isRadiated.set(true);
    s.exposures[1].exptimeMs.set(250);
    s.exposures[1].marker.set("R");
    s.exposures[2].sliceAngle.set(-15);
    s.exposures[2].slicePosY.set(-2.5);
    s.layers.resize(9);
    s.layers[4].isCenterLayer.set(true);
    s.layers[6].isAutoLayer.set(true);
    s.layers[6].depth.set(1.5);
    s.layers[6].div.set(4);
    // Already in descending order of begin, but assigned directly, so the comparison below is with
    // exactly this order.
    s.layers[6].rawXrayRanges = {Range(400, 500), Range(100, 400)};
    s.layers[6].rawXrayRois = {Rect(400, 10, 100, 90), Rect(100, 10, 300, 90)};
    s.layers[6].prcXrayRois = {Rect(0, 0, 100, 90)};

    std::string text;
    const StackStudy b = roundTrip(s, &text);
    // Masks are stored as numbers with the leftmost digit as the highest bit: 11011 is 16 + 8 + 2
    // + 1 = 27, and 100 is 4.
    EXPECT_THAT(text, HasSubstr("varSegMaskX=27\nvarSegMaskY=4\n"));
    EXPECT_THAT(text, HasSubstr("\n[STACK_exposure0]\n"));
    EXPECT_THAT(text, HasSubstr("\n[STACK_exposure2]\n"));
    EXPECT_THAT(text, HasSubstr("\n[STACK_frame0]\n"));
    EXPECT_THAT(text, HasSubstr("\n[STACK_frame8]\n"));
    // Nine layers are numbered 0 to 8, so a section 9 would mean that the numbering starts at 1 or
    // runs one too far.
    EXPECT_THAT(text, testing::Not(HasSubstr("[STACK_frame9]")));
    EXPECT_THAT(text, testing::Not(HasSubstr("xqv")));

    EXPECT_EQ(b.prog.value, 5200);
    ASSERT_TRUE(b.grabTime.isSet);
    EXPECT_EQ(*b.grabTime.value.posixTime(), t);
    EXPECT_DOUBLE_EQ(b.totalExptimeMs.value, 1234.5);
    EXPECT_DOUBLE_EQ(b.mas.value, 11.25);
    EXPECT_DOUBLE_EQ(b.dap.value, 0.75);
    EXPECT_EQ(b.bin.value, 2);
    EXPECT_DOUBLE_EQ(b.pixelMm.value, 0.1);
    EXPECT_DOUBLE_EQ(b.kV.value, 66);
    EXPECT_DOUBLE_EQ(b.mA.value, 8.5);
    EXPECT_EQ(b.mag.value, 3);
    EXPECT_EQ(b.jawSize.value, 1);
    EXPECT_EQ(b.jawGeom.value, 2);
    // Zero is a real value here, the one that means a child, so isSet has to tell it from a
    // missing key.
    EXPECT_TRUE(b.patientSize.isSet);
    EXPECT_TRUE(b.isPatientSizeChild());
    EXPECT_EQ(b.segMaskX.value.toStr(), "11011");
    EXPECT_EQ(b.segMaskY.value.toStr(), "100");
    EXPECT_TRUE(b.isTranstomo.value);
    EXPECT_EQ(b.nameProgMain.value, L"TMJ \"lateral\"");
    EXPECT_EQ(b.nameProgSub.value, L"sub");
    EXPECT_EQ(b.namePatient.value, L"N\u00e4me");
    EXPECT_EQ(b.nameOffice.value, L"Office");
    EXPECT_EQ(b.cephOrientation.value, -1);
    EXPECT_FALSE(b.xqv.isSet);
    EXPECT_FALSE(b.panLayerPos.isSet);

    ASSERT_EQ(b.exposures.size(), 3u);
    // An unset value is not written as its default: it comes back unset, not as a stored false.
    EXPECT_FALSE(b.exposures[0].isRadiated.isSet);
    EXPECT_TRUE(b.exposures[1].isRadiated.value);
    EXPECT_DOUBLE_EQ(b.exposures[1].exptimeMs.value, 250);
    EXPECT_EQ(b.exposures[1].marker.value, "R");
    EXPECT_EQ(b.exposures[2].sliceAngle.value, -15);
    EXPECT_DOUBLE_EQ(b.exposures[2].slicePosY.value, -2.5);
    ASSERT_EQ(b.layers.size(), 9u);
    // The two indexes are found from the flags on the layers, so they depend on the flags
    // surviving the file.
    EXPECT_EQ(b.getCenterLayerIdx(), 4);
    EXPECT_EQ(b.getAutoLayerIdx(), 6);
    EXPECT_DOUBLE_EQ(b.layers[6].depth.value, 1.5);
    EXPECT_DOUBLE_EQ(b.layers[6].div.value, 4);
    EXPECT_EQ(b.layers[6].rawXrayRanges, s.layers[6].rawXrayRanges);
    EXPECT_EQ(b.layers[6].rawXrayRois, s.layers[6].rawXrayRois);
    EXPECT_EQ(b.layers[6].prcXrayRois, s.layers[6].prcXrayRois);
    EXPECT_TRUE(b.layers[0].rawXrayRanges.empty());
}

TEST_F(StudyTest, OneRecordUsesTheUnnumberedSection)
{
    // Both an unnumbered and a numbered frame section are present. With a count of 1 the
    // unnumbered one wins, so the depth is 2.5 and not 9.
    const Ini ini = iniOf("[S]\nframeCnt=1\nexposureCnt=1\n[S_frame]\ndepth=2.5\n[S_frame0]\ndepth=9\n"
                          "[S_exposure]\nangle=7\n");
    StackStudy s;
    s.readFrom(ini, "S");
    ASSERT_EQ(s.layers.size(), 1u);
    EXPECT_DOUBLE_EQ(s.layers[0].depth.value, 2.5);
    ASSERT_EQ(s.exposures.size(), 1u);
    EXPECT_DOUBLE_EQ(s.exposures[0].angle.value, 7);

    std::string text;
    roundTrip(s, &text);
    EXPECT_THAT(text, HasSubstr("[STACK_frame]\ndepth=2.5\n\n"));
    EXPECT_THAT(text, HasSubstr("[STACK_exposure]\nangle=7\n\n"));
}

TEST_F(StudyTest, ReadingResetsMissingAndBadValuesAndKeepsAbsentMasks)
{
    // The study is filled beforehand so that the test can tell a value that was reset from one
    // that was merely left alone.
    StackStudy s;
    s.prog.set(1500);
    s.kV.set(70);
    s.segMaskX.set(SegmentMask("10000"));
    s.layers.resize(1);
    s.layers[0].depth.set(3);
    s.layers[0].rawXrayRois = {Rect(1, 2, 3, 4)};
    s.layers[0].prcXrayRois = {Rect(1, 2, 3, 4)};

    // One text covers the bad forms together: a word for a number, an unclosed rectangle, an empty
    // list, and a list whose second range ends before it begins.
    s.readFrom(iniOf("[S]\nkV=high\nvarSegMaskY=2\nframeCnt=1\n[S_frame]\nrawXrayRois=(1,2\n"
                     "prcXrayRois=\nrawXrayRanges=\"1, 9\", \"12, 5\"\n"),
               "S");
    // A missing key clears the flag and also puts the value back to 0, so stale numbers cannot be
    // picked up by code that skips isSet.
    EXPECT_FALSE(s.prog.isSet);
    EXPECT_EQ(s.prog.value, 0);
    EXPECT_FALSE(s.kV.isSet);
    EXPECT_EQ(s.segMaskX.value.toStr(), "10000") << "absent: kept";
    EXPECT_TRUE(s.segMaskY.isSet);
    // The file holds just the number 2. The leading zero comes back because the mask is rebuilt
    // with three digits.
    EXPECT_EQ(s.segMaskY.value.toStr(), "010");
    ASSERT_EQ(s.layers.size(), 1u);
    EXPECT_FALSE(s.layers[0].depth.isSet);
    EXPECT_TRUE(s.layers[0].rawXrayRois.empty()) << "malformed list";
    EXPECT_TRUE(s.layers[0].prcXrayRois.empty()) << "empty list";
    // The first range, 1 to 9, is valid by itself, yet one bad entry empties the whole list.
    EXPECT_TRUE(s.layers[0].rawXrayRanges.empty()) << "a range ending before it begins";

    // A rectangle of negative size is a malformed list too; the other values are read.
    s.readFrom(iniOf("[S]\nframeCnt=1\n[S_frame]\ndepth=2\nprcXrayRois=\"1, 2, 3, 4\", \"0, 0, -5, 4\"\n"), "S");
    ASSERT_EQ(s.layers.size(), 1u);
    EXPECT_TRUE(s.layers[0].prcXrayRois.empty());
    EXPECT_DOUBLE_EQ(s.layers[0].depth.value, 2);
}

TEST_F(StudyTest, CountsOutsideTheirRangeLeaveTheRecords)
{
    vexil::test::LogCapture log(dir());
    struct Case {
        const char* count;
        bool logged;
    } cases[] = {
        {"-1", true},
        {"65", true},
        {"2147483647", true},
        {nullptr, false}, // no count key
    };
    for (const Case& c : cases) {
        StackStudy s;
        s.exposures.resize(2);
        // Acts as a marker: it would be lost if the exposures were rebuilt or reset before the
        // count was checked.
        s.exposures[1].angle.set(9);
        const std::string text = std::string("[S]\n") + (c.count ? std::string("exposureCnt=") + c.count + "\n" : "") +
                                 "[S_exposure0]\nangle=1\n";
        // The log keeps growing over the cases, so the difference is compared and not the total.
        const int before = log.count("Invalid exposureCnt: ");
        s.readFrom(iniOf(text), "S");
        ASSERT_EQ(s.exposures.size(), 2u) << (c.count ? c.count : "none");
        EXPECT_DOUBLE_EQ(s.exposures[1].angle.value, 9);
        // The text does have a section for exposure 0 with an angle. It stays unset because a
        // refused count also skips reading the records.
        EXPECT_FALSE(s.exposures[0].angle.isSet);
        EXPECT_EQ(log.count("Invalid exposureCnt: ") - before, c.logged ? 1 : 0);
    }
    EXPECT_TRUE(log.contains("Invalid exposureCnt: -1."));
    EXPECT_TRUE(log.contains("Invalid exposureCnt: 65."));

    // Exactly the cap is read.
    StackStudy s;
    s.readFrom(iniOf("[S]\nframeCnt=64\n"), "S");
    EXPECT_EQ(s.layers.size(), 64u);

    // A count that is not a number raises the ini's own error.
    try {
        // Unlike a bad header value such as kV=high, which is just left unset, a count that cannot
        // be parsed throws.
        s.readFrom(iniOf("[S]\nexposureCnt=many\n"), "S");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("Failed to get: S:exposureCnt. err: "));
    }
}

TEST_F(StudyTest, SliceRangesShareTheExposureTime)
{
    StackStudy s;
    s.layers.resize(2);
    s.totalExptimeMs.set(1000);
    // Stored sorted by descending begin: 400..500 first.
    s.setSliceRangesOfLayer(0, {Range(100, 400), Range(400, 500)});
    EXPECT_EQ(s.layers[0].rawXrayRanges, (std::vector<Range>{Range(400, 500), Range(100, 400)}));
    // Setting the ranges also resizes the exposures to one per range.
    EXPECT_EQ(s.exposures.size(), 2u);
    // Assigned directly to get an unsorted list, which shows that the time follows the given index
    // and not the sorted order.
    s.layers[0].rawXrayRanges = {Range(100, 400), Range(400, 500)};
    // The share is the range's width over the sum of widths: 1000 * 300 / 400 = 750, and 1000 *
    // 100 / 400 = 250 for the other.
    EXPECT_EQ(s.getSliceExpTimeMs(0, 0), 750);
    EXPECT_EQ(s.getSliceExpTimeMs(0, 1), 250);
    // A slice or layer index past the end gives -1 here, whereas the setters below throw for a bad
    // layer.
    EXPECT_EQ(s.getSliceExpTimeMs(0, 2), -1);
    EXPECT_EQ(s.getSliceExpTimeMs(2, 0), -1);
    // Thirds round half away from zero; no width at all gives no time.
    s.layers[1].rawXrayRanges = {Range(0, 1), Range(1, 3)};
    s.totalExptimeMs.set(1001);
    // 1001 / 3 is 333.67 and becomes 334, while 2002 / 3 is 667.33 and becomes 667. The two still
    // add up to 1001.
    EXPECT_EQ(s.getSliceExpTimeMs(1, 0), 334);
    EXPECT_EQ(s.getSliceExpTimeMs(1, 1), 667);
    s.layers[1].rawXrayRanges = {Range(5, 5), Range(7, 7)};
    EXPECT_EQ(s.getSliceExpTimeMs(1, 0), -1);

    StackStudy t;
    t.layers.resize(1);
    // Writing index 2 of an empty list grows it to three with 0..0 fillers. The list is then
    // sorted by descending begin, so the new range ends up at index 0 and not at 2.
    t.setSliceRangeOfLayer(0, 2, 10, 20);
    EXPECT_EQ(t.layers[0].rawXrayRanges, (std::vector<Range>{Range(10, 20), Range(0, 0), Range(0, 0)}));
    EXPECT_EQ(t.exposures.size(), 3u);
    // Index 0 now means the range that was sorted there, so 10..20 is replaced and the list keeps
    // its length.
    t.setSliceRangeOfLayer(0, 0, 30, 40);
    EXPECT_EQ(t.layers[0].rawXrayRanges, (std::vector<Range>{Range(30, 40), Range(0, 0), Range(0, 0)}));
    // Fewer ranges than exposures: the exposures shrink to the ranges.
    t.setSliceRangesOfLayer(0, {Range(1, 2)});
    EXPECT_EQ(t.exposures.size(), 1u);

    EXPECT_THROW(t.setSliceRangesOfLayer(1, {}), std::out_of_range);
    EXPECT_THROW(t.setSliceRangeOfLayer(1, 0, 1, 2), std::out_of_range);
    EXPECT_THROW(t.setYcollimatedRawRois(1), std::out_of_range);
    EXPECT_EQ(t.exposures.size(), 1u) << "a refused layer changes nothing";
}

namespace {

// Records what the study asks for and cuts by fixed amounts.
struct FakeFactory : VerticalCropperFactory {
    // The recording fields are mutable because makeCropper is const in the interface.
    mutable int program = -1;
    mutable bool isChild = false;
    mutable std::string mask;
    CropSpec cuts{10, 20};
    // When set, the factory answers with an empty pointer, the case of a program that has no
    // cropper.
    bool none = false;

    vexil::Sptr<VerticalCropper> makeCropper(int p, bool child, const SegmentMask& m) const override
    {
        // Recorded ahead of the check for none, so the request is noted even when no cropper is
        // handed out.
        program = p;
        isChild = child;
        mask = m.toStr();
        if (none)
            return vexil::Sptr<VerticalCropper>();
        return vexil::Sptr<VerticalCropper>(new VerticalCropperGeneric(cuts));
    }
};

} // namespace

TEST_F(StudyTest, RawRoisAreCroppedByTheProgramsCropperOrSpanTheHeight)
{
    vexil::test::LogCapture log(dir());
    StackStudy s;
    s.prog.set(1500);
    s.patientSize.set(0);
    s.segMaskY.set(SegmentMask("011"));
    s.layers.resize(1);
    s.layers[0].rawImage = ImageT2<unsigned short>(600, 100);
    s.layers[0].rawXrayRanges = {Range(400, 500), Range(100, 400)};
    // Three leftover rectangles against two ranges: the call has to replace the list, not update
    // it in place, or a stale third one would remain.
    s.layers[0].rawXrayRois = {Rect(0, 0, 1, 1), Rect(0, 0, 1, 1), Rect(0, 0, 1, 1)};

    // The study owns the factory through its Sptr. This pointer may be used until cropperFactory
    // is reset further down.
    auto* factory = new FakeFactory();
    s.cropperFactory = vexil::Sptr<VerticalCropperFactory>(factory);
    s.setYcollimatedRawRois(0);
    EXPECT_EQ(factory->program, 1500);
    EXPECT_TRUE(factory->isChild);
    EXPECT_EQ(factory->mask, "011");
    // Columns come from the ranges, so 400..500 gives x 400 and width 100. Rows come from the
    // cropper: 100 - 10 - 20 leaves 70, starting at row 10.
    EXPECT_EQ(s.layers[0].rawXrayRois, (std::vector<Rect>{Rect(400, 10, 100, 70), Rect(100, 10, 300, 70)}));
    EXPECT_FALSE(log.contains("Cannot define y-cropper"));

    const std::vector<Rect> full{Rect(400, 0, 100, 100), Rect(100, 0, 300, 100)};
    // The cuts add up to exactly the image height, which counts as invalid, so the rectangles fall
    // back to the full height.
    factory->cuts = CropSpec{50, 50}; // nothing left of 100 rows
    s.setYcollimatedRawRois(0);
    EXPECT_EQ(s.layers[0].rawXrayRois, full);
    factory->none = true;
    s.setYcollimatedRawRois(0);
    EXPECT_EQ(s.layers[0].rawXrayRois, full);
    s.cropperFactory.reset();
    s.setYcollimatedRawRois(0);
    EXPECT_EQ(s.layers[0].rawXrayRois, full);
    // An invalid crop, an empty cropper and an absent factory each logged the message once. The
    // successful call at the start logged none.
    EXPECT_EQ(log.count("Cannot define y-cropper for prog: 1500. Not y cropping."), 3);
}

TEST_F(StudyTest, ImagesSkipEmptyLayersAndFillLayersInPageOrder)
{
    vexil::test::LogCapture log(dir());
    StackStudy s;
    s.layers.resize(3);
    s.layers[0].prcImage = ramp(8, 4, 100);
    s.layers[2].prcImage = ramp(6, 5, 900);
    s.layers[1].rawImage = ramp(3, 3, 1); // not the kind written
    const std::string path = file("stack.tif");
    ASSERT_EQ(s.writeImages(path, Processed), VEXIL_OK);
    EXPECT_TRUE(log.contains("StackIdx[1]: No image data, skipping frame."));
    int pages = 0;
    ASSERT_EQ(imgt::io::loadPageCount(path, pages), imgt::io::Ok);
    EXPECT_EQ(pages, 2);

    // The file does not record which layer a page came from, so readImages hands pages out by
    // position. A skipped layer therefore shifts the ones after it.
    StackStudy back;
    back.layers.resize(3);
    // Holds an image in advance to show that a layer without a page keeps what it had and is not
    // cleared.
    back.layers[2].rawImage = ramp(2, 2, 7);
    ASSERT_EQ(back.readImages(path, Raw), VEXIL_OK);
    EXPECT_TRUE(samePixels(back.layers[0].rawImage, s.layers[0].prcImage));
    EXPECT_TRUE(samePixels(back.layers[1].rawImage, s.layers[2].prcImage)) << "layer 2's page lands in layer 1";
    EXPECT_TRUE(samePixels(back.layers[2].rawImage, ramp(2, 2, 7))) << "no page for it";
    // Reading as Raw fills the raw images alone, even though the pages were written from processed
    // ones.
    EXPECT_TRUE(back.layers[0].prcImage.isEmpty());

    // More pages than layers: only as many as there are layers.
    StackStudy one;
    one.layers.resize(1);
    ASSERT_EQ(one.readImages(path, static_cast<StudyImageType>(7)), VEXIL_OK) << "any non-zero type: processed";
    EXPECT_TRUE(samePixels(one.layers[0].prcImage, s.layers[0].prcImage));
}

TEST_F(StudyTest, ReadingIntoACopyLeavesTheOriginalsPixels)
{
    // Both images have the same size, so a read that reused the existing buffer would fit in it
    // and overwrite the original's pixels.
    StackStudy s;
    s.layers.resize(1);
    s.layers[0].rawImage = ramp(8, 4, 100);
    StackStudy other;
    other.layers.resize(1);
    other.layers[0].rawImage = ramp(8, 4, 5000);
    const std::string path = file("other.tif");
    ASSERT_EQ(other.writeImages(path, Raw), VEXIL_OK);

    StackStudy copy = s;
    EXPECT_EQ(copy.layers[0].rawImage.origin(), s.layers[0].rawImage.origin()) << "copies share pixels";
    ASSERT_EQ(copy.readImages(path, Raw), VEXIL_OK);
    EXPECT_TRUE(samePixels(copy.layers[0].rawImage, other.layers[0].rawImage));
    EXPECT_TRUE(samePixels(s.layers[0].rawImage, ramp(8, 4, 100)));
}

TEST_F(StudyTest, UnreadableImageFilesGiveTheirCodes)
{
    vexil::test::LogCapture log(dir());
    StackStudy s;
    s.layers.resize(2);
    // A file that is missing or is no TIFF gives the file error. A readable TIFF whose page has
    // the wrong pixel type gives the image error.
    EXPECT_EQ(s.readImages(file("missing.tif"), Raw), VEXIL_FILE_READ_ERROR);
    vexil::test::writeFile(file("text.tif"), "not a tiff at all");
    EXPECT_EQ(s.readImages(file("text.tif"), Raw), VEXIL_FILE_READ_ERROR);

    // An 8-bit page does not load as a 16-bit layer.
    ImageT2<unsigned char> bytes(4, 4);
    bytes.fill(3);
    ASSERT_EQ(imgt::io::saveImg(bytes, file("bytes.tif")), imgt::io::Ok);
    EXPECT_EQ(s.readImages(file("bytes.tif"), Raw), VEXIL_FILE_IMAGE_READ_ERROR);
    EXPECT_TRUE(log.contains("Failed to load img stack, err: 2/"));
    EXPECT_TRUE(s.layers[0].rawImage.isEmpty());
}

TEST_F(StudyTest, PagesThatCannotBeHeldGive218)
{
    vexil::test::LogCapture log(dir());
    // A page that declares 60000 x 60000 pixels in a file of a few hundred bytes.
    TIFF* t = TIFFOpen(file("huge.tif").c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 60000u);
    // At 16 bits per pixel this declares 60000 * 60000 * 2 = 7.2 billion bytes, while the strip
    // written below holds 16.
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 60000u);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(16));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 60000u);
    char bytes[16] = {};
    TIFFWriteRawStrip(t, 0, bytes, sizeof bytes);
    TIFFClose(t);
    StackStudy s;
    s.layers.resize(2);
    {
        vexil::test::BigAllocFailure oom(1 << 20);
        EXPECT_EQ(s.readImages(file("huge.tif"), Raw), VEXIL_FILE_IMAGE_READ_ERROR);
        // The page has to be refused from its declared size, without any large block being
        // requested first.
        EXPECT_EQ(oom.requests(), 0);
    }
    EXPECT_TRUE(s.layers[0].rawImage.isEmpty());

    // Whichever block of a good stack the memory refuses, the call answers 218; the layers read before
    // keep their pages.
    StackStudy good;
    good.layers.resize(2);
    good.layers[0].rawImage = ramp(512, 256, 100);
    good.layers[1].rawImage = ramp(512, 256, 900);
    ASSERT_EQ(good.writeImages(file("good.tif"), Raw), VEXIL_OK);
    // One page takes 512 * 256 * 2 = 262144 bytes, which serves as the size limit for the refused
    // blocks.
    const std::size_t page = 512 * 256 * sizeof(unsigned short);
    // Lets one more large block through on each pass, so that the refusal moves along to every
    // such allocation in the read. The loop ends with the first pass that has no refusal.
    for (int allowed = 0;; ++allowed) {
        // Stops the loop from running forever if refusals never cease.
        ASSERT_LT(allowed, 20);
        SCOPED_TRACE(allowed);
        StackStudy back;
        back.layers.resize(2);
        short rc = 0;
        int refused = 0;
        {
            // Scoped to the read alone, so that the checks and messages after it can allocate
            // normally. The refusal count has to be fetched before the scope ends.
            vexil::test::BigAllocFailure oom(page, allowed);
            rc = back.readImages(file("good.tif"), Raw);
            refused = oom.refused();
        }
        if (refused == 0) {
            EXPECT_EQ(rc, VEXIL_OK);
            EXPECT_TRUE(samePixels(back.layers[1].rawImage, good.layers[1].rawImage));
            break;
        }
        EXPECT_EQ(rc, VEXIL_FILE_IMAGE_READ_ERROR);
        EXPECT_TRUE(back.layers[1].rawImage.isEmpty());
    }
    EXPECT_TRUE(log.contains("Failed to load img stack: std::bad_alloc."));
}

// Every point at which the disk can fill up: either the whole file is in place and complete, or the call
// answers 17 and the old file is untouched - never a truncated stack under the target name.
TEST_F(StudyTest, AFullDiskLeavesTheOldFileAtEveryPage)
{
    StackStudy s;
    s.layers.resize(3);
    for (int i = 0; i < 3; ++i)
        s.layers[i].rawImage = ramp(48, 32, static_cast<unsigned short>(1000 * i));
    // The target gets a directory of its own, so counting its entries reveals a leftover
    // temporary. The probe file is kept outside it.
    const fs::path out = dir() / "out";
    fs::create_directory(out);
    const std::string path = (out / "stack.tif").string();
    vexil::test::writeFile(path, "old");

    std::uintmax_t fullSize = 0;
    {
        // A write without a limit gives the size of the complete file, which tells the loop how
        // far it has to go.
        const std::string probe = file("probe.tif");
        ASSERT_EQ(s.writeImages(probe, Raw), VEXIL_OK);
        fullSize = fs::file_size(probe);
        fs::remove(probe);
    }
    int failures = 0;
    // Moves the point of failure forward in steps of 256 bytes and runs past the full size, so the
    // last passes cover the successful write too.
    for (std::uintmax_t limit = 256; limit < fullSize + 512; limit += 256) {
        short rc = 0;
        {
            // The limit has to end before the file is read back or the old content is restored,
            // since that restoring is itself a write.
            vexil::test::FileSizeLimit small(limit);
            rc = s.writeImages(path, Raw);
        }
        if (rc == VEXIL_OK) {
            StackStudy back;
            back.layers.resize(3);
            ASSERT_EQ(back.readImages(path, Raw), VEXIL_OK) << limit;
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE(samePixels(back.layers[i].rawImage, s.layers[i].rawImage)) << limit;
            // Puts the old content back, so that a failure at a later limit is again checked
            // against a known file.
            vexil::test::writeFile(path, "old");
        } else {
            ++failures;
            EXPECT_EQ(rc, VEXIL_FILE_WRITE_FAILURE) << limit;
            EXPECT_EQ(vexil::test::readFile(path), "old") << limit;
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1) << "no temporary left";
    }
    // Guards against a loop in which the limit hardly ever took effect and the checks on the old
    // file proved little.
    EXPECT_GT(failures, 3);
}

TEST_F(StudyTest, AFileThatCannotBeCreatedGives17)
{
    vexil::test::LogCapture log(dir());
    StackStudy s;
    s.layers.resize(2);
    s.layers[1].rawImage = ramp(4, 4, 0);
    EXPECT_EQ(s.writeImages(file("no/such/dir/stack.tif"), Raw), VEXIL_FILE_WRITE_FAILURE);
    // Layer 0 has no image and is skipped, so the failure shows up at layer 1. The index in the
    // message is the layer's, not the page's.
    EXPECT_TRUE(log.contains("Failed to save stack[1], err: 1/"));
}

// A TIFF without a page is no TIFF: nothing is written, and an old file stays.
TEST_F(StudyTest, AStackWithoutImagesWritesNoFile)
{
    const std::string path = file("stack.tif");
    vexil::test::writeFile(path, "old");
    StackStudy s;
    // Without layers there is nothing to write. The second call has layers and even an image, but
    // of the processed kind, so a raw write finds no data either.
    EXPECT_EQ(s.writeImages(path, Raw), VEXIL_NO_IMAGE_DATA);
    s.layers.resize(2);
    s.layers[0].prcImage = ramp(4, 4, 0);
    EXPECT_EQ(s.writeImages(path, Raw), VEXIL_NO_IMAGE_DATA);
    EXPECT_EQ(vexil::test::readFile(path), "old");
}

TEST_F(StudyTest, FlatStudyWritesItsExposuresAfterTheCount)
{
    FlatStudy f;
    f.prog.set(6411);
    f.exposures.resize(1);
    f.exposures[0].marker.set("A");
    Ini ini(rwini::CaseSensitive);
    ini.setGroup("FLAT", "");
    f.writeTo(ini, "FLAT");
    const std::string text = textOf(ini);
    // A flat study has no frameCnt, and its exposure section follows the count directly, without
    // the blank line that a stack study puts there.
    EXPECT_EQ(text, "[FLAT]\nprog=6411\nexposureCnt=1\n[FLAT_exposure]\nmarker=\"A\"\n\n");
    FlatStudy back;
    back.readFrom(iniOf(text), "FLAT");
    EXPECT_EQ(back.prog.value, 6411);
    ASSERT_EQ(back.exposures.size(), 1u);
    EXPECT_EQ(back.exposures[0].marker.value, "A");
}
