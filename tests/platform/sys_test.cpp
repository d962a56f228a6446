/*
 * Checks the system queries on the running machine and process. Since real figures vary, most
 * checks are bounds or relations between two figures, while failures have fixed results: -1 for a
 * number, false with the output untouched for a path.
 */
#include "platform/sys/sys.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace vexil::sys {
namespace {

TEST(Sys, MachineFigures)
{
    EXPECT_STREQ(osName(), "Linux");
    EXPECT_GE(cpuCount(), 1);
    EXPECT_GT(uptimeMs(), 0);
    const int64_t total = ramTotal();
    EXPECT_GT(total, 0);
    const int64_t used = ramUsed();
    EXPECT_GT(used, 0);
    EXPECT_LE(used, total);
    EXPECT_GE(swapUsed(), 0);
    EXPECT_GE(diskFree("/"), 0);
}

TEST(Sys, ProcessFigures)
{
    const int64_t rss = processResident();
    const int64_t vsz = processVirtual();
    // Resident memory is the part of the virtual size that is in RAM, so it cannot be the larger
    // one.
    EXPECT_GT(rss, 0);
    EXPECT_GE(vsz, rss);

    // Touching memory shows in the resident size.
    std::vector<char> block(16 << 20, 1);
    // Filling the 16 MiB block writes to all its pages. Only 8 MiB of growth is asked for, which
    // leaves room for other pages being released meanwhile.
    EXPECT_GT(processResident(), rss + (8 << 20));
    EXPECT_EQ(block[12345], 1);
}

TEST(Sys, UnknownGivesMinusOne)
{
    EXPECT_EQ(diskFree("/no/such/path/at/all"), -1);
    EXPECT_EQ(diskFree(nullptr), -1);
    std::string out = "unchanged";
    EXPECT_FALSE(modulePath(nullptr, out));
    int onStack = 0;
    EXPECT_FALSE(modulePath(&onStack, out)); // not code of any loaded file
    EXPECT_EQ(out, "unchanged");
}

TEST(Sys, Ids)
{
    EXPECT_EQ(processId(), static_cast<int>(::getpid()));
    const uint64_t self = threadId();
    // On Linux the main thread's id equals the process id; the second thread below gets a
    // different one.
    EXPECT_EQ(self, static_cast<uint64_t>(::getpid())); // gtest runs on the main thread
    uint64_t other = 0;
    int otherPid = 0;
    std::thread t([&] {
        other = threadId();
        otherPid = processId();
    });
    // The results are read only after the join, which orders the thread's writes before them.
    t.join();
    EXPECT_NE(other, self);
    EXPECT_EQ(otherPid, processId());
}

TEST(Sys, ModulePathOfOwnCode)
{
    std::string path;
    ASSERT_TRUE(modulePath(reinterpret_cast<const void*>(&osName), path));
    // Depends on the test binary's file name: renaming it breaks this check.
    EXPECT_NE(path.find("test_platform"), std::string::npos) << path;
    // Code of a shared library names that library.
    ASSERT_TRUE(modulePath(reinterpret_cast<const void*>(&::getpid), path));
    EXPECT_NE(path.find("libc"), std::string::npos) << path;
}

TEST(Sys, MemoryFileReadsBackByName)
{
    // The explicit length keeps the zero byte and the b behind it: 6 bytes in all.
    const std::string bytes("a=1\n\0b", 6);
    MemoryFile f(bytes);
    ASSERT_EQ(f.error(), 0);
    // Two reads of the name each start at the beginning.
    for (int i = 0; i < 2; ++i) {
        std::ifstream in(f.path(), std::ios::binary);
        const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(back, bytes);
    }
    MemoryFile empty("");
    EXPECT_EQ(empty.error(), 0);
    EXPECT_TRUE(std::ifstream(empty.path()).good());
}

} // namespace
} // namespace vexil::sys
