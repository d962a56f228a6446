/*
 * Calls the exported C functions inside the test process and checks their return codes, output
 * arguments and log records. The fixture fills the factory table from a list of specs, and the
 * fakes built from it report what reached them into two spies that outlive them. A typical test
 * edits the specs, initialises, inquires with index 0 to discover the devices, selects one, sets
 * codes on the fake session and reads the effects from the spies or the log file. Later tests use
 * real code instead: panel file names, calibration over generated exposures, and named pipes in
 * place of files, where the call runs on a second thread so that a hang can be detected and
 * released.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "core/LogFile.h"
#include "core/Vexil.h"
#include "core/env.h"
#include "core/vexilTestSeam.h"
#include "legacy/vhdev/VhDev.h"
#include "session/sessionFactoriesTestSeam.h"
#include "support/PipeWait.h"
#include "support/CalImageBuilder.h"
#include "support/FakeSession.h"
#include "support/LogCapture.h"
#include "utils/fileUtilsTestSeam.h"

using namespace vexil;
using vexil::test::FactorySpec;
using vexil::test::FactorySpy;
using vexil::test::FakeFactory;
using vexil::test::FakeSession;
using vexil::test::SessionSpy;
using vexil::test::readFile;
using vexil::test::writeFile;

namespace {

// Holds everything a test shares with its fakes. The factory builder captures this fixture and the
// fakes refer to its spies, so the front end and the builder must be reset while the fixture is
// still alive.
class CApi : public vexil::test::EnvTempDirTest {
protected:
    // After this the library counts as uninitialised again, whatever an earlier test left behind.
    // No export has run yet, so a test may still edit the specs or replace the builder before its
    // start().
    void SetUp() override
    {
        EnvTempDirTest::SetUp();
        capiseam::resetFrontEnd();
        // Table index 0 unconfigured, 1 and 3 configured (devices 1 and 2).
        entries.assign(4, FactorySpec());
        for (int i = 0; i < 4; ++i)
            entries[i].name = "Fake " + std::to_string(i);
        // Leaving a gap at index 2 makes device number and table index differ. Device 2 is
        // therefore "Fake 3", which a test could not tell from plain counting if the configured
        // entries were adjacent.
        entries[1].configured = entries[3].configured = true;
        // The lambda reads the specs when it is run, not here, so edits made before the table is
        // built reach the factories. The factories are created with plain new and handed over to
        // the front end, which destroys all four at a successful exit.
        session::seam::setFactoryBuilder([this](std::vector<session::FactoryIF*>& t) {
            for (const FactorySpec& s : entries)
                t.push_back(new FakeFactory(s, sessions, spy));
        });
    }
    // The front end goes first because deleted sessions and factories still count themselves in
    // the spies. The builder follows, since it holds a pointer to this fixture.
    void TearDown() override
    {
        capiseam::resetFrontEnd();
        session::seam::resetFactoryBuilder();
        EnvTempDirTest::TearDown();
    }

    // rootDir() is joined without a separator and so has to end in a slash, while this result ends
    // without one and its users add it.
    std::string cfgDir() const { return rootDir() + "Config"; }
    std::string logPath() const { return logsDir() + "Vexil.log"; }
    // The good directories come first and the extra text follows inside the [PATHS] section. A
    // bare key such as "CalibFiles = ..." thus belongs to [PATHS], a new section header may
    // follow, and a repeated ImagesDir or TempDir overrides the good value.
    void writeIni(const std::string& extra) const
    {
        writeFile(cfgDir() + "/vexil.ini",
                  "[PATHS]\nImagesDir = " + file("images") + "\nTempDir = " + file("temp") + "\n" + extra);
    }
    // Writes the ini again on each call, so a plain start() after a start-up with bad settings is
    // a genuine retry with good ones.
    short start(const std::string& extra = "")
    {
        writeIni(extra);
        return VEXILVH_initialize(rootDir().c_str(), cfgDir().c_str());
    }
    // Initialised, discovered, device 1 selected.
    FakeSession* startSelected(const std::string& extra = "")
    {
        // These are EXPECT checks because the fatal ASSERT macros cannot be used in a function
        // that returns a value. Callers therefore check the returned pointer with ASSERT_TRUE
        // before they use it.
        EXPECT_EQ(start(extra), VEXIL_OK);
        EXPECT_EQ(VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
        EXPECT_EQ(VEXIL_select_device(1), VEXIL_OK);
        // The result is null when no session is current and also when the current one is of
        // another class. The front end keeps the ownership: the pointer dangles once the session
        // is released by an inquiry, another selection or the exit.
        return dynamic_cast<FakeSession*>(capiseam::currentSession());
    }

    // Reads the log file afresh on each call. Counts made from it cover the whole file and add up
    // during a test, so a second identical record is expected as 2, not as 1 again.
    std::vector<std::string> logLines() const
    {
        std::vector<std::string> out;
        std::istringstream ss(readFile(logPath()));
        for (std::string l; std::getline(ss, l);)
            out.push_back(l);
        return out;
    }
    // Records with this 5-character severity field (e.g. "ERR  ") that hold the text.
    int records(const std::string& sev, const std::string& text) const
    {
        // The severity is matched as a padded column with one more space on each side: "ERR  "
        // becomes " ERR   ", with three spaces behind the word. Passing "ERR" without its padding
        // would match more loosely than the column.
        int n = 0;
        // The conditional applies to the whole condition, because && binds tighter than ?:. A line
        // adds 1 only when it holds both the severity and the text.
        for (const std::string& l : logLines())
            n += l.find(" " + sev + " ") != std::string::npos && l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool logHas(const std::string& text) const { return readFile(logPath()).find(text) != std::string::npos; }
    // A log that does not exist yet counts as 0 bytes, so sizes can be compared before and after
    // calls without a special case.
    size_t logSize() const { return std::filesystem::exists(logPath()) ? readFile(logPath()).size() : 0; }

    std::vector<FactorySpec> entries;
    // Shared by all fake sessions of a test, so the counters and last values stay readable after
    // the session that wrote them has been deleted.
    SessionSpy sessions;
    FactorySpy spy;
};

TEST_F(CApi, BeforeInitialisationNothingRunsAndNothingIsLogged)
{
    // The capture is set up before the first export, so that even a record written by the very
    // first refused call would be seen.
    vexil::test::LogCapture cap(dir());
    short progress = 0;
    long count = 0;
    EXPECT_EQ(VEXIL_exit(), VEXIL_NOT_INITIALIZED);
    EXPECT_EQ(VEXIL_init_grabbing(0), VEXIL_NOT_INITIALIZED);
    EXPECT_EQ(VEXIL_get_device_status(&progress), VEXIL_NOT_INITIALIZED);
    EXPECT_EQ(VEXIL_select_device(1), VEXIL_NOT_INITIALIZED);
    short devType = 9;
    EXPECT_EQ(VEXIL_inquire_devices(1, nullptr, &devType, nullptr, nullptr, nullptr, nullptr), VEXIL_NOT_INITIALIZED);
    // A call refused for missing initialisation leaves its outputs as they were. After
    // initialisation an absent device number clears the type to 0 instead.
    EXPECT_EQ(devType, 9);
    // The two parameter calls answer the missing device here, not the missing initialisation as
    // the calls around them do. A host sees code 38 from them in both situations.
    EXPECT_EQ(VEXIL_get_params(0, nullptr, nullptr, 0, 0, &count), VEXIL_DEVICE_NOT_SELECTED);
    EXPECT_EQ(VEXIL_set_params(nullptr, 0), VEXIL_DEVICE_NOT_SELECTED);
    EXPECT_EQ(VEXIL_patient_selected(1), VEXIL_NOT_INITIALIZED);
    EXPECT_TRUE(cap.records().empty()) << cap.text();
}

TEST_F(CApi, StartUpWritesItsBannerAndRunsOnce)
{
    short legacy = 0;
    EXPECT_EQ(VEXIL_initialize(&legacy), VEXIL_FILE_NOT_OPENED); // default config dir holds no vexil.ini
    EXPECT_EQ(legacy, static_cast<short>(VexilVersion::getLegacyVersion()));
    // The directory is given explicitly this time but still has no ini in it, as start() has not
    // yet written one. A failed start-up must not count as done, otherwise the start() below would
    // return at once without a banner.
    EXPECT_EQ(VEXILVH_initialize(rootDir().c_str(), cfgDir().c_str()), VEXIL_FILE_NOT_OPENED);
    EXPECT_FALSE(Env::isVexilInitCalled());

    ASSERT_EQ(start(), VEXIL_OK);
    EXPECT_TRUE(Env::isVexilInitCalled());
    // Each search begins where the previous text was found. An entry printed before its
    // predecessor is therefore reported as missing, which makes this list a check of the order as
    // well as of the presence.
    const char* const inOrder[] = {"vexil.log = ",          "vexil.ini = ",       "vexilUI.ini = ",
                                   "image dir = ",          "calibration files dir = ", "config files dir = ",
                                   "sample image dir = ",   "temp dir = ",        "vexil data dir = ",
                                   "TerminalID: ",          "OS: ",               "Sysinfo: ",
                                   "- - - - INIT END - - - - - -"};
    const std::string text = readFile(logPath());
    size_t pos = 0;
    for (const char* t : inOrder) {
        const size_t at = text.find(t, pos);
        ASSERT_NE(at, std::string::npos) << t << "\n" << text;
        pos = at;
    }
    EXPECT_EQ(records("INFO ", "- - - - INIT END"), 1);

    // OK for directories that do not exist shows that a repeated initialisation returns before it
    // looks at its arguments. It leaves a single NOTE and does not run the start-up again.
    EXPECT_EQ(VEXILVH_initialize("/nonexistent", "/nonexistent"), VEXIL_OK);
    EXPECT_EQ(records("NOTE ", "VEXIL_initialize() already called. Returning immediately."), 1);
}

// Counts the descriptors of this process that point at the path, by reading the links in
// /proc/self/fd, which ties it to Linux. It has to run before the file is removed, because the
// link of a deleted file reads differently and would no longer match.
int openHandlesOf(const std::string& path)
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The error_code overload returns an empty path for a descriptor that vanished during the
        // walk. Such an entry then counts as no match instead of ending the test with an
        // exception.
        n += std::filesystem::read_symlink(e.path(), ec) == std::filesystem::path(path) ? 1 : 0;
    }
    return n;
}

TEST_F(CApi, StartUpFailuresLeaveTheLibraryReadyForARetry)
{
    // Running as root, a directory below a regular file is the reliable unwritable one.
    writeFile(file("afile"), "x");
    // A path below a regular file cannot be created or written by anyone, root included, whereas
    // permission bits alone would not stop root.
    const std::string bad = file("afile") + "/sub";
    const struct {
        std::string ini;
        short rc;
        const char* record;
    } cases[] = {
        {"[LOGFILE]\nLogFilePath = " + bad + "\n", VEXIL_FILE_VEXILLOG_ERROR, nullptr},
        {"[PATHS]\nImagesDir = " + bad + "\n", VEXIL_FILE_IMAGEDIR_ERROR, "Cannot write to images-directory: "},
        {"[PATHS]\nTempDir = " + bad + "\n", VEXIL_FILE_TEMPDIR_ERROR, "Cannot write to temp-directory: "},
    };
    // Each row goes through a failed start-up, a good one and an exit. The failure has to leave
    // the library uninitialised with no extra log handle, so the retry ends with exactly one
    // handle and the exit with none.
    for (const auto& c : cases) {
        writeIni(c.ini); // the later key wins over the good default
        EXPECT_EQ(VEXILVH_initialize(rootDir().c_str(), cfgDir().c_str()), c.rc) << c.ini;
        EXPECT_FALSE(Env::isVexilInitCalled());
        // The row whose log directory is unusable has a null record: the log itself is what failed
        // to open, so only its return code is checked.
        if (c.record) {
            EXPECT_EQ(records("ERR  ", std::string(c.record) + bad), 1) << readFile(logPath());
        }

        ASSERT_EQ(start(), VEXIL_OK) << c.ini;
        // The log opened by the failed start-up is not left open beside the new one.
        EXPECT_EQ(openHandlesOf(logPath()), 1) << c.ini;
        EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
        EXPECT_EQ(openHandlesOf(logPath()), 0);
        // The next row expects exactly one matching record, and counts run over the whole file, so
        // each row starts with a fresh log.
        std::filesystem::remove(logPath());
    }
}

TEST_F(CApi, InquiryDescribesConfiguredDevices)
{
    // Longer than the 32-byte buffer used below: 31 characters and the terminator fit, so the name
    // has to come back cut to 31.
    entries[1].name = std::string(40, 'n');
    ASSERT_EQ(start(), VEXIL_OK);
    ASSERT_EQ(VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);

    char name[32];
    // Filled with a visible character so that the terminator has to come from the call and not
    // from zeros that were there already.
    std::memset(name, 'z', sizeof name);
    short devType = 0, hw = 0, sw = 0, maxMode = 0, maxProg = 0;
    ASSERT_EQ(VEXIL_inquire_devices(1, name, &devType, &hw, &sw, &maxMode, &maxProg), VEXIL_OK);
    EXPECT_EQ(std::string(name), std::string(31, 'n'));
    EXPECT_EQ(devType, 3);
    EXPECT_EQ(hw, 4);
    EXPECT_EQ(sw, 5);
    EXPECT_EQ(maxMode, 6);
    EXPECT_EQ(maxProg, 1);
    // Null is accepted for the outputs a host does not want, and the remaining ones are still
    // filled.
    ASSERT_EQ(VEXIL_inquire_devices(2, name, &devType, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    EXPECT_STREQ(name, "Fake 3");

    // Preset to a non-zero value to show that an absent number clears the type. A number beyond
    // the devices is a normal end of a host's enumeration and leaves a NOTE; a negative one is a
    // caller's mistake and leaves an ERR record.
    devType = 7;
    EXPECT_EQ(VEXIL_inquire_devices(5, name, &devType, nullptr, nullptr, nullptr, nullptr), VEXIL_DEV_NOT_PRESENT);
    EXPECT_EQ(devType, 0);
    EXPECT_EQ(records("NOTE ", "No such devIndex present: 5"), 1);
    EXPECT_EQ(VEXIL_inquire_devices(-3, name, &devType, nullptr, nullptr, nullptr, nullptr),
              VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(records("ERR  ", "Invalid devIndex: -3."), 1);
}

// A session that will not let go blocks the inquiry: its code is returned and it stays current.
// Once it agrees, even an inquiry for a single device releases it, and s must not be used from
// there on.
TEST_F(CApi, InquiryFirstReleasesTheSession)
{
    FakeSession* s = startSelected();
    ASSERT_TRUE(s);
    s->unselectRc = VEXIL_XRAY_BUSY;
    EXPECT_EQ(VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_XRAY_BUSY);
    EXPECT_EQ(capiseam::currentSession(), s);
    s->unselectRc = VEXIL_OK;
    EXPECT_EQ(VEXIL_inquire_devices(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    EXPECT_EQ(capiseam::currentSession(), nullptr);
    EXPECT_EQ(sessions.deleted, 1);
}

TEST_F(CApi, SelectionMakesSelectsAndHandsOverThePatientFlag)
{
    ASSERT_EQ(start(), VEXIL_OK);
    ASSERT_EQ(VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    // The call answers that no device is selected, yet the flag is kept. The session made a few
    // lines below receives it, as lastPatient shows.
    EXPECT_EQ(VEXIL_patient_selected(1), VEXIL_DEVICE_NOT_SELECTED);
    EXPECT_EQ(records("NOTE ", "returns: 38: VEXIL_DEVICE_NOT_SELECTED."), 1);

    EXPECT_EQ(VEXIL_select_device(2), VEXIL_OK);
    EXPECT_EQ(records("INFO ", "New session: Fake 3 session."), 1);
    EXPECT_EQ(sessions.selects, 1);
    EXPECT_EQ(sessions.lastPatient, 1);

    // Special indexes release the session and select nothing.
    for (short idx : {-1, 100, 999}) {
        ASSERT_EQ(VEXIL_select_device(1), VEXIL_OK);
        EXPECT_EQ(VEXIL_select_device(idx), VEXIL_OK) << idx;
        EXPECT_EQ(capiseam::currentSession(), nullptr) << idx;
    }
    // Four sessions were made: one for device 2 and one in each of the three rounds for device 1.
    // All of them are deleted by now, whether through another selection or through a special
    // index.
    EXPECT_EQ(sessions.deleted, sessions.made);
    // Device numbers below 1 (other than -1) never pick a factory, not even the unconfigured first one.
    for (short idx : {0, -2, 3}) {
        EXPECT_EQ(VEXIL_select_device(idx), VEXIL_DEV_NOT_PRESENT) << idx;
        EXPECT_EQ(capiseam::currentSession(), nullptr) << idx;
    }
    EXPECT_EQ(records("ERR  ", "Failed to resolve proper factory, devIndex 0, "), 1);
}

TEST_F(CApi, SelectionFailures)
{
    entries[1].makeNull = true;                          // device 1: null with code 1
    entries[3].makeCode = VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION; // device 2: refuses
    entries[3].makeNull = true;
    ASSERT_EQ(start(), VEXIL_OK);
    ASSERT_EQ(VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    // The factory returned no session although its code says success. Passing that code on would
    // report a selected device that does not exist, so the front end answers with an absent device
    // instead.
    EXPECT_EQ(VEXIL_select_device(1), VEXIL_DEV_NOT_PRESENT);
    EXPECT_EQ(records("ERR  ", "Failed to instantiate session."), 1);
    // A selection resets the other factories: discover again.
    ASSERT_EQ(VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    // Here the factory gives a reason for its refusal, and this code goes to the host and into the
    // log unchanged.
    EXPECT_EQ(VEXIL_select_device(2), VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION);
    EXPECT_EQ(records("ERR  ", "Failed to instantiate session, err: 32: VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION."), 1);
    EXPECT_EQ(capiseam::currentSession(), nullptr);
}

TEST_F(CApi, FailedSelectDevKeepsTheSessionCurrent)
{
    // The tune hook sets the codes on the session before it is selected. A test has no pointer to
    // the session at that moment, so a failing selection cannot be arranged through
    // startSelected().
    entries[1].tune = [](FakeSession& s) {
        s.selectRc = VEXIL_HW_NOT_PRESENT;
        s.statusRc = VEXIL_GRAB_NOT_READY;
    };
    ASSERT_EQ(start(), VEXIL_OK);
    ASSERT_EQ(VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    // Making the session worked and only its selection failed. The code is returned but the
    // session remains current, so the following poll is answered by it, with the fake's progress
    // of 42.
    EXPECT_EQ(VEXIL_select_device(1), VEXIL_HW_NOT_PRESENT);
    short progress = 0;
    EXPECT_EQ(VEXIL_get_device_status(&progress), VEXIL_GRAB_NOT_READY);
    EXPECT_EQ(progress, 42);
}

TEST_F(CApi, LegacyModeShiftsSelectionAndRoundsImageSize)
{
    // Legacy numbering starts at 0, so the front end adds 1 to the number given. The 1 that
    // startSelected() passes becomes device 2, which is table index 3, and the 0 below becomes
    // device 1.
    FakeSession* s = startSelected("[ENVIRONMENTAL]\nLegacyMode = 1\n");
    // Device 1 in legacy numbering is device 2.
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->name(), "Fake 3 session");
    ASSERT_EQ(VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    EXPECT_EQ(VEXIL_select_device(0), VEXIL_OK);
    EXPECT_STREQ(capiseam::currentSession()->name(), "Fake 1 session");

    short w = 0, h = 0, xr = 0, bpp = 0;
    EXPECT_EQ(VEXIL_inquire_image(0, 0, 1, &w, &h, &xr, nullptr, &bpp, nullptr), VEXIL_OK);
    EXPECT_EQ(w, 1364);
    EXPECT_EQ(h, 1020);
    EXPECT_EQ(xr, 10);
    EXPECT_EQ(bpp, 16);

    // The shift applies to special indexes too: 99 becomes 100, which releases the session and
    // selects nothing. This is why -1 cannot be used for that purpose in legacy mode.
    EXPECT_EQ(VEXIL_select_device(99), VEXIL_OK);
    EXPECT_EQ(capiseam::currentSession(), nullptr);
    // -1 becomes 0: no device.
    EXPECT_EQ(VEXIL_select_device(-1), VEXIL_DEV_NOT_PRESENT);
}

TEST_F(CApi, InitGrabbingMapsItsArgument)
{
    FakeSession* s = startSelected();
    ASSERT_TRUE(s);
    // The host counts grab types from 0 and the session from 1, so 0, 1 and 2 arrive as 1, 2 and
    // 3.
    for (short arg : {0, 1, 2}) {
        EXPECT_EQ(VEXIL_init_grabbing(arg), VEXIL_OK);
        EXPECT_EQ(sessions.lastGrabType, arg + 1);
        EXPECT_FALSE(sessions.lastGrabFlag);
    }
    // 0 is a type that no valid argument produces. Finding it unchanged after the two refused
    // calls shows that the session was never asked.
    sessions.lastGrabType = 0;
    EXPECT_EQ(VEXIL_init_grabbing(3), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(VEXIL_init_grabbing(-1), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(sessions.lastGrabType, 0);
    EXPECT_EQ(records("ERR  ", "Invalid parameter value: 3."), 1);

    // A warning from the session is passed to the host as it is and recorded as WARN. The start
    // still counts as a success.
    s->initGrabRc = VEXIL_WARNING_OLD_CAL_FILE;
    EXPECT_EQ(VEXIL_init_grabbing(0), VEXIL_WARNING_OLD_CAL_FILE);
    EXPECT_EQ(records("WARN ", "Old cal file"), 1);

    // The flag value 0x100 has a low byte of 0 and therefore arrives as false, while the grab type
    // is shifted by one just as in the ordinary start.
    EXPECT_EQ(VEXIL_WENDA_TESTER_init_grabbing(2, 0x100), VEXIL_WARNING_OLD_CAL_FILE);
    EXPECT_EQ(sessions.lastGrabType, 3);
    EXPECT_FALSE(sessions.lastGrabFlag); // only the low byte counts
    EXPECT_EQ(VEXIL_WENDA_TESTER_init_grabbing(5, 1), VEXIL_INVALID_PARAMETER_VALUE);
}

TEST_F(CApi, CaptureCallsWithoutSession)
{
    ASSERT_EQ(start(), VEXIL_OK);
    short v = 0;
    int size[2] = {1, 1}, highest = 0;
    // The exports run while this array is being initialised, in the order of the list. The loop
    // afterwards only compares codes, and the log checks look at records already written.
    const struct {
        const char* name;
        short rc;
    } cases[] = {
        {"init_grabbing", VEXIL_init_grabbing(0)},
        {"status", VEXIL_get_device_status(&v)},
        {"image", VEXIL_get_image(nullptr, 8, 1, 0, 0, 1, 1)},
        {"frame", VEXILVH_get_frame(size, 0, &highest, nullptr)},
        {"save", VEXIL_save_image("f.tif", &v, 4)},
        {"finish", VEXIL_finish_grabbing()},
        {"exposure_enabled", VEXIL_exposure_enabled(1)},
        {"hovland_done", VEXIL_Hovland_done()},
        {"get_set_params", VEXIL_get_set_params(2, nullptr)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.rc, VEXIL_DEVICE_NOT_SELECTED) << c.name;
    EXPECT_EQ(records("ERR  ", "Init grabbing failed, device not selected."), 1);
    EXPECT_EQ(records("ERR  ", "Save image failed, device not selected."), 1);
}

TEST_F(CApi, FramesAndSlices)
{
    FakeSession* s = startSelected();
    ASSERT_TRUE(s);
    int size[2] = {4, 4}, highest = -1;
    // The size and the highest index are required and checked in the front end. The pixel buffer
    // may be null, as the later calls show, so a host can ask for the frame range alone.
    EXPECT_EQ(VEXILVH_get_frame(nullptr, 0, &highest, nullptr), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(VEXILVH_get_frame(size, 0, nullptr, nullptr), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(records("ERR  ", "Null parameter value given."), 2);

    // Probing past the frames is not an error in the log.
    const int before = records("ERR  ", "returns: 39");
    // The fake reports 3 as the highest frame. Indexes -1 and 4 lie outside 0 to 3 and count as
    // probing, so their refusal leaves no ERR record; the same code for frame 2, which should
    // exist, is logged as an error.
    s->frameRc = VEXIL_INVALID_PARAMETER_VALUE;
    EXPECT_EQ(VEXILVH_get_frame(size, -1, &highest, nullptr), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(highest, 3);
    EXPECT_EQ(VEXILVH_get_frame(size, 4, &highest, nullptr), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(records("ERR  ", "returns: 39"), before);
    EXPECT_EQ(VEXILVH_get_frame(size, 2, &highest, nullptr), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(records("ERR  ", "returns: 39"), before + 1);

    int first = 0;
    short second = 0;
    // A null file name reaches the session as an empty string, so session code need not handle a
    // null pointer here.
    EXPECT_EQ(VEXIL_save_image_slice(nullptr, &second, 4, 0, &first), VEXIL_OK);
    EXPECT_EQ(sessions.lastSaveSliceName, "");
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, 6);
}

// A start that fails is a failed capture: until the next start nothing reports the earlier capture
// done or hands its image out again, whatever the session still holds.
TEST_F(CApi, AFailedStartHandsOutNothingOfTheLastCapture)
{
    FakeSession* s = startSelected();
    ASSERT_TRUE(s);
    // Covers three ways to fail: the session answers with an error code, the argument is refused
    // before the session is asked (7, with the session ready to succeed), and the session throws.
    // The last column is what later polls have to report, which differs from the start's own
    // return value in the last two rows.
    const struct {
        short startRc; // what the session answers (0: it throws)
        short arg;     // the host's argument
        short after;   // what the status and the finish answer then
    } cases[] = {
        {VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION, 0, VEXIL_UNABLE_TO_MAKE_TCP_CONNECTION},
        {VEXIL_TRANSFER_ERROR, 1, VEXIL_TRANSFER_ERROR},
        {VEXIL_DEV_NOT_PRESENT, 2, VEXIL_DEV_NOT_PRESENT},
        {VEXIL_OK, 7, VEXIL_INVALID_PARAMETER_VALUE},
        {0, 0, VEXIL_OPERATION_FAILED},
        // Codes that would read as a capture under way or done never reach the status.
        {VEXIL_GRAB_BUSY, 0, VEXIL_GRAB_INIT_ERROR},
        {VEXIL_GRAB_NOT_READY, 0, VEXIL_GRAB_INIT_ERROR},
    };
    const std::string saved = file("images/kept.tif");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startRc);
        // A whole capture first: the session would answer for it.
        s->initGrabRc = VEXIL_OK;
        s->throwOnInit = false;
        s->statusRc = VEXIL_OK;
        s->finishRc = VEXIL_OK;
        s->imageRc = VEXIL_OK;
        ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
        short progress = 0;
        EXPECT_EQ(VEXIL_get_device_status(&progress), VEXIL_OK);
        EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);

        s->initGrabRc = c.startRc;
        s->throwOnInit = c.startRc == 0;
        // For a refused argument or an exception the start returns the same code that the polls
        // will give. Otherwise the host gets the session's code unchanged: a start answered with
        // VEXIL_GRAB_BUSY returns that, although the status afterwards reads
        // VEXIL_GRAB_INIT_ERROR.
        EXPECT_EQ(VEXIL_init_grabbing(c.arg), c.startRc == VEXIL_OK || c.startRc == 0 ? c.after : c.startRc);
        // Polled twice because the failure must persist and not be used up by the first answer.
        // The progress is preset to 5 to show that each poll clears it.
        for (int poll = 0; poll < 2; ++poll) {
            progress = 5;
            EXPECT_EQ(VEXIL_get_device_status(&progress), c.after);
            EXPECT_EQ(progress, 0);
        }
        // The fake would answer the finish with OK. The host must still get the failed start's
        // code, while the count proves that the call was forwarded.
        const int finishes = sessions.finishes;
        EXPECT_EQ(VEXIL_finish_grabbing(), c.after);
        EXPECT_EQ(sessions.finishes, finishes + 1); // the session still ends what it has running
        EXPECT_EQ(VEXIL_get_device_status(&progress), c.after);

        // The fake would hand out an image, so an unchanged count shows that the front end refused
        // by itself. The outputs below start with non-zero values and must come back cleared, the
        // highest frame as -1 because frame 0 would be a valid index.
        const int imageCalls = sessions.imageCalls;
        unsigned char pixel[2] = {0, 0};
        short value = 0;
        int size[2] = {4, 4}, highest = 9, first = 3;
        short second = 3;
        EXPECT_EQ(VEXIL_get_image(pixel, 16, 1, 0, 0, 1, 1), VEXIL_NO_IMAGE_DATA);
        EXPECT_EQ(VEXIL_save_image(saved.c_str(), &value, 4), VEXIL_NO_IMAGE_DATA);
        EXPECT_EQ(VEXIL_save_image_slice(saved.c_str(), &second, 4, 0, &first), VEXIL_NO_IMAGE_DATA);
        EXPECT_EQ(VEXILVH_get_frame(size, 0, &highest, nullptr), VEXIL_NO_IMAGE_DATA);
        EXPECT_EQ(highest, -1);
        EXPECT_EQ(first, 0);
        EXPECT_EQ(second, 0);
        EXPECT_EQ(sessions.imageCalls, imageCalls);
    }

    // The next start that succeeds hands the session's answers back.
    s->initGrabRc = VEXIL_WARNING_OLD_CAL_FILE;
    // The warning code set above counts as a successful start, so it lifts the block and status
    // and image come from the session again.
    s->throwOnInit = false;
    EXPECT_EQ(VEXIL_init_grabbing(0), VEXIL_WARNING_OLD_CAL_FILE);
    short progress = 0;
    EXPECT_EQ(VEXIL_get_device_status(&progress), VEXIL_OK);
    EXPECT_EQ(progress, 42);
    unsigned char pixel[2] = {0, 0};
    EXPECT_EQ(VEXIL_get_image(pixel, 16, 1, 0, 0, 1, 1), VEXIL_OK);

    // A start refused over a capture the session keeps running leaves that capture the host's.
    s->initGrabRc = VEXIL_OPERATION_FAILED;
    // With this set the fake says that a capture is still running. A refused start must then not
    // mark that capture as failed, neither when the session refuses nor when the argument is
    // invalid, or the host would lose an image still being taken.
    s->underWay = true;
    s->statusRc = VEXIL_GRAB_BUSY;
    EXPECT_EQ(VEXIL_init_grabbing(0), VEXIL_OPERATION_FAILED);
    EXPECT_EQ(VEXIL_init_grabbing(9), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(VEXIL_get_device_status(&progress), VEXIL_GRAB_BUSY);
    EXPECT_EQ(VEXIL_get_image(pixel, 16, 1, 0, 0, 1, 1), VEXIL_OK);
    s->underWay = false;

    // So does a new selection, and the tester's start keeps the same rule.
    s->initGrabRc = VEXIL_TRANSFER_ERROR;
    EXPECT_EQ(VEXIL_WENDA_TESTER_init_grabbing(0, 0), VEXIL_TRANSFER_ERROR);
    EXPECT_EQ(VEXIL_get_device_status(&progress), VEXIL_TRANSFER_ERROR);
    ASSERT_EQ(VEXIL_select_device(1), VEXIL_OK);
    // The selection replaced the session, so the old pointer is no longer valid and has to be
    // fetched again before a code is set.
    s = dynamic_cast<FakeSession*>(capiseam::currentSession());
    ASSERT_TRUE(s);
    s->statusRc = VEXIL_OK;
    EXPECT_EQ(VEXIL_get_device_status(&progress), VEXIL_OK);
}

// An exception must not cross the C interface. It becomes a return code and a log record with the
// function's name and the message, and the module mutex has to be free again afterwards.
TEST_F(CApi, ExceptionBecomesOperationFailedAndFreesTheMutex)
{
    FakeSession* s = startSelected();
    ASSERT_TRUE(s);
    s->throwOnStatus = true;
    short progress = 0;
    EXPECT_EQ(VEXIL_get_device_status(&progress), VEXIL_OPERATION_FAILED);
    const std::string t = readFile(logPath());
    EXPECT_NE(t.find("Catched exception on: "), std::string::npos) << t;
    EXPECT_NE(t.find(", VEXIL_get_device_status(). Message: status exploded"), std::string::npos) << t;
    EXPECT_EQ(records("ERR  ", "returns: 101: VEXIL_OPERATION_FAILED."), 1);

    boost::mutex& m = Env::getModuleIfMutex();
    // try_lock is used so that a mutex left taken shows up as a failed check instead of a test
    // that hangs. It is unlocked at once because later exports need it.
    ASSERT_TRUE(m.try_lock());
    m.unlock();
    s->throwOnStatus = false;
    EXPECT_EQ(VEXIL_get_device_status(&progress), VEXIL_GRAB_BUSY);
}

// The exit passes on the session's refusal and then changes nothing: the library stays initialised
// and the session stays current. The host can go on polling and try the exit again, which succeeds
// once the session agrees.
TEST_F(CApi, ExitRefusedWhileTheSessionWillNotLetGo)
{
    FakeSession* s = startSelected();
    ASSERT_TRUE(s);
    s->unselectRc = VEXIL_NOT_AVAILABLE;
    EXPECT_EQ(VEXIL_exit(), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(records("WARN ", "VEXIL_exit(): Session terminate did not succeed, err: 43: VEXIL_NOT_AVAILABLE. "
                               "Cannot process the request."),
              1);
    EXPECT_TRUE(Env::isVexilInitCalled());
    EXPECT_EQ(capiseam::currentSession(), s);
    EXPECT_EQ(sessions.lastPatient, 0);

    // Group 2 in its default mode 3: polling leaves no record for the OK states.
    const size_t before = logSize();
    for (short rc : {VEXIL_GRAB_NOT_READY, VEXIL_GRAB_BUSY, VEXIL_GRAB_DONE, VEXIL_OK}) {
        s->statusRc = rc;
        short progress = 0;
        EXPECT_EQ(VEXIL_get_device_status(&progress), rc);
    }
    // Comparing the file size catches a record of any severity or wording, which a search for
    // particular text would not.
    EXPECT_EQ(logSize(), before);
    s->statusRc = VEXIL_GRAB_TIMEOUT;
    short progress = 0;
    EXPECT_EQ(VEXIL_get_device_status(&progress), VEXIL_GRAB_TIMEOUT);
    EXPECT_EQ(records("ERR  ", "returns: 5: VEXIL_GRAB_TIMEOUT."), 1);

    s->unselectRc = VEXIL_OK;
    EXPECT_EQ(VEXIL_exit(), VEXIL_OK);
    EXPECT_FALSE(Env::isVexilInitCalled());
    EXPECT_EQ(sessions.deleted, sessions.made);
    // All four factories are destroyed, the two unconfigured ones included.
    EXPECT_EQ(spy.destroyed.size(), 4u);
}

// Finishing before the image is complete is an ordinary action of the host, so its code is
// recorded as INFO and must not appear among the errors.
TEST_F(CApi, FinishGrabbingUnfinishedIsInfo)
{
    FakeSession* s = startSelected();
    ASSERT_TRUE(s);
    s->finishRc = VEXIL_IMAGE_UNFINISHED;
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_IMAGE_UNFINISHED);
    EXPECT_EQ(records("INFO ", "returns: 21: VEXIL_IMAGE_UNFINISHED."), 1);
    EXPECT_EQ(records("ERR  ", "returns: 21"), 0);
}

// A session derived from CVhDevice, which brings the image lock that FakeSession does not exercise
// here. The overrides return fixed codes, except that getImage can be made to throw.
class LegacyFake : public CVhDevice {
public:
    const char* reprcFileTag() const override { return "?"; }
    short selectDev() override { return 1; }
    short unselectDev() override { return 1; }
    short getD(int, double*) override { return 36; }
    short getS(int, wchar_t*, int) override { return 36; }
    short setD(int, double) override { return 37; }
    short setS(int, const wchar_t*, int) override { return 37; }
    short initGrabbing(session::GrabType, bool) override { return 1; }
    short getDeviceStatus(short*) override { return 1; }
    short finishGrabbing() override { return 1; }
    short getParams(long, VexilParam*, char*, long, long, long*) override { return 36; }
    short setParams(VexilParam*, long) override { return 37; }
    short getSetParams(short, short*) override { return 12; }
    short getReadyRequest(short*) override { return 1; }
    short programSensor(long, long, long, long, unsigned char) override { return 1; }
    short exposureEnabled(short) override { return 1; }
    short exposureDone(short*) override { return 1; }
    short ConfigureCalibration(short, short) override { return 1; }
    short getImage(unsigned char*, int depth, int, int, int, int, int) override
    {
        // A depth of 99 is the agreed trigger for a copy that fails while the caller holds the
        // image lock.
        if (depth == 99)
            throw std::runtime_error("copy failed");
        return VEXIL_OK;
    }
};

TEST_F(CApi, LegacyImageLockIsReleasedOnEveryWayOut)
{
    entries[1].configured = false;
    entries[3].configured = false;
    // Replaces the fixture's builder before the start, so the table holds a single factory. It
    // reports itself configured when the devices are inquired and so becomes device 1.
    session::seam::setFactoryBuilder([](std::vector<session::FactoryIF*>& t) {
        struct F : session::FactoryIF {
            void setPatientName(const std::string&, const std::string&) override {}
            void inquireDevices(bool) override { factoringState(session::FS_CONFIGURED); }
            int devType() const override { return 0; }
            const char* name() const override { return "Legacy"; }
            session::SessionIF* makeSession(short& code) override
            {
                code = 1;
                return new LegacyFake();
            }
        };
        t.push_back(new F());
    });
    // The helper returns null although the selection succeeded, because this session is not a
    // FakeSession. The real object is fetched by its own class below.
    FakeSession* none = startSelected();
    EXPECT_EQ(none, nullptr);
    auto* dev = dynamic_cast<LegacyFake*>(capiseam::currentSession());
    ASSERT_TRUE(dev);
    unsigned char pixel[2] = {0, 0};
    EXPECT_EQ(VEXIL_get_image(pixel, 99, 1, 0, 0, 1, 1), VEXIL_OPERATION_FAILED);
    // A lock left taken would block here.
    EXPECT_EQ(VEXIL_get_image(pixel, 16, 1, 0, 0, 1, 1), VEXIL_OK);
    // Taking the lock from outside shows that the successful copy released it as well; otherwise
    // this line would block.
    dev->lockWriteImage();
    dev->unlockWriteImage();
}

TEST_F(CApi, PatientNamesAndStringAttributesReachTheFactories)
{
    ASSERT_EQ(start(), VEXIL_OK);
    // The lengths decide, not the terminators: 4 characters of the name give "Doe," and 3 of the
    // identifier give "123".
    EXPECT_EQ(VEXIL_set_patient_name("Doe, John", 4, "12345", 3), VEXIL_OK);
    EXPECT_EQ(spy.patientName, "Doe,");
    EXPECT_EQ(spy.patientId, "123");
    EXPECT_EQ(VEXIL_reset_patient_name(), VEXIL_OK);
    EXPECT_EQ(spy.patientName, "");
    EXPECT_EQ(spy.patientId, "");

    const wchar_t txt[] = L"PAN\u0101\"x";
    EXPECT_EQ(VEXIL_set_Sparam(60001, txt, 6), VEXIL_OK);
    // The text is sent to all four factories, unconfigured ones included, and needs no selected
    // device. Tag 100 at the end goes to the session instead and fails without one.
    ASSERT_EQ(spy.attribs.size(), 4u);
    // The text is narrowed to one byte per character. U+0101 does not fit and arrives as 0xFF,
    // while the quote passes unchanged.
    EXPECT_EQ(spy.attribs[0], std::string("60001=PAN\xff\"x"));
    // The host's text reaches the log only in printable form.
    EXPECT_TRUE(logHas("txt: \"PAN\\x")) << readFile(logPath());
    EXPECT_EQ(VEXIL_set_Sparam(100, txt, 3), VEXIL_DEVICE_NOT_SELECTED);
}

TEST_F(CApi, ErrorNamesVersionsAndLimits)
{
    char buf[64];
    // The name has 19 characters and needs 20 bytes with its terminator. A length of 20 therefore
    // fits, 19 yields 18 characters, 5 yields "DEVI" and 1 leaves an empty string; the cut text is
    // terminated in each case.
    const struct {
        short code;
        int len;
        short rc;
        const char* text;
    } cases[] = {
        {38, 64, VEXIL_OK, "DEVICE_NOT_SELECTED"},
        {38, 5, VEXIL_BUFFER_TOO_SMALL_STRINGDATA, "DEVI"},
        {38, 1, VEXIL_BUFFER_TOO_SMALL_STRINGDATA, ""},
        {38, 19, VEXIL_BUFFER_TOO_SMALL_STRINGDATA, "DEVICE_NOT_SELECTE"},
        {38, 20, VEXIL_OK, "DEVICE_NOT_SELECTED"},
    };
    for (const auto& c : cases) {
        std::memset(buf, 'q', sizeof buf);
        EXPECT_EQ(VEXIL_get_error_string(c.code, buf, c.len), c.rc) << c.len;
        EXPECT_STREQ(buf, c.text) << c.len;
    }
    EXPECT_EQ(VEXIL_get_error_string(11, buf, 64), VEXIL_BAD_PARAM_VALUE);
    std::memset(buf, 'q', sizeof buf);
    // With a length of 0 there is no room even for a terminator, so the buffer must stay
    // untouched.
    EXPECT_EQ(VEXIL_get_error_string(38, buf, 0), VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
    EXPECT_EQ(buf[0], 'q');

    int a = -1, b = -1, c = -1, d = -1, e = -1;
    EXPECT_EQ(VEXILVH_get_version(2, &a, &b, &c, &d, &e), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(VEXILVH_get_version(21, &a, &b, &c, &d, &e), VEXIL_OK);
    EXPECT_EQ(a * 1000 + b * 100 + c * 10 + d, 1000);
    EXPECT_EQ(e, -1);
    EXPECT_EQ(VEXILVH_get_version(1, &a, &b, &c, nullptr, &e), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(VEXILVH_get_version(1, &a, &b, &c, &d, &e), VEXIL_OK);
    EXPECT_EQ(a, Env::getVexilVersion().major);

    char branch[2];
    int commitTime[6] = {-1, -1, -1, -1, -1, -1};
    VersionGitInfo info{};
    info.branch = branch;
    info.branchLen = 1;
    info.commitTime = commitTime;
    // The branch buffer has room for the terminator alone, so a non-empty branch name is reported
    // as too long. A build without a branch name gets OK, and the commit time is filled in either
    // way.
    const bool cut = !Env::getVexilVersion().branch.empty();
    EXPECT_EQ(VEXIL_get_version_git(&a, nullptr, nullptr, nullptr, nullptr, &info),
              cut ? VEXIL_BUFFER_TOO_SMALL_STRINGDATA : VEXIL_OK);
    EXPECT_EQ(branch[0], 0);
    EXPECT_EQ(commitTime[0], Env::getVexilVersion().commitTime.year);

    EXPECT_EQ(VEXIL_get_max_param(), 1429);
    // The tags lie on both sides of points where the type changes: 99 and 100, 102 and 103, 1419
    // and 1420. Shifting a range by one therefore shows here.
    const struct {
        int tag;
        short type;
    } types[] = {{99, 2},   {100, 0},   {102, 0},   {103, 2},  {110, 1},  {500, 1},
                   {505, 2},  {1012, 2},  {1014, 2},  {1419, 0}, {1420, 2}, {-1, 2}};
    for (const auto& t : types)
        EXPECT_EQ(VEXIL_get_param_type(t.tag), t.type) << t.tag;
}

TEST_F(CApi, PatientNameScrambler)
{
    char out[64];
    // The length is the buffer's size on the way in and the length of the text on the way out. It
    // has to be set again before each call that follows a successful one.
    int len = 10;
    EXPECT_EQ(VEXIL_pn(1, "Doe John", 8, out, &len), VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
    EXPECT_EQ(len, 10);
    // All ten characters are upper-case hex digits, the last included, so a result that is cut off
    // fills the buffer without a terminator inside the given length.
    for (int i = 0; i < len; ++i)
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(out[i])) && !std::islower(out[i])) << out[i];
    len = 64;
    EXPECT_EQ(VEXIL_pn(1, "Doe John", 8, out, &len), VEXIL_OK);
    // Eight input characters at two hex digits each would make 16. The result is longer, so it
    // carries more than the name itself.
    EXPECT_GT(len, 16);
    EXPECT_EQ(len % 2, 0);
    len = 64;
    EXPECT_EQ(VEXIL_pn(2, "x", 1, out, &len), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(VEXIL_pn(1, "x", 0, out, &len), VEXIL_BAD_PARAM_VALUE);
    EXPECT_EQ(VEXIL_pn(1, nullptr, 1, out, &len), VEXIL_BAD_PARAM_VALUE);
    len = 0;
    EXPECT_EQ(VEXIL_pn(1, "x", 1, out, &len), VEXIL_BAD_PARAM_VALUE);
}

TEST_F(CApi, StringsByIdentifier)
{
    ASSERT_EQ(start("[LOGFILE]\nLogFilePath = " + logsDir() + "\n"), VEXIL_OK);
    char buf[512];
    int arg = -1;

    // The path is cut to nine characters plus the terminator, and the too-small code tells the
    // host to come back with more room.
    EXPECT_EQ(VEXIL_get_string(8, buf, 10, nullptr), VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
    EXPECT_EQ(std::string(buf), logPath().substr(0, 9));
    EXPECT_EQ(VEXIL_get_string(18, buf, sizeof buf, &arg), VEXIL_OK);
    EXPECT_EQ(std::string(buf), Env::getDirDefaultImages());
    EXPECT_EQ(arg, 0);

    // This identifier answers OK without writing to the buffer, which keeps its fill. Identifier 3
    // below, asked while there are no images, writes an empty string and reports that nothing is
    // available.
    std::memset(buf, 'q', sizeof buf);
    EXPECT_EQ(VEXIL_get_string(23, buf, sizeof buf, &arg), VEXIL_OK);
    EXPECT_EQ(buf[0], 'q');

    EXPECT_EQ(VEXIL_get_string(3, buf, sizeof buf, &arg), VEXIL_NOT_AVAILABLE);
    EXPECT_STREQ(buf, "");

    const std::string images = file("images") + "/";
    writeFile(images + "a_HOVLAND.tif", "1");
    writeFile(images + "b_CEPH.tif", "2");
    // The older time is set explicitly because two writes in a row can get the same time stamp.
    // The older file also comes first by name, so an answer sorted by name would fail.
    std::filesystem::last_write_time(images + "a_HOVLAND.tif",
                                     std::filesystem::last_write_time(images + "b_CEPH.tif") - std::chrono::hours(1));
    EXPECT_EQ(VEXIL_get_string(2, buf, sizeof buf, &arg), VEXIL_OK);
    EXPECT_EQ(std::string(buf), images + "b_CEPH.tif");
    EXPECT_EQ(arg, 2);
    EXPECT_EQ(VEXIL_get_string(3, buf, sizeof buf, &arg), VEXIL_OK);
    EXPECT_EQ(std::string(buf), images + "a_HOVLAND.tif");

    EXPECT_EQ(VEXIL_get_string(1, nullptr, 10, nullptr), VEXIL_OPERATION_FAILED);
}

TEST_F(CApi, ReprocessingAndUpgradesMakeTheCurrentSession)
{
    ASSERT_EQ(start(), VEXIL_OK);
    // Starts at -1 to show that a failed reprocessing clears the value.
    short value = -1;
    // Nobody claims the file: the fallback session, which finds no stored capture there.
    EXPECT_EQ(VEXIL_reprocess_image("raw\x01.raw", "out.tif", &value, 4), VEXIL_FILE_NOT_OPENED);
    EXPECT_EQ(value, 0);
    ASSERT_TRUE(capiseam::currentSession());
    EXPECT_STREQ(capiseam::currentSession()->name(), "Reprocess image");
    EXPECT_TRUE(logHas("rawFileName: \"raw\\x01.raw\""));

    // Table entry 2 is not configured as a device. Claiming the raw file is enough for its factory
    // to supply the session, and that session replaces the fallback one.
    entries[2].claimsReprc = true;
    EXPECT_EQ(VEXIL_reprocess_image("raw.raw", "out.tif", &value, 4), VEXIL_OK);
    EXPECT_EQ(value, 77);
    EXPECT_STREQ(capiseam::currentSession()->name(), "Fake 2 session");

    DeviceInfo info{};
    // Step 1 starts an upgrade and is refused while another session is current. Without a session
    // it needs a factory that offers the upgrade, and step 2 needs the session that step 1 made.
    EXPECT_EQ(VEXILVH_upd_software(1, "host", "fw.bin", info), VEXIL_BAD_MODE);
    EXPECT_EQ(VEXILVH_upd_software(3, "host", "fw.bin", info), VEXIL_INVALID_PARAMETER_VALUE);
    ASSERT_EQ(VEXIL_select_device(-1), VEXIL_OK);
    EXPECT_EQ(VEXILVH_upd_software(2, "host", "fw.bin", info), VEXIL_DEVICE_NOT_SELECTED);
    EXPECT_EQ(VEXILVH_upd_software(1, "host", "fw.bin", info), VEXIL_DEVICE_NOT_SELECTED);
    // Without a session, missing arguments still answer the missing session first.
    for (int step : {1, 2})
        for (const char* file : {static_cast<const char*>(nullptr), "fw.bin"})
            EXPECT_EQ(VEXILVH_upd_software(step, nullptr, file, info), VEXIL_DEVICE_NOT_SELECTED) << step;
    // The step number is checked before anything else, so 3 is invalid even when the session and
    // both texts are missing.
    EXPECT_EQ(VEXILVH_upd_software(3, nullptr, nullptr, info), VEXIL_INVALID_PARAMETER_VALUE);
    entries[0].offersUpgrade = true;
    EXPECT_EQ(VEXILVH_upd_software(1, "host", nullptr, info), VEXIL_DEVICE_NOT_SELECTED);
    EXPECT_FALSE(capiseam::currentSession());
    // This is the one combination that works: no current session, a factory offering the upgrade,
    // and a file name. It leaves the upgrade session current, and the fake's answer to step 2 is
    // then logged with both host texts.
    EXPECT_EQ(VEXILVH_upd_software(1, "host", "fw.bin", info), VEXIL_OK);
    EXPECT_EQ(VEXILVH_upd_software(2, "host", "fw.bin", info), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(records("INFO ", "Failed to start to upgrade, addr \"host\", file: \"fw.bin\", err: 43"), 1);
}

// A host's file name that holds a line break and the start of a record cannot forge a record of its own:
// every record that shows it shows it printable, and the filtered log has no such record.
TEST_F(CApi, HostTextsCannotForgeLogRecords)
{
    ASSERT_EQ(start(), VEXIL_OK);
    // After the line break the name looks like the beginning of a genuine record, with date, time
    // and the severity column. Written raw, it would stand on a line of its own and be taken for
    // an error of the library.
    const char* forged = "x\nWed 2026.01.01 00:00:00 ERR   -      FORGED\r\n.tif";
    short value = -1;
    EXPECT_NE(VEXIL_reprocess_image(forged, forged, &value, 4), VEXIL_OK);
    DeviceInfo info{};
    EXPECT_NE(VEXILVH_upd_software(1, forged, forged, info), VEXIL_OK);
    for (const std::string& l : logLines())
        EXPECT_NE(l.rfind("Wed 2026.01.01", 0), 0u) << l;
    EXPECT_TRUE(logHas("x\\x0AWed 2026.01.01 00:00:00 ERR   -      FORGED\\x0D\\x0A.tif"));

    const std::string filtered = file("filtered.log");
    // Filtering for errors would let the imitated ERR line through if it had become a record. No
    // line with its text may be left in the result.
    ASSERT_EQ(VEXILVH_filter_logfile(0, logPath().c_str(), filtered.c_str(), LS_ERR, 0, 0), VEXIL_OK);
    std::istringstream ss(readFile(filtered));
    for (std::string l; std::getline(ss, l);)
        EXPECT_EQ(l.find("FORGED"), std::string::npos) << l;
}

// Held inside the reprocessing of StatusPollsAnswerDuringAReprocessing.
std::atomic<bool> gReprocessEntered{false};
// Set by the test thread to let the reprocessing go on. Both flags are atomic because the two
// threads read and write them without a lock.
std::atomic<bool> gReprocessRelease{false};

TEST_F(CApi, StatusPollsAnswerDuringAReprocessing)
{
    ASSERT_EQ(start(), VEXIL_OK);
    entries[2].claimsReprc = true;
    entries[2].tune = [](FakeSession& s) {
        // Runs on the host thread in the middle of the reprocessing and keeps it there until the
        // test has done its polls. The limit of 5 s ends the wait even if the release never comes.
        s.onPreprocess = [] {
            gReprocessEntered = true;
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!gReprocessRelease && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    };
    short rc = 0;
    std::thread host([&rc] { rc = VEXIL_reprocess_image("raw.raw", "out.tif", nullptr, 4); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!gReprocessEntered && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(gReprocessEntered);

    // The reprocessing holds the module mutex: polls answer without it, and nothing else gets in.
    const auto t0 = std::chrono::steady_clock::now();
    // The -1 has to survive, since a poll that cannot reach the session does not touch the
    // progress. A null pointer is still recognised as a bad argument at that moment.
    short p = -1;
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(VEXIL_get_device_status(nullptr), VEXIL_INVALID_PARAMETER_VALUE);
    // 100 ms is far below the 5 s for which the reprocessing can be held, so a poll that waited
    // for the mutex would fail this check.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_EQ(p, -1);
    gReprocessRelease = true;
    // The join comes after the release and before rc is read: the other thread writes rc, and
    // joining makes its value visible here.
    host.join();
    EXPECT_EQ(rc, VEXIL_OK);
    // Afterwards the reprocessing's session answers the polls.
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_GRAB_BUSY);
    EXPECT_EQ(p, 42);
}

// The flat panel's map file names; a serial number that could name a file outside the calibration
// directory is refused.
TEST_F(CApi, PanelMapFileNames)
{
    ASSERT_EQ(start("CalibFiles = " + file("calib") + "\n"), VEXIL_OK);
    const std::string dir = file("calib") + "/";
    // A serial of letters, digits, hyphen and underscore is accepted. Slashes, spaces and an empty
    // serial are refused because the serial becomes part of a path, and so is type 4, as the map
    // types end at 3.
    const struct {
        int type;
        const char* serial;
        short rc;
        std::string name;
    } cases[] = {
        {1, "SN-1_a", VEXIL_OK, dir + "QuarnSN-1_a_badmap.tif"},
        {2, "SN-1_a", VEXIL_OK, dir + "QuarnSN-1_a_flatmap.tif"},
        {3, "SN-1_a", VEXIL_OK, dir + "QuarnSN-1_a_offsetmap.tif"},
        {4, "SN-1_a", VEXIL_INVALID_PARAMETER_VALUE, ""},
        {1, "../../etc/x", VEXIL_INVALID_PARAMETER_VALUE, ""},
        {2, "a/b", VEXIL_INVALID_PARAMETER_VALUE, ""},
        {3, "a b", VEXIL_INVALID_PARAMETER_VALUE, ""},
        {1, "", VEXIL_INVALID_PARAMETER_VALUE, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.serial);
        DeviceInfo info{};
        info.devType = 1;
        info.sensorType = 3;
        info.opMode = 2;
        std::snprintf(info.serial, sizeof info.serial, "%s", c.serial);
        // Preset so that a refused call can be seen to write nothing at all, not even an empty
        // string.
        char buf[256] = "untouched";
        EXPECT_EQ(VEXILVH_get_cal_filename(c.type, 0, buf, sizeof buf, info), c.rc);
        EXPECT_EQ(std::string(buf), c.rc == VEXIL_OK ? c.name : "untouched");
    }
    EXPECT_EQ(records("ERR  ", "Invalid arg: sn: \"../../etc/x\""), 1);

    // The name and its terminator must fit.
    DeviceInfo info{};
    info.sensorType = 3;
    info.opMode = 1;
    std::snprintf(info.serial, sizeof info.serial, "SN1");
    const std::string name = dir + "QuarnSN1_badmap.tif";
    // Exactly as large as the name with its terminator. Passing one byte less is refused outright
    // as an invalid parameter and no shortened name is accepted, since a cut path could denote
    // another file.
    std::vector<char> buf(name.size() + 1, 'x');
    EXPECT_EQ(VEXILVH_get_cal_filename(1, 0, buf.data(), static_cast<int>(name.size()), info),
              VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(records("ERR  ", "Target buffer too short: " + std::to_string(name.size())), 1);
    EXPECT_EQ(VEXILVH_get_cal_filename(1, 0, buf.data(), static_cast<int>(buf.size()), info), VEXIL_OK);
    EXPECT_EQ(std::string(buf.data()), name);
}

TEST_F(CApi, HovlandCalls)
{
    FakeSession* s = startSelected();
    ASSERT_TRUE(s);
    // Different non-zero values, so that a sum of 0 after the unavailable call shows that both
    // outputs were cleared.
    int a = 5, b = 6;
    EXPECT_EQ(VEXIL_Hovland_min_max_layers(&a, nullptr), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(VEXIL_Hovland_min_max_layers(&a, &b), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(a + b, 0);
    // A call the device does not support counts as a NOTE. Calls refused for null pointers add
    // nothing to this count, which is why it only reaches 2 at the end.
    EXPECT_EQ(records("NOTE ", "returns: 43: VEXIL_NOT_AVAILABLE."), 1);
    EXPECT_EQ(VEXIL_Hovland_getAFStatus(nullptr), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(VEXIL_Hovland_getTopographyInfo(&a, nullptr), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(VEXIL_Hovland_getAFStatus(&a), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(records("NOTE ", "returns: 43: VEXIL_NOT_AVAILABLE."), 2);
}

} // namespace

// The line sensor's calibration exports over whole gray exposures.
TEST_F(CApi, LineSensorCalibration)
{
    ASSERT_EQ(start(), VEXIL_OK);
    DeviceInfo info{};
    info.devType = 1;
    info.sensorType = 2;
    info.opMode = 1;
    std::snprintf(info.serial, sizeof info.serial, "4711");

    char name[16];
    // The second argument becomes the digit in the name and the operating mode picks the letter:
    // mode 1 with 2 gives "p2", and mode 2 with 1 gives "c1" below.
    EXPECT_EQ(VEXILVH_get_cal_filename(0, 2, name, sizeof name, info), VEXIL_OK);
    EXPECT_STREQ(name, "4711.p2.cal");
    info.opMode = 2;
    std::snprintf(info.serial, sizeof info.serial, "A12");
    EXPECT_EQ(VEXILVH_get_cal_filename(0, 1, name, 12, info), VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
    EXPECT_EQ(VEXILVH_get_cal_filename(0, 1, name, 13, info), VEXIL_OK);
    EXPECT_STREQ(name, "A12.c1.cal");

    vexil::test::CalImageBuilder pan = vexil::test::panExposure();
    CalibrationImage panImg = pan.calImage();
    const std::string panFile = file("A12.p1.cal");
    // The same data with sensor type 3 is refused, although the image itself is good. The refusal
    // comes first, so the file checked afterwards can only stem from the accepted call.
    DeviceInfo panel = info;
    panel.sensorType = 3;
    EXPECT_EQ(VEXILVH_calibrate_pan(&panImg, pan.pixels(), panFile.c_str(), panel), VEXIL_INVALID_PARAMETER_VALUE);
    const std::string report = file("status.txt");
    EXPECT_EQ(VEXILVH_analyze_image(0, &panImg, pan.pixels(), report.c_str()), VEXIL_OK);
    EXPECT_EQ(readFile(report).rfind("Ccdid\t", 0), 0u);
    EXPECT_EQ(VEXILVH_calibrate_pan(&panImg, pan.pixels(), panFile.c_str(), info), VEXIL_OK);
    EXPECT_NE(readFile(panFile).find("Calibrated with Vexil "), std::string::npos);

    // The ceph exposure is no pan image; in detect mode without a phantom the fallback offset comes back.
    vexil::test::CalImageBuilder ceph = vexil::test::cephExposure(false);
    CalibrationImage cephImg = ceph.calImage();
    const std::string cephFile = file("A12.c1.cal");
    EXPECT_EQ(VEXILVH_calibrate_pan(&cephImg, ceph.pixels(), panFile.c_str(), info), VEXIL_INVALID_PARAMETER_VALUE);
    // Distinct start values show that the call replaces all three fields. The fallback gives x =
    // 627 / 3 = 209 and y = 258 / 3 = 86.
    CephOffsetParam off{1, 2, 3.5f};
    EXPECT_EQ(VEXILVH_calibrate_ceph(0, &cephImg, ceph.pixels(), &off, cephFile.c_str(), info),
              VEXIL_SENSOR_CEPH_CALIB_PHANTOM_NOT_FOUND);
    EXPECT_EQ(off.x, 627 / 3);
    EXPECT_EQ(off.y, 258 / 3);
    EXPECT_EQ(off.yLowTop, 1013.0f);
    // The calibration file is written even though the phantom was not found, and begins with the
    // fallback values in the order 1013, 209, 86.
    EXPECT_EQ(readFile(cephFile).rfind("1013\n209\n86\n", 0), 0u);
}

// Files the library reads that are named pipes are refused at once with the reader's file error.
TEST_F(CApi, NamedPipesAreRefusedAtOnce)
{
    ASSERT_EQ(start(), VEXIL_OK);
    const std::string pipe = file("pipe");
    // Opening a pipe for reading normally blocks until somebody opens it for writing, and nobody
    // does here. A reader that skips the check for a regular file would therefore hang.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string out = file("out");
    const struct {
        const char* name;
        short rc;
        std::function<short()> call;
    } calls[] = {
        {"filter_logfile", VEXIL_FILE_OPEN_ERROR,
         [&] { return VEXILVH_filter_logfile(0, pipe.c_str(), out.c_str(), 5, 0, 0); }},
        {"remove_bads", VEXIL_FILE_IMAGE_READ_ERROR,
         [&] {
             return VEXILVH_remove_bads_and_interpolate(pipe.c_str(), pipe.c_str(), out.c_str(), 0, 0, 4, 4, nullptr,
                                                        0, nullptr, 0);
         }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        // Started on its own thread so that the test can watch it. The future's destructor waits
        // for the call, so a call stuck on the pipe has to be released before this scope ends.
        auto call = std::async(std::launch::async, c.call);
        vexil::test::awaitWithoutAPipeWriter(call, pipe, "still waiting for a writer of the pipe");
        EXPECT_EQ(call.get(), c.rc);
    }
}

// A named pipe renamed over a file between the library's check and its read: the call reads the file it
// checked and returns, instead of waiting for the pipe's writer with the module mutex held.
TEST_F(CApi, AFileReplacedByAPipeAfterItsCheckIsReadAsChecked)
{
    const std::string pipe = file("pipe");
    const std::string log = file("copy.log");
    const std::string out = file("out");
    // The order of the rows matters: the first one initialises the library, and the second copies
    // the log which that start-up wrote.
    const struct {
        const char* name;
        std::string path;
        int swapAt; // the check of the path after which the pipe takes its place: the reader's
        std::function<void()> prepare;
        std::function<short()> call;
        std::function<void()> check;
    } calls[] = {
        // Initialising first looks whether the file is there, then its reader checks it again.
        {"initialize: the configuration", cfgDir() + "/vexil.ini", 2, [&] { writeIni(""); },
         [&] { return VEXILVH_initialize(rootDir().c_str(), cfgDir().c_str()); },
         [&] {
             char images[512] = {0};
             EXPECT_EQ(VEXIL_get_string(1, images, sizeof images, nullptr), VEXIL_OK);
             EXPECT_EQ(std::string(images), file("images") + "/");
         }},
        {"filter_logfile", log, 1, [&] { writeFile(log, readFile(logPath())); },
         [&] { return VEXILVH_filter_logfile(0, log.c_str(), out.c_str(), 5, 0, 0); },
         [&] { EXPECT_NE(readFile(out).find("This is filtered version"), std::string::npos); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // Made anew for each row, because the rename moves the pipe away from this path.
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        std::atomic<int> checks{0};
        std::atomic<bool> swapped{false};
        // The hook runs on the call's thread right after a file was found to be regular. It counts
        // the checks of this row's path alone and, at the chosen one, puts the pipe in its place
        // with a single rename, so the path never goes missing.
        utils::seam::setAfterRegularCheck([&](const char* checked) {
            if (c.path == checked && ++checks == c.swapAt)
                swapped = ::rename(pipe.c_str(), c.path.c_str()) == 0;
        });
        auto call = std::async(std::launch::async, c.call);
        if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the call opened the path again and waits for the pipe's writer";
            // Opening the pipe for writing and closing it again gives a blocked reader an end of
            // file. O_NONBLOCK makes the open fail instead of hang when no reader is there, and
            // the attempts are repeated because the call may open the path more than once.
            for (int i = 0; i < 8 && call.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
                const int fd = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    ::close(fd);
            }
        }
        EXPECT_EQ(call.get(), VEXIL_OK);
        // Removed only after the call has ended, and before the counters and the row that the hook
        // refers to go out of scope.
        utils::seam::setAfterRegularCheck(nullptr);
        // Without this check the test could pass although the swap never took place, for example
        // if the reader checked the path fewer times than the row expects.
        EXPECT_TRUE(swapped);
        c.check();
        ASSERT_EQ(::unlink(c.path.c_str()), 0);
    }
}

// A named pipe as the calibration file: the call returns (the old file's read must not wait for a
// writer) and the pipe stays a pipe.
TEST_F(CApi, PanCalibrationIntoANamedPipeReturns)
{
    ASSERT_EQ(start(), VEXIL_OK);
    DeviceInfo info{};
    info.devType = 1;
    info.sensorType = 2;
    info.opMode = 1;
    vexil::test::CalImageBuilder pan = vexil::test::panExposure();
    CalibrationImage panImg = pan.calImage();
    const std::string pipe = file("A12.p1.cal");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);

    // Calibration looks at an existing file of that name before it writes, and here that file is
    // the pipe. The call runs on a second thread so that a blocked read can be reported and then
    // released.
    auto call = std::async(std::launch::async,
                           [&] { return VEXILVH_calibrate_pan(&panImg, pan.pixels(), pipe.c_str(), info); });
    if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting for a writer of the pipe";
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK); // lets the blocked read go on
        if (fd >= 0)
            ::close(fd);
    }
    EXPECT_EQ(call.get(), VEXIL_CALIB_FAILURE);
    struct stat st {};
    // lstat looks at the path itself. A calibration that wrote a new file and renamed it over the
    // old one would have left a regular file here, which the next check would reveal.
    ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_NE(readFile(logPath()).find(" is no regular file."), std::string::npos);
}
