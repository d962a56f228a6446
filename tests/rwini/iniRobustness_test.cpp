// Mutated and random input for the loader and the typed readers: every outcome is a result code
// or a std::runtime_error, never a crash, a hang or another exception.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rwini/iniFile.h"
#include "rwini/iniTyped.h"
#include "utils/time.h"

namespace {

using Doc = rwini::IniTyped<char>;

// Between them these documents hold comments, a blank line, quoted lists, plain and tagged blocks,
// \r\n ends and escaped quotes, so that a small change lands near syntax the parser treats
// specially.
const char* const kSeeds[] = {
    "[g] ;c\nk=v ;c\n;note\n\nn=1, 2.5, 3\n",
    "[Session]\nsize=\"640, 480\"\nroi=\"1, 2, 3, 4\", \"5, 6, 7, 8\"\nt=\"20261215T103000.123456\"\n",
    "k <multiline>=a\n  \"b;\n c\"\n</multiline> ;c\nnext=\"x\\\"y\"\n",
    "k <multiline,tag>=1\r\n2\r\n  </multiline,tag>\r\n[a b]\r\nkey = value\r\n",
    "s=\"a\\\\\\\\b\" \"c\"\nq=\"\\\\\\\"\"\n[]\n;;x\n  ;y\n",
};

// The \0 in the middle belongs to the set, so the length must come from sizeof. mutate draws
// indexes up to sizeof - 2, which leaves out just the terminator.
const char kAlphabet[] = "[];=:\",\\<>/ \t\r\n\0multie,x1-.";

// Applies one to six random edits: insert a character, erase one, overwrite one with a random
// byte, or splice in 3 to 18 characters of a seed, fewer near the seed's end.
std::string mutate(std::string s, std::mt19937& rng)
{
    std::uniform_int_distribution<int> op(0, 3);
    std::uniform_int_distribution<int> count(1, 6);
    std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
    const int n = count(rng);
    for (int i = 0; i < n; ++i) {
        // The position may equal the length, which appends on insertion. Erasing and overwriting
        // skip that value, so fewer than n edits may take effect.
        const size_t pos = s.empty() ? 0 : std::uniform_int_distribution<size_t>(0, s.size())(rng);
        switch (op(rng)) {
        case 0:
            s.insert(pos, 1, kAlphabet[pick(rng)]);
            break;
        case 1:
            if (pos < s.size())
                s.erase(pos, 1);
            break;
        case 2:
            if (pos < s.size())
                s[pos] = static_cast<char>(rng() & 0xFF);
            break;
        default: {
            const std::string& other = kSeeds[rng() % std::size(kSeeds)];
            const size_t from = std::uniform_int_distribution<size_t>(0, other.size() - 1)(rng);
            s.insert(pos, other.substr(from, count(rng) * 3));
            break;
        }
        }
    }
    return s;
}

// Group and key of every data item, as the parser sees them.
std::vector<std::pair<std::string, std::string>> dataKeys(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream is(text);
    rwini::IniFile<char> f(&is);
    std::string group;
    // A syntax error ends the walk, and the keys found up to there are still returned.
    try {
        for (auto it = f.begin(); it != f.end(); ++it) {
            if (it->type == rwini::TypeGroup)
                group = *it->key;
            else if (it->type == rwini::TypeData)
                out.emplace_back(group, *it->key);
        }
    } catch (const std::runtime_error&) {
    }
    return out;
}

std::string trimRight(const std::string& s)
{
    // For a string of nothing but blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so
    // the result is empty.
    return s.substr(0, s.find_last_not_of(" \t\v\f") + 1);
}

// Exceptions of other types leave this function and fail the test. Two handlers are needed because
// std::invalid_argument derives from std::logic_error, not from std::runtime_error.
template <typename F>
void expectOnlyRuntimeErrors(F&& f)
{
    try {
        f();
    } catch (const std::invalid_argument& e) {
        // Only a rectangle's refusal of a negative size may pass as a logic error.
        EXPECT_NE(std::string(e.what()).find("Invalid "), std::string::npos) << e.what();
    } catch (const std::runtime_error&) {
    }
}

// Parses text just to learn the names, then asks the document for each of them in several list and
// scalar types, whether the value fits or not. Result codes are ignored. Each read has its own
// guard, so one that raises does not skip the next.
void readEverything(const Doc& d, const std::string& text)
{
    for (const auto& gk : dataKeys(text)) {
        const std::string& g = gk.first;
        const std::string& k = gk.second;
        rwini::Rc rc;
        std::vector<std::string> vs;
        std::vector<double> vd;
        std::vector<imgt::Rect> vr;
        std::vector<imgt::RangeT<int>> vn;
        expectOnlyRuntimeErrors([&] { d.getVector(g, k, vs); });
        expectOnlyRuntimeErrors([&] { d.getVector(g, k, vd); });
        expectOnlyRuntimeErrors([&] { d.getVector(g, k, vr); });
        expectOnlyRuntimeErrors([&] { d.getVector(g, k, vn); });
        expectOnlyRuntimeErrors([&] { d.get(g, k, 0, rc); });
        expectOnlyRuntimeErrors([&] { d.get(g, k, 0.0, rc); });
        expectOnlyRuntimeErrors([&] { d.get(g, k, std::wstring(), rc); });
        expectOnlyRuntimeErrors([&] { d.get(g, k, imgt::Size{}, rc); });
        expectOnlyRuntimeErrors([&] { d.get(g, k, vexil::utils::Time(), rc); });
    }
}

TEST(IniRobustness, MutatedDocumentsLoadOrRaise)
{
    // The fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 rng(20261215u);
    int loaded = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = mutate(kSeeds[round % std::size(kSeeds)], rng);
        // Every tenth round replaces the mutated text by 0 to 63 random bytes.
        if (round % 10 == 0) {
            text.resize(rng() % 64);
            for (char& c : text)
                c = static_cast<char>(rng() & 0xFF);
        }
        SCOPED_TRACE(::testing::PrintToString(text));
        const rwini::CaseSensitivity cs = round % 2 ? rwini::CaseInsensitive : rwini::CaseSensitive;
        Doc d(cs);
        std::istringstream is(text);
        try {
            ASSERT_EQ(d.load(is), rwini::Ok);
        } catch (const std::runtime_error&) {
            continue;
        }
        ++loaded;
        readEverything(d, text);

        // What was saved loads again to the same items. Not so for a line without separator
        // whose key holds a multi-line marker: written back with '=', it reads as one.
        const auto keys = dataKeys(text);
        bool markerKey = false;
        for (const auto& gk : keys)
            markerKey = markerKey || gk.second.find("<multiline") != std::string::npos;
        std::ostringstream os;
        ASSERT_EQ(d.save(os), rwini::Ok);
        if (markerKey)
            continue;
        Doc again(cs);
        std::istringstream is2(os.str());
        try {
            ASSERT_EQ(again.load(is2), rwini::Ok);
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << "saved text does not load: " << e.what() << "\n" << os.str();
            continue;
        }
        for (const auto& gk : keys) {
            rwini::Rc rc1, rc2;
            // A line without separator keeps trailing blanks in its key, as in "flag  ". Saved
            // with '=', those blanks stand before the separator and are dropped on reload, so the
            // second document is asked for "flag".
            const std::string k = trimRight(gk.second);
            // v1 and v2 may refer to the default, a temporary that is gone after its call, so they
            // are read only when both codes are Ok.
            const std::string& v1 = d.getData(gk.first, gk.second, std::string(), rc1);
            const std::string& v2 = again.getData(gk.first, k, std::string(), rc2);
            EXPECT_EQ(rc2, rc1) << gk.first << "/" << gk.second;
            // The writer puts a blank before a trailing comment, which then belongs to the value.
            if (rc1 == rwini::Ok && rc2 == rwini::Ok) {
                EXPECT_EQ(trimRight(v2), trimRight(v1)) << gk.first << "/" << gk.second;
            }
        }
    }
    EXPECT_GT(loaded, 300) << "the mutations should leave many documents loadable";
}

TEST(IniRobustness, RandomListValues)
{
    std::mt19937 rng(7u);
    const char alphabet[] = "\"\\, \t1.5e-9x;\0";
    for (int round = 0; round < 5000; ++round) {
        // The value has 0 to 23 characters. The modulus below leaves out the terminator but keeps
        // the \0 written in the alphabet.
        std::string value(rng() % 24, ' ');
        for (char& c : value)
            c = alphabet[rng() % (sizeof(alphabet) - 1)];
        Doc d(rwini::CaseSensitive);
        if (value.find_first_of("\r\n") != std::string::npos)
            continue;
        d.setData("g", "k", value);
        // The text passed here serves just to name g/k; the value read is the one set above.
        readEverything(d, "[g]\nk=\n");
    }
}

} // namespace
