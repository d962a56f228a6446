// A host driving the flat-panel demo and the reprocessing of stored flat-panel captures through the
// C interface, with a ceph factory of the test's own that offers the demo and claims the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/Vexil.h"
#include "core/vexilTestSeam.h"
#include "core/vexiliniClass.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "rwini/iniTyped.h"
#include "sensor/quarn/quarn.h"
#include "session/factoryIF.h"
#include "session/orvexquarn/orvexQuarnDemo.h"
#include "session/orvexquarn/orvexQuarnDemoTestSeam.h"
#include "session/orvexquarn/orvexQuarnReprc.h"
#include "session/sessionFactoriesTestSeam.h"
#include "support/CaptureEnd.h"
#include "support/Elapsed.h"
#include "support/LogCapture.h"
#include "support/QuarnChainIni.h"
#include "xray/orvex/orvex.h"

using namespace vexil;
using vexil::session::orvexquarn::OrvexQuarnDemo;
using vexil::session::orvexquarn::OrvexQuarnReprc;
using vexil::test::readFile;
using vexil::test::writeFile;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The frame size is shared by the stored pair, the QUARN metadata and the buffers the tests read
// back into, so all of them follow a change made here.
constexpr int kW = 300;
constexpr int kH = 250;

using vexil::test::msSince;

// The ceph side as the unit factory serves it: the flat-panel demo from the samples directory, and
// the reprocessing of "..._QUARN.tif" pairs and their raw frames.
class CephFactory : public session::FactoryIF {
public:
    void setPatientName(const std::string&, const std::string&) override {}
    // The demo is offered only when demos are allowed and both halves of the sample pair exist,
    // image and .dat. If any of these is missing the state becomes not configured, and makeSession
    // then has nothing to give.
    void inquireDevices(bool demoAllowed) override
    {
        const std::string path = VexilIni::getDirSamples() + "db_image_quarn0.tif";
        if (demoAllowed && fs::exists(path) && fs::exists(VexilIni::getDirSamples() + "db_image_quarn0.dat")) {
            demoSession(new OrvexQuarnDemo(2, 17, path, "Orvex-Quarn Demo Image"));
            factoringState(session::FS_DEMO);
        } else {
            factoringState(session::FS_NOT_CONFIGURED);
        }
    }
    int devType() const override { return 2; }
    const char* name() const override { return "Varnholt Orvex Ceph"; }
    // Hands over the demo session that the last inquiry stored. The state is reset as it goes, so
    // a second selection needs a new inquiry first. A refusal returns null and leaves code
    // untouched; only success sets it to 1.
    session::SessionIF* makeSession(short& code) override
    {
        if (factoringState() != session::FS_DEMO || !demoSession())
            return nullptr;
        code = 1;
        factoringState(session::FS_RESET);
        return demoSessionExtract();
    }
    // Claims a stored file by its name alone, without opening it, so a claimed file may still fail
    // later for want of its .dat. The flag passed on is false for a processed image and true for
    // raw frames; null means the name is not this factory's.
    session::SessionIF* makeReprcSession(const std::string& raw) const override
    {
        if (sensor::quarn::isReprcFilename(raw.c_str()))
            return new OrvexQuarnReprc(false);
        if (sensor::quarn::isRawFilename(raw.c_str()))
            return new OrvexQuarnReprc(true);
        return nullptr;
    }
};

class QuarnHost : public vexil::test::EnvTempDirTest {
protected:
    // The factory builder has to be in place, and the directories and vexil.ini written, before a
    // test calls init(), since start-up is pointed at both R and its Config directory.
    void SetUp() override
    {
        EnvTempDirTest::SetUp();
        capiseam::resetFrontEnd();
        session::seam::setFactoryBuilder([](std::vector<session::FactoryIF*>& t) { t.push_back(new CephFactory); });
        R = file("R");
        for (const char* d : {"/Config", "/Samples", "/Images", "/Calib", "/Temp"})
            fs::create_directories(R + d);
        writeFile(R + "/Config/vexil.ini", "[LOGFILE]\nLogFilePath = " + R + "/Logs\n[PATHS]\nImagesDir  = " + R +
                                               "/Images\nTempDir    = " + R + "/Temp\nSamplesDir = " + R +
                                               "/Samples\nConfigFiles = " + R + "/Config\nCalibFiles = " + R +
                                               "/Calib\n" + vexil::test::kQuarnChainIni);
    }
    // VEXIL_exit comes first so that a capture a failed test left running is ended while its
    // factory, demo timing and temporary directory are still there.
    void TearDown() override
    {
        VEXIL_exit();
        capiseam::resetFrontEnd();
        session::seam::resetFactoryBuilder();
        session::orvexquarn::seam::resetQuarnDemoTiming();
        EnvTempDirTest::TearDown();
    }

    short init() { return VEXILVH_initialize(R.c_str(), (R + "/Config").c_str()); }

    // A processed capture's pair in the images directory, or as the demo sample; the image's path.
    std::string writePair(bool asSample)
    {
        // The two device objects are filled the way a stored file fills them: values go into an
        // ini document and readMetadata takes them from it. Saving then writes the pair from these
        // objects.
        xray::orvex::Orvex orvex;
        sensor::quarn::Quarn quarn;
        rwini::IniTyped<char> doc(rwini::CaseSensitive);
        doc.set("ORVEX", "dataver", 2);
        doc.set("ORVEX", "swver", std::string("3.2.1.0.7"));
        doc.set("ORVEX", "chassisType", 1);
        doc.set("ORVEX", "collimatorType", 2);
        doc.set("QUARN", "dataver", 1);
        doc.set("QUARN", "serialno", std::string("QS9"));
        doc.set("QUARN", "swver", std::string("2.0.4"));
        doc.set("QUARN", "frameSize", imgt::Size{kW, kH});
        xray::orvex::SessionInfo md;
        // The file name carries rounded values while the metadata keeps the exact ones: 65.5 kV
        // gives 66kV and 8.4 mA gives 8mA in the stem below.
        md.kV = 65.5;
        md.mA = 8.4;
        md.expTimeMs = 13500;
        md.patientName = L"Doe";
        // The area matches the frame at its 139 um pixels: 300 x 0.139 = 41.7 mm and 250 x 0.139 =
        // 34.75 mm, rounded to 42 x 35.
        md.cephAreaMm = imgt::Rect(0, 0, 42, 35);
        md.writeTo(doc);
        EXPECT_EQ(orvex.readMetadata(doc), 1);
        EXPECT_EQ(quarn.readMetadata(doc), 1);
        imgt::ImageT2<unsigned short> img(kW, kH);
        // A ramp from 600 at the origin to 600 + 9 x 299 + 4 x 249 = 4287 in the far corner, so it
        // fits 16 bits but goes beyond 4095.
        for (unsigned long y = 0; y < kH; ++y)
            for (unsigned long x = 0; x < kW; ++x)
                img.at(x, y) = static_cast<unsigned short>(600 + 9 * x + 4 * y);
        img.attrib().pixelUm = 139;
        quarn.setFrameCal(img);
        // The pair goes where the configuration points, read before start-up here.
        VexilIni::load((R + "/Config/vexil.ini").c_str());
        EXPECT_EQ(OrvexQuarnReprc::saveReprcFiles(orvex, quarn, "0305140309"), 1);
        const std::string stem = R + "/Images/0305140309_66kV_8mA_13500ms_QUARN";
        if (!asSample)
            return stem + ".tif";
        // The pair is moved, not copied: it takes the names CephFactory looks for, and the images
        // directory keeps no stored capture.
        fs::rename(stem + ".tif", R + "/Samples/db_image_quarn0.tif");
        fs::rename(stem + ".dat", R + "/Samples/db_image_quarn0.dat");
        return R + "/Samples/db_image_quarn0.tif";
    }

    // Runs start-up, inquiry and selection in the order the library needs and returns the first
    // code that is not VEXIL_OK. Device 1 is the demo. The inquiry is repeated on each call
    // because a selection uses up the stored demo session.
    short selectDemo()
    {
        short rc = init();
        if (rc == VEXIL_OK)
            rc = VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return rc != VEXIL_OK ? rc : VEXIL_select_device(1);
    }

    std::string R;
};

TEST_F(QuarnHost, ReprocessesAStoredCapture)
{
    const std::string tif = writePair(false);
    // Read before reprocessing, to be compared afterwards: the stored metadata must come through
    // byte for byte.
    const std::string dat = readFile(fs::path(tif).replace_extension(".dat").string());
    ASSERT_EQ(init(), VEXIL_OK);
    const std::string out = R + "/Images/reprocessed.tif";
    // Starts at -1 so that the 0 expected below can only have been written by the call.
    short detail = -1;
    ASSERT_EQ(VEXIL_reprocess_image(tif.c_str(), out.c_str(), &detail, 4), VEXIL_OK);
    EXPECT_EQ(detail, 0);
    imgt::ImageT2<unsigned short> back;
    ASSERT_EQ(imgt::io::loadImg(back, out), imgt::io::Ok);
    EXPECT_EQ(back.w(), kW);
    EXPECT_EQ(readFile(fs::path(tif).replace_extension(".dat").string()), dat);

    // The host's queries answer from the stored capture.
    double d = 0;
    EXPECT_EQ(VEXIL_get_Dparam(520, &d), VEXIL_OK);
    EXPECT_EQ(d, 1);
    // The exact 8.4 shows that the value comes from the metadata and not from the rounded 8mA in
    // the file name.
    EXPECT_EQ(VEXIL_get_Dparam(101, &d), VEXIL_OK);
    EXPECT_EQ(d, 8.4);
    wchar_t name[16] = {0};
    EXPECT_EQ(VEXIL_get_Sparam(400, name, 16), VEXIL_OK);
    EXPECT_EQ(std::wstring(name), L"Doe");
    short p = -1;
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_NOT_AVAILABLE);

    // Failures reach the host as such and write nothing.
    fs::remove(out);
    // The same call as the successful one but for its last argument, 5 instead of 4.
    EXPECT_EQ(VEXIL_reprocess_image(tif.c_str(), out.c_str(), &detail, 5), VEXIL_INVALID_PARAMETER_VALUE);
    // The copy has a name the factory claims but no .dat beside it, so it gets as far as opening
    // the metadata and fails there.
    const std::string lone = R + "/Images/lone_QUARN.tif";
    fs::copy_file(tif, lone);
    EXPECT_EQ(VEXIL_reprocess_image(lone.c_str(), out.c_str(), &detail, 4), VEXIL_FILE_METADATA_OPEN_ERROR);
    EXPECT_EQ(VEXIL_reprocess_image((R + "/Images/x_QUARN_framestack.tif").c_str(), out.c_str(), &detail, 4),
              VEXIL_FILE_METADATA_OPEN_ERROR);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

TEST_F(QuarnHost, DemoCapture)
{
    writePair(true);
    // Shortens the demo's pauses so that the whole capture fits well inside the 5 s poll below;
    // TearDown restores them.
    session::orvexquarn::seam::setQuarnDemoTiming({50, 50});
    ASSERT_EQ(selectDemo(), VEXIL_OK);
    short w = 0, h = 0, xr = 0, yr = 0, bpp = 0, six = 0;
    ASSERT_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, &yr, &bpp, &six), VEXIL_OK);
    EXPECT_EQ(std::vector<short>({w, h, xr, yr, bpp, six}), std::vector<short>({kW, kH, 139, 139, 16, 1}));
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    short p = 0;
    const auto t0 = Clock::now();
    short rc = 0;
    // Until the capture is done only "not ready" and "busy" are accepted, so an error code fails
    // at once. On a timeout rc keeps the last code and the assertion after the loop fails.
    while ((rc = VEXIL_get_device_status(&p)) != VEXIL_OK && msSince(t0) < 5000) {
        ASSERT_TRUE(rc == VEXIL_GRAB_NOT_READY || rc == VEXIL_GRAB_BUSY) << rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(rc, VEXIL_OK);
    // Progress counts columns, so a complete capture ends at the image width.
    EXPECT_EQ(p, kW);
    short detail = 0;
    const std::string out = R + "/Images/demo.tif";
    ASSERT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    std::vector<unsigned short> b(static_cast<std::size_t>(kW) * kH, 0);
    ASSERT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(b.data()), 16, 1, 0, 0, kW, kH), VEXIL_OK);
    // The stored ramp reaches 4287, so samples handed out unprocessed would fail this bound.
    EXPECT_LE(*std::max_element(b.begin(), b.end()), 4095);
    // Only the bit depth differs from the call above, 17 instead of 16.
    EXPECT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(b.data()), 17, 1, 0, 0, kW, kH),
              VEXIL_OPERATION_FAILED);
    ASSERT_EQ(VEXIL_save_image(out.c_str(), &detail, 4), VEXIL_OK);
    EXPECT_TRUE(fs::exists(out));
    wchar_t name[32] = {0};
    EXPECT_EQ(VEXIL_get_Sparam(110, name, 32), VEXIL_OK);
    EXPECT_EQ(std::wstring(name), L"Orvex with Quarn");
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

// However a host ends a running demo capture, the call returns at once and another thread's status
// polls keep answering meanwhile.
TEST_F(QuarnHost, EndingADemoCaptureNeverBlocksTheHost)
{
    writePair(true);
    // This file is never created. The reprocessing case must still end the running capture, and
    // then reports the metadata it cannot open.
    const std::string stored = R + "/Images/x_QUARN.tif";
    const struct {
        const char* what;
        std::function<short()> end;
        short rc;
    } cases[] = {
        {"exit", [] { return VEXIL_exit(); }, VEXIL_OK},
        {"inquiry", [] { return VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         VEXIL_OK},
        {"selection", [] { return VEXIL_select_device(-1); }, VEXIL_OK},
        {"new capture", [] { return VEXIL_init_grabbing(0); }, VEXIL_OK},
        {"reprocessing", [&stored] { return VEXIL_reprocess_image(stored.c_str(), "out.tif", nullptr, 4); },
         VEXIL_FILE_METADATA_OPEN_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(selectDemo(), VEXIL_OK);
        short w = 0, h = 0, xr = 0, yr = 0, bpp = 0, six = 0;
        ASSERT_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, &yr, &bpp, &six), VEXIL_OK);
        ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        // Gives the capture time to get under way, so that the call under test meets a running
        // demo.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        // The demo's pauses are 2 s long: an end well within that did not wait for one, however
        // loaded the machine.
        const vexil::test::CaptureEnd e = vexil::test::endCapture(c.end);
        EXPECT_EQ(e.rc, c.rc);
        EXPECT_LT(e.tookMs, 1000);
        EXPECT_LT(e.worstPollMs, 1000);
        // Guards the bound above: a slowest poll means little unless the other thread really
        // polled while the capture was being ended.
        EXPECT_GT(e.polls, 5);
        // The new capture must start afresh: not ready, with progress 0 and nothing carried over
        // from the one it replaced. Starting p at -1 shows that the 0 was written.
        if (std::string(c.what) == "new capture") {
            short p = -1;
            EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_GRAB_NOT_READY);
            EXPECT_EQ(p, 0);
        }
        // Each case starts up again through selectDemo, so the library is shut down here,
        // whichever way the case ended its capture. After the "exit" case this is a second exit,
        // and its code is not checked.
        VEXIL_exit();
    }
}

} // namespace
