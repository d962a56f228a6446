#pragma once
// The scanner SDK's exported interface: plain functions with C linkage that the host binds by
// name. All state is process-wide: one SDK instance, one scanner. The SDK reports through the
// in-process notification "vodovaRA-msg" (sdkResources.h); the final image's pixels stay the
// SDK's until the next image.
#include "scanner-sdk/calibrationData.h"
#include "scanner-sdk/scannerInfo.h"
#include "scanner-sdk/sdkExport.h"
#include "scanner-sdk/sdkResources.h"

#include <atomic>
#include <cstdint>
#include <string>

CASKOR_API bool OpenScannerSDK(const wchar_t* folder);
CASKOR_API void CloseScannerSDK();
CASKOR_API bool OpenScanner2(EConnectionType type);
CASKOR_API bool OpenScanner();
CASKOR_API void CloseScanner();
CASKOR_API EScannerStatus GetScannerStatus();
CASKOR_API EConnectionType GetScannerConnectionType();
CASKOR_API int GetScannerError();
CASKOR_API int GetProgress();
CASKOR_API int GetResolution();
CASKOR_API int GetIPSize();
CASKOR_API int GetScannerPN(char* text, int size);
CASKOR_API SCANNER_INFO_ENTRY* RequestScannerList(int* count);
// The image list waits for the scanner's answer: null without one, and at once from a handler of
// a notification that the packet parser posts (the answer could only come after it returns).
CASKOR_API unsigned char* RequestImageList();
// RequestImageFromList and DownloadCalibrationFile ask and return: true when the request was sent
// or, made from such a handler, goes out once the transfer in progress is handed over; false when
// it cannot be sent.
CASKOR_API bool RequestImageFromList(int index);
CASKOR_API bool ClearImages();
CASKOR_API void GetImageSize(int* width, int* height);
CASKOR_API uint16_t* GetImageBuffer();
CASKOR_API bool SetPatientID(const char* text, int length);
CASKOR_API const char* GetPatientID(ERFIDNotify which);
CASKOR_API int64_t GetUID(ERFIDNotify which);
CASKOR_API ERFIDStatus GetRFIDReaderStatus();
CASKOR_API bool GetRFIDListening();
CASKOR_API void SetRFIDListening(bool on);
CASKOR_API bool IsScannerBlockingMode();
CASKOR_API bool SetScannerBlockingMode(bool on);
CASKOR_API bool SleepScanner(bool sleep);
CASKOR_API void SetAutoContrast(bool on);
CASKOR_API bool ShowCalibrationDialog(bool show);
CASKOR_API void ShowScannerControlDialog(bool show);
CASKOR_API void InitCalibrationMode();
CASKOR_API void EndCalibrationMode();
CASKOR_API ECalibrationStep GetCalibrationStep();
CASKOR_API void AcceptNextCalibrationStep();
CASKOR_API void GetCalStepInfo(ECalibrationStep step, TCalibrationInfo* info);
CASKOR_API bool UploadCalibrationFile();
CASKOR_API bool DownloadCalibrationFile();
CASKOR_API int MakeCalibration();
CASKOR_API bool DoRun();
CASKOR_API void SetResolution(EScanResolution resolution);
CASKOR_API void CheckScannedRawAvg();
CASKOR_API void RecvPreprocessed();

// Set by the host: GetScannerError answers 2.
extern "C" __attribute__((visibility("default"))) bool bDuplicate;
extern "C" __attribute__((visibility("default"))) const double CaskorDentalOSXSDKVersionNumber;
extern "C" __attribute__((visibility("default"))) const char CaskorDentalOSXSDKVersionString[];

// Module start and end (the SDK's own parts call them; the host uses OpenScannerSDK and
// CloseScannerSDK). InitializeModules appends "/" to folder when it lacks one.
void InitializeModules(std::wstring& folder);
void DestroyModules();
extern std::atomic<bool> bInitializeModules;
extern std::atomic<int> CalibrationStep;
extern std::atomic<bool> bInitCalibration;
