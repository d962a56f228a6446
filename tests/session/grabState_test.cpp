// The capture states against a scripted capture context: unit replies, sensor states, timeouts and the
// results of the device steps are given per exact state; the context drives the states the way the
// capture thread does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/errcodes.h"
#include "session/grabSessionIF.h"
#include "session/grabState.h"
#include "support/Elapsed.h"
#include "support/ExceptionText.h"
#include "support/LogCapture.h"

using namespace vexil::session;

namespace {

using Clock = std::chrono::steady_clock;

// One scripted reply of the X-ray unit. `state` and `errNo` reach the caller only when `rc` is 1;
// with another code the caller's variables stay as they were.
struct Gats {
    short rc;
    int state;
    int errNo;
};

// One scripted sensor reading: `state` is the return value and `ec` the error code beside it,
// where 1 stands for no error.
struct Sensor {
    int state;
    short ec;
};

// Replies are consumed in order; the last one repeats.
template <typename T>
class Replies {
public:
    // Replaces the list and starts again at its first reply, so a test can override a default set
    // by the constructor.
    void set(std::vector<T> v)
    {
        m_list = std::move(v);
        m_next = 0;
    }
    bool empty() const { return m_list.empty(); }
    T next()
    {
        // The index is held at the last element: a list of {a, b} yields a, b, b, b and so on. The
        // list must not be empty, because size() - 1 would then wrap around; callers check
        // `empty()` first.
        const T r = m_list[std::min(m_next, m_list.size() - 1)];
        ++m_next;
        return r;
    }

private:
    std::vector<T> m_list;
    std::size_t m_next = 0;
};

// Plays the session that the states talk to. States ask it for replies, which are looked up by the
// exact state that is running, and for the next state, which its `makeState` methods create. It
// also counts the calls. `runCapture` moves from state to state, either on the caller's thread or
// on `m_thread`, while `cancel`, `stop` and the getters may come from another thread.
class Script : public GrabSessionIF {
public:
    Script()
    {
        // The defaults describe a capture that succeeds. Each reply is the one that lets its state
        // move on at once: the unit goes through 2, 3, 4 and 5, the sensor through 5, 6 and 7. A
        // test then changes only the reply it is about.
        gats[GSS_IDLE_XRAY].set({{1, 2, 0}});
        gats[GSS_WAITREADY].set({{1, 3, 0}});
        gats[GSS_READY].set({{1, 4, 0}});
        gats[GSS_TEST_PREPARE].set({{1, 4, 0}});
        gats[GSS_TEST_ACTIVE].set({{1, 4, 0}});
        gats[GSS_EXPOSURE].set({{1, 5, 0}});
        gats[GSS_FINALIZE_GETMETADATA].set({{1, 0, 0}});
        gats[GSS_DISCONNECT].set({{1, 0, 0}});
        sensor[GSS_IDLE_SENSOR].set({{5, 1}});
        sensor[GSS_TEST_ACTIVE].set({{6, 1}});
        sensor[GSS_EXPOSURE].set({{7, 1}});
        sensor[GSS_DISCONNECT].set({{7, 1}});
        m_state = new StateStandby(*this);
    }
    ~Script() override
    {
        // The thread uses the states and this object, so it has to be finished before anything is
        // deleted.
        if (m_thread.joinable())
            m_thread.join();
        // At the end of a capture the current state is the end state itself. Without this check it
        // would be deleted twice.
        if (m_state != m_endState)
            delete m_state;
        delete m_endState;
    }

    // ---- the script
    short initRc = 1;
    // Runs inside `initDevices`, that is, in the middle of the INIT state. It lets a test cancel
    // at that exact point without a second thread.
    std::function<void(Script&)> duringInit;
    std::map<int, Replies<Gats>> gats;     // by exact state
    std::map<int, Replies<Sensor>> sensor; // by exact state
    short metadataRc = 1;
    short metadataAfterExposureRc = 1; // the second enquiry, after the exposure
    short startDownloadRc = 1;
    short verifyRc = 1;
    short calRc = 1;
    short prcRc = 1;
    // Counted down by `isDownloadTestOk` itself. With 1 the first call fails and the second
    // succeeds; with 0 the first call succeeds.
    int downloadTestFails = 0; // the download test fails this many times first
    bool firstFrameTimeout = false;
    bool nextFrameTimeout = false;
    bool noDataTimeout = false;
    bool flatfield = false;
    int pollMs = 0;
    // The value 0 matches no state, since the exact states are numbered from 1.
    int longPollState = 0; // polls a minute in this exact state

    // ---- what happened
    std::vector<int> pcSent;
    // The counters are plain integers written by the capture's thread. With a separate thread they
    // may be read only after `join`.
    int saves = 0;
    int informs = 0;
    int metadataAsked = 0;
    int preCals = 0;
    int stopGrabs = 0;
    int disconnects = 0;
    int calibrations = 0;
    int preprocessings = 0;

    // The capture thread's procedure on the calling thread.
    void runCapture()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Replaces the standby state from the constructor. The lock is needed because another
            // thread may be asking for the state at this moment.
            delete m_state;
            m_state = makeStateInit();
        }
        for (;;) {
            State* cur = nullptr;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                cur = m_state;
                if (cur->getMainState() == GSS_END)
                    return;
            }
            cur->logEnteringState();
            // Runs without the lock. The state calls back into getters that take the same mutex,
            // which is not recursive, and another thread must be able to cancel or stop while the
            // state waits. The state stays valid because only this loop deletes it.
            State* next = cur->run();
            std::lock_guard<std::mutex> lock(m_mutex);
            // A cancel was accepted, but the state finished its work without acting on it. Its
            // chosen successor is dropped and the capture goes to DISCONNECT with a cancelled end.
            // A state that handled the cancel itself reports `isCancelled`, and its own successor
            // is kept.
            if (cur->isCancelRequested() && !cur->isCancelled()) {
                // The end state belongs to `m_endState` and must not be deleted as an ordinary
                // successor.
                if (next != m_endState)
                    delete next;
                // If an end state has been set already, `makeStateEnd` returns that one and this
                // call changes nothing, so an earlier end result is kept.
                setEndState(makeStateEnd(GSS_END_CANCELLED));
                next = makeStateDisconnect();
            }
            // A state may return itself to be run again; in that case it must not be deleted.
            if (next != cur) {
                delete cur;
                m_state = next;
            }
            // A stop request is held by the state it was given to. It has to be passed on to each
            // successor, or the next state would wait out its full pauses.
            if (m_stopped)
                m_state->requestStop();
        }
    }
    void startThread()
    {
        m_thread = std::thread([this] { runCapture(); });
    }
    void stop()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag covers the states still to come, the call below the one that is running now.
        m_stopped = true;
        m_state->requestStop();
    }
    // Waits (at most 5 s) until the exact state is reached.
    bool waitFor(GrabSessionState exact)
    {
        const auto limit = Clock::now() + std::chrono::seconds(5);
        // Samples the state every 200 microseconds, so a state that passes more quickly can be
        // missed. Tests that wait for a state script it to last.
        while (getExactState() != exact) {
            if (Clock::now() > limit)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    // ---- GrabSessionIF
    GrabSessionState getMainState() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state->getMainState();
    }
    GrabSessionState getExactState() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state->getExactState();
    }
    short start(bool, bool) override { return 101; }
    short cancel() override
    {
        // Held during the whole call so that the capture loop cannot delete the state while it is
        // being cancelled.
        std::lock_guard<std::mutex> lock(m_mutex);
        const GrabSessionState main = m_state->getMainState();
        // Nothing is running before the start or after the end, and a cancel then counts as
        // successful. Otherwise the state decides: 0 from it means accepted and gives 1, a refusal
        // gives 112.
        if (main == GSS_END || main == GSS_STANDBY)
            return 1;
        return m_state->cancel() == 0 ? 1 : 112;
    }
    void join() override
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    short getErr() const override
    {
        // The code has a mutex of its own, so it can be read or set whether or not the state lock
        // is held.
        std::lock_guard<std::mutex> lock(m_errMutex);
        return m_err;
    }
    bool isImgPreCalReady() const override { return preCals > 0; }
    bool isImgCalReady() const override { return false; }
    bool isImgPrcReady() const override { return false; }
    State* makeStateStandBy() override { return new StateStandby(*this); }
    State* makeStateInit() override { return new StateInit(*this); }
    State* makeStateIdle() override { return new StateIdle(*this); }
    State* makeStateWaitReady() override { return new StateWaitReady(*this); }
    State* makeStateReady() override { return new StateReady(*this); }
    State* makeStateTest() override { return new StateTest(*this); }
    State* makeStateExposure() override
    {
        // The two kinds of exposure differ in how they take a cancel and a unit abort: the
        // flat-field one ends, the ordinary one goes on to download the image.
        if (flatfield)
            return new orvexquarn::StateExposureFlatfieldCalib(*this);
        return new StateExposure(*this);
    }
    State* makeStateFinalize() override { return new StateFinalize(*this); }
    State* makeStateDisconnect() override { return new StateDisconnect(*this); }
    State* makeStateEnd(GrabSessionState exact) override
    {
        // Once an end state exists it is returned whatever `exact` asks for. The first result of a
        // capture is thus the one it ends in.
        return m_endState ? m_endState : new StateEnd(*this, exact);
    }
    void setErr(short code) override
    {
        std::lock_guard<std::mutex> lock(m_errMutex);
        m_err = code;
    }
    // Unit errors 182 and 290 have codes of their own, 314 and 317; other numbers become 309.
    void setErrXray(int errNo) override { setErr(errNo == 182 ? 314 : errNo == 290 ? 317 : 309); }
    void setEndState(State* s) override
    {
        // Takes ownership. Setting the same state again must do nothing, because deleting it first
        // would leave a dangling pointer.
        if (s != m_endState) {
            delete m_endState;
            m_endState = s;
        }
    }
    // The pause is a minute in the one state under test and `pollMs` elsewhere, so a capture gets
    // to that state quickly and then stays in a wait.
    int getXrayPollStateMs(GrabSessionState exact) override { return exact == longPollState ? 60000 : pollMs; }
    int getSensorPollStateMs(GrabSessionState exact) override { return exact == longPollState ? 60000 : pollMs; }
    short initDevices() override
    {
        // The hook comes before the result, so that a cancel made by it is already in place when
        // INIT looks at the returned code.
        if (duringInit)
            duringInit(*this);
        return initRc;
    }
    short getAndTellXrayStatus(vexil::xray::PcState pc, vexil::xray::XrayState& x, int& errNo) override
    {
        pcSent.push_back(pc);
        // Looking up a state without a script creates an empty list, for which the next line
        // answers with success, state 0 and no error.
        Replies<Gats>& r = gats[exactOfRunningState()];
        const Gats g = r.empty() ? Gats{1, 0, 0} : r.next();
        if (g.rc == 1) {
            x = g.state;
            errNo = g.errNo;
        }
        return g.rc;
    }
    short setXrayActive() override { return 1; }
    int getSensorStatus(short& ec) override
    {
        Replies<Sensor>& r = sensor[exactOfRunningState()];
        // Without a script the sensor answers with state 0 and no error code.
        const Sensor s = r.empty() ? Sensor{0, 1} : r.next();
        ec = s.ec;
        return s.state;
    }
    short startFrameDownload() override { return startDownloadRc; }
    short verifyOkForExposure() override { return verifyRc; }
    bool isFirstFrameTimeoutFull() const override { return firstFrameTimeout; }
    bool isNextFrameTimeoutFull() const override { return nextFrameTimeout; }
    bool isNoReceivedDataTimeoutFull() const override { return noDataTimeout; }
    short stopGrab() override
    {
        ++stopGrabs;
        return 1;
    }
    // Each call counts, so the value goes below zero after the first success and the test stays
    // passed from then on.
    bool isDownloadTestOk() override { return downloadTestFails-- <= 0; }
    void xrayExposureNowDone() override {}
    short informSensorXrayAborted() override
    {
        ++informs;
        return 1;
    }
    void saveTroubleShootingData() override { ++saves; }
    bool isPreCalibrationEnabled() const override { return true; }
    short doImagePreCalibration() override
    {
        ++preCals;
        return 1;
    }
    short doImageCalibration() override
    {
        ++calibrations;
        return calRc;
    }
    short doImagePrePrc() override
    {
        ++preprocessings;
        return prcRc;
    }
    short getMetadata() override
    {
        ++metadataAsked;
        // The first call is the enquiry before the exposure and gives `metadataRc`. Later ones
        // give the code for after the exposure, unless `metadataRc` itself is a failure.
        return metadataAsked > 1 && metadataRc == 1 ? metadataAfterExposureRc : metadataRc;
    }
    short disconnectSensor() override
    {
        ++disconnects;
        return 1;
    }
    short disconnectXray() override
    {
        ++disconnects;
        return 1;
    }

private:
    // Called by the states on the capture thread while they run, without the lock held.
    int exactOfRunningState() const { return getExactState(); }

    // Guards `m_state` and `m_stopped`, and is mutable because the const getters take it too.
    mutable std::mutex m_mutex;
    mutable std::mutex m_errMutex;
    State* m_state = nullptr;
    // Owned here and kept apart from `m_state` until the capture reaches it. While a capture runs
    // only its own thread uses it, so it needs no lock.
    State* m_endState = nullptr;
    // 1 means no error, so a capture that sets no code reports success.
    short m_err = 1;
    bool m_stopped = false;
    std::thread m_thread;
};

class GrabStates : public vexil::test::LoggedEnvTest {
protected:
    // The exact states the capture announced, in order.
    std::vector<std::string> entered() const
    {
        std::vector<std::string> out;
        const std::string head = "Entering state: ";
        // Keeps the messages that begin with the head and cuts off the head and one closing
        // character. For a 21-character message with the 16-character head this leaves 4, as in
        // INIT.
        for (const std::string& m : cap->messages())
            if (m.rfind(head, 0) == 0)
                out.push_back(m.substr(head.size(), m.size() - head.size() - 1));
        return out;
    }
};

// Repeats one reply n times, for tests that count failures or need a state to last for a number of
// polls.
std::vector<Gats> times(int n, Gats g)
{
    return std::vector<Gats>(static_cast<std::size_t>(n), g);
}

TEST_F(GrabStates, TextsMainAndExactStatesAndCancelRefusals)
{
    const char* names[] = {"STANDBY", "INIT", "IDLE", "IDLE_XRAY", "IDLE_SENSOR", "WAITREADY", "READY",
                           "TEST", "TEST_PREPARE", "TEST_ACTIVE", "EXPOSURE", "FINALIZE", "FINALIZE_GETMETADATA",
                           "FINALIZE_IMAGE_CAL", "FINALIZE_IMAGE_PREPRC", "DISCONNECT", "END", "END_OK",
                           "END_CANCELLED", "END_ABORTED"};
    // The states are numbered from 1 without gaps, so state i has its text at index i - 1. The
    // values just outside, 0 and 21, and -1 must throw.
    for (int i = 1; i <= 20; ++i)
        EXPECT_STREQ(toStr(i), names[i - 1]);
    for (int bad : {0, 21, -1})
        EXPECT_NE(vexil::test::exceptionText([bad] { toStr(bad); })
                      .find("Unexpected state: " + std::to_string(bad) + "."),
                  std::string::npos);

    Script c;
    // A main state can cover several exact ones, and a new state object starts in its first: IDLE
    // is 3 and starts as 4, TEST is 8 and starts as 9. FINALIZE is 12 but starts as 14, because
    // the image calibration comes before the metadata. A cancel gives 0 when accepted and -1 when
    // refused; of the two exposures only the flat-field one accepts it.
    const struct {
        State* s;
        int main;
        int exact;
        int cancel;
    } cases[] = {
        {new StateStandby(c), 1, 1, -1},
        {new StateInit(c), 2, 2, 0},
        {new StateIdle(c), 3, 4, 0},
        {new StateWaitReady(c), 6, 6, 0},
        {new StateReady(c), 7, 7, 0},
        {new StateTest(c), 8, 9, 0},
        {new StateExposure(c), 11, 11, -1},
        {new orvexquarn::StateExposureFlatfieldCalib(c), 11, 11, 0},
        {new StateFinalize(c), 12, 14, -1},
        {new StateDisconnect(c), 16, 16, -1},
        {new StateEnd(c, GSS_END_ABORTED), 17, 20, -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.s->str());
        EXPECT_EQ(k.s->getMainState(), k.main);
        EXPECT_EQ(k.s->getExactState(), k.exact);
        EXPECT_EQ(k.s->str(), toStr(k.exact));
        EXPECT_EQ(k.s->cancel(), k.cancel);
        // An accepted cancel is at first just a request. `isCancelled` stays false because the
        // state has not run and so has not acted on it.
        EXPECT_EQ(k.s->isCancelRequested(), k.cancel == 0);
        EXPECT_FALSE(k.s->isCancelled());
        // These states were not handed to the script, so the test owns them and deletes them.
        delete k.s;
    }
}

TEST_F(GrabStates, ACaptureWalksEveryPhaseInOrder)
{
    Script c;
    c.runCapture();
    EXPECT_EQ(c.getExactState(), GSS_END_OK);
    EXPECT_EQ(c.getErr(), 1);
    EXPECT_EQ(entered(), std::vector<std::string>({"INIT", "IDLE_XRAY", "IDLE_SENSOR", "WAITREADY", "READY",
                                                   "TEST_PREPARE", "TEST_ACTIVE", "EXPOSURE", "FINALIZE_IMAGE_CAL",
                                                   "FINALIZE_GETMETADATA", "FINALIZE_IMAGE_PREPRC", "DISCONNECT"}));
    // One value per status call. The eight match the eight states with a scripted unit reply, from
    // IDLE_XRAY with 2 to DISCONNECT with 0; IDLE_SENSOR asks the sensor only and adds none.
    EXPECT_EQ(c.pcSent, std::vector<int>({2, 3, 3, 3, 4, 5, 6, 0}));
    // Once before the exposure and once after it.
    EXPECT_EQ(c.metadataAsked, 2);
    EXPECT_EQ(c.saves, 1);
    EXPECT_EQ(c.informs, 0);
    EXPECT_EQ(c.stopGrabs, 1);
    // One for the sensor and one for the unit.
    EXPECT_EQ(c.disconnects, 2);
    EXPECT_TRUE(cap->contains("Download from sensor OK."));
}

// Each scripted capture ends in the given END state with the given code; the texts are logged.
TEST_F(GrabStates, AbortsAndWarnings)
{
    // The end state and the code are separate results: a download that times out ends in END_OK
    // but reports 710 or 711. The general failure 101 is replaced by a code for the phase, 113 for
    // the preparation or the download start and 313 for the metadata, while specific codes such as
    // 403, 408 or 602 come through unchanged. Repeated communication errors are counted: five are
    // tolerated and the sixth ends the polling.
    const struct {
        const char* what;
        std::function<void(Script&)> setup;
        int end;
        short err;
        // Each text has to occur somewhere in the log; their order is not checked.
        std::vector<const char*> logs;
        // Further checks on the counters; null where the end state, code and texts are enough.
        std::function<void(const Script&)> more;
    } cases[] = {
        {"unit error in IDLE", [](Script& s) { s.gats[GSS_IDLE_XRAY].set({{1, 2, 182}}); }, GSS_END_ABORTED, 314,
         {"State: IDLE_XRAY: Xray ERR: 182. xray-state: 2. Aborting."},
         [](const Script& s) { EXPECT_EQ(s.metadataAsked, 0); EXPECT_EQ(s.pcSent, std::vector<int>({2, 0})); }},
        {"unit error 290 in READY", [](Script& s) { s.gats[GSS_READY].set({{1, 3, 290}}); }, GSS_END_ABORTED, 317, {},
         nullptr},
        {"exposure done in IDLE", [](Script& s) { s.gats[GSS_IDLE_XRAY].set({{1, 5, 0}}); }, GSS_END_ABORTED, 312,
         {"State IDLE_XRAY: Got abort-state: 5. toStop: Break on: 2, 3, 4. Abort on: 5, 6.", "State will exit."},
         nullptr},
        {"unit interrupted", [](Script& s) { s.gats[GSS_WAITREADY].set({{1, 7, 0}}); }, GSS_END_ABORTED, 306,
         {"State: WAITREADY: Xray state INTERRUPTED. Aborting."}, nullptr},
        {"exposure done while READY", [](Script& s) { s.gats[GSS_READY].set({{1, 5, 0}}); }, GSS_END_ABORTED, 312,
         {}, nullptr},
        {"six failures in WAITREADY go on to READY",
         [](Script& s) { s.gats[GSS_WAITREADY].set(times(6, {403, 3, 0})); }, GSS_END_OK, 1,
         {"State WAITREADY: Too many errors (6) with xray comm, aborting. Break on: 3, 4. Abort on: 5, 6.",
          "State: WAITREADY: Failed to get xray-state, err: 403: VEXIL_XRAY_CONNECT_ERROR."},
         nullptr},
        {"six failures in READY abort", [](Script& s) { s.gats[GSS_READY].set(times(6, {403, 3, 0})); },
         GSS_END_ABORTED, 312, {"State READY: Got unexpected state from xray: -1. Aborting."}, nullptr},
        {"five failures in READY are tolerated",
         [](Script& s) {
             // State -1 with return code 1 is a successful call without a usable state. It counts
             // as a failure, and five of them stay just under the limit.
             std::vector<Gats> g = times(5, {1, -1, 0});
             g.push_back({1, 4, 0});
             s.gats[GSS_READY].set(g);
         },
         GSS_END_OK, 1, {"State: -1: Got invalid xray-state NULL."}, nullptr},
        {"unit back to not ready", [](Script& s) { s.gats[GSS_TEST_PREPARE].set({{1, 1, 0}, {1, 4, 0}}); },
         GSS_END_OK, 1, {"State TEST_PREPARE: Back to wait-for-ready."},
         [](const Script& s) { EXPECT_EQ(s.pcSent, std::vector<int>({2, 3, 3, 3, 3, 3, 3, 4, 5, 6, 0})); }},
        {"exposure done during the download test only warns",
         [](Script& s) {
             // The failing first check keeps the download test active long enough for the unit's
             // early 5 to be noticed. Without it the state would move on at once.
             s.downloadTestFails = 1;
             s.gats[GSS_TEST_ACTIVE].set({{1, 5, 0}});
         },
         GSS_END_OK, 1,
         {"Xray responded EXPOSURE_DONE even download test still active.",
          "Xray responded EXPOSURE_DONE, but vexil did not yet give permission to shoot. (continuing as normal "
          "anyway)."},
         nullptr},
        {"unit ready again while preparing the test", [](Script& s) { s.gats[GSS_TEST_PREPARE].set({{1, 3, 0}}); },
         GSS_END_ABORTED, 312, {}, nullptr},
        {"download start fails", [](Script& s) { s.startDownloadRc = 101; }, GSS_END_ABORTED, 113,
         {"State TEST_ACTIVE: Failed to start download from the sensor, err: 101: VEXIL_OPERATION_FAILED."}, nullptr},
        {"download start refused", [](Script& s) { s.startDownloadRc = 602; }, GSS_END_ABORTED, 602, {}, nullptr},
        {"sensor not busy in the test",
         [](Script& s) {
             // The test must still be active when the sensor is asked, so the first check fails
             // here too. State 5 in place of the default 6 then ends the capture.
             s.downloadTestFails = 1;
             s.sensor[GSS_TEST_ACTIVE].set({{5, 1}});
         },
         GSS_END_ABORTED, 709, {"State TEST_ACTIVE: Grabbing was stopped because sensorstate: 5 != busy."}, nullptr},
        {"no first frame",
         [](Script& s) {
             // The timeout matters only while the download test has not passed, hence the one
             // failed check.
             s.downloadTestFails = 1;
             s.firstFrameTimeout = true;
         },
         GSS_END_ABORTED, 709, {"State TEST_ACTIVE: Failed to get first frame in time."}, nullptr},
        {"unexpected unit state in the test",
         [](Script& s) {
             // Unlike the early 5 above, a 3 at this point is not tolerated and aborts.
             s.downloadTestFails = 1;
             s.gats[GSS_TEST_ACTIVE].set({{1, 3, 0}});
         },
         GSS_END_ABORTED, 312, {"State TEST_ACTIVE: Got unexpected xray-state: 3. Imagecapture aborted."}, nullptr},
        {"health check fails", [](Script& s) { s.verifyRc = 713; }, GSS_END_ABORTED, 713, {}, nullptr},
        {"sensor lost", [](Script& s) { s.sensor[GSS_IDLE_SENSOR].set({{4, 1}, {2, 1}}); }, GSS_END_ABORTED, 706,
         {"State IDLE_SENSOR: No connection to sensor, aborting."}, nullptr},
        {"six sensor errors", [](Script& s) { s.sensor[GSS_IDLE_SENSOR].set({{4, 703}}); }, GSS_END_ABORTED, 708,
         {"State IDLE_SENSOR: Too many errors with quarn comm, aborting."}, nullptr},
        {"five sensor errors are tolerated",
         [](Script& s) { s.sensor[GSS_IDLE_SENSOR].set({{4, 703}, {0, 1}, {4, 703}, {4, 703}, {4, 703}, {5, 1}}); },
         GSS_END_OK, 1, {"State IDLE_SENSOR: getSensorStatus() null/err: 703: VEXIL_SENSOR_CONNECT_ERROR."}, nullptr},
        {"metadata fails", [](Script& s) { s.metadataRc = 101; }, GSS_END_ABORTED, 313,
         {"Failed to enquire metadata before exposure, err: 101: VEXIL_OPERATION_FAILED."}, nullptr},
        {"metadata refused", [](Script& s) { s.metadataRc = 408; }, GSS_END_ABORTED, 408, {}, nullptr},
        // A unit link closed after a reply that did not come is not polled six times more.
        {"unit link lost while waiting for ready", [](Script& s) { s.gats[GSS_WAITREADY].set({{406, 0, 0}}); },
         GSS_END_ABORTED, 406, {"State: WAITREADY: Failed to get xray-state, err: 406"}, nullptr},
        {"preparation fails", [](Script& s) { s.initRc = 101; }, GSS_END_ABORTED, 113, {}, nullptr},
        {"preparation refused", [](Script& s) { s.initRc = 403; }, GSS_END_ABORTED, 403,
         {}, [](const Script& s) { EXPECT_EQ(s.pcSent, std::vector<int>({0})); }},
        {"unit errors during the exposure",
         [](Script& s) { s.gats[GSS_EXPOSURE].set(times(12, {1, 4, 182})); }, GSS_END_ABORTED, 314,
         {"State EXPOSURE: Too many orvex com errs (11). Trying to download imagedata.",
          "State EXPOSURE: gats err occurred. Cannot goto DISCONNECT as permission to exposure is given. errCnt: 1."},
         [](const Script& s) {
             // Twelve errors are scripted, but the state gives up polling at the eleventh, which
             // shows as eleven values of 5 in the list below. The sensor is informed at each
             // error, and the image is still downloaded and processed because the exposure had
             // been permitted.
             EXPECT_EQ(s.informs, 11);
             EXPECT_EQ(s.preprocessings, 1);
             EXPECT_EQ(s.pcSent, std::vector<int>({2, 3, 3, 3, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6, 0}));
         }},
        {"unit error, then exposure done", [](Script& s) { s.gats[GSS_EXPOSURE].set({{1, 4, 182}, {1, 5, 0}}); },
         GSS_END_ABORTED, 314, {"State EXPOSURE: Got exposure-done from xray. Downloading frames."},
         [](const Script& s) {
             // The abort is recorded at the first reply, yet the exposure runs to its end and the
             // image is processed.
             EXPECT_EQ(s.informs, 1);
             EXPECT_EQ(s.preprocessings, 1);
         }},
        {"one failed reading in the exposure", [](Script& s) { s.gats[GSS_EXPOSURE].set({{408, 4, 0}}); },
         GSS_END_OK, 1, {"State EXPOSURE: Got unexpected state from xray: -1. Trying to download image data."},
         nullptr},
        {"no next frame", [](Script& s) { s.nextFrameTimeout = true; }, GSS_END_OK, 710,
         {"No next frame until timeout trigged.", "Download from sensor stopped unexpected, state: 6."},
         [](const Script& s) {
             // One more than in an undisturbed capture: the timeout saves troubleshooting data as
             // well.
             EXPECT_EQ(s.saves, 2);
             EXPECT_EQ(s.preprocessings, 1);
         }},
        {"download idle", [](Script& s) { s.noDataTimeout = true; }, GSS_END_OK, 711,
         {"Download halted, no data timeout trigged.", "Download from sensor stopped unexpected, state: 6."},
         [](const Script& s) { EXPECT_EQ(s.saves, 2); }},
        {"a download timeout overwrites an abort's code",
         [](Script& s) {
             // The unit error sets 314 and the aborted end. The timeout then replaces the code
             // with 710, while the end state stays as it was.
             s.gats[GSS_EXPOSURE].set({{1, 4, 182}, {1, 5, 0}});
             s.nextFrameTimeout = true;
         },
         GSS_END_ABORTED, 710, {}, nullptr},
        {"sensor error in the download", [](Script& s) { s.sensor[GSS_EXPOSURE].set({{6, 1}, {6, 1}, {8, 705}}); },
         GSS_END_OK, 705, {"Download from sensor stopped on error: 705: VEXIL_SENSOR_COMM_START_ERROR."},
         [](const Script& s) { EXPECT_EQ(s.preCals, 1); }},
        // A download that did not finish gives no image: never a success.
        {"download interrupted", [](Script& s) { s.sensor[GSS_EXPOSURE].set({{9, 1}}); }, GSS_END_OK, 708,
         {"Download from sensor was interrupted."}, nullptr},
        {"sensor error without a code", [](Script& s) { s.sensor[GSS_EXPOSURE].set({{8, 1}}); }, GSS_END_OK, 708,
         {"Download from sensor stopped on error: "}, nullptr},
        // Processed all the same, but without the exposure's metadata the capture is not whole.
        {"unit lost before the metadata", [](Script& s) { s.metadataAfterExposureRc = 406; }, GSS_END_OK, 406,
         {"Failed to get metadata, err: 406. Proceeding to process the image."},
         [](const Script& s) { EXPECT_EQ(s.preprocessings, 1); }},
        {"calibration fails", [](Script& s) { s.calRc = 114; }, GSS_END_ABORTED, 114,
         {"Failed to calibrate image, err: 114."}, [](const Script& s) { EXPECT_EQ(s.metadataAsked, 1); }},
        {"preprocessing fails", [](Script& s) { s.prcRc = 115; }, GSS_END_ABORTED, 115,
         {"Failed to preprocess image, err: 115."}, nullptr},
        {"unit not told of the metadata",
         [](Script& s) { s.gats[GSS_FINALIZE_GETMETADATA].set({{408, 0, 0}}); },
         GSS_END_OK, 1, {"Failed to inform metadata got to xray, err: 408."}, nullptr},
        {"a flat-field exposure ends at a unit abort",
         [](Script& s) {
             // The same unit error as in the ordinary exposure, but here the capture goes straight
             // to DISCONNECT, so no calibration takes place.
             s.flatfield = true;
             s.gats[GSS_EXPOSURE].set({{1, 4, 182}});
         },
         GSS_END_ABORTED, 314,
         {"State EXPOSURE: gats err occurred. Aborting capture immediately, next: DISCONNECT."},
         [](const Script& s) {
             EXPECT_EQ(s.informs, 1);
             EXPECT_EQ(s.calibrations, 0);
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        config("");
        // A new script for each case, so replies, counters and the end state start from the
        // defaults.
        Script s;
        k.setup(s);
        s.runCapture();
        EXPECT_EQ(s.getExactState(), k.end) << toStr(s.getExactState());
        EXPECT_EQ(s.getErr(), k.err);
        for (const char* text : k.logs)
            EXPECT_TRUE(cap->contains(text)) << text;
        // Calling an empty std::function would throw, so the cases with null are skipped here.
        if (k.more)
            k.more(s);
    }
}

TEST_F(GrabStates, CancelDuringThePreparation)
{
    Script s;
    s.initRc = 111;
    // The cancel comes from the capture's own thread in the middle of `run`. It must be accepted,
    // and it would deadlock if the loop held its lock there.
    s.duringInit = [](Script& self) { EXPECT_EQ(self.cancel(), 1); };
    s.runCapture();
    EXPECT_EQ(s.getExactState(), GSS_END_CANCELLED);
    // A cancelled preparation is no error: the 111 it returned must not appear as the capture's
    // code.
    EXPECT_EQ(s.getErr(), 1);
    EXPECT_TRUE(cap->contains("State INIT: Cancelled during initialization."));
    // After the cancel only the devices are released; none of the states between are entered.
    EXPECT_EQ(entered(), std::vector<std::string>({"INIT", "DISCONNECT"}));

    // 111 without a cancel request is the preparation's own failure.
    config("");
    // The same return code without the request must not end as cancelled.
    Script t;
    t.initRc = 111;
    t.runCapture();
    EXPECT_EQ(t.getExactState(), GSS_END_OK);
    EXPECT_EQ(t.getErr(), 1);
}

// The host's cancel from its own thread: accepted while the unit is polled, refused during an ordinary
// exposure (which then runs to its end) and accepted during a flat-field exposure.
TEST_F(GrabStates, CancelFromTheHostThread)
{
    const struct {
        const char* what;
        GrabSessionState when;
        bool flatfield;
        short rc;
        int end;
        int preprocessings;
    } cases[] = {
        {"idle", GSS_IDLE_XRAY, false, 1, GSS_END_CANCELLED, 0},
        {"exposure", GSS_EXPOSURE, false, 112, GSS_END_OK, 1},
        {"flat-field exposure", GSS_EXPOSURE, true, 1, GSS_END_CANCELLED, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        config("");
        Script s;
        s.pollMs = 1;
        s.flatfield = k.flatfield;
        // Polled long enough for the host to see the state: not ready for a while, then the exposure
        // running for a while.
        std::vector<Gats> idle = times(300, {1, 1, 0});
        // The reply that lets the capture go on. 300 polls with a pause of 1 ms before it keep the
        // state visible for about 0.3 s or more, against 0.2 ms between two looks of `waitFor`.
        idle.push_back({1, 2, 0});
        s.gats[GSS_IDLE_XRAY].set(idle);
        std::vector<Gats> exposing = times(300, {1, 4, 0});
        exposing.push_back({1, 5, 0});
        // Set for each case, so the ordinary exposure also lasts long enough for the cancel to
        // arrive during it and be refused.
        s.gats[GSS_EXPOSURE].set(exposing);
        s.startThread();
        ASSERT_TRUE(s.waitFor(k.when));
        EXPECT_EQ(s.cancel(), k.rc);
        // The results below belong to the capture's thread until it has ended.
        s.join();
        EXPECT_EQ(s.getExactState(), k.end);
        EXPECT_EQ(s.getErr(), 1);
        // Shows whether the image was processed: once after the refused cancel, not at all after
        // an accepted one.
        EXPECT_EQ(s.preprocessings, k.preprocessings);
        EXPECT_EQ(s.cancel(), 1) << "after the end";
    }
    EXPECT_TRUE(cap->contains("State EXPOSURE: Cancelling while exposure was active."));
}

// A stop ends a state's long pauses at once, wherever the capture waits.
TEST_F(GrabStates, StopEndsEveryWaitAtOnce)
{
    // Each setup repeats a reply that keeps its state waiting, such as unit state 1 in IDLE or
    // sensor state 4 in IDLE_SENSOR. EXPOSURE appears twice because it waits first for the unit
    // and then for the download.
    const struct {
        const char* what;
        GrabSessionState when;
        std::function<void(Script&)> setup;
        // Only the capture stopped in DISCONNECT has passed the calibration. One stopped earlier
        // must not calibrate on its way to the end.
        int calibrations;
    } cases[] = {
        {"unit poll", GSS_IDLE_XRAY, [](Script& s) { s.gats[GSS_IDLE_XRAY].set({{1, 1, 0}}); }, 0},
        {"sensor wait", GSS_IDLE_SENSOR, [](Script& s) { s.sensor[GSS_IDLE_SENSOR].set({{4, 1}}); }, 0},
        {"download test", GSS_TEST_ACTIVE, [](Script& s) { s.downloadTestFails = 1000000; }, 0},
        {"exposure", GSS_EXPOSURE, [](Script& s) { s.gats[GSS_EXPOSURE].set({{1, 4, 0}}); }, 0},
        {"download", GSS_EXPOSURE, [](Script& s) { s.sensor[GSS_EXPOSURE].set({{6, 1}}); }, 0},
        {"disconnect", GSS_DISCONNECT, [](Script& s) { s.sensor[GSS_DISCONNECT].set({{6, 1}}); }, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        config("");
        Script s;
        // The other states keep a pause of 0, so the capture reaches the one under test without
        // delay.
        s.longPollState = k.when;
        k.setup(s);
        s.startThread();
        ASSERT_TRUE(s.waitFor(k.when));
        // The state becomes visible before it runs. The short sleep lets it get into its pause, so
        // that the stop has a wait to interrupt.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto t0 = Clock::now();
        s.stop();
        // Part of the measured time: the stop has to end the whole capture, including the states
        // that follow the one it interrupted.
        s.join();
        // The pause is a minute: a stop that waited for it is far beyond the bound.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(),
                  vexil::test::kStopBoundMs);
        // A stop does not break off the loop. The states still lead to END, only without their
        // waits.
        EXPECT_EQ(s.getMainState(), GSS_END);
        EXPECT_EQ(s.calibrations, k.calibrations);
    }
}

} // namespace
