// The layer-stack system base: image hand-out, parameters, the final layer, layer saving, the stack
// session file and the images-folder pruning.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/errcodes.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "sensor/reco/reco.h"
#include "sensor/hovland/hovland.h"
#include "session/recohovland/reprcSys.h"
#include "session/recohovland/stackSysFixture.h"
#include "support/StackSessionFile.h"

using namespace vexil;
using vexil::session::recohovland::BaseSys;
using vexil::session::recohovland::ReprcSys;
using vexil::test::HandSys;
using Image16 = imgt::ImageT2<unsigned short>;
using Image8 = imgt::ImageT2<unsigned char>;

namespace {

namespace fs = std::filesystem;

// Exercises the layer-stack system from two sides. HandSys is given its layers, centre and auto
// layer directly, which lets tests pin exact pixels, parameters and save results; ReprcSys gets
// its stack from session files that writeStackSession has put into the images folder, a TIFF with
// scrambled metadata beside it. Both work from the configuration the fixture writes, so a test
// calls configure before the step that depends on a setting. Results are checked through return
// codes, files read back from disk and the captured log.
class StackSys : public vexil::test::StackSysTest {};

// Every pixel value is unique while w is at most 50, because a row adds 50 and a column 1. With 40
// x 20 the values run from 100 to 100 + 39 + 950 = 1089, so a copy shifted by one pixel in either
// direction is noticed.
Image16 ramp(int w, int h)
{
    Image16 img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<unsigned short>(100 + x + 50 * y);
    return img;
}

// Takes signed coordinates so that callers can compute with offsets. A negative one would become a
// huge index, so callers must rule it out first.
unsigned short at(const Image16& img, int x, int y)
{
    return img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
}

unsigned char at(const Image8& img, int x, int y)
{
    return img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so a comparison with known content also notices a deleted file.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces what the file held. The stream is a temporary, so the file is closed and complete when
// the function returns.
void writeAll(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Undoes the metadata scrambling, which stores every byte one higher: a stored backslash (0x5C)
// comes back as "[" (0x5B).
std::string descrambled(const std::string& bytes)
{
    std::string out = bytes;
    for (char& c : out)
        c = static_cast<char>(c - 1);
    return out;
}

} // namespace

// The host's x counts from the source's right edge; the copied part lands right-aligned, every
// skip-th pixel, and the rest of the target is 0.
TEST_F(StackSys, SixteenBitImagesAreCopiedRightAligned)
{
    HandSys sys;
    const Image16 src = ramp(40, 20);
    const struct {
        int tw, th, skip, x, y;
        // srcX0 is source width - x - tw * step when the target fits: for the third case 40 - 4 -
        // 10 * 2 = 16. Its target pixel (0, 0) is then src(16, 2) = 216 and (9, 0) is src(34, 2) =
        // 234.
        int srcX0, srcY0, step, posX; // target (posX + i, j) = src(srcX0 + step i, srcY0 + step j)
    } cases[] = {
        {40, 20, 1, 0, 0, 0, 0, 1, 0},  // the whole source unchanged
        {10, 20, 1, 0, 0, 30, 0, 1, 0}, // a narrower target shows the right-most columns
        {10, 5, 2, 4, 2, 16, 2, 2, 0},  // every second pixel, 4 columns in from the right
        {50, 20, 1, 0, 0, 0, 0, 1, 10}, // a wider target: the source right-aligned, zeros on the left
        {10, 20, 0, 0, 0, 30, 0, 1, 0}, // a step below 1 counts as 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tw) + "x" + std::to_string(c.th) + " skip " + std::to_string(c.skip));
        Image16 tgt(static_cast<unsigned long>(c.tw), static_cast<unsigned long>(c.th));
        // A value other than 0, so that the zeros expected left of the source must have been
        // written by the call.
        tgt.fill(7);
        ASSERT_EQ(sys.getImageImpl(src, {c.x, c.y}, c.skip, true, BaseSys::TargetImage(tgt)), VEXIL_OK);
        for (int j = 0; j < c.th; ++j)
            for (int i = 0; i < c.tw; ++i) {
                const int sx = c.srcX0 + c.step * (i - c.posX);
                // The source is read only from posX on. In the 50-wide case sx is -10 for i = 0,
                // which must not reach at().
                const unsigned short want = i < c.posX ? 0 : at(src, sx, c.srcY0 + c.step * j);
                ASSERT_EQ(at(tgt, i, j), want) << i << "," << j;
            }
    }
}

TEST_F(StackSys, EightBitImages)
{
    HandSys sys;
    const Image16 src = ramp(40, 20); // 100 .. 1089

    // A final layer is stretched from its darkest to its brightest pixel.
    Image8 full(40, 20);
    ASSERT_EQ(sys.getImageImpl(src, {0, 0}, 1, true, BaseSys::TargetImage(full)), VEXIL_OK);
    EXPECT_EQ(at(full, 0, 0), 0);
    EXPECT_EQ(at(full, 39, 19), 255);
    // The source pixel is 100 + 20 + 500 = 620, so 255 * 520 / 989 = 134.07 gives 134.
    EXPECT_EQ(at(full, 20, 10), static_cast<int>(std::lround(255.0 * (at(src, 20, 10) - 100) / 989)));

    // An autofocus image ignores the step and is centred; the zero fill takes part in the stretch.
    sys.autofocus = true;
    // 60 x 30 around a 40 x 20 source leaves a margin of (60 - 40) / 2 = 10 columns and (30 - 20)
    // / 2 = 5 rows, hence the offsets 10 and 5 below.
    Image8 af(60, 30);
    // The step of 3 is there to be ignored: the source's last pixel is still found 39 columns and
    // 19 rows after its first.
    ASSERT_EQ(sys.getImageImpl(src, {0, 0}, 3, true, BaseSys::TargetImage(af)), VEXIL_OK);
    EXPECT_EQ(at(af, 0, 0), 0);
    EXPECT_EQ(at(af, 10 + 39, 5 + 19), 255);
    // The darkest source pixel is not black here, since the zero margin sets the lower end: 255 *
    // 100 / 1089 = 23.4, so 23.
    EXPECT_EQ(at(af, 10, 5), std::lround(255.0 * 100 / 1089));
    // One column left of the source, and in the next line one row above it: both belong to the
    // margin.
    EXPECT_EQ(at(af, 9, 5), 0);
    EXPECT_EQ(at(af, 10, 4), 0);

    // A preview is drawn right-aligned into a zeroed target.
    sys.autofocus = false;
    Image8 preview(50, 20);
    preview.fill(9);
    ASSERT_EQ(sys.getImageImpl(src, {0, 0}, 1, false, BaseSys::TargetImage(preview)), VEXIL_OK);
    // The 40 source columns fill 10 to 49, so the ten before them must have been cleared of the 9.
    for (int x = 0; x < 10; ++x)
        EXPECT_EQ(at(preview, x, 5), 0) << x;
    // The preview's grey values are not pinned; it is enough that more than half of the source's
    // columns come out lit.
    int lit = 0;
    for (int x = 10; x < 50; ++x)
        lit += at(preview, x, 5) > 0;
    EXPECT_GT(lit, 20);
}

TEST_F(StackSys, ImagesItCannotDeliver)
{
    HandSys sys;
    Image16 tgt16(10, 10);
    // An empty source is reported as missing data, not delivered as a black image.
    EXPECT_EQ(sys.getImageImpl(Image16(), {0, 0}, 1, true, BaseSys::TargetImage(tgt16)), VEXIL_NO_IMAGE_DATA);
    imgt::ImageT2<int> wide(10, 10);
    EXPECT_EQ(sys.getImageImpl(ramp(10, 10), {0, 0}, 1, true, BaseSys::TargetImage(wide)),
              VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_TRUE(cap->contains("Unsupported tgt image type: 7."));
    // A region beyond the source leaves a black image.
    tgt16.fill(3);
    // x = 50 counts from the right edge of a source only 10 wide, so nothing is left to copy. The
    // call still succeeds, and the 3s must have been overwritten.
    EXPECT_EQ(sys.getImageImpl(ramp(10, 10), {50, 0}, 1, true, BaseSys::TargetImage(tgt16)), VEXIL_OK);
    EXPECT_EQ(at(tgt16, 5, 5), 0);
}

TEST_F(StackSys, Parameters)
{
    HandSys sys;
    // The rows build on each other, since one system takes them all: multi and centre are the
    // flags expected after the row. 0.6 counts as on and 0.4 as off for 700, NaN counts as off for
    // 705, and the tags after them leave both flags alone.
    const struct {
        long tag;
        double value;
        short rc;
        bool multi, centre;
    } sets[] = {
        {700, 0.6, VEXIL_OK, true, false},
        {700, 0.4, VEXIL_OK, false, false},
        {705, 1, VEXIL_OK, false, true},
        {705, std::numeric_limits<double>::quiet_NaN(), VEXIL_OK, false, false},
        {108, 5, VEXIL_OK, false, false},
        {701, 5, VEXIL_OK, false, false},
        {702, 5, VEXIL_OK, false, false},
        {999, 1, VEXIL_CANNOT_SET_PARAMETER, false, false},
    };
    for (const auto& s : sets) {
        EXPECT_EQ(sys.setDouble(s.tag, s.value), s.rc) << s.tag;
        EXPECT_EQ(sys.isMultiLayerApp(), s.multi) << s.tag;
        // A single-layer application asks for the auto layer unless the centre is wanted.
        EXPECT_EQ(sys.isAutoLayerReqConfigured(), !s.centre) << s.tag;
    }
    EXPECT_TRUE(cap->contains("UI supports multiple layers: TRUE."));
    EXPECT_TRUE(cap->contains("Hovland single layer = center: true."));
    EXPECT_TRUE(cap->contains("Unknown tag: 999, value: 1.000000."));

    // Layer mode and auto-layer request by application and configuration.
    const struct {
        // The last row shows which key decides in the forced mode: the application is multi-layer
        // and MultiAutolayer is not given, yet SingleAutolayer = 0 turns the request off.
        bool multi;
        const char* ini;
        int mode;
        bool request;
    } modes[] = {
        {false, "", 3, true},
        {false, "[HOVLAND]\nSingleAutolayer = 0\n", 3, false},
        {true, "", 1, true},
        {true, "[HOVLAND]\nMultiAutolayer = 0\n", 1, false},
        {true, "[HOVLAND]\nSingleLayerModeForce = 1\nSingleAutolayer = 0\n", 2, false},
    };
    for (const auto& m : modes) {
        configure(m.ini);
        // The table relies on the centre flag being off, as the NaN row above left it; with it on,
        // the single-layer rows would not ask for the auto layer.
        sys.setDouble(700, m.multi ? 1 : 0);
        EXPECT_EQ(sys.layerMode(), m.mode) << m.ini;
        EXPECT_EQ(sys.isAutoLayerReqConfigured(), m.request) << m.ini;
    }

    // Numbers: the link's angle mode, 0 for 508, the study's values over the centre layer.
    sys.fill(3, 20, 10, {});
    sys.frameStack().mA.set(8.4);
    const struct {
        int tag;
        short rc;
        double value;
    } gets[] = {{1019, VEXIL_OK, 0}, {508, VEXIL_OK, 0}, {101, VEXIL_OK, 8.4}, {701, VEXIL_OK, 3},
                {100, VEXIL_VALUE_NOT_AVAILABLE, 0}};
    for (const auto& g : gets) {
        // Starts at -1 because the getter is expected to write 0 even when it reports that a value
        // is not available, as for tag 100.
        double v = -1;
        EXPECT_EQ(sys.getDouble(g.tag, v), g.rc) << g.tag;
        EXPECT_DOUBLE_EQ(v, g.value) << g.tag;
    }
}

TEST_F(StackSys, Texts)
{
    const std::string tif = vexil::test::writeStackSession(vexil::test::StackFileOptions());
    ReprcSys sys(0);
    ASSERT_EQ(sys.loadSession(tif.c_str()), VEXIL_OK);
    // Set after loading, so the name read through tag 400 below comes from the stack in memory.
    sys.frameStack().namePatient.set(L"Doe");
    wchar_t buf[8];
    // A null buffer and a size of 0 are refused as bad parameters; from size 1 on there is room
    // for a terminator and the text is cut to fit.
    EXPECT_EQ(sys.getString(111, nullptr, 8), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(sys.getString(111, buf, 0), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(sys.getString(500, buf, 8), VEXIL_OK);
    EXPECT_EQ(std::wstring(buf), L"HS-77");
    // The size includes the terminator: 4 leaves room for the three characters "3.2", and 1 below
    // leaves an empty string. The host gets a terminated text along with the error code.
    EXPECT_EQ(sys.getString(111, buf, 4), VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
    EXPECT_EQ(std::wstring(buf), L"3.2");
    EXPECT_EQ(sys.getString(111, buf, 1), VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
    EXPECT_EQ(std::wstring(buf), L"");
    EXPECT_EQ(sys.getString(400, buf, 8), VEXIL_OK);
    EXPECT_EQ(std::wstring(buf), L"Doe");
    EXPECT_EQ(sys.getString(402, buf, 8), VEXIL_VALUE_NOT_AVAILABLE);
}

TEST_F(StackSys, FinalLayerIsTheAutoLayerElseTheCentre)
{
    HandSys sys;
    sys.fill(5, 10, 10, {});
    sys.centre = 2;
    EXPECT_EQ(sys.getFinalLayerIdx(), 2);
    // 4 is the last valid index of five layers, and the auto layer now wins over the centre.
    sys.al = 4;
    EXPECT_EQ(sys.getFinalLayerIdx(), 4);
    // An index beyond the stack falls back to layer 0, not to the centre layer 2.
    sys.al = 12;
    EXPECT_EQ(sys.getFinalLayerIdx(), 0);
    EXPECT_TRUE(cap->contains("Too high finalIdx: 12, size: 5. Setting as 0."));
}

// A refused request leaves an old file at the path as it was.
TEST_F(StackSys, SaveLayerChecksTheRequestFirst)
{
    HandSys sys;
    // Three layers of 60 x 20, reported complete, with two slices each. The next two lines then
    // spoil one layer each in a different way: layer 1 is complete but has no image, layer 2 has
    // an image but no regions.
    sys.fill(3, 60, 20, {0, 1, 2}, 2);
    sys.frameStack().layers[1].prcImage = Image16();
    sys.frameStack().layers[2].prcXrayRois.clear();
    {
        // A layer the link reports complete beyond the stack.
        utils::Writeable<sensor::reco::StackPrcStatus> st(sys.reco().stackInfo());
        // The link now knows five layers and the stack still has three. Index 3 is not complete
        // and is refused for that; index 4 is marked complete, passes that check and is refused
        // for exceeding the stack's highest index, 2.
        st->states.resize(5);
        st->states[4].status = sensor::reco::FramePrcState::DONE;
    }
    const std::string path = images + "/layer.tif";
    writeAll(path, "old");
    // Each row fails for one reason and names the log line that proves it was this one, since
    // several rows share a return code.
    const struct {
        int prog, layer, slice, format;
        short rc;
        const char* log;
    } refused[] = {
        {1500, 3, -1, 4, VEXIL_NO_IMAGE_DATA, "Cannot save layer: 3. Layer not yet completed."},
        {1500, 4, -1, 4, VEXIL_INVALID_PARAMETER_VALUE, "Can't save layer: 4. Invalid layerIdx: 4, max: 2."},
        {1500, 1, -1, 4, VEXIL_NO_IMAGE_DATA, "Can't save layer: 1. Possible its not processed yet."},
        {1500, 2, -1, 4, VEXIL_NO_IMAGE_DATA, "Can't save layer: 2. No xray rois."},
        {5100, 0, 2, 4, VEXIL_INVALID_PARAMETER_VALUE, "Can't save layer: 0. Invalid sliceIdx: 2, max: 1."},
        {5100, 0, -2, 4, VEXIL_INVALID_PARAMETER_VALUE, "Can't save layer: 0. Invalid sliceIdx: -2, max: 1."},
        {1500, 0, -1, 5, VEXIL_INVALID_PARAMETER_VALUE, "Unsupported file format: 5 requested."},
    };
    for (const auto& c : refused) {
        sys.frameStack().prog.set(c.prog);
        // Set to -1 so that the values checked after a successful save must have been written by
        // it.
        int slices = -1, osError = -1;
        EXPECT_EQ(sys.saveLayer(path, c.format, 100, c.layer, c.slice, slices, osError), c.rc) << c.log;
        EXPECT_TRUE(cap->contains(c.log)) << c.log;
        EXPECT_EQ(readAll(path), "old") << c.log;
    }

    // Accepted: any slice outside TMJ programs, -1 .. count - 1 in them.
    const struct {
        int prog, slice, format;
        int slices, width;
    } saved[] = {
        {1500, 7, 4, 1, 60},
        {5100, -1, 4, 2, 60},
        {5100, 1, 4, 2, 30},
        {5100, 0, 3, 2, 30},
    };
    for (const auto& c : saved) {
        SCOPED_TRACE(std::to_string(c.prog) + " slice " + std::to_string(c.slice));
        sys.frameStack().prog.set(c.prog);
        // Without this, the file of the row before could be read back and hide a save that wrote
        // nothing.
        fs::remove(path);
        int slices = -1, osError = -1;
        ASSERT_EQ(sys.saveLayer(path, c.format, 100, 0, c.slice, slices, osError), VEXIL_OK);
        EXPECT_EQ(slices, c.slices);
        EXPECT_EQ(osError, 0);
        Image16 back16;
        Image8 back8;
        // Format 4 is read back as a 16-bit image, format 3 as an 8-bit one.
        if (c.format == 4) {
            ASSERT_EQ(imgt::io::loadImg(back16, path), imgt::io::Ok);
            EXPECT_EQ(back16.w(), c.width);
            EXPECT_EQ(back16.h(), 20);
        } else {
            ASSERT_EQ(imgt::io::loadImg(back8, path), imgt::io::Ok);
            EXPECT_EQ(back8.w(), c.width);
        }
    }
}

// The file's name parts, the scrambled metadata with its groups in order, and the stack read back.
TEST_F(StackSys, StackSessionFileRoundTrip)
{
    vexil::test::StackFileOptions opts;
    opts.layers = 3;
    // Adds one layer behind the three: the file holds layers 0 to 3, and index 3 is the auto
    // layer.
    opts.autoLayer = true;
    const std::string tif = vexil::test::writeStackSession(opts);
    const std::string name = fs::path(tif).filename().string();
    EXPECT_EQ(name, "0305140309_66kV_8mA_13500ms_HOVLAND.tif");
    EXPECT_TRUE(fs::equivalent(fs::path(tif).parent_path(), images));
    vexil::test::StackFileOptions masked;
    // The masks appear in the name as binary digits: 0x11 as 10001 and 0x2, with a leading zero,
    // as 010. The kV of -1 below leaves the kV part out of the name.
    masked.xMask = 0x11;
    masked.yMask = 0x2;
    masked.kV = -1;
    EXPECT_EQ(fs::path(vexil::test::writeStackSession(masked)).filename().string(),
              "0305140309_8mA_13500ms_xmask10001_ymask010_HOVLAND.tif");

    const std::string dat = fs::path(tif).replace_extension(".dat").string();
    const std::string text = descrambled(readAll(dat));
    // rfind from position 0 can only match at the very start, so this checks that the text begins
    // with the group.
    EXPECT_EQ(text.rfind("[SESSION]", 0), 0u) << text.substr(0, 40);
    // The version is matched as five dotted numbers, not by value, so a new version does not break
    // the test. The order of the three keys is part of the check.
    EXPECT_TRUE(std::regex_search(text, std::regex("\\[SESSION\\]\\s+dataver\\s*=\\s*1\\s+sessionId\\s*=\\s*18\\s+"
                                                    "vexilVersion\\s*=\\s*\"?\\d+\\.\\d+\\.\\d+\\.\\d+\\.\\d+\"?\\s")));
    // Keeps the position of the previous group. Each group must be found at or after it, which
    // proves the order of the whole list.
    std::size_t last = 0;
    for (const char* g : {"[SESSION]", "[RECO]", "[ORVEX]", "[HOVLAND]", "[STACK]", "[STACK_frame0]", "[STACK_frame3]"}) {
        const std::size_t at = text.find(g);
        ASSERT_NE(at, std::string::npos) << g;
        EXPECT_GE(at, last) << g;
        last = at;
    }

    ReprcSys sys(0);
    ASSERT_EQ(sys.loadSession(tif.c_str()), VEXIL_OK);
    EXPECT_EQ(sys.sysId(), 18);
    ASSERT_EQ(sys.frameStack().layers.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(at(sys.frameStack().layers[static_cast<std::size_t>(i)].rawImage, 7, 3),
                  vexil::test::stackPixel(7, 3, i));
    // The centre is taken from the three ordinary layers, 0 to 2, so it is 1; the auto layer does
    // not shift it.
    EXPECT_EQ(sys.getCenterLayerIdx(), 1);
    EXPECT_EQ(sys.getAutoLayerIdx(), 3);
    double kV = 0;
    EXPECT_EQ(sys.getDouble(100, kV), VEXIL_OK);
    // 65.5 comes from the metadata: the file name carries the rounded 66.
    EXPECT_DOUBLE_EQ(kV, 65.5);

    // A plain ".dat.txt" stands in for a missing ".dat".
    writeAll(dat + ".txt", text);
    fs::remove(dat);
    ReprcSys plain(0);
    EXPECT_EQ(plain.loadSession(tif.c_str()), VEXIL_OK);
    EXPECT_EQ(plain.sysId(), 18);
}

// Captures of one second with the same exposure values: each later one gets a number after the stamp
// rather than replacing an earlier one's files (a ".dat" alone holds its name too). Every name keeps
// the ending that reprocessing and the pruning look for.
TEST_F(StackSys, CapturesOfOneSecondKeepFilesOfTheirOwn)
{
    // Occupies number 3 with a metadata file that has no image beside it.
    const std::string stray = images + "/0305140309_3_66kV_8mA_13500ms_HOVLAND.dat";
    const struct {
        // Differs per save, so that the loads below can tell whose stack a file holds.
        int layers;
        const char* name;
    } saves[] = {
        {3, "0305140309_66kV_8mA_13500ms_HOVLAND.tif"},
        {5, "0305140309_2_66kV_8mA_13500ms_HOVLAND.tif"},
        {7, "0305140309_4_66kV_8mA_13500ms_HOVLAND.tif"},
    };
    std::vector<std::string> paths;
    for (const auto& c : saves) {
        // Placed after number 2 has been given out: the third save must step over 3 and take 4.
        if (c.layers == 7)
            writeAll(stray, "not ours");
        vexil::test::StackFileOptions opts; // the same grab time every time
        opts.layers = c.layers;
        paths.push_back(vexil::test::writeStackSession(opts));
        EXPECT_EQ(fs::path(paths.back()).filename().string(), c.name);
        EXPECT_TRUE(sensor::hovland::isReprcFilename(paths.back().c_str()));
    }
    EXPECT_EQ(readAll(stray), "not ours");
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        ReprcSys sys(0);
        ASSERT_EQ(sys.loadSession(paths[i].c_str()), VEXIL_OK);
        // A save that had overwritten an earlier file would show here as the wrong number of
        // layers.
        EXPECT_EQ(sys.frameStack().layers.size(), static_cast<std::size_t>(saves[i].layers));
    }

    // The pruning finds them all: keeping one leaves one image and one metadata file.
    fs::remove(stray);
    // A limit of 2 keeps one file of each kind: the clean-up leaves one fewer than the number
    // given.
    configure("[ZYREX2_P]\nTempImageMaxCnt = 2\n");
    HandSys sys;
    ASSERT_EQ(sys.cleanupTempFiles(), VEXIL_OK);
    int tifs = 0, dats = 0;
    for (const auto& e : fs::directory_iterator(images)) {
        const std::string n = e.path().filename().string();
        tifs += n.find("_HOVLAND.tif") != std::string::npos;
        dats += n.find("_HOVLAND.dat") != std::string::npos;
    }
    EXPECT_EQ(tifs, 1);
    EXPECT_EQ(dats, 1);
}

// Captures saving into one folder at once with the same stamp each get a name of their own: the name is
// claimed as its file is created, so no capture's stack replaces another's. A save that fails leaves no
// claimed name behind.
TEST_F(StackSys, CapturesSavingAtOnceNeverShareAName)
{
    constexpr int kSavers = 8;
    // Sized in advance so that each thread writes its own element and needs no lock.
    std::vector<std::string> paths(kSavers);
    std::vector<std::thread> savers;
    std::atomic<int> ready{0};
    for (int i = 0; i < kSavers; ++i) {
        savers.emplace_back([&, i] {
            vexil::test::StackFileOptions opts; // the same grab time and exposure for all
            // Between 2 and 9 layers, a different number for each thread, which identifies its
            // stack after loading.
            opts.layers = 2 + i;
            // A starting gate: each thread counts itself in and waits until all eight are there,
            // so that the saves overlap instead of running one after the other.
            ++ready;
            while (ready.load() < kSavers)
                std::this_thread::yield();
            // An exception that left the thread function would end the whole process. Caught here,
            // it leaves the path empty, and the main thread reports that below.
            try {
                paths[static_cast<std::size_t>(i)] = vexil::test::writeStackSession(opts);
            } catch (const std::exception&) {
            }
        });
    }
    for (std::thread& t : savers)
        t.join();
    // Equal names, or two failed saves with empty paths, would make the set smaller than eight.
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), static_cast<std::size_t>(kSavers));
    for (int i = 0; i < kSavers; ++i) {
        SCOPED_TRACE(paths[static_cast<std::size_t>(i)]);
        ASSERT_FALSE(paths[static_cast<std::size_t>(i)].empty());
        ReprcSys sys(0);
        ASSERT_EQ(sys.loadSession(paths[static_cast<std::size_t>(i)].c_str()), VEXIL_OK);
        EXPECT_EQ(sys.frameStack().layers.size(), static_cast<std::size_t>(2 + i));
    }

    // Clears the folder so that the check after the failing save can demand that it is empty.
    for (const auto& e : fs::directory_iterator(images))
        fs::remove(e.path());
    vexil::test::StackFileOptions empty;
    // A stack without images makes the save throw. The folder must then be empty, so the name
    // claimed for it was given up again.
    empty.layers = 0;
    EXPECT_THROW(vexil::test::writeStackSession(empty), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(images));
    EXPECT_TRUE(cap->contains("No image data in the stack"));
}

TEST_F(StackSys, StackSessionFilesItCannotLoad)
{
    const std::string tif = vexil::test::writeStackSession(vexil::test::StackFileOptions());
    const std::string dat = fs::path(tif).replace_extension(".dat").string();
    const std::string text = descrambled(readAll(dat));
    // The reverse of descrambled: adds one to every byte, so that an edited text is again stored
    // as the loader expects it.
    auto scramble = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(c + 1);
        return s;
    };
    const struct {
        const char* what;
        // The path given to the loader. "other extension" turns it into ".tiff" and is refused by
        // name; "no layer images" inserts an X before ".tif", so no such image file exists.
        std::string path;
        std::string dat; // scrambled again; "-" removes it
        // Separates metadata that is absent, metadata without a usable group and metadata with a
        // malformed value, which have three different codes.
        short rc;
    } cases[] = {
        {"other extension", tif + "f", scramble(text), VEXIL_FILE_INVALID_NAME},
        {"no metadata", tif, "-", VEXIL_FILE_METADATA_OPEN_ERROR},
        {"no [RECO]", tif, scramble(std::regex_replace(text, std::regex("\\[RECO\\]"), "[RECX]")),
         VEXIL_FILE_NOT_OPENED},
        {"empty metadata", tif, scramble(""), VEXIL_FILE_NOT_OPENED},
        {"no value before a comma", tif,
         scramble(std::regex_replace(text, std::regex("sessionId\\s*=\\s*18"), "sessionId = ,")),
         VEXIL_FILE_METADATA_READ_ERROR},
        {"no layer images", fs::path(tif).replace_extension("").string() + "X.tif", "", VEXIL_FILE_READ_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty dat occurs in two cases, because scrambling an empty text gives an empty text.
        // The result code tells them apart: "empty metadata" writes an empty file, while the
        // missing image gets intact metadata beside its own path. The other cases rewrite the
        // ".dat", which also brings it back after the case that removed it.
        if (c.dat == "-")
            fs::remove(dat);
        else if (!c.dat.empty() || c.rc != VEXIL_FILE_READ_ERROR)
            writeAll(dat, c.dat);
        else // the metadata beside a missing image file
            writeAll(fs::path(c.path).replace_extension(".dat").string(), scramble(text));
        ReprcSys sys(0);
        EXPECT_EQ(sys.loadSession(c.path.c_str()), c.rc);
    }
    EXPECT_TRUE(cap->contains("Invalid input file name:"));
    EXPECT_TRUE(cap->contains("Failed to load hovland metadatafile:"));
}

TEST_F(StackSys, CleanupKeepsTheNewestOfEachKind)
{
    // One system serves all rows, so a changed limit has to take effect at the next clean-up
    // without a new object.
    HandSys sys;
    const struct {
        const char* ini;
        // How many files of each extension remain out of three. A limit of 3 leaves 2, 1 and 0
        // both leave none, and a negative limit or no setting leaves all three.
        int kept;
        short rc;
    } cases[] = {
        {"", 3, VEXIL_OK},
        {"[ZYREX2_P]\nTempImageMaxCnt = 3\n", 2, VEXIL_OK},
        {"[ZYREX2_P]\nTempImageMaxCnt = 1\n", 0, VEXIL_OK},
        {"[ZYREX2_P]\nTempImageMaxCnt = 0\n", 0, VEXIL_OK},
        {"[ZYREX2_P]\nTempImageMaxCnt = -1\n", 3, VEXIL_OK},
    };
    const auto t0 = fs::file_time_type::clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        for (int i = 0; i < 3; ++i) {
            for (const char* ext : {".tif", ".dat"}) {
                const std::string p = images + "/0" + std::to_string(i) + "_HOVLAND" + ext;
                writeAll(p, "x");
                // Ages are set explicitly, since files written in quick succession may carry the
                // same time: 00 is three hours old, 01 two and 02 one.
                fs::last_write_time(p, t0 - std::chrono::hours(3 - i));
            }
        }
        // A file with another ending in the same folder must survive every limit, even 0.
        writeAll(images + "/a_QUARN.tif", "q");
        configure(c.ini);
        EXPECT_EQ(sys.cleanupTempFiles(), c.rc);
        int tifs = 0, dats = 0;
        for (const auto& e : fs::directory_iterator(images)) {
            const std::string n = e.path().filename().string();
            tifs += n.find("_HOVLAND.tif") != std::string::npos;
            dats += n.find("_HOVLAND.dat") != std::string::npos;
        }
        EXPECT_EQ(tifs, c.kept);
        EXPECT_EQ(dats, c.kept);
        EXPECT_TRUE(fs::exists(images + "/a_QUARN.tif"));
        if (c.kept == 2) {
            EXPECT_FALSE(fs::exists(images + "/00_HOVLAND.tif")); // the oldest went
        }
    }
    // Points at a folder that was never created. The configure after it has to follow, so that the
    // system learns the new path; a missing folder is an error, not an empty one.
    images += "/missing";
    configure("");
    EXPECT_EQ(sys.cleanupTempFiles(), VEXIL_FILE_IMAGEDIR_CLEANUP_ERROR);
}
