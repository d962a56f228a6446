// Placeholder until the process log lands: records are dropped.
#include "core/LogFile.h"

namespace vexil {

const char* toStr(LogSeverity) { return "???  "; }
const char* toStr(LogCategory) { return "?     "; }
LogSeverity getLogSeverity(int v) { return (v >= 1 && v <= 9) ? static_cast<LogSeverity>(v) : LS_NONE; }
int getMask(LogCategory c) { return (c >= 0 && c <= 5) ? (1 << c) : 0; }

struct LogFile::Impl {};
LogFile::LogFile() : m_p(nullptr) {}
LogFile::~LogFile() = default;
LogFile& LogFile::get()
{
    static LogFile inst;
    return inst;
}
void LogFile::destroy() {}
void LogFile::printMsg(LogSeverity, const char*, const char*, int, const char*, ...) {}
void LogFile::printMsg(LogSeverity, const char*, const char*, int, LogCategory, const char*, ...) {}
void LogFile::printMsgImpl(LogSeverity, LogCategory, const char*, const char*, int, const char*, va_list) {}
void LogFile::printDump(const char*, int) {}
char* LogFile::printTime(char* buf, int) { return buf; }
void LogFile::init(const char*, const char*, int) {}
void LogFile::loadLogConfig() {}
void LogFile::close(int) {}
void LogFile::close() {}
void LogFile::check_len(const char*) {}
short LogFile::filter(const char*, const char*, LogSeverity, int, int) { return 212; }
bool LogFile::doUsePan() { return true; }
bool LogFile::doUseIntra() { return true; }
int LogFile::panDev() { return 4; }
int LogFile::intraDev() { return 4; }
int LogFile::leastSeverityPrinted() { return 9; }

} // namespace vexil
