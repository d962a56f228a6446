// Bitmap headers and the TIFF calls, over the toolkit's TIFF reader and writer (which keep libtiff's
// process-wide message handlers in one place and write through a temporary file).
#include "platform/glimtra/glimtra.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include "imgt/imageT2.h"
#include "imgt/io/io.h"

namespace {

// TIFF sizes the toolkit handles (32-bit dimensions).
constexpr long long kMaxSide = 0x7fffffffLL;

// WriteTiff relies on this to treat a depth that is not 8 as 16. A null header, a zero or negative
// width or height, and any other depth are refused, so the casts to unsigned in writeAs never see
// a negative size.
bool usableHeader(const BITMAPINFOHEADER* hdr)
{
    return hdr && hdr->biWidth > 0 && hdr->biHeight > 0 && hdr->biWidth <= kMaxSide && hdr->biHeight <= kMaxSide &&
           (hdr->biBitCount == 8 || hdr->biBitCount == 16);
}

// The result is an errno value, never 0. The saved errno counts only when opening the file failed;
// for other errors, or when errno stayed 0, the answer is EIO.
short fileError(imgt::io::Err e, int savedErrno)
{
    if (e == imgt::io::FileOpen && savedErrno != 0)
        return static_cast<short>(savedErrno);
    return EIO;
}

// Micrometres per pixel are a million over pixels per metre: 20000 per metre gives 50. Zero or
// less means unknown and gives 0, which also avoids the division by zero.
double pixelUmOf(long long pelsPerMeter)
{
    return pelsPerMeter > 0 ? 1.0e6 / static_cast<double>(pelsPerMeter) : 0.0;
}

// Inverse of pixelUmOf, with 0 again for unknown. Adding 0.5 before the cast rounds to nearest:
// 150 micrometres is 6666.67 per metre and becomes 6667.
long long pelsPerMeterOf(double pixelUm)
{
    return pixelUm > 0 ? static_cast<long long>(1.0e6 / pixelUm + 0.5) : 0;
}

// T must match biBitCount, because pixels is reinterpreted as T without a further check. Only the
// horizontal resolution goes into the file's attributes.
template <typename T>
short writeAs(const char* path, const BITMAPINFOHEADER& hdr, const void* pixels)
{
    imgt::ImageT2attrib<T> attrib(pixelUmOf(hdr.biXPelsPerMeter), std::numeric_limits<T>::max(),
                                  static_cast<std::size_t>(hdr.biWidth));
    // The toolkit image only reads the caller's pixels.
    const imgt::ImageT2<T> img(static_cast<T*>(const_cast<void*>(pixels)), static_cast<unsigned long>(hdr.biWidth),
                               static_cast<unsigned long>(hdr.biHeight), imgt::ByReference, attrib);
    // Cleared first so that fileError cannot report a value left over from an earlier, unrelated
    // call.
    errno = 0;
    const imgt::io::Err e = imgt::io::saveImg(img, path);
    return e == imgt::io::Ok ? 0 : fileError(e, errno);
}

// Loads the first page as T; Ok, or the toolkit's error (InvBitPerSample for another depth).
template <typename T>
imgt::io::Err loadAs(const char* path, imgt::ImageT2<T>& img, int& savedErrno)
{
    errno = 0;
    const imgt::io::Err e = imgt::io::loadImg(img, path);
    // Taken straight after the load, before other calls can change errno; the caller needs it
    // after this function has returned.
    savedErrno = errno;
    return e;
}

// Copies the image into a new[] array that the caller must delete[]. Values are kept, not scaled:
// an 8-bit 255 stays 255 and does not become 65535.
template <typename T>
unsigned short* widened(const imgt::ImageT2<T>& img)
{
    const std::size_t w = static_cast<std::size_t>(img.w());
    const std::size_t h = static_cast<std::size_t>(img.h());
    unsigned short* out = new unsigned short[w * h];
    for (std::size_t y = 0; y < h; ++y) {
        // Each source row is looked up afresh, while the output rows follow each other without
        // gaps: at width 100, row 3 starts at element 300.
        const T* src = &img.at(0, y);
        unsigned short* dst = out + y * w;
        for (std::size_t x = 0; x < w; ++x)
            dst[x] = src[x];
    }
    return out;
}

} // namespace

// Prepares an 8-bit header. Width and height stay 0, so WriteTiff refuses it until the caller
// fills them in, and 16-bit data also needs biBitCount changed.
extern "C" short IpInitBmInfoHdr(BITMAPINFOHEADER* hdr)
{
    if (!hdr)
        return EINVAL;
    std::memset(hdr, 0, sizeof *hdr);
    hdr->biSize = sizeof *hdr;
    hdr->biPlanes = 1;
    hdr->biBitCount = 8;
    hdr->biClrUsed = 256;
    return 0;
}

// Returns 0 or an errno value; the last argument is ignored. Exceptions are turned into codes here
// because a C caller could not handle them.
extern "C" short WriteTiff(const char* path, const BITMAPINFOHEADER* hdr, const void* pixels, int)
{
    if (!path || !pixels || !usableHeader(hdr))
        return EINVAL;
    try {
        return hdr->biBitCount == 8 ? writeAs<unsigned char>(path, *hdr, pixels)
                                    : writeAs<unsigned short>(path, *hdr, pixels);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const std::exception&) {
        return EIO;
    }
}

// Same as WriteTiff, but the pixels come before the header in the argument order.
extern "C" short IpMakeTiffFile(const char* path, const void* pixels, const BITMAPINFOHEADER* hdr)
{
    return WriteTiff(path, hdr, pixels, 0);
}

// Pixels always come back as 16-bit elements, and biBitCount tells whether the file held 8 or 16.
// On success the caller owns the array and must delete[] it. On a failure after the argument check
// *pixels is null, and hdr and count are left untouched.
extern "C" short ReadTiff(const char* path, unsigned short** pixels, BITMAPINFOHEADER* hdr, int* count)
{
    if (!path || !pixels || !hdr)
        return EINVAL;
    *pixels = nullptr;
    try {
        int savedErrno = 0;
        imgt::ImageT2<unsigned short> img16;
        // 16 bits is tried first; only a depth mismatch leads to a second load as 8 bits, so a
        // missing file is reported at once.
        imgt::io::Err e = loadAs(path, img16, savedErrno);
        unsigned short* out = nullptr;
        int bits = 16;
        double pixelUm = 0;
        long long w = 0;
        long long h = 0;
        if (e == imgt::io::Ok) {
            w = img16.w();
            h = img16.h();
            pixelUm = img16.attrib().pixelUm;
            out = widened(img16);
        } else if (e == imgt::io::InvBitPerSample) {
            imgt::ImageT2<unsigned char> img8;
            e = loadAs(path, img8, savedErrno);
            if (e != imgt::io::Ok)
                return fileError(e, savedErrno);
            w = img8.w();
            h = img8.h();
            pixelUm = img8.attrib().pixelUm;
            bits = 8;
            out = widened(img8);
        } else {
            return fileError(e, savedErrno);
        }
        // The pixel count must fit the int behind count: 46340 x 46340 passes, 46341 x 46341 is
        // refused. The array is already allocated here, so it has to be freed before returning.
        if (w * h > std::numeric_limits<int>::max()) {
            delete[] out;
            return EIO;
        }
        *pixels = out;
        // Only the size, depth and resolution are set; other header fields keep what the caller
        // had in them.
        hdr->biWidth = w;
        hdr->biHeight = h;
        hdr->biBitCount = static_cast<uint16_t>(bits);
        hdr->biXPelsPerMeter = pelsPerMeterOf(pixelUm);
        hdr->biYPelsPerMeter = hdr->biXPelsPerMeter;
        if (count)
            *count = static_cast<int>(w * h);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const std::exception&) {
        return EIO;
    }
}

// Returns a new[] array to be released with delete[], or null on failure with the reason in
// status, which may be null. For an 8-bit file the array holds bytes in spite of its type, so
// callers must look at biBitCount before indexing it.
extern "C" unsigned short* IpReadImage(int, const char* path, BITMAPINFOHEADER* hdr, short* status)
{
    unsigned short* wide = nullptr;
    int count = 0;
    short rc = ReadTiff(path, &wide, hdr, &count);
    // rc is tested first: with a null hdr ReadTiff has already failed, so hdr is not dereferenced.
    if (rc == 0 && hdr->biBitCount == 8) {
        // Back to one byte a pixel, at the start of a block of the promised type.
        const std::size_t n = static_cast<std::size_t>(count);
        // Rounded up so an odd count still fits: 5 pixels take 3 elements, which is 6 bytes. The
        // nothrow form matters because no handler surrounds this code and wide would leak.
        unsigned short* packed = new (std::nothrow) unsigned short[(n + 1) / 2];
        if (packed) {
            unsigned char* bytes = reinterpret_cast<unsigned char*>(packed);
            for (std::size_t i = 0; i < n; ++i)
                bytes[i] = static_cast<unsigned char>(wide[i]);
        } else {
            rc = ENOMEM;
        }
        // The wide copy goes in both cases; if the packing allocation failed, wide becomes null.
        delete[] wide;
        wide = packed;
    }
    if (status)
        *status = rc;
    return rc == 0 ? wide : nullptr;
}
