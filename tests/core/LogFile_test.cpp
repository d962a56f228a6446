/*
 * Checks the logger through the text it leaves on disk: how a record is laid out, which severities
 * get through, how files are opened, closed and trimmed, and how a filtered copy is made. Several
 * tests redirect the log with a capture object, write through VLOG or printMsg, and compare the
 * records after afterStamp has cut off the time. The logger is reached through static calls, so a
 * severity limit, size limit or open file set by one step stays in force for the next one until it
 * is loaded, initialised or destroyed again.
 */
#include "core/LogFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/vexiliniClass.h"
#include "support/LogCapture.h"

namespace vexil {
namespace {

class LogFileTest : public test::EnvTempDirTest {};

// The closing blank is part of the pattern, so a stamp that runs into the next column does not
// match. Digits are checked for their number alone: a month of 99 would pass.
const std::regex kStamp("^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) \\d{4}\\.\\d{2}\\.\\d{2} \\d{2}:\\d{2}:\\d{2} ");

// The record without its time stamp (which must be well formed).
std::string afterStamp(const std::string& rec)
{
    EXPECT_TRUE(std::regex_search(rec, kStamp)) << rec;
    // The stamp text takes 3 + 1 + 10 + 1 + 8 = 23 characters. The blank after it is kept, which
    // is why the expected layouts start with a space. The size test matters because substr throws
    // when the start lies past the end, and the failed expectation above does not stop the test.
    return rec.size() > 23 ? rec.substr(23) : std::string();
}

// Texts are padded to fixed widths, 5 for severities and 6 for categories, so that the columns of
// a record line up; unknown values are padded too.
TEST(LogTexts, SeverityAndCategoryTexts)
{
    EXPECT_STREQ(toStr(LS_NONE), "     ");
    EXPECT_STREQ(toStr(LS_ERR), "ERR  ");
    EXPECT_STREQ(toStr(LS_TRACE), "TRACE");
    EXPECT_STREQ(toStr(static_cast<LogSeverity>(7)), "???  ");
    EXPECT_STREQ(toStr(LC_NONE), "      ");
    EXPECT_STREQ(toStr(LC_PREPRC), "preprc");
    EXPECT_STREQ(toStr(static_cast<LogCategory>(6)), "?     ");
    // 7 is accepted as a severity although it has no text of its own; from 10 on the result falls
    // back to LS_NONE.
    EXPECT_EQ(getLogSeverity(7), 7);
    EXPECT_EQ(getLogSeverity(10), LS_NONE);
    EXPECT_EQ(getLogSeverity(0), LS_NONE);
    // A mask has one bit per category, and values outside the enumeration give 0, so they can't
    // select anything by accident.
    EXPECT_EQ(getMask(LC_SOCK), 4);
    EXPECT_EQ(getMask(static_cast<LogCategory>(6)), 0);
    EXPECT_EQ(getMask(static_cast<LogCategory>(-1)), 0);
}

// The text and its terminator need 24 bytes, yet 24 is refused and 25 is the smallest size
// accepted here. The '#' fill makes a write into a refused buffer visible.
TEST(LogTexts, TimeStamp)
{
    char buf[25];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(LogFile::printTime(buf, 24), buf);
    EXPECT_EQ(buf[0], '#'); // too small: untouched
    LogFile::printTime(buf, 25);
    EXPECT_EQ(std::strlen(buf), 23u);
    EXPECT_TRUE(std::regex_search(std::string(buf) + " ", kStamp)) << buf;
}

// The file is cut to its last path part and the function to what follows the last "::". The
// function name shows up for LC_FUNC, or in place of an empty message; "a::b::" leaves an empty
// name, so that record is printed as if it had none. A null file becomes "file?".
TEST_F(LogFileTest, RecordLayout)
{
    const char* src = "/build/src/core/grabber";
    struct Case {
        LogSeverity sev;
        LogCategory cat;
        const char* func;
        const char* file;
        int line;
        const char* msg;
        const char* expected;
    } cases[] = {
        {LS_INFO, LC_NONE, "VEXILVH_initialize", src, 447, "image dir = /x/",
         " INFO         - image dir = /x/    (grabber:447)"},
        {LS_TRACE, LC_FUNC, "VEXIL_select_device", src, 100, "called.",
         " TRACE func   - VEXIL_select_device(): called.    (grabber:100/VEXIL_select_device())"},
        {LS_TRACE, LC_FUNC, "a::b::", src, 5, "m", " TRACE func   - m    (grabber:5)"},
        {LS_NONE, LC_NONE, "vexil::worker::run", src, 9, "", "              - run()     (grabber:9/run())"},
        {LS_ERR, LC_SOCK, nullptr, nullptr, 3, "x", " ERR   sock   - x    (file?:3)"},
        {LS_WARN, LC_NONE, nullptr, "plain", 1, nullptr, " WARN         -     (plain:1)"},
        {static_cast<LogSeverity>(7), static_cast<LogCategory>(9), "f", "a/b", 2, "y", " ???   ?      - y    (b:2)"},
    };
    test::LogCapture cap(dir());
    for (const Case& c : cases) {
        // The empty and the null message are passed as the format itself. Sending them through
        // "%s" would make the format non-empty and miss the case where the function name replaces
        // the message.
        if (!c.msg)
            LogFile::printMsg(c.sev, c.func, c.file, c.line, c.cat, nullptr);
        else if (!*c.msg)
            LogFile::printMsg(c.sev, c.func, c.file, c.line, c.cat, "");
        else
            LogFile::printMsg(c.sev, c.func, c.file, c.line, c.cat, "%s", c.msg);
    }
    const auto recs = cap.records();
    // Must be an ASSERT: the loop below indexes cases by record number, so surplus records would
    // read past the end of the array.
    ASSERT_EQ(recs.size(), std::size(cases));
    for (size_t i = 0; i < recs.size(); ++i)
        EXPECT_EQ(afterStamp(recs[i]), cases[i].expected);
}

// The tag given to the capture lands before the file name, as in "PAN/grabber:9". 0.25 is exact in
// binary and lies halfway, so "%.1f" rounds it to the even digit and prints 0.2.
TEST_F(LogFileTest, TagAndFormatting)
{
    test::LogCapture cap(dir(), "PAN");
    LogFile::printMsg(LS_NONE, "vexil::worker::run", "src/grabber", 9, "");
    LogFile::printMsg(LS_INFO, "f", "src/g", 1, "%d-%s-%.1f", 3, "abc", 0.25);
    const auto recs = cap.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(afterStamp(recs[0]), "              - run()     (PAN/grabber:9/run())");
    EXPECT_EQ(afterStamp(recs[1]), " INFO         - 3-abc-0.2    (PAN/g:1)");
}

TEST_F(LogFileTest, InitWritesBannerAndHeader)
{
    test::LogCapture cap(dir());
    const std::string all = cap.text();
    EXPECT_NE(all.find("- ------ INIT ------------------------ INIT -------"), std::string::npos);
    EXPECT_NE(all.find("- Vexil version: 5.8.0.862.232    ("), std::string::npos);
    EXPECT_NE(all.find("- Build type: 64bit(R). (580)    ("), std::string::npos);
    EXPECT_NE(all.find("- Module path&name: " + Env::getDirModule() + "test_core    ("), std::string::npos);
    EXPECT_NE(all.find("- Process id: " + std::to_string(::getpid()) + ", threadid: " +
                       std::to_string(Env::getThreadId()) + "    ("),
              std::string::npos);
    EXPECT_NE(all.find("- LogSeverityMax: 9=DEV  , Logfile max size: 2000 kB."), std::string::npos);
    // Called for the stamp check inside afterStamp; the returned text is not needed.
    for (const std::string& r : cap.allRecords())
        afterStamp(r);
    // The eight records come from opening the log alone. records(), used in the layout tests,
    // leaves them out, so a line added to the opening header changes this number but not those
    // tests.
    EXPECT_EQ(cap.allRecords().size(), 8u);
}

// A LogSeverityRestrict within range decides by itself, even when it is 0. A value such as 12 is
// ignored and LogLevel decides instead: 0 gives 5 and 2 gives 9. With neither key the limit is 9.
TEST_F(LogFileTest, SeverityLimitFromConfiguration)
{
    struct Case {
        const char* ini;
        int expected;
    } cases[] = {
        {"", 9},
        {"LogLevel = 0\n", 5},
        {"LogSeverityRestrict = 12\nLogLevel = 0\n", 5},
        {"LogSeverityRestrict = 12\nLogLevel = 2\n", 9},
        {"LogSeverityRestrict = 3\n", 3},
        {"LogSeverityRestrict = 0\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        loadVexilIni(std::string("[LOGFILE]\n") + c.ini);
        LogFile::loadLogConfig();
        EXPECT_EQ(LogFile::leastSeverityPrinted(), c.expected);
    }

    // The loop above ended with a limit of 0 and loadLogConfig() is not called here, so "info
    // record" can appear only if setting up the capture reads the new limit of 5. DEV (9) and
    // TRACE (8) lie above it. LS_NONE records pass in any case.
    loadVexilIni("[LOGFILE]\nLogSeverityRestrict = 5\n");
    test::LogCapture cap(dir());
    VLOG(LS_DEV, "dev record");
    VLOG(LS_TRACE, "trace record");
    VLOG(LS_INFO, "info record");
    LogFile::printMsg(LS_NONE, "f", "g", 1, "banner");
    EXPECT_EQ(cap.messages(), (std::vector<std::string>{"info record", "banner"}));

    // At limit 0 even LS_FATAL is dropped, while an LS_NONE record still gets through. The capture
    // stays open, so the limit changes in the middle of a log.
    loadVexilIni("[LOGFILE]\nLogSeverityRestrict = 0\n");
    LogFile::loadLogConfig();
    VLOG(LS_FATAL, "fatal");
    LogFile::printMsg(LS_NONE, "f", "g", 1, "banner 2");
    EXPECT_EQ(cap.messages().back(), "banner 2");
    EXPECT_FALSE(cap.contains("fatal"));
}

// A device number is enough to find intra logging switched on, with no separate switch in the ini
// text. panDev() still answers 4 although the pan log is off and no number was configured.
TEST_F(LogFileTest, DeviceSettings)
{
    EXPECT_FALSE(LogFile::doUsePan()); // before any configuration
    loadVexilIni("[LOGFILE]\nLogUsePan = 0\nLogIntraDev = 7\n");
    LogFile::loadLogConfig();
    EXPECT_FALSE(LogFile::doUsePan());
    EXPECT_TRUE(LogFile::doUseIntra());
    EXPECT_EQ(LogFile::intraDev(), 7);
    EXPECT_EQ(LogFile::panDev(), 4);
}

// Walks one logger through its states in order: not opened, open, reopened on another file,
// closed, appended to, and failed to open. Each step relies on the state left by the one before,
// so the blocks can't be reordered.
TEST_F(LogFileTest, OpenAndClosedStates)
{
    const std::string a = file("a.log");
    const std::string b = file("b.log");
    VLOG(LS_ERR, "before init");
    LogFile::printDump("raw", 3);
    EXPECT_FALSE(LogFile::isOpen());

    // The last argument is the size limit in kB. 10 is far more than this test writes, so trimming
    // can't remove the texts searched for below.
    LogFile::init(a.c_str(), "", 10);
    EXPECT_TRUE(LogFile::isOpen());
    LogFile::printDump("<dump>\n", 7);
    // A second init closes the first file before opening the next.
    LogFile::init(b.c_str(), "", 10);
    VLOG(LS_ERR, "to b");
    const std::string aText = test::readFile(a);
    EXPECT_NE(aText.find("<dump>\n"), std::string::npos);
    EXPECT_EQ(aText.find("to b"), std::string::npos);
    EXPECT_NE(test::readFile(b).find("to b"), std::string::npos);

    // close(0) leaves the log open.
    LogFile::close(0);
    VLOG(LS_ERR, "still open");
    EXPECT_NE(test::readFile(b).find("still open"), std::string::npos);

    LogFile::close();
    EXPECT_FALSE(LogFile::isOpen());
    // Snapshot of the closed file. The later calls must leave it byte for byte the same, which
    // covers dropped records and dumps as well as a second END banner.
    const std::string closed = test::readFile(b);
    EXPECT_NE(closed.find("- ------ END ------------------------- END --------    ("), std::string::npos);
    VLOG(LS_ERR, "after close");
    LogFile::printDump("raw", 3);
    LogFile::close(); // no second END banner
    EXPECT_EQ(test::readFile(b), closed);

    // Appends to an existing file.
    LogFile::init(b.c_str(), "", 10);
    VLOG(LS_ERR, "again");
    const std::string reopened = test::readFile(b);
    // The old content has to be an exact prefix of the reopened file, so appending neither
    // truncates nor rewrites it.
    EXPECT_EQ(reopened.compare(0, closed.size(), closed), 0);
    LogFile::destroy();

    // A log that cannot be opened drops records silently.
    LogFile::init(file("no/such/dir/x.log").c_str(), "", 10);
    EXPECT_FALSE(LogFile::isOpen());
    VLOG(LS_ERR, "dropped");
}

// Gives count lines of len bytes, line end included, so linesOf(30, 100, 'a') is 3000 bytes. The
// letter moves on with each line and repeats after 26, which shows which lines survived a trim.
// len must be at least 1.
std::string linesOf(int count, int len, char first)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += std::string(len - 1, static_cast<char>(first + i % 26)) + "\n";
    return s;
}

// The cut goes after the last line end inside the excess, so a little more than the limit may
// stay. For 3000 bytes and a limit of 1024 the excess is 1976; the last line end within it closes
// byte 1900, and 1100 bytes are kept. Without a line end in the excess, the cut moves forward to
// the next one, and if there is none at all the file is left alone.
TEST_F(LogFileTest, TrimKeepsNewestWholeLines)
{
    // 50 + 1000 + 1000 = 2050 bytes, an excess of 1026. The sole line end within it closes the
    // 50-byte line, so the long line stays and 2000 bytes remain.
    const std::string longFirst = std::string(49, 'a') + "\n" + std::string(999, 'L') + "\n" + linesOf(10, 100, 'c');
    // 1501 + 500 = 2001 bytes, an excess of 977 that lies wholly inside the first line. The cut
    // moves on to byte 1501 and 500 bytes remain.
    const std::string longOldest = std::string(1500, 'o') + "\n" + linesOf(10, 50, 'k');
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    } cases[] = {
        {"100-byte lines", linesOf(30, 100, 'a'), linesOf(30, 100, 'a').substr(1900)},
        {"below limit, no line end", std::string(1023, 'x'), std::string(1023, 'x')},
        {"empty", "", ""},
        // All newest content is kept, also when it reaches more than one line past the limit.
        {"long line in kept part", longFirst, longFirst.substr(50)},
        // No line end within the excess: the torn oldest line goes as a whole.
        {"long oldest line", longOldest, longOldest.substr(1501)},
        {"no line end at all", std::string(3000, 'z'), std::string(3000, 'z')},
        {"NUL ends lines too", std::string(1999, 'n') + '\0' + std::string(99, 'm') + "\n",
         std::string(99, 'm') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = file("trim.log");
        test::writeFile(p, c.content);
        // check_len() takes just a path and uses the limit given to init(), here 1 kB. The logger
        // therefore opens a file of its own, which keeps its records out of the file under test.
        LogFile::init(file("own.log").c_str(), "", 1);
        LogFile::check_len(p.c_str());
        EXPECT_EQ(test::readFile(p), c.expected);
        LogFile::destroy();
    }
    EXPECT_EQ(linesOf(30, 100, 'a').substr(1900).size(), 1100u);
}

TEST_F(LogFileTest, TrimErrors)
{
    const std::string p = file("t.log");
    test::writeFile(p, linesOf(30, 100, 'a'));
    // The limit of -1 kB becomes -1024 bytes. It must be reported and the file left whole, since
    // taking it as a size would make the entire content count as excess.
    test::LogCapture cap(dir(), "", -1);
    LogFile::check_len(p.c_str());
    EXPECT_TRUE(cap.contains("- Invalid maxSizeBytes: -1024."));
    EXPECT_EQ(test::readFile(p), linesOf(30, 100, 'a'));
    LogFile::check_len(file("missing.log").c_str()); // no error, nothing created
    EXPECT_FALSE(std::filesystem::exists(file("missing.log")));
    // There is nothing to compare; the call just has to return.
    LogFile::check_len(nullptr);
}

// The old 4000 bytes are well below the 1000 kB given to init(), so they survive opening. The
// limit given to close() is the one that trims.
TEST_F(LogFileTest, CloseWritesEndBannerThenTrims)
{
    const std::string p = file("c.log");
    test::writeFile(p, linesOf(40, 100, 'a'));
    LogFile::init(p.c_str(), "", 1000);
    for (int i = 0; i < 30; ++i)
        VLOG(LS_INFO, "record %d", i);
    LogFile::close(1);
    const std::string text = test::readFile(p);
    // The slack of 200 covers the part of one line that may stay above the limit. The thirty
    // records, at about 75 bytes each, exceed 1 kB by themselves, so the preloaded lines are gone.
    EXPECT_LE(text.size(), 1024u + 200u);
    EXPECT_GE(text.size(), 900u);
    EXPECT_EQ(text.back(), '\n');
    const size_t end = text.rfind("- ------ END ------------------------- END --------    (");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(text.find('\n', end), text.size() - 1); // the banner is the newest line
    EXPECT_TRUE(std::regex_search(text, kStamp));       // starts at a record
}

// Records from several threads never interleave, and closing while they write is safe.
TEST_F(LogFileTest, ConcurrentWritersAndClose)
{
    const std::string p = file("mt.log");
    LogFile::init(p.c_str(), "", 2000);
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t, &go] {
            // Holds the writers back until all four threads exist, so that they start together
            // instead of one finishing before the next is created.
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < 300; ++i)
                VLOG(LS_INFO, "thread %d record %d with some text", t, i);
        });
    }
    go = true;
    // Gives the writers time to get going before the close. The checks below hold wherever the
    // close falls, as records that come later are dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    LogFile::close(2000);
    for (std::thread& w : writers)
        w.join();
    // A line must be a complete record from one of the threads or one of the logger's own. Two
    // interleaved records fail at the anchors or in the fixed text. The thread number is a single
    // digit, which suits four threads.
    const std::regex rec("^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) \\d{4}\\.\\d{2}\\.\\d{2} \\d{2}:\\d{2}:\\d{2} "
                         "(INFO |     )        - "
                         "(thread \\d record \\d+ with some text    \\(LogFile_test.cpp:\\d+\\)|"
                         ".*    \\(LogFile.cpp:\\d+\\))$");
    std::istringstream in(test::readFile(p));
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        ASSERT_TRUE(std::regex_match(line, rec)) << line;
        last = line;
    }
    EXPECT_NE(last.find("------ END"), std::string::npos) << last; // nothing after the END banner
}

// ---- filtered copy ----

const char* const kR1 = "Thu 2020.01.02 03:04:05 INFO         - plain info    (g:1)\n";
const char* const kR2 = "Thu 2020.01.02 03:04:05 TRACE sock   - sock trace    (g:2)\n";
// Severity is followed directly by the dash. Hide bit 1 takes out this record, whereas kR1, whose
// category column is there but blank, stays.
const char* const kR3 = "Thu 2020.01.02 03:04:05 ERR   - no category column    (g:3)\n";
// The second line has no stamp and so belongs to the record above it: both are kept or dropped
// together.
const char* const kR4 = "Thu 2020.01.02 03:04:05 DEV   func   - f(): dev    (g:4/f())\n  dump line\n";
const char* const kR5 = "Thu 2020.01.02 03:04:05 WARN  preprc - last    (g:5)\n";

// A category in the show mask is kept whatever its severity, and show wins when hide has the same
// bit: {LS_INFO, 4, 4} keeps the TRACE record kR2. A hidden category is dropped even below the
// limit; the rest goes by severity. Text before the first record is never copied.
TEST_F(LogFileTest, FilterKeepsRecordsByCategoryAndSeverity)
{
    const std::string in = file("in.log");
    const std::string out = file("out.log");
    test::writeFile(in, std::string("stray text before the first record\n") + kR1 + kR2 + kR3 + kR4 + kR5);
    struct Case {
        LogSeverity sevMax;
        int show;
        int hide;
        std::string expected;
    } cases[] = {
        {LS_INFO, 0, 0, std::string(kR1) + kR3 + kR5},
        {LS_INFO, 4, 4, std::string(kR1) + kR2 + kR3 + kR5},
        {LS_DEV, 0, 1, std::string(kR1) + kR2 + kR4 + kR5},
        {LS_ERR, 8, 0, std::string(kR3) + kR4},
        {LS_DEV, 0, 32 | 8, std::string(kR1) + kR2 + kR3},
        {LS_NONE, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sevMax << "/" << c.show << "/" << c.hide);
        ASSERT_EQ(LogFile::filter(in.c_str(), out.c_str(), c.sevMax, c.show, c.hide), 1);
        // header, "\n\n", records, "\n\n", header
        const std::string text = test::readFile(out);
        const std::string stars = std::string(45, '*') + "\n";
        // The search starts behind the opening line of stars and so finds the closing one; h is
        // then the length of the whole header.
        const size_t h = text.find(stars, stars.size()) + stars.size();
        // The sizes are unsigned, so without this check a short output would make the length in
        // the substr below wrap around.
        ASSERT_GE(text.size(), 2 * h + 4);
        EXPECT_EQ(text.substr(h, 2), "\n\n");
        EXPECT_EQ(text.substr(h + 2, text.size() - 2 * h - 4), c.expected);
        EXPECT_EQ(text.substr(text.size() - h - 2), "\n\n" + text.substr(0, h));
    }
}

// Carriage returns and blank lines vanish and a missing last line end is added. As soon as a mask
// is given, the header lists the categories, and those in neither mask read "hide", as com does
// here.
TEST_F(LogFileTest, FilterHeaderAndLineEnds)
{
    const std::string in = file("in.log");
    const std::string out = file("out.log");
    test::writeFile(in, std::string("\r\n\n") + "Thu 2020.01.02 03:04:05 INFO         - a    (g:1)\r\n\r\n" +
                            "Thu 2020.01.02 03:04:05 NOTE         - b    (g:2)");
    ASSERT_EQ(LogFile::filter(in.c_str(), out.c_str(), LS_TRACE, 4, 1), 1);
    const std::string header = std::string(45, '*') + "\n" +
                               "DO NOT send this along with any error report!\n"
                               "\n"
                               "This is filtered version of vexil.log -file.\n"
                               "For troubleshooting the full version is always required.\n"
                               "sevMax: TRACE (8).\n"
                               "      : hide, com   : hide, sock  : show, func  : hide, state : hide, preprc: hide\n" +
                               std::string(45, '*') + "\n";
    EXPECT_EQ(test::readFile(out), header + "\n\n" +
                                       "Thu 2020.01.02 03:04:05 INFO         - a    (g:1)\n"
                                       "Thu 2020.01.02 03:04:05 NOTE         - b    (g:2)\n" +
                                       "\n\n" + header);

    // No category decided: no category line.
    ASSERT_EQ(LogFile::filter(in.c_str(), out.c_str(), LS_ERR, 0, 0), 1);
    const std::string text = test::readFile(out);
    EXPECT_EQ(text.find(": hide"), std::string::npos);
    // The stars directly after the severity line prove that the category line is missing and not
    // merely empty.
    EXPECT_NE(text.find("sevMax: ERR   (2).\n" + std::string(45, '*')), std::string::npos);
}

// 213 is returned when the input holds no record, 212 when a file can't be opened or the output is
// the input.
TEST_F(LogFileTest, FilterErrors)
{
    const std::string in = file("in.log");
    const std::string out = file("out.log");
    test::writeFile(in, "no record here\nnor here\n");
    test::writeFile(out, "old content");
    EXPECT_EQ(LogFile::filter(in.c_str(), out.c_str(), LS_DEV, 0, 0), 213);
    // The old content is gone although the call failed: the output is emptied before the missing
    // records are noticed.
    EXPECT_EQ(test::readFile(out), "");

    EXPECT_EQ(LogFile::filter(file("missing.log").c_str(), out.c_str(), LS_DEV, 0, 0), 212);
    EXPECT_EQ(LogFile::filter(in.c_str(), file("no/dir/out.log").c_str(), LS_DEV, 0, 0), 212);
    EXPECT_EQ(LogFile::filter(nullptr, out.c_str(), LS_DEV, 0, 0), 212);

    // The input itself, under any name, is refused before anything is truncated.
    const std::string log = std::string(kR1) + kR2;
    test::writeFile(in, log);
    // The links give one file several names, so comparing path texts would not recognise it.
    // "./in.log" names the input only while the current directory is the test directory.
    std::filesystem::create_symlink(in, file("link.log"));
    std::filesystem::create_hard_link(in, file("hard.log"));
    for (const std::string& o : {in, file("link.log"), file("hard.log"), std::string("./in.log")})
        EXPECT_EQ(LogFile::filter(in.c_str(), o.c_str(), LS_DEV, 0, 0), 212) << o;
    EXPECT_EQ(test::readFile(in), log);
}

} // namespace
} // namespace vexil
