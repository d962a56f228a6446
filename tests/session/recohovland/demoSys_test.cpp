// The layer-stack demo playing a stored stack back, and the reprocessing of a stored stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/errcodes.h"
#include "imgt/imageT2.h"
#include "sensor/reco/reco.h"
#include "session/recohovland/demoSys.h"
#include "session/recohovland/recoHovlandTestSeam.h"
#include "session/recohovland/reprcSys.h"
#include "session/recohovland/stackSysFixture.h"
#include "support/StackSessionFile.h"

using namespace vexil;
using vexil::session::recohovland::BaseSys;
using vexil::session::recohovland::DemoSys;
using vexil::session::recohovland::ReprcSys;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vexil::test::msSince;
using vexil::test::waitFor;

// Each test writes a stored stack session to disk, builds a system on it and polls its state until
// the playback reaches the point to be checked. The shortened pauses are set through free
// functions rather than on an object, so they must be in place before a playback starts and be put
// back after each test. The playback runs on while the test thread polls, so checks made in
// between allow for missed steps.
class DemoSysTest : public vexil::test::StackSysTest {
protected:
    void SetUp() override
    {
        StackSysTest::SetUp();
        configure("[HOVLAND]\nThreadsCnt = 2\n");
        session::recohovland::seam::DemoTiming t;
        t.startMs = 20;
        t.stepMs = 10;
        t.processMs = 20;
        t.layerWaitMs = 10000;
        t.layerPollMs = 2;
        session::recohovland::seam::setDemoTiming(t);
    }
    void TearDown() override
    {
        // The timing belongs to no DemoSys object, so without this reset the short pauses would
        // carry over into later tests.
        session::recohovland::seam::resetDemoTiming();
        StackSysTest::TearDown();
    }
    static short status(DemoSys& sys, int* progress = nullptr)
    {
        // getStatus() takes its progress by reference, so a local receives it even when the caller
        // passes no pointer.
        int p = 0;
        const short rc = sys.getStatus(p);
        if (progress)
            *progress = p;
        return rc;
    }
    // Returns the path of the stack's .tif; its metadata lies beside it under the same name with
    // .dat. An auto layer comes on top of the layer count: 3 layers take indices 0 to 2 and the
    // auto layer index 3.
    std::string stack(int layers, bool autoLayer, int width, int height = 40)
    {
        vexil::test::StackFileOptions opts;
        opts.layers = layers;
        opts.autoLayer = autoLayer;
        opts.width = width;
        opts.height = height;
        return vexil::test::writeStackSession(opts);
    }
};

} // namespace

// 200 more preview columns every step up to the width, then the layers from the centre outwards:
// busy until the centre layer is ready, done afterwards.
TEST_F(DemoSysTest, PlaybackShowsThePreviewThenTheLayers)
{
    DemoSys sys(1, 18, stack(3, true, 2500), "Orvex+Hovland Demo Image");
    sys.setDouble(700, 1);
    EXPECT_EQ(status(sys), VEXIL_GRAB_NOT_READY);
    ASSERT_EQ(sys.start(), VEXIL_OK);
    std::vector<int> progress;
    std::vector<short> statuses;
    ASSERT_TRUE(waitFor(
        [&] {
            int p = 0;
            const short s = status(sys, &p);
            // Only changes are kept, so the number of polls doesn't matter and the lists can be
            // compared with the expected sequences.
            if (progress.empty() || progress.back() != p)
                progress.push_back(p);
            if (statuses.empty() || statuses.back() != s)
                statuses.push_back(s);
            return sys.demoState() == DemoSys::DEMO_COMPLETED;
        },
        20000));
    std::vector<int> want{0};
    // For 2500 columns this gives 200, 400 up to 2400, and the full width is added after the loop
    // as a shorter last step of 100. The strict comparison keeps a width that is a multiple of 200
    // from being listed twice.
    for (int c = 200; c < 2500; c += 200)
        want.push_back(c);
    want.push_back(2500);
    // Every step is logged; a poll may miss one on a loaded machine but never sees another value.
    std::vector<int> shown{0};
    const std::string log = cap->text();
    const std::string mark = "Demo preview columns: ";
    // stoi stops at the first character that is no digit, so the rest of the log behind each
    // number does no harm. Searching on from at + 1 finds the next mark instead of the same one
    // again.
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
        shown.push_back(std::stoi(log.substr(at + mark.size())));
    EXPECT_EQ(shown, want);
    // std::includes needs both ranges sorted, which holds as long as the progress never falls. A
    // poll that saw only 0, 600 and 2500 still passes.
    EXPECT_TRUE(std::includes(want.begin(), want.end(), progress.begin(), progress.end()));
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 2500);
    // The exact list also shows that the status never drops back to busy once the centre layer is
    // ready.
    EXPECT_EQ(statuses, (std::vector<short>{VEXIL_GRAB_BUSY, VEXIL_OK}));

    int first = -1, last = -1;
    // The range covers the three ordinary layers only; the auto layer at index 3 is reported as
    // the final layer instead.
    EXPECT_EQ(sys.getDoneRangeStackIdx(first, last), VEXIL_OK);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 2);
    EXPECT_TRUE(sys.isAutoLayerDoneOrFailed());
    EXPECT_EQ(sys.getFinalLayerIdx(), 3);
    EXPECT_EQ(sys.getFinalErrCode(), VEXIL_OK);
    EXPECT_EQ(sys.stop(), VEXIL_GRAB_DONE);
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(sys.frameStack().layers[static_cast<std::size_t>(i)].prcImage.isEmpty()) << i;
    imgt::ImageT2<unsigned char> out(500, 20);
    EXPECT_EQ(sys.getImage(BaseSys::TargetImage(out), 2, {0, 0}), VEXIL_OK);
    EXPECT_TRUE(cap->contains("Demo completed."));
    EXPECT_TRUE(sys.isReprc());
    EXPECT_EQ(sys.sysId(), 18);
}

// A single-layer result without an auto layer is done as soon as the processing starts.
TEST_F(DemoSysTest, SingleLayerWithoutAutoLayer)
{
    DemoSys sys(1, 18, stack(1, false, 300), "demo");
    ASSERT_EQ(sys.start(), VEXIL_OK);
    // A single layer may be finished between two polls, so a later state counts too. This relies
    // on the order of the DemoState values.
    ASSERT_TRUE(waitFor([&] { return sys.demoState() >= DemoSys::DEMO_PROCESSING; }, 5000));
    EXPECT_EQ(status(sys), VEXIL_OK);
    EXPECT_EQ(sys.stop(), VEXIL_GRAB_DONE); // waits for the centre layer
    // The only layer is also the centre one, and stop() has already waited for it, so no polling
    // is needed here.
    EXPECT_TRUE(sys.reco().isFrameCompleted(0));
}

// The cases build on each other: the .dat removed by the first is still gone in the second, which
// nevertheless expects the folder's code. Swapping them would leave the metadata case without its
// images folder.
TEST_F(DemoSysTest, StartsThatFail)
{
    const std::string tif = stack(3, false, 300);
    const struct {
        const char* what;
        std::function<void()> setUp;
        short rc;
    } cases[] = {
        {"no metadata", [&] { fs::remove(fs::path(tif).replace_extension(".dat")); }, VEXIL_FILE_METADATA_OPEN_ERROR},
        {"no images folder", [&] { fs::remove_all(images); }, VEXIL_FILE_IMAGEDIR_CLEANUP_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp();
        DemoSys sys(1, 18, tif, "demo");
        EXPECT_EQ(sys.start(), c.rc);
        EXPECT_EQ(sys.demoState(), DemoSys::DEMO_FAILED);
        // The capture has ended: the host's finish gets the code.
        EXPECT_EQ(status(sys), VEXIL_OK);
        EXPECT_EQ(sys.stop(), VEXIL_OK);
        EXPECT_EQ(sys.getFinalErrCode(), c.rc);
        EXPECT_EQ(sys.prepareForSaveStackIdx(1), c.rc);
    }
    EXPECT_TRUE(cap->contains("Cannot start, init error: 215: "));
}

// However a playback is ended, the call returns at once; a new start plays afresh.
TEST_F(DemoSysTest, EndingAPlaybackIsImmediate)
{
    // Pauses far beyond the stop's bound: an end that waited for one of them is seen however busy the
    // machine is.
    session::recohovland::seam::DemoTiming slow = session::recohovland::seam::currentDemoTiming();
    slow.startMs = 5 * vexil::test::kStopBoundMs;
    slow.stepMs = 5 * vexil::test::kStopBoundMs;
    const std::string tif = stack(3, true, 2500);
    const struct {
        const char* what;
        DemoSys::DemoState during;
        // The pointer is passed by reference so that the destruction case can empty it; the checks
        // after the call test it for null.
        std::function<void(std::unique_ptr<DemoSys>&)> end;
    } cases[] = {
        {"restart before exposing", DemoSys::DEMO_LOADED, [](std::unique_ptr<DemoSys>& s) { EXPECT_EQ(s->start(), 1); }},
        {"restart while exposing", DemoSys::DEMO_EXPOSING, [](std::unique_ptr<DemoSys>& s) { EXPECT_EQ(s->start(), 1); }},
        {"shutdown while processing", DemoSys::DEMO_PROCESSING, [](std::unique_ptr<DemoSys>& s) { s->shutdown(); }},
        {"destruction while exposing", DemoSys::DEMO_EXPOSING, [](std::unique_ptr<DemoSys>& s) { s.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session::recohovland::seam::DemoTiming t = slow;
        if (c.during == DemoSys::DEMO_PROCESSING) {
            // The processing state has to be reached quickly: 2500 columns take 13 steps, about
            // 130 ms at 10 ms each, far inside the 5 s wait below.
            t.startMs = t.processMs = 0;
            t.stepMs = 10;
            // The centre layer's exposure-quality value is computed in one piece before the layer jobs
            // start and has no stop request of its own; what is timed here is ending the layer jobs.
            configure("[HOVLAND]\nThreadsCnt = 2\n[PREPRC]\nCalculateXqvEnabled = 0\n");
        } else {
            // Written for each of these cases, because the destruction case runs after the one
            // that switched the calculation off.
            configure("[HOVLAND]\nThreadsCnt = 2\n");
        }
        // Only the first pause is dropped. The step pause stays long, so the playback enters the
        // exposing state and remains there while it is being ended.
        if (c.during == DemoSys::DEMO_EXPOSING)
            t.startMs = 0;
        session::recohovland::seam::setDemoTiming(t);
        auto sys = std::make_unique<DemoSys>(1, 18, tif, "demo");
        sys->setDouble(700, 1);
        ASSERT_EQ(sys->start(), VEXIL_OK);
        ASSERT_TRUE(waitFor([&] { return sys->demoState() == c.during; }, 5000));
        const auto t0 = Clock::now();
        c.end(sys);
        EXPECT_LT(msSince(t0), vexil::test::kStopBoundMs);
        // Only the two restarted playbacks are left to check. Their first long pause is still
        // running, so the progress must read 0, and p starts at -1 to show that it was written.
        if (sys && c.during != DemoSys::DEMO_PROCESSING) {
            int p = -1;
            EXPECT_EQ(status(*sys, &p), VEXIL_GRAB_BUSY);
            EXPECT_EQ(p, 0);
        }
    }
}

// The reprocessing takes the flagged final layer, or the middle one of an unflagged stack.
TEST_F(DemoSysTest, ReprocessingProcessesTheFinalLayer)
{
    const struct {
        bool flagged, autoLayer;
        int processed;
    } cases[] = {{true, true, 5}, {true, false, 2}, {false, false, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.flagged) + std::to_string(c.autoLayer));
        vexil::test::StackFileOptions opts;
        opts.layers = 5;
        opts.autoLayer = c.autoLayer;
        opts.flagged = c.flagged;
        const std::string tif = vexil::test::writeStackSession(opts);
        ReprcSys sys(0);
        ASSERT_EQ(sys.preprocessFile(tif.c_str()), VEXIL_OK);
        EXPECT_EQ(sys.sysId(), 18);
        const auto& layers = sys.frameStack().layers;
        for (std::size_t i = 0; i < layers.size(); ++i)
            EXPECT_EQ(layers[i].prcImage.isEmpty(), static_cast<int>(i) != c.processed) << i;
        EXPECT_EQ(sys.getFinalLayerIdx(), c.processed);
        EXPECT_TRUE(sys.reco().isFrameCompleted(c.processed));
        fs::remove(tif);
    }
    EXPECT_TRUE(cap->contains("Center layer not defined, using centermost instead as a fallback."));

    ReprcSys sys(0);
    // Starts at -1 so that the check below shows getStatus() setting it to 0 even though it
    // refuses the call.
    int progress = -1;
    imgt::Size size;
    int resolution = 0;
    imgt::ImageT2<unsigned short> out(10, 10);
    int first = 0, last = 0;
    EXPECT_EQ(sys.init(), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(sys.start(), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(sys.getStatus(progress), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(progress, 0);
    EXPECT_EQ(sys.inquireImage(size, resolution), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(sys.getImage(BaseSys::TargetImage(out), 1, {0, 0}), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(sys.getDoneRangeStackIdx(first, last), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(sys.prepareForSaveStackIdx(0), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(sys.preprocessFile((images + "/none_HOVLAND.tif").c_str()), VEXIL_FILE_METADATA_OPEN_ERROR);
}
