#pragma once
// The scanner list that the C interface returns (RequestScannerList): 32 entries of which only
// entry 0 is filled, from each system information record the connection takes over.
#include <cstddef>
#include <cstdint>
#include <mutex>

struct SCANNER_INFO_ENTRY {
    char name[16];       // the nickname, NUL-terminated
    char partNumber[20]; // NUL-terminated
    int32_t ip;          // the four bytes at 160 of the system information
    int32_t value468;
    int32_t leftPeak;
    int32_t rightPeak;
    int32_t rotation;
    int64_t plateTag;
    unsigned char* index; // the scanner's image index, 51,200 bytes, owned by the SDK
};
static_assert(sizeof(SCANNER_INFO_ENTRY) == 72 && offsetof(SCANNER_INFO_ENTRY, plateTag) == 56 &&
                  offsetof(SCANNER_INFO_ENTRY, index) == 64,
              "scanner list entry layout");

constexpr int SCANNER_INFO_ENTRIES = 32;

// Null until AllocScannerInfoList; the SDK writes entries under ScannerInfoMutex.
extern SCANNER_INFO_ENTRY* ScannerInfoList;
extern std::mutex ScannerInfoMutex;

// 32 entries with an index buffer each; entry 0 gets "no name", "CK11-130400-000000" and 1 in
// the fields at 36 and 40. A second call replaces the first list.
void AllocScannerInfoList();
void FreeScannerInfoList();
