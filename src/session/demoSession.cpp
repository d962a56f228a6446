/*
 * Plays a capture device from an image file. inquireImage loads and inverts the picture and has to
 * come before initGrabbing, which starts a thread that uncovers the preview band by band from the
 * right edge. Meanwhile the host polls getDeviceStatus and getImage; finishGrabbing then sets the
 * final image, which saveImage writes. The thread and the host share the preview and its column
 * count through m_grabbed, and a stop request travels through m_stopRequested under m_stopMutex.
 */
#include "session/demoSession.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <sstream>

#include <boost/thread/thread.hpp>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/errcode.h"
#include "imgt/filter/filter.h"
#include "imgt/histogram.h"
#include "imgt/io/io.h"
#include "imgt/lut.h"
#include "imgt/utils/scale.h"
#include "session/demoSessionTestSeam.h"
#include "utils/imageSave.h"
#include "utils/strings.h"

namespace vexil::session {

namespace {

std::mutex& timingMutex()
{
    static std::mutex m;
    return m;
}

// The caller must hold timingMutex() while it uses the returned reference.
seam::DemoTiming& timing()
{
    static seam::DemoTiming t;
    return t;
}

// Hands out a copy, so a running capture keeps the pauses it started with even if setDemoTiming is
// called meanwhile.
seam::DemoTiming currentTiming()
{
    std::lock_guard<std::mutex> lock(timingMutex());
    return timing();
}

constexpr unsigned short kDemoMax = 4095;
constexpr int kParamTableSize = 30;
// The "no value" entry of the host's parameter table (32769 as a 16-bit value).
constexpr short kNoParam = static_cast<short>(-32767);

// Rounds halves away from zero, then limits to the 16-bit range: 99.5 gives 100 and 40000 gives
// 32767. A NaN ends up as -32768 because of the argument order in std::max.
int clampShort(double v)
{
    return static_cast<int>(std::min(32767.0, std::max(-32768.0, std::round(v))));
}

// The part of [from, from + len) that lies inside [0, limit).
void clampSpan(long long from, long long len, int limit, int& outFrom, int& outLen)
{
    // For example, from -20 with len 100 and limit 60 gives start 0 and length 60. A span wholly
    // past the end, such as from 80, gives start 60 and length 0.
    const long long a = std::max(0LL, from);
    const long long b = std::min(static_cast<long long>(limit), from + len);
    outFrom = static_cast<int>(std::min(a, static_cast<long long>(limit)));
    outLen = b > a ? static_cast<int>(b - a) : 0;
}

} // namespace

namespace seam {
void setDemoTiming(const DemoTiming& t)
{
    std::lock_guard<std::mutex> lock(timingMutex());
    timing() = t;
}
void resetDemoTiming() { setDemoTiming(DemoTiming()); }
} // namespace seam

// Touches no file: the image at imagePath is read by the first inquireImage.
DemoSession::DemoSession(int devType, int sessionKind, const std::string& imagePath, const std::string& name)
    : m_devType(devType), m_sessionKind(sessionKind), m_name(name), m_imagePath(imagePath), m_phase(0)
{
}

DemoSession::~DemoSession()
{
    // The front end unselects before deleting; a session deleted without that must not leave its
    // thread running on a dead object.
    stopCapture();
}

int DemoSession::sessionId() const { return m_sessionKind; }
const char* DemoSession::name() const { return m_name.c_str(); }
void DemoSession::initializeDevice() {}

// An unknown tag still writes 0 to value along with its error code. A null value pointer takes
// precedence over the unknown tag.
short DemoSession::getD(int tag, double* value)
{
    double v = 0;
    short rc = VEXIL_OK;
    switch (tag) {
    case 100: v = 66; break;
    case 101: v = 5; break;
    case 102: v = 180; break;
    case 108: v = 1; break;
    case 109: v = m_sessionKind; break;
    default: rc = VEXIL_VALUE_NOT_AVAILABLE; break;
    }
    if (!value)
        return VEXIL_INVALID_PARAMETER_VALUE;
    *value = v;
    return rc;
}

short DemoSession::getS(int, wchar_t*, int) { return VEXIL_VALUE_NOT_AVAILABLE; }
// Settings are accepted and dropped, so getD keeps answering with its fixed values.
short DemoSession::setD(int, double) { return VEXIL_OK; }
short DemoSession::setS(int, const wchar_t*, int) { return VEXIL_OK; }
short DemoSession::selectDev() { return VEXIL_OK; }

short DemoSession::unselectDev()
{
    stopCapture();
    return VEXIL_OK;
}

// Ends the capture thread and waits for it; without a thread it does nothing, so repeated calls
// are harmless. The wait lasts until the thread reaches its next pause or finishes, since a
// preview update in progress is not interrupted.
void DemoSession::stopCapture()
{
    if (!m_thread)
        return;
    {
        // Setting the flag under the mutex keeps the wake-up from slipping in between the check
        // and the wait inside pause. The lock must be gone before the join, because the thread
        // needs the same mutex to leave its pause.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopRequested = true;
    }
    m_stopCv.notify_all();
    if (m_thread->joinable())
        m_thread->join();
    m_thread.reset();
}

// Sleeps for ms milliseconds and returns true, or returns false as soon as a stop is requested.
// The flag stays set until the next initGrabbing, so a request made between two pauses is caught
// by the later one. The predicate also absorbs spurious wake-ups.
bool DemoSession::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_stopMutex);
    return !m_stopCv.wait_for(lock, std::chrono::milliseconds(std::max(0, ms)), [this] { return m_stopRequested; });
}

short DemoSession::inquireImage(int, int, int, int& width, int& height, int& xRes, int& yRes, int& bpp, int& sixth)
{
    // The product is taken in 64 bits so that large sizes cannot overflow. Once pixels are present
    // the file is not read again; after a failed read the next inquiry tries anew.
    if (static_cast<long long>(m_image.w()) * m_image.h() <= 0) {
        // Loaded into a fresh image so that a failed read leaves the session without pixels; inverted
        // once here rather than on every inquiry.
        imgt::ImageT2<unsigned short> loaded;
        const imgt::io::Err e = imgt::io::loadImg(loaded, m_imagePath);
        if (e != imgt::io::Ok || loaded.isEmpty()) {
            VLOG(LS_ERR, "Failed to load demo image: %s, err: %s.", utils::makePrintableStr(m_imagePath).c_str(),
                 imgt::io::toStr(e));
            return VEXIL_FILE_IMAGE_READ_ERROR;
        }
        imgt::filter::invertUnsigned(loaded, loaded, kDemoMax, imgt::PointT<int>(0, 0), imgt::Rect::null());
        m_image = loaded;
    }
    width = static_cast<short>(m_image.w());
    height = static_cast<short>(m_image.h());
    xRes = yRes = clampShort(m_image.attrib().pixelUm);
    bpp = 16;
    sixth = 1;
    return VEXIL_OK;
}

short DemoSession::initGrabbing(GrabType, bool)
{
    // One capture thread at a time: a capture still running ends here, the new one starts afresh.
    stopCapture();
    {
        // The flag may be cleared only after the old thread has been joined; cleared earlier, that
        // thread could miss its stop and run on. The same order keeps its late m_cancelled = true
        // from marking the new capture.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopRequested = false;
    }
    m_cancelled = false;
    {
        utils::Writeable<Grabbed> g(m_grabbed);
        // Resetting the count makes getDeviceStatus report not ready instead of the previous
        // capture's finished state.
        g->columns = 0;
    }
    updatePreview(m_image, 0);
    const imgt::ImageT2<unsigned short> image = m_image;
    m_thread = std::make_unique<boost::thread>([this, image]() { fakeCapture(image); });
    return VEXIL_OK;
}

// Thread body: a start pause, an exposure pause, then the preview bands with a pause after each.
// Exceptions are caught here because one leaving the thread function would end the whole process.
void DemoSession::fakeCapture(imgt::ImageT2<unsigned short> image)
{
    try {
        std::ostringstream id;
        id << boost::this_thread::get_id();
        VLOG(LS_TRACE, "Preview thread started (%s)", id.str().c_str());
        const seam::DemoTiming t = currentTiming();
        bool going = pause(t.startMs);
        if (going) {
            m_phase = 1;
            going = pause(t.exposeMs);
        }
        const int w = image.w();
        // At least one column per band, so that images narrower than 10 columns end too.
        const int step = std::max(1, w / 10);
        // At width 1000 the step is 100 and c runs from 0 to 800; the pass at 0 draws nothing. The
        // full width is left to the update after the loop, so completion is reported only once no
        // stop has cut the bands short.
        for (int c = 0; going && c + step < w; c += step) {
            updatePreview(image, c);
            going = pause(t.stepMs);
        }
        if (!going) {
            m_cancelled = true;
            VLOG(LS_TRACE, "Preview thread cancelled.");
            return;
        }
        updatePreview(image, w);
        m_phase = 2;
        VLOG(LS_TRACE, "Preview thread done.");
    } catch (const std::exception& e) {
        VLOG(LS_ERR, "Preview thread failed: %s", e.what());
    } catch (...) {
        VLOG(LS_ERR, "Preview thread failed.");
    }
}

// Redraws the whole uncovered part, not just the new band, because its contrast is recomputed from
// the histogram of all columns shown so far. With width 1000 and 300 columns the region covers
// columns 700 to 999. A count of 0 returns early and leaves m_grabbed untouched.
void DemoSession::updatePreview(const imgt::ImageT2<unsigned short>& image, int columns)
{
    const int w = image.w();
    const int h = image.h();
    const int n = std::min(columns, w);
    if (n <= 0 || h <= 0)
        return;
    const imgt::Rect region(w - n, 0, n, h);
    imgt::HistogramT<unsigned short> hist;
    hist.make(image, region);
    unsigned short lo = 0;
    unsigned short hi = 65535;
    // Without usable limits the table falls back to the full 16-bit range.
    if (hist.findMinMax(0.005, 0.05, lo, hi) != 0) {
        lo = 0;
        hi = 65535;
    }
    imgt::LutT<unsigned char> lut;
    lut.assignLin(lo, hi, 0, 255, 65536);

    // Shared access is taken only after the histogram and table are built, which keeps it short
    // for the polling host. The count changes within the same access as the pixels it describes.
    utils::Writeable<Grabbed> g(m_grabbed);
    if (g->preview.w() < w || g->preview.h() < h)
        g->preview.assign(w, h, imgt::InitValue<unsigned char>(0, true));
    lut.applyTo(image, region, g->preview, imgt::PointT<int>(region.x(), region.y()));
    g->columns = n;
}

// Derives the state from the uncovered column count: none is not ready, fewer than the image width
// is busy, the full width is done. A cancelled capture overrides these, yet progress still
// receives the count.
short DemoSession::getDeviceStatus(short* progress)
{
    utils::Readable<Grabbed> g(m_grabbed);
    const int columns = g->columns;
    if (progress)
        *progress = static_cast<short>(columns);
    if (m_cancelled)
        return VEXIL_GRAB_CANCELLED;
    if (columns >= m_image.w())
        return VEXIL_OK;
    return columns <= 0 ? VEXIL_GRAB_NOT_READY : VEXIL_GRAB_BUSY;
}

// Depths 1 to 8 deliver the preview as bytes, depths 9 to 16 the demo or final image as 16-bit
// words. The caller owns buffer, which must hold width * height such elements. A request that
// misses the image copies nothing and still returns VEXIL_OK.
short DemoSession::getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height)
{
    if (skip <= 0) {
        VLOG(LS_ERR, "Invalid requested skipFactor: %d.", skip);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    utils::Readable<Grabbed> g(m_grabbed);
    const imgt::ImageT2<unsigned char>& preview = g->preview;
    if (width <= 0 || height <= 0) {
        VLOG(LS_ERR, "Invalid requested image size: %d,%d.", width, height);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    if (!buffer) {
        VLOG(LS_ERR, "Null image buffer given.");
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // x counts from the right edge of the preview.
    const long long sw = static_cast<long long>(skip) * width;
    const long long sh = static_cast<long long>(skip) * height;
    // With a preview 1000 wide, skip 2, width 300 and x 100, the source span is 600 columns
    // starting at 300, thus 300 to 899.
    const long long left = static_cast<long long>(preview.w()) - sw - x;
    auto regionIn = [&](int limitW, int limitH) {
        int rx = 0, rw = 0, ry = 0, rh = 0;
        clampSpan(left, sw, std::min(limitW, preview.w()), rx, rw);
        clampSpan(y, sh, std::min(limitH, preview.h()), ry, rh);
        return imgt::Rect(rx, ry, rw, rh);
    };
    const imgt::PointT<int> origin(0, 0);
    if (depth >= 1 && depth <= 8) {
        imgt::ImageT2<unsigned char> out(buffer, static_cast<unsigned long>(width), static_cast<unsigned long>(height),
                                         imgt::ByReference, imgt::ImageT2attrib<unsigned char>(0, 255, 0));
        const imgt::Rect roi = regionIn(preview.w(), preview.h());
        if (roi.area() > 0 && skip == 1)
            preview.copyTo(out, origin, roi);
        else if (roi.area() > 0)
            imgt::utils::copyWithSkip(preview, roi, out, origin, skip, skip);
        return VEXIL_OK;
    }
    if (depth >= 9 && depth <= 16) {
        const imgt::ImageT2<unsigned short>& src = m_phase == 3 ? m_final : m_image;
        imgt::ImageT2<unsigned short> out(reinterpret_cast<unsigned short*>(buffer),
                                          static_cast<unsigned long>(width), static_cast<unsigned long>(height),
                                          imgt::ByReference, imgt::ImageT2attrib<unsigned short>(0, 65535, 0));
        const imgt::Rect roi = regionIn(src.w(), src.h());
        // Whole rows at skip 1: the plain copy moves them row by row in one piece.
        if (roi.area() > 0 && skip == 1)
            src.copyTo(out, origin, roi);
        else if (roi.area() > 0)
            imgt::utils::copyWithSkip(src, roi, out, origin, skip, skip);
        return VEXIL_OK;
    }
    // Depths below 1 or above 16 throw instead of returning a code, unlike the other invalid
    // arguments.
    throw VH_EXCEPTION("Invalid bit depth: %d.", depth);
}

short DemoSession::finishGrabbing()
{
    // Set before the phase, since phase 3 is what makes getImage read m_final.
    m_final = m_image.cloneView();
    m_phase = 3;
    return VEXIL_OK;
}

short DemoSession::saveImage(const char* fileName, short* value, short format)
{
    utils::Readable<Grabbed> g(m_grabbed);
    if (g->columns <= 0) {
        VLOG(LS_ERR, "No image to save.");
        return VEXIL_NO_IMAGE_DATA;
    }
    if (!fileName) {
        VLOG(LS_ERR, "No file name given.");
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // Before finishGrabbing the final image is still empty: the demo image is what would become it.
    const imgt::ImageT2<unsigned short>& img = m_final.isEmpty() ? m_image : m_final;
    int out = 0;
    const short rc = utils::saveFinalImage(img, fileName, format, 100, out);
    // The value from the save routine is passed on even when saving failed.
    if (value)
        *value = static_cast<short>(out);
    if (rc != VEXIL_OK) {
        VLOG(LS_ERR, "Failed to save image to: %s, err: %d", utils::makePrintableStr(fileName).c_str(), rc);
        return errPublic(rc, VEXIL_FILE_IMAGE_WRITE_ERROR);
    }
    return VEXIL_OK;
}

const char* DemoSession::reprcFileTag() const { return "?"; }

short DemoSession::getParams(long, VexilParam*, char*, long, long, long*) { return VEXIL_NOT_AVAILABLE; }
short DemoSession::setParams(VexilParam*, long) { return VEXIL_NOT_AVAILABLE; }

// table30 must have room for 30 entries. Operation 3 only logs entry 1 and stores nothing; any
// other operation overwrites the whole table with kNoParam, including unknown ones that then
// return an error.
short DemoSession::getSetParams(short operation, short* table30)
{
    if (!table30) {
        VLOG(LS_ERR, "Null parameter table given.");
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    if (operation == 3) {
        VLOG(LS_INFO, "VEXIL_SET_PARAM: mode: %d.", table30[1]);
        return VEXIL_OK;
    }
    std::fill(table30, table30 + kParamTableSize, kNoParam);
    return operation == 2 || operation == 4 ? VEXIL_OK : VEXIL_BAD_PARAM_OPERATION;
}

} // namespace vexil::session
