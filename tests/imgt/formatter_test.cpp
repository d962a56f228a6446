/*
 * Checks how a message is put together from streamed values and an optional file and line, and how
 * the check and throw macros turn such a message into an exception. The formatter is compared with
 * fixed texts and with the foundation formatter given the same input. For the macros, small helper
 * functions raise the errors, and a shared counter, reset before use, reveals whether the message
 * expression was evaluated.
 */
#include "imgt/formatter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/VhException.h"
#include "imgt/rect.h"

TEST(ImgtFormatter, AppendsLocationOnlyWithFileName)
{
    struct Case {
        const char* file;
        int line;
        const char* expected;
    } cases[] = {
        {"f", 365, "msg 7 [f: 365]"},
        {"src/imgt/x.h", -12, "msg 7 [src/imgt/x.h: -12]"},
        {"", 365, "msg 7"},
        {nullptr, 365, "msg 7"},
    };
    for (const Case& c : cases) {
        imgt::Formatter f(c.file, c.line);
        f << "msg " << 7;
        EXPECT_EQ(c.expected, static_cast<std::string>(f)) << (c.file ? c.file : "(null)");
        // Conversion does not consume the message.
        EXPECT_EQ(c.expected, static_cast<std::string>(f));
    }
}

TEST(ImgtFormatter, SameTextAsFoundationFormatter)
{
    imgt::Formatter a("dir/file.cpp", 42);
    vexil::Formatter b("dir/file.cpp", 42);
    // std::hex is passed to both, so stream manipulators have to be accepted and take effect on
    // the value that follows.
    a << "v=" << 1.5 << ' ' << std::hex << 255;
    b << "v=" << 1.5 << ' ' << std::hex << 255;
    EXPECT_EQ(b.str(), a.str());
    EXPECT_EQ(b.getFileLine(), a.getFileLine());
}

TEST(ImgtFormatter, StreamsToolkitTypes)
{
    imgt::Formatter f("", 0);
    f << imgt::Rect(1, 2, 3, 4) << " | " << imgt::Size{5, 6} << " | " << imgt::PointT<int>(7, 8);
    // rb is the last pixel inside the rectangle, not one past it: 1 + 3 - 1 = 3 and 2 + 4 - 1 = 5.
    EXPECT_EQ("xy:(1,2), wh:(3,4), rb:(3,5) | 5, 6 | 7, 8", f.str());
}

namespace {
int g_evaluations = 0;
int counted(int v)
{
    ++g_evaluations;
    return v;
}
void checkPositive(int v)
{
    // The call to counted() sits inside the message, so its side effect shows when that text is
    // built.
    IMGT_CHECK(v > 0, std::invalid_argument, "bad value: " << counted(v));
}
[[noreturn]] void failPlain()
{
    IMGT_THROW(std::logic_error, "Missing case");
}
} // namespace

TEST(ImgtFormatter, CheckMacrosThrowConditionFormWithLocation)
{
    g_evaluations = 0;
    EXPECT_NO_THROW(checkPositive(3));
    EXPECT_EQ(0, g_evaluations) << "message must only be composed on failure";

    try {
        checkPositive(-4);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        const std::string text = e.what();
        const std::string head = "Fails: [v > 0] bad value: -4 [";
        // The file path and line depend on the build and on later edits, so the test compares the
        // head, the file name and the closing bracket.
        EXPECT_EQ(head, text.substr(0, head.size()));
        EXPECT_NE(std::string::npos, text.find("formatter_test.cpp: "));
        EXPECT_EQ(']', text.back());
    }

    try {
        failPlain();
    } catch (const std::logic_error& e) {
        const std::string text = e.what();
        EXPECT_EQ(0u, text.rfind("Missing case [", 0)) << text;
        EXPECT_EQ(']', text.back());
    }
}
