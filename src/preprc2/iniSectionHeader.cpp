/*
 * Maps a sensor kind and program number to ini section names, and a section name back to a kind.
 * Only SENSOR_ZYREX2 depends on the program, which getProgType() first reduces to one of four
 * types; the other kinds have one fixed name or prefix.
 */
#include "preprc2/iniSectionHeader.h"

#include <cstring>

#include "core/VhException.h"

namespace vexil::preprc2 {

ProgType getProgType(int program)
{
    // The exact numbers must be tested before the ranges below: 0, 4, 5, 6 and 20 are all at most
    // 98 and would otherwise count as tomo.
    switch (program) {
    case 0:
    case 20:
        return PROG_PAN;
    case 4:
    case 5:
    case 6:
    case 100:
        return PROG_CEPH;
    case 4000:
        return PROG_BITEWING;
    default:
        break;
    }
    // For example 3, 98, 5500 and 7000 are tomo, while 99, 110 and 6000 fall through to pan.
    // Negative numbers also land in tomo.
    if (program <= 98 || program >= 7000 || (program >= 5000 && program <= 5999))
        return PROG_TOMO;
    return PROG_PAN;
}

namespace {

const char* zyrex2Section(int program)
{
    switch (getProgType(program)) {
    case PROG_BITEWING:
        return "ZYREX2_B";
    case PROG_TOMO:
        return "ZYREX2_T";
    case PROG_CEPH:
        return "ZYREX2_C";
    default:
        return "ZYREX2_P";
    }
}

const char* zyrex2ScurvePrefix(int program)
{
    switch (getProgType(program)) {
    case PROG_BITEWING:
        return "BITEW_S";
    case PROG_TOMO:
        return "TOMO_S";
    case PROG_CEPH:
        return "CEPH_S";
    default:
        return "PAN_S";
    }
}

} // namespace

// The result is a string literal, so callers neither free it nor copy it to keep it.
const char* getSectionName(SensorDevKind kind, int program)
{
    switch (kind) {
    case SENSOR_WENDA:
        return "WENDA";
    case SENSOR_ZYREX2:
        return zyrex2Section(program);
    case SENSOR_ZYREX2_CEPH:
        return "ZYREX2_C";
    case SENSOR_DALLOW:
        return "DALLOW";
    case SENSOR_QUARN:
        return "QUARN";
    default:
        return "<unknown devtype>";
    }
}

// Kind 1 with program 5 and curve 2 gives "CEPH_S2". Unlike getSectionName(), an unknown kind has
// no placeholder here.
std::string getSectionNameScurve(SensorDevKind kind, int program, int curveIdx)
{
    const char* prefix = nullptr;
    switch (kind) {
    case SENSOR_WENDA:
        prefix = "WENDA_S";
        break;
    case SENSOR_ZYREX2:
        prefix = zyrex2ScurvePrefix(program);
        break;
    case SENSOR_ZYREX2_CEPH:
        prefix = "CEPH_S";
        break;
    case SENSOR_DALLOW:
        prefix = "DALW_S";
        break;
    case SENSOR_QUARN:
        prefix = "QUARN_S";
        break;
    default:
        throw VH_EXCEPTION("Unkown progtype for dev: %d, prog: %d.", static_cast<int>(kind), program);
    }
    return prefix + std::to_string(curveIdx);
}

// Not an exact inverse of getSectionName(): kind 1 with program 4 gives "ZYREX2_C", which comes
// back as SENSOR_ZYREX2_CEPH.
SensorDevKind getSectionKind(const char* section)
{
    // Must come before the loop, since strcmp() may not be given null.
    if (!section)
        return SENSOR_UNKNOWN;
    static const struct {
        const char* name;
        SensorDevKind kind;
    } table[] = {
        {"ZYREX2_P", SENSOR_ZYREX2}, {"ZYREX2_B", SENSOR_ZYREX2}, {"ZYREX2_T", SENSOR_ZYREX2},
        {"ZYREX2_C", SENSOR_ZYREX2_CEPH}, {"QUARN", SENSOR_QUARN}, {"DALLOW", SENSOR_DALLOW},
        {"WENDA", SENSOR_WENDA},
    };
    for (const auto& e : table)
        if (std::strcmp(section, e.name) == 0)
            return e.kind;
    return SENSOR_UNKNOWN;
}

} // namespace vexil::preprc2
