// The toolkit's TIFF reader on arbitrary files: the first byte picks the pixel type and the way of
// loading (fresh image, at an offset, into a kept image, every page), the rest is the file. A load
// either succeeds with an image that holds the file's page where asked, or leaves the image as it was.
#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <list>

#include "fuzzFile.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"

namespace {

template <typename T>
void loadOne(const std::string& path, unsigned mode)
{
    const imgt::PointT<int> at(static_cast<int>(mode & 3), static_cast<int>((mode >> 2) & 1));
    // A kept 8 x 8 image of a known value, or none.
    imgt::ImageT2<T> image;
    if (mode & 8)
        image.assign(8, 8, imgt::InitValue<T>(T(7), true));
    const int w0 = image.w(), h0 = image.h();

    imgt::io::Tiff<T> tiff;
    if (tiff.open(path, "r", 0) != imgt::io::Ok)
        return;
    uint32_t w = 0, h = 0;
    TIFFGetField(*tiff, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(*tiff, TIFFTAG_IMAGELENGTH, &h);
    const imgt::io::Err e = tiff.loadImg(image, at);
    if (e == imgt::io::Ok) {
        // A fresh image is the page; a kept one grows to hold it.
        const bool fresh = w0 == 0 && at.x == 0 && at.y == 0;
        if (fresh ? (image.w() != int64_t(w) || image.h() != int64_t(h))
                  : (image.w() < at.x + int64_t(w) || image.h() < at.y + int64_t(h)))
            __builtin_trap();
    } else {
        if (image.w() != w0 || image.h() != h0)
            __builtin_trap();
        for (const T& v : image)
            if (v != T(7))
                __builtin_trap();
    }
    int page = 0, total = 0;
    tiff.readPageNumberTags(page, total);
    while (tiff.readDirectory() == 1) {
    }
}

void loadAll(const std::string& path)
{
    int pages = 0;
    imgt::io::loadPageCount(path, pages);
    std::list<imgt::ImageT2<unsigned short>> images(1);
    imgt::io::loadImgs(images, images.begin(), path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string path = fuzz::writeFile("in.tif", data + 1, size - 1);
    const unsigned mode = data[0] >> 4;
    switch (data[0] & 15) {
    case 0: loadOne<unsigned char>(path, mode); break;
    case 1: loadOne<signed char>(path, mode); break;
    case 2: loadOne<short>(path, mode); break;
    case 3: loadOne<unsigned int>(path, mode); break;
    case 4: loadOne<int>(path, mode); break;
    case 5: loadOne<float>(path, mode); break;
    case 6: loadOne<double>(path, mode); break;
    case 7: loadOne<long long>(path, mode); break;
    case 8: loadOne<unsigned long long>(path, mode); break;
    case 9: loadAll(path); break;
    default: loadOne<unsigned short>(path, mode); break;
    }
    return 0;
}
