#pragma once
// Shared by the flat-panel session tests: a data root with images, samples and calibration folders,
// exposure metadata put into a unit link, and stored captures written the way a capture leaves them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "rwini/iniTyped.h"
#include "sensor/quarn/quarn.h"
#include "support/LogCapture.h"
#include "support/QuarnChainIni.h"
#include "xray/orvex/orvex.h"
#include "xray/orvex/sessionInfo.h"

namespace vexil::test {

using Image16 = imgt::ImageT2<unsigned short>;
using Image8 = imgt::ImageT2<unsigned char>;

// The metadata of a ceph capture: 65.5 kV, 8.4 mA, 13.5 s, orientation 50, a 42 x 35 mm area.
inline xray::orvex::SessionInfo cephInfo()
{
    xray::orvex::SessionInfo md;
    md.sensorType = 15;
    md.prog = 3;
    md.kV = 65.5;
    md.mA = 8.4;
    md.expTimeMs = 13500;
    md.cephOrientation = 50;
    md.dap = 4.25;
    md.swVer = "3.2.1.0.7";
    md.progMainName = L"Ceph";
    md.progSubName = L"Lateral";
    md.patientName = L"Doe \x00e9";
    md.cephAreaMm = imgt::Rect(0, 0, 42, 35);
    return md;
}

// The unit link's stored metadata becomes md.
inline void putMetadata(xray::orvex::Orvex& orvex, const xray::orvex::SessionInfo& md)
{
    rwini::IniTyped<char> doc(rwini::CaseSensitive);
    doc.set("ORVEX", "dataver", 2);
    doc.set("ORVEX", "swver", std::string("3.2.1.0.7"));
    doc.set("ORVEX", "dtypMessage", std::string("dtyp 1 2 3"));
    doc.set("ORVEX", "chassisType", 1);
    doc.set("ORVEX", "orvexType", 4);
    doc.set("ORVEX", "collimatorType", 2);
    md.writeTo(doc);
    ASSERT_EQ(orvex.readMetadata(doc), 1);
}

// The panel object's serial number, version, exposure-quality value and frame size.
inline void putPanel(sensor::quarn::Quarn& quarn, const std::string& serial, int w, int h, int xqv = 0)
{
    rwini::IniTyped<char> doc(rwini::CaseSensitive);
    doc.set("QUARN", "dataver", 1);
    doc.set("QUARN", "serialno", serial);
    doc.set("QUARN", "swver", std::string("2.0.4"));
    doc.set("QUARN", "xqv", xqv);
    doc.set("QUARN", "frameSize", imgt::Size{w, h});
    ASSERT_EQ(quarn.readMetadata(doc), 1);
}

// A smooth ceph-like scene of w x h 12-bit values with 139 um pixels.
inline Image16 cephScene(int w, int h)
{
    Image16 img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                static_cast<unsigned short>(600 + 9 * x + 4 * y + (x * y) % 97);
    img.attrib().pixelUm = 139;
    return img;
}

// Data root <tmp>/R with its images, samples and calibration folders and a main ini that holds the
// panel's preprocessing chain and more.
class QuarnSessionTest : public LoggedEnvTest {
protected:
    void SetUp() override
    {
        LoggedEnvTest::SetUp();
        for (const char* d : {"R/Images", "R/Samples", "R/Calib", "R/Temp"})
            std::filesystem::create_directories(file(d));
        setIni("");
    }
    // The panel's preprocessing chain (unless left out) and more.
    void setIni(const std::string& more, bool chain = true)
    {
        config("[PATHS]\nImagesDir = " + images() + "\nTempDir = " + file("R/Temp") + "/\nSamplesDir = " +
               file("R/Samples") + "/\nCalibFiles = " + file("R/Calib") + "/\n" + (chain ? kQuarnChainIni : "") +
               more);
    }
    std::string images() const { return file("R/Images") + "/"; }
    std::string calib() const { return file("R/Calib") + "/"; }
    // Every regular file below the data root, as paths relative to it.
    std::vector<std::string> filesIn(const std::string& rel) const
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(file(rel)))
            if (e.is_regular_file())
                out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

} // namespace vexil::test
