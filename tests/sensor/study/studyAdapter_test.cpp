/*
 * Fills a BasicStudy and queries it by numeric id through StudyAdapter, once for numbers and once
 * for texts. The adapter is built on a pointer to the study and reports through return codes, with
 * the value in an output argument or the caller's buffer. A null study answers every query tried
 * here with VEXIL_VALUE_NOT_AVAILABLE.
 */
#include "sensor/studyAdapter.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "core/errcodes.h"
#include "sensor/study.h"

using namespace vexil::sensor;

TEST(StudyAdapter, NumbersComeFromTheHeaderOr36WhenUnset)
{
    BasicStudy s;
    // Some values are converted on the way out: 1500 ms reads as 1.5 under id 102, a 0.1 mm pixel
    // as 100 under 113, and mask "11011" as 27 under 1007.
    s.kV.set(66);
    s.totalExptimeMs.set(1500);
    s.pixelMm.set(0.1);
    s.patientSize.set(0);
    s.segMaskX.set(SegmentMask("11011"));
    s.prog.set(1500);
    s.mag.value = 4; // values reported whether set or not
    const StudyAdapter a(&s);
    struct Case {
        int id;
        short rc;
        double out;
    } cases[] = {
        {100, VEXIL_OK, 66},  {101, VEXIL_VALUE_NOT_AVAILABLE, 0},   {102, VEXIL_OK, 1.5},
        {106, VEXIL_OK, 4},   {107, VEXIL_VALUE_NOT_AVAILABLE, 0},   {108, VEXIL_OK, 0},
        {113, VEXIL_OK, 100}, {508, VEXIL_VALUE_NOT_AVAILABLE, 0},   {1000, VEXIL_OK, 1500},
        {1003, VEXIL_OK, 1},  {1004, VEXIL_OK, 0},                    {1006, VEXIL_OK, 1},
        {1007, VEXIL_OK, 27}, {1008, VEXIL_OK, 0},                    {1010, VEXIL_OK, 0},
        {703, VEXIL_VALUE_NOT_AVAILABLE, 0},  {1100, VEXIL_VALUE_NOT_AVAILABLE, 0},
        {1119, VEXIL_VALUE_NOT_AVAILABLE, 0}, {-5, VEXIL_VALUE_NOT_AVAILABLE, 0},
    };
    for (const Case& c : cases) {
        // The odd start value proves that a failed query sets the output to 0.
        double out = -99;
        EXPECT_EQ(a.getDouble(c.id, out), c.rc) << c.id;
        EXPECT_DOUBLE_EQ(out, c.out) << c.id;
    }

    double out = -1;
    // Changed after the adapter was built, yet the same adapter sees it, so it reads the study at
    // each call and the study must outlive it. Id 1006 gave 1 for size 0 and gives 0 for size 2.
    s.patientSize.set(2);
    EXPECT_EQ(a.getDouble(1006, out), VEXIL_OK);
    EXPECT_DOUBLE_EQ(out, 0.0);
    s.patientSize.reset();
    EXPECT_EQ(a.getDouble(1006, out), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_DOUBLE_EQ(out, 0.0);
    EXPECT_EQ(StudyAdapter(nullptr).getDouble(100, out), VEXIL_VALUE_NOT_AVAILABLE);
}

TEST(StudyAdapter, TextsAreCopiedWithinTheCapacity)
{
    BasicStudy s;
    s.namePatient.set(L"Abcde");
    s.nameProgMain.set(L"PAN");
    const StudyAdapter a(&s);
    wchar_t buf[8];
    // Capacity counts the terminating null: "Abcde" needs 6. With 5 the buffer gets "Abcd", cut
    // but still terminated, along with the error code.
    struct Case {
        int id;
        wchar_t* buffer;
        int capacity;
        short rc;
        const wchar_t* text;
    } cases[] = {
        {400, buf, 3, VEXIL_BUFFER_TOO_SMALL_STRINGDATA, L"Ab"},
        {400, buf, 5, VEXIL_BUFFER_TOO_SMALL_STRINGDATA, L"Abcd"},
        {400, buf, 6, VEXIL_OK, L"Abcde"},
        {1001, buf, 8, VEXIL_OK, L"PAN"},
        {402, buf, 8, VEXIL_VALUE_NOT_AVAILABLE, nullptr}, // empty
        {1002, buf, 8, VEXIL_VALUE_NOT_AVAILABLE, nullptr},
        {401, buf, 8, VEXIL_VALUE_NOT_AVAILABLE, nullptr},
        // Queries never raise: a buffer that takes nothing is too small.
        {400, nullptr, 8, VEXIL_BUFFER_TOO_SMALL_STRINGDATA, nullptr},
        {400, buf, 0, VEXIL_BUFFER_TOO_SMALL_STRINGDATA, nullptr},
        {400, buf, -4, VEXIL_BUFFER_TOO_SMALL_STRINGDATA, nullptr},
    };
    for (const Case& c : cases) {
        // Refilling with '#' before each row reveals whether a call wrote anything; rows without a
        // text expect the first character to survive.
        std::wmemset(buf, L'#', 8);
        EXPECT_EQ(a.getString(c.id, c.buffer, c.capacity), c.rc) << c.id << " cap " << c.capacity;
        if (c.text)
            EXPECT_EQ(std::wstring(buf), c.text) << c.id << " cap " << c.capacity;
        else
            EXPECT_EQ(buf[0], L'#') << "untouched: " << c.id;
    }
    EXPECT_EQ(StudyAdapter(nullptr).getString(400, buf, 8), VEXIL_VALUE_NOT_AVAILABLE);
}
