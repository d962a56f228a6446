/*
 * Checks how a capture is stored as an image with a metadata file beside it, read back, and
 * processed again into a new output file. A pair goes out through the static writer, and a
 * separate session object reads it, finding the metadata from the image's name. The metadata is
 * text with each byte raised by one, so the tests undo that shift to inspect or edit it. A second
 * fixture adds calibration maps and multi-page raw frames, and measures the calibrated image
 * through a dump file. The failure tests expect a distinct code or log text for the step that
 * broke.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/errcodes.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "sensor/quarn/quarn.h"
#include "session/orvexquarn/orvexQuarnReprc.h"
#include "session/orvexquarn/quarnSessionFixture.h"
#include "support/FileSizeLimit.h"
#include "utils/strings.h"
#include "xray/orvex/orvex.h"

using namespace vexil;
using vexil::session::orvexquarn::OrvexQuarnReprc;
using vexil::test::Image16;
using vexil::test::Image8;
using vexil::test::readFile;
using vexil::test::writeFile;

namespace {

namespace fs = std::filesystem;

constexpr int kW = 300;
constexpr int kH = 250;
const char* const kStamp = "0305140309";
// The name the writer must produce from kStamp and the default metadata: 65.5 kV becomes 66,
// followed by the current, the time and the fixed ending.
const char* const kStem = "0305140309_66kV_8mA_13500ms_QUARN";

class QuarnReprc : public vexil::test::QuarnSessionTest {
protected:
    // A processed capture's pair, written as the capture writes it: 1 or the writer's code.
    short writePair(const Image16& calibrated, const xray::orvex::SessionInfo& md, const std::string& serial = "QS9",
                    int w = kW, int h = kH)
    {
        xray::orvex::Orvex orvex;
        sensor::quarn::Quarn quarn;
        vexil::test::putMetadata(orvex, md);
        vexil::test::putPanel(quarn, serial, w, h, 77);
        quarn.setFrameCal(calibrated);
        return OrvexQuarnReprc::saveReprcFiles(orvex, quarn, kStamp);
    }
    std::string stored(const std::string& ending) const { return images() + kStem + ending; }
    // Byte by byte minus 1.
    static std::string unshifted(const std::string& bytes)
    {
        std::string out = bytes;
        for (char& c : out)
            c = static_cast<char>(c - 1);
        return out;
    }
    static std::string shifted(const std::string& text)
    {
        std::string out = text;
        for (char& c : out)
            c = static_cast<char>(c + 1);
        return out;
    }
};

TEST_F(QuarnReprc, PairIsNamedWrittenAndReadBack)
{
    ASSERT_EQ(writePair(vexil::test::cephScene(kW, kH), vexil::test::cephInfo()), VEXIL_OK);
    // The builder puts a separator after the images directory, which ends in one already.
    const std::string tif = file("R/Images") + "//" + kStem + ".tif";
    EXPECT_TRUE(cap->contains("Saved preprocess image: \"" + tif + "\"."));
    // The listing is compared as a whole, so a leftover temporary file would fail here too.
    EXPECT_EQ(filesIn("R/Images"),
              std::vector<std::string>({std::string(kStem) + ".dat", std::string(kStem) + ".tif"}));
    Image16 back;
    ASSERT_EQ(imgt::io::loadImg(back, tif), imgt::io::Ok);
    EXPECT_EQ(back.at(17, 33), vexil::test::cephScene(kW, kH).at(17, 33));

    const std::string bytes = readFile(stored(".dat"));
    const std::string text = unshifted(bytes);
    // Eight bytes: the seven of the group name and the line feed, which turns from 0x0A into 0x0B.
    EXPECT_EQ(bytes.substr(0, 8), "\\RVBSO^\x0b") << "[QUARN] plus 1";
    EXPECT_EQ(text.find("[QUARN]\ndataver=1\nserialno=\"QS9\"\nswver=\"2.0.4\"\nxqv=77\nbin=1\npixelsizeUm=139\n"
                        "frameSize=\"300, 250\""),
              0u)
        << text;
    EXPECT_NE(text.find("[ORVEX]\ndataver=2\nswver=\"3.2.1.0.7\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nchassisType=1\norvexType=4\ncollimatorType=2\nsensorType=15\nprog=3\nkV=65.5\n"),
              std::string::npos)
        << text;

    // A fresh object, so whatever it reports must come from the files. It is given the image's
    // name and finds the metadata from that.
    OrvexQuarnReprc r;
    ASSERT_EQ(r.loadMetaData(tif.c_str()), VEXIL_OK);
    EXPECT_TRUE(r.orvex().getMetadata() == vexil::test::cephInfo());
    EXPECT_EQ(r.orvex().getImagingConfig().collimatorKind, 2);
    EXPECT_EQ(r.quarn().getSerialNo(), "QS9");
    EXPECT_EQ(r.quarn().getSwVer(), "2.0.4");
    EXPECT_EQ(r.quarn().getXqv(), 77);
    EXPECT_EQ(r.quarn().getImgSize(), (imgt::Size{kW, kH}));
    EXPECT_EQ(readFile(stored(".dat")), bytes) << "reading leaves the file as it was";

    // The numbers of the name: rounded halves away from zero, negative ones left out.
    const struct {
        double kV, mA;
        int ms;
        const char* name;
    } names[] = {
        {64.4, 8.5, 100, "0305140309_64kV_9mA_100ms_QUARN.tif"},
        {-1, -2, -1, "0305140309_QUARN.tif"},
        {0.4, 0.5, 0, "0305140309_0kV_1mA_0ms_QUARN.tif"},
    };
    for (const auto& n : names) {
        xray::orvex::SessionInfo md = vexil::test::cephInfo();
        md.kV = n.kV;
        md.mA = n.mA;
        md.expTimeMs = n.ms;
        ASSERT_EQ(writePair(Image16(4, 4, imgt::InitValue<unsigned short>(1, true)), md), VEXIL_OK);
        EXPECT_TRUE(fs::exists(images() + n.name)) << n.name;
        EXPECT_TRUE(fs::exists(utils::getWithExt(images() + n.name, "dat"))) << n.name;
    }
}

TEST_F(QuarnReprc, MetadataThatDoesNotRead)
{
    ASSERT_EQ(writePair(vexil::test::cephScene(8, 8), vexil::test::cephInfo()), VEXIL_OK);
    const std::string good = unshifted(readFile(stored(".dat")));
    // Cutting from here to the end leaves out the panel group, because that group comes first in
    // the file.
    const std::string orvexOnly = good.substr(good.find("[ORVEX]"));
    std::string negativeArea = good;
    const std::string area = "cephAreaMm=\"0, 0, 42, 35\"";
    negativeArea.replace(negativeArea.find(area), area.size(), "cephAreaMm=\"0, 0, -42, 35\"");
    const struct {
        const char* what;
        std::string dat; // "" for no file
        short rc;
        const char* log;
    } cases[] = {
        {"missing", "", 215, "Failed to load quarn metadatafile: "},
        {"plain text", good, 216, "Metadata read err/orvex: "},
        {"no panel group", shifted(orvexOnly), 216, "Metadata read err/sensor: "},
        {"empty", shifted(""), 216, "Metadata read err/orvex: "},
        {"syntax error", shifted("[QUARN\nkey=\"open\n"), 216, ", parse err: -6/"},
        {"negative area", shifted(negativeArea), 216, "Metadata read err/orvex: "},
        {"panel group only", shifted(good.substr(0, good.find("[ORVEX]"))), 216, "Metadata read err/orvex: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setIni("");
        fs::remove(stored(".dat"));
        // The case's name decides whether a file is written, not its text: "missing" and "empty"
        // both carry an empty string but must give 215 and 216.
        if (c.what != std::string("missing"))
            writeFile(stored(".dat"), c.dat);
        OrvexQuarnReprc r;
        EXPECT_EQ(r.loadMetaData(stored(".tif").c_str()), c.rc);
        EXPECT_TRUE(cap->contains(c.log));
    }

    // Names: the plain pair needs ".tif", the raw frames a raw-frames name; their metadata is the pair's.
    writeFile(stored(".dat"), shifted(good));
    // The extension is matched by case, so ".TIF" is refused. No raw frames file exists here, yet
    // those names succeed: loading the metadata drops the ending and reads the pair's .dat without
    // opening the image.
    const struct {
        std::string name;
        bool raw;
        short rc;
    } names[] = {
        {stored(".tif"), false, 1},
        {stored(".raw"), false, 211},
        {stored(".TIF"), false, 211},
        {stored("_framestack.tif"), true, 1},
        {stored("_rawframes.tif"), true, 1},
        {stored(".tif"), true, 211},
        {"", false, 211},
    };
    for (const auto& n : names) {
        OrvexQuarnReprc r(n.raw);
        EXPECT_EQ(r.loadMetaData(n.name.c_str()), n.rc) << n.name << " " << n.raw;
    }
    OrvexQuarnReprc r;
    EXPECT_EQ(r.loadMetaData(nullptr), VEXIL_FILE_INVALID_NAME);
    EXPECT_TRUE(cap->contains("Invalid input file name: \"" + stored(".raw") + "\"."));
}

TEST_F(QuarnReprc, PairWriteFailures)
{
    // A full disk: the image does not fit, or the image fits and its metadata does not.
    {
        // Far too small for the picture, whose pixels alone take 300 x 250 x 2 = 150000 bytes. The
        // limit lives in its own block, so it has ended before the folder is listed.
        vexil::test::FileSizeLimit limit(1000);
        EXPECT_EQ(writePair(vexil::test::cephScene(kW, kH), vexil::test::cephInfo()), VEXIL_FILE_IMAGE_WRITE_ERROR);
    }
    // Neither a partial image nor a metadata file may stay behind when the image fails.
    EXPECT_EQ(filesIn("R/Images"), std::vector<std::string>());
    xray::orvex::SessionInfo md = vexil::test::cephInfo();
    // 3000 characters push the metadata over the 2000 byte limit, while the 2 x 2 image fits well
    // below it.
    md.patientName = std::wstring(3000, L'x');
    {
        vexil::test::FileSizeLimit limit(2000);
        EXPECT_EQ(writePair(Image16(2, 2, imgt::InitValue<unsigned short>(5, true)), md),
                  VEXIL_FILE_METADATA_WRITE_ERROR);
    }
    // The image is written before the metadata and stays when the metadata fails; the cut-off .dat
    // does not.
    EXPECT_EQ(filesIn("R/Images"), std::vector<std::string>({std::string(kStem) + ".tif"}));

    fs::remove_all(file("R/Images"));
    EXPECT_EQ(writePair(vexil::test::cephScene(8, 8), vexil::test::cephInfo()), VEXIL_FILE_IMAGE_WRITE_ERROR);
}

TEST_F(QuarnReprc, ReprocessesAStoredCapture)
{
    ASSERT_EQ(writePair(vexil::test::cephScene(kW, kH), vexil::test::cephInfo()), VEXIL_OK);
    const std::string dat = readFile(stored(".dat"));
    const std::string out = file("R/out.tif");
    OrvexQuarnReprc r;
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int detail = -1;
    ASSERT_EQ(r.preprocess(stored(".tif").c_str(), out.c_str(), 4, 100, detail), VEXIL_OK);
    EXPECT_EQ(detail, 0);
    Image16 back;
    ASSERT_EQ(imgt::io::loadImg(back, out), imgt::io::Ok);
    EXPECT_EQ(back.w(), kW);
    EXPECT_EQ(back.h(), kH);
    unsigned short top = 0;
    for (unsigned short v : back)
        top = std::max(top, v);
    EXPECT_LE(top, 4095);
    // The upper bound is the 12-bit range; the lower one rules out a completely black result,
    // which would otherwise pass.
    EXPECT_GT(top, 0);
    // Reprocessing must leave the stored metadata byte for byte as it was, so that a capture can
    // be processed again.
    EXPECT_EQ(readFile(stored(".dat")), dat);
    double v = 0;
    EXPECT_EQ(r.getD(520, &v), VEXIL_OK);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(r.getD(100, &v), VEXIL_OK);
    EXPECT_EQ(v, 65.5);
    EXPECT_EQ(r.unselectDev(), VEXIL_OK);
    EXPECT_EQ(r.getDeviceStatus(nullptr), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(r.sessionId(), 17);

    // Failures stop at their step and write no output.
    writeFile(images() + "bad_QUARN.tif", "not a tiff");
    writeFile(images() + "bad_QUARN.dat", dat);
    fs::copy_file(stored(".tif"), images() + "nodat_QUARN.tif");
    // Format 5 is refused with 39 although its folder exists; the absent folder gives 219 with a
    // supported format. The case without a chain has good files and fails in the processing
    // itself.
    const struct {
        const char* what;
        std::string input;
        std::string output;
        int format;
        bool chain;
        short rc;
        const char* log;
    } cases[] = {
        {"no metadata", images() + "nodat_QUARN.tif", file("R/o.tif"), 4, true, 215,
         "Failed to load quarn metadatafile"},
        {"no image", images() + "bad_QUARN.tif", file("R/o.tif"), 4, true, 218, "Could not load file: "},
        {"no reprocess name", stored(".raw"), file("R/o.tif"), 4, true, 211, "Invalid input file name: "},
        {"unknown format", stored(".tif"), file("R/o.tif"), 5, true, 39, "Unsupported file format: 5 requested."},
        {"unwritable", stored(".tif"), file("R/none/o.tif"), 1, true, 219, "Error when saving image"},
        {"no chain", stored(".tif"), file("R/o.tif"), 4, false, 115, "Failed to apply preprc to an image."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setIni("", c.chain);
        OrvexQuarnReprc s;
        int d = 0;
        EXPECT_EQ(s.preprocess(c.input.c_str(), c.output.c_str(), c.format, 100, d), c.rc);
        EXPECT_FALSE(fs::exists(c.output));
        EXPECT_TRUE(cap->contains(c.log));
        // When the output cannot be written, the detail argument carries a further non-zero code
        // from the writer.
        if (c.rc == 219) {
            EXPECT_NE(d, 0);
        }
    }

    // The images directory cannot be pruned: a stored capture elsewhere is not reprocessed.
    setIni("");
    // The copies must be made before the folder goes, since the originals are in it. The input is
    // then complete and lies elsewhere, so the refusal comes from the cleanup step alone.
    fs::copy_file(stored(".tif"), file("R/Samples/s_QUARN.tif"));
    fs::copy_file(stored(".dat"), file("R/Samples/s_QUARN.dat"));
    fs::remove_all(file("R/Images"));
    int d = 0;
    EXPECT_EQ(r.preprocess(file("R/Samples/s_QUARN.tif").c_str(), out.c_str(), 4, 100, d), VEXIL_FILE_NOT_OPENED);
    EXPECT_TRUE(cap->contains("Failed to cleanup the temp image dir, ec: 221."));
}

// Raw frames: uniform maps with gain 1, so that the calibrated image is the exposed frame minus the
// offset frame; the calibrated image is dumped where [QUARN] dumpFinalCorrImg says.
class QuarnRawReprc : public QuarnReprc {
protected:
    void SetUp() override
    {
        QuarnReprc::SetUp();
        setRawIni("");
        // What counts here is the metadata: panel QS5 at 300 x 250, which selects the maps saved
        // below and sets the size that raw frames must have. The 4 x 4 image is a filler.
        ASSERT_EQ(writePair(Image16(4, 4), vexil::test::cephInfo(), "QS5"), VEXIL_OK);
        // Generic because the maps come in 16 and 8 bits. A failed ASSERT leaves only this lambda,
        // not SetUp, so the remaining maps are still written.
        const auto save = [](const auto& img, const std::string& path) {
            ASSERT_EQ(imgt::io::saveImg(img, path), imgt::io::Ok) << path;
        };
        // The map's 1000 must not show up in the results, since the offset is taken from the dark
        // frames. With two pages of 150, subtracting the map instead would give scene + 150 -
        // 1000, a difference of -850 and not 0.
        save(Image16(kW, kH, imgt::InitValue<unsigned short>(1000, true)),
             sensor::quarn::Quarn::makeOffsetMapFilename(calib().c_str(), "QS5"));
        save(Image16(kW, kH, imgt::InitValue<unsigned short>(3000, true)),
             sensor::quarn::Quarn::makeFlatMapFilename(calib().c_str(), "QS5"));
        save(Image8(kW, kH, imgt::InitValue<unsigned char>(0, true)),
             sensor::quarn::Quarn::makeBadMapFilename(calib().c_str(), "QS5"));
    }
    // Extra settings are appended after the dump line, so they fall into the [QUARN] group. The
    // dump path has no extension; the image is read back with ".tif" added.
    void setRawIni(const std::string& more) { setIni("[QUARN]\ndumpFinalCorrImg = " + file("dump") + "\n" + more); }
    // Pages of the given values, the last one the scene plus its value.
    std::string writeFrames(const std::string& ending, const std::vector<unsigned short>& values, int w = kW,
                            int h = kH)
    {
        std::vector<Image16> pages;
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The pages before the last are flat and act as dark frames. The last gets the scene
            // on top of its value, so subtracting a dark level equal to that value gives back the
            // scene exactly.
            Image16 p(static_cast<unsigned long>(w), static_cast<unsigned long>(h),
                      imgt::InitValue<unsigned short>(values[i], true));
            if (i + 1 == values.size())
                for (unsigned long y = 0; y < static_cast<unsigned long>(h); ++y)
                    for (unsigned long x = 0; x < static_cast<unsigned long>(w); ++x)
                        p.at(x, y) = static_cast<unsigned short>(scene().at(x % kW, y % kH) + values[i]);
            pages.push_back(p);
        }
        const std::string path = stored(ending);
        // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(imgt::io::saveImgs(pages.begin(), pages.end(), path), imgt::io::Ok);
        return path;
    }
    static const Image16& scene()
    {
        static const Image16 s = vexil::test::cephScene(kW, kH);
        return s;
    }
    short run(const std::string& input)
    {
        OrvexQuarnReprc r(true);
        int d = 0;
        return r.preprocess(input.c_str(), file("R/raw_out.tif").c_str(), 4, 100, d);
    }
    // The calibrated image's pixel minus the scene's.
    int dumpedOffsetFromScene(int x, int y)
    {
        Image16 dump;
        EXPECT_EQ(imgt::io::loadImg(dump, file("dump") + ".tif"), imgt::io::Ok);
        return dump.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) -
               scene().at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
    }
};

TEST_F(QuarnRawReprc, OffsetFromTheDarkFramesBeforeTheExposedOne)
{
    const struct {
        const char* what;
        const char* ending;
        std::vector<unsigned short> pages;
        int offsetCount;
        // The offset is the mean of the last offsetCount pages before the exposed one. For 5000,
        // 100, 300 and an exposed 200, a count of 2 gives (100 + 300) / 2 = 200 and a difference
        // of 0; a count of 1 gives 300 and -100. Using the 5000 as well would give 1800 and -1600.
        // A count above the pages present uses those there are, and 0 acts like 1.
        int diff; // calibrated - scene
    } cases[] = {
        {"two pages", "_rawframes.tif", {150, 150}, 2, 0},
        {"four pages, two dark frames", "_framestack.tif", {5000, 100, 300, 200}, 2, 0},
        {"four pages, one dark frame", "_framestack.tif", {5000, 100, 300, 200}, 1, -100},
        {"three pages, more dark frames asked than there are", "_framestack.tif", {100, 300, 200}, 5, 0},
        {"no dark frame count", "_framestack.tif", {5000, 100, 300, 200}, 0, -100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setRawIni("frameOffsetCnt = " + std::to_string(c.offsetCount) + "\n");
        // Without this, a run that wrote no dump would be measured against the dump of the
        // previous case.
        fs::remove(file("dump.tif"));
        ASSERT_EQ(run(writeFrames(c.ending, c.pages)), VEXIL_OK);
        // Two opposite corners and an inner pixel must agree, since flat dark pages shift the
        // whole image by one amount.
        EXPECT_EQ(dumpedOffsetFromScene(0, 0), c.diff);
        EXPECT_EQ(dumpedOffsetFromScene(kW - 1, kH - 1), c.diff);
        EXPECT_EQ(dumpedOffsetFromScene(123, 45), c.diff);
        EXPECT_TRUE(fs::exists(file("R/raw_out.tif")));
        fs::remove(file("R/raw_out.tif"));
    }
}

TEST_F(QuarnRawReprc, FramesThatCannotBeCalibrated)
{
    // A single page is the exposed frame itself, with no dark frame before it to take the offset
    // from.
    EXPECT_EQ(run(writeFrames("_framestack.tif", {400})), VEXIL_FILE_IMAGE_READ_ERROR);
    EXPECT_TRUE(cap->contains("Not enough frames: 1 found."));
    // The pages agree with each other but not with the size in the metadata, which is what they
    // are held against.
    EXPECT_EQ(run(writeFrames("_framestack.tif", {400, 500}, 64, 48)), VEXIL_FILE_IMAGE_READ_ERROR);
    EXPECT_TRUE(cap->contains("Frame size 64, 48 differs from the panel's 300, 250"));
    writeFile(stored("_rawframes.tif"), "no tiff");
    EXPECT_EQ(run(stored("_rawframes.tif")), VEXIL_FILE_IMAGE_READ_ERROR);
    EXPECT_FALSE(fs::exists(file("R/raw_out.tif")));

    // Maps of another panel only.
    ASSERT_EQ(writePair(Image16(4, 4), vexil::test::cephInfo(), "QS6"), VEXIL_OK);
    EXPECT_EQ(run(writeFrames("_framestack.tif", {100, 300, 200})), VEXIL_SENSOR_NOT_CALIBRATED);
    // A serial number that cannot name a file has no maps either.
    ASSERT_EQ(writePair(Image16(4, 4), vexil::test::cephInfo(), "../QS5"), VEXIL_OK);
    EXPECT_EQ(run(writeFrames("_framestack.tif", {100, 300, 200})), VEXIL_SENSOR_NOT_CALIBRATED);
    EXPECT_FALSE(fs::exists(file("R/raw_out.tif")));
}

} // namespace
