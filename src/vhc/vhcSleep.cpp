/*
 * A wait is scaled by a process-wide atomic factor, then spent on the condition variable of the
 * StopRequest bound to the thread or, with none bound, in a plain sleep. The binding is a
 * thread-local pointer that StopScope swaps in and puts back, so nested scopes must end in reverse
 * order and a request must outlive its scope.
 */
#include "vhc/vhcSleep.h"
#include "vhc/vhcSleepTestSeam.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace vexil::vhc {

namespace {
std::atomic<double> g_scale{1.0};
thread_local StopRequest* t_stop = nullptr;
} // namespace

void StopRequest::request()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requested = true;
    }
    m_cv.notify_all();
}

void StopRequest::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requested = false;
}

bool StopRequest::requested() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requested;
}

bool StopRequest::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (ms > 0)
        m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_requested; });
    // A wait of 0 ms or less still reports a request that is already raised.
    return !m_requested;
}

StopScope::StopScope(StopRequest& request) : m_previous(t_stop) { t_stop = &request; }

StopScope::~StopScope() { t_stop = m_previous; }

StopRequest* currentStopRequest() { return t_stop; }

bool stopRequested() { return t_stop && t_stop->requested(); }

bool sleepMs(int ms)
{
    const int scaled = seam::scaledMs(ms);
    if (t_stop)
        return t_stop->pause(scaled);
    if (scaled > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(scaled));
    return true;
}

void SleepDly(int ms) { sleepMs(ms); }

void DualSleep(int, int ms) { sleepMs(ms); }

namespace seam {

void setTimeScale(double scale) { g_scale = scale < 0 ? 0.0 : scale; }

void resetTimeScale() { g_scale = 1.0; }

double timeScale() { return g_scale; }

int scaledMs(int ms)
{
    if (ms <= 0)
        return 0;
    const double s = g_scale;
    if (s == 0.0)
        return 0;
    const double v = std::round(ms * s);
    // A wait never rounds away: 1 ms at scale 0.1 rounds to 0 and becomes 1.
    if (v < 1.0)
        return 1;
    // Capped before the cast, since converting a double beyond int's range is undefined.
    return v > 2147483647.0 ? 2147483647 : static_cast<int>(v);
}

} // namespace seam

} // namespace vexil::vhc
