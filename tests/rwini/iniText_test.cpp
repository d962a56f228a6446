/*
 * Tests the INI document that is loaded from text, queried and changed by group and key, and
 * written back. Small helpers pass strings through streams and turn an exception into its message.
 * Many tests change or load a document and compare the complete saved text, so that a lost
 * comment, a moved item or a half-done change shows up. Others work on disk, where a failed save
 * must leave the old file as it was, and on the OrderedMap class.
 */
#include "rwini/iniText.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/FileSizeLimit.h"
#include "support/TempDir.h"

namespace {

using rwini::IniText;
using Doc = IniText<char>;
namespace fs = std::filesystem;

rwini::Rc loadStr(Doc& d, const std::string& text)
{
    std::istringstream is(text);
    return d.load(is);
}

std::string saveStr(const Doc& d)
{
    std::ostringstream os;
    EXPECT_EQ(d.save(os), rwini::Ok);
    return os.str();
}

// The document is taken by value, and the default argument is built anew on each call, so calls do
// not influence each other.
std::string cycle(const std::string& text, Doc d = Doc(rwini::CaseSensitive))
{
    EXPECT_EQ(loadStr(d, text), rwini::Ok);
    return saveStr(d);
}

// Gives the message of the std::runtime_error that f raises, or a marker text that begins like no
// expected message. Other exception types pass through.
std::string raised(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no error>";
}

bool startsWith(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

TEST(IniText, RoundTripsKeepLinesAndComments)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // Saving normalizes the text: \r\n becomes \n, ':' becomes '=', text between the closing
    // bracket and the ';' is dropped, and a comment without a leading blank gets one. For ";;x"
    // the parser takes ";x" as the comment, and the writer adds no second ';' to it.
    const Case cases[] = {
        {"[a] ;c", "[a] ; c\n"},
        {"k=v ;c", "k=v ; c\n"},
        {"k=v;c", "k=v ; c\n"},
        {"[a]x;  c\r\nk: v\r\n", "[a] ;  c\nk= v\n"},
        {";one\n\n  \n  ;two\r\n;;x\n", ";one\n\n\n  ;two\n;x\n"},
        {"k <multiline,t>=a\n  b\n </multiline,t> x ;c\n", "k <multiline,t>=a\n  b\n</multiline,t> ; c\n"},
        {"[]\n[] ;c\n", "[] ; c\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string once = cycle(c.in);
        EXPECT_EQ(once, c.out);
        // The first save may change the layout; a second one must find nothing left to change.
        EXPECT_EQ(cycle(once), once);
    }

    Doc d(rwini::CaseSensitive);
    ASSERT_EQ(loadStr(d, "k=v ;c\nkey = value\n"), rwini::Ok);
    // The blank before the ';' and the one after '=' both belong to the value. The loose style
    // adds a blank on either side of '=', so " value" comes out with two.
    EXPECT_EQ(d.getData("", "k"), "v ");
    EXPECT_EQ(d.getComment("", "k"), "c");
    EXPECT_EQ(d.getData("", "key"), " value");
    d.setIsLoose(true);
    EXPECT_EQ(saveStr(d), "k = v ; c\nkey =  value\n");
}

TEST(IniText, RepeatedGroupsAndKeysMerge)
{
    Doc d(rwini::CaseSensitive);
    // The second [a] adds to the first. x keeps its first place but takes the later value and
    // comment, so it is written before z although x=4 is read after z=3.
    ASSERT_EQ(loadStr(d, "[a];1\nx=1;c1\n[b]\ny=2\n[a];2\nz=3\nx=4;c4\n"), rwini::Ok);
    EXPECT_EQ(d.getGroupCount(), 2u);
    EXPECT_EQ(saveStr(d), "[a] ; 2\nx=4 ; c4\nz=3\n[b]\ny=2\n");
}

TEST(IniText, MultilineValues)
{
    Doc d(rwini::CaseSensitive);
    // The missing group is created, \r\n is stored as \r, and saving writes the stored break as
    // \n.
    EXPECT_EQ(d.setDataMultiline("g", "k", "", "a\r\nb", ""), rwini::Inserted);
    EXPECT_EQ(d.getData("g", "k"), "a\rb");
    EXPECT_EQ(saveStr(d), "[g]\nk <multiline>=a\nb\n</multiline>\n");

    EXPECT_EQ(d.setDataMultiline("g", "k", "x", "a\r\nb", "c"), rwini::Updated);
    EXPECT_EQ(saveStr(d), "[g]\nk <multiline,x>=a\nb\n</multiline,x> ; c\n");

    // A later single-line update keeps the tag.
    EXPECT_EQ(d.setData("g", "k", "v"), rwini::Updated);
    EXPECT_EQ(saveStr(d), "[g]\nk <multiline,x>=v\n</multiline,x> ; c\n");

    Doc back(rwini::CaseSensitive);
    ASSERT_EQ(loadStr(back, saveStr(d)), rwini::Ok);
    rwini::Rc rc;
    const auto& item = back.getItem("g", "k", rc);
    ASSERT_EQ(rc, rwini::Ok);
    EXPECT_EQ(item.data, "v");
    EXPECT_EQ(*item.multilineTag, "x");
}

// A multi-line value is written line by line: a line that would end the block or start an item of its
// own when read back is refused like a line break in a single-line value, before anything changes.
TEST(IniText, MultilineValuesCannotInjectLines)
{
    // Each value would end too early when read back: by an end marker at the start of a line, even
    // if indented or followed by text, or by a ';' outside quotes. The last one leaves a quote
    // open, which would draw the end marker into the string.
    const struct {
        const char* tag;
        const char* value;
    } refused[] = {
        {"", "first line\r</multiline>\r[calibration]\rgain=999"},
        {"", "first line\n</multiline>\ngain=999"},
        {"x", "a\r</multiline,x>\r[g2]"},
        {"", "a\r   </multiline> trailing\rk2=1"},
        {"", "a\r; a comment line\rgain=999"},
        {"", "a;\rgain=999"},
        {"", "a\rlonger than the marker; then\rgain=999"},
        {"", "a\r  x;y\rgain=999"},
        {"", "an \"open quote"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.value)));
        Doc d(rwini::CaseSensitive);
        d.setData("study", "id", "7");
        const std::string before = saveStr(d);
        EXPECT_TRUE(startsWith(raised([&] { d.setDataMultiline("study", "note", c.tag, c.value, ""); }),
                               "Invalid data value: "));
        EXPECT_EQ(saveStr(d), before);
    }

    // What reads back as part of the value is kept, through a file and back.
    const char* const kept[] = {
        "a\r\nb", "</multiline", "x </multiline>", "\"a\r</multiline>\"", "a\r\r", "", "unix\nlines",
        "  indented\r  \"x;y\"", "a \"b;c\"\rd"};
    for (const char* value : kept) {
        SCOPED_TRACE(::testing::PrintToString(std::string(value)));
        Doc d(rwini::CaseSensitive);
        ASSERT_EQ(d.setDataMultiline("g", "note", "", value, ""), rwini::Inserted);
        Doc back(rwini::CaseSensitive);
        ASSERT_EQ(loadStr(back, saveStr(d)), rwini::Ok);
        EXPECT_EQ(back.getGroupCount(), 1u);
        EXPECT_EQ(back.getItemCount("g"), 1);
        // ensureOnlyCr keeps a lone \n when the text has no \r\n, while loading returns such a
        // break as \r. The loop closes that gap: "unix\nlines" is expected as "unix\rlines".
        std::string expected;
        Doc::ensureOnlyCr(value, expected);
        for (char& ch : expected)
            ch = ch == '\n' ? '\r' : ch;
        EXPECT_EQ(back.getData("g", "note"), expected);
    }

    // A single-line update of a block keeps writing a block: the same rule holds.
    Doc d(rwini::CaseSensitive);
    ASSERT_EQ(d.setDataMultiline("g", "note", "t", "a\rb", ""), rwini::Inserted);
    EXPECT_TRUE(startsWith(raised([&] { d.setData("g", "note", "v ; w=1"); }), "Invalid data value: "));
    EXPECT_EQ(d.getData("g", "note"), "a\rb");
    EXPECT_EQ(d.setData("g", "note", "v"), rwini::Updated);
}

TEST(IniText, EnsureOnlyCr)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // Text without a \r\n pair is copied as it stands, and so is what precedes the first pair. In
    // "x\ny\r\nb\r\r\nc" the \n after x stays, the pair after y becomes \r, and \r\r\n turns into
    // one \r.
    const Case cases[] = {
        {"a\nb", "a\nb"},             {"a\rb\nc", "a\rb\nc"},      {"a\r\nb\n\nc", "a\rb\rc"},
        {"a\r\n\r\nb", "a\r\rb"},      {"x\ny\r\nb\r\r\nc", "x\ny\rb\rc"}, {"a\r\nb\n\r\nc\r\n\nd", "a\rb\rc\r\rd"},
        {"a\r\n", "a\r"},
    };
    for (const Case& c : cases) {
        std::string out = "junk";
        Doc::ensureOnlyCr(c.in, out);
        EXPECT_EQ(out, c.out) << ::testing::PrintToString(std::string(c.in));
    }
    std::string same = "a";
    EXPECT_TRUE(startsWith(raised([&] { Doc::ensureOnlyCr(same, same); }), "src == tgt not supported"));
}

TEST(IniText, RefusesTextThatWouldBreakLines)
{
    struct Case {
        std::function<void(Doc&)> op;
        const char* msg;
    };
    // A line break in a key, value, tag, comment or group name would start a new line in the saved
    // text: the key "k\n[x]" would open a group x.
    const Case cases[] = {
        {[](Doc& d) { d.setData("g", "k", "a\nb"); }, "Invalid data value: CR/LF found."},
        {[](Doc& d) { d.setData("g", "k", "a\rb"); }, "Invalid data value: CR/LF found."},
        {[](Doc& d) { d.setData("g", "k\n[x]", "v"); }, "Invalid data key: CR/LF found."},
        {[](Doc& d) { d.setData("g", "k", "v", "c\n[x]"); }, "Invalid comment: CR/LF found."},
        {[](Doc& d) { d.setDataMultiline("g", "k", "", "a\nb", "c\r"); }, "Invalid comment: CR/LF found."},
        {[](Doc& d) { d.setDataMultiline("g", "k", "t\n", "a", ""); }, "Invalid multiline tag: t\n."},
        {[](Doc& d) { d.setDataMultiline("g", "k", "a;b", "a", ""); }, "Invalid multiline tag: a;b."},
        {[](Doc& d) { d.addCommentLine("g", "c\nk=v"); }, "Invalid comment: CR/LF found."},
        {[](Doc& d) { d.setGroup("h", "c\n[x]"); }, "Invalid comment: CR/LF found."},
        {[](Doc& d) { d.setGroup("a=b", ""); }, "Illegal group key: a=b."},
        {[](Doc& d) { d.setGroup("a\nk", ""); }, "Illegal group key: a\nk."},
        {[](Doc& d) { d.setData("x,y", "k", "v"); }, "Illegal group key: x,y."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        Doc d(rwini::CaseSensitive);
        ASSERT_EQ(d.setData("g", "old", "1"), rwini::Inserted);
        // Some operations name a group that does not exist yet, so the comparison also catches a
        // group created before the text was refused.
        const std::string before = saveStr(d);
        EXPECT_TRUE(startsWith(raised([&] { c.op(d); }), c.msg));
        EXPECT_EQ(saveStr(d), before) << "nothing changes";
    }

    // Keys are otherwise not checked; one holding '=' does not come back as the same key.
    Doc d(rwini::CaseSensitive);
    // The line is written as "a=b=v" and split at its first separator, so the key comes back as
    // "a" with the data "b=v".
    EXPECT_EQ(d.setData("g", "a=b", "v"), rwini::Inserted);
    Doc back(rwini::CaseSensitive);
    ASSERT_EQ(loadStr(back, saveStr(d)), rwini::Ok);
    EXPECT_FALSE(back.isItem("g", "a=b"));
    EXPECT_EQ(back.getData("g", "a"), "b=v");
}

TEST(IniText, LoadErrorsKeepWhatWasRead)
{
    Doc d(rwini::CaseSensitive);
    const std::string msg = raised([&] { loadStr(d, "[g]\nk=1\n[a;b]\nz=2\n"); });
    EXPECT_TRUE(startsWith(msg, "Line 3: Invalid groupname: a;b.")) << msg;
    EXPECT_EQ(d.getData("g", "k"), "1");
    EXPECT_FALSE(d.isItem("g", "z"));

    EXPECT_TRUE(startsWith(raised([&] { loadStr(d, "k <multiline,ab=1"); }),
                           "Parse error on line: 1, invalid key/tag: "));
    EXPECT_TRUE(startsWith(raised([&] { loadStr(d, "<multiline>=1"); }), "Failed to parse key from line: 1."));
}

TEST(IniText, StreamsAndFiles)
{
    vexil::test::TempDir tmp;
    Doc d(rwini::CaseSensitive);
    ASSERT_EQ(loadStr(d, "k=1\n"), rwini::Ok);

    // A stream not in a good state is refused and the content kept.
    std::istringstream failed("x=2\n");
    failed.setstate(std::ios::failbit);
    EXPECT_EQ(d.load(failed), rwini::InvalidInput);
    std::istringstream atEof("");
    // Reading past the end sets eofbit and failbit, so this stream is refused. The unread empty
    // stream further down is still in a good state and loads as an empty document.
    atEof.get();
    EXPECT_EQ(d.load(atEof), rwini::InvalidInput);
    EXPECT_EQ(d.getData("", "k"), "1");

    EXPECT_EQ(d.load(tmp.file("missing.ini")), rwini::FileOpen);
    EXPECT_EQ(d.load(tmp.path().string()), rwini::FileOpen);
    const std::string fifo = tmp.file("pipe");
    // Opening a pipe for reading normally blocks until a writer opens it, so a load that did not
    // refuse it would hang here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(d.load(fifo), rwini::FileOpen) << "only regular files are read";
    // Removed so that the final count of directory entries covers just a.ini and link.ini.
    fs::remove(fifo);
    EXPECT_EQ(d.save(tmp.file("no/such/dir.ini")), rwini::FileOpen);
    EXPECT_EQ(d.save(tmp.path().string()), rwini::FileOpen);
    EXPECT_EQ(d.getData("", "k"), "1");

    std::ostringstream bad;
    bad.setstate(std::ios::badbit);
    EXPECT_EQ(d.save(bad), rwini::FileOpen);

    const std::string path = tmp.file("a.ini");
    vexil::test::writeFile(path, "[g]\r\nk=old\r\n");
    // The saved file must carry over this mode, owner read and write plus group read, from the
    // file it replaces.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(d.load(path), rwini::Ok);
    d.setData("g", "k", "new");
    EXPECT_EQ(d.save(path), rwini::Ok);
    // The item k=1 held before the load is gone, because a load that succeeds replaces the
    // content.
    EXPECT_EQ(vexil::test::readFile(path), "[g]\nk=new\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // A save through a link replaces the file it points to.
    const std::string link = tmp.file("link.ini");
    fs::create_symlink(path, link);
    d.setData("g", "k", "linked");
    EXPECT_EQ(d.save(link), rwini::Ok);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(vexil::test::readFile(path), "[g]\nk=linked\n");

    Doc empty(rwini::CaseSensitive);
    std::istringstream nothing("");
    EXPECT_EQ(empty.load(nothing), rwini::Ok);
    EXPECT_EQ(empty.getGroupCount(), 0u);

    size_t entries = 0;
    for (auto it = fs::directory_iterator(tmp.path()); it != fs::directory_iterator(); ++it)
        ++entries;
    EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
}

// A full disk is simulated with a file-size limit: the write fails, the old file stays.
TEST(IniText, FailedWriteKeepsOldFile)
{
    vexil::test::TempDir tmp;
    const std::string path = tmp.file("data.ini");
    vexil::test::writeFile(path, "[g]\nk=old\n");

    Doc d(rwini::CaseSensitive);
    // A line takes at least 26 bytes, as for key0 with its '=', 20 v and the line break, so the
    // text exceeds 52000 bytes and cannot fit into 4096.
    for (int i = 0; i < 2000; ++i)
        d.setData("g", "key" + std::to_string(i), std::string(20, 'v'));

    rwini::Rc rc = rwini::Ok;
    {
        // The limit object has a scope of its own, so that it is destroyed before the file is read
        // back.
        vexil::test::FileSizeLimit limit(4096);
        rc = d.save(path);
    }

    EXPECT_EQ(rc, rwini::FileOpen);
    EXPECT_EQ(vexil::test::readFile(path), "[g]\nk=old\n");
    size_t entries = 0;
    for (auto it = fs::directory_iterator(tmp.path()); it != fs::directory_iterator(); ++it)
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(IniText, CaseRules)
{
    Doc ci(rwini::CaseInsensitive);
    EXPECT_EQ(ci.setGroup("A b", "c"), rwini::Inserted);
    EXPECT_TRUE(ci.isGroup("A B"));
    EXPECT_TRUE(ci.isGroup("a b"));
    // The first spelling of a name is kept for writing. An update under another spelling changes
    // the comment, here to an empty one, but not the name.
    EXPECT_EQ(ci.setGroup("a B", ""), rwini::Updated);
    EXPECT_EQ(ci.setData("G", "Key", "1"), rwini::Inserted);
    EXPECT_EQ(ci.setData("g", "KEY", "2", "c"), rwini::Updated);
    EXPECT_EQ(ci.getData("G", "kEy"), "2");
    EXPECT_EQ(saveStr(ci), "[A b]\n[G]\nKey=2 ; c\n");
    ci.remItem("G", "Key");
    EXPECT_FALSE(ci.isItem("g", "key"));
    // Removing the last item leaves the group in place, so the count is 0 and not the -1 of a
    // missing group.
    EXPECT_EQ(ci.getItemCount("g"), 0);

    Doc loaded(rwini::CaseInsensitive);
    ASSERT_EQ(loadStr(loaded, "[Grp]\nAbc=1\n[GRP]\nABC=2\n"), rwini::Ok);
    EXPECT_EQ(saveStr(loaded), "[Grp]\nAbc=2\n");

    Doc cs(rwini::CaseSensitive);
    cs.setGroup("A b", "");
    EXPECT_TRUE(cs.isGroup("A b"));
    EXPECT_FALSE(cs.isGroup("a b"));
    cs.remGroup("A b");
    EXPECT_EQ(cs.getGroupCount(), 0u);
}

TEST(IniText, LookupsAndCounts)
{
    Doc d(rwini::CaseSensitive);
    ASSERT_EQ(loadStr(d, "[g] ;gc\na=1\n;note\n\nb=2 ;bc\n"), rwini::Ok);
    // Comment and blank lines count as items: a, the note, the blank line and b.
    EXPECT_EQ(d.getItemCount("g"), 4);
    EXPECT_EQ(d.getItemCount("none"), -1);

    const Doc& cd = d;
    const std::string def = "def";
    rwini::Rc rc = rwini::Ok;
    // The const overload reports NotFound for a missing group and a missing key alike and returns
    // the caller's default itself, as the addresses show. The default must therefore outlive the
    // returned reference.
    EXPECT_EQ(&cd.getData("none", "a", def, rc), &def);
    EXPECT_EQ(rc, rwini::NotFound);
    EXPECT_EQ(&cd.getData("g", "none", def, rc), &def);
    EXPECT_EQ(rc, rwini::NotFound);
    EXPECT_EQ(cd.getData("g", "a", def, rc), "1");
    EXPECT_EQ(rc, rwini::Ok);

    std::string mdef = "m";
    EXPECT_EQ(&d.getData("g", "none", mdef, rc), &mdef);
    EXPECT_EQ(rc, rwini::NoSuchKey);
    // With a non-const default the call returns a reference into the document when the key exists,
    // so the assignment changes the stored value.
    d.getData("g", "b", mdef, rc) = "3";
    EXPECT_EQ(d.getData("g", "b"), "3");

    // An empty key asks for the comment of the group itself.
    EXPECT_EQ(d.getComment("g", ""), "gc");
    EXPECT_EQ(d.getComment("g", "b"), "bc");
    EXPECT_EQ(d.getComment("g", "none", rc), "");
    EXPECT_EQ(rc, rwini::NoSuchKey);
    EXPECT_EQ(d.getComment("none", "b", rc), "");
    EXPECT_EQ(rc, rwini::NoSuchGroup);

    d.getItem("none", "a", rc);
    EXPECT_EQ(rc, rwini::NoSuchGroup);
    // For a missing key getItem returns an item outside the document, so writing to it creates no
    // entry.
    d.getItem("g", "none", rc).data = "scratch";
    EXPECT_EQ(rc, rwini::NoSuchKey);
    EXPECT_FALSE(d.isItem("g", "none"));

    EXPECT_TRUE(startsWith(raised([&] { cd.getData("x", "a"); }), "Cannot find group: x/a."));
    EXPECT_TRUE(startsWith(raised([&] { d.getData("g", "x"); }), "Cannot find key: g/x."));
    EXPECT_TRUE(startsWith(raised([&] { cd.getComment("g", "x"); }), "Cannot find key: g/x."));

    EXPECT_STREQ(rwini::toStr(rwini::NotFound), "Not found");
    EXPECT_STREQ(rwini::toStr(-9), "?");
}

TEST(IniText, CommentAndBlankLinesOwnKeys)
{
    Doc d(rwini::CaseSensitive);
    d.setData("g", "k", "v", "");
    d.addCommentLine("g", "hello");
    d.addBlankLine("g");
    d.addCommentLine("new", ";already");
    EXPECT_EQ(saveStr(d), "[g]\nk=v\n;hello\n\n[new]\n;already\n");

    // A data key that looks like the next generated key makes the add fail.
    std::string next;
    // Generated keys carry a running number, so after "[[7" the next one is "[[8". A data item
    // takes that key first, and addBlankLine then draws the same one and must raise instead of
    // overwriting the item.
    rwini::IniTraits<char>::makeUniqueNonDataKey(next);
    const unsigned long long n = std::stoull(next.substr(2)) + 1;
    d.setData("g", "[[" + std::to_string(n), "x");
    EXPECT_TRUE(startsWith(raised([&] { d.addBlankLine("g"); }), "Failed to add blank (not unique): g."));
}

TEST(IniText, WriterSettings)
{
    // Comments start at offset 12: "[g]" is followed by 9 blanks. "long_key_here:value" has 19
    // characters and is already past that column, so a single blank separates its comment.
    Doc d(rwini::CaseSensitive, 12, false, true);
    d.setGroup("g", "gc");
    d.setData("g", "k", "v", "c");
    d.setData("g", "long_key_here", "value", "c");
    d.setData("g", "e", "", "c");
    EXPECT_EQ(saveStr(d), "[g]         ; gc\nk:v         ; c\nlong_key_here:value ; c\ne:          ; c\n");

    // An unnamed group made after others gets its "[]" header, so that its items do not
    // join the previous group on reload; in first place it needs none.
    Doc u(rwini::CaseSensitive);
    u.setData("g", "a", "1");
    u.setData("", "b", "2");
    const std::string text = saveStr(u);
    EXPECT_EQ(text, "[g]\na=1\n[]\nb=2\n");
    Doc back(rwini::CaseSensitive);
    ASSERT_EQ(loadStr(back, text), rwini::Ok);
    EXPECT_FALSE(back.isItem("g", "b"));
    EXPECT_EQ(back.getData("", "b"), "2");
    EXPECT_EQ(cycle("b=2\n[g]\na=1\n"), "b=2\n[g]\na=1\n");
}

TEST(IniText, WideDocumentRoundTrip)
{
    vexil::test::TempDir tmp;
    IniText<wchar_t> d(rwini::CaseInsensitive);
    d.setGroup(L"Grp", L"c");
    // The group is spelled differently from the one set above, yet the block joins it because the
    // document ignores case.
    d.setDataMultiline(L"grp", L"Key", L"t", L"a\r\nb", L"");
    d.addCommentLine(L"grp", L"note");
    std::wostringstream os;
    ASSERT_EQ(d.save(os), rwini::Ok);
    EXPECT_EQ(os.str(), L"[Grp] ; c\nKey <multiline,t>=a\nb\n</multiline,t>\n;note\n");

    const std::string path = tmp.file("w.ini");
    ASSERT_EQ(d.save(path), rwini::Ok);
    EXPECT_EQ(vexil::test::readFile(path), "[Grp] ; c\nKey <multiline,t>=a\nb\n</multiline,t>\n;note\n");
    IniText<wchar_t> back(rwini::CaseInsensitive);
    ASSERT_EQ(back.load(path), rwini::Ok);
    EXPECT_EQ(back.getData(L"GRP", L"key"), L"a\rb");
}

TEST(OrderedMap, KeepsOrderAndCopiesIndependently)
{
    rwini::OrderedMap<std::string, int> m;
    EXPECT_TRUE(m.insert("b", 1).second);
    auto pos = m.insert("a", 2).first;
    EXPECT_TRUE(m.insert("c", 3).second);
    EXPECT_FALSE(m.insert("a", 9).second);
    EXPECT_EQ(pos->second, 2);
    m.erase("b");
    m.erase("zz");
    EXPECT_EQ(pos->second, 2) << "positions survive other erasures";

    rwini::OrderedMap<std::string, int> copy(m);
    // The copy was taken with a=2 and c=3, so changing and erasing in m must not reach it.
    m.find("a")->second = 7;
    m.erase("c");
    std::string order;
    for (const auto& e : copy)
        order += *e.first + std::to_string(e.second);
    EXPECT_EQ(order, "a2c3");
    EXPECT_EQ(copy.size(), 2u);
    // An entry holds a pointer to its key. The copy needs pointers to its own keys: c has been
    // erased from m, so a pointer taken over from there would refer to a destroyed string.
    EXPECT_EQ(*copy.find("c")->first, "c");
    EXPECT_EQ(m.size(), 1u);
}

} // namespace
