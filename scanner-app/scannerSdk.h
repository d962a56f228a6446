#pragma once
// The scanner SDK's functions the application calls, bound by name from the SDK library (as the
// bundle loads its framework). Tests hand the controller a table of their own.
#include <cstdint>
#include <string>

namespace ribbex {

struct ScannerSdk {
    bool (*OpenScannerSDK)(const wchar_t* folder) = nullptr;
    void (*CloseScannerSDK)() = nullptr;
    bool (*OpenScanner)() = nullptr;
    void (*CloseScanner)() = nullptr;
    void (*SetRFIDListening)(bool on) = nullptr;
    void (*GetImageSize)(int* width, int* height) = nullptr;
    uint16_t* (*GetImageBuffer)() = nullptr;
    bool (*RequestImageFromList)(int index) = nullptr;
    int32_t (*GetScannerStatus)() = nullptr;
    int32_t (*GetScannerConnectionType)() = nullptr;
    int (*GetProgress)() = nullptr;
    int (*GetResolution)() = nullptr;
    int (*GetIPSize)() = nullptr;
    int (*GetScannerPN)(char* text, int size) = nullptr;
    // The scanner list; only its count is used here.
    void* (*RequestScannerList)(int* count) = nullptr;
    // The scanner's image index: 100 entries of 512 bytes, owned by the SDK; null when none came.
    unsigned char* (*RequestImageList)() = nullptr;
    int64_t (*GetUID)(int32_t which) = nullptr;
    bool (*SetPatientID)(const char* text, int length) = nullptr;
    bool (*ShowCalibrationDialog)(bool show) = nullptr;
    void (*ShowScannerControlDialog)(bool show) = nullptr;
    void (*SetAutoContrast)(bool on) = nullptr;
    const double* versionNumber = nullptr; // CaskorDentalOSXSDKVersionNumber
    const char* versionString = nullptr;   // CaskorDentalOSXSDKVersionString

    // Whether every function is there.
    bool complete() const;
};

// Loads the library (kept loaded for the process) and binds the table; false with a reason in
// error when the library or a name is missing.
bool bindScannerSdk(const std::string& libraryPath, ScannerSdk& sdk, std::string& error);

// Where the program finds the SDK: the Frameworks folder beside its own folder, then its own
// folder; "" when neither holds it.
std::string findScannerSdk(const std::string& programPath);

} // namespace ribbex
