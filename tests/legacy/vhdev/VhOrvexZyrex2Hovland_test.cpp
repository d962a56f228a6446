// The current unit's layer-stack capture: the channel's messages, a capture against the simulated unit
// (which reports a layer-stack sensor) and the simulated reconstruction computer, layer selection, the
// sizes the channel refuses, and the unit's metadata relayed by the computer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/env.h"
#include "legacy/vhdev/OrvexTest.h"
#include "legacy/vhdev/VHHovlandMessage.h"
#include "legacy/vhdev/VhOrvexZyrex2PanCeph.h"
#include "reco/recoSim.h"
#include "sensor/reco/recoMsg.h"

namespace {

using vexil::CVHHovlandMessage;
using vexil::sim::OrvexSim;
using vexil::sim::RecoSim;
using vexil::test::eventually;
using vexil::test::msSince;
namespace msg = vexil::sensor::reco::msg;

// The value's bytes are copied in host order, so the frames built with it are little-endian only
// where the test machine is.
std::string le32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Opens the device's message and metadata handlers and reads its stored fields, so a test can push
// bytes through them without any link and then check what they left behind.
class Pan : public vexil::CVhOrvexZyrex2Paneth {
public:
    using CVhOrvexZyrex2Paneth::execute;
    using CVhOrvexZyrex2Paneth::parseHovlandMetadata;
    // The base class's image pointers may point into this class's vectors, which are destroyed
    // before the base destructor runs. Clearing them keeps the base from touching memory it does
    // not own. With m_raw empty, buffers() was not used and the pointers are left to the base.
    ~Pan() override
    {
        if (!m_raw.empty())
            m_pRawImage = m_pImage = nullptr;
    }
    // Gives only the return value of getDeviceStatus; the progress-like out value is dropped. This
    // is the reported status, which can differ from the stored one that rawStatus() reads.
    short status()
    {
        short p = 0;
        return getDeviceStatus(&p);
    }
    // Small W x H buffers without a capture.
    void buffers(int w, int h)
    {
        // assign() also zeroes a buffer used before, so a second call starts from a blank image.
        // The cast comes first so that the product is computed in size_t and not in int.
        m_raw.assign(static_cast<std::size_t>(w) * h, 0);
        m_out.assign(static_cast<std::size_t>(w) * h, 0);
        m_pRawImage = m_raw.data();
        m_pImage = m_out.data();
        m_raw_width = w;
        m_raw_height = h;
        // The column counter decides where the next preview column lands, so it must go back to 0
        // together with the blank image.
        m_col_counter = 0;
    }
    // Takes the same path as a received message: the raw bytes are parsed by the message's
    // constructor, and execute() then takes ownership of the result.
    void handle(const std::string& bytes)
    {
        execute(std::make_unique<CVHHovlandMessage>(static_cast<int>(bytes.size()),
                                                    reinterpret_cast<const uint8_t*>(bytes.data())));
    }
    // Rows are m_raw_width apart, and nothing checks the range: x must stay below the width and y
    // below the height given to buffers() or set by the capture.
    unsigned short raw(int x, int y) const { return m_pRawImage[static_cast<std::size_t>(y) * m_raw_width + x]; }
    unsigned short out(int x, int y) const { return m_pImage[static_cast<std::size_t>(y) * m_raw_width + x]; }
    int width() const { return m_raw_width; }
    long long columns() const { return m_col_counter; }
    int program() const { return m_program; }
    double kV() const { return m_kV; }
    int layerPos() const { return m_exposure.layerPos; }
    int chassis() const { return m_exposure.chassisType; }
    const std::string& serial() const { return m_szZyrexSerialNumber; }
    const std::wstring& mainName() const { return m_MainName; }
    int exptime(int i) const { return m_exptimes[i]; }
    int sliceCount() const { return m_sliceCount; }
    int sliceEnd(int i) const { return m_sliceEnd[i]; }
    // The stored code, before getDeviceStatus turns it into what a caller sees. After a
    // calibration error this is VEXIL_DEV_NOT_CALIBRATED while status() gives VEXIL_OK.
    int rawStatus() const { return m_deviceStatus; }

private:
    // Backing store for buffers(). Both stay empty in the capture tests, where the device has its
    // own images.
    std::vector<unsigned short> m_raw, m_out;
};

// ---------------------------------------------------------------------------------------------------------
// Messages

TEST(HovlandMessage, SerialisesAndParsesTheFrame)
{
    CVHHovlandMessage m(msg::MSG_REQUEST_LAYER);
    m.addParam(msg::ARG_DEPTH_IDX, 0, 4, -3);
    // 24 bytes are 8 for the header (size, type), 12 for the argument's own header (id, kind,
    // value length) and 4 for the value. The size field counts itself, as the expected bytes below
    // show.
    ASSERT_EQ(m.getMessageSize(), 24);
    const uint8_t* b = m.makeMessage();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 24),
              le32(24) + le32(12) + le32(19) + le32(0) + le32(4) + le32(-3));

    // Each case is a whole frame with the type and argument count it must parse to. The second
    // announces 100 bytes but has 8 + 52 = 60, so even its type 7 is dropped and 0 remains. In the
    // fourth, the second argument claims 100 bytes where 4 are left: the walk stops and keeps the
    // first. In the last, kind 9 with length 0 takes just its 12 header bytes, so the argument
    // behind it is still found and the count is 2.
    const struct {
        const char* name;
        std::string bytes;
        int type;
        std::size_t params;
    } cases[] = {
        {"empty", le32(8) + le32(7), 7, 0},
        {"size field differs from the bytes", le32(100) + le32(7) + std::string(52, '\0'), 0, 0},
        {"float and double", le32(8 + 16 + 20) + le32(13) + le32(18) + le32(1) + le32(4) + le32(0x3f83d70a) +
                                 le32(30) + le32(2) + le32(8) + std::string(8, '\0'),
         13, 2},
        {"bytes beyond the size stop the walk", le32(8 + 16 + 16) + le32(11) + le32(7) + le32(0) + le32(4) + le32(5) +
                                                    le32(14) + le32(3) + le32(100) + le32(0),
         11, 1},
        {"unknown kind: header only", le32(8 + 12 + 16) + le32(7) + le32(1) + le32(9) + le32(0) + le32(8) + le32(0) +
                                          le32(4) + le32(6),
         7, 2},
    };
    for (const auto& c : cases) {
        CVHHovlandMessage r(static_cast<int>(c.bytes.size()), reinterpret_cast<const uint8_t*>(c.bytes.data()));
        EXPECT_EQ(r.getMessageType(), c.type) << c.name;
        EXPECT_EQ(r.getParams().size(), c.params) << c.name;
    }
    // Index 2 is the "float and double" case, whose first value has the bit pattern 0x3f83d70a,
    // which is 1.03f. A case inserted before it would shift this index.
    const std::string withFloat = cases[2].bytes;
    CVHHovlandMessage f(static_cast<int>(withFloat.size()), reinterpret_cast<const uint8_t*>(withFloat.data()));
    EXPECT_FLOAT_EQ(f.getParams()[0].floatValue, 1.03f);
}

// Gives the tests without a capture their own group name. They feed a Pan directly through
// handle() or parseHovlandMetadata().
class HovlandDevice : public vexil::test::OrvexTest {};

TEST_F(HovlandDevice, ShortMessageIsOtherMessageZero)
{
    Pan d;
    // 60 bytes that announce 100 parse to type 0, which execute() has no handler for, so the line
    // in the log names 0 and not the 7 that was sent.
    d.handle(le32(100) + le32(7) + std::string(52, '\0'));
    EXPECT_TRUE(cap->contains("Other message 0"));
}

TEST_F(HovlandDevice, LayerImagesAndPreviewColumns)
{
    Pan d;
    // In a buffer 10 wide, a layer 3 wide starts at column 10 - 3 = 7, which is the offset used in
    // the checks below.
    d.buffers(10, 4);
    // A 3 x 2 layer lands right-aligned; the rows of the message are WIDTH apart.
    d.handle(RecoSim::encode(RecoSim::unitLayerMsg(3, 2, 1)));
    // A whole layer sets the column count to its own width.
    EXPECT_EQ(d.columns(), 3);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(d.raw(7 + x, y), RecoSim::pixel(x, y, 1));
    // The pixel just left of the layer and one below its two rows show that the copy stayed inside
    // the 3 x 2 area.
    EXPECT_EQ(d.raw(6, 0), 0);
    EXPECT_EQ(d.raw(9, 3), 0);

    // Too few bytes for the rows: nothing copied.
    vexil::sensor::reco::RecoMsg shortLayer(msg::MSG_FINAL_IMG_DATA);
    // A value of 1 marks a whole layer with 16 bits a pixel; 0, used further down, marks preview
    // columns with 32 bits a value.
    shortLayer.addArgInt(msg::ARG_ALL_DATA, 1);
    shortLayer.addArgInt(msg::ARG_WIDTH, 3);
    shortLayer.addArgInt(msg::ARG_HEIGHT, 2);
    // 3 x 2 pixels of 16 bits need 12 bytes, and only 10 are given.
    shortLayer.addArgBin(msg::ARG_IMG_DATA, std::string(10, '\1'));
    d.handle(RecoSim::encode(shortLayer));
    EXPECT_EQ(d.raw(7, 0), 0);

    // Preview columns: 32-bit values, the maximum over all of them scales the raw image.
    d.buffers(10, 4);
    // Builds a preview message from w * h values of 32 bits. The length of v is not checked
    // against w and h, so a call has to pass matching numbers.
    auto preview = [](int w, int h, const std::vector<int32_t>& v) {
        vexil::sensor::reco::RecoMsg m(msg::MSG_FINAL_IMG_DATA);
        m.addArgInt(msg::ARG_ALL_DATA, 0);
        m.addArgInt(msg::ARG_WIDTH, w);
        m.addArgInt(msg::ARG_HEIGHT, h);
        std::string px;
        for (int32_t x : v)
            px += le32(x);
        m.addArgBin(msg::ARG_IMG_DATA, px);
        return RecoSim::encode(m);
    };
    // The largest value, 640, fits in 16 bits, so the raw values stay as sent. The image holds a
    // reduced value: 640 / 16 = 40.
    d.handle(preview(2, 2, {160, 320, 480, 640}));
    EXPECT_EQ(d.columns(), 2);
    EXPECT_EQ(d.raw(8, 0), 160);
    EXPECT_EQ(d.raw(9, 1), 640);
    EXPECT_EQ(d.out(9, 1), 40);
    // The new column lands left of the two already there, at 10 - 3 = 7. The maximum is now
    // 131070, beyond 16 bits, so values are scaled to make it 65535; the second one becomes 65535
    // / 2 = 32767 with the fraction cut off.
    d.handle(preview(1, 2, {131070, 65535}));
    EXPECT_EQ(d.columns(), 3);
    EXPECT_EQ(d.raw(7, 0), 65535);
    EXPECT_EQ(d.raw(7, 1), 32767);
    // Fewer than 4 bytes a value: not taken.
    vexil::sensor::reco::RecoMsg shortPreview(msg::MSG_FINAL_IMG_DATA);
    shortPreview.addArgInt(msg::ARG_ALL_DATA, 0);
    shortPreview.addArgInt(msg::ARG_WIDTH, 2);
    shortPreview.addArgInt(msg::ARG_HEIGHT, 2);
    // 2 x 2 values of 4 bytes need 16 bytes. One byte less drops the message whole, so the column
    // count stays at 3.
    shortPreview.addArgBin(msg::ARG_IMG_DATA, std::string(15, '\1'));
    d.handle(RecoSim::encode(shortPreview));
    EXPECT_EQ(d.columns(), 3);
}

TEST_F(HovlandDevice, FramesFormColumnsAfterTheDarkFrame)
{
    Pan d;
    d.buffers(6, 2);
    // Frames of 2 x 2: element (row, j) of frame f is f + 10 * row + j.
    auto frame = [](int f) {
        vexil::sensor::reco::RecoMsg m(msg::MSG_FRAME_IMG_DATA);
        m.addArgInt(msg::ARG_FRAME_NO, f);
        m.addArgInt(msg::ARG_WIDTH, 2);
        m.addArgInt(msg::ARG_HEIGHT, 2);
        std::string px;
        for (int e = 0; e < 4; ++e) {
            // e / 2 is the row and e % 2 the column, so the elements go out row by row. In frame
            // 99 they are 99, 100, 109 and 110.
            const uint16_t v = static_cast<uint16_t>(f + 10 * (e / 2) + e % 2);
            px.append(reinterpret_cast<const char*>(&v), 2);
        }
        m.addArgBin(msg::ARG_IMG_DATA, px);
        return RecoSim::encode(m);
    };
    // Without the frames before it no column is formed.
    d.handle(frame(101));
    EXPECT_EQ(d.columns(), 0);
    // Frame 101 is sent a second time here, now with its predecessors stored. Of all these frames
    // it is the only one that yields a column.
    for (int f = 0; f <= 101; ++f)
        d.handle(frame(f));
    // Frame 101 gives a column from frames 99 and 100: row r averages element (h - 1 - r, j) of
    // frame 99 + j.
    EXPECT_EQ(d.columns(), 1);
    // Row 0 of the image comes from the bottom row of the frames: element (1, 0) of frame 99 is 99
    // + 10 = 109 and element (1, 1) of frame 100 is 100 + 10 + 1 = 111, which average to 110. The
    // column goes to the right edge, x = 5.
    EXPECT_EQ(d.raw(5, 0), (109 + 111) / 2);
    EXPECT_EQ(d.raw(5, 1), (99 + 101) / 2);
    // Frames reduce the image value by two bits, 100 >> 2 = 25, whereas the preview columns of the
    // test above divide by 16.
    EXPECT_EQ(d.out(5, 1), 100 >> 2);
    // A frame number outside the table is not stored.
    d.handle(frame(4000));
    EXPECT_EQ(d.columns(), 1);
}

TEST_F(HovlandDevice, MetadataWalk)
{
    // A record is one type byte, a two-byte length with the high byte first, and the payload. The
    // length includes these three bytes, so a record with a 16-bit value is 5 bytes long.
    auto rec = [](int type, const std::string& payload) { return OrvexSim::record(type, payload); };
    auto be16 = [](unsigned v) { return OrvexSim::be16(v); };
    const std::string zero(3, '\0');
    // Each case starts with a good record that sets the program to 5000, then adds one irregular
    // tail. For the packet that is too long, the record at offset 5 claims 9 bytes, so it would
    // end at 14 while the data ends at 5 + 4 = 9. A zero header followed by exactly three bytes
    // has its own message; with none or seven behind it, the count of unparsed bytes is logged.
    const struct {
        const char* name;
        std::string bytes;
        const char* log;
    } cases[] = {
        {"null header plus three bytes", rec(4, be16(5000)) + zero + std::string(3, 'x'),
         "Extra null at the end of metadata encountered."},
        {"null header at the very end", rec(4, be16(5000)) + zero, "Metadata packet length=0. Bytes not parsed: 0."},
        {"null header with more behind", rec(4, be16(5000)) + zero + std::string(7, 'x'),
         "Metadata packet length=0. Bytes not parsed: 7."},
        {"packet too long", rec(4, be16(5000)) + std::string("\x1d\x00\x09\x02", 4),
         "metadata error, received packet too long: 14 > 9."},
        {"length below 3", rec(4, be16(5000)) + std::string("\x1d\x00\x02", 3), "metadata error: invalid: packetLen: 2."},
        {"wrong size for its type", rec(4, be16(5000)) + rec(49, be16(1) + be16(2)), "Packet type 49, param len: 4."},
        {"unknown type", rec(4, be16(5000)) + rec(77, be16(1)), "Unknown metadata: 77, len 2"},
    };
    // A new device for each case, so the 5000 checked below must come from this case's first
    // record and not from an earlier one.
    for (const auto& c : cases) {
        Pan d;
        // The captured log grows across the cases, so only the increase counts, and it must be
        // exactly one line.
        const int before = cap->count(c.log);
        d.parseHovlandMetadata(reinterpret_cast<const uint8_t*>(c.bytes.data()), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(d.program(), 5000) << c.name;
        EXPECT_EQ(cap->count(c.log), before + 1) << c.name;
    }

    Pan d;
    // Values are checked after scaling: 655 tenths give 65.5, and -57 is sent as a 16-bit two's
    // complement number and gives -5, since -5.7 is cut toward zero. Of the 14 characters in the
    // serial record the first 11 are kept, line end included. The name record carries 16-bit
    // character codes.
    const std::string all = rec(29, be16(655)) + rec(31, be16(13500)) + rec(49, be16(static_cast<unsigned>(-57) & 0xFFFF)) +
                            rec(32, "SN1234567\r\nXYZ") + rec(255, be16(3)) + rec(45, be16('A') + be16('b')) +
                            rec(44, std::string("\x83\x02\x01\x00", 4));
    d.parseHovlandMetadata(reinterpret_cast<const uint8_t*>(all.data()), static_cast<int>(all.size()));
    EXPECT_DOUBLE_EQ(d.kV(), 65.5);
    EXPECT_EQ(d.exptime(3), 13500) << "every slice time starts as the exposure time";
    EXPECT_EQ(d.layerPos(), -5) << "tenths truncated";
    EXPECT_EQ(d.serial(), std::string("SN1234567\r\n")) << "no cut at the line end";
    EXPECT_EQ(d.chassis(), 3);
    EXPECT_EQ(d.mainName(), L"Ab");
    wchar_t text[40];
    EXPECT_EQ(d.getS(111, text, 40), 1);
    EXPECT_EQ(std::wstring(text), L"3.2.1.0") << "no suffix from the metadata";
}

// ---------------------------------------------------------------------------------------------------------
// Captures against the simulated unit and reconstruction computer

class HovlandCapture : public vexil::test::OrvexTest {
protected:
    // Both simulators get their scripts before they start, and the configuration file is written
    // last because it holds the ports they listen on.
    void SetUp() override
    {
        OrvexTest::SetUp();
        using R = OrvexSim::Reply;
        // This sensor reply makes the command link report a layer-stack unit, which sends the
        // capture to the reconstruction computer.
        s.set("conn", R::text("3D4\r\n"));
        s.set("zrxu", R::text(""));
        RecoSim::Script script;
        // The computer speaks the unit's channel but sends no capture by itself, so each test
        // decides which messages arrive and when.
        script.unitChannel = true;
        script.width = 64;
        script.height = 48;
        reco.setScript(script);
        reco.start();
        s.start();
        // The first address is the unit's command link, the second, after the semicolon, the
        // reconstruction computer.
        vexil::test::writeFile(file("cfg") + "/OrvexEthernetConfig.txt",
                               "localhost=127.0.0.1:" + std::to_string(s.port()) + ";127.0.0.1:" +
                                   std::to_string(reco.port()) + "\n");
    }
    void TearDown() override
    {
        // The computer is stopped first, so that no error can be added after the check on the next
        // line.
        reco.stop();
        EXPECT_EQ(reco.errors(), "");
        // The layer timing is shared by the whole process. Restoring it here covers a test that
        // changed it and then ended early on a failed ASSERT.
        vexil::vhdev::seam::resetLayerTiming();
        OrvexTest::TearDown();
    }
    // Selects, starts a capture and waits until the computer has the messages it expects first.
    void start(Pan& d, std::size_t firstMessages, vexil::session::GrabType kind = vexil::session::GT_ARG0)
    {
        // The list of received messages is never cleared between captures of one test, so the wait
        // below counts from here.
        const std::size_t before = reco.received().size();
        ASSERT_EQ(d.selectDev(), VEXIL_OK);
        ASSERT_EQ(d.initGrabbing(kind, false), VEXIL_OK);
        // A plain capture opens with one message, MSG_INIT; layer mode adds MSG_SET_LAYER_PARAMS,
        // which makes two. Sending before they have arrived could outrun the session's start.
        ASSERT_TRUE(eventually([&] { return reco.received().size() >= before + firstMessages; }));
    }
    RecoSim reco;
};

TEST_F(HovlandCapture, LayerModeCaptureAndSelection)
{
    Pan d;
    // Setting 700 switches layer mode on. It has to come before the capture starts, because the
    // layer parameters go out right after MSG_INIT.
    ASSERT_EQ(d.setD(700, 1), 1);
    start(d, 2);
    const std::vector<std::string> frames = reco.receivedFrames();
    ASSERT_EQ(reco.receivedIds(), (std::vector<int>{msg::MSG_INIT, msg::MSG_SET_LAYER_PARAMS}));
    EXPECT_EQ(frames[0].size(), 8u);
    // The bytes the device sent are read back with the same message class, so the checks see ids,
    // kinds and values instead of offsets.
    CVHHovlandMessage params(static_cast<int>(frames[1].size()), reinterpret_cast<const uint8_t*>(frames[1].data()));
    ASSERT_EQ(params.getParams().size(), 3u);
    const auto& p = params.getParams();
    EXPECT_EQ(p[0].id, msg::ARG_NO_LAYERS);
    EXPECT_EQ(p[0].intValue, 9);
    EXPECT_EQ(p[1].id, msg::ARG_DEPTH_DIST);
    EXPECT_EQ(p[1].kind, 1);
    EXPECT_FLOAT_EQ(p[1].floatValue, 1.03f);
    EXPECT_EQ(p[2].id, msg::ARG_AL_CONFIGURED);
    EXPECT_EQ(p[2].intValue, 1);

    // The middle number decides the device status: 6 gives busy here, while 3 (not ready) and 9
    // (finished) are used in the single-layer test.
    reco.sendMsg(RecoSim::statusMsg(0, 6, 0));
    EXPECT_TRUE(eventually([&] { return d.status() == VEXIL_GRAB_BUSY; }));
    reco.sendMsg(RecoSim::metadataMsg(RecoSim::defaultMetadata()));
    // Slice index 1 runs from 10 to 50. The count becomes the index plus one, so it is 2 although
    // slice 0 was never sent.
    reco.sendMsg(RecoSim::sliceBreaksMsg(1, 10, 50));
    // The lowest layer, the highest one and the state of the automatic layer, read back below as
    // -4, 4 and 2. Nine layers centred on 0 give this range.
    reco.sendMsg(RecoSim::calcStatusMsg(-4, 4, 2));
    reco.sendMsg(RecoSim::unitLayerMsg(64, 48, 0));
    // The layer is what ends the capture. It was sent last on the same link, so once the status is
    // OK the metadata, slice and range messages before it have been handled too.
    ASSERT_TRUE(eventually([&] { return d.status() == VEXIL_OK; }));
    EXPECT_EQ(d.program(), 1500);
    EXPECT_EQ(d.sliceCount(), 2);
    EXPECT_EQ(d.sliceEnd(1), 50);
    const int W = d.width();
    ASSERT_EQ(W, 4000);
    // A layer 64 wide in an image of 4000 fills columns 3936 to 3999; column 3935 must still be 0.
    EXPECT_EQ(d.raw(W - 64, 0), RecoSim::pixel(0, 0, 0));
    EXPECT_EQ(d.raw(W - 1, 47), RecoSim::pixel(63, 47, 0));
    EXPECT_EQ(d.raw(W - 65, 0), 0);
    int mn = 0, mx = 0, af = 0;
    EXPECT_EQ(d.hovlandMinMaxLayers(mn, mx), 1);
    EXPECT_EQ(mn, -4);
    EXPECT_EQ(mx, 4);
    EXPECT_EQ(d.hovlandGetAFStatus(af), 1);
    EXPECT_EQ(af, 2);
    EXPECT_TRUE(reco.requests().empty()) << "nine layers: the automatic one is not asked for by itself";

    // 5 lies outside -4 to 4 and is turned down by the device itself, so the computer sees no
    // request.
    EXPECT_EQ(d.hovlandLayer(5), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_TRUE(cap->contains("Requested invalid Hovland layer"));
    EXPECT_TRUE(reco.requests().empty());
    EXPECT_EQ(d.hovlandLayer(-2), 1);
    EXPECT_EQ(reco.requests(), (std::vector<int>{-2}));
    // The automatic layer goes over the channel as layer number 100, after the -2 of the request
    // before.
    EXPECT_EQ(d.hovlandGetAFImage(), 1);
    EXPECT_EQ(reco.requests(), (std::vector<int>{-2, 100}));
    // Starting from 7 shows that the call clears both sizes even though it reports them as not
    // available.
    int tw = 7, th = 7;
    EXPECT_EQ(d.hovlandGetTopographyInfo(tw, th), VEXIL_NOT_AVAILABLE);
    EXPECT_EQ(tw + th, 0);

    // In layer mode the session outlives the capture so that layers can still be requested.
    // Unselecting has to end it promptly and say goodbye with MSG_EXIT.
    const auto t0 = vexil::test::Clock::now();
    EXPECT_EQ(d.unselectDev(), 1);
    EXPECT_LT(msSince(t0), 1000);
    EXPECT_TRUE(eventually([&] { return !reco.receivedIds().empty() && reco.receivedIds().back() == msg::MSG_EXIT; }));
    EXPECT_EQ(reco.count(msg::MSG_CANCEL), 0) << "the capture had completed";
}

TEST_F(HovlandCapture, OneLayerAsksForTheAutomaticLayer)
{
    Pan d;
    ASSERT_EQ(d.setD(700, 1), 1);
    // Setting 701 reduces the stack to one layer, the case in which the device asks for the
    // automatic layer without being told to.
    ASSERT_EQ(d.setD(701, 1), 1);
    start(d, 2);
    reco.sendMsg(RecoSim::calcStatusMsg(0, 0, 2));
    // The range 0 to 0 with state 2 is enough to trigger request 100. The simulator answers it,
    // and that layer completes the capture.
    EXPECT_TRUE(eventually([&] { return reco.requests() == std::vector<int>{100}; }));
    EXPECT_TRUE(eventually([&] { return d.status() == VEXIL_OK; })) << "the automatic layer arrived";
    d.unselectDev();
}

TEST_F(HovlandCapture, DoneCancelsAnUnfinishedCapture)
{
    Pan d;
    ASSERT_EQ(d.setD(700, 1), 1);
    start(d, 2);
    reco.sendMsg(RecoSim::statusMsg(0, 6, 0));
    EXPECT_TRUE(eventually([&] { return d.status() == VEXIL_GRAB_BUSY; }));
    // No layer has arrived yet, so ending the session sends MSG_CANCEL as well as MSG_EXIT; a
    // finished capture sends only the exit.
    EXPECT_EQ(d.hovlandDone(), 1);
    EXPECT_TRUE(eventually([&] { return reco.count(msg::MSG_CANCEL) == 1 && reco.count(msg::MSG_EXIT) == 1; }));
    // The session is over: a layer request finds no link.
    const auto t0 = vexil::test::Clock::now();
    EXPECT_EQ(d.hovlandLayer(0), VEXIL_NO_IMAGE_DATA);
    EXPECT_LT(msSince(t0), 2000);
    d.unselectDev();
}

TEST_F(HovlandCapture, ScriptedComputerDeliversACapture)
{
    RecoSim::Script script;
    // unitCapture makes the computer send the whole capture once the session opens. This script
    // replaces the one from SetUp, and without layer mode only MSG_INIT is awaited.
    script.unitChannel = script.unitCapture = true;
    script.width = 40;
    script.height = 20;
    reco.setScript(script);
    Pan d;
    start(d, 1);
    ASSERT_TRUE(eventually([&] { return d.status() == VEXIL_OK; }));
    EXPECT_EQ(d.program(), 1500);
    EXPECT_DOUBLE_EQ(d.kV(), 66.5);
    EXPECT_EQ(d.columns(), 40);
    // The last row and column of the 40 x 20 layer must sit at the right edge of the image,
    // whatever its width.
    EXPECT_EQ(d.raw(d.width() - 1, 19), RecoSim::pixel(39, 19, 0));
    d.unselectDev();
}

TEST_F(HovlandCapture, SingleLayerCaptureEndsOnRecoDone)
{
    Pan d;
    start(d, 1);
    EXPECT_EQ(reco.receivedIds(), (std::vector<int>{msg::MSG_INIT}));
    reco.sendMsg(RecoSim::statusMsg(0, 3, 0));
    EXPECT_TRUE(eventually([&] { return d.status() == VEXIL_GRAB_NOT_READY; }));
    // No image was sent in this test: status 9 alone ends a capture without layer mode.
    reco.sendMsg(RecoSim::statusMsg(0, 9, 0));
    EXPECT_TRUE(eventually([&] { return d.status() == VEXIL_OK; }));
    // Without layer mode the thread ends with the capture: a layer request finds no link.
    const auto t0 = vexil::test::Clock::now();
    EXPECT_EQ(d.hovlandLayer(0), VEXIL_NO_IMAGE_DATA);
    EXPECT_LT(msSince(t0), 2000);
    d.unselectDev();
}

TEST_F(HovlandCapture, SensorNotCalibrated)
{
    Pan d;
    start(d, 1);
    // Error code 5 is stored as "not calibrated", but the status query keeps saying OK, so a
    // caller learns of the failure from finishGrabbing().
    reco.sendMsg(RecoSim::errorMsg(msg::ARG_ERROR_CODE, 5));
    EXPECT_TRUE(eventually([&] { return d.rawStatus() == VEXIL_DEV_NOT_CALIBRATED; }));
    EXPECT_EQ(d.status(), VEXIL_OK) << "reported as 1";
    EXPECT_EQ(d.finishGrabbing(), VEXIL_DEV_NOT_CALIBRATED);
    EXPECT_TRUE(cap->contains("Error: Sensor Not Calibrated"));
    // The error also ends the session, and as the capture was not complete, both a cancel and an
    // exit go out.
    EXPECT_TRUE(eventually([&] { return reco.count(msg::MSG_CANCEL) == 1 && reco.count(msg::MSG_EXIT) == 1; }));
    d.unselectDev();
}

TEST_F(HovlandCapture, LayerWaitEndsOnTimeOutAndOnALostLink)
{
    // Five steps of 20 ms shorten the wait for a layer to about 100 ms. The lower bound of 90
    // checked below leaves a little room for timer rounding.
    vexil::vhdev::LayerTiming t;
    t.layerWaitSteps = 5;
    t.layerStepMs = 20;
    vexil::vhdev::seam::setLayerTiming(t);
    Pan d;
    ASSERT_EQ(d.setD(700, 1), 1);
    start(d, 2);
    reco.sendMsg(RecoSim::calcStatusMsg(-4, 4, 0));
    // The request for layer 1 must wait for the range. Before it is known, the call could be
    // turned down for another reason than the one tested.
    ASSERT_TRUE(eventually([&] {
        int a = 0, b = 0;
        d.hovlandMinMaxLayers(a, b);
        return b == 4;
    }));
    // The computer swallows the request for layer 1, so the call can end only by its time-out.
    reco.pushFault(1, RecoSim::Fault::IGNORE);
    auto t0 = vexil::test::Clock::now();
    EXPECT_EQ(d.hovlandLayer(1), VEXIL_NO_IMAGE_DATA);
    EXPECT_GE(msSince(t0), 90);
    EXPECT_EQ(d.hovlandGetAFImage(), VEXIL_NOT_AVAILABLE) << "no automatic layer";

    // The full wait, cut by the computer closing the link.
    vexil::vhdev::seam::resetLayerTiming();
    reco.pushFault(2, RecoSim::Fault::IGNORE);
    // The link is dropped from a second thread because hovlandLayer() blocks this one. The 150 ms
    // let the request go out and the wait begin first.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        reco.dropLink();
    });
    t0 = vexil::test::Clock::now();
    EXPECT_EQ(d.hovlandLayer(2), VEXIL_NO_IMAGE_DATA);
    // With the normal timing back in place, a return within this bound shows that the lost link
    // cut the wait.
    EXPECT_LT(msSince(t0), 3000);
    closer.join();
    EXPECT_TRUE(eventually([&] { return d.status() == VEXIL_CONNECTION_TO_SENSOR_IS_BAD; }));
    d.unselectDev();
}

TEST_F(HovlandCapture, SizesTheChannelRefuses)
{
    // A size counts its own 8-byte header, so 7 is the largest value too small. The last case is
    // one more than 8 + 1280 + 18432000 = 18433288, where the big term is 4 bytes for each of 4000
    // x 1152 values.
    const struct {
        const char* name;
        int32_t size;
    } cases[] = {{"below 8", 7}, {"negative", -20}, {"beyond any layer of the mode", 8 + 64 * 20 + 4 * 4000 * 1152 + 1}};
    for (const auto& c : cases) {
        Pan d;
        const int before = cap->count("refused (8 to");
        start(d, 1);
        // Only the 8 header bytes are sent. The refusal must come from the size field alone,
        // without waiting for a body or reserving room for it.
        reco.sendRaw(le32(c.size) + le32(msg::MSG_STATUS));
        EXPECT_TRUE(eventually([&] { return d.status() == VEXIL_CONNECTION_TO_SENSOR_IS_BAD; })) << c.name;
        EXPECT_EQ(cap->count("refused (8 to"), before + 1) << c.name;
        d.unselectDev();
    }
}

TEST_F(HovlandCapture, SavesEachSliceOfTheLayer)
{
    Pan d;
    ASSERT_EQ(d.setD(700, 1), 1);
    start(d, 2, vexil::session::GT_ARG1);
    reco.sendMsg(RecoSim::sliceBreaksMsg(0, 0, 30));
    reco.sendMsg(RecoSim::sliceBreaksMsg(1, 30, 64));
    reco.sendMsg(RecoSim::unitLayerMsg(64, 48, 0));
    ASSERT_TRUE(eventually([&] { return d.status() == VEXIL_OK; }));
    int count = 0, error = -1;
    // Saving is refused until the library counts as initialised, even with a finished capture at
    // hand.
    EXPECT_EQ(d.saveImageSlice(file("s0.raw").c_str(), 1, 0, count, error), VEXIL_NOT_INITIALIZED);
    vexil::Env::isVexilInitCalled(true);
    // Puts the process-wide flag back when the test ends, also when an ASSERT leaves the function
    // early.
    struct Reset {
        ~Reset() { vexil::Env::isVexilInitCalled(false); }
    } reset;

    // Slice s holds columns 64 - end .. 63 - start of the layer (counted from the right), inverted.
    const struct {
        int index, start, end;
    } slices[] = {{0, 0, 30}, {1, 30, 64}};
    for (const auto& sl : slices) {
        const std::string path = file("s" + std::to_string(sl.index) + ".raw");
        ASSERT_EQ(d.saveImageSlice(path.c_str(), 1, sl.index, count, error), 1) << sl.index;
        EXPECT_EQ(count, 2);
        EXPECT_EQ(error, 0);
        const std::string bytes = vexil::test::readFile(path);
        const int sw = sl.end - sl.start;
        // 16-bit pixels without any header: slice 0 is 30 x 48 x 2 = 2880 bytes, slice 1 is 34 x
        // 48 x 2 = 3264.
        ASSERT_EQ(bytes.size(), static_cast<std::size_t>(sw) * 48 * 2);
        int wrong = 0;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < sw; ++x) {
                uint16_t v;
                std::memcpy(&v, bytes.data() + 2 * (y * sw + x), 2);
                // Slice 0 ends at 30, so its first column is layer column 64 - 30 = 34; slice 1
                // starts at column 0. Values are inverted against 4095. Mismatches are added up so
                // that a wrong slice gives one failure and not one per pixel.
                wrong += v != 4095 - RecoSim::pixel(64 - sl.end + x, y, 0);
            }
        EXPECT_EQ(wrong, 0) << sl.index;
    }
    EXPECT_EQ(d.saveImageSlice(file("s.tif").c_str(), 3, 1, count, error), 1);
    EXPECT_TRUE(std::filesystem::exists(file("s.tif")));
    // Only slices 0 and 1 exist. On this refusal count comes back as 1, not the 2 of a successful
    // call.
    EXPECT_EQ(d.saveImageSlice(file("s2.raw").c_str(), 1, 2, count, error), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(d.saveImageSlice(file("s5.raw").c_str(), 5, 1, count, error), VEXIL_INVALID_PARAMETER_VALUE);
    // A folder that does not exist: the system error, nothing written.
    EXPECT_EQ(d.saveImageSlice(file("none/s.raw").c_str(), 1, 1, count, error), VEXIL_OS_ERROR);
    EXPECT_NE(error, 0);
    d.unselectDev();
}

} // namespace
