/*
 * Runs the controller against a fake scanner SDK and checks the files and plates that come out.
 * Tests start the controller with command-line arguments, put an image in the fake and call
 * readScannerSDKImage, or post a message for a dropped file or a choice from a sheet. Processed
 * images, info files and the lists that name finished images to the host go into a storage folder,
 * raw copies into its images subfolder. Some state is global, such as gModel and gImageUID, so the
 * order of setting it and scanning matters.
 */
#include "scanner-app/appController.h"
#include "scanner-app/imageProcess.h"
#include "scanner-app/logFile.h"
#include "scanner-app/model.h"

#include "appFixture.h"
#include "fakeSdk.h"
#include "support/PlatTestEnv.h"

#include "platform/appkit/alert.h"
#include "platform/foundation/notificationCenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace ribbex;
using vexil::test::readFile;
using vexil::test::writeFile;

TEST(ModelNamesTest, FileNames)
{
    std::tm tm{};
    // Fields follow the C convention: years count from 1900 and months from 0, so 2 is March. The
    // -1 lets mktime work out daylight saving, and the name then shows the same local time again.
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 14;
    tm.tm_min = 3;
    tm.tm_sec = 9;
    tm.tm_isdst = -1;
    const std::string name = Model::createImageName("P", 2, std::mktime(&tm));
    EXPECT_EQ(name, "_vh_ribbex_P_2_20240305_140309");
    EXPECT_EQ(Model::createImageNameWithFormat(name, 0), name + ".tif");
    EXPECT_EQ(Model::createImageNameWithFormat(name, 1), name + ".jpg");
    EXPECT_EQ(Model::createImagePath("/s", name, 2), "/s/" + name + ".tif");
    EXPECT_EQ(Model::createImageInfoName("/s", name, 0), "/s/" + name + ".tif.txt");
    EXPECT_EQ(Model::createRawImageTiffPath("/r", name), "/r/_raw_" + name + ".tif");
    EXPECT_EQ(Model::createImagesFileName("/s", "P"), "/s/_VH_RIBBEX_FILES_P.txt");
    EXPECT_EQ(Model::createImagesFileNameStudy("/s", "P", 1), "/s/_VH_RIBBEX_FILES_P_1.txt");

    // The last day of the year keeps its own year.
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    EXPECT_EQ(Model::createImageName("P", 1, std::mktime(&tm)), "_vh_ribbex_P_1_20241231_140309");
}

class OutputTest : public ribbex::test::ControllerTest {
protected:
    void start(std::vector<std::string> args)
    {
        args.insert(args.begin(), "RibbexApp");
        ASSERT_TRUE(ControllerTest::start(args));
    }
    std::string storage() const { return rooted("/Library/Preferences/Varnholt/Ribbex"); }
    std::string raw() const { return rooted("/Library/Preferences/Varnholt/Ribbex/images"); }
    // Names in a folder that start with prefix, sorted.
    std::vector<std::string> names(const std::string& folder, const std::string& prefix) const
    {
        std::vector<std::string> out;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().rfind(prefix, 0) == 0)
                out.push_back(e.path().filename().string());
        // Sorting puts an image before its info file, since x.tif is a prefix of x.tif.txt. The
        // tests rely on index 0 being the image.
        std::sort(out.begin(), out.end());
        return out;
    }
    bool logged(const std::string& text) const { return logHas(text); }
};

TEST_F(OutputTest, ImagesInfoFilesAndTheListFile)
{
    start({"P"});
    ribbex::test::setFakeImage(300, 240);
    const std::vector<uint16_t> scanned = ribbex::test::fakeSdk().image;
    // Labels, part number and plate text have to be set before the scan, because they go into the
    // info files it writes.
    m_ctrl->setLabel("textResolution", "HD");
    m_ctrl->setLabel("textIPSize", "Size 2");
    gModel->setStrPN("SN-77");
    gPlateIDText = "TAG1";
    m_ctrl->readScannerSDKImage();

    const auto images = names(storage(), "_vh_ribbex_P_1_");
    ASSERT_EQ(images.size(), 2u); // the image and its info file
    const std::string image = images[0];
    EXPECT_EQ(images[1], image + ".txt");
    // The time in the name is that of the run, so only the length can be compared with a sample
    // name.
    EXPECT_EQ(image.size(), std::string("_vh_ribbex_P_1_20240305_140309.tif").size());
    // HD is written as RES=1, and each line ends in CR LF. The same text must be in the storage
    // folder and beside the raw copy.
    const std::string info = "SIZE=Size 2\r\nRES=1\r\nRFID=TAG1\r\nPN=SN-77\r\nPATID=P\r\n";
    EXPECT_EQ(readFile(storage() + "/" + image + ".txt"), info);
    EXPECT_EQ(readFile(raw() + "/_raw_" + image + ".txt"), info);
    // The list starts with the folder, followed by the image names. Each entry ends with a
    // semicolon, so a later image is added by appending its name.
    EXPECT_EQ(readFile(storage() + "/_VH_RIBBEX_FILES_P.txt"), storage() + ";" + image + ";");

    // The raw copy holds the pixels as they came.
    int w = 0, h = 0;
    auto rawPixels = ImageProcess::ReadTiffFile16(raw() + "/_raw_" + image, &w, &h);
    ASSERT_TRUE(rawPixels);
    EXPECT_TRUE(std::equal(scanned.begin(), scanned.end(), rawPixels.get()));
    // The processed image is on the 12-bit scale.
    auto out = ImageProcess::ReadTiffFile16(storage() + "/" + image, &w, &h);
    ASSERT_TRUE(out);
    EXPECT_EQ(*std::max_element(out.get(), out.get() + w * h), 4095);

    // The plate and its thumbnail.
    ASSERT_EQ(gModel->nImages.load(), 1);
    const auto plate = gModel->getImageObj(0);
    EXPECT_EQ(plate->strRES, "HD");
    EXPECT_EQ(plate->plateID, "TAG1");
    ASSERT_TRUE(plate->image);
    EXPECT_EQ(plate->image->width, 300);

    // The second image adds only its name; SD gives RES=0.
    m_ctrl->setLabel("textResolution", "SD");
    ribbex::test::setFakeImage(300, 240);
    m_ctrl->readScannerSDKImage();
    const auto second = names(storage(), "_vh_ribbex_P_2_");
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(readFile(storage() + "/_VH_RIBBEX_FILES_P.txt"), storage() + ";" + image + ";" + second[0] + ";");
    EXPECT_NE(readFile(storage() + "/" + second[1]).find("RES=0\r\n"), std::string::npos);
    EXPECT_EQ(gModel->nCountScanned.load(), 2);
}

TEST_F(OutputTest, StudyModeWritesAListAndFlagPerImage)
{
    start({"P", "-Study"});
    for (int i = 0; i < 2; ++i) {
        ribbex::test::setFakeImage(120, 150);
        m_ctrl->readScannerSDKImage();
    }
    for (int n = 1; n <= 2; ++n) {
        // Each image has a list of its own, numbered like the image, and an empty flag file beside
        // it. The shared list is not written at all in this mode.
        const std::string list = storage() + "/_VH_RIBBEX_FILES_P_" + std::to_string(n) + ".txt";
        const auto image = names(storage(), "_vh_ribbex_P_" + std::to_string(n) + "_");
        ASSERT_EQ(image.size(), 2u);
        EXPECT_EQ(readFile(list), storage() + ";" + image[0] + ";");
        ASSERT_TRUE(fs::exists(list + ".flag"));
        EXPECT_EQ(fs::file_size(list + ".flag"), 0u);
    }
    EXPECT_FALSE(fs::exists(storage() + "/_VH_RIBBEX_FILES_P.txt"));
}

TEST_F(OutputTest, JpegQualityChoosesTheFormat)
{
    // Quality 1 is enough to choose JPEG; 0 and a negative value both keep TIFF.
    struct Case {
        const char* quality;
        const char* extension;
    } cases[] = {{"1", ".jpg"}, {"0", ".tif"}, {"-5", ".tif"}};
    for (const Case& c : cases) {
        resetControllerState();
        fs::remove_all(storage() + "/x");
        // A patient name made from the quality keeps the rounds' files apart: with Q1, Q0 and Q-5
        // each search finds one image and its info file.
        start({"Q" + std::string(c.quality), "-Jpeg", c.quality});
        ribbex::test::setFakeImage(64, 64); // the window region is empty: processing goes on
        m_ctrl->readScannerSDKImage();
        const auto files = names(storage(), "_vh_ribbex_Q" + std::string(c.quality) + "_1_");
        ASSERT_EQ(files.size(), 2u) << c.quality;
        EXPECT_NE(files[0].find(c.extension), std::string::npos) << files[0];
        EXPECT_EQ(files[1], files[0] + ".txt");
        m_ctrl.reset();
    }
}

TEST_F(OutputTest, FailedImageWriteWritesNothingElse)
{
    start({"P"});
    // Start has created this folder, so it can be removed only now; without it the raw copy cannot
    // be saved.
    fs::remove_all(raw());
    // A folder where the image should be: the write fails.
    ribbex::test::setFakeImage(80, 80);
    fs::permissions(storage(), fs::perms::owner_read | fs::perms::owner_exec);
    const bool canWrite = ::access(storage().c_str(), W_OK) == 0; // root ignores the mode
    fs::permissions(storage(), fs::perms::owner_all);
    if (canWrite) {
        // Make the image path itself unusable instead.
        fs::rename(storage(), storage() + ".moved");
        fs::create_directories(fs::path(storage()).parent_path());
        writeFile(storage(), "not a folder");
    }
    m_ctrl->readScannerSDKImage();
    EXPECT_TRUE(logged("ERROR on calcAndSave: Could not save image file: "));
    EXPECT_TRUE(logged("Failed to save raw image file : "));
    EXPECT_FALSE(logged("calcAndSaVE: Image saved OK"));
    EXPECT_FALSE(fs::exists(storage() + ".moved/_VH_RIBBEX_FILES_P.txt"));
}

TEST_F(OutputTest, StartCreatesTheFoldersItWritesInto)
{
    fs::remove_all(storage());
    fs::create_directories(storage() + "/config");
    start({"P", "-Study"});
    EXPECT_TRUE(fs::is_directory(storage()));
    EXPECT_TRUE(fs::is_directory(raw()));
    ribbex::test::setFakeImage(80, 80);
    m_ctrl->readScannerSDKImage();
    // The two files are the raw image and its info file. The double underscore comes from _raw_
    // being put before a name that itself begins with an underscore.
    EXPECT_EQ(names(raw(), "_raw__vh_ribbex_P_1_").size(), 2u);
    EXPECT_TRUE(fs::exists(storage() + "/_VH_RIBBEX_FILES_P_1.txt.flag"));
}

TEST_F(OutputTest, ImageWithoutItsRawFilesIsNotAnnounced)
{
    // The rule has to hold for the shared list as well as for the list and flag per image, so both
    // modes run.
    for (const bool study : {false, true}) {
        SCOPED_TRACE(study);
        start(study ? std::vector<std::string>{"P", "-Study"} : std::vector<std::string>{"P"});
        fs::remove_all(raw()); // gone after the start: raw copy and raw info file fail
        ribbex::test::setFakeImage(80, 80);
        m_ctrl->readScannerSDKImage();
        EXPECT_TRUE(logged("Failed to save raw image file : "));
        EXPECT_TRUE(logged("ERROR on calcAndSave: FAILED to open info file  " + raw() + "/_raw__vh_ribbex_P_1_"));
        EXPECT_TRUE(logged("ERROR on calcAndSave: image files incomplete, not announced: "));
        // The image stays; no empty info file beside it, and nothing names it to the host.
        const auto files = names(storage(), "_vh_ribbex_P_1_");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].substr(files[0].size() - 4), ".tif");
        EXPECT_TRUE(names(storage(), "_VH_RIBBEX_FILES_").empty());
        m_ctrl.reset();
        // The next round expects one image in the folder again, so the kept one has to go.
        fs::remove(storage() + "/" + files[0]);
        fs::create_directories(raw());
    }
}

TEST_F(OutputTest, NtoNImageGoesToItsAnnouncedPlate)
{
    start({"P"});
    gModel->nConnectionType = 2;
    gModel->setStrSIZE("Size 0");
    gModel->setStrRES("HD");
    // The plate exists before its image here: it is registered under 99 with its tag, and drawRFID
    // is true until the image arrives.
    auto announced = m_ctrl->createAndAddImageObject("TAG9", 99, true);
    EXPECT_TRUE(announced->drawRFID);
    EXPECT_TRUE(m_ctrl->existImageObjectByUID(99));
    EXPECT_TRUE(announced->alreadyRegistred);
    EXPECT_FALSE(m_ctrl->existImageObjectByUID(5));

    // The scan finds its plate through this id. Plate 99 is filled in place, so the plate count
    // stays at 1 and drawRFID is cleared.
    gImageUID = 99;
    ribbex::test::setFakeImage(90, 110);
    m_ctrl->readScannerSDKImage();
    EXPECT_EQ(gModel->nImages.load(), 1);
    EXPECT_FALSE(announced->drawRFID);
    EXPECT_EQ(announced->imageWidth, 90);
    EXPECT_EQ(announced->strSIZE, "Size 0");
    ASSERT_TRUE(announced->image);

    // An image no plate announced gets a plate of its own.
    gImageUID = 7;
    gPlateIDText = "TAG7";
    m_ctrl->readScannerSDKImage();
    EXPECT_TRUE(logged("ERROR?: Could not find any image object"));
    ASSERT_EQ(gModel->nImages.load(), 2);
    EXPECT_EQ(gModel->getImageObj(1)->uid, 7u);
    EXPECT_EQ(names(storage(), "_vh_ribbex_P_2_").size(), 2u);
}

TEST_F(OutputTest, SeventhPlateIsOnPageTwo)
{
    start({"P"});
    for (int i = 0; i < 7; ++i)
        m_ctrl->createAndAddImageObject("T" + std::to_string(i), 0, false);
    // Six plates fit on a page: number 7 gives page (7 - 1) / 6 + 1 = 2 and place (7 - 1) % 6 + 1
    // = 1. getImageObj counts from 0, so index 6 is the seventh plate.
    const auto p = gModel->getImageObj(6);
    EXPECT_EQ(p->imageNumber, 7);
    EXPECT_EQ(p->pageNumber, 2);
    EXPECT_EQ(p->indexOnPage, 1);
    EXPECT_EQ(gModel->getImageObj(5)->indexOnPage, 6);
}

class DroppedFileTest : public OutputTest {
protected:
    // A processed-looking 16-bit image of the patient with its info file.
    std::string makeDropped(const std::string& name, const std::string& info)
    {
        fs::create_directories(file("drop"));
        const std::string path = file("drop/" + name);
        std::vector<uint16_t> px(200 * 150);
        for (size_t i = 0; i < px.size(); ++i)
            px[i] = static_cast<uint16_t>(i % 4000);
        EXPECT_EQ(ImageProcess::WriteTiff16(px.data(), path, 200, 150), 0);
        // Empty text leaves the info file out, which gives the missing-info case.
        if (!info.empty())
            writeFile(path + ".txt", info);
        return path;
    }
    // Callers look at the results right after this returns, so the message has to be handled
    // within the post call. The controller must be started first, so that it is there to receive
    // the message.
    void drop(const std::string& path)
    {
        plat::NotificationCenter::defaultCenter().post("scrImg-msg", {{"imagePath", path}});
    }
};

TEST_F(DroppedFileTest, ReprocessesTheFileWithItsInfo)
{
    // The patient name holds an underscore itself, so the file name has to be read as patient P_1
    // and image 3, not as patient P and image 1.
    start({"P_1"});
    const std::string path =
        makeDropped("_vh_ribbex_P_1_3_20240305_140309.tif", "SIZE=Size 3\r\nRES=1\r\nRFID=TAGX\r\nPN=\r\nPATID=P_1\r\n");
    plat::AlertScript alerts;
    drop(path);
    EXPECT_TRUE(alerts.shown().empty()); // the patient field matches
    EXPECT_FALSE(gReprocess);
    ASSERT_EQ(gModel->nImages.load(), 1);
    const auto plate = gModel->getImageObj(0);
    EXPECT_EQ(plate->plateID, "TAGX");
    EXPECT_EQ(plate->strSIZE, "Size 3");
    EXPECT_EQ(plate->strRES, "HD");
    // The output gets a new number from this session: the source was image 3, the result is image
    // 1.
    EXPECT_EQ(names(storage(), "_vh_ribbex_P_1_1_").size(), 2u);
    // No new raw copy, only the raw info file.
    const auto rawFiles = names(raw(), "_raw_");
    ASSERT_EQ(rawFiles.size(), 1u);
    EXPECT_EQ(rawFiles[0].substr(rawFiles[0].size() - 8), ".tif.txt");
}

TEST_F(DroppedFileTest, BadFilesAndMissingInfo)
{
    start({"P"});
    writeFile(file("junk.tif"), "no tiff");
    // No patient field in the name: the user confirms.
    plat::AlertScript alerts;
    // Answer 1 accepts the file, so the read itself is what fails here, and neither a plate nor an
    // output file may come from it.
    alerts.expect("Use this image?").answer(1);
    drop(file("junk.tif"));
    EXPECT_TRUE(logged("ERROR: image width or height < 1 : " + file("junk.tif")));
    EXPECT_EQ(gModel->nImages.load(), 0);
    EXPECT_FALSE(gReprocess);
    EXPECT_TRUE(names(storage(), "_vh_ribbex_").empty());

    const std::string path = makeDropped("_vh_ribbex_P_1_20240305_140309.tif", "");
    drop(path);
    // Still the one question from junk.tif: the second name carries patient P, so none is added.
    EXPECT_EQ(alerts.shown().size(), 1u);
    EXPECT_TRUE(logged("FAILED to open info file  " + path + ".txt"));
    ASSERT_EQ(gModel->nImages.load(), 1);
    EXPECT_EQ(gModel->getImageObj(0)->plateID, "Re-processed image");
}

TEST_F(DroppedFileTest, AnotherPatientsFileAsksFirst)
{
    start({"P"});
    const std::string path = makeDropped("_vh_ribbex_Q_1_20240305_140309.tif", "SIZE=a\r\nRES=0\r\nRFID=b\r\n");
    {
        // The inner block ends this script before the second one below takes over with the other
        // answer.
        plat::AlertScript alerts;
        alerts.expect("Use this image?").answer(0); // Cancel
        drop(path);
        ASSERT_EQ(alerts.shown().size(), 1u);
        EXPECT_EQ(alerts.shown()[0].informative, "The selected image does not belong to the current patient.");
        EXPECT_EQ(gModel->nImages.load(), 0);
    }
    EXPECT_TRUE(logged("WARNING Selected image does not belong to current patient!"));
    plat::AlertScript alerts;
    alerts.expect("Use this image?").answer(1);
    drop(path);
    EXPECT_EQ(gModel->nImages.load(), 1);
}

TEST_F(DroppedFileTest, SheetChoiceRequestsTheImage)
{
    start({"P"});
    auto& center = plat::NotificationCenter::defaultCenter();
    // The index comes as text and reaches the SDK as the number 4. The size and resolution go into
    // the labels although no image has arrived yet.
    center.post("scrImg-msg", {{"imageIndex", std::string("4")}, {"imageSize", std::string("Size 1")},
                               {"imageReso", std::string("HD")}, {"imagePatID", std::string("P")}});
    EXPECT_EQ(ribbex::test::fakeSdk().requested, (std::vector<int>{4}));
    EXPECT_EQ(m_ctrl->labelText("textIPSize"), "Size 1");
    EXPECT_EQ(m_ctrl->labelText("textResolution"), "HD");

    plat::AlertScript alerts;
    alerts.expect("Use this image?").answer(0);
    // The first message is for another patient and is cancelled; the second has the right patient
    // but a negative index. Neither may reach the scanner, so the list keeps its single entry.
    center.post("scrImg-msg", {{"imageIndex", std::string("5")}, {"imagePatID", std::string("Q")}});
    center.post("scrImg-msg", {{"imageIndex", std::string("-1")}, {"imagePatID", std::string("P")}});
    EXPECT_EQ(ribbex::test::fakeSdk().requested, (std::vector<int>{4}));

    // A request the SDK could not send brings no image: the labels show the scanner's values again,
    // so that the next scan does not take the chosen image's into its info files.
    ribbex::test::fakeSdk().requestFails = true;
    center.post("scrImg-msg", {{"imageIndex", std::string("6")}, {"imageSize", std::string("Size 2")},
                               {"imageReso", std::string("SD")}, {"imagePatID", std::string("P")}});
    // The fake notes the request even though it fails, so 6 is listed. The labels return to Size 1
    // and HD, the values they had before this message.
    EXPECT_EQ(ribbex::test::fakeSdk().requested, (std::vector<int>{4, 6}));
    EXPECT_TRUE(logged("ERROR: Could not request image 6 from the scanner"));
    EXPECT_EQ(m_ctrl->labelText("textIPSize"), "Size 1");
    EXPECT_EQ(m_ctrl->labelText("textResolution"), "HD");
}

} // namespace
