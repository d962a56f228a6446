// The flat panel's fault table, through the C interface: the simulated unit (carrying the flat-panel
// ceph) and the simulated panel run as programs of their own and play the capture by themselves, one
// of them faulted on request; each row starts one capture through the library's ceph factory and
// meets the fault with one export, asserting its code and its bound.
//
// The limits a row meets run at their real values: the unit's reply 4 s, the panel's message reply
// 1 s, its wait for the next frame 5 s. A seam only shortens the capture's poll periods (1 s), which no
// row waits out, and the panel's pause after each exchange is configured away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capi/faultRows.h"
#include "capi/simPrograms.h"
#include "core/Vexil.h"
#include "core/errcodes.h"
#include "session/orvexquarn/grabSessionTestSeam.h"
#include "support/DataRoot.h"
#include "support/Elapsed.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexil::test::msSince;
using vexil::test::SimProgram;

// The panel's frames are 320 x 240 (153,612 bytes with their header): frame 0 goes in the download
// test, frame 1 as the exposure runs; 200,000 falls inside frame 1.
const char* const kInsideFrame1 = "200000";

// When the fault is met: once the exposure runs, or while the capture waits for the unit.
enum class Moment { EXPOSURE, WAITING };

struct Fault {
    const char* name;
    std::vector<std::string> panelArgs;
    std::vector<std::string> unitArgs;
    Moment moment;
    bool stopPanel;           // SIGSTOP the panel at the moment
    bool stopUnit;            // SIGSTOP the unit at the moment
    std::set<short> status;   // the code the status settles at
    std::set<short> finish;   // what a finish at the moment returns
    bool unanswering;         // a device stops answering (rows for every export)
};

// A download that stalls ends with the wait for the next frame (710) or the download's idle limit
// (711); a finish from the exposure on is refused with 112 (the host polls on).
const std::set<short> kStalled = {VEXIL_SENSOR_NEXTFRAME_TIMEOUT, VEXIL_SENSOR_DOWNLOAD_TIMEOUT};

const Fault kFaults[] = {
    {"silent", {"--silent-after", kInsideFrame1}, {}, Moment::EXPOSURE, false, false, kStalled,
     {VEXIL_GRAB_CANCEL_DISABLED}, true},
    {"panel sigstop", {}, {}, Moment::EXPOSURE, true, false, kStalled, {VEXIL_GRAB_CANCEL_DISABLED}, true},
    {"cut", {"--cut-after", kInsideFrame1}, {}, Moment::EXPOSURE, false, false,
     {VEXIL_SENSOR_DISCONNECTED, VEXIL_OPERATION_FAILED}, {VEXIL_GRAB_CANCEL_DISABLED, VEXIL_SENSOR_DISCONNECTED,
                                                            VEXIL_OPERATION_FAILED},
     false},
    {"garbage", {"--garbage-after", kInsideFrame1}, {}, Moment::EXPOSURE, false, false, {VEXIL_SENSOR_COMM_ERROR},
     {VEXIL_GRAB_CANCEL_DISABLED, VEXIL_SENSOR_COMM_ERROR}, false},
    // The panel accepts and never answers: its device enquiry at the start times out (1 s).
    {"silent handshake", {"--silent-handshake"}, {}, Moment::WAITING, false, false, {VEXIL_SENSOR_COMM_ERROR},
     {VEXIL_GRAB_CANCELLED, VEXIL_SENSOR_COMM_ERROR}, true},
    // The unit is lost at its metadata after the exposure: processed, but no success.
    {"lost before metadata", {}, {"--lost-before-metadata"}, Moment::EXPOSURE, false, false,
     {VEXIL_XRAY_DISCONNECTED, VEXIL_XRAY_COMM_ERROR, VEXIL_XRAY_METADATA_ERROR},
     {VEXIL_GRAB_CANCEL_DISABLED, VEXIL_XRAY_DISCONNECTED, VEXIL_XRAY_COMM_ERROR, VEXIL_XRAY_METADATA_ERROR}, false},
    // The unit stopped while the capture waits for it (or still prepares, on a loaded machine): its
    // reply limit (4 s) closes its link, the capture ends with the link's code. On a loaded machine the
    // exposure may already be over: the capture then waits for the unit's metadata and ends as in the
    // row above, a finish refused.
    {"unit sigstop", {}, {}, Moment::WAITING, false, true,
     {VEXIL_XRAY_DISCONNECTED, VEXIL_XRAY_COMM_ERROR, VEXIL_XRAY_METADATA_ERROR},
     {VEXIL_GRAB_CANCELLED, VEXIL_GRAB_CANCEL_DISABLED}, true},
};

using Row = vexil::test::FaultRow<Fault>;
using Export = vexil::test::FaultExport;

class QuarnFaults : public vexil::test::DataRootTest, public testing::WithParamInterface<Row> {
protected:
    void SetUp() override
    {
        DataRootTest::SetUp();
        vexil::session::orvexquarn::seam::setGrabPollMs(10);
    }
    void TearDown() override
    {
        panel.resume();
        unit.resume();
        VEXIL_exit();
        vexil::session::orvexquarn::seam::resetGrabPollMs();
        DataRootTest::TearDown();
    }
    void startUnitAndPanel(const Fault& f)
    {
        std::vector<std::string> panelArgs = {"--width", "320", "--height", "240", "--exposure-ms", "1500"};
        panelArgs.insert(panelArgs.end(), f.panelArgs.begin(), f.panelArgs.end());
        ASSERT_TRUE(panel.start(SIM_QUARN_MAIN, panelArgs));
        const std::string port = panel.configLine("vexil.ini [QUARN]");
        ASSERT_FALSE(port.empty());
        std::vector<std::string> unitArgs = {"--flat-panel", "PassWord"};
        unitArgs.insert(unitArgs.begin(), f.unitArgs.begin(), f.unitArgs.end());
        ASSERT_TRUE(unit.start(SIM_ORVEX_MAIN, unitArgs));
        const std::string line = unit.configLine("OrvexEthernetConfig.txt");
        ASSERT_FALSE(line.empty());
        vexil::test::writeFile(R + "/Config/OrvexEthernetConfig.txt", line + "\n");
        writeIni("[QUARN]\n" + port + "\nmsgRetryDelayMs = 0\n");
        ASSERT_EQ(initialize(), VEXIL_OK);
        dev = vexil::test::deviceNamed("Varnholt Orvex Ceph");
        ASSERT_GT(dev, 0);
        ASSERT_EQ(VEXIL_select_device(dev), VEXIL_OK);
    }

    SimProgram unit;
    SimProgram panel;
    short dev = 0;
};

TEST_P(QuarnFaults, EndsWithItsCodeWithinItsBound)
{
    const Fault& f = *GetParam().fault;
    const Export exp = GetParam().exp;
    startUnitAndPanel(f);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    // Busy from READY on: the exposure follows within tens of milliseconds, its frame 1 half a second
    // later, the stream faults in that frame.
    if (f.moment == Moment::EXPOSURE) {
        ASSERT_EQ(vexil::test::pollStatusUntil({VEXIL_GRAB_BUSY}, 20000), VEXIL_GRAB_BUSY);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (f.stopPanel)
        panel.suspend();
    if (f.stopUnit)
        unit.suspend();

    const auto t0 = Clock::now();
    switch (exp) {
    case Export::STATUS: {
        // Within the limit the fault runs into (at most the next frame's 5 s, the unit's 4 s) the status
        // gives the capture's code, every poll answered at once.
        const short settled = vexil::test::pollStatusUntil(f.status, 9000);
        EXPECT_TRUE(f.status.count(settled)) << settled;
        if (f.status.count(settled)) {
            std::vector<unsigned short> img(320 * 240, 0);
            EXPECT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(img.data()), 16, 1, 0, 0, 320, 240),
                      VEXIL_NO_IMAGE_DATA);
            EXPECT_EQ(VEXIL_finish_grabbing(), settled);
        }
        break;
    }
    case Export::FINISH: {
        const short rc = VEXIL_finish_grabbing();
        EXPECT_LT(msSince(t0), 2000);
        EXPECT_TRUE(f.finish.count(rc)) << rc;
        // Refused (the capture goes on) or ended without its image: neither call gives one.
        std::vector<unsigned short> img(320 * 240, 0);
        EXPECT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(img.data()), 16, 1, 0, 0, 320, 240),
                  VEXIL_NO_IMAGE_DATA);
        EXPECT_EQ(VEXIL_save_image((R + "/x.tif").c_str(), nullptr, 4), VEXIL_NO_IMAGE_DATA);
        break;
    }
    case Export::UNSELECT:
        EXPECT_EQ(VEXIL_select_device(-1), VEXIL_OK);
        EXPECT_LT(msSince(t0), 2000);
        break;
    case Export::EXIT:
        EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
        EXPECT_LT(msSince(t0), 2000);
        break;
    case Export::SELECT: {
        // The host's device table from before the capture: selecting from it ends the capture first,
        // whatever the new selection then finds (this factory's entry moved when it was chosen).
        const short rc = VEXIL_select_device(dev);
        EXPECT_LT(msSince(t0), 2000);
        EXPECT_TRUE(rc == VEXIL_OK || rc == VEXIL_DEV_NOT_PRESENT) << rc;
        short p = 0;
        const short after = VEXIL_get_device_status(&p);
        EXPECT_TRUE(after == VEXIL_DEVICE_NOT_SELECTED || after == VEXIL_GRAB_NOT_READY) << after;
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, QuarnFaults, testing::ValuesIn(vexil::test::faultRows(kFaults)), vexil::test::faultRowName<Fault>);

} // namespace
