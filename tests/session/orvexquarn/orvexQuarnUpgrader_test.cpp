// The flat panel's firmware upgrader against the simulated unit and panel: the whole upgrade with its
// status words, its failures, and stopping it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/errcodes.h"
#include "session/orvexquarn/orvexQuarnUpgrader.h"
#include "session/orvexquarn/orvexQuarnUpgraderTestSeam.h"
#include "session/orvexquarn/quarnSessionFixture.h"
#include "support/CephCapturePeers.h"
#include "support/Elapsed.h"
#include "support/ExceptionText.h"

using namespace vexil;
using namespace vexil::session::orvexquarn;
using vexil::sim::OrvexSim;
using vexil::sim::QuarnSim;
using vexil::test::CephCapturePeers;

namespace {

using Clock = std::chrono::steady_clock;

using vexil::test::msSince;

// Runs firmware upgrades end to end over real connections and judges them by what the host sees
// (state, status word, result code) and by what the simulated peers recorded. The path is fixed:
// peers are scripted and started, their ini is written, the upgrader is built against the unit's
// port and begins connecting by itself, and a test then waits for a state before it uploads or
// stops. The bytes made here follow from their index, 7, 38, 69 and so on modulo 256, so a lost,
// repeated or swapped chunk shows when the panel's copy is compared.
std::string firmwareBytes(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    return s;
}

class QuarnUpgrader : public vexil::test::QuarnSessionTest {
protected:
    void SetUp() override
    {
        // The base class comes first because it creates the data folders that the ini written by
        // restartPeers names.
        QuarnSessionTest::SetUp();
        restartPeers(nullptr);
        seam::setQuarnUpgraderTiming({5, 5, 10});
    }
    void TearDown() override
    {
        // The upgrader goes before the peers it is connected to. The timing and the observer are
        // set through free functions, not on the upgrader, so they would carry over into the next
        // test unless put back here.
        u.reset();
        p.reset();
        seam::resetQuarnUpgraderTiming();
        seam::setQuarnUpgraderStatusObserver(nullptr);
        QuarnSessionTest::TearDown();
    }
    // Fresh devices (the unit asks for no login), scripted by before, and the configuration for them.
    void restartPeers(const std::function<void(CephCapturePeers&)>& before)
    {
        // An upgrader from an earlier round must be gone before its peers are replaced.
        u.reset();
        p = std::make_unique<CephCapturePeers>();
        p->unit.setPassword("");
        // The script runs before the start, so its replies are in place for the very first
        // command.
        if (before)
            before(*p);
        p->start();
        // The ini text comes from the peers themselves, so it has to be written again for every
        // new pair.
        setIni(p->quarnIni());
    }
    void make()
    {
        // Takes the port from the unit, so the peers must have been started before. The upgrader
        // starts connecting without a further call; replies meant for the connection phase have to
        // be set before this.
        u = std::make_unique<OrvexQuarnUpgrader>("127.0.0.1:" + std::to_string(p->unit.port()), "");
        u->setChunkIntervalMs(1);
    }
    // The status word and the result.
    std::pair<short, short> status()
    {
        // Starts at -1, which no state gives, so a call that leaves the word alone shows up in the
        // comparison.
        short word = -1;
        const short rc = u->getDeviceStatus(&word);
        return {word, rc};
    }
    // Suits states that hold for a while: one that comes and goes between two looks can be missed,
    // which is why tests that wait for a passing state slow it down through the timing.
    bool waitState(UpgraderState s, int ms = 5000)
    {
        return CephCapturePeers::waitFor([&] { return u->getState() == s; }, ms);
    }
    // Returns true for a failed end as well as for a good one, so the caller still has to check
    // which state was reached.
    bool waitFinal(int ms = 5000)
    {
        return CephCapturePeers::waitFor(
            [&] {
                const UpgraderState s = u->getState();
                return s == UPG_CONNECT_FAILED || s == UPG_DONE || s == UPG_FAILED;
            },
            ms);
    }
    // Uses the same file name each time, so a later call replaces the firmware of an earlier one.
    std::string writeFirmware(const std::string& bytes)
    {
        const std::string path = file("fw.bin");
        vexil::test::writeFile(path, bytes);
        return path;
    }

    // Declared before u: members are destroyed in reverse order, so the upgrader goes first here
    // too.
    std::unique_ptr<CephCapturePeers> p;
    std::unique_ptr<OrvexQuarnUpgrader> u;
};

TEST_F(QuarnUpgrader, UploadsInChunksRestartsAndReadsTheNewVersion)
{
    // One byte more than a full chunk of 1460, so the panel must read 1460 bytes and then 1.
    const std::string fw = firmwareBytes(1461);
    const std::string path = writeFirmware(fw);
    p->panel.setFlashResult("flash status=completed mstime=8123", 150);
    p->panel.setVersionAfterFlash("2.0.0");
    make();
    // Overrides the 1 ms of make. The longer gap keeps the upload under way while the second
    // uploadFile below is refused.
    u->setChunkIntervalMs(100);
    ASSERT_TRUE(waitState(UPG_READY));
    // The word is state * 256 + progress: the ready state is 7 with progress 0, so 1792.
    EXPECT_EQ(status(), std::make_pair(short(7 * 256), short(1)));

    // Every status word the host could see, in order, however briefly it held.
    std::mutex wordsMutex;
    std::vector<short> words;
    // The observer writes to two locals by reference. It is removed after the final state, before
    // words is read without the lock.
    seam::setQuarnUpgraderStatusObserver([&](short w) {
        std::lock_guard<std::mutex> lock(wordsMutex);
        words.push_back(w);
    });
    ASSERT_EQ(u->uploadFile(path.c_str(), 0), 1);
    EXPECT_EQ(u->uploadFile(path.c_str(), 0), 19);
    EXPECT_TRUE(cap->contains("Cannot start uploading, incorrect state: 9."));
    ASSERT_TRUE(waitFinal());
    seam::setQuarnUpgraderStatusObserver(nullptr);

    EXPECT_EQ(status(), std::make_pair(short(15 * 256), short(1)));
    EXPECT_EQ(p->panel.firmware(), fw);
    EXPECT_EQ(p->panel.firmwareReads(), (std::vector<std::size_t>{1460, 1}));
    // Looks for exact words: 9 * 256 + 100 = 2404 is state 9 with its progress complete, 12 * 256
    // + 50 = 3122 is state 12 half way.
    const auto seen = [&](short w) { return std::find(words.begin(), words.end(), w) != words.end(); };
    EXPECT_TRUE(seen(9 * 256 + 100));
    EXPECT_TRUE(seen(10 * 256 + 0));
    EXPECT_TRUE(seen(12 * 256 + 50));
    EXPECT_EQ(words.back(), 15 * 256);
    // Dividing by 256 drops the progress, so the state may stay or rise but not fall back.
    for (std::size_t i = 1; i < words.size(); ++i)
        EXPECT_GE(words[i] / 256, words[i - 1] / 256) << i;
    EXPECT_EQ(p->unit.count("dpwr"), 2);
    EXPECT_EQ(p->unit.count("zrxu"), 2);
    EXPECT_EQ(p->unit.count("exit"), 1);
    EXPECT_TRUE(cap->contains("Quarn firmware upgrade start. interval: 100."));
    EXPECT_TRUE(cap->contains("Quarn firmware upgraded, time(ms): 8123."));
    EXPECT_TRUE(cap->contains("After firmware upgrade sensor info: sw: 2.0.0, sn: QS0001."));
    EXPECT_EQ(p->panel.errors(), "");
    EXPECT_EQ(u->unselectDev(), 1);
}

// Each failure ends in the failed state of its phase with its own code; once the flash has been
// reported the unit is released whatever followed.
TEST_F(QuarnUpgrader, Failures)
{
    const struct {
        const char* what;
        // Runs before the peers start; null leaves their default replies.
        std::function<void(CephCapturePeers&)> script;
        // Runs when the upgrade reaches the restart.
        std::function<void(CephCapturePeers&)> atRestart;
        std::size_t fileBytes;
        bool missingFile;
        UpgraderState state;
        short error;
        // Whether the unit must have received one exit command by the end.
        bool released;
        const char* log;
    } cases[] = {
        {"no unit", nullptr, nullptr, 10, false, UPG_CONNECT_FAILED, 403, false,
         "Failed to connect orvex, err: 403"},
        {"no sensor address", [](CephCapturePeers& d) { d.unit.set("dalw", OrvexSim::Reply::text("ok sensorip= \r\n")); },
         nullptr, 10, false, UPG_CONNECT_FAILED, 503, false, "No sensor ip from orvex."},
        {"missing file", nullptr, nullptr, 10, true, UPG_FAILED, 212, false, "Failed to open file: \""},
        {"empty file", nullptr, nullptr, 0, false, UPG_FAILED, 213, false, "Invalid firmware file size: 0"},
        {"sensor refuses", [](CephCapturePeers& d) { d.panel.setFlashAnswer("flash status=busy"); }, nullptr, 10,
         false, UPG_FAILED, 603, false, "Upgrade init err: "},
        {"verification", [](CephCapturePeers& d) { d.panel.setFlashResult("flash status=failed errorcode=5", 0); },
         nullptr, 10, false, UPG_FAILED, 712, true, "errcode from sensor: 5."},
        {"power cycle", [](CephCapturePeers& d) { d.unit.set("dpwr", OrvexSim::Reply::text("Syntax Error\r\n")); },
         nullptr, 10, false, UPG_FAILED, 501, true, "Failed power off the sensor, err: "},
        {"reconnection", nullptr, [](CephCapturePeers& d) { d.panel.dropLink(true); }, 10, false, UPG_FAILED, 703,
         true, "Failed to reconnect quarn after its reboot, err: "},
        {"new version", nullptr,
         [](CephCapturePeers& d) { d.panel.setReply("getparams", QuarnSim::Reply::silence()); }, 10, false,
         UPG_FAILED, 708, true, "Failed to read sensor swVer & sn after upgrade, err: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restartPeers(c.script);
        // Cases that interfere during the restart get a longer middle value, so that the
        // restarting state lasts long enough to be seen and acted on.
        seam::setQuarnUpgraderTiming({5, c.atRestart ? 30 : 5, 10});
        const std::string path = c.missingFile ? file("none.bin") : writeFirmware(firmwareBytes(c.fileBytes));
        // Stopped only now, since the peers are started by restartPeers; make then addresses a
        // port where nothing answers.
        if (std::string(c.what) == "no unit")
            p->unit.stop();
        make();
        // A case that fails while connecting never becomes ready, so it gets no upload.
        if (c.state != UPG_CONNECT_FAILED) {
            ASSERT_TRUE(waitState(UPG_READY));
            ASSERT_EQ(u->uploadFile(path.c_str(), 0), 1);
        }
        if (c.atRestart) {
            ASSERT_TRUE(waitState(UPG_RESTARTING));
            c.atRestart(*p);
        }
        ASSERT_TRUE(waitFinal());
        EXPECT_EQ(u->getState(), c.state);
        EXPECT_EQ(status(), std::make_pair(static_cast<short>(c.state * 256 + (c.state == UPG_FAILED ? 0 : 0)),
                                           c.error))
            << status().first;
        // A failed upgrader does not go back to ready: a further upload is refused with the same
        // 19 as one made too early.
        EXPECT_EQ(u->uploadFile(path.c_str(), 0), 19);
        EXPECT_EQ(p->unit.count("exit"), c.released ? 1 : 0);
        EXPECT_TRUE(cap->contains(c.log));
    }
}

TEST_F(QuarnUpgrader, AddressAndOrder)
{
    const std::string text = vexil::test::exceptionText([] { OrvexQuarnUpgrader("127.0.0.1", ""); });
    EXPECT_NE(text.find("Failed to parse orvex address: \"127.0.0.1\"."), std::string::npos) << text;
    // Asked for the upload before the connection phase is through.
    p->unit.set("dalw", [] {
        OrvexSim::Reply r = OrvexSim::Reply::text("ok sensorip=127.0.0.1 \r\n");
        // Holds the connection phase open for 300 ms, so the upload asked for below arrives before
        // the ready state.
        r.delayMs = 300;
        return r;
    }());
    make();
    EXPECT_EQ(u->uploadFile(writeFirmware("x").c_str(), 0), 19);
    EXPECT_TRUE(cap->contains("Cannot start uploading, incorrect state: "));
    // The refusal does no harm to the connection: the status is still served and the ready state
    // follows.
    EXPECT_EQ(status().second, 1);
    ASSERT_TRUE(waitState(UPG_READY));
}

// Unselection ends the session at once, except for an upload under way: it ends with the flash report,
// and the sensor is then not restarted but the unit released. A panel that does not report within a
// second has the upload cut: it never holds the host. The bounds leave room for a loaded machine and
// stay below what a stop that waited would take (the unit's answer 5 s late, the restart's 10 s).
TEST_F(QuarnUpgrader, Stopping)
{
    const struct {
        const char* when;
        UpgraderState at;
        // The delay of the flash report. 100 ms lies within the one second allowed after a stop,
        // 60000 ms far beyond it.
        int reportMs;
        // A lower bound proves that the stop did wait: 50 ms for the report, 900 ms for the cut.
        long minMs;
        long maxMs;
    } cases[] = {
        {"connecting", UPG_ASKING_SENSOR_ADDRESS, 100, 0, 2500},
        {"uploading", UPG_VERIFYING, 100, 50, 2500},
        {"uploading to a panel that never reports", UPG_VERIFYING, 60000, 900, 3000},
        {"restarting", UPG_RESTARTING, 100, 0, 2500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        restartPeers([&c](CephCapturePeers& peers) {
            if (c.at == UPG_ASKING_SENSOR_ADDRESS) {
                OrvexSim::Reply r = OrvexSim::Reply::text("ok sensorip=127.0.0.1 \r\n");
                r.delayMs = 5000;
                peers.unit.set("dalw", r);
            }
            peers.panel.setFlashResult("flash status=completed mstime=10", c.reportMs);
        });
        // The middle value of 1000 stretches the restart, so the stop falls inside it.
        seam::setQuarnUpgraderTiming({5, 1000, 10});
        // Four chunks: three of 1460 bytes and one of 620.
        const std::string fw = firmwareBytes(5000);
        const std::string path = writeFirmware(fw);
        make();
        if (c.at != UPG_ASKING_SENSOR_ADDRESS) {
            ASSERT_TRUE(waitState(UPG_READY));
            ASSERT_EQ(u->uploadFile(path.c_str(), 0), 1);
        }
        ASSERT_TRUE(waitState(c.at));
        const auto t0 = Clock::now();
        EXPECT_EQ(u->unselectDev(), 1);
        const long took = msSince(t0);
        EXPECT_GE(took, c.minMs);
        EXPECT_LT(took, c.maxMs);
        EXPECT_NE(status().first / 256, c.at);
        if (c.at == UPG_VERIFYING) {
            // The stop came in the verifying state, when all bytes were already sent, so the panel
            // holds the whole firmware even if the upload is cut.
            EXPECT_EQ(p->panel.firmware(), fw);
            EXPECT_EQ(p->unit.count("dpwr"), 0);
            EXPECT_EQ(p->unit.count("exit"), 1);
            EXPECT_EQ(u->getState(), UPG_FAILED);
            // Checks both directions: the cut must be logged for 60000 ms and must not be for 100
            // ms.
            EXPECT_EQ(cap->contains("Firmware upload cut: the panel did not end it within 1000 ms"), c.reportMs > 1000);
        }
    }
}

} // namespace
