/*
 * Runs the exposure calculation on a worker thread against a fake facade and checks what arrives
 * there. The facade hands out the image, regions and exposure settings and records the delivered
 * value and the number of deliveries. The calculator is shared between test and worker, so the
 * settings written during a run can be read back from it. Results are read after join or after the
 * worker's destructor, because before that the thread may still be busy.
 */
#include "preprc/xqvWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/VhException.h"
#include "core/logBase.h"
#include "preprc/xqvCalculatorZyrex.h"
#include "preprc/xqvWorkerDataFacade.h"
#include "support/LogCapture.h"

using namespace vexil::preprc;
using imgt::Rect;
using vexil::Sptr;
using Image = imgt::ImageT2<unsigned short>;

namespace {

class FakeFacade : public XqvWorkerDataFacade {
public:
    const Image& getCalibratedImage() override
    {
        // The exception leaves from the image request, so it arises in the middle of the worker's
        // job and not in the test body.
        if (failImage)
            throw std::runtime_error("no image");
        return image;
    }
    std::vector<Rect> getExposuredRois() override { return rois; }
    int getProg() override { return 5200; }
    double getKv() override { return 66.0; }
    double getMa() override { return 8.0; }
    double getDiv() override { return 2.0; }
    void setFinalXqv(int v) override
    {
        xqv = v;
        ++calls;
    }

    Image image;
    std::vector<Rect> rois;
    bool failImage = false;
    // Written by the worker thread and read by the test, hence atomic. The start value -100
    // differs from -1, which is a real result for a run without regions.
    std::atomic<int> xqv{-100};
    std::atomic<int> calls{0};
};

// Textured 400 x 300 image.
Image texture()
{
    Image img(400, 300);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                static_cast<unsigned short>(9000 + 3000 * std::sin(x * 0.2) * std::sin(y * 0.15) + (x * 7 + y) % 11);
    return img;
}

class XqvWorkerTest : public vexil::test::EnvTempDirTest {
protected:
    void SetUp() override
    {
        EnvTempDirTest::SetUp();
        loadVexilIni("");
        facade->image = texture();
    }
    // Both objects are built anew for each test, as gtest constructs a fresh fixture every time.
    Sptr<XqvCalculatorZyrex4Kestra> calc{new XqvCalculatorZyrex4Kestra};
    Sptr<FakeFacade> facade{new FakeFacade};
};

} // namespace

TEST_F(XqvWorkerTest, HandsTheCalculatorsValueToTheFacade)
{
    struct Case {
        std::vector<Rect> rois;
        bool logged;
    } cases[] = {
        {{Rect(40, 40, 300, 200)}, true},
        {{}, false}, // no region: -1, with a null logger
    };
    for (const Case& c : cases) {
        facade->rois = c.rois;
        facade->calls = 0;
        // Declared before the worker so that it is destroyed after it; the thread may log until
        // the worker has gone.
        vexil::LogStrStream log;
        // A wrong value on purpose: the run has to replace it with 1, which is checked below.
        calc->bin = 3;
        XqvThreadWorker w(calc, facade, c.logged ? &log : nullptr);
        w.run();
        w.join();
        ASSERT_EQ(facade->calls, 1);
        EXPECT_EQ(calc->bin, 1);
        EXPECT_EQ(calc->div, 2.0);
        EXPECT_EQ(calc->prog, 5200);
        EXPECT_EQ(calc->rois, c.rois);

        // The same calculation on this thread gives the same value.
        XqvCalculatorZyrex4Kestra direct;
        direct.bin = 1;
        direct.div = 2.0;
        direct.prog = 5200;
        direct.rois = c.rois;
        const int expected = direct.calculate(facade->image).xqv;
        EXPECT_EQ(facade->xqv, expected);
        if (c.rois.empty())
            EXPECT_EQ(facade->xqv, -1);
        else
            EXPECT_GE(facade->xqv, 0);

        std::string text;
        log.appendTo(text);
        if (c.logged) {
            EXPECT_NE(text.find("Xqv calculation start."), std::string::npos);
            EXPECT_NE(text.find("Xqv calculation done."), std::string::npos);
            EXPECT_NE(text.find("prog: 5200 (66,8), div: 2"), std::string::npos) << text;
        }
    }
}

TEST_F(XqvWorkerTest, AFailureStaysOnTheThreadAndInTheLog)
{
    vexil::test::LogCapture cap(dir());
    facade->failImage = true;
    XqvThreadWorker w(calc, facade, nullptr);
    w.run();
    w.join();
    EXPECT_EQ(facade->calls, 0);
    EXPECT_TRUE(cap.contains("Xqv calculation failed. Exception: no image."));
    try {
        // Joining does not make the worker reusable: the thread object is kept, so a second run is
        // refused with an exception on the caller's thread.
        w.run();
        FAIL() << "second run accepted";
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find("Run called while thread non-null."), std::string::npos);
    }
}

TEST_F(XqvWorkerTest, NullWorkerAndAnUnjoinedWorker)
{
    XqvNullWorker null;
    null.setLogger(nullptr);
    null.run();
    null.join();
    EXPECT_EQ(facade->calls, 0);
    {
        // Released without join: the destructor waits for the thread.
        facade->rois = {Rect(40, 40, 300, 200)};
        XqvThreadWorker w(calc, facade, nullptr);
        w.run();
    }
    // Without the wait in the destructor this count could still be 0 here.
    EXPECT_EQ(facade->calls, 1);
}
