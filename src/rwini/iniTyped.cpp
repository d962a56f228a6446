/*
 * Converts typed values to and from the raw text an ini document stores. The ItemIo encode and
 * decode pairs do the conversion through shared helpers, while IniTyped fetches or stores the
 * text. Position lives in the tokenizer: a decode moves it on by one element, so repeated calls on
 * one tokenizer walk through a list. Values made of several integers sit in one quoted element,
 * which an inner tokenizer takes apart. Failures travel as Rc codes, and the ItemIo decoders
 * assign their target only on Ok.
 */
#include "rwini/iniTyped.h"

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <cerrno>
#include <climits>
#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "utils/time.h"

namespace rwini {

namespace {

template <typename C>
using Str = std::basic_string<C>;

// Lets a template shared by both character types use a plain narrow literal.
template <typename C>
Str<C> lit(const char* s)
{
    Str<C> out;
    convStrTo(s, out);
    return out;
}

// Moves to the next element; false at the end or for an element that is empty or starts with NUL.
template <typename C>
bool nextElement(IniDataTokenizer<C>& tok)
{
    // A fresh tokenizer stands before its first element, so the move comes first; callers must not
    // call next() themselves before using this.
    tok.next();
    // The last two tests give pos < posEnd <= strLen, which keeps the index in the return below
    // inside the text.
    if (tok.isEnd() || !tok.hasText() || tok.posEnd() <= tok.pos() || tok.posEnd() > tok.strLen())
        return false;
    return tok.str()[tok.pos()] != C(0);
}

// Only a missing number is rejected, not text after one: "12abc" gives 12 and "abc" gives
// NotNumeric. The target is written on Ok alone.
template <typename C>
Rc decodeInt(IniDataTokenizer<C>& tok, int& value)
{
    if (!nextElement(tok))
        return Empty;
    Str<C> s;
    tok.getTokenCopy(s);
    // The C conversion functions set errno on a range error but do not reset it, so a stale ERANGE
    // would be taken for a failure of this call.
    errno = 0;
    C* end = nullptr;
    const long v = strToLong(s.c_str(), &end, 10);
    if (end == s.c_str())
        return NotNumeric;
    if (errno == ERANGE)
        return v < 0 ? ValueUnderflow : ValueOverflow;
    // Where long is wider than int, 3000000000 converts without ERANGE and is caught only here;
    // where both are 32 bits, the ERANGE test above has already handled it.
    if (v > INT_MAX)
        return ValueOverflow;
    if (v < INT_MIN)
        return ValueUnderflow;
    value = static_cast<int>(v);
    return Ok;
}

template <typename C>
Rc decodeLongLong(IniDataTokenizer<C>& tok, long long& value)
{
    if (!nextElement(tok))
        return Empty;
    // The stream gets the text from this element to the end of the whole value, not just the
    // element. Extraction stops at the first character that cannot continue the number.
    std::basic_istringstream<C> is(Str<C>(tok.str() + tok.pos(), tok.strLen() - tok.pos()));
    // The classic locale has no digit grouping, so in "1,234" the comma ends the number and 1 is
    // read, whatever the global locale is.
    is.imbue(std::locale::classic());
    long long v = 0;
    is >> v;
    // A number too large for long long also sets failbit, so here it is reported as SyntaxError
    // and not as ValueOverflow.
    if (is.fail())
        return SyntaxError;
    value = v;
    return Ok;
}

template <typename C>
Rc decodeDouble(IniDataTokenizer<C>& tok, double& value)
{
    if (!nextElement(tok))
        return Empty;
    Str<C> s;
    tok.getTokenCopy(s);
    errno = 0;
    C* end = nullptr;
    const double v = strToDouble(s.c_str(), &end);
    if (end == s.c_str())
        return NotNumeric;
    // ERANGE also covers results too close to zero. Those match neither test and are accepted as
    // the tiny value or zero; ValueUnderflow here means beyond the negative end, as with -1e999.
    if (errno == ERANGE) {
        if (v == HUGE_VAL)
            return ValueOverflow;
        if (v == -HUGE_VAL)
            return ValueUnderflow;
    }
    value = v;
    return Ok;
}

// One or more quoted parts, joined.
template <typename C>
Rc decodeString(IniDataTokenizer<C>& tok, Str<C>& value)
{
    if (!nextElement(tok))
        return Empty;
    const C* s = tok.str();
    std::size_t i = tok.pos();
    const std::size_t end = tok.posEnd();
    while (i < end && IniTraits<C>::isWhiteSpace(s[i]))
        ++i;
    if (i >= end)
        return Empty;
    if (s[i] != C('"'))
        return SyntaxError;
    // Parts are collected in a local and swapped in at the end, so an unclosed string leaves the
    // caller's value as it was.
    Str<C> out;
    for (;;) {
        ++i; // the opening quote
        bool closed = false;
        while (i < end) {
            const C c = s[i];
            // Only a doubled backslash and a backslash before a quote are escapes. Any other
            // backslash is kept as it stands, so C:\temp reads back unchanged. Both characters
            // must lie before end, or the backslash is taken literally.
            if (c == C('\\') && i + 1 < end && (s[i + 1] == C('\\') || s[i + 1] == C('"'))) {
                out.push_back(s[i + 1]);
                i += 2;
            } else if (c == C('"')) {
                closed = true;
                ++i;
                break;
            } else {
                out.push_back(c);
                ++i;
            }
        }
        // Reached when the element ran out first, also when its last quote was consumed as an
        // escape, as in "ab\".
        if (!closed)
            return OpenString;
        bool another = false;
        // Looks for a further part after the closing quote, skipping whatever lies between: "ab"
        // "cd" gives abcd. A comma ends the search. When another quote is found, i stays on it for
        // the ++i at the top of the loop.
        for (; i < end; ++i) {
            if (s[i] == C('"')) {
                another = true;
                break;
            }
            if (s[i] == C(','))
                break;
        }
        if (!another)
            break;
    }
    value.swap(out);
    return Ok;
}

// A backslash run before an ordinary character is written doubled when it is longer than one,
// so that the reader never meets an odd run of three or more there.
template <typename C>
void encodeString(const Str<C>& text, Str<C>& out)
{
    out.clear();
    out.push_back(C('"'));
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const C c = text[i];
        if (c == C('\\')) {
            std::size_t run = 0;
            while (i + run < n && text[i + run] == C('\\'))
                ++run;
            // A run at the end of the text meets the closing quote, so it counts like a run before
            // a quote and must be doubled, or the reader would take that quote as escaped.
            const bool beforeOrdinary = i + run < n && text[i + run] != C('"');
            // A single backslash in a\b stays single, two there become four, and a lone one at the
            // end of the text becomes two. A quote after the run gets its own backslash in the
            // next pass.
            const std::size_t written = beforeOrdinary && run == 1 ? 1 : 2 * run;
            out.append(written, C('\\'));
            i += run;
        } else if (c == C('"')) {
            out.push_back(C('\\'));
            out.push_back(C('"'));
            ++i;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    out.push_back(C('"'));
}

template <typename C, typename N>
void encodeNumber(N v, Str<C>& out)
{
    std::basic_ostringstream<C> os;
    // Another locale could group digits or use a decimal comma, and a comma separates elements in
    // a value.
    os.imbue(std::locale::classic());
    os << v;
    out = os.str();
}

// Narrow text to wide: bytes become 0..255.
std::wstring widenBytes(const std::string& s)
{
    std::wstring out(s.size(), L'\0');
    // Going through unsigned char avoids sign extension: where char is signed, byte 0xE9 would
    // otherwise turn into a negative number instead of 233.
    for (std::size_t i = 0; i < s.size(); ++i)
        out[i] = static_cast<wchar_t>(static_cast<unsigned char>(s[i]));
    return out;
}

// Wide text to narrow: characters above 255 become 0xFF.
std::string narrowBytes(const std::wstring& s)
{
    std::string out(s.size(), '\0');
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Converting to the unsigned type of the same width first keeps the comparison below free
        // of negative values. 0xE9 passes through, while 0x20AC becomes 0xFF and cannot be
        // restored by widenBytes.
        const unsigned long v = static_cast<unsigned long>(static_cast<std::make_unsigned_t<wchar_t>>(s[i]));
        out[i] = static_cast<char>(v > 0xFF ? 0xFF : v);
    }
    return out;
}

// Inner tokenizer of a compound element; an unquoted element is taken from its first to its last
// visible character.
Rc compoundInner(IniDataTokenizer<char>& tok, IniDataTokenizer<char>& inner)
{
    if (!nextElement(tok))
        return Empty;
    // NotFound is taken to mean that the element has no quotes, and the trimmed element then
    // serves as the inner text. Other codes go back to the caller.
    const Rc rc = makeStringTokenizer(tok, inner);
    if (rc == NotFound) {
        const char* s = tok.str() + tok.pos();
        const std::size_t len = tok.posEnd() - tok.pos();
        const char* blanks = IniTraits<char>::getBlankSpaces().c_str();
        const std::size_t p = findFirstNotOf(s, blanks, 0, len);
        const std::size_t q = findLastNotOf(s, blanks, 0, len);
        if (p == IniTraits<char>::npos || q == IniTraits<char>::npos || q < p)
            return Empty;
        // Both indexes are inclusive, hence the + 1: p = 2 and q = 4 give a length of 3.
        inner.assign(s + p, q - p + 1);
        return Ok;
    }
    return rc;
}

// Reads count integers from one element. Too few end in Empty and extra ones are ignored. Values
// before a failing one are already written, so callers pass a local array and copy from it on Ok.
template <typename V>
Rc decodeInts(IniDataTokenizer<char>& tok, V* values, int count)
{
    IniDataTokenizer<char> inner;
    const Rc rc = compoundInner(tok, inner);
    if (rc != Ok)
        return rc;
    for (int i = 0; i < count; ++i) {
        const Rc r = decodeInt(inner, values[i]);
        if (r != Ok)
            return r;
    }
    return Ok;
}

template <typename C>
void encodeInts(std::initializer_list<int> values, Str<C>& out)
{
    std::ostringstream os;
    os.imbue(std::locale::classic());
    // The quotes make the list a single element of the outer value: 640 and 480 become "640, 480",
    // which compoundInner opens again.
    os << '"';
    bool first = true;
    for (int v : values) {
        if (!first)
            os << ", ";
        os << v;
        first = false;
    }
    os << '"';
    out = os.str();
}

} // namespace

// ---- char ----

void ItemIo<char, bool>::encode(const bool& value, std::string& out) { out = value ? "1" : "0"; }
// Any nonzero integer counts as true, so 7 or -1 reads as true and is written back as 1.
Rc ItemIo<char, bool>::decode(IniDataTokenizer<char>& tok, bool& value)
{
    int v = 0;
    const Rc rc = decodeInt(tok, v);
    if (rc == Ok)
        value = v != 0;
    return rc;
}

void ItemIo<char, int>::encode(const int& value, std::string& out) { encodeNumber(value, out); }
Rc ItemIo<char, int>::decode(IniDataTokenizer<char>& tok, int& value) { return decodeInt(tok, value); }

void ItemIo<char, long long>::encode(const long long& value, std::string& out) { encodeNumber(value, out); }
Rc ItemIo<char, long long>::decode(IniDataTokenizer<char>& tok, long long& value)
{
    return decodeLongLong(tok, value);
}

void ItemIo<char, double>::encode(const double& value, std::string& out) { encodeNumber(value, out); }
Rc ItemIo<char, double>::decode(IniDataTokenizer<char>& tok, double& value) { return decodeDouble(tok, value); }

void ItemIo<char, std::string>::encode(const std::string& value, std::string& out) { encodeString(value, out); }
Rc ItemIo<char, std::string>::decode(IniDataTokenizer<char>& tok, std::string& value)
{
    return decodeString(tok, value);
}

// Characters above 255 do not survive in a narrow document, because narrowBytes replaces them
// before quoting.
void ItemIo<char, std::wstring>::encode(const std::wstring& value, std::string& out)
{
    encodeString(narrowBytes(value), out);
}
Rc ItemIo<char, std::wstring>::decode(IniDataTokenizer<char>& tok, std::wstring& value)
{
    std::string s;
    const Rc rc = decodeString(tok, s);
    if (rc == Ok)
        value = widenBytes(s);
    return rc;
}

void ItemIo<char, imgt::Size>::encode(const imgt::Size& value, std::string& out)
{
    encodeInts({value.w, value.h}, out);
}
Rc ItemIo<char, imgt::Size>::decode(IniDataTokenizer<char>& tok, imgt::Size& value)
{
    // Filled apart from value, so a bad second number cannot leave a half-changed size.
    int v[2] = {0, 0};
    const Rc rc = decodeInts(tok, v, 2);
    if (rc == Ok)
        value = imgt::Size{v[0], v[1]};
    return rc;
}

void ItemIo<char, imgt::Rect>::encode(const imgt::Rect& value, std::string& out)
{
    encodeInts({value.x(), value.y(), value.w(), value.h()}, out);
}
Rc ItemIo<char, imgt::Rect>::decode(IniDataTokenizer<char>& tok, imgt::Rect& value)
{
    int v[4] = {0, 0, 0, 0};
    const Rc rc = decodeInts(tok, v, 4);
    if (rc == Ok)
        value.assign(v[0], v[1], v[2], v[3]); // a negative size throws the rectangle's error
    return rc;
}

void ItemIo<char, imgt::RangeT<int>>::encode(const imgt::RangeT<int>& value, std::string& out)
{
    encodeInts({value.begin, value.end}, out);
}
Rc ItemIo<char, imgt::RangeT<int>>::decode(IniDataTokenizer<char>& tok, imgt::RangeT<int>& value)
{
    int v[2] = {0, 0};
    const Rc rc = decodeInts(tok, v, 2);
    if (rc == Ok)
        value = imgt::RangeT<int>(v[0], v[1]);
    return rc;
}

void ItemIo<char, vexil::utils::Time>::encode(const vexil::utils::Time& value, std::string& out)
{
    out = "\"" + vexil::utils::toIsoString(value) + "\"";
}
Rc ItemIo<char, vexil::utils::Time>::decode(IniDataTokenizer<char>& tok, vexil::utils::Time& value)
{
    IniDataTokenizer<char> inner;
    const Rc rc = compoundInner(tok, inner);
    if (rc != Ok)
        return rc;
    std::string text;
    // compoundInner leaves the inner tokenizer before its first element. The integer decoders
    // advance it through nextElement, but here it has to be done by hand.
    inner.next();
    if (inner.getTokenCopy(text) != 0 || text.size() < 15)
        return InvalidInput;
    // bad_lexical_cast derives from std::exception, so its handler must stay first, or text that
    // cannot be converted would be reported as InvalidInput.
    try {
        value = vexil::utils::fromIsoStr(text);
    } catch (const boost::bad_lexical_cast&) {
        return SyntaxError;
    } catch (const std::exception&) {
        return InvalidInput;
    }
    return Ok;
}

// ---- wchar_t ----

void ItemIo<wchar_t, bool>::encode(const bool& value, std::wstring& out) { out = value ? L"1" : L"0"; }
Rc ItemIo<wchar_t, bool>::decode(IniDataTokenizer<wchar_t>& tok, bool& value)
{
    int v = 0;
    const Rc rc = decodeInt(tok, v);
    if (rc == Ok)
        value = v != 0;
    return rc;
}

void ItemIo<wchar_t, int>::encode(const int& value, std::wstring& out) { encodeNumber(value, out); }
Rc ItemIo<wchar_t, int>::decode(IniDataTokenizer<wchar_t>& tok, int& value) { return decodeInt(tok, value); }

void ItemIo<wchar_t, long long>::encode(const long long& value, std::wstring& out) { encodeNumber(value, out); }
Rc ItemIo<wchar_t, long long>::decode(IniDataTokenizer<wchar_t>& tok, long long& value)
{
    return decodeLongLong(tok, value);
}

void ItemIo<wchar_t, double>::encode(const double& value, std::wstring& out) { encodeNumber(value, out); }
Rc ItemIo<wchar_t, double>::decode(IniDataTokenizer<wchar_t>& tok, double& value)
{
    return decodeDouble(tok, value);
}

void ItemIo<wchar_t, std::wstring>::encode(const std::wstring& value, std::wstring& out)
{
    encodeString(value, out);
}
Rc ItemIo<wchar_t, std::wstring>::decode(IniDataTokenizer<wchar_t>& tok, std::wstring& value)
{
    return decodeString(tok, value);
}

// Each byte becomes one wide character from 0 to 255, with no character set conversion, so decode
// can turn it back into the same byte.
void ItemIo<wchar_t, std::string>::encode(const std::string& value, std::wstring& out)
{
    encodeString(widenBytes(value), out);
}
Rc ItemIo<wchar_t, std::string>::decode(IniDataTokenizer<wchar_t>& tok, std::string& value)
{
    std::wstring s;
    const Rc rc = decodeString(tok, s);
    if (rc == Ok)
        value = narrowBytes(s);
    return rc;
}

// ---- Document ----

template <typename T>
IniTyped<T>::~IniTyped() = default;

// Decodes the first element only; further ones in the value are ignored. A missing group or key
// gives NotFound, a failed conversion gives the decoder's own code, and both return a copy of def.
template <typename T>
template <typename V>
V IniTyped<T>::get(const String& group, const String& key, const V& def, Rc& result) const
{
    // getData may return a reference to this very object, so it has to outlive text.
    const String none;
    Rc rc = Ok;
    const String& text = this->getData(group, key, none, rc);
    if (rc != Ok) {
        result = NotFound;
        return def;
    }
    IniDataTokenizer<T> tok(text);
    V value{};
    rc = ItemIo<T, V>::decode(tok, value);
    if (rc != Ok) {
        result = rc;
        return def;
    }
    result = Ok;
    return value;
}

// Raising variant for values that must exist. The V{} default never reaches the caller, since a
// result other than Ok raises.
template <typename T>
template <typename V>
V IniTyped<T>::get(const String& group, const String& key) const
{
    Rc rc = Ok;
    V value = get(group, key, V{}, rc);
    if (rc != Ok)
        RWINI_RAISE("Failed to get: %s:%s. err: %d/%s.", ansiStr(group).c_str(), ansiStr(key).c_str(),
                    static_cast<int>(rc), toStr(rc));
    return value;
}

template <typename T>
template <typename V>
Rc IniTyped<T>::set(const String& group, const String& key, const V& value, const String& comment)
{
    String text;
    ItemIo<T, V>::encode(value, text);
    // A NUL inside quotes would make the whole file unreadable.
    if (text.find(T(0)) != String::npos)
        RWINI_RAISE("Invalid data value: NUL found.");
    Rc rc = Ok;
    this->setItem(group, key, nullptr, text, comment, rc);
    return rc;
}

// Joins the encoded elements with ", ", the form getVector splits again: ranges 1 to 2 and 3 to 4
// become "1, 2", "3, 4", each in its own quotes. The string one can be reused because the encoders
// replace their output.
template <typename T>
template <typename V>
Rc IniTyped<T>::set(const String& group, const String& key, const std::vector<V>& values, const String& comment)
{
    String text;
    String one;
    const String sep = lit<T>(", ");
    for (std::size_t i = 0; i < values.size(); ++i) {
        ItemIo<T, V>::encode(values[i], one);
        if (i)
            text += sep;
        text += one;
    }
    return this->setData(group, key, text, comment);
}

// Returns Ok only with at least one element in out, and out is empty on any other result or when
// an exception is thrown.
template <typename T>
template <typename V>
Rc IniTyped<T>::getVector(const String& group, const String& key, std::vector<V>& out) const
{
    out.clear();
    const String none;
    Rc rc = Ok;
    const String& text = this->getData(group, key, none, rc);
    if (rc != Ok)
        return NotFound;
    try {
        IniDataTokenizer<T> tok(text);
        while (!tok.isEnd()) {
            // Decodes straight into the new last element, which is removed again if nothing was
            // there. This needs a real V& from back(), so it cannot be instantiated for bool,
            // whose vector returns a proxy.
            out.emplace_back();
            const Rc r = ItemIo<T, V>::decode(tok, out.back());
            if (r == Ok)
                continue;
            if (r == Empty) {
                out.pop_back();
                // An empty element ends the list without being an error if something was read
                // before it; other failures discard the elements read so far.
                return out.empty() ? Empty : Ok;
            }
            out.clear();
            return r;
        }
    } catch (const std::runtime_error& e) {
        // Rethrown with group, key and text, because the parser's message alone does not tell
        // which entry was bad. The text can be of any length, so the message is cut.
        out.clear();
        std::string msg = "Parse failed of: [" + ansiStr(group) + "]: " + ansiStr(key) +
                          ". Line to parse: " + ansiStr(text) + ". Message: " + e.what();
        if (msg.size() > 997)
            msg.resize(997);
        throw std::runtime_error(msg);
    }
    return out.empty() ? Empty : Ok;
}

template <typename T>
template <typename V>
std::vector<V> IniTyped<T>::getVector(const String& group, const String& key, Rc& result) const
{
    std::vector<V> out;
    result = getVector(group, key, out);
    return out;
}

// Instantiating the class does not instantiate its member templates. Their bodies are in this
// source file, so a type used with get, set or getVector elsewhere needs its own line below, or
// linking fails.
template class IniTyped<char>;
template class IniTyped<wchar_t>;

#define RWINI_INSTANTIATE_GET(V)                                                                   \
    template V IniTyped<char>::get<V>(const std::string&, const std::string&, const V&, Rc&) const; \
    template Rc IniTyped<char>::set<V>(const std::string&, const std::string&, const V&, const std::string&)

RWINI_INSTANTIATE_GET(bool);
RWINI_INSTANTIATE_GET(int);
RWINI_INSTANTIATE_GET(double);
RWINI_INSTANTIATE_GET(std::string);
RWINI_INSTANTIATE_GET(std::wstring);
RWINI_INSTANTIATE_GET(imgt::Size);
RWINI_INSTANTIATE_GET(imgt::Rect);
RWINI_INSTANTIATE_GET(vexil::utils::Time);
#undef RWINI_INSTANTIATE_GET

// The raising get is a separate overload and is not covered by the macro, so its types are listed
// one by one.
template bool IniTyped<char>::get<bool>(const std::string&, const std::string&) const;
template int IniTyped<char>::get<int>(const std::string&, const std::string&) const;
template double IniTyped<char>::get<double>(const std::string&, const std::string&) const;
template std::string IniTyped<char>::get<std::string>(const std::string&, const std::string&) const;
template std::wstring IniTyped<char>::get<std::wstring>(const std::string&, const std::string&) const;
template imgt::Rect IniTyped<char>::get<imgt::Rect>(const std::string&, const std::string&) const;

template Rc IniTyped<char>::set<imgt::Rect>(const std::string&, const std::string&, const std::vector<imgt::Rect>&,
                                            const std::string&);
template Rc IniTyped<char>::set<imgt::RangeT<int>>(const std::string&, const std::string&,
                                                   const std::vector<imgt::RangeT<int>>&, const std::string&);

template Rc IniTyped<char>::getVector<std::string>(const std::string&, const std::string&,
                                                   std::vector<std::string>&) const;
template Rc IniTyped<char>::getVector<double>(const std::string&, const std::string&, std::vector<double>&) const;
template Rc IniTyped<char>::getVector<imgt::Rect>(const std::string&, const std::string&,
                                                  std::vector<imgt::Rect>&) const;
template Rc IniTyped<char>::getVector<imgt::RangeT<int>>(const std::string&, const std::string&,
                                                         std::vector<imgt::RangeT<int>>&) const;
template std::vector<double> IniTyped<char>::getVector<double>(const std::string&, const std::string&, Rc&) const;
template std::vector<std::string> IniTyped<char>::getVector<std::string>(const std::string&, const std::string&,
                                                                         Rc&) const;

} // namespace rwini
