// The layer-stack unit's fault table, through the C interface: the simulated unit (carrying the
// layer-stack sensor) and the simulated reconstruction PC run as programs of their own, the PC faulted
// on request; each row starts one capture through the library's pan factory and meets the fault with
// one export, asserting its code and its bound. Every wait runs at its real value: the PC's receive
// limit is 3 s (a message stalled that long is a broken link, 906), the unit's com-mode enquiry 10 s.
// A PC that sends nothing at all while a layer or its answer to the set-up is awaited ends the capture
// with 910 after three request lifetimes: the rows configure a lifetime of 1 s, one test keeps the
// default 10 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capi/faultRows.h"
#include "capi/simPrograms.h"
#include "core/Vexil.h"
#include "core/errcodes.h"
#include "support/DataRoot.h"
#include "support/Elapsed.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexil::test::msSince;
using vexil::test::SimProgram;

// The PC's stream of a capture: a few hundred bytes of status, parameters and metadata, then the
// preview's two column segments of 7,200 bytes each, the centre layer and the others of 14,400 each.
// 5000 falls inside the first preview segment, before the centre layer.
const char* const kInsidePreview = "5000";

// The request lifetime the rows configure, the silence bound it gives (three lifetimes) and the room
// the bound's check has beyond it: the capture's connect and set-up, which the host does not see,
// PROCESS's look at the link every 0.5 s, and a loaded machine.
constexpr long kTtlMs = 1000;
constexpr long kSilenceMs = 3 * kTtlMs;
constexpr long kMarginMs = 3000;

struct Fault {
    const char* name;
    std::vector<std::string> recoArgs;
    bool stopPc;                // SIGSTOP the PC once the capture is busy
    bool quiet;                 // the PC falls silent between messages: 910 once the silence bound passes
    std::set<short> status;     // what the status settles at after the fault
    std::set<short> finish;     // what a finish after the fault returns
    bool unanswering;           // the PC stops answering (rows for every export)
};

const Fault kFaults[] = {
    // Silent inside a message: the link is broken once the receive limit (3 s) passes.
    {"silent", {"--silent-after", kInsidePreview}, false, false, {VEXIL_RECO_DISCONNECTED}, {VEXIL_GRAB_CANCELLED},
     true},
    // Stopped during the exposure, between messages: nothing at all comes while the centre layer is awaited.
    {"sigstop", {"--exposure-ms", "60000"}, true, true, {VEXIL_RECO_NEXTFRAME_TIMEOUT}, {VEXIL_RECO_NEXTFRAME_TIMEOUT},
     true},
    // The PC never answers a cancel anyway: the host's finish (during the exposure) needs no answer, and
    // a capture left alone gives its image (an exposure quiet for less than the silence bound).
    {"ignores stop", {"--ignore-stop", "--exposure-ms", "2000"}, false, false, {VEXIL_OK}, {VEXIL_GRAB_CANCELLED},
     false},
    {"cut", {"--cut-after", kInsidePreview}, false, false, {VEXIL_RECO_DISCONNECTED}, {VEXIL_RECO_DISCONNECTED}, false},
    {"garbage", {"--garbage-after", kInsidePreview}, false, false, {VEXIL_RECO_DISCONNECTED},
     {VEXIL_RECO_DISCONNECTED}, false},
    // Accepts and never answers the set-up: the capture never starts (7) until the silence bound ends it.
    {"silent handshake", {"--silent-handshake"}, false, true, {VEXIL_RECO_NEXTFRAME_TIMEOUT},
     {VEXIL_RECO_NEXTFRAME_TIMEOUT}, true},
    {"lost before the centre layer", {"--lost-before-centre"}, false, false, {VEXIL_RECO_DISCONNECTED},
     {VEXIL_RECO_DISCONNECTED}, false},
};

using Row = vexil::test::FaultRow<Fault>;
using Export = vexil::test::FaultExport;

class StackFaults : public vexil::test::DataRootTest {
protected:
    // Both programs, the configuration line, the library initialised and the pan device selected.
    void startUnitAndPc(const std::vector<std::string>& recoArgs)
    {
        ASSERT_TRUE(pc.start(SIM_RECO_MAIN, with({"--width", "120", "--height", "60"}, recoArgs)));
        const int recoPort = SimProgram::portOf(pc.configLine("OrvexEthernetConfig.txt, second endpoint"));
        ASSERT_GT(recoPort, 0);
        ASSERT_TRUE(unit.start(SIM_ORVEX_MAIN, {"--layer-stack", "--reco-port", std::to_string(recoPort), "PassWord"}));
        const std::string line = unit.configLine("OrvexEthernetConfig.txt");
        ASSERT_FALSE(line.empty());
        vexil::test::writeFile(R + "/Config/OrvexEthernetConfig.txt", line + "\n");
        writeIni(hovland);
        ASSERT_EQ(initialize(), VEXIL_OK);
        dev = vexil::test::deviceNamed("Varnholt Orvex Pan");
        ASSERT_GT(dev, 0);
        ASSERT_EQ(VEXIL_select_device(dev), VEXIL_OK);
        ASSERT_EQ(VEXIL_set_Dparam(700, 1), VEXIL_OK);
    }

    static std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // A finished capture that gave no image hands none out.
    void expectNoImage()
    {
        std::vector<unsigned char> img(64 * 32, 0);
        EXPECT_EQ(VEXIL_get_image(img.data(), 8, 1, 0, 0, 64, 32), VEXIL_NO_IMAGE_DATA);
        EXPECT_EQ(VEXIL_save_image((R + "/Images/x.tif").c_str(), nullptr, 4), VEXIL_NO_IMAGE_DATA);
    }

    // The stack files in the images folder.
    int stackFiles() const
    {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(R + "/Images")) {
            const std::string name = e.path().filename().string();
            n += name.size() > 12 && name.compare(name.size() - 12, 12, "_HOVLAND.tif") == 0;
        }
        return n;
    }

    std::string hovland = "[HOVLAND]\nThreadsCnt = 2\nFrameRequestTTL = " + std::to_string(kTtlMs) + "\n";
    SimProgram unit;
    SimProgram pc;
    short dev = 0;
};

class StackFaultRow : public StackFaults, public testing::WithParamInterface<Row> {};

TEST_P(StackFaultRow, EndsWithItsCodeWithinItsBound)
{
    const Fault& f = *GetParam().fault;
    const Export exp = GetParam().exp;
    startUnitAndPc(f.recoArgs);
    const auto tInit = Clock::now();
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);

    // The capture under way, and the fault met: a stream fault before the centre layer leaves the
    // capture busy until the link is found broken.
    auto tFault = tInit;
    if (f.recoArgs.front() == "--silent-handshake") {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        short p = 0;
        EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_GRAB_NOT_READY);
    } else {
        const short s = vexil::test::pollStatusUntil({VEXIL_GRAB_BUSY, VEXIL_RECO_DISCONNECTED}, 20000);
        ASSERT_TRUE(s == VEXIL_GRAB_BUSY || s == VEXIL_RECO_DISCONNECTED) << s;
        if (f.stopPc) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            pc.suspend();
            tFault = Clock::now();
        }
        if (f.finish.count(VEXIL_RECO_DISCONNECTED))
            EXPECT_EQ(vexil::test::pollStatusUntil({VEXIL_RECO_DISCONNECTED}, 5000), VEXIL_RECO_DISCONNECTED);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // A PC silent between messages ends the capture once the silence bound has passed, not before.
    if (f.quiet && (exp == Export::STATUS || exp == Export::FINISH)) {
        long worst = 0;
        const short settled = vexil::test::pollStatusUntil(f.status, kSilenceMs + kMarginMs + 5000, &worst);
        EXPECT_TRUE(f.status.count(settled)) << settled;
        EXPECT_GE(msSince(tInit), kSilenceMs);
        EXPECT_LE(msSince(tFault), kSilenceMs + kMarginMs);
        EXPECT_LT(worst, 2000);
    }

    const auto t0 = Clock::now();
    switch (exp) {
    case Export::STATUS: {
        // Within the receive limit (3 s) and PROCESS's poll of the link (0.5 s) the status says what
        // became of the capture, every poll answered at once.
        long worst = 0;
        const short settled = vexil::test::pollStatusUntil(f.status, 8000, &worst);
        EXPECT_TRUE(f.status.count(settled)) << settled;
        EXPECT_LT(worst, 2000);
        break;
    }
    case Export::FINISH: {
        const short rc = VEXIL_finish_grabbing();
        EXPECT_LT(msSince(t0), 2000);
        EXPECT_TRUE(f.finish.count(rc)) << rc;
        if (rc != VEXIL_OK)
            expectNoImage();
        break;
    }
    case Export::UNSELECT:
        EXPECT_EQ(VEXIL_select_device(-1), VEXIL_OK);
        EXPECT_LT(msSince(t0), 2000);
        break;
    case Export::EXIT:
        EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
        EXPECT_LT(msSince(t0), 2000);
        break;
    case Export::SELECT:
        // Another selection over the running capture: the unit answers, the capture is dropped.
        EXPECT_EQ(VEXIL_select_device(dev), VEXIL_OK);
        EXPECT_LT(msSince(t0), 2000);
        break;
    }
    pc.resume();
    VEXIL_exit();
}

INSTANTIATE_TEST_SUITE_P(Rows, StackFaultRow, testing::ValuesIn(vexil::test::faultRows(kFaults)), vexil::test::faultRowName<Fault>);

// The silence bound at the request lifetime's default (10 s): a PC that accepts the link and never
// answers its set-up holds the capture at 7 for 30 s, then the capture ends with 910 in the status and
// the finish, and gives no image.
TEST_F(StackFaults, APcThatNeverAnswersEndsTheCaptureAtTheDefaultBound)
{
    constexpr long kDefaultSilenceMs = 30000;
    hovland = "[HOVLAND]\nThreadsCnt = 2\n";
    startUnitAndPc({"--silent-handshake"});
    const auto tInit = Clock::now();
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    std::set<short> before;
    short p = 0;
    short rc = VEXIL_get_device_status(&p);
    while (rc != VEXIL_RECO_NEXTFRAME_TIMEOUT && msSince(tInit) < kDefaultSilenceMs + kMarginMs + 5000) {
        before.insert(rc);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        rc = VEXIL_get_device_status(&p);
    }
    const long took = msSince(tInit);
    EXPECT_EQ(rc, VEXIL_RECO_NEXTFRAME_TIMEOUT);
    EXPECT_EQ(before, std::set<short>{VEXIL_GRAB_NOT_READY});
    EXPECT_GE(took, kDefaultSilenceMs);
    EXPECT_LE(took, kDefaultSilenceMs + kMarginMs);
    const auto t0 = Clock::now();
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_RECO_NEXTFRAME_TIMEOUT);
    EXPECT_LT(msSince(t0), 2000);
    expectNoImage();
    const auto t1 = Clock::now();
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
    EXPECT_LT(msSince(t1), 2000);
}

// A PC that computes fewer layers than the library asked for (5 of 9) announces only those: once it
// has sent them it owes nothing, and its silence in the host's idle time is no lost link. Three request
// lifetimes after its last message the layers it never announced are given up without an error, the
// capture ends with its stack, and the next capture (on a new selection) works as well.
TEST_F(StackFaults, APcComputingFewerLayersKeepsItsLinkAndTheNextCaptureWorks)
{
    startUnitAndPc({"--layers", "5"});
    const std::string given = "4 layer(s) not computed.";
    auto count = [this](const std::string& text) {
        const std::string log = logText();
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    for (int capture = 1; capture <= 2; ++capture) {
        SCOPED_TRACE(capture);
        if (capture > 1) {
            ASSERT_EQ(VEXIL_select_device(dev), VEXIL_OK);
            ASSERT_EQ(VEXIL_set_Dparam(700, 1), VEXIL_OK);
        }
        const auto tInit = Clock::now();
        ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        ASSERT_EQ(vexil::test::pollStatusUntil({VEXIL_OK}, 20000), VEXIL_OK);
        EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
        const std::string out = R + "/Images/capture" + std::to_string(capture) + ".tif";
        EXPECT_EQ(VEXIL_save_image(out.c_str(), nullptr, 4), VEXIL_OK);
        EXPECT_TRUE(std::filesystem::exists(out));

        // The host idles; the capture ends by itself once the bound has passed, and leaves its stack.
        while ((count(given) < capture || stackFiles() < capture) && msSince(tInit) < kSilenceMs + kMarginMs + 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(count(given), capture);
        EXPECT_EQ(stackFiles(), capture);
        EXPECT_GE(msSince(tInit), kSilenceMs);
        short p = 0;
        EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_OK);
    }
    const std::string log = logText();
    EXPECT_EQ(log.find("Nothing from reco"), std::string::npos);
    EXPECT_EQ(log.find("Reco link lost"), std::string::npos);
    EXPECT_EQ(log.find("Failed to cancel reco"), std::string::npos);
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
    // The PC saw nothing it did not expect: no request of a layer it does not compute.
    EXPECT_EQ(pc.end(10.0), 0);
}

// A start over the running capture. Before the capture's image it answers 1 and the capture stays the
// host's: its status, its image. Once the image is given it answers 43 and is a failed capture for the
// host (status and finish 43, nothing handed out or written); the capture itself still fetches its
// layers and leaves its stack file. A PC computing 5 of 9 layers holds the capture after its image
// until the silence bound has passed (6 s here, well beyond its exposure of 3 s).
TEST_F(StackFaults, AStartOverTheRunningCapture)
{
    hovland = "[HOVLAND]\nThreadsCnt = 2\nFrameRequestTTL = 2000\n";
    startUnitAndPc({"--layers", "5", "--exposure-ms", "3000"});
    short p = 0;
    short osError = -1;
    int slices = -1;
    std::vector<unsigned char> img(64 * 32, 0);
    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    ASSERT_EQ(vexil::test::pollStatusUntil({VEXIL_GRAB_BUSY}, 20000), VEXIL_GRAB_BUSY);
    EXPECT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_GRAB_BUSY);
    EXPECT_EQ(VEXIL_get_image(img.data(), 8, 1, 0, 0, 64, 32), VEXIL_OK); // the preview
    ASSERT_EQ(vexil::test::pollStatusUntil({VEXIL_OK}, 20000), VEXIL_OK);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);
    const std::string first = R + "/Images/first.tif";
    EXPECT_EQ(VEXIL_save_image_slice(first.c_str(), &osError, 4, -1, &slices), VEXIL_OK);
    EXPECT_TRUE(std::filesystem::exists(first));

    // The image is given: the next start is refused, and nothing of this capture is handed out again.
    EXPECT_EQ(VEXIL_init_grabbing(0), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(stackFiles(), 0); // the capture was still running
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(VEXIL_get_image(img.data(), 8, 1, 0, 0, 64, 32), VEXIL_NO_IMAGE_DATA);
    const std::string refused = R + "/Images/refused.tif";
    EXPECT_EQ(VEXIL_save_image(refused.c_str(), &osError, 4), VEXIL_NO_IMAGE_DATA);
    EXPECT_EQ(VEXIL_save_image_slice(refused.c_str(), &osError, 4, -1, &slices), VEXIL_NO_IMAGE_DATA);
    EXPECT_FALSE(std::filesystem::exists(refused));
    // The capture goes on to its stack file.
    const auto t0 = Clock::now();
    while (stackFiles() < 1 && msSince(t0) < 30000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stackFiles(), 1);
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_NOT_AVAILABLE);
    const std::string log = logText();
    EXPECT_NE(log.find("4 layer(s) not computed."), std::string::npos);
    EXPECT_EQ(log.find("the exposure is lost"), std::string::npos);
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
    EXPECT_EQ(pc.end(10.0), 0);
}

// Selecting the unit when it accepts and never answers costs the connect and one reply limit, that of
// the com-mode enquiry (10 s): no second wait follows on the link that timed out.
TEST_F(StackFaults, SelectingAUnitThatNeverAnswers)
{
    ASSERT_TRUE(unit.start(SIM_ORVEX_MAIN, {"--layer-stack", "--silent-handshake", "PassWord"}));
    const std::string line = unit.configLine("OrvexEthernetConfig.txt");
    ASSERT_FALSE(line.empty());
    vexil::test::writeFile(R + "/Config/OrvexEthernetConfig.txt", line + "\n");
    ASSERT_EQ(initialize(), VEXIL_OK);
    dev = vexil::test::deviceNamed("Varnholt Orvex Pan");
    ASSERT_GT(dev, 0);
    const auto t0 = Clock::now();
    const short rc = VEXIL_select_device(dev);
    const long took = msSince(t0);
    EXPECT_EQ(rc, VEXIL_XRAY_COMM_ERROR);
    EXPECT_GE(took, 9500);
    EXPECT_LT(took, 12000);
    const auto t1 = Clock::now();
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
    EXPECT_LT(msSince(t1), 2000);
}

} // namespace
