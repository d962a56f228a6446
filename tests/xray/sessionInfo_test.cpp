/*
 * Checks that a SessionInfo record survives being written to ini text and parsed again, and that
 * Orvex wraps such a record with its own unit keys in the ORVEX section. The plain tests drive
 * writeTo and readFrom directly; the fixture test goes through writeMetadata and readMetadata,
 * whose return codes and log lines it compares. Text passes through reload where formatting
 * matters, while the error cases edit the Ini in memory and read it straight back.
 */
#include "xray/orvex/orvex.h"
#include "xray/orvex/sessionInfo.h"

#include "rwini/iniTyped.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <sstream>

using vexil::xray::orvex::Orvex;
using vexil::xray::orvex::SessionInfo;

namespace {

using Ini = rwini::IniTyped<char>;

// The quotes and the backslash in the names make the round trip depend on escaping, and dap has
// seven significant digits so that rounding in the file shows.
SessionInfo sample()
{
    SessionInfo s;
    s.sensorType = 9;
    s.prog = 12;
    s.kV = 70.3;
    s.mA = 12.5;
    s.expTimeMs = 14100;
    s.cephOrientation = 33;
    s.jawSize = 1;
    s.jawGeom = 2;
    s.dap = 123.4567;
    s.mas = 8.25;
    s.magnification = 120;
    s.patientSize = 2;
    s.swVer = "3.4.0.12.d";
    s.progMainName = L"Pano \"std\"";
    s.progSubName = L"Sub\\name";
    s.patientName = L"Doe";
    s.officeName = L"Office";
    s.cephAreaMm = imgt::Rect(10, 20, 200, 150);
    return s;
}

Ini reload(const Ini& ini)
{
    std::stringstream ss;
    EXPECT_EQ(ini.save(ss), rwini::Ok);
    Ini back(rwini::CaseSensitive);
    EXPECT_EQ(back.load(ss), rwini::Ok);
    return back;
}

TEST(SessionInfo, WrittenAndReadBackThroughTheFile)
{
    for (const SessionInfo& in : {SessionInfo(), sample()}) {
        Ini ini(rwini::CaseSensitive);
        in.writeTo(ini);
        SessionInfo out;
        // Moved off its default of 50, so a read that skipped this key would fail the comparison
        // for the default record.
        out.cephOrientation = 0;
        out.readFrom(reload(ini), 1);
        SessionInfo expected = in;
        // The default dap of -1 comes back exactly; 123.4567 comes back as 123.457.
        if (in.dap > 0)
            expected.dap = 123.457; // six significant digits in the file
        EXPECT_EQ(out, expected);
    }
    const SessionInfo d;
    EXPECT_EQ(d.cephOrientation, 50);
    EXPECT_EQ(d.jawSize, -1);
    EXPECT_EQ(d.dap, -1.0);
}

TEST(SessionInfo, ReadStopsAtTheFirstMissingKey)
{
    Ini ini(rwini::CaseSensitive);
    sample().writeTo(ini);
    // Reading throws here but keeps what it had already stored: patientName is filled, while
    // officeName and the area keep their defaults.
    ini.remItem("ORVEX", "officeName");
    SessionInfo out;
    EXPECT_THROW(out.readFrom(ini, 2), std::runtime_error);
    EXPECT_EQ(out.patientName, L"Doe");
    EXPECT_EQ(out.officeName, L"");
    EXPECT_EQ(out.cephAreaMm, imgt::Rect());
}

class OrvexMetadata : public vexil::test::EnvTempDirTest {};

TEST_F(OrvexMetadata, UnitKeysThenRecordRoundTripAndErrors)
{
    vexil::test::LogCapture cap(dir());
    Orvex a;
    vexil::ModuleVer v;
    v.assign("3.4.0.12");
    a.setSwVersion(v);
    Ini ini(rwini::CaseSensitive);
    // A leftover key proves that writing clears old content from the section.
    ini.set("ORVEX", "stale", 1);
    EXPECT_EQ(a.writeMetadata(ini), 1);
    EXPECT_FALSE(ini.isItem("ORVEX", "stale"));
    EXPECT_EQ(ini.get<int>("ORVEX", "dataver"), 2);
    EXPECT_EQ(ini.get<std::string>("ORVEX", "swver"), "3.4.0.12.0");

    Orvex b;
    EXPECT_EQ(b.readMetadata(reload(ini)), 1);
    EXPECT_EQ(b.getSwVersion(), v);
    EXPECT_EQ(b.getMetadata(), SessionInfo());

    // A newer data version only logs a message, and a missing orvexType is tolerated too: the
    // result stays 1. Without chassisType, below, it becomes 16.
    ini.set("ORVEX", "dataver", 3);
    ini.remItem("ORVEX", "orvexType");
    EXPECT_EQ(b.readMetadata(ini), 1);
    EXPECT_TRUE(cap.contains("Newer data version found: 3. Expected 1-2."));

    ini.remItem("ORVEX", "chassisType");
    EXPECT_EQ(b.readMetadata(ini), 16);
    EXPECT_TRUE(cap.contains("Failed to read from metadata: "));
}

} // namespace
