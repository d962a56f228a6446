#pragma once
// The text a call's exception carries, for tests that check messages.
#include <exception>
#include <functional>
#include <string>

namespace vexil::test {

// what() of the std::exception f raises; "(no exception)" when it returns.
inline std::string exceptionText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace vexil::test
