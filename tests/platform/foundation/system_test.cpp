/*
 * Checks the host name, file birth times, the system log and path resolution against the real
 * system. The log test captures what several threads write at once, and the path test changes the
 * process environment and puts it back.
 */
#include "platform/foundation/system.h"

#include "support/SysLogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

namespace plat {
namespace {

TEST(PlatSystem, HostNameAndBirthTime)
{
    EXPECT_FALSE(hostName().empty());
    vexil::test::TempDir dir;
    vexil::test::writeFile(dir.file("f"), "x");
    const int64_t t = fileBirthTime(dir.file("f"));
    // Both values are whole seconds and the file was just made, so a small gap is allowed for.
    EXPECT_LE(std::llabs(t - int64_t(std::time(nullptr))), 5);
    EXPECT_EQ(fileBirthTime(dir.file("missing")), -1);
}

TEST(PlatSystem, LogLinesFromManyThreadsStayWhole)
{
    vexil::test::SysLogCapture log;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([i] {
            for (int k = 0; k < 50; ++k)
                sysLog("line %d-%d %s\n", i, k, std::string(200, char('a' + i)).c_str());
        });
    for (auto& t : ts)
        t.join();
    const auto lines = log.lines();
    int mine = 0;
    for (const auto& l : lines) {
        if (l.rfind("line ", 0) != 0)
            continue;
        ++mine;
        // Each thread pads its lines with 200 copies of its own letter, so a line mixed from two
        // threads fails the comparison.
        const char c = l.back();
        EXPECT_EQ(l.substr(l.size() - 200), std::string(200, c)) << l;
    }
    EXPECT_EQ(mine, 200);
}

TEST(PlatSystem, PathsUnderTheConfiguredRoot)
{
    const char* old = std::getenv("PLAT_ROOT");
    // Copied because the pointer from getenv may no longer be valid once the variable is changed.
    const std::string saved = old ? old : "";
    ::unsetenv("PLAT_ROOT");
    EXPECT_EQ(Paths::resolve("/Library/Logs/x"), "/Library/Logs/x");
    ::setenv("PLAT_ROOT", "/tmp/r/", 1);
    // The root's trailing slash and the path's leading one must merge into one.
    EXPECT_EQ(Paths::resolve("/Library/Logs/x"), "/tmp/r/Library/Logs/x");
    EXPECT_EQ(Paths::root(), "/tmp/r/");
    if (old)
        ::setenv("PLAT_ROOT", saved.c_str(), 1);
    else
        ::unsetenv("PLAT_ROOT");
}

} // namespace
} // namespace plat
