#pragma once
// One-line text replies of the X-ray unit and the flat panel: an id word, an optional value word,
// then key<separator>value words, ended by a terminator.
#include <string>
#include <utility>
#include <vector>

namespace vexil::utils {

class TextMsg {
public:
    // The texts are not copied and must outlive the message.
    TextMsg(const char* terminators, const char* separators, const char* delimiters = " ");

    // 0; 4 no word; 5 the id holds a separator; 6 a word without separator (logged). end: index
    // after the terminator run (npos when nothing follows), unchanged without a terminator.
    int parse(const std::string& msg, unsigned long& end);
    int parse(const std::string& msg);

    int size() const { return static_cast<int>(m_items.size()); }
    // Throws std::out_of_range for a bad index.
    const std::string& getId(int i) const;
    int getIdx(const char* key) const;
    // 0; 1 bad index; 2 no such key; 11 exception.
    int getValue(int i, std::string& value) const;
    int getValue(const char* key, std::string& value) const;
    // 0; 1 bad index; 2 no such key; 3 empty; 7 not a number; 8 above / 9 below the int range;
    // 10 other parse failure; 11 exception. value gets defaultValue on 3 and above.
    int getValueInt(int i, int& value, int defaultValue) const;
    int getValueInt(const char* key, int& value, int defaultValue) const;
    std::string toStr() const;

    const char* terminators() const { return m_terminators; }
    const char* separators() const { return m_separators; }
    // Words are split at spaces whatever this says; every user sets " ".
    const char* delimiters() const { return m_delimiters; }

private:
    const char* m_terminators;
    const char* m_separators;
    const char* m_delimiters;
    std::vector<std::pair<std::string, std::string>> m_items;
};

// Read access that the X-ray unit's configuration parser takes.
class TextMsgGetter {
public:
    virtual std::pair<std::string, bool> getCmdString() const = 0;
    virtual std::pair<std::string, bool> getParamString(const std::string& key) const = 0;
    virtual std::pair<int, bool> getParamInt(const std::string& key) const = 0;

protected:
    ~TextMsgGetter() = default; // never deleted through the interface
};

class TextMsgWrapper : public TextMsgGetter {
public:
    // The message must outlive the wrapper.
    explicit TextMsgWrapper(const TextMsg* msg) : m_msg(msg) {}
    virtual ~TextMsgWrapper() = default;

    std::pair<std::string, bool> getCmdString() const override;
    std::pair<std::string, bool> getParamString(const std::string& key) const override;
    std::pair<int, bool> getParamInt(const std::string& key) const override;

private:
    const TextMsg* m_msg;
};

} // namespace vexil::utils
