#include "scanner-sdk/image/artwork.h"

#include "imageFixture.h"
#include "support/SysLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using vexil::test::makeRawScan;
using ArtworkTest = vexil::test::PipelineTest;

// Even rows and odd rows, left and right sample blocks: the four values FrameAvg measures.
void facetScan(const float levels[4], int rows = 1420)
{
    makeRawScan(
        rows, [](int) { return 163500; },
        [&](int y, int k) {
            const bool right = k + RAW_WORD_SAMPLES >= RAW_WIDTH / 2;
            return uint16_t(levels[2 * (y % 2) + (right ? 1 : 0)]);
        });
}

TEST_F(ArtworkTest, FrameAvgMeasuresTwoBlocksOnEvenAndOddRowsInsideTheMargin)
{
    const float levels[4] = {100, 200, 300, 400};
    for (int mode : {0, 1}) {
        gResolution = mode;
        facetScan(levels);
        const int margin = mode ? 82 : 150;
        for (int y : {0, margin - 1, 1420 - margin})
            std::fill_n(gRawImage->Row(y), RAW_WIDTH, uint16_t(60000)); // outside the measured rows
        float out[4];
        Art.FrameAvg(out);
        for (int k = 0; k < 4; ++k)
            EXPECT_FLOAT_EQ(out[k], levels[k]) << "mode " << mode << " facet " << k;
    }
    ASSERT_TRUE(gRawImage->Resize(2400, 400)); // too narrow for the blocks
    float out[4] = {1, 1, 1, 1};
    Art.FrameAvg(out);
    EXPECT_EQ(out[0], 0.0f);
}

TEST_F(ArtworkTest, FindZeroIsTheRotationThatMatchesTheFacetRatios)
{
    const float reference[4] = {400, 100, 300, 200};
    facetScan(reference);
    float out[4];
    Art.Cal3FacetRelation(out);
    EXPECT_FLOAT_EQ(Art.facetRatio[0], 1.0f);
    EXPECT_FLOAT_EQ(Art.facetRatio[1], 0.25f);
    for (int j = 0; j < 4; ++j) {
        // The scan starts j facets later: facet k of the reference is measured at (j + k) mod 4.
        float rotated[4];
        for (int k = 0; k < 4; ++k)
            rotated[(j + k) % 4] = reference[k];
        facetScan(rotated, 400);
        EXPECT_EQ(Art.FindZero(out), j);
    }
    const float flat[4] = {500, 500, 500, 500};
    facetScan(flat, 400);
    EXPECT_EQ(Art.FindZero(out), 0);
    const float dark[4] = {0, 0, 0, 0};
    facetScan(dark, 400);
    Art.Cal3FacetRelation(out);
    EXPECT_EQ(Art.facetRatio[2], 1.0f); // no light: ratios of 1
}


using vexil::test::SysLogCapture;

constexpr int kPW = 1628, kPH = 1414;

// A "section.dat": header, then planes in file order, each followed by extraRows junk rows
// when given (after the first two planes only, as the scanner's larger files have them).
void writeSection(const std::string& path, const float ratio[4], const float level[4],
                  const std::vector<std::function<float(int, int)>>& planes, int extraRows = 0)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(ratio, 4, 4, f);
    std::fwrite(level, 4, 4, f);
    std::vector<float> row(kPW);
    for (size_t p = 0; p < planes.size(); ++p) {
        for (int y = 0; y < kPH; ++y) {
            for (int x = 0; x < kPW; ++x)
                row[size_t(x)] = planes[p](x, y);
            std::fwrite(row.data(), 4, kPW, f);
        }
        if (p < 2) {
            std::fill(row.begin(), row.end(), 9999.0f);
            for (int y = 0; y < extraRows; ++y)
                std::fwrite(row.data(), 4, kPW, f);
        }
    }
    std::fclose(f);
}

float gain(int k, int x, int y)
{
    return Art.GainPlane(k)[size_t(y) * kPW + size_t(x)];
}

TEST_F(ArtworkTest, CalibrationFileBecomesSmoothedClampedGains)
{
    const float ratio[4] = {1, 0.9f, 0.95f, 0.97f}, level[4] = {2, 1000, 1000, 1000};
    const std::string dir = file("scanner");
    std::filesystem::create_directory(dir);
    const std::string path = dir + "/section.dat";
    // Plane 1: 1000 with one column at 6000 (the 5-wide mean doubles around it); plane 2 at
    // 8 x its level, plane 3 at a fifth of it. Exactly four planes' size: plane 0 is not read.
    writeSection(path, ratio, level,
                 {[](int x, int) { return x == 800 ? 6000.0f : 1000.0f; }, [](int, int) { return 8000.0f; },
                  [](int, int) { return 200.0f; }});
    ASSERT_EQ(std::filesystem::file_size(path), 36831904u - 4u * kPW * kPH);
    std::filesystem::resize_file(path, 36831904); // plane 0's place, unread
    const auto checkFourPlanes = [&](const char* what) {
        EXPECT_FLOAT_EQ(Art.facetRatio[1], 0.9f) << what;
        EXPECT_FLOAT_EQ(Art.planeLevel[0], 2.0f) << what;
        EXPECT_FLOAT_EQ(gain(1, 800, 700), 0.5f) << what;
        EXPECT_FLOAT_EQ(gain(1, 797, 700), 1.0f) << what;
        EXPECT_FLOAT_EQ(gain(2, 0, 0), 0.25f) << what;
        EXPECT_FLOAT_EQ(gain(3, kPW - 1, kPH - 1), 4.0f) << what;
        EXPECT_FLOAT_EQ(gain(0, 5, 5), 2.0f) << what; // 1.0 read as level 2 / 1
    };
    Art.LoadCalibration(dir.c_str());
    checkFourPlanes("four planes");

    // The scanner's trailer is not surplus: no rows are skipped.
    Art.InitCalibration();
    {
        std::FILE* f = std::fopen(path.c_str(), "ab");
        std::fwrite("QNTR", 1, 4, f);
        const char rest[56] = {};
        std::fwrite(rest, 1, 56, f);
        std::fclose(f);
    }
    Art.LoadCalibration((dir + "/").c_str());
    checkFourPlanes("with trailer");

    // A larger three-plane file: 120 extra rows after planes 1 and 2 are skipped; plane
    // elements of 0 give 1.0.
    writeSection(path, ratio, level,
                 {[](int, int) { return 0.0f; }, [](int, int) { return 500.0f; }, [](int, int) { return 250.0f; }},
                 120);
    Art.LoadCalibration(dir.c_str());
    EXPECT_FLOAT_EQ(gain(1, 3, 3), 1.0f);
    EXPECT_FLOAT_EQ(gain(2, 3, 3), 2.0f);
    EXPECT_FLOAT_EQ(gain(3, 3, 3), 4.0f);
    EXPECT_FLOAT_EQ(gain(0, 3, 3), 2.0f);

    // Cut short inside the planes: logged, planes kept. Too small or missing: no correction.
    SysLogCapture log;
    std::filesystem::resize_file(path, 27623936 + 100);
    Art.LoadCalibration(dir.c_str());
    EXPECT_TRUE(log.contains("LoadCalibration file error::" + path));
    EXPECT_FLOAT_EQ(gain(2, 3, 3), 2.0f);
    for (const int64_t size : {int64_t(1000), int64_t(-1)}) {
        if (size < 0)
            std::filesystem::remove(path);
        else
            std::filesystem::resize_file(path, uint64_t(size));
        Art.LoadCalibration(dir.c_str());
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(gain(k, 3, 3), 1.0f) << size;
    }
}

TEST_F(ArtworkTest, SetPathLoadsOnlyForAnotherFolder)
{
    SysLogCapture log;
    Art.calibrationDir[0] = '\0';
    Art.SetPath(file("a").c_str());
    Art.SetPath((file("a") + "/").c_str());
    EXPECT_EQ(log.count("new calibartion path::"), 1);
    EXPECT_EQ(std::string(Art.calibrationDir), file("a") + "/");
    Art.SetPath(file("b").c_str());
    EXPECT_EQ(log.count("new calibartion path::"), 2);
    EXPECT_TRUE(log.contains("new calibartion path::" + file("b") + "/section.dat"));
    Art.calibrationDir[0] = '\0';
}

TEST_F(ArtworkTest, RawHeightInfersPlateSizeModeAndCrop)
{
    const struct {
        int height, resolution, plate;
    } cases[] = {{1414, 0, 4}, {720, 0, 1}, {400, 1, 0}, {790, 1, 4}};
    std::vector<uint16_t> pixels(size_t(RAW_WIDTH) * 1414, 100);
    for (const auto& c : cases) {
        gResolution = 1 - c.resolution;
        ASSERT_TRUE(Art.LoadRawImage(pixels.data(), RAW_WIDTH, c.height, 40, 35, -1));
        EXPECT_EQ(gResolution, c.resolution) << c.height;
        EXPECT_EQ(gSizeIP, c.plate) << c.height;
        const TIPSize& fin = gSizeIPs[c.resolution][c.plate];
        EXPECT_EQ(gFinImage->fGetWidth(), fin.width);
        EXPECT_EQ(gFinImage->fGetHeight(), fin.height);
        EXPECT_EQ(gGeoImage->fGetHeight(), c.height / 4 * 4);
        EXPECT_EQ(Geo.roiLeft, (1628 - gSizeIPs[0][c.plate].width) / 2);
        EXPECT_TRUE(Art.rawLoaded);
    }
    // 700 lines match no plate: the final size and crop stay.
    const int left = Geo.roiLeft;
    ASSERT_TRUE(Art.LoadRawImage(pixels.data(), RAW_WIDTH, 700, 40, 35, -1));
    EXPECT_EQ(gSizeIP, -1);
    EXPECT_EQ(gFinImage->fGetWidth(), 843);
    EXPECT_EQ(Geo.roiLeft, left);
    // A known plate size takes the mode from the resolution.
    ASSERT_TRUE(Art.LoadRawImage(pixels.data(), RAW_WIDTH, 1414, 40, 64, 2));
    EXPECT_EQ(gResolution, 1);
    EXPECT_EQ(gFinImage->fGetWidth(), 640);
    // Sizes the raw image cannot hold change nothing.
    EXPECT_FALSE(Art.LoadRawImage(pixels.data(), RAW_WIDTH + 1, 100, 40, 35, -1));
    EXPECT_FALSE(Art.LoadRawImage(pixels.data(), RAW_WIDTH, 0, 40, 35, -1));
    EXPECT_FALSE(Art.LoadRawImage(nullptr, RAW_WIDTH, 100, 40, 35, -1));
    EXPECT_EQ(gRawImage->fGetHeight(), 1414);
    EXPECT_EQ(gSizeIP, 2);
}

TEST_F(ArtworkTest, FilesLoadByTheirWidth)
{
    SysLogCapture log;
    // A redrawn image fills the work image and leaves no raw scan: Run only shows.
    TScanImage geo(1628, 20);
    std::fill_n(geo.Pixels(), geo.fGetCount(), uint16_t(321));
    geo.SetModelText("geo model");
    ASSERT_TRUE(geo.SaveToFile(file("geo.tif").c_str()));
    ASSERT_TRUE(gFinImage->Resize(10, 10));
    std::fill_n(gFinImage->Pixels(), 100, uint16_t(5));
    Art.LoadRawImage(file("geo.tif").c_str());
    EXPECT_TRUE(Art.geoLoaded);
    EXPECT_FALSE(Art.rawLoaded);
    EXPECT_EQ(gGeoImage->Row(19)[1627], 321.0f);
    EXPECT_EQ(gGeoImage->Row(20)[0], 0.0f);
    EXPECT_STREQ(gGeoImage->modelText, "geo model");
    Art.Run();
    EXPECT_EQ(gFinImage->Pixels()[99], 5);
    EXPECT_FALSE(log.contains("auto thresvalue"));

    // Any other narrow width is a final image.
    TScanImage fin(30, 7);
    fin.Pixels()[209] = 77;
    ASSERT_TRUE(fin.SaveToFile(file("fin.tif").c_str()));
    Art.LoadRawImage(file("fin.tif").c_str());
    EXPECT_TRUE(Art.finLoaded);
    EXPECT_EQ(gFinImage->fGetWidth(), 30);
    EXPECT_EQ(gFinImage->Pixels()[209], 77);

    // The older 7000-word lines become two raw rows each.
    TScanImage old(7000, 3);
    for (int y = 0; y < 3; ++y)
        old.Row(y)[6990] = uint16_t(10 * y);
    old.Row(1)[5] = 555;
    ASSERT_TRUE(old.SaveToFile(file("old.raw").c_str()));
    Art.LoadRawImage(file("old.raw").c_str());
    EXPECT_TRUE(Art.rawLoaded);
    EXPECT_EQ(gRawImage->fGetHeight(), 6);
    EXPECT_EQ(gRawImage->Row(3)[RAW_WORD_COUNTER], 11);
    EXPECT_EQ(gRawImage->Row(2)[RAW_WORD_SAMPLES + 5], 555);

    // A file that does not load leaves nothing loaded.
    Art.LoadRawImage(file("none.tif").c_str());
    EXPECT_FALSE(Art.rawLoaded || Art.geoLoaded || Art.finLoaded);
}

TEST_F(ArtworkTest, RawAverageAndFacetEdges)
{
    // Two 100 x 100 blocks from row RAW_HEIGHT / 3: 1000 and 3000 average 2000.
    ASSERT_TRUE(gRawImage->Resize(RAW_WIDTH, 1420));
    std::fill_n(gRawImage->Pixels(), gRawImage->fGetCount(), uint16_t(60000));
    for (int y = 1420 / 3; y < 1420 / 3 + 100; ++y) {
        std::fill_n(gRawImage->Row(y) + 780, 100, uint16_t(1000));
        std::fill_n(gRawImage->Row(y) + 2440, 100, uint16_t(3001));
    }
    EXPECT_EQ(Art.FindRawAvg(0), 2000);
    ASSERT_TRUE(gRawImage->Resize(RAW_WIDTH, 500)); // the blocks lie beyond it
    EXPECT_EQ(Art.FindRawAvg(0), 0);

    // Two facet blocks of 20 x 40 rows... four blocks of q = 8 rows: n = 2, e = 2.
    const int W = 20, H = 32;
    std::vector<float> p(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            p[size_t(y * W + x)] = float(100 * (y % 8) + x);
    TArtwork::EdgeExtend(p.data(), W, H);
    const auto at = [&](int x, int y) { return p[size_t(y * W + x)]; };
    EXPECT_EQ(at(0, 3), 302.0f);        // left band: column 2
    EXPECT_EQ(at(19, 11), 317.0f);      // right band: column 17, in block 1
    EXPECT_EQ(at(5, 16), 205.0f);       // top band of block 2: row 2
    EXPECT_EQ(at(19, 31), 517.0f);      // corner: the inner rectangle's corner (row 5, column 17)
    EXPECT_EQ(at(9, 4), 409.0f);        // inside
}

// A raw plate scan: a bright textured plate with facet stripes on a dark ground; the last
// 56 bytes carry a raw-image tag naming the scanner.
void plateScan(int rows, const char* identity)
{
    std::vector<double> across(RAW_WIDTH), down(static_cast<size_t>(rows));
    for (int k = 0; k < RAW_WIDTH; ++k)
        across[size_t(k)] = 6000 * std::sin(k / 170.0);
    for (int y = 0; y < rows; ++y)
        down[size_t(y)] = std::cos(y / 230.0);
    makeRawScan(
        rows, [](int y) { return 163500 + (y % 4) * 8; },
        [&](int y, int k) {
            const bool plate = k > 260 && k < 3060 && y > 18 && y < 1396;
            const double facet[4] = {1.0, 1.02, 0.99, 1.01};
            const double v = plate ? 18000 + across[size_t(k)] * down[size_t(y)] : 700.0;
            return uint16_t(v * facet[y % 4]);
        });
    char* tag = reinterpret_cast<char*>(gRawImage->Pixels()) + size_t(gRawImage->Bytes()) - 56;
    std::memset(tag, 0, 56);
    if (identity) {
        std::memcpy(tag, "QNTR", 4);
        std::memcpy(tag + 4, identity, std::strlen(identity));
    }
}

TEST_F(ArtworkTest, RunTurnsARawScanIntoTheFinalImage)
{
    for (const auto& [rows, resolution, width, height] :
         {std::tuple{1414, 35, 1542, 1370}, std::tuple{790, 64, 843, 750}}) {
        SysLogCapture log;
        plateScan(rows, nullptr);
        gRawImage->SetModelText("gain 3 offset 4");
        gRawImage->SetMakeText("temperatures");
        TScanImage raw(RAW_WIDTH, rows);
        std::copy(gRawImage->Pixels(), gRawImage->Pixels() + raw.fGetCount(), raw.Pixels());
        ASSERT_TRUE(Art.LoadRawImage(raw.Pixels(), RAW_WIDTH, rows, 40, resolution, -1));
        Art.Run();
        ASSERT_EQ(gFinImage->fGetWidth(), width);
        ASSERT_EQ(gFinImage->fGetHeight(), height);
        EXPECT_STREQ(gFinImage->modelText, "gain 3 offset 4");
        EXPECT_STREQ(gGeoImage->makeText, "temperatures");
        EXPECT_TRUE(log.contains("auto thresvalue[")) << rows;
        // The plate fills the crop at about two thirds of the range after the contrast; the
        // facet stripes are gone.
        const TLastImage& fin = *gFinImage;
        double rowMean[4] = {};
        for (int y = height / 2 - 40; y < height / 2 + 40; ++y)
            for (int x = width / 4; x < 3 * width / 4; ++x)
                rowMean[y % 4] += fin.Row(y)[x];
        const double mean = (rowMean[0] + rowMean[1] + rowMean[2] + rowMean[3]) / 4;
        EXPECT_GT(mean / (20 * width / 2), 20000.0) << rows;
        for (int f = 0; f < 4; ++f)
            EXPECT_NEAR(rowMean[f] / mean, 1.0, 0.003) << rows << " facet " << f;
    }
}

TEST_F(ArtworkTest, CalibrationBuildsGainsFromFourScansAndSavesThemForTheScanner)
{
    SysLogCapture log;
    const std::string work = file("work") + "/";
    std::filesystem::create_directory(work);
    // The same plate for all four exposures, from the identity's scanner.
    plateScan(1414, "CK11-130400-000000");
    for (int n = 0; n < 4; ++n)
        ASSERT_TRUE(gRawImage->SaveToFile((work + "Cald" + std::to_string(n) + ".tif").c_str()));

    EXPECT_EQ(Art.Calibration(work.c_str(), ""), 1);
    const std::string saved = work + "CK11-130400-000000/section.dat";
    ASSERT_TRUE(std::filesystem::exists(saved));
    EXPECT_EQ(std::filesystem::file_size(saved), 36831904u);
    // The planes hold the saved file's gains, not the scans' averages.
    EXPECT_EQ(std::string(Art.calibrationDir), work + "CK11-130400-000000/");
    EXPECT_GT(Art.planeLevel[3], 15000.0f);
    for (int k = 1; k < 4; ++k) {
        const float g = gain(k, 800, 700);
        EXPECT_GE(g, 0.25f);
        EXPECT_LE(g, 4.0f);
    }
    EXPECT_NEAR(gain(2, 800, 700), 1.0f, 0.35f);

    // A target names the folder; an identity that would leave the folder is refused.
    EXPECT_EQ(Art.Calibration(work.c_str(), (work + "target").c_str()), 1);
    EXPECT_TRUE(std::filesystem::exists(work + "target/section.dat"));
    plateScan(1414, "CK11-13/400-000000");
    ASSERT_TRUE(gRawImage->SaveToFile((work + "Cald2.tif").c_str()));
    EXPECT_EQ(Art.Calibration(work.c_str(), ""), 1);
    EXPECT_TRUE(std::filesystem::exists(work + "section.dat"));
    EXPECT_TRUE(log.contains("scanner identity refused"));
}

TEST_F(ArtworkTest, CalibrationRefusesMissingAndShortScansWithoutSaving)
{
    const std::string work = file("work") + "/";
    std::filesystem::create_directory(work);
    EXPECT_EQ(Art.Calibration(work.c_str(), (work + "t").c_str()), -1);

    // A target that cannot be written: the build reports done, but the planes go back to the
    // gains in use instead of keeping the scans' averages.
    Art.calibrationDir[0] = '\0';
    plateScan(1414, nullptr);
    for (int n = 0; n < 4; ++n)
        ASSERT_TRUE(gRawImage->SaveToFile((work + "Cald" + std::to_string(n) + ".tif").c_str()));
    vexil::test::writeFile(work + "blocked", "a file, not a folder");
    EXPECT_EQ(Art.Calibration(work.c_str(), (work + "blocked").c_str()), 1);
    EXPECT_EQ(gain(2, 800, 700), 1.0f);
    EXPECT_EQ(Art.calibrationDir[0], '\0');

    plateScan(1369, nullptr); // below GEO_HEIGHT - 44
    for (int n = 0; n < 4; ++n)
        ASSERT_TRUE(gRawImage->SaveToFile((work + "Cald" + std::to_string(n) + ".tif").c_str()));
    EXPECT_EQ(Art.Calibration(work.c_str(), (work + "t").c_str()), -2);
    EXPECT_FALSE(std::filesystem::exists(work + "t"));
    EXPECT_EQ(gain(2, 10, 10), 1.0f);
}

} // namespace
