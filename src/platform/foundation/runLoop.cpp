/*
 * Builds run loops out of Qt event loops. A loop owns a context object on its thread; timers,
 * socket notifiers and posted functions are tied to that object and go when it is deleted. Runs in
 * progress form a stack of frames, whose last entry gives the mode and is the one that stop() or a
 * served source ends. Other threads reach a loop through LoopCore, whose mutex settles the race
 * between a post and the loop's end. Timers are owned by the loop that serves them until they are
 * invalidated.
 */
#include "platform/foundation/runLoop.h"

#include "platform/foundation/timer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace plat {

namespace {

// Common on either side matches. Otherwise the two must be equal: a Default timer fires in a
// Common run but not in a ModalPanel one.
bool modesMatch(Mode timerMode, Mode runMode)
{
    return timerMode == Mode::Common || runMode == Mode::Common || timerMode == runMode;
}

} // namespace

// Lives as long as anything may post to the loop; ctx is deleted with the loop, after which
// posts are dropped.
struct LoopCore {
    std::mutex mutex;
    QObject* ctx = nullptr;
    bool alive = true;
    std::atomic<int> pendingPosts{0};

    bool post(std::function<void()> fn)
    {
        // Held until the call is queued, so the destructor cannot take ctx away between the check
        // and invokeMethod.
        std::lock_guard<std::mutex> lock(mutex);
        if (!alive || !ctx)
            return false;
        // Counted before queueing, because the loop's thread may run the call and count it down at
        // once.
        ++pendingPosts;
        QMetaObject::invokeMethod(ctx, [this, fn = std::move(fn)] {
            // Counted down before fn runs, so a runFor inside fn does not take the call being
            // served for a waiting source.
            --pendingPosts;
            fn();
        }, Qt::QueuedConnection);
        return true;
    }
};

struct Timer::Impl {
    std::shared_ptr<LoopCore> core;
    RunLoop::Impl* loop = nullptr;
    QTimer* qt = nullptr; // owned by the loop's ctx; touched only on the loop's thread
    // A timeout came while the mode did not match; fireMissed() makes up for it later.
    bool missed = false;
};

struct RunLoop::Impl {
    struct Frame {
        Mode mode;
        QEventLoop* loop = nullptr; // null for a modal run that is not ours (an alert's dialog)
        bool returnAfterSource = false;
        bool handled = false;
        bool stopped = false;
        bool nested = true; // a slice or a modal session; run() is a top level
    };
    struct FdWatch {
        QSocketNotifier* read = nullptr;
        QSocketNotifier* write = nullptr;
        std::function<void(int, unsigned)> cb;
    };

    bool mainThread = false;
    std::shared_ptr<LoopCore> core = std::make_shared<LoopCore>();
    QThread* thread = nullptr;
    std::vector<Frame> frames;
    // Copy of the last frame's mode, atomic so that it can be read without touching frames, which
    // belongs to the loop's thread.
    std::atomic<int> topMode{static_cast<int>(Mode::Default)};
    // Strong references: a timer stays alive here even when its creator keeps no pointer to it.
    std::vector<std::shared_ptr<Timer>> timers;
    // Keyed by watch id, not by descriptor, so one descriptor can have several watches and an old
    // id does not match a newer watch.
    std::map<int, FdWatch> fds;
    int nextFdId = 1;
    // Work held until no slice or modal session of this loop runs (performOnMainAtTopLevel).
    std::deque<std::function<void()>> atTopLevel;

    bool onThread() const { return QThread::currentThread() == thread; }
    Mode mode() const { return static_cast<Mode>(topMode.load()); }
    // Searches the whole stack: a run() started from inside a runFor() still counts as nested,
    // since the slice below it has not ended.
    bool inNestedRun() const
    {
        return std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.nested; });
    }

    void pushMode(Frame f)
    {
        frames.push_back(f);
        topMode = static_cast<int>(f.mode);
    }
    void popMode()
    {
        frames.pop_back();
        topMode = static_cast<int>(frames.empty() ? Mode::Default : frames.back().mode);
        // Comes after topMode is updated, so missed timers are matched against the mode that is in
        // force again.
        fireMissed();
        // Posted, not called, so the run that just ended can return to its caller before held work
        // starts.
        if (!atTopLevel.empty() && !inNestedRun())
            core->post([this] { runAtTopLevel(); });
    }

    // Runs held work while no nested run is active; work that starts one leaves the rest for
    // its end.
    void runAtTopLevel()
    {
        while (!atTopLevel.empty() && !inNestedRun()) {
            // Taken off the queue before the call, as fn may run the loop and get back to this
            // queue.
            std::function<void()> fn = std::move(atTopLevel.front());
            atTopLevel.pop_front();
            fn();
        }
    }

    // A source was served: a run that returns after one ends here.
    void handled()
    {
        if (frames.empty())
            return;
        // Runs that the source started itself have popped their frames by now, so the last frame
        // is the run that served it.
        Frame& f = frames.back();
        f.handled = true;
        // Exit codes tell runFor() why it ended: 0 is the time limit, 1 is stop() and 2 is a
        // served source.
        if (f.returnAfterSource && f.loop)
            f.loop->exit(2);
    }

    void fireMissed()
    {
        for (const auto& t : timers) {
            Timer::Impl* ti = t->impl();
            if (ti && ti->missed && t->isValid() && modesMatch(t->mode(), mode())) {
                ti->missed = false;
                std::weak_ptr<Timer> w = t;
                // Deferred to the event loop, because a callback run here could add or drop timers
                // while the list is being walked. The weak pointer lets the timer go away in
                // between.
                QTimer::singleShot(0, core->ctx, [w] {
                    if (auto s = w.lock())
                        s->fire();
                });
            }
        }
    }

    // A timeout in a mode that does not match is noted, not queued. A repeating timer that ticks
    // three times during a modal run therefore gets one make-up call afterwards, and a one-shot
    // timer, whose QTimer is spent by then, still gets its call.
    void onTimeout(const std::shared_ptr<Timer>& t)
    {
        if (!t->isValid())
            return;
        if (!modesMatch(t->mode(), mode())) {
            t->impl()->missed = true;
            return;
        }
        t->fire();
        handled();
    }

    void dropTimer(Timer* t)
    {
        for (auto it = timers.begin(); it != timers.end(); ++it) {
            if (it->get() == t) {
                Timer::Impl* ti = t->impl();
                if (ti && ti->qt) {
                    // Later: this may run inside the timer's own timeout signal.
                    ti->qt->stop();
                    ti->qt->deleteLater();
                    ti->qt = nullptr;
                }
                // This may release the last reference, so t must not be used after it.
                timers.erase(it);
                return;
            }
        }
    }

    // Timers count only if they could fire in m. A worker thread whose sole source is a Default
    // timer gets Finished at once from a ModalPanel run.
    bool hasSources(Mode m) const
    {
        if (!fds.empty() || core->pendingPosts.load() > 0)
            return true;
        for (const auto& t : timers)
            if (t->isValid() && modesMatch(t->mode(), m))
                return true;
        return false;
    }
};

namespace {

// Destroyed when its thread ends, which invalidates the timers still on that loop.
thread_local std::unique_ptr<RunLoop> tlLoop;

// The main run loop and its observers; never destroyed, so that an application object's own
// thread ending at process exit still finds them.
struct MainState {
    std::mutex mutex;
    RunLoop* loop = nullptr;
    std::vector<std::pair<std::function<void()>, std::function<void()>>> observers; // begun, ended
};
MainState& mainState()
{
    static MainState* state = new MainState;
    return *state;
}

QCoreApplication& app()
{
    QCoreApplication* a = QCoreApplication::instance();
    if (!a)
        throw std::logic_error("plat::RunLoop used before the application object exists");
    return *a;
}

} // namespace

RunLoop::RunLoop(bool mainThread) : m_impl(std::make_unique<Impl>())
{
    m_impl->mainThread = mainThread;
    m_impl->thread = mainThread ? app().thread() : QThread::currentThread();
    if (!mainThread) {
        // An adopted thread gets its event dispatcher with its first event loop.
        QEventLoop ensureDispatcher;
    }
    auto* ctx = new QObject;
    // The main loop is created by whichever thread asks first. Queued calls run on the thread
    // their receiver lives on, so the object has to move to the main thread.
    if (QThread::currentThread() != m_impl->thread)
        ctx->moveToThread(m_impl->thread);
    m_impl->core->ctx = ctx;
}

RunLoop::~RunLoop()
{
    QObject* ctx = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_impl->core->mutex);
        // From here on posts return false. A post already under way has finished queueing, since
        // it holds the same mutex.
        m_impl->core->alive = false;
        ctx = m_impl->core->ctx;
        m_impl->core->ctx = nullptr;
    }
    // A timer of a loop that ends never fires again: it is invalid from now on, and nothing
    // reaches back into this loop through it.
    std::vector<std::shared_ptr<Timer>> timers;
    // Emptied first: invalidate() leads back to dropTimer(), which would otherwise erase from the
    // list being walked.
    timers.swap(m_impl->timers);
    for (auto& t : timers) {
        if (t->impl())
            t->impl()->qt = nullptr; // deleted with ctx
        t->invalidate();
    }
    m_impl->fds.clear();
    // Takes the QTimers, the notifiers and the calls still queued with it. Destroying a queued
    // call releases its token, which wakes a thread waiting in postAndWait().
    delete ctx;
}

bool RunLoop::available()
{
    return QCoreApplication::instance() != nullptr;
}

bool RunLoop::isMainThread()
{
    QCoreApplication* a = QCoreApplication::instance();
    return a && QThread::currentThread() == a->thread();
}

RunLoop& RunLoop::main()
{
    MainState& m = mainState();
    std::vector<std::function<void()>> begun;
    RunLoop* loop = nullptr;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (!m.loop) {
            // Without an application object the constructor throws and m.loop stays null, so a
            // later call can try again.
            m.loop = new RunLoop(true); // lives as long as its application object
            for (const auto& o : m.observers)
                begun.push_back(o.first);
        }
        loop = m.loop;
    }
    // Queued, so these run on the main thread even when another thread created the loop.
    for (auto& fn : begun)
        loop->post(std::move(fn));
    return *loop;
}

// An observer added while a main loop exists is told of that loop's end, but its begun is first
// posted when the next main loop is created.
void RunLoop::observeMainLoop(std::function<void()> begun, std::function<void()> ended)
{
    MainState& m = mainState();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.observers.emplace_back(std::move(begun), std::move(ended));
}

void RunLoop::endMain()
{
    MainState& m = mainState();
    RunLoop* loop = nullptr;
    std::vector<std::function<void()>> ended;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        loop = m.loop;
        if (!loop)
            return;
        for (const auto& o : m.observers)
            ended.push_back(o.second);
    }
    if (!loop->m_impl->onThread())
        throw std::logic_error("RunLoop::endMain off the main thread");
    // Run with the mutex free and the loop still in place, so these functions can call main() and
    // invalidate timers or remove watches on it.
    for (auto& fn : ended)
        fn();
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        // Cleared before the delete, so a call to main() from here on does not get the dying loop.
        m.loop = nullptr;
    }
    delete loop;
}

RunLoop& RunLoop::current()
{
    if (isMainThread())
        return main();
    if (!tlLoop) {
        // Called for its exception: a worker's loop needs the application object too.
        app();
        tlLoop.reset(new RunLoop(false));
    }
    return *tlLoop;
}

void RunLoop::run()
{
    Impl& d = *m_impl;
    if (!d.onThread())
        throw std::logic_error("RunLoop::run off its thread");
    QEventLoop loop;
    Impl::Frame f{Mode::Default, &loop};
    // Lets work for the top level run while this loop is in exec().
    f.nested = false;
    d.pushMode(f);
    loop.exec();
    d.popMode();
}

RunLoop::RunResult RunLoop::runFor(double seconds, Mode mode, bool returnAfterSource)
{
    Impl& d = *m_impl;
    if (!d.onThread())
        throw std::logic_error("RunLoop::runFor off its thread");
    if (!d.mainThread && !d.hasSources(mode))
        return RunResult::Finished;
    // Negative, infinite and NaN values all give a limit of 0 ms; 1.5 gives 1500. The cap of 2.0e9
    // ms, about 23 days, keeps the cast below within int.
    const double ms = std::isfinite(seconds) ? std::max(0.0, seconds * 1000.0) : 0.0;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, [&loop] { loop.exit(0); });
    limit.start(static_cast<int>(std::min(ms, 2.0e9)));
    Impl::Frame f{mode, &loop, returnAfterSource};
    d.pushMode(f);
    const int rc = loop.exec();
    // Read before popMode() removes the frame. The exit code alone is not enough: when a posted
    // function calls stop() under returnAfterSource, exit(1) is followed by exit(2) from
    // handled(), so rc is 2 although the run was stopped.
    const bool stopped = d.frames.back().stopped;
    d.popMode();
    if (stopped || rc == 1)
        return RunResult::Stopped;
    if (rc == 2)
        return RunResult::HandledSource;
    return RunResult::TimedOut;
}

void RunLoop::stop()
{
    // With no run in progress a stop has no effect; it is not kept for the next run.
    auto doStop = [d = m_impl.get()] {
        if (d->frames.empty())
            return;
        Impl::Frame& f = d->frames.back();
        f.stopped = true;
        if (f.loop)
            f.loop->exit(1);
    };
    // Frames may be changed only on the loop's thread. The other branch posts through the core and
    // not through post(), so that the stop itself does not count as a served source.
    if (m_impl->onThread())
        doStop();
    else
        m_impl->core->post(doStop);
}

Mode RunLoop::currentMode() const
{
    return m_impl->mode();
}

void RunLoop::pushMode(Mode mode)
{
    // The frame keeps nested at true, so an outside modal session holds back top-level work just
    // as a slice does.
    m_impl->pushMode({mode, nullptr});
}

void RunLoop::popMode()
{
    // Removes only a frame that pushMode() added. One with an event loop belongs to run() or
    // runFor(), which pop their own.
    if (!m_impl->frames.empty() && !m_impl->frames.back().loop)
        m_impl->popMode();
}

void RunLoop::post(std::function<void()> fn)
{
    Impl* d = m_impl.get();
    // The raw d is good for as long as the call can run, because queued calls are dropped with
    // ctx. handled() follows fn, so a run that returns after one source lets fn finish first.
    m_impl->core->post([d, fn = std::move(fn)] {
        fn();
        d->handled();
    });
}

void RunLoop::runOnMain(std::function<void()> fn)
{
    if (isMainThread())
        fn();
    else if (available())
        main().post(std::move(fn));
}

namespace {

// Posts work to loop and waits until it is gone: run, or dropped unrun when the loop ends. The
// wait lasts while anything holds the token that work gets.
void postAndWait(RunLoop& loop, std::function<void(std::shared_ptr<void> token)> work)
{
    struct Waiter {
        std::mutex mx;
        std::condition_variable cv;
        bool done = false;
    } waiter;
    struct Signal {
        explicit Signal(Waiter* waiter) : w(waiter) {}
        Signal(const Signal&) = delete;
        Signal& operator=(const Signal&) = delete;
        Waiter* w;
        // Signalling from the destructor covers both outcomes: the work ran and let go of its
        // token, or it was destroyed unrun.
        ~Signal()
        {
            std::lock_guard<std::mutex> lock(w->mx);
            w->done = true;
            // Notified while the lock is held: once the waiting thread can see done it returns,
            // and the condition variable on its stack is gone.
            w->cv.notify_all();
        }
    };
    {
        // The inner scope ends this thread's own reference before the wait; kept longer, it would
        // hold the Signal alive and the wait would not end.
        std::shared_ptr<void> token = std::make_shared<Signal>(&waiter);
        loop.post([work = std::move(work), token]() mutable { work(std::move(token)); });
    }
    std::unique_lock<std::mutex> lock(waiter.mx);
    waiter.cv.wait(lock, [&] { return waiter.done; });
}

} // namespace

void RunLoop::performOnMain(std::function<void()> fn, bool wait)
{
    RunLoop& m = main();
    if (!wait) {
        m.post(std::move(fn));
        return;
    }
    // Waiting here would block the very thread that has to run fn.
    if (isMainThread()) {
        fn();
        return;
    }
    postAndWait(m, [fn = std::move(fn)](std::shared_ptr<void>) { fn(); });
}

void RunLoop::performOnMainAtTopLevel(std::function<void()> fn)
{
    RunLoop& m = main();
    if (isMainThread()) {
        fn(); // waiting here for the main thread's top level would never end
        return;
    }
    Impl* d = m.m_impl.get();
    postAndWait(m, [d, fn = std::move(fn)](std::shared_ptr<void> token) {
        // Asked on the main thread, where frames is changed, so the answer still holds when fn
        // starts.
        if (d->inNestedRun())
            d->atTopLevel.push_back([fn, token] { fn(); }); // the wait goes on with it
        else
            fn();
    });
}

void RunLoop::addTimer(const std::shared_ptr<Timer>& timer, Mode mode)
{
    Impl& d = *m_impl;
    if (!d.onThread())
        throw std::logic_error("RunLoop::addTimer off its thread");
    // A timer that has an Impl was already added to a loop, so adding it again does nothing.
    if (!timer || !timer->isValid() || timer->impl())
        return;
    auto ti = std::make_unique<Timer::Impl>();
    ti->core = d.core;
    ti->loop = &d;
    ti->qt = new QTimer(d.core->ctx);
    ti->qt->setSingleShot(!timer->repeats());
    ti->qt->setTimerType(Qt::PreciseTimer);
    // Weak, so that the timers list alone decides how long the loop keeps the timer.
    std::weak_ptr<Timer> w = timer;
    Impl* dp = &d;
    QObject::connect(ti->qt, &QTimer::timeout, d.core->ctx, [dp, w] {
        if (auto t = w.lock())
            dp->onTimeout(t);
    });
    const double ms = std::max(0.0, timer->interval() * 1000.0);
    // 0.25 s starts as 250 ms and a negative interval as 0. Fractions of a millisecond are cut, so
    // 0.0004 s also gives 0. The timeout cannot come before attach() below, as this thread's event
    // loop delivers it.
    ti->qt->start(static_cast<int>(std::min(ms, 2.0e9)));
    timer->attach(mode, std::move(ti));
    d.timers.push_back(timer);
}

int RunLoop::addFd(int fd, unsigned events, std::function<void(int, unsigned)> cb)
{
    Impl& d = *m_impl;
    if (!d.onThread())
        throw std::logic_error("RunLoop::addFd off its thread");
    const int id = d.nextFdId++;
    Impl::FdWatch w;
    w.cb = std::move(cb);
    Impl* dp = &d;
    auto hook = [dp, id, fd](unsigned ev) {
        // Looked up afresh for each event, so one that arrives after removeFd() finds no entry and
        // is ignored.
        auto it = dp->fds.find(id);
        if (it == dp->fds.end())
            return;
        auto cbCopy = it->second.cb; // the callback may remove its own watch
        cbCopy(fd, ev);
        dp->handled();
    };
    // Each direction has its own notifier, so a descriptor that is both readable and writable
    // leads to two calls of cb with one flag each.
    if (events & FdRead) {
        w.read = new QSocketNotifier(fd, QSocketNotifier::Read, d.core->ctx);
        QObject::connect(w.read, &QSocketNotifier::activated, d.core->ctx, [hook] { hook(FdRead); });
    }
    if (events & FdWrite) {
        w.write = new QSocketNotifier(fd, QSocketNotifier::Write, d.core->ctx);
        QObject::connect(w.write, &QSocketNotifier::activated, d.core->ctx, [hook] { hook(FdWrite); });
    }
    d.fds.emplace(id, std::move(w));
    return id;
}

void RunLoop::removeFd(int id)
{
    Impl& d = *m_impl;
    auto it = d.fds.find(id);
    if (it == d.fds.end())
        return;
    // deleteLater: the notifier may be the one whose signal is being delivered.
    if (it->second.read) {
        // Disabled at once, because deletion waits for the event loop and a ready descriptor could
        // signal again before that.
        it->second.read->setEnabled(false);
        it->second.read->deleteLater();
    }
    if (it->second.write) {
        it->second.write->setEnabled(false);
        it->second.write->deleteLater();
    }
    d.fds.erase(it);
}

// ---- Timer

Timer::Timer(double interval, bool repeats, Fn fn) : m_interval(interval), m_repeats(repeats), m_fn(std::move(fn)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
Timer::~Timer() = default;

std::shared_ptr<Timer> Timer::create(double intervalSeconds, bool repeats, Fn fn)
{
    // The constructor is private, which make_shared could not reach.
    return std::shared_ptr<Timer>(new Timer(intervalSeconds, repeats, std::move(fn)));
}

std::shared_ptr<Timer> Timer::scheduled(double intervalSeconds, bool repeats, Fn fn, Mode mode)
{
    auto t = create(intervalSeconds, repeats, std::move(fn));
    RunLoop::current().addTimer(t, mode);
    return t;
}

void Timer::attach(Mode mode, std::unique_ptr<Impl> impl)
{
    m_mode = mode;
    m_impl = std::move(impl);
}

void Timer::fire()
{
    if (!m_valid.load())
        return;
    auto self = shared_from_this(); // the callback may invalidate and release the timer
    // Done before the callback, so a one-shot timer already reads as invalid inside it and a
    // nested fire() does nothing.
    if (!m_repeats)
        invalidate();
    m_fn(*this);
}

void Timer::invalidate()
{
    // The exchange lets one caller through when several threads invalidate together, so the drop
    // happens once.
    if (!m_valid.exchange(false))
        return;
    if (!m_impl)
        return;
    // Copied to locals because dropping may free this timer and its Impl, even from the loop's
    // thread while this call is still in post().
    std::shared_ptr<LoopCore> core = m_impl->core;
    RunLoop::Impl* loop = m_impl->loop;
    Timer* self = this;
    auto drop = [loop, self] { loop->dropTimer(self); };
    if (loop->onThread())
        drop();
    else
        core->post(drop); // the loop holds the timer until then
}

} // namespace plat
