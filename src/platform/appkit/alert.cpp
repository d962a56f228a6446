/*
 * Turns an alert into a Qt message box or, while a script is registered, into a prepared reply.
 * runModal asks the script first, then handles the headless case, and only then sends showOnMain
 * to the main run loop and waits for the result. The script takes replies from a queue in order,
 * so expectations must be queued before their alert arrives. One mutex guards the queue and the
 * records.
 */
#include "platform/appkit/alert.h"

#include "platform/appkit/application.h"
#include "platform/foundation/runLoop.h"
#include "platform/foundation/system.h"

#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include <atomic>
#include <chrono>

namespace plat {

namespace {
// Does not own the script; the one constructed last is the one in use.
std::atomic<AlertScript*> gScript{nullptr};

int showOnMain(const Alert& a)
{
    QMessageBox box;
    box.setText(QString::fromStdString(a.message));
    box.setInformativeText(QString::fromStdString(a.informative));
    box.setIcon(a.style == AlertStyle::Critical ? QMessageBox::Critical
                : a.style == AlertStyle::Informational ? QMessageBox::Information
                                                        : QMessageBox::Warning);
    if (a.level > 0)
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    std::vector<std::string> titles = a.buttons.empty() ? std::vector<std::string>{"OK"} : a.buttons;
    std::vector<QPushButton*> buttons;
    for (size_t i = 0; i < titles.size(); ++i)
        buttons.push_back(box.addButton(QString::fromStdString(titles[i]),
                                        i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    box.setDefaultButton(buttons.front());
    RunLoop& loop = RunLoop::main();
    // The modal mode must be popped again once exec returns, so pushes and pops stay paired.
    loop.pushMode(Mode::ModalPanel);
    box.exec();
    loop.popMode();
    // The third button gives 1002; if no button matches, the first one's answer is returned.
    for (size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i])
            return 1000 + static_cast<int>(i);
    return 1000;
}
} // namespace

int Alert::runModal() const
{
    if (AlertScript* s = gScript.load())
        return s->handle(*this);
    if (Application::ownThread()) {
        sysLog("Alert not shown (no display): %s %s", message.c_str(), informative.c_str());
        return 1000;
    }
    int result = 1000;
    // The lambda refers to this stack frame, so the call has to wait for it.
    RunLoop::performOnMain([&] { result = showOnMain(*this); }, true);
    return result;
}

AlertScript::AlertScript()
{
    gScript = this;
}

AlertScript::~AlertScript()
{
    AlertScript* self = this;
    // Clears the pointer only if it still names this script, so a newer one stays registered.
    gScript.compare_exchange_strong(self, nullptr);
}

AlertScript* AlertScript::active()
{
    return gScript.load();
}

AlertScript& AlertScript::expect(const std::string& message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_expect.push_back({message, 0});
    return *this;
}

AlertScript& AlertScript::answer(int index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Changes the expectation queued last; with an empty queue it has no effect.
    if (!m_expect.empty())
        m_expect.back().answer = index;
    return *this;
}

int AlertScript::handle(const Alert& a)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shown.push_back(a);
    int answer = 0;
    if (m_expect.empty()) {
        m_mismatches.push_back(a.message);
    } else {
        // A mismatch still uses up the expectation and its answer, so later alerts are compared
        // with the entries after it.
        if (m_expect.front().message != a.message)
            m_mismatches.push_back(a.message);
        answer = m_expect.front().answer;
        m_expect.pop_front();
    }
    m_cv.notify_all();
    return 1000 + answer;
}

std::vector<Alert> AlertScript::shown() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_shown;
}

bool AlertScript::waitFor(size_t n, int ms) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_shown.size() >= n; });
}

std::vector<std::string> AlertScript::mismatches() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mismatches;
}

} // namespace plat
