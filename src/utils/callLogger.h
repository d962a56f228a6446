#pragma once
// Logs one C interface call: its entry when it starts and its result code when the logger goes out of
// scope, so every way out of the function is covered.
#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

#include "core/LogFile.h"

namespace vexil {
class LogBase;
}

namespace vexil::utils {

class CallLogger {
public:
    // 0 entry + every return, 1 entry + failed returns, 2 every return, 3 failed returns, other: nothing.
    using LogMode = int;

    struct Config {
        LogMode group1Mode = 4;
        LogMode group2Mode = 4;
        LogMode group3Mode = 4;
        LogBase* log = nullptr;
    };

    struct Attrib {
        LogMode mode;
        const char* file;
        const char* func;
        int line;
    };

    // Logs nothing unless a mode is set; writes to the discarding logger.
    CallLogger();
    explicit CallLogger(const Config& cfg);
    CallLogger(const Config& cfg, const Attrib& attrib);
    CallLogger(const Config& cfg, const Attrib& attrib, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    CallLogger(const CallLogger&) = delete;
    CallLogger& operator=(const CallLogger&) = delete;
    // Writes the return record; never throws.
    virtual ~CallLogger();

    void logStart(const Attrib& attrib);
    // The entry record "called. <args>", at most 499 characters; the arguments are never reused as a format.
    void logStart(const Attrib& attrib, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // Extra text for the return record, at most 198 characters.
    void logReturn(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    CallLogger& operator=(short code)
    {
        m_code = code;
        return *this;
    }
    operator short() const { return m_code; }
    void code(short c) { m_code = c; }
    short code() const { return m_code; }
    void line(int l) { m_line = l; }
    int line() const { return m_line; }
    void setLineAndOptionallyCode(int l) { m_line = l; }
    void setLineAndOptionallyCode(int l, short c) { setLineAndCode(l, c); }
    void setLineAndCode(int l, short c)
    {
        m_line = l;
        m_code = c;
    }
    void logMode(LogMode mode) { m_mode = mode; }
    LogMode logMode() const { return m_mode; }

    void addOkCode(short code);
    void addCodeWithSeverity(short code, LogSeverity sev);

    virtual bool isCodeOk(short code) const;
    virtual bool isCodeSeveritySet(short code) const;
    // TRACE for ok codes, else the first severity added for the code, else 0.
    virtual LogSeverity severityOfCode(short code) const;

private:
    void vlogStart(const Attrib& attrib, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));
    void writeReturn();

    Config m_cfg;
    LogMode m_mode;
    const char* m_file;
    const char* m_func;
    int m_line;
    short m_code;
    std::string m_extra;
    std::vector<short> m_okCodes;
    std::vector<std::pair<short, LogSeverity>> m_codeSeverities;
};

} // namespace vexil::utils
