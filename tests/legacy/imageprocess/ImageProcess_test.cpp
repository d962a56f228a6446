/*
 * Checks how ImageProcess rewrites, copies and reads stored capture files, and how it answers
 * numeric and text queries about a capture. The file tests write known bytes into a temporary
 * directory, run one operation and compare what is on disk or in memory afterwards. The query
 * tests fill an ImageInfo record, attach it to an ImageProcess and ask for values by id. Both give
 * output variables a recognisable start value where it matters, so that a failed call can be seen
 * to clear them or leave them alone.
 */
#include "legacy/imageprocess/ImageProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/errcodes.h"
#include "legacy/imageprocess/ImageInfo.h"
#include "support/LogCapture.h"
#include "support/StoredCapture.h"

using namespace vexil;
using vexil::test::readFile;
using vexil::test::writeFile;

namespace {

class StoredFilesTest : public vexil::test::EnvTempDirTest {};

TEST_F(StoredFilesTest, ScramblerShiftsEveryByteAndBack)
{
    vexil::test::LogCapture log(dir());
    const std::string path = file("meta.txt");
    writeFile(path, std::string("\xFF\x41", 2));
    EXPECT_EQ(ImageProcess::metadatafileAlter(path.c_str(), +1), 0);
    // The length is given because a literal that starts with a NUL byte would otherwise end there.
    // Bytes wrap at 256: 0xFF + 1 is 0x00, and the shift by -1 brings 0xFF back.
    EXPECT_EQ(readFile(path), std::string("\x00\x42", 2));
    EXPECT_EQ(ImageProcess::metadatafileAlter(path.c_str(), -1), 0);
    EXPECT_EQ(readFile(path), std::string("\xFF\x41", 2));

    EXPECT_EQ(ImageProcess::metadatafileAlter(file("missing.txt").c_str(), -1), -1);
    EXPECT_TRUE(log.contains("Can't open file to read: \"" + file("missing.txt") + "\"."));

    writeFile(file("empty.txt"), "");
    EXPECT_EQ(ImageProcess::metadatafileAlter(file("empty.txt").c_str(), +1), 0);
    EXPECT_TRUE(log.contains("filesize was 0"));
    EXPECT_EQ(readFile(file("empty.txt")), "");
    // No temporary left beside the files.
    for (const auto& e : std::filesystem::directory_iterator(dir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(StoredFilesTest, ByteWiseVariantsAndCopy)
{
    const std::string path = file("meta.txt");
    writeFile(path, "a=1 \nb=22\n");
    ASSERT_EQ(ImageProcess::metadataEncrypt(path.c_str()), 0);
    // Each byte is raised by one, so the line feed 0x0A becomes 0x0B. The literal is split because
    // the c that follows would be read as another hex digit of the escape.
    EXPECT_EQ(readFile(path), "b>2!\x0B" "c>33\x0B");
    ASSERT_EQ(ImageProcess::copyFile(path.c_str(), file("copy.txt").c_str()), 0);
    EXPECT_EQ(readFile(file("copy.txt")), readFile(path));
    // The byte before each line feed becomes a space.
    ASSERT_EQ(ImageProcess::metadataDecrypt(path.c_str()), 0);
    // The round trip loses the second 2 of b=22, while the first line already ended in a space and
    // returns unchanged.
    EXPECT_EQ(readFile(path), "a=1 \nb=2 \n");

    EXPECT_EQ(ImageProcess::metadataEncrypt(file("none").c_str()), -1);
    EXPECT_EQ(ImageProcess::metadataDecrypt(file("none").c_str()), -1);
    EXPECT_EQ(ImageProcess::copyFile(file("none").c_str(), file("copy.txt").c_str()), -1);
    EXPECT_EQ(ImageProcess::copyFile(path.c_str(), file("no/such/dir").c_str()), -2);
}

TEST_F(StoredFilesTest, RawReaderTakesThirtyTwoBitValuesAndChecksTheSize)
{
    vexil::test::LogCapture log(dir());
    const std::vector<uint32_t> values = {0, 1, 65535, 65536, 0x7FFFFFFF, 0x80001234u};
    vexil::test::StoredCapture cap(dir(), "layer");
    const std::string raw = cap.writeRaw(values, 8);
    ImageProcess ip;
    BITMAPINFOHEADER hdr;
    IpInitBmInfoHdr(&hdr);
    unsigned short* px = nullptr;
    short status = 0;
    short code = 0;
    ASSERT_TRUE(ip.readHovlandRawImage(raw.c_str(), &px, 2, 3, &hdr, &status, &code));
    // On success the caller owns the buffer, an array to be released with delete[].
    std::unique_ptr<unsigned short[]> owned(px);
    // 65536 and 0x7FFFFFFF are clamped to 65535, but 0x80001234, with its top bit set, is not: it
    // keeps its low 16 bits, 0x1234.
    EXPECT_EQ(std::vector<unsigned short>(px, px + 6), (std::vector<unsigned short>{0, 1, 65535, 65535, 65535, 0x1234}));
    EXPECT_EQ(hdr.biBitCount, 16);
    EXPECT_EQ(hdr.biWidth, 3);
    EXPECT_EQ(hdr.biHeight, 2);

    // One byte short, no size, no file.
    writeFile(raw, readFile(raw).substr(0, 6 * 4 - 1));
    // Six values need 24 bytes and the file now has 23. The sizes -2 and -3 multiply to a positive
    // 6, so a check of the product alone would let them through. Only the missing file changes
    // status, to 99.
    const struct {
        std::string path;
        int h, w;
        short status;
    } bad[] = {{raw, 2, 3, 0}, {raw, 0, 3, 0}, {raw, -2, -3, 0}, {file("none.raw"), 2, 3, 99}};
    for (const auto& c : bad) {
        status = 0;
        code = 0;
        // A non-null start value, so the nullptr expected below shows that a failed read clears
        // the pointer.
        px = reinterpret_cast<unsigned short*>(&code);
        EXPECT_FALSE(ip.readHovlandRawImage(c.path.c_str(), &px, c.h, c.w, &hdr, &status, &code)) << c.h;
        EXPECT_EQ(code, VEXIL_FILE_NOT_OPENED) << c.h;
        EXPECT_EQ(status, c.status) << c.h;
        EXPECT_EQ(px, nullptr);
    }
    EXPECT_TRUE(log.contains("readHovlandRawImage: Image file size too small, metadata says h=2 and w=3"));
}

// ---- Parameter queries

struct Query {
    const char* name;
    void (*setup)(ImageInfo&);
    long id;
    short rc;
    double value; // expected when rc is 1
};

ImageInfo baseRecord()
{
    ImageInfo r;
    r.program = 1000;
    r.device = 1;
    // Marks the jaw size as missing: the case that changes nothing else expects id 1005 to have no
    // value.
    r.jawsize = -32767;
    return r;
}

TEST(ImageProcessQueries, NumericParameters)
{
    // The same id can depend on program and device: three slices_x entries count as 2 for program
    // 5200 on device 1, as 1 on device 2 and as 3 for program 7100. A left angle of 30 is reported
    // as 30 for 5100 but as 23 for 5500. The exposure 0.3 is (100 + 200) / 1000, without the third
    // time. UINT64_MAX is expected as 2 to the power of 64 because a double has 53 significant
    // bits and rounds it up.
    const Query cases[] = {
        {"kV", [](ImageInfo& r) { r.m_kV = 66; }, 100, 1, 66},
        {"kV unknown", [](ImageInfo& r) { r.m_kV = -1; }, 100, 36, 0},
        {"slices orvex 5200", [](ImageInfo& r) { r.program = 5200; r.slices_x = {1, 2, 3}; }, 1003, 1, 2},
        {"slices kestra", [](ImageInfo& r) { r.program = 5200; r.device = 2; r.slices_x = {1, 2, 3}; }, 1003, 1, 1},
        {"slices 7100", [](ImageInfo& r) { r.program = 7100; r.slices_x = {1, 2, 3}; }, 1003, 1, 3},
        {"tmj 5100", [](ImageInfo& r) { r.program = 5100; r.tmjangle_left = 30; }, 1107, 1, 30},
        {"tmj 5500", [](ImageInfo& r) { r.program = 5500; r.tmjangle_left = 30; }, 1107, 1, 23},
        {"tmj 5900", [](ImageInfo& r) { r.program = 5900; r.tmjangle_left = 30; }, 1107, 36, 0},
        {"tmj right slice 2", [](ImageInfo& r) { r.program = 5500; r.tmjangle_right = 30; r.slices_x = {1, 2, 3}; },
         1308, 1, 23},
        {"tmj slice 1 5900", [](ImageInfo& r) { r.program = 5900; r.tmjangle_left = 30; r.slices_x = {1, 2}; }, 1207,
         1, 30},
        {"tmj slice 1 uncounted", [](ImageInfo& r) { r.program = 5900; r.tmjangle_left = 30; r.slices_x = {1}; },
         1207, 36, 0},
        {"clip low without high", [](ImageInfo& r) { r.m_clip_level_low_used = 5; }, 503, 36, 0},
        {"clip low with high", [](ImageInfo& r) { r.m_clip_level_low_used = 5; r.m_clip_level_high_used = 9; }, 503,
         1, 5},
        {"504", [](ImageInfo& r) { r.m_clip_level_high_used = 9; }, 504, 36, 0},
        {"device type unknown", [](ImageInfo& r) { r.deviceTypeID = UINT64_MAX; }, 109, 1, std::ldexp(1.0, 64)},
        {"exposure slices", [](ImageInfo& r) { r.program = 5100; r.slices_x = {1, 2, 3}; r.m_exptimes = {100, 200, 400}; },
         102, 1, 0.3},
        {"exposure kestra", [](ImageInfo& r) { r.program = 5100; r.device = 2; r.exptime = 1500; }, 102, 1, 1.5},
        {"jaw size missing", [](ImageInfo&) {}, 1005, 36, 0},
        {"jaw size kestra", [](ImageInfo& r) { r.device = 2; r.jawsize = 1; }, 1005, 1, 0},
        {"jaw size orvex", [](ImageInfo& r) { r.jawsize = 2; }, 1005, 1, 2},
        {"beam 2", [](ImageInfo& r) { r.m_bCalibrationOn = 2; r.m_noOfBeams = 2; r.m_beams[1] = 77; }, 50005, 1, 77},
        {"beam 3 absent", [](ImageInfo& r) { r.m_bCalibrationOn = 2; r.m_noOfBeams = 2; }, 50006, 36, 0},
        {"tomo type", [](ImageInfo& r) { r.program = 7200; r.m_tomotype = 'T'; }, 1009, 1, 'T'},
        {"tomo type pan", [](ImageInfo& r) { r.m_tomotype = 'T'; }, 1009, 36, 0},
        {"upper jaw", [](ImageInfo& r) { r.program = 7200; r.m_jaw_upperLower[0] = 2; }, 1119, 1, 1},
        {"jaw side 0", [](ImageInfo& r) { r.program = 7200; r.m_jaw_side[0] = 2; }, 1116, 1, 1},
        {"distance short list", [](ImageInfo& r) { r.program = 7100; r.slices_x = {1, 2}; }, 1217, 36, 0},
        {"item 5", [](ImageInfo& r) { r.program = 7200; }, 1105, 36, 0},
        {"unknown", [](ImageInfo&) {}, 4242, 36, 0},
    };
    for (const Query& c : cases) {
        ImageProcess ip;
        ip.info = std::make_unique<ImageInfo>(baseRecord());
        c.setup(*ip.info);
        // A start value that no case expects, so a failed query can be shown to leave the caller's
        // variable alone.
        double v = -123.0;
        EXPECT_EQ(ip.getD(c.id, &v), c.rc) << c.name;
        if (c.rc == VEXIL_OK)
            EXPECT_DOUBLE_EQ(v, c.value) << c.name;
        else
            EXPECT_EQ(v, -123.0) << c.name; // untouched
    }
    // Without an ImageInfo record the query reports a missing value.
    ImageProcess none;
    double v = 0;
    EXPECT_EQ(none.getD(108, &v), VEXIL_VALUE_NOT_AVAILABLE);
}

TEST(ImageProcessQueries, TextParametersFitOrStayUntouched)
{
    ImageProcess ip;
    ip.info = std::make_unique<ImageInfo>();
    ip.info->deviceTypeID = 12;
    ip.info->m_MainName = {L'J', 0xE9};

    wchar_t buf[64];
    std::fill(std::begin(buf), std::end(buf), L'#');
    // The size counts two bytes for each character, whatever wchar_t takes: 25 characters and the
    // terminator need 52, so 51 is refused.
    EXPECT_EQ(ip.getS(110, buf, 51), VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
    EXPECT_EQ(buf[0], L'#');
    EXPECT_EQ(ip.getS(400, buf, 64), VEXIL_VALUE_NOT_AVAILABLE); // no patient name
    EXPECT_EQ(ip.getS(111, buf, 64), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(ip.getS(9, buf, 64), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(buf[0], L'#');

    ASSERT_EQ(ip.getS(110, buf, 52), VEXIL_OK);
    EXPECT_EQ(std::wstring(buf), L"Lanvik Ethernet Interface");
    EXPECT_EQ(buf[26], L'#'); // nothing beyond the terminator
    ASSERT_EQ(ip.getS(1001, buf, 6), VEXIL_OK);
    EXPECT_EQ(std::wstring(buf), (std::wstring{L'J', 0xE9}));
    ASSERT_EQ(ip.getS(500, buf, 2), VEXIL_OK); // an empty serial is a value
    EXPECT_EQ(buf[0], L'\0');

    ip.info->deviceTypeID = 5;
    // Refused at 64 bytes, so the text for this type needs more than 32 characters including the
    // terminator.
    ASSERT_EQ(ip.getS(110, buf, 64), VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
    ip.info->deviceTypeID = 16;
    ASSERT_EQ(ip.getS(110, buf, 64), VEXIL_OK);
    EXPECT_EQ(std::wstring(buf), L"Orvex Ethernet Interface");
}

} // namespace
