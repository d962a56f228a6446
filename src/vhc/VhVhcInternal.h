#pragma once
// Inside the control-box device's sources only: the debug dumps of the intraoral chain, the test
// images that may stand in for a captured frame, and the sensor-version tests that never throw.
#include <ctime>
#include <string>

#include "platform/glimtra/glimtra.h"

namespace imgt {
template <typename T>
class ImageT2;
}

namespace vexil::sensor::dallow {
class CameraVersion;
}

namespace vexil::vhc::detail {

// "<images directory>/<MMDDhhmmss>_DALLOW<tail>.<ext>".
std::string dumpPath(const std::string& tail, const std::string& ext);
// With [PREPRC] DebugLevel above 0: the image as a 16-bit TIFF at dumpPath(tag, "tif"); a failed
// write is ignored.
void saveImageIfEnabled(const char* tag, const imgt::ImageT2<unsigned short>& image);
void saveImageIfEnabled(const char* tag, SIZE size, unsigned short* pixels);

// The TIFF named by [DALLOW] CalibratedImagePath into image (emptied when it does not load; left
// empty without a path).
void tryLoadCalibratedImage(imgt::ImageT2<unsigned short>& image);
// The same for a given path; nothing for an empty one.
void tryLoadImage(imgt::ImageT2<unsigned short>& image, const std::string& path);

// False for a version text too short to tell.
bool isHd(const sensor::dallow::CameraVersion& version);
bool isHdNotS0(const sensor::dallow::CameraVersion& version);

// darkFileIs2Old at a given time (tests).
bool darkFileIs2Old(const char* path, bool hdS12, std::time_t now);

} // namespace vexil::vhc::detail
