// The command-line host run as a process of its own, as a person runs it, on a data root of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "support/TempDir.h"
#include "support/simProcess.h"

namespace {

class VexilCapture : public vexil::test::TempDirTest {};

// Without --out the image goes to the images folder under a name that tells its kind by the device's type:
// an intraoral sample makes the Ethernet box's demo device, whose image is no panoramic one.
TEST_F(VexilCapture, NamesItsImageByTheDevicesType)
{
    const std::string R = file("R");
    for (const char* sub : {"/Config", "/Samples", "/Images"})
        std::filesystem::create_directories(R + sub);
    vexil::test::writeFile(R + "/Config/vexil.ini", "[LOGFILE]\nLogFilePath = " + R + "/Logs\n[PATHS]\nImagesDir = " +
                                                        R + "/Images\nTempDir = " + R + "/Temp\nSamplesDir = " + R +
                                                        "/Samples\nConfigFiles = " + R + "/Config\n");
    const imgt::ImageT2<unsigned short> sample(40, 30, imgt::InitValue<unsigned short>(500, true));
    ASSERT_EQ(imgt::io::saveImg(sample, R + "/Samples/db_image_intra0.tif"), imgt::io::Ok);

    SimProcess tool{};
    const char* args[] = {VEXIL_CAPTURE_TOOL, "--root", R.c_str(), "--timeout", "30", nullptr};
    ASSERT_TRUE(simStart(&tool, args));
    std::string written;
    char line[1024];
    const char* const prefix = "image written: ";
    const double end = simNow() + 60;
    while (written.empty() && simReadLine(&tool, line, sizeof line, end - simNow()))
        if (std::strncmp(line, prefix, std::strlen(prefix)) == 0)
            written = line + std::strlen(prefix);
    EXPECT_EQ(simEnd(&tool, 10), 0);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.rfind(R + "/Images/vexil-capture_", 0), 0u) << written;
    EXPECT_EQ(written.substr(written.size() - std::strlen("_INTRA.tif")), "_INTRA.tif") << written;
    EXPECT_TRUE(std::filesystem::is_regular_file(written)) << written;
}

} // namespace
