#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "legacy/vhdev/VhKestraZyrex3Pan.h"
#include "core/errcodes.h"
#include "session/demoSession.h"
#include "session/orvexFactory.h"
#include "session/sessionFactories.h"
#include "support/LogCapture.h"
#include "xray/orvex/orvexCom.h"

using namespace vexil;
using namespace vexil::session;
using vexil::test::writeFile;

namespace {

class UnitFactories : public vexil::test::EnvTempDirTest {
protected:
    void SetUp() override
    {
        EnvTempDirTest::SetUp();
        loadVexilIni("[PATHS]\nSamplesDir = " + samples() + "\n");
        std::filesystem::create_directories(samples());
    }
    std::string samples() const { return file("Samples") + "/"; }
};

TEST_F(UnitFactories, DemoImageMakesTheFactoryOfferItsDemoSession)
{
    OrvexPanFactory pan;
    OrvexCephFactory ceph;
    EXPECT_EQ(pan.devType(), 1);
    EXPECT_STREQ(pan.name(), "Varnholt Orvex Pan");
    EXPECT_EQ(ceph.devType(), 2);
    EXPECT_STREQ(ceph.name(), "Varnholt Orvex Ceph");
    EXPECT_EQ(pan.devMaxProg(), 1);

    // Any digit 0..9 serves; the image itself is read only when the session inquires it.
    writeFile(samples() + "db_image_pan3.tif", "x");
    writeFile(samples() + "db_image_ceph0.tif", "x");
    const struct {
        FactoryIF* f;
        const char* found;
        const char* session;
        int devType;
    } cases[] = {
        {&pan, "Zyrex-pan demo image found: ", "Orvex+ZyrexPan Demo Image", 1},
        {&ceph, "Zyrex ceph demo image found: ", "Orvex-ZyrexCeph Image", 2},
    };
    for (const auto& c : cases) {
        vexil::test::LogCapture cap(dir());
        c.f->inquireDevices(true);
        EXPECT_EQ(c.f->factoringState(), FS_DEMO) << c.session;
        EXPECT_TRUE(c.f->isConfigured());
        EXPECT_TRUE(cap.contains(c.found + samples() + (c.devType == 1 ? "db_image_pan3.tif." : "db_image_ceph0.tif.")))
            << c.session;
        short code = 77;
        std::unique_ptr<SessionIF> s(c.f->makeSession(code));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(code, VEXIL_OK);
        EXPECT_STREQ(s->name(), c.session);
        EXPECT_EQ(s->sessionId(), 15);
        auto* demo = dynamic_cast<DemoSession*>(s.get());
        ASSERT_NE(demo, nullptr);
        EXPECT_EQ(demo->devType(), c.devType);
        EXPECT_TRUE(cap.contains("Demo session selected."));
        EXPECT_EQ(c.f->factoringState(), FS_RESET);
        EXPECT_EQ(c.f->demoSession(), nullptr) << "handed out, no longer held";

        // Demos not allowed: not configured, and selection fails without touching the code.
        c.f->inquireDevices(false);
        EXPECT_EQ(c.f->factoringState(), FS_NOT_CONFIGURED);
        code = 77;
        EXPECT_EQ(c.f->makeSession(code), nullptr);
        EXPECT_EQ(code, 77);
        EXPECT_TRUE(cap.contains("Session factory not initialized, state: 1."));
    }
}

TEST_F(UnitFactories, WithoutDemoImageNothingIsOffered)
{
    writeFile(samples() + "db_image_hovland0.tif", "x"); // another kind's name does not count
    writeFile(samples() + "db_image_pan.tif", "x");      // nor one without its digit
    OrvexPanFactory pan;
    OrvexCephFactory ceph;
    for (FactoryIF* f : {static_cast<FactoryIF*>(&pan), static_cast<FactoryIF*>(&ceph)}) {
        f->inquireDevices(true);
        EXPECT_EQ(f->factoringState(), FS_NOT_CONFIGURED);
        EXPECT_FALSE(f->isConfigured());
    }
}

TEST_F(UnitFactories, TableHoldsTheUnitFactoriesInTheirSlots)
{
    writeFile(samples() + "db_image_pan0.tif", "x");
    SessionFactories table;
    table.init();
    EXPECT_NE(dynamic_cast<OrvexPanFactory*>(table.getFactory(1)), nullptr);
    EXPECT_NE(dynamic_cast<OrvexCephFactory*>(table.getFactory(2)), nullptr);
    EXPECT_NE(dynamic_cast<CVhKestraZyrex3PanFactory*>(table.getFactory(5)), nullptr);
    table.detectConfigAll(true);
    // One sample configures both panoramic demos; the current unit's comes first.
    EXPECT_EQ(table.getConfiguredFactoryCount(), 2);
    EXPECT_EQ(table.getConfiguredFactoryIdx(1), 1);
    EXPECT_EQ(table.getConfiguredFactoryIdx(2), 5);
}

TEST_F(UnitFactories, PatientNameIsKeptScrambled)
{
    using xray::orvex::OrvexCom;
    OrvexPanFactory f;
    EXPECT_EQ(f.getPatientName(), "");
    EXPECT_EQ(f.getPatientId(), "");
    f.setPatientName("Doe^John", "123");
    EXPECT_EQ(f.getPatientName(), OrvexCom::encryptStringToAsciiHex("Doe^John", 0));
    EXPECT_EQ(f.getPatientId(), OrvexCom::encryptStringToAsciiHex("123", 1));
    EXPECT_EQ(f.getPatientName().find_first_not_of("0123456789ABCDEF"), std::string::npos);

    // The test switch stands in only while nothing was set; a reset stores the scrambled empty text.
    loadVexilIni("[ENVIRONMENTAL]\nPatientNameTestEnabled = 1\n");
    OrvexCephFactory fresh;
    EXPECT_EQ(fresh.getPatientName(), OrvexCom::encryptStringToAsciiHex("Test Name", 0));
    EXPECT_EQ(fresh.getPatientId(), OrvexCom::encryptStringToAsciiHex("112233-AABBCC", 1));
    f.setPatientName("", "");
    EXPECT_EQ(f.getPatientName(), OrvexCom::encryptStringToAsciiHex("", 0));
}

} // namespace
