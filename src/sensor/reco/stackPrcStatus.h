#pragma once
// The state of every layer of a stack while the reconstruction PC delivers it, with the two layers
// that are treated apart: the centre layer (sent first, unrequested) and the optional auto layer
// (always the last entry). Not synchronised: the link keeps it in a guarded value.
#include <string>
#include <vector>

#include "utils/time.h"

namespace vexil::sensor::reco {

class FramePrcState {
public:
    enum Status : int {
        NONE = 0,      // configured, not yet computed by the reconstruction PC
        INITIAL = 1,   // the centre layer, expected unrequested
        AVAILABLE = 2, // computed; may be requested
        REQ = 3,       // requested, waiting for its image
        LOADED = 4,    // image received, waiting for a layer worker
        PRC = 5,       // being preprocessed
        DONE = 6,
        FAILED = 7, // given up
    };

    // The status name; "?" for other values.
    static const char* toStr(Status s);
    // "(<depthIdx>,<angleIdx>)"
    std::string toStrIdx() const;
    // "(<depthIdx>,<angleIdx>)=<status number>"
    std::string toStr() const;

    Status status = NONE;
    int depthIdx = -1; // 100 for the auto layer
    int angleIdx = -1;
    utils::Time reqTime; // null until requested
    int reqCnt = 0;
};

class StackPrcStatus {
public:
    using Status = FramePrcState::Status;

    // The layers, auto layer last.
    std::vector<FramePrcState> states;

    // The states, without the auto layer.
    long getLayerCnt() const;
    int getCenterLayerIdx() const { return centerLayerIdx; }
    int getAutoLayerIdx() const { return autoLayerIdx; }
    void resetCenterLayerIdx() { centerLayerIdx = -1; }
    void resetAutoLayerIdx() { autoLayerIdx = -1; }
    // VhException "Stack is empty, cannot set center idx" for an empty list (both), "Index %d out of
    // range: [0,%d]  " for an index beyond it.
    void setCenterLayerIdx(unsigned long idx);
    void setAutoLayerIdx(unsigned long idx);

    // Layers first..last get s. An index outside the list (negatives included) logs ERR and nothing
    // changes.
    void setRangeStatus(int first, int last, Status s);
    // The same for the layers whose status is ifStatus.
    void setRangeStatusIf(int first, int last, Status s, Status ifStatus);
    // False outside the list.
    bool isLayerDoneOrFailed(unsigned long idx) const;

    // Rebuilds the list for a stack of count stored layers (all NONE) and picks the centre and auto
    // layer from the count. Returns 1.
    short initBasedOn(bool angleMode, bool autoLayer, int count);
    // The first layer waited for (REQ or INITIAL); -1 when none.
    int getLastReq() const;
    // The centre, then outwards alternating below and above, then the auto layer: the first of them
    // AVAILABLE; -1 when none.
    int getNextToReq() const;
    // The run of DONE or FAILED layers around a finished centre, auto layer excluded: 1; 43 while the
    // centre is missing or unfinished (first and last -1); 116 when the list is too short for the
    // centre (first and last at the centre).
    short getRangeDoneOrFailed(int& first, int& last) const;

private:
    bool isIdx(long idx) const { return idx >= 0 && idx < static_cast<long>(states.size()); }
    // Checks both ends; false after an ERR record.
    bool checkRange(int first, int last) const;

    int centerLayerIdx = -1;
    int autoLayerIdx = -1;
};

} // namespace vexil::sensor::reco
