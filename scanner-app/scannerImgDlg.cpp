/*
 * Shows the images stored in the scanner's index and reports the one the user picks. The SDK hands
 * over a block of fixed-size entries; TableViewController turns each into a ScrImage of display
 * texts, places it by scan time and swaps the finished list in under its mutex. Its reloadData
 * callback then sends the dialog to the main thread, where it copies the rows and fills the table.
 * OK reads the selected row and posts its values as the "scrImg-msg" notification.
 */
#include "scanner-app/scannerImgDlg.h"

#include "scanner-app/appNibs.h"
#include "scanner-app/appStrings.h"

#include "platform/appkit/window.h"
#include "platform/foundation/notificationCenter.h"
#include "platform/foundation/runLoop.h"
#include "platform/foundation/system.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace ribbex {

namespace {

// Seconds from the index's day zero (30 December 1899) to 1970.
constexpr double kEpochOffset = 2209161600.0;

// Copies the bytes instead of casting the pointer, because a field need not be aligned for its
// type. T has to be trivially copyable, and the value is taken in the machine's own byte order.
template <class T>
T fieldAt(const unsigned char* entry, int offset)
{
    T v;
    std::memcpy(&v, entry + offset, sizeof v);
    return v;
}

// An index entry numbers the sizes from -1 (none), one below GetIPSize.
std::string sizeText(int32_t code)
{
    // Code -1 becomes key 0 and code 4 becomes key 5; anything outside that range shows as "--".
    const char* key = code >= -1 && code <= 4 ? plateSizeKey(code + 1) : nullptr;
    return key ? localizedString(key) : "--";
}

// 1 + the position of the last row newer than x; 0 when there is none.
int slotByTime(const std::vector<ScrImage>& list, double x)
{
    int slot = 0;
    // Runs through the whole list, so the last newer row decides. With keys 9, 7, 3 and x = 5 the
    // last newer row is at index 1, so the result is 2, the place just before 3.
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].key() > x)
            slot = int(i) + 1;
    return slot;
}

} // namespace

std::string scanTimeText(double days)
{
    // 25569.5 days gives 43200 seconds, noon on the first day of 1970. The range is tested while
    // the value is still a double, since converting one that does not fit into time_t is
    // undefined.
    const double seconds = std::trunc(days * 86400.0 - kEpochOffset);
    // Beyond what time_t and a four-digit year hold, the slot shows no time.
    if (!std::isfinite(seconds) || seconds < -62135596800.0 || seconds > 253402300799.0)
        return "--";
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // Uses gmtime_r so that the index's time is shown as stored, without a shift to the local time
    // zone.
    if (!gmtime_r(&t, &tm))
        return "--";
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

ScrImage ScrImage::fromEntry(const unsigned char* entry)
{
    ScrImage r;
    r.index = std::to_string(fieldAt<int32_t>(entry, 4));
    const int64_t tag = fieldAt<int64_t>(entry, 24);
    // These two tags mark a slot without an image: only its index number is kept and the other
    // texts become "--".
    if (tag == 0 || tag == -1) {
        r.ident = r.time = r.size = r.resol = r.patientID = "--";
        return r;
    }
    const double date = fieldAt<double>(entry, 32);
    char ident[64];
    // The date is kept as text with 12 decimals, far finer than a second, because key() parses
    // this text again to order the rows.
    std::snprintf(ident, sizeof ident, "%.12f", date);
    r.ident = std::isfinite(date) ? ident : "--";
    r.time = scanTimeText(date);
    r.size = sizeText(fieldAt<int32_t>(entry, 20));
    r.resol = fieldAt<int32_t>(entry, 16) != 0 ? "HD" : "SD";
    const char* patient = reinterpret_cast<const char*>(entry + 48);
    // The text may fill the entry to its end without a terminating zero, so the length is bounded
    // by the rest of the entry.
    r.patientID.assign(patient, strnlen(patient, kIndexEntrySize - 48));
    return r;
}

double ScrImage::key() const
{
    // A slot without an image has "--" here, which strtod turns into 0, so it ranks below dated
    // rows.
    return std::strtod(ident.c_str(), nullptr);
}

const std::string* ScrImage::property(const std::string& name) const
{
    if (name == "ident")
        return &ident;
    if (name == "time")
        return &time;
    if (name == "index")
        return &index;
    if (name == "size")
        return &size;
    if (name == "resol")
        return &resol;
    if (name == "patientID")
        return &patientID;
    return nullptr;
}

bool TableViewController::readScrImages()
{
    const unsigned char* entries = m_sdk.RequestImageList ? m_sdk.RequestImageList() : nullptr;
    if (!entries)
        return false;
    // Built in a local list, so that readers are held up only for the final move and a failed
    // request leaves the old rows in place.
    std::vector<ScrImage> list;
    double newest = 0;
    for (int i = 0; i < kIndexEntries; ++i) {
        ScrImage row = ScrImage::fromEntry(entries + static_cast<size_t>(i) * kIndexEntrySize);
        const double key = row.key();
        // A newer row goes to the front, an older one behind the last row newer than it. Keys 3,
        // 9, 5 arrive as 3, then 9 3, then 9 5 3. Slots with key 0 are placed after the dated
        // rows.
        if (key > newest) {
            list.insert(list.begin(), std::move(row));
            newest = key;
        } else if (const int slot = slotByTime(list, key); slot != 0) {
            list.insert(list.begin() + slot, std::move(row));
        } else {
            list.push_back(std::move(row));
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_list = std::move(list);
    return true;
}

int TableViewController::findSlotByTime(double x) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return slotByTime(m_list, x);
}

bool TableViewController::updateTable()
{
    if (!readScrImages())
        return false;
    // Called without m_mutex, because the reload reads rows(), which locks it.
    if (reloadData)
        reloadData();
    return true;
}

void TableViewController::sortByTime()
{
    // Compares texts in descending order; "-" sorts below the digits, so slots showing "--" end up
    // at the bottom.
    sortDescriptorsDidChange({{"ident", false}, {"time", false}});
}

void TableViewController::sortDescriptorsDidChange(const std::vector<std::pair<std::string, bool>>& descriptors)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first descriptor whose texts differ decides; unknown columns and equal texts pass on
        // to the next. Rows that tie in all of them keep their order, as the sort is stable.
        std::stable_sort(m_list.begin(), m_list.end(), [&](const ScrImage& a, const ScrImage& b) {
            for (const auto& [name, ascending] : descriptors) {
                const std::string* x = a.property(name);
                const std::string* y = b.property(name);
                if (!x || !y || *x == *y)
                    continue;
                return ascending ? *x < *y : *x > *y;
            }
            return false;
        });
    }
    if (reloadData)
        reloadData();
}

int TableViewController::numberOfRows() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_list.size());
}

std::string TableViewController::objectValue(const std::string& column, int row) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Checked under the same lock as the access, so the list cannot shrink in between.
    if (!valid(row))
        return {};
    const std::string* v = m_list[size_t(row)].property(column);
    return v ? *v : std::string();
}

std::vector<ScrImage> TableViewController::rows() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_list;
}

std::string TableViewController::getImageIndex(int row) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without a valid row the index is "-1", while the size and patient getters return an empty
    // text and the resolution getter "HD"; onOK() passes these on.
    if (!valid(row))
        return "-1";
    const ScrImage& r = m_list[size_t(row)];
    plat::sysLog("%s %s %s %s", r.time.c_str(), r.index.c_str(), r.patientID.c_str(), r.ident.c_str());
    return r.index;
}

std::string TableViewController::getImageSize(int row) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return valid(row) ? m_list[size_t(row)].size : std::string();
}

std::string TableViewController::getImageResol(int row) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return valid(row) ? m_list[size_t(row)].resol : std::string("HD");
}

std::string TableViewController::getImagePatID(int row) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return valid(row) ? m_list[size_t(row)].patientID : std::string();
}

// The order in which reloadTable() fills the cells of a row. Each name has to be known to
// ScrImage::property(), whose result is used there without a null check.
const char* const ScannerImgDlgController::kColumns[5] = {"time", "index", "patientID", "size", "resol"};

ScannerImgDlgController::ScannerImgDlgController(const ScannerSdk& sdk)
    : m_table(std::make_unique<TableViewController>(sdk))
{
    // A reload may still be queued when the dialog is gone. The weak pointer lets it notice this
    // before it touches this; for that the dialog has to be destroyed on the main thread, where
    // the reload runs.
    std::weak_ptr<int> alive = m_alive;
    m_table->reloadData = [this, alive] {
        plat::RunLoop::runOnMain([this, alive] {
            if (alive.lock())
                reloadTable();
        });
    };
}

ScannerImgDlgController::~ScannerImgDlgController()
{
    // Expires the weak pointers before the window and the table are destroyed.
    m_alive.reset();
}

plat::Window& ScannerImgDlgController::window()
{
    // Created on first use and then kept. windowDidLoad() comes last because it uses m_window
    // directly.
    if (!m_window) {
        m_window = std::make_unique<plat::Window>("ScannerImgDlgController", AppNib("ScannerImgDlg"));
        m_window->onAction("butOK", [this] { onOK(); });
        m_window->onAction("butCancel", [this] { onCancel(); });
        m_window->onWillClose([this] { windowShouldClose(); });
        windowDidLoad();
    }
    return *m_window;
}

void ScannerImgDlgController::windowDidLoad()
{
    plat::sysLog("xib file loaded");
    m_window->setBackgroundColor("", plat::Rgb{196, 207, 230});
    m_window->setLevel(plat::Window::statusWindowLevel());
}

bool ScannerImgDlgController::windowShouldClose()
{
    plat::sysLog("window should close");
    return true;
}

bool ScannerImgDlgController::updateContent()
{
    return m_table && m_table->updateTable();
}

void ScannerImgDlgController::reloadTable()
{
    const std::vector<ScrImage> list = m_table->rows();
    std::vector<std::vector<std::string>> cells;
    cells.reserve(list.size());
    for (const ScrImage& r : list) {
        std::vector<std::string> row;
        for (const char* column : kColumns)
            row.push_back(*r.property(column));
        cells.push_back(std::move(row));
    }
    plat::Window& w = window();
    w.setTableRows("tableView", cells);
    if (!cells.empty())
        w.selectTableRow("tableView", 0);
}

void ScannerImgDlgController::beginSheet(plat::Window& mainWindow)
{
    plat::Window& w = window();
    // Placed over the top of the window it belongs to, as a sheet drops from the title bar, but
    // on the screen: the study window (200 x 50) is narrower than the sheet.
    const plat::Window::Frame f = mainWindow.frame();
    const plat::Window::Frame s = w.frame();
    // Centres the sheet, then pulls it onto the screen. A window at x 100, 200 wide, and a sheet
    // 600 wide give -100, which becomes 0 on a screen starting at 0. The outer max wins for a
    // sheet larger than the screen, so its left and top edges stay visible.
    int x = f.x + (f.width - s.width) / 2;
    int y = f.y + 20;
    const plat::Window::Frame screen = plat::Window::screenFrame();
    if (screen.width > 0 && screen.height > 0) {
        x = std::max(screen.x, std::min(x, screen.x + screen.width - s.width));
        y = std::max(screen.y, std::min(y, screen.y + screen.height - s.height));
    }
    w.setFrame(x, y, s.width, s.height);
    w.setLevel(plat::Window::statusWindowLevel());
    w.show();
}

void ScannerImgDlgController::endSheet()
{
    // Tests m_window instead of calling window(), which would create a window just to hide it.
    if (m_window)
        m_window->orderOut();
}

int ScannerImgDlgController::showAsModal()
{
    window().runModal();
    return 0;
}

void ScannerImgDlgController::onOK()
{
    // The row is read before the sheet is hidden, and the values are posted as texts, so receivers
    // need no access to the table.
    const int row = window().selectedTableRow("tableView");
    const std::string index = m_table->getImageIndex(row);
    const std::string size = m_table->getImageSize(row);
    const std::string resol = m_table->getImageResol(row);
    const std::string patient = m_table->getImagePatID(row);
    plat::sysLog("Got image index: %s", index.c_str());
    plat::NotificationCenter::defaultCenter().post(
        "scrImg-msg", {{"imageIndex", index}, {"imageSize", size}, {"imageReso", resol}, {"imagePatID", patient}});
    endSheet();
}

} // namespace ribbex
