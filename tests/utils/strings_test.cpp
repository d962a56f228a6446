/*
 * Checks the string helpers against small tables of inputs and expected results: MD5, hex
 * conversion, narrow and wide conversion, bounded copies, number parsing, trimming, splitting,
 * reply parameters and printable output. bytes() and md5Hex() adapt strings to the pointer-based
 * MD5 calls, and vhMessage() turns an expected exception into text that can be compared. Output
 * variables are mostly filled with a marker value first, so that "left untouched", "cleared" and
 * "written" can be told apart. Where an object is used for several calls in a row, the later
 * expectations build on what the earlier ones left in it.
 */
#include "utils/strings.h"

#include "core/VhException.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace u = vexil::utils;
using ::testing::HasSubstr;

namespace {

// Returns a pointer into s without copying. For a temporary such as bytes("abc") it is valid until
// the end of the full expression, which is enough for a direct call argument.
const unsigned char* bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string md5Hex(const std::string& s)
{
    unsigned char digest[16];
    u::MD5Calc(bytes(s), static_cast<unsigned>(s.size()), digest);
    // 16 bytes make 32 hex digits, plus one for the terminator. With less room MD5Print() writes
    // nothing.
    char out[33];
    u::MD5Print(digest, out, sizeof(out));
    return out;
}

// Gives the message of the VhException thrown by f, or an empty string if f returns normally,
// which then fails the substring check of the caller. Exceptions of another type pass through. f
// is a plain function pointer, so lambdas passed here cannot capture.
std::string vhMessage(void (*f)())
{
    try {
        f();
    } catch (const vexil::VhException& e) {
        return e.what();
    }
    return "";
}

// ---- MD5 ----

TEST(Md5, RfcTestSuite)
{
    // The texts run from the empty message to one of 80 characters, which needs more than one
    // 64-byte block.
    struct Case {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.digest, md5Hex(c.text)) << c.text;
}

TEST(Md5, UpdatesInPiecesMatchOneShot)
{
    std::string data;
    // 7 is odd, so i * 7 goes through every byte value within 256 steps, including NUL right at
    // the start. Code that stopped at a NUL or mishandled high bytes would give another digest.
    for (int i = 0; i < 300; ++i)
        data += static_cast<char>(i * 7);
    unsigned char whole[16];
    u::MD5Calc(bytes(data), static_cast<unsigned>(data.size()), whole);

    // Splits around the 64-byte block: the context must carry partial blocks between calls.
    for (size_t split : {0u, 1u, 63u, 64u, 65u, 128u, 299u}) {
        // Split 0 makes the first update empty and 299 leaves one byte for the second. 63 leaves a
        // block one byte short, 64 ends exactly on the border and 65 carries one byte over.
        u::MD5_CTX ctx;
        u::MD5Init(&ctx);
        u::MD5Update(&ctx, bytes(data), static_cast<unsigned>(split));
        u::MD5Update(&ctx, bytes(data) + split, static_cast<unsigned>(data.size() - split));
        unsigned char d[16];
        u::MD5Final(d, &ctx);
        EXPECT_EQ(0, std::memcmp(whole, d, 16)) << split;
    }
}

TEST(Md5, ContextFollowsTheRfcLayoutAndIsClearedByFinal)
{
    u::MD5_CTX ctx;
    u::MD5Init(&ctx);
    // The four starting values that RFC 1321 prescribes.
    EXPECT_EQ(0x67452301u, ctx.state[0]);
    EXPECT_EQ(0xefcdab89u, ctx.state[1]);
    EXPECT_EQ(0x98badcfeu, ctx.state[2]);
    EXPECT_EQ(0x10325476u, ctx.state[3]);
    EXPECT_EQ(0u, ctx.count[0]);
    EXPECT_EQ(0u, ctx.count[1]);
    u::MD5Update(&ctx, bytes("abc"), 3);
    EXPECT_EQ(24u, ctx.count[0]); // bits
    // Three bytes do not fill a block, so they wait in the buffer until more data or MD5Final()
    // arrives.
    EXPECT_EQ('a', ctx.buffer[0]);

    unsigned char d[16];
    u::MD5Final(d, &ctx);
    // The whole context must be zero after MD5Final(), starting values included, so it needs a new
    // MD5Init() before it can be used again.
    const u::MD5_CTX zero{};
    EXPECT_EQ(0, std::memcmp(&zero, &ctx, sizeof(ctx)));
}

TEST(Md5, PrintNeedsRoomForTheTerminator)
{
    unsigned char digest[16];
    u::MD5Calc(bytes("abc"), 3, digest);
    // One short of the 33 characters needed. The buffer must stay as it was, not receive a
    // shortened digest, and it is compared by length because it holds no terminator.
    char small[32];
    std::memset(small, '#', sizeof(small));
    u::MD5Print(digest, small, sizeof(small));
    EXPECT_EQ(std::string(32, '#'), std::string(small, sizeof(small)));
}

// ---- Hex ----

TEST(Strings, BinToHex)
{
    // The flag puts "\x" in front of each byte. The digits are upper case either way.
    EXPECT_EQ("\\x0A\\xFF", u::binToHex("\x0A\xFF", 2, true));
    EXPECT_EQ("0AFF", u::binToHex(std::string("\x0A\xFF"), false));
    std::string out = "pre:";
    EXPECT_EQ("pre:00", u::binToHex(std::string(1, '\0'), false).insert(0, "pre:"));
    // The form that takes a target string appends to it and returns it, so the text already in out
    // stays in front.
    EXPECT_EQ("pre:7F", u::binToHex("\x7F", 1, out, false));
    // A null pointer or a negative length gives an empty result instead of an error.
    EXPECT_EQ("", u::binToHex(nullptr, 4, false));
    EXPECT_EQ("", u::binToHex("ab", -1, true));
}

TEST(Strings, HexToBinStopsAtTheFirstBadPair)
{
    // Pairs before the bad one are kept: "\x0A\xzz" still yields the byte 0A. In the mixed case
    // the expected literal is split in two, since otherwise the compiler would read the A as part
    // of the hex escape.
    struct Case {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"0aFF", "\x0A\xFF"},
        {"\\x0A\\xzz", "\x0A"},
        {"0A1", "\x0A"}, // single leftover digit ignored
        {"\\X0a41", "\x0A" "A"}, // prefixed and plain pairs mixed
        {"\\x0", ""},            // prefix needs four characters
        {"\\y0A", ""},
        {"0g12", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.bytes, u::hexToBin(c.text)) << c.text;

    std::string out = "x";
    // "4142" is appended as "AB" and "zz" ends the conversion. The null input after it leaves the
    // target as it is.
    EXPECT_EQ("xAB", u::hexToBin("4142zz", 6, out));
    EXPECT_EQ("xAB", u::hexToBin(nullptr, 4, out));
}

// ---- Starts / ends ----

TEST(Strings, StartsAndEndsWith)
{
    EXPECT_TRUE(u::stringStartsWith("VEXIL_OK", "VEXIL_"));
    EXPECT_FALSE(u::stringStartsWith("VEXIL_OK", "vexil_"));
    EXPECT_TRUE(u::stringStartsWith_ci("VEXIL_OK", "vexil_"));
    EXPECT_TRUE(u::stringStartsWith_ci("VEXIL_OK", std::string("VeXiL")));
    EXPECT_FALSE(u::stringStartsWith("VE", "VEXIL"));
    // An empty or null prefix does not match, unlike with the standard starts_with(). The suffix
    // checks below follow the same rule, even for an empty text with an empty suffix.
    EXPECT_FALSE(u::stringStartsWith("abc", ""));
    EXPECT_FALSE(u::stringStartsWith("abc", static_cast<const char*>(nullptr)));

    EXPECT_TRUE(u::stringEndsWith("image.TIF", ".TIF"));
    EXPECT_FALSE(u::stringEndsWith("image.TIF", std::string(".tif")));
    EXPECT_TRUE(u::stringEndsWith_ci("image.TIF", ".tif"));
    EXPECT_TRUE(u::stringEndsWith_ci("image.TIF", std::string("E.tIf")));
    EXPECT_FALSE(u::stringEndsWith("f", "tif"));
    EXPECT_FALSE(u::stringEndsWith("", ""));
    EXPECT_FALSE(u::stringEndsWith_ci("", std::string()));
    EXPECT_FALSE(u::stringEndsWith("abc", static_cast<const char*>(nullptr)));
}

// ---- Narrow / wide ----

TEST(Strings, ConvertIntoBuffers)
{
    wchar_t w[4];
    // The third argument is the capacity in characters with the terminator counted, so 4 holds
    // "abc". The last one limits how many source characters are used, with 0 for no limit. The
    // result is 0 when the text fitted, -2 when it was cut and -1 when the buffer is too small to
    // be used.
    EXPECT_EQ(0, u::convAnsiToWide("abc", w, 4, 0));
    EXPECT_EQ(std::wstring(L"abc"), w);
    EXPECT_EQ(-2, u::convAnsiToWide("abcd", w, 4, 0)); // truncated, still terminated
    EXPECT_EQ(std::wstring(L"abc"), w);
    // Stopping at the requested 2 characters is not a truncation, so the result is 0 although more
    // text follows.
    EXPECT_EQ(0, u::convAnsiToWide("abcdef", w, 4, 2));
    EXPECT_EQ(std::wstring(L"ab"), w);
    EXPECT_EQ(0, u::convAnsiToWide("a", w, 4, 3)); // stops at the NUL, never reads past it
    EXPECT_EQ(std::wstring(L"a"), w);
    EXPECT_EQ(0, u::convAnsiToWide("\xE9", w, 4, 0));
    EXPECT_EQ(0xE9, w[0]); // bytes widen as unsigned

    w[0] = L'z';
    // A capacity of 1 would hold nothing but the terminator. It is refused and the buffer is not
    // touched.
    EXPECT_EQ(-1, u::convAnsiToWide("abc", w, 1, 0));
    EXPECT_EQ(L'z', w[0]);

    char a[4];
    // One ordinary character, one too large for a byte and one negative, which shows the two ways
    // in which values that do not fit are mapped.
    const wchar_t wide[] = {L'a', 0x1234, static_cast<wchar_t>(-2), 0};
    EXPECT_EQ(0, u::convWideToAnsi(wide, a, 4, 0));
    EXPECT_EQ('a', a[0]);
    EXPECT_EQ('\xFF', a[1]); // >= 255 saturates
    EXPECT_EQ('\xFE', a[2]); // negative keeps its low byte
    EXPECT_EQ('\0', a[3]);
    EXPECT_EQ(-2, u::convWideToAnsi(L"abcd", a, 4, 0));
    EXPECT_STREQ("abc", a);
    EXPECT_EQ(-1, u::convWideToAnsi(L"abcd", a, 0, 0));
}

TEST(Strings, ConvertToStrings)
{
    // The number is an upper limit here: 2 cuts the text, while 10 still stops at its end.
    EXPECT_EQ(L"ab", u::convAnsiToWide("abc", 2));
    EXPECT_EQ(L"abc", u::convAnsiToWide("abc", 10));
    EXPECT_EQ(L"abc", u::convAnsiToWide(std::string("abc")));
    EXPECT_EQ(L"ab", u::convAnsiToWide(std::string("ab\0cd", 5))); // ends at the NUL
    EXPECT_EQ(std::wstring(1, wchar_t(0xFF)), u::convAnsiToWide(std::string("\xFF")));

    // Unlike the narrow to wide direction above, this one takes the length from the string object
    // and does not stop at a NUL.
    EXPECT_EQ(std::string("a\0b", 3), u::convWideToAnsi(std::wstring(L"a\0b", 3))); // NULs copied
    EXPECT_EQ("ab", u::convWideToAnsi(std::wstring(L"abc"), 2));
    EXPECT_EQ("\xFF", u::convWideToAnsi(std::wstring(1, wchar_t(0x20AC))));
    EXPECT_EQ("abc", u::convWideToAnsi(L"abc"));
    // With a pointer and a count the result always has the full length, here "ab" followed by
    // three NULs. Callers must not take its size for the length of the text.
    EXPECT_EQ(std::string("ab\0\0\0", 5), u::convWideToAnsi(L"ab", 5)); // exactly n, NUL-filled
}

TEST(Strings, NullPointersThrow)
{
    // The casts on the null pointers choose between the overloads, which a bare nullptr could not
    // do. A capacity of 0 or below counts as a missing target and gives the same message.
    struct Case {
        void (*f)();
        const char* text;
    } cases[] = {
        {[] { wchar_t w[4]; u::convAnsiToWide(nullptr, w, 4, 0); }, "Null string, "},
        {[] { u::convAnsiToWide("a", static_cast<wchar_t*>(nullptr), 4, 0); }, "Null string, "},
        {[] { char a[4]; u::convWideToAnsi(nullptr, a, 4, 0); }, "Null string, "},
        {[] { u::convAnsiToWide(static_cast<const char*>(nullptr)); }, "Null string, "},
        {[] { u::convWideToAnsi(static_cast<const wchar_t*>(nullptr)); }, "Null string, "},
        {[] { char a[4]; u::cpyStr(static_cast<const char*>(nullptr), a, 4); }, "src/tgt/tgtCap null."},
        {[] { u::cpyStr("a", static_cast<char*>(nullptr), 4); }, "src/tgt/tgtCap null."},
        {[] { char a[4]; u::cpyStr("a", a, 0); }, "src/tgt/tgtCap null."},
        {[] { wchar_t w[4]; u::cpyStr(L"a", w, -1); }, "src/tgt/tgtCap null."},
    };
    for (const auto& c : cases)
        EXPECT_THAT(vhMessage(c.f), HasSubstr(c.text));
}

// ---- Bounded copies ----

TEST(Strings, CpyStrTruncatesAndPads)
{
    char five[5];
    // The capacity includes the terminator, so 5 cells take "abcd" and the result -1 reports the
    // cut. With 6 cells below, the same text fits and gives 0.
    EXPECT_EQ(-1, u::cpyStr("abcde", five, 5));
    EXPECT_STREQ("abcd", five);

    char six[6];
    EXPECT_EQ(0, u::cpyStr(std::string("abcde"), six, 6));
    EXPECT_STREQ("abcde", six);

    char buf[6];
    // The fill makes it visible that the cells behind the text are overwritten with NULs, not just
    // the first one.
    std::memset(buf, '#', sizeof(buf));
    EXPECT_EQ(0, u::cpyStr("ab", buf, 6));
    EXPECT_EQ(0, std::memcmp("ab\0\0\0\0", buf, 6)); // rest padded

    // With a single cell there is room for the terminator only. The target still ends up as a
    // valid, empty string.
    char one[1] = {'#'};
    EXPECT_EQ(-1, u::cpyStr("a", one, 1));
    EXPECT_EQ('\0', one[0]);

    wchar_t w[3];
    EXPECT_EQ(-1, u::cpyStr(std::wstring(L"abc"), w, 3));
    EXPECT_EQ(std::wstring(L"ab"), w);
    EXPECT_EQ(0, u::cpyStr(L"x", w, 3));
    EXPECT_EQ(std::wstring(L"x"), w);
}

// ---- Number parsing ----

TEST(Strings, Str2Int)
{
    // The range cases sit directly on both sides of the int limits. 99999999999 is added because
    // it fits a 64-bit long, so a check that relied on the range error of strtol() alone would let
    // it through there.
    struct Case {
        const char* text;
        int base;
        u::Str2NumericError rc;
        int value;     // expected when rc is success, else the untouched sentinel
        int consumed;  // end pointer offset (-1: not checked)
    } cases[] = {
        {"", 10, u::S2N_EMPTY, -7, -1},
        {"99999999999", 10, u::S2N_OVERFLOW, -7, -1},
        {"-99999999999", 10, u::S2N_UNDERFLOW, -7, -1},
        {"2147483648", 10, u::S2N_OVERFLOW, -7, -1},
        {"-2147483649", 10, u::S2N_UNDERFLOW, -7, -1},
        {"2147483647", 10, u::S2N_SUCCESS, 2147483647, 10},
        {"-2147483648", 10, u::S2N_SUCCESS, INT_MIN, 11},
        {"abc", 10, u::S2N_INCONVERTIBLE, -7, 0},
        {"12abc", 10, u::S2N_SUCCESS, 12, 2},
        {"  -42 ", 10, u::S2N_SUCCESS, -42, 5},
        {"ff", 16, u::S2N_SUCCESS, 255, 2},
        {"010", 10, u::S2N_SUCCESS, 10, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int v = -7;
        // A non-null marker that is never dereferenced. It shows that the function sets the end
        // pointer itself.
        char* end = reinterpret_cast<char*>(1);
        EXPECT_EQ(c.rc, u::str2int(c.text, v, &end, c.base));
        EXPECT_EQ(c.value, v);
        if (c.consumed >= 0) {
            // The end pointer stands behind the last character used. "  -42 " gives 5, two blanks
            // and three characters, with the trailing blank left over, and "abc" gives 0.
            EXPECT_EQ(c.text + c.consumed, end);
        }
    }
    int v = -7;
    char* end = reinterpret_cast<char*>(1);
    EXPECT_EQ(u::S2N_EMPTY, u::str2int("", v, &end));
    EXPECT_EQ(nullptr, end); // cleared first
    EXPECT_EQ(u::S2N_EMPTY, u::str2int(static_cast<const char*>(nullptr), v));

    wchar_t* wend = nullptr;
    const wchar_t* wtext = L"12abc";
    EXPECT_EQ(u::S2N_SUCCESS, u::str2int(wtext, v, &wend, 10));
    EXPECT_EQ(12, v);
    EXPECT_EQ(wtext + 2, wend);
    EXPECT_EQ(u::S2N_OVERFLOW, u::str2int(L"99999999999", v));
}

TEST(Strings, Str2Dbl)
{
    // As with integers, text after a valid number is accepted and a failed call leaves the value
    // at -7. Only results too large in magnitude count as errors.
    struct Case {
        const char* text;
        u::Str2NumericError rc;
        double value;
    } cases[] = {
        {"", u::S2N_EMPTY, -7},
        {"1e999", u::S2N_OVERFLOW, -7},
        {"-1e999", u::S2N_UNDERFLOW, -7},
        {"1e-999", u::S2N_SUCCESS, 0}, // underflow towards zero is no error
        {"0.25mm", u::S2N_SUCCESS, 0.25},
        {"mm", u::S2N_INCONVERTIBLE, -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        double v = -7;
        EXPECT_EQ(c.rc, u::str2dbl(c.text, v));
        EXPECT_DOUBLE_EQ(c.value, v);
    }
    double v = 0;
    wchar_t* wend = nullptr;
    const wchar_t* wtext = L"-2.5x";
    EXPECT_EQ(u::S2N_SUCCESS, u::str2dbl(wtext, v, &wend));
    EXPECT_DOUBLE_EQ(-2.5, v);
    // The four characters "-2.5" are consumed and the x remains.
    EXPECT_EQ(wtext + 4, wend);
    EXPECT_EQ(u::S2N_OVERFLOW, u::str2dbl(L"1e999", v));
}

// ---- File names ----

TEST(Strings, FileSuffix)
{
    std::string p = "/img/raw.bin";
    // The suffix is passed without its dot. It replaces what follows the last dot, or is added
    // with a dot if there is none.
    u::setFileSuffix(p, "tif");
    EXPECT_EQ("/img/raw.tif", p);
    p = "/img/raw";
    u::setFileSuffix(p, "tif");
    EXPECT_EQ("/img/raw.tif", p);
    // raw has no dot of its own, so the one in the directory name is found and "d/raw" is
    // replaced.
    EXPECT_EQ("/data.tif", u::getWithExt("/data.d/raw", "tif")); // the last dot anywhere counts
    // A null extension removes the old one but keeps the dot.
    EXPECT_EQ("a.", u::getWithExt("a.b", nullptr));
}

// ---- Trimming ----

TEST(Strings, Trim)
{
    // A null set means the default whitespace, which includes vertical tab and form feed, whereas
    // an empty set trims nothing.
    struct Case {
        const char* text;
        const char* set;
        const char* both;
        const char* front;
        const char* back;
    } cases[] = {
        {" \t a b \r\n", nullptr, "a b", "a b \r\n", " \t a b"},
        {"   ", nullptr, "", "", ""},
        {"", nullptr, "", "", ""},
        {"//x//", "/", "x", "x//", "//x"},
        {" x ", "", " x ", " x ", " x "}, // empty set: unchanged
        {"\v\fx", nullptr, "x", "x", "\v\fx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string s = c.text;
        EXPECT_EQ(c.both, u::trim(s, c.set));
        EXPECT_EQ(c.both, s); // in place
        // The std::string overloads change their argument, so s is loaded again before each call.
        // The const char* forms below return a new string instead.
        s = c.text;
        EXPECT_EQ(c.front, u::trimBegin(s, c.set));
        s = c.text;
        EXPECT_EQ(c.back, u::trimEnd(s, c.set));
        EXPECT_EQ(c.both, u::trim(c.text, c.set));
        EXPECT_EQ(c.front, u::trimBegin(c.text, c.set));
        EXPECT_EQ(c.back, u::trimEnd(c.text, c.set));
    }
    EXPECT_EQ("", u::trim(static_cast<const char*>(nullptr)));

    std::wstring w = L"\t wide \n";
    EXPECT_EQ(L"wide", u::trim(w));
    w = L"--w--";
    EXPECT_EQ(L"w--", u::trimBegin(w, L"-"));
    // Works on the "w--" that the call before left in w.
    EXPECT_EQ(L"w", u::trimEnd(w, L"-"));

    // stringTrim() treats a null set like an empty one, so the blanks stay. This is where it
    // differs from trim().
    EXPECT_EQ("   ", u::stringTrim("   ", nullptr)); // no default set here
    EXPECT_EQ("   ", u::stringTrim("   ", ""));
    EXPECT_EQ("x", u::stringTrim("  x  ", " "));
    EXPECT_EQ("  x", u::stringTrimEnd("  x  ", " "));
    EXPECT_EQ("  x  ", u::stringTrimEnd("  x  ", nullptr));
}

// ---- Splitting ----

TEST(Strings, Splitline)
{
    std::vector<std::string> out;
    // Commas and whitespace separate by default, and a run of separators gives no empty pieces.
    EXPECT_EQ(2, u::splitline(",,a, b,,", out));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), out);
    // Only two pieces are new, but the result is 4: the call returns the size of the whole list,
    // not the number it added. The list has to be cleared to get the count of a single line.
    EXPECT_EQ(4, u::splitline(std::string("c\r\n\td"), out)); // appends
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), out);
    out.clear();
    EXPECT_EQ(3, u::splitline("k=v;x", "=;", out));
    EXPECT_EQ((std::vector<std::string>{"k", "v", "x"}), out);
    out.clear();
    EXPECT_EQ(0, u::splitline(static_cast<const char*>(nullptr), out));
    EXPECT_EQ(0, u::splitline(" ,\t", out));
}

TEST(Strings, SplitKeepDelims)
{
    // Neighbouring delimiters stay together as one part, as in " = ". Tokens and delimiter runs
    // therefore alternate, joining the parts restores the text, and startsWithToken tells which
    // kind comes first.
    struct Case {
        std::string text;
        std::vector<std::string> parts;
        bool startsWithToken;
    } cases[] = {
        {"  a;b", {"  ", "a", ";", "b"}, false},
        {"a = b", {"a", " = ", "b"}, true},
        {"a", {"a"}, true},
        {" ;", {" ;"}, false},
        {"", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The old entry must disappear, since this function replaces the list where splitline()
        // appends to it.
        std::vector<std::string> out = {"old"};
        bool starts = true;
        EXPECT_EQ(static_cast<int>(c.parts.size()), u::splitKeepDelims(c.text, " ;=", out, starts));
        EXPECT_EQ(c.parts, out);
        EXPECT_EQ(c.startsWithToken, starts);
    }
}

// ---- Reply parameters ----

TEST(Strings, ParseParam)
{
    // seps are skipped in front of the value and also end it, and a character of term ends it too.
    // The codes are 0 for a value found, -1 for a missing name and -2 for a name without a value.
    struct Case {
        std::string text;
        std::string name;
        std::string seps;
        std::string term;
        int rc;
        std::string value;
    } cases[] = {
        {"ok sensorip=10.0.0.5\r\n", "ok sensorip=", " ", "\r\n", 0, "10.0.0.5"},
        {"xport=1 port=2", "port=", " ", "", 0, "2"}, // first hit follows a letter: skipped
        {"port=  7 rest", "port=", " ", "", 0, "7"},
        {"a=1", "b=", " ", "", -1, ""},
        {"port=   ", "port=", " ", "", -2, ""},
        {"port=", "port=", " ", "", -2, ""},
        {"port=9;x", "port=", " ", ";", 0, "9"},
        {"port=9", "port=", " ", ";", 0, "9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A failed lookup must clear the old value, so a caller cannot mistake it for a result.
        std::string value = "stale";
        EXPECT_EQ(c.rc, u::parseParam(c.text, c.name, c.seps, c.term, value));
        EXPECT_EQ(c.value, value);
    }
}

TEST(Strings, ParseIntParam)
{
    int v = 0;
    EXPECT_EQ(0, u::parseIntParam("ok mode=12\r\n", "mode=", " ", "\r\n", v, -1));
    EXPECT_EQ(12, v);
    // The last argument is the fallback that v receives on failure. Here it merely happens to
    // equal the return code, and the calls below use 5 and 6 to tell the two apart.
    EXPECT_EQ(-1, u::parseIntParam("ok", "mode=", " ", "\r\n", v, -1));
    EXPECT_EQ(-1, v);
    v = 0;
    EXPECT_EQ(-2, u::parseIntParam("ok mode=x1", "mode=", " ", "", v, 5));
    EXPECT_EQ(5, v);
    // A number outside the int range is reported like text that is no number, with -2 and the
    // fallback.
    EXPECT_EQ(-2, u::parseIntParam("mode=99999999999", "mode=", " ", "", v, 6));
    EXPECT_EQ(6, v);
}

// ---- Printable form ----

TEST(Strings, MaskUrlPasswordHidesThePasswordOfEveryLineForm)
{
    // shownFields says how many '/' separated fields may appear, and all that follows the slash
    // behind them is hidden. With 2, "box:5000/SENSOR/p/w" is cut at its second slash, so the
    // third counts as part of the password. If that slash is missing, the text is shown whole; if
    // nothing follows it, the mask still appears.
    struct Case {
        const char* url;
        int shownFields; // 2: host[:port]/device/password, 1: host[:port][;host:port]/password
        const char* logged;
    } cases[] = {
        {"box:5000/SENSOR/pw", 2, "box:5000/SENSOR/(not shown)"},
        {"127.0.0.1/SENSOR1/pw", 2, "127.0.0.1/SENSOR1/(not shown)"}, // no port
        {"box:5000/SENSOR/p/w", 2, "box:5000/SENSOR/(not shown)"},    // a '/' in the password
        {"box:5000/SENSOR/", 2, "box:5000/SENSOR/(not shown)"},
        {"box:5000/SENSOR", 2, "box:5000/SENSOR"},
        {"box:5000", 2, "box:5000"},
        {"h:7000;h2:7001/pw", 1, "h:7000;h2:7001/(not shown)"},
        {"h:7000/pw", 1, "h:7000/(not shown)"},
        {"10.0.0.3/pw", 1, "10.0.0.3/(not shown)"},
        {"10.0.0.3", 1, "10.0.0.3"},
        {"/pw", 1, "/(not shown)"},
        {"", 1, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(u::maskUrlPassword(c.url, c.shownFields), c.logged) << c.url;
}

TEST(Strings, MakePrintableStr)
{
    // The result is a quoted C string literal. A hex escape there takes in every hex digit that
    // follows, so "\x0A" followed by A would read as one longer escape. Closing and reopening the
    // quotes prevents that, and G needs no such fence.
    struct Case {
        std::string text;
        std::string printable;
    } cases[] = {
        {"\nA", "\"\\x0A\"\"A\""},     // hex digit after an escape is fenced off
        {"\nG", "\"\\x0AG\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\0\x7F\xFF", 3), "\"\\x00\\x7F\\xFF\""},
        {"", "\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.printable, u::makePrintableStr(c.text)) << c.printable;

    EXPECT_EQ("\"\\x0A\"\"A\"", u::makePrintableStr(std::wstring(L"\nA")));
    // Wide characters up to 0xFF take two digits and larger ones four. The '!' is no hex digit, so
    // it can follow directly, unlike the f in the next check.
    EXPECT_EQ("\"\\xFF\\x20AC!\"", u::makePrintableStr(std::wstring(L"\xFF\x20AC!")));
    EXPECT_EQ("\"\\x1234\"\"f\"", u::makePrintableStr(std::wstring(L"\x1234" L"f")));
    EXPECT_EQ("\"q\\\"\"", u::makePrintableStr(std::wstring(L"q\"")));
}

} // namespace
