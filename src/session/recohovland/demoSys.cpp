/*
 * Plays a stored layer stack back as if it were being captured. start() loads the stack, then a
 * background thread uncovers the preview step by step, runs the layer workers on the loaded raw
 * images and marks layers as they finish. The host's calls meanwhile poll two shared places: the
 * guarded data (state, progress, error code, preview) and the link's stack info with its per-layer
 * status. An earlier playback has to be ended before the stack is loaded again, because the thread
 * reads the layers without a lock of its own.
 */
#include "session/recohovland/demoSys.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <thread>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "imgt/histogram.h"
#include "imgt/lut.h"
#include "preprc/xqvWorker.h"
#include "preprc2/workerGroup.h"
#include "sensor/hovland/hovland.h"
#include "sensor/reco/reco.h"
#include "sensor/study.h"
#include "session/recohovland/recoHovlandTestSeam.h"
#include "utils/strings.h"

namespace vexil::session::recohovland {

namespace {

using sensor::reco::FramePrcState;
using sensor::reco::Reco;
using sensor::reco::StackPrcStatus;

// Columns the preview gains per step. For an image 2500 wide the thread shows 200, 400 and so on
// to 2400, then the full 2500 in a call of its own.
constexpr int kPreviewStep = 200;

} // namespace

// ---- FakeSys

DemoSys::FakeSys::FakeSys(DemoSys& s) : sys(s) {}

DemoSys::FakeSys::~FakeSys() { stop(); }

// Does nothing while a playback runs. A thread that has finished but was not joined is joined here
// before its object is replaced.
void DemoSys::FakeSys::run()
{
    if (thread && thread->joinable()) {
        if (isRunning())
            return;
        thread->join();
    }
    {
        // Clears the request left by an earlier stop(); otherwise the first pause() of the new
        // thread would end it at once. This has to precede the thread's start.
        std::lock_guard<std::mutex> lock(stopMutex);
        stopRequested = false;
    }
    // Set here rather than in the thread, so that a wait for a layer entered right after start()
    // does not take the playback for ended.
    running = true;
    thread = std::make_unique<utils::OwnedThread>();
    thread->start([this] { threadMain(); });
}

void DemoSys::FakeSys::stop()
{
    {
        // Changed under the mutex that pause() waits with, so the request cannot slip in between
        // its check of the flag and its sleep and go unnoticed.
        std::lock_guard<std::mutex> lock(stopMutex);
        stopRequested = true;
    }
    stopCv.notify_all();
    join();
}

void DemoSys::FakeSys::join()
{
    if (thread)
        thread->join();
}

bool DemoSys::FakeSys::isRunning() const { return running; }

bool DemoSys::FakeSys::isStopRequested() const
{
    std::lock_guard<std::mutex> lock(stopMutex);
    return stopRequested;
}

// Waits ms milliseconds, or less when a stop is requested. True means the time passed and the
// playback goes on, false means stop. A zero or negative ms still checks for the request.
bool DemoSys::FakeSys::pause(int ms)
{
    std::unique_lock<std::mutex> lock(stopMutex);
    return !stopCv.wait_for(lock, std::chrono::milliseconds(std::max(0, ms)), [this] { return stopRequested; });
}

// Publishes finished layers as one unbroken range around the centre layer, plus the auto layer on
// its own. With centre 3 and layers 1, 3, 4 and 6 finished, only 3 and 4 are marked: 1 waits for
// 2, and 6 for 5. Failed layers count as finished, so they do not hold back their neighbours.
// Until the centre layer is finished nothing is marked, not even the auto layer.
void DemoSys::FakeSys::solveMinMaxAl(const std::vector<int>& done, const std::vector<int>& failed)
{
    std::set<int> finished(done.begin(), done.end());
    finished.insert(failed.begin(), failed.end());
    auto isFailed = [&failed](int i) { return std::find(failed.begin(), failed.end(), i) != failed.end(); };

    utils::Upgradeable<StackPrcStatus> u(sys.reco().stackInfo());
    const int m = u->getCenterLayerIdx();
    if (m < 0 || !finished.count(m))
        return;
    const int al = u->getAutoLayerIdx();
    const int layers = static_cast<int>(u->getLayerCnt());
    // Only layers whose workers have finished: a layer is handed out only once nothing writes it.
    int lo = m;
    while (lo - 1 >= 0 && finished.count(lo - 1))
        --lo;
    int hi = m;
    // The upward walk ends before the auto layer, which is marked separately below whether or not
    // it adjoins the range.
    while (hi + 1 < layers && hi + 1 != al && finished.count(hi + 1))
        ++hi;
    // Collects just the layers whose status differs, so a poll that finds nothing new returns
    // without asking for write access.
    std::vector<std::pair<int, FramePrcState::Status>> changes;
    auto mark = [&](int i) {
        const FramePrcState::Status s = isFailed(i) ? FramePrcState::FAILED : FramePrcState::DONE;
        if (u->states[static_cast<std::size_t>(i)].status != s)
            changes.emplace_back(i, s);
    };
    for (int i = lo; i <= hi; ++i)
        mark(i);
    if (al >= 0 && static_cast<std::size_t>(al) < u->states.size() && finished.count(al))
        mark(al);
    if (changes.empty())
        return;
    utils::Writeable<StackPrcStatus> w(sys.reco().stackInfo(), u);
    for (const auto& c : changes)
        w->states[static_cast<std::size_t>(c.first)].status = c.second;
    VLOG(LS_INFO, "Demo layers done: [%d,%d], al: %d.", lo, hi, al);
}

void DemoSys::FakeSys::threadMain()
{
    // Clears the running flag on every way out: normal end, early return or exception. It lives
    // outside the try block, so the worker group is already destroyed when the flag drops.
    struct Running {
        std::atomic<bool>& flag;
        ~Running() { flag = false; }
    } runningGuard{running};
    try {
        const seam::DemoTiming t = seam::currentDemoTiming();
        if (!pause(t.startMs))
            return;
        sys.setDemoState(DEMO_EXPOSING);

        sensor::StackStudy& stack = sys.frameStack();
        const int w = stack.layers.empty() ? 0 : stack.layers.front().rawImage.w();
        for (int c = 0;;) {
            if (!pause(t.stepMs))
                return;
            c += kPreviewStep;
            if (c >= w)
                break;
            sys.generatePreview(c);
        }
        sys.generatePreview(w);
        if (!pause(t.processMs))
            return;
        sys.setDemoState(DEMO_PROCESSING);

        // Local to the try block and working on the stack by reference, so each path that has
        // started jobs joins the group before leaving.
        preprc2::WorkerGroup group;
        group.setWorkerSeed(new sensor::hovland::HovlandWorker(0, -1, group, stack));
        group.loadConfig(sensor::hovland::CpuConfigHovland());
        VLOG(LS_INFO, "Preprocessing: %s", group.printConfig().c_str());

        Reco& r = sys.reco();
        const int m = sys.getCenterLayerIdx();
        // Counts every process() call; the wait loop below ends by comparing against it, so a new
        // call needs its own increment.
        int requests = 0;
        if (m >= 0) {
            // Before the centre layer's worker starts, which sets the same layer's regions again.
            const Sptr<preprc::XqvWorker> xqv = r.buildXqvWorkerAndSetCenterLayerRawRois();
            xqv->run();
            xqv->join();
            // That computation cannot be cut short; a stop that came meanwhile starts no layer job.
            if (isStopRequested())
                return;
            group.process(m);
            ++requests;
            if (sys.isMultiLayerResult()) {
                // Works outwards from the centre so that the publishable range grows early: for m
                // = 2 the order is 2, 1, 3, 0, 4, which makes five requests. It takes the stack to
                // have as many layers above the centre as below.
                for (int i = 1; i <= m; ++i) {
                    group.process(m - i);
                    group.process(m + i);
                    requests += 2;
                }
            }
        }
        if (!r.isAngleMode()) {
            const int al = sys.getAutoLayerIdx();
            if (al >= 0 && al < static_cast<int>(stack.layers.size())) {
                group.process(al);
                ++requests;
            }
        }

        for (;;) {
            const std::vector<int> done = group.getDoneIndexes();
            const std::vector<int> failed = group.getFailedIndexes();
            // Cancelled jobs are counted too, as otherwise the loop would wait forever for a job
            // that will never be done or failed.
            const std::size_t finished = done.size() + failed.size() + group.getCancelledIndexes().size();
            if (finished >= static_cast<std::size_t>(requests))
                break;
            solveMinMaxAl(done, failed);
            if (!pause(t.stepMs)) {
                group.requestStop();
                group.join();
                return;
            }
        }
        group.join();
        const std::vector<int> done = group.getDoneIndexes();
        const std::vector<int> failed = group.getFailedIndexes();
        // The loop leaves before publishing the last jobs to finish, so this call marks them. It
        // has to come before the completed state, on which getImage() switches from the preview to
        // the final layer.
        solveMinMaxAl(done, failed);
        const int processed = static_cast<int>(done.size() + failed.size());
        if (processed != requests)
            VLOG(LS_FATAL, "Not all layers were processed. Done: %d, to process: %d", processed, requests);

        VLOG(LS_INFO, "%s", group.printPrcTimes().c_str());
        VLOG(LS_INFO, "Dump all preprocessing logs:");
        std::string logs;
        group.printWorkerLogsTo(logs);
        LogFile::printDump(logs.data(), static_cast<int>(std::min<std::size_t>(logs.size(), 0x7fffffff)));
        VLOG(LS_INFO, "Dump all done.");
        {
            utils::Writeable<Data> d(sys.data);
            d->state = DEMO_COMPLETED;
            d->errCode = VEXIL_OK;
        }
        VLOG(LS_INFO, "Demo completed.");
    } catch (const std::exception& e) {
        VLOG(LS_FATAL, "Demo thread throw exception: %s.", e.what());
    } catch (...) {
        VLOG(LS_FATAL, "Demo thread throw exception.");
    }
}

// ---- DemoSys

DemoSys::DemoSys(int mode, int id, const std::string& path, const std::string& name)
    : BaseSys(id, std::make_unique<Reco>()), demoMode(mode), demoSysId(id), displayName(name), stackPath(path),
      fake(*this)
{
}

// Ends the thread while the whole object still exists, since the thread uses the guarded data, the
// link and virtual methods of this class.
DemoSys::~DemoSys() { fake.stop(); }

short DemoSys::init() { return VEXIL_OK; }

// Prepares a playback: refreshed settings, pruned temporary images, the stack loaded into the link
// and a black preview the size of the first layer. State and error code are written under one
// lock, so a poll sees them change together.
short DemoSys::initSession()
{
    VexilIni::refresh();
    setDemoState(DEMO_NOT_STARTED);
    short rc = cleanupTempFiles();
    if (rc != VEXIL_OK) {
        utils::Writeable<Data> d(data);
        d->state = DEMO_FAILED;
        d->errCode = rc;
        VLOG(LS_ERR, "Cleanup temp files err: %s.", errStr(rc));
        return rc;
    }
    rc = loadSession(stackPath.c_str());
    if (rc != VEXIL_OK) {
        // Logged before errPublic() is applied, so the log keeps the loader's own code.
        VLOG(LS_ERR, "Failed to load dataset for demo: %s, ec: %s.", utils::makePrintableStr(stackPath).c_str(),
             errStr(rc));
        rc = errPublic(rc, VEXIL_FILE_READ_ERROR);
        utils::Writeable<Data> d(data);
        d->state = DEMO_FAILED;
        d->errCode = rc;
        return rc;
    }
    const sensor::StackStudy& stack = frameStack();
    if (stack.layers.empty())
        return VEXIL_NO_IMAGE_DATA;
    const imgt::ImageT2<unsigned short>& first = stack.layers.front().rawImage;
    utils::Writeable<Data> d(data);
    d->preview = imgt::ImageT2<unsigned short>(static_cast<unsigned long>(first.w()),
                                               static_cast<unsigned long>(first.h()),
                                               imgt::InitValue<unsigned short>(0, true));
    d->progress = 0;
    d->errCode = VEXIL_OK;
    d->state = DEMO_LOADED;
    return VEXIL_OK;
}

short DemoSys::start()
{
    // One playback at a time: one still running ends here.
    fake.stop();
    const short rc = initSession();
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Cannot start, init error: %s.", errStr(rc));
        return rc;
    }
    fake.run();
    return VEXIL_OK;
}

// Does not end the playback. It waits for the centre layer and reports the grab as done once that
// layer is done or failed; a timeout or a failed playback gives VEXIL_OK instead.
short DemoSys::stop()
{
    return prepareForSaveStackIdx(getCenterLayerIdx()) == VEXIL_OK ? VEXIL_GRAB_DONE : VEXIL_OK;
}

// progress is the number of preview columns uncovered, not a percentage. While layers are
// processed, a multi-layer result is ready with its centre layer, and a single-layer one once no
// auto layer is still awaited.
short DemoSys::getStatus(int& progress)
{
    DemoState s;
    {
        utils::Readable<Data> d(data);
        progress = d->progress;
        s = d->state;
    }
    switch (s) {
    case DEMO_NOT_STARTED: return VEXIL_GRAB_NOT_READY;
    case DEMO_LOADED:
    case DEMO_EXPOSING: return VEXIL_GRAB_BUSY;
    case DEMO_PROCESSING:
        if (isMultiLayerResult()) {
            if (!reco().isCenterFrameCompleted())
                return VEXIL_GRAB_BUSY;
            VLOG(LS_TRACE, "Multilayermode: centerlayer done, ok to continue.");
            return VEXIL_OK;
        }
        if (isAutoLayerUpcoming() && !isAutoLayerDoneOrFailed())
            return VEXIL_GRAB_BUSY;
        VLOG(LS_TRACE, "Sinlelayermode: al done/not coming, ok to continue.");
        return VEXIL_OK;
    case DEMO_COMPLETED:
    // A failed playback has ended as well: the host's finish then gets its code.
    case DEMO_FAILED:
    default: return VEXIL_OK;
    }
}

short DemoSys::getImage(const TargetImage& target, int skip, const imgt::PointT<int>& point)
{
    // Held to the end because getImageImpl() requires its caller to hold the lock of the source
    // image.
    utils::Readable<Data> d(data);
    if (d->state == DEMO_COMPLETED) {
        const int idx = getFinalLayerIdx();
        if (idx >= 0)
            return getLayerImage(static_cast<unsigned long>(idx), point, skip, false, target);
    }
    utils::Readable<sensor::reco::PiecewisePreview> linkPreview(reco().getPreview());
    return getImageImpl(d->preview, point, skip, false, target);
}

// Waits for the playback to end by itself; unlike shutdown() it requests no stop.
short DemoSys::waitUntilStopped()
{
    fake.join();
    return VEXIL_OK;
}

void DemoSys::shutdown() { fake.stop(); }

short DemoSys::getFinalErrCode() const { return utils::Readable<Data>(data)->errCode; }
BaseSys::Outcome DemoSys::getFinalOutcome() const { return OUTCOME_COMPLETED; }

int DemoSys::getCenterLayerIdx() const
{
    return utils::Readable<StackPrcStatus>(reco().stackInfo())->getCenterLayerIdx();
}

int DemoSys::getAutoLayerIdx() const
{
    return utils::Readable<StackPrcStatus>(reco().stackInfo())->getAutoLayerIdx();
}

bool DemoSys::isReprc() const { return true; }
bool DemoSys::isAutoLayerUpcoming() const { return reco().isAutoLayerUpcoming(); }

bool DemoSys::isAutoLayerDoneOrFailed() const
{
    utils::Readable<StackPrcStatus> s(reco().stackInfo());
    // Index and status are read under the same lock. Without an auto layer the answer is false, so
    // getStatus() first asks whether one is coming.
    const int al = s->getAutoLayerIdx();
    return al >= 0 && s->isLayerDoneOrFailed(static_cast<unsigned long>(al));
}

bool DemoSys::isAutofocusImage() const { return false; }

short DemoSys::getDoneRangeStackIdx(int& first, int& last)
{
    return utils::Readable<StackPrcStatus>(reco().stackInfo())->getRangeDoneOrFailed(first, last);
}

// Polls until the layer is done or failed. The layer is checked first, so one that is finished is
// still handed out after the playback has failed. A negative idx never matches and ends in
// VEXIL_NO_IMAGE_DATA or the playback's error code.
short DemoSys::prepareForSaveStackIdx(int idx)
{
    const seam::DemoTiming t = seam::currentDemoTiming();
    const utils::Time started(utils::Time::now);
    for (;;) {
        if (idx >= 0 &&
            utils::Readable<StackPrcStatus>(reco().stackInfo())->isLayerDoneOrFailed(static_cast<unsigned long>(idx)))
            return VEXIL_OK;
        // Takes over just the two small fields, which avoids copying the preview image on each
        // poll.
        Data d;
        {
            utils::Readable<Data> r(data);
            d.state = r->state;
            d.errCode = r->errCode;
        }
        if (d.state == DEMO_FAILED) {
            VLOG(LS_NOTE, "Stopping waiting for frame, demo has failed.");
            return d.errCode;
        }
        // Without a playback the layer never comes.
        if (!fake.isRunning())
            break;
        const int left = t.layerWaitMs - started.laterMs(utils::Time::now);
        if (left <= 0)
            break;
        // Sleeps no longer than the time left: with 50 ms left and a poll of 200 ms it sleeps 50.
        // The lower bound of 1 keeps a poll time of zero from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, std::max(1, t.layerPollMs))));
    }
    VLOG(LS_NOTE, "Failed to download requested layer: %d before timeout.", idx);
    return VEXIL_NO_IMAGE_DATA;
}


void DemoSys::setDemoState(DemoState s) { utils::Writeable<Data>(data)->state = s; }

DemoSys::DemoState DemoSys::demoState() const { return utils::Readable<Data>(data)->state; }

// Shows the rightmost c columns of the centre layer's raw image, or of layer 0 when no centre is
// known, stretched to the full 16-bit range. Zero or less clears the preview.
void DemoSys::generatePreview(int c)
{
    if (c <= 0) {
        utils::Writeable<Data> d(data);
        d->preview.fill(0);
        d->progress = 0;
        return;
    }
    const int m = getCenterLayerIdx();
    const sensor::StackStudy& stack = frameStack();
    const std::size_t idx = m >= 0 ? static_cast<std::size_t>(m) : 0;
    if (idx >= stack.layers.size())
        return;
    const imgt::ImageT2<unsigned short>& src = stack.layers[idx].rawImage;
    imgt::Size size;
    {
        utils::Readable<Data> d(data);
        // Just the size is read under the lock; the histogram and table are then built without it,
        // so status and image requests are not held up.
        size = imgt::Size{d->preview.w(), d->preview.h()};
    }
    c = std::min(c, size.w);
    const int w = std::min(c, src.w());
    const int h = std::min(src.h(), size.h);
    if (w <= 0 || h <= 0) {
        utils::Writeable<Data>(data)->progress = c;
        return;
    }
    // For a source 2500 wide and c = 200 this is columns 2300 to 2499, so the image grows from the
    // right edge to the left.
    const imgt::Rect region(src.w() - w, 0, w, h);
    imgt::HistogramT<unsigned short> hist;
    hist.make(src, region);
    unsigned short lo = 0;
    unsigned short hi = 65535;
    if (hist.findMinMax(0.005, 0.05, lo, hi) != 0) {
        lo = 0;
        hi = 65535;
    }
    // A flat region: a one-step ramp at its value.
    if (lo >= hi) {
        // Keeps hi within 16 bits: a region all at 65535 gets the window 65534..65535, one all at
        // 1000 gets 1000..1001.
        if (lo == 65535)
            lo = 65534;
        hi = static_cast<unsigned short>(lo + 1);
    }
    imgt::LutT<unsigned short> lut;
    lut.assignLin(lo, hi, 0, 65535, 65536);
    {
        utils::Writeable<Data> d(data);
        const imgt::Rect at(size.w - w, 0, w, h);
        // The whole visible part is copied afresh from the raw image each time. Applying the table
        // to columns already in the preview would stretch them twice, and the window changes from
        // step to step.
        imgt::ImageT2<unsigned short> part(src, region);
        part.copyTo(d->preview, imgt::PointT<int>{at.x(), at.y()}, part.box());
        lut.applyTo(d->preview, at);
        d->progress = c;
    }
    VLOG(LS_TRACE, "Demo preview columns: %d, window: %d..%d.", c, lo, hi);
}

} // namespace vexil::session::recohovland
