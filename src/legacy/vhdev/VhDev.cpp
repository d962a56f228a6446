/*
 * Supplies the behaviour that legacy device sessions share and the factory base that owns a device
 * until it is handed over. Derived devices fill the mode table and the 16-bit buffers; getImage
 * then cuts the requested region out of m_pImage, with the image size taken from the selected mode
 * and the calibration flag, or goes to the demo image instead. The selected device and mode are
 * static, so all device objects see the same selection. The image mutex is not taken by getImage
 * itself: callers lock around it. The factory answers questions from the held device and gives up
 * ownership in extractSession.
 */
#include "legacy/vhdev/VhDev.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "core/env.h"
#include "core/vexiliniClass.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "legacy/vhdev/VhDevInternal.h"
#include "legacy/vhdev/VhDevTestSeam.h"
#include "utils/time.h"
#include "utils/fileUtils.h"

namespace vexil {

namespace vhdev {

namespace {
// Number of coming allocationFails calls that report a failure; 0 means none.
std::atomic<int> g_failAllocations{0};
std::atomic<int> g_demoStepMs{100};
} // namespace

bool allocationFails()
{
    // A failed exchange reloads n, so the loop retries with the current count and cannot take it
    // below zero even with several threads. With a count of 2, two calls return true and later
    // ones false.
    int n = g_failAllocations.load();
    while (n > 0) {
        if (g_failAllocations.compare_exchange_weak(n, n - 1))
            return true;
    }
    return false;
}

int demoStepMs() { return g_demoStepMs.load(); }

std::unique_ptr<unsigned char[]> windowTable(const unsigned short* pixels, int w, int h, double fraction)
{
    unsigned short mn = 0;
    unsigned short mx = 0;
    IpGetMinMax(pixels, static_cast<int64_t>(w) * h, &mn, &mx);
    // Every pixel value must be a valid index, so the table reaches the image maximum, and at
    // least 4095: a maximum of 3000 gives 4096 entries, 20000 gives 20001. The sum is done in
    // size_t, so 65535 + 1 does not wrap.
    std::unique_ptr<unsigned char[]> table = allocate<unsigned char>(std::max<std::size_t>(mx, 4095) + 1);
    if (!table)
        return nullptr;
    // The table is filled up to max(4095, window top) only; values above the window are white.
    std::fill_n(table.get(), std::max<std::size_t>(mx, 4095) + 1, static_cast<unsigned char>(255));
    unsigned short lo = mn;
    unsigned short hi = mx;
    IpGetMinMaxByPct(pixels, SIZE{w, h}, fraction, fraction, &lo, &hi);
    IpCalcLut12to8(table.get(), lo, hi, 1.0);
    return table;
}

namespace seam {
void setDemoStepMs(int ms) { g_demoStepMs = ms < 0 ? 0 : ms; }
void resetDemoStepMs() { g_demoStepMs = 100; }
void failAllocations(int n) { g_failAllocations = n < 0 ? 0 : n; }
} // namespace seam

} // namespace vhdev

// Shared by all devices; -1 stands for no selection.
int CVhDevice::m_nSelectedDevIndex = -1;
int CVhDevice::m_nSelectedModeIndex = 0;

int grabTypeToLegacy(session::GrabType type)
{
    switch (type) {
    case session::GT_ARG0: return 0;
    case session::GT_ARG1: return 1;
    case session::GT_ARG2: return 2;
    }
    // Reached only by a value outside the three cases, for example one cast from an integer.
    throw std::runtime_error("Unexpected grabType: " + std::to_string(static_cast<int>(type)));
}

CVhDevice::CVhDevice()
    : m_nDevType(0),
      m_nDevSubType(0),
      m_nHwRev(0),
      m_nSwRev(0),
      m_nMaxMode(0),
      m_nMaxProg(0),
      m_nJpegQuality(100),
      m_nSCurve(0),
      m_useLogarithm(0),
      m_nGrabValue(0),
      m_nDevState(0),
      m_nDemoKv(60),
      m_nDemoMa(8),
      m_nDemoTime(100),
      m_nDemoStatus(1),
      m_nDemoStep(0),
      m_nDemoModeWord(0),
      m_nDemoSelect(0),
      m_bUseDbImage(false),
      m_pDbImage(nullptr),
      m_nDbImageBits(0),
      m_nDbImageRes(0),
      m_bCalibrationOn(0),
      m_nDbCountdown(0),
      m_pImage(nullptr),
      m_pRawImage(nullptr),
      m_psSaveImage(nullptr),
      m_pWorkBuf(nullptr),
      m_pExtraBuf1(nullptr),
      m_pExtraBuf2(nullptr),
      m_fixed_level_high(0),
      m_clip_level_high_used(0),
      m_fixed_level_low(0),
      m_clip_level_low_used(0),
      m_gamma_used(0.0),
      m_magnification(0),
      m_DICE(0),
      m_nDbWidth(0),
      m_nDbHeight(0)
{
    // The zeroed name reads as an empty string, and zeroed mode rows have width 0, which imageSize
    // reports as no size until a device fills them.
    std::memset(m_szDevName, 0, sizeof m_szDevName);
    std::memset(m_modeTable, 0, sizeof m_modeTable);
}

CVhDevice::~CVhDevice()
{
    // The buffers start out null and are set back to null when freed earlier, so each delete meets
    // either an owned array or null. Devices must allocate them with new[].
    delete[] m_pImage;
    delete[] m_pRawImage;
    delete[] m_psSaveImage;
    delete[] m_pWorkBuf;
    delete[] m_pExtraBuf2;
    delete[] m_pExtraBuf1;
    delete[] m_pDbImage;
    m_bUseDbImage = false;
}

void CVhDevice::InitStatic()
{
    m_nSelectedDevIndex = -1;
    m_nSelectedModeIndex = 0;
}

int CVhDevice::selectedDevIndex() { return m_nSelectedDevIndex; }
int CVhDevice::selectedModeIndex() { return m_nSelectedModeIndex; }

short CVhDevice::GetParamType(long tag)
{
    struct Range {
        long first;
        long last;
        short type;
    };
    // Both ends of a range are inclusive, and a tag in a gap falls through to 2. Tag 406 gives 1,
    // 407 gives 0, and 505, 1012 and 1014 give 2.
    static const Range kRanges[] = {
        {100, 102, 0},   {106, 109, 0},   {110, 111, 1},   {112, 113, 0},   {120, 120, 1},
        {200, 200, 1},   {201, 213, 0},   {300, 304, 0},   {400, 406, 1},   {407, 407, 0},
        {500, 500, 1},   {501, 504, 0},   {506, 511, 0},   {700, 703, 0},   {1000, 1000, 0},
        {1001, 1002, 1}, {1003, 1011, 0}, {1013, 1013, 0}, {1015, 1018, 0}, {1100, 1119, 0},
        {1200, 1219, 0}, {1300, 1319, 0}, {1400, 1419, 0},
    };
    for (const Range& r : kRanges) {
        if (tag >= r.first && tag <= r.last)
            return r.type;
    }
    return 2;
}

// ---------------------------------------------------------------------------------------------------------
// Session operations

int CVhDevice::sessionId() const { return 0; }
const char* CVhDevice::name() const { return m_szDevName; }
bool CVhDevice::isV1session() const { return true; }

void CVhDevice::initializeDevice()
{
    delete[] m_pImage;
    delete[] m_pRawImage;
    delete[] m_psSaveImage;
    delete[] m_pWorkBuf;
    // Without this the destructor would free the arrays a second time. Outside demo mode, getImage
    // now reports VEXIL_NO_IMAGE_DATA until a device stores a new image. The extra buffers and the
    // demo image are left alone.
    m_pImage = m_pRawImage = m_psSaveImage = m_pWorkBuf = nullptr;
}

short CVhDevice::patientSelected(short) { return VEXIL_OK; }

const ModeEntry* CVhDevice::selectedMode() const
{
    // Checked against the table size, not m_nMaxMode: a row the device never filled is still
    // returned, and its zero size makes imageSize return false.
    const int m = m_nSelectedModeIndex;
    return m >= 0 && m < MAX_MODES ? &m_modeTable[m] : nullptr;
}

bool CVhDevice::imageSize(int& width, int& height) const
{
    const ModeEntry* m = selectedMode();
    if (!m)
        return false;
    // The buffer carries no size of its own, so m_pImage must have been allocated for the mode and
    // flag in force here. Both outputs are written even when the result is false.
    width = m_bCalibrationOn == 0 ? m->nRawWidth : m->nCalWidth;
    height = m_bCalibrationOn == 0 ? m->nRawHeight : m->nCalHeight;
    return width > 0 && height > 0;
}

short CVhDevice::inquireImage(int mode, int, int enableCalibration, int& width, int& height, int& pixelSizeV,
                              int& pixelSizeH, int& bits, int& scanDir)
{
    // The selected index can itself be negative, which is why the check below tests for that again
    // after the substitution.
    if (mode < 0)
        mode = m_nSelectedModeIndex;
    if (mode >= m_nMaxMode || mode >= MAX_MODES || mode < 0) {
        VLOGC(LS_ERR, LC_FUNC, "failed, VEXIL_BAD_MODE");
        return VEXIL_BAD_MODE;
    }
    short rc = VEXIL_OK;
    // This is more than a query: outside demo mode it configures the calibration for the mode. The
    // old-file warning counts as success, so the outputs are filled and the warning becomes the
    // return value; callers must not treat every code other than VEXIL_OK as failure.
    if (!UseDbImage()) {
        rc = ConfigureCalibration(static_cast<short>(mode), static_cast<short>(enableCalibration));
        if (rc != VEXIL_OK && rc != VEXIL_WARNING_OLD_CAL_FILE) {
            VLOGC(LS_ERR, LC_FUNC, "failed, %d", rc);
            return rc;
        }
    }
    const ModeEntry& m = m_modeTable[mode];
    // The size follows the argument here, whereas imageSize follows the stored m_bCalibrationOn.
    width = enableCalibration != 0 ? m.nCalWidth : m.nRawWidth;
    height = enableCalibration != 0 ? m.nCalHeight : m.nRawHeight;
    pixelSizeV = m.nPixelSizeV;
    pixelSizeH = m.nPixelSizeH;
    bits = m.nPixelDepth;
    scanDir = m.nScanDir;
    return rc;
}

short CVhDevice::getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height)
{
    if (skip == 0) {
        VLOG(LS_ERR, "Invalid skipFactor: %d.", skip);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // Widened before the sign change because the smallest int has no positive counterpart in int.
    // A skip of -2 acts like 2.
    const long long s = skip < 0 ? -static_cast<long long>(skip) : skip;
    if (depth < 8 || depth > 16) {
        VLOG(LS_ERR, "Invalid depth: %d.", depth);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    if (!buffer || width <= 0 || height <= 0) {
        VLOG(LS_ERR, "Invalid image buffer: %d x %d.", width, height);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    // The demo branch comes before the origin and image checks, so a negative x or y is passed on
    // to GetDbImage. The step is capped because the magnitude of the smallest int is one more than
    // INT_MAX.
    if (UseDbImage()) {
        const short rc = GetDbImage(buffer, depth, static_cast<int>(std::min<long long>(s, INT_MAX)), x, y, width, height);
        if (rc != VEXIL_OK)
            VLOGC(LS_ERR, LC_FUNC, "failed, %d", rc);
        return rc;
    }
    // A negative origin would place the source pointer before the image. An origin beyond the far
    // edges is accepted and gives a blank result.
    if (x < 0 || y < 0) {
        VLOG(LS_ERR, "Invalid image origin: %d, %d.", x, y);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    int W = 0;
    int H = 0;
    if (!m_pImage || !imageSize(W, H)) {
        VLOG(LS_ERR, "No image for mode %d.", m_nSelectedModeIndex);
        return VEXIL_NO_IMAGE_DATA;
    }
    const bool bytes = depth == 8;
    const std::size_t pixelBytes = bytes ? 1 : 2;
    std::unique_ptr<unsigned char[]> table;
    if (bytes && !m_useLogarithm) {
        table = vhdev::windowTable(m_pImage, W, H, 0.01);
        if (!table) {
            // The caller's buffer is blanked so that it does not keep old contents when the window
            // table cannot be allocated.
            std::memset(buffer, 0, static_cast<std::size_t>(width) * height * pixelBytes);
            VLOGC(LS_ERR, LC_FUNC, "failed, VEXIL_OUT_OF_MEMORY");
            return VEXIL_OUT_OF_MEMORY;
        }
    }

    // Source rows y, y + s, ... and columns x, x + s, ... inside the image; the rest of the caller's
    // buffer is cleared.
    const long long rowEnd = std::min(static_cast<long long>(height) * s, static_cast<long long>(H) - y);
    const long long span = std::min(static_cast<long long>(width) * s, static_cast<long long>(W) - x);
    // The spans count source pixels left from the origin, and the division rounds up so that a
    // last partial step still yields a pixel. With H = 100, y = 10, height = 50 and s = 2, rowEnd
    // is min(100, 90) = 90 and rows is 91 / 2 = 45: source rows 10 to 98 are copied and the last 5
    // output rows are cleared.
    const long long rows = rowEnd > 0 && span > 0 ? (rowEnd + s - 1) / s : 0;
    const long long cols = rows > 0 ? (span + s - 1) / s : 0;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * pixelBytes;
    for (long long i = 0; i < rows; ++i) {
        // Source rows are W pixels apart, output rows the requested width. The index is computed
        // in 64 bits, so large origins and steps do not overflow int.
        const unsigned short* src = m_pImage + (static_cast<long long>(y) + i * s) * W + x;
        unsigned char* row = buffer + static_cast<std::size_t>(i) * rowBytes;
        if (bytes) {
            unsigned char* dst = row;
            if (table) {
                const unsigned char* lut = table.get();
                if (s == 1)
                    for (long long c = 0; c < cols; ++c)
                        dst[c] = lut[src[c]];
                else
                    for (long long c = 0; c < cols; ++c)
                        dst[c] = lut[src[c * s]];
            } else {
                // In logarithm mode no window is applied and the low 4 bits are dropped, which
                // maps the 12-bit range onto a byte: 4095 >> 4 is 255.
                for (long long c = 0; c < cols; ++c)
                    dst[c] = static_cast<unsigned char>(src[c * s] >> 4);
            }
        } else {
            // The depth only selects the pixel size. Depths 9 to 16 copy the stored values
            // unscaled, and the buffer must hold two bytes for each requested pixel.
            unsigned short* dst = reinterpret_cast<unsigned short*>(row);
            if (s == 1)
                std::memcpy(dst, src, static_cast<std::size_t>(cols) * sizeof *src);
            else
                for (long long c = 0; c < cols; ++c)
                    dst[c] = src[c * s];
        }
        std::memset(row + cols * pixelBytes, 0, rowBytes - static_cast<std::size_t>(cols) * pixelBytes);
    }
    // When the region misses the image, rows is 0, the whole buffer is cleared here and the call
    // still succeeds.
    std::memset(buffer + static_cast<std::size_t>(rows) * rowBytes, 0,
                static_cast<std::size_t>(height - rows) * rowBytes);
    return VEXIL_OK;
}

// Defaults for a device without a layer stack: finishing succeeds, requests for a layer, image or
// topography return a not-available code, and the reference outputs are set to zero.
short CVhDevice::hovlandDone() { return VEXIL_OK; }
short CVhDevice::hovlandLayer(int) { return VEXIL_VALUE_NOT_AVAILABLE; }

short CVhDevice::hovlandMinMaxLayers(int& min, int& max)
{
    min = 0;
    max = 0;
    return VEXIL_OK;
}

short CVhDevice::hovlandGetAFStatus(int& status)
{
    status = 0;
    return VEXIL_OK;
}

short CVhDevice::hovlandGetAFImage() { return VEXIL_NOT_AVAILABLE; }

short CVhDevice::hovlandGetTopographyInfo(int& width, int& height)
{
    width = 0;
    height = 0;
    return VEXIL_NOT_AVAILABLE;
}

short CVhDevice::hovlandGetTopography(double*, int, int) { return VEXIL_NOT_AVAILABLE; }

short CVhDevice::saveImageSlice(const char* path, int format, int, int& count, int& status)
{
    count = 1;
    // saveImage reports through a short while the caller's status is an int, so the value goes
    // through a local. It starts at 0, which gives status a defined value even if nothing is
    // written to it.
    short local = 0;
    const short rc = saveImage(path, &local, static_cast<short>(format));
    status = local;
    return rc;
}

// ---------------------------------------------------------------------------------------------------------
// Description

int CVhDevice::devType() const { return m_nDevType; }
int CVhDevice::devHwRev() const { return m_nHwRev; }
int CVhDevice::devSwRev() const { return m_nSwRev; }
int CVhDevice::devMaxMode() const { return m_nMaxMode; }
int CVhDevice::devMaxProg() const { return m_nMaxProg; }

bool CVhDevice::isDiceOn(const char* section) const
{
    // Only the enabled flag matters here; the other variables exist because GetPyramidParams takes
    // them all. Starting at 0 means a flag left unset counts as off.
    int enabled = 0;
    float aboveMm = 0;
    float factor = 0;
    int pepper = 0;
    float medianTh = 0;
    int pad = 0;
    GetPyramidParams(section, &enabled, &aboveMm, &factor, &pepper, &medianTh, &pad);
    return enabled != 0;
}

// ---------------------------------------------------------------------------------------------------------
// Parameter records

namespace {

// Room for need more bytes after used in an area of size bytes (a negative size holds nothing).
bool fits(long used, long need, long size)
{
    // Comparing with the remainder avoids the sum used + need, which could overflow. With size 100
    // and used 80, a need of 20 fits and 21 does not.
    return size >= 0 && used >= 0 && need <= size - used;
}

} // namespace

void CVhDevice::addDoubleIfSpace(long id, double value, long* usedBytes, long recordBytes, int* status,
                                 VexilParam* record, long* count)
{
    // A status other than VEXIL_OK turns the call into a no-op, so a caller can make a run of
    // additions and check the status once. The record pointer is not advanced here: the caller
    // must pass the next free slot.
    if (!status || *status != VEXIL_OK || !usedBytes || !record || !count)
        return;
    if (!fits(*usedBytes, static_cast<long>(sizeof(VexilParam)), recordBytes)) {
        *status = VEXIL_BUFFER_TOO_SMALL_PARAMS;
        return;
    }
    ++*count;
    *usedBytes += static_cast<long>(sizeof(VexilParam));
    record->tag = id;
    record->kind = 0;
    record->value = value;
    record->text = nullptr;
}

void CVhDevice::addStringIfSpace(long id, const wchar_t* text, long* usedBytes, long* usedTextBytes,
                                 long recordBytes, long textBytes, int* status, VexilParam* record, char* target,
                                 long* count)
{
    if (!status || *status != VEXIL_OK || !usedBytes || !usedTextBytes || !record || !target || !count)
        return;
    if (!fits(*usedBytes, static_cast<long>(sizeof(VexilParam)), recordBytes)) {
        *status = VEXIL_BUFFER_TOO_SMALL_PARAMS;
        return;
    }
    const std::size_t chars = text ? std::wcslen(text) : 0;
    // The need is in bytes and includes the terminator: "AB" takes 3 characters, 12 bytes where
    // wchar_t has 4. A null text is stored as an empty string and needs one character.
    const long need = static_cast<long>((chars + 1) * sizeof(wchar_t));
    // Both areas are checked before a counter moves, so a shortage in either leaves the count, the
    // record and the text area unchanged.
    if (!fits(*usedTextBytes, need, textBytes)) {
        *status = VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
        return;
    }
    ++*count;
    *usedBytes += static_cast<long>(sizeof(VexilParam));
    record->tag = id;
    record->kind = 1;
    record->value = 0;
    // The host's byte area need not be aligned for wchar_t: copy bytes.
    const wchar_t zero = 0;
    if (chars > 0)
        std::memcpy(target, text, chars * sizeof(wchar_t));
    std::memcpy(target + chars * sizeof(wchar_t), &zero, sizeof zero);
    // The record points into the caller's text area, not at the source text, so that area must
    // outlive the use of the record.
    record->text = reinterpret_cast<wchar_t*>(target);
    *usedTextBytes += need;
}

// ---------------------------------------------------------------------------------------------------------
// Settings, tables, lock

short CVhDevice::setJpegQuality(int percent)
{
    if (percent < 1 || percent > 100) {
        VLOG(LS_ERR, "Invalid jpeg qualityPercent: %d, should be [1,100].", percent);
        return VEXIL_INVALID_PARAMETER_VALUE;
    }
    m_nJpegQuality = percent;
    return VEXIL_OK;
}

void CVhDevice::CalcLogLutto16(unsigned short* lut, unsigned long n) { ImageProcess::CalcLogLutto16(lut, n); }
void CVhDevice::CalcLogLutto12(unsigned short* lut, unsigned long n) { ImageProcess::CalcLogLutto12(lut, n); }
void CVhDevice::GetRegistryModuleDir(char*) {}

// The mutex is not recursive: a thread that holds it must not lock it again, and the same thread
// must unlock it.
void CVhDevice::lockWriteImage() { m_imageMutex.lock(); }
void CVhDevice::unlockWriteImage() { m_imageMutex.unlock(); }

// ---------------------------------------------------------------------------------------------------------
// Factory base

VhDeviceFactory::VhDeviceFactory() : m_pDevice(nullptr) {}

VhDeviceFactory::~VhDeviceFactory()
{
    delete m_pDevice;
}

void VhDeviceFactory::setPatientName(const std::string&, const std::string&) {}

const CVhDevice& VhDeviceFactory::held() const
{
    // The describing getters go through here, so they throw both before a device is found and
    // after extractSession has handed it over.
    if (!m_pDevice)
        throw VH_EXCEPTION("Device not initialized.");
    return *m_pDevice;
}

int VhDeviceFactory::devType() const { return static_cast<short>(held().devType()); }
const char* VhDeviceFactory::name() const { return held().name(); }
int VhDeviceFactory::devHwRev() const { return static_cast<short>(held().devHwRev()); }
int VhDeviceFactory::devSwRev() const { return static_cast<short>(held().devSwRev()); }
int VhDeviceFactory::devMaxMode() const { return static_cast<short>(held().devMaxMode()); }
int VhDeviceFactory::devMaxProg() const { return static_cast<short>(held().devMaxProg()); }

session::SessionIF* VhDeviceFactory::makeSession(short& code)
{
    code = VEXIL_OK;
    return extractSession();
}

void VhDeviceFactory::setSession(CVhDevice* device)
{
    // Setting the device already held must not delete it, since the pointer is kept just below.
    if (m_pDevice != device)
        delete m_pDevice;
    m_pDevice = device;
    factoringState(device ? session::FS_CONFIGURED : session::FS_RESET);
}

CVhDevice* VhDeviceFactory::extractSession()
{
    CVhDevice* d = m_pDevice;
    // Clearing the pointer completes the transfer; otherwise the destructor or the next setSession
    // would delete a device the caller now owns. The factoring state is not changed here.
    m_pDevice = nullptr;
    return d;
}

CVhDevice* VhDeviceFactory::getSession() { return m_pDevice; }
const CVhDevice* VhDeviceFactory::getSession() const { return m_pDevice; }

std::string VhDeviceFactory::findDebugImage(const char* name) const
{
    std::string dir = VexilIni::getDirSamples();
    if (dir.size() > 255)
        dir.resize(255);
    std::string file = name ? name : "";
    if (file.size() > 255)
        file.resize(255);
    if (file.size() < 5)
        return std::string();
    // The directory ends in a separator already.
    if (!dir.empty() && dir.back() == '/' && file.front() == '/')
        file.erase(0, 1);
    const std::size_t digit = file.size() - 5;
    for (int attempt = 0; attempt < 10; ++attempt) {
        char& c = file[digit];
        // The digit is advanced before each try, and c refers into file, so the change carries
        // over to the next round. "pan0.tif" tries pan1 to pan9 and then pan0, while "pan5.tif"
        // starts at pan6 and ends at pan5. A character that is not a digit is replaced by 1 first.
        c = c == '9' ? '0' : (c >= '0' && c < '9' ? static_cast<char>(c + 1) : '1');
        const std::string path = dir + file;
        if (std::FILE* f = vexil::utils::openRegularFile(path.c_str(), "rb")) {
            std::fclose(f);
            return path;
        }
        if (attempt < 9)
            utils::sleepMs(1);
    }
    return std::string();
}

void VhDeviceFactory::installDemo(CVhDevice* device, const std::string& path, const char* label)
{
    // The factory takes ownership first, so the device is not leaked if setting the path throws.
    setSession(device);
    device->setDemoImagePath(path);
    VLOG(LS_INFO, "%s demo image found.", label ? label : "");
}

} // namespace vexil
