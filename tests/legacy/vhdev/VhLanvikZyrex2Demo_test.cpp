// The older unit's heads in demo mode: a sample image instead of the unit, no link.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "core/errcodes.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "legacy/vhdev/LanvikTest.h"
#include "legacy/vhdev/VhDevTestSeam.h"

namespace {

using vexil::test::CephProbe;
using vexil::test::PanProbe;

// Runs the pan and ceph heads through selecting, grabbing and parameter calls with no unit behind
// them. Three tests hand a generated TIFF to the probe first, and that path is what puts the head
// in demo mode; the last leaves the path unset and checks the ordinary parameter block. A pan
// capture goes selectDev, initGrabbing, polling getDeviceStatus until VEXIL_OK, finishGrabbing,
// getImage, unselectDev. The ceph head is taken through the same start, which it refuses.
class LanvikDemo : public vexil::test::LanvikTest {
protected:
    std::string sample()
    {
        const std::string path = file("demo.tif");
        imgt::ImageT2<unsigned short> img(64, 32);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 64; ++x)
                img.at(x, y) = static_cast<unsigned short>(x * 10 + y);
        // EXPECT, not ASSERT: a gtest ASSERT returns without a value and would not compile in a
        // function that returns a string. A failed save is recorded and the path still goes back.
        EXPECT_EQ(imgt::io::saveImg(img, path), imgt::io::Ok);
        return path;
    }
};

TEST_F(LanvikDemo, PanCapturesTheSampleWithoutAUnit)
{
    // No configuration line and no peer: demo mode needs neither.
    // Steps long enough for the host to see the busy ones.
    vexil::vhdev::seam::setDemoStepMs(5);
    PanProbe d;
    d.setDemoImagePath(sample());
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    ASSERT_EQ(d.initGrabbing(vexil::session::GT_ARG0, false), VEXIL_OK);
    std::vector<short> seen;
    // The loop below polls without a pause; this limit makes a grab that never ends fail the
    // assertion after it instead of hanging the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    short st = 0;
    do {
        short progress = 0;
        st = d.getDeviceStatus(&progress);
        // Only changes are stored, so busy, busy, ok becomes busy, ok and the list stays short
        // however often the loop turns.
        if (seen.empty() || seen.back() != st)
            seen.push_back(st);
    } while (st != VEXIL_OK && std::chrono::steady_clock::now() < until);
    ASSERT_EQ(st, VEXIL_OK);
    EXPECT_NE(std::find(seen.begin(), seen.end(), VEXIL_GRAB_BUSY), seen.end());
    EXPECT_EQ(d.finishGrabbing(), VEXIL_OK);
    std::vector<unsigned short> out(64 * 32);
    EXPECT_EQ(d.getImage(reinterpret_cast<unsigned char*>(out.data()), 16, 1, 0, 0, 64, 32), VEXIL_OK);
    EXPECT_FALSE(cap->contains("Connect"));
    // Unselecting ends the grab thread here too.
    EXPECT_EQ(d.unselectDev(), VEXIL_OK);
    EXPECT_TRUE(d.m_threadDone.load());
}

TEST_F(LanvikDemo, PanParametersAnswerWithoutValues)
{
    PanProbe d;
    d.setDemoImagePath(sample());
    d.m_unitProgram = 30;
    d.m_parts = 2;

    // The preset -5 shows that an OK answer can come with the variable untouched, so a caller
    // cannot take the code alone as proof of a value.
    double v = -5;
    EXPECT_EQ(d.getD(1003, &v), VEXIL_OK);
    EXPECT_EQ(v, -5) << "the head's values are not given";
    EXPECT_EQ(d.getD(108, &v), VEXIL_OK) << "the common ones are";
    EXPECT_EQ(v, d.m_binning);

    wchar_t text[64];
    EXPECT_EQ(d.getS(110, text, sizeof text), VEXIL_VALUE_NOT_AVAILABLE);

    const int binning = d.m_binning;
    EXPECT_EQ(d.setD(108, 7), VEXIL_OK);
    EXPECT_EQ(d.m_binning, binning);
    EXPECT_EQ(d.setD(2000, 500), VEXIL_INVALID_PARAMETER_VALUE) << "the JPEG quality is still checked";
    VexilParam rec{};
    rec.tag = 108;
    rec.value = 2;
    EXPECT_EQ(d.setParams(&rec, 1), VEXIL_OK);
    EXPECT_EQ(d.m_binning, binning);

    std::vector<VexilParam> records(8);
    char strings[64];
    std::memset(strings, 0x55, sizeof strings);
    // Preset to a wrong count, so the 0 expected below must have been written by the call.
    long filled = 3;
    EXPECT_EQ(d.getParams(0, records.data(), strings, static_cast<long>(records.size() * sizeof(VexilParam)),
                          sizeof strings, &filled),
              VEXIL_OK);
    EXPECT_EQ(filled, 0);
    EXPECT_EQ(strings[0], 0x55) << "demo mode answers before the string area is touched";

    short table[30];
    for (short& t : table)
        t = 7;
    EXPECT_EQ(d.getSetParams(2, table), VEXIL_OK);
    EXPECT_EQ(table[0], 7);
}

TEST_F(LanvikDemo, CephSelectsWithoutAThreadAndItsGrabStartFailsAtOnce)
{
    CephProbe d;
    d.setDemoImagePath(sample());
    EXPECT_EQ(d.selectDev(), VEXIL_OK);
    EXPECT_TRUE(d.m_threadDone.load()) << "no grab thread";
    // Nothing would take the start request: it ends at once instead of waiting for ever.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(d.initGrabbing(vexil::session::GT_ARG0, false), VEXIL_CONNECTION_TO_SENSOR_IS_BAD);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(d.finishGrabbing(), VEXIL_OK);
    EXPECT_EQ(d.unselectDev(), VEXIL_OK);
}

TEST_F(LanvikDemo, PanParameterBlockClearsTheStringArea)
{
    PanProbe d;
    std::vector<VexilParam> records(4);
    // The text is read back through a wchar_t pointer, so the char array needs that type's
    // alignment.
    alignas(wchar_t) char strings[200];
    std::memset(strings, 0x55, sizeof strings);
    long filled = 0;
    // 504 gives no record (36 from the pan head): the area is cleared all the same.
    EXPECT_EQ(d.getParams(504, records.data(), strings, static_cast<long>(records.size() * sizeof(VexilParam)),
                          sizeof strings, &filled),
              VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(filled, 0);
    // Both strings are built with an explicit length, so the comparison covers all 200 bytes and
    // does not stop at the first zero.
    EXPECT_EQ(std::string(strings, sizeof strings), std::string(sizeof strings, '\0'));

    // A text record leaves zeros after its text.
    std::memset(strings, 0x55, sizeof strings);
    EXPECT_EQ(d.getParams(110, records.data(), strings, static_cast<long>(records.size() * sizeof(VexilParam)),
                          sizeof strings, &filled),
              VEXIL_OK);
    EXPECT_EQ(filled, 1);
    // Bytes taken by the text and its terminator: 25 characters with a 4-byte wchar_t take 26 * 4
    // = 104, leaving 96 that must be zero.
    const std::size_t used = (std::wcslen(reinterpret_cast<const wchar_t*>(strings)) + 1) * sizeof(wchar_t);
    EXPECT_EQ(std::string(strings + used, sizeof strings - used), std::string(sizeof strings - used, '\0'));
}

} // namespace
