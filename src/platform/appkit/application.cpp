#include "platform/appkit/application.h"

#include "platform/foundation/runLoop.h"

#include <QApplication>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace plat {

namespace {

struct OwnThread {
    std::mutex mutex;
    std::thread thread;
    QApplication* app = nullptr;
    std::atomic<bool> running{false};
};

OwnThread& own()
{
    static OwnThread* state = new OwnThread; // outlives the guard below
    return *state;
}

// A host that unloads the layer or ends the process without ending the thread: it is ended
// and joined here.
struct OwnThreadGuard {
    ~OwnThreadGuard() { Application::endOwnThread(); }
} gOwnThreadGuard;

void setHeadlessPlatform()
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
}

} // namespace

void Application::init(int& argc, char** argv)
{
    if (!QCoreApplication::instance())
        new QApplication(argc, argv); // lives for the process
}

void Application::initHeadless()
{
    static int argc = 1;
    static char name[] = "plat";
    static char* argv[] = {name, nullptr};
    setHeadlessPlatform();
    init(argc, argv);
}

bool Application::exists()
{
    return QCoreApplication::instance() != nullptr;
}

int Application::exec()
{
    return QApplication::exec();
}

void Application::quit()
{
    QCoreApplication::quit();
}

bool Application::startOwnThread()
{
    OwnThread& o = own();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (QCoreApplication::instance())
        return false;
    if (o.thread.joinable())
        o.thread.join(); // one that ended by itself
    setHeadlessPlatform();
    std::promise<QApplication*> made;
    std::future<QApplication*> madeFuture = made.get_future();
    o.thread = std::thread([&made] {
        static int argc = 1;
        static char name[] = "plat";
        static char* argv[] = {name, nullptr};
        auto* app = new QApplication(argc, argv);
        // Its windows come and go (progress windows); only endOwnThread ends it.
        QApplication::setQuitOnLastWindowClosed(false);
        RunLoop::main(); // its context lives on this thread
        made.set_value(app);
        QApplication::exec();
        RunLoop::endMain();
        delete app;
    });
    o.app = madeFuture.get();
    o.running = true;
    return true;
}

void Application::endOwnThread()
{
    OwnThread& o = own();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (!o.thread.joinable() || o.thread.get_id() == std::this_thread::get_id())
        return;
    // Queued, so that an end right after the start is not lost before exec runs; exit ends
    // nested runs (a run-loop slice, a modal window) as well.
    QMetaObject::invokeMethod(o.app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    o.thread.join();
    o.app = nullptr;
    o.running = false;
}

bool Application::ownThread()
{
    return own().running.load();
}

} // namespace plat
