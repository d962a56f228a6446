// Parameters of the older unit's device: the tube values, exposure time, magnification, dose-area
// product, levels, calibration values, program and beam check that the packet loop and the finishing
// stored; the heads add their own tags after these.
#include "legacy/vhdev/VhLanvikZyrex2eth.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "utils/fileUtils.h"

namespace vexil {

namespace {

constexpr const char* kDescription = "Lanvik Ethernet Interface";

// Widens byte by byte, one wide character for each char, without decoding multi-byte text.
std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

} // namespace

// Leaves *value alone when it reports a value as not available; getD then offers the same tag to
// the head.
short CVhLanvikZyrex2eth::commonGetD(int tag, double* value)
{
    switch (tag) {
    case 100:
        // The integer m_kVValue decides whether there is a value at all, while the number handed
        // out comes from m_kV; tag 101 does the same with the mA pair.
        if (m_kVValue < 1)
            return VEXIL_VALUE_NOT_AVAILABLE;
        *value = m_kV;
        return VEXIL_OK;
    case 101:
        if (m_mAValue < 1)
            return VEXIL_VALUE_NOT_AVAILABLE;
        *value = m_mA;
        return VEXIL_OK;
    case 102: {
        if (m_expTimeMs == 0)
            return VEXIL_VALUE_NOT_AVAILABLE;
        double t = m_expTimeMs * 0.001;
        // With bit 0 of the unit flags clear, the time is scaled by program and number of parts.
        // Example: 8000 ms in program 10 with 4 parts gives 8 s * 2 = 16 s; program 51 with 1 part
        // gives 4 s; program 61 with 3 parts gives 24 s. With the bit set the 8 s stay as they
        // are.
        if (!(m_unitFlags & 0x01)) {
            const int p = m_unitProgram;
            if (p == 10 && m_parts == 4)
                t *= 2;
            else if ((p == 51 || p == 52) && m_parts == 1)
                t *= 0.5;
            else if (p == 61)
                t *= m_parts;
        }
        *value = t;
        return VEXIL_OK;
    }
    case 106:
        if (m_magnification == NO_VALUE || m_magnification == 0)
            return VEXIL_VALUE_NOT_AVAILABLE;
        *value = m_magnification;
        return VEXIL_OK;
    case 107:
        // Only a negative product means none; 0 is handed out as a value.
        if (m_DAP < 0)
            return VEXIL_VALUE_NOT_AVAILABLE;
        *value = m_DAP;
        return VEXIL_OK;
    case 108: *value = m_binning; return VEXIL_OK;
    case 109: *value = 12; return VEXIL_OK;
    case 501:
        if (!(m_gamma_used > 0))
            return VEXIL_VALUE_NOT_AVAILABLE;
        *value = m_gamma_used;
        return VEXIL_OK;
    case 502:
        if (m_clip_level_high_used == 0)
            return VEXIL_VALUE_NOT_AVAILABLE;
        *value = m_clip_level_high_used;
        return VEXIL_OK;
    case 503:
        // The high level decides for the low one too, because a low level of 0 is a valid result
        // and cannot serve as the mark for "none".
        if (m_clip_level_high_used == 0)
            return VEXIL_VALUE_NOT_AVAILABLE;
        *value = m_clip_level_low_used;
        return VEXIL_OK;
    case 504: return VEXIL_OK;
    case 505:
    case 506: *value = m_useLogarithm ? 1 : 0; return VEXIL_OK;
    case 507:
        if (m_logLUTX == 0)
            return VEXIL_VALUE_NOT_AVAILABLE;
        *value = m_logLUTX;
        return VEXIL_OK;
    case 508:
        if (!(m_EQN >= 0 && m_EQN < 4095))
            return VEXIL_VALUE_NOT_AVAILABLE;
        *value = m_EQN;
        return VEXIL_OK;
    case 509:
        if (!(m_sensitivity >= 0 && m_sensitivity < 65536))
            return VEXIL_VALUE_NOT_AVAILABLE;
        *value = m_sensitivity;
        return VEXIL_OK;
    case 510:
        if (!(m_D >= 0 && m_D < 65536))
            return VEXIL_VALUE_NOT_AVAILABLE;
        *value = m_D;
        return VEXIL_OK;
    case 511: *value = m_DICE ? 1 : 0; return VEXIL_OK;
    case 703:
    case 1018: *value = 0; return VEXIL_OK;
    case 1000:
        if (m_unitProgram < 1)
            return VEXIL_VALUE_NOT_AVAILABLE;
        *value = m_unitProgram;
        return VEXIL_OK;
    case 50000: *value = m_FPGAVersion; return VEXIL_OK;
    case 50003:
        // Beam results exist for the caller only while m_bCalibrationOn is 2; the three position
        // tags below keep the same rule.
        if (m_bCalibrationOn != 2)
            return VEXIL_VALUE_NOT_AVAILABLE;
        *value = m_beamCount;
        return VEXIL_OK;
    case 50004:
    case 50005:
    case 50006: {
        // Tags 50004 to 50006 map to beams 0 to 2. Tag 50005 is index 1 and so needs a beam count
        // of at least 2.
        const int i = tag - 50004;
        if (m_bCalibrationOn != 2 || m_beamCount <= i)
            return VEXIL_VALUE_NOT_AVAILABLE;
        *value = m_beamX[i];
        return VEXIL_OK;
    }
    default: return VEXIL_VALUE_NOT_AVAILABLE;
    }
}

short CVhLanvikZyrex2eth::headGetD(int, double*) { return VEXIL_VALUE_NOT_AVAILABLE; }

// The head is asked after any failure of the common part, so it can also supply a tag that the
// common part knows but has no value for.
short CVhLanvikZyrex2eth::getD(int tag, double* value)
{
    if (!value)
        return VEXIL_INVALID_PARAMETER_VALUE;
    const short rc = commonGetD(tag, value);
    return rc == VEXIL_OK ? rc : headGetD(tag, value);
}

// The buffer size is in bytes, not characters. The buffer is cleared before the tag is looked at,
// so an unknown tag or a text that does not fit leaves it zeroed.
short CVhLanvikZyrex2eth::getS(int tag, wchar_t* text, int bytes)
{
    if (!text)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (bytes > 0)
        std::memset(text, 0, static_cast<std::size_t>(bytes));
    std::string value;
    switch (tag) {
    case 110: value = kDescription; break;
    case 111:
        if (m_devSwVersion.empty())
            return VEXIL_VALUE_NOT_AVAILABLE;
        value = m_devSwVersion;
        break;
    case 500: value = m_szZyrexSerialNumber; break;
    default: return VEXIL_VALUE_NOT_AVAILABLE;
    }
    // The terminator counts as well: the 25 characters of the description need 26 wide characters,
    // which is 52 bytes where wchar_t has 2. Text that does not fit is refused, not cut.
    if (bytes < 0 || (value.size() + 1) * sizeof(wchar_t) > static_cast<std::size_t>(bytes))
        return VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
    // Going through unsigned char keeps bytes above 127 positive: 0xE9 becomes 233 and is not
    // sign-extended.
    for (std::size_t i = 0; i < value.size(); ++i)
        text[i] = static_cast<wchar_t>(static_cast<unsigned char>(value[i]));
    text[value.size()] = 0;
    return VEXIL_OK;
}

// Binning and mode index must change together, since the index selects the mode table entry:
// binning 4 is mode 0, 3 is mode 1, 2 is mode 2. A fraction such as 2.5 differs from its integer
// part and is refused.
short CVhLanvikZyrex2eth::setBinning(double value)
{
    const int b = static_cast<int>(value);
    if (b != value || b < 2 || b > 4)
        return VEXIL_INVALID_PARAMETER_VALUE;
    m_binning = b;
    m_nSelectedModeIndex = 4 - b;
    return VEXIL_OK;
}

short CVhLanvikZyrex2eth::setD(int tag, double value)
{
    if (tag == 108)
        return setBinning(value);
    // These tags are accepted without effect, so a caller that sets them sees no error.
    if (tag >= 700 && tag <= 702)
        return VEXIL_OK;
    if (tag == 2000)
        return setJpegQuality(static_cast<int>(value));
    return VEXIL_CANNOT_SET_PARAMETER;
}

short CVhLanvikZyrex2eth::setS(int, const wchar_t*, int) { return VEXIL_CANNOT_SET_PARAMETER; }

// A refused record does not stop the loop: valid binning records before and after it still take
// effect, and the last failure is returned. With several valid ones the last wins. A null list is
// accepted when count is 0.
short CVhLanvikZyrex2eth::setParams(VexilParam* records, long count)
{
    if (!records && count > 0)
        return VEXIL_INVALID_PARAMETER_VALUE;
    short rc = VEXIL_OK;
    for (long i = 0; i < count; ++i) {
        const short r = records[i].tag == 108 ? setBinning(records[i].value) : static_cast<short>(VEXIL_CANNOT_SET_PARAMETER);
        if (r != VEXIL_OK)
            rc = r;
    }
    return rc;
}

// Tag 0 writes the whole block of common records, another tag at most one. The result is the
// sink's status, unless a requested value is not available.
short CVhLanvikZyrex2eth::commonGetParams(long tag, ParamSink& sink)
{
    double v = 0;
    if (tag == 0) {
        *sink.filled = 0;
        // Voltage, current and time go into the block without the availability checks that
        // commonGetD makes; several of the later records are left out when they have no value.
        sink.number(100, m_kV);
        sink.number(101, m_mA);
        sink.number(102, m_expTimeMs * 0.001);
        if (m_magnification != NO_VALUE && m_magnification != 0)
            sink.number(106, m_magnification);
        if (m_DAP >= 0)
            sink.number(107, m_DAP);
        sink.number(108, m_binning);
        sink.number(109, 12);
        if (m_gamma_used > 0)
            sink.number(501, m_gamma_used);
        if (m_clip_level_high_used != 0) {
            sink.number(502, m_clip_level_high_used);
            sink.number(503, m_clip_level_low_used);
        }
        sink.number(112, m_nGrabValue);
        sink.text(110, widen(kDescription));
        sink.text(500, widen(m_szZyrexSerialNumber));
        if (!m_devSwVersion.empty())
            sink.text(111, widen(m_devSwVersion));
        // Program 0 is listed here, whereas a request for tag 1000 alone goes through commonGetD,
        // which takes programs below 1 as not available.
        if (m_unitProgram >= 0)
            sink.number(1000, m_unitProgram);
        return static_cast<short>(sink.status);
    }
    switch (tag) {
    case 100:
    case 101:
    case 106:
    case 107:
    case 108:
    case 109:
    case 501:
    case 502:
    case 503:
    case 1000:
    case 50000:
    case 50003:
    case 50004:
    case 50005:
    case 50006:
        // These tags share the availability rules of getD; the record is written only after the
        // value was obtained.
        if (commonGetD(static_cast<int>(tag), &v) != VEXIL_OK) {
            *sink.filled = 0;
            return VEXIL_VALUE_NOT_AVAILABLE;
        }
        sink.number(tag, v);
        return static_cast<short>(sink.status);
    case 102:
        if (m_expTimeMs == 0) {
            *sink.filled = 0;
            return VEXIL_VALUE_NOT_AVAILABLE;
        }
        sink.number(102, m_expTimeMs);
        return static_cast<short>(sink.status);
    case 112: sink.number(112, m_nGrabValue); return static_cast<short>(sink.status);
    case 110: sink.text(110, widen(kDescription)); return static_cast<short>(sink.status);
    case 111:
        if (m_devSwVersion.empty()) {
            *sink.filled = 0;
            return VEXIL_VALUE_NOT_AVAILABLE;
        }
        sink.text(111, widen(m_devSwVersion));
        return static_cast<short>(sink.status);
    case 500: sink.text(500, widen(m_szZyrexSerialNumber)); return static_cast<short>(sink.status);
    case 504: return VEXIL_OK;
    // A tag unknown here is no error: success with nothing filled lets getParams go on to the
    // head, which may know it.
    default: *sink.filled = 0; return VEXIL_OK;
    }
}

short CVhLanvikZyrex2eth::headGetParams(long, ParamSink& sink, bool) { return static_cast<short>(sink.status); }

// Unlike in getD, a failure of the common part ends the call and the head is not asked. The head
// learns from the last argument whether the common part has already written records.
short CVhLanvikZyrex2eth::getParams(long tag, VexilParam* records, char* strings, long recordBytes, long stringBytes,
                                    long* filled)
{
    if (!filled)
        return VEXIL_INVALID_PARAMETER_VALUE;
    *filled = 0;
    ParamSink sink{records, strings, recordBytes, stringBytes, filled};
    const short rc = commonGetParams(tag, sink);
    if (rc != VEXIL_OK)
        return rc;
    return headGetParams(tag, sink, *filled > 0);
}

void CVhLanvikZyrex2eth::headGetSetParams(short, short*) {}

// Operation 3 selects a mode from the caller's table; operations 2 and 4 fill the table from the
// last stored values. When UseDbImage holds, the call succeeds and leaves the table untouched.
short CVhLanvikZyrex2eth::getSetParams(short operation, short* table)
{
    if (!table)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage())
        return VEXIL_OK;
    // This must come before the table is filled with NO_VALUE below, because the wanted mode
    // number is read from table[1].
    if (operation == 3) {
        // The caller gives the mode's number, not its index; the first entry with that number
        // becomes the selected mode. Without a match the selection stays as it was.
        for (int m = 0; m < devMaxMode() && m < MAX_MODES; ++m)
            if (m_modeTable[m].nMode == table[1]) {
                m_nSelectedModeIndex = m;
                headGetSetParams(operation, table);
                return VEXIL_OK;
            }
        VLOG(LS_ERR, "CVhLanvikZyrex2eth::getSetParams fail, VEXIL_BAD_PARAM_VALUE + VEXIL_PARAM_MODE");
        return VEXIL_OPERATION_FAILED;
    }
    // Slots that are not set below keep NO_VALUE. An operation other than 2, 3 or 4 also gets its
    // table wiped before the error is returned.
    std::fill(table, table + SHORT_PARAM_COUNT, NO_VALUE);
    if (operation != 2 && operation != 4)
        return VEXIL_BAD_PARAM_OPERATION;
    const int p = m_unitProgram;
    // Running count for table[0], adjusted by the branches below. Program 0 gives 13 + 1 + 1 + 2 =
    // 17.
    int valid = 13;
    const ModeEntry* mode = selectedMode();
    table[1] = mode ? mode->nMode : NO_VALUE;
    table[2] = m_magnification;
    table[3] = static_cast<short>(m_kVValue);
    table[4] = static_cast<short>(m_mAValue);
    table[5] = static_cast<short>(m_expTimeMs);
    // The program decides which slot carries the layer: 19 and 20 for program 50, 19 alone for 51,
    // 20 alone for 52, and 7 for the others except 30, which puts 0 there and the formula into
    // slot 21.
    if (p == 30) {
        table[7] = 0;
        table[21] = m_formula;
        valid += 2;
    } else if (p == 50) {
        table[19] = m_layer;
        table[20] = m_layer;
        valid += 2;
    } else if (p == 51) {
        table[19] = m_layer;
        valid += 1;
    } else if (p == 52) {
        table[20] = m_layer;
        valid += 1;
    } else {
        table[7] = m_layer;
        valid += 1;
    }
    if (p <= 0 || p == 20) {
        // The bit is handed out in place, so the slot holds 0 or 64, not 0 or 1.
        table[14] = static_cast<short>(m_unitFlags & 0x40);
        valid += 1;
    }
    if (p == 0) {
        // The formula byte packs two 2-bit fields. Example: 14 is binary 1110, which gives 3 in
        // slot 15 and 2 in slot 16.
        table[15] = static_cast<short>((m_formula >> 2) & 3);
        table[16] = static_cast<short>(m_formula & 3);
        valid += 2;
    }
    // A layer of 128 stands for no value in these two slots and is taken back out of the count:
    // program 50 with layer 128 goes from 15 to 13. Slot 7 is not checked for it.
    for (int i : {19, 20})
        if (table[i] == 128) {
            table[i] = NO_VALUE;
            --valid;
        }
    // The 32-bit serial number is split into 16-bit halves, low half first: 70000 gives 4464 and
    // 1. A half above 32767 appears as a negative short, so the reader has to take both as
    // unsigned.
    table[23] = static_cast<short>(m_serialNumber & 0xFFFF);
    table[24] = static_cast<short>((m_serialNumber >> 16) & 0xFFFF);
    table[25] = static_cast<short>(m_fixed_level_high);
    table[26] = static_cast<short>(m_clip_level_high_used);
    table[27] = static_cast<short>(m_fixed_level_low);
    table[28] = static_cast<short>(m_clip_level_low_used);
    // Runs after the program branches because the beam positions replace what those put into slot
    // 7 and use 8 and 9 as well. Slot 6 gets the full beam count, while at most three positions
    // are written; the count in table[0] does not include them.
    if (m_bCalibrationOn == 2) {
        table[6] = static_cast<short>(m_beamCount);
        for (int i = 0; i < std::min(m_beamCount, 3); ++i)
            table[7 + i] = static_cast<short>(m_beamX[i]);
    }
    table[0] = static_cast<short>(valid);
    // Read by the calibration tool from the working directory.
    if (utils::writeWholeFile("sernum.txt", m_szZyrexSerialNumber) != 0)
        VLOG(LS_WARN, "sernum.txt not written.");
    // The head comes last, so it finds the common slots and the count already filled in. A failed
    // write of the serial number file does not prevent this.
    headGetSetParams(operation, table);
    return VEXIL_OK;
}

} // namespace vexil
