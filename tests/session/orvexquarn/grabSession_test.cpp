// The flat-panel capture's context: its options, poll periods and codes, and whole captures against
// the simulated unit and panel, ended by the devices, a cancel or the owner's stop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/VhException.h"
#include "core/errcodes.h"
#include "imgt/io/io.h"
#include "sensor/quarn/quarn.h"
#include "session/orvexquarn/grabSession.h"
#include "session/orvexquarn/grabSessionTestSeam.h"
#include "session/orvexquarn/quarnSessionFixture.h"
#include "support/CephCapturePeers.h"
#include "support/Elapsed.h"
#include "support/ExceptionText.h"
#include "xray/orvex/orvex.h"

using namespace vexil;
using namespace vexil::session;
using vexil::session::orvexquarn::GrabSession;
using vexil::test::CephCapturePeers;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using vexil::test::msSince;

// A capture context over an unconnected unit link and panel.
class GrabSessionTest : public vexil::test::QuarnSessionTest {
protected:
    void SetUp() override
    {
        QuarnSessionTest::SetUp();
        make();
    }
    void TearDown() override
    {
        gs.reset();
        quarn.reset();
        orvex.reset();
        QuarnSessionTest::TearDown();
    }
    void make()
    {
        gs.reset();
        quarn = std::make_unique<sensor::quarn::Quarn>();
        orvex = std::make_unique<xray::orvex::Orvex>();
        gs = std::make_unique<GrabSession>(*orvex, *quarn);
    }

    std::unique_ptr<xray::orvex::Orvex> orvex;
    std::unique_ptr<sensor::quarn::Quarn> quarn;
    std::unique_ptr<GrabSession> gs;
};

TEST_F(GrabSessionTest, OptionsInStandby)
{
    const struct {
        int option;
        double value;
        const char* text;
        short rc;
        int type;
        const char* log;
    } cases[] = {
        {50016, 1.0, "", 1, 1, "Grabsessiontype: BEAMCHK set."},
        {50016, 1.6, "", 1, 2, "Grabsessiontype: FLATFIELD set."},
        {50016, 0.4, "", 39, 0, "Unexpected parameter value: 0."},
        {50016, 3.0, "", 39, 0, "Unexpected parameter value: 3."},
        {50017, 7.0, "", 1, 0, ""},
        {50030, 0.0, "", 39, 0, ""},
        {50031, 3.4, "", 1, 0, "Orvex cycle count set: 3."},
        {50099, 1.0, "", 39, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.option) + " " + std::to_string(c.value));
        make();
        EXPECT_EQ(gs->setConfigOption(c.option, c.value, c.text), c.rc);
        EXPECT_EQ(gs->getGrabType(), c.type);
        if (*c.log) {
            EXPECT_TRUE(cap->contains(c.log));
        }
    }
    EXPECT_EQ(gs->getCycleCount(), 1);
    EXPECT_EQ(gs->setConfigOption(50031, 3.4, ""), 1);
    EXPECT_EQ(gs->getCycleCount(), 3);
    EXPECT_EQ(gs->setConfigOption(50030, 0, "cali 2 1"), 1);
    EXPECT_EQ(gs->getCalibConf(), "cali 2 1");
}

TEST_F(GrabSessionTest, PollPeriodsCodesAndStatesByKind)
{
    for (int s = GSS_STANDBY; s <= GSS_END_ABORTED; ++s) {
        const auto e = static_cast<GrabSessionState>(s);
        EXPECT_EQ(gs->getXrayPollStateMs(e), s == GSS_EXPOSURE ? 500 : 1000) << s;
        EXPECT_EQ(gs->getSensorPollStateMs(e), s == GSS_EXPOSURE || (s >= 13 && s <= 16) ? 500 : 1000) << s;
    }
    for (int bad : {0, 21}) {
        const std::string text =
            vexil::test::exceptionText([&] { gs->getXrayPollStateMs(static_cast<GrabSessionState>(bad)); });
        EXPECT_NE(text.find("Unexpected state: " + std::to_string(bad) + "."), std::string::npos) << text;
        EXPECT_THROW(gs->getSensorPollStateMs(static_cast<GrabSessionState>(bad)), VhException);
    }

    const int unitErrors[][2] = {{101, 308}, {102, 315}, {182, 314}, {184, 316}, {189, 307}, {290, 317}, {7, 309}};
    for (const auto& e : unitErrors) {
        gs->setErrXray(e[0]);
        EXPECT_EQ(gs->getErr(), e[1]) << e[0];
    }

    // An END chosen by an abort is the END the capture ends in, kept once.
    std::unique_ptr<State> fresh(gs->makeStateEnd(GSS_END_OK));
    EXPECT_EQ(fresh->getExactState(), GSS_END_OK);
    State* aborted = gs->makeStateEnd(GSS_END_ABORTED);
    gs->setEndState(aborted);
    EXPECT_EQ(gs->makeStateEnd(GSS_END_OK), aborted);
    gs->setEndState(aborted);

    std::unique_ptr<State> exposure(gs->makeStateExposure());
    EXPECT_EQ(exposure->cancel(), -1);
    ASSERT_EQ(gs->setConfigOption(50016, 1, ""), 1);
    exposure.reset(gs->makeStateExposure());
    EXPECT_EQ(exposure->cancel(), 0);

    // Nothing runs: a cancel changes nothing, a download of an unknown kind is refused.
    EXPECT_EQ(gs->cancel(), 1);
    EXPECT_EQ(gs->getMainState(), GSS_STANDBY);
    EXPECT_TRUE(cap->contains("Image capture cancel requested, already in state: 'STANDBY'."));
    gs->join();
}

// Both devices served on loopback; the unit link connected and reserved as the ceph factory hands it
// over; polls every 10 ms.
class GrabSessionLive : public GrabSessionTest {
protected:
    void SetUp() override
    {
        vexil::test::QuarnSessionTest::SetUp();
        peers.start();
        setIni(peers.quarnIni(moreIni));
        orvexquarn::seam::setGrabPollMs(10);
        quarn = std::make_unique<sensor::quarn::Quarn>();
        orvex = std::make_unique<xray::orvex::Orvex>();
        orvex->setPassword(CephCapturePeers::kPassword);
        ASSERT_EQ(orvex->connect(peers.unitUrl()), 1);
        ASSERT_EQ(orvex->reserve(), 1);
        gs = std::make_unique<GrabSession>(*orvex, *quarn);
    }
    void TearDown() override
    {
        peers.stopPlaying();
        gs.reset();
        quarn.reset();
        orvex.reset();
        orvexquarn::seam::resetGrabPollMs();
        vexil::test::QuarnSessionTest::TearDown();
    }
    void play(CephCapturePeers::Script script)
    {
        peers.play([this] { return static_cast<int>(gs->getExactState()); }, std::move(script));
    }
    // Ends the last case's capture and its peers' play, the unit ready again; a link that the capture's
    // stop closed is connected and reserved again.
    void startOver()
    {
        peers.stopPlaying();
        gs.reset();
        peers.unit.setUnitState(2);
        if (!orvex->getConnected()) {
            ASSERT_EQ(orvex->connect(peers.unitUrl()), 1) << "the library's log:\n" << cap->text();
            ASSERT_EQ(orvex->reserve(), 1) << "the library's log:\n" << cap->text();
        }
    }
    bool waitEnd(int ms = 15000)
    {
        return CephCapturePeers::waitFor([this] { return gs->getMainState() == GSS_END; }, ms);
    }
    std::vector<std::string> savedFrameFiles() const
    {
        std::vector<std::string> out;
        for (const std::string& m : cap->messages())
            if (m.rfind("Saved: ", 0) == 0)
                out.push_back(m.substr(7, m.size() - 8));
        return out;
    }

    std::string moreIni;
    CephCapturePeers peers;
};

TEST_F(GrabSessionLive, RawCaptureThroughBothDevices)
{
    peers.setMetadata();
    ASSERT_EQ(gs->setConfigOption(50031, 4, ""), 1);
    ASSERT_EQ(gs->start(false, false), 1);
    EXPECT_EQ(gs->start(false, false), 101);
    EXPECT_TRUE(cap->contains("Image capture not started, it is already non-null."));

    // The host cancels during the exposure: refused, the capture goes on.
    short cancelled = 0;
    CephCapturePeers::Script script = peers.ordinaryCapture();
    auto expose = script[GSS_EXPOSURE];
    script[GSS_EXPOSURE] = [&, expose] {
        cancelled = gs->cancel();
        expose();
    };
    play(script);
    ASSERT_TRUE(CephCapturePeers::waitFor([&] { return gs->getMainState() != GSS_STANDBY; }, 2000));
    EXPECT_EQ(gs->setConfigOption(50031, 2, ""), 37);
    EXPECT_TRUE(cap->contains("Cannot set config option 50031: 2.000000, state: "));
    ASSERT_TRUE(waitEnd());
    gs->join();

    EXPECT_EQ(cancelled, 112);
    EXPECT_TRUE(cap->contains("Image capture cancel requested: DISABLED in current state: EXPOSURE."));
    EXPECT_EQ(gs->getExactState(), GSS_END_OK);
    EXPECT_EQ(gs->getErr(), 1);
    EXPECT_EQ(peers.panel.sq(), 4);
    EXPECT_EQ(peers.panel.errors(), "");
    // The raw exposed frame is the result.
    ASSERT_TRUE(gs->isImgCalReady());
    ASSERT_TRUE(gs->isImgPrcReady());
    EXPECT_FALSE(gs->isImgPreCalReady());
    const auto exposed = quarn->getFrameExp();
    EXPECT_EQ(quarn->getImgPrc().at(10, 10), exposed->image.at(10, 10));
    EXPECT_EQ(quarn->getImgCal().at(63, 47), exposed->image.at(63, 47));
    EXPECT_EQ(quarn->getMaxFrameIdx(), 2);
    // The unit was released for the capture and left at the end.
    EXPECT_EQ(peers.unit.count("zrxu"), 1);
    EXPECT_EQ(peers.unit.count("qarn"), 1);
    EXPECT_EQ(peers.unit.count("exit"), 1);
    EXPECT_FALSE(orvex->getConnected());
    EXPECT_TRUE(cap->contains("Capture process done, last state: END_OK."));

    // The frame stack of the capture, once.
    const std::vector<std::string> saved = savedFrameFiles();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(std::regex_match(saved[0], std::regex(images() + "[0-9]{10}_66kV_8mA_13500ms_QUARN_framestack\\.tif")))
        << saved[0];
    int pages = 0;
    ASSERT_EQ(imgt::io::loadPageCount(saved[0], pages), imgt::io::Ok);
    EXPECT_EQ(pages, 3);
}

TEST_F(GrabSessionLive, UnitErrorAbortsTheCapture)
{
    ASSERT_EQ(gs->start(false, false), 1);
    play({{GSS_WAITREADY, [this] { peers.unit.setUnitState(3, 290); }}});
    ASSERT_TRUE(waitEnd());
    gs->join();
    EXPECT_EQ(gs->getExactState(), GSS_END_ABORTED);
    EXPECT_EQ(gs->getErr(), 317);
    EXPECT_EQ(peers.unit.count("exit"), 1);
}

class GrabSessionTimeout : public GrabSessionLive {
protected:
    void SetUp() override
    {
        moreIni = "nextFrameTimeoutMs = 300\n";
        GrabSessionLive::SetUp();
    }
};

// The panel takes no further frame after the exposure: the capture records 710, keeps the frame files
// (saved when the wait runs out and again at the end of the download, under one name) and still makes
// its image.
TEST_F(GrabSessionTimeout, NextFrameTimeoutKeepsTheFramesAndTheImage)
{
    peers.setMetadata();
    ASSERT_EQ(gs->start(false, false), 1);
    CephCapturePeers::Script script = peers.ordinaryCapture();
    script[GSS_EXPOSURE] = [this] { peers.unit.setUnitState(5); };
    play(script);
    ASSERT_TRUE(waitEnd());
    gs->join();
    EXPECT_EQ(gs->getExactState(), GSS_END_OK);
    EXPECT_EQ(gs->getErr(), 710);
    EXPECT_TRUE(cap->contains("No next frame until timeout trigged."));
    EXPECT_TRUE(cap->contains("Entering state: FINALIZE_IMAGE_PREPRC."));
    EXPECT_TRUE(gs->isImgPrcReady());
    const std::vector<std::string> saved = savedFrameFiles();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0], saved[1]);
    EXPECT_TRUE(std::regex_match(saved[0], std::regex(images() + "[0-9]{10}_66kV_8mA_13500ms_QUARN_framestack\\.tif")))
        << saved[0];
    EXPECT_TRUE(fs::exists(saved[0]));
}

TEST_F(GrabSessionLive, FlatFieldExposureTakesACancel)
{
    ASSERT_EQ(gs->setConfigOption(50016, 2, ""), 1);
    ASSERT_EQ(gs->start(false, false), 1);
    short cancelled = 0;
    play({{GSS_WAITREADY, [this] { peers.unit.setUnitState(3); }},
          {GSS_READY, [this] { peers.unit.setUnitState(4); }},
          {GSS_EXPOSURE, [&] { cancelled = gs->cancel(); }}});
    ASSERT_TRUE(waitEnd());
    gs->join();
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(gs->getExactState(), GSS_END_CANCELLED);
    EXPECT_EQ(gs->getErr(), 1);
    EXPECT_EQ(peers.unit.count("exit"), 1);
}

// The owner's stop ends the capture at once wherever it is: before the thread has prepared anything
// (the unit names the panel only late, so that the panel is never connected), in the pause while the
// unit is not ready to name the panel, and during the exposure (whose image is then lost). What the
// stop must not wait for (that late answer, the capture's pauses) lasts far longer than the stop bound
// of a loaded machine: a stop that waited is seen however busy the machine is.
TEST_F(GrabSessionLive, StopEndsTheCaptureAtOnce)
{
    const struct {
        const char* where;
        bool wrongMode;
        int atState;
        bool panelConnected;
        bool lost;
    } cases[] = {
        {"at the start", false, 0, false, false},
        {"while the unit is not ready", true, GSS_INIT, false, false},
        {"during the exposure", false, GSS_EXPOSURE, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        // The last case's stop closed the unit's link: closed whole once the capture was joined,
        // whichever of its exchanges the stop met, and the unit serves the next connection at once.
        ASSERT_NO_FATAL_FAILURE(startOver());
        quarn = std::make_unique<sensor::quarn::Quarn>();
        gs = std::make_unique<GrabSession>(*orvex, *quarn);
        const int longMs = 5 * static_cast<int>(vexil::test::kStopBoundMs);
        vexil::sim::OrvexSim::Reply named = vexil::sim::OrvexSim::Reply::text("ok sensorip=127.0.0.1 \r\n");
        if (c.atState == 0)
            named.delayMs = longMs;
        if (c.wrongMode)
            peers.unit.set("qarn", vexil::sim::OrvexSim::Reply::text("wrong mode\r\n"));
        else
            peers.unit.set("qarn", named);
        const int connections = peers.panel.connections();
        const int asked = peers.unit.count("qarn");
        const int lostBefore = cap->count("the exposure is lost");

        std::atomic<bool> there{c.atState == 0};
        ASSERT_EQ(gs->start(false, false), 1);
        CephCapturePeers::Script script = peers.ordinaryCapture();
        script[GSS_EXPOSURE] = [&] { there = true; };
        if (c.atState == GSS_INIT)
            script[GSS_INIT] = [&] {
                CephCapturePeers::waitFor([&] { return peers.unit.count("qarn") > asked; }, 2000);
                there = true;
            };
        play(script);
        ASSERT_TRUE(CephCapturePeers::waitFor([&] { return there.load(); }, 10000));
        orvexquarn::seam::setGrabPollMs(longMs);
        const auto t0 = Clock::now();
        gs->stop();
        gs->join();
        EXPECT_LT(msSince(t0), vexil::test::kStopBoundMs);
        orvexquarn::seam::setGrabPollMs(10);
        EXPECT_EQ(gs->getExactState(), GSS_END_CANCELLED);
        EXPECT_EQ(gs->getErr(), 1);
        EXPECT_EQ(peers.panel.connections() > connections, c.panelConnected);
        EXPECT_EQ(cap->count("the exposure is lost") - lostBefore, c.lost ? 1 : 0);
        peers.unit.setUnitState(2);
        peers.panel.pushStatus({3, 1});
    }
}

// The unit closed the link it was reserved on since the selection (it restarted): the capture's first
// exchange finds it closed and the link is opened and reserved again, once. A unit that answers then
// serves the capture; one that keeps silent ends it with the login's reply limit, never asked again;
// a stop meanwhile ends it at once, whatever that silence would last.
TEST_F(GrabSessionLive, LinkClosedSinceTheSelectionIsOpenedAgainOnce)
{
    using vexil::sim::OrvexSim;
    const struct {
        const char* what;
        bool silent;
        bool stop;
        GrabSessionState end;
        short err;
    } cases[] = {
        {"back", false, false, GSS_END_OK, VEXIL_OK},
        {"silent once back", true, false, GSS_END_ABORTED, VEXIL_XRAY_COMM_ERROR},
        {"stopped while opening it again", true, true, GSS_END_CANCELLED, VEXIL_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(startOver());
        peers.panel.pushStatus({3, 1});
        quarn = std::make_unique<sensor::quarn::Quarn>();
        gs = std::make_unique<GrabSession>(*orvex, *quarn);
        peers.setMetadata();
        peers.unit.push("zrxu", OrvexSim::Reply::closeNow());
        if (c.silent) {
            OrvexSim::Reply late = OrvexSim::Reply::silence();
            // The stop must not wait for this: far longer than the loaded machine's stop bound.
            late.delayMs = 5 * static_cast<int>(vexil::test::kStopBoundMs);
            peers.unit.push("", late);
        }
        const int connections = peers.unit.connections();
        const int logins = peers.unit.count("");
        const int unlocks = peers.unit.count("zrxu");
        const int exits = peers.unit.count("exit");
        const int found = cap->count("Orvex closed the link since the selection, err: 406");
        const int reopened = cap->count("Link to orvex open again.");

        ASSERT_EQ(gs->start(false, false), 1);
        play(peers.ordinaryCapture());
        if (c.stop) {
            ASSERT_TRUE(CephCapturePeers::waitFor([&] { return peers.unit.count("") > logins; }, 10000));
            const auto t0 = Clock::now();
            gs->stop();
            gs->join();
            EXPECT_LT(msSince(t0), vexil::test::kStopBoundMs);
        } else {
            ASSERT_TRUE(waitEnd());
            gs->join();
        }
        EXPECT_EQ(gs->getExactState(), c.end) << cap->text();
        EXPECT_EQ(gs->getErr(), c.err);
        EXPECT_EQ(peers.unit.connections(), connections + 1);
        EXPECT_EQ(peers.unit.count("zrxu") - unlocks, c.silent ? 1 : 2);
        EXPECT_EQ(cap->count("Orvex closed the link since the selection, err: 406") - found, 1);
        EXPECT_EQ(cap->count("Link to orvex open again.") - reopened, c.silent ? 0 : 1);
        if (c.end == GSS_END_OK) {
            EXPECT_TRUE(gs->isImgPrcReady());
            EXPECT_EQ(peers.unit.count("exit") - exits, 1);
        }
    }
}

class GrabSessionCalFiles : public GrabSessionLive {
protected:
    void SetUp() override
    {
        moreIni = "doCalFiles = 1\n";
        GrabSessionLive::SetUp();
    }
};

// A flat-field capture that makes the panel's maps: written, read back, and the exposure corrected
// with them is the result; no preprocessing.
TEST_F(GrabSessionCalFiles, CaptureMakesTheMaps)
{
    ASSERT_EQ(gs->start(true, false), 1);
    play(peers.ordinaryCapture());
    ASSERT_TRUE(waitEnd());
    gs->join();
    EXPECT_EQ(gs->getExactState(), GSS_END_OK);
    EXPECT_EQ(gs->getErr(), 1);
    for (const char* m : {"offsetmap", "flatmap", "badmap"})
        EXPECT_TRUE(fs::exists(calib() + "QuarnQS0001_" + m + ".tif")) << m;
    EXPECT_TRUE(cap->contains("Cal files made."));
    EXPECT_TRUE(cap->contains("Calibration files made."));
    ASSERT_TRUE(gs->isImgPrcReady());
    EXPECT_EQ(quarn->getImgPrc().at(20, 20), quarn->getImgCal().at(20, 20));
    EXPECT_FALSE(cap->contains("Failed to preprocess"));
}

} // namespace
