/*
 * Formats log records into a member buffer and hands them to a sink: a string stream, a file, the
 * process log, or nowhere. For streams and files, print packs its arguments and goes to vprint,
 * which takes the object's mutex, lets printImpl filter and format into m_buffer, and writes the
 * result under the same lock. LogGlobal bypasses that buffer and forwards to LogFile. The mutexes
 * are not recursive, so code that logs through its own object, such as init and close of LogFile2,
 * must release the lock first.
 */
#include "core/logBase.h"


#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "core/env.h"
#include "core/logFilter.h"
#include "core/logTrim.h"
#include "core/vexiliniClass.h"

namespace vexil {

namespace {

const char* const kInitBanner = "------ INIT ------------------------ INIT -------";
const char* const kEndBanner = "------ END ------------------------- END --------";

// Bounded appends into a record buffer whose usable room ends at `end`.
class RecordWriter {
public:
    // buf must hold end + 1 bytes, because the terminating zero may land at buf[end].
    RecordWriter(char* buf, int end) : m_buf(buf), m_end(end), m_pos(0) {}

    void vappend(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)))
    {
        if (m_pos >= m_end)
            return;
        const int room = m_end - m_pos;
        // The size includes one byte for the terminator, and the result is the length the full
        // text would have had, hence the min below. With m_end 999 and 990 bytes used, room is 9:
        // a text of 20 bytes moves m_pos to 999, and later appends return at once. A negative
        // result leaves the position alone.
        const int n = std::vsnprintf(m_buf + m_pos, static_cast<size_t>(room) + 1, fmt, args);
        if (n > 0)
            m_pos += std::min(n, room);
    }

    void append(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, fmt);
        vappend(fmt, args);
        va_end(args);
    }

    int pos() const { return m_pos; }

private:
    char* m_buf;
    int m_end;
    int m_pos;
};

const char* shortFile(const char* file)
{
    if (!file)
        return "file?";
    // "/src/core/env.cpp" gives "env.cpp"; a name without a slash is returned whole. The result
    // points into file, so nothing is allocated.
    const char* slash = std::strrchr(file, '/');
    return slash ? slash + 1 : file;
}

// Part of func after its last ':'; empty when there is none to print.
std::string shortFunc(const char* func)
{
    if (!func)
        return std::string();
    // "vexil::LogBase::init" gives "init".
    const char* colon = std::strrchr(func, ':');
    return colon ? std::string(colon + 1) : std::string(func);
}


// Writes the whole content of in through sink in bounded chunks.
template <typename Sink>
void copyStream(std::istream& in, Sink sink)
{
    std::vector<char> chunk(64 * 1024);
    // The last, short read sets the fail state but still delivers bytes, so gcount() must be
    // tested too. 100000 bytes arrive as 65536 and then 34464; the second round ends at the break.
    // Reading starts at the stream's current position and leaves it in its end-of-file state.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        sink(chunk.data(), static_cast<int>(in.gcount()));
        if (!in)
            break;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// LogBase

LogBase::LogBase() : maxSeverity(10), m_bufferSize(1000) {}

LogBase::~LogBase() = default;

// Takes no lock. Where the objects are shared, the caller must hold their mutexes, as the swap
// methods of LogStrStream and LogFile2 do. The stream or file itself is exchanged by those
// subclasses.
void LogBase::swap(LogBase& other)
{
    std::swap(maxSeverity, other.maxSeverity);
    m_tag.swap(other.m_tag);
    m_buffer.swap(other.m_buffer);
    std::swap(m_bufferSize, other.m_bufferSize);
}

void LogBase::init(const char* tag)
{
    // Settings and tag come before the first record: printImpl filters by maxSeverity and puts the
    // tag into the location part. print is virtual, so the banner goes to the subclass's sink, and
    // a caller must not hold that object's mutex.
    loadConfig();
    m_tag = tag ? tag : "";
    print(LS_NONE, "init", __FILE__, __LINE__, "%s", kInitBanner);
    // The temporary strings behind c_str() live until the end of the full expression, so they are
    // valid throughout the print call.
    print(LS_INFO, "init", __FILE__, __LINE__, "Vexil version: %s", Env::getVexilVersion().getShortLabel(5).c_str());
    print(LS_INFO, "init", __FILE__, __LINE__, "Build: %s, %s %s", "64bit(R)", __TIME__, __DATE__);
    print(LS_INFO, "init", __FILE__, __LINE__, "Module path&name: %s%s", Env::getDirModule().c_str(),
          Env::getFilenameModule().c_str());
    print(LS_INFO, "init", __FILE__, __LINE__, "LogSeverityMax: %d=%s.", maxSeverity,
          toStr(static_cast<LogSeverity>(maxSeverity)));
}

void LogBase::loadConfig()
{
    // 0 to 9 is taken as it is. Anything else falls back to the LEVEL item: -1 with LEVEL 1 gives
    // 9, -1 with LEVEL 0 gives 5. Until this has run, the constructor's 10 applies.
    int s = VexilIni::getItem(ini::log::SEVERITY_MAX);
    if (s < 0 || s > 9)
        s = VexilIni::getItem(ini::log::LEVEL) != 0 ? 9 : 5;
    maxSeverity = s;
}

char* LogBase::printTime(char* buf, int len) { return LogFile::printTime(buf, len); }

int LogBase::printImpl(LogSeverity sev, LogCategory cat, const char* func, const char* file, int line,
                       const char* fmt, va_list args)
{
    // Larger numbers are less important: with maxSeverity 5, a record of severity 6 is dropped
    // before the buffer is touched.
    if (static_cast<int>(sev) > maxSeverity)
        return -1;
    if (m_bufferSize <= 0)
        return -2;
    m_buffer.assign(static_cast<size_t>(m_bufferSize), '\0');
    // One byte is kept for the terminator, so the default size of 1000 allows records of up to 999
    // bytes; longer text is cut.
    RecordWriter w(&m_buffer[0], m_bufferSize - 1);

    const bool noFmt = !fmt || !*fmt;
    std::string name;
    // The name is worked out only for function records and for records without a message. For the
    // others it stays empty, which also drops the "/name()" part at the end.
    if (cat == LC_FUNC || noFmt)
        name = shortFunc(func);

    char stamp[32] = {0};
    LogFile::printTime(stamp, sizeof(stamp));
    w.append("%s %s %s - ", stamp, toStr(sev), toStr(cat));
    if (!noFmt) {
        if (cat == LC_FUNC && !name.empty())
            w.append("%s(): ", name.c_str());
        w.vappend(fmt, args);
    } else if (!name.empty()) {
        w.append("%s() ", name.c_str());
    }
    if (!m_tag.empty())
        w.append("    (%s/%s:%d", m_tag.c_str(), shortFile(file), line);
    else
        w.append("    (%s:%d", shortFile(file), line);
    if (!name.empty())
        w.append("/%s())\n", name.c_str());
    else
        w.append(")\n");

    // Cuts off the unused zero bytes, so that the buffer's size equals the returned length. The
    // callers write exactly that many bytes.
    m_buffer.resize(static_cast<size_t>(w.pos()));
    return w.pos();
}

short LogBase::filter(const char* logPath, const char* outPath, LogSeverity sevMax, int showMask, int hideMask)
{
    return filterLogRecords(logPath, outPath, sevMax, showMask, hideMask, false);
}

// ---------------------------------------------------------------------------------------------------------
// LogGlobal

LogGlobal* LogGlobal::get()
{
    // Never destroyed: loggers may still be used while other statics go away at exit.
    static LogGlobal* const inst = new LogGlobal();
    return inst;
}

LogGlobal::~LogGlobal() = default;

// Does nothing, since the output goes to the shared process log and the object has no sink of its
// own to exchange.
void LogGlobal::swap(LogGlobal&) {}

void LogGlobal::print(LogSeverity sev, const char* func, const char* file, int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    LogFile::printMsgImpl(sev, LC_NONE, func, file, line, fmt, args);
    va_end(args);
}

void LogGlobal::print(LogSeverity sev, const char* func, const char* file, int line, LogCategory cat,
                      const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    LogFile::printMsgImpl(sev, cat, func, file, line, fmt, args);
    va_end(args);
}

void LogGlobal::vprint(LogSeverity sev, const char* func, const char* file, int line, const char* fmt,
                       va_list args)
{
    LogFile::printMsgImpl(sev, LC_NONE, func, file, line, fmt, args);
}

void LogGlobal::vprint(LogSeverity sev, const char* func, const char* file, int line, LogCategory cat,
                       const char* fmt, va_list args)
{
    LogFile::printMsgImpl(sev, cat, func, file, line, fmt, args);
}

void LogGlobal::dump(const char* data, int len)
{
    if (data && len > 0)
        LogFile::printDump(data, len);
}

void LogGlobal::dump(std::istream& in)
{
    // Read all first: one dump keeps other threads' records from landing inside it.
    in.clear();
    // The state is cleared first because seekg does nothing on a stream whose fail bit is set.
    // This dump starts at the beginning, whereas LogStream and LogFile2 read on from the current
    // position.
    in.seekg(0, std::ios::beg);
    std::string all;
    copyStream(in, [&all](const char* data, int len) { all.append(data, static_cast<size_t>(len)); });
    for (size_t pos = 0; pos < all.size();) {
        // printDump takes an int length, so a text longer than INT_MAX bytes is passed in several
        // pieces.
        const size_t n = std::min<size_t>(all.size() - pos, static_cast<size_t>(INT_MAX));
        LogFile::printDump(all.data() + pos, static_cast<int>(n));
        pos += n;
    }
}

// ---------------------------------------------------------------------------------------------------------
// LogMock

LogMock* LogMock::get()
{
    // Allocated once and not deleted, so the pointer stays usable while other statics are
    // destroyed at exit.
    static LogMock* const inst = new LogMock();
    return inst;
}

LogMock::~LogMock() = default;

void LogMock::swap(LogMock& other) { LogBase::swap(other); }

// ---------------------------------------------------------------------------------------------------------
// LogStream

LogStream::LogStream() = default;

// The mutex is left out of the copy, as std::mutex cannot be copied; the new object starts with
// its own unlocked one.
LogStream::LogStream(const LogStream& other) : LogBase(other) {}

LogStream& LogStream::operator=(const LogStream& other)
{
    LogBase::operator=(other);
    return *this;
}

LogStream::~LogStream() = default;

// Variable arguments cannot be passed on directly, so they are packed into a va_list for vprint,
// which does the locking and writing.
void LogStream::print(LogSeverity sev, const char* func, const char* file, int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprint(sev, func, file, line, LC_NONE, fmt, args);
    va_end(args);
}

void LogStream::print(LogSeverity sev, const char* func, const char* file, int line, LogCategory cat,
                      const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprint(sev, func, file, line, cat, fmt, args);
    va_end(args);
}

void LogStream::vprint(LogSeverity sev, const char* func, const char* file, int line, const char* fmt,
                       va_list args)
{
    vprint(sev, func, file, line, LC_NONE, fmt, args);
}

void LogStream::vprint(LogSeverity sev, const char* func, const char* file, int line, LogCategory cat,
                       const char* fmt, va_list args)
{
    // Held from formatting to writing, because m_buffer is shared by all threads that use this
    // object. A result of -1, -2 or 0 writes nothing.
    std::lock_guard<std::mutex> lock(m_mutex);
    const int len = printImpl(sev, cat, func, file, line, fmt, args);
    if (len > 0) {
        stream().write(m_buffer.data(), len);
        m_buffer.clear();
    }
}

void LogStream::dump(std::istream& in)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    copyStream(in, [this](const char* data, int len) { dump_(data, len); });
}

void LogStream::swap_(LogStream& other) { LogBase::swap(other); }

void LogStream::dump_(const char* data, int len)
{
    if (data && len > 0)
        stream().write(data, len);
}

// ---------------------------------------------------------------------------------------------------------
// LogStrStream

LogStrStream::LogStrStream() : m_ss(new std::stringstream), m_owned(true) {}

LogStrStream::LogStrStream(std::stringstream& ss) : m_ss(&ss), m_owned(false) {}

LogStrStream::LogStrStream(const LogStrStream& other) : LogStream(), m_ss(nullptr), m_owned(false)
{
    // The base starts out empty and is assigned only here, because a base initialiser would read
    // the other's fields before the lock is taken.
    std::lock_guard<std::mutex> lock(other.m_mutex);
    LogBase::operator=(other);
    if (other.m_owned) {
        m_ss = new std::stringstream(other.m_ss ? other.m_ss->str() : std::string());
        // A string stream built from a text starts writing at position 0, so a new record would
        // overwrite the copied text: "X" into "abc" would give "Xbc".
        m_ss->seekp(0, std::ios::end);
        m_owned = true;
    } else {
        // A borrowed stream is shared, not duplicated: both loggers then write to the caller's
        // object, which must outlive them.
        m_ss = other.m_ss;
    }
}

LogStrStream& LogStrStream::operator=(const LogStrStream& other)
{
    // The copy is made under the other's lock, which is released before this object's is taken.
    // The two are never held together, so opposite assignments in two threads cannot deadlock, and
    // self-assignment works. After the swaps the local copy holds the former stream and deletes it
    // if it was owned.
    LogStrStream copy(other);
    std::lock_guard<std::mutex> lock(m_mutex);
    std::swap(m_ss, copy.m_ss);
    std::swap(m_owned, copy.m_owned);
    LogBase::swap(copy);
    return *this;
}

LogStrStream::~LogStrStream()
{
    if (m_owned)
        delete m_ss;
}

std::stringstream& LogStrStream::stream()
{
    if (!m_ss)
        throw std::runtime_error("LogStrStream::stream() null.");
    return *m_ss;
}

const std::stringstream& LogStrStream::stream() const
{
    if (!m_ss)
        throw std::runtime_error("LogStrStream::stream() null.");
    return *m_ss;
}

void LogStrStream::dump(const char* data, int len)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    dump_(data, len);
}

void LogStrStream::dump(const std::stringstream& other)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Inserting a stream's own buffer into itself would read from the buffer being written.
    if (&other == m_ss)
        return;
    std::stringstream& ss = stream();
    // This moves the read position of other although it is const, so a second dump of the same
    // source appends only what was added since.
    ss << other.rdbuf();
    // With failbit still set, every later write to this stream would be ignored.
    ss.clear(); // an empty source sets failbit
}

void LogStrStream::swap(LogStrStream& other)
{
    if (this == &other)
        return;
    std::unique_lock<std::mutex> a(m_mutex, std::defer_lock);
    std::unique_lock<std::mutex> b(other.m_mutex, std::defer_lock);
    // Locks both without a fixed order yet without deadlock when another thread swaps the same
    // pair the other way round. The self test above is needed because one mutex must not be locked
    // twice.
    std::lock(a, b);
    std::swap(m_ss, other.m_ss);
    std::swap(m_owned, other.m_owned);
    swap_(other);
}

void LogStrStream::appendTo(std::string& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    out += stream().str();
}

// ---------------------------------------------------------------------------------------------------------
// LogFile2

LogFile2::LogFile2() : m_maxSizeKB(1024), m_file(nullptr) {}

LogFile2::~LogFile2()
{
    // Only closes the file; the end banner and the trimming belong to close().
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
}

void LogFile2::init(const char* path, const char* tag, int maxSizeKB)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_maxSizeKB = maxSizeKB;
        // A logger can be initialised again: the former file is closed first. With a null path, or
        // when opening fails, it stays closed and vprint drops its records.
        if (m_file) {
            std::fclose(m_file);
            m_file = nullptr;
        }
        if (!path)
            return;
        // Append mode keeps earlier content and creates a missing file; "w+", which empties the
        // file, is tried only when this fails.
        m_file = std::fopen(path, "a+");
        if (!m_file)
            m_file = std::fopen(path, "w+");
        if (!m_file)
            return;
        std::fseek(m_file, 0, SEEK_END);
        m_path = path;
    }
    // Runs after the block has released the mutex, since each print locks it again in vprint.
    LogBase::init(tag);
    print(LS_INFO, "init", __FILE__, __LINE__, "Logfile: %s,  max size: %d kB.", path, maxSizeKB);
}

void LogFile2::close()
{
    int kb;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied under the lock and used after it, because close(int) locks the same mutex.
        kb = m_maxSizeKB;
    }
    close(kb);
}

void LogFile2::close(int maxSizeKB)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With a size of zero or less the file stays open and no banner is written.
        if (!m_file || maxSizeKB <= 0)
            return;
        m_maxSizeKB = maxSizeKB;
    }
    // Written between two locked sections, because print takes the mutex itself. Another thread
    // may close the file in that gap, hence the second test of m_file.
    print(LS_NONE, "close", __FILE__, __LINE__, "%s", kEndBanner);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_file)
        return; // closed by another thread meanwhile
    // The trimming works on the path, not on this handle, so buffered bytes must reach the file
    // first.
    std::fflush(m_file);
    restrictLen(m_path.c_str(), m_maxSizeKB);
    std::fclose(m_file);
    m_file = nullptr;
}

int LogFile2::restrictLen(const char* path, int maxSizeKB)
{
    if (maxSizeKB < 0)
        return -1;
    try {
        // Widened before multiplying: 3000000 kB is 3072000000 bytes, more than a 32-bit int can
        // hold. The result of trimLogFile is passed on unchanged.
        return trimLogFile(path, static_cast<long long>(maxSizeKB) * 1024);
    } catch (...) {
        return -3;
    }
}

bool LogFile2::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_file != nullptr;
}

std::string LogFile2::path() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_path;
}

void LogFile2::print(LogSeverity sev, const char* func, const char* file, int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprint(sev, func, file, line, LC_NONE, fmt, args);
    va_end(args);
}

void LogFile2::print(LogSeverity sev, const char* func, const char* file, int line, LogCategory cat,
                     const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprint(sev, func, file, line, cat, fmt, args);
    va_end(args);
}

void LogFile2::vprint(LogSeverity sev, const char* func, const char* file, int line, const char* fmt,
                      va_list args)
{
    vprint(sev, func, file, line, LC_NONE, fmt, args);
}

void LogFile2::vprint(LogSeverity sev, const char* func, const char* file, int line, LogCategory cat,
                      const char* fmt, va_list args)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_file)
        return;
    const int len = printImpl(sev, cat, func, file, line, fmt, args);
    if (len > 0) {
        std::fwrite(m_buffer.data(), 1, static_cast<size_t>(len), m_file);
        // Passes each record to the operating system at once, so it is not lost in the C library's
        // buffer if the process dies.
        std::fflush(m_file);
        m_buffer.clear();
    }
}

void LogFile2::dump(const char* data, int len)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Not flushed here: the bytes may stay buffered until the next record or the closing of the
    // file. Order is kept, as both use the same handle.
    if (m_file && data && len > 0)
        std::fwrite(data, 1, static_cast<size_t>(len), m_file);
}

void LogFile2::dump(std::istream& in)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_file)
        return;
    copyStream(in, [this](const char* data, int len) { std::fwrite(data, 1, static_cast<size_t>(len), m_file); });
}

void LogFile2::swap(LogFile2& other)
{
    if (this == &other)
        return;
    std::unique_lock<std::mutex> a(m_mutex, std::defer_lock);
    std::unique_lock<std::mutex> b(other.m_mutex, std::defer_lock);
    std::lock(a, b);
    swap_(other);
}

// The caller must hold both mutexes. They stay with their objects while size limit, handle, path
// and base fields change places, so the path keeps matching the open file that close() trims.
void LogFile2::swap_(LogFile2& other)
{
    std::swap(m_maxSizeKB, other.m_maxSizeKB);
    std::swap(m_file, other.m_file);
    m_path.swap(other.m_path);
    LogBase::swap(other);
}

} // namespace vexil
