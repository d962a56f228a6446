/*
 * Leads the user through erasing, a blank scan and three dosed scans, then computes the
 * calibration from the four exposures. m_iStep drives it: 0 is the erase, 1 to 4 are the exposures
 * and 5 is the calibration. A scan notification reaches OnScannerNotify on the main thread, which
 * saves and measures the image and then either accepts the step or waits for the user's Accept or
 * Reject. The colours in m_piCalErr are also the state of the exposures: the calibration runs only
 * when they are green. A timer makes the current step blink.
 */
#include "scanner-sdk/basicCalibrationWin.h"

#include "scanner-sdk/calibrationTransfer.h"
#include "scanner-sdk/dentalScanner.h"
#include "scanner-sdk/image/artwork.h"
#include "scanner-sdk/image/scanImage.h"
#include "scanner-sdk/ini/caskorIni.h"
#include "scanner-sdk/scannerControlWin.h"
#include "scanner-sdk/sdkNibs.h"
#include "scanner-sdk/sdkResources.h"

#include "platform/foundation/notificationCenter.h"
#include "platform/foundation/runLoop.h"
#include "platform/foundation/timer.h"

#include <chrono>
#include <cstdio>
#include <thread>

std::wstring g_arrCalibrationTexts[CALIBRATION_TEXT_SLOTS];
// True from the start of a calibration run until its last dialog has closed; scan notifications
// are ignored meanwhile.
std::atomic<bool> bMakingCalibration{false};
// Doses for a lower gain unit, indexed by exposure number. They are floats, so a value read as
// double must be cast to float before it is compared with them.
const float lgdosevals[4] = {0.0f, 0.28f, 0.84f, 2.24f};

namespace {

// The built-in English texts: the window's keys and 8-bit values, and the messages' keys and
// wide values.
const char* const g_arrCBUIKey[] = {"CBBTNERASE",       "CBBTNSCANBLANK",  "CBBTNSCANLOWDOSE", "CBBTNSCANMIDDOSE",
                                    "CBBTNSCANHIGHDOSE", "CBBTNCALIBRATION", "CBBTNEXIT",        "CBBTNACCEPT",
                                    "CBBTNREJECT",       "CBLBLTOPMESSAGE",  "CBNOTAVALIABLE"};
// Each value belongs to the key at the same index in g_arrCBUIKey, so both arrays must change
// together.
const char* const g_arrCBUIValue[] = {"Erase",       "ScanBlank",   "ScanLowDose", "ScanMidDose",
                                      "ScanHighDose", "Calibration", "Cancel",      "Accept",
                                      "Reject",       "The X-ray beam should cover the entire IP area.",
                                      "N/A"};
const char* const g_arrLocaleMsgKey[] = {"MSGCBCONDITIONMAIN",       "MSGCBCONTIONTOP",    "MSGCBDONE",
                                         "CBSCANNERRESOLUTIONERROR", "CBINVALIDIMAGEERROR", "CBCALIBRATIONERRORCAPTION"};
const wchar_t* const g_arrLocaleMsgValue[] = {
    L"All 4 images should be the green color to generate calibration data",
    L"Calibration images are not ready!",
    L"Calibration Done.",
    L"Before Calibrate Scanner\nchange Resolution of the Scanner to HD please",
    L"Calibration Mode can use size4c raw HD image only",
    L"Calibration Error"};

// Slot of each key (a key may fill several slots).
struct Slot {
    int slot;
    const char* key;
};
// Slots are the fixed indexes that text() is called with. A key may serve two uses:
// CBBTNCALIBRATION fills slot 6 for the button and slot 15 for the caption of the closing message.
const Slot kSlots[] = {{1, "CBBTNERASE"},         {2, "CBBTNSCANBLANK"},           {3, "CBBTNSCANLOWDOSE"},
                       {4, "CBBTNSCANMIDDOSE"},   {5, "CBBTNSCANHIGHDOSE"},        {6, "CBBTNCALIBRATION"},
                       {7, "CBBTNEXIT"},          {8, "CBBTNACCEPT"},              {9, "CBBTNREJECT"},
                       {12, "MSGCBCONDITIONMAIN"}, {13, "MSGCBCONTIONTOP"},        {14, "MSGCBDONE"},
                       {15, "CBBTNCALIBRATION"},  {16, "CBBTNACCEPT"},             {17, "CBBTNREJECT"},
                       {18, "CBLBLTOPMESSAGE"},   {19, "CBNOTAVALIABLE"},          {20, "CBSCANNERRESOLUTIONERROR"},
                       {21, "CBINVALIDIMAGEERROR"}, {22, "CBCALIBRATIONERRORCAPTION"}};

// Each byte becomes one wide character, so this suits ASCII text but does not decode UTF-8. Null
// gives an empty string.
std::wstring widen(const char* s)
{
    std::wstring w;
    for (; s && *s; ++s)
        w.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*s)));
    return w;
}

std::string text(int slot)
{
    return ToUtf8(g_arrCalibrationTexts[slot].c_str());
}

const char* const kStepButtons[5] = {"BtnErase", "BtnScanBlank", "BtnScanA", "BtnScanB", "BtnScanC"};
// The first five follow m_iStep from 0 to 4, and the last one belongs to the calibration itself.
const char* const kIndicators[6] = {"Pbar_Erase", "Pbar_Dark", "Pbar_Cal1", "Pbar_Cal2", "Pbar_Cal3", "Pbar_CalDo"};
const char* const kConditionLabels[4] = {"LabelDark", "LabelCal1", "LabelCal2", "LabelCal3"};
const char* const kAverageLabels[4] = {"LabelDarkAvg", "LabelCal1Avg", "LabelCal2Avg", "LabelCal3Avg"};



// One exposure's accepted range of the raw average, both ends included, and its recommended X-ray
// settings. lowerGainDose takes the place of dose when bLowerGainUnit is set.
struct CalDefault {
    int calMin, calMax;
    double volt, lowerGainDose, dose, sid;
};
const CalDefault kDefaults[4] = {{50, 500, 0, 0, 0, 300},
                                 {1500, 5000, 70, 0.28, 0.07, 300},
                                 {10000, 16000, 70, 0.84, 0.35, 300},
                                 {38000, 45000, 70, 2.24, 1.12, 300}};

std::wstring realText(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return widen(buf);
}

} // namespace

// Clears the table and refills it from both key lists, so slots that kSlots does not name, such as
// 10 and 11, stay empty.
void SetLocalLanguage()
{
    for (auto& t : g_arrCalibrationTexts)
        t.clear();
    for (const Slot& s : kSlots) {
        const std::string key = s.key;
        for (size_t i = 0; i < sizeof g_arrCBUIKey / sizeof *g_arrCBUIKey; ++i)
            if (key == g_arrCBUIKey[i])
                g_arrCalibrationTexts[s.slot] = widen(g_arrCBUIValue[i]);
        for (size_t i = 0; i < sizeof g_arrLocaleMsgKey / sizeof *g_arrLocaleMsgKey; ++i)
            if (key == g_arrLocaleMsgKey[i])
                g_arrCalibrationTexts[s.slot] = g_arrLocaleMsgValue[i];
    }
}

BasicCalibrationWin::BasicCalibrationWin() : m_window("BasicCalibrationWin", SdkNib("BasicCalibrationWin"))
{
    plat::Window& w = m_window;
    w.onAction("BtnExit", [this] { buttonExit(); });
    w.onAction("BtnAccept", [this] { BtnAcceptClick(); });
    w.onAction("BtnReject", [this] { BtnRejectClick(); });
    w.onAction("btnUplad", [this] { btnUploadClick(); });
    w.onAction("btnDownload", [this] { btnDownloadClick(); });
    w.onAction("BtnCalibration", [this] { BtnCalibrationClick(); });
    // Closing the window by its title bar ends the session as Cancel does.
    w.onWillClose([this] {
        stopTimer();
        bBasicCalibrationWin = false;
        bScannerControlWin = false;
        m_window.stopModal();
    });
    windowDidLoad();
}

BasicCalibrationWin::~BasicCalibrationWin()
{
    // Expires the weak pointers held by the timer and by calls already posted to the main thread.
    // Those calls then return without touching this window.
    m_alive.reset();
    plat::NotificationCenter::defaultCenter().removeObserver(m_observer);
    stopTimer();
}

// Each cassette type has its own block of four files: exposure 2 of type 1 is number 6.
std::string BasicCalibrationWin::ExposureFile(int n) const
{
    return CalibrationExposureFile(n + 4 * m_iCassetteType);
}

void BasicCalibrationWin::stopTimer()
{
    if (m_timer) {
        m_timer->invalidate();
        m_timer.reset();
    }
}

void BasicCalibrationWin::windowDidLoad()
{
    m_iCassetteType = 0;
    // Slot 1 stands for the whole table: when it has a text, the table counts as filled.
    if (g_arrCalibrationTexts[1].empty())
        ::SetLocalLanguage(); // the module fills the table at its start; a window needs it anyway
    SetLocalLanguage();
    std::weak_ptr<int> alive = m_alive;
    // The timer runs in the modal panel mode so that the blinking goes on while the window is
    // modal. Without a run loop the window works but does not blink.
    if (plat::RunLoop::available())
        m_timer = plat::Timer::scheduled(
            0.5, true,
            [this, alive](plat::Timer&) {
                if (alive.lock())
                    timer_calEvent();
            },
            plat::Mode::ModalPanel);
    m_window.setEnabled("BtnCalibration", false);
    m_iStep = 0;
    for (const char* id : kIndicators)
        m_window.setBackgroundColor(id, plat::colors::black);
    m_bBlink = true;
    m_bAsking = false;
    ChangeStatus();
    // The type -1 keeps the cassette type set above. This call also replaces the English titles
    // from SetLocalLanguage with the texts of the table.
    CalibrationInit(-1);
    // Scans arrive on the receive thread; the window is only touched on the main thread.
    m_observer = plat::NotificationCenter::defaultCenter().addObserver(
        kBasicCalMsg, [this, alive](const std::string&, const plat::UserInfo& info) {
            if (info.find(msgEventNameCal[meScannerNotify]) == info.end())
                return;
            plat::RunLoop::runOnMain([this, alive] {
                if (alive.lock())
                    OnScannerNotify(snPreprocessed);
            });
        });
}

void BasicCalibrationWin::SetLocalLanguage()
{
    const char* titles[][2] = {{"BtnErase", "Erase"},         {"BtnScanA", "ScanLowDose"},
                               {"BtnScanB", "ScanMidDose"},   {"BtnScanC", "ScanHighDose"},
                               {"BtnCalibration", "Calibration"}, {"BtnAccept", "Accept"},
                               {"BtnReject", "Reject"},       {"BtnExit", "Cancel"},
                               {"LabelTopMessage", "The X-ray beam should cover the entire IP area."}};
    for (const auto& t : titles)
        m_window.setTitle(t[0], t[1]);
}

// Loads the ranges and recommended conditions from the ini file, writing the defaults first when
// they are absent, and then judges the exposures already on disk. Types other than 0 and 1 keep
// the current cassette type, or 0 if that is not valid either.
void BasicCalibrationWin::CalibrationInit(int type)
{
    if (type == 0 || type == 1)
        m_iCassetteType = type;
    else if (m_iCassetteType != 0 && m_iCassetteType != 1)
        m_iCassetteType = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const std::wstring ini = CaskorIniFile();
    const wchar_t* guide = L"Calibration Auto Guide";
    // The last exposure's limits stand for the whole section: if either is nonzero, the file's
    // values are kept and nothing is written.
    if (FileExists(ToUtf8(ini.c_str())) &&
        (IniReadLong(guide, L"CalMin3", ini.c_str(), 0) != 0 || IniReadLong(guide, L"CalMax3", ini.c_str(), 0) != 0)) {
        // The gain must be settled before the doses are read below, where it decides whether they
        // are replaced. With no scanner to ask, a lower gain unit is assumed.
        if (TDentalScanner* scanner = Scanner.load())
            scanner->CheckIsLowerGainUnit();
        else
            bLowerGainUnit = true;
    } else {
        for (int n = 0; n < 4; ++n) {
            const CalDefault& d = kDefaults[n];
            const std::wstring k = std::to_wstring(n);
            IniWriteLong(guide, (L"CalMin" + k).c_str(), ini.c_str(), d.calMin);
            IniWriteLong(guide, (L"CalMax" + k).c_str(), ini.c_str(), d.calMax);
            const std::wstring section = L"Recommended condition for Cald" + k;
            IniWriteString(section.c_str(), L"Volatge(kVp)", realText(d.volt).c_str(), ini.c_str());
            IniWriteString(section.c_str(), L"Dose(mAs)", realText(bLowerGainUnit ? d.lowerGainDose : d.dose).c_str(),
                           ini.c_str());
            IniWriteString(section.c_str(), L"SID(mm)", realText(d.sid).c_str(), ini.c_str());
        }
    }
    for (int n = 0; n < 4; ++n) {
        const std::wstring k = std::to_wstring(n);
        // Freshly written defaults are read back through the same path as existing settings, so
        // both cases end with the members filled from the file.
        m_piCalMin[n] = int(IniReadLong(guide, (L"CalMin" + k).c_str(), ini.c_str(), 0));
        m_piCalMax[n] = int(IniReadLong(guide, (L"CalMax" + k).c_str(), ini.c_str(), 0));
        const std::wstring section = L"Recommended condition for Cald" + k;
        m_pdVol[n] = IniReadDouble(section.c_str(), L"Volatge(kVp)", ini.c_str(), 0);
        m_pdDose[n] = IniReadDouble(section.c_str(), L"Dose(mAs)", ini.c_str(), 0);
        m_pdSID[n] = IniReadDouble(section.c_str(), L"SID(mm)", ini.c_str(), 0);
        // For a lower gain unit the fixed doses win over the file: a stored 0.07 for exposure 1 is
        // shown as 0.28. The file itself is not changed.
        if (bLowerGainUnit && float(m_pdDose[n]) != lgdosevals[n])
            m_pdDose[n] = lgdosevals[n];
    }
    for (int n = 0; n < 4; ++n) {
        m_piCalErr[n] = plat::colors::gray;
        const std::string file = ExposureFile(n);
        if (FileExists(file))
            Art.LoadRawImage(file.c_str());
        CheckValidExposure(n);
    }
    // Pairs of text slot and index into kStepButtons.
    const int slots[][2] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}};
    for (const auto& s : slots)
        m_window.setTitle(kStepButtons[s[1]], text(s[0]));
    m_window.setTitle("BtnCalibration", text(6));
    m_window.setTitle("BtnExit", text(7));
    m_window.setTitle("BtnAccept", text(8));
    m_window.setTitle("BtnReject", text(9));
    m_window.setTitle("LabelTopMessage", text(18));
    m_window.setHidden("BtnAccept", true);
    m_window.setHidden("BtnReject", true);
    bMakingCalibration = false;

    TDentalScanner* scanner = Scanner.load();
    // The message only informs: a resolution of 0 does not stop the window from being used.
    if (scanner && scanner->fGetStatus() == ssConnected && scanner->GetResolution() == 0)
        AlertBox(text(22), text(20));
}

// Sets the state of exposure n from the raw average of the image now in Art; the file is only
// tested for existence. With the default limits, exposure 1 is green from 1500 to 5000 and red at
// 5001. Without a file it is gray and shows the N/A text.
void BasicCalibrationWin::CheckValidExposure(int n)
{
    if (n < 0 || n > 3)
        return;
    const char* average = kAverageLabels[n];
    if (FileExists(ExposureFile(n))) {
        const int a = Art.FindRawAvg(0);
        char value[32];
        std::snprintf(value, sizeof value, "%d", a);
        m_window.setTitle(average, value);
        const bool valid = m_piCalMin[n] <= a && a <= m_piCalMax[n];
        m_piCalErr[n] = valid ? plat::colors::green : plat::colors::red;
        m_window.setTextColor(average, m_piCalErr[n]);
    } else {
        m_window.setTitle(average, text(19));
        m_piCalErr[n] = plat::colors::gray;
        m_window.setTextColor(average, plat::colors::gray);
    }
    char condition[160];
    // With the defaults of a lower gain unit, exposure 2 reads "(10000~16000)", "70.00kVp",
    // "0.84mAs" and "SID 300 mm" on four lines.
    std::snprintf(condition, sizeof condition, "(%d~%d)\n%3.2fkVp\n%3.2fmAs\nSID %3.f mm", m_piCalMin[n], m_piCalMax[n],
                  m_pdVol[n], m_pdDose[n], m_pdSID[n]);
    m_window.setTitle(kConditionLabels[n], condition);
}

void BasicCalibrationWin::ChangeStatus()
{
    // While the user is being asked, the buttons stay as EnterAsking left them; otherwise a new
    // scan could be started before the answer.
    if (m_bAsking) {
        dbgLog("TCalibrationForm::ChangeStatus but m_bAsking\n");
        return;
    }
    for (const char* id : kStepButtons)
        m_window.setEnabled(id, false);
    m_window.setEnabled("BtnCalibration", false);
    bool ready = true;
    // Only the files' existence counts here. A red exposure leaves the button enabled, and
    // BtnCalibrationClick then refuses it.
    for (int n = 0; n < 4; ++n)
        ready = ready && FileExists(CalibrationExposureFile(n));
    if (TDentalScanner* scanner = Scanner.load()) {
        const EScannerStatus s = scanner->fGetStatus();
        const int button = m_iStep >= 1 && m_iStep <= 4 ? m_iStep : 0;
        m_window.setEnabled(kStepButtons[button], s == ssConnected);
        // This depends on the order of EScannerStatus: the states before ssTransferring allow a
        // calibration. Without a scanner the saved files are enough.
        m_window.setEnabled("BtnCalibration", s < ssTransferring && ready);
    } else {
        m_window.setEnabled("BtnCalibration", ready);
    }
}

// Holds the current step until Accept or Reject. Setting m_bAsking makes the ChangeStatus call at
// the end of OnScannerNotify return without enabling the step buttons again.
void BasicCalibrationWin::EnterAsking()
{
    for (const char* id : kStepButtons)
        m_window.setEnabled(id, false);
    m_window.setEnabled("BtnCalibration", false);
    m_window.setHidden("BtnAccept", false);
    m_window.setHidden("BtnReject", false);
    m_bAsking = true;
    dbgLog("EnterAsking\n");
}

// Handles one finished scan. At step 0 the image is neither saved nor measured and the step simply
// advances. At step 2, for instance, it is saved as exposure 1: an average of 3000 lies within
// 1500 to 5000 and moves on to step 3, while 6000 brings up the question.
void BasicCalibrationWin::OnScannerNotify(int notify)
{
    if (notify != snPreprocessed)
        return;
    if (bMakingCalibration) {
        dbgLog("TCalibrationForm::OnNotify But Art.Calibration() working\n");
        return;
    }
    dbgLog("TCalibrationForm::OnNotify Get snPreprocessed Notify Message\n");
    if (m_iStep == 0) {
        BtnAcceptClick();
    } else if (m_iStep >= 1 && m_iStep <= 4) {
        const int n = m_iStep - 1;
        // Saved before the check because CheckValidExposure treats a missing file as no exposure.
        // A failed save is only logged.
        if (!gRawImage->SaveToFile(ExposureFile(n).c_str()))
            dbgLog("exposure file not saved: %s", ExposureFile(n).c_str());
        CheckValidExposure(n);
        if (m_piCalErr[n] == plat::colors::green)
            BtnAcceptClick();
        else
            EnterAsking();
    }
    dbgLog("TCalibrationForm::OnNotify snPreprocessed stReady");
    if (TDentalScanner* scanner = Scanner.load())
        scanner->fSetStatus(scanner->fGetConnectionType() == ctNtoN ? ssWaiting : ssConnected);
    ChangeStatus();
}

// Alternates two phases on each timer tick, so a full blink takes one second. Green averages stay
// lit, the others turn black in the second phase, and the Accept and Reject captions vanish and
// return with them.
void BasicCalibrationWin::timer_calEvent()
{
    const char* indicator = kIndicators[m_iStep >= 0 && m_iStep <= 4 ? m_iStep : 5];
    if (m_bBlink) {
        for (int n = 0; n < 4; ++n)
            m_window.setTextColor(kAverageLabels[n], m_piCalErr[n]);
        m_window.setBackgroundColor(indicator, plat::colors::red);
        m_window.setTitle("BtnAccept", text(16));
        m_window.setTitle("BtnReject", text(17));
        m_bBlink = false;
    } else {
        for (int n = 0; n < 4; ++n)
            if (m_piCalErr[n] != plat::colors::green)
                m_window.setTextColor(kAverageLabels[n], plat::colors::black);
        m_window.setBackgroundColor(indicator, plat::colors::black);
        m_window.setTitle("BtnAccept", "");
        m_window.setTitle("BtnReject", "");
        m_bBlink = true;
    }
}

// Runs for the user's click and also directly from OnScannerNotify when a scan needs no question.
// Accepting a red exposure turns it green, so it counts as valid for the calibration.
void BasicCalibrationWin::BtnAcceptClick()
{
    if (m_iStep > 0 && m_iStep <= 5)
        m_piCalErr[m_iStep - 1] = plat::colors::green;
    // The finished step's indicator is left red, since the timer blinks only the indicator of the
    // current step. This has to come before the step advances.
    if (m_iStep >= 0 && m_iStep <= 4)
        m_window.setBackgroundColor(kIndicators[m_iStep], plat::colors::red);
    if (m_iStep < 5)
        ++m_iStep;
    m_window.setHidden("BtnAccept", true);
    m_window.setHidden("BtnReject", true);
    m_bAsking = false;
    ChangeStatus();
}

// The step and the exposure's colour stay as they are, so the same exposure is scanned again and
// its file is overwritten by the next image.
void BasicCalibrationWin::BtnRejectClick()
{
    m_window.setHidden("BtnAccept", true);
    m_window.setHidden("BtnReject", true);
    m_bAsking = false;
    ChangeStatus();
}

void BasicCalibrationWin::btnUploadClick()
{
    APIUploadCalibrationData();
}

void BasicCalibrationWin::btnDownloadClick()
{
    // A scanner that is not connected is refused with an alert of its own; a request the connected
    // scanner's link did not send is shown here.
    const TDentalScanner* scanner = Scanner.load();
    const bool connected = scanner && (scanner->fGetStatus() == ssConnected || bFirstCheckCalibration);
    if (!SyncCalibrationData(true, true) && connected)
        AlertBox(text(22), "The calibration data could not be requested from the scanner.");
}

// Requires green exposures, runs the calculation from the working folder into the scanner's
// calibration folder, and offers the upload when a scanner is connected. A result of 1 means
// success.
void BasicCalibrationWin::BtnCalibrationClick()
{
    for (const plat::Rgb& state : m_piCalErr) {
        if (state != plat::colors::green) {
            AlertBox(text(13), text(12));
            return;
        }
    }
    // Set only after the colour check, so the early return above leaves it false. It stays set
    // while the messages are open, and both outcomes reach the reset at the end.
    bMakingCalibration = true;
    const std::string working = ToUtf8(SpecialPath.c_str());
    const int rc = Art.Calibration(working.c_str(), ScannerCalibrationFolder().c_str());
    if (rc != 1) {
        AlertBox(text(22), text(21));
    } else {
        dbgLog("calibration is done");
        AlertBox(text(15), text(14));
        // After a successful calibration no step is left to point out, so the blinking ends
        // although the window stays open.
        stopTimer();
        TDentalScanner* scanner = Scanner.load();
        if (scanner && scanner->fGetStatus() == ssConnected &&
            AlertBox("update calibation data", "Do you want to upload Calibration data?", {"OK", "Cancel"}) == 1000)
            btnUploadClick();
    }
    bMakingCalibration = false;
}

// Ends the session without a calibration. The timer is stopped first so that it does not fire on a
// window being closed, and both window flags are cleared before the modal loop ends.
void BasicCalibrationWin::buttonExit()
{
    dbgLog("delete CalibationForm done");
    stopTimer();
    bBasicCalibrationWin = false;
    bScannerControlWin = false;
    m_window.stopModal();
    m_window.close();
}
