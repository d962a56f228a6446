#pragma once
// Helpers for tests of code that reads the environment, the main configuration or writes the process log.
//
// EnvTempDirTest: a TempDirTest whose fixed default directories point into the temp dir, so nothing
// touches "/Library/...":
//   default data root  -> <tmp>/root/   (path file: <tmp>/root/Config/vexilpath.ini,
//                                        main configuration: <tmp>/root/Config/vexil.ini)
//   default log folder -> <tmp>/logs/
// Env, VexilIni and LogFile are destroyed before and after each test, so each test starts fresh.
//
//   class MyTest : public vexil::test::EnvTempDirTest {};
//   TEST_F(MyTest, X) {
//       loadVexilIni("[LOGFILE]\nMaxSizeKB = 12\n");
//       vexil::test::LogCapture cap(dir());
//       VLOG(LS_ERR, "bad %d.", 3);
//       EXPECT_TRUE(cap.contains("bad 3."));
//   }
//
// LogCapture: opens the process log in a folder (file "capture.log") for the lifetime of the object
// and reads back what was written. records() holds the records written after the log's own start
// header; allRecords() every line. The destructor drops the process log (no END banner, no trimming).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace vexil::test {

class LogCapture {
public:
    explicit LogCapture(const std::filesystem::path& dir, const char* tag = "", int maxSizeKB = 2000);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& path() const { return m_path; }
    // The whole file.
    std::string text() const;
    // Lines written after the start header, without their line ends.
    std::vector<std::string> records() const;
    std::vector<std::string> allRecords() const;
    // The message part of each of records(): the text between " - " and the "    (file:line" tail.
    std::vector<std::string> messages() const;
    // Some record after the start header holds the text.
    bool contains(const std::string& text) const;
    // Number of records after the start header that hold the text.
    int count(const std::string& text) const;

    // Message part of one record line.
    static std::string messageOf(const std::string& record);

private:
    std::string m_path;
    std::size_t m_headerEnd;
};

class EnvTempDirTest : public TempDirTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // "<tmp>/root/" and "<tmp>/logs/" (with the trailing '/').
    std::string rootDir() const;
    std::string logsDir() const;
    // Writes the path file under the redirected default root.
    void writePathFile(const std::string& content) const;
    // Writes <tmp>/root/Config/vexil.ini and loads it into VexilIni; returns its path.
    std::string loadVexilIni(const std::string& content) const;
};

// EnvTempDirTest with a main configuration (empty, or set again by config) and the process log
// captured anew with each configuration.
class LoggedEnvTest : public EnvTempDirTest {
protected:
    void SetUp() override
    {
        EnvTempDirTest::SetUp();
        config("");
    }
    void TearDown() override
    {
        cap.reset();
        EnvTempDirTest::TearDown();
    }
    void config(const std::string& iniText)
    {
        cap.reset();
        loadVexilIni(iniText);
        cap = std::make_unique<LogCapture>(dir());
    }

    std::unique_ptr<LogCapture> cap;
};

} // namespace vexil::test
