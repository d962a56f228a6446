/*
 * Reads an ini text from a stream one item at a time, for char and wchar_t. The iterator's
 * operator++ tells the kind of line by its first non-blank character and passes the rest to
 * parseHeader, parseData or parseComment, which fill the shared m_item and consume the line break.
 * parseData runs value characters through IniDataState to know whether a semicolon or line break
 * lies inside a quoted string. The traits and character routines in front hide the differences
 * between the two character types. Parse errors end in raiseEx, which throws std::runtime_error.
 */
#include "rwini/iniFile.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <cctype>
#include <stdexcept>
#include <type_traits>

namespace rwini {

// Formats the message, then adds "(file:line)" when room is left. line is the last named parameter
// because va_start needs it.
void raiseEx(const char* fmt, const char* file, int line, ...)
{
    // 997 characters plus the terminating NUL.
    char buf[998];
    int n = 0;
    if (fmt) {
        va_list ap;
        va_start(ap, line);
        n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
    }
    if (n < 0)
        n = 0;
    // vsnprintf returns the length the full text would need, so it is cut to the buffer: 1500
    // becomes 997 and no location is added, while 100 puts the location at offset 100.
    std::size_t used = static_cast<std::size_t>(n) < sizeof(buf) ? static_cast<std::size_t>(n) : sizeof(buf) - 1;
    buf[used] = '\0';
    if (used < sizeof(buf) - 1)
        std::snprintf(buf + used, sizeof(buf) - used, "(%s:%d)", file ? file : "", line);
    throw std::runtime_error(buf);
}

namespace detail {
// "src/a.cpp" gives "a.cpp". The result points into path, so it lives as long as path does.
const char* baseName(const char* path)
{
    if (!path)
        return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}
} // namespace detail

// ---- Traits ----

namespace {
// The step through unsigned char keeps bytes from 0x80 up positive; a signed char would otherwise
// widen to a negative or huge character.
template <typename T>
std::basic_string<T> widen(const char* s)
{
    std::basic_string<T> out;
    for (; *s; ++s)
        out.push_back(static_cast<T>(static_cast<unsigned char>(*s)));
    return out;
}
} // namespace

// Blanks inside a line. CR and LF are left out because the parser treats them as the end of a
// line.
template <typename T>
const typename IniTraits<T>::String& IniTraits<T>::getBlankSpaces()
{
    static const String s = widen<T>(" \t\v\f");
    return s;
}

template <typename T>
const typename IniTraits<T>::String& IniTraits<T>::getWhiteSpaces()
{
    static const String s = widen<T>(" \t\v\f\r\n");
    return s;
}

template <typename T>
const typename IniTraits<T>::String& IniTraits<T>::getCrLf()
{
    static const String s = widen<T>("\r\n");
    return s;
}

template <typename T>
const typename IniTraits<T>::String& IniTraits<T>::getEndl()
{
    static const String s = widen<T>("\n");
    return s;
}

// Cannot clash with keys read from a file: a line starting with '[' is parsed as a group, and
// isValidGroupKey rejects '[' in group names.
template <typename T>
const typename IniTraits<T>::String& IniTraits<T>::getNonDataKeyPrefix()
{
    static const String s = widen<T>("[[");
    return s;
}

// An empty name passes, since it holds none of the rejected characters.
template <typename T>
bool IniTraits<T>::isValidGroupKey(const String& name)
{
    static const String bad = widen<T>("[];\\\"=,");
    return name.find_first_of(bad) == String::npos;
}

template <typename T>
bool IniTraits<T>::isBlankSpace(T c)
{
    return c == T(' ') || c == T('\t') || c == T('\v') || c == T('\f');
}

template <typename T>
bool IniTraits<T>::isWhiteSpace(T c)
{
    return isBlankSpace(c) || c == T('\r') || c == T('\n');
}

// Gives "[[0", "[[1" and so on. The atomic counter is shared by all files and threads of the
// process, but char and wchar_t count separately.
template <typename T>
void IniTraits<T>::makeUniqueNonDataKey(String& key)
{
    static std::atomic<unsigned long long> counter{0};
    const unsigned long long n = counter.fetch_add(1);
    key = getNonDataKeyPrefix() + widen<T>(std::to_string(n).c_str());
}

template <typename T>
const typename IniTraits<T>::String& IniTraits<T>::nonStr()
{
    static const String s;
    return s;
}

template struct IniTraits<char>;
template struct IniTraits<wchar_t>;

// ---- Character-type routines ----

std::size_t strLen(const char* s) { return std::strlen(s); }
std::size_t strLen(const wchar_t* s) { return std::wcslen(s); }
double strToDouble(const char* s, char** end) { return std::strtod(s, end); }
double strToDouble(const wchar_t* s, wchar_t** end) { return std::wcstod(s, end); }
long strToLong(const char* s, char** end, int base) { return std::strtol(s, end, base); }
long strToLong(const wchar_t* s, wchar_t** end, int base) { return std::wcstol(s, end, base); }

// std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
void convLower(std::string& s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

void convLower(std::wstring& s)
{
    for (wchar_t& c : s)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

// Overloads differ by const: a modifiable string picks the in-place version, a const one or a
// temporary this copy. out must therefore stay non-const, or the call below would recurse without
// end.
std::string convLower(const std::string& s)
{
    std::string out(s);
    convLower(out);
    return out;
}

std::wstring convLower(const std::wstring& s)
{
    std::wstring out(s);
    convLower(out);
    return out;
}

void convStrTo(const char* src, std::string& target) { target.assign(src ? src : ""); }

// Widens byte by byte without decoding, so a multi-byte character becomes several wide ones. Null
// gives an empty target.
void convStrTo(const char* src, std::wstring& target)
{
    const std::size_t n = src ? std::strlen(src) : 0;
    target.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        target[i] = static_cast<wchar_t>(static_cast<unsigned char>(src[i]));
}

// Keeps the low 8 bits, so characters above 0xFF lose information: 0x141 becomes 0x41, 'A'. Use
// ansiStr where such characters must stay recognisable.
void convStrTo(const wchar_t* src, std::string& target)
{
    const std::size_t n = src ? std::wcslen(src) : 0;
    target.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        target[i] = static_cast<char>(static_cast<unsigned long>(src[i]) & 0xFFu);
}

void convStrTo(const wchar_t* src, std::wstring& target) { target.assign(src ? src : L""); }

std::string ansiStr(const std::string& s) { return s; }
std::string ansiStr(const char* s) { return s ? std::string(s) : std::string(); }

std::string ansiStr(const std::wstring& s)
{
    std::string out;
    out.reserve(s.size());
    for (wchar_t wc : s) {
        const unsigned long v = static_cast<unsigned long>(static_cast<std::make_unsigned_t<wchar_t>>(wc));
        if (v <= 0xFF) {
            out.push_back(static_cast<char>(v));
        } else {
            char esc[16];
            if (v <= 0xFFFF)
                std::snprintf(esc, sizeof(esc), "\\u%04lX", v);
            else
                std::snprintf(esc, sizeof(esc), "\\U%08lX", v);
            out += esc;
        }
    }
    return out;
}

std::string ansiStr(const wchar_t* s) { return s ? ansiStr(std::wstring(s)) : std::string(); }

// ---- Value state ----

int IniDataState::step(long c)
{
    // An odd run of three or more backslashes may only escape a double quote.
    if (backslashCount > 2 && backslashCount % 2 == 1) {
        if (c == '\\') {
            ++backslashCount;
        } else if (c == '"') {
            backslashCount = 0;
        } else {
            state = UnpairedBackslash;
            return state;
        }
    } else if (c == '\\') {
        ++backslashCount;
    } else {
        backslashCount = 0;
    }

    // A character after a backslash is taken literally: the comma in a\,b leaves the state Plain
    // instead of Comma, and \" inside a string does not close it. Inside quotes a comma just stays
    // InQuote.
    switch (state) {
    case Start:
    case QuoteClose:
    case Comma:
    case Plain:
        if (c == 0)
            state = EndOfText;
        else if (c == '"')
            state = QuoteOpen;
        else if (c == ',')
            state = Comma;
        else if (c == '\\')
            state = PlainEscape;
        else
            state = Plain;
        break;
    case PlainEscape:
        state = c == 0 ? EndOfText : Plain;
        break;
    case QuoteOpen:
    case InQuote:
        if (c == 0)
            state = UnclosedQuote;
        else if (c == '"')
            state = QuoteClose;
        else if (c == '\\')
            state = QuoteEscape;
        else
            state = InQuote;
        break;
    case QuoteEscape:
        state = c == 0 ? UnclosedQuote : InQuote;
        break;
    default:
        // EndOfText, UnclosedQuote and UnpairedBackslash are final.
        break;
    }
    return state;
}

// ---- Line parser ----

namespace {
// A string of blanks alone becomes empty.
template <typename T>
void trimRightBlanks(std::basic_string<T>& s)
{
    const auto pos = s.find_last_not_of(IniTraits<T>::getBlankSpaces());
    s.erase(pos == std::basic_string<T>::npos ? 0 : pos + 1);
}
} // namespace

// Left open at the end, because either '>' or a comma with a custom tag follows.
template <typename T>
const typename IniFile<T>::String& IniFile<T>::tagStart()
{
    static const String s = widen<T>("<multiline");
    return s;
}

template <typename T>
const typename IniFile<T>::String& IniFile<T>::nameEndChars()
{
    static const String s = widen<T>("> \t\v\f\";=,");
    return s;
}

// Reads the first item right away, so calling it consumes input from the stream.
template <typename T>
typename IniFile<T>::iterator IniFile<T>::begin() const
{
    iterator it(this);
    ++it;
    return it;
}

// Tag EOT with end set gives "</multiline,EOT>"; an empty tag gives "</multiline>". parseData
// looks for exactly this text.
template <typename T>
void IniFile<T>::iterator::getMultilineMarker(const String& tag, bool end, String& target)
{
    target = widen<T>(end ? "</multiline" : "<multiline");
    if (!tag.empty()) {
        target.push_back(T(','));
        target += tag;
    }
    target.push_back(T('>'));
}

template <typename T>
void IniFile<T>::iterator::getMultilineMarker(const String& tag, bool end, OStream& os)
{
    String s;
    getMultilineMarker(tag, end, s);
    os << s;
}

template <typename T>
void IniFile<T>::iterator::becomeEnd()
{
    m_item.clear();
    m_lineNo = 0;
}

// The copy keeps its item but shares the reader, so advancing either one moves the same stream.
template <typename T>
typename IniFile<T>::iterator IniFile<T>::iterator::operator++(int)
{
    iterator before(*this);
    ++*this;
    return before;
}

template <typename T>
typename IniFile<T>::iterator& IniFile<T>::iterator::operator++()
{
    if (!m_reader)
        RWINI_RAISE("Uninitialized iterator, cannot increment.");
    if (!m_reader->inStrm)
        RWINI_RAISE("Null inStrm stream.");
    IStream& is = *m_reader->inStrm;
    // A last line without a line break leaves the stream at end of file, so the end is found here.
    // After a final LF the stream is still good, and the end shows below as an item that kept
    // TypeNone.
    if (!is.good()) {
        becomeEnd();
        return *this;
    }

    m_item.type = TypeNone;
    // The key must hold a string before parsing, because the loop below, parseHeader and parseData
    // write through it.
    m_item.key.emplace();
    m_item.multilineTag.reset();
    m_item.data.clear();
    m_item.comment.clear();
    ++m_lineNo;

    T c;
    while (m_item.type == TypeNone && is.get(c)) {
        // comment collects the leading blanks while the kind of line is still open. An indented
        // comment keeps them with its semicolon, so "  ;x" is stored whole, whereas ";x" is stored
        // as "x".
        m_item.comment.push_back(c);
        if (c == T('\r') || c == T('\n')) {
            m_item.type = TypeBlank;
            cleanupLineEnd(is, c);
        } else if (c == T(';')) {
            m_item.type = TypeComment;
            if (m_item.comment.size() == 1)
                m_item.comment.clear();
        } else if (c == T('[')) {
            m_item.type = TypeGroup;
        } else if (!IniTraits<T>::isBlankSpace(c)) {
            m_item.type = TypeData;
            m_item.key->push_back(c);
        }
    }

    switch (m_item.type) {
    case TypeGroup:
        m_item.comment.clear();
        parseHeader(is);
        break;
    case TypeData:
        m_item.comment.clear();
        parseData(is);
        break;
    case TypeComment:
        parseComment(is);
        break;
    case TypeBlank:
        m_item.comment.clear();
        break;
    default:
        becomeEnd();
        break;
    }
    return *this;
}

// Treats a run of CRs with an optional LF as one line break, so CR CR LF ends a single line and
// raises the line number once. After a plain LF nothing more is taken.
template <typename T>
void IniFile<T>::iterator::cleanupLineEnd(IStream& is, T c)
{
    using Tr = typename IStream::traits_type;
    if (c != T('\r') || !is.good())
        return;
    while (is.peek() == Tr::to_int_type(T('\r')))
        is.get();
    if (is.peek() == Tr::to_int_type(T('\n')))
        is.get();
}

// Appends to the comment already there and takes the line break with it, so the next item starts
// on a fresh line. Serves both comment lines and comments behind a value.
template <typename T>
void IniFile<T>::iterator::parseComment(IStream& is)
{
    T c;
    while (is.get(c)) {
        if (c == T('\r') || c == T('\n')) {
            cleanupLineEnd(is, c);
            return;
        }
        m_item.comment.push_back(c);
    }
}

// Leading blanks of the name are dropped and trailing ones kept: "[ Main ] ; x" gives the name
// "Main " and the comment " x". Text between ']' and ';' is ignored.
template <typename T>
void IniFile<T>::iterator::parseHeader(IStream& is)
{
    enum { SkipBlanks, Name, AfterName, Comment } step = SkipBlanks;
    String& name = *m_item.key;
    T c;
    while (is.get(c)) {
        if (c == T('\r') || c == T('\n')) {
            cleanupLineEnd(is, c);
            break;
        }
        if (step == SkipBlanks) {
            if (IniTraits<T>::isBlankSpace(c))
                continue;
            step = Name;
        }
        // A separate if rather than an else, so the character that ended the blanks is handled as
        // the first of the name, or as a ']' closing an empty one.
        if (step == Name) {
            if (c == T(']'))
                step = AfterName;
            else
                name.push_back(c);
        } else if (step == AfterName) {
            if (c == T(';'))
                step = Comment;
        } else {
            m_item.comment.push_back(c);
        }
    }
    if (!IniTraits<T>::isValidGroupKey(name))
        RWINI_RAISE("Line %d: Invalid groupname: %s.", m_lineNo, ansiStr(name).c_str());
}

// Runs once the key is complete. "Text <multiline,EOT>" becomes key "Text" with tag "EOT" and
// endToken "</multiline,EOT>"; the plain form sets an empty tag, which differs from no tag at all.
template <typename T>
void IniFile<T>::iterator::updateMultilineState(String& endToken)
{
    endToken.clear();
    String& key = *m_item.key;
    const auto pos = key.find(tagStart());
    if (pos == String::npos) {
        m_item.multilineTag.reset();
        return;
    }
    const std::size_t idx = pos + tagStart().size();
    if (idx < key.size() && key[idx] == T('>')) {
        m_item.multilineTag.emplace();
        key.erase(pos);
        trimRightBlanks(key);
        getMultilineMarker(String(), true, endToken);
        return;
    }
    // More than two characters are needed from the comma on: the comma, at least one of the tag
    // and '>'. A key with "<multiline,>" therefore stays an ordinary key, tag text included.
    if (idx < key.size() && key.size() - idx > 2 && key[idx] == T(',')) {
        const auto e = key.find_first_of(nameEndChars(), idx + 1);
        if (e == String::npos)
            RWINI_RAISE("Parse error on line: %d, invalid key/tag: %s.", m_lineNo, ansiStr(key).c_str());
        if (key[e] != T('>'))
            RWINI_RAISE("Parse error on line: %d, invalid end of custom tag: %s.", m_lineNo,
                        ansiStr(key).c_str());
        m_item.multilineTag.emplace(key.substr(idx + 1, e - idx - 1));
        key.erase(pos);
        trimRightBlanks(key);
        getMultilineMarker(*m_item.multilineTag, true, endToken);
        return;
    }
    m_item.multilineTag.reset();
}

template <typename T>
void IniFile<T>::iterator::parseData(IStream& is)
{
    // Steps: 0 key, 1 value, 2 leading blanks of a continuation line, 3 start of its text (maybe
    // the end marker), 4 after the end marker.
    int step = 0;
    IniDataState vs;
    String endToken;
    std::size_t lineStart = 0;
    int extraLines = 0;
    String& key = *m_item.key;
    String& data = m_item.data;

    T c;
    bool done = false;
    while (!done && is.get(c)) {
        if (c == T('\r') || c == T('\n')) {
            cleanupLineEnd(is, c);
            // Without a multiline tag the line break ends the item, as it does in the key or after
            // the end marker.
            if (step < 1 || step > 3 || !m_item.multilineTag)
                break;
            // Every line break inside a value is stored as a single CR, whatever the stream had.
            data.push_back(T('\r'));
            ++extraLines;
            // A line break inside a quoted string belongs to the string.
            if (!(step == 1 && vs.isInOpenString())) {
                lineStart = data.size();
                step = 2;
            }
            continue;
        }
        switch (step) {
        case 0:
            // The first '=' or ':' ends the key and later ones belong to the value: a:b=c gives
            // key a and value b=c.
            if (c == T('=') || c == T(':')) {
                trimRightBlanks(key);
                updateMultilineState(endToken);
                step = 1;
            } else {
                key.push_back(c);
            }
            break;
        case 1: {
            const int st = vs.next(c);
            if (st == IniDataState::UnclosedQuote)
                RWINI_RAISE("Closing quatation of a string missing, line: %d.", m_lineNo);
            if (st == IniDataState::UnpairedBackslash)
                RWINI_RAISE("Unpaired backslash encountered, line: %d.", m_lineNo);
            // After a semicolon the state is Plain outside quotes and InQuote inside, so "a;b";c
            // yields the value "a;b" with its quotes and the comment c. A backslash before the
            // semicolon does not prevent the comment.
            if (c == T(';') && (st == IniDataState::Plain || st == IniDataState::PlainEscape)) {
                parseComment(is);
                done = true;
            } else {
                data.push_back(c);
            }
            break;
        }
        case 2:
            if (IniTraits<T>::isBlankSpace(c)) {
                vs.next(c);
                data.push_back(c);
                // Keeps lineStart at the first non-blank character, so an indented end marker is
                // found too.
                ++lineStart;
                break;
            }
            step = 3;
            [[fallthrough]];
        case 3:
            // A line opening with a quote cannot be the end marker, so it is read on as value
            // text.
            if (c == T('"')) {
                vs.next(c);
                data.push_back(c);
                step = 1;
            } else if (c == T(';')) {
                parseComment(is);
                done = true;
            } else {
                vs.next(c);
                data.push_back(c);
                // Compared once, when the line has as many characters as the marker; a mismatch
                // makes the rest of the line ordinary value text. On a match everything from the
                // last CR goes, so a, CR, b, CR and the marker leave a, CR, b.
                if (data.size() - lineStart >= endToken.size()) {
                    if (data.compare(lineStart, endToken.size(), endToken) == 0) {
                        const auto cr = data.rfind(T('\r'));
                        data.erase(cr == String::npos ? 0 : cr);
                        step = 4;
                    } else {
                        step = 1;
                    }
                }
            }
            break;
        default:
            if (c == T(';')) {
                parseComment(is);
                done = true;
            }
            break;
        }
    }

    // A line break ends a value without a multiline tag even inside quotes, so a string left open
    // there is caught here.
    if (step == 1 && vs.isInOpenString())
        RWINI_RAISE("Open string on line: %d. key: %s, data: %s.", m_lineNo, ansiStr(key).c_str(),
                    ansiStr(data).c_str());
    // The key starts with a non-blank character, so it can be empty only when the multiline tag
    // stood first, as in "<multiline>=x".
    if (key.empty())
        RWINI_RAISE("Failed to parse key from line: %d.", m_lineNo);
    m_lineNo += extraLines;
}

// The member definitions are in this source file, so both character types have to be instantiated
// here for other files to link.
template class IniFile<char>;
template class IniFile<wchar_t>;

} // namespace rwini
