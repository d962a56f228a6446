#pragma once
// The scanner's calibration between SDK and scanner: the check of a scanner's local copy
// ("<working folder><identity>/section.dat"), its download and storage (ReceiveCalibration),
// the upload of a file to the scanner (USB only), and the targets of the calibration mode's
// four exposures (calInfos).
//
// Downloads and uploads that a user starts run on the main thread (they show modal alerts); the
// automatic check after a greeting and ReceiveCalibration run on the packet parser's thread.
#include "scanner-sdk/calibrationData.h"
#include "scanner-sdk/sdkExport.h"

#include <string>

// The reassembled calibration transfer: a 512-byte "CDb" header whose int32 at byte 8 is the
// data length, then the data.
struct TPacketCalibration {
    unsigned char header[512];
};

// The current scanner's folder in the working folder ("%s%s": working folder and identity
// text); the working folder itself while there is no identity or it cannot name a folder.
std::string ScannerCalibrationFolder();
// The same with "/section.dat".
std::string ScannerCalibrationFile();

// 7 when the file at path (null: the current scanner's) is usable, 2 when it is missing or too
// small. identity is only logged.
CASKOR_API int CheckCalibrationData2(const char* identity, const char* path);
// force: requests a download. Otherwise only when the current scanner's file is missing or too
// small. True when a download was requested (DownloadCalibrationData answered 1).
CASKOR_API bool SyncCalibrationData(bool check, bool force);
// Asks the scanner for its calibration while it is connected or in its first check; else the
// "Check Scanner" alert and 0. 0 also when the request could not be sent.
CASKOR_API int DownloadCalibrationData();
// Stores a received calibration as the current scanner's "section.dat" (through a temporary
// file; an empty transfer keeps the old file), posts the check result and closes the progress
// window.
CASKOR_API void ReceiveCalibration(TPacketCalibration* packet);
// Sends one file to the scanner (connected, file present and readable; each refusal has its
// alert).
CASKOR_API void UploadCalibrationData(const char* path);
// The user's upload: the scanner's own file or one chosen in the file panel. False when refused
// for the connection (not connected, not USB).
CASKOR_API bool APIUploadCalibrationData();
// Fills calInfos from caskor.ini and the exposure files in the working folder.
CASKOR_API void InitCalibrationSteps();
CASKOR_API int APICalibration();

// The exposure file "%sCald%d.tif" in the working folder.
std::string CalibrationExposureFile(int number);
