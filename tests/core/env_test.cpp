/*
 * Checks where the environment class takes its directories from and when it works them out anew. A
 * path comes from a setter, then from the path file, then from a built-in root, and derived
 * directories are cached after first use. Tests that change a source therefore call resetPaths()
 * or destroy() before they read again. The remaining tests cover the single instance, its flags,
 * and facts about the host and process.
 */
#include "core/env.h"

#include <boost/thread/mutex.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "core/VhException.h"
#include "core/envTestSeam.h"
#include "support/LogCapture.h"

namespace vexil {
namespace {

class EnvTest : public test::EnvTempDirTest {};

// Restores TMPDIR, which the temp-dir helpers also read.
class TmpDirGuard {
public:
    TmpDirGuard()
    {
        // getenv returns a pointer into the environment, which a later setenv may invalidate, so
        // the value is copied at once.
        const char* v = std::getenv("TMPDIR");
        m_had = v != nullptr;
        if (v)
            m_old = v;
    }
    ~TmpDirGuard()
    {
        if (m_had)
            ::setenv("TMPDIR", m_old.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    // Tells an unset variable from one set to an empty text; m_old is empty in both cases, but
    // they are restored differently.
    bool m_had = false;
    std::string m_old;
};

TEST(EnvFixedDefaults, NoPathFileGivesTheBuiltInDirectories)
{
    // Only reads: the path file under the real default root does not exist here.
    envseam::reset();
    // Drops an instance that may still hold paths from the redirected root. The call at the end
    // does the same for the built-in paths, so that later tests start afresh.
    Env::destroy();
    EXPECT_EQ(Env::getDirRootData(), "/Library/Preferences/VEXIL/");
    EXPECT_EQ(Env::getDirVexilIni(), "/Library/Preferences/VEXIL/Config/");
    EXPECT_EQ(Env::getPathVexilIni(), "/Library/Preferences/VEXIL/Config/vexil.ini");
    EXPECT_EQ(Env::getDirDefaultImages(), "/Library/Preferences/VEXIL/Images/");
    EXPECT_EQ(Env::getDirDefaultSamples(), "/Library/Preferences/VEXIL/Samples/");
    EXPECT_EQ(Env::getDirDefaultLogs(), "/Library/Logs/Varnholt/");
    EXPECT_EQ(Env::getPathVexilPathIni(), "/Library/Preferences/VEXIL/Config/vexilpath.ini");
    Env::destroy();
}

// The directories hang below the data root, except for the logs, which have a place of their own.
TEST_F(EnvTest, DerivedDirectoriesFollowTheDataRoot)
{
    const std::string r = rootDir();
    EXPECT_EQ(Env::getDirRootData(), r);
    EXPECT_EQ(Env::getDirRootDataVexil(), r);
    EXPECT_EQ(Env::getDirDefaultRootReadOnly(), r);
    EXPECT_EQ(Env::getDirDefaultConfig(), r + "Config/");
    EXPECT_EQ(Env::getDirDefaultCalibFiles(), r + "CalibrationFiles/");
    EXPECT_EQ(Env::getDirDefaultSamples(), r + "Samples/");
    EXPECT_EQ(Env::getPathVexilUiIni(), r + "Config/VexilUI.ini");
    EXPECT_EQ(Env::getDirDefaultLogs(), logsDir());
}

// Key names ignore case and the first of two equal keys wins. vexilIniPath beats vexilinidir
// whichever comes first, but an empty value lets the other one through. A ';' starts a comment
// only at the beginning of a line; later it is part of the value.
TEST_F(EnvTest, PathFileKeys)
{
    const std::string def = rootDir();
    const std::string defIni = rootDir() + "Config/";
    struct Case {
        const char* file;
        std::string root;
        std::string iniDir;
    } cases[] = {
        {"  DataRootDir=  /Users/x/data//  \n", "/Users/x/data/", "/Users/x/data/Config/"},
        {"datarootdir = /x\n", def, defIni},               // blank before '=' belongs to the key
        {";datarootdir=/x\n", def, defIni},                // comment
        {"  ; datarootdir=/x\n", def, defIni},             // comment after blanks
        {"datarootdir=/x ;old\n", "/x ;old/", "/x ;old/Config/"},
        {"datarootdir=/a\ndatarootdir=/b\n", "/a/", "/a/Config/"},
        {"no separator here\n\n\tdatarootdir=/t\r\n", "/t/", "/t/Config/"},
        {"datarootdir=\n", def, defIni},                   // empty value counts as absent
        {"datarootdir=/\n", "", "Config/"},                // kept: empty data root
        {"vexilinidir=/etc/v\n", def, "/etc/v/"},
        {"vexilIniPath=/opt/v\nvexilinidir=/etc/v\n", def, "/opt/v/"},
        {"vexilinidir=/etc/v\nVEXILINIPATH=/opt/v\n", def, "/opt/v/"},
        {"vexilIniPath=\nvexilinidir=/etc/v\n", def, "/etc/v/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writePathFile(c.file);
        // Without this the paths cached in the previous round would be returned and the new file
        // would not be looked at.
        Env::resetPaths();
        EXPECT_EQ(Env::getDirRootData(), c.root);
        EXPECT_EQ(Env::getDirVexilIni(), c.iniDir);
        EXPECT_EQ(Env::getPathVexilIni(), c.iniDir + "vexil.ini");
    }
}

// Blanks, tabs and the carriage return are trimmed at both ends of the value, while the blank
// inside "v 1" stays. A missing file, missing key and null key all give an empty text.
TEST_F(EnvTest, ReadFromPathFile)
{
    EXPECT_EQ(Env::readFromVexilPathIni("datarootdir"), ""); // no file
    writePathFile("Key=  v 1 \t\r\nother=x\n");
    EXPECT_EQ(Env::readFromVexilPathIni("KEY"), "v 1");
    EXPECT_EQ(Env::readFromVexilPathIni("missing"), "");
    EXPECT_EQ(Env::readFromVexilPathIni(nullptr), "");
}

// Outer blanks go first, then the trailing separators of both kinds, then one '/' is added unless
// nothing is left. The order shows in "/ /": removing the last '/' leaves "/ ", whose blank is no
// longer trimmed, and the added '/' gives "/ /" again.
TEST_F(EnvTest, NormalisingDirectories)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a", "/a/"}, {" \t/a//\\ \r\n", "/a/"}, {"a\\b\\", "a\\b/"}, {"/", ""},
        {" //\\ ", ""}, {"/ /", "/ /"}, {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Env::ensureEndSeparator(c.in), c.out) << c.in;
}

// A setter returns -1 when normalising leaves nothing, as for blanks or a lone "/". Setting the
// root does not touch directories already derived from it, so it has to be done before their first
// use or after resetPaths().
TEST_F(EnvTest, SettersAndReset)
{
    EXPECT_EQ(Env::getDirDefaultConfig(), rootDir() + "Config/");
    EXPECT_EQ(Env::setDirRootData("  "), -1);
    EXPECT_EQ(Env::setDirRootData("/data\\"), 0);
    EXPECT_EQ(Env::getDirRootData(), "/data/");
    EXPECT_EQ(Env::getDirDefaultConfig(), rootDir() + "Config/"); // cached until resetPaths()

    Env::resetPaths();
    EXPECT_EQ(Env::setDirRootData("/new"), 0);
    EXPECT_EQ(Env::getDirDefaultConfig(), "/new/Config/");
    EXPECT_EQ(Env::getDirDefaultImages(), "/new/Images/");
    EXPECT_EQ(Env::setDirVexilIni(" /cfg/ "), 0);
    EXPECT_EQ(Env::getPathVexilIni(), "/cfg/vexil.ini");
    EXPECT_EQ(Env::setDirVexilIni("/"), -1);

    // A set path beats the path file.
    writePathFile("datarootdir=/fromfile\n");
    Env::resetPaths();
    Env::setDirRootData("/given");
    EXPECT_EQ(Env::getDirDefaultImages(), "/given/Images/");
}

TEST_F(EnvTest, TempDirFromEnvironment)
{
    // Undoes the changes to TMPDIR when the scope ends, also after a failed fatal assertion.
    TmpDirGuard guard;
    ::setenv("TMPDIR", "/var/tmp", 1);
    Env::resetPaths();
    EXPECT_EQ(Env::getDirDefaultTemp(), "/var/tmp/");
    ::unsetenv("TMPDIR");
    Env::resetPaths();
    EXPECT_EQ(Env::getDirDefaultTemp(), Env::getDirRootDataVexil());
}

// The warning is tied to reading the path file, not to the getter: three reads give one warning,
// and the reset allows a second.
TEST_F(EnvTest, EmptyDataRootIsWarnedOncePerReset)
{
    writePathFile("datarootdir=/\n");
    test::LogCapture cap(dir());
    EXPECT_EQ(Env::getDirRootData(), "");
    EXPECT_EQ(Env::getDirDefaultImages(), "Images/");
    EXPECT_EQ(Env::getDirRootData(), "");
    EXPECT_EQ(cap.count("WARN "), 1);
    EXPECT_TRUE(cap.contains("datarootdir=\"/\""));
    Env::resetPaths();
    EXPECT_EQ(Env::getDirRootData(), "");
    EXPECT_EQ(cap.count("WARN "), 2);
}

TEST_F(EnvTest, FlagsAndInstanceLifecycle)
{
    EXPECT_FALSE(Env::isVexilInitCalled());
    Env::isVexilInitCalled(true);
    int h = 7;
    Env::setModuleHandle(h);
    EXPECT_TRUE(Env::isVexilInitCalled());
    EXPECT_EQ(Env::getModuleHandle(), 7);
    {
        // The inner scope releases the lock before destroy() is called below.
        boost::mutex::scoped_lock lk(Env::getModuleIfMutex());
        EXPECT_FALSE(Env::getModuleIfMutex().try_lock()); // not recursive
    }
    Env::setDirRootData("/x");

    // Destroying clears flag, handle and set root together; the next call builds a fresh instance
    // with the defaults.
    Env::destroy();
    EXPECT_FALSE(Env::isVexilInitCalled());
    EXPECT_EQ(Env::getModuleHandle(), 0);
    EXPECT_EQ(Env::getDirRootData(), rootDir());
    EXPECT_EQ(Env::getVexilVersion().getShortLabel(5), "5.8.0.862.232");
}

// The first use is the critical moment, so the instance is destroyed before each round, at a time
// when no thread is running. Each thread writes its own slot of a vector that does not grow, so
// the slots need no lock.
TEST_F(EnvTest, ConcurrentFirstUseMakesOneInstance)
{
    for (int round = 0; round < 20; ++round) {
        Env::destroy();
        std::vector<Env*> seen(8, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&seen, i] { seen[i] = &Env::get(); });
        for (std::thread& t : threads)
            t.join();
        for (Env* p : seen)
            ASSERT_EQ(p, seen[0]);
    }
}

TEST_F(EnvTest, HostFacts)
{
    EXPECT_EQ(Env::getOsInfo(), "Linux");
    EXPECT_EQ(Env::getPathSep(), '/');
    EXPECT_STREQ(Env::getEOL(), "\n");
    EXPECT_EQ(Env::getProcessId(), static_cast<int>(::getpid()));
    // Filled in by the second thread and read after join(), which makes the value visible here.
    uint64_t other = 0;
    std::thread t([&other] { other = Env::getThreadId(); });
    t.join();
    EXPECT_NE(other, Env::getThreadId());
    // The code is linked into this test program.
    EXPECT_EQ(Env::getFilenameModule(), "test_core");
    const std::string d = Env::getDirModule();
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back(), '/');
    Env::resetPaths();
    EXPECT_EQ(Env::getDirModule(), d);

    const Env::SysInfo si = Env::getSysInfo();
    // Figures that could not be determined stay at -1, so these bounds also prove that the host
    // was really queried.
    EXPECT_GE(si.cpuCount, 1);
    EXPECT_GT(si.ramTotal, 0);
    EXPECT_GT(si.processResident, 0);
}

// The uptime of 183845 s splits into 2 days and 03:04:05. Sizes are divided by 1048576 and print a
// fraction only if there is one, as in 9123.5. "virtual" takes its number from diskFree and
// "virtual used" from swapUsed.
TEST(EnvSysInfo, Text)
{
    const int64_t mb = 1024 * 1024;
    Env::SysInfo si;
    si.cpuCount = 8;
    si.uptimeMs = (2 * 86400 + 3 * 3600 + 4 * 60 + 5) * 1000LL;
    si.ramTotal = 16384 * mb;
    si.ramUsed = 9123 * mb + mb / 2;
    si.diskFree = 201348 * mb;
    si.swapUsed = 512 * mb;
    EXPECT_EQ(si.str(), "cpu count: 8, sys uptime: 2 days, 03:04:05, ram: 16384MB, ram used: 9123.5MB, "
                        "virtual: 201348MB , virtual used: 512MB");
    // Unknown figures stay -1 and are divided like any other.
    const std::string unknown = Env::SysInfo().str();
    // An unknown size is -1 byte, and -1 / 1048576 prints as -9.53674e-07.
    EXPECT_EQ(unknown.rfind("cpu count: -1, ", 0), 0u) << unknown;
    EXPECT_NE(unknown.find("ram: -9.53674e-07MB"), std::string::npos) << unknown;
}

} // namespace
} // namespace vexil
