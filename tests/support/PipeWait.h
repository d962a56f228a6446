#pragma once
// A call that must not block on a named pipe: waited for up to 10 s; if it still waits, the test fails
// with `why` and the pipe is opened for writing, so that the call returns and the test can end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

namespace vexil::test {

template <class T>
void awaitWithoutAPipeWriter(std::future<T>& call, const std::string& pipe, const char* why)
{
    if (call.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        return;
    ADD_FAILURE() << why;
    for (int i = 0; i < 8 && call.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
}

} // namespace vexil::test
