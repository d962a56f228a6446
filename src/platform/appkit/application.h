#pragma once
// The process's application object (a Qt widgets application). It must exist, on the main
// thread, before run loops, timers, alerts or windows are used.
namespace plat {

class Application {
public:
    // Creates the application object once; argc and argv must outlive it.
    static void init(int& argc, char** argv);
    // For tests and tools without a display: the offscreen platform unless QT_QPA_PLATFORM says
    // otherwise.
    static void initHeadless();
    static bool exists();
    // Runs the main run loop until quit().
    static int exec();
    static void quit();

    // For a host that has no application object (a program that binds a library's C functions
    // and nothing else): a headless one, made and run on a thread of the layer's own, which
    // then is the main thread. False, and nothing started, when an application object exists.
    // Nobody can answer a modal session there: alerts are logged and answered with their first
    // button, open panels are cancelled and modal windows are not run.
    static bool startOwnThread();
    // Ends what startOwnThread started: the main run loop ends, the application object is
    // destroyed on its thread and the thread is joined. Call it from another thread once
    // nothing uses the layer's run loops; also done when the layer is unloaded.
    static void endOwnThread();
    // Whether the application object is the one of startOwnThread.
    static bool ownThread();
};

} // namespace plat
