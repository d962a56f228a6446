// The scanner application's display pipeline and its files, each pair on the same input in the
// same run (pairs are named <Name>_Ours / <Name>_Ref); argument 0 is a 1542 x 1370 plate, 1 a
// 1628 x 2172 plate:
// - SmartMedian: the neighbourhood correction against cv::medianBlur 3 x 3 on 16-bit values (a
//   yardstick of the same reach: the two filters differ by design, so only the orders compare).
// - Scale16to12: the stretch to 12 bits against a plain range pass, a table of the same rule and the
//   plain table loop.
// - LogLut: the logarithmic table's pass against a table of std::log and the plain table loop.
// - WriteTiff16: one raw strip against plain libtiff writing scanline by scanline.
// - CalcAndSave_Ours: the whole pipeline with the TIFF write (no pair: the reference is the sum
//   of the pairs above); JpegWrite12_Ours: the 12-bit JPEG writer's throughput.
// main() checks that the exact pairs agree before timing.
#include "benchUtil.h"

#include "scanner-app/imageProcess.h"
#include "scanner-app/model.h"

#include <tiffio.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>

namespace {

using ribbex::ImageProcess;

struct Shape {
    int w, h;
};
constexpr Shape kShapes[] = {{1542, 1370}, {1628, 2172}};

// A plate scan: smooth anatomy-like shading with noise, 16 bits.
const std::vector<uint16_t>& plate(int shape)
{
    static std::vector<uint16_t> cache[2];
    std::vector<uint16_t>& img = cache[shape];
    if (img.empty()) {
        const Shape s = kShapes[shape];
        std::mt19937 rng(1542);
        std::normal_distribution<double> noise(0.0, 300.0);
        img.resize(size_t(s.w) * s.h);
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) {
                double v = 20000 + 14000 * std::sin(x * 0.004) * std::cos(y * 0.003) + 8000.0 * x / s.w;
                if (x > s.w / 3 && x < s.w / 3 + 80)
                    v += 15000;
                img[size_t(y) * s.w + x] = uint16_t(std::clamp(v + noise(rng), 0.0, 65535.0));
            }
    }
    return img;
}

std::string tempFolder()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/scannerApp-bench-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

// A 16-bit table applied in place with the plain table loop (bench::tableLoop).
void mapInPlace(const std::vector<uint16_t>& table, uint16_t* p, size_t n)
{
    cv::Mat m(1, int(n), CV_16UC1, p);
    bench::tableLoop(table, m, m);
}

// The stretch of the image's range to 12 bits: the range in one plain pass, each value's result in a
// table, then the table pass.
void scale16to12Plain(uint16_t* p, size_t n)
{
    uint16_t lo = 65535, hi = 0;
    for (size_t i = 0; i < n; ++i) {
        lo = std::min(lo, p[i]);
        hi = std::max(hi, p[i]);
    }
    const double scale = 4095.0 / (hi - lo);
    static std::vector<uint16_t> table(65536);
    for (size_t v = 0; v < table.size(); ++v)
        table[v] = uint16_t(std::clamp(std::trunc(double(v) * scale - lo * scale), 0.0, 4095.0));
    mapInPlace(table, p, n);
}

// The logarithm of every value into a table, then the table pass.
void logPlain(uint16_t* p, size_t n)
{
    const double l20 = std::log(20.0), den = std::log(65555.0) - l20;
    static std::vector<uint16_t> table(65536);
    for (size_t v = 0; v < table.size(); ++v)
        table[v] = uint16_t(std::trunc(65535.0 * (std::log(std::min<double>(double(v), 65515.0) + 20.0) - l20) / den));
    mapInPlace(table, p, n);
}

void logOurs(uint16_t* p, size_t n)
{
    std::vector<uint16_t> lut(65536);
    ImageProcess::IpCalcLogLut16(lut.data(), 65535);
    for (size_t i = 0; i < n; ++i)
        p[i] = lut[p[i]];
}

int writeTiffPlain(const uint16_t* p, const std::string& path, int w, int h)
{
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t)
        return 1;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(16));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(h));
    for (int y = 0; y < h; ++y)
        TIFFWriteScanline(t, const_cast<uint16_t*>(p + size_t(y) * w), uint32_t(y), 0);
    TIFFClose(t);
    return 0;
}

template <void (*Fn)(uint16_t*, size_t)>
void onCopy(benchmark::State& state)
{
    const Shape s = kShapes[state.range(0)];
    const auto& src = plate(int(state.range(0)));
    std::vector<uint16_t> img(src.size());
    for (auto _ : state) {
        std::copy(src.begin(), src.end(), img.begin());
        Fn(img.data(), img.size());
        benchmark::DoNotOptimize(img.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * s.w * s.h);
}

void smartOurs(uint16_t* p, size_t n)
{
    const Shape s = n == size_t(kShapes[0].w) * kShapes[0].h ? kShapes[0] : kShapes[1];
    ImageProcess::smartMedianFilter(p, s.w, s.h);
}

void smartRef(uint16_t* p, size_t n)
{
    const Shape s = n == size_t(kShapes[0].w) * kShapes[0].h ? kShapes[0] : kShapes[1];
    cv::Mat m(s.h, s.w, CV_16UC1, p), out;
    cv::medianBlur(m, out, 3);
    out.copyTo(m);
}

void scaleOurs(uint16_t* p, size_t n)
{
    ImageProcess::IpScaleImage16to12(p, int64_t(n), 0);
}

void BM_WriteTiff16_Ours(benchmark::State& state)
{
    const Shape s = kShapes[state.range(0)];
    const auto& img = plate(int(state.range(0)));
    for (auto _ : state)
        ImageProcess::WriteTiff16(img.data(), tempFolder() + "/ours.tif", s.w, s.h);
    state.SetBytesProcessed(int64_t(state.iterations()) * s.w * s.h * 2);
}

void BM_WriteTiff16_Ref(benchmark::State& state)
{
    const Shape s = kShapes[state.range(0)];
    const auto& img = plate(int(state.range(0)));
    for (auto _ : state)
        writeTiffPlain(img.data(), tempFolder() + "/ref.tif", s.w, s.h);
    state.SetBytesProcessed(int64_t(state.iterations()) * s.w * s.h * 2);
}

void BM_CalcAndSave_Ours(benchmark::State& state)
{
    const Shape s = kShapes[state.range(0)];
    const auto& src = plate(int(state.range(0)));
    std::vector<uint16_t> img(src.size());
    ribbex::Model model;
    model.setStrPatID("BENCH");
    model.nCountScanned = 1;
    ribbex::ScannedImage obj;
    for (auto _ : state) {
        std::copy(src.begin(), src.end(), img.begin());
        model.calcAndSave(img.data(), obj, "bench", s.w, s.h);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * s.w * s.h);
}

void BM_JpegWrite12_Ours(benchmark::State& state)
{
    const Shape s = kShapes[state.range(0)];
    std::vector<uint16_t> img = plate(int(state.range(0)));
    ImageProcess::IpScaleImage16to12(img.data(), int64_t(img.size()), 0);
    for (auto _ : state)
        ImageProcess::writeJPEG12(img.data(), {s.w, s.h}, tempFolder() + "/ours.jpg", 80);
    state.SetBytesProcessed(int64_t(state.iterations()) * s.w * s.h * 2);
}

void check()
{
    for (int shape = 0; shape < 2; ++shape) {
        const Shape s = kShapes[shape];
        std::vector<uint16_t> a = plate(shape), b = plate(shape);
        scaleOurs(a.data(), a.size());
        scale16to12Plain(b.data(), b.size());
        bench::require(a == b, "Scale16to12");
        a = b = plate(shape);
        logOurs(a.data(), a.size());
        logPlain(b.data(), b.size());
        bench::require(a == b, "LogLut");
        ImageProcess::WriteTiff16(plate(shape).data(), tempFolder() + "/ours.tif", s.w, s.h);
        writeTiffPlain(plate(shape).data(), tempFolder() + "/ref.tif", s.w, s.h);
        int w = 0, h = 0;
        auto ours = ImageProcess::ReadTiffFile16(tempFolder() + "/ours.tif", &w, &h);
        auto ref = ImageProcess::ReadTiffFile16(tempFolder() + "/ref.tif", &w, &h);
        bench::require(ours && ref && std::equal(ours.get(), ours.get() + a.size(), ref.get()), "WriteTiff16");
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The pipeline writes under the bench's own root.
    ::setenv("PLAT_ROOT", tempFolder().c_str(), 1);
    std::filesystem::create_directories(tempFolder() + "/Library/Preferences/Varnholt/Ribbex/images");
    check();
    const std::vector<int64_t> both{0, 1};
    const int rc = bench::runTable(argc, argv,
                                   {{"SmartMedian_Ours", onCopy<smartOurs>, both},
                                    {"SmartMedian_Ref", onCopy<smartRef>, both},
                                    {"Scale16to12_Ours", onCopy<scaleOurs>, both},
                                    {"Scale16to12_Ref", onCopy<scale16to12Plain>, both},
                                    {"LogLut_Ours", onCopy<logOurs>, both},
                                    {"LogLut_Ref", onCopy<logPlain>, both},
                                    {"WriteTiff16_Ours", BM_WriteTiff16_Ours, both},
                                    {"WriteTiff16_Ref", BM_WriteTiff16_Ref, both},
                                    {"CalcAndSave_Ours", BM_CalcAndSave_Ours, both},
                                    {"JpegWrite12_Ours", BM_JpegWrite12_Ours, both}});
    std::filesystem::remove_all(tempFolder());
    return rc;
}
