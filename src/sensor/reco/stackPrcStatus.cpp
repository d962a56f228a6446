/*
 * Tracks how far the layers of a stack have come, and works out which layer to request next and
 * which finished layers surround the centre. initBasedOn sizes the list and derives the centre and
 * auto indices from the count; the queries then combine those two indices with the statuses. The
 * range setters log and ignore a bad range, while the index setters throw. No setter checks
 * whether a status change makes sense, so the order of states is up to the caller.
 */
#include "sensor/reco/stackPrcStatus.h"

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcodes.h"

namespace vexil::sensor::reco {

const char* FramePrcState::toStr(Status s)
{
    switch (s) {
    case NONE: return "NONE";
    case INITIAL: return "INITIAL";
    case AVAILABLE: return "AVAILABLE";
    case REQ: return "REQ";
    case LOADED: return "LOADED";
    case PRC: return "PRC";
    case DONE: return "DONE";
    case FAILED: return "FAILED";
    }
    // Reached for a number cast to Status that matches no enumerator.
    return "?";
}

std::string FramePrcState::toStrIdx() const
{
    return "(" + std::to_string(depthIdx) + "," + std::to_string(angleIdx) + ")";
}

// Layer (3,0) in state LOADED gives "(3,0)=4".
std::string FramePrcState::toStr() const
{
    return toStrIdx() + "=" + std::to_string(static_cast<int>(status));
}

long StackPrcStatus::getLayerCnt() const
{
    const long n = static_cast<long>(states.size());
    if (n == 0)
        return 0;
    // The auto layer occupies one entry of states, so 6 entries with an auto index set count as 5
    // layers.
    return autoLayerIdx >= 0 ? n - 1 : n;
}

namespace {

void checkSettableIdx(unsigned long idx, std::size_t count)
{
    // Must come before the range check, whose message computes count - 1; that would wrap for an
    // empty list.
    if (count == 0)
        throw VH_EXCEPTION("Stack is empty, cannot set center idx");
    if (idx >= count)
        throw VH_EXCEPTION("Index %d out of range: [0,%d]  ", static_cast<int>(idx), static_cast<int>(count - 1));
}

} // namespace

void StackPrcStatus::setCenterLayerIdx(unsigned long idx)
{
    checkSettableIdx(idx, states.size());
    centerLayerIdx = static_cast<int>(idx);
}

void StackPrcStatus::setAutoLayerIdx(unsigned long idx)
{
    checkSettableIdx(idx, states.size());
    autoLayerIdx = static_cast<int>(idx);
}

bool StackPrcStatus::checkRange(int first, int last) const
{
    const std::size_t n = states.size();
    // The cast turns a negative index into a huge value, so one comparison rejects both ends: -1
    // becomes 4294967295 with 32-bit unsigned. An order of first > last is not rejected; the
    // callers' loops then change nothing.
    if (static_cast<unsigned>(first) >= n) {
        VLOG(LS_ERR, "MinIdx invalid: %d.", first);
        return false;
    }
    if (static_cast<unsigned>(last) >= n) {
        VLOG(LS_ERR, "MaxIdx invalid: %d.", last);
        return false;
    }
    return true;
}

void StackPrcStatus::setRangeStatus(int first, int last, Status s)
{
    if (!checkRange(first, last))
        return;
    VLOG(LS_INFO, "Set frames [%d,%d] => %s.", first, last, FramePrcState::toStr(s));
    for (int i = first; i <= last; ++i)
        states[static_cast<std::size_t>(i)].status = s;
}

void StackPrcStatus::setRangeStatusIf(int first, int last, Status s, Status ifStatus)
{
    if (!checkRange(first, last))
        return;
    VLOG(LS_INFO, "Set frames [%d,%d] => %s, if: %s", first, last, FramePrcState::toStr(s),
         FramePrcState::toStr(ifStatus));
    for (int i = first; i <= last; ++i) {
        FramePrcState& f = states[static_cast<std::size_t>(i)];
        // Layers that have already moved on to another status keep it.
        if (f.status == ifStatus)
            f.status = s;
    }
}

bool StackPrcStatus::isLayerDoneOrFailed(unsigned long idx) const
{
    if (idx >= states.size())
        return false;
    const Status s = states[idx].status;
    return s == FramePrcState::DONE || s == FramePrcState::FAILED;
}

short StackPrcStatus::initBasedOn(bool angleMode, bool autoLayer, int count)
{
    if (count < 0) {
        VLOG(LS_ERR, "Invalid layer count: %d.", count);
        count = 0;
    }
    // With an auto layer the count is even and integer division still hits the middle of the rest:
    // 6 entries give centre 2 of layers 0..4 and auto layer 5. A count of 0 gives centre 0, so the
    // queries must check the index against the list.
    const int c = (count - 1) / 2;
    const bool even = count % 2 == 0;
    if (angleMode && even) {
        VLOG(LS_WARN, "Incorrect number of frames in angle mode: %d.", count);
        centerLayerIdx = c;
        autoLayerIdx = -1;
    } else {
        // An odd count leaves no spare entry beside a symmetric stack, so the request for an auto
        // layer is dropped.
        if (autoLayer && !even) {
            VLOG(LS_NOTE, "Layer count: %d implies autolayer no autolayer, but autolayer is requested.", count);
            autoLayer = false;
        } else if (!autoLayer && even) {
            VLOG(LS_TRACE, "Layer count: %d implies autolayer is the last, but autolayer is not requested.", count);
        }
        if (angleMode || !autoLayer) {
            centerLayerIdx = c;
            autoLayerIdx = -1;
        } else if (count < 2) {
            VLOG(LS_WARN, "Not enough frames for AL.");
            centerLayerIdx = 0;
            autoLayerIdx = -1;
        } else {
            centerLayerIdx = (count - 1) / 2;
            autoLayerIdx = count - 1;
        }
    }
    // Resizing keeps entries that already exist, hence the explicit status reset. It has to follow
    // the resize because the range check uses the new size, and it is skipped for 0, where the
    // last index would be -1.
    states.resize(static_cast<std::size_t>(count));
    if (count > 0)
        setRangeStatus(0, count - 1, FramePrcState::NONE);
    return 1;
}

int StackPrcStatus::getLastReq() const
{
    int waited = -1;
    for (std::size_t i = 0; i < states.size(); ++i) {
        const Status s = states[i].status;
        if (s != FramePrcState::REQ && s != FramePrcState::INITIAL)
            continue;
        // The lowest index wins; the loop runs on just to log further waiting layers.
        if (waited < 0)
            waited = static_cast<int>(i);
        else
            VLOG(LS_WARN, "stackIdx[%d] is %s, but idx[%d] is the waited for.", static_cast<int>(i),
                 FramePrcState::toStr(s), waited);
    }
    return waited;
}

int StackPrcStatus::getNextToReq() const
{
    auto available = [this](long idx) {
        return isIdx(idx) && states[static_cast<std::size_t>(idx)].status == FramePrcState::AVAILABLE;
    };
    const int c = centerLayerIdx;
    if (c < 0)
        return -1;
    if (available(c))
        return c;
    // With centre 2 the order is 2, 1, 3, 0, 4, and then the auto layer.
    for (int k = 1; k <= c; ++k) {
        if (available(c - k))
            return c - k;
        if (available(c + k))
            return c + k;
    }
    if (autoLayerIdx >= 0 && available(autoLayerIdx))
        return autoLayerIdx;
    return -1;
}

short StackPrcStatus::getRangeDoneOrFailed(int& first, int& last) const
{
    first = -1;
    last = -1;
    const int c = centerLayerIdx;
    // The index check also covers an unset centre of -1, before the cast to unsigned.
    if (!isIdx(c) || !isLayerDoneOrFailed(static_cast<unsigned long>(c)))
        return VEXIL_NOT_AVAILABLE;
    first = c;
    last = c;
    const long cnt = getLayerCnt();
    // A centre c needs c layers on both sides, so centre 2 needs at least 5 without the auto
    // layer.
    if (cnt < 2L * c + 1) {
        VLOG(LS_ERR, "Invalid layer cnt: %d, idxCenter: %d.", static_cast<int>(cnt), c);
        return VEXIL_INTERNAL_ERROR;
    }
    // The bound 2 * c keeps the auto layer out of the run. With centre 2, layers 1 to 4 finished
    // and layer 0 still in PRC, the result is first 1 and last 4; an unfinished layer ends the run
    // even if finished ones lie beyond it.
    while (last + 1 <= 2 * c && isLayerDoneOrFailed(static_cast<unsigned long>(last + 1)))
        ++last;
    while (first - 1 >= 0 && isLayerDoneOrFailed(static_cast<unsigned long>(first - 1)))
        --first;
    return VEXIL_OK;
}

} // namespace vexil::sensor::reco
