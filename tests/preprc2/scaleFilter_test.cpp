/*
 * Checks how pixel values are mapped to a filter's target maximum. The source range is either
 * given, measured in the region, or replaced by the plain factor tgtMax / pixelMax when both
 * limits are 0 and detection is off. Helpers build one-row images and ready filters, so expected
 * values can be worked out by hand. After success the image's pixelMax is the target maximum; the
 * mapping failure shown here leaves it alone.
 */
#include "preprc2/scaleFilter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/logBase.h"
#include "support/LogLines.h"

using namespace vexil::preprc2;
using imgt::Rect;
using Image = imgt::ImageT2<unsigned short>;

namespace {

// lo and hi are the source range; 0 and 0 without detection select the plain factor.
ScaleFilter make(vexil::LogBase* log, unsigned short lo, unsigned short hi, bool detect, unsigned short tgtMax)
{
    ScaleFilter f(log);
    f.initWith(ScaleConfig(lo, hi, detect));
    f.setTgtMax(tgtMax);
    return f;
}

Image row(const std::vector<unsigned short>& v, unsigned short pixelMax)
{
    Image img(static_cast<unsigned long>(v.size()), 1);
    for (std::size_t i = 0; i < v.size(); ++i)
        img.at(i) = v[i];
    img.attrib().pixelMax = pixelMax;
    return img;
}

int count(vexil::LogStrStream& log, const char* sev, const std::string& text)
{
    return vexil::test::countLogRecords(log.stream().str(), sev, text);
}

} // namespace

TEST(ScaleFilter, ThreeModes)
{
    vexil::LogStrStream log;
    // Fixed range.
    Image a = row({65535, 16, 0}, 65535);
    // 16 * 4095 / 65535 is just below 1, so the expected 1 shows rounding; cutting the fraction
    // would give 0.
    MaskedImage<unsigned short> ma(a);
    ASSERT_EQ(make(&log, 0, 65535, false, 4095).process(ma), ERRC_DONE);
    EXPECT_EQ(a.at(0), 4095);
    EXPECT_EQ(a.at(1), 1);
    EXPECT_EQ(a.attrib().pixelMax, 4095);

    // Measured range of the roi; the pixel outside the roi stays.
    Image b = row({1000, 3000, 2000, 9}, 4095);
    // The roi leaves out the 9, which would otherwise become the measured minimum. With the range
    // 1000 to 3000, the value 2000 maps to 127.5 and is rounded to 128.
    MaskedImage<unsigned short> mb(b, Rect(0, 0, 3, 1));
    ASSERT_EQ(make(&log, 0, 0, true, 255).process(mb), ERRC_DONE);
    EXPECT_EQ(b.at(0), 0);
    EXPECT_EQ(b.at(1), 255);
    EXPECT_EQ(b.at(2), 128);
    EXPECT_EQ(b.at(3), 9);

    // A single value in the roi: scaled by tgtMax / pixelMax (here 1: nothing changes).
    Image c = row({1000, 1000, 5}, 4095);
    MaskedImage<unsigned short> mc(c, Rect(0, 0, 2, 1));
    ASSERT_EQ(make(&log, 0, 0, true, 4095).process(mc), ERRC_DONE);
    EXPECT_EQ(c.at(2), 5);
    EXPECT_EQ(count(log, "NOTE ", "Image with value 1000 only, scaling with 1.000000."), 1);

    // The default mode multiplies by tgtMax / pixelMax and rounds.
    Image d = row({16383, 8000, 3}, 16383);
    // 8000 * 4095 / 16383 is about 1999.63 and becomes 2000; 3 gives about 0.75 and becomes 1.
    MaskedImage<unsigned short> md(d);
    ASSERT_EQ(make(&log, 0, 0, false, 4095).process(md), ERRC_DONE);
    EXPECT_EQ(d.at(0), 4095);
    EXPECT_EQ(d.at(1), static_cast<unsigned short>(8000.0 * 4095 / 16383 + 0.5));
    EXPECT_EQ(d.at(2), 1);
    EXPECT_EQ(count(log, "TRACE", "Simple scale image max from-to: 16383 -> 4095"), 1);

    // pixelMax 0: only a note; the pixel maximum still becomes the target maximum.
    Image e = row({7, 7}, 0);
    // With pixelMax 0 the factor tgtMax / pixelMax does not exist, so the pixels stay, yet the
    // status is still ERRC_DONE.
    MaskedImage<unsigned short> me(e);
    ASSERT_EQ(make(&log, 0, 0, false, 4095).process(me), ERRC_DONE);
    EXPECT_EQ(e.at(0), 7);
    EXPECT_EQ(e.attrib().pixelMax, 4095);
    EXPECT_EQ(count(log, "NOTE ", "Image with value 0 only, and pixelMax 0, aborting."), 1);
}

TEST(ScaleFilter, FailuresAndText)
{
    vexil::LogStrStream log;
    Image img = row({10, 20, 30}, 4095);
    const Image src = img.clone();
    MaskedImage<unsigned short> m(img);
    // An all-zero mask leaves no pixel to measure a range from.
    m.mask = imgt::ImageT2<unsigned char>(3, 1, imgt::InitValue<unsigned char>(0, true));
    EXPECT_EQ(make(&log, 0, 0, true, 255).process(m), ERRC_NO_MAPPING);
    EXPECT_EQ(count(log, "ERR  ", "Failed to define minmax for image."), 1);
    EXPECT_EQ(img.attrib().pixelMax, 4095);
    // Now 20 and 30 are measured. The unmasked 10 does not count for the range but is mapped as
    // well: it lies below 20 and ends at 0. The run relies on the failed one having left the
    // pixels alone.
    m.mask.at(1) = 1;
    m.mask.at(2) = 1;
    ASSERT_EQ(make(&log, 0, 0, true, 255).process(m), ERRC_DONE);
    EXPECT_EQ(img.at(0), 0);
    EXPECT_EQ(img.at(2), 255);

    Image other = row({1, 2}, 4095);
    MaskedImage<unsigned short> mo(other);
    // A lower limit above the upper one is reported by an exception, not by a status.
    EXPECT_THROW(make(&log, 500, 100, false, 4095).process(mo), std::invalid_argument);
    Image none;
    MaskedImage<unsigned short> mn(none);
    EXPECT_EQ(make(&log, 0, 0, false, 4095).process(mn), ERRC_NO_PIXELS);
    EXPECT_EQ(make(&log, 1, 2, true, 4095).toStr(),
              "Scale: isEnabled: 1, tgtMax: 4095, debugLevel: 0, detectMinMax: 1, srcMin: 1, srcMax: 2");
}
