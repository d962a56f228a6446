/*
 * Loads a stored stack, processes one of its layers again and marks that layer DONE in the stack
 * status. preprocessFile drives the order: clean up, load, stamp the time, then preprocessLayer,
 * which picks the layer and returns once the XqvWorker has been joined. Both work on the stack
 * behind frameStack() and on the status in the Reco, which the layer index getters read too. The
 * live-capture operations are fixed answers.
 */
#include "session/recohovland/reprcSys.h"

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "core/errcodes.h"
#include "core/logBase.h"
#include "preprc/xqvWorker.h"
#include "sensor/hovland/hovland.h"
#include "sensor/reco/reco.h"
#include "sensor/study.h"
#include "utils/strings.h"

namespace vexil::session::recohovland {

using sensor::reco::Reco;
using sensor::reco::StackPrcStatus;

// The Reco gets no URL and is not connected in this file; it serves for its stack status and layer
// settings.
ReprcSys::ReprcSys(int id) : BaseSys(id, std::make_unique<Reco>()) {}

ReprcSys::~ReprcSys() = default;

short ReprcSys::init() { return VEXIL_NOT_AVAILABLE; }
short ReprcSys::start() { return VEXIL_NOT_AVAILABLE; }
short ReprcSys::stop() { return VEXIL_OK; }

short ReprcSys::getStatus(int& progress)
{
    progress = 0;
    return VEXIL_NOT_AVAILABLE;
}

short ReprcSys::inquireImage(imgt::Size&, int&) { return VEXIL_NOT_AVAILABLE; }
short ReprcSys::getImage(const TargetImage&, int, const imgt::PointT<int>&) { return VEXIL_NOT_AVAILABLE; }
short ReprcSys::waitUntilStopped() { return VEXIL_OK; }
// Constant even after a failed run: a reprocessing error reaches the caller through
// preprocessFile's return value.
short ReprcSys::getFinalErrCode() const { return VEXIL_OK; }
BaseSys::Outcome ReprcSys::getFinalOutcome() const { return OUTCOME_COMPLETED; }

int ReprcSys::getCenterLayerIdx() const
{
    return utils::Readable<StackPrcStatus>(reco().stackInfo())->getCenterLayerIdx();
}

int ReprcSys::getAutoLayerIdx() const
{
    return utils::Readable<StackPrcStatus>(reco().stackInfo())->getAutoLayerIdx();
}

bool ReprcSys::isReprc() const { return true; }
bool ReprcSys::isAutoLayerUpcoming() const { return false; }
bool ReprcSys::isAutoLayerDoneOrFailed() const { return false; }
bool ReprcSys::isAutofocusImage() const { return false; }
short ReprcSys::getDoneRangeStackIdx(int&, int&) { return VEXIL_NOT_AVAILABLE; }
short ReprcSys::prepareForSaveStackIdx(int) { return VEXIL_NOT_AVAILABLE; }

short ReprcSys::preprocessFile(const char* path)
{
    if (cleanupTempFiles() != VEXIL_OK)
        return VEXIL_FILE_IMAGEDIR_CLEANUP_ERROR;
    short rc = loadSession(path);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Could not load metadata file of image: %s.", utils::makePrintableStr(path ? path : "").c_str());
        return errPublic(rc, VEXIL_FILE_METADATA_READ_ERROR);
    }
    // Set after the load, so the time of this run replaces whatever loading left there.
    frameStack().grabTime.set(utils::Time::makeNow());
    rc = preprocessLayer();
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Could not preprocess imagestack file: %s, err: %s.",
             utils::makePrintableStr(path ? path : "").c_str(), errStr(rc));
        return rc;
    }
    return VEXIL_OK;
}

short ReprcSys::preprocessLayer()
{
    sensor::StackStudy& stack = frameStack();
    if (stack.layers.empty())
        return VEXIL_NO_IMAGE_DATA;
    Reco& r = reco();
    int idx = r.isAngleMode() || !r.isAutoLayerReqEnabled() ? stack.getCenterLayerIdx() : stack.getAutoLayerIdx();
    if (idx < 0) {
        VLOG(LS_WARN, "Center layer not defined, using centermost instead as a fallback.");
        // Rounds down to the lower middle: 7 layers give index 3, and 8 layers give 3 as well.
        idx = (static_cast<int>(stack.layers.size()) - 1) / 2;
    }
    const short rc = sensor::hovland::preprocessImage(stack, idx, *LogGlobal::get());
    if (rc == VEXIL_OK) {
        utils::Writeable<StackPrcStatus> w(r.stackInfo());
        // The status list is separate from the layers and may be shorter, so the index is checked
        // against it; idx is not negative by now.
        if (static_cast<std::size_t>(idx) < w->states.size())
            w->states[static_cast<std::size_t>(idx)].status = sensor::reco::FramePrcState::DONE;
        VLOG(LS_TRACE, "Process done of layerIdx: %d.", idx);
    } else {
        VLOG(LS_ERR, "Preprocessing err: %d.", rc);
    }
    // Asks the link for its centre layer instead of using idx, since the layer processed above may
    // be the auto layer. The join keeps the caller from going on while the worker still runs, and
    // rc stays that of preprocessImage.
    if (r.getCenterLayerIdx() >= 0) {
        const Sptr<preprc::XqvWorker> xqv = r.buildXqvWorkerAndSetCenterLayerRawRois();
        xqv->run();
        xqv->join();
    }
    return rc;
}


} // namespace vexil::session::recohovland
