/*
 * Walks a text it does not own as a half-open window, m_pos to m_posEnd, over the current element.
 * next() feeds characters to an IniDataState and ends the window at a comma outside quotes;
 * getTokenCopy() copies the window out. makeStringTokenizer() then sets a second tokenizer on the
 * inside of a quoted element, pointing into the same text, which must outlive both.
 */
#include "rwini/iniDataTokenizer.h"

namespace rwini {

// Compares len with what is left after pos, as pos + len could wrap around. For "abc" and pos 1,
// len 2 passes and len 3 raises.
template <typename C>
void IniDataTokenizer<C>::assign(const String& text, std::size_t pos, std::size_t len)
{
    if (pos > text.size() || (len != npos && len > text.size() - pos))
        RWINI_RAISE("Invalid input substring to tokenize.");
    assign(text.data() + pos, len == npos ? text.size() - pos : len);
}

// A null pointer forces length 0. Both positions at 0 mean "before the first element", which
// getTokenCopy() answers with -2.
template <typename C>
void IniDataTokenizer<C>::assign(const C* str, std::size_t len)
{
    m_str = str;
    m_strLen = str ? len : 0;
    m_pos = 0;
    m_posEnd = 0;
}

// For a,"b,c" the windows are [0,1) and [2,7), since the second comma is read inside the quotes;
// the third call finds m_posEnd at the text's length and becomes the end. Calling once more
// raises, so test isEnd() first.
template <typename C>
IniDataTokenizer<C>& IniDataTokenizer<C>::next()
{
    if (isEnd())
        RWINI_RAISE("Cannot proceed end-tokenizer.");
    if (!m_str)
        RWINI_RAISE("Cannot proceed uninitialized tokenizer.");
    if (m_pos > m_strLen || m_pos > m_posEnd)
        RWINI_RAISE("Invalid tokenizer: m_pos: %lu, m_posEnd: %lu, m_strLen: %lu.", static_cast<unsigned long>(m_pos),
                    static_cast<unsigned long>(m_posEnd), static_cast<unsigned long>(m_strLen));
    if (m_strLen == 0 || m_posEnd >= m_strLen) {
        becomeEnd();
        return *this;
    }
    if (m_posEnd != 0)
        ++m_posEnd; // over the comma
    m_pos = m_posEnd;

    IniDataState st;
    std::size_t i = m_pos;
    std::size_t end = m_strLen;
    for (; i < m_strLen; ++i) {
        const int s = st.next(m_str[i]);
        if (s == IniDataState::Comma) {
            end = i;
            break;
        }
        // A NUL ends the element and is part of it.
        if (s == IniDataState::EndOfText) {
            end = i + 1;
            break;
        }
        if (s == IniDataState::UnclosedQuote || s == IniDataState::UnpairedBackslash)
            break;
    }
    // Checked after the loop, because a string still open shows only when the text runs out.
    if (st.isInOpenString() || st.state == IniDataState::UnclosedQuote)
        RWINI_RAISE("Closing quatation of a string missing in: %s.", ansiStr(String(m_str, m_strLen)).c_str());
    if (st.state == IniDataState::UnpairedBackslash)
        RWINI_RAISE("Unpaired backslash encountered in: %s.", ansiStr(String(m_str, m_strLen)).c_str());
    m_posEnd = end;

    // Nothing visible is an error before a comma, as in "1, ,2", but simply the end after the last
    // one, so "1," has one element.
    for (std::size_t k = m_pos; k < m_posEnd; ++k) {
        if (!IniTraits<C>::isWhiteSpace(m_str[k]))
            return *this;
    }
    if (st.state == IniDataState::Comma)
        RWINI_RAISE("No visible chars before comma.");
    becomeEnd();
    return *this;
}

template <typename C>
int IniDataTokenizer<C>::getTokenCopy(String& out) const
{
    out.clear();
    if (!m_str)
        return -1;
    if (m_pos == 0 && m_posEnd == 0)
        return -2;
    if (m_posEnd > m_strLen)
        return -3;
    out.assign(m_str + m_pos, m_posEnd - m_pos);
    return 0;
}

// The check that posEnd exceeds pos also secures len above 0, which findLastNotOf demands. The
// Empty and SyntaxError returns leave inner untouched.
template <typename C>
Rc makeStringTokenizer(const IniDataTokenizer<C>& element, IniDataTokenizer<C>& inner)
{
    if (!element.hasText() || element.isEnd() || element.posEnd() > element.strLen() ||
        element.posEnd() <= element.pos())
        return Empty;
    const C* s = element.str() + element.pos();
    const std::size_t len = element.posEnd() - element.pos();
    const C* blanks = IniTraits<C>::getBlankSpaces().c_str();
    const std::size_t p = findFirstNotOf(s, blanks, 0, len);
    if (p == IniTraits<C>::npos)
        return Empty;
    if (p + 1 < len && s[p + 1] == C('"'))
        return SyntaxError;
    const std::size_t q = findLastNotOf(s, blanks, 0, len);
    Rc rc;
    if (s[p] != C('"'))
        rc = NotFound;
    else if (q == p || s[q] != C('"'))
        rc = OpenString;
    else
        rc = Ok;
    // For "ab" with its quotes, p = 0 and q = 3 give two characters from offset 1. inner is set
    // for NotFound and OpenString too, but its bounds fit a quoted text only with Ok.
    inner.assign(s + p + 1, q > p ? q - p - 1 : 0);
    return rc;
}

template <typename C>
std::size_t findFirstNotOf(const C* text, const C* set, std::size_t pos, std::size_t len)
{
    if (!text || !set)
        RWINI_RAISE("Null string given.");
    const std::size_t setLen = strLen(set);
    // npos is tested first because pos + npos would wrap; such a text must end in a NUL.
    for (std::size_t i = pos; len == IniTraits<C>::npos || i < pos + len; ++i) {
        if (text[i] == C(0))
            break;
        if (std::char_traits<C>::find(set, setLen, text[i]) == nullptr)
            return i;
    }
    return IniTraits<C>::npos;
}

template <typename C>
std::size_t findLastNotOf(const C* text, const C* set, std::size_t pos, std::size_t len)
{
    if (!text || !set)
        RWINI_RAISE("Null string given.");
    if (len <= pos || len == IniTraits<C>::npos || pos == IniTraits<C>::npos)
        RWINI_RAISE("Invalid pos: %d / len: %d.", static_cast<int>(pos), static_cast<int>(len));
    const std::size_t setLen = strLen(set);
    // i runs one ahead of the tested character, so the unsigned index never has to drop below 0.
    for (std::size_t i = pos + len; i > pos; --i) {
        if (std::char_traits<C>::find(set, setLen, text[i - 1]) == nullptr)
            return i - 1;
    }
    return IniTraits<C>::npos;
}

// The template bodies live here, so another character type needs its own lines here or it will not
// link.
template class IniDataTokenizer<char>;
template class IniDataTokenizer<wchar_t>;
template Rc makeStringTokenizer(const IniDataTokenizer<char>&, IniDataTokenizer<char>&);
template Rc makeStringTokenizer(const IniDataTokenizer<wchar_t>&, IniDataTokenizer<wchar_t>&);
template std::size_t findFirstNotOf(const char*, const char*, std::size_t, std::size_t);
template std::size_t findFirstNotOf(const wchar_t*, const wchar_t*, std::size_t, std::size_t);
template std::size_t findLastNotOf(const char*, const char*, std::size_t, std::size_t);
template std::size_t findLastNotOf(const wchar_t*, const wchar_t*, std::size_t, std::size_t);

} // namespace rwini
