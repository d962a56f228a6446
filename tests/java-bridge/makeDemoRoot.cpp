// Lays out a data root for the bridge's end-to-end test: the folders, a main ini with the flat panel's
// preprocessing chain, and in Samples the flat-panel demo pair "db_image_quarn0.tif" / ".dat" as a
// processed capture leaves it (written by the session's own reprocess-pair writer).
//   makeDemoRoot <root>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/vexiliniClass.h"
#include "rwini/iniTyped.h"
#include "sensor/quarn/quarn.h"
#include "session/orvexquarn/orvexQuarnReprc.h"
#include "support/QuarnChainIni.h"
#include "xray/orvex/orvex.h"
#include "xray/orvex/sessionInfo.h"

namespace fs = std::filesystem;

namespace {

// The panel's frameSize and the scene both use this size and must agree. The 80 x 64 mm area set
// below has the same 5:4 shape.
constexpr int kW = 640;
constexpr int kH = 512;

bool writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: makeDemoRoot <root>\n");
        return 2;
    }
    const std::string R = argv[1];
    // The folders must come first, because opening a file for writing creates none. Folders that
    // already exist are accepted, so the root can be laid out again.
    for (const char* d : {"Config", "Samples", "Images", "Temp", "Logs", "Calib"})
        fs::create_directories(R + "/" + d);
    const std::string ini = R + "/Config/vexil.ini";
    if (!writeText(ini, "[LOGFILE]\nLogFilePath = " + R + "/Logs\n[PATHS]\nImagesDir = " + R +
                            "/Images/\nTempDir = " + R + "/Temp/\nSamplesDir = " + R + "/Samples/\nConfigFiles = " +
                            R + "/Config/\nCalibFiles = " + R + "/Calib/\n" + vexil::test::kQuarnChainIni))
        return 1;
    // The settings must be loaded before saveReprcFiles, which is given no folder; its files are
    // then looked for in the ImagesDir set above.
    vexil::VexilIni::load(ini.c_str());

    // The unit's metadata of a ceph capture and the panel's calibrated image.
    rwini::IniTyped<char> unit(rwini::CaseSensitive);
    unit.set("ORVEX", "dataver", 2);
    unit.set("ORVEX", "swver", std::string("3.2.1.0.7"));
    unit.set("ORVEX", "chassisType", 1);
    unit.set("ORVEX", "orvexType", 4);
    unit.set("ORVEX", "collimatorType", 2);
    vexil::xray::orvex::SessionInfo md;
    md.sensorType = 15;
    md.prog = 3;
    md.kV = 66;
    md.mA = 8;
    md.expTimeMs = 13500;
    md.cephOrientation = 50;
    md.cephAreaMm = imgt::Rect(0, 0, 80, 64);
    // Adds the session's values to the same object as the ORVEX keys, so readMetadata below sees
    // both.
    md.writeTo(unit);
    vexil::xray::orvex::Orvex orvex;
    rwini::IniTyped<char> panel(rwini::CaseSensitive);
    panel.set("QUARN", "dataver", 1);
    panel.set("QUARN", "serialno", std::string("QS1"));
    panel.set("QUARN", "swver", std::string("2.0.4"));
    panel.set("QUARN", "xqv", 0);
    panel.set("QUARN", "frameSize", imgt::Size{kW, kH});
    vexil::sensor::quarn::Quarn quarn;
    if (orvex.readMetadata(unit) != 1 || quarn.readMetadata(panel) != 1)
        return 1;
    // Slopes in x and y plus a small repeating pattern give a picture with visible structure. No
    // value exceeds 600 + 3195 + 1533 + 96 = 5424, well within 16 bits.
    imgt::ImageT2<unsigned short> scene(kW, kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            scene.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                static_cast<unsigned short>(600 + 5 * x + 3 * y + (x * y) % 97);
    // Set before the scene is handed over, so that the panel receives the pixel size along with
    // the pixels.
    scene.attrib().pixelUm = 139;
    quarn.setFrameCal(scene);
    if (vexil::session::orvexquarn::OrvexQuarnReprc::saveReprcFiles(orvex, quarn, "0101000000") != 1)
        return 1;
    // The writer chooses the file names, so the pair is found by extension. Images should hold
    // just one file of each kind, since a second would be moved onto the same target name.
    for (const auto& e : fs::directory_iterator(R + "/Images")) {
        const std::string ext = e.path().extension().string();
        if (ext == ".tif" || ext == ".dat")
            fs::rename(e.path(), R + "/Samples/db_image_quarn0" + ext);
    }
    // Success needs both halves of the pair in Samples; a missing one gives exit code 1.
    return fs::exists(R + "/Samples/db_image_quarn0.tif") && fs::exists(R + "/Samples/db_image_quarn0.dat") ? 0 : 1;
}
