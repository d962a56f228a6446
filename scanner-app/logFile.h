#pragma once
// The application's own text log, "/Library/Logs/Varnholt/RibbexApp.log" (under plat::Paths'
// root): one "<ctime>\t<message>" line per call, open from init() to close(). It is capped at
// 1,400,000 bytes when closed. Safe from any thread.
#include <cstddef>
#include <string>

namespace ribbex {

class LogFile {
public:
    static constexpr size_t kMaxSize = 1400000;
    static const char* const kInitBanner;
    static const char* const kEndBanner;

    // The log's path; set by init().
    static std::string path();

    // Opens the log for appending and writes the INIT banner; when it cannot be opened, every
    // later call does nothing.
    static void init();
    static void print(const char* text);
    static void print(const std::string& text) { print(text.c_str()); }
    // printf-style message (512 bytes at most).
    static void printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    // The number formatted with fmt.
    static void print_code(const char* fmt, long num);
    // The local time and a tab, without line end.
    static void prn_time();
    // Writes the END banner, applies the size cap and closes the log.
    static void close();
    // Keeps the newest bytes of a log above kMaxSize, from a line start on; a failure leaves the
    // file as it was.
    static void check_len();
    static bool check_len(const std::string& file, size_t maxSize = kMaxSize);
};

} // namespace ribbex
