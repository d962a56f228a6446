/*
 * Checks the log classes by the text they leave behind: LogStrStream through its in-memory stream,
 * LogFile2, its trimming and LogBase::filter through files in a temporary directory, LogGlobal
 * through captured process-log output. Small helpers split or build records, so the fixed column
 * layout of a record is spelled out here and a change of format shows up in several tests. The two
 * swap tests run threads under a time limit and end the whole process when it passes.
 */
#include "core/logBase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/LogFile.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using namespace vexil;
using vexil::test::readFile;
using vexil::test::writeFile;

namespace {

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

// The part after the 23-character time stamp.
std::string afterStamp(const std::string& record) { return record.size() > 24 ? record.substr(24) : ""; }

// Callers pad sev to 5 and cat to 6 characters, with blanks for no category, because the columns
// have fixed widths: 23 + 1 + 5 + 1 + 6 + 3 puts the message at index 39.
std::string record(const char* stamp, const char* sev, const char* cat, const std::string& rest)
{
    return std::string(stamp) + " " + sev + " " + cat + " - " + rest + "\n";
}

const char* const kStamp = "Thu 2020.01.02 03:04:05";

} // namespace

// The function name is cut to its last part, run from vexil::Worker::run, and the path to its file
// name. The function appears with LC_FUNC or when there is no message to print, but not in the
// plain first record.
TEST(LogStrStream, WritesRecordsInProcessLogFormat)
{
    LogStrStream log;
    log.print(LS_DEV, "vexil::Worker::run", "/src/prep/worker.cpp", 12, "value %d", 7);
    log.print(LS_TRACE, "vexil::Worker::run", "/src/prep/worker.cpp", 13, LC_FUNC, "called.");
    log.print(LS_NONE, "ns::stop", nullptr, 14, "");
    const std::vector<std::string> recs = lines(log.stream().str());
    ASSERT_EQ(recs.size(), 3u);
    // Default maxSeverity lets severity 9 through.
    EXPECT_EQ(afterStamp(recs[0]), "DEV          - value 7    (worker.cpp:12)");
    EXPECT_EQ(afterStamp(recs[1]), "TRACE func   - run(): called.    (worker.cpp:13/run())");
    // An empty message prints the function; a null file prints "file?".
    EXPECT_EQ(afterStamp(recs[2]), "             - stop()     (file?:14/stop())");
    // Time stamp columns as the process log writes them.
    EXPECT_EQ(recs[0][3], ' ');
    EXPECT_EQ(recs[0][8], '.');
    EXPECT_EQ(recs[0][17], ':');
    EXPECT_EQ(recs[0][23], ' ');
}

TEST(LogStrStream, DropsAboveMaxSeverity)
{
    LogStrStream log;
    log.maxSeverity = 5;
    log.print(LS_TRACE, "f", "f.cpp", 1, "hidden");
    log.print(LS_INFO, "f", "f.cpp", 2, "shown");
    const std::string text = log.stream().str();
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("shown"), std::string::npos);
}

TEST(LogStrStream, LongRecordIsCutTo999Characters)
{
    LogStrStream log;
    const std::string big(2000, 'x');
    log.print(LS_INFO, "f", "f.cpp", 1, "%s", big.c_str());
    const std::string text = log.stream().str();
    EXPECT_EQ(text.size(), 999u);
    EXPECT_NE(text.back(), '\n');
    // The next record starts normally.
    log.print(LS_INFO, "f", "f.cpp", 2, "short");
    // The cut took the location and the newline of the long record, so this one continues on the
    // same line; the search therefore looks for its tail and not for a line start.
    EXPECT_NE(log.stream().str().find("short    (f.cpp:2)\n"), std::string::npos);
}

TEST(LogStrStream, AppendToKeepsBufferAndAppendsEachTime)
{
    LogStrStream log;
    log.print(LS_INFO, "f", "f.cpp", 1, "one");
    std::string out = "head|";
    log.appendTo(out);
    log.appendTo(out);
    const std::string one = log.stream().str();
    EXPECT_EQ(out, "head|" + one + one);
}

// A source that owns its stream gives the copy a separate one holding the text so far; a source
// built on an outside stream passes that same stream on, by copy construction and assignment
// alike.
TEST(LogStrStream, CopyOwnsOrSharesAsTheSource)
{
    LogStrStream owned;
    owned.print(LS_INFO, "f", "f.cpp", 1, "before");
    LogStrStream copy(owned);
    copy.print(LS_INFO, "f", "f.cpp", 2, "only-in-copy");
    EXPECT_NE(copy.stream().str().find("before"), std::string::npos);
    EXPECT_EQ(owned.stream().str().find("only-in-copy"), std::string::npos);

    std::stringstream shared;
    LogStrStream a(shared);
    LogStrStream b(a);
    LogStrStream c;
    c = a;
    b.print(LS_INFO, "f", "f.cpp", 3, "via-b");
    c.print(LS_INFO, "f", "f.cpp", 4, "via-c");
    EXPECT_NE(shared.str().find("via-b"), std::string::npos);
    EXPECT_NE(shared.str().find("via-c"), std::string::npos);
}

TEST(LogStrStream, DumpsAppendRawBytes)
{
    LogStrStream log;
    log.dump("ab", 2);
    std::stringstream other("cd");
    log.dump(other);
    // In the standard library, inserting a stream buffer that yields no characters sets failbit on
    // the target, which then drops further output; ef and g would be missing from the result.
    std::stringstream empty;
    log.dump(empty); // nothing to read must not break later writes
    std::istringstream in("ef");
    log.dump(in);
    log.dump("g", 1);
    EXPECT_EQ(log.stream().str(), "abcdefg");
}

// Opposite argument order is the classic way to a deadlock if each swap locked its first argument
// and then its second.
TEST(LogStrStream, OppositeSwapsDoNotDeadlock)
{
    LogStrStream a, b;
    a.print(LS_INFO, "f", "f.cpp", 1, "A");
    auto loop = [](LogStrStream& x, LogStrStream& y) {
        for (int i = 0; i < 20000; ++i)
            x.swap(y);
    };
    std::packaged_task<void()> t1([&] { loop(a, b); });
    std::packaged_task<void()> t2([&] { loop(b, a); });
    auto f1 = t1.get_future();
    auto f2 = t2.get_future();
    std::thread th1(std::move(t1)), th2(std::move(t2));
    if (f1.wait_for(std::chrono::seconds(10)) != std::future_status::ready ||
        f2.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "DEADLOCK in LogStrStream::swap\n");
        // Stuck threads cannot be joined, and destroying a joinable std::thread calls
        // std::terminate; _Exit leaves at once without running destructors.
        std::_Exit(3);
    }
    th1.join();
    th2.join();
    // 40000 swaps: the text is back where it started.
    EXPECT_NE(a.stream().str().find("A"), std::string::npos);
    EXPECT_TRUE(b.stream().str().empty());
}

TEST(LogMock, AcceptsEverythingWritesNothing)
{
    LogBase* log = LogMock::get();
    ASSERT_EQ(log, LogMock::get());
    log->print(LS_ERR, "f", "f.cpp", 1, "x %d", 1);
    log->print(LS_ERR, "f", "f.cpp", 1, LC_COM, "x");
    log->dump("abc", 3);
    std::istringstream in("abc");
    log->dump(in);
    SUCCEED();
}

// ---- restrictLen and the shared trimming rule ----

class LogTrimTest : public vexil::test::TempDirTest {};

// The result tells the cases apart: -2 for a file that does not exist, -3 for one already within
// the limit, which stays untouched, -1 for a negative limit, and 0 after a cut, as in the next
// test.
TEST_F(LogTrimTest, RestrictLenResults)
{
    EXPECT_EQ(LogFile2::restrictLen(file("missing.log").c_str(), 1), -2);
    writeFile(file("small.log"), "line\n");
    EXPECT_EQ(LogFile2::restrictLen(file("small.log").c_str(), 1), -3);
    EXPECT_EQ(readFile(file("small.log")), "line\n");
    EXPECT_EQ(LogFile2::restrictLen(file("small.log").c_str(), -1), -1);
}

TEST_F(LogTrimTest, KeepsNewestWholeLines)
{
    // 30 lines of 100 bytes, 1 kB limit: the oldest 19 lines go, all of the rest stays.
    std::string text;
    for (int i = 0; i < 30; ++i) {
        char line[101];
        // 2 digits, 97 letters and the newline make 100 bytes; the terminating null fills the
        // 101st.
        std::snprintf(line, sizeof line, "%02d%s\n", i, std::string(97, 'a' + (i % 26)).c_str());
        text += line;
    }
    ASSERT_EQ(text.size(), 3000u);
    writeFile(file("a.log"), text);
    EXPECT_EQ(LogFile2::restrictLen(file("a.log").c_str(), 1), 0);
    // With 1 kB as 1024 bytes the excess is 1976, which ends inside the 20th line. Only the 19
    // lines wholly within it go, so 1100 bytes stay and a trimmed file can lie somewhat above the
    // limit.
    EXPECT_EQ(readFile(file("a.log")), text.substr(1900));

    // One long oldest line that reaches past the excess: cut at its end, never mid-line.
    const std::string longFirst = std::string(1500, 'L') + "\n" + std::string(99, 'n') + "\n";
    // 1601 bytes are 577 too many, and no line ends within the first 577; the cut moves on to the
    // end of the long line and leaves 100 bytes.
    writeFile(file("b.log"), longFirst);
    EXPECT_EQ(LogFile2::restrictLen(file("b.log").c_str(), 1), 0);
    EXPECT_EQ(readFile(file("b.log")), std::string(99, 'n') + "\n");
}

// ---- filter ----

class LogFilterTest : public vexil::test::TempDirTest {};

TEST_F(LogFilterTest, NoRecordGives213AndEmptyOutput)
{
    writeFile(file("in.log"), "no records here\nnor here\n");
    EXPECT_EQ(LogBase::filter(file("in.log").c_str(), file("out.log").c_str(), LS_DEV, 0, 0), 213);
    EXPECT_EQ(readFile(file("out.log")), "");
}

TEST_F(LogFilterTest, OpenFailuresAndSelfOutputGive212)
{
    writeFile(file("in.log"), record(kStamp, "ERR  ", "      ", "keep me"));
    EXPECT_EQ(LogBase::filter(file("missing.log").c_str(), file("out.log").c_str(), LS_DEV, 0, 0), 212);
    EXPECT_EQ(LogBase::filter(file("in.log").c_str(), file("no/dir/out.log").c_str(), LS_DEV, 0, 0), 212);
    // The live log is never truncated by filtering it onto itself.
    EXPECT_EQ(LogBase::filter(file("in.log").c_str(), file("in.log").c_str(), LS_DEV, 0, 0), 212);
    EXPECT_EQ(readFile(file("in.log")), record(kStamp, "ERR  ", "      ", "keep me"));
}

TEST_F(LogFilterTest, SelectsRecordsWithoutHeader)
{
    // The line without a stamp belongs to the record above it and shares its fate; text ahead of
    // the first record is dropped.
    const std::string errRec = record(kStamp, "ERR  ", "      ", "error") + "  continuation line\n";
    const std::string traceRec = record(kStamp, "TRACE", "      ", "trace");
    const std::string sockRec = record(kStamp, "TRACE", "sock  ", "sock trace");
    const std::string comRec = record(kStamp, "ERR  ", "com   ", "com error");
    const std::string lastRec = record(kStamp, "INFO ", "      ", "last");
    writeFile(file("in.log"), "garbage before\r\n" + errRec + traceRec + sockRec + comRec + lastRec);

    // sevMax INFO; sock shown (show wins over hide), com hidden.
    EXPECT_EQ(LogBase::filter(file("in.log").c_str(), file("out.log").c_str(), LS_INFO, 4, 4 | 2), 1);
    // The fifth argument shows categories and the sixth hides them. Bit 4 is in both, so sock
    // comes through although TRACE lies above INFO; bit 2 is only hidden, so com goes although ERR
    // would pass. Three records are written, so the returned 1 is not a record count.
    EXPECT_EQ(readFile(file("out.log")), errRec + sockRec + lastRec);
}

// ---- LogFile2 ----

class LogFile2Test : public vexil::test::EnvTempDirTest {};

TEST_F(LogFile2Test, InitWritesBannerCloseTrimsAndStops)
{
    LogFile2 log;
    const std::string path = file("own.log");
    log.init(path.c_str(), "TAG", 1);
    ASSERT_TRUE(log.isOpen());
    log.print(LS_INFO, "f", "/x/y.cpp", 5, "hello");
    log.dump("raw\n", 4);
    std::string text = readFile(path);
    EXPECT_NE(text.find("------ INIT ------------------------ INIT -------"), std::string::npos);
    EXPECT_NE(text.find("Logfile: " + path + ",  max size: 1 kB."), std::string::npos);
    EXPECT_NE(text.find(" - hello    (TAG/y.cpp:5)\n"), std::string::npos);

    for (int i = 0; i < 40; ++i)
        log.print(LS_INFO, "f", "y.cpp", i, "filler %d", i);
    log.close();
    EXPECT_FALSE(log.isOpen());
    text = readFile(path);
    // The margin above 1024 allows for the line in which the excess ends, since trimming keeps it
    // whole.
    EXPECT_LT(text.size(), 1200u);
    EXPECT_NE(text.find("------ END ------------------------- END --------"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');

    log.print(LS_ERR, "f", "y.cpp", 1, "after close");
    EXPECT_EQ(readFile(path).find("after close"), std::string::npos);
}

TEST_F(LogFile2Test, LoadConfigFollowsSettings)
{
    // Without a setting the limit is 9. A restriction of 12 is not taken over, and with LogLevel 0
    // the result is 5; a restriction of 0 counts as a value, not as unset.
    struct Case {
        const char* ini;
        int expected;
    } cases[] = {
        {"[LOGFILE]\n", 9},
        {"[LOGFILE]\nLogSeverityRestrict = 3\n", 3},
        {"[LOGFILE]\nLogSeverityRestrict = 12\nLogLevel = 0\n", 5},
        {"[LOGFILE]\nLogSeverityRestrict = 0\n", 0},
    };
    for (const Case& c : cases) {
        loadVexilIni(c.ini);
        LogStrStream log;
        log.loadConfig();
        EXPECT_EQ(log.maxSeverity, c.expected) << c.ini;
    }
}

TEST_F(LogFile2Test, OppositeSwapsDoNotDeadlock)
{
    LogFile2 a, b;
    a.init(file("a.log").c_str(), "", 100);
    // Only a has an open file, so each swap moves the open state and the path; 40000 swaps, an
    // even number, bring both back to a.
    std::packaged_task<void()> t1([&] { for (int i = 0; i < 20000; ++i) a.swap(b); });
    std::packaged_task<void()> t2([&] { for (int i = 0; i < 20000; ++i) b.swap(a); });
    auto f1 = t1.get_future();
    auto f2 = t2.get_future();
    std::thread th1(std::move(t1)), th2(std::move(t2));
    if (f1.wait_for(std::chrono::seconds(10)) != std::future_status::ready ||
        f2.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "DEADLOCK in LogFile2::swap\n");
        std::_Exit(3);
    }
    th1.join();
    th2.join();
    EXPECT_TRUE(a.isOpen());
    EXPECT_EQ(a.path(), file("a.log"));
    EXPECT_FALSE(b.isOpen());
}

TEST_F(LogFile2Test, GlobalFollowsProcessLogSeverity)
{
    loadVexilIni("[LOGFILE]\nLogSeverityRestrict = 5\n");
    vexil::test::LogCapture cap(dir());
    LogGlobal* log = LogGlobal::get();
    log->maxSeverity = 10; // not used by the global logger
    // The configured 5 decides: if the 10 set above counted, this record would appear.
    log->print(LS_DEV, "f", "f.cpp", 1, "dev-record");
    log->print(LS_INFO, "f", "f.cpp", 2, LC_COM, "info-record");
    EXPECT_FALSE(cap.contains("dev-record"));
    EXPECT_TRUE(cap.contains("info-record"));
    std::istringstream in("dumped-bytes");
    log->dump(in);
    EXPECT_NE(cap.text().find("dumped-bytes"), std::string::npos);
}
