/*
 * Runs one panel capture at a time on its own thread. The owner calls initialize, setImgSize and
 * startGrab in that order, then watches the state or the ready flag. The thread repeatedly asks
 * threadGetGrabOrders what to fetch, downloads into a slot of the frame stack and finishes that
 * slot, until an order or an error ends the grab. Both sides meet in m_frames and m_state under
 * the state mutex, which is not recursive: helpers such as isGrabbing and threadEnd lock it
 * themselves and must be called without it.
 */
#include "sensor/quarn/grabber.h"

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "core/logBase.h"
#include "core/vexiliniClass.h"
#include "imgt/imageUtils.h"
#include "imgt/io/io.h"
#include "sensor/quarn/offsetFrame.h"
#include "sensor/quarn/quarnCom.h"
#include "sensor/quarn/stopRequest.h"
#include "utils/imageSave.h"

#include <boost/thread/thread.hpp>

#include <chrono>
#include <filesystem>
#include <thread>
#include <system_error>

namespace vexil::sensor::quarn {

using framestack::ItemPtr;
using Image = framestack::Image;

namespace {

// A list download needs one slot for each of up to frameOffsetCnt dark frames and one for the
// exposed frame, so this must be at least frameOffsetCnt + 1. The defaults fit exactly: 2 + 1 = 3.
const ini::IniItemSec<int> FRAME_BUF_CAP{"QUARN", "frameBufCap", 3};
const ini::IniItemSec<int> FRAME_OFFSET_CNT{"QUARN", "frameOffsetCnt", 2};
const ini::IniItemSec<bool> FRAME_EXP_GREEDY{"QUARN", "frameExpGreedy", true};
const ini::IniItemSec<char*> DUMP_FILE_FRAMES{"QUARN", "dumpFileFrames", ""};
const ini::IniItemSec<bool> DO_SAVE_FINAL_OFFSET{"QUARN", "doSaveFinalOffset", false};

constexpr int DUMP_PREFIX_MAX = 1000; // 999 characters
// Serves both as the pause between polls that bring no new frame and as the pause before a failed
// status enquiry is repeated.
constexpr int POLL_DELAY_MS = 500;
constexpr int INIT_JOIN_MS = 2000;
constexpr int START_JOIN_MS = 1000;

// Waits until done() holds, looking every millisecond, at most ms; done()'s last answer.
template <typename F>
bool pauseUntil(F done, int ms)
{
    // A steady clock keeps the limit right even if the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The table is indexed by GrabOrders::Operation and must keep the order of that enum; UNSET and
// values outside 1 to 6 give "?".
const char* operationName(int op)
{
    static const char* const names[] = {"?",        "GET_SINGLE",  "GET_LAST",     "GET_LIST",
                                        "STOP_HAVE_ALL", "STOP_BY_ERR", "STOP_BY_ABORT"};
    return op >= 1 && op <= 6 ? names[op] : "?";
}

// saveImg writes through a temporary, so a failed dump leaves no partial image under the name.
void dumpFrame(const Image& img, const std::string& path)
{
    if (imgt::io::saveImg(img, path) == imgt::io::Ok)
        VLOG(LS_INFO, "Saved: %s", path.c_str());
    else
        VLOG(LS_NOTE, "Save failed: %s", path.c_str());
}

} // namespace

std::string Grabber::GrabOrders::toStr() const
{
    std::string s = std::string("Operation: ") + operationName(operation) + ", frames: ";
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i)
            s += ", ";
        s += std::to_string(frames[i]);
    }
    return s;
}

Grabber::Grabber(QuarnCom& link) : m_frames(new FrameStack()), m_link(link) {}

// Defined here because the header only forward-declares boost::thread, and the owning pointer
// needs the complete type to delete it. Both locks are released before the join, since the thread
// takes the state mutex to record its end.
Grabber::~Grabber()
{
    {
        Lock control(m_controlMutex);
        Lock state(m_stateMutex);
        if (m_state == GRABBER_GRABBING)
            m_state = GRABBER_ABORTING;
    }
    if (!m_thread)
        return;
    m_thread->interrupt();
    if (!joinThread(INIT_JOIN_MS)) {
        // Every wait of the thread is bounded; it must not outlive the object it works on.
        VLOG(LS_FATAL, "Grab thread did not end in time, waiting for it.");
        m_thread->join();
    }
}

bool Grabber::joinThread(int ms)
{
    // Having nothing to join counts as success, whether no thread was created or it was joined
    // before. After a timeout the thread stays joinable, so a later call can try again.
    if (!m_thread || !m_thread->joinable())
        return true;
    // The thread raises the flag as its last step, so the join after it returns at once.
    if (!pauseUntil([this] { return m_threadDone.load(); }, ms))
        return false;
    m_thread->join();
    return true;
}

bool Grabber::isGrabbing() const
{
    Lock state(m_stateMutex);
    return m_state == GRABBER_GRABBING;
}

// ---- control

void Grabber::initialize()
{
    Lock control(m_controlMutex);
    {
        Lock state(m_stateMutex);
        // The thread's loops go on as long as isGrabbing() holds, so a running grab has to leave
        // that state before the join.
        m_state = m_state == GRABBER_GRABBING ? GRABBER_ABORTING : GRABBER_INITIALIZING;
    }
    if (m_thread)
        m_thread->interrupt();
    // On a timeout nothing below runs: the stack the thread may still write to is left alone, and
    // m_thread is kept for the next attempt.
    if (!joinThread(INIT_JOIN_MS))
        throw VH_EXCEPTION("Failed to (re-)init thread.");
    m_thread.reset();
    const int cap = VexilIni::getItem(FRAME_BUF_CAP);
    const int offsetCnt = VexilIni::getItem(FRAME_OFFSET_CNT);
    Lock state(m_stateMutex);
    // Taken over only here, so a changed setting needs another initialize(). The state turns idle
    // last and under the same lock, so nobody sees an idle grabber with the old stack.
    m_offsetFrameCnt = offsetCnt;
    m_frames->reset();
    m_frames->capasity(cap);
    m_frameExpReady = false;
    m_state = GRABBER_IDLE;
}

void Grabber::setImgSize(const imgt::Size& size)
{
    Lock control(m_controlMutex);
    Lock state(m_stateMutex);
    // Slots are reallocated only while no grab can be using them; after a finished grab,
    // initialize() has to come first.
    if (m_state != GRABBER_IDLE)
        throw VH_EXCEPTION("State must be idle when changing image size! state: %d.", static_cast<int>(m_state));
    m_frames->frameSize(size, PIXEL_SIZE_MM);
    VLOG(LS_INFO, "Quarn frames (%d) allocated => %d x %d.", m_frames->capasity(), size.w, size.h);
}

short Grabber::startGrab(framestack::BufferType type)
{
    Lock control(m_controlMutex);
    GrabberState before;
    {
        Lock state(m_stateMutex);
        // A grab that was done or failed can be started again directly, but a stopped one has to
        // go through initialize().
        if (m_state != GRABBER_IDLE && m_state != GRABBER_DONE && m_state != GRABBER_FAILED) {
            VLOG(LS_ERR, "Grabber state must be idle (and initialized) when starting it, state: %d.",
                 static_cast<int>(m_state));
            return VEXIL_OPERATION_FAILED;
        }
        before = m_state;
        m_frames->bufferType(type);
        // Set before the thread exists: threadLoop does not set it, and its first isGrabbing()
        // would otherwise end the grab as stopped.
        m_state = GRABBER_GRABBING;
    }
    try {
        // A thread that has just reported its final state may still be on its way out, so it is
        // joined before its pointer is replaced.
        if (!joinThread(START_JOIN_MS))
            throw VH_EXCEPTION("Failed to (re-)init thread.");
        // Cleared before the thread starts. Done afterwards, this could wipe out the mark of a
        // thread that has already ended, and the next joinThread would time out.
        m_threadDone = false;
        m_thread.reset(new boost::thread([this] { threadMain(); }));
    } catch (...) {
        // No thread runs: do not report a running grab.
        Lock state(m_stateMutex);
        m_state = before;
        throw;
    }
    VLOG(LS_INFO, "Grabbing started.");
    return VEXIL_OK;
}

void Grabber::stopGrab() { requestEnd(GRABBER_STOPPING); }

void Grabber::abortGrab() { requestEnd(GRABBER_ABORTING); }

void Grabber::requestEnd(GrabberState next)
{
    Lock control(m_controlMutex);
    Lock state(m_stateMutex);
    // Only the first request counts: an abort after a stop finds GRABBER_STOPPING and changes
    // nothing. The state changes before the interrupt, so a wait or transfer cut short finds
    // isGrabbing() false and is not taken for a failure.
    if (m_state == GRABBER_GRABBING) {
        m_state = next;
        if (m_thread)
            m_thread->interrupt();
    }
}

// ---- getters

GrabberState Grabber::getState() const
{
    Lock state(m_stateMutex);
    return m_state;
}

// Reads state and code under one lock so that they belong together; two separate calls could
// straddle the end of the grab.
GrabberState Grabber::getState(short& err) const
{
    Lock state(m_stateMutex);
    err = m_err;
    return m_state;
}

bool Grabber::isFrameExpReady() const
{
    Lock state(m_stateMutex);
    return m_frameExpReady;
}

bool Grabber::isDoneOnEnableLow() const
{
    Lock state(m_stateMutex);
    return m_doneOnEnableLow;
}

void Grabber::setIsDoneOnEnableLow(bool v)
{
    Lock state(m_stateMutex);
    m_doneOnEnableLow = v;
}

imgt::Size Grabber::getFrameSize() const
{
    Lock state(m_stateMutex);
    return m_frames->frameSize();
}

framestack::ConstItemPtr Grabber::getFrame(int pos) const
{
    Lock state(m_stateMutex);
    return m_frames->shared(pos);
}

// The exposed frame is in the last slot either way: single downloads push to the back, and a list
// puts its newest frame there. Before isFrameExpReady() holds, that slot may still be a dark
// frame.
framestack::ConstItemPtr Grabber::getFrameExp() const
{
    Lock state(m_stateMutex);
    m_frames->back();
    return m_frames->shared(m_frames->size() - 1);
}

std::vector<framestack::ConstImagePtr> Grabber::getFrames() const
{
    Lock state(m_stateMutex);
    if (!m_frames)
        throw VH_EXCEPTION("Grabber is not initialized!");
    std::vector<framestack::ConstImagePtr> out;
    m_frames->getFrameVector(out, false);
    return out;
}

int Grabber::getMaxFrameIdx() const
{
    Lock state(m_stateMutex);
    return m_frames->maxOkFrameIdx();
}

int Grabber::getLatestDarkIdx() const
{
    Lock state(m_stateMutex);
    if (m_frames->isEmpty())
        return -1;
    // Counts ok slots from the highest position down; the second one is the answer. With three
    // slots, all ok, that is 1; while the last is still downloading, it is 0.
    int seen = 0;
    for (int i = m_frames->capasity() - 1; i >= 0; --i)
        if ((*m_frames)[i].ok && ++seen == 2)
            return i;
    return -2;
}

int Grabber::getTimeDownloadIdleMs() const
{
    Lock state(m_stateMutex);
    // The counter is atomic because the link receives it in threadDownload, where the state mutex
    // is not held.
    return m_state == GRABBER_GRABBING ? m_downloadIdleMs.load() : -1;
}

int Grabber::getTimeWaitedForNewFrameMs() const
{
    Lock state(m_stateMutex);
    if (m_state != GRABBER_GRABBING)
        return -1;
    if (m_waitStart.isNull()) {
        VLOG(LS_TRACE, "Not waiting for a frame currently.");
        return 0;
    }
    // Counts from the latest entry into threadGetGrabOrders, so repeated polls within one call add
    // up.
    return m_waitStart.elapsedSinceMs();
}

short Grabber::calculateOffsetFrame(imgt::ImageT2<unsigned short>& offset) const
{
    // Held through the whole averaging, since the images are used through plain pointers into the
    // stack.
    Lock state(m_stateMutex);
    const imgt::Size size = m_frames->frameSize();
    if (m_frames->isEmpty() || size.area() == 0) {
        VLOG(LS_ERR, "No frames/null frames to calculate offset from.");
        return -1;
    }
    // The count becomes an unsigned size further down: -1 would turn into a huge number, and 0
    // would leave no frame to average.
    if (m_offsetFrameCnt <= 0) {
        VLOG(LS_ERR, "Count of offsetframes not set properly: %d.", m_offsetFrameCnt);
        return -2;
    }
    // An empty target is allocated to the frame size, but one of a different size is an error and
    // is not resized.
    if (offset.view().area() == 0) {
        VLOG(LS_WARN, "Offset frame is not pre-allocated.");
        offset = Image(size, imgt::InitValue<unsigned short>(0, true));
    } else if (offset.view().dims() != size) {
        throw VH_EXCEPTION("Offset frame size mismatch with source frame size. %s vs %s.",
                           offset.view().dims().toStr().c_str(), size.toStr().c_str());
    }
    std::vector<const Image*> images;
    m_frames->getFrameVector(images, true);
    if (images.empty()) {
        VLOG(LS_ERR, "No frames to calculate offsetframe.");
        return -2;
    }
    if (images.size() == 1) {
        VLOG(LS_WARN, "Only one frame, using it to calculate offsetframe.");
    } else {
        // The newest is the exposed frame; of the dark ones before it the latest count.
        images.pop_back();
        const std::size_t keep = static_cast<std::size_t>(m_offsetFrameCnt);
        // With frames 0 to 4 and a count of 2, frame 4 is dropped above and frames 0 to 1 here,
        // which leaves 2 and 3. If there are fewer dark frames than the count, all of them are
        // used.
        if (images.size() > keep)
            images.erase(images.begin(), images.end() - static_cast<std::ptrdiff_t>(keep));
    }
    makeOffsetFrame(images, offset);
    // Saving is a by-product: a failure shows up only in the logged code, and the result stays 0.
    if (VexilIni::getItem(DO_SAVE_FINAL_OFFSET)) {
        const std::string name = "QUARN_finalOffset";
        const short ec = vexil::utils::saveTmpImg(offset, name, -1, -1, -1, *LogGlobal::get());
        VLOG(LS_TRACE, "Save img: %s, save-ec: %d. cnt: %d.", name.c_str(), ec, static_cast<int>(images.size()));
    }
    return 0;
}

// ---- grab thread

void Grabber::threadMain()
{
    // Declared before the try block, so its destructor runs after any handler: the flag goes up on
    // every way out, and only once the final state is stored.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = true; }
    } done{m_threadDone};
    // Nothing may leave the thread.
    try {
        threadLoop();
    } catch (const boost::thread_interrupted&) {
        // boost::thread_interrupted is not a std::exception; without a handler of its own, a stop
        // would be recorded as a failure.
        VLOG(LS_INFO, "Grabbing stopped on external abort.");
        threadEnd(GRABBER_STOPPED, 0);
    } catch (const std::exception& e) {
        VLOG(LS_FATAL, "Grabbing exception: %s.", e.what());
        threadEnd(GRABBER_FAILED, VEXIL_INTERNAL_ERROR);
    } catch (...) {
        VLOG(LS_FATAL, "Grabbing exception.");
        threadEnd(GRABBER_FAILED, VEXIL_INTERNAL_ERROR);
    }
}

void Grabber::threadEnd(GrabberState s, short err)
{
    Lock state(m_stateMutex);
    m_state = s;
    // With 0 the code keeps the VEXIL_OK that threadLoop stored at the start.
    if (err != 0)
        m_err = err;
}

void Grabber::threadLoop()
{
    bool greedy = false;
    int cap = 0;
    int darkCnt = 0;
    {
        // startGrab has set the state; a stop asked since then must stay in force.
        Lock state(m_stateMutex);
        m_err = VEXIL_OK;
        m_frameExpReady = false;
        // The list download works on a ring buffer only, so the setting has no effect with another
        // buffer type.
        greedy = m_frames->bufferType() == framestack::RING && VexilIni::getItem(FRAME_EXP_GREEDY);
        cap = m_frames->capasity();
        darkCnt = m_offsetFrameCnt;
    }
    const std::string dumpPrefix = VexilIni::getItem(DUMP_FILE_FRAMES, DUMP_PREFIX_MAX);
    VLOG(LS_INFO, "Grab starts, frameCap: %d, isGreedy: %d.", cap, greedy ? 1 : 0);
    // Frame numbers start at 0, so -1 makes frame 0 the next one, and lastIdx + 1 is the count
    // given in the log.
    int lastIdx = -1;

    // A failed download ends the grab on error, or as stopped when a stop cut it.
    auto downloadFailed = [&](int n, short rc) {
        // The state is looked at first because a stop can make a running download fail, which must
        // not end up as an error.
        if (!isGrabbing()) {
            VLOG(LS_INFO, "Grabbing stopped on external abort, downloaded %d frames.", lastIdx + 1);
            threadEnd(GRABBER_STOPPED, 0);
            return;
        }
        VLOG(LS_ERR, "Failed to download frame: %d, err: %s.", n, errStr(rc));
        std::string frames;
        {
            Lock state(m_stateMutex);
            frames = m_frames->toStr();
        }
        VLOG(LS_INFO, "Quarn grabber exit on error: %s. Frames received: %s.", errStr(rc), frames.c_str());
        threadEnd(GRABBER_FAILED, rc);
    };
    auto exitOk = [&]() {
        // The ready flag and the final state change together. A stop asked during the last
        // download is overruled, as the needed frames have arrived.
        Lock state(m_stateMutex);
        m_frameExpReady = true;
        m_state = GRABBER_DONE;
        VLOG(LS_INFO, "Quarn grabber exit OK. Frames received: %s.", m_frames->toStr().c_str());
    };

    for (;;) {
        {
            Lock state(m_stateMutex);
            if (m_frames->isFull()) {
                VLOG(LS_ERR, "Grabbing ended with failure. Frames received: %s.", m_frames->toStr().c_str());
                m_state = GRABBER_FAILED;
                return;
            }
        }
        const GrabOrders orders = threadGetGrabOrders(lastIdx, greedy, darkCnt);
        switch (orders.operation) {
        case GrabOrders::STOP_HAVE_ALL:
            VLOG(LS_INFO, "Grabbing stopped, all downloaded, downloaded %d frames.", lastIdx + 1);
            threadEnd(GRABBER_DONE, 0);
            return;
        case GrabOrders::STOP_BY_ERR:
            VLOG(LS_INFO, "Grabbing stopped on err, downloaded %d frames.", lastIdx + 1);
            threadEnd(GRABBER_FAILED, orders.err);
            return;
        case GrabOrders::STOP_BY_ABORT:
            VLOG(LS_INFO, "Grabbing stopped on external abort, downloaded %d frames.", lastIdx + 1);
            threadEnd(GRABBER_STOPPED, 0);
            return;
        case GrabOrders::GET_SINGLE:
        case GrabOrders::GET_LAST: {
            const int n = orders.frames.at(0);
            ItemPtr slot;
            {
                // The lock covers only the taking of the slot, so the owner's getters are not held
                // up by the transfer. The shared pointer keeps the item alive meanwhile.
                Lock state(m_stateMutex);
                m_frames->pushBack(n);
                slot = m_frames->shared(m_frames->size() - 1);
            }
            const short rc = threadDownload(n, slot, false, dumpPrefix);
            if (rc != VEXIL_OK) {
                downloadFailed(n, rc);
                return;
            }
            const bool isLast = orders.operation == GrabOrders::GET_LAST;
            VLOG(LS_INFO, "Finished downloading frame: %d, isLast: %d.", n, isLast ? 1 : 0);
            lastIdx = n;
            if (isLast) {
                exitOk();
                return;
            }
            break;
        }
        case GrabOrders::GET_LIST: {
            int capacity = 0;
            {
                Lock state(m_stateMutex);
                if (m_frames->bufferType() != framestack::RING)
                    throw VH_EXCEPTION("Unexpected buftype: %d.", static_cast<int>(m_frames->bufferType()));
                capacity = m_frames->capasity();
                // Makes sure that position capacity - 1 exists, even if fewer frames have been
                // downloaded so far.
                m_frames->resize(capacity);
            }
            VLOG(LS_INFO, "Downloading the frames: %s.", orders.toStr().c_str());
            // Newest first, into the last slot, so the slots end up in frame order.
            for (std::size_t k = 0; k < orders.frames.size(); ++k) {
                const int n = orders.frames[k];
                // With a capacity of 3, the orders 5, 4, 3 go to slots 2, 1, 0. A list longer than
                // the capacity reaches a negative position and fails the grab through the
                // exception below.
                const int pos = capacity - 1 - static_cast<int>(k);
                ItemPtr slot;
                {
                    Lock state(m_stateMutex);
                    if (pos < 0 || pos >= capacity || pos >= m_frames->size())
                        throw VH_EXCEPTION("Invalid stackIdx: %d, framestack size/cap: %d/%d.", pos,
                                           m_frames->size(), capacity);
                    framestack::Item& it = m_frames->own(pos);
                    it.frameIdx = n;
                    // The slot may hold an earlier, finished frame. Unless ok is cleared before
                    // the download, readers would take a half-written image for a complete one.
                    it.ok = false;
                    slot = m_frames->shared(pos);
                }
                // k == 0 is the exposed frame. Its ready flag rises right after its own download,
                // so the owner can fetch it while the dark frames are still coming in.
                const short rc = threadDownload(n, slot, k == 0, dumpPrefix);
                if (rc != VEXIL_OK) {
                    downloadFailed(n, rc);
                    return;
                }
            }
            exitOk();
            return;
        }
        default: throw VH_EXCEPTION("Unexpected operation: %d.", orders.operation);
        }
    }
}

short Grabber::threadDownload(int n, const ItemPtr& slot, bool isExp, const std::string& dumpPrefix)
{
    // The slot is not ok yet, so only this thread writes it; the link's mutex serialises the transfer
    // with the owner's enquiries.
    const short rc = m_link.downloadFrame(n, slot->image, m_downloadIdleMs);
    // After a failed download the slot stays not ok, so it is not mistaken for a finished frame.
    if (rc == VEXIL_OK)
        threadFinishDownload(*slot, isExp, dumpPrefix);
    return rc;
}

void Grabber::threadFinishDownload(framestack::Item& slot, bool isExp, const std::string& dumpPrefix)
{
    // With the prefix "run_", frame 4 is dumped as run_4.tif before mirroring and as
    // run_4_mirrorV.tif after it; an empty prefix turns both off.
    const std::string base = dumpPrefix.empty() ? std::string() : dumpPrefix + std::to_string(slot.frameIdx);
    if (!base.empty())
        dumpFrame(slot.image, base + ".tif");
    // Has to happen before ok is set, because from then on readers may use the image without
    // waiting.
    imgt::mirrorVertical(slot.image);
    if (!base.empty())
        dumpFrame(slot.image, base + "_mirrorV.tif");
    Lock state(m_stateMutex);
    slot.ok = true;
    if (isExp)
        m_frameExpReady = true;
}

Grabber::GrabOrders Grabber::threadGetGrabOrders(int lastIdx, bool greedy, int darkCnt)
{
    GrabOrders r;
    // This answer stands when the loop ends because the grab no longer runs.
    r.operation = GrabOrders::STOP_BY_ABORT;
    {
        Lock state(m_stateMutex);
        m_waitStart.setNow();
    }
    const int next = lastIdx + 1;
    while (isGrabbing()) {
        int framesCaptured = -1;
        bool enableLow = false;
        const short rc = threadGetSensorStatus(POLL_DELAY_MS, framesCaptured, enableLow);
        if (rc != VEXIL_OK) {
            if (isGrabbing()) {
                VLOG(LS_ERR, "Download aborting because cannot get sensor status, err %s.", errStr(rc));
                r.operation = GrabOrders::STOP_BY_ERR;
                r.err = rc;
            } else {
                VLOG(LS_NOTE, "Download aborting because grabbing externally stopped.");
                r.operation = GrabOrders::STOP_BY_ABORT;
            }
            return r;
        }
        // The panel numbers frames from 0: next .. framesCaptured - 1 are new.
        int toGet = framesCaptured - next;
        // After frame 1, a count of 4 leaves frames 2 and 3 to get. A count below next is treated
        // as nothing new.
        if (toGet < 0) {
            VLOG(LS_WARN, "Invalid toGetCnt: %d.", toGet);
            toGet = 0;
        }
        bool doneOnEnableLow = true;
        {
            // Read again on each poll, so the owner can change the setting during a grab.
            Lock state(m_stateMutex);
            doneOnEnableLow = m_doneOnEnableLow;
        }
        // As long as more frames may follow, new ones are fetched singly in order, and none of
        // them is declared the last.
        if (!doneOnEnableLow || !enableLow) {
            if (toGet == 0) {
                pauseUnlessStopped(POLL_DELAY_MS);
                continue;
            }
            r.operation = GrabOrders::GET_SINGLE;
            r.frames = {next};
            return r;
        }
        if (greedy && toGet > 1) {
            // Wanted are the newest frame and the darkCnt frames before it. With 6 captured,
            // darkCnt 2 and frame 1 downloaded last, start is 3 and the list is 5, 4, 3; frame 2
            // is skipped.
            int start = framesCaptured - 1 - darkCnt;
            if (start < 0) {
                VLOG(LS_NOTE, "Only %d frames available, not enough for normal calibration, as darkFrameCnt: %d.",
                     framesCaptured, darkCnt);
                start = 0;
            }
            if (start < lastIdx)
                start = lastIdx + 1;
            r.operation = GrabOrders::GET_LIST;
            for (int i = framesCaptured - 1; i >= start; --i)
                r.frames.push_back(i);
            return r;
        }
        // Without the list, the rest comes in order: with 2 and 3 outstanding, frame 2 is a
        // GET_SINGLE, and the next call gives frame 3 as GET_LAST.
        if (toGet == 1) {
            r.operation = GrabOrders::GET_LAST;
            r.frames = {next};
        } else if (toGet > 1) {
            r.operation = GrabOrders::GET_SINGLE;
            r.frames = {next};
        } else {
            r.operation = GrabOrders::STOP_HAVE_ALL;
        }
        return r;
    }
    return r;
}

short Grabber::threadGetSensorStatus(int pollDelayMs, int& framesCaptured, bool& enableLow)
{
    framesCaptured = -1;
    // Errors other than a lost connection are retried without limit while the grab runs; a failed
    // reconnect gives up at once. enableLow is written only along with VEXIL_OK.
    while (isGrabbing()) {
        DevState devState = 0;
        const short rc = m_link.enquireSensorStatus(devState, framesCaptured);
        if (rc == VEXIL_SENSOR_DISCONNECTED) {
            VLOG(LS_WARN, "Trying to reconnect sensor to get status.");
            const short rr = m_link.reconnect();
            if (rr != VEXIL_OK) {
                VLOG(LS_ERR, "Failed to reconnect sensor, aborting. err: %s.", errStr(rr));
                return VEXIL_SENSOR_DISCONNECTED;
            }
            VLOG(LS_INFO, "Succeeded reconnecting quarn.");
            continue;
        }
        if (rc == VEXIL_OK) {
            enableLow = devState == 5 || devState == 6;
            return VEXIL_OK;
        }
        // The stop itself may have made the enquiry fail, so in that case no error is logged.
        if (!isGrabbing())
            break;
        VLOG(LS_ERR, "Failed to enquire sensor status. Still retrying polling. err: %s", errStr(rc));
        pauseUnlessStopped(pollDelayMs);
    }
    return VEXIL_GRAB_CANCELLED;
}

} // namespace vexil::sensor::quarn
