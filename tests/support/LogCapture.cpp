/*
 * Captures the process log in a test's folder and redirects the default directories there.
 * LogCapture remembers the file's size right after opening it, and its readers load the file anew
 * on each call, so they see what has been written by then. EnvTempDirTest clears the process-wide
 * singletons around each change of the defaults, so no state crosses from one test to the next.
 */
#include "support/LogCapture.h"

#include <sstream>

#include "core/LogFile.h"
#include "core/env.h"
#include "core/envTestSeam.h"
#include "core/vexiliniClass.h"

namespace vexil::test {

namespace {

void resetSingletons()
{
    LogFile::destroy();
    VexilIni::destroy();
    Env::destroy();
}

// A final line end adds no empty entry, but blank lines in between are kept.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        out.push_back(line);
    return out;
}

} // namespace

LogCapture::LogCapture(const std::filesystem::path& dir, const char* tag, int maxSizeKB)
    : m_path((dir / "capture.log").string()), m_headerEnd(0)
{
    LogFile::init(m_path.c_str(), tag, maxSizeKB);
    // Must follow init directly: whatever the file holds now counts as header, including lines
    // left from an earlier capture in the same folder.
    m_headerEnd = readFile(m_path).size();
}

LogCapture::~LogCapture()
{
    LogFile::destroy();
}

std::string LogCapture::text() const
{
    return readFile(m_path);
}

std::vector<std::string> LogCapture::records() const
{
    const std::string all = text();
    // The size check also covers a file that has become shorter than the header, where substr
    // would throw.
    return splitLines(all.size() > m_headerEnd ? all.substr(m_headerEnd) : std::string());
}

std::vector<std::string> LogCapture::allRecords() const
{
    return splitLines(text());
}

std::vector<std::string> LogCapture::messages() const
{
    std::vector<std::string> out;
    for (const std::string& r : records())
        out.push_back(messageOf(r));
    return out;
}

bool LogCapture::contains(const std::string& text) const
{
    return count(text) > 0;
}

int LogCapture::count(const std::string& text) const
{
    int n = 0;
    // A record counts once, however often it holds the text.
    for (const std::string& r : records())
        n += r.find(text) != std::string::npos ? 1 : 0;
    return n;
}

std::string LogCapture::messageOf(const std::string& record)
{
    const std::size_t b = record.find(" - ");
    if (b == std::string::npos)
        return std::string();
    // Searches the tail from the right, so a message may itself contain either separator: "x - a -
    // b    (f.cpp:3)" gives "a - b". Without a tail after the start, the rest of the line is the
    // message.
    const std::size_t e = record.rfind("    (");
    const std::size_t start = b + 3;
    return record.substr(start, e == std::string::npos || e < start ? std::string::npos : e - start);
}

void EnvTempDirTest::SetUp()
{
    TempDirTest::SetUp();
    std::filesystem::create_directories(dir() / "root" / "Config");
    std::filesystem::create_directories(dir() / "logs");
    // Cleared before the redirection, so that no singleton built on the former defaults lives on
    // into the test.
    resetSingletons();
    envseam::setDefaultRootData(rootDir());
    envseam::setDefaultLogs(logsDir());
}

void EnvTempDirTest::TearDown()
{
    resetSingletons();
    envseam::reset();
    TempDirTest::TearDown();
}

std::string EnvTempDirTest::rootDir() const
{
    return (dir() / "root").string() + "/";
}

std::string EnvTempDirTest::logsDir() const
{
    return (dir() / "logs").string() + "/";
}

void EnvTempDirTest::writePathFile(const std::string& content) const
{
    writeFile(rootDir() + "Config/vexilpath.ini", content);
}

std::string EnvTempDirTest::loadVexilIni(const std::string& content) const
{
    const std::string path = rootDir() + "Config/vexil.ini";
    writeFile(path, content);
    VexilIni::load(path.c_str());
    return path;
}

} // namespace vexil::test
