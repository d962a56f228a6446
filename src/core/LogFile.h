#pragma once
// The process log: one text file, one record per line, shared by every subsystem.
#include <cstdarg>
#include <cstdio>
#include <string>

namespace vexil {

// Lower number = more severe. Records above the configured maximum are dropped.
enum LogSeverity {
    LS_NONE = 0, // banners, always written
    LS_FATAL = 1,
    LS_ERR = 2,
    LS_WARN = 3,
    LS_NOTE = 4,
    LS_INFO = 5,
    LS_TRACE = 8,
    LS_DEV = 9,
};

enum LogCategory {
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

    static void init(const char* path, const char* tag, int maxSizeKB);
    static void loadLogConfig();
    static void close(int maxSizeKB);
    static void close();
    static void check_len(const char* path);
    static short filter(const char* logPath, const char* outPath, LogSeverity sevMax, int showMask, int hideMask);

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
    struct Impl;
    Impl* m_p;
};

} // namespace vexil

// Log a record from the calling function: VLOG(LS_ERR, "Invalid arg: %d.", v);
#define VLOG(sev, ...) ::vexil::LogFile::printMsg(::vexil::sev, __func__, __FILE__, __LINE__, __VA_ARGS__)
// With a category: VLOGC(LS_TRACE, LC_FUNC, "called.");
#define VLOGC(sev, cat, ...) \
    ::vexil::LogFile::printMsg(::vexil::sev, __func__, __FILE__, __LINE__, ::vexil::cat, __VA_ARGS__)
