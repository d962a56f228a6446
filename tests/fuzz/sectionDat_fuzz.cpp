// The scanner's calibration file "section.dat" as the SDK checks and loads it. A real file is tens of
// megabytes, so the input describes one: byte 0 picks a size class (bit 3: the input's last 60 bytes
// are a trailer at the file's end), bytes 1 and 2 a signed size offset from it, and the rest is the
// file's start (facet factors, levels, plane values); what lies between is zeros. The size check, the
// trailer reader and the gain planes' loader must cope, and every gain stays in 0.25 .. 4.
//
// Loading planes of the real 1628 x 1414 takes more than a second under the sanitizers, so the loader
// works on planes of 16 x 300 here (taller than the smoothing's 255 rows): it reads and skips by the
// plane size it was built with, and the size classes stay those of the real layout.
//
// The SDK allocates its pipeline images and gain planes at their largest sizes when it loads: the
// process holds about 140 MB under ASan before the first input. Single allocations keep the limit.
// fuzz-options: -rss_limit_mb=512
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzzFile.h"
#include "scanner-sdk/calibrationData.h"
#include "scanner-sdk/calibrationTransfer.h"
#include "scanner-sdk/image/artwork.h"
#include "scanner-sdk/image/scanImage.h"

namespace {

TArtwork& smallPlanes()
{
    static const std::unique_ptr<TArtwork> art = [] {
        const int32_t w = GEO_WIDTH, h = GEO_HEIGHT;
        GEO_WIDTH = 16;
        GEO_HEIGHT = 300;
        auto made = std::make_unique<TArtwork>();
        GEO_WIDTH = w;
        GEO_HEIGHT = h;
        return made;
    }();
    return *art;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const int64_t extraRows = 2 * 480 * int64_t(1628);
    const int64_t classes[] = {0, OLDCALFILESIZE, CURCALFILESIZE, CURCALFILESIZE + extraRows,
                               OLDCALFILESIZE + extraRows};
    const bool trailer = (data[0] & 8) && size >= 3 + 60;
    const int16_t offset = int16_t(data[1] | data[2] << 8);
    const uint8_t* head = data + 3;
    size_t headSize = size - 3 - (trailer ? 60 : 0);
    int64_t fileSize = classes[data[0] % 5] + offset;
    if (fileSize < int64_t(headSize))
        fileSize = int64_t(headSize);

    const std::string path = fuzz::writeFile("section.dat", head, headSize);
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0 || ::ftruncate(fd, fileSize) != 0 ||
        (trailer && ::pwrite(fd, data + size - 60, 60, fileSize) != 60))
        __builtin_trap();
    ::close(fd);

    checkCalibrationFileValid(path.c_str());
    CheckCalibrationData2("fuzz", path.c_str());
    CALIBRATION_TAG tag{};
    ReadCalTag(tag, path.c_str());

    TArtwork& art = smallPlanes();
    art.LoadCalibration(fuzz::folder().c_str());
    const size_t n = size_t(art.planeWidth) * size_t(art.planeHeight);
    for (int k = 0; k < 4; ++k) {
        const float* plane = art.GainPlane(k);
        for (size_t i = 0; i < n; ++i)
            if (!(plane[i] >= 0.25f && plane[i] <= 4.0f))
                __builtin_trap();
    }
    return 0;
}
