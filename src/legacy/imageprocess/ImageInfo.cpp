/*
 * Reads an image's metadata record from the PARAMS section through VexilIni, and writes single
 * fields, strings and rectangles as key=value lines. readParams fills the members through small
 * typed helpers that build indexed keys such as m_beams[2] and decide what a missing or
 * out-of-range value becomes. Its order matters: program, device, the start point, the sizes and
 * the borders are read first because later steps choose or build values from them. Writers and
 * readers of rectangles share one key form, such as xrayRois[0].x, so a change to one has to be
 * made in the other.
 */
#include "legacy/imageprocess/ImageInfo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/LogFile.h"
#include "core/vexiliniClass.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "utils/strings.h"

namespace vexil {

namespace {

const char* const kSection = "PARAMS";
// Longer values read as missing; no metadata value comes near it.
constexpr int kMaxValue = 1 << 16;
// Line buffers of the writers and readers, as the files were always written.
constexpr int kFieldNameLen = 50;
// Includes the terminating zero, so a key with its index may have up to 29 characters.
constexpr int kRectKeyLen = 30;

// A value longer than maxLen is cut to its first maxLen bytes, not replaced by def. maxLen must
// not be negative.
std::string text(const char* key, const char* def, int maxLen)
{
    std::string s = VexilIni::getStr(kSection, key, def, kMaxValue);
    if (s.size() > static_cast<std::size_t>(maxLen))
        s.resize(static_cast<std::size_t>(maxLen));
    return s;
}

// def stands in only for a missing key. Text that does not start with a number gives 0, since that
// is what atof returns.
double real(const char* key, const char* def, int maxLen)
{
    return std::atof(text(key, def, maxLen).c_str());
}

int integer(const char* key, int def)
{
    return ImageInfo::readIntValue(key, def);
}

std::string indexed(const char* key, int i)
{
    return std::string(key) + "[" + std::to_string(i) + "]";
}

int integer(const char* key, int i, int def)
{
    return integer(indexed(key, i).c_str(), def);
}

// A missing entry reads as -1, the value that the array readers below filter out.
double real(const char* key, int i)
{
    return real(indexed(key, i).c_str(), "-1", 30);
}

// Arrays whose entries are kept only when the stored value is not negative.
template <typename T, std::size_t N>
void readNonNegative(const char* key, std::array<T, N>& out)
{
    // A missing or negative entry leaves out[i] as it was, so the array's earlier contents act as
    // the defaults.
    for (std::size_t i = 0; i < N; ++i) {
        const int v = integer(key, static_cast<int>(i), -1);
        if (v >= 0)
            out[i] = static_cast<T>(v);
    }
}

// The first four entries that are not negative, in order.
void appendNonNegative(const char* key, std::vector<int32_t>& out)
{
    // A negative entry is skipped without ending the loop, and later ones close up: 5, -1, 7 gives
    // 5, 7, so positions in out need not match the stored indices. Values are added behind what
    // out already holds.
    for (int i = 0; i < 4; ++i) {
        const int v = integer(key, i, -1);
        if (v >= 0)
            out.push_back(v);
    }
}

// Per-slice tube values: anything outside (-1, 1000) reads as 0.
void readBelow1000(const char* key, std::array<double, 5>& out)
{
    // Unlike the other array readers this one assigns each entry, so a missing value, read as -1,
    // replaces the old content with 0.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double v = real(key, static_cast<int>(i));
        out[i] = v > -1 && v < 1000 ? v : 0.0;
    }
}

// Entries above -1 are kept, so -0.5 is stored while the -1 of a missing key leaves the old entry
// alone.
template <std::size_t N>
void readAboveMinusOne(const char* key, std::array<float, N>& out)
{
    for (std::size_t i = 0; i < N; ++i) {
        const double v = real(key, static_cast<int>(i));
        if (v > -1)
            out[i] = static_cast<float>(v);
    }
}

// A rectangle side from stored values: a negative one (a damaged file) gives an empty rectangle
// rather than an exception.
int extent(long long v)
{
    // Large values are capped at INT32_MAX, so the conversion to int cannot change the number.
    return v < 0 ? 0 : static_cast<int>(std::min<long long>(v, INT32_MAX));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Writers

void ImageInfo::writeIntField(FILE* file, const char* key, const char* part, int value)
{
    if (!file || !key || !part)
        return;
    char name[kFieldNameLen];
    // snprintf returns the length the full name would need, so a result of 50 or more means it was
    // cut. Such a field is logged and left out, because a shortened key could not be found again.
    const int n = std::snprintf(name, sizeof name, "%s.%s", key, part);
    if (n < 0 || n >= static_cast<int>(sizeof name)) {
        VLOG(LS_ERR, "Field name too long: %s.%s.", key, part);
        return;
    }
    std::fprintf(file, "%s=%d%c", name, value, '\n');
}

// Writes four lines with the suffixes x, y, w and h, which readRect looks for.
void ImageInfo::writeRect(FILE* file, const char* key, const imgt::Rect& rect)
{
    writeIntField(file, key, "x", rect.x());
    writeIntField(file, key, "y", rect.y());
    writeIntField(file, key, "w", rect.w());
    writeIntField(file, key, "h", rect.h());
}

void ImageInfo::writeRectArray(FILE* file, const char* key, const std::vector<imgt::Rect>& rects)
{
    // Checked here because indexed builds a std::string from key, which must not be null.
    if (!key)
        return;
    // The indices run from 0 without gaps; readRectArray stops at the first one that is missing.
    for (std::size_t i = 0; i < rects.size(); ++i)
        writeRect(file, indexed(key, static_cast<int>(i)).c_str(), rects[i]);
}

// A null text is written as an empty value, so the key still appears.
void ImageInfo::writeString(FILE* file, const char* key, const char* text)
{
    if (file && key)
        std::fprintf(file, "%s=%s%c", key, text ? text : "", '\n');
}

void ImageInfo::writeInt(FILE* file, const char* key, int value)
{
    if (file && key)
        std::fprintf(file, "%s=%d%c", key, value, '\n');
}

// ---------------------------------------------------------------------------------------------------------
// Readers

int ImageInfo::readIntValue(const char* key, int defaultValue, const char* /*path*/)
{
    return key ? VexilIni::getInt(kSection, key, defaultValue) : defaultValue;
}

// out must have room for maxLen + 1 bytes, because the terminator follows up to maxLen bytes of
// text. A null key gives an empty string, and a null out or negative maxLen does nothing.
void ImageInfo::readStringValue(const char* key, const char* defaultText, char* out, int maxLen, const char* /*path*/)
{
    if (!out || maxLen < 0)
        return;
    const std::string s = key ? text(key, defaultText ? defaultText : "", maxLen) : std::string();
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
}

imgt::Rect ImageInfo::readRect(const char* key)
{
    static const char* const parts[] = {"x", "y", "w", "h"};
    int v[4] = {};
    for (int i = 0; i < 4; ++i) {
        // -1 marks a missing part. One missing or negative part discards the whole rectangle, so a
        // rectangle with a negative position does not come back after being written.
        v[i] = readIntValue((std::string(key ? key : "") + "." + parts[i]).c_str(), -1);
        if (v[i] < 0)
            return imgt::Rect();
    }
    return imgt::Rect(v[0], v[1], v[2], v[3]);
}

// Collects key[0], key[1] and so on, up to maxCount, and ends at the first one without a positive
// area. Rectangles stored behind a gap are therefore not read.
std::vector<imgt::Rect> ImageInfo::readRectArray(const char* key, int maxCount, const char* /*path*/)
{
    std::vector<imgt::Rect> out;
    if (!key)
        return out;
    for (int i = 0; i < maxCount; ++i) {
        char name[kRectKeyLen];
        const int n = std::snprintf(name, sizeof name, "%s[%d]", key, i);
        if (n < 0 || n >= static_cast<int>(sizeof name)) {
            VLOG(LS_ERR, "Rectangle key too long: %s[%d].", key, i);
            break;
        }
        const imgt::Rect r = readRect(name);
        // Multiplied as long long because int would overflow for large sides: 50000 x 50000 is 2.5
        // billion.
        if (static_cast<long long>(r.w()) * r.h() <= 0)
            break;
        out.push_back(r);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// The record

void ImageInfo::readParams()
{
    // Kept for later: program selects the device name further down when the file has none.
    program = integer("program", 0);
    patient_size = integer("patient_size", 0);
    segmentX = integer("segmentX", 0);
    segmentY = integer("segmentY", 0);
    nMode = integer("nMode", 0);
    nOffsetX = integer("nOffsetX", 0);
    nOffsetY = integer("nOffsetY", 0);
    nPixelDepth = integer("nPixelDepth", 0);
    nPixelSizeH = integer("nPixelSizeH", 0);
    nPixelSizeV = integer("nPixelSizeV", 0);
    nScanDir = integer("nScanDir", 0);
    uAutoExpThreshold = integer("uAutoExpThreshold", 0);
    uSensorType = integer("uSensorType", 0);
    m_raw_width = integer("raw_width", 0); // the drivers' "m_raw_width" key is not what this reads
    m_col_counter = integer("m_col_counter", 0);
    m_UseAutofokus = integer("m_UseAutofokus", 0);
    m_logLUTX = integer("m_logLUTX", 0);
    raw_height = integer("raw_height", 0);
    raw_width = integer("raw_width", 0);
    cal_height = integer("cal_height", 0);
    cal_width = integer("cal_width", 0);
    img_size.cx = integer("img_size.cx", 0);
    img_size.cy = integer("img_size.cy", 0);
    roi_size.cx = integer("roi_size.cx", 0);
    roi_size.cy = integer("roi_size.cy", 0);
    start_point.x = integer("start_point.x", 0);
    start_point.y = integer("start_point.y", 0);
    m_Zyrex2CamType = integer("m_Zyrex2CamType", 0);
    m_binning = integer("m_binning", 0);

    m_D = integer("m_D", 0); // stored as a real, read as an integer: 12.5 gives 12
    // A missing divisor reads as 1.0, not as the -1 used for other real values.
    m_div = real("m_div", "1.0", 50);
    m_EQN = integer("m_EQN", 0);
    left = integer("left", 0);
    right = integer("right", 0);
    top = integer("top", 0);
    bottom = integer("bottom", 0);
    from = integer("from", 0);
    origfrom = integer("origfrom", 0);
    to = integer("to", 0);
    device = integer("device", 0);
    m_AGCEnabled = integer("m_AGCEnabled", 0);
    m_ceph_dx = integer("m_ceph_dx", 0);
    m_ceph_dy = integer("m_ceph_dy", 0);
    m_ceph_y = integer("m_ceph_y", 0);
    cephOrientation = integer("cephOrientation", 0);
    // The default is -1 here, so a missing key can be told from a stored 0.
    cephRealOrientation = integer("cephRealOrientation", -1);
    m_HovlandMode = integer("m_HovlandMode", 0);
    m_orvexChasisType = integer("m_orvexChasisType", 0);

    // These arrays are read only for device 2; for other devices they keep the contents they had.
    // device must already be set at this point.
    if (device == 2) {
        for (int i = 0; i < 4; ++i) {
            m_deviceBurnLetter[i] = text(indexed("m_deviceBurnLetter", i).c_str(), "", 3);
            m_deviceBurnLetterX[i] = integer("m_deviceBurnLetterX", i, 0);
            m_deviceBurnLetterY[i] = integer("m_deviceBurnLetterY", i, 0);
            m_tmjangle_left[i] = integer("m_tmjangle_left", i, 0);
            m_tmjangle_right[i] = integer("m_tmjangle_right", i, 0);
            m_tmjpos_left[i] = integer("m_tmjpos_left", i, 0);
            m_tmjpos_right[i] = integer("m_tmjpos_right", i, 0);
        }
    }

    appendNonNegative("slices_x", slices_x);
    appendNonNegative("dest_slices_index", dest_slices_index);
    // Negative angles are valid, so -1 cannot mark a missing one; -1000 does. A stored -15 is
    // kept, and a missing entry leaves the old angle.
    for (int i = 0; i < 4; ++i) {
        const int v = integer("m_slice_angle", i, -1000);
        if (v != -1000)
            m_slice_angle[i] = static_cast<int16_t>(v);
    }
    readNonNegative("m_jaw_side", m_jaw_side);

    m_sensitivity = real("m_sensitivity", "-1", 30);

    // The name comes from the file, else from the section belonging to program, else it is
    // ZYREX2_P. The result is therefore never empty.
    pszDevice = text("pszDevice", "", 30);
    if (pszDevice.empty()) {
        VLOG(LS_NOTE, "Could not read section from metadata, using prog instead.");
        const char* section = getSectionName(program);
        // Assigning a null pointer to a std::string is undefined, hence the empty text in its
        // place.
        pszDevice = section ? section : "";
        if (pszDevice.empty()) {
            VLOG(LS_WARN, "Could not determine section from prog, defaulting to PAN.");
            pszDevice = "ZYREX2_P";
        }
    }

    m_kV = real("m_kV", "-1", 30);
    m_mA = real("m_mA", "-1", 30);
    exptime = integer("exptime", 0);
    m_magnification = integer("m_magnification", 0);
    m_DAP = real("m_DAP", "-1", 30);
    m_gamma_used = integer("m_gamma_used", 0);
    m_useLogarithm = integer("m_useLogarithm", 0);
    m_DICE = integer("m_DICE", 0);
    m_clip_level_high_used = integer("m_clip_level_high_used", 0);
    m_clip_level_low_used = integer("m_clip_level_low_used", 0);
    m_FPGAVersion = integer("m_FPGAVersion", 0);
    m_noOfBeams = integer("m_noOfBeams", 0);

    readNonNegative("m_beams", m_beams);
    jawgeom = integer("jawgeom", 0);
    // Only the first character counts. c_str() makes index 0 valid for an empty value too, which
    // gives a zero character.
    m_tomotype = text("m_tomotype", "0", 30).c_str()[0];
    layermm = integer("layermm", 0);
    readNonNegative("m_exptimes", m_exptimes);
    readAboveMinusOne("m_slice_pos_x", m_slice_pos_x);
    readAboveMinusOne("m_slice_pos_y", m_slice_pos_y);

    tmjangle_left = integer("tmjangle_left", 0);
    tmjangle_right = integer("tmjangle_right", 0);
    tmjpos_left = integer("tmjpos_left", 0);
    tmjpos_right = integer("tmjpos_right", 0);

    readNonNegative("m_jaw_shape", m_jaw_shape);
    readNonNegative("m_jaw_upperLower", m_jaw_upperLower);
    readNonNegative("m_targetTooth", m_targetTooth);
    readAboveMinusOne("m_sliceDistance", m_sliceDistance);
    readNonNegative("m_jaw_size", m_jaw_size);

    m_bCalibrationOn = integer("m_bCalibrationOn", 0);
    // The far negative default sets a missing size apart from a stored 0 or -1.
    jawsize = integer("jawsize", -32767);

    readBelow1000("m_kVs", m_kVs);
    readBelow1000("m_mAs", m_mAs);
    // Each of the four entries is assigned, so a missing one becomes -1 instead of keeping its old
    // value.
    for (int i = 0; i < 4; ++i)
        m_layermm[i] = static_cast<float>(real("m_layermm", i));
    readNonNegative("m_image_size", m_image_size);

    // Only the first 12 characters of the serial number and 15 of the software version are kept;
    // shorter values are taken whole.
    m_szZyrexSerialNumber = text("m_szZyrexSerialNumber", "", 256).substr(0, 12);
    devSwVersion = text("devSwVersion", "", 256).substr(0, 15);
    // One wide character per byte: the names' bytes come back whatever the process locale.
    m_MainName = utils::convAnsiToWide(text("m_MainName", "", 255));
    m_SubName = utils::convAnsiToWide(text("m_SubName", "", 255));
    m_PatientName = utils::convAnsiToWide(text("m_PatientName", "", 255));
    m_OfficeName = utils::convAnsiToWide(text("m_OfficeName", "", 255));

    // A missing key leaves every bit set.
    deviceTypeID = static_cast<uint64_t>(static_cast<int64_t>(integer("deviceTypeID", -1)));

    xrayRois = readRectArray("xrayRois", 4);
    // Files without a rectangle list get a single one built from start_point and roi_size, which
    // were read above. The list is therefore never empty after this step.
    if (xrayRois.empty()) {
        VLOG(LS_NOTE, "Old metadata format detected.");
        xrayRois.emplace_back(static_cast<int>(start_point.x), static_cast<int>(start_point.y),
                              extent(roi_size.cx), extent(roi_size.cy));
    }
    centerRois = readRectArray("centerRois", 4);
    // Here the fallback uses the borders: left 100 and right 400 give a width of 300. The
    // subtraction is done in long long so that extreme stored values cannot overflow, and extent
    // turns reversed borders into a side of 0.
    if (centerRois.empty()) {
        VLOG(LS_NOTE, "Old metadata format detected.");
        centerRois.emplace_back(left, top, extent(static_cast<long long>(right) - left),
                                extent(static_cast<long long>(bottom) - top));
    }
}

} // namespace vexil
