#pragma once
// The pool that preprocesses received layers, reporting each layer's progress into the link's layer
// states: PRC when a worker takes it, DONE when it is finished, FAILED when its job threw or was
// cancelled (so that the completion getters never wait for a layer nobody works on).
#include <string>

#include "preprc2/workerGroup.h"
#include "sensor/reco/stackPrcStatus.h"
#include "utils/guarded.h"

namespace vexil::sensor::reco {

class StudyWorkerGroup : public preprc2::WorkerGroup {
public:
    explicit StudyWorkerGroup(utils::Guarded<StackPrcStatus>& status);
    ~StudyWorkerGroup() override;

    void signalIsProcessing(int stackIdx) override;
    int signalIsDoneAndGetNextIndex(int stackIdx, int timeMs) override;
    int signalIsFailedAndGetNextIndex(int stackIdx, const std::string& what) override;
    int signalIsCancelledAndGetNextIndex(int stackIdx) override;

private:
    // Under the write lock; an index outside the states is left alone (the stack was rebuilt).
    void setState(int stackIdx, FramePrcState::Status s);

    utils::Guarded<StackPrcStatus>& stackStatus;
};

} // namespace vexil::sensor::reco
