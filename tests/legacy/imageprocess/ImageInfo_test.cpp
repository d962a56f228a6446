/*
 * Checks how a capture's metadata text turns into the fields of an ImageInfo record. The
 * round-trip tests build a capture from key/value pairs, and the fixture writes it scrambled,
 * restores it, loads it as the process-wide configuration and has the record fill itself from
 * there. The expectations then cover defaults, limits, truncation and fallbacks key by key. The
 * last test skips the capture and calls the static field helpers directly on a temporary file and
 * a small hand-written configuration.
 */
#include "legacy/imageprocess/ImageInfo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/vexiliniClass.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "support/LogCapture.h"
#include "support/StoredCapture.h"

using namespace vexil;

namespace {

class CaptureRecordTest : public vexil::test::EnvTempDirTest {
protected:
    // Unscrambles the capture's metadata, installs it as the configuration and reads the record.
    ImageInfo readBack(const vexil::test::StoredCapture& cap)
    {
        // The order matters: the file is restored in place, compared with the plain text and only
        // then loaded, because readParams takes no path and reads whatever configuration is
        // current.
        const std::string meta = cap.writeMetadata(file("cap.Tif"));
        EXPECT_EQ(ImageProcess::metadatafileAlter(meta.c_str(), -1), 0);
        EXPECT_EQ(vexil::test::readFile(meta), cap.text());
        VexilIni::load(meta.c_str());
        ImageInfo info;
        info.readParams();
        return info;
    }
};

TEST_F(CaptureRecordTest, ReadsTheDriversFileWithItsRulesPerKey)
{
    // Must exist before readBack, since the messages checked at the end are logged while the
    // record is read.
    vexil::test::LogCapture log(dir());
    vexil::test::StoredCapture cap(dir(), "cap");
    cap.param("program", 5200)
        .param("device", 1)
        .param("m_binning", 2)
        .param("raw_width", 8000)
        .param("m_raw_width", 1) // the drivers' own key: not what the record reads
        .param("slices_x[0]", 120)
        .param("slices_x[1]", 860)
        .param("dest_slices_index[0]", 1)
        .param("m_D", 12.5)
        .param("m_kVs[1]", 85.5)
        .param("m_kVs[2]", 1200.0)
        .param("m_slice_angle[0]", 45)
        .param("m_slice_angle[1]", -1000)
        .param("m_slice_pos_x[0]", 12.75)
        .param("m_exptimes[3]", 400)
        .param("m_szZyrexSerialNumber", "ABCDEFGHIJKLM")
        .param("devSwVersion", "1.2.3.4.5.6.7.8.9")
        .param("m_PatientName", "Ren\xe9 \xd8")
        .param("m_deviceBurnLetter[0]", "LAX") // Kestra keys: ignored for other units
        .rects("xrayRois", {imgt::Rect(10, 0, 100, 50), imgt::Rect(5, 5, 0, 10), imgt::Rect(1, 1, 1, 1)})
        .string("dtypMessage", "DTYP 15");
    const ImageInfo info = readBack(cap);

    EXPECT_EQ(info.program, 5200);
    // Both width fields come from the raw_width key, so the 1 stored under m_raw_width shows up in
    // neither.
    EXPECT_EQ(info.m_raw_width, 8000);
    EXPECT_EQ(info.raw_width, 8000);
    EXPECT_EQ(info.slices_x, (std::vector<int32_t>{120, 860}));
    EXPECT_EQ(info.dest_slices_index, (std::vector<int32_t>{1}));
    // The fraction is dropped: 12.5 in the file reads as 12.0, while m_kVs keeps its 85.5.
    EXPECT_EQ(info.m_D, 12.0);
    EXPECT_DOUBLE_EQ(info.m_kVs[1], 85.5);
    // 1200.0 is not accepted and leaves the same 0.0 as the absent element 0; the slice angle of
    // -1000 likewise ends as 0.
    EXPECT_EQ(info.m_kVs[2], 0.0);
    EXPECT_EQ(info.m_kVs[0], 0.0);
    EXPECT_EQ(info.m_slice_angle[0], 45);
    EXPECT_EQ(info.m_slice_angle[1], 0);
    EXPECT_FLOAT_EQ(info.m_slice_pos_x[0], 12.75f);
    EXPECT_EQ(info.m_slice_pos_x[1], 0.0f);
    EXPECT_EQ(info.m_exptimes[3], 400);
    EXPECT_EQ(info.m_layermm[0], -1.0f); // stored even when missing
    // Thirteen letters were written and twelve are kept; the version below is cut to fifteen
    // characters in the same way.
    EXPECT_EQ(info.m_szZyrexSerialNumber, "ABCDEFGHIJKL");
    EXPECT_EQ(info.devSwVersion, "1.2.3.4.5.6.7.8");
    // Each byte becomes the wide character of the same value, so 0xE9 and 0xD8 survive unchanged.
    EXPECT_EQ(info.m_PatientName, (std::wstring{L'R', L'e', L'n', 0xE9, L' ', 0xD8}));
    EXPECT_EQ(info.m_deviceBurnLetter[0], "");
    // Of the three rectangles written, the one of zero width and the one of 1 x 1 are dropped.
    ASSERT_EQ(info.xrayRois.size(), 1u);
    EXPECT_EQ(info.xrayRois[0].toStr(), imgt::Rect(10, 0, 100, 50).toStr());

    // Missing keys.
    EXPECT_EQ(info.cephRealOrientation, -1);
    EXPECT_EQ(info.jawsize, -32767);
    EXPECT_EQ(info.deviceTypeID, UINT64_MAX);
    EXPECT_EQ(info.m_div, 1.0);
    EXPECT_EQ(info.m_sensitivity, -1.0);
    EXPECT_EQ(info.m_tomotype, '0');
    EXPECT_EQ(info.pszDevice, "ZYREX2_T");
    EXPECT_TRUE(log.contains("Could not read section from metadata, using prog instead."));
    EXPECT_EQ(log.count("Old metadata format detected."), 1); // the centre regions only
}

TEST_F(CaptureRecordTest, OldFilesTakeTheirRegionsFromTheRoiAndBorders)
{
    vexil::test::StoredCapture cap(dir(), "cap");
    cap.param("pszDevice", "ZYREX2_P")
        .param("start_point.x", 40)
        .param("start_point.y", 2)
        .param("roi_size.cx", 300)
        .param("roi_size.cy", 200)
        .param("left", 50)
        .param("right", 20) // a damaged file: no negative width
        .param("top", 10)
        .param("bottom", 90);
    const ImageInfo info = readBack(cap);
    EXPECT_EQ(info.pszDevice, "ZYREX2_P");
    ASSERT_EQ(info.xrayRois.size(), 1u);
    EXPECT_EQ(info.xrayRois[0].toStr(), imgt::Rect(40, 2, 300, 200).toStr());
    // Width is right minus left, 20 - 50 = -30, held at 0; height is 90 - 10 = 80.
    ASSERT_EQ(info.centerRois.size(), 1u);
    EXPECT_EQ(info.centerRois[0].toStr(), imgt::Rect(50, 10, 0, 80).toStr());
}

TEST_F(CaptureRecordTest, KestraCapturesCarryTheirLetters)
{
    vexil::test::StoredCapture cap(dir(), "cap");
    cap.param("device", 2)
        .param("m_deviceBurnLetter[0]", "LAXY")
        .param("m_deviceBurnLetter[1]", "R")
        .param("m_deviceBurnLetterX[1]", 50)
        .param("m_tmjangle_left[3]", -12);
    const ImageInfo info = readBack(cap);
    // Three characters are kept of "LAXY". The letters are read here because device is 2; with
    // device 1 the same key leaves the field empty.
    EXPECT_EQ(info.m_deviceBurnLetter[0], "LAX");
    EXPECT_EQ(info.m_deviceBurnLetter[1], "R");
    EXPECT_EQ(info.m_deviceBurnLetter[2], "");
    EXPECT_EQ(info.m_deviceBurnLetterX[1], 50);
    EXPECT_EQ(info.m_tmjangle_left[3], -12);
}

TEST_F(CaptureRecordTest, KeysThatDoNotFitTheirBuffersAreNeitherWrittenNorRead)
{
    vexil::test::LogCapture log(dir());
    const std::string longKey(60, 'k');
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ImageInfo::writeIntField(f, longKey.c_str(), "x", 1);
    ImageInfo::writeIntField(f, "roi", "w", 7);
    // The position equals the eight bytes of the second field alone, which proves that the
    // overlong key wrote nothing, not even a truncated name.
    EXPECT_EQ(std::ftell(f), static_cast<long>(std::string("roi.w=7\n").size()));
    std::fclose(f);
    EXPECT_TRUE(log.contains("Field name too long"));

    // All four parts of the rectangle are present, so only the key's length can make the result
    // empty.
    loadVexilIni("[PARAMS]\n" + longKey + "[0].x=1\n" + longKey + "[0].y=1\n" + longKey + "[0].w=1\n" + longKey +
                 "[0].h=1\n");
    EXPECT_TRUE(ImageInfo::readRectArray(longKey.c_str(), 4).empty());

    // Filled with 'x' so that a missing terminator would show: the limit of 3 counts characters
    // only, and the fourth byte must receive the zero.
    char out[4] = {'x', 'x', 'x', 'x'};
    loadVexilIni("[PARAMS]\nname=abcdef\n");
    ImageInfo::readStringValue("name", "", out, 3);
    EXPECT_STREQ(out, "abc");
}

} // namespace
