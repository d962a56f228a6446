/*
 * Upgrades a control box on a worker thread while the host polls for state, progress and log text.
 * One thread object is used in turn for the connection and the upload, and each is joined before
 * it is replaced or the object goes away. The workers and the host meet in two places: status_,
 * reached through guarded access, and the box with its cached version, under boxMutex. Both
 * workers open a StopScope on stopRequest, which is how unselectDev ends their waits. The box link
 * reports back through the ProgressFeedback methods, which write into the same status.
 */
#include "session/vhc/upgrader.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>

#include "core/errcode.h"
#include "core/errcodes.h"
#include "utils/ownedThread.h"
#include "utils/strings.h"
#include "utils/fileUtils.h"

// Records the caller's file, function and line, and writes to both the host's upgrade log and the
// log file. Plain VLOG lines reach the log file only.
#define ULOG(sev, msg) printLogEvent(::vexil::sev, (msg), __FILE__, __func__, __LINE__)

namespace vexil::session::vhc {

namespace {

constexpr int kRestartMs = 10000;
// The wait is cut into 50 steps of 200 ms, each of which moves the progress and notices a stop.
constexpr int kRestartStepMs = 200;
constexpr int kReconnectTries = 5;
constexpr int kVersionTries = 5;
// Share of the transfer and of the restart wait in the whole upgrade.
constexpr double kTransferUnits = 1.2;
// Has to equal kTransferUnits plus kRestartMs in seconds, 1.2 + 10; otherwise the restart wait no
// longer ends at progress 1.
constexpr double kTotalUnits = 11.2;

long long nowMs()
{
    using namespace std::chrono;
    // The steady clock keeps measured durations right when the system time is changed.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string exceptionText(const std::exception& e)
{
    const std::string what = e.what() ? e.what() : "";
    return what.empty() ? std::string("Exception occurred.") : "Exception occurred: " + what;
}

// Control characters of host input shown as '?' in the log.
std::string plain(const std::string& text)
{
    // The cast to unsigned matters where char is signed: bytes from 0x80 up would be negative
    // there and be replaced as well.
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

// A version the box really reported.
bool isVersion(const std::string& v) { return !v.empty() && v != "(error)"; }

} // namespace

Upgrader::Upgrader(const std::string& address, const std::string&) : thread(std::make_unique<utils::OwnedThread>())
{
    // A bad address starts no thread, so the state stays at CONNECT_FAILED and uploadFile keeps
    // refusing.
    if (!address.empty() && url.parse(address) != 0) {
        {
            // The inner block ends this write access before ULOG opens its own on the same status.
            auto w = status_.writeable();
            w->state = CONNECT_FAILED;
            w->errCode = VEXIL_INVALID_PARAMETER_VALUE;
        }
        ULOG(LS_ERR, "Invalid ethernet ip address: " + plain(address));
        return;
    }
    thread->start([this] { initSession(); });
}

// The workers use this object through a captured pointer, so they must be joined before any member
// is destroyed.
Upgrader::~Upgrader() { unselectDev(); }

int Upgrader::sessionId() const { return 20; }

const char* Upgrader::reprcFileTag() const { return ""; }

bool Upgrader::isReprcType() const { return false; }

short Upgrader::getD(int, double* out)
{
    if (out)
        *out = 0;
    return VEXIL_OK;
}

Upgrader::Status Upgrader::status() const { return status_.getValueCopy(); }

void Upgrader::setState(int state) { status_.writeable()->state = state; }

void Upgrader::setProgress(double progress) { status_.writeable()->progress = progress; }

void Upgrader::setErrCode(short code) { status_.writeable()->errCode = code; }

void Upgrader::setBox(std::shared_ptr<Box> b)
{
    std::shared_ptr<Box> old;
    {
        std::lock_guard<std::mutex> lock(boxMutex);
        old.swap(box);
        box = std::move(b);
        // Cached so that getS can answer tag 120 without talking to the box. Box and version
        // change under one lock, so a reader sees a matching pair.
        boxVersion = box ? box->getVersion() : std::string();
    }
    // The old box (and its USB stream) goes outside the lock.
}

std::shared_ptr<Box> Upgrader::currentBox() const
{
    // The caller gets a shared copy, which keeps the box alive even if setBox replaces it
    // meanwhile.
    std::lock_guard<std::mutex> lock(boxMutex);
    return box;
}

void Upgrader::noteVersion(const std::string& v)
{
    std::lock_guard<std::mutex> lock(boxMutex);
    boxVersion = v;
}

void Upgrader::printLogEvent(LogSeverity sev, const std::string& message, const char* file, const char* func,
                             int line)
{
    {
        auto w = status_.writeable();
        w->log += sev == LS_ERR ? "+ ERROR: " : "+ ";
        w->log += message;
        w->log += "\n";
    }
    LogFile::printMsg(sev, func, file, line, "%s", message.c_str());
}

// ---- feedback of the box link

void Upgrader::setStatusInitStream()
{
    setState(CONNECTING);
    ULOG(LS_INFO, "USB init");
}

void Upgrader::setStatusInitOpen() { ULOG(LS_INFO, "USB open"); }

void Upgrader::setStatusInitGetSensorInfo() { ULOG(LS_INFO, "Get sensor info"); }

void Upgrader::setStatusInitDone()
{
    setState(CONNECTED);
    ULOG(LS_INFO, "Init done");
}

// Scales the transfer to its share of the whole: a fraction of 0.5 gives 0.5 * 1.2 / 11.2, about
// 0.054, and a finished transfer about 0.107, shown as 11 percent.
void Upgrader::setUploadProgress(double fraction) { setProgress(fraction * kTransferUnits / kTotalUnits); }

// ---- host

short Upgrader::getDeviceStatus(short* out)
{
    // One read access covers the whole answer, so state, percent and code belong to the same
    // moment.
    utils::Readable<Status> r(status_);
    if (out) {
        int percent = 0;
        if (r->progress >= 1.0)
            percent = 100;
        else if (r->progress > 0.0)
            percent = static_cast<int>(r->progress * 100.0 + 0.5);
        *out = static_cast<short>(r->state * 256 + percent);
    }
    // A code left by a failed connection try stays hidden unless the state itself is a failed one,
    // so a later success is still reported as OK.
    return r->state == CONNECT_FAILED || r->state == FAILED ? r->errCode : static_cast<short>(VEXIL_OK);
}

short Upgrader::getS(int tag, wchar_t* dst, int count)
{
    // Keeps exceptions from crossing to the host. The null buffer case relies on it: deliver
    // throws and the call ends with the internal error code.
    try {
        std::string text;
        if (tag == 120) {
            std::lock_guard<std::mutex> lock(boxMutex);
            if (!box)
                return VEXIL_VALUE_NOT_AVAILABLE;
            text = boxVersion;
        } else if (tag == 500) {
            text.clear();
        } else if (tag != 50201) {
            return VEXIL_VALUE_NOT_AVAILABLE;
        }
        auto deliver = [dst, count](const std::string& t) -> bool {
            if (!dst)
                throw std::invalid_argument("Null buffer.");
            // One place is kept for the terminator, so a count of 10 holds at most 9 characters.
            // With a count of 0 or less nothing is written and the text counts as cut.
            const bool fits = count > 0 && t.size() <= static_cast<std::size_t>(count - 1);
            if (count == 1)
                dst[0] = L'\0';
            else if (count > 1)
                utils::convAnsiToWide(t.c_str(), dst, static_cast<unsigned long>(count), 0);
            return fits;
        };
        if (tag != 50201)
            return deliver(text) ? VEXIL_OK : VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
        // Delivery and clearing share one write access, so a line a worker adds in between cannot
        // be lost. A cut text leaves the log whole, and the host can ask again with a larger
        // buffer.
        auto w = status_.writeable();
        if (!deliver(w->log))
            return VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
        w->log.clear();
        return VEXIL_OK;
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "%s", exceptionText(e).c_str());
    } catch (...) {
        VLOG(LS_ERR, "Exception occurred.");
    }
    return VEXIL_INTERNAL_ERROR;
}

short Upgrader::unselectDev()
{
    // The request must come before the join, which would otherwise last as long as the worker's
    // remaining waits.
    stopRequest.request();
    thread->join();
    return VEXIL_OK;
}

short Upgrader::uploadFile(const char* file, int)
{
    const int state = status_.getValueCopy().state;
    if (state != CONNECTED) {
        ULOG(LS_ERR, "Cannot start uploading, incorrect state: " + std::to_string(state));
        return VEXIL_BAD_MODE;
    }
    // The state alone does not prove that a box is stored, since setStatusInitDone also sets
    // CONNECTED.
    if (!currentBox()) {
        ULOG(LS_ERR, "Cannot start uploading, no connection to control box, state: " + std::to_string(state));
        return VEXIL_BAD_MODE;
    }
    if (!file)
        return VEXIL_INVALID_PARAMETER_VALUE;
    // Kept as a member because the worker reads it after this call has returned, when the host's
    // text may be gone.
    fileName = file;
    thread->join();
    // A new thread object: an OwnedThread starts once. State 9 before the call returns, so that the
    // host's next poll never sees 7 again.
    setState(UPLOADING);
    thread = std::make_unique<utils::OwnedThread>();
    thread->start([this] { uploadFileThread(); });
    return VEXIL_OK;
}

// ---- threads

std::shared_ptr<Box> Upgrader::makeConnectedBox(const std::string& host)
{
    if (!host.empty())
        return nullptr;
    // The box gets a shared pointer that does not own this object; with a normal deleter, the last
    // release would delete the Upgrader.
    const Sptr<ProgressFeedback> self(static_cast<ProgressFeedback*>(this), null_deleter());
    auto usb = std::make_shared<LibUsbBox>(self);
    short rc = usb->connect();
    if (rc == VEXIL_OK) {
        ULOG(LS_INFO, "Connected to USB controlbox (which is currently running sw >= 2.6.3)");
        return usb;
    }
    // The older link is tried only when the first finds no device and a CDC box is seen; other
    // failures end the attempt. The code stored below is that of the last link tried.
    if (rc == VEXIL_SENSOR_NOT_PRESENT && usb->isCdcBoxPresent()) {
        usb.reset();
        ULOG(LS_INFO, "Found USB controlbox (which is currently running sw < 2.6.3)");
        auto cdc = std::make_shared<CdcUsbBox>(self);
        rc = cdc->connect();
        if (rc == VEXIL_OK) {
            ULOG(LS_INFO, "Connected to USB controlbox");
            return cdc;
        }
    }
    VLOG(LS_NOTE, "Failed to connect USB control box, err: %s.", errStr(rc));
    setErrCode(rc);
    return nullptr;
}

void Upgrader::initSession()
{
    vexil::vhc::StopScope scope(stopRequest);
    try {
        {
            auto w = status_.writeable();
            w->state = CONNECTING;
            w->errCode = VEXIL_OK;
        }
        std::shared_ptr<Box> b = makeConnectedBox(std::string());
        if (b) {
            // The version is asked first because setBox caches what getVersion returns. The box is
            // stored before the state is set below.
            b->askBoxSwVersion();
            setBox(b);
        }
        setState(b ? CONNECTED : CONNECT_FAILED);
    } catch (const std::exception& e) {
        ULOG(LS_ERR, exceptionText(e));
        auto w = status_.writeable();
        w->state = CONNECT_FAILED;
        // Keeps a more specific code that was set before the exception.
        if (w->errCode == VEXIL_OK)
            w->errCode = VEXIL_INTERNAL_ERROR;
    }
}

void Upgrader::uploadFileThread()
{
    vexil::vhc::StopScope scope(stopRequest);
    int outcome = FAILED;
    try {
        outcome = runUpload();
    } catch (const std::exception& e) {
        ULOG(LS_ERR, exceptionText(e));
        outcome = FAILED;
    }
    // Code and state are set under one access, so the host cannot see FAILED while the code is
    // still OK.
    auto w = status_.writeable();
    if (outcome == FAILED && w->errCode == VEXIL_OK)
        w->errCode = VEXIL_INTERNAL_ERROR;
    w->state = outcome;
}

int Upgrader::runUpload()
{
    vexil::utils::RegularFileStream in(fileName);
    if (!in) {
        ULOG(LS_ERR, "Failed to open file: " + plain(fileName));
        setErrCode(VEXIL_FILE_OPEN_ERROR);
        return FAILED;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // tellg gives -1 on failure, which must not reach the allocation below as a size.
    if (size < 0 || !in) {
        ULOG(LS_ERR, "Failed to determine input file size of input file: " + plain(fileName));
        setErrCode(VEXIL_FILE_READ_ERROR);
        return FAILED;
    }
    if (size == 0) {
        ULOG(LS_ERR, "Given input file is empty.");
        setErrCode(VEXIL_FILE_READ_ERROR);
        return FAILED;
    }
    std::string firmware(static_cast<std::size_t>(size), '\0');
    // A short read counts as a failure, so the box is not sent an image with a zero-filled tail.
    if (!in.read(&firmware[0], size)) {
        ULOG(LS_ERR, "Failed to determine input file size of input file: " + plain(fileName));
        setErrCode(VEXIL_FILE_READ_ERROR);
        return FAILED;
    }
    setProgress(0.0);
    const long long t0 = nowMs();

    short rc;
    {
        // The transfer is not cut by a stop: its reads keep their own limits.
        vexil::vhc::StopRequest never;
        vexil::vhc::StopScope unstoppable(never);
        rc = currentBox()->updateBoxSw(firmware);
    }
    if (rc != VEXIL_OK) {
        ULOG(LS_ERR, std::string("Failed to update, err: ") + errStr(rc));
        // A transfer that broke off on the link (a wrong or missing acknowledgement, an end never
        // confirmed) keeps its communication code; a refused upload is a failed one.
        setErrCode(currentBox()->uploadCommFault() ? VEXIL_SENSOR_COMM_ERROR : VEXIL_SENSOR_UPLOAD_FAILED);
        return FAILED;
    }
    ULOG(LS_INFO, "Dallow firmware upgraded, time: " + std::to_string(nowMs() - t0) + " ms.");
    ULOG(LS_INFO, "Waiting for control box to reboot...");

    // The restart ends the old link, so the box is dropped first. Until the reconnection, tag 120
    // reports no value.
    setBox(nullptr);
    for (int waited = kRestartStepMs; waited <= kRestartMs; waited += kRestartStepMs) {
        if (!vexil::vhc::sleepMs(kRestartStepMs)) {
            VLOG(LS_NOTE, "Upgrade stopped while the control box restarts.");
            setErrCode(VEXIL_SENSOR_COMM_ERROR);
            return FAILED;
        }
        // The first step gives (200 + 1200) / 11200 = 0.125 and the last gives 1. The host
        // therefore sees 100 percent before the reconnection and must wait for the state to learn
        // the outcome.
        setProgress((waited + kTransferUnits * 1000.0) / (kTotalUnits * 1000.0));
    }

    std::shared_ptr<Box> b;
    // Up to five tries with a second after each failed one; a stop during that pause ends the loop
    // early.
    for (int attempt = 0; attempt < kReconnectTries && !b; ++attempt) {
        b = makeConnectedBox(std::string());
        if (!b && !vexil::vhc::sleepMs(1000))
            break;
    }
    if (!b) {
        ULOG(LS_ERR, "Failed to reconnect to control box after upload.");
        // makeConnectedBox normally leaves the reason of its last failure; the general code only
        // fills in when there is none.
        if (status_.getValueCopy().errCode == VEXIL_OK)
            setErrCode(VEXIL_SENSOR_CONNECT_ERROR);
        return FAILED;
    }
    setBox(b);

    std::string v;
    // The link is closed and reopened between questions, with 500 ms in between. A stop also
    // leaves the loop, so the answer is checked again below.
    for (int attempt = 0; attempt < kVersionTries; ++attempt) {
        v = b->askBoxSwVersion();
        if (isVersion(v) || vexil::vhc::stopRequested())
            break;
        b->close();
        if (!vexil::vhc::sleepMs(500))
            break;
        b->connect();
    }
    if (!isVersion(v)) {
        // Clears the cached version so that the host does not get an error text as a version.
        noteVersion(std::string());
        ULOG(LS_ERR, "Failed to get control box sw version after reboot.");
        setErrCode(VEXIL_SENSOR_COMM_ERROR);
        return FAILED;
    }
    noteVersion(v);
    // Only the link is closed. The box object stays stored, so tag 120 goes on answering with the
    // version noted above.
    b->close();
    ULOG(LS_INFO, "Upgrade OK, new control box sw-version: " + v);
    return DONE;
}

} // namespace vexil::session::vhc
