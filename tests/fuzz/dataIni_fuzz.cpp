// Data-ini documents beyond the text layer: every item read as each value type (with and without a
// default), the documents' layout options, the wide-character document, and the metadata readers
// of the X-ray unit and the flat panel. Only std::runtime_error (and a rectangle's refusal of a
// negative size) may come out of a read, and the metadata readers answer 1 or 16.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/errcodes.h"
#include "imgt/rect.h"
#include "imgt/size.h"
#include "rwini/iniFile.h"
#include "rwini/iniTyped.h"
#include "sensor/quarn/quarn.h"
#include "utils/time.h"
#include "xray/orvex/orvex.h"
#include "xray/orvex/sessionInfo.h"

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

template <typename V>
void readAs(const rwini::IniTyped<char>& doc, const std::string& g, const std::string& k, const V& def)
{
    rwini::Rc rc = rwini::Ok;
    guarded([&] { doc.get<V>(g, k, def, rc); });
}

template <typename V>
void readStrict(const rwini::IniTyped<char>& doc, const std::string& g, const std::string& k)
{
    guarded([&] { doc.get<V>(g, k); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const unsigned opt = data[0];
    rwini::IniTyped<char> doc(opt & 1 ? rwini::CaseInsensitive : rwini::CaseSensitive, (opt >> 1) & 63, opt & 128,
                              opt & 64);
    std::istringstream is(text);
    guarded([&] { doc.load(is); });

    std::vector<std::pair<std::string, std::string>> keys;
    std::istringstream again(text);
    rwini::IniFile<char> reader(&again);
    guarded([&] {
        std::string group;
        for (auto it = reader.begin(); it != reader.end(); ++it) {
            if (it->type == rwini::TypeGroup)
                group = *it->key;
            else if (it->type == rwini::TypeData && keys.size() < 64)
                keys.emplace_back(group, *it->key);
        }
    });
    for (const auto& [g, k] : keys) {
        readAs<bool>(doc, g, k, false);
        readAs<int>(doc, g, k, 0);
        readAs<double>(doc, g, k, 0.0);
        readAs<std::string>(doc, g, k, std::string());
        readAs<std::wstring>(doc, g, k, std::wstring());
        readAs<imgt::Size>(doc, g, k, imgt::Size{0, 0});
        readAs<imgt::Rect>(doc, g, k, imgt::Rect());
        readAs<vexil::utils::Time>(doc, g, k, vexil::utils::Time());
        readStrict<bool>(doc, g, k);
        readStrict<int>(doc, g, k);
        readStrict<double>(doc, g, k);
        readStrict<std::wstring>(doc, g, k);
        readStrict<imgt::Rect>(doc, g, k);
        rwini::Rc rc = rwini::Ok;
        doc.getComment(g, k, rc);
    }

    static vexil::sensor::quarn::Quarn quarn;
    static vexil::xray::orvex::Orvex orvex;
    for (short rc : {quarn.readMetadata(doc), orvex.readMetadata(doc)})
        if (rc != VEXIL_OK && rc != VEXIL_FILE_NOT_OPENED)
            __builtin_trap();
    vexil::xray::orvex::SessionInfo info;
    guarded([&] { info.readFrom(doc, 1); });

    // The same text as a wide-character document (each byte one character), written and read back.
    const std::wstring wide(text.begin(), text.end());
    rwini::IniTyped<wchar_t> wdoc(opt & 1 ? rwini::CaseInsensitive : rwini::CaseSensitive);
    std::wistringstream wis(wide);
    bool loaded = false;
    guarded([&] { loaded = wdoc.load(wis) == rwini::Ok; });
    if (loaded) {
        std::wostringstream wos;
        wdoc.save(wos);
        rwini::IniTyped<wchar_t> back(rwini::CaseSensitive);
        std::wistringstream in(wos.str());
        guarded([&] { back.load(in); });
    }
    return 0;
}
