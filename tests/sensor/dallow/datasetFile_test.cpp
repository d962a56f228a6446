/*
 * Saves a capture as an image plus a scrambled data file, loads it back and compares the values.
 * The same loader is then given plain data files, damaged texts and missing files. The number of
 * setter calls on the target shows how far a load got before it failed. The tests depend on a
 * fixed order: the image is written and read before the data file, so a failure in the second step
 * leaves the first one done.
 */
#include "sensor/dallow/datasetFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "core/VhException.h"
#include "core/errcodes.h"
#include "imgt/io/io.h"
#include "sensor/dallow/fakeData.h"
#include "support/LogCapture.h"
#include "utils/fileUtils.h"

using vexil::sensor::dallow::DatasetFile;
using vexil::test::FakeIntraData;
namespace fs = std::filesystem;

namespace {

class DatasetFileTest : public vexil::test::EnvTempDirTest {
protected:
    void SetUp() override
    {
        // The log capture is given this directory, so the directory has to exist first; TearDown
        // releases the capture before the base class cleans up.
        EnvTempDirTest::SetUp();
        cap = std::make_unique<vexil::test::LogCapture>(dir());
    }
    void TearDown() override
    {
        cap.reset();
        EnvTempDirTest::TearDown();
    }

    // A capture with every value set, its image 6 x 4 with a ramp.
    static FakeIntraData capture()
    {
        FakeIntraData d;
        d.image = FakeIntraData::flat(6, 4, 0, 19.5);
        // The single index runs over the pixels row by row, so the last of the 24 holds 23 * 100 =
        // 2300.
        for (int i = 0; i < 24; ++i)
            d.image.at(static_cast<unsigned long>(i)) = static_cast<unsigned short>(100 * i);
        d.lumnet = true;
        d.kv = 70;
        d.ma = 7;
        d.dap = 12.5;
        d.expTime = 160;
        // The inner quotes check that a value survives being written between quotes.
        d.swVer = "3.1.\"b\"";
        d.serial = 123456;
        d.camera.setFpgaVer("EA");
        d.camera.setSensorType(2);
        d.binning = 2;
        return d;
    }

    // Writes the plain data file text as ".dat.txt" beside an image of the stem.
    void writePlain(const std::string& stem, const std::string& text)
    {
        FakeIntraData d = capture();
        // The loader wants an image before it looks at the data file, so one is written here too.
        // A failing ASSERT leaves this helper only; the calling test goes on.
        ASSERT_EQ(imgt::io::saveImg(d.image, stem + ".tif"), imgt::io::Ok);
        vexil::test::writeFile(stem + ".dat.txt", text);
    }

    std::unique_ptr<vexil::test::LogCapture> cap;
};

// Lacks binningConfig, so loading this text sets nine values and then fails. Tests that need a
// complete file append the tenth key.
const char* const kNineKeys = "[DALLOW]\nlumnetEnabled = 1\nkV = 60\nmA = 4\ndap = 1.5\nexpTime = 80\n"
                              "fpgaVer = \"12\"\nswVer = \"x\"\nserialNo = 9\nsensorType = 1\n";

} // namespace

TEST_F(DatasetFileTest, SaveAndLoadRestoreEveryValue)
{
    FakeIntraData src = capture();
    const std::string stem = file("cap");
    // saveFrom appends "tif" and "dat" directly, so the stem for saving carries the dot. The stem
    // for loading, further down, goes without it.
    DatasetFile out(stem + ".");
    out.setVexilVersion("4.2");
    ASSERT_EQ(out.saveFrom(src), VEXIL_OK);
    EXPECT_TRUE(fs::exists(stem + ".tif"));
    EXPECT_TRUE(fs::exists(stem + ".dat"));
    EXPECT_FALSE(fs::exists(stem + ".dat.txt"));

    // The data file is scrambled: its plain text is the data-ini document.
    std::ostringstream plain;
    // Scrambling moves the characters by a step, so a pass with the negated step restores the
    // text.
    ASSERT_EQ(vexil::utils::loadCryptedFile(stem + ".dat", plain, static_cast<char>(-vexil::utils::SCRAMBLE_STEP)), 0);
    const std::string text = plain.str();
    EXPECT_NE(text.find("[DALLOW]"), std::string::npos) << text;
    EXPECT_NE(text.find("vexilVersion"), std::string::npos) << text;
    EXPECT_LT(text.find("lumnetEnabled"), text.find("binningConfig"));
    EXPECT_EQ(vexil::test::readFile(stem + ".dat").find("DALLOW"), std::string::npos);

    FakeIntraData back;
    ASSERT_EQ(DatasetFile(stem).loadTo(back), VEXIL_OK);
    // The image and ten values, with one setter call for each.
    EXPECT_EQ(back.sets, 11);
    EXPECT_TRUE(back.lumnet);
    EXPECT_EQ(back.kv, 70);
    EXPECT_EQ(back.ma, 7);
    EXPECT_EQ(back.dap, 12.5);
    EXPECT_EQ(back.expTime, 160);
    EXPECT_EQ(back.swVer, "3.1.\"b\"");
    EXPECT_EQ(back.serial, 123456);
    EXPECT_EQ(back.camera.getFpgaVerStr(), "EA");
    EXPECT_EQ(back.camera.getSensorType(), 2);
    EXPECT_EQ(back.binning, 2);
    ASSERT_EQ(back.image.w(), 6);
    ASSERT_EQ(back.image.h(), 4);
    EXPECT_EQ(back.image.at(23), 2300);
    EXPECT_EQ(back.image.attrib().pixelMax, 4095);
    EXPECT_NEAR(back.image.attrib().pixelUm, 19.5, 0.01);
}

TEST_F(DatasetFileTest, DoublesKeepSixSignificantDigitsAndEmptyVersionsSurvive)
{
    FakeIntraData src = capture();
    // Written as 1.23457; reading that text back gives the same double as the literal in the
    // comparison, so an exact check works.
    src.dap = 1.23456789;
    src.camera.setFpgaVer("");
    const std::string stem = file("d");
    ASSERT_EQ(DatasetFile(stem + ".").saveFrom(src), VEXIL_OK);
    FakeIntraData back;
    ASSERT_EQ(DatasetFile(stem).loadTo(back), VEXIL_OK);
    EXPECT_EQ(back.dap, 1.23457);
    EXPECT_EQ(back.camera.getFpgaVerStr(), "");
    // The empty text loads without an error, but the version byte needs two characters and still
    // throws.
    EXPECT_THROW((void)back.camera.getFpgaVer(), std::runtime_error);
}

TEST_F(DatasetFileTest, PlainDataFileIsReadAndTheScrambledOneWins)
{
    const std::string stem = file("p");
    // No vexilVersion: not needed.
    writePlain(stem, std::string(kNineKeys) + "binningConfig = 1\n");
    FakeIntraData a;
    ASSERT_EQ(DatasetFile(stem).loadTo(a), VEXIL_OK);
    EXPECT_EQ(a.kv, 60);
    EXPECT_EQ(a.camera.getFpgaVerStr(), "12");

    // Both data files now lie beside the image, and kV 90 against 60 tells which one was read.
    std::istringstream scrambled("[DALLOW]\nlumnetEnabled = 0\nkV = 90\nmA = 4\ndap = 1.5\nexpTime = 80\n"
                                 "fpgaVer = \"12\"\nswVer = \"x\"\nserialNo = 9\nsensorType = 1\nbinningConfig = 1\n");
    vexil::utils::saveCryptedFile(scrambled, stem + ".dat");
    FakeIntraData b;
    ASSERT_EQ(DatasetFile(stem).loadTo(b), VEXIL_OK);
    EXPECT_EQ(b.kv, 90);
}

TEST_F(DatasetFileTest, LoadFailures)
{
    // No image: nothing set.
    FakeIntraData none;
    EXPECT_EQ(DatasetFile(file("missing")).loadTo(none), VEXIL_FILE_IMAGE_READ_ERROR);
    EXPECT_EQ(none.sets, 0);

    // Image without data file: the image is set, then 215.
    const std::string lone = file("lone");
    FakeIntraData d = capture();
    ASSERT_EQ(imgt::io::saveImg(d.image, lone + ".tif"), imgt::io::Ok);
    FakeIntraData imageOnly;
    EXPECT_EQ(DatasetFile(lone).loadTo(imageOnly), VEXIL_FILE_METADATA_OPEN_ERROR);
    EXPECT_EQ(imageOnly.sets, 1);
    EXPECT_TRUE(cap->contains("Failed to load dallow metadatafile: \"" + lone + "\"."));

    // Values go to the target while the text is read, and nothing is rolled back. noBinning has
    // set the image and nine values, 10 in sum; badKv the image and lumnetEnabled before kV fails;
    // the last two rows only the image.
    struct Row {
        const char* name;
        std::string text;
        int sets; // the image and the values read before the failure
    } rows[] = {
        {"noBinning", kNineKeys, 10},
        {"badKv", "[DALLOW]\nlumnetEnabled = 1\nkV = x\n", 2},
        {"noGroup", "[OTHER]\nkV = 1\n", 1},
        {"garbage", std::string("\x01\xff[[[\n=\"", 8), 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string stem = file(r.name);
        writePlain(stem, r.text);
        FakeIntraData got;
        EXPECT_EQ(DatasetFile(stem).loadTo(got), VEXIL_FILE_METADATA_READ_ERROR);
        EXPECT_EQ(got.sets, r.sets);
        EXPECT_TRUE(cap->contains("Failed to parse metadata of file: \"" + stem + "\". exception: "));
    }
}

TEST_F(DatasetFileTest, SaveFailures)
{
    FakeIntraData d = capture();
    // The image cannot be written: 219 and no data file.
    const std::string gone = file("nodir/cap.");
    // A failed image is reported by the return code, and the missing folder is not created.
    EXPECT_EQ(DatasetFile(gone).saveFrom(d), VEXIL_FILE_IMAGE_WRITE_ERROR);
    EXPECT_FALSE(fs::exists(file("nodir")));

    // The data file cannot be put in place (a folder holds its name): the exception reaches the
    // caller and the image stays.
    const std::string stem = file("blocked.");
    fs::create_directory(stem + "dat");
    // The image was written before the data file was tried, so the exception finds it already on
    // disk.
    EXPECT_THROW(DatasetFile(stem).saveFrom(d), vexil::VhException);
    EXPECT_TRUE(fs::exists(stem + "tif"));
    EXPECT_TRUE(fs::is_directory(stem + "dat"));
}
