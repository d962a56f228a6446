// 8-bit preparation of a panoramic-size 16-bit image against an OpenCV path on the
// same image (histogram by cv::calcHist, the same limit search, the linear map by a
// saturating Mat::convertTo: cv::LUT takes 8-bit sources only), and whole final
// saves per format. main() checks that both preparations agree before timing.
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

#include "imgt/cv/opencv/cvMat.h"
#include "imgt/imageT2.h"
#include "utils/imageSave.h"

namespace {

using imgt::ImageT2;
using U16 = unsigned short;

constexpr int kW = 3000; // panoramic-like
constexpr int kH = 1500;

// Smooth gradients, a few sharp edges, Gaussian noise, hot and dead pixels.
ImageT2<U16> makePan()
{
    std::mt19937 rng(20261216);
    std::normal_distribution<double> noise(0.0, 25.0);
    ImageT2<U16> img(kW, kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            double v = 9000 + 5000 * std::sin(x * 0.003) * std::cos(y * 0.004) + 2.0 * x - 1.5 * y;
            if (x > 1200 && x < 1300)
                v += 7000; // an implant-like edge
            if (y > 700 && y < 720)
                v -= 3000;
            v += noise(rng);
            img.at(x, y) = static_cast<U16>(std::min(std::max(v, 0.0), 65535.0));
        }
    std::uniform_int_distribution<int> px(0, kW - 1), py(0, kH - 1);
    for (int i = 0; i < 200; ++i) {
        img.at(px(rng), py(rng)) = 65535;
        img.at(px(rng), py(rng)) = 0;
    }
    img.attrib().pixelUm = 99.0;
    return img;
}

const ImageT2<U16>& pan()
{
    static const ImageT2<U16> img = makePan();
    return img;
}

// The 0.5 % limits from cv::calcHist, then the same ramp by a saturating convertTo.
void prepareCv(const cv::Mat& src, cv::Mat& dst)
{
    const int channels[] = {0};
    const int bins[] = {65536};
    const float range[] = {0.0f, 65536.0f};
    const float* ranges[] = {range};
    cv::Mat hist;
    cv::calcHist(&src, 1, channels, cv::Mat(), hist, 1, bins, ranges);
    const double target = 0.005 * static_cast<double>(src.total());
    const float* h = hist.ptr<float>();
    int lo = 0;
    for (double s = 0; lo < 65535; ++lo)
        if ((s += h[lo]) >= target)
            break;
    int hi = 65535;
    for (double s = 0; hi > 0; --hi)
        if ((s += h[hi]) >= target)
            break;
    if (hi <= lo)
        hi = lo + 1;
    const double a = 255.0 / (hi - lo);
    src.convertTo(dst, CV_8U, a, -lo * a);
}

void checkPrepare()
{
    ImageT2<unsigned char> ours;
    vexil::utils::prepareSave8bit(pan(), ours);
    cv::Mat ref;
    prepareCv(imgt::cv::viewHeader(pan(), CV_16UC1), ref);
    const cv::Mat mine = imgt::cv::viewHeader(ours, CV_8UC1);
    cv::Mat diff;
    cv::absdiff(mine, ref, diff);
    double maxDiff = 0;
    cv::minMaxLoc(diff, nullptr, &maxDiff);
    // Only halves round differently (cvRound rounds them to even).
    if (maxDiff > 1) {
        std::fprintf(stderr, "prepareSave8bit differs from the OpenCV path by %g\n", maxDiff);
        std::exit(1);
    }
    std::printf("prepareSave8bit vs OpenCV: %d of %d pixels differ by 1 (rounding of halves)\n",
                cv::countNonZero(diff), kW * kH);
}

void BM_prepareSave8bit(benchmark::State& state)
{
    ImageT2<unsigned char> dst;
    for (auto _ : state) {
        vexil::utils::prepareSave8bit(pan(), dst);
        benchmark::DoNotOptimize(dst.origin());
    }
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_prepareSave8bit)->Unit(benchmark::kMillisecond);

void BM_prepareSave8bitOpenCv(benchmark::State& state)
{
    const cv::Mat src = imgt::cv::viewHeader(pan(), CV_16UC1);
    cv::Mat dst;
    for (auto _ : state) {
        prepareCv(src, dst);
        benchmark::DoNotOptimize(dst.data);
    }
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_prepareSave8bitOpenCv)->Unit(benchmark::kMillisecond);

std::string outDir()
{
    static const std::string dir = [] {
        const std::filesystem::path base =
            std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string tmpl = (base / "imagesave-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return tmpl;
    }();
    return dir;
}

void BM_saveFinalImage(benchmark::State& state)
{
    const int format = static_cast<int>(state.range(0));
    const std::string path = outDir() + "/final_" + vexil::utils::imageTypeName(format);
    for (auto _ : state) {
        int err = 0;
        if (vexil::utils::saveFinalImage(pan(), path.c_str(), format, 100, err) != 1) {
            state.SkipWithError("save failed");
            break;
        }
    }
    state.SetLabel(vexil::utils::imageTypeName(format));
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_saveFinalImage)
    ->Arg(vexil::utils::RAW_16)
    ->Arg(vexil::utils::TIFF_16)
    ->Arg(vexil::utils::JPEG_12)
    ->Arg(vexil::utils::RAW_8)
    ->Arg(vexil::utils::TIFF_8)
    ->Arg(vexil::utils::JPEG_8)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    checkPrepare();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(outDir());
    return 0;
}
