/*
 * Builds and frees the scanner list. A new list is completely filled before its pointer is
 * published under the mutex, and freeing detaches the pointer under the mutex before anything is
 * deleted.
 */
#include "scanner-sdk/scannerInfo.h"

#include "scanner-sdk/scannerPacket.h"

#include <cstring>

SCANNER_INFO_ENTRY* ScannerInfoList = nullptr;
std::mutex ScannerInfoMutex;

void AllocScannerInfoList()
{
    // Runs before the lock below is taken, because it locks the same non-recursive mutex.
    FreeScannerInfoList();
    auto* list = new SCANNER_INFO_ENTRY[SCANNER_INFO_ENTRIES]();
    for (int i = 0; i < SCANNER_INFO_ENTRIES; ++i)
        list[i].index = new unsigned char[INDEX_BYTES]();
    std::strcpy(list[0].name, "no name");
    std::strcpy(list[0].partNumber, "CK11-130400-000000");
    list[0].ip = 1;
    list[0].value468 = 1;
    std::lock_guard<std::mutex> lock(ScannerInfoMutex);
    ScannerInfoList = list;
}

void FreeScannerInfoList()
{
    SCANNER_INFO_ENTRY* list;
    {
        std::lock_guard<std::mutex> lock(ScannerInfoMutex);
        list = ScannerInfoList;
        ScannerInfoList = nullptr;
    }
    if (!list)
        return;
    for (int i = 0; i < SCANNER_INFO_ENTRIES; ++i)
        delete[] list[i].index;
    delete[] list;
}
