// The scanner application's 16-bit TIFF reader (images dropped on it for reprocessing, its own raw
// copies) on arbitrary files: a buffer of width x height samples, or null with a size of 0 by 0.
#include <cstddef>
#include <cstdint>

#include "fuzzFile.h"
#include "scanner-app/imageProcess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeFile("dropped.tif", data, size);
    int w = -1, h = -1;
    const std::unique_ptr<uint16_t[]> pixels = ribbex::ImageProcess::ReadTiffFile16(path, &w, &h);
    if (pixels) {
        if (w < 1 || h < 1)
            __builtin_trap();
        volatile uint16_t last = pixels[static_cast<size_t>(w) * static_cast<size_t>(h) - 1];
        (void)last;
    } else if (w != 0 || h != 0) {
        __builtin_trap();
    }
    return 0;
}
