/*
 * Turns the host's calls into calls on one BaseSys, adding argument checks, range limits and the
 * translation between layer numbers around the centre and stack indices. The host selects, starts,
 * polls and finishes a capture; a stop answered with VEXIL_GRAB_DONE means that layers can be
 * saved, not that the capture was cancelled. finishGrabbing, hovlandLayer and hovlandGetAFImage
 * leave their choice in m_layerToSave, which saveImageSlice writes, so the order of these calls
 * decides which layer is saved. saveImage and preprocess ask the system for its final layer
 * instead.
 */
#include "session/recohovland/session.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "core/errcodes.h"
#include "imgt/imageT2.h"
#include "session/hostImageView.h"
#include "utils/strings.h"

namespace vexil::session::recohovland {

namespace {

constexpr int kTagJpegQuality = 2000;

std::string printable(const char* text) { return utils::makePrintableStr(text ? text : ""); }

} // namespace

Session::Session(BaseSys* system) : sys(system)
{
    // Refusing null here lets the other methods use sys without a check.
    if (!sys)
        throw VH_EXCEPTION("Given sys is NULL.");
}

Session::~Session()
{
    sys->shutdown();
}

int Session::sessionId() const { return sys->sysId(); }

bool Session::isReprcType() const { return sys->isReprc(); }

const char* Session::reprcFileTag() const { return sys->reprcFileTag(); }

// ---- parameters

short Session::getD(int tag, double* value)
{
    if (!value)
        return VEXIL_INVALID_PARAMETER_VALUE;
    // These tags are worked out from the system's present state on each query, so 113 and 1018
    // change together when isAutofocusImage does. Other tags go to the system.
    switch (tag) {
    case 109: *value = sessionId(); return VEXIL_OK;
    case 113: *value = sys->isAutofocusImage() ? 254 : 127; return VEXIL_OK;
    case 520: *value = sys->isReprc() ? 1 : 0; return VEXIL_OK;
    case 703:
        VLOGC(LS_TRACE, LC_FUNC, "VEXIL_PTAG_HOVLAND.");
        *value = sys->isMultiLayerResult() ? 1 : 0;
        if (*value == 0)
            VLOGC(LS_TRACE, LC_FUNC, "Hovland multilayer disabled.");
        return VEXIL_OK;
    case 1018:
        VLOGC(LS_TRACE, LC_FUNC, "VEXIL_PTAG_AUTOFOCUS_EXP.");
        *value = sys->isAutofocusImage() ? 1 : 0;
        return VEXIL_OK;
    default: return sys->getDouble(tag, *value);
    }
}

short Session::getS(int tag, wchar_t* buffer, int length)
{
    if (tag != 110)
        return sys->getString(tag, buffer, length);
    if (!buffer || length < 1)
        return VEXIL_INVALID_PARAMETER_VALUE;
    const int rc = utils::convAnsiToWide(name(), buffer, static_cast<unsigned long>(length), 0);
    // The length check above guarantees room for this terminator. Every result but 0 is reported
    // as a buffer that is too small.
    if (rc == -1)
        buffer[0] = L'\0';
    return rc == 0 ? VEXIL_OK : VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
}

short Session::setD(int tag, double value)
{
    if (tag != kTagJpegQuality)
        return sys->setDouble(tag, value);
    // Written as a negated range so that NaN, for which both comparisons are false, is rejected
    // too.
    if (!(value > 0.0 && value <= 100.0)) {
        VLOG(LS_ERR, "Invalid jpeg quality: %f.", value);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // Values below 0.5 round to 0 and are raised to 1: 0.3 is stored as 1, 89.5 as 90.
    m_jpegQuality = std::max(1, static_cast<int>(std::lround(value)));
    return VEXIL_OK;
}

short Session::setS(int tag, const wchar_t* text, int length)
{
    if (!text || length < 0)
        return VEXIL_INVALID_PARAMETER_VALUE;
    // The length decides where the text ends, so it needs no terminator, and 0 gives an empty
    // string.
    return sys->setString(tag, std::wstring(text, static_cast<std::size_t>(length)));
}

// ---- device

short Session::selectDev() { return sys->init(); }

short Session::unselectDev()
{
    // Never the capture's own cancel, which would wait for the layers: the links close at once.
    sys->shutdown();
    VLOG(LS_TRACE, "Stopped ok.");
    return VEXIL_OK;
}

short Session::inquireImage(int, int, int, int& width, int& height, int& xRes, int& yRes, int& bpp, int& sixth)
{
    imgt::Size size{0, 0};
    int resolution = 0;
    const short rc = sys->inquireImage(size, resolution);
    if (rc != VEXIL_OK) {
        // Drops anything the failed call may have written, so the host gets zero sizes and
        // resolution with the error code; bpp is 16 either way.
        size = imgt::Size{0, 0};
        resolution = 0;
    }
    width = size.w;
    height = size.h;
    xRes = yRes = resolution;
    bpp = 16;
    sixth = 0;
    return rc;
}

short Session::initGrabbing(GrabType, bool)
{
    // A second exposure follows an autofocus exposure in the same session.
    if (sys->isAutofocusImage())
        sys->reset();
    // Without the reset above, a GrabSys whose autofocus exposure has given its image would answer
    // 43 here.
    return sys->start();
}

bool Session::isCaptureUnderWay() const
{
    return sys->isCaptureUnderWay();
}

short Session::getFrame(int, int, int, unsigned short*, int& highestIdx)
{
    // The layer stack hands out no frames; after a capture that gave no image it says so.
    const BaseSys::Outcome o = sys->getFinalOutcome();
    // A capture that has no outcome yet takes the OK path below, where highestIdx keeps the host's
    // value.
    if (o == BaseSys::OUTCOME_FAILED || o == BaseSys::OUTCOME_CANCELLED) {
        highestIdx = -1;
        return VEXIL_NO_IMAGE_DATA;
    }
    return VEXIL_OK;
}

short Session::getDeviceStatus(short* progress)
{
    int p = 0;
    const short rc = sys->getStatus(p);
    // Limited before narrowing so that a large value cannot wrap: 40000 becomes 32767.
    if (progress)
        *progress = static_cast<short>(std::clamp(p, SHRT_MIN, SHRT_MAX));
    return rc;
}

short Session::getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height)
{
    return getImageIntoHostBuffer(*sys, buffer, depth, skip, x, y, width, height);
}

short Session::finishGrabbing()
{
    int progress = 0;
    const short status = sys->getStatus(progress);
    // Returns before stop, leaving the system as it is; the next initGrabbing resets it and starts
    // the second exposure.
    if (sys->isAutofocusImage() && status == VEXIL_OK)
        return VEXIL_IMAGE_UNFINISHED;
    const short rc = sys->stop();
    if (rc == VEXIL_GRAB_DONE) {
        // A multi-layer result starts from its first layer, and so does a single result with no
        // auto layer upcoming. A single result with an auto layer at index 4 selects 4.
        const int idx = sys->isMultiLayerResult() || !sys->isAutoLayerUpcoming() ? sys->getFirstLayerIdx()
                                                                                   : sys->getAutoLayerIdx();
        if (idx < 0) {
            VLOG(LS_ERR, "Failed to get first layer idx.");
            return VEXIL_NO_IMAGE_DATA;
        }
        m_layerToSave = idx;
        VLOG(LS_TRACE, "First frame[%d] ready, next VEXIL_save_image_slice()/VEXIL_save_image() will save it.", idx);
        return VEXIL_OK;
    }
    VLOG(LS_NOTE, "Stopping grab, ec: %s.", errStr(rc));
    // The final code is read only after this wait, once the capture has had time to settle it. A
    // failing wait is logged and does not replace that code.
    const short waited = sys->waitUntilStopped();
    if (waited != VEXIL_OK)
        VLOG(LS_ERR, "WaitUntilStopped ec: %s.", errStr(waited));
    return sys->getFinalErrCode();
}

// ---- saving

short Session::saveImage(const char* fileName, short* value, short format)
{
    if (!fileName || !*fileName) {
        VLOG(LS_ERR, "No file name given.");
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // Independent of m_layerToSave: a layer picked through hovlandLayer does not change what is
    // written here.
    const int idx = sys->getFinalLayerIdx();
    if (idx < 0) {
        VLOG(LS_ERR, "Error retrieving final layer idx.");
        return VEXIL_NO_IMAGE_DATA;
    }
    int slices = 0;
    int osError = 0;
    const short rc = sys->saveLayer(fileName, format, m_jpegQuality, idx, -1, slices, osError);
    if (rc != VEXIL_OK)
        VLOG(LS_ERR, "Failed to save image to: %s, err: %s", printable(fileName).c_str(), errStr(rc));
    if (value)
        *value = static_cast<short>(std::clamp(osError, SHRT_MIN, SHRT_MAX));
    return errPublic(rc, VEXIL_FILE_IMAGE_WRITE_ERROR);
}

short Session::saveImageSlice(const char* fileName, int format, int sliceIdx, int& first, int& second)
{
    // Cleared before the name check, so both outputs are defined on the early return as well.
    first = 0;
    second = 0;
    if (!fileName || !*fileName) {
        VLOG(LS_ERR, "No file name given.");
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // m_layerToSave holds the last successful choice, because a failed selection leaves the
    // earlier one in place.
    return sys->saveLayer(fileName, format, m_jpegQuality, m_layerToSave, sliceIdx, first, second);
}

short Session::preprocess(const char* rawFileName, const char* processedFileName, int format, int quality,
                          int& value)
{
    value = 0;
    short rc = sys->preprocessFile(rawFileName);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Reprocessing failed, err: %s.", errStr(rc));
        return rc;
    }
    const int idx = sys->getFinalLayerIdx();
    if (idx < 0) {
        VLOG(LS_ERR, "Failed to get layerIdx to save.");
        return VEXIL_NO_IMAGE_DATA;
    }
    if (!processedFileName || !*processedFileName) {
        VLOG(LS_ERR, "No file name given.");
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    int slices = 0;
    // Uses the quality passed in, not the one setD stored.
    rc = sys->saveLayer(processedFileName, format, quality, idx, -1, slices, value);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to save final image to: %s, err: %s.", printable(processedFileName).c_str(), errStr(rc));
        return errPublic(rc, VEXIL_FILE_IMAGE_WRITE_ERROR);
    }
    return VEXIL_OK;
}

// ---- layer choice

short Session::hovlandDone() { return sys->stop(); }

short Session::hovlandLayer(int n)
{
    if (m_lastLayerPrepared) {
        VLOG(LS_TRACE, "Layer %d not prepared, last layer prepared was the last.", n);
        return VEXIL_GRAB_DONE;
    }
    const int c = sys->getCenterLayerIdx();
    // Added in 64 bits because n comes from the host: INT_MAX with centre 3 would overflow an int,
    // and is limited to INT_MAX instead. Normally centre 3 and n = -2 give stack index 1.
    const long long wide = static_cast<long long>(n) + c;
    const int i = static_cast<int>(std::clamp<long long>(wide, INT_MIN, INT_MAX));
    VLOG(LS_TRACE, "Set layer %d (around 0) to be saved, stackIdx: %d.", n, i);
    const short rc = sys->prepareForSaveStackIdx(i);
    if (rc == VEXIL_OK) {
        m_layerToSave = i;
        // Treats the stack as symmetric about its centre, so the last layer lies as far above it
        // as the first lies below. With centre 3, n = 3 is index 6, the last of seven; later calls
        // then answer VEXIL_GRAB_DONE at the top.
        m_lastLayerPrepared = n == c;
        VLOG(LS_TRACE, "Set to save: stackIdx[%d], isLast: %d.", i, m_lastLayerPrepared ? 1 : 0);
    }
    return rc;
}

short Session::hovlandMinMaxLayers(int& min, int& max)
{
    int first = -1;
    int last = -1;
    const short rc = sys->getDoneRangeStackIdx(first, last);
    // Leaves min and max untouched, unlike the error branch below, which zeroes them.
    if (rc == VEXIL_NOT_AVAILABLE) {
        VLOG(LS_NOTE, "No layers available yet.");
        return VEXIL_NOT_AVAILABLE;
    }
    if (rc != VEXIL_OK || first < 0 || last < 0) {
        VLOG(LS_ERR, "Get layers done ec: %s, min: %d, max: %d", errStr(rc), first, last);
        min = max = 0;
        return rc;
    }
    const int c = sys->getCenterLayerIdx();
    // Done indices become numbers around the centre: with centre 3, indices 2 to 4 give -1 to 1.
    // Once the last layer is prepared, or with centre 0, the full range is reported instead, here
    // -3 to 3.
    if (!m_lastLayerPrepared && c != 0) {
        min = first - c;
        max = last - c;
        return VEXIL_OK;
    }
    VLOG(LS_TRACE, "Last layer already prepared -> GRAB_DONE.");
    min = -c;
    max = c;
    return VEXIL_GRAB_DONE;
}

short Session::hovlandGetAFStatus(int& status)
{
    if (!sys->isAutoLayerUpcoming()) {
        status = 0;
        return VEXIL_NOT_AVAILABLE;
    }
    // 1 means the auto layer is still awaited; 2 covers both done and failed, so it does not
    // promise an image.
    status = sys->isAutoLayerDoneOrFailed() ? 2 : 1;
    return VEXIL_OK;
}

short Session::hovlandGetAFImage()
{
    if (!sys->isAutoLayerUpcoming() || !sys->isAutoLayerDoneOrFailed())
        return VEXIL_NOT_AVAILABLE;
    const int idx = sys->getAutoLayerIdx();
    if (idx < 0) {
        VLOG(LS_ERR, "Failed to get af frame idx.");
        return VEXIL_NO_IMAGE_DATA;
    }
    // Hands over no pixels: it only selects the layer for the next saveImageSlice.
    m_layerToSave = idx;
    return VEXIL_OK;
}

} // namespace vexil::session::recohovland
