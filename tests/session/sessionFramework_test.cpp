/*
 * Checks the framework that finds devices and hands out sessions: the default answers of the
 * session interface, the table of factories, the ownership of demo sessions and the reprocess
 * session. The table tests swap the library's factory builder for one that makes fakes, which
 * report to shared spies. A table is empty until init runs that builder, and its factories count
 * as configured only after detection. One test runs the library's own builder instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/VhException.h"
#include "session/placeholderFactory.h"
#include "session/reprcSession.h"
#include "session/sessionFactories.h"
#include "session/sessionFactoriesTestSeam.h"
#include "support/FakeSession.h"
#include "support/LogCapture.h"
#include "vhc/VhVhc.h"
#include "vhc/orig/OrigVhVhc.h"

using namespace vexil;
using namespace vexil::session;
using vexil::test::FactorySpec;
using vexil::test::FactorySpy;
using vexil::test::FakeFactory;
using vexil::test::FakeSession;
using vexil::test::SessionSpy;

namespace {

// Only the pure slots, so every other answer is the interface's default.
class BareSession : public SessionIF {
public:
    // Returning a field lets the inherited name lookup work on a known kind, 19 by default.
    int sessionId() const override { return kind; }
    const char* reprcFileTag() const override { return "?"; }
    int kind = 19;
};

TEST(SessionIF, NamesOfKinds)
{
    // Numbers without a session kind, whether below, between or above the known ones, give "?" and
    // never a null pointer.
    const struct {
        int kind;
        const char* name;
    } cases[] = {
        {19, "OrvexTop with Hovland"}, {1, "Wenda1 Intra Oral Sensor ISA-Card"}, {20, "Dallow v2"},
        {6, "Vhc"},                    {0, "?"},                                  {8, "?"},
        {21, "?"},                     {-1, "?"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(SessionIF::idName(c.kind), c.name) << c.kind;
    BareSession s;
    EXPECT_STREQ(s.name(), "OrvexTop with Hovland");
}

TEST(SessionIF, DefaultAnswers)
{
    BareSession s;
    EXPECT_FALSE(s.isV1session());

    // Twelve characters are marked so that both too few and too many writes show. A size of 1
    // leaves the buffer alone. A size of 10 clears exactly ten characters, and the mark at index
    // 10 shows that nothing beyond the given size is touched.
    wchar_t buf[12];
    for (wchar_t& c : buf)
        c = L'x';
    EXPECT_EQ(s.getS(1, buf, 1), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(buf[0], L'x');
    EXPECT_EQ(s.getS(1, buf, 10), VEXIL_VALUE_NOT_AVAILABLE);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[10], L'x');

    // The two defaults differ although both answer VEXIL_NOT_AVAILABLE: the layer range is set to
    // 0, while the topography size keeps what the caller had in it.
    int mn = 5, mx = 6;
    EXPECT_EQ(s.hovlandMinMaxLayers(mn, mx), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(mn, 0);
    EXPECT_EQ(mx, 0);
    int w = 5, h = 6;
    EXPECT_EQ(s.hovlandGetTopographyInfo(w, h), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 6);
    EXPECT_EQ(s.selectDev(), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(s.unselectDev(), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(s.patientSelected(1), VEXIL_OK);
    EXPECT_EQ(s.setD(1, 1.0), VEXIL_VALUE_NOT_AVAILABLE);
}

TEST(SessionIF, DefaultSettingsTable)
{
    // Operation 3 must leave the caller's table as it was. The others fill all thirty entries with
    // 0x8001, which is -32767 as a short, and the unknown operation 7 does so too although it
    // returns an error.
    const struct {
        short op;
        short rc;
        bool filled;
    } cases[] = {{3, VEXIL_OK, false}, {2, VEXIL_OK, true}, {4, VEXIL_OK, true}, {7, VEXIL_BAD_PARAM_OPERATION, true}};
    BareSession s;
    for (const auto& c : cases) {
        short table[30];
        for (short& v : table)
            v = 9;
        EXPECT_EQ(s.getSetParams(c.op, table), c.rc) << c.op;
        for (short v : table)
            EXPECT_EQ(v, c.filled ? static_cast<short>(0x8001) : 9) << c.op;
    }
}

// Each test fills specs through useFakes before it calls init, because the table is made from
// whatever builder is installed at that moment.
class FactoryTable : public vexil::test::EnvTempDirTest {
protected:
    void SetUp() override
    {
        EnvTempDirTest::SetUp();
        loadVexilIni("[PATHS]\nSamplesDir = " + file("samples") + "\n");
    }
    void TearDown() override
    {
        // The installed builder holds a pointer to this fixture and outlives the table. Left in
        // place, it would be called by a later test after the fixture is gone.
        seam::resetFactoryBuilder();
        EnvTempDirTest::TearDown();
    }
    // Seven fakes; those listed are configured.
    void useFakes(std::initializer_list<int> configured)
    {
        specs.assign(7, FactorySpec());
        for (int i = 0; i < 7; ++i)
            specs[i].name = "F" + std::to_string(i);
        for (int i : configured)
            specs[i].configured = true;
        // The builder reads specs when it runs, not when it is installed, so a test can change a
        // spec and have the next build of the table use it. The table takes over the new factories
        // and deletes them in destroy.
        seam::setFactoryBuilder([this](std::vector<FactoryIF*>& t) {
            for (const FactorySpec& s : specs)
                t.push_back(new FakeFactory(s, sessions, spy));
        });
    }

    std::vector<FactorySpec> specs;
    SessionSpy sessions;
    FactorySpy spy;
};

TEST_F(FactoryTable, DeviceNumbersCountConfiguredFactories)
{
    useFakes({1, 5});
    SessionFactories t;
    t.init();
    // Being marked in the spec is not enough: nothing counts as configured until detection has
    // run.
    EXPECT_EQ(t.getConfiguredFactoryCount(), 0);
    t.detectConfigAll(true);
    EXPECT_EQ(t.getConfiguredFactoryCount(), 2);
    // Device numbers start at 1 and skip unconfigured slots. With slots 1 and 5 configured, device
    // 1 is slot 1, device 2 is slot 5, and device 3 gives -1.
    EXPECT_EQ(t.getConfiguredFactoryIdx(1), 1);
    EXPECT_EQ(t.getConfiguredFactoryIdx(2), 5);
    EXPECT_EQ(t.getConfiguredFactoryIdx(3), -1);
    // Below 1 there is no device, even with factory 0 unconfigured.
    EXPECT_EQ(t.getConfiguredFactoryIdx(0), -1);
    EXPECT_EQ(t.getConfiguredFactoryIdx(-1), -1);
}

TEST_F(FactoryTable, BadIndexThrows)
{
    useFakes({});
    SessionFactories t;
    t.init();
    // Seven slots have the indexes 0 to 6, so 7 is the first one past the end. The check after the
    // loop confirms that 6 still works.
    for (int idx : {7, -1}) {
        try {
            t.getFactory(idx);
            FAIL() << idx;
        } catch (const VhException& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid index: " + std::to_string(idx) + "."), std::string::npos);
        }
        EXPECT_THROW(t.isConfigured(idx), VhException);
    }
    EXPECT_NO_THROW(t.getFactory(6));
}

TEST_F(FactoryTable, ResetExceptKeepsOneAndDestroyGoesLastFirst)
{
    useFakes({0, 2, 4});
    SessionFactories t;
    t.init();
    t.detectConfigAll(true);
    // Of the configured slots 0, 2 and 4 only the one named here keeps its state. The reset
    // factories stay in the table, which is why destroy below still reports all seven.
    t.resetAllFactoriesExcept(2);
    EXPECT_EQ(t.getConfiguredFactoryCount(), 1);
    EXPECT_TRUE(t.isConfigured(2));
    t.destroy();
    EXPECT_EQ(t.size(), 0);
    EXPECT_EQ(spy.destroyed, (std::vector<std::string>{"F6", "F5", "F4", "F3", "F2", "F1", "F0"}));
}

TEST_F(FactoryTable, BroadcastsReachEveryFactory)
{
    // No factory is configured, so the seven recorded calls show that broadcasts do not depend on
    // detection.
    useFakes({});
    SessionFactories t;
    t.init();
    t.setStrAttrib(60001, "abc");
    t.setPatientName("Doe", "42");
    EXPECT_EQ(spy.attribs.size(), 7u);
    EXPECT_EQ(spy.attribs[0], "60001=abc");
    EXPECT_EQ(spy.patientName, "Doe");
    EXPECT_EQ(spy.patientId, "42");
}

TEST_F(FactoryTable, ReprocessAndUpgradeRebuildTheTable)
{
    useFakes({1});
    // Factories 3 and 4 both claim the file, and the one earlier in the table must win.
    specs[3].claimsReprc = true;
    specs[4].claimsReprc = true;
    SessionFactories t;
    t.init();
    t.detectConfigAll(true);
    std::unique_ptr<SessionIF> s(t.makeReprcSession("raw.tif"));
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->name(), "F3 session");
    // Slot 1 was configured before the reprocess call. The count of 0 shows that the table was
    // built anew without detection, so any device found earlier has to be detected again.
    EXPECT_EQ(t.getConfiguredFactoryCount(), 0);

    EXPECT_EQ(t.makeUpgradeSession(DeviceInfo{}, "host", 1, "fw.bin"), nullptr);
    // The flag is set long after init and still takes effect, because the upgrade call rebuilds
    // the table from specs.
    specs[6].offersUpgrade = true;
    std::unique_ptr<SessionIF> u(t.makeUpgradeSession(DeviceInfo{}, "host", 1, "fw.bin"));
    ASSERT_TRUE(u);
    EXPECT_STREQ(u->name(), "F6 session");

    // Nobody claims the file: the fallback reprocess session.
    specs[3].claimsReprc = specs[4].claimsReprc = false;
    std::unique_ptr<SessionIF> r(t.makeReprcSession("raw.tif"));
    ASSERT_TRUE(r);
    // -1 is the id that a plain ReprcSession reports.
    EXPECT_EQ(r->sessionId(), -1);
}

TEST_F(FactoryTable, LibraryTableHoldsSevenUnconfiguredSlots)
{
    // No fakes are installed here, so init uses the library's own builder. The capture starts
    // before it in order to see what the build logs.
    vexil::test::LogCapture cap(dir());
    SessionFactories t;
    t.init();
    ASSERT_EQ(t.size(), 7);
    t.detectConfigAll(true);
    EXPECT_EQ(t.getConfiguredFactoryCount(), 0);
    // The device slots hold no device until detection finds one: nothing to hand out.
    for (int slot : {0, 3, 4, 5, 6}) {
        // The code starts at 2 so that VEXIL_OK must have been written by the call. A null session
        // with VEXIL_OK means there is no device, which is not an error.
        short code = 2;
        EXPECT_EQ(t.getFactory(slot)->makeSession(code), nullptr) << slot;
        EXPECT_EQ(code, VEXIL_OK) << slot;
    }
    EXPECT_FALSE(cap.contains("Original DallowUSB implementation enabled."));

    // The older control-box variant holds the last slot instead; it makes no firmware uploads.
    loadVexilIni("[DALLOW]\nOrigUsbEnable = 1\n");
    // Calling init twice without destroy is allowed. Each build logs the line once, hence the
    // count of 2, and the last slot must still hold the right factory afterwards.
    t.init();
    t.init();
    EXPECT_EQ(cap.count("Original DallowUSB implementation enabled."), 2);
    ASSERT_NE(dynamic_cast<vexil::vhc::orig::CVhVhcFactory*>(t.getFactory(6)), nullptr);
    EXPECT_EQ(dynamic_cast<vexil::vhc::CVhVhcFactory*>(t.getFactory(6)), nullptr);
    short code = 2;
    EXPECT_EQ(t.getFactory(6)->makeSession(code), nullptr);
    EXPECT_EQ(code, VEXIL_OK);
    // The empty braces zero the fields that are not set below.
    DeviceInfo info{};
    info.devType = 3;
    info.sensorType = 4;
    EXPECT_EQ(t.getFactory(6)->makeUpgradeSession(info, "127.0.0.1", 0, "fw.bin"), nullptr);
}

TEST_F(FactoryTable, FindDemoImageTriesTheTenDigits)
{
    FakeFactory f(FactorySpec(), sessions, spy);
    const std::string samples = file("samples") + "/";
    std::filesystem::create_directories(samples);

    // A search that finds nothing has to take at least 45 ms, so it includes waiting. Only a lower
    // bound is checked, which a slow machine cannot break.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(f.findDemoImage("x", "tif"), "");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(ms.count(), 45);

    vexil::test::writeFile(samples + "x3.tif", "img");
    EXPECT_EQ(f.findDemoImage("x", "tif"), samples + "x3.tif");
    // With both x3.tif and x9.tif present the lower digit is still returned.
    vexil::test::writeFile(samples + "x9.tif", "img");
    EXPECT_EQ(f.findDemoImage("x", "tif"), samples + "x3.tif");
}

TEST(FactoryIF, HeldDemoSessionIsOwnedUntilExtracted)
{
    // The spies are declared outside the block so that they are still there when the factory's
    // destructor reports its deletions.
    SessionSpy sessions;
    FactorySpy spy;
    {
        FakeFactory f(FactorySpec(), sessions, spy);
        f.demoSession(new FakeSession(sessions));
        f.factoringState(FS_DEMO);
        EXPECT_TRUE(f.isConfigured());
        // Reset deletes the held session as well as changing the state, so pointers obtained from
        // demoSession() before it are no longer valid.
        f.reset();
        EXPECT_EQ(f.factoringState(), FS_RESET);
        EXPECT_EQ(sessions.deleted, 1);
        EXPECT_EQ(f.demoSession(), nullptr);

        f.demoSession(new FakeSession(sessions));
        // Extracting passes ownership to the caller. The factory forgets the session, and nothing
        // it does later may delete it.
        std::unique_ptr<SessionIF> out(f.demoSessionExtract());
        EXPECT_TRUE(out);
        EXPECT_EQ(f.demoSession(), nullptr);

        // Replacing a held session must not leak it.
        f.demoSession(new FakeSession(sessions));
        f.demoSession(new FakeSession(sessions));
        // The first session went with reset, and the third when the fourth replaced it. The second
        // is still alive in out.
        EXPECT_EQ(sessions.deleted, 2);
        f.demoSession(new FakeSession(sessions)); // the destructor deletes this one
    }
    // The extracted one went with `out`, the last held one with the factory: nothing leaked.
    EXPECT_EQ(sessions.made, 5);
    // The fifth session replaced the fourth, which made 3 deletions. At the end of the block out
    // goes first, being declared last, for 4, and then the factory deletes the fifth.
    EXPECT_EQ(sessions.deleted, 5);
}

class RecordingProcess : public ReprcImageProcess {
public:
    short getD(int tag, double* v) override
    {
        *v = tag * 2.0;
        return 1;
    }
    short getS(int, wchar_t*, int) override { return 36; }
    short reProcessImage(const char* raw, const char* processed, short* value, short format) override
    {
        // The incoming value is noted before it is overwritten with 17, so a test can check both
        // what the session passed in and what it got back.
        args = std::string(raw) + "|" + processed + "|" + std::to_string(format) + "|" + std::to_string(*value);
        *value = 17;
        return 218;
    }
    std::string args;
};

TEST(ReprcSession, ForwardsToTheImageProcessing)
{
    auto proc = std::make_unique<RecordingProcess>();
    // The session takes ownership in the next line, so this plain pointer is the only way left to
    // read args, and it is valid only while s lives.
    RecordingProcess* p = proc.get();
    ReprcSession s(std::move(proc));
    EXPECT_STREQ(s.name(), "Reprocess image");
    EXPECT_EQ(s.sessionId(), -1);
    EXPECT_STREQ(s.reprcFileTag(), "?");
    EXPECT_EQ(s.unselectDev(), VEXIL_OK);
    double d = 0;
    EXPECT_EQ(s.getD(21, &d), 1);
    EXPECT_EQ(d, 42.0);
    int value = -1;
    // The result 218 and the value 17 must come back unchanged. The recorded text ends in 0
    // although value was -1, so the session clears it before processing. The 100 does not appear
    // among the arguments the processing receives.
    EXPECT_EQ(s.preprocess("a.raw", "b.tif", 4, 100, value), 218);
    EXPECT_EQ(value, 17);
    EXPECT_EQ(p->args, "a.raw|b.tif|4|0");
    EXPECT_EQ(s.selectDev(), VEXIL_NOT_AVAILABLE);
}

TEST(ReprcSession, LegacyProcessingReportsAMissingCapture)
{
    // Without a process object the session uses its built-in processing. A capture that cannot be
    // opened is reported by the return code, and value still becomes 0 instead of keeping -1.
    ReprcSession s;
    int value = -1;
    EXPECT_EQ(s.preprocess("no-such-dir/a.raw", "b.tif", 4, 100, value), VEXIL_FILE_NOT_OPENED);
    EXPECT_EQ(value, 0);
    double d = -1;
    EXPECT_EQ(s.getD(1000, &d), VEXIL_VALUE_NOT_AVAILABLE);
}

} // namespace
