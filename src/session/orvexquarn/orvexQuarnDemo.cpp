/*
 * Replays a stored 16-bit image through the calls of a live capture session. initGrabbing loads
 * the pixels on the host's thread and starts a worker that advances m_fakeState between timed
 * pauses. getDeviceStatus turns that state into result codes, while getImage and saveImage serve
 * the image members. For session id 17 the worker also runs process(), which fills m_imgPrc before
 * it publishes FAKE_PROCESSED; other ids end at FAKE_EXPOSED. finishGrabbing joins the worker
 * before it judges or advances the state itself.
 */
#include "session/orvexquarn/orvexQuarnDemo.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "core/vexiliniClass.h"
#include "imgt/histogram.h"
#include "imgt/io/io.h"
#include "imgt/lut.h"
#include "session/orvexquarn/orvexQuarnDemoTestSeam.h"
#include "utils/strings.h"

namespace vexil::session::orvexquarn {

namespace {

constexpr int kQuarnSessionId = 17;
constexpr int kParamTableSize = 30;
// As a signed 16-bit value this is -32767.
constexpr short kNoParam = static_cast<short>(0x8001);

std::mutex& timingMutex()
{
    static std::mutex m;
    return m;
}

seam::QuarnDemoTiming& timing()
{
    static seam::QuarnDemoTiming t;
    return t;
}

seam::QuarnDemoTiming currentTiming()
{
    // The copy is taken under the lock, so a capture keeps the timing it started with even when
    // the seam changes it meanwhile.
    std::lock_guard<std::mutex> lock(timingMutex());
    return timing();
}

short clampShort(double v)
{
    // Rounds before limiting, so 99.6 gives 100 and 70000 gives 32767 instead of wrapping.
    return static_cast<short>(std::min(32767.0, std::max(-32768.0, std::round(v))));
}

} // namespace

namespace seam {
void setQuarnDemoTiming(const QuarnDemoTiming& t)
{
    std::lock_guard<std::mutex> lock(timingMutex());
    timing() = t;
}
void resetQuarnDemoTiming() { setQuarnDemoTiming(QuarnDemoTiming()); }
} // namespace seam

OrvexQuarnDemo::OrvexQuarnDemo(int devType, int sessionId, const std::string& imagePath, const std::string& name)
    : OrvexQuarnReprc(false), m_devType(devType), m_sessionId(sessionId), m_name(name), m_imagePath(imagePath)
{
}

OrvexQuarnDemo::~OrvexQuarnDemo()
{
    // The worker uses this object's members. m_stopCv and m_stopMutex are declared after m_thread
    // and so are destroyed before it, which is why the join has to happen here.
    stopCapture();
}

int OrvexQuarnDemo::sessionId() const
{
    return m_sessionId;
}

void OrvexQuarnDemo::initializeDevice() {}

short OrvexQuarnDemo::selectDev()
{
    return VEXIL_OK;
}

short OrvexQuarnDemo::unselectDev()
{
    stopCapture();
    return VEXIL_OK;
}

bool OrvexQuarnDemo::isReprcType() const
{
    return true;
}

void OrvexQuarnDemo::stopCapture()
{
    if (!m_thread)
        return;
    {
        // The flag changes under the mutex that pause() waits with; otherwise a worker that has
        // just tested it could miss the notification and sleep its full time.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopRequested = true;
    }
    m_stopCv.notify_all();
    // Must not be reached with m_mutex held: the worker may be about to lock it in process(), and
    // the join would then never return.
    m_thread->join();
    m_thread.reset();
}

bool OrvexQuarnDemo::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_stopMutex);
    // The predicate is tested before any waiting, so pause(0) merely asks whether a stop is
    // pending. A negative time counts as 0.
    return !m_stopCv.wait_for(lock, std::chrono::milliseconds(std::max(0, ms)), [this] { return m_stopRequested; });
}

// With pauses of 2000 and 2000 ms the state is IDLE up to 2 s, EXPOSING up to 4 s, then EXPOSED. A
// stop during a pause leaves the state as it was, and finishGrabbing completes it from there.
void OrvexQuarnDemo::fakeCapture(int startMs, int exposeMs)
{
    if (!pause(startMs))
        return;
    m_fakeState = FAKE_EXPOSING;
    if (!pause(exposeMs))
        return;
    m_fakeState = FAKE_EXPOSED;
    // The status says 1 only for an image that is there: the processing runs before it.
    if (m_sessionId == kQuarnSessionId && pause(0))
        process();
}

// Runs on the worker, or on the host's thread from finishGrabbing once the worker is joined, so
// two runs never overlap. A failed cleanup fails the capture just as failed preprocessing does.
short OrvexQuarnDemo::process()
{
    short rc = cleanupFiles();
    imgt::ImageT2<unsigned short> processed;
    if (rc == VEXIL_OK) {
        // Works into a local image without the lock, so getImage is not held up during the
        // preprocessing.
        rc = preprocessImage(m_imgRaw, processed);
        if (rc != VEXIL_OK)
            VLOG(LS_ERR, "Failed to preprocess demoimage, err: %d.", rc);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stored before the state becomes FAKE_FAILED: getDeviceStatus reads both without the lock,
    // and must find the code once it sees that state.
    m_result = rc;
    if (rc != VEXIL_OK) {
        m_fakeState = FAKE_FAILED;
        return rc;
    }
    m_imgPrc = processed;
    updatePreview(m_imgPrc);
    // Set last, so a status of done implies that m_imgPrc and its preview are in place.
    m_fakeState = FAKE_PROCESSED;
    return VEXIL_OK;
}

short OrvexQuarnDemo::loadImage()
{
    if (!m_imgRaw.isEmpty())
        return VEXIL_OK;
    // Into a fresh image: a failed read leaves the session without pixels.
    imgt::ImageT2<unsigned short> loaded;
    const imgt::io::Err e = imgt::io::loadImg(loaded, m_imagePath);
    if (e != imgt::io::Ok || loaded.isEmpty()) {
        VLOG(LS_ERR, "Failed to load demo image: %s, err: %s.", utils::makePrintableStr(m_imagePath).c_str(),
             imgt::io::toStr(e));
        return VEXIL_FILE_OPEN_ERROR;
    }
    m_imgRaw = loaded;
    return VEXIL_OK;
}

void OrvexQuarnDemo::updatePreview(const imgt::ImageT2<unsigned short>& image)
{
    if (image.isEmpty())
        return;
    imgt::HistogramT<unsigned short> hist;
    hist.make(image, image.box());
    unsigned short lo = 0;
    unsigned short hi = 65535;
    // When no usable points are found, the full range is restored, and about 257 neighbouring raw
    // values then share one preview level (65535 / 255).
    if (hist.findMinMax(0.005, 0.05, lo, hi) != 0) {
        lo = 0;
        hi = 65535;
    }
    imgt::LutT<unsigned char> lut;
    lut.assignLin(lo, hi, 0, 255, 65536);
    imgt::ImageT2<unsigned char> preview;
    lut.applyTo(image, preview);
    m_imgPreview = preview;
}

short OrvexQuarnDemo::inquireImage(int, int, int, int& width, int& height, int& xRes, int& yRes, int& bpp,
                                   int& sixth)
{
    const short rc = loadImage();
    if (rc != VEXIL_OK)
        return rc;
    width = m_imgRaw.w();
    height = m_imgRaw.h();
    xRes = yRes = clampShort(m_imgRaw.attrib().pixelUm);
    bpp = 16;
    sixth = 1;
    return VEXIL_OK;
}

short OrvexQuarnDemo::initGrabbing(GrabType, bool)
{
    // One fake capture at a time: one still running ends here.
    stopCapture();
    // Reset before anything can fail: after a failed start the status is VEXIL_GRAB_NOT_READY and
    // finishGrabbing returns VEXIL_NO_IMAGE_DATA.
    m_fakeState = FAKE_IDLE;
    m_started = false;
    VexilIni::refresh();
    // A capture that cannot give an image fails here, not after it has played its time: without its
    // image (the host need not inquire first) or, for the panel's demo, its metadata.
    short rc = loadImage();
    if (rc == VEXIL_OK && m_sessionId == kQuarnSessionId) {
        rc = loadMetaData(m_imagePath.c_str());
        if (rc != VEXIL_OK)
            VLOG(LS_ERR, "Failed to demoimage: %s metadata, err: %d.", utils::makePrintableStr(m_imagePath).c_str(),
                 rc);
    }
    if (rc != VEXIL_OK)
        return rc;
    m_result = VEXIL_OK;
    m_started = true;
    updatePreview(m_imgRaw);
    {
        // An earlier stopCapture leaves the flag set. Without this reset the new worker's first
        // pause would end at once and the state would stay IDLE.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopRequested = false;
    }
    const seam::QuarnDemoTiming t = currentTiming();
    m_thread = std::make_unique<utils::OwnedThread>();
    m_thread->start([this, t] { fakeCapture(t.startMs, t.exposeMs); });
    return VEXIL_OK;
}

short OrvexQuarnDemo::getDeviceStatus(short* progress)
{
    // Read once, so the progress and the returned code describe the same moment although the
    // worker may move on.
    const int state = m_fakeState;
    // The panel's demo is done once its image is processed.
    const bool done = state == FAKE_PROCESSED || (state == FAKE_EXPOSED && m_sessionId != kQuarnSessionId);
    // The progress jumps from 0 to the image width in pixels, limited to 32767; there are no
    // values in between.
    if (progress)
        *progress = done ? clampShort(m_imgRaw.w()) : 0;
    if (state == FAKE_IDLE)
        return VEXIL_GRAB_NOT_READY;
    if (state == FAKE_FAILED)
        return m_result;
    return done ? static_cast<short>(VEXIL_OK) : static_cast<short>(VEXIL_GRAB_BUSY);
}

short OrvexQuarnDemo::getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height)
{
    // Keeps process() from replacing the processed image or the preview while pixels are being
    // copied.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (depth < 1 || depth > 16)
        throw VH_EXCEPTION("Invalid bit depth: %d.", depth);
    if (!buffer || width <= 0 || height <= 0) {
        VLOG(LS_ERR, "Invalid target buffer: %p, %d x %d.", static_cast<void*>(buffer), width, height);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // A capture whose processing failed has no image, as saving says too.
    if (m_fakeState == FAKE_FAILED) {
        VLOG(LS_ERR, "No image: the capture failed.");
        return VEXIL_NO_IMAGE_DATA;
    }
    const auto w = static_cast<unsigned long>(width);
    const auto h = static_cast<unsigned long>(height);
    // The depth decides the pixel size of the caller's buffer: 1000 x 800 pixels need at least
    // 800000 bytes up to depth 8, and 1600000 bytes from 9 to 16.
    if (depth <= 8) {
        imgt::ImageT2<unsigned char> out(buffer, w, h, imgt::ByReference);
        return getImageImpl(ConstImageRef(m_imgPreview), skip, x, y, ImageRef(out));
    }
    // Until processing is done, 16-bit requests get the stored pixels.
    const imgt::ImageT2<unsigned short>& src = m_fakeState == FAKE_PROCESSED ? m_imgPrc : m_imgRaw;
    imgt::ImageT2<unsigned short> out(reinterpret_cast<unsigned short*>(buffer), w, h, imgt::ByReference);
    return getImageImpl(ConstImageRef(src), skip, x, y, ImageRef(out));
}

short OrvexQuarnDemo::finishGrabbing()
{
    // A fake capture still running ends now, as if it had run its time: it must not change the state
    // after this capture has been finished.
    stopCapture();
    if (!m_started)
        return VEXIL_NO_IMAGE_DATA;
    if (m_fakeState == FAKE_FAILED)
        return m_result;
    // Relies on the order of the enum: IDLE and EXPOSING lie below EXPOSED. If the host finishes
    // after 1 s, the state goes from IDLE to EXPOSED here and process() then runs on the host's
    // thread.
    if (m_fakeState < FAKE_EXPOSED)
        m_fakeState = FAKE_EXPOSED;
    if (m_sessionId != kQuarnSessionId || m_fakeState == FAKE_PROCESSED)
        return VEXIL_OK;
    return process();
}

short OrvexQuarnDemo::saveImage(const char* fileName, short* value, short format)
{
    if (m_imgPrc.isEmpty() || m_fakeState == FAKE_FAILED) {
        VLOG(LS_ERR, "No image to save.");
        return VEXIL_NO_IMAGE_DATA;
    }
    if (!fileName)
        return VEXIL_INVALID_PARAMETER_VALUE;
    int detail = 0;
    const short rc = saveFinalImage(m_imgPrc, fileName, format, getJpgQuality(), detail);
    // Passed on before the result is checked, so the caller gets the detail of a failed save too.
    if (value)
        *value = static_cast<short>(detail);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to save image to: %s, err: %s", utils::makePrintableStr(fileName).c_str(), errStr(rc));
        return VEXIL_FILE_IMAGE_WRITE_ERROR;
    }
    return VEXIL_OK;
}

short OrvexQuarnDemo::getParams(long, VexilParam*, char*, long, long, long*)
{
    return VEXIL_NOT_AVAILABLE;
}

short OrvexQuarnDemo::setParams(VexilParam*, long)
{
    return VEXIL_NOT_AVAILABLE;
}

short OrvexQuarnDemo::getSetParams(short operation, short* table30)
{
    if (!table30)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (operation == 3) {
        VLOG(LS_INFO, "VEXIL_SET_PARAM: mode: %d.", table30[1]);
        return VEXIL_OK;
    }
    // Also runs for an unknown operation, so the table is overwritten even when
    // VEXIL_BAD_PARAM_OPERATION is returned. The caller must supply room for 30 values.
    std::fill(table30, table30 + kParamTableSize, kNoParam);
    return operation == 2 || operation == 4 ? VEXIL_OK : VEXIL_BAD_PARAM_OPERATION;
}

} // namespace vexil::session::orvexquarn
