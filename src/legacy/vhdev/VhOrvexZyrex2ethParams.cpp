// Parameters of the current unit's line-sensor devices: the exposure values the packet stream (or
// the layer-stack channel's metadata) stored, the levels and calibration values of the finishing, the
// setters of the capture set-up and the older 30-word block. The heads add their own ids after these.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "legacy/vhdev/VhOrvexZyrex2PanCeph.h"
#include "utils/fileUtils.h"

namespace vexil {

namespace {

// Answers parameter reads and writes by numeric id for the panoramic and cephalometric heads. A
// head's method passes its request to a shared routine with a flag for the head. Reads try the
// base ids first and then panValue or cephValue, as single values (getD), records (getParams) or
// wide text (getS). Writes end in setOne, while getSetParams fills or reads the fixed word block.
// Values depend on m_program and the number of entries in slices_x, and m_nDevState decides which
// exposure time a getParams call reports, so the order of reads matters. While UseDbImage() holds,
// calls are answered without the live values.
constexpr const char* kDescription = "Orvex Ethernet Interface";

// Each byte becomes one wide character with the same number, so 0xE9 gives U+00E9; multi-byte
// encodings are not decoded. Going through unsigned char keeps bytes from 0x80 up from being
// sign-extended.
std::wstring widen(const std::string& s)
{
    std::wstring w;
    for (unsigned char c : s)
        w.push_back(static_cast<wchar_t>(c));
    return w;
}

// True for the programs whose kV, mA and time are kept per slice: 5000 to 5999 and from 7000 up.
// 6000 to 6999 fall between and use the single values.
bool slicePrograms(int p) { return (p >= 5000 && p <= 5999) || p >= 7000; }

// Jaw values as the older 30-word block carries them.
short blockJaw(int v) { return static_cast<short>(v == 0 ? 2 : v == 1 ? 0 : v == 2 ? 1 : 0); }

} // namespace

int CVhOrvexZyrex2eth::sliceCount() const { return static_cast<int>(slices_x.size()); }

// Total time in milliseconds. Programs without slices return m_expTimeMs; the others add up the
// slice times, at most four of them.
int CVhOrvexZyrex2eth::exposureTimeMs() const
{
    const int p = m_program;
    if (!slicePrograms(p))
        return m_expTimeMs;
    int n = std::min(sliceCount(), 4);
    // Programs 5100 to 5399 leave their last counted slice out. With three slices of 100, 200 and
    // 300 ms, program 5200 gives 300 and program 5400 gives 600. With no slices the max keeps n at
    // 0, so the sum is 0.
    if (p >= 5100 && p <= 5399)
        n = std::max(n - 1, 0);
    int sum = 0;
    for (int i = 0; i < n; ++i)
        sum += m_exptimes[i];
    return sum;
}

// A successful read clears m_nDevState as a side effect. From then on baseGetParams reports
// m_expTimeMs for id 102 instead of the sum from exposureTimeMs().
short CVhOrvexZyrex2eth::baseGetD(int tag, double* value)
{
    const short rc = baseValue(tag, value);
    if (rc == VEXIL_OK)
        m_nDevState = 0;
    return rc;
}

// The value lookup shared by getD and the record reads. It changes no member, and *value is
// written only through give, so it keeps the caller's content when the result is "not available".
short CVhOrvexZyrex2eth::baseValue(int tag, double* value)
{
    auto give = [&](double v) {
        *value = v;
        return static_cast<short>(VEXIL_OK);
    };
    constexpr short NA = VEXIL_VALUE_NOT_AVAILABLE;
    switch (tag) {
    // The fraction is dropped before the test, so 0.9 counts as not available while 1.5 is
    // returned in full.
    case 100: return static_cast<int>(m_kV) >= 1 ? give(m_kV) : NA;
    case 101: return static_cast<int>(m_mA) >= 1 ? give(m_mA) : NA;
    // Seconds here, so 1500 ms gives 1.5; baseGetParams writes the same id in milliseconds.
    case 102: return m_program < 1 ? NA : give(exposureTimeMs() * 0.001);
    case 106: return m_magnification != NO_VALUE && m_magnification != 0 ? give(m_magnification) : NA;
    case 107: return m_DAP >= 0 ? give(m_DAP) : NA;
    case 108: return give(isZyrex4() ? m_binning + 1 : m_binning);
    // Reverses the general path of setOne, which keeps v - 1 when isZyrex4() holds: 3 set there is
    // kept as 2 and read back as 3.
    case 109: return give(15);
    case 501: return m_gamma_used > 0 ? give(m_gamma_used) : NA;
    case 502: return m_clip_level_high_used != 0 ? give(m_clip_level_high_used) : NA;
    // Tests the high level on purpose of the pair: once that is known, a low level of 0 is a real
    // value and is still returned.
    case 503: return m_clip_level_high_used != 0 ? give(m_clip_level_low_used) : NA;
    // Succeeds without writing *value. Through baseGetD the OK result still clears m_nDevState, as
    // case 504 of baseGetParams does directly.
    case 504: return VEXIL_OK;
    case 505:
    case 506: return give(m_useLogarithm ? 1 : 0);
    case 507: return m_logLUTX != 0 ? give(m_logLUTX) : NA;
    case 508: return m_EQN >= 0 && m_EQN < 4095 ? give(m_EQN) : NA;
    case 509: return m_sensitivity >= 0 && m_sensitivity < 65536 ? give(m_sensitivity) : NA;
    case 510: return m_D >= 0 && m_D < 65536 ? give(m_D) : NA;
    case 511: return give(m_DICE ? 1 : 0);
    case 703:
        VLOG(LS_TRACE, "getD(): VEXIL_PTAG_HOVLAND: m_hovlandMode: %d", m_hovlandMode);
        return give(m_hovlandMode);
    case 1000: return m_program >= 1 ? give(m_program) : NA;
    case 1018: return give(m_autofocus);
    case 50000: return give(m_FPGAVersion);
    // Beam results exist only while m_bCalibrationOn is 2; other settings give "not available".
    case 50003: return m_bCalibrationOn == 2 ? give(m_beamCount) : NA;
    case 50004:
    case 50005:
    case 50006: {
        // Ids 50004 to 50006 map to beams 0 to 2, and a beam is returned only if that many were
        // found: 50005 needs m_beamCount of at least 2.
        const int i = tag - 50004;
        return m_bCalibrationOn == 2 && m_beamCount > i ? give(m_beamX[i]) : NA;
    }
    default: return NA;
    }
}

// The result tells whether there is a text to report. An id known here but empty sets text to
// empty and returns false; an unknown id leaves text as it was. Only id 110 is true without that
// check.
bool CVhOrvexZyrex2eth::baseText(int tag, std::wstring& text) const
{
    switch (tag) {
    case 110: text = widen(kDescription); return true;
    case 111: text = widen(m_devSwVersion); break;
    case 400: text = m_PatientName; break;
    case 402: text = m_OfficeName; break;
    case 1001: text = m_MainName; break;
    case 1002: text = m_SubName; break;
    case 500: text = widen(m_szZyrexSerialNumber); break;
    default: return false;
    }
    // Texts end at their first terminator, as the wide-character arrays of the unit did.
    text = text.c_str();
    return !text.empty();
}

short CVhOrvexZyrex2eth::getS(int tag, wchar_t* text, int size)
{
    if (!text)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage())
        return VEXIL_VALUE_NOT_AVAILABLE;
    // Cleared before the lookup, so a caller that gets "not available" or "too small" finds an
    // empty text and no leftovers.
    if (size > 0)
        std::fill(text, text + size, L'\0');
    std::wstring value;
    if (!baseText(tag, value))
        return VEXIL_VALUE_NOT_AVAILABLE;
    // The capacity is counted as bytes of two-byte characters.
    if (2L * (static_cast<long>(value.size()) + 1) > size)
        return VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
    // The copy writes no terminator. The zero fill above supplies it, and the size check has made
    // sure that there is room behind the last character.
    std::copy(value.begin(), value.end(), text);
    return VEXIL_OK;
}

// Tag 0 writes the list of base values that are known; another tag writes that one id or returns
// "not available". Both go through the caller's sink, whose status becomes the result once
// something has been written.
short CVhOrvexZyrex2eth::baseGetParams(long tag, ParamSink& sink)
{
    auto status = [&] { return static_cast<short>(sink.status); };
    // With always set, a record is written even when the text is empty, so ids 110 and 500 have a
    // fixed place in the list.
    auto text = [&](int id, bool always) {
        std::wstring t;
        if (baseText(id, t) || always) {
            if (id == 500)
                VLOG(LS_INFO, "Zyrex s/n: %s.", m_szZyrexSerialNumber.c_str());
            sink.text(id, t);
        }
    };
    if (tag == 0) {
        double v = 0;
        sink.number(100, m_kV);
        sink.number(101, m_mA);
        // While m_nDevState is set, the time comes from the current program and its slices, and is
        // left out without a program. Once cleared, the stored m_expTimeMs is listed, even when it
        // is 0.
        if (m_nDevState) {
            if (m_program > 0)
                sink.number(102, exposureTimeMs());
        } else {
            sink.number(102, m_expTimeMs);
        }
        // Has to follow the choice of exposure time above, which reads the flag. A second list
        // call therefore reports m_expTimeMs.
        m_nDevState = 0;
        for (int id : {106, 107, 108, 109, 501, 502, 503}) {
            // Id 108 is listed as kept in m_binning, without the shift that baseValue applies when
            // isZyrex4() holds.
            if (id == 108)
                sink.number(108, m_binning);
            else if (baseValue(id, &v) == VEXIL_OK)
                sink.number(id, v);
        }
        sink.number(112, m_nGrabValue);
        text(110, true);
        text(500, true);
        text(111, false);
        if (m_program >= 0)
            sink.number(1000, m_program);
        for (int id : {1001, 1002, 400, 402})
            text(id, false);
        return status();
    }
    switch (tag) {
    case 102: {
        // Same choice as in the list, but a stored time of 0 gives "not available" once the flag
        // is cleared. Reading this id alone leaves m_nDevState unchanged.
        if (m_expTimeMs != 0 && !m_nDevState) {
            sink.number(102, m_expTimeMs);
            return status();
        }
        if (!(m_program >= 1 && m_nDevState))
            return VEXIL_VALUE_NOT_AVAILABLE;
        sink.number(102, exposureTimeMs());
        return status();
    }
    case 108: sink.number(108, m_binning); return status();
    case 112: sink.number(112, m_nGrabValue); return status();
    case 100:
    case 101:
    case 106:
    case 107:
    case 109:
    case 501:
    case 502:
    case 503:
    case 1000:
    case 50000:
    case 50003:
    case 50004:
    case 50005:
    case 50006: {
        double v = 0;
        if (baseValue(static_cast<int>(tag), &v) != VEXIL_OK)
            return VEXIL_VALUE_NOT_AVAILABLE;
        sink.number(tag, v);
        return status();
    }
    case 110:
    case 111:
    case 400:
    case 402:
    case 500:
    case 1001:
    case 1002: {
        std::wstring t;
        // The serial id 500 is answered even when empty; the other texts must have content. The
        // text helper below then looks the text up again and writes the record.
        if (!baseText(static_cast<int>(tag), t) && tag != 500)
            return VEXIL_VALUE_NOT_AVAILABLE;
        text(static_cast<int>(tag), true);
        return status();
    }
    case 504: m_nDevState = 0; return VEXIL_OK;
    // Ids that only a head knows also pass here first and clear m_nDevState. Asking for 1003
    // before 102 thus switches the time from the slice sum to m_expTimeMs.
    default: m_nDevState = 0; return VEXIL_VALUE_NOT_AVAILABLE;
    }
}

short CVhOrvexZyrex2eth::runGetParams(long tag, VexilParam* records, char* strings, long recordBytes,
                                      long stringBytes, long* count, bool ceph)
{
    if (!count)
        return VEXIL_INVALID_PARAMETER_VALUE;
    *count = 0;
    // Succeeds with *count at 0, so callers have to look at the count and not only at the result.
    if (UseDbImage())
        return VEXIL_OK;
    if (strings && stringBytes > 0)
        std::memset(strings, 0, static_cast<std::size_t>(stringBytes));
    // One sink serves both the base and the head, so the head's records are appended behind the
    // base records and share their buffers and count.
    ParamSink sink{records, strings, recordBytes, stringBytes, count};
    const short rc = baseGetParams(tag, sink);
    if (tag != 0) {
        // A single id the base knows is answered by it; the heads look at the others.
        if (rc != VEXIL_VALUE_NOT_AVAILABLE || *count > 0)
            return rc;
        return ceph ? cephGetParams(tag, sink) : panGetParams(tag, sink);
    }
    // The head's part of the list is added only when the base part went in without an error.
    if (rc != VEXIL_OK)
        return rc;
    return ceph ? cephGetParams(0, sink) : panGetParams(0, sink);
}

// ---- Panoramic and cephalometric ids

short CVhOrvexZyrex2eth::panValue(int tag, double* value, bool forGetD)
{
    // With forGetD set, three answers differ from the record form: the slice count (1003), the
    // slice time in seconds, and the angles of the first and third slice. *value is written only
    // on success.
    auto give = [&](double v) {
        *value = v;
        return static_cast<short>(VEXIL_OK);
    };
    constexpr short NA = VEXIL_VALUE_NOT_AVAILABLE;
    const int p = m_program;
    const int n = sliceCount();
    auto known = [](int v) { return v != NO_VALUE; };
    switch (tag) {
    // For getD, programs 5000 to 5399 report one slice fewer than is stored: four entries give 3.
    // A single getParams read gives the full count.
    case 1003: return give(forGetD && p >= 5000 && p <= 5399 ? n - 1 : n);
    case 1004: return known(m_jawgeom) ? give(m_jawgeom) : NA;
    case 1005: return known(m_jawsize) ? give(m_jawsize) : NA;
    // The stored size is turned round: 0 is reported as 1, and every other known value as 0.
    case 1006: return known(m_patientSize) ? give(m_patientSize == 0 ? 1 : 0) : NA;
    // 0xFFFF marks a mask that was not set. Programs above 5999 do not report the masks.
    case 1007: return m_segMaskX != 0xFFFF && p <= 5999 ? give(m_segMaskX) : NA;
    case 1008: return m_segMaskY != 0xFFFF && p <= 5999 ? give(m_segMaskY) : NA;
    case 1009: return p >= 7000 ? give(m_transtomography) : NA;
    case 1010: return known(m_exposure.layerPos) ? give(m_exposure.layerPos) : NA;
    default: break;
    }
    if (tag < 1100 || tag > 1419)
        return NA;
    // The hundreds choose the slice and the last two digits the item: 1217 gives s = 1 and k = 17,
    // the distance of the second slice. Items 20 to 99 are refused below.
    const int s = tag / 100 - 11;
    const int k = tag % 100;
    if (s < 0 || s > 3 || k > 19)
        return NA;
    const bool sliceKnown = n >= s + 1;
    const bool tomo = p >= 7000;
    const bool tmj = p >= 5000 && p <= 5999;
    switch (k) {
    case 0:
    case 1:
    case 2:
        if (!slicePrograms(p) || !sliceKnown)
            return NA;
        if (k == 0)
            return give(m_kVs[s]);
        if (k == 1)
            return give(m_mAs[s]);
        return give(forGetD ? m_exptimes[s] * 0.001 : m_exptimes[s]);
    case 3: return tomo && sliceKnown ? give(m_slice_pos_x[s]) : NA;
    case 4: return tomo && sliceKnown ? give(m_slice_pos_y[s]) : NA;
    case 6: return tomo && sliceKnown ? give(m_layermm[s]) : NA;
    case 7:
    // The same pair of angles serves every slice. For getD with programs 5400 to 5799, the first
    // slice moves left by -7 and right by +7, and the third slice the other way round. With a
    // stored left angle of 10, ids 1107, 1207 and 1307 give 3, 10 and 17. From 5800 up, the first
    // and third slice have no angle for getD; below 5400 the stored angle is returned.
    case 8: {
        if (!tmj || !sliceKnown)
            return NA;
        const bool left = k == 7;
        double v = left ? m_tmjangle_left : m_tmjangle_right;
        if (forGetD && (s == 0 || s == 2)) {
            if (p >= 5800)
                return NA;
            if (p >= 5400 && p <= 5799) {
                const int sign = (s == 0) == left ? -1 : 1;
                v += sign * 7;
            }
        }
        return give(v);
    }
    case 9: return tmj && sliceKnown ? give(m_tmjpos_left) : NA;
    case 10: return tmj && sliceKnown ? give(m_tmjpos_right) : NA;
    // Items 11, 12 and 15 need only one stored slice, not the slice asked for: 1411 is answered
    // with a single slice, while 1414 needs four.
    case 11: return tomo && n >= 1 ? give(m_jaw_shape[s]) : NA;
    case 12: return tomo && n >= 1 ? give(m_jaw_size[s]) : NA;
    case 14: return tomo && sliceKnown ? give(m_targetTooth[s]) : NA;
    case 15: return tomo && n >= 1 ? give(m_jaw_upperLower[s]) : NA;
    case 16: return tomo && sliceKnown ? give(m_jaw_side[s]) : NA;
    case 17: {
        // Programs for which the slice distance is not reported, even when the slice exists.
        static const int noDistance[] = {7100, 7300, 7500, 8100, 8300, 8400, 9100, 9300};
        if (!tomo || !sliceKnown || std::find(std::begin(noDistance), std::end(noDistance), p) != std::end(noDistance))
            return NA;
        return give(m_sliceDistance[s]);
    }
    case 18: return tomo && sliceKnown ? give(m_slice_angle[s]) : NA;
    case 19: return tomo && sliceKnown ? give(m_image_size[s]) : NA;
    default: return NA; // 05 and 13 carry nothing
    }
}

// A single tag writes one record or returns "not available". Tag 0 writes the slice count, the
// general ids and then the ids of each slice, leaving out those that panValue does not know.
short CVhOrvexZyrex2eth::panGetParams(long tag, ParamSink& sink)
{
    double v = 0;
    if (tag != 0) {
        if (panValue(static_cast<int>(tag), &v, false) != VEXIL_OK)
            return VEXIL_VALUE_NOT_AVAILABLE;
        sink.number(tag, v);
        return static_cast<short>(sink.status);
    }
    auto add = [&](int id) {
        if (panValue(id, &v, false) == VEXIL_OK)
            sink.number(id, v);
    };
    // Capped at 4 to match the slice loop below, which has ids for four slices only.
    sink.number(1003, std::min(sliceCount(), 4));
    for (int id : {1004, 1005, 1006, 1007, 1008, 1010, 1009})
        add(id);
    const int p = m_program;
    if (slicePrograms(p)) {
        for (int s = 0; s < std::min(sliceCount(), 4); ++s) {
            // The first id of the slice: s = 0 gives 1100 and s = 3 gives 1400, the reverse of the
            // split in panValue.
            const int base = 1000 + 100 * (s + 1);
            for (int k : {0, 1, 2})
                add(base + k);
            if (p <= 5999) {
                for (int k : {7, 8, 9, 10})
                    add(base + k);
            } else {
                for (int k : {3, 4, 6, 14, 16, 17, 18, 12, 11, 19, 15})
                    add(base + k);
            }
        }
    }
    return static_cast<short>(sink.status);
}

short CVhOrvexZyrex2eth::cephValue(int tag, double* value)
{
    switch (tag) {
    // The collimation is kept as two pairs of positions, and each extent is the second minus the
    // first: 10 and 190 give 180.
    case 301: *value = m_cephCollimationMm[1] - m_cephCollimationMm[0]; return VEXIL_OK;
    case 302: *value = m_cephCollimationMm[3] - m_cephCollimationMm[2]; return VEXIL_OK;
    case 303: *value = m_use_soft_tissue ? 1 : 0; return VEXIL_OK;
    case 304: *value = m_CephOrientation; return VEXIL_OK;
    default: return VEXIL_VALUE_NOT_AVAILABLE;
    }
}

// Works like panGetParams: one id, or with tag 0 all four in this fixed order.
short CVhOrvexZyrex2eth::cephGetParams(long tag, ParamSink& sink)
{
    double v = 0;
    if (tag != 0) {
        if (cephValue(static_cast<int>(tag), &v) != VEXIL_OK)
            return VEXIL_VALUE_NOT_AVAILABLE;
        sink.number(tag, v);
        return static_cast<short>(sink.status);
    }
    for (int id : {303, 301, 302, 304})
        if (cephValue(id, &v) == VEXIL_OK)
            sink.number(id, v);
    return static_cast<short>(sink.status);
}

// ---- Setters

short CVhOrvexZyrex2eth::setOne(int tag, double value, bool viaSetD, bool ceph)
{
    // The fraction is cut off, so 2.9 is handled as 2. Only the layer distance below uses the
    // uncut value.
    const int v = static_cast<int>(value);
    switch (tag) {
    case 100: m_setKv = v; return VEXIL_OK;
    case 101: m_setMa = v; return VEXIL_OK;
    case 108:
        // Any requested binning is accepted here and replaced by 3 with the first mode, so the OK
        // result does not mean that the caller's number was taken.
        if (ceph && isZyrex4()) {
            VLOG(LS_INFO, "Zyrex4ceph: only bin3 supported (%d).", v);
            m_binning = 3;
            m_nSelectedModeIndex = 0;
            return VEXIL_OK;
        }
        if (v < 2 || v > 4)
            return VEXIL_INVALID_PARAMETER_VALUE;
        // The modes run from the coarsest binning down: 4 selects index 0, 3 index 1 and 2 index
        // 2. The range check above keeps the index within 0 to 2.
        m_nSelectedModeIndex = 4 - v;
        m_binning = isZyrex4() ? v - 1 : v;
        return VEXIL_OK;
    case 50002:
        m_setNoex = v;
        // Marks that exposure values were set by the caller; of the ids here only 50002 does so,
        // not kV or mA.
        m_exposureValuesSet = 1;
        return VEXIL_OK;
    case 50014: m_rampMode = v; return VEXIL_OK;
    case 50016: m_caliArg1 = v; return VEXIL_OK;
    case 50017: m_caliArg2 = v; return VEXIL_OK;
    default: break;
    }
    // These ids are open to setD only. Sent through setParams they end in "cannot set", without
    // the log line.
    if (viaSetD) {
        // The cephalometric head accepts the layer settings and ignores them, so a caller can send
        // the same set to both heads.
        if (tag >= 700 && tag <= 702 && ceph)
            return VEXIL_OK;
        switch (tag) {
        case 700:
            m_layerMode = v;
            if (v != 0)
                VLOG(LS_INFO, "UI supports multiple hovland layers");
            return VEXIL_OK;
        case 701:
            if (v < 1 || v > 100) {
                VLOG(LS_ERR, "Invalid number of layers");
                return VEXIL_INVALID_PARAMETER_VALUE;
            }
            m_layerCount = v;
            VLOG(LS_INFO, "Num Hovland Layers: %d", v);
            return VEXIL_OK;
        case 702:
            // Written as a negated range so that a NaN is refused as well. The limits themselves
            // are excluded: 0 and 10 fail, 0.5 passes.
            if (!(value > 0 && value < 10)) {
                VLOG(LS_ERR, "Invalid Layer distance value");
                return VEXIL_INVALID_PARAMETER_VALUE;
            }
            m_layerDistance = value;
            VLOG(LS_INFO, "Layer Distance parameter: %f", value);
            return VEXIL_OK;
        case 2000: {
            const short rc = setJpegQuality(v);
            if (rc != VEXIL_OK)
                return rc;
            break; // a live device still ends in the unknown-id branch
        }
        case 50020: m_doffOverride = v; return VEXIL_OK;
        default: break;
        }
        VLOG(LS_NOTE, "failed to set value: %.3f to parameteter %d", value, tag);
    }
    return VEXIL_CANNOT_SET_PARAMETER;
}

short CVhOrvexZyrex2eth::runSetD(int tag, double value, bool ceph)
{
    // Only the JPEG quality takes effect in this state, and its result is dropped: every id and
    // value returns OK.
    if (UseDbImage()) {
        if (tag == 2000)
            setJpegQuality(static_cast<int>(value));
        return VEXIL_OK;
    }
    return setOne(tag, value, true, ceph);
}

short CVhOrvexZyrex2eth::runSetParams(VexilParam* records, long count, bool ceph)
{
    if (UseDbImage())
        return VEXIL_OK;
    if (!records && count > 0)
        return VEXIL_INVALID_PARAMETER_VALUE;
    short rc = VEXIL_OK;
    // A refused record does not stop the loop, and nothing already set is undone. With three
    // records of which the second fails, the first and third are in force and the second's code is
    // returned; with several failures the last one counts.
    for (long i = 0; i < count; ++i) {
        const short r = setOne(static_cast<int>(records[i].tag), records[i].value, false, ceph);
        if (r != VEXIL_OK)
            rc = r;
    }
    return rc;
}

// ---- The 30-word block

short CVhOrvexZyrex2eth::runGetSetParams(short type, short* block, bool ceph)
{
    if (!block)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage())
        return VEXIL_OK;
    // Type 3 is the only one that reads the block: word 1 goes through selectResolutionMode, and
    // the first table entry with that code becomes the selected mode. The block is left unchanged,
    // and so is the selection when no entry matches.
    if (type == 3) {
        const int code = selectResolutionMode(block[1]);
        for (int m = 0; m < m_nMaxMode && m < MAX_MODES; ++m)
            if (m_modeTable[m].nMode == code) {
                m_nSelectedModeIndex = m;
                return VEXIL_OK;
            }
        VLOG(LS_ERR, "getSetParams fail, VEXIL_BAD_PARAM_VALUE + VEXIL_PARAM_MODE");
        return VEXIL_OPERATION_FAILED;
    }
    // The expression is -32767, the mark of a word without a value. It is written before the type
    // check, so an unsupported type also gets a cleared block. The caller must provide
    // SHORT_PARAM_COUNT words.
    std::fill(block, block + SHORT_PARAM_COUNT, static_cast<short>(32769 - 65536));
    if (type != 2 && type != 4)
        return VEXIL_BAD_PARAM_OPERATION;
    // Starts at 12 and grows with the words added from word 13 on. It is a count, not the index of
    // the last word: a panoramic block with everything known ends at 18 although word 28 is
    // filled, so readers still have to test for the mark.
    int words = 12;
    const ModeEntry* mode = selectedMode();
    if (mode)
        block[1] = static_cast<short>(mode->nMode);
    block[2] = m_magnification;
    block[3] = static_cast<short>(static_cast<int>(m_kV));
    block[4] = static_cast<short>(static_cast<int>(m_mA));
    block[5] = static_cast<short>(m_expTimeMs);
    block[7] = static_cast<short>(m_exposure.layerPos & 0xFF);
    // Has to come after word 7 was set: with at least one beam, the first beam position replaces
    // the layer position there. With no beams the layer position stays.
    if (m_bCalibrationOn == 2) {
        block[6] = static_cast<short>(m_beamCount);
        for (int i = 0; i < std::min(m_beamCount, 3); ++i)
            block[7 + i] = static_cast<short>(m_beamX[i]);
    }
    // The serial number is split into 16-bit halves, low half first: 0x00012345 gives 0x2345 in
    // word 23 and 1 in word 24.
    block[23] = static_cast<short>(m_serialNumber & 0xFFFF);
    block[24] = static_cast<short>((m_serialNumber >> 16) & 0xFFFF);
    block[25] = static_cast<short>(m_fixed_level_high);
    block[26] = static_cast<short>(m_clip_level_high_used);
    block[27] = static_cast<short>(m_fixed_level_low);
    block[28] = static_cast<short>(m_clip_level_low_used);
    // Read by the calibration tool from the working directory.
    if (utils::writeWholeFile("sernum.txt", m_szZyrexSerialNumber) != 0)
        VLOG(LS_WARN, "sernum.txt not written.");
    block[13] = static_cast<short>(m_program);
    ++words;
    if (ceph) {
        // Type 2 leaves word 14 marked as empty for this head. The panoramic branch uses the same
        // word for the patient size, so its meaning depends on the head.
        if (type == 4) {
            block[14] = m_use_soft_tissue ? 1 : 0;
            ++words;
        }
    } else {
        if (m_jawgeom != NO_VALUE) {
            // The block has its own numbering: 0 becomes 2, 1 becomes 0 and 2 becomes 1. Ids 1004
            // and 1005 give the stored number instead.
            block[15] = blockJaw(m_jawgeom);
            ++words;
        }
        if (m_jawsize != NO_VALUE) {
            block[16] = blockJaw(m_jawsize);
            ++words;
        }
        if (m_patientSize != NO_VALUE) {
            block[14] = m_patientSize == 0 ? 1 : 0;
            ++words;
        }
        // The angles go out only as a pair; if one is unknown, both words keep the mark.
        if (m_tmjangle_left != NO_VALUE && m_tmjangle_right != NO_VALUE) {
            block[19] = static_cast<short>(m_tmjangle_left);
            block[20] = static_cast<short>(m_tmjangle_right);
            words += 2;
        }
    }
    block[0] = static_cast<short>(words);
    return VEXIL_OK;
}

// ---- The heads

short CVhOrvexZyrex2Paneth::getD(int tag, double* value)
{
    if (!value)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage())
        return panDemoGetDParam(tag, value);
    // The base ids come first, and only what they cannot answer goes to panValue. A value found
    // there does not clear m_nDevState.
    if (baseGetD(tag, value) == VEXIL_OK)
        return VEXIL_OK;
    return panValue(tag, value, true);
}

// Same order as the panoramic getD, with cephValue as the second source; the slice ids are
// therefore not available on this head.
short CVhOrvexZyrex2Cepheth::getD(int tag, double* value)
{
    if (!value)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage())
        return panDemoGetDParam(tag, value);
    if (baseGetD(tag, value) == VEXIL_OK)
        return VEXIL_OK;
    return cephValue(tag, value);
}

short CVhOrvexZyrex2Paneth::getS(int tag, wchar_t* text, int size) { return CVhOrvexZyrex2eth::getS(tag, text, size); }
short CVhOrvexZyrex2Cepheth::getS(int tag, wchar_t* text, int size)
{
    return CVhOrvexZyrex2eth::getS(tag, text, size);
}

// The last argument names the head for the shared routines here and below: false is panoramic,
// true cephalometric. Swapping it would change which ids are accepted and how binning is set.
short CVhOrvexZyrex2Paneth::setD(int tag, double value) { return runSetD(tag, value, false); }
short CVhOrvexZyrex2Cepheth::setD(int tag, double value) { return runSetD(tag, value, true); }

short CVhOrvexZyrex2Paneth::setParams(VexilParam* records, long count) { return runSetParams(records, count, false); }
short CVhOrvexZyrex2Cepheth::setParams(VexilParam* records, long count) { return runSetParams(records, count, true); }

short CVhOrvexZyrex2Paneth::getParams(long tag, VexilParam* records, char* strings, long recordBytes,
                                      long stringBytes, long* count)
{
    return runGetParams(tag, records, strings, recordBytes, stringBytes, count, false);
}

// The flag makes runGetParams continue with the collimation and soft-tissue ids instead of the
// slice ids.
short CVhOrvexZyrex2Cepheth::getParams(long tag, VexilParam* records, char* strings, long recordBytes,
                                       long stringBytes, long* count)
{
    return runGetParams(tag, records, strings, recordBytes, stringBytes, count, true);
}

// The flag decides whether words 14 to 20 carry the jaw, patient and angle values or only the
// soft-tissue setting.
short CVhOrvexZyrex2Paneth::getSetParams(short type, short* block) { return runGetSetParams(type, block, false); }
short CVhOrvexZyrex2Cepheth::getSetParams(short type, short* block) { return runGetSetParams(type, block, true); }

} // namespace vexil
