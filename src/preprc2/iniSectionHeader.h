#pragma once
// The ini section of every preprocessing setting, chosen by sensor kind and imaging program.
//
// This partition of programs is the configurable preprocessing's own; the legacy settings keep
// theirs (there program 110 is cephalometric, here it is panoramic).
#include <string>

namespace vexil::preprc2 {

enum SensorDevKind : int {
    SENSOR_WENDA = 0,
    SENSOR_ZYREX2 = 1,      // line sensor: pan, bitewing, tomo and ceph programs
    SENSOR_ZYREX2_CEPH = 2, // line sensor on the ceph arm
    SENSOR_DALLOW = 3,
    SENSOR_QUARN = 4,
    SENSOR_UNKNOWN = 5, // only from getSectionKind
};

enum ProgType : int {
    PROG_PAN = 0,
    PROG_BITEWING = 1,
    PROG_TOMO = 2,
    PROG_CEPH = 3,
};

ProgType getProgType(int program);

// "WENDA", "ZYREX2_P/B/T/C" (kind 1 by program), "ZYREX2_C", "DALLOW", "QUARN"; "<unknown devtype>"
// for any other kind.
const char* getSectionName(SensorDevKind kind, int program);

// The S-curve section: a prefix per kind (kind 1 by program) and the curve index ("PAN_S0").
// Throws VhException for a kind outside 0..4.
std::string getSectionNameScurve(SensorDevKind kind, int program, int curveIdx);

// The kind of a device section name (exact, case-sensitive); SENSOR_UNKNOWN for anything else,
// S-curve sections and null included.
SensorDevKind getSectionKind(const char* section);

} // namespace vexil::preprc2
