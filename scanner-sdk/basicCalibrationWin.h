#pragma once
// The calibration wizard (BasicCalibrationWin): after an erase, the user scans a blank plate
// and three exposed ones (low, mid, high dose). Each received scan is stored as an exposure
// file "Cald<n>.tif" in the working folder and its raw average is judged against the range in
// caskor.ini: in range it is accepted at once, otherwise the user accepts or rejects it. With
// four valid exposures the Calibration button builds a new "section.dat" and offers to upload
// it. The window runs modally on the main thread (ShowCalibrationDialog); received scans come
// as "BasicCal-msg" from the receive thread and are handled on the main thread.
#include "platform/appkit/window.h"

#include <atomic>
#include <memory>
#include <string>

namespace plat {
class Timer;
}

// The calibration texts (slots 1..22 used; the others stay empty), filled by SetLocalLanguage.
constexpr int CALIBRATION_TEXT_SLOTS = 30;
extern std::wstring g_arrCalibrationTexts[CALIBRATION_TEXT_SLOTS];
void SetLocalLanguage();

// A calibration build runs.
extern std::atomic<bool> bMakingCalibration;
// Built-in doses of a lower-gain unit, mAs per exposure.
extern const float lgdosevals[4];

class BasicCalibrationWin {
public:
    // Loads the window and runs windowDidLoad (main thread).
    BasicCalibrationWin();
    ~BasicCalibrationWin();
    BasicCalibrationWin(const BasicCalibrationWin&) = delete;
    BasicCalibrationWin& operator=(const BasicCalibrationWin&) = delete;

    plat::Window& window() { return m_window; }

    void windowDidLoad();
    void SetLocalLanguage();
    // type 0 or 1 selects the cassette type; other values keep it.
    void CalibrationInit(int type);
    // Judges the raw image now loaded as exposure n (0 blank .. 3 high dose).
    void CheckValidExposure(int n);
    void ChangeStatus();
    void EnterAsking();
    // notify 3: a received scan (in the raw image).
    void OnScannerNotify(int notify);
    void timer_calEvent();

    void BtnAcceptClick();
    void BtnRejectClick();
    void btnUploadClick();
    void btnDownloadClick();
    void BtnCalibrationClick();
    void buttonExit();

    // The exposure file of exposure n with the current cassette type.
    std::string ExposureFile(int n) const;

    int m_iStep = 0;
    int m_iCassetteType = 0;
    bool m_bBlink = true;
    bool m_bAsking = false;
    plat::Rgb m_piCalErr[4] = {plat::colors::gray, plat::colors::gray, plat::colors::gray, plat::colors::gray};
    int m_piCalMin[4] = {};
    int m_piCalMax[4] = {};
    double m_pdVol[4] = {};
    double m_pdDose[4] = {};
    double m_pdSID[4] = {};

private:
    void stopTimer();

    plat::Window m_window;
    std::shared_ptr<plat::Timer> m_timer;
    uint64_t m_observer = 0;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
