/*
 * Fills a table of function pointers from a shared library at run time. One function derives the
 * library's path from the program's own path, another loads that file and looks up each slot by
 * name, and the table itself then decides whether the binding succeeded. A missing name does not
 * stop the remaining lookups.
 */
#include "scanner-app/scannerSdk.h"

#include <dlfcn.h>
#include <unistd.h>

namespace ribbex {

namespace {

const char* const kLibraryName = "libCaskorDentalOSXSDK.so";

template <class F>
bool bindOne(void* lib, const char* name, F& out, std::string& error)
{
    // The slot is overwritten even when the lookup fails, so an earlier pointer does not survive a
    // second binding.
    out = reinterpret_cast<F>(dlsym(lib, name));
    // Only the first missing name is kept as the reason.
    if (!out && error.empty())
        error = std::string("missing ") + name;
    return out != nullptr;
}

} // namespace

// A slot added to the struct must be added here as well as bound below, or a null one goes
// unnoticed.
bool ScannerSdk::complete() const
{
    return OpenScannerSDK && CloseScannerSDK && OpenScanner && CloseScanner && SetRFIDListening && GetImageSize &&
           GetImageBuffer && RequestImageFromList && GetScannerStatus && GetScannerConnectionType && GetProgress &&
           GetResolution && GetIPSize && GetScannerPN && RequestScannerList && RequestImageList && GetUID &&
           SetPatientID && ShowCalibrationDialog && ShowScannerControlDialog && SetAutoContrast && versionNumber &&
           versionString;
}

bool bindScannerSdk(const std::string& libraryPath, ScannerSdk& sdk, std::string& error)
{
    error.clear();
    // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
    // keeps the library's names out of later lookups.
    void* lib = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* e = dlerror();
        error = e ? e : "cannot load " + libraryPath;
        return false;
    }
    bindOne(lib, "OpenScannerSDK", sdk.OpenScannerSDK, error);
    bindOne(lib, "CloseScannerSDK", sdk.CloseScannerSDK, error);
    bindOne(lib, "OpenScanner", sdk.OpenScanner, error);
    bindOne(lib, "CloseScanner", sdk.CloseScanner, error);
    bindOne(lib, "SetRFIDListening", sdk.SetRFIDListening, error);
    bindOne(lib, "GetImageSize", sdk.GetImageSize, error);
    bindOne(lib, "GetImageBuffer", sdk.GetImageBuffer, error);
    bindOne(lib, "RequestImageFromList", sdk.RequestImageFromList, error);
    bindOne(lib, "GetScannerStatus", sdk.GetScannerStatus, error);
    bindOne(lib, "GetScannerConnectionType", sdk.GetScannerConnectionType, error);
    bindOne(lib, "GetProgress", sdk.GetProgress, error);
    bindOne(lib, "GetResolution", sdk.GetResolution, error);
    bindOne(lib, "GetIPSize", sdk.GetIPSize, error);
    bindOne(lib, "GetScannerPN", sdk.GetScannerPN, error);
    bindOne(lib, "RequestScannerList", sdk.RequestScannerList, error);
    bindOne(lib, "RequestImageList", sdk.RequestImageList, error);
    bindOne(lib, "GetUID", sdk.GetUID, error);
    bindOne(lib, "SetPatientID", sdk.SetPatientID, error);
    bindOne(lib, "ShowCalibrationDialog", sdk.ShowCalibrationDialog, error);
    bindOne(lib, "ShowScannerControlDialog", sdk.ShowScannerControlDialog, error);
    bindOne(lib, "SetAutoContrast", sdk.SetAutoContrast, error);
    // These two are data: the slots receive the variables' addresses, so the number is read
    // through its pointer.
    bindOne(lib, "CaskorDentalOSXSDKVersionNumber", sdk.versionNumber, error);
    bindOne(lib, "CaskorDentalOSXSDKVersionString", sdk.versionString, error);
    // On false the table may be partly filled.
    return sdk.complete();
}

std::string findScannerSdk(const std::string& programPath)
{
    const size_t slash = programPath.rfind('/');
    // "/opt/app/bin/prog" gives "/opt/app/bin"; a bare "prog" gives the current folder.
    const std::string folder = slash == std::string::npos ? "." : programPath.substr(0, slash);
    for (const std::string& candidate : {folder + "/../Frameworks/" + kLibraryName, folder + "/" + kLibraryName})
        if (::access(candidate.c_str(), R_OK) == 0)
            return candidate;
    return {};
}

} // namespace ribbex
