/*
 * Builds the text of the library's exception in m_msg and hands it out through what(); the
 * std::runtime_error base only gets an empty string. Filling m_msg is wrapped in a catch-all, so
 * running out of memory there leaves an empty message instead of raising a second exception.
 */
#include "core/VhException.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vexil {

VhException::VhException() : std::runtime_error("") {}

VhException::VhException(const char* message) : std::runtime_error("")
{
    try {
        m_msg = message ? message : "";
    } catch (...) {
        m_msg.clear();
    }
}

VhException::VhException(const char* fmt, const char* file, int line, ...) : std::runtime_error("")
{
    try {
        char buf[1000];
        // During construction a virtual call runs this class's shortFileName(), not an override in
        // a derived class.
        const char* sf = shortFileName(file ? file : "");
        int n;
        if (fmt && *fmt) {
            n = std::snprintf(buf, sizeof buf, "%s: %s/%d: ", "VhException", sf, line);
            if (n >= 0 && n < static_cast<int>(sizeof buf)) {
                va_list ap;
                va_start(ap, line);
                std::vsnprintf(buf + n, sizeof buf - n, fmt, ap);
                va_end(ap);
            }
        } else {
            std::snprintf(buf, sizeof buf, "%s: %s/%d", "VhException", sf, line);
        }
        buf[sizeof buf - 1] = '\0';
        m_msg = buf;
    } catch (...) {
        m_msg.clear();
    }
}

VhException::VhException(const VhException& other) noexcept : std::runtime_error("")
{
    try {
        // Copies through the virtual what(), so text supplied by a derived override is kept.
        m_msg = other.what();
    } catch (...) {
        m_msg.clear();
    }
}

VhException& VhException::operator=(const VhException& other) noexcept
{
    if (this != &other) {
        try {
            m_msg = other.what();
        } catch (...) {
            m_msg.clear();
        }
    }
    return *this;
}

VhException::~VhException() = default;

const char* VhException::what() const noexcept { return m_msg.c_str(); }

const char* VhException::className() const { return "VhException"; }

const char* VhException::shortFileName(const char* path) const
{
    if (!path)
        return "";
    const char* s = std::strrchr(path, '/');
    const char* b = std::strrchr(path, '\\');
    const char* last = s;
    // Both pointers lie in the same string, so the greater one is the later separator: "a/b\c.cpp"
    // gives "c.cpp".
    if (b && (!last || b > last))
        last = b;
    return last ? last + 1 : path;
}

namespace detail {
std::string fileLineSuffix(const std::string& file, int line)
{
    if (file.empty())
        return std::string();
    return " [" + file + ": " + std::to_string(line) + "]";
}
} // namespace detail

} // namespace vexil
