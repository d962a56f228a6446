/*
 * Runs the application's launch and quit sequences around the scanner SDK. At launch the window is
 * placed, the versions are logged, and the SDK is opened, told to listen for RFID and only then
 * asked to open a scanner. At quit the scanner is closed before the SDK, the raw-image folder is
 * pruned and the log is closed last. Both paths reach the SDK through the controller's set of
 * function pointers, and a null entry skips its step. A stop signal goes through a pipe, so that
 * the quit itself runs from the main run loop and not in signal context.
 */
#include "scanner-app/appDelegate.h"

#include "scanner-app/appController.h"
#include "scanner-app/fileTools.h"
#include "scanner-app/logFile.h"
#include "scanner-app/model.h"

#include "platform/appkit/window.h"
#include "platform/foundation/runLoop.h"
#include "platform/foundation/system.h"
#include "platform/foundation/wideText.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ribbex {

const char* const AppDelegate::kBundleShortVersion = "1.0";
const char* const AppDelegate::kBundleVersion = "1";

namespace {

const char* const kFrameworkInfo =
    "/Library/Frameworks/CaskorDentalOSXSDK.framework/Versions/Current/Resources/Info.plist";

// The write end of the signal pipe; the handler does nothing but write the signal number.
int gSignalPipe = -1;

// Only async-signal-safe calls are allowed in here. errno is put back because the interrupted code
// may be about to read it.
void onQuitSignal(int sig)
{
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    if (::write(gSignalPipe, &b, 1) < 0) {
        // a full pipe already holds a quit
    }
    errno = saved;
}

} // namespace

void AppDelegate::quitOnSignals()
{
    int fds[2];
    // A second call ends here, since the pipe and the handlers serve the whole process. O_NONBLOCK
    // keeps the handler from hanging on a full pipe and lets the read loop below end once the pipe
    // is empty.
    if (gSignalPipe >= 0 || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    gSignalPipe = fds[1];
    const int readEnd = fds[0];
    plat::RunLoop::main().addFd(readEnd, plat::RunLoop::FdRead, [this](int fd, unsigned) {
        unsigned char sig = 0;
        bool got = false;
        // Drains the pipe, so several signals that arrive before the loop runs lead to one quit;
        // sig keeps the last number read.
        while (::read(fd, &sig, 1) == 1)
            got = true;
        if (!got)
            return;
        LogFile::printf("Signal %d: quit", int(sig));
        if (m_appcontrl.terminate)
            m_appcontrl.terminate();
    });
    struct sigaction sa {};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND restores the default action after the first delivery, so the same signal sent
    // again ends the process. SA_RESTART lets interrupted system calls resume where the platform
    // supports it.
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

// A plain text search, not an XML parse: it takes the first string element after the key. An
// unreadable file, a missing key or an unclosed element gives an empty string.
std::string AppDelegate::bundleShortVersion(const std::string& plistPath)
{
    std::ifstream in(plistPath);
    if (!in)
        return {};
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const size_t key = text.find("<key>CFBundleShortVersionString</key>");
    if (key == std::string::npos)
        return {};
    const size_t open = text.find("<string>", key);
    const size_t close = open == std::string::npos ? open : text.find("</string>", open);
    if (close == std::string::npos)
        return {};
    // 8 is the length of the opening tag, so the copy starts just behind it.
    return text.substr(open + 8, close - open - 8);
}

void AppDelegate::applicationDidFinishLaunching()
{
    plat::Window& w = m_appcontrl.window();
    w.show();
    if (m_appcontrl.isAdminApp()) {
        w.setTitle("", "RibbexAdmin");
    } else {
        LogFile::print("Setting always on top!");
        w.setLevel(plat::Window::statusWindowLevel());
    }
    w.setBackgroundColor("", plat::Rgb{196, 207, 230});

    const ScannerSdk& sdk = m_appcontrl.sdk();
    LogFile::print(std::string("Application bundle version: ") + kBundleShortVersion);
    LogFile::print(std::string("Bundle build version: ") + kBundleVersion);
    // The version entries are pointers to data; a null one is logged as 0.0 or as empty text.
    LogFile::printf("SDK framework version: %f", sdk.versionNumber ? *sdk.versionNumber : 0.0);
    LogFile::print(std::string("Framework version string: ") + (sdk.versionString ? sdk.versionString : ""));
    LogFile::print("Framework Bundle short version string: " +
                   bundleShortVersion(plat::Paths::resolve(kFrameworkInfo)));

    // At most 260 wide characters with the terminator, as the SDK's folder buffer holds.
    std::wstring folder = plat::wideFromUtf8(FileTools::currWorkFolder());
    if (folder.size() > 259)
        folder.resize(259);
    LogFile::print("App launched. Open SDK...");
    if (sdk.OpenScannerSDK)
        sdk.OpenScannerSDK(folder.c_str());
    LogFile::print("OK. Set listening...");
    if (sdk.SetRFIDListening)
        sdk.SetRFIDListening(true);
    LogFile::print("OK. Open Scanner...");
    openScannerDevice();
    LogFile::print("OK.");

    if (m_appcontrl.isStudy())
        w.setFrame(20, 55, 200, 50);
}

void AppDelegate::openScannerDevice()
{
    if (m_appcontrl.sdk().OpenScanner)
        m_appcontrl.sdk().OpenScanner();
}

void AppDelegate::applicationWillTerminate()
{
    const ScannerSdk& sdk = m_appcontrl.sdk();
    LogFile::print("appTerm: Close Scanner...");
    if (sdk.CloseScanner)
        sdk.CloseScanner();
    LogFile::print("appTerm: OK. Close SDK...");
    if (sdk.CloseScannerSDK)
        sdk.CloseScannerSDK();
    LogFile::print("appTerm: OK. Handle raw files...");
    handleRawFiles();
    LogFile::print("OK. App will terminate NOW!");
    // Closed last, because pruning still logs each deletion.
    LogFile::close();
}

int AppDelegate::pruneFolder(const std::string& folder, int keep,
                             const std::function<std::string(const std::string&)>& creationDay)
{
    const auto names = FileTools::folderContents(folder);
    // Spares a small folder the creation-day lookups. The second test below counts again without
    // ".DS_Store": with keep = 200 and 203 names including it, 202 files remain and the two oldest
    // go.
    if (!names || names->size() < static_cast<size_t>(keep))
        return 0;
    struct Entry {
        std::string path;
        long day;
    };
    std::vector<Entry> files;
    for (const std::string& name : *names) {
        if (name == ".DS_Store")
            continue;
        const std::string path = folder + "/" + name;
        // atol gives 0 for text that does not start with a number, so such a file sorts behind
        // every positive day.
        files.push_back({path, std::atol(creationDay(path).c_str())});
    }
    if (files.size() <= static_cast<size_t>(keep))
        return 0;
    // Newest day first, so everything from index keep on can go. The stable sort leaves files of
    // one day in the order the folder listing gave them.
    std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.day > b.day; });
    int deleted = 0;
    for (size_t i = static_cast<size_t>(keep); i < files.size(); ++i) {
        LogFile::printf("Delete file: %s", files[i].path.c_str());
        // A file that cannot be deleted is logged and left out of the count, and the loop goes on.
        if (FileTools::deleteFile(files[i].path))
            ++deleted;
        else
            LogFile::printf("FAILED delete file: %s", files[i].path.c_str());
    }
    return deleted;
}

bool AppDelegate::handleRawFiles()
{
    pruneFolder(Model::getStorageRawPath(), kKeepRawFiles,
                [](const std::string& path) { return FileTools::getFileCreatDate(path); });
    return true;
}

} // namespace ribbex
