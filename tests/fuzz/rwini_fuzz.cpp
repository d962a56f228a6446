// Data-ini loader and list reader on arbitrary bytes: only result codes and std::runtime_error
// (or a rectangle's refusal of a negative size) may come out.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rwini/iniFile.h"
#include "rwini/iniTyped.h"

namespace {

template <typename F>
void guarded(F&& f)
{
    try {
        f();
    } catch (const std::invalid_argument&) {
    } catch (const std::runtime_error&) {
    }
}

void readLists(const rwini::IniTyped<char>& doc, const std::string& group, const std::string& key)
{
    std::vector<std::string> vs;
    std::vector<double> vd;
    std::vector<imgt::Rect> vr;
    std::vector<imgt::RangeT<int>> vn;
    guarded([&] { doc.getVector(group, key, vs); });
    guarded([&] { doc.getVector(group, key, vd); });
    guarded([&] { doc.getVector(group, key, vr); });
    guarded([&] { doc.getVector(group, key, vn); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    rwini::IniTyped<char> doc(size % 2 ? rwini::CaseInsensitive : rwini::CaseSensitive);
    std::istringstream is(text);
    bool loaded = false;
    guarded([&] { loaded = doc.load(is) == rwini::Ok; });

    // Every data item the parser yields, read as each kind of list.
    std::vector<std::pair<std::string, std::string>> keys;
    std::istringstream again(text);
    rwini::IniFile<char> reader(&again);
    guarded([&] {
        std::string group;
        for (auto it = reader.begin(); it != reader.end(); ++it) {
            if (it->type == rwini::TypeGroup)
                group = *it->key;
            else if (it->type == rwini::TypeData)
                keys.emplace_back(group, *it->key);
        }
    });
    for (const auto& gk : keys)
        readLists(doc, gk.first, gk.second);

    if (loaded) {
        std::ostringstream os;
        doc.save(os);
        rwini::IniTyped<char> back(rwini::CaseSensitive);
        std::istringstream in(os.str());
        guarded([&] { back.load(in); });
    }

    // The whole input as one value (line breaks cannot be stored in one).
    std::string value = text;
    for (char& c : value) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    rwini::IniTyped<char> one(rwini::CaseSensitive);
    one.setData("g", "k", value);
    readLists(one, "g", "k");
    return 0;
}
