// The live layer-stack capture against the simulated reconstruction PC: its states, refusals, ends by
// failure, cancel and shutdown, the layer wait and the exposure after an autofocus exposure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/errcodes.h"
#include "imgt/imageT2.h"
#include "reco/recoSim.h"
#include "sensor/reco/reco.h"
#include "sensor/reco/recoTestSeam.h"
#include "session/recohovland/grabSys.h"
#include "session/recohovland/recoHovlandTestSeam.h"
#include "session/recohovland/stackSysFixture.h"
#include "support/Elapsed.h"
#include "xray/orvex/imagingConfig.h"

using namespace vexil;
using vexil::session::recohovland::BaseSys;
using vexil::session::recohovland::GrabSys;
using vexil::sim::RecoSim;
namespace msg = vexil::sensor::reco::msg;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vexil::test::msSince;
using vexil::test::waitFor;

RecoSim::Script script()
{
    RecoSim::Script s;
    s.metadata = RecoSim::maskedMetadata();
    return s;
}

// A gate a held state waits at before doing its own work.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release()
    {
        {
            std::lock_guard<std::mutex> l(m);
            open = true;
        }
        cv.notify_all();
    }
    void pass()
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(10), [this] { return open; });
    }
};

class HeldNull : public GrabSys::NullState {
public:
    HeldNull(GrabSys& sys, Gate& gate) : NullState(sys), gate(gate) {}
    GrabSys::BaseState* run() override
    {
        gate.pass();
        return NullState::run();
    }
    Gate& gate;
};

class HeldInit : public GrabSys::InitState {
public:
    HeldInit(GrabSys& sys, Gate& gate) : InitState(sys), gate(gate) {}
    GrabSys::BaseState* run() override
    {
        gate.pass();
        return InitState::run();
    }
    Gate& gate;
};

// Holds the control thread in NULL or INIT until the gate opens.
class HeldSys : public GrabSys {
public:
    HeldSys(const tcp::Url& url, Gate& gate, bool inInit)
        : GrabSys(18, url, inInit ? nullptr : new HeldNull(*this, gate)), gate(gate), inInit(inInit)
    {
    }
    BaseState* makeInitState() override
    {
        return inInit ? new HeldInit(*this, gate) : GrabSys::makeInitState();
    }
    Gate& gate;
    bool inInit;
};

class GrabSysTest : public vexil::test::StackSysTest {
protected:
    void SetUp() override
    {
        StackSysTest::SetUp();
        configure("[HOVLAND]\nThreadsCnt = 2\nFrameRequestTTL = 300\n");
        session::recohovland::seam::GrabTiming gt;
        gt.processPollMs = 10;
        gt.inputPollMs = 10;
        gt.layerWaitMs = 300;
        gt.layerPollMs = 5;
        session::recohovland::seam::setGrabTiming(gt);
    }
    void TearDown() override
    {
        session::recohovland::seam::resetGrabTiming();
        sensor::reco::seam::resetRecoTiming();
        StackSysTest::TearDown();
    }

    static void prepare(GrabSys& sys)
    {
        xray::orvex::ImagingConfig unit;
        unit.chassisKind = 1;
        sys.setImagingConfig(unit);
        sys.setCryptedPatientId("Doe^Jane", "PID-4711");
    }
    std::unique_ptr<GrabSys> makeSys(const RecoSim& sim)
    {
        auto sys = std::make_unique<GrabSys>(18, tcp::Url("127.0.0.1", sim.port()));
        prepare(*sys);
        return sys;
    }
    static bool ended(GrabSys& sys) { return waitFor([&] { return sys.stateName() == "END"; }, 20000); }
    static short status(GrabSys& sys)
    {
        int p = 0;
        return sys.getStatus(p);
    }
    int filesEndingWith(const std::string& tail) const
    {
        int n = 0;
        for (const auto& e : fs::directory_iterator(images)) {
            const std::string name = e.path().filename().string();
            n += name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        }
        return n;
    }
};

} // namespace

// NULL, INIT, PROCESS, DISCONNECT, END for a multi-layer capture: once the centre layer is done the
// host's stop is refused with 9 and the capture runs on to every layer, then leaves its stack file.
TEST_F(GrabSysTest, MultiLayerCaptureRunsToEveryLayer)
{
    RecoSim sim;
    sim.setScript(script());
    sim.pushFault(4, RecoSim::Fault::IGNORE); // the outermost layer comes only when asked again
    sim.start();
    GrabSys sys(18, tcp::Url("127.0.0.1", sim.port()));
    prepare(sys);
    sys.setDouble(700, 1);

    EXPECT_EQ(status(sys), VEXIL_GRAB_NOT_READY);
    EXPECT_FALSE(sys.isCaptureUnderWay());
    int first = -1, last = -1;
    EXPECT_EQ(sys.getDoneRangeStackIdx(first, last), VEXIL_NOT_AVAILABLE);
    ASSERT_EQ(sys.start(), VEXIL_OK);
    EXPECT_TRUE(sys.isCaptureUnderWay());
    std::set<short> seen;
    ASSERT_TRUE(waitFor(
        [&] {
            seen.insert(status(sys));
            return status(sys) == VEXIL_OK;
        },
        20000));
    EXPECT_EQ(sys.stateName(), "PROCESS");
    // The image is given: the host no longer waits for it, and a start cannot begin a capture. It
    // changes nothing: the capture goes on to every layer below.
    EXPECT_FALSE(sys.isCaptureUnderWay());
    EXPECT_EQ(sys.start(), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(sys.stateName(), "PROCESS");
    EXPECT_EQ(status(sys), VEXIL_OK);
    EXPECT_EQ(sys.stop(), VEXIL_GRAB_DONE);
    EXPECT_TRUE(cap->contains("Issued 'finish_grabbing' in state: PROCESS."));
    for (short s : seen)
        EXPECT_TRUE(s == VEXIL_GRAB_NOT_READY || s == VEXIL_GRAB_BUSY || s == VEXIL_OK) << s;

    ASSERT_TRUE(ended(sys));
    EXPECT_EQ(sys.getFinalOutcome(), BaseSys::OUTCOME_COMPLETED);
    EXPECT_EQ(sys.getFinalErrCode(), VEXIL_OK);
    EXPECT_EQ(sys.getDoneRangeStackIdx(first, last), VEXIL_OK);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 8);
    EXPECT_EQ(sys.getCenterLayerIdx(), 4);
    EXPECT_EQ(sys.getAutoLayerIdx(), 9);
    EXPECT_EQ(sys.getFinalLayerIdx(), 9);
    EXPECT_EQ(sim.requests(), (std::vector<int>{-1, 1, -2, 2, -3, 3, -4, 4, 4, 100}));
    EXPECT_EQ(cap->count("Tx to reco: \"MSG_CANCEL"), 1);
    EXPECT_EQ(cap->count("Tx to reco: \"MSG_EXIT"), 1);
    EXPECT_EQ(filesEndingWith("_66kV_8mA_13500ms_HOVLAND.tif"), 1);
    EXPECT_EQ(filesEndingWith("_66kV_8mA_13500ms_HOVLAND.dat"), 1);
    EXPECT_EQ(sim.errors(), "");
    EXPECT_EQ(sim.connections(), 1);
    EXPECT_EQ(sim.captures(), 1);

    // END refuses a new capture and tells a completed one by 9.
    EXPECT_EQ(sys.start(), VEXIL_NOT_AVAILABLE);
    EXPECT_FALSE(sys.isCaptureUnderWay());
    EXPECT_EQ(sys.stop(), VEXIL_GRAB_DONE);
    EXPECT_EQ(status(sys), VEXIL_OK);
    // The final layer goes out, not the preview.
    imgt::ImageT2<unsigned short> out(64, 48);
    EXPECT_EQ(sys.getImage(BaseSys::TargetImage(out), 1, {0, 0}), VEXIL_OK);
    EXPECT_TRUE(cap->contains("Final layer = AL, idx: 9."));
}

TEST_F(GrabSysTest, StartAndStopBeforeTheCaptureRuns)
{
    RecoSim sim;
    sim.setScript(script());
    sim.start();
    const struct {
        const char* what;
        bool inInit;
    } cases[] = {{"NULL", false}, {"INIT", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Gate gate;
        auto sys = std::make_unique<HeldSys>(tcp::Url("127.0.0.1", sim.port()), gate, c.inInit);
        ASSERT_EQ(sys->start(), VEXIL_OK);
        if (c.inInit) {
            ASSERT_TRUE(waitFor([&] { return sys->stateName() == "INIT"; }, 2000));
            EXPECT_EQ(sys->start(), VEXIL_NOT_AVAILABLE);
        } else {
            EXPECT_EQ(sys->stateName(), "NULL/started");
            EXPECT_EQ(sys->start(), VEXIL_OPERATION_FAILED);
            EXPECT_TRUE(cap->contains("State has already been created a thread."));
        }
        // The refused start leaves the started capture the host's.
        EXPECT_TRUE(sys->isCaptureUnderWay());
        EXPECT_EQ(status(*sys), VEXIL_GRAB_NOT_READY);
        EXPECT_EQ(sys->stop(), VEXIL_OK);
        gate.release();
        ASSERT_TRUE(ended(*sys));
        EXPECT_EQ(sys->getFinalOutcome(), BaseSys::OUTCOME_CANCELLED);
        EXPECT_EQ(sys->getFinalErrCode(), VEXIL_GRAB_CANCELLED);
        EXPECT_EQ(status(*sys), VEXIL_GRAB_CANCELLED);
        EXPECT_EQ(sim.connections(), 0); // no connect after the stop
    }
}

// Every failure ends the capture with outcome 3 and its own code, which END reports as the status: a
// capture without its image never shows 1.
TEST_F(GrabSysTest, FailuresEndTheCaptureWithTheirCode)
{
    const struct {
        const char* what;
        std::function<void(RecoSim&)> setUp;
        short code;
    } cases[] = {
        {"multiview needs multi-layer", [&](RecoSim& s) { s.sendMsg(RecoSim::errorMsg(msg::ARG_PRX_ERROR_CODE, -10)); },
         VEXIL_XRAY_MULTIVIEW_REQUIRES_MULTILAYER},
        {"exposure switch", [&](RecoSim& s) { s.sendMsg(RecoSim::errorMsg(msg::ARG_PRX_ERROR_CODE, 101)); },
         VEXIL_XRAY_INTERRUPTED_SWITCH},
        {"unlisted unit error", [&](RecoSim& s) { s.sendMsg(RecoSim::errorMsg(msg::ARG_PRX_ERROR_CODE, 555)); },
         VEXIL_XRAY_ERROR_MESSAGE},
        {"not calibrated",
         [&](RecoSim& s) { s.sendMsg(RecoSim::errorMsg(msg::ARG_ERROR_CODE, msg::ERR_SENSOR_NOT_CALIBRATED)); },
         VEXIL_RECO_SENSOR_NOT_CALIBRATED},
        {"sensor missing",
         [](RecoSim& s) {
             RecoSim::Script sc = script();
             sc.senStatus = 1;
             s.setScript(sc);
         },
         VEXIL_RECO_SENSOR_NOT_PRESENT},
        {"nobody listening", [](RecoSim& s) { s.stop(); }, VEXIL_RECO_CONNECT_ERROR},
        {"PC lost before the centre layer",
         [](RecoSim& s) {
             RecoSim::Script sc = script();
             sc.sendCentre = false;
             sc.sendCalcStatus = false;
             sc.closeBeforeCentre = true;
             s.setScript(sc);
         },
         VEXIL_RECO_DISCONNECTED},
        {"PC lost before it configured the stack",
         [](RecoSim& s) {
             s.setScript(script());
             s.sendRaw(RecoSim::encode(RecoSim::statusMsg(0, 6, 0)));
             s.dropLink();
         },
         VEXIL_RECO_DISCONNECTED},
        {"PC silent before the centre layer past three request lifetimes (0.9 s)",
         [](RecoSim& s) {
             RecoSim::Script sc = script();
             sc.sendCentre = false;
             sc.sendCalcStatus = false;
             s.setScript(sc);
         },
         VEXIL_RECO_NEXTFRAME_TIMEOUT},
        {"garbage before the centre layer",
         [](RecoSim& s) {
             RecoSim::Script sc = script();
             sc.sendCentre = false;
             s.setScript(sc);
             s.sendRaw(std::string(16, '\x7f'));
         },
         VEXIL_RECO_DISCONNECTED},
        {"images folder missing", [this](RecoSim&) { fs::remove_all(images); }, VEXIL_FILE_IMAGEDIR_CLEANUP_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(images);
        RecoSim sim;
        sim.setScript(script());
        sim.start();
        c.setUp(sim);
        auto sys = makeSys(sim);
        ASSERT_EQ(sys->start(), VEXIL_OK);
        ASSERT_TRUE(ended(*sys));
        EXPECT_EQ(sys->getFinalOutcome(), BaseSys::OUTCOME_FAILED);
        EXPECT_EQ(sys->getFinalErrCode(), c.code);
        EXPECT_EQ(status(*sys), c.code);
        EXPECT_EQ(sys->stop(), VEXIL_OK); // not a completed capture
        EXPECT_EQ(sys->start(), VEXIL_NOT_AVAILABLE);
        EXPECT_FALSE(sys->isCaptureUnderWay());
        EXPECT_EQ(sys->stateName(), "END");
        // Whatever layers came before the failure, none is handed out.
        int slices = -1, osError = -1;
        EXPECT_EQ(sys->saveLayer(file("failed.tif"), 4, 100, 4, -1, slices, osError), VEXIL_NO_IMAGE_DATA);
        EXPECT_FALSE(fs::exists(file("failed.tif")));
    }
}

// A cancel before the centre layer ends the capture as cancelled (111), the status saying so at once.
TEST_F(GrabSysTest, CancelBeforeTheCentreLayer)
{
    const struct {
        int recoStatus;
        short shown;
    } cases[] = {{3, VEXIL_GRAB_NOT_READY}, {6, VEXIL_GRAB_BUSY}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recoStatus);
        configure("[HOVLAND]\nThreadsCnt = 2\n");
        RecoSim sim;
        RecoSim::Script sc = script();
        sc.recoStatus = c.recoStatus;
        sc.sendCentre = false;
        sim.setScript(sc);
        sim.start();
        auto sys = makeSys(sim);
        ASSERT_EQ(sys->start(), VEXIL_OK);
        ASSERT_TRUE(waitFor([&] { return sys->stateName() == "PROCESS" && status(*sys) == c.shown; }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(status(*sys), c.shown);
        // A start before the capture's image answers 1 and leaves the running capture as it is.
        EXPECT_EQ(sys->start(), VEXIL_OK);
        EXPECT_EQ(sys->stateName(), "PROCESS");
        EXPECT_EQ(status(*sys), c.shown);
        EXPECT_TRUE(sys->isCaptureUnderWay());
        EXPECT_EQ(sim.connections(), 1);
        EXPECT_EQ(sys->stop(), VEXIL_OK);
        std::set<short> after;
        ASSERT_TRUE(waitFor(
            [&] {
                after.insert(status(*sys));
                return sys->stateName() == "END";
            },
            5000));
        after.erase(VEXIL_GRAB_CANCELLED);
        EXPECT_TRUE(after.empty() || after == std::set<short>{c.shown});
        EXPECT_EQ(status(*sys), VEXIL_GRAB_CANCELLED);
        EXPECT_EQ(sys->getFinalOutcome(), BaseSys::OUTCOME_CANCELLED);
        EXPECT_EQ(sys->getFinalErrCode(), VEXIL_GRAB_CANCELLED);
        EXPECT_TRUE(cap->contains("PROCESS: User cancelled, stopping."));
        // The link is cancelled and closed with its own messages (the sim may see a reset first).
        EXPECT_EQ(cap->count("Tx to reco: \"MSG_CANCEL"), 1);
        EXPECT_EQ(cap->count("Tx to reco: \"MSG_EXIT"), 1);
        EXPECT_EQ(filesEndingWith(".tif"), 0);
    }
}

// Shutdown, destruction and a reset never wait for the layers: the control thread ends at once and
// the lost exposure is logged.
TEST_F(GrabSysTest, ShutdownEndsARunningCaptureAtOnce)
{
    // The link computes the centre layer's exposure-quality value in one piece once that layer is in,
    // and closing the link waits for it; what is timed here is ending the capture itself.
    const std::string ini = "[HOVLAND]\nThreadsCnt = 2\nFrameRequestTTL = 60000\n[PREPRC]\nCalculateXqvEnabled = 0\n";
    configure(ini);
    const struct {
        const char* what;
        std::function<void(std::unique_ptr<GrabSys>&)> end;
    } cases[] = {
        {"shutdown", [](std::unique_ptr<GrabSys>& s) { s->shutdown(); }},
        {"destruction", [](std::unique_ptr<GrabSys>& s) { s.reset(); }},
        {"reset", [](std::unique_ptr<GrabSys>& s) { s->reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecoSim sim;
        sim.setScript(script());
        sim.pushFault(-1, RecoSim::Fault::IGNORE); // the first layer after the centre never comes
        sim.start();
        auto sys = makeSys(sim);
        sys->setDouble(700, 1);
        ASSERT_EQ(sys->start(), VEXIL_OK);
        ASSERT_TRUE(waitFor([&] { return status(*sys) == VEXIL_OK; }, 10000));
        const int lostBefore = cap->count("the exposure is lost");
        const auto t0 = Clock::now();
        c.end(sys);
        // The stop bound of a loaded machine; the layer it must not wait for has a minute to come.
        EXPECT_LT(msSince(t0), vexil::test::kStopBoundMs);
        EXPECT_EQ(cap->count("the exposure is lost"), lostBefore + 1);
        if (sys) {
            const std::string state = sys->stateName();
            EXPECT_TRUE(state == "END" || state == "NULL") << state;
        }
        EXPECT_EQ(cap->count("Tx to reco: \"MSG_EXIT"), 1);
        configure(ini);
    }
}

// A PC lost once the centre layer is done: the layers still to come are given up at once (no wait for
// each request's time-to-live), and the capture completes with them failed. A PC that falls silent
// there is lost once three request lifetimes have passed without a message, not layer after layer.
TEST_F(GrabSysTest, APcLostAfterTheCentreLayerGivesUpTheRest)
{
    const struct {
        const char* what;
        int ttlMs;
        bool drop; // the link is closed; else the PC answers no request
        std::vector<int> requests;
    } cases[] = {{"link closed", 60000, true, {-1}}, {"silent", 300, false, {-1, -1, -1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure("[HOVLAND]\nThreadsCnt = 2\nFrameRequestTTL = " + std::to_string(c.ttlMs) + "\n");
        RecoSim sim;
        sim.setScript(script());
        for (int d : {-1, 1, -2, 2, -3, 3, -4, 4, 100})
            for (int i = 0; i < 3; ++i)
                sim.pushFault(d, RecoSim::Fault::IGNORE); // no layer after the centre comes
        sim.start();
        auto sys = makeSys(sim);
        sys->setDouble(700, 1);
        ASSERT_EQ(sys->start(), VEXIL_OK);
        ASSERT_TRUE(waitFor([&] { return status(*sys) == VEXIL_OK && sim.requests().size() == 1; }, 20000));
        if (c.drop)
            sim.dropLink();
        ASSERT_TRUE(ended(*sys));
        EXPECT_EQ(sys->getFinalOutcome(), BaseSys::OUTCOME_COMPLETED);
        EXPECT_EQ(status(*sys), VEXIL_OK);
        EXPECT_EQ(sys->prepareForSaveStackIdx(4), VEXIL_OK);
        EXPECT_TRUE(sys->reco().isFrameCompleted(3));
        int slices = 0, osError = 0;
        EXPECT_EQ(sys->saveLayer(file("layer3.tif"), 4, 100, 3, -1, slices, osError), VEXIL_NO_IMAGE_DATA);
        EXPECT_FALSE(fs::exists(file("layer3.tif")));
        EXPECT_EQ(sys->saveLayer(file("layer4.tif"), 4, 100, 4, -1, slices, osError), VEXIL_OK);
        EXPECT_EQ(cap->count("Reco link lost, 9 layer(s) given up."), 1);
        EXPECT_EQ(sim.requests(), c.requests);
        fs::remove(file("layer4.tif"));
    }
}

TEST_F(GrabSysTest, WaitingForALayer)
{
    configure("[HOVLAND]\nThreadsCnt = 2\nFrameRequestTTL = 60000\n"); // the PC stays quiet here
    RecoSim sim;
    RecoSim::Script sc = script();
    sc.sendCentre = false;
    sim.setScript(sc);
    sim.start();
    auto sys = makeSys(sim);
    ASSERT_EQ(sys->start(), VEXIL_OK);
    ASSERT_TRUE(waitFor([&] { return status(*sys) == VEXIL_GRAB_BUSY && sys->reco().getPreviewColCnt() == 64; }, 5000));

    // Before the centre layer: no range, the preview goes out, a layer wait ends after its time.
    int first = -1, last = -1;
    EXPECT_EQ(sys->getDoneRangeStackIdx(first, last), VEXIL_NOT_AVAILABLE);
    imgt::ImageT2<unsigned short> out(32, 48);
    ASSERT_EQ(sys->getImage(BaseSys::TargetImage(out), 1, {0, 0}), VEXIL_OK);
    EXPECT_EQ(out.at(31, 7), RecoSim::pixel(31, 7, 0)); // the preview's right edge
    EXPECT_EQ(out.at(0, 7), RecoSim::pixel(0, 7, 0));
    const auto t0 = Clock::now();
    EXPECT_EQ(sys->prepareForSaveStackIdx(0), VEXIL_NO_IMAGE_DATA);
    EXPECT_GE(msSince(t0), 250);
    EXPECT_TRUE(cap->contains("Failed to complete requested layer 0 before timeout."));

    // Once the capture has ended the wait ends at once.
    sys->stop();
    ASSERT_TRUE(ended(*sys));
    const auto t1 = Clock::now();
    EXPECT_EQ(sys->prepareForSaveStackIdx(0), VEXIL_NO_IMAGE_DATA);
    EXPECT_LT(msSince(t1), 50);
}

// After an autofocus exposure a reset readies the system for the next exposure, which processes
// its layers on a fresh link.
TEST_F(GrabSysTest, AutofocusExposureThenTheNextOne)
{
    configure("[HOVLAND]\nThreadsCnt = 2\nSingleAutolayer = 0\n");
    RecoSim sim;
    RecoSim::Script af = script();
    af.autofocus = 1;
    af.width = 400;
    af.height = 200;
    af.sendCalcStatus = false;
    sim.setScript(af);
    sim.start();
    auto sys = makeSys(sim);
    ASSERT_EQ(sys->start(), VEXIL_OK);
    ASSERT_TRUE(ended(*sys));
    EXPECT_TRUE(sys->isAutofocusImage());
    EXPECT_EQ(sys->getFinalOutcome(), BaseSys::OUTCOME_COMPLETED);
    EXPECT_EQ(sys->reprcFileTag(), std::string("AUTOFOCUS"));
    EXPECT_EQ(filesEndingWith("_AUTOFOCUS.tif"), 1);
    imgt::Size size;
    int resolution = 0;
    EXPECT_EQ(sys->inquireImage(size, resolution), VEXIL_OK);
    EXPECT_EQ(resolution, 254);

    sys->reset();
    EXPECT_EQ(sys->stateName(), "NULL");
    EXPECT_FALSE(sys->isAutofocusImage());
    EXPECT_EQ(sys->getFinalOutcome(), BaseSys::OUTCOME_NONE);
    sim.setScript(script());
    ASSERT_EQ(sys->start(), VEXIL_OK);
    ASSERT_TRUE(ended(*sys));
    EXPECT_EQ(sys->getFinalOutcome(), BaseSys::OUTCOME_COMPLETED);
    EXPECT_TRUE(sys->reco().isFrameCompleted(0));
    EXPECT_FALSE(sys->reco().frameStack().layers.at(0).prcImage.isEmpty());
    EXPECT_EQ(filesEndingWith("_HOVLAND.tif"), 1);
}
