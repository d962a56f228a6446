/*
 * Holds the pixel buffers the scan stages share and moves them to and from TIFF and ".raw" files.
 * A TGrayImage keeps its pixels in a TRemap: SetSize replaces the array, while Resize only changes
 * the dimensions within its capacity. Loads decode into a separate buffer and hand it over with
 * Take as the last step that can matter, so a failed load leaves the old pixels. Saves take the
 * pixel pitch from gResolution, not from the image. The plate-size lookup depends on gSizeIP, and
 * MigrationImage splits long source lines into raw rows.
 */
#include "scanner-sdk/image/scanImage.h"

#include "scanner-sdk/tempFile.h"
#include "scanner-sdk/image/tiffImage.h"
#include "scanner-sdk/scannerPacket.h"
#include "scanner-sdk/sdkResources.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

int32_t GEO_WIDTH = 1628;
int32_t GEO_HEIGHT = 1414;
int32_t RAW_HEIGHT = 1420;
int32_t FIN_WIDTH = 1542;
int32_t FIN_HEIGHT = 1370;
int32_t FOCAL_LENGTH = 2228;
int32_t PSD_WIDTH = 2214;
int32_t RAW_SAMPLEWIDTH = 3072;

const int32_t resolutions[2] = {35, 64};
int32_t gResolution = 0;
int32_t gSizeIP = 4;
// Both rows list the same plates, the second at the 64 um pitch, within a pixel of the first
// scaled by 35 / 64: 885 x 35 / 64 gives 484.
const TIPSize gSizeIPs[2][6] = {
    {{885, 628}, {1143, 685}, {1171, 886}, {1542, 771}, {1542, 1370}, {1628, 2172}},
    {{484, 343}, {625, 375}, {640, 484}, {843, 421}, {843, 750}, {890, 1188}},
};

const TIPSize* CurrentIPSize(int mode)
{
    if (mode < 0 || mode > 1 || gSizeIP < 0 || gSizeIP > 5)
        return nullptr;
    return &gSizeIPs[mode][gSizeIP];
}

namespace {

// One owner for the global images, in this order, for the life of the library.
struct GlobalImages {
    // The sizes given here become the capacities that later Resize calls must stay within. They
    // are compile-time constants, so they are valid even while globals are still being
    // constructed.
    TScanImage raw{RAW_WIDTH, RAW_MAX_HEIGHT};
    TWorkImage geo{GEO_MAX_WIDTH, RAW_MAX_HEIGHT};
    TWorkImage mon{0, 0};
    TLastImage fin{FIN_MAX_WIDTH, FIN_MAX_HEIGHT};
};
GlobalImages globalImages;

} // namespace

TScanImage* const gRawImage = &globalImages.raw;
TWorkImage* const gGeoImage = &globalImages.geo;
TWorkImage* const gMonImage = &globalImages.mon;
TLastImage* const gFinImage = &globalImages.fin;

int32_t RawLineTicks(const uint16_t* row)
{
    // The word index is doubled to give a byte offset, here 4.
    return GetAt<int32_t>(row, 2 * RAW_WORD_TICKS);
}

void CopyText(char* out, size_t size, const char* text)
{
    if (!out || size == 0)
        return;
    // strnlen stops at size - 1, so a long text is cut and the terminator still fits: with size
    // 64, a text of 100 characters leaves 63 and a NUL at out[63].
    const size_t n = text ? strnlen(text, size - 1) : 0;
    if (n)
        std::memcpy(out, text, n);
    out[n] = '\0';
}

// TRemap

template <class T> bool TRemap<T>::Size(int32_t w, int32_t h, int32_t res)
{
    // The product is formed in 64 bits because 65536 x 65536 would wrap to 0 in 32 and pass. The
    // same test makes the plain int32 multiplication below it valid.
    if (w < 0 || h < 0 || int64_t(w) * h > std::numeric_limits<int32_t>::max())
        return false;
    const int32_t n = w * h;
    // The new array is obtained before the old one is released, so a failed allocation returns
    // with every field intact. A zero count is valid and leaves data null.
    std::unique_ptr<T[]> fresh(n ? new (std::nothrow) T[size_t(n)] : nullptr);
    if (n && !fresh)
        return false;
    data = std::move(fresh);
    width = w;
    height = h;
    count = capacity = n;
    resolution = res;
    return true;
}

template <class T> bool TRemap<T>::Reshape(int32_t w, int32_t h)
{
    if (w < 0 || h < 0 || int64_t(w) * h > std::numeric_limits<int32_t>::max())
        return false;
    // Compares with count, not capacity. Going from 100 x 200 to 200 x 100 keeps the array, its
    // linear pixel order and its resolution; a changed count goes through Size, which loses the
    // contents.
    if (int64_t(w) * h != count)
        return Size(w, h, 1);
    width = w;
    height = h;
    return true;
}

template <class T> void TRemap<T>::Take(TRemap& other)
{
    data = std::move(other.data);
    capacity = std::exchange(other.capacity, 0);
    count = std::exchange(other.count, 0);
    width = std::exchange(other.width, 0);
    height = std::exchange(other.height, 0);
    resolution = other.resolution;
}

// The header declares these two instantiations extern, so the member bodies are generated here;
// another element type needs its own line.
template class TRemap<uint16_t>;
template class TRemap<float>;

namespace {

enum class FileKind { None, Tiff, Raw };

FileKind fileKind(const char* path)
{
    const size_t n = path ? std::strlen(path) : 0;
    // The dot must stand exactly four characters from the end, which is why ".tiff" is rejected.
    if (n < 4 || path[n - 4] != '.')
        return FileKind::None;
    char ext[4] = {};
    // The cast matters: tolower is undefined for negative values other than EOF, which a plain
    // char can hold.
    for (int i = 0; i < 3; ++i)
        ext[i] = char(std::tolower(static_cast<unsigned char>(path[n - 3 + i])));
    if (std::strcmp(ext, "tif") == 0)
        return FileKind::Tiff;
    if (std::strcmp(ext, "raw") == 0)
        return FileKind::Raw;
    return FileKind::None;
}

int32_t currentResolution()
{
    return resolutions[gResolution == 1 ? 1 : 0];
}

constexpr int RAW_HEAD = 512;

} // namespace

// TGrayImage

template <class T> TGrayImage<T>::TGrayImage(int32_t width, int32_t height)
{
    // A refused size leaves a 0 x 0 image with null data, as a constructor returns no result.
    SetSize(width, height);
}

template <class T> int TGrayImage<T>::GetPixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= remap.width || y >= remap.height)
        return 0;
    const T v = remap.data[size_t(y) * size_t(remap.width) + size_t(x)];
    if constexpr (std::is_floating_point_v<T>) {
        // Written as a negated comparison so that NaN, which fails every ordering test, also
        // returns 0. Converting such values to int would be undefined.
        if (!(std::fabs(v) < 2147483520.0f)) // NaN or outside int
            return 0;
    }
    return int(v);
}

template <class T> bool TGrayImage<T>::SetSize(int32_t width, int32_t height)
{
    if (!remap.Size(width, height, 1)) {
        dbgLog("ERR: image size %d x %d refused", width, height);
        return false;
    }
    std::fill_n(remap.data.get(), remap.count, T(0));
    return true;
}

template <class T> bool TGrayImage<T>::Resize(int32_t width, int32_t height)
{
    // Checked against capacity, so an image that shrank can grow again: 3328 x 2216 cut to 1420
    // rows can return to 2216. Pixels are neither cleared nor moved, so a new width regroups the
    // old ones into different rows.
    if (width < 0 || height < 0 || int64_t(width) * height > remap.capacity) {
        dbgLog("ERR: Resize %d x %d exceeds the allocation of %d pixels", width, height, remap.capacity);
        return false;
    }
    remap.width = width;
    remap.height = height;
    remap.count = width * height;
    remap.resolution = 1;
    return true;
}

template <class T> void TGrayImage<T>::Clamp(double low, double high)
{
    // The limits are brought toward T's range before the cast, so a low of -5 becomes 0 for 16-bit
    // pixels. Fractional limits are truncated there too, and NaN pixels in a float image pass
    // through unchanged.
    const T lo = T(std::max<double>(low, double(std::numeric_limits<T>::lowest())));
    const T hi = T(std::min<double>(high, double(std::numeric_limits<T>::max())));
    T* p = remap.data.get();
    for (int32_t i = 0; i < remap.count; ++i)
        p[i] = p[i] < lo ? lo : (p[i] > hi ? hi : p[i]);
}

template <class T> void TGrayImage<T>::SetModelText(const char* text)
{
    CopyText(modelText, sizeof modelText, text);
}

template <class T> void TGrayImage<T>::SetMakeText(const char* text)
{
    CopyText(makeText, sizeof makeText, text);
}

template <class T> bool TGrayImage<T>::LoadFromFile(const char* path)
{
    switch (fileKind(path)) {
    case FileKind::Tiff:
        return LoadTiff(path);
    case FileKind::Raw:
        return LoadRaw(path);
    default:
        return false;
    }
}

template <class T> bool TGrayImage<T>::SaveToFile(const char* path)
{
    switch (fileKind(path)) {
    case FileKind::Tiff:
        return SaveTiff(path);
    case FileKind::Raw:
        return SaveRaw(path);
    default:
        return false;
    }
}

template <class T> bool TGrayImage<T>::SaveTiff(const char* path) const
{
    TOOOTIFImage tif;
    tif.image.resolution = currentResolution();
    if (CarriesTicks())
        tif.description = RawTicks();
    tif.SetModelText(modelText);
    tif.SetMakeText(makeText);
    const T* in = remap.data.get();
    if constexpr (std::is_same_v<T, uint16_t>) {
        return tif.SavePixels(path, in, remap.width, remap.height);
    } else {
        // Float images are stored as 16-bit words, so fractions, negatives and values above 65535
        // do not survive saving and reloading.
        std::vector<uint16_t> words(size_t(remap.count));
        for (int32_t i = 0; i < remap.count; ++i)
            words[size_t(i)] = FloatToWord(in[i]);
        return tif.SavePixels(path, words.data(), remap.width, remap.height);
    }
}

template <class T> bool TGrayImage<T>::LoadTiff(const char* path)
{
    TOOOTIFImage tif;
    if (!tif.LoadFromFile(path))
        return false;
    // The pixels are those of the last page, so its size is the one taken; the resolution and
    // the ticks are the first page's.
    if constexpr (std::is_same_v<T, uint16_t>) {
        tif.image.resolution = tif.firstResolution;
        remap.Take(tif.image);
    } else {
        TRemap<T> fresh;
        if (!fresh.Size(tif.GetWidth(), tif.GetHeight(), tif.firstResolution))
            return false;
        const uint16_t* in = tif.Pixels();
        std::copy(in, in + fresh.count, fresh.data.get());
        remap.Take(fresh);
    }
    if (CarriesTicks())
        SetTicks(tif.description);
    SetModelText(tif.modelText);
    SetMakeText(tif.makeText);
    return true;
}

template <class T> bool TGrayImage<T>::SaveRaw(const char* path) const
{
    TTempFile file(path);
    FILE* f = std::fopen(file.path(), "wb");
    if (!f)
        return false;
    unsigned char head[RAW_HEAD] = {};
    SetInt32(head, 0, remap.width);
    SetInt32(head, 1, remap.height);
    SetInt32(head, 2, RawTicks());
    SetInt32(head, 3, currentResolution());
    const size_t bytes = sizeof(T) * size_t(remap.count);
    static const unsigned char zeros[RAW_HEAD] = {};
    // Fills the pixel data up to a multiple of 512 bytes: 200 bytes need 312 more. The outer
    // remainder turns a full 512 into 0 when the data already fits.
    const size_t pad = (RAW_HEAD - bytes % RAW_HEAD) % RAW_HEAD;
    bool ok = std::fwrite(head, 1, sizeof head, f) == sizeof head;
    if (bytes)
        ok = ok && std::fwrite(remap.data.get(), 1, bytes, f) == bytes;
    if (pad)
        ok = ok && std::fwrite(zeros, 1, pad, f) == pad;
    // fclose stands first so that it runs even after a failed write. Its result counts because
    // buffered data may only reach the disk there, and commit must not be reached unless
    // everything succeeded.
    ok = std::fclose(f) == 0 && ok;
    return ok && file.commit();
}

template <class T> bool TGrayImage<T>::LoadRaw(const char* path)
{
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return false;
    struct Closer {
        FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};
    unsigned char head[16];
    if (std::fread(head, 1, sizeof head, f) != sizeof head)
        return false;
    // The third field (sample ticks) is not restored.
    const int32_t width = GetInt32(head, 0);
    const int32_t height = GetInt32(head, 1);
    const int32_t resolution = GetInt32(head, 3);
    struct stat st { };
    // The dimensions are checked for sign and overflow before they enter the size sum, and against
    // the real file length before anything is allocated. The head does not record the element
    // size, so the file must have been written from the same pixel type.
    if (width < 0 || height < 0 || int64_t(width) * height > std::numeric_limits<int32_t>::max() ||
        ::fstat(::fileno(f), &st) != 0 ||
        int64_t(st.st_size) < RAW_HEAD + int64_t(width) * height * int64_t(sizeof(T))) {
        dbgLog("ERR: raw file %s: %d x %d pixels do not fit the file", path, width, height);
        return false;
    }
    TRemap<T> fresh;
    if (!fresh.Size(width, height, resolution))
        return false;
    const size_t n = size_t(fresh.count);
    if (std::fseek(f, RAW_HEAD, SEEK_SET) != 0 || (n && std::fread(fresh.data.get(), sizeof(T), n, f) != n))
        return false;
    // Capacity is now the loaded pixel count, which bounds any later Resize of this image.
    remap.Take(fresh);
    return true;
}

template class TGrayImage<uint16_t>;
template class TGrayImage<float>;

void MigrationImage(uint16_t* destination, const uint16_t* source, int lines)
{
    if (!destination || !source)
        return;
    constexpr int SOURCE_WORDS = 7000;
    for (int s = 0; s < lines; ++s) {
        const uint16_t* in = source + size_t(s) * SOURCE_WORDS;
        uint16_t* a = destination + size_t(2 * s) * RAW_WIDTH;
        uint16_t* b = a + RAW_WIDTH;
        a[0] = in[6990];
        a[1] = 0xFFFF;
        // One source line carries one counter for two rows, so the second row gets the next
        // number, modulo 65536.
        b[0] = uint16_t(a[0] + 1);
        b[1] = 0xFFFF;
        // These four words land in words 2..5, so the first two supply the tick count that
        // RawLineTicks reads.
        std::memcpy(a + 2, in + 6992, 4 * sizeof(uint16_t));
        std::memcpy(b + 2, in + 6996, 4 * sizeof(uint16_t));
        std::memcpy(a + 10, in, 3312 * sizeof(uint16_t));
        std::memcpy(b + 10, in + 3496, 3312 * sizeof(uint16_t));
    }
}
