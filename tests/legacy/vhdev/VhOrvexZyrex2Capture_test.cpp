// The current unit's panoramic and cephalometric devices capturing against the simulated unit: the
// packet stream into columns, the status it reports, previews sent back, the end of a capture; and
// the packet handlers, slices, letters and previews on their own.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "imgt/io/io.h"
#include "legacy/vhdev/OrvexPreview.h"
#include "legacy/vhdev/OrvexTest.h"
#include "sensor/z4/imgStream.h"
#include "support/LineSensorStream.h"
#include "legacy/vhdev/VhOrvexZyrex2PanCeph.h"

namespace {

using vexil::sim::OrvexSim;
using vexil::test::eventually;
using vexil::session::GT_ARG0;
using R = OrvexSim::Reply;

// Inside views of the real devices.
template <class Base>
class Open : public Base {
public:
    using Base::Burning;
    using Base::handlePacket;
    short status() const { return this->m_deviceStatus; }
    bool ended() const { return this->threadEnded(); }
    bool linkOpen() const { return this->m_link.isOpen(); }
    void autofocus(int a) { this->m_autofocus = a; }
    const unsigned short* image() const { return this->m_pImage; }
    unsigned short* raw() { return this->m_pRawImage; }
    int width() const { return this->m_raw_width; }
    int height() const { return this->m_raw_height; }
    int ccds() const { return this->m_no_ccds; }
    int ccdPixels() const { return this->m_ccd_total_pixels; }
    long long columns() const { return this->m_col_counter; }
    int jawSize() const { return this->m_jawsize; }
    int layer() const { return this->m_exposure.layerPos; }
    bool softTissue() const { return this->m_use_soft_tissue; }
    int orientation() const { return this->m_CephOrientation; }
    int program() const { return this->m_program; }
    void program(int p) { this->m_program = p; }
    void binning(int b) { this->m_binning = b; }
    void hovland(int h) { this->m_hovlandMode = h; }
    // The version is stored in one byte. A later InitializeTables() builds the mode tables and
    // device name from it, so the tests set it first and then call that method.
    void fpga(int v) { this->m_FPGAVersion = static_cast<uint8_t>(v); }
    void sensor3d(int k) { this->m_exposure.sensor3dType = k; }
    void calibration(int c) { this->m_bCalibrationOn = c; }
    const vexil::ModeEntry& mode(int i) const { return this->m_modeTable[i]; }
    const char* devName() const { return this->m_szDevName; }
    int subType() const { return this->m_nDevSubType; }
    // Handed out by reference so that a test can read the slice starts or put in its own. An entry
    // is the number of the column that opens a slice, counted from 1.
    std::vector<int32_t>& slices() { return this->slices_x; }
    // Indices into the slice starts, counted from 0. An index with no matching slice makes
    // reorder_slices() leave the image as it is.
    std::vector<int32_t>& order() { return this->m_sliceOrder; }
    void counter(long long c) { this->m_col_counter = c; }
    // The narrowing keeps the sign, so an angle of -90 arrives as -90.
    void angle(int i, int a) { this->m_slice_angle[i] = static_cast<int16_t>(a); }
    void maskX(unsigned m) { this->m_segMaskX = static_cast<uint16_t>(m); }
    unsigned short* save() { return this->m_psSaveImage; }
    // In the cephalometric crop, xStop and yStop act as the width and height of the window and not
    // as its far corner: a window of 100, 2000, 10, 50 is 2000 columns wide and 50 rows high,
    // starting at row 10.
    void window(int xStart, int xStop, int yStart, int yStop)
    {
        this->m_x_start = xStart;
        this->m_x_stop = xStop;
        this->m_y_start = yStart;
        this->m_y_stop = yStop;
    }
    unsigned partials() const { return this->m_partialCalibrations; }
    void partials(unsigned n) { this->m_partialCalibrations = n; }
    bool reordered() const { return this->m_slicesReordered != 0; }
    // W x H buffers of the selected mode without a capture.
    void buffers()
    {
        // The sizes follow from the selected mode and have to be worked out before they are
        // multiplied. A test that changes the sensor version or the tables must do so before
        // calling buffers().
        this->calc_sizes();
        const std::size_t n = static_cast<std::size_t>(this->m_raw_width) * this->m_raw_height;
        m_raw.assign(n, 0);
        m_out.assign(n, 0);
        m_save.assign(n, 0);
        // The device only borrows the vectors' storage here. The vectors stay the owners, and the
        // destructor takes the pointers back.
        this->m_pRawImage = m_raw.data();
        this->m_pImage = m_out.data();
        this->m_psSaveImage = m_save.data();
    }
    // This body runs before the vectors are destroyed and before the base destructor. Clearing the
    // pointers here keeps the base class from meeting addresses of memory that is already
    // released.
    ~Open() override
    {
        // A filled m_raw means that buffers() was called. After a real capture it is empty, and
        // the pointers are left to the base class, whose own buffers they name.
        if (!m_raw.empty())
            this->m_pRawImage = this->m_pImage = this->m_psSaveImage = nullptr;
    }

private:
    std::vector<unsigned short> m_raw, m_out, m_save;
};

using Pan = Open<vexil::CVhOrvexZyrex2Paneth>;
using Ceph = Open<vexil::CVhOrvexZyrex2Cepheth>;

// The length in a record counts its 3 header bytes, a type byte and a big-endian 16-bit length. A
// payload of 2500 bytes thus makes a packet of 2503, and a packet of length 3 carries no payload.
std::string packet(int type, const std::string& payload) { return OrvexSim::record(type, payload); }
std::string be16(unsigned v) { return OrvexSim::be16(v); }
// Takes ints so that byte values above 127, such as 177, can stand in the braces without a
// narrowing error. In the messages compared with it the first byte is the whole length, itself
// included: {2, 7} has 2 bytes and {3, 8, 9} has 3.
std::string msg(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

// Older-generation pixel of sensor column col, element e of the column buffer: below 0x100, so that
// no band correction, second read-out or slice start applies.
unsigned short pixel(int col, int e) { return static_cast<unsigned short>(1 + (col * 13 + e) % 250); }

// Image-data packets of columns first .. first + count - 1 (C CCDs of N pixels, interleaved CCD by
// CCD for each position), cut into bursts of at most 900 pixels.
std::string olderBursts(int first, int count, int C, int N)
{
    std::vector<unsigned short> words;
    // Word j of a column belongs to CCD j % C at position j / C, and the column buffer holds the
    // CCDs one after the other. With 4 CCDs of 264 pixels, word 5 is CCD 1 at position 1, which is
    // element 1 + 264 = 265.
    for (int col = first; col < first + count; ++col)
        for (int j = 0; j < N * C; ++j)
            words.push_back(pixel(col, j / C + (j % C) * N));
    std::string out;
    // The cut ignores column ends on purpose: a column of 1056 words does not fit one burst, so
    // the device has to carry an unfinished column over to the next packet. Three columns, 3168
    // words, go out as 900, 900, 900 and 468.
    for (std::size_t at = 0; at < words.size(); at += 900) {
        // One byte stands before the pixels. A full burst is then 1 + 1800 bytes, 1804 with its
        // header, which stays under the 1999 bytes the device accepts.
        std::string payload(1, '\0');
        for (std::size_t k = at; k < std::min(words.size(), at + 900); ++k)
            payload += be16(words[k]);
        out += packet(0, payload);
    }
    return out;
}

bool isKeepAlive(const std::string& m) { return m == msg({2, 7}); }

// Keep-alives come in between the other messages at times a test does not control. Without them
// the remaining messages can be checked by position.
std::vector<std::string> withoutKeepAlives(const std::vector<std::string>& all)
{
    std::vector<std::string> out;
    for (const std::string& m : all)
        if (!isKeepAlive(m))
            out.push_back(m);
    return out;
}

// Runs a device against the simulated unit. A test queues a streamer, which plays the unit's side
// on the simulator's thread, before initGrabbing() starts the capture. It then polls the status
// until the stream has ended, and finishes or unselects the device. What a streamer captures by
// reference must live until then.
class OrvexCapture : public vexil::test::OrvexTest {
protected:
    void SetUp() override
    {
        OrvexTest::SetUp();
        startUnit("PassWord");
    }
    template <class D>
    static short status(D& d)
    {
        // The call wants an out parameter. The tests judge the returned code and drop this value.
        short p = 0;
        return d.getDeviceStatus(&p);
    }
    // Waits on the simulator's thread until the test opens the gate (bounded).
    static void waitGate(const std::atomic<bool>& gate)
    {
        // At most 1500 waits of 2 ms, about 3 s. A test that fails before it opens the gate
        // therefore cannot hold the simulator's thread for good; the streamer then simply goes on.
        for (int i = 0; i < 1500 && !gate; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

// Status packet 1 with value 0 gives "not ready" and with value 1 "busy". The two gates hold the
// unit in each state until the test has seen it; without them the stream could be over before the
// first poll.
TEST_F(OrvexCapture, OlderPanStreamsColumnsAndFinishes)
{
    constexpr int kColumns = 40;
    // Atomic, because the test sets them while the streamer reads them on the simulator's thread.
    std::atomic<bool> exposing{false}, streamIt{false};
    s.pushStreamer([&](OrvexSim::Stream& st) {
        st.send(packet(4, be16(1000)) + packet(1, be16(0)));
        waitGate(exposing);
        st.send(packet(1, be16(1)));
        waitGate(streamIt);
        st.send(olderBursts(0, kColumns, 4, 264) + OrvexSim::tail());
    });
    Pan d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
    EXPECT_TRUE(eventually([&] { return status(d) == VEXIL_GRAB_NOT_READY && s.streaming(); }));
    exposing = true;
    EXPECT_TRUE(eventually([&] { return status(d) == VEXIL_GRAB_BUSY; }));
    streamIt = true;
    ASSERT_TRUE(eventually([&] { return status(d) == VEXIL_OK; }));
    // The value of packet 4 is taken as the program number.
    EXPECT_EQ(d.program(), 1000);
    EXPECT_EQ(d.columns(), kColumns);

    EXPECT_EQ(d.finishGrabbing(), VEXIL_OK);
    const std::vector<std::string> off = lines({"dpwr"});
    EXPECT_NE(std::find(off.begin(), off.end(), "dpwr 1 0"), off.end());
    // Polled, since the command reaches the simulator on its own thread and may be noted there
    // only after finishGrabbing() has returned.
    EXPECT_TRUE(eventually([&] { return !s.received().empty() && s.received().back() == "exit"; }));

    // Column k at x = W - 1 - k, its elements bottom-up.
    const int W = d.width(), H = d.height();
    ASSERT_EQ(W, 3000);
    ASSERT_EQ(H, 1056);
    ASSERT_NE(d.image(), nullptr);
    // Mismatches are counted and checked once, so that a shifted image gives one failure and not
    // thousands. For k = 0 and y = 0 the pixel at x = 2999 must be pixel(0, 1055) = 56.
    int wrong = 0;
    for (int k = 0; k < kColumns; ++k)
        for (int y = 0; y < H; ++y)
            wrong += d.image()[static_cast<std::size_t>(y) * W + (W - 1 - k)] != pixel(k, H - 1 - y);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(d.image()[static_cast<std::size_t>(5) * W + (W - 1 - kColumns)], 0) << "no column beyond the last";
    d.unselectDev();
}

// Eight CCDs of 264 pixels give 2112 rows, twice the panoramic height. The words are interleaved
// over 8 CCDs, so word 9 of a column is CCD 1 at position 1, element 265.
TEST_F(OrvexCapture, OlderCephStreamsEightCcds)
{
    constexpr int kColumns = 12;
    vexil::test::scriptLineSensorUnit(s, false);
    s.pushStreamer([&](OrvexSim::Stream& st) {
        st.send(packet(4, be16(110)) + packet(1, be16(1)) + packet(28, be16(0) + be16(200) + be16(0) + be16(240)) +
                olderBursts(0, kColumns, 8, 264) + OrvexSim::tail());
    });
    Ceph d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
    ASSERT_TRUE(eventually([&] { return status(d) == VEXIL_OK; }));
    EXPECT_EQ(d.ccds(), 8);
    EXPECT_TRUE(d.softTissue());
    EXPECT_EQ(d.finishGrabbing(), VEXIL_OK);
    const std::vector<std::string> off = lines({"dpwr"});
    // The cephalometric sensor is switched off as number 2, where the panoramic one is number 1.
    EXPECT_NE(std::find(off.begin(), off.end(), "dpwr 2 0"), off.end());
    const int W = d.width(), H = d.height();
    ASSERT_EQ(H, 2112);
    int wrong = 0;
    for (int k = 0; k < kColumns; ++k)
        for (int y = 0; y < H; ++y)
            wrong += d.image()[static_cast<std::size_t>(y) * W + (W - 1 - k)] != pixel(k, H - 1 - y);
    EXPECT_EQ(wrong, 0);
    d.unselectDev();
}

TEST_F(OrvexCapture, Zyrex4PanDecodesTheWordStream)
{
    // The version in this reply makes the device choose the ZYREX4 tables and the word stream
    // decoder, as the device name checked below confirms.
    s.set("zrx2", OrvexSim::Reply::text("fpga:10 sn:XYZ004711\r\n"));
    // The stream has to be built before the device connects, so its column height comes from a
    // second device that only fills its tables and never opens a link.
    Pan probe;
    probe.fpga(10);
    probe.InitializeTables();
    const int H = probe.mode(0).nRawHeight;
    vexil::test::LineStreamBuilder words(2, H);
    words.columns(1, 6);
    const std::vector<unsigned char> bytes = words.bytes();
    std::string bursts;
    // The word stream is cut every 1800 bytes, 900 words, wherever that falls in a column, with
    // one byte in front as in the older bursts.
    for (std::size_t at = 0; at < bytes.size(); at += 1800)
        bursts += packet(0, std::string(1, '\0') +
                                std::string(reinterpret_cast<const char*>(bytes.data()) + at,
                                            std::min<std::size_t>(1800, bytes.size() - at)));
    s.pushStreamer([&](OrvexSim::Stream& st) { st.send(packet(4, be16(1000)) + bursts + OrvexSim::tail()); });
    Pan d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
    ASSERT_TRUE(eventually([&] { return status(d) == VEXIL_OK; }));
    EXPECT_STREQ(d.devName(), "Varnholt ORVEX ZYREX4 PAN");
    EXPECT_EQ(d.columns(), 6);
    EXPECT_EQ(d.slices(), std::vector<int32_t>{1}) << "the first column opens the first slice";
    EXPECT_EQ(d.finishGrabbing(), VEXIL_OK);
    const int W = d.width();
    ASSERT_EQ(d.height(), H);
    int wrong = 0;
    // Columns of the word stream are numbered from 1, those of the older stream from 0. Column c
    // therefore stands at x = W - c, and the first one is again at W - 1.
    for (int c = 1; c <= 6; ++c) {
        const std::vector<unsigned short> col = words.decoded(c);
        for (int y = 0; y < H; ++y)
            wrong += d.image()[static_cast<std::size_t>(y) * W + (W - c)] != col[static_cast<std::size_t>(H - 1 - y)];
    }
    EXPECT_EQ(wrong, 0);
    d.unselectDev();
}

// Image-data packets of a z4 word stream, 900 words each.
std::string z4Bursts(const vexil::test::LineStreamBuilder& words)
{
    // The bytes are kept in a local, because the strings below are cut out of them by pointer.
    const std::vector<unsigned char> bytes = words.bytes();
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 1800)
        out += packet(0, std::string(1, '\0') + std::string(reinterpret_cast<const char*>(bytes.data()) + at,
                                                              std::min<std::size_t>(1800, bytes.size() - at)));
    return out;
}

// TIFF files the images folder holds whose name ends in suffix.
std::vector<std::string> imagesEndingIn(const std::string& dir, const std::string& suffix)
{
    std::vector<std::string> out;
    // A folder that does not exist counts as empty; the directory iterator would throw on it.
    if (!std::filesystem::exists(dir))
        return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // The length is compared first. A name shorter than the suffix would make the unsigned
        // subtraction wrap to a huge start position.
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(e.path().string());
    }
    return out;
}

// Packet 42 marks the end of exposure. It must check the received stream for gaps, save the stream
// image if the configuration asks for it, and calibrate one single time although the packet is
// sent twice.
TEST_F(OrvexCapture, Zyrex4ExposureEndChecksTheStreamAndCalibratesOnce)
{
    // The second case sends columns 1, 2 and 4. Column 3 is missing between its neighbours and is
    // reported; columns 5 and 6 are not, since nothing after 4 shows that more were due.
    struct Case {
        bool saveStream;
        std::vector<int> columns;
        const char* integrity;
        const char* errors;
    } cases[] = {
        {true, {1, 2, 3, 4, 5, 6}, "Image integrity validated OK.", "No errors detected, OK."},
        {false, {1, 2, 4}, "Image integrity validated FAILED, columns: ", "Errors found: "},
    };
    for (const Case& c : cases) {
        configure(c.saveStream ? "[ZYREX3]\nSaveStreamImage = 1\n" : "");
        std::filesystem::create_directories(file("img"));
        s.set("zrx2", OrvexSim::Reply::text("fpga:10 sn:XYZ004711\r\n"));
        // As above, an unconnected device supplies the mode's sizes for building the stream and
        // for checking the saved image.
        Pan probe;
        probe.fpga(10);
        probe.InitializeTables();
        const int H = probe.mode(0).nRawHeight;
        vexil::test::LineStreamBuilder words(2, H);
        for (int col : c.columns)
            words.column(col);
        // A program the older sensors calibrate only slice by slice; a second end of exposure does nothing.
        const std::string stream = packet(4, be16(5100)) + z4Bursts(words) + packet(42, "") + packet(42, "");
        s.pushStreamer([&](OrvexSim::Stream& st) { st.send(stream + OrvexSim::tail()); });
        Pan d;
        ASSERT_EQ(d.selectDev(), VEXIL_OK);
        ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
        ASSERT_TRUE(eventually([&] { return status(d) == VEXIL_OK; }));
        const int W = d.width();
        d.unselectDev();

        EXPECT_TRUE(cap->contains(c.integrity));
        EXPECT_TRUE(cap->contains(c.errors));
        EXPECT_EQ(cap->count("zyrex2_packet_exposure_finished: docalibrate"), 1);
        EXPECT_FALSE(cap->contains("zyrex2_packet_exposure_finished: not calib"));
        const std::vector<std::string> saved = imagesEndingIn(file("img"), "_stream.tif");
        if (!c.saveStream) {
            // The report names the column's own number and its place in the raw image, which for
            // column 3 is x = W - 3.
            EXPECT_TRUE(cap->contains("Failed column idx: 3, x-coord in raw image: " + std::to_string(W - 3) + "."));
            EXPECT_TRUE(cap->contains("colidxMissing:\t1"));
            EXPECT_TRUE(saved.empty());
            continue;
        }
        // The decoder's ring as it stands: one sensor column per row, in the order the words came.
        ASSERT_EQ(saved.size(), 1u);
        imgt::ImageT2<unsigned short> img;
        ASSERT_EQ(imgt::io::loadImg(img, saved[0]), imgt::io::Ok);
        // The saved stream lies across the raw image: its width is the column height, because a
        // sensor column fills one row.
        ASSERT_EQ(static_cast<int>(img.w()), H);
        ASSERT_EQ(static_cast<int>(img.h()), probe.mode(0).nCalWidth) << "room for the calibrated width";
        EXPECT_TRUE(std::equal(words.words().begin(), words.words().end(), img.origin()));
        EXPECT_EQ(img.origin()[words.words().size()], 0) << "nothing after the last column";
        // The next case expects no stream image in the same folder, so this one must not be left
        // behind.
        std::filesystem::remove(saved[0]);
    }
}

TEST_F(OrvexCapture, OlderStreamImageIsSavedAtTheEndOfExposure)
{
    configure("[ZYREX3]\nSaveStreamImage = 1\n");
    std::filesystem::create_directories(file("img"));
    constexpr int kColumns = 3;
    s.pushStreamer([&](OrvexSim::Stream& st) {
        // Packets 29 and 30 bring kV and mA in tenths: 668 is 66.8 and appears as 67 in the file
        // name, 75 is 7.5 and appears as 8. They are sent ahead of the end of exposure, when the
        // file is written.
        st.send(packet(4, be16(1000)) + packet(29, be16(668)) + packet(30, be16(75)) + packet(1, be16(1)) +
                olderBursts(0, kColumns, 4, 264) + packet(42, "") + OrvexSim::tail());
    });
    Pan d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
    ASSERT_TRUE(eventually([&] { return status(d) == VEXIL_OK; }));
    const int W = d.width(), H = d.height();
    d.unselectDev();
    // kV and mA rounded into the name; row k holds column k's words as they came, CCD by CCD.
    const std::vector<std::string> saved = imagesEndingIn(file("img"), "_67kV_8mA_stream.tif");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(cap->contains("Saved stream image: " + saved[0] + "."));
    imgt::ImageT2<unsigned short> img;
    ASSERT_EQ(imgt::io::loadImg(img, saved[0]), imgt::io::Ok);
    ASSERT_EQ(static_cast<int>(img.w()), H);
    ASSERT_EQ(static_cast<int>(img.h()), W);
    int wrong = 0;
    // The loop runs one row past the last column, and that row must still be zero. Within a row
    // the words keep their order of arrival: j = 5 is compared with element 5 / 4 + (5 % 4) * 264
    // = 265.
    for (int k = 0; k <= kColumns; ++k)
        for (int j = 0; j < H; ++j)
            wrong += img.origin()[static_cast<std::size_t>(k) * H + j] !=
                     (k < kColumns ? pixel(k, j / 4 + (j % 4) * 264) : 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(cap->contains("zyrex2_packet_exposure_finished: docalibrate"));
}

// The packet loop writes columns in blocks: raw image, preview copy, slice starts and column count
// must be those of the same columns pushed one at a time, across block ends, a gap in the column
// indices, a slice start inside a block and the electronic-offset point of the older sensors.
TEST_F(OrvexCapture, BlockedColumnsMatchColumnsPushedOneByOne)
{
    using vexil::sensor::z4::STATUS_CALSEQ;
    // Version 6 goes through the older pixel bursts, version 10 through the word stream. Both
    // paths write blocks of columns and need the same comparison.
    for (const int fpga : {6, 10}) {
        SCOPED_TRACE(fpga);
        // The twin never connects. It gets the columns straight from the test through
        // push_column_to_image(), one call for each, and so gives the result the packet loop has
        // to match. Its version, tables and buffers are set in this order because each depends on
        // the one before.
        Pan twin;
        twin.fpga(fpga);
        twin.InitializeTables();
        twin.buffers();
        twin.calibration(0);
        const int H = twin.height();
        std::string stream = packet(4, be16(1000)) + packet(1, be16(1));
        if (fpga == 10) {
            vexil::test::LineStreamBuilder words(2, H);
            for (int c = 1; c <= 100; ++c) {
                // The column is kept from the twin as well as from the stream. The device has to
                // leave the same hole that the twin has, and not close up the columns behind it.
                if (c == 51)
                    continue; // lost
                // The status marks columns 45 to 70, so the mark begins and ends between other
                // columns, and the lost column 51 falls inside the marked run.
                const unsigned short st = c >= 45 && c <= 70 ? STATUS_CALSEQ : 0;
                words.column(c, st);
                int p = 0;
                // The twin takes positions counted from 0, while the stream numbers its columns
                // from 1: column 1 is pushed at position 0.
                twin.push_column_to_image(words.decoded(c, st).data(), c - 1, &p);
            }
            stream += z4Bursts(words);
        } else {
            std::vector<unsigned short> column(static_cast<std::size_t>(H));
            for (int k = 0; k < 200; ++k) {
                for (int e = 0; e < H; ++e)
                    column[static_cast<std::size_t>(e)] = pixel(k, e);
                twin.push_column_to_image(column.data(), k, nullptr);
            }
            stream += olderBursts(0, 200, 4, 264);
        }
        // The unit reports the version the twin was given, so that both devices work with the same
        // tables.
        s.set("zrx2", OrvexSim::Reply::text("fpga:" + std::to_string(fpga) + " sn:XYZ004711\r\n"));
        s.pushStreamer([&](OrvexSim::Stream& st) { st.send(stream + OrvexSim::tail()); });
        Pan d;
        ASSERT_EQ(d.selectDev(), VEXIL_OK);
        ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
        ASSERT_TRUE(eventually([&] { return status(d) == VEXIL_OK; }));
        // The sizes are asserted before the buffers are compared, since the comparisons below read
        // twin.width() * H pixels from the device's memory too.
        ASSERT_EQ(d.width(), twin.width());
        ASSERT_EQ(d.height(), H);
        EXPECT_EQ(d.columns(), twin.columns());
        EXPECT_EQ(d.slices(), twin.slices());
        const std::size_t n = static_cast<std::size_t>(twin.width()) * static_cast<std::size_t>(H);
        // The whole buffer is compared, not just the columns sent. A block that wrote past its end
        // would show up in the part that should be zero.
        EXPECT_TRUE(std::equal(twin.raw(), twin.raw() + n, d.raw())) << "raw image";
        EXPECT_TRUE(std::equal(twin.image(), twin.image() + n, d.image())) << "preview";
        d.unselectDev();
    }
}

TEST_F(OrvexCapture, LiveColumnsFollowTheStream)
{
    // Raw 3000 x 1056 uncalibrated: zoom 1056 / 171 = 6, so 90 columns give 15 preview columns; the
    // first ones fall right of the unit's 320-pixel window (its first column 0, width 320).
    auto isLive = [](const std::string& m) { return !m.empty() && static_cast<unsigned char>(m[0]) == 177; };
    // Filled on the simulator's thread before the tail goes out. Once the status is VEXIL_OK the
    // tail has been handled, and the test can read the list.
    std::vector<std::string> got;
    s.pushStreamer([&](OrvexSim::Stream& st) {
        st.send(packet(4, be16(1000)) + packet(1, be16(1)) + olderBursts(0, 90, 4, 264));
        // The tail is held back until four live columns have arrived, or 3 s have passed, so that
        // the end of the capture cannot overtake them.
        st.await([&](const std::vector<std::string>& m) { return std::count_if(m.begin(), m.end(), isLive) >= 4; },
                 3000);
        got = st.messages();
        st.send(OrvexSim::tail());
    });
    Pan d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
    ASSERT_TRUE(eventually([&] { return status(d) == VEXIL_OK; }));
    d.unselectDev();
    std::vector<std::string> live;
    std::copy_if(got.begin(), got.end(), std::back_inserter(live), isLive);
    ASSERT_EQ(live.size(), 4u);
    for (std::size_t i = 0; i < live.size(); ++i) {
        const std::string& m = live[i];
        // The first byte, 177, is this very length: 6 bytes of header and 171 pixels, one for each
        // preview row.
        ASSERT_EQ(m.size(), 6u + 171u);
        const int p = 311 - static_cast<int>(i); // the window's right end, one step left per column
        // Bytes 2 and 3 are the column, high byte first: 311 is sent as 1 and 55. The last two, 0
        // and 36, are the top row that the window message also carries.
        EXPECT_EQ(m.substr(0, 6), msg({177, 1, p >> 8, p & 0xFF, 0, 36})) << i;
        const std::string pixels = m.substr(6);
        EXPECT_NE(pixels.find_first_not_of(pixels[0]), std::string::npos) << "a rendered column, not a fill";
    }
}

// The status ends in VEXIL_OK as after a complete image. That the exposure was one for autofocus,
// announced by packet 53, shows in the result of the finish.
TEST_F(OrvexCapture, AutofocusExposureEndsUnfinished)
{
    s.pushStreamer([&](OrvexSim::Stream& st) {
        st.send(packet(4, be16(1000)) + packet(53, be16(1)) + olderBursts(0, 4, 4, 264) + OrvexSim::tail());
    });
    Pan d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
    ASSERT_TRUE(eventually([&] { return status(d) == VEXIL_OK; }));
    EXPECT_EQ(d.finishGrabbing(), VEXIL_IMAGE_UNFINISHED);
    EXPECT_TRUE(d.ended());
    d.unselectDev();
}

// A finish in the middle of the image tells the unit to stop and gives it a short grace; a unit that
// never answers, streams on, or falls silent inside a packet is left (the link closed) when the grace
// ends. The capture gives 6 and no image, and nothing waits for the unit's reply limit.
TEST_F(OrvexCapture, FinishingMidStreamDoesNotWaitForTheUnit)
{
    // Both reply limits are raised to 30 s. A finish that waited for either of them would break
    // the 2 s bound checked below, whereas the 500 ms grace stays well inside it.
    vexil::vhdev::OrvexTiming t = vexil::vhdev::orvexTiming();
    t.replyLimitMs = 30000;
    vexil::vhdev::seam::setOrvexTiming(t);
    vexil::vhdev::WendaTiming w = vexil::vhdev::wendaTiming();
    w.replyLimitMs = 30000;
    vexil::vhdev::seam::setWendaTiming(w);
    const std::string head = packet(4, be16(1000)) + packet(1, be16(1)) + olderBursts(0, 3, 4, 264);
    // The message {2, 0} is the stop that the device sends to the unit when it is finished in the
    // middle of an image.
    const auto stopped = [](const std::vector<std::string>& m) {
        return std::find(m.begin(), m.end(), msg({2, 0})) != m.end();
    };
    // A condition that is never met turns await() into a plain wait up to its time limit, with the
    // unit's side kept open.
    const auto never = [](const std::vector<std::string>&) { return false; };
    const struct {
        const char* unit;
        OrvexSim::Streamer streamer;
    } cases[] = {
        {"never answers the stop",
         [&](OrvexSim::Stream& st) {
             st.send(head);
             st.await(stopped, 3000);
             st.await(never, 3000);
         }},
        {"streams on",
         [&](OrvexSim::Stream& st) {
             // Sends one column about every 2 ms and gives up when a send fails because the device
             // has closed the link. The nearly 3000 columns would last about 6 s, longer than the
             // finish may take.
             bool on = st.send(head);
             for (int c = 3; on && c < 3000; ++c) {
                 on = st.send(olderBursts(c, 1, 4, 264));
                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
             }
         }},
        {"falls silent inside a packet",
         [&](OrvexSim::Stream& st) {
             const std::string more = olderBursts(3, 1, 4, 264);
             // The 100 bytes are the start of a packet of 1804, so the device is left waiting for
             // the rest of a payload whose length it already knows.
             st.send(head + more.substr(0, 100));
             st.await(never, 3000);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        s.pushStreamer(c.streamer);
        Pan d;
        ASSERT_EQ(d.selectDev(), VEXIL_OK);
        ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
        // The finish must fall inside the image. Before the first image data an early end counts
        // as a normal one and would give VEXIL_OK.
        ASSERT_TRUE(eventually([&] { return d.columns() >= 3; }));
        const auto t0 = vexil::test::Clock::now();
        EXPECT_EQ(d.finishGrabbing(), VEXIL_TRANSFER_ERROR);
        EXPECT_LT(vexil::test::msSince(t0), 2000);
        EXPECT_TRUE(cap->contains("The unit did not end its stream within 500 ms of the stop, the link is closed."));
        EXPECT_FALSE(d.linkOpen());
        unsigned short px = 0;
        EXPECT_EQ(d.getImage(reinterpret_cast<unsigned char*>(&px), 16, 1, 0, 0, 1, 1), VEXIL_NO_IMAGE_DATA);
        d.unselectDev();
    }
}

TEST_F(OrvexCapture, PacketFramingFaults)
{
    // A packet longer than 1999 bytes is read and dropped; the stream stays in step.
    s.pushStreamer([&](OrvexSim::Stream& st) {
        // The long payload has to be read off completely. If the device resumed inside it, the
        // bytes 7, 7, 7 would look like a header of type 7 and length 0x0707 = 1799, and the
        // program packet behind it would be lost.
        st.send(packet(4, std::string(2500, '\x07')) + packet(4, be16(4000)) + OrvexSim::tail());
    });
    {
        Pan d;
        ASSERT_EQ(d.selectDev(), VEXIL_OK);
        ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
        ASSERT_TRUE(eventually([&] { return status(d) == VEXIL_OK; }));
        EXPECT_EQ(d.program(), 4000);
        EXPECT_TRUE(cap->contains("Packet 4 of 2503 bytes dropped, longer than 1999."));
        d.unselectDev();
    }
    // Lengths below 3, and a link dropped inside a packet, end the capture with 33: never finished.
    for (const std::string& bad : {std::string("\x04\x00\x02", 3), std::string("\x00\x07\xD0\x00\x01", 5)}) {
        // The first record is of type 4 with length 2, less than its own header. The second is of
        // type 0 and announces 0x07D0 = 2000 bytes, of which 2 follow the header before the link
        // goes down.
        s.pushStreamer([bad](OrvexSim::Stream& st) {
            st.send(packet(1, be16(1)) + bad);
            // The short length leaves the link up, so that the length alone has to end the
            // capture. The other record needs the link cut in both directions while its payload is
            // still due.
            if (bad.size() > 3)
                ::shutdown(st.fd(), SHUT_RDWR);
            st.await([](const std::vector<std::string>&) { return false; }, 100);
        });
        Pan d;
        ASSERT_EQ(d.selectDev(), VEXIL_OK);
        ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
        ASSERT_TRUE(eventually([&] { return status(d) == VEXIL_CONNECTION_TO_SENSOR_IS_BAD; }));
        EXPECT_EQ(d.finishGrabbing(), VEXIL_CONNECTION_TO_SENSOR_IS_BAD);
        d.unselectDev();
    }
    EXPECT_TRUE(cap->contains("Get data failed, l: 2."));
}

// How a stream that does not bring the whole image ends: with its code in the status and from the
// finish, the link closed where its bytes broke the protocol, and no image handed out. A unit that
// ends the stream early after a complete image, or before any image data, gives 1.
TEST_F(OrvexCapture, StreamsThatEndEarlyGiveTheirCodeAndNoImage)
{
    vexil::vhdev::OrvexTiming t = vexil::vhdev::orvexTiming();
    // Shortened so that the silent cases end soon. Their unit stays silent for up to 2 s, much
    // longer than this, so it is the device's own limit that ends them.
    t.replyLimitMs = 300;
    vexil::vhdev::seam::setOrvexTiming(t);
    const std::string head = packet(4, be16(1000)) + packet(1, be16(1));
    // The first packet of a column has 1804 bytes; 1000 of them leave the device in the middle of
    // its payload.
    const std::string half = olderBursts(3, 1, 4, 264).substr(0, 1000);
    const auto never = [](const std::vector<std::string>&) { return false; };
    // In the first case the one extra pixel opens a fourth column, which has 1 of its 1056 words
    // when the tail comes. Packet 10 ends a stream whose framing is intact, so the link stays open
    // in both abort cases, and the code depends on whether image data had begun.
    const struct {
        const char* unit;
        std::string stream;
        bool silentAfter;
        // Expected twice: as the status after the stream has ended and as the result of
        // finishGrabbing().
        short want;
        bool linkOpen;
    } cases[] = {
        // The unit's tail inside a column: the bytes before it were not a stream.
        {"tail inside a column", head + olderBursts(0, 3, 4, 264) + packet(0, std::string(1, '\0') + be16(7)) +
                                     OrvexSim::tail(),
         false, VEXIL_CONNECTION_TO_SENSOR_IS_BAD, false},
        {"abort inside the image", head + olderBursts(0, 3, 4, 264) + packet(10, ""), false, VEXIL_TRANSFER_ERROR,
         true},
        {"abort before the image", head + packet(10, ""), false, VEXIL_OK, true},
        // Silent for a reply limit inside the image, between packets and inside one.
        {"silent between packets", head + olderBursts(0, 3, 4, 264), true, VEXIL_CONNECTION_TO_SENSOR_IS_BAD, false},
        {"silent inside a packet", head + olderBursts(0, 3, 4, 264) + half, true, VEXIL_CONNECTION_TO_SENSOR_IS_BAD,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        s.pushStreamer([&](OrvexSim::Stream& st) {
            st.send(c.stream);
            if (c.silentAfter)
                st.await(never, 2000);
        });
        Pan d;
        ASSERT_EQ(d.selectDev(), VEXIL_OK);
        ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
        ASSERT_TRUE(eventually([&] {
            // The codes differ from case to case, so the test waits until the status has left both
            // states of a running capture, and compares it afterwards.
            const short now = status(d);
            return now != VEXIL_GRAB_BUSY && now != VEXIL_GRAB_NOT_READY;
        }));
        EXPECT_EQ(status(d), c.want);
        EXPECT_EQ(d.linkOpen(), c.linkOpen);
        unsigned short px = 0;
        // The abort before the image ends with VEXIL_OK. For that case getImage() is checked after
        // the finish, where it has to refuse as well.
        if (c.want != VEXIL_OK) {
            EXPECT_EQ(d.getImage(reinterpret_cast<unsigned char*>(&px), 16, 1, 0, 0, 1, 1), VEXIL_NO_IMAGE_DATA);
        }
        const auto t0 = vexil::test::Clock::now();
        EXPECT_EQ(d.finishGrabbing(), c.want);
        EXPECT_LT(vexil::test::msSince(t0), 2000);
        // Nothing was received whole: nothing is handed out or saved.
        EXPECT_EQ(d.getImage(reinterpret_cast<unsigned char*>(&px), 16, 1, 0, 0, 1, 1), VEXIL_NO_IMAGE_DATA);
        short err = 0;
        EXPECT_EQ(d.saveImage(file("x.tif").c_str(), &err, 4), VEXIL_NO_IMAGE_DATA);
        EXPECT_FALSE(std::filesystem::exists(file("x.tif")));
        d.unselectDev();
    }
}

// The sensor is switched off after a capture with a goodbye of at most a second: a unit that does not
// answer it is left with the link closed, and the finished image stays the host's.
TEST_F(OrvexCapture, PowerOffAfterTheCaptureIsABoundedGoodbye)
{
    vexil::vhdev::WendaTiming w = vexil::vhdev::wendaTiming();
    // With a limit of 30 s for ordinary replies, a finish within 2 s shows that the goodbye keeps
    // to its own limit of 1 s.
    w.replyLimitMs = 30000;
    vexil::vhdev::seam::setWendaTiming(w);
    s.pushStreamer([&](OrvexSim::Stream& st) {
        st.send(packet(4, be16(1000)) + packet(1, be16(1)) + olderBursts(0, 4, 4, 264) + OrvexSim::tail());
    });
    Pan d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
    ASSERT_TRUE(eventually([&] { return status(d) == VEXIL_OK; }));
    // Queued when the capture is already over, so that the silence meets the power-off sent by
    // finishGrabbing() and no earlier command.
    s.push("dpwr", R::silence());
    const auto t0 = vexil::test::Clock::now();
    EXPECT_EQ(d.finishGrabbing(), VEXIL_OK);
    EXPECT_LT(vexil::test::msSince(t0), 2000);
    EXPECT_TRUE(cap->contains("No answer to the goodbye within 1000 ms, the link is closed."));
    EXPECT_FALSE(d.linkOpen());
    ASSERT_NE(d.image(), nullptr);
    // The top right pixel is the last element of the first column, 1 + 1055 % 250 = 56. The image
    // is still there although the link was closed.
    EXPECT_EQ(d.image()[d.width() - 1], pixel(0, 1055));
    d.unselectDev();
}

TEST_F(OrvexCapture, BytesAfterTheTailAreNotTakenForAReply)
{
    // Whatever follows the tail in the same read is no packet and no reply: it is dropped, and the
    // commands after the capture read their own replies.
    s.pushStreamer([&](OrvexSim::Stream& st) {
        // The extra text is 6 + 2 + 3 = 11 bytes and starts like a real answer. If it stayed in
        // the receive buffer, the next command would take "Ready." for its own reply.
        st.send(packet(4, be16(1000)) + olderBursts(0, 2, 4, 264) + OrvexSim::tail() + "Ready.\r\nxyz");
    });
    Pan d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
    ASSERT_TRUE(eventually([&] { return status(d) == VEXIL_OK; }));
    EXPECT_EQ(d.columns(), 2);
    EXPECT_EQ(d.finishGrabbing(), VEXIL_OK);
    EXPECT_TRUE(cap->contains("11 bytes after the end of the stream dropped."));
    const std::vector<std::string> off = lines({"dpwr"});
    EXPECT_NE(std::find(off.begin(), off.end(), "dpwr 1 0"), off.end());
    d.unselectDev();
}

// Packet 36 asks for a preview. The device answers with the zoom, the window, the image header,
// the compressed pixels in chunks and an end message, all while the capture is still open.
TEST_F(OrvexCapture, PreviewRequestGetsAZlibImage)
{
    std::vector<std::string> got;
    s.pushStreamer([&](OrvexSim::Stream& st) {
        st.send(packet(4, be16(1000)) + packet(1, be16(1)) + olderBursts(0, 8, 4, 264) +
                packet(36, be16(0) + be16(0) + be16(0)));
        // The message {2, 6} closes the preview. The unit waits for it before it sends the tail,
        // so the capture cannot end under a preview that is still being sent.
        st.await([](const std::vector<std::string>& m) { return !m.empty() && m.back() == msg({2, 6}); }, 3000);
        got = st.messages();
        st.send(OrvexSim::tail());
    });
    Pan d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
    ASSERT_TRUE(eventually([&] { return status(d) == VEXIL_OK; }));
    d.unselectDev();

    std::vector<std::string> m = withoutKeepAlives(got);
    // The live window went out with the first columns (the unit asked for live previews).
    ASSERT_FALSE(m.empty());
    // Numbers take two bytes, high byte first: 1, 64 is the width 320 and 0, 171 the height. The
    // last byte, 154, is the grey that previews also have beside the image.
    EXPECT_EQ(m[0], msg({11, 2, 0, 0, 0, 36, 1, 64, 0, 171, 154}));
    m.erase(m.begin());
    // The least that makes a preview: zoom, window, header, one chunk and the end.
    ASSERT_GE(m.size(), 5u);
    // Raw 3000 x 1056: zoom max(3000 / 320, 1056 / 171) = 9.
    EXPECT_EQ(m[0], msg({3, 8, 9}));
    EXPECT_EQ(m[1], msg({11, 2, 0, 0, 0, 36, 1, 64, 0, 171, 0}));
    EXPECT_EQ(m[2], msg({10, 4, 0, 0, 0, 36, 1, 64, 0, 171}));
    EXPECT_EQ(m.back(), msg({2, 6}));
    std::string packed;
    // The chunks stand between the first three messages and the end message. Their first two
    // bytes, length and type, are cut off, and the rest joined in order makes one zlib stream.
    for (std::size_t i = 3; i + 1 < m.size(); ++i) {
        ASSERT_EQ(m[i][1], 5);
        ASSERT_LE(m[i].size(), 250u);
        packed += m[i].substr(2);
    }
    // Larger than the 320 x 171 = 54720 bytes expected, so that a preview with too many pixels is
    // noticed and not cut to the right size.
    std::vector<unsigned char> plain(60000);
    z_stream zs{};
    ASSERT_EQ(inflateInit(&zs), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(packed.data());
    zs.avail_in = static_cast<uInt>(packed.size());
    zs.next_out = plain.data();
    zs.avail_out = static_cast<uInt>(plain.size());
    inflate(&zs, Z_SYNC_FLUSH);
    EXPECT_EQ(plain.size() - zs.avail_out, 54720u);
    inflateEnd(&zs);
}

TEST_F(OrvexCapture, FailedCompressorSendsNoPreviewAndTheCaptureGoesOn)
{
    std::vector<std::string> got;
    s.pushStreamer([&](OrvexSim::Stream& st) {
        st.send(packet(4, be16(1000)) + packet(1, be16(1)) + olderBursts(0, 4, 4, 264) +
                packet(36, be16(0) + be16(0) + be16(0)) + packet(3, ""));
        // No particular message can be waited for, since the preview should not come. The wait
        // ends after 500 ms at the latest, and packet 3 has already told the device that the
        // stream is over.
        st.await([](const std::vector<std::string>& m) { return m.size() >= 3; }, 500);
        got = st.messages();
    });
    // The switch belongs to no device and stays on until it is turned off. It has to cover the
    // whole capture, and it is reset before the messages are checked.
    vexil::vhdev::seam::setFailDeflateInit(true);
    Pan d;
    ASSERT_EQ(d.selectDev(), VEXIL_OK);
    ASSERT_EQ(d.initGrabbing(GT_ARG0, false), VEXIL_OK);
    EXPECT_TRUE(eventually([&] { return status(d) == VEXIL_OK; }));
    vexil::vhdev::seam::setFailDeflateInit(false);
    d.unselectDev();
    const std::vector<std::string> m = withoutKeepAlives(got);
    for (const std::string& x : m)
        EXPECT_NE(x[1], 5) << "no chunk";
    // With no chunks sent there must be no end message either, or the unit would take the preview
    // for complete.
    EXPECT_EQ(std::count(m.begin(), m.end(), msg({2, 6})), 0);
}

// ---------------------------------------------------------------------------------------------------------
// Packets on their own

class OrvexPackets : public vexil::test::OrvexTest {};

// No unit runs here. The handlers are called directly with a packet length that counts the 3
// header bytes, so a two-byte value is passed with 5. They return a status code, or -1 when the
// packet does not change the status.
TEST_F(OrvexPackets, ErrorTextsAndValues)
{
    Pan d;
    struct Case {
        const char* text;
        short rc;
    } errors[] = {{"BURST ERROR DISABLED", VEXIL_XRAY_SENSOR_COMM_ERROR},
                  {"PC DISABLED", VEXIL_PC_COMM_DISABLED_IN_XRAY},
                  {"something else", VEXIL_DEV_NOT_PRESENT}};
    for (const Case& c : errors) {
        const std::string t(c.text);
        EXPECT_EQ(d.handlePacket(2, reinterpret_cast<const uint8_t*>(t.c_str()), static_cast<int>(t.size()) + 3),
                  c.rc)
            << c.text;
    }
    // Pairs of the value sent and the jaw size stored. The last pair shows that an unknown value,
    // 7, falls back to 0.
    const std::pair<int, int> jaw[] = {{0, 2}, {2, 1}, {1, 0}, {7, 0}};
    for (const auto& j : jaw) {
        const std::string p = be16(static_cast<unsigned>(j.first));
        EXPECT_EQ(d.handlePacket(12, reinterpret_cast<const uint8_t*>(p.data()), 5), -1);
        EXPECT_EQ(d.jawSize(), j.second) << j.first;
    }
    // The value comes in tenths and is rounded, with halves going away from zero: -25 is -2.5 and
    // becomes -3, while -24 is -2.4 and becomes -2.
    const std::pair<int, int> layer[] = {{-25, -3}, {25, 3}, {-24, -2}, {0, 0}};
    for (const auto& l : layer) {
        // The mask gives the 16-bit two's complement that the unit would send, 0xFFE7 for -25. The
        // handler has to read it back as a signed number.
        const std::string p = be16(static_cast<unsigned>(l.first) & 0xFFFF);
        d.handlePacket(49, reinterpret_cast<const uint8_t*>(p.data()), 5);
        EXPECT_EQ(d.layer(), l.second) << l.first;
    }
    // A length 3 packet has no payload: the status handler reads zeros.
    uint8_t none[4] = {};
    EXPECT_EQ(d.handlePacket(1, none, 3), VEXIL_GRAB_NOT_READY);
}

TEST_F(OrvexPackets, CephSizesChooseSoftTissue)
{
    Ceph d;
    d.binning(2);
    // Four 16-bit values, 8 bytes, passed below as 11 with the header. A window that starts at 0
    // selects soft tissue and orientation 1; the one that starts at 30 turns both around.
    const std::string left = be16(0) + be16(200) + be16(0) + be16(240);
    d.handlePacket(28, reinterpret_cast<const uint8_t*>(left.data()), 11);
    EXPECT_TRUE(d.softTissue());
    EXPECT_EQ(d.orientation(), 1);
    const std::string right = be16(30) + be16(200) + be16(0) + be16(240);
    d.handlePacket(28, reinterpret_cast<const uint8_t*>(right.data()), 11);
    EXPECT_FALSE(d.softTissue());
    EXPECT_EQ(d.orientation(), 2);
    // A binning the unit reports outside 1 .. 4 is not taken.
    const std::string zero = be16(0);
    d.handlePacket(5, reinterpret_cast<const uint8_t*>(zero.data()), 5);
    d.handlePacket(28, reinterpret_cast<const uint8_t*>(left.data()), 11);
    EXPECT_TRUE(cap->contains("binning 0 refused."));
}

// ---------------------------------------------------------------------------------------------------------
// Tables

class OrvexTables : public vexil::test::OrvexTest {};

TEST_F(OrvexTables, PanAndCephTablesBySensor)
{
    // The constructor fills the tables for the older sensors. Any setting made after that shows in
    // names and sizes when InitializeTables() has run again.
    Pan pan;
    EXPECT_STREQ(pan.devName(), "Varnholt ORVEX ETH ZYREX2/ZYREX3 PAN");
    EXPECT_EQ(pan.mode(2).nRawWidth, 6000);
    pan.hovland(1);
    pan.InitializeTables();
    EXPECT_STREQ(pan.devName(), "Varnholt ORVEX HOVLAND");
    EXPECT_EQ(pan.subType(), 6);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pan.mode(i).nPixelSizeH, 127);

    Ceph ceph;
    ceph.fpga(10);
    ceph.InitializeTables();
    EXPECT_STREQ(ceph.devName(), "Varnholt ORVEX ZYREX4 CEPH");
    EXPECT_EQ(ceph.mode(0).nRawHeight, 4 * ceph.getPrescanPixels(5) + 2072);
    EXPECT_EQ(ceph.mode(0).nScanDir, 2);
    EXPECT_STREQ(ceph.reprcFileTag(), "CEPH");
    EXPECT_TRUE(ceph.isceph());
}

TEST_F(OrvexTables, ThreeDSensorKindTwoShortensTheCalibratedPanModes)
{
    // Both conditions have to hold: calibration mode 1 and sensor kind 2. The other three cases
    // change one of the two and must leave the heights alone.
    struct Case {
        int calibration;
        int kind;
        bool shortened;
    } cases[] = {{1, 2, true}, {1, 1, false}, {0, 2, false}, {2, 2, false}};
    for (const Case& c : cases) {
        Pan d;
        d.buffers();
        d.calibration(c.calibration);
        d.sensor3d(c.kind);
        // Copied beforehand, because calibrate() changes the mode table itself.
        const int before[4] = {d.mode(0).nCalHeight, d.mode(1).nCalHeight, d.mode(2).nCalHeight, d.mode(3).nCalHeight};
        d.calibrate();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(d.mode(i).nCalHeight, c.shortened ? 1024 : before[i]) << c.calibration << " " << c.kind << " " << i;
        EXPECT_EQ(d.mode(3).nCalHeight, before[3]) << "mode 3 keeps its height";
    }
}

TEST_F(OrvexTables, UncroppedZyrex4PanIsNotSaved)
{
    Pan d;
    d.fpga(10);
    d.InitializeTables();
    d.buffers();
    short w = 0, h = 0;
    // The refusal comes before the sizes are written, so the caller's width is still 0 afterwards.
    EXPECT_EQ(d.remove_borders_from_image(&w, &h), -1);
    EXPECT_TRUE(cap->contains("Zyrex4 image not cropped!"));
    EXPECT_EQ(w, 0);
}

// ---------------------------------------------------------------------------------------------------------
// Slices, letters, previews

class OrvexImage : public vexil::test::OrvexTest {};

TEST_F(OrvexImage, ColumnsOutsideTheImageAndBadCopiesAreRefused)
{
    Pan d;
    d.buffers();
    std::vector<unsigned short> column(static_cast<std::size_t>(d.height()), 7);
    // Columns are stored from the right, so position 3000 would land at x = 3000 - 1 - 3000 = -1.
    // The column must be dropped without being counted.
    d.push_column_to_image(column.data(), d.width(), nullptr);
    EXPECT_TRUE(cap->contains("push_column_to_image(): invalid x: -1, maxW:3000."));
    EXPECT_EQ(d.columns(), 0);
    // The arguments are source column, target column and width. The three calls break one each: a
    // negative source, a target equal to the image width of 3000, and a range of 2990 + 20 = 3010
    // that runs past it.
    EXPECT_FALSE(d.copy_to_tmp_with_new_size(-1, 0, 5));
    EXPECT_FALSE(d.copy_to_tmp_with_new_size(0, 3000, 5));
    EXPECT_FALSE(d.copy_to_tmp_with_new_size(2990, 0, 20));
    EXPECT_TRUE(cap->contains("Invalid xSrc: -1."));
    EXPECT_TRUE(cap->contains("Invalid xTgt: 3000."));
    EXPECT_TRUE(cap->contains("Invalid w: 20. xSrc:2990, xTgt: 0."));
}

TEST_F(OrvexImage, CephCropCopiesTheExposureWindow)
{
    struct Case {
        int xStart, xStop, yStart, yStop;
        // Counted from the other side than xStart: calibrated width minus window width minus
        // xStart. The third case gives 2825 - 2400 - 30 = 395.
        int firstColumn; // of each raw row (row length: the calibrated width)
        int height;
    } cases[] = {
        {100, 2000, 10, 50, 2825 - 2000 - 100, 50},
        {0, 2825, 0, 40, 0, 40},    // a window as wide as the calibrated image starts at column 0
        {30, 2400, 5, 3000, 395, 2112}, // taller than the image: the calibrated height
    };
    for (const Case& c : cases) {
        Ceph d;
        d.buffers();
        const int Wc = d.mode(0).nCalWidth;
        ASSERT_EQ(Wc, 2825);
        const std::size_t n = static_cast<std::size_t>(d.width()) * d.height();
        // The pattern's period is no multiple of the row length, so a copy that is off by a column
        // or a row does not match by chance.
        for (std::size_t i = 0; i < n; ++i)
            d.raw()[i] = static_cast<unsigned short>(i % 65521);
        d.counter(100);
        d.window(c.xStart, c.xStop, c.yStart, c.yStop);
        short w = 0, h = 0;
        ASSERT_EQ(d.remove_borders_from_image(&w, &h), 0);
        EXPECT_EQ(w, c.xStop);
        EXPECT_EQ(h, c.height);
        int wrong = 0, rows = 0;
        for (int r = c.yStart; r < c.yStart + c.yStop; ++r) {
            // The rows in the raw buffer are as long as the calibrated width, 2825, while those of
            // the cropped image are as long as the window is wide.
            const std::size_t src = static_cast<std::size_t>(r) * Wc + c.firstColumn;
            const std::size_t dst = static_cast<std::size_t>(r - c.yStart) * c.xStop;
            // A window taller than the image would lead the comparison past the end of the raw
            // buffer.
            if (src + c.xStop > n)
                break;
            ++rows;
            for (int x = 0; x < c.xStop; ++x)
                wrong += d.save()[dst + x] != d.raw()[src + x];
        }
        // Guards the check below, which would also pass if no row had been compared.
        EXPECT_GT(rows, 0);
        EXPECT_EQ(wrong, 0) << c.xStart << " " << c.xStop;
    }
}

// The slice-end calibration of packets 42 (end of exposure) and 47 (start of calibration) by program
// and the partial calibrations done so far.
TEST_F(OrvexImage, SliceEndCalibrationByProgram)
{
    struct Case {
        int program;
        int packet;
        int slices;
        // Partial calibrations counted before the packet arrives. A calibration is due when more
        // slices have been seen than this, apart from the programs and the last slice noted at the
        // cases.
        unsigned done;
        int orderEntries;
        unsigned doneAfter;
        // Whether the raw image reached the output buffer, which is what shows here that a
        // calibration ran.
        bool copied;
        bool reordered;
    } cases[] = {
        {7100, 47, 2, 0, 0, 2, true, false},  // partial calibration up to the slices seen
        {7100, 42, 2, 0, 0, 2, true, false},
        {7100, 47, 2, 2, 0, 2, false, false}, // all slices done: nothing
        {5300, 42, 3, 0, 3, 3, true, true},   // every slice in the order list: reordered
        {5300, 47, 3, 1, 2, 3, true, false},
        {5300, 42, 5, 4, 0, 4, false, false}, // the fifth slice waits for its own end
        {5100, 47, 2, 0, 0, 0, false, false}, // keep-alives only, no calibration
        {1000, 42, 1, 0, 0, 1, true, false},  // full calibration once
        {1000, 42, 1, 1, 0, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.program) + "/" + std::to_string(c.packet) + "/" + std::to_string(c.done));
        Pan d;
        d.buffers();
        const int W = d.width();
        const std::size_t n = static_cast<std::size_t>(W) * d.height();
        // Values run from 1 to 4000 and are never 0, so an output image that was not written
        // cannot equal the raw one.
        for (std::size_t i = 0; i < n; ++i)
            d.raw()[i] = static_cast<unsigned short>(1 + i % 4000);
        // Taken before the packet, because reordering may move columns in the raw image.
        const std::vector<unsigned short> raw(d.raw(), d.raw() + n);
        d.program(c.program);
        d.slices().clear();
        for (int k = 0; k < c.slices; ++k)
            d.slices().push_back(1 + 100 * k);
        d.order().clear();
        // The list names the slices in the order they already have. A reordering then sets its
        // flag but leaves the columns where they were, so the output still equals the raw image.
        for (int k = 0; k < c.orderEntries; ++k)
            d.order().push_back(k);
        d.counter(100 * c.slices + 50);
        d.partials(c.done);
        uint8_t none[4] = {};
        EXPECT_EQ(d.handlePacket(c.packet, none, 3), -1);
        EXPECT_EQ(d.partials(), c.doneAfter);
        EXPECT_EQ(std::equal(raw.begin(), raw.end(), d.image()), c.copied) << "output image";
        EXPECT_EQ(d.reordered(), c.reordered);
    }
}

TEST_F(OrvexImage, ReorderLeavesTheImageOnABadOrder)
{
    Pan d;
    d.buffers();
    for (int i = 0; i < d.width() * 4; ++i)
        d.raw()[i] = static_cast<unsigned short>(i % 977);
    // The first four rows stand for the image; columns that moved would change them.
    const std::vector<unsigned short> before(d.raw(), d.raw() + d.width() * 4);
    d.counter(300);
    d.reorder_slices(); // empty order
    d.slices() = {1, 100};
    // Slice 5 does not exist among the two that are set, so the valid entry 0 must not be carried
    // out on its own.
    d.order() = {0, 5};
    d.reorder_slices(); // slice 5 has no end
    EXPECT_TRUE(std::equal(before.begin(), before.end(), d.raw()));
}

TEST_F(OrvexImage, LettersByProgram)
{
    // The first two cases choose the letters by angle, the last two by mask: 0x1C has bits 2 to 4
    // set and gives the second letter, 0x1F has bits 0 to 4 set and gives the first.
    struct Case {
        int program;
        int angle;
        unsigned mask;
        const char* first;  // expected log fragments, "" for none
        const char* second;
    } cases[] = {
        {9100, 30, 0, "Letter1: 7 burned", "Letter2: 10 burned"},
        {9100, -90, 0, "Letter1: 3 burned", "Letter2: 1 burned"},
        {4000, 0, 0x1C, "", "Letter2: 2 burned"},
        {4000, 0, 0x1F, "Letter1: 1 burned", ""},
    };
    for (const Case& c : cases) {
        // The log keeps the lines of earlier cases, so the counts are taken before the call and
        // compared as differences.
        const int l1 = cap->count("Letter1:"), l2 = cap->count("Letter2:");
        const int f1 = *c.first ? cap->count(c.first) : 0, f2 = *c.second ? cap->count(c.second) : 0;
        Pan d;
        d.buffers();
        d.calibration(1);
        d.program(c.program);
        d.angle(0, c.angle);
        d.maskX(c.mask);
        d.counter(2000);
        d.Burning(500, 2500, 0);
        // First the number of lines for this letter, whatever they say, then further down the
        // exact text. Together they catch a wrong letter as well as an extra one.
        EXPECT_EQ(cap->count("Letter1:") - l1, *c.first ? 1 : 0) << c.program << " " << c.angle;
        EXPECT_EQ(cap->count("Letter2:") - l2, *c.second ? 1 : 0) << c.program << " " << c.angle;
        if (*c.first) {
            EXPECT_EQ(cap->count(c.first) - f1, 1) << c.program << " " << c.angle;
        }
        if (*c.second) {
            EXPECT_EQ(cap->count(c.second) - f2, 1) << c.program << " " << c.angle;
        }
    }
}

TEST_F(OrvexImage, PreviewZoomAndChunks)
{
    Pan d;
    d.buffers();
    d.calibration(1);
    EXPECT_EQ(d.previewZoom(4), 4) << "the unit's own zoom";
    EXPECT_EQ(d.previewZoom(0), 9) << "3000 x 1032 into 320 x 171";
    d.autofocus(1);
    // With autofocus on, the zoom follows the columns received so far and not the full width: 500
    // columns give 7, and 449 give 5.
    d.counter(500);
    EXPECT_EQ(d.previewZoom(0), 7);
    d.counter(449);
    EXPECT_EQ(d.previewZoom(0), 5);

    std::vector<uint8_t> packed(600);
    for (std::size_t i = 0; i < packed.size(); ++i)
        packed[i] = static_cast<uint8_t>(i);
    // A chunk holds at most 248 data bytes behind its length and type, 250 in all. The 600 bytes
    // split into 248, 248 and 104, which makes 606 bytes with the three headers, and the last
    // chunk starts at offset 500 with length 106.
    const std::vector<std::string> batches = vexil::vhdev::previewChunkBatches(packed.data(), packed.size());
    ASSERT_EQ(batches.size(), 1u) << "one send";
    const std::string& b = batches[0];
    ASSERT_EQ(b.size(), 606u);
    EXPECT_EQ(static_cast<unsigned char>(b[0]), 250);
    EXPECT_EQ(static_cast<unsigned char>(b[250]), 250);
    EXPECT_EQ(static_cast<unsigned char>(b[500]), 106);
    EXPECT_EQ(b.substr(502), std::string(reinterpret_cast<const char*>(packed.data()) + 496, 104));
    // A large image goes out in sends of at most 1250 bytes.
    std::vector<uint8_t> big(3000, 1);
    // A send of 1250 bytes is five full chunks. The 3000 bytes need 13 chunks and 3026 bytes, so
    // they cannot go out in one send.
    for (const std::string& x : vexil::vhdev::previewChunkBatches(big.data(), big.size()))
        EXPECT_LE(x.size(), 1250u);
}

TEST_F(OrvexImage, PreviewLeftOfTheImageIsGrey)
{
    Pan d;
    d.buffers();
    std::vector<uint8_t> out(20 * 3, 0);
    // The view is 20 columns wide and begins 10 columns left of the image, so half of each row has
    // no image behind it and takes the grey 154.
    ASSERT_EQ(d.GetImagePrev(out.data(), 8, 1, -10, 0, 20, 3, false), VEXIL_OK);
    // Written from the last byte back: the first 10 output columns of each row lie left of the image.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 10; ++c)
            EXPECT_EQ(out[out.size() - 1 - (r * 20 + c)], 154);
    // The first byte of the buffer is the last one written, column 19 of the third row. It lies
    // inside the image and must not be grey.
    EXPECT_NE(out[0], 154);
}

} // namespace
