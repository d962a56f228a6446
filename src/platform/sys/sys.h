#pragma once
// Host queries of the environment. Figures are -1 where the system cannot tell.
#include <cstdint>
#include <string>

namespace vexil::sys {

// Name of the operating system family ("Linux" here).
const char* osName();

// Hardware threads.
int cpuCount();
// Time since boot, suspended time included where the clock offers it.
int64_t uptimeMs();
// Physical memory in bytes.
int64_t ramTotal();
// Active + inactive + wired memory in bytes; "wired" maps to the unevictable pages.
int64_t ramUsed();
// Resident and virtual size of this process in bytes.
int64_t processResident();
int64_t processVirtual();
// Free bytes of the file system holding path.
int64_t diskFree(const char* path);
// Swap in use, bytes.
int64_t swapUsed();

// Kernel id of the calling thread, and of the process.
uint64_t threadId();
int processId();

// File (library or program) that holds the code at addr; false when the loader cannot tell.
bool modulePath(const void* addr, std::string& out);

// Bytes in an anonymous file that lives in memory only, never on a disk, for readers that take a
// path. path() names it while the object lives; it is gone when the object ends.
class MemoryFile {
public:
    explicit MemoryFile(const std::string& bytes);
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Empty when the file could not be made or filled (see error()).
    const std::string& path() const { return m_path; }
    // 0, or the errno of the failure.
    int error() const { return m_error; }

private:
    int m_fd = -1;
    int m_error = 0;
    std::string m_path;
};

} // namespace vexil::sys
