#pragma once
// A thread its owner starts once and joins: never detached, never joined from itself.
#include <functional>
#include <memory>

namespace boost {
class thread;
}

namespace vexil::utils {

class OwnedThread {
public:
    OwnedThread();
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;
    // join(): a thread must not outlive what it works on.
    ~OwnedThread();

    // Runs f on a new thread; a second start throws VhException "Run called while thread
    // non-null.".
    void start(std::function<void()> f);
    // Waits for the thread when there is one; returns at once on the thread itself.
    void join();
    // Started and not joined yet.
    bool joinable() const;
    // Raises the thread's interruption request (boost's interruption points then throw on it, and
    // code that polls the request ends its waits); nothing without a thread.
    void interrupt();

private:
    std::unique_ptr<boost::thread> m_thread;
};

} // namespace vexil::utils
