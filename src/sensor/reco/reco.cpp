/*
 * Runs a panoramic capture against the reconstruction PC: connect() opens the link, init() starts
 * the receive thread and announces the capture, and configureFrames() turns the PC's answer into a
 * stack with one state per layer. From then on the state list in stackStatus drives everything:
 * requests, retries, completion checks and giving up all read or change it. The receive thread,
 * the layer workers and the callers share data, stackStatus and preview through guarded values.
 * disconnect() and the destructor stop the threads in a fixed order, the receive thread before the
 * layer workers.
 */
#include "sensor/reco/reco.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "core/errcodes.h"
#include "core/logBase.h"
#include "core/vexiliniClass.h"
#include "preprc/xqvWorker.h"
#include "sensor/hovland/hovland.h"
#include "sensor/hovland/verticalCropperHovs.h"
#include "sensor/reco/recoTestSeam.h"
#include "utils/utils.h"

namespace vexil::sensor::reco {

using msg::ArgId;
using msg::MsgId;
using State = FramePrcState;

namespace {

constexpr ini::IniItemSec<bool> RECEIVE_DATA_TRACING{"HOVLAND", "EnableReceiveDataTracing", false};
constexpr double kLayerPixelUm = 127.0;
constexpr unsigned short kLayerPixelMax = 65535;
// With the auto layer, a stack must still fit the records a study file holds.
constexpr int kMaxLayerCnt = kMaxStudyRecords - 1;

// A function-local static is built on first use and the language makes that step thread-safe, so
// the timing can be set or read during the start-up of other static objects too.
std::mutex& timingMutex()
{
    static std::mutex m;
    return m;
}

seam::RecoTiming& timing()
{
    static seam::RecoTiming t;
    return t;
}

StackStudy::Layer newLayer()
{
    StackStudy::Layer l;
    for (imgt::ImageT2<unsigned short>* img : {&l.rawImage, &l.prcImage}) {
        img->attrib().pixelUm = kLayerPixelUm;
        img->attrib().pixelMax = kLayerPixelMax;
    }
    l.isCenterLayer.set(false);
    l.isAutoLayer.set(false);
    return l;
}

State newState(int depthIdx, int angleIdx, State::Status s)
{
    State st;
    st.depthIdx = depthIdx;
    st.angleIdx = angleIdx;
    st.status = s;
    return st;
}

} // namespace

namespace seam {

void setRecoTiming(const RecoTiming& t)
{
    std::lock_guard<std::mutex> lock(timingMutex());
    timing() = t;
}

void resetRecoTiming() { setRecoTiming(RecoTiming()); }

// Returns a copy made under the lock, so a caller keeps a consistent set of timings even when
// another thread replaces them.
RecoTiming currentRecoTiming()
{
    std::lock_guard<std::mutex> lock(timingMutex());
    return timing();
}

} // namespace seam

// ---- construction

Reco::Reco(const tcp::Url& address) : Reco()
{
    // The delegated constructor has already set up the client's name and the workers; this one
    // adds the address and the logging.
    url = address;
    client.setLogOptions(tcp::LOG_STATE | tcp::LOG_HEX);
    if (VexilIni::getItem(RECEIVE_DATA_TRACING))
        client.setLogOptions(tcp::LOG_RECV_DATA);
}

Reco::Reco() : layerWorkers(stackStatus)
{
    client.setLoggingName("reco");
    layerWorkers.setWorkerSeed(new hovland::HovlandWorker(0, -1, layerWorkers, stack));
    // The receive thread works on this object, which is why the destructor has to join it before
    // the members go away.
    recvWorker.ctx(*this);
}

Reco::~Reco()
{
    // The stop request comes before the disconnect so that a receive that the disconnect ends
    // finds it set. The receive thread can still configure the stack, so the layer workers are
    // stopped after it has been joined. Unlike disconnect(), no exit message is sent.
    recvWorker.stop();
    client.disconnect();
    recvWorker.join();
    stopLayerWorkers();
    joinXqv();
}

// ---- link operations

short Reco::connect(const tcp::Url& address, int retries)
{
    url = address;
    return connect(retries);
}

short Reco::connect(int retries)
{
    const tcp::Err e = client.connect(url, retries);
    if (e != tcp::OK)
        VLOGC(LS_ERR, LC_COM, "Failed to connect reco: %s, ec: %d/%s.", url.toStr().c_str(), static_cast<int>(e),
              tcp::toStr(e));
    return utils::tcpErrToVexilReco(e, VEXIL_RECO_CONNECT_ERROR);
}

// Returns at the first failure of the thread start, the init message or the layer parameters. The
// receive thread keeps running after a failed send, and a later call finds it running and does not
// start a second one.
short Reco::init(LayerMode mode, bool autoLayerRequested)
{
    {
        utils::Writeable<Data> d(data);
        d->isAlReqEnabled = autoLayerRequested;
        d->isLinkLost = false;
        d->isLinkTimedOut = false;
    }
    // Holds a default time until the layer parameters are about to go out, so the stamp of an
    // earlier capture is not taken for this one's.
    setUpSent.setValue(utils::Time());
    // A capture starts without the layer states of one before it (given up when its link was lost).
    {
        // States and both layer indexes are reset under one lock; otherwise a reader could meet an
        // index that points past the emptied list.
        utils::Writeable<StackPrcStatus> w(stackStatus);
        w->states.clear();
        w->resetCenterLayerIdx();
        w->resetAutoLayerIdx();
    }

    if (!recvWorker.isRunning()) {
        const int rc = recvWorker.run();
        if (rc != 0) {
            VLOG(LS_ERR, "Failed to start recvWorker, err: %d.", rc);
            return VEXIL_OPERATION_FAILED;
        }
    }

    const short rcInit = send(RecoMsg(msg::MSG_INIT));
    if (rcInit != VEXIL_OK)
        return rcInit;

    RecoMsg patient(msg::MSG_PATIENTID);
    patient.addArgBin(msg::ARG_PATIENT_NAME, patientName);
    patient.addArgBin(msg::ARG_PATIENT_ID, patientId);
    const short rcPatient = send(patient);
    // The patient data is not needed for the capture, so a failure is logged and the set-up goes
    // on. If the link itself is down, the send of the layer parameters reports it.
    if (rcPatient != VEXIL_OK)
        VLOG(LS_ERR, "Failed to transmit patientid to reco, err: %s. Skipping it.", errStr(rcPatient));

    // Ready before the layer parameters go out: the PC answers them at once, and the receive thread
    // configures the stack only once the link is initialised and previews only into a sized preview.
    utils::Writeable<Data>(data)->isInited = true;
    utils::Writeable<PiecewisePreview>(preview)->assignSize(imgt::Size{kPreviewWidth, kPreviewHeight});

    RecoMsg params(msg::MSG_SET_LAYER_PARAMS);
    // Nine layers have the indexes 0..8, which sendReqForFrame() sends as -4..4.
    params.addArgInt(msg::ARG_NO_LAYERS, mode == LAYER_MODE_SINGLE ? 1 : 9);
    params.addArgInt(msg::ARG_AL_CONFIGURED, autoLayerRequested ? 1 : 0);
    params.addArgInt(msg::ARG_LAYER_MODE, static_cast<int>(mode));
    // Stamped before it goes out: no answer of the PC is older.
    setUpSent.setValue(utils::Time(utils::Time::now));
    return send(params);
}

short Reco::send(const RecoMsg& m)
{
    const std::string text = m.toStr();
    std::string bytes;
    m.makeEncodedMsg(bytes);
    VLOGC(LS_TRACE, LC_COM, "Tx to reco: \"%s\".", text.c_str());
    tcp::Err e;
    {
        // Held for the whole message so that the bytes of two senders cannot mix on the link. The
        // error number is read under the same lock, before another send can replace it.
        std::lock_guard<std::mutex> lock(sendMutex);
        e = client.send(bytes);
        // The PC closed the link: once the receive thread has read its reset, a send meets EPIPE, which
        // is the same lost link as the reset itself.
        if (e == tcp::SEND_ERROR && client.getLastErr() == EPIPE)
            e = tcp::DISCONNECTED;
    }
    if (e != tcp::OK)
        VLOG(LS_ERR, "Tx failed to reco: \"%s\", ec: %d/%s.", text.c_str(), static_cast<int>(e), tcp::toStr(e));
    return utils::tcpErrToVexilReco(e, VEXIL_RECO_COMM_ERROR);
}

short Reco::sendReqForFrame(const FramePrcState& s)
{
    // 100 is the depth index that configureFrameStack() gives to the auto layer; it has its own
    // request without position arguments.
    if (s.depthIdx == 100)
        return send(RecoMsg(msg::MSG_REQUEST_AUTOLAYER));
    RecoMsg m(msg::MSG_REQUEST_LAYER);
    // The PC counts from the centre. In a nine-layer depth stack the state with depthIdx 6 and
    // angleIdx 4 is requested as depth 2, angle 0.
    m.addArgInt(msg::ARG_DEPTH_IDX, s.depthIdx - 4);
    m.addArgInt(msg::ARG_ANGLE_IDX, s.angleIdx - 4);
    return send(m);
}

// Handles the timeout of the latest request: asks again, or after too many attempts gives the
// layer up and moves on to the next. Results of the sends are not evaluated here; a request that
// did not go out runs into the same timeout on a later call.
void Reco::refreshFrameRequest(int ttlMs)
{
    // Upgradeable access is kept to the end: it is raised to write access inside setFrameStatus(),
    // and no other writer can change the states between the check and the update.
    utils::Upgradeable<StackPrcStatus> u(stackStatus);
    const int idx = u->getLastReq();
    if (idx < 0)
        return;
    const State& s = u->states.at(static_cast<std::size_t>(idx));
    // The centre layer comes unrequested: only the receive thread's silence bound limits its wait.
    if (s.status != State::REQ)
        return;
    if (s.reqTime.isNull()) {
        VLOG(LS_TRACE, "Time of request not set.");
        return;
    }
    if (s.reqTime.laterMs(utils::Time::now) < ttlMs)
        return;
    // setFrameStatus() adds one to reqCnt per request. Counting from 0, the expiries at 1 and 2
    // lead to another request, and the one at 3 marks the layer as failed.
    if (s.reqCnt > 2) {
        VLOG(LS_NOTE, "RETRIES FULL for stackidx: %d. Skipping.", idx);
        setFrameStatus(u, idx, State::FAILED);
        // Searched after the layer has been marked failed, so that the search sees the new state.
        const int next = u->getNextToReq();
        if (next >= 0 && static_cast<std::size_t>(next) < u->states.size()) {
            VLOGC(LS_TRACE, LC_COM, "StackIdx[%d]: Re-requesting %s.", next,
                  u->states[static_cast<std::size_t>(next)].toStrIdx().c_str());
            setFrameStatus(u, next, State::REQ);
            sendReqForFrame(u->states[static_cast<std::size_t>(next)]);
        }
        return;
    }
    VLOG(LS_NOTE, "TIMEOUT for stackidx: %d. Re-requesting.", idx);
    // The new request time is set before the send, so the full ttlMs counts again from this
    // attempt.
    setFrameStatus(u, idx, State::REQ);
    sendReqForFrame(u->states[static_cast<std::size_t>(idx)]);
}

// Applies the same conditions as refreshFrameRequest(), for a caller that wants to sleep until it
// has work. -1 means that no request can expire, 0 that one is due: with ttlMs 5000 and a request
// 3200 ms old the result is 1800.
int Reco::msUntilRequestExpires(int ttlMs) const
{
    utils::Readable<StackPrcStatus> s(stackStatus);
    const int idx = s->getLastReq();
    if (idx < 0)
        return -1;
    const State& st = s->states[static_cast<std::size_t>(idx)];
    if (st.status != State::REQ || st.reqTime.isNull())
        return -1;
    return std::max(0, ttlMs - st.reqTime.laterMs(utils::Time::now));
}

short Reco::cancel()
{
    // Nothing goes out on a link that failed.
    const short rc = isLinkLost() ? static_cast<short>(VEXIL_RECO_DISCONNECTED) : send(RecoMsg(msg::MSG_CANCEL));
    // Runs whatever became of the send, since the workers have to stop on a dead link too; the
    // caller still gets the result of the send.
    stopLayerWorkers();
    return rc;
}

short Reco::disconnect()
{
    recvWorker.stop();
    if (!isLinkLost())
        send(RecoMsg(msg::MSG_EXIT));
    // Ends a receive in progress at once; the thread then sees the stop request.
    tcp::Err e = client.disconnect();
    // After this join no new configuration can come from the receive thread, and the layer workers
    // can be stopped for good.
    recvWorker.join();
    stopLayerWorkers();
    joinXqv();
    // Closes once more now that the thread is gone. The first error of the two closes is the one
    // reported.
    const tcp::Err last = client.disconnect();
    if (e == tcp::OK)
        e = last;
    if (e != tcp::OK)
        VLOG(LS_NOTE, "Reco disconnect ec: %d/%s.", static_cast<int>(e), tcp::toStr(e));
    return utils::tcpErrToVexilReco(e, VEXIL_RECO_DISCONNECT_ERROR);
}

void Reco::closeConnection()
{
    client.disconnect();
}

void Reco::linkLost()
{
    // No goodbye and no more requests on a link that failed: the next capture connects afresh.
    client.disconnect();
    // The flag keeps cancel() and disconnect() from sending on this link. The temporary gives up
    // its access to data at the end of the statement, before stackStatus is taken.
    utils::Writeable<Data>(data)->isLinkLost = true;
    utils::Writeable<StackPrcStatus> w(stackStatus);
    int given = 0;
    for (State& st : w->states) {
        // These states still depend on the PC. A layer in LOADED or PRC has already arrived and
        // can be finished without the link, so it keeps its state.
        if (st.status == State::NONE || st.status == State::INITIAL || st.status == State::AVAILABLE ||
            st.status == State::REQ) {
            st.status = State::FAILED;
            ++given;
        }
    }
    VLOG(LS_ERR, "Reco link lost, %d layer(s) given up.", given);
}

void Reco::stopLayerWorkers()
{
    layerWorkers.requestStop();
    // The index lists are read after the join, when no worker can add to them any more.
    layerWorkers.join();
    std::vector<int> dropped = layerWorkers.getCancelledIndexes();
    const std::vector<int> failed = layerWorkers.getFailedIndexes();
    dropped.insert(dropped.end(), failed.begin(), failed.end());
    if (dropped.empty())
        return;
    utils::Writeable<StackPrcStatus> w(stackStatus);
    for (int idx : dropped) {
        // The states may have been emptied by init() or resetStackInfo() since the worker took the
        // layer, so an index is checked before use.
        if (idx < 0 || static_cast<std::size_t>(idx) >= w->states.size())
            continue;
        State& s = w->states[static_cast<std::size_t>(idx)];
        // A dropped layer left in LOADED or PRC would look like running work, and
        // configureFrames() would keep refusing a new stack. Layers in other states are left as
        // they are.
        if (s.status == State::LOADED || s.status == State::PRC)
            s.status = State::FAILED;
    }
}

// ---- setters

void Reco::setPatientId(const std::string& name, const std::string& id)
{
    patientName = name;
    patientId = id;
}

void Reco::installCropperFactory(const xray::orvex::ImagingConfig& config)
{
    stack.cropperFactory =
        Sptr<VerticalCropperFactory>(new hovland::VerticalCropperHovsFactory(config.getImaginingPair()));
}

void Reco::setImagingConfig(const xray::orvex::ImagingConfig& config)
{
    utils::Writeable<Data>(data)->imagingConfig = config;
    installCropperFactory(config);
}

void Reco::setOrvexLogListener(std::shared_ptr<LogListener> listener)
{
    std::lock_guard<std::mutex> lock(listenerMutex);
    orvexLogListener = std::move(listener);
}

// The returned shared pointer keeps the listener alive for its user even if setOrvexLogListener()
// replaces it meanwhile.
std::shared_ptr<LogListener> Reco::getOrvexLogListener() const
{
    std::lock_guard<std::mutex> lock(listenerMutex);
    return orvexLogListener;
}

void Reco::setSwOrvex(const std::string& version) { utils::Writeable<Data>(data)->swOrvex = version; }

void Reco::setSwReco(const std::string& version) { utils::Writeable<Data>(data)->swReco = version; }

void Reco::setFramesAvailable(int first, int last)
{
    utils::Writeable<StackPrcStatus>(stackStatus)->setRangeStatusIf(first, last, State::AVAILABLE, State::NONE);
}

// The caller passes the upgradeable access it already holds on stackStatus, and the write access
// is raised from it. An index outside the states, negative ones included, makes at() throw
// std::out_of_range. Setting REQ also starts the request's clock and counts the attempt, so
// requests should get their state here.
void Reco::setFrameStatus(utils::Upgradeable<StackPrcStatus>& status, int idx, State::Status s)
{
    utils::Writeable<StackPrcStatus> w(stackStatus, status);
    State& st = w->states.at(static_cast<std::size_t>(idx));
    st.status = s;
    if (s == State::REQ) {
        st.reqTime = utils::Time::now;
        st.reqCnt += 1;
    }
}

// The caller must hold access to s. The result stays true once the auto layer is done and turns
// false when it has failed, so "upcoming" here means expected or present.
bool Reco::isAlUpcoming(const Data& d, const StackPrcStatus& s)
{
    const int al = s.getAutoLayerIdx();
    return !d.isAngleMode && d.isAlReqEnabled && d.isAlConfigured && al >= 0 &&
           static_cast<std::size_t>(al) < s.states.size() && s.states[static_cast<std::size_t>(al)].status != State::FAILED;
}

void Reco::setAutoLayerAvailable()
{
    // Copied before stackStatus is taken, so that this method does not hold both guarded values at
    // once. The completion checks below take them in the same order.
    const Data d = getDataCopy();
    int alIdx = -1;
    {
        utils::Upgradeable<StackPrcStatus> u(stackStatus);
        alIdx = u->getAutoLayerIdx();
        if (isAlUpcoming(d, *u)) {
            const State::Status s = u->states[static_cast<std::size_t>(alIdx)].status;
            // A repeated announcement must not pull a layer back that is already requested, loaded
            // or finished.
            if (s == State::NONE || s == State::INITIAL)
                setFrameStatus(u, alIdx, State::AVAILABLE);
            return;
        }
    }
    if (d.isAngleMode)
        VLOG(LS_NOTE, "Wont set AL available, as in angle mode.");
    else if (!d.isAlConfigured)
        VLOG(LS_NOTE, "Wont set AL available, as reco stated it is off during init.");
    else if ((d.isMultiLayer || d.isAlReqEnabled) && alIdx < 0)
        VLOG(LS_WARN, "Wont set AL available, as it is inited in framestack.");
    else if (!d.isMultiLayer && !d.isAlReqEnabled)
        VLOG(LS_NOTE, "Wont set AL available, as single-mode and disabled AL as the final image");
}

void Reco::resetAutofocusFlag() { utils::Writeable<Data>(data)->isAutofocus = false; }

void Reco::resetStackInfo() { utils::Writeable<StackPrcStatus>(stackStatus)->states.clear(); }

// ---- accessors and status getters

int Reco::getPreviewColCnt() const { return utils::Readable<PiecewisePreview>(preview)->colCnt; }

Reco::Data Reco::getDataCopy() const { return data.getValueCopy(); }

// Each getter takes its own short access, so values from two calls may belong to different
// moments. Use getDataCopy() where several fields have to fit together.
bool Reco::isAngleMode() const { return utils::Readable<Data>(data)->isAngleMode; }
bool Reco::isMultilayerMode() const { return utils::Readable<Data>(data)->isMultiLayer; }
bool Reco::isAutoLayerReqEnabled() const { return utils::Readable<Data>(data)->isAlReqEnabled; }
bool Reco::isAutofocusImage() const { return utils::Readable<Data>(data)->isAutofocus; }
bool Reco::isNotCalibrated() const { return utils::Readable<Data>(data)->isNotCalibrated; }
RecopcStatus Reco::getRecopcStatus() const { return utils::Readable<Data>(data)->recopcStatus; }
int Reco::getOrvexErr() const { return utils::Readable<Data>(data)->orvexErr; }
std::string Reco::getSnHovland() const { return utils::Readable<Data>(data)->snHovland; }
std::string Reco::getSwOrvex() const { return utils::Readable<Data>(data)->swOrvex; }
std::string Reco::getSwReco() const { return utils::Readable<Data>(data)->swReco; }
int Reco::getCenterLayerIdx() const { return utils::Readable<StackPrcStatus>(stackStatus)->getCenterLayerIdx(); }
int Reco::getAutoLayerIdx() const { return utils::Readable<StackPrcStatus>(stackStatus)->getAutoLayerIdx(); }

short Reco::getFrameDoneRange(int& first, int& last) const
{
    return utils::Readable<StackPrcStatus>(stackStatus)->getRangeDoneOrFailed(first, last);
}

bool Reco::isCenterFrameCompleted() const
{
    utils::Readable<StackPrcStatus> s(stackStatus);
    const int c = s->getCenterLayerIdx();
    // A negative index means that no centre layer is configured, which counts as not completed.
    return c >= 0 && s->isLayerDoneOrFailed(static_cast<unsigned long>(c));
}

bool Reco::isFrameCompleted(int idx) const
{
    utils::Readable<StackPrcStatus> s(stackStatus);
    if (idx < 0 || static_cast<std::size_t>(idx) >= s->states.size()) {
        VLOG(LS_NOTE, "Too large stackIdx: %d.", idx);
        return false;
    }
    return s->isLayerDoneOrFailed(static_cast<unsigned long>(idx));
}

bool Reco::isAutoLayerUpcoming() const
{
    const Data d = getDataCopy();
    return isAlUpcoming(d, *utils::Readable<StackPrcStatus>(stackStatus));
}

bool Reco::isAlFrameCompleted() const
{
    const Data d = getDataCopy();
    utils::Readable<StackPrcStatus> s(stackStatus);
    // A failed auto layer is no longer upcoming, so it gives false here, whereas
    // isAllFramesCompleted() stops waiting for it.
    return isAlUpcoming(d, *s) && s->isLayerDoneOrFailed(static_cast<unsigned long>(s->getAutoLayerIdx()));
}

bool Reco::isAllFramesCompleted() const
{
    const Data d = getDataCopy();
    utils::Readable<StackPrcStatus> s(stackStatus);
    int first = -1;
    int last = -1;
    // The finished range has to span the whole stack: with a layer count of 9 it must be 0..8. The
    // auto layer is judged separately below, and a stack without an expected one is complete at
    // this point.
    if (s->getRangeDoneOrFailed(first, last) != VEXIL_OK || first != 0 || last != s->getLayerCnt() - 1)
        return false;
    return !isAlUpcoming(d, *s) || s->isLayerDoneOrFailed(static_cast<unsigned long>(s->getAutoLayerIdx()));
}

bool Reco::isCenterFrameFailed() const
{
    utils::Readable<StackPrcStatus> s(stackStatus);
    const int c = s->getCenterLayerIdx();
    return c >= 0 && static_cast<std::size_t>(c) < s->states.size() &&
           s->states[static_cast<std::size_t>(c)].status == State::FAILED;
}

bool Reco::isLinkLost() const { return utils::Readable<Data>(data)->isLinkLost; }
bool Reco::isLinkTimedOut() const { return utils::Readable<Data>(data)->isLinkTimedOut; }

// Tells whether silence on the link matters. Layers in LOADED or PRC wait for the local workers,
// and those in NONE have not been announced yet; hasUnannouncedLayers() covers the latter.
bool Reco::isAwaitingPc() const
{
    utils::Readable<StackPrcStatus> s(stackStatus);
    // No layer configured yet: the PC owes its answer to the set-up.
    if (s->states.empty())
        return true;
    return std::any_of(s->states.begin(), s->states.end(), [](const State& st) {
        return st.status == State::INITIAL || st.status == State::AVAILABLE || st.status == State::REQ;
    });
}

bool Reco::hasUnannouncedLayers() const
{
    utils::Readable<StackPrcStatus> s(stackStatus);
    return std::any_of(s->states.begin(), s->states.end(), [](const State& st) { return st.status == State::NONE; });
}

// Failing the NONE layers lets the completion checks end when the PC computes fewer layers than
// configured. quietMs goes into the log and does not affect the choice; the caller decides when
// the silence has been long enough.
int Reco::giveUpUnannouncedLayers(long long quietMs)
{
    int given = 0;
    {
        utils::Writeable<StackPrcStatus> w(stackStatus);
        for (State& st : w->states) {
            if (st.status == State::NONE) {
                st.status = State::FAILED;
                ++given;
            }
        }
    }
    if (given > 0)
        VLOG(LS_NOTE, "Reco announced no more layers for %lld ms, %d layer(s) not computed.", quietMs, given);
    return given;
}

// The order is the priority: a missing calibration hides a sensor fault, and a sensor fault hides
// an X-ray fault. VEXIL_OK means that none of the known causes was reported.
short Reco::getCaptureStoppedError() const
{
    utils::Readable<Data> d(data);
    if (d->isNotCalibrated)
        return VEXIL_RECO_SENSOR_NOT_CALIBRATED;
    if (d->sensorStatus == 1)
        return VEXIL_RECO_SENSOR_NOT_PRESENT;
    if (d->sensorStatus == 9)
        return VEXIL_RECO_SENSOR_FAILURE;
    switch (d->orvexStatus) {
    case 1: return VEXIL_RECO_XRAY_CONNECT_ERROR;
    case 2: return VEXIL_RECO_XRAY_SENSOR_CONNECT_ERROR;
    case 3: return VEXIL_RECO_XRAY_WRONG_SENSOR;
    default: return VEXIL_OK;
    }
}

std::string Reco::getFrameStatusStr() const
{
    utils::Readable<StackPrcStatus> s(stackStatus);
    std::string out;
    for (std::size_t i = 0; i < s->states.size(); ++i) {
        if (i)
            out += ", ";
        out += "[" + std::to_string(i) + "]: " + s->states[i].toStr();
    }
    return out;
}

void Reco::dumpImgprcLogs() const
{
    std::string out;
    layerWorkers.printWorkerLogsTo(out);
    // The length parameter is an int, so the size is capped before the cast.
    LogFile::printDump(out.data(), static_cast<int>(std::min<std::size_t>(out.size(), 0x7fffffff)));
}

Var<double> Reco::getXqv() const
{
    std::lock_guard<std::mutex> lock(xqvMutex);
    return stack.xqv;
}

void Reco::joinXqv()
{
    // Held while waiting for the worker. getXqv() uses a different mutex and is therefore not
    // blocked by this wait.
    std::lock_guard<std::mutex> lock(xqvWorkerMutex);
    if (xqvWorker)
        xqvWorker->join();
}

// ---- frame configuration

short Reco::configureFrames(const RecoMsg& m)
{
    if (!utils::Readable<Data>(data)->isInited)
        throw VH_EXCEPTION("Object not yet initialized!");
    {
        // The block ends this read access before configureFrameStack() asks for write access to
        // the same guarded value.
        utils::Readable<StackPrcStatus> s(stackStatus);
        const int last = s->getLastReq();
        // The unrequested centre layer in INITIAL does not stand in the way, so the PC may send
        // its configuration again until a layer has really been requested.
        if (last >= 0 && s->states[static_cast<std::size_t>(last)].status != State::INITIAL) {
            VLOG(LS_ERR, "Cannot configure as already requested a frame.");
            return VEXIL_NOT_AVAILABLE;
        }
        // A worker holds such a layer of the stack that a new configuration would replace.
        for (const State& st : s->states) {
            if (st.status == State::LOADED || st.status == State::PRC) {
                VLOG(LS_ERR, "Cannot configure while layers are being processed.");
                return VEXIL_NOT_AVAILABLE;
            }
        }
    }

    utils::ParsedArg<int> layers, angle, al, dist;
    m.getArg(msg::ARG_NO_LAYERS, layers);
    m.getArg(msg::ARG_ANGLE_MODE, angle);
    m.getArg(msg::ARG_AL_CONFIGURED, al);
    m.getArg(msg::ARG_DEPTH_DIST, dist);
    {
        utils::Writeable<Data> w(data);
        // An argument missing from the message leaves the earlier value in place. These fields are
        // written before the stack is built, because configureFrameStack() reads them from its own
        // copy.
        if (layers.present)
            w->isMultiLayer = layers.value > 1;
        if (angle.present)
            w->isAngleMode = angle.value > 0;
        if (al.present)
            w->isAlConfigured = al.value > 0;
        if (dist.present)
            w->depthDist = dist.value;
    }
    if (!layers.present) {
        VLOG(LS_ERR, "Cannot find ARG_NO_LAYERS from msg. ");
        // A count of 0 is refused there, so a message without the layer count ends in a
        // VhException, not in an error code.
        return configureFrameStack(0);
    }
    // 0 and negative counts are treated as a single layer here and do not reach the range check.
    return layers.value < 2 ? configureFrameSingle() : configureFrameStack(layers.value);
}

short Reco::configureFrameSingle()
{
    return configureFrameStack(1);
}

short Reco::configureFrameStack(int layerCnt)
{
    const bool single = layerCnt == 1;
    // An odd count has a true middle layer: 9 / 2 gives index 4, with four layers on each side.
    if (layerCnt < 1 || layerCnt % 2 == 0)
        throw VH_EXCEPTION("Only odd number of layers supported! Requested: %d.", layerCnt);
    if (layerCnt > kMaxLayerCnt)
        throw VH_EXCEPTION("Too many layers requested: %d, at most: %d.", layerCnt, kMaxLayerCnt);

    const Data d = getDataCopy();
    const hovland::CpuConfigHovland cpu;
    layerWorkers.loadConfig(cpu);
    VLOG(LS_INFO, "Cpu config: %s", cpu.toStr().c_str());
    VLOG(LS_INFO, "Preprocessing config: %s", layerWorkers.printConfig().c_str());

    {
        // The states and stack.layers are rebuilt under one write access and in step: entry i of
        // both describes the same layer, and the two indexes set below apply to both.
        utils::Writeable<StackPrcStatus> w(stackStatus);
        w->states.clear();
        w->resetCenterLayerIdx();
        w->resetAutoLayerIdx();
        stack.layers.clear();

        if (single) {
            StackStudy::Layer l = newLayer();
            l.isCenterLayer.set(true);
            if (d.isAngleMode) {
                l.angle.set(0);
                // In each mode the varying axis gets index 4, the value that sendReqForFrame()
                // turns into offset 0. The state starts in INITIAL because the centre layer
                // arrives without a request.
                w->states.push_back(newState(0, 4, State::INITIAL));
            } else {
                l.depth.set(0);
                w->states.push_back(newState(4, 0, State::INITIAL));
            }
            stack.layers.push_back(l);
            w->setCenterLayerIdx(0);
            if (d.isAlReqEnabled && d.isAlConfigured) {
                StackStudy::Layer a = newLayer();
                a.isAutoLayer.set(true);
                stack.layers.push_back(a);
                w->states.push_back(newState(100, 0, State::NONE));
                // The auto layer follows the one centre layer at index 0.
                w->setAutoLayerIdx(1);
            }
        } else {
            const int c = layerCnt / 2;
            // With nine layers i runs over 0..8 and the stored depth or angle over -4..4. The axis
            // that does not vary keeps the centre index c.
            for (int i = 0; i < layerCnt; ++i) {
                StackStudy::Layer l = newLayer();
                l.isCenterLayer.set(i == c);
                if (d.isAngleMode) {
                    l.angle.set(i - c);
                    w->states.push_back(newState(c, i, State::NONE));
                } else {
                    l.depth.set(i - c);
                    w->states.push_back(newState(i, c, State::NONE));
                }
                stack.layers.push_back(l);
            }
            w->setCenterLayerIdx(static_cast<unsigned long>(c));
            // Only the centre layer is expected at once; the others stay in NONE until the PC
            // announces them.
            w->states[static_cast<std::size_t>(c)].status = State::INITIAL;
            if (!d.isAngleMode && d.isAlReqEnabled && d.isAlConfigured) {
                StackStudy::Layer a = newLayer();
                a.isAutoLayer.set(true);
                stack.layers.push_back(a);
                w->states.push_back(newState(100, 0, State::NONE));
                // Appended behind the regular layers, so its index equals their count, 9 in a
                // nine-layer stack, and the indexes of the regular ones do not shift.
                w->setAutoLayerIdx(static_cast<unsigned long>(layerCnt));
            }
        }
    }
    // getFrameStatusStr() takes its own read access, so it is called after the write access above
    // has ended.
    VLOG(LS_INFO, "Frames configured: %s.", getFrameStatusStr().c_str());
    return VEXIL_OK;
}

} // namespace vexil::sensor::reco
