#pragma once
// Message of a raised imgt::Exception, for checks of raised texts.
#include <string>

#include "imgt/exception.h"

namespace imgt::test {

// The <message> of "Exception: <message> : <file>: <line>" that f raises; otherwise
// a text naming what happened.
template <typename F>
std::string raisedMessage(F&& f)
{
    try {
        f();
    } catch (const imgt::Exception& e) {
        const std::string t = e.what();
        const std::string head = "Exception: ";
        const std::string tail = " : " + e.file() + ": " + std::to_string(e.line());
        if (e.file().empty() || t.compare(0, head.size(), head) != 0 || t.size() < head.size() + tail.size() ||
            t.compare(t.size() - tail.size(), tail.size(), tail) != 0)
            return "<malformed " + t + ">";
        return t.substr(head.size(), t.size() - head.size() - tail.size());
    } catch (const std::exception& e) {
        return std::string("<other exception: ") + e.what() + ">";
    }
    return "<no exception>";
}

} // namespace imgt::test
