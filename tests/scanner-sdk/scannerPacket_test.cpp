/*
 * Pins the byte layouts that the packet builders write and the values that the parsers derive from
 * sizes, part numbers and pixel data, using local buffers and no connection. The builders fill a
 * buffer, and the tests read single fields back from it. GetInt32 counts in 32-bit words while
 * GetAt takes a byte offset, so word 127 is bytes 508 to 511. Building an upload block also leaves
 * its checksum in the shared UploadedCheckSum.
 */
#include "scanner-sdk/scannerPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(ScannerPacket, TagsAreThreeLettersAndAZero)
{
    // Stored little-endian, 0x00466F53 is the bytes 53 6F 46 00, which read as SoF and a NUL.
    EXPECT_EQ(TAG_SoF, 0x00466F53);
    unsigned char p[PACKET_SIZE];
    BuildRequest(p, KIND_IMAGE, 7, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 4), std::string("SoF\0", 4));
    EXPECT_EQ(GetInt32(p, 2), 512);
    EXPECT_EQ(GetAt<int32_t>(p, 420), 7);
    EXPECT_EQ(GetInt32(p, 126), KIND_IMAGE);
    EXPECT_EQ(GetInt32(p, 127), 0);
    // Reuses the request's buffer, so word 2 must change from 512 to 1.
    BuildSetRegister(p, REG_SAFE_SCAN, 1);
    EXPECT_EQ(GetInt32(p, 0), TAG_SeT);
    EXPECT_EQ(GetInt32(p, 1), 263);
    EXPECT_EQ(GetInt32(p, 2), 1);
    EXPECT_EQ(GetInt32(p, 3), 0);
}

TEST(ScannerPacket, UploadTotalsAndChecksum)
{
    // A 512-byte header plus the payload rounded up to whole 512-byte blocks: 513 bytes give 512 +
    // 1024 = 1536. An empty payload gives 0, without a header.
    EXPECT_EQ(UploadTotal(0), 0);
    EXPECT_EQ(UploadTotal(1), 1024);
    EXPECT_EQ(UploadTotal(512), 1024);
    EXPECT_EQ(UploadTotal(513), 1536);

    // The nonzero fill makes padding that was never cleared visible.
    std::vector<unsigned char> buf(4096, 0xEE);
    const unsigned char payload = 0x5A;
    ASSERT_EQ(BuildUploadBlock(buf.data(), buf.size(), KIND_CALIBRATION, &payload, 1), 1024);
    EXPECT_EQ(buf[513], 0); // zero fill after the payload
    const int32_t sum = CheckSumSendingBuffer(1024, buf.data());
    // The sum runs over 32-bit words, and the lone payload byte with its zero fill counts as 0x5A.
    // The checksum word and the date at byte 16 add nothing to it. Unsigned arithmetic lets the
    // sum wrap without signed overflow.
    const uint32_t expect = uint32_t(TAG_CDb) + uint32_t(KIND_CALIBRATION) + 1u + 0x5Au;
    EXPECT_EQ(uint32_t(sum), expect);
    EXPECT_EQ(GetInt32(buf.data(), 3), sum);
    EXPECT_EQ(UploadedCheckSum.load(), sum);
    // The day count of today, roughly.
    EXPECT_GT(GetAt<double>(buf.data(), 16), 45000.0);

    EXPECT_EQ(BuildUploadBlock(buf.data(), buf.size(), KIND_CALIBRATION, &payload, 0), 0);
    EXPECT_EQ(BuildUploadBlock(buf.data(), 1000, KIND_CALIBRATION, &payload, 1), -1); // too small a buffer
}

TEST(ScannerPacket, ImageLinesFromAnnouncedSize)
{
    // A line is 3328 pixels of 2 bytes, 6656 bytes: 2575872 / 6656 = 387. An extra 512 bytes are
    // reported as header 2, and one stray byte makes the size unknown.
    struct Case {
        int64_t size;
        bool known;
        int lines, header;
        const char* log;
    } cases[] = {
        {2575872, true, 387, 0, nullptr},      {2576384, true, 387, 2, nullptr},
        {4472832, true, 672, 0, "hd0 height"}, {14749696 + 512, true, 2216, 2, "hd4 height"},
        {9411584, true, 1414, 0, "hd4c/4 height"}, {2575873, false, 0, 0, nullptr},
        {0, false, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        int lines = 0, header = 0;
        const char* log = nullptr;
        EXPECT_EQ(ImageLinesFromSize(c.size, lines, header, log), c.known) << c.size;
        if (!c.known)
            continue;
        EXPECT_EQ(lines, c.lines) << c.size;
        EXPECT_EQ(header, c.header) << c.size;
        EXPECT_STREQ(log ? log : "", c.log ? c.log : "") << c.size;
    }
}

TEST(ScannerPacket, IdentityText)
{
    // The (10) part skips the two letters, so CK01-13HE00 gives CK011300. The date part stays six
    // characters long: after 1805, day 5 gives 05 and day 1234 only 12.
    struct Case {
        const char* pn;
        int day;
        bool udi;
        const char* text;
    } cases[] = {
        {"CK11-130400-000000", 5, false, "CK11-130400-000000"},
        {"CK01-13HE00-ABCDEF", 5, true, "(01)07531902860016(11)180505(10)CK011300(21)ABCDEF"},
        {"CK11-13HE00-ABCDEF", 1234, true, "(01)07531902860214(11)180512(10)CK111300(21)ABCDEF"},
        {"CK41-13MO00-ABCDEF", 99, true, "(01)07531902860412(11)220099(10)CK411300(21)ABCDEF"},
        {"CK77-13ZZ00-ABCDEF", 100000, true, "(01)0753190286****(11)100000(10)CK771300(21)ABCDEF"},
    };
    for (const auto& c : cases) {
        // The longest text has 18 + 10 + 12 + 10 = 50 characters, plus the NUL.
        char out[51];
        std::memset(out, 'q', sizeof out);
        EXPECT_EQ(GetPN_UDI(out, c.pn, c.day), c.udi) << c.pn;
        EXPECT_STREQ(out, c.text) << c.pn;
    }
    // A 20-byte field without its NUL stays inside the field.
    char pn[20];
    std::memset(pn, 'A', sizeof pn);
    char out[51];
    EXPECT_FALSE(GetPN_UDI(out, pn, 1));
    EXPECT_EQ(std::strlen(out), 20u);
}

TEST(ScannerPacket, RawTagAtTheEndOfThePixels)
{
    std::vector<uint16_t> px(3328 * 2, 0);
    EXPECT_FALSE(GetRawTag(nullptr, px.data(), 3328, 2));
    RAW_TAG tag;
    std::memset(&tag, 'z', sizeof tag);
    EXPECT_FALSE(GetRawTag(&tag, px.data(), 3328, 2));
    EXPECT_EQ(tag.signature[0], 'z'); // unchanged

    // The tag takes the last 56 bytes, which are 28 pixels.
    char* end = reinterpret_cast<char*>(px.data()) + px.size() * 2 - 56;
    std::memcpy(end, "QNTRCK11-130400-000000", 22);
    ASSERT_TRUE(GetRawTag(&tag, px.data(), 3328, 2));
    EXPECT_TRUE(IsValidTag(&tag));
    EXPECT_STREQ(tag.text, "CK11-130400-000000");

    // Finding a tag and validating it are separate: the underscore fails only IsValidTag.
    std::memcpy(end, "QNTRCK11_130400-000000", 22);
    ASSERT_TRUE(GetRawTag(&tag, px.data(), 3328, 2));
    EXPECT_FALSE(IsValidTag(&tag));
    std::memcpy(end, "XXXX010753190286001611", 22);
    ASSERT_TRUE(GetRawTag(&tag, px.data(), 3328, 2));
    EXPECT_TRUE(IsValidTag(&tag));
    // 3 x 5 pixels are only 30 bytes.
    EXPECT_FALSE(GetRawTag(&tag, px.data(), 3, 5)); // fewer than 56 bytes
}

TEST(ScannerPacket, UdpFilterAndPatientFields)
{
    unsigned char p[PACKET_SIZE];
    BuildUdpPacket(p, TAG_RsS, -1);
    EXPECT_EQ(GetAt<int64_t>(p, 4), -1);
    EXPECT_TRUE(UdpFilterAccepted(p));
    SetUdpFilter(p);
    EXPECT_EQ(GetInt32(p, 127), 1307);
    EXPECT_TRUE(UdpFilterAccepted(p));
    // A filter word that is already set survives SetUdpFilter, so 1309 stays and is refused.
    SetInt32(p, 127, 1309);
    SetUdpFilter(p);
    EXPECT_EQ(GetInt32(p, 127), 1309);
    EXPECT_FALSE(UdpFilterAccepted(p));

    const std::string longId(80, 'p');
    BuildPatientSwitch(p, longId.c_str(), "HOSTNAME-LONGER");
    EXPECT_EQ(GetInt32(p, 0), TAG_SwS);
    // Both texts are cut to their fields, 64 and 12 bytes, with no NUL inside. The host name ends
    // at byte 467, so the zero at 468 shows that nothing spilled over.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p) + 356, 64), std::string(64, 'p'));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p) + 456, 12), "HOSTNAME-LON");
    EXPECT_EQ(GetAt<int32_t>(p, 468), 0);
}

} // namespace
