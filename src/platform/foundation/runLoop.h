#pragma once
// Per-thread run loop of the scanner stack's platform layer, over the thread's Qt event
// dispatcher. Modes decide which timers fire: a timer added in Default does not fire while a
// modal alert runs (ModalPanel); one added in Common fires in both. Posted functions and file
// descriptors are served in every mode.
//
// A thread other than the main one whose loop has no timer, no descriptor and nothing posted
// returns from runFor at once, as a run loop without sources does; the main loop always runs.
// The application object (plat::Application) must exist before any run loop is used. An
// application object on the layer's own thread (Application::startOwnThread) ends with its
// main run loop; the next one gets a new main run loop.
#include <functional>
#include <memory>

namespace plat {

enum class Mode { Default, ModalPanel, Common };

class Timer;

class RunLoop {
public:
    enum class RunResult { Finished, Stopped, TimedOut, HandledSource };
    enum FdEvents : unsigned { FdRead = 1, FdWrite = 2 };

    // The loop of the calling thread, created on first use.
    static RunLoop& current();
    // The loop of the application's main thread.
    static RunLoop& main();
    static bool isMainThread();
    // Whether run loops can be used (the application object exists).
    static bool available();
    // For the layer's parts that keep work on the main run loop for the process (the serial port
    // list): ended runs on the main thread just before a main run loop ends, begun on the main
    // thread once the next one runs.
    static void observeMainLoop(std::function<void()> begun, std::function<void()> ended);
    // Ends the main run loop, on the main thread, before its application object goes: the
    // observers' ended, then its timers, watches and posted work are dropped (a performOnMain
    // waiting for dropped work returns).
    static void endMain();

    // Runs until stop().
    void run();
    // Runs for up to seconds in mode; stop() or, with returnAfterSource, the first handled
    // source ends it early.
    RunResult runFor(double seconds, Mode mode = Mode::Default, bool returnAfterSource = false);
    // Ends the innermost run of this loop; callable from any thread.
    void stop();
    // The mode of the innermost run (Default when none runs).
    Mode currentMode() const;
    // Brackets a nested run that is not this loop's own (a modal dialog's), on the loop's thread.
    void pushMode(Mode mode);
    void popMode();

    // Queues fn on this loop's thread; callable from any thread.
    void post(std::function<void()> fn);
    // Runs fn on the main thread. With wait, returns after fn ran (at once on the main thread),
    // or once the main run loop has dropped it.
    static void performOnMain(std::function<void()> fn, bool wait);
    // As performOnMain with wait, but fn runs only while no slice (runFor) or modal session of
    // the main loop is in progress, as a call from the main thread's own top level would: work
    // that ends what such a run uses cannot pull it away from under it.
    static void performOnMainAtTopLevel(std::function<void()> fn);
    // Runs fn at once on the main thread, else posts it there (never waits); dropped when no
    // application object exists.
    static void runOnMain(std::function<void()> fn);

    // Adds a timer (made with Timer::create) to this loop; callable only on the loop's thread.
    void addTimer(const std::shared_ptr<Timer>& timer, Mode mode);

    // Watches fd on this loop's thread; cb gets the ready events. Returns an id for removeFd.
    int addFd(int fd, unsigned events, std::function<void(int fd, unsigned events)> cb);
    void removeFd(int id);

    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    struct Impl;

private:
    explicit RunLoop(bool mainThread);
    std::unique_ptr<Impl> m_impl;
};

} // namespace plat
