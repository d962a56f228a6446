#pragma once
// The process log: one text file, one record per line, shared by every subsystem.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace vexil {

// Lower number = more severe. Records above the configured maximum are dropped.
// Both enums have a fixed underlying type: values outside the list arrive from callers and print as "???".
enum LogSeverity : int {
    LS_NONE = 0, // banners, always written
    LS_FATAL = 1,
    LS_ERR = 2,
    LS_WARN = 3,
    LS_NOTE = 4,
    LS_INFO = 5,
    LS_TRACE = 8,
    LS_DEV = 9,
};

enum LogCategory : int {
    LC_NONE = 0,
    LC_COM = 1,
    LC_SOCK = 2,
    LC_FUNC = 3,
    LC_STATE = 4,
    LC_PREPRC = 5,
};

const char* toStr(LogSeverity sev);  // exactly 5 characters
const char* toStr(LogCategory cat);  // exactly 6 characters
LogSeverity getLogSeverity(int v);   // v for 1..9, else 0
int getMask(LogCategory cat);        // 1 << cat for 0..5, else 0

class LogFile {
public:
    static void printMsg(LogSeverity sev, const char* func, const char* file, int line, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));
    static void printMsg(LogSeverity sev, const char* func, const char* file, int line, LogCategory cat,
                         const char* fmt, ...) __attribute__((format(printf, 6, 7)));
    static void printMsgImpl(LogSeverity sev, LogCategory cat, const char* func, const char* file, int line,
                             const char* fmt, va_list args) __attribute__((format(printf, 6, 0)));
    static void printDump(const char* data, int len);
    static char* printTime(char* buf, int len);

    // Opens path for appending (closing a log still open) and writes the INIT banner and header.
    // A log that cannot be opened drops every record.
    static void init(const char* path, const char* tag, int maxSizeKB);
    // Reads the LOGFILE settings of the main configuration.
    static void loadLogConfig();
    // Writes the END banner, trims the file to maxSizeKB and closes it; nothing when not open or
    // maxSizeKB <= 0. close() uses the stored limit.
    static void close(int maxSizeKB);
    static void close();
    // Trims the file at path to its newest whole lines within the stored limit.
    static void check_len(const char* path);
    // Copies the records of logPath that pass the masks and sevMax to outPath between warning headers.
    // 1 on success; 212 when a file cannot be opened or outPath is logPath itself; 213 without records.
    static short filter(const char* logPath, const char* outPath, LogSeverity sevMax, int showMask, int hideMask);

    // True while a log file is open (records are being written).
    static bool isOpen();

    static bool doUsePan();
    static bool doUseIntra();
    static int panDev();
    static int intraDev();
    static int leastSeverityPrinted();

    // Singleton access; created on first use, under a lock.
    static LogFile& get();
    static void destroy();

    ~LogFile();

private:
    LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    void closeStreamLocked();
    // One record while m_mtx is held.
    void writeRecordLocked(LogSeverity sev, LogCategory cat, const char* func, const char* file, int line,
                           const char* fmt, va_list args) __attribute__((format(printf, 7, 0)));
    void writeLocked(LogSeverity sev, const char* func, const char* file, int line, const char* fmt, ...)
        __attribute__((format(printf, 6, 7)));
    // Trims path to the stored limit while m_mtx is held; failures are logged.
    void trimLocked(const char* path);

    static std::atomic<LogFile*> m_pInst;

    FILE* m_file;               // guarded by m_mtx
    std::atomic<bool> m_open;   // unlocked pre-check; m_file is re-checked under m_mtx
    std::string m_path;         // guarded by m_mtx
    std::string m_tag;          // guarded by m_mtx
    std::atomic<int> m_maxSizeKB;
    std::atomic<int> m_maxSeverity;
    std::atomic<int> m_panDev;
    std::atomic<int> m_intraDev;
    std::atomic<bool> m_usePan;
    std::atomic<bool> m_useIntra;
    std::mutex m_mtx;           // one record or dump at a time
};

} // namespace vexil

// Log a record from the calling function: VLOG(LS_ERR, "Invalid arg: %d.", v);
#define VLOG(sev, ...) ::vexil::LogFile::printMsg(::vexil::sev, __func__, __FILE__, __LINE__, __VA_ARGS__)
// With a category: VLOGC(LS_TRACE, LC_FUNC, "called.");
#define VLOGC(sev, cat, ...) \
    ::vexil::LogFile::printMsg(::vexil::sev, __func__, __FILE__, __LINE__, ::vexil::cat, __VA_ARGS__)
