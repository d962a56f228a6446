/*
 * Checks how an autofocus picture becomes the result message: the middle band is kept, scaled to
 * 65 columns and sent with the layer position and the new scale. Ramp images go through the
 * message, and the arguments read back are compared with values worked out from the kept band.
 * Since grey grows with the column, two samples of the picture reveal where the band was cut.
 */
#include "sensor/autofocus/AutofocusResultMessage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/ExceptionText.h"

namespace af = vexil::sensor::autofocus;
namespace msg = vexil::sensor::reco::msg;
using U16 = unsigned short;

namespace {

// Columns ramp 0 .. width - 1 (times 50), so the picture shows which band was kept.
imgt::ImageT2<U16> ramp(int w, int h)
{
    imgt::ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    // Keep w at 1311 or less: 50 * 1310 = 65500 still fits 16 bits, while one more column would
    // wrap and break the ramp.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<U16>(50 * x);
    return img;
}

template <typename T>
T arg(const vexil::sensor::reco::RecoMsg& m, msg::ArgId id)
{
    vexil::utils::ParsedArg<T> a;
    m.getArg(id, a);
    EXPECT_TRUE(a.present) << id;
    return a.value;
}

} // namespace

TEST(AutofocusResultMessage, KeepsTheCentred32MillimetresScaledTo65Pixels)
{
    // The band is 32 mm times the scale, truncated and limited to the image width: 32 * 3.937 =
    // 125.98 gives 125 columns, but an image of 100 columns stays whole.
    const struct {
        const char* name;
        int w;
        int h;
        double ppm;
        int band; // columns kept
    } cases[] = {
        {"wide image", 1000, 400, 3.937, 125},
        {"narrower than 32 mm", 100, 80, 3.937, 100},
        {"no scale", 300, 90, 0.0, 300},
    };
    for (const auto& c : cases) {
        const imgt::ImageT2<U16> img = ramp(c.w, c.h);
        af::AutofocusResultMessage result(img, -3, c.ppm);
        const vexil::sensor::reco::RecoMsg m = result.createMessage();
        // Rows scale by the same factor as columns: 400 * 65 / 125 = 208, and 90 * 65 / 300 = 19.5
        // rounds up to 20.
        const int h = static_cast<int>(std::lround(c.h * 65.0 / c.band));
        EXPECT_EQ(m.getMsgId(), msg::MSG_FINAL_IMG_DATA) << c.name;
        EXPECT_EQ(arg<int>(m, msg::ARG_WIDTH), 65) << c.name;
        EXPECT_EQ(arg<int>(m, msg::ARG_HEIGHT), h) << c.name;
        EXPECT_EQ(arg<int>(m, msg::ARG_AUTOFOCUS_POSITION), -3) << c.name;
        EXPECT_NEAR(arg<double>(m, msg::ARG_PIXELS_PER_MM), c.ppm * 65 / c.band, 1e-12) << c.name;
        vexil::utils::ParsedArg<char*> px;
        m.getArg(msg::ARG_IMG_DATA, px);
        ASSERT_EQ(px.length, 65 * h) << c.name;
        // The kept band is centred: the middle of the picture shows the middle of the image.
        const int mid = static_cast<unsigned char>(px.value[65 * (h / 2) + 32]);
        // Grey is relative to the last column of the whole image, not of the band: for 1000
        // columns the middle is 255 * 500 / 999 = 127.6.
        EXPECT_NEAR(mid, 255.0 * (c.w / 2) / (c.w - 1), 255.0 * 3 / c.band + 1) << c.name;
        const int left = static_cast<unsigned char>(px.value[65 * (h / 2)]);
        EXPECT_NEAR(left, 255.0 * ((c.w - c.band) / 2) / (c.w - 1), 255.0 * 3 / c.band + 1) << c.name;
    }
}

TEST(AutofocusResultMessage, AnEmptyImageHasNoAnswer)
{
    const imgt::ImageT2<U16> empty;
    EXPECT_NE(vexil::test::exceptionText([&] { af::AutofocusResultMessage(empty, 0, 4.0); }).find("No image data"),
              std::string::npos);
}
