#pragma once
// Lower half of the data-ini reader: character traits, the error routine, the item record, the
// quote/escape state machine over values and the line parser that turns a stream into items.
// Built for char and wchar_t (explicitly instantiated in iniFile.cpp).
#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace rwini {

// Formats printf-style, appends "(file:line)" and throws std::runtime_error; at most 997 characters.
[[noreturn]] void raiseEx(const char* fmt, const char* file, int line, ...)
    __attribute__((format(printf, 1, 4)));

namespace detail {
// Part of a path after its last '/'.
const char* baseName(const char* path);
} // namespace detail

template <typename T>
struct IniTraits {
    using String = std::basic_string<T>;

    static const String& getBlankSpaces();
    static const String& getWhiteSpaces();
    static const String& getCrLf();
    static const String& getEndl();
    static const String& getNonDataKeyPrefix();

    // False when the name holds one of [ ] ; \ " = ,
    static bool isValidGroupKey(const String& name);
    static bool isBlankSpace(T c);
    static bool isWhiteSpace(T c);

    // "[[<n>" from one process-wide counter per character type.
    static void makeUniqueNonDataKey(String& key);

    // Passed as a value or comment, this very object means "leave it unchanged".
    static const String& nonStr();
    static bool isNonStr(const String& s) { return &s == &nonStr(); }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

// ---- Character-type routines ----

std::size_t strLen(const char* s);
std::size_t strLen(const wchar_t* s);
double strToDouble(const char* s, char** end);
double strToDouble(const wchar_t* s, wchar_t** end);
long strToLong(const char* s, char** end, int base);
long strToLong(const wchar_t* s, wchar_t** end, int base);

void convLower(std::string& s);
void convLower(std::wstring& s);
std::string convLower(const std::string& s);
std::wstring convLower(const std::wstring& s);

// Resizes target to the source length and copies character by character: narrow to wide takes
// each byte as 0..255, wide to narrow keeps the low 8 bits.
void convStrTo(const char* src, std::string& target);
void convStrTo(const char* src, std::wstring& target);
void convStrTo(const wchar_t* src, std::string& target);
void convStrTo(const wchar_t* src, std::wstring& target);

template <typename T>
std::basic_string<T> convStr(const char* src)
{
    std::basic_string<T> out;
    convStrTo(src, out);
    return out;
}

// Narrow text for error messages: characters above 255 become "\uXXXX" (or "\UXXXXXXXX").
std::string ansiStr(const std::string& s);
std::string ansiStr(const char* s);
std::string ansiStr(const std::wstring& s);
std::string ansiStr(const wchar_t* s);

// ---- Items ----

enum ItemType {
    TypeNone = 0,
    TypeGroup = 1,
    TypeData = 2,
    TypeComment = 3,
    TypeBlank = 4,
};

template <typename T>
struct ItemT {
    using String = std::basic_string<T>;

    int type = TypeNone;
    std::optional<String> key;
    std::optional<String> multilineTag;
    String data;
    String comment;

    void clear()
    {
        type = TypeNone;
        key.reset();
        multilineTag.reset();
        data.clear();
        comment.clear();
    }
    bool operator==(const ItemT& o) const
    {
        return type == o.type && data == o.data && comment == o.comment && key == o.key &&
               multilineTag == o.multilineTag;
    }
    bool operator!=(const ItemT& o) const { return !(*this == o); }
};

// ---- Quote and escape state over value text ----

struct IniDataState {
    enum State {
        Start = 0,
        Plain = 1,
        PlainEscape = 2,
        QuoteOpen = 3,
        InQuote = 4,
        QuoteEscape = 5,
        QuoteClose = 6,
        Comma = 7,
        EndOfText = 8,
        UnclosedQuote = 9,
        UnpairedBackslash = 10,
    };

    int state = Start;
    int backslashCount = 0;

    int next(char c) { return step(static_cast<unsigned char>(c)); }
    int next(wchar_t c) { return step(static_cast<long>(c)); }

    bool isInOpenString() const { return state == QuoteOpen || state == InQuote || state == QuoteEscape; }

private:
    int step(long c);
};

// ---- Line parser ----

template <typename T>
class IniFile {
public:
    using String = std::basic_string<T>;
    using IStream = std::basic_istream<T>;
    using OStream = std::basic_ostream<T>;
    using Item = ItemT<T>;

    class iterator {
    public:
        iterator() = default;
        explicit iterator(const IniFile* reader) : m_reader(reader) {}
        iterator(const iterator&) = default;
        iterator& operator=(const iterator&) = default;
        // Deliberately not virtual (copied by value everywhere).
        ~iterator() = default;

        const Item& operator*() const { return m_item; }
        const Item* operator->() const { return &m_item; }
        // Line numbers are not compared.
        bool operator==(const iterator& o) const { return m_reader == o.m_reader && m_item == o.m_item; }
        bool operator!=(const iterator& o) const { return !(*this == o); }

        iterator& operator++();
        iterator operator++(int);

        void assign(const iterator& o) { *this = o; }
        void init(const IniFile* reader)
        {
            m_reader = reader;
            m_item.clear();
            m_lineNo = 0;
        }
        int lineNo() const { return m_lineNo; }

        static void getMultilineMarker(const String& tag, bool end, String& target);
        static void getMultilineMarker(const String& tag, bool end, OStream& os);

    protected:
        virtual void parseHeader(IStream& is);
        virtual void parseData(IStream& is);
        virtual void parseComment(IStream& is);
        virtual void updateMultilineState(String& endToken);
        virtual void cleanupLineEnd(IStream& is, T c);

        const IniFile* m_reader = nullptr;
        Item m_item;
        int m_lineNo = 0;

    private:
        void becomeEnd();
    };

    IniFile() = default;
    explicit IniFile(IStream* is) : inStrm(is) {}
    void assign(IStream* is) { inStrm = is; }

    iterator begin() const;
    iterator end() const { return iterator(this); }

    // "<multiline" and the characters that end a tag name.
    static const String& tagStart();
    static const String& nameEndChars();

    IStream* inStrm = nullptr;
};

extern template struct IniTraits<char>;
extern template struct IniTraits<wchar_t>;
extern template class IniFile<char>;
extern template class IniFile<wchar_t>;

} // namespace rwini

#define RWINI_RAISE(fmt, ...) ::rwini::raiseEx(fmt, ::rwini::detail::baseName(__FILE__), __LINE__, ##__VA_ARGS__)
