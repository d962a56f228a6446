/*
 * Exercises the session base through its own calls, on a session that has no live unit behind it.
 * Each test puts its metadata, panel data or ini text in place first and then checks return codes,
 * output values and, through the inherited `cap`, the log text. The cases cover parameters read
 * and written by tag, the 30-entry parameter table, image hand-out, the final image file and the
 * pruning of the images directory. Output variables and buffers start with marker values, so a
 * value that was written can be told from one that was left alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/VhException.h"
#include "core/errcodes.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "session/orvexquarn/orvexQuarnSessionBase.h"
#include "support/ExceptionText.h"
#include "session/orvexquarn/quarnSessionFixture.h"

using namespace vexil;
using vexil::session::orvexquarn::OrvexQuarnSessionBase;
using vexil::test::Image16;
using vexil::test::Image8;

namespace {

namespace fs = std::filesystem;

class QuarnSessionBase : public vexil::test::QuarnSessionTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up before the session is built and, in TearDown, taken down
        // after the session is gone, so the session never outlives it.
        QuarnSessionTest::SetUp();
        s = std::make_unique<OrvexQuarnSessionBase>();
    }
    void TearDown() override
    {
        s.reset();
        QuarnSessionTest::TearDown();
    }
    std::unique_ptr<OrvexQuarnSessionBase> s;
};

TEST_F(QuarnSessionBase, NumericParameters)
{
    xray::orvex::SessionInfo md = vexil::test::cephInfo();
    md.cephAreaMm = imgt::Rect(3, 4, 0, 139);
    md.cephOrientation = 48;
    md.jawGeom = 2;
    vexil::test::putMetadata(s->orvex(), md);
    // The 321 passed here is the value that the table below expects under tag 508.
    vexil::test::putPanel(s->quarn(), "QS1", 64, 48, 321);

    // A refusal can still write its output: tags 106, 301, 999 and 103 return 36 and set 0, while
    // 1005 returns 36 and sets -1. Callers have to look at the return code, since 0 is also a
    // valid result, as for tags 303 and 520.
    const struct {
        int tag;
        short rc;
        double value;
    } cases[] = {
        {100, 1, 65.5},   {101, 1, 8.4},   {102, 1, 13.5}, {106, 36, 0},   {107, 1, 4.25},  {108, 1, 1},
        {109, 1, 17},     {113, 1, 139},   {301, 36, 0},   {302, 1, 1000}, {303, 1, 0},     {304, 1, 2},
        {508, 1, 321},    {520, 1, 0},     {1000, 1, 3},   {1004, 1, 2},   {1005, 36, -1},  {999, 36, 0},
        {103, 36, 0},
    };
    for (const auto& c : cases) {
        double v = -7;
        EXPECT_EQ(s->getD(c.tag, &v), c.rc) << c.tag;
        EXPECT_NEAR(v, c.value, 1e-9) << c.tag;
    }
    // Tag 300 differs from the refusals in the table: it leaves the caller's variable as it was.
    double untouched = -7;
    EXPECT_EQ(s->getD(300, &untouched), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(untouched, -7);
    // Tag 100 succeeds in the table, so only the null output pointer can cause this refusal.
    EXPECT_EQ(s->getD(100, nullptr), VEXIL_INVALID_PARAMETER_VALUE);

    // The other orientations, and the defaults of a fresh unit link.
    for (int o : {0, 32}) {
        md.cephOrientation = o;
        vexil::test::putMetadata(s->orvex(), md);
        double v = -1;
        s->getD(303, &v);
        EXPECT_EQ(v, 0) << o;
    }
    // Tag 304 depends on the orientation: 48 gave 2 in the table, and 50 gives 1.
    md.cephOrientation = 50;
    vexil::test::putMetadata(s->orvex(), md);
    double v = -1;
    EXPECT_EQ(s->getD(304, &v), 1);
    EXPECT_EQ(v, 1);
    // This session has been given no metadata. Tags 107, 302, 1000 and 1004 succeeded above and
    // are not available here, whereas the identity calls below work without any.
    OrvexQuarnSessionBase fresh;
    for (int tag : {106, 107, 301, 302, 1000, 1004, 1005})
        EXPECT_EQ(fresh.getD(tag, &v), VEXIL_VALUE_NOT_AVAILABLE) << tag;
    EXPECT_EQ(fresh.sessionId(), 17);
    EXPECT_STREQ(fresh.name(), "Orvex with Quarn");
    EXPECT_STREQ(fresh.reprcFileTag(), "QUARN");
}

TEST_F(QuarnSessionBase, TextParameters)
{
    xray::orvex::SessionInfo md = vexil::test::cephInfo();
    md.progMainName.clear();
    md.officeName = L"Clinic";
    vexil::test::putMetadata(s->orvex(), md);
    vexil::test::putPanel(s->quarn(), "QS1234", 64, 48);

    // The capacity includes the terminator: the six characters of QS1234 fit into 7, but 6 gives
    // code 35 and an empty text, not a truncated one. Tag 110 has a shorter form to fall back on,
    // so capacity 6 yields the five characters of Orvex, and only capacity 1 fails. An empty text
    // can also be a success, as tag 1001 shows.
    const struct {
        int tag;
        int capacity;
        short rc;
        std::wstring text;
    } cases[] = {
        {110, 64, 1, L"Orvex with Quarn"}, {110, 6, 1, L"Orvex"},      {111, 64, 1, L"3.2.1.0.7"},
        {120, 64, 1, L"2.0.4"},            {400, 64, 1, L"Doe \x00e9"}, {402, 64, 1, L"Clinic"},
        {500, 7, 1, L"QS1234"},            {500, 6, 35, L""},           {1001, 64, 1, L""},
        {1002, 64, 1, L"Lateral"},         {401, 64, 36, L""},          {110, 1, 35, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tag) + "/" + std::to_string(c.capacity));
        // The buffer is longer than the largest capacity of 64, so the element just past the
        // capacity exists and can be checked for its marker.
        std::vector<wchar_t> buf(70, L'#');
        EXPECT_EQ(s->getS(c.tag, buf.data(), c.capacity), c.rc);
        EXPECT_EQ(std::wstring(buf.data()), c.text);
        // For tag 110 with capacity 6, the text ends at index 5, so element 5 must be 0 and
        // element 6 must still hold the marker.
        for (int i = static_cast<int>(c.text.size()); i < c.capacity; ++i)
            ASSERT_EQ(buf[static_cast<std::size_t>(i)], 0) << "cleared up to the capacity";
        EXPECT_EQ(buf[static_cast<std::size_t>(std::max(c.capacity, 0))], L'#') << "nothing beyond the capacity";
    }
    EXPECT_TRUE(cap->contains("Failed to copy str to tgt: Tgt buffer too small, cap: 6, srcLen: 6.."));

    md.patientName.clear();
    vexil::test::putMetadata(s->orvex(), md);
    // The buffer starts with text in it, so the check of the first element proves that a refusal
    // clears it too. Unlike tag 1001 above, tag 400 reports an empty text as not available.
    wchar_t buf[8] = L"xxxxxxx";
    EXPECT_EQ(s->getS(400, buf, 8), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(s->getS(110, nullptr, 8), VEXIL_INVALID_PARAMETER_VALUE);
}

TEST_F(QuarnSessionBase, SettingsAndTheParameterTable)
{
    // The rows build on each other, because the quality stays in the session. 99.6 rounds to 100,
    // and the refused 0 and 101 leave it there; 42.4 rounds to 42, which then survives -3 and NaN.
    // NaN compares false with any bound, so a check that only looks for values too low or too high
    // would let it through. Tag 108 is accepted without touching the quality.
    const struct {
        int tag;
        double value;
        short rc;
        int quality;
    } cases[] = {
        {2000, 99.6, 1, 100}, {2000, 0, 39, 100},  {2000, 101, 39, 100}, {2000, 42.4, 1, 42},
        {2000, -3, 39, 42},   {2000, std::nan(""), 39, 42}, {108, 5, 1, 42}, {109, 5, 36, 42},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s->setD(c.tag, c.value), c.rc) << c.tag << " " << c.value;
        EXPECT_EQ(s->getJpgQuality(), c.quality) << c.tag << " " << c.value;
    }
    EXPECT_TRUE(cap->contains("jpg level: 42."));

    vexil::test::putMetadata(s->orvex(), vexil::test::cephInfo());
    // The bit pattern 0x8001 is -32767 as a 16-bit short. It marks the table entries that carry no
    // value.
    const auto N = static_cast<short>(0x8001);
    for (short op : {2, 4}) {
        // The table has 30 entries; the 31st holds 7 to show that nothing is written past the end.
        // The numbers are scaled to fit into a short: 65.5, 8.4 and 13.5, as read by getD for tags
        // 100 to 102, appear as 655, 84 and 13500.
        std::vector<short> t(31, 7);
        EXPECT_EQ(s->getSetParams(op, t.data()), VEXIL_OK);
        EXPECT_EQ(t, std::vector<short>({12, 0, 0, 655, 84, 13500, N, 0, N, N, N, N, N, N, N, N,
                                         N, N, N, N, N, N, N, 0, 0, 0, 0, 0, 0, N, 7}));
    }
    std::vector<short> t(30, 7);
    // Operation 3 takes its mode from entry 1, as the logged 4 shows, and leaves entry 0 alone.
    t[1] = 4;
    EXPECT_EQ(s->getSetParams(3, t.data()), VEXIL_OK);
    EXPECT_EQ(t[0], 7);
    EXPECT_TRUE(cap->contains("VEXIL_SET_PARAM: mode: 4."));
    // An operation that is not supported still overwrites all 30 entries with the marker, so the
    // caller's earlier content is lost although the call fails.
    for (short op : {5, 0, 1}) {
        std::vector<short> u(30, 7);
        EXPECT_EQ(s->getSetParams(op, u.data()), VEXIL_BAD_PARAM_OPERATION);
        EXPECT_EQ(u, std::vector<short>(30, N));
    }
    EXPECT_EQ(s->getSetParams(2, nullptr), VEXIL_INVALID_PARAMETER_VALUE);
}

// A 10 x 6 source whose pixel (x, y) holds 100 + 10 x + y.
Image16 gridSource()
{
    // The values run from 100 at (0, 0) to 195 at (9, 5), which gives the span of 95 used in the
    // 8-bit checks. No two pixels are equal, so a shifted or mirrored region shows up.
    Image16 src(10, 6);
    for (unsigned long y = 0; y < 6; ++y)
        for (unsigned long x = 0; x < 10; ++x)
            src.at(x, y) = static_cast<unsigned short>(100 + 10 * x + y);
    return src;
}

TEST_F(QuarnSessionBase, ImageHandOutByRegionSkipAndDepth)
{
    using Ref = OrvexQuarnSessionBase::ImageRef;
    using CRef = OrvexQuarnSessionBase::ConstImageRef;
    const Image16 src = gridSource();
    // Expected target pixel: the source pixel it shows, or 0.
    const auto value = [&src](int sx, int sy) -> int {
        return sx >= 0 && sx < 10 && sy >= 0 && sy < 6 ? src.at(sx, sy) : 0;
    };
    // The x offset counts from the right edge of the source and y from the top. For "from the
    // right", the left column is 10 - 2 - 4 * 1 = 4. For "past the left edge", 10 - 5 - 4 * 2 = -3
    // is clamped to 0, and the five columns left give three at skip 2: 0, 2 and 4.
    const struct {
        const char* what;
        int tw, th, skip, x, y;
        int left, top; // source pixel shown at the target's (0, 0), when in the source
        int fillW, fillH; // the block filled from the source
    } cases[] = {
        {"whole", 10, 6, 1, 0, 0, 0, 0, 10, 6},
        {"subsampled", 5, 3, 2, 0, 0, 0, 0, 5, 3},
        {"from the right", 4, 2, 1, 2, 3, 4, 3, 4, 2},
        {"wider than the source", 13, 6, 1, 0, 0, 0, 0, 10, 6},
        {"taller than the source", 10, 8, 1, 0, 1, 0, 1, 10, 5},
        {"odd span at skip 2", 4, 2, 2, 1, 0, 1, 0, 4, 2},
        {"past the left edge", 4, 6, 2, 5, 0, 0, 0, 3, 3},
        {"outside", 4, 3, 1, 20, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The target starts out non-zero, so pixels outside the filled block must really be
        // cleared to 0.
        Image16 tgt(static_cast<unsigned long>(c.tw), static_cast<unsigned long>(c.th),
                    imgt::InitValue<unsigned short>(0xABCD, true));
        ASSERT_EQ(s->getImageImpl(CRef(src), c.skip, c.x, c.y, Ref(tgt)), VEXIL_OK);
        for (int y = 0; y < c.th; ++y)
            for (int x = 0; x < c.tw; ++x) {
                const bool filled = x < c.fillW && y < c.fillH;
                const int want = filled ? value(c.left + x * c.skip, c.top + y * c.skip) : 0;
                ASSERT_EQ(tgt.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)), want)
                    << x << "," << y;
            }
    }
    EXPECT_TRUE(cap->contains("getImage: depth: 16, skip: 2, srcroi: "));

    // 16 bits into 8: the source's own range onto 0 .. 255, rounded half up.
    Image8 t8(10, 6, imgt::InitValue<unsigned char>(0xAB, true));
    ASSERT_EQ(s->getImageImpl(CRef(src), 1, 0, 0, Ref(t8)), VEXIL_OK);
    for (unsigned long y = 0; y < 6; ++y)
        for (unsigned long x = 0; x < 10; ++x)
            ASSERT_EQ(t8.at(x, y), static_cast<int>((src.at(x, y) - 100) * 255.0 / 95 + 0.5)) << x << "," << y;
    // The range comes from the whole source, not from the pixels picked. Source pixel (8, 4) is
    // 184 and maps to 225; it is the largest one picked at skip 2 and would be 255 if the range
    // were taken from the subset. Column 5 lies beyond the five available and stays 0.
    Image8 half(6, 3, imgt::InitValue<unsigned char>(0xAB, true));
    ASSERT_EQ(s->getImageImpl(CRef(src), 2, 0, 0, Ref(half)), VEXIL_OK);
    EXPECT_EQ(half.at(4, 2), static_cast<int>((src.at(8, 4) - 100) * 255.0 / 95 + 0.5));
    EXPECT_EQ(half.at(5, 0), 0);
    // Minimum and maximum are equal here, so the range is zero and cannot be divided by; the
    // result is 0.
    Image16 flat(4, 4, imgt::InitValue<unsigned short>(777, true));
    ASSERT_EQ(s->getImageImpl(CRef(flat), 1, 0, 0, Ref(t8)), VEXIL_OK);
    EXPECT_EQ(t8.at(0, 0), 0);
    // 8 bits stay as they are.
    Image8 src8(3, 3, imgt::InitValue<unsigned char>(200, true));
    Image8 t8b(2, 2);
    ASSERT_EQ(s->getImageImpl(CRef(src8), 1, 1, 1, Ref(t8b)), VEXIL_OK);
    EXPECT_EQ(t8b.at(1, 1), 200);

    // Refusals.
    EXPECT_EQ(s->getImageImpl(CRef(src), 0, 0, 0, Ref(t8)), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_TRUE(cap->contains("Invalid requested skipFactor: 0."));
    // A zero skip is reported by return code, but a pair of pixel types that cannot be converted,
    // 8 to 16 bits or 16 bits to float, throws.
    Image16 t16(2, 2);
    EXPECT_THROW(s->getImageImpl(CRef(src8), 1, 0, 0, Ref(t16)), VhException);
    imgt::ImageT2<float> tf(2, 2);
    EXPECT_THROW(s->getImageImpl(CRef(src), 1, 0, 0, Ref(tf)), VhException);
}

TEST_F(QuarnSessionBase, FinalImageFile)
{
    xray::orvex::SessionInfo md = vexil::test::cephInfo();
    vexil::test::putMetadata(s->orvex(), md);
    // Values above 4095 invert to 0.
    Image16 img(120, 100, imgt::InitValue<unsigned short>(1000, true));
    img.at(3, 4) = 5000;
    img.at(5, 4) = 4095;
    img.attrib().pixelUm = 0;
    const std::string dir = images();
    const struct {
        int format;
        const char* name;
    } formats[] = {{1, "f.raw"}, {2, "f8.raw"}, {3, "f8.tif"}, {4, "f.tif"}, {7, "f.jpg"}, {8, "f12.jpg"}};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.format);
        int detail = -1;
        EXPECT_EQ(s->saveFinalImage(img, (dir + f.name).c_str(), f.format, 90, detail), VEXIL_OK);
        EXPECT_EQ(detail, 0);
        EXPECT_GT(fs::file_size(dir + f.name), 0u);
    }
    // The raw file holds the pixels and nothing else: 120 * 100 * 2 = 24000 bytes.
    EXPECT_EQ(fs::file_size(dir + "f.raw"), 120u * 100 * 2);
    EXPECT_EQ(img.at(3, 4), 5000) << "the caller's image is left alone";

    Image16 back;
    ASSERT_EQ(imgt::io::loadImg(back, dir + "f.tif"), imgt::io::Ok);
    EXPECT_EQ(back.at(0, 0), 3095);
    EXPECT_EQ(back.at(3, 4), 0);
    EXPECT_EQ(back.at(5, 4), 0);
    EXPECT_NEAR(back.attrib().pixelUm, 139, 0.5);
    EXPECT_TRUE(cap->contains("Quarn final image pixelsize: 0.000000, replaced with default: 0.139000."));
    // The letter A in the bottom-right corner: full white strokes on a black outline.
    int white = 0;
    // The inverted background is 3095, so within this corner 4095 can only come from the letter's
    // strokes.
    for (unsigned long y = 60; y < 100; ++y)
        for (unsigned long x = 80; x < 120; ++x)
            white += back.at(x, y) == 4095;
    EXPECT_GT(white, 36);
    Image8 back8;
    ASSERT_EQ(imgt::io::loadImg(back8, dir + "f8.tif"), imgt::io::Ok);
    int white8 = 0;
    for (unsigned long y = 60; y < 100; ++y)
        for (unsigned long x = 80; x < 120; ++x)
            white8 += back8.at(x, y) == 255;
    // Equal counts show that the 8-bit file carries the same strokes and that 4095 maps to 255
    // while the background stays below it.
    EXPECT_EQ(white8, white);

    // No letter for an orientation without one; other formats and empty images are refused unwritten.
    md.cephOrientation = 1;
    vexil::test::putMetadata(s->orvex(), md);
    int detail = -1;
    ASSERT_EQ(s->saveFinalImage(img, (dir + "n.tif").c_str(), 4, 100, detail), VEXIL_OK);
    ASSERT_EQ(imgt::io::loadImg(back, dir + "n.tif"), imgt::io::Ok);
    EXPECT_EQ(back.at(110, 90), 3095);
    EXPECT_TRUE(cap->contains("Marker cannot be painted, orientation info: 1."));
    for (int format : {0, 5, 6, 9}) {
        EXPECT_EQ(s->saveFinalImage(img, (dir + "x.tif").c_str(), format, 100, detail), VEXIL_INVALID_PARAMETER_VALUE);
        EXPECT_TRUE(cap->contains("Unsupported file format: " + std::to_string(format) + " requested."));
    }
    EXPECT_EQ(s->saveFinalImage(Image16(), (dir + "x.tif").c_str(), 4, 100, detail), VEXIL_NO_IMAGE_DATA);
    EXPECT_TRUE(cap->contains("Image to be saved is empty."));
    EXPECT_FALSE(fs::exists(dir + "x.tif"));
    // A writer's failure with its detail.
    EXPECT_EQ(s->saveFinalImage(img, (dir + "none/x.raw").c_str(), 1, 100, detail), VEXIL_FILE_IMAGE_WRITE_ERROR);
    EXPECT_NE(detail, 0);
}

TEST_F(QuarnSessionBase, ImagesDirectoryPruning)
{
    std::vector<std::string> patterns;
    OrvexQuarnSessionBase::addFileExtensions(patterns);
    EXPECT_EQ(patterns, std::vector<std::string>({".tif", ".dat", ".dat.txt", "_rawframes.tif", "_framestack.tif",
                                                  "_finalOffset.tif"}));

    // With a limit of 3, the two newest files of a series remain: of the four numbered QUARN.tif
    // files 3 and 4, and of the three frame stacks 2 and 3. The HOVLAND files are left alone
    // although there are three of them.
    setIni("[QUARN]\nTempImageMaxCnt = 3\n");
    const auto now = fs::file_time_type::clock::now();
    const char* names[] = {"1_QUARN.tif", "2_QUARN.tif", "3_QUARN.tif", "4_QUARN.tif", "1_QUARN.dat",
                           "1_QUARN_framestack.tif", "2_QUARN_framestack.tif", "3_QUARN_framestack.tif",
                           "1_HOVLAND.tif", "2_HOVLAND.tif", "3_HOVLAND.tif", "QUARN_log_src.tif",
                           "Y_QUARN_dice_done.tif", "QUARN_dice_done.tif", "X_QUARN_dice_done.tif"};
    int age = 100;
    for (const char* n : names) {
        vexil::test::writeFile(images() + n, n);
        // The times are set explicitly, one second apart, because files written in quick
        // succession might not differ in age. The first name is the oldest, so the order of the
        // array decides what goes.
        fs::last_write_time(images() + n, now - std::chrono::seconds(age--));
    }
    EXPECT_EQ(OrvexQuarnSessionBase::cleanupTempFiles(patterns), VEXIL_OK);
    EXPECT_EQ(filesIn("R/Images"),
              std::vector<std::string>({"1_HOVLAND.tif", "1_QUARN.dat", "2_HOVLAND.tif", "2_QUARN_framestack.tif",
                                        "3_HOVLAND.tif", "3_QUARN.tif", "3_QUARN_framestack.tif", "4_QUARN.tif",
                                        "QUARN_dice_done.tif", "QUARN_log_src.tif", "X_QUARN_dice_done.tif"}));
    EXPECT_TRUE(cap->contains("Max no: 3."));

    // A limit of 0 means that nothing is kept, not that there is no limit: even the newest file
    // goes.
    setIni("[QUARN]\nTempImageMaxCnt = 0\n");
    EXPECT_EQ(OrvexQuarnSessionBase::cleanupTempFiles({".tif"}), VEXIL_OK);
    EXPECT_FALSE(fs::exists(images() + "4_QUARN.tif"));

    fs::remove_all(file("R/Images"));
    EXPECT_EQ(OrvexQuarnSessionBase::cleanupTempFiles(patterns), VEXIL_FILE_IMAGEDIR_CLEANUP_ERROR);
    EXPECT_TRUE(cap->contains("Failed to clean up quarn-temp images, err: -1."));
}

} // namespace
