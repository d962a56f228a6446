/*
 * Appends timestamped lines to one text file that stays open between init() and close(), and trims
 * that file once it has grown too long. init(), print() and close() take gMutex and then use
 * writeLine(), which takes no lock itself. The mutex is not recursive, so code that already holds
 * it has to call writeLine() and not print(). Trimming reads the whole file back, looks for a line
 * start near the size limit and writes the rest to a replacement file.
 */
#include "scanner-app/logFile.h"

#include "platform/foundation/system.h"
#include "utils/fileUtils.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace ribbex {

const char* const LogFile::kInitBanner = "------ INIT ------------------------ INIT -------";
const char* const LogFile::kEndBanner = "------ END ------------------------- END --------";

namespace {

// The notification thread and the main thread print at the same time.
std::mutex gMutex;
// Null while no log is open, and writes are then dropped; guarded by gMutex.
std::FILE* gLog = nullptr;
// Kept after close(), so that check_len() without arguments still finds the file init() opened.
std::string gPath;

// ctime's text without its line end.
std::string nowText()
{
    const std::time_t t = std::time(nullptr);
    char buf[64] = {};
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
    return buf;
}

// The caller holds gMutex. The flush hands each line to the system at once, so a crash of the
// application does not lose lines already printed.
void writeLine(const char* text)
{
    if (!gLog)
        return;
    std::fprintf(gLog, "%s\t%s\n", nowText().c_str(), text ? text : "");
    std::fflush(gLog);
}

} // namespace

std::string LogFile::path()
{
    return plat::Paths::resolve("/Library/Logs/Varnholt/RibbexApp.log");
}

void LogFile::init()
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (gLog)
        std::fclose(gLog);
    gPath = path();
    gLog = std::fopen(gPath.c_str(), "a+");
    writeLine(kInitBanner);
}

void LogFile::print(const char* text)
{
    std::lock_guard<std::mutex> lock(gMutex);
    writeLine(text);
}

void LogFile::printf(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    print(buf);
}

void LogFile::print_code(const char* fmt, long num)
{
    char buf[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(buf, sizeof buf, fmt, num);
#pragma GCC diagnostic pop
    print(buf);
}

void LogFile::prn_time()
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gLog)
        return;
    std::fprintf(gLog, "%s\t", nowText().c_str());
    std::fflush(gLog);
}

void LogFile::close()
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gLog)
        return;
    writeLine(kEndBanner);
    std::fclose(gLog);
    gLog = nullptr;
    // Comes after fclose, so that the END banner is in the file when its size is taken.
    check_len(gPath);
}

void LogFile::check_len()
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (gLog)
        std::fflush(gLog);
    check_len(gPath.empty() ? path() : gPath);
}

bool LogFile::check_len(const std::string& file, size_t maxSize)
{
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f)
        return false;
    std::vector<char> data;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    const bool readOk = !std::ferror(f);
    std::fclose(f);
    if (!readOk)
        return false;
    if (data.size() < maxSize)
        return true;

    // The kept bytes start just after the last line end that must go.
    size_t cut = 0;
    // Searches backwards from index size - maxSize, so maxSize has to be at least 1. With 10 bytes
    // and a maxSize of 4 it starts at index 6: a line end there gives cut 7 and keeps 3 bytes, one
    // at index 3 gives cut 4 and keeps 6, so that no line is split.
    for (size_t i = data.size() - maxSize + 1; i-- > 0;)
        if (data[i] == '\n' || data[i] == '\0') {
            cut = i + 1;
            break;
        }
    if (cut == 0)
        return true;

    // A failed rewrite leaves the old log in place.
    vexil::utils::ReplacingFile out(file);
    if (out.path().empty())
        return false;
    std::FILE* w = std::fopen(out.path().c_str(), "wb");
    if (!w)
        return false;
    const size_t keep = data.size() - cut;
    bool ok = std::fwrite(data.data() + cut, 1, keep, w) == keep;
    // fclose stands on the left so that it runs even after a short write; its result counts too,
    // because buffered bytes may fail only there.
    ok = (std::fclose(w) == 0) && ok;
    return ok && out.commit() == 0;
}

} // namespace ribbex
