/*
 * Builds a window from a Qt Designer form and drives its controls by object name, turning Qt
 * signals and events into the caller's callbacks. A control that is absent or of the wrong kind
 * makes a call do nothing or return a default. Clicks and Return go to the action map; two event
 * filters report file drops and the closing of the window. show and runModal re-arm the close
 * callback, and runModal blocks in a nested event loop that stopModal, a close or the destructor
 * ends. A lifetime token tells posted work and a returning modal run whether the window still
 * exists.
 */
#include "platform/appkit/window.h"

#include "platform/appkit/application.h"
#include "platform/foundation/runLoop.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QUrl>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QProgressBar>
#include <QTableWidget>
#include <QUiLoader>
#include <QWidget>

#include <algorithm>
#include <map>
#include <mutex>

namespace plat {

namespace {

// Guards gObserver. The function is copied under the lock and called outside it, so an observer
// may itself call setShowObserver without deadlock.
std::mutex gObserverMutex;
std::function<void(Window&)> gObserver;

QColor toQt(Rgb c)
{
    return QColor(c.r, c.g, c.b);
}

Rgb fromQt(const QColor& c)
{
    return Rgb{uint8_t(c.red()), uint8_t(c.green()), uint8_t(c.blue())};
}

QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace

// Takes dragged files on one control and hands their paths to the window's callback.
class DropFilter : public QObject {
public:
    DropFilter(QWidget* target, std::function<bool(const std::vector<std::string>&)> fn)
        : m_target(target), m_fn(std::move(fn))
    {
    }
    // Returning true consumes the event; false lets the control handle it as usual.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_target)
            return false;
        switch (event->type()) {
        case QEvent::DragEnter: {
            auto* e = static_cast<QDragEnterEvent*>(event);
            // A drag without URLs, such as plain text, is left to the control.
            if (!e->mimeData()->hasUrls())
                return false;
            setHighlight(true);
            e->acceptProposedAction();
            return true;
        }
        case QEvent::DragLeave:
            setHighlight(false);
            return false;
        case QEvent::Drop: {
            auto* e = static_cast<QDropEvent*>(event);
            setHighlight(false);
            std::vector<std::string> paths;
            // URLs that are not local files are skipped, so a drop of web links alone reaches the
            // callback with an empty list.
            for (const QUrl& u : e->mimeData()->urls())
                if (u.isLocalFile())
                    paths.push_back(u.toLocalFile().toStdString());
            if (drop(paths))
                e->acceptProposedAction();
            else
                e->ignore();
            return true;
        }
        default:
            return false;
        }
    }
    // Shared by real drops and Window::dropFiles; without a callback the files are refused.
    bool drop(const std::vector<std::string>& paths) { return m_fn && m_fn(paths); }
    void setHighlight(bool on)
    {
        m_highlight = on;
        if (m_target)
            m_target->setStyleSheet(on ? QStringLiteral("border: 5px solid red;") : QString());
    }
    bool highlighted() const { return m_highlight; }

private:
    // Becomes null when Qt deletes the control, which setHighlight checks before touching it.
    QPointer<QWidget> m_target;
    std::function<bool(const std::vector<std::string>&)> m_fn;
    bool m_highlight = false;
};

// Sends windowWillClose once per close, whoever closes the window.
class CloseFilter : public QObject {
public:
    // The pointer is borrowed: Impl owns this filter and so outlives it.
    explicit CloseFilter(Window::Impl* impl) : m_impl(impl) { }
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Window::Impl* m_impl;
};

// The state behind a Window. The filters and the control callbacks point back into it or its
// Window, so the widgets must be deleted while it still exists, as ~Window does.
struct Window::Impl {
    std::string className;
    // Turns null if Qt deletes the widget elsewhere; the window then reads as not loaded.
    QPointer<QWidget> root;
    std::unique_ptr<CloseFilter> filter;
    std::function<void()> willClose;
    std::map<std::string, std::function<void()>> actions;
    // By table name, one flag per column; a column beyond the end of the vector is read-only. Kept
    // apart from the cells so that it survives setTableRows.
    std::map<std::string, std::vector<bool>> editableColumns;
    std::map<std::string, std::unique_ptr<DropFilter>> drops;
    // Points to the event loop on runModal's stack while a session lasts, otherwise null.
    QEventLoop* modal = nullptr;
    // Remembers a stop that came while no modal loop was set, for runModal to check before it
    // enters its loop.
    bool stopRequested = false;
    bool closing = false;
    // Lifetime token: others hold weak pointers to it, and the destructor resets it first.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    QWidget* find(const std::string& id) const
    {
        if (!root)
            return nullptr;
        if (id.empty())
            return root;
        return root->findChild<QWidget*>(qs(id));
    }
    QTableWidget* table(const std::string& id) const { return qobject_cast<QTableWidget*>(find(id)); }

    void willCloseOnce()
    {
        if (closing)
            return;
        // Set before the callback runs, so a callback that calls close() does not get called
        // again. show and runModal clear it.
        closing = true;
        if (willClose) {
            auto fn = willClose; // the callback may replace it
            fn();
        }
        // Closing also ends a modal session. Before the loop is set, the request is noted instead,
        // so that runModal does not start waiting for a window already closed.
        if (modal)
            modal->exit(0);
        else
            stopRequested = true;
    }

    // Brings the cells' flags in line with the stored columns. With flags {false, true} and three
    // columns, only column 1 becomes editable; a table without stored flags becomes read-only
    // throughout.
    void applyEditable(QTableWidget* t, const std::string& id)
    {
        const auto& cols = editableColumns[id];
        for (int r = 0; r < t->rowCount(); ++r)
            for (int c = 0; c < t->columnCount(); ++c)
                if (QTableWidgetItem* item = t->item(r, c)) {
                    const bool edit = c < int(cols.size()) && cols[size_t(c)];
                    item->setFlags(edit ? item->flags() | Qt::ItemIsEditable : item->flags() & ~Qt::ItemIsEditable);
                }
    }

    // Posted rather than called directly, so the observer runs from the main loop, also from
    // inside the modal session that runModal starts right after this.
    void notifyShown(Window* w)
    {
        std::function<void(Window&)> fn;
        {
            std::lock_guard<std::mutex> lock(gObserverMutex);
            fn = gObserver;
        }
        if (!fn)
            return;
        std::weak_ptr<int> token = alive;
        // w may be destroyed before the posted call runs; the expired token then keeps it from
        // being used.
        RunLoop::main().post([fn, token, w] {
            if (token.lock())
                fn(*w);
        });
    }
};

bool CloseFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Close && watched == m_impl->root.data())
        m_impl->willCloseOnce();
    // Never consumes the event, so Qt goes on to close the window.
    return false;
}

// A null or unreadable form leaves root null, and the window stays usable as an unloaded one:
// lookups find nothing.
Window::Window(const std::string& className, const char* formXml) : m(std::make_unique<Impl>())
{
    m->className = className;
    if (!formXml)
        return;
    QByteArray bytes(formXml);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QUiLoader loader;
    m->root = loader.load(&buffer);
    if (!m->root)
        return;
    // The form's top widget may be a plain QWidget; the flag makes it a window in its own right.
    m->root->setWindowFlag(Qt::Window, true);
    m->filter = std::make_unique<CloseFilter>(m.get());
    m->root->installEventFilter(m->filter.get());
    // The action runs from a copy: it may replace or remove itself.
    const auto fire = [this](const std::string& id) {
        auto it = m->actions.find(id);
        if (it != m->actions.end() && it->second) {
            auto fn = it->second;
            fn();
        }
    };
    // Connected once, with the action looked up by name at each click, so onAction may set or
    // replace it later. Using the button as context ends the connection with the button.
    for (QAbstractButton* b : m->root->findChildren<QAbstractButton*>()) {
        const std::string id = b->objectName().toStdString();
        QObject::connect(b, &QAbstractButton::clicked, b, [fire, id] { fire(id); });
    }
    for (QLineEdit* e : m->root->findChildren<QLineEdit*>()) {
        const std::string id = e->objectName().toStdString();
        QObject::connect(e, &QLineEdit::returnPressed, e, [fire, id] { fire(id); });
    }
}

Window::~Window()
{
    // First of all, so that a pending observer call or a runModal further up the stack sees that
    // the window is gone.
    m->alive.reset();
    // Only asks the loop to return; runModal itself resumes after this destructor has finished.
    if (m->modal)
        m->modal->exit(0);
    if (m->root) {
        for (auto& [id, f] : m->drops)
            if (QWidget* w = m->find(id))
                w->removeEventFilter(f.get());
        m->root->removeEventFilter(m->filter.get());
        // Deleted here while Impl is still intact, since the signal handlers of its controls
        // capture this Window.
        delete m->root.data();
    }
}

bool Window::isLoaded() const
{
    return m->root != nullptr;
}

const std::string& Window::className() const
{
    return m->className;
}

bool Window::hasControl(const std::string& id) const
{
    return m->find(id) != nullptr;
}

// What counts as the title depends on the control: the window's title for "", otherwise the text
// of a button, label or text field. Other kinds are ignored.
void Window::setTitle(const std::string& id, const std::string& text)
{
    QWidget* w = m->find(id);
    if (!w)
        return;
    if (id.empty())
        w->setWindowTitle(qs(text));
    else if (auto* b = qobject_cast<QAbstractButton*>(w))
        b->setText(qs(text));
    else if (auto* l = qobject_cast<QLabel*>(w))
        l->setText(qs(text));
    else if (auto* e = qobject_cast<QLineEdit*>(w))
        e->setText(qs(text));
}

std::string Window::title(const std::string& id) const
{
    QWidget* w = m->find(id);
    if (!w)
        return {};
    if (id.empty())
        return w->windowTitle().toStdString();
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text().toStdString();
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text().toStdString();
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return e->text().toStdString();
    return {};
}

void Window::setEnabled(const std::string& id, bool on)
{
    if (QWidget* w = m->find(id))
        w->setEnabled(on);
}

bool Window::isEnabled(const std::string& id) const
{
    QWidget* w = m->find(id);
    // Qt also reports a control as disabled when a parent of it is.
    return w && w->isEnabled();
}

void Window::setHidden(const std::string& id, bool hidden)
{
    // The name "" is refused here; the window itself is shown and hidden through show, orderOut
    // and close.
    if (QWidget* w = m->find(id); w && !id.empty())
        w->setHidden(hidden);
}

bool Window::isHidden(const std::string& id) const
{
    QWidget* w = m->find(id);
    // An unknown control counts as hidden. A control in a window not yet shown does not, unless it
    // was hidden explicitly.
    return !w || w->isHidden();
}

void Window::setChecked(const std::string& id, bool on)
{
    // Changes the state without running the action, as Qt sends clicked only for a click.
    if (auto* b = qobject_cast<QAbstractButton*>(m->find(id)))
        b->setChecked(on);
}

bool Window::isChecked(const std::string& id) const
{
    auto* b = qobject_cast<QAbstractButton*>(m->find(id));
    return b && b->isChecked();
}

void Window::setBackgroundColor(const std::string& id, Rgb color)
{
    QWidget* w = m->find(id);
    if (!w)
        return;
    QPalette p = w->palette();
    p.setColor(QPalette::Window, toQt(color));
    // Child widgets normally let their parent's background show through; without this the palette
    // colour would not be filled in.
    w->setAutoFillBackground(true);
    w->setPalette(p);
}

Rgb Window::backgroundColor(const std::string& id) const
{
    QWidget* w = m->find(id);
    return w ? fromQt(w->palette().color(QPalette::Window)) : Rgb{};
}

void Window::setIntValue(const std::string& id, int value)
{
    if (auto* p = qobject_cast<QProgressBar*>(m->find(id)))
        p->setValue(value);
}

int Window::intValue(const std::string& id) const
{
    auto* p = qobject_cast<QProgressBar*>(m->find(id));
    return p ? p->value() : 0;
}

void Window::setTextColor(const std::string& id, Rgb color)
{
    QWidget* w = m->find(id);
    if (!w)
        return;
    QPalette p = w->palette();
    // Labels draw with WindowText, buttons with ButtonText and text fields with Text. Setting the
    // three together fits each kind and lets textColor read back just one.
    p.setColor(QPalette::WindowText, toQt(color));
    p.setColor(QPalette::ButtonText, toQt(color));
    p.setColor(QPalette::Text, toQt(color));
    w->setPalette(p);
}

Rgb Window::textColor(const std::string& id) const
{
    QWidget* w = m->find(id);
    return w ? fromQt(w->palette().color(QPalette::WindowText)) : Rgb{};
}

void Window::onAction(const std::string& id, std::function<void()> fn)
{
    // Replaces an earlier action. The name is not checked, and an empty function switches the
    // action off.
    m->actions[id] = std::move(fn);
}

void Window::onWillClose(std::function<void()> fn)
{
    m->willClose = std::move(fn);
}

void Window::setTableRows(const std::string& id, const std::vector<std::vector<std::string>>& rows)
{
    QTableWidget* t = m->table(id);
    if (!t)
        return;
    // The table never loses columns: with 3 in the form and rows of 2 and 5 cells it gets 5, and
    // the short row is padded with empty cells.
    int columns = t->columnCount();
    for (const auto& r : rows)
        columns = std::max(columns, int(r.size()));
    t->setColumnCount(columns);
    t->setRowCount(int(rows.size()));
    // The table takes ownership of the new items and deletes those they replace.
    for (int r = 0; r < int(rows.size()); ++r)
        for (int c = 0; c < columns; ++c)
            t->setItem(r, c, new QTableWidgetItem(c < int(rows[size_t(r)].size()) ? qs(rows[size_t(r)][size_t(c)]) : QString()));
    // New items are editable by Qt's default, so the stored column flags must be applied again.
    m->applyEditable(t, id);
}

int Window::tableRowCount(const std::string& id) const
{
    QTableWidget* t = m->table(id);
    return t ? t->rowCount() : 0;
}

std::string Window::tableCell(const std::string& id, int row, int column) const
{
    QTableWidget* t = m->table(id);
    // Qt returns null for a position outside the table, which reads as an empty string.
    QTableWidgetItem* item = t ? t->item(row, column) : nullptr;
    return item ? item->text().toStdString() : std::string();
}

void Window::setTableCell(const std::string& id, int row, int column, const std::string& text)
{
    QTableWidget* t = m->table(id);
    // The table is not grown to fit; a cell outside it is ignored.
    if (!t || row < 0 || column < 0 || row >= t->rowCount() || column >= t->columnCount())
        return;
    if (QTableWidgetItem* item = t->item(row, column))
        item->setText(qs(text));
    else
        t->setItem(row, column, new QTableWidgetItem(qs(text)));
    m->applyEditable(t, id);
}

void Window::setTableColumnEditable(const std::string& id, int column, bool editable)
{
    QTableWidget* t = m->table(id);
    if (!t || column < 0)
        return;
    auto& cols = m->editableColumns[id];
    // Making column 2 editable in an empty list gives {false, false, true}. The column need not
    // exist yet: the flag takes effect once cells are set there.
    if (int(cols.size()) <= column)
        cols.resize(size_t(column) + 1, false);
    cols[size_t(column)] = editable;
    m->applyEditable(t, id);
}

bool Window::isTableColumnEditable(const std::string& id, int column) const
{
    auto it = m->editableColumns.find(id);
    return it != m->editableColumns.end() && column >= 0 && column < int(it->second.size()) &&
        it->second[size_t(column)];
}

void Window::selectTableRow(const std::string& id, int row)
{
    QTableWidget* t = m->table(id);
    if (!t)
        return;
    if (row < 0) {
        // Both are needed: clearing the selection leaves the current cell in place, and
        // selectedTableRow reads that one.
        t->clearSelection();
        t->setCurrentItem(nullptr);
    } else {
        t->selectRow(row);
    }
}

int Window::selectedTableRow(const std::string& id) const
{
    QTableWidget* t = m->table(id);
    // Qt gives -1 when there is no current row, the same as for an unknown table.
    return t ? t->currentRow() : -1;
}

void Window::setImage(const std::string& id, const uint8_t* gray, int width, int height, const std::string& caption,
                      Rgb captionColor, int captionPointSize)
{
    QWidget* w = m->find(id);
    if (!w || !gray || width <= 0 || height <= 0)
        return;
    QImage img(width, height, QImage::Format_Grayscale8);
    // Copied row by row because QImage pads its rows to 4 bytes: at width 5 the source advances by
    // 5 bytes per row, the image by 8.
    for (int y = 0; y < height; ++y)
        std::copy(gray + static_cast<size_t>(y) * width, gray + static_cast<size_t>(y + 1) * width, img.scanLine(y));
    QPixmap pix = QPixmap::fromImage(img);
    // The caption is painted on the pixmap, not on the grey image, so that it can have a colour.
    if (!caption.empty()) {
        QPainter painter(&pix);
        QFont font = painter.font();
        font.setBold(true);
        font.setPointSize(captionPointSize > 0 ? captionPointSize : 12);
        painter.setFont(font);
        painter.setPen(toQt(captionColor));
        painter.drawText(pix.rect(), Qt::AlignCenter, qs(caption));
    }
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        b->setIcon(QIcon(pix));
        // Without this the icon would be scaled down to the style's default icon size.
        b->setIconSize(pix.size());
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
        l->setPixmap(pix);
    }
    // Kept on the control for imageSize, which then need not know whether the picture is an icon
    // or a label's pixmap.
    w->setProperty("platImageSize", QSize(width, height));
    w->update();
}

std::pair<int, int> Window::imageSize(const std::string& id) const
{
    QWidget* w = m->find(id);
    if (!w)
        return {0, 0};
    const QSize s = w->property("platImageSize").toSize();
    // A control without a picture has no such property; that converts to a size of -1 x -1, raised
    // here to 0 x 0.
    return {std::max(s.width(), 0), std::max(s.height(), 0)};
}

void Window::onFileDrop(const std::string& id, std::function<bool(const std::vector<std::string>&)> fn)
{
    QWidget* w = m->find(id);
    if (!w)
        return;
    // The old filter is detached from the control before the assignment below destroys it.
    if (auto it = m->drops.find(id); it != m->drops.end())
        w->removeEventFilter(it->second.get());
    auto filter = std::make_unique<DropFilter>(w, std::move(fn));
    // Qt sends no drag or drop events to a control that does not accept drops.
    w->setAcceptDrops(true);
    w->installEventFilter(filter.get());
    m->drops[id] = std::move(filter);
}

// Calls the callback directly, without Qt events, so the highlight is not touched.
bool Window::dropFiles(const std::string& id, const std::vector<std::string>& paths)
{
    auto it = m->drops.find(id);
    return it != m->drops.end() && it->second->drop(paths);
}

bool Window::isDropHighlighted(const std::string& id) const
{
    auto it = m->drops.find(id);
    return it != m->drops.end() && it->second->highlighted();
}

void Window::setFrame(int x, int y, int width, int height)
{
    if (m->root)
        m->root->setGeometry(x, y, width, height);
}

Window::Frame Window::frame() const
{
    if (!m->root)
        return {};
    const QRect r = m->root->geometry();
    return {r.x(), r.y(), r.width(), r.height()};
}

Window::Frame Window::screenFrame()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return {};
    // The available area leaves out what the desktop reserves, such as a task bar or dock.
    const QRect r = screen->availableGeometry();
    return {r.x(), r.y(), r.width(), r.height()};
}

void Window::show()
{
    if (!m->root)
        return;
    // Arms onWillClose again for a window that was closed and is now reopened.
    m->closing = false;
    m->root->show();
    m->root->raise();
    m->notifyShown(this);
}

void Window::setLevel(int level)
{
    if (!m->root)
        return;
    const bool visible = m->root->isVisible();
    // Only the sign counts: levels 1 and 25 have the same effect here.
    m->root->setWindowFlag(Qt::WindowStaysOnTopHint, level > 0);
    if (visible)
        m->root->show(); // changing the flags hides the window
}

// Blocks the caller while a nested event loop keeps handling events. A call during a running
// session returns at once.
void Window::runModal()
{
    // Under the layer's own headless application object nobody could end the session.
    if (!m->root || m->modal || Application::ownThread())
        return;
    m->closing = false;
    // Drops a stop left from earlier, so calling stopModal before runModal does not prevent the
    // session.
    m->stopRequested = false;
    m->root->setWindowModality(Qt::ApplicationModal);
    m->root->show();
    m->root->raise();
    m->notifyShown(this);
    RunLoop& loop = RunLoop::main();
    loop.pushMode(Mode::ModalPanel);
    QEventLoop events;
    m->modal = &events;
    std::weak_ptr<int> token = m->alive;
    // Showing the window above can already run code that closes or stops it; exec would then wait
    // for an end that has passed.
    if (!m->stopRequested)
        events.exec();
    // The window may have been destroyed inside the loop. The token is a local copy, so it can be
    // checked without touching m.
    if (token.lock())
        m->modal = nullptr;
    // Needs only the local reference and so runs in either case, keeping pushMode and popMode
    // paired.
    loop.popMode();
}

bool Window::inModal() const
{
    return m->modal != nullptr;
}

void Window::stopModal()
{
    if (m->modal)
        m->modal->exit(0);
    else
        m->stopRequested = true;
}

// Runs the callback for a hidden window too, for instance after orderOut, but not a second time
// until it is shown again through show or runModal.
void Window::close()
{
    if (!m->root)
        return;
    if (m->root->isVisible())
        m->root->close(); // the close event sends windowWillClose
    else
        m->willCloseOnce();
}

void Window::orderOut()
{
    // Hiding sends no close event, so a modal session goes on.
    if (m->root)
        m->root->hide();
}

bool Window::isVisible() const
{
    return m->root && m->root->isVisible();
}

bool Window::performClick(const std::string& id)
{
    auto* b = qobject_cast<QAbstractButton*>(m->find(id));
    if (!b || !b->isEnabled() || b->isHidden())
        return false;
    // The signal is delivered directly, so the action has finished when this returns.
    b->click();
    return true;
}

bool Window::enterText(const std::string& id, const std::string& text)
{
    auto* e = qobject_cast<QLineEdit*>(m->find(id));
    if (!e || !e->isEnabled())
        return false;
    e->setText(qs(text));
    // setText does not send returnPressed, so it is emitted by hand to run the field's action.
    emit e->returnPressed();
    return true;
}

bool Window::saveImage(const std::string& pngPath)
{
    if (!m->root)
        return false;
    // grab renders the widget itself rather than copying the screen, so the window need not be
    // visible. False also when the file cannot be written.
    return m->root->grab().save(qs(pngPath), "PNG");
}

int Window::statusWindowLevel()
{
    return 25; // the status-window level of the original platform
}

void Window::setShowObserver(std::function<void(Window&)> fn)
{
    std::lock_guard<std::mutex> lock(gObserverMutex);
    // Applies to later shows; a call already posted keeps the function it copied.
    gObserver = std::move(fn);
}

} // namespace plat
