#include "sensor/quarn/calMaps.h"

#include "core/VhException.h"
#include "imgt/exception.h"
#include "imgt/imageT2.h"
#include "sensor/quarn/quarn.h"
#include "support/ExceptionText.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using vexil::sensor::quarn::Quarn;
using vexil::sensor::quarn::makeGainAndBadMap;
using vexil::sensor::quarn::makeGainMap;
using vexil::test::exceptionText;
using Image = imgt::ImageT2<unsigned short>;
using Gain = imgt::ImageT2<float>;
using Bad = imgt::ImageT2<unsigned char>;

namespace {

// A w x 1 image of the values.
template <typename T>
imgt::ImageT2<T> row(const std::vector<T>& values)
{
    imgt::ImageT2<T> img(values.size(), 1);
    for (std::size_t i = 0; i < values.size(); ++i)
        img.at(i, 0) = values[i];
    return img;
}

Image filled(int w, int h, unsigned short v) { return Image(w, h, imgt::InitValue<unsigned short>(v, true)); }

TEST(CalMapNames, DirectoryAndSerialNumber)
{
    const struct {
        const char* dir;
        std::string offset;
    } cases[] = {
        {"/cal/", "/cal/QuarnSN-1_x_offsetmap.tif"},
        {"/cal", "/cal/QuarnSN-1_x_offsetmap.tif"},
        {"c:\\cal\\", "c:\\cal\\QuarnSN-1_x_offsetmap.tif"},
        {"", "/QuarnSN-1_x_offsetmap.tif"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Quarn::makeOffsetMapFilename(c.dir, "SN-1_x"), c.offset);
        EXPECT_EQ(Quarn::makeFlatMapFilename(c.dir, "SN-1_x"),
                  c.offset.substr(0, c.offset.size() - 14) + "_flatmap.tif");
        EXPECT_EQ(Quarn::makeBadMapFilename(c.dir, "SN-1_x"), c.offset.substr(0, c.offset.size() - 14) + "_badmap.tif");
    }
    // Nothing but letters, digits, '-' and '_': no other serial names a file.
    for (const char* serial : {"", "../x", "a/b", "a\\b", "a.b", "a b", "sn\n", "\xc3\xa4"}) {
        SCOPED_TRACE(serial);
        EXPECT_FALSE(vexil::sensor::quarn::isValidSerialNo(serial));
        EXPECT_NE(exceptionText([&] { Quarn::makeBadMapFilename("/cal/", serial); })
                      .find("No valid serial number enquired from sensor."),
                  std::string::npos);
    }
}

class GainMaps : public vexil::test::LoggedEnvTest {};

TEST_F(GainMaps, MeanOverSignalDividedByEachPixelsSignal)
{
    // The last pixel's offset is above its flat: no signal, gain 0, and 0 in the mean (not a huge
    // value from 16-bit wrapping).
    const Image flat = row<unsigned short>({120, 140, 100, 70});
    const Image offset = row<unsigned short>({100, 100, 100, 100});
    Gain gain;
    ASSERT_EQ(makeGainMap(flat, offset, gain), 0);
    // D = 20, 40, 0, -30 -> mean 15.
    EXPECT_FLOAT_EQ(gain.at(0, 0), 0.75f);
    EXPECT_FLOAT_EQ(gain.at(1, 0), 0.375f);
    EXPECT_EQ(gain.at(2, 0), 0.0f);
    EXPECT_EQ(gain.at(3, 0), 0.0f);

    // With a bad map the mean is that of the good pixels; bad ones get a gain as well.
    const Bad bad = row<unsigned char>({0, 1, 0, 0});
    ASSERT_EQ(makeGainMap(flat, offset, bad, gain), 0);
    // Good: 20, 0, 0 (the unlit one counts 0) -> mean 20 / 3.
    EXPECT_FLOAT_EQ(gain.at(0, 0), static_cast<float>(20.0 / 3 / 20));
    EXPECT_FLOAT_EQ(gain.at(1, 0), static_cast<float>(20.0 / 3 / 40));
    EXPECT_EQ(gain.at(3, 0), 0.0f);

    // The offset and the bad map must cover the flat.
    EXPECT_THROW(makeGainMap(flat, row<unsigned short>({1, 2, 3}), gain), imgt::Exception);
    EXPECT_THROW(makeGainMap(flat, offset, row<unsigned char>({0, 0}), gain), imgt::Exception);
}

TEST_F(GainMaps, TooDarkFlatIsRefused)
{
    // 100 pixels whose signals sum to 999 (mean 9.99) or 1000 (mean 10).
    auto flatWithSum = [](int sum) {
        Image img = filled(10, 10, 9);
        for (int i = 0; i < sum - 900; ++i)
            img.at(static_cast<unsigned long>(i)) += 1;
        return img;
    };
    const Image zero = filled(10, 10, 0);
    Gain gain = Gain(2, 2, imgt::InitValue<float>(7.0f, true));
    EXPECT_EQ(makeGainMap(flatWithSum(999), zero, gain), -1);
    EXPECT_TRUE(cap->contains("Invalid flatmap, areasum too low: 9.990000."));
    EXPECT_EQ(gain.w(), 2); // untouched
    EXPECT_EQ(makeGainMap(flatWithSum(1000), zero, gain), 0);
    EXPECT_EQ(gain.w(), 10);

    // With a bad map only a sum below one count per pixel is refused.
    const Bad none(10, 10, imgt::InitValue<unsigned char>(0, true));
    EXPECT_EQ(makeGainMap(flatWithSum(999), zero, none, gain), 0);
    EXPECT_EQ(makeGainMap(filled(10, 10, 1), zero, none, gain), 0);
    Image dim = filled(10, 10, 1);
    dim.at(0, 0) = 0;
    EXPECT_EQ(makeGainMap(dim, zero, none, gain), -1);
    EXPECT_TRUE(cap->contains("Invalid flatmap, areasum too low: 99.000000."));
    EXPECT_EQ(makeGainMap(filled(10, 10, 50), zero, Bad(10, 10, imgt::InitValue<unsigned char>(1, true)), gain), -1);
}

TEST_F(GainMaps, FlatFieldCaptureFindsBadPixels)
{
    // Signals (flat - offset 10) with mean 100: none, exactly four times and a quarter of the mean
    // (good), just beyond both (bad).
    const std::vector<unsigned short> d = {0, 25, 400, 24, 401, 50, 25, 25, 25, 25};
    std::vector<unsigned short> f;
    for (unsigned short v : d)
        f.push_back(static_cast<unsigned short>(v + 10));
    const Image flat = row(f);
    Gain gain;
    Bad bad;
    ASSERT_EQ(makeGainAndBadMap(flat, filled(10, 1, 10), gain, bad), 0);
    EXPECT_TRUE(cap->contains("Offset corrected avg: 100.000000."));
    const std::vector<int> wantBad = {1, 0, 0, 1, 1, 0, 0, 0, 0, 0};
    for (int x = 0; x < 10; ++x)
        EXPECT_EQ(bad.at(static_cast<unsigned long>(x), 0), wantBad[static_cast<std::size_t>(x)]) << "x " << x;
    // The gain divides the good pixels' mean (575 / 7); bad pixels with signal get one too.
    const double mean = 575.0 / 7;
    EXPECT_EQ(gain.at(0, 0), 0.0f);
    EXPECT_FLOAT_EQ(gain.at(1, 0), static_cast<float>(mean / 25));
    EXPECT_FLOAT_EQ(gain.at(2, 0), static_cast<float>(mean / 400));
    EXPECT_FLOAT_EQ(gain.at(3, 0), static_cast<float>(mean / 24));

    EXPECT_NE(exceptionText([&] { makeGainAndBadMap(flat, filled(9, 1, 0), gain, bad); }).find("Size mismatch."),
              std::string::npos);
}

} // namespace
