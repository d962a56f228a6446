/*
 * Runs a session with one scanner over Ethernet or USB. Requests go out through the transport of
 * the current connection type, and what comes back passes through OnRead, which tells control
 * records from the data of an announced transfer. A control record with a size opens a transfer,
 * dataPacket fills the receive buffer, and completeTransfer hands the result to the receiver for
 * its kind. Transport threads, the main run loop's timers and callers share this state, so it
 * lives in atomics and behind small mutexes. Polling resumes when the count of outstanding
 * requests falls to zero, and a watchdog ends a silent link and starts the reconnection.
 */
#include "scanner-sdk/dentalScanner.h"

#include "scanner-sdk/RFID/RFIDmodule.h"
#include "scanner-sdk/connectionTestSeam.h"
#include "scanner-sdk/ini/caskorIni.h"
#include "scanner-sdk/netDevice.h"
#include "scanner-sdk/scannerInfo.h"
#include "scanner-sdk/sessionDesk.h"
#include "scanner-sdk/sonar.h"
#include "scanner-sdk/uidManager.h"
#include "scanner-sdk/usbDevice.h"

#include "platform/appkit/alert.h"
#include "platform/foundation/notificationCenter.h"
#include "platform/foundation/runLoop.h"
#include "platform/foundation/timer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

std::atomic<TDentalScanner*> Scanner{nullptr};

// The latest control record. Its int32 words 126 and 127 hold the kind and size of a transfer, so
// a size of 0 means a plain status record. Hold SysInfoMutex to touch it; CopySysInfo gives a copy
// that cannot change while it is read.
unsigned char SysInfoRAM[PACKET_SIZE] = {};
unsigned char* const SysInfo = SysInfoRAM;
unsigned char RecvSysInfoRAM[PACKET_SIZE] = {};
std::mutex SysInfoMutex;

std::atomic<int> MissingCount{0};
// The value MissingCount goes back to with each parsed packet; a negative one allows a longer
// silence. With -15 and a limit of 30, the watchdog lets 45 ticks pass and acts on the 46th.
std::atomic<int> MissingInitvalue{0};
// Counts down packets after an upload: UploadData sets 5, OnRead drops the packets that find 5, 4
// and 3, and the one that finds 2 sets 0 and is parsed. While it is not 0, the watchdog starts its
// count afresh at each tick.
std::atomic<int> LockMissingCount{0};
std::atomic<int32_t> gReceivedBytes{0};

std::atomic<bool> bLowerGainUnit{false};
std::atomic<bool> bFirstCheckCalibration{false};
std::atomic<bool> bRPMMonitoring{false};
std::atomic<bool> EndProcess{false};
std::atomic<bool> bBasicCalibrationWin{false};
// Recursive because completeTransfer holds it around the image callback, and ReceiveImage, when it
// is that callback, locks it again on the same thread.
std::recursive_mutex ImageRunMutex;

namespace {

std::mutex gHooksMutex;
TPipelineHooks gHooks;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A slice of the calling thread's run loop (a thread without sources returns at once).
void runLoopSlice(double seconds)
{
    if (plat::RunLoop::available())
        plat::RunLoop::current().runFor(seconds);
}

// Work for the main thread, never waited for.
void postToMain(std::function<void()> fn)
{
    if (plat::RunLoop::available())
        plat::RunLoop::main().post(std::move(fn));
}

// The alert is copied into the posted work, so the calling thread, often the parser's, does not
// wait for the user. Without a run loop nothing is shown.
void showAlertOnMain(const std::string& message, const std::string& informative)
{
    plat::Alert a;
    a.message = message;
    a.informative = informative;
    a.buttons = {"OK"};
    postToMain([a] { a.runModal(); });
}

// Ends a network transport that other threads may still hold (the desk on the UDP thread, the
// parser on the receive thread): its waits end at once, and it is destroyed here once the
// others let go, so that its threads are joined before anything they use goes away.
void retireNet(std::shared_ptr<TNetDevice> net)
{
    if (!net)
        return;
    // The global is cleared only if it still names this transport; a newer one that has taken its
    // place stays published.
    TNetDevice* raw = net.get();
    NetDevice.compare_exchange_strong(raw, nullptr);
    net->RequestStop();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A count of 1 means that only this function's pointer is left. Callers must move theirs in,
    // since a copy kept by the caller would use up the whole ten seconds. After that time the last
    // holder destroys the transport instead.
    while (net.use_count() > 1 && std::chrono::steady_clock::now() < end)
        sleepMs(1);
    if (net.use_count() > 1)
        dbgLog("network transport still in use at its end");
    net.reset();
}

// Tags in log lines: the three letters, unprintable bytes as '?'.
std::string tagText(const unsigned char* p)
{
    std::string t(reinterpret_cast<const char*>(p), 3);
    for (char& c : t)
        if (c < 0x20 || c > 0x7E)
            c = '?';
    return t;
}

// A NUL-terminated copy of a fixed-width field.
std::string field(const unsigned char* record, int offset, int width)
{
    const char* p = reinterpret_cast<const char*>(record + offset);
    // A text that fills the field has no NUL, so the length is limited to the field's width.
    return std::string(p, strnlen(p, size_t(width)));
}

void copyText(char* out, size_t outSize, const std::string& text)
{
    // Cuts the text to fit and fills the rest with zeros, so nothing of an older, longer text
    // remains: "AB" in 5 bytes becomes A, B and three zeros. outSize must be at least 1, or the
    // subtraction wraps.
    const size_t n = std::min(outSize - 1, text.size());
    std::memcpy(out, text.data(), n);
    std::memset(out + n, 0, outSize - n);
}

std::string workingFolder()
{
    return ToUtf8(SpecialPath.c_str());
}

// The ADC offset as the scanner stores it at byte 204.
int adcOffset(int32_t raw)
{
    // Up to 20736 the value counts up from 20480, above it the offset runs downwards from 0: 20580
    // gives 100, 20736 gives 256 and 20746 gives -10.
    return raw <= 20736 ? raw - 20480 : 20736 - raw;
}

} // namespace

void InstallPipelineHooks(const TPipelineHooks& hooks)
{
    std::lock_guard<std::mutex> lock(gHooksMutex);
    gHooks = hooks;
}

TPipelineHooks PipelineHooks()
{
    // Returns a copy, so the lock is not held while a hook runs and a hook may itself call
    // PipelineHooks or InstallPipelineHooks.
    std::lock_guard<std::mutex> lock(gHooksMutex);
    return gHooks;
}

void CopySysInfo(unsigned char out[PACKET_SIZE])
{
    std::lock_guard<std::mutex> lock(SysInfoMutex);
    std::memcpy(out, SysInfoRAM, PACKET_SIZE);
}

std::string TPacketRawImage::identity() const
{
    // The text follows the four int32 words for width, height, sample ticks and resolution, which
    // take bytes 0 to 15.
    return field(header, 16, 51);
}

// ---- timer object

// The 1 s tick and watchdog timers on the main run loop (default mode), and the observer of
// "ScannerCon-msg". Starts from other threads are posted to the main thread; a stop is at once,
// and a start posted before it is dropped.
class TimerObject {
public:
    explicit TimerObject(TDentalScanner* owner) : m_state(std::make_shared<State>())
    {
        m_state->owner = owner;
        m_token = plat::NotificationCenter::defaultCenter().addObserver(
            kScannerConMsg, [](const std::string&, const plat::UserInfo& info) { didReceiveNotification(info); });
    }
    ~TimerObject()
    {
        plat::NotificationCenter::defaultCenter().removeObserver(m_token);
        stop(Tick);
        stop(Missing);
        // Covers a start made after the two stops: its posted work finds no owner and creates no
        // timer.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->owner = nullptr;
    }

    void startTimerTick() { start(Tick); }
    void stopTimerTick() { stop(Tick); }
    void startTimerMissing() { start(Missing); }
    void stopTimerMissing() { stop(Missing); }

private:
    enum Which { Tick = 0, Missing = 1 };
    // Shared so that posted work and timer callbacks can hold it weakly. When they run after the
    // TimerObject has gone, they find no state or a null owner and do nothing.
    struct State {
        std::mutex mutex;
        TDentalScanner* owner = nullptr;
        std::shared_ptr<plat::Timer> timers[2];
        // Raised by each stop. A start carries the number it saw: if it saw 4 and a stop makes it
        // 5 before the posted work runs, the numbers differ and no timer is created.
        uint64_t generation[2] = {0, 0};
    };

    void start(Which which)
    {
        if (!plat::RunLoop::available())
            return;
        uint64_t generation;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            generation = m_state->generation[which];
        }
        std::weak_ptr<State> weak = m_state;
        auto fn = [weak, which, generation] {
            auto s = weak.lock();
            if (!s)
                return;
            std::lock_guard<std::mutex> lock(s->mutex);
            if (!s->owner || s->generation[which] != generation)
                return; // stopped since
            // A start while the timer is running changes nothing, so callers need not know whether
            // it runs.
            if (s->timers[which] && s->timers[which]->isValid())
                return;
            const double interval = caskor::seam::timeScale();
            s->timers[which] = plat::Timer::scheduled(interval, true, [weak, which](plat::Timer&) {
                // The owner is read under the lock but called without it: OnTickTimer and
                // OnMissingTimer stop timers, which takes this same non-recursive mutex.
                TDentalScanner* owner = nullptr;
                if (auto st = weak.lock()) {
                    std::lock_guard<std::mutex> l(st->mutex);
                    owner = st->owner;
                }
                if (owner)
                    which == Tick ? owner->OnTickTimer() : owner->OnMissingTimer();
            });
        };
        plat::RunLoop::runOnMain(fn);
    }

    void stop(Which which)
    {
        // The timer is swapped out under the lock and ended after it, so no timer code runs while
        // the mutex is held.
        std::shared_ptr<plat::Timer> t;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            ++m_state->generation[which];
            t.swap(m_state->timers[which]);
        }
        if (t)
            t->invalidate();
    }

    static void didReceiveNotification(const plat::UserInfo& info)
    {
        for (const auto& kv : info) {
            if (!std::holds_alternative<int64_t>(kv.second))
                continue;
            const int64_t value = std::get<int64_t>(kv.second);
            if (kv.first == msgEventNameCon[mcCheckSysInfo]) {
                unsigned char record[PACKET_SIZE];
                CopySysInfo(record);
                // The sums are compared only when both are known. CheckSysInfo posts this message
                // for each record it reads, so the uploaded sum is set to 0 after the first
                // comparison; otherwise each later record would raise the alert again.
                const int32_t scanner = GetAt<int32_t>(record, sysinfo::CAL_CHECKSUM);
                const int32_t uploaded = UploadedCheckSum.load();
                if (scanner != 0 && uploaded != 0) {
                    if (scanner == uploaded)
                        showAlertOnMain("succeeded", "succeeded  to upload calibration file");
                    else
                        showAlertOnMain("failed", "failed  to upload calibration file");
                    UploadedCheckSum = 0;
                }
            } else if (kv.first == msgEventNameCon[mcCALIBRATION_WAITING_MESSAGE]) {
                if (auto show = PipelineHooks().ShowWorking)
                    postToMain([show, value] { show(value != 0); });
            } else if (kv.first == msgEventNameCon[mcCALIBRATION_ERROR_MESSAGE]) {
                if (value == -36831904)
                    showAlertOnMain("check calibration data of scanner",
                                    "calibration data does not exist or calibration file size is zero");
                else if (value == -1)
                    showAlertOnMain("check calibration data of scanner", "calibration file size if zero");
                else if (value == 0)
                    dbgLog("Calibration File is lower version");
                else
                    dbgLog("Calibration File is not exist or no found");
            }
        }
    }

    std::shared_ptr<State> m_state;
    plat::NotificationCenter::Token m_token = 0;
};

// ---- construction

TDentalScanner::TDentalScanner()
{
    dbgLog("___scannerModel fix Dental regular___");
    m_receive.reset(new unsigned char[RECEIVE_BUFFER_SIZE]);
    m_sending.reset(new unsigned char[RECEIVE_BUFFER_SIZE]);

    ModuleReceiveFunctions.image = ReceiveImage;
    ModuleReceiveFunctions.query = ReceiveQuerySession;
    ModuleReceiveFunctions.query2 = ReceiveQuerySession2;
    ModuleReceiveFunctions.sonar = ReceiveSonar;
    Scanner = this;

    ResetNetDevice();
    m_usb = std::make_unique<TUSBDevice>(this);
    USBDevice = m_usb.get();
    m_uids = std::make_unique<TUIDManager>(this);
    pUIDMan = m_uids.get();
    m_desk = std::make_unique<TSessionDesk>(*this);
    pSessionDesk = m_desk.get();
    RFIDmodule::sharedRFIDmodule()->ReportReader();

    {
        std::lock_guard<std::mutex> lock(SysInfoMutex);
        SetInt32(SysInfoRAM, 0, TAG_SoF);
        SetInt32(SysInfoRAM, 105, 0);
        SetInt32(SysInfoRAM, 126, 0);
        SetInt32(SysInfoRAM, 127, 0);
    }
    fSetConnectionType(ctNone);

    m_timers = std::make_unique<TimerObject>(this);
    copyText(m_patient, sizeof m_patient, "none");

    const std::wstring ini = CaskorIniFile();
    const int timeout = GetPrivateProfileIntW(L"SCANNER", L"TIMEOUT", -1, ini.c_str());
    // A missing key reads as -1. Values up to 10 are replaced and written back as 30, while 11 is
    // kept. The number counts watchdog ticks, which are one second apart at the normal time scale.
    if (timeout <= 10) {
        IniWriteLong(L"SCANNER", L"TIMEOUT", ini.c_str(), 30);
        m_watchdogLimit = 30;
    } else {
        m_watchdogLimit = timeout;
    }
}

TDentalScanner::~TDentalScanner()
{
    // Ends the wait loop in DownloadData2, which could otherwise go on waiting for a transfer that
    // will not finish.
    m_listState = -1;
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopping = true;
    }
    m_stopCv.notify_all();
    // The reconnection thread uses this object and its transports, so it is joined before any of
    // them is taken down.
    stopSonar();
    // Taken out of m_net first, so that Net() answers null from here on and the count of holders
    // can only fall.
    std::shared_ptr<TNetDevice> net;
    {
        std::lock_guard<std::mutex> lock(m_netMutex);
        net.swap(m_net);
    }
    if (net && m_type != ctUSB)
        net->BroadcastSdS();
    retireNet(std::move(net)); // joins its threads: nothing of the desk is in use after this
    m_timers.reset();          // the parser on those threads started and stopped the timers
    TSessionDesk* desk = m_desk.get();
    // Here and below, a global is cleared only while it still names this object's part; one set by
    // another TDentalScanner is left alone.
    pSessionDesk.compare_exchange_strong(desk, nullptr);
    m_desk.reset();
    TUIDManager* uids = m_uids.get();
    pUIDMan.compare_exchange_strong(uids, nullptr);
    m_uids.reset();
    m_usb.reset();
    TDentalScanner* self = this;
    Scanner.compare_exchange_strong(self, nullptr);
    dbgLog("~TDentalScanner");
}

std::shared_ptr<TNetDevice> TDentalScanner::Net() const
{
    // The returned pointer keeps the transport alive while the caller uses it, even if
    // ResetNetDevice replaces it meanwhile. retireNet waits for such holders, so they should let
    // go soon.
    std::lock_guard<std::mutex> lock(m_netMutex);
    return m_net;
}

void TDentalScanner::ResetNetDevice()
{
    // Between this swap and the last line Net() answers null, which callers must check for. The
    // old transport is retired outside m_netMutex, because that can take seconds and its holders
    // may call Net() before they let go.
    std::shared_ptr<TNetDevice> old;
    {
        std::lock_guard<std::mutex> lock(m_netMutex);
        old.swap(m_net);
    }
    retireNet(std::move(old));
    auto fresh = std::make_shared<TNetDevice>(this);
    fresh->fSetStatus(ssNone);
    NetDevice = fresh.get();
    std::lock_guard<std::mutex> lock(m_netMutex);
    m_net = std::move(fresh);
}

// ---- status and type

EScannerStatus TDentalScanner::fGetStatus() const
{
    // The status is kept by the transport of the current type. Setting the type to ctNone
    // therefore makes the status read ssNone at once, whatever the transports hold.
    switch (m_type.load()) {
    case ct1to1:
    case ctNtoN: {
        auto net = Net();
        return net ? net->fGetStatus() : ssNone;
    }
    case ctUSB:
        return m_usb ? m_usb->fGetStatus() : ssNone;
    default:
        return ssNone;
    }
}

void TDentalScanner::fSetStatus(EScannerStatus s)
{
    if (s != fGetStatus()) {
        dbgLog("Status : %s", StatusText(s));
        // Without an identity, CheckSysInfo builds it anew from the next record, even when the
        // same scanner comes back with the same part number.
        if (s == ssDisconnected)
            setIdentity("");
    }
    const EConnectionType type = m_type;
    if (type == ct1to1 || type == ctUSB) {
        if (type == ctUSB) {
            if (m_usb)
                m_usb->fSetStatus(s);
        } else if (auto net = Net()) {
            net->fSetStatus(s);
        }
        if (s == ssConnected && m_timers)
            m_timers->startTimerMissing();
        // ssWaiting and ssConnected leave the silence count as it is for these two types. In
        // N-to-N mode below, ssWaiting starts it afresh too.
        if (s != ssWaiting && s != ssConnected)
            MissingCount = MissingInitvalue.load();
    } else if (type == ctNtoN) {
        if (auto net = Net())
            net->fSetStatus(s);
        if (s == ssConnected) {
            if (m_timers)
                m_timers->startTimerMissing();
        } else {
            MissingCount = MissingInitvalue.load();
        }
    } else if (s == ssConnected && m_timers) {
        m_timers->startTimerMissing();
    }
}

void TDentalScanner::fSetConnectionType(EConnectionType type)
{
    m_prevType = m_type.exchange(type);
}

void TDentalScanner::fSetProgress(int progress)
{
    // Progress is in thousandths, so 1000 is a complete transfer.
    m_progress = std::clamp(progress, 0, 1000);
}

// ---- opening

bool TDentalScanner::OpenScanner(EConnectionType type)
{
    if (fGetStatus() > ssWaiting)
        return true;
    m_error = 0;
    // ctNone means any connection: USB is tried first, then the network. ctUSB ends here and does
    // not fall back to the network.
    if (type == ctNone || type == ctUSB) {
        dbgLog("try to connect USB");
        if (m_usb && m_usb->DoOpen()) {
            dbgLog("open with USB & reset DisconnectedHost");
            std::lock_guard<std::mutex> lock(m_textMutex);
            // The host kept for the reconnection belongs to an earlier session. If it stayed, a
            // later loss of the USB link would start the reconnection with that old network host.
            m_lostHost.clear();
            return true;
        }
        if (type == ctUSB)
            return false;
        dbgLog("try to Ethernet");
    }
    auto net = Net();
    if (!net || !net->DoOpen(type))
        return false;
    std::lock_guard<std::mutex> lock(m_textMutex);
    m_lostHost.clear();
    return true;
}

void TDentalScanner::CloseScanner()
{
    setIdentity("");
    const EConnectionType type = m_type;
    if (type == ct1to1 || type == ctNtoN) {
        if (auto net = Net())
            net->DoClose();
    } else if (type == ctUSB && m_usb) {
        m_usb->DoClose();
    }
}

bool TDentalScanner::IsManualConnection() const
{
    auto net = Net();
    return net && net->IsManual();
}

// ---- requests

bool TDentalScanner::DownloadData(int32_t kind, int32_t index)
{
    // Polling stops before the request so that a tick does not ask for a status record in between.
    // The reply starts it again through releaseTimerHold.
    if (m_timers)
        m_timers->stopTimerTick();
    return DownloadData2(kind, index);
}

bool TDentalScanner::DownloadData2(int32_t kind, int32_t index)
{
    // Inside the parse of a running transfer (its image run and progress events give this thread's
    // run loop slices, where timers and windows do their work) the transfer ends only after this
    // returns: the request waits for it instead.
    if (m_transferSize != 0 && IsParsingOnThisThread())
        return queueRequest(kind, index);
    // Each request adds one hold, and its reply gives it back: in controlPacket for a plain
    // record, in completeTransfer for a transfer. Above zero, releaseTimerHold does not restart
    // polling.
    ++m_timerHold;
    // A lost connection or the object's end also ends the wait: the transfer cannot finish then.
    // Requests waiting for the transfer go first.
    while ((m_transferSize != 0 || m_hasQueued) && !EndProcess && m_listState != -1 && fGetStatus() > ssWaiting) {
        sleepMs(1);
        runLoopSlice(0.01);
    }
    // The kind belongs to a running transfer until it has been handed over. When the wait ended
    // for another reason, the size may still be set and the kind must stay, as completeTransfer
    // chooses the receiver by it.
    if (m_transferSize == 0)
        m_transferKind = kind;
    if (sendRequest(kind, index))
        return true;
    releaseTimerHold(1); // no reply will come for it
    return false;
}

bool TDentalScanner::sendRequest(int32_t kind, int32_t index)
{
    // False when there is no transport for the current type or it could not send. No reply will
    // come then, so both callers give the request's hold back.
    unsigned char request[PACKET_SIZE];
    BuildRequest(request, kind, index, 0);
    bool sent = false;
    const EConnectionType type = m_type;
    if (type == ct1to1 || type == ctNtoN) {
        if (auto net = Net())
            sent = net->SendTCP(request, PACKET_SIZE);
    } else if (type == ctUSB && m_usb) {
        sent = m_usb->SendBuffer(request, PACKET_SIZE);
    }
    if (!sent)
        dbgLog("request [%08X] not sent", static_cast<unsigned>(kind));
    return sent;
}

// On the parsing thread while a transfer runs: the request goes out when the parse that completes
// the transfer has handed it over. Taken only while its link is up; a transfer abandoned with its
// link or session drops it (logged).
bool TDentalScanner::queueRequest(int32_t kind, int32_t index)
{
    const EConnectionType type = m_type;
    bool linked = false;
    if (type == ct1to1 || type == ctNtoN) {
        auto net = Net();
        linked = net && net->IsConnected();
    } else if (type == ctUSB) {
        linked = m_usb && m_usb->IsOpen();
    }
    if (!linked) {
        dbgLog("request [%08X] not sent: no link", static_cast<unsigned>(kind));
        return false;
    }
    // In N-to-N mode the image's hand-over ends the session: a request would reach no scanner, or
    // the next one.
    if (type == ctNtoN && m_transferKind == KIND_IMAGE) {
        dbgLog("request [%08X] not sent: the session ends with the image", static_cast<unsigned>(kind));
        return false;
    }
    // Counted now rather than at sending: with one transfer running and one request queued, the
    // end of the transfer takes the count from 2 to 1, and polling does not start ahead of the
    // queued request.
    ++m_timerHold;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queued.emplace_back(kind, index);
        m_hasQueued = true;
    }
    dbgLog("request [%08X] waits for the transfer in progress", static_cast<unsigned>(kind));
    return true;
}

void TDentalScanner::sendQueuedRequests()
{
    std::vector<std::pair<int32_t, int32_t>> requests;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Swapped out so that m_queueMutex is free during the sends. Requests queued meanwhile
        // stay in m_queued and keep m_hasQueued set below.
        requests.swap(m_queued);
    }
    for (const auto& [kind, index] : requests) {
        if (m_transferSize == 0)
            m_transferKind = kind;
        if (!sendRequest(kind, index))
            releaseTimerHold(1);
    }
    // Only now may requests of other threads follow.
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_hasQueued = !m_queued.empty();
}

// The transfer they waited for was abandoned with its link or session.
void TDentalScanner::dropQueuedRequests(const char* why)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (!m_queued.empty())
        dbgLog("%d waiting requests not sent: %s", static_cast<int>(m_queued.size()), why);
    // The dropped requests' holds stay in m_timerHold; greetingReply sets the count to 0 when the
    // next session begins.
    m_queued.clear();
    m_hasQueued = false;
}

bool TDentalScanner::UploadData(int32_t kind, const void* bytes, int32_t length)
{
    // One upload at a time: uploads share m_sending, and a request must be followed by its own
    // data.
    std::lock_guard<std::mutex> uploadLock(m_uploadMutex);
    // A poll sent between the upload's request and its data would be taken as data.
    m_uploading = true;
    // Clears the flag on each way out, the early return included; left set, it would keep
    // OnTickTimer from ever polling.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{m_uploading};
    LockMissingCount = 5;
    // With two holds, a reply to an earlier poll that arrives during the upload takes the count
    // only from 2 to 1, so the tick timer stays stopped.
    m_timerHold += 2;
    sleepMs(150);
    const int64_t total = BuildUploadBlock(m_sending.get(), RECEIVE_BUFFER_SIZE, kind, bytes, length);
    if (total < 0) {
        dbgLog("upload of %d bytes does not fit the sending buffer", length);
        LockMissingCount = 0;
        releaseTimerHold(2);
        return false;
    }
    unsigned char request[PACKET_SIZE];
    BuildRequest(request, kind, 0, static_cast<int32_t>(total));
    if (m_transferSize == 0)
        m_transferKind = kind;
    dbgLog("Sending %d bytes", static_cast<int>(total));
    if (total > 0)
        CheckSumSendingBuffer(total, m_sending.get());
    else
        UploadedCheckSum = 0;
    UploadSendingBuffer(request, m_sending.get());
    // Only a calibration has a sum to compare with the record's CAL_CHECKSUM. Left set for another
    // kind, it would bring up the alert about a calibration upload.
    if (kind != KIND_CALIBRATION) {
        UploadedCheckSum = 0;
        dbgLog("!calibration data ->no checksum");
    }
    // fetch_sub returns the value before the subtraction: from 2 the result is 0 and polling
    // starts, from 3 one reply is still due and its release will start it.
    if (m_timerHold.fetch_sub(2) - 2 <= 0) {
        m_timerHold = 0;
        if (m_timers)
            m_timers->startTimerTick();
        dbgLog("upload done and enable timerTick\n");
    }
    return true;
}

bool TDentalScanner::UploadData(int32_t kind, const char* path)
{
    std::ifstream in(path ? path : "", std::ios::binary);
    if (!in) {
        ShowMessage("can't find file");
        return false;
    }
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    dbgLog("Sending File :[%d] %s", static_cast<int>(data.size()), path);
    // Leaves PACKET_SIZE bytes of the sending buffer free beside the file's data, and keeps the
    // size within the int32 that the call below casts it to.
    if (data.size() > size_t(RECEIVE_BUFFER_SIZE - PACKET_SIZE)) {
        dbgLog("upload of %s does not fit the sending buffer", path);
        return false;
    }
    return UploadData(kind, data.data(), static_cast<int32_t>(data.size()));
}

void TDentalScanner::UploadSendingBuffer(const unsigned char* request, const unsigned char* data)
{
    // The length comes from word 127 of the request, the same number that the scanner is told.
    // With 0, only the request goes out.
    const int32_t total = GetInt32(request, 127);
    const EConnectionType type = m_type;
    bool sent = false;
    if (type == ct1to1 || type == ctNtoN) {
        if (auto net = Net()) {
            net->SendTCP(request, PACKET_SIZE);
            runLoopSlice(0.01);
            if (total > 0) {
                net->SendTCP(data, size_t(total));
                sent = true;
            }
        }
    } else if (type == ctUSB && m_usb) {
        m_usb->SendBuffer(request, PACKET_SIZE);
        runLoopSlice(0.01);
        if (total > 0) {
            sleepMs(total < 1536000 ? 200 : 1000);
            // USB data goes in pieces of at most 512000 bytes: 1200000 bytes are sent as 512000,
            // 512000 and 176000.
            const int piece = 512000;
            for (int32_t off = 0; off < total; off += piece)
                m_usb->SendBuffer(data + off, std::min(piece, total - off));
            sent = true;
        }
    }
    if (!sent)
        dbgLog("????\n");
}

void TDentalScanner::Device_SetRegister(int32_t reg, int32_t value, bool udp, const char* address)
{
    // Blocks the caller for at least 150 ms, which is the parser's thread when greetingReply sets
    // the scan mode.
    sleepMs(150);
    unsigned char packet[PACKET_SIZE];
    BuildSetRegister(packet, reg, value);
    const EConnectionType type = m_type;
    const EScannerStatus status = fGetStatus();
    dbgLog("[%s]reg[0x%X][%d]\n", type == ctUSB ? "USB" : status == ssTransferring ? "UDP" : "TCP",
           static_cast<unsigned>(reg), value);
    if (type == ctUSB) {
        if (m_usb)
            m_usb->SendBuffer(packet, PACKET_SIZE);
        return;
    }
    auto net = Net();
    if (!net)
        return;
    // During a transfer the register goes by UDP even when the caller did not ask for it. USB has
    // a single path and ignores both udp and address.
    if (udp || status == ssTransferring)
        net->SendUDPPacket(packet, address);
    else
        net->SendTCP(packet, PACKET_SIZE);
}

void TDentalScanner::SendSwSwithPatientID()
{
    const EConnectionType type = m_type;
    if (type == ct1to1 || type == ctNtoN) {
        if (auto net = Net())
            net->SendSwSwithPatientID();
    } else if (type == ctUSB && m_usb) {
        m_usb->SendSwSwithPatientID();
    }
}

bool TDentalScanner::RequestImageList()
{
    if (fGetStatus() != ssConnected)
        return false;
    // The list's progress: 0 when asked for, 1 when the scanner announces it, 2 when it is stored,
    // and -1 once the object is ending. It is set before the request so that a quick reply is not
    // overwritten.
    m_listState = 0;
    if (m_timers)
        m_timers->stopTimerTick();
    return DownloadData2(KIND_INDEX, 0);
}

bool TDentalScanner::ClearImages()
{
    if (fGetStatus() != ssConnected)
        return false;
    UploadData(KIND_CLEAR, nullptr, 0);
    sleepMs(100);
    return true;
}

void TDentalScanner::releaseTimerHold(int amount)
{
    // A status record that nobody asked for also releases a hold and can take the count to -1. It
    // is set back to 0, because a count left below zero would make the next request look answered
    // already.
    if (m_timerHold.fetch_sub(amount) - amount <= 0) {
        m_timerHold = 0;
        if (m_timers)
            m_timers->startTimerTick();
    }
}

// ---- parser

void TDentalScanner::OnRead(const unsigned char* packet, int length)
{
    if (!packet || length <= 0)
        return;
    // Re-entry on the parsing thread is dropped; a packet from another transport's thread waits
    // for the parse in progress (a session handed over inside an image's hand-over greets the
    // next scanner, whose reply must not be lost).
    // Per-packet bookkeeping uses relaxed stores: the values are single flags and counters read
    // on their own, and a seq_cst store per field would cost more than the copy of the unit.
    if (m_parseThread.load(std::memory_order_relaxed) == std::this_thread::get_id())
        return;
    std::lock_guard<std::mutex> parseLock(m_parseMutex);
    length = std::min(length, PACKET_SIZE);
    const int lock = LockMissingCount.load();
    if (lock >= 3 && lock <= 5) {
        dbgLog("LockMissingCount--[%s]", tagText(packet).c_str());
        LockMissingCount = lock - 1;
        return;
    }
    if (lock == 2) {
        dbgLog("LockMissingCount 2 -> 0");
        LockMissingCount = 0;
    }
    m_parseThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    m_parsing.store(true, std::memory_order_relaxed);
    MissingCount.store(MissingInitvalue.load(std::memory_order_relaxed), std::memory_order_relaxed);

    // Fewer than four bytes cannot hold a tag; 0 sends them on to the data branches.
    const int32_t tag = length >= 4 ? GetInt32(packet, 0) : 0;
    // The tag is tested before the transfer state, so a control record is also accepted between
    // the units of a running transfer.
    if (tag == TAG_SoF || tag == TAG_SYS) {
        unsigned char unit[PACKET_SIZE] = {};
        // A short record is filled up with zeros, so a kind or size that did not arrive reads as 0
        // and announces no transfer.
        std::memcpy(unit, packet, size_t(length));
        controlPacket(unit);
    } else if (tag == TAG_RTR) {
        dbgLog("Get RTR from");
    } else if (m_transferSize != 0) {
        dataPacket(packet, length);
    } else if (++m_unexpected <= 5) {
        // Logged for the first five such packets in a row and once more at the twentieth; a
        // control record starts the count afresh.
        dbgLog("signature is not SoF\n");
    } else if (m_unexpected == 20) {
        dbgLog("not signatrue data is full -> need to disconnect");
    }

    // The transfer is handed over: what was asked for inside it goes out now, before the next unit.
    if (m_hasQueued.load(std::memory_order_relaxed) && m_transferSize == 0)
        sendQueuedRequests();

    // Set again after the parse, because an image run can last for many watchdog ticks that are
    // not silence of the scanner. MissingInitvalue is read anew, since the parse may have changed
    // it.
    MissingCount.store(MissingInitvalue.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m_parsing.store(false, std::memory_order_release);
    m_parseThread.store(std::thread::id(), std::memory_order_relaxed);
}

void TDentalScanner::dataPacket(const unsigned char* packet, int length)
{
    const int32_t size = m_transferSize;
    const int32_t received = m_received;
    // Announcements beyond the buffer are refused, so a unit that starts below the size starts
    // inside it.
    if (received < size)
        std::memcpy(m_receive.get() + received, packet, size_t(std::min(length, RECEIVE_BUFFER_SIZE - received)));
    // Counts the whole packet, though the last one may run past the announced size: 700 bytes in
    // units of 512 are complete at 1024.
    const int32_t now = received + length;
    m_received.store(now, std::memory_order_relaxed);
    // Progress goes by whole units: with 512-byte units, 1024000 bytes are 2000 units, and after
    // 512000 bytes 1000 * 1000 / 2000 gives 500. The 64-bit product avoids an overflow, and a
    // transfer smaller than one unit reads 1000 at once.
    const int32_t units = size / PACKET_SIZE;
    m_progress.store(units > 0 ? std::min(1000, int(int64_t(now / PACKET_SIZE) * 1000 / units)) : 1000,
                     std::memory_order_relaxed);
    // Events go out only when the count is an exact multiple of 102400, which is every 200 units
    // of 512 bytes. The run loop slice lets windows redraw, and a request made inside it is queued
    // by DownloadData2.
    if (now % 102400 == 0 && fGetStatus() == ssTransferring) {
        TEventMessenger(ssNone, snProgressing, rsNone, rnNone);
        runLoopSlice(0.01);
    }
    if (now >= size)
        completeTransfer();
}

bool TDentalScanner::takeGreetingFlag()
{
    const EConnectionType type = m_type;
    if (type == ct1to1 || type == ctNtoN) {
        auto net = Net();
        return net && net->TakeGreetingFlag();
    }
    if (type == ctUSB && m_usb)
        return m_usb->TakeGreetingFlag();
    return false;
}

void TDentalScanner::controlPacket(const unsigned char* packet)
{
    {
        // Stored before it is handled, because CheckSysInfo and NotifyScanStarted read the shared
        // record and not this packet.
        std::lock_guard<std::mutex> lock(SysInfoMutex);
        std::memcpy(SysInfoRAM, packet, PACKET_SIZE);
    }
    m_unexpected = 0;
    // An answer to the greeting has the same layout as an ordinary status record, so the
    // transport's flag has to tell them apart.
    const bool greeting = takeGreetingFlag();
    const int32_t kind = GetInt32(packet, 126);
    const int32_t size = GetInt32(packet, 127);
    if (greeting && (kind == 0 || size == 0)) {
        greetingReply(packet);
    } else if (greeting) {
        // a transfer announced in answer to the greeting: nothing to take over
    } else if (size <= 0) {
        // The end of one polling round: the record is read and its hold given back. With nothing
        // else outstanding, the tick timer starts and leads to the next poll.
        CheckSysInfo();
        releaseTimerHold(1);
    } else {
        announcement(packet);
    }
}

void TDentalScanner::greetingReply(const unsigned char* record)
{
    dbgLog("greeting[%s][%s][%d]", field(record, sysinfo::MODEL, 40).c_str(),
           field(record, sysinfo::PART_NUMBER, sysinfo::PART_NUMBER_LEN).c_str(),
           GetAt<int32_t>(record, sysinfo::PLATE_SIZE));
    // Requests of an earlier session will not be answered: the count of outstanding ones starts
    // afresh, or polling would never resume after a lost connection.
    m_timerHold = 0;
    // Comes before the calibration check, because it sets the identity that names the scanner's
    // calibration folder.
    CheckSysInfo();
    const std::wstring ini = CaskorIniFile();
    char mode[32] = {};
    IniReadString(L"SCANNER", L"SCANMODE", L"LIVE", ini.c_str(), mode, sizeof mode);
    const bool safe = std::strcmp(mode, "safe") == 0 || std::strcmp(mode, "SAFE") == 0;
    Device_SetRegister(REG_SAFE_SCAN, safe ? 1 : 0, false, nullptr);
    CheckIsLowerGainUnit();
    if (field(record, sysinfo::NICKNAME, sysinfo::NICKNAME_LEN) == "_exdemo_") {
        m_demo = true;
        dbgLog("demo scanner: no calibration check");
    } else {
        m_demo = false;
        // A missing key counts as 0 and the check is made; 1 or more leaves it out.
        if (GetPrivateProfileIntW(L"SCANNER", L"SKIPCHECKCALIBRATION", 0, ini.c_str()) < 1) {
            // A wait that the object's end or a cancelled reconnection cuts short, so the
            // destructor is not held up by this thread.
            WaitForStop(caskor::seam::scaledMs(500));
            // The status is not ssConnected yet at this point; this flag is what lets
            // DownloadCalibrationData ask the scanner all the same.
            bFirstCheckCalibration = true;
            const auto sync = PipelineHooks().SyncCalibrationData;
            if (sync && sync(true, false))
                fSetStatus(ssTransferring);
        }
    }
    fSetStatus(ssConnected);
    if (m_timers)
        m_timers->startTimerTick();
}

void TDentalScanner::announcement(const unsigned char* record)
{
    const int32_t size = GetInt32(record, 127);
    const int32_t kind = GetInt32(record, 126);
    if (size > RECEIVE_BUFFER_SIZE) {
        dbgLog("transfer of %d bytes refused: the receive buffer holds %d", size, RECEIVE_BUFFER_SIZE);
        return;
    }
    // From here on OnRead takes untagged packets as data, until the size is 0 again. A new
    // announcement during a transfer replaces it and fills the buffer from the start.
    m_transferSize = size;
    m_transferKind = kind;
    m_received = 0;
    if (kind == KIND_IMAGE) {
        // State 3 in a status record may have reported this scan already; then only the record is
        // read. Otherwise the announcement itself reports the start, and m_receivedImage keeps a
        // repeated announcement from reporting it twice.
        if (m_scanNoticed || m_receivedImage) {
            CheckSysInfo();
        } else {
            m_receivedImage = true;
            NotifyScanStarted();
        }
    } else {
        CheckSysInfo();
        if (kind == KIND_INDEX)
            m_listState = 1;
        // The value 1 makes didReceiveNotification show the working window through the ShowWorking
        // hook.
        if (kind == KIND_CALIBRATION)
            SndMessageCon(mcCALIBRATION_WAITING_MESSAGE, 1);
        dbgLog("recv start[%08X][%d]", static_cast<unsigned>(kind), size);
    }
    if (fGetStatus() != ssTransferring)
        fSetStatus(ssTransferring);
}

void TDentalScanner::completeTransfer()
{
    // From the status that says the transfer is done to the end of the image run, a host's read
    // of the final image waits: it never gets the previous image's size with the new pixels.
    std::unique_lock<std::recursive_mutex> imageRun(ImageRunMutex, std::defer_lock);
    if (m_transferKind == KIND_IMAGE)
        imageRun.lock();
    // Until the hand-over has ended, a host polling the status keeps seeing the transfer (see
    // GetScannerStatus); cleared before the image run's lock is released.
    struct HandOver {
        std::atomic<bool>& flag;
        ~HandOver() { flag = false; }
    } handOver{m_imageHandOver};
    m_imageHandOver = m_transferKind == KIND_IMAGE;
    m_receivedImage = false;
    // Not 0, so the watchdog starts afresh at each tick during a long hand-over, and below 2, so
    // OnRead drops no packet because of it.
    LockMissingCount = 1;
    TEventMessenger(ssNone, snProgressing, rsNone, rnNone);
    fSetStatus(ssConnected);
    const int32_t kind = m_transferKind;
    const int32_t size = m_transferSize;
    const int32_t received = m_received;
    dbgLog("recv done[%08X][%d/%d]", static_cast<unsigned>(kind), received, size);
    gReceivedBytes = size;
    const unsigned char* data = m_receive.get();
    // The data may begin with a CDb header of PACKET_SIZE bytes. Without the tag, the payload
    // starts at byte 0.
    const bool header = size >= 4 && GetInt32(data, 0) == TAG_CDb;
    const int32_t offset = header ? PACKET_SIZE : 0;

    switch (kind) {
    case KIND_SYSINFO:
        dbgLog("get esdSystemInformation");
        // A transfer too short for a whole record is ignored, so SysInfoRAM never holds a mixture
        // of two records from here.
        if (size - offset >= PACKET_SIZE) {
            {
                std::lock_guard<std::mutex> lock(SysInfoMutex);
                std::memcpy(SysInfoRAM, data + offset, PACKET_SIZE);
            }
            CheckSysInfo();
        }
        break;
    case KIND_CALIBRATION:
        if (TOnCalibration fn = OnCalibration.load()) {
            // The receiver gets the buffer from its start and not from the offset, because
            // TPacketCalibration begins with the header that holds the data length.
            bFirstCheckCalibration = false;
            dbgLog("received calibration data");
            fn(reinterpret_cast<TPacketCalibration*>(m_receive.get()));
        }
        break;
    case KIND_SCRATCH: {
        dbgLog("get scratch Info");
        std::lock_guard<std::mutex> lock(SysInfoMutex);
        // The first PACKET_SIZE bytes are skipped with or without a CDb tag. At most one packet's
        // worth is kept, and what did not arrive stays 0.
        std::memset(RecvSysInfoRAM, 0, PACKET_SIZE);
        if (size > PACKET_SIZE)
            std::memcpy(RecvSysInfoRAM, data + PACKET_SIZE, size_t(std::min(PACKET_SIZE, size - PACKET_SIZE)));
    }
        SndMessageCon(mcUpdateStep, 2);
        break;
    case KIND_INDEX: {
        dbgLog("received list");
        std::lock_guard<std::mutex> lock(ScannerInfoMutex);
        if (ScannerInfoList && ScannerInfoList[0].index) {
            // A shorter index is filled with zeros up to INDEX_BYTES, so no entries of an earlier
            // list remain behind it.
            const int32_t n = std::clamp(size - offset, 0, INDEX_BYTES);
            std::memcpy(ScannerInfoList[0].index, data + offset, size_t(n));
            std::memset(ScannerInfoList[0].index + n, 0, size_t(INDEX_BYTES - n));
        }
    }
        m_listState = 2;
        dbgLog("get ImageIndexlist done");
        break;
    case KIND_THUMBS:
        dbgLog("get Thumbs");
        break;
    case KIND_IMAGE: {
        TOnImage onImage = OnImage.load();
        if (!onImage) {
            dbgLog("OnImage or tempPacketRawImage is NULL");
        } else if (m_demo && m_scanCode < 0) {
            if (TOnDemoNumber fn = OnDemoNumber.load())
                fn(m_scanCode);
        } else {
            unsigned char record[PACKET_SIZE];
            CopySysInfo(record);
            m_imageSizeIP = GetAt<int32_t>(record, sysinfo::PLATE_SIZE);
            // Pixels have two bytes, and the integer division drops an incomplete last line. The
            // upper limit keeps the copy below within the raw buffer.
            const int32_t lines = (size - offset) / 2 / IMAGE_WIDTH;
            if (lines < 1 || lines > RAW_BUFFER_LINES) {
                dbgLog("image of %d lines refused (1 to %d)", lines, RAW_BUFFER_LINES);
            } else {
                dbgLog("received image");
                unsigned char* h = m_rawPacket.header;
                std::memset(h, 0, PACKET_SIZE);
                // Words 0 to 3 are width, height, sample ticks and resolution, which ReceiveImage
                // reads back through the packet's accessors. The resolution is 35 for an HD scan
                // and 64 for SD.
                SetInt32(h, 0, IMAGE_WIDTH);
                SetInt32(h, 1, lines);
                SetInt32(h, 2, 40);
                SetInt32(h, 3, m_resolution ? 35 : 64);
                char identity[51] = {};
                GetPN_UDI(identity, reinterpret_cast<const char*>(record + sysinfo::PART_NUMBER),
                          GetAt<int32_t>(record, sysinfo::PRODUCTION_DAY));
                // Copies at most 50 bytes; the memset above has already put down the NUL at which
                // identity() stops.
                std::memcpy(h + 16, identity, strnlen(identity, 50));
                std::memcpy(m_rawPacket.pixels.get(), data + offset, size_t(lines) * IMAGE_LINE_BYTES);
                onImage(&m_rawPacket);
            }
        }
        // Cleared for a refused image too, so that the next scan is reported again.
        m_scanNoticed = false;
        break;
    }
    default:
        break;
    }

    // Set to 0 only after the hand-over: the receivers read m_receive in place, and a thread
    // waiting in DownloadData2 takes 0 as leave to ask for the next transfer.
    m_transferSize = 0;
    releaseTimerHold(1);
    LockMissingCount = 0;
}

void TDentalScanner::CheckSysInfo()
{
    // Ends the longer silence allowed at the start of a scan. If this record brings state 3 as
    // news, NotifyScanStarted below sets it again.
    MissingInitvalue = 0;
    unsigned char r[PACKET_SIZE];
    CopySysInfo(r);

    // Turns the plate code into an index for IPList: -1 gives 0 and 0 to 5 give 1 to 6. Anything
    // else becomes 0, such as code 6, whose 7 is out of range.
    int plate = GetAt<int32_t>(r, sysinfo::PLATE_SIZE) + 1;
    if (plate < 0 || plate > 6)
        plate = 0;
    const int res = GetAt<int32_t>(r, sysinfo::RESOLUTION) != 0 ? 1 : 0;
    if (plate != m_plateSize || res != m_resolution) {
        m_plateSize = plate;
        m_resolution = res;
        TEventMessenger(ssNone, snChangeIPRes, rsNone, rnNone);
    }

    const std::string partNumber = field(r, sysinfo::PART_NUMBER, sysinfo::PART_NUMBER_LEN);
    bool newPart = Identity().empty(); // after a disconnection the same scanner names itself again
    {
        std::lock_guard<std::mutex> lock(ScannerInfoMutex);
        if (SCANNER_INFO_ENTRY* e = ScannerInfoList) {
            copyText(e->name, sizeof e->name, field(r, sysinfo::NICKNAME, sysinfo::NICKNAME_LEN));
            if (partNumber != field(reinterpret_cast<const unsigned char*>(e->partNumber), 0, sizeof e->partNumber)) {
                copyText(e->partNumber, sizeof e->partNumber, partNumber);
                newPart = true;
            }
            e->ip = GetAt<int32_t>(r, sysinfo::IP);
            e->value468 = GetAt<int32_t>(r, sysinfo::LIST_VALUE);
            e->leftPeak = GetAt<int32_t>(r, sysinfo::LEFT_PEAK);
            e->rightPeak = GetAt<int32_t>(r, sysinfo::RIGHT_PEAK);
            e->rotation = GetAt<int32_t>(r, sysinfo::ROTATION);
            e->plateTag = GetAt<int64_t>(r, sysinfo::PLATE_TAG);
        }
    }
    if (newPart) {
        // Done after ScannerInfoMutex is released, as setIdentity takes m_textMutex and the two
        // locks are not nested here.
        char identity[51] = {};
        GetPN_UDI(identity, partNumber.c_str(), GetAt<int32_t>(r, sysinfo::PRODUCTION_DAY));
        setIdentity(identity);
    }

    m_blocking = GetAt<int32_t>(r, sysinfo::BLOCKING) != 0;
    SndMessageCon(mcCheckSysInfo, 0);
    // Decides whether OnTickTimer may poll. With r[129] at 0, a value of 75 in r[128] allows it
    // and 76 does not, while 0xFF there allows it again.
    m_poll = (r[129] == 0 || r[131] == 0xFF) && (r[128] == 0xFF || r[128] < 76);

    const int32_t state = GetAt<int32_t>(r, sysinfo::STATE);
    // The scanner repeats its state in each record; only a change is acted on, or each poll during
    // a scan would report a new start.
    if (state == m_lastState)
        return;
    switch (state) {
    case 1:
        if (fGetStatus() == ssSleeping)
            fSetStatus(ssConnected);
        break;
    case 2:
        NotifyScannerSleep();
        break;
    case 3:
        m_scanNoticed = true;
        m_scanHeaderFlag = 0;
        NotifyScanStarted();
        break;
    case 6:
        m_error = 1;
        TEventMessenger(ssNone, snScannerError, rsNone, rnNone);
        // Returns from here so that m_error stays 1; the next different state sets it back to 0.
        m_lastState = 6;
        return;
    default:
        break;
    }
    m_error = 0;
    m_lastState = state;
}

void TDentalScanner::NotifyScanStarted()
{
    unsigned char r[PACKET_SIZE];
    CopySysInfo(r);
    int32_t code = GetAt<int32_t>(r, sysinfo::PLATE_SIZE);
    m_scanCode = code;
    const char* mode = m_resolution ? "HD" : "SD";
    if (m_demo && code < 0) {
        // A demo scanner's negative codes stand in for plate sizes: -5 and below give 4, -1 to -4
        // give 2. The result goes into the shared record and the local copy, so later readers get
        // a usable size, while m_scanCode keeps the original.
        code = code < -4 ? 4 : 2;
        {
            std::lock_guard<std::mutex> lock(SysInfoMutex);
            SetAt<int32_t>(SysInfoRAM, sysinfo::PLATE_SIZE, code);
        }
        SetAt<int32_t>(r, sysinfo::PLATE_SIZE, code);
        dbgLog("__demo scan start SysInfo[%s][%d]", mode, code);
    } else {
        dbgLog("__normal scan start SysInfo[%s][%s][%d]", mode, IPList[std::clamp(m_plateSize.load(), 0, 6)], code);
        fSetProgress(0);
    }
    m_scanSD = m_resolution ? 0 : 1;
    m_scanPlateCode = m_plateSize.load();
    int lines = m_scanLines, headerFlag = 0;
    const char* logText = nullptr;
    // When no line count can be had from the size, the values of the earlier scan stay as they
    // are.
    if (ImageLinesFromSize(m_transferSize, lines, headerFlag, logText)) {
        m_scanLines = lines;
        m_scanHeaderFlag = headerFlag;
        if (logText)
            dbgLog("%s", logText);
    }
    // Whole days only; the fraction for the time of day is dropped.
    m_scanDate = static_cast<uint64_t>(std::floor(LocalDayCount()));

    const int64_t tag = GetAt<int64_t>(r, sysinfo::PLATE_TAG);
    m_imageTag = tag;
    {
        // Copied at the start of the scan, so a record that arrives later with another patient
        // does not change whose image this is.
        std::lock_guard<std::mutex> lock(m_textMutex);
        std::memcpy(m_imagePatient, r + sysinfo::PATIENT, sizeof m_imagePatient);
    }
    dbgLog("imageUID:%08X%08X ", static_cast<unsigned>(uint64_t(tag) >> 32), static_cast<unsigned>(tag & 0xFFFFFFFF));
    dbgLog("patientID:[%s]", field(r, sysinfo::PATIENT, sysinfo::PATIENT_LEN).c_str());
    if (auto clear = PipelineHooks().ClearRawImage)
        clear();

    TEventMessenger(ssNone, snNone, rsNone, rnImage);
    sleepMs(50);
    TEventMessenger(ssNone, snScanStarted, rsNone, rnNone);
    if (fGetStatus() != ssTransferring)
        fSetStatus(ssTransferring);
    // Both are needed: MissingCount covers the silence that begins now, and MissingInitvalue is
    // what OnRead restores after each packet.
    MissingInitvalue = -15;
    MissingCount = -15;
}

void TDentalScanner::NotifyScannerSleep()
{
    if (fGetStatus() == ssSleeping)
        return;
    fSetStatus(ssSleeping);
    dbgLog("Scanner is sleeped");
}

// ---- timers

void TDentalScanner::OnTickTimer()
{
    if (m_uploading)
        return; // the timer keeps running: the next tick polls
    // One poll at a time: the timer stops before the request, and the reply starts it again, so
    // slow replies do not let polls pile up. If no poll is sent here, it stays stopped until
    // something else starts it, such as the next plain status record.
    if (m_timers)
        m_timers->stopTimerTick();
    if (fGetStatus() == ssConnected && !bRPMMonitoring && m_poll)
        DownloadData2(KIND_SYSINFO, 0);
}

void TDentalScanner::OnMissingTimer()
{
    const EConnectionType type = m_type;
    if (type == ctNone)
        return;
    const EScannerStatus status = fGetStatus();
    // In N-to-N mode silence counts only from ssConnected upwards; the other types are watched
    // from ssWaiting on.
    if ((type == ctNtoN && status < ssConnected) || status < ssWaiting)
        return;
    if (LockMissingCount != 0)
        MissingCount = MissingInitvalue.load();
    // The value before the increment is compared: with a start of 0 and a limit of 30, the ticks
    // that find 0 to 29 return and the 31st ends the connection.
    const int taken = MissingCount++;
    if (taken < m_watchdogLimit)
        return;

    dbgLog("MissingCount out");
    MissingCount = MissingInitvalue.load();
    if (m_timers)
        m_timers->stopTimerMissing();
    std::string lost;
    if (type == ct1to1 || type == ctNtoN) {
        auto net = Net();
        // Read first, because closing the session and replacing the transport below would lose it,
        // and the reconnection needs it.
        lost = net ? net->SessionHost() : std::string();
        {
            std::lock_guard<std::mutex> lock(m_textMutex);
            m_lostHost = lost.substr(0, 99);
        }
        dbgLog("LAN connected but connection may be lost\n");
        // Makes fGetStatus answer ssNone, so a thread waiting in DownloadData2 for the broken
        // transfer leaves its loop.
        fSetConnectionType(ctNone);
        m_parsing = false;
        fSetProgress(0);
        TEventMessenger(ssNone, snProgressing, rsNone, rnNone);
        m_transferSize = 0;
        dropQueuedRequests("connection lost");
        if (net)
            net->SetGreetingFlag();
        // Let go before ResetNetDevice: retireNet waits until nobody else holds the transport, and
        // this pointer would keep it there for its full ten seconds.
        net.reset();
        if (m_desk)
            m_desk->CloseSession(false, true);
        ResetNetDevice();
        dbgLog("ethernet connection lost or device freezing:%s", lost.c_str());
    } else if (type == ctUSB) {
        dbgLog("USB connection lost or device freezing");
        if (m_usb)
            m_usb->DoClose();
    }
    startSonar(LostHost());
    fSetStatus(ssDisconnected);
    // Ten ticks are added to the allowance before the watchdog can act again; with a start value
    // of 0 the count begins at -10.
    MissingCount = MissingInitvalue - 10;
}

// ---- reconnection

bool TDentalScanner::WaitForStop(int ms)
{
    std::unique_lock<std::mutex> lock(m_stopMutex);
    // True when a stop or cancel ended the wait, false when the full time passed. The test runs
    // before sleeping too, so a stop made earlier is not missed.
    return m_stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping || m_sonarCancel; });
}

void TDentalScanner::startSonar(const std::string& host)
{
    // The earlier thread has to be joined first: assigning to a std::thread that is still joinable
    // ends the program.
    stopSonar();
    m_sonar = std::thread([this, host] { SonarRunThread(host); });
}

void TDentalScanner::stopSonar()
{
    // Joins the reconnection thread, so it must not be called on that thread.
    if (!m_sonar.joinable())
        return;
    {
        // Set under the mutex so that WaitForStop cannot miss it between its test and its sleep.
        // It is cleared only after the join; earlier, the thread might not see it.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_sonarCancel = true;
    }
    m_stopCv.notify_all();
    m_sonar.join();
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_sonarCancel = false;
}

void TDentalScanner::SonarRunThread(std::string host)
{
    dbgLog("SonarRunThread\n");
    TSonar own;
    TSonar* sonar = Sonar.load();
    (sonar ? sonar : &own)->ReConnectAfterTimeOut(*this, host);
    {
        // A reconnection that was broken off raises no alert, and neither does one after which the
        // status is above ssWaiting.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        if (m_stopping || m_sonarCancel)
            return;
    }
    if (fGetStatus() > ssWaiting)
        return;
    showAlertOnMain("Connection is closed", "Your hardware is not responding. \nPlease check the power and cable "
                                            "connections and restart the software.");
}

void TDentalScanner::ReopenOnMain()
{
    // m_alive goes away with this object, so work still queued on the main loop after its end
    // finds nothing to lock and does not touch it.
    std::weak_ptr<int> alive = m_alive;
    postToMain([this, alive] {
        if (alive.lock())
            OpenScanner(ctNone);
    });
}

// ---- small operations

int64_t TDentalScanner::GetScannerUID() const
{
    return m_desk ? m_desk->CurrentTag() : 0;
}

std::string TDentalScanner::GetImagePatientID() const
{
    std::lock_guard<std::mutex> lock(m_textMutex);
    return std::string(m_imagePatient, strnlen(m_imagePatient, sizeof m_imagePatient));
}

void TDentalScanner::CaskDisconnect()
{
    SndMessageCon(mcCASK_DISCONNECT, 0);
}

void TDentalScanner::CheckIsLowerGainUnit()
{
    // No test is made: each reply to a greeting sets the flag.
    bLowerGainUnit = true;
}

int TDentalScanner::TempFunc(int)
{
    if (m_usb)
        m_usb->NotifyEndtoScanner();
    return 0;
}

std::string TDentalScanner::Identity() const
{
    std::lock_guard<std::mutex> lock(m_textMutex);
    return m_identity;
}

void TDentalScanner::setIdentity(const char* text)
{
    std::lock_guard<std::mutex> lock(m_textMutex);
    copyText(m_identity, sizeof m_identity, text ? text : "");
}

void TDentalScanner::StorePatient(const char* text, int length)
{
    std::lock_guard<std::mutex> lock(m_textMutex);
    // text needs no NUL, only length readable bytes, of which 64 at most are taken. A text that
    // fills the field leaves no NUL either, so readers limit the length or use a longer buffer,
    // like the 65 bytes in PrepareGreeting.
    std::memset(m_patient, 0, sizeof m_patient);
    if (text && length > 0)
        std::memcpy(m_patient, text, size_t(std::min(length, 64)));
}

std::string TDentalScanner::Patient() const
{
    std::lock_guard<std::mutex> lock(m_textMutex);
    return std::string(m_patient, strnlen(m_patient, sizeof m_patient));
}

void TDentalScanner::ResetParser()
{
    // Abandons a transfer that has only partly arrived. With a size of 0, the rest of its data
    // counts as unexpected packets and is not stored.
    m_parsing = false;
    m_transferSize = 0;
    dropQueuedRequests("parser reset");
}

std::string TDentalScanner::LostHost() const
{
    std::lock_guard<std::mutex> lock(m_textMutex);
    return m_lostHost;
}

ERFIDStatus TDentalScanner::RFIDReaderStatus() const
{
    return m_uids ? m_uids->GetRFIDReaderConnection() : rsNone;
}

void TDentalScanner::BroadcastSingle(int64_t tag, int mode, const std::string& host)
{
    if (m_uids)
        m_uids->broadcastSingle(tag, mode, host);
}

void TDentalScanner::CopyPatient(char out[64]) const
{
    std::lock_guard<std::mutex> lock(m_textMutex);
    std::memcpy(out, m_patient, sizeof m_patient);
}

void TDentalScanner::PrepareGreeting(unsigned char packet[512])
{
    char patient[65] = {};
    CopyPatient(patient);
    {
        std::lock_guard<std::mutex> lock(SysInfoMutex);
        // The greeting is made in the shared record and copied from it under one lock, so
        // controlPacket cannot replace the record in between.
        MakeGreeting(SysInfoRAM, patient, computername);
        std::memcpy(packet, SysInfoRAM, PACKET_SIZE);
    }
    // A new session: whatever transfer the old one left cannot continue.
    m_transferSize = 0;
    dropQueuedRequests("new session");
}

// ---- receive callbacks

void PullRawTag(uint16_t* pixels, int lines)
{
    if (!pixels)
        return;
    for (int i = 0; i + 1 < lines; ++i)
        std::memcpy(pixels + size_t(i) * IMAGE_WIDTH + 2, pixels + size_t(i + 1) * IMAGE_WIDTH + 2, 4 * sizeof(uint16_t));
}

void ReceiveImage(TPacketRawImage* image)
{
    if (!image || !image->pixels)
        return;
    unsigned char* h = image->header;
    int width = image->width(), height = image->height();
    // A width or height out of range is replaced by the full size and written back, so the header
    // agrees with the values used below.
    if (width < 1 || width > IMAGE_WIDTH)
        width = IMAGE_WIDTH;
    if (height < 1 || height > RAW_BUFFER_LINES)
        height = RAW_BUFFER_LINES;
    SetInt32(h, 0, width);
    SetInt32(h, 1, height);
    if (image->sampleTicks() != 40)
        SetInt32(h, 2, 40);
    if (image->resolution() == 0)
        SetInt32(h, 3, 35);
    const std::string identity = image->identity();

    // The raw-image tag over the last 56 bytes of the pixels.
    RAW_TAG tag{};
    std::memcpy(tag.signature, "QNTR", 4);
    std::memcpy(tag.text, identity.data(), std::min(identity.size(), sizeof tag.text - 1));
    // Computed in size_t, as the product could be too large for an int. An image smaller than the
    // tag gets none; in others the tag replaces the last pixels.
    const size_t bytes = size_t(width) * size_t(height) * 2;
    if (bytes >= sizeof tag)
        std::memcpy(reinterpret_cast<unsigned char*>(image->pixels.get()) + bytes - sizeof tag, &tag, sizeof tag);

    // The scanner's calibration folder; a name that could leave the working folder is not used.
    unsigned char record[PACKET_SIZE];
    CopySysInfo(record);
    std::string name;
    if (IsValidTag(&tag)) {
        name = identity;
    } else {
        const std::string partNumber = field(record, sysinfo::PART_NUMBER, sysinfo::PART_NUMBER_LEN);
        // For this part number the name stays empty, so the path is the working folder itself.
        if (partNumber != "CK11-00CH00-100200") {
            char udi[51] = {};
            GetPN_UDI(udi, partNumber.c_str(), GetAt<int32_t>(record, sysinfo::PRODUCTION_DAY));
            name = udi;
        }
    }
    std::string folder = workingFolder();
    if (!name.empty()) {
        if (IsSafeFolderName(name.c_str()))
            folder += name;
        else
            dbgLog("scanner identity not used as a folder name");
    }
    const TPipelineHooks hooks = PipelineHooks();
    if (hooks.SetPath)
        hooks.SetPath(folder.c_str());

    PullRawTag(image->pixels.get(), height);
    TDentalScanner* scanner = Scanner.load();
    // Read once, because the window may open or close during the run and the tests below have to
    // agree.
    const bool calibrationWindow = bBasicCalibrationWin;
    {
        // A host without the notifications polls the final image: it sees the new one only whole.
        std::lock_guard<std::recursive_mutex> run(ImageRunMutex);
        if (hooks.LoadRawImage)
            hooks.LoadRawImage(image->pixels.get(), width, height, image->sampleTicks(), image->resolution(),
                               scanner ? scanner->ImageSizeIP() : -1);

        char model[64], make[64];
        std::snprintf(model, sizeof model, "gain %d offset %d", GetAt<int32_t>(record, sysinfo::PMT_GAIN),
                      adcOffset(GetAt<int32_t>(record, sysinfo::ADC_OFFSET)));
        // Temperatures are stored in 1/256 degree: 6528 gives 25.5. The degree sign's literal ends
        // before the C, because C is a hexadecimal digit and would be read as part of the \xA1
        // escape.
        std::snprintf(make, sizeof make, "Quintar Temp M %.1f/F %.1f/L %.1f \xA1" "C",
                      GetAt<uint16_t>(record, sysinfo::TEMP_MAIN) / 256.0,
                      GetAt<uint16_t>(record, sysinfo::TEMP_FRONT) / 256.0,
                      GetAt<uint16_t>(record, sysinfo::TEMP_LASER) / 256.0);
        if (hooks.SetRawTexts)
            hooks.SetRawTexts(model, make);
        if (!calibrationWindow && hooks.Run)
            hooks.Run();
    }

    // With the calibration window open, the raw image is loaded but not run. The window gets its
    // own notification, and no snPreprocessed event goes out.
    if (calibrationWindow)
        plat::NotificationCenter::defaultCenter().post(kBasicCalMsg, {{msgEventNameCal[meScannerNotify], std::string("Preprocessed")}});
    else if (hooks.Run)
        TEventMessenger(ssNone, snPreprocessed, rsNone, rnNone);
    else
        dbgLog("no image pipeline: the image is not processed");

    switch (scanner ? scanner->fGetConnectionType() : ctNone) {
    case ct1to1:
        dbgLog("1to1 keep connection");
        break;
    case ctNtoN:
        // Still inside completeTransfer on the parsing thread. The desk can greet the next scanner
        // from here, and a reply that comes in on another thread waits at m_parseMutex until this
        // parse has ended.
        if (TSessionDesk* desk = scanner->Desk())
            desk->CloseSession(true, false);
        break;
    case ctUSB:
        dbgLog("USB keep connection");
        break;
    default:
        break;
    }
}

void ReceiveDemoNumber(int) {}

// Fills the sonar entry of ModuleReceiveFunctions with a receiver that does nothing.
void ReceiveSonar(int32_t, const char*, const unsigned char*) {}
