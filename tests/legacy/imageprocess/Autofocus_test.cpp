#include "legacy/imageprocess/Autofocus.h"

#include <gtest/gtest.h>

#include <fann.h>
#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace fs = std::filesystem;
using vexil::Autofocus;
using vexil::AutofocusImage;

namespace {

using U16 = unsigned short;

// Working images are 125 wide: the margin is nearest(12.5) = 12, halves going to the even side.
constexpr int kMargin = 12;

class AutofocusTest : public vexil::test::EnvTempDirTest {
protected:
    // Networks are read from <tmp>/ro/, debug images go to <tmp>/tmp/.
    void SetUp() override
    {
        EnvTempDirTest::SetUp();
        fs::create_directories(dir() / "ro");
        fs::create_directories(dir() / "tmp");
        loadVexilIni("[PATHS]\nReadOnlyDir = " + (dir() / "ro").string() + "\nTempDir = " + (dir() / "tmp").string() +
                     "\n");
    }

    // A network of `inputs` inputs and one linear output that gives `value` whatever it is fed.
    void saveNetwork(const char* name, float value, unsigned inputs = 5) const
    {
        struct fann* ann = fann_create_standard(2, inputs, 1);
        ASSERT_NE(ann, nullptr);
        fann_set_activation_function_output(ann, FANN_LINEAR);
        fann_set_activation_steepness_output(ann, 1);
        std::vector<fann_connection> c(fann_get_total_connections(ann));
        fann_get_connection_array(ann, c.data());
        for (fann_connection& k : c)
            k.weight = k.from_neuron == inputs ? value : 0; // the bias neuron follows the inputs
        fann_set_weight_array(ann, c.data(), static_cast<unsigned>(c.size()));
        const std::string path = (dir() / "ro" / name).string();
        ASSERT_EQ(fann_save(ann, path.c_str()), 0);
        fann_destroy(ann);
        fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }

    std::vector<std::string> debugImages() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir() / "tmp"))
            out.push_back(e.path().filename().string());
        return out;
    }
};

// 125 x 375 working image: an upper and a lower bright block on a dark background, enough for every
// landmark finder to get past the jaw search.
cv::Mat jawImage()
{
    cv::Mat m(375, 125, CV_8UC1, cv::Scalar(20));
    cv::rectangle(m, cv::Rect(25, 60, 50, 120), cv::Scalar(200), cv::FILLED);
    cv::rectangle(m, cv::Rect(30, 190, 60, 130), cv::Scalar(160), cv::FILLED);
    return m;
}

// Some record of the severity holds the text.
bool logged(const vexil::test::LogCapture& log, const std::string& severity, const std::string& text)
{
    for (const std::string& r : log.records())
        if (r.find(" " + severity + " ") != std::string::npos && r.find(text) != std::string::npos)
            return true;
    return false;
}

int nearest(double v)
{
    return static_cast<int>(std::nearbyint(v));
}

TEST_F(AutofocusTest, NetworksAreLoadedAndRun)
{
    saveNetwork("afy.net", 0.37f);
    saveNetwork("afa.net", 0.21f);
    vexil::test::LogCapture log(dir());
    cv::Mat m = jawImage();
    IplImage ipl = cvIplImage(m);
    const AutofocusImage af(&ipl);
    EXPECT_EQ(af.getULayer(), 37 + kMargin);
    EXPECT_EQ(af.getLLayer(), 21 + kMargin);
    EXPECT_TRUE(log.contains("AF: NEURAL NETWORK OK uLayer: 37 pixels"));
    EXPECT_TRUE(log.contains("AF: NEURAL NETWORK OK lLayer: 21 pixels"));
    EXPECT_TRUE(log.contains("AF: Resulting layer: " + std::to_string(af.getLayer() - kMargin) + " pixels"));
    EXPECT_FALSE(log.contains("FATAL"));

    // The landmark image goes to the temporary directory, not the working directory.
    const std::vector<std::string> images = debugImages();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(std::regex_match(images[0], std::regex(R"(\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\d+_AF_points_Old\.tif)")))
        << images[0];
    for (const auto& e : fs::directory_iterator(dir()))
        EXPECT_NE(e.path().extension(), ".tif") << e.path();
}

TEST_F(AutofocusTest, MissingOrUnusableNetworksGiveTheFallbackLayers)
{
    cv::Mat m = jawImage();
    IplImage ipl = cvIplImage(m);
    auto isFallback = [](const AutofocusImage& af) {
        return af.getLayer() - kMargin == nearest((af.getULayer() - kMargin + af.getLLayer() - kMargin) / 2.0);
    };

    {
        vexil::test::LogCapture log(dir());
        const AutofocusImage af(&ipl);
        EXPECT_TRUE(isFallback(af));
        EXPECT_EQ(log.count("FATAL"), 2);
        EXPECT_TRUE(logged(log, "FATAL", "Failed to open file: " + (dir() / "ro" / "afy.net").string() + "."));
        EXPECT_TRUE(logged(log, "FATAL", "AF: ERROR IN NEURAL NETWORK"));
        EXPECT_TRUE(log.contains("AF: Resulting layer: " + std::to_string(af.getLayer() - kMargin) + " pixels"));
    }

    // Upper network only: the lower one's failure is an error, the layers are the fallback's.
    saveNetwork("afy.net", 0.37f);
    {
        vexil::test::LogCapture log(dir());
        const AutofocusImage af(&ipl);
        EXPECT_TRUE(isFallback(af));
        EXPECT_TRUE(log.contains("AF: NEURAL NETWORK OK uLayer: 37 pixels"));
        EXPECT_TRUE(log.contains("Failed to open file: " + (dir() / "ro" / "afa.net").string() + "."));
        EXPECT_TRUE(logged(log, "ERR", "AF: ERROR IN NEURAL NETWORK"));
    }

    // A network of the wrong shape and a file FANN cannot read fail the same way, quietly.
    saveNetwork("afa.net", 0.21f, 3);
    vexil::test::writeFile((dir() / "ro" / "afy.net").string(), "not a network\n");
    for (int i = 0; i < 2; ++i) {
        vexil::test::LogCapture log(dir());
        testing::internal::CaptureStderr();
        const AutofocusImage af(&ipl);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(isFallback(af));
        EXPECT_TRUE(log.contains("AF: ERROR IN NEURAL NETWORK"));
        saveNetwork("afy.net", 0.37f);
    }
}

TEST_F(AutofocusTest, SensorTableAndLayerLimits)
{
    // Both sensors at width 500.
    const struct {
        bool z4;
        const char* binning;
        const char* perMm;
        const char* zero;
    } sensors[] = {{false, "AF: m_binning 4", "AF: PperMM 13.636364", "AF: zeroFromRight 310"},
                   {true, "AF: m_binning 4", "AF: PperMM 14.062500", "AF: zeroFromRight 246"}};
    for (const auto& s : sensors) {
        vexil::test::LogCapture log(dir());
        Autofocus af;
        EXPECT_EQ(af.defineLayer(nullptr, 500, 1500, s.z4), 0);
        EXPECT_TRUE(log.contains(s.binning));
        EXPECT_TRUE(log.contains(s.perMm));
        EXPECT_TRUE(log.contains(s.zero));
        EXPECT_TRUE(logged(log, "FATAL", "Out Of Memory Autofocus"));
    }

    // A flat dark band on a bright image has no landmarks: the layer is the band's centre column. With
    // a band 129 columns wide the working image is 32 wide and its layer column 16: the layer lies 64
    // columns right of the band's left edge, and the zero layer at column 500 - 310 = 190.
    const struct {
        int left;
        int mm;
        short result;
        const char* line;
    } bands[] = {{20, 8, 0, "AF: defined layer too front, set to 0"},
                 {31, 7, 7, nullptr},
                 {262, -10, -10, nullptr},
                 {276, -11, 0, "AF: defined layer too far back, set to 0"}};
    for (const auto& b : bands) {
        std::vector<U16> img(500 * 1500, 4000);
        for (int y = 100; y < 1400; ++y)
            for (int x = b.left; x < b.left + 129; ++x)
                img[static_cast<std::size_t>(y) * 500 + x] = 1000;
        vexil::test::LogCapture log(dir());
        Autofocus af;
        EXPECT_EQ(af.defineLayer(img.data(), 500, 1500, false), b.result) << b.left;
        EXPECT_TRUE(log.contains("AF: defined layer mm " + std::to_string(b.mm))) << b.left;
        EXPECT_TRUE(log.contains("findJawEnd failed."));
        if (b.line)
            EXPECT_TRUE(log.contains(b.line)) << b.left;
        else
            EXPECT_FALSE(log.contains("set to 0")) << b.left;
    }
}

TEST_F(AutofocusTest, DrawLayerMarksAndMovesTheStrip)
{
    // Layer 7 mm of a ZYREX3 image 500 wide: zero layer at 190, layer column nearest(190 - 7 x
    // 13.64) = 95; the line covers the block size plus one pixel either side.
    std::vector<U16> img(500 * 1500, 4000);
    for (int y = 100; y < 1400; ++y)
        for (int x = 31; x < 160; ++x)
            img[static_cast<std::size_t>(y) * 500 + x] = 1000;
    Autofocus af;
    ASSERT_EQ(af.defineLayer(img.data(), 500, 1500, false), 7);

    const struct {
        int width;
        int x0;
        int shift; // zero offset + 5 - width / 2
    } cases[] = {{600, 500, 15}, {700, 200, -35}, {630, 300, 0}};
    for (const auto& c : cases) {
        const int start = c.width - c.x0;
        const int line = start + 95;
        std::vector<U16> row(static_cast<std::size_t>(c.width) * 2);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < c.width; ++x)
                row[static_cast<std::size_t>(y * c.width + x)] = static_cast<U16>(x + 1);
        af.drawLayer(row.data(), c.width, 2, c.x0);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < c.width; ++x) {
                int want = x + 1;
                if (x >= start || x >= start + c.shift) {
                    const int from = x - c.shift;
                    const bool moved = from >= start && from < c.width;
                    const bool onLine = from > line - 5 && from < line + 5;
                    want = moved && !onLine ? from + 1 : 0;
                }
                ASSERT_EQ(row[static_cast<std::size_t>(y * c.width + x)], want) << c.width << ": " << x;
            }
        }
    }
}

TEST_F(AutofocusTest, UnusableWorkingImages)
{
    vexil::test::LogCapture log(dir());
    cv::Mat wide(375, 125, CV_16UC1, cv::Scalar(20));
    IplImage ipl = cvIplImage(wide);
    const AutofocusImage notBytes(&ipl);
    EXPECT_EQ(notBytes.getLayer(), 0);
    EXPECT_TRUE(logged(log, "FATAL", "Out Of Memory Autofocus. 1"));
    const AutofocusImage none(nullptr);
    EXPECT_EQ(none.getLayer(), 0);

    // Too small for a region inside the margins: the layers stay at the centre.
    cv::Mat tiny(4, 20, CV_8UC1, cv::Scalar(20));
    ipl = cvIplImage(tiny);
    const AutofocusImage small(&ipl);
    EXPECT_EQ(small.getLayer(), 10);
    EXPECT_TRUE(debugImages().empty());
}

TEST(AutofocusHelpers, RegressionSlopeAndTimeStamps)
{
    // y = 2x + 1 over x = 0..3.
    EXPECT_DOUBLE_EQ(AutofocusImage::calculateRegressionSlope(6, 16, 34, 14, 4), 2.0);
    // Sums whose products leave the int range.
    EXPECT_DOUBLE_EQ(AutofocusImage::calculateRegressionSlope(60000, 60000, 4000000, 4000000, 1000),
                     (4e9 - 3.6e9) / (4e9 - 3.6e9));

    const std::string a = vexil::getTimeStamp();
    const std::string b = vexil::getTimeStamp();
    const std::regex form(R"((\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d)(\d+))");
    std::smatch ma;
    std::smatch mb;
    ASSERT_TRUE(std::regex_match(a, ma, form)) << a;
    ASSERT_TRUE(std::regex_match(b, mb, form)) << b;
    EXPECT_EQ(std::stoul(mb[2].str()), std::stoul(ma[2].str()) + 1);
}

} // namespace
