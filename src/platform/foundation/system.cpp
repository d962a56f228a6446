/*
 * Collects process-wide helpers around the environment, the file system and the log. All log text
 * ends up in sysLogText(), which writes it under one mutex and then calls the listeners with the
 * mutex free. The environment is read on each call, except for the stderr switch, which is read
 * once when the log state is first used.
 */
#include "platform/foundation/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace plat {

std::string hostName()
{
    // Zeroed and filled to one byte less than its size, so a cut name still ends in a zero byte.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0)
        return std::string();
    return std::string(buf);
}

namespace {

struct LogState {
    std::mutex mutex;
    std::map<int, std::function<void(const std::string&)>> listeners;
    int next = 1;
    bool toStderr = true;
    LogState()
    {
        const char* e = std::getenv("PLAT_LOG_STDERR");
        // The first character decides: "0" and "0x" both turn stderr off, while an unset variable
        // leaves it on.
        toStderr = !(e && e[0] == '0');
    }
};

LogState& logState()
{
    static LogState s;
    return s;
}

} // namespace

void sysLogText(const std::string& text)
{
    std::string line = text;
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    LogState& s = logState();
    // Copied so that listeners can log or unregister themselves without a deadlock. One removed by
    // another thread meanwhile may still get this line.
    std::vector<std::function<void(const std::string&)>> ls;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ::syslog(LOG_NOTICE, "%s", line.c_str());
        if (s.toStderr) {
            std::fputs(line.c_str(), stderr);
            std::fputc('\n', stderr);
        }
        for (auto& l : s.listeners)
            ls.push_back(l.second);
    }
    for (auto& l : ls)
        l(line);
}

void sysLogV(const char* fmt, va_list ap, size_t maxBytes)
{
    // At least one byte, for the terminator; a maxBytes of 0 logs an empty line.
    std::vector<char> buf(maxBytes ? maxBytes : 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    sysLogText(buf.data());
}

void sysLog(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    sysLogV(fmt, ap);
    va_end(ap);
}

int addLogListener(std::function<void(const std::string&)> fn)
{
    LogState& s = logState();
    std::lock_guard<std::mutex> lock(s.mutex);
    const int id = s.next++;
    s.listeners.emplace(id, std::move(fn));
    return id;
}

void removeLogListener(int id)
{
    LogState& s = logState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.listeners.erase(id);
}

const char* simulatorSwitch(const char* name, const char* what)
{
    const char* value = ::secure_getenv(name);
    if (!value || !*value)
        return nullptr;
    static std::mutex mutex;
    static std::map<std::string, std::string> told;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Holds the last value per name, so the values A, A, B, A give three warnings.
        std::string& last = told[name];
        if (last == value)
            return value;
        last = value;
    }
    // Logged after the mutex is released, since a listener may call this function again.
    sysLog("WARNING: %s=%s is set: %s goes to a simulator there", name, value, what);
    return value;
}

int64_t fileBirthTime(const std::string& path)
{
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
        // statx() can succeed without a birth time; the returned mask tells whether the file
        // system supplied one.
        if (sx.stx_mask & STATX_BTIME)
            return static_cast<int64_t>(sx.stx_btime.tv_sec);
        return static_cast<int64_t>(sx.stx_mtime.tv_sec);
    }
    // Reached when statx() itself fails, for example on a kernel without it.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return static_cast<int64_t>(st.st_mtime);
    return -1;
}

std::string Paths::root()
{
    const char* r = std::getenv("PLAT_ROOT");
    return (r && *r) ? std::string(r) : std::string("/");
}

std::string Paths::resolve(const std::string& absolute)
{
    std::string r = root();
    // With a root of "/srv/x//", "/Library/X" becomes "/srv/x/Library/X". A root of "//" shrinks
    // to "/", which leaves the path as it is.
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    if (r == "/")
        return absolute;
    if (absolute.empty() || absolute[0] != '/')
        return r + "/" + absolute;
    return r + absolute;
}

} // namespace plat
