// The intraoral sensor behind its Ethernet box as a host drives it through the C interface, against
// the simulated box on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/Vexil.h"
#include "core/errcodes.h"
#include "legacy/vhdev/VhDev.h"
#include "legacy/vhdev/VhDevTestSeam.h"
#include "legacy/vhdev/VhWenda2ethTestSeam.h"
#include "legacy/vhdev/WendaTest.h"
#include "support/CaptureEnd.h"
#include "support/DataRoot.h"
#include "support/Elapsed.h"
#include "wenda/wendaSim.h"

namespace {

using vexil::sim::WendaSim;
using vexil::test::calFile;
using vexil::test::writeFile;
using Clock = std::chrono::steady_clock;
using U16 = unsigned short;

using vexil::test::msSince;

// Drives the sensor through the C interface while a simulated box runs inside the test. Set-up
// writes a configuration file that sends localhost to the simulator's port. A test may queue a
// stream for the next grab, then starts the grab, polls the status, finishes and asks for the
// image, checking return codes, log text and the commands the box received. The timing limits and
// the selected device are shared state outside the fixture, so tear-down resets them. A test also
// fails if the simulator has recorded errors of its own.
class WendaHost : public vexil::test::DataRootTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first, since the files written below go under R.
        DataRootTest::SetUp();
        vexil::vhdev::WendaTiming t;
        // The limits are in milliseconds except the flush, which is in microseconds: 20000 is 20
        // ms.
        t.replyLimitMs = 3000;
        t.connectLimitMs = 2000;
        t.flushUs = 20000;
        t.settleMs = 0;
        vexil::vhdev::seam::setWendaTiming(t);
        // The simulator starts before the configuration file is written, because that line needs
        // its port.
        s.start();
        writeFile(R + "/Config/WendaEthernetConfig.txt",
                  "localhost=127.0.0.1:" + std::to_string(s.port()) + "/SENSOR1\n");
        std::filesystem::create_directories(R + "/Calib");
    }
    void TearDown() override
    {
        DataRootTest::TearDown();
        vexil::vhdev::seam::resetWendaTiming();
        vexil::CVhDevice::InitStatic();
        // The box's errors are read last, so whatever it recorded up to the end of tear-down still
        // counts.
        EXPECT_EQ(s.errors(), "");
    }
    // Builds the expected image f row by row from the simulator's own pixel function. At width
    // 572, pixel (1, 2) lands at index 2 * 572 + 1 = 1145.
    static std::vector<U16> frame(int w, int h, int f)
    {
        std::vector<U16> px(static_cast<std::size_t>(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                px[static_cast<std::size_t>(y) * w + x] = WendaSim::pixel(x, y, f);
        return px;
    }
    // Filters the lines the box received by their first word, so "sthr" picks out "sthr 0 320".
    // Order and duplicates are kept, which lets a test compare the whole sequence.
    std::vector<std::string> commands(const std::vector<std::string>& words) const
    {
        std::vector<std::string> out;
        for (const std::string& l : s.received())
            if (std::find(words.begin(), words.end(), WendaSim::firstWord(l)) != words.end())
                out.push_back(l);
        return out;
    }
    // The same once n of them arrived (at most 2 s): "grab" gets no reply, so the link may return
    // before the box has read it.
    std::vector<std::string> commandsOnceArrived(const std::vector<std::string>& words, std::size_t n) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::vector<std::string> out = commands(words);
        // On a timeout the incomplete list is returned, so the caller's comparison fails and shows
        // what is absent.
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            out = commands(words);
        }
        return out;
    }

    // Every test gets its own simulator, so queued streams, received lines and counters start
    // empty.
    WendaSim s;
};

TEST_F(WendaHost, CaptureThroughTheCInterface)
{
    WendaSim::Capture c;
    // Each gate holds the stream until openGate is called. Without them the "not ready" and "busy"
    // states could pass between two status polls and never be seen.
    c.gateAfterIdle = true;
    c.gateAfterReady = true;
    s.pushStream(WendaSim::capture(c));
    ASSERT_EQ(initialize(), VEXIL_OK);
    ASSERT_EQ(VEXILVH_inquire_devices(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    EXPECT_NE(logText().find("Device Wenda2eth configured"), std::string::npos);
    char name[40] = {0};
    short type = 0, hw = 0, sw = 0, maxMode = 0, maxProg = 0;
    ASSERT_EQ(VEXIL_inquire_devices(1, name, &type, &hw, &sw, &maxMode, &maxProg), VEXIL_OK);
    EXPECT_STREQ(name, "Varnholt WENDA2 ETHERNET");
    EXPECT_EQ(type, 3);
    EXPECT_EQ(maxMode, 6);
    EXPECT_EQ(VEXIL_inquire_devices(2, name, &type, &hw, &sw, &maxMode, &maxProg), VEXIL_DEV_NOT_PRESENT)
        << "the only configured device";
    ASSERT_EQ(VEXIL_select_device(1), VEXIL_OK);

    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    std::vector<std::string> expected;
    // The three thresholds repeat for the second half of the indices: j = 3 expects "sthr 3 320"
    // and then "sexp 3 500".
    const int thresholds[] = {320, 410, 550, 320, 410, 550};
    for (int j = 0; j < 6; ++j) {
        expected.push_back("sthr " + std::to_string(j) + " " + std::to_string(thresholds[j]));
        expected.push_back("sexp " + std::to_string(j) + " 500");
    }
    // With the twelve lines from the loop these six make 18 expected commands. The comparison
    // covers their order too, and the grab must come last, after all the settings.
    for (const char* cmd : {"saem 1", "calb 1", "binn 2", "sprh 500", "init", "grab SENSOR1"})
        expected.push_back(cmd);
    EXPECT_EQ(commandsOnceArrived({"sthr", "sexp", "saem", "calb", "binn", "sprh", "init", "grab"}, expected.size()),
              expected);

    // The first gate is still closed here, so the status must stay at "not ready"; each opened
    // gate then lets the capture advance by one state.
    EXPECT_EQ(waitStatus(VEXIL_GRAB_NOT_READY), VEXIL_GRAB_NOT_READY);
    s.openGate();
    EXPECT_EQ(waitStatus(VEXIL_GRAB_BUSY), VEXIL_GRAB_BUSY);
    s.openGate();
    EXPECT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);

    std::vector<U16> out(572 * 416, 1);
    ASSERT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(out.data()), 16, 1, 0, 0, 572, 416), VEXIL_OK);
    EXPECT_EQ(out, frame(572, 416, 0));
    double dap = 0;
    ASSERT_EQ(VEXIL_get_Dparam(107, &dap), VEXIL_OK);
    // The value is computed in floating point, hence the tolerance.
    EXPECT_NEAR(dap, 33.88, 0.01);
    double mag = 0;
    ASSERT_EQ(VEXIL_get_Dparam(106, &mag), VEXIL_OK);
    EXPECT_EQ(mag, 106);
}

TEST_F(WendaHost, CalibratedCapture)
{
    // With the logarithm and the automatic levels off, an expected pixel is plain arithmetic on
    // the raw value, the dark mean and the gain. The settings are written before the device is
    // selected.
    writeIni("[WENDA_PARAMETERS]\nFmh = 0\n[WENDA2]\nUseLogarithm = 0\nAutoLevelsEnabled = 0\n");
    // The calibrated window inside the 572 x 416 frame; x1 and y1 lie just outside it. The
    // corrected image has the window's size, 532 x 390, not the frame's.
    const int x0 = 20, y0 = 10, x1 = 552, y1 = 400;
    const int Wc = x1 - x0, Hc = y1 - y0;
    const uint32_t G = 2000;
    std::vector<uint16_t> gains(static_cast<std::size_t>(Wc) * Hc);
    // Every 97th gain is 0 to reach the case that cannot be divided; the others run from 500 to
    // 3499, so k = 1 gives 531.
    for (std::size_t k = 0; k < gains.size(); ++k)
        gains[k] = static_cast<uint16_t>(k % 97 == 0 ? 0 : 500 + (k * 31) % 3000);
    writeFile(R + "/Calib/12345.cal", calFile(x0, y0, x1, y1, G, gains));
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);

    // The argument 1 asks for the corrected image, which needs the calibration file. A grab with
    // 0, as at the end of this test, finishes without one.
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    ASSERT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    ASSERT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    short w = 0, h = 0, v = 0, hz = 0, bits = 0, scan = 0;
    ASSERT_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &v, &hz, &bits, &scan), VEXIL_OK);
    EXPECT_EQ(w, Wc);
    EXPECT_EQ(h, Hc);

    // The dark mean of the strip: columns 562 - 10 .. 561, rows 50 .. 365 of the dark frame.
    unsigned long long sum = 0;
    // The strip starts at column 552, directly right of the calibrated window, and is taken from
    // frame 1, the dark one, while the image itself is frame 0.
    for (int y = 50; y < 366; ++y)
        for (int x = 552; x < 562; ++x)
            sum += WendaSim::pixel(x, y, 1);
    // The mean over 316 * 10 = 3160 pixels is cut to a whole number. The pixels are compared
    // exactly, so rounding it instead could shift them.
    const int dark = static_cast<int>(sum / (316 * 10));
    std::vector<U16> out(static_cast<std::size_t>(Wc) * Hc);
    ASSERT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(out.data()), 16, 1, 0, 0, w, h), VEXIL_OK);
    int checked = 0;
    for (int y = 0; y < Hc; ++y)
        for (int x = 0; x < Wc; ++x) {
            // The mark is a triangle in the top right corner: row 0 skips 16 columns, row 15 skips
            // one, 136 pixels in all.
            if (y < 16 && x >= Wc - 16 + y)
                continue; // the orientation mark
            const int r = WendaSim::pixel(x0 + x, y0 + y, 0);
            const int g = gains[static_cast<std::size_t>(y) * Wc + x];
            // A pixel 600 above the dark mean with gain 1000 becomes 600 * 2000 / 1000 = 1200. A
            // zero gain or a raw value not above the dark mean gives 0, and results stop at 4095.
            const long long e = g == 0 || r <= dark ? 0 : std::min(4095LL, static_cast<long long>(r - dark) * G / g);
            ASSERT_EQ(out[static_cast<std::size_t>(y) * Wc + x], e) << x << "," << y;
            ++checked;
        }
    // Guards against a loop that skips too much: 532 * 390 = 207480 pixels less the 136 of the
    // mark are compared.
    EXPECT_GT(checked, Wc * Hc - 200);
    // A second finish of the same grab leaves the corrected image as it is.
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    // Correcting twice would subtract the dark mean and apply the gain again, which this
    // comparison would show.
    std::vector<U16> again(out.size());
    ASSERT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(again.data()), 16, 1, 0, 0, w, h), VEXIL_OK);
    EXPECT_EQ(again, out);

    // Without the calibration file the grab ends with 14 and its message.
    std::remove((R + "/Calib/12345.cal").c_str());
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    // The capture itself still succeeds: the absent file matters only when the finish corrects the
    // image.
    ASSERT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_DEV_NOT_CALIBRATED);
    EXPECT_NE(logText().find("The calibration file not found, VEXIL_DEV_NOT_CALIBRATED"), std::string::npos);

    // A stream without the tube voltage: no dose-area product.
    std::vector<WendaSim::Step> steps;
    // The payloads contain zero bytes, so they are built with explicit lengths; a plain literal
    // would end at the first zero.
    steps.push_back(WendaSim::Step::send(WendaSim::packet(0, std::string(1, '\0')) +
                                         WendaSim::packet(2, std::string("\0\3", 2)) +
                                         WendaSim::imagePackets(WendaSim::packFrames(572, 416, 2), 64000) +
                                         WendaSim::packet(6, "")));
    s.pushStream(steps);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    ASSERT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    double dap = 0;
    EXPECT_EQ(VEXIL_get_Dparam(107, &dap), VEXIL_VALUE_NOT_AVAILABLE);
}

TEST_F(WendaHost, BrokenStreamsAreNeverAFinishedImage)
{
    // The packets that open each broken stream, so the fault is met only after a normal start.
    const std::string head = WendaSim::packet(0, std::string(1, '\0')) + WendaSim::packet(2, std::string("\0\3", 2));
    // An image packet carries up to 64000 bytes behind a 3-byte header, 64003 in all. The cuts
    // below rely on this: one or two times 64003 ends on a packet boundary, while 200000 falls
    // inside the fourth packet.
    const std::string image = WendaSim::imagePackets(WendaSim::packFrames(572, 416, 2), 64000);
    const struct {
        const char* what;
        std::vector<WendaSim::Step> steps;
        // Expected from the status poll and from the finish alike: the failure must not be lost
        // between the two calls.
        short rc;
        const char* log;
    } cases[] = {
        {"box busy", {WendaSim::Step::send(head + WendaSim::packet(4, "SENSOR BUSY"))}, VEXIL_XRAY_BUSY,
         "ERROR: SENSOR BUSY"},
        {"box error", {WendaSim::Step::send(head + WendaSim::packet(4, "sensor line fault"))},
         VEXIL_CONNECTION_TO_SENSOR_IS_BAD, "ERROR: sensor line fault"},
        {"closed mid-stream", {WendaSim::Step::send(head + image.substr(0, 200000)), WendaSim::Step::close()},
         VEXIL_TRANSFER_ERROR, "Wenda2 stream closed by the box"},
        {"oversized packet",
         {WendaSim::Step::send(head + image.substr(0, 64003) + WendaSim::packet(3, std::string(65088, '\x7f')))},
         VEXIL_TRANSFER_ERROR, "Wenda2 packet of 65088 bytes refused, type 3."},
        // Read on with the new mode's geometry, the rest of the image would land in the wrong places.
        {"mode packet inside the image",
         {WendaSim::Step::send(head + image.substr(0, 2 * 64003) + WendaSim::packet(0, std::string(1, '\1')) +
                               image.substr(2 * 64003)),
          WendaSim::Step::gate()},
         VEXIL_TRANSFER_ERROR, "Wenda2 box mode 1 inside the image"},
    };
    // The device is selected once for all cases, so each grab must also recover from the failure
    // before it.
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    const std::string saved = R + "/Images/broken.tif";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The stream is queued before the grab starts, because the grab is what sets it off.
        s.pushStream(c.steps);
        ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        EXPECT_EQ(waitStatus(c.rc), c.rc);
        EXPECT_EQ(VEXIL_finish_grabbing(), c.rc);
        EXPECT_NE(logText().find(c.log), std::string::npos);
        // What came of the image is never handed out.
        std::vector<U16> out(572 * 416);
        EXPECT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(out.data()), 16, 1, 0, 0, 572, 416),
                  VEXIL_NO_IMAGE_DATA);
        short value = 0;
        EXPECT_EQ(VEXIL_save_image(saved.c_str(), &value, 4), VEXIL_NO_IMAGE_DATA);
        EXPECT_FALSE(std::filesystem::exists(saved));
    }
    EXPECT_EQ(logText().find("Not streaming"), std::string::npos) << "busy stays the grab's result";
    // The link recovers: the next grab is whole.
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    // No stream is queued for this grab; the simulator then sends a complete capture by itself.
    ASSERT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    std::vector<U16> out(572 * 416);
    ASSERT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(out.data()), 16, 1, 0, 0, 572, 416), VEXIL_OK);
    EXPECT_EQ(out, frame(572, 416, 0));
}

TEST_F(WendaHost, FinishingBeforeTheImageStopsTheBox)
{
    WendaSim::Capture c;
    // The gate holds the box after it reports ready, so the finish is sure to come before the
    // first image packet.
    c.gateAfterReady = true;
    s.pushStream(WendaSim::capture(c));
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    ASSERT_EQ(waitStatus(VEXIL_GRAB_BUSY), VEXIL_GRAB_BUSY);
    // Finishing early is not an error: the call returns OK, and the box must have received exactly
    // one stop.
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    EXPECT_EQ(s.stops(), 1);
    // The box never began an image: none is handed out.
    std::vector<U16> out(572 * 416, 1);
    EXPECT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(out.data()), 16, 1, 0, 0, 572, 416),
              VEXIL_NO_IMAGE_DATA);
    // The refused call must leave the caller's buffer untouched, so the ones it was filled with
    // are still there.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](U16 v) { return v == 1; }));
    // The box talks again: a parameter query gets its answer.
    double kV = 0;
    EXPECT_EQ(VEXIL_get_Dparam(100, &kV), VEXIL_OK);
    EXPECT_EQ(kV, 60);
}

TEST_F(WendaHost, NoMemoryForTheFrames)
{
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    vexil::vhdev::seam::failAllocations(1);
    EXPECT_EQ(VEXIL_init_grabbing(0), VEXIL_OUT_OF_MEMORY);
    // Switched back at once, because the last grab of this test needs its memory.
    vexil::vhdev::seam::failAllocations(0);
    EXPECT_NE(logText().find("initGrabbing fail, 22, VEXIL_OUT_OF_MEMORY"), std::string::npos);
    // The memory is obtained before the box is told to grab, so a failure here leaves no stream
    // running that would need a stop.
    EXPECT_EQ(s.grabs(), 0);
    // A failed start is a failed capture: its code, never "not ready".
    short p = 0;
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_OUT_OF_MEMORY);
    std::vector<U16> out(16);
    EXPECT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(out.data()), 16, 1, 0, 0, 4, 4), VEXIL_NO_IMAGE_DATA);
    // The next grab finds its memory.
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    ASSERT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
}

TEST_F(WendaHost, EndingACaptureNeverBlocksTheHost)
{
    // The box's reply limit at its real value: an ending that waited for it would take 30 s.
    vexil::vhdev::WendaTiming t = vexil::vhdev::wendaTiming();
    // Only this limit changes; the others stay as set-up chose them.
    t.replyLimitMs = 30000;
    vexil::vhdev::seam::setWendaTiming(t);
    // Each entry is a call that must end a running capture by itself, without a finish before it.
    const struct {
        const char* what;
        std::function<short()> end;
    } cases[] = {
        {"exit", [] { return VEXIL_exit(); }},
        // Without the search for sample images, which takes its own time.
        {"inquiry", [] { return VEXILVH_inquire_devices(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"selection", [] { return VEXIL_select_device(-1); }},
        {"new capture", [] { return VEXIL_init_grabbing(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every grab waits for the exposure (a stream left over serves the next round alike).
        WendaSim::Capture gated;
        gated.gateAfterReady = true;
        s.pushStream(WendaSim::capture(gated));
        // The second stream is for the "new capture" case, whose ending call starts another grab.
        s.pushStream(WendaSim::capture(gated));
        ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
        ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        ASSERT_EQ(waitStatus(VEXIL_GRAB_BUSY), VEXIL_GRAB_BUSY);

        // Runs the ending call while the device is polled, and returns its code, its duration, the
        // slowest poll and the number of polls.
        const vexil::test::CaptureEnd e = vexil::test::endCapture(c.end);
        EXPECT_EQ(e.rc, VEXIL_OK);
        // Within the bound of an ending (a goodbye of at most 1 s), with room for a loaded machine.
        EXPECT_LT(e.tookMs, 2000);
        EXPECT_LT(e.worstPollMs, 2000);
        // Without enough polls the worst poll time would prove nothing.
        EXPECT_GT(e.polls, 5);
        // Ends whatever the case left open, such as the grab started by "new capture", so the next
        // round selects the device afresh.
        VEXIL_exit();
    }
}

} // namespace
