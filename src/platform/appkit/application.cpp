#include "platform/appkit/application.h"

#include "platform/foundation/runLoop.h"

#include <QApplication>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace plat {

namespace {

// The thread of an application object of the layer's own. A QThread, never deleted: Qt keeps
// the thread's data with this object, and objects made there (the platform plugin) are destroyed
// only at process exit, after the thread has ended.
class OwnAppThread : public QThread {
public:
    // Starts the thread and waits until its application object exists.
    void begin()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_app = nullptr;
        }
        start();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_app != nullptr; });
    }

    // Ends exec: queued, so that an end right after the start is not lost before exec runs;
    // exit ends nested runs (a run-loop slice) as well.
    void end()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_app)
            QMetaObject::invokeMethod(m_app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }

protected:
    void run() override
    {
        static int argc = 1;
        static char name[] = "plat";
        static char* argv[] = {name, nullptr};
        auto* app = new QApplication(argc, argv);
        // Its windows come and go (progress windows); only endOwnThread ends it.
        QApplication::setQuitOnLastWindowClosed(false);
        RunLoop::main(); // its context lives on this thread
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_app = app;
        }
        m_cv.notify_all();
        QApplication::exec();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_app = nullptr;
        }
        RunLoop::endMain();
        delete app;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    QApplication* m_app = nullptr;
};

struct OwnThread {
    std::mutex mutex;
    OwnAppThread* thread = nullptr;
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
    if (o.thread)
        o.thread->wait(); // one that ended by itself
    else
        o.thread = new OwnAppThread; // lives for the process
    setHeadlessPlatform();
    o.thread->begin();
    o.running = true;
    return true;
}

void Application::endOwnThread()
{
    OwnThread& o = own();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (!o.thread || QThread::currentThread() == o.thread)
        return;
    o.thread->end();
    o.thread->wait();
    o.running = false;
}

bool Application::ownThread()
{
    return own().running.load();
}

} // namespace plat
