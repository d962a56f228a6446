#pragma once
// Service windows: the scanner-control window (ScannerControlWin: the scanner's identity,
// versions, network and sensor state, a few parameters an administrator may edit and save over
// USB, and the scanner reset), the administrator password prompt (PWCheckWin) and the progress
// window shown while a calibration download runs (Working). Main thread only.
#include "platform/appkit/window.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat {
class Timer;
}

// The scanner-control window is open.
extern std::atomic<bool> bScannerControlWin;
// Result of the last password prompt: 1 accepted, 0 otherwise.
extern std::atomic<int> PWCheckOK;
// The last parameter record sent to the scanner.
extern unsigned char SendSysInfoRAM[512];
// Connection-type names of the window's Mode row.
extern const char* const conTypeString[4];

// The ADC offset as shown (raw value at byte 204) and as stored from an entered value.
int AdcOffsetShown(int32_t raw);
int32_t AdcOffsetStored(int entered);

class ScannerControlWin {
public:
    ScannerControlWin();
    ~ScannerControlWin();
    ScannerControlWin(const ScannerControlWin&) = delete;
    ScannerControlWin& operator=(const ScannerControlWin&) = delete;

    plat::Window& window() { return m_window; }

    void windowDidLoad();
    // The rows from the current system information record.
    void WriteGridKey();
    void AddTableView();
    // Rows 9..11 (RPM, peaks) anew.
    void ReDraw();
    // The record to send: the current one with the writable rows written back.
    void ReadGridValue(unsigned char record[512]) const;
    void SaveScannerParams();

    void clickChkEditParams();
    void clickBtnSaveParams();
    void clickBtnResetScanner();
    void clickBtnClose();

    std::vector<std::vector<std::string>> valueReadOnly;
    std::vector<std::vector<std::string>> valueWritable;
    int UpdateStep = 1;

private:
    plat::Window m_window;
    std::shared_ptr<plat::Timer> m_timer;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

class PWCheckWin {
public:
    PWCheckWin();
    plat::Window& window() { return m_window; }
    void windowDidLoad();
    void editaction();
    void cancel();
    void windowWillClose();

private:
    plat::Window m_window;
};

class Working {
public:
    Working();
    plat::Window& window() { return m_window; }
    void windowDidLoad();

private:
    plat::Window m_window;
};

// Opens the scanner-control window (non-modal) unless one is open.
void OpenScannerControlWin();
// Shows (at the status-window level) or hides the one progress window; main thread.
void ShowWorkingWindow(bool show);
// Destroys the progress window and a scanner-control window that is still open.
void ReleaseServiceWindows();
// The open scanner-control window, or null.
ScannerControlWin* CurrentScannerControlWin();
Working* CurrentWorkingWindow();
