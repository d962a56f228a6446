#include "imgt/io/io.h"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "core/LogFile.h"
#include "imgt/formatter.h"
#include "utils/fileUtils.h"

namespace imgt::io {

namespace {

// libtiff's messages go to the process log while one of our calls runs; the
// handlers found before are restored when the last concurrent call ends, so other
// users of libtiff in the process keep theirs.
std::mutex g_handlerMutex;
int g_handlerUsers = 0;
TIFFErrorHandler g_prevError = nullptr;
TIFFErrorHandler g_prevWarning = nullptr;

void logTiffMessage(vexil::LogSeverity sev, const char* module, const char* fmt, va_list ap)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
    vexil::LogFile::printMsg(sev, "libtiff", __FILE__, __LINE__, "%s: %s", module ? module : "", text);
}

void onTiffError(const char* module, const char* fmt, va_list ap)
{
    logTiffMessage(vexil::LS_ERR, module, fmt, ap);
}

void onTiffWarning(const char* module, const char* fmt, va_list ap)
{
    logTiffMessage(vexil::LS_WARN, module, fmt, ap);
}

class HandlerScope {
public:
    HandlerScope()
    {
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        if (g_handlerUsers++ == 0) {
            g_prevError = TIFFSetErrorHandler(onTiffError);
            g_prevWarning = TIFFSetWarningHandler(onTiffWarning);
        }
    }
    ~HandlerScope()
    {
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        if (--g_handlerUsers == 0) {
            TIFFSetErrorHandler(g_prevError);
            TIFFSetWarningHandler(g_prevWarning);
        }
    }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
};

template <typename T>
constexpr std::uint16_t sampleFormatOf()
{
    if constexpr (std::is_floating_point_v<T>)
        return SAMPLEFORMAT_IEEEFP;
    else if constexpr (std::is_signed_v<T>)
        return SAMPLEFORMAT_INT;
    else
        return SAMPLEFORMAT_UINT;
}

// 2^bits - 1 limited to the range of T, without overflow.
template <typename T>
T pixelMaxFor(unsigned bits)
{
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(std::ldexp(1.0L, static_cast<int>(bits)) - 1.0L);
    } else {
        if (bits >= static_cast<unsigned>(std::numeric_limits<T>::digits))
            return std::numeric_limits<T>::max();
        return static_cast<T>((std::uint64_t(1) << bits) - 1);
    }
}

// Marks the file being written as failed unless the write in progress completes.
class WriteGuard {
public:
    explicit WriteGuard(bool& failed) : failed_(failed) {}
    ~WriteGuard()
    {
        if (!done_)
            failed_ = true;
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    Err result(Err e)
    {
        done_ = e == Ok;
        return e;
    }

private:
    bool& failed_;
    bool done_ = false;
};

// Whether the file can deliver W x L samples of s bytes each (see the header): their bytes stored
// plainly, or within MAX_COMPRESSED_PIXELS and MAX_COMPRESSED_BYTES when compressed. Checked for
// the page and for one tile of a tiled page, whose buffers are allocated by these sizes.
Err checkDeclaredSize(TIFF* tif, std::size_t s, std::uint32_t W, std::uint32_t L)
{
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    const bool plain = compression == COMPRESSION_NONE;
    const std::uint64_t fileBytes = static_cast<std::uint64_t>(TIFFGetSizeProc(tif)(TIFFClientdata(tif)));
    auto fits = [&](std::uint64_t pixels) {
        return plain ? pixels <= fileBytes / s
                     : pixels <= MAX_COMPRESSED_PIXELS && pixels <= MAX_COMPRESSED_BYTES / s;
    };
    bool ok = fits(std::uint64_t(W) * L);
    std::uint32_t tw = 0;
    std::uint32_t tl = 0;
    if (ok && TIFFIsTiled(tif) && TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) &&
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl))
        ok = fits(std::uint64_t(tw) * tl);
    if (ok)
        return Ok;
    VLOG(LS_ERR, "TIFF page of %u x %u pixels (tiles %u x %u, compression %u) cannot come from a file of %llu "
                 "bytes.",
         W, L, tw, tl, static_cast<unsigned>(compression), static_cast<unsigned long long>(fileBytes));
    return ReadErrStrip;
}

// The directory's pixels, row after row, into count consecutive pixels; the strips must
// deliver every one.
template <typename T>
Err readStrips(TIFF* tif, T* data, std::size_t count)
{
    constexpr std::size_t s = sizeof(T);
    const tmsize_t stripSize = TIFFStripSize(tif);
    const std::uint32_t strips = TIFFNumberOfStrips(tif);
    if (stripSize <= 0)
        return ReadErrStrip;
    std::size_t o = 0;
    for (std::uint32_t i = 0; i < strips && o < count; ++i) {
        std::size_t m = static_cast<std::size_t>(stripSize);
        if (o + m / s > count)
            m = (count - o) * s;
        const tmsize_t got = TIFFReadEncodedStrip(tif, i, data + o, static_cast<tmsize_t>(m));
        if (got < 0)
            return ReadErrStrip;
        o += static_cast<std::size_t>(got) / s;
    }
    return o == count ? Ok : ReadErrStrip;
}

// The same from a tiled directory of W x L pixels, into rows stride pixels apart.
template <typename T>
Err readTiles(TIFF* tif, T* data, std::size_t stride, std::uint32_t W, std::uint32_t L)
{
    constexpr std::size_t s = sizeof(T);
    std::uint32_t tw = 0;
    std::uint32_t tl = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl) || tw == 0 ||
        tl == 0)
        return ReadErrStrip;
    const tmsize_t tileSize = TIFFTileSize(tif);
    if (tileSize <= 0 || static_cast<std::uint64_t>(tileSize) < std::uint64_t(tw) * tl * s)
        return ReadErrStrip;
    // Tiles at the right and bottom edges are padded to the full tile size in the file.
    std::vector<T> tile((static_cast<std::size_t>(tileSize) + s - 1) / s);
    for (std::uint64_t ty = 0; ty < L; ty += tl) {
        const std::size_t rows = static_cast<std::size_t>(std::min<std::uint64_t>(tl, L - ty));
        for (std::uint64_t tx = 0; tx < W; tx += tw) {
            const ttile_t idx =
                TIFFComputeTile(tif, static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty), 0, 0);
            if (TIFFReadEncodedTile(tif, idx, tile.data(), tileSize) < 0)
                return ReadErrStrip;
            const std::size_t cols = static_cast<std::size_t>(std::min<std::uint64_t>(tw, W - tx));
            for (std::size_t r = 0; r < rows; ++r)
                std::memcpy(data + (ty + r) * stride + tx, tile.data() + r * tw, cols * s);
        }
    }
    return Ok;
}

// The directory's W x L pixels into rows stride (>= W) pixels apart. Rows that lie back to back take
// the strips whole; rows with a gap between them are decoded one by one into place.
template <typename T>
Err readPixels(TIFF* tif, T* data, std::size_t stride, std::uint32_t W, std::uint32_t L)
{
    if (TIFFIsTiled(tif))
        return readTiles(tif, data, stride, W, L);
    if (stride == W)
        return readStrips(tif, data, static_cast<std::size_t>(W) * L);
    if (TIFFScanlineSize64(tif) != std::uint64_t(W) * sizeof(T))
        return InvBufWidth;
    for (std::uint32_t k = 0; k < L; ++k)
        if (TIFFReadScanline(tif, data + k * stride, k, 0) < 0)
            return ReadErrStrip;
    return Ok;
}

} // namespace

const char* toStr(Err err)
{
    switch (err) {
    case Ok: return "Ok";
    case FileOpen: return "FileOpen";
    case InvBitPerSample: return "InvBitPerSample";
    case InvSamplesPerPixel: return "InvSamplesPerPixel";
    case InvImageWidth: return "InvImageWidth";
    case InvImageLength: return "InvImageLength";
    case ReadErrStrip: return "ReadErrStrip";
    case ReadErrScanline: return "ReadErrScanline";
    case MismatchSampleFormat: return "MismatchSampleFormat";
    case InvSampleFormat: return "InvSampleFormat";
    case InvBufWidth: return "InvBufWidth";
    case InvWrite: return "InvWrite";
    case MismatchWriteSize: return "MismatchWriteSize";
    case EmptyImage: return "EmptyImage";
    case NoOpenFile: return "NoOpenFile";
    }
    return "?";
}

template <typename T>
Tiff<T>::Tiff() : handle_(new Handle(nullptr)), pageTotal_(0), pageIndex_(0), lastPage_(false), writeFailed_(false)
{
}

template <typename T>
Tiff<T>::~Tiff()
{
    close();
    delete handle_;
}

template <typename T>
void Tiff<T>::init()
{
    pageTotal_ = 0;
    pageIndex_ = 0;
    lastPage_ = false;
}

template <typename T>
Err Tiff<T>::open(const std::string& path, const char* mode, int pageTotal)
{
    close();
    init();
    pageTotal_ = pageTotal;
    pageIndex_ = 0;
    const char* m = mode ? mode : "r";
    std::string target = path;
    if (std::strchr(m, 'w')) {
        out_ = std::make_unique<vexil::utils::ReplacingFile>(path);
        writeFailed_ = false;
        if (out_->path().empty()) {
            out_.reset();
            return FileOpen;
        }
        target = out_->path();
    }
    HandlerScope scope;
    if (out_ || m[0] != 'r') {
        *handle_ = TIFFOpen(target.c_str(), m);
    } else {
        // Read only from a regular file, opened without blocking (see utils::openRegularFile).
        const int fd = vexil::utils::openRegularFd(target.c_str(), O_RDONLY);
        if (fd >= 0) {
            *handle_ = TIFFFdOpen(fd, target.c_str(), m);
            if (!*handle_)
                ::close(fd);
        }
    }
    if (!*handle_)
        out_.reset();
    return *handle_ ? Ok : FileOpen;
}

template <typename T>
Err Tiff<T>::close()
{
    Err e = Ok;
    if (*handle_) {
        HandlerScope scope;
        // The pending directory is written here; a failure must not pass for a complete file.
        const bool complete = out_ && !writeFailed_ && TIFFFlush(*handle_) == 1;
        TIFFClose(*handle_);
        *handle_ = nullptr;
        if (out_ && !(complete && out_->commit() == 0))
            e = InvWrite;
    }
    out_.reset();
    writeFailed_ = false;
    init();
    return e;
}

template <typename T>
int Tiff<T>::readDirectory()
{
    if (!isOpen())
        return NoOpenFile;
    HandlerScope scope;
    return TIFFReadDirectory(*handle_) == 1 ? 1 : 0;
}

template <typename T>
Err Tiff<T>::saveImg(const ImageT2<T>& image, const Rect& roi)
{
    if (!isOpen())
        return NoOpenFile;
    WriteGuard guard(writeFailed_);
    return guard.result(writeImage(image, roi));
}

template <typename T>
Err Tiff<T>::writeImage(const ImageT2<T>& image, const Rect& roi)
{
    if (image.isEmpty())
        return EmptyImage;
    const Rect r = getRoiToImage(image, roi);
    HandlerScope scope;
    TIFF* tif = *handle_;

    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, sampleFormatOf<T>());
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(r.w()));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(r.h()));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(8 * sizeof(T)));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1));
    TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<std::uint16_t>(ORIENTATION_TOPLEFT));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(COMPRESSION_NONE));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tif, TIFFTAG_FILLORDER, static_cast<std::uint16_t>(FILLORDER_MSB2LSB));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG));

    const double pixelMm = image.attrib().pixelUm / 1000;
    if (pixelMm > 0) {
        const double perCm = 1 / (pixelMm / 10);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, perCm);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, perCm);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, static_cast<std::uint16_t>(RESUNIT_CENTIMETER));
    }

    const std::size_t rowLength = image.dataRowLength();
    const T* first = image.origin() + static_cast<std::size_t>(r.y()) * rowLength + static_cast<std::size_t>(r.x());
    if (static_cast<std::size_t>(r.w()) == rowLength) {
        // Rows lie back to back: one strip, one write. libtiff only alters the buffer
        // for byte or bit order conversions, and we write the host's orders.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(r.h()));
        const tmsize_t bytes = static_cast<tmsize_t>(r.w()) * r.h() * static_cast<tmsize_t>(sizeof(T));
        const tmsize_t written = TIFFWriteEncodedStrip(tif, 0, const_cast<T*>(first), bytes);
        if (written < 0)
            return InvWrite;
        return written == bytes ? Ok : MismatchWriteSize;
    }
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(1));
    for (int k = 0; k < r.h(); ++k) {
        const T* row = first + static_cast<std::size_t>(k) * rowLength;
        if (TIFFWriteScanline(tif, const_cast<T*>(row), static_cast<std::uint32_t>(k), 0) < 0)
            return InvWrite;
    }
    return Ok;
}

template <typename T>
Err Tiff<T>::saveImgAndPrepareForNext(const ImageT2<T>& image, const Rect& roi)
{
    if (!isOpen())
        return NoOpenFile;
    WriteGuard guard(writeFailed_);
    const int page = pageIndex_++;
    // Refused pages set no tag, so no half-made directory is left pending for close.
    if (image.isEmpty())
        return guard.result(EmptyImage);
    getRoiToImage(image, roi);
    writePageNumberTags(page, pageTotal_);
    const Err e = writeImage(image, roi);
    if (e != Ok)
        return guard.result(e);
    HandlerScope scope;
    return guard.result(TIFFWriteDirectory(*handle_) == 1 ? Ok : InvWrite);
}

template <typename T>
Err Tiff<T>::loadImg(ImageT2<T>& image, const PointT<int>& position)
{
    if (!isOpen())
        return NoOpenFile;
    HandlerScope scope;
    TIFF* tif = *handle_;

    std::uint16_t bits = 0;
    if (!TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits) || bits != 8 * sizeof(T))
        return InvBitPerSample;
    std::uint16_t samples = 0;
    if (!TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples) || samples != 1)
        return InvSamplesPerPixel;
    float xres = 0;
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres)) {
        float yres = 0;
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
    } else {
        xres = 0;
    }
    std::uint16_t format = 0;
    const bool hasFormat = TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &format) != 0;
    if (hasFormat && format != sampleFormatOf<T>()) {
        if (format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT || format == SAMPLEFORMAT_IEEEFP)
            return MismatchSampleFormat;
        return InvSampleFormat;
    }
    std::uint32_t width = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width)) {
        VLOG(LS_WARN, "Image does not define its width");
        return InvImageWidth;
    }
    std::uint32_t length = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length))
        return InvImageLength;

    IMGT_CHECK(position.x >= 0 && position.y >= 0, std::invalid_argument,
               "Negative load position: " << position);
    // Dimensions the image cannot take are the file's fault.
    if (width == 0 || width > static_cast<std::uint32_t>(INT_MAX - position.x))
        return InvImageWidth;
    if (length == 0 || length > static_cast<std::uint32_t>(INT_MAX - position.y))
        return InvImageLength;

    const int x = position.x;
    const int y = position.y;
    const int W = static_cast<int>(width);
    const int L = static_cast<int>(length);
    const Rect R(x, y, W, L);
    const bool atOrigin = x == 0 && y == 0;
    const bool keep = !image.isEmpty() && image.box().contains(R);
    // Rows are written at the buffer's row length; a narrower view would take pixels of
    // its neighbours.
    IMGT_CHECK(!keep || static_cast<std::size_t>(image.w()) == image.dataRowLength(), std::invalid_argument,
               "Cannot load into a view narrower than its buffer: " << image.toStr());

    const Err declared = checkDeclaredSize(tif, sizeof(T), width, length);
    if (declared != Ok)
        return declared;

    // The file is decoded straight into the image that will hold it, which takes the caller's place only
    // when complete: a new image where the caller's holds nothing to keep, or its resized copy. Only the
    // caller's own pixels, when they already hold R, go through an image of their own first, so that a
    // failure leaves them as they were.
    ImageT2<T> target;
    PointT<int> at = position;
    if (keep) {
        target = ImageT2<T>(width, length);
        at = PointT<int>(0, 0);
    } else if (image.isEmpty() || (atOrigin && image.w() <= W && image.h() <= L)) {
        target = ImageT2<T>(static_cast<unsigned long>(x) + width, static_cast<unsigned long>(y) + length);
        if (y > 0)
            target.fill(T(0), Rect(0, 0, x + W, y));
        if (x > 0)
            target.fill(T(0), Rect(0, y, x, L));
    } else {
        target = image;
        target.resize(x + W, y + L, InitValue<T>(T(0), true));
    }
    const std::size_t stride = target.dataRowLength();
    const Err read = readPixels(tif, target.origin() + static_cast<std::size_t>(at.y) * stride +
                                         static_cast<std::size_t>(at.x),
                                stride, width, length);
    if (read != Ok)
        return read;

    std::uint16_t fillOrder = FILLORDER_MSB2LSB;
    if (!TIFFGetField(tif, TIFFTAG_FILLORDER, &fillOrder))
        fillOrder = FILLORDER_MSB2LSB;
    // libtiff already reverses the bits of every byte as it decodes, for every sample format:
    // reversing them once more would hand back the file's stored bytes instead of its values.
    if (fillOrder != FILLORDER_MSB2LSB && !(hasFormat && format == SAMPLEFORMAT_IEEEFP))
        VLOG(LS_NOTE, "Fixing the fillorder");

    if (keep)
        target.copyTo(image, position);
    else
        image = target;
    image.attrib().pixelMax = pixelMaxFor<T>(bits);
    image.attrib().pixelUm = xres > 0 ? 1000 * static_cast<double>(10.0f / xres) : 0.0;
    return Ok;
}

template <typename T>
Err Tiff<T>::loadImgAndPrepareForNext(ImageT2<T>& image, const PointT<int>& position)
{
    if (!isOpen())
        return NoOpenFile;
    const Err e = loadImg(image, position);
    if (e == Ok)
        lastPage_ = readDirectory() == 0;
    return e;
}

template <typename T>
int Tiff<T>::gotoEndOfFile()
{
    if (!isOpen())
        return NoOpenFile;
    HandlerScope scope;
    const std::uint16_t dirs = static_cast<std::uint16_t>(TIFFNumberOfDirectories(*handle_));
    pageTotal_ = dirs;
    pageIndex_ = dirs;
    while (TIFFReadDirectory(*handle_) == 1) {
    }
    lastPage_ = true;
    return 0;
}

template <typename T>
int Tiff<T>::writePageNumberTags(int page, int total)
{
    if (!isOpen())
        return NoOpenFile;
    HandlerScope scope;
    if (!TIFFSetField(*handle_, TIFFTAG_SUBFILETYPE, static_cast<std::uint32_t>(FILETYPE_PAGE)))
        return -1;
    if (!TIFFSetField(*handle_, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(page),
                      static_cast<std::uint16_t>(total)))
        return -2;
    return 0;
}

template <typename T>
int Tiff<T>::readPageNumberTags(int& page, int& total)
{
    if (!isOpen())
        return NoOpenFile;
    HandlerScope scope;
    std::uint32_t kind = 0;
    if (!TIFFGetField(*handle_, TIFFTAG_SUBFILETYPE, &kind))
        return -1;
    if (kind != FILETYPE_PAGE)
        return -2;
    std::uint16_t p = 0;
    std::uint16_t t = 0;
    if (!TIFFGetField(*handle_, TIFFTAG_PAGENUMBER, &p, &t))
        return -3;
    page = static_cast<std::int16_t>(p);
    total = static_cast<std::int16_t>(t);
    return 0;
}

template <typename T>
Err Tiff<T>::loadPageCount(const std::string& path, int& count)
{
    count = 0;
    Tiff<T> tiff;
    const Err e = tiff.open(path, "r", 0);
    if (e != Ok)
        return e;
    {
        // Follows the chain of directory offsets without reading each directory's tags.
        HandlerScope scope;
        count = static_cast<int>(TIFFNumberOfDirectories(*tiff));
    }
    tiff.close();
    return Ok;
}

Err loadPageCount(const std::string& path, int& count)
{
    return Tiff<unsigned int>::loadPageCount(path, count);
}

template <typename T>
void SwapBitOrder::operator()(T& v) const
{
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    for (unsigned char& b : bytes) {
        unsigned r = 0;
        for (int i = 0; i < 8; ++i)
            r |= ((b >> i) & 1u) << (7 - i);
        b = static_cast<unsigned char>(r);
    }
    std::memcpy(&v, bytes, sizeof(T));
}

#define IMGT_IO_INSTANTIATE(T)                                                                     \
    template class Tiff<T>;                                                                        \
    template void SwapBitOrder::operator()<T>(T&) const;
IMGT_FOR_EACH_PIXEL_TYPE(IMGT_IO_INSTANTIATE)
#undef IMGT_IO_INSTANTIATE

} // namespace imgt::io
