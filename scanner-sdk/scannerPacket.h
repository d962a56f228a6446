#pragma once
// The scanner's 512-byte packets: tags, request and upload layouts, the system information
// record, image index entries, the raw-image tag and the scanner's identity text. Integers are
// little-endian; "int32 n" is the 32-bit integer at byte 4n.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr int PACKET_SIZE = 512;

constexpr int32_t MakeTag(char a, char b, char c)
{
    return int32_t(uint8_t(a)) | (int32_t(uint8_t(b)) << 8) | (int32_t(uint8_t(c)) << 16);
}

constexpr int32_t TAG_SoF = MakeTag('S', 'o', 'F');
constexpr int32_t TAG_SYS = MakeTag('S', 'Y', 'S');
constexpr int32_t TAG_RTR = MakeTag('R', 'T', 'R');
constexpr int32_t TAG_CDb = MakeTag('C', 'D', 'b');
constexpr int32_t TAG_SeT = MakeTag('S', 'e', 'T');
constexpr int32_t TAG_SwS = MakeTag('S', 'w', 'S');
constexpr int32_t TAG_SuS = MakeTag('S', 'u', 'S');
constexpr int32_t TAG_SoS = MakeTag('S', 'o', 'S');
constexpr int32_t TAG_QuS = MakeTag('Q', 'u', 'S');
constexpr int32_t TAG_RsS = MakeTag('R', 's', 'S');
constexpr int32_t TAG_UpS = MakeTag('U', 'p', 'S');
constexpr int32_t TAG_SdS = MakeTag('S', 'd', 'S');
constexpr int32_t TAG_CDR = MakeTag('C', 'D', 'R'); // reconnection probe

// Transfer kinds (int32 126 of requests and announcements).
constexpr int32_t KIND_SYSINFO = 0x300000;
constexpr int32_t KIND_CALIBRATION = 0x1000000;
constexpr int32_t KIND_SCRATCH = 0x10000000;
constexpr int32_t KIND_INDEX = 0x20000000;
constexpr int32_t KIND_THUMBS = 0x21000000;
constexpr int32_t KIND_IMAGE = 0x30000000;
constexpr int32_t KIND_CLEAR = -4; // delete the images stored in the scanner
constexpr int32_t KIND_LEAVE = -1; // the workstation leaves (USB)

// Scanner registers written with "SeT".
constexpr int32_t REG_RESET = 256;
constexpr int32_t REG_SLEEP = 257;
constexpr int32_t REG_WAKE = 258;
constexpr int32_t REG_BLOCKING = 260;
constexpr int32_t REG_SAFE_SCAN = 263;

constexpr int32_t UDP_FILTER = 1307;
constexpr int INDEX_ENTRIES = 100;
constexpr int INDEX_BYTES = 51200;
constexpr int IMAGE_WIDTH = 3328;
constexpr int IMAGE_LINE_BYTES = 2 * IMAGE_WIDTH;

// Field access by byte offset (no alignment or aliasing assumptions).
template <class T>
inline T GetAt(const void* p, size_t offset)
{
    T v;
    std::memcpy(&v, static_cast<const unsigned char*>(p) + offset, sizeof v);
    return v;
}
template <class T>
inline void SetAt(void* p, size_t offset, T v)
{
    std::memcpy(static_cast<unsigned char*>(p) + offset, &v, sizeof v);
}
inline int32_t GetInt32(const void* p, int n) { return GetAt<int32_t>(p, size_t(4 * n)); }
inline void SetInt32(void* p, int n, int32_t v) { SetAt<int32_t>(p, size_t(4 * n), v); }

// Offsets of the system information record TExSysInfo (scanner -> SDK, tag "SoF" or "SYS").
namespace sysinfo {
constexpr int TAG = 0;
constexpr int LENGTH = 8;
constexpr int MAC = 12;
constexpr int MODEL = 60;
constexpr int PART_NUMBER = 100; // 20 bytes
constexpr int PART_NUMBER_LEN = 20;
constexpr int HW_VERSION = 120;
constexpr int BOOT_VERSION = 124;
constexpr int APP_VERSION = 128;
constexpr int NICKNAME = 132; // up to byte 155
constexpr int NICKNAME_LEN = 24;
constexpr int PRODUCTION_DAY = 156;
constexpr int IP = 160;
constexpr int SUBNET = 164;
constexpr int GATEWAY = 168;
constexpr int RESOLUTION = 180;
constexpr int DHCP = 184;
constexpr int PMT_GAIN = 192;
constexpr int ADC_OFFSET = 204;
constexpr int PATIENT = 356; // 64 bytes
constexpr int PATIENT_LEN = 64;
constexpr int BLOCKING = 416;
constexpr int DATE = 424; // greeting: local day count
constexpr int LEFT_PEAK = 448;
constexpr int RIGHT_PEAK = 452;
constexpr int COMPUTER_NAME = 456; // 12 bytes
constexpr int COMPUTER_NAME_LEN = 12;
constexpr int CAL_CHECKSUM = 460;
constexpr int CAL_PRESENT = 464;
constexpr int LIST_VALUE = 468;
constexpr int STATE = 472;
constexpr int ROTATION = 476;
constexpr int TEMP_MAIN = 480;
constexpr int TEMP_FRONT = 484;
constexpr int PLATE_TAG = 488;
constexpr int PLATE_SIZE = 496;
constexpr int TEMP_LASER = 500;
constexpr int KIND = 504;
constexpr int SIZE = 508;
} // namespace sysinfo

// Request packet (SDK -> scanner, "SoF").
namespace request {
constexpr int LENGTH = 8;   // 512
constexpr int INDEX = 420;  // stored image number for KIND_IMAGE
constexpr int KIND = 504;
constexpr int TOTAL = 508;  // upload: bytes that follow
} // namespace request

// One entry of the scanner's image index (100 entries, 51,200 bytes).
struct IMAGE_INDEX_ENTRY {
    int32_t reserved0;
    int32_t number; // stored image number (RequestImageFromList)
    int32_t reserved1[2];
    int32_t resolution;
    int32_t plateSize; // -1 none, 0 to 3, 4 the SIZE4C plate
    int64_t plateTag;  // 0 or -1: empty slot
    double date;       // day count
    int32_t reserved2[2];
    char patient[464];
};
static_assert(sizeof(IMAGE_INDEX_ENTRY) == 512, "index entry layout");
static_assert(offsetof(IMAGE_INDEX_ENTRY, plateTag) == 24 && offsetof(IMAGE_INDEX_ENTRY, patient) == 48,
              "index entry layout");

// The last 56 bytes of a raw image's pixel data.
struct RAW_TAG {
    char signature[4]; // "QNTR"
    char text[52];     // the scanner's identity text
};
static_assert(sizeof(RAW_TAG) == 56, "raw tag layout");

// Local date and time as a day count since 1899-12-30 (whole seconds).
double LocalDayCount();

// A zeroed request: "SoF", int32 2 = 512, the index at 420, the kind, the total at 508.
void BuildRequest(unsigned char* packet, int32_t kind, int32_t index, int32_t total);
// "SeT": register and value.
void BuildSetRegister(unsigned char* packet, int32_t reg, int32_t value);
// "SwS": the 64-byte patient at 356 and the 12-byte computer name at 456.
void BuildPatientSwitch(unsigned char* packet, const char* patient, const char* computerName);
// Greeting fields written into a system information record: "SoF", int32 2 = 0, int32 127 = 0,
// the date at 424, the computer name at 456, the patient at 356.
void MakeGreeting(unsigned char* record, const char* patient, const char* computerName);
// UDP packet with a tag and a plate tag at byte 4 (rest zero).
void BuildUdpPacket(unsigned char* packet, int32_t tag, int64_t plateTag);
// A sender's filter value 0 becomes 1307.
void SetUdpFilter(unsigned char* packet);
bool UdpFilterAccepted(const unsigned char* packet);

// What the UDP server does with a datagram of size bytes: skip it (a foreign filter value),
// drop it (shorter than a packet), hand it to the session callbacks, or log it as unknown.
enum class TUdpKind { Filtered, Short, Session2, Query, Unknown };
TUdpKind ClassifyUdpDatagram(const unsigned char* data, int size);

// Upload block: the "CDb" header (kind, length, checksum, date) and the payload padded to
// 512 bytes, into out. Total = payload rounded up to 512, plus 512; 0 for an empty payload
// (nothing written). -1 when out (outSize bytes) cannot hold it.
int64_t UploadTotal(int64_t length);
int64_t BuildUploadBlock(unsigned char* out, size_t outSize, int32_t kind, const void* payload, int32_t length);
// Sum of the header's int32 0 to 2 and every int32 from byte 512 to total; stored into int32 3
// and into UploadedCheckSum. Logs "checksum %d".
int32_t CheckSumSendingBuffer(int64_t total, unsigned char* buffer);
extern std::atomic<int32_t> UploadedCheckSum;

// Image announcement: lines n from 6656 n, or 6656 n + 512 with a "CDb" header (headerFlag 2).
// False for a size outside the table. logText is the table's log line or null.
bool ImageLinesFromSize(int64_t size, int& lines, int& headerFlag, const char*& logText);

// Identity of a scanner: the part number itself (false) when its byte 7 is below 'F', else its
// UDI text (true). out holds 51 bytes; the part number is read from a 20-byte field.
bool GetPN_UDI(char* out, const char* partNumber, int day);
void convertPN2UDI(char* out, const char* partNumber, int day);

bool IsValidTag(const RAW_TAG* tag);
// Whether a scanner's identity text may name a folder: not empty, not "." or "..", no "/" and
// no control characters ('(', ')', '*' and the rest of a UDI stay).
bool IsSafeFolderName(const char* text);
// The tag in the last 56 bytes of width x height pixels, when it is one.
bool GetRawTag(RAW_TAG* tag, const uint16_t* pixels, int width, int height);
