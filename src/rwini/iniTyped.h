#pragma once
// Typed face of the data-ini document: values as numbers, flags, strings, geometry, times and
// comma-separated lists. ItemIo holds the text form of each value type.
#include <string>
#include <vector>

#include "imgt/ranget.h"
#include "imgt/rect.h"
#include "imgt/size.h"
#include "rwini/iniDataTokenizer.h"
#include "rwini/iniText.h"

namespace vexil::utils {
class Time;
}

namespace rwini {

// encode replaces out by the text form; decode reads the tokenizer's next element. Only the
// specialisations below exist.
template <typename C, typename V>
struct ItemIo;

#define RWINI_DECLARE_ITEMIO(C, V)                                                                 \
    template <>                                                                                    \
    struct ItemIo<C, V> {                                                                          \
        static void encode(const V& value, std::basic_string<C>& out);                             \
        static Rc decode(IniDataTokenizer<C>& tokenizer, V& value);                                \
    }

RWINI_DECLARE_ITEMIO(char, bool);
RWINI_DECLARE_ITEMIO(char, int);
RWINI_DECLARE_ITEMIO(char, long long);
RWINI_DECLARE_ITEMIO(char, double);
RWINI_DECLARE_ITEMIO(char, std::string);
RWINI_DECLARE_ITEMIO(char, std::wstring);
RWINI_DECLARE_ITEMIO(char, imgt::Size);
RWINI_DECLARE_ITEMIO(char, imgt::Rect);
RWINI_DECLARE_ITEMIO(char, imgt::RangeT<int>);
RWINI_DECLARE_ITEMIO(char, vexil::utils::Time);
RWINI_DECLARE_ITEMIO(wchar_t, bool);
RWINI_DECLARE_ITEMIO(wchar_t, int);
RWINI_DECLARE_ITEMIO(wchar_t, long long);
RWINI_DECLARE_ITEMIO(wchar_t, double);
RWINI_DECLARE_ITEMIO(wchar_t, std::wstring);
RWINI_DECLARE_ITEMIO(wchar_t, std::string);

#undef RWINI_DECLARE_ITEMIO

template <typename T>
class IniTyped : public IniText<T> {
public:
    using String = std::basic_string<T>;

    explicit IniTyped(CaseSensitivity cs) : IniText<T>(cs) {}
    IniTyped(CaseSensitivity cs, int commentPos, bool isLoose, bool useColon)
        : IniText<T>(cs, commentPos, isLoose, useColon)
    {
    }
    ~IniTyped() override;

    // The following exist for the char document only.

    // def with NotFound for a missing group or key, def with the decoder's code for bad text.
    // V: bool, int, double, std::string, std::wstring, imgt::Size, imgt::Rect, vexil::utils::Time.
    template <typename V>
    V get(const String& group, const String& key, const V& def, Rc& result) const;
    // Raises "Failed to get: ..." for anything but Ok.
    // V: bool, int, double, std::string, std::wstring, imgt::Rect.
    template <typename V>
    V get(const String& group, const String& key) const;

    // Inserted or Updated; the nonStr comment keeps the stored one.
    template <typename V>
    Rc set(const String& group, const String& key, const V& value,
           const String& comment = IniTraits<T>::nonStr());
    // Elements joined by ", ". V: imgt::Rect, imgt::RangeT<int>.
    template <typename V>
    Rc set(const String& group, const String& key, const std::vector<V>& values,
           const String& comment = IniTraits<T>::nonStr());

    // NotFound for a missing key, Empty (and no elements) for an empty value; malformed lists
    // raise "Parse failed of: ...". V: std::string, double, imgt::Rect, imgt::RangeT<int>.
    template <typename V>
    Rc getVector(const String& group, const String& key, std::vector<V>& out) const;
    // V: double, std::string.
    template <typename V>
    std::vector<V> getVector(const String& group, const String& key, Rc& result) const;
};

extern template class IniTyped<char>;
extern template class IniTyped<wchar_t>;

} // namespace rwini
