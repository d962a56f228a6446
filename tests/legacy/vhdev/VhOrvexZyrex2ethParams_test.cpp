// The current unit's panoramic and cephalometric devices answering the host's parameter calls from
// the values the unit's packets stored: numbers, texts, the record blocks, the setters and the older
// 30-word block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "legacy/vhdev/OrvexTest.h"
#include "legacy/vhdev/VhOrvexZyrex2PanCeph.h"
#include "support/TempDir.h"

namespace {

using vexil::sim::OrvexSim;

// Opens the device's protected state to the tests, so they can store the values the getters read
// without a connected unit or a grab thread. One template serves both device classes; where the
// two answer alike or differently is then down to Base alone.
template <class Base>
class Params : public Base {
public:
    // Hands one unit packet (type, payload) to the packet handler.
    void packet(int type, const std::string& payload)
    {
        // The length passed on is three more than the payload, so the four bytes of packet 44 go
        // in as 7.
        this->handlePacket(type, reinterpret_cast<const uint8_t*>(payload.data()),
                           static_cast<int>(payload.size()) + 3);
    }
    void program(int p) { this->m_program = p; }
    // Only the number of entries counts for these tests; the zeros are filler.
    void slices(int n) { this->slices_x.assign(static_cast<std::size_t>(n), 0); }
    // Fills from index 0 and leaves later entries as they were. The list must not be longer than
    // m_exptimes.
    void sliceTimes(std::initializer_list<int> ms)
    {
        int i = 0;
        for (int t : ms)
            this->m_exptimes[i++] = t;
    }
    void expTime(int ms) { this->m_expTimeMs = ms; }
    // State 1 is the finished-image mark that makes id 102 answer with the slice sum instead of
    // m_expTimeMs.
    void finished() { this->m_nDevState = 1; }
    void fpga(int v) { this->m_FPGAVersion = static_cast<uint8_t>(v); }
    // Count and positions are set together, because the 30-word block carries both. The list must
    // fit m_beamX.
    void beams(std::vector<int> x)
    {
        this->m_bCalibrationOn = 2;
        this->m_beamCount = static_cast<int>(x.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            this->m_beamX[i] = x[i];
    }
    // Text and number are stored separately: the text comes back as record 500 and in sernum.txt,
    // the number as word 23 of the block.
    void serial(const std::string& s, int n)
    {
        this->m_szZyrexSerialNumber = s;
        this->m_serialNumber = n;
    }
    int binning() const { return this->m_binning; }
    int kvSet() const { return this->m_setKv; }
    int maSet() const { return this->m_setMa; }
    int jpegQuality() const { return this->m_nJpegQuality; }
    int layerCount() const { return this->m_layerCount; }
    double layerDistance() const { return this->m_layerDistance; }
    // Static and read from CVhDevice, so the mode index belongs to no single device object.
    static int selectedMode() { return vexil::CVhDevice::selectedModeIndex(); }
};

using Pan = Params<vexil::CVhOrvexZyrex2Paneth>;
using Ceph = Params<vexil::CVhOrvexZyrex2Cepheth>;

std::string be16(unsigned v) { return OrvexSim::be16(v); }

// One record of the parameter block read.
struct Record {
    long tag;
    double value;
    std::wstring text;
};

// recordBytes and textBytes are only what the device is told. The buffers stay at 64 records and
// 4096 bytes, so a test may claim less room than there is but not more.
template <class D>
short readParams(D& d, long tag, std::vector<Record>& out, long recordBytes = 64 * sizeof(VexilParam),
                 long textBytes = 4096)
{
    std::vector<VexilParam> records(64);
    // Filled with 'x' so that a text left without its terminator would show up as a wrong string.
    std::vector<char> text(4096, 'x');
    // Starts at -1, so a call that leaves the count alone yields an empty list.
    long count = -1;
    const short rc = d.getParams(tag, records.data(), text.data(), recordBytes, textBytes, &count);
    out.clear();
    // Texts are copied into wstrings here because the buffers end with this function. Records of
    // another kind, or with a null text, get an empty string.
    for (long i = 0; i < count; ++i)
        out.push_back({static_cast<long>(records[i].tag), records[i].value,
                       records[i].kind == 1 && records[i].text ? std::wstring(records[i].text) : L""});
    return rc;
}

class OrvexParams : public vexil::test::OrvexTest {};

TEST_F(OrvexParams, ExposureTimeOfSlicePrograms)
{
    Pan d;
    // 5200 lies in the range that drops the last slice: 1000 + 1000 + 800 = 2800, without the
    // final 800.
    d.packet(4, be16(5200));
    d.slices(4);
    d.sliceTimes({1000, 1000, 800, 800});
    d.expTime(3600);
    d.finished();
    std::vector<Record> r;
    // The first reads after a finished image give the slice sum in ms (5100 to 5399 leave the last out).
    for (int i = 0; i < 2; ++i) {
        // Read twice to show that a record read of a known id leaves the finished mark in place.
        ASSERT_EQ(readParams(d, 102, r), 1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].value, 2800);
    }
    double v = 0;
    // getD answers in seconds where the record holds milliseconds, so 2800 becomes 2.8.
    EXPECT_EQ(d.getD(102, &v), 1);
    EXPECT_DOUBLE_EQ(v, 2.8);
    // The getD cleared the mark: packet 31's time again.
    ASSERT_EQ(readParams(d, 102, r), 1);
    EXPECT_EQ(r[0].value, 3600);

    // A single read of an id nobody knows also clears it.
    d.finished();
    EXPECT_EQ(readParams(d, 77777, r), VEXIL_VALUE_NOT_AVAILABLE);
    ASSERT_EQ(readParams(d, 102, r), 1);
    EXPECT_EQ(r[0].value, 3600);

    // No program: no time.
    d.program(0);
    EXPECT_EQ(d.getD(102, &v), VEXIL_VALUE_NOT_AVAILABLE);
}

TEST_F(OrvexParams, BinningOfTheFourthGeneration)
{
    Pan d;
    d.fpga(10);
    EXPECT_EQ(d.setD(108, 3), 1);
    double v = 0;
    EXPECT_EQ(d.getD(108, &v), 1);
    EXPECT_EQ(v, 3);
    std::vector<Record> r;
    // The two reads of id 108 differ: getD returns the 3 that was set, the record carries 2, the
    // number m_binning holds.
    ASSERT_EQ(readParams(d, 108, r), 1);
    EXPECT_EQ(r[0].value, 2);
    EXPECT_EQ(Pan::selectedMode(), 1);
    // A binning outside 2 .. 4 changes nothing.
    EXPECT_EQ(d.setD(108, 5), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(d.binning(), 2);

    // The fourth-generation ceph head has bin 3 only.
    Ceph c;
    c.fpga(10);
    // The result is 1 although the 2 is not used: bin 3 is stored and only the log tells the host.
    EXPECT_EQ(c.setD(108, 2), 1);
    EXPECT_EQ(c.binning(), 3);
    EXPECT_EQ(Ceph::selectedMode(), 0);
    EXPECT_TRUE(cap->contains("Zyrex4ceph: only bin3 supported (2)."));
}

TEST_F(OrvexParams, PanoramicSliceIds)
{
    Pan d;
    d.packet(4, be16(5500));
    d.packet(16, be16(20)); // TMJ left angle
    d.packet(37, be16(30)); // TMJ right angle
    d.slices(3);
    double v = 0;
    // The hundreds pick the slice and the last digits the side. With the left angle at 20, slices
    // 1 to 3 give 20 - 7 = 13, 20 and 20 + 7 = 27. The right side starts from the other end: slice
    // 1 is 30 + 7 = 37.
    EXPECT_EQ(d.getD(1107, &v), 1);
    EXPECT_EQ(v, 13);
    EXPECT_EQ(d.getD(1108, &v), 1);
    EXPECT_EQ(v, 37);
    EXPECT_EQ(d.getD(1307, &v), 1);
    EXPECT_EQ(v, 27);
    EXPECT_EQ(d.getD(1207, &v), 1);
    EXPECT_EQ(v, 20);
    std::vector<Record> r;
    // The record gives the stored angle, 20, without the 7 degree slice offset that getD applies.
    ASSERT_EQ(readParams(d, 1107, r), 1);
    EXPECT_EQ(r[0].value, 20);
    // Slice 3 is not known with three slices; the slice count of getD leaves nothing out for 5500.
    EXPECT_EQ(d.getD(1407, &v), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(d.getD(1003, &v), 1);
    EXPECT_EQ(v, 3);

    for (int p : {0, 5200, 5500, 5900, 7000, 8300}) {
        d.program(p);
        EXPECT_EQ(d.getD(1205, &v), VEXIL_VALUE_NOT_AVAILABLE) << p;
        EXPECT_EQ(d.getD(1213, &v), VEXIL_VALUE_NOT_AVAILABLE) << p;
    }
    // The angles are still stored, but this program has no such slice ids.
    d.program(5900);
    EXPECT_EQ(d.getD(1107, &v), VEXIL_VALUE_NOT_AVAILABLE);
    // The same three slices now count as 3 - 1 = 2, since 5200 leaves the last one out.
    d.program(5200);
    EXPECT_EQ(d.getD(1003, &v), 1);
    EXPECT_EQ(v, 2);
}

TEST_F(OrvexParams, TextsFitTheirArea)
{
    Pan d;
    std::vector<wchar_t> buf(60, L'x');
    // The size is in bytes: 24 characters and the terminator at two bytes each need exactly 50, so
    // 49 is one too few.
    EXPECT_EQ(d.getS(110, buf.data(), 50), 1);
    EXPECT_EQ(std::wstring(buf.data()), L"Orvex Ethernet Interface");
    EXPECT_EQ(d.getS(110, buf.data(), 49), VEXIL_BUFFER_TOO_SMALL_STRINGDATA);
    EXPECT_EQ(buf[0], L'\0') << "the area is cleared first";
    EXPECT_EQ(d.getS(111, buf.data(), 50), VEXIL_VALUE_NOT_AVAILABLE);
    EXPECT_EQ(d.getS(4711, buf.data(), 50), VEXIL_VALUE_NOT_AVAILABLE);
    // The explicit length keeps the last version byte, a zero, which would otherwise end the
    // string.
    d.packet(44, std::string("\x03\x02\x01\x00", 4));
    EXPECT_EQ(d.getS(111, buf.data(), 50), 1);
    EXPECT_EQ(std::wstring(buf.data()), L"3.2.1.0");
}

TEST_F(OrvexParams, BlockReadKeepsEveryTextWhole)
{
    Pan d;
    d.packet(4, be16(5000));
    d.packet(29, be16(665));
    d.packet(30, be16(80));
    d.serial("XYZ004711", 4711);
    std::vector<Record> r;
    // Tag 0 asks for the whole block, whose order is checked as well as its values.
    ASSERT_EQ(readParams(d, 0, r), 1);
    std::vector<long> tags;
    for (const Record& x : r)
        tags.push_back(x.tag);
    const std::vector<long> first = {100, 101, 102, 108, 109, 112, 110, 500, 1000, 1003};
    ASSERT_GE(tags.size(), first.size());
    EXPECT_EQ(std::vector<long>(tags.begin(), tags.begin() + static_cast<long>(first.size())), first);
    // Packet 29 carries tenths: 665 reads as 66.5.
    EXPECT_DOUBLE_EQ(r[0].value, 66.5);
    EXPECT_EQ(r[6].text, L"Orvex Ethernet Interface");
    EXPECT_EQ(r[7].text, L"XYZ004711");

    // Too little record space: the shortage is the result.
    EXPECT_EQ(readParams(d, 0, r, 3 * static_cast<long>(sizeof(VexilParam))), VEXIL_BUFFER_TOO_SMALL_PARAMS);
    // The records that did fit are still delivered and counted.
    EXPECT_EQ(r.size(), 3u);

    Ceph c;
    ASSERT_EQ(readParams(c, 0, r), 1);
    std::vector<long> tail;
    for (std::size_t i = r.size() - 4; i < r.size(); ++i)
        tail.push_back(r[i].tag);
    EXPECT_EQ(tail, (std::vector<long>{303, 301, 302, 304}));
}

TEST_F(OrvexParams, Setters)
{
    Pan d;
    // The value is stored although the result says it cannot be set, so this code does not mean
    // that nothing changed.
    EXPECT_EQ(d.setD(2000, 80), VEXIL_CANNOT_SET_PARAMETER);
    EXPECT_EQ(d.jpegQuality(), 80);
    EXPECT_EQ(d.setD(2000, 0), VEXIL_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(d.jpegQuality(), 80);
    // Only setD takes the quality, and no getter gives it back.
    VexilParam q{};
    q.tag = 2000;
    q.value = 50;
    EXPECT_EQ(d.setParams(&q, 1), VEXIL_CANNOT_SET_PARAMETER);
    EXPECT_EQ(d.jpegQuality(), 80);
    double v = 0;
    EXPECT_EQ(d.getD(2000, &v), VEXIL_VALUE_NOT_AVAILABLE);

    // The refused values come first and the accepted 5 and 2.5 last, so the checks after the loop
    // see what the accepted calls stored.
    const struct {
        int id;
        double value;
        short rc;
        const char* log;
    } cases[] = {{701, 0, VEXIL_INVALID_PARAMETER_VALUE, "Invalid number of layers"},
                 {701, 101, VEXIL_INVALID_PARAMETER_VALUE, "Invalid number of layers"},
                 {702, 10, VEXIL_INVALID_PARAMETER_VALUE, "Invalid Layer distance value"},
                 {702, 0, VEXIL_INVALID_PARAMETER_VALUE, "Invalid Layer distance value"},
                 {4242, 1.5, VEXIL_CANNOT_SET_PARAMETER, "failed to set value: 1.500 to parameteter 4242"},
                 {701, 5, 1, "Num Hovland Layers: 5"},
                 {702, 2.5, 1, "Layer Distance parameter: 2.5"}};
    for (const auto& c : cases) {
        EXPECT_EQ(d.setD(c.id, c.value), c.rc) << c.id << " " << c.value;
        EXPECT_TRUE(cap->contains(c.log)) << c.log;
    }
    EXPECT_EQ(d.layerCount(), 5);
    EXPECT_DOUBLE_EQ(d.layerDistance(), 2.5);

    // An unknown id does not stop the list: 100 before it and 101 after it are both stored, and
    // the call still returns the error. 70.9 is cut to 70, not rounded.
    VexilParam rec[3] = {{100, 0, 70.9, nullptr}, {4242, 0, 1, nullptr}, {101, 0, 8, nullptr}};
    EXPECT_EQ(d.setParams(rec, 3), VEXIL_CANNOT_SET_PARAMETER);
    EXPECT_EQ(d.kvSet(), 70);
    EXPECT_EQ(d.maSet(), 8);
    // setD's own ids are unknown to setParams.
    VexilParam layers[1] = {{701, 0, 3, nullptr}};
    EXPECT_EQ(d.setParams(layers, 1), VEXIL_CANNOT_SET_PARAMETER);
    EXPECT_EQ(d.layerCount(), 5);

    // The ceph head takes the layer ids and ignores them.
    Ceph c;
    // The panoramic device refuses this same 0 as an invalid number of layers.
    EXPECT_EQ(c.setD(701, 0), 1);
}

TEST_F(OrvexParams, ThirtyWordBlock)
{
    // Works out to -32767, the 16-bit pattern of 32769, and marks a word that has no value.
    constexpr short NONE = static_cast<short>(32769 - 65536);
    Ceph c;
    c.packet(4, be16(6200));
    c.serial("XYZ004711", 4711);
    short b[30];
    ASSERT_EQ(c.getSetParams(4, b), 1);
    EXPECT_EQ(b[0], 14);
    EXPECT_EQ(b[13], 6200);
    EXPECT_EQ(b[23], 4711);
    // The read with operation 4 also writes the serial text to this file.
    EXPECT_EQ(vexil::test::readFile("sernum.txt"), "XYZ004711");
    ASSERT_EQ(c.getSetParams(2, b), 1);
    EXPECT_EQ(b[0], 13);
    EXPECT_EQ(b[14], NONE);

    Pan p;
    p.beams({120, 340});
    ASSERT_EQ(p.getSetParams(2, b), 1);
    // Word 6 is the beam count and the positions follow from word 7; the first unused place holds
    // NONE.
    EXPECT_EQ(b[6], 2);
    EXPECT_EQ(b[7], 120);
    EXPECT_EQ(b[8], 340);
    EXPECT_EQ(b[9], NONE);
    p.packet(15, be16(0)); // child
    p.packet(12, be16(0)); // jaw size stored 2, carried as 1
    ASSERT_EQ(p.getSetParams(2, b), 1);
    EXPECT_EQ(b[0], 15);
    EXPECT_EQ(b[14], 1);
    EXPECT_EQ(b[16], 1);

    EXPECT_EQ(p.getSetParams(7, b), VEXIL_BAD_PARAM_OPERATION);
    // An unknown operation still writes to the block, so the caller's word 0 is lost.
    EXPECT_EQ(b[0], NONE);
    // With operation 3 a bad word 1 yields only the general failure code; which word was wrong is
    // told in the log.
    b[1] = 77;
    EXPECT_EQ(p.getSetParams(3, b), VEXIL_OPERATION_FAILED);
    EXPECT_TRUE(cap->contains("getSetParams fail, VEXIL_BAD_PARAM_VALUE + VEXIL_PARAM_MODE"));
}

} // namespace
