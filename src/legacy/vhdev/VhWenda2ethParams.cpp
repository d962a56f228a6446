// The intraoral Ethernet-box sensor's parameters: exposure values queried from the box ("geti") or
// kept from the last grab, settings sent to the X-ray unit ("seti"), and what the image correction
// worked out.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "core/LogFile.h"
#include "core/env.h"
#include "core/errcodes.h"
#include "legacy/vhdev/VhWenda2eth.h"

namespace vexil {

namespace {

// Length of one readiness wait in SendCommand, not a bound on the whole command, which is resent
// while the box answers "Syntax Error".
constexpr int kCommandWaitMs = 4000;
constexpr const wchar_t* kDescription = L"Wenda2/Wenda3 Intra Oral Sensor Ethernet Interface";

// Integer part of a host's value, within the int range (NaN gives 0).
int toInt(double v)
{
    // NaN fails both range tests below and would reach the cast, which is undefined for it.
    if (std::isnan(v))
        return 0;
    // Casting a double outside the int range is undefined, so the limits are handled before the
    // cast: 1e12 gives INT_MAX.
    if (v >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (v <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(v);
}

// The decimal number after key in text; found tells whether the key is there.
int numberAfter(const char* text, const char* key, bool& found)
{
    // The first occurrence of key counts, wherever it stands in the text. atoi skips blanks and
    // stops at the first non-digit, so "kV: 70" gives 70; a key with no number after it gives 0
    // with found still true.
    const char* k = std::strstr(text, key);
    found = k != nullptr;
    return k ? std::atoi(k + std::strlen(key)) : 0;
}

} // namespace

// Low byte of the sensor type in the current mode's table entry, or -1 when the mode lies outside
// the table. The mask keeps a real code at 0 to 255, so callers can test for a negative result.
int CVhWenda2eth::sensorCode() const
{
    const int mode = m_boxMode;
    return mode >= 0 && mode < m_nMaxMode ? (m_modeTable[mode].uSensorType & 0xFF) : -1;
}

// Sends "geti" and picks the numbers out of the reply by their keys. False means that no usable
// reply came; on true, the have flags tell which of the optional values the box sent.
bool CVhWenda2eth::queryBox(Query& q, int replyBytes)
{
    // Clears the caller's record first, so that an early return leaves no numbers of a previous
    // query in it.
    q = Query();
    // The grab thread owns the socket's input, and a stream still running would answer with image data.
    if (grabbing() || m_loader.isStreaming() || !m_loader.isOpen())
        return false;
    char rx[4096];
    // replyBytes limits the whole answer and is no way to read just its start: a reply that does
    // not fit makes ReadUntilString fail and close the link.
    const int size = std::min<int>(replyBytes, sizeof rx);
    if (!m_loader.sendText("geti\r\n") || !m_loader.ReadUntilString("Ready.\r\n", rx, size))
        return false;
    bool have = false;
    q.version = numberAfter(rx, "version:", have);
    // The version is the one mandatory field. A reply without it counts as no answer, even if
    // other keys are present.
    if (!have)
        return false;
    q.valid = true;
    q.kV = numberAfter(rx, "kV:", q.haveKv);
    q.mA = numberAfter(rx, "mA:", q.haveMa);
    q.time = numberAfter(rx, "exptime:", q.haveTime);
    q.mode = numberAfter(rx, "mode:", q.haveMode);
    q.leds = numberAfter(rx, "leds:", q.haveLeds);
    return true;
}

// Gives the three exposure values either from the stored members or from a fresh query, and sets
// m_valuesValid to tell whether they count. getD calls it with storeValues, getParams without, so
// getParams leaves the stored values alone.
void CVhWenda2eth::exposureValues(int id, bool storeValues, int& kV, int& mA, int& time)
{
    // setD and setParams pass exposure settings on only while this flag is set, so a failed read
    // here also holds back later settings.
    m_valuesValid = 0;
    // A host reading 100, 101, 102 in turn costs one query: 100 always asks the box and stores the
    // reply, then 101 and 102 each follow the last id by one and take the stored values. This
    // keeps the three from the same reply.
    const bool continued = storeValues && id == m_lastGetDId + 1 && id != 100;
    if (grabbing() || continued) {
        kV = m_kV;
        mA = m_mA;
        time = m_expTimeMs;
        // A stored kV above 0 stands for the whole set: without it the stored values are not
        // offered as valid.
        m_valuesValid = m_kV > 0 ? 1 : 0;
        return;
    }
    Query q;
    if (!queryBox(q, 256)) {
        // The stored members stay as they were, so exposureAnswer can still fall back on them
        // while m_nDevState is set.
        kV = mA = time = 0;
        return;
    }
    m_protocolVersion = q.version;
    // A reply with a version is valid even if an exposure key is absent; that value is then handed
    // out as 0.
    m_valuesValid = 1;
    kV = q.kV;
    mA = q.mA;
    time = q.time;
    if (storeValues) {
        // A key absent from the reply must not overwrite the stored value with the 0 that stands
        // for "not found".
        if (q.haveKv)
            m_kV = q.kV;
        if (q.haveMa)
            m_mA = q.mA;
        if (q.haveTime)
            m_expTimeMs = q.time;
    }
    if (q.version > 1 && q.haveMode)
        m_intraMode = q.mode;
    if (q.haveLeds)
        m_leds = q.leds;
}

// ---------------------------------------------------------------------------------------------------------
// Numbers

namespace {

// The value of a number id other than the exposure values; false when it is not available.
struct Numbers {
    // Both getD and getParams fill this struct by position, so the order of the fields is part of
    // the contract: a field added or moved here must be added or moved in both initializer lists.
    int version, leds, mode, binning, dapGeometry, valuesValid, useLog, dice, logMin;
    int16_t magnification;
    uint16_t clipHigh, clipLow;
    double dap, gamma, exposureIndex, logScale, relExposure;

    // On false, v is left untouched. Callers then report the id as not available or skip it.
    bool get(long id, double& v) const
    {
        switch (id) {
        case 106:
            if (magnification == CVhDevice::NO_VALUE || magnification == 0)
                return false;
            v = magnification;
            return true;
        case 107:
            // Written as a negated comparison so that NaN is refused too; dap < 0 would let it
            // through. The other floating-point checks here follow the same pattern.
            if (!(dap >= 0))
                return false;
            v = dap;
            return true;
        case 108: v = binning; return true;
        case 109: v = 5; return true;
        case 201: v = valuesValid; return true;
        case 202:
        case 203: v = version >= 1 ? 1 : 0; return true;
        case 204: v = version >= 2 ? 1 : 0; return true;
        case 205:
        case 206:
        case 207:
        case 208:
            if (version < 2 || leds < 0)
                return false;
            // Ids 205 to 208 read LED bits 4 to 7. With leds = 0x50, 205 and 207 give 1, 206 and
            // 208 give 0.
            v = (leds >> (4 + (id - 205))) & 1;
            return true;
        case 209:
            if (version < 2 || leds < 0)
                return false;
            v = leds & 0x0F;
            return true;
        case 210:
            if (version < 2 || mode < 0)
                return false;
            v = mode;
            return true;
        case 213: v = dapGeometry; return true;
        case 501:
            if (!(gamma > 0))
                return false;
            v = gamma;
            return true;
        case 502:
            if (clipHigh == 0)
                return false;
            v = clipHigh;
            return true;
        case 503:
            // The high level decides for both clip levels, since a low level of 0 is a legitimate
            // value and cannot itself mark "not set".
            if (clipHigh == 0)
                return false;
            v = clipLow;
            return true;
        case 505:
        case 506: v = useLog ? 1 : 0; return true;
        case 507:
            if (logMin == 0)
                return false;
            v = logMin;
            return true;
        case 508:
            if (!(exposureIndex >= 0 && exposureIndex < 4095))
                return false;
            v = exposureIndex;
            return true;
        case 509:
            if (!(logScale >= 0 && logScale < 65536))
                return false;
            v = logScale;
            return true;
        case 510:
            if (!(relExposure >= 0 && relExposure < 65536))
                return false;
            v = relExposure;
            return true;
        case 511: v = dice ? 1 : 0; return true;
        default: return false;
        }
    }
};

} // namespace

// Chooses between the value just read and the stored one for tags 100 to 102; another tag would be
// treated as the time. With m_nDevState clear the value just read is given if valid. With it set
// only a stored value above 0 is given, so a stored 0 means not available even after a valid
// query.
bool CVhWenda2eth::exposureAnswer(long tag, int kV, int mA, int time, double& v) const
{
    const int queried = tag == 100 ? kV : (tag == 101 ? mA : time);
    const int stored = tag == 100 ? m_kV.load() : (tag == 101 ? m_mA.load() : m_expTimeMs.load());
    if (m_valuesValid && !m_nDevState) {
        v = queried;
        return true;
    }
    if (m_nDevState && stored > 0) {
        v = stored;
        return true;
    }
    return false;
}

short CVhWenda2eth::getD(int tag, double* value)
{
    if (!value)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage())
        return intraDemoGetDParam(tag, value);
    int kV = 0, mA = 0, time = 0;
    // Runs for the other ids as well, because 201 to 210 depend on the version, LED and mode
    // members that it refreshes.
    exposureValues(tag, true, kV, mA, time);
    // Must come after exposureValues, which compares the new id with the previous one. It is
    // recorded even if the value then proves unavailable.
    m_lastGetDId = tag;
    double v = 0;
    bool ok = false;
    if (tag >= 100 && tag <= 102) {
        ok = exposureAnswer(tag, kV, mA, time, v);
        // Thousandths of the stored unit: a time of 320 ms is returned as 0.32.
        if (tag == 102)
            v *= 0.001;
    } else {
        const Numbers n{m_protocolVersion, m_leds, m_intraMode, m_binning, m_dapGeometry, m_valuesValid,
                        m_useLogarithm, m_DICE, m_logMin, m_magnification, m_clip_level_high_used,
                        m_clip_level_low_used, m_dap, m_gamma_used, m_exposureIndex, m_logScale, m_relExposure};
        ok = n.get(tag, v);
    }
    if (!ok)
        return VEXIL_VALUE_NOT_AVAILABLE;
    *value = v;
    // Cleared only once a value has been delivered, so a read that fails leaves the stored values
    // on offer for the next one.
    m_nDevState = 0;
    return VEXIL_OK;
}

// Sends the four settings in the fixed order kV, mA, time, code. Callers put 0 in the place of a
// setting they do not mean to change.
short CVhWenda2eth::sendSeti(int kV, int mA, int time, int code)
{
    char cmd[96];
    // Four ints of at most 11 characters, with the word, blanks and line end, come to 54
    // characters, so the command is never cut.
    std::snprintf(cmd, sizeof cmd, "seti %d %d %d %d\r\n", kV, mA, time, code);
    VLOGC(LS_TRACE, LC_COM, "%s", cmd);
    // During a grab the thread reads the socket: the command goes out without waiting for a reply.
    if (grabbing())
        m_loader.sendText(cmd);
    else
        m_loader.SendCommand(cmd, kCommandWaitMs);
    // The result of the send is not passed on: VEXIL_OK does not tell that the box accepted the
    // settings.
    return VEXIL_OK;
}

short CVhWenda2eth::setD(int tag, double value)
{
    if (tag == 2000) {
        const short rc = setJpegQuality(toInt(value));
        if (rc != VEXIL_OK)
            return rc;
    }
    if (UseDbImage())
        return VEXIL_OK;
    const int v = toInt(value);
    switch (tag) {
    case 108:
        if (v != 1 && v != 2)
            return VEXIL_INVALID_PARAMETER_VALUE;
        m_binning = v;
        return VEXIL_OK;
    case 213:
        // Tests the double, not the truncated v: -0.5 would become 0 and pass. 5.9 is accepted and
        // stored as 5.
        if (!(value >= 0 && value < 6))
            return VEXIL_INVALID_PARAMETER_VALUE;
        m_dapGeometry = v;
        return VEXIL_OK;
    case 100:
    case 101:
    case 102:
    case 211:
        // Without valid values from the last read, or with nothing positive to set, the call
        // succeeds and sends nothing.
        if (!m_valuesValid || v <= 0)
            return VEXIL_OK;
        // One setting per command, the others 0: tag 101 with 7 goes out as "seti 0 7 0 0".
        return sendSeti(tag == 100 ? v : 0, tag == 101 ? v : 0, tag == 102 ? v : 0, tag == 211 ? v : 0);
    default: return VEXIL_CANNOT_SET_PARAMETER;
    }
}

short CVhWenda2eth::setParams(VexilParam* records, long count)
{
    if (UseDbImage())
        return VEXIL_OK;
    if (!records && count > 0)
        return VEXIL_INVALID_PARAMETER_VALUE;
    // A bad record does not stop the loop: the remaining records are still applied, and the last
    // error met is the one returned.
    short rc = VEXIL_OK;
    // Gathers kV, mA, time and code so that a single command carries them all. If a tag comes
    // twice, the later record wins.
    int values[4] = {0, 0, 0, 0};
    for (long i = 0; i < count; ++i) {
        const long tag = records[i].tag;
        const double value = records[i].value;
        const int v = toInt(value);
        switch (tag) {
        case 100:
        case 101:
        case 102:
            if (m_valuesValid)
                values[tag - 100] = v;
            break;
        case 211:
            if (m_valuesValid)
                values[3] = v;
            break;
        case 108:
            if (v == 1 || v == 2)
                m_binning = v;
            else
                rc = VEXIL_INVALID_PARAMETER_VALUE;
            break;
        case 213:
            if (value >= 0 && value < 6)
                m_dapGeometry = v;
            else
                rc = VEXIL_INVALID_PARAMETER_VALUE;
            break;
        default: rc = VEXIL_CANNOT_SET_PARAMETER; break;
        }
    }
    // Records 100 = 70 and 102 = 320 give "seti 70 0 320 0". Negative values are sent as 0, and
    // with no positive value there is no command at all.
    if (std::any_of(values, values + 4, [](int v) { return v > 0; }))
        sendSeti(std::max(values[0], 0), std::max(values[1], 0), std::max(values[2], 0), std::max(values[3], 0));
    return rc;
}

// ---------------------------------------------------------------------------------------------------------
// Texts

namespace {

// The text of a text id; false when it is not available.
bool textOf(long id, const char* version, int sensorCode, int64_t serial, std::wstring& out)
{
    switch (id) {
    case 110: out = kDescription; return true;
    case 111:
        out.clear();
        // Widening through unsigned char keeps bytes above 0x7F positive; a signed char would turn
        // them into wrong wide characters.
        for (const char* c = version; *c; ++c)
            out += static_cast<wchar_t>(static_cast<unsigned char>(*c));
        return !out.empty();
    case 200: {
        if (sensorCode < 0)
            return false;
        char t[16];
        // Lower-case hex without prefix; sensorCode gives at most 255, so two digits suffice: 31
        // becomes "1f".
        std::snprintf(t, sizeof t, "%x", static_cast<unsigned>(sensorCode));
        out.assign(t, t + std::strlen(t));
        return true;
    }
    case 500: {
        const std::string t = std::to_string(serial);
        out.assign(t.begin(), t.end());
        return true;
    }
    default: return false;
    }
}

} // namespace

short CVhWenda2eth::getS(int tag, wchar_t* buffer, int length)
{
    if (!buffer)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage())
        return VEXIL_VALUE_NOT_AVAILABLE;
    // length counts bytes, not characters. Zeroing comes before the lookup, so a failed call
    // leaves no old text in the buffer.
    if (length > 0)
        std::memset(buffer, 0, static_cast<std::size_t>(length));
    std::wstring text;
    // strnlen bounds the copy to the array, so a version that fills it without a terminating zero
    // is not read past its end.
    const std::string version(m_deviceVersion, strnlen(m_deviceVersion, sizeof m_deviceVersion));
    if (!textOf(tag, version.c_str(), sensorCode(), m_serial, text))
        return VEXIL_VALUE_NOT_AVAILABLE;
    // Bytes including the terminator: "1f" needs 3 * sizeof(wchar_t), which is 12 where wchar_t
    // has 4 bytes. A text that does not fit is refused whole, never cut.
    const std::size_t need = (text.size() + 1) * sizeof(wchar_t);
    if (length <= 0 || need > static_cast<std::size_t>(length))
        return VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
    std::memcpy(buffer, text.c_str(), need);
    m_nDevState = 0;
    return VEXIL_OK;
}

short CVhWenda2eth::setS(int, const wchar_t*, int) { return VEXIL_CANNOT_SET_PARAMETER; }

// ---------------------------------------------------------------------------------------------------------
// Parameter records

short CVhWenda2eth::getParams(long tag, VexilParam* records, char* stringData, long sizeParams, long sizeStringData,
                              long* count)
{
    // A null area is accepted as long as its size is not positive; count is required in every
    // case.
    if ((!records && sizeParams > 0) || (!stringData && sizeStringData > 0) || !count)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage())
        return VEXIL_OK;
    m_valuesValid = 0;
    int kV = 0, mA = 0, time = 0;
    // With storeValues false the shortcut for consecutive ids does not apply: outside a grab the
    // box is queried on each call.
    exposureValues(static_cast<int>(tag), false, kV, mA, time);

    *count = 0;
    long usedBytes = 0;
    long usedText = 0;
    int status = VEXIL_OK;
    // Areas given as null hold nothing: the helpers then report them full without writing.
    VexilParam noRecord{};
    char noText = 0;
    // The target record is worked out anew on each call from *count, which is handed to the helper
    // to advance together with usedBytes.
    auto addNumber = [&](long id, double v) {
        addDoubleIfSpace(id, v, &usedBytes, sizeParams, &status, records ? records + *count : &noRecord, count);
    };
    auto addText = [&](long id, const std::wstring& text) {
        addStringIfSpace(id, text.c_str(), &usedBytes, &usedText, sizeParams, sizeStringData, &status,
                         records ? records + *count : &noRecord, stringData ? stringData + usedText : &noText,
                         count);
    };
    // Has to be built after exposureValues, since it copies the version, LED, mode and validity
    // members which that call updates.
    const Numbers n{m_protocolVersion, m_leds, m_intraMode, m_binning, m_dapGeometry, m_valuesValid,
                    m_useLogarithm, m_DICE, m_logMin, m_magnification, m_clip_level_high_used,
                    m_clip_level_low_used, m_dap, m_gamma_used, m_exposureIndex, m_logScale, m_relExposure};
    const std::string version(m_deviceVersion, strnlen(m_deviceVersion, sizeof m_deviceVersion));
    std::wstring text;
    double v = 0;

    if (tag == 0) {
        if (m_valuesValid) {
            // Read once before the flag is cleared, so that all three exposure numbers come from
            // the same source, stored or queried.
            const bool stored = m_nDevState != 0;
            addNumber(100, stored ? m_kV.load() : kV);
            addNumber(101, stored ? m_mA.load() : mA);
            addNumber(102, stored ? m_expTimeMs.load() : time);
            if (stored)
                m_nDevState = 0;
            if (m_protocolVersion >= 2)
                for (long id = 205; id <= 210; ++id)
                    if (n.get(id, v))
                        addNumber(id, v);
        }
        // In the full list an id without a value is simply left out; the call does not fail for
        // it.
        for (long id : {106L, 107L, 108L, 109L, 201L, 202L, 203L, 204L, 501L, 502L, 503L})
            if (n.get(id, v))
                addNumber(id, v);
        for (long id : {110L, 200L, 500L, 111L})
            if (textOf(id, version.c_str(), sensorCode(), m_serial, text))
                addText(id, text);
        return static_cast<short>(status);
    }

    bool ok = false;
    if (tag >= 100 && tag <= 102) {
        ok = exposureAnswer(tag, kV, mA, time, v);
        if (ok)
            addNumber(tag, v);
    } else if (tag == 110 || tag == 111 || tag == 200 || tag == 500) {
        ok = textOf(tag, version.c_str(), sensorCode(), m_serial, text);
        if (ok)
            addText(tag, text);
    } else if ((tag >= 106 && tag <= 109) || (tag >= 201 && tag <= 210) || (tag >= 501 && tag <= 503)) {
        // This branch takes fewer ids than getD: 213 and 505 to 511 are known to Numbers but are
        // answered as not available here.
        ok = n.get(tag, v);
        if (ok)
            addNumber(tag, v);
    }
    if (!ok) {
        *count = 0;
        return VEXIL_VALUE_NOT_AVAILABLE;
    }
    return static_cast<short>(status);
}

// ---------------------------------------------------------------------------------------------------------
// The short settings array

int CVhWenda2eth::statusWord(int version, int leds, bool haveLeds, int mode, bool haveMode, bool wholeMode) const
{
    // Versions below 2 give a fixed word, whatever LEDs or mode were passed.
    if (version <= 0)
        return 1;
    if (version == 1)
        return 7;
    int w = 0x000F;
    if (haveLeds) {
        // LED bits 4 and 5 trade places.
        if (leds & 0x10)
            w |= 0x0020;
        if (leds & 0x20)
            w |= 0x0010;
        if (leds & 0x40)
            w |= 0x0040;
        if (leds & 0x80)
            w |= 0x0080;
        // The low four LED bits move to bits 8 to 11. With leds = 0x15 and mode = 2 the word grows
        // from 0x000F to 0x002F, then 0x052F, and with the mode 0x252F.
        w |= (leds & 0x0F) << 8;
    }
    // The mode starts at bit 12. Mode 5 adds 0x5000 when whole and 0x1000 when cut to two bits.
    // Callers narrow the word to a short, so no more than four mode bits survive.
    if (haveMode)
        w |= (wholeMode ? mode : (mode & 0x03)) << 12;
    return w;
}

short CVhWenda2eth::getSetParams(short operation, short* table30)
{
    if (!table30)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage())
        return intraDemoGetSetParams(operation, table30);
    if (!Env::isVexilInitCalled()) {
        VLOG(LS_ERR, "CVhWenda2eth::getSetParams fail, VEXIL_NOT_INITIALIZED");
        return VEXIL_NOT_INITIALIZED;
    }
    short* w = table30;
    switch (operation) {
    case 3: {
        const int binning = w[1];
        // A bad binning word ends the operation early: the default is stored, the exposure words
        // are ignored and the call still succeeds.
        if (binning != 1 && binning != 2) {
            VLOG(LS_WARN, "The binning value is incorrect or missing (%d), use the default value (2)", binning);
            m_binning = 2;
            return VEXIL_OK;
        }
        m_binning = binning;
        m_nSelectedModeIndex = 0;
        auto within = [](short word, int limit) {
            // Read as unsigned, a negative word becomes large and fails the limit: -1 is 65535 and
            // gives 0, the same as any word above its limit.
            const int u = static_cast<unsigned short>(word);
            return u <= limit ? u : 0;
        };
        // Words 65, 7, 4000 and 0 go out as "seti 65 7 0 0", since 4000 exceeds 3200. Unlike
        // setParams, this sends even when all four are 0 and does not look at m_valuesValid.
        return sendSeti(within(w[3], 70), within(w[4], 8), within(w[5], 3200), within(w[15], 15));
    }
    case 4: {
        // The caller's table must hold SHORT_PARAM_COUNT words. Those not set below read as
        // NO_VALUE.
        std::fill(w, w + SHORT_PARAM_COUNT, NO_VALUE);
        const bool values = m_kV > 0;
        w[0] = values ? 14 : 11;
        const int mode = m_boxMode;
        if (mode >= 0 && mode < m_nMaxMode)
            w[1] = m_modeTable[mode].nMode;
        w[2] = m_magnification;
        if (values) {
            w[3] = static_cast<short>(m_kV.load());
            w[4] = static_cast<short>(m_mA.load());
            w[5] = static_cast<short>(m_expTimeMs.load());
        } else {
            w[14] = 0;
        }
        const int code = sensorCode();
        if (code >= 0)
            w[22] = static_cast<short>(code);
        const int64_t serial = m_serial;
        // The low 32 bits of the serial number are split over two words, which the reader must
        // take as unsigned: 100000 (0x186A0) gives -31072 (0x86A0) here and 1 in the next word.
        w[23] = static_cast<short>(serial & 0xFFFF);
        w[24] = static_cast<short>((serial >> 16) & 0xFFFF);
        w[25] = static_cast<short>(m_fixed_level_high);
        w[26] = static_cast<short>(m_clip_level_high_used);
        w[27] = static_cast<short>(m_fixed_level_low);
        w[28] = static_cast<short>(m_clip_level_low_used);
        return VEXIL_OK;
    }
    case 2: {
        std::fill(w, w + SHORT_PARAM_COUNT, NO_VALUE);
        w[0] = 3;
        w[1] = static_cast<short>(m_binning);
        // queryBox refuses during a grab, so the words come from the stored values here.
        if (grabbing()) {
            if (m_kV > 0) {
                w[0] = 6;
                w[3] = static_cast<short>(m_kV.load());
                w[4] = static_cast<short>(m_mA.load());
                w[5] = static_cast<short>(m_expTimeMs.load());
                const int leds = m_leds;
                const int mode = m_intraMode;
                // A negative LED or mode member means unknown and is passed on as absent. The mode
                // is cut to two bits here, while the queried reply below passes it whole.
                w[14] = static_cast<short>(statusWord(m_protocolVersion, leds, leds >= 0, mode, mode >= 0, false));
            } else {
                w[0] = 11;
                w[14] = 0;
            }
            return VEXIL_OK;
        }
        Query q;
        if (!queryBox(q, 4095)) {
            // Without an answer the table keeps just the binning, with w[0] at 3 and a status word
            // of 0.
            w[14] = 0;
            return VEXIL_OK;
        }
        m_protocolVersion = q.version;
        if (q.version > 0) {
            if (q.haveKv) {
                w[3] = static_cast<short>(q.kV);
                // w[0] grows by one for each exposure value present, so a complete reply ends at
                // 6, as in the grab branch above.
                ++w[0];
            }
            if (q.haveMa) {
                w[4] = static_cast<short>(q.mA);
                ++w[0];
            }
            if (q.haveTime) {
                w[5] = static_cast<short>(q.time);
                ++w[0];
            }
        }
        w[14] = static_cast<short>(statusWord(q.version, q.leds, q.haveLeds, q.mode, q.haveMode, true));
        return VEXIL_OK;
    }
    default: std::fill(w, w + SHORT_PARAM_COUNT, NO_VALUE); return VEXIL_BAD_PARAM_OPERATION;
    }
}

} // namespace vexil
