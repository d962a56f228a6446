// A host of the installed scanner SDK: its version, then a calibration file's trailer written and read
// back through the SDK.
//   sdkHost <folder> <expected version major.minor>
#include "scanner-sdk/CaskorDentalOSXSDK.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    if (CaskorDentalOSXSDKVersionNumber != std::atof(argv[2])) {
        std::fprintf(stderr, "SDK version %g, package version %s\n", CaskorDentalOSXSDKVersionNumber, argv[2]);
        return 3;
    }
    const std::string path = std::string(argv[1]) + "/section.dat";
    if (checkCalibrationFileValid(path.c_str()) != -1)
        return 4;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const unsigned char planes[100] = {0};
    if (!f || std::fwrite(planes, 1, sizeof planes, f) != sizeof planes || std::fclose(f) != 0)
        return 5;
    if (checkCalibrationFileValid(path.c_str()) >= 0)
        return 6; // far too small for any layout

    CALIBRATION_TAG tag{};
    std::memcpy(tag.magic, "QNTR", 4);
    for (int i = 0; i < 56; ++i)
        tag.contents[i] = static_cast<unsigned char>(i * 7 + 1);
    CALIBRATION_TAG back{};
    if (ReadCalTag(back, path.c_str()) != 0 || WriteCalTag(tag, path.c_str()) != 0 ||
        ReadCalTag(back, path.c_str()) != 1 || std::memcmp(&back, &tag, sizeof tag) != 0) {
        std::fprintf(stderr, "calibration trailer not written and read back\n");
        return 7;
    }
    std::printf("CaskorDentalOSXSDK %g wrote and read a calibration trailer\n", CaskorDentalOSXSDKVersionNumber);
    return 0;
}
