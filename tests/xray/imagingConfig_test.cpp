/*
 * Checks how the unit's text reply becomes chassis, sensor and device numbers, and how those are
 * reduced to one imaging pair number. Parsing fills the fields and a normalised copy of the reply;
 * getImaginingPair() then works from the fields alone, so the tests can also set them by hand.
 * Unknown words turn into 0 and do not make parsing fail.
 */
#include "xray/orvex/imagingConfig.h"
#include "xray/orvex/imagingTokens.h"

#include "utils/textMsg.h"

#include <gtest/gtest.h>

using vexil::xray::orvex::ImagingConfig;

namespace {

ImagingConfig parsed(const std::string& reply)
{
    vexil::utils::TextMsg m("\r\n", "=");
    EXPECT_EQ(m.parse(reply), 0) << reply;
    ImagingConfig c;
    c.parseOrvexDtypReply(vexil::utils::TextMsgWrapper(&m));
    return c;
}

TEST(ImagingConfig, DefaultIsPairOneAndMinimalText)
{
    const ImagingConfig c;
    EXPECT_EQ(c.getImaginingPair(), 1);
    EXPECT_FALSE(c.isOnly3d());
    EXPECT_EQ(c.makeOrvexDtypReply(), "multiview=0 ");
}

TEST(ImagingConfig, ImagingPairTable)
{
    // A known device decides the pair by itself or with the sensor: 1/3/6 gives 1, although
    // chassis 1 with sensor 6 alone gives 7. Device 0 or an unknown one such as 8 falls back to
    // the chassis, so 1/8/5 gives 6.
    struct Case {
        int chassis, device, sensor, pair;
    } cases[] = {
        {-1, 1, 4, 2}, {-1, 1, 5, 3}, {-1, 2, 0, 4}, {-1, 3, 0, 1}, {-1, 4, 0, 1}, {-1, 5, 0, 5},
        {-1, 6, 5, 6}, {-1, 6, 6, 7}, {-1, 7, 0, 8}, {0, 0, 4, 2},  {0, 0, 1, 3},  {1, 0, 6, 7},
        {1, 3, 6, 1},  {2, 0, 0, 8},  {3, 0, 0, 1},  {-2, 0, 0, 1}, {1, 8, 5, 6},
    };
    for (const auto& k : cases) {
        ImagingConfig c;
        c.chassisKind = k.chassis;
        c.orvexKind = k.device;
        c.sensorKind = k.sensor;
        EXPECT_EQ(c.getImaginingPair(), k.pair) << k.chassis << "/" << k.device << "/" << k.sensor;
    }
}

TEST(ImagingConfig, ParsesDtypReplyAndNormalisesIt)
{
    const std::string gen2 = vexil::xray::orvex::tokens::CHASSIS[1];
    const ImagingConfig c = parsed(gen2 + " multiview=2 sensor=3d_v3 device=3DCor\r\nReady.\r\n");
    EXPECT_EQ(c.chassisKind, 1);
    EXPECT_EQ(c.sensorKind, 6);
    EXPECT_EQ(c.orvexKind, 6);
    EXPECT_TRUE(c.multiview);
    // The stored text is rebuilt: multiview=2 becomes 1 and the closing "Ready." line is gone.
    EXPECT_EQ(c.dtypReply, gen2 + " multiview=1 sensor=3d_v3 device=3DCor");
    EXPECT_EQ(c.getImaginingPair(), 7);

    const ImagingConfig u = parsed("nochassis multiview=0 device=bogus\r\n");
    EXPECT_EQ(u.chassisKind, 0);
    EXPECT_EQ(u.orvexKind, 0);
    EXPECT_EQ(u.sensorKind, 0);
    EXPECT_FALSE(u.multiview);
    EXPECT_EQ(u.getImaginingPair(), 3); // legacy rule, chassis 0
    EXPECT_FALSE(parsed("x sensor=3d_l\r\n").multiview);
}

TEST(ImagingConfig, EnumMapLookups)
{
    const auto& m = ImagingConfig::orvexMap();
    // Starts as true so that the successful lookup has to clear it.
    bool missing = true;
    EXPECT_EQ(m.convertKeyToValue("3DCor", 0, &missing), 6);
    EXPECT_FALSE(missing);
    EXPECT_EQ(m.convertKeyToValue("3dcor", 0, &missing), 0);
    EXPECT_TRUE(missing);
    EXPECT_EQ(m.convertValueToKey(8), "");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(ImagingConfig::parseChassisKind(vexil::xray::orvex::tokens::CHASSIS[i]), i);
    // Collimator numbers start at 1, one above the table position, while chassis numbers equal the
    // position.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ImagingConfig::parseCollimatorKind(vexil::xray::orvex::tokens::COLLIMATOR[i]), i + 1);
    EXPECT_EQ(ImagingConfig::parseChassisKind(""), 0);
}

} // namespace
