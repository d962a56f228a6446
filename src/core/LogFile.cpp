/*
 * Writes timestamped text records to one log file for the whole process. printMsg passes its
 * arguments to printMsgImpl, which drops a record without locking when the log is closed or the
 * severity is above the limit, and otherwise formats it under m_mtx through writeRecordLocked.
 * Functions whose name ends in Locked expect the caller to hold m_mtx; that mutex is not
 * recursive, so code running under it reports through writeLocked, not printMsg. init opens the
 * stream and loads the settings; close writes the end banner, trims the file and shuts the stream.
 * The instance pointer is guarded by a separate mutex.
 */
#include "core/LogFile.h"

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/env.h"
#include "core/errcodes.h"
#include "core/logFilter.h"
#include "core/logTrim.h"
#include "core/vexiliniClass.h"

namespace vexil {

// The padding keeps the columns of a record aligned. 6 and 7 have no enumerator, so they end at
// the question marks.
const char* toStr(LogSeverity sev)
{
    switch (sev) {
    case LS_NONE: return "     ";
    case LS_FATAL: return "FATAL";
    case LS_ERR: return "ERR  ";
    case LS_WARN: return "WARN ";
    case LS_NOTE: return "NOTE ";
    case LS_INFO: return "INFO ";
    case LS_TRACE: return "TRACE";
    case LS_DEV: return "DEV  ";
    }
    return "???  ";
}

const char* toStr(LogCategory cat)
{
    switch (cat) {
    case LC_NONE: return "      ";
    case LC_COM: return "com   ";
    case LC_SOCK: return "sock  ";
    case LC_FUNC: return "func  ";
    case LC_STATE: return "state ";
    case LC_PREPRC: return "preprc";
    }
    return "?     ";
}

// The range check lets 6 and 7 through although the enum has no name for them; as thresholds they
// still compare correctly.
LogSeverity getLogSeverity(int v)
{
    return (v >= 1 && v <= 9) ? static_cast<LogSeverity>(v) : LS_NONE;
}

// LC_FUNC (3) gives 8, so several categories can be combined with a bitwise or.
int getMask(LogCategory c)
{
    return (c >= 0 && c <= 5) ? (1 << c) : 0;
}

namespace {

std::mutex& instanceMutex()
{
    // A function-local static is built on first use, which makes the lock usable even from static
    // initialisers that run before those of this file.
    static std::mutex m;
    return m;
}

// Part of path after its last '/'.
const char* baseName(const char* path)
{
    if (!path)
        return "file?";
    const char* s = std::strrchr(path, '/');
    return s ? s + 1 : path;
}

const char* const kInitBanner = "------ INIT ------------------------ INIT -------";
const char* const kEndBanner = "------ END ------------------------- END --------";

} // namespace

std::atomic<LogFile*> LogFile::m_pInst{nullptr};

// The limit starts at 9, so nothing named in LogSeverity is filtered until loadLogConfig has read
// the settings.
LogFile::LogFile()
    : m_file(nullptr), m_open(false), m_maxSizeKB(0), m_maxSeverity(9), m_panDev(0), m_intraDev(0), m_usePan(false),
      m_useIntra(false)
{
}

LogFile::~LogFile()
{
    std::lock_guard<std::mutex> lk(m_mtx);
    closeStreamLocked();
}

LogFile& LogFile::get()
{
    // The acquire load pairs with the release store below: a thread that sees the pointer also
    // sees the finished object. The second look under the mutex stops two first callers from
    // creating two instances.
    LogFile* p = m_pInst.load(std::memory_order_acquire);
    if (p)
        return *p;
    std::lock_guard<std::mutex> lk(instanceMutex());
    p = m_pInst.load(std::memory_order_relaxed);
    if (!p) {
        p = new LogFile();
        m_pInst.store(p, std::memory_order_release);
    }
    return *p;
}

void LogFile::destroy()
{
    std::lock_guard<std::mutex> lk(instanceMutex());
    // The pointer is cleared before the object dies, so a later get() builds a new, closed log.
    // References obtained from get() earlier end here.
    delete m_pInst.exchange(nullptr, std::memory_order_acq_rel);
}

void LogFile::closeStreamLocked()
{
    // Cleared before the stream goes, so that callers of the unlocked check in printMsgImpl turn
    // back early.
    m_open = false;
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

bool LogFile::isOpen()
{
    return get().m_open;
}

char* LogFile::printTime(char* buf, int len)
{
    // The text takes 23 characters plus the terminator. A length of 24 or less is refused and the
    // buffer stays as it was; 25 is the smallest accepted.
    if (!buf || len <= 24)
        return buf;
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    const char* wd = (t.tm_wday >= 0 && t.tm_wday <= 6) ? days[t.tm_wday] : "Err";
    std::snprintf(buf, static_cast<size_t>(len), "%s %04d.%02d.%02d %02d:%02d:%02d", wd, t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

void LogFile::printMsg(LogSeverity sev, const char* func, const char* file, int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    printMsgImpl(sev, LC_NONE, func, file, line, fmt, args);
    va_end(args);
}

void LogFile::printMsg(LogSeverity sev, const char* func, const char* file, int line, LogCategory cat,
                       const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    printMsgImpl(sev, cat, func, file, line, fmt, args);
    va_end(args);
}

void LogFile::printMsgImpl(LogSeverity sev, LogCategory cat, const char* func, const char* file, int line,
                           const char* fmt, va_list args)
{
    LogFile& lf = get();
    // A cheap test for the common case of a dropped record, made without the mutex. LS_NONE is 0
    // and passes whatever limit from 0 to 9 is set.
    if (!lf.m_open.load(std::memory_order_acquire) || static_cast<int>(sev) > lf.m_maxSeverity)
        return;
    std::lock_guard<std::mutex> lk(lf.m_mtx);
    lf.writeRecordLocked(sev, cat, func, file, line, fmt, args);
}

// For code that already holds m_mtx, where printMsg would block on the same mutex.
void LogFile::writeLocked(LogSeverity sev, const char* func, const char* file, int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    writeRecordLocked(sev, LC_NONE, func, file, line, fmt, args);
    va_end(args);
}

void LogFile::writeRecordLocked(LogSeverity sev, LogCategory cat, const char* func, const char* file, int line,
                                const char* fmt, va_list args)
{
    FILE* out = m_file;
    // The severity is tested again because writeLocked arrives here without passing through
    // printMsgImpl.
    if (!out || static_cast<int>(sev) > m_maxSeverity)
        return; // closed while the caller was on its way here

    const bool noFmt = !fmt || !*fmt;
    const char* name = nullptr;
    // The function name goes in front of the text for LC_FUNC, or stands in for a missing text.
    // The part after the last colon is kept: "LogFile::init" becomes "init".
    if (cat == LC_FUNC || noFmt) {
        const char* f = func ? func : "";
        const char* colon = std::strrchr(f, ':');
        name = colon ? colon + 1 : f;
        if (!*name)
            name = nullptr;
    }
    char ts[32];
    printTime(ts, sizeof ts);

    // An LC_FUNC error "failed" from VEXIL_exit ends up as time, "ERR  ", "func  ", then
    // "VEXIL_exit(): failed" and the source position in brackets, closed with the name again.
    std::fprintf(out, "%s %s %s - ", ts, toStr(sev), toStr(cat));
    if (!noFmt) {
        if (cat == LC_FUNC && name)
            std::fprintf(out, "%s(): ", name);
        std::vfprintf(out, fmt, args);
    } else if (name) {
        std::fprintf(out, "%s() ", name);
    }
    if (!m_tag.empty())
        std::fprintf(out, "    (%s/%s:%d", m_tag.c_str(), baseName(file), line);
    else
        std::fprintf(out, "    (%s:%d", baseName(file), line);
    if (name)
        std::fprintf(out, "/%s())\n", name);
    else
        std::fputs(")\n", out);
    // Flushed per record, so what was logged has left the process's own buffer if the process dies
    // right after.
    std::fflush(out);
}

// Writes the raw bytes with no time stamp and no severity test; an open file is the one condition.
void LogFile::printDump(const char* data, int len)
{
    if (!data || len <= 0)
        return;
    LogFile& lf = get();
    std::lock_guard<std::mutex> lk(lf.m_mtx);
    if (!lf.m_file)
        return;
    std::fwrite(data, 1, static_cast<size_t>(len), lf.m_file);
    std::fflush(lf.m_file);
}

void LogFile::init(const char* path, const char* tag, int maxSizeKB)
{
    LogFile& lf = get();
    {
        std::lock_guard<std::mutex> lk(lf.m_mtx);
        // A second init must not leak the stream of the first.
        lf.closeStreamLocked();
        // Stored before the path is looked at, so the limit changes even when no file gets opened.
        lf.m_maxSizeKB = maxSizeKB;
        if (!path)
            return;
        FILE* f = std::fopen(path, "a+");
        if (!f)
            f = std::fopen(path, "w+");
        if (!f)
            return;
        std::fseek(f, 0, SEEK_END);
        lf.m_file = f;
        lf.m_path = path;
        lf.m_tag = tag ? tag : "";
        lf.m_open = true;
    }

    // The lock is released by now, because the printMsg calls below take m_mtx themselves.
    const VexilVersion& ver = Env::getVexilVersion();
    printMsg(LS_NONE, "init", __FILE__, __LINE__, "%s", kInitBanner);
    printMsg(LS_INFO, "init", __FILE__, __LINE__, "Vexil version: %s", ver.getShortLabel(5).c_str());
    printMsg(LS_INFO, "init", __FILE__, __LINE__, "Build type: %s. (%d)", "64bit(R)",
             VexilVersion::getLegacyVersion());
    printMsg(LS_INFO, "init", __FILE__, __LINE__, "Build details: %s %s, %s", ver.getProfile().c_str(),
             ver.buildTime.str().c_str(), ver.buildHost.c_str());
    printMsg(LS_INFO, "init", __FILE__, __LINE__, "Commit details: %s-%s %s", ver.branch.c_str(),
             ver.commit.c_str(), ver.commitTime.str().c_str());
    printMsg(LS_INFO, "init", __FILE__, __LINE__, "Module path&name: %s%s", Env::getDirModule().c_str(),
             Env::getFilenameModule().c_str());
    printMsg(LS_INFO, "init", __FILE__, __LINE__, "Process id: %d, threadid: %" PRIu64, Env::getProcessId(),
             Env::getThreadId());
    // Loaded after the header, which is therefore written under the previous limit, 9 on a new
    // instance. The summary below already obeys the new one and is missing when that is under 5.
    loadLogConfig();
    const int sevMax = lf.m_maxSeverity;
    printMsg(LS_INFO, "init", __FILE__, __LINE__, "LogSeverityMax: %d=%s, Logfile max size: %d kB.", sevMax,
             toStr(static_cast<LogSeverity>(sevMax)), lf.m_maxSizeKB.load());
}

void LogFile::loadLogConfig()
{
    LogFile& lf = get();
    int s = VexilIni::getItem(ini::log::SEVERITY_MAX);
    // A SEVERITY_MAX outside 0 to 9 hands the decision to LEVEL: -1 with LEVEL 1 gives 9, -1 with
    // LEVEL 0 gives 5.
    if (s < 0 || s > 9)
        s = VexilIni::getItem(ini::log::LEVEL) != 0 ? 9 : 5;
    lf.m_maxSeverity = s;
    lf.m_intraDev = VexilIni::getItem(ini::log::INTRA_DEV);
    lf.m_panDev = VexilIni::getItem(ini::log::PAN_DEV);
    lf.m_usePan = VexilIni::getItem(ini::log::USE_PAN);
    lf.m_useIntra = VexilIni::getItem(ini::log::USE_INTRA);
}

void LogFile::trimLocked(const char* path)
{
    const int kb = m_maxSizeKB;
    if (kb < 0) {
        writeLocked(LS_ERR, __func__, __FILE__, __LINE__, "Invalid maxSizeBytes: %lld.",
                    static_cast<long long>(kb) * 1024);
        return;
    }
    if (!path)
        return;
    try {
        // The product is formed in 64 bits, since 3000000 kB would already overflow an int.
        // Exceptions stop here so that close() still reaches closeStreamLocked.
        trimLogFile(path, static_cast<long long>(kb) * 1024);
    } catch (const std::exception& e) {
        writeLocked(LS_ERR, __func__, __FILE__, __LINE__, "Exception: %s.", e.what());
    } catch (...) {
        writeLocked(LS_ERR, __func__, __FILE__, __LINE__, "Exception.");
    }
}

void LogFile::check_len(const char* path)
{
    // Under the record lock: a record written between reading and rewriting the file would be lost.
    LogFile& lf = get();
    std::lock_guard<std::mutex> lk(lf.m_mtx);
    lf.trimLocked(path);
}

void LogFile::close(int maxSizeKB)
{
    LogFile& lf = get();
    if (maxSizeKB <= 0)
        return;
    // One locked sequence, so that the END banner (and a trimming error) are the last records.
    std::lock_guard<std::mutex> lk(lf.m_mtx);
    if (!lf.m_file)
        return;
    lf.m_maxSizeKB = maxSizeKB;
    // Written before trimming so that the banner counts towards the size, while the stream stays
    // open in case trimLocked has an error to record.
    lf.writeLocked(LS_NONE, "close", __FILE__, __LINE__, "%s", kEndBanner);
    lf.trimLocked(lf.m_path.c_str());
    lf.closeStreamLocked();
}

void LogFile::close()
{
    close(get().m_maxSizeKB);
}

bool LogFile::doUsePan()
{
    return get().m_usePan;
}

bool LogFile::doUseIntra()
{
    return get().m_useIntra;
}

int LogFile::panDev()
{
    return get().m_panDev;
}

int LogFile::intraDev()
{
    return get().m_intraDev;
}

int LogFile::leastSeverityPrinted()
{
    return get().m_maxSeverity;
}

short LogFile::filter(const char* logPath, const char* outPath, LogSeverity sevMax, int showMask, int hideMask)
{
    return filterLogRecords(logPath, outPath, sevMax, showMask, hideMask, true);
}

} // namespace vexil
