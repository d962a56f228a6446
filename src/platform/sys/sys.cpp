/*
 * Asks Linux for figures about the host and this process, through libc calls and the text files
 * under /proc. The functions keep no state, so each call reads anew, and a figure that cannot be
 * had comes back as -1. The /proc readers share two helpers that turn kilobytes or pages into
 * bytes. MemoryFile is the one type with a lifetime: its constructor makes and fills the file, and
 * its destructor closes it.
 */
#include "platform/sys/sys.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace vexil::sys {

namespace {

int64_t pageSize()
{
    long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? v : -1;
}

// Sum of the named /proc/meminfo fields in bytes; -1 when any is missing.
int64_t meminfoSum(const char* const* names, int count)
{
    FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f)
        return -1;
    int64_t sum = 0;
    int found = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        // Cutting the line at the colon leaves the bare name for an exact comparison, so "Active"
        // does not also match "Active(anon)".
        char* colon = std::strchr(line, ':');
        if (!colon)
            continue;
        *colon = '\0';
        for (int i = 0; i < count; ++i) {
            if (std::strcmp(line, names[i]) == 0) {
                long long kb = 0;
                if (std::sscanf(colon + 1, "%lld", &kb) == 1) {
                    // The file counts in kB: "Active: 2048 kB" adds 2048 * 1024 = 2097152 bytes.
                    sum += kb * 1024;
                    ++found;
                }
                break;
            }
        }
    }
    std::fclose(f);
    // A partial sum would look like a valid figure, so one absent field makes the whole result -1.
    return found == count ? sum : -1;
}

// Field idx (0 = total size, 1 = resident) of /proc/self/statm in bytes.
int64_t statmField(int idx)
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    long long v[2] = {-1, -1};
    int n = std::fscanf(f, "%lld %lld", &v[0], &v[1]);
    std::fclose(f);
    int64_t ps = pageSize();
    // statm counts in pages, and n tells how many numbers were read; field 1 needs both. With
    // 4096-byte pages, 500 resident pages give 2048000 bytes.
    if (n < idx + 1 || v[idx] < 0 || ps < 0)
        return -1;
    return v[idx] * ps;
}

} // namespace

const char* osName()
{
    return "Linux";
}

int cpuCount()
{
    unsigned n = std::thread::hardware_concurrency();
    // The library answers 0 when it does not know the number.
    return n > 0 ? static_cast<int>(n) : -1;
}

int64_t uptimeMs()
{
    timespec ts{};
    // CLOCK_BOOTTIME goes on during suspend; CLOCK_MONOTONIC, the fallback, does not.
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0 && ::clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return -1;
    // For example 12 s and 345678901 ns give 12345 ms; the rest is cut off.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t ramTotal()
{
    struct sysinfo si {};
    if (::sysinfo(&si) != 0)
        return -1;
    // totalram is in units of mem_unit bytes, which need not be 1.
    return static_cast<int64_t>(si.totalram) * si.mem_unit;
}

int64_t ramUsed()
{
    static const char* const names[] = {"Active", "Inactive", "Unevictable"};
    return meminfoSum(names, 3);
}

int64_t processResident()
{
    return statmField(1);
}

int64_t processVirtual()
{
    return statmField(0);
}

int64_t diskFree(const char* path)
{
    struct statvfs st {};
    if (!path || ::statvfs(path, &st) != 0)
        return -1;
    // f_bfree counts blocks of f_frsize bytes and includes those reserved for privileged users, so
    // an ordinary process may be able to write less than this.
    return static_cast<int64_t>(st.f_frsize) * static_cast<int64_t>(st.f_bfree);
}

int64_t swapUsed()
{
    struct sysinfo si {};
    if (::sysinfo(&si) != 0)
        return -1;
    // Both are made signed before the subtraction.
    return (static_cast<int64_t>(si.totalswap) - static_cast<int64_t>(si.freeswap)) * si.mem_unit;
}

uint64_t threadId()
{
    return static_cast<uint64_t>(::gettid());
}

int processId()
{
    return static_cast<int>(::getpid());
}

bool modulePath(const void* addr, std::string& out)
{
    Dl_info info{};
    // dladdr() answers 0 on failure, unlike most calls here. out is left alone unless a name was
    // found.
    if (!addr || ::dladdr(addr, &info) == 0 || !info.dli_fname || !*info.dli_fname)
        return false;
    out = info.dli_fname;
    return true;
}

// Never throws for a system failure: it records errno and leaves m_path empty, so callers check
// path() or error(). Empty input still gives a valid path to an empty file.
MemoryFile::MemoryFile(const std::string& bytes)
{
    m_fd = ::memfd_create("vexil-memory-file", MFD_CLOEXEC);
    if (m_fd < 0) {
        m_error = errno;
        return;
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that makes no progress is turned into EIO; otherwise the loop could go on
        // forever.
        if (n <= 0) {
            m_error = n < 0 ? errno : EIO;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    // Each open of this name starts a description of its own, at offset 0.
    m_path = "/proc/self/fd/" + std::to_string(m_fd);
}

MemoryFile::~MemoryFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace vexil::sys
