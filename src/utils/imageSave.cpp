#include "utils/imageSave.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/LogFile.h"
#include "core/errcodes.h"
#include "core/logBase.h"
#include "imgt/filter/filter.h"
#include "imgt/filter/threshold.h"
#include "imgt/finders.h"
#include "imgt/histogram.h"
#include "imgt/io/io.h"
#include "imgt/lut.h"
#include "imgt/pointt.h"
#include "imgt/rect.h"
#include "utils/fileUtils.h"
#include "utils/strings.h"
#include "utils/utils.h"

namespace vexil::utils {

namespace {

constexpr unsigned short kMax12bit = 4095;

template <typename T>
BITMAPINFOHEADER makeHeader(const imgt::ImageT2<T>& img, int bitCount)
{
    BITMAPINFOHEADER hdr;
    initBitmapInfoHdr(hdr);
    hdr.biWidth = img.w();
    hdr.biHeight = img.h();
    hdr.biBitCount = static_cast<uint16_t>(bitCount);
    hdr.biXPelsPerMeter = pixelsPerMeter(img.attrib().pixelUm);
    hdr.biYPelsPerMeter = hdr.biXPelsPerMeter;
    return hdr;
}

// The raw and JPEG writers take width x height values from the first pixel: a view
// narrower than its buffer rows is copied into rows of its own width first.
template <typename T>
imgt::ImageT2<T> compacted(const imgt::ImageT2<T>& img)
{
    if (img.h() > 1 && img.dataRowLength() != static_cast<std::size_t>(img.w()))
        return img.cloneView();
    return img;
}

int lastErrno()
{
    return errno != 0 ? errno : EIO;
}

template <typename T>
int writeRaw(const char* path, const imgt::ImageT2<T>& img)
{
    errno = 0;
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return lastErrno();
    const std::size_t n = static_cast<std::size_t>(img.w()) * static_cast<std::size_t>(img.h());
    int err = 0;
    if (n != 0 && std::fwrite(img.origin(), sizeof(T), n, f) != n)
        err = lastErrno();
    // A failed flush loses the tail of the file as surely as a short write.
    if (std::fclose(f) != 0 && err == 0)
        err = lastErrno();
    return err;
}

// The whole file goes through a temporary beside path and is put in place only when write(temporary)
// gave 0: a failure leaves no fragment and an old file of the name as it was. 0 or the error number.
template <typename Write>
int writeWhole(const char* path, Write write)
{
    ReplacingFile out(path);
    if (out.path().empty())
        return out.error();
    const int err = write(out.path().c_str());
    return err != 0 ? err : out.commit();
}

// dst becomes a compact w x h image of min(max + min - v, ceiling) over src's view, max and min
// being the view's own: filter::invert followed by the clip to ceiling in one pass, without
// filling the new pixels first. Every max + min - v lies within [min, max], so 16-bit
// arithmetic that wraps is exact; the plain row loops vectorise.
void invertInto(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned short>& dst,
                unsigned short ceiling)
{
    const imgt::MinMax<unsigned short> mm = imgt::findMinMax(src);
    const auto sum = static_cast<unsigned short>(mm.min + mm.max);
    const std::size_t w = static_cast<std::size_t>(src.w());
    const std::size_t h = static_cast<std::size_t>(src.h());
    dst = imgt::ImageT2<unsigned short>(w, h);
    const std::size_t srl = src.dataRowLength();
    const unsigned short* s = src.origin();
    unsigned short* d = dst.origin();
    for (std::size_t y = 0; y < h; ++y, s += srl, d += w)
        for (std::size_t x = 0; x < w; ++x) {
            const auto v = static_cast<unsigned short>(sum - s[x]);
            d[x] = v < ceiling ? v : ceiling;
        }
}

short unsupported(int format)
{
    VLOG(LS_ERR, "Unsupported file format: %d requested.", format);
    return VEXIL_INVALID_PARAMETER_VALUE;
}

short writerResult(int err)
{
    if (err == 0)
        return VEXIL_OK;
    VLOG(LS_ERR, "Error when saving image, err: %d.", err);
    return VEXIL_FILE_IMAGE_WRITE_ERROR;
}

} // namespace

const char* imageTypeName(int type)
{
    switch (type) {
    case RAW_16: return "RAW_16";
    case RAW_8: return "RAW_8";
    case TIFF_8: return "TIFF_8";
    case TIFF_16: return "TIFF_16";
    case JPEG_8: return "JPEG_8";
    case JPEG_12: return "JPEG_12";
    default: return "?";
    }
}

void initBitmapInfoHdr(BITMAPINFOHEADER& hdr)
{
    IpInitBmInfoHdr(&hdr);
}

long long pixelsPerMeter(double pixelUm)
{
    if (!(pixelUm > 0))
        return 0;
    const double ppm = 1.0 / (pixelUm / 1000.0 / 1000.0);
    // A pixel size too small for the field has no meaningful resolution either.
    if (!(ppm < 9.0e18))
        return 0;
    return static_cast<long long>(ppm);
}

short saveTmpImg(const imgt::ImageT2<unsigned short>& img, const char* name, int kV, int mA, int ms,
                 vexil::LogBase& log)
{
    char buf[300];
    std::string path;
    if (makeAbsFileNameForImagedir(name, "tif", nullptr, kV, mA, ms, buf, sizeof buf))
        path = buf;
    const imgt::io::Err e = imgt::io::saveImg(img, path);
    if (e == imgt::io::Ok) {
        log.print(LS_INFO, __func__, __FILE__, __LINE__, "Saved temp image: %s.", path.c_str());
        return VEXIL_OK;
    }
    log.print(LS_ERR, __func__, __FILE__, __LINE__, "Failed to save temp image: %s, err: %d/%s.", path.c_str(),
              static_cast<int>(e), imgt::io::toStr(e));
    return VEXIL_FILE_WRITE_FAILURE;
}

short saveTmpImg(const imgt::ImageT2<unsigned short>& img, const std::string& name, int kV, int mA, int ms,
                 vexil::LogBase& log)
{
    return saveTmpImg(img, name.c_str(), kV, mA, ms, log);
}

short saveImageAs8bit(const imgt::ImageT2<unsigned char>& img, const char* path, int format, int quality, int& err)
{
    err = 0;
    const char* p = path ? path : "";
    BITMAPINFOHEADER hdr = makeHeader(img, 8);
    switch (format) {
    case TIFF_8: {
        const imgt::io::Err e = imgt::io::saveImg(img, std::string(p));
        if (e == imgt::io::Ok)
            return VEXIL_OK;
        VLOG(LS_ERR, "Failed to save image: %s, err: %d/%s.", img.view().dims().toStr().c_str(), static_cast<int>(e),
             imgt::io::toStr(e));
        err = e;
        return VEXIL_FILE_IMAGE_WRITE_ERROR;
    }
    case JPEG_8: {
        const imgt::ImageT2<unsigned char> c = compacted(img);
        // The writer only reads the pixels.
        err = writeWhole(p, [&](const char* tmp) {
            return JpegWrite8(tmp, quality, &hdr, const_cast<unsigned char*>(c.origin()));
        });
        break;
    }
    case RAW_8:
        err = writeWhole(p, [&img](const char* tmp) { return writeRaw(tmp, compacted(img)); });
        break;
    default:
        return unsupported(format);
    }
    return writerResult(err);
}

short saveImageAs16bit(const imgt::ImageT2<unsigned short>& img, const char* path, int format, int quality,
                       int& err)
{
    err = 0;
    const char* p = path ? path : "";
    BITMAPINFOHEADER hdr = makeHeader(img, 16);
    switch (format) {
    case TIFF_16: {
        const imgt::io::Err e = imgt::io::saveImg(img, std::string(p));
        if (e == imgt::io::Ok)
            return VEXIL_OK;
        VLOG(LS_ERR, "Failed to save image, err: %d/%s.", static_cast<int>(e), imgt::io::toStr(e));
        err = e;
        return VEXIL_FILE_IMAGE_WRITE_ERROR;
    }
    case JPEG_12: {
        const imgt::ImageT2<unsigned short> c = compacted(img);
        err = writeWhole(p, [&](const char* tmp) {
            return JpegWrite12(tmp, quality, &hdr, const_cast<unsigned short*>(c.origin()));
        });
        break;
    }
    case RAW_16:
        // Memory order is the file's: little-endian on every machine the library runs on.
        err = writeWhole(p, [&img](const char* tmp) { return writeRaw(tmp, compacted(img)); });
        break;
    default:
        return unsupported(format);
    }
    return writerResult(err);
}

void prepareSave12bit(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned short>& dst)
{
    if (src.origin() == dst.origin() && dst.w() >= src.w() && dst.h() >= src.h()) {
        imgt::filter::thresholdHigh(dst, kMax12bit, kMax12bit, imgt::Rect(0, 0, src.w(), src.h()));
        return;
    }
    imgt::filter::thresholdHigh(src, dst, kMax12bit, kMax12bit, imgt::Rect::null(), imgt::PointT<int>(0, 0));
    src.copyAttributesTo(dst);
}

void prepareSave8bit(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned char>& dst)
{
    windowTo8bit(src, dst, false);
}

void windowTo8bit(const imgt::ImageT2<unsigned short>& src, imgt::ImageT2<unsigned char>& dst,
                  bool widenFlatWindow)
{
    if (src.isEmpty()) {
        dst.clear();
        return;
    }
    imgt::HistogramT<unsigned short> hist;
    // A bin for every value: no pass over the pixels for their maximum first.
    hist.makeSkipping(src, 1, 65536);
    unsigned short lo = 0;
    unsigned short hi = 0;
    if (hist.findMinMax(0.005, 0.005, lo, hi) != 0)
        hist.findMinMax(0.0, 0.0, lo, hi);
    if (widenFlatWindow && lo == hi) {
        if (lo > kMax12bit - 1)
            --lo;
        else
            ++hi;
    }
    imgt::LutT<unsigned char> lut;
    // Without widening, lo == hi (a flat image) is a one-step table: every pixel maps to 0.
    lut.assignLin(lo, hi, 0, 255, 65536);
    lut.applyTo(src, dst);
    dst.attrib().pixelMax = 255;
    dst.attrib().pixelUm = src.attrib().pixelUm;
}

short saveFinalImage(const imgt::ImageT2<unsigned short>& img, const char* path, int format, int quality, int& err)
{
    const bool wide = format == RAW_16 || format == TIFF_16 || format == JPEG_12;
    const bool narrow = format == RAW_8 || format == TIFF_8 || format == JPEG_8;
    // Refused before any work: nothing is computed or written for it.
    if (!wide && !narrow)
        return unsupported(format);

    // The caller's image may share its pixels with others: invert into a copy of our own.
    imgt::ImageT2<unsigned short> inverted;
    if (img.isEmpty()) {
        // The toolkit's own answer to an image without pixels.
        imgt::filter::invert(img, inverted, imgt::PointT<int>(0, 0), imgt::Rect::null());
        if (wide)
            prepareSave12bit(inverted, inverted);
    } else {
        invertInto(img, inverted, wide ? kMax12bit : 65535);
    }
    img.copyAttributesTo(inverted);
    if (wide)
        return saveImageAs16bit(inverted, path, format, quality, err);
    imgt::ImageT2<unsigned char> out;
    prepareSave8bit(inverted, out);
    return saveImageAs8bit(out, path, format, quality, err);
}

template <typename T>
void saveImgByIni(const imgt::ImageT2<T>& img, const vexil::ini::IniItemSec<char*>& item)
{
    const std::string base = VexilIni::getItem(item, 1000);
    if (base.empty())
        return;
    const std::string path = base + ".tif";
    if (imgt::io::saveImg(img, path) == imgt::io::Ok)
        VLOG(LS_INFO, "Saved: %s.", vexil::utils::makePrintableStr(path).c_str());
    else
        VLOG(LS_ERR, "Failed to save %s.", vexil::utils::makePrintableStr(path).c_str());
}

template void saveImgByIni(const imgt::ImageT2<unsigned char>&, const vexil::ini::IniItemSec<char*>&);
template void saveImgByIni(const imgt::ImageT2<unsigned short>&, const vexil::ini::IniItemSec<char*>&);
template void saveImgByIni(const imgt::ImageT2<float>&, const vexil::ini::IniItemSec<char*>&);

} // namespace vexil::utils
