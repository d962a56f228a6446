#pragma once
// The states of a cephalometric flat-panel capture. Each state's run() blocks until its phase of the
// dialogue between the PC, the X-ray unit and the sensor is over and returns the next state; the
// states reach the unit and the sensor only through their capture context (GrabSessionIF), which
// owns them and drives run() in a loop until an END state.
//
// States run on the capture thread. The host's thread reaches a state only through cancel(),
// requestStop() and the state queries, which are safe from any thread.
#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>

#include "xray/xrayIF.h"

namespace vexil::session {

class GrabSessionIF;

// The capture states; every state has a main state and an exact state (equal except for IDLE, TEST,
// FINALIZE and END, whose exact states follow the phase inside the state).
enum GrabSessionState : int {
    GSS_STANDBY = 1,
    GSS_INIT = 2,
    GSS_IDLE = 3,
    GSS_IDLE_XRAY = 4,
    GSS_IDLE_SENSOR = 5,
    GSS_WAITREADY = 6,
    GSS_READY = 7,
    GSS_TEST = 8,
    GSS_TEST_PREPARE = 9,
    GSS_TEST_ACTIVE = 10,
    GSS_EXPOSURE = 11,
    GSS_FINALIZE = 12,
    GSS_FINALIZE_GETMETADATA = 13,
    GSS_FINALIZE_IMAGE_CAL = 14,
    GSS_FINALIZE_IMAGE_PREPRC = 15,
    GSS_DISCONNECT = 16,
    GSS_END = 17,
    GSS_END_OK = 18,
    GSS_END_CANCELLED = 19,
    GSS_END_ABORTED = 20,
};

// "STANDBY" .. "END_ABORTED"; VhException "Unexpected state: %d." for other values.
const char* toStr(int state);

class State {
public:
    explicit State(GrabSessionIF& context);
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    virtual ~State();

    virtual GrabSessionState getMainState() const = 0;
    virtual GrabSessionState getExactState() const;
    // The next state, or null for none (STANDBY and END run nothing).
    virtual State* run();
    // 0 accepted (the request is set), -1 refused (nothing set).
    virtual int cancel();
    virtual bool isCancelRequested() const;
    // The state itself turned the request into END_CANCELLED.
    virtual bool isCancelled() const;
    virtual void logEnteringState();
    virtual std::string str() const;
    virtual GrabSessionIF& getContext();
    // Records code while the capture's code is still 1, chooses END_ABORTED and returns DISCONNECT.
    virtual State* doAbort(short code);
    // The same with the code that belongs to the unit's error number.
    virtual State* doAbortByXray(int errNo);
    // Chooses END_CANCELLED and returns DISCONNECT; the capture's code stays.
    virtual State* doCancel();

    // The owner's hard stop (unselection, exit, restart): every pause of this state ends at once, and
    // the state ends its run as a cancel wherever a cancel would end it, and also during the download
    // and before each step of FINALIZE; DISCONNECT only stops waiting for the grab to end. It holds for
    // this state object only: the owner asks it again of each state that follows.
    void requestStop();
    bool isStopRequested() const;

protected:
    void setExactState(GrabSessionState state) { m_exact = state; }
    // A cancel or a stop was requested.
    bool isEndRequested() const;

    // One status exchange: null to go on, else the state to go to. xrayState is -1 when no valid
    // state was read.
    State* xrayGats(xray::PcState pcState, xray::XrayState& xrayState);
    // Polls the unit until its state is in breakOn (null; xrayState the state, -1 after six failed
    // exchanges in a row) or in abortOn (abort 312); cancel requests end the poll.
    State* xrayGatsPoll(xray::PcState pcState, std::initializer_list<int> breakOn, std::initializer_list<int> abortOn,
                        xray::XrayState& xrayState);
    State* xrayGatsPoll(xray::PcState pcState, std::initializer_list<int> breakOn, std::initializer_list<int> abortOn);
    // Sleep the context's poll period of the exact state; false when a stop cut the pause short.
    bool doSensorStatePollSleep();
    bool doXrayStatePollSleep();
    // false at once, or as soon as a stop is requested.
    bool pause(int ms);

private:
    GrabSessionIF& m_context;
    std::atomic<bool> m_cancelRequested{false};
    std::atomic<bool> m_cancelled{false};
    std::atomic<int> m_exact{0}; // 0: the main state
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_pauseMutex;
    std::condition_variable m_pauseCv;
};

class StateStandby : public State {
public:
    using State::State;
    GrabSessionState getMainState() const override { return GSS_STANDBY; }
    int cancel() override;
};

class StateInit : public State {
public:
    using State::State;
    GrabSessionState getMainState() const override { return GSS_INIT; }
    State* run() override;
};

class StateIdle : public State {
public:
    explicit StateIdle(GrabSessionIF& context);
    GrabSessionState getMainState() const override { return GSS_IDLE; }
    State* run() override;
};

class StateWaitReady : public State {
public:
    using State::State;
    GrabSessionState getMainState() const override { return GSS_WAITREADY; }
    State* run() override;
};

class StateReady : public State {
public:
    using State::State;
    GrabSessionState getMainState() const override { return GSS_READY; }
    State* run() override;
};

class StateTest : public State {
public:
    explicit StateTest(GrabSessionIF& context);
    GrabSessionState getMainState() const override { return GSS_TEST; }
    State* run() override;
};

// The unit has been given permission to expose: an abort the unit reports is recorded, but the frames
// are still downloaded and processed.
class StateExposure : public State {
public:
    using State::State;
    GrabSessionState getMainState() const override { return GSS_EXPOSURE; }
    State* run() override;
    int cancel() override;
    // An abort reported by the unit ends the capture at once instead.
    virtual bool isFastCaptureAbort() const { return false; }

private:
    State* downloadFrames();
};

class StateFinalize : public State {
public:
    explicit StateFinalize(GrabSessionIF& context);
    GrabSessionState getMainState() const override { return GSS_FINALIZE; }
    State* run() override;
    int cancel() override;
};

class StateDisconnect : public State {
public:
    using State::State;
    GrabSessionState getMainState() const override { return GSS_DISCONNECT; }
    State* run() override;
    int cancel() override;
};

class StateEnd : public State {
public:
    // exact: GSS_END_OK, GSS_END_CANCELLED or GSS_END_ABORTED.
    StateEnd(GrabSessionIF& context, GrabSessionState exact);
    GrabSessionState getMainState() const override { return GSS_END; }
    int cancel() override;
};

namespace orvexquarn {

// The exposure of a beam-check or flat-field capture: cancel is accepted and an abort the unit
// reports ends the capture without a download.
class StateExposureFlatfieldCalib : public StateExposure {
public:
    using StateExposure::StateExposure;
    int cancel() override;
    bool isFastCaptureAbort() const override { return true; }
};

} // namespace orvexquarn

} // namespace vexil::session
