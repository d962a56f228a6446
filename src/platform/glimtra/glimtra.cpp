#include "platform/glimtra/glimtra.h"

#include <csetjmp>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmjpeg/djcparam.h"
#include "dcmtk/dcmjpeg/djeijg12.h"
#include "utils/fileUtils.h"

namespace {

constexpr unsigned short kMax12 = 4095;

int clampQuality(int quality)
{
    return quality < 1 ? 1 : (quality > 100 ? 100 : quality);
}

// Width and height of a usable header, or false.
bool headerDims(const BITMAPINFOHEADER* hdr, long long maxSide, long long& w, long long& h)
{
    if (!hdr || hdr->biWidth <= 0 || hdr->biHeight <= 0 || hdr->biWidth > maxSide || hdr->biHeight > maxSide)
        return false;
    w = hdr->biWidth;
    h = hdr->biHeight;
    return true;
}

// Writes the whole buffer through a temporary beside path; 0 or the error number. A failed write
// leaves no truncated image under the requested name and an old file of that name as it was.
int writeFile(const char* path, const unsigned char* data, std::size_t size)
{
    vexil::utils::ReplacingFile out(path);
    if (out.path().empty())
        return out.error() ? out.error() : EIO;
    errno = 0;
    std::FILE* f = std::fopen(out.path().c_str(), "wb");
    if (!f)
        return errno ? errno : EIO;
    int err = 0;
    if (std::fwrite(data, 1, size, f) != size)
        err = errno ? errno : EIO;
    if (std::fclose(f) != 0 && err == 0)
        err = errno ? errno : EIO;
    return err != 0 ? err : out.commit();
}

// libjpeg reports failures by calling error_exit, which must not return.
struct JpegErrorMgr {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

extern "C" void jpegErrorExit(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<JpegErrorMgr*>(cinfo->err)->jump, 1);
}

extern "C" void jpegSilentMessage(j_common_ptr) {}

// libjpeg decodes on past damaged or missing data with a warning, filling in what it could not
// read; such a warning fails the read like an error (a file without its end marker included: the
// decoder reads ahead into it). Warnings about the contents of other markers pass.
extern "C" void jpegDamagedDataFails(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return;
    switch (cinfo->err->msg_code) {
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_JPEG_EOF:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL: jpegErrorExit(cinfo); break;
    default: ++cinfo->err->num_warnings; break;
    }
}

// Compresses into memory. Only trivially destructible objects live in this frame,
// so the longjmp out of libjpeg skips no destructor.
int encode8(int w, int h, int quality, const unsigned char* pixels, unsigned char** out, unsigned long* outSize)
{
    jpeg_compress_struct cinfo;
    JpegErrorMgr jerr;
    cinfo.err = jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = jpegErrorExit;
    jerr.pub.output_message = jpegSilentMessage;
    *out = nullptr;
    *outSize = 0;
    if (setjmp(jerr.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(*out);
        *out = nullptr;
        return EIO;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, outSize);
    cinfo.image_width = static_cast<JDIMENSION>(w);
    cinfo.image_height = static_cast<JDIMENSION>(h);
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<std::size_t>(cinfo.next_scanline) * w);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return 0;
}

// Decodes the file's header, and with pixels set its grey values. The frame holds only trivially
// destructible objects (see encode8).
int decode8(const unsigned char* jpeg, unsigned long size, BITMAPINFOHEADER* hdr, unsigned char* pixels)
{
    jpeg_decompress_struct cinfo;
    JpegErrorMgr jerr;
    cinfo.err = jpeg_std_error(&jerr.pub);
    jerr.pub.error_exit = jpegErrorExit;
    jerr.pub.output_message = jpegSilentMessage;
    jerr.pub.emit_message = jpegDamagedDataFails;
    if (setjmp(jerr.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return EIO;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg, size);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return EIO;
    }
    if (!pixels) {
        hdr->biWidth = cinfo.image_width;
        hdr->biHeight = cinfo.image_height;
        hdr->biBitCount = 8;
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    // The caller's buffer was sized from a header-only read.
    if (hdr->biWidth != static_cast<long long>(cinfo.image_width) ||
        hdr->biHeight != static_cast<long long>(cinfo.image_height)) {
        jpeg_destroy_decompress(&cinfo);
        return EINVAL;
    }
    cinfo.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&cinfo);
    const std::size_t w = cinfo.output_width;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels + static_cast<std::size_t>(cinfo.output_scanline) * w;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return 0;
}

bool readWholeFile(const char* path, std::vector<unsigned char>& out, int& err)
{
    errno = 0;
    // Only a regular file, opened without blocking (see utils::openRegularFile).
    std::FILE* f = vexil::utils::openRegularFile(path, "rb");
    if (!f) {
        err = errno ? errno : EIO;
        return false;
    }
    unsigned char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    err = failed ? EIO : 0;
    return !failed;
}

} // namespace

extern "C" int JpegWrite8(const char* path, int quality, BITMAPINFOHEADER* hdr, unsigned char* pixels)
{
    long long w = 0;
    long long h = 0;
    if (!path || !pixels || !headerDims(hdr, JPEG_MAX_DIMENSION, w, h) || hdr->biBitCount != 8)
        return EINVAL;
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int err = encode8(static_cast<int>(w), static_cast<int>(h), clampQuality(quality), pixels, &jpeg, &size);
    if (err != 0)
        return err;
    const int written = writeFile(path, jpeg, size);
    std::free(jpeg);
    return written;
}

extern "C" int JpegWrite12(const char* path, int quality, BITMAPINFOHEADER* hdr, unsigned short* pixels)
{
    long long w = 0;
    long long h = 0;
    // The codec takes 16-bit dimensions.
    if (!path || !pixels || !headerDims(hdr, 65535, w, h) || hdr->biBitCount != 16)
        return EINVAL;
    try {
        // The 12-bit codec has no defined result for wider values; it gets a clipped copy.
        const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        std::vector<Uint16> clipped(pixels, pixels + n);
        for (Uint16& v : clipped)
            if (v > kMax12)
                v = kMax12;

        const DJCodecParameter params(ECC_monochrome, EDC_photometricInterpretation, EUC_never, EPC_default);
        DJCompressIJG12Bit codec(params, EJM_sequential, static_cast<Uint8>(clampQuality(quality)));
        Uint8* jpeg = nullptr;
        Uint32 size = 0;
        const OFCondition cond = codec.encode(static_cast<Uint16>(w), static_cast<Uint16>(h), EPI_Monochrome2, 1,
                                              clipped.data(), jpeg, size);
        std::unique_ptr<Uint8[]> owned(jpeg);
        if (cond.bad() || !jpeg || size < 4)
            return EIO;
        // The codec pads its stream to an even length; the file ends at the EOI marker.
        if (jpeg[size - 1] == 0 && jpeg[size - 3] == 0xFF && jpeg[size - 2] == 0xD9)
            --size;
        return writeFile(path, jpeg, size);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

extern "C" short JpegRead8(const char* path, BITMAPINFOHEADER* hdr, int headerOnly, unsigned char* pixels)
{
    if (!path || !hdr || (!headerOnly && !pixels))
        return EINVAL;
    try {
        std::vector<unsigned char> jpeg;
        int err = 0;
        if (!readWholeFile(path, jpeg, err))
            return static_cast<short>(err);
        if (jpeg.empty())
            return EIO;
        return static_cast<short>(decode8(jpeg.data(), static_cast<unsigned long>(jpeg.size()), hdr,
                                          headerOnly ? nullptr : pixels));
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}
