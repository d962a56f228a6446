/*
 * Tests the capped text log and the small file, date and string helpers. The log is shared state:
 * init opens it at a fixed place below the test's root, print and print_code add lines while it is
 * open, and close ends it and trims the file. FileTools reports a failed folder change to this log
 * but bad delete calls to the console, so the tests look in both places.
 */
#include "scanner-app/fileTools.h"
#include "scanner-app/logFile.h"

#include "appFixture.h"
#include "support/SysLogCapture.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using ribbex::FileTools;
using ribbex::LogFile;
using vexil::test::readFile;
using vexil::test::writeFile;

class LogFileTest : public ribbex::test::AppRootTest {};

TEST_F(LogFileTest, WritesBannersAndTimedLines)
{
    const std::string log = rooted("/Library/Logs/Varnholt/RibbexApp.log", true);
    // The log's path was requested with true before init; the next test leaves this out and gets
    // no log.
    LogFile::init();
    LogFile::print("hello");
    LogFile::print_code("code %ld", 42);
    LogFile::close();
    LogFile::print("after close"); // logging is off again

    const std::string text = readFile(log);
    EXPECT_NE(text.find(std::string("\t") + LogFile::kInitBanner + "\n"), std::string::npos);
    EXPECT_NE(text.find("\thello\n"), std::string::npos);
    EXPECT_NE(text.find("\tcode 42\n"), std::string::npos);
    EXPECT_NE(text.find(std::string("\t") + LogFile::kEndBanner + "\n"), std::string::npos);
    EXPECT_EQ(text.find("after close"), std::string::npos);
    // ctime's text, e.g. "Wed Dec 16 11:32:33 2026", before each tab.
    EXPECT_EQ(text.find('\t'), 24u);
    EXPECT_EQ(std::string(LogFile::kInitBanner).size(), 49u);
    EXPECT_EQ(std::string(LogFile::kEndBanner).size(), 49u);
}

TEST_F(LogFileTest, MissingFolderTurnsLoggingOff)
{
    LogFile::init();
    LogFile::print("nowhere");
    LogFile::close();
    EXPECT_FALSE(fs::exists(rooted("/Library/Logs/Varnholt/RibbexApp.log")));
}

// A log of lines of 100 bytes each ("...\n").
std::string linesOf(size_t total)
{
    std::string s;
    s.reserve(total);
    // Each full line repeats one letter and the next line moves on through the alphabet, so a cut
    // that is one line off shows in the comparison. The remainder gets no newline: 2000099 gives
    // 20000 lines and 99 times z.
    while (s.size() + 100 <= total)
        s += std::string(99, 'a' + static_cast<char>((s.size() / 100) % 26)) + "\n";
    s += std::string(total - s.size(), 'z');
    return s;
}

TEST_F(LogFileTest, SizeCapKeepsNewestBytesFromALineStart)
{
    // Lines of 100 bytes end at 99, 199, ..., 599,999, 600,099, ...
    struct Case {
        // The limit for the cut is the size minus 1400000. The search goes back from that byte to
        // a line end and drops everything up to and including it, so the kept part can be somewhat
        // longer than 1400000 bytes.
        size_t size;
        size_t expectedCut; // bytes dropped from the front
    } cases[] = {
        {1399999, 0},
        {1400000, 0},      // byte 0 is no line end: kept whole
        {2000000, 600000}, // the line end at 599,999 is the last at or before byte 600,000
        {2000099, 600100}, // limit 600,099: that line end goes too
        {2000098, 600000}, // limit 600,098: the line end at 600,099 must stay
    };
    for (const Case& c : cases) {
        const std::string path = file("log.txt");
        const std::string before = linesOf(c.size);
        writeFile(path, before);
        ASSERT_TRUE(LogFile::check_len(path)) << c.size;
        const std::string after = readFile(path);
        EXPECT_EQ(after, before.substr(c.expectedCut)) << c.size;
    }
}

TEST_F(LogFileTest, NulCountsAsLineEndAndNoLineEndKeepsTheFile)
{
    const std::string path = file("log.txt");
    std::string data(2000000, 'x');
    // Going back from byte 600000, the only line end is the NUL at byte 10, so 11 bytes go and
    // 1999989 stay, well over the cap.
    data[10] = '\0';
    writeFile(path, data);
    ASSERT_TRUE(LogFile::check_len(path));
    EXPECT_EQ(readFile(path).size(), 2000000u - 11u);

    writeFile(path, std::string(1500000, 'y'));
    ASSERT_TRUE(LogFile::check_len(path));
    EXPECT_EQ(readFile(path).size(), 1500000u);
}

TEST_F(LogFileTest, CloseTrimsTheLog)
{
    const std::string log = rooted("/Library/Logs/Varnholt/RibbexApp.log", true);
    writeFile(log, linesOf(1600000 - 10));
    LogFile::init();
    LogFile::close();
    const std::string text = readFile(log);
    // The cut falls on a line end, so the size may miss 1400000 by up to a line of 100 bytes. The
    // end banner and its newline must still be the last 50 bytes after trimming.
    EXPECT_LT(text.size(), 1400000u + 100u);
    EXPECT_GE(text.size(), 1400000u - 100u);
    EXPECT_EQ(text.rfind(LogFile::kEndBanner), text.size() - 50);
}

class FileToolsTest : public ribbex::test::AppRootTest {};

TEST_F(FileToolsTest, ChangesFolderOrLogsTheFailure)
{
    const std::string log = rooted("/Library/Logs/Varnholt/RibbexApp.log", true);
    LogFile::init();
    fs::create_directories(file("work"));
    EXPECT_TRUE(FileTools::changeCurWorkFolder(file("work")));
    // The system reports the working folder with symbolic links resolved, so the expected path is
    // made canonical too.
    EXPECT_EQ(FileTools::currWorkFolder(), fs::canonical(file("work")).string());
    EXPECT_FALSE(FileTools::changeCurWorkFolder(file("missing")));
    EXPECT_EQ(FileTools::currWorkFolder(), fs::canonical(file("work")).string());
    LogFile::close();
    const std::string text = readFile(log);
    EXPECT_NE(text.find("\tCould not change working folder to \n"), std::string::npos);
    EXPECT_NE(text.find("\t" + file("missing") + "\n"), std::string::npos);
}

TEST_F(FileToolsTest, CreatesListsAndDeletes)
{
    // With false the parent must exist already; with true the missing parents are made as well.
    EXPECT_FALSE(FileTools::createFolder(file("a/b/c"), false));
    EXPECT_TRUE(FileTools::createFolder(file("a/b/c"), true));
    EXPECT_TRUE(fs::is_directory(file("a/b/c")));
    EXPECT_TRUE(FileTools::createFolder(file("a/b/d"), false));
    EXPECT_FALSE(FileTools::createFolder(file("a/b/d"), false)); // exists

    writeFile(file("a/f1"), "1");
    // Only direct entries are listed, so c and d below b do not appear. They are sorted because a
    // folder listing has no fixed order. A missing folder gives no value rather than an empty
    // list.
    auto names = FileTools::folderContents(file("a"));
    ASSERT_TRUE(names.has_value());
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"b", "f1"}));
    EXPECT_FALSE(FileTools::folderContents(file("nope")).has_value());

    vexil::test::SysLogCapture console;
    EXPECT_FALSE(FileTools::deleteFile(nullptr));
    EXPECT_FALSE(FileTools::deleteFile(""));
    EXPECT_TRUE(console.contains("deleteFile: filePath == nil"));
    EXPECT_TRUE(console.contains("deleteFile: filePath empty!"));
    EXPECT_TRUE(FileTools::deleteFile(file("a/f1")));
    EXPECT_FALSE(FileTools::deleteFile(file("a/f1")));
}

TEST_F(FileToolsTest, CreationDayIsTheCalendarDay)
{
    writeFile(file("x.tif"), "x");
    const std::string day = FileTools::getFileCreatDate(file("x.tif"));
    EXPECT_EQ(day, FileTools::dayText(std::time(nullptr)));
    EXPECT_EQ(FileTools::getFileCreatDate(file("none")), "");

    // The last days of December keep their own year.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The day is taken in local time, so the zone is set to UTC first; west of it this instant is
    // still 30 December. By ISO weeks the day belongs to 2025, so a week-based year would give the
    // wrong text.
    EXPECT_EQ(FileTools::dayText(1735603200), "20241231"); // 2024-12-31 00:00 UTC
    EXPECT_EQ(FileTools::dayText(1704067200), "20240101");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(StringUtilsTest, WideStringsBecomeUtf8)
{
    EXPECT_EQ(ribbex::StringUtils::stringFromWchar(L"/Users/ab\u00e9/\U0001F600"), "/Users/ab\xC3\xA9/\xF0\x9F\x98\x80");
    EXPECT_EQ(ribbex::StringUtils::stringFromWchar(nullptr), "");
    EXPECT_EQ(ribbex::StringUtils::wcharFromString("ab\xC3\xA9"), L"ab\u00e9");
    // The byte 0xFF cannot occur in UTF-8 and becomes the replacement character.
    EXPECT_EQ(ribbex::StringUtils::wcharFromString("a\xFF"), L"a\uFFFD");
}

} // namespace
