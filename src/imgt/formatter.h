#pragma once
// Text builder of the toolkit's checked errors and the check macros that use it.
//
// A failed check throws a standard exception whose text is
// "Fails: [<condition>] <message> [<file>: <line>]"; unconditional failures
// leave out the "Fails: [...] " part. The text is only composed on failure.
#include <ostream>
#include <sstream>
#include <string>

#include "core/VhException.h"

namespace imgt {

class Formatter {
public:
    Formatter(const char* file, int line) : m_file(file ? file : ""), m_line(line) {}
    virtual ~Formatter() = default;

    Formatter(const Formatter&) = delete;
    Formatter& operator=(const Formatter&) = delete;

    template <typename T>
    Formatter& operator<<(const T& v)
    {
        m_ss << v;
        return *this;
    }
    Formatter& operator<<(std::ostream& (*manip)(std::ostream&))
    {
        m_ss << manip;
        return *this;
    }
    Formatter& operator<<(std::ios_base& (*manip)(std::ios_base&))
    {
        m_ss << manip;
        return *this;
    }

    // " [<file>: <line>]", or "" without a file name; same rule as vexil::Formatter.
    std::string getFileLine() const { return vexil::detail::fileLineSuffix(m_file, m_line); }
    std::string str() const { return m_ss.str() + getFileLine(); }
    operator std::string() const { return str(); }

private:
    std::stringstream m_ss;
    std::string m_file;
    int m_line;
};

namespace detail {
template <typename E>
[[noreturn]] void throwFormatted(const Formatter& f)
{
    throw E(f.str());
}
} // namespace detail

} // namespace imgt

// Throws Exc with the streamed message and this source location, without a condition.
#define IMGT_THROW(Exc, ...)                                                                       \
    ::imgt::detail::throwFormatted<Exc>(::imgt::Formatter(__FILE__, __LINE__) << __VA_ARGS__)

// Throws Exc with "Fails: [<condText>] <message>" unless cond holds. For checks whose
// condition text must differ from the expression (overflow-safe forms).
#define IMGT_CHECK_AS(cond, condText, Exc, ...)                                                    \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::imgt::detail::throwFormatted<Exc>(::imgt::Formatter(__FILE__, __LINE__)             \
                                                << "Fails: [" condText "] " << __VA_ARGS__);       \
    } while (false)

// Throws Exc with "Fails: [<cond as written>] <message>" unless cond holds.
#define IMGT_CHECK(cond, Exc, ...) IMGT_CHECK_AS(cond, #cond, Exc, __VA_ARGS__)
