// A host driving the panoramic multi-layer capture through the C interface: the live capture against
// the simulated reconstruction PC, its demo from a stored stack and the reprocessing of the stack a
// capture leaves. A pan factory of the test's own offers the sessions, as the unit factory will.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Vexil.h"
#include "core/vexilTestSeam.h"
#include "core/vexiliniClass.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "reco/recoSim.h"
#include "sensor/hovland/hovland.h"
#include "sensor/reco/recoTestSeam.h"
#include "session/factoryIF.h"
#include "session/recohovland/demoSys.h"
#include "session/recohovland/grabSys.h"
#include "session/recohovland/recoHovlandTestSeam.h"
#include "session/recohovland/reprcSys.h"
#include "session/recohovland/session.h"
#include "session/sessionFactoriesTestSeam.h"
#include "support/DataRoot.h"
#include "support/StackSessionFile.h"
#include "xray/orvex/imagingConfig.h"

using namespace vexil;
using vexil::session::recohovland::DemoSys;
using vexil::session::recohovland::GrabSys;
using vexil::session::recohovland::ReprcSys;
using vexil::session::recohovland::Session;
using vexil::sim::RecoSim;
namespace msg = vexil::sensor::reco::msg;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t0)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// The pan side as the unit factory serves it: the live capture when a reconstruction PC is given,
// else the demo from "db_image_hovland<N>.tif" among the samples; stored stacks for reprocessing.
class PanFactory : public session::FactoryIF {
public:
    explicit PanFactory(int recoPort) : m_port(recoPort) {}
    void setPatientName(const std::string& name, const std::string& id) override
    {
        m_name = name;
        m_id = id;
    }
    void inquireDevices(bool demoAllowed) override
    {
        if (m_port > 0) {
            factoringState(session::FS_CONFIGURED);
            return;
        }
        const std::string path = demoAllowed ? findDemoImage("db_image_hovland", "tif") : std::string();
        if (path.empty()) {
            factoringState(session::FS_NOT_CONFIGURED);
            return;
        }
        demoSession(new Session(new DemoSys(1, 18, path, "Orvex+Hovland Demo Image")));
        factoringState(session::FS_DEMO);
    }
    int devType() const override { return 1; }
    const char* name() const override { return "Varnholt Orvex Pan"; }
    session::SessionIF* makeSession(short& code) override
    {
        code = VEXIL_OK;
        if (factoringState() == session::FS_DEMO) {
            factoringState(session::FS_RESET);
            return demoSessionExtract();
        }
        auto* sys = new GrabSys(18, tcp::Url("127.0.0.1", m_port));
        xray::orvex::ImagingConfig unit;
        unit.chassisKind = 1;
        sys->setImagingConfig(unit);
        sys->setCryptedPatientId(m_name, m_id);
        return new Session(sys);
    }
    session::SessionIF* makeReprcSession(const std::string& raw) const override
    {
        return sensor::hovland::isReprcFilename(raw.c_str()) ? new Session(new ReprcSys(0)) : nullptr;
    }

private:
    int m_port;
    std::string m_name;
    std::string m_id;
};

RecoSim::Script script()
{
    RecoSim::Script s;
    s.metadata = RecoSim::maskedMetadata();
    s.width = 120;
    s.height = 60;
    return s;
}

class HovlandHost : public vexil::test::DataRootTest {
protected:
    void SetUp() override
    {
        DataRootTest::SetUp();
        fs::create_directories(R + "/Images");
        // The link's request time-to-live and receive limit stay at their real values: a loaded
        // machine never delays a layer or a message that long, so no layer is given up under load.
        writeIni("[HOVLAND]\nThreadsCnt = 2\n");
        session::recohovland::seam::GrabTiming gt;
        gt.processPollMs = 10;
        gt.inputPollMs = 10;
        session::recohovland::seam::setGrabTiming(gt);
        session::recohovland::seam::DemoTiming dt;
        dt.startMs = 20;
        dt.stepMs = 5;
        dt.processMs = 20;
        session::recohovland::seam::setDemoTiming(dt);
    }
    void TearDown() override
    {
        DataRootTest::TearDown();
        session::seam::resetFactoryBuilder();
        session::recohovland::seam::resetGrabTiming();
        session::recohovland::seam::resetDemoTiming();
    }

    // Factory 1 is live against port, or the demo when port is 0; beforeInquiry runs once the
    // library is initialised.
    short select(int port, const std::function<short()>& beforeInquiry = {})
    {
        session::seam::setFactoryBuilder([port](std::vector<session::FactoryIF*>& t) { t.push_back(new PanFactory(port)); });
        short rc = initialize();
        if (rc == VEXIL_OK && beforeInquiry)
            rc = beforeInquiry();
        if (rc == VEXIL_OK)
            rc = VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return rc != VEXIL_OK ? rc : VEXIL_select_device(1);
    }
    // Polls until the status is neither 7 nor 8.
    static short pollToDone(std::set<short>* seen = nullptr, int ms = 60000)
    {
        const auto t0 = Clock::now();
        for (;;) {
            short p = -1;
            const short rc = VEXIL_get_device_status(&p);
            if (seen)
                seen->insert(rc);
            if (rc != VEXIL_GRAB_NOT_READY && rc != VEXIL_GRAB_BUSY)
                return rc;
            if (msSince(t0) > ms)
                return rc;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The demo stack as "Samples/db_image_hovland0.tif" and ".dat".
    void writeDemoStack(int layers, bool autoLayer)
    {
        VexilIni::load((R + "/Config/vexil.ini").c_str());
        vexil::test::StackFileOptions opts;
        opts.layers = layers;
        opts.autoLayer = autoLayer;
        opts.width = 600;
        opts.height = 60;
        const std::string tif = vexil::test::writeStackSession(opts);
        fs::rename(tif, R + "/Samples/db_image_hovland0.tif");
        fs::rename(fs::path(tif).replace_extension(".dat"), R + "/Samples/db_image_hovland0.dat");
    }
    std::vector<std::string> stackFiles() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(R + "/Images"))
            if (sensor::hovland::isReprcFilename(e.path().filename().string().c_str()))
                out.push_back(e.path().string());
        return out;
    }
    static double dparam(int tag)
    {
        double v = -1;
        EXPECT_EQ(VEXIL_get_Dparam(tag, &v), VEXIL_OK) << tag;
        return v;
    }
};

} // namespace

// A whole multi-layer capture as a host walks it: the first layer once the centre is done, then
// every completed layer around it up to the highest, the final image, and the stack file the
// capture leaves, which reprocesses.
TEST_F(HovlandHost, LiveCaptureLayerByLayer)
{
    RecoSim sim;
    sim.setScript(script());
    sim.start();
    ASSERT_EQ(select(sim.port(), [] { return VEXIL_set_patient_name("Doe^Jane", 8, "PID-4711", 8); }), VEXIL_OK);
    ASSERT_EQ(VEXIL_set_Dparam(700, 1), VEXIL_OK);
    short w = 0, h = 0, xr = 0, yr = 0, bpp = 0, six = -1;
    ASSERT_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, &yr, &bpp, &six), VEXIL_OK);
    EXPECT_EQ(std::vector<short>({w, h, xr, yr, bpp, six}), std::vector<short>({2500, 1274, 127, 127, 16, 0}));
    EXPECT_EQ(dparam(520), 0);

    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    std::set<short> seen;
    ASSERT_EQ(pollToDone(&seen), VEXIL_OK);
    for (const short rc : seen)
        EXPECT_TRUE(rc == VEXIL_GRAB_NOT_READY || rc == VEXIL_GRAB_BUSY || rc == VEXIL_OK) << rc;
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    std::vector<unsigned char> preview(100 * 30, 0);
    EXPECT_EQ(VEXIL_get_image(preview.data(), 8, 1, 0, 0, 100, 30), VEXIL_OK);
    EXPECT_EQ(dparam(703), 1);

    // The first layer (the centre), then the walk.
    int slices = -1;
    short osError = -1;
    EXPECT_EQ(VEXIL_save_image_slice((R + "/Images/layer_0.tif").c_str(), &osError, 4, -1, &slices), VEXIL_OK);
    EXPECT_EQ(slices, 1);
    EXPECT_EQ(osError, 0);
    int min = 0, max = 0;
    short rc = VEXIL_NOT_AVAILABLE;
    const auto t0 = Clock::now();
    while ((rc = VEXIL_Hovland_min_max_layers(&min, &max)) == VEXIL_OK && (min > -4 || max < 4) &&
           msSince(t0) < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(rc, VEXIL_OK);
    EXPECT_EQ(min, -4);
    EXPECT_EQ(max, 4);
    for (int n = -4; n <= 4; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(VEXIL_Hovland_layer(n), VEXIL_OK);
        const std::string out = R + "/Images/layer_" + std::to_string(n) + ".tif";
        ASSERT_EQ(VEXIL_save_image_slice(out.c_str(), &osError, 4, -1, &slices), VEXIL_OK);
        imgt::ImageT2<unsigned short> back;
        ASSERT_EQ(imgt::io::loadImg(back, out), imgt::io::Ok);
    }
    EXPECT_EQ(VEXIL_Hovland_layer(0), VEXIL_GRAB_DONE);
    EXPECT_EQ(VEXIL_Hovland_min_max_layers(&min, &max), VEXIL_GRAB_DONE);
    EXPECT_EQ(std::vector<int>({min, max}), std::vector<int>({-4, 4}));
    // The auto layer is requested after the last depth layer: upcoming (1) until it is in (2).
    int af = -1;
    const auto tAf = Clock::now();
    while ((rc = VEXIL_Hovland_getAFStatus(&af)) == VEXIL_OK && af == 1 && msSince(tAf) < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(rc, VEXIL_OK);
    EXPECT_EQ(af, 2);
    EXPECT_EQ(VEXIL_Hovland_getAFImage(), VEXIL_OK);
    EXPECT_EQ(VEXIL_save_image((R + "/Images/final.tif").c_str(), &osError, 4), VEXIL_OK);
    EXPECT_EQ(VEXIL_Hovland_getTopographyInfo(&min, &max), VEXIL_NOT_AVAILABLE);

    // The capture ends by itself and leaves its stack.
    const auto t1 = Clock::now();
    while (stackFiles().empty() && msSince(t1) < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(stackFiles().size(), 1u);
    const std::string stack = stackFiles().front();
    EXPECT_NE(stack.find("_66kV_8mA_13500ms_HOVLAND.tif"), std::string::npos) << stack;
    // One capture a selection: once it has ended a new start is refused, a failed capture for the host
    // that hands nothing out again.
    auto* grab = dynamic_cast<GrabSys*>(&dynamic_cast<Session*>(capiseam::currentSession())->system());
    ASSERT_NE(grab, nullptr);
    const auto tEnd = Clock::now();
    while (grab->stateName() != "END" && msSince(tEnd) < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(VEXIL_init_grabbing(0), VEXIL_NOT_AVAILABLE);
    short p = 0;
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(VEXIL_save_image((R + "/Images/refused.tif").c_str(), &osError, 4), VEXIL_NO_IMAGE_DATA);
    EXPECT_FALSE(fs::exists(R + "/Images/refused.tif"));

    // The host selects the device again for its next capture, which leaves a stack of its own.
    ASSERT_EQ(VEXIL_select_device(1), VEXIL_OK);
    ASSERT_EQ(VEXIL_set_Dparam(700, 1), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    ASSERT_EQ(pollToDone(), VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    EXPECT_EQ(VEXIL_save_image_slice((R + "/Images/again_0.tif").c_str(), &osError, 4, -1, &slices), VEXIL_OK);
    const auto t2 = Clock::now();
    while (stackFiles().size() < 2 && msSince(t2) < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(stackFiles().size(), 2u);
    EXPECT_TRUE(fs::exists(stack));
    EXPECT_EQ(sim.captures(), 2);
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
    EXPECT_EQ(sim.errors(), "");
    // The patient as the host named it reached the reconstruction PC.
    bool patientSent = false;
    for (const sensor::reco::RecoMsg& m : sim.received())
        if (m.getMsgId() == msg::MSG_PATIENTID) {
            const std::string wire = RecoSim::encode(m);
            patientSent = wire.find("Doe^Jane") != std::string::npos && wire.find("PID-4711") != std::string::npos;
        }
    EXPECT_TRUE(patientSent);

    // Reprocessing the stored stack writes its final layer.
    ASSERT_EQ(initialize(), VEXIL_OK);
    const std::string out = R + "/Images/reprocessed.tif";
    short detail = -1;
    ASSERT_EQ(VEXIL_reprocess_image(stack.c_str(), out.c_str(), &detail, 4), VEXIL_OK);
    EXPECT_EQ(detail, 0);
    imgt::ImageT2<unsigned short> back;
    EXPECT_EQ(imgt::io::loadImg(back, out), imgt::io::Ok);
    EXPECT_EQ(dparam(520), 1);
    EXPECT_EQ(dparam(109), 18);
}

// The capture's own end reaches the host in the status and through finish_grabbing, and a capture that
// failed hands out no image.
TEST_F(HovlandHost, CaptureEndsWithTheReconstructionPcsCode)
{
    const struct {
        const char* what;
        std::function<void(RecoSim&)> setUp;
        short code;
        short next; // what the next selection's capture ends with: a fault of the first connection only is gone
    } cases[] = {
        {"unit error -10", [&](RecoSim& s) { s.sendMsg(RecoSim::errorMsg(msg::ARG_PRX_ERROR_CODE, -10)); },
         VEXIL_XRAY_MULTIVIEW_REQUIRES_MULTILAYER, VEXIL_OK},
        {"unlisted unit error", [&](RecoSim& s) { s.sendMsg(RecoSim::errorMsg(msg::ARG_PRX_ERROR_CODE, 777)); },
         VEXIL_XRAY_ERROR_MESSAGE, VEXIL_OK},
        {"not calibrated",
         [&](RecoSim& s) { s.sendMsg(RecoSim::errorMsg(msg::ARG_ERROR_CODE, msg::ERR_SENSOR_NOT_CALIBRATED)); },
         VEXIL_RECO_SENSOR_NOT_CALIBRATED, VEXIL_OK},
        {"no reconstruction PC", [](RecoSim& s) { s.stop(); }, VEXIL_RECO_CONNECT_ERROR, VEXIL_RECO_CONNECT_ERROR},
        {"reconstruction PC lost before the centre layer",
         [](RecoSim& s) {
             RecoSim::Script sc = script();
             sc.closeBeforeCentre = true;
             s.setScript(sc);
         },
         VEXIL_RECO_DISCONNECTED, VEXIL_RECO_DISCONNECTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecoSim sim;
        sim.setScript(script());
        sim.start();
        c.setUp(sim);
        ASSERT_EQ(select(sim.port()), VEXIL_OK);
        ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        EXPECT_EQ(pollToDone(), c.code);
        EXPECT_EQ(VEXIL_finish_grabbing(), c.code);
        short osError = -1;
        const std::string out = R + "/Images/failed.tif";
        EXPECT_EQ(VEXIL_save_image(out.c_str(), &osError, 4), VEXIL_NO_IMAGE_DATA);
        EXPECT_FALSE(fs::exists(out));
        std::vector<unsigned char> preview(100 * 30, 0);
        EXPECT_EQ(VEXIL_get_image(preview.data(), 8, 1, 0, 0, 100, 30), VEXIL_NO_IMAGE_DATA);
        const int size[2] = {100, 30};
        int highest = 0;
        std::vector<unsigned short> frame(100 * 30, 0);
        EXPECT_EQ(VEXILVH_get_frame(size, 0, &highest, frame.data()), VEXIL_NO_IMAGE_DATA);
        EXPECT_EQ(highest, -1);
        // The capture has ended: a start is refused. A new selection captures afresh.
        EXPECT_EQ(VEXIL_init_grabbing(0), VEXIL_NOT_AVAILABLE);
        ASSERT_EQ(VEXIL_select_device(1), VEXIL_OK);
        ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        EXPECT_EQ(pollToDone(), c.next);
        EXPECT_EQ(VEXIL_finish_grabbing(), c.next);
        EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
    }
}

TEST_F(HovlandHost, DemoCapture)
{
    writeDemoStack(3, true);
    ASSERT_EQ(select(0), VEXIL_OK);
    ASSERT_EQ(VEXIL_set_Dparam(700, 1), VEXIL_OK);
    short p = -1;
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_GRAB_NOT_READY);
    EXPECT_EQ(dparam(520), 1);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    std::set<short> seen;
    ASSERT_EQ(pollToDone(&seen), VEXIL_OK);
    EXPECT_TRUE(seen.count(VEXIL_GRAB_BUSY));
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_OK);
    EXPECT_EQ(p, 600);
    ASSERT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    short osError = -1;
    int slices = -1;
    EXPECT_EQ(VEXIL_save_image_slice((R + "/Images/demo_centre.tif").c_str(), &osError, 4, -1, &slices), VEXIL_OK);
    ASSERT_EQ(VEXIL_Hovland_layer(1), VEXIL_OK);
    EXPECT_EQ(VEXIL_save_image_slice((R + "/Images/demo_last.tif").c_str(), &osError, 3, -1, &slices), VEXIL_OK);
    int min = 0, max = 0;
    EXPECT_EQ(VEXIL_Hovland_min_max_layers(&min, &max), VEXIL_GRAB_DONE);
    EXPECT_EQ(std::vector<int>({min, max}), std::vector<int>({-1, 1}));
    const auto t0 = Clock::now();
    while (VEXIL_save_image((R + "/Images/demo_final.tif").c_str(), &osError, 4) != VEXIL_OK && msSince(t0) < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(fs::exists(R + "/Images/demo_final.tif"));
    wchar_t name[32] = {0};
    EXPECT_EQ(VEXIL_get_Sparam(110, name, 32), VEXIL_OK);
    EXPECT_EQ(std::wstring(name), L"Orvex with Hovland");
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
}

// However a host ends a running capture, the call returns without waiting for the device and another
// thread's status polls keep answering meanwhile; the live capture logs the exposure it loses. What an
// end must not wait for is long here, so that load cannot pass for it nor fail the test: the live
// capture's receive waits 3 s for a PC that sends nothing more, the demo pauses 3 s between its steps;
// an end that returns well within that did not wait.
TEST_F(HovlandHost, EndingACaptureNeverBlocksTheHost)
{
    writeDemoStack(3, false);
    session::recohovland::seam::DemoTiming dt;
    dt.startMs = 0;
    dt.stepMs = 3000;
    session::recohovland::seam::setDemoTiming(dt);
    const std::string stored = R + "/Images/x_HOVLAND.tif";
    const struct {
        const char* what;
        std::function<short()> end;
        short rc;
    } ends[] = {
        {"exit", [] { return VEXIL_exit(); }, VEXIL_OK},
        {"inquiry", [] { return VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         VEXIL_OK},
        {"selection", [] { return VEXIL_select_device(-1); }, VEXIL_OK},
        {"new capture", [] { return VEXIL_init_grabbing(0); }, VEXIL_OK},
        {"reprocessing", [&stored] { return VEXIL_reprocess_image(stored.c_str(), "out.tif", nullptr, 4); },
         VEXIL_FILE_METADATA_OPEN_ERROR},
    };
    int lost = 0;
    auto lostCount = [this] {
        const std::string text = logText();
        int n = 0;
        for (std::size_t at = text.find("the exposure is lost"); at != std::string::npos;
             at = text.find("the exposure is lost", at + 1))
            ++n;
        return n;
    };
    for (const bool live : {true, false}) {
        for (const auto& c : ends) {
            SCOPED_TRACE(std::string(live ? "live " : "demo ") + c.what);
            RecoSim sim;
            RecoSim::Script sc = script();
            sc.sendCentre = false; // the capture runs until it is ended
            sim.setScript(sc);
            sim.start();
            ASSERT_EQ(select(live ? sim.port() : 0), VEXIL_OK);
            ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
            short p = 0;
            const auto t0 = Clock::now();
            while (VEXIL_get_device_status(&p) != VEXIL_GRAB_BUSY && msSince(t0) < 20000)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_EQ(VEXIL_get_device_status(&p), VEXIL_GRAB_BUSY);

            std::atomic<bool> stop{false};
            std::atomic<long> worstMs{0};
            std::atomic<int> polls{0};
            std::thread poller([&] {
                while (!stop) {
                    const auto t = Clock::now();
                    short q = 0;
                    VEXIL_get_device_status(&q);
                    worstMs = std::max(worstMs.load(), msSince(t));
                    ++polls;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto t1 = Clock::now();
            const short rc = c.end();
            const long tookMs = msSince(t1);
            const int before = polls;
            const auto t2 = Clock::now();
            while ((polls < std::max(6, before + 3) || msSince(t2) < 20) && msSince(t2) < 2000)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            stop = true;
            poller.join();

            EXPECT_EQ(rc, c.rc);
            EXPECT_LT(tookMs, 1500);
            EXPECT_LT(worstMs.load(), 1500);
            EXPECT_GT(polls.load(), 5);
            if (std::string(c.what) == "new capture") {
                // The live capture goes on; the demo starts afresh.
                short q = -1;
                EXPECT_EQ(VEXIL_get_device_status(&q), VEXIL_GRAB_BUSY);
                if (!live) {
                    EXPECT_EQ(q, 0);
                }
            }
            VEXIL_exit();
            if (live) {
                EXPECT_EQ(lostCount(), ++lost);
            }
        }
    }
}
