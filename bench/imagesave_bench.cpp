// 8-bit preparation of a panoramic-size 16-bit image against a reference path on the
// same image (histogram by cv::calcHist, the same limit search, the linear ramp rounded
// half up in a table and a plain table loop: cv::LUT takes 8-bit sources only), and whole
// final saves per format. main() checks that both preparations agree before timing.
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

#include "imgt/cv/opencv/cvMat.h"
#include "imgt/imageT2.h"
#include "utils/imageSave.h"

#include "benchUtil.h"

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

// The 0.5 % limits from cv::calcHist, then the same ramp through a table.
void prepareRef(const cv::Mat& src, std::vector<unsigned char>& table, cv::Mat& dst)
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
    for (int v = 0; v < 65536; ++v) {
        const double y = (std::min(std::max(v, lo), hi) - lo) * a;
        table[static_cast<std::size_t>(v)] = static_cast<unsigned char>(std::floor(y + 0.5));
    }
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
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(PrepareSave8bit_Ours)->Unit(benchmark::kMillisecond);

void PrepareSave8bit_Ref(benchmark::State& state)
{
    const cv::Mat src = imgt::cv::viewHeader(pan(), CV_16UC1);
    std::vector<unsigned char> table(65536);
    cv::Mat dst;
    for (auto _ : state) {
        prepareRef(src, table, dst);
        benchmark::DoNotOptimize(dst.data);
    }
    state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(PrepareSave8bit_Ref)->Unit(benchmark::kMillisecond);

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

void SaveFinalImage(benchmark::State& state)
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
BENCHMARK(SaveFinalImage)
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
    const int rc = bench::runTable(argc, argv, {}, checkPrepare);
    std::filesystem::remove_all(outDir());
    return rc;
}
