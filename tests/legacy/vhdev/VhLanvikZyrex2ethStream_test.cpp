// The older unit's packet stream and column assembler, fed from memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/errcodes.h"
#include "legacy/vhdev/LanvikTest.h"

namespace {

using vexil::sim::LanvikSim;
using vexil::test::CephProbe;
using vexil::test::PanProbe;

constexpr int W = 2424;
constexpr int H = 1056;
constexpr int CCD = 264;

std::string pkt(int type, const std::string& payload) { return LanvikSim::packet(type, payload); }
std::string byte(int v) { return LanvikSim::byte(v); }

// Column k of the unit, pixels [from, CCD) (all CCDs of a pixel together).
std::vector<uint16_t> column(int k, int from = 0)
{
    std::vector<uint16_t> v;
    for (int p = from; p < CCD; ++p)
        for (int c = 0; c < 4; ++c)
            v.push_back(LanvikSim::sample(k, c, p));
    return v;
}

void append(std::vector<uint16_t>& a, const std::vector<uint16_t>& b) { a.insert(a.end(), b.begin(), b.end()); }

class LanvikStream : public vexil::test::LanvikTest {
protected:
    void SetUp() override
    {
        LanvikTest::SetUp();
        d.prepare(0);
    }
    // Raw column x holds column k of the unit.
    void expectColumn(int x, int k, const uint16_t* image = nullptr)
    {
        for (int c = 0; c < 4; ++c)
            for (int p = 0; p < CCD; ++p) {
                const int y = H - 1 - (c * CCD + p);
                const unsigned short got = image ? image[static_cast<std::size_t>(y) * W + x] : d.raw(x, y);
                ASSERT_EQ(got, LanvikSim::sample(k, c, p)) << "x " << x << " c " << c << " p " << p;
            }
    }
    PanProbe d;
};

TEST_F(LanvikStream, StatusPacketsGiveTheGrabStatus)
{
    const struct {
        unsigned state;
        short status;
    } cases[] = {{0, 7}, {1, 7}, {2, 7}, {7, 7}, {8, 7}, {3, 8}, {4, 8}, {5, 8}};
    for (const auto& c : cases)
        EXPECT_EQ(d.feed(pkt(1, LanvikSim::be16(c.state))), c.status) << c.state;
    // State 6 is passed over: the next packet decides.
    EXPECT_EQ(d.feed(pkt(1, LanvikSim::be16(6)) + pkt(1, LanvikSim::be16(4))), 8);
    EXPECT_EQ(d.src.pos, d.src.bytes.size());
    // The end of the image.
    EXPECT_EQ(d.feed(pkt(3, "")), 1);
}

TEST_F(LanvikStream, AnErrorPacketEndsTheGrabAsABadConnection)
{
    EXPECT_EQ(d.feed(pkt(2, "BURST ERROR 3")), VEXIL_CONNECTION_TO_SENSOR_IS_BAD);
    EXPECT_TRUE(cap->contains("Communication link to ZYREX sensor bad, check cables, connectors and PCBs"));
    // After image data as well: a partial image is never a finished one.
    d.prepare(0);
    EXPECT_EQ(d.feed(LanvikSim::dataPackets(column(0)) + pkt(2, "fault")), VEXIL_CONNECTION_TO_SENSOR_IS_BAD);
    EXPECT_EQ(d.m_col_counter, 1);
}

TEST_F(LanvikStream, HeaderPacketsSetTheExposureValues)
{
    std::string s = pkt(4, byte(10)) + pkt(11, byte(70)) + pkt(12, byte(8)) + pkt(13, LanvikSim::be16(120)) +
                    pkt(20, byte(40)) + pkt(21, byte(3)) + pkt(22, byte(0x42)) + pkt(17, LanvikSim::be16(121)) +
                    pkt(6, byte(1)) + pkt(14, "SN 1234\r\n") + pkt(15, byte(2) + LanvikSim::be16(0x8003) +
                    LanvikSim::be16(5)) + pkt(99, "x") +
                    pkt(26, std::string("\x00\x00\x03\xe8\x40\x00\x00\x00\x00\x00\x07\xd0\x40\x80\x00\x00", 16)) +
                    pkt(1, LanvikSim::be16(3));
    EXPECT_EQ(d.feed(s), 8);
    EXPECT_EQ(d.m_unitProgram, 10);
    EXPECT_EQ(d.m_kV, 70);
    EXPECT_EQ(d.m_mA, 8);
    EXPECT_EQ(d.m_kVs[0], 70);
    EXPECT_EQ(d.m_kVs[1], 70) << "program 10 sets two parts on its first exposure";
    EXPECT_EQ(d.m_kVs[2], 0);
    EXPECT_EQ(d.m_expTimeMs, 12000);
    EXPECT_EQ(d.m_formula, 40);
    EXPECT_EQ(d.m_layer, 3);
    EXPECT_EQ(d.m_unitFlags, 0x42);
    EXPECT_EQ(d.m_magnification, 121);
    EXPECT_EQ(d.m_cephProgram, 5);
    EXPECT_FALSE(d.m_use_soft_tissue);
    EXPECT_EQ(d.m_szZyrexSerialNumber, "SN 1234");
    EXPECT_EQ(d.m_serialNumber, 1234);
    EXPECT_EQ(d.m_eepromBadRows, (std::vector<int32_t>{0x8003, 5}));
    EXPECT_TRUE(cap->contains("unknown packet:99 size:4"));
    // The pan takes the first pair: 1000 counts / 2 uGy at binning 4.
    EXPECT_DOUBLE_EQ(d.m_sensitivity, 500.0 * 16 * 0.0625);
}

TEST_F(LanvikStream, FpgaPacketStoresSixteenLessTheValueAtMostFifteen)
{
    const struct {
        int value;
        int stored;
        bool agcOff;
    } cases[] = {{0, 15, true}, {3, 13, true}, {4, 12, false}, {16, 0, false}, {17, 15, false}, {200, 15, false}};
    for (const auto& c : cases) {
        d.m_AGCEnabled = 1;
        d.feed(pkt(23, byte(c.value)));
        EXPECT_EQ(d.m_FPGAVersion, c.stored) << c.value;
        EXPECT_EQ(d.m_AGCEnabled, c.agcOff ? 0 : 1) << c.value;
    }
    EXPECT_TRUE(cap->contains("FPGA version 1"));
}

TEST_F(LanvikStream, PacketsLongerThanTheLimitAreSkippedAndTheStreamStaysInStep)
{
    // Length 2500: its payload is read and dropped, the program packet after it still counts.
    std::string big(1, '\x04');
    big += LanvikSim::be16(2500);
    big += std::string(2497, '\x07');
    EXPECT_EQ(d.feed(big + pkt(4, byte(30)) + pkt(1, LanvikSim::be16(4))), 8);
    EXPECT_EQ(d.m_unitProgram, 30);
    EXPECT_TRUE(cap->contains("Packet too long"));
    // Length 3: no payload, the value reads as 0.
    EXPECT_EQ(d.feed(pkt(4, "") + pkt(1, LanvikSim::be16(4))), 8);
    EXPECT_EQ(d.m_unitProgram, 0);
    // A stream that ends inside a packet: the link failed.
    EXPECT_EQ(d.feed(pkt(4, byte(1)).substr(0, 3) + std::string("\x00\x10", 2)), VEXIL_CONNECTION_TO_SENSOR_IS_BAD);
}

TEST_F(LanvikStream, AShortPacketReadsZerosBehindItsPayload)
{
    // A long packet leaves its bytes behind in the packet buffer.
    const std::string sevens = pkt(99, std::string(40, '7'));
    // A one-byte status is state 0, not 0x0037.
    EXPECT_EQ(d.feed(sevens + pkt(1, byte(0))), VEXIL_GRAB_NOT_READY);
    // A serial number ends with its payload.
    EXPECT_EQ(d.feed(sevens + pkt(14, "SN 12") + pkt(1, LanvikSim::be16(4))), 8);
    EXPECT_EQ(d.m_serialNumber, 12);
    EXPECT_EQ(d.m_szZyrexSerialNumber, "SN 12");
    // A sensitivity without its second pair reads that pair as zeros: no value taken.
    d.m_useSecondSensitivity = 1;
    d.m_sensitivity = 1.0;
    EXPECT_EQ(d.feed(pkt(99, std::string(40, '\x40')) +
                     pkt(26, std::string("\x00\x00\x03\xe8\x40\x00\x00\x00", 8)) + pkt(1, LanvikSim::be16(4))),
              8);
    EXPECT_DOUBLE_EQ(d.m_sensitivity, 1.0);
}

TEST_F(LanvikStream, GeometryTheAssemblerCannotTakeEndsTheGrabWithTransferError)
{
    EXPECT_EQ(d.feed(pkt(5, byte(0))), VEXIL_TRANSFER_ERROR);
    CephProbe ceph;
    ceph.prepare(0);
    EXPECT_EQ(ceph.feed(pkt(8, byte(50))), VEXIL_TRANSFER_ERROR) << "50 CCDs of 264 rows";
    EXPECT_EQ(ceph.feed(pkt(8, byte(0))), VEXIL_TRANSFER_ERROR);
    // The pan head keeps its four CCDs whatever the unit says.
    EXPECT_EQ(d.feed(pkt(8, byte(50)) + pkt(1, LanvikSim::be16(3))), 8);
    EXPECT_EQ(d.m_no_ccds, 4);
}

TEST_F(LanvikStream, ColumnsLandFromTheRightUpsideDown)
{
    std::vector<uint16_t> samples;
    for (int k = 0; k < 3; ++k)
        append(samples, column(k));
    // Packets cut the samples anywhere (not at column ends).
    EXPECT_EQ(d.feed(LanvikSim::dataPackets(samples, 1001)), 8);
    EXPECT_EQ(d.m_col_counter, 3);
    for (int k = 0; k < 3; ++k)
        expectColumn(W - 1 - k, k);
    EXPECT_EQ(d.raw(W - 4, 0), 0);
}

TEST_F(LanvikStream, LostSamplesAreResynchronisedOnTheNextZeros)
{
    // Column 0 lost its first 10 pixels: the zeros of column 1 start the column again.
    std::vector<uint16_t> samples = column(0, 10);
    append(samples, column(1));
    append(samples, column(2));
    EXPECT_EQ(d.feed(LanvikSim::dataPackets(samples)), 8);
    EXPECT_TRUE(cap->contains("Lost data packed detected, synchronized"));
    EXPECT_EQ(d.m_col_counter, 2);
    expectColumn(W - 1, 1);
    expectColumn(W - 2, 2);

    // A whole column whose first sample is not 0: its blocks move left to the first zero (pixel 5
    // of CCD 0), and the samples after it complete the column.
    d.prepare(0);
    std::vector<uint16_t> odd;
    for (int p = 0; p < CCD; ++p)
        for (int c = 0; c < 4; ++c)
            odd.push_back(c == 0 && p == 5 ? 0 : static_cast<uint16_t>(100 + p % 50));
    for (int i = 0; i < 20; ++i)
        odd.push_back(static_cast<uint16_t>(7 + i));
    EXPECT_EQ(d.feed(LanvikSim::dataPackets(odd)), 8);
    EXPECT_TRUE(cap->contains("Lost data packed detected, synchronizing..."));
    EXPECT_TRUE(cap->contains("Match found: i=5"));
    EXPECT_EQ(d.m_col_counter, 1);
    EXPECT_EQ(d.raw(W - 1, H - 1), 0);
    EXPECT_EQ(d.raw(W - 1, H - 2), 106);
    EXPECT_EQ(d.raw(W - 1, H - 1 - 259), 7) << "the first sample after the shift is pixel 259 of CCD 0";
}

TEST_F(LanvikStream, ColumnsPlacedTogetherMatchColumnsPlacedOneByOne)
{
    // A sweep with every event of the assembler: CCD 1 in the sensor's order (its marker, pixel 1
    // of CCD 2), a second read (FPGA 12, bit 0x100 of the last CCD's marker), a column short of its
    // first pixels, and a slice boundary (sample 1 with 0xC000, then without 0x4000).
    std::vector<uint16_t> samples;
    for (int k = 0; k < 150; ++k) {
        std::vector<uint16_t> col = column(k, k == 30 ? 10 : 0);
        if (k == 10 || k == 11)
            col[4 * 1 + 2] = static_cast<uint16_t>(col[4 * 1 + 2] | 0x8000);
        if (k == 20)
            col[4] = static_cast<uint16_t>(col[4] | 0x100);
        if (k == 60)
            col[4] = static_cast<uint16_t>(col[4] | 0xC000);
        append(samples, col);
    }
    const std::string stream = pkt(23, byte(4)) + LanvikSim::dataPackets(samples, 1001);

    EXPECT_EQ(d.feed(stream), 8) << "one pass: the columns go in by batches";
    PanProbe one;
    one.prepare(0);
    EXPECT_EQ(one.feedByPacket(stream), 8) << "a pass per packet: at most one column a pass";

    EXPECT_EQ(d.m_col_counter, 148) << "the second read and the short column take no place";
    EXPECT_EQ(one.m_col_counter, d.m_col_counter);
    EXPECT_EQ(one.m_bytesReceived, d.m_bytesReceived);
    EXPECT_EQ(one.slices(), d.slices());
    EXPECT_EQ(d.slices(), std::vector<int32_t>{60});
    EXPECT_TRUE(one.rawImage() == d.rawImage());
    EXPECT_TRUE(one.secondImage() == d.secondImage());
    EXPECT_TRUE(one.image() == d.image());
    // The live preview of a raw grab is the raw image shifted by 2.
    const std::vector<unsigned short> raw = d.rawImage(), view = d.image();
    std::size_t differ = 0;
    for (std::size_t i = 0; i < raw.size(); ++i)
        differ += view[i] != (raw[i] >> 2);
    EXPECT_EQ(differ, 0u);
    // CCD 1 of column 10 is in the sensor's order: pixel j at row 264 + j.
    for (int j = 3; j < CCD - 3; ++j)
        ASSERT_EQ(d.raw(W - 1 - 10, CCD + j), LanvikSim::sample(10, 2, j)) << j;
    // Two columns fewer before it: the second read and the short one.
    expectColumn(W - 1 - 100, 102);
}

TEST_F(LanvikStream, AColumnWithoutZerosIsDroppedAndALastZeroMeansALostBurst)
{
    // A whole column with no zero in its first CCD: no match, the column is dropped.
    std::vector<uint16_t> samples(static_cast<std::size_t>(4 * CCD), 9);
    append(samples, column(1));
    EXPECT_EQ(d.feed(LanvikSim::dataPackets(samples)), 8);
    EXPECT_TRUE(cap->contains("Match not found"));
    EXPECT_EQ(d.m_col_counter, 1);
    expectColumn(W - 1, 1);

    // With 32 CCDs a burst of 32 samples is one pixel of every CCD: a column whose last sample is 0
    // (no check there) and whose CCD 0 ends in 0 lost its burst; the last sample of each CCD becomes
    // its pixel 0 and the samples that follow fill pixels 1 on.
    CephProbe c;
    c.prepare(0);
    ASSERT_EQ(c.feed(pkt(8, byte(32))), 7);
    ASSERT_EQ(c.m_no_ccds, 32);
    constexpr int N = 32;
    auto at = [](int k, int cc, int p) { return p == 0 ? 0 : static_cast<uint16_t>(1 + (k * 3 + cc * 5 + p) % 200); };
    std::vector<uint16_t> burst;
    for (int p = 0; p < CCD; ++p)
        for (int cc = 0; cc < N; ++cc)
            burst.push_back(p == CCD - 1 && (cc == 0 || cc == N - 1) ? 0 : (p == CCD - 1 ? 300 + cc : at(0, cc, p)));
    for (int p = 1; p < CCD; ++p)
        for (int cc = 0; cc < N; ++cc)
            burst.push_back(at(1, cc, p));
    EXPECT_EQ(c.feed(LanvikSim::dataPackets(burst)), 8);
    EXPECT_TRUE(cap->contains("One burst missing"));
    EXPECT_EQ(c.m_col_counter, 1);
    const int cephW = c.m_raw_width, cephH = c.m_raw_height;
    // Rows hold the column's first cephH samples (CCDs 0 to 7) upside down.
    for (int cc = 0; cc < cephH / CCD; ++cc)
        for (int p = 0; p < CCD; ++p) {
            const uint16_t want = p > 0 ? at(1, cc, p) : (cc == 0 ? 0 : 300 + cc);
            ASSERT_EQ(c.raw(cephW - 1, cephH - 1 - (cc * CCD + p)), want) << cc << " " << p;
        }
}

TEST_F(LanvikStream, ASliceBoundaryFollowsAMarkedColumn)
{
    // Sample 1 of a column with bits 0x4000 and 0x8000, then one without 0x4000: a boundary at the
    // column count; after 0x4000 alone there is none.
    std::vector<uint16_t> samples;
    for (int k = 0; k < 6; ++k) {
        std::vector<uint16_t> col = column(k);
        if (k == 0 || k == 2)
            col[4] = static_cast<uint16_t>(col[4] | 0xC000);
        if (k == 4)
            col[4] = static_cast<uint16_t>(col[4] | 0x4000);
        append(samples, col);
    }
    EXPECT_EQ(d.feed(pkt(4, byte(90)) + LanvikSim::dataPackets(samples)), 8);
    EXPECT_EQ(d.m_col_counter, 6);
    EXPECT_EQ(d.slices(), (std::vector<int32_t>{2, 4}));
}

TEST_F(LanvikStream, MarkerBitSendsTheNextColumnToTheSecondFrame)
{
    std::string s = pkt(23, byte(4)); // FPGA 12
    std::vector<uint16_t> c0 = column(0);
    // Pixel 1 of CCD 0 lands in the last CCD's marker row.
    c0[4] = static_cast<uint16_t>(c0[4] | 0x100);
    std::vector<uint16_t> samples = c0;
    append(samples, column(1));
    append(samples, column(2));
    EXPECT_EQ(d.feed(s + LanvikSim::dataPackets(samples)), 8);
    EXPECT_EQ(d.m_col_counter, 2);
    for (int p = 0; p < CCD; ++p)
        ASSERT_EQ(d.second(W - 1, H - 1 - p), LanvikSim::sample(1, 0, p)) << p;
    expectColumn(W - 2, 2);
}

TEST_F(LanvikStream, TheSensorsCalibrationFileOrTheGenericOneOld)
{
    configureUnit(1);
    const std::string generic = file("Calib") + "/zyrex2Lanvik.p4.cal";
    const std::string own = file("Calib") + "/1234.p4.cal";
    PanProbe p;
    p.m_szZyrexSerialNumber = "1234";
    EXPECT_EQ(p.ConfigureCalibration(0, 1), VEXIL_DEV_NOT_CALIBRATED);
    EXPECT_TRUE(cap->contains("CVhLanvikZyrex2eth::ConfigureCalibration fail, VEXIL_DEV_NOT_CALIBRATED"));
    EXPECT_EQ(p.ConfigureCalibration(0, 0), VEXIL_OK) << "a raw grab needs no file";
    vexil::test::writeFile(generic, vexil::test::olderCalFile(H));
    EXPECT_EQ(p.ConfigureCalibration(0, 1), VEXIL_WARNING_OLD_CAL_FILE);
    vexil::test::writeFile(own, vexil::test::olderCalFile(H));
    EXPECT_EQ(p.ConfigureCalibration(0, 1), VEXIL_OK);
    // The serial packet loads the sensor's own file.
    std::remove(own.c_str());
    const int tries = cap->count("1234.p4.cal");
    p.feed(pkt(14, "SN 1234"));
    EXPECT_EQ(p.m_serialNumber, 1234);
    EXPECT_EQ(cap->count("1234.p4.cal"), tries + 1);
    // A serial that would lead out of the calibration folder names no file: the generic one serves.
    vexil::test::writeFile(file("x.p4.cal"), vexil::test::olderCalFile(H));
    p.m_szZyrexSerialNumber = "../x";
    EXPECT_EQ(p.ConfigureCalibration(0, 1), VEXIL_OK);
    EXPECT_TRUE(cap->contains("The sensor's serial number names no calibration file."));
    EXPECT_FALSE(cap->contains("../x.p4.cal"));
}

} // namespace
