/*
 * Drives one capture on a flat-panel ceph sensor and answers the host's calls about it. selectDev
 * prepares the unit link and checks the sensor, initGrabbing starts the GrabSession,
 * getDeviceStatus reports on it, and finishGrabbing or unselectDev ends and joins it. The base
 * class owns the unit link and the panel object, and the GrabSession member is given both, so the
 * capture must be over before the base goes. captureResult turns the capture's end into one code,
 * which the status, image, save and finish calls share.
 */
#include "session/orvexquarn/orvexQuarnSession.h"

#include <cstring>
#include <cwchar>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "imgt/imageT2.h"
#include "imgt/size.h"
#include "sensor/quarn/quarn.h"
#include "utils/strings.h"
#include "xray/orvex/orvex.h"

namespace vexil::session::orvexquarn {

namespace {

using U16 = unsigned short;
using U8 = unsigned char;

// 2176 x 1792 pixels at 139 um cover about 302 x 249 mm.
constexpr int kFrameW = 2176;
constexpr int kFrameH = 1792;
constexpr int kPixelUm = 139;
constexpr int kTagRawUnitText = 50101;
constexpr int kSensorFlatPanel = 15;
constexpr int kSensor3d = 16;
// How long finishGrabbing lets a cancelled capture end by itself.
constexpr int kCancelWaitMs = 1500;

xray::orvex::Orvex* newOrvex(const tcp::Url& address, const std::string& password)
{
    // Only address and password are set here; connecting is left to selectDev. The caller takes
    // ownership of the raw pointer, which the constructor below hands on to the base.
    auto* o = new xray::orvex::Orvex();
    o->setOrvexUrl(address);
    o->setPassword(password);
    return o;
}

} // namespace

// The parameter hides the accessor of the same name, hence this->orvex() in the initializer. The
// base is built first, so both accessors already refer to live objects when the GrabSession
// receives them.
OrvexQuarnSession::OrvexQuarnSession(xray::orvex::Orvex* orvex)
    : OrvexQuarnSessionBase(orvex, new sensor::quarn::Quarn()), m_grabSession(this->orvex(), quarn())
{
}

OrvexQuarnSession::OrvexQuarnSession(const tcp::Url& address, const std::string& password)
    : OrvexQuarnSessionBase(newOrvex(address, password), new sensor::quarn::Quarn()),
      m_grabSession(orvex(), quarn())
{
}

OrvexQuarnSession::~OrvexQuarnSession()
{
    // The base destructor deletes the panel and the unit link after this body, so the capture has
    // to be joined while both still exist.
    stopAndJoin();
}

bool OrvexQuarnSession::isReprcType() const
{
    return false;
}

short OrvexQuarnSession::setD(int tag, double value)
{
    // Any refusal by the capture, whatever its code, passes the tag on to the base; the host then
    // sees the base's answer and not the capture's.
    if (m_grabSession.setConfigOption(tag, value, std::string()) == VEXIL_OK)
        return VEXIL_OK;
    return OrvexQuarnSessionBase::setD(tag, value);
}

short OrvexQuarnSession::setS(int tag, const wchar_t* text, int length)
{
    // length is an upper bound: wcsnlen stops at an earlier terminator, and text without a
    // terminator is not read past length. Null text or a length of 0 or less leaves narrow empty.
    std::string narrow;
    if (text && length > 0)
        narrow = utils::convWideToAnsi(std::wstring(text, wcsnlen(text, static_cast<std::size_t>(length))));
    // A capture option may carry empty text and is passed on as it is; only the raw unit text
    // below has to hold something.
    if (tag != kTagRawUnitText)
        return m_grabSession.setConfigOption(tag, 0, narrow);
    if (narrow.empty()) {
        VLOG(LS_ERR, "Failed to read input string.");
        return VEXIL_BAD_PARAM_VALUE;
    }
    VLOGC(LS_TRACE, LC_COM, "Sending arbitary msg to orvex: %s.", tcp::msgToTxt(narrow).c_str());
    return orvex().sendStr(narrow);
}

short OrvexQuarnSession::selectDev()
{
    xray::orvex::Orvex& o = orvex();
    // A link that is both connected and reserved skips the three steps. Otherwise they run in this
    // order, as reserving and reading the version need a connection, and the first failure returns
    // without undoing the earlier steps.
    if (!o.isReserved() || !o.getConnected()) {
        short rc = o.connect();
        if (rc != VEXIL_OK) {
            VLOG(LS_ERR, "Failed to connect to orvex, err: %s.", errStr(rc));
            return errPublic(rc, VEXIL_XRAY_NOT_PRESENT);
        }
        rc = o.reserve();
        if (rc != VEXIL_OK) {
            VLOG(LS_ERR, "Failed to lock orvex, err: %s.", errStr(rc));
            return errPublic(rc, VEXIL_XRAY_RESERVE_FAILED);
        }
        rc = o.updDevInfo();
        if (rc != VEXIL_OK) {
            VLOG(LS_ERR, "Failed to upd version info to orvex, err: %s.", errStr(rc));
            return errPublic(rc, VEXIL_XRAY_INIT_FAILED);
        }
        VLOG(LS_INFO, "Orvex version: %s.", o.getSwVersion().getShortLabel(5).c_str());
    }
    // Asked on every selection, also over a link that was already reserved, so the type tested
    // below is not one remembered from an earlier query.
    const short rc = o.askSensorTypeCeph(nullptr);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to detect ceph sensor, code: %s.", errStr(rc));
        return errPublic(rc, VEXIL_XRAY_INIT_FAILED);
    }
    const int type = o.getSensorTypeCeph();
    if (type == kSensorFlatPanel)
        return VEXIL_OK;
    // Told apart from the other wrong types because the host gets a code of its own for it: the 3D
    // sensor has to be removed, while any other type counts as no ceph sensor connected.
    if (type == kSensor3d) {
        VLOG(LS_ERR, "Ceph blocked by 3D sensor.");
        return VEXIL_REMOVE_PAN_SENSOR;
    }
    VLOG(LS_ERR, "Failed to detect quarn, detected: %d.", type);
    return VEXIL_CEPH_SENSOR_NOT_CONNECTED;
}

void OrvexQuarnSession::stopAndJoin()
{
    // The stop has to come first: a join alone would block until the capture ended by itself.
    m_grabSession.stop();
    m_grabSession.join();
}

short OrvexQuarnSession::cancelAndJoin()
{
    // A capture that was not started or has already ended has nothing to cancel and goes straight
    // to the join.
    const GrabSessionState main = m_grabSession.getMainState();
    if (main != GSS_STANDBY && main != GSS_END) {
        const short rc = m_grabSession.cancel();
        // Returns before the join, which would otherwise block the host through the rest of a
        // capture that cannot be cancelled now.
        if (rc != VEXIL_OK) {
            VLOG(LS_NOTE,
                 "Cancel disabled in current state. Application should continue polling VEXIL_get_device_status(). "
                 "err: %s.",
                 errStr(rc));
            return rc;
        }
        VLOG(LS_INFO, "Grabbing cancelled. Now blocking until the grabbing session ends by its own.");
        // A device that does not answer must not hold the host's finish: past the bound the cancel
        // becomes the hard stop, which closes both links.
        if (!m_grabSession.waitForEnd(kCancelWaitMs)) {
            VLOG(LS_NOTE, "Grabbing did not end within %d ms of the cancel, stopping it.", kCancelWaitMs);
            m_grabSession.stop();
        }
    }
    m_grabSession.join();
    VLOG(LS_INFO, "Orvex+quarn grabsession is terminated.");
    return VEXIL_OK;
}

short OrvexQuarnSession::unselectDev()
{
    stopAndJoin();
    VLOG(LS_INFO, "Orvex+quarn grabsession is terminated.");
    return VEXIL_OK;
}

short OrvexQuarnSession::inquireImage(int, int, int, int& width, int& height, int& xRes, int& yRes, int& bpp,
                                      int& sixth)
{
    width = kFrameW;
    height = kFrameH;
    xRes = yRes = kPixelUm;
    bpp = 16;
    sixth = 0;
    return VEXIL_OK;
}

short OrvexQuarnSession::initGrabbing(GrabType type, bool flag)
{
    short rc = VEXIL_OK;
    switch (type) {
    // The first argument of start selects the processing path; GT_ARG0 and GT_ARG2 share the raw
    // one. An unknown type returns before anything is started.
    case GT_ARG1: rc = m_grabSession.start(true, flag); break;
    case GT_ARG0:
    case GT_ARG2: rc = m_grabSession.start(false, flag); break;
    default: VLOG(LS_ERR, "Invalid grabtype: %d.", static_cast<int>(type)); return VEXIL_INVALID_PARAMETER_VALUE;
    }
    if (rc != VEXIL_OK)
        VLOG(LS_ERR, "Failed to init grabbing, err: %s.", errStr(rc));
    return rc;
}

bool OrvexQuarnSession::isCaptureUnderWay() const
{
    return m_grabSession.isUnderWay();
}

short OrvexQuarnSession::getFrame(int frameIdx, int width, int height, unsigned short* buffer, int& highestIdx)
{
    const sensor::quarn::Quarn& q = quarn();
    // Set before the checks, so the host learns the highest index even when its own request is
    // refused. With a highest index of 4, asking for 5 gives VEXIL_NO_IMAGE_DATA, which a host can
    // try again later, while -1 is a parameter error.
    highestIdx = q.getMaxFrameIdx();
    if (frameIdx > highestIdx)
        return VEXIL_NO_IMAGE_DATA;
    if (frameIdx < 0)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (!buffer) {
        VLOG(LS_ERR, "Null target image data buffer.");
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    const sensor::quarn::framestack::ConstItemPtr frame = q.getFrame(frameIdx);
    const imgt::ImageT2<U16>& img = frame->image;
    const imgt::Size size{img.w(), img.h()};
    if (width != size.w || height != size.h) {
        VLOG(LS_ERR, "Incorrect target frame size: %s, expected: %s.", imgt::Size{width, height}.toStr().c_str(),
             size.toStr().c_str());
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // Copied row by row because source rows lie dataRowLength() apart, which may exceed the width,
    // while the host's buffer is packed: row 2 of a 2176 wide frame starts at element 4352.
    const std::size_t rowBytes = sizeof(U16) * static_cast<std::size_t>(size.w);
    for (int y = 0; y < size.h; ++y)
        std::memcpy(buffer + static_cast<std::size_t>(y) * static_cast<std::size_t>(size.w),
                    img.origin() + static_cast<std::size_t>(y) * img.dataRowLength(), rowBytes);
    return VEXIL_OK;
}

short OrvexQuarnSession::getDeviceStatus(short* progress)
{
    if (progress) {
        const bool ready = m_grabSession.isImgCalReady() || m_grabSession.isImgPrcReady();
        *progress = ready ? static_cast<short>(quarn().getImgSize().w) : 0;
    }
    // Read once, so that all three range tests judge the same state while the capture moves on.
    // They rely on the order of the GrabSessionState values: a new state has to be placed inside
    // the range whose answer it should give.
    const GrabSessionState exact = m_grabSession.getExactState();
    if (exact >= GSS_STANDBY && exact <= GSS_WAITREADY)
        return VEXIL_GRAB_NOT_READY;
    if (exact >= GSS_READY && exact <= GSS_DISCONNECT)
        return VEXIL_GRAB_BUSY;
    if (exact >= GSS_END && exact <= GSS_END_ABORTED)
        return captureResult();
    throw VH_EXCEPTION("Unexpected state: %d.", static_cast<int>(exact));
}

short OrvexQuarnSession::captureResult() const
{
    const GrabSessionState exact = m_grabSession.getExactState();
    const short err = m_grabSession.getErr();
    // A normal end hands out its recorded code unchanged; only a cancelled or aborted one needs
    // the fallback codes below.
    if (exact != GSS_END_CANCELLED && exact != GSS_END_ABORTED)
        return err;
    VLOG(LS_NOTE, "Capture ended (canceled/error). err: %s.", errStr(err));
    if (err != VEXIL_OK)
        return err;
    VLOG(LS_WARN, "No errcode specified.");
    // Never a success: the capture gave no image.
    return exact == GSS_END_CANCELLED ? static_cast<short>(VEXIL_GRAB_CANCELLED)
                                      : static_cast<short>(VEXIL_INTERNAL_ERROR);
}

bool OrvexQuarnSession::isFailed() const
{
    // An error recorded while the capture still runs does not count yet; the main state must have
    // reached the end first.
    return m_grabSession.getMainState() == GSS_END && captureResult() != VEXIL_OK;
}

short OrvexQuarnSession::getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height)
{
    if (!buffer || width <= 0 || height <= 0) {
        VLOG(LS_ERR, "Invalid target buffer: %p, %d x %d.", static_cast<void*>(buffer), width, height);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // What a failed capture left is no image.
    if (isFailed()) {
        VLOG(LS_ERR, "getImage: The capture failed, no image.");
        return VEXIL_NO_IMAGE_DATA;
    }
    const auto w = static_cast<unsigned long>(width);
    const auto h = static_cast<unsigned long>(height);
    // Depths 1 to 8 take one byte per pixel and 9 to 16 take two, so a 1000 x 800 request at depth
    // 12 needs a buffer of at least 1,600,000 bytes.
    const bool eightBit = depth >= 1 && depth <= 8;
    // Once ready, an image is not written again during the capture. Until then the capture has no
    // image, and an empty one is not handed out as if it were one.
    const bool prc = m_grabSession.isImgPrcReady();
    if (!prc && !m_grabSession.isImgCalReady()) {
        VLOG(LS_TRACE, "getImage: Currently no image data available.");
        return VEXIL_NO_IMAGE_DATA;
    }
    // Uses the flag read above instead of asking again, so the image chosen is the one that was
    // tested even if processing finishes in between.
    const imgt::ImageT2<U16>& src = prc ? quarn().getImgPrc() : quarn().getImgCal();
    short rc = VEXIL_OK;
    if (eightBit) {
        // The base maps the source from its own minimum and maximum onto 0 .. 255.
        imgt::ImageT2<U8> out(buffer, w, h, imgt::ByReference);
        rc = getImageImpl(ConstImageRef(src), skip, x, y, ImageRef(out));
    } else if (depth >= 9 && depth <= 16) {
        // The image wraps the host's buffer by reference, so getImageImpl writes straight into it.
        // At these depths the values are copied without scaling.
        imgt::ImageT2<U16> out(reinterpret_cast<U16*>(buffer), w, h, imgt::ByReference);
        rc = getImageImpl(ConstImageRef(src), skip, x, y, ImageRef(out));
    } else {
        throw VH_EXCEPTION("Invalid bit depth: %d.", depth);
    }
    if (rc != VEXIL_OK)
        VLOG(LS_ERR, "Failed to get image, err: %s.", errStr(rc));
    return rc;
}

short OrvexQuarnSession::finishGrabbing()
{
    // On a refusal the capture is still running and has no result yet, so the host gets the
    // refusal and has to call again.
    const short rc = cancelAndJoin();
    if (rc != VEXIL_OK) {
        VLOG(LS_WARN, "Unexpected err: %s.", errStr(rc));
        return rc;
    }
    const short err = captureResult();
    if (err != VEXIL_OK)
        VLOG(LS_INFO, "Image capture did not succeed, err: %s.", errStr(err));
    return err;
}

short OrvexQuarnSession::saveImage(const char* fileName, short* value, short format)
{
    if (!fileName)
        return VEXIL_INVALID_PARAMETER_VALUE;
    // The processed image is zero-filled until the capture makes it, and what a failed capture left is
    // no image either: nothing to save.
    if (!m_grabSession.isImgPrcReady() || isFailed()) {
        VLOG(LS_ERR, "Failed to save final image, err: %s.", errStr(VEXIL_NO_IMAGE_DATA));
        return VEXIL_NO_IMAGE_DATA;
    }
    int detail = 0;
    // Only the processed image is saved; unlike getImage there is no falling back to the
    // calibrated one. The detail value reaches the host even when saving fails.
    short rc = saveFinalImage(quarn().getImgPrc(), fileName, format, getJpgQuality(), detail);
    if (value)
        *value = static_cast<short>(detail);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to save final image, err: %s.", errStr(rc));
        rc = errPublic(rc, VEXIL_FILE_IMAGE_WRITE_ERROR);
    }
    return rc;
}

} // namespace vexil::session::orvexquarn
