/*
 * Supplies the SDK's shared texts, event posting, logging, alerts and small file helpers. The
 * three SndMessage functions pass their own notification name and key table to one helper, which
 * posts the key's text with the value; TEventMessenger does this from its constructor. The
 * computer name stays empty until GetComputerName has run, and the ini path depends on SpecialPath
 * being set beforehand.
 */
#include "scanner-sdk/sdkResources.h"

#include "scanner-sdk/tempFile.h"

#include "platform/appkit/alert.h"
#include "platform/foundation/notificationCenter.h"
#include "platform/foundation/system.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

const char* const sStatusList[6] = {"None", "Disconnected", "Waiting", "Connected", "Transferring", "Sleeping"};
const char* const sNotifyList[5] = {"None", "Scan Started", "Progressing", "Preprocessed", "Change IP/Res"};
const char* const rStatusList[3] = {"None", "RFID Disconeceted", "RFID Connected"};
const char* const RFIDStatusMsg[3] = {"RFID None", "RFID Disconnected", "RFID Connected"};
const char* const rNotifyList[2] = {"None", "Tagged"};
const char* const RFIDNotifyList[2] = {"None", "Tagged"};
const char* const ConnectionList[4] = {"None", "1 to 1", "N to N", "USB"};
const char* const msgEventName[4] = {"ScannerStatus", "ScannerNotify", "RFIDStatus", "RFIDNotify"};
const char* const msgEventNameCal[4] = {"ScannerStatus", "ScannerNotify", "RFIDStatus", "RFIDNotify"};
// Indexed by the event key, so order matters. Keys 5 and 11 carry the same text, and a receiver
// cannot tell them apart by name.
const char* const msgEventNameCon[12] = {"ScannerStatus",
                                         "ScannerNotify",
                                         "RFIDStatus",
                                         "RFIDNotify",
                                         "CheckSysInfo",
                                         "CONNECTIONTIMEOUT",
                                         "CALIBRATION_WAITING_MESSAGE",
                                         "CALIBRATION_ERROR_MESSAGE",
                                         "UpdateStep",
                                         "RESERVED_SIZE_ZERO",
                                         "CASK_DISCONNECT",
                                         "CONNECTIONTIMEOUT"};
const char* const IPList[7] = {"None", "SIZE0", "SIZE1", "SIZE2", "SIZE3", "SIZE4C", "SIZE4"};
const char* const TrayList[8] = {"TRAY_INITING",  "TRAY_READY",   "TRAY_INSERTING", "TRAY_SCANNING",
                                 "TRAY_LIMIT",    "TRAY_ERASING", "TRAY_HOLD_HOME", "TRAY_EJECTING"};
const char* const saveName[8] = {"fpga.bin", "mcu.bin",     "registermap.bin", "sysinfo.bin",
                                 "ui.bin",   "section.dat", "index.bin",       "image.bin"};

const char* const kScannerMsg = "vodovaRA-msg";
const char* const kBasicCalMsg = "BasicCal-msg";
const char* const kScannerConMsg = "ScannerCon-msg";

char computername[13] = {};
std::wstring SpecialPath;

const char* StatusText(int status)
{
    return status >= 0 && status < 6 ? sStatusList[status] : "";
}

namespace {

// Checks the key against the table's size before indexing. A key outside it is logged and nothing
// is posted, yet the result is still true, so callers cannot detect this from the return value.
bool post(const char* name, const char* const* table, int count, int key, int value)
{
    if (key < 0 || key >= count) {
        dbgLog("%s: no key %d", name, key);
        return true;
    }
    plat::NotificationCenter::defaultCenter().post(name, {{table[key], static_cast<int64_t>(value)}});
    return true;
}

} // namespace

bool SndMessage(EMsgEventName key, int value)
{
    return post(kScannerMsg, msgEventName, 4, key, value);
}

bool SndMessageCal(EMsgEventNameCal key, int value)
{
    return post(kBasicCalMsg, msgEventNameCal, 4, key, value);
}

bool SndMessageCon(EMsgEventNameCon key, int value)
{
    return post(kScannerConMsg, msgEventNameCon, 12, key, value);
}

TEventMessenger::TEventMessenger(EScannerStatus s, EScannerNotify n, ERFIDStatus rs, ERFIDNotify rn)
    : status(s), notify(n), rfidStatus(rs), rfidNotify(rn)
{
    // Zero, the "None" entry of the tables, means nothing to report, so one object posts between
    // zero and four messages, status first.
    if (status)
        SndMessage(meScannerStatus, status);
    if (notify)
        SndMessage(meScannerNotify, notify);
    if (rfidStatus)
        SndMessage(meRFIDStatus, rfidStatus);
    if (rfidNotify)
        SndMessage(meRFIDNotify, rfidNotify);
}

// Each call formats into its own buffer: log lines from several threads never mix.
void dbgLog(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    plat::sysLogV(fmt, ap, 4096);
    va_end(ap);
}

void SLMSG(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    plat::sysLogV(fmt, ap, 1024);
    va_end(ap);
}

void ShowMessage(const char* text)
{
    AlertBox("Message", text ? text : "");
}

int AlertBox(const std::string& message, const std::string& informative, const std::vector<std::string>& buttons)
{
    plat::Alert a;
    a.message = message;
    a.informative = informative;
    a.buttons = buttons;
    return a.runModal();
}

bool FileExists(const std::string& path)
{
    struct stat st { };
    // True for directories as well as files, and false for a path that stat cannot reach, for
    // instance through a directory without search permission.
    return ::stat(path.c_str(), &st) == 0;
}

void GetComputerName()
{
    std::memset(computername, 0, sizeof computername);
    const std::string name = plat::hostName();
    // Copies at most 12 of the 13 bytes; strncpy adds no NUL to a longer name, so the terminator
    // comes from the memset. Twelve is also the width of the packets' computer name field.
    std::strncpy(computername, name.c_str(), 12);
}

std::wstring CaskorIniFile()
{
    // Plain concatenation: SpecialPath must end with its separator, and an empty one gives a path
    // relative to the working directory.
    return SpecialPath + L"caskor.ini";
}

int SaveFPD(const char* path, const uint16_t* pixels, int width, int height)
{
    // Null pixels are accepted only when a dimension is 0; the file then consists of the header
    // alone.
    if (!path || width < 0 || height < 0 || (!pixels && width && height))
        return 0;
    // Offsets not set below, such as 28, 36 and everything from 44 on, stay zero. An image of 3328
    // by 387 pixels makes 312 + 2,575,872 = 2,576,184 bytes.
    unsigned char header[312] = {};
    auto put32 = [&](int off, uint32_t v) { std::memcpy(header + off, &v, 4); };
    const uint64_t magic = 0x66706400;
    std::memcpy(header, &magic, 8);
    put32(8, 20);
    put32(12, static_cast<uint32_t>(width));
    put32(16, static_cast<uint32_t>(height));
    put32(20, 1);
    put32(24, 2);
    put32(32, 65536);
    put32(40, 65535);
    TTempFile file(path);
    FILE* f = std::fopen(file.path(), "wb");
    if (!f)
        return 0;
    const size_t count = size_t(width) * size_t(height);
    bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header;
    if (count)
        ok = ok && std::fwrite(pixels, 2, count, f) == count;
    // Closing flushes buffered data, so a full disk may show up only here. The file is closed even
    // after a failed write, and commit runs only when the writes and the close all succeeded.
    const int rc = std::fclose(f);
    return ok && rc == 0 && file.commit() ? rc : 0;
}
