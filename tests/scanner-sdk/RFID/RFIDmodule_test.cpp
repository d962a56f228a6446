/*
 * Runs the shared RFIDmodule against simulated readers on virtual serial ports inside a temporary
 * folder. Plugging a reader in and rescanning the ports makes the module send the enable command;
 * a tag frame then passes through the module into the tag list behind pUIDMan and out as an
 * RFIDNotify message. The module outlives a single test, so the fixture hooks in its own tag list
 * and clock before a reader appears and unhooks them once the readers are gone.
 */
#include "scanner-sdk/RFID/RFIDmodule.h"

#include "../fakeScannerLink.h"
#include "scanner-sdk/connectionTestSeam.h"
#include "scanner-sdk/uidManager.h"
#include "sim/rfid/rfidSim.h"
#include "support/PumpUntil.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using sim::RfidReaderSim;
using vexil::test::pumpUntil;

// Time in seconds, moved by hand, so the repeat rule for tags can be tested without waiting.
int64_t gNow = 1000;
int64_t testClock()
{
    return gNow;
}

class RFIDModuleTest : public vexil::test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ::setenv("PLAT_SERIAL_VIRTUAL", dir().c_str(), 1);
        gNow = 1000;
        caskor::seam::setClock(testClock);
        uids.SetListening(true);
        pUIDMan = &uids;
        module = RFIDmodule::sharedRFIDmodule();
    }
    void TearDown() override
    {
        reader.unplug();
        other.unplug();
        // The rescan comes before pUIDMan is cleared, so the shared manager drops this folder's
        // ports while the tag list is still in place.
        plat::SerialPortManager::shared().rescan();
        pUIDMan = nullptr;
        caskor::seam::setClock(nullptr);
        ::unsetenv("PLAT_SERIAL_VIRTUAL");
        TempDirTest::TearDown();
    }
    void plugReader()
    {
        ASSERT_TRUE(reader.plug(dir().string()));
        plat::SerialPortManager::shared().rescan();
        // The count is a running total: the first plug waits for one enable command, a replug in
        // the same test for the second.
        ASSERT_TRUE(reader.waitFor(RfidReaderSim::enableCommand(), ++enables, 2000));
    }
    int tagsReported() const { return msgs.count("RFIDNotify"); }

    TUIDManager uids{nullptr};
    RFIDmodule* module = nullptr;
    RfidReaderSim reader, other;
    vexil::test::ScannerMsgRecorder msgs;
    int enables = 0;
};

TEST_F(RFIDModuleTest, ReaderIsFoundByItsIdsEnabledAndReportsTags)
{
    // A port with other ids is left alone.
    ASSERT_TRUE(other.plug(dir().string(), "modem", 0x1234, 0x6001));
    plat::SerialPortManager::shared().rescan();
    plugReader();
    EXPECT_EQ(other.received(), "");
    EXPECT_EQ(uids.GetRFIDReaderConnection(), rsConnected);
    EXPECT_EQ(msgs.count("RFIDStatus"), 1);
    ASSERT_TRUE(module->CurrentPort());
    EXPECT_EQ(module->CurrentPort()->path(), reader.ttyPath());
    EXPECT_EQ(module->CurrentPort()->baudRate(), 115200);

    const uint64_t id = 0x0102030405060708ULL;
    reader.presentTag(id);
    ASSERT_TRUE(pumpUntil([&] { return tagsReported() == 1; }, 2000));
    EXPECT_EQ(uids.LastTag(), int64_t(id));
    EXPECT_TRUE(uids.HasTag(int64_t(id)));
    ASSERT_TRUE(reader.waitFor(RfidReaderSim::muteCommand(id), 1, 2000));

    // The same tag again within the same or the next second is muted but not reported; two
    // seconds after the report it is reported again.
    struct Step {
        int64_t at;
        // Running total of reports. At 1002 the last report is 2 seconds old, so it rises to 2; at
        // 1003 that new report is only 1 second old, so it stays.
        int reported;
    } steps[] = {{1000, 1}, {1001, 1}, {1002, 2}, {1003, 2}};
    int mutes = 1;
    for (const auto& s : steps) {
        gNow = s.at;
        reader.presentTag(id);
        // The port's data arrives on the main loop: pump until the mute went out.
        ++mutes;
        // Waits for the mute and not for a report, because a suppressed repeat gives no report to
        // wait for.
        ASSERT_TRUE(pumpUntil([&] { return reader.count(RfidReaderSim::muteCommand(id)) >= mutes; }, 2000)) << s.at;
        EXPECT_EQ(tagsReported(), s.reported) << s.at;
    }

    // A frame in two packets (the mute reply before it is skipped), and idle bytes.
    const uint64_t id2 = 0x1122334455667788ULL;
    const std::string frame = RfidReaderSim::tagFrame(id2);
    reader.send("*");
    reader.send(frame.substr(0, 5));
    // The predicate never holds, so the loop runs for the full 30 ms and the first five bytes are
    // handled on their own.
    pumpUntil([] { return false; }, 30);
    EXPECT_EQ(tagsReported(), 2);
    reader.send(frame.substr(5));
    ASSERT_TRUE(pumpUntil([&] { return tagsReported() == 3; }, 2000));
    EXPECT_EQ(uids.LastTag(), int64_t(id2));
}

TEST_F(RFIDModuleTest, UnplugDisconnectsAndReplugEnablesAgain)
{
    plugReader();
    ASSERT_EQ(uids.GetRFIDReaderConnection(), rsConnected);
    reader.unplug();
    ASSERT_TRUE(pumpUntil([&] { return uids.GetRFIDReaderConnection() == rsDisconnected; }, 3000));
    EXPECT_FALSE(module->CurrentPort());
    plugReader();
    EXPECT_EQ(uids.GetRFIDReaderConnection(), rsConnected);
    const auto all = msgs.all();
    std::vector<int64_t> states;
    for (const auto& m : all)
        if (m.first == "RFIDStatus")
            states.push_back(m.second);
    EXPECT_EQ(states, (std::vector<int64_t>{rsConnected, rsDisconnected, rsConnected}));
}

TEST_F(RFIDModuleTest, NewTagListLearnsAnOpenReader)
{
    plugReader();
    TUIDManager fresh(nullptr);
    pUIDMan = &fresh;
    EXPECT_EQ(fresh.GetRFIDReaderConnection(), rsNone);
    // The reader was enabled before this list was hooked in, so the list stays at rsNone until the
    // module is told to report again.
    module->ReportReader();
    EXPECT_EQ(fresh.GetRFIDReaderConnection(), rsConnected);
    // fresh is destroyed when the test body ends, before TearDown, so the pointer must leave it
    // here.
    pUIDMan = &uids;
}

} // namespace
