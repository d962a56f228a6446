/*
 * Keeps a parsed ini document in memory as groups of items, lets callers query and edit it, and
 * writes it back with its comments and blank lines. Loading walks an IniFile iterator and replays
 * each item through setGroup, setItem and the add functions, so text from a file meets the
 * line-break checks those functions apply to program edits. Lookups go through keyOf, which
 * lower-cases names unless the object is case sensitive, while the first spelling is stored beside
 * the key for writing. Getters hand out references into the maps, or to a fallback when nothing is
 * found. Saving to a path runs the stream version on a temporary file and renames it over the
 * target only after the write succeeded.
 */
#include "rwini/iniText.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace rwini {

// Takes a plain int, so a value outside the enumeration is accepted too and yields "?". The
// results are string literals and need no freeing.
const char* toStr(int rc)
{
    switch (rc) {
    case Ok: return "OK";
    case Inserted: return "Inserted";
    case Updated: return "Updated";
    case Empty: return "Empty";
    case NotFound: return "Not found";
    case NoSuchGroup: return "No such group";
    case NoSuchKey: return "No such key";
    case NotNumeric: return "Not numeric";
    case SyntaxError: return "Syntax error";
    case ValueOverflow: return "Value overflow";
    case ValueUnderflow: return "Value underflow";
    case OpenString: return "Open string";
    case InvalidInput: return "Invalid input";
    case FileOpen: return "File open";
    default: return "?";
    }
}

namespace {

// True when either character occurs, not just the pair. The setters rely on this to keep a name,
// value or comment on a single line.
template <typename T>
bool hasCrLf(const std::basic_string<T>& s)
{
    return s.find_first_of(IniTraits<T>::getCrLf()) != std::basic_string<T>::npos;
}

// Unformatted output: a width or fill set on the stream has no effect, and embedded null
// characters are written like the rest.
template <typename T>
void put(std::basic_ostream<T>& os, const std::basic_string<T>& s)
{
    os.write(s.data(), static_cast<std::streamsize>(s.size()));
}

namespace fs = std::filesystem;

template <typename T>
bool isValidTag(const std::basic_string<T>& tag)
{
    // A tag is read back up to the first of these characters; anything else would make the
    // whole file unreadable.
    return !hasCrLf(tag) && tag.find_first_of(IniFile<T>::nameEndChars()) == std::basic_string<T>::npos;
}

// Whether value, written as the multi-line value of a key with this tag, reads back as exactly that
// value: no line of it may end the block early (an end marker, a comment), leave a quote open or
// otherwise start an item of its own. Checked with the reader itself, which turns every line break
// into a CR.
template <typename T>
bool readsBackAsMultiline(const std::basic_string<T>& tag, const std::basic_string<T>& value)
{
    using String = std::basic_string<T>;
    const String& endl = IniTraits<T>::getEndl();
    // The key is a stand-alone "k" because only the tag and the value are under test; the caller's
    // real key plays no part in the answer.
    String text(1, T('k'));
    String marker;
    IniFile<T>::iterator::getMultilineMarker(tag, false, marker);
    text += marker;
    text.push_back(T('='));
    String expected;
    for (T c : value) {
        const bool lineEnd = c == T('\r') || c == T('\n');
        if (lineEnd)
            text += endl;
        else
            text.push_back(c);
        // Each CR and each LF counts as a break of its own, so a CR LF pair would be tested as two
        // breaks. Callers therefore reduce such pairs first, as setDataMultiline does, or pass a
        // value without any breaks, as setData does.
        expected.push_back(lineEnd ? T('\r') : c);
    }
    text += endl;
    IniFile<T>::iterator::getMultilineMarker(tag, true, marker);
    text += marker;
    text += endl;

    std::basic_istringstream<T> is(text);
    try {
        IniFile<T> reader(&is);
        auto it = reader.begin();
        if (it == reader.end())
            return false;
        // The comparison has to come before the increment, because the iterator keeps its item in
        // a member that the next step overwrites.
        const bool same = it->type == TypeData && it->multilineTag && *it->multilineTag == tag &&
                          it->data == expected;
        ++it;
        // Anything after the first item means that part of the value escaped from the block, so
        // the iterator must now equal end().
        return same && it == reader.end();
    } catch (const std::exception&) {
        // The reader reports malformed text by throwing. Here that is simply a "no", and the
        // caller raises its own message.
        return false;
    }
}

// A name in the target's folder that no other writer of this process or another one picks.
std::string tempNameFor(const std::string& target)
{
    // Shared by all instances in the process and atomic, so two threads saving to the same target
    // get different numbers.
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // For target "a.ini", process 4711 and counter 0 this gives "a.ini.4711.0.tmp". Keeping
        // the target's path as prefix puts the file in the same folder, so the later rename stays
        // within one file system.
        std::string name = target + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) +
                           ".tmp";
        if (!fs::exists(name, ec) && !ec)
            return name;
    }
    // An empty result means that 100 candidates were taken or could not be checked; save then
    // gives up with FileOpen.
    return std::string();
}

} // namespace

// Defaults: no comment column, no blanks around the separator, and "=" as the separator.
template <typename T>
IniText<T>::IniText(CaseSensitivity cs) : IniText(cs, 0, false, false)
{
}

template <typename T>
IniText<T>::IniText(CaseSensitivity cs, int commentPos_, bool isLoose_, bool useColon_)
    : caseSensitive(cs == CaseSensitive), commentPos(commentPos_), isLoose(isLoose_), useColon(useColon_)
{
}

template <typename T>
IniText<T>::~IniText() = default;

// A function-level static outlives every caller, so getComment can return a reference to it when
// there is no comment to refer to.
template <typename T>
const typename IniText<T>::String& IniText<T>::emptyStr()
{
    static const String s;
    return s;
}

// The single place that decides how names compare. Code that inserts, finds or erases a named
// entry must pass the name through here, otherwise "Port" and "port" would become two entries in a
// case-insensitive object.
template <typename T>
typename IniText<T>::String IniText<T>::keyOf(const String& name) const
{
    return caseSensitive ? name : convLower(name);
}

template <typename T>
typename IniText<T>::GroupMap::iterator IniText<T>::mapFind(GroupMap& map, const String& key) const
{
    return map.find(keyOf(key));
}

template <typename T>
typename IniText<T>::GroupMap::const_iterator IniText<T>::mapFind(const GroupMap& map, const String& key) const
{
    return map.find(keyOf(key));
}

template <typename T>
typename IniText<T>::ItemMap::iterator IniText<T>::mapFind(ItemMap& map, const String& key) const
{
    return map.find(keyOf(key));
}

template <typename T>
typename IniText<T>::ItemMap::const_iterator IniText<T>::mapFind(const ItemMap& map, const String& key) const
{
    return map.find(keyOf(key));
}

// ---- Loading and saving ----

template <typename T>
Rc IniText<T>::load(IStream& is)
{
    // A stream that is already unusable is refused before the clear, so the present content
    // survives that failure.
    if (!is.good())
        return InvalidInput;
    // From here on the old content is gone. An exception from the reader or a setter leaves the
    // groups and items read up to that point.
    groups.clear();
    // Stays empty until the first header, so items above it go to the group with the empty name.
    String current;
    IniFile<T> reader(&is);
    for (auto it = reader.begin(); it != reader.end(); ++it) {
        const Item& item = *it;
        switch (item.type) {
        case TypeGroup:
            // A header seen twice updates the existing group: its comment is replaced, its items
            // stay and later ones are added to them.
            setGroup(*item.key, item.comment);
            // Copied, since the item belongs to the iterator and changes with the next increment.
            current = *item.key;
            break;
        case TypeData: {
            Rc rc = Ok;
            setItem(current, *item.key, item.multilineTag ? &*item.multilineTag : nullptr, item.data, item.comment,
                    rc);
            break;
        }
        case TypeComment:
            addCommentLine(current, item.comment);
            break;
        case TypeBlank:
            addBlankLine(current);
            break;
        default:
            break;
        }
    }
    // A read error ends the walk like the end of the input would; do not report it as success.
    return is.bad() ? InvalidInput : Ok;
}

// Failing to open the file returns before the stream version runs, so the groups in memory are
// untouched in that case.
template <typename T>
Rc IniText<T>::load(const std::string& path)
{
    // Only regular files: a device or pipe could feed the parser forever.
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (fs::exists(st) && !fs::is_regular_file(st))
        return FileOpen;
    std::basic_ifstream<T> is(path, std::ios::in | std::ios::binary);
    // A path that does not exist passes the type check above and is reported here.
    if (!is.is_open())
        return FileOpen;
    return load(is);
}

template <typename T>
Rc IniText<T>::save(OStream& os) const
{
    if (!os.good())
        return FileOpen;
    bool first = true;
    for (const auto& g : groups) {
        const Group& group = g.second;
        // The stored name is set only in case-insensitive objects, where the map key is
        // lower-cased; otherwise the key itself is the original spelling.
        const String& name = group.name ? *group.name : *g.first;
        // Without its header, an unnamed group after another one would be read back as part
        // of that group.
        if (!first && name.empty() && group.comment.empty()) {
            // Only this case needs the header spelled out, because printGroup writes nothing when
            // name and comment are both empty. For the first group that silence is right: its
            // items simply start the file.
            String header;
            header.push_back(T('['));
            header.push_back(T(']'));
            put(os, header + Traits::getEndl());
        } else {
            printGroup(os, name, group.comment);
        }
        first = false;
        for (const auto& i : group.items) {
            const Item& item = i.second;
            switch (item.type) {
            case TypeComment:
                printCommentLine(os, item.comment);
                break;
            case TypeBlank:
                put(os, Traits::getEndl());
                break;
            case TypeData:
                printData(os, item.key ? *item.key : *i.first, item.multilineTag ? &*item.multilineTag : nullptr,
                          item.data, item.comment);
                break;
            default:
                RWINI_RAISE("Unexpected itemtype: %d.", item.type);
            }
        }
    }
    // Pushes buffered text out before the state is tested, so a write error that shows only on
    // flushing still turns into FileOpen.
    os.flush();
    return os.good() ? Ok : FileOpen;
}

template <typename T>
Rc IniText<T>::save(const std::string& path) const
{
    std::error_code ec;
    std::string target = path;
    // Replace what a link points to, not the link.
    if (fs::is_symlink(target, ec)) {
        const fs::path resolved = fs::canonical(target, ec);
        if (!ec)
            target = resolved.string();
    }
    // Taken once, before anything is written: it decides between refusing, writing in place and
    // renaming, and later supplies the permissions.
    const fs::file_status targetStatus = fs::status(target, ec);
    if (fs::is_directory(targetStatus))
        return FileOpen;
    if (fs::exists(targetStatus) && !fs::is_regular_file(targetStatus)) {
        // A device or pipe is written in place; renaming over it would replace the node.
        std::basic_ofstream<T> os(target, std::ios::out | std::ios::binary | std::ios::trunc);
        if (!os.is_open())
            return FileOpen;
        Rc rc = save(os);
        os.close();
        return rc == Ok && !os.fail() ? Ok : FileOpen;
    }
    const std::string tmp = tempNameFor(target);
    if (tmp.empty())
        return FileOpen;

    Rc rc = FileOpen;
    {
        std::basic_ofstream<T> os(tmp, std::ios::out | std::ios::binary | std::ios::trunc);
        if (!os.is_open())
            return FileOpen;
        // The stream version raises on an unexpected item type. The temporary file is removed
        // before the exception travels on, and the target has not been touched.
        try {
            rc = save(os);
        } catch (...) {
            os.close();
            fs::remove(tmp, ec);
            throw;
        }
        // Closing flushes the last buffer and can fail, for instance on a full disk, so the state
        // is checked again before the file may replace the target.
        os.close();
        if (os.fail())
            rc = FileOpen;
    }
    if (rc == Ok) {
        // An existing file keeps its permissions.
        if (fs::exists(targetStatus))
            fs::permissions(tmp, targetStatus.permissions(), fs::perm_options::replace, ec);
        // On POSIX systems the rename replaces the target in one step: a reader sees either the
        // old file or the complete new one.
        fs::rename(tmp, target, ec);
        if (ec)
            rc = FileOpen;
    }
    if (rc != Ok)
        fs::remove(tmp, ec);
    return rc;
}

// ---- Groups ----

template <typename T>
Rc IniText<T>::setGroup(const String& name, const String& comment)
{
    const String key = keyOf(name);
    // A line break would end the header and inject whatever follows as lines of their own.
    if (!Traits::isValidGroupKey(key) || hasCrLf(key))
        RWINI_RAISE("Illegal group key: %s.", ansiStr(key).c_str());
    if (hasCrLf(comment))
        RWINI_RAISE("Invalid comment: CR/LF found.");
    auto r = groups.insert(key, Group());
    Group& g = r.first->second;
    g.comment = comment;
    if (!r.second)
        return Updated;
    if (!caseSensitive)
        g.name = name;
    return Inserted;
}

template <typename T>
bool IniText<T>::isGroup(const String& name) const
{
    return mapFind(groups, name) != groups.end();
}

template <typename T>
void IniText<T>::remGroup(const String& name)
{
    groups.erase(keyOf(name));
}

// Returns -1 for an unknown group, which differs from 0 for an empty one. Comment lines and blank
// lines are stored as items and are counted too.
template <typename T>
int IniText<T>::getItemCount(const String& group) const
{
    auto g = mapFind(groups, group);
    return g == groups.end() ? -1 : static_cast<int>(g->second.items.size());
}

// Finds or creates. A name that setGroup rejects raises here as well, so adding an item can fail
// because of its group name.
template <typename T>
typename IniText<T>::Group& IniText<T>::groupFor(const String& name)
{
    auto g = mapFind(groups, name);
    if (g == groups.end()) {
        // The second lookup is needed because setGroup returns only a status code, not the group.
        setGroup(name, Traits::nonStr());
        g = mapFind(groups, name);
    }
    return g->second;
}

// ---- Items ----

template <typename T>
typename IniText<T>::Item& IniText<T>::setItem(const String& group, const String& key, const String* tag,
                                               const String& value, const String& comment, Rc& result)
{
    // Everything is checked before anything changes; no key, tag or comment may break a line.
    if (!tag && hasCrLf(value))
        RWINI_RAISE("Invalid data value: CR/LF found.");
    if (hasCrLf(key))
        RWINI_RAISE("Invalid data key: CR/LF found.");
    if (!Traits::isNonStr(comment) && hasCrLf(comment))
        RWINI_RAISE("Invalid comment: CR/LF found.");
    if (tag && !isValidTag(*tag))
        RWINI_RAISE("Invalid multiline tag: %s.", ansiStr(*tag).c_str());

    Group& g = groupFor(group);
    auto r = g.items.insert(keyOf(key), Item());
    Item& item = r.first->second;
    item.type = TypeData;
    // The marker is recognised by its address, not its content, so a copy of it would be stored as
    // ordinary text.
    if (!Traits::isNonStr(value))
        item.data.clear();
    if (!Traits::isNonStr(comment))
        item.comment = comment;
    if (tag) {
        item.multilineTag = *tag;
        if (!Traits::isNonStr(value))
            ensureOnlyCr(value, item.data);
    } else if (!Traits::isNonStr(value)) {
        item.data = value;
    }
    if (r.second) {
        // Set on insertion only: writing "Port" and later "PORT" updates one entry under "port",
        // which is still saved as "Port".
        if (!caseSensitive)
            item.key = key;
        result = Inserted;
    } else {
        result = Updated;
    }
    return item;
}

template <typename T>
Rc IniText<T>::setData(const String& group, const String& key, const String& value, const String& comment)
{
    // An item that has a tag keeps it and is written as a block.
    Rc found = Ok;
    // The cast selects the const overload, whose fallback is a static item. The other overload
    // would clear m_noItem, to which an earlier failed lookup may have handed out a reference.
    const Item& old = static_cast<const IniText&>(*this).getItem(group, key, found);
    // A value with a line break skips this test because setItem, called without a tag, raises for
    // it anyway. New multi-line text therefore has to come through setDataMultiline.
    if (found == Ok && old.multilineTag && !Traits::isNonStr(value) && !hasCrLf(value) &&
        !readsBackAsMultiline(*old.multilineTag, value))
        RWINI_RAISE("Invalid data value: a line would not read back as part of the multi-line value.");
    Rc rc = Ok;
    setItem(group, key, nullptr, value, comment, rc);
    return rc;
}

template <typename T>
Rc IniText<T>::setDataMultiline(const String& group, const String& key, const String& tag, const String& value,
                                const String& comment)
{
    // Refused like a line break in a single-line value: a line that ends the block or starts an item
    // of its own when read back could inject keys and groups into the file.
    if (isValidTag(tag) && !Traits::isNonStr(value)) {
        String normalised;
        ensureOnlyCr(value, normalised);
        if (!readsBackAsMultiline(tag, normalised))
            RWINI_RAISE("Invalid data value: a line would not read back as part of the multi-line value.");
    }
    Rc rc = Ok;
    setItem(group, key, &tag, value, comment, rc);
    return rc;
}

// Blank lines live among the items under a generated key, so they are saved at their place in the
// item map. The group is created if needed.
template <typename T>
void IniText<T>::addBlankLine(const String& group)
{
    Group& g = groupFor(group);
    String key;
    Traits::makeUniqueNonDataKey(key);
    auto r = g.items.insert(key, Item());
    if (!r.second)
        RWINI_RAISE("Failed to add blank (not unique): %s.", ansiStr(group).c_str());
    r.first->second.type = TypeBlank;
}

template <typename T>
void IniText<T>::addCommentLine(const String& group, const String& comment)
{
    // Checked before groupFor, so a refused comment does not leave a new, empty group behind.
    if (hasCrLf(comment))
        RWINI_RAISE("Invalid comment: CR/LF found.");
    Group& g = groupFor(group);
    String key;
    Traits::makeUniqueNonDataKey(key);
    auto r = g.items.insert(key, Item());
    if (!r.second)
        RWINI_RAISE("Failed to add comment (not unique): %s: %s.", ansiStr(group).c_str(), ansiStr(comment).c_str());
    r.first->second.type = TypeComment;
    r.first->second.comment = comment;
}

// An unknown group is ignored without an error.
template <typename T>
void IniText<T>::remItem(const String& group, const String& key)
{
    auto g = mapFind(groups, group);
    if (g != groups.end())
        g->second.items.erase(keyOf(key));
}

template <typename T>
bool IniText<T>::isItem(const String& group, const String& key) const
{
    auto g = mapFind(groups, group);
    return g != groups.end() && mapFind(g->second.items, key) != g->second.items.end();
}

// On failure the reference is to m_noItem, one object shared by all failed lookups of this
// instance and cleared by each of them. Check the result before using the item: changes made to
// the fallback never reach the document.
template <typename T>
typename IniText<T>::Item& IniText<T>::getItem(const String& group, const String& key, Rc& result)
{
    auto g = mapFind(groups, group);
    if (g == groups.end()) {
        result = NoSuchGroup;
        m_noItem.clear();
        return m_noItem;
    }
    auto i = mapFind(g->second.items, key);
    if (i == g->second.items.end()) {
        result = NoSuchKey;
        m_noItem.clear();
        return m_noItem;
    }
    result = Ok;
    return i->second;
}

template <typename T>
const typename IniText<T>::Item& IniText<T>::getItem(const String& group, const String& key, Rc& result) const
{
    // Static and const, so const lookups share no state that changes.
    static const Item none;
    auto g = mapFind(groups, group);
    if (g == groups.end()) {
        result = NoSuchGroup;
        return none;
    }
    auto i = mapFind(g->second.items, key);
    if (i == g->second.items.end()) {
        result = NoSuchKey;
        return none;
    }
    result = Ok;
    return i->second;
}

// ---- Reading ----

template <typename T>
const typename IniText<T>::String& IniText<T>::getData(const String& group, const String& key) const
{
    auto g = mapFind(groups, group);
    if (g == groups.end())
        RWINI_RAISE("Cannot find group: %s/%s.", ansiStr(group).c_str(), ansiStr(key).c_str());
    auto i = mapFind(g->second.items, key);
    if (i == g->second.items.end())
        RWINI_RAISE("Cannot find key: %s/%s.", ansiStr(group).c_str(), ansiStr(key).c_str());
    return i->second.data;
}

template <typename T>
typename IniText<T>::String& IniText<T>::getData(const String& group, const String& key)
{
    // This local is the fallback only for the call below. Both failure codes raise before the
    // return, so a reference to it never leaves the function.
    String def;
    Rc rc = Ok;
    String& v = getData(group, key, def, rc);
    if (rc == NoSuchGroup)
        RWINI_RAISE("Cannot find group: %s/%s.", ansiStr(group).c_str(), ansiStr(key).c_str());
    if (rc != Ok)
        RWINI_RAISE("Cannot find key: %s/%s.", ansiStr(group).c_str(), ansiStr(key).c_str());
    return v;
}

// The result may be a reference to the default passed in, so that object has to live as long as
// the reference is used. A temporary would be gone at the end of the full expression.
template <typename T>
const typename IniText<T>::String& IniText<T>::getData(const String& group, const String& key,
                                                       const String& def) const
{
    Rc rc = Ok;
    return getData(group, key, def, rc);
}

template <typename T>
const typename IniText<T>::String& IniText<T>::getData(const String& group, const String& key, const String& def,
                                                       Rc& result) const
{
    Rc rc = Ok;
    const Item& item = getItem(group, key, rc);
    if (rc != Ok) {
        // Missing group and missing key are merged into NotFound here. The non-const overload
        // below passes NoSuchGroup or NoSuchKey through, and the raising getData depends on that
        // to choose its message.
        result = NotFound;
        return def;
    }
    result = Ok;
    return item.data;
}

template <typename T>
typename IniText<T>::String& IniText<T>::getData(const String& group, const String& key, String& def,
                                                 Rc& result)
{
    Item& item = getItem(group, key, result);
    return result == Ok ? item.data : def;
}

template <typename T>
typename IniText<T>::String& IniText<T>::getData(const String& group, const String& key, String& def)
{
    Rc rc = Ok;
    return getData(group, key, def, rc);
}

// An empty key asks for the comment on the group's header instead of an item's comment.
template <typename T>
const typename IniText<T>::String& IniText<T>::getComment(const String& group, const String& key,
                                                          Rc& result) const
{
    auto g = mapFind(groups, group);
    if (g == groups.end()) {
        result = NoSuchGroup;
        return emptyStr();
    }
    if (key.empty()) {
        result = Ok;
        return g->second.comment;
    }
    auto i = mapFind(g->second.items, key);
    if (i == g->second.items.end()) {
        result = NoSuchKey;
        return emptyStr();
    }
    result = Ok;
    return i->second.comment;
}

template <typename T>
const typename IniText<T>::String& IniText<T>::getComment(const String& group, const String& key) const
{
    Rc rc = Ok;
    const String& c = getComment(group, key, rc);
    if (rc == NoSuchGroup)
        RWINI_RAISE("Cannot find group: %s/%s.", ansiStr(group).c_str(), ansiStr(key).c_str());
    if (rc != Ok)
        RWINI_RAISE("Cannot find key: %s/%s.", ansiStr(group).c_str(), ansiStr(key).c_str());
    return c;
}

// Turns line breaks into the single CR that items hold in memory and printData expands again. Text
// without a CR LF pair is copied as it is. Example: "a", CR LF, "b", LF, "c" becomes "a", CR, "b",
// CR, "c".
template <typename T>
void IniText<T>::ensureOnlyCr(const String& src, String& tgt)
{
    if (&src == &tgt)
        RWINI_RAISE("src == tgt not supported by this function.");
    tgt.clear();
    std::size_t i = src.find(Traits::getCrLf());
    if (i == String::npos) {
        tgt = src;
        return;
    }
    tgt.append(src, 0, i);
    const std::size_t n = src.size();
    // From the first CR LF on, every run of CR* LF? or LF CR* LF? is one break.
    while (i < n) {
        // The index stands on a break character at the top of each round, so one CR is written and
        // the rest of that break is skipped. The loop always advances by at least one character.
        tgt.push_back(T('\r'));
        ++i;
        while (i < n && src[i] == T('\r'))
            ++i;
        if (i < n && src[i] == T('\n'))
            ++i;
        const std::size_t j = src.find_first_of(Traits::getCrLf(), i);
        if (j == String::npos) {
            tgt.append(src, i, String::npos);
            break;
        }
        tgt.append(src, i, j - i);
        i = j;
    }
}

// ---- Writing ----

template <typename T>
void IniText<T>::printGroup(OStream& os, const String& name, const String& comment) const
{
    if (name.empty() && comment.empty())
        return;
    String line;
    line.reserve(name.size() + 2);
    line.push_back(T('['));
    line += name;
    line.push_back(T(']'));
    put(os, line);
    printComment(os, T(']'), static_cast<std::int64_t>(line.size()), comment);
    put(os, Traits::getEndl());
}

// Builds the whole entry in one string, which also supplies the width for the comment column.
// Quotes and escapes are written exactly as stored, so a value that needs them must already
// contain them.
template <typename T>
void IniText<T>::printData(OStream& os, const String& key, const String* tag, const String& value,
                           const String& comment) const
{
    String line = key;
    String marker;
    if (tag) {
        line.push_back(T(' '));
        IniFile<T>::iterator::getMultilineMarker(*tag, false, marker);
        line += marker;
    }
    if (isLoose)
        line.push_back(T(' '));
    line.push_back(useColon ? T(':') : T('='));
    if (isLoose)
        line.push_back(T(' '));
    for (T c : value) {
        if (c == T('\r'))
            line += Traits::getEndl();
        else
            line.push_back(c);
    }
    if (tag) {
        line += Traits::getEndl();
        IniFile<T>::iterator::getMultilineMarker(*tag, true, marker);
        line += marker;
    }
    put(os, line);
    // For an empty value the separator stands in for the last character, since back() must not be
    // called on an empty string.
    printComment(os, value.empty() ? T('=') : value.back(), static_cast<std::int64_t>(line.size()), comment);
    put(os, Traits::getEndl());
}

// Pads up to the comment column, or separates by one blank once the text has reached it. With
// commentPos 20, "key=val" has width 7 and gets 13 blanks before the semicolon; with commentPos 0
// it gets one, unless the previous character is already a blank.
template <typename T>
void IniText<T>::printComment(OStream& os, T prev, std::int64_t width, const String& comment) const
{
    if (comment.empty())
        return;
    String out;
    if (width < commentPos)
        out.assign(static_cast<std::size_t>(commentPos - width), T(' '));
    else if (!Traits::isBlankSpace(prev))
        out.push_back(T(' '));
    out.push_back(T(';'));
    // Adds a blank after the semicolon only if the comment does not bring its own, so "x" and " x"
    // are both written as "; x".
    if (comment[0] != T(' '))
        out.push_back(T(' '));
    out += comment;
    put(os, out);
}

template <typename T>
void IniText<T>::printCommentLine(OStream& os, const String& comment) const
{
    const auto p = comment.find_first_not_of(Traits::getBlankSpaces());
    String out;
    // The semicolon is added only when the first non-blank character is not one already: "note"
    // becomes ";note", "  ; note" stays as it is, and an empty comment becomes a lone ";".
    if (p == String::npos || comment[p] != T(';'))
        out.push_back(T(';'));
    out += comment;
    out += Traits::getEndl();
    put(os, out);
}

// The member functions are defined in this source file, so a further character type needs its own
// instantiation here to link.
template class IniText<char>;
template class IniText<wchar_t>;

} // namespace rwini
