#pragma once
// The "Images in Scanner" sheet: the scanner's index of 100 slots, one row per slot, newest
// first; OK posts the chosen slot on "scrImg-msg" for the controller to fetch.
#include "scanner-app/scannerSdk.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace plat {
class Window;
} // namespace plat

namespace ribbex {

// One row: texts of an index entry.
struct ScrImage {
    std::string ident;     // the scan time as "%.12f"; the sort key
    std::string time;      // the scan time in UTC, "YYYY-MM-DD hh:mm:ss "
    std::string index;     // the slot's index number
    std::string size;      // plate size label
    std::string resol;     // "SD" or "HD"
    std::string patientID;

    // The row of a 512-byte index entry.
    static ScrImage fromEntry(const unsigned char* entry);
    // Its sort key: the scan time, 0 for an empty slot.
    double key() const;
    // The named property ("" for an unknown name).
    const std::string* property(const std::string& name) const;
};

constexpr int kIndexEntries = 100;
constexpr int kIndexEntrySize = 512;

// The scan time (days since 30 December 1899) as UTC text; "--" when no calendar holds it.
std::string scanTimeText(double days);

// The sheet table's data source.
class TableViewController {
public:
    explicit TableViewController(const ScannerSdk& sdk) : m_sdk(sdk) {}

    // Reads the index (RequestImageList waits for the scanner); false when none came, leaving
    // the rows as they were.
    bool readScrImages();
    // 1 + the position of the last row newer than x; 0 when there is none.
    int findSlotByTime(double x) const;
    // readScrImages, then the table reloaded with row 0 selected.
    bool updateTable();
    // Descending by "ident", then "time".
    void sortByTime();
    // The rows sorted by these properties (name, ascending), compared as texts.
    void sortDescriptorsDidChange(const std::vector<std::pair<std::string, bool>>& descriptors);

    int numberOfRows() const;
    std::string objectValue(const std::string& column, int row) const;
    std::vector<ScrImage> rows() const;

    // The selected row's texts; without a row: "-1", "", "HD" and "".
    std::string getImageIndex(int row) const;
    std::string getImageSize(int row) const;
    std::string getImageResol(int row) const;
    std::string getImagePatID(int row) const;

    // The table view's reload and row-0 selection (the sheet posts it to the main thread).
    std::function<void()> reloadData;

private:
    bool valid(int row) const { return row >= 0 && row < int(m_list.size()); }
    const ScannerSdk& m_sdk;
    // Filled on the sheet's thread, read by the table on the main thread.
    mutable std::mutex m_mutex;
    std::vector<ScrImage> m_list;
};

// The sheet's window controller (form "ScannerImgDlg"). The window lives on the main thread.
class ScannerImgDlgController {
public:
    static const char* const kColumns[5]; // the table's column identifiers, in order

    explicit ScannerImgDlgController(const ScannerSdk& sdk);
    ~ScannerImgDlgController();
    ScannerImgDlgController(const ScannerImgDlgController&) = delete;
    ScannerImgDlgController& operator=(const ScannerImgDlgController&) = delete;

    // The window, loaded on first use (main thread).
    plat::Window& window();
    TableViewController* tblCntrl() { return m_table.get(); }
    // Re-reads the index; false when no index came.
    bool updateContent();
    // The rows into the table, row 0 selected (main thread).
    void reloadTable();
    // Shows the sheet over the main window; endSheet hides it.
    void beginSheet(plat::Window& mainWindow);
    void endSheet();
    // Runs the sheet's window modally; 0.
    int showAsModal();
    // Posts the selected row on "scrImg-msg" and ends the sheet.
    void onOK();
    void onCancel() { endSheet(); }
    bool windowShouldClose();

private:
    void windowDidLoad();

    std::unique_ptr<TableViewController> m_table;
    std::unique_ptr<plat::Window> m_window;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace ribbex
