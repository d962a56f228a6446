// The live flat-panel session outside a capture: selection against the simulated unit, the host's
// parameters, the image hand-out before and after images are ready, and saving.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/VhException.h"
#include "core/errcodes.h"
#include "sensor/quarn/quarn.h"
#include "session/orvexquarn/orvexQuarnSession.h"
#include "session/orvexquarn/quarnSessionFixture.h"
#include "support/CephCapturePeers.h"
#include "support/ExceptionText.h"
#include "xray/orvex/orvex.h"

using namespace vexil;
using vexil::session::orvexquarn::OrvexQuarnSession;
using vexil::sim::OrvexSim;
using vexil::test::CephCapturePeers;
using vexil::test::Image16;

namespace {

namespace fs = std::filesystem;

// Runs the session against simulated peers. They are started before the ini text and the unit's
// address are taken from them, and the session is built last. TearDown destroys the session first,
// while the peers still exist; the order of the two members gives the same guarantee.
class QuarnLiveSession : public vexil::test::QuarnSessionTest {
protected:
    void SetUp() override
    {
        QuarnSessionTest::SetUp();
        peers.start();
        setIni(peers.quarnIni());
        s = std::make_unique<OrvexQuarnSession>(peers.unitUrl(), CephCapturePeers::kPassword);
    }
    void TearDown() override
    {
        s.reset();
        QuarnSessionTest::TearDown();
    }

    CephCapturePeers peers;
    std::unique_ptr<OrvexQuarnSession> s;
};

TEST_F(QuarnLiveSession, SelectionChecksTheCephSensor)
{
    // The unit's reply to conn decides the outcome: a 3D sensor blocks the ceph, and a ceph
    // without QUARN is not accepted as this panel.
    const struct {
        const char* conn;
        short rc;
        const char* log;
    } cases[] = {
        {"PAN CEPH QUARN", 1, "Orvex version: 3.4.0.12"},
        {"3DV2 CEPH", 117, "Ceph blocked by 3D sensor."},
        {"PAN CEPH", 28, "Failed to detect quarn, detected: 13."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conn);
        peers.unit.set("conn", OrvexSim::Reply::text(std::string(c.conn) + "\r\n"));
        // Each case needs a new session, because selectDev reuses a link that is already connected
        // and reserved.
        s = std::make_unique<OrvexQuarnSession>(peers.unitUrl(), CephCapturePeers::kPassword);
        EXPECT_EQ(s->selectDev(), c.rc);
        EXPECT_TRUE(cap->contains(c.log));
        // The unit stays reserved after a refused selection too, not only after a successful one.
        EXPECT_TRUE(s->orvex().isReserved());
    }
    // A link the factory connected and reserved is taken as it is.
    const int connections = peers.unit.connections();
    const int logins = peers.unit.count("zrxl");
    peers.unit.set("conn", OrvexSim::Reply::text("PAN CEPH QUARN\r\n"));
    EXPECT_EQ(s->selectDev(), 1);
    EXPECT_EQ(peers.unit.connections(), connections);
    EXPECT_EQ(peers.unit.count("zrxl"), logins);

    // No unit at the address.
    peers.unit.stop();
    s = std::make_unique<OrvexQuarnSession>(peers.unitUrl(), CephCapturePeers::kPassword);
    EXPECT_NE(s->selectDev(), 1);
    EXPECT_TRUE(cap->contains("Failed to connect to orvex, err: "));
}

TEST_F(QuarnLiveSession, ParametersAndRequestsWithoutACapture)
{
    // The image format is known before any capture: 2176 x 1792 at 16 bits.
    int w = 0, h = 0, xr = 0, yr = 0, bpp = 0, flag = -1;
    EXPECT_EQ(s->inquireImage(3, 7, 1, w, h, xr, yr, bpp, flag), 1);
    EXPECT_EQ(std::vector<int>({w, h, xr, yr, bpp, flag}), std::vector<int>({2176, 1792, 139, 139, 16, 0}));
    EXPECT_FALSE(s->isReprcType());
    // The values 0 and 4 are cast to the enum on purpose, to show that initGrabbing checks the
    // range itself.
    for (int t : {0, 4}) {
        EXPECT_EQ(s->initGrabbing(static_cast<session::GrabType>(t), false), 39);
        EXPECT_TRUE(cap->contains("Invalid grabtype: " + std::to_string(t) + "."));
    }
    short progress = -1;
    EXPECT_EQ(s->getDeviceStatus(&progress), 7);
    EXPECT_EQ(progress, 0);
    EXPECT_EQ(s->finishGrabbing(), 1);

    // Texts: raw to the unit, or capture options.
    EXPECT_EQ(s->setS(50101, L"", 0), 100);
    EXPECT_TRUE(cap->contains("Failed to read input string."));
    // Raw text needs a link to the unit, so the device is selected before anything is sent.
    ASSERT_EQ(s->selectDev(), 1);
    EXPECT_EQ(s->setS(50101, L"vers\r\n", 6), 1);
    EXPECT_TRUE(cap->contains("Sending arbitary msg to orvex: \"vers\\x0D\\x0A\"."));
    // One vers comes from selectDev and the second from setS. The count is polled, since the
    // message may reach the unit only after setS has returned.
    EXPECT_TRUE(CephCapturePeers::waitFor([&] { return peers.unit.count("vers") == 2; }, 2000));
    EXPECT_EQ(s->setS(50030, L"cali 3 1", 8), 1);
    EXPECT_EQ(s->grabSession().getCalibConf(), "cali 3 1");
    // Empty text is refused here with 39, whereas tag 50101 answers with 100.
    EXPECT_EQ(s->setS(50030, L"", 0), 39);
    // Numbers: capture options first, then the base's.
    EXPECT_EQ(s->setD(50016, 1.6), 1);
    EXPECT_EQ(s->grabSession().getGrabType(), 2);
    EXPECT_EQ(s->setD(2000, 50), 1);
    EXPECT_EQ(s->getJpgQuality(), 50);
    // A tag that neither the capture options nor the base knows ends in 36.
    EXPECT_EQ(s->setD(4711, 1), 36);
}

TEST_F(QuarnLiveSession, ImageHandOut)
{
    // Nothing ready: no image, for any depth, and the host's buffer as it was.
    for (int depth : {1, 8, 12, 16, 17}) {
        SCOPED_TRACE(depth);
        std::vector<unsigned char> b(2 * 40 * 30, 0xAB);
        EXPECT_EQ(s->getImage(b.data(), depth, 1, 0, 0, 40, 30), 24);
        EXPECT_EQ(std::count(b.begin(), b.end(), 0xAB), static_cast<long>(b.size()));
    }
    EXPECT_TRUE(cap->contains("getImage: Currently no image data available."));
    short detail = 0;
    EXPECT_EQ(s->saveImage(file("none.tif").c_str(), &detail, 4), 24);

    // The calibrated image first, then the processed one.
    vexil::test::putMetadata(s->orvex(), vexil::test::cephInfo());
    vexil::test::putPanel(s->quarn(), "QS1", 300, 250);
    Image16 cal = vexil::test::cephScene(300, 250);
    s->quarn().setFrameCal(cal);
    short progress = 0;
    EXPECT_EQ(s->getDeviceStatus(&progress), 7);
    EXPECT_EQ(progress, 300);
    std::vector<unsigned short> b16(300 * 250);
    // Depth 12 is handed out in 16-bit pixels with the values unchanged. Rows are 300 pixels long,
    // so index 300 * 249 + 299 is the last pixel.
    ASSERT_EQ(s->getImage(reinterpret_cast<unsigned char*>(b16.data()), 12, 1, 0, 0, 300, 250), 1);
    EXPECT_EQ(b16[0], cal.at(0, 0));
    EXPECT_EQ(b16[300 * 249 + 299], cal.at(299, 249));

    // Once set, the processed image takes precedence over the calibrated one. Its range of 1000 to
    // 3000 is spread over 0 to 255, so 2000 becomes 127.5 and is rounded up to 128.
    Image16 prc(300, 250, imgt::InitValue<unsigned short>(1000, true));
    prc.at(5, 5) = 3000;
    prc.at(6, 5) = 2000;
    s->quarn().setFramePrc(prc);
    std::vector<unsigned char> b8(300 * 250);
    ASSERT_EQ(s->getImage(b8.data(), 8, 1, 0, 0, 300, 250), 1);
    EXPECT_EQ(b8[0], 0);
    EXPECT_EQ(b8[5 * 300 + 5], 255);
    EXPECT_EQ(b8[5 * 300 + 6], 128);
    for (int depth : {0, 17})
        EXPECT_NE(vexil::test::exceptionText([&] { s->getImage(b8.data(), depth, 1, 0, 0, 300, 250); })
                      .find("Invalid bit depth: " + std::to_string(depth) + "."),
                  std::string::npos);

    // Saving: the host's formats only; nothing written for another.
    const std::string bad = images() + "five.tif";
    EXPECT_EQ(s->saveImage(bad.c_str(), &detail, 5), 39);
    EXPECT_FALSE(fs::exists(bad));
    const std::string good = images() + "final.tif";
    EXPECT_EQ(s->saveImage(good.c_str(), &detail, 4), 1);
    EXPECT_TRUE(fs::exists(good));
}

} // namespace
