/*
 * Runs the layers of a StackStudy through the preprocessing of the Hovland sensor, singly with
 * preprocessImage and over a worker pool with preprocess. The synthetic layers carry two exposed
 * column ranges, so crop, shifted regions and the untouched raw image can be checked by number.
 * Other tests drive one worker by hand, compare burnt-in texts and markers with letters painted
 * directly, and pass serial number and version through an ini document. The calls return 1 on
 * success, 24 for missing image data and 16 for metadata that cannot be read.
 */
#include "sensor/hovland/hovland.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/logBase.h"
#include "imgt/pointt.h"
#include "preprc/letters.h"
#include "preprc2/queueBuilder.h"
#include "rwini/iniTyped.h"
#include "sensor/study.h"
#include "support/LogCapture.h"

using imgt::ImageT2;
using imgt::Rect;
using vexil::sensor::StackStudy;
using namespace vexil::sensor::hovland;
using U16 = unsigned short;

namespace {

constexpr int kW = 300;
constexpr int kH = 120;

// A shaded layer with two exposure ranges (right one first), 100 um pixels.
StackStudy::Layer makeLayer(int seed)
{
    StackStudy::Layer l;
    l.rawImage.assign(kW, kH, imgt::InitValue<U16>());
    // The largest possible value is 1000 + 30 * 299 + 20 * 119 + 96 = 12446. It fits 16 bits but
    // exceeds the 4095 allowed in a result. The seed shifts the fine texture, so layers differ.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            l.rawImage.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                static_cast<U16>(1000 + 30 * x + 20 * y + (x * 7 + y * 13 + seed) % 97);
    l.rawImage.attrib().pixelUm = 100;
    // The second number is the first column after the range, so 160 to 290 is 130 columns wide.
    // Together the ranges span columns 10 to 289, which gives the 280 columns of a processed
    // layer.
    l.rawXrayRanges = {imgt::RangeT<int>(160, 290), imgt::RangeT<int>(10, 150)};
    l.depth.set(seed - 4);
    l.angle.set(0);
    return l;
}

StackStudy makeStudy(int layers)
{
    StackStudy s;
    s.prog.set(1500);
    for (int i = 0; i < layers; ++i)
        s.layers.push_back(makeLayer(i));
    return s;
}

bool samePixels(const ImageT2<U16>& a, const ImageT2<U16>& b)
{
    // The sizes are compared first because std::equal gets no end for b and would read past a
    // smaller image. Attributes such as the pixel size play no part.
    if (a.w() != b.w() || a.h() != b.h())
        return false;
    return std::equal(a.begin(), a.end(), b.begin());
}

// Listener of a single worker driven by hand.
class StopListener : public vexil::preprc2::WorkerStatusListener {
public:
    void signalIsProcessing(int) override {}
    int signalIsDoneAndGetNextIndex(int, int) override { return -1; }
    int signalIsFailedAndGetNextIndex(int, const std::string&) override { return -1; }
    int signalIsCancelledAndGetNextIndex(int) override { return -1; }
    bool isStopRequested() const override { return stop; }
    // Set by the test between two doWork calls to ask the worker to stop.
    bool stop = false;
};

class HovlandTest : public vexil::test::LoggedEnvTest {};

} // namespace

TEST_F(HovlandTest, ProcessesACopyOfTheRawLayerCroppedToItsExposedArea)
{
    config("[ZYREX2_P]\nDice2Enabled = 1\n"); // the whole chain: logarithm, DICE and S-curve per range
    StackStudy study = makeStudy(1);
    StackStudy::Layer& layer = study.layers[0];
    // A copy of the pixels from before the run, needed to show that processing leaves the raw
    // layer alone.
    const ImageT2<U16> raw = layer.rawImage.clone();
    vexil::LogStrStream log;

    ASSERT_EQ(preprocessImage(study, 0, log), 1);
    EXPECT_TRUE(samePixels(layer.rawImage, raw));
    // The regions keep the order of the ranges, right one first, and take the full height.
    EXPECT_EQ(layer.rawXrayRois, (std::vector<Rect>{Rect(160, 0, 130, kH), Rect(10, 0, 140, kH)}));
    EXPECT_EQ(layer.prcImage.w(), 280);
    EXPECT_EQ(layer.prcImage.h(), kH);
    EXPECT_FALSE(layer.prcImage.isDataRangeCommon(raw.origin(), raw.origin() + 1));
    // The same regions relative to the crop, which starts at raw column 10: 160 - 10 = 150 and 10
    // - 10 = 0.
    EXPECT_EQ(layer.prcXrayRois, (std::vector<Rect>{Rect(150, 0, 130, kH), Rect(0, 0, 140, kH)}));
    EXPECT_LE(*std::max_element(layer.prcImage.begin(), layer.prcImage.end()), 4095);
    EXPECT_EQ(layer.prcImage.attrib().pixelUm, 100);
    const std::string records = log.stream().str();
    EXPECT_NE(records.find("Preprc queue:"), std::string::npos);
    EXPECT_NE(records.find("Dice2"), std::string::npos) << records;
}

TEST_F(HovlandTest, LayersWithoutRangesOrPixelSizeAreStillProcessed)
{
    StackStudy study = makeStudy(2);
    // Without ranges nothing is cropped: the result keeps all 300 columns and has no regions, and
    // the log says so.
    study.layers[0].rawXrayRanges.clear();
    study.layers[1].rawImage.attrib().pixelUm = 0;
    vexil::LogStrStream log;

    ASSERT_EQ(preprocessImage(study, 0, log), 1);
    EXPECT_NE(log.stream().str().find("No raw-rois given for image: "), std::string::npos);
    EXPECT_EQ(study.layers[0].prcImage.w(), kW);
    EXPECT_TRUE(study.layers[0].prcXrayRois.empty());

    ASSERT_EQ(preprocessImage(study, 1, log), 1);
    EXPECT_TRUE(cap->contains("Invalid pixelsizeMm in input image: 0.000000. Has the image been saved with imageJ?"));
    // The replacement of 127 um goes into the result only; the raw image keeps its 0.
    EXPECT_EQ(study.layers[1].prcImage.attrib().pixelUm, 127);
    EXPECT_EQ(study.layers[1].rawImage.attrib().pixelUm, 0);
}

TEST_F(HovlandTest, BurnsDepthAndAngleWhenConfigured)
{
    StackStudy plain = makeStudy(1);
    plain.layers[0].depth.set(4.5);
    plain.layers[0].angle.set(-2.5);
    // Copied before the first run, so both studies start from the same raw layer and differ only
    // in the LayerMarks key loaded between the runs.
    StackStudy marked = plain;
    vexil::LogStrStream log;
    ASSERT_EQ(preprocessImage(plain, 0, log), 1);
    config("[HOVLAND]\nLayerMarks = 1\n");
    ASSERT_EQ(preprocessImage(marked, 0, log), 1);

    // Rounded half away from zero: "+5/-3" in a box 50 pixels off the right edge, 30 from the top.
    ImageT2<U16> expected = plain.layers[0].prcImage.clone();
    // The text is burnt into the finished result, so painting it on the unmarked one must give the
    // same pixels.
    burnLayerInfo(expected, 5, -3, log);
    EXPECT_TRUE(samePixels(marked.layers[0].prcImage, expected));
    EXPECT_FALSE(samePixels(marked.layers[0].prcImage, plain.layers[0].prcImage));
}

TEST(HovlandLayerInfo, TextsAndPlace)
{
    // Positive values get a plus sign, zero gets none.
    struct {
        int depth;
        int angle;
        const char* text;
    } const cases[] = {{5, -3, "+5/-3"}, {0, 12, "0/+12"}, {0, 0, "0/0"}, {-10, 1, "-10/+1"}};
    for (const auto& c : cases) {
        ImageT2<U16> got(400, 80, imgt::InitValue<U16>(2000, true));
        ImageT2<U16> expected = got.clone();
        burnLayerInfo(got, c.depth, c.angle, *vexil::LogMock::get());
        // calcPaintedSize gives the width at scale 1, and the text is painted at scale 4, so it
        // starts 4 * w + 50 columns left of the right edge.
        const int w = vexil::preprc::letters::calcPaintedSize(c.text).w;
        vexil::preprc::letters::paintString(c.text, 0, 4095, 4, imgt::PointT<int>(400 - 4 * w - 50, 30), expected,
                                            *vexil::LogMock::get());
        EXPECT_TRUE(samePixels(got, expected)) << c.text;
        // Two images without any text would also be equal, so this makes sure that something was
        // painted. The background is 2000.
        EXPECT_NE(std::count(got.begin(), got.end(), 4095), 0) << c.text;
    }
}

TEST_F(HovlandTest, AnEmptyLayerIsReportedAndShowsItsRawImage)
{
    StackStudy study = makeStudy(3);
    study.layers[1].rawImage = ImageT2<U16>();
    // A result left from an earlier run must not survive, or the layer would show an outdated
    // image.
    study.layers[1].prcImage.assign(5, 5, imgt::InitValue<U16>(9, true)); // from an earlier run
    vexil::LogStrStream log;
    StackStudy direct = study;
    EXPECT_EQ(preprocessImage(direct, 1, log), 24);
    EXPECT_NE(log.stream().str().find("Image to process is empty."), std::string::npos);

    // Processing a single layer returns 24, but the run over the stack still returns 1. The
    // failure shows in the log and in the empty result, and the neighbouring layers are finished.
    ASSERT_EQ(preprocess(study), 1);
    EXPECT_TRUE(study.layers[1].prcImage.isEmpty());
    // The thread number is left open, since either worker may pick up the layer.
    EXPECT_TRUE(std::regex_search(
        cap->text(), std::regex(R"(StackIdx\[1\]: thread\[\d\]: Preprocessing failed, err: 24: VEXIL_NO_IMAGE_DATA\.)")));
    EXPECT_EQ(study.layers[0].prcImage.w(), 280);
    EXPECT_EQ(study.layers[2].prcImage.w(), 280);
}

TEST_F(HovlandTest, PoolRunsAtMostTheConfiguredWorkersOverAllLayers)
{
    config("[HOVLAND]\nThreadsCnt = 2\n");
    EXPECT_EQ(CpuConfigHovland().getThreadsMaxCount(), 2);
    EXPECT_EQ(CpuConfigHovland().getCpuCoreCount(), vexil::Env::getSysInfo().cpuCount);
    // Nine layers for two workers, so a worker has to take several in turn. The index also stays a
    // single digit, as the pattern below expects.
    StackStudy study = makeStudy(9);
    ASSERT_EQ(preprocess(study), 1);
    for (const StackStudy::Layer& l : study.layers)
        EXPECT_EQ(l.prcImage.w(), 280);
    EXPECT_TRUE(cap->contains("Preprocessing: Preprocessing: max threads: 2"));
    EXPECT_TRUE(cap->contains("Frames processed (ms): "));

    // A worker's id is the number of workers running when it started: ids stay below the limit.
    const std::string text = cap->text();
    const std::regex started(R"(StackIdx: (\d) ThreadId: (\d+): Started execute\.)");
    // The sets drop repeats: nine different stack indexes mean that no layer was left out, and the
    // largest thread id is the last element.
    std::set<int> stacks;
    std::set<int> threads;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), started); it != std::sregex_iterator(); ++it) {
        stacks.insert(std::stoi((*it)[1]));
        threads.insert(std::stoi((*it)[2]));
    }
    EXPECT_EQ(stacks.size(), 9u);
    ASSERT_FALSE(threads.empty());
    EXPECT_LT(*threads.rbegin(), 2);

    StackStudy none;
    EXPECT_EQ(preprocess(none), 24);
}

TEST_F(HovlandTest, WorkerGoesOnAfterAnExceptionButNotAfterAStop)
{
    StackStudy study = makeStudy(1);
    StopListener listener;
    // Thread 0 is given layer 3 of a study with one layer. The exception from that access is
    // logged and does not leave doWork.
    HovlandWorker worker(0, 3, listener, study); // no layer 3
    EXPECT_EQ(worker.getStack(), &study);
    EXPECT_NO_THROW(worker.doWork());
    EXPECT_TRUE(cap->contains("Image preprocessing raised exception: "));

    // The copy works on the same study object but takes its own thread id 1 and layer 0.
    const vexil::Sptr<vexil::preprc2::Worker> copy = worker.createCopy(1, 0, listener);
    auto* hw = dynamic_cast<HovlandWorker*>(copy.get());
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(hw->getStack(), &study);
    EXPECT_EQ(hw->getStackIdx(), 0);
    EXPECT_EQ(hw->getThreadId(), 1);
    listener.stop = true;
    // A requested stop is the exception that does get through, so the code that called the worker
    // can see it.
    EXPECT_THROW(hw->doWork(), vexil::preprc2::WorkCancelled);
}

TEST(HovlandPreprcSource, AnswersForItsLayer)
{
    StackStudy study = makeStudy(2);
    // preprocessImage derives these regions from the ranges; here they are set by hand to give
    // them different tops and heights.
    study.layers[1].rawXrayRois = {Rect(160, 5, 130, 100), Rect(10, 0, 140, 90)};
    study.layers[1].rawImage.attrib().pixelUm = 0;
    HovlandPreprcSource src(study, 1);
    EXPECT_EQ(&src.getSrcImage(), &study.layers[1].rawImage);
    EXPECT_EQ(&src.getTgtImage(), &study.layers[1].prcImage);
    // The smallest rectangle around both regions: columns 10 to 289 and rows 0 to 104, as the
    // right one ends at 5 + 100 = 105.
    EXPECT_EQ(src.getSrcImageRoi(), Rect(10, 0, 280, 105));
    EXPECT_EQ(src.getExposuredRois(), study.layers[1].rawXrayRois);
    // The layer has no pixel size, so the 127 um replacement is used here too, in millimetres.
    EXPECT_DOUBLE_EQ(src.getPixelMm(), 0.127);
    EXPECT_DOUBLE_EQ(HovlandPreprcSource(study, 0).getPixelMm(), 0.1);
    EXPECT_EQ(src.getProg(), 1500);
    EXPECT_THROW(HovlandPreprcSource(study, 2).getSrcImage(), std::out_of_range);

    // A 1 in the first or last place means that one side is not exposed; the middle places do not
    // matter. src was made before the masks change, so it has to read the study at each call.
    struct {
        const char* mask;
        bool both;
    } const masks[] = {{"00000", true}, {"10000", false}, {"00001", false}, {"10001", false}, {"01110", true}, {"", true}};
    for (const auto& m : masks) {
        // The empty text stands for a study without a mask, which counts as both sides exposed.
        if (*m.mask)
            study.segMaskX.set(vexil::sensor::SegmentMask(m.mask));
        else
            study.segMaskX.reset();
        EXPECT_EQ(src.isBothTmjSidesExposured(), m.both) << m.mask;
    }
}

TEST(Hovland, MarkersSitInTheBottomRightCorner)
{
    ImageT2<U16> img(200, 150, imgt::InitValue<U16>(100, true));
    EXPECT_EQ(paintMarker(img, U16(4000), U16(7)), 1);
    ImageT2<U16> expected(200, 150, imgt::InitValue<U16>(100, true));
    // The anchor lies 11 less than the width and the height: 200 - 11 = 189 and 150 - 11 = 139.
    // The pixel diagonally after it keeps the background.
    vexil::preprc::letters::paintLetter<U16>(vexil::preprc::letters::ID_L, 4000, 7, 6, imgt::PointT<int>(189, 139),
                                             expected);
    EXPECT_TRUE(samePixels(img, expected));
    EXPECT_EQ(img.at(190, 140), 100);

    ImageT2<unsigned char> small(60, 70, imgt::InitValue<unsigned char>(50, true));
    EXPECT_EQ(paintMarker(small, static_cast<unsigned char>(255)), 1);
    EXPECT_NE(std::count(small.begin(), small.end(), 255), 0);
    // Each pixel is 255, 0 or the background 50, so the second colour defaults to 0 when it is
    // left out.
    EXPECT_EQ(std::count(small.begin(), small.end(), 255) + std::count(small.begin(), small.end(), 0) +
                  std::count(small.begin(), small.end(), 50),
              60 * 70);

    ImageT2<U16> inv(100, 100, imgt::InitValue<U16>(100, true));
    // The inverse marker paints the letter with 0 and uses the given value as second colour.
    EXPECT_EQ(paintMarkerInv(inv, 4095), 1);
    ImageT2<U16> invExpected(100, 100, imgt::InitValue<U16>(100, true));
    EXPECT_EQ(paintMarker(invExpected, U16(0), U16(4095)), 1);
    EXPECT_TRUE(samePixels(inv, invExpected));
}

TEST(Hovland, ReprocessFileNames)
{
    // The ending must be exactly "_HOVLAND.tif", underscore and letter case included; a path in
    // front is allowed. An empty name and a null pointer give false.
    const struct {
        const char* name;
        bool reprc;
    } names[] = {{"x_HOVLAND.tif", true},  {"/a/b/0102_x_HOVLAND.tif", true}, {"x_HOVLAND.TIF", false},
                 {"x_hovland.tif", false}, {"xHOVLAND.tif", false},            {"x_HOVLAND.tiff", false},
                 {"", false},              {nullptr, false}};
    for (const auto& n : names)
        EXPECT_EQ(isReprcFilename(n.name), n.reprc) << (n.name ? n.name : "(null)");

    std::vector<std::string> ends{"kept"};
    pushFileNameEndsTo(ends);
    std::vector<std::string> expected{"kept"};
    // Entries already in the list stay, the general endings of QueueBuilder follow, and the two of
    // this sensor come last.
    vexil::preprc2::QueueBuilder::pushFileNameEndsTo(expected);
    expected.push_back("_preprc_src.tif");
    expected.push_back("_preprc_done.tif");
    EXPECT_EQ(ends, expected);
}

TEST_F(HovlandTest, SensorObjectAndItsMetadata)
{
    Hovland h;
    EXPECT_EQ(h.getState(), 0);
    EXPECT_FALSE(h.isPrepareDownloadOk());
    EXPECT_STREQ(h.reprcFileTag(), "HOVLAND");
    EXPECT_STREQ(Hovland::hovlandFileNameTag(), "HOVLAND");

    h.serialno = "HV-12";
    h.swver = "3.1";
    rwini::IniTyped<char> doc(rwini::CaseSensitive);
    ASSERT_EQ(h.writeMetadata(doc), 1);
    // Another group after the first write shows what the second one does: the old HOVLAND group is
    // removed and a new one appended, so it appears once and after LATER.
    doc.set("LATER", "x", 1);
    ASSERT_EQ(h.writeMetadata(doc), 1); // replaced, at the end
    std::ostringstream text;
    doc.save(text);
    const std::string s = text.str();
    EXPECT_EQ(s.find("[HOVLAND]"), s.rfind("[HOVLAND]"));
    EXPECT_LT(s.find("[LATER]"), s.find("[HOVLAND]"));
    EXPECT_NE(s.find("[HOVLAND]\ndataver=1\nserialno=\"HV-12\"\nswver=\"3.1\"\n\n"), std::string::npos) << s;

    Hovland back;
    ASSERT_EQ(back.readMetadata(doc), 1);
    EXPECT_EQ(back.serialno, "HV-12");
    EXPECT_EQ(back.swver, "3.1");

    // A newer data version is accepted with a warning. A missing serial number, a missing or
    // unreadable data version and a missing group each give 16.
    const struct {
        const char* text;
        short rc;
    } cases[] = {
        {"[HOVLAND]\ndataver=2\nserialno=\"S\"\nswver=\"v\"\n", 1},
        {"[HOVLAND]\ndataver=1\nswver=\"v\"\n", 16},
        {"[HOVLAND]\nserialno=\"S\"\nswver=\"v\"\n", 16},
        {"[HOVLAND]\ndataver=x\nserialno=\"S\"\nswver=\"v\"\n", 16},
        {"[OTHER]\ndataver=1\n", 16},
    };
    for (const auto& c : cases) {
        rwini::IniTyped<char> in(rwini::CaseSensitive);
        std::istringstream is(c.text);
        // The ini text itself loads in each case, so the codes below come from readMetadata.
        ASSERT_GE(in.load(is), 0);
        EXPECT_EQ(Hovland().readMetadata(in), c.rc) << c.text;
    }
    // Totals over the five cases: one warning for version 2 and four read failures.
    EXPECT_EQ(cap->count("Newer data version found: 2. Expected 1."), 1);
    EXPECT_EQ(cap->count("Failed to read from metadata: "), 4);
}
