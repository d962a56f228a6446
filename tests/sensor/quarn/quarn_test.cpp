/*
 * Runs the sensor object through whole captures against a simulated panel: connect, initSensor,
 * prepareDownload, downloadImg, then calibrate and preprocess once the grab has ended. The order
 * matters, since initSensor supplies the frame size that prepareDownload needs, and panel statuses
 * are queued before the grab that polls them. The fixture's config() loads the settings and
 * replaces the sensor object, so connections, images and metadata do not outlive it, while the
 * simulator and the captured log last for the whole test. Other tests give the object its serial
 * number and frame size through metadata and need no panel, and the last one uses a listener that
 * leaves a connect hanging.
 */
#include "sensor/quarn/quarn.h"

#include "core/VhException.h"
#include "imgt/io/io.h"
#include "imgt/rect.h"
#include "preprc/letters.h"
#include "quarnFixture.h"
#include "rwini/iniTyped.h"
#include "sensor/quarn/quarnPreprc.h"
#include "support/BigAllocFailure.h"
#include "support/ExceptionText.h"
#include "support/QuarnChainIni.h"
#include "tcp/tcpClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using vexil::sensor::quarn::Quarn;
using vexil::sim::QuarnSim;
using S = QuarnSim::Status;
using imgt::Rect;
using namespace vexil::sensor::quarn::framestack;
namespace fs = std::filesystem;
using U16 = unsigned short;
using vexil::test::exceptionText;
using Gain = imgt::ImageT2<float>;
using Bad = imgt::ImageT2<unsigned char>;

namespace {

// The simulator's frame size when a test sets no other; maps written for it must have the same
// size.
constexpr int W = 64;
constexpr int H = 48;

Image filled(int w, int h, U16 v) { return Image(w, h, imgt::InitValue<U16>(v, true)); }

// The panel's frames: exposed frame n less the mean of the two frames before it is 20 wherever the
// simulated pattern does not wrap; the frame number overwrites the last pixel of the last row.
class QuarnTest : public vexil::test::QuarnLinkTest {
protected:
    // The base class must come first: it creates the image directory and the log capture that the
    // configuration and the sensor object then use.
    void SetUp() override
    {
        QuarnLinkTest::SetUp();
        config("");
    }
    void TearDown() override
    {
        // The sensor object goes before the base class stops the simulator and ends the log
        // capture, so it is not left running without them.
        q.reset();
        QuarnLinkTest::TearDown();
    }
    std::string calib() const { return file("calib"); }
    // The test configuration with more [QUARN] keys; a new sensor object takes them.
    void config(const std::string& moreQuarnKeys)
    {
        // [QUARN] is the last section, so the extra keys are simply appended to it.
        loadVexilIni("[PATHS]\nImagesDir = " + file("images") + "/\nTempDir = " + file("images") +
                     "/\nCalibFiles = " + calib() + "/\n" + vexil::test::kQuarnChainIni +
                     "[QUARN]\nmsgRecvTimeoutMs = 1200\nframeRecvTimeoutMs = 200\nmsgRetryCount = 1\n"
                     "frameRetryCount = 2\nmsgRetryDelayMs = 0\n" +
                     moreQuarnKeys);
        // A new object is needed for new settings. It starts without connection, serial number,
        // frame size or maps, so callers connect or load metadata after config(), not before.
        q = std::make_unique<Quarn>();
    }
    void connectAndInit()
    {
        // May be called again after config(): the simulator keeps running, and only the new sensor
        // object has to connect.
        if (!sim.running())
            sim.start();
        ASSERT_EQ(q->connect(vexil::tcp::Url("127.0.0.1", sim.port())), 1);
        ASSERT_EQ(q->initSensor(1), 1);
    }
    // Connected, prepared and one grab run to its end.
    void capture(bool calibrated, BufferType type, const std::vector<S>& statuses)
    {
        // The statuses are queued only after the initialisation and just before the grab that
        // polls them. A failed ASSERT in this helper returns from the helper alone; the calling
        // test goes on.
        connectAndInit();
        ASSERT_EQ(q->prepareDownload(calibrated, calib().c_str()), 1);
        for (const S& s : statuses)
            sim.pushStatus(s);
        ASSERT_EQ(q->downloadImg(type), 1);
        ASSERT_TRUE(waitFor([&] { return !q->isGrabbing(); }, 3000));
    }
    // A sensor object with serial, version and frame size from reprocess metadata, no panel.
    void fromMetadata(const std::string& serial, int w, int h)
    {
        // Supplies what initSensor would otherwise read from the panel. The section has no xqv,
        // which readMetadata accepts.
        rwini::IniTyped<char> doc(rwini::CaseSensitive);
        doc.set("QUARN", "dataver", 1);
        doc.set("QUARN", "serialno", serial);
        doc.set("QUARN", "swver", std::string("1.0"));
        doc.set("QUARN", "frameSize", imgt::Size{w, h});
        ASSERT_EQ(q->readMetadata(doc), 1);
    }
    template <typename T>
    static void save(const imgt::ImageT2<T>& img, const std::string& path)
    {
        // Creates the calibration directory on the first save, since the fixture itself does not
        // make it.
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_EQ(imgt::io::saveImg(img, path), imgt::io::Ok) << path;
    }
    // The three map files of a panel in the calibration directory.
    void writeMaps(const std::string& serial, const Image& offset, const Image& flat, const Bad& bad)
    {
        // Uses the sensor's own file name functions, so the maps are found under the names that it
        // will look for.
        save(offset, Quarn::makeOffsetMapFilename(calib().c_str(), serial));
        save(flat, Quarn::makeFlatMapFilename(calib().c_str(), serial));
        save(bad, Quarn::makeBadMapFilename(calib().c_str(), serial));
    }

    std::unique_ptr<Quarn> q;
};

// By default the current temperature may reach 55 and the rise since boot 25 degrees, both
// inclusive. Setting either limit to 0 switches that check off.
TEST_F(QuarnTest, TemperatureLimits)
{
    const struct {
        const char* keys;
        double boot, current;
        short rc;
    } cases[] = {
        {"", 30, 55, 1},      {"", 30, 55.01, 713},  {"", 30.01, 55, 1},   {"", 20, 45, 1},
        {"", 20, 45.01, 714}, {"maxSensorTemp = 0\n", 0, 90, 714},         {"maxSensorTemp = 0\n", 80, 100, 1},
        {"maxSensorTemp = 0\nmaxSensorTempRise = 0\n", 0, 200, 1},         {"maxSensorTempRise = 0\n", 0, 50, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keys) + std::to_string(c.boot) + " -> " + std::to_string(c.current));
        config(c.keys);
        // The absolute limit is checked first: 30 to 55.01 breaks both limits but returns 713.
        // That is why the rise of 25.010 is logged once only, for 20 to 45.01.
        EXPECT_EQ(Quarn::verifyGrabberPcbTemp(c.boot, c.current), c.rc);
    }
    EXPECT_EQ(cap->count("Sensor current temperature: 55.010000 is over max limit: 55.000000."), 1);
    EXPECT_EQ(cap->count("Sensor temperature rise: 25.010C is over max limit: 25.000C."), 1);
}

TEST_F(QuarnTest, InitSensorReadsThePanelAndChecksItsTemperature)
{
    // Temperatures come in sixteenths of a degree.
    sim.setDevInfo("QS42", "2.1", 30 * 16, 55 * 16 + 1);
    sim.start();
    ASSERT_EQ(q->connect(vexil::tcp::Url("127.0.0.1", sim.port())), 1);
    // The panel reports 55 x 16 + 1 = 881 sixteenths, which is 55.0625 degrees and just over the
    // limit. The sequence number and device data have been exchanged by then.
    EXPECT_EQ(q->initSensor(7), 713);
    EXPECT_EQ(sim.sq(), 7);
    EXPECT_EQ(q->getSerialNo(), "QS42");
    EXPECT_EQ(q->getSwVer(), "2.1");
    EXPECT_TRUE(cap->contains("Sensor temp check failed: 713"));
    // The failed temperature check ends the initialisation before a frame size is stored, so the
    // preparation below has nothing to size its images by and answers 101.
    EXPECT_EQ(q->getImgSize().area(), 0);
    EXPECT_EQ(q->prepareDownload(false, calib().c_str()), 101);
    EXPECT_TRUE(cap->contains("Framesize not initialized."));

    // Exactly 55 degrees and a rise of exactly 25 pass, so the same object can be initialised
    // again without a new connection.
    sim.setDevInfo("QS42", "2.1", 30 * 16, 55 * 16);
    ASSERT_EQ(q->initSensor(8), 1);
    EXPECT_EQ(q->getImgSize(), (imgt::Size{W, H}));
    EXPECT_TRUE(cap->contains("Quarn sensor boot/current temperature: 30.000C/55.000C."));
    // Without arguments the check asks the panel for new temperatures, as the changed answers
    // below show.
    EXPECT_EQ(q->verifyGrabberPcbTemp(), 1);
    sim.setDevInfo("QS43", "2.2", 30 * 16, 55 * 16 + 1);
    EXPECT_EQ(q->verifyGrabberPcbTemp(), 713);
    // 45.0625 degrees is under the absolute limit, but the rise from 20 is 25.0625, hence 714 and
    // not 713.
    sim.setDevInfo("QS43", "2.2", 20 * 16, 45 * 16 + 1);
    EXPECT_EQ(q->verifyGrabberPcbTemp(), 714);
    EXPECT_EQ(q->getSerialNo(), "QS42"); // the check reads temperatures only
    EXPECT_EQ(q->updDevInfo(), 1);
    EXPECT_EQ(q->getSerialNo(), "QS43");
    EXPECT_EQ(q->getSwVer(), "2.2");
    EXPECT_EQ(sim.errors(), "");
}

// A raw capture from start to end: the states the session sees, the preview, the calibrated image
// and a second preparation of the same object.
TEST_F(QuarnTest, RawCaptureFromStartToEnd)
{
    // Connected and initialised but not prepared: state 0, and a download is refused because the
    // gain map does not exist yet.
    connectAndInit();
    EXPECT_EQ(q->getState(), 0);
    EXPECT_FALSE(q->isPrepareDownloadOk());
    EXPECT_EQ(q->downloadImg(RING), 602);
    EXPECT_TRUE(cap->contains("Cannot start download, gainmap not allocated."));

    ASSERT_EQ(q->prepareDownload(false, calib().c_str()), 1); // raw: no map is read
    EXPECT_TRUE(q->isPrepareDownloadOk());
    EXPECT_EQ(q->getFrameGain().at(5, 5), 1.0f);
    EXPECT_EQ(q->getFrameBad().at(5, 5), 0);
    // Once prepared and before a grab, each getState call here uses up one queued status: panel
    // state 0 is reported as 4 and panel state 3 as 5.
    sim.pushStatus({0, 0});
    sim.pushStatus({3, 0});
    EXPECT_EQ(q->getState(), 4);
    EXPECT_EQ(q->getState(), 5);

    // The exposure is still on at the first poll, so the grab waits a poll cycle.
    sim.pushStatus({3, 0});
    // State 5 with three frames captured ends the exposure. The frames are numbered from 0, so the
    // highest index is 2.
    sim.pushStatus({5, 3});
    ASSERT_EQ(q->downloadImg(RING), 1);
    EXPECT_EQ(q->getState(), 6);
    EXPECT_TRUE(q->isGrabbing());
    // Preparing again would replace images that the running grab is filling, so it is refused
    // until the grab has ended.
    EXPECT_EQ(q->prepareDownload(false, calib().c_str()), 101);
    EXPECT_TRUE(cap->contains("This routine is not allowed when grabbing running, state: 3."));
    ASSERT_TRUE(waitFor([&] { return q->getState() != 6; }, 3000));
    EXPECT_EQ(q->getState(), 7);
    EXPECT_EQ(q->getGrabbingErr(), 1);
    EXPECT_EQ(q->getMaxFrameIdx(), 2);

    // The preview takes a single dark frame, and neighbouring frames of the simulator differ by 13
    // here. It needs no calibrate() first.
    ASSERT_EQ(q->preCalibrate(), 0); // exposed frame 2 less dark frame 1
    EXPECT_TRUE(q->isFramePreCalReady());
    EXPECT_EQ(q->getImgPreCal().at(0, 0), 13);
    EXPECT_EQ(q->getImgPreCal().at(30, 20), 13);

    // The offset is the mean of dark frames 0 and 1, half a step of 13 further away than frame 1
    // alone: 13 + 6.5 = 19.5, which comes out as 20.
    ASSERT_EQ(q->calibrate(), 0);
    EXPECT_TRUE(q->isFrameOffsetReady());
    EXPECT_TRUE(q->isFrameCalReady());
    // The last pixel holds frame numbers instead of signal: 2 in the exposed frame and 0 and 1 in
    // the dark ones, which gives 2. The download put that number in the first row; the stored
    // frames are upside down, so it is found in the last row.
    int wrong = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            wrong += q->getImgCal().at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) !=
                     (x == W - 1 && y == H - 1 ? 2 : 20);
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(cap->contains("Status dump: "));

    // A 64 x 48 image is too small for the chain: refused, not thrown.
    EXPECT_EQ(q->preprocess(5.12, Rect(0, 0, 9, 7), true), -1);
    EXPECT_FALSE(q->isFramePrcReady());

    EXPECT_EQ(q->sendInfoXrayIsDone(), 1);
    EXPECT_TRUE(sim.xrayDone());
    // Stopping a grab that has already ended is accepted and does not change the finished state.
    EXPECT_EQ(q->stopGrab(), 1);
    EXPECT_EQ(q->disconnect(), 1);
    // A finished capture keeps its state 7 although the link is closed.
    EXPECT_EQ(q->getState(), 7);

    // The next capture of the same object starts from cleared images and flags.
    ASSERT_EQ(q->prepareDownload(false, calib().c_str()), 1);
    // Preparing needs the frame size, which the object still has, and no connection.
    EXPECT_EQ(q->getState(), 2); // idle, no connection
    EXPECT_FALSE(q->isFrameOffsetReady());
    EXPECT_FALSE(q->isFrameCalReady());
    EXPECT_EQ(q->getImgCal().at(0, 0), 0);
    EXPECT_EQ(sim.errors(), "");
}

TEST_F(QuarnTest, CalibratedCaptureWithTheMapFiles)
{
    // Signal 100 in even and 200 in odd columns; one bad pixel, one pixel darker than its offset.
    Image offset = filled(W, H, 0);
    // With an offset of 500 over a flat of 100 this pixel has no positive signal, so no gain can
    // be computed for it.
    offset.at(20, 20) = 500;
    Image flat(W, H);
    for (unsigned long y = 0; y < H; ++y)
        for (unsigned long x = 0; x < W; ++x)
            flat.at(x, y) = x % 2 ? 200 : 100;
    // An outlier that the bad map below marks.
    flat.at(10, 10) = 1000;
    Bad bad(W, H, imgt::InitValue<unsigned char>(0, true));
    bad.at(10, 10) = 1;
    // The maps must exist before capture(), whose prepareDownload loads them. QS0001 is the serial
    // number the simulator reports when none is set.
    writeMaps("QS0001", offset, flat, bad);

    capture(true, RING, {{5, 3}});
    EXPECT_TRUE(cap->contains("Loading calfile: \"" + calib() + "/QuarnQS0001_badmap.tif\"."));
    EXPECT_EQ(q->getFrameGain().at(20, 20), 0.0f);
    EXPECT_EQ(q->getFrameBad().at(20, 20), 1); // no signal: repaired like a bad pixel
    ASSERT_EQ(q->calibrate(), 0);
    // Gain is the mean signal over the pixel's own: 150 / 100 = 1.5 in even columns and 150 / 200
    // = 0.75 in odd ones. The signal of 20 becomes 30 and 15.
    const Image& cal = q->getImgCal();
    EXPECT_EQ(cal.at(0, 0), 30); // 20 x mean 150 / 100
    EXPECT_EQ(cal.at(1, 0), 15);
    EXPECT_EQ(cal.at(30, 40), 30);
    // Both repaired pixels are interpolated from neighbours that are 15 or 30, so the result must
    // lie between these values.
    for (const auto& p : {std::make_pair(10, 10), std::make_pair(20, 20)}) {
        const U16 v = cal.at(static_cast<unsigned long>(p.first), static_cast<unsigned long>(p.second));
        EXPECT_GE(v, 15) << p.first;
        EXPECT_LE(v, 30) << p.first;
    }
    EXPECT_EQ(q->getFrameBad().at(10, 10), 1); // the interpolation worked on a copy

    const Rect roi(8, 8, 48, 32);
    q->calculateXqv(roi, true);
    // The same calculation set up by hand, with the region and the orientation flag passed above;
    // the sensor must arrive at the same value for its calibrated image.
    vexil::sensor::quarn::XqvCalculatorQuarn calc;
    calc.bin = 1;
    calc.div = 1.0;
    calc.prog = 110;
    calc.cephOrientationFlag = true;
    calc.rois = {roi};
    EXPECT_EQ(q->getXqv(), calc.calculate(q->getImgCal()).xqv);
    EXPECT_TRUE(cap->contains("XQV: "));
    EXPECT_EQ(sim.errors(), "");
}

TEST_F(QuarnTest, MapsThatCannotBeUsedRefuseTheCapture)
{
    const Bad noBad(W, H, imgt::InitValue<unsigned char>(0, true));
    const Image zero = filled(W, H, 0);
    // A flat whose signal averages just under 10.
    Image dim = filled(W, H, 10);
    // 3072 / 100 + 1 = 31 pixels are lowered to 9, so the average is 10 - 31 / 3072 = 9.9899. That
    // is the 9.98 looked for in the log after the loop.
    for (unsigned long i = 0; i < static_cast<unsigned long>(W * H / 100 + 1); ++i)
        dim.at(i) = 9;
    const std::string bad = calib() + "/QuarnQS9_badmap.tif";
    const std::string flat = calib() + "/QuarnQS9_flatmap.tif";
    const std::string offset = calib() + "/QuarnQS9_offsetmap.tif";
    // The bad map is loaded first, so the rows about the other two maps either supply a valid one
    // or set skipBlemishCorr. The dim flat is refused without a bad map and accepted with one. A
    // calibration capture, or one without corrections, needs no files at all.
    const struct {
        const char* name;
        const char* keys;
        std::function<void()> files;
        short rc;
        std::string message;
    } cases[] = {
        {"no files", "", [] {}, 602, "Could not load badmap: \"" + bad + "\"."},
        {"16-bit bad map", "", [&] { save(zero, bad); }, 602, "Could not load badmap: \"" + bad + "\"."},
        {"bad map of another size", "", [&] { save(Bad(32, 24), bad); }, 602, "Badmap size incorrect: "},
        {"no flat", "", [&] { save(noBad, bad); save(zero, offset); }, 602, "Could not load cal files for quarn: "},
        {"flat and offset differ", "",
         [&] { save(noBad, bad); save(filled(W, H, 100), flat); save(filled(W, 24, 0), offset); }, 602,
         "flatmap/offsetmap size mismatch."},
        {"maps of another size", "skipBlemishCorr = 1\n",
         [&] { save(filled(32, 24, 100), flat); save(filled(32, 24, 0), offset); }, 602,
         "flat/offset map size incorrect: "},
        {"flat too dark", "skipBlemishCorr = 1\n", [&] { save(dim, flat); save(zero, offset); }, 602,
         "Failed to calc gainmap, err: -1."},
        {"dim flat with a bad map", "", [&] { save(noBad, bad); save(dim, flat); save(zero, offset); }, 1, ""},
        {"calibration capture", "doCalFiles = 1\n", [] {}, 1, ""},
        {"no correction", "skipGainCorr = 1\nskipBlemishCorr = 1\n", [] {}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty calibration directory, so a map left by an earlier one
        // cannot satisfy it.
        fs::remove_all(calib());
        c.files();
        // Replaces the sensor object, so the metadata must be loaded after it, not before.
        config(c.keys);
        fromMetadata("QS9", W, H);
        EXPECT_EQ(q->initCalibration(true, calib().c_str()), c.rc);
        if (!c.message.empty()) {
            EXPECT_TRUE(cap->contains(c.message)) << c.message;
        }
        // Even where no map was loaded, the gain and bad maps exist at the full frame size.
        if (c.rc == 1) {
            EXPECT_EQ(q->getFrameGain().w(), W);
            EXPECT_EQ(q->getFrameBad().w(), W);
        }
    }
    EXPECT_TRUE(cap->contains("Invalid flatmap, areasum too low: 9.98"));
    // Without maps to load, gain 1 and no bad pixel.
    EXPECT_EQ(q->getFrameGain().at(W - 1, H - 1), 1.0f);
    EXPECT_EQ(q->getFrameBad().at(W - 1, H - 1), 0);
    // A raw capture reads no maps, so an absent directory is no error.
    fs::remove_all(calib());
    EXPECT_EQ(q->initCalibration(false, calib().c_str()), 1);
}

TEST_F(QuarnTest, SerialNumberNeverNamesAFileOutsideTheCalibrationDirectory)
{
    // "<calib>/Quarn/../../x" would be "<tmp>/x": maps put there must not be read.
    fs::create_directories(calib() + "/Quarn");
    const Bad noBad(W, H, imgt::InitValue<unsigned char>(0, true));
    // Three maps that would be accepted if they were read, so the refusal below cannot come from a
    // missing file or a wrong size.
    save(noBad, file("x_badmap.tif"));
    save(filled(W, H, 100), file("x_flatmap.tif"));
    save(filled(W, H, 0), file("x_offsetmap.tif"));

    sim.setDevInfo("/../../x", "1.0", 480, 512);
    connectAndInit();
    // The serial number is kept exactly as reported; it is refused only where a file name is to be
    // built from it.
    EXPECT_EQ(q->getSerialNo(), "/../../x");
    // Refused before a load is attempted, as the absence of a "Loading calfile" line shows.
    EXPECT_EQ(q->prepareDownload(true, calib().c_str()), 602);
    EXPECT_TRUE(cap->contains("No valid serial number enquired from sensor."));
    EXPECT_FALSE(cap->contains("Loading calfile"));

    // A raw capture works; its map files cannot be written under that serial.
    for (const char* f : {"x_badmap.tif", "x_flatmap.tif", "x_offsetmap.tif"})
        fs::remove(file(f));
    ASSERT_EQ(q->prepareDownload(false, calib().c_str()), 1);
    sim.pushStatus({5, 3});
    ASSERT_EQ(q->downloadImg(RING), 1);
    ASSERT_TRUE(waitFor([&] { return q->getState() == 7; }, 3000));
    // The offset frame has to exist before the calibration files can be made from it.
    ASSERT_EQ(q->calcOffsetFrame(), 0);
    // Here the serial number ends in an exception, not in a return code as in prepareDownload.
    EXPECT_THROW(q->makeCalFiles(calib().c_str()), vexil::VhException);
    for (const char* f : {"x_badmap.tif", "x_flatmap.tif", "x_offsetmap.tif"})
        EXPECT_FALSE(fs::exists(file(f))) << f;

    // Nor through stored metadata.
    config("");
    // A separator anywhere in the serial number is enough, even without a step to the parent
    // directory.
    fromMetadata("a/b", W, H);
    EXPECT_THROW(q->initCalibration(true, calib().c_str()), vexil::VhException);
}

// A frame size the memory cannot take is a code, wherever the allocation fails; a panel that reports
// a size no panel has is refused before anything is sized by it.
TEST_F(QuarnTest, PrepareDownloadAnswers22WhenTheFramesDoNotFitInMemory)
{
    sim.setPanelSize(2147483647, 2147483647);
    sim.start();
    ASSERT_EQ(q->connect(vexil::tcp::Url("127.0.0.1", sim.port())), 1);
    // The size is refused during initialisation, so none is stored and the preparation below fails
    // with 101, not with the out-of-memory code 22.
    EXPECT_EQ(q->initSensor(1), 101);
    EXPECT_TRUE(cap->contains("Panel size 2147483647x2147483647 beyond 4096x4096."));
    EXPECT_EQ(q->prepareDownload(false, calib().c_str()), 101);
    EXPECT_FALSE(q->isPrepareDownloadOk());

    // Metadata is another way in for a frame size, and this one passes readMetadata. Only the
    // allocation in prepareDownload can then refuse it.
    fromMetadata("QS9", 40000, 40000);
    {
        vexil::test::BigAllocFailure oom(1 << 20);
        EXPECT_EQ(q->prepareDownload(false, calib().c_str()), 22);
    }
    // Each large block refused in turn: the maps, the grabber's frames, the four result images.
    fromMetadata("QS9", 512, 512);
    // Each round lets one more large block through, on the same object, so every failed
    // preparation must also leave it fit for the next. The loop ends with the first round in which
    // nothing was refused; the bound of 64 stops it if that never happens.
    for (int allowed = 0;; ++allowed) {
        ASSERT_LT(allowed, 64);
        SCOPED_TRACE(allowed);
        // At 512 x 512 even an image of one byte per pixel takes 256 x 1024 bytes, the size given
        // here.
        vexil::test::BigAllocFailure oom(256 * 1024, allowed);
        const short rc = q->prepareDownload(false, calib().c_str());
        if (oom.refused() == 0) {
            EXPECT_EQ(rc, 1);
            // More than six large blocks were needed, so the loop has really failed at several
            // different places.
            EXPECT_GT(allowed, 6);
            break;
        }
        EXPECT_EQ(rc, 22);
    }
    EXPECT_TRUE(q->isPrepareDownloadOk());
    EXPECT_EQ(q->getFrameGain().w(), 512);
}

// A flat-field calibration capture writes the three maps; the next capture loads them.
TEST_F(QuarnTest, CalibrationCaptureWritesMapsThatLoadBack)
{
    // With doCalFiles set, a calibrated capture starts without existing maps, which is how the
    // first set for a panel can be made.
    config("doCalFiles = 1\n");
    capture(true, LINEAR_UNLIMITED, {{5, 3}});
    EXPECT_EQ(q->getState(), 7);
    // Computes the offset from the dark frames; it is what makeCalFiles saves as the offset map,
    // as the comparison below shows.
    ASSERT_EQ(q->calcOffsetFrame(), 0);
    // makeCalFiles does not create the directory: the call with a missing one below fails with -1.
    fs::create_directories(calib());
    ASSERT_EQ(q->makeCalFiles(calib().c_str()), 0);

    Image offset, flat;
    Bad bad;
    ASSERT_EQ(imgt::io::loadImg(offset, calib() + "/QuarnQS0001_offsetmap.tif"), imgt::io::Ok);
    ASSERT_EQ(imgt::io::loadImg(flat, calib() + "/QuarnQS0001_flatmap.tif"), imgt::io::Ok);
    ASSERT_EQ(imgt::io::loadImg(bad, calib() + "/QuarnQS0001_badmap.tif"), imgt::io::Ok);
    // The offset map is the averaged dark frame, and the flat map is the exposed frame as
    // downloaded, with the offset still in it.
    EXPECT_TRUE(std::equal(offset.begin(), offset.end(), q->getFrameOffset().begin()));
    EXPECT_TRUE(std::equal(flat.begin(), flat.end(), q->getFrameExp()->image.begin()));
    int bads = 0;
    for (unsigned char b : bad)
        bads += b;
    EXPECT_EQ(bads, 1);
    EXPECT_EQ(bad.at(W - 1, H - 1), 1); // the frame-number pixel has almost no signal

    EXPECT_EQ(q->makeCalFiles(file("missing/dir").c_str()), -1);
    // One code per file: the other saves are still tried after the first has failed.
    EXPECT_TRUE(cap->contains("Failed to save the calfiles, err: 1,1,1."));

    // Back to a normal capture with a new object, which has to take everything from the files.
    config("");
    connectAndInit();
    ASSERT_EQ(q->prepareDownload(true, calib().c_str()), 1);
    // Flat less offset is 20 everywhere but in the frame-number pixel, where it is 2. Counting
    // that pixel would give 19.994 / 20 = 0.9997, so a gain of 1 shows that bad pixels stay out of
    // the mean.
    EXPECT_FLOAT_EQ(q->getFrameGain().at(7, 7), 1.0f);
    EXPECT_EQ(q->getFrameBad().at(W - 1, H - 1), 1);
    EXPECT_EQ(sim.errors(), "");
}

TEST_F(QuarnTest, PreviewNeedsTheExposedAndADarkFrame)
{
    connectAndInit();
    ASSERT_EQ(q->prepareDownload(false, calib().c_str()), 1);
    // Prepared but without any frame yet: -1. With the exposed frame alone, and no dark frame
    // before it, the answer further down is -8.
    EXPECT_EQ(q->preCalibrate(), -1);
    // The exposure ends with one frame captured, so frame 0 is the exposed one.
    sim.pushStatus({5, 1});
    ASSERT_EQ(q->downloadImg(RING), 1);
    ASSERT_TRUE(waitFor([&] { return q->getState() == 7; }, 3000));
    EXPECT_EQ(q->preCalibrate(), -8);
    EXPECT_FALSE(q->isFramePreCalReady());
}

// Without offset correction the offset is zero at the panel's own size.
TEST_F(QuarnTest, SkipOffsetCorrectionAtAnyPanelSize)
{
    config("skipOffsetCorr = 1\n");
    capture(false, RING, {{5, 3}});
    ASSERT_EQ(q->calibrate(), 0);
    // With a zero offset and gain 1 the result is frame 2 itself, upside down: the panel's first
    // row is the image's last, and image row 3 is panel row 48 - 1 - 3 = 44.
    EXPECT_EQ(q->getImgCal().at(0, H - 1), QuarnSim::pixel(0, 0, 2));
    EXPECT_EQ(q->getImgCal().at(5, 3), QuarnSim::pixel(5, H - 1 - 3, 2));
}

TEST_F(QuarnTest, CalibrateFailuresAndAStoppedGrab)
{
    EXPECT_EQ(q->calibrate(), -1); // no frames at all
    EXPECT_TRUE(cap->contains("Cannot calibrate, offset frame calculation failed, err: -1."));

    // Two frames while the exposure goes on, then the session stops the grab.
    connectAndInit();
    ASSERT_EQ(q->prepareDownload(false, calib().c_str()), 1);
    // State 3 means that the exposure is still on, so the grab fetches frames 0 and 1 and keeps
    // polling for more.
    sim.pushStatus({3, 2});
    ASSERT_EQ(q->downloadImg(RING), 1);
    ASSERT_TRUE(waitFor([&] { return q->getMaxFrameIdx() == 1; }, 3000));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(q->stopGrab(), 1);
    ASSERT_TRUE(waitFor([&] { return q->getState() == 9; }, 1000));
    // The stop must interrupt the grab's waiting: 100 ms is well below the 1200 ms reply limit.
    EXPECT_LT(msSince(asked), 100);
    // The dark frames were enough for an offset, but no exposed frame arrived; the log gives this
    // as offset/exp 1/0.
    EXPECT_EQ(q->calibrate(), -2);
    EXPECT_TRUE(cap->contains("Cannot calibrate, download not complete: offset/exp: 1/0."));
    EXPECT_FALSE(q->isFrameCalReady());

    // Maps that no longer fit the frames end as an exception inside.
    sim.pushStatus({5, 3});
    // Preparing again after the stopped grab is enough for a new capture; the connection is still
    // in use.
    ASSERT_EQ(q->prepareDownload(false, calib().c_str()), 1);
    ASSERT_EQ(q->downloadImg(RING), 1);
    ASSERT_TRUE(waitFor([&] { return q->getState() == 7; }, 3000));
    // Changes the frame size after the download, so the maps made next are 32 x 24 while the
    // frames are still 64 x 48.
    fromMetadata("QS0001", 32, 24);
    ASSERT_EQ(q->initCalibration(false, calib().c_str()), 1);
    EXPECT_EQ(q->calibrate(), -11);
    EXPECT_TRUE(cap->contains("Size mismatch."));
}

TEST_F(QuarnTest, OrientationMarkers)
{
    using vexil::preprc::letters::Glyph;
    using vexil::preprc::letters::LetterId;
    // Marker 0 paints nothing and succeeds. 3 to 6 paint the letters A, P, L and R, and the other
    // values are refused with 39. The letter column has no meaning in the rows that paint nothing.
    const struct {
        int marker;
        short rc;
        LetterId letter;
    } cases[] = {
        {0, 1, LetterId(0)},
        {1, 39, LetterId(0)},
        {2, 39, LetterId(0)},
        {7, 39, LetterId(0)},
        {3, 1, vexil::preprc::letters::ID_A},
        {4, 1, vexil::preprc::letters::ID_P},
        {5, 1, vexil::preprc::letters::ID_L},
        {6, 1, vexil::preprc::letters::ID_R},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        const auto m = static_cast<vexil::sensor::ImageMarker>(c.marker);
        Image img = filled(120, 100, 1000);
        Image inv = filled(120, 100, 1000);
        imgt::ImageT2<unsigned char> small(120, 100, imgt::InitValue<unsigned char>(100, true));
        EXPECT_EQ(q->paintMarker(m, img, 4095), c.rc);
        EXPECT_EQ(q->paintMarkerInv(m, inv, 4095), c.rc);
        EXPECT_EQ(q->paintMarker(m, small, 255), c.rc);
        // Cells of the glyph are 6 x 6 pixels, its bottom-right pixel at 11 from both edges.
        int letter = 0, outline = 0, letterInv = 0, byteLetter = 0;
        bool outside = false;
        for (unsigned long y = 0; y < 100; ++y)
            for (unsigned long x = 0; x < 120; ++x) {
                // The normal marker has a letter at the pixel maximum and an outline at 0, while
                // the inverted one has its letter at 0. The background of 1000, or 100 in the byte
                // image, is neither, so counting values finds the painted pixels.
                letter += img.at(x, y) == 4095;
                outline += img.at(x, y) == 0;
                letterInv += inv.at(x, y) == 0;
                byteLetter += small.at(x, y) == 255;
                // The glyph ends at x = 120 - 11 = 109 and y = 100 - 11 = 89, so the margin beyond
                // must keep its background.
                outside = outside || ((x > 109 || y > 89) && img.at(x, y) != 1000);
            }
        // Rows that paint nothing expect 0 cells, which also proves that a refused marker leaves
        // the image alone.
        const int cells = c.marker >= 3 && c.marker <= 6 ? Glyph(c.letter).getLinePixelCnt() : 0;
        const int fills = c.marker >= 3 && c.marker <= 6 ? Glyph(c.letter).getFillPixelCnt() : 0;
        // Each cell of the glyph covers 6 x 6 = 36 pixels.
        EXPECT_EQ(letter, 36 * cells);
        EXPECT_EQ(outline, 36 * fills);
        EXPECT_EQ(letterInv, 36 * cells);
        EXPECT_EQ(byteLetter, 36 * cells);
        EXPECT_FALSE(outside);
    }
    // Once for each of the three paint calls made with marker 7.
    EXPECT_EQ(cap->count("Unexpected marker requested: 7."), 3);
}

TEST_F(QuarnTest, ReprocessMetadata)
{
    fromMetadata("QS77", 2176, 1792);
    rwini::IniTyped<char> doc(rwini::CaseSensitive);
    doc.set("ORVEX", "kv", 66);
    ASSERT_EQ(q->writeMetadata(doc), 1);
    // A section added between the two writes shows where the second one puts its data: the old
    // [QUARN] is removed and the new one follows [LATER].
    doc.set("LATER", "x", 1);
    ASSERT_EQ(q->writeMetadata(doc), 1); // replaced, at the end
    std::ostringstream text;
    doc.save(text);
    const std::string s = text.str();
    // The first and the last occurrence are the same, so the section exists exactly once.
    EXPECT_EQ(s.find("[QUARN]"), s.rfind("[QUARN]"));
    EXPECT_LT(s.find("[LATER]"), s.find("[QUARN]"));
    EXPECT_NE(s.find("dataver=1\nserialno=\"QS77\"\nswver=\"1.0\"\nxqv=0\nbin=1\npixelsizeUm=139\n"
                     "frameSize=\"2176, 1792\""),
              std::string::npos)
        << s;

    // A new object, so the values read back can only come from the document.
    config("");
    ASSERT_EQ(q->readMetadata(doc), 1);
    EXPECT_EQ(q->getSerialNo(), "QS77");
    EXPECT_EQ(q->getImgSize(), (imgt::Size{2176, 1792}));

    // A newer data version is logged but still read. A missing xqv becomes 0 and a missing frame
    // size 2176 x 1792, while a missing version, serial number or section gives 16 and leaves the
    // size empty.
    const struct {
        const char* text;
        short rc;
        int xqv;
        imgt::Size size;
    } cases[] = {
        {"[QUARN]\ndataver=2\nserialno=\"S\"\nswver=\"v\"\nxqv=345\nframeSize=\"64, 48\"\n", 1, 345, {64, 48}},
        {"[QUARN]\ndataver=1\nserialno=\"S\"\nswver=\"v\"\n", 1, 0, {2176, 1792}},
        {"[QUARN]\ndataver=1\nswver=\"v\"\n", 16, 0, {0, 0}},
        {"[QUARN]\nserialno=\"S\"\nswver=\"v\"\n", 16, 0, {0, 0}},
        {"[OTHER]\ndataver=1\n", 16, 0, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts each case from an object without metadata, so the zeros expected after a failure
        // are not left over from an earlier row.
        config("");
        rwini::IniTyped<char> in(rwini::CaseSensitive);
        std::istringstream is(c.text);
        ASSERT_GE(in.load(is), 0);
        EXPECT_EQ(q->readMetadata(in), c.rc);
        EXPECT_EQ(q->getXqv(), c.xqv);
        EXPECT_EQ(q->getImgSize(), c.size);
    }
    EXPECT_EQ(cap->count("Newer data version found: 2. Expected 1."), 1);
    EXPECT_TRUE(cap->contains("Failed to read from metadata: "));
    EXPECT_STREQ(q->reprcFileTag(), "QUARN");

    // The ending must match exactly, including upper and lower case, and a frame stack is not
    // taken for a reprocess file. A null name is accepted and is not a match.
    const struct {
        const char* name;
        bool reprc, raw;
    } names[] = {
        {"a_QUARN.tif", true, false},           {"a_QUARN.TIF", false, false},
        {"a_QUARN.tiff", false, false},         {"a_QUARN_framestack.tif", false, true},
        {"a_QUARN_rawframes.tif", false, true}, {"", false, false},
    };
    for (const auto& n : names) {
        EXPECT_EQ(vexil::sensor::quarn::isReprcFilename(n.name), n.reprc) << n.name;
        EXPECT_EQ(vexil::sensor::quarn::isRawFilename(n.name), n.raw) << n.name;
    }
    EXPECT_FALSE(vexil::sensor::quarn::isReprcFilename(nullptr));
}

// The panel in use: a full-size frame, calibrated with its maps and preprocessed.
TEST_F(QuarnTest, FullSizePanel)
{
    constexpr int FW = 2176;
    constexpr int FH = 1792;
    sim.setPanelSize(FW, FH);
    // A uniform flat over a zero offset gives gain 1 everywhere, so calibrating leaves the signal
    // of 20 as it is.
    writeMaps("QS0001", filled(FW, FH, 0), filled(FW, FH, 1000), Bad(FW, FH, imgt::InitValue<unsigned char>(0, true)));
    // Frames of 7.8 MB: the real frame waits, which a loaded machine never runs into.
    vexil::sensor::quarn::QuarnTimeoutConfig t = q->getTimeoutConfig();
    t.frameRecvTimeoutMs = 1000;
    t.frameRetryCount = 10;
    // Set before capture(), so that the longer waits apply to the grab it starts.
    q->setTimeoutConfig(t);
    capture(true, RING, {{5, 3}});
    ASSERT_EQ(q->getState(), 7);
    ASSERT_EQ(q->calibrate(), 0);
    const Image& cal = q->getImgCal();
    ASSERT_EQ(cal.w(), FW);
    ASSERT_EQ(cal.h(), FH);
    int wrong = 0;
    // The last image row is the panel's first, and only a stretch of it is compared, because the
    // difference is 20 only where the simulated pattern does not wrap.
    for (unsigned long x = 0; x < 2000; ++x)
        wrong += cal.at(x, FH - 1) != 20;
    EXPECT_EQ(wrong, 0);

    q->calculateXqv(Rect(100, 100, 1900, 1500), false);
    // At 0.139 mm per pixel, 302 x 249 mm is about 2173 x 1791 pixels. That is within a few pixels
    // of the full frame, so no crop is made and the width stays 2176.
    ASSERT_EQ(q->preprocess(2.56, Rect(0, 0, 302, 249), true), 0);
    EXPECT_TRUE(q->isFramePrcReady());
    EXPECT_EQ(q->getImgPrc().w(), FW);
    EXPECT_EQ(q->getImgPrc().attrib().pixelMax, 4095);
    EXPECT_EQ(sim.errors(), "");
}

// A listener whose accept queue is full: a further connect waits for an answer that does not come.
class FullListener {
public:
    FullListener()
    {
        // The address is zeroed, so the port is 0 and the system picks a free one, which
        // getsockname then reads back. If any of these calls fails, m_full stays false and the
        // test is skipped.
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 0) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        // How many connections fit despite a backlog of 0 depends on the system, so clients are
        // added until one no longer completes, at most eight.
        for (int i = 0; i < 8 && !m_full; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            // Kept open until the destructor: a closed client could free its place in the queue.
            m_clients.push_back(c);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{c, POLLOUT, 0};
            // The socket is non-blocking, so a completed or refused connect makes poll return 1. A
            // result of 0 after 100 ms means that the handshake is still pending and the queue is
            // full.
            m_full = ::poll(&p, 1, 100) == 0;
        }
    }
    ~FullListener()
    {
        for (int c : m_clients)
            ::close(c);
        ::close(m_fd);
    }
    bool full() const { return m_full; }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    bool m_full = false;
    std::vector<int> m_clients;
};

TEST_F(QuarnTest, ConnectingPanel)
{
    // Held by pointer so that the test can close the listener while the connect is still in
    // progress.
    auto listener = std::make_unique<FullListener>();
    if (!listener->full())
        GTEST_SKIP() << "the accept queue does not fill here";
    short rc = 0;
    // connect blocks, so it runs in its own thread; rc is read only after the join.
    std::thread t([&] { rc = q->connect(vexil::tcp::Url("127.0.0.1", listener->port())); });
    // EXPECT and not ASSERT: returning here with the thread still joinable would end the whole
    // program.
    EXPECT_TRUE(waitFor([&] { return q->getState() == 3; }, 2000));
    EXPECT_TRUE(q->isConnecting());
    // Refused at the next attempt at the latest, should the abort come before the attempt blocks.
    q->disconnect();
    listener.reset();
    t.join();
    // An aborted connect reports the same 703 as a refused one, and the state goes back to 0.
    EXPECT_EQ(rc, 703);
    EXPECT_EQ(q->getState(), 0);
}

} // namespace
