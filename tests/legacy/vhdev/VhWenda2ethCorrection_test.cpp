// The intraoral image correction: calibration file, dark level and gain, bad pixels, grey levels,
// the orientation mark and the dose-area product.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "legacy/vhdev/WendaTest.h"
#include "platform/glimtra/glimtra.h"
#include "support/FloatEdges.h"
#include "support/PipeWait.h"
#include "support/VectorWidths.h"

namespace {

using vexil::test::calFile;
using vexil::test::WendaProbe;
using vexil::test::writeFile;

class WendaCorrection : public vexil::test::WendaTest {
protected:
    // A device whose calibration files are "<temp>/Calib/<serial>.cal", in mode 0 at binning 2.
    void SetUp() override
    {
        WendaTest::SetUp();
        configureBox(5000);
        ASSERT_TRUE(d.load_config());
        d.setSerial(12345);
        WendaProbe::selectMode(0);
    }
    void writeCal(const std::string& bytes) { writeFile(file("Calib") + "/12345.cal", bytes); }

    WendaProbe d;
};

TEST_F(WendaCorrection, CalibrationFileAtBothBinnings)
{
    // 4 x 3 words; the top nibble flags bad pixels.
    std::vector<uint16_t> words(12, 1000);
    words[5] = 0x3000 | 777;
    writeCal(calFile(10, 20, 14, 23, 2000, words));
    ASSERT_TRUE(d.load_calibration(2));
    EXPECT_EQ(d.area(), (std::vector<uint64_t>{10, 20, 14, 23}));
    EXPECT_EQ(d.gainNorm(), 2000u);
    EXPECT_EQ(d.gainMap()[5], 777);
    EXPECT_EQ(d.badMap()[5], 3);
    EXPECT_EQ(d.badMap()[4], 0);
    EXPECT_EQ(d.mode(0).nCalWidth, 4);
    EXPECT_EQ(d.mode(0).nCalHeight, 3);
    EXPECT_TRUE(cap->contains(file("Calib") + "/12345.cal"));

    // The binned sensor's file at full resolution: twice the size, every word 2 x 2 times.
    WendaProbe::selectMode(3);
    ASSERT_TRUE(d.load_calibration(1));
    EXPECT_EQ(d.area(), (std::vector<uint64_t>{20, 40, 28, 46}));
    EXPECT_EQ(d.mode(3).nCalWidth, 8);
    EXPECT_EQ(d.mode(3).nCalHeight, 6);
    // Word (1, 1) of the file covers (2..3, 2..3).
    for (int y : {2, 3})
        for (int x : {2, 3}) {
            EXPECT_EQ(d.gainMap()[y * 8 + x], 777);
            EXPECT_EQ(d.badMap()[y * 8 + x], 3);
        }
    EXPECT_EQ(d.badMap()[2 * 8 + 4], 0);
}

TEST_F(WendaCorrection, FaultyCalibrationFilesAreRefused)
{
    const std::string good = calFile(0, 0, 2, 2, 100, {1, 2, 3, 4});
    const struct {
        const char* what;
        std::string bytes;
        const char* log;
    } cases[] = {
        {"short borders", good.substr(0, 10), "(borders)"},
        {"no gain", good.substr(0, 16), "(gains)"},
        {"short map", good.substr(0, good.size() - 1), "(gain_cor)"},
        {"area beyond the frame", calFile(500, 0, 573, 2, 100, std::vector<uint16_t>(146, 1)), "outside the frame"},
        {"empty area", calFile(5, 5, 5, 9, 100, {}), "outside the frame"},
        {"reversed area", calFile(9, 5, 5, 9, 100, {}), "outside the frame"},
    };
    for (const auto& c : cases) {
        writeCal(c.bytes);
        EXPECT_FALSE(d.load_calibration(2)) << c.what;
        EXPECT_TRUE(cap->contains(c.log)) << c.what;
    }
    // Binning 1 doubles the area: what fits the binned frame may not fit.
    WendaProbe::selectMode(0);
    writeCal(calFile(0, 0, 300, 1, 100, std::vector<uint16_t>(300, 1)));
    EXPECT_TRUE(d.load_calibration(2));
    EXPECT_FALSE(d.load_calibration(1));
    std::remove((file("Calib") + "/12345.cal").c_str());
    EXPECT_FALSE(d.load_calibration(2));
    EXPECT_TRUE(cap->contains("Can't open the calibration file \"" + file("Calib") + "/12345.cal\""));

    // A named pipe in its place is refused at once, not read when a writer comes.
    const std::string cal = file("Calib") + "/12345.cal";
    std::remove(cal.c_str());
    ASSERT_EQ(::mkfifo(cal.c_str(), 0600), 0);
    auto load = std::async(std::launch::async, [&] { return d.load_calibration(2); });
    vexil::test::awaitWithoutAPipeWriter(load, cal, "the loader waits for the pipe's writer");
    EXPECT_FALSE(load.get());
    EXPECT_EQ(cap->count("Can't open the calibration file \"" + cal + "\""), 2);
}

TEST_F(WendaCorrection, DarkMeanOfTheStrip)
{
    ASSERT_TRUE(d.frames());
    uint16_t* dark = d.dark();
    const int W = 572, H = 416;
    std::fill(dark, dark + W * H, 9999);
    // Binning 2: columns 552..561 of rows 50..365.
    unsigned long long sum = 0;
    for (int y = 50; y < 366; ++y)
        for (int x = 552; x < 562; ++x) {
            dark[y * W + x] = static_cast<uint16_t>(100 + (x + y) % 7);
            sum += dark[y * W + x];
        }
    d.calculate_dark_average(dark, 10, 10);
    const uint16_t mean = static_cast<uint16_t>(sum / (316 * 10));
    EXPECT_TRUE(std::all_of(dark, dark + W * H, [&](uint16_t v) { return v == mean; }));
}

TEST_F(WendaCorrection, GainAndDarkPerPixel)
{
    const struct {
        uint16_t r, d, g;
        uint16_t out;
    } px[] = {
        {500, 100, 1000, 800},  // (500 - 100) x 2000 / 1000
        {100, 100, 1000, 0},    // dark at the raw value
        {90, 100, 1000, 0},     // dark above it
        {500, 100, 0, 0},       // no gain
        {4000, 0, 100, 4095},   // beyond 12 bits
        {1001, 1000, 3, 666},   // truncating division
    };
    const int n = static_cast<int>(sizeof px / sizeof px[0]);
    std::vector<uint16_t> gains;
    for (const auto& p : px)
        gains.push_back(p.g);
    // The calibrated area: columns 3 .. 3 + n - 1 of row 2.
    writeCal(calFile(3, 2, 3 + n, 3, 2000, gains));
    ASSERT_TRUE(d.load_calibration(2));
    ASSERT_TRUE(d.frames());
    for (int i = 0; i < n; ++i) {
        d.image()[2 * 572 + 3 + i] = px[i].r;
        d.dark()[2 * 572 + 3 + i] = px[i].d;
    }
    d.remove_borders(d.image(), d.dark());
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(d.image()[i], px[i].out) << i;

    // A large normalisation from the file does not overflow.
    writeCal(calFile(0, 0, 1, 1, 3000000000u, {1000}));
    ASSERT_TRUE(d.load_calibration(2));
    d.image()[0] = 1000;
    d.dark()[0] = 0;
    d.remove_borders(d.image(), d.dark());
    EXPECT_EQ(d.image()[0], 4095);
}

// Whole rows of an area that starts off the frame's corner, in the row's vector loop and its tail:
// every pixel against the integer formula, for a usual normalisation and one near 2^32, at every
// vector width the processor has.
TEST_F(WendaCorrection, GainAndDarkOverWholeRowsMatchTheIntegerFormula)
{
    const int x0 = 3, y0 = 1, x1 = 572, y1 = 9;
    const int w = x1 - x0;
    const int h = y1 - y0;
    std::mt19937 rng(77);
    std::vector<uint16_t> gains(static_cast<std::size_t>(w) * h);
    for (uint16_t& g : gains)
        g = static_cast<uint16_t>(rng() % 17 == 0 ? (rng() % 2) << 12 : rng()); // some without gain, some bad
    for (const uint32_t norm : {2000u, 4294967295u}) {
        SCOPED_TRACE(norm);
        writeCal(calFile(x0, y0, x1, y1, norm, gains));
        ASSERT_TRUE(d.load_calibration(2));
        ASSERT_TRUE(d.frames());
        std::vector<uint16_t> raw(static_cast<std::size_t>(572) * 416), dark(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Mostly 12-bit values about the dark level; a few with the top bit set (negative as 16-bit words).
            raw[i] = static_cast<uint16_t>(rng() % 50 == 0 ? rng() : rng() % 4096);
            dark[i] = static_cast<uint16_t>(rng() % 50 == 0 ? rng() : 80 + rng() % 100);
        }
        vexil::test::forEachVectorWidth([&] {
            std::copy(raw.begin(), raw.end(), d.image());
            std::copy(dark.begin(), dark.end(), d.dark());
            d.remove_borders(d.image(), d.dark());
            int wrong = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const std::size_t k = static_cast<std::size_t>(y) * w + x;
                    const std::size_t i = static_cast<std::size_t>(y + y0) * 572 + x + x0;
                    const int64_t diff = static_cast<int16_t>(raw[i]) - static_cast<int16_t>(dark[i]);
                    const int64_t g = gains[k] & 0x0FFF;
                    const int64_t want = g == 0 || diff <= 0 ? 0 : std::min<int64_t>(4095, diff * norm / g);
                    if (d.image()[k] != want && ++wrong <= 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << ": " << d.image()[k] << " instead of " << want;
                }
            EXPECT_EQ(wrong, 0);
        });
    }
}

// Every raw word against every dark word at the ends of the 16-bit range, with no gain, the
// smallest and the largest, under the smallest and largest normalisations: with the exceptions a
// host may trap on enabled, the rows trap on nothing (the rule is integer arithmetic) and give the
// integer formula, at every vector width. The quotients far beyond 12 bits are held at the top
// before they become integers.
TEST_F(WendaCorrection, EdgeWordsTrapOnNothingAtEveryWidth)
{
    const uint16_t words[] = {0, 1, 2, 4094, 4095, 4096, 32767, 32768, 32769, 65534, 65535};
    const uint16_t gainWords[] = {0, 1, 0x0FFF, 0x1000, 0xF001};
    std::vector<uint16_t> raw, dark, gains;
    for (const uint16_t g : gainWords)
        for (const uint16_t r : words)
            for (const uint16_t k : words) {
                raw.push_back(r);
                dark.push_back(k);
                gains.push_back(g);
            }
    // Two rows of the area, the second one's tail padded.
    const int w = static_cast<int>(raw.size() + 1) / 2;
    raw.resize(2 * w);
    dark.resize(2 * w);
    gains.resize(2 * w);
    for (const uint32_t norm : {0u, 1u, 2000u, 4294967295u}) {
        SCOPED_TRACE(norm);
        writeCal(calFile(1, 2, 1 + w, 4, norm, gains));
        ASSERT_TRUE(d.load_calibration(2));
        ASSERT_TRUE(d.frames());
        vexil::test::forEachVectorWidth([&] {
            for (int y = 0; y < 2; ++y) {
                std::copy_n(raw.begin() + y * w, w, d.image() + (2 + y) * 572 + 1);
                std::copy_n(dark.begin() + y * w, w, d.dark() + (2 + y) * 572 + 1);
            }
            const int trap = vexil::test::trapIn([&] { d.remove_borders(d.image(), d.dark()); });
            ASSERT_EQ(trap, 0) << vexil::test::exceptNames(trap);
            for (std::size_t k = 0; k < raw.size(); ++k) {
                const int64_t diff = static_cast<int16_t>(raw[k]) - static_cast<int16_t>(dark[k]);
                const int64_t g = gains[k] & 0x0FFF;
                const int64_t want = g == 0 || diff <= 0 ? 0 : std::min<int64_t>(4095, diff * norm / g);
                ASSERT_EQ(d.image()[k], want) << raw[k] << " - " << dark[k] << ", gain " << gains[k];
            }
        });
    }
}

TEST_F(WendaCorrection, BadPixelsTakeTheNearestGoodNeighbours)
{
    const int Wc = 8, Hc = 8;
    std::vector<uint16_t> words(Wc * Hc, 1000);
    auto bad = [&](int x, int y) { words[y * Wc + x] |= 0x1000; };
    bad(3, 1);
    bad(5, 4);
    bad(0, 0);
    for (int k = 1; k <= 5; ++k) {
        bad(0, k);
        bad(k, 0);
    }
    bad(6, 6);
    writeCal(calFile(0, 0, Wc, Hc, 1000, words));
    ASSERT_TRUE(d.load_calibration(2));
    ASSERT_TRUE(d.frames());
    uint16_t* img = d.image();
    auto v = [](int x, int y) { return static_cast<uint16_t>(10 * (y + 1) + x + 1); };
    for (int y = 0; y < Hc; ++y)
        for (int x = 0; x < Wc; ++x)
            img[y * Wc + x] = v(x, y);
    img[4 * Wc + 4] = 0; // the good left neighbour of (5, 4) is black
    d.remove_badpixels(img);
    // Row 0 is never looked at: no upper neighbour for row 1.
    EXPECT_EQ(img[1 * Wc + 3], (v(3, 2) + v(2, 1) + v(4, 1)) / 3);
    // A neighbour of value 0 counts as missing; columns beyond Wc - 3 are not looked at.
    EXPECT_EQ(img[4 * Wc + 5], (v(5, 3) + v(5, 5)) / 2);
    // Surrounded by flagged pixels only (repaired ones still count as flagged).
    EXPECT_EQ(img[0], 0);
    // The last two rows and columns are never neighbours: (6, 6) has only up and left.
    EXPECT_EQ(img[6 * Wc + 6], (v(6, 5) + v(5, 6)) / 2);
}

TEST_F(WendaCorrection, LinearGreyLevelsKeepThePixelsApartFromTheMark)
{
    config("[PATHS]\nConfigFiles = " + file("Config") + "\nCalibFiles = " + file("Calib") +
           "\n[WENDA_PARAMETERS]\nFmh = 0\n[WENDA2]\nUseLogarithm = 0\nAutoLevelsEnabled = 0\n");
    const int W = 100, H = 60;
    std::vector<uint16_t> gains(W * H, 1000);
    writeCal(calFile(0, 0, W, H, 1000, gains));
    ASSERT_TRUE(d.load_calibration(2));
    ASSERT_TRUE(d.frames());
    d.setBoxMode(0);
    uint16_t* img = d.image();
    for (int i = 0; i < W * H; ++i)
        img[i] = static_cast<uint16_t>(200 + (i * 37) % 3000);
    const std::vector<uint16_t> before(img, img + W * H);
    d.processGreyLevels();
    unsigned short lo = 0, hi = 0;
    IpGetMinMaxByPct(before.data(), SIZE{W, H}, 0.001, 0.001, &lo, &hi);
    EXPECT_EQ(d.fixedLow(), lo);
    EXPECT_EQ(d.fixedHigh(), hi);
    EXPECT_EQ(d.clipHigh(), 0) << "no automatic levels";
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const bool mark = y < 16 && x >= W - 16 + y;
            if (!mark) {
                ASSERT_EQ(img[y * W + x], before[y * W + x]) << x << "," << y;
            }
        }
    EXPECT_FALSE(cap->contains("FMH used"));
    EXPECT_GT(d.relExposure(), 0);
    EXPECT_LE(d.exposureIndex(), 1000);
}

TEST_F(WendaCorrection, LogarithmAndSCurveWithItsShift)
{
    config("[PATHS]\nConfigFiles = " + file("Config") + "\nCalibFiles = " + file("Calib") +
           "\n[WENDA_PARAMETERS]\nFmh = 0\n[WENDA2]\nUseLogarithm = 1\n");
    const int W = 64, H = 32;
    writeCal(calFile(0, 0, W, H, 1000, std::vector<uint16_t>(W * H, 1000)));
    ASSERT_TRUE(d.load_calibration(2));
    ASSERT_TRUE(d.frames());
    d.setBoxMode(0);
    uint16_t* img = d.image();
    // A dark image with one white pixel: the curve is shifted upwards.
    for (int i = 0; i < W * H; ++i)
        img[i] = static_cast<uint16_t>(5 + i % 40);
    img[W * H - 1] = 4095;
    const std::vector<uint16_t> before(img, img + W * H);
    d.setLog(true);
    d.setSCurveIndex(-1);
    d.calcLog();

    std::vector<unsigned short> L(4096), S(4096);
    vexil::CVhDevice::CalcLogLutto12(L.data(), 4095);
    const float xs[] = {0, 2006, 2088, 4095};
    const float ys[] = {0, 1924, 2129, 4095};
    ASSERT_EQ(IpCalcSplineLut12(S.data(), 4, xs, ys), 0);
    std::vector<unsigned short> logImg(W * H);
    for (int i = 0; i < W * H; ++i)
        logImg[i] = L[before[i]];
    unsigned short lo = 0, hi = 0;
    IpGetMinMaxByPctROI(logImg.data(), SIZE{W, H}, POINT{0, 0}, SIZE{W, H}, 0.1, 0.000001, &lo, &hi);
    EXPECT_EQ(d.logMin(), lo);
    const int shift = d.lutShift();
    ASSERT_GT(shift, 0);
    EXPECT_GE(S[lo + shift], 1228);
    EXPECT_LT(S[lo + shift - 1], 1228);
    for (int i = 0; i < W * H; ++i) {
        const int j = logImg[i] + shift;
        ASSERT_EQ(img[i], j > 4095 ? 4095 : S[j]) << i;
    }
    EXPECT_EQ(img[W * H - 1], 4095);
    EXPECT_TRUE(cap->contains("Using Default S-Curve"));
    // The exposure indicators follow the log image's low value.
    EXPECT_DOUBLE_EQ(d.relExposure(), d.invLogLut(static_cast<uint16_t>(lo)) / 2614.0);
    const int e = static_cast<int>(d.relExposure() * 1000);
    EXPECT_DOUBLE_EQ(d.exposureIndex(), e > 0 && e < 4095 ? L[e] * 1000 / 4095 : 1000);
}

TEST_F(WendaCorrection, OrientationMarkAgainstTheCorner)
{
    const int W = 100, H = 60;
    ASSERT_TRUE(d.frames());
    const struct {
        uint16_t corner, rest;
        int brightRows; // rows as bright as the corner, so that the high level is the corner's
        uint16_t outer, inner;
    } cases[] = {
        // Bright corner, high contrast: dark outside (the low value), bright inside (the high value).
        {4000, 200, 6, 0, 0},
        // Low contrast: 1500 outside, 2500 inside for a bright corner.
        {1200, 1000, 0, 1500, 2500},
        // Dark corner, low contrast: 2500 outside, 1500 inside.
        {900, 1000, 0, 2500, 1500},
    };
    for (const auto& c : cases) {
        uint16_t* img = d.image();
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                img[y * W + x] = y < c.brightRows ? c.corner : static_cast<uint16_t>(c.rest + (x + y) % 2);
        for (int y = 0; y < 16; ++y)
            for (int x = W - 16 + y; x < W; ++x)
                img[y * W + x] = c.corner;
        std::vector<uint16_t> copy(img, img + W * H);
        unsigned short lo = 0, hi = 0;
        IpGetMinMaxByPct(copy.data(), SIZE{W, H}, 0.1, 0.05, &lo, &hi);
        d.draw_orientation_mark(W, H);
        const uint16_t outer = c.outer || c.inner ? c.outer : lo;
        const uint16_t inner = c.outer || c.inner ? c.inner : hi;
        EXPECT_EQ(img[15 * W + W - 1], outer) << c.corner;
        EXPECT_EQ(img[0 * W + W - 9], outer) << c.corner;
        EXPECT_EQ(img[0 * W + W - 8], inner) << c.corner;
        EXPECT_EQ(img[7 * W + W - 1], inner) << c.corner;
        EXPECT_EQ(img[8 * W + W - 1], outer) << c.corner;
        EXPECT_EQ(img[1 * W + W - 16], copy[1 * W + W - 16]) << "outside the triangle";
    }
}

TEST_F(WendaCorrection, DoseAreaProduct)
{
    d.setExposure(60, 8, 100);
    d.setDapGeometry(0);
    const double g0 = d.calcDAP();
    EXPECT_NEAR(g0, (60 * 20.17066 - 586.858) * 28.27433 * (961.0 / 400.0) * 8 * 0.1 * 0.001, 1e-9);
    EXPECT_NEAR(g0, 33.88, 0.01);
    d.setDapGeometry(5);
    EXPECT_NEAR(d.calcDAP(), g0 * 16.2 / 28.27433 * 400.0 / (35.0 * 35.0), 1e-9);
    d.setDapGeometry(7);
    EXPECT_DOUBLE_EQ(d.calcDAP(), g0) << "an index beyond the table uses the first geometry";
    d.setExposure(-1, 8, 100);
    EXPECT_DOUBLE_EQ(d.calcDAP(), -1);
}

TEST_F(WendaCorrection, RotationsAndTheInverseLogTable)
{
    // 2 rows of 3: output row r, position k is input row 1 - k, column 2 - r.
    std::vector<uint16_t> px{1, 2, 3, 4, 5, 6};
    WendaProbe::rotateccw16(2, 3, px.data());
    EXPECT_EQ(px, (std::vector<uint16_t>{6, 3, 5, 2, 4, 1}));
    WendaProbe::rotatecw(2, 3, px.data());
    EXPECT_EQ(px, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
    std::vector<uint8_t> b{1, 2, 3, 4, 5, 6};
    WendaProbe::rotateccw8(2, 3, b.data());
    EXPECT_EQ(b, (std::vector<uint8_t>{6, 3, 5, 2, 4, 1}));

    std::vector<unsigned short> L(4096);
    vexil::CVhDevice::CalcLogLutto12(L.data(), 4095);
    for (uint16_t v : {0, 1000, 2500, 4094}) {
        const int i = d.invLogLut(v);
        EXPECT_GT(L[i], v) << v;
        EXPECT_TRUE(i == 0 || L[i - 1] <= v) << v;
    }
    EXPECT_EQ(d.invLogLut(4095), 4095);
}

} // namespace
