// The legacy image filters and line filters against OpenCV on the same images in the same run, and
// the legacy autofocus timed on its own:
// - LegacyConvolutionGauss5x5: Image::convolution with the 5 x 5 Gaussian (sigma 1) of
//   Image::calcGauss2DKernel on 2000 x 3000 into a separate image, against cv::GaussianBlur with
//   BORDER_REPLICATE (checked within 1: OpenCV's 16-bit blur rounds in fixed point); goal within 2x.
// - LegacyDifferentiate: Image::differentiate over the image less a one-pixel margin against
//   cv::medianBlur (3) + cv::min + cv::absdiff of neighbouring columns (the same result, checked first).
// - BandStopFilter: BandStopFilter with L = 2048 on 2048 x 1500 against cv::dft / cv::idft by rows
//   with the same bins cleared and cv::magnitude (checked within 1: float rounding).
// - AutofocusDefineLayer: Autofocus::defineLayer on a 9000 x 1500 pan image (once per capture, so a
//   time bound, not a race), and on the 500 x 1500 strip of an autofocus exposure where the whole
//   landmark search runs; its landmark images go to a temporary directory removed afterwards.
// Pairs are named <Name>_Ours and <Name>_Ref and registered from one table.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/vexiliniClass.h"
#include "imgt/imageT2.h"
#include "legacy/imageprocess/Autofocus.h"
#include "legacy/imageprocess/Image.h"
#include "legacy/imageprocess/LineFilters.h"

#include "benchCommon.h"
#include "benchUtil.h"

namespace {

using U16 = unsigned short;

constexpr int kCephW = 2000;
constexpr int kCephH = 3000;
constexpr int kFftW = 2048;
constexpr int kFftH = 1500;
constexpr int kFftPixelParam = 100; // cutoff 239 of 2048

Image legacyImage(int w, int h, U16 max)
{
    const imgt::ImageT2<U16> src = bench::makeAnatomy(w, h, max);
    Image img(w, h, -1);
    for (int y = 0; y < h; ++y)
        std::memcpy(img.data + static_cast<std::size_t>(y) * w, &src.at(0, static_cast<unsigned long>(y)),
                    sizeof(U16) * static_cast<std::size_t>(w));
    return img;
}

const Image& ceph()
{
    static const Image img = legacyImage(kCephW, kCephH, 4095);
    return img;
}

cv::Mat header(const Image& img)
{
    return cv::Mat(img.height, img.width, CV_16UC1, img.data);
}

void setRate(benchmark::State& st, double pixels)
{
    st.counters["MPixel/s"] = benchmark::Counter(pixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void fail(const char* what)
{
    std::fprintf(stderr, "check failed: %s\n", what);
    std::exit(1);
}

double maxDiff(const cv::Mat& a, const cv::Mat& b)
{
    cv::Mat d;
    cv::absdiff(a, b, d);
    double m = 0;
    cv::minMaxIdx(d, nullptr, &m);
    return m;
}

// ---- Convolution

struct Kernel {
    double* k;
    Kernel() : k(ceph().calcGauss2DKernel(2, 1.0)) {}
    ~Kernel() { std::free(k); }
};

const double* gauss5()
{
    static const Kernel kernel;
    return kernel.k;
}

void convolutionOurs(benchmark::State& st)
{
    Image src = ceph();
    Image dst(kCephW, kCephH, 0);
    for (auto _ : st)
        benchmark::DoNotOptimize(src.convolution(0, 0, kCephW - 1, kCephH - 1, gauss5(), 2, 0, &dst));
    setRate(st, double(kCephW) * kCephH);
}

void convolutionRef(benchmark::State& st)
{
    const cv::Mat src = header(ceph());
    cv::Mat dst(kCephH, kCephW, CV_16UC1);
    for (auto _ : st) {
        cv::GaussianBlur(src, dst, cv::Size(5, 5), 1.0, 1.0, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(dst.data);
    }
    st.counters["limit"] = 2.0;
    setRate(st, double(kCephW) * kCephH);
}

// ---- Differentiate

void cvDifferentiate(const cv::Mat& src, int m, cv::Mat& out)
{
    cv::Mat med;
    cv::medianBlur(src, med, 3);
    cv::Mat inner = cv::min(med(cv::Rect(1, 1, src.cols - 2, src.rows - 2)), m);
    out.create(inner.size(), CV_16UC1);
    cv::absdiff(inner.colRange(0, inner.cols - 1), inner.colRange(1, inner.cols), out.colRange(0, inner.cols - 1));
    out.col(inner.cols - 1).setTo(0);
}

void differentiateOurs(benchmark::State& st)
{
    const Image& src = ceph();
    Image out(kCephW - 2, kCephH - 2, 0);
    for (auto _ : st)
        src.differentiate(1, 1, kCephW - 1, kCephH - 1, out);
    setRate(st, double(kCephW) * kCephH);
}

void differentiateRef(benchmark::State& st)
{
    const cv::Mat src = header(ceph());
    cv::Mat out;
    const int m = ceph().calcMax();
    for (auto _ : st) {
        cvDifferentiate(src, m, out);
        benchmark::DoNotOptimize(out.data);
    }
    setRate(st, double(kCephW) * kCephH);
}

// ---- Band stop

const Image& fftImage()
{
    static const Image img = legacyImage(kFftW, kFftH, 4095);
    return img;
}

int cutoff()
{
    return static_cast<int>(1170.0f / static_cast<float>(1000000 / kFftPixelParam) * kFftW);
}

void cvBandStop(const cv::Mat& src, cv::Mat& spectrum, cv::Mat& planes, cv::Mat& out)
{
    cv::Mat f;
    src.convertTo(f, CV_32F);
    cv::dft(f, spectrum, cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
    spectrum.colRange(1, cutoff()).setTo(cv::Scalar(0, 0));
    cv::idft(spectrum, spectrum, cv::DFT_ROWS | cv::DFT_SCALE);
    cv::Mat p[2];
    cv::split(spectrum, p);
    cv::magnitude(p[0], p[1], planes);
    planes.convertTo(out, CV_16U); // rounds where ours truncates: within 1
}

void bandStopOurs(benchmark::State& st)
{
    Image img = fftImage();
    for (auto _ : st) {
        // The filter works in place; each pass starts from the same pixels.
        std::memcpy(img.data, fftImage().data, sizeof(U16) * kFftW * kFftH);
        benchmark::DoNotOptimize(
            vexil::BandStopFilter(img.data, SIZE{kFftW, kFftH}, kFftW, kFftW, 2 * kFftW, kFftPixelParam));
    }
    setRate(st, double(kFftW) * kFftH);
}

void bandStopRef(benchmark::State& st)
{
    Image img = fftImage();
    cv::Mat spectrum;
    cv::Mat planes;
    cv::Mat out;
    for (auto _ : st) {
        std::memcpy(img.data, fftImage().data, sizeof(U16) * kFftW * kFftH);
        cvBandStop(header(img), spectrum, planes, out);
        benchmark::DoNotOptimize(out.data);
    }
    setRate(st, double(kFftW) * kFftH);
}

// ---- Autofocus

struct AfShape {
    int w;
    int h;
};
const AfShape kAfShapes[] = {{9000, 1500}, {500, 1500}};

void defineLayer(benchmark::State& st)
{
    const AfShape s = kAfShapes[st.range(0)];
    const Image img = legacyImage(s.w, s.h, 4095);
    vexil::Autofocus af;
    for (auto _ : st)
        benchmark::DoNotOptimize(af.defineLayer(img.data, s.w, s.h, false));
    setRate(st, double(s.w) * s.h);
    st.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h));
}

const struct Pair {
    const char* name;
    void (*fn)(benchmark::State&);
} kPairs[] = {
    {"LegacyConvolutionGauss5x5_Ours", convolutionOurs}, {"LegacyConvolutionGauss5x5_Ref", convolutionRef},
    {"LegacyDifferentiate_Ours", differentiateOurs},     {"LegacyDifferentiate_Ref", differentiateRef},
    {"BandStopFilter_Ours", bandStopOurs},               {"BandStopFilter_Ref", bandStopRef},
};

void checkAll()
{
    Image src = ceph();
    Image dst;
    src.convolution(0, 0, kCephW - 1, kCephH - 1, gauss5(), 2, 0, &dst);
    cv::Mat ref;
    cv::GaussianBlur(header(src), ref, cv::Size(5, 5), 1.0, 1.0, cv::BORDER_REPLICATE);
    if (maxDiff(header(dst), ref) > 1)
        fail("convolution differs from cv::GaussianBlur by more than 1");

    Image diff;
    src.differentiate(1, 1, kCephW - 1, kCephH - 1, diff);
    cv::Mat refDiff;
    cvDifferentiate(header(src), src.calcMax(), refDiff);
    if (maxDiff(header(diff), refDiff) != 0)
        fail("differentiate differs from medianBlur + absdiff");

    Image band = fftImage();
    vexil::BandStopFilter(band.data, SIZE{kFftW, kFftH}, kFftW, kFftW, 2 * kFftW, kFftPixelParam);
    cv::Mat spectrum;
    cv::Mat planes;
    cv::Mat refBand;
    cvBandStop(header(fftImage()), spectrum, planes, refBand);
    if (maxDiff(header(band), refBand) > 1)
        fail("BandStopFilter differs from cv::dft by more than 1");
}

// The landmark images of the autofocus go to a directory of their own.
struct TempIni {
    std::filesystem::path dir;
    TempIni()
    {
        char tmpl[] = "/tmp/vexil-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string ini = (dir / "vexil.ini").string();
        std::ofstream(ini) << "[PATHS]\nTempDir = " << dir.string() << "\nReadOnlyDir = " << dir.string() << "\n";
        vexil::VexilIni::load(ini.c_str());
    }
    ~TempIni()
    {
        vexil::VexilIni::destroy();
        std::filesystem::remove_all(dir);
    }
};

} // namespace

int main(int argc, char** argv)
{
    const TempIni ini;
    for (const Pair& p : kPairs)
        benchmark::RegisterBenchmark(p.name, p.fn)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("AutofocusDefineLayer", defineLayer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
    return bench::runChecked(argc, argv, checkAll);
}
