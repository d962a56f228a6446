// The layer-stack session over a system the test steers: parameters, image depths, finishing, the
// layer walk and the auto-layer calls.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/errcodes.h"
#include "imgt/io/io.h"
#include "session/recohovland/session.h"
#include "session/recohovland/stackSysFixture.h"
#include "support/ExceptionText.h"

using namespace vexil;
using vexil::session::recohovland::Session;
using vexil::test::HandSys;

namespace {

namespace fs = std::filesystem;

// Each test reaches the system through the raw pointer sys while the session works on the same
// object. A field changed on sys between two calls is therefore seen by the next session call.
class LayerSession : public vexil::test::StackSysTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first because it writes the configuration and creates the images
        // directory before a system or session is built.
        StackSysTest::SetUp();
        sys = new HandSys;
        session = std::make_unique<Session>(sys);
    }
    void TearDown() override
    {
        // The session, and the system it owns, go before the base fixture is torn down. After this
        // line sys dangles and must not be used.
        session.reset();
        StackSysTest::TearDown();
    }
    HandSys* sys = nullptr; // owned by session
    std::unique_ptr<Session> session;
};

} // namespace

TEST_F(LayerSession, NeedsASystem)
{
    EXPECT_NE(vexil::test::exceptionText([] { Session s(nullptr); }).find("Given sys is NULL."), std::string::npos);
}

TEST_F(LayerSession, Parameters)
{
    // The rows depend on their order. 99.6 and 50.2 are rounded to 100 and 50, and each of the
    // four rejected values, NaN among them, must leave the 50 of the second row in place. The
    // closing 100 shows that a rejection does not block later settings.
    const struct {
        double value;
        short rc;
        int quality;
    } qualities[] = {
        {99.6, VEXIL_OK, 100}, {50.2, VEXIL_OK, 50}, {0, VEXIL_INVALID_PARAMETER_VALUE, 50},
        {100.5, VEXIL_INVALID_PARAMETER_VALUE, 50}, {std::numeric_limits<double>::quiet_NaN(), VEXIL_INVALID_PARAMETER_VALUE, 50},
        {-3, VEXIL_INVALID_PARAMETER_VALUE, 50}, {100, VEXIL_OK, 100},
    };
    for (const auto& q : qualities) {
        EXPECT_EQ(session->setD(2000, q.value), q.rc) << q.value;
        EXPECT_EQ(session->jpegQuality(), q.quality) << q.value;
    }
    // The setting is checked on the system and not on the session, which shows that setD passes
    // this tag on.
    EXPECT_EQ(session->setD(700, 1), VEXIL_OK);
    EXPECT_TRUE(sys->isMultiLayerApp());

    sys->fill(3, 20, 10, {});
    sys->centre = 1;
    sys->frameStack().kV.set(66.5);
    // Tags 113 and 1018 appear twice because their answers follow the autofocus flag: 127 becomes
    // 254, and 0 becomes 1. The 66.5 under tag 100 is the kV put into the frame stack above.
    const struct {
        int tag;
        bool autofocus;
        short rc;
        double value;
    } gets[] = {
        {109, false, VEXIL_OK, 18}, {113, false, VEXIL_OK, 127}, {113, true, VEXIL_OK, 254},
        {520, false, VEXIL_OK, 0},  {703, false, VEXIL_OK, 1},   {1018, true, VEXIL_OK, 1},
        {1018, false, VEXIL_OK, 0}, {100, false, VEXIL_OK, 66.5}, {1019, false, VEXIL_OK, 0},
    };
    for (const auto& g : gets) {
        sys->autofocus = g.autofocus;
        // Starting from -1 tells a written 0, as tags 520 and 1019 expect, from a value that was
        // never filled in.
        double v = -1;
        EXPECT_EQ(session->getD(g.tag, &v), g.rc) << g.tag;
        EXPECT_DOUBLE_EQ(v, g.value) << g.tag;
    }
    EXPECT_EQ(session->getD(100, nullptr), VEXIL_INVALID_PARAMETER_VALUE);

    wchar_t name[32];
    EXPECT_EQ(session->getS(110, name, 32), VEXIL_OK);
    EXPECT_EQ(std::wstring(name), L"Orvex with Hovland");
    // Six characters hold the five letters of "Orvex" and the terminator. A short buffer thus gets
    // a cut but terminated text together with the error code, so a caller must look at the code to
    // notice the cut.
    EXPECT_EQ(session->getS(110, name, 6), VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
    EXPECT_EQ(std::wstring(name), L"Orvex");
    EXPECT_EQ(session->getS(110, nullptr, 6), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(session->setS(1, L"x", 1), VEXIL_NOT_AVAILABLE);
    int w = -1, h = -1;
    double topo = 0;
    EXPECT_EQ(session->hovlandGetTopographyInfo(w, h), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(session->hovlandGetTopography(&topo, 1, 1), VEXIL_NOT_AVAILABLE);
    // The last row of the table above left autofocus false, hence this tag. Further down the same
    // flag, set to true, turns it into "AUTOFOCUS".
    EXPECT_STREQ(session->reprcFileTag(), "HOVLAND");

    int width = 0, height = 0, xr = 0, yr = 0, bpp = 0, six = -1;
    sys->autofocus = true;
    EXPECT_EQ(session->inquireImage(0, 0, 0, width, height, xr, yr, bpp, six), VEXIL_OK);
    EXPECT_EQ(std::vector<int>({width, height, xr, yr, bpp, six}), std::vector<int>({2500, 1274, 254, 254, 16, 0}));
    EXPECT_STREQ(session->reprcFileTag(), "AUTOFOCUS");
}

TEST_F(LayerSession, ImageDepths)
{
    // The pattern fills all sixteen pixels, so the comparison after the loop shows that a rejected
    // depth writes nothing into the caller's buffer.
    std::vector<unsigned short> buffer(4 * 4, 0x5a5a);
    // 7 and 17 lie just outside the accepted range, whose ends 8 and 16 are tried below.
    for (int depth : {7, 17, 0, -8}) {
        EXPECT_EQ(session->getImage(reinterpret_cast<unsigned char*>(buffer.data()), depth, 1, 0, 0, 4, 4),
                  VEXIL_INVALID_PARAMETER_VALUE)
            << depth;
        EXPECT_TRUE(cap->contains("Unsupported image depth: " + std::to_string(depth) + "."));
    }
    EXPECT_EQ(buffer, std::vector<unsigned short>(16, 0x5a5a));
    // Accepted depths reach the system (which has nothing to give here).
    for (int depth : {8, 9, 12, 16})
        EXPECT_EQ(session->getImage(reinterpret_cast<unsigned char*>(buffer.data()), depth, 1, 0, 0, 4, 4),
                  VEXIL_NOT_AVAILABLE)
            << depth;
}

TEST_F(LayerSession, FinishingACapture)
{
    // The centre is layer 2 and the auto layer 5, so the index that finishing picks tells which of
    // the two it used. Index 5 lies past the five layers filled here, and the test expects it
    // handed on as it is.
    sys->fill(5, 20, 10, {2});
    sys->centre = 2;
    sys->al = 5;
    // These rows also depend on their order, as one session runs them all. The first leaves
    // layerToSave at its initial -1, and the row without a centre expects the 2 that the row
    // before it chose.
    const struct {
        const char* what;
        bool autofocus;
        short status, stopRc;
        bool multi, alUpcoming;
        int centre;
        short rc;
        int layerToSave;
    } cases[] = {
        {"autofocus exposure done", true, VEXIL_OK, VEXIL_GRAB_DONE, true, false, 2, VEXIL_IMAGE_UNFINISHED, -1},
        {"multi-layer: the centre", false, VEXIL_OK, VEXIL_GRAB_DONE, true, true, 2, VEXIL_OK, 2},
        {"single layer with auto layer", false, VEXIL_OK, VEXIL_GRAB_DONE, false, true, 2, VEXIL_OK, 5},
        {"single layer without", false, VEXIL_OK, VEXIL_GRAB_DONE, false, false, 2, VEXIL_OK, 2},
        {"no centre", false, VEXIL_OK, VEXIL_GRAB_DONE, true, false, -1, VEXIL_NO_IMAGE_DATA, 2},
        {"cancelled", false, VEXIL_GRAB_BUSY, VEXIL_OK, true, false, 2, VEXIL_XRAY_TIMEOUT, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sys->autofocus = c.autofocus;
        sys->statusRc = c.status;
        sys->stopRc = c.stopRc;
        sys->multiResult = c.multi;
        sys->alUpcoming = c.alUpcoming;
        sys->centre = c.centre;
        // The final error is set for every row, but only the cancelled one may return it. There
        // the stop gives VEXIL_OK instead of VEXIL_GRAB_DONE.
        sys->finalErr = VEXIL_XRAY_TIMEOUT;
        // The counter runs on over all rows, so each compares with its own starting value.
        // Finishing stops the system exactly once, except after an autofocus exposure, which must
        // leave it running.
        const int stops = sys->stops;
        EXPECT_EQ(session->finishGrabbing(), c.rc);
        EXPECT_EQ(session->layerToSave(), c.layerToSave);
        EXPECT_EQ(sys->stops, stops + (c.rc == VEXIL_IMAGE_UNFINISHED ? 0 : 1));
    }

    // A new capture after an autofocus exposure resets the system first.
    sys->autofocus = true;
    EXPECT_EQ(session->initGrabbing(session::GT_ARG0, false), VEXIL_OK);
    sys->autofocus = false;
    EXPECT_EQ(session->initGrabbing(session::GT_ARG0, false), VEXIL_OK);
    // Two captures were started but only one reset is allowed, so a capture with no autofocus
    // exposure involved must not reset the system.
    EXPECT_EQ(sys->resets, 1);
    EXPECT_EQ(sys->starts, 2);
    EXPECT_EQ(session->unselectDev(), VEXIL_OK);
    EXPECT_EQ(sys->shutdowns, 1);
}

// The host walks the completed layers around the centre and ends with the highest one.
TEST_F(LayerSession, LayerWalk)
{
    // 77 is no possible answer here, so finding it again after the first call shows that a failed
    // query leaves the caller's variables alone.
    int min = 77, max = 77;
    sys->fill(5, 20, 10, {});
    sys->centre = 2;
    EXPECT_EQ(session->hovlandMinMaxLayers(min, max), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(min, 77);
    EXPECT_TRUE(cap->contains("No layers available yet."));

    // Layer numbers are offsets from the centre. With centre 2 and layers 1 to 3 done, the range
    // is 1 - 2 = -1 to 3 - 2 = 1. Asking for -1 then selects index 1, while -2 means index 0,
    // which is not done, and the earlier choice stays.
    sys->fill(5, 20, 10, {1, 2, 3});
    EXPECT_EQ(session->hovlandMinMaxLayers(min, max), VEXIL_OK);
    EXPECT_EQ(std::vector<int>({min, max}), std::vector<int>({-1, 1}));
    EXPECT_EQ(session->hovlandLayer(-1), VEXIL_OK);
    EXPECT_EQ(session->layerToSave(), 1);
    EXPECT_EQ(session->hovlandLayer(-2), VEXIL_NO_IMAGE_DATA); // not complete
    EXPECT_EQ(session->layerToSave(), 1);

    // Saving the prepared layer, in a JPEG at the session's quality.
    session->setD(2000, 80);
    int slices = -1, osError = -1;
    const std::string jpg = images + "/l.jpg";
    EXPECT_EQ(session->saveImageSlice(jpg.c_str(), 7, -1, slices, osError), VEXIL_OK);
    EXPECT_EQ(slices, 1);
    EXPECT_EQ(osError, 0);
    EXPECT_TRUE(fs::exists(jpg));
    // An empty path is refused even though a layer is prepared and the same call has just
    // succeeded with a real path.
    EXPECT_EQ(session->saveImageSlice("", 7, -1, slices, osError), VEXIL_INVALID_PARAMETER_VALUE);

    // Now all five layers are done and the offsets run from -2 to 2. Asking for offset 2 gives
    // index 2 + 2 = 4 and ends the walk: later requests answer VEXIL_GRAB_DONE and index 4 stays
    // selected. A host must therefore ask for the highest layer last.
    sys->fill(5, 20, 10, {0, 1, 2, 3, 4});
    EXPECT_EQ(session->hovlandLayer(2), VEXIL_OK); // the highest: the last
    EXPECT_EQ(session->layerToSave(), 4);
    for (int n : {-2, 0, 1}) {
        EXPECT_EQ(session->hovlandLayer(n), VEXIL_GRAB_DONE) << n;
        EXPECT_EQ(session->layerToSave(), 4);
    }
    EXPECT_EQ(session->hovlandMinMaxLayers(min, max), VEXIL_GRAB_DONE);
    EXPECT_EQ(std::vector<int>({min, max}), std::vector<int>({-2, 2}));

    // A single-layer stack is done as soon as its layer is.
    auto* single = new HandSys;
    // This second session owns its own system, so nothing the walk above left behind can influence
    // the result.
    Session one(single);
    single->fill(1, 20, 10, {0});
    single->centre = 0;
    // VEXIL_GRAB_DONE comes without any hovlandLayer call before it, as the only layer is also the
    // highest.
    EXPECT_EQ(one.hovlandMinMaxLayers(min, max), VEXIL_GRAB_DONE);
    EXPECT_EQ(std::vector<int>({min, max}), std::vector<int>({0, 0}));
}

TEST_F(LayerSession, SavingTheFinalImage)
{
    // The fixture's centre and auto layer are both still -1, so the first save has no layer to
    // choose although layer 1 is done.
    sys->fill(3, 20, 10, {1});
    const std::string path = images + "/final.tif";
    short osError = -1;
    EXPECT_EQ(session->saveImage(path.c_str(), &osError, 4), VEXIL_NO_IMAGE_DATA);
    EXPECT_TRUE(cap->contains("Error retrieving final layer idx."));
    sys->centre = 1;
    EXPECT_EQ(session->saveImage(path.c_str(), &osError, 4), VEXIL_OK);
    EXPECT_EQ(osError, 0);
    imgt::ImageT2<unsigned short> back;
    EXPECT_EQ(imgt::io::loadImg(back, path), imgt::io::Ok);
    // An auto-layer index takes precedence over the centre. Layer 2 is not done, so saving fails
    // and does not fall back to the finished layer 1. The file from the earlier save must survive
    // that failure.
    sys->al = 2; // not complete
    EXPECT_EQ(session->saveImage(path.c_str(), &osError, 4), VEXIL_NO_IMAGE_DATA);
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(LayerSession, AutoLayerCalls)
{
    // The status counts up from 0 with no auto layer expected, through 1 while it is awaited, to 2
    // once it is done or failed. The last row is done without an index, so the status still reads
    // 2 but the image call has nothing to select.
    const struct {
        bool upcoming, done;
        int al;
        short statusRc;
        int status;
        short imageRc;
    } cases[] = {
        {false, false, 5, VEXIL_NOT_AVAILABLE, 0, VEXIL_NOT_AVAILABLE},
        {true, false, 5, VEXIL_OK, 1, VEXIL_NOT_AVAILABLE},
        {true, true, 5, VEXIL_OK, 2, VEXIL_OK},
        {true, true, -1, VEXIL_OK, 2, VEXIL_NO_IMAGE_DATA},
    };
    for (const auto& c : cases) {
        sys->alUpcoming = c.upcoming;
        sys->alDone = c.done;
        sys->al = c.al;
        // The first row expects 0 here, so the status is written even when the call answers
        // VEXIL_NOT_AVAILABLE.
        int status = -1;
        EXPECT_EQ(session->hovlandGetAFStatus(status), c.statusRc);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(session->hovlandGetAFImage(), c.imageRc);
        if (c.imageRc == VEXIL_OK) {
            EXPECT_EQ(session->layerToSave(), c.al);
        }
    }
    EXPECT_TRUE(cap->contains("Failed to get af frame idx."));
}
