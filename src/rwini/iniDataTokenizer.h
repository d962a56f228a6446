#pragma once
// Splits a stored data-ini value into its comma-separated elements; commas inside double-quoted
// strings do not split. Built for char and wchar_t (instantiated in iniDataTokenizer.cpp).
#include <cstddef>
#include <string>

#include "rwini/iniFile.h"
#include "rwini/iniText.h"

namespace rwini {

template <typename C>
class IniDataTokenizer {
public:
    using String = std::basic_string<C>;
    static constexpr std::size_t npos = IniTraits<C>::npos;

    // Without text: next() raises, getTokenCopy() gives -1.
    IniDataTokenizer() = default;
    // The text must outlive the tokenizer.
    explicit IniDataTokenizer(const String& text, std::size_t pos = 0, std::size_t len = npos)
    {
        assign(text, pos, len);
    }

    // text[pos, pos + len) (len npos: to the end); raises when that runs past the text.
    void assign(const String& text, std::size_t pos = 0, std::size_t len = npos);
    // Raw characters, for tokenizers over a part of another tokenizer's text.
    void assign(const C* str, std::size_t len);

    // Moves to the next element; raises on an open quote, an unpaired backslash or an element
    // without a visible character before a comma.
    IniDataTokenizer& next();

    // 0 with the element's characters; -1 without text, -2 before the first element, -3 at the end.
    int getTokenCopy(String& out) const;

    bool isEnd() const { return m_pos == npos && m_posEnd == npos; }
    bool hasText() const { return m_str != nullptr; }
    const C* str() const { return m_str; }
    std::size_t strLen() const { return m_strLen; }
    std::size_t pos() const { return m_pos; }
    std::size_t posEnd() const { return m_posEnd; }

private:
    void becomeEnd() { m_pos = m_posEnd = npos; }

    const C* m_str = nullptr;
    std::size_t m_strLen = 0;
    std::size_t m_pos = 0;
    std::size_t m_posEnd = 0;
};

// Tokenizer over the inside of a quoted element: Ok for "...", OpenString when the closing
// quote is missing, NotFound (-2) when the element is not quoted, Empty for no element or
// blanks only, SyntaxError for an empty string ("").
template <typename C>
Rc makeStringTokenizer(const IniDataTokenizer<C>& element, IniDataTokenizer<C>& inner);

// First (last) offset in text[pos, pos + len) of a character not in the NUL-terminated set, or
// npos. findFirstNotOf also stops at a NUL and takes len npos as unlimited; findLastNotOf needs
// len > pos. Null pointers raise.
template <typename C>
std::size_t findFirstNotOf(const C* text, const C* set, std::size_t pos, std::size_t len);
template <typename C>
std::size_t findLastNotOf(const C* text, const C* set, std::size_t pos, std::size_t len);

extern template class IniDataTokenizer<char>;
extern template class IniDataTokenizer<wchar_t>;

} // namespace rwini
