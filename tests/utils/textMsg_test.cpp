/*
 * Exercises the parser for one-line replies made of a command, an optional value and key-value
 * pairs. TextMsg is built with the set of terminator characters and the set of separator
 * characters; parse() fills an ordered item list that the index and key lookups then read. Results
 * are numeric codes, with 0 for success, and the tests fix both the code and what the output
 * arguments hold afterwards. TextMsgWrapper turns the same lookups into value and success pairs. A
 * random run at the end checks the limits of the results on arbitrary text.
 */
#include "utils/textMsg.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

using vexil::utils::TextMsg;
using vexil::utils::TextMsgWrapper;

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

Items itemsOf(const TextMsg& m)
{
    Items out;
    for (int i = 0; i < m.size(); ++i) {
        std::string v;
        m.getValue(i, v);
        out.emplace_back(m.getId(i), v);
    }
    return out;
}

class TextMsgTest : public vexil::test::EnvTempDirTest {};

TEST_F(TextMsgTest, ParsesReply)
{
    TextMsg m("\r\n", ":=");
    unsigned long end = 0;
    // A pair splits at its first separator character, so b:=2 gives the value "=2". The end index
    // is 17, just past the two terminator characters.
    const std::string reply = "id val a=1 b:=2\r\nrest";
    ASSERT_EQ(m.parse(reply, end), 0);
    EXPECT_EQ(itemsOf(m), (Items{{"id", "val"}, {"a", "1"}, {"b", "=2"}}));
    EXPECT_EQ(reply.substr(end), "rest");
    EXPECT_EQ(m.toStr(), "id val a 1 b =2");
}

TEST_F(TextMsgTest, ParseResults)
{
    // Code 4 means that no item was found, 5 that the first token holds a separator, and 6 that a
    // later token has none. With 6, the items before the bad token stay: "junk" ends the parse, so
    // b=2 is not taken. Text after the terminator is not looked at.
    const struct {
        const char* in;
        int want;
        Items items;
    } cases[] = {
        {"", 4, {}},
        {"    \r\n", 4, {}},
        {"a=b c", 5, {{"a=b", ""}}},
        {"id", 0, {{"id", ""}}},
        {"id   x=1  y=", 0, {{"id", ""}, {"x", "1"}, {"y", ""}}},
        {"id val y", 6, {{"id", "val"}}},
        {"id val a=1 junk b=2", 6, {{"id", "val"}, {"a", "1"}}},
        {"st ok\r\nx=1 y", 0, {{"st", "ok"}}},
    };
    TextMsg m("\r\n", "=");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        m.parse("old value k=v"); // nothing of an earlier reply survives
        EXPECT_EQ(m.parse(c.in), c.want);
        if (c.want != 4) {
            EXPECT_EQ(itemsOf(m), c.items);
        } else {
            EXPECT_EQ(m.size(), 0);
        }
    }
}

TEST_F(TextMsgTest, BadTokenIsLogged)
{
    vexil::test::LogCapture cap(dir());
    TextMsg m("\r\n", ":=");
    EXPECT_EQ(m.parse("id val y\r\n"), 6);
    EXPECT_EQ(cap.count("Failed to parse token: y. msg: id val y."), 1) << cap.text();
}

TEST_F(TextMsgTest, EndIndex)
{
    TextMsg m("\r\n", "=");
    // 42 is a marker: without a terminator the argument must stay unchanged.
    unsigned long end = 42;
    m.parse("no terminator", end);
    EXPECT_EQ(end, 42u);
    // Only terminators follow the message, so there is no next one to point at and end becomes
    // npos.
    m.parse("ends here\r\n\r\n", end);
    EXPECT_EQ(end, std::string::npos);
    // The terminator is a set of characters, not a sequence: "\n\r" is skipped as well and end is
    // the index of 'b'.
    m.parse("a\n\rb", end);
    EXPECT_EQ(end, 3u);
}

TEST_F(TextMsgTest, Lookups)
{
    TextMsg m("\n", "=");
    // The key n appears twice and lookups by key return the first, 12abc, which reads as the
    // integer 12.
    ASSERT_EQ(m.parse("st 7 n=12abc t=abc e= big=99999999999 neg=-99999999999 n=3\n"), 0);
    EXPECT_EQ(m.getIdx("st"), 0);
    EXPECT_EQ(m.getIdx("n"), 1);
    EXPECT_EQ(m.getIdx("missing"), -1);
    EXPECT_THROW(m.getId(m.size()), std::out_of_range);
    EXPECT_THROW(m.getId(-1), std::out_of_range);

    const struct {
        const char* key;
        int rc;
        int value;
    } ints[] = {
        {"st", 0, 7}, {"n", 0, 12}, {"t", 7, -1}, {"e", 3, -1}, {"big", 8, -1}, {"neg", 9, -1}, {"missing", 2, 55},
    };
    for (const auto& c : ints) {
        // 55 tells an untouched output from the default -1: a missing key leaves it alone, whereas
        // a value that is empty, not numeric or out of int range stores the default.
        int v = 55;
        EXPECT_EQ(m.getValueInt(c.key, v, -1), c.rc) << c.key;
        EXPECT_EQ(v, c.value) << c.key;
    }
    int v = 55;
    EXPECT_EQ(m.getValueInt(99, v, -1), 1);
    EXPECT_EQ(v, 55);
    std::string s = "keep";
    EXPECT_EQ(m.getValue(-1, s), 1);
    EXPECT_EQ(m.getValue("missing", s), 2);
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(m.getValue("t", s), 0);
    EXPECT_EQ(s, "abc");

    TextMsgWrapper w(&m);
    EXPECT_EQ(w.getCmdString(), std::make_pair(std::string("st"), true));
    EXPECT_EQ(w.getParamString("t"), std::make_pair(std::string("abc"), true));
    EXPECT_EQ(w.getParamString("zz"), std::make_pair(std::string(), false));
    EXPECT_EQ(w.getParamInt("n"), std::make_pair(12, true));
    EXPECT_EQ(w.getParamInt("t"), std::make_pair(0, false));

    TextMsg empty("\n", "=");
    EXPECT_EQ(TextMsgWrapper(&empty).getCmdString(), std::make_pair(std::string(), false));
}

// Random replies over the characters that matter never crash and keep the documented shape.
TEST(TextMsgRobustness, RandomInput)
{
    // The array holds a written NUL and the literal's own terminator; the "- 1" below leaves out
    // just the latter, so NUL bytes do occur in the input.
    const char alphabet[] = " =:\r\nab1-\t\0";
    // The fixed seed gives the same sequence in each run, so a failure can be repeated.
    std::mt19937 rng(4242);
    TextMsg m("\r\n", ":=");
    for (int round = 0; round < 100000; ++round) {
        std::string in(rng() % 24, ' ');
        for (char& c : in)
            c = alphabet[rng() % (sizeof alphabet - 1)];
        // Inputs have at most 23 characters, so 12345 cannot be mistaken for a real end index.
        unsigned long end = 12345;
        const int rc = m.parse(in, end);
        ASSERT_TRUE(rc == 0 || rc == 4 || rc == 5 || rc == 6) << rc;
        ASSERT_TRUE(end == 12345 || end == std::string::npos || end <= in.size());
        if (rc == 0) {
            ASSERT_GE(m.size(), 1);
        }
        for (int i = 0; i < m.size(); ++i) {
            int v = 0;
            m.getValueInt(i, v, 0);
        }
        m.toStr();
    }
}

} // namespace
