#pragma once
// The application's delegate: window placement and version lines at launch, the scanner SDK
// opened and closed, and the raw-image folder pruned on quit.
#include <functional>
#include <string>

namespace ribbex {

class AppController;

class AppDelegate {
public:
    static constexpr int kKeepRawFiles = 200;
    static const char* const kBundleShortVersion;
    static const char* const kBundleVersion;

    explicit AppDelegate(AppController& controller) : m_appcontrl(controller) {}

    void applicationDidFinishLaunching();
    void openScannerDevice();
    void applicationWillTerminate();
    // Prunes the raw-image folder; always true.
    bool handleRawFiles();
    void applicationWillBecomeActive() {}
    // A host that stops the application with SIGTERM or SIGINT gets the application's own quit
    // (as when its window closes, with no question asked); a second signal ends it at once.
    // Call on the main thread once the application object exists.
    void quitOnSignals();

    // Keeps the newest keep files of the folder (by creation day, ".DS_Store" aside) once it
    // holds at least keep names, deleting the rest; the number deleted.
    static int pruneFolder(const std::string& folder, int keep,
                           const std::function<std::string(const std::string&)>& creationDay);
    // CFBundleShortVersionString of an information list ("" when it has none).
    static std::string bundleShortVersion(const std::string& plistPath);

private:
    AppController& m_appcontrl;
};

} // namespace ribbex
