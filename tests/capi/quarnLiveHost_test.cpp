// A host driving a live cephalometric capture and the flat panel's firmware upload through the C
// interface, against the simulated X-ray unit and panel together. A ceph factory of the test's own
// connects and reserves the unit and hands the link to the live session, as the unit factory does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Vexil.h"
#include "core/vexilTestSeam.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "sensor/quarn/quarn.h"
#include "session/factoryIF.h"
#include "session/orvexquarn/grabSessionTestSeam.h"
#include "session/orvexquarn/orvexQuarnSession.h"
#include "session/orvexquarn/orvexQuarnUpgrader.h"
#include "session/orvexquarn/orvexQuarnUpgraderTestSeam.h"
#include "session/sessionFactoriesTestSeam.h"
#include "support/CaptureEnd.h"
#include "support/CephCapturePeers.h"
#include "support/DataRoot.h"
#include "support/Elapsed.h"
#include "support/QuarnChainIni.h"
#include "xray/orvex/orvex.h"

using namespace vexil;
using vexil::session::orvexquarn::OrvexQuarnSession;
using vexil::session::orvexquarn::OrvexQuarnUpgrader;
using vexil::test::CephCapturePeers;
using vexil::test::readFile;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using U16 = unsigned short;

// The simulated panel, the calibration maps and the host's buffers all use this size, so an
// unbinned frame is 600 x 600 = 360000 pixels.
constexpr int kW = 600;
constexpr int kH = 600;

using vexil::test::msSince;

// Only makeSession opens a link to the unit. The upgrade path works from the address passed to it
// and does not use m_unit.
class LiveCephFactory : public session::FactoryIF {
public:
    explicit LiveCephFactory(const tcp::Url& unit) : m_unit(unit) {}
    void setPatientName(const std::string&, const std::string&) override {}
    // Reports the configured state at once without contacting the unit, so an absent unit shows up
    // only at selection, when makeSession tries to connect.
    void inquireDevices(bool) override { factoringState(session::FS_CONFIGURED); }
    int devType() const override { return 2; }
    const char* name() const override { return "Varnholt Orvex Ceph"; }
    session::SessionIF* makeSession(short& code) override
    {
        auto* orvex = new xray::orvex::Orvex();
        orvex->setPassword(CephCapturePeers::kPassword);
        // The reservation is attempted only on a link that connected. If either step fails, the
        // object is deleted here because no session has been built yet to take it over.
        if (orvex->connect(m_unit) != 1 || orvex->reserve() != 1) {
            delete orvex;
            code = VEXIL_XRAY_NOT_PRESENT;
            return nullptr;
        }
        code = VEXIL_OK;
        return new OrvexQuarnSession(orvex);
    }
    session::SessionIF* makeUpgradeSession(const DeviceInfo& info, const std::string& address, int,
                                           const std::string&) const override
    {
        // A null answer means the device cannot be upgraded here. The upload test first passes
        // sensor type 2 and expects VEXIL_DEVICE_NOT_SELECTED, then passes 3 and gets its session.
        if (info.devType != 1 || info.sensorType != 3)
            return nullptr;
        auto* u = new OrvexQuarnUpgrader(address, "");
        // A 1 ms pause between chunks keeps the upload well inside the 10 s that waitWord allows.
        u->setChunkIntervalMs(1);
        return u;
    }

private:
    tcp::Url m_unit;
};

class QuarnLiveHost : public vexil::test::DataRootTest {
protected:
    // The panel's size is set before the peers start, while their ini text and the unit's address
    // are read only after it. The factory builder and the shortened timings are in place before a
    // test initialises the library.
    void SetUp() override
    {
        DataRootTest::SetUp();
        // Created up front because images() iterates over /Images, which throws when the folder
        // does not exist, and writeMaps() saves into /Calib.
        for (const char* d : {"/Images", "/Calib", "/Temp"})
            fs::create_directories(R + d);
        peers.panel.setPanelSize(kW, kH);
        peers.start();
        // The whole panel, whose pattern wraps: an image with edges for the preprocessing.
        peers.setMetadata(83, 83);
        writeIni(std::string(vexil::test::kQuarnChainIni) + peers.quarnIni());
        // Captured by value below, since the builder runs after SetUp has returned.
        const tcp::Url unit = peers.unitUrl();
        session::seam::setFactoryBuilder(
            [unit](std::vector<session::FactoryIF*>& t) { t.push_back(new LiveCephFactory(unit)); });
        // The poll interval and the upgrader's timing are settings shared by the whole process,
        // not by this fixture, so TearDown has to put them back or later tests would inherit them.
        session::orvexquarn::seam::setGrabPollMs(10);
        session::orvexquarn::seam::setQuarnUpgraderTiming({5, 5, 10});
    }
    // Playing stops first because the state reader handed to the peers holds a raw pointer into
    // the live session, which must not be read once that session is gone.
    void TearDown() override
    {
        peers.stopPlaying();
        DataRootTest::TearDown();
        session::seam::resetFactoryBuilder();
        session::orvexquarn::seam::resetGrabPollMs();
        session::orvexquarn::seam::resetQuarnUpgraderTiming();
    }

    // Initialises, enquires and selects in that order, and stops at the first step that fails,
    // returning its code. The test factory is the only one installed, so its device is number 1.
    short selectLive()
    {
        short rc = initialize();
        if (rc == VEXIL_OK)
            rc = VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return rc != VEXIL_OK ? rc : VEXIL_select_device(1);
    }
    // Gives null when no session is current or when it is of another type, such as an upgrade
    // session. play() and pollToTheEnd() dereference the result directly, so they need a
    // successful selectLive() first.
    static OrvexQuarnSession* live() { return dynamic_cast<OrvexQuarnSession*>(capiseam::currentSession()); }
    // The capture's exact state, read beside the host's calls.
    void play(CephCapturePeers::Script script)
    {
        // The pointer is taken once and stays in the reader. Call stopPlaying() before anything
        // that can replace or drop this session.
        session::orvexquarn::GrabSession* gs = &live()->grabSession();
        peers.play([gs] { return static_cast<int>(gs->getExactState()); }, std::move(script));
    }
    // Polls the status until the capture's end (its code); every answer fits the state the capture was
    // in.
    std::set<short> pollToTheEnd()
    {
        std::set<short> seen;
        const auto t0 = Clock::now();
        session::orvexquarn::GrabSession& gs = live()->grabSession();
        for (;;) {
            // The state is read on both sides of the status call because the capture moves on by
            // itself. If it changed in between, either 7 or 8 could be right, so the answer is
            // checked only when both reads agree.
            const int before = gs.getExactState();
            short p = -1;
            const short rc = VEXIL_get_device_status(&p);
            const int after = gs.getExactState();
            seen.insert(rc);
            if (before == after && before <= session::GSS_DISCONNECT) {
                // States up to GSS_WAITREADY must answer 7 (not ready), and later ones up to
                // GSS_DISCONNECT must answer 8 (busy). End states lie outside this check and are
                // left to the caller.
                const short want = before <= session::GSS_WAITREADY ? 7 : 8;
                EXPECT_EQ(rc, want) << "state " << before;
            }
            // Any code other than the two "in progress" ones ends the loop. After 20 s it gives
            // up, and the set then lacks an end code, so the callers' expectations on it fail.
            if ((rc != VEXIL_GRAB_NOT_READY && rc != VEXIL_GRAB_BUSY) || msSince(t0) > 20000)
                return seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The panel's maps in the calibration directory: no offset, an even flat, no bad pixel.
    void writeMaps()
    {
        // The file names carry serial QS0001, the same one the host later reads back from the
        // panel. An ASSERT that fails here leaves only this helper, not the calling test.
        const std::string dir = R + "/Calib";
        imgt::ImageT2<U16> offset(kW, kH, imgt::InitValue<U16>(0, true));
        imgt::ImageT2<U16> flat(kW, kH, imgt::InitValue<U16>(1000, true));
        imgt::ImageT2<unsigned char> bad(kW, kH, imgt::InitValue<unsigned char>(0, true));
        ASSERT_EQ(imgt::io::saveImg(offset, sensor::quarn::Quarn::makeOffsetMapFilename(dir.c_str(), "QS0001")),
                  imgt::io::Ok);
        ASSERT_EQ(imgt::io::saveImg(flat, sensor::quarn::Quarn::makeFlatMapFilename(dir.c_str(), "QS0001")),
                  imgt::io::Ok);
        ASSERT_EQ(imgt::io::saveImg(bad, sensor::quarn::Quarn::makeBadMapFilename(dir.c_str(), "QS0001")),
                  imgt::io::Ok);
    }
    std::vector<std::string> images() const
    {
        // Directory iteration has no defined order, so the names are sorted to give the same list
        // on each run.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(R + "/Images"))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Counts over the whole log gathered so far. A caller interested in one step has to take the
    // count before and after it and compare.
    int lostCount() const
    {
        const std::string log = logText();
        const std::string what = "Capture stopped in state: EXPOSURE, the exposure is lost.";
        int n = 0;
        for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    }

    // GoogleTest builds a new fixture for each test, so each one starts with its own fresh unit
    // and panel.
    CephCapturePeers peers;
};

// Follows one capture from start to saved files: a refused second start, a premature finish, the
// processed image, the raw frames, the host's own save and the files the capture leaves behind.
TEST_F(QuarnLiveHost, ProcessedCaptureFromSelectionToTheSavedImage)
{
    writeMaps();
    ASSERT_EQ(selectLive(), VEXIL_OK);
    ASSERT_NE(live(), nullptr);
    EXPECT_EQ(VEXIL_set_Dparam(50031, 2), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    // A second start is refused while the first capture runs, and the polling below shows that the
    // first one still reaches its image.
    EXPECT_EQ(VEXIL_init_grabbing(1), VEXIL_OPERATION_FAILED);

    // A host that finishes during the exposure is told to keep polling.
    short early = 0;
    CephCapturePeers::Script script = peers.ordinaryCapture();
    // The ordinary step is copied before its entry is replaced, so the replacement can still carry
    // out the exposure after trying to finish.
    auto expose = script[session::GSS_EXPOSURE];
    script[session::GSS_EXPOSURE] = [&early, expose] {
        early = VEXIL_finish_grabbing();
        expose();
    };
    play(script);
    const std::set<short> seen = pollToTheEnd();
    // Not ready, busy, then success: no other code may appear at any point of the capture.
    EXPECT_EQ(seen, (std::set<short>{1, 7, 8}));
    // The script writes early while the host is polling, so the value is read only after playing
    // has stopped.
    peers.stopPlaying();
    EXPECT_EQ(early, VEXIL_GRAB_CANCEL_DISABLED);
    ASSERT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    EXPECT_EQ(peers.panel.sq(), 2);

    // The processed image, 12 bits.
    short p = 0;
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_OK);
    // Once the image is ready, the status parameter carries its width.
    EXPECT_EQ(p, kW);
    // Filled with 0xFFFF (65535) so that a pixel the call leaves unwritten breaks the 4095 limit
    // below. The check for a value above 0 then rules out an image that is all black.
    std::vector<U16> img(static_cast<std::size_t>(kW) * kH, 0xFFFF);
    ASSERT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(img.data()), 16, 1, 0, 0, kW, kH), VEXIL_OK);
    EXPECT_LE(*std::max_element(img.begin(), img.end()), 4095);
    EXPECT_GT(*std::max_element(img.begin(), img.end()), 0);
    double xqv = -1;
    EXPECT_EQ(VEXIL_get_Dparam(508, &xqv), VEXIL_OK);
    wchar_t serial[16] = {0};
    EXPECT_EQ(VEXIL_get_Sparam(500, serial, 16), VEXIL_OK);
    EXPECT_EQ(std::wstring(serial), L"QS0001");

    // Raw frames.
    const int size[2] = {kW, kH};
    // Starts at a value the call would not give, so the 2 seen below must have been written by it,
    // even though the request for frame 9 fails.
    int highest = -5;
    std::vector<U16> frame(static_cast<std::size_t>(kW) * kH, 0);
    EXPECT_EQ(VEXILVH_get_frame(size, 9, &highest, frame.data()), VEXIL_NO_IMAGE_DATA);
    EXPECT_EQ(highest, 2);
    EXPECT_EQ(VEXILVH_get_frame(size, 2, &highest, nullptr), VEXIL_INVALID_PARAMETER_VALUE);
    // One row short of the panel. The size must match the frame exactly, as no cropping is done
    // for the caller.
    const int wrong[2] = {kW, kH - 1};
    EXPECT_EQ(VEXILVH_get_frame(wrong, 2, &highest, frame.data()), VEXIL_INVALID_PARAMETER_VALUE);
    ASSERT_EQ(VEXILVH_get_frame(size, 2, &highest, frame.data()), VEXIL_OK);
    const auto exposed = live()->quarn().getFrame(2);
    // Frames are copied row by row: index 5 * 600 + 7 = 3007 is x 7, y 5. Unequal coordinates are
    // used so that swapped axes would point at another pixel.
    EXPECT_EQ(frame[5 * kW + 7], exposed->image.at(7, 5));
    // The last element, index 359999, shows that the copy ran to the end of the frame.
    EXPECT_EQ(frame.back(), exposed->image.at(kW - 1, kH - 1));

    // The final image in a host format; none in another.
    short detail = -1;
    const std::string out = R + "/out.tif";
    // An unsupported format number must be refused before a file is created, hence the check that
    // five.tif does not exist.
    EXPECT_EQ(VEXIL_save_image((R + "/five.tif").c_str(), &detail, 5), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_FALSE(fs::exists(R + "/five.tif"));
    ASSERT_EQ(VEXIL_save_image(out.c_str(), &detail, 4), VEXIL_OK);
    EXPECT_TRUE(fs::exists(out));

    // The capture left its reprocess pair and its frames, under the names a reprocessing recognises.
    const std::vector<std::string> files = images();
    // regex_match needs the whole name to fit, so the frame stack, with its extra "_framestack"
    // before the dot, is not counted among the pair. The two hits are one .tif and one .dat.
    const std::regex pair("[0-9]{10}_66kV_8mA_13500ms_QUARN\\.(tif|dat)");
    const std::regex stack("[0-9]{10}_66kV_8mA_13500ms_QUARN_framestack\\.tif");
    EXPECT_EQ(std::count_if(files.begin(), files.end(), [&](const std::string& f) { return std::regex_match(f, pair); }),
              2);
    EXPECT_EQ(std::count_if(files.begin(), files.end(), [&](const std::string& f) { return std::regex_match(f, stack); }),
              1);
    for (const std::string& f : files) {
        // A final 'f' picks the .tif of the pair and leaves out the .dat.
        if (std::regex_match(f, pair) && f.back() == 'f') {
            EXPECT_TRUE(sensor::quarn::isReprcFilename(f.c_str())) << f;
        }
    }

    // The three messages come from the calls refused above: the null buffer, the wrong frame size
    // and the finish during the exposure.
    const std::string log = logText();
    EXPECT_NE(log.find("Null target image data buffer."), std::string::npos);
    EXPECT_NE(log.find("Incorrect target frame size: "), std::string::npos);
    EXPECT_NE(log.find("Cancel disabled in current state. Application should continue polling"), std::string::npos);
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
    EXPECT_EQ(peers.panel.errors(), "");
}

// Runs two captures that end without an image, one stopped by the unit and one by the host, and
// checks that each end code stays readable afterwards.
TEST_F(QuarnLiveHost, AbortAndCancelAsTheHostSeesThem)
{
    // The unit reports 290: the capture ends, its code comes with the status and with finishing.
    ASSERT_EQ(selectLive(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    play({{session::GSS_WAITREADY, [this] { peers.unit.setUnitState(3, 290); }}});
    EXPECT_EQ(pollToTheEnd().count(317), 1u);
    peers.stopPlaying();
    EXPECT_EQ(live()->grabSession().getExactState(), session::GSS_END_ABORTED);
    EXPECT_EQ(VEXIL_finish_grabbing(), 317);
    std::vector<U16> img(16, 0);
    EXPECT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(img.data()), 16, 1, 0, 0, 4, 4), VEXIL_NO_IMAGE_DATA);

    // Cancelled while the unit is idle: no image, so never a success.
    peers.unit.setUnitState(2);
    // A new selection gives a fresh session, because the previous one still holds its aborted
    // capture. The unit's state 3 with code 290 was cleared just before for the same reason.
    ASSERT_EQ(VEXIL_select_device(1), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    // The finish has to arrive in this state to count as a cancel. During the exposure it would be
    // answered with VEXIL_GRAB_CANCEL_DISABLED, as the first test shows.
    ASSERT_TRUE(CephCapturePeers::waitFor(
        [] { return live()->grabSession().getExactState() == session::GSS_WAITREADY; }, 10000));
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_GRAB_CANCELLED);
    short p = -1;
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_GRAB_CANCELLED);
    EXPECT_EQ(live()->grabSession().getExactState(), session::GSS_END_CANCELLED);
    const std::string log = logText();
    EXPECT_NE(log.find("Capture ended (canceled/error). err: "), std::string::npos);
    EXPECT_NE(log.find("No errcode specified."), std::string::npos);
    EXPECT_NE(log.find("Grabbing cancelled. Now blocking until the grabbing session ends by its own."),
              std::string::npos);
}

// However a host ends a capture in its exposure, the call returns at once and another thread's status
// polls keep answering; the exposure is noted as lost. A new capture is refused and this one goes on.
TEST_F(QuarnLiveHost, EndingALiveCaptureNeverBlocksTheHost)
{
    // Each row holds a host call and the code it must return. The first three end the capture; the
    // last is refused and leaves it running, so it has its own expectations further down.
    const struct {
        const char* what;
        std::function<short()> end;
        short rc;
    } cases[] = {
        {"exit", [] { return VEXIL_exit(); }, VEXIL_OK},
        {"inquiry", [] { return VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         VEXIL_OK},
        {"selection", [] { return VEXIL_select_device(-1); }, VEXIL_OK},
        {"new capture", [] { return VEXIL_init_grabbing(0); }, VEXIL_OPERATION_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peers.unit.setUnitState(2);
        ASSERT_EQ(selectLive(), VEXIL_OK);
        ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        std::atomic<bool> exposing{false};
        CephCapturePeers::Script script = peers.ordinaryCapture();
        // Replaces the exposure step with a flag only. The unit is never told to finish exposing,
        // so the capture stays in GSS_EXPOSURE until the host's call.
        script[session::GSS_EXPOSURE] = [&exposing] { exposing = true; };
        play(script);
        ASSERT_TRUE(CephCapturePeers::waitFor([&] { return exposing.load(); }, 10000));
        // Three of the calls drop the session the script's state reader points into, so playing
        // must be over before they run.
        peers.stopPlaying();
        // The capture's next pauses last far longer than the bound of its end: an end (or a poll) that
        // waited for one is seen however busy the machine is, and one that did not passes then too.
        session::orvexquarn::seam::setGrabPollMs(5 * static_cast<int>(vexil::test::kStopBoundMs));
        const int lostBefore = lostCount();

        const vexil::test::CaptureEnd e = vexil::test::endCapture(c.end);
        EXPECT_EQ(e.rc, c.rc);
        EXPECT_LT(e.tookMs, vexil::test::kStopBoundMs);
        EXPECT_LT(e.worstPollMs, vexil::test::kStopBoundMs);
        // Several polls must have been answered during the call, otherwise the worst poll time
        // above would say little.
        EXPECT_GT(e.polls, 5);
        if (std::string(c.what) == "new capture") {
            short p = -1;
            EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_GRAB_BUSY);
            EXPECT_EQ(live()->grabSession().getMainState(), session::GSS_EXPOSURE);
        }
        // The log grows over the rows, so only the difference counts: one new message where the
        // capture was ended, none where it goes on.
        EXPECT_EQ(lostCount() - lostBefore, std::string(c.what) == "new capture" ? 0 : 1);
        // Ends the capture that the refused start left running. For the other rows its result does
        // not matter, and the next row initialises again.
        VEXIL_exit();
        // Back to short pauses, or the next row's capture would crawl towards its exposure.
        session::orvexquarn::seam::setGrabPollMs(10);
    }
}

// A status poll never waits for the panel's set-up, which holds the panel while its answer comes: here
// the device enquiry of the set-up is answered after 3 s, every poll meanwhile within 1.5 s.
TEST_F(QuarnLiveHost, StatusPollsNeverWaitForThePanelsSetUp)
{
    // The 10 s receive limit lies well above the 3 s delay and retries are off, so the slow answer
    // is simply waited for. The single getparams counted at the end confirms it.
    writeIni(std::string(vexil::test::kQuarnChainIni) + "[QUARN]\nsensorPort = " +
             std::to_string(peers.panel.port()) + "\nmsgRecvTimeoutMs = 10000\nmsgRetryCount = 0\nmsgRetryDelayMs = 0\n");
    vexil::sim::QuarnSim::Reply slow = vexil::sim::QuarnSim::Reply::text("getparams ser=QS0001 version=1.0.0 bt=480 ct=512");
    slow.delayMs = 3000;
    peers.panel.pushReply("getparams", slow);
    ASSERT_EQ(selectLive(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    // The panel has received init, so its set-up is under way when the polls begin.
    ASSERT_TRUE(CephCapturePeers::waitFor([this] { return peers.panel.count("init") == 1; }, 10000));
    long worstMs = 0;
    const auto t0 = Clock::now();
    while (msSince(t0) < 3000) {
        const auto t = Clock::now();
        short p = -1;
        EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_GRAB_NOT_READY);
        worstMs = std::max(worstMs, msSince(t));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A poll held up by the delayed answer from its start would take about 3000 ms, twice this
    // limit.
    EXPECT_LT(worstMs, 1500);
    EXPECT_EQ(peers.panel.count("getparams"), 1);
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

// The upload takes two commands: 1 prepares it and leads to state 7, 2 sends the file and leads to
// state 15, or to 16 on failure. Repeating either command straight away is refused with
// VEXIL_BAD_MODE.
TEST_F(QuarnLiveHost, FirmwareUploadThroughTheHost)
{
    const std::string fw(3000, '\x5A');
    const std::string path = R + "/fw.bin";
    vexil::test::writeFile(path, fw);
    const std::string unit = "127.0.0.1:" + std::to_string(peers.unit.port());
    peers.panel.setVersionAfterFlash("2.1.0");
    ASSERT_EQ(initialize(), VEXIL_OK);
    EXPECT_EQ(VEXILVH_upd_software(1, unit.c_str(), path.c_str(), DeviceInfo{1, 2, 1, ""}),
              VEXIL_DEVICE_NOT_SELECTED);
    ASSERT_EQ(VEXILVH_upd_software(1, unit.c_str(), path.c_str(), DeviceInfo{1, 3, 1, ""}), VEXIL_OK);
    EXPECT_EQ(VEXILVH_upd_software(1, unit.c_str(), path.c_str(), DeviceInfo{1, 3, 1, ""}), VEXIL_BAD_MODE);

    // The status word as state x 256 + percent, answered at once throughout.
    long worstMs = 0;
    // Waits up to 10 s for a state and returns the code that came with it, or -1 if it never
    // showed. Integer division drops the percentage: state 15 at 100 percent is 3940, and 3940 /
    // 256 = 15. The slowest call of all waits is kept in worstMs.
    auto waitWord = [&](int state) {
        const auto t0 = Clock::now();
        short w = -1;
        while (msSince(t0) < 10000) {
            const auto t1 = Clock::now();
            const short rc = VEXIL_get_device_status(&w);
            worstMs = std::max(worstMs, msSince(t1));
            if (w / 256 == state)
                return rc;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return short(-1);
    };
    EXPECT_EQ(waitWord(7), VEXIL_OK);
    ASSERT_EQ(VEXILVH_upd_software(2, unit.c_str(), path.c_str(), DeviceInfo{1, 3, 1, ""}), VEXIL_OK);
    EXPECT_EQ(VEXILVH_upd_software(2, unit.c_str(), path.c_str(), DeviceInfo{1, 3, 1, ""}), VEXIL_BAD_MODE);
    EXPECT_EQ(waitWord(15), VEXIL_OK);
    EXPECT_LT(worstMs, 100);
    EXPECT_EQ(peers.panel.firmware(), fw);
    // The simulated panel reports 2.1.0 only after flashing, so this line shows that the version
    // was read again once the upload was done.
    EXPECT_NE(logText().find("After firmware upgrade sensor info: sw: 2.1.0, sn: QS0001."), std::string::npos);

    // A file that is not there: the failed state and its code.
    ASSERT_EQ(VEXIL_select_device(-1), VEXIL_OK);
    const std::string missing = R + "/none.bin";
    // Command 1 succeeds even though the file does not exist. The open error appears only after
    // command 2, as state 16 with VEXIL_FILE_OPEN_ERROR.
    ASSERT_EQ(VEXILVH_upd_software(1, unit.c_str(), missing.c_str(), DeviceInfo{1, 3, 1, ""}), VEXIL_OK);
    EXPECT_EQ(waitWord(7), VEXIL_OK);
    ASSERT_EQ(VEXILVH_upd_software(2, unit.c_str(), missing.c_str(), DeviceInfo{1, 3, 1, ""}), VEXIL_OK);
    EXPECT_EQ(waitWord(16), VEXIL_FILE_OPEN_ERROR);
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

} // namespace
