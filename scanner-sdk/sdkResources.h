#pragma once
// What every part of the scanner SDK shares: the enums and name tables that cross to the
// host, the event messenger and its three notifications, the log functions, the message box,
// the computer name and the working folder.
#include <cstdint>
#include <string>
#include <vector>

enum EScannerStatus : int32_t {
    ssNone = 0,
    ssDisconnected = 1,
    ssWaiting = 2, // transport open, no scanner session yet
    ssConnected = 3,
    ssTransferring = 4,
    ssSleeping = 5,
};

enum EScannerNotify : int32_t {
    snNone = 0,
    snScanStarted = 1,
    snProgressing = 2,
    snPreprocessed = 3, // the final image is ready
    snChangeIPRes = 4,
    snScannerError = 5,
    snCalibrationStep = 6,
};

enum ERFIDStatus : int32_t { rsNone = 0, rsDisconnected = 1, rsConnected = 2 };

// Also the selector of GetUID and GetPatientID: 1 the reader's tag, 2 the image being
// received, 3 the scanner's current session.
enum ERFIDNotify : int32_t { rnNone = 0, snTagged = 1, rnImage = 2, rnSession = 3 };

// As an argument, ctNone means automatic (USB first).
enum EConnectionType : int32_t { ctNone = 0, ct1to1 = 1, ctNtoN = 2, ctUSB = 3 };

enum EScanResolution : int32_t { srSD = 0, srHD = 1 };

// Steps 2 to 5 are the four exposures, saved as "%sCald%d.tif" with numbers 0 to 3.
enum ECalibrationStep : int32_t {
    csOff = 0,
    csStarted = 1,
    csExposure1 = 2,
    csExposure2 = 3,
    csExposure3 = 4,
    csExposure4 = 5,
    csDone = 6,
};

enum EMsgEventName : int32_t { meScannerStatus = 0, meScannerNotify = 1, meRFIDStatus = 2, meRFIDNotify = 3 };
using EMsgEventNameCal = EMsgEventName;

enum EMsgEventNameCon : int32_t {
    mcScannerStatus = 0,
    mcScannerNotify = 1,
    mcRFIDStatus = 2,
    mcRFIDNotify = 3,
    mcCheckSysInfo = 4,
    mcCONNECTIONTIMEOUT = 5,
    mcCALIBRATION_WAITING_MESSAGE = 6,
    mcCALIBRATION_ERROR_MESSAGE = 7,
    mcUpdateStep = 8,
    mcRESERVED_SIZE_ZERO = 9,
    mcCASK_DISCONNECT = 10,
    mcCONNECTIONTIMEOUT2 = 11,
};

// Exported name tables, in index order.
extern const char* const sStatusList[6];
extern const char* const sNotifyList[5];
extern const char* const rStatusList[3];
extern const char* const RFIDStatusMsg[3];
extern const char* const rNotifyList[2];
extern const char* const RFIDNotifyList[2];
extern const char* const ConnectionList[4];
extern const char* const msgEventName[4];
extern const char* const msgEventNameCal[4];
extern const char* const msgEventNameCon[12];
extern const char* const IPList[7];
extern const char* const TrayList[8];
extern const char* const saveName[8];

// Notification names.
extern const char* const kScannerMsg;    // "vodovaRA-msg", observed by the host
extern const char* const kBasicCalMsg;   // "BasicCal-msg"
extern const char* const kScannerConMsg; // "ScannerCon-msg"

// Texts of the tables, "" for an index outside them.
const char* StatusText(int status);

// Posts one "vodovaRA-msg" per non-zero field: ScannerStatus, ScannerNotify, RFIDStatus,
// RFIDNotify, in that order.
class TEventMessenger {
public:
    TEventMessenger(EScannerStatus status, EScannerNotify notify, ERFIDStatus rfidStatus, ERFIDNotify rfidNotify);

    int32_t status, notify, rfidStatus, rfidNotify;
};

// One-key notifications {key: value} on "vodovaRA-msg", "BasicCal-msg" and "ScannerCon-msg";
// always true (a key outside the table posts nothing).
bool SndMessage(EMsgEventName key, int value);
bool SndMessageCal(EMsgEventNameCal key, int value);
bool SndMessageCon(EMsgEventNameCon key, int value);

// The SDK's log lines, to the system log; safe from any thread.
void dbgLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void SLMSG(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Modal alert "Message" with the text as informative text and one "OK".
void ShowMessage(const char* text);
// Modal alert with these buttons (the first is the default); 1000 + the pressed button's index.
int AlertBox(const std::string& message, const std::string& informative,
             const std::vector<std::string>& buttons = {"OK"});
// Whether anything exists at path.
bool FileExists(const std::string& path);

// This computer's host name, cut to 12 characters; filled by GetComputerName.
extern char computername[13];
void GetComputerName();

// The working folder, ending in "/" once set; "caskor.ini" lives in it.
extern std::wstring SpecialPath;
std::wstring CaskorIniFile();

// Raw file of a 312-byte header and width x height 16-bit pixels; 0 when the file cannot be
// written, else the result of closing it (also 0).
int SaveFPD(const char* path, const uint16_t* pixels, int width, int height);
