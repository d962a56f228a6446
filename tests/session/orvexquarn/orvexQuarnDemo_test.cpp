/*
 * Checks a demo session that plays a stored capture through the same calls a host makes for a real
 * one: inquire, start, poll the status, finish, then fetch or save the image. The fixture writes a
 * .tif and .dat pair with the reprocessing writer, moves it to the samples folder and shortens the
 * pauses. The tests then follow the order and timing of the status answers, the codes for bad
 * arguments and unusable captures, and how fast a running capture can be ended. The pause lengths
 * are shared state outside the session object, so setup and teardown set and restore them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/VhException.h"
#include "core/errcodes.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "sensor/quarn/quarn.h"
#include "session/orvexquarn/orvexQuarnDemo.h"
#include "session/orvexquarn/orvexQuarnDemoTestSeam.h"
#include "session/orvexquarn/quarnSessionFixture.h"
#include "support/Elapsed.h"
#include "support/ExceptionText.h"
#include "xray/orvex/orvex.h"

using namespace vexil;
using vexil::session::orvexquarn::OrvexQuarnDemo;
using vexil::session::orvexquarn::OrvexQuarnReprc;
using vexil::test::Image16;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kW = 300;
constexpr int kH = 250;

using vexil::test::msSince;

// Gives each test a fresh sample pair and 150 ms pauses. The sample is a 300 x 250 scene, the size
// that inquire() and image16() count on.
class QuarnDemo : public vexil::test::QuarnSessionTest {
protected:
    void SetUp() override
    {
        QuarnSessionTest::SetUp();
        session::orvexquarn::seam::setQuarnDemoTiming({150, 150});
        // A stored capture as the samples directory holds it.
        xray::orvex::Orvex orvex;
        sensor::quarn::Quarn quarn;
        vexil::test::putMetadata(orvex, vexil::test::cephInfo());
        vexil::test::putPanel(quarn, "QS9", kW, kH);
        quarn.setFrameCal(vexil::test::cephScene(kW, kH));
        ASSERT_EQ(OrvexQuarnReprc::saveReprcFiles(orvex, quarn, "0101000000"), VEXIL_OK);
        // The writer builds this name from the stamp and the metadata, with 65.5 kV rounded to 66.
        // Both files are moved under one new base name, because the metadata is looked up beside
        // the image.
        const std::string stem = images() + "0101000000_66kV_8mA_13500ms_QUARN";
        fs::rename(stem + ".tif", sample() + ".tif");
        fs::rename(stem + ".dat", sample() + ".dat");
    }
    void TearDown() override
    {
        // The pauses are set through free functions and would outlive the fixture, so they go back
        // to their defaults here before the base cleans up.
        session::orvexquarn::seam::resetQuarnDemoTiming();
        QuarnSessionTest::TearDown();
    }
    // Has no extension, so that callers can add ".tif" or ".dat" to reach either half of the pair.
    std::string sample() const { return file("R/Samples/db_image_quarn0"); }
    // The id selects the session kind: 17 processes the image at the end of a capture, while 15,
    // used further down, finishes without processing.
    std::unique_ptr<OrvexQuarnDemo> make(int id = 17) const
    {
        return std::make_unique<OrvexQuarnDemo>(2, id, sample() + ".tif", "Orvex-Quarn Demo Image");
    }
    // Compares the geometry only when the call succeeds, and hands back the code, so the same
    // helper serves the tests that expect a missing file.
    static short inquire(OrvexQuarnDemo& d)
    {
        int w = 0, h = 0, xr = 0, yr = 0, bpp = 0, six = 0;
        const short rc = d.inquireImage(0, 0, 1, w, h, xr, yr, bpp, six);
        if (rc == VEXIL_OK) {
            EXPECT_EQ(std::vector<int>({w, h, xr, yr, bpp, six}), std::vector<int>({kW, kH, 139, 139, 16, 1}));
        }
        return rc;
    }
    static std::vector<unsigned short> image16(OrvexQuarnDemo& d)
    {
        // The fill value 0xABCD is 43981, far above the 4095 that processed pixels may reach, so a
        // pixel left unwritten would break the range check made on the processed image.
        std::vector<unsigned short> b(static_cast<std::size_t>(kW) * kH, 0xABCD);
        EXPECT_EQ(d.getImage(reinterpret_cast<unsigned char*>(b.data()), 16, 1, 0, 0, kW, kH), VEXIL_OK);
        return b;
    }
    // Status answers in order, each with the time it was first seen (ms) and the progress.
    struct Seen {
        short rc;
        short progress;
        long ms;
    };
    // Polls every 2 ms but records an answer only when its code or progress differs from the last
    // one, so a whole capture shrinks to a few entries. It ends at the first VEXIL_OK. With
    // throughDone, an OK that is the very first entry does not end it, so a leftover from an
    // earlier capture would be recorded and polling would go on. The 20 s limit turns a capture
    // that hangs into a failed check.
    static std::vector<Seen> pollUntilDone(OrvexQuarnDemo& d, Clock::time_point t0, bool throughDone = false)
    {
        std::vector<Seen> seen;
        while (msSince(t0) < 20000) {
            // Reset on each pass, so an answer that leaves the progress unwritten is recorded as
            // -1 and not as the previous value.
            short p = -1;
            const short rc = d.getDeviceStatus(&p);
            if (seen.empty() || seen.back().rc != rc || seen.back().progress != p)
                seen.push_back({rc, p, msSince(t0)});
            if (rc == VEXIL_OK && (!throughDone || seen.size() > 1))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return seen;
    }
};

TEST_F(QuarnDemo, PlaysAStoredCapture)
{
    // SetUp has already set 150 ms, yet 2000 is expected here: this expression gives the defaults,
    // not the pauses in force.
    EXPECT_EQ(session::orvexquarn::seam::QuarnDemoTiming().startMs, 2000);
    EXPECT_EQ(session::orvexquarn::seam::QuarnDemoTiming().exposeMs, 2000);
    auto d = make();
    EXPECT_EQ(d->sessionId(), 17);
    EXPECT_EQ(d->devType(), 2);
    EXPECT_STREQ(d->name(), "Orvex with Quarn");
    EXPECT_EQ(d->selectDev(), VEXIL_OK);
    ASSERT_EQ(inquire(*d), VEXIL_OK);

    // Before the capture: the stored image at 16 bits, nothing to save.
    const Image16 stored = vexil::test::cephScene(kW, kH);
    const std::vector<unsigned short> raw = image16(*d);
    EXPECT_EQ(raw[0], stored.at(0, 0));
    EXPECT_EQ(raw[static_cast<std::size_t>(kW) * kH - 1], stored.at(kW - 1, kH - 1));
    short detail = -1;
    EXPECT_EQ(d->saveImage(file("R/demo.tif").c_str(), &detail, 4), VEXIL_NO_IMAGE_DATA);
    EXPECT_TRUE(cap->contains("No image to save."));

    // The metadata is read at the start; done (1) only once the image is processed.
    const auto t0 = Clock::now();
    ASSERT_EQ(d->initGrabbing(session::GT_ARG1, false), VEXIL_OK);
    double v = 0;
    EXPECT_EQ(d->getD(100, &v), VEXIL_OK);
    EXPECT_EQ(v, 65.5);
    const std::vector<Seen> seen = pollUntilDone(*d, t0);
    // An exact count: waiting, busy and done, with no extra progress step in between. A progress
    // that moved while busy would add entries.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].rc, VEXIL_GRAB_NOT_READY);
    EXPECT_EQ(seen[0].progress, 0);
    EXPECT_EQ(seen[1].rc, VEXIL_GRAB_BUSY);
    EXPECT_EQ(seen[1].progress, 0);
    // The first pause is 150 ms and the bound leaves 5 ms of slack. The done answer comes after
    // both pauses, hence 300 - 5 = 295 below.
    EXPECT_GE(seen[1].ms, 145);
    EXPECT_EQ(seen[2].rc, VEXIL_OK);
    EXPECT_EQ(seen[2].progress, kW);
    EXPECT_GE(seen[2].ms, 295);
    EXPECT_EQ(d->fakeState(), 3);
    std::vector<unsigned char> b8(static_cast<std::size_t>(kW) * kH, 0);
    ASSERT_EQ(d->getImage(b8.data(), 8, 1, 0, 0, kW, kH), VEXIL_OK);
    // More than 100 distinct grey levels show that the 8-bit image has real content and is not the
    // zero fill or a flat picture.
    EXPECT_GT(std::set<unsigned char>(b8.begin(), b8.end()).size(), 100u);

    // Finished: the processed image, the stored metadata.
    ASSERT_EQ(d->finishGrabbing(), VEXIL_OK);
    EXPECT_EQ(d->fakeState(), 3);
    const std::vector<unsigned short> prc = image16(*d);
    EXPECT_NE(prc, raw);
    EXPECT_LE(*std::max_element(prc.begin(), prc.end()), 4095);
    EXPECT_EQ(d->getD(100, &v), VEXIL_OK);
    EXPECT_EQ(v, 65.5);
    EXPECT_EQ(d->getD(520, &v), VEXIL_OK);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(d->saveImage(file("R/demo.tif").c_str(), &detail, 4), VEXIL_OK);
    EXPECT_EQ(detail, 0);
    Image16 saved;
    ASSERT_EQ(imgt::io::loadImg(saved, file("R/demo.tif")), imgt::io::Ok);
    // Format 4 stores the picture inverted within the 12-bit range: a processed pixel of 1000 is
    // read back from the file as 3095.
    EXPECT_EQ(saved.at(0, 0), 4095 - prc[0]);
    // A missing folder and an unknown format give the same return code. For format 5 the log adds
    // the detail, err 39. The detail pointer may be null.
    EXPECT_EQ(d->saveImage(file("R/none/demo.tif").c_str(), nullptr, 4), VEXIL_FILE_IMAGE_WRITE_ERROR);
    EXPECT_EQ(d->saveImage(file("R/x.tif").c_str(), nullptr, 5), VEXIL_FILE_IMAGE_WRITE_ERROR);
    EXPECT_TRUE(cap->contains("Failed to save image to: \"" + file("R/x.tif") + "\", err: 39: "));

    // A second capture on the same session plays again from the start.
    const auto t1 = Clock::now();
    ASSERT_EQ(d->initGrabbing(session::GT_ARG1, false), VEXIL_OK);
    // If the finished state of the first capture were still reported, it would be recorded as an
    // extra first entry and the count of 3 would fail. The start call must therefore reset the
    // status before it returns.
    const std::vector<Seen> again = pollUntilDone(*d, t1, true);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0].rc, VEXIL_GRAB_NOT_READY);
    EXPECT_EQ(again[1].rc, VEXIL_GRAB_BUSY);
    EXPECT_GE(again[1].ms, 145);
    EXPECT_EQ(again[2].rc, VEXIL_OK);
    EXPECT_EQ(d->unselectDev(), VEXIL_OK);
}

TEST_F(QuarnDemo, HostCallsAndTheirRefusals)
{
    auto d = make();
    ASSERT_EQ(inquire(*d), VEXIL_OK);
    std::vector<unsigned char> b(16, 0);
    // A depth outside the accepted range raises an exception that names it, whereas the bad
    // arguments after this loop are answered with a return code.
    for (int depth : {0, 17, -1})
        EXPECT_NE(vexil::test::exceptionText([&] { d->getImage(b.data(), depth, 1, 0, 0, 2, 2); })
                      .find("Invalid bit depth: " + std::to_string(depth) + "."),
                  std::string::npos)
            << depth;
    EXPECT_EQ(d->getImage(b.data(), 8, 0, 0, 0, 2, 2), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(d->getImage(nullptr, 8, 1, 0, 0, 2, 2), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(d->getImage(b.data(), 12, 1, 0, 0, 0, 2), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(d->getParams(0, nullptr, nullptr, 0, 0, nullptr), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(d->setParams(nullptr, 0), VEXIL_NOT_AVAILABLE);
    const auto N = static_cast<short>(0x8001);
    // The table has 30 entries, and the 31st is a guard that must keep its 7. Operation 5 is
    // refused, yet its table is still filled with 0x8001, which is -32767 as a short.
    for (short op : {2, 4, 5}) {
        std::vector<short> t(31, 7);
        EXPECT_EQ(d->getSetParams(op, t.data()), op == 5 ? VEXIL_BAD_PARAM_OPERATION : VEXIL_OK);
        EXPECT_EQ(std::vector<short>(t.begin(), t.begin() + 30), std::vector<short>(30, N));
        EXPECT_EQ(t[30], 7);
    }
    // Operation 3 takes its input from the table: the 2 in the second entry turns up in the log as
    // the mode, and the first entry stays as it was.
    std::vector<short> t(30, 7);
    t[1] = 2;
    EXPECT_EQ(d->getSetParams(3, t.data()), VEXIL_OK);
    EXPECT_EQ(t[0], 7);
    EXPECT_TRUE(cap->contains("VEXIL_SET_PARAM: mode: 2."));
    EXPECT_EQ(d->getSetParams(2, nullptr), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(d->getDeviceStatus(nullptr), VEXIL_GRAB_NOT_READY);

    // No image at all.
    OrvexQuarnDemo missing(2, 17, file("R/Samples/none0.tif"), "x");
    EXPECT_EQ(inquire(missing), VEXIL_FILE_OPEN_ERROR);
    EXPECT_TRUE(cap->contains("Failed to load demo image: "));
}

// A capture that cannot give an image fails at its start, not after playing 7, 8, 1: without its
// metadata, or without its image (the host need not inquire before it starts).
TEST_F(QuarnDemo, ACaptureThatCannotGiveAnImageFailsAtItsStart)
{
    // Started without an inquiry: the image is loaded at the start and the capture plays.
    {
        auto d = make();
        const auto t0 = Clock::now();
        ASSERT_EQ(d->initGrabbing(session::GT_ARG1, false), VEXIL_OK);
        const std::vector<Seen> seen = pollUntilDone(*d, t0);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().rc, VEXIL_OK);
        EXPECT_EQ(d->finishGrabbing(), VEXIL_OK);
        EXPECT_EQ(d->saveImage(file("R/demo.tif").c_str(), nullptr, 4), VEXIL_OK);
    }
    OrvexQuarnDemo missing(2, 17, file("R/Samples/none0.tif"), "x");
    EXPECT_EQ(missing.initGrabbing(session::GT_ARG1, false), VEXIL_FILE_OPEN_ERROR);
    short p = -1;
    EXPECT_EQ(missing.getDeviceStatus(&p), VEXIL_GRAB_NOT_READY);
    EXPECT_EQ(missing.finishGrabbing(), VEXIL_NO_IMAGE_DATA);

    // An image the processing cannot take (smaller than its region): the status gives the code, never 1.
    {
        xray::orvex::Orvex orvex;
        sensor::quarn::Quarn quarn;
        vexil::test::putMetadata(orvex, vexil::test::cephInfo());
        // The panel and the scene have the same 200 x 200 size, so the pair agrees with itself and
        // the start succeeds. The failure comes later, from the processing.
        vexil::test::putPanel(quarn, "QS9", 200, 200);
        quarn.setFrameCal(vexil::test::cephScene(200, 200));
        ASSERT_EQ(OrvexQuarnReprc::saveReprcFiles(orvex, quarn, "0202000000"), VEXIL_OK);
        const std::string stem = images() + "0202000000_66kV_8mA_13500ms_QUARN";
        OrvexQuarnDemo small(2, 17, stem + ".tif", "x");
        const auto t0 = Clock::now();
        ASSERT_EQ(small.initGrabbing(session::GT_ARG1, false), VEXIL_OK);
        std::set<short> seen;
        // Starts as a waiting code so that the loop runs at least once. The loop leaves on any
        // code other than the two waiting ones, and the set keeps all that were seen, to prove
        // that done was never among them.
        short rc = VEXIL_GRAB_NOT_READY;
        while ((rc == VEXIL_GRAB_NOT_READY || rc == VEXIL_GRAB_BUSY) && msSince(t0) < 20000) {
            rc = small.getDeviceStatus(&p);
            seen.insert(rc);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(rc, VEXIL_IMAGE_PREPRC_ERROR);
        EXPECT_EQ(seen.count(VEXIL_OK), 0u);
        // The failure stays: finishing and asking again both repeat the code, and afterwards
        // neither the file nor the raw stored image is given out.
        EXPECT_EQ(small.finishGrabbing(), VEXIL_IMAGE_PREPRC_ERROR);
        EXPECT_EQ(small.getDeviceStatus(&p), VEXIL_IMAGE_PREPRC_ERROR);
        EXPECT_EQ(small.saveImage(file("R/small.tif").c_str(), nullptr, 4), VEXIL_NO_IMAGE_DATA);
        std::vector<unsigned short> b(200 * 200, 0xABCD);
        EXPECT_EQ(small.getImage(reinterpret_cast<unsigned char*>(b.data()), 16, 1, 0, 0, 200, 200),
                  VEXIL_NO_IMAGE_DATA);
    }

    // Must come after the first block, which plays this same sample and needs its metadata. The
    // image stays, so the inquiry still succeeds and the start is the first call to fail.
    fs::remove(sample() + ".dat");
    auto d = make();
    ASSERT_EQ(inquire(*d), VEXIL_OK);
    EXPECT_EQ(d->initGrabbing(session::GT_ARG1, false), VEXIL_FILE_METADATA_OPEN_ERROR);
    EXPECT_TRUE(cap->contains("Failed to demoimage: \"" + sample() + ".tif\" metadata, err: 215."));
    EXPECT_EQ(d->getDeviceStatus(&p), VEXIL_GRAB_NOT_READY);
    EXPECT_EQ(d->finishGrabbing(), VEXIL_NO_IMAGE_DATA);
    EXPECT_EQ(d->saveImage(file("R/demo2.tif").c_str(), nullptr, 4), VEXIL_NO_IMAGE_DATA);

    // Another session kind finishes without processing.
    auto other = make(15);
    ASSERT_EQ(inquire(*other), VEXIL_OK);
    ASSERT_EQ(other->initGrabbing(session::GT_ARG1, false), VEXIL_OK);
    EXPECT_EQ(other->finishGrabbing(), VEXIL_OK);
    EXPECT_EQ(other->saveImage(file("R/demo.tif").c_str(), nullptr, 4), VEXIL_NO_IMAGE_DATA);
}

// However a running fake capture is ended, it ends at once, also within its 2 s pauses.
TEST_F(QuarnDemo, EndingACaptureNeverWaitsForItsPauses)
{
    // Brings back the 2 s pauses. With 150 ms ones, a finish that waited them out would take about
    // 300 ms and still pass its 1000 ms bound.
    session::orvexquarn::seam::resetQuarnDemoTiming();
    const struct {
        const char* what;
        // Takes the owning pointer by reference so that the delete case can empty it. The check
        // after the timing therefore tests the pointer before using it.
        std::function<void(std::unique_ptr<OrvexQuarnDemo>&)> end;
    } cases[] = {
        {"unselect", [](std::unique_ptr<OrvexQuarnDemo>& d) { EXPECT_EQ(d->unselectDev(), VEXIL_OK); }},
        {"delete", [](std::unique_ptr<OrvexQuarnDemo>& d) { d.reset(); }},
        {"new capture", [](std::unique_ptr<OrvexQuarnDemo>& d) {
             EXPECT_EQ(d->initGrabbing(session::GT_ARG1, false), VEXIL_OK);
         }},
        {"finish", [](std::unique_ptr<OrvexQuarnDemo>& d) { EXPECT_EQ(d->finishGrabbing(), VEXIL_OK); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = make();
        ASSERT_EQ(inquire(*d), VEXIL_OK);
        ASSERT_EQ(d->initGrabbing(session::GT_ARG1, false), VEXIL_OK);
        // Gives the capture time to enter its first pause, so that ending it has a wait to
        // interrupt.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto t0 = Clock::now();
        c.end(d);
        // Finishing gets the wider bound because it also has to process the image. Both bounds lie
        // below a single 2000 ms pause.
        EXPECT_LT(msSince(t0), c.what == std::string("finish") ? 1000 : 100);
        if (d && c.what == std::string("new capture")) {
            short p = -1;
            EXPECT_EQ(d->getDeviceStatus(&p), VEXIL_GRAB_NOT_READY);
        }
    }
}

} // namespace
