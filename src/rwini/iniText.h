#pragma once
// Ordered, comment-keeping data-ini document: groups, items, comment and blank lines stay in file
// order, so lines a caller did not touch are written back in place. Values are raw text here;
// rwini::IniTyped adds typed access. Built for char and wchar_t (instantiated in iniText.cpp).
#include <cstddef>
#include <cstdint>
#include <istream>
#include <list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "rwini/iniFile.h"

namespace rwini {

enum Rc : int {
    Ok = 0,
    Inserted = 1,
    Updated = 2,
    Empty = -1,
    NotFound = -2,
    NoSuchGroup = -3,
    NoSuchKey = -4,
    NotNumeric = -5,
    SyntaxError = -6,
    ValueOverflow = -7,
    ValueUnderflow = -8,
    OpenString = -11,
    InvalidInput = -12,
    FileOpen = -13,
};

// "?" for values outside the table.
const char* toStr(int rc);

enum CaseSensitivity {
    CaseSensitive = 0,
    CaseInsensitive = 1,
};

// Map that iterates in insertion order; positions stay valid until their own entry is erased.
template <typename K, typename V>
class OrderedMap {
public:
    struct list_value_t {
        const K* first; // the key object held by the index
        V second;
    };
    using list_t = std::list<list_value_t>;
    using iterator = typename list_t::iterator;
    using const_iterator = typename list_t::const_iterator;

    OrderedMap() = default;
    OrderedMap(const OrderedMap& o)
    {
        for (const list_value_t& e : o.entries)
            insert(*e.first, e.second);
    }
    OrderedMap& operator=(const OrderedMap& o)
    {
        if (this != &o) {
            OrderedMap tmp(o);
            swap(tmp);
        }
        return *this;
    }
    // Moving a list and a map keeps their nodes, so the key pointers stay valid.
    OrderedMap(OrderedMap&&) = default;
    OrderedMap& operator=(OrderedMap&&) = default;

    void swap(OrderedMap& o) noexcept
    {
        entries.swap(o.entries);
        index.swap(o.index);
    }

    // Appends a copy of value unless the key is present; the bool tells whether it did.
    std::pair<iterator, bool> insert(const K& key, const V& value)
    {
        auto found = index.find(key);
        if (found != index.end())
            return {found->second, false};
        auto it = entries.insert(entries.end(), list_value_t{nullptr, value});
        try {
            auto r = index.emplace(key, it);
            it->first = &r.first->first;
        } catch (...) {
            entries.erase(it);
            throw;
        }
        return {it, true};
    }

    iterator find(const K& key)
    {
        auto f = index.find(key);
        return f == index.end() ? entries.end() : f->second;
    }
    const_iterator find(const K& key) const
    {
        auto f = index.find(key);
        return f == index.end() ? entries.cend() : const_iterator(f->second);
    }
    void erase(const K& key)
    {
        auto f = index.find(key);
        if (f == index.end())
            return;
        entries.erase(f->second);
        index.erase(f);
    }
    void clear()
    {
        index.clear();
        entries.clear();
    }
    std::size_t size() const { return index.size(); }
    bool empty() const { return index.empty(); }

    iterator begin() { return entries.begin(); }
    iterator end() { return entries.end(); }
    const_iterator begin() const { return entries.begin(); }
    const_iterator end() const { return entries.end(); }

private:
    list_t entries;
    std::map<K, iterator> index;
};

template <typename T>
struct ItemGroupT {
    using String = std::basic_string<T>;

    std::optional<String> name; // first spelling, case-insensitive documents only
    String comment;
    OrderedMap<String, ItemT<T>> items;
};

template <typename T>
class IniText {
public:
    using String = std::basic_string<T>;
    using IStream = std::basic_istream<T>;
    using OStream = std::basic_ostream<T>;
    using Item = ItemT<T>;
    using Group = ItemGroupT<T>;
    using GroupMap = OrderedMap<String, Group>;
    using ItemMap = OrderedMap<String, Item>;
    using Traits = IniTraits<T>;

    explicit IniText(CaseSensitivity cs);
    IniText(CaseSensitivity cs, int commentPos, bool isLoose, bool useColon);
    IniText(const IniText&) = default;
    IniText& operator=(const IniText&) = default;
    virtual ~IniText();

    void setCommentPos(int pos) { commentPos = pos; }
    int getCommentPos() const { return commentPos; }
    void setIsLoose(bool loose) { isLoose = loose; }
    bool getIsLoose() const { return isLoose; }
    void setUseColon(bool colon) { useColon = colon; }
    bool getUseColon() const { return useColon; }

    // Replaces the content. InvalidInput for a stream not in a good state (document unchanged)
    // or one that failed while reading; raises on syntax errors, keeping what was read before.
    Rc load(IStream& is);
    // FileOpen when the file cannot be opened.
    Rc load(const std::string& path);
    // FileOpen when the stream is or turns bad.
    Rc save(OStream& os) const;
    // Writes a temporary file beside the target and renames it over the target, so a failed
    // write leaves the old file intact (FileOpen).
    Rc save(const std::string& path) const;

    Rc setGroup(const String& name, const String& comment);
    bool isGroup(const String& name) const;
    void remGroup(const String& name);
    std::size_t getGroupCount() const { return groups.size(); }
    // Comment and blank lines count; -1 for a missing group.
    int getItemCount(const String& group) const;

    virtual Item& setItem(const String& group, const String& key, const String* tag, const String& value,
                          const String& comment, Rc& result);
    Rc setData(const String& group, const String& key, const String& value,
               const String& comment = Traits::nonStr());
    Rc setDataMultiline(const String& group, const String& key, const String& tag, const String& value,
                        const String& comment = Traits::nonStr());
    void addBlankLine(const String& group);
    void addCommentLine(const String& group, const String& comment);
    void remItem(const String& group, const String& key);
    bool isItem(const String& group, const String& key) const;

    // A missing group or key gives NoSuchGroup/NoSuchKey and an empty item that is not stored.
    virtual Item& getItem(const String& group, const String& key, Rc& result);
    virtual const Item& getItem(const String& group, const String& key, Rc& result) const;

    // Raise when the group or key is missing.
    const String& getData(const String& group, const String& key) const;
    String& getData(const String& group, const String& key);
    // Return def itself when the group or key is missing (result NotFound).
    const String& getData(const String& group, const String& key, const String& def) const;
    const String& getData(const String& group, const String& key, const String& def, Rc& result) const;
    // Result NoSuchGroup/NoSuchKey when def is returned.
    String& getData(const String& group, const String& key, String& def, Rc& result);
    String& getData(const String& group, const String& key, String& def);

    // An empty key means the group's comment.
    const String& getComment(const String& group, const String& key, Rc& result) const;
    const String& getComment(const String& group, const String& key) const;

    // The unchanged-value marker of IniTraits, for callers of this class.
    static const String& nonStr() { return Traits::nonStr(); }

    // Turns the line breaks of a multi-line value into single CRs.
    static void ensureOnlyCr(const String& src, String& tgt);

protected:
    typename GroupMap::iterator mapFind(GroupMap& map, const String& key) const;
    typename GroupMap::const_iterator mapFind(const GroupMap& map, const String& key) const;
    typename ItemMap::iterator mapFind(ItemMap& map, const String& key) const;
    typename ItemMap::const_iterator mapFind(const ItemMap& map, const String& key) const;

    virtual void printGroup(OStream& os, const String& name, const String& comment) const;
    virtual void printData(OStream& os, const String& key, const String* tag, const String& value,
                           const String& comment) const;
    virtual void printCommentLine(OStream& os, const String& comment) const;
    virtual void printComment(OStream& os, T prev, std::int64_t width, const String& comment) const;

    static const String& emptyStr();

    GroupMap groups;
    bool caseSensitive;
    int commentPos;
    bool isLoose;
    bool useColon;

private:
    String keyOf(const String& name) const;
    Group& groupFor(const String& name);

    Item m_noItem; // handed out by the non-const getItem for a missing item
};

extern template class IniText<char>;
extern template class IniText<wchar_t>;

} // namespace rwini
