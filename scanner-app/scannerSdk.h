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
