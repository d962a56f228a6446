// The parameter calls of the control-box device: what the capture, the X-ray unit's serial link and
// the image processing left in the device, and the few settings it takes (binning, JPEG quality, a
// stored level).
#include "vhc/VhVhc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <string>

#include "core/LogFile.h"
#include "core/env.h"
#include "core/errcodes.h"
#include "utils/strings.h"

namespace vexil::vhc {

namespace {

constexpr const char* kFamilyName = "Dallow";

// Rounded half away from zero after clamping to the 32-bit range; 0 for a value that is no number.
int roundedValue(double value)
{
    // Needed before the clamp: comparisons with NaN are false, so min and max would pass it
    // through, and converting it to int is undefined.
    if (std::isnan(value))
        return 0;
    // Both limits are exact as doubles, so the cast cannot overflow: 1e12 becomes 2147483647,
    // while 2.5 becomes 3 and -2.5 becomes -3.
    const double clamped = std::min(std::max(value, -2147483648.0), 2147483647.0);
    return static_cast<int>(std::round(clamped));
}

// text into the caller's buffer of cap wide characters, cut to fit and always terminated.
void putWide(wchar_t* buffer, unsigned long cap, const wchar_t* text)
{
    // Without this test, cap - 1 would wrap to the largest unsigned value and the copy would
    // overrun the buffer.
    if (cap == 0)
        return;
    const std::size_t n = std::min<std::size_t>(std::wcslen(text), cap - 1);
    std::wmemcpy(buffer, text, n);
    buffer[n] = L'\0';
}

// Drops the fraction where roundedValue rounds: 5.9 gives 5 here and 6 there. NaN and out-of-range
// values are treated alike in both.
int truncatedValue(double value)
{
    if (std::isnan(value))
        return 0;
    return static_cast<int>(std::trunc(std::min(std::max(value, -2147483648.0), 2147483647.0)));
}

} // namespace

// Collects the result in v and stores it only at the end, so a refused tag leaves the caller's
// value untouched.
short CVhVhc::getD(int tag, double* value)
{
    if (!value)
        return VEXIL_INVALID_PARAMETER_VALUE;
    // Guards the tags fed by the serial link. The link thread zeroes these values when it opens
    // the port and then overwrites them with each valid frame, so after a capture they still show
    // the last ones received.
    const bool unitLink = mLumnetConnected > 0;
    double v = 0;
    switch (tag) {
    case 100:
        if (!unitLink)
            return VEXIL_VALUE_NOT_AVAILABLE;
        v = mKv;
        break;
    case 101:
        if (!unitLink)
            return VEXIL_VALUE_NOT_AVAILABLE;
        v = mMa;
        break;
    case 102:
        if (!unitLink)
            return VEXIL_VALUE_NOT_AVAILABLE;
        // Held in milliseconds, reported in seconds: 320 becomes 0.32. Operation 2 of getSetParams
        // reports the same field in milliseconds.
        v = mExposureTimeMs / 1000.0;
        break;
    case 106:
        if (m_magnification == NO_VALUE || m_magnification == 0)
            return VEXIL_VALUE_NOT_AVAILABLE;
        v = m_magnification;
        break;
    case 107:
        if (!unitLink)
            return VEXIL_VALUE_NOT_AVAILABLE;
        v = mDap;
        break;
    case 108: v = getPreprcBinning(); break;
    case 109: v = 6; break;
    case 201: v = 0; break;
    case 213: {
        // Copied once, so that the value tested is also the value reported.
        const int level = mStoredLevel;
        if (level < 0 || level > 5)
            return VEXIL_VALUE_NOT_AVAILABLE;
        v = level;
        break;
    }
    case 214: v = mCalibrationRunning; break;
    case 501:
        // A gamma that is no number is reported as it is.
        if (m_gamma_used <= 0)
            return VEXIL_VALUE_NOT_AVAILABLE;
        v = m_gamma_used;
        break;
    case 502:
        if (m_clip_level_high_used == 0)
            return VEXIL_VALUE_NOT_AVAILABLE;
        v = m_clip_level_high_used;
        break;
    case 503:
        // The high level decides for the low one too: a low level of 0 can be genuine, whereas a
        // high level of 0 marks the pair as not set.
        if (m_clip_level_high_used == 0)
            return VEXIL_VALUE_NOT_AVAILABLE;
        v = m_clip_level_low_used;
        break;
    case 505:
    case 506: v = m_useLogarithm ? 1 : 0; break;
    case 507:
        if (mLogInputLevel == 0)
            return VEXIL_VALUE_NOT_AVAILABLE;
        v = mLogInputLevel;
        break;
    case 508:
        if (mExposureLogPermille < 0 || mExposureLogPermille > 4095)
            return VEXIL_VALUE_NOT_AVAILABLE;
        v = mExposureLogPermille;
        break;
    case 509:
        if (mExposureRef < 0 || mExposureRef > 65535)
            return VEXIL_VALUE_NOT_AVAILABLE;
        v = mExposureRef;
        break;
    case 510:
        if (mExposureRatio < 0 || mExposureRatio >= 65536)
            return VEXIL_VALUE_NOT_AVAILABLE;
        v = mExposureRatio;
        break;
    case 511: v = m_DICE ? 1 : 0; break;
    default: return VEXIL_VALUE_NOT_AVAILABLE;
    }
    *value = v;
    return VEXIL_OK;
}

// Unlike getD, refuses every tag for a demo image. The length counts wide characters including the
// terminator, and a negative one is treated as 0.
short CVhVhc::getS(int tag, wchar_t* buffer, int length)
{
    if (!buffer)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage())
        return VEXIL_VALUE_NOT_AVAILABLE;
    const unsigned long cap = length > 0 ? static_cast<unsigned long>(length) : 0;
    switch (tag) {
    case 110: {
        const int n = static_cast<int>(std::strlen(kFamilyName));
        // With the six letters of the name, any length below 14 is refused. Tags 200 and 500
        // instead cut their text to fit.
        if (length < 2 * n + 2)
            return VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
        utils::convAnsiToWide(kFamilyName, buffer, cap, 0);
        return VEXIL_OK;
    }
    case 111: {
        std::string version;
        {
            // Held only for the copy, so the conversion into the caller's buffer does not keep a
            // writer of the version waiting.
            std::lock_guard<std::mutex> lock(mVersionMutex);
            version = mBoxSwVersion;
        }
        utils::convAnsiToWide(version.c_str(), buffer, cap, 0);
        return VEXIL_OK;
    }
    case 200: {
        // Type 3 is reported as type 2, so the host reads "S2" for both. getSetParams puts the
        // unmapped type into slot 22.
        int type = sensorTypeValue();
        if (type == 3)
            type = 2;
        // "S" and the type, cut to two characters.
        const std::string narrow = ("S" + std::to_string(type)).substr(0, 2);
        const wchar_t text[3] = {L'S', narrow.size() > 1 ? static_cast<wchar_t>(narrow[1]) : L'\0', L'\0'};
        putWide(buffer, cap, text);
        return VEXIL_OK;
    }
    case 500: {
        // Room for the longest int, "-2147483648", at 11 characters plus the terminator.
        wchar_t text[17] = {};
        std::swprintf(text, 17, L"%d", mSensorSerial.load());
        putWide(buffer, cap, text);
        return VEXIL_OK;
    }
    default: return VEXIL_VALUE_NOT_AVAILABLE;
    }
}

short CVhVhc::setD(int tag, double value)
{
    const int rounded = roundedValue(value);
    if (tag == 2000) {
        // Comes before the demo test, so the quality also reaches setJpegQuality for a demo image.
        // That call gets the rounded value, while the field below stores the truncated one: 85.7
        // passes 86 and stores 85.
        const short rc = setJpegQuality(rounded);
        if (rc != VEXIL_OK)
            return rc;
        if (UseDbImage())
            return VEXIL_OK;
        const int quality = truncatedValue(value);
        if (quality < 1 || quality > 100)
            return VEXIL_INVALID_PARAMETER_VALUE;
        m_nJpegQuality = quality;
        return VEXIL_OK;
    }
    if (UseDbImage())
        return VEXIL_OK;
    switch (tag) {
    // Accepted without effect: getD fills these tags from the X-ray unit, not from the host.
    case 100:
    case 101:
    case 102: return VEXIL_OK;
    case 108:
        VLOG(LS_INFO, "Binning requested: %d. (ini: %d).", rounded, getForcedBinning());
        // An unsupported value is only logged: the earlier request stays and the call still
        // succeeds. Rounding comes first, so 1.6 asks for 2.
        if (rounded == 1 || rounded == 2)
            mRequestedBinning = rounded;
        else
            VLOG(LS_WARN, "Unsupported binning request: %d.", rounded);
        return VEXIL_OK;
    case 213:
        // Tested before truncation: 5.9 is stored as 5, but -0.4 is refused although it would
        // truncate to 0. What passes lies within the 0 to 5 that getD accepts for this tag.
        if (std::isnan(value) || value < 0 || value >= 6)
            return VEXIL_INVALID_PARAMETER_VALUE;
        mStoredLevel = truncatedValue(value);
        return VEXIL_OK;
    default: return VEXIL_CANNOT_SET_PARAMETER;
    }
}

short CVhVhc::setS(int, const wchar_t*, int) { return VEXIL_CANNOT_SET_PARAMETER; }

short CVhVhc::getParams(long, VexilParam*, char*, long, long, long*) { return VEXIL_OK; }

short CVhVhc::setParams(VexilParam* records, long count)
{
    // A null pointer is fine with a count of 0 or less, as the loop then reads no record.
    if (!records && count > 0)
        return VEXIL_INVALID_PARAMETER_VALUE;
    for (long i = 0; i < count; ++i)
        if (records[i].tag != 108)
            return VEXIL_CANNOT_SET_PARAMETER;
    return VEXIL_OK;
}

// The table must hold SHORT_PARAM_COUNT shorts. Operation 3 takes a binning mode from slot 1,
// while 2 and 4 overwrite the whole table with results. Demo images branch off before the
// initialisation check.
short CVhVhc::getSetParams(short operation, short* table30)
{
    if (!table30)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage())
        return intraDemoGetSetParams(operation, table30);
    if (!Env::isVexilInitCalled()) {
        VLOG(LS_ERR, "ERROR: CVhVhc::getSetParams fail, VEXIL_NOT_INITIALIZED");
        return VEXIL_NOT_INITIALIZED;
    }
    if (operation == 3) {
        // Read before the fill below, which would wipe the host's input. Operation 3 leaves the
        // table as it came.
        const short mode = table30[1];
        if (mode != 1 && mode != 2) {
            VLOG(LS_NOTE, "Given paramMode: %d is not HIGH/NORMAL_RESOLUTION, ignored.", mode);
            return VEXIL_OK;
        }
        mRequestedBinning = mode;
        VLOG(LS_INFO, "Binning requested: %d. ini: %d.", static_cast<int>(mode), getForcedBinning());
        return VEXIL_OK;
    }
    // Slots not set afterwards tell the host that there is no value. The fill precedes the check
    // of the operation, so an unknown one also clears the table before it is refused.
    std::fill(table30, table30 + SHORT_PARAM_COUNT, NO_VALUE);
    const short sensorType = static_cast<short>(sensorTypeValue());
    if (operation == 4) {
        table30[0] = 11;
        table30[2] = m_magnification;
        table30[22] = sensorType;
        table30[23] = 0;
        table30[24] = 0;
        // The slots are signed 16-bit: a level of 40000 appears as -25536 and has to be read back
        // as unsigned.
        table30[25] = static_cast<short>(m_fixed_level_low);
        table30[26] = static_cast<short>(m_clip_level_low_used);
        table30[27] = static_cast<short>(m_fixed_level_high);
        table30[28] = static_cast<short>(m_clip_level_high_used);
        table30[1] = 2;
        return VEXIL_OK;
    }
    if (operation == 2) {
        table30[0] = 6;
        // Without a link, slots 3, 4, 5 and 14 keep NO_VALUE, which sets a missing unit apart from
        // one that reported 0.
        if (mLumnetConnected > 0) {
            table30[14] = 1;
            table30[3] = static_cast<short>(mKv.load());
            table30[4] = static_cast<short>(mMa.load());
            table30[5] = static_cast<short>(mExposureTimeMs.load());
        }
        table30[22] = sensorType;
        table30[23] = 0;
        table30[24] = 0;
        // Anything but 2 is reported as 1, so the slot always holds a mode that operation 3 would
        // accept.
        table30[1] = getPreprcBinning() == 2 ? 2 : 1;
        return VEXIL_OK;
    }
    return VEXIL_BAD_PARAM_OPERATION;
}

} // namespace vexil::vhc
