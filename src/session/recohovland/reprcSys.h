#pragma once
// Reprocessing of a stored stack session file: preprocessFile loads the stack, processes its final
// layer again with the current configuration and leaves it for the layer-stack session to write.
// Everything runs on the caller's thread; the capture operations answer 43.
#include <memory>

#include "session/recohovland/baseSys.h"

namespace vexil::session::recohovland {

class ReprcSys : public BaseSys {
public:
    explicit ReprcSys(int sysId);
    ~ReprcSys() override;

    short init() override;
    short start() override;
    short stop() override;
    short getStatus(int& progress) override;
    short inquireImage(imgt::Size& size, int& resolution) override;
    short getImage(const TargetImage& target, int skip, const imgt::PointT<int>& point) override;
    short waitUntilStopped() override;
    short getFinalErrCode() const override;
    Outcome getFinalOutcome() const override;
    int getCenterLayerIdx() const override;
    int getAutoLayerIdx() const override;
    bool isReprc() const override;
    bool isAutoLayerUpcoming() const override;
    bool isAutoLayerDoneOrFailed() const override;
    bool isAutofocusImage() const override;
    short getDoneRangeStackIdx(int& first, int& last) override;
    short prepareForSaveStackIdx(int idx) override;
    // Cleans up, loads the stack (101 as 216) and processes the final layer: 1 or the failing step's code.
    short preprocessFile(const char* path) override;

    // The centre layer (angle mode, or no auto layer asked for), else the auto layer; the middle one
    // when the stack flags neither. 24 for an empty stack.
    virtual short preprocessLayer();
};

} // namespace vexil::session::recohovland
