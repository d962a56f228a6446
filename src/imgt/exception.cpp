/*
 * Composes the text of a raised error in two stages, a printf-style message cut to a fixed buffer
 * and then the kind and source position around it, before throwing.
 */
#include "imgt/exception.h"

#include <cstdarg>
#include <cstdio>
#include <sstream>

namespace imgt {

Exception::Exception(const std::string& text, const char* file, int line)
    : std::runtime_error(text), file_(file ? file : ""), line_(line)
{
}

Exception::~Exception() = default;

void Exception::raise(const char* kind, const std::string& msg, const char* file, int line)
{
    std::string text;
    try {
        std::ostringstream os;
        os << (kind ? kind : "") << ": " << msg << " : " << (file ? file : "") << ": " << line;
        text = os.str();
    } catch (...) {
        // Copying msg may itself fail for lack of memory; clear() allocates nothing, so control
        // still reaches the throw.
        try {
            text = msg;
        } catch (...) {
            text.clear();
        }
    }
    throw Exception(text, file, line);
}

namespace detail {

std::string formatRaiseMessage(const char* fmt, ...)
{
    char buf[1000];
    buf[0] = '\0';
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, 999 + 1, fmt, ap);
        va_end(ap);
    }
    buf[sizeof buf - 1] = '\0';
    return buf;
}

} // namespace detail
} // namespace imgt
