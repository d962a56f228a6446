/*
 * Maps a program number, a segment mask and a slice index to a marker letter, and checks which
 * combinations raise instead. Both tests go through markerOf, which sets up a fresh selector per
 * case; errorOf wraps it and turns the exception into text. Depending on program and mask, an
 * index past the lettered slices gives a blank or raises.
 */
#include "sensor/hovland/markerSelectorHovs.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>

#include "core/VhException.h"

using testing::HasSubstr;
using vexil::sensor::SegmentMask;
using vexil::sensor::hovland::MarkerSelectorHovs;

namespace {

// The mask is set before the letter is asked for; exceptions pass through to the caller.
std::string markerOf(int program, const char* mask, std::size_t slice)
{
    MarkerSelectorHovs m(program);
    m.setMask(SegmentMask(mask));
    return m.getMarker(slice);
}

// Only VhException becomes text; a call that succeeds returns a placeholder matching none of the
// expected messages, so the case fails.
std::string errorOf(int program, const char* mask, std::size_t slice)
{
    try {
        markerOf(program, mask, slice);
    } catch (const vexil::VhException& e) {
        return e.what();
    }
    return "<no error>";
}

} // namespace

TEST(MarkerSelectorHovs, LettersByProgramFamilyAndMask)
{
    struct Case {
        int program;
        const char* mask;
        std::size_t slice;
        const char* marker;
    } cases[] = {
        {1500, "11011", 0, "L"}, {1500, "11000", 0, "R"}, {1500, "11111", 0, "L"}, {1500, "01100", 0, "L"},
        {3999, "11000", 7, "R"}, {4100, "11000", 0, "R"}, {4100, "10000", 0, "L"}, {4999, "11", 0, "R"},
        {5000, "00000", 0, "L"}, {5000, "00000", 1, "L"}, {5000, "00000", 2, "R"}, {5000, "00000", 3, " "},
        {5050, "00001", 1, "L"}, {5050, "00001", 2, " "}, {5050, "10000", 1, "R"}, {5099, "10001", 0, "L"},
        {5099, "10001", 1, " "}, {5200, "00000", 0, "L"}, {5200, "00000", 1, "R"}, {5200, "00000", 2, "L"},
        {5200, "00000", 3, "R"}, {5200, "01111", 9, "L"}, {5300, "11110", 0, "R"}, {6111, "", 0, "L"},
        {6211, "", 0, "L"},      {6311, "", 0, "P"},      {6411, "", 0, "A"},      {6511, "", 0, "P"},
        {6611, "", 0, "A"},
    };
    // Program 5050 with mask 00001 gives L for slice 1 and a space for slice 2, while 5200 with
    // 00000 alternates L and R over slices 0 to 3.
    for (const Case& c : cases)
        EXPECT_EQ(markerOf(c.program, c.mask, c.slice), c.marker)
            << c.program << " " << c.mask << " slice " << c.slice;
}

// Slice 4 of program 5200 raises where slice 3 still had a letter. Program 5100 reads mask
// position 4, so three segments (0 to 2) are too few.
TEST(MarkerSelectorHovs, RaisesWithoutALetterOrAMask)
{
    struct Case {
        int program;
        const char* mask;
        std::size_t slice;
        const char* error;
    } cases[] = {
        {5200, "00000", 4, "Unable to determine Marker for program: 5200"},
        {5200, "10001", 0, "Unable to determine Marker for program: 5200"},
        {5200, "10001", 1, "Unable to determine Marker for program: 5200"},
        {6700, "", 0, "Unable to determine Marker for program: 6700"},
        {7000, "00000", 0, "Unable to determine Marker for program: 7000"},
        {0, "00000", 0, "Unable to determine Marker for program: 0"},
        // A mask that was never set.
        {1500, "", 0, "Mask is empty"},
        {4100, "", 0, "Too big index: 0, size: 0."},
        {5000, "", 0, "Too big index: 0, size: 0."},
        {5100, "000", 0, "Too big index: 4, size: 3."},
    };
    for (const Case& c : cases)
        EXPECT_THAT(errorOf(c.program, c.mask, c.slice), HasSubstr(c.error)) << c.program << " " << c.mask;
}
