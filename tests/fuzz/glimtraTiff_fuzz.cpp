// The image library's TIFF reader and the older image container that loads through it, on arbitrary
// files: a read either hands over width x height pixels with the header filled in, or nothing.
#include <cstddef>
#include <cstdint>

#include "fuzzFile.h"
#include "legacy/imageprocess/Image.h"
#include "platform/glimtra/glimtra.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeFile("in.tif", data, size);

    BITMAPINFOHEADER hdr;
    IpInitBmInfoHdr(&hdr);
    unsigned short* pixels = nullptr;
    int count = -1;
    if (ReadTiff(path.c_str(), &pixels, &hdr, &count) == 0) {
        if (!pixels || hdr.biWidth < 1 || hdr.biHeight < 1 || count != hdr.biWidth * hdr.biHeight ||
            (hdr.biBitCount != 8 && hdr.biBitCount != 16))
            __builtin_trap();
        volatile unsigned short last = pixels[count - 1]; // every pixel is there
        (void)last;
        delete[] pixels;
    } else if (pixels) {
        __builtin_trap();
    }

    Image image;
    if (image.load(path.c_str(), 12)) {
        if (!image.data || image.width < 1 || image.height < 1)
            __builtin_trap();
    }
    return 0;
}
