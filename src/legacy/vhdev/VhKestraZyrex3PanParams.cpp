// The compact unit's parameters and image read-out: single values, texts, the parameter block, the
// short settings table, file uploads, and the 8- and 16-bit copies of the image.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "imgt/histogram.h"
#include "imgt/lut.h"
#include "imgt/utils/scale.h"
#include "imgt/utils/utils.h"
#include "legacy/vhdev/VhKestraZyrex3Pan.h"
#include "utils/strings.h"

namespace vexil {

namespace {

// A field holding this value counts as missing: getD answers it as not available and getParams
// leaves it out.
constexpr int NOT_SET = -32767;

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Programs 5000 to 5999 form one group and 7000 upwards the other; 6000 to 6999 belong to neither,
// which leaves them without slice values in getD.
bool inP5(int p) { return p >= 5000 && p <= 5999; }
bool inP7(int p) { return p >= 7000; }

// Maps the unit's number to the reported one: 1 to 0, 0 to 2, anything else to 1.
double mapJaw(int v) { return v == 1 ? 0 : v == 0 ? 2 : 1; }

// Collects getParams' output in the caller's two arrays, which stay the caller's. Used sizes,
// filled count and status run on from one call to the next, so one Sink must serve a whole
// request.
struct Sink {
    VexilParam* records;
    char* strings;
    long recordBytes;
    long stringBytes;
    long* filled;
    long usedBytes = 0;
    long usedText = 0;
    int status = 1;
    void number(long id, double value)
    {
        // Without a record array a local dummy is passed, so that no address is computed from a
        // null pointer. text() does the same for the strings with noText.
        VexilParam none{};
        CVhDevice::addDoubleIfSpace(id, value, &usedBytes, recordBytes, &status, records ? records + *filled : &none,
                                    filled);
    }
    void text(long id, const std::wstring& value)
    {
        VexilParam none{};
        char noText = 0;
        CVhDevice::addStringIfSpace(id, value.c_str(), &usedBytes, &usedText, recordBytes, stringBytes, &status,
                                    records ? records + *filled : &none, strings ? strings + usedText : &noText,
                                    filled);
    }
};

} // namespace

// Picks a brightness window lo..hi from the histogram, spreads it over 0..255 with a table and
// copies the image through it, thinned by step. The result is 1 whether or not the picture is
// blank; an unusable table is reported by an exception.
int getPreview_Z4(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned char>& dst, bool halfGamma, int,
                  int step, bool)
{
    // One pass over the rows into bins for every 16-bit value; the largest value is the last bin
    // that counted a pixel, and hist keeps the bins up to it.
    imgt::HistogramT<unsigned short> counts;
    auto histogramOf = [&counts](const imgt::ImageT2<unsigned short>& img, std::vector<std::uint64_t>& hist, int& max) {
        max = 0;
        // An empty image leaves one zero bin and max 0, which leads to the blank branch below.
        hist.assign(1, 0);
        if (img.isEmpty())
            return;
        counts.makeSkipping(img, 1, 65536, imgt::Rect::null());
        hist.swap(counts.bins());
        // The search starts at bin 65535 and so relies on makeSkipping having made 65536 bins.
        // With a brightest pixel of 1200, hist keeps 1201 bins.
        max = 65535;
        while (max > 0 && hist[static_cast<std::size_t>(max)] == 0)
            --max;
        hist.resize(static_cast<std::size_t>(max) + 1);
    };
    std::vector<std::uint64_t> hist;
    int max = 0;
    histogramOf(src, hist, max);
    if (hist.size() <= 19) {
        const imgt::Rect roi = imgt::utils::findNonNullArea(src, static_cast<unsigned short>(0), 10);
        if (roi.w() > 0 && roi.h() > 0) {
            VLOG(LS_INFO, "Roi found: %s", roi.toStr().c_str());
            // Only the statistics are limited to the area found; the copy at the end still covers
            // all of src.
            histogramOf(imgt::ImageT2<unsigned short>(src, roi), hist, max);
        } else {
            VLOG(LS_NOTE, "Image has no non-null roi. Using full image instead.");
        }
    }
    long long total = 0;
    for (std::size_t i = 20; i < hist.size(); ++i)
        total += static_cast<long long>(hist[i]);
    int lo = 0, hi = max;
    if (total > 0) {
        // 1 % low and 5 % high of the pixels above the noise bins.
        const long long lowCount = static_cast<long long>(total * 0.01);
        // For 1,000,000 such pixels the limits are 10,000 and 50,000: l becomes the lowest value
        // at which the sum from below exceeds 10,000, h the highest at which the sum from above
        // exceeds 50,000. Both limits are smaller than total, so both loops end by their break.
        const long long highCount = static_cast<long long>(total * 0.05);
        long long acc = 0;
        int l = 20;
        for (; l < static_cast<int>(hist.size()); ++l) {
            acc += static_cast<long long>(hist[static_cast<std::size_t>(l)]);
            if (acc > lowCount)
                break;
        }
        acc = 0;
        int h = static_cast<int>(hist.size()) - 1;
        for (; h >= 20; --h) {
            acc += static_cast<long long>(hist[static_cast<std::size_t>(h)]);
            if (acc > highCount)
                break;
        }
        // If nearly all counted pixels share one value, l and h meet and the window stays 0..max:
        // an image of only 300s gives l = h = 300 and uses 0..300.
        if (h > l) {
            lo = l;
            hi = h;
        }
    }
    // Happens only for max 0, as any other window has hi above lo. Returning here avoids building
    // a table over an empty range.
    if (lo == hi) {
        VLOG(LS_TRACE, "Blank preview image part.");
        dst.fill(0);
        return 1;
    }
    imgt::LutT<unsigned char> lut;
    lut.assignGamma(static_cast<unsigned>(lo), static_cast<unsigned>(hi), 0, 255, halfGamma ? 0.5 : 1.0, 65536);
    if (lut.size() == 0)
        throw std::logic_error(std::string("Fails: [") + "!lut.isEmpty()" + "] " + "Lut was not inited as expected!" +
                               " " + __FILE__ + ":" + std::to_string(__LINE__));
    const std::size_t n = lut.size();
    const unsigned char* table = lut.table().data();
    // The table pointer stays valid because lut outlives the copy. Values beyond the table take
    // its last entry, and n - 1 is a valid index since an empty table has thrown above.
    imgt::utils::copyWithSkip2(src, dst, step, step, [table, n](unsigned short v) {
        return v < n ? table[v] : table[n - 1];
    });
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Single values

short CVhKestraZyrex3Pan::getD(int tag, double* value)
{
    // A value delivered through ok also resets m_nDevState to 0, so reading has a side effect that
    // getParams must undo around its own call. An answer of not available leaves both value and
    // state alone.
    if (!value)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage())
        return panDemoGetDParam(tag, value);
    const int slices = static_cast<int>(slices_x.size());
    auto ok = [&](double v) {
        *value = v;
        m_nDevState = 0;
        return static_cast<short>(VEXIL_OK);
    };
    const short na = VEXIL_VALUE_NOT_AVAILABLE;
    switch (tag) {
    case 100: return m_kV > 0 ? ok(m_kV) : na;
    case 101: return m_mA > 0 ? ok(m_mA) : na;
    // Milliseconds become seconds: 14000 is returned as 14. Without a known program the time
    // counts as missing.
    case 102: return m_unitProgram > 0 ? ok(m_expTimeMs * 0.001) : na;
    case 106: return m_magnification != NOT_SET && m_magnification != 0 ? ok(m_magnification) : na;
    case 107: return m_DAP >= 0 ? ok(m_DAP) : na;
    // Undoes the step in setParams, which stores a Z4 binning of 3 as 2.
    case 108: return ok(m_binning + (isZ4() ? 1 : 0));
    case 109: return ok(16);
    case 501: return m_gamma_used > 0 ? ok(m_gamma_used) : na;
    case 502: return m_clip_level_high_used != 0 ? ok(m_clip_level_high_used) : na;
    case 503: return m_clip_level_high_used != 0 ? ok(m_clip_level_low_used) : static_cast<short>(VEXIL_OK);
    case 504: m_nDevState = 0; return VEXIL_OK;
    case 505:
    case 506: return ok(m_useLogarithm ? 1 : 0);
    case 508: return m_EQN >= 0 && m_EQN < 4095 ? ok(m_EQN) : na;
    case 509: return m_sensitivity >= 0 && m_sensitivity < 65536 ? ok(m_sensitivity) : na;
    case 703: return ok(0);
    case 1000: return m_unitProgram >= 1 ? ok(m_unitProgram) : na;
    case 1003: return ok(std::max(1, slices));
    case 1004: return m_jawGeom != NOT_SET ? ok(mapJaw(m_jawGeom)) : na;
    case 1005: return m_jawSize != NOT_SET ? ok(mapJaw(m_jawSize)) : na;
    case 1006: return m_patientSize != NOT_SET ? ok(m_patientSize == 0 ? 1 : 0) : na;
    case 1007: return m_segMaskX != 0xFFFF && m_unitProgram < 6000 ? ok(m_segMaskX) : na;
    case 1008: return m_segMaskY != 0xFFFF && m_unitProgram < 6000 ? ok(m_segMaskY) : na;
    case 1009: return m_unitProgram >= 7000 ? ok(0) : na;
    case 1010: return m_layerMm != NOT_SET ? ok(m_layerMm) : na;
    case 1018: return ok(m_autofocus);
    case 50000: return ok(m_FPGAVersion);
    case 50003: return m_bCalibrationOn == 2 ? ok(m_beamCount) : na;
    case 50004:
    case 50005:
    case 50006: {
        // Tags 50004 to 50006 select beam 0 to 2; a beam is answered only if m_beamCount includes
        // it.
        const int i = tag - 50004;
        return m_bCalibrationOn == 2 && m_beamCount > i ? ok(m_beamX[i]) : na;
    }
    default: break;
    }
    // Slice tags hold the slice in the hundreds and the quantity in the last two digits: 1307
    // gives s = 307 / 100 = 3, suffix 7 and index 2, the left TMJ angle of slice 3. The bounds
    // keep s within 1..4 and so the index inside the arrays.
    if (tag >= 1100 && tag <= 1419) {
        const int s = (tag - 1000) / 100;
        const int suffix = tag % 100;
        const int p = m_unitProgram;
        const int i = s - 1;
        const bool p57 = inP5(p) || inP7(p);
        // Slice 1 passes even with slices_x empty, so an image without slice lines still answers
        // for it.
        const bool sliceOk = s == 1 || slices >= s;
        // Looser than sliceOk: once any slice is known, all four may be asked for.
        const bool oneOk = s == 1 || slices >= 1;
        switch (suffix) {
        case 0: return p57 && sliceOk ? ok(m_kVs[i]) : na;
        case 1: return p57 && sliceOk ? ok(m_mAs[i]) : na;
        case 2: return p57 && sliceOk ? ok(m_sliceExpTime[i] * 0.001) : na;
        case 4: return p57 && (s == 1 ? slices >= 1 : slices >= s) ? ok(m_sliceLayer[i]) : na;
        case 7: return inP5(p) && sliceOk ? ok(m_sliceTmjLeftAngle[i]) : na;
        case 8: return inP5(p) && sliceOk ? ok(m_sliceTmjRightAngle[i]) : na;
        case 9: return inP5(p) && sliceOk ? ok(m_sliceTmjLeftPos[i]) : na;
        case 10: return inP5(p) && sliceOk ? ok(m_sliceTmjRightPos[i]) : na;
        case 11: return inP7(p) && oneOk ? ok(mapJaw(m_jawGeom)) : na;
        case 14: return inP7(p) && sliceOk ? ok(m_sliceCrossTarget[i]) : na;
        case 15: return inP7(p) && oneOk ? ok(m_jaw_upperLower[i]) : na;
        case 16: return inP7(p) && sliceOk ? ok(m_sliceJawSide[i] - 1) : na;
        case 17: {
            static const int excluded[] = {7100, 7300, 7500, 8100, 8300, 8400, 9100, 9300};
            const bool bad = s > 1 && std::find(std::begin(excluded), std::end(excluded), p) != std::end(excluded);
            return inP7(p) && sliceOk && !bad ? ok(m_sliceDistance[i]) : na;
        }
        case 19: return inP7(p) && oneOk ? ok(m_jaw_upperLower[i] > 1 ? 1 : 0) : na;
        default: return na;
        }
    }
    return na;
}

short CVhKestraZyrex3Pan::getS(int tag, wchar_t* buffer, int length)
{
    // Unless UseDbImage() holds, the buffer is cleared before the tag is examined, so an unknown
    // tag or a missing text leaves an empty string behind.
    if (!buffer)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage())
        return VEXIL_VALUE_NOT_AVAILABLE;
    // The length counts wide characters.
    if (length > 0)
        std::fill(buffer, buffer + length, L'\0');
    std::wstring value;
    switch (tag) {
    case 110: value = L"Kestra"; break;
    case 111:
        if (m_devSwVersion.empty())
            return VEXIL_VALUE_NOT_AVAILABLE;
        value = widen(m_devSwVersion);
        break;
    case 400:
        if (m_MainName.empty())
            return VEXIL_VALUE_NOT_AVAILABLE;
        value = m_MainName;
        break;
    case 402:
        if (m_SubName.empty())
            return VEXIL_VALUE_NOT_AVAILABLE;
        value = m_SubName;
        break;
    case 500: value = widen(m_szZyrexSerialNumber); break;
    case 1001: value = m_progMainName; break;
    case 1002: value = m_progSubName; break;
    default: return VEXIL_VALUE_NOT_AVAILABLE;
    }
    if (length < static_cast<int>(2 * value.size() + 2))
        return VEXIL_BUFFER_TOO_SMALL_STRINGDATA;
    std::copy(value.begin(), value.end(), buffer);
    buffer[value.size()] = L'\0';
    return VEXIL_OK;
}

short CVhKestraZyrex3Pan::setD(int tag, double value)
{
    // The JPEG quality is handled before the UseDbImage() test, so it can be set in that mode too,
    // where the other tags are accepted without effect.
    if (tag == 2000) {
        const short rc = setJpegQuality(static_cast<int>(value));
        if (UseDbImage() || rc != VEXIL_OK)
            return rc;
        return rc;
    }
    if (UseDbImage())
        return VEXIL_OK;
    switch (tag) {
    case 100: m_set100 = static_cast<int>(value); return VEXIL_OK;
    case 101: m_set101 = static_cast<int>(value); return VEXIL_OK;
    case 108: {
        // Written as a negated range so that NaN is refused too.
        if (!(value >= 2 && value <= 4)) {
            VLOG(LS_INFO, "Invalid arg: bin: %d.", static_cast<int>(value));
            return VEXIL_INVALID_PARAMETER_VALUE;
        }
        if (isZ4() || m_bCalibrationOn > 0) {
            modeFromRawHeight();
        } else {
            m_binning = static_cast<int>(value);
            // The mode index runs against the binning: 2, 3 and 4 select index 2, 1 and 0.
            m_nSelectedModeIndex = 4 - m_binning;
        }
        return VEXIL_OK;
    }
    case 700:
    case 701:
    case 702: return VEXIL_OK;
    case 50002:
        m_noXrayOffSet = true;
        m_noXrayOff = static_cast<int>(value);
        return VEXIL_OK;
    case 50014: m_set50014 = static_cast<int>(value); return VEXIL_OK;
    case 50016: m_set50016 = static_cast<int>(value); return VEXIL_OK;
    case 50017: m_set50017 = static_cast<int>(value); return VEXIL_OK;
    case 50020: m_adOffset = static_cast<int>(value); return VEXIL_OK;
    default: return VEXIL_CANNOT_SET_PARAMETER;
    }
}

short CVhKestraZyrex3Pan::setS(int tag, const wchar_t* text, int length)
{
    if (UseDbImage())
        return VEXIL_OK;
    if (tag != 50015 && tag != 50018)
        return VEXIL_CANNOT_SET_PARAMETER;
    // Both tags send a file whose path is given in text; a null text becomes an empty path. The
    // last argument of sendCalFile tells the two tags apart.
    const std::string path = text ? utils::convWideToAnsi(text) : std::string();
    return sendCalFile(tag, path.c_str(), length, tag == 50015);
}

// ---------------------------------------------------------------------------------------------------------
// Parameter block and settings table

short CVhKestraZyrex3Pan::getParams(long request, VexilParam* records, char* strings, long maxRecords,
                                    long maxStrings, long* count)
{
    long local = 0;
    long* filled = count ? count : &local;
    *filled = 0;
    if (UseDbImage())
        return VEXIL_OK;
    Sink sink{records, strings, maxRecords, maxStrings, filled};
    // Adds up the slices' times in milliseconds. Programs 5100 to 5399 count one slice less: with
    // three entries in slices_x, program 5200 adds two times. A count of 0 or -1 skips the loop
    // and gives 0, and the limit of 4 keeps the index inside m_sliceExpTime.
    auto sliceSum = [this]() {
        double sum = 0;
        int n = static_cast<int>(slices_x.size());
        if (m_unitProgram >= 5100 && m_unitProgram <= 5399)
            --n;
        for (int i = 0; i < std::min(n, 4); ++i)
            sum += m_sliceExpTime[i];
        return sum;
    };
    const bool multi = inP5(m_unitProgram) || inP7(m_unitProgram);
    // Request 0 delivers the whole block through one Sink. Values with a test in front are left
    // out when missing, so a reader must go by the tags, not by positions.
    if (request == 0) {
        sink.number(100, m_kV);
        sink.number(101, m_mA);
        // A non-zero state is used up here: slice programs then report the sum over their slices,
        // and the state returns to 0, so the next block gives m_expTimeMs unless the state is set
        // again.
        if (m_nDevState) {
            if (m_unitProgram > 0)
                sink.number(102, multi ? sliceSum() : m_expTimeMs);
            m_nDevState = 0;
        } else {
            sink.number(102, m_expTimeMs);
        }
        if (m_magnification != NOT_SET && m_magnification != 0)
            sink.number(106, m_magnification);
        if (m_DAP >= 0)
            sink.number(107, m_DAP);
        sink.number(108, m_binning);
        sink.number(109, 16);
        if (m_gamma_used > 0)
            sink.number(501, m_gamma_used);
        if (m_clip_level_high_used != 0) {
            sink.number(502, m_clip_level_high_used);
            sink.number(503, m_clip_level_low_used);
        }
        sink.number(112, m_nGrabValue);
        sink.text(110, L"Kestra");
        sink.text(500, widen(m_szZyrexSerialNumber));
        if (!m_devSwVersion.empty())
            sink.text(111, widen(m_devSwVersion));
        if (m_unitProgram >= 0)
            sink.number(1000, m_unitProgram);
        if (!m_progMainName.empty())
            sink.text(1001, m_progMainName);
        if (!m_progSubName.empty())
            sink.text(1002, m_progSubName);
        if (!m_MainName.empty())
            sink.text(400, m_MainName);
        if (!m_SubName.empty())
            sink.text(402, m_SubName);
        return static_cast<short>(sink.status);
    }
    switch (request) {
    case 100:
    case 101: return VEXIL_VALUE_NOT_AVAILABLE;
    case 102:
        // Unlike request 0, this request leaves m_nDevState as it is, so asking again gives the
        // same answer.
        if (m_expTimeMs != 0 && !m_nDevState) {
            sink.number(102, m_expTimeMs);
        } else {
            if (!m_nDevState || m_unitProgram < 1)
                return VEXIL_VALUE_NOT_AVAILABLE;
            sink.number(102, multi ? sliceSum() : m_expTimeMs);
        }
        return static_cast<short>(sink.status);
    case 108: sink.number(108, m_binning); return static_cast<short>(sink.status);
    case 109: sink.number(109, 16); return static_cast<short>(sink.status);
    case 110: sink.text(110, L"Kestra"); return static_cast<short>(sink.status);
    case 112: sink.number(112, m_nGrabValue); return static_cast<short>(sink.status);
    case 500: sink.text(500, widen(m_szZyrexSerialNumber)); return static_cast<short>(sink.status);
    case 106:
    case 107:
    case 111:
    case 400:
    case 402:
    case 501:
    case 502:
    case 503:
    case 1000:
    case 1001:
    case 1002:
    case 50000:
    case 50003:
    case 50004:
    case 50005:
    case 50006: {
        if (request == 111 || request == 400 || request == 402 || request == 1001 || request == 1002) {
            wchar_t buf[600];
            if (getS(static_cast<int>(request), buf, 600) != VEXIL_OK || buf[0] == 0)
                return VEXIL_VALUE_NOT_AVAILABLE;
            sink.text(request, buf);
            return static_cast<short>(sink.status);
        }
        // getD clears this state on success, which would change a later answer for the exposure
        // time, so it is put back afterwards.
        const int saved = m_nDevState;
        double v = 0;
        const short rc = getD(static_cast<int>(request), &v);
        m_nDevState = saved;
        if (rc != VEXIL_OK)
            return VEXIL_VALUE_NOT_AVAILABLE;
        sink.number(request, v);
        return static_cast<short>(sink.status);
    }
    default: m_nDevState = 0; return VEXIL_OK;
    }
}

short CVhKestraZyrex3Pan::setParams(VexilParam* records, long count)
{
    if (UseDbImage() || !records)
        return VEXIL_OK;
    // A refused record doesn't stop the loop: the rest is still applied, and the caller gets the
    // code of the last failure, not the first.
    short last = VEXIL_OK;
    for (long i = 0; i < count; ++i) {
        const long tag = static_cast<long>(records[i].tag);
        const double v = records[i].value;
        short rc = VEXIL_OK;
        switch (tag) {
        case 100:
        case 101:
        case 50002:
        case 50014:
        case 50016:
        case 50017: rc = setD(static_cast<int>(tag), v); break;
        case 108:
            if (!(v >= 2 && v <= 4)) {
                rc = VEXIL_INVALID_PARAMETER_VALUE;
            } else if (isZ4()) {
                // Z4 binning is held one lower than given: 2, 3 and 4 are stored as 1, 2 and 3.
                // The mode index is looked up from the stored number, so the order of these two
                // lines matters.
                m_binning = static_cast<int>(v) - 1;
                m_nSelectedModeIndex = sensor::z4::getModeidx_byBinning(m_binning);
            } else {
                m_binning = static_cast<int>(v);
                m_nSelectedModeIndex = 4 - m_binning;
            }
            break;
        default: rc = VEXIL_CANNOT_SET_PARAMETER;
        }
        if (rc != VEXIL_OK)
            last = rc;
    }
    return last;
}

short CVhKestraZyrex3Pan::getSetParams(short operation, short* table30)
{
    if (!table30)
        return VEXIL_INVALID_PARAMETER_VALUE;
    if (UseDbImage())
        return VEXIL_OK;
    // Operations 2 and 4 fill the table, 3 takes a mode from slot 1, and others hand back a table
    // of NO_VALUE with an error. The caller's array must hold SHORT_PARAM_COUNT entries.
    if (operation == 2 || operation == 4) {
        std::fill(table30, table30 + SHORT_PARAM_COUNT, NO_VALUE);
        const ModeEntry* row = selectedMode();
        table30[0] = 12;
        table30[1] = row ? row->nMode : NO_VALUE;
        table30[2] = m_magnification;
        table30[5] = static_cast<short>(m_expTimeMs);
        // Slot 7 has two uses: the first beam position when m_bCalibrationOn is 2, otherwise the
        // low byte of the layer. A reader has to know the calibration state to interpret it.
        if (m_bCalibrationOn == 2) {
            table30[6] = static_cast<short>(m_beamCount);
            table30[7] = static_cast<short>(m_beamX[0]);
            table30[8] = static_cast<short>(m_beamX[1]);
            table30[9] = static_cast<short>(m_beamX[2]);
        } else {
            table30[7] = static_cast<short>(m_layerMm & 0xFF);
        }
        table30[25] = static_cast<short>(m_fixed_level_high);
        table30[26] = static_cast<short>(m_clip_level_high_used);
        table30[27] = static_cast<short>(m_fixed_level_low);
        table30[28] = static_cast<short>(m_clip_level_low_used);
        // The calibrator reads the sensor's serial number here.
        if (FILE* f = std::fopen("sernum.txt", "w")) {
            // The file lands in the current directory; if it can't be opened, the call still
            // succeeds.
            std::fputs(m_szZyrexSerialNumber.c_str(), f);
            std::fclose(f);
        }
        return VEXIL_OK;
    }
    if (operation == 3) {
        const short want = table30[1];
        bool found = false;
        for (int i = 0; i < m_nMaxMode && i < MAX_MODES; ++i)
            found = found || m_modeTable[i].nMode == want;
        if (!found) {
            VLOG(LS_ERR, "getSetParams fail, VEXIL_BAD_PARAM_VALUE + VEXIL_PARAM_MODE");
            return VEXIL_OPERATION_FAILED;
        }
        modeFromRawHeight();
        return VEXIL_OK;
    }
    std::fill(table30, table30 + SHORT_PARAM_COUNT, NO_VALUE);
    return VEXIL_BAD_PARAM_OPERATION;
}

// ---------------------------------------------------------------------------------------------------------
// Image read-out

short CVhKestraZyrex3Pan::getImage(unsigned char* buffer, int depth, int skip, int x, int y, int width, int height)
{
    if (UseDbImage()) {
        const short rc = GetDbImage(buffer, depth, skip, x, y, width, height);
        if (rc != VEXIL_OK)
            VLOGC(LS_ERR, LC_FUNC, "failed, %d", rc);
        return rc;
    }
    if (m_noImage || captureFailure() != 0) {
        VLOG(LS_ERR, "No image: the capture did not come whole.");
        return VEXIL_NO_IMAGE_DATA;
    }
    // A negative factor counts by its size and 0 becomes 1, so the later steps can rely on skip >=
    // 1.
    skip = std::abs(skip);
    if (skip < 1)
        skip = 1;
    const ModeEntry* row = selectedMode();
    // The smaller of the mode's and the received size is used, so nothing outside either is read.
    // Without a selected mode both sizes become 0, and a valid request gets a zeroed buffer with
    // VEXIL_OK.
    const int W = row ? std::min<int>(row->nRawWidth, m_raw_width) : 0;
    const int H = row ? std::min<int>(m_bCalibrationOn != 0 ? row->nCalHeight : row->nRawHeight, m_raw_height) : 0;
    // x counts from the right edge: with W = 3000, x = 100, skip 4 and width 500 the area starts
    // at 3000 - 100 - 2000 = 900. This product is 64-bit so that a large request doesn't overflow
    // it, and a start left of the image is moved to 0.
    const long long x0 = std::max<long long>(0, static_cast<long long>(W) - x - static_cast<long long>(skip) * width);
    if (y < 0 || width < 1 || height < 1) {
        VLOG(LS_ERR, "Bad param: %d, %d, %d, %d.", static_cast<int>(x0), y, width, height);
        return VEXIL_BAD_PARAM_VALUE;
    }
    if (!buffer)
        return VEXIL_INVALID_PARAMETER_VALUE;
    const std::size_t outBytes = static_cast<std::size_t>(width) * height * (depth > 8 ? 2 : 1);
    // The caller's buffer must hold width * height pixels of one or two bytes. Clearing it first
    // makes each part the image doesn't cover read as 0.
    std::memset(buffer, 0, outBytes);
    // The front end holds the image lock around the read-out.
    if (!m_pImage || W < 1 || H < 1)
        return VEXIL_OK;
    short rc = VEXIL_OK;
    if (isZ4()) {
        try {
            imgt::ImageT2<unsigned short> all(m_pImage, W, H, imgt::ByReference);
            const int rw = static_cast<int>(std::min<long long>(static_cast<long long>(skip) * width, W - x0));
            // With y at or beyond H this becomes 0, and the buffer stays zeroed.
            const int rh = std::min(skip * height, H - std::min(y, H));
            if (rw > 0 && rh > 0) {
                imgt::ImageT2<unsigned short> view(all, imgt::Rect(static_cast<int>(x0), y, rw, rh));
                if (depth <= 8) {
                    imgt::ImageT2<unsigned char> out(buffer, width, height, imgt::ByReference);
                    getPreview_Z4(view, out, m_bCalibrationOn == 1 && m_useLogarithm, 8, skip,
                                  m_logTraceGrabPolling);
                } else {
                    imgt::ImageT2<unsigned short> out(reinterpret_cast<unsigned short*>(buffer), width, height,
                                                      imgt::ByReference);
                    imgt::utils::copyWithSkip2(view, out, skip, skip, [](unsigned short v) { return v; });
                }
            }
        } catch (const std::exception& e) {
            // getPreview_Z4 throws when its table is empty; the exception is turned into a return
            // code here and doesn't leave the method.
            VLOG(LS_FATAL, "getPreview_Z4(): exception: %s.", e.what());
            rc = VEXIL_BAD_PARAM_OPERATION;
        } catch (...) {
            VLOG(LS_FATAL, "getPreview_Z4(): exception.");
            rc = VEXIL_BAD_PARAM_OPERATION;
        }
        return rc;
    }
    std::vector<unsigned char> table;
    if (depth <= 8 && !m_useLogarithm) {
        unsigned short mn = 0, mx = 0;
        IpGetMinMax(m_pImage, static_cast<int64_t>(W) * H, &mn, &mx);
        // The table gets at least 4096 entries, enough for 12-bit values, and more when the
        // largest pixel lies above 4095.
        mx = std::max<unsigned short>(mx, 4095);
        try {
            table.assign(static_cast<std::size_t>(mx) + 1, 0);
        } catch (const std::bad_alloc&) {
                VLOGC(LS_ERR, LC_FUNC, "failed, VEXIL_OUT_OF_MEMORY");
            return VEXIL_OUT_OF_MEMORY;
        }
        unsigned short lo = 0, hi = 0;
        IpGetMinMaxByPct(m_pImage, SIZE{W, H}, 0.01, 0.01, &lo, &hi);
        IpCalcLut12to8(table.data(), lo, hi, 1.0);
    }
    for (int r = 0; r < height && static_cast<long long>(r) * skip < H; ++r) {
        for (int c = 0; c < width; ++c) {
            const long long sx = x0 + static_cast<long long>(c) * skip;
            // Columns right of the image stay 0: with W = 1000, skip 4 and x0 = 0, c = 250 reaches
            // 1000 and ends the row.
            if (sx >= W)
                break;
            const unsigned short v = m_pImage[static_cast<std::size_t>(r) * skip * W + static_cast<std::size_t>(sx)];
            const std::size_t o = static_cast<std::size_t>(r) * width + c;
            // With m_useLogarithm the upper 8 of 12 bits are taken: 4095 >> 4 is 255, while 5000
            // >> 4 = 312 is held at 255. No table is built in that case, so the lookup must stay
            // in the other branch.
            if (depth <= 8)
                buffer[o] = m_useLogarithm ? static_cast<unsigned char>(std::min(255, v >> 4))
                                           : table[std::min<std::size_t>(v, table.size() - 1)];
            else
                reinterpret_cast<unsigned short*>(buffer)[o] = v;
        }
    }
    return VEXIL_OK;
}

} // namespace vexil
