#pragma once
// Modal alerts. runModal() shows the alert on the main thread (a call from another thread
// waits for it there) and answers 1000 + the index of the pressed button. While an AlertScript
// exists, no window is shown: the script answers on the calling thread and records the alert.
// Under the layer's own headless application object (Application::startOwnThread) the alert is
// logged and answered with its first button.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

enum class AlertStyle { Warning, Informational, Critical };

struct Alert {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons; // none: one "OK"
    AlertStyle style = AlertStyle::Warning;
    int level = 0;                    // window level; above 0 keeps the alert on top

    int runModal() const;
};

class AlertScript {
public:
    AlertScript();
    ~AlertScript();
    AlertScript(const AlertScript&) = delete;
    AlertScript& operator=(const AlertScript&) = delete;

    // The next alert should carry message; answer(i) gives its reply (default 0).
    AlertScript& expect(const std::string& message);
    AlertScript& answer(int index);

    // Every alert shown while the script exists, in order.
    std::vector<Alert> shown() const;
    // Waits up to ms for at least n alerts.
    bool waitFor(size_t n, int ms) const;
    // Texts of alerts that came unexpected or with another message than expected.
    std::vector<std::string> mismatches() const;

    // Backend side.
    static AlertScript* active();
    int handle(const Alert& a);

private:
    struct Expect {
        std::string message;
        int answer = 0;
    };
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::deque<Expect> m_expect;
    std::vector<Alert> m_shown;
    std::vector<std::string> m_mismatches;
};

} // namespace plat
