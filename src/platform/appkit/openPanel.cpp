/*
 * Answers a request for files from a scripted queue or a Qt file dialog. A PanelScript registers
 * itself in a global pointer; runModal consults that first, then counts the layer's own headless
 * thread as a cancel, and only then shows the dialog on the main thread. On each path urls is
 * emptied before it is filled.
 */
#include "platform/appkit/openPanel.h"

#include "platform/appkit/application.h"
#include "platform/foundation/runLoop.h"

#include <QFileDialog>
#include <QStringList>

#include <atomic>

namespace plat {

namespace {
std::atomic<PanelScript*> gScript{nullptr};

bool showOnMain(OpenPanel& p)
{
    QFileDialog dialog;
    // Multiple selection outranks canChooseFiles; a folder is picked only when both are false.
    dialog.setFileMode(p.allowsMultipleSelection ? QFileDialog::ExistingFiles
                       : p.canChooseFiles        ? QFileDialog::ExistingFile
                                                 : QFileDialog::Directory);
    if (!p.allowedFileTypes.empty()) {
        QStringList patterns;
        for (const auto& t : p.allowedFileTypes)
            patterns << "*." + QString::fromStdString(t);
        // Types "png" and "jpg" give the single filter "*.png *.jpg".
        dialog.setNameFilter(patterns.join(' '));
    }
    if (!p.directory.empty())
        dialog.setDirectory(QString::fromStdString(p.directory));
    RunLoop& loop = RunLoop::main();
    loop.pushMode(Mode::ModalPanel);
    const bool ok = dialog.exec() == QDialog::Accepted;
    loop.popMode();
    p.urls.clear();
    if (ok)
        for (const QString& f : dialog.selectedFiles())
            p.urls.push_back(f.toStdString());
    return ok;
}
} // namespace

bool OpenPanel::runModal()
{
    if (PanelScript* s = gScript.load())
        return s->handle(*this);
    if (Application::ownThread()) {
        urls.clear();
        return false; // nobody could choose: as cancelled
    }
    bool ok = false;
    // ok is captured by reference, so this must wait until the dialog has returned.
    RunLoop::performOnMain([&] { ok = showOnMain(*this); }, true);
    return ok;
}

PanelScript::PanelScript()
{
    gScript = this;
}

PanelScript::~PanelScript()
{
    PanelScript* self = this;
    // Cleared only if it still names this script: with A, then B constructed, destroying A leaves
    // B active.
    gScript.compare_exchange_strong(self, nullptr);
}

PanelScript* PanelScript::active()
{
    return gScript.load();
}

PanelScript& PanelScript::choose(std::vector<std::string> paths)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.push_back(std::move(paths));
    return *this;
}

std::vector<OpenPanel> PanelScript::shown() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_shown;
}

bool PanelScript::handle(OpenPanel& panel)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    panel.urls.clear();
    if (!m_answers.empty()) {
        panel.urls = m_answers.front();
        m_answers.pop_front();
    }
    // Recorded after the answer is filled in, so shown() returns panels with their urls.
    m_shown.push_back(panel);
    return !panel.urls.empty();
}

} // namespace plat
