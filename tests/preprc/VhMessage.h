#pragma once
// The message of a thrown VhException, for checks of error texts.
#include <exception>
#include <string>

#include "core/VhException.h"

namespace vexil::test {

// The part after "VhException: <file>/<line>: " of what f throws; otherwise a text naming what
// happened.
template <typename F>
std::string vhMessage(F&& f)
{
    try {
        f();
    } catch (const vexil::VhException& e) {
        const std::string t = e.what();
        const std::size_t head = t.find(": ", std::string("VhException: ").size());
        return head == std::string::npos ? t : t.substr(head + 2);
    } catch (const std::exception& e) {
        return std::string("<other: ") + e.what() + ">";
    }
    return "<no exception>";
}

} // namespace vexil::test
