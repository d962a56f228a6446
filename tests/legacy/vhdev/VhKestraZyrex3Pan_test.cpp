// The compact panoramic unit's device against the simulated unit on 127.0.0.1: the handshake, a capture
// through the C interface, metadata, parameters, uploads, the autofocus layer and the traffic log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/Vexil.h"
#include "imgt/imageT2.h"
#include "imgt/lut.h"
#include "imgt/utils/utils.h"
#include "core/errcodes.h"
#include "kestra/kestraSim.h"
#include "legacy/vhdev/VhDev.h"
#include "legacy/vhdev/VhKestraZyrex3Pan.h"
#include "legacy/vhdev/VhKestraZyrex3PanTestSeam.h"
#include "support/DataRoot.h"
#include "support/Elapsed.h"
#include "support/LoopbackPeer.h"

namespace {

using vexil::sim::KestraSim;
using U16 = unsigned short;

// Reaches the device's state for the checks.
class Kestra : public vexil::CVhKestraZyrex3Pan {
public:
    using CVhKestraZyrex3Pan::m_burnLetters;
    using CVhKestraZyrex3Pan::m_collimatorType;
    using CVhKestraZyrex3Pan::m_exposureRanges;
    using CVhKestraZyrex3Pan::m_expTimeMs;
    using CVhKestraZyrex3Pan::m_kV;
    using CVhKestraZyrex3Pan::m_kVs;
    using CVhKestraZyrex3Pan::m_magnification;
    using CVhKestraZyrex3Pan::m_progMainName;
    using CVhKestraZyrex3Pan::m_sensitivity;
    using CVhKestraZyrex3Pan::m_sliceJawSide;
    using CVhKestraZyrex3Pan::m_unitProgram;
    using CVhKestraZyrex3Pan::slices_x;
    // Puts the device into its fourth-generation state without a unit. The version and the row
    // count are set before InitializeTables, the same order as in the StreamedColumns constructor,
    // so that the tables are built from them.
    void setZ4()
    {
        m_FPGAVersion = ZYREX4;
        m_unitRawHeight = 3092;
        InitializeTables();
    }
    void setProgram(int p) { m_unitProgram = p; }
};

class KestraTest : public vexil::test::DataRootTest {
protected:
    // The reply limit of 1000 ms is what the timing checks below rest on: a silent unit has to
    // cost at least 900 ms and, where an upper bound is given, less than 2900 ms. Changing it here
    // means changing those bounds too.
    void SetUp() override
    {
        DataRootTest::SetUp();
        vexil::vhdev::KestraTiming t;
        t.replyLimitMs = 1000;
        vexil::vhdev::seam::setKestraTiming(t);
    }
    // The timing, the idle hook and the device library's static state outlive a single test, so
    // each is put back here. The simulator is stopped last and stays reachable during the steps
    // before it.
    void TearDown() override
    {
        DataRootTest::TearDown();
        vexil::vhdev::seam::resetKestraTiming();
        vexil::vhdev::seam::setStreamIdleHook({});
        vexil::CVhDevice::InitStatic();
        s.stop();
    }
    // The simulator has to be started first, since its ports are read afterwards. The timing is
    // read, changed and written back rather than built anew, so a reply limit that a test set
    // before calling this is kept. The configuration file then leads the library to the
    // simulator's command port, which is why selectFirstDevice may only follow this call.
    void startUnit()
    {
        s.start();
        vexil::vhdev::KestraTiming t = vexil::vhdev::kestraTiming();
        t.autofocusPort = s.autofocusPort();
        vexil::vhdev::seam::setKestraTiming(t);
        vexil::test::writeFile(R + "/Config/KestraEthernetConfig.txt", "localhost=127.0.0.1:" + std::to_string(s.port()) + "\n");
    }
    // Polls every 10 ms until the status is final (neither 7 nor 8) or ms pass; the last status, and
    // in longestMs the longest single poll.
    static short pollUntilFinal(int ms, long& longestMs, short* progress = nullptr)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        longestMs = 0;
        short rc = 0;
        // The loop polls before it looks at the clock, so even a limit of 0 ms gives one real
        // status. The caller has to look at the returned status, because running out of time
        // returns 7 or 8 just as a running capture does.
        do {
            short p = 0;
            const auto t0 = std::chrono::steady_clock::now();
            rc = VEXIL_get_device_status(&p);
            longestMs = std::max(longestMs, vexil::test::msSince(t0));
            if (progress)
                *progress = p;
            if (rc != VEXIL_GRAB_NOT_READY && rc != VEXIL_GRAB_BUSY)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < end);
        return rc;
    }
    std::vector<std::string> received() const { return s.received(); }
    static std::vector<std::string> without(const std::vector<std::string>& v, const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const std::string& l : v)
            if (l.rfind(prefix, 0) != 0)
                out.push_back(l);
        return out;
    }

    KestraSim s;
};

// Follows one capture from selection to pixels and checks the exact commands the unit receives at
// each stage. The order of the lists matters: the handshake ends with image_height, and xrayoff
// and sensorcalibration come only after the image port has been asked for.
TEST_F(KestraTest, RawCaptureThroughTheCInterface)
{
    s.setColumns(100);
    s.setMetadata("prog2:1000\nkV10:700\nmA10:80\nexptime:12000\nsensorSn:SN0000012\n");
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    EXPECT_EQ(received(), (std::vector<std::string>{"", "version", "reserve", "image_height"}));

    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    EXPECT_EQ(received(), (std::vector<std::string>{"", "version", "reserve", "image_height", "isready", "port image",
                                                    "ready 1", "autofokus", "xrayoff 1", "sensorcalibration 4"}));
    EXPECT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    // Progress counts columns, not percent; it reads 100 here because the simulator was told to
    // send 100 columns. The stream limit test below reaches 2424.
    short progress = 0;
    EXPECT_EQ(VEXIL_get_device_status(&progress), VEXIL_OK);
    EXPECT_EQ(progress, 100);
    // The first poll after the stream's end fetches the metadata and reports the image stored.
    const std::vector<std::string> all = received();
    const auto md = std::find(all.begin(), all.end(), "metadata");
    ASSERT_NE(md, all.end());
    // At least three entries have to follow, or the range md to md + 3 below would run past the
    // end of the list.
    ASSERT_GE(all.end() - md, 3);
    EXPECT_EQ(std::vector<std::string>(md, md + 3), (std::vector<std::string>{"metadata", "image_stored", "status 5"}));
    EXPECT_EQ(std::count(all.begin(), all.end(), "metadata"), 1);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);

    constexpr int W = 2424, H = 1056;
    // The buffer starts at 1, so the 0 expected further down for a column that never came has to
    // be written by VEXIL_get_image and cannot be left over.
    std::vector<U16> img(static_cast<std::size_t>(W) * H, 1);
    ASSERT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(img.data()), 16, 1, 0, 0, W, H), VEXIL_OK);
    int wrong = 0;
    // The image is filled from the right edge and from the bottom. Column k = 0 lands in x = 2423,
    // and its sample 0 in row 1055, where i = 1055 gives H - 1 - i = 0.
    for (int k = 0; k < 100; ++k)
        for (int i = 0; i < H; ++i)
            wrong += img[static_cast<std::size_t>(i) * W + (W - 1 - k)] != KestraSim::sample(k, H - 1 - i);
    EXPECT_EQ(wrong, 0) << "column k from the right edge, its first sample in the bottom row";
    // Columns 0 to 99 fill x = 2423 down to 2324, so W - 101 = 2323 is the first column that was
    // not sent.
    EXPECT_EQ(img[static_cast<std::size_t>(H / 2) * W + (W - 101)], 0);
}

TEST_F(KestraTest, HandshakeResults)
{
    // Each case replaces one handshake reply and names the result of the whole connect. A reply
    // ends in "ok." or "error.", but the ending alone does not decide: "failed: held by PC2ok."
    // still means the unit is taken. A failed version command is only logged, and the connect goes
    // on to VEXIL_OK.
    struct Case {
        const char* cmd;
        std::string reply;
        short rc;
        const char* log;
    } const cases[] = {
        {"image_height", "0ok.", VEXIL_XRAY_BUSY, "assuming it is still booting"},
        // A height sizes five image buffers: more rows than a column holds are refused before any is made.
        {"image_height", "20000ok.", VEXIL_DEV_NOT_PRESENT, "invalid image height: 20000, at most 10008 rows"},
        {"image_height", "10009ok.", VEXIL_DEV_NOT_PRESENT, "invalid image height: 10009, at most 10008 rows"},
        {"image_height", "40000ok.", VEXIL_DEV_NOT_PRESENT, "invalid image height: 40000, at most 10008 rows"},
        {"image_height", "10008ok.", VEXIL_OK, "socket:"},
        {"reserve", "failed: held by PC2ok.", VEXIL_XRAY_BUSY, "Kestra not free to use"},
        {"reserve", "failed: held error.", VEXIL_XRAY_BUSY, "Kestra not free to use"},
        {"version", "bad error.", VEXIL_OK, "version command failed"},
    };
    ASSERT_EQ(initialize(), VEXIL_OK);
    startUnit();
    for (const Case& c : cases) {
        // An "error." reply is tried once more.
        s.push(c.cmd, KestraSim::Reply::text(c.reply, false));
        // The device repeats a command answered with "error.", so the bad reply is queued twice;
        // with one, the repeat would get the simulator's normal answer and the case would test
        // nothing.
        if (c.reply.find("error.") != std::string::npos)
            s.push(c.cmd, KestraSim::Reply::text(c.reply, false));
        // A fresh device for each case keeps the sizes, generation and link of the previous case
        // out of this one.
        Kestra d;
        d.setUrl("127.0.0.1:" + std::to_string(s.port()));
        EXPECT_EQ(d.ConnectToKestra(0, 0), c.rc) << c.cmd << " " << c.reply;
        EXPECT_NE(logText().find(c.log), std::string::npos) << c.log;
    }
}

// A refused height must leave no trace in the device. The sizes reported afterwards are still 2424
// by 1032 and not derived from 20000, and VEXIL_inquire_image itself still answers VEXIL_OK.
TEST_F(KestraTest, ImpossibleHeightFailsSelectionAndGrabStartAndKeepsTheSizes)
{
    s.setImageHeight(20000);
    startUnit();
    EXPECT_EQ(selectFirstDevice(), VEXIL_DEV_NOT_PRESENT);
    EXPECT_EQ(VEXIL_init_grabbing(0), VEXIL_DEV_NOT_PRESENT) << "the grab start selects again and is refused again";
    short w = 0, h = 0, xr = 0, yr = 0, bpp = 0, sixth = 0;
    EXPECT_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, &yr, &bpp, &sixth), VEXIL_OK);
    EXPECT_EQ(w, 2424);
    EXPECT_EQ(h, 1032);
    EXPECT_EQ(s.count("isready"), 0) << "no grab began";
}

// The reply to image_height alone decides the generation: 1556 rows turn the device into a
// fourth-generation one during the connect, name included. No grab has to run first.
TEST_F(KestraTest, FourthGenerationHeightSwitchesTablesBeforeTheFirstGrab)
{
    s.setImageHeight(1556);
    startUnit();
    ASSERT_EQ(initialize(), VEXIL_OK);
    Kestra d;
    d.setUrl("127.0.0.1:" + std::to_string(s.port()));
    ASSERT_EQ(d.ConnectToKestra(0, 0), VEXIL_OK);
    EXPECT_TRUE(d.isZ4());
    EXPECT_EQ(d.unitRawHeight(), 1556);
    EXPECT_STREQ(d.name(), "Varnholt Kestra ZYREX4 PAN");
}

// Three ways to fail give three codes, so a caller can tell a refused connection, an unresolved
// host and an address without a port apart. After the refusal the command socket is back at -1,
// which the other tests also read as no link.
TEST_F(KestraTest, ConnectFailures)
{
    ASSERT_EQ(initialize(), VEXIL_OK);
    Kestra d;
    d.setUrl("127.0.0.1:" + std::to_string(vexil::test::LoopbackPeer::refusingPort()));
    EXPECT_EQ(d.ConnectToKestra(0, 0), VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION);
    EXPECT_EQ(d.cmdSocket(), -1);
    d.setUrl(":5000"); // an empty host name resolves nowhere, without asking a name server
    EXPECT_EQ(d.ConnectToKestra(0, 0), VEXIL_UNABLE_TO_RESOLVE_HOST_NAME);
    d.setUrl("no port");
    EXPECT_EQ(d.ConnectToKestra(0, 0), VEXIL_DEV_NOT_PRESENT);
}

TEST_F(KestraTest, RepliesJoinedFailedAndBounded)
{
    ASSERT_EQ(initialize(), VEXIL_OK);
    startUnit();
    Kestra d;
    d.setUrl("127.0.0.1:" + std::to_string(s.port()));
    ASSERT_EQ(d.ConnectToKestra(0, 0), VEXIL_OK);
    int v = -1;
    // The seven bytes "5006ok." are cut after 2 and after 5, so they come as "50", "06o" and "k."
    // with pauses between them. The ending itself is split, so the reader has to join the pieces
    // before it looks for "ok.".
    KestraSim::Reply chunks = KestraSim::Reply::text("5006ok.", false);
    chunks.parts = {2, 3};
    chunks.gapMs = 30;
    s.push("isready", chunks);
    EXPECT_TRUE(d.sendIntRespCmd("isready\r\n", &v));
    EXPECT_EQ(v, 5006);
    // An "error." reply is tried once more; the link stays.
    s.push("isready", KestraSim::Reply::text("no error.", false));
    s.push("isready", KestraSim::Reply::text("no error.", false));
    v = -1;
    EXPECT_FALSE(d.sendIntRespCmd("isready\r\n", &v));
    // A failed command leaves the caller's value alone: the -1 set before the call is still there.
    EXPECT_EQ(v, -1);
    // One isready for the chunked reply and two for the failing one, the first try and its repeat,
    // make three.
    EXPECT_EQ(s.count("isready"), 3);
    EXPECT_GE(d.cmdSocket(), 0);
    // Silence: the one attempt ends at the reply limit and closes the link, so that nothing more waits
    // on it; a late reply could never be told from the next one's.
    s.push("isready", KestraSim::Reply::silence());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(d.sendIntRespCmd("isready\r\n", &v));
    // The limit is 1000 ms; the lower bound leaves 100 ms for clock differences and the upper one
    // leaves room for a busy machine. That nothing was resent is shown by the count of 4 below and
    // not by the time.
    const long took = vexil::test::msSince(t0);
    EXPECT_GE(took, 900) << "the reply limit is waited out";
    EXPECT_LT(took, 2900);
    EXPECT_EQ(d.cmdSocket(), -1);
    EXPECT_NE(logText().find("Kestra command link closed: no reply within the reply limit."), std::string::npos);
    // With the link closed a command has to fail at once; waiting for the reply limit again would
    // take about 1000 ms and break the 500 ms bound.
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_FALSE(d.sendIntRespCmd("isready\r\n", &v));
    EXPECT_LT(vexil::test::msSince(t1), 500);
    // The simulator counts commands in its own time, so the test waits up to a second for the
    // fourth to show before it checks that there is no fifth.
    for (int i = 0; i < 100 && s.count("isready") < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s.count("isready"), 4) << "neither resent nor sent on the closed link";
    // A reply longer than the buffer breaks the protocol: the link closes as well.
    ASSERT_EQ(d.ConnectToKestra(0, 0), VEXIL_OK);
    // The payload is 300 characters plus "ok.", 303 bytes in all, for a caller's buffer of 64.
    s.push("version", KestraSim::Reply::text(std::string(300, 'v') + "ok.", false));
    char buf[64];
    EXPECT_FALSE(d.sendSingleStringRespCmd("version\r\n", buf, sizeof buf));
    EXPECT_EQ(d.cmdSocket(), -1);
}

TEST_F(KestraTest, RepeatedCommandIsLoggedOnlyUpToTheLimit)
{
    ASSERT_EQ(initialize(), VEXIL_OK);
    startUnit();
    Kestra d;
    d.setUrl("127.0.0.1:" + std::to_string(s.port()));
    ASSERT_EQ(d.ConnectToKestra(0, 0), VEXIL_OK);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(d.sendPlainCommand("image_stored\r\n"));
    // A different command is what ends the run of equal ones and makes the log tell how many were
    // left out: ten sent, three printed, seven summed up.
    ASSERT_TRUE(d.sendPlainCommand("exit\r\n"));
    const std::string log = logText();
    std::size_t n = 0;
    // The search resumes one character after each hit and so counts every printed send. The
    // summary line has other words in front of the command and is not counted.
    for (std::size_t at = log.find("Send plainC: \"image_stored"); at != std::string::npos;
         at = log.find("Send plainC: \"image_stored", at + 1))
        ++n;
    EXPECT_EQ(n, 3u);
    EXPECT_NE(log.find("(did not print the last 7 issue of: \"image_stored"), std::string::npos);
}

// Checks how metadata text becomes device values. Several keys are changed on the way in: kV10 is
// in tenths, so 700 gives 70.0, Magnification 1.25 is kept as 125 percent, and Collimator_type 2
// is stored as 3. A sensitivity of 0 becomes -1.
TEST_F(KestraTest, MetadataValues)
{
    ASSERT_EQ(initialize(), VEXIL_OK);
    Kestra d;
    std::string text = "kV10:700\nkV10_2:650\nMagnification:1.25\nprogmainname:00410042\nCollimator_type:2\n"
                       "sensitivity:0\nprog2:5100\njawSide:3\nSliceEnd_3:900\nExpBegin_3:100\nSegBegin_5:7\n";
    d.parseMetadata(text.data());
    EXPECT_DOUBLE_EQ(d.m_kV, 70.0);
    // kV10 fills all four entries, and kV10_2 replaces only the second one, as the key's number
    // counts from 1.
    EXPECT_DOUBLE_EQ(d.m_kVs[0], 70.0);
    EXPECT_DOUBLE_EQ(d.m_kVs[1], 65.0);
    EXPECT_DOUBLE_EQ(d.m_kVs[2], 70.0);
    EXPECT_DOUBLE_EQ(d.m_kVs[3], 70.0);
    EXPECT_EQ(d.slices_x, std::vector<int32_t>{1});
    EXPECT_EQ(d.m_magnification, 125);
    // The name comes as groups of four hexadecimal digits, one for each character: 0041 is A and
    // 0042 is B.
    EXPECT_EQ(d.m_progMainName, L"AB");
    EXPECT_EQ(d.m_collimatorType, 3);
    EXPECT_DOUBLE_EQ(d.m_sensitivity, -1);
    // The same jawSide:3 is spread differently by program: with prog2:5100 the four entries are 1,
    // 1, 2, 2, while prog2:5000 further down gives 3 in each.
    EXPECT_EQ(std::vector<int>(d.m_sliceJawSide, d.m_sliceJawSide + 4), (std::vector<int>{1, 1, 2, 2}));
    // Key number 3 is index 2, so the list has grown to three entries, and SliceEnd_3 and
    // ExpBegin_3 fill the two ends of the same one. SegBegin_5 is refused and must not make the
    // list longer.
    ASSERT_EQ(d.m_exposureRanges.size(), 3u);
    EXPECT_EQ(d.m_exposureRanges[2].begin, 100);
    EXPECT_EQ(d.m_exposureRanges[2].end, 900);
    const std::string log = logText();
    const std::size_t bad = log.find("Invalid index: 5.");
    ASSERT_NE(bad, std::string::npos);
    // Searching from the first hit onwards also checks the order: the bad index is logged before
    // its key is reported as unknown.
    EXPECT_NE(log.find("Unknown data: SegBegin_5", bad), std::string::npos);

    std::string zero = "Magnification:0\nprog2:5000\njawSide:3\n";
    // The same device parses a second text, so this also checks that a magnification of 0 replaces
    // the earlier 125 by -1, the value for none given.
    d.parseMetadata(zero.data());
    EXPECT_EQ(d.m_magnification, -1);
    EXPECT_EQ(std::vector<int>(d.m_sliceJawSide, d.m_sliceJawSide + 4), (std::vector<int>{3, 3, 3, 3}));
    // Percentages beyond 16 bits are none given, not a wrapped value.
    const struct {
        const char* text;
        int magnification;
    } cases[] = {{"Magnification:300\n", 30000}, {"Magnification:-300\n", -30000}, {"Magnification:400\n", -1},
                 {"Magnification:1e10\n", -1}, {"Magnification:-7.7e23\n", -1}};
    for (const auto& c : cases) {
        std::string text = c.text;
        d.parseMetadata(text.data());
        EXPECT_EQ(d.m_magnification, c.magnification) << c.text;
    }
}

TEST_F(KestraTest, MetadataWithCrLfLeavesLaterKeysUnknownAndNumbersIgnoreTheLocale)
{
    ASSERT_EQ(initialize(), VEXIL_OK);
    Kestra d;
    // The carriage return already ends a value, and the line feed after it stays at the front of
    // the next key. Only exptime, with nothing in front of it, is recognised; prog2 arrives with a
    // line feed before it and leaves m_unitProgram at 0.
    std::string text = "exptime:12000\r\nprog2:1000\r\nkV10:abc\n";
    d.parseMetadata(text.data());
    EXPECT_EQ(d.m_expTimeMs, 12000);
    EXPECT_EQ(d.m_unitProgram, 0) << "\"\\nprog2\" is no key";
    EXPECT_NE(logText().find("Unknown data: \nprog2"), std::string::npos);
    EXPECT_DOUBLE_EQ(d.m_kV, 0.0) << "a number that does not parse reads as 0";
}

// Goes through the numbered parameters without a unit, as the values come from the tables, from
// parsed metadata or from a fixed text. Each refusal has its own code: a value out of range, a
// number that cannot be set, a failed operation and an unknown operation.
TEST_F(KestraTest, Parameters)
{
    ASSERT_EQ(initialize(), VEXIL_OK);
    Kestra d;
    d.setZ4();
    ASSERT_EQ(d.getSetParams(3, std::vector<short>(30, 3).data()), VEXIL_OK);
    double v = 0;
    ASSERT_EQ(d.getD(108, &v), VEXIL_OK);
    EXPECT_EQ(v, 2.0) << "3092 rows: binning 1, reported plus one";
    ASSERT_EQ(d.setD(108, 3), VEXIL_OK);
    // The array's size is passed in bytes, and the number of records filled comes back in count,
    // so count is checked before rec[0] is read.
    VexilParam rec[4] = {};
    long count = 0;
    ASSERT_EQ(d.getParams(108, rec, nullptr, sizeof rec, 0, &count), VEXIL_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(rec[0].value, 1.0);
    EXPECT_EQ(d.setD(108, 5), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(d.setD(9999, 1), VEXIL_CANNOT_SET_PARAMETER);

    std::string md = "prog2:1000\nexptime:12000\n";
    d.parseMetadata(md.data());
    ASSERT_EQ(d.getD(102, &v), VEXIL_OK);
    // The metadata gives exptime in thousandths: 12000 is reported as 12.0.
    EXPECT_DOUBLE_EQ(v, 12.0);

    std::vector<short> t(30, 0);
    // The same operation took an array filled with 3 above, so it is the contents that fail here;
    // the next line fails because operation 9 is not known.
    t[1] = 7;
    EXPECT_EQ(d.getSetParams(3, t.data()), VEXIL_OPERATION_FAILED);
    EXPECT_EQ(d.getSetParams(9, t.data()), VEXIL_BAD_PARAM_OPERATION);

    wchar_t text[16];
    // The size counts two bytes for each character: six letters and the terminator need 14, so 14
    // succeeds and 13 is one byte short.
    EXPECT_EQ(d.getS(110, text, 14), VEXIL_OK);
    EXPECT_EQ(std::wstring(text), L"Kestra");
    EXPECT_EQ(d.getS(110, text, 13), VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
    EXPECT_EQ(d.getS(4711, text, 16), VEXIL_VALUE_NOT_AVAILABLE);
}

TEST_F(KestraTest, ImageReadOutChecksItsArgumentsAndBlankPreviewIsZero)
{
    ASSERT_EQ(initialize(), VEXIL_OK);
    Kestra d;
    // This device has no image yet. The bad offset, width and height are still what gets reported,
    // so the arguments are checked before the image is looked for.
    unsigned char buf[64];
    EXPECT_EQ(d.getImage(buf, 8, 1, 0, -1, 4, 4), VEXIL_BAD_PARAM_VALUE);
    EXPECT_EQ(d.getImage(buf, 8, 1, 0, 0, 0, 4), VEXIL_BAD_PARAM_VALUE);
    EXPECT_EQ(d.getImage(buf, 8, 1, 0, 0, 4, 0), VEXIL_BAD_PARAM_VALUE);

    imgt::ImageT2<U16> zero(40, 30, imgt::InitValue<U16>(0, true));
    // A source of 40 by 30 read at step 4 gives 10 columns and 8 rows, since 30 / 4 is rounded up.
    // All 80 pixels start at 7, so counting 80 zeros proves that a blank source clears the whole
    // read-out.
    imgt::ImageT2<unsigned char> out(10, 8, imgt::InitValue<unsigned char>(7, true));
    EXPECT_EQ(vexil::getPreview_Z4(zero, out, false, 8, 4, false), 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), 80);
    const std::string log = logText();
    const std::size_t at = log.find("Image has no non-null roi. Using full image instead.");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(log.find("Blank preview image part.", at), std::string::npos);
}

// The read-out written plainly: every pixel counted in bins up to the largest value (over the
// non-null area when the largest is below 19), the window at 1 % from below and 5 % from above of the
// pixels above the 20 noise bins, the gamma table, then every step-th pixel of every step-th row.
void plainPreview(const imgt::ImageT2<U16>& src, imgt::ImageT2<unsigned char>& dst, bool halfGamma, int step)
{
    // Fills hist with one bin for each value from 0 to the largest one found. The image is scanned
    // twice because the size has to be known before counting, and hist.size() - 1 afterwards gives
    // the largest value back.
    auto count = [](const imgt::ImageT2<U16>& img, std::vector<long long>& hist) {
        int max = 0;
        for (int y = 0; y < img.h(); ++y)
            for (int x = 0; x < img.w(); ++x)
                max = std::max<int>(max, img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)));
        hist.assign(static_cast<std::size_t>(max) + 1, 0);
        for (int y = 0; y < img.h(); ++y)
            for (int x = 0; x < img.w(); ++x)
                ++hist[img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y))];
    };
    std::vector<long long> hist;
    count(src, hist);
    // 19 bins mean a largest value of 18. An empty area keeps the count of the full image, since
    // there would be nothing to count in the area.
    if (hist.size() <= 19) {
        const imgt::Rect roi = imgt::utils::findNonNullArea(src, U16(0), 10);
        if (roi.area() > 0)
            count(imgt::ImageT2<U16>(src, roi), hist);
    }
    // Taken only now because the count above may have been replaced by that of the smaller area.
    const int max = static_cast<int>(hist.size()) - 1;
    long long total = 0;
    for (int i = 20; i <= max; ++i)
        total += hist[static_cast<std::size_t>(i)];
    // The window starts as the full range and stays so when no pixel lies above the noise bins.
    // For the dim image, whose largest value is at most 17, the sum over bins 20 and up is 0 and
    // the window is 0 to that largest value.
    int lo = 0, hi = max;
    if (total > 0) {
        int l = 20, h = max;
        // Moves up while the running sum is within 1 %. With 1000 pixels the limit is 10: bins
        // holding 4, 6 and 1 give sums of 4, 10 and 11, so l stops at the third, the first bin
        // that goes beyond the limit.
        for (long long acc = 0; l <= max && (acc += hist[static_cast<std::size_t>(l)]) <= static_cast<long long>(total * 0.01);)
            ++l;
        // The same from the top with 5 %, so 50 of 1000 pixels may lie above the window before h
        // stops.
        for (long long acc = 0; h >= 20 && (acc += hist[static_cast<std::size_t>(h)]) <= static_cast<long long>(total * 0.05);)
            --h;
        // When the counted pixels sit in a single bin, both searches stop there and h is not above
        // l. The full range is kept then, as a window without width could not be turned into a
        // table.
        if (h > l) {
            lo = l;
            hi = h;
        }
    }
    // This holds only for an image whose largest value is 0, because a narrowed window has hi
    // above lo. The early return also keeps assignGamma from getting an empty range.
    if (lo == hi) {
        dst.fill(0);
        return;
    }
    imgt::LutT<unsigned char> lut;
    // The table has 65536 entries, one for each 16-bit value, so the lookup below needs no range
    // check, not even for 65535.
    lut.assignGamma(static_cast<unsigned>(lo), static_cast<unsigned>(hi), 0, 255, halfGamma ? 0.5 : 1.0, 65536);
    // Testing x * step against the width rounds the number of columns up: a width of 203 at step 4
    // reads x = 0 to 200, which is 51 columns. Anything in dst beyond that is left as it was.
    for (int y = 0; y * step < src.h(); ++y)
        for (int x = 0; x * step < src.w(); ++x)
            dst.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                lut[src.at(static_cast<unsigned long>(x * step), static_cast<unsigned long>(y * step))];
}

// Compares the library's read-out pixel by pixel with the plain one above. Any change to the bins,
// the window or the gamma in one of the two has to be made in the other as well.
TEST(KestraPreview, ReadOutIsThePlainHistogramWindowAndTable)
{
    // The fixed seed gives the same images in every run, so a failure can be repeated.
    std::mt19937 rng(99);
    // A 12-bit image with noise-level pixels, a view inside a wider block, the top 16-bit value, and a
    // dark image whose only light lies in one corner (its largest value below 19).
    imgt::ImageT2<U16> noisy(203, 61);
    // About one pixel in eight is below 20 and falls into the bins left out of the window; the
    // others spread over 0 to 4095.
    for (U16& v : noisy)
        v = static_cast<U16>(rng() % 8 == 0 ? rng() % 20 : rng() % 4096);
    imgt::ImageT2<U16> block(260, 90);
    for (U16& v : block)
        v = static_cast<U16>(1000 + rng() % 3000);
    const imgt::ImageT2<U16> view(block, imgt::Rect(17, 5, 201, 77));
    imgt::ImageT2<U16> top(64, 40);
    for (U16& v : top)
        v = static_cast<U16>(60000 + rng() % 5536);
    // The random values may happen to miss 65535, so one pixel is set to it to make the last table
    // entry count.
    top.at(3, 3) = 65535;
    imgt::ImageT2<U16> dim(120, 50, imgt::InitValue<U16>(0, true));
    // The light area is 30 by 20 pixels with values from 1 to 17. That keeps the largest value
    // below 19 and leads the read-out to the smaller area.
    for (int y = 30; y < 50; ++y)
        for (int x = 90; x < 120; ++x)
            dim.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<U16>(1 + rng() % 17);
    const struct {
        const char* name;
        const imgt::ImageT2<U16>& src;
        int step;
        bool halfGamma;
    } cases[] = {{"noisy", noisy, 4, false}, {"noisy step 1", noisy, 1, true}, {"view", view, 3, true},
                 {"top value", top, 2, false}, {"dim", dim, 4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One row and column more than the read-out fills: those keep their pixels.
        const unsigned long w = static_cast<unsigned long>((c.src.w() + c.step - 1) / c.step + 1);
        const unsigned long h = static_cast<unsigned long>((c.src.h() + c.step - 1) / c.step + 1);
        imgt::ImageT2<unsigned char> ours(w, h, imgt::InitValue<unsigned char>(7, true));
        imgt::ImageT2<unsigned char> want(w, h, imgt::InitValue<unsigned char>(7, true));
        ASSERT_EQ(vexil::getPreview_Z4(c.src, ours, c.halfGamma, 8, c.step, false), 1);
        plainPreview(c.src, want, c.halfGamma, c.step);
        EXPECT_TRUE(std::equal(ours.begin(), ours.end(), want.begin()));
        // Two pictures that are both black or both untouched would also be equal; at least one
        // pixel has to be neither 0 nor the initial 7.
        EXPECT_GT(std::count_if(ours.begin(), ours.end(), [](unsigned char v) { return v != 0 && v != 7; }), 0);
    }
}

TEST_F(KestraTest, CalibrationFileUpload)
{
    ASSERT_EQ(initialize(), VEXIL_OK);
    startUnit();
    Kestra d;
    d.setUrl("127.0.0.1:" + std::to_string(s.port()));
    ASSERT_EQ(d.ConnectToKestra(0, 0), VEXIL_OK);
    // 100000 bytes with a pattern that repeats every 251. As 251 is prime, the pattern does not
    // line up with blocks of a power of two, so a lost or repeated block shows. The content also
    // has zero bytes, which an upload treating it as text would stop at.
    std::string content(100000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 31 % 251);
    vexil::test::writeFile(file("cal.bin"), content);
    const std::string narrow = file("cal.bin");
    // Widening the path byte by byte is right only for plain ASCII, so the test's data folder must
    // not have other characters in its name.
    const std::wstring path(narrow.begin(), narrow.end());
    EXPECT_EQ(d.setS(50018, path.c_str(), static_cast<int>(path.size())), VEXIL_OK);
    // The simulator takes the upload on its own side, and setS may return before it is counted
    // there; the wait is at most 2 s.
    for (int i = 0; i < 200 && s.uploads() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s.upload(), content);
    EXPECT_EQ(s.count("port"), 1);

    const std::wstring missing = L"/nonexistent/cal.bin";
    // The length 20 is the number of characters in the path without the terminator. The missing
    // file gives VEXIL_CALIB_FAILURE, while the same text under 50019 fails because that number
    // cannot be set.
    EXPECT_EQ(d.setS(50018, missing.c_str(), 20), VEXIL_CALIB_FAILURE);
    EXPECT_NE(logText().find("Cannot open calibration file: /nonexistent/cal.bin"), std::string::npos);
    EXPECT_EQ(d.setS(50019, missing.c_str(), 20), VEXIL_CANNOT_SET_PARAMETER);
}

TEST_F(KestraTest, UploadsAfterACaptureUseTheLinkThatIsOpen)
{
    // A normal image keeps the unit's link for the next grab, so 50018 uploads on it. Any other grab
    // ends the link with the capture: 50018 (which never selects) then has no link, 50015 selects first.
    s.setColumns(10);
    s.setMetadata("prog2:1000\n");
    startUnit();
    vexil::test::writeFile(file("cal.bin"), "calibration");
    const std::string narrow = file("cal.bin");
    const std::wstring path(narrow.begin(), narrow.end());
    const int len = static_cast<int>(path.size());
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    const struct {
        short grab;
        short upload50018;
    } cases[] = {{1, VEXIL_OK}, {0, VEXIL_DEV_NOT_PRESENT}, {2, VEXIL_DEV_NOT_PRESENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grab);
        ASSERT_EQ(VEXIL_init_grabbing(c.grab), VEXIL_OK);
        ASSERT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
        ASSERT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
        // The simulator's count runs on over all cases, so each case compares with its own start.
        const int uploads = s.uploads();
        // 50018 has to be tried before 50015: the latter selects when there is no link, and 50018
        // would then find one open in every case.
        EXPECT_EQ(VEXIL_set_Sparam(50018, path.c_str(), len), c.upload50018);
        EXPECT_EQ(VEXIL_set_Sparam(50015, path.c_str(), len), VEXIL_OK);
        // Where 50018 went through, two uploads are expected, otherwise only the one of 50015. The
        // wait lets the simulator finish receiving before its last content is compared.
        for (int i = 0; i < 200 && s.uploads() < uploads + (c.upload50018 == VEXIL_OK ? 2 : 1); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(s.uploads(), uploads + (c.upload50018 == VEXIL_OK ? 2 : 1));
        EXPECT_EQ(s.upload(), "calibration");
    }
}

TEST_F(KestraTest, AutofocusLayerIsSentAfterANormalGrab)
{
    s.setColumns(60);
    // The reply 1 to autofokus is what makes the device send a layer after the grab. With the
    // reply changed, finishing the first grab gives VEXIL_IMAGE_UNFINISHED although the status was
    // already VEXIL_OK, so a caller has to look at both results.
    s.set("autofokus", KestraSim::Reply::text("1ok.", false));
    s.setMetadata("prog2:1000\n");
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    EXPECT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_IMAGE_UNFINISHED);
    // The layer goes to the separate port that startUnit entered in the timing, so it may come in
    // after VEXIL_finish_grabbing has returned; the wait is at most 2 s.
    for (int i = 0; i < 200 && s.layer().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s.layer().size(), 2u);
    EXPECT_EQ(s.count("calibration_lines_wait"), 1);

    // Only this reply differs from the first grab, so it is the answer to calibration_lines_wait
    // that turns the finish into VEXIL_OK.
    s.set("calibration_lines_wait", KestraSim::Reply::text("1ok.", false));
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    EXPECT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    EXPECT_NE(logText().find("zyrex initialize failed"), std::string::npos);
}

TEST_F(KestraTest, UnselectEndsTheGoodbyeAtItsBudget)
{
    // The unit takes "unlock" and never answers: the goodbye is cut at its budget and the link closed
    // without "exit", whatever the reply limit.
    vexil::vhdev::KestraTiming t = vexil::vhdev::kestraTiming();
    // Set before startUnit, which keeps it. 20 s is ten times the bound checked below, so an exit
    // that waited for the reply limit cannot pass.
    t.replyLimitMs = 20000;
    vexil::vhdev::seam::setKestraTiming(t);
    s.setColumns(0);
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    // The silence is set only after the grab has begun, so selection and start get their normal
    // answers and just the goodbye hangs.
    s.set("unlock", KestraSim::Reply::silence());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
    EXPECT_LT(vexil::test::msSince(t0), 2000);
    EXPECT_EQ(s.count("unlock"), 1);
    EXPECT_EQ(s.count("exit"), 0);
    EXPECT_NE(logText().find("Kestra command link closed: the wait for a reply was cut."), std::string::npos);
}

} // namespace

namespace {

TEST_F(KestraTest, StreamEndsAreTold)
{
    // A close inside a column leaves a partial image: never reported finished.
    s.setColumns(10);
    // 100 bytes after ten whole columns are less than one column, so the connection ends with a
    // partial one in hand.
    s.setTrailingBytes(100);
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    EXPECT_EQ(waitStatus(VEXIL_CONNECTION_TO_SENSOR_IS_BAD), VEXIL_CONNECTION_TO_SENSOR_IS_BAD);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_CONNECTION_TO_SENSOR_IS_BAD);

    // Third generation at binning 4: no more than 9696 / 4 columns are taken.
    s.setTrailingBytes(0);
    s.setColumns(2424 + 5);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    EXPECT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    short progress = 0;
    VEXIL_get_device_status(&progress);
    // 2429 columns were sent and 2424 taken. The five too many are dropped and logged, and the
    // capture still counts as complete.
    EXPECT_EQ(progress, 2424);
    EXPECT_NE(logText().find("Too many columns"), std::string::npos);
}

TEST_F(KestraTest, FailedStatusCommandWithoutDataGivesNotPresent)
{
    // The capture is still running (no column yet) when the status command fails.
    s.setColumns(0);
    // Without columns and with the stream held open, the image connection gives neither data nor
    // an end, so the failing status command is the only sign of trouble.
    s.setHoldStream(true);
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    // Set after the grab has started, so it hits only the polls that follow.
    s.set("status", KestraSim::Reply::text("busy error.", false));
    long longest = 0;
    EXPECT_EQ(pollUntilFinal(5000, longest), VEXIL_DEV_NOT_PRESENT);
    EXPECT_LT(longest, 1000);
    EXPECT_NE(logText().find("Unable to Communicate with Kestra, status command failed"), std::string::npos);
}

// The column stream driven directly: columns arriving in uneven chunks, whole blocks and parts of one,
// land in the raw image and the display image exactly as columns placed one at a time would.
class StreamedColumns : public vexil::CVhKestraZyrex3Pan {
public:
    using CVhKestraZyrex3Pan::m_pImage;
    using CVhKestraZyrex3Pan::m_pRawImage;
    using CVhKestraZyrex3Pan::m_raw_height;
    using CVhKestraZyrex3Pan::m_raw_width;
    using CVhKestraZyrex3Pan::m_unitRawHeight;
    // Brings a device to the point where it can take columns, without any unit. The generation and
    // the row count come first, as InitializeTables and modeFromRawHeight depend on them, and the
    // images are made only after that. A caller has to check that both image pointers are set
    // before using them.
    StreamedColumns(bool z4, int calibrationOn)
    {
        if (z4) {
            m_FPGAVersion = ZYREX4;
            m_unitRawHeight = 3092;
        }
        InitializeTables();
        modeFromRawHeight();
        // Allocates the images; the commands after it fail without a unit.
        ThreadInitGrabbing(1);
        // Set after ThreadInitGrabbing, so the value the test asks for is the one in force when
        // the columns arrive.
        m_bCalibrationOn = calibrationOn;
    }
    // Receives from 127.0.0.1:port until the stream ends; the last status.
    short receive(int port, std::atomic<short>& progress)
    {
        // Returns -1 when no connection is made, which none of the callers' expected results
        // match. A socket that was opened but not connected is closed here, because the device has
        // not taken it over yet.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        // From here on the device owns the descriptor and may close it itself at the stream's end.
        // That is why it is closed below only if m_dataSocket still holds one.
        m_dataSocket = fd;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        short rc = VEXIL_GRAB_NOT_READY;
        // Polls without a pause until the stream ends well or badly; the 20 s limit keeps a stuck
        // stream from hanging the test. The progress is atomic because the sending side reads it
        // from another thread while this loop writes it.
        while ((rc = ThreadGetDeviceStatus(&progress)) != VEXIL_OK && rc != VEXIL_CONNECTION_TO_SENSOR_IS_BAD &&
               std::chrono::steady_clock::now() < end) {
        }
        if (m_dataSocket.load() >= 0)
            closeDataSocket();
        return rc;
    }
};

// Gives each position its own look, cut to 16 bits: k = 1 and i = 1 give 7919 + 104729 + 1 =
// 112649, stored as 47113. Neighbouring columns differ by 7919 + i before the cut, so the
// difference changes from row to row and a column put in the wrong place does not match.
U16 streamedSample(int k, int i) { return static_cast<U16>(k * 7919 + i * 104729 + k * i); }

TEST_F(KestraTest, StreamedColumnsLandAsColumnsPlacedOneAtATime)
{
    struct Case {
        bool z4;
        int calibrationOn;
        int shift; // of the display image
    };
    // The display image is a plain copy of the raw one except for the third generation with
    // calibration on, where each value is shifted right by 4 bits, so 0x1234 shows as 0x0123.
    for (const Case c : {Case{true, 0, 0}, Case{false, 1, 4}, Case{false, 0, 0}}) {
        SCOPED_TRACE(c.z4 ? "fourth generation" : c.calibrationOn ? "third, calibrated" : "third, raw");
        StreamedColumns d(c.z4, c.calibrationOn);
        ASSERT_TRUE(d.m_pRawImage && d.m_pImage);
        // A streamed column always has H samples, but only as many as the image has rows are
        // stored; the rest still count as bytes of the column.
        const int H = d.m_unitRawHeight, W = d.m_raw_width, rows = std::min(H, d.m_raw_height);
        const std::size_t size = static_cast<std::size_t>(W) * static_cast<std::size_t>(d.m_raw_height);
        // Two whole blocks, then part of one that is not a whole number of 8-column groups.
        const int N = 2 * vexil::CVhKestraZyrex3Pan::BLOCK_COLUMNS + 37;
        ASSERT_LE(N, W);
        // The two images get different patterns, so a pixel written outside the streamed columns,
        // or into the wrong image, shows in the comparison.
        std::fill(d.m_pRawImage, d.m_pRawImage + size, U16{0x5a5a});
        std::fill(d.m_pImage, d.m_pImage + size, U16{0xa5a5});
        // The expected images are copied after the fill, so they carry the same patterns wherever
        // no column lands.
        std::vector<U16> raw(d.m_pRawImage, d.m_pRawImage + size), view(d.m_pImage, d.m_pImage + size);
        std::string payload;
        for (int k = 0; k < N; ++k)
            for (int i = 0; i < H; ++i) {
                const U16 v = streamedSample(k, i);
                // Samples travel with the low byte first: 0x1234 is sent as 34 and then 12.
                payload += static_cast<char>(v & 0xff);
                payload += static_cast<char>(v >> 8);
                if (i < rows) {
                    raw[static_cast<std::size_t>(H - 1 - i) * W + (W - 1 - k)] = v;
                    view[static_cast<std::size_t>(H - 1 - i) * W + (W - 1 - k)] = static_cast<U16>(v >> c.shift);
                }
            }

        // Each chunk is taken in before the next is sent, so the columns are placed in uneven groups.
        const std::size_t colBytes = static_cast<std::size_t>(H) * 2;
        std::atomic<short> progress{0};
        vexil::test::LoopbackPeer peer;
        peer.call([&](int fd) {
            // The sizes cut the stream at awkward places: one byte alone, then the rest of the
            // first column, then three columns with 17 bytes of the next. Nearly every later chunk
            // starts inside a column, and the 300 columns at the end arrive in one go.
            const std::size_t chunks[] = {1, colBytes - 1, 3 * colBytes + 17, 40000, 5, 300 * colBytes};
            std::size_t sent = 0;
            for (std::size_t p = 0; sent < payload.size(); ++p) {
                const std::size_t n = std::min(chunks[p % 6], payload.size() - sent);
                if (::send(fd, payload.data() + sent, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
                    return;
                sent += n;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                // Dividing the bytes sent by the column size gives the whole columns that must
                // have been placed: none after the first byte, one after the second chunk. The 5 s
                // limit keeps the sender from waiting forever when the device falls behind.
                while (progress.load() < static_cast<short>(sent / colBytes) && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // The steps are queued before start, so the stream's end follows the last byte. The device
        // needs that end on a column border to report VEXIL_OK.
        peer.shutdownWrite();
        peer.start();
        EXPECT_EQ(d.receive(peer.port(), progress), VEXIL_OK);
        EXPECT_TRUE(peer.join(5000));
        EXPECT_EQ(progress.load(), N);
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), d.m_pRawImage)) << "raw image";
        EXPECT_TRUE(std::equal(view.begin(), view.end(), d.m_pImage)) << "display image";
    }
}

} // namespace


// A unit that stops answering, is lost or is cut off never holds the host: each poll returns at once,
// a dead link shows with its code at the reply limit, a capture that did not come whole is never
// reported done and hands out no image.
namespace {

class KestraLossTest : public KestraTest {
protected:
    // Waits (polling) until progress columns came; the last status.
    static short waitProgress(short want, int ms = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        short rc = 0, p = 0;
        // Polls at least once and stops as soon as the count is reached, so the status returned
        // belongs to the same poll as that count. On a timeout it is simply the last one, and
        // callers compare it with VEXIL_GRAB_BUSY.
        do {
            rc = VEXIL_get_device_status(&p);
            if (p >= want)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < end);
        return rc;
    }
    // No image is handed out: get_image and save_image answer 24 and write nothing.
    void expectNoImage()
    {
        std::vector<U16> img(2424 * 1056, 7);
        EXPECT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(img.data()), 16, 1, 0, 0, 2424, 1056),
                  VEXIL_NO_IMAGE_DATA);
        short value = 0;
        // The file must not exist afterwards, so a save that creates it and then reports the error
        // fails as well.
        const std::string path = R + "/Images/none.tif";
        EXPECT_EQ(VEXIL_save_image(path.c_str(), &value, 4), VEXIL_NO_IMAGE_DATA);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
};

TEST_F(KestraLossTest, PollsNeverWaitForASilentUnitAndShowItsLossAtTheReplyLimit)
{
    s.setColumns(20);
    s.setHoldStream(true);
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    // All 20 columns have to be in before the unit goes silent, so that the polls afterwards have
    // only the status command to wait for.
    ASSERT_EQ(waitProgress(20), VEXIL_GRAB_BUSY);
    s.set("status", KestraSim::Reply::silence());
    // The polls so far have already sent status, so the single unanswered one is counted from
    // here.
    const int sent = s.count("status");
    const auto t0 = std::chrono::steady_clock::now();
    long longest = 0;
    EXPECT_EQ(pollUntilFinal(10000, longest), VEXIL_CONNECTION_TO_SENSOR_IS_BAD);
    const long took = vexil::test::msSince(t0);
    EXPECT_GE(took, 900) << "the loss shows once the reply limit (1 s here) has run out";
    EXPECT_LT(longest, 1000) << "and no poll waited for it";
    EXPECT_EQ(s.count("status"), sent + 1) << "the unanswered status is sent once and never again";
    EXPECT_NE(logText().find("Kestra command link closed: no reply within the reply limit."), std::string::npos);
    const auto t1 = std::chrono::steady_clock::now();
    // The finish repeats the status code and must not wait for another reply on the closed link;
    // its bound is 2 s.
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_CONNECTION_TO_SENSOR_IS_BAD);
    EXPECT_LT(vexil::test::msSince(t1), 2000);
    expectNoImage();
}

TEST_F(KestraLossTest, UnitLostAfterItsLastColumnBeforeTheMetadataFailsTheCapture)
{
    s.setColumns(20);
    s.setMetadata("prog2:1000\n");
    // The unit sends its 20 columns, ends the stream and goes before it can answer metadata. A
    // full set of columns is not enough for a finished capture, so the result is
    // VEXIL_DEV_NOT_PRESENT and no image is given out.
    s.setLostBeforeMetadata(true);
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK) << logText();
    long longest = 0;
    short progress = 0;
    EXPECT_EQ(pollUntilFinal(5000, longest, &progress), VEXIL_DEV_NOT_PRESENT);
    EXPECT_EQ(progress, 20) << "every column came";
    EXPECT_LT(longest, 1000);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_DEV_NOT_PRESENT);
    EXPECT_LT(vexil::test::msSince(t0), 2000);
    expectNoImage();
    // The failure stays after the finish: a late poll gets the same code and not a fresh, idle
    // status.
    EXPECT_EQ(VEXIL_get_device_status(&progress), VEXIL_DEV_NOT_PRESENT);
}

TEST_F(KestraLossTest, ColumnsThatCameBeforeTheLossCountWhicheverLinkIsSeenFirst)
{
    // The grab thread is held just after a look at the image connection found nothing, until a poll
    // has met the lost command link: every column and the connection's end then wait there unread.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool armed = false, held = false, open = false;
    };
    // The hook keeps its own share of the gate, so the gate stays alive for as long as the grab
    // thread may still call the hook, even when the test body has ended.
    const auto gate = std::make_shared<Gate>();
    vexil::vhdev::seam::setStreamIdleHook([gate] {
        std::unique_lock<std::mutex> lock(gate->m);
        // Until the test arms the gate, and again once it is open, the hook returns at once and
        // the grab runs at its normal pace.
        if (!gate->armed || gate->open)
            return;
        gate->held = true;
        gate->cv.notify_all();
        // Waiting gives the mutex back, so the test can see held and later set open. The grab
        // thread stays here, with the image connection unread.
        gate->cv.wait(lock, [&] { return gate->open; });
    });
    const auto openGate = [gate] {
        std::lock_guard<std::mutex> lock(gate->m);
        gate->open = true;
        gate->cv.notify_all();
    };
    s.setColumns(20);
    s.setMetadata("prog2:1000\n");
    s.setLostBeforeMetadata(true);
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    {
        std::unique_lock<std::mutex> lock(gate->m);
        // Arming happens under the lock, and wait_for releases it so that the hook can get in.
        // Only when held is set is it certain that the thread stands at the gate and reads nothing
        // more.
        gate->armed = true;
        ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->held; }));
    }
    short progress = 0;
    // This poll starts the exposure; the unit streams its columns, ends the stream and goes.
    EXPECT_EQ(VEXIL_get_device_status(&progress), VEXIL_GRAB_BUSY);
    for (int i = 0; i < 1000 && !s.lost(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Without this the next poll might still reach a living unit, and the order of the two losses
    // would not be the one under test.
    ASSERT_TRUE(s.lost());
    EXPECT_EQ(VEXIL_get_device_status(&progress), VEXIL_GRAB_BUSY)
        << "the loss waits for the columns that came before it";
    EXPECT_NE(logText().find("Unable to Communicate with Kestra, status command failed"), std::string::npos)
        << "that poll met the closed command link";
    openGate();
    long longest = 0;
    EXPECT_EQ(pollUntilFinal(5000, longest, &progress), VEXIL_DEV_NOT_PRESENT);
    EXPECT_EQ(progress, 20) << "every column counted";
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_DEV_NOT_PRESENT) << "as the status";
    EXPECT_EQ(VEXIL_get_device_status(&progress), VEXIL_DEV_NOT_PRESENT);
    expectNoImage();
}

TEST_F(KestraLossTest, SlowMetadataIsTakenOverSeveralPollsAndTheCaptureIsDoneOnlyThen)
{
    vexil::vhdev::KestraTiming t = vexil::vhdev::kestraTiming();
    // The limit has to be well above the 1200 ms delay of the metadata reply, or the slow answer
    // would be taken for a lost unit.
    t.replyLimitMs = 5000;
    vexil::vhdev::seam::setKestraTiming(t);
    s.setColumns(10);
    KestraSim::Reply slow = KestraSim::Reply::text("prog2:1000\nsensorSn:SLOW1ok.", false);
    slow.delayMs = 1200;
    s.set("metadata", slow);
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    long longest = 0;
    EXPECT_EQ(pollUntilFinal(5000, longest), VEXIL_OK);
    // The reply takes 1200 ms, so a poll that waited for all of it would go beyond this bound; the
    // polls in between have to return while it is still on its way.
    EXPECT_LT(longest, 1000) << "no poll waited for the whole reply";
    EXPECT_EQ(s.count("metadata"), 1);
    wchar_t serial[32] = {0};
    EXPECT_EQ(VEXIL_get_Sparam(500, serial, 32), VEXIL_OK);
    EXPECT_EQ(std::wstring(serial), L"SLOW1") << "the status was 1 only once the metadata was in";
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
}

TEST_F(KestraLossTest, FinishInTheMiddleOfACaptureEndsItAndItsLink)
{
    // The result of a finish in mid-capture depends on whether any column came: with 20 columns
    // the broken transfer is reported, with none there is nothing to lose and it is VEXIL_OK. How
    // the unit answers its goodbye changes only whether exit follows unlock.
    const struct Case {
        const char* what;
        int columns;
        bool ignoresGoodbye;
        short finish;
    } cases[] = {
        {"columns came, the unit answers its goodbye", 20, false, VEXIL_TRANSFER_ERROR},
        {"columns came, the unit ignores its goodbye", 20, true, VEXIL_TRANSFER_ERROR},
        {"no column yet", 0, false, VEXIL_OK},
    };
    s.setHoldStream(true);
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s.setColumns(c.columns);
        // A reply given with set stays until it is replaced, so each case sets its own and does
        // not inherit the silence of the one before.
        s.set("unlock", c.ignoresGoodbye ? KestraSim::Reply::silence() : KestraSim::Reply::text("ok.", false));
        ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
        if (c.columns > 0) {
            ASSERT_EQ(waitProgress(static_cast<short>(c.columns)), VEXIL_GRAB_BUSY);
        }
        // Both counts run on over the cases, so they are taken just before the finish and compared
        // as differences.
        const int unlocks = s.count("unlock"), exits = s.count("exit");
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(VEXIL_finish_grabbing(), c.finish);
        EXPECT_LT(vexil::test::msSince(t0), 2000);
        EXPECT_EQ(s.count("unlock"), unlocks + 1) << "the capture's end releases the unit";
        // The simulator may count exit shortly after the finish returns, so it is given up to a
        // second; where the goodbye is ignored there is nothing to wait for.
        for (int i = 0; i < 100 && s.count("exit") == exits && !c.ignoresGoodbye; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(s.count("exit"), exits + (c.ignoresGoodbye ? 0 : 1)) << "no goodbye on a link that stopped answering";
        expectNoImage();
    }
    // The next capture connects afresh and comes whole.
    s.setHoldStream(false);
    s.setColumns(10);
    s.set("unlock", KestraSim::Reply::text("ok.", false));
    const int connections = s.connections();
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    EXPECT_GT(s.connections(), connections);
    EXPECT_EQ(waitStatus(VEXIL_OK), VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    std::vector<U16> img(2424 * 1056);
    EXPECT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(img.data()), 16, 1, 0, 0, 2424, 1056), VEXIL_OK);
    // The first sample of the first column sits in the bottom right corner, row 1055 and x = 2423.
    // The simulator's samples depend on the capture, counted from 0, so this also proves that the
    // pixel is from the latest grab and not from an earlier one.
    EXPECT_EQ(img[static_cast<std::size_t>(1055) * 2424 + 2423], KestraSim::sample(0, 0, s.captures() - 1));
}

TEST_F(KestraLossTest, AGrabOverARunningOneEndsItWithinItsBudget)
{
    // The unit streams on and never answers the goodbye; it answers a new connection's handshake.
    vexil::vhdev::KestraTiming t = vexil::vhdev::kestraTiming();
    t.replyLimitMs = 20000;
    vexil::vhdev::seam::setKestraTiming(t);
    s.setColumns(20);
    s.setHoldStream(true);
    // Only one silent reply is queued, for the goodbye of the running grab; an unlock sent later
    // on the new connection is answered normally.
    s.push("unlock", KestraSim::Reply::silence());
    startUnit();
    ASSERT_EQ(selectFirstDevice(), VEXIL_OK);
    ASSERT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    ASSERT_EQ(waitProgress(20), VEXIL_GRAB_BUSY);
    const int connections = s.connections();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(VEXIL_init_grabbing(1), VEXIL_OK);
    // Its 2 s bound, with room for a loaded machine to connect and start the new grab; a call that
    // waited for the unanswered goodbye's reply limit (20 s here) still shows.
    EXPECT_LT(vexil::test::msSince(t0), 2000 + 3000);
    EXPECT_EQ(s.connections(), connections + 1) << "the new grab connected afresh";
    EXPECT_EQ(s.count("exit"), 0);
    // The new grab has to deliver its own columns, which shows that ending the old one did not
    // disturb the new connection.
    EXPECT_EQ(waitProgress(20), VEXIL_GRAB_BUSY);
}

TEST_F(KestraLossTest, SelectingASilentUnitCostsOneReplyLimit)
{
    // The empty command is the first one of the handshake, as the list in the capture test shows,
    // so the unit accepts the connection and then says nothing at all.
    s.set("", KestraSim::Reply::silence());
    startUnit();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(selectFirstDevice(), VEXIL_DEV_NOT_PRESENT);
    const long took = vexil::test::msSince(t0);
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 2900) << "one reply limit (1 s here)";
    EXPECT_EQ(received(), std::vector<std::string>{""}) << "nothing more, and nothing twice, on the dead link";
}

} // namespace
