/*
 * Registers a listener on the system log for the lifetime of the object and stores the lines it is
 * handed. One mutex guards the stored lines, and a new line wakes the waiting threads, so a test
 * can query or wait while other threads log.
 */
#pragma once
// Collects the lines of the scanner stack's system log (plat::sysLog) while it exists.
//
//   vexil::test::SysLogCapture log;
//   ... code that calls dbgLog ...
//   EXPECT_TRUE(log.waitFor("TCPSession Connected", 2000));
#include "platform/foundation/system.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vexil::test {

class SysLogCapture {
public:
    SysLogCapture()
    {
        m_id = plat::addLogListener([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
            m_cv.notify_all();
        });
    }
    ~SysLogCapture() { plat::removeLogListener(m_id); }
    // The listener holds the address of this object, and a copy would remove the same id a second
    // time.
    SysLogCapture(const SysLogCapture&) = delete;
    SysLogCapture& operator=(const SysLogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Lines that contain text.
    int count(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        // A line with several matches counts once.
        for (const auto& l : m_lines)
            n += l.find(text) != std::string::npos;
        return n;
    }
    bool contains(const std::string& text) const { return count(text) > 0; }
    bool waitFor(const std::string& text, int ms) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested before sleeping, so a line logged earlier ends the wait at once;
        // the mutex is released while waiting, which lets the listener add lines.
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (const auto& l : m_lines)
                if (l.find(text) != std::string::npos)
                    return true;
            return false;
        });
    }

private:
    int m_id = 0;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<std::string> m_lines;
};

} // namespace vexil::test
