#include "platform/appkit/application.h"

#include <QApplication>

#include <cstdlib>

namespace plat {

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
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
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

} // namespace plat
