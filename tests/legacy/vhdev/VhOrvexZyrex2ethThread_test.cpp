// The current unit's line-sensor device: its grab thread against the simulated unit (connecting,
// keep-alives, the capture set-up, receiving, failures) and how quickly unselection stops it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "legacy/vhdev/OrvexTest.h"
#include "legacy/vhdev/VhDevTestSeam.h"

namespace {

using vexil::sim::OrvexSim;
using vexil::test::Clock;
using vexil::test::eventually;
using vexil::test::msSince;
using vexil::test::OrvexProbe;
using R = OrvexSim::Reply;
using vexil::session::GT_ARG0;
using vexil::session::GT_ARG1;

const std::vector<std::string> kSetUp = {
    "prev 3", "dpwr 1 1", "setp binn 4 doff 90 cmod 0 amod 0 amax 0 tsqs 0 dgan 0 athu 0 athd 0", "init", "grab -1"};

class OrvexThread : public vexil::test::OrvexTest {
protected:
    void SetUp() override
    {
        OrvexTest::SetUp();
        startUnit("PassWord");
    }
    void TearDown() override
    {
        vexil::vhdev::seam::failAllocations(0);
        OrvexTest::TearDown();
    }
    // The lines since index from.
    std::vector<std::string> since(std::size_t from) const
    {
        const std::vector<std::string> all = s.received();
        return from < all.size() ? std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end())
                                 : std::vector<std::string>();
    }
    // The lines since index from once the unit has read the goodbye's "exit", which the library sends
    // without waiting for the unit to read it.
    std::vector<std::string> sinceTheGoodbye(std::size_t from) const
    {
        eventually([&] {
            const std::vector<std::string> v = since(from);
            return !v.empty() && v.back() == "exit";
        });
        return since(from);
    }
    static short status(OrvexProbe& d)
    {
        short p = 0;
        return d.getDeviceStatus(&p);
    }
};

TEST_F(OrvexThread, SelectionConnectsKeepsTheLinkAliveAndUnselectionClosesIt)
{
    // The clean close gets room whatever the load: how quickly a stop ends is another test's. So do
    // the keep-alives' answers, at their real reply limit: a late one is not taken for a lost unit.
    vexil::vhdev::WendaTiming w = vexil::vhdev::wendaTiming();
    w.replyLimitMs = 30000;
    vexil::vhdev::seam::setWendaTiming(w);
    vexil::vhdev::OrvexTiming t = vexil::vhdev::orvexTiming();
    t.keepAliveIdleMs = 40;
    t.closeBudgetMs = 5000;
    t.replyLimitMs = 30000;
    vexil::vhdev::seam::setOrvexTiming(t);
    OrvexProbe d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    EXPECT_EQ(d.serialNumber(), 4711);
    EXPECT_STREQ(d.serialText(), "XYZ004711");
    EXPECT_EQ(d.fpgaVersion(), 6);
    EXPECT_EQ(d.chassisType(), 1);
    EXPECT_EQ(d.chassisRevision(), 2);
    EXPECT_TRUE(d.newGui());
    EXPECT_TRUE(cap->contains("OrvexGui: Tactra."));
    EXPECT_EQ(status(d), VEXIL_GRAB_NOT_READY);

    // Empty lines while idle, after the login's own.
    EXPECT_TRUE(eventually([&] { return s.count("") >= 3; }));
    EXPECT_EQ(s.connections(), 1);

    EXPECT_EQ(d.unselectDev(), VEXIL_OK);
    EXPECT_TRUE(d.ended());
    EXPECT_FALSE(d.unitLink().isOpen());
    const std::vector<std::string> all = sinceTheGoodbye(0);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "dpwr 1 0");
    EXPECT_EQ(all.back(), "exit") << cap->text();
    EXPECT_TRUE(cap->contains("OrvexZyrex2eth unselected"));
}

TEST_F(OrvexThread, FailedSelectionEndsTheThreadAfterAGoodbye)
{
    s.push("conn", R::text("3D \r\n"));
    OrvexProbe d;
    EXPECT_EQ(d.selectDev(), VEXIL_PAN_SENSOR_NOT_CONNECTED);
    EXPECT_TRUE(d.ended());
    EXPECT_TRUE(cap->contains("Threadselect(): Connect to Orvex FAILED"));
    EXPECT_TRUE(eventually([&] { return s.received().back() == "exit"; }));

    // The next selection finds the sensor.
    EXPECT_EQ(d.selectDev(), VEXIL_OK);
    d.unselectDev();

    // Without a line for this workstation nothing is connected.
    vexil::test::writeFile(file("cfg") + "/OrvexEthernetConfig.txt", "other=127.0.0.1:1\n");
    const int before = s.connections();
    EXPECT_EQ(d.selectDev(), VEXIL_DEV_NOT_PRESENT);
    EXPECT_EQ(s.connections(), before);
}

// A unit that stops answering during the handshake or the capture set-up: the selection or the grab
// request fails after one reply limit, with no goodbye on the dead link and no set-up sent again.
TEST_F(OrvexThread, UnitThatStopsAnsweringIsNotWaitedOnAgain)
{
    vexil::vhdev::WendaTiming w = vexil::vhdev::wendaTiming();
    w.replyLimitMs = 300;
    vexil::vhdev::seam::setWendaTiming(w);
    vexil::vhdev::OrvexTiming t = vexil::vhdev::orvexTiming();
    t.replyLimitMs = 300;
    vexil::vhdev::seam::setOrvexTiming(t);
    {
        s.push("zrxl", R::silence());
        OrvexProbe d;
        EXPECT_EQ(d.selectDev(), VEXIL_DEV_NOT_PRESENT);
        EXPECT_EQ(s.count("exit"), 0) << "no goodbye on a dead link";
        EXPECT_FALSE(d.unitLink().isOpen());
    }
    {
        OrvexProbe d;
        ASSERT_EQ(d.selectDev(), VEXIL_OK);
        s.push("prev", R::silence());
        const int connections = s.connections();
        EXPECT_NE(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
        EXPECT_EQ(s.count("prev"), 1) << "the set-up is not sent again to a unit that let a reply limit pass";
        EXPECT_EQ(s.connections(), connections);
        EXPECT_TRUE(eventually([&] { return d.ended(); }));
        EXPECT_FALSE(d.unitLink().isOpen());
    }
}

TEST_F(OrvexThread, CapturesOneAfterTheOther)
{
    OrvexProbe d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    std::size_t mark = s.received().size();
    ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
    EXPECT_TRUE(eventually([&] { return s.streaming(); }));
    EXPECT_EQ(since(mark), kSetUp);
    EXPECT_TRUE(d.hasBuffers());
    EXPECT_TRUE(eventually([&] { return status(d) == VEXIL_GRAB_BUSY; }));
    short progress = -1;
    d.getDeviceStatus(&progress);
    EXPECT_GE(progress, 0);

    // The pass that completes the image returns the thread to its idle state.
    d.passResult = VEXIL_OK;
    EXPECT_TRUE(eventually([&] { return status(d) == VEXIL_OK && !d.receiving(); }));

    // The next capture stops what the unit still streams and sets the sensor up again.
    d.passResult = VEXIL_GRAB_BUSY;
    mark = s.received().size();
    ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
    EXPECT_TRUE(eventually([&] { return since(mark).size() >= kSetUp.size(); }));
    EXPECT_EQ(since(mark), kSetUp) << "\"stop\" came without a line end";
    EXPECT_EQ(s.connections(), 1);

    // A grab over a running capture stops it first (one thread at a time).
    ASSERT_TRUE(eventually([&] { return d.receiving(); }));
    ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
    EXPECT_TRUE(cap->contains("A capture still running is stopped for the new one."));
    EXPECT_EQ(s.connections(), 2);
    d.unselectDev();
}

TEST_F(OrvexThread, UncalibratedSensorStillReceivesAndReadsAsReady)
{
    OrvexProbe d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    EXPECT_EQ(d.initGrabbing(GT_ARG1, false), VEXIL_DEV_NOT_CALIBRATED);
    EXPECT_TRUE(cap->contains("Sensor not calibrated."));
    EXPECT_EQ(s.count("grab"), 0);
    ASSERT_TRUE(eventually([&] { return !d.receiving(); }));
    d.deviceStatus(VEXIL_DEV_NOT_CALIBRATED);
    EXPECT_EQ(status(d), VEXIL_OK);
    d.unselectDev();
}

TEST_F(OrvexThread, FailedKeepAliveEndsTheThreadAndTheNextGrabSelectsAgain)
{
    vexil::vhdev::WendaTiming w = vexil::vhdev::wendaTiming();
    w.replyLimitMs = 150;
    vexil::vhdev::seam::setWendaTiming(w);
    vexil::vhdev::OrvexTiming t = vexil::vhdev::orvexTiming();
    t.keepAliveIdleMs = 30;
    vexil::vhdev::seam::setOrvexTiming(t);
    OrvexProbe d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    s.push("", R::silence());
    EXPECT_TRUE(eventually([&] { return d.ended(); }));
    EXPECT_TRUE(cap->contains("Keep-alive to the unit failed, closing."));
    EXPECT_FALSE(d.unitLink().isOpen());

    t.keepAliveIdleMs = 10000;
    vexil::vhdev::seam::setOrvexTiming(t);
    EXPECT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
    EXPECT_EQ(s.connections(), 2);
    d.unselectDev();
}

TEST_F(OrvexThread, OutOfMemoryEndsTheThreadWithItsCode)
{
    OrvexProbe d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    vexil::vhdev::seam::failAllocations(1);
    EXPECT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OUT_OF_MEMORY);
    EXPECT_TRUE(eventually([&] { return d.ended(); }));
    EXPECT_EQ(status(d), VEXIL_OUT_OF_MEMORY);
    EXPECT_FALSE(d.hasBuffers());
    EXPECT_TRUE(cap->contains("Init out of memory, aborting."));
    EXPECT_TRUE(eventually([&] { return s.received().back() == "exit"; }));

    EXPECT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
    EXPECT_TRUE(d.hasBuffers());
    d.unselectDev();
}

TEST_F(OrvexThread, LinkFailureDuringACaptureIsKept)
{
    OrvexProbe d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    s.push("grab", R::closeNow());
    ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
    EXPECT_TRUE(eventually([&] { return status(d) == VEXIL_CONNECTION_TO_SENSOR_IS_BAD; }));
    const int passes = d.passes;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(status(d), VEXIL_CONNECTION_TO_SENSOR_IS_BAD) << "never read as a finished image";
    EXPECT_EQ(d.passes, passes) << "the receiving state ended with the failure";
    d.unselectDev();
}

TEST_F(OrvexThread, SetUpThatKeepsFailingEndsTheRequest)
{
    // Every round runs, however slowly a loaded machine gets through them: the set-up stops asking only
    // once a whole reply limit has passed, at its real 30 s here.
    vexil::vhdev::OrvexTiming t = vexil::vhdev::orvexTiming();
    t.replyLimitMs = 30000;
    vexil::vhdev::seam::setOrvexTiming(t);
    OrvexProbe d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    s.set("setp", R::text("Syntax Error\r\n"));
    EXPECT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_DEV_NOT_PRESENT);
    // Three rounds of three attempts, each command resent ten times on "Syntax Error".
    EXPECT_EQ(s.count("setp"), vexil::CVhOrvexZyrex2eth::INIT_ROUNDS * 3 * 10);
    EXPECT_TRUE(cap->contains("Capture set-up failed 3 times, err: 2."));
    EXPECT_TRUE(eventually([&] { return d.ended(); }));
    EXPECT_EQ(status(d), VEXIL_DEV_NOT_PRESENT);
}

TEST_F(OrvexThread, ExceptionOnTheThreadEndsItWith33)
{
    OrvexProbe d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    d.throwInPass = true;
    ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
    EXPECT_TRUE(eventually([&] { return d.ended(); }));
    EXPECT_EQ(status(d), VEXIL_CONNECTION_TO_SENSOR_IS_BAD);
    EXPECT_TRUE(cap->contains("GrabThread throw exception: pass failed."));
    EXPECT_FALSE(d.unitLink().isOpen());
    EXPECT_EQ(d.unselectDev(), VEXIL_OK);
}

// Unselection (and destruction, the front end's exit) stops the thread at once, whatever it waits for;
// the unit gets one short goodbye ("dpwr", "exit") within the close budget. The reply limits run at
// their real 30 s here: a stop that waited for one could not pass.
TEST_F(OrvexThread, UnselectionStopsTheThreadWithoutWaitingForTheUnit)
{
    vexil::vhdev::WendaTiming w = vexil::vhdev::wendaTiming();
    w.replyLimitMs = 30000;
    vexil::vhdev::seam::setWendaTiming(w);
    vexil::vhdev::OrvexTiming t = vexil::vhdev::orvexTiming();
    t.replyLimitMs = 30000;
    vexil::vhdev::seam::setOrvexTiming(t);
    const int budget = t.closeBudgetMs;
    // While receiving: previews and stream stopped, the sensor switched off, the unit left.
    {
        OrvexProbe d;
        ASSERT_EQ(d.selectDev(), VEXIL_OK);
        ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
        ASSERT_TRUE(eventually([&] { return s.streaming() && status(d) == VEXIL_GRAB_BUSY; }));
        const std::size_t mark = s.received().size();
        const auto t0 = Clock::now();
        EXPECT_EQ(d.unselectDev(), VEXIL_OK);
        EXPECT_LT(msSince(t0), 2000);
        EXPECT_EQ(s.messages(), (std::vector<std::string>{std::string("\x02\x03", 2), std::string("\x02\x00", 2)}));
        EXPECT_EQ(sinceTheGoodbye(mark), (std::vector<std::string>{"dpwr 1 0", "exit"}));
    }
    // While a keep-alive waits for its answer: the answer is read, then the same close. The answer
    // comes late enough for the stop to meet it on its way however busy the machine, and well within a
    // close budget made longer for it.
    {
        OrvexProbe d;
        ASSERT_EQ(d.selectDev(), VEXIL_OK);
        R late = R::text("");
        late.delayMs = 600;
        s.push("", late);
        const int before = s.count("");
        t.keepAliveIdleMs = 20;
        t.closeBudgetMs = 3000;
        vexil::vhdev::seam::setOrvexTiming(t);
        ASSERT_TRUE(eventually([&] { return s.count("") > before; }));
        const std::size_t mark = s.received().size();
        const auto t0 = Clock::now();
        EXPECT_EQ(d.unselectDev(), VEXIL_OK);
        EXPECT_LT(msSince(t0), 2000);
        EXPECT_EQ(sinceTheGoodbye(mark), (std::vector<std::string>{"dpwr 1 0", "exit"}));
        EXPECT_TRUE(cap->contains("Reply cut by a stop request."));
        t.keepAliveIdleMs = 10000;
        t.closeBudgetMs = budget;
        vexil::vhdev::seam::setOrvexTiming(t);
    }
    // Destroyed while receiving (the front end's exit): the same stop and close.
    {
        auto d = std::make_unique<OrvexProbe>();
        ASSERT_EQ(d->selectDev(), VEXIL_OK);
        ASSERT_EQ(d->initGrabbing(GT_ARG0, false), VEXIL_OK);
        ASSERT_TRUE(eventually([&] { return s.streaming(); }));
        const std::size_t mark = s.received().size();
        const auto t0 = Clock::now();
        d.reset();
        EXPECT_LT(msSince(t0), 2000);
        EXPECT_EQ(sinceTheGoodbye(mark), (std::vector<std::string>{"dpwr 1 0", "exit"}));
    }
    // While the set-up waits for a reply: the rest of it is read before the sensor is switched off; a
    // unit that does not answer within the close budget is dropped with the connection. The answer that
    // comes is late enough for the stop to meet it on its way however busy the machine, and well within
    // a close budget made longer for it.
    const struct {
        int delayMs, closeBudgetMs;
    } lateSetUps[] = {{600, 3000}, {budget + 1500, budget}};
    for (const auto& c : lateSetUps) {
        SCOPED_TRACE(c.delayMs);
        t.closeBudgetMs = c.closeBudgetMs;
        vexil::vhdev::seam::setOrvexTiming(t);
        R late = R::text("During After\r\n");
        late.delayMs = c.delayMs;
        s.push("prev", late);
        OrvexProbe d;
        ASSERT_EQ(d.selectDev(), VEXIL_OK);
        const int sent = s.count("prev");
        std::atomic<short> init{0};
        std::thread host([&] { init = d.initGrabbing(GT_ARG0, false); });
        EXPECT_TRUE(eventually([&] { return s.count("prev") > sent; }));
        const std::size_t mark = s.received().size();
        const auto t0 = Clock::now();
        EXPECT_EQ(d.unselectDev(), VEXIL_OK);
        const long ms = msSince(t0);
        EXPECT_LT(ms, 2000);
        host.join();
        EXPECT_NE(init, VEXIL_OK);
        if (c.delayMs < c.closeBudgetMs) {
            EXPECT_EQ(sinceTheGoodbye(mark), (std::vector<std::string>{"dpwr 1 0", "exit"}));
        } else {
            // Not answered within the close's budget: the connection is dropped, nothing else sent.
            EXPECT_GE(ms, c.closeBudgetMs - 50);
            EXPECT_EQ(since(mark), std::vector<std::string>{});
        }
    }
}

TEST_F(OrvexThread, ImageCompletesByPartialCalibrationsOfTheProgram)
{
    const struct {
        unsigned n;
        int slices, program;
        bool transtomo;
        short pass, want;
    } cases[] = {
        {0, 0, 1000, false, 8, 8},    {1, 3, 1000, false, 8, 1},   {2, 2, 5400, false, 8, 1},
        {4, 5, 7100, false, 8, 1},    {3, 5, 7100, false, 8, 8},   {1, 5, 7500, true, 8, 1},
        {1, 5, 7500, false, 8, 8},    {3, 5, 7500, false, 7, 1},   {3, 5, 5500, false, 8, 1},
        {2, 5, 9100, false, 8, 1},    {2, 5, 6500, false, 8, 1},   {2, 5, 8000, false, 8, 8},
    };
    OrvexProbe d;
    for (const auto& c : cases) {
        d.completion(c.n, c.slices, c.program, c.transtomo);
        EXPECT_EQ(d.completionStatus(c.pass), c.want) << c.n << "/" << c.slices << "/" << c.program;
    }
}

} // namespace
