// The scanner SDK's ".raw" files (a 512-byte head of int32 width, height, ticks and resolution, then
// the samples) on arbitrary bytes: as a raw scan, as a float work image and through the image run's
// file loader. A load that fails leaves the image as it was.
//
// The SDK allocates its pipeline images and gain planes at their largest sizes when it loads: the
// process holds about 140 MB under ASan before the first input. Single allocations keep the limit.
// fuzz-options: -rss_limit_mb=512
#include <cstddef>
#include <cstdint>

#include "fuzzFile.h"
#include "scanner-sdk/image/artwork.h"
#include "scanner-sdk/image/scanImage.h"

namespace {

template <class Image>
void load(const std::string& path)
{
    Image image(3, 2);
    if (image.LoadFromFile(path.c_str())) {
        if (image.fGetWidth() < 0 || image.fGetHeight() < 0 ||
            int64_t(image.fGetWidth()) * image.fGetHeight() != image.fGetCount())
            __builtin_trap();
        if (image.fGetCount() > 0) {
            volatile int last = image.GetPixel(image.fGetWidth() - 1, image.fGetHeight() - 1);
            (void)last;
        }
    } else if (image.fGetWidth() != 3 || image.fGetHeight() != 2) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeFile("scan.raw", data, size);
    load<TScanImage>(path);
    load<TWorkImage>(path);
    Art.LoadRawImage(path.c_str());
    return 0;
}
