#include "scanner-sdk/CaskorDentalOSXSDK.h"

#include "scanner-sdk/basicCalibrationWin.h"
#include "scanner-sdk/calibrationTransfer.h"
#include "scanner-sdk/dentalScanner.h"
#include "scanner-sdk/image/artwork.h"
#include "scanner-sdk/image/rotationalGeometry.h"
#include "scanner-sdk/image/scanImage.h"
#include "scanner-sdk/ini/caskorIni.h"
#include "scanner-sdk/scannerControlWin.h"
#include "scanner-sdk/scannerPacket.h"
#include "scanner-sdk/sessionDesk.h"
#include "scanner-sdk/sonar.h"
#include "scanner-sdk/uidManager.h"

#include "platform/appkit/application.h"
#include "platform/foundation/runLoop.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

bool bDuplicate = false;
const double CaskorDentalOSXSDKVersionNumber = 1.0;
const char CaskorDentalOSXSDKVersionString[] = "@(#)PROGRAM:CaskorDentalOSXSDK  PROJECT:CaskorDentalOSXSDK-1\n";

std::atomic<bool> bInitializeModules{false};
std::atomic<int> CalibrationStep{csOff};
std::atomic<bool> bInitCalibration{false};

namespace {

std::unique_ptr<TDentalScanner> gScanner;
std::unique_ptr<TSonar> gSonar;
// Serialises RequestImageList's callers; DestroyModules takes it too, so that a waiting list
// request never outlives the scanner object.
std::mutex gListBusy;

TDentalScanner* scanner()
{
    return Scanner.load();
}

EScannerStatus status()
{
    TDentalScanner* s = scanner();
    return s ? s->fGetStatus() : ssNone;
}

// Set while the application object is the SDK's own (the host has none): a headless one whose
// main run loop runs on a thread of the SDK's, from module start to module end.
std::atomic<bool> gOwnApplication{false};

// Runs fn on the main thread and waits (with atTopLevel, outside the main loop's slices and
// modal sessions); an exception comes back to the caller.
void waitOnMain(const std::function<void()>& fn, bool atTopLevel = false)
{
    std::exception_ptr error;
    const auto work = [&] {
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
    };
    if (atTopLevel)
        plat::RunLoop::performOnMainAtTopLevel(work);
    else
        plat::RunLoop::performOnMain(work, true);
    if (error)
        std::rethrow_exception(error);
}

// Window work belongs to the main thread.
void onMain(const std::function<void()>& fn)
{
    if (!plat::RunLoop::available() || plat::RunLoop::isMainThread())
        fn();
    else
        waitOnMain(fn);
}

// The transports, timers and windows live on the main run loop. A host with its own application
// object calls from its main thread, as the app does; a host without one calls from threads the
// run loop never sees, so the module's setting up and tearing down go to the SDK's own thread,
// where they run as a call from its top level would: never inside a slice of the loop that a
// timer's work (a poll waiting for its transfer) or an image run is in, whose objects they end.
void onLoopThread(const std::function<void()>& fn)
{
    if (gOwnApplication && !plat::RunLoop::isMainThread())
        waitOnMain(fn, true);
    else
        fn();
}

// No exception leaves an exported function: it is logged and the function gives its fallback.
template <class R, class F>
R guarded(const char* name, R fallback, F&& body) noexcept
{
    try {
        return body();
    } catch (const std::exception& e) {
        dbgLog("%s failed: %s", name, e.what());
    } catch (...) {
        dbgLog("%s failed", name);
    }
    return fallback;
}

template <class F>
void guarded(const char* name, F&& body) noexcept
{
    guarded(name, 0, [&] {
        body();
        return 0;
    });
}

void clearRawImage()
{
    std::fill_n(gRawImage->Pixels(), size_t(std::max(gRawImage->fGetCount(), 0)), uint16_t(0));
}

TPipelineHooks moduleHooks()
{
    TPipelineHooks h;
    h.ClearRawImage = clearRawImage;
    h.SetPath = [](const char* folder) { Art.SetPath(folder); };
    h.LoadRawImage = [](uint16_t* pixels, int width, int height, int ticks, int resolution, int sizeIP) {
        Art.LoadRawImage(pixels, width, height, ticks, resolution, sizeIP);
    };
    h.SetRawTexts = [](const char* model, const char* make) {
        gRawImage->SetModelText(model);
        gRawImage->SetMakeText(make);
    };
    h.Run = [] { Art.Run(); };
    h.SyncCalibrationData = SyncCalibrationData;
    h.ShowWorking = ShowWorkingWindow;
    return h;
}

// A field's text for GetPatientID; valid until the calling thread's next call.
const char* patientText(const std::string& text)
{
    thread_local char buffer[65];
    CopyText(buffer, sizeof buffer, text.c_str());
    return buffer;
}

} // namespace

void InitializeModules(std::wstring& folder)
{
    // A host without an application object (a program that binds the C functions and nothing
    // else) gets the SDK's own until DestroyModules; a host with one keeps using it.
    if (plat::Application::startOwnThread())
        gOwnApplication = true;
    onLoopThread([&folder] {
        dbgLog("Dental type");
        GetComputerName();
        dbgLog("%s", computername);
        if (folder.empty() || folder.back() != L'/')
            folder += L'/';
        SpecialPath = folder;

        const std::wstring ini = CaskorIniFile();
        char value[256] = {};
        IniReadString(L"SCANNER", L"CONNECTION", L"NULL", ini.c_str(), value, sizeof value);
        if (std::strcmp(value, "NULL") == 0)
            IniWriteString(L"SCANNER", L"CONNECTION", L"AUTO", ini.c_str());
        IniReadString(L"NETWORK", L"HOST", L"NULL", ini.c_str(), value, sizeof value);
        if (std::strcmp(value, "NULL") == 0)
            IniWriteString(L"NETWORK", L"HOST", L"0.0.0.0", ini.c_str());
        IniWriteString(L"SCANNER", L"PATH", SpecialPath.c_str(), ini.c_str());

        SetLocalLanguage();
        AllocScannerInfoList();

        InstallPipelineHooks(moduleHooks());
        ModuleReceiveFunctions.calibration = ReceiveCalibration;
        gScanner = std::make_unique<TDentalScanner>();
        gSonar = std::make_unique<TSonar>();
        Sonar = gSonar.get();

        OnImage = ReceiveImage;
        OnCalibration = ReceiveCalibration;
        OnQuerySession = ReceiveQuerySession;
        OnQuerySession2 = ReceiveQuerySession2;
        OnDemoNumber = ReceiveDemoNumber;
        OnSonar = ReceiveSonar;

        bInitializeModules = true;
    });
}

void DestroyModules()
{
    bInitializeModules = false;
    {
        std::lock_guard<std::mutex> listLock(gListBusy);
        onLoopThread([] {
            OnDemoNumber = nullptr;
            OnImage = nullptr;
            OnCalibration = nullptr;
            OnQuerySession = nullptr;
            OnSonar = nullptr;
            gScanner.reset();
            Sonar = nullptr;
            gSonar.reset();
            onMain(ReleaseServiceWindows);
            FreeScannerInfoList();
        });
    }
    if (gOwnApplication.exchange(false))
        plat::Application::endOwnThread();
    dbgLog("DestroyModules done\n");
}

// ---- exported functions

bool OpenScannerSDK(const wchar_t* folder)
{
    return guarded("OpenScannerSDK", false, [&] {
        // No folder means the current one; "." stays "." (InitializeModules adds the slash).
        SpecialPath = folder && *folder ? folder : L".";
        std::wstring path = SpecialPath;
        InitializeModules(path);
        Geo.InitGeoParams(false);
        dbgLog("call OpenScannerSDK");
        return true;
    });
}

void CloseScannerSDK()
{
    guarded("CloseScannerSDK", [] {
        dbgLog("call CloseScannerSDK");
        DestroyModules();
    });
}

bool OpenScanner2(EConnectionType type)
{
    return guarded("OpenScanner", false, [type] {
        TDentalScanner* s = scanner();
        if (!bInitializeModules || !s) {
            dbgLog("call OpenScanner but not initialized \n");
            return false;
        }
        bool opened = false;
        onLoopThread([&] {
            if (TDentalScanner* sc = scanner())
                opened = sc->OpenScanner(type);
        });
        return opened;
    });
}

bool OpenScanner()
{
    return OpenScanner2(ctNone);
}

void CloseScanner()
{
    guarded("CloseScanner", [] {
        onLoopThread([] {
            if (TDentalScanner* s = scanner())
                s->CloseScanner();
        });
    });
}

EScannerStatus GetScannerStatus()
{
    // A host that polls sees "transferring" from the start of an image's transfer until its final image
    // can be fetched: the transport is connected again once the bytes are in, but the image run that
    // follows holds GetImageSize and GetImageBuffer.
    return guarded("GetScannerStatus", ssNone, [] {
        TDentalScanner* s = scanner();
        const EScannerStatus st = s ? s->fGetStatus() : ssNone;
        return st == ssConnected && s->IsHandingOverImage() ? ssTransferring : st;
    });
}

EConnectionType GetScannerConnectionType()
{
    return guarded("GetScannerConnectionType", ctNone, [] {
        TDentalScanner* s = scanner();
        return s ? s->fGetConnectionType() : ctNone;
    });
}

int GetScannerError()
{
    return guarded("GetScannerError", 0, [] {
        if (bDuplicate)
            return 2;
        TDentalScanner* s = scanner();
        return s ? s->GetScannerError() : 0;
    });
}

int GetProgress()
{
    return guarded("GetProgress", -1, [] {
        TDentalScanner* s = scanner();
        return s ? s->fGetProgress() : -1;
    });
}

int GetResolution()
{
    return guarded("GetResolution", 1, [] {
        TDentalScanner* s = scanner();
        return s ? s->GetResolution() : 1;
    });
}

int GetIPSize()
{
    return guarded("GetIPSize", 0, [] {
        TDentalScanner* s = scanner();
        return s ? s->GetIPSize() : 0;
    });
}

int GetScannerPN(char* text, int size)
{
    return guarded("GetScannerPN", 0, [&] {
        TDentalScanner* s = scanner();
        if (!s || s->fGetStatus() < ssConnected)
            return 0;
        const std::string identity = s->Identity();
        const int length = int(identity.size());
        if (!text || size <= 0)
            return length + 1;
        if (length < size) {
            std::memcpy(text, identity.c_str(), size_t(length) + 1);
            return length;
        }
        std::memcpy(text, identity.data(), size_t(size) - 1);
        text[size - 1] = '\0';
        return size - 1;
    });
}

SCANNER_INFO_ENTRY* RequestScannerList(int* count)
{
    if (count)
        *count = 0;
    return guarded("RequestScannerList", static_cast<SCANNER_INFO_ENTRY*>(nullptr), [&] {
        const bool listed = status() > ssWaiting && ScannerInfoList;
        if (count)
            *count = listed ? 1 : 0;
        return listed ? ScannerInfoList : nullptr;
    });
}

unsigned char* RequestImageList()
{
    return guarded("RequestImageList", static_cast<unsigned char*>(nullptr), []() -> unsigned char* {
        if (status() != ssConnected)
            return nullptr;
        std::lock_guard<std::mutex> busy(gListBusy);
        TDentalScanner* s = scanner();
        if (!bInitializeModules || !s)
            return nullptr;
        // From a handler that the packet parser calls (a notification on its thread) the list
        // could arrive only after this returns.
        if (s->IsParsingOnThisThread()) {
            dbgLog("RequestImageList refused inside the packet parser");
            return nullptr;
        }
        if (!s->RequestImageList()) {
            dbgLog("failed to RequestImageList"); // nothing was sent: no list will come
            return nullptr;
        }
        dbgLog("succeeded to RequestImageList");
        const auto received = [] {
            TDentalScanner* sc = scanner();
            return sc && sc->ListState() == 2;
        };
        const auto slice = [] {
            if (plat::RunLoop::available())
                plat::RunLoop::current().runFor(0.01);
        };
        for (int i = 0; i < 1000 && !received() && bInitializeModules; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            slice();
        }
        for (int i = 0; i < 299 && !received() && bInitializeModules; ++i) {
            slice();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        if (!received() || !ScannerInfoList) {
            dbgLog("faild to canceled");
            return nullptr;
        }
        dbgLog("get Index ok");
        return ScannerInfoList[0].index;
    });
}

bool RequestImageFromList(int index)
{
    return guarded("RequestImageFromList", false, [index] {
        TDentalScanner* s = scanner();
        if (unsigned(index) > 99u || !s || s->fGetStatus() != ssConnected)
            return false;
        return s->DownloadData(KIND_IMAGE, index);
    });
}

bool ClearImages()
{
    return guarded("ClearImages", false, [] {
        TDentalScanner* s = scanner();
        return s ? s->ClearImages() : false;
    });
}

void GetImageSize(int* width, int* height)
{
    guarded("GetImageSize", [&] {
        std::lock_guard<std::recursive_mutex> run(ImageRunMutex);
        if (width)
            *width = gFinImage->fGetWidth();
        if (height)
            *height = gFinImage->fGetHeight();
    });
}

uint16_t* GetImageBuffer()
{
    return guarded("GetImageBuffer", static_cast<uint16_t*>(nullptr), [] {
        std::lock_guard<std::recursive_mutex> run(ImageRunMutex);
        return gFinImage->Pixels();
    });
}

bool SetPatientID(const char* text, int length)
{
    return guarded("SetPatientID", false, [&] {
        TDentalScanner* s = scanner();
        if (!s)
            return false;
        s->StorePatient(text, length);
        const EScannerStatus st = s->fGetStatus();
        if (st == ssTransferring) {
            dbgLog("SetPatientID canceld by transferring");
            return false;
        }
        if (st == ssConnected || st == ssSleeping)
            s->SendSwSwithPatientID();
        return true;
    });
}

const char* GetPatientID(ERFIDNotify which)
{
    return guarded("GetPatientID", static_cast<const char*>(nullptr), [which]() -> const char* {
        TDentalScanner* s = scanner();
        if (!s)
            return nullptr;
        if (which == rnImage)
            return patientText(s->GetImagePatientID());
        if (which == rnSession)
            return patientText(s->Patient());
        return nullptr;
    });
}

int64_t GetUID(ERFIDNotify which)
{
    return guarded("GetUID", int64_t(0), [which]() -> int64_t {
        TDentalScanner* s = scanner();
        if (!s)
            return 0;
        switch (which) {
        case rnSession:
            return s->GetScannerUID();
        case rnImage:
            return s->GetImageUID();
        case snTagged: {
            TUIDManager* uids = pUIDMan.load();
            return uids ? uids->LastTag() : 0;
        }
        default:
            return 0;
        }
    });
}

ERFIDStatus GetRFIDReaderStatus()
{
    return guarded("GetRFIDReaderStatus", rsNone, [] {
        TUIDManager* uids = pUIDMan.load();
        return uids ? uids->GetRFIDReaderConnection() : rsNone;
    });
}

bool GetRFIDListening()
{
    return guarded("GetRFIDListening", false, [] {
        TUIDManager* uids = pUIDMan.load();
        return uids && uids->GetListening();
    });
}

void SetRFIDListening(bool on)
{
    guarded("SetRFIDListening", [on] {
        if (TUIDManager* uids = pUIDMan.load())
            uids->SetListening(on);
    });
}

bool IsScannerBlockingMode()
{
    return guarded("IsScannerBlockingMode", false, [] {
        TDentalScanner* s = scanner();
        return s && s->IsScannerBlockingMode();
    });
}

bool SetScannerBlockingMode(bool on)
{
    return guarded("SetScannerBlockingMode", false, [on] {
        TDentalScanner* s = scanner();
        if (!s || s->fGetStatus() != ssConnected)
            return false;
        s->Device_SetRegister(REG_BLOCKING, on ? 1 : 0, false, nullptr);
        return true;
    });
}

bool SleepScanner(bool sleep)
{
    return guarded("SleepScanner", false, [sleep] {
        TDentalScanner* s = scanner();
        const EScannerStatus st = s ? s->fGetStatus() : ssNone;
        if (st != ssConnected && st != ssSleeping)
            return false;
        if (sleep)
            s->Device_SetRegister(REG_SLEEP, 1, false, nullptr);
        else
            s->Device_SetRegister(REG_WAKE, 0, false, nullptr);
        return true;
    });
}

void SetAutoContrast(bool on)
{
    Art.autoContrast = on;
}

bool ShowCalibrationDialog(bool show)
{
    guarded("ShowCalibrationDialog", [show] {
        // Windows need an application object: without one (before OpenScannerSDK in a host that
        // has none) there is nothing to show them with.
        if (show && plat::RunLoop::available() && !bBasicCalibrationWin.exchange(true)) {
            struct Clear {
                ~Clear() { bBasicCalibrationWin = false; }
            } clear;
            onMain([] {
                BasicCalibrationWin window;
                window.window().runModal();
            });
        }
    });
    return true;
}

void ShowScannerControlDialog(bool show)
{
    guarded("ShowScannerControlDialog", [show] {
        if (show && plat::RunLoop::available())
            onMain(OpenScannerControlWin);
    });
}

void InitCalibrationMode()
{
    guarded("InitCalibrationMode", [] {
        CalibrationStep = csStarted;
        InitCalibrationSteps();
        bInitCalibration = true;
    });
}

void EndCalibrationMode()
{
    CalibrationStep = csOff;
    bInitCalibration = false;
}

ECalibrationStep GetCalibrationStep()
{
    return bInitCalibration ? ECalibrationStep(CalibrationStep.load()) : csOff;
}

void AcceptNextCalibrationStep()
{
    guarded("AcceptNextCalibrationStep", [] {
        if (!bInitCalibration)
            return;
        const int step = std::clamp(CalibrationStep.load(), int(csOff), int(csDone));
        calInfos[step].Accepted = 1;
        if (step >= csExposure1 && step <= csExposure4) {
            const std::string file = CalibrationExposureFile(step - csExposure1);
            if (!gRawImage->SaveToFile(file.c_str()))
                dbgLog("exposure file not saved: %s", file.c_str());
        }
        CalibrationStep = step <= csStarted ? csExposure1 : std::min(step + 1, int(csDone));
        TEventMessenger(ssNone, snCalibrationStep, rsNone, rnNone);
    });
}

void GetCalStepInfo(ECalibrationStep step, TCalibrationInfo* info)
{
    if (info && step >= csOff && step <= csDone)
        *info = calInfos[step];
}

bool UploadCalibrationFile()
{
    return guarded("UploadCalibrationFile", false, [] { return APIUploadCalibrationData(); });
}

bool DownloadCalibrationFile()
{
    return guarded("DownloadCalibrationFile", false, [] { return SyncCalibrationData(true, true); });
}

int MakeCalibration()
{
    return 0;
}

bool DoRun()
{
    return true;
}

void SetResolution(EScanResolution) {}

void CheckScannedRawAvg() {}

void RecvPreprocessed() {}
