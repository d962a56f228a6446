/*
 * Drives a form, its modal session and a scripted open panel without a user. Window is built from
 * form XML, and its controls are then reached by object name for clicks, text, colours and table
 * cells. Unknown names and rows past the end are expected to be ignored when written and to read
 * back as empty. The modal test nests a run inside runModal(), so the timers that end it have to
 * be scheduled in the modal mode before the loop blocks.
 */
#include "platform/appkit/window.h"

#include "platform/appkit/openPanel.h"
#include "platform/foundation/runLoop.h"
#include "platform/foundation/timer.h"
#include "support/PlatTestEnv.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace plat {
namespace {

// The object names here are the keys the tests pass to Window, so renaming a widget breaks the
// lookups. The windowTitle property is what title("") returns, while title("Info") returns the
// label's own text.
const char* const kForm = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>TestWin</class>
 <widget class="QWidget" name="TestWin">
  <property name="windowTitle"><string>Test</string></property>
  <layout class="QVBoxLayout" name="layout">
   <item><widget class="QLabel" name="Info"><property name="text"><string>info</string></property></widget></item>
   <item><widget class="QPushButton" name="Go"><property name="text"><string>Go</string></property></widget></item>
   <item><widget class="QCheckBox" name="Edit"><property name="text"><string>Edit</string></property></widget></item>
   <item><widget class="QLineEdit" name="Field"/></item>
   <item><widget class="QFrame" name="Lamp"/></item>
   <item><widget class="QTableWidget" name="Grid"/></item>
  </layout>
 </widget>
</ui>)";

TEST(Window, ControlsAreFoundByNameAndActionsFollowTheUser)
{
    Window w("TestWin", kForm);
    ASSERT_TRUE(w.isLoaded());
    EXPECT_EQ(w.title(""), "Test");
    EXPECT_EQ(w.title("Info"), "info");
    EXPECT_FALSE(w.hasControl("Nothing"));
    w.setTitle("Nothing", "x"); // ignored
    EXPECT_EQ(w.title("Nothing"), "");

    int clicks = 0, returns = 0;
    w.onAction("Go", [&] { ++clicks; });
    w.onAction("Field", [&] { ++returns; });
    EXPECT_TRUE(w.performClick("Go"));
    // Both refusals, disabled and hidden, must leave the count at the 1 set by the first click.
    // The button is enabled again before it is hidden so that hiding alone accounts for the second
    // refusal.
    w.setEnabled("Go", false);
    EXPECT_FALSE(w.performClick("Go")); // a disabled button does nothing
    w.setEnabled("Go", true);
    w.setHidden("Go", true);
    EXPECT_FALSE(w.performClick("Go"));
    EXPECT_EQ(clicks, 1);

    bool checked = false;
    // The action reads the box through the window, so this also proves that the new state is set
    // before the action runs.
    w.onAction("Edit", [&] { checked = w.isChecked("Edit"); });
    EXPECT_TRUE(w.performClick("Edit"));
    EXPECT_TRUE(checked);

    // Entering text also fires the field's action, as Return would, hence one count in returns.
    EXPECT_TRUE(w.enterText("Field", "secret"));
    EXPECT_EQ(returns, 1);
    EXPECT_EQ(w.title("Field"), "secret");

    w.setBackgroundColor("Lamp", colors::red);
    w.setTextColor("Info", colors::green);
    EXPECT_EQ(w.backgroundColor("Lamp"), colors::red);
    EXPECT_EQ(w.textColor("Info"), colors::green);

    // Malformed XML and a null form both give a window that reports itself as not loaded.
    EXPECT_FALSE(Window("Broken", "<ui><widget").isLoaded());
    EXPECT_FALSE(Window("None", nullptr).isLoaded());
}

TEST(Window, TableRowsCellsAndEditableColumns)
{
    Window w("TestWin", kForm);
    w.setTableRows("Grid", {{"Nick", "sim"}, {"PMT Gain", "700"}});
    EXPECT_EQ(w.tableRowCount("Grid"), 2);
    EXPECT_EQ(w.tableCell("Grid", 1, 0), "PMT Gain");
    w.setTableCell("Grid", 1, 1, "650");
    w.setTableCell("Grid", 5, 1, "beyond"); // ignored
    EXPECT_EQ(w.tableCell("Grid", 1, 1), "650");
    EXPECT_EQ(w.tableCell("Grid", 5, 1), "");
    EXPECT_FALSE(w.isTableColumnEditable("Grid", 1));
    w.setTableColumnEditable("Grid", 1, true);
    EXPECT_TRUE(w.isTableColumnEditable("Grid", 1));
    EXPECT_FALSE(w.isTableColumnEditable("Grid", 0));
    // Rows count from 0, so row 1 is the last of the two rows set above.
    w.selectTableRow("Grid", 1);
    EXPECT_EQ(w.selectedTableRow("Grid"), 1);
}

TEST(Window, ModalSessionRunsModalTimersAndEndsOnStopOrClose)
{
    ASSERT_TRUE(RunLoop::isMainThread());
    for (bool byClose : {false, true}) {
        Window w("TestWin", kForm);
        int closes = 0, ticks = 0;
        bool ended = false;
        const auto end = [&] {
            // The third tick and the bounding timer can both get here. The flag lets the first one
            // through only, so each session is ended once.
            if (ended)
                return;
            ended = true;
            if (byClose)
                w.close();
            else
                w.stopModal();
        };
        w.onWillClose([&] { ++closes; });
        // The session ends from its third tick: a busy machine delays ticks but never loses the end.
        auto timer = Timer::scheduled(0.01, true, [&](Timer&) {
            if (++ticks == 3)
                end();
        }, Mode::ModalPanel);
        // Kept outside the observer so the timer made in it can be invalidated after the session.
        // It stays null if the observer is not called, which the assertion after runModal()
        // catches.
        std::shared_ptr<Timer> bound;
        Window::setShowObserver([&](Window& shown) {
            EXPECT_EQ(&shown, &w);
            EXPECT_TRUE(shown.inModal());
            // A one-shot modal timer bounds the session should the ticks never come.
            bound = Timer::scheduled(5.0, false, [&](Timer&) { end(); }, Mode::ModalPanel);
        });
        w.runModal();
        // The observer is shared by all windows and captures this pass's locals by reference, so
        // it must be cleared before they go out of scope.
        Window::setShowObserver(nullptr);
        timer->invalidate();
        ASSERT_TRUE(bound);
        bound->invalidate();
        EXPECT_FALSE(w.inModal());
        EXPECT_GE(ticks, 3) << byClose;
        EXPECT_EQ(closes, byClose ? 1 : 0);
        // After stopModal() the count is still 0 and the first close() raises it to 1. After an
        // end by close() it is 1 already and neither call may add to it.
        w.close();
        w.close();
        EXPECT_EQ(closes, 1); // once per closing
        EXPECT_FALSE(w.isVisible());
    }
}

TEST(OpenPanel, ScriptAnswersFromAnyThread)
{
    PanelScript script;
    // The answers are used in order: the worker's panel gets the path, and the empty list makes
    // the second panel return false with no urls.
    script.choose({"/tmp/a.dat"}).choose({});
    OpenPanel p;
    p.allowedFileTypes = {"dat"};
    bool first = false;
    std::thread worker([&] { first = p.runModal(); });
    worker.join();
    EXPECT_TRUE(first);
    EXPECT_EQ(p.urls, std::vector<std::string>{"/tmp/a.dat"});
    OpenPanel q;
    EXPECT_FALSE(q.runModal()); // cancelled
    EXPECT_TRUE(q.urls.empty());
    ASSERT_EQ(script.shown().size(), 2u);
    EXPECT_EQ(script.shown()[0].allowedFileTypes, std::vector<std::string>{"dat"});
}

} // namespace
} // namespace plat
