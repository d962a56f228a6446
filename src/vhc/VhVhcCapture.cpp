// One capture of the sensor behind the control box: the search for the box over its four links, the
// poll thread that follows the box's imaging state, the data-server thread that receives the frame,
// and finishGrabbing, which corrects and preprocesses it.
#include "vhc/VhVhc.h"

#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "core/LogFile.h"
#include "core/env.h"
#include "core/errcode.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "rwini/iniTyped.h"
#include "utils/ownedThread.h"
#include "vhc/VhVhcInternal.h"
#include "vhc/VhVhcTestSeam.h"
#include "vhc/VhcComm.h"
#include "vhc/VhcCommEth.h"
#include "vhc/VhcCommUSB.h"
#include "vhc/VhcCommXMLRPC.h"
#include "vhc/VhcStreamEth.h"
#include "vhc/VhcStreamLibUsb.h"
#include "vhc/vhcSleepTestSeam.h"

namespace vexil::vhc {

namespace {

constexpr const char* kSection = "DALLOW";
constexpr unsigned kOpenWaitMs = 5000;
constexpr int kProtocolXmlRpc = 32;
constexpr int kProtocolUsbSerial = 48;
// A poll pass runs at most this often (the passes are 999 ms apart).
constexpr int kPollGapMs = 500;
// No intraoral sensor has a side of more pixels: a larger size in the box's reply would only make
// image buffers of gigabytes.
constexpr int kMaxSensorSide = 4096;
// The host's finish lets a frame on its way come in for this long, then gives the capture's threads
// this long to end by their flags (a break to a live box included) before it cuts their waits: a box
// that stopped answering never holds the host.
constexpr int kFrameWaitMs = 600;
constexpr int kEndGraceMs = 500;

// The link hint across captures: none (or the socket answered), neither network box answered in
// this search cycle, the box was last found over XML-RPC.
constexpr short kHintNone = 0;
constexpr short kHintNoNetworkBox = 0x1111;
constexpr short kHintXmlRpc = 0x55AA;

// File statics of the device: the link hint, and counters the threads keep (nothing reads them).
std::atomic<short> UseXMLRPC{0};
std::atomic<int> ServerEnd{0};
std::atomic<int> XferCount{0};
// How long the last stopDeviceThreads took (tests).
std::atomic<long long> LastStopMs{0};

// The device whose poll thread this is, and whether that thread is restarting its capture.
thread_local const CVhVhc* t_pollDevice = nullptr;
thread_local bool t_restart = false;

class PollThreadMark {
public:
    explicit PollThreadMark(const CVhVhc* d) : m_previous(t_pollDevice) { t_pollDevice = d; }
    ~PollThreadMark() { t_pollDevice = m_previous; }
    PollThreadMark(const PollThreadMark&) = delete;
    PollThreadMark& operator=(const PollThreadMark&) = delete;

private:
    const CVhVhc* m_previous;
};

class RestartMark {
public:
    RestartMark() : m_previous(t_restart) { t_restart = true; }
    ~RestartMark() { t_restart = m_previous; }
    RestartMark(const RestartMark&) = delete;
    RestartMark& operator=(const RestartMark&) = delete;

private:
    bool m_previous;
};

// The frame's transfer ended on a failure of the link (its no-connection code), not whole and not
// still under way.
bool transferBroke(short transfer)
{
    return transfer != VEXIL_OK && transfer != VEXIL_GRAB_NOT_READY && transfer != VEXIL_GRAB_BUSY;
}

long long monoMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const char* stateName(int state)
{
    switch (state) {
    case 0: return "VHC_IMAGING_STATE_SENSOR_CHANGED";
    case 1: return "VHC_IMAGING_STATE_INIT_GRABBING";
    case 2: return "VHC_IMAGING_STATE_WAIT_FOR_READY";
    case 3: return "VHC_IMAGING_STATE_READY";
    case 4:
    case 5: return "VHC_IMAGING_STATE_EXP/XFER";
    case 8: return "VHC_IMAGING_STATE_NO_SENSOR";
    case 9: return "VHC_IMAGING_STATE_ERROR";
    case 11: return "VHC_IMAGING_STATE_DARK_EXPOSURE";
    default: return "VHC_IMAGING_STATE_DONE/FINISH";
    }
}

// The number of the eight characters of text from offset (atoi: leading digits, 0 for none).
int numberAt(const char* text, std::size_t length, std::size_t offset)
{
    if (length <= offset)
        return 0;
    char field[9] = {};
    std::memcpy(field, text + offset, std::min<std::size_t>(8, length - offset));
    return std::atoi(field);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Sensor identity

void parseSensorSerialText(const char* text, int& flashCalNumber, int& serial)
{
    flashCalNumber = 0;
    serial = 0;
    if (!text || !*text)
        return;
    const std::size_t n = ::strnlen(text, 1024);
    flashCalNumber = numberAt(text, n, 10);
    serial = numberAt(text, n, 19);
}

int mapSensorSerial(int serial, int sensorType)
{
    if (serial == 0) {
        switch (sensorType) {
        case 0: return 1000;
        case 1: return 1001;
        case 3: return 1002;
        default: return 0;
        }
    }
    // Sensors whose calibration was made under another number.
    static const struct {
        int from, to;
    } kRenumbered[] = {
        {26402, 137412},  {26404, 137404},  {26406, 137407},  {26409, 137419},  {26421, 137421},
        {26422, 137423},  {26426, 137406},  {26432, 137432},  {27408, 137409},  {27411, 137411},
        {27416, 137416},  {36428, 137429},  {37425, 137425},  {37430, 137430},  {122604, 137405},
        {126422, 137422}, {127402, 137408}, {127418, 137418}, {127420, 137420}, {136416, 137417},
        {136424, 137424},
    };
    for (const auto& r : kRenumbered)
        if (r.from == serial)
            return r.to;
    return serial;
}

void* PollThreadProc(void* device)
{
    static_cast<CVhVhc*>(device)->runPollLoop();
    return nullptr;
}

void* ServerThreadProc(void* device)
{
    static_cast<CVhVhc*>(device)->ServerThread();
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Threads

bool CVhVhc::pauseWhile(int ms, const std::function<bool()>& keepWaiting)
{
    const long long end = monoMs() + seam::scaledMs(ms);
    StopRequest* stop = currentStopRequest();
    for (;;) {
        if (stop && stop->requested())
            return false;
        if (!keepWaiting())
            return true;
        const long long left = end - monoMs();
        if (left <= 0)
            return true;
        const int step = static_cast<int>(std::min<long long>(left, 10));
        if (stop) {
            if (!stop->pause(step))
                return false;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
        }
    }
}

void CVhVhc::startPollThread()
{
    if (mPollThread)
        mPollThread->join();
    mPollThread = std::make_unique<utils::OwnedThread>();
    mPollThread->start([this] {
        LiveMark live(mLiveThreads);
        LiveMark link(mLinkThreads);
        StopScope scope(mStop);
        PollThreadMark mark(this);
        try {
            PollThreadProc(this);
        } catch (const boost::thread_interrupted&) {
            VLOG(LS_TRACE, "VHC: status thread interrupted");
        } catch (const std::bad_alloc&) {
            VLOG(LS_FATAL, "Out Of Memory Error");
            mDeviceStatus = VEXIL_OUT_OF_MEMORY;
        } catch (const std::exception& e) {
            VLOG(LS_FATAL, "VHC: status thread: %s", e.what());
            mDeviceStatus = VEXIL_OPERATION_FAILED;
        }
        // Whatever ended the thread, nothing of its capture goes on.
        mRunning = false;
        mServerRunning = false;
        mReceiving = 0;
        mPeeking = 0;
        mCalibrationRunning = 0;
        mPollThreadAlive = 0;
        if (mServerThread)
            mServerThread->join();
    });
}

void CVhVhc::runPollLoop()
{
    do {
        mPollAgain = false;
        PollThread();
    } while (mPollAgain && !mStop.requested());
}

bool CVhVhc::startServerThread()
{
    if (mServerThread) {
        // The previous transfer's thread ends by its flag.
        mServerRunning = false;
        mServerThread->join();
        mServerInitState = 2;
    }
    mServerThread = std::make_unique<utils::OwnedThread>();
    mServerThread->start([this] {
        LiveMark live(mLiveThreads);
        LiveMark link(mLinkThreads);
        StopScope scope(mStop);
        try {
            ServerThreadProc(this);
        } catch (const std::exception& e) {
            VLOG(LS_FATAL, "VHC: server thread: %s", e.what());
            mTransferPermitted = 0;
            mReceiving = 0;
            mPeeking = 0;
            mServerRunning = false;
            if (mTransferState != VEXIL_OK)
                mTransferState = VEXIL_OPERATION_FAILED;
            mServerInitState = 1;
            mServerThreadAlive = 0;
        }
    });
    return true;
}

bool CVhVhc::stopDeviceThreads()
{
    const bool linkThreads = mLinkThreads > 0;
    const long long t0 = monoMs();
    mStop.request();
    if (mPollThread) {
        mPollThread->interrupt();
        mPollThread->join();
    }
    if (mServerThread)
        mServerThread->join();
    if (mLumnetThread)
        mLumnetThread->join();
    LastStopMs = monoMs() - t0;
    return linkThreads;
}

void CVhVhc::endCaptureThreads()
{
    mServerRunning = false;
    pauseWhile(kEndGraceMs, [this] { return mLinkThreads > 0; });
    if (stopDeviceThreads() || transferBroke(mTransferState))
        dropCutLink();
    mStop.clear();
}

void CVhVhc::dropCutLink()
{
    if (!mComm)
        return;
    // An exchange may have been cut in the middle, or the link broke the frame: no goodbye, and the
    // next capture connects afresh.
    VLOG(LS_TRACE, "VHC: capture stopped, link closed");
    mComm.reset();
}

void CVhVhc::requestRestartIfRunning()
{
    if (mRunning)
        mRestartRequested = 1;
}

// ---------------------------------------------------------------------------------------------------------
// initGrabbing

short CVhVhc::initGrabbing(session::GrabType grab, bool dark)
{
    const bool onPollThread = t_pollDevice == this;
    if (!onPollThread) {
        // A capture still running ends first; its threads are joined before anything else. A link
        // that broke the last frame is not used again.
        mRunning = false;
        mServerRunning = false;
        mRestartRequested = 0;
        if (stopDeviceThreads() || transferBroke(mTransferState))
            dropCutLink();
        mStop.clear();
    }
    mTransferState = VEXIL_GRAB_NOT_READY;
    mFrameBytes = 0;
    mExposuresAllowed = 1;
    mKv = 0;
    mMa = 0;
    mExposureTimeMs = 0;
    mDap = 0.0;
    // The demo plays its sample; it has no box.
    if (UseDbImage()) {
        InitDbGrabbing();
        return VEXIL_OK;
    }

    m_gamma_used = 0;
    m_bCalibrationOn = grab == session::GT_ARG1 ? 1 : 0;
    mNotCalibrated = 1;
    InitializeTables();
    VexilIni::refresh();
    mAbortLinkSearch = false;

    // A link that went down while the host was idle (the box restarted, ended or was unplugged) is
    // opened again once, here; its first exchange may be what finds it down.
    bool reopened = false;
    if (!mComm) {
        const short rc = searchLink();
        if (rc != VEXIL_OK)
            return rc;
    } else if (!mComm->linkUp()) {
        const short rc = reopenLink();
        if (rc != VEXIL_OK)
            return rc;
        reopened = true;
    }

    char version[100] = {};
    int rc = mComm->getVersion(version, sizeof version);
    if (rc != VEXIL_OK && !reopened && !mComm->linkUp()) {
        const short reopen = reopenLink();
        if (reopen != VEXIL_OK)
            return reopen;
        std::memset(version, 0, sizeof version);
        rc = mComm->getVersion(version, sizeof version);
    }
    if (rc != VEXIL_OK) {
        // No reply in time, or one that broke the protocol: the link is not waited on again.
        dropCutLink();
        return static_cast<short>(rc);
    }
    version[sizeof version - 1] = '\0';
    mStartImagingInUse = 1;
    {
        std::lock_guard<std::mutex> lock(mVersionMutex);
        mBoxSwVersion = version;
    }
    VLOG(LS_INFO, "VHC: Control box SW version: %s", version);
    if (std::strncmp(version, "USB 1.1.1.", 7) == 0) {
        VLOG(LS_TRACE, "VHC: startImaging not in use");
        mStartImagingInUse = 0;
    }

    if (!Env::isVexilInitCalled())
        return VEXIL_NOT_INITIALIZED;
    const int init = initSensor(dark ? 1 : 0);
    if (init != VEXIL_OK)
        return static_cast<short>(init);

    // The serial link runs while the poll thread counts as alive.
    mPollThreadAlive = 1;
    if (!onPollThread) {
        startPollThread();
        if (mLumnetConnected == 1)
            startLumnetThread();
    } else if (t_restart) {
        // The restarting poll thread polls the new capture itself.
        if (mLumnetConnected == 1)
            startLumnetThread();
        mPollAgain = true;
    } else {
        // A grab the poll thread needs (the dark frames of a calibration) runs on it.
        if (mLumnetConnected == 1)
            startLumnetThread();
        runPollLoop();
    }
    return VEXIL_OK;
}

short CVhVhc::reopenLink()
{
    VLOG(LS_TRACE, "VHC: link to the control box lost, opening it again");
    // Closing a link that is down sends nothing; it drops what is left of the old session, which
    // may name a device that went away.
    mComm->closeSession();
    if (mComm->initSession(mHost.c_str(), kOpenWaitMs) == VEXIL_OK) {
        VLOG(LS_INFO, "VHC: link to the control box open again");
        return VEXIL_OK;
    }
    // The link stays closed; the next capture tries it again.
    const short code = static_cast<short>(mComm->getNoConnectionErrCode());
    VLOG(LS_ERR, "VHC: control box not reachable, err: %d", code);
    mDeviceStatus = code;
    return code;
}

int CVhVhc::openXmlRpcLink(std::unique_ptr<VhcComm> rpc, std::atomic<short>& hint)
{
    if (!rpc) {
        VLOG(LS_FATAL, "%s", "");
        mConnecting = false;
        return VEXIL_OUT_OF_MEMORY;
    }
    if (rpc->initSession(mHost.c_str(), kOpenWaitMs) == VEXIL_OK) {
        mComm = std::move(rpc);
        hint = kHintXmlRpc;
        VLOG(LS_INFO, "Dallow with VhcCommXMLRPC protocol found!");
        mConnecting = false;
        return VEXIL_OK;
    }
    rpc.reset();
    VLOG(LS_TRACE, "Could not find VhcCommXMLRPC protocol");
    hint = hint == kHintXmlRpc ? kHintNone : kHintNoNetworkBox;
    mConnecting = false;
    return VEXIL_DEV_NOT_PRESENT;
}

short CVhVhc::searchLink()
{
    const int cycles = mBoxFound ? 5 : 1;
    bool notFound = true;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        mDeviceStatus = VEXIL_GRAB_NOT_READY;
        mConnecting = true;

        std::unique_ptr<VhcComm> usb(new (std::nothrow) VhcCommUSB());
        if (!usb) {
            VLOG(LS_FATAL, "%s", "");
            mConnecting = false;
            return VEXIL_OUT_OF_MEMORY;
        }
        if (usb->initSession(mHost.c_str(), kOpenWaitMs) == VEXIL_OK) {
            mComm = std::move(usb);
            VLOG(LS_INFO, "Dallow with VhcCommUSB protocol found!");
            mBoxFound = true;
            notFound = false;
        } else {
            usb.reset();
            VLOG(LS_TRACE, "Could not find VhcCommUSB protocol");
            if (UseXMLRPC == kHintNoNetworkBox)
                UseXMLRPC = kHintNone;
        }
        mConnecting = false;

        if (!mComm) {
            std::unique_ptr<VhcComm> bulk(new (std::nothrow) VhcCommEth(Sptr<StreamFactory>(new StreamFactoryUsb),
                                                                         VhcCommEth::COMMODE_LIBUSB));
            if (!bulk) {
                VLOG(LS_FATAL, "%s", "");
                return VEXIL_OUT_OF_MEMORY;
            }
            if (bulk->initSession(mHost.c_str(), kOpenWaitMs) == VEXIL_OK) {
                mComm = std::move(bulk);
                VLOG(LS_INFO, "Dallow with VhcCommLibUSB protocol found!");
                mBoxFound = true;
                notFound = false;
            } else {
                bulk.reset();
                VLOG(LS_TRACE, "Could not find VhcCommLibUSB protocol");
                mBoxFound = false;
                if (UseXMLRPC == kHintNoNetworkBox)
                    UseXMLRPC = kHintNone;
            }
        }

        auto cancelled = [this] {
            if (!mAbortLinkSearch)
                return false;
            // The host finished the capture meanwhile; the library stays initialised.
            mAbortLinkSearch = false;
            mConnecting = false;
            VLOG(LS_TRACE, "VHC: link search cancelled");
            return true;
        };
        int tries = 0;
        while (!mComm && !mBoxFound && UseXMLRPC != kHintNoNetworkBox) {
            if (cancelled())
                return VEXIL_NOT_INITIALIZED;
            if (++tries == 3) {
                VLOG(LS_ERR, "ERROR: too many tries");
                break;
            }
            if (UseXMLRPC != kHintXmlRpc) {
                mConnecting = true;
                try {
                    std::unique_ptr<VhcComm> eth(
                        new VhcCommEth(Sptr<StreamFactory>(new StreamFactoryEth), VhcCommEth::COMMODE_SOCKET));
                    if (eth->initSession(mHost.c_str(), kOpenWaitMs) == VEXIL_OK) {
                        mComm = std::move(eth);
                        VLOG(LS_INFO, "VhcComm with a socket protocol found, %s.", mHost.c_str());
                        UseXMLRPC = kHintNone;
                        mConnecting = false;
                        return VEXIL_OK;
                    }
                } catch (...) {
                    mComm.reset();
                    mConnecting = false;
                    return VEXIL_OUT_OF_MEMORY;
                }
                VLOG(LS_TRACE, "Could not find VhcSocket protocol");
                mConnecting = false;
                if (!mUseXmlRpc)
                    break;
            }
            if (cancelled())
                return VEXIL_NOT_INITIALIZED;
            if (mComm)
                continue;
            mConnecting = true;
            std::unique_ptr<VhcComm> rpc(new (std::nothrow) VhcCommXMLRPC());
            const int rpcResult = openXmlRpcLink(std::move(rpc), UseXMLRPC);
            if (rpcResult != VEXIL_DEV_NOT_PRESENT)
                return rpcResult;
        }
        if (!notFound && mComm)
            return VEXIL_OK;
        if (stopRequested())
            break;
    }
    mConnecting = false;
    VLOG(LS_ERR, "No device!");
    mDeviceStatus = VEXIL_DEV_NOT_PRESENT;
    mRunning = false;
    mServerRunning = false;
    return VEXIL_DEV_NOT_PRESENT;
}

// ---------------------------------------------------------------------------------------------------------
// Poll thread

void CVhVhc::PollThread()
{
    mRestartRequested = 0;
    mExposureLatch = false;
    mReceiving = 0;
    mPeeking = 0;
    mPollThreadAlive = 1;
    mTransferState = VEXIL_GRAB_NOT_READY;
    VLOG(LS_TRACE, "VHC: status thread start");
    int registerMarker = 0;
    int errorCount = 0;
    const long long gap = seam::scaledMs(kPollGapMs);
    long long lastPoll = LLONG_MIN / 2;
    while (mRunning && !stopRequested()) {
        const long long now = monoMs();
        if (mRunning && now - lastPoll >= gap) {
            lastPoll = now;
            int ended = ServerEnd;
            while (ended > 0 && !ServerEnd.compare_exchange_weak(ended, ended + 1)) {
            }
            pollOnce(registerMarker, errorCount);
        }
        if (mDeviceStatus == VEXIL_OUT_OF_MEMORY) {
            VLOG(LS_FATAL, "Out Of Memory Error");
            mRunning = false;
        }
        pauseWhile(999, [this] { return mRunning.load(); });
    }
    endPollThread();
}

void CVhVhc::pollOnce(int& registerMarker, int& errorCount)
{
    // The box is not asked while the frame comes in; a transfer that has ended leaves nothing to
    // wait for, whatever the flags still say.
    const short transferNow = mTransferState;
    if ((mReceiving || mPeeking) && (transferNow == VEXIL_GRAB_NOT_READY || transferNow == VEXIL_GRAB_BUSY)) {
        VLOG(LS_TRACE, "VHC: Peeking or Receiving image data, skip poll...");
        if (monoMs() - mLastRecvMs > 50LL * std::max(mDataRxTimeoutMs, 100)) {
            VLOG(LS_ERR, "ERROR: Receiving data timeout. Check connection to the Dallow control box");
            mRunning = false;
            mServerRunning = false;
            mReceiving = 0;
            mPeeking = 0;
        }
        return;
    }
    // A frame broken on the link ends the capture with the link's code, no restart; a link that went
    // down or timed out is not asked again.
    auto endedByBrokenTransfer = [this](short transfer) {
        if (!transferBroke(transfer))
            return false;
        VLOG(LS_ERR, "VHC: link lost during the transfer");
        mDeviceStatus = transfer;
        mRunning = false;
        mServerRunning = false;
        return true;
    };
    if (endedByBrokenTransfer(transferNow))
        return;
    int state = -1;
    if (!mComm || mComm->getStatus(state) != VEXIL_OK) {
        // The transfer may have broken with the link while the status was asked.
        if (endedByBrokenTransfer(mTransferState))
            return;
        requestRestartIfRunning();
        mRunning = false;
        mServerRunning = false;
        return;
    }
    auto logState = [state] { VLOG(LS_TRACE, "VHC: %s", stateName(state)); };
    auto restart = [this] {
        VLOG(LS_TRACE, "VHC: Server thread not running -> restart");
        requestRestartIfRunning();
        mTransferState = VEXIL_GRAB_NOT_READY;
        mServerRunning = false;
        mDeviceStatus = VEXIL_GRAB_NOT_READY;
        mRunning = false;
    };
    // After the image: the box's figures for it, or stand-ins when it has none.
    auto imageDone = [this](const char* text) {
        VLOG(LS_TRACE, "%s", text);
        mBoxExposureTime = 400;
        mDarkAverage = -1;
        mDeviceStatus = VEXIL_OK;
    };
    switch (state) {
    case 0:
        openIntra(2);
        logState();
        sensorChanged(registerMarker);
        break;
    case 1:
    case 2:
        openIntra(2);
        logState();
        mDeviceStatus = VEXIL_GRAB_NOT_READY;
        break;
    case 3:
        openIntra(1);
        if (mExposureLatch) {
            --mExposuresAllowed;
            mExposureLatch = false;
        }
        logState();
        mDeviceStatus = VEXIL_GRAB_BUSY;
        if (!mServerThreadAlive && mRunning)
            restart();
        break;
    case 4:
    case 5: {
        openIntra(2);
        logState();
        mDeviceStatus = VEXIL_GRAB_BUSY;
        int n = XferCount;
        while (n < 9 && !XferCount.compare_exchange_weak(n, n + 1)) {
        }
        // The frame may have broken on the link while the box still sends it (a box that pushes its
        // frame may report it after the data server has ended).
        const short transfer = mTransferState;
        if (endedByBrokenTransfer(transfer))
            break;
        if (mServerThreadAlive) {
            if (transfer != VEXIL_OK) {
                mReceiving = 1;
                mTransferPermitted = 1;
                mLastRecvMs = monoMs();
            }
        } else if (transfer != VEXIL_OK && mRunning) {
            restart();
        }
        break;
    }
    case 6:
    case 7:
        openIntra(2);
        mExposureLatch = false;
        if (mTransferState == VEXIL_OK) {
            VLOG(LS_TRACE, "VHC: VHC_IMAGING_STATE_DONE/FINISH, read imaging params");
            int exposure = mBoxExposureTime;
            unsigned dark = static_cast<unsigned>(mDarkAverage.load());
            if (mComm->getImagingParams(&exposure, &dark) == VEXIL_OK) {
                mBoxExposureTime = exposure;
                mDarkAverage = static_cast<int>(dark);
                VLOG(LS_INFO, "Exposure time: %d, Dark average: %d", exposure, static_cast<int>(dark));
            } else {
                VLOG(LS_ERR, "VHC: Failed to read imaging params");
            }
            mDeviceStatus = VEXIL_OK;
            mRunning = false;
        } else if (mTransferState == VEXIL_GRAB_BUSY) {
            VLOG(LS_TRACE, "VHC: VHC_IMAGING_STATE_DONE Image data not on PC yet");
        } else {
            VLOG(LS_ERR, "VHC: VHC_IMAGING_STATE_DONE: error in server thread state");
            mDeviceStatus = mTransferState.load();
            mRunning = false;
        }
        break;
    case 8:
        openIntra(2);
        logState();
        if (mTransferState == VEXIL_OK) {
            imageDone("VHC: VHC_IMAGING_STATE_NO_SENSOR - Image data transfered, ok to finish.");
        } else {
            mServerRunning = false;
            mDeviceStatus = VEXIL_GRAB_NOT_READY;
            registerMarker = 0;
            errorCount = 0;
        }
        break;
    case 9:
        openIntra(2);
        logState();
        if (mTransferState == VEXIL_OK) {
            imageDone("VHC: VHC_IMAGING_STATE_ERROR - Image data transfered, ok to finish.");
        } else {
            mDeviceStatus = VEXIL_GRAB_NOT_READY;
            if (++errorCount > 4) {
                VLOG(LS_ERR, "VHC: VHC_IMAGING_STATE_ERROR - VEXIL_CONNECTION_TO_SENSOR_IS_BAD, STOP IMAGING");
                mDeviceStatus = VEXIL_CONNECTION_TO_SENSOR_IS_BAD;
                mRunning = false;
                mTransferState = VEXIL_GRAB_NOT_READY;
                mServerRunning = false;
            }
        }
        break;
    case 10:
        openIntra(2);
        VLOG(LS_TRACE, "VHC_IMAGING_STATE_NOT_IN_IMAGING_MODE");
        if (mTransferState == VEXIL_OK) {
            imageDone("VHC: VHC_IMAGING_STATE_NOT_IN_IMAGING_MODE - Image data transfered, ok to finish.");
            mRunning = false;
        } else {
            VLOG(LS_TRACE, "VHC: Control box rebooted, re-initialize");
            mTransferState = VEXIL_GRAB_NOT_READY;
            mServerRunning = false;
            mDeviceStatus = VEXIL_GRAB_NOT_READY;
            const int rc = initSensor(mDarkImage ? 1 : 0);
            registerMarker = 0;
            if (rc != VEXIL_OK)
                mDeviceStatus = static_cast<short>(rc);
        }
        break;
    case 11:
        openIntra(2);
        logState();
        mDeviceStatus = VEXIL_GRAB_BUSY;
        if (mTransferState != VEXIL_OK && !mServerThreadAlive)
            restart();
        break;
    default:
        openIntra(2);
        mDeviceStatus = VEXIL_GRAB_NOT_READY;
        break;
    }
}

void CVhVhc::sensorChanged(int& registerMarker)
{
    if (registerMarker == 1) {
        VLOG(LS_TRACE, "VHC: Registers written already");
        registerMarker = 0;
        return;
    }
    if (mServerThreadAlive) {
        VLOG(LS_TRACE, "VHC: Server thread already running -> kill it");
        mRestartRequested = 1;
        mServerRunning = false;
        mRunning = false;
        while (mServerThreadAlive && sleepMs(50)) {
        }
        return;
    }
    auto fail = [this] {
        requestRestartIfRunning();
        mDeviceStatus = VEXIL_TRANSFER_ERROR;
        mRunning = false;
    };

    unsigned char type = 0;
    short width = 0;
    short height = 0;
    char text[1025] = {};
    if (mComm->getSensorParams(&type, &width, &height, text, sizeof text) != VEXIL_OK) {
        fail();
        return;
    }
    text[sizeof text - 1] = '\0';
    if (width <= 0 || height <= 0 || width > kMaxSensorSide || height > kMaxSensorSide) {
        // A reply no sensor can give: the capture ends before anything is sized by it.
        VLOG(LS_ERR, "VHC: sensor size %d x %d refused", width, height);
        mDeviceStatus = VEXIL_TRANSFER_ERROR;
        mRunning = false;
        return;
    }
    ModeEntry& mode = m_modeTable[0];
    mode.nRawWidth = width;
    mode.nRawHeight = height;
    setCameraVersion(type, nullptr);
    std::snprintf(mSensorSerialText, sizeof mSensorSerialText, "%s", text);
    VLOG(LS_TRACE, "VHC: parse serial: %s", mSensorSerialText);
    int serial = 0;
    parseSensorSerialText(mSensorSerialText, mFlashCalNumber, serial);
    if (serial == 0 && (type == 0 || type == 1 || type == 3))
        VLOG(LS_TRACE, "uSensorType %d", type == 3 ? 2 : type);
    serial = mapSensorSerial(serial, type);
    mSensorSerial = serial;
    VLOG(LS_INFO, "VHC: sensor serial number: %d", serial);

    if (!mRunning || !initImageBuffers())
        return;
    makeCalibFileNames();

    char fpga[8] = {};
    if (mComm->getFPGAVersion(fpga, sizeof fpga) != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to get fpga version.");
        fail();
        return;
    }
    fpga[sizeof fpga - 1] = '\0';
    const std::string fpgaText(fpga);
    setCameraVersion(type, &fpgaText);
    if (!fpgaVersionRead()) {
        fail();
        return;
    }

    if (m_bCalibrationOn && !mDarkImage) {
        if (mCalibratedSerial != mSensorSerial && !loadCalibration()) {
            VLOG(LS_TRACE, "Device not calibrated");
            mDeviceStatus = VEXIL_DEV_NOT_CALIBRATED;
            mRunning = false;
            mServerRunning = false;
            sleepMs(1000);
            return;
        }
        if (mCalibrationRunning == 1)
            mCalibrationRunning = 0;
        mNotCalibrated = 0;
    }

    if (!mRunning)
        return;
    if (useNewRegisters()) {
        registerMarker = WriteNewRegs();
        mReadRegsAfterImage = setReadRegs() != 0;
    } else {
        registerMarker = WriteRegisters();
        mReadRegsAfterImage = false;
    }
    if (registerMarker == -1) {
        VLOG(LS_TRACE, "Break in WriteRegisters");
        mRunning = false;
        mServerRunning = false;
        return;
    }
    if (registerMarker == 0) {
        VLOG(LS_ERR, "Error in WriteRegisters");
        requestRestartIfRunning();
        mRunning = false;
        mServerRunning = false;
        return;
    }
    if (!mRunning)
        return;

    mServerInitState = 2;
    startServerThread();
    while (mServerInitState == 2 && mRunning && sleepMs(100)) {
    }
    if (mServerInitState == 1) {
        mDeviceStatus = VEXIL_TRANSFER_ERROR;
        mRunning = false;
        mServerRunning = false;
        return;
    }
    if (mComm->whichProtocol() == kProtocolXmlRpc)
        VLOG(LS_TRACE, "VHC Socket: Connect sent");
    if (!mRunning)
        return;
    if (mComm->startImaging() != VEXIL_OK) {
        requestRestartIfRunning();
        mDeviceStatus = VEXIL_TRANSFER_ERROR;
        mRunning = false;
        mServerRunning = false;
        return;
    }
    mDeviceStatus = VEXIL_GRAB_NOT_READY;
    while (mServerInitState == 3 && mRunning && sleepMs(50)) {
    }
    if (mServerInitState == 1) {
        VLOG(LS_ERR, "VHC: Socket Startup Error 2");
        mRunning = false;
        mServerRunning = false;
        mRestartRequested = 1;
        sleepMs(999);
        mComm->breakImaging();
        return;
    }
    pauseWhile(900, [this] { return mRunning.load(); });
    // A capture ended meanwhile keeps the status it ended with.
    if (mRunning)
        mDeviceStatus = VEXIL_GRAB_BUSY;
}

void CVhVhc::endPollThread()
{
    openIntra(2);
    if (mLumnetConnected > 0)
        sleepMs(500);
    if (mRestartRequested) {
        const int closed = mComm ? mComm->closeSession() : VEXIL_OK;
        // The data-server thread uses the link until it has ended.
        mServerRunning = false;
        if (mServerThread)
            mServerThread->join();
        if (mComm && mComm->whichProtocol() == kProtocolUsbSerial) {
            mComm.reset(new (std::nothrow) VhcCommUSB());
            if (!mComm)
                VLOG(LS_FATAL, "%s", "");
        }
        if (closed != VEXIL_OK) {
            mDeviceStatus = static_cast<short>(closed);
        } else if (mComm) {
            const int rc = mComm->initSession(mHost.c_str(), kOpenWaitMs);
            if (rc != VEXIL_OK)
                mDeviceStatus = static_cast<short>(rc);
        }
    }
    // No goodbye on a link that broke the frame.
    if (!transferBroke(mTransferState)) {
        VLOG(LS_TRACE, "VHC: send 'breakImaging()'");
        if (mComm && mComm->breakImaging() != VEXIL_OK)
            VLOG(LS_ERR, "VHC: 'breakImaging()' failed");
    }
    mServerRunning = false;
    if (mServerThread)
        mServerThread->join();
    VLOG(LS_TRACE, "VHC: status thread end");
    mPollThreadAlive = 0;
    short busy = VEXIL_GRAB_BUSY;
    mDeviceStatus.compare_exchange_strong(busy, VEXIL_TRANSFER_ERROR);

    if (!mRestartRequested)
        return;
    mDeviceStatus = VEXIL_GRAB_NOT_READY;
    VLOG(LS_TRACE, "VHC: Restart imaging in 5s...");
    if (mComm) {
        mComm->closeSession();
        mComm.reset();
    }
    pauseWhile(5000, [this] { return mRestartRequested != 0; });
    if (!mRunning && mDeviceStatus == VEXIL_GRAB_NOT_READY && mRestartRequested && !stopRequested()) {
        VLOG(LS_TRACE, "VHC: Restart...");
        RestartMark mark;
        initGrabbing(m_bCalibrationOn ? session::GT_ARG1 : session::GT_ARG0, mDarkImage);
    } else {
        VLOG(LS_TRACE, "VHC: Restart canceled");
    }
}

// ---------------------------------------------------------------------------------------------------------
// Data-server thread

void CVhVhc::ServerThread()
{
    VLOG(LS_TRACE, "VHC: server thread");
    mTransferPermitted = 0;
    mPeeking = 0;
    mServerInitState = 2;
    mTransferState = VEXIL_GRAB_NOT_READY;
    if (!mRunning)
        return;
    VhcComm* const comm = mComm.get();
    const int timeout = std::max(mDataRxTimeoutMs, 100);
    const ModeEntry& mode = m_modeTable[0];
    int remaining = mode.nRawWidth > 0 && mode.nRawHeight > 0 ? 2 * mode.nRawWidth * mode.nRawHeight : 0;
    char* dest = reinterpret_cast<char*>(m_pImage);
    mReceiving = 0;
    const short noConnection = comm ? static_cast<short>(comm->getNoConnectionErrCode())
                                     : static_cast<short>(VEXIL_TRANSFER_ERROR);
    auto startFailed = [&] {
        mServerRunning = false;
        mTransferState = noConnection;
        mServerInitState = 1;
    };
    // The frame goes into the frame buffer, and only there.
    if (!comm || !dest || remaining == 0 || static_cast<std::size_t>(remaining) > 2 * mFrameBufferWords) {
        VLOG(LS_ERR, "VHC: server thread error: no frame buffer for %d bytes", remaining);
        startFailed();
        return;
    }
    if (comm->initImageTransferPipeLine() != VEXIL_OK) {
        VLOG(LS_TRACE, "VHC: server thread error: init");
        startFailed();
        return;
    }
    mServerInitState = 3;
    if (mStartImagingInUse == 1 && comm->whichProtocol() == kProtocolXmlRpc) {
        VLOG(LS_TRACE, "VHC: start waiting for Socket init response...");
        if (comm->handShake("[VHC]", 5) != VEXIL_OK) {
            startFailed();
            return;
        }
    }
    VLOG(LS_TRACE, "VHC: server thread start");
    mFrameBytes = 0;
    mServerInitState = 0;
    mServerThreadAlive = 1;
    mServerRunning = true;
    mTransferState = VEXIL_GRAB_BUSY;
    int extra = seam::scaledMs(5000);
    bool first = true;
    long long lastBytesMs = 0;
    auto transferFailed = [&] {
        mTransferPermitted = 0;
        mServerRunning = false;
        mTransferState = noConnection;
        mServerInitState = 1;
        mServerThreadAlive = 0;
    };
    while (mServerRunning) {
        if (mRunning != 1 || stopRequested()) {
            mServerThreadAlive = 0;
            break;
        }
        if (mTransferPermitted != 1) {
            // The first bytes of a frame the box pushed unasked open the transfer: the poll may not
            // see the exposure for a while (its status call waits on a box that stopped answering).
            if (!comm->dataArrived()) {
                sleepMs(10);
                continue;
            }
            mLastRecvMs = monoMs();
            mTransferPermitted = 1;
        }
        mPeeking = 1;
        bool pending = false;
        const int peek = comm->checkIfDataToReceive(&pending);
        mPeeking = 0;
        if (peek != VEXIL_OK) {
            transferFailed();
            return;
        }
        if (!pending) {
            // A frame begun on a link that has gone down never completes.
            if (mReceiving && !comm->linkUp()) {
                VLOG(LS_TRACE, "VHC: server thread error: link lost during the transfer");
                mReceiving = 0;
                transferFailed();
                return;
            }
            // Once a frame has begun, no bytes for as long as a read waits end it with the link's code:
            // a pushed frame shows only the bytes that came, and a modem transfer that ended short
            // brings no more.
            if (mFrameBytes > 0 && monoMs() - lastBytesMs > timeout) {
                VLOG(LS_ERR, "VHC: no image data within %d ms", timeout);
                mServerRunning = false;
                mTransferState = noConnection;
                mReceiving = 0;
                break;
            }
            sleepMs(10);
            continue;
        }
        if (first) {
            VLOG(LS_TRACE, "VHC: start image transfer... len: %d", remaining);
            first = false;
        }
        mReceiving = 1;
        int received = 0;
        if (comm->receiveBulkData(dest, remaining, &received, static_cast<unsigned>(extra + timeout)) != VEXIL_OK) {
            mReceiving = 0;
            transferFailed();
            return;
        }
        if (received > 0) {
            lastBytesMs = monoMs();
            mLastRecvMs = lastBytesMs;
            received = std::min(received, remaining);
            mFrameBytes += received;
            dest += received;
            remaining -= received;
            if (remaining == 0) {
                VLOG(LS_TRACE, "VHC: image data in PC");
                mServerRunning = false;
                mTransferState = VEXIL_OK;
                mReceiving = 0;
            }
        } else {
            if (received == 0)
                VLOG(LS_TRACE, "VHC: server thread error: recv = 0");
            else
                VLOG(LS_TRACE, "VHC: server thread error: recv = %d", received);
            mReceiving = 0;
            mServerRunning = false;
            mTransferState = noConnection;
        }
        extra = 0;
    }
    if (mReadRegsAfterImage)
        readRegVals();
    // A frame that stopped short stays incomplete: only the last block makes the image whole.
    mTransferPermitted = 0;
    mReceiving = 0;
    mPeeking = 0;
    comm->closeImageTransferPipeLine();
    VLOG(LS_TRACE, "VHC: server thread end");
    ServerEnd = 1;
    mServerThreadAlive = 0;
    serverThreadEnded();
}

bool CVhVhc::useNewRegisters() const
{
    const std::string version = cameraVersion().getFpgaVerStr();
    return version.size() >= 2 && sensor::dallow::CameraVersion::convHexToByte(version) > 0x8F;
}

// ---------------------------------------------------------------------------------------------------------
// finishGrabbing

short CVhVhc::finishGrabbing()
{
    VLOG(LS_TRACE, "VHC: finishGrabbing()");
    // A frame on its way is let in first, briefly: a box that stopped sending never holds the host.
    for (int waited = 0; (mReceiving || mPeeking) && mTransferState != VEXIL_OK && waited < kFrameWaitMs;
         waited += 300) {
        pauseWhile(300, [this] { return (mReceiving || mPeeking) && mTransferState != VEXIL_OK; });
        VLOG(LS_TRACE, "VHC: finishGrabbing() blocked by data traffic");
    }
    // The box was exposing or sending: what stops now is a frame cut short. A transfer that ends
    // because the host cut it is no lost link.
    const bool inTransfer = (mTransferPermitted == 1 || mFrameBytes > 0) && mTransferState != VEXIL_OK;
    const short transferBefore = mTransferState;
    mRunning = false;
    mServerRunning = false;
    mRestartRequested = 0;
    mCancelRequested = 1;
    if (mConnecting) {
        mAbortLinkSearch = true;
        return mDeviceStatus;
    }
    const short status = mDeviceStatus;
    if (status != VEXIL_OK && status != VEXIL_GRAB_NOT_READY && status != VEXIL_GRAB_BUSY) {
        endCaptureThreads();
        return status;
    }
    if (UseDbImage())
        return VEXIL_OK;
    if (!Env::isVexilInitCalled())
        return VEXIL_NOT_INITIALIZED;
    // The outcome is decided here, not by the poll thread's end.
    mDeviceStatus = VEXIL_OK;
    endCaptureThreads();

    if (mTransferState != VEXIL_OK) {
        // No whole frame: a lost link keeps its code; a capture the host ended is cancelled, or cut
        // when its frame was under way. Either way it hands out no image.
        short code = inTransfer ? VEXIL_TRANSFER_ERROR : VEXIL_GRAB_CANCELLED;
        if (transferBroke(transferBefore))
            code = transferBefore;
        VLOG(LS_INFO, "No image data");
        mDeviceStatus = code;
        return code;
    }
    mDeviceStatus = VEXIL_OK;

    const bool calibrated = m_bCalibrationOn && !mDarkImage;
    if (calibrated) {
        VLOG(LS_INFO, "CalibrOn = %c,  darkImage = %c", 'Y', 'N');
        if (mNotCalibrated == 1) {
            VLOG(LS_INFO, "Sensor not calibrated!");
            mDeviceStatus = VEXIL_DEV_NOT_CALIBRATED;
            return VEXIL_DEV_NOT_CALIBRATED;
        }
    }
    m_nSelectedModeIndex = 0;
    ModeEntry& mode = m_modeTable[0];
    mode.nCalWidth = mode.nRawWidth;
    mode.nCalHeight = mode.nRawHeight;
    SIZE size{mode.nRawWidth, mode.nRawHeight};
    detail::saveImageIfEnabled("_Uncalibrated", size, m_pImage);
    m_magnification = 106;
    if (calibrated) {
        calibrateImage(size);
        const short saved = saveReprocessDataset(size);
        if (saved != VEXIL_OK)
            VLOG(LS_ERR, "Failed to save reprc image/metadata, err: %s.", errStr(saved));
        if (VexilIni::getInt(kSection, "PreprocessMethod", 1) != 0) {
            processImageNew(size);
            detail::saveImageIfEnabled("_preprc_done_new", size, m_pImage);
        } else {
            processImage(size);
            detail::saveImageIfEnabled("_preprc_done_old", size, m_pImage);
        }
    }
    return VEXIL_OK;
}

bool CVhVhc::imageReady() const { return mTransferState == VEXIL_OK && mDeviceStatus == VEXIL_OK; }

// ---------------------------------------------------------------------------------------------------------
// A test frame from a list

void CVhVhc::getImageFromList(SIZE& size)
{
    const std::string listPath = VexilIni::getStr(kSection, "InputImagePath", "", 1025);
    if (listPath.empty())
        return;
    rwini::IniTyped<char> doc(rwini::CaseInsensitive);
    rwini::Rc rc = rwini::FileOpen;
    try {
        rc = doc.load(listPath);
    } catch (const std::exception&) {
        rc = rwini::InvalidInput;
    }
    if (rc < 0)
        VLOG(LS_ERR, "Err: %s when loading: %s", rwini::toStr(rc), listPath.c_str());
    std::vector<std::string> files;
    try {
        doc.getVector<std::string>(kSection, "files", files);
    } catch (const std::exception&) {
        files.clear();
    }
    if (files.empty()) {
        VLOG(LS_ERR, "No images listed. aborting.");
        return;
    }
    rwini::Rc r = rwini::Ok;
    int index = doc.get<int>(kSection, "index", -1, r);
    const int count = static_cast<int>(files.size());
    if (index >= count) {
        if (!doc.get<bool>(kSection, "loop", false, r)) {
            VLOG(LS_ERR, "Too high index: %d, list size: %d.", index, count);
            return;
        }
        VLOG(LS_TRACE, "Looping from beginning.");
        index = 0;
    } else if (index < 0) {
        VLOG(LS_TRACE, "No index/below zero -> starting from beginning");
        index = 0;
    }
    doc.set(kSection, "index", index + 1);
    doc.save(listPath);
    VLOG(LS_TRACE, "Loading list[%d]. list size: %d.", index, count);
    imgt::ImageT2<unsigned short> image;
    detail::tryLoadImage(image, files[static_cast<std::size_t>(index)]);
    if (image.isEmpty())
        return;
    replaceDwImageWith(size, image);
    detail::saveImageIfEnabled("_extrapolated", size, m_pImage);
}

// ---------------------------------------------------------------------------------------------------------
// Versions

sensor::dallow::CameraVersion CVhVhc::cameraVersion() const
{
    std::lock_guard<std::mutex> lock(mVersionMutex);
    return mCameraVersion;
}

void CVhVhc::setCameraVersion(int sensorType, const std::string* fpgaVersion)
{
    std::lock_guard<std::mutex> lock(mVersionMutex);
    mCameraVersion.setSensorType(sensorType);
    if (fpgaVersion)
        mCameraVersion.setFpgaVer(*fpgaVersion);
}

// ---------------------------------------------------------------------------------------------------------
// Test seam

namespace seam {

short linkHint() { return UseXMLRPC; }
void setLinkHint(short hint) { UseXMLRPC = hint; }
int serverEnd() { return ServerEnd; }
int xferCount() { return XferCount; }
long long lastStopMs() { return LastStopMs; }

void resetCaptureStatics()
{
    UseXMLRPC = 0;
    ServerEnd = 0;
    XferCount = 0;
    LastStopMs = 0;
}

} // namespace seam

} // namespace vexil::vhc
