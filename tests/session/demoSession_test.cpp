/*
 * Drives a `DemoSession` through its public calls against images written on the spot from a known
 * pixel formula, so that expected pixels can be computed rather than stored. The usual path is to
 * inquire the image, start a capture that reveals columns band by band on its own thread, poll the
 * status until the full width is reported, and then copy, finish or save the pixels. The fixture
 * shortens the capture's pauses through a timing seam and restores them after each test. Other
 * tests cover unreadable files, refused arguments and how quickly a running capture ends when it
 * is unselected, restarted or deleted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/VhException.h"
#include "core/errcodes.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "session/demoSession.h"
#include "session/demoSessionTestSeam.h"
#include "support/Elapsed.h"
#include "support/LogCapture.h"

using namespace vexil;
using vexil::session::DemoSession;
using vexil::test::readFile;
using vexil::test::writeFile;

namespace {

// Source value at (x, y); (0, 0) lies above the demo maximum 4095.
unsigned short sourceValue(int x, int y)
{
    // At the sizes used here the formula stays below the maximum: the largest image is 100 by 4
    // and its last pixel is 99 * 37 + 3 * 11 = 3696. So (0, 0) is the single pixel that exercises
    // the clamp, and the inverted image is expected to hold 0 there and 4095 - v elsewhere.
    return x == 0 && y == 0 ? 5000 : static_cast<unsigned short>(x * 37 + y * 11);
}

// The demo timing is set through a free function and not on a session, so it outlives the sessions
// of a test. That is why it is set before each test and reset after it; a test that needs other
// pauses sets them before it starts its capture.
class Demo : public vexil::test::EnvTempDirTest {
protected:
    void SetUp() override
    {
        EnvTempDirTest::SetUp();
        loadVexilIni("");
        // The last value is the pause between bands. With 1 the capture still advances in steps
        // that polling can observe, while the two earlier pauses take no time.
        session::seam::setDemoTiming({0, 0, 1});
    }
    void TearDown() override
    {
        // Torn down in the reverse order of SetUp, so the timing is restored while the base
        // fixture is still in place.
        session::seam::resetDemoTiming();
        EnvTempDirTest::TearDown();
    }

    // Writes a w by h image of `sourceValue` pixels into the test's directory and returns its
    // path. Tests that need several images at once pass different names, since the default name
    // would be written again.
    std::string writeImage(int w, int h, const std::string& name = "demo0.tif")
    {
        imgt::ImageT2<unsigned short> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = sourceValue(x, y);
        // The inquiry is expected to report this 100 as the resolution in both directions.
        img.attrib().pixelUm = 100;
        const std::string path = file(name);
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        // After a failed save the path is still returned and the test goes on to fail at its
        // inquiry.
        EXPECT_EQ(imgt::io::saveImg(img, path), imgt::io::Ok);
        return path;
    }

    // Polls until the capture reports done; the progress values seen on the way.
    static std::vector<short> waitDone(DemoSession& s)
    {
        // Holds each progress value once per run of equal readings. The first reading is stored in
        // any case, so the result is not empty and callers may use `back()` on it.
        std::vector<short> seen;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            // Preset to -1 so that a call which leaves the progress unwritten shows up as -1 in
            // the list.
            short p = -1;
            const short rc = s.getDeviceStatus(&p);
            if (seen.empty() || seen.back() != p)
                seen.push_back(p);
            // A timeout returns the same way as success. Callers tell the two apart by comparing
            // the last value with the image width.
            if (rc == VEXIL_OK || std::chrono::steady_clock::now() > limit)
                return seen;
            // While the capture runs only these two codes are expected. Another code is recorded
            // as a failure, but polling continues until the capture is done or the limit is
            // reached.
            EXPECT_TRUE(rc == VEXIL_GRAB_NOT_READY || rc == VEXIL_GRAB_BUSY) << rc;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Inquires with fixed leading arguments and checks the outputs that are the same for each
    // readable test image: equal x and y resolution and 16 bits. After an error the outputs are
    // not checked, since they need not describe an image.
    static int inquire(DemoSession& s, int& w, int& h, int& res)
    {
        int yr = 0, bpp = 0, six = 0;
        const int rc = s.inquireImage(0, 0, 1, w, h, res, yr, bpp, six);
        if (rc == VEXIL_OK) {
            EXPECT_EQ(yr, res);
            EXPECT_EQ(bpp, 16);
            EXPECT_EQ(six, 1);
        }
        return rc;
    }
};

TEST_F(Demo, FixedAnswersAndParameterTable)
{
    // The file is not created. The answers tested here have to come without the image being read.
    DemoSession s(1, 15, file("none.tif"), "Demo name");
    EXPECT_EQ(s.sessionId(), 15);
    EXPECT_STREQ(s.name(), "Demo name");
    EXPECT_STREQ(s.reprcFileTag(), "?");
    // An unknown tag such as 5 or 103 gives 36 and also writes 0. The preset of -1 in the loop
    // proves that the 0 was written and not just left there.
    const struct {
        int tag;
        short rc;
        double value;
    } cases[] = {{100, 1, 66}, {101, 1, 5}, {102, 1, 180}, {108, 1, 1}, {109, 1, 15}, {5, 36, 0}, {103, 36, 0}};
    for (const auto& c : cases) {
        double v = -1;
        EXPECT_EQ(s.getD(c.tag, &v), c.rc) << c.tag;
        EXPECT_EQ(v, c.value) << c.tag;
    }
    EXPECT_EQ(s.getS(1, nullptr, 0), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(s.setD(1, 2.0), VEXIL_OK);
    EXPECT_EQ(s.getParams(0, nullptr, nullptr, 0, 0, nullptr), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(s.setParams(nullptr, 0), VEXIL_NOT_AVAILABLE);

    vexil::test::LogCapture cap(dir());
    // Operations 2 and 4 succeed while 5 and 0 are refused, yet all four fill the table the same
    // way.
    for (short op : {2, 4, 5, 0}) {
        // One entry more than the 30 that are filled. The 31st keeps its 7 unless the call writes
        // too far.
        std::vector<short> t(31, 7);
        EXPECT_EQ(s.getSetParams(op, t.data()), op == 2 || op == 4 ? VEXIL_OK : VEXIL_BAD_PARAM_OPERATION) << op;
        // 32769 does not fit a signed short: the entry is stored as -32767, and the cast brings
        // back 65536 - 32767 = 32769.
        for (int i = 0; i < 30; ++i)
            ASSERT_EQ(static_cast<unsigned short>(t[static_cast<size_t>(i)]), 32769) << op;
        EXPECT_EQ(t[30], 7) << "written past the 30 entries";
    }
    // Operation 3 reads the table instead of filling it. Entry 1 is the one that shows up in the
    // log as the mode, and the whole table must come back unchanged.
    std::vector<short> t(30, 7);
    t[1] = 4;
    EXPECT_EQ(s.getSetParams(3, t.data()), VEXIL_OK);
    EXPECT_EQ(t, std::vector<short>({7, 4, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                     7, 7, 7}));
    EXPECT_TRUE(cap.contains("VEXIL_SET_PARAM: mode: 4."));
    EXPECT_EQ(s.getSetParams(2, nullptr), VEXIL_INVALID_PARAMETER_VALUE);
}

TEST_F(Demo, UnreadableImageGives218AndAnEmptyCapture)
{
    // Two ways to fail: one path does not exist, the other exists but does not hold a TIFF. Both
    // must give the same answers.
    writeFile(file("bad0.tif"), "not a tiff");
    for (const std::string& path : {file("missing0.tif"), file("bad0.tif")}) {
        DemoSession s(1, 15, path, "Demo");
        int w = -1, h = -1, r = -1;
        EXPECT_EQ(inquire(s, w, h, r), VEXIL_FILE_IMAGE_READ_ERROR) << path;
        short p = -1;
        // With no image the width is 0, so progress 0 already counts as done and the status is OK
        // instead of not ready. Starting and unselecting must still work on such a session.
        EXPECT_EQ(s.getDeviceStatus(&p), VEXIL_OK);
        EXPECT_EQ(p, 0);
        EXPECT_EQ(s.initGrabbing(session::GT_ARG0, false), VEXIL_OK);
        EXPECT_EQ(s.unselectDev(), VEXIL_OK);
    }
}

TEST_F(Demo, CaptureRevealsBandsAndImageIsInvertedOnce)
{
    const int W = 40, H = 6;
    DemoSession s(1, 15, writeImage(W, H), "Demo");
    int w = 0, h = 0, r = 0;
    ASSERT_EQ(inquire(s, w, h, r), VEXIL_OK);
    ASSERT_EQ(inquire(s, w, h, r), VEXIL_OK); // a repeated inquiry must not invert again
    EXPECT_EQ(w, W);
    EXPECT_EQ(h, H);
    EXPECT_EQ(r, 100);

    // The 0xAB fill makes an untouched buffer recognisable, because the call below returns OK even
    // though it copies nothing.
    std::vector<unsigned char> raw(W * H * 2, 0xAB);
    short p = -1;
    EXPECT_EQ(s.getDeviceStatus(&p), VEXIL_GRAB_NOT_READY);
    EXPECT_EQ(s.getImage(raw.data(), 16, 1, 0, 0, W, H), VEXIL_OK);
    EXPECT_EQ(raw[0], 0xAB) << "nothing revealed yet, nothing copied";

    ASSERT_EQ(s.initGrabbing(session::GT_ARG0, false), VEXIL_OK);
    const std::vector<short> seen = waitDone(s);
    ASSERT_EQ(seen.back(), W);
    // Progress has to grow strictly and in whole bands of 4 columns; only the final value may be
    // the width itself. Polling may skip bands, so the test does not demand that each one is seen.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LT(seen[i - 1], seen[i]);
        EXPECT_TRUE(seen[i] == W || seen[i] % 4 == 0) << seen[i];
    }
    EXPECT_LE(*std::max_element(seen.begin(), seen.end() - 1), 32) << "last band before the end is 8 steps of 4";
    EXPECT_EQ(s.phase(), 2);

    ASSERT_EQ(s.getImage(raw.data(), 16, 1, 0, 0, W, H), VEXIL_OK);
    // The 16-bit output has rows of exactly W pixels without padding, hence the index y * W + x.
    const auto* px = reinterpret_cast<const unsigned short*>(raw.data());
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // For example (1, 0) holds 37 and must read 4058. Inverted twice it would read 37
            // again, which is how the repeated inquiry above would be noticed.
            const int src = sourceValue(x, y);
            ASSERT_EQ(px[y * W + x], src > 4095 ? 0 : 4095 - src) << x << "," << y;
        }

    // The preview maps the inverted image monotonically onto 0..255.
    std::vector<unsigned char> prev(W * H, 0);
    ASSERT_EQ(s.getImage(prev.data(), 8, 1, 0, 0, W, H), VEXIL_OK);
    // The set is sorted, so its ends are the smallest and largest preview values. The inverted
    // image runs from 0 at (0, 0) to 4084 at (0, 1), and the preview has to use the full 0 to 255
    // for it.
    std::set<unsigned char> values(prev.begin(), prev.end());
    EXPECT_EQ(*values.begin(), 0);
    EXPECT_EQ(*values.rbegin(), 255);
    // Compares only neighbours that rise. Equal preview values are allowed there, because 8 bits
    // cannot keep all 16-bit steps apart.
    for (int i = 1; i < W * H; ++i) {
        if (px[i] > px[i - 1]) {
            ASSERT_GE(prev[i], prev[i - 1]) << i;
        }
    }

    // A second capture on the same session starts from zero again and ends the same.
    ASSERT_EQ(s.initGrabbing(session::GT_ARG1, true), VEXIL_OK);
    EXPECT_EQ(waitDone(s).back(), W);
    EXPECT_EQ(s.unselectDev(), VEXIL_OK);
}

TEST_F(Demo, NarrowImagesAndOverlappingCapturesEnd)
{
    // The first pause of 20 gives the second start time to arrive while the first capture has not
    // revealed anything yet.
    session::seam::setDemoTiming({20, 0, 1});
    // Width 1 is less than one band of 4, and 7 is one band and a rest of 3. In both cases the
    // last band must be cut so that progress ends at the width.
    for (int W : {1, 7}) {
        DemoSession s(2, 15, writeImage(W, 3, "narrow" + std::to_string(W) + ".tif"), "Demo");
        int w = 0, h = 0, r = 0;
        ASSERT_EQ(inquire(s, w, h, r), VEXIL_OK);
        ASSERT_EQ(s.initGrabbing(session::GT_ARG0, false), VEXIL_OK);
        // Started again while the first capture still waits: the first ends, the second runs.
        ASSERT_EQ(s.initGrabbing(session::GT_ARG0, false), VEXIL_OK);
        EXPECT_EQ(waitDone(s).back(), W);
    }
    // Deleted while a capture runs: the destructor stops and joins it.
    auto s = std::make_unique<DemoSession>(1, 15, writeImage(20, 2, "d0.tif"), "Demo");
    int w = 0, h = 0, r = 0;
    ASSERT_EQ(inquire(*s, w, h, r), VEXIL_OK);
    ASSERT_EQ(s->initGrabbing(session::GT_ARG0, false), VEXIL_OK);
    // There is no value to check afterwards: the test passes when the destructor returns, and
    // would hang or crash if the thread were left running.
    s.reset();
}

// However a capture is ended (unselection, a new capture, deletion), its thread is gone at once, in
// the long start-up pauses as well as between bands; a stopped capture reports 111. The pauses last
// longer than the stop bound of a loaded machine: an end that waited for one is seen however busy the
// machine is, and one that did not passes then too. The first band shows its columns only after one
// pause between bands, which is therefore the shorter.
TEST_F(Demo, EndingACaptureStopsItsThreadAtOnce)
{
    const std::string path = writeImage(100, 4);
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // Both pauses are multiples of the bound that is measured below, so an end that sat out even
    // the shorter one takes at least twice the allowed time.
    const int pauseMs = 5 * static_cast<int>(vexil::test::kStopBoundMs);
    const int bandMs = 2 * static_cast<int>(vexil::test::kStopBoundMs);
    enum End { Unselect, Restart, Delete };
    const struct {
        const char* what;
        session::seam::DemoTiming timing;
        bool afterABand; // else a short while after the start
        End end;
    } cases[] = {
        {"unselect while starting", {pauseMs, pauseMs, pauseMs}, false, Unselect},
        {"unselect between bands", {0, 0, bandMs}, true, Unselect},
        {"restart while exposing", {10, pauseMs, pauseMs}, false, Restart},
        {"restart between bands", {0, 0, bandMs}, true, Restart},
        {"delete while starting", {pauseMs, pauseMs, pauseMs}, false, Delete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session::seam::setDemoTiming(c.timing);
        auto s = std::make_unique<DemoSession>(1, 15, path, "Demo");
        int w = 0, h = 0, r = 0;
        ASSERT_EQ(inquire(*s, w, h, r), VEXIL_OK);
        ASSERT_EQ(s->initGrabbing(session::GT_ARG0, false), VEXIL_OK);
        // The last progress before the end; an unselected capture must keep reporting it.
        short before = -1;
        if (c.afterABand) {
            // The first band that shows columns: the capture then pauses before the next.
            const auto limit = Clock::now() + std::chrono::seconds(10);
            // Not ready means that no column is visible yet. The first other status therefore
            // arrives when the capture has just entered a pause between bands.
            while (s->getDeviceStatus(&before) == VEXIL_GRAB_NOT_READY && Clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_GT(before, 0);
        } else {
            // Gives the thread time to get into its long pause, so that the end interrupts a wait
            // and not the start of the thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            s->getDeviceStatus(&before);
        }

        const auto t0 = Clock::now();
        short rc = VEXIL_OK;
        if (c.end == Unselect)
            rc = s->unselectDev();
        else if (c.end == Restart)
            rc = s->initGrabbing(session::GT_ARG0, false);
        else
            s.reset();
        EXPECT_LT(ms(Clock::now() - t0), vexil::test::kStopBoundMs);
        EXPECT_EQ(rc, VEXIL_OK);
        // After a deletion there is no session left to ask.
        if (!s)
            continue;
        short progress = -1;
        if (c.end == Unselect) {
            EXPECT_EQ(s->getDeviceStatus(&progress), VEXIL_GRAB_CANCELLED);
            EXPECT_EQ(progress, before);
        } else {
            // The restarted capture is itself still in a pause, so it must show 0 and not the
            // progress of the one it replaced.
            EXPECT_EQ(s->getDeviceStatus(&progress), VEXIL_GRAB_NOT_READY);
            EXPECT_EQ(progress, 0);
        }
        const auto t1 = Clock::now();
        // Valid in both cases: after an unselection there is nothing left to stop, after a restart
        // the new capture is stopped within the same bound.
        EXPECT_EQ(s->unselectDev(), VEXIL_OK);
        EXPECT_LT(ms(Clock::now() - t1), vexil::test::kStopBoundMs);
    }
}

TEST_F(Demo, GetImageRegionsAndArgumentChecks)
{
    const int W = 20, H = 10;
    DemoSession s(1, 15, writeImage(W, H), "Demo");
    int w = 0, h = 0, r = 0;
    ASSERT_EQ(inquire(s, w, h, r), VEXIL_OK);
    ASSERT_EQ(s.initGrabbing(session::GT_ARG0, false), VEXIL_OK);
    ASSERT_EQ(waitDone(s).back(), W);
    auto inverted = [](int x, int y) {
        const int v = sourceValue(x, y);
        return v > 4095 ? 0 : 4095 - v;
    };

    // skip 2 at half size: every second pixel of the whole image.
    std::vector<unsigned short> half(W / 2 * H / 2, 1);
    // Output pixel (x, y) comes from source pixel (2x, 2y), so a 10 by 5 request covers the 20 by
    // 10 image.
    ASSERT_EQ(s.getImage(reinterpret_cast<unsigned char*>(half.data()), 16, 2, 0, 0, W / 2, H / 2), VEXIL_OK);
    for (int y = 0; y < H / 2; ++y)
        for (int x = 0; x < W / 2; ++x)
            ASSERT_EQ(half[y * W / 2 + x], inverted(2 * x, 2 * y)) << x << "," << y;

    // x counts from the right edge; a region reaching past the image copies only its inside part.
    std::vector<unsigned short> part(4 * 3, 1);
    ASSERT_EQ(s.getImage(reinterpret_cast<unsigned char*>(part.data()), 12, 1, 3, 8, 4, 3), VEXIL_OK);
    // The 4 columns that end 3 short of the right edge are 20 - 3 - 4 = 13 to 16. Rows 8 and 9
    // exist, row 10 does not, so the third output row keeps its preset 1.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(part[y * 4 + x], y < 2 ? inverted(W - 3 - 4 + x, 8 + y) : 1) << x << "," << y;

    vexil::test::LogCapture cap(dir());
    unsigned char buf[16] = {0};
    EXPECT_EQ(s.getImage(buf, 8, 0, 0, 0, 1, 1), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_TRUE(cap.contains("Invalid requested skipFactor: 0."));
    EXPECT_EQ(s.getImage(buf, 8, 1, 0, 0, 0, 3), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_TRUE(cap.contains("Invalid requested image size: 0,3."));
    EXPECT_EQ(s.getImage(nullptr, 8, 1, 0, 0, 2, 2), VEXIL_INVALID_PARAMETER_VALUE);
    // A bad depth is reported by an exception, unlike the other bad arguments, which return a
    // code. ADD_FAILURE is reached only when nothing was thrown.
    for (int depth : {0, 17}) {
        try {
            s.getImage(buf, depth, 1, 0, 0, 1, 1);
            ADD_FAILURE() << depth;
        } catch (const VhException& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid bit depth: " + std::to_string(depth) + "."),
                      std::string::npos);
        }
    }

    // After finishGrabbing depth 9..16 reads the final image: the same pixels, now a copy of its own.
    ASSERT_EQ(s.finishGrabbing(), VEXIL_OK);
    EXPECT_EQ(s.phase(), 3);
    std::vector<unsigned short> full(W * H, 1);
    ASSERT_EQ(s.getImage(reinterpret_cast<unsigned char*>(full.data()), 12, 1, 0, 0, W, H), VEXIL_OK);
    EXPECT_EQ(full[5 * W + 7], inverted(7, 5));
    EXPECT_EQ(s.unselectDev(), VEXIL_OK);
}

TEST_F(Demo, SavingNeedsARevealedColumnAndWorksBeforeFinish)
{
    const int W = 12, H = 4;
    DemoSession s(1, 15, writeImage(W, H), "Demo");
    int w = 0, h = 0, r = 0;
    ASSERT_EQ(inquire(s, w, h, r), VEXIL_OK);
    {
        // Confined to this block so that the log is captured for the early save alone.
        vexil::test::LogCapture cap(dir());
        short v = -1;
        EXPECT_EQ(s.saveImage(file("early.tif").c_str(), &v, 4), VEXIL_NO_IMAGE_DATA);
        EXPECT_TRUE(cap.contains("No image to save."));
    }
    ASSERT_EQ(s.initGrabbing(session::GT_ARG0, false), VEXIL_OK);
    ASSERT_EQ(waitDone(s).back(), W);
    short v = -1;
    ASSERT_EQ(s.saveImage(file("before_finish.tif").c_str(), &v, 4), VEXIL_OK);
    // Preset to -1, so the 0 was written by the successful save. The later calls with a null
    // pointer show that this output is optional.
    EXPECT_EQ(v, 0);
    imgt::ImageT2<unsigned short> back;
    ASSERT_EQ(imgt::io::loadImg(back, file("before_finish.tif")), imgt::io::Ok);
    EXPECT_EQ(back.w(), W);
    EXPECT_EQ(back.h(), H);
    EXPECT_EQ(s.saveImage(file("fmt5.tif").c_str(), &v, 5), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(s.saveImage(file("nodir/x.tif").c_str(), nullptr, 4), VEXIL_FILE_IMAGE_WRITE_ERROR);
    ASSERT_EQ(s.finishGrabbing(), VEXIL_OK);
    EXPECT_EQ(s.saveImage(file("after_finish.tif").c_str(), nullptr, 4), VEXIL_OK);
    // Compares the files byte by byte: finishing the capture must not change what is saved.
    EXPECT_EQ(readFile(file("after_finish.tif")), readFile(file("before_finish.tif")));
    EXPECT_EQ(s.unselectDev(), VEXIL_OK);
}

} // namespace
