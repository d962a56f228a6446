/*
 * Runs CallLogger against an in-memory log and compares the text it leaves there. The entry record
 * is written when logging starts and the return record when the logger is destroyed, so the tests
 * keep the logger in an inner block and read the log after it. Mode and return code together
 * decide which records appear. A log that throws once covers the failure path of the destructor.
 */
#include "utils/callLogger.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errcode.h"
#include "core/logBase.h"

using namespace vexil;
using vexil::utils::CallLogger;

namespace {

// Records of a LogStrStream, each without its time stamp and line end.
std::vector<std::string> records(LogStrStream& log)
{
    // A line of 24 characters or fewer is kept whole, so unexpected short output shows up in the
    // comparison instead of making substr throw.
    std::vector<std::string> out;
    std::istringstream in(log.stream().str());
    std::string l;
    while (std::getline(in, l))
        out.push_back(l.size() > 24 ? l.substr(24) : l);
    return out;
}

CallLogger::Config configFor(LogBase& log) { return CallLogger::Config{1, 3, 4, &log}; }

const char* const kFunc = "VEXIL_init_grabbing";

} // namespace

TEST(CallLogger, ModesDecideEntryAndReturnRecords)
{
    const std::string entry = "TRACE func   - VEXIL_init_grabbing(): called.    (Vexil.cpp:690/VEXIL_init_grabbing())";
    const std::string okReturn =
        "TRACE func   - VEXIL_init_grabbing(): returns: 1: VEXIL_OK.    (Vexil.cpp:700/VEXIL_init_grabbing())";
    const std::string errReturn = "ERR   func   - VEXIL_init_grabbing(): returns: 38: VEXIL_DEVICE_NOT_SELECTED.    "
                                  "(Vexil.cpp:700/VEXIL_init_grabbing())";
    // Mode 0 gives both records, mode 2 the return record alone. Modes 1 and 3 drop the return
    // record of a good code: in mode 3, code 1 leaves nothing and code 38 leaves the ERR record.
    // Modes 4 and 7 stay silent even for an error.
    struct Case {
        int mode;
        short code;
        std::vector<std::string> expected;
    } cases[] = {
        {0, 1, {entry, okReturn}},     {0, 38, {entry, errReturn}}, {1, 1, {entry}},
        {1, 38, {entry, errReturn}},   {2, 1, {okReturn}},          {2, 38, {errReturn}},
        {3, 1, {}},                    {3, 38, {errReturn}},        {4, 38, {}},
        {7, 38, {}},
    };
    for (const Case& c : cases) {
        LogStrStream log;
        {
            CallLogger cl(configFor(log), CallLogger::Attrib{c.mode, "/src/core/Vexil.cpp", kFunc, 690});
            // Code and line are picked up at destruction: the return record shows 700 while the
            // entry record keeps 690.
            cl = c.code;
            cl.line(700);
        }
        EXPECT_EQ(records(log), c.expected) << "mode " << c.mode << ", code " << c.code;
    }
}

TEST(CallLogger, AddedCodesChangeOkAndSeverity)
{
    // Code 25 is registered as good, so modes 1 and 3 drop its return record. Code 16 is not
    // registered and stays an error.
    struct Case {
        int mode;
        short code;
        const char* expectedSev; // nullptr: no return record
    } cases[] = {
        {0, 25, "TRACE"}, {2, 25, "TRACE"}, {1, 25, nullptr}, {3, 25, nullptr},
        {2, 9, "INFO "},  {2, 16, "ERR  "},
    };
    for (const Case& c : cases) {
        LogStrStream log;
        {
            CallLogger cl(configFor(log));
            cl.addOkCode(25);
            cl.addCodeWithSeverity(9, LS_INFO);
            cl.addCodeWithSeverity(9, LS_WARN); // the first pair counts
            cl.logStart(CallLogger::Attrib{c.mode, "f.cpp", "fn", 1});
            cl.setLineAndCode(2, c.code);
        }
        std::vector<std::string> recs = records(log);
        // Modes 0 and 1 write an entry record first; without it, what remains is the return record
        // under test.
        if (!recs.empty() && recs.front().find("called.") != std::string::npos)
            recs.erase(recs.begin());
        if (!c.expectedSev) {
            EXPECT_TRUE(recs.empty()) << "mode " << c.mode << ", code " << c.code;
        } else {
            ASSERT_EQ(recs.size(), 1u) << "mode " << c.mode << ", code " << c.code;
            EXPECT_EQ(recs[0].substr(0, 5), c.expectedSev) << "mode " << c.mode << ", code " << c.code;
        }
    }
}

TEST(CallLogger, EntryArgumentsArePrintedLiterallyAndBounded)
{
    LogStrStream log;
    {
        // The code stays at its good default, so mode 1 adds no return record. The percent signs
        // inside the argument must survive, which fails if the formatted text is used as a format
        // again.
        CallLogger cl(configFor(log), CallLogger::Attrib{1, "f.cpp", "fn", 3}, "path: %s", "a%sb%n");
    }
    std::vector<std::string> recs = records(log);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(recs[0].find("fn(): called. path: a%sb%n    (f.cpp:3/fn())"), std::string::npos);

    LogStrStream log2;
    const std::string big(1000, 'z');
    {
        CallLogger cl(configFor(log2));
        cl.logStart(CallLogger::Attrib{0, "f.cpp", "fn", 3}, "%s", big.c_str());
        // Silences the return record that mode 0 would write, leaving the entry record alone.
        cl.logMode(4);
    }
    recs = records(log2);
    ASSERT_EQ(recs.size(), 1u);
    const size_t start = recs[0].find("called. ");
    const size_t end = recs[0].find("    (f.cpp");
    ASSERT_NE(start, std::string::npos);
    // Counted from "called. ", whose 8 characters leave 491 for the argument of 1000.
    EXPECT_EQ(end - start, 499u);
}

TEST(CallLogger, ReturnTextIsAppendedAndCutTo198)
{
    LogStrStream log;
    const std::string big(300, 'r');
    {
        CallLogger cl(configFor(log));
        cl.logStart(CallLogger::Attrib{2, "f.cpp", "fn", 3});
        // The text is held until destruction, so it may be given before the code is set.
        cl.logReturn("%s", big.c_str());
        cl = 16;
    }
    const std::vector<std::string> recs = records(log);
    ASSERT_EQ(recs.size(), 1u);
    const std::string head = "fn(): returns: " + std::string(vexil::errStr(16)) + ". ";
    const size_t at = recs[0].find(head);
    ASSERT_NE(at, std::string::npos) << recs[0];
    EXPECT_EQ(recs[0].substr(at + head.size()), std::string(198, 'r') + "    (f.cpp:3/fn())");
}

TEST(CallLogger, DefaultLogsNothing)
{
    CallLogger cl;
    EXPECT_EQ(cl.logMode(), 4);
    EXPECT_EQ(cl.code(), VEXIL_OK);
    cl.logStart(CallLogger::Attrib{4, "f.cpp", "fn", 1});
    cl = 38;
    EXPECT_EQ(static_cast<short>(cl), 38);
    // Nothing to check beyond not crashing: the logger discards.
}

namespace {
// Throws on the first record, keeps the following ones.
class ThrowOnceLog : public LogStrStream {
public:
    // The format attribute counts the implicit object as parameter 1, which makes fmt number 7
    // here and 6 in the overload without a category.
    void print(LogSeverity sev, const char* func, const char* file, int line, LogCategory cat, const char* fmt,
               ...) override __attribute__((format(printf, 7, 8)))
    {
        // The flag is set before the throw, so the next record gets through and can report the
        // failure.
        if (!m_thrown) {
            m_thrown = true;
            throw std::runtime_error("disk gone");
        }
        va_list args;
        va_start(args, fmt);
        vprint(sev, func, file, line, cat, fmt, args);
        va_end(args);
    }
    void print(LogSeverity sev, const char* func, const char* file, int line, const char* fmt, ...) override
        __attribute__((format(printf, 6, 7)))
    {
        va_list args;
        va_start(args, fmt);
        vprint(sev, func, file, line, fmt, args);
        va_end(args);
    }

private:
    bool m_thrown = false;
};
} // namespace

TEST(CallLogger, ExceptionWhileLoggingReturnIsReportedNotThrown)
{
    ThrowOnceLog log;
    {
        CallLogger cl(CallLogger::Config{0, 0, 0, &log});
        // Mode 2 skips the entry record, so the first print, the one that throws, happens inside
        // the destructor.
        cl.logStart(CallLogger::Attrib{2, "f.cpp", "fn", 3});
        cl = 38;
    }
    const std::vector<std::string> recs = records(log);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(recs[0].find("Exception raised during dtor, rc: 38. msg: disk gone."), std::string::npos);
}
