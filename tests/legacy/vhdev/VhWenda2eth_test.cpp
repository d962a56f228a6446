// The intraoral demo device as a host drives it through the C interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Vexil.h"
#include "core/errcodes.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "legacy/vhdev/VhDev.h"
#include "legacy/vhdev/TestDevice.h"
#include "legacy/vhdev/VhDevTestSeam.h"
#include "legacy/vhdev/VhWenda2eth.h"
#include "platform/glimtra/glimtra.h"
#include "support/DataRoot.h"

namespace {

using U16 = unsigned short;

// The modulo keeps values within 12 bits and wraps inside the big sample: the last pixel (571, 39)
// gives 3997 + 117 = 4114, which becomes 18. A wrong row or column therefore shows up as a wrong
// value.
U16 sample(int x, int y) { return static_cast<U16>((x * 7 + y * 3) % 4096); }

class IntraDemoHost : public vexil::test::DataRootTest {
protected:
    void SetUp() override
    {
        DataRootTest::SetUp();
        vexil::vhdev::seam::setDemoStepMs(1);
    }
    void TearDown() override
    {
        // The demo step and the device statics outlive a test, so both are put back here;
        // otherwise the 1 ms step and a device already handed out would carry over to whatever
        // runs next in the process.
        DataRootTest::TearDown();
        vexil::vhdev::seam::resetDemoStepMs();
        vexil::CVhDevice::InitStatic();
    }
    void writeSample(int w, int h)
    {
        imgt::ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                img.at(x, y) = sample(x, y);
        img.attrib().pixelUm = 38;
        // A fatal assertion in a helper leaves only the helper. If saving fails, the calling test
        // goes on and fails at its own next check.
        ASSERT_EQ(imgt::io::saveImg(img, R + "/Samples/db_image_intra0.tif"), imgt::io::Ok);
    }
};

TEST_F(IntraDemoHost, GrabFetchAndSaveTheSample)
{
    const int W = 572, H = 40;
    writeSample(W, H);
    ASSERT_EQ(initialize(), VEXIL_OK);
    // Index 0 runs the search for devices, which logs the demo image; index 1 then reads the entry
    // that this search left behind. The order matters, because the second call only looks up the
    // result.
    ASSERT_EQ(VEXIL_inquire_devices(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    EXPECT_NE(logText().find("Intra demo image found."), std::string::npos);
    char name[32] = {0};
    short type = 0, hw = -1, sw = -1, maxMode = 0, maxProg = 0;
    ASSERT_EQ(VEXIL_inquire_devices(1, name, &type, &hw, &sw, &maxMode, &maxProg), VEXIL_OK);
    EXPECT_STREQ(name, "Varnholt WENDA2 ETHERNET");
    EXPECT_EQ(type, 3);
    EXPECT_EQ(maxMode, 6);
    EXPECT_EQ(maxProg, 1);

    ASSERT_EQ(VEXIL_select_device(1), VEXIL_OK);
    short w = 0, h = 0, v = 0, hz = 0, bits = 0, scan = 0;
    ASSERT_EQ(VEXIL_inquire_image(0, 0, 0, &w, &h, &v, &hz, &bits, &scan), VEXIL_OK);
    EXPECT_EQ(std::vector<short>({w, h, v, hz, bits, scan}), (std::vector<short>{W, H, 38, 38, 12, 1}));
    double d = 0;
    EXPECT_EQ(VEXIL_get_Dparam(102, &d), VEXIL_OK);
    EXPECT_DOUBLE_EQ(d, 0.016);

    ASSERT_EQ(VEXIL_init_grabbing(0), VEXIL_OK);
    // Progress advances by a twentieth of the width per poll in integer arithmetic: 1 * 572 / 20 =
    // 28, then 57, up to 572. The twentieth poll already reports the full width but is still busy;
    // only the next one returns OK.
    for (int k = 1; k <= 20; ++k) {
        short p = -1;
        ASSERT_EQ(VEXIL_get_device_status(&p), VEXIL_GRAB_BUSY) << k;
        EXPECT_EQ(p, k * W / 20) << k;
    }
    short p = -1;
    EXPECT_EQ(VEXIL_get_device_status(&p), VEXIL_OK);

    // Inverted; offsets 561..571 (the 11 leftmost columns) are never revealed.
    std::vector<U16> out(W * H);
    ASSERT_EQ(VEXIL_get_image(reinterpret_cast<unsigned char*>(out.data()), 16, 1, 0, 0, W, H), VEXIL_OK);
    // The step of 13 visits rows 0, 13, 26 and 39, so the first and the last row are both covered.
    for (int y = 0; y < H; y += 13)
        for (int x = 0; x < W; ++x)
            ASSERT_EQ(out[y * W + x], x < 11 ? 65535 : 65535 - sample(x, y)) << x << "," << y;

    const std::string saved = R + "/Images/intra.tif";
    ASSERT_EQ(VEXIL_save_image(saved.c_str(), nullptr, 4), VEXIL_OK);
    BITMAPINFOHEADER hdr;
    short st = 0;
    U16* back = IpReadImage(0, saved.c_str(), &hdr, &st);
    ASSERT_NE(back, nullptr);
    // The file keeps the values that the fetched image inverts: sample(100, 3) is 709 here, while
    // the same pixel in out is 65535 - 709 = 64826.
    EXPECT_EQ(back[3 * W + 100], sample(100, 3)) << "the sample as it is";
    // The reader returns an array that the caller owns and must release with delete[].
    delete[] back;
    EXPECT_EQ(VEXIL_finish_grabbing(), VEXIL_OK);

    // The factory handed its device over: selecting again finds nothing to hand out.
    EXPECT_EQ(VEXIL_select_device(1), VEXIL_DEV_NOT_PRESENT);
    EXPECT_NE(logText().find("Failed to instantiate session."), std::string::npos);
}

TEST_F(IntraDemoHost, InquiryWithoutDemosLeavesTheSlotEmpty)
{
    // The sample is on disk, so the empty slot below results from how the inquiry is made and not
    // from a missing image.
    writeSample(40, 30);
    ASSERT_EQ(initialize(), VEXIL_OK);
    ASSERT_EQ(VEXILVH_inquire_devices(0, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_OK);
    EXPECT_EQ(VEXIL_inquire_devices(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), VEXIL_DEV_NOT_PRESENT);
    EXPECT_EQ(VEXIL_select_device(1), VEXIL_DEV_NOT_PRESENT);
}

class IntraDemoDevice : public vexil::test::VhDevTest {};

// Deriving from the device gives the test access to its mode table without widening the device's
// own interface.
struct IntraProbe : vexil::CVhWenda2eth {
    int threshold(int row) const { return m_modeTable[row].uAutoExpThreshold; }
};

TEST_F(IntraDemoDevice, ModeTableAndDemoAnswers)
{
    // The ini has to be in place before the probe is constructed. The one B2 key reaches rows 2
    // and 5, while rows 0 and 4 keep 320 and 410.
    config("[WENDA_PARAMETERS]\nAutoExpThresholdB2 = 600\n");
    IntraProbe d;
    EXPECT_STREQ(d.name(), "Varnholt WENDA2 ETHERNET");
    EXPECT_EQ(d.threshold(0), 320);
    EXPECT_EQ(d.threshold(2), 600) << "from the ini";
    EXPECT_EQ(d.threshold(5), 600);
    EXPECT_EQ(d.threshold(4), 410);
    EXPECT_EQ(d.devType(), 3);
    int v[6] = {};
    d.setDemoImagePath(file("missing.tif"));
    EXPECT_EQ(d.selectDev(), VEXIL_OUT_OF_MEMORY) << "a sample that cannot be read is reported";
    // The failed selection does not block inquiries: mode 5 still answers with its own size and a
    // pixel size of 19.
    ASSERT_EQ(d.inquireImage(5, 0, 1, v[0], v[1], v[2], v[3], v[4], v[5]), VEXIL_OK);
    EXPECT_EQ(std::vector<int>(v, v + 6), (std::vector<int>{1952, 1400, 19, 19, 12, 1}));

    imgt::ImageT2<U16> img(50, 30);
    img.fill(700);
    ASSERT_EQ(imgt::io::saveImg(img, file("s.tif")), imgt::io::Ok);
    d.setDemoImagePath(file("s.tif"));
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    ASSERT_EQ(d.inquireImage(0, 0, 0, v[0], v[1], v[2], v[3], v[4], v[5]), VEXIL_OK);
    EXPECT_EQ(std::vector<int>(v, v + 6), (std::vector<int>{50, 30, 38, 38, 12, 1})) << "the sample as mode 0";

    double x = 0;
    EXPECT_EQ(d.getD(102, &x), VEXIL_OK);
    EXPECT_DOUBLE_EQ(x, 0.016);
    EXPECT_EQ(d.getD(5, &x), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(d.getD(100, nullptr), VEXIL_INVALID_PARAMETER_VALUE);
    short t[30];
    EXPECT_EQ(d.getSetParams(2, t), VEXIL_OK);
    EXPECT_EQ(t[0], 5);
    EXPECT_EQ(t[3], 60);
    EXPECT_EQ(d.getSetParams(5, t), VEXIL_BAD_PARAM_OPERATION);
    EXPECT_EQ(d.getSetParams(2, nullptr), VEXIL_INVALID_PARAMETER_VALUE);
    wchar_t text[8];
    EXPECT_EQ(d.getS(110, text, sizeof text), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(d.setD(2000, 0), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(d.setD(2000, 50), VEXIL_OK);
    EXPECT_EQ(d.setD(108, 1), VEXIL_OK);
    long count = 0;
    EXPECT_EQ(d.getParams(0, nullptr, nullptr, 0, 0, &count), VEXIL_OK);
    short ready = 9;
    EXPECT_EQ(d.getReadyRequest(&ready), VEXIL_OK);
    EXPECT_EQ(ready, 0);
    EXPECT_STREQ(d.reprcFileTag(), "INTRA");

    ASSERT_EQ(d.initGrabbing(vexil::session::GT_ARG1, false), VEXIL_OK);
    short p = -1;
    EXPECT_EQ(d.getDeviceStatus(&p), VEXIL_GRAB_BUSY);
    // Integer division again: 50 / 20 gives 2 columns after the first poll.
    EXPECT_EQ(p, 50 / 20);
    EXPECT_EQ(d.finishGrabbing(), VEXIL_OK);
    EXPECT_EQ(d.unselectDev(), VEXIL_OK);
}

} // namespace
