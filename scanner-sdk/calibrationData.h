#pragma once
// The scanner's calibration file "section.dat": four float planes after 32 bytes of facet
// factors and reference levels (three planes in older files), optionally followed by the
// scanner's 60-byte trailer. The layout is always that of the 1628 x 1414 size class.
#include "scanner-sdk/sdkExport.h"

#include <cstdint>

// Size of a four-plane file: 32 + 16 x 1628 x 1414.
constexpr int32_t CURCALFILESIZE = 36831904;
// Size of a three-plane file: 32 + 12 x 1628 x 1414.
constexpr int32_t OLDCALFILESIZE = 27623936;

// The trailer that files from the scanner may end with.
struct CALIBRATION_TAG {
    char magic[4]; // "QNTR"
    unsigned char contents[56];
};
static_assert(sizeof(CALIBRATION_TAG) == 60, "calibration tag layout");

// -1 when the file is missing or cannot be opened; otherwise the file's surplus beyond the
// layout it matches (negative: too small to use). A trailer is not counted: a four-plane file
// with one has surplus 0.
CASKOR_API int checkCalibrationFileValid(const char* path);

// Reads the last 60 bytes of the file (null: the working folder's "section.dat"): -1 when it
// cannot be opened, 0 when they do not start with "QNTR" (also for a file shorter than 60
// bytes), 1 after copying them into tag.
CASKOR_API int ReadCalTag(CALIBRATION_TAG& tag, const char* path);
// Writes tag as the file's trailer (null: as above), replacing a valid trailer in place or
// adding one; through a temporary file beside it. -1 when the file is missing or cannot be
// rewritten (it is then unchanged), else 0.
CASKOR_API int WriteCalTag(const CALIBRATION_TAG& tag, const char* path);

// One calibration exposure's target and result (28 bytes, native order).
struct TCalibrationInfo {
    int32_t SID;    // recommended source-to-image distance in mm
    float kVp;      // recommended tube voltage
    float mAs;      // recommended dose
    int32_t CalMin; // lowest accepted raw average
    int32_t CalMax; // highest accepted raw average
    int32_t RawAvg; // raw average of the stored exposure file (0 when none)
    int32_t Accepted;
};
static_assert(sizeof(TCalibrationInfo) == 28, "calibration step layout");

// By ECalibrationStep: entries 2..5 describe the exposures "Cald0.tif" .. "Cald3.tif".
constexpr int CALIBRATION_STEPS = 7;
extern TCalibrationInfo calInfos[CALIBRATION_STEPS];
