// The scanner SDK's 16-bit TIFF files (calibration exposures and saved scans) on arbitrary bytes: the
// size query, the page reader, the scan image's loader and the image run's file loader. A load that
// fails leaves the image, its texts and numbers as they were.
//
// The SDK allocates its pipeline images and gain planes at their largest sizes when it loads: the
// process holds about 140 MB under ASan before the first input. Single allocations keep the limit.
// fuzz-options: -rss_limit_mb=512
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzzFile.h"
#include "scanner-sdk/image/artwork.h"
#include "scanner-sdk/image/scanImage.h"
#include "scanner-sdk/image/tiffImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeFile("scan.tif", data, size);

    int32_t w = 0, h = 0, resolution = 0, description = 0;
    TOOOTIFImage::GetDimension(path.c_str(), w, h, resolution, description);

    TOOOTIFImage tif(4, 3);
    tif.description = 77;
    if (tif.LoadFromFile(path.c_str())) {
        if (tif.GetWidth() < 1 || tif.GetHeight() < 1 || tif.pageCount < 1 || !tif.Pixels())
            __builtin_trap();
        volatile uint16_t last = tif.Pixels()[size_t(tif.GetWidth()) * size_t(tif.GetHeight()) - 1];
        (void)last;
        if (strnlen(tif.modelText, sizeof tif.modelText) == sizeof tif.modelText ||
            strnlen(tif.makeText, sizeof tif.makeText) == sizeof tif.makeText)
            __builtin_trap();
    } else if (tif.GetWidth() != 4 || tif.GetHeight() != 3 || tif.description != 77 ||
               std::strcmp(tif.modelText, nameModel) != 0) {
        __builtin_trap();
    }

    TScanImage scan(3, 2);
    if (!scan.LoadFromFile(path.c_str()) && (scan.fGetWidth() != 3 || scan.fGetHeight() != 2))
        __builtin_trap();
    Art.LoadRawImage(path.c_str());
    return 0;
}
