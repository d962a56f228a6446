/*
 * Builds and reads the 512-byte scanner packets and turns a part number into identity text.
 * Requests start from a zeroed packet, whereas the greeting is written over an existing record. An
 * upload is sized by UploadTotal, assembled by BuildUploadBlock and then summed by
 * CheckSumSendingBuffer, which must come last because it reads the finished header and padded
 * payload.
 */
#include "scanner-sdk/scannerPacket.h"

#include "scanner-sdk/sdkResources.h"

#include <cstdio>
#include <ctime>

std::atomic<int32_t> UploadedCheckSum{0};

double LocalDayCount()
{
    // Local seconds = 2t - (t read as UTC broken-down time, converted back as local time).
    const time_t t = std::time(nullptr);
    struct tm utc {};
    gmtime_r(&t, &utc);
    // Lets mktime decide on daylight saving; gmtime_r leaves the flag at 0, which could shift the
    // result by an hour in summer.
    utc.tm_isdst = -1;
    const time_t asLocal = std::mktime(&utc);
    const int64_t local = 2 * int64_t(t) - int64_t(asLocal);
    // 2209161600 is 25569 days of 86400 seconds, from 1899-12-30 to 1970-01-01; local noon on
    // 1970-01-01 gives 25569.5.
    return double(local + 2209161600LL) / 86400.0;
}

void BuildRequest(unsigned char* p, int32_t kind, int32_t index, int32_t total)
{
    std::memset(p, 0, PACKET_SIZE);
    SetInt32(p, 0, TAG_SoF);
    SetAt<int32_t>(p, request::LENGTH, PACKET_SIZE);
    SetAt<int32_t>(p, request::INDEX, index);
    SetAt<int32_t>(p, request::KIND, kind);
    SetAt<int32_t>(p, request::TOTAL, total);
}

void BuildSetRegister(unsigned char* p, int32_t reg, int32_t value)
{
    std::memset(p, 0, PACKET_SIZE);
    SetInt32(p, 0, TAG_SeT);
    SetInt32(p, 1, reg);
    SetInt32(p, 2, value);
}

namespace {

// Clearing first removes the rest of a longer old text. A text that fills the width has no NUL
// after it.
void putText(unsigned char* p, int offset, int width, const char* text)
{
    std::memset(p + offset, 0, size_t(width));
    if (text)
        std::memcpy(p + offset, text, strnlen(text, size_t(width)));
}

} // namespace

void BuildPatientSwitch(unsigned char* p, const char* patient, const char* computerName)
{
    std::memset(p, 0, PACKET_SIZE);
    SetInt32(p, 0, TAG_SwS);
    putText(p, sysinfo::PATIENT, sysinfo::PATIENT_LEN, patient);
    putText(p, sysinfo::COMPUTER_NAME, sysinfo::COMPUTER_NAME_LEN, computerName);
}

void MakeGreeting(unsigned char* r, const char* patient, const char* computerName)
{
    // The rest of the record survives, except fields sharing bytes with the texts: the name covers
    // 460 and 464, the patient covers 416.
    SetInt32(r, 0, TAG_SoF);
    SetInt32(r, 2, 0);
    SetInt32(r, 127, 0);
    SetAt<double>(r, sysinfo::DATE, LocalDayCount());
    putText(r, sysinfo::COMPUTER_NAME, sysinfo::COMPUTER_NAME_LEN, computerName);
    putText(r, sysinfo::PATIENT, sysinfo::PATIENT_LEN, patient);
}

void BuildUdpPacket(unsigned char* p, int32_t tag, int64_t plateTag)
{
    std::memset(p, 0, PACKET_SIZE);
    SetInt32(p, 0, tag);
    SetAt<int64_t>(p, 4, plateTag);
}

void SetUdpFilter(unsigned char* p)
{
    if (GetInt32(p, 127) == 0)
        SetInt32(p, 127, UDP_FILTER);
}

bool UdpFilterAccepted(const unsigned char* p)
{
    const int32_t f = GetInt32(p, 127);
    return f == 0 || f == UDP_FILTER;
}

TUdpKind ClassifyUdpDatagram(const unsigned char* data, int size)
{
    // Zero padding makes a datagram that ends before byte 508 read as filter 0, so it counts as
    // Short, not Filtered. A longer one is cut for the filter test and, if that passes, is also
    // Short.
    unsigned char p[PACKET_SIZE] = {};
    std::memcpy(p, data, size_t(size < 0 ? 0 : size > PACKET_SIZE ? PACKET_SIZE : size));
    if (!UdpFilterAccepted(p))
        return TUdpKind::Filtered;
    if (size != PACKET_SIZE)
        return TUdpKind::Short;
    const int32_t tag = GetInt32(p, 0);
    if (tag == TAG_SdS || tag == TAG_UpS || tag == TAG_RsS || tag == TAG_CDb)
        return TUdpKind::Session2;
    if (tag == TAG_QuS)
        return TUdpKind::Query;
    return TUdpKind::Unknown;
}

int64_t UploadTotal(int64_t length)
{
    if (length <= 0)
        return 0;
    // Rounds up, then adds the header packet: 1000 bytes give 1024 + 512 = 1536.
    return (length + PACKET_SIZE - 1) / PACKET_SIZE * PACKET_SIZE + PACKET_SIZE;
}

int64_t BuildUploadBlock(unsigned char* out, size_t outSize, int32_t kind, const void* payload, int32_t length)
{
    const int64_t total = UploadTotal(length);
    if (total == 0)
        return 0;
    if (!out || uint64_t(total) > outSize || !payload)
        return -1;
    std::memset(out, 0, PACKET_SIZE);
    SetInt32(out, 0, TAG_CDb);
    SetInt32(out, 1, kind);
    SetInt32(out, 2, length);
    SetAt<double>(out, 16, LocalDayCount());
    std::memcpy(out + PACKET_SIZE, payload, size_t(length));
    std::memset(out + PACKET_SIZE + length, 0, size_t(total - PACKET_SIZE - length));
    return total;
}

int32_t CheckSumSendingBuffer(int64_t total, unsigned char* buffer)
{
    // Unsigned addition wraps where signed overflow would be undefined. Header bytes 12 to 511,
    // the date among them, are left out; a total of 1024 adds the 128 integers at 512 to 1020.
    uint32_t sum = uint32_t(GetInt32(buffer, 0)) + uint32_t(GetInt32(buffer, 1)) + uint32_t(GetInt32(buffer, 2));
    for (int64_t off = PACKET_SIZE; off + 4 <= total; off += 4)
        sum += GetAt<uint32_t>(buffer, size_t(off));
    const int32_t checksum = static_cast<int32_t>(sum);
    SetInt32(buffer, 3, checksum);
    UploadedCheckSum = checksum;
    dbgLog("checksum %d", checksum);
    return checksum;
}

bool ImageLinesFromSize(int64_t size, int& lines, int& headerFlag, const char*& logText)
{
    static const struct {
        int lines;
        const char* log;
    } table[] = {{387, nullptr},         {419, nullptr},         {465, nullptr},
                 {528, nullptr},         {672, "hd0 height"},    {729, "hd1 height"},
                 {794, nullptr},         {815, "hd3 height"},    {930, "hd2 height"},
                 {1232, nullptr},        {1414, "hd4c/4 height"}, {2216, "hd4 height"}};
    for (const auto& e : table) {
        const int64_t bytes = int64_t(IMAGE_LINE_BYTES) * e.lines;
        // 387 lines match 2,575,872 bytes, or 2,576,384 with the header. Entries lie at least 21
        // lines apart, so the extra 512 bytes cannot reach the next one.
        if (size == bytes || size == bytes + PACKET_SIZE) {
            lines = e.lines;
            headerFlag = size == bytes ? 0 : 2;
            logText = e.log;
            return true;
        }
    }
    return false;
}

namespace {

int letterCode(char c)
{
    static const int codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 10, 11, 12, 12}; // A to N
    if (c >= 'A' && c <= 'N')
        return codes[c - 'A'];
    return 0; // O to T, and letters the table does not cover
}

// Two digits in place; values outside 0..99 keep their last two digits.
void put2(char* at, int v)
{
    v = v < 0 ? 0 : v % 100;
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
}

} // namespace

// Fills a fixed template by position: "CK11-13FM00-000123" with day 1507 becomes
// "(01)07531902860214(11)161215(10)CK111300(21)000123". An unlisted digit pair at 2 and 3 leaves
// its four asterisks, and a missing character becomes one.
void convertPN2UDI(char* out, const char* partNumber, int day)
{
    char pn[sysinfo::PART_NUMBER_LEN] = {};
    std::memcpy(pn, partNumber, strnlen(partNumber, sizeof pn));
    static const char tmpl[] = "(01)0753190286****(11)******(10)********(21)******";
    static_assert(sizeof tmpl == 51, "UDI template");
    std::memcpy(out, tmpl, sizeof tmpl);
    if (pn[2] == '0' && pn[3] == '1')
        std::memcpy(out + 14, "0016", 4);
    else if (pn[2] == '1' && pn[3] == '1')
        std::memcpy(out + 14, "0214", 4);
    else if (pn[2] == '4' && pn[3] == '1')
        std::memcpy(out + 14, "0412", 4);
    put2(out + 22, letterCode(pn[7]) + 10);
    put2(out + 24, letterCode(pn[8]));
    // From 100 on the last two digits are dropped, then put2 keeps two of the rest: 1507 gives 15,
    // 12345 gives 123 and then 23.
    put2(out + 26, day < 100 ? day : day / 100);
    const int from[] = {0, 1, 2, 3, 5, 6, 9, 10};
    for (int i = 0; i < 8; ++i)
        out[32 + i] = pn[from[i]] ? pn[from[i]] : '*';
    const int from2[] = {12, 13, 14, 15, 16, 17};
    for (int i = 0; i < 6; ++i)
        out[44 + i] = pn[from2[i]] ? pn[from2[i]] : '*';
    out[50] = '\0';
}

bool GetPN_UDI(char* out, const char* partNumber, int day)
{
    char pn[sysinfo::PART_NUMBER_LEN + 1] = {};
    std::memcpy(pn, partNumber, strnlen(partNumber, sysinfo::PART_NUMBER_LEN));
    // Compared unsigned, so bytes from 0x80 on take the UDI path. A text shorter than eight
    // characters has NUL here and is copied unchanged.
    if (static_cast<unsigned char>(pn[7]) < 'F') {
        std::memcpy(out, pn, sizeof pn); // at most 20 characters and the NUL
        return false;
    }
    convertPN2UDI(out, pn, day);
    return true;
}

// Accepts "QNTR" followed by a part number with hyphens at its offsets 4 and 11, or the digits
// without parentheses at byte 4, in which case the signature is not checked.
bool IsValidTag(const RAW_TAG* tag)
{
    if (!tag)
        return false;
    const char* b = reinterpret_cast<const char*>(tag);
    if (std::memcmp(b, "QNTR", 4) == 0 && std::memcmp(b + 4, "CK11", 4) == 0 && b[8] == '-' && b[15] == '-')
        return true;
    return std::memcmp(b + 4, "010753190286", 12) == 0;
}

bool IsSafeFolderName(const char* text)
{
    if (!text || !*text || std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0)
        return false;
    for (const char* c = text; *c; ++c)
        if (*c == '/' || static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F)
            return false;
    return true;
}

bool GetRawTag(RAW_TAG* tag, const uint16_t* pixels, int width, int height)
{
    if (!tag || !pixels || width <= 0 || height <= 0)
        return false;
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 2;
    if (bytes < sizeof(RAW_TAG))
        return false;
    const char* last = reinterpret_cast<const char*>(pixels) + (bytes - sizeof(RAW_TAG));
    // Looser than IsValidTag, since "QNTR" alone is enough here. The caller's tag is written only
    // on success.
    if (std::memcmp(last, "QNTR", 4) != 0 && std::memcmp(last + 4, "010753190286", 12) != 0)
        return false;
    std::memcpy(tag, last, sizeof(RAW_TAG));
    return true;
}
