// The compact unit's fault table: each fault of the simulated unit, run as a process of its own
// (sim_kestra_main), against each export a host watches or ends a capture with, through the C interface,
// with the unit's reply limit at its real 20 s. Every row asserts the code and the bound: a status poll
// within 1 s; finish, unselect, exit and changing to another device (a new inquiry, then its selection)
// within 2 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/Vexil.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "support/DataRoot.h"
#include "support/Elapsed.h"
#include "support/simProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexil::test::msSince;

constexpr long POLL_BOUND_MS = 1000;
constexpr long END_BOUND_MS = 2000;

// What a fault leaves a capture in when the host acts: still streaming (the unit silent, stopped or
// deaf to its stop in the middle of the image) or already ended by the library.
enum class At { Streaming, Ended };

struct Fault {
    const char* name;
    std::vector<std::string> options;
    At at;
    short minColumns; // columns that have come when the host acts
    bool suspend;     // SIGSTOP once they have
    short status;     // what the status shows then
    short finish;     // what finishing gives then
};

// A column of the default sensor is 1056 samples (2112 bytes); the byte counts fall inside column 48.
const std::vector<std::string> SLOW = {"--columns", "2000", "--pause-every", "64", "--pause-ms", "100"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Fault FAULTS[] = {
    {"SilentInsideAColumn", {"--silent-after", "100001"}, At::Streaming, 47, false, VEXIL_GRAB_BUSY,
     VEXIL_TRANSFER_ERROR},
    {"Stopped", SLOW, At::Streaming, 10, true, VEXIL_GRAB_BUSY, VEXIL_TRANSFER_ERROR},
    {"IgnoresTheStop", with(SLOW, {"--ignore-stop"}), At::Streaming, 10, false, VEXIL_GRAB_BUSY,
     VEXIL_TRANSFER_ERROR},
    {"CutInsideAColumn", {"--cut-after", "100001"}, At::Ended, 47, false, VEXIL_CONNECTION_TO_SENSOR_IS_BAD,
     VEXIL_CONNECTION_TO_SENSOR_IS_BAD},
    // Noise in raw columns cannot be told from samples: the capture ends whole, as the unit sent it.
    {"Garbage", {"--garbage-after", "100001"}, At::Ended, 300, false, VEXIL_OK, VEXIL_OK},
    {"LostBeforeItsMetadata", {"--lost-before-metadata"}, At::Ended, 300, false, VEXIL_DEV_NOT_PRESENT,
     VEXIL_DEV_NOT_PRESENT},
};

class KestraFaultTable : public vexil::test::DataRootTest {
protected:
    void SetUp() override
    {
        DataRootTest::SetUp();
        // An intraoral sample: the Ethernet box's demo is the other device to select.
        imgt::ImageT2<unsigned short> img(40, 30, imgt::InitValue<unsigned short>(500, true));
        ASSERT_EQ(imgt::io::saveImg(img, R + "/Samples/db_image_intra0.tif"), imgt::io::Ok);
    }
    void TearDown() override
    {
        VEXIL_exit();
        endUnit();
        DataRootTest::TearDown();
    }

    // Starts the unit with options and writes its line; initialises the library and finds both devices.
    void startUnit(const std::vector<std::string>& options)
    {
        std::vector<const char*> args{SIM_KESTRA_MAIN};
        for (const std::string& o : options)
            args.push_back(o.c_str());
        args.push_back(nullptr);
        ASSERT_EQ(simStart(&m_unit, args.data()), 1);
        char line[512] = {0};
        ASSERT_EQ(simConfigLine(&m_unit, "KestraEthernetConfig.txt", line, sizeof line, 10.0), 1);
        vexil::test::writeFile(R + "/Config/KestraEthernetConfig.txt", std::string(line) + "\n");
        ASSERT_EQ(initialize(), VEXIL_OK);
        ASSERT_EQ(VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
        m_kestra = m_other = 0;
        for (short n = 1; n < 10; ++n) {
            char name[32] = {0};
            if (VEXIL_inquire_devices(n, name, nullptr, nullptr, nullptr, nullptr, nullptr) != VEXIL_OK)
                break;
            if (std::string(name).rfind("Varnholt Kestra", 0) == 0)
                m_kestra = n;
            else if (m_other == 0)
                m_other = n;
        }
        ASSERT_GT(m_kestra, 0);
        ASSERT_GT(m_other, 0);
    }
    void endUnit()
    {
        if (m_unit.pid > 0)
            simEnd(&m_unit, 5.0);
        m_unit = {-1, -1, -1};
    }

    // Polls every 10 ms while goOn(status, progress) holds, at most ms; the last status. Every poll
    // within its bound.
    short pollWhile(int ms, const std::function<bool(short rc, short progress)>& goOn)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        short rc = 0;
        for (;;) {
            short p = 0;
            const auto t0 = Clock::now();
            rc = VEXIL_get_device_status(&p);
            const long took = msSince(t0);
            EXPECT_LT(took, POLL_BOUND_MS) << "a status poll";
            if (!goOn(rc, p) || Clock::now() >= end)
                return rc;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // A new capture of the fault up to the point where the host acts.
    void captureUntilTheFault(const Fault& f)
    {
        ASSERT_NO_FATAL_FAILURE(startUnit(f.options));
        ASSERT_EQ(VEXIL_select_device(m_kestra), VEXIL_OK);
        ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        short progress = 0;
        const short rc = pollWhile(10000, [&](short s, short p) {
            progress = std::max(progress, p);
            const bool running = s == VEXIL_GRAB_NOT_READY || s == VEXIL_GRAB_BUSY;
            return f.at == At::Streaming ? running && !(p >= f.minColumns && s == VEXIL_GRAB_BUSY) : running;
        });
        ASSERT_EQ(rc, f.at == At::Streaming ? static_cast<short>(VEXIL_GRAB_BUSY) : f.status);
        // A capture that the fault ended with a failure may show it before the columns the unit sent
        // are taken (on a busy machine the lost link can be seen first): the codes are the same either
        // way. One that ends whole has taken them all.
        if (f.at == At::Streaming || f.status == VEXIL_OK) {
            ASSERT_GE(progress, f.minColumns);
        }
        if (f.suspend)
            simSuspend(&m_unit);
    }

    void expectNoImage() const
    {
        std::vector<unsigned short> img(2424 * 1056, 7);
        EXPECT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(img.data()), 16, 1, 0, 0, 2424, 1056),
                  VEXIL_NO_IMAGE_DATA);
        EXPECT_EQ(VEXIL_save_image((R + "/x.tif").c_str(), nullptr, 4), VEXIL_NO_IMAGE_DATA);
        EXPECT_FALSE(std::filesystem::exists(R + "/x.tif"));
    }

    // What a host does to change devices: a new inquiry (which ends the selected one), then a selection.
    short selectOther() const
    {
        const short rc = VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return rc != VEXIL_OK ? rc : VEXIL_select_device(m_other);
    }

    // The export's code and time.
    static short timed(const std::function<short()>& call, long& ms)
    {
        const auto t0 = Clock::now();
        const short rc = call();
        ms = msSince(t0);
        return rc;
    }

    SimProcess m_unit{-1, -1, -1};
    short m_kestra = 0;
    short m_other = 0;
};

class KestraFaultRows : public KestraFaultTable, public ::testing::WithParamInterface<Fault> {};

TEST_P(KestraFaultRows, EveryExport)
{
    const Fault& f = GetParam();
    long ms = 0;
    {
        SCOPED_TRACE("status poll, then finish");
        ASSERT_NO_FATAL_FAILURE(captureUntilTheFault(f));
        // What a host sees for a while after the fault: the same code, every poll at once.
        const auto t0 = Clock::now();
        EXPECT_EQ(pollWhile(1000, [&](short s, short) { return s == f.status; }), f.status);
        EXPECT_GE(msSince(t0), 900) << "the status held";
        EXPECT_EQ(timed(VEXIL_finish_grabbing, ms), f.finish);
        EXPECT_LT(ms, END_BOUND_MS);
        if (f.finish != VEXIL_OK)
            expectNoImage();
        VEXIL_exit();
        endUnit();
    }
    const struct {
        const char* what;
        std::function<short()> call;
    } ends[] = {
        {"unselect", [] { return VEXIL_select_device(-1); }},
        {"exit", [] { return VEXIL_exit(); }},
        {"another device's inquiry and selection", [this] { return selectOther(); }},
    };
    for (const auto& e : ends) {
        SCOPED_TRACE(e.what);
        ASSERT_NO_FATAL_FAILURE(captureUntilTheFault(f));
        EXPECT_EQ(timed(e.call, ms), VEXIL_OK);
        EXPECT_LT(ms, END_BOUND_MS);
        VEXIL_exit();
        endUnit();
    }
}

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

INSTANTIATE_TEST_SUITE_P(Faults, KestraFaultRows, ::testing::ValuesIn(FAULTS),
                         [](const ::testing::TestParamInfo<Fault>& p) { return std::string(p.param.name); });

// The row that waits out the real reply limit: a unit stopped in the middle of the image shows its loss
// once the status it owes a reply has gone 20 s unanswered, while every poll returns at once.
TEST_F(KestraFaultTable, StoppedUnitShowsItsLossAtTheReplyLimit)
{
    ASSERT_NO_FATAL_FAILURE(captureUntilTheFault(FAULTS[1]));
    const auto t0 = Clock::now();
    EXPECT_EQ(pollWhile(30000, [](short s, short) { return s == VEXIL_GRAB_BUSY; }),
              VEXIL_CONNECTION_TO_SENSOR_IS_BAD);
    const long took = msSince(t0);
    EXPECT_GE(took, 19000) << "the reply limit ran out\n" << logText();
    EXPECT_LT(took, 23000) << "and the loss showed then";
    long ms = 0;
    EXPECT_EQ(timed(VEXIL_finish_grabbing, ms), VEXIL_CONNECTION_TO_SENSOR_IS_BAD);
    EXPECT_LT(ms, END_BOUND_MS);
    expectNoImage();
    EXPECT_EQ(timed(VEXIL_exit, ms), VEXIL_OK);
    EXPECT_LT(ms, END_BOUND_MS);
}

// A unit that takes the connection and never answers: the selection costs the one reply limit its
// first command waits (no second wait on the dead link); nothing after it waits at all.
TEST_F(KestraFaultTable, SilentHandshake)
{
    ASSERT_NO_FATAL_FAILURE(startUnit({"--silent-handshake"}));
    long ms = 0;
    EXPECT_EQ(timed([this] { return VEXIL_select_device(m_kestra); }, ms), VEXIL_DEV_NOT_PRESENT);
    EXPECT_GE(ms, 19000) << "one reply limit";
    EXPECT_LT(ms, 23000) << "and only one";
    EXPECT_NE(logText().find("Kestra command link closed: no reply within the reply limit."), std::string::npos);
    short progress = 0;
    EXPECT_EQ(timed([&] { return VEXIL_get_device_status(&progress); }, ms), VEXIL_DEV_NOT_PRESENT);
    EXPECT_LT(ms, POLL_BOUND_MS);
    EXPECT_EQ(timed(VEXIL_finish_grabbing, ms), VEXIL_DEV_NOT_PRESENT) << "as the status says";
    EXPECT_LT(ms, END_BOUND_MS);
    EXPECT_EQ(timed([] { return VEXIL_select_device(-1); }, ms), VEXIL_OK);
    EXPECT_LT(ms, END_BOUND_MS);
    EXPECT_EQ(timed([this] { return selectOther(); }, ms), VEXIL_OK);
    EXPECT_LT(ms, END_BOUND_MS);
    EXPECT_EQ(timed(VEXIL_exit, ms), VEXIL_OK);
    EXPECT_LT(ms, END_BOUND_MS);
}

} // namespace
