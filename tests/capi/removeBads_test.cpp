/*
 * Checks a service call that reads an image and a gain map from files, cuts out a region, drops
 * listed rows and columns, repairs the pixels the map marks as bad and writes the result to a
 * third file. The fixture writes both inputs to a temporary folder, run() calls the service with a
 * fixed output name, and result() loads what it wrote. Source values encode their own coordinates,
 * so a test can tell from a pixel where it was taken. Failing calls are judged by their code,
 * their log text and the absence of an output file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/Vexil.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "support/LogCapture.h"

namespace {

using Img16 = imgt::ImageT2<unsigned short>;

// The bad-line service call on files; it needs no initialisation and takes no lock.
class RemoveBads : public vexil::test::EnvTempDirTest {
protected:
    void SetUp() override
    {
        // The base class comes first because dir() and file() below rely on its temporary folder.
        EnvTempDirTest::SetUp();
        cap = std::make_unique<vexil::test::LogCapture>(dir());
        // A smooth 12 x 10 ramp, 10 x + y.
        Img16 src(12, 10);
        // With y below 10, each value belongs to exactly one pixel: 1054 can only be x 5, y 4.
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 12; ++x)
                src.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                    static_cast<unsigned short>(1000 + 10 * x + y);
        ASSERT_EQ(imgt::io::saveImg(src, file("src.tif")), imgt::io::Ok);
        Img16 gain(12, 10, imgt::InitValue<unsigned short>(0x4000, true));
        gain.at(5, 4) = 0x8000; // one bad pixel, at (3, 3) of the region below
        ASSERT_EQ(imgt::io::saveImg(gain, file("gain.tif")), imgt::io::Ok);
    }
    void TearDown() override
    {
        // The log capture was opened on the temporary folder, so it is released before the base
        // class tears down.
        cap.reset();
        EnvTempDirTest::TearDown();
    }

    // Line lists are optional and default to null with a count of 0. The output is always out.tif,
    // which lets the failure test look for that one name.
    short run(const std::string& src, const std::string& gain, int x, int y, int w, int h, const int* cols = nullptr,
              int nCols = 0, const int* rows = nullptr, int nRows = 0)
    {
        return VEXILVH_remove_bads_and_interpolate(src.c_str(), gain.c_str(), file("out.tif").c_str(), x, y, w, h, cols,
                                                   nCols, rows, nRows);
    }

    // A load failure is recorded with EXPECT because ASSERT cannot be used in a function that
    // returns a value. Callers check the size before they read pixels.
    Img16 result() const
    {
        Img16 img;
        EXPECT_EQ(imgt::io::loadImg(img, file("out.tif")), imgt::io::Ok);
        return img;
    }

    std::unique_ptr<vexil::test::LogCapture> cap;
};

} // namespace

TEST_F(RemoveBads, CropsAndRepairsTheGainMapsBadPixels)
{
    // The region starts at (2, 1) and is 8 x 7, so it covers source columns 2 to 9 and rows 1 to
    // 7.
    ASSERT_EQ(run(file("src.tif"), file("gain.tif"), 2, 1, 8, 7), VEXIL_OK);
    const Img16 out = result();
    ASSERT_EQ(out.w(), 8);
    ASSERT_EQ(out.h(), 7);
    EXPECT_EQ(out.at(0, 0), 1000 + 20 + 1);
    // The region's last pixel (7, 6) is source pixel (9, 7), which gives 1097.
    EXPECT_EQ(out.at(7, 6), 1000 + 90 + 7);
    // Repaired from its neighbours on the ramp.
    EXPECT_NEAR(out.at(3, 3), 1000 + 50 + 4, 6);
}

TEST_F(RemoveBads, ListedLinesAreRemoved)
{
    // Column 2 is the region's first, column 10 lies beyond it, row 4 is the repaired pixel's row.
    const int cols[] = {2, 10, 6};
    // Listed lines are numbered in the source image, not in the region, and need no sorting.
    // Columns 2 and 6 fall inside the region and 10 does not, so 8 - 2 = 6 columns and 7 - 1 = 6
    // rows are left.
    const int rows[] = {4};
    ASSERT_EQ(run(file("src.tif"), file("gain.tif"), 2, 1, 8, 7, cols, 3, rows, 1), VEXIL_OK);
    const Img16 out = result();
    ASSERT_EQ(out.w(), 6);
    ASSERT_EQ(out.h(), 6);
    // Columns 3, 4, 5, 7, 8, 9 and rows 1, 2, 3, 5, 6, 7 remain.
    EXPECT_EQ(out.at(0, 0), 1000 + 30 + 1);
    // The fourth remaining column is 7 and the fourth remaining row is 5, so the value is 1000 +
    // 70 + 5 = 1075. Both indices have skipped the removed line before them.
    EXPECT_EQ(out.at(3, 3), 1000 + 70 + 5);
    EXPECT_EQ(out.at(5, 5), 1000 + 90 + 7);
}

TEST_F(RemoveBads, FailuresAnswerWithTheirCodes)
{
    Img16 other(11, 10, imgt::InitValue<unsigned short>(0, true));
    ASSERT_EQ(imgt::io::saveImg(other, file("other.tif")), imgt::io::Ok);
    // Only eight of these twelve columns lie in the region, but they are all it has, so 0 x 7
    // pixels remain.
    static const int allCols[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // Of the region's rows 1 to 7, only 2 and 6 are left, which gives 8 x 2 and falls below the
    // minimum height.
    static const int someRows[] = {1, 3, 4, 5, 7};
    // Each row pairs a call with its code and a part of the message it must log. In "region
    // outside", x 5 plus width 8 reaches 13 in an image 12 wide.
    struct Row {
        const char* name;
        short rc;
        std::string log;
        std::function<short()> call;
    } rows[] = {
        {"missing source", VEXIL_FILE_IMAGE_READ_ERROR, "Failed to load: \"" + file("none.tif") + "\", err: FileOpen.",
         [this] { return run(file("none.tif"), file("gain.tif"), 0, 0, 4, 4); }},
        {"missing gain map", VEXIL_FILE_IMAGE_READ_ERROR, "Failed to load: \"" + file("none.tif") + "\"",
         [this] { return run(file("src.tif"), file("none.tif"), 0, 0, 4, 4); }},
        {"sizes differ", VEXIL_INVALID_PARAMETER_VALUE, "gainmap size != srcimage size. 11, 10 != 12, 10.",
         [this] { return run(file("src.tif"), file("other.tif"), 0, 0, 4, 4); }},
        {"region outside", VEXIL_INVALID_PARAMETER_VALUE, "not inside the image",
         [this] { return run(file("src.tif"), file("gain.tif"), 5, 0, 8, 4); }},
        {"empty region", VEXIL_INVALID_PARAMETER_VALUE, "not inside the image",
         [this] { return run(file("src.tif"), file("gain.tif"), 0, 0, 0, 0); }},
        {"negative count", VEXIL_INVALID_PARAMETER_VALUE, "Bad-line interpolation: negative count",
         [this] { return run(file("src.tif"), file("gain.tif"), 0, 0, 4, 4, nullptr, -1); }},
        // Below 3 x 3 the repair cannot work: the region, or what the listed lines leave of it.
        {"tiny region", VEXIL_INVALID_PARAMETER_VALUE, "Bad-line interpolation: 2 x 2 pixels left of the region",
         [this] { return run(file("src.tif"), file("gain.tif"), 0, 0, 2, 2); }},
        {"every column listed", VEXIL_INVALID_PARAMETER_VALUE,
         "Bad-line interpolation: 0 x 7 pixels left of the region",
         [this] { return run(file("src.tif"), file("gain.tif"), 2, 1, 8, 7, allCols, 12); }},
        {"all but two rows listed", VEXIL_INVALID_PARAMETER_VALUE,
         "Bad-line interpolation: 8 x 2 pixels left of the region",
         [this] { return run(file("src.tif"), file("gain.tif"), 2, 1, 8, 7, nullptr, 0, someRows, 5); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.call(), r.rc);
        if (!r.log.empty()) {
            EXPECT_TRUE(cap->contains(r.log)) << cap->text();
        }
        // No call before this point in the test succeeds, so an out.tif found here would have been
        // written by a failing one.
        EXPECT_FALSE(std::filesystem::exists(file("out.tif")));
    }

    // Not writable (no such folder): 219.
    EXPECT_EQ(VEXILVH_remove_bads_and_interpolate(file("src.tif").c_str(), file("gain.tif").c_str(),
                                                  file("nodir/out.tif").c_str(), 0, 0, 4, 4, nullptr, 0, nullptr, 0),
              VEXIL_FILE_IMAGE_WRITE_ERROR);
    EXPECT_TRUE(cap->contains("Failed to save: \"" + file("nodir/out.tif") + "\", err: "));
}
