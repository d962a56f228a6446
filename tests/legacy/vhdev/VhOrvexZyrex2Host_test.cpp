// The current unit's pan device through the C interface: its legacy factory in a test factory table
// (the library's own table reaches it through the unit's factories, as e2e.orvexPan shows), a capture
// against the simulated unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/Vexil.h"
#include "core/errcodes.h"
#include "legacy/vhdev/OrvexTest.h"
#include "legacy/vhdev/VhOrvexZyrex2PanCeph.h"
#include "session/sessionFactoriesTestSeam.h"
#include "support/DataRoot.h"

namespace {

using vexil::sim::OrvexSim;

std::string be16(unsigned v) { return OrvexSim::be16(v); }

class OrvexHost : public vexil::test::DataRootTest {
protected:
    void SetUp() override
    {
        DataRootTest::SetUp();
        vexil::vhdev::WendaTiming w;
        w.replyLimitMs = 2000;
        w.connectLimitMs = 2000;
        vexil::vhdev::seam::setWendaTiming(w);
        vexil::vhdev::OrvexTiming t;
        t.replyLimitMs = 2000;
        t.connResendMs = 1;
        t.flushUs = 2000;
        vexil::vhdev::seam::setOrvexTiming(t);
        vexil::test::scriptLineSensorUnit(s);
        s.setPassword("PassWord");
        s.start();
        vexil::test::writeFile(R + "/Config/OrvexEthernetConfig.txt",
                  "localhost=127.0.0.1:" + std::to_string(s.port()) + "/PassWord\n");
        vexil::session::seam::setFactoryBuilder([](std::vector<vexil::session::FactoryIF*>& table) {
            table.push_back(new vexil::CVhOrvexZyrex2PanEthFactory());
            table.push_back(new vexil::SysOrvexZyrex2CephEthFactory());
        });
    }
    void TearDown() override
    {
        VEXIL_exit();
        s.stop();
        vexil::session::seam::resetFactoryBuilder();
        vexil::vhdev::seam::resetOrvexTiming();
        vexil::vhdev::seam::resetWendaTiming();
        DataRootTest::TearDown();
        vexil::CVhDevice::InitStatic();
    }

    OrvexSim s;
};

TEST_F(OrvexHost, PanCaptureThroughTheCInterface)
{
    constexpr int kColumns = 10;
    std::string stream = OrvexSim::record(4, be16(1000)) + OrvexSim::record(1, be16(1));
    std::vector<unsigned short> words;
    for (int col = 0; col < kColumns; ++col)
        for (int j = 0; j < 1056; ++j)
            words.push_back(static_cast<unsigned short>(1 + (col + j / 4 + (j % 4) * 264) % 200));
    for (std::size_t at = 0; at < words.size(); at += 900) {
        std::string payload(1, '\0');
        for (std::size_t k = at; k < std::min(words.size(), at + 900); ++k)
            payload += be16(words[k]);
        stream += OrvexSim::record(0, payload);
    }
    stream += OrvexSim::tail();
    s.pushStreamer([stream](OrvexSim::Stream& st) { st.send(stream); });

    ASSERT_EQ(initialize(), VEXIL_OK);
    ASSERT_EQ(VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    char name[64] = {0};
    short type = 0, hw = -1, sw = -1, maxMode = 0, maxProg = 0;
    ASSERT_EQ(VEXIL_inquire_devices(1, name, &type, &hw, &sw, &maxMode, &maxProg), VEXIL_OK);
    // The interface's name field holds 31 characters.
    EXPECT_STREQ(name, "Varnholt ORVEX ETH ZYREX2/ZYREX");
    EXPECT_EQ(type, 1);
    ASSERT_EQ(VEXIL_select_device(1), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    short p = 0;
    short rc = VEXIL_GRAB_NOT_READY;
    for (int i = 0; i < 1500 && rc != VEXIL_OK; ++i) {
        rc = VEXIL_get_device_status(&p);
        if (rc != VEXIL_OK)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(rc, VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    // The first column arrived top-down and is stored bottom-up at the right edge, which the read-out
    // (mirrored) gives as column 0.
    std::vector<unsigned short> column(1056);
    ASSERT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(column.data()), 16, 1, 0, 0, 1, 1056), VEXIL_OK);
    for (int y = 0; y < 1056; ++y)
        ASSERT_EQ(column[static_cast<std::size_t>(y)], 1 + (1055 - y) % 200) << y;
}

// Image-data packets of older-generation columns (C CCDs of N pixels interleaved): pixel e of column col
// is value(col, e).
std::string olderStream(int columns, int C, int N, unsigned short (*value)(int, int))
{
    std::vector<unsigned short> words;
    for (int col = 0; col < columns; ++col)
        for (int j = 0; j < N * C; ++j)
            words.push_back(value(col, j / C + (j % C) * N));
    std::string stream;
    for (std::size_t at = 0; at < words.size(); at += 900) {
        std::string payload(1, '\0');
        for (std::size_t k = at; k < std::min(words.size(), at + 900); ++k)
            payload += be16(words[k]);
        stream += OrvexSim::record(0, payload);
    }
    return stream;
}

unsigned short panValue(int col, int e) { return static_cast<unsigned short>(1 + (col * 7 + e) % 200); }
unsigned short cephValue(int col, int e) { return static_cast<unsigned short>(1 + (col * 11 + e) % 250); }

// Waits for the end of the capture and finishes it; the first read-out column.
std::vector<unsigned short> captureColumn(int height)
{
    short p = 0;
    short rc = VEXIL_GRAB_NOT_READY;
    for (int i = 0; i < 1500 && rc != VEXIL_OK; ++i) {
        rc = VEXIL_get_device_status(&p);
        if (rc != VEXIL_OK)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(rc, VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    std::vector<unsigned short> column(static_cast<std::size_t>(height));
    EXPECT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(column.data()), 16, 1, 0, 0, 1,
                              static_cast<short>(height)),
              VEXIL_OK);
    return column;
}

TEST_F(OrvexHost, PanThenCephCapture)
{
    s.pushStreamer([](OrvexSim::Stream& st) {
        st.send(OrvexSim::record(4, be16(1000)) + OrvexSim::record(1, be16(1)) + olderStream(6, 4, 264, panValue) +
                OrvexSim::tail());
    });
    ASSERT_EQ(initialize(), VEXIL_OK);
    ASSERT_EQ(VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    ASSERT_EQ(VEXIL_select_device(1), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    const std::vector<unsigned short> pan = captureColumn(1056);
    for (int y = 0; y < 1056; ++y)
        ASSERT_EQ(pan[static_cast<std::size_t>(y)], panValue(0, 1055 - y)) << y;

    // The same unit, now answering for its ceph head; a selection resets the other factories, so the
    // devices are inquired again.
    s.set("conn", OrvexSim::Reply::text("CEPH\r\n"));
    s.pushStreamer([](OrvexSim::Stream& st) {
        st.send(OrvexSim::record(4, be16(110)) + OrvexSim::record(1, be16(1)) +
                OrvexSim::record(28, be16(0) + be16(200) + be16(0) + be16(240)) + olderStream(4, 8, 264, cephValue) +
                OrvexSim::tail());
    });
    ASSERT_EQ(VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    char name[64] = {0};
    short type = 0, hw = -1, sw = -1, maxMode = 0, maxProg = 0;
    ASSERT_EQ(VEXIL_inquire_devices(2, name, &type, &hw, &sw, &maxMode, &maxProg), VEXIL_OK);
    EXPECT_EQ(type, 2);
    ASSERT_EQ(VEXIL_select_device(2), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    const std::vector<unsigned short> ceph = captureColumn(2112);
    for (int y = 0; y < 2112; ++y)
        ASSERT_EQ(ceph[static_cast<std::size_t>(y)], cephValue(0, 2111 - y)) << y;

    // One session after the other: the pan head on, its link closed, then the ceph head on and its
    // link closed when the capture finished.
    const std::vector<std::string> expected = {"dpwr 1 1", "exit", "dpwr 2 1", "exit"};
    std::size_t next = 0;
    for (const std::string& l : s.received())
        if (next < expected.size() && l == expected[next])
            ++next;
    EXPECT_EQ(next, expected.size());
}

} // namespace
