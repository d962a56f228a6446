/*
 * Runs whole reprocessing calls, from a stored capture with its metadata file to a saved image,
 * and checks what comes out and what is left behind. The fixture loads a main configuration with a
 * marker key and builds a small capture, which each test adapts by replacing parameters before
 * writing it. reProcessImage() then reads the capture, processes it and saves it in the requested
 * format. Afterwards the tests look at the return code, the status, the output file and the log,
 * and at whether the main configuration and the stored files are as they were.
 */
#include "legacy/imageprocess/ImageProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "legacy/imageprocess/ImageInfo.h"
#include "support/BigAllocFailure.h"
#include "support/LogCapture.h"
#include "support/StoredCapture.h"

using namespace vexil;
using vexil::test::readFile;
using vexil::test::writeFile;

namespace {

using U16 = unsigned short;

// The exposed block written by pixels() reaches column 259 and row 109, so the frame may not
// become smaller than that.
constexpr int kW = 300;
constexpr int kH = 120;

// Every file of the folder (but the log folder) with its bytes.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir)
{
    // The path is the key and the bytes are the value, so comparing two snapshots finds added,
    // removed and changed files alike. The log is left out because it grows between them.
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().string().find("capture.log") == std::string::npos)
            files[e.path().string()] = readFile(e.path().string());
    return files;
}

class ReprocessTest : public vexil::test::EnvTempDirTest {
protected:
    void SetUp() override
    {
        EnvTempDirTest::SetUp();
        // Gives each test the plain configuration. A test that needs a device section calls
        // mainIni() again with that section as extra text.
        mainIni("");
    }

    // The main configuration always holds a key of its own, to show it is back after a call.
    void mainIni(const std::string& extra) { loadVexilIni("[MAIN]\nOnlyMain = 7\n" + extra); }

    static bool mainIsBack()
    {
        // Both halves are needed. The marker shows that the main configuration is loaded, and a
        // missing program under PARAMS shows that the parameters of the capture are no longer in
        // it.
        return VexilIni::getInt("MAIN", "OnlyMain", 0) == 7 && VexilIni::getInt("PARAMS", "program", -1) == -1;
    }

    // A panoramic capture of the older unit (no column search on this unit): a dark frame
    // with an exposed block of rising grey values in columns 40..259 and rows 10..109.
    vexil::test::StoredCapture capture(const std::string& name, int program = 1000)
    {
        vexil::test::StoredCapture c(dir(), name);
        // A test may call param() again on the returned object to replace one of these values.
        // xrayRois[0] matches the block of pixels(): x 40 and width 220 end before column 260, y
        // 10 and height 100 before row 110. m_col_counter is 20 less than the row length, so a
        // crop by columns can be told from the full width.
        c.param("program", program)
            .param("device", 0)
            .param("pszDevice", "ZYREX2_P")
            .param("m_binning", 1)
            .param("raw_width", kW)
            .param("raw_height", kH)
            .param("cal_width", kW)
            .param("cal_height", kH)
            .param("img_size.cx", kW)
            .param("img_size.cy", kH)
            .param("m_col_counter", kW - 20)
            .param("patient_size", 1)
            .param("nPixelSizeH", 100)
            .param("m_FPGAVersion", 3)
            .param("m_PatientName", "Someone")
            .rect("xrayRois[0]", imgt::Rect(40, 10, 220, 100))
            .rect("centerRois[0]", imgt::Rect(60, 20, 180, 80));
        return c;
    }

    static std::vector<U16> pixels()
    {
        // The dark frame is 1500. The block rises from 8000 to 8000 + 120 x 219 + 50 x 99 = 39230,
        // which still fits into 16 bits.
        std::vector<U16> px(static_cast<std::size_t>(kW) * kH, 1500);
        for (int y = 10; y < 110; ++y)
            for (int x = 40; x < 260; ++x)
                px[static_cast<std::size_t>(y) * kW + x] = static_cast<U16>(8000 + 120 * (x - 40) + 50 * (y - 10));
        return px;
    }
};

TEST_F(ReprocessTest, StoredCaptureToA16BitTiffLeavesTheMetadataAsItWas)
{
    vexil::test::LogCapture log(dir());
    const std::string raw = capture("pan").writeTif(kW, kH, pixels());
    // The metadata lies beside the image under the same name plus .txt. Its bytes are kept to
    // compare after the call.
    const std::string meta = readFile(raw + ".txt");
    const std::string out = file("out.tif");

    ImageProcess ip;
    short status = -1;
    ASSERT_EQ(ip.reProcessImage(raw.c_str(), out.c_str(), &status, 4), VEXIL_OK);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(raw + ".txt"), meta);
    EXPECT_TRUE(mainIsBack());
    EXPECT_TRUE(ip.isProcessed());
    EXPECT_TRUE(log.contains("Scurve done."));
    // Both intermediate images are given up by the end of a successful call, while outImage and
    // the record can still be read.
    EXPECT_EQ(ip.workingImage(), nullptr);
    EXPECT_EQ(ip.logImage(), nullptr);
    // The record stays for the host's queries.
    ASSERT_TRUE(ip.info);
    EXPECT_EQ(ip.info->program, 1000);

    // The file holds the inverted 12-bit output; the object's output image is upright again.
    BITMAPINFOHEADER hdr;
    IpInitBmInfoHdr(&hdr);
    U16* px = nullptr;
    int n = 0;
    ASSERT_EQ(ReadTiff(out.c_str(), &px, &hdr, &n), 0);
    // ReadTiff() hands over an array that the caller has to free with delete[], which this pointer
    // does.
    std::unique_ptr<U16[]> back(px);
    EXPECT_EQ(hdr.biBitCount, 16);
    ASSERT_EQ(hdr.biWidth, ip.outImage.width);
    ASSERT_EQ(hdr.biHeight, ip.outImage.height);
    // A pixel size of 100 micrometres makes 10000 pixels per metre.
    EXPECT_EQ(hdr.biXPelsPerMeter, 10000);
    const U16* o = ip.outImage.data;
    // Differences are counted and checked once, so a wrong image gives one failure and not one per
    // pixel.
    int differing = 0;
    U16 top = 0;
    for (int i = 0; i < n; ++i) {
        top = std::max(top, o[i]);
        // An output value of 1000 is stored as 4095 - 1000 = 3095. A value above 4095 would be
        // expected unchanged, but the check on top below rules that out for this capture.
        differing += back[static_cast<std::size_t>(i)] != (o[i] <= 4095 ? 4095 - o[i] : o[i]);
    }
    EXPECT_EQ(differing, 0);
    EXPECT_LE(top, 4095);
    // A blank or nearly black output would pass the comparison above, so the image must also have
    // real brightness in it.
    EXPECT_GT(top, 1000);
    // Nothing else was left behind.
    for (const auto& e : std::filesystem::directory_iterator(dir()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(ReprocessTest, OutputFormats)
{
    const std::string raw = capture("pan").writeTif(kW, kH, pixels());
    const struct {
        short format;
        const char* name;
    } formats[] = {{1, "o.raw16"}, {2, "o.raw8"}, {3, "o8.tif"}, {7, "o8.jpg"}, {8, "o12.jpg"}};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.format);
        ImageProcess ip;
        short status = -1;
        ASSERT_EQ(ip.reProcessImage(raw.c_str(), file(f.name).c_str(), &status, f.format), VEXIL_OK);
        EXPECT_EQ(status, 0);
        const std::string bytes = readFile(file(f.name));
        const std::size_t px = static_cast<std::size_t>(ip.outImage.width) * ip.outImage.height;
        // Without any pixels an empty file would pass the size checks, and the minimum and maximum
        // below would have nothing to point to.
        ASSERT_GT(px, 0u);
        if (f.format == 1) {
            // Raw output has no header, so the file size is exactly two bytes per pixel.
            EXPECT_EQ(bytes.size(), 2 * px);
        }
        if (f.format == 2) {
            // Exactly one byte per pixel, stretched between the 0.5 % grey values.
            ASSERT_EQ(bytes.size(), px);
            // char may be signed, in which case 255 would compare as -1 and the minimum and
            // maximum would be wrong.
            const std::vector<unsigned char> u(bytes.begin(), bytes.end());
            EXPECT_EQ(*std::min_element(u.begin(), u.end()), 0);
            EXPECT_EQ(*std::max_element(u.begin(), u.end()), 255);
        }
        if (f.format == 7 || f.format == 8) {
            // These two bytes open every JPEG file, for 8 and for 12 bits.
            EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
        }
        if (f.format == 3) {
            BITMAPINFOHEADER hdr;
            IpInitBmInfoHdr(&hdr);
            U16* p = nullptr;
            int n = 0;
            ASSERT_EQ(ReadTiff(file(f.name).c_str(), &p, &hdr, &n), 0);
            delete[] p;
            EXPECT_EQ(hdr.biBitCount, 8);
            EXPECT_EQ(static_cast<std::size_t>(n), px);
        }
    }
}

TEST_F(ReprocessTest, FailedOrRefusedSavesAreReported)
{
    vexil::test::LogCapture log(dir());
    const std::string raw = capture("pan").writeTif(kW, kH, pixels());
    const std::string meta = readFile(raw + ".txt");
    const std::string unwritable = file("no/such/dir/out.img");
    // One object serves all the calls, so a failed save must not get in the way of the next one.
    ImageProcess ip;
    short status = -1;
    // A raw file that cannot be written.
    EXPECT_EQ(ip.reProcessImage(raw.c_str(), unwritable.c_str(), &status, 1), VEXIL_FILE_IMAGE_WRITE_ERROR);
    EXPECT_EQ(status, 99);
    EXPECT_TRUE(log.contains("saveImage fail, VEXIL_OS_ERROR (errno 99)"));
    // A TIFF that cannot be written: the writer's own status.
    status = 0;
    EXPECT_EQ(ip.reProcessImage(raw.c_str(), unwritable.c_str(), &status, 4), VEXIL_FILE_IMAGE_WRITE_ERROR);
    // status was put back to 0 before this call. Otherwise the 99 of the raw file would satisfy
    // the check.
    EXPECT_NE(status, 0);
    // A format outside the six writes nothing.
    for (short format : {0, 5, 6, 9}) {
        EXPECT_EQ(ip.reProcessImage(raw.c_str(), file("odd.img").c_str(), &status, format),
                  VEXIL_INVALID_PARAMETER_VALUE);
        // The format is refused before an output file is created, so not even an empty one may
        // exist.
        EXPECT_FALSE(std::filesystem::exists(file("odd.img")));
    }
    EXPECT_EQ(readFile(raw + ".txt"), meta);
    EXPECT_TRUE(mainIsBack());
}

TEST_F(ReprocessTest, UnreadableCapturesFailWithoutTouchingAnyFile)
{
    vexil::test::LogCapture log(dir());
    const std::vector<U16> px = pixels();
    // No metadata beside the image.
    vexil::test::StoredCapture(dir(), "bare").writeTif(kW, kH, px);
    // writeTif() also writes the metadata, which has to be removed again to get an image without
    // it.
    std::filesystem::remove(file("bare.Tif.txt"));
    // Metadata without an image.
    capture("lonely").writeMetadata(file("lonely.Tif"));
    // An autofocus-layer image without its size.
    capture("layer").writeRaw(std::vector<uint32_t>(static_cast<std::size_t>(kW) * kH, 1000));
    // No image size in the metadata; an image size beyond the pixels read.
    capture("nosize").param("img_size.cx", 0).writeTif(kW, kH, px);
    capture("toobig").param("img_size.cy", kH + 1).writeTif(kW, kH, px);

    const struct {
        const char* raw;
        const char* message;
    } cases[] = {
        {"bare.Tif", "Metadatafile open error: -1"},
        {"lonely.Tif", "Could not open image: "},
        {"layer.raw", "Could not open rawimage because no size-info in metadata!"},
        {"nosize.Tif", "Image metadata missing or faulty, imgW: 0, imgH: 120."},
        {"toobig.Tif", "Image metadata does not fit the raw image"},
    };
    // Taken when all the captures exist and before the first call. The comparison after the loop
    // therefore also fails if out.tif was created.
    const auto before = snapshot(dir());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        ImageProcess ip;
        short status = -1;
        EXPECT_EQ(ip.reProcessImage(file(c.raw).c_str(), file("out.tif").c_str(), &status, 4), VEXIL_FILE_NOT_OPENED);
        // The five cases return the same code, so the message tells them apart. The log runs on
        // through the loop, and a count of 1 also means that no earlier case wrote this message.
        EXPECT_EQ(log.count(c.message), 1);
        EXPECT_TRUE(mainIsBack());
        EXPECT_FALSE(ip.isProcessed());
    }
    EXPECT_EQ(snapshot(dir()), before);
}

TEST_F(ReprocessTest, BranchesBySectionAndProgram)
{
    const std::vector<U16> px = pixels();
    // The layer raw image is written with 32 bits per pixel, so the same grey values are widened
    // for it.
    std::vector<uint32_t> values(px.begin(), px.end());
    const struct {
        // The captures are written while this table is being built, so the files are there before
        // the loop starts.
        const char* what;
        std::string ini;
        std::string raw;
        bool useLog;
        int dice;
    } cases[] = {
        {"logarithm off", "[ZYREX2_P]\nUseLogarithm = 0\n", capture("a").writeTif(kW, kH, px), false, 0},
        {"DICE2 overrides the logarithm switch", "[ZYREX2_P]\nUseLogarithm = 0\nDice2Enabled = 1\n",
         capture("b").writeTif(kW, kH, px), true, 2},
        {"legacy DICE", "[ZYREX2_P]\nLogFilter = 1\n", capture("e").writeTif(kW, kH, px), true, 1},
        {"autofocus-layer raw image", "",
         capture("d").param("m_raw_width", kW).param("m_raw_height", kH).writeRaw(values), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The section name is the pszDevice of the capture, which is how these switches reach the
        // call.
        mainIni(c.ini);
        ImageProcess ip;
        short status = -1;
        ASSERT_EQ(ip.reProcessImage(c.raw.c_str(), file("out.tif").c_str(), &status, 4), VEXIL_OK);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ip.useLog, c.useLog);
        EXPECT_EQ(ip.diceVersion, c.dice);
        // The record has to show the switch that was really used: with DICE2 on it is 1 although
        // the section says 0.
        EXPECT_EQ(ip.info->m_useLogarithm, c.useLog ? 1 : 0);
        EXPECT_TRUE(mainIsBack());
    }
}

TEST_F(ReprocessTest, SliceProgramsAreReorderedBeforeSaving)
{
    // Two slices side by side: a display order swaps them, none (or one outside the table) leaves
    // the image as it was.
    const std::vector<U16> px = pixels();
    // Returns the bytes of a raw file, so two pixel orders can be compared directly without any
    // header in between.
    auto slices = [this, &px](const std::string& name, const std::vector<int>& dest) {
        vexil::test::StoredCapture c = capture(name, 5100);
        c.param("slices_x[0]", 0).param("slices_x[1]", 140);
        for (std::size_t i = 0; i < dest.size(); ++i)
            c.param("dest_slices_index[" + std::to_string(i) + "]", dest[i]);
        const std::string raw = c.writeTif(kW, kH, px);
        ImageProcess ip;
        short status = -1;
        EXPECT_EQ(ip.reProcessImage(raw.c_str(), file(name + ".raw16").c_str(), &status, 1), VEXIL_OK) << name;
        return readFile(file(name + ".raw16"));
    };
    const std::string none = slices("none", {});
    // Two files that are both empty would also be equal, so the reference has to hold something
    // first.
    ASSERT_FALSE(none.empty());
    EXPECT_EQ(slices("outside", {3, 0}), none);
    EXPECT_NE(slices("swapped", {1, 0}), none);
}

// Memory that runs out at any large block of a reprocessing gives a code, never an exception.
TEST_F(ReprocessTest, MemoryLackingAtAnyStepGivesACode)
{
    // Two different paths are walked: a panoramic capture stored raw, and a ceph capture whose
    // stored image is already calibrated.
    const struct {
        const char* name;
        int program;
        int fpga;
    } captures[] = {{"pan", 1000, 3}, {"calibrated ceph", 110, 9}};
    for (const auto& c : captures) {
        SCOPED_TRACE(c.name);
        const std::string raw = capture("m", c.program).param("m_FPGAVersion", c.fpga).writeTif(kW, kH, pixels());
        // Blocks from the size of one 16-bit image up are the ones refused, here 300 x 120 x 2 =
        // 72000 bytes. Smaller allocations go on working.
        const std::size_t image = static_cast<std::size_t>(kW) * kH * sizeof(U16);
        int codes22 = 0;
        // Each pass grants one more large block than the last, so the failure moves through the
        // call step by step until nothing is refused.
        for (int allowed = 0;; ++allowed) {
            // Stops the test if the number of large blocks keeps growing and the loop would not
            // end.
            ASSERT_LT(allowed, 200);
            SCOPED_TRACE(allowed);
            ImageProcess ip;
            short status = -1;
            short rc = 0;
            int refused = 0;
            {
                // The refusal lasts just for this inner block, so the checks after it can allocate
                // again. The count has to be read before the object goes.
                vexil::test::BigAllocFailure oom(image, allowed);
                rc = ip.reProcessImage(raw.c_str(), file("out.tif").c_str(), &status, 4);
                refused = oom.refused();
            }
            EXPECT_TRUE(mainIsBack());
            if (refused == 0) {
                EXPECT_EQ(rc, VEXIL_OK);
                break;
            }
            // The readers and the writer report their own failures; everything else is memory.
            EXPECT_TRUE(rc == VEXIL_OUT_OF_MEMORY || rc == VEXIL_FILE_NOT_OPENED || rc == VEXIL_FILE_IMAGE_WRITE_ERROR)
                << rc;
            codes22 += rc == VEXIL_OUT_OF_MEMORY;
        }
        // At least one refusal has to arrive as the memory code. Reader and writer errors alone
        // would not show that the processing steps handle it.
        EXPECT_GT(codes22, 0);
    }
}

TEST_F(ReprocessTest, CalibratedCephalometricCapture)
{
    // FPGA 9: the stored image is the calibrated one; the ceph chain makes its own logarithm copy.
    vexil::test::LogCapture log(dir());
    const std::string raw = capture("ceph", 110).param("m_FPGAVersion", 9).writeTif(kW, kH, pixels());
    ImageProcess ip;
    short status = -1;
    ASSERT_EQ(ip.reProcessImage(raw.c_str(), file("out.tif").c_str(), &status, 4), VEXIL_OK);
    EXPECT_EQ(status, 0);
    // The output keeps the calibrated width of 300, not the 280 columns of m_col_counter.
    EXPECT_EQ(ip.outImage.width, kW);
    EXPECT_EQ(ip.outImage.height, kH);
    EXPECT_TRUE(log.contains("s-curve applied to img: "));
}

} // namespace
