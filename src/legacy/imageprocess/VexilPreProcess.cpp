/*
 * Looks up imaging settings through VexilIni on every call, keeping nothing between calls, and
 * turns them into plain numbers, flags, section names and S-curves. A program number is reduced to
 * one of four types, which index the section name tables; sensor, program and curve index then
 * give the S-curve section. The array form of GetSCurve parses that section, and the record form
 * wraps it, switching to the built-in curve when it reports failure. One function goes beyond
 * reading: ApplyAutoLevels12 uses the limited auto-level values to rewrite a 12-bit image in
 * place.
 */
#include "legacy/imageprocess/VexilPreProcess.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include "core/LogFile.h"
#include "core/VhException.h"
#include "platform/glimtra/glimtra.h"
#include "preprc2/dice2Config.h"

namespace vexil {

namespace {

constexpr ini::IniItemSec<int> Z4_CEPH_STITCH{"ZYREX2_C", "Z4CephStitch", 1};
constexpr ini::IniItemSec<bool> CEPH_SHOW_ALL{"ZYREX2_C", "ShowAll", false};

// The small excess over 10 lets a percentage that lands a hair above 10 pass without a correction
// or a log line.
constexpr double kClipPctMax = 10.0001;
constexpr double kGammaMin = 0.1;
constexpr double kGammaMax = 2.0;
// Size of the local arrays in the record form of GetSCurve; a longer curve is cut to its first 20
// points with a warning.
constexpr int kScurveCapacity = 20;
// Counts the terminator, so 59 characters of a name survive. Callers of the array form must supply
// a buffer of this size.
constexpr int kScurveNameLen = 60;

// Values longer than this read as missing; no setting comes near it.
constexpr int kMaxText = 4096;

std::string text(const char* section, const char* key, const char* def)
{
    return VexilIni::getStr(section, key, def, kMaxText);
}

// Converts the leading number only: "12abc" gives 12 and "1.9" gives 1.
int textInt(const char* section, const char* key, const char* def)
{
    return std::atoi(text(section, key, def).c_str());
}

double textReal(const char* section, const char* key, const char* def)
{
    return std::atof(text(section, key, def).c_str());
}

// A curve value or clip fraction; one that is no finite number as a float ("nan", "inf", 1e999) reads
// as missing, so the caller falls back as it does for a missing value.
std::string finiteText(const char* section, const char* key)
{
    std::string t = text(section, key, "");
    // The text is returned rather than the number so that a caller can tell a missing value from
    // 0. The bound is float because curve points end up as float: 1e39 is finite as a double but
    // cleared here. Text without a number, such as "abc", converts to 0 and is kept.
    const double v = std::atof(t.c_str());
    if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<float>::max())
        t.clear();
    return t;
}

// An integer setting that is on when it is not 0.
bool flag(const char* section, const char* key, int def)
{
    return VexilIni::getInt(section, key, def) != 0;
}

// T is deduced from both arguments, so their types must match exactly; this is why float outputs
// are given an explicitly cast value.
template <typename T>
void put(T* out, T value)
{
    if (out)
        *out = value;
}

// "section:key", the text the legacy messages name.
std::string keyText(const std::string& section, const char* key)
{
    return section + ":" + key;
}

// The value read limited to lo..hi, logging a correction with the format (value read, value used).
double limited(double v, double lo, double hi, const char* format)
{
    // NaN fails every ordered comparison, so it is tested first and becomes lo. It also differs
    // from itself, so the test below logs that correction too. Both values go to the format as
    // doubles, which therefore needs two floating-point conversions.
    const double used = std::isnan(v) || v < lo ? lo : (v > hi ? hi : v);
    if (used != v)
        LogFile::printMsg(LS_WARN, "GetAutoLevelParams", __FILE__, __LINE__, format, v, used);
    return used;
}

// Both tables are indexed by the result of getProgType without a range check, so their order must
// follow its numbering and a new type needs an entry in each.
const char* const kSections[] = {"ZYREX2_P", "ZYREX2_B", "ZYREX2_T", "ZYREX2_C"};
const char* const kScurveSections[] = {"PAN_S", "BITEW_S", "TOMO_S", "CEPH_S"};

} // namespace

// ---- Records

std::string Scurve::toStr() const
{
    std::ostringstream os;
    os << "name: " << name << ", " << "in->out: " << inputPerCent << " -> " << outputPerCent << ", "
       << "mode: " << mode << ", " << "points: ";
    for (std::size_t i = 0; i < points.size(); ++i)
        os << (i ? ", " : "") << "(" << points[i].toStr() << ")";
    return os.str();
}

std::string ScurveConf::toStr() const
{
    // snprintf cuts the text at 399 characters instead of running past the buffer.
    char buf[400];
    std::snprintf(buf, sizeof buf,
                  "scurve config: clipLow: %.3f, clipHigh: %.3f, clipLowMin: %d, clipHighMin: %d, clipLowMax: %d, "
                  "clipHighMax: %d, lutShiftLeft: %d, lutShiftRight: %d, maxIterCount: %d, doSaveLuts: %d.",
                  clipLow, clipHigh, clipLowMin, clipHighMin, clipLowMax, clipHighMax, lutShiftLeft, lutShiftRight,
                  maxIterCount, doSaveLuts ? 1 : 0);
    return buf;
}

// ---- Fixed sections

bool isFmhEnabled(int camType)
{
    // The two groups differ in more than their default: a stored 2 enables types 0 and 255 but not
    // types 1 to 3, which accept 1 alone.
    switch (camType) {
    case 1:
    case 2:
    case 3:
        return textInt("ZYREX3", "Fmh", "0") == 1;
    case 0:
    case 255:
        return textInt("ZYREX3", "Fmh", "1") != 0;
    default:
        return false;
    }
}

bool isTranstomoFilterEnabled()
{
    return flag("ZYREX3", "TranstomoFilterEnabled", 0);
}

bool isCephVerticalLevAdjEnabled()
{
    // Negative values switch this off, unlike the settings read through flag(), where -1 counts as
    // on.
    return textInt("ZYREX2_C", "VerticalLevelAdj", "1") > 0;
}

int Z4CephStitchMaxStretch()
{
    return VexilIni::getInt("ZYREX2_C", "Z4CephStitchMaxStretch_um", 1700);
}

bool isZ4CephStitchDumpingEnabled()
{
    return flag("ZYREX2_C", "Z4CephStitchDump", 0);
}

bool isZ4CephStitchBbEnabled()
{
    return flag("ZYREX2_C", "Z4CephStitchBB", 1);
}

bool isZ4CephStitchSaveFullImage()
{
    return flag("ZYREX2_C", "Z4CephStitchSaveFullImage", 0);
}

bool isZ4CephStitchSaveOrig()
{
    return flag("ZYREX2_C", "Z4CephStitchSaveOrig", 1);
}

int getZ4CephMaxValidOffsetDrift()
{
    // The key is not spelled like the function, so search a configuration for the key text.
    return VexilIni::getInt("ZYREX2_C", "Z4CephMaxSaneOffsetDrift", 200);
}

bool isZ4CephStitchSelected()
{
    return VexilIni::getItem(Z4_CEPH_STITCH) > 0;
}

bool isCephShowAllSelected()
{
    return VexilIni::getItem(CEPH_SHOW_ALL);
}

void GetSliceParams(int* mode, double* spaceMm, int* bgColor, int* lineColor)
{
    const char* s = "ETHERNET_ORVEX";
    put(mode, VexilIni::getInt(s, "SliceSpaceMode", 0));
    // Read as text and converted, so that a fraction such as 2.5 is kept; the other three settings
    // are whole numbers.
    put(spaceMm, textReal(s, "SliceSpacemm", "100"));
    put(bgColor, VexilIni::getInt(s, "SliceSpaceBgColor", 50));
    put(lineColor, VexilIni::getInt(s, "SliceSpaceLineColor", 50));
}

// ---- Sections named by the caller

int SelectedSCurve(const char* section)
{
    // The record form of GetSCurve turns a negative index into curve 0, so the -1 returned here or
    // read as the default ends up as the first curve there.
    if (!section) {
        VLOG(LS_WARN, "SelectedSCurve() Arg: pszDevice == NULL, using default.");
        return -1;
    }
    const int v = VexilIni::getInt(section, "SelectedSCurve", -1);
    VLOG(LS_TRACE, "SelectedSCurve: %d.", v);
    return v;
}

bool isLogSelected(const char* section)
{
    // The null test keeps strcmp from reading a null pointer. The section name decides the default
    // only; a stored value takes precedence for these three sections as well.
    const bool off = section && (std::strcmp(section, "WENDA2") == 0 || std::strcmp(section, "DALLOW") == 0 ||
                                 std::strcmp(section, "WENDA") == 0);
    return flag(section, "UseLogarithm", off ? 0 : 1);
}

bool isSCurveMetalFind(const char* section)
{
    return flag(section, "SCurveMetalFind", 0);
}

bool isCephSoftTissueFilterEnabled(const char* section)
{
    return flag(section, ini::STF_ENABLED.key, 0);
}

bool GetImageWidthLimitValue(const char* section, short width, short* limit)
{
    // The limit is handed back even when the result is false. For a width of 1000, limits from 750
    // to 1000 give true, while 749 and the default 0 give false.
    const short v = static_cast<short>(VexilIni::getInt(section, "ImageWidthLimitation", 0));
    put(limit, v);
    return 0.75 * width <= v && v <= width;
}

void GetPyramidParams(const char* section, int* enabled, float* factorAboveMm, float* factor, int* usePepperMedian,
                      float* medianThFactor, int* padSize)
{
    put(factorAboveMm, static_cast<float>(textReal(section, "UseFactorAboveMM", "9")));
    put(factor, static_cast<float>(textReal(section, "Factor", "0.5")));
    put(medianThFactor, static_cast<float>(textReal(section, "MedianThFactor", "0.5")));
    put(enabled, VexilIni::getInt(section, "LogFilter", 0));
    put(usePepperMedian, VexilIni::getInt(section, "UsePepperMedian", 1));
    put(padSize, VexilIni::getInt(section, "PadSize", 200));
}

void GetMetalFinderParams(const char* section, int* metal, double* metalTh, double* vertThFactor,
                          double* horThFactorBottom, double* horThFactorTop)
{
    put(metal, VexilIni::getInt(section, "Metal", 0));
    put(metalTh, textReal(section, "MetalTH", "1.5"));
    put(vertThFactor, textReal(section, "VertTHFactor", "0.3"));
    put(horThFactorBottom, textReal(section, "HorTHFactorBottom", "0.3"));
    put(horThFactorTop, textReal(section, "HorTHFactorTop", "0.3"));
}

void GetAutoLevelParams(const char* section, unsigned* enabled, double* clipLow, double* clipHigh, double* gamma)
{
    // Zeroed before the switch is read, so that a disabled section leaves defined values in the
    // outputs.
    put(clipLow, 0.0);
    put(clipHigh, 0.0);
    put(gamma, 0.0);
    // A negative setting becomes a large unsigned number and so counts as on.
    const unsigned on = static_cast<unsigned>(VexilIni::getInt(section, "AutoLevelsEnabled", 0));
    put(enabled, on);
    if (on == 0)
        return;
    // A missing percentage reads as 100 (not 10) and is then limited.
    const double low = limited(textReal(section, "ClipLowPct", "100"), 0.0, kClipPctMax,
                               "Invalid auto level parameter (ClipLow %.3f%%), use %.3f%%");
    const double high = limited(textReal(section, "ClipHighPct", "100"), 0.0, kClipPctMax,
                                "Invalid auto level parameter (ClipHigh %.3f%%), use %.3f%%");
    // A missing gamma also reads as 100, which the limit turns into 2 with a warning.
    const double g = limited(textReal(section, "Gamma", "100"), kGammaMin, kGammaMax,
                             "Invalid auto level parameter (Gamma %.2f), use %.2f");
    // Percent to fraction: 5 becomes 0.05, and the upper limit becomes 0.100001.
    put(clipLow, low / 100);
    put(clipHigh, high / 100);
    put(gamma, g);
}

bool ApplyAutoLevels12(const char* section, unsigned short* image, int w, int h, double& clipLow, double& clipHigh,
                       double& gamma, unsigned short& low, unsigned short& high)
{
    // When the levels are off the image stays as it was, and the clip values and gamma come back
    // as 0.
    unsigned enabled = 0;
    GetAutoLevelParams(section, &enabled, &clipLow, &clipHigh, &gamma);
    if (!enabled)
        return false;
    const SIZE size{w, h};
    const POINT origin{0, 0};
    IpInvert12(image, size, origin, size);
    // Inversion has turned the brightest source pixels into the lowest values, so the high clip
    // fraction is passed first. The window in low and high therefore lies on the inverted scale,
    // and the next call must run before the image is inverted back.
    IpGetMinMaxByPct(image, size, clipHigh, clipLow, &low, &high);
    IpSetLevels12(image, size, origin, size, low, high, static_cast<float>(gamma));
    // Restores the original polarity; without it the caller would receive a negative.
    IpInvert12(image, size, origin, size);
    return true;
}

ScurveConf getScurveConf(const char* section)
{
    ScurveConf c;
    // The clip values go through finiteText so that "nan" or "inf" falls back to 0.3 like a
    // missing key. The defaults here repeat the initialisers of ScurveConf, so change both
    // together.
    const std::string low = finiteText(section, "SCurveClipLow");
    const std::string high = finiteText(section, "SCurveClipHigh");
    c.clipLow = low.empty() ? 0.3 : std::atof(low.c_str());
    c.clipHigh = high.empty() ? 0.3 : std::atof(high.c_str());
    c.clipLowMin = VexilIni::getInt(section, "SCurveClipLowMin", 500);
    c.clipHighMin = VexilIni::getInt(section, "SCurveClipHighMin", 0);
    c.clipLowMax = VexilIni::getInt(section, "SCurveClipLowMax", 4095);
    c.clipHighMax = VexilIni::getInt(section, "SCurveClipHighMax", 3500);
    c.lutShiftLeft = VexilIni::getInt(section, "SCurveLutShiftLeft", 1900);
    // Keep the key as spelled: under another spelling an existing entry would no longer be found
    // and 2100 would be used.
    c.lutShiftRight = VexilIni::getInt(section, "SCurveLutShiftRigth", 2100);
    c.maxIterCount = VexilIni::getInt(section, "SCurveMaxIterCount", 30);
    c.doSaveLuts = flag(section, "SCurveDoSaveLuts", 0);
    return c;
}

int getEnabledDiceVersion(const char* section)
{
    // The newer version wins when both are enabled, and the legacy switch is then not read at all.
    if (preprc2::Dice2ConfigIni(section).getEnabled())
        return 2;
    int enabled = 0;
    // Only the enable value is wanted; put() skips the null outputs.
    GetPyramidParams(section, &enabled, nullptr, nullptr, nullptr, nullptr, nullptr);
    return enabled > 0 ? 1 : 0;
}

// ---- Programs, sections and curves

int getProgType(int program)
{
    // These programs must be picked out before the range rule below, because 0, 4, 5, 6 and 20
    // also satisfy its first condition and would become type 2.
    switch (program) {
    case 0:
    case 20:
        return 0;
    case 4:
    case 5:
    case 6:
    case 100:
    case 110:
        return 3;
    case 4000:
        return 1;
    default:
        break;
    }
    // Examples: 50, 5500 and 7000 give 2, as does a negative number, while 99, 4500 and 6500 fall
    // through to 0.
    if (program <= 98 || program >= 7000 || (program >= 5000 && program <= 5999))
        return 2;
    return 0;
}

const char* getSectionName(int program)
{
    return kSections[getProgType(program)];
}

const char* getSectionSCurve(int program)
{
    return kScurveSections[getProgType(program)];
}

std::string getScurveSection(EDevSensor sensor, int program, int curveIndex)
{
    const char* prefix = nullptr;
    switch (sensor) {
    case DEV_SENSOR_WENDA:
        prefix = "WENDA_S";
        break;
    case DEV_SENSOR_ZYREX2:
        prefix = getSectionSCurve(program);
        break;
    case DEV_SENSOR_ZYREX2_CEPH:
        prefix = "CEPH_S";
        break;
    case DEV_SENSOR_DALLOW:
        prefix = "DALW_S";
        break;
    default:
        // Returning here also guarantees that prefix is not null when it is joined to the index
        // below.
        return std::string();
    }
    // The index is appended as it is, sign included; the record form of GetSCurve replaces a
    // negative one before it gets this far.
    return prefix + std::to_string(curveIndex);
}

template <typename T>
std::string makeSectionKey(const char* section, const ini::IniItem<T>& item)
{
    return keyText(section ? section : "", item.key);
}

// The template body is in this source file and the header declares these two instances extern, so
// an item of another type needs a line in both places.
template std::string makeSectionKey(const char*, const ini::IniItem<int>&);
template std::string makeSectionKey(const char*, const ini::IniItem<bool>&);

int GetSCurve(EDevSensor sensor, int program, int curveIndex, float* xs, float* ys, int* count, double* outputPerCent,
              double* inputPerCent, char* name)
{
    if (!count)
        return 0;
    const std::string section = getScurveSection(sensor, program, curveIndex);
    const char* sec = section.c_str();
    // A negative capacity counts as 0, so no point can be written.
    const int capacity = *count > 0 ? *count : 0;

    // Fetched as text so that a missing key, which is a failure, differs from a stored 0, which is
    // a valid curve without points.
    const std::string points = text(sec, "NoControlPoints", "");
    if (points.empty()) {
        VLOG(LS_WARN, "%s  NoControlPoints incorrect.", keyText(section, "NoControlPoints").c_str());
        return 0;
    }
    // A negative count reads as no points: callers size loops and arrays by it.
    int n = std::max(0, std::atoi(points.c_str()));
    // Too many points is no failure: with room for 20 and 25 stored, the first 20 are read and the
    // result is still 1.
    if (n > capacity) {
        VLOG(LS_WARN, "Too many S-Curve control points");
        n = capacity;
    }
    *count = n;

    const std::string out = finiteText(sec, "OutputPerCent");
    if (out.empty()) {
        VLOG(LS_ERR, "%s  : ERROR curve output.", keyText(section, "OutputPerCent").c_str());
        return 0;
    }
    put(outputPerCent, std::atof(out.c_str()));
    const std::string in = finiteText(sec, "InputPerCent");
    if (in.empty()) {
        VLOG(LS_ERR, "%s: ERROR curve input.", keyText(section, "InputPerCent").c_str());
        return 0;
    }
    put(inputPerCent, std::atof(in.c_str()));
    const std::string curveName = text(sec, "Name", "");
    if (curveName.empty()) {
        VLOG(LS_WARN, "%s  : ERROR curve name.", keyText(section, "Name").c_str());
        return 0;
    }
    // Longer names are cut to fit, always with a terminator.
    if (name)
        std::snprintf(name, kScurveNameLen, "%s", curveName.c_str());

    // Missing arrays matter only when there are points to store; a curve of 0 points succeeds
    // without them.
    if (n > 0 && (!xs || !ys))
        return 0;
    // The keys count from 1 and the arrays from 0, so "x1" and "y1" fill element 0. One missing
    // coordinate fails the whole curve.
    for (int i = 1; i <= n; ++i) {
        const std::string xKey = "x" + std::to_string(i);
        const std::string x = finiteText(sec, xKey.c_str());
        if (x.empty()) {
            VLOG(LS_WARN, "%s : ERROR NoControlPoints incorrect.", keyText(section, xKey.c_str()).c_str());
            return 0;
        }
        xs[i - 1] = static_cast<float>(std::atof(x.c_str()));
        const std::string yKey = "y" + std::to_string(i);
        const std::string y = finiteText(sec, yKey.c_str());
        if (y.empty()) {
            VLOG(LS_ERR, "%s: ERROR.", keyText(section, yKey.c_str()).c_str());
            return 0;
        }
        ys[i - 1] = static_cast<float>(std::atof(y.c_str()));
    }
    return 1;
}

void GetSCurve(EDevSensor sensor, int program, int curveIndex, bool useFirstCurve, Scurve& curve)
{
    // The flag overrides the index silently, while a negative index is logged before it is
    // replaced.
    if (useFirstCurve) {
        curveIndex = 0;
    } else if (curveIndex < 0) {
        VLOG(LS_ERR, "Invalid selected scurve: %d => Using default.", curveIndex);
        curveIndex = 0;
    }
    // Left uninitialised: a result of 1 means the first n elements were filled, and no others are
    // read.
    float xs[kScurveCapacity];
    float ys[kScurveCapacity];
    int n = kScurveCapacity;
    double out = 0;
    double in = 0;
    char name[kScurveNameLen] = {};
    const int rc = GetSCurve(sensor, program, curveIndex, xs, ys, &n, &out, &in, name);
    // The read went into locals, so a failure halfway leaves no part of the broken curve in the
    // record.
    if (rc == 0) {
        VLOG(LS_ERR, "Could not get requested scurve, err: %d. using default curve instead.", rc);
        GetSCurveDefault(sensor, curve);
        return;
    }
    curve.name = name;
    curve.inputPerCent = in;
    curve.outputPerCent = out;
    const std::string section = getScurveSection(sensor, program, curveIndex);
    // Stored modes other than 1 are folded into 0, so the record holds one of two values.
    curve.mode = VexilIni::getItem(section.c_str(), ini::scurve::CURVE_MODE) == 1 ? 1 : 0;
    curve.points.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        curve.points[static_cast<std::size_t>(i)] =
            imgt::PointT<int>(static_cast<int>(std::lround(xs[i])), static_cast<int>(std::lround(ys[i])));
}

void GetSCurveDefault(EDevSensor sensor, Scurve& curve)
{
    curve.name = "default";
    // Name and points are already replaced when an unsupported sensor throws below.
    curve.points.clear();
    if (sensor != DEV_SENSOR_ZYREX2)
        throw VH_EXCEPTION("unsupperted dev: %d.", static_cast<int>(sensor));
    // The middle segment rises by 246 over 82 inputs, a slope of 3, while the outer two have
    // slopes of about 0.96. This adds contrast around the middle of the 12-bit scale and keeps its
    // end points.
    curve.points = {{0, 0}, {2006, 1924}, {2088, 2170}, {4095, 4095}};
    curve.inputPerCent = 0.1;
    curve.outputPerCent = 0.3;
}

bool isAutoLevelParamsOk(double clipLow, double clipHigh, double gamma)
{
    // The checks do not stop at the first violation, so one call can log several. The zeros
    // GetAutoLevelParams returns for a disabled section fail here, because a gamma of 0 is below
    // 0.1.
    bool ok = true;
    if (clipLow < 0 || clipLow > kClipPctMax) {
        VLOG(LS_ERR, "Invalid auto level parameter (ClipLow %.3f%%)", clipLow * 100);
        ok = false;
    }
    if (clipHigh < 0 || clipHigh > kClipPctMax) {
        VLOG(LS_ERR, "Invalid auto level parameter (ClipHigh %.3f%%)", clipHigh * 100);
        ok = false;
    }
    if (gamma < kGammaMin || gamma > kGammaMax) {
        VLOG(LS_ERR, "Invalid auto level parameter (Gamma %.2f)", gamma);
        ok = false;
    }
    return ok;
}

} // namespace vexil
