/*
 * Reads a stack study by numeric id through adapters bound to a layer index, where a slice, layer
 * or study that does not exist must give an unavailable code.
 */
#include "sensor/hovland/hovsStudyAdapter.h"

#include <gtest/gtest.h>

#include "core/errcodes.h"
#include "sensor/study.h"

using Range = imgt::RangeT<int>;
using namespace vexil::sensor;

TEST(HovsStudyAdapter, SliceTimesOfTheLayerBeforeTheHeader)
{
    StackStudy s;
    s.layers.resize(3);
    s.totalExptimeMs.set(1000);
    s.kV.set(70);
    // Ranges of 100 and 300 make 400 for this layer, so ids 1102 and 1202 expect 100 / 400 = 0.25
    // and 300 / 400 = 0.75.
    s.layers[1].rawXrayRanges = {Range(400, 500), Range(100, 400)};
    s.layers[2].rawXrayRanges = {Range(0, 100)};
    const hovland::HovsStudyAdapter a(&s, 1);
    struct Case {
        int id;
        short rc;
        double out;
    } cases[] = {
        {701, VEXIL_OK, 3},
        {1102, VEXIL_OK, 0.25},
        {1202, VEXIL_OK, 0.75},
        {1302, VEXIL_VALUE_NOT_AVAILABLE, 0},
        {1402, VEXIL_VALUE_NOT_AVAILABLE, 0},
        {1100, VEXIL_VALUE_NOT_AVAILABLE, 0},
        {1219, VEXIL_VALUE_NOT_AVAILABLE, 0},
        {1419, VEXIL_VALUE_NOT_AVAILABLE, 0},
        {1502, VEXIL_VALUE_NOT_AVAILABLE, 0},
        {100, VEXIL_OK, 70}, // from the header
        {1003, VEXIL_OK, 1},
    };
    for (const Case& c : cases) {
        // No case expects -1, so a failed lookup has to write the 0 itself.
        double out = -1;
        EXPECT_EQ(a.getDouble(c.id, out), c.rc) << c.id;
        EXPECT_DOUBLE_EQ(out, c.out) << c.id;
    }
    double out = -1;
    EXPECT_EQ(hovland::HovsStudyAdapter(&s, 2).getDouble(1202, out), VEXIL_VALUE_NOT_AVAILABLE) << "one slice";
    EXPECT_DOUBLE_EQ(out, 0);
    EXPECT_EQ(hovland::HovsStudyAdapter(&s, 7).getDouble(1102, out), VEXIL_VALUE_NOT_AVAILABLE) << "no layer";
    EXPECT_EQ(hovland::HovsStudyAdapter(nullptr, 0).getDouble(701, out), VEXIL_VALUE_NOT_AVAILABLE);

    // Set after a was built: the adapter must read the study itself, not a copy taken at
    // construction.
    s.namePatient.set(L"Name");
    wchar_t buf[8];
    EXPECT_EQ(a.getString(400, buf, 8), VEXIL_OK);
    EXPECT_EQ(std::wstring(buf), L"Name");
}
