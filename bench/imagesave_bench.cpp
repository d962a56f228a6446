// 8-bit preparation of a panoramic-size 16-bit image against a reference path on the
// same image (histogram by cv::calcHist, the same limit search, the linear ramp rounded
// half up in a table and a plain table loop: cv::LUT takes 8-bit sources only), whole
// final saves per format and the JPEG writers:
// - SaveFinalImage_Ours/<format>: saveFinalImage (inversion into a copy, 12- or 8-bit
//   preparation, the writer through a temporary file); _Ref: the same steps with OpenCV
//   (cv::minMaxLoc and cv::subtract, cv::min or the 8-bit reference above) and the plain
//   writers: fwrite, raw libtiff, libjpeg and the IJG 12-bit codec directly.
// - JpegWrite8, JpegWrite12: the writers against libjpeg and the 12-bit codec to a file.
// main() checks that both preparations agree, and that every reference writes the same file
// (TIFF: the same pixels) before timing.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <csetjmp>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>

#include <jpeglib.h>
#include <tiffio.h>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmjpeg/djcparam.h"
#include "dcmtk/dcmjpeg/djeijg12.h"

#include "imgt/cv/opencv/cvMat.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "utils/imageSave.h"

#include "benchUtil.h"

namespace {

using imgt::ImageT2;
using U16 = unsigned short;

// Together 3000 x 1500 = 4,500,000 pixels, the count that the benchmarks here report as items per
// iteration. The 0.5 % tail searched for by prepareRef is then 22,500 pixels.
constexpr int kW = 3000; // panoramic-like
constexpr int kH = 1500;

// Smooth gradients, a few sharp edges, Gaussian noise, hot and dead pixels.
ImageT2<U16> makePan()
{
    // The fixed seed repeats the same image from run to run of one build, so timings and the
    // equality checks refer to the same input.
    std::mt19937 rng(20261216);
    std::normal_distribution<double> noise(0.0, 25.0);
    ImageT2<U16> img(kW, kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            // At x = 0, y = 0 the sine is 0 and the base is 9000; along a row the slope adds up to
            // 2 * 2999 = 5998. Much of the image lies above 4095, out of 12-bit range.
            double v = 9000 + 5000 * std::sin(x * 0.003) * std::cos(y * 0.004) + 2.0 * x - 1.5 * y;
            if (x > 1200 && x < 1300)
                v += 7000; // an implant-like edge
            if (y > 700 && y < 720)
                v -= 3000;
            v += noise(rng);
            // The clamp comes before the cast because converting a double outside 0..65535 to
            // unsigned short is undefined behaviour.
            img.at(x, y) = static_cast<U16>(std::min(std::max(v, 0.0), 65535.0));
        }
    // Both bounds of this distribution are inclusive, hence the - 1.
    std::uniform_int_distribution<int> px(0, kW - 1), py(0, kH - 1);
    for (int i = 0; i < 200; ++i) {
        // At most 200 pixels are set to each extreme, far fewer than the 22,500 of the tail, so
        // the percentile limits pass over them. A minimum and maximum search, as in finalRef, does
        // see them.
        img.at(px(rng), py(rng)) = 65535;
        img.at(px(rng), py(rng)) = 0;
    }
    img.attrib().pixelUm = 99.0;
    return img;
}

// Built at the first call, which checkPrepare makes, and then kept. Both sides read the same
// pixels, and headers over this image stay valid for the whole run.
const ImageT2<U16>& pan()
{
    static const ImageT2<U16> img = makePan();
    return img;
}

// The 0.5 % limits from cv::calcHist, then the same ramp through a table.
void prepareRef(const cv::Mat& src, std::vector<unsigned char>& table, cv::Mat& dst)
{
    const int channels[] = {0};
    const int bins[] = {65536};
    // The upper bound is exclusive, so it must be 65536 for the value 65535 to be counted. With
    // 65536 bins over this range each value gets a bin of its own.
    const float range[] = {0.0f, 65536.0f};
    const float* ranges[] = {range};
    cv::Mat hist;
    // The counts are floats, which hold whole numbers exactly up to 16,777,216; the 4,500,000
    // pixels of the test image stay below that even if they share one bin.
    cv::calcHist(&src, 1, channels, cv::Mat(), hist, 1, bins, ranges);
    const double target = 0.005 * static_cast<double>(src.total());
    const float* h = hist.ptr<float>();
    // lo becomes the first value at which the count from the bottom reaches the target. The loop
    // ends at 65535 at the latest, so the index stays inside the histogram.
    int lo = 0;
    for (double s = 0; lo < 65535; ++lo)
        if ((s += h[lo]) >= target)
            break;
    // The same search from the top: hi is the highest value with at least the target number of
    // pixels at or above it.
    int hi = 65535;
    for (double s = 0; hi > 0; --hi)
        if ((s += h[hi]) >= target)
            break;
    // An image of one value, say 500 everywhere, gives lo = hi = 500. Moving hi to 501 keeps the
    // division below from dividing by zero.
    if (hi <= lo)
        hi = lo + 1;
    // With lo = 1000 and hi = 1510 the slope is 0.5: 1000 maps to 0, 1001 gives 0.5 and rounds up
    // to 1, and 1510 and everything above map to 255.
    const double a = 255.0 / (hi - lo);
    for (int v = 0; v < 65536; ++v) {
        const double y = (std::min(std::max(v, lo), hi) - lo) * a;
        table[static_cast<std::size_t>(v)] = static_cast<unsigned char>(std::floor(y + 0.5));
    }
    // create() keeps the buffer when size and type already match, so repeated calls with the same
    // dst allocate only once.
    dst.create(src.size(), CV_8U);
    bench::tableLoop(table, src, dst);
}

void checkPrepare()
{
    ImageT2<unsigned char> ours;
    vexil::utils::prepareSave8bit(pan(), ours);
    cv::Mat ref;
    std::vector<unsigned char> table(65536);
    prepareRef(imgt::cv::viewHeader(pan(), CV_16UC1), table, ref);
    const cv::Mat mine = imgt::cv::viewHeader(ours, CV_8UC1);
    // The sizes are compared first because cv::norm throws on matrices of different size. An
    // infinity norm of 0 means that the largest pixel difference is 0.
    if (mine.size() != ref.size() || cv::norm(mine, ref, cv::NORM_INF) != 0) {
        std::fprintf(stderr, "prepareSave8bit differs from the reference\n");
        std::exit(1);
    }
}

void PrepareSave8bit_Ours(benchmark::State& state)
{
    ImageT2<unsigned char> dst;
    for (auto _ : state) {
        vexil::utils::prepareSave8bit(pan(), dst);
        benchmark::DoNotOptimize(dst.origin());
    }
    // The iteration count is 64-bit and stands first, so the whole product is computed in 64 bits;
    // 500 iterations already give 2.25 billion pixels, more than an int holds.
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(PrepareSave8bit_Ours)->Unit(benchmark::kMillisecond);

void PrepareSave8bit_Ref(benchmark::State& state)
{
    const cv::Mat src = imgt::cv::viewHeader(pan(), CV_16UC1);
    // Table and output live outside the loop, so after the first iteration the reference is timed
    // without allocating them.
    std::vector<unsigned char> table(65536);
    cv::Mat dst;
    for (auto _ : state) {
        prepareRef(src, table, dst);
        benchmark::DoNotOptimize(dst.data);
    }
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(PrepareSave8bit_Ref)->Unit(benchmark::kMillisecond);

// The directory is made at the first call and its name kept, so the benchmarks and checks share it
// until main() removes it.
std::string outDir()
{
    static const std::string dir = [] {
        // /dev/shm is backed by memory on Linux, which keeps disk speed out of the measured save
        // times; elsewhere the system's temporary directory serves.
        const std::filesystem::path base =
            std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string tmpl = (base / "imagesave-bench-XXXXXX").string();
        // mkdtemp writes the generated name over the six X characters in place, so it needs the
        // string's own writable buffer, and the length stays the same.
        if (!mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return tmpl;
    }();
    return dir;
}

// ---- the plain writers

bool fwriteFile(const std::string& path, const void* data, std::size_t bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data, 1, bytes, f) == bytes;
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too, since buffered data may fail to reach the file only then.
    return std::fclose(f) == 0 && ok;
}

// One strip of bits-deep samples, the tags a reader needs.
bool tiffWrite(const std::string& path, const void* data, int w, int h, int bits)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t)
        return false;
    // TIFFSetField is variadic and converts nothing itself, so the casts give it the 32-bit type
    // these tags expect.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    // As many rows per strip as the image has make strip 0 the whole image, which the single write
    // below relies on.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(h));
    // The width is widened before multiplying. At 16 bits the test image gives 3000 * 1500 * 2 =
    // 9,000,000 bytes.
    const tmsize_t bytes = static_cast<tmsize_t>(w) * h * (bits / 8);
    const bool ok = TIFFWriteEncodedStrip(t, 0, const_cast<void*>(data), bytes) == bytes;
    TIFFClose(t);
    return ok;
}

// pub must stay the first member: libjpeg hands back a pointer to it, and the error handler casts
// that pointer to JpegFail to reach the jump buffer.
struct JpegFail {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

bool jpegWrite8(const std::string& path, const unsigned char* pixels, int w, int h, int quality)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    jpeg_compress_struct c;
    JpegFail fail;
    c.err = jpeg_std_error(&fail.pub);
    // libjpeg's default error_exit ends the process, and a replacement must not return to the
    // library. This one jumps back to the setjmp below, which turns an error into a false result.
    fail.pub.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<JpegFail*>(info->err)->jump, 1); };
    // setjmp returns 0 when called directly and 1 after an error jump. It has to run before the
    // first library call that can fail, as the handler would otherwise jump to an unset buffer.
    if (setjmp(fail.jump)) {
        jpeg_destroy_compress(&c);
        std::fclose(f);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    // The defaults depend on the input colour space, so that is set first. The quality follows
    // because the defaults also load quantisation tables, which would overwrite it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    // next_scanline is advanced by the library as it accepts rows, so it serves as both the loop
    // counter and the row index.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<std::size_t>(c.next_scanline) * w);
        jpeg_write_scanlines(&c, &row, 1);
    }
    // Finishing writes the remaining data and the end marker through the stdio destination, so it
    // must come before destroying the codec and closing the file.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return std::fclose(f) == 0;
}

// The 12-bit codec on values clipped to 12 bits, its stream up to the end marker.
bool jpegWrite12(const std::string& path, const unsigned short* pixels, int w, int h, int quality)
{
    const std::size_t n = static_cast<std::size_t>(w) * h;
    // Clipping works on a copy because the caller's pixels are const and shared with the other
    // benchmarks.
    std::vector<Uint16> clipped(pixels, pixels + n);
    for (Uint16& v : clipped)
        v = std::min<Uint16>(v, 4095);
    const DJCodecParameter params(ECC_monochrome, EDC_photometricInterpretation, EUC_never, EPC_default);
    DJCompressIJG12Bit codec(params, EJM_sequential, static_cast<Uint8>(quality));
    Uint8* jpeg = nullptr;
    Uint32 size = 0;
    const OFCondition cond = codec.encode(static_cast<Uint16>(w), static_cast<Uint16>(h), EPI_Monochrome2, 1,
                                          clipped.data(), jpeg, size);
    // The codec allocates the stream and leaves it to the caller. Taking ownership before the
    // result is tested frees it on the failure path as well.
    std::unique_ptr<Uint8[]> owned(jpeg);
    if (cond.bad() || !jpeg || size < 4)
        return false;
    // A stream ending FF D9 00 has one padding byte after its end marker; dropping it turns, say,
    // 102 bytes into 101. The size test above keeps these indices in range.
    if (jpeg[size - 1] == 0 && jpeg[size - 3] == 0xFF && jpeg[size - 2] == 0xD9)
        --size;
    return fwriteFile(path, jpeg, size);
}

// ---- saveFinalImage against the same steps

constexpr int kQuality = 90;

// The final image's steps: inverted within its value range, prepared as the format needs,
// written by the plain writer.
bool finalRef(const cv::Mat& src, int format, const std::string& path, std::vector<unsigned char>& table,
              cv::Mat& inverted, cv::Mat& narrow)
{
    double lo = 0, hi = 0;
    cv::minMaxLoc(src, &lo, &hi);
    // lo + hi - v swaps the two ends and stays within lo..hi. With 0 and 65535 as extremes, 9000
    // becomes 56535.
    cv::subtract(cv::Scalar(lo + hi), src, inverted);
    using vexil::utils::ImageType;
    switch (format) {
    case vexil::utils::RAW_16:
    case vexil::utils::TIFF_16:
    case vexil::utils::JPEG_12:
        cv::min(inverted, 4095, inverted);
        // Two bytes per pixel, written in one piece: this needs a matrix without gaps between
        // rows, which holds for one that OpenCV allocated itself.
        if (format == vexil::utils::RAW_16)
            return fwriteFile(path, inverted.data, inverted.total() * 2);
        if (format == vexil::utils::TIFF_16)
            return tiffWrite(path, inverted.data, inverted.cols, inverted.rows, 16);
        return jpegWrite12(path, inverted.ptr<unsigned short>(), inverted.cols, inverted.rows, kQuality);
    // The 8-bit formats share this branch. The inverted image is still 16-bit, so prepareRef
    // searches its limits anew on the inverted values.
    default:
        prepareRef(inverted, table, narrow);
        if (format == vexil::utils::RAW_8)
            return fwriteFile(path, narrow.data, narrow.total());
        if (format == vexil::utils::TIFF_8)
            return tiffWrite(path, narrow.data, narrow.cols, narrow.rows, 8);
        return jpegWrite8(path, narrow.data, narrow.cols, narrow.rows, kQuality);
    }
}

// These values are both the benchmark arguments and the list that checkWriters goes through. A
// format added here needs its own case in finalRef, where an unhandled value ends in the 8-bit
// JPEG writer.
const int kFormats[] = {vexil::utils::RAW_16, vexil::utils::TIFF_16, vexil::utils::JPEG_12,
                        vexil::utils::RAW_8,  vexil::utils::TIFF_8,  vexil::utils::JPEG_8};

// The side is part of the name so that both files exist together for comparison. Timed iterations
// overwrite the same file.
std::string finalPath(const char* side, int format)
{
    const bool tiff = format == vexil::utils::TIFF_8 || format == vexil::utils::TIFF_16;
    return outDir() + "/final_" + side + "_" + vexil::utils::imageTypeName(format) + (tiff ? ".tif" : "");
}

void SaveFinalImage_Ours(benchmark::State& state)
{
    const int format = static_cast<int>(state.range(0));
    const std::string path = finalPath("ours", format);
    for (auto _ : state) {
        int err = 0;
        // saveFinalImage reports success as 1, unlike the JPEG writers below, which return 0. The
        // break is needed because SkipWithError does not leave the loop by itself.
        if (vexil::utils::saveFinalImage(pan(), path.c_str(), format, kQuality, err) != 1) {
            state.SkipWithError("save failed");
            break;
        }
    }
    state.SetLabel(vexil::utils::imageTypeName(format));
    state.SetItemsProcessed(state.iterations() * kW * kH);
}

void SaveFinalImage_Ref(benchmark::State& state)
{
    const int format = static_cast<int>(state.range(0));
    const std::string path = finalPath("ref", format);
    const cv::Mat src = imgt::cv::viewHeader(pan(), CV_16UC1);
    std::vector<unsigned char> table(65536);
    // Both matrices are kept across iterations and reused by OpenCV once they have the right size
    // and type.
    cv::Mat inverted, narrow;
    for (auto _ : state)
        if (!finalRef(src, format, path, table, inverted, narrow)) {
            state.SkipWithError("save failed");
            break;
        }
    state.SetLabel(vexil::utils::imageTypeName(format));
    state.SetItemsProcessed(state.iterations() * kW * kH);
}

void formats(benchmark::internal::Benchmark* b)
{
    // Each format becomes a separate run, which reads its value back as state.range(0).
    for (int f : kFormats)
        b->Arg(f);
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK(SaveFinalImage_Ours)->Apply(formats);
BENCHMARK(SaveFinalImage_Ref)->Apply(formats);

// ---- the JPEG writers on the prepared 8- and 12-bit images

const ImageT2<unsigned char>& pan8()
{
    // Prepared once and kept, so that the JPEG benchmarks time the writing alone. checkWriters
    // triggers it before they run.
    static const ImageT2<unsigned char> img = [] {
        ImageT2<unsigned char> out;
        vexil::utils::prepareSave8bit(pan(), out);
        return out;
    }();
    return img;
}

const ImageT2<U16>& pan12()
{
    static const ImageT2<U16> img = [] {
        ImageT2<U16> out;
        vexil::utils::prepareSave12bit(pan(), out);
        return out;
    }();
    return img;
}

// The bit count follows the storage type, not the value range: 8 for unsigned char and 16 for the
// 12-bit image, whose samples are held in 16-bit words.
template <typename T>
BITMAPINFOHEADER headerOf(const ImageT2<T>& img)
{
    BITMAPINFOHEADER h;
    vexil::utils::initBitmapInfoHdr(h);
    h.biWidth = img.w();
    h.biHeight = img.h();
    h.biBitCount = static_cast<std::uint16_t>(8 * sizeof(T));
    return h;
}

void JpegWrite8_Ours(benchmark::State& state)
{
    BITMAPINFOHEADER h = headerOf(pan8());
    const std::string path = outDir() + "/w8_ours.jpg";
    // The const_cast only satisfies the writer's parameter type. The pixels belong to the shared
    // static image, which the reference also encodes, so they must stay unchanged.
    for (auto _ : state)
        if (JpegWrite8(path.c_str(), kQuality, &h, const_cast<unsigned char*>(pan8().origin())) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
void JpegWrite8_Libjpeg(benchmark::State& state)
{
    const std::string path = outDir() + "/w8_ref.jpg";
    for (auto _ : state)
        if (!jpegWrite8(path, pan8().origin(), kW, kH, kQuality)) {
            state.SkipWithError("write failed");
            break;
        }
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
void JpegWrite12_Ours(benchmark::State& state)
{
    BITMAPINFOHEADER h = headerOf(pan12());
    const std::string path = outDir() + "/w12_ours.jpg";
    for (auto _ : state)
        if (JpegWrite12(path.c_str(), kQuality, &h, const_cast<U16*>(pan12().origin())) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
void JpegWrite12_Codec(benchmark::State& state)
{
    const std::string path = outDir() + "/w12_ref.jpg";
    for (auto _ : state)
        if (!jpegWrite12(path, pan12().origin(), kW, kH, kQuality)) {
            state.SkipWithError("write failed");
            break;
        }
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(JpegWrite8_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(JpegWrite8_Libjpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(JpegWrite12_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(JpegWrite12_Codec)->Unit(benchmark::kMillisecond);

// A file that cannot be opened yields an empty string, not an error, so callers test that the
// write succeeded before comparing contents.
std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each reference writes what ours does: the same bytes, or for TIFF the same pixels.
void checkWriters()
{
    // Runs first so that a difference in the 8-bit preparation is reported as such and not as a
    // difference between files.
    checkPrepare();
    const cv::Mat src = imgt::cv::viewHeader(pan(), CV_16UC1);
    std::vector<unsigned char> table(65536);
    cv::Mat inverted, narrow;
    for (int format : kFormats) {
        int err = 0;
        const std::string ours = finalPath("ours", format), ref = finalPath("ref", format);
        const bool tiff = format == vexil::utils::TIFF_8 || format == vexil::utils::TIFF_16;
        // The reference runs only if our save succeeded; a failure on either side leaves same
        // false and ends in the error exit below.
        bool same = vexil::utils::saveFinalImage(pan(), ours.c_str(), format, kQuality, err) == 1 &&
                    finalRef(src, format, ref, table, inverted, narrow);
        if (same && tiff) {
            // TIFF files with equal pixels may differ in tags and layout, so both are loaded again
            // and compared as images, at the bit depth of the format.
            ImageT2<unsigned char> a8, b8;
            ImageT2<U16> a16, b16;
            same = format == vexil::utils::TIFF_8
                       ? imgt::io::loadImg(a8, ours) == imgt::io::Ok && imgt::io::loadImg(b8, ref) == imgt::io::Ok &&
                             bench::same(a8, imgt::cv::viewHeader(b8, CV_8UC1))
                       : imgt::io::loadImg(a16, ours) == imgt::io::Ok && imgt::io::loadImg(b16, ref) == imgt::io::Ok &&
                             bench::same(a16, imgt::cv::viewHeader(b16, CV_16UC1));
        } else if (same) {
            same = fileBytes(ours) == fileBytes(ref);
        }
        if (!same) {
            std::fprintf(stderr, "saveFinalImage %s: the reference wrote something else\n",
                         vexil::utils::imageTypeName(format));
            std::exit(1);
        }
    }
    BITMAPINFOHEADER h8 = headerOf(pan8()), h12 = headerOf(pan12());
    const std::string d = outDir();
    // The order matters: || goes from left to right, so both files of a pair are written
    // successfully before their bytes are compared.
    if (JpegWrite8((d + "/c8a.jpg").c_str(), kQuality, &h8, const_cast<unsigned char*>(pan8().origin())) != 0 ||
        !jpegWrite8(d + "/c8b.jpg", pan8().origin(), kW, kH, kQuality) ||
        fileBytes(d + "/c8a.jpg") != fileBytes(d + "/c8b.jpg") ||
        JpegWrite12((d + "/c12a.jpg").c_str(), kQuality, &h12, const_cast<U16*>(pan12().origin())) != 0 ||
        !jpegWrite12(d + "/c12b.jpg", pan12().origin(), kW, kH, kQuality) ||
        fileBytes(d + "/c12a.jpg") != fileBytes(d + "/c12b.jpg")) {
        std::fprintf(stderr, "a JPEG writer and its reference wrote different files\n");
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int rc = bench::runTable(argc, argv, {}, checkWriters);
    // Removed only after the last run, as the benchmarks keep writing to it.
    std::filesystem::remove_all(outDir());
    return rc;
}
