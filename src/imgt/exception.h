#pragma once
// The image toolkit's own exception and its raising convention.
//
// Two error forms live side by side in the toolkit: this raised exception
// ("<kind>: <message> : <file>: <line>") and the condition form, standard
// exceptions whose text is built with imgt::Formatter. Each operation's
// contract says which one it throws.
#include <stdexcept>
#include <string>

namespace imgt {

class Exception : public std::runtime_error {
public:
    Exception(const std::string& text, const char* file, int line);
    ~Exception() override;

    // Throws an Exception with the text "<kind>: <msg> : <file>: <line>";
    // when memory runs out while composing it, msg alone (or nothing).
    [[noreturn]] static void raise(const char* kind, const std::string& msg, const char* file, int line);

    // Kept for debugging only.
    const std::string& file() const noexcept { return file_; }
    int line() const noexcept { return line_; }

private:
    std::string file_;
    int line_;
};

namespace detail {
// printf-style message cut to 999 characters, as raised messages are.
std::string formatRaiseMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
} // namespace detail

} // namespace imgt

// Raises imgt::Exception of kind "Exception" from the calling source line.
#define IMGT_RAISE(...)                                                                            \
    ::imgt::Exception::raise("Exception", ::imgt::detail::formatRaiseMessage(__VA_ARGS__), __FILE__, \
                             __LINE__)
