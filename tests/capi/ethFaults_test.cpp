// The fault tables of the intraoral sensor's Ethernet box and of the older unit behind its box, as a
// host meets them through the C interface: the simulator program runs as a process of its own with one
// fault, the host captures, and one export is timed against its bound while a second host thread
// polls the status. The reply limit a row reaches runs at its real 30 s; only waits no row reaches
// (the quiet time of a flush, the pause after a grab start) are shortened.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/Vexil.h"
#include "core/errcodes.h"
#include "legacy/vhdev/VhDev.h"
#include "legacy/vhdev/VhLanvikZyrex2ethTestSeam.h"
#include "legacy/vhdev/VhWenda2ethTestSeam.h"
#include "support/CaptureEnd.h"
#include "support/DataRoot.h"
#include "support/Elapsed.h"
#include "support/LoopbackPeer.h"
#include "support/simProcess.h"
#include "wenda/wendaPattern.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexil::test::msSince;

constexpr long REPLY_LIMIT_MS = 30000;
constexpr long CONNECT_LIMIT_MS = 5000;
// Room for a loaded machine on top of a bound.
constexpr long SLACK_MS = 3000;

// A row's bound as a loaded machine meets it: the stop bound of such a machine on top. What an export
// must not wait for (a connect or reply limit) still lies well beyond it.
long loadedBound(long boundMs) { return boundMs + vexil::test::kStopBoundMs; }

enum class Call {
    FINISH,        // VEXIL_finish_grabbing in the middle of the capture
    UNSELECT,      // VEXIL_select_device(-1)
    EXIT,          // VEXIL_exit
    NEW_GRAB,      // VEXIL_init_grabbing over the running capture
    SELECT_OTHER,  // selecting the other family's device of the list the capture's device came from
                   // (the selection set it aside: 2)
    STATUS_DEAD,   // polling until the status shows the dead link, then exit
    SELECT_SILENT, // selecting a device whose peer never answers, then exit
};

// One device family: its program, configuration file and device, how its captures run slowly enough
// to meet them running, and the other family's device for SELECT_OTHER.
struct Family {
    const char* program;
    const char* configFile;
    const char* device;
    std::vector<std::string> pacing;
    const char* otherFile;
    const char* otherTail;
    const char* otherDevice;
    bool hasProgress; // the status's progress counts the image's columns
};

const Family kBox{SIM_WENDA_MAIN,
                  "WendaEthernetConfig.txt",
                  "Varnholt WENDA2 ETHERNET",
                  {"--pause-every", "32", "--pause-ms", "150"},
                  "LanvikEthernetConfig.txt",
                  "/1",
                  "Varnholt LANVIK ETH",
                  false};
const Family kOlderUnit{SIM_LANVIK_MAIN,
                        "LanvikEthernetConfig.txt",
                        "Varnholt LANVIK ETH",
                        {"--pause-every", "32", "--pause-ms", "150", "--columns", "400"},
                        "WendaEthernetConfig.txt",
                        "/SENSOR1",
                        "Varnholt WENDA2 ETHERNET",
                        true};

struct Row {
    const char* name;
    std::vector<std::string> fault; // the program's fault options
    bool suspend;                   // SIGSTOP the program once the image has begun
    Call call;
    std::vector<short> rc;          // the export's code (STATUS_DEAD: the status), any of these
    long boundMs;
};

struct Case {
    const Family* family;
    Row row;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.row.name; }

std::vector<Case> table(const Family& f, const std::vector<Row>& rows)
{
    std::vector<Case> out;
    for (const Row& r : rows)
        out.push_back({&f, r});
    return out;
}

const std::vector<std::string> kSilent{"--silent-after", "40000"};
const std::vector<std::string> kIgnoreStop{"--ignore-stop"};
const std::vector<std::string> kCut{"--cut-after", "40000"};
const std::vector<std::string> kGarbage{"--garbage-after", "40000"};

// The Ethernet box: a dead link or a broken stream ends the grab with 6.
const std::vector<Row> kBoxRows = {
    {"SilentInsideAPacket_Finish", kSilent, false, Call::FINISH, {VEXIL_TRANSFER_ERROR}, 2000},
    {"SilentInsideAPacket_Unselect", kSilent, false, Call::UNSELECT, {VEXIL_OK}, 2000},
    {"SilentInsideAPacket_Exit", kSilent, false, Call::EXIT, {VEXIL_OK}, 2000},
    {"SilentInsideAPacket_SelectOther", kSilent, false, Call::SELECT_OTHER, {VEXIL_DEV_NOT_PRESENT}, 2000},
    {"SilentInsideAPacket_Status", kSilent, false, Call::STATUS_DEAD, {VEXIL_TRANSFER_ERROR},
     REPLY_LIMIT_MS + SLACK_MS},
    {"Stopped_Finish", {}, true, Call::FINISH, {VEXIL_TRANSFER_ERROR}, 2000},
    {"Stopped_Unselect", {}, true, Call::UNSELECT, {VEXIL_OK}, 2000},
    {"Stopped_Exit", {}, true, Call::EXIT, {VEXIL_OK}, 2000},
    {"Stopped_SelectOther", {}, true, Call::SELECT_OTHER, {VEXIL_DEV_NOT_PRESENT}, 2000},
    {"Stopped_NewGrab", {}, true, Call::NEW_GRAB, {VEXIL_DEV_NOT_PRESENT}, 2000},
    {"IgnoresStop_Finish", kIgnoreStop, false, Call::FINISH, {VEXIL_TRANSFER_ERROR}, 2000},
    {"IgnoresStop_Unselect", kIgnoreStop, false, Call::UNSELECT, {VEXIL_OK}, 2000},
    {"IgnoresStop_Exit", kIgnoreStop, false, Call::EXIT, {VEXIL_OK}, 2000},
    {"IgnoresStop_SelectOther", kIgnoreStop, false, Call::SELECT_OTHER, {VEXIL_DEV_NOT_PRESENT}, 2000},
    {"IgnoresStop_NewGrab", kIgnoreStop, false, Call::NEW_GRAB, {VEXIL_OK}, 2000},
    {"CutMidStream_Finish", kCut, false, Call::FINISH, {VEXIL_TRANSFER_ERROR}, 2000},
    {"CutMidStream_Status", kCut, false, Call::STATUS_DEAD, {VEXIL_TRANSFER_ERROR}, 2000},
    {"CutMidStream_Exit", kCut, false, Call::EXIT, {VEXIL_OK}, 2000},
    {"Garbage_Finish", kGarbage, false, Call::FINISH, {VEXIL_TRANSFER_ERROR, VEXIL_CONNECTION_TO_SENSOR_IS_BAD,
                                                        VEXIL_XRAY_BUSY}, 2000},
    {"Garbage_Unselect", kGarbage, false, Call::UNSELECT, {VEXIL_OK}, 2000},
    {"Garbage_Exit", kGarbage, false, Call::EXIT, {VEXIL_OK}, 2000},
    {"Garbage_Status", kGarbage, false, Call::STATUS_DEAD, {VEXIL_TRANSFER_ERROR, VEXIL_CONNECTION_TO_SENSOR_IS_BAD,
                                                             VEXIL_XRAY_BUSY}, 2000},
    {"SilentHandshake_Select", {"--silent-handshake"}, false, Call::SELECT_SILENT, {VEXIL_DEV_NOT_PRESENT},
     CONNECT_LIMIT_MS + REPLY_LIMIT_MS + SLACK_MS},
};

// The older unit: a dead link or a broken stream ends the grab with 33, a grab stopped in the middle
// of the image with 6. Its packets carry no check: noise in the stream passes for samples and unknown
// packets until a length or the silence after the stream gives it away, so garbage has no status row.
const std::vector<Row> kOlderUnitRows = {
    {"SilentInsideAPacket_Finish", kSilent, false, Call::FINISH, {VEXIL_TRANSFER_ERROR}, 2000},
    {"SilentInsideAPacket_Unselect", kSilent, false, Call::UNSELECT, {VEXIL_OK}, 2000},
    {"SilentInsideAPacket_Exit", kSilent, false, Call::EXIT, {VEXIL_OK}, 2000},
    {"SilentInsideAPacket_SelectOther", kSilent, false, Call::SELECT_OTHER, {VEXIL_DEV_NOT_PRESENT}, 2000},
    {"SilentInsideAPacket_Status", kSilent, false, Call::STATUS_DEAD, {VEXIL_CONNECTION_TO_SENSOR_IS_BAD},
     REPLY_LIMIT_MS + SLACK_MS},
    {"Stopped_Finish", {}, true, Call::FINISH, {VEXIL_TRANSFER_ERROR}, 2000},
    {"Stopped_Unselect", {}, true, Call::UNSELECT, {VEXIL_OK}, 2000},
    {"Stopped_Exit", {}, true, Call::EXIT, {VEXIL_OK}, 2000},
    {"Stopped_SelectOther", {}, true, Call::SELECT_OTHER, {VEXIL_DEV_NOT_PRESENT}, 2000},
    {"Stopped_NewGrab", {}, true, Call::NEW_GRAB, {VEXIL_DEV_NOT_PRESENT}, 2000},
    {"IgnoresStop_Finish", kIgnoreStop, false, Call::FINISH, {VEXIL_TRANSFER_ERROR}, 2000},
    {"IgnoresStop_Unselect", kIgnoreStop, false, Call::UNSELECT, {VEXIL_OK}, 2000},
    {"IgnoresStop_Exit", kIgnoreStop, false, Call::EXIT, {VEXIL_OK}, 2000},
    {"IgnoresStop_SelectOther", kIgnoreStop, false, Call::SELECT_OTHER, {VEXIL_DEV_NOT_PRESENT}, 2000},
    {"IgnoresStop_NewGrab", kIgnoreStop, false, Call::NEW_GRAB, {VEXIL_OK}, 2000},
    {"CutMidStream_Finish", kCut, false, Call::FINISH, {VEXIL_CONNECTION_TO_SENSOR_IS_BAD}, 2000},
    {"CutMidStream_Status", kCut, false, Call::STATUS_DEAD, {VEXIL_CONNECTION_TO_SENSOR_IS_BAD}, 2000},
    {"CutMidStream_Exit", kCut, false, Call::EXIT, {VEXIL_OK}, 2000},
    {"Garbage_Finish", kGarbage, false, Call::FINISH, {VEXIL_TRANSFER_ERROR, VEXIL_CONNECTION_TO_SENSOR_IS_BAD},
     2000},
    {"Garbage_Unselect", kGarbage, false, Call::UNSELECT, {VEXIL_OK}, 2000},
    {"Garbage_Exit", kGarbage, false, Call::EXIT, {VEXIL_OK}, 2000},
    {"SilentHandshake_Select", {"--silent-handshake"}, false, Call::SELECT_SILENT, {VEXIL_DEV_NOT_PRESENT},
     CONNECT_LIMIT_MS + REPLY_LIMIT_MS + SLACK_MS},
};

bool isOneOf(short rc, const std::vector<short>& codes)
{
    for (short c : codes)
        if (c == rc)
            return true;
    return false;
}

// A box or unit run as a program of its own, on shortened waits no row reaches.
class EthHost : public vexil::test::DataRootTest {
public:
    // The device whose name starts with prefix among those inquired last; 0 when none.
    static short deviceNumber(const char* prefix)
    {
        for (short n = 1; n < 20; ++n) {
            char name[64] = {0};
            short type = 0, hw = 0, sw = 0, maxMode = 0, maxProg = 0;
            if (VEXIL_inquire_devices(n, name, &type, &hw, &sw, &maxMode, &maxProg) != VEXIL_OK)
                return 0;
            if (std::string(name).rfind(prefix, 0) == 0)
                return n;
        }
        return 0;
    }

protected:
    void SetUp() override
    {
        DataRootTest::SetUp();
        // Waits no row reaches: the quiet time that ends a flush and the pause after a grab start.
        vexil::vhdev::WendaTiming t;
        t.flushUs = 20000;
        t.settleMs = 0;
        vexil::vhdev::seam::setWendaTiming(t);
        vexil::vhdev::LanvikTiming l;
        l.flushUs = 20000;
        vexil::vhdev::seam::setLanvikTiming(l);
    }
    void TearDown() override
    {
        if (m_suspended)
            simResume(&m_sim);
        DataRootTest::TearDown();
        simEnd(&m_sim, 5.0);
        vexil::vhdev::seam::resetWendaTiming();
        vexil::vhdev::seam::resetLanvikTiming();
        vexil::CVhDevice::InitStatic();
    }
    // Starts the program with the family's pacing and the row's fault; its line in the configuration,
    // and the other family's device on a port where nothing listens.
    void startProgram(const Family& f, const Row& r)
    {
        std::vector<std::string> words{f.program};
        words.insert(words.end(), f.pacing.begin(), f.pacing.end());
        words.insert(words.end(), r.fault.begin(), r.fault.end());
        std::vector<const char*> args;
        for (const std::string& w : words)
            args.push_back(w.c_str());
        args.push_back(nullptr);
        ASSERT_TRUE(simStart(&m_sim, args.data()));
        char line[512] = {0};
        ASSERT_TRUE(simConfigLine(&m_sim, f.configFile, line, sizeof line, 10.0));
        vexil::test::writeFile(R + "/Config/" + f.configFile, std::string(line) + "\n");
        vexil::test::writeFile(R + "/Config/" + f.otherFile,
                               "localhost=127.0.0.1:" + std::to_string(vexil::test::LoopbackPeer::refusingPort()) +
                                   f.otherTail + "\n");
    }
    // Polls the status every 20 ms until the capture's image has begun (the columns counted in the
    // progress, or the busy status and a moment for the first packets); false after 10 s.
    static bool waitForImage(const Family& f)
    {
        const auto t0 = Clock::now();
        bool busy = false;
        while (msSince(t0) < 10000) {
            short p = 0;
            const short rc = VEXIL_get_device_status(&p);
            if (f.hasProgress ? p > 0 : rc == VEXIL_GRAB_BUSY) {
                busy = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A moment for the fault to strike (the box reports no progress: its first packets follow the
        // busy status within one pause).
        if (busy)
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return busy;
    }

    // Neither get nor save image gives one; no file is written.
    void expectNoImage() const
    {
        std::vector<unsigned short> px(64 * 64);
        EXPECT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(px.data()), 16, 1, 0, 0, 64, 64),
                  VEXIL_NO_IMAGE_DATA);
        const std::string saved = R + "/partial.tif";
        EXPECT_EQ(VEXIL_save_image(saved.c_str(), nullptr, 4), VEXIL_NO_IMAGE_DATA);
        EXPECT_FALSE(std::filesystem::exists(saved));
    }

    SimProcess m_sim{-1, -1, -1};
    bool m_suspended = false;
};

class EthFaults : public EthHost, public ::testing::WithParamInterface<Case> {};

TEST_P(EthFaults, ExportsReturnWithinTheirBound)
{
    const Family& f = *GetParam().family;
    const Row& r = GetParam().row;
    startProgram(f, r);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(initialize(), VEXIL_OK);
    ASSERT_EQ(VEXILVH_inquire_devices(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    const short dev = deviceNumber(f.device);
    const short other = deviceNumber(f.otherDevice);
    ASSERT_GT(dev, 0);
    ASSERT_GT(other, 0);

    if (r.call == Call::SELECT_SILENT) {
        // At most the connect limit and one reply limit; a link that never answered is closed, so
        // that the exit does not wait for its goodbye.
        const auto t0 = Clock::now();
        EXPECT_TRUE(isOneOf(VEXIL_select_device(dev), r.rc));
        const long took = msSince(t0);
        EXPECT_LT(took, r.boundMs);
        EXPECT_GE(took, REPLY_LIMIT_MS - 1000) << "the reply limit runs at its real value";
        const auto t1 = Clock::now();
        EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
        EXPECT_LT(msSince(t1), 2000);
        return;
    }

    ASSERT_EQ(VEXIL_select_device(dev), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    ASSERT_TRUE(waitForImage(f));
    if (r.suspend) {
        simSuspend(&m_sim);
        m_suspended = true;
    }

    if (r.call == Call::STATUS_DEAD) {
        // Every poll answers at once; the dead link shows with the family's code within the reply
        // limit, and is never waited on again.
        const auto t0 = Clock::now();
        long worst = 0;
        short rc = 0;
        while (msSince(t0) < r.boundMs + 5000) {
            const auto p0 = Clock::now();
            short p = 0;
            rc = VEXIL_get_device_status(&p);
            worst = std::max(worst, msSince(p0));
            if (rc != VEXIL_GRAB_BUSY && rc != VEXIL_GRAB_NOT_READY)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(isOneOf(rc, r.rc)) << rc;
        EXPECT_LT(msSince(t0), loadedBound(r.boundMs));
        EXPECT_LT(worst, 1000);
        const auto t1 = Clock::now();
        EXPECT_TRUE(isOneOf(VEXIL_finish_grabbing(), r.rc));
        EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
        EXPECT_LT(msSince(t1), 2000);
        return;
    }

    std::function<short()> call;
    switch (r.call) {
    case Call::FINISH: call = [] { return VEXIL_finish_grabbing(); }; break;
    case Call::UNSELECT: call = [] { return VEXIL_select_device(-1); }; break;
    case Call::EXIT: call = [] { return VEXIL_exit(); }; break;
    case Call::NEW_GRAB: call = [] { return VEXIL_init_grabbing(0); }; break;
    case Call::SELECT_OTHER: call = [other] { return VEXIL_select_device(other); }; break;
    default: FAIL();
    }
    const vexil::test::CaptureEnd e = vexil::test::endCapture(call);
    EXPECT_TRUE(isOneOf(e.rc, r.rc)) << e.rc;
    EXPECT_LT(e.tookMs, loadedBound(r.boundMs));
    // A poll that comes during the export waits for it, never longer.
    EXPECT_LT(e.worstPollMs, loadedBound(r.boundMs));
    if (r.call == Call::FINISH) {
        // What came of the image is not handed out.
        expectNoImage();
        const auto t1 = Clock::now();
        EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
        EXPECT_LT(msSince(t1), 2000);
    }
}

// A finish before the image is whole, met at the byte counts where the image has barely begun: the
// unit silent inside the first column's packets (2200, 3001: not one column whole; 5000: the pan head's
// first column whole, the ceph head's still not), on both heads, and the box or unit still before its
// exposure. Whatever image data came, the grab finishes with 6; before any, with 1. Either way there
// is no image to hand out.
struct EarlyFinish {
    const char* name;
    const Family* family;
    const char* device;
    std::vector<std::string> options;
    short finish;
};

const EarlyFinish kEarlyFinishes[] = {
    {"PanSilentAt2200", &kOlderUnit, "Varnholt LANVIK ETH", {"--columns", "300", "--silent-after", "2200"},
     VEXIL_TRANSFER_ERROR},
    {"PanSilentAt3001", &kOlderUnit, "Varnholt LANVIK ETH", {"--columns", "300", "--silent-after", "3001"},
     VEXIL_TRANSFER_ERROR},
    {"PanSilentAt5000", &kOlderUnit, "Varnholt LANVIK ETH", {"--columns", "300", "--silent-after", "5000"},
     VEXIL_TRANSFER_ERROR},
    {"CephSilentAt2200", &kOlderUnit, "Varnholt ORVEX ZYREX2/ZYREX3 CE", {"--columns", "300", "--silent-after", "2200"},
     VEXIL_TRANSFER_ERROR},
    {"CephSilentAt3001", &kOlderUnit, "Varnholt ORVEX ZYREX2/ZYREX3 CE", {"--columns", "300", "--silent-after", "3001"},
     VEXIL_TRANSFER_ERROR},
    {"CephSilentAt5000", &kOlderUnit, "Varnholt ORVEX ZYREX2/ZYREX3 CE", {"--columns", "300", "--silent-after", "5000"},
     VEXIL_TRANSFER_ERROR},
    {"UnitBeforeItsExposure", &kOlderUnit, "Varnholt LANVIK ETH", {"--exposure-after", "5000"}, VEXIL_OK},
    {"BoxBeforeItsExposure", &kBox, "Varnholt WENDA2 ETHERNET", {"--exposure-after", "5000"}, VEXIL_OK},
};

class EthEarlyFinish : public EthFaults {};

TEST_F(EthEarlyFinish, GivesNoImage)
{
    for (const EarlyFinish& c : kEarlyFinishes) {
        SCOPED_TRACE(c.name);
        const Family& f = *c.family;
        std::vector<const char*> args{f.program};
        for (const std::string& o : c.options)
            args.push_back(o.c_str());
        args.push_back(nullptr);
        ASSERT_TRUE(simStart(&m_sim, args.data()));
        char line[512] = {0};
        ASSERT_TRUE(simConfigLine(&m_sim, f.configFile, line, sizeof line, 10.0));
        vexil::test::writeFile(R + "/Config/" + f.configFile, std::string(line) + "\n");
        ASSERT_EQ(initialize(), VEXIL_OK);
        ASSERT_EQ(VEXILVH_inquire_devices(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
        const short dev = deviceNumber(c.device);
        ASSERT_GT(dev, 0);
        ASSERT_EQ(VEXIL_select_device(dev), VEXIL_OK);
        ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        // The ready status, then the image's first packets up to the silence (or the exposure's wait).
        const auto t0 = Clock::now();
        short p = 0;
        while (VEXIL_get_device_status(&p) != VEXIL_GRAB_BUSY && msSince(t0) < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(VEXIL_get_device_status(&p), VEXIL_GRAB_BUSY);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));

        const auto t1 = Clock::now();
        EXPECT_EQ(VEXIL_finish_grabbing(), c.finish);
        EXPECT_LT(msSince(t1), 2000);
        expectNoImage();
        const auto t2 = Clock::now();
        EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
        EXPECT_LT(msSince(t2), 2000);
        simEnd(&m_sim, 5.0);
        m_sim = {-1, -1, -1};
        std::remove((R + "/Config/" + f.configFile).c_str());
    }
}

// A box or unit that refuses the login and then says nothing more: the selection gives 26 and leaves no
// link behind, so that the exit does not wait for a goodbye.
class EthLogin : public vexil::test::DataRootTest {};

TEST_F(EthLogin, ARefusedLoginLeavesNoLinkToWaitOn)
{
    const struct {
        const char* file;
        const char* tail;
        const char* device;
    } cases[] = {{"WendaEthernetConfig.txt", "/SENSOR1/secret", "Varnholt WENDA2 ETHERNET"},
                 {"LanvikEthernetConfig.txt", "/1/secret", "Varnholt LANVIK ETH"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        vexil::test::LoopbackPeer peer;
        peer.expect("\r\n")
            .send("auth:0123456789abcdef0123456789ABCDEF\r\nReady.\r\n")
            .silent(200)
            .send("authentication fail\r\nReady.\r\n")
            .silent(40000);
        peer.start();
        vexil::test::writeFile(R + "/Config/" + c.file,
                               "localhost=127.0.0.1:" + std::to_string(peer.port()) + c.tail + "\n");
        ASSERT_EQ(initialize(), VEXIL_OK);
        ASSERT_EQ(VEXILVH_inquire_devices(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
        const short dev = EthFaults::deviceNumber(c.device);
        ASSERT_GT(dev, 0);
        const auto t0 = Clock::now();
        EXPECT_EQ(VEXIL_select_device(dev), VEXIL_INCORRECT_PASSWORD);
        EXPECT_LT(msSince(t0), 2000);
        const auto t1 = Clock::now();
        EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
        EXPECT_LT(msSince(t1), 2000) << "the real reply limit is 30 s";
        std::remove((R + "/Config/" + c.file).c_str());
    }
}

// The box restarted, ended or stopped while the host is idle between two captures, met at the next
// capture's start with the device selected once. Every run of the program numbers its captures from
// 0, so a capture's pattern tells which run served it.
enum class Idle {
    RESTARTED, // a new run at the same address
    ENDED,     // away at two starts, then back at another address (its line in the configuration)
    STOPPED,   // SIGSTOP: the start waits one reply limit; resumed, it serves the next capture
};

struct BetweenCaptures {
    const char* name;
    Idle idle;
    short start; // the code of the first start after the fault
    long boundMs; // of that start
};

const BetweenCaptures kBetweenCaptures[] = {
    // The old link shows dead at its first command and is opened again at once: no reply limit is
    // waited out, nor is one by a start whose box's port refuses.
    {"Restarted", Idle::RESTARTED, VEXIL_OK, SLACK_MS},
    {"Ended", Idle::ENDED, VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION, SLACK_MS},
    // One reply limit, never a second one for a link opened again.
    {"Stopped", Idle::STOPPED, VEXIL_DEV_NOT_PRESENT, REPLY_LIMIT_MS + SLACK_MS},
};

void PrintTo(const BetweenCaptures& c, std::ostream* os) { *os << c.name; }

class EthBetweenCaptures : public EthHost, public ::testing::WithParamInterface<BetweenCaptures> {
protected:
    enum { W = 572, H = 416 };

    // Starts the program (with more words); its configuration line, empty when none came.
    std::string startBox(const std::vector<std::string>& more = {})
    {
        std::vector<const char*> args{SIM_WENDA_MAIN};
        for (const std::string& m : more)
            args.push_back(m.c_str());
        args.push_back(nullptr);
        char line[512] = {0};
        if (!simStart(&m_sim, args.data()) ||
            !simConfigLine(&m_sim, "WendaEthernetConfig.txt", line, sizeof line, 10.0))
            return std::string();
        return line;
    }
    void configure(const std::string& line)
    {
        vexil::test::writeFile(R + "/Config/WendaEthernetConfig.txt", line + "\n");
    }
    // A whole capture whose raw image is the box's pattern for its capture number; startMs: how long
    // its start took.
    void captureWhole(int number, long* startMs = nullptr)
    {
        const auto t0 = Clock::now();
        ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        if (startMs)
            *startMs = msSince(t0);
        ASSERT_EQ(waitStatus(VEXIL_OK, 20000), VEXIL_OK);
        ASSERT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
        std::vector<unsigned short> got(W * H), want(W * H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                want[static_cast<std::size_t>(y) * W + x] = wendaSimPixel(x, y, 0, number);
        ASSERT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(got.data()), 16, 1, 0, 0, W, H), VEXIL_OK);
        EXPECT_TRUE(got == want) << "capture number " << number;
    }
    // A start that failed with rc within boundMs: the status and the finish answer its code, and no
    // image is handed out.
    void expectFailedStart(short rc, long boundMs)
    {
        const auto t0 = Clock::now();
        EXPECT_EQ(VEXIL_init_grabbing(0), rc);
        EXPECT_LT(msSince(t0), boundMs);
        short p = 0;
        EXPECT_EQ(VEXIL_get_device_status(&p), rc);
        EXPECT_EQ(VEXIL_finish_grabbing(), rc);
        expectNoImage();
    }
};

TEST_P(EthBetweenCaptures, TheNextStartMeetsTheBoxAsItIs)
{
    const BetweenCaptures& c = GetParam();
    const std::string line = startBox();
    ASSERT_FALSE(line.empty());
    configure(line);
    ASSERT_EQ(initialize(), VEXIL_OK);
    ASSERT_EQ(VEXILVH_inquire_devices(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    const short dev = deviceNumber("Varnholt WENDA2 ETHERNET");
    ASSERT_GT(dev, 0);
    ASSERT_EQ(VEXIL_select_device(dev), VEXIL_OK);
    captureWhole(0);
    if (HasFatalFailure())
        return;

    switch (c.idle) {
    case Idle::RESTARTED: {
        ASSERT_EQ(simEnd(&m_sim, 10.0), 0);
        const std::string port = line.substr(line.rfind(':') + 1, line.rfind('/') - line.rfind(':') - 1);
        const std::string again = startBox({"--port", port});
        if (again.empty() && simEnd(&m_sim, 5.0) == 3)
            GTEST_SKIP() << "the box's port was taken before its restart";
        ASSERT_EQ(again, line);
        long startMs = 0;
        captureWhole(0, &startMs);
        EXPECT_LT(startMs, c.boundMs);
        break;
    }
    case Idle::ENDED:
        ASSERT_EQ(simEnd(&m_sim, 10.0), 0);
        expectFailedStart(c.start, c.boundMs);
        // Still away at a start whose link is closed already.
        expectFailedStart(c.start, c.boundMs);
        {
            const std::string back = startBox();
            ASSERT_FALSE(back.empty());
            configure(back);
        }
        captureWhole(0);
        break;
    case Idle::STOPPED:
        simSuspend(&m_sim);
        m_suspended = true;
        {
            const auto t0 = Clock::now();
            expectFailedStart(c.start, c.boundMs);
            EXPECT_GE(msSince(t0), REPLY_LIMIT_MS - 1000) << "the reply limit runs at its real value";
        }
        simResume(&m_sim);
        m_suspended = false;
        captureWhole(1);
        break;
    }
    const auto t1 = Clock::now();
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
    EXPECT_LT(msSince(t1), 2000);
}

std::string rowName(const ::testing::TestParamInfo<Case>& info) { return info.param.row.name; }

INSTANTIATE_TEST_SUITE_P(Box, EthFaults, ::testing::ValuesIn(table(kBox, kBoxRows)), rowName);
INSTANTIATE_TEST_SUITE_P(OlderUnit, EthFaults, ::testing::ValuesIn(table(kOlderUnit, kOlderUnitRows)), rowName);
INSTANTIATE_TEST_SUITE_P(Box, EthBetweenCaptures, ::testing::ValuesIn(kBetweenCaptures),
                         [](const ::testing::TestParamInfo<BetweenCaptures>& info) { return info.param.name; });

} // namespace
