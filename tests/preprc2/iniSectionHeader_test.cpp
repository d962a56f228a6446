/*
 * Pins the mapping from sensor kind and program number to an ini section and its scurve name, and
 * the mapping back from section to kind. For SENSOR_ZYREX2 the program type chooses the section;
 * the other known kinds tested have a section of their own. The way back yields a kind but no
 * program type.
 */
#include "preprc2/iniSectionHeader.h"

#include <gtest/gtest.h>

#include <string>

#include "core/VhException.h"

using namespace vexil::preprc2;

TEST(IniSectionHeader, ProgramsPickTheLineSensorSection)
{
    // Several rows sit on range edges: 4999 and 6000 are PROG_PAN while 5000 and 5999 are
    // PROG_TOMO, and 98 is PROG_TOMO but 99 is PROG_PAN. Program -1 falls into PROG_TOMO instead
    // of failing.
    struct Case {
        int program;
        ProgType type;
        const char* section;
        const char* scurve;
    } cases[] = {
        {0, PROG_PAN, "ZYREX2_P", "PAN_S1"},      {20, PROG_PAN, "ZYREX2_P", "PAN_S1"},
        {110, PROG_PAN, "ZYREX2_P", "PAN_S1"},    {99, PROG_PAN, "ZYREX2_P", "PAN_S1"},
        {6999, PROG_PAN, "ZYREX2_P", "PAN_S1"},   {4999, PROG_PAN, "ZYREX2_P", "PAN_S1"},
        {6000, PROG_PAN, "ZYREX2_P", "PAN_S1"},   {4, PROG_CEPH, "ZYREX2_C", "CEPH_S1"},
        {6, PROG_CEPH, "ZYREX2_C", "CEPH_S1"},    {100, PROG_CEPH, "ZYREX2_C", "CEPH_S1"},
        {4000, PROG_BITEWING, "ZYREX2_B", "BITEW_S1"}, {-1, PROG_TOMO, "ZYREX2_T", "TOMO_S1"},
        {50, PROG_TOMO, "ZYREX2_T", "TOMO_S1"},   {98, PROG_TOMO, "ZYREX2_T", "TOMO_S1"},
        {5000, PROG_TOMO, "ZYREX2_T", "TOMO_S1"}, {5999, PROG_TOMO, "ZYREX2_T", "TOMO_S1"},
        {7000, PROG_TOMO, "ZYREX2_T", "TOMO_S1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getProgType(c.program), c.type) << c.program;
        EXPECT_STREQ(getSectionName(SENSOR_ZYREX2, c.program), c.section) << c.program;
        EXPECT_EQ(getSectionNameScurve(SENSOR_ZYREX2, c.program, 1), c.scurve) << c.program;
    }
}

TEST(IniSectionHeader, KindsAndReverseMapping)
{
    struct Case {
        SensorDevKind kind;
        const char* section;
        const char* scurve;
    } cases[] = {
        {SENSOR_WENDA, "WENDA", "WENDA_S0"},
        {SENSOR_ZYREX2_CEPH, "ZYREX2_C", "CEPH_S0"},
        {SENSOR_DALLOW, "DALLOW", "DALW_S0"},
        {SENSOR_QUARN, "QUARN", "QUARN_S0"},
    };
    for (const Case& c : cases) {
        // Program 110 is PROG_PAN, yet SENSOR_ZYREX2_CEPH still gives its own section.
        EXPECT_STREQ(getSectionName(c.kind, 110), c.section);
        EXPECT_EQ(getSectionNameScurve(c.kind, 110, 0), c.scurve);
        EXPECT_EQ(getSectionKind(c.section), c.kind);
    }
    EXPECT_EQ(getSectionNameScurve(SENSOR_DALLOW, 0, 12), "DALW_S12");
    // Three sections fold back into one kind. ZYREX2_C is the exception, as it maps to
    // SENSOR_ZYREX2_CEPH.
    for (const char* s : {"ZYREX2_P", "ZYREX2_B", "ZYREX2_T"})
        EXPECT_EQ(getSectionKind(s), SENSOR_ZYREX2) << s;
    // Matching is case-sensitive, and neither an scurve name nor the placeholder counts as a
    // section.
    for (const char* s : {"zyrex2_p", "PAN_S0", "", "<unknown devtype>"})
        EXPECT_EQ(getSectionKind(s), SENSOR_UNKNOWN) << s;
    EXPECT_EQ(getSectionKind(nullptr), SENSOR_UNKNOWN);

    EXPECT_STREQ(getSectionName(SENSOR_UNKNOWN, 0), "<unknown devtype>");
    EXPECT_STREQ(getSectionName(static_cast<SensorDevKind>(-1), 0), "<unknown devtype>");
    try {
        // Unlike getSectionName, which returns a placeholder, this throws for an unknown kind. The
        // message prints the enumerator's number, so renumbering SensorDevKind would break the
        // check.
        getSectionNameScurve(SENSOR_UNKNOWN, 7, 0);
        ADD_FAILURE();
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find(": Unkown progtype for dev: 5, prog: 7."), std::string::npos)
            << e.what();
    }
}
