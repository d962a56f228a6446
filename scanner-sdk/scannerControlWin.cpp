/*
 * Runs the scanner parameter window, the password prompt that guards saving, and a progress
 * window. When the control window opens, it copies the current system information record into two
 * grids, one read-only and one writable, and a timer then refreshes just the rotation and peak
 * rows. Saving works in the other direction: the writable cells are laid over a fresh copy of the
 * record, which is uploaded as a whole and then checked against the current system information.
 * The prompt reports its result through PWCheckOK, and bScannerControlWin keeps a second control
 * window from being opened while one is up.
 */
#include "scanner-sdk/scannerControlWin.h"

#include "scanner-sdk/adminPassword.h"
#include "scanner-sdk/connectionTestSeam.h"
#include "scanner-sdk/dentalScanner.h"
#include "scanner-sdk/scannerPacket.h"
#include "scanner-sdk/sdkNibs.h"
#include "scanner-sdk/sdkResources.h"
#include "scanner-sdk/uidManager.h"

#include "platform/foundation/runLoop.h"
#include "platform/foundation/timer.h"

#include <strings.h>

#include <chrono>
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

std::atomic<bool> bScannerControlWin{false};
// Set to 0 whenever a prompt is constructed and to 1 once a password is accepted, so an earlier
// success does not carry over to the next save.
std::atomic<int> PWCheckOK{0};
unsigned char SendSysInfoRAM[512] = {};
const char* const conTypeString[4] = {"None", "Single Network ", "Multi Network", "USB Mode"};

namespace {

const char* const arReadOnlyKeys[13] = {"Model", "H/W",  "B/L",  "APP",   "PN",    "MAC", "Mode",
                                        "Calibration / Res / IP", "Temp Main/Front/Laser", "RPM",
                                        "LPeak", "RPeak", "RFID"};
// The last four are not shown.
const char* const arWritableKeys[11] = {"Nick",        "PMT Gain", "ADC Offset", "DHCP",    "IP address", "Subnet Mask",
                                        "Gate Way",    "Gain(R)",  "Offset(R)",  "M/C Str", "M/C Nor"};
// Row order matters beyond display: ReadGridValue and clickBtnSaveParams address these cells by
// row number, so reordering the keys means changing both.
constexpr int kWritableRows = 7;

std::unique_ptr<ScannerControlWin> gControl;
std::unique_ptr<Working> gWorking;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // Output longer than 255 characters is cut; vsnprintf still terminates it.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string version(const unsigned char* r, int at)
{
    return format("%u.%u.%u.%u", r[at + 3], r[at + 2], r[at + 1], r[at]);
}

std::string address(const unsigned char* r, int at)
{
    return format("%u.%u.%u.%u", r[at], r[at + 1], r[at + 2], r[at + 3]);
}

std::string textField(const unsigned char* r, int at, int width)
{
    // The field may fill its whole width without a terminator, so the scan stops at width.
    const char* p = reinterpret_cast<const char*>(r + at);
    return std::string(p, strnlen(p, size_t(width)));
}

std::string peak(const unsigned char* r, int at)
{
    // The cell shows the sum of the two 16-bit halves: 0x00020003 gives 2 + 3 = 5. The sum is at
    // most 131070, so it fits an int.
    const uint32_t v = GetAt<uint32_t>(r, size_t(at));
    return format("%d", int((v & 0xFFFF) + (v >> 16)));
}

std::string rpm(const unsigned char* r)
{
    const int32_t divisor = GetAt<int32_t>(r, sysinfo::ROTATION);
    // Avoids a division by zero and shows "00" when the record holds no rotation value.
    if (divisor == 0)
        return "00";
    // Speed is inversely proportional to the stored value: 1000000 gives 4980. Very small divisors
    // exceed the int range (1 would give 4.98e9), hence the clamp before the conversion, which
    // would otherwise be undefined.
    const double v = 4.98e9 / double(divisor);
    return format("%d", v >= INT_MAX ? INT_MAX : v <= INT_MIN ? INT_MIN : int(v));
}

// A cell's integer as a number field reads it: leading digits, 0 when there are none.
int intValue(const std::string& text)
{
    // Clamped because long can be wider than int. "12abc" reads as 12 and an empty cell as 0.
    const long v = std::strtol(text.c_str(), nullptr, 10);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v);
}

void waitMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(caskor::seam::scaledMs(ms)));
}

} // namespace

// Converts the stored offset to a signed number. Up to 20736 the value is the distance from 20480;
// above that it is the negated distance from 20736. So 20490 shows as 10, 20746 as -10, and a
// stored 0 is shown as 0 rather than -20480.
int AdcOffsetShown(int32_t raw)
{
    if (raw == 0)
        return 0;
    return raw <= 20736 ? raw - 20480 : 20736 - raw;
}

// Reverses AdcOffsetShown for entries up to 256: 10 is stored as 20490, -10 as 20746. An entry of
// 256 gives 20736, the last stored value that is read back as positive.
int32_t AdcOffsetStored(int entered)
{
    return entered >= 0 ? entered + 20480 : 20736 - entered;
}

// ---- scanner-control window

ScannerControlWin::ScannerControlWin() : m_window("ScannerControlWin", SdkNib("ScannerControlWin"))
{
    m_window.onAction("chkEditParams", [this] { clickChkEditParams(); });
    m_window.onAction("btnSaveParams", [this] { clickBtnSaveParams(); });
    m_window.onAction("btnResetScanner", [this] { clickBtnResetScanner(); });
    m_window.onAction("btnClose", [this] { clickBtnClose(); });
    // Clears the flag for closes that bypass the Close button too, so the window can be opened
    // again. The object itself stays in gControl until it is replaced or released.
    m_window.onWillClose([this] {
        bScannerControlWin = false;
        if (m_timer)
            m_timer->invalidate();
    });
    windowDidLoad();
}

ScannerControlWin::~ScannerControlWin()
{
    m_alive.reset();
    if (m_timer)
        m_timer->invalidate();
}

void ScannerControlWin::windowDidLoad()
{
    // The timer callback holds a raw this, so it first checks this weak reference, which expires
    // as soon as the destructor resets m_alive.
    std::weak_ptr<int> alive = m_alive;
    if (plat::RunLoop::available())
        m_timer = plat::Timer::scheduled(caskor::seam::timeScale(), true, [this, alive](plat::Timer&) {
            if (alive.lock())
                ReDraw();
        });
    // The rows must be filled before AddTableView hands them to the window.
    WriteGridKey();
    AddTableView();
    m_window.selectTableRow("GridReadOnly", 0);
    m_window.selectTableRow("GridWritable", 0);
    m_window.setTableColumnEditable("GridWritable", 1, false);
    // Editing and saving start disabled; the edit check box switches both together.
    m_window.setEnabled("btnSaveParams", false);
}

void ScannerControlWin::WriteGridKey()
{
    unsigned char r[PACKET_SIZE];
    CopySysInfo(r);
    TDentalScanner* scanner = Scanner.load();
    valueReadOnly.assign(13, {});
    for (int i = 0; i < 13; ++i)
        valueReadOnly[size_t(i)] = {arReadOnlyKeys[i], ""};
    auto& ro = valueReadOnly;
    ro[0][1] = textField(r, sysinfo::MODEL, 40);
    ro[1][1] = version(r, sysinfo::HW_VERSION);
    ro[2][1] = version(r, sysinfo::BOOT_VERSION);
    ro[3][1] = version(r, sysinfo::APP_VERSION);
    const std::string partNumber = textField(r, sysinfo::PART_NUMBER, sysinfo::PART_NUMBER_LEN);
    char identity[51] = {};
    // When an identity can be formed, it goes into the window's UDICode text and the part number
    // cell stays blank; otherwise the cell shows the plain part number.
    const bool udi = GetPN_UDI(identity, partNumber.c_str(), GetAt<int32_t>(r, sysinfo::PRODUCTION_DAY));
    ro[4][1] = udi ? "" : partNumber;
    m_window.setTitle("UDICode", udi ? format("UDI Code : %s", identity) : "");
    ro[5][1] = format("%02X:%02X:%02X:%02X:%02X:%02X", r[12], r[13], r[14], r[15], r[16], r[17]);
    const EConnectionType type = scanner ? scanner->fGetConnectionType() : ctNone;
    // An out-of-range type falls back to "None" instead of indexing past the table; the plate size
    // below is guarded the same way.
    const char* typeName = conTypeString[type >= 0 && type < 4 ? type : 0];
    ro[6][1] = type == ct1to1 ? format(scanner->IsManualConnection() ? "%s(M)" : "%s(A)", typeName) : typeName;
    const int plate = scanner ? scanner->GetIPSize() : 0;
    ro[7][1] = format("%s / %s / %s", GetAt<int32_t>(r, sysinfo::CAL_PRESENT) != 0 ? "Y" : "N",
                      GetAt<int32_t>(r, sysinfo::RESOLUTION) != 0 ? "HD" : "SD", IPList[plate >= 0 && plate <= 6 ? plate : 0]);
    // Temperatures are in 1/256 degree: 6528 shows as 25.5. The literal is split before "C"
    // because C is a hex digit and would be taken into the \xB0 escape.
    ro[8][1] = format("%.1f/%.1f/%.1f \xC2\xB0" "C", GetAt<uint16_t>(r, sysinfo::TEMP_MAIN) / 256.0,
                      GetAt<uint16_t>(r, sysinfo::TEMP_FRONT) / 256.0, GetAt<uint16_t>(r, sysinfo::TEMP_LASER) / 256.0);
    ro[9][1] = rpm(r);
    ro[10][1] = peak(r, sysinfo::LEFT_PEAK);
    ro[11][1] = peak(r, sysinfo::RIGHT_PEAK);
    ro[12][1] = tRFID::getString(GetAt<int64_t>(r, sysinfo::PLATE_TAG));

    valueWritable.assign(kWritableRows, {});
    for (int i = 0; i < kWritableRows; ++i)
        valueWritable[size_t(i)] = {arWritableKeys[i], ""};
    auto& rw = valueWritable;
    rw[0][1] = textField(r, sysinfo::NICKNAME, sysinfo::NICKNAME_LEN);
    rw[1][1] = format("%d", GetAt<int32_t>(r, sysinfo::PMT_GAIN));
    rw[2][1] = format("%d", AdcOffsetShown(GetAt<int32_t>(r, sysinfo::ADC_OFFSET)));
    rw[3][1] = GetAt<int32_t>(r, sysinfo::DHCP) > 0 ? "Yes" : "No";
    rw[4][1] = address(r, sysinfo::IP);
    rw[5][1] = address(r, sysinfo::SUBNET);
    rw[6][1] = address(r, sysinfo::GATEWAY);
}

void ScannerControlWin::AddTableView()
{
    m_window.setTableRows("GridReadOnly", valueReadOnly);
    m_window.setTableRows("GridWritable", valueWritable);
}

void ScannerControlWin::ReDraw()
{
    unsigned char r[PACKET_SIZE];
    CopySysInfo(r);
    if (valueReadOnly.size() < 13)
        return;
    // Only these three rows are rewritten, so the refresh leaves text being edited in the writable
    // grid alone.
    valueReadOnly[9][1] = rpm(r);
    valueReadOnly[10][1] = peak(r, sysinfo::LEFT_PEAK);
    valueReadOnly[11][1] = peak(r, sysinfo::RIGHT_PEAK);
    for (int row = 9; row <= 11; ++row)
        m_window.setTableCell("GridReadOnly", row, 1, valueReadOnly[size_t(row)][1]);
}

void ScannerControlWin::ReadGridValue(unsigned char record[512]) const
{
    // Starting from the current record keeps every field the grid does not show unchanged in the
    // upload.
    CopySysInfo(record);
    const auto cell = [this](int row) { return m_window.tableCell("GridWritable", row, 1); };
    // The nickname field ends at byte 155: a longer name is cut, and always terminated.
    std::memset(record + sysinfo::NICKNAME, 0, sysinfo::NICKNAME_LEN);
    const std::string nick = cell(0);
    std::memcpy(record + sysinfo::NICKNAME, nick.data(), std::min<size_t>(nick.size(), sysinfo::NICKNAME_LEN - 1));
    SetAt<int32_t>(record, sysinfo::PMT_GAIN, intValue(cell(1)));
    SetAt<int32_t>(record, sysinfo::ADC_OFFSET, AdcOffsetStored(intValue(cell(2))));
    // Any text other than "yes", in either case, means off. With DHCP on, the address cells are
    // ignored and the record keeps its stored addresses.
    const int32_t dhcp = strcasecmp(cell(3).c_str(), "yes") == 0 ? 1 : 0;
    SetAt<int32_t>(record, sysinfo::DHCP, dhcp);
    if (dhcp == 0) {
        const int offsets[3] = {sysinfo::IP, sysinfo::SUBNET, sysinfo::GATEWAY};
        for (int i = 0; i < 3; ++i) {
            unsigned a[4];
            // A text that is no address leaves the field as it was.
            if (std::sscanf(cell(4 + i).c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]) == 4)
                for (int k = 0; k < 4; ++k)
                    record[offsets[i] + k] = static_cast<unsigned char>(a[k] & 0xFF);
        }
    }
}

void ScannerControlWin::SaveScannerParams()
{
    UpdateStep = 0;
    unsigned char record[PACKET_SIZE];
    ReadGridValue(record);
    std::memcpy(SendSysInfoRAM, record, sizeof SendSysInfoRAM);
    if (TDentalScanner* scanner = Scanner.load())
        scanner->UploadData(KIND_SYSINFO, record, PACKET_SIZE);
    UpdateStep = 1;
    // Gives the upload about 1.5 seconds at normal time scale, turning the run loop briefly after
    // each wait so that its pending work still runs.
    for (int i = 0; i < 15; ++i) {
        waitMs(100);
        if (plat::RunLoop::available())
            plat::RunLoop::current().runFor(0.01);
    }
}

void ScannerControlWin::clickChkEditParams()
{
    const bool on = m_window.isChecked("chkEditParams");
    m_window.setTableColumnEditable("GridWritable", 1, on);
    m_window.setEnabled("btnSaveParams", on);
}

void ScannerControlWin::clickBtnSaveParams()
{
    TDentalScanner* scanner = Scanner.load();
    if (!scanner || scanner->fGetConnectionType() != ctUSB) {
        ShowMessage("can use USB mode only");
        return;
    }
    {
        // The scope destroys the prompt before the upload starts. runModal blocks until the
        // prompt's close handler stops it, so PWCheckOK is final when it is read below.
        PWCheckWin prompt;
        prompt.window().setLevel(plat::Window::statusWindowLevel());
        prompt.window().runModal();
    }
    if (PWCheckOK != 1)
        return;
    // Each attempt uploads the whole record again and waits before comparing, up to ten times; the
    // first match ends the loop.
    for (int attempt = 0; attempt < 10; ++attempt) {
        SaveScannerParams();
        waitMs(1000);
        unsigned char r[PACKET_SIZE];
        CopySysInfo(r);
        // The PMT Gain cell is the one value compared with the current system information to
        // decide that the save succeeded.
        if (intValue(m_window.tableCell("GridWritable", 1, 1)) == GetAt<int32_t>(r, 432)) {
            ShowMessage("to update System Parameters\n close SW and reset Power Switch of Scanner please");
            return;
        }
    }
    ShowMessage("Update failed\ncheck SD memory or USB cable");
}

void ScannerControlWin::clickBtnResetScanner()
{
    TDentalScanner* scanner = Scanner.load();
    if (!scanner || scanner->fGetStatus() <= ssWaiting)
        return;
    // 1000 is the result for the first button, YES. The scanner pointer is loaded again because it
    // may have changed while the alert was open.
    if (AlertBox("Reset Scanner", "Are you sure you want to reset scanner?", {"YES", "NO"}) == 1000 &&
        (scanner = Scanner.load()) != nullptr)
        scanner->Device_SetRegister(REG_RESET, 1, false, nullptr);
}

void ScannerControlWin::clickBtnClose()
{
    bScannerControlWin = false;
    m_window.close();
    if (m_timer)
        m_timer->invalidate();
    m_timer.reset();
    // Released once this click is handled.
    ScannerControlWin* self = this;
    // The click handler belongs to the window being closed, so destroying it here would free the
    // code's own object while it runs. The posted task only compares the pointer, so a new window
    // opened in the meantime is kept.
    plat::RunLoop::main().post([self] {
        if (gControl.get() == self)
            gControl.reset();
    });
}

// ---- password prompt

PWCheckWin::PWCheckWin() : m_window("PWCheckWin", SdkNib("PWCheckWin"))
{
    m_window.onAction("PasswordField", [this] { editaction(); });
    m_window.onAction("btnCancel", [this] { cancel(); });
    m_window.onWillClose([this] { windowWillClose(); });
    windowDidLoad();
}

void PWCheckWin::windowDidLoad()
{
    PWCheckOK = 0;
}

void PWCheckWin::editaction()
{
    // A wrong password leaves the prompt open for another try, with PWCheckOK still 0.
    if (!CheckAdminPassword(m_window.title("PasswordField")))
        return;
    PWCheckOK = 1;
    m_window.close();
}

void PWCheckWin::cancel()
{
    m_window.close();
}

void PWCheckWin::windowWillClose()
{
    // Accepting and cancelling both just close the window; this handler is what lets runModal
    // return.
    m_window.stopModal();
}

// ---- progress window

Working::Working() : m_window("Working", SdkNib("Working"))
{
    windowDidLoad();
}

void Working::windowDidLoad()
{
    m_window.setBackgroundColor("", plat::colors::white);
}

// ---- the module's windows

void OpenScannerControlWin()
{
    // Tests and sets the flag in one step; a call while the window is open does nothing.
    if (bScannerControlWin.exchange(true))
        return;
    gControl = std::make_unique<ScannerControlWin>();
    gControl->window().show();
}

void ShowWorkingWindow(bool show)
{
    if (!show) {
        // Hiding keeps the object, so the next show reuses it instead of loading the window again.
        if (gWorking)
            gWorking->window().close();
        return;
    }
    if (!gWorking)
        gWorking = std::make_unique<Working>();
    gWorking->window().setLevel(plat::Window::statusWindowLevel());
    gWorking->window().show();
}

void ReleaseServiceWindows()
{
    gWorking.reset();
    if (gControl) {
        gControl.reset();
        // Without this, the next open request would be ignored, since destroying the window
        // directly does not go through the Close button.
        bScannerControlWin = false;
    }
}

ScannerControlWin* CurrentScannerControlWin()
{
    return gControl.get();
}

Working* CurrentWorkingWindow()
{
    return gWorking.get();
}
