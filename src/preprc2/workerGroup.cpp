/*
 * Runs jobs on a bounded number of threads. process() starts a copy of the seed or queues the
 * index; the worker thread then loops in threadMain and threadExecute, calls doWork and reports
 * the outcome through the listener calls, which return the next index or -1. Both sides meet in
 * m_status, and the decisions to queue, take the next index or retire are made under its writer
 * lock. Seed and limit have to be set before process(): the limit starts at 0, with which indexes
 * are queued, never started, and reported failed by join().
 */
#include "preprc2/workerGroup.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "core/LogFile.h"
#include "core/VhException.h"

#define WLOG(sev, ...) log.print(::vexil::sev, __func__, __FILE__, __LINE__, __VA_ARGS__)

namespace vexil::preprc2 {

WorkerStatusListener::~WorkerStatusListener() = default;

Worker::~Worker() = default;

CpuConfig::~CpuConfig() = default;

std::string CpuConfig::toStr() const
{
    return "threadsMaxCount: " + std::to_string(getThreadsMaxCount()) +
           ", cpuCoreCount: " + std::to_string(getCpuCoreCount());
}

WorkCancelled::WorkCancelled() : std::runtime_error("Work cancelled on a stop request.") {}

// ---------------------------------------------------------------------------------------------------

GenericWorker::GenericWorker(int tid, int idx, WorkerStatusListener& l) : threadId(tid), stackIdx(idx), listener(l) {}

// A doWork call from a thread still running here would meet a pure virtual function, so a concrete
// worker has to call join() in its own destructor.
GenericWorker::~GenericWorker()
{
    // The thread member joins on destruction, but this worker's subclass is gone by now.
    if (thread.joinable())
        VLOG(LS_FATAL, "Worker[%d] destroyed while its thread runs; joining it.", threadId);
}

void GenericWorker::run()
{
    thread.start([this] { threadMain(); });
}

void GenericWorker::join()
{
    thread.join();
}

LogBase& GenericWorker::getLog()
{
    return log;
}

// threadExecute loops over the jobs that succeed; the loop here restarts it after a throw. With
// index 4 failing and 5 queued, 4 is reported failed, 5 comes back as next and the same thread
// goes on with it.
void GenericWorker::threadMain()
{
    // Every exit hands the current index to the listener first: no index is lost with a thread.
    try {
        for (;;) {
            int next = -1;
            try {
                threadExecute();
                return;
            } catch (const WorkCancelled&) {
                // Once reported, the pool has already counted this worker out; a second signal
                // would lower the running count twice.
                if (m_reported)
                    return;
                WLOG(LS_INFO, "%s: Cancelled.", toStr().c_str());
                next = listener.signalIsCancelledAndGetNextIndex(stackIdx);
            } catch (const std::exception& e) {
                VLOG(LS_FATAL, "Thread[%d] throw exception: %s.", threadId, e.what());
                if (m_reported)
                    return;
                next = listener.signalIsFailedAndGetNextIndex(stackIdx, e.what());
            } catch (...) {
                VLOG(LS_FATAL, "Thread[%d] throw exception.", threadId);
                if (m_reported)
                    return;
                next = listener.signalIsFailedAndGetNextIndex(stackIdx, "unknown exception");
            }
            if (next < 0)
                return;
            stackIdx = next;
        }
    } catch (...) {
        // Reached when a listener call in the handlers above throws; an exception leaving the
        // thread function would terminate the process.
        VLOG(LS_FATAL, "Thread[%d] ended by an exception of its pool.", threadId);
    }
}

// name keeps the old index after stackIdx has moved on, so the Done record still names the
// finished job.
void GenericWorker::threadExecute()
{
    std::string name = toStr();
    for (;;) {
        m_reported = false;
        WLOG(LS_TRACE, "\nvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv\n%s: Started execute.", name.c_str());
        signalProcessing();
        const auto t0 = std::chrono::steady_clock::now();
        doWork();
        const int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        const int next = signalIsDoneAndGetNextIndex(ms);
        // From here a failure concerns the next index, or none.
        if (next >= 0)
            stackIdx = next;
        else
            m_reported = true;
        WLOG(LS_TRACE, "%s: Done. timeMs: %d.", name.c_str(), ms);
        if (next < 0)
            break;
        WLOG(LS_TRACE, "%s: Popped from from queue: %d.", name.c_str(), next);
        name = toStr();
    }
    WLOG(LS_TRACE, "%s: Bye.\n^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^", name.c_str());
}

void GenericWorker::signalProcessing()
{
    listener.signalIsProcessing(stackIdx);
}

int GenericWorker::signalIsDoneAndGetNextIndex(int timeMs)
{
    return listener.signalIsDoneAndGetNextIndex(stackIdx, timeMs);
}

bool GenericWorker::isStopRequested() const
{
    return listener.isStopRequested();
}

std::string GenericWorker::toStr() const
{
    return "StackIdx: " + std::to_string(stackIdx) + " ThreadId: " + std::to_string(threadId);
}

// ---------------------------------------------------------------------------------------------------

WorkerGroup::WorkerGroup() : m_workerMaxCount(0), m_stop(false) {}

// Joins in the body, while the listener calls still resolve to WorkerGroup; the members then go in
// reverse order of declaration, the worker list before the status.
WorkerGroup::~WorkerGroup()
{
    try {
        join();
    } catch (const std::exception& e) {
        VLOG(LS_FATAL, "Joining the workers failed: %s.", e.what());
    }
}

void WorkerGroup::setWorkerSeed(Worker* seed)
{
    m_seed.reset(seed);
}

Sptr<Worker> WorkerGroup::createWorker(int threadId, int stackIdx)
{
    if (!m_seed)
        throw VH_EXCEPTION("No worker seed set.");
    return m_seed->createCopy(threadId, stackIdx, *this);
}

// Maximum 3 with 8 cores gives 3; maximum 0 gives 8 with 8 cores and 1 with 0 cores. The limit is
// written without the status lock, so set it before other threads can call process().
void WorkerGroup::loadConfig(const CpuConfig& config)
{
    const int max = config.getThreadsMaxCount();
    const int cores = config.getCpuCoreCount();
    m_workerMaxCount = max > 0 ? max : (cores > 1 ? cores : 1);
}

void WorkerGroup::setSingleThreadMode()
{
    m_workerMaxCount = 1;
}

int WorkerGroup::getWorkerMaxCount() const
{
    return m_workerMaxCount;
}

std::string WorkerGroup::printConfig() const
{
    return "Preprocessing: max threads: " + std::to_string(m_workerMaxCount);
}

void WorkerGroup::process(int stackIdx)
{
    if (!m_seed)
        throw VH_EXCEPTION("No worker seed set.");
    Sptr<Worker> worker;
    {
        utils::Writeable<Status> s(m_status);
        if (m_stop) {
            s->cancelledIndexes.push_back(stackIdx);
            VLOG(LS_INFO, "Stackidx[%d] cancelled: the pool is stopping.", stackIdx);
            return;
        }
        if (s->running >= m_workerMaxCount) {
            s->queue.push_back(stackIdx);
            VLOG(LS_TRACE, "Queued stackidx[%d].", stackIdx);
            return;
        }
        // The id is the running count, 0 to limit - 1, so numbers come round again once workers
        // retire. createWorker comes before the count is raised: when it throws, the status is
        // unchanged.
        const int n = s->running;
        worker = createWorker(n, stackIdx);
        s->running = n + 1;
        utils::Writeable<std::vector<Sptr<Worker>>>(m_workers)->push_back(worker);
    }
    // The worker made here, not the list's last: another caller may have appended meanwhile.
    try {
        // Started after the status was released, because the new thread's signals and the handler
        // below take it.
        worker->run();
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Stackidx[%d]: failed to start a worker: %s.", stackIdx, e.what());
        utils::Writeable<Status> s(m_status);
        // Gives back the slot taken above. Indexes queued while it was counted may find no worker;
        // join() reports those failed.
        s->failedIndexes.push_back(stackIdx);
        s->running -= 1;
    }
}

void WorkerGroup::signalIsProcessing(int) {}

// Shares the lock with the check in process(), so no index is stranded. With limit 1, a process(7)
// racing with the last job either comes first, and 7 is popped here, or comes second, sees running
// 0 and starts a new worker.
int WorkerGroup::popNextOrRetire(Status& s)
{
    if (s.queue.empty()) {
        s.running -= 1;
        return -1;
    }
    const int next = s.queue.front();
    s.queue.pop_front();
    return next;
}

// Time and index go in together, so doneTimesMs[i] belongs to doneIndexes[i].
int WorkerGroup::signalIsDoneAndGetNextIndex(int stackIdx, int timeMs)
{
    utils::Writeable<Status> s(m_status);
    s->doneTimesMs.push_back(timeMs);
    s->doneIndexes.push_back(stackIdx);
    return popNextOrRetire(*s);
}

int WorkerGroup::signalIsFailedAndGetNextIndex(int stackIdx, const std::string& what)
{
    VLOG(LS_ERR, "Stackidx[%d] failed: %s.", stackIdx, what.c_str());
    utils::Writeable<Status> s(m_status);
    s->failedIndexes.push_back(stackIdx);
    return popNextOrRetire(*s);
}

int WorkerGroup::signalIsCancelledAndGetNextIndex(int stackIdx)
{
    utils::Writeable<Status> s(m_status);
    s->cancelledIndexes.push_back(stackIdx);
    return popNextOrRetire(*s);
}

// Takes no lock, so jobs can ask often; relaxed order is enough because no other data is published
// through the flag.
bool WorkerGroup::isStopRequested() const
{
    return m_stop.load(std::memory_order_relaxed);
}

// The flag is set under the status writer: process() either queued its index before, and it is
// dropped here, or comes later and sees the flag.
void WorkerGroup::requestStop()
{
    utils::Writeable<Status> s(m_status);
    m_stop = true;
    if (!s->queue.empty())
        VLOG(LS_INFO, "Stop requested: %d queued stack indexes cancelled.", static_cast<int>(s->queue.size()));
    s->cancelledIndexes.insert(s->cancelledIndexes.end(), s->queue.begin(), s->queue.end());
    s->queue.clear();
}

void WorkerGroup::join()
{
    // Joined from a copy of the list: a caller of process() appending meanwhile holds the status,
    // which the workers need to finish.
    std::size_t joined = 0;
    for (;;) {
        // The list only grows, so joined stays a valid start: after 2 joins, a fresh copy holding
        // 3 leaves just the third to wait for.
        const std::vector<Sptr<Worker>> workers = *utils::Readable<std::vector<Sptr<Worker>>>(m_workers);
        if (joined == workers.size())
            break;
        for (; joined < workers.size(); ++joined)
            workers[joined]->join();
    }
    // With running above 0 a counted worker can still pop these indexes, so they are left to it.
    utils::Writeable<Status> s(m_status);
    if (s->running == 0 && !s->queue.empty()) {
        for (int idx : s->queue)
            VLOG(LS_ERR, "Stackidx[%d] failed: no worker took it.", idx);
        s->failedIndexes.insert(s->failedIndexes.end(), s->queue.begin(), s->queue.end());
        s->queue.clear();
    }
}

int WorkerGroup::getWorkerCount() const
{
    return utils::Readable<Status>(m_status)->running;
}

std::vector<int> WorkerGroup::getDoneIndexes() const
{
    return utils::Readable<Status>(m_status)->doneIndexes;
}

std::vector<int> WorkerGroup::getFailedIndexes() const
{
    return utils::Readable<Status>(m_status)->failedIndexes;
}

std::vector<int> WorkerGroup::getCancelledIndexes() const
{
    return utils::Readable<Status>(m_status)->cancelledIndexes;
}

// Sorts a copy, so the status keeps the finishing order. Dropping two at both ends needs five
// times: 3, 4, 6, 9, 20 gives a = 2 and b = 2, a range of 6 to 6. With three or four both ranges
// are the same.
std::string WorkerGroup::printPrcTimes() const
{
    std::vector<int> t = utils::Readable<Status>(m_status)->doneTimesMs;
    std::sort(t.begin(), t.end());
    std::ostringstream os;
    os << "Frames processed (ms): ";
    for (std::size_t i = 0; i < t.size(); ++i)
        os << (i ? ", " : "") << t[i];
    const std::size_t n = t.size();
    if (n >= 3) {
        const std::size_t a = n >= 5 ? 2 : 0;
        const std::size_t b = n >= 5 ? n - 3 : n - 1;
        os << "[0, " << n - 1 << "]= " << t[0] << "," << t[n - 1] << " ms. "
           << "[" << a << "," << b << "]=" << t[a] << "," << t[b] << " ms.";
    }
    return os.str();
}

// Call it after join() for complete logs. A worker whose log is not a LogStrStream is counted in
// the header but adds no text.
void WorkerGroup::printWorkerLogsTo(std::string& out) const
{
    utils::Readable<std::vector<Sptr<Worker>>> workers(m_workers);
    LogStrStream header;
    header.print(LS_INFO, __func__, __FILE__, __LINE__, "Printing all preprocessing logs from %d threads.",
                 static_cast<int>(workers->size()));
    out.clear();
    out.reserve(10000);
    header.appendTo(out);
    for (const Sptr<Worker>& w : *workers)
        if (auto* buffered = dynamic_cast<LogStrStream*>(&w->getLog()))
            buffered->appendTo(out);
}

} // namespace vexil::preprc2
