/*
 * Checks the reading of binary records sent by the unit: one id byte, a two-byte big-endian length
 * that counts the 3 header bytes, then the payload. parseMetadataRx() walks a buffer up to the
 * tail record and copies known values into a SessionInfo, while BinMsg decodes single records
 * through a table indexed by id. Fixed replies pin the values and return codes; random buffers
 * check that both ways of walking come to an end within the data.
 */
#include "xray/orvex/binMsg.h"
#include "xray/orvex/orvexBinMsg.h"
#include "xray/orvex/sessionInfo.h"

#include "orvex/orvexSim.h"
#include "support/LogCapture.h"
#include "utils/binMsgBase.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

using vexil::sim::OrvexSim;
using vexil::xray::orvex::BinMsg;
using vexil::xray::orvex::OrvexBinMsg;
using vexil::xray::orvex::SessionInfo;

namespace {

// Takes numbers rather than a literal because the records are full of zero bytes.
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int v : b)
        s += static_cast<char>(v);
    return s;
}

std::string u16(unsigned v) { return OrvexSim::be16(v); }
std::string rec(int id, const std::string& p) { return OrvexSim::record(id, p); }

class MetadataParse : public vexil::test::EnvTempDirTest {};

TEST_F(MetadataParse, FramesAndEndings)
{
    vexil::test::LogCapture cap(dir());
    // A positive result is the number of bytes used up to and including the tail: rec(80, "xyz")
    // takes 6 and the tail 3, giving 9. -2 means the data ran out before a tail, -1 that a record
    // was malformed. A length below 3 is read as a bare header.
    struct Case {
        const char* what;
        std::string rx;
        int result;
    } cases[] = {
        {"empty", "", -2},
        {"one byte", bytes({3}), -2},
        {"two bytes", bytes({3, 0}), -2},
        {"tail only", OrvexSim::tail(), 3},
        {"records after tail unread", OrvexSim::tail() + rec(29, u16(1)), 3},
        {"id 80 skipped", rec(80, "xyz") + OrvexSim::tail(), 9},
        {"id 60 mismatch", rec(60, "") + OrvexSim::tail(), -1},
        {"short length is empty payload", bytes({56, 0, 1}) + OrvexSim::tail(), 6},
        {"record past end", bytes({29, 0, 9, 1}), -1},
        {"value longer than its record", bytes({29, 0, 4, 7}) + OrvexSim::tail(), -1},
        {"u16 in empty record", bytes({29, 0, 3}) + OrvexSim::tail(), -1},
        {"status and error noted", rec(1, u16(5)) + rec(2, "oops") + OrvexSim::tail(), 15},
    };
    for (const auto& c : cases) {
        SessionInfo info;
        EXPECT_EQ(OrvexBinMsg::parseMetadataRx(c.rx, info), c.result) << c.what;
    }
    // The capture spans the whole loop, so it is enough that one of the cases wrote the line.
    EXPECT_TRUE(cap.contains("Data ended before tail."));
    EXPECT_TRUE(cap.contains("cmdid mismatch: 60 vs 999."));
    EXPECT_TRUE(cap.contains("Unexpected cmdid: 80, skipped."));
}

TEST(MetadataValues, FieldsFromRecords)
{
    const std::string name = bytes({0, 'P', 0, 'a', 0x20, 0xAC, 0}); // odd last byte ignored
    // Scaled values travel as whole numbers, 703 for 70.3 kV. The area comes as x, width, y,
    // height, so 10, 200, 20, 150 becomes Rect(10, 20, 200, 150). The four-byte reals are IEEE
    // floats: 0x40200000 is 2.5 and 0x3FC00000 is 1.5.
    const std::string rx = rec(4, u16(7)) + rec(12, u16(0)) + rec(13, u16(2)) + rec(15, u16(3)) +
                           rec(28, u16(10) + u16(200) + u16(20) + u16(150)) + rec(29, u16(703)) + rec(30, u16(125)) +
                           rec(31, u16(14100)) + rec(35, u16(130)) + rec(44, bytes({0x83, 4, 0, 12})) +
                           rec(45, name) + rec(46, bytes({0, 'S'})) + rec(48, bytes({0x40, 0x20, 0, 0})) +
                           rec(55, bytes({0x3F, 0xC0, 0, 0})) + rec(77, u16(48)) + OrvexSim::tail();
    SessionInfo s;
    // No record in this reply carries the patient name, so the value set beforehand must survive
    // the parsing.
    s.patientName = L"kept";
    EXPECT_EQ(OrvexBinMsg::parseMetadataRx(rx, s), static_cast<int>(rx.size()));
    EXPECT_EQ(s.prog, 7);
    EXPECT_EQ(s.jawSize, 2);
    EXPECT_EQ(s.jawGeom, 1);
    EXPECT_EQ(s.patientSize, 3);
    EXPECT_EQ(s.cephAreaMm, imgt::Rect(10, 20, 200, 150));
    EXPECT_DOUBLE_EQ(s.kV, 70.3);
    EXPECT_DOUBLE_EQ(s.mA, 12.5);
    EXPECT_EQ(s.expTimeMs, 14100);
    EXPECT_EQ(s.magnification, 130);
    // The high bit of the first version byte is a flag: 0x83 reads as 3 and adds the ending ".d".
    EXPECT_EQ(s.swVer, "3.4.0.12.d");
    EXPECT_EQ(s.progMainName, std::wstring(L"Pa") + static_cast<wchar_t>(0x20AC));
    EXPECT_EQ(s.progSubName, L"S");
    EXPECT_DOUBLE_EQ(s.dap, 2.5);
    EXPECT_DOUBLE_EQ(s.mas, 1.5);
    EXPECT_EQ(s.cephOrientation, 48);
    EXPECT_EQ(s.patientName, L"kept");

    // Jaw sizes are renumbered: 0 becomes 2 and 2 becomes 1, while 1 and the unknown 7 both become
    // 0.
    struct Jaw {
        unsigned v;
        int code;
    } jaws[] = {{0, 2}, {2, 1}, {1, 0}, {7, 0}};
    for (const auto& j : jaws) {
        SessionInfo t;
        OrvexBinMsg::parseMetadataRx(rec(12, u16(j.v)) + OrvexSim::tail(), t);
        EXPECT_EQ(t.jawSize, j.code) << j.v;
    }
    SessionInfo t;
    OrvexBinMsg::parseMetadataRx(rec(44, bytes({3, 4, 0, 12})) + rec(77, u16(4)) + OrvexSim::tail(), t);
    EXPECT_EQ(t.swVer, "3.4.0.12");
    // An orientation of 4 is stored as 50, whereas the 48 above passed through unchanged.
    EXPECT_EQ(t.cephOrientation, 50);
}

// Bytes from the unit: the parser must end, stay within the buffer and never throw.
TEST(MetadataRobustness, RandomAndMutatedReplies)
{
    // The fixed seed makes the sequence repeatable, so the round number printed on a failure is
    // enough to find the reply again.
    std::mt19937 rng(20261216);
    const std::string good = rec(29, u16(703)) + rec(28, u16(1) + u16(2) + u16(3) + u16(4)) +
                             rec(45, bytes({0, 'A', 0, 'B'})) + rec(44, bytes({1, 2, 3, 4})) + OrvexSim::tail();
    for (int i = 0; i < 4000; ++i) {
        std::string rx;
        // Odd rounds change one to four bytes of a good reply and then cut it at a random length,
        // possibly zero or full; even rounds use up to 63 random bytes.
        if (i % 2) {
            rx = good;
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; ++e)
                rx[rng() % rx.size()] = static_cast<char>(rng());
            rx.resize(rng() % (rx.size() + 1));
        } else {
            rx.resize(rng() % 64);
            for (auto& c : rx)
                c = static_cast<char>(rng() % 100); // mostly valid ids
        }
        SessionInfo s;
        int r = 0;
        ASSERT_NO_THROW(r = OrvexBinMsg::parseMetadataRx(rx, s)) << i;
        // Success cannot be below 3, the size of a lone tail, nor above the buffer size.
        EXPECT_TRUE(r == -1 || r == -2 || (r >= 3 && r <= static_cast<int>(rx.size()))) << r;
    }
}

TEST(BinMsg, TableNamesAndTypes)
{
    const auto& p = vexil::xray::orvex::packets();
    EXPECT_STREQ(p[7].idx, "007");
    EXPECT_STREQ(p[255].name, "chasis_type");
    // A slot without a packet carries id 999, which is how a record with id 92 is later found to
    // be unknown.
    EXPECT_EQ(p[92].id, 999);
    try {
        p[256];
        FAIL();
    } catch (const vexil::VhException& e) {
        EXPECT_NE(std::string(e.what()).find("Too high idx: 256."), std::string::npos);
    }

    BinMsg m;
    const std::string prog = rec(4, u16(9));
    m.assign(prog.data(), static_cast<int>(prog.size()), false);
    EXPECT_EQ(m.decode(), 0);
    EXPECT_STREQ(m.msgName(), "program");
    EXPECT_EQ(m.arg<unsigned short>(), 9);

    const std::string unknown = rec(92, "");
    m.assign(unknown.data(), static_cast<int>(unknown.size()), false);
    // An unknown id gives code 4, yet the message stays usable: its name is the three-digit id and
    // its argument count is -1.
    EXPECT_EQ(m.decode(), 4);
    EXPECT_STREQ(m.msgName(), "092");
    EXPECT_EQ(m.argCnt(), -1);

    // Sixteen payload bytes hold an integer, a float, an integer and a float, all big-endian: 5,
    // 1.0, -1 and 2.0.
    const std::string sens = rec(54, bytes({0, 0, 0, 5, 0x3F, 0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0, 0, 0}));
    m.assign(sens.data(), static_cast<int>(sens.size()), false);
    EXPECT_EQ(m.decode(), 0);
    EXPECT_EQ(m.argTypeSize(), 16);
    EXPECT_STREQ(m.argTypeName(), "sensitivity");
    std::ostringstream os;
    m.argStr(os, 0);
    EXPECT_EQ(os.str(), "signal: 5dose: 1signalC: -1doseC: 2");
    std::ostringstream bad;
    // There is one argument, so index 1 is out of range; this is written into the stream instead
    // of being thrown.
    m.argStr(bad, 1);
    EXPECT_EQ(bad.str(), "Invalid idx: 1");
}

TEST(BinMsg, SequenceOverRandomBuffersEnds)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        std::string buf(rng() % 80, '\0');
        for (auto& c : buf)
            c = static_cast<char>(rng() % 16 == 0 ? rng() : rng() % 60);
        vexil::utils::BinMsgSeqT<BinMsg> seq(buf.data(), static_cast<int>(buf.size()));
        // A buffer has at most 79 bytes, so a walk that moves forward at each step ends long
        // before 200; reaching 200 means it got stuck.
        int steps = 0;
        for (auto it = seq.begin(); it != seq.end() && steps < 200; ++it, ++steps) {
            ASSERT_GE(it.offset(), 0);
            ASSERT_LT(it.offset(), static_cast<int>(buf.size()));
            if (it->isValid()) {
                // A value past the buffer end is reported as the library's exception, nothing else.
                try {
                    it->toStr();
                } catch (const vexil::VhException&) {
                }
            }
        }
        EXPECT_LT(steps, 200);
    }
}

} // namespace
