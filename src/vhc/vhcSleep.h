#pragma once
// The control-box code's fixed waits and the stop request of its device threads.
//
// Every fixed wait (a pause between attempts, after a transfer, before a restart) goes through
// sleepMs, so that tests can scale them (vhcSleepTestSeam.h). A device thread binds its device's
// StopRequest with a StopScope; its waits and stream reads then end as soon as the request is
// raised, so that the owner can join the thread at once.
#include <condition_variable>
#include <mutex>

namespace vexil::vhc {

class StopRequest {
public:
    void request();
    void clear();
    bool requested() const;
    // Waits ms (as given, not scaled) unless the request is raised first; false when it is.
    bool pause(int ms);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_requested = false;
};

// Binds a stop request to the calling thread for the scope's lifetime.
class StopScope {
public:
    explicit StopScope(StopRequest& request);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    StopRequest* m_previous;
};

// The stop request bound to the calling thread, or null.
StopRequest* currentStopRequest();
// The calling thread's stop request is bound and raised.
bool stopRequested();

// Sleeps ms milliseconds (scaled for tests); false when the calling thread's stop request ended
// the wait early.
bool sleepMs(int ms);
// The same wait under the names the older device code uses; the first argument of DualSleep is
// not used.
void SleepDly(int ms);
void DualSleep(int unused, int ms);

} // namespace vexil::vhc
