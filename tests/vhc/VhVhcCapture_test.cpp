// The control-box device's capture cycle on its own: failures of the box and of the PC, and the raw
// frame taken from a list of test images.
#include "vhc/VhVhc.h"

#include "controlbox/controlBoxSim.h"
#include "controlbox/controlBoxTcp.h"
#include "core/env.h"
#include "core/errcodes.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "support/BigAllocFailure.h"
#include "vhcDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

namespace vexil::vhc {
namespace {

using sim::ControlBoxSim;
using sim::ControlBoxTcp;
using test::TestVhc;

class VhcCapture : public test::VhcDeviceTest {
protected:
    void SetUp() override
    {
        VhcDeviceTest::SetUp();
        Env::isVexilInitCalled(true);
        tcp = std::make_unique<ControlBoxTcp>(box);
        tcp->start();
    }
    void TearDown() override
    {
        tcp.reset();
        EXPECT_EQ(box.errors(), "");
        Env::isVexilInitCalled(false);
        VhcDeviceTest::TearDown();
    }
    std::unique_ptr<TestVhc> device()
    {
        auto d = std::make_unique<TestVhc>();
        d->mHost = "127.0.0.1";
        d->mComm = tcpLink(tcp->port());
        return d;
    }
    // Waits up to ms for the device's status to become want.
    static bool waitDeviceStatus(TestVhc& d, short want, int ms = 5000)
    {
        const long long end = test::steadyMs() + ms;
        while (d.mDeviceStatus != want && test::steadyMs() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return d.mDeviceStatus == want;
    }

    ControlBoxSim box;
    std::unique_ptr<ControlBoxTcp> tcp;
};

// The start's first exchange fails: a box that closes the link is asked once more over a link
// opened again, one whose reply breaks the protocol is not; either way the start gives the code, and
// the link goes without a goodbye (the next start looks for the box afresh).
TEST_F(VhcCapture, FailingVersionQueryGivesItsCode)
{
    const struct {
        const char* what;
        ControlBoxSim::Reply reply;
        int asked;
    } cases[] = {
        {"closed", ControlBoxSim::Reply::closeNow(), 2},
        {"garbled", ControlBoxSim::Reply::raw("GET-VRX 2.6.4"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        box.setReply("GET_VRS", c.reply);
        const int asked = box.count("GET_VRS");
        auto d = device();
        EXPECT_EQ(d->initGrabbing(session::GT_ARG0, false), VEXIL_TRANSFER_ERROR) << cap->text();
        EXPECT_EQ(box.count("GET_VRS") - asked, c.asked);
        EXPECT_EQ(box.count("SET_PAR"), 0);
        EXPECT_EQ(d->mComm, nullptr);
        EXPECT_EQ(d->mLiveThreads, 0);
        d.reset();
        EXPECT_EQ(box.count("CLS_SES"), 0);
    }
}

TEST_F(VhcCapture, NotInitialisedLibraryStartsNoCapture)
{
    Env::isVexilInitCalled(false);
    auto d = device();
    EXPECT_EQ(d->initGrabbing(session::GT_ARG0, false), VEXIL_NOT_INITIALIZED);
    EXPECT_EQ(box.count("SET_PAR"), 0);
    EXPECT_EQ(d->finishGrabbing(), VEXIL_NOT_INITIALIZED);
}

// No memory for the frame buffers of a big sensor: the capture stops with 22.
TEST_F(VhcCapture, OutOfMemoryForTheFrameEndsTheCapture)
{
    box.setSensorParams('2', 1500, 1000, "SN:ABCDEF 00000002 00026402");
    auto d = device();
    test::BigAllocFailure oom(1 << 20);
    ASSERT_EQ(d->initGrabbing(session::GT_ARG0, false), VEXIL_OK);
    ASSERT_TRUE(waitDeviceStatus(*d, VEXIL_OUT_OF_MEMORY)) << cap->text();
    short progress = -1;
    EXPECT_EQ(d->getDeviceStatus(&progress), VEXIL_OUT_OF_MEMORY);
    EXPECT_EQ(d->finishGrabbing(), VEXIL_OUT_OF_MEMORY);
    EXPECT_GE(oom.refused(), 1);
    EXPECT_TRUE(cap->contains("FATAL")) << cap->text();
    EXPECT_TRUE(cap->contains("Out Of Memory Error"));
    EXPECT_EQ(d->mLiveThreads, 0);
}

// The image list: [DALLOW] files, index and loop of the file that [DALLOW] InputImagePath names.
TEST_F(VhcCapture, RawFrameFromAnImageList)
{
    constexpr unsigned long w = 40, h = 30;
    imgt::ImageT2<unsigned short> img(w, h);
    for (unsigned long y = 0; y < h; ++y)
        for (unsigned long x = 0; x < w; ++x)
            img.at(x, y) = static_cast<unsigned short>(x + 100 * y);
    const std::string tif = file("list0.tif");
    ASSERT_EQ(imgt::io::saveImg(img, tif), imgt::io::Ok);
    const std::string list = file("list.ini");
    auto writeList = [&](const std::string& body) {
        std::ofstream(list) << "[DALLOW]\n" << body;
    };
    configure("[DALLOW]\nInputImagePath = " + list + "\n");

    TestVhc d;
    d.setSize(w, h);
    ASSERT_TRUE(d.initImageBuffers());
    const struct {
        const char* name;
        std::string body;
        bool loads;
        const char* log;
    } cases[] = {
        {"empty list", "files = \n", false, "No images listed. aborting."},
        {"index too high", "files = \"" + tif + "\"\nindex = 1\n", false, "Too high index: 1, list size: 1."},
        {"looping", "files = \"" + tif + "\"\nindex = 3\nloop = 1\n", true, "Looping from beginning."},
        {"below zero", "files = \"" + tif + "\"\nindex = -4\n", true, "No index/below zero -> starting from beginning"},
        {"missing list", "", false, "No images listed. aborting."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure("[DALLOW]\nInputImagePath = " + list + "\n");
        std::filesystem::remove(list);
        if (!c.body.empty())
            writeList(c.body);
        std::fill(d.m_pImage, d.m_pImage + w * h, 7);
        SIZE size{static_cast<int>(w), static_cast<int>(h)};
        d.getImageFromList(size);
        EXPECT_TRUE(cap->contains(c.log)) << cap->text();
        EXPECT_EQ(d.m_pImage[w * h - 1], c.loads ? (w - 1) + 100 * (h - 1) : 7);
        if (c.loads) {
            EXPECT_TRUE(cap->contains("Loading list[0]. list size: 1."));
            std::ifstream in(list);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
            EXPECT_NE(text.find("index=1"), std::string::npos) << text;
        }
    }
}

} // namespace
} // namespace vexil::vhc
