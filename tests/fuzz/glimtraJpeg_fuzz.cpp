// The image library's 8-bit JPEG reader and the older image container that loads through it, on
// arbitrary files: the header read gives the size the pixel read then fills, and a pixel read
// refuses a buffer sized for another image.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzzFile.h"
#include "legacy/imageprocess/Image.h"
#include "platform/glimtra/glimtra.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = fuzz::writeFile("in.jpg", data, size);

    BITMAPINFOHEADER hdr;
    IpInitBmInfoHdr(&hdr);
    if (JpegRead8(path.c_str(), &hdr, 1, nullptr) == 0) {
        if (hdr.biWidth < 1 || hdr.biHeight < 1 || hdr.biBitCount != 8)
            __builtin_trap();
        // A buffer one row short is refused untouched; the header's own size is filled.
        BITMAPINFOHEADER shorter = hdr;
        shorter.biHeight -= 1;
        unsigned char probe = 0x5a;
        if (JpegRead8(path.c_str(), &shorter, 0, &probe) == 0 || probe != 0x5a)
            __builtin_trap();
    }

    Image header;
    header.loadJpeg8(path.c_str(), true);
    Image image;
    if (image.loadJpeg8(path.c_str(), false)) {
        if (!image.data || image.width != header.width || image.height != header.height)
            __builtin_trap();
    }
    return 0;
}
