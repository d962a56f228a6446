#pragma once
// Preprocessing settings of the older device drivers and the reprocessing of stored raw images: free
// functions over the main configuration, each reading its key when called and falling back to a
// default fixed here. Missing keys never fail a getter; text read as a number converts as atoi/atof
// do, so unparsable text reads as 0.
//
// These keep the legacy program partition (program 110 is cephalometric); the configurable
// preprocessing has its own (vexil::preprc2::getSectionName).
#include <string>
#include <vector>

#include "core/vexiliniClass.h"
#include "imgt/pointt.h"

namespace vexil {

// Sensor kind choosing the S-curve section family.
enum EDevSensor : int {
    DEV_SENSOR_WENDA = 0,       // "WENDA_S<n>"
    DEV_SENSOR_ZYREX2 = 1,      // per program: "PAN_S<n>", "CEPH_S<n>", "BITEW_S<n>", "TOMO_S<n>"
    DEV_SENSOR_ZYREX2_CEPH = 2, // "CEPH_S<n>"
    DEV_SENSOR_DALLOW = 3,      // "DALW_S<n>"
};

// A legacy S-curve: control points on the 12-bit scale (x input, y output).
class Scurve {
public:
    // "name: <name>, in->out: <in> -> <out>, mode: <mode>, points: (x: 0, y: 0), (x: ...)".
    std::string toStr() const;

    std::string name;
    std::vector<imgt::PointT<int>> points;
    int mode = 0; // 0: spline table through the points, 1: straight segments
    double inputPerCent = 0.0;
    double outputPerCent = 0.0;
};

// S-curve clip settings of one section.
class ScurveConf {
public:
    std::string toStr() const;

    double clipLow = 0.3;
    double clipHigh = 0.3;
    int clipLowMin = 500;
    int clipHighMin = 0;
    int clipLowMax = 4095;
    int clipHighMax = 3500;
    int lutShiftLeft = 1900;
    int lutShiftRight = 2100;
    int maxIterCount = 30;
    bool doSaveLuts = false;
};

// ---- Fixed sections

// Camera types 1..3: "Fmh" is exactly 1 (default 0); types 0 and 255: "Fmh" is not 0 (default 1);
// others: false.
bool isFmhEnabled(int camType);
bool isTranstomoFilterEnabled();
bool isCephVerticalLevAdjEnabled();
int Z4CephStitchMaxStretch();
bool isZ4CephStitchDumpingEnabled();
bool isZ4CephStitchBbEnabled();
bool isZ4CephStitchSaveFullImage();
bool isZ4CephStitchSaveOrig();
int getZ4CephMaxValidOffsetDrift();
bool isZ4CephStitchSelected();
bool isCephShowAllSelected();
// The slice gap settings; null outputs are skipped.
void GetSliceParams(int* mode, double* spaceMm, int* bgColor, int* lineColor);

// ---- Sections named by the caller

// "SelectedSCurve" (default -1); a null section gives -1 with a warning.
int SelectedSCurve(const char* section);
// "UseLogarithm"; default on, but off for "WENDA2", "DALLOW" and "WENDA".
bool isLogSelected(const char* section);
bool isSCurveMetalFind(const char* section);
bool isCephSoftTissueFilterEnabled(const char* section);
// *limit = "ImageWidthLimitation" (default 0); true when 0.75 x width <= limit <= width.
bool GetImageWidthLimitValue(const char* section, short width, short* limit);
// The legacy DICE settings; the enable flag is the key "LogFilter". Null outputs are skipped.
void GetPyramidParams(const char* section, int* enabled, float* factorAboveMm, float* factor, int* usePepperMedian,
                      float* medianThFactor, int* padSize);
void GetMetalFinderParams(const char* section, int* metal, double* metalTh, double* vertThFactor,
                          double* horThFactorBottom, double* horThFactorTop);
// Enabled, then the clip percentages limited to 0..10.0001 and returned as fractions, and the gamma
// limited to 0.1..2 (each correction logged); all 0 when disabled.
void GetAutoLevelParams(const char* section, unsigned* enabled, double* clipLow, double* clipHigh, double* gamma);
// The section's auto levels on a 12-bit image of w x h pixels, windowed on the inverted values: false
// (low and high untouched) when they are off. The parameters and the window found are handed back.
bool ApplyAutoLevels12(const char* section, unsigned short* image, int w, int h, double& clipLow, double& clipHigh,
                       double& gamma, unsigned short& low, unsigned short& high);
ScurveConf getScurveConf(const char* section);
// 2 when the section's "Dice2Enabled" is set, else 1 when its legacy DICE is enabled, else 0.
int getEnabledDiceVersion(const char* section);

// ---- Programs, sections and curves

// 0 panoramic, 1 bitewing, 2 tomography, 3 cephalometric.
int getProgType(int program);
// "ZYREX2_P", "ZYREX2_B", "ZYREX2_T" or "ZYREX2_C" by program type.
const char* getSectionName(int program);
// "PAN_S", "BITEW_S", "TOMO_S" or "CEPH_S" by program type.
const char* getSectionSCurve(int program);
// The sensor's S-curve section prefix and the curve index ("PAN_S0", "CEPH_S2"); "" for other kinds.
std::string getScurveSection(EDevSensor sensor, int program, int curveIndex);

// section + ":" + the item's key.
template <typename T>
std::string makeSectionKey(const char* section, const ini::IniItem<T>& item);
extern template std::string makeSectionKey(const char*, const ini::IniItem<int>&);
extern template std::string makeSectionKey(const char*, const ini::IniItem<bool>&);

// Reads one S-curve section into the caller's arrays: *count is their capacity on entry and the
// number of points on return; name holds 60 characters. 1, or 0 after the failing key's log line
// (values read before the failure stay in the outputs).
int GetSCurve(EDevSensor sensor, int program, int curveIndex, float* xs, float* ys, int* count, double* outputPerCent,
              double* inputPerCent, char* name);
// The same into a record (curve 0 when useFirstCurve is set or the index is negative); a curve that
// cannot be read gives the built-in curve, which throws VhException for sensor kinds other than 1.
void GetSCurve(EDevSensor sensor, int program, int curveIndex, bool useFirstCurve, Scurve& curve);
// The built-in curve of sensor kind 1; throws VhException "unsupperted dev: %d." for other kinds.
void GetSCurveDefault(EDevSensor sensor, Scurve& curve);
// Whether the auto-level settings lie within their limits; each violation is logged.
bool isAutoLevelParamsOk(double clipLow, double clipHigh, double gamma);

} // namespace vexil
