// The reconstruction link against the simulated reconstruction PC: a whole multi-layer capture, the
// request time-to-live, garbage on the link, bad images and previews, and the autofocus answer.
#include "sensor/reco/reco.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/errcodes.h"
#include "core/logBase.h"
#include "reco/recoSim.h"
#include "sensor/reco/recoTestSeam.h"
#include "support/ExceptionText.h"
#include "support/LogCapture.h"
#include "support/LoopbackPeer.h"

using vexil::sensor::reco::FramePrcState;
using vexil::sensor::reco::LAYER_MODE_MULTI;
using vexil::sensor::reco::LAYER_MODE_MULTI_AS_SINGLE;
using vexil::sensor::reco::LAYER_MODE_SINGLE;
using vexil::sensor::reco::LayerMode;
using vexil::sensor::reco::Reco;
using vexil::sensor::reco::RecoMsg;
using vexil::sim::RecoSim;
using vexil::tcp::Url;
namespace msg = vexil::sensor::reco::msg;
namespace seam = vexil::sensor::reco::seam;
using S = FramePrcState::Status;

namespace {

// Polls in the caller's thread every 5 ms, so the predicate may run many times and must put up
// with that. After the deadline it is asked once more, so a condition that came true during the
// last sleep still counts.
bool waitFor(const std::function<bool()>& done, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// -999 marks an absent argument; no test here expects that value, so a missing argument fails the
// comparison. An argument of another type makes getArg throw.
int intArg(const RecoMsg& m, msg::ArgId id)
{
    vexil::utils::ParsedArg<int> a;
    m.getArg(id, a);
    return a.present ? a.value : -999;
}

// Entries come in stack order, depth layers first and the auto layer, if configured, last: nine
// layers and the auto layer give ten.
std::vector<S> statesOf(Reco& reco)
{
    std::vector<S> out;
    for (const FramePrcState& f : vexil::utils::Readable<vexil::sensor::reco::StackPrcStatus>(reco.stackInfo())->states)
        out.push_back(f.status);
    return out;
}

// Returns a copy, taken while the Readable still exists. at() throws for an index outside the
// stack, for instance before the PC has answered the set-up.
FramePrcState stateOf(Reco& reco, int idx)
{
    return vexil::utils::Readable<vexil::sensor::reco::StackPrcStatus>(reco.stackInfo())->states.at(
        static_cast<std::size_t>(idx));
}

// The expected value depends on position and depth, so that an image stored under another layer
// can be told apart. The final check on the width matters for an empty image: the loops compare
// nothing there and would otherwise report success.
bool samePixels(const imgt::ImageT2<unsigned short>& img, int wireDepth)
{
    for (int y = 0; y < img.h(); ++y)
        for (int x = 0; x < img.w(); ++x)
            if (img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) != RecoSim::pixel(x, y, wireDepth))
                return false;
    return img.w() > 0;
}

std::string le32(int v)
{
    std::string s(4, '\0');
    std::memcpy(&s[0], &v, 4);
    return s;
}

class RecoLinkTest : public vexil::test::LoggedEnvTest {
protected:
    // The receive limit stays at its real 3 s: a message is never stalled that long by a loaded machine,
    // so no test here loses its link to the load. The tests of a stalled stream shorten it themselves.
    void SetUp() override
    {
        // The timing is set through free functions and not on a Reco, so a value shortened by one
        // test would reach the next. It is therefore reset on both sides of a test.
        LoggedEnvTest::SetUp();
        seam::resetRecoTiming();
    }
    void TearDown() override
    {
        seam::resetRecoTiming();
        LoggedEnvTest::TearDown();
    }

    // A Reco connected to sim and initialised.
    std::unique_ptr<Reco> startCapture(RecoSim& sim, LayerMode mode = LAYER_MODE_MULTI, bool autoLayer = true)
    {
        // The simulator starts first because the Reco needs its port. Patient id and imaging
        // configuration are set before init, which sends the patient message right after MSG_INIT.
        // The results are checked with EXPECT because ASSERT returns without a value and cannot be
        // used in a function that returns one.
        sim.start();
        auto reco = std::make_unique<Reco>(Url("127.0.0.1", sim.port()));
        reco->setPatientId("Doe^Jane", "PID-4711");
        vexil::xray::orvex::ImagingConfig unit;
        unit.chassisKind = 1;
        unit.orvexKind = 3;
        reco->setImagingConfig(unit);
        EXPECT_EQ(reco->connect(0), VEXIL_OK);
        EXPECT_EQ(reco->init(mode, autoLayer), VEXIL_OK);
        return reco;
    }

    // A capture whose PC sends neither the centre layer nor calculation status, and previewParts
    // preview parts.
    std::unique_ptr<Reco> startQuietCapture(RecoSim& sim, int previewParts = RecoSim::Script().previewParts)
    {
        // Without the centre layer no depth layer is requested, so the capture rests in a known
        // state and the test can send messages itself. Callers wait for getCenterLayerIdx() == 4,
        // which tells that the stack of nine depth layers has been configured.
        RecoSim::Script quiet;
        quiet.sendCentre = false;
        quiet.sendCalcStatus = false;
        quiet.previewParts = previewParts;
        sim.setScript(quiet);
        return startCapture(sim);
    }

    // Messages are handled on the receive thread, so their log lines come some time after the
    // send. The capture keeps earlier lines: for a text already logged in the same test this
    // returns true at once.
    bool logged(const std::string& text, int ms = 20000)
    {
        return waitFor([&] { return cap->contains(text); }, ms);
    }
};

} // namespace

TEST_F(RecoLinkTest, MultiLayerCaptureRequestsOutwardsFromTheCentreThenTheAutoLayer)
{
    config("[HOVLAND]\nFrameRequestTTL = 1000\nThreadsCnt = 2\n");
    RecoSim sim;
    sim.pushFault(100, RecoSim::Fault::IGNORE); // the auto layer comes only on the re-request
    std::unique_ptr<Reco> reco = startCapture(sim);

    // While the auto layer is outstanding the stack is not complete, however many depth layers are.
    bool sawDepthDoneWithoutAl = false;
    ASSERT_TRUE(waitFor(
        [&] {
            // The predicate is also a probe: it notes a moment at which layers 0 to 8 are done and
            // the stack as a whole is not. The ignored first request keeps that state for about
            // 1000 ms, long against the 5 ms between polls.
            int first = -1, last = -1;
            const bool all = reco->isAllFramesCompleted();
            if (all)
                EXPECT_TRUE(reco->isAlFrameCompleted());
            else if (reco->getFrameDoneRange(first, last) == VEXIL_OK && first == 0 && last == 8)
                sawDepthDoneWithoutAl = true;
            return all;
        },
        20000));
    EXPECT_TRUE(sawDepthDoneWithoutAl);

    const std::vector<RecoMsg> rx = sim.received();
    ASSERT_GE(rx.size(), 3u);
    EXPECT_EQ(rx[0].getMsgId(), msg::MSG_INIT);
    EXPECT_EQ(sim.receivedSizes()[0], 8);
    EXPECT_EQ(rx[1].getMsgId(), msg::MSG_PATIENTID);
    EXPECT_EQ(rx[2].getMsgId(), msg::MSG_SET_LAYER_PARAMS);
    EXPECT_EQ(intArg(rx[2], msg::ARG_NO_LAYERS), 9);
    EXPECT_EQ(intArg(rx[2], msg::ARG_AL_CONFIGURED), 1);
    EXPECT_EQ(intArg(rx[2], msg::ARG_LAYER_MODE), 1);
    // Depth layers are asked for one by one at growing distance from the centre, the negative side
    // first. 0 is missing because the PC sends the centre layer unasked; 100 is the auto layer,
    // there twice because its first request was ignored.
    EXPECT_EQ(sim.requests(), (std::vector<int>{-1, 1, -2, 2, -3, 3, -4, 4, 100, 100}));

    EXPECT_EQ(statesOf(*reco), std::vector<S>(10, FramePrcState::DONE));
    EXPECT_EQ(reco->getCenterLayerIdx(), 4);
    EXPECT_EQ(reco->getAutoLayerIdx(), 9);
    EXPECT_TRUE(reco->isMultilayerMode());
    const vexil::sensor::StackStudy& stack = reco->frameStack();
    ASSERT_EQ(stack.layers.size(), 10u);
    for (int i = 0; i < 9; ++i) {
        // Stack index i holds depth i - 4, so index 0 is -4 and index 8 is 4.
        EXPECT_TRUE(samePixels(stack.layers[static_cast<std::size_t>(i)].rawImage, i - 4)) << i;
        EXPECT_FALSE(stack.layers[static_cast<std::size_t>(i)].prcImage.isEmpty()) << i;
        EXPECT_EQ(stack.layers[static_cast<std::size_t>(i)].depth.value, i - 4);
    }
    EXPECT_TRUE(samePixels(stack.layers[9].rawImage, 100));
    EXPECT_TRUE(stack.layers[9].isAutoLayer.value);
    EXPECT_EQ(stack.layers[4].rawXrayRanges, (std::vector<imgt::RangeT<int>>{imgt::RangeT<int>(2, 62)}));
    // The unit's metadata reached the study; the centre layer's exposure-quality value was computed.
    EXPECT_EQ(stack.prog.value, 1500);
    EXPECT_DOUBLE_EQ(stack.kV.value, 66.5);
    EXPECT_EQ(stack.mag.value, 128);
    reco->joinXqv();
    EXPECT_TRUE(reco->getXqv().isSet);
    // The preview holds both column segments at the right edge.
    EXPECT_EQ(reco->getPreviewColCnt(), 64);
    {
        vexil::utils::Readable<vexil::sensor::reco::PiecewisePreview> pv(reco->getPreview());
        // The first 32 columns fill 2468 to 2499 and the next 32 lie to their left from 2436, each
        // segment keeping its own column order: image column 5 is at 2473, column 37 at 2441.
        EXPECT_EQ(pv->image.at(2500 - 32 + 5, 7), RecoSim::pixel(5, 7, 0));
        EXPECT_EQ(pv->image.at(2500 - 64 + 5, 7), RecoSim::pixel(5 + 32, 7, 0));
    }

    EXPECT_EQ(reco->disconnect(), VEXIL_OK);
    EXPECT_FALSE(reco->recvWorkerForTest().isRunning());
    // disconnect can return before the simulator has read the goodbye, so its arrival is polled;
    // after that MSG_EXIT must be the last message it got.
    EXPECT_TRUE(waitFor([&] { return sim.count(msg::MSG_EXIT) == 1; }, 2000));
    EXPECT_EQ(sim.receivedIds().back(), msg::MSG_EXIT);
    EXPECT_EQ(sim.errors(), "");
    // Patient fields go out, but never into the log.
    vexil::utils::ParsedArg<char*> name;
    rx[1].getArg(msg::ARG_PATIENT_NAME, name);
    EXPECT_EQ(std::string(name.value, static_cast<std::size_t>(name.length)), "Doe^Jane");
    EXPECT_EQ(cap->text().find("Doe^Jane"), std::string::npos);
    EXPECT_EQ(cap->text().find("PID-4711"), std::string::npos);
}

TEST_F(RecoLinkTest, LayerCountSentFollowsTheLayerMode)
{
    const struct {
        LayerMode mode;
        int layers;
    } cases[] = {{LAYER_MODE_MULTI, 9}, {LAYER_MODE_MULTI_AS_SINGLE, 9}, {LAYER_MODE_SINGLE, 1}};
    for (const auto& c : cases) {
        // Declared before the Reco, so at the end of a pass the Reco is destroyed first and the
        // simulator outlives it.
        RecoSim sim;
        std::unique_ptr<Reco> reco = startCapture(sim, c.mode, false);
        ASSERT_TRUE(waitFor([&] { return reco->isAllFramesCompleted(); }, 20000)) << c.mode;
        const std::vector<RecoMsg> rx = sim.received();
        ASSERT_GE(rx.size(), 3u);
        EXPECT_EQ(intArg(rx[2], msg::ARG_NO_LAYERS), c.layers) << c.mode;
        EXPECT_EQ(intArg(rx[2], msg::ARG_LAYER_MODE), static_cast<int>(c.mode));
        EXPECT_EQ(intArg(rx[2], msg::ARG_AL_CONFIGURED), 0);
        EXPECT_EQ(reco->getAutoLayerIdx(), -1);
        // Nine layers less the unrequested centre make 8 requests; a single layer is the centre
        // itself, so nothing is requested.
        EXPECT_EQ(sim.requests().size(), c.layers == 1 ? 0u : 8u) << c.mode;
        EXPECT_EQ(reco->disconnect(), VEXIL_OK);
        EXPECT_EQ(sim.errors(), "");
    }
}

TEST_F(RecoLinkTest, InitWithoutALinkFailsAndLeavesTheLinkUninitialised)
{
    // Two ways to have no link: a port that refuses makes connect fail, while a peer that accepts
    // and then resets lets connect succeed, so that init is the first to notice.
    vexil::test::LoopbackPeer resetting;
    resetting.reset();
    resetting.start();
    struct Case {
        const char* name;
        int port;
        short connect;
    } const cases[] = {
        {"refused", vexil::test::LoopbackPeer::refusingPort(), VEXIL_RECO_CONNECT_ERROR},
        {"reset at once", resetting.port(), VEXIL_OK},
    };
    for (const Case& c : cases) {
        Reco reco(Url("127.0.0.1", c.port));
        EXPECT_EQ(reco.connect(0), c.connect) << c.name;
        // Waits until the peer has done its part, so that init meets a link already reset and not
        // one still open.
        if (c.connect == VEXIL_OK)
            resetting.join(2000);
        const short rc = reco.init(LAYER_MODE_MULTI, true);
        EXPECT_TRUE(rc == VEXIL_RECO_DISCONNECTED || rc == VEXIL_RECO_COMM_ERROR) << c.name << ": " << rc;
        EXPECT_FALSE(reco.getDataCopy().isInited) << c.name;
        EXPECT_TRUE(cap->contains("Tx failed to reco: \"MSG_INIT: 8 bytes, args: 0\", ec: ")) << c.name;
        reco.disconnect();
    }
}

// The PC keeps reporting its status meanwhile: a PC silent that long is given up as a whole (below).
TEST_F(RecoLinkTest, AnUnansweredRequestIsRepeatedTwiceThenItsLayerFails)
{
    config("[HOVLAND]\nFrameRequestTTL = 300\n");
    RecoSim sim;
    // A fault is used up by one request. Three for depth -1 cover the request and both repeats, so
    // stack index 3 fails; the single one for depth 1 costs index 5 one repeat and no more.
    for (int i = 0; i < 3; ++i)
        sim.pushFault(-1, RecoSim::Fault::IGNORE);
    sim.pushFault(1, RecoSim::Fault::IGNORE);
    std::unique_ptr<Reco> reco = startCapture(sim);
    ASSERT_TRUE(waitFor(
        [&] {
            // The status message restarts the silence clock. Its bound, three lifetimes or 900 ms,
            // is also the time layer 3 needs to run through its three requests, so without this
            // the link could close before the layer is given up.
            sim.sendMsg(RecoSim::statusMsg(0, 6, 0));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return reco->isAllFramesCompleted();
        },
        20000));

    // No other layer is asked for while one is outstanding: the three requests for -1 are over
    // before the first for 1 goes out.
    EXPECT_EQ(sim.requests(), (std::vector<int>{-1, -1, -1, 1, 1, -2, 2, -3, 3, -4, 4, 100}));
    EXPECT_EQ(cap->count("TIMEOUT for stackidx: 3. Re-requesting."), 2);
    EXPECT_EQ(cap->count("RETRIES FULL for stackidx: 3. Skipping."), 1);
    EXPECT_EQ(cap->count("TIMEOUT for stackidx: 5. Re-requesting."), 1);
    EXPECT_EQ(stateOf(*reco, 3).status, FramePrcState::FAILED);
    EXPECT_EQ(stateOf(*reco, 3).reqCnt, 3);
    EXPECT_EQ(stateOf(*reco, 5).status, FramePrcState::DONE);
    EXPECT_EQ(stateOf(*reco, 5).reqCnt, 2);
    EXPECT_EQ(reco->disconnect(), VEXIL_OK);
    EXPECT_EQ(sim.errors(), "");
}

// A PC that owes the link its answer to the set-up, the centre layer or a requested layer and sends
// nothing at all for three request lifetimes is given up: the link closes at once (no goodbye), the
// layers still to come fail, and the silent PC gets no more requests than the lifetimes asked for.
TEST_F(RecoLinkTest, APcSilentWhileAwaitedIsGivenUpAfterThreeRequestLifetimes)
{
    constexpr int kTtlMs = 500;
    constexpr long kSilenceMs = 3 * kTtlMs;
    // states and requests are what is left after the link closed. With the set-up unanswered there
    // is no stack yet, so both are empty. While the centre layer is awaited nothing has been
    // requested. In the last case only the centre, index 4, is done, and the three requests for
    // depth -1 use up the three lifetimes, so no other layer is asked for.
    const struct {
        const char* what;
        bool silentHandshake;
        bool centre; // the centre layer and the calculation status come
        std::vector<S> states;
        std::vector<int> requests;
    } cases[] = {
        {"set-up unanswered", true, false, {}, {}},
        {"centre layer awaited", false, false, std::vector<S>(10, FramePrcState::FAILED), {}},
        {"requested layer awaited", false, true,
         {S::FAILED, S::FAILED, S::FAILED, S::FAILED, S::DONE, S::FAILED, S::FAILED, S::FAILED, S::FAILED,
          S::FAILED},
         {-1, -1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config("[HOVLAND]\nThreadsCnt = 2\nFrameRequestTTL = " + std::to_string(kTtlMs) + "\n");
        RecoSim::Options opts;
        opts.faults.silentHandshake = c.silentHandshake;
        RecoSim sim(opts);
        for (int d : {-1, 1, -2, 2, -3, 3, -4, 4, 100})
            for (int i = 0; i < 3; ++i)
                sim.pushFault(d, RecoSim::Fault::IGNORE);
        RecoSim::Script sc;
        sc.sendCentre = c.centre;
        sc.sendCalcStatus = c.centre;
        sim.setScript(sc);
        // The silence counts from the set-up at the earliest, which init sends last.
        const auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<Reco> reco = startCapture(sim);
        const auto t1 = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitFor([&] { return reco->isLinkLost(); }, 20000));
        const auto t2 = std::chrono::steady_clock::now();
        // t0 lies before the silence can begin and t1 after init has returned. So the lower limit
        // is measured from t0 and the upper one from t1, with 1500 ms to spare for a loaded
        // machine.
        EXPECT_GE(t2 - t0, std::chrono::milliseconds(kSilenceMs));
        EXPECT_LT(t2 - t1, std::chrono::milliseconds(kSilenceMs + 1500));
        EXPECT_TRUE(reco->isLinkTimedOut());
        EXPECT_TRUE(cap->contains("Nothing from reco for 1500 ms while awaiting it. Closing the link."));
        EXPECT_EQ(statesOf(*reco), c.states);
        // The centre counts as failed only where a stack was configured and the centre never came:
        // it is false without a set-up answer, as no layer exists, and false where the centre
        // arrived.
        EXPECT_EQ(reco->isCenterFrameFailed(), !c.silentHandshake && !c.centre);
        EXPECT_EQ(sim.requests(), c.requests);
        EXPECT_EQ(reco->cancel(), VEXIL_RECO_DISCONNECTED);
        reco->disconnect();
        // Gives a message sent by mistake time to arrive, since a count of 0 taken at once would
        // prove little.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(sim.count(msg::MSG_CANCEL), 0);
        EXPECT_EQ(sim.count(msg::MSG_EXIT), 0);
    }
}

// Any message keeps the clock at zero, whatever the PC still owes; once nothing is awaited a silent PC
// keeps its link.
TEST_F(RecoLinkTest, AnyMessageRestartsTheSilenceBoundWhichHoldsOnlyWhileSomethingIsAwaited)
{
    config("[HOVLAND]\nThreadsCnt = 2\nFrameRequestTTL = 300\n");
    RecoSim sim;
    std::unique_ptr<Reco> reco = startQuietCapture(sim);
    ASSERT_TRUE(waitFor([&] { return reco->getCenterLayerIdx() == 4; }, 20000));
    RecoMsg log(msg::MSG_LOG_MESSAGE);
    log.addArgBin(msg::ARG_ORVEX_LOG, std::string("busy"));
    const std::string unknown = le32(12) + le32(msg::MSG_ID_COUNT) + std::string(4, '\0');
    // A message every 300 ms, by turns a log line and one of unknown id, stays well inside the
    // bound of 3 x 300 = 900 ms, though the centre layer is still owed the whole time.
    for (int i = 0; i < 12; ++i) {
        sim.sendRaw(i % 2 ? unknown : RecoSim::encode(log));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_FALSE(reco->isLinkLost()); // 3.6 s, the bound 0.9 s
    // Silent from here: the link goes once the bound has passed.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return reco->isLinkLost(); }, 20000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900 + 1500));
    EXPECT_TRUE(reco->isLinkTimedOut());
    reco->disconnect();

    // A complete stack owes nothing.
    RecoSim whole;
    reco = startCapture(whole);
    ASSERT_TRUE(waitFor([&] { return reco->isAllFramesCompleted(); }, 20000));
    // More than twice the 900 ms bound, so a clock still running would have closed the link by
    // now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_FALSE(reco->isLinkLost());
    EXPECT_TRUE(reco->recvWorkerForTest().isRunning());
    EXPECT_EQ(reco->disconnect(), VEXIL_OK);
    EXPECT_EQ(whole.errors(), "");
}

// A PC that computes fewer layers than asked for announces only those. Once it has sent them it owes
// nothing: its silence does not close the link. After the silence bound the layers it never announced
// are given up without an error, and the stack completes.
TEST_F(RecoLinkTest, LayersThePcNeverAnnouncedAreNotAwaited)
{
    config("[HOVLAND]\nThreadsCnt = 2\nFrameRequestTTL = 300\n");
    RecoSim sim;
    RecoSim::Script five;
    five.layers = 5;
    sim.setScript(five);
    const auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<Reco> reco = startCapture(sim);
    ASSERT_TRUE(waitFor([&] { return reco->isCenterFrameCompleted() && reco->isAlFrameCompleted(); }, 20000));
    // Four depth layers are still open at this point, yet nothing is awaited: a layer beside the
    // centre counts as owed only once the PC has announced it.
    EXPECT_FALSE(reco->isAwaitingPc());

    ASSERT_TRUE(logged("Reco announced no more layers for 900 ms, 4 layer(s) not computed."));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_TRUE(reco->isAllFramesCompleted());
    EXPECT_FALSE(reco->hasUnannouncedLayers());
    // Six entries: five depth layers with the centre at 2, and the auto layer at 5. The four
    // failed ones are the four of the log text.
    EXPECT_EQ(statesOf(*reco), (std::vector<S>{S::FAILED, S::FAILED, S::DONE, S::FAILED, S::FAILED, S::DONE}));
    EXPECT_FALSE(reco->isLinkLost());
    EXPECT_FALSE(reco->isLinkTimedOut());
    EXPECT_TRUE(reco->recvWorkerForTest().isRunning());
    EXPECT_FALSE(cap->contains("Nothing from reco"));
    EXPECT_FALSE(cap->contains("Reco link lost"));
    // The unannounced layers were never asked for; the auto layer is the one request.
    EXPECT_EQ(sim.requests(), std::vector<int>{100});
    EXPECT_EQ(reco->cancel(), VEXIL_OK);
    EXPECT_EQ(reco->disconnect(), VEXIL_OK);
    EXPECT_TRUE(waitFor([&] { return sim.count(msg::MSG_EXIT) == 1; }, 2000));
    EXPECT_EQ(sim.errors(), "");
}

TEST_F(RecoLinkTest, BadImagesLeaveTheLayerRequestedUntilItsRepeatedRequest)
{
    // The setting decides about an image that names another layer than the awaited one. An image
    // of wrong length is refused either way.
    for (const bool checkDisabled : {false, true}) {
        config(std::string("[HOVLAND]\nFrameRequestTTL = 300\nDisableDownloadedLayerNumberCheck = ") +
               (checkDisabled ? "1" : "0") + "\n");
        RecoSim sim;
        sim.pushFault(-1, RecoSim::Fault::WRONG_LENGTH);
        sim.pushFault(-2, RecoSim::Fault::WRONG_LAYER); // layer -3 comes instead
        std::unique_ptr<Reco> reco = startCapture(sim);
        ASSERT_TRUE(waitFor([&] { return reco->isAllFramesCompleted(); }, 20000)) << checkDisabled;

        // 64 x 48 pixels of 2 bytes are 6144; the simulator sends 2 bytes too few.
        EXPECT_TRUE(cap->contains("Imagedata size in msg invalid: 6142 bytes for image of: 64 x 48 = 6144 bytes."));
        EXPECT_EQ(stateOf(*reco, 3).reqCnt, 2);
        const vexil::sensor::StackStudy& stack = reco->frameStack();
        EXPECT_TRUE(samePixels(stack.layers[3].rawImage, -1));
        if (checkDisabled) {
            // Taken as the layer waited for, whatever it says it is.
            EXPECT_TRUE(cap->contains("Faking correct reply of layer numbers."));
            EXPECT_EQ(stateOf(*reco, 2).reqCnt, 1);
            EXPECT_TRUE(samePixels(stack.layers[2].rawImage, -3));
        } else {
            // Depth -3 is stack index 1 and depth -2 index 2, the first numbers of the two pairs.
            // The image is dropped and the second request brings the right one, hence reqCnt 2.
            EXPECT_TRUE(cap->contains("StackIdx[2]: Got unexpected layer: (1,4), expecting: (2,4), which gets "
                                      "re-requested on timeout."));
            EXPECT_EQ(stateOf(*reco, 2).reqCnt, 2);
            EXPECT_TRUE(samePixels(stack.layers[2].rawImage, -2));
        }
        EXPECT_EQ(reco->disconnect(), VEXIL_OK);
        EXPECT_EQ(sim.errors(), "");
    }
}

TEST_F(RecoLinkTest, TheLargestBodyIsReceivedAndAMessageOfUnknownIdIsPassedOver)
{
    // Keeps the lengths alone, as the largest text runs to more than 12 MB.
    struct Listener : vexil::LogListener {
        void logContent(const char*, int len) override { lengths.push_back(len); }
        std::vector<int> lengths;
    };
    auto listener = std::make_shared<Listener>();
    RecoSim sim;
    std::unique_ptr<Reco> reco = startQuietCapture(sim, 0);
    reco->setOrvexLogListener(listener);
    ASSERT_TRUE(waitFor([&] { return reco->getCenterLayerIdx() == 4; }, 20000));

    RecoMsg largest(msg::MSG_LOG_MESSAGE);
    // The body limit includes the argument header, so the text has to be 12 bytes shorter than
    // kMaxMsgBodyBytes. getMsgSize adds the frame header of 8.
    largest.addArgBin(msg::ARG_ORVEX_LOG, std::string(vexil::sensor::reco::kMaxMsgBodyBytes - 12, 'x'));
    ASSERT_EQ(largest.getMsgSize(), 8 + vexil::sensor::reco::kMaxMsgBodyBytes);
    const std::string unknown = le32(20) + le32(msg::MSG_ID_COUNT) + std::string(12, '\x7f');
    RecoMsg small(msg::MSG_LOG_MESSAGE);
    small.addArgBin(msg::ARG_ORVEX_LOG, std::string("abc"));
    // Sent as one block, so the receiver has to find the message borders by the lengths. If it
    // skipped the unknown message by a wrong count, the small one behind it would not be
    // recognised.
    sim.sendRaw(RecoSim::encode(largest) + unknown + RecoSim::encode(small));

    ASSERT_TRUE(waitFor([&] { return listener->lengths.size() == 2; }, 20000));
    EXPECT_EQ(listener->lengths, (std::vector<int>{vexil::sensor::reco::kMaxMsgBodyBytes - 12, 3}));
    EXPECT_TRUE(cap->contains("Dropped reco msg of unknown id: " + std::to_string(msg::MSG_ID_COUNT) + ", 20 bytes."));
    EXPECT_FALSE(reco->isLinkLost());
    EXPECT_EQ(reco->disconnect(), VEXIL_OK);
}

// Bytes that break the protocol close the link at once: the receive thread ends, every layer still to
// come is given up and nothing more is sent on the link. Init on the same link object after it has
// connected again starts a new receiver, and that capture completes.
TEST_F(RecoLinkTest, ABrokenStreamClosesTheLinkAndTheNextCaptureWorks)
{
    RecoMsg log(msg::MSG_LOG_MESSAGE);
    log.addArgBin(msg::ARG_ORVEX_LOG, std::string("abcdefg"));
    // Lengths count the header, so the body is length - 8: one byte over the limit gives 12740001,
    // and 7 gives -1. The message cut by three bytes starts with 00 06 00 00, read as a length of
    // 1536, of which no more than 24 bytes come. The stalled body is owed 92 bytes and gets 50;
    // the stalled header has 3 of its 8.
    struct Case {
        const char* name;
        std::string bytes;
        int idleMs;
        const char* logs;
    } const cases[] = {
        {"a length beyond the largest body", le32(8 + vexil::sensor::reco::kMaxMsgBodyBytes + 1) + le32(msg::MSG_LOG_MESSAGE),
         3000, "Insane count of bytes to download: 12740001 bytes more, msgId: 6. Closing the link."},
        {"a length below the header", le32(7) + le32(msg::MSG_STATUS), 3000,
         "Insane count of bytes to download: -1 bytes more, msgId: 7. Closing the link."},
        {"joined in the middle of a message", RecoSim::encode(log).substr(3), 3000, "Closing the link."},
        {"a body that stalls", le32(100) + le32(msg::MSG_STATUS) + std::string(50, '\0'), 300,
         "Failed to receive msgId: 7, msgLen: 100, ec: "},
        {"a header that stalls", le32(100).substr(0, 3), 300, "Stream stalled after 3 header bytes. Closing the link."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seam::RecoTiming t;
        // The two stall cases shorten the limit, so that they need not wait the full 3 s.
        t.recvIdleMs = c.idleMs;
        seam::setRecoTiming(t);
        RecoSim sim;
        std::unique_ptr<Reco> reco = startQuietCapture(sim, 0);
        ASSERT_TRUE(waitFor([&] { return reco->getCenterLayerIdx() == 4; }, 20000));
        // Taken before the broken bytes go out, so that a goodbye sent because of them would show
        // as a difference.
        const int exits = sim.count(msg::MSG_EXIT);
        sim.sendRaw(c.bytes);
        ASSERT_TRUE(waitFor([&] { return !reco->recvWorkerForTest().isRunning(); }, 20000));
        EXPECT_TRUE(cap->contains(c.logs));
        EXPECT_TRUE(reco->isLinkLost());
        EXPECT_TRUE(reco->isCenterFrameFailed());
        EXPECT_EQ(statesOf(*reco), std::vector<S>(10, FramePrcState::FAILED));
        const short sent = reco->send(RecoMsg(msg::MSG_CANCEL));
        EXPECT_TRUE(sent == VEXIL_RECO_DISCONNECTED || sent == VEXIL_RECO_COMM_ERROR) << sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(sim.count(msg::MSG_CANCEL), 0);
        EXPECT_EQ(sim.count(msg::MSG_EXIT), exits);

        // The same link object captures again.
        seam::resetRecoTiming();
        // The quiet script would leave the second capture without its centre layer, and a
        // shortened limit could cut it off, so both are back at their defaults before connect.
        sim.setScript(RecoSim::Script());
        ASSERT_EQ(reco->connect(0), VEXIL_OK);
        ASSERT_EQ(reco->init(LAYER_MODE_MULTI, true), VEXIL_OK);
        EXPECT_TRUE(reco->recvWorkerForTest().isRunning());
        EXPECT_FALSE(reco->isLinkLost());
        EXPECT_TRUE(waitFor([&] { return reco->isAllFramesCompleted(); }, 20000));
        EXPECT_EQ(statesOf(*reco), std::vector<S>(10, FramePrcState::DONE));
        EXPECT_EQ(reco->disconnect(), VEXIL_OK);
        EXPECT_EQ(sim.errors(), "");
    }
}

TEST_F(RecoLinkTest, MalformedMessagesAreLoggedAndLeaveTheStackAlone)
{
    RecoSim sim;
    sim.pushFault(-1, RecoSim::Fault::IGNORE); // layer 3 stays requested (time-to-live 10 s)
    std::unique_ptr<Reco> reco = startQuietCapture(sim);
    ASSERT_TRUE(waitFor([&] { return reco->getCenterLayerIdx() == 4; }, 20000));

    auto params = [](int layers) {
        RecoMsg m(msg::MSG_SET_LAYER_PARAMS);
        m.addArgInt(msg::ARG_NO_LAYERS, layers);
        return m;
    };
    // While the centre layer is awaited the stack may be configured again, but only with an odd count.
    sim.sendMsg(params(4));
    ASSERT_TRUE(logged("Only odd number of layers supported! Requested: 4."));
    // 65 is odd and so passes the check that refused 4; it fails on the maximum instead.
    sim.sendMsg(params(65)); // more than a study file holds
    ASSERT_TRUE(logged("Too many layers requested: 65, at most: 63."));
    EXPECT_EQ(reco->frameStack().layers.size(), 10u);
    EXPECT_EQ(statesOf(*reco).size(), 10u);

    RecoMsg calc(msg::MSG_CALC_STATUS);
    calc.addArgInt(msg::ARG_SMALLEST_INDEX, -4);
    calc.addArgInt(msg::ARG_LARGEST_INDEX, 4);
    // The centre layer and the announced range -4 to 4 are now sent by hand, which sets off the
    // requests. The one for depth -1 goes unanswered, so index 3 is in REQ for the cases below.
    sim.sendMsg(RecoSim::layerMsg(64, 48, 0, 0));
    sim.sendMsg(calc);
    ASSERT_TRUE(waitFor(
        [&] { return stateOf(*reco, 3).status == FramePrcState::REQ && reco->isCenterFrameCompleted(); }, 20000));
    const std::vector<S> before = statesOf(*reco);

    RecoMsg noData(msg::MSG_FINAL_IMG_DATA);
    noData.addArgInt(msg::ARG_ALL_DATA, 1);
    noData.addArgInt(msg::ARG_WIDTH, 4);
    noData.addArgInt(msg::ARG_HEIGHT, 4);
    // Built for depth -1, the layer awaited, so that it is the size and not the layer number that
    // is refused. The width is then changed in place while the 4 x 4 x 2 = 32 data bytes stay.
    RecoMsg zeroWidth = RecoSim::layerMsg(4, 4, -1, 0);
    zeroWidth.findArg(msg::ARG_WIDTH, 0)->value.i = 0;

    struct Case {
        const char* name;
        std::string bytes;
        const char* logs;
    } const cases[] = {
        {"configured after a request", RecoSim::encode(params(9)), "Cannot configure as already requested a frame."},
        {"image without data", RecoSim::encode(noData), "No image data in msg."},
        {"image of width 0", RecoSim::encode(zeroWidth),
         "Imagedata size in msg invalid: 32 bytes for image of: 0 x 4 = 0 bytes."},
    };
    for (const Case& c : cases) {
        sim.sendRaw(c.bytes);
        EXPECT_TRUE(logged(c.logs)) << c.name;
    }
    EXPECT_EQ(statesOf(*reco), before);
    EXPECT_EQ(reco->frameStack().layers.size(), 10u);
    EXPECT_TRUE(reco->frameStack().layers[3].rawImage.isEmpty());

    // Once nothing is waited for, an image is dropped.
    reco->resetStackInfo();
    sim.sendMsg(RecoSim::layerMsg(4, 4, 0, 0));
    EXPECT_TRUE(logged("Got frame while expecting none -> DROPPING IT."));
    EXPECT_EQ(reco->disconnect(), VEXIL_OK);

    // Configuring before init is refused.
    Reco idle;
    EXPECT_NE(vexil::test::exceptionText([&] { idle.configureFrames(params(9)); }).find("Object not yet initialized!"),
              std::string::npos);
}

TEST_F(RecoLinkTest, PreviewPartsAreCheckedClippedAndPlaced)
{
    RecoSim sim;
    std::unique_ptr<Reco> reco = startQuietCapture(sim, 0);
    ASSERT_TRUE(waitFor([&] { return reco->getCenterLayerIdx() == 4; }, 20000));

    // ARG_ALL_DATA 0 tells a part from a whole image. Pixels are the low bytes of value, so 70000
    // needs 4 bytes per pixel to survive.
    auto part = [](int w, int h, int offset, int bytesPerPixel, int value) {
        RecoMsg m(msg::MSG_FRAME_IMG_DATA);
        m.addArgInt(msg::ARG_ALL_DATA, 0);
        m.addArgInt(msg::ARG_OFFSET, offset);
        m.addArgInt(msg::ARG_WIDTH, w);
        m.addArgInt(msg::ARG_HEIGHT, h);
        std::string px;
        for (long long i = 0; i < static_cast<long long>(w) * h; ++i)
            px += le32(value).substr(0, static_cast<std::size_t>(bytesPerPixel));
        m.addArgBin(msg::ARG_IMG_DATA, px);
        return RecoSim::encode(m);
    };
    // colCnt and height are the state after the case, and the cases share one preview, so their
    // order matters. The first four are refused and leave 0 columns and 1274 rows. The others have
    // offset 10, 12 and 13, the distance of their left edge from the right border, which becomes
    // the column count.
    struct Case {
        const char* name;
        std::string bytes;
        const char* logs;
        int colCnt;
        int height;
    } const cases[] = {
        {"negative offset", part(8, 4, -1, 2, 9), "Invalid preview image part: w: 8, offset: -1, preview.w: 2500.", 0,
         1274},
        {"offset at the width", part(8, 4, 2500, 2, 9), "Got preview offset: 2500, current w: 2500 -> dropped.", 0,
         1274},
        {"three bytes a pixel", part(4, 6, 10, 3, 9), "Unexpected pixelsize of preview: 3, datalen: 72, wh: (4,6).", 0,
         1274},
        {"no width", part(0, 6, 10, 2, 9), "Unexpected pixelsize of preview: 0, datalen: 0, wh: (0,6).", 0, 1274},
        {"32-bit part", part(10, 4, 10, 4, 70000), nullptr, 10, 1274},
        {"taller part", part(2, 1300, 12, 2, 7), nullptr, 12, 1300},
        {"part beyond the height limit", part(1, 5000, 13, 2, 7),
         "Preview srcRoi heigth: 5000 over target h: 4096, cropping.", 13, 4096},
    };
    for (const Case& c : cases) {
        // A count, because the capture keeps earlier lines; the wait below is for a new one.
        const int before = c.logs ? cap->count(c.logs) : 0;
        sim.sendRaw(c.bytes);
        if (c.logs) {
            EXPECT_TRUE(waitFor([&] { return cap->count(c.logs) > before; }, 20000)) << c.name;
        }
        ASSERT_TRUE(waitFor([&] { return reco->getPreviewColCnt() == c.colCnt; }, 20000)) << c.name;
        vexil::utils::Readable<vexil::sensor::reco::PiecewisePreview> pv(reco->getPreview());
        EXPECT_EQ(pv->image.h(), c.height) << c.name;
        EXPECT_EQ(pv->image.w(), 2500) << c.name;
    }
    vexil::utils::Readable<vexil::sensor::reco::PiecewisePreview> pv(reco->getPreview());
    EXPECT_EQ(pv->image.at(2490, 0), 65535); // 70000 held at 16 bits
    EXPECT_EQ(pv->accu.at(2490, 0), 70000);
    // 2500 - 12 = 2488, in the last row of the 1300-row part, still there after the preview grew
    // to 4096 rows.
    EXPECT_EQ(pv->image.at(2488, 1299), 7);
}

TEST_F(RecoLinkTest, AutofocusImageIsAnsweredWithTheFocalLayerAndItsPicture)
{
    RecoSim sim;
    RecoSim::Script af;
    af.autofocus = 1;
    af.width = 400;
    af.height = 200;
    af.sendCalcStatus = false;
    sim.setScript(af);
    std::unique_ptr<Reco> reco = startCapture(sim, LAYER_MODE_MULTI, false);
    ASSERT_TRUE(waitFor([&] { return !sim.autofocusAnswers().empty(); }, 20000));
    EXPECT_TRUE(waitFor([&] { return stateOf(*reco, 4).status == FramePrcState::DONE; }, 20000));
    EXPECT_TRUE(reco->isAutofocusImage());

    const RecoMsg answer = sim.autofocusAnswers().front();
    // Magnification 128 of the metadata: 1.28 / 0.254 pixels per millimetre; the centred 32 mm band
    // (161 pixels) is scaled to 65 pixels both ways.
    const double ppm = 1.28 / 0.254;
    const int band = static_cast<int>(32 * ppm);
    // 32 x 5.039 = 161.3 is cut to 161, and 200 x 65 / 161 = 80.7 rounds to 81 rows.
    const int h = static_cast<int>(std::lround(200.0 * 65 / band));
    EXPECT_EQ(intArg(answer, msg::ARG_WIDTH), 65);
    EXPECT_EQ(intArg(answer, msg::ARG_HEIGHT), h);
    const int layer = intArg(answer, msg::ARG_AUTOFOCUS_POSITION);
    EXPECT_GE(layer, -12);
    EXPECT_LE(layer, 10);
    vexil::utils::ParsedArg<double> scaled;
    answer.getArg(msg::ARG_PIXELS_PER_MM, scaled);
    // Scaling changes the resolution along with the size: 5.039 x 65 / 161 is about 2.03 pixels
    // per millimetre.
    EXPECT_NEAR(scaled.value, ppm * 65 / band, 1e-9);
    vexil::utils::ParsedArg<char*> pixels;
    answer.getArg(msg::ARG_IMG_DATA, pixels);
    // One byte a pixel: 65 x 81 = 5265.
    EXPECT_EQ(pixels.length, 65 * h);
    EXPECT_TRUE(cap->contains("Autofocus Done"));
    EXPECT_EQ(reco->disconnect(), VEXIL_OK);
    EXPECT_EQ(sim.errors(), "");
}

TEST_F(RecoLinkTest, ALostLinkEndsTheReceiveThreadAndNothingMoreIsSent)
{
    RecoSim sim;
    std::unique_ptr<Reco> reco = startCapture(sim);
    // The stack has to be complete before the link is dropped: layers still open would be marked
    // FAILED by the loss.
    ASSERT_TRUE(waitFor([&] { return reco->isAllFramesCompleted(); }, 20000));
    sim.dropLink();
    ASSERT_TRUE(logged("Reco receive disconnected unexpected. Dropping 0 bytes."));
    EXPECT_TRUE(waitFor([&] { return !reco->recvWorkerForTest().isRunning(); }, 20000));
    EXPECT_TRUE(reco->isLinkLost());
    // Layers complete before the loss stay as they are.
    EXPECT_EQ(statesOf(*reco), std::vector<S>(10, FramePrcState::DONE));
    EXPECT_EQ(reco->cancel(), VEXIL_RECO_DISCONNECTED);
    // cancel gives up before it tries to send, so no transmit failure is logged.
    EXPECT_FALSE(cap->contains("Tx failed to reco: \"MSG_CANCEL"));
    reco->disconnect();
}

TEST_F(RecoLinkTest, DisconnectEndsABlockedReceiveAtOnce)
{
    seam::RecoTiming slow; // the real 3 s pause: disconnect must not wait for it
    seam::setRecoTiming(slow);
    RecoSim sim;
    std::unique_ptr<Reco> reco = startQuietCapture(sim);
    ASSERT_TRUE(waitFor([&] { return reco->getCenterLayerIdx() == 4; }, 20000));
    // Half a message: the receive thread waits inside its body.
    sim.sendRaw(le32(1000) + le32(msg::MSG_STATUS) + std::string(100, '\0'));
    // Lets the receive thread read the header and settle in the wait for the rest: 1000 bytes are
    // stated and 108 come, so 892 are still missing when disconnect is called.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(reco->disconnect(), VEXIL_OK);
    // 500 ms is far below the 3 s limit, so the receive must have been broken off and not have run
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_FALSE(reco->recvWorkerForTest().isRunning());
}
