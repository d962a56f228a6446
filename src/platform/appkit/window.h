#pragma once
// Windows of the scanner stack: a window controller's window whose layout is a Qt Designer
// form, loaded by the controller's class name from the form text the caller hands in (as AppKit
// loads a nib named after the class). Controls are found by their object name (the outlets);
// actions are callbacks on a control's click (buttons, check boxes) or Return (text fields).
//
// Everything here runs on the main thread only; work from other threads is posted there
// (plat::RunLoop::runOnMain). A modal run pushes the main run loop's ModalPanel mode, so
// timers added in that mode fire while it lasts.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plat {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const Rgb& o) const { return !(*this == o); }
};

// The system colours the windows use (AppKit's named colours).
namespace colors {
constexpr Rgb black{0, 0, 0};
constexpr Rgb white{255, 255, 255};
constexpr Rgb red{255, 0, 0};
constexpr Rgb green{0, 255, 0};
constexpr Rgb gray{128, 128, 128};
} // namespace colors

class Window {
public:
    // Loads the form; isLoaded() tells whether it held a widget. The window stays hidden.
    Window(const std::string& className, const char* formXml);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    bool isLoaded() const;
    const std::string& className() const;

    // Controls by object name; an unknown name is ignored (and reads as empty / false). The
    // name "" stands for the window itself (title, background).
    bool hasControl(const std::string& id) const;
    void setTitle(const std::string& id, const std::string& text);
    std::string title(const std::string& id) const;
    void setEnabled(const std::string& id, bool on);
    bool isEnabled(const std::string& id) const;
    void setHidden(const std::string& id, bool hidden);
    bool isHidden(const std::string& id) const;
    void setChecked(const std::string& id, bool on);
    bool isChecked(const std::string& id) const;
    void setBackgroundColor(const std::string& id, Rgb color);
    Rgb backgroundColor(const std::string& id) const;
    // The value of a progress indicator (0 when the control is none).
    void setIntValue(const std::string& id, int value);
    int intValue(const std::string& id) const;
    void setTextColor(const std::string& id, Rgb color);
    Rgb textColor(const std::string& id) const;
    // The control's action: clicked (buttons, check boxes) or Return (text fields).
    void onAction(const std::string& id, std::function<void()> fn);
    // Called once when the window closes, whoever closes it (windowWillClose).
    void onWillClose(std::function<void()> fn);

    // A grey picture (8-bit samples, rows without gaps) on a label or as a button's icon, with
    // an optional caption drawn centred over it in the colour and point size given.
    void setImage(const std::string& id, const uint8_t* gray, int width, int height, const std::string& caption = "",
                  Rgb captionColor = colors::black, int captionPointSize = 12);
    // The size of the picture a control shows (0 x 0 without one).
    std::pair<int, int> imageSize(const std::string& id) const;
    // Files dropped on the control: fn gets their paths and answers whether it takes them. While
    // a drag with files is over the control it is outlined in red.
    void onFileDrop(const std::string& id, std::function<bool(const std::vector<std::string>&)> fn);
    // As a drop of these paths by the user; fn's answer, false without one.
    bool dropFiles(const std::string& id, const std::vector<std::string>& paths);
    bool isDropHighlighted(const std::string& id) const;

    // Tables (rows of text cells).
    void setTableRows(const std::string& id, const std::vector<std::vector<std::string>>& rows);
    int tableRowCount(const std::string& id) const;
    std::string tableCell(const std::string& id, int row, int column) const;
    // As the program or the user sets it.
    void setTableCell(const std::string& id, int row, int column, const std::string& text);
    void setTableColumnEditable(const std::string& id, int column, bool editable);
    bool isTableColumnEditable(const std::string& id, int column) const;
    // A row below 0 selects none.
    void selectTableRow(const std::string& id, int row);
    int selectedTableRow(const std::string& id) const;

    // Shows the window in front, without a modal session.
    void show();
    // Position and size of the window on the screen.
    void setFrame(int x, int y, int width, int height);
    struct Frame {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Frame frame() const;
    // The part of the main screen that windows may use (0 x 0 without a screen).
    static Frame screenFrame();
    // Window level: above 0 keeps it above normal windows.
    void setLevel(int level);
    // Shows the window and runs a modal session until stopModal() or the window closes (at once
    // under the layer's own headless application object, where nobody could end it).
    void runModal();
    bool inModal() const;
    void stopModal();
    // Hides the window; onWillClose runs first, once.
    void close();
    // Hides the window without closing it (no onWillClose; never counts as the last window closed).
    void orderOut();
    bool isVisible() const;

    // A user's click: runs the action only when the control is enabled and shown; whether it ran.
    bool performClick(const std::string& id);
    // The user types text into a text field and presses Return.
    bool enterText(const std::string& id, const std::string& text);
    // The window as it is drawn, as PNG.
    bool saveImage(const std::string& pngPath);

    // The level of status windows (above normal and floating windows).
    static int statusWindowLevel();
    // For tests and tools: fn runs on the main thread's loop soon after any window is shown
    // (also inside its modal session); null removes it.
    static void setShowObserver(std::function<void(Window&)> fn);

    struct Impl;

private:
    std::unique_ptr<Impl> m;
};

} // namespace plat
