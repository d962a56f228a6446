/*
 * Checks what CVhDevice and its helpers write: plain saves, reprocessing copies with their
 * metadata text, copies for a calibration folder, temporary images and marks burnt into pixels.
 * The fixture points the configuration at an Images folder; save() sends a 60 x 40 ramp and a
 * record, usually from panRecord(), through SaveReprocessImage, and names() then lists what came
 * out. Metadata is scrambled on disk, so its text is unscrambled before it is searched or read
 * back through VexilIni. clearImages() empties the folder between saves whose files are counted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/errcodes.h"
#include "core/vexiliniClass.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "legacy/imageprocess/ImageInfo.h"
#include "legacy/vhdev/TestDevice.h"
#include "platform/glimtra/glimtra.h"
#include "platform/sys/sys.h"
#include "support/FileSizeLimit.h"
#include "support/TempDir.h"
#include "utils/fileUtils.h"

using vexil::CVhDevice;
using vexil::ImageInfo;
using vexil::test::readFile;
using vexil::test::TestDevice;
using vexil::test::writeFile;
using U16 = unsigned short;

namespace {

namespace fs = std::filesystem;

// A missing folder gives an empty list, not an exception. Directory order is unspecified, so the
// names are sorted; an image then comes right before its metadata, because "a.Tif" is a prefix of
// "a.Tif.txt". Tests rely on this when they take index 0 as the image and 1 as the text.
std::vector<std::string> names(const std::string& dir)
{
    std::vector<std::string> out;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir))
            out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string unscrambled(const std::string& path)
{
    std::stringstream out;
    // The loader shifts by the step it is given, so the negative step undoes the one used for
    // writing. 0 means the file was read.
    EXPECT_EQ(vexil::utils::loadCryptedFile(path, out, static_cast<char>(-vexil::utils::SCRAMBLE_STEP)), 0) << path;
    return out.str();
}

bool hasLine(const std::string& text, const std::string& line)
{
    // The leading line break ties the match to the start of a line, and the space before the
    // closing one to the end of the value, so "m_beams[0]=3" does not match a 30. The very first
    // line of a text cannot be found this way.
    return text.find("\n" + line + " \n") != std::string::npos;
}

std::vector<U16> ramp(int w, int h)
{
    std::vector<U16> px(static_cast<std::size_t>(w) * h);
    // The values stay within 12 bits and, as 37 is odd, do not repeat in the first 4096 pixels, so
    // a shifted or swapped pixel is noticed. Index 111 gives 4107 % 4096 = 11.
    for (std::size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<U16>(i * 37 % 4096);
    return px;
}

class VhOutput : public vexil::test::VhDevTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, as the lines after it use its configuration and its
        // directory.
        VhDevTest::SetUp();
        configImages();
        fs::create_directories(images());
    }
    std::string images() const { return file("Images"); }
    void clearImages() const
    {
        fs::remove_all(images());
        fs::create_directories(images());
    }
    // A pan capture of the current unit: device 1, program 1500.
    static ImageInfo panRecord()
    {
        ImageInfo r;
        r.device = 1;
        r.program = 1500;
        r.pszDevice = "ZYREX2_P";
        r.nPixelSizeH = 100;
        r.nPixelSizeV = 50;
        r.m_kV = 70;
        r.m_mA = 8;
        r.m_binning = 2;
        r.m_div = 1;
        r.img_size = {60, 40};
        // The -1 entries mark unused beams. The gap at index 2 shows whether later entries keep
        // their index in the text.
        r.m_beams = {3, 5, -1, 7, -1, -1, -1, -1, -1, -1};
        // 400 is outside the angles that are written, while -20 and 0 are ordinary values.
        r.m_slice_angle = {10, 400, -20, 0};
        r.m_kVs = {70, -1, 66, -1, -1};
        r.m_HovlandMode = 3;
        // The line break tests that a name cannot break the line-based metadata.
        r.m_PatientName = L"Doe\nJohn";
        r.xrayRois = {imgt::Rect(1, 2, 30, 20)};
        return r;
    }
    short save(TestDevice& d, ImageInfo* info, vexil::EReprcOpt opt = vexil::REPRC_OPT_SAVE_FOR_REPRC,
               const char* copy = nullptr)
    {
        // The pixels are the same in each call, so differences between results come from the
        // record, the option and the device.
        const std::vector<U16> px = ramp(60, 40);
        return d.SaveReprocessImage("PAN", 60, 40, px.data(), 0, info, "", opt, copy, nullptr);
    }
};

TEST_F(VhOutput, SaveImageFormatsAndSizes)
{
    TestDevice d;
    d.setMode(0, 30, 20, 30, 20, 38, 38);
    const std::vector<U16> px = ramp(30, 20);
    d.setImage(px);
    short status = -1;
    // The format is refused before a file is made, which the next check relies on.
    EXPECT_EQ(d.saveImage(file("x.bin").c_str(), &status, 5), VEXIL_BAD_PARAM_VALUE);
    EXPECT_FALSE(fs::exists(file("x.bin")));
    ASSERT_EQ(d.saveImage(file("a.raw").c_str(), &status, 1), VEXIL_OK);
    EXPECT_EQ(status, 0);
    // Format 1 writes two bytes a pixel, 1200 here, and format 2 one byte, 600. Neither adds a
    // header.
    EXPECT_EQ(fs::file_size(file("a.raw")), 2u * 30 * 20);
    ASSERT_EQ(d.saveImage(file("b.raw").c_str(), nullptr, 2), VEXIL_OK);
    EXPECT_EQ(fs::file_size(file("b.raw")), 30u * 20);
    ASSERT_EQ(d.saveImage(file("c.tif").c_str(), &status, 4), VEXIL_OK);
    BITMAPINFOHEADER hdr;
    short st = 0;
    // The reader hands over an array that the caller has to release with delete[].
    unsigned short* back = IpReadImage(0, file("c.tif").c_str(), &hdr, &st);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::vector<U16>(back, back + px.size()), px);
    // The resolution is cut to a whole number, not rounded: the quotient is 26315.79.
    EXPECT_EQ(hdr.biXPelsPerMeter, 26315) << "1000000 / 38";
    delete[] back;
    for (short f : {3, 7, 8})
        EXPECT_EQ(d.saveImage(file("d" + std::to_string(f)).c_str(), &status, f), VEXIL_OK) << f;

    vexil::Env::isVexilInitCalled(false);
    EXPECT_EQ(d.saveImage(file("e.tif").c_str(), &status, 4), VEXIL_NOT_INITIALIZED);
}

TEST_F(VhOutput, CalibratedImageIsSavedInvertedAndLeftAsItWas)
{
    TestDevice d;
    // The raw size of 50 x 50 differs from the calibrated 30 x 20, so the file's length tells
    // which of them was used.
    d.setMode(0, 50, 50, 30, 20);
    std::vector<U16> px = ramp(30, 20);
    px[7] = 5000; // above 12 bits: left alone
    d.setImage(px);
    d.calibration(1);
    ASSERT_EQ(d.saveImage(file("c.raw").c_str(), nullptr, 1), VEXIL_OK);
    const std::string raw = readFile(file("c.raw"));
    ASSERT_EQ(raw.size(), 2u * 30 * 20) << "the calibrated size";
    U16 first = 0, seventh = 0;
    std::memcpy(&first, raw.data(), 2);
    // Pixel 7 starts at byte 14, two bytes a pixel.
    std::memcpy(&seventh, raw.data() + 14, 2);
    // px[0] is 0, so the file starts with 4095.
    EXPECT_EQ(first, 4095 - px[0]);
    EXPECT_EQ(seventh, 5000);
    // The inversion must not stay in the device: a second save or a getImage would otherwise work
    // on inverted pixels.
    EXPECT_EQ(d.image(px.size()), px);

    // The failure comes while the image is being prepared for format 3, the moment at which a
    // missing restore would leave it inverted.
    vexil::vhdev::seam::failAllocations(1);
    EXPECT_EQ(d.saveImage(file("c.tif").c_str(), nullptr, 3), VEXIL_OUT_OF_MEMORY);
    EXPECT_TRUE(cap->contains("CVhDevice::saveImage fail, VEXIL_OUT_OF_MEMORY"));
    EXPECT_EQ(d.image(px.size()), px) << "restored after the failure too";
    EXPECT_FALSE(fs::exists(file("c.tif")));
}

TEST_F(VhOutput, WriteFailuresReportTheErrorNumber)
{
    TestDevice d;
    d.setMode(0, 200, 200, 200, 200);
    d.setImage(ramp(200, 200));
    short status = 0;
    {
        // The image needs 200 x 200 x 2 = 80000 bytes, twice the limit, so the write fails
        // partway. The braces end the limit before the later saves, one of which writes the same
        // 80000 bytes in full.
        vexil::test::FileSizeLimit full(40000);
        EXPECT_EQ(d.saveImage(file("big.raw").c_str(), &status, 1), VEXIL_OS_ERROR);
    }
    EXPECT_EQ(status, EFBIG);
    EXPECT_TRUE(cap->contains("saveImage fail, VEXIL_OS_ERROR (errno 27)"));
    // The part already written is removed, so no short file is left to be taken for an image.
    EXPECT_FALSE(fs::exists(file("big.raw")));
    EXPECT_EQ(d.saveImage(file("none/x.tif").c_str(), &status, 4), VEXIL_OS_ERROR);
    EXPECT_NE(status, 0);
    int count = 0, slice = -1;
    // Slice 5 is asked for, but the outputs report one slice with index 0, and the whole image is
    // written.
    EXPECT_EQ(d.saveImageSlice(file("s.raw").c_str(), 1, 5, count, slice), VEXIL_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(slice, 0);
    EXPECT_EQ(fs::file_size(file("s.raw")), 2u * 200 * 200) << "any slice is the whole image";
}

TEST_F(VhOutput, ReprocessCopyWithItsMetadata)
{
    TestDevice d;
    ImageInfo r = panRecord();
    ASSERT_EQ(save(d, &r), VEXIL_OK);
    const std::vector<std::string> files = names(images());
    ASSERT_EQ(files.size(), 2u);
    // The stamp has ten digits. kV and mA follow it, then the name given to the save.
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(\d{10}_70kV_8mA_PAN\.Tif)"))) << files[0];
    EXPECT_EQ(files[1], files[0] + ".txt");

    const std::string text = unscrambled(images() + "/" + files[1]);
    // The section name has to come first, or the keys after it would belong to no section when the
    // text is read as an ini file. The first 10 characters are the section line and the other 14
    // the program.
    EXPECT_EQ(text.substr(0, 24), "[PARAMS] \nprogram=1500 \n");
    EXPECT_TRUE(hasLine(text, "m_beams[0]=3"));
    EXPECT_TRUE(hasLine(text, "m_beams[1]=5"));
    EXPECT_TRUE(hasLine(text, "m_beams[3]=7"));
    // Unused beams are left out, and the ones after them keep their own index.
    EXPECT_EQ(text.find("m_beams[2]"), std::string::npos);
    EXPECT_EQ(text.find("m_beams[4]"), std::string::npos);
    EXPECT_TRUE(hasLine(text, "m_slice_angle[2]=-20"));
    EXPECT_EQ(text.find("m_slice_angle[1]"), std::string::npos) << "400 is no angle";
    EXPECT_TRUE(hasLine(text, "m_PatientName=Doe John")) << "a line break would start another key";
    EXPECT_TRUE(hasLine(text, "m_HovlandMode=3"));
    // The lines for rectangles and sizes end without the space that hasLine expects, so they are
    // searched for directly.
    EXPECT_NE(text.find("\nxrayRois[0].w=30\n"), std::string::npos);
    EXPECT_NE(text.find("\ncephCollimationMm.h=0\n"), std::string::npos);
    EXPECT_FALSE(cap->contains("Doe")) << "patient names are never logged";

    // Unknown kV: the "x" names.
    clearImages();
    // The record still says 70 kV and 8 mA, so the names take their kV from the device. An unknown
    // kV turns the mA into an x as well.
    d.kV = CVhDevice::NO_VALUE;
    ASSERT_EQ(save(d, &r), VEXIL_OK);
    const std::vector<std::string> x = names(images());
    ASSERT_EQ(x.size(), 2u);
    EXPECT_TRUE(std::regex_match(x[0], std::regex(R"(\d{10}_xkV_xmA_PAN\.Tif)"))) << x[0];
    EXPECT_TRUE(std::regex_match(x[1], std::regex(R"(\d{10}_xkV_xmA_PAN\.Tif\.txt)"))) << x[1];
}

TEST_F(VhOutput, MetadataReadsBackAsReprocessingReadsIt)
{
    TestDevice d;
    ImageInfo r = panRecord();
    r.slices_x = {4, 9};
    r.m_MainName = L"Cl\u00e9o";
    // Nine parts go in and eight come back: the version is cut after the eighth.
    r.devSwVersion = "1.2.3.4.5.6.7.8.9";
    ASSERT_EQ(save(d, &r), VEXIL_OK);
    const std::string meta = images() + "/" + names(images())[1];

    std::stringstream text;
    ASSERT_EQ(vexil::utils::loadCryptedFile(meta, text, static_cast<char>(-vexil::utils::SCRAMBLE_STEP)), 0);
    // The reader wants a path, so the plain text is offered as a file in memory. It is declared
    // before the override and outlives it.
    const vexil::sys::MemoryFile mem(text.str());
    ImageInfo back;
    {
        // While this object lives, ini lookups such as those in readParams go to the unscrambled
        // text. The braces end that before the checks.
        const vexil::VexilIni::Override params(mem.path().c_str());
        ASSERT_TRUE(params.loaded());
        back.readParams();
    }
    EXPECT_EQ(back.program, 1500);
    EXPECT_EQ(back.device, 1);
    EXPECT_EQ(back.pszDevice, "ZYREX2_P");
    EXPECT_EQ(back.nPixelSizeV, 50);
    EXPECT_DOUBLE_EQ(back.m_kV, 70);
    EXPECT_EQ(back.img_size.cx, 60);
    EXPECT_EQ(back.slices_x, (std::vector<int32_t>{4, 9}));
    // Index 3 and not 2: the entries left out of the text do not move the later ones up.
    EXPECT_EQ(back.m_beams[3], 7);
    EXPECT_EQ(back.m_slice_angle[2], -20);
    EXPECT_DOUBLE_EQ(back.m_kVs[2], 66);
    EXPECT_EQ(back.m_HovlandMode, 3);
    EXPECT_EQ(back.m_MainName, L"Cl\u00e9o");
    EXPECT_EQ(back.devSwVersion, "1.2.3.4.5.6.7.8");
    ASSERT_EQ(back.xrayRois.size(), 1u);
    EXPECT_EQ(back.xrayRois[0], imgt::Rect(1, 2, 30, 20));
}

TEST_F(VhOutput, WhichCapturesGetMetadata)
{
    struct Case {
        int device, program, fpga;
        bool info;
        vexil::EReprcOpt opt;
        bool metadata;
    } cases[] = {
        {1, 1500, 0, true, vexil::REPRC_OPT_SAVE_FOR_REPRC, true},
        {2, 6500, 0, true, vexil::REPRC_OPT_SAVE_FOR_REPRC, true},
        {0, 0, 0, true, vexil::REPRC_OPT_SAVE_FOR_REPRC, true},
        {3, 1500, 9, true, vexil::REPRC_OPT_SAVE_FOR_REPRC, true},
        {1, 5500, 7, true, vexil::REPRC_OPT_SAVE_FOR_REPRC, false},
        {3, 1500, 0, true, vexil::REPRC_OPT_SAVE_FOR_REPRC, false},
        {1, 1500, 0, false, vexil::REPRC_OPT_SAVE_FOR_REPRC, false},
        {1, 1500, 0, true, vexil::REPRC_OPT_IMAGE_ONLY, false},
    };
    TestDevice d;
    for (const Case& c : cases) {
        clearImages();
        ImageInfo r = panRecord();
        r.device = c.device;
        r.program = c.program;
        r.m_FPGAVersion = c.fpga;
        ASSERT_EQ(save(d, c.info ? &r : nullptr, c.opt), VEXIL_OK);
        // The image is written in each case, so one name means no metadata and two mean both.
        EXPECT_EQ(names(images()).size(), c.metadata ? 2u : 1u) << c.device << " " << c.program << " " << c.fpga;
    }

    // Nothing to save: nothing written.
    clearImages();
    ImageInfo r = panRecord();
    // A height of 0 is refused before the pixels matter, so a single pixel is enough as the
    // source.
    EXPECT_EQ(d.SaveReprocessImage("PAN", 60, 0, ramp(1, 1).data(), 0, &r, "", vexil::REPRC_OPT_SAVE_FOR_REPRC,
                                   nullptr, nullptr),
              VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(d.SaveReprocessImage("PAN", 60, 40, nullptr, 0, &r, "", vexil::REPRC_OPT_SAVE_FOR_REPRC, nullptr,
                                   nullptr),
              VEXIL_INVALID_PARAMETER_VALUE);
    // This text belongs to the second call: the pointer prints as 0, followed by the real size.
    EXPECT_TRUE(cap->contains("Null image or image area: 0, 60, 40."));
    EXPECT_TRUE(names(images()).empty());

    // An images folder that cannot take the file.
    fs::remove_all(images());
    // The folder itself is gone, so the failed write is reported and not passed over.
    EXPECT_EQ(save(d, &r), VEXIL_OS_ERROR);
}

TEST_F(VhOutput, CalibrationImageFolderGetsCopies)
{
    const std::string cal = file("Cal");
    fs::create_directories(cal);
    configImages("[PREPRC]\nSaveCalImagePath = " + cal + "\n");
    TestDevice d;
    ImageInfo r = panRecord();
    r.device = 3; // the configured folder alone asks for metadata
    r.program = 1200;
    // Masks are written lowest bit first, five digits for x and three for y: 5 becomes 10100 and 4
    // becomes 001.
    r.segmentX = 5;
    r.segmentY = 4;
    r.m_FPGAVersion = 7;
    const std::string copy = file("copy");
    const std::vector<U16> px = ramp(60, 40);
    const imgt::ImageT2<U16> second(20, 10);
    ASSERT_EQ(d.SaveReprocessImage("PAN", 60, 40, px.data(), 0, &r, "sub", vexil::REPRC_OPT_SAVE_FOR_REPRC,
                                   copy.c_str(), &second),
              VEXIL_OK);
    const std::vector<std::string> own = names(images() + "/sub");
    ASSERT_EQ(own.size(), 2u) << "the subdirectory is joined to the images folder as it is";
    const std::string meta = readFile(images() + "/sub/" + own[1]);
    // Both sides are compared as scrambled bytes, so the text beside the extra copy has to be the
    // same file byte for byte.
    EXPECT_EQ(readFile(copy + ".txt"), meta);

    // The calibration copies carry the stamp of the image in the images folder, which is what
    // links them. It is read back from the name because the test cannot know it beforehand.
    const std::string stamp = own[0].substr(0, 10);
    const std::string base = stamp + "_Zyrex4_P1200_70kV_8mA_bin2_xmask10100_ymask001";
    // The second image is saved as STREAM, and both images get a metadata file.
    EXPECT_EQ(names(cal), (std::vector<std::string>{base + "_PAN.tif", base + "_PAN.tif.txt", base + "_STREAM.tif",
                                                    base + "_STREAM.tif.txt"}));
    EXPECT_EQ(readFile(cal + "/" + base + "_PAN.tif.txt"), meta);
}

TEST_F(VhOutput, NamedImageNeverOverwrites)
{
    const std::string cal = file("Cal");
    configImages("[PREPRC]\nSaveCalImagePath = " + cal + "\n");
    ImageInfo r = panRecord();
    r.m_FPGAVersion = 10;
    // 0x21 has bits 0 and 5 set; bit 5 falls outside the mask, so the name shows 10000.
    r.segmentX = 0x21; // only the low five bits count
    const imgt::ImageT2<U16> img(8, 4);
    // The folder does not exist yet. It is not created: the call logs its name and saves nothing.
    vexil::saveNamedImage(img, r, "n");
    EXPECT_TRUE(cap->contains("Cannot find dir: " + cal + "."));
    fs::create_directories(cal);
    const std::string base = cal + "/nZyrex4_P1500_70-8_bin2_xmask10000";
    vexil::saveNamedImage(img, r, "n");
    vexil::saveNamedImage(img, r, "n");
    EXPECT_TRUE(fs::exists(base + ".tif"));
    EXPECT_TRUE(fs::exists(base + "_1.tif"));
    // With the two files just saved, this takes the last free names, _2 to _9. The next save has
    // no name left and must give up instead of replacing one of them.
    for (int k = 2; k <= 9; ++k)
        writeFile(base + "_" + std::to_string(k) + ".tif", "keep");
    vexil::saveNamedImage(img, r, "n");
    EXPECT_TRUE(cap->contains("Cannot save: " + base + ", too many similar named files."));
    EXPECT_EQ(readFile(base + "_9.tif"), "keep");
    EXPECT_EQ(names(cal).size(), 10u);
}

TEST_F(VhOutput, MasksTempImagesAndCleanUp)
{
    EXPECT_EQ(vexil::getMask(5, 3), "101");
    // The lowest bit comes first: 4 has bit 2 set, which is the third of the five digits.
    EXPECT_EQ(vexil::getMask(4, 5), "00100");
    EXPECT_EQ(vexil::getMask(0, 0), "");

    TestDevice d;
    const std::vector<U16> px = ramp(6, 4);
    ASSERT_EQ(d.saveTempImage("Intra", 6, 4, px.data()), VEXIL_OK);
    ASSERT_EQ(d.saveTempImage("Intra", SIZE{6, 4}, px.data()), VEXIL_OK);
    EXPECT_EQ(d.saveTempImage("Intra", 0, 4, px.data()), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_TRUE(cap->contains("Invalid image to save: p: "));
    const std::vector<std::string> saved = names(images());
    // The two saves may get the same stamp and then share a name, so the count is left open and
    // the checks below build on saved.size().
    ASSERT_FALSE(saved.empty());
    EXPECT_TRUE(std::regex_match(saved[0], std::regex(R"(\d{10}_70kV_8mA_Intra\.Tif)"))) << saved[0];

    for (const char* n : {"1_Intra.Tif", "2_Intra.Tif", "3_Intra.Tif", "1_Intra.Tif.txt", "x_Pan.Tif"})
        writeFile(images() + "/" + n, "x");
    // 0 switches the cleanup off; it does not mean that no image is kept.
    d.cleanUpLogImages("Intra", 0, "");
    EXPECT_TRUE(cap->contains("Images folder cleanup disabled."));
    EXPECT_EQ(names(images()).size(), saved.size() + 5);
    d.cleanUpLogImages("Intra", 1, "");
    const std::vector<std::string> left = names(images());
    // "Intra.Tif" has nine characters, and the length is tested first because substr throws when
    // the start, wrapped around below zero, lies past the end. Names ending in .txt are not
    // counted.
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& s) { return s.size() > 9 && s.substr(s.size() - 9) == "Intra.Tif"; }),
              1);
    EXPECT_NE(std::find(left.begin(), left.end(), "x_Pan.Tif"), left.end());
    EXPECT_NE(std::find(left.begin(), left.end(), "1_Intra.Tif.txt"), left.end());
}

TEST_F(VhOutput, BurntInLetterAndL)
{
    const int w = 400, h = 400;
    std::vector<U16> img(w * h, 1000);
    for (int code : {0, 11}) {
        // Codes outside the letters leave the image as it is, with no error.
        CVhDevice::BurnLetter(img.data(), w, h, 0, 1, code);
        EXPECT_EQ(std::count(img.begin(), img.end(), 1000), w * h) << code;
    }
    // L at scale 1: cells of 16 x 16 from (288, 16); cell (1, 1) white, (1, 2) black.
    CVhDevice::BurnLetter(img.data(), w, h, 0, 1, 1);
    // Cell (1, 1) starts one cell in from the corner, at x = 288 + 16 = 304 and y = 16 + 16 = 32,
    // and ends at (319, 47). Both corners are checked to fix its size.
    EXPECT_EQ(img[32 * w + 304], 4095);
    EXPECT_EQ(img[47 * w + 319], 4095);
    EXPECT_EQ(img[32 * w + 320], 0);
    EXPECT_EQ(img[32 * w + 287], 1000);
    // At scale 2: cells of 8 x 8 from (344, 208).
    std::fill(img.begin(), img.end(), 1000);
    CVhDevice::BurnLetter(img.data(), w, h, 0, 2, 1);
    EXPECT_EQ(img[216 * w + 352], 4095);
    EXPECT_EQ(img[223 * w + 359], 4095);
    // Row 224 is the first of the next cell down, 208 + 2 x 8.
    EXPECT_EQ(img[224 * w + 352], 4095) << "the stroke goes on down";
    EXPECT_EQ(img[216 * w + 360], 0);

    // The L mark at scale 1 on 600 x 600: top 88, left 280; white upright from row 104, columns 296..327.
    const int s = 600;
    // 7 is neither the black 0 nor the white 4095, so untouched pixels can be told from the mark's
    // own black.
    std::vector<short> l(s * s, 7);
    CVhDevice::BurnL(l.data(), s, s, 0, 1);
    const auto at = [&](int row, int col) { return l[row * s + col]; };
    EXPECT_EQ(at(88, 300), 0) << "black top";
    // The black margin is 16 pixels wide: 280 + 16 = 296 and 88 + 16 = 104. The columns on both
    // sides of the upright, 295 and 328, are black.
    EXPECT_EQ(at(104, 296), 4095);
    EXPECT_EQ(at(104, 295), 0);
    EXPECT_EQ(at(104, 328), 0);
    EXPECT_EQ(at(400, 300), 4095) << "foot, stroke rows: the upright goes on";
    EXPECT_EQ(at(400, 400), 4095) << "foot, stroke rows: the bar";
    EXPECT_EQ(at(400, 456), 0) << "right of the bar";
    EXPECT_EQ(at(423, 300), 0) << "the foot's last rows are black";
    EXPECT_EQ(at(424, 300), 7) << "below the mark";
    EXPECT_EQ(at(100, 279), 7) << "left of the mark";

    std::vector<short> small(100 * 100, 7);
    CVhDevice::BurnL(small.data(), 100, 100, 0, 1);
    // The mark at this scale spans rows 88 to 423. It is left out as a whole and not clipped, so
    // no pixel changes.
    EXPECT_EQ(std::count(small.begin(), small.end(), 7), 100 * 100) << "a mark that does not fit is skipped";
}

} // namespace
