// The X-ray unit's metadata relayed by the reconstruction PC, the PC's status and error reports, the
// link's stored groups, a stored stack read back and the exposure-quality value of its centre layer.
#include "sensor/reco/reco.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <cstring>
#include <string>
#include <vector>

#include "core/errcodes.h"
#include "orvex/orvexSim.h"
#include "reco/recoSim.h"
#include "rwini/iniTyped.h"
#include "support/ExceptionText.h"
#include "support/LogCapture.h"

using vexil::sensor::StackStudy;
using vexil::sensor::reco::LAYER_MODE_MULTI;
using vexil::sensor::reco::LAYER_MODE_MULTI_AS_SINGLE;
using vexil::sensor::reco::LAYER_MODE_SINGLE;
using vexil::sensor::reco::LayerMode;
using vexil::sensor::reco::Reco;
using vexil::sensor::reco::RecoMsg;
using vexil::sim::OrvexSim;
using vexil::sim::RecoSim;
namespace msg = vexil::sensor::reco::msg;
using Ini = rwini::IniTyped<char>;

namespace {

std::string u16(unsigned v) { return OrvexSim::be16(v); }

// Packs a float with its most significant byte first. The shifts make the result independent of
// the host's byte order: 1.5f is 0x3FC00000 and becomes 3F C0 00 00.
std::string f32(float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<char>((bits >> (8 * (3 - i))) & 0xFF);
    return s;
}

std::string rec(int id, const std::string& payload) { return OrvexSim::record(id, payload); }

RecoMsg metadata(const std::string& bytes)
{
    RecoMsg m(msg::MSG_METADATA);
    m.addArgBin(msg::ARG_PRX_FRMT, bytes);
    return m;
}

// Hands messages straight to the receive worker's processMsg on the test's own thread, so results
// can be checked as soon as feed returns. The one Reco lives for the whole test, so state from
// earlier messages carries over; tests that need a clean start build their own.
class RecoMetadataTest : public vexil::test::LoggedEnvTest {
protected:
    short feed(const RecoMsg& m)
    {
        // processMsg works on a copy, which lets callers pass temporaries and const messages.
        RecoMsg copy = m;
        return reco.recvWorkerForTest().processMsg(copy);
    }
    short feed(const std::string& metaBytes) { return feed(metadata(metaBytes)); }

    Reco reco;
};

} // namespace

TEST_F(RecoMetadataTest, UnitRecordsFillTheStudyHeader)
{
    // Each row pairs raw record bytes with the header fields they must produce. Tenths become
    // units (665 gives 66.5), and the layer position is divided by ten with halves rounded away
    // from zero: 25 gives 3 and -25, sent as its 16-bit two's complement, gives -3. Jaw codes 0, 1
    // and 2 map to 2, 0 and 1.
    const struct {
        const char* name;
        std::string bytes;
        std::function<bool(const StackStudy&, const Reco::Data&)> holds;
    } cases[] = {
        {"kv10", rec(29, u16(665)), [](const StackStudy& s, const Reco::Data&) { return s.kV.isSet && s.kV.value == 66.5; }},
        {"ma10 and exptime", rec(30, u16(84)) + rec(31, u16(13500)),
         [](const StackStudy& s, const Reco::Data&) { return s.mA.value == 8.4 && s.totalExptimeMs.value == 13500; }},
        {"jawsize 0", rec(12, u16(0)), [](const StackStudy& s, const Reco::Data&) { return s.jawSize.value == 2; }},
        {"jawsize 1", rec(12, u16(1)), [](const StackStudy& s, const Reco::Data&) { return s.jawSize.value == 0; }},
        {"jawsize 2", rec(12, u16(2)), [](const StackStudy& s, const Reco::Data&) { return s.jawSize.value == 1; }},
        {"jawsize 3", rec(12, u16(3)), [](const StackStudy& s, const Reco::Data&) { return s.jawSize.value == 0; }},
        {"pan_layer_pos -25", rec(49, u16(0x10000 - 25)),
         [](const StackStudy& s, const Reco::Data&) { return s.panLayerPos.value == -3; }},
        {"pan_layer_pos 25", rec(49, u16(25)), [](const StackStudy& s, const Reco::Data&) { return s.panLayerPos.value == 3; }},
        {"segment masks", rec(14, u16(0x11) + u16(0x4)),
         [](const StackStudy& s, const Reco::Data&) {
             // Mask text starts at the highest set bit: 0x11 reads 10001 and 0x4 reads 100,
             // without leading zeros.
             return s.segMaskX.value.toStr() == "10001" && s.segMaskY.value.toStr() == "100";
         }},
        {"ceph sizes", rec(28, u16(1) + u16(2) + u16(3) + u16(4)),
         [](const StackStudy& s, const Reco::Data&) { return s.cephSizes.value == imgt::Rect(1, 3, 2, 4); }},
        {"serial and version", rec(32, std::string("HV-0042\0", 8)) + rec(44, std::string("\x01\x02\x03\x04", 4)),
         [](const StackStudy&, const Reco::Data& d) { return d.snHovland == "HV-0042" && d.swOrvex == "1.2.3.4"; }},
        {"program name", rec(45, std::string("\0P\0A\0N", 6)),
         [](const StackStudy& s, const Reco::Data&) { return s.nameProgMain.value == L"PAN"; }},
        {"float records", rec(48, f32(1.5f)) + rec(55, f32(9.25f)) + rec(86, f32(2.5f)),
         [](const StackStudy& s, const Reco::Data&) {
             // 1.5, 9.25 and 2.5 are exact in binary, so comparing with == is sound here.
             return s.dap.value == 1.5 && s.mas.value == 9.25 && s.pulsedImageWidth.value == 2.5f;
         }},
        {"flags", rec(43, std::string("\x01", 1)) + rec(53, u16(0)),
         [](const StackStudy& s, const Reco::Data&) {
             // A flag sent as 0 must be set and false, which differs from a flag that was not
             // sent; hence the isSet check.
             return s.isTranstomo.value && s.isAutofocusExp.isSet && !s.isAutofocusExp.value;
         }},
        {"eq has no declared value", rec(58, u16(7)), [](const StackStudy& s, const Reco::Data&) { return !s.eq.isSet; }},
        {"slices append", rec(8, std::string("\x02", 1)) + rec(8, std::string("\x05", 1)),
         [](const StackStudy& s, const Reco::Data&) { return s.slices == std::vector<int>{2, 5}; }},
    };
    for (const auto& c : cases) {
        // A new Reco for each row, so that a field left by an earlier row cannot satisfy a later
        // check.
        Reco fresh;
        RecoMsg m = metadata(c.bytes + OrvexSim::tail());
        EXPECT_EQ(fresh.recvWorkerForTest().processMsg(m), VEXIL_OK) << c.name;
        EXPECT_TRUE(c.holds(fresh.frameStack(), fresh.getDataCopy())) << c.name;
        // The raw bytes are kept unchanged next to the parsed fields, closing tail included.
        EXPECT_EQ(fresh.getDataCopy().orvexMeta, c.bytes + OrvexSim::tail()) << c.name;
    }
    // Code 3 falls back to 0 and leaves a log line; the capture spans all rows, so it can be
    // checked after the loop.
    EXPECT_TRUE(cap->contains("12: jawsize(uint16): 3 => interpreted as: 0"));
}

TEST_F(RecoMetadataTest, SliceNumberChoosesTheExposureTheSliceRecordsFill)
{
    // Record 24 selects the exposure that the following slice records fill. Index 1 makes the list
    // grow to two entries and leaves entry 0 unset. Index 4 is dropped, and the 99.0 after it must
    // not overwrite the 12.5 in entry 1. A byte of 0 in record 18 sets isHalfHeight to true.
    EXPECT_EQ(feed(rec(24, u16(1)) + rec(25, f32(12.5f)) + rec(18, std::string("\0", 1)) + rec(24, u16(4)) +
                   rec(25, f32(99.0f)) + OrvexSim::tail()),
              VEXIL_OK);
    const StackStudy& s = reco.frameStack();
    // Stops the test here if the size is wrong, since the lines below index the vector unchecked.
    ASSERT_EQ(s.exposures.size(), 2u);
    EXPECT_FALSE(s.exposures[0].slicePosX.isSet);
    EXPECT_EQ(s.exposures[1].slicePosX.value, 12.5);
    EXPECT_TRUE(s.exposures[1].isHalfHeight.value);
    EXPECT_TRUE(cap->contains("Invalid sliceIdx: 4, dropped."));
}

TEST_F(RecoMetadataTest, MetadataEndingMidRecordKeepsWhatCameBefore)
{
    const std::string whole = rec(4, u16(1500)) + rec(29, u16(700));
    // The leftover bytes begin with 0x1E, which is 30, the number of the mA record, and then break
    // off. The length 4 is passed explicitly because a plain C string would end at the first zero
    // byte. The message still counts as processed.
    EXPECT_EQ(feed(whole + std::string("\x1e\x00\x09\x00", 4)), VEXIL_OK);
    EXPECT_EQ(reco.frameStack().prog.value, 1500);
    EXPECT_EQ(reco.frameStack().kV.value, 70.0);
    EXPECT_FALSE(reco.frameStack().mA.isSet);
    EXPECT_TRUE(cap->contains("Invalid end of orvex meta: 1E000900."));

    // A record too short for its declared value is reported by the handler; earlier records stay.
    Reco other;
    RecoMsg m = metadata(rec(35, u16(120)) + rec(4, std::string("\x05", 1)));
    // Record 4 needs two bytes and gets one. The exception leaves processMsg, but record 35 before
    // it has already been stored and is not rolled back.
    EXPECT_NE(vexil::test::exceptionText([&] { other.recvWorkerForTest().processMsg(m); }), "");
    EXPECT_EQ(other.frameStack().mag.value, 120);
    EXPECT_FALSE(other.frameStack().prog.isSet);
}

TEST_F(RecoMetadataTest, StatusAndErrorsSetTheCaptureStoppedError)
{
    auto status = [](int reco, int orvex, int sensor) {
        RecoMsg m(msg::MSG_STATUS);
        m.addArgInt(msg::ARG_RECO_STATUS, reco);
        m.addArgInt(msg::ARG_PRX_STATUS, orvex);
        m.addArgInt(msg::ARG_SEN_STATUS, sensor);
        return m;
    };
    // The first two status codes other than 0 that a row sets are never combined: either the unit
    // or the sensor reports trouble. Unit code 4 is accepted without stopping the capture, unlike
    // 1 to 3.
    const struct {
        int orvex;
        int sensor;
        short expected;
    } cases[] = {{0, 0, VEXIL_OK},
                 {0, 1, VEXIL_RECO_SENSOR_NOT_PRESENT},
                 {0, 9, VEXIL_RECO_SENSOR_FAILURE},
                 {1, 0, VEXIL_RECO_XRAY_CONNECT_ERROR},
                 {2, 0, VEXIL_RECO_XRAY_SENSOR_CONNECT_ERROR},
                 {3, 0, VEXIL_RECO_XRAY_WRONG_SENSOR},
                 {4, 0, VEXIL_OK}};
    for (const auto& c : cases) {
        // The error is kept in the Reco, so each row needs a new one.
        Reco r;
        RecoMsg m = status(6, c.orvex, c.sensor);
        r.recvWorkerForTest().processMsg(m);
        EXPECT_EQ(r.getCaptureStoppedError(), c.expected) << c.orvex << "/" << c.sensor;
        EXPECT_EQ(r.getRecopcStatus(), 6);
    }
    EXPECT_TRUE(cap->contains("Reco signals: Cannot connect to orvex."));

    // Out-of-range values count as absent.
    feed(status(12, 12, 10));
    EXPECT_EQ(reco.getRecopcStatus(), -1);
    EXPECT_TRUE(cap->contains("Recopc status got invalid: 12."));
    EXPECT_TRUE(cap->contains("sensorStatus status got invalid: 10."));

    // Sets the sensor failure first, so the check below shows that a later error message replaces
    // the stored error.
    feed(status(6, 0, 9));
    RecoMsg err(msg::MSG_ERROR);
    err.addArgInt(msg::ARG_ERROR_CODE, 5);
    feed(err);
    EXPECT_TRUE(reco.isNotCalibrated());
    EXPECT_EQ(reco.getCaptureStoppedError(), VEXIL_RECO_SENSOR_NOT_CALIBRATED);
    EXPECT_TRUE(cap->contains("Reco errorcode: 5: Sensor Not Calibrated."));

    // Error code 6 comes with a second code from the unit. The log shows that code as sent, 17,
    // while getOrvexErr returns the translated value -10.
    RecoMsg angle(msg::MSG_ERROR);
    angle.addArgInt(msg::ARG_ERROR_CODE, 6);
    angle.addArgInt(msg::ARG_PRX_ERROR_CODE, 17);
    feed(angle);
    EXPECT_EQ(reco.getOrvexErr(), -10);
    EXPECT_TRUE(cap->contains("Orvex errorcode: 17."));
}

namespace {

// A stored stack: the study group and a multi-page TIFF of count layers (the last the auto layer when
// autoLayer), written through a Reco that read linkIni.
struct StoredStack {
    Ini ini{rwini::CaseSensitive};
    std::string tiff;
};

// The tests below cut and replace pieces of this text by exact match, so key spelling and spacing
// must stay in step with their search strings and lengths.
const char* const kLinkIni = "[RECO]\ndataver = 1\nswVer = \"3.1\"\nisMultiLayer = 1\nisAngleMode = 0\nisAlMode = 1\n"
                             "isAutofocus = 0\n\n[ORVEX]\ndataver = 1\nswVer = \"2.5.0.1\"\ndtypMessage = \"x\"\n"
                             "chasisType = 1\norvexType = 3\ncollimatorType = 2\nmetaHex = \"0400030A\"\n\n[HOVLAND]\n"
                             "dataver = 1\nswVer = \"7.0\"\nserialNo = \"HV-9\"\nsensorType = 5\n\n";

// Uses EXPECT because the ASSERT macros need a function that returns void; after a failed load the
// caller still gets the ini.
Ini parse(const std::string& text)
{
    Ini ini(rwini::CaseSensitive);
    std::istringstream in(text);
    EXPECT_EQ(ini.load(in), rwini::Ok);
    return ini;
}

// Adds the study group to the caller's ini and writes the layer images to the TIFF; initFromFile
// needs both. A failed ASSERT in here leaves only this helper, not the calling test.
void writeStack(Ini& ini, const std::string& tiff, int count, bool autoLayer)
{
    StackStudy s;
    s.prog.set(1500);
    for (int i = 0; i < count; ++i) {
        StackStudy::Layer l;
        // Every layer gets its own grey value, 1000, 1100, 1200 and so on, so layers can be told
        // apart.
        l.rawImage = imgt::ImageT2<unsigned short>(64, 48, imgt::InitValue<unsigned short>(
                                                               static_cast<unsigned short>(1000 + 100 * i), true));
        l.rawImage.attrib().pixelUm = 127;
        // The exposed range lies inside the 64 columns, with a margin of 2 on either side.
        l.rawXrayRanges = {imgt::RangeT<int>(2, 62)};
        l.isAutoLayer.set(autoLayer && i == count - 1);
        // The lower middle for even counts: 10 layers give (10 - 1) / 2 = 4, and 9 layers give 4
        // as well.
        l.isCenterLayer.set(i == (count - 1) / 2);
        s.layers.push_back(l);
    }
    s.writeTo(ini, "STACK");
    ASSERT_EQ(s.writeImages(tiff, vexil::sensor::Raw), VEXIL_OK);
}

} // namespace

TEST_F(RecoMetadataTest, StoredGroupsRoundTripThroughAStoredStack)
{
    // The path is ini and TIFF to the first Reco, from there to a new ini, and from that to a
    // second Reco.
    Ini stored = parse(kLinkIni);
    writeStack(stored, file("stack.tif"), 10, true);

    Reco first;
    ASSERT_EQ(first.initFromFile(stored, file("stack.tif").c_str(), LAYER_MODE_MULTI, true), VEXIL_OK);
    EXPECT_EQ(first.getAutoLayerIdx(), 9);
    EXPECT_EQ(first.getCenterLayerIdx(), 4);
    // Starts empty, so the second Reco can see only what the first one wrote.
    Ini written(rwini::CaseSensitive);
    ASSERT_EQ(first.writeMetadata(written), VEXIL_OK);

    Reco second;
    ASSERT_EQ(second.readMetadata(written), VEXIL_OK);
    const Reco::Data d = second.getDataCopy();
    EXPECT_TRUE(d.isMultiLayer);
    EXPECT_FALSE(d.isAngleMode);
    EXPECT_TRUE(d.isAlReqEnabled);
    EXPECT_TRUE(d.isAlConfigured);
    EXPECT_EQ(d.swReco, "3.1");
    EXPECT_EQ(d.swOrvex, "2.5.0.1");
    EXPECT_EQ(d.swHovland, "7.0");
    EXPECT_EQ(d.snHovland, "HV-9");
    EXPECT_EQ(d.imagingConfig.chassisKind, 1);
    EXPECT_EQ(d.imagingConfig.orvexKind, 3);
    EXPECT_EQ(d.imagingConfig.collimatorKind, 2);
    EXPECT_EQ(d.imagingConfig.sensorKind, 5);
    // metaHex is stored as hex text and held as raw bytes, two digits to a byte; the embedded zero
    // byte must survive, hence the explicit length.
    EXPECT_EQ(d.orvexMeta, std::string("\x04\x00\x03\x0a", 4));
    EXPECT_EQ(written.get<std::string>("ORVEX", "metaHex"), "0400030A");
}

TEST_F(RecoMetadataTest, ReadingStoredGroupsChecksChassisAndRequiredKeys)
{
    // Unsupported chassis values turn into -1 without failing the read: 5 and -3 do, while -2 and
    // 3 pass through.
    const struct {
        const char* chassis;
        int expected;
    } chassis[] = {{"5", -1}, {"-2", -2}, {"-3", -1}, {"3", 3}};
    for (const auto& c : chassis) {
        std::string text = kLinkIni;
        // Replaces exactly the 14 characters of the key with its value; the line break after them
        // stays.
        text.replace(text.find("chasisType = 1"), 14, std::string("chasisType = ") + c.chassis);
        Reco r;
        ASSERT_EQ(r.readMetadata(parse(text)), VEXIL_OK) << c.chassis;
        EXPECT_EQ(r.getDataCopy().imagingConfig.chassisKind, c.expected) << c.chassis;
    }

    std::string missing = kLinkIni;
    // The 16 characters include the line break, so the whole line disappears.
    missing.replace(missing.find("isAngleMode = 0\n"), 16, "");
    Reco r;
    // Groups are read key by key and a missing key ends the reading with an error; values read
    // before it stay in place.
    EXPECT_EQ(r.readMetadata(parse(missing)), VEXIL_FILE_NOT_OPENED);
    EXPECT_TRUE(cap->contains("Failed to read from metadata: "));
    EXPECT_TRUE(r.getDataCopy().isMultiLayer); // read before the missing key
}

TEST_F(RecoMetadataTest, InitFromFileFollowsTheLayerModeAndTheAutoLayerAsked)
{
    Ini stored = parse(kLinkIni);
    writeStack(stored, file("stack.tif"), 10, true);
    // The stored stack always holds an auto layer at index 9, the last of ten, but it is reported
    // only when asked for; otherwise the index is -1. LAYER_MODE_MULTI_AS_SINGLE still finds it
    // although the Reco no longer counts as multilayer.
    const struct {
        LayerMode mode;
        bool autoLayer;
        bool multi;
        int alIdx;
    } cases[] = {{LAYER_MODE_MULTI, true, true, 9},
                 {LAYER_MODE_MULTI, false, true, -1},
                 {LAYER_MODE_MULTI_AS_SINGLE, true, false, 9},
                 {LAYER_MODE_SINGLE, false, false, -1}};
    for (const auto& c : cases) {
        Reco r;
        ASSERT_EQ(r.initFromFile(stored, file("stack.tif").c_str(), c.mode, c.autoLayer), VEXIL_OK) << c.mode;
        EXPECT_EQ(r.isMultilayerMode(), c.multi) << c.mode;
        EXPECT_EQ(r.getAutoLayerIdx(), c.alIdx) << c.mode;
        EXPECT_EQ(r.isAutoLayerReqEnabled(), c.alIdx >= 0) << c.mode;
        // All ten layers are loaded in every mode, the single ones included; the mode changes how
        // the stack is presented, not what is read.
        EXPECT_EQ(r.frameStack().layers.size(), 10u);
        EXPECT_TRUE(r.frameStack().cropperFactory);
    }

    Reco noImages;
    // The ini is the one that loaded above, so the failure comes from the image file alone.
    EXPECT_EQ(noImages.initFromFile(stored, file("missing.tif").c_str(), LAYER_MODE_MULTI, true), 213);
    EXPECT_TRUE(cap->contains("Failed to load framestack: "));
}

TEST_F(RecoMetadataTest, CentreLayerXqvRunsOnItsOwnThreadOrIsSwitchedOff)
{
    Ini stored = parse(kLinkIni);
    // Nine layers without an auto layer put the centre at (9 - 1) / 2 = 4, the index expected in
    // the log and in the region check.
    writeStack(stored, file("stack.tif"), 9, false);
    for (const bool enabled : {true, false}) {
        // The switch is written before the Reco is created and the calculation started.
        config(std::string("[PREPRC]\nCalculateXqvEnabled = ") + (enabled ? "1" : "0") + "\n");
        Reco r;
        ASSERT_EQ(r.initFromFile(stored, file("stack.tif").c_str(), LAYER_MODE_MULTI, false), VEXIL_OK);
        r.calcXqvFromCenterLayer();
        // The calculation runs on its own thread, so it must be joined before the result and the
        // layer regions are read.
        r.joinXqv();
        // The value is set in both cases: switched off, it is a definite 0 and not an absent
        // result.
        ASSERT_TRUE(r.getXqv().isSet) << enabled;
        if (!enabled) {
            EXPECT_EQ(r.getXqv().value, 0.0);
            EXPECT_TRUE(cap->contains("XQV calculation disabled, result will be 0."));
        } else {
            EXPECT_TRUE(cap->contains("Calculating xqv from layer: 4."));
            // The centre layer's regions were cut vertically for it.
            EXPECT_FALSE(r.frameStack().layers[4].rawXrayRois.empty());
        }
    }
}

TEST(RecoParsedImageMsg, LayerIndexPixelSizeAndZeroColumns)
{
    // A nonzero depth index wins, as 100 does over angle 4. If depth is 0 or absent, the angle
    // index is used, so 0 with 3 gives 3 and a lone -2 gives -2.
    const struct {
        int depth; // -999: absent
        int angle;
        int expected;
    } idx[] = {{2, 0, 2}, {0, 3, 3}, {0, 0, 0}, {5, -999, 5}, {-999, -2, -2}, {100, 4, 100}};
    for (const auto& c : idx) {
        RecoMsg m(msg::MSG_FINAL_IMG_DATA);
        // Absent needs its own marker because 0 is a valid index and is sent like any other.
        if (c.depth != -999)
            m.addArgInt(msg::ARG_DEPTH_IDX, c.depth);
        if (c.angle != -999)
            m.addArgInt(msg::ARG_ANGLE_IDX, c.angle);
        EXPECT_EQ(Reco::ParsedImageMsg(m).getLayer0idx(), c.expected) << c.depth << "/" << c.angle;
    }
    // With neither index there is nothing to fall back on, so the call throws instead of returning
    // 0.
    RecoMsg none(msg::MSG_FINAL_IMG_DATA);
    EXPECT_NE(vexil::test::exceptionText([&] { Reco::ParsedImageMsg(none).getLayer0idx(); }).find("No depth/angle idx set."),
              std::string::npos);

    RecoMsg image = RecoSim::layerMsg(4, 3, 0, 0);
    EXPECT_EQ(Reco::ParsedImageMsg(image).getImgPixelBits(), 2);
    // Changes the height inside the message itself, so the next ParsedImageMsg built from it sees
    // 0 and must return 0.
    image.findArg(msg::ARG_HEIGHT, 0)->value.i = 0; // never divided by
    EXPECT_EQ(Reco::ParsedImageMsg(image).getImgPixelBits(), 0);

    Reco reco;
    // Only column 2 holds a value. The two zero columns before it are cut, 6 - 2 = 4, and the 7
    // moves to column 0; the zero columns after it stay.
    imgt::ImageT2<unsigned short> frame(6, 2, imgt::InitValue<unsigned short>(0, true));
    frame.at(2, 1) = 7;
    reco.recvWorkerForTest().validateFrame(frame);
    ASSERT_EQ(frame.w(), 4);
    EXPECT_EQ(frame.at(0, 1), 7);
}
