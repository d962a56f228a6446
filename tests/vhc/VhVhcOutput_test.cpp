// What the control-box device writes: the host's saved image in its six formats, the reprocess
// dataset of a calibrated capture, and the data facade it is written through.
#include "vhc/VhVhc.h"

#include "core/env.h"
#include "core/version.h"
#include "imgt/io/io.h"
#include "platform/glimtra/glimtra.h"
#include "sensor/dallow/datasetFile.h"
#include "sensor/dallow/fakeData.h"
#include "support/BigAllocFailure.h"
#include "utils/fileUtils.h"
#include "vhc/VhcDataFacade.h"
#include "vhcCalibFixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace vexil::vhc {
namespace {

using test::TestVhc;

// The library's initialised flag is global to the process and not part of a device. It is
// therefore set after the base setup and cleared again in TearDown, so that it does not leak into
// other tests.
class VhcOutput : public test::VhcCalibTest {
protected:
    void SetUp() override
    {
        VhcCalibTest::SetUp();
        Env::isVexilInitCalled(true);
    }
    void TearDown() override
    {
        Env::isVexilInitCalled(false);
        VhcCalibTest::TearDown();
    }
    // A finished calibrated capture of w x h: 10 x (x + y) + 5.
    void finished(TestVhc& d, int w, int h)
    {
        prepare(d, w, h);
        // The ramp makes each pixel's position checkable: (1, 0) is 15, (1, 1) is 25 and the last
        // pixel of a 100 x 50 frame is 1485, well inside the 12-bit range.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                d.m_pImage[y * w + x] = static_cast<unsigned short>(10 * (x + y) + 5);
        // With calibration on, a save takes the calibrated size; with it off, it takes the raw
        // size of the mode.
        d.m_bCalibrationOn = 1;
        // Both states must be VEXIL_OK before an image is handed out;
        // SaveNeedsTheLibraryACompleteImageAndAKnownFormat breaks them one at a time.
        d.mTransferState = VEXIL_OK;
        d.mDeviceStatus = VEXIL_OK;
    }
    // This copies the first n pixels, so that a later change of the device's buffer can be
    // compared; n must not exceed that buffer.
    static std::vector<unsigned short> frame(const TestVhc& d, int n) { return {d.m_pImage, d.m_pImage + n}; }
};

TEST_F(VhcOutput, SaveNeedsTheLibraryACompleteImageAndAKnownFormat)
{
    TestVhc d;
    finished(d, 100, 50);
    const std::string out = file("out.raw");
    short err = 5;
    Env::isVexilInitCalled(false);
    EXPECT_EQ(d.saveImage(out.c_str(), &err, 1), VEXIL_NOT_INITIALIZED);
    // The error number is reset from 5 to 0 even when the save is refused before any file is
    // touched.
    EXPECT_EQ(err, 0);
    Env::isVexilInitCalled(true);
    // A capture without its whole frame, or one that failed, hands nothing out.
    d.mTransferState = VEXIL_GRAB_NOT_READY;
    EXPECT_EQ(d.saveImage(out.c_str(), &err, 1), VEXIL_NO_IMAGE_DATA);
    std::vector<unsigned short> px(100 * 50, 7);
    EXPECT_EQ(d.getImage(reinterpret_cast<unsigned char*>(px.data()), 16, 1, 0, 0, 100, 50), VEXIL_NO_IMAGE_DATA);
    // A refused getImage() leaves the caller's buffer as it was.
    EXPECT_EQ(px[0], 7);
    d.mTransferState = VEXIL_OK;
    // Now the transfer is complete but the capture itself failed, which must block the save just
    // the same.
    d.mDeviceStatus = VEXIL_TRANSFER_ERROR;
    EXPECT_EQ(d.saveImage(out.c_str(), &err, 1), VEXIL_NO_IMAGE_DATA);
    d.mDeviceStatus = VEXIL_OK;
    EXPECT_EQ(d.getImage(reinterpret_cast<unsigned char*>(px.data()), 16, 1, 0, 0, 100, 50), VEXIL_OK);
    // In a row of 100 pixels, index 101 is (1, 1), so 10 x 2 + 5 = 25: getImage() gives the values
    // without the inversion that saved files get.
    EXPECT_EQ(px[101], 25);
    // The image is complete here, so only the format number can be the reason for the refusal.
    for (short format : {0, 5, 6, 9}) {
        SCOPED_TRACE(format);
        EXPECT_EQ(d.saveImage(out.c_str(), &err, format), VEXIL_INVALID_PARAMETER_VALUE);
    }
    // None of the refused saves above may have created the file, so this check must stay ahead of
    // the successful save below.
    EXPECT_FALSE(std::filesystem::exists(out));
    // The error number is optional: a null pointer is accepted.
    EXPECT_EQ(d.saveImage(out.c_str(), nullptr, 1), VEXIL_OK);
}

// Saving may work on the device's own frame, so each format is written twice. A first save that
// left the frame inverted or windowed would show up in the second file as well as in the direct
// comparison.
TEST_F(VhcOutput, EachFormatWritesTheImageAndLeavesTheFrameAsItWas)
{
    TestVhc d;
    finished(d, 100, 50);
    const std::vector<unsigned short> before = frame(d, 5000);
    // The raw files have no header, so 5000 pixels give 10000 bytes in 16 bits and 5000 bytes in 8
    // bits. The sizes of the TIFF and JPEG files are not fixed here.
    struct Case {
        short format;
        const char* name;
        std::size_t bytes; // 0: not checked
    } const cases[] = {
        {1, "a.raw", 10000}, {2, "b.raw", 5000}, {3, "c.tif", 0}, {4, "d.tif", 0}, {7, "e.jpg", 0}, {8, "f.jpg", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string path = file(c.name);
        short err = 9;
        ASSERT_EQ(d.saveImage(path.c_str(), &err, c.format), VEXIL_OK);
        EXPECT_EQ(err, 0);
        if (c.bytes) {
            EXPECT_EQ(std::filesystem::file_size(path), c.bytes);
        }
        const std::string first = readBytes(path);
        ASSERT_EQ(d.saveImage(path.c_str(), &err, c.format), VEXIL_OK);
        EXPECT_EQ(readBytes(path), first);
        EXPECT_EQ(frame(d, 5000), before);
    }
    // The 16-bit raw file holds the inverted image; the header's resolution is the pixel size's.
    const std::string raw = readBytes(file("a.raw"));
    // Pixel 1 lies in bytes 2 and 3, low byte first. It was 15 in the frame, and the inversion
    // within 12 bits makes it 4095 - 15 = 4080.
    EXPECT_EQ(static_cast<unsigned char>(raw[2]) | static_cast<unsigned char>(raw[3]) << 8, 4095 - 15);
    unsigned short* px = nullptr;
    BITMAPINFOHEADER hdr;
    int count = 0;
    ASSERT_EQ(ReadTiff(file("d.tif").c_str(), &px, &hdr, &count), 0);
    // A pixel of 15 um gives 1000000 / 15 = 66666.67 pixels per metre, cut to a whole number.
    EXPECT_EQ(hdr.biXPelsPerMeter, 66666);
    EXPECT_EQ(hdr.biWidth, 100);
    EXPECT_EQ(hdr.biBitCount, 16);
    EXPECT_EQ(px[1], 4095 - 15);
    // ReadTiff allocates the pixels and the caller frees them with delete[], before px is used for
    // the next file.
    delete[] px;
    ASSERT_EQ(ReadTiff(file("c.tif").c_str(), &px, &hdr, &count), 0);
    EXPECT_EQ(hdr.biBitCount, 8);
    delete[] px;

    // Without inversion the file is the frame as it is.
    setup("ImageInversionEnabled = 0\n");
    ASSERT_EQ(d.saveImage(file("plain.raw").c_str(), nullptr, 1), VEXIL_OK);
    const std::string plain = readBytes(file("plain.raw"));
    EXPECT_EQ(plain, le(test::Words(before.begin(), before.end())));
    EXPECT_EQ(frame(d, 5000), before);

    // Calibration off: the raw size.
    d.m_bCalibrationOn = 0;
    // The raw size is set far below the 100 x 50 buffer, so the 50 bytes of 10 x 5 pixels show
    // which size the save took.
    d.modeRef(0).nRawWidth = 10;
    d.modeRef(0).nRawHeight = 5;
    ASSERT_EQ(d.saveImage(file("small.raw").c_str(), nullptr, 2), VEXIL_OK);
    EXPECT_EQ(std::filesystem::file_size(file("small.raw")), 50u);
}

// The 8-bit window comes from the percentiles; a pixel above its top, past the 12-bit range too, is white.
TEST_F(VhcOutput, EightBitSavesShowValuesAboveTheWindowWhite)
{
    TestVhc d;
    finished(d, 100, 50);
    setup("ImageInversionEnabled = 0\n");
    // The ramp ends at 1485, so these two pixels out of 5000 stand far above the rest and hardly
    // move a window built from percentiles. The first is also beyond 4095.
    d.m_pImage[0] = 60000;
    d.m_pImage[1] = 5000;
    ASSERT_EQ(d.saveImage(file("hi.raw").c_str(), nullptr, 2), VEXIL_OK);
    const std::string bytes = readBytes(file("hi.raw"));
    ASSERT_EQ(bytes.size(), 5000u);
    // The values must be limited and not wrapped: the low byte of 60000 is 96 and that of 5000 is
    // 136, which would turn the brightest pixels grey.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 255);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 255);
}

TEST_F(VhcOutput, FailedWritesAndMemoryReportTheirCodeAndRestoreTheFrame)
{
    TestVhc d;
    finished(d, 100, 50);
    const std::vector<unsigned short> before = frame(d, 5000);
    for (short format : {1, 2, 4, 8}) {
        SCOPED_TRACE(format);
        short err = 0;
        EXPECT_EQ(d.saveImage(file("no/such/dir/x").c_str(), &err, format), VEXIL_OS_ERROR);
        // The directory is missing, so the system's own error, ENOENT or 2, reaches the caller
        // next to the general VEXIL_OS_ERROR.
        EXPECT_EQ(err, ENOENT);
        // The frame must be put back on the failure path too, or the host's next try would save a
        // changed image.
        EXPECT_EQ(frame(d, 5000), before);
    }
    EXPECT_TRUE(cap->contains("ERROR: CVhDevice::saveImage fail, VEXIL_OS_ERROR (errno 2)"));

    short err = 0;
    {
        // The inner block limits the failing allocations to this one save, so that the checks
        // below can allocate again.
        test::BigAllocFailure oom(4096);
        EXPECT_EQ(d.saveImage(file("m.raw").c_str(), &err, 2), VEXIL_OUT_OF_MEMORY);
    }
    EXPECT_EQ(frame(d, 5000), before);
    // The memory failure has to come before the file is created, so that no empty or partial file
    // stays behind.
    EXPECT_FALSE(std::filesystem::exists(file("m.raw")));
    EXPECT_TRUE(cap->contains("ERROR: CVhDevice::saveImage fail, VEXIL_OUT_OF_MEMORY"));
}

TEST_F(VhcOutput, ADemoCaptureIsSavedWithoutATransfer)
{
    imgt::ImageT2<unsigned short> sample(40, 30, imgt::InitValue<unsigned short>(1000, true));
    const std::string samplePath = file("db_image_intra0.tif");
    ASSERT_EQ(imgt::io::saveImg(sample, samplePath), imgt::io::Ok);
    TestVhc d;
    d.setDemoImagePath(samplePath);
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    // The demo image comes from a file and no transfer takes place, so this state never becomes
    // VEXIL_OK. The save below must therefore not depend on it, as it does for a real capture.
    EXPECT_NE(d.mTransferState, VEXIL_OK);
    short err = 0;
    EXPECT_EQ(d.saveImage(file("demo.tif").c_str(), &err, 4), VEXIL_OK);
    EXPECT_TRUE(std::filesystem::exists(file("demo.tif")));
    // The demo path skips the transfer check but not the format check.
    EXPECT_EQ(d.saveImage(file("demo.tif").c_str(), &err, 5), VEXIL_INVALID_PARAMETER_VALUE);
}

TEST_F(VhcOutput, FacadeReadsTheDeviceAtEachCall)
{
    TestVhc d;
    finished(d, 8, 6);
    // The height is 4 while the frame has 6 rows, so the facade's image must take its size from
    // here and not from the device.
    imgt::Size size{8, 4};
    VhcDataFacade f(d, size);
    // The image refers to the device's own buffer and is no copy, so it is valid only as long as
    // that buffer.
    EXPECT_EQ(f.getImage().origin(), d.m_pImage);
    EXPECT_EQ(f.getImage().w(), 8);
    EXPECT_EQ(f.getImage().h(), 4);
    EXPECT_DOUBLE_EQ(f.getImage().attrib().pixelUm, 15.0);
    EXPECT_EQ(f.getImage().attrib().pixelMax, 4095);
    // The facade already exists when these fields change. Its getters must return the new values,
    // which they could not do if it had copied them when it was built.
    d.mKv = 65;
    d.mMa = 7;
    d.mExposureTimeMs = 120;
    d.mDap = 12.5;
    d.mLumnetConnected = 2;
    d.mBoxSwVersion = "VHC 2.6.3";
    d.mCameraVersion.setSensorType(2);
    d.mCameraVersion.setFpgaVer("EA");
    d.mRequestedBinning = 2;
    EXPECT_EQ(f.getKv(), 65);
    EXPECT_EQ(f.getMa(), 7);
    EXPECT_EQ(f.getExpTime(), 120);
    EXPECT_DOUBLE_EQ(f.getDap(), 12.5);
    // The setting is 2 here, so the link counts as enabled for other values than 1 as well.
    EXPECT_TRUE(f.getLumnetEnabled());
    EXPECT_EQ(f.getBoxSwVersion(), "VHC 2.6.3");
    EXPECT_EQ(f.getCameraSerialNo(), 1234);
    EXPECT_EQ(f.getCameraVersion().getFpgaVerStr(), "EA");
    EXPECT_EQ(f.getBinning(), 2);
    EXPECT_TRUE(f.isBigSensor());
    d.mCameraVersion.setSensorType(1);
    EXPECT_FALSE(f.isBigSensor());

    // A size beyond the frame buffer gives no pixels.
    imgt::Size tooBig{100, 100};
    EXPECT_TRUE(VhcDataFacade(d, tooBig).getImage().isEmpty());
}

TEST_F(VhcOutput, ReprocessDatasetOfTheCorrectedImageLoadsBackWithTheChainsVersion)
{
    // The peak filter could alter pixels, and the checks at the end compare exact values of the
    // ramp.
    setup("PeakFilterEnabled = 0\n");
    TestVhc d;
    finished(d, 16, 12);
    const std::size_t n = 16 * 12;
    d.mRawWidth = 16;
    d.mRawHeight = 12;
    d.mGainCor.reset(new unsigned short[n]);
    // The parentheses zero the map, so no pixel is marked bad and the interpolation leaves the
    // ramp as it is.
    d.mBadPixelMap.reset(new unsigned char[n]());
    // The rectangle starts at (1, 1) and is 14 x 10, so one pixel is cut off on each side of the
    // 16 x 12 frame.
    d.mBorders = imgt::Rect(1, 1, 14, 10);
    d.mCameraVersion.setFpgaVer("90");
    d.mCameraVersion.setSensorType(1);
    d.mKv = 60;
    d.mMa = 4;
    d.mExposureTimeMs = 80;
    d.mDap = 3.25;
    d.mBoxSwVersion = "VHC 2.6.3";
    SIZE size{16, 12};
    // The crop has to run before the dataset is saved, because the dataset holds the corrected
    // image with its new size.
    d.cropAndInterpolate(size);
    ASSERT_EQ(d.saveReprocessDataset(size), VEXIL_OK);

    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(imgDir()))
        names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 2u);
    // A directory is listed in no fixed order. Sorted, the .dat file comes before the .tif file
    // with the same stem.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names[0].substr(10), "_DALLOW.dat");
    EXPECT_EQ(names[1].substr(10), "_DALLOW.tif");
    // The first character that is no digit stands at index 10, so the name starts with exactly ten
    // digits.
    EXPECT_EQ(names[1].find_first_not_of("0123456789"), 10u);
    EXPECT_TRUE(CVhVhcFactory::claimsReprcFile(imgDir() + names[1]));

    const std::string stem = imgDir() + names[1].substr(0, names[1].size() - 4);
    test::FakeIntraData back;
    EXPECT_EQ(sensor::dallow::DatasetFile(stem).loadTo(back), VEXIL_OK);
    // The camera's own version was "90"; the dataset carries "12" in its place.
    EXPECT_EQ(back.camera.getFpgaVerStr(), "12");
    EXPECT_EQ(back.camera.getSensorType(), 1);
    EXPECT_EQ(back.kv, 60);
    EXPECT_EQ(back.ma, 4);
    EXPECT_EQ(back.expTime, 80);
    EXPECT_DOUBLE_EQ(back.dap, 3.25);
    EXPECT_EQ(back.swVer, "VHC 2.6.3");
    EXPECT_EQ(back.serial, 1234);
    EXPECT_EQ(back.binning, 1); // an HD sensor now, none requested
    ASSERT_EQ(back.image.w(), 14);
    ASSERT_EQ(back.image.h(), 10);
    // Pixel (0, 0) of the crop is (1, 1) of the frame, or 25, and (13, 9) is (14, 10), or 245. A
    // crop shifted by one pixel would be off by 10.
    EXPECT_EQ(back.image.at(0, 0), 10 * (1 + 1) + 5);
    EXPECT_EQ(back.image.at(13, 9), 10 * (14 + 10) + 5);

    std::ostringstream text;
    // Loading with the negative step undoes the scrambling, so the text can be searched for the
    // library's version label.
    ASSERT_EQ(utils::loadCryptedFile(stem + ".dat", text, static_cast<char>(-utils::SCRAMBLE_STEP)), 0);
    EXPECT_NE(text.str().find("\"" + Env::getVexilVersion().getShortLabel(5) + "\""), std::string::npos)
        << text.str();
}

} // namespace
} // namespace vexil::vhc
