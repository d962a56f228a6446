#pragma once
// A bounded pool of worker threads running one job per stack index (a layer of a layer stack).
//
// The owner hands the pool a prototype worker (the seed) and a CPU configuration, then stack indexes
// in any order and from any thread. While fewer workers run than the limit, an index gets a fresh
// copy of the seed on a thread of its own; otherwise it waits in a first-in, first-out queue, and a
// worker that finishes takes the next one on the same thread. join() returns once every index handed
// in was done, failed or cancelled: a job that throws is logged and reported failed, and the pool
// goes on with the queued indexes. requestStop() drops the queued indexes (reported cancelled) and
// running jobs look at it between their steps.
//
// Lock order: the status before the worker list. Worker threads take only the status.
#include <atomic>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logBase.h"
#include "utils/guarded.h"
#include "utils/ownedThread.h"

namespace vexil::preprc2 {

class WorkerStatusListener {
public:
    virtual ~WorkerStatusListener();
    virtual void signalIsProcessing(int stackIdx) = 0;
    // The index was done in timeMs; returns the next index to process, or -1 to end the worker.
    virtual int signalIsDoneAndGetNextIndex(int stackIdx, int timeMs) = 0;
    // The job of the index threw (what: its message); the next index, or -1.
    virtual int signalIsFailedAndGetNextIndex(int stackIdx, const std::string& what) = 0;
    // The job of the index ended early on a stop request; the next index, or -1.
    virtual int signalIsCancelledAndGetNextIndex(int stackIdx) = 0;
    virtual bool isStopRequested() const = 0;
};

class Worker {
public:
    virtual ~Worker();
    virtual void run() = 0;
    virtual void join() = 0;
    // A new worker of the same kind sharing this one's job data.
    virtual Sptr<Worker> createCopy(int threadId, int stackIdx, WorkerStatusListener& listener) = 0;
    virtual LogBase& getLog() = 0;
    virtual void threadMain() = 0;
};

// Thrown by a job that leaves its work unfinished because the pool was asked to stop.
class WorkCancelled : public std::runtime_error {
public:
    WorkCancelled();
};

// A worker running doWork for its index, then for every index its listener hands back, on one
// thread. Its records go to its own buffered log. A concrete worker joins in its own destructor,
// while its members are still alive.
class GenericWorker : public Worker {
public:
    GenericWorker(int threadId, int stackIdx, WorkerStatusListener& listener);
    GenericWorker(const GenericWorker&) = delete;
    GenericWorker& operator=(const GenericWorker&) = delete;
    // Joins a thread that a subclass left running (FATAL): it must not outlive the worker.
    ~GenericWorker() override;

    // Starts threadMain on a thread; a second run throws VhException "Run called while thread
    // non-null.".
    void run() override;
    // Waits for the thread when there is one; never for the calling thread itself.
    void join() override;
    LogBase& getLog() override;
    // threadExecute; an exception of a job is logged FATAL to the process log ("Thread[%d] throw
    // exception: %s."), the index reported failed (WorkCancelled: cancelled) and the next index
    // handed back is processed. Nothing leaves the thread.
    void threadMain() override;

    // The job for stackIdx.
    virtual void doWork() = 0;
    virtual void threadExecute();
    virtual void signalProcessing();
    virtual int signalIsDoneAndGetNextIndex(int timeMs);

    // True once the pool was asked to stop.
    bool isStopRequested() const;
    // "StackIdx: <stackIdx> ThreadId: <threadId>"
    std::string toStr() const;
    int getThreadId() const { return threadId; }
    int getStackIdx() const { return stackIdx; }

protected:
    int threadId;
    int stackIdx;
    WorkerStatusListener& listener;
    LogStrStream log;
    utils::OwnedThread thread;

private:
    // stackIdx has been reported to the listener.
    bool m_reported = false;
};

class CpuConfig {
public:
    virtual ~CpuConfig();
    virtual int getThreadsMaxCount() const = 0;
    virtual int getCpuCoreCount() const = 0;
    // "threadsMaxCount: <max>, cpuCoreCount: <cores>"
    virtual std::string toStr() const;
};

class WorkerGroup : public WorkerStatusListener {
public:
    struct Status {
        int running = 0;
        std::list<int> queue; // oldest first
        std::vector<int> doneIndexes; // in finishing order
        std::vector<int> doneTimesMs;
        std::vector<int> failedIndexes;
        std::vector<int> cancelledIndexes;
    };

    WorkerGroup();
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;
    // join(), then the workers and the seed are released.
    ~WorkerGroup() override;

    // Takes ownership; a previous seed is released.
    void setWorkerSeed(Worker* seed);
    Sptr<Worker> createWorker(int threadId, int stackIdx);
    // Limit: the thread maximum when above 0, else the core count when above 1, else 1.
    void loadConfig(const CpuConfig& config);
    void setSingleThreadMode();
    int getWorkerMaxCount() const;
    // "Preprocessing: max threads: <limit>"
    std::string printConfig() const;

    // Starts a copy of the seed for the index, or queues it. After a stop request the index is
    // reported cancelled at once. Without a seed: VhException "No worker seed set.".
    void process(int stackIdx);
    void signalIsProcessing(int stackIdx) override;
    int signalIsDoneAndGetNextIndex(int stackIdx, int timeMs) override;
    int signalIsFailedAndGetNextIndex(int stackIdx, const std::string& what) override;
    int signalIsCancelledAndGetNextIndex(int stackIdx) override;
    bool isStopRequested() const override;
    // Drops the queued indexes (reported cancelled); running jobs end at their next check. The pool
    // stays stopped.
    void requestStop();

    // Joins every worker, those started meanwhile included. Indexes still queued then (no worker
    // could be started for them) are reported failed.
    void join();
    int getWorkerCount() const;
    std::vector<int> getDoneIndexes() const;
    std::vector<int> getFailedIndexes() const;
    std::vector<int> getCancelledIndexes() const;
    // "Frames processed (ms): t0, t1, ..." sorted, and for three times or more the whole range and
    // the range without the two fastest and two slowest.
    std::string printPrcTimes() const;
    // A header record, then the buffered log of every worker in creation order.
    void printWorkerLogsTo(std::string& out) const;

private:
    // Under the status writer: the next queued index, or -1 with one worker fewer.
    static int popNextOrRetire(Status& s);

    utils::Guarded<Status> m_status;
    utils::Guarded<std::vector<Sptr<Worker>>> m_workers; // creation order
    int m_workerMaxCount;
    Sptr<Worker> m_seed;
    std::atomic<bool> m_stop;
};

} // namespace vexil::preprc2
