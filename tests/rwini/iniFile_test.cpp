/*
 * Feeds short INI texts to the stream parser and compares the items it yields, field by field.
 * parseAll drains an iterator into a vector, and raisedBy turns a std::runtime_error into its
 * text, so that several tests are plain tables of input and expected result. The parts beneath the
 * parser are also driven directly: the state machine for data characters, the key and marker
 * helpers and raiseEx. A last test runs the parser over wide characters.
 */
#include "rwini/iniFile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using rwini::IniFile;
using rwini::ItemT;
using Item = ItemT<char>;

struct Parsed {
    Item item;
    int line;
};

// begin() already parses the first item and each ++ the next, so a syntax error leaves the loop as
// an exception and the items gathered before it are lost to the caller.
std::vector<Parsed> parseAll(const std::string& text)
{
    std::istringstream is(text);
    IniFile<char> f(&is);
    std::vector<Parsed> out;
    for (auto it = f.begin(); it != f.end(); ++it)
        out.push_back({*it, it.lineNo()});
    return out;
}

// Exceptions other than std::runtime_error pass through and fail the calling test. Input that
// parses gives a marker text that matches no expected prefix.
std::string raisedBy(const std::string& text)
{
    try {
        parseAll(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

// Stands for a null key or tag in the tables, so that an absent one differs from an empty one: []
// has the key "", but no tag.
const char* const kNoKey = "<none>";

std::string keyOf(const Item& i) { return i.key ? *i.key : kNoKey; }
std::string tagOf(const Item& i) { return i.multilineTag ? *i.multilineTag : kNoKey; }

TEST(IniFileParser, SingleLineItemsAreClassifiedAndSplit)
{
    struct Case {
        const char* in;
        int type;
        const char* key;
        const char* tag;
        const char* data;
        const char* comment;
    };
    // Blanks before the separator are dropped from the key, those after it stay in the data: "key
    // = a b ; c" gives "key", " a b " and " c". Without a separator the whole text is the key, so
    // "flag  " keeps its blanks. The last case opens a tagged block that the input never closes,
    // so its data takes in the line break as \r.
    const Case cases[] = {
        {"  [ grp ] x ;c", rwini::TypeGroup, "grp ", kNoKey, "", "c"},
        {"[grp", rwini::TypeGroup, "grp", kNoKey, "", ""},
        {"[]", rwini::TypeGroup, "", kNoKey, "", ""},
        {";x", rwini::TypeComment, "", kNoKey, "", "x"},
        {"  ;x", rwini::TypeComment, "", kNoKey, "", "  ;x"},
        {";;x", rwini::TypeComment, "", kNoKey, "", ";x"},
        {"key = a b ; c", rwini::TypeData, "key", kNoKey, " a b ", " c"},
        {"a:b=c", rwini::TypeData, "a", kNoKey, "b=c", ""},
        {"=x", rwini::TypeData, "=x", kNoKey, "", ""},
        {"flag  ", rwini::TypeData, "flag  ", kNoKey, "", ""},
        {"k;x=1", rwini::TypeData, "k;x", kNoKey, "1", ""},
        // A backslash does not protect a ';' outside quotes.
        {"k=a\\;c", rwini::TypeData, "k", kNoKey, "a\\", "c"},
        {"k=\"a;b\";c", rwini::TypeData, "k", kNoKey, "\"a;b\"", "c"},
        {"k=\"a\\\"b;\" ;c", rwini::TypeData, "k", kNoKey, "\"a\\\"b;\" ", "c"},
        // Three backslashes may escape a double quote.
        {"k=\\\\\\\"x", rwini::TypeData, "k", kNoKey, "\\\\\\\"x", ""},
        {"k <multiline,>=1", rwini::TypeData, "k <multiline,>", kNoKey, "1", ""},
        {"k <multiline>", rwini::TypeData, "k <multiline>", kNoKey, "", ""},
        {"k <multiline,a", rwini::TypeData, "k <multiline,a", kNoKey, "", ""},
        {"k <multiline,x> junk =v", rwini::TypeData, "k", "x", "v\r", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const auto items = parseAll(std::string(c.in) + "\n");
        ASSERT_EQ(items.size(), 1u);
        const Item& i = items[0].item;
        EXPECT_EQ(i.type, c.type);
        if (c.type == rwini::TypeGroup || c.type == rwini::TypeData) {
            EXPECT_EQ(keyOf(i), c.key);
        }
        EXPECT_EQ(tagOf(i), c.tag);
        EXPECT_EQ(i.data, c.data);
        EXPECT_EQ(i.comment, c.comment);
    }
}

TEST(IniFileParser, LineEndsAndBlankLines)
{
    struct Case {
        const char* sep;
        std::vector<int> types;
    };
    const int D = rwini::TypeData, B = rwini::TypeBlank;
    // sep stands between "a=1" and "b=2". A \r may be followed by a second \r and by a \n and
    // still be one line end, so \r\r\n gives two items. A \n closes the line at once, so \n\r\n
    // and \r\n\n leave a blank line between.
    const Case cases[] = {
        {"\r\n", {D, D}}, {"\n", {D, D}},       {"\r", {D, D}},          {"\r\r", {D, D}},
        {"\r\r\n", {D, D}}, {"\n\n", {D, B, D}}, {"\n\r\n", {D, B, D}}, {"\r\n\n", {D, B, D}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.sep)));
        const auto items = parseAll(std::string("a=1") + c.sep + "b=2");
        ASSERT_EQ(items.size(), c.types.size());
        for (size_t i = 0; i < items.size(); ++i)
            EXPECT_EQ(items[i].item.type, c.types[i]);
        EXPECT_EQ(items.back().item.data, "2");
        // Each item takes one line here, so the item count is also the last line number: 3 for
        // \n\n, but 2 for \r\r.
        EXPECT_EQ(items.back().line, static_cast<int>(c.types.size()));
    }

    EXPECT_TRUE(parseAll("").empty());
    EXPECT_TRUE(parseAll("  \t").empty());
    const auto blank = parseAll("  \t\n");
    ASSERT_EQ(blank.size(), 1u);
    EXPECT_EQ(blank[0].item.type, rwini::TypeBlank);
    EXPECT_EQ(blank[0].item.comment, "");
}

TEST(IniFileParser, MultilineValues)
{
    auto items = parseAll("k <multiline>=a\n  b\n</multiline> ;c\nn=1\n");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(keyOf(items[0].item), "k");
    EXPECT_EQ(tagOf(items[0].item), "");
    // Breaks inside the block are stored as \r, and the one just before the end marker is not part
    // of the value, hence no trailing \r. The comment comes from the marker's line.
    EXPECT_EQ(items[0].item.data, "a\r  b");
    EXPECT_EQ(items[0].item.comment, "c");
    EXPECT_EQ(items[1].line, 4);

    // With a tag only the matching end marker ends the value; the first item keeps its tag.
    items = parseAll("k <multiline,x>=a\r\n</multiline>\r\n  </multiline,x>\r\n");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(tagOf(items[0].item), "x");
    EXPECT_EQ(items[0].item.data, "a\r</multiline>");

    // A ';' outside quotes ends the value early; the end marker then is an item of its own.
    items = parseAll("k <multiline>=a\nb ;c\n</multiline>\n");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].item.data, "a\rb ");
    EXPECT_EQ(items[0].item.comment, "c");
    EXPECT_EQ(keyOf(items[1].item), "</multiline>");
    EXPECT_EQ(items[1].line, 3);

    // A line break inside a quoted string belongs to it, even where an end marker would be.
    items = parseAll("k <multiline>=\"a\n</multiline>\"\n</multiline>\n");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].item.data, "\"a\r</multiline>\"");

    // Input ending before the end marker keeps all text, the final break included.
    items = parseAll("k <multiline>=a\nb\n");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].item.data, "a\rb\r");
}

TEST(IniFileParser, SyntaxErrorsNameTheLine)
{
    struct Case {
        std::string in;
        const char* prefix;
    };
    // The NUL case is built with its length, 7, because a plain literal would end at the \0 and
    // lose the b and the closing quote. The last case has three backslashes before the b.
    const Case cases[] = {
        {"[a;b]", "Line 1: Invalid groupname: a;b."},
        {"x=1\n[a=b]", "Line 2: Invalid groupname: a=b."},
        {"k <multiline,ab=1", "Parse error on line: 1, invalid key/tag: k <multiline,ab."},
        {"k <multiline,a b>=1", "Parse error on line: 1, invalid end of custom tag: k <multiline,a b>."},
        {"<multiline>=1", "Failed to parse key from line: 1."},
        {"k=\"abc\nn=1", "Open string on line: 1. key: k, data: \"abc."},
        {std::string("k=\"a\0b\"", 7), "Closing quatation of a string missing, line: 1."},
        {"a=1\nb=2\nk=a\\\\\\b", "Unpaired backslash encountered, line: 3."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string msg = raisedBy(c.in);
        EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
        // The location follows the message directly.
        EXPECT_NE(msg.find(".(iniFile.cpp:"), std::string::npos) << msg;
    }
}

TEST(IniFileParser, IteratorMisuseAndEnd)
{
    IniFile<char>::iterator unbound;
    EXPECT_THROW(++unbound, std::runtime_error);

    IniFile<char> noStream;
    auto it = noStream.end();
    try {
        ++it;
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Null inStrm stream.", 0), 0u);
    }

    std::istringstream is("a=1\n");
    IniFile<char> f(&is);
    auto walk = f.begin();
    // The postfix form returns a copy that still holds the first item, though walk is already at
    // the end. Advancing at the end leaves the iterator there instead of raising.
    auto before = walk++;
    EXPECT_EQ(keyOf(*before), "a");
    EXPECT_TRUE(walk == f.end());
    ++walk;
    EXPECT_TRUE(walk == f.end());
}

TEST(IniDataState, Transitions)
{
    struct Case {
        std::string in;
        int state;
    };
    using S = rwini::IniDataState;
    // Each string is fed character by character into a fresh state object. Outside quotes
    // backslashes count in pairs: two before b are plain text, three before b leave one unpaired,
    // but three before a double quote are accepted. EndOfText is kept when more text follows, as
    // the b after the NUL shows.
    const Case cases[] = {
        {"", S::Start},
        {"ab", S::Plain},
        {"a\\", S::PlainEscape},
        {"\"", S::QuoteOpen},
        {"\"a", S::InQuote},
        {"\"a\\", S::QuoteEscape},
        {"\"a\\\"", S::InQuote},
        {"\"a\"", S::QuoteClose},
        {"a,", S::Comma},
        {std::string("a\0b", 3), S::EndOfText},
        {std::string("\"a\0", 3), S::UnclosedQuote},
        {"\\\\\\b", S::UnpairedBackslash},
        {"\\\\\\\\\\b", S::UnpairedBackslash},
        {"\\\\b", S::Plain},
        {"\\\\\\\\b", S::Plain},
        {"\\\\\\\"", S::Plain},
        {"\\\\\\b\"", S::UnpairedBackslash}, // final
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        S st;
        for (char ch : c.in)
            st.next(ch);
        EXPECT_EQ(st.state, c.state);
    }
}

TEST(IniTraits, KeysAndMarkers)
{
    using Tr = rwini::IniTraits<char>;
    for (const char* bad : {"a[", "a]", "a;", "a\\", "a\"", "a=", "a,"})
        EXPECT_FALSE(Tr::isValidGroupKey(bad)) << bad;
    EXPECT_TRUE(Tr::isValidGroupKey(" a b:c "));

    std::string k1, k2;
    Tr::makeUniqueNonDataKey(k1);
    Tr::makeUniqueNonDataKey(k2);
    ASSERT_EQ(k1.rfind("[[", 0), 0u);
    // Generated keys are [[ plus a running number, so after [[7 comes [[8, whatever keys other
    // tests have drawn before.
    EXPECT_EQ(std::stoull(k2.substr(2)), std::stoull(k1.substr(2)) + 1);

    const std::string empty;
    EXPECT_TRUE(Tr::isNonStr(Tr::nonStr()));
    EXPECT_FALSE(Tr::isNonStr(empty));

    std::string m;
    IniFile<char>::iterator::getMultilineMarker("", false, m);
    EXPECT_EQ(m, "<multiline>");
    IniFile<char>::iterator::getMultilineMarker("x", true, m);
    EXPECT_EQ(m, "</multiline,x>");
}

TEST(RaiseEx, AppendsLocationAndLimitsLength)
{
    try {
        rwini::raiseEx("Bad %s: %d.", "f.cpp", 12, "thing", 7);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Bad thing: 7.(f.cpp:12)");
    }
    // The message has room for 997 characters, so 2000 of them are cut and no location follows.
    const std::string longArg(2000, 'x');
    try {
        rwini::raiseEx("%s", "f.cpp", 1, longArg.c_str());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string(997, 'x'));
    }
    // 990 characters leave 7 of the 997, which hold "(file.c" out of "(file.cpp:123)".
    const std::string nearly(990, 'y');
    try {
        rwini::raiseEx("%s", "file.cpp", 123, nearly.c_str());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), nearly + "(file.c")
            << "the location is cut to the room that remains";
    }
}

TEST(IniFileParser, WideInput)
{
    std::wistringstream is(L"[g\u0100]\nk <multiline,t>=a\r\n b\n</multiline,t>;c\n");
    IniFile<wchar_t> f(&is);
    std::vector<ItemT<wchar_t>> items;
    for (auto it = f.begin(); it != f.end(); ++it)
        items.push_back(*it);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(*items[0].key, L"g\u0100");
    EXPECT_EQ(*items[1].multilineTag, L"t");
    EXPECT_EQ(items[1].data, L"a\r b");
    EXPECT_EQ(items[1].comment, L"c");

    std::wistringstream bad(L"[a\u0100;]\n");
    IniFile<wchar_t> fb(&bad);
    try {
        fb.begin();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Line 1: Invalid groupname: a\\u0100;.", 0), 0u) << e.what();
    }
}

} // namespace
