/*
 * Carries the line protocol over USB bulk transfers, all made by one worker thread. A caller
 * leaves its buffer and length in the Reader or Writer, wakes the Worker and normally waits on a
 * condition variable; run then sends at most one write chunk, serves at most one read and
 * publishes the count or error. init comes before open, which finds the box, claims its interface,
 * starts the worker and checks the link with a handshake. A vanished device only sets mDeviceGone;
 * close joins the worker before the handle goes. The last functions turn codes, descriptors and
 * raw bytes into text.
 */
#include "vhc/VhcStreamLibUsb.h"

#include "platform/usb/usbBackend.h"
#include "utils/ownedThread.h"
#include "vhc/vhcSleep.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace vexil::vhc {

namespace {

// The steady clock keeps deadlines unaffected when the system time is set.
long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits on cv until done() holds: in short steps while the calling thread has a stop request (so
// that onStop runs once it is raised), else without limit.
template <typename Done, typename OnStop>
void waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Done done, OnStop onStop)
{
    // onStop runs at most once, and the wait goes on after it until done() holds. Returning at the
    // stop request instead would hand the caller its buffer back while the worker may still be
    // filling it.
    bool stopSeen = false;
    while (!done()) {
        if (currentStopRequest()) {
            cv.wait_for(lock, std::chrono::milliseconds(20));
            if (!stopSeen && stopRequested()) {
                stopSeen = true;
                onStop();
            }
        } else {
            cv.wait(lock);
        }
    }
}

} // namespace

// ---- Worker

Worker::Worker() = default;

Worker::~Worker() { stop(); }

// Starts body on a new thread; -1 if one is running or the thread cannot be started. body is
// captured by reference and must outlive the thread. mRunning is not cleared when the thread ends
// but when the body calls leave().
int Worker::execute(Runnable& body)
{
    std::unique_ptr<utils::OwnedThread> previous;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mRunning)
            return -1;
        // Set before the thread exists, so that a second execute arriving meanwhile is refused.
        mRunning = true;
        mHasWork = false;
        mStopped = false;
        previous = std::move(mThread);
    }
    // A thread that has called leave() may still be finishing. It is joined before the new one
    // starts, or its last steps could abort requests made to the new run; the join happens outside
    // the lock so that the flags stay readable meanwhile.
    if (previous)
        previous->join();
    previous.reset();
    auto thread = std::make_unique<utils::OwnedThread>();
    try {
        thread->start([&body] { body.run(); });
    } catch (...) {
        std::lock_guard<std::mutex> lock(mMutex);
        // Taken back, since no body will run to call leave(), and later calls to execute would
        // otherwise be refused for good.
        mRunning = false;
        return -1;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mThread = std::move(thread);
    return 0;
}

void Worker::wakeup() { setHasWork(); }

// The flag stays up until it is consumed, so a wake-up sent before the worker waits is not lost.
// Several wake-ups may merge into one, which is why run() looks at both the writer and the reader
// each time.
void Worker::setHasWork()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHasWork = true;
    }
    mHasWorkCv.notify_one();
}

bool Worker::blockUntilHasWork()
{
    std::unique_lock<std::mutex> lock(mMutex);
    mHasWorkCv.wait(lock, [this] { return mHasWork; });
    mHasWork = false;
    return true;
}

bool Worker::isStopped() const { return getValue(mStopped); }

bool Worker::isRunning() const { return getValue(mRunning); }

// Asks the body to end and waits until it has. Raising mHasWork as well gets a worker out of
// blockUntilHasWork, whose condition does not look at mStopped. If the body has already left, only
// the join remains.
void Worker::stop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mThread)
            return;
        if (mRunning) {
            mStopped = true;
            mHasWork = true;
        }
    }
    mHasWorkCv.notify_all();
    join();
}

void Worker::join()
{
    // The pointer is fetched under the lock but joined without it: the body needs mMutex for
    // isStopped() and leave(), and would never finish if the joiner held it.
    utils::OwnedThread* t = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        t = mThread.get();
    }
    if (t)
        t->join();
}

// For the body to call when it takes no more work. From then on isRunning() is false and execute
// accepts a new body, although the old thread may still be running.
void Worker::leave() { setValue(mRunning, false); }

bool Worker::operator==(const Worker& other) const
{
    if (this == &other)
        return true;
    // Two workers are equal when these two flags match; mRunning and the thread are not compared.
    // Each flag is read under a lock of its own, so the four reads are no single snapshot.
    const bool hasWork = getValue(mHasWork);
    const bool stopped = getValue(mStopped);
    return hasWork == other.getValue(other.mHasWork) && stopped == other.getValue(other.mStopped);
}

// The flag comes by reference so that it is read here, under the lock; by value it would be read
// at the call, before the lock is taken.
bool Worker::getValue(const bool& flag) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return flag;
}

void Worker::setValue(bool& flag, bool value)
{
    std::lock_guard<std::mutex> lock(mMutex);
    flag = value;
}

// ---- Writer

int VhcStreamLibUsb::Writer::handOver(const char* data, unsigned length, Stoppable& worker)
{
    // The caller holds mMutex. Only the pointer is stored, so the data must stay valid and
    // unchanged until mBusy falls.
    if (mRemaining != 0 || mBusy)
        return STREAMERR_BUSY_DATA;
    // Checked under mMutex, while run() calls leave() before abort(). A request accepted here
    // before leave() is therefore ended by that abort, and one that comes later is refused, so no
    // caller is left waiting for a worker that has gone.
    if (!mStream.mWorker.isRunning())
        return STREAMERR_COND_FAILED;
    mBusy = true;
    mData = data;
    mRemaining = length;
    mTotal = 0;
    mErr = 0;
    worker.wakeup();
    return 0;
}

int VhcStreamLibUsb::Writer::writeNonBlock(const char* data, unsigned length, Stoppable& worker)
{
    if (length == 0 || !data)
        return STREAMERR_INVALID_ARG;
    // executeWrite holds the mutex during a chunk's transfers, so a call at that time gets
    // STREAMERR_BUSY_LOCK; one that comes between two chunks gets the lock and then
    // STREAMERR_BUSY_DATA from handOver.
    std::unique_lock<std::mutex> lock(mMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return STREAMERR_BUSY_LOCK;
    return handOver(data, length, worker);
}

int VhcStreamLibUsb::Writer::waitDone(std::unique_lock<std::mutex>& lock, unsigned timeoutMs)
{
    waitWhileConditionIs(mDone, lock, mBusy, true, timeoutMs);
    if (mBusy)
        return mErr ? mErr : STREAMERR_COND_FAILED;
    // An error wins over the count: if the first chunk went out and the second failed, the caller
    // gets the code and not the bytes sent.
    return mErr ? mErr : static_cast<int>(mTotal);
}

int VhcStreamLibUsb::Writer::writeAndBlock(const char* data, unsigned length, Stoppable& worker, unsigned timeoutMs)
{
    if (length == 0 || !data)
        return STREAMERR_INVALID_ARG;
    std::unique_lock<std::mutex> lock(mMutex);
    // Another caller's write goes first; the worker ends it within its chunk time.
    mDone.wait(lock, [this] { return !mBusy && mRemaining == 0; });
    // The lock has been held since the wait ended, so handOver cannot find the writer busy here;
    // what can still fail is a worker that no longer runs.
    const int rc = handOver(data, length, worker);
    if (rc != 0)
        return rc;
    return waitDone(lock, timeoutMs);
}

// Sends at most one chunk and returns true while more is left, so that run() can serve a reader in
// between. Data of two and a half chunks takes three passes if each sends its full share: true,
// true, then false.
bool VhcStreamLibUsb::Writer::executeWrite(Stoppable& worker)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mBusy) {
        mDone.notify_all();
        return false;
    }
    if (!mData || mRemaining == 0) {
        mBusy = false;
        mErr = STREAMERR_INTERNAL_ERROR;
        mDone.notify_all();
        return false;
    }
    const unsigned chunk = std::min(mRemaining, WRITE_CHUNK);
    unsigned sent = 0;
    // The limit holds for this chunk alone; the next pass sets a new one.
    const long long deadline = nowMs() + WRITE_CHUNK_MS;
    for (;;) {
        if (worker.isStopped()) {
            mErr = STREAMERR_COND_FAILED;
            break;
        }
        const long long left = deadline - nowMs();
        if (left <= 0) {
            mErr = STREAMERR_TIMEOUT;
            break;
        }
        int t = 0;
        // The bulk call serves both directions and takes a non-const pointer; an OUT transfer only
        // reads from it.
        auto* p = reinterpret_cast<unsigned char*>(const_cast<char*>(mData + sent));
        // Cut into slices so that a stop is noticed between two of them rather than at the chunk's
        // deadline.
        const int rc = mStream.bulk(EP_OUT, p, static_cast<int>(chunk - sent), &t,
                                    static_cast<unsigned>(std::min<long long>(left, SLICE_MS)));
        // Counted before rc is looked at, because a transfer that timed out may have moved some
        // bytes, and sending these again would double them at the box.
        if (t > 0)
            sent += std::min(static_cast<unsigned>(t), chunk - sent);
        // A successful transfer ends the pass even if it was short; the rest goes out in the next
        // pass. A chunk sent in full counts as done whatever rc says.
        if (rc == 0 || sent >= chunk)
            break;
        if (rc == usb::ERROR_TIMEOUT)
            continue;
        mErr = rc;
        break;
    }
    mTotal += sent;
    mData += sent;
    mRemaining -= sent;
    // An error also drops the unsent rest, so the next write starts with its own data.
    if (mRemaining == 0 || mErr != 0) {
        mData = nullptr;
        mRemaining = 0;
        mBusy = false;
        mDone.notify_all();
        return false;
    }
    return true;
}

int VhcStreamLibUsb::Writer::flush(unsigned timeoutMs)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // With nothing pending the answer is 0 even if the last write failed; getErr() still has that
    // error. While a write is pending, the result is its byte count or error.
    if (!mBusy)
        return 0;
    return waitDone(lock, timeoutMs);
}

int VhcStreamLibUsb::Writer::getErr() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mErr;
}

void VhcStreamLibUsb::Writer::abort(int err)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Only a pending write is given the error; the result of a finished one stays for its caller
    // to fetch. Waiters are woken in both cases.
    if (mBusy || mRemaining != 0) {
        mErr = err;
        mBusy = false;
        mData = nullptr;
        mRemaining = 0;
    }
    mDone.notify_all();
}

// ---- Reader

int VhcStreamLibUsb::Reader::readAndBlock(char* buffer, unsigned length, unsigned timeoutMs, Stoppable& worker)
{
    if (length == 0 || !buffer)
        return STREAMERR_INVALID_ARG;
    std::unique_lock<std::mutex> lock(mMutex);
    // A second reader is turned away at once, while writeAndBlock lets a second writer wait its
    // turn.
    if (mBusy)
        return STREAMERR_BUSY_DATA;
    if (!mStream.mWorker.isRunning())
        return STREAMERR_COND_FAILED;
    mBusy = true;
    mData = buffer;
    // A read that brings no bytes thus leaves an empty C string in the buffer.
    buffer[0] = 0;
    mRemaining = length;
    mReceived = 0;
    mErr = 0;
    mTimeoutMs = timeoutMs;
    mCancel = false;
    // The worker is woken without the lock, so that it does not wait for it behind this caller.
    lock.unlock();
    worker.wakeup();
    lock.lock();
    // On a stop request the caller only sets mCancel and keeps waiting; the worker sees it between
    // two slices and ends the read, with READ_STOPPED if no byte had come.
    waitFor(mDone, lock, [this] { return !mBusy; }, [this] { mCancel = true; });
    return mErr ? mErr : static_cast<int>(mReceived);
}

// Serves the one pending read from start to end and returns false in every case, as no part of a
// read is left for a later pass. While it runs, run() cannot send the next write chunk.
bool VhcStreamLibUsb::Reader::executeRead(Stoppable& worker)
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mBusy)
        return false;
    if (!mData || mRemaining == 0) {
        mBusy = false;
        mErr = STREAMERR_INTERNAL_ERROR;
        mDone.notify_all();
        return false;
    }
    // The transfer runs without the lock, so that a second reader gets its answer at once and the
    // waiting caller can ask to cancel.
    char* const data = mData;
    // mBusy stays true while the lock is released, so no other reader can replace the buffer or
    // these values during the transfer.
    const unsigned length = mRemaining;
    const unsigned timeoutMs = mTimeoutMs;
    lock.unlock();

    unsigned received = 0;
    int err = 0;
    long long deadline = timeoutMs ? nowMs() + timeoutMs : 0; // of the current transfer
    for (;;) {
        if (worker.isStopped() || mCancel) {
            // Bytes already received are delivered as a normal result, and the stop is then left
            // for the caller to notice.
            if (received == 0)
                err = worker.isStopped() ? STREAMERR_COND_FAILED : READ_STOPPED;
            break;
        }
        unsigned slice = SLICE_MS;
        if (deadline) {
            const long long left = deadline - nowMs();
            if (left <= 0) {
                // A time-out after some bytes ends the read with them.
                if (received == 0)
                    err = usb::ERROR_TIMEOUT;
                break;
            }
            slice = static_cast<unsigned>(std::min<long long>(left, SLICE_MS));
        }
        int t = 0;
        const int rc = mStream.bulk(EP_IN, reinterpret_cast<unsigned char*>(data + received),
                                    static_cast<int>(length - received), &t, slice);
        // Added up even when the slice timed out, so that the next slice continues behind these
        // bytes instead of overwriting them.
        if (t > 0)
            received += std::min(static_cast<unsigned>(t), length - received);
        if (rc == usb::ERROR_TIMEOUT)
            continue; // the slice ended, the transfer goes on until its own time-out
        if (rc != 0) {
            // Unlike a time-out, this error is reported even if bytes had come before it.
            err = rc;
            break;
        }
        // A short packet ends the box's message.
        if (t <= 0 || t % static_cast<int>(PACKET) != 0 || length - received < PACKET || worker.isStopped())
            break;
        // Whole packets came and another one still fits, so the message may go on and gets a full
        // time-out again. If a buffer of four packets receives two and then nothing, the read
        // waits timeoutMs once more and returns the two; with timeoutMs 0 it goes on waiting.
        deadline = timeoutMs ? nowMs() + timeoutMs : 0;
    }

    lock.lock();
    mReceived = received;
    mErr = err;
    mBusy = false;
    mData = nullptr;
    mRemaining = 0;
    // Woken after the unlock, the caller finds the lock free rather than waiting for it once more.
    lock.unlock();
    mDone.notify_all();
    return false;
}

int VhcStreamLibUsb::Reader::getErr() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mErr;
}

void VhcStreamLibUsb::Reader::abort(int err)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mBusy) {
        mErr = err;
        mBusy = false;
        mData = nullptr;
        mRemaining = 0;
    }
    mDone.notify_all();
}

// ---- VhcStreamLibUsb

VhcStreamLibUsb::VhcStreamLibUsb() : mBackend(usb::backend()), mReader(*this), mWriter(*this) {}

VhcStreamLibUsb::~VhcStreamLibUsb()
{
    // The handle has to be closed before the backend exits, and exit is called only if init
    // succeeded.
    close();
    if (mInitDone)
        mBackend->exit();
}

int VhcStreamLibUsb::init(int)
{
    if (mInitDone)
        return 0;
    if (mBackend->init() != 0)
        return -1;
    // Set only on success, so a failed init may be tried again while a repeated one does nothing.
    mInitDone = true;
    return 0;
}

VidPid VhcStreamLibUsb::getVidPidNew() { return VidPid{0x1E3B, 0x0D95}; }

VidPid VhcStreamLibUsb::getVidPidOld() { return VidPid{0x1E3B, 0x0D94}; }

int VhcStreamLibUsb::open(int)
{
    if (isOpen())
        return 0;
    // The worker and handle of a device that went away go first; the box is looked for afresh.
    if (mDeviceGone)
        close();
    if (mWorker.isRunning())
        return STREAMERR_OPEN_STILL_RUNNING;
    std::vector<usb::UsbDeviceEntry> list;
    if (mBackend->listDevices(list) <= 0 || list.empty())
        return STREAMERR_OPEN_NO_DEVICES;
    // Only the first device with this new id pair is considered; getVidPidOld plays no part in the
    // search.
    mVidPid = getVidPidNew();
    mDevice.reset();
    mHandle.reset();
    for (const usb::UsbDeviceEntry& e : list) {
        if (e.vendor == mVidPid.vid && e.product == mVidPid.pid) {
            mDevice = e.device;
            break;
        }
    }
    list.clear();
    // From here on each failure goes through close(), which undoes the steps taken so far and
    // copes with a missing handle or worker.
    if (!mDevice) {
        close();
        return STREAMERR_OPEN_NO_DALLOW;
    }
    if (mBackend->open(mDevice, mHandle) != 0 || !mHandle) {
        close();
        return STREAMERR_OPEN_DEV_FAILED;
    }
    if (mBackend->claimInterface(*mHandle, 0) != 0) {
        close();
        return STREAMERR_OPEN_CLAIM_FAILED;
    }
    // Started last, because the worker uses mHandle without a lock; the handle must be ready
    // before it starts and stay until it is joined.
    if (mWorker.execute(*this) != 0) {
        close();
        return STREAMERR_THREAD_RUNNING;
    }
    sleepMs(1000);
    const int rc = handShake(500);
    if (rc != 0)
        close();
    return rc;
}

// Asks for the status up to four times, a second apart, and returns 0 at the first fitting answer.
// A false result from the pause ends the tries early, and the failures so far decide the code.
int VhcStreamLibUsb::handShake(unsigned timeoutMs)
{
    bool writeFailed = false;
    bool readFailed = false;
    bool invalidReply = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0 && !sleepMs(1000))
            break;
        static const char cmd[] = "GET_STS\r";
        // sizeof counts the closing zero byte, so 8 bytes go out, the carriage return included.
        if (write(cmd, sizeof cmd - 1) != static_cast<int>(sizeof cmd - 1)) {
            writeFailed = true;
            continue;
        }
        std::string reply(32, '\0');
        if (read(reply, timeoutMs) < 0) {
            readFailed = true;
            continue;
        }
        // The command has an underscore and the expected answer a hyphen, so a mere echo of the
        // command is not taken for a reply. An empty read also counts as an invalid reply.
        if (reply.find("GET-STS") != std::string::npos)
            return 0;
        invalidReply = true;
    }
    // The try that got furthest decides: one failed write followed by three failed reads gives the
    // READ_FAIL code, and a single wrong answer outranks both.
    if (invalidReply)
        return STREAMERR_OPEN_CONNECT_INV_REPLY;
    if (readFailed)
        return STREAMERR_OPEN_CONNECT_READ_FAIL;
    if (writeFailed)
        return STREAMERR_OPEN_CONNECT_WRITE_FAIL;
    return STREAMERR_INTERNAL_ERROR;
}

void VhcStreamLibUsb::run()
{
    while (!mWorker.isStopped()) {
        mWorker.blockUntilHasWork();
        if (mWorker.isStopped())
            break;
        // The writer goes first, so a command waiting along with a read is on its way before the
        // read blocks the loop.
        bool more = mWriter.executeWrite(mWorker);
        if (mWorker.isStopped())
            break;
        // executeRead stands left of the || on purpose: the other way round, a write with chunks
        // left would skip the reader.
        more = mReader.executeRead(mWorker) || more;
        // The wake-up for this write has been consumed, so without a new one its remaining chunks
        // would lie until some other request came.
        if (more)
            mWorker.setHasWork();
    }
    // Callers still waiting get their answer; new ones see that no worker runs.
    mWorker.leave();
    mReader.abort(STREAMERR_COND_FAILED);
    mWriter.abort(STREAMERR_COND_FAILED);
}

void VhcStreamLibUsb::stop() { mWorker.stop(); }

// May be called repeatedly and on a stream that never opened. The worker is joined first because
// its transfers use the handle, and the interface is released while the handle is still open.
int VhcStreamLibUsb::close()
{
    stop();
    if (mHandle) {
        mBackend->releaseInterface(*mHandle, 0);
        mBackend->close(mHandle);
        mHandle.reset();
    }
    mDevice.reset();
    mDeviceGone = false;
    return 0;
}

// Turns false as soon as a transfer finds the device gone, although the worker and the handle
// remain until close().
bool VhcStreamLibUsb::isOpen() { return mWorker.isRunning() && !mDeviceGone; }

int VhcStreamLibUsb::bulk(unsigned char endpoint, unsigned char* data, int length, int* transferred, unsigned timeoutMs)
{
    *transferred = 0;
    if (!mHandle)
        return usb::ERROR_NO_DEVICE;
    const int rc = mBackend->bulkTransfer(*mHandle, endpoint, data, length, transferred, timeoutMs);
    // Remembered until close(), so that the next open() clears up and searches again.
    if (rc == usb::ERROR_NO_DEVICE)
        mDeviceGone = true;
    return rc;
}

int VhcStreamLibUsb::read(char* buffer, unsigned length, unsigned timeoutMs)
{
    if (!buffer || length == 0)
        return STREAMERR_INVALID_ARG;
    if (stopRequested())
        return READ_STOPPED;
    // Rounded down to whole packets, because a full packet arriving in a smaller remaining space
    // would overflow the transfer. A request for two packets and 10 bytes reads at most two
    // packets.
    if (length >= PACKET)
        return mReader.readAndBlock(buffer, length - length % PACKET, timeoutMs, mWorker);
    // The box answers in whole packets: take one and keep what was asked for.
    char scratch[PACKET];
    // The local buffer must outlive the transfer, and does, as readAndBlock returns only after the
    // worker has let go of it.
    const int n = mReader.readAndBlock(scratch, PACKET, timeoutMs, mWorker);
    if (n <= 0)
        return n;
    // If 20 bytes arrive and 8 were asked for, the other 12 are dropped and not kept for the next
    // read.
    const unsigned k = std::min(static_cast<unsigned>(n), length);
    std::memcpy(buffer, scratch, k);
    return static_cast<int>(k);
}

int VhcStreamLibUsb::read(std::string& text, unsigned timeoutMs)
{
    if (text.empty())
        return STREAMERR_INVALID_ARG;
    // The size of text is the most that is read, and afterwards it shrinks to what came: a text of
    // 32 with a 10-byte answer ends with size 10, and an error leaves it empty.
    const int n = read(&text[0], static_cast<unsigned>(text.size()), timeoutMs);
    if (n < 0)
        text.clear();
    else
        text.resize(static_cast<size_t>(n));
    return n;
}

int VhcStreamLibUsb::write(const char* data, unsigned length)
{
    return mWriter.writeAndBlock(data, length, mWorker, 0);
}

int VhcStreamLibUsb::write(const std::string& text)
{
    // An empty text gives STREAMERR_INVALID_ARG, not 0.
    return write(text.data(), static_cast<unsigned>(text.size()));
}

// Returns without waiting for the transfer, so data must stay valid until the write has ended;
// flush() or getError(1) tells the outcome.
int VhcStreamLibUsb::writeAsync(const char* data, unsigned length)
{
    return mWriter.writeNonBlock(data, length, mWorker);
}

int VhcStreamLibUsb::flush(int) { return mWriter.flush(0); }

// Holds the result of the latest accepted request in that direction, because each new one resets
// it to 0.
int VhcStreamLibUsb::getError(int which) { return which ? mWriter.getErr() : mReader.getErr(); }

std::string VhcStreamLibUsb::errStr(Err code) { return errStr(static_cast<int>(code)); }

std::string VhcStreamLibUsb::errStr(int code)
{
    const char* name = nullptr;
    switch (code) {
    case STREAMERR_OK: name = "OK"; break;
    case STREAMERR_OPEN_NO_DEVICES: name = "OPEN_NO_DEVICES"; break;
    case STREAMERR_OPEN_NO_DALLOW: name = "OPEN_NO_DALLOW"; break;
    case STREAMERR_OPEN_DEV_FAILED: name = "OPEN_DEV_FAILED"; break;
    case STREAMERR_OPEN_CLAIM_FAILED: name = "OPEN_CLAIM_FAILED"; break;
    case STREAMERR_OPEN_STILL_RUNNING: name = "OPEN_STILL_RUNNING"; break;
    case STREAMERR_OPEN_CONNECT_WRITE_FAIL: name = "OPEN_CONNECT_WRITE_FAIL"; break;
    case STREAMERR_OPEN_CONNECT_READ_FAIL: name = "OPEN_CONNECT_READ_FAIL"; break;
    case STREAMERR_OPEN_CONNECT_INV_REPLY: name = "OPEN_CONNECT_INV_REPLY"; break;
    case STREAMERR_THREAD_RUNNING: name = "THREAD_RUNNING"; break;
    case STREAMERR_TIMEOUT_INITIAL: name = "TIMEOUT_INITIAL"; break;
    case STREAMERR_TIMEOUT: name = "TIMEOUT"; break;
    case STREAMERR_COND_FAILED: name = "COND_FAILED"; break;
    case STREAMERR_BUSY_LOCK: name = "BUSY_LOCK"; break;
    case STREAMERR_BUSY_DATA: name = "BUSY_DATA"; break;
    case STREAMERR_INVALID_ARG: name = "INVALID_ARG"; break;
    case STREAMERR_INTERNAL_ERROR: name = "INTERNAL_ERROR"; break;
    // The backend's codes carry their number in the text and return directly; the stream's own
    // names get theirs in the last line, where a code found in neither group becomes its number
    // and "unknown".
    case usb::ERROR_IO: return "-1: USB_ERROR_IO";
    case usb::ERROR_INVALID_PARAM: return "-2: USB_ERROR_INVALID_PARAM";
    case usb::ERROR_ACCESS: return "-3: USB_ERROR_ACCESS";
    case usb::ERROR_NO_DEVICE: return "-4: USB_ERROR_NO_DEVICE";
    case usb::ERROR_NOT_FOUND: return "-5: USB_ERROR_NOT_FOUND";
    case usb::ERROR_BUSY: return "-6: USB_ERROR_BUSY";
    case usb::ERROR_TIMEOUT: return "-7: USB_ERROR_TIMEOUT";
    case usb::ERROR_OVERFLOW: return "-8: USB_ERROR_OVERFLOW";
    case usb::ERROR_PIPE: return "-9: USB_ERROR_PIPE";
    case usb::ERROR_INTERRUPTED: return "-10: USB_ERROR_INTERRUPTED";
    case usb::ERROR_NO_MEM: return "-11: USB_ERROR_NO_MEM";
    case usb::ERROR_NOT_SUPPORTED: return "-12: USB_ERROR_NOT_SUPPORTED";
    case usb::ERROR_OTHER: return "-99: USB_ERROR_OTHER";
    default: break;
    }
    return std::to_string(code) + ": " + (name ? name : "unknown");
}

std::string VhcStreamLibUsb::getErrors() const
{
    return "rxErr: " + errStr(mReader.getErr()) + ", txErr: " + errStr(mWriter.getErr());
}

std::vector<VidPid> VhcStreamLibUsb::getAvailableVidPids() const
{
    // Lists every attached device, not only boxes, with one entry per device even if ids repeat;
    // empty if the listing fails.
    std::vector<VidPid> out;
    std::vector<usb::UsbDeviceEntry> list;
    if (mBackend->listDevices(list) <= 0)
        return out;
    for (const usb::UsbDeviceEntry& e : list)
        out.push_back(VidPid{e.vendor, e.product});
    return out;
}

std::string VhcStreamLibUsb::getConfig(const std::shared_ptr<usb::UsbDevice>& device) const
{
    usb::UsbConfigSummary s;
    const int rc = mBackend->configSummary(device, s);
    std::ostringstream out;
    out << "Number of possible configurations: " << s.numConfigurations << "\n"
        << "Device Class: " << s.deviceClass << "\n"
        << "VendorID: " << s.vendor << "\n"
        << "ProductID: " << s.product << "\n";
    // The lines above are written even when the summary failed; the error then takes the place of
    // the interface list.
    if (rc != 0) {
        out << "get_config() err: " << rc;
        return out.str();
    }
    for (const auto& alts : s.interfaces) {
        for (const usb::UsbAltSettingInfo& a : alts) {
            out << "Interface Number: " << a.interfaceNumber << " | "
                << "Number of endpoints: " << a.endpoints.size() << "\n";
            for (size_t k = 0; k < a.endpoints.size(); ++k) {
                const usb::UsbEndpointInfo& ep = a.endpoints[k];
                // Bit 7 of the address is the direction and the low four bits the number: 0x81
                // prints as IN1 with address 129, 0x02 as OUT2 with address 2.
                out << k << " : Endpoint: " << ((ep.address & 0x80) ? " IN" : "OUT") << (ep.address & 15) << " | "
                    << "EP Address: " << static_cast<int>(ep.address) << " | "
                    << "Max PaketSize: " << ep.maxPacketSize << "\n";
            }
        }
    }
    return out.str();
}

std::string VhcStreamLibUsb::getCurrentConfig() const
{
    // mDevice is set only from a successful search in open() until close(), so at other times the
    // text is empty.
    if (!mDevice)
        return std::string();
    return getConfig(mDevice);
}

std::string VhcStreamLibUsb::getAllConfigs() const
{
    std::vector<usb::UsbDeviceEntry> list;
    if (mBackend->listDevices(list) <= 0 || list.empty())
        return "Failed to libusb_get_device_list() or 0 devices.";
    std::string out;
    for (size_t i = 0; i < list.size(); ++i)
        out += "=== Device[" + std::to_string(i) + "] ==================\n" + getConfig(list[i].device) + "\n";
    return out;
}

// Host and port have no meaning for USB. The stream still needs init and open before use.
Sptr<VhcStream> StreamFactoryUsb::makeStream(const char*, int) { return Sptr<VhcStream>(new VhcStreamLibUsb()); }

std::string getPrintableString(const unsigned char* data, unsigned length)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    if (!data)
        return out;
    for (unsigned i = 0; i < length; ++i) {
        const unsigned char c = data[i];
        const bool plain = c >= 0x20 && c <= 0x7E;
        // The text is kept to 80 characters and an escape is never cut: after 79 plain characters
        // a carriage return would need 4 more, so the text ends at 79. Nothing after the first
        // byte that does not fit is tried.
        if (out.size() + (plain ? 1 : 4) > 80)
            break;
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '<';
            // The two halves of the byte become hex digits, so "GET_STS" and a carriage return
            // read GET_STS<0D>. A plain '<' in the data is not escaped.
            out += hex[c >> 4];
            out += hex[c & 15];
            out += '>';
        }
    }
    return out;
}

std::string getPrintableString(const char* data, unsigned length)
{
    // Read as unsigned, a byte such as 0xE9 gives <E9>; as a signed char it would be negative, and
    // so would the index into the digits.
    return getPrintableString(reinterpret_cast<const unsigned char*>(data), length);
}

std::string getPrintableString(const std::string& data)
{
    return getPrintableString(data.data(), static_cast<unsigned>(data.size()));
}

} // namespace vexil::vhc
