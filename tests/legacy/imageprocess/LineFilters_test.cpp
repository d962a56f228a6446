#include "legacy/imageprocess/LineFilters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"

using namespace vexil;

namespace {

using U16 = unsigned short;

class LineFiltersTest : public vexil::test::EnvTempDirTest {};

std::vector<COMPLEX> randomSignal(int length, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-100.0f, 100.0f);
    std::vector<COMPLEX> a(static_cast<std::size_t>(length));
    for (COMPLEX& c : a)
        c = {d(rng), d(rng)};
    return a;
}

// The transform by its definition, in double.
std::vector<std::complex<double>> naiveDft(const std::vector<COMPLEX>& a)
{
    const std::size_t n = a.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = 0; j < n; ++j)
            out[k] += std::complex<double>(a[j].re, a[j].im) * std::polar(1.0, -2 * M_PI * double(k * j % n) / double(n));
    return out;
}

double maxError(const std::vector<COMPLEX>& a, const std::vector<COMPLEX>& b)
{
    double e = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        e = std::max({e, double(std::fabs(a[i].re - b[i].re)), double(std::fabs(a[i].im - b[i].im))});
    return e;
}

TEST(LegacyFft, MatchesTheDefinitionAndInvertsItself)
{
    for (int n : {1, 3, 6, 10}) {
        const int length = 1 << n;
        const std::vector<COMPLEX> input = randomSignal(length, static_cast<unsigned>(n));
        std::vector<COMPLEX> a = input;
        FFTprep(n);
        EXPECT_EQ(FFT(a.data()), a.data());
        const auto ref = naiveDft(input);
        for (int k = 0; k < length; ++k) {
            EXPECT_NEAR(a[k].re, ref[k].real(), 1e-3 * length) << "n " << n << " bin " << k;
            EXPECT_NEAR(a[k].im, ref[k].imag(), 1e-3 * length) << "n " << n << " bin " << k;
        }
        iFFT(a.data());
        EXPECT_LT(maxError(a, input), 1e-3) << n;
    }

    // A constant signal has all its energy in bin 0.
    FFTprep(4);
    std::vector<COMPLEX> c(16, COMPLEX{3.0f, 0.0f});
    FFT(c.data());
    EXPECT_FLOAT_EQ(c[0].re, 48.0f);
    for (int k = 1; k < 16; ++k)
        EXPECT_NEAR(std::hypot(c[k].re, c[k].im), 0.0, 1e-5) << k;

    // Without a usable length nothing changes.
    FFTprep(0);
    std::vector<COMPLEX> same = randomSignal(8, 9);
    const std::vector<COMPLEX> before = same;
    FFT(same.data());
    iFFT(same.data());
    EXPECT_EQ(maxError(same, before), 0.0);
}

TEST(LegacyFft, ThreadsKeepTheirOwnLength)
{
    // Each thread selects its own length and round-trips many times; a length shared between threads
    // would make the other thread's transforms wrong.
    auto work = [](int n, bool* ok) {
        const std::vector<COMPLEX> input = randomSignal(1 << n, static_cast<unsigned>(n));
        FFTprep(n);
        for (int i = 0; i < 300 && *ok; ++i) {
            std::vector<COMPLEX> a = input;
            iFFT(FFT(a.data()));
            *ok = maxError(a, input) < 1e-3;
        }
    };
    bool ok1 = true;
    bool ok2 = true;
    std::thread t1(work, 5, &ok1);
    std::thread t2(work, 9, &ok2);
    t1.join();
    t2.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

TEST(LegacyFft, DivisionAndWienerDeconvolution)
{
    FFTprep(2);
    std::vector<COMPLEX> a = {{4, 2}, {1, 1}, {3, 0}, {5, 5}};
    const std::vector<COMPLEX> b = {{2, 0}, {0, 0}, {0, 1}, {1, 1}};
    div(a.data(), b.data());
    EXPECT_FLOAT_EQ(a[0].re, 2);
    EXPECT_FLOAT_EQ(a[0].im, 1);
    EXPECT_FLOAT_EQ(a[1].re, 0); // division by 0 gives 0
    EXPECT_FLOAT_EQ(a[1].im, 0);
    EXPECT_FLOAT_EQ(a[2].re, 0); // 3 / i = -3i
    EXPECT_FLOAT_EQ(a[2].im, -3);
    EXPECT_FLOAT_EQ(a[3].re, 5);
    EXPECT_FLOAT_EQ(a[3].im, 0);

    // A signal blurred (cyclically) by 0.75, 0.25 comes back with a flat signal spectrum and no noise.
    const int n = 6;
    const int length = 1 << n;
    FFTprep(n);
    std::vector<COMPLEX> signal(length);
    for (int i = 0; i < length; ++i)
        signal[i] = {static_cast<float>((i * 37) % 11), 0.0f};
    std::vector<COMPLEX> blurred(length);
    for (int i = 0; i < length; ++i)
        blurred[i] = {0.75f * signal[i].re + 0.25f * signal[(i + length - 1) % length].re, 0.0f};
    std::vector<COMPLEX> h(length, COMPLEX{0, 0});
    h[0] = {0.75f, 0};
    h[1] = {0.25f, 0};
    FFT(h.data());
    std::vector<COMPLEX> s(length, COMPLEX{1, 0});
    const std::vector<COMPLEX> noise(length, COMPLEX{0, 0});
    EXPECT_EQ(wiener(blurred.data(), h.data(), s.data(), noise.data()), blurred.data());
    EXPECT_LT(maxError(blurred, signal), 1e-3);
}

TEST(LegacyLineFilters, BandStopFilterLengthsAndRefusals)
{
    // 80 x 3, every row a ramp 0..79. pixelParam 1000 puts the cutoff beyond the length: only bin 0
    // (the mean of the transformed pixels) is left.
    const SIZE size{80, 3};
    std::vector<U16> ramp(80 * 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 80; ++x)
            ramp[y * 80 + x] = static_cast<U16>(x + 10 * y);

    std::vector<U16> img = ramp;
    EXPECT_EQ(BandStopFilter(img.data(), size, 80, 80, 80 + 63, 1000), 1);
    EXPECT_EQ(img, ramp); // a span below 64

    EXPECT_EQ(BandStopFilter(img.data(), size, 80, 80, 80 + 100, 1000), 1);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 64; ++x)
            EXPECT_EQ(img[y * 80 + x], 31 + 10 * y) << x << "," << y; // mean of 0..63 plus the row's lift
        for (int x = 64; x < 80; ++x)
            EXPECT_EQ(img[y * 80 + x], ramp[y * 80 + x]) << x << "," << y; // beyond L = 64
    }

    // Nothing for unusable arguments.
    img = ramp;
    EXPECT_EQ(BandStopFilter(img.data(), size, 80, 80, 180, 0), 0);
    EXPECT_EQ(BandStopFilter(img.data(), size, 80, 40, 140, 1000), 0); // rows from column 40 run past the end
    EXPECT_EQ(BandStopFilter(nullptr, size, 80, 80, 180, 1000), 0);
    EXPECT_EQ(img, ramp);
}

struct Step {
    std::vector<U16> img;
    SIZE size;
    U16 at(int x, int y) const { return img[static_cast<std::size_t>(y) * size.cx + x]; }
};

// Rows 0..row of `upper`, the rest `lower`.
Step stepImage(int w, int h, int row, U16 upper, U16 lower)
{
    Step s{std::vector<U16>(static_cast<std::size_t>(w) * h), SIZE{w, h}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            s.img[static_cast<std::size_t>(y) * w + x] = y <= row ? upper : lower;
    return s;
}

TEST(LegacyLineFilters, VerticalLevelAdjustment)
{
    // All columns +40 across the join at row 100: the rows below rise by 40 at the join, fading over
    // 60 rows (the limit of 120).
    Step s = stepImage(40, 200, 100, 140, 100);
    IpVerticalLevelAdj(s.img.data(), s.size, 4095, 100, 120, 320);
    EXPECT_EQ(s.at(20, 100), 140);
    EXPECT_EQ(s.at(20, 101), 140);
    EXPECT_EQ(s.at(20, 102), 100 + static_cast<int>(40 * (1 - 1.0 / 60)));
    EXPECT_EQ(s.at(20, 160), 100 + static_cast<int>(40 * (1 - 59.0 / 60)));
    EXPECT_EQ(s.at(20, 161), 100);
    EXPECT_EQ(s.at(0, 101), 100); // column 0 has no difference of its own

    // The join near the top: rows is cut to row - 2.
    s = stepImage(40, 60, 10, 140, 100);
    IpVerticalLevelAdj(s.img.data(), s.size, 4095, 10, 120, 320);
    EXPECT_EQ(s.at(20, 18), 100 + static_cast<int>(40 * (1 - 7.0 / 8)));
    EXPECT_EQ(s.at(20, 19), 100);

    // A majority of negative steps raises the rows above the join, limited to maxValue.
    s = stepImage(40, 200, 100, 100, 150);
    IpVerticalLevelAdj(s.img.data(), s.size, 140, 100, 20, 320);
    EXPECT_EQ(s.at(20, 100), 140);
    EXPECT_EQ(s.at(20, 99), 140);
    EXPECT_EQ(s.at(20, 80), 100);
    EXPECT_EQ(s.at(20, 101), 150);

    // A column whose step reaches maxStep is left alone.
    s = stepImage(40, 200, 100, 140, 100);
    for (int x : {9, 10, 11})
        s.img[100 * 40 + x] = 540;
    IpVerticalLevelAdj(s.img.data(), s.size, 4095, 100, 120, 320);
    EXPECT_EQ(s.at(11, 101), 100);
    EXPECT_EQ(s.at(20, 101), 140);

    // 65 % positive steps (too few), or a mean step below 32: nothing changes.
    s = stepImage(40, 200, 100, 140, 100);
    for (int x = 26; x < 40; ++x)
        s.img[100 * 40 + x] = 60;
    const std::vector<U16> mixed = s.img;
    IpVerticalLevelAdj(s.img.data(), s.size, 4095, 100, 120, 320);
    EXPECT_EQ(s.img, mixed);
    s = stepImage(40, 200, 100, 130, 100);
    const std::vector<U16> small = s.img;
    IpVerticalLevelAdj(s.img.data(), s.size, 4095, 100, 120, 320);
    EXPECT_EQ(s.img, small);

    // The join on the last row: nothing to read below it.
    s = stepImage(40, 20, 18, 140, 100);
    const std::vector<U16> edge = s.img;
    IpVerticalLevelAdj(s.img.data(), s.size, 4095, 19, 120, 320);
    EXPECT_EQ(s.img, edge);
}

TEST(LegacyLineFilters, VerticalFilterSmoothsWithinItsLimit)
{
    // A flat image stays flat but for the mark at column 0 of the band's middle row.
    Step s = stepImage(300, 80, 79, 1000, 1000);
    IpVerticalFilter(s.img.data(), s.size, 40, 20, 100);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 300; ++x)
            ASSERT_EQ(s.at(x, y), (x == 0 || x == 200) && y == 40 ? 4000 : 1000) << x << "," << y;

    // A bright row in the band is pulled towards its neighbours only by less than maxChange.
    s = stepImage(10, 80, 79, 1000, 1000);
    for (int x = 0; x < 10; ++x)
        s.img[45 * 10 + x] = 2000;
    std::vector<U16> limited = s.img;
    IpVerticalFilter(limited.data(), s.size, 40, 20, 50);
    EXPECT_EQ(limited[45 * 10 + 5], 2000); // the change would exceed 50
    IpVerticalFilter(s.img.data(), s.size, 40, 20, 5000);
    EXPECT_LT(s.at(5, 45), 2000);
    EXPECT_GT(s.at(5, 45), 1000);

    // A band reaching outside the image changes nothing.
    const std::vector<U16> before = s.img;
    IpVerticalFilter(s.img.data(), s.size, 5, 20, 5000);
    IpVerticalFilter(s.img.data(), s.size, 40, 0, 5000);
    EXPECT_EQ(s.img, before);
}

TEST_F(LineFiltersTest, TranstomoStripesAndTheirDump)
{
    loadVexilIni("[PATHS]\nTempDir = " + dir().string() + "/tmp\n");
    std::filesystem::create_directories(dir() / "tmp");
    // Stripe 0 (columns 0..9 of the stripes at column 5) is half as bright as the others.
    const int w = 80;
    const int h = 40;
    std::vector<U16> img(static_cast<std::size_t>(w) * h, 100);
    for (int y = 0; y < h; ++y)
        for (int x = 5; x < 15; ++x)
            img[static_cast<std::size_t>(y) * w + x] = 50;
    const POINT start{5, 2};
    EXPECT_EQ(filterTranstomoStripes(img.data(), SIZE{w, h}, start, SIZE{60, 10}, 10), 1);
    // The centre of stripe 0 takes the ratio of the border to the centre: 100 / 50.
    EXPECT_EQ(img[2 * w + 5 + 5], 100);
    EXPECT_EQ(img[2 * w + 5 + 25], 100); // the even stripes stay
    EXPECT_EQ(img[20 * w + 10], 50);     // below the rows of the roi
    EXPECT_TRUE(std::filesystem::exists(dir() / "tmp" / "transtomo.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir() / "transtomo.txt")); // not in the working directory

    // Stripes or rows reaching outside the image change nothing.
    const std::vector<U16> before = img;
    EXPECT_EQ(filterTranstomoStripes(img.data(), SIZE{w, h}, POINT{30, 2}, SIZE{60, 10}, 10), 0);
    EXPECT_EQ(filterTranstomoStripes(img.data(), SIZE{w, h}, start, SIZE{60, 50}, 10), 0);
    EXPECT_EQ(filterTranstomoStripes(img.data(), SIZE{w, h}, start, SIZE{60, 10}, 1), 0);
    EXPECT_EQ(img, before);
}

// 100 x 40 ceph-like image: 1000 on the left, a ramp over columns 40..60 up to 3000 on the right.
std::vector<U16> wedgeImage()
{
    std::vector<U16> img(100 * 40);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 100; ++x)
            img[y * 100 + x] = static_cast<U16>(x < 40 ? 1000 : (x > 60 ? 3000 : 1000 + (x - 40) * 100));
    return img;
}

TEST_F(LineFiltersTest, CephSoftTissueFilterScaleAndDisabled)
{
    const struct {
        const char* scale;
        const char* used;
    } cases[] = {{"20", "10.000000"}, {"0.5", "1.500000"}, {"3", "3.000000"}, {"", "1.500000"}};
    for (const auto& c : cases) {
        loadVexilIni(std::string("[ZYREX2_C]\nSoftTissueFilterEnabled = 1\nSoftTissueFilterScale = ") + c.scale +
                     "\n");
        vexil::test::LogCapture log(dir());
        std::vector<U16> img = wedgeImage();
        const std::vector<U16> before = img;
        EXPECT_EQ(CephSoftTissueFilter("ZYREX2_C", img.data(), SIZE{100, 40}), 1) << c.scale;
        EXPECT_TRUE(log.contains("FindCephWedge: sizeImage: {100, 40}, nEdgeLim1: 55,")) << c.scale;
        EXPECT_TRUE(log.contains(std::string("STF scale parameter ") + c.used + " used")) << c.scale;
        EXPECT_NE(img, before) << c.scale;
    }

    // Disabled (the default) or no wedge: 0 and the image untouched.
    loadVexilIni("[ZYREX2_C]\nSoftTissueFilterScale = 3\n");
    {
        vexil::test::LogCapture log(dir());
        std::vector<U16> img = wedgeImage();
        const std::vector<U16> before = img;
        EXPECT_EQ(CephSoftTissueFilter("ZYREX2_C", img.data(), SIZE{100, 40}), 0);
        EXPECT_EQ(img, before);
        EXPECT_FALSE(log.contains("FindCephWedge"));
    }
    loadVexilIni("[ZYREX2_C]\nSoftTissueFilterEnabled = 1\n");
    std::vector<U16> flat(100 * 40, 2000);
    EXPECT_EQ(CephSoftTissueFilter("ZYREX2_C", flat.data(), SIZE{100, 40}), 0);
    EXPECT_EQ(flat, std::vector<U16>(100 * 40, 2000));
    EXPECT_EQ(CephSoftTissueFilter(nullptr, flat.data(), SIZE{100, 40}), 0);
}

} // namespace
