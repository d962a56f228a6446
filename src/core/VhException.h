#pragma once
// The device library's exception and a small message builder.
#include <sstream>
#include <stdexcept>
#include <string>

namespace vexil {

class VhException : public std::runtime_error {
public:
    VhException();
    explicit VhException(const char* message);
    // Message: "VhException: <short file>/<line>: " + printf(fmt, ...), at most 999 characters.
    VhException(const char* fmt, const char* file, int line, ...) __attribute__((format(printf, 2, 5)));
    VhException(const VhException& other) noexcept;
    VhException& operator=(const VhException& other) noexcept;
    ~VhException() override;

    const char* what() const noexcept override;
    virtual const char* className() const;
    // Part of path after its last '/' or '\\', whichever comes later.
    virtual const char* shortFileName(const char* path) const;

private:
    std::string m_msg;
};

namespace detail {
// " [file: line]" when file is not empty, else "". Shared by the library's formatters.
std::string fileLineSuffix(const std::string& file, int line);
} // namespace detail

// Values are streamed in; the text converts with " [file: line]" appended.
class Formatter {
public:
    Formatter() : m_line(0) {}
    Formatter(const char* file, int line) : m_file(file ? file : ""), m_line(line) {}
    virtual ~Formatter() = default;

    template <typename T>
    Formatter& operator<<(const T& v)
    {
        m_ss << v;
        return *this;
    }

    std::string getFileLine() const { return detail::fileLineSuffix(m_file, m_line); }
    std::string str() const { return m_ss.str() + getFileLine(); }
    operator std::string() const { return str(); }

private:
    std::ostringstream m_ss;
    std::string m_file;
    int m_line;
};

} // namespace vexil

// Throws a VhException with this source's file and line.
#define VEXIL_THROW(...) throw ::vexil::VhException(__VA_ARGS__)
#define VH_EXCEPTION(fmt, ...) ::vexil::VhException(fmt, __FILE__, __LINE__, ##__VA_ARGS__)
