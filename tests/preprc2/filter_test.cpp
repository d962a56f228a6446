/*
 * Exercises what concrete filters inherit from Filter: building dump file names, saving dumps, bit
 * depth arithmetic, and the settings text with its validation. PlainFilter supplies just enough
 * overrides to be instantiated, and FixedConfig feeds it settings. Tests that build dump paths run
 * in the FilterTest fixture and load an ini with the images directory first, because the path is
 * expected to start with it. The depth and settings tests need no directory or ini.
 */
#include "preprc2/filter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/VhException.h"
#include "core/logBase.h"
#include "core/vexiliniClass.h"
#include "imgt/io/io.h"
#include "support/LogCapture.h"

using namespace vexil::preprc2;
namespace fs = std::filesystem;

namespace {

class PlainFilter : public Filter {
public:
    explicit PlainFilter(vexil::LogBase* log = nullptr) : Filter(log) {}
    ErrC process(MaskedImage<unsigned short>&) const override { return getEnabled() ? ERRC_DONE : ERRC_DISABLED; }
    void tempFileNames(std::vector<std::string>& names) const override { names.push_back("_plain.tif"); }
    std::string name() const override { return "Plain"; }
};

struct FixedConfig : Config {
    bool enabled;
    DebugLevel level;
    FixedConfig(bool e, DebugLevel l) : enabled(e), level(l) {}
    bool getEnabled() const override { return enabled; }
    DebugLevel getDebugLevel() const override { return level; }
};

class FilterTest : public vexil::test::EnvTempDirTest {
protected:
    // Loads the setting without creating the directory, so a test can try a dump into a missing
    // directory first. The returned path ends in a slash.
    std::string useImagesDir(const std::string& sub)
    {
        const std::string images = dir().string() + "/" + sub + "/";
        loadVexilIni("[PATHS]\nImagesDir = " + images + "\n");
        return images;
    }
};

} // namespace

TEST_F(FilterTest, DumpNamesCarryStampFrameIdTagAndSuffix)
{
    const std::string images = useImagesDir("images");
    // A negative frame or id drops its part of the name, while an empty or null tag keeps its
    // separator. With the suffix bringing its own underscore, that gives the double underscore in
    // "T_f3__log_done.tif".
    struct Case {
        const char* tag;
        int frame;
        int id;
        const char* expected;
    } cases[] = {
        {"HOVLAND", 3, -1, "T_f3_HOVLAND_log_done.tif"},
        {"HOVLAND", 3, 2, "T_f3_i2_HOVLAND_log_done.tif"},
        {"", 3, -1, "T_f3__log_done.tif"},
        {nullptr, -1, -1, "T__log_done.tif"},
    };
    for (const Case& c : cases) {
        PlainFilter f;
        f.setTempFileTimeStamp("T");
        f.setDumpTag(c.tag);
        f.setFrameIdx(c.frame);
        f.setId(c.id);
        const std::string path = f.makeTmpFileName("_log_done", "tif");
        EXPECT_EQ(fs::path(path).filename().string(), c.expected);
        // rfind with position 0 can match just at the start, which makes this a prefix check.
        EXPECT_EQ(path.rfind(images, 0), 0u) << path;
    }

    PlainFilter now;
    now.setTempFileTimeStamp(nullptr);
    const std::string name = fs::path(now.makeTmpFileName("_x", nullptr)).filename().string();
    // A null stamp is replaced by ten digits. The unset tag and "_x" give "__x", and a null
    // extension still leaves the dot, so the length is 10 + 4 = 14.
    ASSERT_EQ(name.size(), 10u + std::string("__x.").size()) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789"), 10u) << name;
}

TEST_F(FilterTest, SaveTmpImgWritesTiffOrReportsFailure)
{
    const std::string images = useImagesDir("images");
    vexil::test::LogCapture cap(dir());
    imgt::ImageT2<unsigned short> img(3, 2, imgt::InitValue<unsigned short>(700, true));
    PlainFilter f(vexil::LogGlobal::get());
    f.setTempFileTimeStamp("T");
    f.setDumpTag("TAG");

    // No images directory yet: the dump fails, is logged and leaves nothing behind.
    EXPECT_EQ(f.saveTmpImg(img, "_a"), 17);
    // images already ends in a slash and the path gains another, so the expected text has to
    // contain both.
    EXPECT_TRUE(cap.contains("Failed to save temp image: " + images + "/T_TAG_a.tif, err: 1/FileOpen."));

    fs::create_directories(images);
    EXPECT_EQ(f.saveTmpImg(img, "_a"), 1);
    const std::string path = images + "/T_TAG_a.tif";
    EXPECT_TRUE(cap.contains("Saved temp image: " + path + "."));
    imgt::ImageT2<unsigned short> back;
    ASSERT_EQ(imgt::io::loadImg(back, path), imgt::io::Ok);
    EXPECT_EQ(back.w(), 3);
    EXPECT_EQ(back.at(2, 1), 700);
    EXPECT_EQ(std::distance(fs::directory_iterator(images), fs::directory_iterator()), 1);
}

TEST(FilterBase, DepthMaxAndBitDepth)
{
    // The result is 2^bits - 1, such as 4096 - 1 = 4095 for 12 bits, but from 31 bits on it stays
    // at 2147483646, one below the largest 32-bit int.
    const std::pair<int, int> depthMax[] = {{1, 1},           {12, 4095},       {16, 65535},
                                            {30, 1073741823}, {31, 2147483646}, {64, 2147483646}};
    for (auto [bits, max] : depthMax)
        EXPECT_EQ(Filter::calcDepthMax(bits), max) << bits;
    for (int bad : {0, 65, -3}) {
        try {
            Filter::calcDepthMax(bad);
            ADD_FAILURE() << bad;
        } catch (const vexil::VhException& e) {
            const std::string expected = "Invalid bitdepth: " + std::to_string(bad) + ".";
            const std::string what = e.what();
            // Compares just the tail, leaving room for a prefix before the message.
            EXPECT_EQ(what.substr(what.size() - expected.size()), expected);
        }
    }
    // Counts the bits needed to hold the value: 1000 lies between 512 and 1023, hence 10.
    const std::pair<int, int> bitDepth[] = {{4095, 12}, {65535, 16}, {1000, 10}, {0, 0}, {1, 1}, {2, 2}};
    for (auto [max, bits] : bitDepth)
        EXPECT_EQ(Filter::calcBitDepth(max), bits) << max;
}

TEST(FilterBase, SettingsTextAndValidation)
{
    PlainFilter f;
    EXPECT_EQ(f.toStr(), "Plain: isEnabled: 0, tgtMax: 0, debugLevel: 0");
    EXPECT_EQ(f.getFrameIdx(), -1);
    EXPECT_EQ(f.getId(), -1);

    f.initWith(FixedConfig(true, 7));
    f.setTgtMax(4095);
    EXPECT_EQ(f.toStr(), "Plain: isEnabled: 1, tgtMax: 4095, debugLevel: 7");
    EXPECT_TRUE(f.validateConfig());
    // initWith keeps the 7 as given, as the text above shows; validateConfig then limits the level
    // to 0..2, so 7 becomes 2 and -4 becomes 0.
    EXPECT_EQ(f.getDebugLevel(), 2);
    f.setDebugLevel(-4);
    f.validateConfig();
    EXPECT_EQ(f.getDebugLevel(), 0);

    std::ostringstream os;
    os << f;
    EXPECT_EQ(os.str(), Filter::makeStr(f));
}
