#pragma once
// The live layer-stack capture: it owns the link to the reconstruction PC and runs a control thread
// through the states NULL, INIT (clean up old images, connect), PROCESS (initialise the link, poll it
// every 500 ms, save the stack session file once every layer is complete), DISCONNECT (cancel and
// disconnect the link) and END, keeping the capture's outcome and result code.
//
// The host's stop is a cancel that the capture may refuse: once the centre layer is done (status 1)
// the layers are still fetched and stop answers 9. shutdown (unselection, exit, destruction, a new
// capture after an autofocus exposure) never waits for that: it closes the link at once and the
// control thread ends within a few milliseconds, an ERR record noting the lost exposure. The system
// serves one capture (plus the exposure after an autofocus exposure, after a reset): a start once the
// capture has given its image (status 1) or has ended answers 43 and changes nothing; the host selects
// the device again for its next capture.
//
// The status is 1 only once the centre layer (the capture's image) is done. A capture that cannot give
// it (the link lost before it: 906, or 910 for a PC silent past its bound; its processing failed: 115)
// or that failed or was cancelled otherwise shows its code in the status from then on, the same code
// the host's finish returns (111 for a cancel). A link lost after the centre layer gives up the layers
// still to come; the capture then completes with them failed.
//
// Threads: the caller's and the control thread (the link adds its own). The control thread holds the
// upgrade lock of `state` for its whole loop and upgrades only to swap states; the caller's operations
// take the shared lock. A stop arriving in NULL or INIT is taken over by the next state.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/recohovland/baseSys.h"
#include "tcp/tcpClient.h"
#include "utils/ownedThread.h"
#include "xray/orvex/imagingConfig.h"

namespace vexil {
class LogListener;
}

namespace vexil::session::recohovland {

class GrabSys : public BaseSys {
public:
    class BaseState : public SysStateIF {
    public:
        struct Cancelling {
            bool requested = false;
            bool done = false;
        };

        explicit BaseState(GrabSys& sys);
        BaseState(const BaseState&) = delete;
        BaseState& operator=(const BaseState&) = delete;
        virtual ~BaseState();

        short start() override;
        short stop() override;
        short getStatus(int& progress) override;
        virtual std::string getFullName() const = 0;
        // The next state; this state itself to end the control thread.
        virtual BaseState* run() = 0;
        virtual void resetCancelReq();
        virtual short setCancelReq(bool req);
        virtual short setCancelDone(bool done);
        virtual bool isCancelReq() const;
        virtual bool isCancelDone() const;

        // Until one of awaited (none: at once) is the PC's status: no state, with the status in current;
        // else the DISCONNECT state after a capture stopped by the link or the unit, a cancel or a
        // shutdown (outcome and result code set).
        BaseState* pollInput(const std::vector<int>& awaited, int& current);

    protected:
        GrabSys& sys;
        utils::Guarded<Cancelling> cancelling;
    };

    class NullState : public BaseState {
    public:
        using BaseState::BaseState;
        std::string getFullName() const override;
        // Starts the control thread: 1; 101 when it was started before.
        short start() override;
        short stop() override;
        short getStatus(int& progress) override;
        BaseState* run() override;
        bool isStarted() const { return started; }

    private:
        std::atomic<bool> started{false};
    };

    class InitState : public BaseState {
    public:
        using BaseState::BaseState;
        std::string getFullName() const override;
        short start() override;
        short stop() override;
        short getStatus(int& progress) override;
        BaseState* run() override;
    };

    class ProcessState : public BaseState {
    public:
        explicit ProcessState(GrabSys& sys);
        std::string getFullName() const override;
        // 43 once the status is 1 (the capture goes on); else 1, nothing else.
        short start() override;
        // 9 once the status is 1 (the capture goes on); else a cancel request, 1.
        short stop() override;
        short getStatus(int& progress) override;
        BaseState* run() override;

    private:
        utils::Guarded<short> status;
    };

    class DisconnectState : public BaseState {
    public:
        DisconnectState(GrabSys& sys, short status);
        std::string getFullName() const override;
        short start() override;
        short stop() override;
        short getStatus(int& progress) override;
        BaseState* run() override;

    private:
        short status;
    };

    class EndState : public BaseState {
    public:
        using BaseState::BaseState;
        std::string getFullName() const override;
        short start() override;
        short stop() override;
        short getStatus(int& progress) override;
        BaseState* run() override;
    };

    GrabSys(int sysId, const tcp::Url& recoUrl);
    // The caller's NULL state, owned from now on.
    GrabSys(int sysId, const tcp::Url& recoUrl, NullState* initial);
    // Shuts a running capture down and joins the control thread.
    ~GrabSys() override;

    // The current state's start: 1 in NULL (101 when started before) and in PROCESS before the
    // capture's image; 43 once the image is given and in INIT, DISCONNECT and END.
    short start() override;
    short stop() override;
    short getStatus(int& progress) override;
    // Ends a running capture (as shutdown does) and makes the system ready for a new one: a fresh
    // link with the same settings, a NULL state, no outcome.
    void reset() override;
    short init() override;
    short waitUntilStopped() override;
    short getFinalErrCode() const override;
    Outcome getFinalOutcome() const override;
    int getCenterLayerIdx() const override;
    int getAutoLayerIdx() const override;
    bool isAutoLayerUpcoming() const override;
    bool isAutofocusImage() const override;
    // Started, and the host still waits for the capture's image (status 7 or 8).
    bool isCaptureUnderWay() const override;
    bool isAutoLayerDoneOrFailed() const override;
    short getDoneRangeStackIdx(int& first, int& last) override;
    // Waits until the layer is complete: 1; 24 after 20 s, or at once when the capture has ended
    // without it.
    short prepareForSaveStackIdx(int idx) override;
    // Neither hands out anything of a capture that failed or was cancelled: 24.
    short getImage(const TargetImage& target, int skip, const imgt::PointT<int>& point) override;
    short saveLayer(const std::string& path, int format, int quality, int layerIdx, int sliceIdx, int& sliceCount,
                    int& osError) override;
    void setImagingConfig(const xray::orvex::ImagingConfig& config) override;
    void shutdown() override;

    virtual void setOrvexLogListener(std::shared_ptr<LogListener> listener);
    virtual void setCryptedPatientId(const std::string& name, const std::string& id);
    virtual BaseState* makeNullState();
    virtual BaseState* makeInitState();
    virtual BaseState* makeProcessState();
    virtual BaseState* makeDisconnectState();
    virtual BaseState* makeEndState();

    // The current state's name, for tests and logs.
    std::string stateName() const;

private:
    // The capture failed or was cancelled (logged).
    bool gaveNoImage() const;
    void threadMain();
    // Starts threadMain, joining a thread left from an earlier capture first.
    void startThread();
    void setFinalErrCode(short code);
    void setOutcome(Outcome o);
    bool isShutdownRequested() const;
    // Waits ms, ending early on a shutdown or when the state's cancel request is set: false then.
    bool pause(int ms, const BaseState* state);
    void wake();
    // The link with the settings given so far.
    std::unique_ptr<sensor::reco::Reco> makeLink() const;

    tcp::Url url;
    std::unique_ptr<utils::OwnedThread> thread;
    utils::Guarded<BaseState*> state;
    utils::Guarded<short> finalErrCode;
    utils::Guarded<Outcome> outcome;

    // Settings the link is made with again after a reset.
    bool hasImagingConfig = false;
    xray::orvex::ImagingConfig imagingConfig;
    std::shared_ptr<LogListener> orvexLogListener;
    std::string patientName;
    std::string patientId;

    // The upgrade lock the control thread holds while it runs, so that its own reads of the state do
    // not take a second lock on the same mutex.
    utils::Upgradeable<BaseState*>* heldLock = nullptr;
    std::atomic<std::thread::id> controlThreadId{};
    std::atomic<bool> running{false};
    // Owned by the control thread while it runs.
    bool linkConnected = false;
    bool linkInited = false;
    mutable std::mutex wakeMutex;
    std::condition_variable wakeCv;
    bool shutdownRequested = false; // under wakeMutex
};

} // namespace vexil::session::recohovland
