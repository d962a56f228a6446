/*
 * Checks the scanner service window and its password prompt by working their controls by name.
 * Most cases put a made-up record into the shared SysInfoRAM and compare the grids with it, or
 * edit cells and inspect the record built from them. The last case follows an edit all the way:
 * from the grid through the password prompt and over simulated USB to the scanner, whose echo
 * decides whether the save succeeded.
 */
#include "scanner-sdk/scannerControlWin.h"

#include "scannerFixture.h"

#include "scanner-sdk/CaskorDentalOSXSDK.h"

#include <gtest/gtest.h>

namespace {

using sim::ScannerSim;
using vexil::test::pumpUntil;
using vexil::test::ScannerTest;
using vexil::test::sysRecord;

class ScannerControlTest : public ScannerTest {
protected:
    // The windows are released while the scanner still exists, because the base class destroys it.
    void TearDown() override
    {
        ReleaseServiceWindows();
        ScannerTest::TearDown();
    }
    // The record the window reads, with fields set by fn.
    void record(const std::function<void(unsigned char*)>& fn)
    {
        // The record is completed in a local copy and then stored in one step under the mutex, so
        // a reader holding that mutex never sees it half filled.
        std::string r = sysRecord();
        fn(reinterpret_cast<unsigned char*>(&r[0]));
        std::lock_guard<std::mutex> lock(SysInfoMutex);
        std::memcpy(SysInfoRAM, r.data(), PACKET_SIZE);
    }
};

TEST_F(ScannerControlTest, AdcOffsetShownAndStored)
{
    // Up to 256 above 20480 the offset is shown as it is. One step further, 20737, shows as -1, so
    // negative offsets are stored above the positive ones.
    const struct {
        int32_t raw;
        int shown;
    } cases[] = {{20480, 0}, {20736, 256}, {20737, -1}, {0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(AdcOffsetShown(c.raw), c.shown) << c.raw;
        // Raw 0 and raw 20480 both show as 0, so 0 cannot survive the round trip.
        if (c.raw != 0) {
            EXPECT_EQ(AdcOffsetStored(c.shown), c.raw) << c.raw;
        }
    }
    EXPECT_EQ(AdcOffsetStored(AdcOffsetShown(0)), 20480); // 0 is saved back as 20480
}

TEST_F(ScannerControlTest, GridShowsTheRecordAndWritesEditsBack)
{
    make("AUTO");
    scanner->fSetConnectionType(ct1to1);
    // The record has to be in place before the window is constructed, since the cells are compared
    // without a redraw.
    record([](unsigned char* r) {
        std::memcpy(r + sysinfo::MODEL, "Model X", 7);
        r[120] = 4, r[121] = 3, r[122] = 2, r[123] = 1;
        std::memcpy(r + sysinfo::NICKNAME, "sim", 3);
        SetAt<int32_t>(r, sysinfo::PMT_GAIN, 700);
        SetAt<int32_t>(r, sysinfo::ADC_OFFSET, 20737);
        SetAt<int32_t>(r, sysinfo::ROTATION, 0);
        SetAt<uint32_t>(r, sysinfo::LEFT_PEAK, 0x00020001);
        // The high byte holds whole degrees and the low byte 256ths: 25 + 128 / 256 = 25.5.
        SetAt<uint16_t>(r, sysinfo::TEMP_MAIN, 25 * 256 + 128);
        const unsigned char ip[4] = {10, 1, 2, 3};
        std::memcpy(r + sysinfo::IP, ip, 4);
    });
    ScannerControlWin w;
    plat::Window& win = w.window();
    const auto ro = [&](int row) { return win.tableCell("GridReadOnly", row, 1); };
    const auto rw = [&](int row) { return win.tableCell("GridWritable", row, 1); };
    EXPECT_EQ(win.tableRowCount("GridReadOnly"), 13);
    EXPECT_EQ(win.tableRowCount("GridWritable"), 7);
    EXPECT_EQ(ro(0), "Model X");
    EXPECT_EQ(ro(1), "1.2.3.4");
    EXPECT_EQ(ro(4), "CK11-130400-000000");
    EXPECT_EQ(win.title("UDICode"), "");
    EXPECT_EQ(ro(6), "Single Network (A)"); // automatic: not opened from a configured host
    EXPECT_EQ(ro(7), "N / HD / None");
    // The literal is split because C is a hex digit and would otherwise be read as part of the
    // \xB0 escape.
    EXPECT_EQ(ro(8), "25.5/0.0/0.0 \xC2\xB0" "C");
    EXPECT_EQ(ro(9), "00");
    EXPECT_EQ(ro(10), "3");
    EXPECT_EQ(win.tableCell("GridReadOnly", 12, 0), "RFID");
    EXPECT_EQ(rw(0), "sim");
    EXPECT_EQ(rw(2), "-1");
    EXPECT_EQ(rw(3), "No");
    EXPECT_EQ(rw(4), "10.1.2.3");

    // Editing follows the check box.
    EXPECT_FALSE(win.isEnabled("btnSaveParams"));
    EXPECT_TRUE(win.performClick("chkEditParams"));
    EXPECT_TRUE(win.isTableColumnEditable("GridWritable", 1));
    EXPECT_TRUE(win.isEnabled("btnSaveParams"));

    // Refresh: the rotation row follows the record.
    record([](unsigned char* r) { SetAt<int32_t>(r, sysinfo::ROTATION, 4980000); });
    // Changing the record does not touch the grid until the window is redrawn.
    w.ReDraw();
    EXPECT_EQ(ro(9), "1000");

    // With DHCP on, the typed address is dropped and zeros are stored. With it off, a part above
    // 255 wraps, so 300 becomes 300 - 256 = 44, and text that is no address gives zeros.
    struct Case {
        const char* dhcp;
        const char* ip;
        int32_t dhcpStored;
        unsigned char ipStored[4];
    } cases[] = {{"YES", "1.2.3.4", 1, {0, 0, 0, 0}}, {"Yes", "1.2.3.4", 1, {0, 0, 0, 0}},
                 {"no", "192.168.1.300", 0, {192, 168, 1, 44}}, {"No", "not an address", 0, {0, 0, 0, 0}}};
    for (const auto& c : cases) {
        win.setTableCell("GridWritable", 0, 1, "a nickname longer than its field");
        win.setTableCell("GridWritable", 1, 1, "650");
        win.setTableCell("GridWritable", 2, 1, "256");
        win.setTableCell("GridWritable", 3, 1, c.dhcp);
        win.setTableCell("GridWritable", 4, 1, c.ip);
        unsigned char out[PACKET_SIZE];
        w.ReadGridValue(out);
        // The text is cut to 23 characters so that the terminator still fits.
        EXPECT_STREQ(reinterpret_cast<const char*>(out + sysinfo::NICKNAME), "a nickname longer than ");
        EXPECT_EQ(GetAt<int32_t>(out, sysinfo::PMT_GAIN), 650);
        EXPECT_EQ(GetAt<int32_t>(out, sysinfo::ADC_OFFSET), 20736);
        EXPECT_EQ(GetAt<int32_t>(out, sysinfo::DHCP), c.dhcpStored) << c.dhcp;
        EXPECT_EQ(std::memcmp(out + sysinfo::IP, c.ipStored, 4), 0) << c.dhcp << " " << c.ip;
    }

    // Saving needs USB; the reset needs a connected scanner.
    alerts.expect("Message");
    EXPECT_TRUE(win.performClick("btnSaveParams"));
    EXPECT_EQ(alerts.shown().back().informative, "can use USB mode only");
    EXPECT_TRUE(win.performClick("btnResetScanner"));
    // Still one alert: without a connected scanner the reset click shows nothing.
    EXPECT_EQ(alerts.shown().size(), 1u);
    EXPECT_TRUE(alerts.mismatches().empty());
}

TEST_F(ScannerControlTest, UdiScannerShowsItsUdiBelowTheGrid)
{
    make();
    record([](unsigned char* r) {
        // The sample part number is cleared first, so nothing of it is left behind the 18 bytes
        // copied in.
        std::memset(r + sysinfo::PART_NUMBER, 0, sysinfo::PART_NUMBER_LEN);
        std::memcpy(r + sysinfo::PART_NUMBER, "CK11-13HE00-000000", 18);
    });
    char udi[51] = {};
    ASSERT_TRUE(GetPN_UDI(udi, "CK11-13HE00-000000", 0));
    ScannerControlWin w;
    // For such a part number the grid cell stays empty and the label below carries the UDI
    // instead.
    EXPECT_EQ(w.window().tableCell("GridReadOnly", 4, 1), "");
    EXPECT_EQ(w.window().title("UDICode"), std::string("UDI Code : ") + udi);
}

TEST_F(ScannerControlTest, PasswordPromptTakesBothSpellingsOnly)
{
    SpecialPath = dir().wstring() + L"/";
    for (const char* entry : {"QUILLMOTH", "quillmoth"}) {
        PWCheckWin prompt;
        // runModal blocks until the prompt closes, so the typing has to happen in this observer,
        // which runs when the window is shown.
        plat::Window::setShowObserver([&](plat::Window& w) {
            EXPECT_TRUE(w.enterText("PasswordField", "QuillMoth"));
            EXPECT_TRUE(w.isVisible()); // refused: the prompt stays
            // In the second round the flag is still 1 from the first, so this also shows that a
            // new prompt resets it.
            EXPECT_EQ(PWCheckOK.load(), 0);
            EXPECT_TRUE(w.enterText("PasswordField", entry));
        });
        prompt.window().runModal();
        plat::Window::setShowObserver(nullptr);
        EXPECT_EQ(PWCheckOK.load(), 1) << entry;
        EXPECT_FALSE(prompt.window().isVisible());
    }
    PWCheckWin cancelled;
    plat::Window::setShowObserver([](plat::Window& w) { EXPECT_TRUE(w.performClick("btnCancel")); });
    cancelled.window().runModal();
    plat::Window::setShowObserver(nullptr);
    // The last accepted entry left the flag at 1, so a cancelled prompt must have cleared it.
    EXPECT_EQ(PWCheckOK.load(), 0);
}

TEST_F(ScannerControlTest, UsbSaveSendsTheRecordUntilTheScannerEchoesTheGain)
{
    // The simulated USB end must exist before the scanner is opened. The environment variable then
    // replaces the unused socket path that the fixture set.
    ASSERT_TRUE(sim.startUsb(file("usb.sock")));
    ::setenv("PLAT_USB_LOOP", file("usb.sock").c_str(), 1);
    make("AUTO", "SKIPCHECKCALIBRATION = 1");
    ASSERT_TRUE(scanner->OpenScanner(ctNone));
    ASSERT_TRUE(pumpUntil([&] { return scanner->fGetStatus() == ssConnected; }, 3000));
    OpenScannerControlWin();
    ScannerControlWin* w = CurrentScannerControlWin();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(bScannerControlWin.load());
    EXPECT_TRUE(w->window().performClick("chkEditParams"));
    w->window().setTableCell("GridWritable", 1, 1, "650");
    // Set only after the service window is open, so it meets the password prompts alone. It stays
    // in place for both saves.
    plat::Window::setShowObserver([](plat::Window& prompt) { prompt.enterText("PasswordField", "quillmoth"); });
    // The scanner does not echo the gain: ten attempts, then the failure message.
    alerts.expect("Message");
    EXPECT_TRUE(w->window().performClick("btnSaveParams"));
    EXPECT_EQ(alerts.shown().back().informative, "Update failed\ncheck SD memory or USB cable");
    // The edited gain stays in the send buffer even though the save was reported as failed.
    EXPECT_EQ(GetAt<int32_t>(SendSysInfoRAM, sysinfo::PMT_GAIN), 650);
    EXPECT_TRUE(pumpUntil([&] { return sim.count(ScannerSim::USB, TAG_SoF) > 0; }, 1000));
    // It echoes it: done at the first attempt.
    sim.setRecordInt32(432, 650);
    // The simulator's new value reaches the SDK only with a later record, so the second save waits
    // until 650 has arrived.
    ASSERT_TRUE(pumpUntil([&] {
        unsigned char r[PACKET_SIZE];
        CopySysInfo(r);
        return GetAt<int32_t>(r, 432) == 650;
    }, 3000));
    alerts.expect("Message");
    EXPECT_TRUE(w->window().performClick("btnSaveParams"));
    plat::Window::setShowObserver(nullptr);
    EXPECT_EQ(alerts.shown().back().informative,
              "to update System Parameters\n close SW and reset Power Switch of Scanner please");
    // Reset on a connected scanner, after the user's YES.
    alerts.expect("Reset Scanner").answer(0);
    EXPECT_TRUE(w->window().performClick("btnResetScanner"));
    EXPECT_TRUE(sim.waitFor(ScannerSim::USB, TAG_SeT, 2, 2000)); // the greeting's and the reset's
    EXPECT_TRUE(alerts.mismatches().empty());
    EXPECT_TRUE(w->window().performClick("btnClose"));
    EXPECT_FALSE(bScannerControlWin.load());
    // The flag clears at once, but the window object goes only when events are pumped.
    EXPECT_TRUE(pumpUntil([] { return CurrentScannerControlWin() == nullptr; }, 1000));
    scanner->CloseScanner();
}

} // namespace
