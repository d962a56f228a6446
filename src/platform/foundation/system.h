#pragma once
// System helpers of the scanner stack: host name, the system log, file birth times and the
// root of the fixed "/Library/..." and "/Applications/..." paths.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace plat {

// The host name as gethostname() gives it ("" when it fails).
std::string hostName();

// One line to syslog and stderr, thread-safe; printf rules. A trailing newline is not doubled.
void sysLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void sysLogText(const std::string& line);
// The same from a va_list, cut to maxBytes - 1 characters.
void sysLogV(const char* fmt, va_list ap, size_t maxBytes = 4096);
// Listeners get every line (without its newline) on the logging thread; for tests and tools.
int addLogListener(std::function<void(const std::string&)> fn);
void removeLogListener(int id);
// PLAT_LOG_STDERR=0 in the environment keeps lines off stderr.

// The value of a switch of the environment that points a device link at a simulator (PLAT_USB_LOOP,
// PLAT_SERIAL_VIRTUAL), read with secure_getenv: null when unset, empty or the process runs with
// raised privileges. The first time each value takes effect, a warning line says so (what: the link
// it redirects).
const char* simulatorSwitch(const char* name, const char* what);

// Creation time in seconds since 1970 (statx birth time, else the modification time); -1 when
// the file cannot be read.
int64_t fileBirthTime(const std::string& path);

// Prefix for the fixed absolute paths: $PLAT_ROOT, default "/".
struct Paths {
    static std::string root();
    // root() joined with an absolute path ("/Library/X" -> "<root>/Library/X").
    static std::string resolve(const std::string& absolute);
};

} // namespace plat
