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
};

} // namespace plat
