/*
 * Checks how the panoramic and cephalometric factories decide whether they can offer a session,
 * which session they build and which code a refused selection returns. The first half needs no
 * unit: it drops sample images or ini text into a temporary directory and looks at demo offers,
 * the factory table and the stored patient name. The second half writes a configuration line, lets
 * inquireDevices() read it and then calls makeSession() against a simulated unit whose replies
 * each test scripts by command name. The simulator's command counts show how far a selection got
 * before it stopped. Stored files and firmware upgrades are tested last, through factory methods
 * that need neither configuration nor the simulated unit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "legacy/vhdev/VhKestraZyrex3Pan.h"
#include "core/errcodes.h"
#include "legacy/vhdev/VhOrvexZyrex2PanCeph.h"
#include "orvex/orvexSim.h"
#include "session/demoSession.h"
#include "session/orvexFactory.h"
#include "session/orvexquarn/orvexQuarnReprc.h"
#include "session/orvexquarn/orvexQuarnSession.h"
#include "session/orvexquarn/orvexQuarnUpgrader.h"
#include "session/recohovland/session.h"
#include "session/sessionFactories.h"
#include "support/LogCapture.h"
#include "support/LoopbackPeer.h"
#include "xray/orvex/imagingConfig.h"
#include "xray/orvex/orvex.h"
#include "xray/orvex/orvexCom.h"

using namespace vexil;
using namespace vexil::session;
using vexil::test::writeFile;

namespace {

// Gives each test its own samples directory and points the ini's SamplesDir at it, so only images
// that the test itself writes can be offered as demos.
class UnitFactories : public vexil::test::EnvTempDirTest {
protected:
    void SetUp() override
    {
        EnvTempDirTest::SetUp();
        loadVexilIni("[PATHS]\nSamplesDir = " + samples() + "\n");
        std::filesystem::create_directories(samples());
    }
    // Ends in a slash because the tests append bare file names to it, and because the expected log
    // lines contain exactly this text before the image name.
    std::string samples() const { return file("Samples") + "/"; }
};

// Each case runs one full cycle on the same factory: inquire with demos allowed, take the session,
// then inquire again with demos refused. Both factories serve several cases, so the cycle also
// shows that a factory can be inquired again after it has handed out a session.
TEST_F(UnitFactories, DemoImageMakesTheFactoryOfferItsDemoSession)
{
    OrvexPanFactory pan;
    OrvexCephFactory ceph;
    EXPECT_EQ(pan.devType(), 1);
    EXPECT_STREQ(pan.name(), "Varnholt Orvex Pan");
    EXPECT_EQ(ceph.devType(), 2);
    EXPECT_STREQ(ceph.name(), "Varnholt Orvex Ceph");
    EXPECT_EQ(pan.devMaxProg(), 1);

    // Any digit 0..9 serves; the image itself is read only when the session inquires it. The layer-stack
    // and flat-panel demos come before the line-sensor ones; a flat-panel image counts only with its
    // ".dat", and the first one found decides.
    const struct {
        FactoryIF* f;
        std::vector<const char*> files;
        const char* found; // the log line's text before the path
        const char* image;
        int sessionId;
        const char* note;  // a NOTE that must be logged, or null
    } cases[] = {
        {&pan, {"db_image_pan3.tif"}, "Zyrex-pan demo image found: ", "db_image_pan3.tif", 15, nullptr},
        {&pan, {"db_image_hovland4.tif", "db_image_pan0.tif"}, "Hovland demo image found: ", "db_image_hovland4.tif",
         18, nullptr},
        {&ceph, {"db_image_ceph0.tif"}, "Zyrex ceph demo image found: ", "db_image_ceph0.tif", 15, nullptr},
        {&ceph, {"db_image_quarn2.tif", "db_image_quarn2.dat", "db_image_ceph0.tif"}, "Quarn demo image found: ",
         "db_image_quarn2.tif", 17, nullptr},
        {&ceph, {"db_image_quarn0.tif", "db_image_quarn1.tif", "db_image_quarn1.dat", "db_image_ceph1.tif"},
         "Zyrex ceph demo image found: ", "db_image_ceph1.tif", 15,
         "db_image_quarn0.dat, but found the .tif -file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        // Cases must not see each other's files: the db_image_ceph0.tif left by the fourth case
        // could be offered in place of the db_image_ceph1.tif that the fifth one expects.
        std::filesystem::remove_all(samples());
        std::filesystem::create_directories(samples());
        for (const char* f : c.files)
            writeFile(samples() + f, "x");
        vexil::test::LogCapture cap(dir());
        c.f->inquireDevices(true);
        EXPECT_EQ(c.f->factoringState(), FS_DEMO);
        EXPECT_TRUE(c.f->isConfigured());
        EXPECT_TRUE(cap.contains(c.found + samples() + c.image + "."));
        // Only the last case has a note. There db_image_quarn0.tif lacks its .dat and ends the
        // flat-panel search, although number 1 is complete, so the line-sensor image is offered.
        if (c.note) {
            EXPECT_TRUE(cap.contains("Failed to find: " + samples() + c.note));
        }
        // 77 is a marker that no expected result uses. A successful selection must replace it with
        // VEXIL_OK, while the refused one further down must leave it standing.
        short code = 77;
        std::unique_ptr<SessionIF> s(c.f->makeSession(code));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(code, VEXIL_OK);
        EXPECT_EQ(s->sessionId(), c.sessionId);
        // Id 15 is shared by the pan and the ceph line-sensor demo, so the id alone cannot tell
        // them apart; the device type must be that of the factory that made the session, 1 or 2.
        if (c.sessionId == 15) {
            EXPECT_EQ(dynamic_cast<DemoSession*>(s.get())->devType(), c.f->devType());
        }
        EXPECT_TRUE(cap.contains("Demo session selected."));
        EXPECT_EQ(c.f->factoringState(), FS_RESET);
        // The unique_ptr now owns the session and deletes it at the end of the case. A pointer
        // still kept by the factory would then dangle.
        EXPECT_EQ(c.f->demoSession(), nullptr) << "handed out, no longer held";

        // Demos not allowed, and no unit configured: selection fails without touching the code.
        c.f->inquireDevices(false);
        // The refusal logged below carries this state as its number, 1.
        EXPECT_EQ(c.f->factoringState(), FS_NOT_CONFIGURED);
        code = 77;
        EXPECT_EQ(c.f->makeSession(code), nullptr);
        EXPECT_EQ(code, 77);
        EXPECT_TRUE(cap.contains("Session factory not initialized, state: 1."));
    }
}

// All three near misses lie in the directory together, so a factory that accepted any of them
// would leave FS_NOT_CONFIGURED.
TEST_F(UnitFactories, WithoutDemoImageNothingIsOffered)
{
    writeFile(samples() + "db_image_wenda0.tif", "x"); // another kind's name does not count
    writeFile(samples() + "db_image_pan.tif", "x");    // nor one without its digit
    writeFile(samples() + "db_image_quarn0.tif", "x"); // nor a flat-panel image without its ".dat"
    OrvexPanFactory pan;
    OrvexCephFactory ceph;
    // The casts give both list elements one type; without them the braced list of two different
    // pointer types would not compile.
    for (FactoryIF* f : {static_cast<FactoryIF*>(&pan), static_cast<FactoryIF*>(&ceph)}) {
        f->inquireDevices(true);
        EXPECT_EQ(f->factoringState(), FS_NOT_CONFIGURED);
        EXPECT_FALSE(f->isConfigured());
    }
}

TEST_F(UnitFactories, TableHoldsTheUnitFactoriesInTheirSlots)
{
    // Only a pan image is written, so the ceph factory in slot 2 stays unconfigured and must be
    // skipped in the count and the order below.
    writeFile(samples() + "db_image_pan0.tif", "x");
    SessionFactories table;
    table.init();
    EXPECT_NE(dynamic_cast<OrvexPanFactory*>(table.getFactory(1)), nullptr);
    EXPECT_NE(dynamic_cast<OrvexCephFactory*>(table.getFactory(2)), nullptr);
    EXPECT_NE(dynamic_cast<CVhKestraZyrex3PanFactory*>(table.getFactory(5)), nullptr);
    table.detectConfigAll(true);
    // One sample configures both panoramic demos; the current unit's comes first.
    EXPECT_EQ(table.getConfiguredFactoryCount(), 2);
    // The argument is a position among the configured factories, counted from 1, and the result is
    // a table slot: position 1 gives slot 1, position 2 gives slot 5.
    EXPECT_EQ(table.getConfiguredFactoryIdx(1), 1);
    EXPECT_EQ(table.getConfiguredFactoryIdx(2), 5);
}

// The expected texts come from the same scrambling function that the library offers, so the test
// fixes which second argument belongs to which field: 0 for the name and 1 for the id.
TEST_F(UnitFactories, PatientNameIsKeptScrambled)
{
    using xray::orvex::OrvexCom;
    OrvexPanFactory f;
    // Before anything is set the getters return a plain empty string, not a scrambled one.
    EXPECT_EQ(f.getPatientName(), "");
    EXPECT_EQ(f.getPatientId(), "");
    f.setPatientName("Doe^John", "123");
    EXPECT_EQ(f.getPatientName(), OrvexCom::encryptStringToAsciiHex("Doe^John", 0));
    EXPECT_EQ(f.getPatientId(), OrvexCom::encryptStringToAsciiHex("123", 1));
    // npos means that no character outside the upper-case hex digits was found.
    EXPECT_EQ(f.getPatientName().find_first_not_of("0123456789ABCDEF"), std::string::npos);

    // The test switch stands in only while nothing was set; a reset stores the scrambled empty text.
    loadVexilIni("[ENVIRONMENTAL]\nPatientNameTestEnabled = 1\n");
    // A factory on which nothing was set, made once the switch is on. The older f already holds a
    // name and keeps to what it was given.
    OrvexCephFactory fresh;
    EXPECT_EQ(fresh.getPatientName(), OrvexCom::encryptStringToAsciiHex("Test Name", 0));
    EXPECT_EQ(fresh.getPatientId(), OrvexCom::encryptStringToAsciiHex("112233-AABBCC", 1));
    f.setPatientName("", "");
    EXPECT_EQ(f.getPatientName(), OrvexCom::encryptStringToAsciiHex("", 0));
}

} // namespace

namespace {

using R = vexil::sim::OrvexSim::Reply;

// The dtyp reply of a unit built as given.
std::string dtyp(int chassis, int orvexKind, int sensorKind)
{
    xray::orvex::ImagingConfig c;
    c.chassisKind = chassis;
    c.orvexKind = orvexKind;
    c.sensorKind = sensorKind;
    c.multiview = false;
    // The line end belongs to the reply on the wire. Devices hand the type back without it, so the
    // tests add it again before they compare.
    return c.makeOrvexDtypReply() + "\r\n";
}

// The simulated unit on 127.0.0.1 with its line in "OrvexEthernetConfig.txt" (a second address for the
// reconstruction PC) and the unit log off.
class UnitSelection : public vexil::test::LoggedEnvTest {
protected:
    void SetUp() override
    {
        LoggedEnvTest::SetUp();
        std::filesystem::create_directories(file("cfg"));
        config("[PATHS]\nConfigFiles = " + file("cfg") + "/\nImagesDir = " + file("img") +
               "/\n[LOGFILE]\nOrvexLogSave = 0\n");
        // Must equal the password at the end of the line that startUnit() writes, or the unit
        // refuses the lock; one test changes it for that purpose.
        s.setPassword("Pw1");
    }
    void TearDown() override
    {
        // The unit is stopped first and its errors are read afterwards, which makes a clean
        // protocol exchange a condition of every test on this fixture. Some tests never start the
        // unit, so stop() has to cope with that too.
        s.stop();
        EXPECT_EQ(s.errors(), "");
        LoggedEnvTest::TearDown();
    }
    void configLine(const std::string& line) { writeFile(file("cfg") + "/OrvexEthernetConfig.txt", line + "\n"); }
    // With port 0 the simulator is started and its own port goes into the line. Any other port is
    // only written to the file and nothing is started, which is how a refused connection is
    // staged.
    void startUnit(int port = 0)
    {
        if (port == 0) {
            s.start();
            port = s.port();
        }
        // The layout is unit host and port, a semicolon, the reconstruction PC's host and port,
        // then a slash and the password.
        configLine("localhost=127.0.0.1:" + std::to_string(port) + ";127.0.0.1:7777/Pw1");
    }
    // Selection through a factory configured from the file.
    std::unique_ptr<SessionIF> select(FactoryIF& f, short& code)
    {
        // The file is read again on each selection, so a test may rewrite the line and go on using
        // the same factory.
        f.inquireDevices(false);
        EXPECT_EQ(f.factoringState(), FS_CONFIGURED);
        // Replaces whatever the caller put in, so a failing makeSession() has to write its own
        // code for the expected one to appear.
        code = 1;
        return std::unique_ptr<SessionIF>(f.makeSession(code));
    }

    // One simulator lives for the whole test. Its command counts add up over all selections, so a
    // loop has to compare them with an earlier value.
    vexil::sim::OrvexSim s;
};

// No unit is started here: FS_CONFIGURED follows from the file's content alone, and an unreachable
// unit shows up only at selection.
TEST_F(UnitSelection, ConfigurationDecidesTheFactoryState)
{
    OrvexPanFactory pan;
    OrvexCephFactory ceph;
    // No configuration file has been written yet, so reading it fails; the next step has a file
    // whose line is unusable. Both end in the same state but log different reasons.
    ceph.inquireDevices(false);
    EXPECT_EQ(ceph.factoringState(), FS_NOT_CONFIGURED);
    EXPECT_TRUE(cap->contains("Failed to read orvex eth-config from config file, ec: 223: VEXIL_FILE_CONFIG_READ_ERROR."))
        << cap->text();

    // A line whose unit host is missing is no line for this workstation.
    configLine("localhost=:4000/Pw1");
    ceph.inquireDevices(false);
    pan.inquireDevices(false);
    EXPECT_EQ(ceph.factoringState(), FS_NOT_CONFIGURED);
    EXPECT_EQ(pan.factoringState(), FS_NOT_CONFIGURED);
    EXPECT_FALSE(pan.isConfigured());
    EXPECT_TRUE(cap->contains("Orvex+ceph Ethernet not configured with VexilConfig (or configuration is not valid)."));
    EXPECT_TRUE(cap->contains("Orvex+pan ethernet not configured (or configuration is not valid)."));

    configLine("localhost=127.0.0.1:4000;127.0.0.1:4001/Pw1");
    ceph.inquireDevices(false);
    pan.inquireDevices(false);
    EXPECT_EQ(ceph.factoringState(), FS_CONFIGURED);
    EXPECT_EQ(pan.factoringState(), FS_CONFIGURED);
    EXPECT_TRUE(cap->contains("System: Orvex+Ceph configured ok: 127.0.0.1:4000."));
    EXPECT_TRUE(cap->contains("Orvex(eth) panoramic configured ok. orvex: 127.0.0.1:4000. reco: 127.0.0.1:4001."));
    EXPECT_FALSE(cap->contains("Pw1")) << "the unit password is never logged";
}

// The device type stays the same in all cases and only the conn reply changes. CEPH alone gives
// type 13, QUARN added gives 15, a 3D sensor beside CEPH gives 16 and is refused, and a reply
// without CEPH gives 0.
TEST_F(UnitSelection, CephSessionFollowsTheSensorTheUnitReports)
{
    const struct {
        const char* conn;
        int type;
        short code;
        const char* err;
    } cases[] = {
        {"PAN CEPH\r\n", 13, VEXIL_OK, nullptr},
        {"PAN CEPH QUARN\r\n", 15, VEXIL_OK, nullptr},
        {"3D4 CEPH\r\n", 16, VEXIL_REMOVE_3D_SENSOR, "Ceph blocked by 3D sensor."},
        {"PAN\r\n", 0, VEXIL_CEPH_SENSOR_NOT_CONNECTED, "Failed to identify ceph type."},
    };
    s.set("dtyp", R::text(dtyp(1, 4, 1)));
    startUnit();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conn);
        s.set("conn", R::text(c.conn));
        OrvexCephFactory ceph;
        ceph.setPatientName("Doe^John", "123");
        short code = 0;
        std::unique_ptr<SessionIF> session = select(ceph, code);
        EXPECT_EQ(code, c.code);
        // The detected type is kept even when the selection fails, as the 16 of the blocked case
        // shows.
        EXPECT_EQ(ceph.sensorTypeCeph(), c.type);
        if (c.err) {
            EXPECT_EQ(session, nullptr);
            EXPECT_TRUE(cap->contains(c.err));
        } else if (c.type == 13) {
            auto* dev = dynamic_cast<CVhOrvexZyrex2Cepheth*>(session.get());
            ASSERT_NE(dev, nullptr);
            EXPECT_EQ(dev->dtyp() + "\r\n", dtyp(1, 4, 1)) << "the unit's device type goes to the device";
        } else {
            auto* quarn = dynamic_cast<orvexquarn::OrvexQuarnSession*>(session.get());
            ASSERT_NE(quarn, nullptr);
            EXPECT_TRUE(cap->contains("Sent patientid to orvex."));
            // The factory stores the name scrambled, yet the unit ends up with the plain text, so
            // both sides must agree on the scrambling.
            EXPECT_EQ(s.patientName(), "Doe^John");
            EXPECT_EQ(s.patientId(), "123");
            EXPECT_TRUE(quarn->orvex().isReserved()) << "the session takes over the reserved link";
            // The session still holds the reserved link, so it is unselected before the next case
            // connects to the same unit.
            quarn->unselectDev();
        }
    }
}

// The dtyp reply is judged first and can settle the matter alone: chassis 2 gives type 7, and
// sensor kind 4 on chassis 1 gives type 2. Otherwise the conn reply decides, where 3D4 leads to a
// layer-stack session but 3DV1 and 3D2 are refused.
TEST_F(UnitSelection, PanSessionFollowsChassisAndSensor)
{
    const struct {
        std::string dtyp;
        const char* conn;
        int type;
        short code;
        int sessionId; // of a layer-stack session; 0 for the line-sensor device or none
        bool asksSensor;
    } cases[] = {
        // The top chassis always has the layer-stack sensor, and its imaging pair is 8.
        {dtyp(2, 7, 1), "PAN\r\n", 7, VEXIL_OK, 19, false},
        {dtyp(1, 3, 1), "3D4\r\n", 7, VEXIL_OK, 18, true},
        {dtyp(1, 3, 1), "PAN\r\n", 9, VEXIL_OK, 0, true},
        {dtyp(1, 3, 1), "3DV1\r\n", 2, VEXIL_XRAY_SENSOR_SUPPORTS_ONLY_3D, 0, true},
        {dtyp(1, 3, 1), "3D2\r\n", 2, VEXIL_XRAY_SENSOR_SUPPORTS_ONLY_3D, 0, true},
        {dtyp(1, 3, 4), "PAN\r\n", 2, VEXIL_XRAY_SENSOR_SUPPORTS_ONLY_3D, 0, false},
        {dtyp(1, 3, 1), "CEPH\r\n", 0, VEXIL_PAN_SENSOR_NOT_CONNECTED, 0, true},
    };
    startUnit();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dtyp + c.conn);
        s.set("dtyp", R::text(c.dtyp));
        s.set("conn", R::text(c.conn));
        // Taken before the selection because the count still includes the earlier cases; only a
        // rise during this one means that the sensor was asked for.
        const int connBefore = s.count("conn");
        OrvexPanFactory pan;
        short code = 0;
        std::unique_ptr<SessionIF> session = select(pan, code);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(pan.sensorTypePan(), c.type);
        EXPECT_EQ(s.count("conn") > connBefore, c.asksSensor);
        if (c.code != VEXIL_OK) {
            EXPECT_EQ(session, nullptr);
        } else if (c.sessionId != 0) {
            ASSERT_NE(dynamic_cast<recohovland::Session*>(session.get()), nullptr);
            EXPECT_EQ(session->sessionId(), c.sessionId);
        } else {
            auto* dev = dynamic_cast<CVhOrvexZyrex2Paneth*>(session.get());
            ASSERT_NE(dev, nullptr);
            EXPECT_EQ(dev->dtyp() + "\r\n", c.dtyp);
        }
    }
    EXPECT_TRUE(cap->contains("OrvexTop detected."));
    EXPECT_TRUE(cap->contains("Detected Imaging pair: 1. Enquiring sensor info."));
    // The address is the second one of the configuration line, not the unit's.
    EXPECT_TRUE(cap->contains("Hovland session will be instantiated, reco: 127.0.0.1:7777."));
    EXPECT_TRUE(cap->contains("Failed to detect zyrexpan or hovland."));
}

TEST_F(UnitSelection, UnitThatRefusesThePcIsNeverReserved)
{
    startUnit();
    for (const auto& mode : {std::make_pair("comm 1\r\n", VEXIL_PC_COMM_DISABLED_IN_XRAY),
                             std::make_pair("comm 3\r\n", VEXIL_XRAY_WRONG_MODE)}) {
        s.set("comm", R::text(mode.first));
        OrvexPanFactory pan;
        OrvexCephFactory ceph;
        for (FactoryIF* f : {static_cast<FactoryIF*>(&pan), static_cast<FactoryIF*>(&ceph)}) {
            short code = 0;
            EXPECT_EQ(select(*f, code), nullptr);
            EXPECT_EQ(code, mode.second) << mode.first;
        }
    }
    // Two modes with two factories make four selections and not one lock command, so the comm
    // check has to stay ahead of the reservation.
    EXPECT_EQ(s.count("zrxl"), 0);
    EXPECT_TRUE(cap->contains("Orvex in nopc com mode."));
    EXPECT_TRUE(cap->contains("Orvex in unexpected com mode: 3."));
}

TEST_F(UnitSelection, FailedStepsPassTheLinksCode)
{
    // A refused port: the link's own code.
    startUnit(vexil::test::LoopbackPeer::refusingPort());
    OrvexPanFactory pan;
    OrvexCephFactory ceph;
    for (FactoryIF* f : {static_cast<FactoryIF*>(&pan), static_cast<FactoryIF*>(&ceph)}) {
        short code = 0;
        EXPECT_EQ(select(*f, code), nullptr);
        EXPECT_EQ(code, VEXIL_XRAY_CONNECT_ERROR);
    }
    // One line from each factory; 403 is the number behind VEXIL_XRAY_CONNECT_ERROR.
    EXPECT_EQ(cap->count("Failed to connect to orvex, code: 403"), 2);

    // A wrong password: the lock's own code, and the link closed.
    s.setPassword("Other");
    // Now the simulator really starts, and the line is rewritten with its port but still with Pw1,
    // which no longer matches.
    startUnit();
    for (FactoryIF* f : {static_cast<FactoryIF*>(&pan), static_cast<FactoryIF*>(&ceph)}) {
        short code = 0;
        EXPECT_EQ(select(*f, code), nullptr);
        EXPECT_EQ(code, VEXIL_INCORRECT_PASSWORD);
    }
    EXPECT_TRUE(cap->contains("Failed to lock orvex, code: 26"));
    EXPECT_TRUE(cap->contains("Failed to lock orvex, code: 26: VEXIL_INCORRECT_PASSWORD."));
    // A failed lock ends the selection before the sensor enquiry.
    EXPECT_EQ(s.count("conn"), 0);
}

TEST_F(UnitSelection, LaterStepFailuresPassTheLinksCode)
{
    // A unit that drops the link at its version enquiry: the link's code, not the step's 408.
    R drop = R::text("", false);
    // The unit closes the link instead of answering, so the version step fails with 406, which is
    // VEXIL_XRAY_DISCONNECTED.
    drop.close = true;
    s.set("vers", drop);
    startUnit();
    OrvexPanFactory pan;
    OrvexCephFactory ceph;
    for (FactoryIF* f : {static_cast<FactoryIF*>(&pan), static_cast<FactoryIF*>(&ceph)}) {
        short code = 0;
        EXPECT_EQ(select(*f, code), nullptr);
        EXPECT_EQ(code, VEXIL_XRAY_DISCONNECTED);
    }
    EXPECT_EQ(cap->count("Failed to get orvex sw version, code: 406"), 2);

    // A dtyp reply that does not parse stops the pan side only before its sensor enquiry.
    s.set("vers", R::text("3.4.0.12\r\n"));
    s.set("dtyp", R::text("Syntax Error\r\n"));
    short code = 0;
    EXPECT_EQ(select(pan, code), nullptr);
    EXPECT_EQ(code, VEXIL_XRAY_CHK_CONFIG_FAILED);
    EXPECT_TRUE(cap->contains("Failed to inquire orvex hw config, err: 310: VEXIL_XRAY_CHK_CONFIG_FAILED."));
    EXPECT_EQ(s.count("conn"), 0);
}

TEST_F(UnitSelection, RawCommandGoesOnlyToNewerUnits)
{
    OrvexPanFactory pan;
    OrvexCephFactory ceph;
    // The text is kept exactly as given, line end included, and stays in the factory for later
    // selections. Attribute 60002 is refused, and the ceph factory refuses 60001 as well.
    EXPECT_EQ(pan.setStrAttrib(60001, "xtra on\r\n"), VEXIL_OK);
    EXPECT_EQ(pan.setStrAttrib(60002, "no"), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(ceph.setStrAttrib(60001, "xtra on"), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(pan.orvexCmd(), "xtra on\r\n");

    // Chassis 2 settles the sensor without a conn enquiry, so no conn reply has to be scripted.
    s.set("dtyp", R::text(dtyp(2, 7, 1)));
    s.set("xtra", R::text("ok\r\n"));
    startUnit();
    for (const char* version : {"2.9.0.0\r\n", "3.0.0.0\r\n"}) {
        s.set("vers", R::text(version));
        short code = 0;
        // The session is a temporary that is destroyed at the end of this statement, before the
        // next version is tried.
        EXPECT_NE(select(pan, code), nullptr);
        EXPECT_EQ(code, VEXIL_OK);
    }
    EXPECT_EQ(s.count("xtra"), 1) << "sent to the 3.0 unit only";
}

// None of these image files is written, so the choice rests on the name: QUARN goes to the ceph
// factory, HOVLAND to the pan factory, and anything else gives null.
TEST_F(UnitSelection, StoredFilesAndUpgradesGoToTheirFactory)
{
    OrvexPanFactory pan;
    OrvexCephFactory ceph;
    const std::string d = file("img") + "/";
    std::unique_ptr<SessionIF> s1(ceph.makeReprcSession(d + "0102_13500ms_QUARN.tif"));
    auto* reprc = dynamic_cast<orvexquarn::OrvexQuarnReprc*>(s1.get());
    ASSERT_NE(reprc, nullptr);
    EXPECT_FALSE(reprc->isRawFrames());
    std::unique_ptr<SessionIF> s2(pan.makeReprcSession(d + "0102_HOVLAND.tif"));
    ASSERT_NE(dynamic_cast<recohovland::Session*>(s2.get()), nullptr);
    // A stored image gives id 0, unlike the 18 or 19 of a capture session of the same class.
    EXPECT_EQ(s2->sessionId(), 0);
    EXPECT_TRUE(dynamic_cast<recohovland::Session*>(s2.get())->isReprcType());
    for (const char* other : {"0102_HOVLAND.tif", "0102_PAN.tif", "0102_QUARN_rawframes.tif"})
        EXPECT_EQ(std::unique_ptr<SessionIF>(ceph.makeReprcSession(d + other)), nullptr) << other;
    for (const char* other : {"0102_QUARN.tif", "0102_PAN.tif"})
        EXPECT_EQ(std::unique_ptr<SessionIF>(pan.makeReprcSession(d + other)), nullptr) << other;

    // The rawframes name was refused just above; with this setting the same name is accepted and
    // marked as raw frames.
    config("[QUARN]\nenableRawReprc = 1\n");
    for (const char* raw : {"0102_QUARN_rawframes.tif", "0102_QUARN_framestack.tif"}) {
        std::unique_ptr<SessionIF> r(ceph.makeReprcSession(d + raw));
        auto* rr = dynamic_cast<orvexquarn::OrvexQuarnReprc*>(r.get());
        ASSERT_NE(rr, nullptr) << raw;
        EXPECT_TRUE(rr->isRawFrames());
    }

    // Only device kind 1 with the flat panel (sensor kind 3) has an upgrader.
    const std::string address = "127.0.0.1:" + std::to_string(vexil::test::LoopbackPeer::refusingPort());
    DeviceInfo info{1, 3, 1, {0}};
    std::unique_ptr<SessionIF> up(ceph.makeUpgradeSession(info, address, 0, d + "fw.bin"));
    ASSERT_NE(dynamic_cast<orvexquarn::OrvexQuarnUpgrader*>(up.get()), nullptr);
    up->unselectDev();
    EXPECT_EQ(pan.makeUpgradeSession(info, address, 0, d + "fw.bin"), nullptr);
    // Each entry differs from the accepted info in one field, first the sensor kind and then the
    // device kind, so neither condition can be dropped unnoticed.
    for (const DeviceInfo& other : {DeviceInfo{1, 2, 1, {0}}, DeviceInfo{3, 3, 1, {0}}})
        EXPECT_EQ(ceph.makeUpgradeSession(other, address, 0, d + "fw.bin"), nullptr);
}

} // namespace
