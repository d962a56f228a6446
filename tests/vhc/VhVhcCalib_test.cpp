// The control-box device's calibration data: the dark file's age, the metadata, gain and dark files,
// loading them for a sensor, the dark generation with its vexil.ini setting, and the download of the
// sensor's flash data.
#include "vhc/VhVhc.h"

#include "core/vexiliniClass.h"
#include "support/PipeWait.h"
#include "support/OrdinaryUser.h"
#include "vhc/VhVhcInternal.h"
#include "vhc/VhcCommEth.h"
#include "vhc/VhcStreamEth.h"
#include "vhc/VhcStreamEthTestSeam.h"
#include "vhcCalibFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace vexil::vhc {
namespace {

using sim::ControlBoxSim;
using test::CalVhc;
using test::TestVhc;
using test::Words;

// Builds the time in UTC, so the result does not depend on the machine's time zone. With the same
// default hour in each call, two dates lie a whole number of days apart. The tm fields count years
// from 1900 and months from 0, so March 2024 is stored as 124 and 2.
std::time_t utc(int y, int mon, int d, int h = 12)
{
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    return timegm(&t);
}

// Sets the access and modification times alike. A failed ASSERT here leaves just this helper, and
// the calling test goes on.
void setMtime(const std::string& path, std::time_t t)
{
    const timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

class VhcCalib : public test::VhcCalibTest {};

TEST_F(VhcCalib, DarkFileWearsOutByThirtyDayMonths)
{
    const std::string dark = calDir() + "1.dark";
    // The content does not matter to this test; the age is taken from the file's date.
    writeBytes(dark, "xx");
    // The default limit is 60 days and is itself still allowed: from 1 January to 1 March 2024 is
    // 60 days and passes, one day more does not. Zero switches the check off, and a negative
    // setting falls back to 60. The hdS12 flag selects DarkWearOutHD_S12, so the DarkWearOut = 1
    // row has no effect on such a sensor.
    struct Case {
        const char* ini;
        bool hdS12;
        std::time_t file;
        std::time_t now;
        bool tooOld;
        const char* log;
    } const cases[] = {
        {"DarkWearOut = 0\n", false, utc(2015, 1, 1), utc(2024, 3, 1), false, "Dark wear out time disabled."},
        {"", false, utc(2024, 1, 31), utc(2024, 3, 1), false, "The dark file was 30 days old"},
        {"", false, utc(2024, 1, 1), utc(2024, 3, 1), false, "The dark file was 60 days old"},
        {"", false, utc(2024, 1, 1), utc(2024, 3, 2), true, "The dark file was 61 days old"},
        {"DarkWearOut = -5\n", false, utc(2024, 1, 1), utc(2024, 3, 1), false,
         "The number days when dark file wears out has been set negative: -5"},
        {"DarkWearOut = -5\n", false, utc(2024, 1, 1), utc(2024, 3, 2), true,
         "Using 60 days to wear out the dark file"},
        // An HD sensor that is not of the S0 kind has its own limit, none by default.
        {"DarkWearOut = 1\n", true, utc(2020, 1, 1), utc(2024, 3, 2), false, "Dark wear out time disabled."},
        {"DarkWearOutHD_S12 = 2\n", true, utc(2024, 3, 1), utc(2024, 3, 4), true, "The dark file wears out in 2 days"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        setup(c.ini);
        setMtime(dark, c.file);
        // This form takes the current time as an argument, which allows fixed dates; the
        // two-argument form further down is tried with a file dated now.
        EXPECT_EQ(detail::darkFileIs2Old(dark.c_str(), c.hdS12, c.now), c.tooOld);
        EXPECT_TRUE(cap->contains(c.log));
        // An old file stays until a new dark replaces it.
        EXPECT_TRUE(std::filesystem::exists(dark));
    }
    setup("");
    // A file whose date cannot be read counts as too old, so that a missing dark leads to a new
    // one.
    EXPECT_TRUE(darkFileIs2Old((calDir() + "none.dark").c_str(), false));
    EXPECT_TRUE(cap->contains("Cannot read the file date"));
    setMtime(dark, std::time(nullptr));
    EXPECT_FALSE(darkFileIs2Old(dark.c_str(), false));
}

TEST_F(VhcCalib, FileNamesComeFromTheTemplatesWithoutFormatting)
{
    TestVhc d;
    d.mSensorSerial = 4711;
    // The serial replaces the last %d, and the %s and %d in the folder name stay as text. Passing
    // the template to printf would make it read arguments that were not given.
    d.mCalFileTemplate = "/cal%s%d/%d.cal"; // a folder with format characters in its name
    d.mMetaFileTemplate = "/cal/%dmeta.cal";
    // With the serial this path has 271 characters; the name comes out empty instead of cut short,
    // since a shortened path could point at some other file.
    d.mDarkFileTemplate = "/" + std::string(260, 'x') + "/%d.dark";
    d.makeCalibFileNames();
    EXPECT_STREQ(d.mCalFile, "/cal%s%d/4711.cal");
    EXPECT_STREQ(d.mMetaFile, "/cal/4711meta.cal");
    EXPECT_STREQ(d.mDarkFile, "");
}

TEST_F(VhcCalib, MetadataFileFillsTheCalibrationFields)
{
    TestVhc d;
    prepare(d, 40, 30);
    // gainMean is rounded, 399.5 to 400. The borders are inclusive pixel positions: 2 to 37 is a
    // width of 36 and 3 to 26 a height of 24. The list 5,7-9 is read as the numbers 5, 7 and 9;
    // row 8 is not among them.
    writeBytes(d.mMetaFile, metaText(40, 30,
                                     "gainMean=399.5\nrowsToRemove=5,7-9\ncolsToRemove=1\nborders_left=2\n"
                                     "borders_top=3\nborders_right=37\nborders_bottom=26\nDweStrCor=1\n"));
    // Starts false so that the check after the load shows the file turning it on.
    d.mReduceBorders = false;
    EXPECT_TRUE(d.readCalibMetaData());
    EXPECT_EQ(d.mGainAvg, 400);
    EXPECT_EQ(d.mLines.rows, (std::vector<int>{5, 7, 9}));
    EXPECT_EQ(d.mLines.cols, (std::vector<int>{1}));
    EXPECT_EQ(d.mBorders, imgt::Rect(2, 3, 36, 24));
    EXPECT_TRUE(d.mReduceBorders);
    EXPECT_TRUE(cap->contains("raw_width = 40, raw_height = 30, borders: "));

    // A raw size that is not the sensor's fails the load; the values read stay.
    writeBytes(d.mMetaFile, metaText(41, 30));
    EXPECT_FALSE(d.readCalibMetaData());
    // After a failed load the fields may already hold the new file's numbers, so the return value
    // has to be checked before they are used.
    EXPECT_EQ(d.mRawWidth, 41);
    EXPECT_TRUE(cap->contains("ERROR: calibration file width and height do not match with sensors width and height!"));

    // Borders that make no area fail it too; the rectangle in use stays.
    const imgt::Rect inUse = d.mBorders;
    // Top 20 and bottom 10 give a height of -9. Left and right are not in the file and default to
    // the full width, 0 to 39.
    writeBytes(d.mMetaFile, metaText(40, 30, "borders_top=20\nborders_bottom=10\n"));
    EXPECT_FALSE(d.readCalibMetaData());
    EXPECT_EQ(d.mBorders, inUse);
    EXPECT_TRUE(cap->contains("ERROR: calibration file borders left 0, top 20, right 39, bottom 10 make no area!"));

    std::filesystem::remove(d.mMetaFile);
    EXPECT_FALSE(d.readCalibMetaData());
    EXPECT_TRUE(cap->contains(std::string("Failed to load dallow metadatafile: ") + d.mMetaFile + "."));
}

TEST_F(VhcCalib, GainAndDarkFilesOfTheRawSize)
{
    TestVhc d;
    prepare(d, 4, 2);
    d.mRawWidth = 4;
    d.mRawHeight = 2;
    // The low twelve bits of each word are the gain and the top bit marks a bad pixel. 0x8FFF
    // gives gain 4095 and a bad pixel; 0x7ABC gives 0xABC and a good one, as the bits between are
    // ignored; 0x8000 is a bad pixel with gain 0.
    writeBytes(d.mCalFile, le({0x8FFF, 0x7ABC, 400, 0, 1, 2, 3, 0x8000}));
    ASSERT_TRUE(d.readGainMapAndBadPixelMap());
    EXPECT_EQ(std::vector<unsigned short>(d.mGainCor.get(), d.mGainCor.get() + 8),
              (std::vector<unsigned short>{4095, 0xABC, 400, 0, 1, 2, 3, 0}));
    EXPECT_EQ(std::vector<unsigned char>(d.mBadPixelMap.get(), d.mBadPixelMap.get() + 8),
              (std::vector<unsigned char>{1, 0, 0, 0, 0, 0, 0, 1}));

    // A short gain file fails and leaves the maps in use.
    writeBytes(d.mCalFile, le({1, 2, 3, 4, 5, 6, 7}));
    EXPECT_FALSE(d.readGainMapAndBadPixelMap());
    EXPECT_TRUE(cap->contains("ERROR: Can't read the calibration file \"" + std::string(d.mCalFile) + "\" (mGainCor)"));
    EXPECT_EQ(d.mGainCor[0], 4095);

    // A named pipe in the gain file's place is refused at once, not read when a writer comes.
    std::filesystem::remove(d.mCalFile);
    ASSERT_EQ(::mkfifo(d.mCalFile, 0600), 0);
    // A plain blocking open of a named pipe for reading waits for a writer. The load therefore
    // runs on its own thread, where such a wait does not hold the test itself.
    auto read = std::async(std::launch::async, [&] { return d.readGainMapAndBadPixelMap(); });
    vexil::test::awaitWithoutAPipeWriter(read, d.mCalFile, "the loader waits for the pipe's writer");
    EXPECT_FALSE(read.get());
    EXPECT_TRUE(cap->contains("ERROR: Can't open the calibration file \"" + std::string(d.mCalFile) + "\""));
    EXPECT_EQ(d.mGainCor[0], 4095);
    // The pipe has to go before the fixture's files are used further.
    std::filesystem::remove(d.mCalFile);

    // The eight values add up to 800, so the mean is 100.
    writeBytes(d.mDarkFile, le({100, 102, 98, 100, 100, 100, 101, 99}));
    ASSERT_TRUE(d.readDarkFrame());
    EXPECT_DOUBLE_EQ(d.mDarkMean, 100.0);
    EXPECT_EQ(d.m_pRawImage[1], 102);
    writeBytes(d.mDarkFile, le({5000, 5000, 5000, 5000, 5000, 5000, 5000, 5000}));
    ASSERT_TRUE(d.readDarkFrame());
    // A frame of nothing but 5000 still loads, yet its mean is reported as 0 and not 5000. Success
    // alone does not say that the mean can be used.
    EXPECT_DOUBLE_EQ(d.mDarkMean, 0.0);
    // Three words instead of eight: a short dark file fails like a short gain file.
    writeBytes(d.mDarkFile, le({1, 2, 3}));
    EXPECT_FALSE(d.readDarkFrame());
    EXPECT_TRUE(cap->contains("ERROR: Can't read the calibration file \"" + std::string(d.mDarkFile) + "\" (dark)"));
}

TEST_F(VhcCalib, WordReadersTakeLowByteFirst)
{
    // The length is given explicitly: two bytes for the word, four for the long and one left over.
    // The stream reads this string's memory, so the string must outlive it.
    std::string bytes("\x34\x12\x78\x56\x34\x12\x09", 7);
    std::FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned short w = 0;
    EXPECT_EQ(CVhVhc::readushort(f, &w), 1);
    EXPECT_EQ(w, 0x1234);
    unsigned long l = 0;
    // Takes four bytes from the file whatever the size of unsigned long, which is eight bytes on
    // 64-bit Linux.
    EXPECT_EQ(CVhVhc::readulong(f, &l), 1);
    EXPECT_EQ(l, 0x12345678ul);
    // The readers return 1 for a complete value and 0 when the file ends inside it.
    EXPECT_EQ(CVhVhc::readushort(f, &w), 0); // one byte left
    std::fclose(f);
}

TEST_F(VhcCalib, LoadsTheFilesOfASensorAndAsksTheBoxForItsParameters)
{
    startBox();
    // Serial 1234, 40 x 30 pixels, gain 400 and dark level 100, the numbers checked after the
    // load.
    writeCalibration(1234, 40, 30, 400, 100);
    CalVhc d;
    prepare(d, 40, 30);
    // Cleared so that the 40 expected below can come only from the load.
    d.modeRef(0).nCalWidth = 0;
    ASSERT_TRUE(d.loadCalibration());
    EXPECT_EQ(d.mCalibratedSerial, 1234);
    EXPECT_EQ(d.mode(0).nCalWidth, 40);
    EXPECT_EQ(d.mode(0).nCalHeight, 30);
    EXPECT_DOUBLE_EQ(d.mDarkMean, 100.0);
    EXPECT_EQ(box->count("GET_PAR"), 1);
    // The dark file is new, so no frames are grabbed to replace it.
    EXPECT_EQ(d.grabs, 0u);
    EXPECT_EQ(d.mLoadCalibrationCount, 1);
}

TEST_F(VhcCalib, DisabledDiskFilesAreIgnoredOnlyOnTheFirstLoad)
{
    startBox();
    setup("DisableCalFileFromDisk = 1\n");
    writeCalibration(1234, 40, 30, 400, 100);
    CalVhc d;
    prepare(d, 40, 30);
    d.mFlashCalNumber = 1; // nothing to fetch from the sensor
    // With the disk disabled and nothing to fetch from the sensor, the first load finds no
    // calibration and sets no serial. The second load takes the same files from the disk, so the
    // setting does not lock them out for good.
    EXPECT_FALSE(d.loadCalibration());
    EXPECT_TRUE(cap->contains("DISABLED calibration file loading from disk."));
    EXPECT_TRUE(cap->contains("Starting calibration, did not find the calibration file: \"" + std::string(d.mCalFile) +
                              "\""));
    EXPECT_EQ(d.mCalibratedSerial, 0);
    EXPECT_TRUE(d.loadCalibration());
    EXPECT_EQ(d.mCalibratedSerial, 1234);
    // Neither load went on to interrupt the imaging for a new dark.
    EXPECT_EQ(box->count("BRK_IMG"), 0);
}

// Four dark frames whose mean is known: 100, 101, 102, 105 -> 102.
std::vector<Words> darkFrames(std::size_t n)
{
    return {Words(n, 100), Words(n, 101), Words(n, 102), Words(n, 105)};
}

TEST_F(VhcCalib, GeneratedDarkIsTheMeanOfFourGrabsAndSetsTheExposureTime)
{
    startBox();
    // The old value, a comment and a second section are there to show that the write changes one
    // key and keeps the rest of the file.
    setup("ExposureTime = 7 ; kept comment\n", "[OTHER]\nKey = 1\n");
    CalVhc d;
    prepare(d, 8, 4);
    d.frames = darkFrames(32);
    // The sum for this pixel is 100 + 101 + 102 + 65535 = 65838, and a quarter of it is 16459
    // after truncation. A 16-bit sum would wrap to 302 and give 75.
    d.frames[3][5] = 0xFFFF; // 12 bits and more do not wrap the sums
    // The exposure time written to vexil.ini depends on this version: "90" gives 400, and "5A"
    // gives 0 further down.
    d.mCameraVersion.setFpgaVer("90");
    ASSERT_TRUE(d.generateDark(-1));
    EXPECT_EQ(d.grabs, 4u);
    // The four grabs use the same grab type and are flagged as dark.
    EXPECT_EQ(d.grabTypes, std::vector<int>(4, session::GT_ARG1));
    EXPECT_EQ(d.darkFlags, std::vector<bool>(4, true));
    Words want(32, 102);
    want[5] = static_cast<std::uint16_t>((100 + 101 + 102 + 0xFFFF) / 4);
    EXPECT_EQ(readBytes(d.mDarkFile), le(want));
    EXPECT_EQ(box->count("BRK_IMG"), 1);
    EXPECT_TRUE(cap->contains("vexil.ini: [DALLOW] ExposureTime set to 400."));
    EXPECT_TRUE(cap->contains("VHC Generate Dark Frame END"));
    // Read back from the disk, as the log line alone does not prove that the file was written.
    const std::string ini = readBytes(VexilIni::getPathVexilIni());
    EXPECT_NE(ini.find("ExposureTime=400"), std::string::npos) << ini;
    EXPECT_NE(ini.find("kept comment"), std::string::npos) << ini;
    EXPECT_NE(ini.find("[OTHER]"), std::string::npos) << ini;

    d.mCameraVersion.setFpgaVer("5A");
    ASSERT_TRUE(d.generateDark(1234));
    EXPECT_TRUE(cap->contains("vexil.ini: [DALLOW] ExposureTime set to 0."));
}

TEST_F(VhcCalib, DarkGenerationStopsOnASensorChangeACancelOrAFailedGrab)
{
    startBox();
    // The hook gets the number of the grab and changes the device's state during the series. A
    // sensor change or a cancel deletes the gain and metadata files, so that a half-finished
    // calibration is not taken for a complete one, while a failed grab leaves them. The dark file
    // is kept in all three cases.
    struct Case {
        const char* name;
        std::function<void(CalVhc&, std::size_t)> onGrab;
        short grabResult;
        bool filesDeleted;
        const char* log;
    } const cases[] = {
        {"sensor changed", [](CalVhc& d, std::size_t k) { if (k == 1) d.mSensorSerial = 999; }, VEXIL_OK, true,
         "VHC: Sensor changed during load calibration. 1234 != 999 ?"},
        {"host cancelled", [](CalVhc& d, std::size_t k) { if (k == 2) d.mCancelRequested = 1; }, VEXIL_OK, true,
         "VHC: Imaging canceled during the calibration download."},
        {"no grab", nullptr, VEXIL_DEV_NOT_PRESENT, false, "VHC: dark frame grab failed: 2."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeCalibration(1234, 8, 4, 400, 77);
        CalVhc d;
        prepare(d, 8, 4);
        d.frames = darkFrames(32);
        d.grabResult = c.grabResult;
        // Calling an empty std::function throws, so the hook is set just for the cases that have
        // one.
        if (c.onGrab)
            d.onGrab = [&](std::size_t k) { c.onGrab(d, k); };
        // Set to 0 first, so that the 1 expected at the end shows that the failure path restores
        // it.
        d.mPollThreadAlive = 0;
        EXPECT_FALSE(d.generateDark(-1));
        EXPECT_TRUE(cap->contains(c.log));
        EXPECT_EQ(std::filesystem::exists(d.mCalFile), !c.filesDeleted);
        EXPECT_EQ(std::filesystem::exists(d.mMetaFile), !c.filesDeleted);
        // The files were written with dark level 77, so finding 77 means that the new dark is not
        // written before all its frames are in.
        EXPECT_EQ(readBytes(d.mDarkFile), le(Words(32, 77))); // the old dark stays
        EXPECT_EQ(d.m_bCalibrationOn, 1);
        EXPECT_EQ(d.mPollThreadAlive, 1);
    }
}

TEST_F(VhcCalib, DarkGenerationLeavesAnUnwritableVexilIniAlone)
{
    startBox();
    CalVhc d;
    prepare(d, 8, 4);
    d.frames = darkFrames(32);
    const std::string ini = VexilIni::getPathVexilIni();
    // Compared at the end with the file's content after the refused write.
    const std::string before = readBytes(ini);

    // A configuration that cannot be read is not replaced by one key.
    std::filesystem::rename(ini, ini + ".away");
    EXPECT_FALSE(d.generateDark(-1));
    EXPECT_TRUE(cap->contains("Vexil.ini write err, exception: "));
    EXPECT_FALSE(std::filesystem::exists(ini));
    // The setting is written before the first frame is taken, so a failed write ends the
    // generation without a grab.
    EXPECT_EQ(d.grabs, 0u);
    std::filesystem::rename(ini + ".away", ini);

    ::chmod(ini.c_str(), 0444);
    std::string why;
    // Root may write a file despite mode 0444, so the attempt has to run as another user. The
    // callback returns 1 if a dark was generated, which makes 0 the expected result; -1 means that
    // the switch of user was not possible, and the test is skipped.
    const int rc = test::runAsOrdinaryUser(
        [&] {
            // Uses a device of its own instead of d, because the callback needs no more than the
            // frame size to get as far as the write.
            CalVhc child;
            child.setSize(8, 4);
            return child.generateDark(-1) ? 1 : 0;
        },
        dir(), why);
    if (rc == -1)
        GTEST_SKIP() << why;
    EXPECT_EQ(rc, 0) << why;
    EXPECT_EQ(readBytes(ini), before);
}

TEST_F(VhcCalib, AnAgedDarkIsReplacedAndKeptWhenTheNewOneFails)
{
    startBox();
    setup("DarkWearOut = 1\n");
    CalVhc d;
    prepare(d, 8, 4);
    // The raw size normally comes from the metadata file, which this test does not load.
    d.mRawWidth = 8;
    d.mRawHeight = 4;
    d.frames = darkFrames(32);
    writeBytes(d.mDarkFile, le(Words(32, 50)));
    // Ten days old against a limit of one day. The date is set after the write, since writing the
    // file makes it new again.
    setMtime(d.mDarkFile, std::time(nullptr) - 10 * 86400);
    // The new dark is generated, the sensor set up again and found ready.
    ASSERT_TRUE(d.readDarkFrame());
    // The level changes from 50 to 102, the mean of the four frames, both in the file and in the
    // mean in use.
    EXPECT_EQ(readBytes(d.mDarkFile), le(Words(32, 102)));
    EXPECT_DOUBLE_EQ(d.mDarkMean, 102.0);
    EXPECT_EQ(box->count("SET_RDY"), 1);
    EXPECT_TRUE(cap->contains("VHC readDarkFrame - getStatus - SENSOR_CHANGED (OK to continue)"));
    EXPECT_EQ(d.mCalibrationRunning, 0);

    // No box to break the imaging: the old file stays and is not used.
    writeBytes(d.mDarkFile, le(Words(32, 50)));
    setMtime(d.mDarkFile, std::time(nullptr) - 10 * 86400);
    // The box now answers the request to stop imaging with an error, so the generation fails at
    // its first step.
    box->setReply("BRK_IMG", ControlBoxSim::Reply::raw("BRK-IMG ERR"));
    d.mDarkMean = 7;
    EXPECT_FALSE(d.readDarkFrame());
    EXPECT_EQ(readBytes(d.mDarkFile), le(Words(32, 50)));
    EXPECT_TRUE(cap->contains("VHC COMM ERROR in breakImaging"));
    // The flag must be cleared on the failure path too, or the device would go on looking busy
    // with a calibration.
    EXPECT_EQ(d.mCalibrationRunning, 0);
}

// The box's link over TCP, reporting another transport's protocol code and serving the gain map
// itself for the USB serial transport (48), as that transport fills the buffer in the request.
class ProtocolLink : public VhcCommEth {
public:
    ProtocolLink(int protocol, Words map)
        : VhcCommEth(Sptr<StreamFactory>(new StreamFactoryEth), COMMODE_SOCKET), m_protocol(protocol),
          m_map(std::move(map))
    {
    }
    // The device chooses how to fetch the gain map by this code, so overriding it is enough to
    // send an ordinary TCP link down another transport's path.
    int whichProtocol() override { return m_protocol; }
    int getGainMap(unsigned short* buffer, unsigned count) override
    {
        // Other codes send the real request to the box, which the test counts as GET_GMP.
        if (m_protocol != 48)
            return VhcCommEth::getGainMap(buffer, count);
        // Bounded by the request and by the map; if the map is shorter, the rest of the buffer
        // stays as it was.
        for (unsigned i = 0; i < count && i < m_map.size(); ++i)
            buffer[i] = m_map[i];
        return 1;
    }

private:
    int m_protocol;
    Words m_map;
};

TEST_F(VhcCalib, FlashDataBecomeTheSensorsFilesWithANewDark)
{
    // The box separates the lines with ";:", and the file on disk has CR LF in those places.
    const char* boxText = "[DATA];:gainMean=410.4;:rowsToRemove=5,7-9;:raw_width=8;:raw_height=4;:";
    // 0x0190 is a gain of 400; the word at index 3 becomes gain 4095 with a bad pixel.
    Words map(32, 0x0190);
    map[3] = 0x8FFF;
    // 48 gets the map inside the request itself, 64 through the separate bulk transfer. Both must
    // end with the same files and the same state.
    for (int protocol : {48, 64}) {
        SCOPED_TRACE(protocol);
        startBox();
        box->setMetaCal(boxText);
        box->setGainMap(map);
        CalVhc d;
        prepare(d, 8, 4);
        d.mComm.reset(); // the box serves one link at a time
        auto link = std::make_unique<ProtocolLink>(protocol, map);
        // The port must be set before initSession connects, so that the link reaches the simulated
        // box.
        seam::setEthPort(tcp->port());
        ASSERT_EQ(link->initSession("127.0.0.1", 2000), 1);
        d.mComm = std::move(link);
        d.serveBulk = protocol == 64;
        d.frames = darkFrames(32);
        // The download runs on behalf of a capture in progress; with this flag false the load
        // would end as cancelled.
        d.mRunning = true;
        // In the disk test above, 1 stood for nothing to fetch; 2 makes the load go to the
        // sensor's flash.
        d.mFlashCalNumber = 2;
        ASSERT_TRUE(d.loadCalibration());
        EXPECT_EQ(readBytes(d.mMetaFile),
                  "[DATA]\r\ngainMean=410.4\r\nrowsToRemove=5,7-9\r\nraw_width=8\r\nraw_height=4\r\n");
        EXPECT_EQ(readBytes(d.mCalFile), le(map));
        EXPECT_EQ(readBytes(d.mDarkFile), le(Words(32, 102)));
        EXPECT_EQ(d.mCalibratedSerial, 1234);
        // The mean 410.4 is rounded to 410.
        EXPECT_EQ(d.mGainAvg, 410);
        EXPECT_EQ(d.mGainCor[3], 4095);
        EXPECT_EQ(d.mBadPixelMap[3], 1);
        EXPECT_EQ(box->count("GET_GMP"), protocol == 64 ? 1 : 0);
        EXPECT_EQ(box->count("GET_MET"), 1);
        EXPECT_TRUE(
            cap->contains("VHC readGainMapFromFLASHAndDefineDark - getStatus - SENSOR_CHANGED (OK to continue)"));
        // Back to the calibrated capture that asked for the calibration.
        EXPECT_EQ(d.m_bCalibrationOn, 1);
        EXPECT_EQ(d.mPollThreadAlive, 1);
        EXPECT_EQ(d.mCalibrationRunning, 0);
        EXPECT_TRUE(d.mRunning);
        EXPECT_EQ(d.mDeviceStatus, VEXIL_GRAB_NOT_READY);
        // The link is closed before the server and the simulator behind it, since the next round
        // starts a new box.
        d.mComm.reset();
        tcp.reset();
        box.reset();
        // The files of this round are removed, or the next load would find them on the disk and
        // skip the download.
        std::filesystem::remove_all(calDir());
        std::filesystem::create_directories(calDir());
    }
}

TEST_F(VhcCalib, FlashDownloadFailuresLeaveTheCaptureToReport)
{
    // The running and status columns hold the state expected after the failure. Missing metadata
    // leaves the capture running, while a data server that does not start ends it with
    // VEXIL_TRANSFER_ERROR. The cancelled case ends with mRunning false because its script cleared
    // it.
    struct Case {
        const char* name;
        std::function<void(ControlBoxSim&, CalVhc&)> script;
        bool running;
        short status;
        const char* log;
    } const cases[] = {
        {"no metadata",
         [](ControlBoxSim& b, CalVhc&) { b.setReply("GET_MET", ControlBoxSim::Reply::raw("GET-MET x")); },
         true, VEXIL_GRAB_NOT_READY, "VHC COMM_ERROR in getMetaCal"},
        {"cancelled", [](ControlBoxSim&, CalVhc& d) { d.mRunning = false; }, false, VEXIL_GRAB_NOT_READY,
         "VHC: Imaging canceled during load calibration."},
        {"no data server", [](ControlBoxSim&, CalVhc& d) { d.serverFails = true; }, false, VEXIL_TRANSFER_ERROR,
         "VHC: getGainMap sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startBox();
        CalVhc d;
        prepare(d, 8, 4);
        d.mRunning = true;
        d.mFlashCalNumber = 2;
        // Runs after the normal setup so that it can undo a part of it, such as mRunning.
        c.script(*box, d);
        EXPECT_FALSE(d.loadCalibration());
        EXPECT_TRUE(cap->contains(c.log));
        EXPECT_EQ(d.mRunning.load(), c.running);
        EXPECT_EQ(d.mDeviceStatus, c.status);
        // Whatever the cause, the device returns to calibrated capture with its polling on and the
        // calibration flag cleared, just as after a successful download.
        EXPECT_EQ(d.m_bCalibrationOn, 1);
        EXPECT_EQ(d.mPollThreadAlive, 1);
        EXPECT_EQ(d.mCalibrationRunning, 0);
        // No gain file may remain after a failure, because a later load would take it for a valid
        // calibration.
        EXPECT_FALSE(std::filesystem::exists(d.mCalFile));
        // The dark frames come after the download, so a failed download takes none.
        EXPECT_EQ(d.grabs, 0u);
        d.mComm.reset();
        tcp.reset();
        box.reset();
    }
}

} // namespace
} // namespace vexil::vhc
