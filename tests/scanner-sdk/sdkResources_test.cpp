/*
 * Checks the scanner SDK's message senders, text tables, alert helper, computer name buffer and
 * FPD writer by what they leave behind: recorded notifications, a scripted alert, a global buffer
 * or a file on disk. The recorder or alert script is set up before the call under test, because it
 * has to be in place when the post or alert happens. The file tests use a temp folder and read the
 * written bytes back at fixed offsets.
 */
#include "scanner-sdk/sdkResources.h"

#include "fakeScannerLink.h"

#include "platform/appkit/alert.h"
#include "platform/foundation/system.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using vexil::test::ScannerMsgRecorder;

TEST(SdkResources, EachSendPostsOneKeyWithAnInteger)
{
    struct Case {
        const char* name;
        std::function<bool()> send;
        const char* key;
        int64_t value;
    } cases[] = {
        {"vodovaRA-msg", [] { return SndMessage(meRFIDStatus, 2); }, "RFIDStatus", 2},
        {"BasicCal-msg", [] { return SndMessageCal(meScannerNotify, 3); }, "ScannerNotify", 3},
        {"ScannerCon-msg", [] { return SndMessageCon(mcRESERVED_SIZE_ZERO, 1); }, "RESERVED_SIZE_ZERO", 1},
        {"ScannerCon-msg", [] { return SndMessageCon(mcCONNECTIONTIMEOUT2, 0); }, "CONNECTIONTIMEOUT", 0},
    };
    for (const auto& c : cases) {
        // A new recorder for each case starts its count at zero, so posts() of 1 belongs to this
        // send alone. posts() counts notifications and all() lists the key and value pairs in
        // them.
        ScannerMsgRecorder rec(c.name);
        EXPECT_TRUE(c.send());
        ASSERT_EQ(rec.posts(), 1) << c.key;
        ASSERT_EQ(rec.all().size(), 1u) << c.key;
        EXPECT_EQ(rec.all()[0].first, c.key);
        EXPECT_EQ(rec.all()[0].second, c.value);
    }
    ScannerMsgRecorder rec;
    EXPECT_TRUE(SndMessage(static_cast<EMsgEventName>(9), 1)); // outside the table: nothing posted
    EXPECT_EQ(rec.posts(), 0);
}

TEST(SdkResources, EventMessengerPostsNonZeroFieldsInOrder)
{
    ScannerMsgRecorder rec;
    // The snNone field posts nothing, so four arguments give three messages. The direct senders
    // differ: the case with value 0 in the test above is still posted.
    TEventMessenger(ssTransferring, snNone, rsConnected, rnImage);
    const auto msgs = rec.all();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0], (std::pair<std::string, int64_t>{"ScannerStatus", 4}));
    EXPECT_EQ(msgs[1], (std::pair<std::string, int64_t>{"RFIDStatus", 2}));
    EXPECT_EQ(msgs[2], (std::pair<std::string, int64_t>{"RFIDNotify", 2}));

    ScannerMsgRecorder rec2;
    TEventMessenger(ssConnected, snScanStarted, rsNone, rnImage);
    EXPECT_EQ(rec2.all(), (std::vector<std::pair<std::string, int64_t>>{
                              {"ScannerStatus", 3}, {"ScannerNotify", 1}, {"RFIDNotify", 2}}));
    EXPECT_EQ(rec2.posts(), 3);
}

TEST(SdkResources, TablesAndMessageBox)
{
    EXPECT_STREQ(StatusText(ssSleeping), "Sleeping");
    // An index outside the table gives an empty string and not null, which EXPECT_STREQ would tell
    // apart.
    EXPECT_STREQ(StatusText(9), "");
    EXPECT_STREQ(rStatusList[1], "RFID Disconeceted");
    EXPECT_STREQ(IPList[5], "SIZE4C");
    EXPECT_STREQ(msgEventNameCon[11], "CONNECTIONTIMEOUT");

    plat::AlertScript script;
    script.expect("Message");
    ShowMessage("can't find file");
    ASSERT_EQ(script.shown().size(), 1u);
    EXPECT_EQ(script.shown()[0].informative, "can't find file");
    EXPECT_EQ(script.shown()[0].buttons, std::vector<std::string>{"OK"});
}

TEST(SdkResources, ComputerNameIsCutTo12)
{
    // The buffer is filled without a terminating zero, so the length check passes only if
    // GetComputerName ends the text itself within the first 13 bytes.
    std::memset(computername, 'x', sizeof computername);
    GetComputerName();
    EXPECT_LE(std::strlen(computername), 12u);
    EXPECT_EQ(std::string(computername), plat::hostName().substr(0, 12));
}

class SaveFPDTest : public vexil::test::TempDirTest {};

TEST_F(SaveFPDTest, HeaderThenPixels)
{
    const uint16_t px[6] = {1, 2, 3, 4, 5, 65535};
    EXPECT_EQ(SaveFPD(file("a.fpd").c_str(), px, 3, 2), 0);
    const std::string f = vexil::test::readFile(file("a.fpd"));
    ASSERT_EQ(f.size(), 312u + 12u);
    auto at = [&](int off) { return GetAt<int32_t>(f.data(), size_t(off)); };
    EXPECT_EQ(GetAt<int64_t>(f.data(), 0), 0x66706400);
    EXPECT_EQ(at(8), 20);
    EXPECT_EQ(at(12), 3);
    EXPECT_EQ(at(16), 2);
    EXPECT_EQ(at(20), 1);
    EXPECT_EQ(at(24), 2);
    EXPECT_EQ(at(28), 0);
    EXPECT_EQ(at(32), 65536);
    EXPECT_EQ(at(40), 65535);
    // The sixth pixel starts at 312 + 5 * 2 = 322, so the samples follow the header directly, two
    // bytes each.
    EXPECT_EQ(GetAt<uint16_t>(f.data(), 312 + 10), 65535);
    // A missing folder also gives 0 and is not created, so the return value does not tell a caller
    // whether a file was written.
    EXPECT_EQ(SaveFPD(file("no/dir.fpd").c_str(), px, 3, 2), 0);
    EXPECT_FALSE(std::filesystem::exists(file("no")));
}

} // namespace
