/*
 * Checks how rwini turns text into typed values and back, from single tokens up to lists,
 * geometry, times and wide strings. Most tests walk a table of rows holding an input, the expected
 * result code and often a value, and name the row when it fails. Input reaches a document either
 * through load, as a file would, or through setData, unencoded. Round trips go through save and
 * load into a second document, so the values compared come from text and not from memory. Thrown
 * errors are turned into strings and compared by their beginning.
 */
#include "rwini/iniTyped.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/time.h"

namespace {

using rwini::IniDataTokenizer;
using rwini::IniTyped;
using rwini::Rc;
using Doc = IniTyped<char>;

// Gives the message of a std::exception thrown by f, or "<no error>", so that one string
// comparison covers both outcomes. An exception of another type passes through to the caller.
std::string raised(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// With start position 0, rfind can match only at index 0, so this is a prefix test. Text that
// follows the expected message is left open.
bool startsWith(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

// A document holding g/k = value, as read from a file.
Doc docWith(const std::string& value)
{
    Doc d(rwini::CaseSensitive);
    // The value is pasted in without quoting or escaping, so a line break inside it would begin a
    // new line of the file.
    std::istringstream is("[g]\nk=" + value + "\n");
    // A fatal ASSERT would need a function returning void. After a failed load the test is marked
    // failed but goes on with what d holds.
    EXPECT_EQ(d.load(is), rwini::Ok);
    return d;
}

// A document holding g/k = value, set directly (also text that a file could not hold).
Doc docSet(const std::string& value)
{
    Doc d(rwini::CaseSensitive);
    d.setData("g", "k", value);
    return d;
}

// Saves and loads again, so that values come back from text.
Doc reloaded(const Doc& d)
{
    std::ostringstream os;
    EXPECT_EQ(d.save(os), rwini::Ok);
    Doc back(rwini::CaseSensitive);
    std::istringstream is(os.str());
    EXPECT_EQ(back.load(is), rwini::Ok);
    return back;
}

TEST(IniDataTokenizer, SplitsAtCommasOutsideQuotes)
{
    struct Case {
        const char* in;
        std::vector<std::string> elements;
        const char* error;
    };
    // Blanks before an element are kept: 1, 2 gives "1" and " 2". A comma at the end opens no
    // further element, while a comma with nothing visible before it is an error. An escaped quote
    // does not close a string, so the comma after it still belongs to the element.
    const Case cases[] = {
        {"1, 2", {"1", " 2"}, nullptr},
        {"1,", {"1"}, nullptr},
        {"1, \t", {"1"}, nullptr},
        {"", {}, nullptr},
        {"  ", {}, nullptr},
        {"\"a,b\", c", {"\"a,b\"", " c"}, nullptr},
        {"\"a\\\",b\",c", {"\"a\\\",b\"", "c"}, nullptr},
        {"1,,2", {}, "No visible chars before comma."},
        {",1", {}, "No visible chars before comma."},
        {"1, \"abc", {}, "Closing quatation of a string missing in: 1, \"abc."},
        {"a\\\\\\b", {}, "Unpaired backslash encountered in: a\\\\\\b."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string text = c.in;
        IniDataTokenizer<char> tok(text);
        std::vector<std::string> got;
        const std::string err = raised([&] {
            // A new tokenizer stands before its first element, so next() has to run once before
            // the first isEnd() and getTokenCopy().
            for (tok.next(); !tok.isEnd(); tok.next()) {
                std::string e;
                // A failing ASSERT leaves only the lambda. raised() then returns "<no error>" and
                // the loop goes on to the next row.
                ASSERT_EQ(tok.getTokenCopy(e), 0);
                got.push_back(e);
            }
        });
        if (c.error) {
            // Elements collected before the throw are not compared. 1,,2 may deliver its 1 first,
            // though its row lists none.
            EXPECT_TRUE(startsWith(err, c.error)) << err;
        } else {
            EXPECT_EQ(err, "<no error>");
            EXPECT_EQ(got, c.elements);
        }
    }
}

TEST(IniDataTokenizer, MisuseAndTokenCopyCodes)
{
    // The three copy codes tell the states apart: -1 without a text, -2 before the first next(),
    // -3 past the end. The -1 case also clears the output string.
    IniDataTokenizer<char> none;
    std::string out = "x";
    EXPECT_EQ(none.getTokenCopy(out), -1);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(startsWith(raised([&] { none.next(); }), "Cannot proceed uninitialized tokenizer."));

    const std::string text = "a";
    IniDataTokenizer<char> tok(text);
    EXPECT_EQ(tok.getTokenCopy(out), -2);
    // The first step lands on "a" and the second on the end. A third one throws.
    tok.next().next();
    EXPECT_TRUE(tok.isEnd());
    EXPECT_EQ(tok.getTokenCopy(out), -3);
    EXPECT_TRUE(startsWith(raised([&] { tok.next(); }), "Cannot proceed end-tokenizer."));

    // The text has length 1, so start 2 is refused, as is length 2 from start 0. Start 1, equal to
    // the length, is accepted as empty input, and the first next() reaches the end.
    EXPECT_TRUE(startsWith(raised([&] { tok.assign(text, 2); }), "Invalid input substring to tokenize."));
    EXPECT_TRUE(startsWith(raised([&] { tok.assign(text, 0, 2); }), "Invalid input substring to tokenize."));
    tok.assign(text, 1);
    tok.next();
    EXPECT_TRUE(tok.isEnd());

    EXPECT_TRUE(startsWith(raised([&] { rwini::findLastNotOf("ab", " ", 0, 0); }), "Invalid pos: 0 / len: 0."));
    EXPECT_TRUE(startsWith(raised([&] { rwini::findFirstNotOf<char>(nullptr, " ", 0, 1); }), "Null string given."));
    // npos as length means up to the end of the text.
    EXPECT_EQ(rwini::findFirstNotOf("  a", " ", 0, rwini::IniTraits<char>::npos), 2u);
    EXPECT_EQ(rwini::findLastNotOf("a  ", " ", 0, 3), 0u);
}

TEST(IniDataTokenizer, QuotedElements)
{
    struct Case {
        const char* in;
        Rc rc;
        const char* inner;
    };
    // Blanks around the quotes are ignored. An element with an opening quote but another last
    // character gives OpenString and still fills inner, here with a". An empty pair of quotes is a
    // SyntaxError, not an empty string.
    const Case cases[] = {
        {"\"a b\"", rwini::Ok, "a b"},
        {"  \"a\"  ", rwini::Ok, "a"},
        {"\"a\"b", rwini::OpenString, "a\""},
        {"ab", rwini::NotFound, ""},
        {"\"\"", rwini::SyntaxError, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string text = c.in;
        IniDataTokenizer<char> tok(text);
        tok.next();
        IniDataTokenizer<char> inner;
        EXPECT_EQ(rwini::makeStringTokenizer(tok, inner), c.rc);
        // For the other codes the table's inner text is only a filler and is not compared.
        if (c.rc == rwini::Ok || c.rc == rwini::OpenString) {
            EXPECT_EQ(std::string(inner.str(), inner.strLen()), c.inner);
        }
    }
    IniDataTokenizer<char> end;
    IniDataTokenizer<char> inner;
    EXPECT_EQ(rwini::makeStringTokenizer(end, inner), rwini::Empty);
}

TEST(IniTyped, Numbers)
{
    struct Case {
        const char* text;
        Rc rc;
        int value; // read value, or the default 42
    };
    // Reading takes the leading number of the first element: "5 apples" gives 5 and "7, 8" gives
    // 7. 2147483648 is one above the largest 32-bit int, and the row with twenty nines exceeds 64
    // bits as well. Every failing row must return the default, 42.
    const Case ints[] = {
        {" 5", rwini::Ok, 5},           {"5 apples", rwini::Ok, 5},         {"-17", rwini::Ok, -17},
        {"apples", rwini::NotNumeric, 42}, {"2147483648", rwini::ValueOverflow, 42},
        {"-2147483649", rwini::ValueUnderflow, 42}, {"99999999999999999999", rwini::ValueOverflow, 42},
        {"", rwini::Empty, 42},         {"7, 8", rwini::Ok, 7},
    };
    for (const Case& c : ints) {
        SCOPED_TRACE(c.text);
        Rc rc = rwini::Ok;
        EXPECT_EQ(docWith(c.text).get(std::string("g"), "k", 42, rc), c.value);
        EXPECT_EQ(rc, c.rc);
    }

    Rc rc = rwini::Ok;
    // A bool is read as a number, non-zero being true, so the word true is NotNumeric.
    EXPECT_TRUE(docWith("2").get("g", "k", false, rc));
    EXPECT_EQ(rc, rwini::Ok);
    EXPECT_FALSE(docWith("true").get("g", "k", false, rc));
    EXPECT_EQ(rc, rwini::NotNumeric);

    struct DCase {
        const char* text;
        Rc rc;
    };
    // Underflow here means below the lowest double, not close to zero: 1e-400 is too small to
    // represent and is still Ok.
    const DCase doubles[] = {{"1e999", rwini::ValueOverflow}, {"-1e999", rwini::ValueUnderflow},
                             {"x", rwini::NotNumeric},       {"1e-400", rwini::Ok}};
    for (const DCase& c : doubles) {
        docWith(c.text).get("g", "k", 3.0, rc);
        EXPECT_EQ(rc, c.rc) << c.text;
    }

    Doc d(rwini::CaseSensitive);
    EXPECT_EQ(d.set("g", "a", 0.1234567), rwini::Inserted);
    EXPECT_EQ(d.set("g", "b", 1234567.0), rwini::Inserted);
    EXPECT_EQ(d.set("g", "c", true), rwini::Inserted);
    EXPECT_EQ(d.set("g", "d", -3), rwini::Inserted);
    // Doubles are written with six significant digits, so 0.1234567 becomes 0.123457. The reload
    // below therefore expects the rounded value, not the one that was set.
    EXPECT_EQ(d.getData("g", "a"), "0.123457");
    EXPECT_EQ(d.getData("g", "b"), "1.23457e+06");
    EXPECT_EQ(d.getData("g", "c"), "1");
    const Doc back = reloaded(d);
    EXPECT_EQ(back.get<double>("g", "a"), 0.123457);
    EXPECT_TRUE(back.get<bool>("g", "c"));
    EXPECT_EQ(back.get<int>("g", "d"), -3);

    long long big = 0;
    std::string text = "123456789012 rest";
    IniDataTokenizer<char> tok(text);
    EXPECT_EQ((rwini::ItemIo<char, long long>::decode(tok, big)), rwini::Ok);
    EXPECT_EQ(big, 123456789012LL);
    text = "x";
    tok.assign(text);
    // For long long a text without a number gives SyntaxError, where int gives NotNumeric.
    EXPECT_EQ((rwini::ItemIo<char, long long>::decode(tok, big)), rwini::SyntaxError);
}

TEST(IniTyped, StringsRoundTrip)
{
    struct Case {
        std::string value;
        const char* encoded; // nullptr: only the round trip is checked
    };
    // Quotes are escaped. A single backslash inside the text stays single, but it is doubled at
    // the end, where it would otherwise escape the closing quote. Two in a row become four.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\b\""},
        {"a\\\\b", "\"a\\\\\\\\b\""},
        {"a\\\\\\b", nullptr},
        {"a\\", "\"a\\\\\""},
        {"a\\\\", nullptr},
        {"a\\\"b", nullptr},
        {"\\\\\"", nullptr},
        {"x;y, z = \"q\"", nullptr},
        {"", "\"\""},
        {"  lead and trail  ", nullptr},
    };
    Doc d(rwini::CaseSensitive);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Each row has its own key, k0 to k11, so one save and load covers them all.
        const std::string key = "k" + std::to_string(i);
        d.set("g", key, cases[i].value);
        if (cases[i].encoded) {
            EXPECT_EQ(d.getData("g", key), cases[i].encoded) << cases[i].value;
        }
    }
    const Doc back = reloaded(d);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Starts as a code other than the expected one, so that Ok can only come from the call.
        Rc rc = rwini::Empty;
        EXPECT_EQ(back.get("g", "k" + std::to_string(i), std::string("def"), rc), cases[i].value);
        EXPECT_EQ(rc, rwini::Ok) << cases[i].value;
    }
}

TEST(IniTyped, StringDecodingAndRefusals)
{
    Rc rc = rwini::Ok;
    // A string must be quoted to be read; otherwise the default comes back.
    EXPECT_EQ(docWith("unquoted").get("g", "k", std::string("def"), rc), "def");
    EXPECT_EQ(rc, rwini::SyntaxError);
    // Quoted parts separated by blanks, with no comma between them, are joined into one value.
    EXPECT_EQ(docWith("\"ab\" \"cd\"").get("g", "k", std::string("def"), rc), "abcd");
    EXPECT_EQ(rc, rwini::Ok);
    EXPECT_EQ(docWith("  ").get("g", "k", std::string("def"), rc), "def");
    EXPECT_EQ(rc, rwini::Empty);
    EXPECT_EQ(docWith("\"a\"").get("g", "none", std::string("def"), rc), "def");
    EXPECT_EQ(rc, rwini::NotFound);

    // An open quote raises even from the form with a result code.
    EXPECT_TRUE(startsWith(raised([&] { docSet("\"abc").get("g", "k", std::string(), rc); }),
                           "Closing quatation of a string missing in: \"abc."));

    Doc d(rwini::CaseSensitive);
    d.set("g", "k", std::string("v"), "keep");
    // Setting a value without a comment keeps the comment already there.
    EXPECT_EQ(d.set("g", "k", std::string("w")), rwini::Updated);
    EXPECT_EQ(d.getComment("g", "k"), "keep");
    EXPECT_TRUE(startsWith(raised([&] { d.set("g", "k", std::string("a\nb")); }), "Invalid data value: CR/LF found."));
    // The explicit length 3 is needed, since a plain literal would end at the NUL. Both refused
    // calls leave the old value "w" in place.
    EXPECT_TRUE(startsWith(raised([&] { d.set("g", "k", std::string("a\0b", 3)); }), "Invalid data value: NUL found."));
    EXPECT_EQ(d.get<std::string>("g", "k"), "w");

    d.set("g", "w", std::wstring(L"a\u0100\u00e9"));
    // A character above 0xff is stored as 0xff: U+0100 turns into 0xff while U+00E9 fits. Reading
    // back gives U+00FF, so the first one is lost.
    EXPECT_EQ(d.getData("g", "w"), "\"a\xff\xe9\"");
    EXPECT_EQ(d.get<std::wstring>("g", "w"), L"a\u00ff\u00e9");
}

TEST(IniTyped, GeometryAndTime)
{
    Doc d(rwini::CaseSensitive);
    EXPECT_EQ(d.set("g", "size", imgt::Size{640, 480}), rwini::Inserted);
    // The quotes make the numbers one element, so their commas do not split it.
    EXPECT_EQ(d.getData("g", "size"), "\"640, 480\"");
    EXPECT_EQ(d.set("g", "rect", imgt::Rect(1, -2, 3, 4)), rwini::Inserted);
    EXPECT_EQ(d.getData("g", "rect"), "\"1, -2, 3, 4\"");

    const boost::posix_time::ptime base(boost::gregorian::date(2026, 12, 15), boost::posix_time::hours(10) +
                                                                                 boost::posix_time::minutes(30));
    const vexil::utils::Time whole(base);
    const vexil::utils::Time fine(base + boost::posix_time::microseconds(123456));
    d.set("g", "t0", whole);
    d.set("g", "t1", fine);
    d.set("g", "tn", vexil::utils::Time());
    EXPECT_EQ(d.getData("g", "t0"), "\"20261215T103000\"");
    EXPECT_EQ(d.getData("g", "tn"), "\"\"");

    const Doc back = reloaded(d);
    Rc rc = rwini::Empty;
    // The extra parentheses keep the macro from taking the comma between the braces as an argument
    // separator.
    EXPECT_EQ(back.get("g", "size", imgt::Size{}, rc), (imgt::Size{640, 480}));
    EXPECT_EQ(rc, rwini::Ok);
    const imgt::Rect r = back.get<imgt::Rect>("g", "rect");
    EXPECT_EQ(r, imgt::Rect(1, -2, 3, 4));
    EXPECT_EQ(*back.get("g", "t0", vexil::utils::Time(), rc).posixTime(), base);
    EXPECT_EQ(rc, rwini::Ok);
    EXPECT_EQ(*back.get("g", "t1", vexil::utils::Time(), rc).posixTime(), *fine.posixTime());
    // The default is null too, so isNull() alone proves little. The code shows that the stored
    // empty string was not read as a time.
    EXPECT_TRUE(back.get("g", "tn", vexil::utils::Time(), rc).isNull());
    EXPECT_EQ(rc, rwini::SyntaxError);

    struct Case {
        const char* text;
        Rc rc;
    };
    // Month 13 is InvalidInput, a letter among the digits is SyntaxError, and a time without
    // quotes is accepted.
    const Case times[] = {{"\"20261315T103000\"", rwini::InvalidInput},
                          {"\"2026x215T103000\"", rwini::SyntaxError},
                          {"\"2026\"", rwini::InvalidInput},
                          {"20261215T103000", rwini::Ok}};
    for (const Case& c : times) {
        docWith(c.text).get("g", "k", vexil::utils::Time(), rc);
        EXPECT_EQ(rc, c.rc) << c.text;
    }

    // Too few numbers give Empty. In 7 8 there is no comma, so the second number is missing.
    const Case sizes[] = {{"\"1\"", rwini::Empty}, {"\"1, x\"", rwini::NotNumeric}, {"\"1, 2", rwini::OpenString},
                          {"7 8", rwini::Empty},   {"\"\"", rwini::SyntaxError}};
    for (const Case& c : sizes) {
        SCOPED_TRACE(c.text);
        const std::string msg = raised([&] { docSet(c.text).get("g", "k", imgt::Size{9, 9}, rc); });
        // When the call throws, rc may still hold the code of the row before, so only the message
        // is checked.
        if (c.rc == rwini::OpenString) {
            EXPECT_TRUE(startsWith(msg, "Closing quatation of a string missing in: ")) << msg;
        } else {
            EXPECT_EQ(msg, "<no error>");
            EXPECT_EQ(rc, c.rc);
        }
    }

    // The third number is the width. A negative one raises an exception instead of returning a
    // code.
    const std::string msg = raised([&] { docWith("\"0, 0, -5, 2\"").get("g", "k", imgt::Rect(), rc); });
    EXPECT_NE(msg.find("Invalid width: -5"), std::string::npos) << msg;
}

TEST(IniTyped, Lists)
{
    Doc d = docWith("1.5, 2.5, 3");
    Rc rc = rwini::Empty;
    std::vector<double> v = d.getVector<double>("g", "k", rc);
    EXPECT_EQ(rc, rwini::Ok);
    EXPECT_EQ(v, (std::vector<double>{1.5, 2.5, 3}));

    // A list error is raised with the group, the key and the whole line put before the tokenizer's
    // message.
    const std::string msg = raised([&] { docWith("1,,2").getVector<double>("g", "k", rc); });
    EXPECT_TRUE(startsWith(msg, "Parse failed of: [g]: k. Line to parse: 1,,2. Message: No visible chars before comma."))
        << msg;

    v = docWith("").getVector<double>("g", "k", rc);
    EXPECT_EQ(rc, rwini::Empty);
    EXPECT_TRUE(v.empty());
    // One bad element empties the whole result; the 1 before it is not returned.
    v = docWith("1, x, 2").getVector<double>("g", "k", rc);
    EXPECT_EQ(rc, rwini::NotNumeric);
    EXPECT_TRUE(v.empty());
    v = docWith("1").getVector<double>("g", "other", rc);
    EXPECT_EQ(rc, rwini::NotFound);

    const std::vector<std::string> s = docWith("\"a, b\", \"c\",").getVector<std::string>("g", "k", rc);
    EXPECT_EQ(rc, rwini::Ok);
    EXPECT_EQ(s, (std::vector<std::string>{"a, b", "c"}));

    Doc g(rwini::CaseSensitive);
    const std::vector<imgt::Rect> rects{imgt::Rect(1, 2, 3, 4), imgt::Rect(5, 6, 7, 8)};
    const std::vector<imgt::RangeT<int>> ranges{{0, 10}, {-5, 5}};
    EXPECT_EQ(g.set("g", "r", rects), rwini::Inserted);
    EXPECT_EQ(g.set("g", "n", ranges, "c"), rwini::Inserted);
    EXPECT_EQ(g.set("g", "e", std::vector<imgt::Rect>()), rwini::Inserted);
    // Each rectangle is quoted by itself, so the list splits between rectangles and not inside
    // them.
    EXPECT_EQ(g.getData("g", "r"), "\"1, 2, 3, 4\", \"5, 6, 7, 8\"");
    const Doc back = reloaded(g);
    std::vector<imgt::Rect> rb;
    EXPECT_EQ(back.getVector("g", "r", rb), rwini::Ok);
    EXPECT_EQ(rb, rects);
    std::vector<imgt::RangeT<int>> nb;
    EXPECT_EQ(back.getVector("g", "n", nb), rwini::Ok);
    EXPECT_EQ(nb, ranges);
    // rb still holds the two rectangles read above, so this also shows that an empty list clears
    // the output. The key exists, hence Empty and not NotFound.
    EXPECT_EQ(back.getVector("g", "e", rb), rwini::Empty);
    EXPECT_TRUE(rb.empty());
}

TEST(IniTyped, ThrowingGet)
{
    const Doc d = docWith("abc");
    // This form takes no default and no result code, so failure is reported by an exception that
    // names group, key, code and its text.
    EXPECT_TRUE(startsWith(raised([&] { d.get<int>("g", "missing"); }), "Failed to get: g:missing. err: -2/Not found."));
    EXPECT_TRUE(startsWith(raised([&] { d.get<int>("g", "k"); }), "Failed to get: g:k. err: -5/Not numeric."));
}

TEST(IniTyped, WideValueForms)
{
    std::wstring out;
    // Wide text keeps U+0100 unchanged. It becomes 0xff only when decoded into a narrow string, as
    // below.
    rwini::ItemIo<wchar_t, std::wstring>::encode(L"a\"\u0100", out);
    EXPECT_EQ(out, L"\"a\\\"\u0100\"");
    std::wstring read;
    IniDataTokenizer<wchar_t> tok(out);
    EXPECT_EQ((rwini::ItemIo<wchar_t, std::wstring>::decode(tok, read)), rwini::Ok);
    EXPECT_EQ(read, L"a\"\u0100");

    std::string narrow;
    tok.assign(out);
    EXPECT_EQ((rwini::ItemIo<wchar_t, std::string>::decode(tok, narrow)), rwini::Ok);
    EXPECT_EQ(narrow, "a\"\xff");

    const std::wstring num = L" 12, 1e999";
    tok.assign(num);
    int i = 0;
    double x = 0;
    EXPECT_EQ((rwini::ItemIo<wchar_t, int>::decode(tok, i)), rwini::Ok);
    EXPECT_EQ(i, 12);
    // No next() is called between the two reads: decode itself moves on, so this one gets 1e999.
    EXPECT_EQ((rwini::ItemIo<wchar_t, double>::decode(tok, x)), rwini::ValueOverflow);

    const std::wstring bad = L"\"\u0100";
    tok.assign(bad);
    EXPECT_TRUE(startsWith(raised([&] { tok.next(); }), "Closing quatation of a string missing in: \"\\u0100."));
}

} // namespace
