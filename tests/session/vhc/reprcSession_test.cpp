/*
 * Exercises the reprocessing side of the session code against datasets written to an image
 * directory. The fixture stores an artificial capture through DatasetFile, and the tests hand its
 * path to a session from the factory, call preprocess to load it, and then query values by tag or
 * save the result in another format. State carries over inside a session: queries and saveImage
 * depend on an earlier preprocess, and a quality set once remains until another is accepted.
 * Further tests cover pixel output, the factory's choice by file name or device type, the result
 * codes of capture calls, and the pruning of old datasets, which follow the ini text given to
 * config.
 */
#include "session/vhc/session.h"

#include "controlbox/fakeUsbBus.h"
#include "core/vexiliniClass.h"
#include "platform/usb/usbBackendTestSeam.h"
#include "sensor/dallow/datasetFile.h"
#include "session/vhc/reprcSys.h"
#include "session/vhc/upgrader.h"
#include "support/LogCapture.h"
#include "vhc/VhVhc.h"
#include "sensor/dallow/fakeData.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vexil::session::vhc {
namespace {

using test::FakeIntraData;

// A stored capture: a diagonal ramp of 12-bit values with its exposure values.
FakeIntraData capture()
{
    FakeIntraData d;
    d.image = FakeIntraData::flat(400, 300, 0, 20.0);
    // The ramp runs from 500 at (0, 0) to 500 + 698 * 2000 / 700 = 2494 at (399, 299), so it stays
    // below 4095 and is not clipped when saved.
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x)
            d.image.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                static_cast<unsigned short>(500 + (x + y) * 2000 / 700);
    d.camera.setFpgaVer("20");
    d.camera.setSensorType(0);
    d.kv = 700;
    d.ma = 70;
    // Read back through tag 102 as 0.125, a thousandth of the stored number.
    d.expTime = 125;
    d.dap = 1.5;
    d.swVer = "2.6.4";
    d.serial = 1234;
    return d;
}

// Reads the whole file as raw bytes. A file that can't be opened gives an empty string, the same
// as an empty file.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ReprcSessionTest : public test::LoggedEnvTest {
protected:
    // The base set-up has to come first, because the image directory is asked for afterwards. The
    // result of mkdir is not checked, so a directory that already exists is fine.
    void SetUp() override
    {
        LoggedEnvTest::SetUp();
        images = VexilIni::getDirImages();
        ::mkdir(images.c_str(), 0755);
    }

    // The dataset "<images><name>.tif" with its data file; returns the image's path.
    std::string storeDataset(const std::string& name)
    {
        FakeIntraData d = capture();
        // The stem is passed with its trailing dot; the image and the data file differ only in
        // what follows it (tif and dat).
        EXPECT_EQ(sensor::dallow::DatasetFile(images + name + ".").saveFrom(d), 1);
        return images + name + ".tif";
    }

    // Hands ownership of the factory's raw pointer to the caller. A path the factory does not
    // claim gives null, which the cast keeps, so tests check the pointer before use.
    std::unique_ptr<Session> reprcSession(const std::string& path)
    {
        vexil::vhc::CVhVhcFactory factory;
        return std::unique_ptr<Session>(static_cast<Session*>(factory.makeReprcSession(path)));
    }

    static std::wstring getS(Session& s, int tag, int count, short& rc)
    {
        // The filler makes an untouched buffer visible: if getS writes nothing, the result is a
        // run of '#' and not an empty string. Reading up to the first null then drops the filler
        // behind a shorter text.
        std::wstring buf(static_cast<std::size_t>(count), L'#');
        rc = s.getS(tag, &buf[0], count);
        return std::wstring(buf.c_str());
    }

    // Names are appended to it directly, so it has to end with a separator.
    std::string images;
};

TEST_F(ReprcSessionTest, FactoryClaimsTheBoxsStems)
{
    // The tag is compared with its case, must end the stem, and counts only in the file name:
    // "_intra", "_DALLOW_x" and a directory called DALLOW are all refused.
    const struct {
        const char* path;
        bool claimed;
    } cases[] = {
        {"/d/0101_INTRA.tif", true},  {"/d/0101_Intra.tif", true},    {"/d/0101_Wenda.raw", true},
        {"/d/0101_DALLOW.tif", true}, {"/d/0101_intra.tif", false},   {"/d/0101_DALLOW_x.tif", false},
        {"/d/0101_QUARN.tif", false}, {"/d/DALLOW/0101.tif", false},
    };
    for (const auto& c : cases) {
        auto s = reprcSession(c.path);
        EXPECT_EQ(s != nullptr, c.claimed) << c.path;
        EXPECT_EQ(BaseSys::isReprcFilename(c.path), c.claimed) << c.path;
        if (s) {
            EXPECT_EQ(s->sessionId(), 20);
            EXPECT_STREQ(s->reprcFileTag(), "Dallow");
            EXPECT_TRUE(s->isReprcType());
        }
    }
}

TEST_F(ReprcSessionTest, FactoryOffersTheUpgraderForTheControlBoxOnly)
{
    // The fake bus is installed before the factory runs, so an upgrade session looks for its box
    // there and not on the machine's real USB devices.
    auto bus = std::make_shared<sim::FakeUsbBus>();
    usb::seam::setBackend(bus);
    vexil::vhc::CVhVhcFactory factory;
    // Each refused pair differs from the accepted 3/4 in one field, which shows that both fields
    // are checked.
    const struct {
        int devType;
        int sensorType;
        bool offered;
    } cases[] = {{3, 4, true}, {3, 3, false}, {1, 4, false}};
    for (const auto& c : cases) {
        DeviceInfo info{};
        info.devType = c.devType;
        info.sensorType = c.sensorType;
        std::unique_ptr<SessionIF> s(factory.makeUpgradeSession(info, "", 1, "fw.bin"));
        EXPECT_EQ(s != nullptr, c.offered) << c.devType << "/" << c.sensorType;
        if (s) {
            EXPECT_NE(dynamic_cast<Upgrader*>(s.get()), nullptr);
            EXPECT_EQ(s->unselectDev(), 1);
        }
    }
    usb::seam::resetBackend();
}

TEST_F(ReprcSessionTest, ReprocessesThenSavesInAnotherFormat)
{
    const std::string input = storeDataset("0101_120000_DALLOW");
    auto s = reprcSession(input);
    ASSERT_TRUE(s);
    double v = -1;
    EXPECT_EQ(s->getD(113, &v), 1);
    EXPECT_EQ(v, 0) << "no pixel size before a dataset is loaded";

    int detail = -1;
    const std::string unsupported = file("out.x");
    // Format 5 fails at the save, after the dataset has been loaded. The session keeps the
    // processed image, which is why the queries below return real values and the later saveImage
    // succeeds without another preprocess.
    EXPECT_EQ(s->preprocess(input.c_str(), unsupported.c_str(), 5, 100, detail), 39);
    EXPECT_TRUE(cap->contains("Unsupported file format: 5 requested."));
    EXPECT_TRUE(cap->contains("Failed to save final image to: "));

    const struct {
        int tag;
        double value;
    } doubles[] = {{100, 70}, {101, 7}, {102, 0.125}, {107, 1.5}, {108, 1}, {109, 6}, {113, 20}, {1003, 1}};
    for (const auto& d : doubles) {
        EXPECT_EQ(s->getD(d.tag, &v), 1) << d.tag;
        EXPECT_NEAR(v, d.value, 1e-5) << d.tag;
    }
    // An unknown tag also resets the output to 0, so the value of the previous query does not
    // linger.
    EXPECT_EQ(s->getD(999, &v), 36);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(s->getD(100, nullptr), 39);

    short rc = 0;
    // Room for three characters means two plus the terminator. The text is cut short and the call
    // still reports 1.
    EXPECT_EQ(getS(*s, 110, 3, rc), L"Da");
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(getS(*s, 111, 16, rc), L"2.6.4");
    EXPECT_EQ(getS(*s, 200, 16, rc), L"2.6.4");
    EXPECT_EQ(getS(*s, 500, 16, rc), L"1234");
    getS(*s, 501, 16, rc);
    EXPECT_EQ(rc, 36);
    EXPECT_EQ(s->getS(110, nullptr, 3), 39);

    const std::string out = file("final.tif");
    short saveDetail = -1;
    EXPECT_EQ(s->saveImage(out.c_str(), &saveDetail, 3), 1);
    EXPECT_EQ(saveDetail, 0);
    // "II" is the byte order mark at the start of a little-endian TIFF file.
    EXPECT_EQ(readFile(out).substr(0, 2), "II");
    EXPECT_FALSE(readFile(unsupported).size()) << "nothing written for the unsupported format";
}

TEST_F(ReprcSessionTest, OutputIsClippedOrInvertedAgainst4095)
{
    imgt::ImageT2<unsigned short> img(4, 1);
    const unsigned short values[] = {0, 100, 4095, 5000};
    for (unsigned long i = 0; i < 4; ++i)
        img.at(i, 0) = values[i];
    // Clipping comes before inversion: 5000 becomes 4095 and then 0, while 100 becomes 4095 - 100
    // = 3995. With no ini entry the output is inverted.
    const struct {
        const char* ini;
        std::vector<unsigned short> expected;
    } cases[] = {
        {"[DALLOW]\nImageInversionEnabled=0\n", {0, 100, 4095, 4095}},
        {"[DALLOW]\nImageInversionEnabled=1\n", {4095, 3995, 0, 0}},
        {"", {4095, 3995, 0, 0}},
    };
    for (const auto& c : cases) {
        config(c.ini);
        const std::string out = file("raw16.raw");
        int detail = -1;
        ASSERT_EQ(Session::saveFinalImage(img, out.c_str(), 1, 100, detail), 1) << c.ini;
        const std::string bytes = readFile(out);
        ASSERT_EQ(bytes.size(), 8u);
        for (std::size_t i = 0; i < 4; ++i) {
            // Format 1 writes bare 16-bit pixels, low byte first, hence 8 bytes for 4 pixels. The
            // casts to unsigned char keep bytes above 127 from being sign-extended.
            const unsigned v = static_cast<unsigned char>(bytes[2 * i]) |
                               (static_cast<unsigned>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
            EXPECT_EQ(v, c.expected[i]) << c.ini << " pixel " << i;
        }
        EXPECT_EQ(img.at(3, 0), 5000) << "the source stays";
    }
    int detail = 0;
    EXPECT_EQ(Session::saveFinalImage(imgt::ImageT2<unsigned short>(), file("e.raw").c_str(), 1, 100, detail), 24);
    EXPECT_TRUE(cap->contains("Image to be saved is empty."));
}

TEST_F(ReprcSessionTest, QualityIsRoundedHalfUpWithin1To100)
{
    auto s = reprcSession("/d/x_DALLOW.tif");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->system().jpegQuality(), 100);
    // The cases share one session, so their order matters: a refused value leaves the previous
    // quality in place. 100.5 rounds to 101 and is refused, 0.4 rounds to 0 and leaves 100, and
    // 0.5 rounds to 1, which the refused values after it then leave alone.
    const struct {
        double value;
        short rc;
        int quality;
    } cases[] = {
        {50.2, 1, 50},   {100.4, 1, 100}, {100.5, 39, 100}, {0.4, 39, 100},
        {0.5, 1, 1},     {-3, 39, 1},     {std::nan(""), 39, 1},
        {std::numeric_limits<double>::infinity(), 39, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s->setD(2000, c.value), c.rc) << c.value;
        EXPECT_EQ(s->system().jpegQuality(), c.quality) << c.value;
    }
    // Setting an unknown tag gives 37, whereas reading one gives 36.
    EXPECT_EQ(s->setD(2001, 3.0), 37);
    EXPECT_TRUE(cap->contains("Unknown tag: 2001, value: 3.000000."));
}

TEST_F(ReprcSessionTest, FailuresAndUnavailableCaptureOperations)
{
    // The path need not exist: the factory goes by the name, and nothing is loaded before
    // preprocess.
    auto s = reprcSession("/d/x_DALLOW.tif");
    ASSERT_TRUE(s);
    short out = 0;
    EXPECT_EQ(s->saveImage(file("a.tif").c_str(), &out, 3), 24);
    EXPECT_TRUE(cap->contains("No image to save."));
    unsigned char buf[16] = {};
    // The depth is checked before the call is turned down as unavailable, so 7 gives 39 while the
    // valid depths 8 and 16 give 43.
    EXPECT_EQ(s->getImage(buf, 7, 1, 0, 0, 4, 2), 39);
    EXPECT_TRUE(cap->contains("Unsupported image depth: 7."));
    EXPECT_EQ(s->getImage(buf, 8, 1, 0, 0, 4, 2), 43);
    EXPECT_EQ(s->getImage(buf, 16, 1, 0, 0, 4, 2), 43);
    EXPECT_EQ(s->selectDev(), 43);
    EXPECT_EQ(s->initGrabbing(GT_ARG0, true), 43);
    int w = -1, h = -1, rx = -1, ry = -1, bpp = -1, six = -1;
    EXPECT_EQ(s->inquireImage(0, 0, 0, w, h, rx, ry, bpp, six), 43);
    // The depth is filled in even though the call itself reports 43.
    EXPECT_EQ(bpp, 16);
    EXPECT_EQ(s->getDeviceStatus(&out), 43);
    EXPECT_EQ(out, 0);
    // The two closing calls succeed although nothing was selected or grabbed, so a caller can run
    // its usual shutdown.
    EXPECT_EQ(s->finishGrabbing(), 1);
    EXPECT_EQ(s->unselectDev(), 1);

    // A dataset without its data file, and one without its image.
    const std::string input = storeDataset("0102_DALLOW");
    ::unlink((images + "0102_DALLOW.dat").c_str());
    int detail = 0;
    EXPECT_EQ(s->preprocess(input.c_str(), file("o.tif").c_str(), 3, 100, detail), 215);
    EXPECT_TRUE(cap->contains("Could not load metadata file of image: \"" + input + "\"."));
    EXPECT_TRUE(cap->contains("Reprocessing failed, err: 215"));
    EXPECT_EQ(s->preprocess(file("none_DALLOW.tif").c_str(), file("o.tif").c_str(), 3, 100, detail), 218);
}

TEST_F(ReprcSessionTest, CleanupKeepsTheNewestDallowDatasets)
{
    // One fewer than the configured count is kept, and never less than none: 3 keeps 2, while 1, 0
    // and -5 keep 0.
    const struct {
        const char* ini;
        std::size_t kept;
    } cases[] = {{"[DALLOW]\nTempImageMaxCnt=3\n", 2}, {"[DALLOW]\nTempImageMaxCnt=1\n", 0},
                 {"[DALLOW]\nTempImageMaxCnt=0\n", 0}, {"[DALLOW]\nTempImageMaxCnt=-5\n", 0}};
    for (const auto& c : cases) {
        config(c.ini);
        images = VexilIni::getDirImages();
        ::mkdir(images.c_str(), 0755);
        std::vector<std::string> names;
        for (int i = 0; i < 4; ++i) {
            const std::string p = images + "0" + std::to_string(i) + "_DALLOW.tif";
            // The temporary stream closes at the end of this statement. The time set below
            // therefore lasts, as no later write can change it.
            std::ofstream(p) << "x";
            // Explicit times ten seconds apart make a higher index newer, independent of how fast
            // the files are created.
            struct timeval tv[2] = {{1000000 + i * 10, 0}, {1000000 + i * 10, 0}};
            ::utimes(p.c_str(), tv);
            names.push_back(p);
        }
        const std::string other = images + "00_Wenda.tif";
        std::ofstream(other) << "x";
        ReprcSys sys;
        EXPECT_EQ(sys.cleanupFiles(), 1) << c.ini;
        std::size_t left = 0;
        for (int i = 0; i < 4; ++i) {
            struct stat st;
            const bool exists = ::stat(names[static_cast<std::size_t>(i)].c_str(), &st) == 0;
            left += exists;
            if (exists) {
                // With 2 kept out of 4, only the indices 2 and 3 may remain.
                EXPECT_GE(i, 4 - static_cast<int>(c.kept)) << "the newest stay";
            }
        }
        EXPECT_EQ(left, c.kept) << c.ini;
        struct stat st;
        EXPECT_EQ(::stat(other.c_str(), &st), 0) << "only DALLOW datasets are pruned";
        // Clears the directory so that the next case again starts with exactly its own four
        // datasets.
        for (const auto& n : names)
            ::unlink(n.c_str());
        ::unlink(other.c_str());
    }
}

} // namespace
} // namespace vexil::session::vhc
