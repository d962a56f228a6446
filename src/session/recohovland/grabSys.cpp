/*
 * Runs a capture against the reconstruction PC as a chain of states, NULL, INIT, PROCESS,
 * DISCONNECT and END, on a control thread of its own. A state's run does its part and returns the
 * state that follows; threadMain swaps the two under the write lock, while host calls such as
 * start, stop and getStatus go to the current state under a read lock. A stop or a shutdown leaves
 * a request that INIT, PROCESS and pause look at. The outcome and the final code live in GrabSys
 * and outlast the states; reset ends a capture and sets up a new link and a new NULL state.
 */
#include "session/recohovland/grabSys.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "core/errcodes.h"
#include "sensor/reco/reco.h"
#include "session/recohovland/recoHovlandTestSeam.h"

namespace vexil::session::recohovland {

namespace {

using sensor::reco::Reco;

// The unit's error as the reconstruction PC relays it, as the host's result code.
short unitErrorCode(int err)
{
    // A number without an entry becomes the general VEXIL_XRAY_ERROR_MESSAGE: 182 gives
    // VEXIL_XRAY_TIMEOUT, 183 the general code, and the raw number is then found only in
    // pollInput's log line. 0 does not get here, as pollInput takes it for no error.
    switch (err) {
    case 101: return VEXIL_XRAY_INTERRUPTED_SWITCH;
    case 102: return VEXIL_XRAY_SWITCH_DEPRESSED;
    case 182: return VEXIL_XRAY_TIMEOUT;
    case 184: return VEXIL_XRAY_REMOVE_3D_OR_PAN;
    case 189: return VEXIL_XRAY_INTERRUPTED_GUI;
    case 290: return VEXIL_XRAY_ROTATING_TUBEHEAD_IN_WRONG_POSITION;
    case -10: return VEXIL_XRAY_MULTIVIEW_REQUIRES_MULTILAYER;
    default: return VEXIL_XRAY_ERROR_MESSAGE;
    }
}

} // namespace

// ---- BaseState

GrabSys::BaseState::BaseState(GrabSys& s) : sys(s) {}

GrabSys::BaseState::~BaseState() = default;

short GrabSys::BaseState::start() { return VEXIL_NOT_AVAILABLE; }
short GrabSys::BaseState::stop() { return setCancelReq(true); }

short GrabSys::BaseState::getStatus(int& progress)
{
    progress = 0;
    return VEXIL_GRAB_NOT_READY;
}

void GrabSys::BaseState::resetCancelReq() { utils::Writeable<Cancelling>(cancelling)->requested = false; }

// Leaves a flag and returns at once; the control thread acts on it at its next look. The VEXIL_OK
// lets a state's stop pass this on as its own answer.
short GrabSys::BaseState::setCancelReq(bool req)
{
    utils::Writeable<Cancelling>(cancelling)->requested = req;
    return VEXIL_OK;
}

short GrabSys::BaseState::setCancelDone(bool done)
{
    utils::Writeable<Cancelling>(cancelling)->done = done;
    return VEXIL_OK;
}

bool GrabSys::BaseState::isCancelReq() const { return utils::Readable<Cancelling>(cancelling)->requested; }
bool GrabSys::BaseState::isCancelDone() const { return utils::Readable<Cancelling>(cancelling)->done; }

// Looks once at all that can end a capture, then at the PC's status. A returned state is the
// caller's next one, with outcome and code already set and current left at -1; nullptr means go
// on, with the status in current. An empty awaited list returns after one look, otherwise the
// looks repeat until the status is one of the list. Errors come before the cancel and shutdown
// requests, so a capture that failed and was also cancelled ends as failed with its own code.
GrabSys::BaseState* GrabSys::BaseState::pollInput(const std::vector<int>& awaited, int& current)
{
    current = -1;
    Reco& r = sys.reco();
    for (;;) {
        const short stopped = r.getCaptureStoppedError();
        if (stopped != VEXIL_OK) {
            VLOG(LS_ERR, "%s: Capture stopped by reco, ec: %s.", getFullName().c_str(), errStr(stopped));
            sys.setFinalErrCode(stopped);
            sys.setOutcome(OUTCOME_FAILED);
            return sys.makeDisconnectState();
        }
        // The centre layer is the capture's image: without it the capture cannot give one.
        const bool lostEarly = r.isLinkLost() && r.getCenterLayerIdx() < 0;
        // A link lost after the centre layer's index is known does not end the capture by itself:
        // only a centre frame marked as failed does.
        if (lostEarly || r.isCenterFrameFailed()) {
            // With the link still up the centre frame itself has failed, hence the processing
            // error. With the link lost, a timeout is told apart from a plain disconnect.
            const short code = !r.isLinkLost()    ? static_cast<short>(VEXIL_IMAGE_PREPRC_ERROR)
                               : r.isLinkTimedOut() ? static_cast<short>(VEXIL_RECO_NEXTFRAME_TIMEOUT)
                                                    : static_cast<short>(VEXIL_RECO_DISCONNECTED);
            VLOG(LS_ERR, "%s: No centre layer, ec: %s.", getFullName().c_str(), errStr(code));
            sys.setFinalErrCode(code);
            sys.setOutcome(OUTCOME_FAILED);
            return sys.makeDisconnectState();
        }
        const int unitErr = r.getOrvexErr();
        if (unitErr != 0) {
            const short code = unitErrorCode(unitErr);
            VLOG(LS_ERR, "%s: Orvex error: %d, ec: %s.", getFullName().c_str(), unitErr, errStr(code));
            sys.setFinalErrCode(code);
            sys.setOutcome(OUTCOME_FAILED);
            return sys.makeDisconnectState();
        }
        if (isCancelReq()) {
            VLOG(LS_INFO, "%s: User cancelled, stopping.", getFullName().c_str());
            // No final code is set here: getFinalErrCode turns a cancelled outcome without a code
            // into VEXIL_GRAB_CANCELLED.
            sys.setOutcome(OUTCOME_CANCELLED);
            return sys.makeDisconnectState();
        }
        // A stack already complete is still saved; anything else the unit exposed is lost.
        if (sys.isShutdownRequested() && !(sys.linkInited && r.isAllFramesCompleted())) {
            if (sys.linkInited)
                VLOG(LS_ERR, "%s: Capture ended by the host, the exposure is lost.", getFullName().c_str());
            else
                VLOG(LS_INFO, "%s: Capture ended by the host before it started.", getFullName().c_str());
            sys.setOutcome(OUTCOME_CANCELLED);
            return sys.makeDisconnectState();
        }
        current = r.getRecopcStatus();
        if (awaited.empty() || std::find(awaited.begin(), awaited.end(), current) != awaited.end())
            return nullptr;
        // Ends early on a stop or shutdown, so the next turn of the loop sees the request without
        // waiting out the poll time.
        sys.pause(seam::currentGrabTiming().inputPollMs, this);
    }
}

// ---- NULL

std::string GrabSys::NullState::getFullName() const { return started ? "NULL/started" : "NULL"; }

short GrabSys::NullState::start()
{
    bool expected = false;
    // The exchange lets one caller through even if two start at the same time; the other gets
    // VEXIL_OPERATION_FAILED. The state stays NULL until the new thread has moved on, so the flag
    // is what tells a started NULL from an idle one.
    if (!started.compare_exchange_strong(expected, true)) {
        VLOG(LS_ERR, "State has already been created a thread.");
        return VEXIL_OPERATION_FAILED;
    }
    VLOG(LS_TRACE, "Initializing a hovland grabstate control thread.");
    sys.startThread();
    return VEXIL_OK;
}

// A stop given before start is kept: threadMain hands it on to INIT, which skips the connect, and
// PROCESS then ends the capture as cancelled.
short GrabSys::NullState::stop() { return setCancelReq(true); }

short GrabSys::NullState::getStatus(int& progress)
{
    progress = 0;
    return VEXIL_GRAB_NOT_READY;
}

GrabSys::BaseState* GrabSys::NullState::run() { return sys.makeInitState(); }

// ---- INIT

std::string GrabSys::InitState::getFullName() const { return "INIT"; }
short GrabSys::InitState::start() { return VEXIL_NOT_AVAILABLE; }
short GrabSys::InitState::stop() { return setCancelReq(true); }

short GrabSys::InitState::getStatus(int& progress)
{
    progress = 0;
    return VEXIL_GRAB_NOT_READY;
}

// A failure before the link is up goes straight to END, since there is nothing to cancel or
// disconnect yet.
GrabSys::BaseState* GrabSys::InitState::run()
{
    const short cleaned = sys.cleanupTempFiles();
    if (cleaned != VEXIL_OK) {
        sys.setFinalErrCode(cleaned);
        sys.setOutcome(OUTCOME_FAILED);
        return sys.makeEndState();
    }
    // An early stop: PROCESS ends the capture as cancelled without exposing.
    if (isCancelReq() || sys.isShutdownRequested())
        return sys.makeProcessState();
    const short rc = sys.reco().connect(1);
    // stop and shutdown close the connection to break a waiting connect, which then returns an
    // error. With a request present that error counts as a cancel, not as a failure of the link.
    if (rc != VEXIL_OK && (isCancelReq() || sys.isShutdownRequested())) {
        VLOG(LS_INFO, "%s: Cancelled while connecting to reco.", getFullName().c_str());
        sys.setOutcome(OUTCOME_CANCELLED);
        return sys.makeEndState();
    }
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to connect to reco, ec: %s.", errStr(rc));
        sys.setFinalErrCode(rc);
        sys.setOutcome(OUTCOME_FAILED);
        return sys.makeEndState();
    }
    // Tells DISCONNECT that the PC has to be cancelled and disconnected. It stays false when INIT
    // skipped the connect.
    sys.linkConnected = true;
    return sys.makeProcessState();
}

// ---- PROCESS

GrabSys::ProcessState::ProcessState(GrabSys& s) : BaseState(s)
{
    status.setValue(VEXIL_GRAB_NOT_READY);
}

std::string GrabSys::ProcessState::getFullName() const { return "PROCESS"; }

short GrabSys::ProcessState::start()
{
    // Once the capture's image is given (status 1) a start cannot begin a capture: answering 1 would
    // tell the host its next capture is done and hand it this one's image. The layers still come.
    if (status.getValueCopy() == VEXIL_OK) {
        VLOG(LS_NOTE, "Start refused: the capture has given its image, select the device again.");
        return VEXIL_NOT_AVAILABLE;
    }
    // While the image is still to come, a repeated start is accepted and changes nothing; the
    // running capture goes on.
    return VEXIL_OK;
}

// Once the image is given there is nothing left to cancel: VEXIL_GRAB_DONE is answered without a
// request, so the remaining layers still complete and are saved.
short GrabSys::ProcessState::stop()
{
    if (status.getValueCopy() == VEXIL_OK)
        return VEXIL_GRAB_DONE;
    return setCancelReq(true);
}

short GrabSys::ProcessState::getStatus(int& progress)
{
    progress = sys.reco().getPreviewColCnt();
    return status.getValueCopy();
}

GrabSys::BaseState* GrabSys::ProcessState::run()
{
    Reco& r = sys.reco();
    // With a request already present the devices are not set up and linkInited stays false; the
    // first pollInput below then ends the capture.
    if (!isCancelReq() && !sys.isShutdownRequested()) {
        const short rc =
            r.init(static_cast<sensor::reco::LayerMode>(sys.layerMode()), sys.isAutoLayerReqConfigured());
        if (rc != VEXIL_OK) {
            VLOG(LS_ERR, "Failed to init devices, err: %s. Aborting.", errStr(rc));
            sys.setFinalErrCode(rc);
            sys.setOutcome(OUTCOME_FAILED);
            return sys.makeDisconnectState();
        }
        sys.linkInited = true;
    }
    for (;;) {
        int pcStatus = -1;
        if (BaseState* next = pollInput(std::vector<int>(), pcStatus))
            return next;
        // The link may be lost, and its layers given up, right after the look above: a centre layer
        // given up is no image and no complete stack (the next look ends the capture with its code).
        short s = VEXIL_OK;
        // Worked out anew on each turn. A PC status of 4 gives NOT_READY; 5 gives BUSY until the
        // centre frame is completed, and outside multilayer mode also while the auto layer is
        // upcoming; after that the status is VEXIL_OK and the host may fetch the image.
        if (pcStatus <= 4)
            s = VEXIL_GRAB_NOT_READY;
        else if (!r.isCenterFrameCompleted() || r.isCenterFrameFailed())
            s = VEXIL_GRAB_BUSY;
        else if (!r.isMultilayerMode() && r.isAutoLayerUpcoming())
            s = VEXIL_GRAB_BUSY;
        if (s == VEXIL_OK && status.getValueCopy() != VEXIL_OK)
            VLOG(LS_TRACE, "DONE: Center frame.");
        // Set before the check for completion, because makeDisconnectState copies this value into
        // the next state.
        status.setValue(s);
        if (r.isAllFramesCompleted() && !r.isCenterFrameFailed()) {
            // Its failure is logged; the capture itself has completed.
            sys.saveSession();
            sys.setOutcome(OUTCOME_COMPLETED);
            return sys.makeDisconnectState();
        }
        sys.pause(seam::currentGrabTiming().processPollMs, this);
    }
}

// ---- DISCONNECT

GrabSys::DisconnectState::DisconnectState(GrabSys& s, short st) : BaseState(s), status(st) {}

std::string GrabSys::DisconnectState::getFullName() const { return "DISCONNECT"; }
short GrabSys::DisconnectState::start() { return VEXIL_NOT_AVAILABLE; }

// Too late to cancel: the answer just tells a completed capture from others, and no request is
// left.
short GrabSys::DisconnectState::stop()
{
    return sys.getFinalOutcome() == OUTCOME_COMPLETED ? VEXIL_GRAB_DONE : VEXIL_OK;
}

short GrabSys::DisconnectState::getStatus(int& progress)
{
    progress = 0;
    // A capture that failed or was cancelled shows its code at once: it cannot give an image any more.
    const Outcome o = sys.getFinalOutcome();
    if (o == OUTCOME_FAILED || o == OUTCOME_CANCELLED)
        return sys.getFinalErrCode();
    // The status PROCESS had when it was left, so an image already given stays available to the
    // host while the link is being closed.
    return status;
}

GrabSys::BaseState* GrabSys::DisconnectState::run()
{
    Reco& r = sys.reco();
    r.dumpImgprcLogs();
    // Failures to cancel or disconnect are only logged; END follows either way and the capture
    // keeps the outcome it already has.
    if (sys.linkConnected) {
        const short cancelled = r.cancel();
        if (cancelled != VEXIL_OK)
            VLOG(LS_ERR, "Failed to cancel reco, ec: %s.", errStr(cancelled));
        const short disconnected = r.disconnect();
        if (disconnected != VEXIL_OK)
            VLOG(LS_WARN, "Failed to disconnet reco, ec: %s.", errStr(disconnected));
        sys.linkConnected = false;
    }
    return sys.makeEndState();
}

// ---- END

std::string GrabSys::EndState::getFullName() const { return "END"; }
short GrabSys::EndState::start() { return VEXIL_NOT_AVAILABLE; }

short GrabSys::EndState::stop()
{
    return sys.getFinalOutcome() == OUTCOME_COMPLETED ? VEXIL_GRAB_DONE : VEXIL_OK;
}

// Leaves progress as the caller passed it.
short GrabSys::EndState::getStatus(int&)
{
    const Outcome o = sys.getFinalOutcome();
    return o == OUTCOME_FAILED || o == OUTCOME_CANCELLED ? sys.getFinalErrCode() : static_cast<short>(VEXIL_OK);
}

// Returning itself is the sign for threadMain to leave its loop.
GrabSys::BaseState* GrabSys::EndState::run() { return this; }

// ---- GrabSys

GrabSys::GrabSys(int id, const tcp::Url& recoUrl) : GrabSys(id, recoUrl, nullptr) {}

// A given initial state is owned from here on and deleted like the others; without one the capture
// begins in NULL.
GrabSys::GrabSys(int id, const tcp::Url& recoUrl, NullState* initial) : BaseSys(id), url(recoUrl)
{
    recoLink = makeLink();
    finalErrCode.setValue(VEXIL_OK);
    outcome.setValue(OUTCOME_NONE);
    state.setValue(initial ? initial : makeNullState());
}

GrabSys::~GrabSys()
{
    VLOG(LS_TRACE, "Cleaning up system-thread.");
    // The control thread must have ended before the state is deleted, since it may still be inside
    // that state's run.
    shutdown();
    VLOG(LS_TRACE, "Deleting the system-state.");
    {
        utils::Writeable<BaseState*> w(state);
        delete *w;
        *w = nullptr;
    }
    VLOG(LS_TRACE, "Grab system clean done.");
}

// Gives a new link the settings kept in the members, so those the host set once also reach the
// links that reset makes. An imaging config is passed only if one was ever set.
std::unique_ptr<Reco> GrabSys::makeLink() const
{
    auto link = std::make_unique<Reco>(url);
    if (hasImagingConfig)
        link->setImagingConfig(imagingConfig);
    link->setOrvexLogListener(orvexLogListener);
    link->setPatientId(patientName, patientId);
    return link;
}

// The read lock keeps the state alive during the call, as threadMain deletes a state only under
// the write lock.
short GrabSys::start()
{
    utils::Readable<BaseState*> r(state);
    return (*r)->start();
}

short GrabSys::stop()
{
    std::string name;
    short rc;
    bool connecting = false;
    {
        utils::Readable<BaseState*> r(state);
        // Copied while the lock is held: by the time of the log lines below the state may have
        // been replaced and deleted.
        name = (*r)->getFullName();
        rc = (*r)->stop();
        connecting = dynamic_cast<InitState*>(*r) != nullptr;
    }
    // The request alone does not end a running pause; the control thread has to be woken to see it
    // now.
    wake();
    // A connect to a PC that does not answer must not hold the cancel: the caller joins next.
    if (connecting && rc == VEXIL_OK)
        reco().closeConnection();
    if (rc == VEXIL_OK || rc == VEXIL_GRAB_DONE)
        VLOG(LS_TRACE, "Issued 'finish_grabbing' in state: %s.", name.c_str());
    else
        VLOG(LS_NOTE, "Cancel not supported by current state: %s, ec: %s.", name.c_str(), errStr(rc));
    return rc;
}

short GrabSys::getStatus(int& progress)
{
    utils::Readable<BaseState*> r(state);
    return (*r)->getStatus(progress);
}

void GrabSys::reset()
{
    // A capture still running (the autofocus exposure finishing) ends first: the new one needs the
    // state and a link whose layer pool has not been stopped.
    shutdown();
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        // Cleared only after the old thread has ended. Left set, it would make INIT skip the
        // connect and the new capture end as cancelled.
        shutdownRequested = false;
    }
    recoLink = makeLink();
    linkConnected = false;
    linkInited = false;
    {
        utils::Writeable<BaseState*> w(state);
        delete *w;
        *w = makeNullState();
    }
    finalErrCode.setValue(VEXIL_OK);
    outcome.setValue(OUTCOME_NONE);
}

short GrabSys::init() { return VEXIL_OK; }

short GrabSys::waitUntilStopped()
{
    if (thread && thread->joinable())
        thread->join();
    return VEXIL_OK;
}

void GrabSys::shutdown()
{
    // No capture is running: a thread that has ended is still joined, and without one this does
    // nothing.
    if (!running) {
        waitUntilStopped();
        return;
    }
    bool connecting = false;
    {
        utils::Readable<BaseState*> r(state);
        connecting = dynamic_cast<InitState*>(*r) != nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        // Set under wakeMutex, which pause holds while it checks the flag, so the notify cannot
        // fall between that check and the wait.
        shutdownRequested = true;
    }
    wakeCv.notify_all();
    // Only a connect can keep the thread waiting on the network; later states end through their own
    // cancel and exit messages, which need no answer.
    if (connecting)
        reco().closeConnection();
    waitUntilStopped();
}

short GrabSys::getFinalErrCode() const
{
    const short code = finalErrCode.getValueCopy();
    // A cancelled capture gave no image: never reported as a success.
    if (code == VEXIL_OK && outcome.getValueCopy() == OUTCOME_CANCELLED)
        return VEXIL_GRAB_CANCELLED;
    return code;
}
BaseSys::Outcome GrabSys::getFinalOutcome() const { return outcome.getValueCopy(); }
int GrabSys::getCenterLayerIdx() const { return reco().getCenterLayerIdx(); }
int GrabSys::getAutoLayerIdx() const { return reco().getAutoLayerIdx(); }
bool GrabSys::isAutoLayerUpcoming() const { return reco().isAutoLayerUpcoming(); }
bool GrabSys::isAutofocusImage() const { return reco().isAutofocusImage(); }
bool GrabSys::isAutoLayerDoneOrFailed() const { return reco().isAlFrameCompleted(); }

short GrabSys::getDoneRangeStackIdx(int& first, int& last)
{
    const short rc = reco().getFrameDoneRange(first, last);
    // A negative index means that no range of done layers exists yet, whatever code the link
    // returned.
    if (first < 0 || last < 0)
        return VEXIL_NOT_AVAILABLE;
    return rc;
}

short GrabSys::prepareForSaveStackIdx(int idx)
{
    const seam::GrabTiming t = seam::currentGrabTiming();
    const utils::Time started(utils::Time::now);
    for (;;) {
        if (reco().isFrameCompleted(idx))
            return VEXIL_OK;
        // A capture that has ended completes no more layers.
        if (!running) {
            // A second look, because the layer may have completed between the first one and the
            // end of the capture.
            if (reco().isFrameCompleted(idx))
                return VEXIL_OK;
            break;
        }
        const int left = t.layerWaitMs - started.laterMs(utils::Time::now);
        if (left <= 0)
            break;
        // The last sleep is cut to the time left: with a 1000 ms wait and a 300 ms poll, 900 ms
        // gone leaves a sleep of 100 ms. The minimum of 1 ms keeps a poll time of 0 from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, std::max(1, t.layerPollMs))));
    }
    VLOG(LS_NOTE, "Failed to complete requested layer %d before timeout.", idx);
    return VEXIL_NO_IMAGE_DATA;
}

// A capture still running or not started passes, as its outcome is neither failed nor cancelled.
bool GrabSys::gaveNoImage() const
{
    const Outcome o = getFinalOutcome();
    if (o != OUTCOME_FAILED && o != OUTCOME_CANCELLED)
        return false;
    VLOG(LS_ERR, "The capture gave no image, ec: %s.", errStr(getFinalErrCode()));
    return true;
}

short GrabSys::saveLayer(const std::string& path, int format, int quality, int layerIdx, int sliceIdx,
                         int& sliceCount, int& osError)
{
    // Zeroed first, so the caller does not read old values when the save is refused.
    sliceCount = 0;
    osError = 0;
    if (gaveNoImage())
        return VEXIL_NO_IMAGE_DATA;
    return BaseSys::saveLayer(path, format, quality, layerIdx, sliceIdx, sliceCount, osError);
}

short GrabSys::getImage(const TargetImage& target, int skip, const imgt::PointT<int>& point)
{
    // What a capture that failed or was cancelled left is no image.
    if (gaveNoImage())
        return VEXIL_NO_IMAGE_DATA;
    Reco& r = reco();
    // During the capture the first layer is given as soon as it is done or failed; once all frames
    // are completed it is the final layer. With no such layer, or an index below 0, the preview is
    // given instead.
    int idx = getFirstLayerIdx();
    bool layerReady = false;
    if (r.isAllFramesCompleted()) {
        idx = getFinalLayerIdx();
        layerReady = idx >= 0;
    } else if (idx >= 0) {
        layerReady = utils::Readable<sensor::reco::StackPrcStatus>(r.stackInfo())
                         ->isLayerDoneOrFailed(static_cast<unsigned long>(idx));
    }
    if (layerReady)
        return getLayerImage(static_cast<unsigned long>(idx), point, skip, true, target);
    // The preview stays locked until the image has been made from it, so it does not change
    // halfway.
    utils::Readable<sensor::reco::PiecewisePreview> preview(r.getPreview());
    return getImageImpl(preview->image, point, skip, false, target);
}


void GrabSys::setImagingConfig(const xray::orvex::ImagingConfig& config)
{
    imagingConfig = config;
    hasImagingConfig = true;
    reco().setImagingConfig(config);
}

void GrabSys::setOrvexLogListener(std::shared_ptr<LogListener> listener)
{
    orvexLogListener = listener;
    reco().setOrvexLogListener(std::move(listener));
}

void GrabSys::setCryptedPatientId(const std::string& name, const std::string& id)
{
    patientName = name;
    patientId = id;
    reco().setPatientId(name, id);
}

GrabSys::BaseState* GrabSys::makeNullState() { return new NullState(*this); }
GrabSys::BaseState* GrabSys::makeInitState() { return new InitState(*this); }
GrabSys::BaseState* GrabSys::makeProcessState() { return new ProcessState(*this); }

// Takes the status of the state being left into the new one. On the control thread it is read
// through the lock threadMain already holds, rather than by locking the state a second time; other
// threads take their own read lock.
GrabSys::BaseState* GrabSys::makeDisconnectState()
{
    int progress = 0;
    short st;
    if (heldLock && controlThreadId.load() == std::this_thread::get_id()) {
        st = (**heldLock)->getStatus(progress);
    } else {
        utils::Readable<BaseState*> r(state);
        st = (*r)->getStatus(progress);
    }
    return new DisconnectState(*this, st);
}

GrabSys::BaseState* GrabSys::makeEndState() { return new EndState(*this); }

bool GrabSys::isCaptureUnderWay() const
{
    // Only while the host still waits for the capture's image: not before a start, and not once the
    // image is given (status 1) or the capture has failed or ended.
    utils::Readable<BaseState*> r(state);
    if (!*r || dynamic_cast<const EndState*>(*r))
        return false;
    const auto* null = dynamic_cast<const NullState*>(*r);
    if (null && !null->isStarted())
        return false;
    int progress = 0;
    // A cancel that has been requested but not yet acted on still counts as under way, since the
    // status changes only when the control thread gets to it.
    const short s = (*r)->getStatus(progress);
    return s == VEXIL_GRAB_NOT_READY || s == VEXIL_GRAB_BUSY;
}

std::string GrabSys::stateName() const
{
    utils::Readable<BaseState*> r(state);
    return *r ? (*r)->getFullName() : std::string();
}

void GrabSys::startThread()
{
    // A thread left from an earlier capture has ended; it is joined before its handle goes.
    if (thread)
        thread->join();
    // Set before the thread starts. Were it set by the thread itself, a shutdown right after start
    // could see no capture running, leave no request and wait in the join for the whole capture.
    running = true;
    thread = std::make_unique<utils::OwnedThread>();
    thread->start([this] { threadMain(); });
}

void GrabSys::threadMain()
{
    controlThreadId = std::this_thread::get_id();
    try {
        // Held across run, so the host can go on reading the state meanwhile; only the swap below
        // upgrades it to a write lock.
        utils::Upgradeable<BaseState*> u(state);
        heldLock = &u;
        for (;;) {
            BaseState* current = *u;
            VLOGC(LS_TRACE, LC_STATE, ">> Enter: %s.", current->getFullName().c_str());
            BaseState* next = current->run();
            if (next == current)
                break;
            VLOGC(LS_TRACE, LC_STATE, "<< Leave: %s.", current->getFullName().c_str());
            // Taken before the cancel flag is read: a host's stop runs under a read lock, so its
            // request cannot land in the old state between the check and the delete.
            utils::Writeable<BaseState*> w(state, u);
            // A stop that reached NULL or INIT is taken over by the next state.
            if (current->isCancelReq())
                next->setCancelReq(true);
            delete current;
            *w = next;
        }
        heldLock = nullptr;
        VLOG(LS_TRACE, "Grabbing completed.");
    } catch (const std::exception& e) {
        // Cleared because the lock it points to is gone once the try block is left.
        heldLock = nullptr;
        VLOG(LS_FATAL, "Main thread throw exception: %s.", e.what());
    } catch (...) {
        heldLock = nullptr;
        VLOG(LS_FATAL, "Main thread throw exception.");
    }
    // The last step of the thread. From here shutdown only joins, and prepareForSaveStackIdx stops
    // waiting for layers.
    running = false;
}

void GrabSys::setFinalErrCode(short code) { finalErrCode.setValue(code); }
void GrabSys::setOutcome(Outcome o) { outcome.setValue(o); }

bool GrabSys::isShutdownRequested() const
{
    std::lock_guard<std::mutex> lock(wakeMutex);
    return shutdownRequested;
}

// True when the full time has passed, false when a shutdown or the state's cancel request ended
// it. A negative time counts as 0.
bool GrabSys::pause(int ms, const BaseState* st)
{
    std::unique_lock<std::mutex> lock(wakeMutex);
    return !wakeCv.wait_for(lock, std::chrono::milliseconds(std::max(0, ms)),
                            [&] { return shutdownRequested || st->isCancelReq(); });
}

// The cancel flag is not guarded by wakeMutex. Taking and releasing the mutex before the notify
// makes sure that pause either has yet to check the flag or is already waiting, so the wake-up is
// not lost.
void GrabSys::wake()
{
    { std::lock_guard<std::mutex> lock(wakeMutex); }
    wakeCv.notify_all();
}

} // namespace vexil::session::recohovland
