/*
 * Runs a Grabber over a real link against a simulated panel and checks which frames it asks for,
 * where they land and how the grab ends. A test scripts the panel with queued statuses and frame
 * replies, starts the grab, which polls on its own thread, and waits for an end state. It then
 * compares the panel's command list, the frame slots, the state with its error code, and the log.
 * The second number of a status is the count of frames the panel reports. The order is connect,
 * initialize, set the image size, start.
 */
#include "sensor/quarn/grabber.h"

#include "core/VhException.h"
#include "quarnFixture.h"
#include "support/Elapsed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using vexil::sensor::quarn::Grabber;
using vexil::sensor::quarn::GrabberState;
using vexil::sim::QuarnSim;
using S = QuarnSim::Status;
using namespace vexil::sensor::quarn::framestack;
namespace fs = std::filesystem;

namespace {

constexpr int W = 64;
constexpr int H = 48;

class GrabberTest : public vexil::test::QuarnLinkTest {
protected:
    void TearDown() override
    {
        // The grabber was built on *link and its thread may still be using it, so it has to go
        // before the base fixture is torn down.
        grabber.reset();
        QuarnLinkTest::TearDown();
    }
    // Connected, initialised and sized for the simulated panel's frames.
    void prepare(const std::vector<S>& statuses)
    {
        // The script is queued before the connection is made, so that the first status enquiry
        // already finds it.
        for (const S& s : statuses)
            sim.pushStatus(s);
        connect();
        grabber = std::make_unique<Grabber>(*link);
        grabber->initialize();
        // The size is accepted only by an initialised grabber that is not running; before
        // initialize() this call throws.
        grabber->setImgSize(imgt::Size{W, H});
    }
    // The panel's reply and frame waits far longer than the stop bound of a loaded machine: a stop that
    // waited for one is seen however busy the machine is, and one that did not passes then too.
    void longWaits()
    {
        vexil::sensor::quarn::QuarnTimeoutConfigIni cfg;
        cfg.initialize();
        cfg.msgRecvTimeoutMs = cfg.frameRecvTimeoutMs = 5 * static_cast<int>(vexil::test::kStopBoundMs);
        // This replaces the link object, so longWaits() must be called before prepare(), which
        // connects the link and binds the grabber to it.
        link = std::make_unique<vexil::sensor::quarn::QuarnCom>(cfg);
    }
    bool waitForEnd(int ms = 3000)
    {
        // The end states are numbered from GRABBER_DONE upwards, so stopped and failed grabs end
        // the wait too, and a caller must still check which one it got.
        return waitFor([&] { return grabber->getState() >= vexil::sensor::quarn::GRABBER_DONE; }, ms);
    }
    std::vector<int> framesAsked() const
    {
        std::vector<int> out;
        // rfind with position 0 is a prefix test, and 21 is the length of that prefix, so atoi
        // starts at the first digit of the frame number.
        for (const std::string& c : sim.commands())
            if (c.rfind("getframepart FrameNo:", 0) == 0)
                out.push_back(std::atoi(c.c_str() + 21));
        return out;
    }
    // Pixel of frame n after the vertical mirror, with the frame number the link writes.
    static unsigned short mirrored(int x, int y, int n)
    {
        // Row 0 comes from panel row 47, but the last pixel (63, 47) holds the frame number itself
        // and is not mirrored.
        return x == W - 1 && y == H - 1 ? static_cast<unsigned short>(n) : QuarnSim::pixel(x, H - 1 - y, n);
    }
    static int wrongPixels(const Image& img, int n)
    {
        int wrong = 0;
        // Mismatches are counted, so a bad frame gives one failure instead of up to 64 x 48 of
        // them.
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                wrong += img.at(x, y) != mirrored(x, y, n);
        return wrong;
    }

    std::unique_ptr<Grabber> grabber;
};

TEST_F(GrabberTest, GreedyRingTakesDarkFramesThenTheNewestListedFirst)
{
    setIni("doSaveFinalOffset = 1\ndumpFileFrames = " + file("dump_") + "\n");
    // The first four statuses report 0 to 3 frames, so 0, 1 and 2 are fetched as they appear. The
    // last one jumps to 6 frames, so 5, 4 and 3 are fetched in that order, and they replace the
    // earlier three in the ring.
    prepare({{3, 0}, {3, 1}, {3, 2}, {3, 3}, {5, 6}});
    ASSERT_EQ(grabber->startGrab(RING), 1);
    ASSERT_TRUE(waitForEnd());
    short err = 0;
    EXPECT_EQ(grabber->getState(err), vexil::sensor::quarn::GRABBER_DONE);
    EXPECT_EQ(err, 1);
    EXPECT_TRUE(grabber->isFrameExpReady());
    EXPECT_EQ(framesAsked(), (std::vector<int>{0, 1, 2, 5, 4, 3}));
    EXPECT_TRUE(cap->contains("Downloading the frames: Operation: GET_LIST, frames: 5, 4, 3."));

    // Although frame 5 arrived first, the slots are in ascending order: position 0 holds frame 3
    // and position 2 holds frame 5.
    for (int pos = 0; pos < 3; ++pos) {
        ConstItemPtr f = grabber->getFrame(pos);
        EXPECT_EQ(f->frameIdx, 3 + pos);
        EXPECT_TRUE(f->ok);
        EXPECT_EQ(wrongPixels(f->image, 3 + pos), 0) << "frame " << 3 + pos;
        EXPECT_DOUBLE_EQ(f->image.attrib().pixelUm, 139.0);
    }
    EXPECT_EQ(grabber->getFrameExp()->frameIdx, 5);
    EXPECT_EQ(grabber->getFrames().size(), 3u);
    // Both results are positions, not frame numbers: 2 is the exposed frame 5 and 1 is the dark
    // frame 4 just before it.
    EXPECT_EQ(grabber->getMaxFrameIdx(), 2);
    EXPECT_EQ(grabber->getLatestDarkIdx(), 1);
    EXPECT_EQ(grabber->getFrameSize(), (imgt::Size{W, H}));

    // The offset frame averages the two dark frames before the exposed one.
    Image offset;
    EXPECT_EQ(grabber->calculateOffsetFrame(offset), 0);
    ASSERT_EQ(offset.w(), W);
    int wrong = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            wrong += offset.at(x, y) != ((mirrored(x, y, 3) + mirrored(x, y, 4)) >> 1);
    EXPECT_EQ(wrong, 0);
    // An empty output image is given the right size, but one that already has another size is
    // refused.
    Image small(4, 4);
    EXPECT_THROW(grabber->calculateOffsetFrame(small), vexil::VhException);

    // Debug dumps: each frame as received and mirrored, and the final offset, complete files only.
    for (int n : {0, 1, 2, 3, 4, 5}) {
        EXPECT_TRUE(fs::exists(file("dump_" + std::to_string(n) + ".tif")));
        EXPECT_TRUE(fs::exists(file("dump_" + std::to_string(n) + "_mirrorV.tif")));
    }
    int offsets = 0;
    for (const auto& e : fs::directory_iterator(file("images")))
        offsets += e.path().string().find("_QUARN_finalOffset.tif") != std::string::npos;
    EXPECT_EQ(offsets, 1);
    for (const auto& e : fs::directory_iterator(dir()))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    EXPECT_EQ(sim.errors(), "");
}

TEST_F(GrabberTest, HowAGrabEndsByItself)
{
    // Unfilled slots show -1. With only 2 frames listed the newest must still end in the last
    // slot, giving -1, 0, 1, whereas frames taken one by one fill from the front, giving 0, 1, -1.
    struct Case {
        const char* name;
        BufferType type;
        std::vector<S> statuses;
        std::vector<int> asked;
        bool expReady;
        std::vector<int> slots;
    } cases[] = {
        {"not greedy: one by one, the last ends it", LINEAR_UNLIMITED, {{5, 3}}, {0, 1, 2}, true, {0, 1, 2}},
        {"exposure over, nothing new", RING, {{5, 0}}, {}, false, {-1, -1, -1}},
        {"fewer frames than dark frames", RING, {{6, 2}}, {1, 0}, true, {-1, 0, 1}},
        {"frames while exposing, then one more", RING, {{3, 1}, {5, 2}}, {0, 1}, true, {0, 1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c.statuses);
        // The simulator's command list grows over all cases, so only the requests made after this
        // point belong to the current one.
        const std::size_t before = framesAsked().size();
        ASSERT_EQ(grabber->startGrab(c.type), 1);
        ASSERT_TRUE(waitForEnd());
        EXPECT_EQ(grabber->getState(), vexil::sensor::quarn::GRABBER_DONE);
        EXPECT_EQ(grabber->isFrameExpReady(), c.expReady);
        const std::vector<int> all = framesAsked();
        EXPECT_EQ(std::vector<int>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.asked);
        std::vector<int> slots;
        for (int pos = 0; pos < static_cast<int>(c.slots.size()); ++pos)
            slots.push_back(grabber->getFrame(pos)->frameIdx);
        EXPECT_EQ(slots, c.slots);
        // The next prepare() makes a new grabber and connects again, so both are taken down here,
        // the grabber first because it uses the link.
        grabber.reset();
        link->disconnect();
    }
    EXPECT_TRUE(cap->contains("Only 2 frames available, not enough for normal calibration, as darkFrameCnt: 2."));
    EXPECT_EQ(sim.errors(), "");
}

TEST_F(GrabberTest, StopAndInitializeEndARunningGrabAtOnce)
{
    longWaits();
    prepare({{5, 0}});
    grabber->setIsDoneOnEnableLow(false); // the grab never ends by itself
    ASSERT_EQ(grabber->startGrab(RING), 1);
    // One status enquiry proves that the grab is really polling; a stop sent earlier would not
    // test a running one.
    ASSERT_TRUE(waitFor([&] { return sim.count("status") >= 1; }, 2000));
    EXPECT_EQ(grabber->getTimeDownloadIdleMs(), -1);
    EXPECT_GE(grabber->getTimeWaitedForNewFrameMs(), 0);
    // The clock covers both the stop call and the thread's end, since stopGrab() may return before
    // the state changes.
    auto t = std::chrono::steady_clock::now();
    grabber->stopGrab();
    ASSERT_TRUE(waitForEnd(1000));
    EXPECT_LT(msSince(t), vexil::test::kStopBoundMs);
    EXPECT_EQ(grabber->getState(), vexil::sensor::quarn::GRABBER_STOPPED);
    EXPECT_EQ(grabber->getTimeWaitedForNewFrameMs(), -1);

    // A stopped grabber must be initialised again.
    EXPECT_EQ(grabber->startGrab(RING), 101);
    EXPECT_TRUE(cap->contains("Grabber state must be idle (and initialized) when starting it, state: 8."));
    grabber->initialize();
    grabber->setImgSize(imgt::Size{W, H});
    ASSERT_EQ(grabber->startGrab(RING), 1);
    // While a grab is running a second start is refused with a code, but a size change throws.
    EXPECT_EQ(grabber->startGrab(RING), 101);
    EXPECT_THROW(grabber->setImgSize(imgt::Size{W, H}), vexil::VhException);
    t = std::chrono::steady_clock::now();
    // Here initialize() itself has to end the running grab, and the grabber is idle again when it
    // returns.
    grabber->initialize();
    EXPECT_LT(msSince(t), vexil::test::kStopBoundMs);
    EXPECT_EQ(grabber->getState(), vexil::sensor::quarn::GRABBER_IDLE);
}

TEST_F(GrabberTest, StopCutsAStalledDownloadAndTheDestructorAStatusWait)
{
    longWaits();
    // The panel will send half a frame and then nothing, which leaves the download waiting for the
    // remaining pixels.
    sim.pushFrameReply({QuarnSim::FrameFault::HALF_THEN_SILENT});
    prepare({{3, 1}});
    ASSERT_EQ(grabber->startGrab(RING), 1);
    ASSERT_TRUE(waitFor([&] { return !framesAsked().empty(); }, 2000));
    // The request has been seen, and the pause gives the first half time to arrive, so that the
    // abort falls in the middle of the frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto t = std::chrono::steady_clock::now();
    grabber->abortGrab();
    ASSERT_TRUE(waitForEnd(1000));
    EXPECT_LT(msSince(t), vexil::test::kStopBoundMs);
    EXPECT_EQ(grabber->getState(), vexil::sensor::quarn::GRABBER_STOPPED);
    // The rest of the frame would come out of step with the next command.
    EXPECT_FALSE(link->isConnected());
    EXPECT_TRUE(cap->contains("Stop requested while waiting for frame pixels"));

    // The panel keeps silent on the status enquiry; destruction ends the wait.
    sim.pushStatus({3, 0, S::SILENT});
    // The abort closed the link, so it has to be connected again before the same grabber can be
    // reused.
    ASSERT_EQ(link->connect("127.0.0.1", sim.port(), 0), 1);
    grabber->initialize();
    grabber->setImgSize(imgt::Size{W, H});
    // Enquiries from the first grab are already counted, so the wait below looks for an increase
    // and not for a fixed number.
    const int before = sim.count("status");
    ASSERT_EQ(grabber->startGrab(RING), 1);
    ASSERT_TRUE(waitFor([&] { return sim.count("status") > before; }, 2000));
    t = std::chrono::steady_clock::now();
    grabber.reset();
    EXPECT_LT(msSince(t), vexil::test::kStopBoundMs);
}

TEST_F(GrabberTest, ReconnectsWhenThePanelDropsTheLink)
{
    prepare({{3, 0}});
    ASSERT_EQ(grabber->startGrab(RING), 1);
    ASSERT_TRUE(waitFor([&] { return sim.count("status") >= 1; }, 2000));
    // This drop lets the panel accept a new connection, while dropLink(true) further down leaves
    // it gone. The status queued next reports one frame, which ends the grab once frame 0 is in.
    sim.dropLink(false);
    sim.pushStatus({5, 1});
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(grabber->getState(), vexil::sensor::quarn::GRABBER_DONE);
    EXPECT_TRUE(grabber->isFrameExpReady());
    EXPECT_EQ(framesAsked(), std::vector<int>{0});
    EXPECT_EQ(sim.connections(), 2);
    EXPECT_TRUE(cap->contains("Succeeded reconnecting quarn."));
}

TEST_F(GrabberTest, FailuresEndTheGrabWithTheirCode)
{
    // The error code alone does not tell failure from success: a full limited store ends as failed
    // with code 1, the same code a normal grab reports. That case fills its three slots with
    // frames 0 to 2.
    struct Case {
        const char* name;
        std::vector<S> statuses;
        bool sized;
        BufferType type;
        short err;
        const char* log;
    } cases[] = {
        {"bad header of the second frame", {{3, 1}, {3, 2}}, true, RING, 708, "Failed to download frame: 1, err: 708"},
        {"exception in the thread", {{3, 1}}, false, RING, 116, "Grabbing exception: "},
        {"limited store full", {{3, 1}, {3, 2}, {3, 3}}, true, LINEAR_LIMITED, 1,
         "Grabbing ended with failure. Frames received: Frames: 3: [0]:0=ok, [1]:1=ok, [2]:2=ok"},
        {"panel gone for good", {{3, 0}}, true, RING, 706, "Failed to reconnect sensor, aborting."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first reply is a good frame and the second has a damaged header, so frame 0 succeeds
        // and frame 1 gives 708.
        if (c.err == 708) {
            sim.pushFrameReply({});
            sim.pushFrameReply({QuarnSim::FrameFault::BAD_SECOND_WORD});
        }
        for (const S& s : c.statuses)
            sim.pushStatus(s);
        connect();
        const int polls = sim.count("status");
        grabber = std::make_unique<Grabber>(*link);
        grabber->initialize();
        // Without a size the first download throws inside the grab thread, which has to turn it
        // into a failed state with code 116.
        if (c.sized)
            grabber->setImgSize(imgt::Size{W, H});
        ASSERT_EQ(grabber->startGrab(c.type), 1);
        // The link is cut only after a new enquiry, so that the grab is known to be running when
        // the panel disappears.
        if (c.err == 706) {
            ASSERT_TRUE(waitFor([&] { return sim.count("status") > polls; }, 2000));
            sim.dropLink(true);
        }
        ASSERT_TRUE(waitForEnd());
        short err = 0;
        EXPECT_EQ(grabber->getState(err), vexil::sensor::quarn::GRABBER_FAILED);
        EXPECT_EQ(err, c.err);
        EXPECT_TRUE(cap->contains(c.log));
        if (c.err == 708) {
            // Frames finished before stay ok.
            EXPECT_TRUE(grabber->getFrame(0)->ok);
            EXPECT_FALSE(grabber->getFrame(1)->ok);
        }
        grabber.reset();
        link->disconnect();
    }
}

TEST_F(GrabberTest, StartGrabOnlyFromAnIdleOrEndedGrabber)
{
    connect();
    grabber = std::make_unique<Grabber>(*link);
    // prepare() is not used here, because the refusals before initialize() are what is being
    // checked.
    EXPECT_EQ(grabber->startGrab(RING), 101);
    EXPECT_TRUE(cap->contains("Grabber state must be idle (and initialized) when starting it, state: 0."));
    EXPECT_THROW(grabber->setImgSize(imgt::Size{W, H}), vexil::VhException);
    grabber->initialize();
    // The type is rejected by an exception to the caller, and the state must stay idle so that a
    // later start is possible.
    EXPECT_THROW(grabber->startGrab(static_cast<BufferType>(3)), vexil::VhException);
    EXPECT_EQ(grabber->getState(), vexil::sensor::quarn::GRABBER_IDLE) << "no thread, so not grabbing";
    Image offset;
    // With no frames the offset calculation reports -1 and the dark position is -2, while asking
    // for the exposed frame throws.
    EXPECT_EQ(grabber->calculateOffsetFrame(offset), -1);
    EXPECT_EQ(grabber->getLatestDarkIdx(), -2);
    EXPECT_THROW(grabber->getFrameExp(), vexil::VhException);
    EXPECT_EQ(Grabber::GrabOrders().toStr(), "Operation: ?, frames: ");
}

} // namespace
