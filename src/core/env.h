#pragma once
// Where the library keeps its files, what it runs on, and the C interface's module lock and flag.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/version.h"

namespace boost {
class mutex;
}

namespace vexil {

class Env {
public:
    // Snapshot of the machine; -1 where the system could not tell.
    struct SysInfo {
        int cpuCount = -1;
        int64_t uptimeMs = -1;
        int64_t ramTotal = -1;
        int64_t ramUsed = -1;
        int64_t processResident = -1;
        int64_t diskFree = -1;
        int64_t swapUsed = -1;
        int64_t processVirtual = -1;

        // One line for the start-up log; sizes in MB.
        std::string str() const;
    };

    // The instance, created on first use under a lock. Throws VhException when it cannot be created.
    static Env& get();
    // Deletes the instance; the next call creates a fresh one.
    static void destroy();

    // The C interface's lock, held for the whole of each call.
    static boost::mutex& getModuleIfMutex();
    static void isVexilInitCalled(bool called);
    static bool isVexilInitCalled();
    static void setModuleHandle(int& handle);
    static int getModuleHandle();

    static const VexilVersion& getVexilVersion();
    static std::string getOsInfo();
    static uint64_t getThreadId();
    static int getProcessId();
    static char getPathSep();
    static const char* getEOL();
    static SysInfo getSysInfo();

    static const char* getFilenameVexilIni();
    static const char* getFilenameVexilUiIni();
    static const char* getFilenameVexilPathIni();

    // Directories end in exactly one '/' unless empty. Each is computed once and cached until
    // resetPaths(); an empty result is computed again on the next call.
    static std::string getDirDefaultLogs();
    static std::string getDirDefaultRootData();
    static std::string getPathVexilPathIni();
    static std::string getDirRootData();
    static std::string getDirRootDataVexil();
    static std::string getDirDefaultRootReadOnly();
    static std::string getDirDefaultSamples();
    static std::string getDirDefaultTemp();
    static std::string getDirDefaultImages();
    static std::string getDirDefaultConfig();
    static std::string getDirDefaultCalibFiles();
    static std::string getDirVexilIni();
    static std::string getPathVexilIni();
    static std::string getPathVexilUiIni();
    static std::string getDirModule();
    static std::string getFilenameModule();

    // Store the normalised directory; -1 when it normalises to the empty text, else 0.
    static int setDirRootData(const std::string& dir);
    static int setDirVexilIni(const std::string& dir);
    // Forget every derived directory so that they follow new roots.
    static void resetPaths();

    // Value of one key of the path file ("" when absent or the file is unreadable).
    static std::string readFromVexilPathIni(const char* name);
    // Trim blanks, tabs, CR and LF, drop trailing '/' and '\\', append one '/' unless empty.
    static std::string ensureEndSeparator(const std::string& dir);

    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;
    virtual ~Env();

private:
    Env();

    enum CacheId {
        C_DIR_MODULE,
        C_FILENAME_MODULE,
        C_ROOT_DATA,
        C_ROOT_DATA_VEXIL,
        C_ROOT_READ_ONLY,
        C_VEXIL_INI_DIR,
        C_IMAGES,
        C_SAMPLES,
        C_LOGS,
        C_CALIB,
        C_CONFIG,
        C_TEMP,
        C_PATH_PATH_INI,
        C_PATH_VEXIL_INI,
        C_PATH_VEXIL_UI_INI,
        C_COUNT
    };
    template <typename F>
    static std::string cached(CacheId id, F compute);
    static std::string computeRootData();
    void lookUpModule();

    static std::atomic<Env*> m_pInst;

    std::atomic<int> m_moduleHandle;
    std::unique_ptr<boost::mutex> m_moduleMutex;
    std::string m_osLabel;
    std::atomic<bool> m_initCalled;
    VexilVersion m_version;
    // Guards the cached texts and the labels: other threads may ask for paths that are not filled yet.
    std::mutex m_cacheMtx;
    std::string m_cache[C_COUNT];
    bool m_emptyRootWarned;
};

} // namespace vexil
