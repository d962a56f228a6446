#pragma once
// Repeating or one-shot timer on a run loop. The callback runs on the loop's thread;
// invalidate() may be called from any thread and stops further calls at once.
#include "platform/foundation/runLoop.h"

#include <atomic>
#include <functional>
#include <memory>

namespace plat {

class Timer : public std::enable_shared_from_this<Timer> {
public:
    using Fn = std::function<void(Timer&)>;

    // A timer not yet on any loop (RunLoop::addTimer).
    static std::shared_ptr<Timer> create(double intervalSeconds, bool repeats, Fn fn);
    // Created and added to the current thread's loop in mode.
    static std::shared_ptr<Timer> scheduled(double intervalSeconds, bool repeats, Fn fn,
                                            Mode mode = Mode::Default);

    void invalidate();
    bool isValid() const { return m_valid.load(); }
    double interval() const { return m_interval; }
    bool repeats() const { return m_repeats; }
    Mode mode() const { return m_mode; }

    ~Timer();

    // Loop side.
    struct Impl;
    Impl* impl() { return m_impl.get(); }
    void fire();
    void attach(Mode mode, std::unique_ptr<Impl> impl);

private:
    Timer(double interval, bool repeats, Fn fn);

    double m_interval;
    bool m_repeats;
    Fn m_fn;
    Mode m_mode = Mode::Default;
    std::atomic<bool> m_valid{true};
    std::unique_ptr<Impl> m_impl;
};

} // namespace plat
