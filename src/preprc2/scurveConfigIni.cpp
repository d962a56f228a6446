/*
 * Reads the S-curve settings of one device and program from the ini file, and the selected curve
 * from a section of its own. Curve points are given on the 12-bit scale and multiplied by 16 on
 * the way in, so the resulting Scurve is on the 16-bit scale. When a curve section cannot be used,
 * a built-in curve takes its place and the error code tells the caller. ScurveConfigIniDice2 reads
 * some settings from other keys and picks its built-in curve by the device section.
 */
#include "preprc2/scurveConfigIni.h"

#include "core/logBase.h"
#include "core/vexiliniClass.h"
#include "imgt/sweep.h"
#include "preprc2/configIni.h"

#define SLOG(log, sev, ...) (log)->print(::vexil::sev, __func__, __FILE__, __LINE__, __VA_ARGS__)

namespace vexil::preprc2 {

namespace {

// Device section.
const ini::IniItem<int> USE_SCURVE{"UseSCurve", -1};
const ini::IniItem<bool> USE_LOGARITHM{"UseLogarithm", false};
// The default -1 makes getCurve fail with ERRC_CURVE_IDX, so a curve has to be selected
// explicitly.
const ini::IniItem<int> SELECTED_SCURVE{"SelectedSCurve", -1};
const ini::IniItem<int> CLIP_PRECISION{"SCurveClipPrecision16bit", -1};
const ini::IniItem<int> CLIP_LOW_MIN{"SCurveClipLowMin16bit", 8000};
const ini::IniItem<int> CLIP_LOW_MAX{"SCurveClipLowMax16bit", 65535};
const ini::IniItem<int> CLIP_HIGH_MIN{"SCurveClipHighMin16bit", 0};
const ini::IniItem<int> CLIP_HIGH_MAX{"SCurveClipHighMax16bit", 65535};
const ini::IniItem<double> CLIP_LOW{"SCurveClipLow", 0.3};
const ini::IniItem<double> CLIP_HIGH{"SCurveClipHigh", 0.3};
const ini::IniItem<int> SHIFT_LEFT{"SCurveLutShiftLeft16bit", 1900};
const ini::IniItem<int> SHIFT_RIGHT{"SCurveLutShiftRigth16bit", 2100};
// A bare key instead of an IniItem, because its default depends on the object and is chosen in
// getMaxIterCount.
const char* const MAX_ITER_COUNT = "SCurveMaxIterCount";
constexpr int kMaxIterCountDefault = 30;
// Here -1 is a regular choice: it selects the built-in curve for the device section.
const ini::IniItem<int> SELECTED_SCURVE_DICE2{"SelectedSCurveForDice2", -1};
const ini::IniItem<double> BLACK_CLIPPING{"ScurveBlackClipping", 0.0};

// S-curve section.
const ini::IniItem<int> CONTROL_POINTS{"NoControlPoints", -1};
const ini::IniItem<double> INPUT_PERCENT{"InputPerCent", 0.1};
const ini::IniItem<double> OUTPUT_PERCENT{"OutputPerCent", 0.3};
const ini::IniItem<char*> CURVE_NAME{"Name", ""};
constexpr int kNameMax = 60;
constexpr int kMaxControlPoints = 99;
// The largest x whose 16-bit value (x 16) the 65536-entry tables serve; a linear table grows to its
// last x, so one absurd point would ask for gigabytes.
constexpr int kMaxPointX = 65535 / 16;

// Points of the ini and the built-in curves are on the 12-bit scale.
constexpr int kScale12to16 = 16;

unsigned short low16(int v)
{
    // Keeps the low 16 bits, so the default -1 of the clip precision comes out as 65535.
    return static_cast<unsigned short>(v);
}

// A curve on the 12-bit scale with up to three device sections that use it; unused section slots
// are null.
struct BuiltInCurve {
    const char* sections[3];
    const char* name;
    double inPercent;
    double outPercent;
    std::vector<imgt::PointT<int>> points;
};

const std::vector<BuiltInCurve>& builtInCurves()
{
    // The last entry has no sections and is the general fallback that
    // ScurveConfigIni::getCurveDefault takes with back(), so new curves belong before it.
    static const std::vector<BuiltInCurve> curves = {
        {{"ZYREX2_P", "ZYREX2_B", "ZYREX2_T"},
         "Dice2 pan (built-in)",
         0.5,
         0.55,
         {{0, 0}, {687, 245}, {812, 409}, {937, 819}, {1156, 2252}, {1312, 3276}, {1406, 3686}, {1562, 3891},
          {4095, 4095}}},
        {{"ZYREX2_C", nullptr, nullptr},
         "Dice2 zyrexceph (built-in)",
         0.5,
         0.7,
         {{0, 0}, {687, 204}, {793, 307}, {1062, 819}, {1562, 2047}, {1937, 3071}, {2187, 3686}, {2312, 3891},
          {4095, 4095}}},
        {{"QUARN", nullptr, nullptr},
         "Dice2 Quarn (built-in)",
         0.5,
         0.7,
         {{0, 0}, {687, 122}, {1437, 307}, {1562, 819}, {1812, 2047}, {2031, 3071}, {2187, 3686}, {2312, 3891},
          {4095, 4095}}},
        {{"DALLOW", nullptr, nullptr},
         "Dice2 Dallow (built-in)",
         0.5,
         0.5,
         {{0, 0}, {250, 70}, {1000, 300}, {1500, 700}, {2048, 1517}, {2700, 3000}, {3150, 3650}, {3350, 3750},
          {3850, 4010}, {4095, 4095}}},
        {{nullptr, nullptr, nullptr}, "Dice2 (default linear)", 0.5, 0.5, {{0, 0}, {4095, 4095}}},
    };
    return curves;
}

Scurve makeLinearCurve(const BuiltInCurve& b)
{
    // The mode is set explicitly because a new Scurve starts as a spline. Example: the point (687,
    // 245) becomes (10992, 3920), and the end point 4095 becomes 65520.
    Scurve c;
    c.name = b.name;
    c.mode = Scurve::linear;
    c.inPercent = b.inPercent;
    c.outPercent = b.outPercent;
    for (const imgt::PointT<int>& p : b.points)
        c.points.emplace_back(p.x * kScale12to16, p.y * kScale12to16);
    return c;
}

} // namespace

ScurveConfigIni::ScurveConfigIni(SensorDevKind kind, int program)
    : m_kind(kind), m_program(program), m_section(getSectionName(kind, program)), m_maxIterCountDefault(-1)
{
}

bool ScurveConfigIni::getEnabled() const
{
    // Three states: 0 and 1 decide directly, and any other value, including the default -1,
    // follows the logarithm switch. A section with UseLogarithm on and no UseSCurve therefore has
    // the S-curve enabled.
    switch (VexilIni::getItem(m_section.c_str(), USE_SCURVE)) {
    case 0:
        return false;
    case 1:
        return true;
    default:
        return VexilIni::getItem(m_section.c_str(), USE_LOGARITHM);
    }
}

DebugLevel ScurveConfigIni::getDebugLevel() const
{
    return readDebugLevel();
}

void ScurveConfigIni::setMaxIterCountDefault(int n)
{
    // getMaxIterCount looks only at the sign of n: from 0 on, the default count is 0 instead of
    // 30.
    m_maxIterCountDefault = n;
}

int ScurveConfigIni::getSelectedCurveIdx() const
{
    return VexilIni::getItem(m_section.c_str(), SELECTED_SCURVE);
}

double ScurveConfigIni::getGamma() const
{
    return 0.0;
}

double ScurveConfigIni::getGammaBlackClip() const
{
    return 0.0;
}

unsigned short ScurveConfigIni::getClipPrecision16() const
{
    return low16(VexilIni::getItem(m_section.c_str(), CLIP_PRECISION));
}

imgt::Bounds<unsigned short> ScurveConfigIni::getClipLow16() const
{
    return imgt::Bounds<unsigned short>(low16(VexilIni::getItem(m_section.c_str(), CLIP_LOW_MIN)),
                                        low16(VexilIni::getItem(m_section.c_str(), CLIP_LOW_MAX)));
}

imgt::Bounds<unsigned short> ScurveConfigIni::getClipHigh16() const
{
    return imgt::Bounds<unsigned short>(low16(VexilIni::getItem(m_section.c_str(), CLIP_HIGH_MIN)),
                                        low16(VexilIni::getItem(m_section.c_str(), CLIP_HIGH_MAX)));
}

LowHigh<double> ScurveConfigIni::getClipPercent() const
{
    return LowHigh<double>(VexilIni::getItem(m_section.c_str(), CLIP_LOW),
                           VexilIni::getItem(m_section.c_str(), CLIP_HIGH));
}

unsigned short ScurveConfigIni::getLutShiftStepDec() const
{
    return low16(VexilIni::getItem(m_section.c_str(), SHIFT_LEFT));
}

unsigned short ScurveConfigIni::getLutShiftStepInc() const
{
    return low16(VexilIni::getItem(m_section.c_str(), SHIFT_RIGHT));
}

int ScurveConfigIni::getMaxIterCount() const
{
    // A sensor that sets a default runs no shift search unless its section asks for one.
    return getInt(MAX_ITER_COUNT, m_maxIterCountDefault >= 0 ? 0 : kMaxIterCountDefault);
}

int ScurveConfigIni::getInt(const char* key, int def) const
{
    return VexilIni::getInt(m_section.c_str(), key, def);
}

// Ends in one of four ways. A negative index gives an empty curve and ERRC_CURVE_IDX; a clean read
// gives the ini curve and ERRC_DONE; a read with an invalid mode gives the ini curve as a spline
// with ERRC_CURVE_DEFAULTED; a failed read gives the built-in curve with that same code. The last
// two cannot be told apart by the code alone.
Scurve ScurveConfigIni::getCurve(ErrC& errc, LogBase* logIn) const
{
    LogBase* log = logIn ? logIn : LogMock::get();
    errc = ERRC_DONE;
    const int idx = getSelectedCurveIdx();
    if (idx < 0) {
        SLOG(log, LS_ERR, "Invalid scurve idx: %d.", idx);
        errc = ERRC_CURVE_IDX;
        return Scurve();
    }
    Scurve curve;
    switch (readScurveSection(getSectionNameScurve(m_kind, m_program, idx), m_kind, m_program, idx, curve, *log)) {
    case 0:
        return curve;
    case 2:
        errc = ERRC_CURVE_DEFAULTED;
        return curve;
    default:
        errc = ERRC_CURVE_DEFAULTED;
        return getCurveDefault();
    }
}

// Returns 0 when the section was read, 2 when only the mode had to be replaced, and 3 when the
// curve is unusable. curve is filled while reading, so after 3 it may hold some of the new values
// and must be discarded, as getCurve does.
int readScurveSection(const std::string& section, SensorDevKind kind, int program, int idx, Scurve& curve,
                      LogBase& log)
{
    const char* sec = section.c_str();
    const int n = VexilIni::getItem(sec, CONTROL_POINTS);
    // A missing count reads as -1 and is rejected here, which also catches a section that does not
    // exist. The check comes before the count is used to size the points.
    if (n < 0 || n > kMaxControlPoints) {
        SLOG(&log, LS_ERR,
             "Failed to find scurve, or invalid scurve point count: %d. Should be 0-99. curve not loaded.", n);
        return 3;
    }
    int result = 0;
    curve.points.assign(static_cast<std::size_t>(n), imgt::PointT<int>(0, 0));
    const int mode = VexilIni::getItem(sec, ini::scurve::CURVE_MODE);
    if (mode != Scurve::spline && mode != Scurve::linear) {
        SLOG(&log, LS_WARN, "Invalid curveMode: %d. Using spline as default.", mode);
        curve.mode = Scurve::spline;
        // Reading goes on with the spline, but a later error still returns 3 and overrides this
        // result.
        result = 2;
    } else {
        curve.mode = static_cast<Scurve::CurveMode>(mode);
    }
    curve.inPercent = VexilIni::getItem(sec, INPUT_PERCENT);
    curve.outPercent = VexilIni::getItem(sec, OUTPUT_PERCENT);
    curve.name = VexilIni::getItem(sec, CURVE_NAME, kNameMax + 1);
    // The name is required: without one the section is refused even if its points are valid.
    if (curve.name.empty()) {
        SLOG(&log, LS_ERR, "Invalid scurve name. dev: %d, prog:%d, curveIdx: %d.", static_cast<int>(kind), program,
             idx);
        return 3;
    }
    int prevX = 0;
    for (int i = 0; i < n; ++i) {
        // Keys count from 1 while the index counts from 0: point 0 is read from x1 and y1. The log
        // messages below show the index from 0.
        const std::string xKey = "x" + std::to_string(i + 1);
        const std::string yKey = "y" + std::to_string(i + 1);
        const int x = VexilIni::getInt(sec, xKey.c_str(), -1);
        const int y = VexilIni::getInt(sec, yKey.c_str(), -1);
        // A missing key reads as -1, so absent and negative coordinates are refused alike.
        if (x < 0 || y < 0) {
            SLOG(&log, LS_ERR, "Failed to find/parse point[%d] x/y: %d/%d. Curve load aborted.", i, x, y);
            return 3;
        }
        // Example: 4095 passes and becomes 65520, while 4096 would become 65536, one past the last
        // entry of a 65536-entry table.
        if (x > kMaxPointX) {
            SLOG(&log, LS_ERR, "x-value[%d]:%d is beyond the input range 0-%d. Curve load aborted.", i, x,
                 kMaxPointX);
            return 3;
        }
        if (i > 0 && x < prevX) {
            SLOG(&log, LS_ERR,
                 "x-value[%d]:%d does not increase monotonically, prev value: %d. Curve load aborted.", i, x, prevX);
            return 3;
        }
        // Saturated: a y beyond the 12-bit scale must not wrap (the tables limit it).
        curve.points[static_cast<std::size_t>(i)] =
            imgt::PointT<int>(imgt::detail::saturateCast<int>(static_cast<double>(x) * kScale12to16),
                              imgt::detail::saturateCast<int>(static_cast<double>(y) * kScale12to16));
        prevX = x;
    }
    return result;
}

Scurve ScurveConfigIni::getCurveDefault() const
{
    return makeLinearCurve(builtInCurves().back());
}

ScurveConfigIniDice2::ScurveConfigIniDice2(SensorDevKind kind, int program) : ScurveConfigIni(kind, program) {}

bool ScurveConfigIniDice2::getEnabled() const
{
    // Either switch is enough: with DICE2 on, the S-curve is enabled even if UseSCurve is 0.
    return VexilIni::getItem(m_section.c_str(), ini::dice::DICE2_ENABLE) || ScurveConfigIni::getEnabled();
}

int ScurveConfigIniDice2::getSelectedCurveIdx() const
{
    return VexilIni::getItem(m_section.c_str(), SELECTED_SCURVE_DICE2);
}

double ScurveConfigIniDice2::getGamma() const
{
    const double g = VexilIni::getItem(m_section.c_str(), ini::dice::DICE2_GAMMA);
    // 0 counts as not set, so a gamma of 0 cannot be configured; the section then decides between
    // 1.1 and 1.5.
    if (g != 0.0)
        return g;
    return m_section == "ZYREX2_C" ? 1.1 : 1.5;
}

double ScurveConfigIniDice2::getGammaBlackClip() const
{
    return VexilIni::getItem(m_section.c_str(), BLACK_CLIPPING);
}

Scurve ScurveConfigIniDice2::getCurve(ErrC& errc, LogBase* log) const
{
    // No selection is not an error here, unlike in the base class, so the code is ERRC_DONE. A
    // selected index takes the ordinary path through the ini section.
    if (getSelectedCurveIdx() < 0) {
        errc = ERRC_DONE;
        return getCurveDefault();
    }
    return ScurveConfigIni::getCurve(errc, log);
}

Scurve ScurveConfigIniDice2::getCurveDefault() const
{
    // Looks for the device section among the names of each entry; the null test is needed because
    // a std::string must not be compared with a null pointer. Example: ZYREX2_B finds the first
    // entry, \"Dice2 pan (built-in)\". The last entry has only null names and cannot match, so an
    // unlisted section leaves the loop and gets that linear curve from the base class.
    for (const BuiltInCurve& b : builtInCurves())
        for (const char* s : b.sections)
            if (s && m_section == s)
                return makeLinearCurve(b);
    return ScurveConfigIni::getCurveDefault();
}

} // namespace vexil::preprc2
