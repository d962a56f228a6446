// The intraoral Ethernet-box sensor's parameter calls on a device selected against the simulated box.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "core/errcodes.h"
#include "legacy/vhdev/WendaTest.h"

namespace {

using vexil::sim::WendaSim;
using vexil::test::WendaProbe;

// Marks an entry of the short array as missing; the array tests fill with it first, so an
// untouched entry can be told from one set to 0.
constexpr short NV = vexil::CVhDevice::NO_VALUE;

// Gives each test a device already selected against its own running simulated box. The box is
// declared before the device, so it is destroyed after it and outlives any use the device makes of
// it.
class WendaParams : public vexil::test::WendaTest {
protected:
    void SetUp() override
    {
        // The order matters: the box must be started before its port goes into the configuration,
        // and selectDev comes last because it needs both. If it fails, the fatal assertion skips
        // the test body, but TearDown still runs.
        WendaTest::SetUp();
        s.start();
        configureBox(s.port());
        ASSERT_EQ(d.selectDev(), VEXIL_OK);
    }
    void TearDown() override
    {
        // Unselecting comes before the error check so that whatever the box noted during the
        // disconnect counts too. The check is an EXPECT, so the base TearDown runs even when it
        // fails.
        d.unselectDev();
        EXPECT_EQ(s.errors(), "");
        WendaTest::TearDown();
    }
    // Tests compare this list as a whole, so a superfluous command fails them as surely as a
    // missing one.
    std::vector<std::string> setis() { return commands(s, {"seti"}); }

    WendaSim s;
    WendaProbe d;
};

TEST_F(WendaParams, ExposureValuesAreQueriedOncePerSequence)
{
    double v = 0;
    ASSERT_EQ(d.getD(100, &v), VEXIL_OK);
    EXPECT_EQ(v, 60);
    ASSERT_EQ(d.getD(101, &v), VEXIL_OK);
    EXPECT_EQ(v, 8);
    ASSERT_EQ(d.getD(102, &v), VEXIL_OK);
    EXPECT_DOUBLE_EQ(v, 0.1) << "seconds";
    EXPECT_EQ(s.count("geti"), 1) << "100, 101, 102 ask the box once";
    // Asking again for an id that was already delivered starts a new query: 100 is read twice
    // more, which takes the count from 1 to 3.
    ASSERT_EQ(d.getD(100, &v), VEXIL_OK);
    ASSERT_EQ(d.getD(100, &v), VEXIL_OK);
    EXPECT_EQ(s.count("geti"), 3);
    // Protocol version 2 with its LEDs (5) and mode (1).
    const struct {
        int id;
        double value;
    } ids[] = {{201, 1}, {202, 1}, {204, 1}, {205, 0}, {206, 0}, {209, 5}, {210, 1}, {108, 2}, {109, 5}};
    for (const auto& c : ids) {
        ASSERT_EQ(d.getD(c.id, &v), VEXIL_OK) << c.id;
        EXPECT_EQ(v, c.value) << c.id;
    }
    EXPECT_EQ(d.getD(107, &v), VEXIL_VALUE_NOT_AVAILABLE) << "no DAP before an image";
    // Id 110 exists, but only getS delivers it.
    EXPECT_EQ(d.getD(110, &v), VEXIL_VALUE_NOT_AVAILABLE) << "a text";
    EXPECT_EQ(d.getD(100, nullptr), VEXIL_INVALID_PARAMETER_VALUE);

    // A box without values: not available.
    s.set("geti", WendaSim::Reply::text("no values\r\n"));
    EXPECT_EQ(d.getD(100, &v), VEXIL_VALUE_NOT_AVAILABLE);
    // Version 1 hides the LEDs and the mode.
    s.set("geti", WendaSim::Reply::text("version:1 kV:70 mA:7 exptime:50 mode:3 leds:255\r\n"));
    EXPECT_EQ(d.getD(205, &v), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(d.getD(210, &v), VEXIL_VALUE_NOT_AVAILABLE);
    short w[30];
    ASSERT_EQ(d.getSetParams(2, w), VEXIL_OK);
    // Version 1 leaves just 0x0007. The reply's leds:255 and mode:3 do not reach the bits from 8
    // up, and bit 3, set under version 2, stays clear.
    EXPECT_EQ(w[14], 7);
}

TEST_F(WendaParams, AfterAnImageTheStoredValuesCountFirst)
{
    // The reply has a version but no exposure values, so any value seen below must come from
    // setExposure.
    s.set("geti", WendaSim::Reply::text("version:2\r\n"));
    d.setExposure(70, 7, 250);
    d.setDevState(1);
    double v = 0;
    ASSERT_EQ(d.getD(102, &v), VEXIL_OK);
    EXPECT_DOUBLE_EQ(v, 0.25);
    // Cleared by that read: now the query's (missing) values count.
    ASSERT_EQ(d.getD(100, &v), VEXIL_OK);
    // A reply that lacks only kV reads as 0 with VEXIL_OK, unlike the "no values" reply, which
    // gives VEXIL_VALUE_NOT_AVAILABLE.
    EXPECT_EQ(v, 0);

    // The state has to be set again because the first read cleared it; the exposure values
    // themselves are still stored, as the 70 and 250 below show.
    d.setDevState(1);
    std::vector<VexilParam> rec(40);
    std::vector<char> text(4096);
    long n = 0;
    ASSERT_EQ(d.getParams(0, rec.data(), text.data(), static_cast<long>(rec.size() * sizeof(VexilParam)),
                          static_cast<long>(text.size()), &n),
              VEXIL_OK);
    // Fatal, because rec[2] is read below.
    ASSERT_GE(n, 3);
    EXPECT_EQ(rec[0].tag, 100);
    EXPECT_EQ(rec[0].value, 70);
    EXPECT_EQ(rec[2].tag, 102);
    EXPECT_EQ(rec[2].value, 250) << "milliseconds";
}

TEST_F(WendaParams, SettingsSentToTheUnit)
{
    EXPECT_EQ(d.setD(102, 16), VEXIL_OK);
    EXPECT_TRUE(setis().empty()) << "no values read yet";
    double v = 0;
    ASSERT_EQ(d.getD(100, &v), VEXIL_OK);
    EXPECT_EQ(d.setD(102, 16), VEXIL_OK);
    EXPECT_EQ(d.setD(102, 0.016), VEXIL_OK);
    EXPECT_EQ(d.setD(211, 3), VEXIL_OK);
    // Three calls give two commands: both sets of 102 together lead to a single "seti" with 16 in
    // the third place, and 211 fills the fourth. Places not being set go out as 0, so the 16 is
    // not repeated in the second command.
    EXPECT_EQ(setis(), (std::vector<std::string>{"seti 0 0 16 0", "seti 0 0 0 3"}));

    // A refused value leaves the old binning of 2 in place.
    EXPECT_EQ(d.setD(108, 3), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(d.binning(), 2);
    EXPECT_EQ(d.setD(108, 1), VEXIL_OK);
    EXPECT_EQ(d.binning(), 1);
    EXPECT_EQ(d.setD(213, 6), VEXIL_INVALID_PARAMETER_VALUE);
    // The fraction is dropped: 5.5 is accepted and kept as 5.
    EXPECT_EQ(d.setD(213, 5.5), VEXIL_OK);
    EXPECT_EQ(d.dapGeometry(), 5);
    EXPECT_EQ(d.setD(107, 1), VEXIL_CANNOT_SET_PARAMETER);
    EXPECT_EQ(d.setD(2000, 0), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(d.setD(2000, 50), VEXIL_CANNOT_SET_PARAMETER) << "stored, but no parameter of this device";

    // One "seti" for a block; the last error wins.
    VexilParam p[4] = {{100, 0, 65, nullptr}, {101, 0, 7, nullptr}, {108, 0, 4, nullptr}, {999, 0, 1, nullptr}};
    EXPECT_EQ(d.setParams(p, 4), VEXIL_CANNOT_SET_PARAMETER);
    // The failing entries do not hold the command back: 65 and 7 still go out.
    EXPECT_EQ(setis().back(), "seti 65 7 0 0");
}

TEST_F(WendaParams, ShortSettingsArray)
{
    short w[30];
    std::fill(w, w + 30, NV);
    w[1] = 3;
    w[3] = 60;
    // A wrong binning does not fail the call; it is logged and replaced by 2.
    EXPECT_EQ(d.getSetParams(3, w), VEXIL_OK);
    EXPECT_EQ(d.binning(), 2);
    EXPECT_TRUE(cap->contains("The binning value is incorrect or missing (3), use the default value (2)"));
    EXPECT_TRUE(setis().empty());

    // Each value over its limit goes out as 0; a missing one (-32767) too.
    w[1] = 1;
    w[3] = 75;
    w[4] = 8;
    w[5] = 3200;
    w[15] = 15;
    EXPECT_EQ(d.getSetParams(3, w), VEXIL_OK);
    w[3] = 70;
    w[4] = 9;
    w[5] = NV;
    w[15] = 16;
    EXPECT_EQ(d.getSetParams(3, w), VEXIL_OK);
    // First call: 75 is too high and becomes 0, while 8, 3200 and 15 pass. Second call: 70 passes,
    // 9 and 16 are too high, and the time is missing. Both calls still return VEXIL_OK.
    EXPECT_EQ(setis(), (std::vector<std::string>{"seti 0 8 3200 15", "seti 70 0 0 0"}));
    EXPECT_EQ(d.binning(), 1);

    ASSERT_EQ(d.getSetParams(2, w), VEXIL_OK);
    EXPECT_EQ(w[0], 6) << "3 + kV, mA and time";
    EXPECT_EQ(w[1], 1);
    // The array still held 70, 9 and the missing time from the last call, so these numbers show
    // that it is refilled with the box's values, not with those sent.
    EXPECT_EQ(std::vector<short>(w + 3, w + 6), (std::vector<short>{60, 8, 100}));
    // Version 2: 0x000F, LED bits 0-3 (5) moved to bits 8-11, mode 1 in bits 12 up.
    EXPECT_EQ(w[14], 0x000F | 0x0500 | 0x1000);
    EXPECT_EQ(w[2], NV);

    d.setExposure(66, 6, 120);
    d.setBoxMode(2);
    d.setSerial(0x123456);
    // Operation 4 reports the stored exposure of the image, where operation 2 gave the box's 60, 8
    // and 100.
    ASSERT_EQ(d.getSetParams(4, w), VEXIL_OK);
    EXPECT_EQ(w[0], 14);
    EXPECT_EQ(w[1], 2) << "binning of the box's mode";
    EXPECT_EQ(std::vector<short>(w + 3, w + 6), (std::vector<short>{66, 6, 120}));
    EXPECT_EQ(w[22], 0xB2);
    // The serial number is split over two shorts: 0x123456 gives the low 16 bits 0x3456 here and
    // the rest, 0x12, in the next.
    EXPECT_EQ(w[23], 0x3456);
    EXPECT_EQ(w[24], 0x12);

    EXPECT_EQ(d.getSetParams(5, w), VEXIL_BAD_PARAM_OPERATION);
    // An unknown operation also wipes the array, so the values of the call before cannot be taken
    // for a result.
    EXPECT_TRUE(std::all_of(w, w + 30, [](short x) { return x == NV; }));
    EXPECT_EQ(d.getSetParams(2, nullptr), VEXIL_INVALID_PARAMETER_VALUE);
}

TEST_F(WendaParams, TextsAndRecordBlocks)
{
    wchar_t buf[64];
    // Buffer sizes are in bytes, not characters, hence sizeof buf.
    ASSERT_EQ(d.getS(110, buf, sizeof buf), VEXIL_OK);
    EXPECT_STREQ(buf, L"Wenda2/Wenda3 Intra Oral Sensor Ethernet Interface");
    ASSERT_EQ(d.getS(111, buf, sizeof buf), VEXIL_OK);
    EXPECT_STREQ(buf, L"2.1.0.5");
    EXPECT_EQ(d.getS(200, buf, sizeof buf), VEXIL_VALUE_NOT_AVAILABLE) << "no box mode yet";
    d.setBoxMode(1);
    ASSERT_EQ(d.getS(200, buf, sizeof buf), VEXIL_OK);
    EXPECT_STREQ(buf, L"b1");
    d.setSerial(12345);
    // "12345" and its terminator need 6 wide characters.
    EXPECT_EQ(d.getS(500, buf, 5 * sizeof(wchar_t)), VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
    ASSERT_EQ(d.getS(500, buf, 6 * sizeof(wchar_t)), VEXIL_OK);
    EXPECT_STREQ(buf, L"12345");
    EXPECT_EQ(d.getS(999, buf, sizeof buf), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(d.getS(110, nullptr, 10), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(d.setS(110, L"x", 1), VEXIL_CANNOT_SET_PARAMETER);

    std::vector<VexilParam> rec(40);
    std::vector<char> text(4096);
    long n = 0;
    const long recBytes = static_cast<long>(rec.size() * sizeof(VexilParam));
    ASSERT_EQ(d.getParams(0, rec.data(), text.data(), recBytes, static_cast<long>(text.size()), &n), VEXIL_OK);
    std::vector<long> tags;
    for (long i = 0; i < n; ++i)
        tags.push_back(static_cast<long>(rec[static_cast<std::size_t>(i)].tag));
    // Id 0 asks for all parameters. Numbers come first and texts last, in a fixed order that is
    // not sorted by id; 107 is absent because it has no value before an image.
    EXPECT_EQ(tags, (std::vector<long>{100, 101, 102, 205, 206, 207, 208, 209, 210, 108, 109, 201, 202, 203, 204, 110,
                                       200, 500, 111}));
    EXPECT_EQ(rec[2].value, 100) << "milliseconds";
    // Index 15 is tag 110, the first text after the fifteen numbers.
    EXPECT_EQ(rec[15].kind, 1);
    EXPECT_STREQ(rec[16].text, L"b1");
    EXPECT_STREQ(rec[18].text, L"2.1.0.5");

    // Space runs out: records first, then the text area.
    EXPECT_EQ(d.getParams(0, rec.data(), text.data(), 3 * static_cast<long>(sizeof(VexilParam)),
                          static_cast<long>(text.size()), &n),
              VEXIL_BUFFER_TOO_SMALL_PARAMS);
    // The count is valid despite the error: it tells how many records fitted.
    EXPECT_EQ(n, 3);
    // The text of 110 alone has 50 characters plus a terminator, far more than 40 bytes hold.
    EXPECT_EQ(d.getParams(0, rec.data(), text.data(), recBytes, 40, &n), VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
    // One id at a time; an id without a value gives 36 and no record.
    ASSERT_EQ(d.getParams(102, rec.data(), text.data(), recBytes, static_cast<long>(text.size()), &n), VEXIL_OK);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(rec[0].value, 100);
    EXPECT_EQ(d.getParams(107, rec.data(), text.data(), recBytes, static_cast<long>(text.size()), &n),
              VEXIL_VALUE_NOT_AVAILABLE);
    // The count is reset to 0, not left at the 1 of the call before.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(d.getParams(0, rec.data(), text.data(), recBytes, 100, nullptr), VEXIL_INVALID_PARAMETER_VALUE);
}

TEST_F(WendaParams, ExposureSwitchOfTheUnit)
{
    EXPECT_EQ(d.exposureEnabled(1), VEXIL_OK);
    EXPECT_EQ(commands(s, {"expf"}), (std::vector<std::string>{"expf 1"}));
    // A start value that is neither 0 nor 1 shows that the call really writes its result.
    short done = 7;
    EXPECT_EQ(d.exposureDone(&done), VEXIL_OK);
    EXPECT_EQ(done, 1);
    s.push("expc", WendaSim::Reply::text("left:2\r\n"));
    EXPECT_EQ(d.exposureDone(&done), VEXIL_OK);
    // Two exposures are still left, so the sequence is not done.
    EXPECT_EQ(done, 0);
    s.push("expc", WendaSim::Reply::text("Syntax Error\r\n"));
    // "Syntax Error" means the box does not know the command, which is reported as too old
    // software; any other unreadable answer counts as a transfer error.
    EXPECT_EQ(d.exposureDone(&done), VEXIL_TOO_OLD_DEVICE_SW);
    s.push("expc", WendaSim::Reply::text("what\r\n"));
    EXPECT_EQ(d.exposureDone(&done), VEXIL_TRANSFER_ERROR);
    s.push("expf", WendaSim::Reply::text("Syntax Error\r\n"));
    EXPECT_EQ(d.exposureEnabled(0), VEXIL_TOO_OLD_DEVICE_SW);
    EXPECT_EQ(d.exposureDone(nullptr), VEXIL_INVALID_PARAMETER_VALUE);
}

} // namespace
