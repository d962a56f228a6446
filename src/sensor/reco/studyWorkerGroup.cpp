/*
 * Mirrors a worker pool's per-layer signals into a shared status table. Each signal override first
 * runs the base class's own bookkeeping and then records the new state through setState; the three
 * completion signals hand the base's next index back unchanged. The table's lock is taken inside
 * setState, so it is not held while the base method runs.
 */
#include "sensor/reco/studyWorkerGroup.h"

#include "core/LogFile.h"

namespace vexil::sensor::reco {

StudyWorkerGroup::StudyWorkerGroup(utils::Guarded<StackPrcStatus>& status) : stackStatus(status) {}

// The base joins the workers, which report into stackStatus: that must happen while this object is
// still whole.
StudyWorkerGroup::~StudyWorkerGroup()
{
    join();
}

void StudyWorkerGroup::setState(int stackIdx, FramePrcState::Status s)
{
    // Locked before the bounds check, so the size tested belongs to the very array written below.
    utils::Writeable<StackPrcStatus> w(stackStatus);
    if (stackIdx < 0 || static_cast<std::size_t>(stackIdx) >= w->states.size()) {
        VLOG(LS_WARN, "StackIdx[%d]: no such layer for state %s.", stackIdx, FramePrcState::toStr(s));
        return;
    }
    w->states[static_cast<std::size_t>(stackIdx)].status = s;
}

void StudyWorkerGroup::signalIsProcessing(int stackIdx)
{
    WorkerGroup::signalIsProcessing(stackIdx);
    setState(stackIdx, FramePrcState::PRC);
}

int StudyWorkerGroup::signalIsDoneAndGetNextIndex(int stackIdx, int timeMs)
{
    const int next = WorkerGroup::signalIsDoneAndGetNextIndex(stackIdx, timeMs);
    setState(stackIdx, FramePrcState::DONE);
    return next;
}

int StudyWorkerGroup::signalIsFailedAndGetNextIndex(int stackIdx, const std::string& what)
{
    const int next = WorkerGroup::signalIsFailedAndGetNextIndex(stackIdx, what);
    setState(stackIdx, FramePrcState::FAILED);
    return next;
}

int StudyWorkerGroup::signalIsCancelledAndGetNextIndex(int stackIdx)
{
    const int next = WorkerGroup::signalIsCancelledAndGetNextIndex(stackIdx);
    // The states do not tell a cancelled layer from one whose job threw.
    setState(stackIdx, FramePrcState::FAILED);
    return next;
}

} // namespace vexil::sensor::reco
