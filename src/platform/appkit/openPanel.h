#pragma once
// The file panel of the open dialog: the user picks files (or folders) and confirms or cancels.
// runModal() runs on the main thread (a call from another thread waits for it there) and answers
// true when the user confirmed; urls then holds the chosen paths. While a PanelScript exists no
// panel is shown: the script answers on the calling thread. Under the layer's own headless
// application object the panel counts as cancelled.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

struct OpenPanel {
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool allowsMultipleSelection = false;
    std::vector<std::string> allowedFileTypes; // extensions without the dot; empty: any
    std::string directory;

    bool runModal();
    std::vector<std::string> urls;
};

class PanelScript {
public:
    PanelScript();
    ~PanelScript();
    PanelScript(const PanelScript&) = delete;
    PanelScript& operator=(const PanelScript&) = delete;

    // The next panel is confirmed with these paths (empty: cancelled).
    PanelScript& choose(std::vector<std::string> paths);
    // Panels shown while the script exists.
    std::vector<OpenPanel> shown() const;

    static PanelScript* active();
    bool handle(OpenPanel& panel);

private:
    mutable std::mutex m_mutex;
    std::deque<std::vector<std::string>> m_answers;
    std::vector<OpenPanel> m_shown;
};

} // namespace plat
