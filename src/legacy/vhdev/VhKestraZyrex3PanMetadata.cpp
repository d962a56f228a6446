// The compact unit's exposure metadata: "key:value" lines fetched with "metadata" after each image.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "core/LogFile.h"
#include "core/vexiliniClass.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "legacy/vhdev/VhKestraZyrex3Pan.h"
#include "utils/strings.h"
#include "xray/kestraSimpleTmjMarkers.h"

namespace vexil {

namespace {

// Numbers read as atoi/atof would, but always with a decimal point: the process locale may be
// switched by other readers meanwhile.
double toDouble(const char* text)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double v = 0;
    in >> v;
    // Empty, non-numeric or out-of-range text makes the extraction fail and counts as 0. Text
    // after the number is ignored: "1.25 x" gives 1.25.
    return in.fail() ? 0.0 : v;
}

int toInt(const char* text) { return std::atoi(text); }

// A prefix test, so longer keys match as well. Where one name begins another, parseMetadata has to
// test the longer one first, as it does with IconX before Icon.
bool starts(const char* key, const char* prefix) { return std::strncmp(key, prefix, std::strlen(prefix)) == 0; }

// The slice number of "name_n": 1..4, else 0.
int sliceOf(const char* key, const char* name)
{
    const std::size_t n = std::strlen(name);
    // The underscore and at least one more character must follow the name. "kV10_3" with "kV10"
    // has 6 >= 4 + 2 characters and gives 3; "kV10_" is too short and "kV10_5" out of range, so
    // both give 0.
    if (std::strlen(key) < n + 2 || key[n] != '_')
        return 0;
    const int s = std::atoi(key + n + 1);
    return s >= 1 && s <= 4 ? s : 0;
}

// Needs a key at least as long as the name, which a preceding starts() ensures. For a key equal to
// the name this looks at the terminator and so reports the plain form.
bool isSliceForm(const char* key, const char* name) { return key[std::strlen(name)] == '_'; }

// A hex digit's value, 0 for any other character.
int hexDigit(char c)
{
    return std::max(0, utils::hexDigitValue(c));
}

// Each four hex digits, highest first, make one character: "00410042" becomes "AB". keep limits
// the length of the result.
std::wstring hexName(const char* value, std::size_t keep)
{
    std::wstring out;
    // The integer division drops an incomplete last group of one to three digits, so value is not
    // read beyond its terminator.
    const std::size_t groups = std::min<std::size_t>(std::strlen(value) / 4, 256);
    for (std::size_t g = 0; g < groups && out.size() < keep; ++g) {
        int v = 0;
        for (int i = 0; i < 4; ++i)
            v = v * 16 + hexDigit(value[g * 4 + i]);
        out.push_back(static_cast<wchar_t>(v));
    }
    // A zero group ends the text, as it does in a terminated field.
    const std::size_t z = out.find(L'\0');
    if (z != std::wstring::npos)
        out.resize(z);
    return out;
}

} // namespace

// The result steers the caller's loop over names: 0 stored, -1 name is neither Begin nor End, -2
// index outside 1..4, -3 index or value missing, -4 key belongs to another name. "ExpBegin_2:340"
// grows the list to two entries and sets the second one's begin to 340. Seg, Slice and Exp keys
// share these fields, so the line read last wins.
int CVhKestraZyrex3Pan::Z4_parseBeginEnd(const char* key, const char* name, const char* value)
{
    const bool begin = std::strstr(name, "Begin") != nullptr;
    if (!begin && !std::strstr(name, "End")) {
        VLOG(LS_ERR, "Invalid key: %s.", name);
        return -1;
    }
    if (!starts(key, name))
        return -4;
    const std::size_t n = std::strlen(name);
    if (std::strlen(key) < n + 2 || !value || !*value) {
        VLOG(LS_ERR, "Invalid key/data: %s/%s. value: %s.", key, name, value ? value : "");
        return -3;
    }
    const int index = std::atoi(key + n + 1);
    if (index < 1 || index > 4) {
        VLOG(LS_ERR, "Invalid index: %d.", index);
        return -2;
    }
    // Begin and end lines may come in any order and with gaps: default entries are added up to the
    // index first, so the access at index - 1 stays in range.
    while (static_cast<int>(m_exposureRanges.size()) < index)
        m_exposureRanges.push_back(sensor::z4::ExposureRange());
    const int v = toInt(value);
    if (begin)
        m_exposureRanges[static_cast<std::size_t>(index - 1)].begin = v;
    else
        m_exposureRanges[static_cast<std::size_t>(index - 1)].end = v;
    VLOG(LS_INFO, "Ok: Idx[%d], begin: %d, value: %d.", index, begin ? 1 : 0, v);
    return 0;
}

void CVhKestraZyrex3Pan::parseMetadata(char* text)
{
    // Ranges and letters are emptied before the null check, so even a null text leaves none from
    // the previous image. Single-value fields keep their last value until a line replaces it.
    m_exposureRanges.clear();
    std::memset(m_burnLetters, 0, sizeof m_burnLetters);
    if (!text)
        return;
    // The text is cut up in place, with terminators written over colons and line ends, so the
    // caller's buffer must be writable. key and value point into it; whatever is kept has to be
    // copied.
    char* p = text;
    char msg[512];
    while (*p) {
        char* colon = std::strchr(p, ':');
        if (!colon)
            return; // no post-processing, as for a cut text
        *colon = '\0';
        char* key = p;
        char* value = colon + 1;
        char* eol = value + std::strcspn(value, "\r\n");
        // strcspn also stops at the terminator. p must then stay on it to end the loop, as eol + 1
        // would lie behind the text.
        const bool last = *eol == '\0';
        *eol = '\0';
        p = last ? eol : eol + 1;

        const double d = toDouble(value);
        const int iv = toInt(value);
        // Formatted into msg first, cut at 511 characters, then logged through "%s", so a percent
        // sign in a value is printed as it stands.
        auto trace = [&](const char* fmt, auto... args) {
            std::snprintf(msg, sizeof msg, fmt, args...);
            VLOG(LS_TRACE, "%s", msg);
        };
        // The value comes in tenths: "kV10:705" sets m_kV and all four slices to 70.5, and a later
        // "kV10_2:680" changes slice 2 alone to 68.0. A plain line after the slice lines
        // overwrites them; the same holds for mA10 and exptime.
        if (starts(key, "kV10")) {
            if (isSliceForm(key, "kV10")) {
                if (const int s = sliceOf(key, "kV10")) {
                    m_kVs[s - 1] = iv / 10.0;
                    // getD and getParams take the size of slices_x as the number of slices, so
                    // each valid kV10_n line adds an entry.
                    slices_x.push_back(1);
                    trace("kV slice %d: %.1f", s, iv / 10.0);
                }
            } else {
                m_kV = iv / 10.0;
                for (int i = 0; i < 4; ++i)
                    m_kVs[i] = m_kV;
                trace("kV: %.1f", m_kV);
            }
        } else if (starts(key, "mA10")) {
            if (isSliceForm(key, "mA10")) {
                if (const int s = sliceOf(key, "mA10")) {
                    m_mAs[s - 1] = iv / 10.0;
                    trace("mA slice %d: %.1f", s, iv / 10.0);
                }
            } else {
                m_mA = iv / 10.0;
                for (int i = 0; i < 4; ++i)
                    m_mAs[i] = m_mA;
                trace("mA: %.1f", m_mA);
            }
        } else if (starts(key, "exptime")) {
            if (isSliceForm(key, "exptime")) {
                if (const int s = sliceOf(key, "exptime")) {
                    m_sliceExpTime[s - 1] = iv;
                    trace("exptime slice %d: %d", s, iv);
                }
            } else {
                m_expTimeMs = iv;
                for (int& t : m_sliceExpTime)
                    t = iv;
                trace("exptime: %d", iv);
            }
        } else if (starts(key, "program")) {
            // The jawSide branch reads m_unitProgram while the text is still being parsed, so the
            // program line has to come before that one.
            m_unitProgram = iv;
        } else if (starts(key, "prog2")) {
            m_unitProgram = iv;
            trace("program: %d", iv);
        } else if (starts(key, "patientSize")) {
            m_patientSize = iv;
            trace("patientSize: %d", iv);
        } else if (starts(key, "ccdtype")) {
            m_Zyrex2CamType = iv;
            trace("ccdtype: %d", iv);
        } else if (std::strcmp(key, "sensitivity") == 0) {
            m_sensitivity = d;
            // Zero, which is also the result of unreadable text, becomes -1, and getD reports that
            // as not available for tag 509.
            if (d == 0)
                m_sensitivity = -1;
            else
                trace("sensitivity: %.2f", d);
        } else if (std::strncmp(key, "Magnification", 12) == 0) {
            // Percent; a value beyond 16 bits counts as none given.
            const double percent = d * 100;
            // The range is tested before the cast because converting a double that doesn't fit
            // int16_t is undefined. "1.25" gives 125; "400" would be 40000 and gives 0, thus -1
            // below.
            m_magnification = percent > -32769 && percent < 32768 ? static_cast<int16_t>(percent) : 0;
            if (m_magnification == 0)
                m_magnification = -1;
            else
                trace("Magnification: %d %%", static_cast<int>(m_magnification));
        } else if (starts(key, "sensorSn")) {
            m_szZyrexSerialNumber.assign(value, std::min<std::size_t>(std::strlen(value), 11));
            trace("sensorSn: %s", m_szZyrexSerialNumber.c_str());
        } else if (starts(key, "deviceSn")) {
            // strncpy writes no terminator when the value has 12 or more characters; the zero fill
            // supplies it, provided the array holds at least 13.
            std::memset(m_deviceSn, 0, sizeof m_deviceSn);
            std::strncpy(m_deviceSn, value, 12);
            trace("deviceSn: %s", m_deviceSn);
        } else if (starts(key, "tubeSn")) {
            std::memset(m_tubeSn, 0, sizeof m_tubeSn);
            std::strncpy(m_tubeSn, value, 12);
            trace("tubeSn: %s", m_tubeSn);
        } else if (starts(key, "jawSize")) {
            m_jawSize = iv;
            trace("jawSize: %d", iv);
        } else if (starts(key, "jawGeom") || starts(key, "jawForm")) {
            m_jawGeom = iv;
            trace("jawGeom: %d", iv);
        } else if (starts(key, "segMaskX")) {
            m_segMaskX = static_cast<uint16_t>(iv);
            trace("segMaskX: %d", static_cast<int>(m_segMaskX));
        } else if (starts(key, "segMaskY")) {
            m_segMaskY = static_cast<uint16_t>(iv);
            trace("segMaskY: %d", static_cast<int>(m_segMaskY));
        } else if (starts(key, "jawSide") || starts(key, "TMJSide")) {
            // Both names are seven letters long, so testing the slice form with "jawSide" also
            // finds the underscore in "TMJSide_2". jaw remembers which one came, as the split
            // below is for jawSide only.
            const bool jaw = starts(key, "jawSide");
            if (isSliceForm(key, "jawSide")) {
                if (const int s = sliceOf(key, "jawSide")) {
                    m_sliceJawSide[s - 1] = iv;
                    trace("jaw side slice %d: %d", s, iv);
                }
            } else {
                for (int& v : m_sliceJawSide)
                    v = iv;
                trace("jawSide: %d", iv);
                // For programs 5001 to 5399 a plain 3 is split: slices 1 and 2 get 1, slices 3 and
                // 4 get 2. Testing slice 1 is enough, since the loop above has just given all four
                // the same value.
                if (jaw && m_unitProgram >= 5001 && m_unitProgram <= 5399 && m_sliceJawSide[0] == 3) {
                    m_sliceJawSide[0] = m_sliceJawSide[1] = 1;
                    m_sliceJawSide[2] = m_sliceJawSide[3] = 2;
                }
            }
        } else if (starts(key, "jawUpLo")) {
            if (isSliceForm(key, "jawUpLo")) {
                if (const int s = sliceOf(key, "jawUpLo")) {
                    m_jaw_upperLower[s - 1] = iv;
                    trace("jaw slice %d: %d", s, iv);
                }
            } else {
                for (int& v : m_jaw_upperLower)
                    v = iv;
                trace("jaw: %d", iv);
            }
        } else if (starts(key, "tmjLeftAngle") || starts(key, "tmjRightAngle") || starts(key, "tmjLeftPos") ||
                   starts(key, "tmjRightPos")) {
            // Unlike kV10, the plain form here sets only the single field and leaves the slice
            // array alone. log serves as a format, so each text needs exactly one %d.
            struct Tmj {
                const char* name;
                int32_t* plain;
                int32_t* slice;
                const char* log;
            } const tmj[] = {{"tmjLeftAngle", &m_tmjLeftAngle, m_sliceTmjLeftAngle, "TMJ left Angle: %d"},
                             {"tmjRightAngle", &m_tmjRightAngle, m_sliceTmjRightAngle, "TMJ right Angle: %d"},
                             {"tmjLeftPos", &m_tmjLeftPos, m_sliceTmjLeftPos, "TMJ left Position: %d"},
                             {"tmjRightPos", &m_tmjRightPos, m_sliceTmjRightPos, "TMJ right Position: %d"}};
            for (const Tmj& t : tmj) {
                if (!starts(key, t.name))
                    continue;
                if (isSliceForm(key, t.name)) {
                    if (const int s = sliceOf(key, t.name))
                        t.slice[s - 1] = iv;
                } else {
                    *t.plain = iv;
                    trace(t.log, iv);
                }
                break;
            }
        } else if (starts(key, "Layer")) {
            if (isSliceForm(key, "Layer")) {
                if (const int s = sliceOf(key, "Layer")) {
                    m_sliceLayer[s - 1] = static_cast<float>(iv);
                    trace("Layer slice %d: %.1f", s, static_cast<double>(iv));
                }
            } else {
                m_layerMm = iv;
                trace("Layer: %d mm", iv);
            }
        } else if (starts(key, "sinusPos")) {
            m_sinusPos = iv;
            trace("sinusPos: %d mm", iv);
        } else if (starts(key, "DAP") || starts(key, "dap")) {
            m_DAP = iv;
            trace(starts(key, "DAP") ? "DAP: %.3f" : "dap: %.3f", m_DAP);
        } else if (starts(key, "crossTarget")) {
            if (isSliceForm(key, "crossTarget")) {
                if (const int s = sliceOf(key, "crossTarget")) {
                    m_sliceCrossTarget[s - 1] = iv;
                    trace("target tooth %d: %d", s, iv);
                }
            } else {
                for (int& v : m_sliceCrossTarget)
                    v = iv;
                trace("target tooth: %d", iv);
            }
        } else if (starts(key, "sliceDistance")) {
            if (isSliceForm(key, "sliceDistance")) {
                if (const int s = sliceOf(key, "sliceDistance")) {
                    m_sliceDistance[s - 1] = static_cast<float>(iv);
                    trace("distance %d: %.1f", s, static_cast<double>(iv));
                }
            } else {
                for (float& v : m_sliceDistance)
                    v = static_cast<float>(iv);
                trace("Distance: %.0f", static_cast<double>(iv));
            }
        } else if (starts(key, "sliceStartColumn")) {
            if (isSliceForm(key, "sliceStartColumn")) {
                if (const int s = sliceOf(key, "sliceStartColumn")) {
                    // s is only checked and logged. Columns are stored in order of arrival, so an
                    // entry's position matches its slice when the lines come in slice order.
                    slices_x.push_back(iv);
                    trace("slice %d starts at column %d", s, iv);
                }
            } else {
                trace("%s", "Bad packet");
            }
        } else if (starts(key, "progmainname")) {
            m_progMainName = hexName(value, 255);
            VLOG(LS_INFO, "progmainname: %S", m_progMainName.c_str());
        } else if (starts(key, "progsubname")) {
            m_progSubName = hexName(value, 511);
            VLOG(LS_INFO, "progsubname: %S", m_progSubName.c_str());
        } else if (starts(key, "IconX") || starts(key, "IconY")) {
            const bool x = starts(key, "IconX");
            int32_t* arr = x ? m_iconX : m_iconY;
            if (isSliceForm(key, "IconX")) {
                if (const int s = sliceOf(key, "IconX")) {
                    arr[s - 1] = iv;
                    VLOG(LS_INFO, x ? "Slice[%d] Burn Letter X: %d" : "Slice[%d] Burn Letter Y: %d", s, iv);
                }
            } else {
                arr[0] = iv;
                VLOG(LS_INFO, x ? "Burn Letter X: %d" : "Burn Letter Y: %d", iv);
            }
        } else if (starts(key, "Icon")) {
            if (isSliceForm(key, "Icon")) {
                if (const int s = sliceOf(key, "Icon")) {
                    // Two characters are kept, and the terminator is set by hand because strncpy
                    // adds none for longer values: "LR1" becomes "LR".
                    std::strncpy(m_burnLetters[s - 1], value, 2);
                    m_burnLetters[s - 1][2] = '\0';
                    VLOG(LS_INFO, "Slice[%d] Burn Letter: %s", s, m_burnLetters[s - 1]);
                }
            } else {
                std::strncpy(m_burnLetters[0], value, 2);
                m_burnLetters[0][2] = '\0';
                VLOG(LS_INFO, "Burn Letter: %s", m_burnLetters[0]);
            }
        } else if (starts(key, "ADOffset")) {
            VLOG(LS_INFO, "ADOffset: %d.", iv);
        } else if (starts(key, "ElOffset_ccd0")) {
            VLOG(LS_INFO, "ElOffset_ccd0: %d.", iv);
        } else if (starts(key, "ElOffset_ccd1")) {
            VLOG(LS_INFO, "ElOffset_ccd1: %d.", iv);
        } else {
            bool handled = false;
            // None of these names begins another, so the first result other than -4 settles the
            // line. A bad index or missing value leaves handled false: "ExpBegin_7:10" gives -2
            // and ends in the warning for unknown data.
            for (const char* name : {"SegBegin", "SegEnd", "SliceBegin", "SliceEnd", "ExpBegin", "ExpEnd"}) {
                const int rc = Z4_parseBeginEnd(key, name, value);
                if (rc == -4)
                    continue;
                handled = rc == 0 || rc == -1;
                break;
            }
            if (handled) {
            } else if (starts(key, "Collimator_type")) {
                // Ids are stored one higher, 0 to 2 as 1 to 3, which leaves 0 for an unexpected
                // id.
                switch (iv) {
                case 0: m_collimatorType = 1; break;
                case 1: m_collimatorType = 2; break;
                case 2: m_collimatorType = 3; break;
                default:
                    m_collimatorType = 0;
                    VLOG(LS_ERR, "Unexpected kestra collimator id: %d.", iv);
                }
                VLOG(LS_INFO, "Collimator: %d.", iv);
            } else if (starts(key, "patientname")) {
                // The value itself goes neither to the log nor to a field.
                VLOG(LS_INFO, "Patient name (ignored).");
            } else {
                VLOG(LS_WARN, "Unknown data: %s", key);
            }
        }
    }

    if (m_unitProgram >= 5000 && m_unitProgram <= 5999) {
        const int mode = VexilIni::getItem(ini::KEY_KESTRA_TMJ_LETTER_MODE);
        VLOG(LS_INFO, "TMJ markers mode: %d.", mode);
        // Mode 1 replaces the letters by converted ones, mode 2 blanks them, and other modes keep
        // what the unit sent.
        if (mode == 1) {
            const std::vector<std::string> old = xray::kestra::KestraSimpleTmjMarkers::arrayToVector(m_burnLetters);
            const std::vector<std::string> conv = xray::kestra::KestraSimpleTmjMarkers::convert(old, m_unitProgram);
            if (conv.empty()) {
                VLOG(LS_WARN, "Failed to determine L/R marker, using kestra given markers.");
            } else {
                std::string changes;
                char before[4][3];
                std::memcpy(before, m_burnLetters, sizeof before);
                for (int i = 0; i < 4; ++i) {
                    // Three bytes are cleared and at most two copied, so each marker stays
                    // terminated; slices beyond conv's size end up empty.
                    std::memset(m_burnLetters[i], 0, 3);
                    if (i < static_cast<int>(conv.size()))
                        std::strncpy(m_burnLetters[i], conv[static_cast<std::size_t>(i)].c_str(), 2);
                    if (!changes.empty())
                        changes += ", ";
                    changes += std::string("'") + before[i] + "' -> '" + m_burnLetters[i] + "'";
                }
                VLOG(LS_INFO, "TMJ marker: Markers replaced: %s.", changes.c_str());
            }
        } else if (mode == 2) {
            std::memset(m_burnLetters, 0, sizeof m_burnLetters);
            m_burnLetters[0][0] = ' ';
        }
    }
    if (isZ4()) {
        // The codes follow slice order, as do the ranges filled by index, so letters are assigned
        // before sorting can change that order. This also has to come after the TMJ step, or the
        // ranges would miss the converted markers.
        std::vector<int> codes;
        for (auto& l : m_burnLetters)
            codes.push_back(ImageProcess::letterConvStr(l));
        m_exposureRanges.assignLetters(codes);
        m_exposureRanges.sortAscending();
    }
}

} // namespace vexil
