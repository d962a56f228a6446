/*
 * Breaks one reply line into an ordered list of key and value pairs and answers lookups by
 * position or by key. parse() fills the list, with the id word and its optional value as item 0;
 * the getters then read it without changing it. Lookups by key go through getIdx() and on to the
 * getters by index, so both share the same result codes. TextMsgWrapper sits on top and reduces
 * those codes to a found or not found flag.
 */
#include "utils/textMsg.h"

#include "core/LogFile.h"
#include "utils/strings.h"

#include <cstring>
#include <exception>
#include <stdexcept>

namespace vexil::utils {

namespace {
const char* orEmpty(const char* s) { return s ? s : ""; }

// Must be called from a catch handler's path with the caught object, or null for an unknown type;
// the fixed 11 lets a getter log and return in one statement.
int reportException(const std::exception* e)
{
    if (e)
        VLOG(LS_ERR, "Exception: %s.", e->what());
    else
        VLOG(LS_ERR, "Exception.");
    return 11;
}
} // namespace

TextMsg::TextMsg(const char* terminators, const char* separators, const char* delimiters)
    : m_terminators(orEmpty(terminators)), m_separators(orEmpty(separators)), m_delimiters(orEmpty(delimiters))
{
}

int TextMsg::parse(const std::string& msg)
{
    unsigned long end = 0;
    return parse(msg, end);
}

// With terminators "\r\n" and separators "=", the text "ID 5 kV=70\r\nNEXT" is cut at index 10,
// end becomes 12, and the items are (ID, 5) and (kV, 70). On code 5 or 6 the items stored so far
// remain, so the result has to be checked before the items are used.
int TextMsg::parse(const std::string& msg, unsigned long& end)
{
    // A failed parse must not leave the previous reply's items behind.
    m_items.clear();
    std::string body = msg;
    // An empty terminator set means that the whole text is the body.
    const size_t term = *m_terminators ? msg.find_first_of(m_terminators) : std::string::npos;
    if (term != std::string::npos) {
        body.resize(term);
        end = msg.find_first_not_of(m_terminators, term);
    }

    std::vector<std::string> words;
    splitline(body, " ", words);
    if (words.empty())
        return 4;
    m_items.emplace_back(words[0], std::string());
    if (words[0].find_first_of(m_separators) != std::string::npos)
        return 5;

    // A second word without separator is the id's value; one with a separator is already the first
    // pair, so the loop starts there.
    size_t first = 1;
    if (words.size() > 1 && words[1].find_first_of(m_separators) == std::string::npos) {
        m_items[0].second = words[1];
        first = 2;
    }
    for (size_t i = first; i < words.size(); ++i) {
        const std::string& w = words[i];
        const size_t sep = w.find_first_of(m_separators);
        if (sep == std::string::npos) {
            VLOG(LS_ERR, "Failed to parse token: %s. msg: %s.", w.c_str(), body.c_str());
            return 6;
        }
        // The split is at the first separator: "a=b=c" gives key a with value "b=c", and "a="
        // gives an empty value.
        m_items.emplace_back(w.substr(0, sep), w.substr(sep + 1));
    }
    return 0;
}

const std::string& TextMsg::getId(int i) const
{
    if (i < 0)
        throw std::out_of_range("TextMsg::getId");
    return m_items.at(static_cast<size_t>(i)).first;
}

// The comparison is exact, including case. For duplicate keys the first one wins, and item 0 takes
// part, so the id word can be looked up too.
int TextMsg::getIdx(const char* key) const
{
    if (!key)
        return -1;
    for (size_t i = 0; i < m_items.size(); ++i)
        if (m_items[i].first == key)
            return static_cast<int>(i);
    return -1;
}

int TextMsg::getValue(int i, std::string& value) const
{
    // operator[] below does not check its index, so this test has to come first; value stays
    // untouched here.
    if (i < 0 || i >= size())
        return 1;
    try {
        value = m_items[static_cast<size_t>(i)].second;
        return 0;
    } catch (const std::exception& e) {
        value.clear();
        return reportException(&e);
    } catch (...) {
        value.clear();
        return reportException(nullptr);
    }
}

int TextMsg::getValue(const char* key, std::string& value) const
{
    const int i = getIdx(key);
    return i < 0 ? 2 : getValue(i, value);
}

int TextMsg::getValueInt(int i, int& value, int defaultValue) const
{
    if (i < 0 || i >= size())
        return 1;
    try {
        int v = 0;
        // No end pointer is passed, so trailing text goes unnoticed: "70kV" gives 70.
        switch (str2int(m_items[static_cast<size_t>(i)].second.c_str(), v, nullptr, 10)) {
        case S2N_SUCCESS: value = v; return 0;
        case S2N_EMPTY: value = defaultValue; return 3;
        case S2N_OVERFLOW: value = defaultValue; return 8;
        case S2N_UNDERFLOW: value = defaultValue; return 9;
        case S2N_INCONVERTIBLE: value = defaultValue; return 7;
        }
        value = defaultValue;
        return 10;
    } catch (const std::exception& e) {
        value = defaultValue;
        return reportException(&e);
    } catch (...) {
        value = defaultValue;
        return reportException(nullptr);
    }
}

int TextMsg::getValueInt(const char* key, int& value, int defaultValue) const
{
    const int i = getIdx(key);
    return i < 0 ? 2 : getValueInt(i, value, defaultValue);
}

// Items are joined by spaces and the separators are not put back: (ID, 5), (kV, 70) prints as "ID
// 5 kV 70".
std::string TextMsg::toStr() const
{
    std::string out;
    for (size_t i = 0; i < m_items.size(); ++i) {
        const auto& item = m_items[i];
        if (i)
            out += ' ';
        out += item.first;
        if (!item.second.empty()) {
            out += ' ';
            out += item.second;
        }
    }
    return out;
}

std::pair<std::string, bool> TextMsgWrapper::getCmdString() const
{
    // The size test must precede getId(0), which throws on an empty message.
    if (m_msg && m_msg->size() > 0 && !m_msg->getId(0).empty())
        return {m_msg->getId(0), true};
    return {std::string(), false};
}

std::pair<std::string, bool> TextMsgWrapper::getParamString(const std::string& key) const
{
    std::string v;
    if (m_msg && m_msg->getValue(key.c_str(), v) == 0)
        return {v, true};
    return {std::string(), false};
}

std::pair<int, bool> TextMsgWrapper::getParamInt(const std::string& key) const
{
    int v = 0;
    if (m_msg && m_msg->getValueInt(key.c_str(), v, 0) == 0)
        return {v, true};
    return {0, false};
}

} // namespace vexil::utils
