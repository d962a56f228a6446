/*
 * Compares RecoMsg with the wire format byte for byte, without a link. The helpers build the
 * expected bytes from plain numbers, independently of the class: a frame is total length, message
 * id and arguments, and an argument is id, type, value length and value. Encoding is checked
 * against such strings, decoding by feeding hand-built frames and reading the arguments back.
 * Tests that also expect log text run on the fixture with the captured log.
 */
#include "sensor/reco/recoMsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/ExceptionText.h"
#include "support/LogCapture.h"

using namespace vexil::sensor::reco;
using namespace vexil::sensor::reco::msg;
using vexil::test::exceptionText;
using vexil::utils::ParsedArg;

namespace {

// Copies the int as it lies in memory, so the result is little-endian only on a little-endian
// host; 8 gives the bytes 08 00 00 00.
std::string le32(int v)
{
    std::string s(4, '\0');
    std::memcpy(&s[0], &v, 4);
    return s;
}

std::string leDouble(double v)
{
    std::string s(8, '\0');
    std::memcpy(&s[0], &v, 8);
    return s;
}

// Twelve header bytes precede the value, and the length field counts the value alone: an int
// argument takes 16 bytes, a double 20.
std::string arg(int id, int type, const std::string& value)
{
    return le32(id) + le32(type) + le32(static_cast<int>(value.size())) + value;
}

// The length covers the whole frame, its own four bytes and the id included, so a frame without
// arguments states 8. A test that needs a false length writes the header by hand.
std::string frame(int msgId, const std::string& args)
{
    return le32(8 + static_cast<int>(args.size())) + le32(msgId) + args;
}

class RecoMsgTest : public vexil::test::LoggedEnvTest {};

} // namespace

TEST(RecoMsg, EncodesTheLinksRequests)
{
    const RecoMsg init(MSG_INIT);
    EXPECT_EQ(init.makeEncodedMsg(), le32(8) + le32(1));

    // Stack index 4, angle index 4 go out as wire indices 0 and 0.
    RecoMsg req(MSG_REQUEST_LAYER);
    EXPECT_EQ(req.addArgInt(ARG_DEPTH_IDX, 4 - 4), 0);
    EXPECT_EQ(req.addArgInt(ARG_ANGLE_IDX, 4 - 4), 0);
    EXPECT_EQ(req.getMsgSize(), 40);
    // The ids stand here as numbers, so a renumbered enum fails the test instead of agreeing with
    // itself.
    EXPECT_EQ(req.makeEncodedMsg(), le32(40) + le32(12) + arg(19, 0, le32(0)) + arg(27, 0, le32(0)));

    // The autofocus reply: numbers, a double and the 8-bit pixels, in the order added.
    RecoMsg af(MSG_FINAL_IMG_DATA);
    const std::string pixels = "\x01\x02\x03\x04\x05\x06";
    ASSERT_EQ(af.addArgInt(ARG_WIDTH, 3), 0);
    ASSERT_EQ(af.addArgInt(ARG_HEIGHT, 2), 0);
    ASSERT_EQ(af.addArgInt(ARG_AUTOFOCUS_POSITION, 5), 0);
    ASSERT_EQ(af.addArgDouble(ARG_PIXELS_PER_MM, 7.5), 0);
    ASSERT_EQ(af.addArgBin(ARG_IMG_DATA, pixels), 0);
    EXPECT_EQ(af.makeEncodedMsg(), frame(8, arg(12, 0, le32(3)) + arg(13, 0, le32(2)) + arg(38, 0, le32(5)) +
                                                arg(39, 2, leDouble(7.5)) + arg(5, 3, pixels)));
}

// An add call holds the id's table type against its own and does not convert, so even an int for a
// double argument gives -1. A refused call must leave the message as it was.
TEST(RecoMsg, AnArgumentGoesOutOnlyWithItsTableType)
{
    RecoMsg m(MSG_SET_LAYER_PARAMS);
    ASSERT_EQ(m.addArgInt(ARG_NO_LAYERS, 9), 0);
    const std::string before = m.makeEncodedMsg();

    EXPECT_EQ(m.addArgFloat(ARG_DEPTH_DIST, 1.5f), -1);
    EXPECT_EQ(m.addArgDouble(ARG_DEPTH_DIST, 1.5), -1);
    EXPECT_EQ(m.addArgBin(ARG_WIDTH, "ab", 2), -1);
    EXPECT_EQ(m.addArgInt(ARG_SCALING_FACTOR, 1), -1);
    // Ids without a type can never be sent.
    for (ArgId id : {ARG_RECO_IP, ARG_RECO_PORT, ARG_NUM_FRAME_CAPT}) {
        EXPECT_EQ(m.addArgInt(id, 1), -1) << id;
        EXPECT_EQ(m.addArgFloat(id, 1.0f), -1) << id;
        EXPECT_EQ(m.addArgDouble(id, 1.0), -1) << id;
        EXPECT_EQ(m.addArgBin(id, "x", 1), -1) << id;
    }
    // Count, size and bytes are compared, since a refusal halfway through could change just one of
    // them. One int argument stays: 8 + 12 + 4 = 24 bytes.
    EXPECT_EQ(m.getArgsCount(), 1);
    EXPECT_EQ(m.getMsgSize(), 24);
    EXPECT_EQ(m.makeEncodedMsg(), before);
}

TEST(RecoMsg, NameAndTypeTables)
{
    const RecoMsg m;
    EXPECT_EQ(static_cast<int>(m.getMsgId()), -1);
    EXPECT_EQ(m.getArgsCount(), 0);

    EXPECT_STREQ(m.getMsgName(static_cast<MsgId>(-1)), "Null");
    EXPECT_STREQ(m.getArgName(static_cast<ArgId>(-1)), "Null");
    EXPECT_STREQ(m.getMsgName(MSG_TEST), "MSG_TEST");
    EXPECT_STREQ(m.getMsgName(MSG_PATIENTID), "MSG_PATIENTID");
    EXPECT_STREQ(m.getArgName(ARG_ZERO), "ARG_ZERO");
    EXPECT_STREQ(m.getArgName(ARG_PIXELS_PER_MM), "ARG_PIXELS_PER_MM");

    // -1 has the name "Null" but no type, so the type lookup throws for it. 40 and 18 are the
    // first ids past the argument and message tables.
    EXPECT_NE(exceptionText([&] { m.getArgType(static_cast<ArgId>(-1)); }).find("Invalid argId: -1."),
              std::string::npos);
    EXPECT_NE(exceptionText([&] { m.getArgType(static_cast<ArgId>(40)); }).find("Invalid argId: 40."),
              std::string::npos);
    EXPECT_NE(exceptionText([&] { m.getArgName(static_cast<ArgId>(40)); }).find("Invalid argId: 40."),
              std::string::npos);
    EXPECT_NE(exceptionText([&] { m.getMsgName(static_cast<MsgId>(18)); }).find("Invalid msgid: 18."),
              std::string::npos);

    // Type 0 is int, 2 double, 3 binary, and -1 marks an id that cannot be sent.
    struct {
        ArgId id;
        int type;
    } const types[] = {{ARG_ZERO, 2},         {ARG_RECO_IP, -1},       {ARG_RECO_PORT, -1},
                       {ARG_IMG_DATA, 3},     {ARG_NUM_FRAME_CAPT, -1}, {ARG_PRX_FRMT, 3},
                       {ARG_DEPTH_DIST, 0},   {ARG_SCALING_FACTOR, 2}, {ARG_ORVEX_LOG, 3},
                       {ARG_PATIENT_NAME, 3}, {ARG_PATIENT_ID, 3},     {ARG_PIXELS_PER_MM, 2}};
    for (const auto& t : types)
        EXPECT_EQ(m.getArgType(t.id), t.type) << t.id;
    // The table above holds the eleven ids that are not int. Of 40 ids, 40 - 11 = 29 must remain,
    // so a changed type of a single id shows up in one of the two checks.
    int ints = 0;
    for (int id = 0; id < ARG_ID_COUNT; ++id)
        ints += m.getArgType(static_cast<ArgId>(id)) == 0;
    EXPECT_EQ(ints, 29);

    // The ids lie on both sides of each limit. out is declared without a value, so reading it
    // after a failed conversion relies on convertMsgId writing -1 to it.
    for (int id : {-1, 0, 17, 18, 1 << 31}) {
        MsgId out;
        const bool valid = id >= 0 && id <= 17;
        EXPECT_EQ(m.validateMsgId(id), valid) << id;
        EXPECT_EQ(m.convertMsgId(id, out), valid ? 0 : -1) << id;
        EXPECT_EQ(static_cast<int>(out), valid ? id : -1) << id;
    }
    for (int id : {-1, 0, 39, 40}) {
        ArgId out;
        const bool valid = id >= 0 && id <= 39;
        EXPECT_EQ(m.validateArgId(id), valid) << id;
        EXPECT_EQ(m.convertArgId(id, out), valid ? 0 : -1) << id;
        EXPECT_EQ(static_cast<int>(out), valid ? id : -1) << id;
    }
}

TEST(RecoMsg, ErrorTexts)
{
    struct {
        int code;
        const char* text;
    } const cases[] = {
        {0, "Unable To Connect Reco PC"},   {1, "Exposure Switch Released Too Early"},
        {2, "Orvex Error Code:"},           {3, "No Metadata"},
        {4, "No Image Data"},               {5, "Sensor Not Calibrated"},
        {6, "Angle mode requires multiple layer support"},
        {9, "Unknown errid: 9"},            {-3, "Unknown errid: -3"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(toStr(static_cast<MsgErr>(c.code)), c.text);
}

TEST_F(RecoMsgTest, DecodesAnImageMessageAndHandsOverItsPixels)
{
    // The length is given because the pixels contain zero bytes; from the bare literal the string
    // would end after the first byte.
    const std::string pixels("\x10\x00\x20\x00\x30\x00\x40\x00", 8);
    const std::string bytes = frame(9, arg(12, 0, le32(2)) + arg(13, 0, le32(2)) + arg(19, 0, le32(-4)) +
                                           arg(27, 0, le32(0)) + arg(30, 2, leDouble(0.5)) + arg(24, 0, le32(10)) +
                                           arg(25, 0, le32(90)) + arg(24, 0, le32(100)) + arg(25, 0, le32(190)) +
                                           arg(5, 3, pixels));
    RecoMsg m;
    ASSERT_EQ(m.decodeMsg(bytes), static_cast<int>(bytes.size()));
    EXPECT_EQ(m.getMsgId(), MSG_FRAME_IMG_DATA);

    ParsedArg<int> v;
    m.getArg(ARG_DEPTH_IDX, v);
    EXPECT_TRUE(v.present);
    EXPECT_EQ(v.value, -4);
    // The last parameter picks the occurrence of a repeated argument, counted from 0: the starts
    // are 10 and 100, so 1 gives 100. An index past the last occurrence gives present = false, not
    // an exception.
    m.getArg(ARG_SLICE_START, v, 1);
    EXPECT_EQ(v.value, 100);
    m.getArg(ARG_SLICE_END, v, 2);
    EXPECT_FALSE(v.present);
    ParsedArg<double> scale;
    m.getArg(ARG_SCALING_FACTOR, scale);
    EXPECT_EQ(scale.value, 0.5);

    // The decode made the only copy; the payload leaves the message without another.
    auto it = m.findArg(ARG_IMG_DATA, 0);
    ASSERT_NE(it, m.args().end());
    ASSERT_EQ(it->length, 8);
    const char* inMsg = it->value.bin;
    // extractBin passes ownership to the caller, who must free the array with delete[]. The
    // argument stays in the list with length 0.
    std::unique_ptr<char[]> px(it->extractBin());
    EXPECT_EQ(px.get(), inMsg);
    EXPECT_EQ(std::string(px.get(), 8), pixels);
    EXPECT_EQ(it->length, 0);
}

// The decoder steps over a bad argument by its stated length and goes on, so the int at the very
// end is still found and the whole frame counts as consumed.
TEST_F(RecoMsgTest, SkipsUnknownAndMistypedArgumentsAndKeepsTheRest)
{
    // No id of the tables declares a type outside 0..3, so such a type is a mismatch like any other.
    const std::string bytes = frame(7, arg(40, 0, le32(5)) + arg(8, 0, le32(3)) + arg(7, 2, leDouble(1.0)) +
                                           arg(2, 0, le32(39002)) + arg(6, 4, le32(1)) + arg(33, 0, le32(77)));
    RecoMsg m;
    ASSERT_EQ(m.decodeMsg(bytes), static_cast<int>(bytes.size()));
    EXPECT_TRUE(cap->contains("Unknown argId: 40."));
    // The index is the position on the wire, with the unknown argument counted: id 40 is 0, id 8
    // is 1, id 7 is 2.
    EXPECT_TRUE(cap->contains("arg[2].id: 7, decoded argtype: 2, expected argtype according to argid: 0."));
    EXPECT_TRUE(cap->contains("arg[3].id: 2, decoded argtype: 0, expected argtype according to argid: -1."));
    EXPECT_TRUE(cap->contains("arg[4].id: 6, decoded argtype: 4, expected argtype according to argid: 0."));

    ParsedArg<int> v;
    m.getArg(ARG_RECO_STATUS, v);
    EXPECT_EQ(v.value, 3);
    m.getArg(ARG_UID, v);
    EXPECT_EQ(v.value, 77);
    // The mistyped one stays in the list with its wire type: reading it as int is refused.
    EXPECT_NE(exceptionText([&] { m.getArg(ARG_PRX_STATUS, v); }).find("type mismatch: 2 != 0."), std::string::npos);
    EXPECT_NE(m.toStr().find("MSG_STATUS"), std::string::npos);
}

TEST_F(RecoMsgTest, RefusesBrokenFrames)
{
    // -1 stands for a length the buffer does not hold (40 stated, 8 + 16 = 24 there), -2 for an id
    // outside 0 to 17, -5 for an argument that states 100 bytes where 3 follow.
    struct {
        const char* what;
        std::string bytes;
        int rc;
        const char* log;
    } const cases[] = {
        {"stated length beyond the buffer", le32(40) + le32(7) + arg(8, 0, le32(1)), -1,
         "Message to decode longer by: 16 than source buf, aborting decode.length: 40 vs 24."},
        {"message id 18", frame(18, ""), -2, "Invalid msgid: 18."},
        {"negative message id", frame(-1, ""), -2, "Invalid msgid: -1."},
        {"bytes past the frame", frame(6, le32(34) + le32(3) + le32(100) + "abc"), -5, "Msg too short, arg len: 100, "},
    };
    for (const auto& c : cases) {
        RecoMsg m;
        EXPECT_EQ(m.decodeMsg(c.bytes), c.rc) << c.what;
        EXPECT_TRUE(cap->contains(c.log)) << c.what;
    }
}

// Binary patient values print as a byte count, 8 and 6 here, so the printed message does not
// reveal them.
TEST(RecoMsg, PatientFieldsPrintAsLengthsOnly)
{
    RecoMsg m(MSG_PATIENTID);
    ASSERT_EQ(m.addArgBin(ARG_PATIENT_NAME, std::string("Smith^Jo")), 0);
    ASSERT_EQ(m.addArgBin(ARG_PATIENT_ID, std::string("X-4711")), 0);
    const std::string text = m.toStr();
    EXPECT_EQ(text.find("Smith"), std::string::npos);
    EXPECT_EQ(text.find("4711"), std::string::npos);
    EXPECT_NE(text.find("ARG_PATIENT_NAME(bin): bytes:8"), std::string::npos);
    EXPECT_NE(text.find("ARG_PATIENT_ID(bin): bytes:6"), std::string::npos);
}
