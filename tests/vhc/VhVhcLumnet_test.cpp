// The serial link to the intraoral X-ray unit, against the simulated unit on a pty.
#include "vhc/VhVhc.h"

#include "lumnet/lumnetUnitSim.h"
#include "vhc/lumnetFrame.h"
#include "vhcDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vexil::vhc {
namespace {

using sim::LumnetUnitSim;
using test::TestVhc;

// Waits up to ms for pred.
template <typename Pred>
bool waitFor(Pred pred, int ms)
{
    // The steady clock keeps the deadline right when the system time is set during a run.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        // The deadline is tested only after pred has failed, so a condition that already holds
        // succeeds even with ms = 0.
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Each test gets a fresh simulated unit and a fresh device whose settings point at that unit's end
// of the pty. The link itself is not started here, so a test can change the settings or the device
// first and then call start().
class VhcLumnet : public test::VhcDeviceTest {
protected:
    void SetUp() override
    {
        VhcDeviceTest::SetUp();
        ASSERT_TRUE(unit.open());
        // The unit has to be open by now, because its slave path goes into the LumnetPort setting.
        configure("[DALLOW]\nLumnetConnected = 1\nLumnetPort = " + unit.slavePath() + "\n");
        dev = std::make_unique<TestVhc>();
    }
    void TearDown() override
    {
        // The device goes first: closing the unit under a running link would hang up the port and
        // end the link with an error, as VanishedPortEndsTheLink shows.
        dev.reset();
        unit.close();
        VhcDeviceTest::TearDown();
    }

    // Starts the link and waits until it has set the port up.
    void start()
    {
        dev->startLumnet();
        ASSERT_TRUE(unit.waitConfigured(2000));
    }
    // Sends a frame and waits for the answers received so far plus one.
    std::string exchange(const std::string& frame)
    {
        // The count is taken before sending, so a quick answer cannot be missed. With two answers
        // so far it waits for three and returns answers()[2]. A timeout gives an empty string.
        const std::size_t n = unit.answers().size();
        unit.send(frame);
        if (!unit.waitAnswers(n + 1, 2000))
            return std::string();
        return unit.answers()[n];
    }

    LumnetUnitSim unit;
    std::unique_ptr<TestVhc> dev;
};

TEST_F(VhcLumnet, FramesGiveTheExposureValuesAndGetAnswers)
{
    // The last byte of a frame and of an answer is the low byte of the sum of the others: DB + 46
    // + 08 + 01 + 5E = 188 gives 88, and DD + A0 = 17D gives 7D. The time is sent high byte first,
    // 01 5E being 350. The cases run in order on one device, and a value that a frame does not
    // carry keeps its last state: the DAP frames still expect 120 ms, and the raw frame still
    // expects a DAP of 300.
    struct Case {
        const char* name;
        std::string frame;
        int blocked;
        int kv, ma, ms;
        double dap;
        std::string answer;
    } const cases[] = {
        {"exposure time, released", LumnetUnitSim::bytes({0xDB, 0x46, 0x08, 0x01, 0x5E, 0, 0, 0, 0, 0, 0, 0x88}), 0, 70,
         8, 350, 0.0, LumnetUnitSim::bytes({0xDD, 0, 0, 0, 0, 0xA0, 0, 0x7D})},
        {"exposure time, blocked", LumnetUnitSim::frame(60, 7, 120, 0x00, 0x00), 1, 60, 7, 120, 0.0,
         LumnetUnitSim::bytes({0xDD, 0, 0, 0, 0, 0x20, 0, 0xFD})},
        {"DAP in tenths", LumnetUnitSim::frame(65, 6, 0x012C, 0xC0, 0x00), 0, 65, 6, 120, 30.0,
         LumnetUnitSim::bytes({0xDD, 0, 0, 0, 0, 0x80, 0, 0x5D})},
        {"DAP whole", LumnetUnitSim::frame(65, 6, 0x012C, 0x80, 0x00), 0, 65, 6, 120, 300.0,
         LumnetUnitSim::bytes({0xDD, 0, 0, 0, 0, 0x80, 0, 0x5D})},
        // Bytes that a terminal left as it was would translate, echo or take for flow control.
        {"raw bytes", LumnetUnitSim::frame(0x0D, 0x0A, 0x1113, 0x00, 0x80), 0, 13, 10, 0x1113, 300.0,
         LumnetUnitSim::bytes({0xDD, 0, 0, 0, 0, 0xA0, 0, 0x7D})},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This is set before the frame goes out, because the answer reports it: 0xA0 when released
        // and 0x20 when blocked for an exposure time frame.
        dev->mExposureBlocked = c.blocked;
        // An answer is eight bytes, so an echoed twelve-byte frame would show up as a larger
        // growth than that.
        const std::size_t before = unit.received().size();
        EXPECT_EQ(LumnetUnitSim::hex(exchange(c.frame)), LumnetUnitSim::hex(c.answer));
        EXPECT_EQ(dev->mKv, c.kv);
        EXPECT_EQ(dev->mMa, c.ma);
        EXPECT_EQ(dev->mExposureTimeMs, c.ms);
        EXPECT_DOUBLE_EQ(dev->mDap, c.dap);
        // Nothing but the answer came back: no echo.
        EXPECT_EQ(unit.received().size(), before + 8);
    }
    EXPECT_TRUE(dev->mUnitHandshake);
    dev->endLumnet();
    EXPECT_TRUE(cap->contains("VHC getSetLumnetIntraValues: Port Opened("));
    // This is the line of the raw bytes case: 0x0D, 0x0A and 0x1113 are 13, 10 and 4371.
    EXPECT_TRUE(cap->contains("LUMNET: received kV = 13, mA = 10, expT = 4371, DAP = 300.000000"));
    EXPECT_TRUE(cap->contains("Lumnet port: " + unit.slavePath()));
}

TEST_F(VhcLumnet, RisingExposureSignalLatchesOnce)
{
    start();
    // The two frames differ only in bit 0x40 of the last argument, the exposure signal. The answer
    // carries the same bit back, which turns 0xA0 into 0xE0.
    const std::string on = LumnetUnitSim::frame(70, 8, 350, 0x00, 0xC0);
    const std::string off = LumnetUnitSim::frame(70, 8, 350, 0x00, 0x80);
    dev->mExposureBlocked = 0;
    EXPECT_EQ(static_cast<unsigned char>(exchange(on)[5]), 0xE0); // the signal echoed
    EXPECT_TRUE(dev->mExposureLatch);
    dev->mExposureLatch = false; // as the poll thread counts the exposure
    // The signal stays on through both frames. Without a change from off to on the latch must stay
    // cleared, or one exposure would be counted several times.
    exchange(on);
    exchange(on);
    EXPECT_FALSE(dev->mExposureLatch);
    EXPECT_EQ(static_cast<unsigned char>(exchange(off)[5]), 0xA0);
    EXPECT_FALSE(dev->mExposureLatch);
    // The off frame in between has armed the edge again, so this frame counts as a new exposure.
    exchange(on);
    EXPECT_TRUE(dev->mExposureLatch);
}

TEST_F(VhcLumnet, BadFramesGetNoAnswer)
{
    start();
    std::string bad = LumnetUnitSim::frame(70, 8, 350, 0x00, 0x00);
    // Only the checksum is off by one; the length and the start byte stay right, so nothing but
    // the sum can reject the frame.
    bad[11] = static_cast<char>(bad[11] + 1);
    // A plain send is used because exchange() would wait its full two seconds for an answer that
    // never comes.
    unit.send(bad);
    // Bytes before a start byte are skipped; the next good frame is answered, the bad one never.
    const std::string good = LumnetUnitSim::frame(71, 9, 100, 0x00, 0x00);
    EXPECT_EQ(LumnetUnitSim::hex(exchange(LumnetUnitSim::bytes({0x00, 0x55}) + good)),
              LumnetUnitSim::hex(LumnetUnitSim::bytes({0xDD, 0, 0, 0, 0, 0x20, 0, 0xFD})));
    // A late answer to the bad frame would make this two.
    EXPECT_EQ(unit.answers().size(), 1u);
    EXPECT_EQ(dev->mKv, 71);
}

TEST_F(VhcLumnet, LinkEndsWithTheCaptureAndOpensAgain)
{
    start();
    // The link runs in one thread of its own, which mLiveThreads counts; it must be back at 0 once
    // endLumnet() returns.
    EXPECT_EQ(dev->mLiveThreads, 1);
    exchange(LumnetUnitSim::frame(70, 8, 350, 0x00, 0x00));
    // The poll thread ends: so does the link, at once although the unit is silent.
    const long long t0 = test::steadyMs();
    dev->endLumnet();
    EXPECT_LT(test::steadyMs() - t0, 100);
    EXPECT_EQ(dev->mLiveThreads, 0);
    EXPECT_TRUE(cap->contains("VHC getSetLumnetIntraValues: END ("));

    // The next capture opens the port anew; unselecting stops the link within 100 ms.
    dev->startLumnet();
    // The log still holds the first opening, so the second one is recognised by a count of two.
    ASSERT_TRUE(waitFor([&] { return cap->count("Port Opened(") == 2; }, 2000));
    EXPECT_FALSE(exchange(LumnetUnitSim::frame(70, 8, 350, 0x00, 0x00)).empty());
    const long long t1 = test::steadyMs();
    // No endLumnet() comes before this call: unselecting has to stop the running link by itself
    // and wait for its thread.
    EXPECT_EQ(dev->unselectDev(), 1);
    EXPECT_LT(test::steadyMs() - t1, 100);
    EXPECT_EQ(dev->mLiveThreads, 0);
    EXPECT_FALSE(cap->contains("ERROR"));
}

TEST_F(VhcLumnet, VanishedPortEndsTheLink)
{
    start();
    exchange(LumnetUnitSim::frame(70, 8, 350, 0x00, 0x00));
    unit.close();
    // The port hangs up: the link ends by itself instead of retrying.
    EXPECT_TRUE(waitFor([&] { return dev->mLiveThreads == 0; }, 2000));
    EXPECT_TRUE(cap->contains("VHC getSetLumnetIntraValues: ERROR"));
    // Ending a link whose thread has already finished must work too, as the poll thread calls it
    // without knowing that.
    dev->endLumnet();
}

TEST_F(VhcLumnet, MissingPortLeavesTheValuesAtZero)
{
    configure("[DALLOW]\nLumnetConnected = 1\nLumnetPort = " + file("no-such-port") + "\n");
    TestVhc d;
    d.startLumnet();
    // The thread count can be 0 before the thread has come up as well, so the END line is awaited
    // along with it.
    ASSERT_TRUE(waitFor([&] { return d.mLiveThreads == 0 && cap->contains("getSetLumnetIntraValues: END (-1)"); },
                        2000));
    EXPECT_TRUE(cap->contains("LUMNET ERROR: cannot open COM (fd = -1)"));
    EXPECT_EQ(d.mKv + d.mMa + d.mExposureTimeMs, 0);
    d.endLumnet();

    // A path that is no terminal is refused before anything is read from it.
    test::writeFile(file("plain"), LumnetUnitSim::frame(70, 8, 350, 0, 0));
    configure("[DALLOW]\nLumnetConnected = 1\nLumnetPort = " + file("plain") + "\n");
    TestVhc e;
    // A plain file can be opened but not set up as a terminal, hence the other message than for
    // the missing port, though both give -1.
    EXPECT_EQ(e.openComPort(), -1);
    EXPECT_TRUE(cap->contains("LUMNET ERROR: cannot set up COM " + file("plain")));
}

TEST_F(VhcLumnet, FailedWriteIsLogged)
{
    const unsigned char answer[8] = {0xDD, 0, 0, 0, 0, 0x20, 0, 0xFD};
    // Descriptor -1 makes write() fail with EBADF, which is errno 9 on Linux.
    EXPECT_EQ(dev->writeComPort(-1, answer, 8), -1);
    EXPECT_TRUE(cap->contains("LUMNET ERROR: USB-COM write() error #9; Bad file descriptor"));
}

// With mLumnetConnected at 1 a decision needs the handshake; at 2 it is made without one. For kind
// 1, request 0 releases and request 1 blocks, while request 2 with no exposures allowed blocks.
// For kind 2, that last state releases and the two rows with an exposure allowed block. Kind 3
// changes nothing.
TEST_F(VhcLumnet, ReleaseDecisions)
{
    struct Case {
        bool handshake;
        int connected;
        int hostRequest;
        int allowed;
        int kind;
        int blocked; // from 7, which means unchanged
    } const cases[] = {
        {false, 1, 2, 1, 1, 7}, {false, 1, 2, 1, 2, 7}, // no handshake: no decision
        {true, 1, 1, 1, 1, 1},  {true, 1, 0, 1, 1, 0},  {true, 1, 2, 0, 1, 1},
        {true, 1, 2, 0, 2, 0},  {true, 1, 1, 1, 2, 1},  {true, 1, 0, 1, 2, 1},
        {true, 1, 2, 1, 3, 7},  {false, 2, 0, 1, 1, 0}, {false, 2, 2, 0, 2, 0},
    };
    for (const Case& c : cases) {
        TestVhc d;
        d.mUnitHandshake = c.handshake;
        d.mLumnetConnected = c.connected;
        d.mHostExposureRequest = c.hostRequest;
        d.mExposuresAllowed = c.allowed;
        // The value 7 is neither blocked nor released, so an untouched field can be told from a
        // decision.
        d.mExposureBlocked = 7;
        d.openIntra(c.kind);
        EXPECT_EQ(d.mExposureBlocked, c.blocked) << c.handshake << c.connected << c.hostRequest << c.allowed << c.kind;
    }
    TestVhc d;
    CVhVhc::PC_TO_INTRA2 r{};
    d.mExposureBlocked = 0;
    d.fillMessageStructs(r);
    // No frame has come in on this device, so byte 5 holds only the release bit 0x80, without the
    // 0x20 seen in the answers to exposure time frames.
    EXPECT_EQ(std::vector<int>(r.data, r.data + 7), (std::vector<int>{0xDD, 0, 0, 0, 0, 0x80, 0}));
    d.mExposureBlocked = 1;
    d.fillMessageStructs(r);
    EXPECT_EQ(r.data[5], 0);
}

TEST_F(VhcLumnet, HostRequestsSetTheAllowedExposures)
{
    // The start value is neither of the two results, so each call must really write it.
    short done = 7;
    EXPECT_EQ(dev->exposureEnabled(1), 1);
    EXPECT_EQ(dev->mHostExposureRequest, 2);
    EXPECT_EQ(dev->mExposuresAllowed, 1);
    EXPECT_EQ(dev->exposureDone(&done), 1);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(dev->exposureEnabled(0), 1);
    EXPECT_EQ(dev->mHostExposureRequest, 1);
    EXPECT_EQ(dev->exposureDone(&done), 1);
    // Disabling turns the request from 2 to 1, and exposureDone() then reports 1 although no
    // exposure was taken.
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(cap->contains("exposureEnabled: enabled = 0"));
}

} // namespace
} // namespace vexil::vhc
