#pragma once
// Captures the text of an exception of exactly one type, for checks of error texts.
#include <exception>
#include <string>
#include <typeinfo>

namespace imgt::test {

// what() of the exception f throws when it is exactly E; otherwise a text naming what happened.
template <typename E, typename F>
std::string throwText(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        if (typeid(e) != typeid(E))
            return std::string("<wrong type ") + typeid(e).name() + ": " + e.what() + ">";
        return e.what();
    } catch (...) {
        return "<unknown exception>";
    }
    return "<no exception>";
}

// The text without its " [<file>: <line>]" suffix; "<no location>" when the suffix is missing.
inline std::string withoutLocation(const std::string& text)
{
    const std::size_t open = text.rfind(" [");
    if (open == std::string::npos || text.empty() || text.back() != ']' ||
        text.find(": ", open) == std::string::npos)
        return "<no location> " + text;
    return text.substr(0, open);
}

} // namespace imgt::test
