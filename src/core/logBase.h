#pragma once
// Loggers handed to devices, filters and workers: the same code can write to the process log,
// into a memory buffer, into a file of its own or nowhere. Records follow the process log's format.
#include <cstdarg>
#include <cstdio>
#include <iosfwd>
#include <mutex>
#include <sstream>
#include <string>

#include "core/LogFile.h"

namespace vexil {

class LogBase {
public:
    LogBase();
    LogBase(const LogBase&) = default;
    LogBase& operator=(const LogBase&) = default;

    virtual void swap(LogBase& other);
    // Loads the settings, stores the tag and writes the start banner.
    virtual void init(const char* tag);
    virtual void loadConfig();
    virtual void print(LogSeverity sev, const char* func, const char* file, int line, const char* fmt, ...)
        __attribute__((format(printf, 6, 7))) = 0;
    virtual void print(LogSeverity sev, const char* func, const char* file, int line, LogCategory cat,
                       const char* fmt, ...) __attribute__((format(printf, 7, 8))) = 0;
    virtual void vprint(LogSeverity sev, const char* func, const char* file, int line, const char* fmt,
                        va_list args) __attribute__((format(printf, 6, 0))) = 0;
    virtual void vprint(LogSeverity sev, const char* func, const char* file, int line, LogCategory cat,
                        const char* fmt, va_list args) __attribute__((format(printf, 7, 0))) = 0;
    virtual void dump(const char* data, int len) = 0;
    virtual void dump(std::istream& in) = 0;
    // Formats one record into the buffer; its length, -1 when filtered out, -2 without room.
    virtual int printImpl(LogSeverity sev, LogCategory cat, const char* func, const char* file, int line,
                          const char* fmt, va_list args) __attribute__((format(printf, 7, 0)));
    virtual ~LogBase();

    char* printTime(char* buf, int len);
    // Copies the records of logPath that pass the filter to outPath; 1, 212 (open) or 213 (no record).
    static short filter(const char* logPath, const char* outPath, LogSeverity sevMax, int showMask, int hideMask);

    int maxSeverity;

protected:
    std::string m_tag;
    std::string m_buffer;
    int m_bufferSize;
};

// Forwards to the process log; its own fields are not used.
class LogGlobal : public LogBase {
public:
    static LogGlobal* get();

    void print(LogSeverity sev, const char* func, const char* file, int line, const char* fmt, ...) override
        __attribute__((format(printf, 6, 7)));
    void print(LogSeverity sev, const char* func, const char* file, int line, LogCategory cat, const char* fmt,
               ...) override __attribute__((format(printf, 7, 8)));
    void vprint(LogSeverity sev, const char* func, const char* file, int line, const char* fmt,
                va_list args) override __attribute__((format(printf, 6, 0)));
    void vprint(LogSeverity sev, const char* func, const char* file, int line, LogCategory cat, const char* fmt,
                va_list args) override __attribute__((format(printf, 7, 0)));
    void dump(const char* data, int len) override;
    void dump(std::istream& in) override;
    ~LogGlobal() override;
    virtual void swap(LogGlobal& other);
    using LogBase::swap;

private:
    LogGlobal() = default;
};

// Discards everything.
class LogMock : public LogBase {
public:
    LogMock() = default;
    static LogMock* get();

    void print(LogSeverity, const char*, const char*, int, const char*, ...) override {}
    void print(LogSeverity, const char*, const char*, int, LogCategory, const char*, ...) override {}
    void vprint(LogSeverity, const char*, const char*, int, const char*, va_list) override {}
    void vprint(LogSeverity, const char*, const char*, int, LogCategory, const char*, va_list) override {}
    void dump(const char*, int) override {}
    void dump(std::istream&) override {}
    ~LogMock() override;
    virtual void swap(LogMock& other);
    using LogBase::swap;
};

// Formats records into the stream of a subclass, one record at a time under the mutex.
class LogStream : public LogBase {
public:
    LogStream();
    LogStream(const LogStream& other);
    LogStream& operator=(const LogStream& other);

    void print(LogSeverity sev, const char* func, const char* file, int line, const char* fmt, ...) override
        __attribute__((format(printf, 6, 7)));
    void print(LogSeverity sev, const char* func, const char* file, int line, LogCategory cat, const char* fmt,
               ...) override __attribute__((format(printf, 7, 8)));
    void vprint(LogSeverity sev, const char* func, const char* file, int line, const char* fmt,
                va_list args) override __attribute__((format(printf, 6, 0)));
    void vprint(LogSeverity sev, const char* func, const char* file, int line, LogCategory cat, const char* fmt,
                va_list args) override __attribute__((format(printf, 7, 0)));
    void dump(std::istream& in) override;
    using LogBase::dump;
    ~LogStream() override;
    virtual std::ostream& stream() = 0;
    virtual const std::ostream& stream() const = 0;

protected:
    // Exchanges the base fields; the caller holds both mutexes.
    virtual void swap_(LogStream& other);
    // Raw bytes to stream(); the caller holds the mutex.
    virtual void dump_(const char* data, int len);

    // Each object keeps its own mutex, also across swaps: exchanging mutexes that other threads are
    // about to lock would let two swaps lock the same mutex twice.
    mutable std::mutex m_mutex;
};

// Buffers records in a string stream, its own or the caller's.
class LogStrStream : public LogStream {
public:
    LogStrStream();
    explicit LogStrStream(std::stringstream& ss);
    LogStrStream(const LogStrStream& other);
    LogStrStream& operator=(const LogStrStream& other);
    ~LogStrStream() override;

    void dump(const char* data, int len) override;
    using LogStream::dump;
    // Appends the unread content of other.
    virtual void dump(const std::stringstream& other);
    virtual void swap(LogStrStream& other);
    using LogBase::swap;
    // Appends the whole buffered text to out; the buffer is kept.
    virtual void appendTo(std::string& out);
    std::stringstream& stream() override;
    const std::stringstream& stream() const override;

private:
    std::stringstream* m_ss;
    bool m_owned;
};

// A log with a file of its own, a size limit and trimming on close.
class LogFile2 : public LogBase {
public:
    LogFile2();
    LogFile2(const LogFile2&) = delete;
    LogFile2& operator=(const LogFile2&) = delete;
    ~LogFile2() override;

    using LogBase::init;
    using LogBase::swap;
    void print(LogSeverity sev, const char* func, const char* file, int line, const char* fmt, ...) override
        __attribute__((format(printf, 6, 7)));
    void print(LogSeverity sev, const char* func, const char* file, int line, LogCategory cat, const char* fmt,
               ...) override __attribute__((format(printf, 7, 8)));
    void vprint(LogSeverity sev, const char* func, const char* file, int line, const char* fmt,
                va_list args) override __attribute__((format(printf, 6, 0)));
    void vprint(LogSeverity sev, const char* func, const char* file, int line, LogCategory cat, const char* fmt,
                va_list args) override __attribute__((format(printf, 7, 0)));
    void dump(const char* data, int len) override;
    void dump(std::istream& in) override;

    virtual void swap(LogFile2& other);
    virtual void init(const char* path, const char* tag, int maxSizeKB);
    virtual void close();
    virtual void close(int maxSizeKB);

    // -1 negative size, -2 cannot open, -3 below the limit (or an exception), 0 trimmed.
    static int restrictLen(const char* path, int maxSizeKB);

    bool isOpen() const;
    std::string path() const;

protected:
    virtual void swap_(LogFile2& other);

private:
    mutable std::mutex m_mutex;
    int m_maxSizeKB;
    FILE* m_file;
    std::string m_path;
};

// Receives raw log text from a device.
class LogListener {
public:
    virtual void logContent(const char* data, int len) = 0;
    virtual ~LogListener() = default;
};

} // namespace vexil
