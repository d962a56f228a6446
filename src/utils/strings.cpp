/*
 * Converts text between forms: bytes and hex digits, narrow and wide characters, digits and
 * numbers, lists and tokens, raw strings and printable log text. Many public overloads only adapt
 * their arguments and pass on to one worker, such as trimImpl or str2intImpl, so a rule changed
 * there holds for each of its callers. No state is kept between calls. Null source pointers throw
 * VhException in the character conversions and bounded copies, whereas the number parsers,
 * trimmers and splitters treat null as empty text.
 */
#include "utils/strings.h"

#include "core/VhException.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace vexil::utils {

// Digits and both letter ranges are contiguous, so a subtraction gives the value: 'B' is 66 - 65 +
// 10 = 11. Other characters give -1.
int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

namespace {

const char kHexUpper[] = "0123456789ABCDEF";

bool isHexDigit(unsigned long c)
{
    // The bound is tested before the cast: the wide code 0x141 would otherwise shrink to 0x41,
    // 'A', and pass for a hex digit.
    return c < 128 && hexDigitValue(static_cast<char>(c)) >= 0;
}

char narrow(wchar_t c)
{
    if (c >= 255)
        return static_cast<char>(255);
    return static_cast<char>(static_cast<unsigned char>(static_cast<unsigned long>(c) & 0xFFu));
}

wchar_t widen(char c)
{
    // Going through unsigned char keeps bytes from 0x80 up positive where char is signed: 0xE9
    // becomes code 233 and not a negative value.
    return static_cast<wchar_t>(static_cast<unsigned char>(c));
}

bool equalsCi(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool startsWith(const std::string& text, const char* head, size_t n, bool ci)
{
    if (!head || n == 0 || n > text.size())
        return false;
    return ci ? equalsCi(text.data(), head, n) : text.compare(0, n, head, n) == 0;
}

bool endsWith(const std::string& text, const char* tail, size_t n, bool ci)
{
    if (!tail || n == 0 || n > text.size())
        return false;
    const size_t off = text.size() - n;
    return ci ? equalsCi(text.data() + off, tail, n) : text.compare(off, n, tail, n) == 0;
}

// first and last bound the part that stays, both inclusive. For "  ab " and a blank as set they
// are 2 and 3, so substr takes 3 - 2 + 1 = 2 characters.
template <typename S, typename C>
S& trimImpl(S& s, const C* set, bool front, bool back)
{
    if (s.empty() || !set || !*set)
        return s;
    size_t first = 0;
    if (front) {
        first = s.find_first_not_of(set);
        if (first == S::npos) {
            s.clear();
            return s;
        }
    }
    size_t last = s.size() - 1;
    if (back) {
        last = s.find_last_not_of(set);
        // Can be npos only when front is off: otherwise the front search has already found a
        // character outside the set, which also ensures last >= first.
        if (last == S::npos) {
            s.clear();
            return s;
        }
    }
    s = s.substr(first, last - first + 1);
    return s;
}

// Shared by the char and wchar_t forms; conv is strtol or wcstol. value is written on success
// only, so a caller's preset survives an error return.
template <typename C>
Str2NumericError str2intImpl(const C* text, int& value, C** end, int base,
                             long (*conv)(const C*, C**, int))
{
    if (end)
        *end = nullptr;
    if (!text || !*text)
        return S2N_EMPTY;
    // A successful conv leaves errno alone, so an old ERANGE would be taken for this call's
    // result.
    errno = 0;
    C* e = const_cast<C*>(text);
    const long v = conv(text, &e, base);
    const int err = errno;
    if (end)
        *end = e;
    // Two limits apply: conv reports ERANGE outside long, while a 64-bit long still holds values
    // that int cannot. With such a long, "3000000000" converts without error and is caught by v >
    // INT_MAX.
    if ((err == ERANGE && v == LONG_MAX) || v > INT_MAX)
        return S2N_OVERFLOW;
    if ((err == ERANGE && v == LONG_MIN) || v < INT_MIN)
        return S2N_UNDERFLOW;
    // e still at text means no number was read; EINVAL also covers a base that conv refuses.
    // Characters after the number are no error: end shows the caller where reading stopped.
    if (e == text || err == EINVAL)
        return S2N_INCONVERTIBLE;
    value = static_cast<int>(v);
    return S2N_SUCCESS;
}

template <typename C>
Str2NumericError str2dblImpl(const C* text, double& value, C** end, double (*conv)(const C*, C**))
{
    if (end)
        *end = nullptr;
    if (!text || !*text)
        return S2N_EMPTY;
    errno = 0;
    C* e = const_cast<C*>(text);
    const double v = conv(text, &e);
    const int err = errno;
    if (end)
        *end = e;
    // Only an infinite result counts as out of range, and its sign picks the code: "1e999"
    // overflows, "-1e999" gives S2N_UNDERFLOW. A result too close to zero, as for "1e-999", is
    // accepted as conv returns it.
    if (err == ERANGE && std::isinf(v))
        return v > 0 ? S2N_OVERFLOW : S2N_UNDERFLOW;
    if (e == text)
        return S2N_INCONVERTIBLE;
    value = v;
    return S2N_SUCCESS;
}

void appendHexEscape(std::string& out, unsigned long code, int minDigits)
{
    char buf[16];
    // minDigits is a minimum, so larger codes grow: 7 with 2 gives \x07, 0x1F600 with 4 gives
    // \x1F600. A 32-bit code needs at most 11 bytes with its terminator, which fits buf.
    std::snprintf(buf, sizeof(buf), "\\x%0*lX", minDigits, code);
    out += buf;
}

} // namespace

// ---- Hexadecimal text ----

std::string& binToHex(const char* data, int len, std::string& out, bool withPrefix)
{
    if (!data || len <= 0)
        return out;
    out.reserve(out.size() + static_cast<size_t>(len) * (withPrefix ? 4 : 2));
    for (int i = 0; i < len; ++i) {
        const unsigned char b = static_cast<unsigned char>(data[i]);
        if (withPrefix)
            out += "\\x";
        out += kHexUpper[b >> 4];
        out += kHexUpper[b & 0x0F];
    }
    return out;
}

std::string binToHex(const char* data, int len, bool withPrefix)
{
    std::string out;
    return binToHex(data, len, out, withPrefix);
}

std::string binToHex(const std::string& data, bool withPrefix)
{
    std::string out;
    if (data.size() > static_cast<size_t>(INT_MAX))
        return out;
    return binToHex(data.data(), static_cast<int>(data.size()), out, withPrefix);
}

// Reads pairs of hex digits, plain or as \xNN, even mixed in one text, and appends the bytes to
// out. Decoding ends at the first malformed pair and keeps the bytes before it: "414G" yields the
// single byte 0x41.
std::string& hexToBin(const char* text, int len, std::string& out)
{
    if (!text || len <= 0)
        return out;
    out.reserve(out.size() + static_cast<size_t>(len) / 2);
    int i = 0;
    while (len - i >= 2) {
        int hi = 0;
        int lo = 0;
        if (text[i] == '\\') {
            if (len - i < 4 || (text[i + 1] != 'x' && text[i + 1] != 'X'))
                break;
            hi = hexDigitValue(text[i + 2]);
            lo = hexDigitValue(text[i + 3]);
            i += 4;
        } else {
            hi = hexDigitValue(text[i]);
            lo = hexDigitValue(text[i + 1]);
            i += 2;
        }
        if (hi < 0 || lo < 0)
            break;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

std::string hexToBin(const std::string& text)
{
    std::string out;
    if (text.size() > static_cast<size_t>(INT_MAX))
        return out;
    return hexToBin(text.data(), static_cast<int>(text.size()), out);
}

// ---- Beginnings and endings ----

bool stringStartsWith(const std::string& text, const char* head)
{
    return startsWith(text, head, head ? std::strlen(head) : 0, false);
}

bool stringStartsWith(const std::string& text, const std::string& head)
{
    return startsWith(text, head.data(), head.size(), false);
}

bool stringEndsWith(const std::string& text, const char* tail)
{
    return endsWith(text, tail, tail ? std::strlen(tail) : 0, false);
}

bool stringEndsWith(const std::string& text, const std::string& tail)
{
    return endsWith(text, tail.data(), tail.size(), false);
}

bool stringStartsWith_ci(const std::string& text, const char* head)
{
    return startsWith(text, head, head ? std::strlen(head) : 0, true);
}

bool stringStartsWith_ci(const std::string& text, const std::string& head)
{
    return startsWith(text, head.data(), head.size(), true);
}

bool stringEndsWith_ci(const std::string& text, const char* tail)
{
    return endsWith(text, tail, tail ? std::strlen(tail) : 0, true);
}

bool stringEndsWith_ci(const std::string& text, const std::string& tail)
{
    return endsWith(text, tail.data(), tail.size(), true);
}

// ---- Narrow and wide conversions ----

int convAnsiToWide(const char* src, wchar_t* dst, unsigned long cap, unsigned long n)
{
    if (!src || !dst)
        throw VH_EXCEPTION("Null string, %p, %p.", static_cast<const void*>(src), static_cast<const void*>(dst));
    if (cap < 2)
        return -1;
    const unsigned long len = n ? n : std::strlen(src);
    unsigned long i = 0;
    for (; i < cap - 1 && i < len && src[i]; ++i)
        dst[i] = widen(src[i]);
    dst[i] = L'\0';
    // -2 reports that len did not fit together with the terminator: with n 0, "abcd" and cap 4
    // store "abc" and give -2, while cap 5 gives 0.
    return len >= cap ? -2 : 0;
}

int convWideToAnsi(const wchar_t* src, char* dst, unsigned long cap, unsigned long n)
{
    if (!src || !dst)
        throw VH_EXCEPTION("Null string, %p, %p.", static_cast<const void*>(src), static_cast<const void*>(dst));
    if (cap < 2)
        return -1;
    const unsigned long len = n ? n : std::wcslen(src);
    unsigned long i = 0;
    for (; i < cap - 1 && i < len && src[i]; ++i)
        dst[i] = narrow(src[i]);
    dst[i] = '\0';
    return len >= cap ? -2 : 0;
}

std::wstring convAnsiToWide(const char* src, unsigned long n)
{
    if (!src)
        throw VH_EXCEPTION("Null string, %p, %p.", static_cast<const void*>(src), static_cast<const void*>(nullptr));
    // With n given, strnlen reads no further than n characters, so src needs no terminator within
    // them; a shorter src ends the text earlier.
    const size_t len = n ? strnlen(src, n) : std::strlen(src);
    std::wstring out(len, L'\0');
    for (size_t i = 0; i < len; ++i)
        out[i] = widen(src[i]);
    return out;
}

std::wstring convAnsiToWide(const std::string& src, unsigned long n)
{
    size_t len = (n == 0 || n > src.size()) ? src.size() : n;
    // The text ends at an embedded zero, as in the pointer form. Without one, nul is npos, the
    // largest size_t, and leaves len alone.
    const size_t nul = src.find('\0');
    if (nul < len)
        len = nul;
    std::wstring out(len, L'\0');
    for (size_t i = 0; i < len; ++i)
        out[i] = widen(src[i]);
    return out;
}

std::string convWideToAnsi(const std::wstring& src, unsigned long n)
{
    const size_t len = (n == 0 || n > src.size()) ? src.size() : n;
    std::string out(len, '\0');
    for (size_t i = 0; i < len; ++i)
        out[i] = narrow(src[i]);
    return out;
}

std::string convWideToAnsi(const wchar_t* src, unsigned long n)
{
    if (!src)
        throw VH_EXCEPTION("Null string, %p, %p.", static_cast<const void*>(src), static_cast<const void*>(nullptr));
    const size_t len = n ? n : std::wcslen(src);
    std::string out(len, '\0');
    for (size_t i = 0; i < len && src[i]; ++i)
        out[i] = narrow(src[i]);
    return out;
}

// ---- Bounded copies ----

int cpyStr(const char* src, char* dst, int cap)
{
    if (!src || !dst || cap <= 0)
        throw VH_EXCEPTION("src/tgt/tgtCap null.");
    const size_t len = std::strlen(src);
    const size_t c = static_cast<size_t>(cap);
    // One place is kept for the terminator: with cap 4, "abc" fits with n = 3, and "abcd" is also
    // cut to n = 3 but returns -1.
    const size_t n = len < c ? len : c - 1;
    std::memcpy(dst, src, n);
    // c - n is at least 1, so dst is always terminated, and the space behind the text is cleared
    // rather than left with old bytes.
    std::memset(dst + n, 0, c - n);
    return len >= c ? -1 : 0;
}

int cpyStr(const std::string& src, char* dst, int cap)
{
    return cpyStr(src.c_str(), dst, cap);
}

int cpyStr(const wchar_t* src, wchar_t* dst, int cap)
{
    if (!src || !dst || cap <= 0)
        throw VH_EXCEPTION("src/tgt/tgtCap null.");
    const size_t len = std::wcslen(src);
    const size_t c = static_cast<size_t>(cap);
    const size_t n = len < c ? len : c - 1;
    std::wmemcpy(dst, src, n);
    std::wmemset(dst + n, L'\0', c - n);
    return len >= c ? -1 : 0;
}

int cpyStr(const std::wstring& src, wchar_t* dst, int cap)
{
    return cpyStr(src.c_str(), dst, cap);
}

// ---- Strict number parsing ----

Str2NumericError str2int(const char* text, int& value, char** end, int base)
{
    return str2intImpl<char>(text, value, end, base, &std::strtol);
}

Str2NumericError str2int(const wchar_t* text, int& value, wchar_t** end, int base)
{
    return str2intImpl<wchar_t>(text, value, end, base, &std::wcstol);
}

Str2NumericError str2dbl(const char* text, double& value, char** end)
{
    return str2dblImpl<char>(text, value, end, &std::strtod);
}

Str2NumericError str2dbl(const wchar_t* text, double& value, wchar_t** end)
{
    return str2dblImpl<wchar_t>(text, value, end, &std::wcstod);
}

// ---- File-name texts ----

void setFileSuffix(std::string& path, const std::string& ext)
{
    // ext comes without its dot: "a.tif" with "jpg" becomes "a.jpg", and a path "a" gains the dot
    // first.
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
        path += '.';
        path += ext;
    } else {
        path.erase(dot + 1);
        path += ext;
    }
}

std::string getWithExt(const std::string& path, const char* ext)
{
    std::string out = path;
    setFileSuffix(out, ext ? ext : "");
    return out;
}

// ---- Trimming ----

std::string& trim(std::string& text, const char* set)
{
    return trimImpl(text, set ? set : toTrimDefault, true, true);
}

std::string& trimBegin(std::string& text, const char* set)
{
    return trimImpl(text, set ? set : toTrimDefault, true, false);
}

std::string& trimEnd(std::string& text, const char* set)
{
    return trimImpl(text, set ? set : toTrimDefault, false, true);
}

std::wstring& trim(std::wstring& text, const wchar_t* set)
{
    return trimImpl(text, set ? set : toTrimDefaultW, true, true);
}

std::wstring& trimBegin(std::wstring& text, const wchar_t* set)
{
    return trimImpl(text, set ? set : toTrimDefaultW, true, false);
}

std::wstring& trimEnd(std::wstring& text, const wchar_t* set)
{
    return trimImpl(text, set ? set : toTrimDefaultW, false, true);
}

std::string trim(const char* text, const char* set)
{
    std::string s = text ? text : "";
    return trim(s, set);
}

std::string trimBegin(const char* text, const char* set)
{
    std::string s = text ? text : "";
    return trimBegin(s, set);
}

std::string trimEnd(const char* text, const char* set)
{
    std::string s = text ? text : "";
    return trimEnd(s, set);
}

std::string stringTrim(const std::string& text, const char* set)
{
    std::string s = text;
    // set goes on as given, so null means no trimming here, unlike in trim, where it selects the
    // default set.
    return trimImpl(s, set, true, true);
}

std::string stringTrimEnd(const std::string& text, const char* set)
{
    std::string s = text;
    return trimImpl(s, set, false, true);
}

// ---- Splitting and reply parameters ----

int splitline(const std::string& text, const std::string& delims, std::vector<std::string>& out)
{
    // Runs of delimiters count as one and give no empty tokens: "a,, b" with ", " gives "a" and
    // "b".
    size_t pos = text.find_first_not_of(delims);
    while (pos != std::string::npos) {
        const size_t end = text.find_first_of(delims, pos);
        if (end == std::string::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        out.push_back(text.substr(pos, end - pos));
        pos = text.find_first_not_of(delims, end);
    }
    // out is not cleared on entry, so the count includes entries the caller already had in it.
    return static_cast<int>(out.size());
}

int splitline(const std::string& text, std::vector<std::string>& out)
{
    return splitline(text, ", \n\r\t", out);
}

int splitline(const char* text, std::vector<std::string>& out)
{
    return splitline(std::string(text ? text : ""), out);
}

// Cuts text into alternating runs of delimiters and tokens, so joining the pieces gives text back.
// "a, b" with ", " yields "a", ", " and "b" with startsWithToken true; ", a" yields two pieces and
// false.
int splitKeepDelims(const std::string& text, const std::string& delims, std::vector<std::string>& out,
                    bool& startsWithToken)
{
    startsWithToken = true;
    out.clear();
    const size_t size = text.size();
    size_t pos = 0;
    while (pos < size) {
        size_t end = text.find_first_not_of(delims, pos);
        if (end == std::string::npos)
            end = size;
        if (end > pos) {
            out.push_back(text.substr(pos, end - pos));
            pos = end;
        }
        if (pos >= size)
            break;
        end = text.find_first_of(delims, pos);
        if (end == std::string::npos)
            end = size;
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    if (out.empty() || delims.find(text[0]) != std::string::npos)
        startsWithToken = false;
    return static_cast<int>(out.size());
}

// Finds name at the start of text or right after a separator, skips the separators behind it and
// takes what follows. With seps "=;", name "b" in "a=1;b=25" matches at 4 and the value runs from
// 6 to the end: "25". Returns 0, -1 when name is not found, -2 when nothing but separators
// follows, -3 on an exception; value is empty after a failure.
int parseParam(const std::string& text, const std::string& name, const std::string& seps,
               const std::string& term, std::string& value)
{
    value.clear();
    try {
        size_t pos = 0;
        for (;;) {
            pos = text.find(name, pos);
            if (pos == std::string::npos)
                return -1;
            if (pos == 0 || seps.find(text[pos - 1]) != std::string::npos)
                break;
            // A match in the middle of a longer word does not count; the search goes on one
            // character later.
            ++pos;
        }
        const size_t start = text.find_first_not_of(seps, pos + name.size());
        if (start == std::string::npos)
            return -2;
        size_t end = text.find_first_of(seps, start);
        // term is consulted only if no separator follows the value; it is matched as a whole
        // string, whereas seps is a set of characters.
        if (end == std::string::npos && !term.empty())
            end = text.find(term, start);
        if (end == std::string::npos)
            end = text.size();
        value = text.substr(start, end - start);
        return 0;
    } catch (...) {
        return -3;
    }
}

// value is set on each return: to defaultValue with -1 when parseParam fails for whatever reason,
// or with -2 when str2int refuses the text found.
int parseIntParam(const std::string& text, const std::string& name, const std::string& seps,
                  const std::string& term, int& value, int defaultValue)
{
    std::string s;
    if (parseParam(text, name, seps, term, s) != 0) {
        value = defaultValue;
        return -1;
    }
    int v = 0;
    if (str2int(s.c_str(), v, nullptr, 10) != S2N_SUCCESS) {
        value = defaultValue;
        return -2;
    }
    value = v;
    return 0;
}

// ---- Device configuration lines for the log ----

std::string maskUrlPassword(const std::string& url, int shownFields)
{
    // from moves behind one slash per round, so shownFields counts slashes: for "a/b/c" and 2 it
    // becomes 2, then 4, and the result is "a/b/(not shown)".
    std::size_t from = 0;
    for (int i = 0; i < shownFields; ++i) {
        const std::size_t slash = url.find('/', from);
        if (slash == std::string::npos)
            return url;
        from = slash + 1;
    }
    return url.substr(0, from) + "(not shown)";
}

// ---- Printable text for the log ----

std::string makePrintableStr(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 32 || c > 126) {
            appendHexEscape(out, c, 2);
            // A following hex digit would read as part of the escape.
            if (i + 1 < text.size() && isHexDigit(static_cast<unsigned char>(text[i + 1])))
                out += "\"\"";
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string makePrintableStr(const char* text)
{
    return makePrintableStr(std::string(text ? text : ""));
}

std::string makePrintableStr(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size(); ++i) {
        // The step through uint32_t keeps a negative wchar_t from being extended to a 64-bit code
        // with leading ones.
        const unsigned long c = static_cast<unsigned long>(static_cast<uint32_t>(text[i]));
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 32 || c > 126) {
            appendHexEscape(out, c, c < 256 ? 2 : 4);
            // As in C, closing and reopening the quotes ends the escape when a hex digit follows:
            // code 1 before 'A' gives \x01""A, not \x01A.
            if (i + 1 < text.size() && isHexDigit(static_cast<unsigned long>(static_cast<uint32_t>(text[i + 1]))))
                out += "\"\"";
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

} // namespace vexil::utils
