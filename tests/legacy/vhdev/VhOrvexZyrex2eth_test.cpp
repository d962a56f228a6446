// The current unit's line-sensor device: its configuration line, modes and binnings, the choice of the
// calibration file, the image geometry for the host and the sensor set-up before a capture.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "legacy/vhdev/OrvexTest.h"
#include "sensor/calibration/calibrationTools.h"
#include "sensor/calibration/zyrex4Calibrator.h"
#include "support/CalImageBuilder.h"
#include "support/TempDir.h"
#include "xray/orvex/orvex.h"

namespace {

using vexil::CVhWenda2ethLoader;
using vexil::sim::OrvexSim;
using vexil::test::OrvexProbe;
using R = OrvexSim::Reply;

// The older generation's file for n rows: the first and last 12 rows are no image rows.
std::string olderCalFile(int n)
{
    // Three header lines come first, then three blocks of n lines, each holding a value and its
    // row number. The file therefore has 3 + 3n lines, and all blocks must cover the same n rows.
    std::string text = "0\n0\n0\n";
    for (int i = 0; i < n; ++i)
        text += "1.0 " + std::to_string(i) + "\n";
    // The second block marks a row with 1 when it lies in the first or last 12. For n = 1056 that
    // is rows 0 to 11 and 1044 to 1055, which leaves 1032 image rows, the height
    // ImageGeometryForTheHost expects.
    for (int i = 0; i < n; ++i)
        text += std::string(i < 12 || i >= n - 12 ? "1 " : "0 ") + std::to_string(i) + "\n";
    for (int i = 0; i < n; ++i)
        text += "100 " + std::to_string(i) + "\n";
    return text;
}

// What the calibrator writes for a fourth-generation pan exposure at binning 3 with the unit's 64
// prescan rows (mode 0: 1164 rows), made once.
const std::string& z4PanCalFile()
{
    // The static is filled by a lambda that runs on the first call, and later callers get the same
    // text. The checks inside are EXPECT rather than ASSERT because a fatal assertion returns
    // without a value, which a lambda returning a string cannot do.
    static const std::string text = [] {
        vexil::test::TempDir dir;
        vexil::test::CalImageBuilder b(true, 3, 64, 1500);
        b.calseq(1300, 50, 50, 50, 50).calseq(500, 50, 50, 50, 50);
        b.build();
        DeviceInfo dev{};
        dev.devType = 1;
        dev.sensorType = 2;
        dev.opMode = 1;
        char name[64];
        EXPECT_EQ(vexil::sensor::calibration::CalibrationTools::getDefaultCalFilename(dev, b.bin(), 1, name,
                                                                                     sizeof name),
                  1);
        EXPECT_STREQ(name, "zyrex2Orvex.p3.cal") << "the name the device looks for without a serial";
        const std::string path = dir.file(name);
        vexil::sensor::calibration::Zyrex4Calibrator cal(true);
        cal.initialize(dev, b.calImage(), nullptr);
        EXPECT_EQ(cal.createCalibFile(b.calImage(), b.pixels(), path.c_str(), true), 1);
        // The text is read into the return value before the lambda's locals are destroyed, so
        // callers hold the contents and do not depend on the temporary directory.
        return vexil::test::readFile(path);
    }();
    return text;
}

class OrvexDevice : public vexil::test::OrvexTest {};

TEST_F(OrvexDevice, ConfigurationLineOfThisWorkstation)
{
    // The first load must fail while no file exists. The same device then loads again after the
    // file is written, so a failed attempt must not be remembered.
    OrvexProbe d;
    d.set_clientname();
    EXPECT_FALSE(d.load_config()) << "no file";
    EXPECT_TRUE(cap->contains("Orvex not configured with VexilConfig (or configuration is not valid)."));
    vexil::test::writeFile(file("cfg") + "/OrvexEthernetConfig.txt",
                           "other=10.0.0.1:1\nlocalhost=127.0.0.1:7000;127.0.0.1:7001/secret\n");
    EXPECT_TRUE(d.load_config());
    EXPECT_TRUE(cap->contains("Orvex Ethernet configuration found for: localhost."));
    // The last part of the configuration line must not reach the log, even though the success
    // message names the entry that was found.
    EXPECT_EQ(cap->text().find("secret"), std::string::npos);
}

TEST_F(OrvexDevice, ModesGiveBinningsAndSensorGeometry)
{
    // The same mode number gives another binning on another FPGA: mode 0 is 4 on FPGA 6 but 3 on
    // FPGA 10. Width times binning stays constant per FPGA, 3000 x 4 = 12000 and 3370 x 3 = 10110.
    // The height is four times ccdTotal on FPGA 6 (4 x 264 = 1056) and twice on FPGA 10 (2 x 582 =
    // 1164).
    const struct {
        int fpga, mode, binning, ccdTotal, width, height;
    } cases[] = {
        {6, 0, 4, 264, 3000, 1056},  {6, 1, 3, 352, 4000, 1408},   {6, 2, 2, 528, 6000, 2112},
        {6, 3, 1, 1056, 12000, 4224}, {10, 0, 3, 582, 3370, 1164}, {10, 1, 2, 838, 5055, 1676},
        {10, 2, 1, 1606, 10110, 3212}, {10, 3, 4, 454, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fpga) + "/" + std::to_string(c.mode));
        OrvexProbe d;
        d.fpga(c.fpga);
        // The FPGA number is set before the tables are built from it, and calc_sizes() comes last
        // because it needs both the tables and the selected mode. selectMode() is static, so the
        // mode is not tied to one device and each case has to set it again.
        d.InitializeTables();
        OrvexProbe::selectMode(c.mode);
        d.calc_sizes();
        EXPECT_EQ(d.binning(), c.binning);
        EXPECT_EQ(d.ccdTotal(), c.ccdTotal);
        // A width of -1 marks a case whose raw size is not checked; its binning and ccdTotal still
        // are.
        if (c.width > 0) {
            EXPECT_EQ(d.rawWidth(), c.width);
            EXPECT_EQ(d.rawHeight(), c.height);
        }
    }
}

TEST_F(OrvexDevice, ConfigurationMayOverrideTheResolution)
{
    // 0 leaves the application's choice alone, while 1, 2 and 3 force the results 4, 3 and 2. A
    // number without a name is logged as "?" and ends at 4. A null in the last column means that
    // no override line is looked for.
    const struct {
        const char* value;
        int app, want;
        const char* logged;
    } cases[] = {
        {"0", 4, 4, nullptr},
        {"1", 2, 4, "ResolutionMode overridden to: 1/NORMAL."},
        {"2", 4, 3, "ResolutionMode overridden to: 2/ENHANCED."},
        {"2", 2, 3, nullptr},
        {"3", 4, 2, "ResolutionMode overridden to: 3/HIGH."},
        {"5", 4, 4, "ResolutionMode overridden to: 5/?."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        configure(std::string("[ENVIRONMENTAL]\nForceResolutionModePan = ") + c.value + "\n");
        OrvexProbe d;
        EXPECT_EQ(d.selectResolutionMode(c.app), c.want);
        EXPECT_TRUE(cap->contains("ResolutionMode " + std::string(c.value) + ", app: " + std::to_string(c.app) + "."));
        if (c.logged) {
            EXPECT_TRUE(cap->contains(c.logged));
        }
        // The case with 0 stands first in the table, so no override line of another case can be in
        // the log when its absence is checked.
        if (std::string(c.value) == "0") {
            EXPECT_FALSE(cap->contains("overridden"));
        }
    }
}

TEST_F(OrvexDevice, CalibrationFileBySerialThenTheFamilysFile)
{
    const std::string cal = file("cal") + "/";
    // Falling back from a serial's file to the family's file gives a warning, but the calibration
    // is still loaded. With an empty serial, or one that cannot serve as a file name, the family's
    // file is the regular choice and the result is plain VEXIL_OK.
    const struct {
        const char* what;
        const char* serial;
        bool serialFile, genericFile;
        int calibration;
        short want;
        const char* logged;
    } cases[] = {
        {"the sensor's own file", "XYZ004711", true, true, 1, VEXIL_OK, "XYZ004711.p3.cal"},
        {"only the family's file", "XYZ004711", false, true, 1, VEXIL_WARNING_OLD_CAL_FILE, "zyrex2Orvex.p3.cal"},
        {"no serial", "", false, true, 1, VEXIL_OK, "zyrex2Orvex.p3.cal"},
        {"neither", "XYZ004711", false, false, 1, VEXIL_DEV_NOT_CALIBRATED,
         "Cal-file load failed: VEXIL_DEV_NOT_CALIBRATED"},
        {"raw capture", "XYZ004711", false, false, 0, VEXIL_OK, nullptr},
        {"serial that is no file name", "../x", false, true, 1, VEXIL_OK, "names no file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure("");
        // Both files are removed first so that a case sees just the ones it writes itself.
        // Removing a file that does not exist is no error for std::filesystem::remove.
        std::filesystem::remove(cal + "XYZ004711.p3.cal");
        std::filesystem::remove(cal + "zyrex2Orvex.p3.cal");
        if (c.serialFile)
            vexil::test::writeFile(cal + "XYZ004711.p3.cal", z4PanCalFile());
        if (c.genericFile)
            vexil::test::writeFile(cal + "zyrex2Orvex.p3.cal", z4PanCalFile());
        OrvexProbe d;
        // FPGA 10 in mode 0 means binning 3, which is why the file names carry "p3" and why the
        // content made by z4PanCalFile() fits.
        d.fpga(10);
        d.InitializeTables();
        d.serial(c.serial);
        EXPECT_EQ(d.ConfigureCalibration(0, static_cast<short>(c.calibration)), c.want);
        EXPECT_EQ(d.binning(), 3);
        if (c.logged) {
            EXPECT_TRUE(cap->contains(c.logged));
        }
        // The return code alone does not tell whether a calibration is present: a raw capture
        // returns VEXIL_OK with nothing loaded, whereas the old-file warning comes with a loaded
        // one.
        EXPECT_EQ(d.calibrationLoaded(),
                  (c.want == VEXIL_OK && c.calibration == 1) || c.want == VEXIL_WARNING_OLD_CAL_FILE);
    }
    OrvexProbe d;
    EXPECT_EQ(d.ConfigureCalibration(3, 1), VEXIL_BAD_MODE) << "three modes";
}

TEST_F(OrvexDevice, ImageGeometryForTheHost)
{
    // Only the file for binning 4 is written. Mode 0 on FPGA 6 finds it, while mode 1 has binning
    // 3, looks for another name and so reports VEXIL_DEV_NOT_CALIBRATED.
    vexil::test::writeFile(file("cal") + "/zyrex2Orvex.p4.cal", olderCalFile(1056));
    OrvexProbe d;
    d.fpga(6);
    d.InitializeTables();
    // The order matters for the row with mode -1: it follows the rows for mode 0 and expects the
    // same size, so mode 0 has to be the selected one at that point.
    const struct {
        int mode, calibration;
        short rc;
        int w, h;
    } cases[] = {
        {0, 0, VEXIL_OK, 3000, 1056},  // raw
        {0, 2, VEXIL_OK, 3000, 1032},  // beam check: raw width, calibrated height
        {0, 1, VEXIL_OK, 2424, 1032},  // calibrated: the pan image's size
        {-1, 1, VEXIL_OK, 2424, 1032}, // the selected mode
        {1, 1, VEXIL_DEV_NOT_CALIBRATED, 0, 0},
        {3, 0, VEXIL_BAD_MODE, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.calibration));
        int w = 0, h = 0, v = 0, hz = 0, bits = 0, dir = 0;
        EXPECT_EQ(d.inquireImage(c.mode, 0, c.calibration, w, h, v, hz, bits, dir), c.rc);
        // The failing rows expect both sizes to be 0, so a refused inquiry must not leave the
        // numbers of some other mode in the caller's variables.
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        if (c.rc == VEXIL_OK) {
            EXPECT_EQ(v, 132);
            EXPECT_EQ(bits, 16);
            EXPECT_EQ(dir, 1);
        }
    }
    EXPECT_TRUE(cap->contains("inquireImage() failed, err: 14."));
    EXPECT_TRUE(cap->contains("inquireImage() failed, VEXIL_BAD_MODE"));
}

// Each test calls setUp() once or more against the same unit, which is started on the first call
// only. Replies set by a test therefore stay in force for its later runs, and the record of
// received lines keeps growing, so every run has to cut out its own part.
class OrvexSetUp : public vexil::test::OrvexTest {
protected:
    // A device logged in to the unit; the lines the unit received from then on.
    struct Run {
        short rc = 0;
        std::vector<std::string> sent;
        // The -1 here and in agc is what a run keeps if the connection fails; no test expects that
        // value, so it cannot pass for a real result.
        int previewMode = -1;
        int agc = -1;
    };
    // Sets defaults for a calibrated capture in mode 0, lets the caller's prepare function change
    // them, then runs initcamera(). Because prepare runs last, whatever it sets wins over the
    // defaults.
    Run setUp(const std::function<void(OrvexProbe&)>& prepare, int head = 1, int fpga = 6)
    {
        if (!s.running()) {
            // Both heads have their sensor.
            s.set("conn", R::text("PAN CEPH\r\n"));
            s.start();
        }
        OrvexProbe d(head);
        Run run;
        if (d.unitLink().Connect(("127.0.0.1:" + std::to_string(s.port())).c_str(), CVhWenda2ethLoader::KIND_UNIT) !=
            VEXIL_OK)
            return run;
        // Taken after the login, so the handshake's own commands are not part of the lines a test
        // compares.
        const std::size_t before = s.received().size();
        // Earlier runs in the same test have already sent their own "grab", so the wait below
        // compares with this count instead of looking for a first one.
        const int grabs = s.count("grab");
        d.fpga(fpga);
        d.InitializeTables();
        OrvexProbe::selectMode(0);
        d.calc_sizes();
        d.calibrationMode(1);
        // The 77 acts as a marker: it shows up as "doff 77" where the calibration's value is used,
        // whereas the older sensor's other set-ups send "doff 90".
        d.agc(false, 77);
        prepare(d);
        run.rc = d.initcamera();
        run.previewMode = d.previewMode();
        run.agc = d.agcEnabled();
        d.unitLink().Close(false);
        // "grab" has no reply: the unit may not have taken it yet.
        vexil::test::eventually([&] { return run.rc != VEXIL_OK || s.count("grab") > grabs; });
        // Copied once, so that both iterators used for the cut belong to the same vector.
        const std::vector<std::string> all = s.received();
        run.sent.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        return run;
    }
};

TEST_F(OrvexSetUp, FourthGenerationSensor)
{
    Run r = setUp([](OrvexProbe&) {}, 1, 10);
    EXPECT_EQ(r.rc, VEXIL_OK);
    EXPECT_EQ(r.sent, (std::vector<std::string>{"prev 3", "dpwr 1 1",
                                                "setp binn 3 doff 77 cmod 0 amod 0 amax 0 tsqs 0 dgan 26 athu 0 "
                                                "athd 5 cbeg 1 cslw 1 medf 1 dyna 1",
                                                "init", "grab -1"}));
    EXPECT_EQ(r.previewMode, 3);
    EXPECT_EQ(r.agc, 0);
    EXPECT_TRUE(cap->contains("AGC with value 0 used (zyrex4)."));

    // The doff of a parameter below 512, the calibration command and its exposure values.
    r = setUp(
        [](OrvexProbe& d) {
            d.doff(300);
            d.cali(5, 6);
            d.exposureValues(70, 8, 1);
            d.calibrationMode(0);
        },
        1, 10);
    EXPECT_EQ(r.rc, VEXIL_OK);
    // With the calibration command the exposure values go out twice, each time closed by "redy",
    // and only the first group carries "sets prog". The kV and mA values are sent in tenths: 70
    // becomes "kv10 700" and 8 becomes "ma10 80".
    EXPECT_EQ(r.sent, (std::vector<std::string>{"prev 3", "cali 5 6", "dpwr 1 1",
                                                "setp binn 3 doff 300 cmod 0 amod 0 amax 0 tsqs 0 dgan 26 athu 0 "
                                                "athd 5 cbeg 1 cslw 1 medf 1 dyna 1",
                                                "init", "sets kv10 700", "sets ma10 80", "sets prog 1000",
                                                "sets noex 1", "redy", "sets kv10 700", "sets ma10 80", "sets noex 1",
                                                "redy", "grab -1"}));
    // -1 (not given) keeps the table's doff; a ceph sensor of four CCDs does not begin with the first.
    r = setUp([](OrvexProbe& d) { d.doff(-1); }, 2, 10);
    // This stops the test if the number of lines is wrong, since the next check indexes into them.
    // Without a "cali" line the set-up command is the third of the five.
    ASSERT_EQ(r.sent.size(), 5u);
    EXPECT_EQ(r.sent[2],
              "setp binn 3 doff 77 cmod 0 amod 0 amax 0 tsqs 0 dgan 26 athu 0 athd 5 cbeg 0 cslw 1 medf 1 dyna 1");
}

TEST_F(OrvexSetUp, OlderSensorAgcAndGainFromTheConfiguration)
{
    // Gain is held to 0 to 63: 80 is sent as "dgan 63" and -5 as "dgan 0". If none is configured,
    // the pan head uses 18 and the ceph head 0. The calibrated doff and the gain are sent only for
    // a calibrated capture with AGC. A raw capture with AGC keeps "tsqs 2" and sets "cmod 1", but
    // sends amod, amax and the thresholds as 0.
    const struct {
        const char* what;
        const char* ini;
        int head, fpga, calibration;
        bool agcCal;
        const char* setp;
        int agc;
    } cases[] = {
        {"AGC, gain above its range", "Agc = 1\nGain = 80\n", 1, 6, 1, false,
         "setp binn 4 doff 77 cmod 0 amod 2 amax 3 tsqs 2 dgan 63 athu 4 athd 4", 1},
        {"AGC calibrated, negative gain", "Agc = 2\nGain = -5\n", 1, 6, 1, true,
         "setp binn 4 doff 77 cmod 0 amod 3 amax 3 tsqs 2 dgan 0 athu 4 athd 4", 2},
        {"AGC on the ceph head, its default gain", "Agc = 1\n", 2, 6, 1, false,
         "setp binn 4 doff 77 cmod 0 amod 2 amax 1 tsqs 2 dgan 0 athu 4 athd 4", 1},
        {"AGC on the pan head, its default gain", "Agc = 1\n", 1, 6, 1, false,
         "setp binn 4 doff 77 cmod 0 amod 2 amax 3 tsqs 2 dgan 18 athu 4 athd 4", 1},
        {"no AGC", "", 1, 6, 1, false, "setp binn 4 doff 90 cmod 0 amod 0 amax 0 tsqs 0 dgan 0 athu 0 athd 0", 0},
        {"FPGA without AGC", "Agc = 1\n", 1, 13, 1, false,
         "setp binn 4 doff 90 cmod 0 amod 0 amax 0 tsqs 0 dgan 0 athu 0 athd 0", 0},
        {"raw capture with AGC", "Agc = 1\n", 1, 6, 0, false,
         "setp binn 4 doff 90 cmod 1 amod 0 amax 0 tsqs 2 dgan 0 athu 0 athd 0", 1},
        {"raw capture without", "Agc = 0\n", 1, 6, 0, false,
         "setp binn 4 doff 90 cmod 0 amod 0 amax 0 tsqs 0 dgan 0 athu 0 athd 0", 0},
        {"beam check", "Agc = 1\n", 1, 6, 2, false,
         "setp binn 4 doff 90 cmod 0 amod 0 amax 0 tsqs 0 dgan 0 athu 0 athd 0", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure(std::string("[ZYREX3]\n") + c.ini);
        const Run r = setUp(
            [&](OrvexProbe& d) {
                d.calibrationMode(c.calibration);
                d.agc(c.agcCal, 77);
                // The beam check starts from an AGC value of 5, which no configuration here
                // produces. Finding 5 again afterwards shows that the set-up left the value alone
                // despite "Agc = 1".
                if (c.calibration == 2)
                    d.agcEnabled(5);
            },
            c.head, c.fpga);
        EXPECT_EQ(r.rc, VEXIL_OK);
        ASSERT_EQ(r.sent.size(), 5u);
        // The head number is the first argument of "dpwr", so pan gives "dpwr 1 1" and ceph "dpwr
        // 2 1".
        EXPECT_EQ(r.sent[1], c.head == 1 ? "dpwr 1 1" : "dpwr 2 1");
        EXPECT_EQ(r.sent[2], c.setp);
        EXPECT_EQ(r.agc, c.agc);
    }
}

TEST_F(OrvexSetUp, ExposureValuesRampAndPatient)
{
    using vexil::xray::orvex::Orvex;
    // The encrypted name is kept by itself because the log is searched for it below: not even this
    // form may be written there.
    const std::string nameHex = Orvex::encryptStringToAsciiHex("Doe^John", 0);
    const std::string pati = Orvex::getPatiCommand(nameHex, Orvex::encryptStringToAsciiHex("4711", 1));
    // The ceph head always exposes; the patient command goes last, and its text stays out of the log.
    Run r = setUp(
        [&](OrvexProbe& d) {
            d.exposureValues(80, 10, 1);
            d.ramp(1);
            d.setPatiCommand(pati);
        },
        2);
    EXPECT_EQ(r.rc, VEXIL_OK);
    // The command built by getPatiCommand() ends in two characters that the unit's received lines
    // do not contain, so they are cut off for the comparison. The exposure values appear once
    // here, as no calibration command was given, and "ramp" follows "redy".
    const std::vector<std::string> want = {
        "prev 3",          "dpwr 2 1",        "setp binn 4 doff 90 cmod 0 amod 0 amax 0 tsqs 0 dgan 0 athu 0 athd 0",
        "init",            "sets kv10 800",   "sets ma10 100",
        "sets prog 110",   "sets noex 0",     "redy",
        "ramp",            pati.substr(0, pati.size() - 2), "grab -1"};
    EXPECT_EQ(r.sent, want);
    EXPECT_EQ(s.patientName(), "Doe^John");
    EXPECT_EQ(cap->text().find(nameHex), std::string::npos);
    EXPECT_TRUE(cap->contains("Sent patientid to orvex."));

    // A patient command the unit refuses does not end the set-up.
    s.set("pati", R::text("Syntax Error\r\n"));
    // This run uses the pan head and the same unit, whose "pati" reply is now an error. The
    // capture must still be started, so "grab -1" has to be the last line.
    r = setUp([&](OrvexProbe& d) { d.setPatiCommand(pati); });
    EXPECT_EQ(r.rc, VEXIL_OK);
    EXPECT_EQ(r.sent.back(), "grab -1");
    EXPECT_TRUE(cap->contains("Failed to transmit patientid, skipping it."));
}

TEST_F(OrvexSetUp, PreviewModesAndFailures)
{
    // The device asks for preview mode 3 and lowers it by the reply: "After" gives 2 and an empty
    // reply gives 0. Without any reply the 3 stays, but the set-up fails. Refusals also differ by
    // command: a refused "setp" returns VEXIL_DEV_NOT_PRESENT, a refused "init"
    // VEXIL_PC_COMM_DISABLED_IN_XRAY.
    const struct {
        const char* what;
        const char* cmd;
        R reply;
        short rc;
        int preview;
        const char* logged;
    } cases[] = {
        {"previews during and after", nullptr, R(), VEXIL_OK, 3, nullptr},
        {"after only", "prev", R::text("After\r\n"), VEXIL_OK, 2, nullptr},
        {"none", "prev", R::text(""), VEXIL_OK, 0, nullptr},
        {"no preview reply", "prev", R::silence(), VEXIL_DEV_NOT_PRESENT, 3, nullptr},
        {"set-up refused", "setp", R::text("Syntax Error\r\n"), VEXIL_DEV_NOT_PRESENT, 3, "Zyrex init cmd failed!"},
        {"sensor start refused", "init", R::text("Syntax Error\r\n"), VEXIL_PC_COMM_DISABLED_IN_XRAY, 3, nullptr},
        {"power refused", "dpwr", R::closeNow(), VEXIL_DEV_NOT_PRESENT, 3, nullptr},
    };
    // Short enough for the one silent reply to be waited out, long enough for every answered command to
    // get its reply on a busy machine.
    vexil::vhdev::OrvexTiming t = vexil::vhdev::orvexTiming();
    t.replyLimitMs = 1000;
    vexil::vhdev::seam::setOrvexTiming(t);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A std::string must not be built from a null pointer, so the case without a command
        // becomes an empty string, and the loop below then queues no reply.
        const std::string cmd = c.cmd ? c.cmd : "";
        // After the handshake, whose own commands are answered as usual.
        const Run r = setUp([&](OrvexProbe&) {
            // Ten answers for the commands that are resent on "Syntax Error".
            for (int i = 0; !cmd.empty() && i < (cmd == "prev" || cmd == "dpwr" ? 1 : 10); ++i)
                s.push(cmd, c.reply);
        });
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.previewMode, c.preview);
        if (c.logged) {
            EXPECT_TRUE(cap->contains(c.logged));
        }
    }
}

} // namespace

namespace {

// The older generations' whole groups (one pixel per CCD) against the plain scatter, for the CCD counts
// of both heads and one the vector step does not take, from column positions that end within a step.
class GroupProbe : public vexil::test::OrvexProbe {
public:
    using vexil::CVhOrvexZyrex2eth::olderGroups;
    using vexil::CVhZyrex2::m_ccd_total_pixels;
    using vexil::CVhZyrex2::m_no_ccds;
    using vexil::CVhOrvexZyrex2eth::m_bytesReceived;
};

TEST(OrvexOlderGroups, GiveTheColumnOfThePlainScatter)
{
    // Room for 512 pixels of two bytes, which is 64 groups of 8 CCDs. The largest pixel count
    // tried is rounded down to whole groups, for example 510 with 3 CCDs, so the source is never
    // read past its end.
    std::vector<uint8_t> data(2 * 8 * 64);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i % 7 == 0 ? 0xFF : i % 5 == 0 ? 0 : i * 37 + 11);
    // The pixel counts include none, less than one group (C - 1) and one pixel over (8 * C + 1),
    // where the incomplete group must be left unread. Starting at N * C - C leaves no room for a
    // group, so nothing may be written.
    for (int C : {4, 8, 3})
        for (int N : {40, 41})
            for (int j0 : {0, C, 5 * C, N * C - 9 * C, N * C - C})
                for (int pixels : {0, C - 1, 7 * C, 8 * C + 1, 17 * C, 64 * 8 / C * C}) {
                    SCOPED_TRACE(::testing::Message() << C << " CCDs of " << N << ", from " << j0 << ", " << pixels);
                    GroupProbe d;
                    d.m_no_ccds = C;
                    d.m_ccd_total_pixels = N;
                    d.m_bytesReceived = 0;
                    const int NC = N * C;
                    // Both columns start with the same filler, so comparing them whole also
                    // catches a write to an entry that should have stayed untouched.
                    std::vector<unsigned short> column(static_cast<std::size_t>(NC), 0x5A5A), plain = column;
                    // The groups are limited by the pixels at hand and by the room in the column,
                    // where the last group is always left out. With C = 4 and N = 40, starting at
                    // 0 allows 159 / 4 = 39 groups of the 40, and starting at 124 allows 35 / 4 =
                    // 8.
                    const int groups = std::max(0, std::min(pixels / C, (NC - 1 - j0) / C));
                    for (int g = 0; g < groups; ++g)
                        for (int c = 0; c < C; ++c) {
                            // Pixels arrive interleaved, one per CCD, with the high byte first,
                            // and each CCD fills its own run of N entries. With C = 4, N = 40 and
                            // j0 = 0, group 1 of CCD 2 is pixel 6 at byte 12 and belongs in entry
                            // 0 + 1 + 2 * 40 = 81.
                            const std::size_t b = 2 * static_cast<std::size_t>(g * C + c);
                            plain[static_cast<std::size_t>(j0 / C + g + c * N)] =
                                static_cast<unsigned short>((data[b] << 8) | data[b + 1]);
                        }
                    // Both positions are advanced by the call: a counts groups within a CCD's run
                    // and j counts pixels over all CCDs, so j must move C times as far as a.
                    int a = j0 / C, j = j0;
                    EXPECT_EQ(d.olderGroups(data.data(), pixels, column.data(), a, j), groups * C);
                    EXPECT_EQ(column, plain);
                    EXPECT_EQ(a, j0 / C + groups);
                    EXPECT_EQ(j, j0 + groups * C);
                    EXPECT_EQ(d.m_bytesReceived, 2 * groups * C);
                }
}

} // namespace
