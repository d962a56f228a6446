/*
 * Checks the text built by the exception class and by the streaming formatter. With a file and
 * line, the exception puts its class name and the shortened file in front of the message; the
 * formatter appends them instead.
 */
#include "core/VhException.h"

#include <gtest/gtest.h>

#include <string>

using vexil::Formatter;
using vexil::VhException;

TEST(VhException, FormatsShortFileAndLine)
{
    VhException e("Could not intantiate VexilEnv!", ".../src/core/env", 117);
    EXPECT_STREQ("VhException: env/117: Could not intantiate VexilEnv!", e.what());
    EXPECT_STREQ("VhException", e.className());

    VhException args("n=%d s=%s", "x/y.cpp", 5, 42, "abc");
    EXPECT_STREQ("VhException: y.cpp/5: n=42 s=abc", args.what());
}

TEST(VhException, EmptyFormatHasNoColonAfterLine)
{
    VhException e("", ".../src/core/env", 117);
    EXPECT_STREQ("VhException: env/117", e.what());
}

// The limit covers the whole text, prefix included, so fewer than 999 of the x's remain.
TEST(VhException, LongMessageIsCutAt999)
{
    std::string longMsg(2000, 'x');
    VhException e("%s", "f", 1, longMsg.c_str());
    EXPECT_EQ(999u, std::string(e.what()).size());
}

// With a lone argument nothing is formatted or prefixed: "%d" stays as it is.
TEST(VhException, PlainMessageAndCopies)
{
    VhException e("as is %d");
    EXPECT_STREQ("as is %d", e.what());
    VhException c(e);
    EXPECT_STREQ("as is %d", c.what());
    VhException d;
    EXPECT_STREQ("", d.what());
    d = e;
    EXPECT_STREQ("as is %d", d.what());
    try {
        throw VH_EXCEPTION("code %d", 7);
    } catch (const std::runtime_error& ex) {
        EXPECT_NE(std::string::npos, std::string(ex.what()).find(": code 7"));
    }
}

// The last separator of either kind counts, so a path ending in one gives an empty name.
TEST(VhException, ShortFileName)
{
    VhException e;
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"a/b\\c", "c"}, {"a\\b/c", "c"}, {"plain", "plain"}, {"dir/", ""}};
    for (const auto& c : cases)
        EXPECT_STREQ(c.out, e.shortFileName(c.in)) << c.in;
}

// A default-constructed formatter has no place to report and returns the bare text.
TEST(Formatter, AppendsFileAndLine)
{
    Formatter f("f", 3);
    f << "abc";
    EXPECT_EQ("abc [f: 3]", std::string(f));
    Formatter g;
    g << "abc";
    EXPECT_EQ("abc", std::string(g));
    Formatter h("src/x.cpp", 365);
    h << "Fails: [" << "a > 0" << "] " << 1.5;
    EXPECT_EQ("Fails: [a > 0] 1.5 [src/x.cpp: 365]", h.str());
}
