// The scanner pipeline's hot paths against OpenCV and plain libtiff on the same input in the
// same run:
// - GeoCompensation of a 3328 x 1414 raw scan onto 1628 x 1414 plate columns, against
//   cv::remap with maps precomputed from the same geometry (a yardstick: the maps cost nothing
//   here, while ours finds every position per scan). Checked first: both agree within
//   cv::remap's 1/32 weight steps.
// - adjust_ip (29 x 29 running means, the 75-wide edge profile, two sorts) against the same steps
//   in OpenCV (same crop found), and the BoxLineBlur inside it against cv::blur 29 x 29 (the blurs
//   must agree away from the borders).
// - TransposeXY against cv::transpose (equal output).
// - TIFF save of a 3328 x 2216 scan image against plain libtiff writing the same file (same tags, 32-row
//   strips, checked byte for byte) to a temporary file renamed over the target, as the SDK's safe
//   save does; libtiff overwriting the target in place with one strip stays beside it as a yardstick.
// - TIFF load of the same image against plain libtiff (same pixels back).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "scanner-sdk/image/lineMath.h"
#include "scanner-sdk/image/rotationalGeometry.h"
#include "scanner-sdk/image/scanImage.h"
#include "scanner-sdk/image/tiffImage.h"
#include "tiffRaw.h"

namespace {

constexpr int kRows = 1414;
constexpr int kGeoWidth = 1628;

uint16_t texture(int y, int k)
{
    return uint16_t(8000 + 3000 * std::sin(k / 150.0) * std::cos(y / 200.0) + 40 * std::sin(k / 2.7 + y) +
                    (k % 701 < 30 ? 2000 : 0));
}

void makeScan()
{
    gRawImage->Resize(RAW_WIDTH, kRows);
    gRawImage->sampleTicks = 40;
    for (int y = 0; y < kRows; ++y) {
        uint16_t* row = gRawImage->Row(y);
        row[0] = uint16_t(y);
        const int32_t ticks = 163500 + (y % 4) * 8;
        std::memcpy(row + 2, &ticks, 4);
        for (int k = 0; k < RAW_WIDTH - 10; ++k)
            row[10 + k] = texture(y, k);
    }
    gGeoImage->Resize(kGeoWidth, kRows);
}

// Source column of every output pixel, from the geometry's own definition (a tangent per sample
// and a forward search), for cv::remap.
void geometryMaps(cv::Mat& mapX, cv::Mat& mapY)
{
    const float* p = GEO_Params[1];
    const float a = p[0], b = p[1], c = p[2], d = p[3];
    const double u2 = double(a / 2) * (a / 2) + double(b) * b;
    const float angle1 = float(std::atan(c / std::sqrt(u2 - double(c) * c)));
    const float angle2 = float(std::atan((a - c) / std::sqrt(u2 - double(a - c) * (a - c))));
    const double sweep = double(angle1 + angle2);
    const int n = RAW_WIDTH - 10;
    mapX.create(kRows, kGeoWidth, CV_32F);
    mapY.create(kRows, kGeoWidth, CV_32F);
    std::vector<double> pos(static_cast<size_t>(n));
    for (int i = 0; i < kRows; ++i) {
        const double delta = 40 * sweep / RawLineTicks(gRawImage->Row(i));
        for (int k = 0; k < n; ++k)
            pos[size_t(k)] = c - b * std::tan(angle1 - k * delta);
        for (int j = 0, l = 1; j < kGeoWidth; ++j, ++l) {
            const double t = 35.0 * j + d;
            while (l < n && pos[size_t(l)] < t)
                ++l;
            const double w = (t - pos[size_t(l - 1)]) / (pos[size_t(l)] - pos[size_t(l - 1)]);
            mapX.at<float>(i, kGeoWidth - 1 - j) = float(10 + l - 1 + w);
            mapY.at<float>(i, kGeoWidth - 1 - j) = float(i);
        }
    }
}

cv::Mat rawAsFloat()
{
    cv::Mat raw(kRows, RAW_WIDTH, CV_16U, gRawImage->Pixels()), f;
    raw.convertTo(f, CV_32F);
    return f;
}

cv::Mat geoView()
{
    return cv::Mat(gGeoImage->fGetHeight(), gGeoImage->fGetWidth(), CV_32F, gGeoImage->Pixels());
}

void BM_GeoCompensation_Ours(benchmark::State& state)
{
    makeScan();
    const float* p = GEO_Params[1];
    cv::Mat mapX, mapY, ref;
    geometryMaps(mapX, mapY);
    cv::remap(rawAsFloat(), ref, mapX, mapY, cv::INTER_LINEAR);
    Geo.GeoCompensation(p[0], p[1], p[2], p[3], 35, 0);
    const cv::Mat ours = geoView();
    const cv::Mat src = rawAsFloat();
    for (int y = 0; y < kRows; ++y)
        for (int x = 0; x < kGeoWidth; ++x) {
            const int k = int(mapX.at<float>(y, x));
            const float step = std::fabs(src.at<float>(y, k + 1) - src.at<float>(y, k));
            if (std::fabs(ours.at<float>(y, x) - ref.at<float>(y, x)) > step / 32 + 0.05f) {
                state.SkipWithError("GeoCompensation and cv::remap differ");
                return;
            }
        }
    for (auto _ : state) {
        Geo.GeoCompensation(p[0], p[1], p[2], p[3], 35, 0);
        benchmark::DoNotOptimize(gGeoImage->Pixels());
    }
    state.counters["MPix/s"] =
        benchmark::Counter(double(kGeoWidth) * kRows * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_GeoCompensation_OpenCVRemap(benchmark::State& state)
{
    makeScan();
    cv::Mat mapX, mapY, dst;
    geometryMaps(mapX, mapY);
    const cv::Mat src = rawAsFloat();
    for (auto _ : state) {
        cv::remap(src, dst, mapX, mapY, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(dst.data);
    }
    state.counters["MPix/s"] =
        benchmark::Counter(double(kGeoWidth) * kRows * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

// A redrawn plate: bright rectangle of plate size 4 on a dark, slightly textured ground.
void makePlate()
{
    makeScan();
    gSizeIP = 4;
    gResolution = 0;
    gFinImage->Resize(1542, 1370);
    for (int y = 0; y < kRows; ++y) {
        float* row = gGeoImage->Row(y);
        for (int x = 0; x < kGeoWidth; ++x)
            row[x] = (y >= 30 && y < 1400 && x >= 60 && x < 1602 ? 20000.0f : 600.0f) + float(texture(y, x) % 97);
    }
}

cv::Mat blurRef(const cv::Mat& src)
{
    cv::Mat dst;
    cv::blur(src, dst, cv::Size(29, 29), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    return dst;
}

void BM_AdjustIp_Ours(benchmark::State& state)
{
    makePlate();
    Geo.adjust_ip();
    // The bright raw samples that adjust_ip puts into the edge columns tilt its baseline by a
    // few columns.
    if (std::abs(Geo.roiLeft - 60) > 4 || std::abs(Geo.roiTop - 28) > 4)
        state.SkipWithError("adjust_ip did not find the plate");
    for (auto _ : state) {
        Geo.adjust_ip();
        benchmark::DoNotOptimize(Geo.roiLeft);
    }
}

// adjust_ip's steps in OpenCV: the work copy with dropped lines repeated (row sums by cv::reduce),
// the raw edge columns, cv::blur 29 x 29, the 75-wide edge profile (the SDK's own moving mean:
// 2 x 1414 values), the baseline off every row (cv::scaleAdd + cv::subtract), the row and column
// means by cv::reduce, and the two sorts. Gives the crop's left and top before clamping.
void adjustIpReference(const cv::Mat& geo, const TScanImage& raw, int plateWidth, int plateHeight, int& left, int& top)
{
    const int W = geo.cols, H = geo.rows;
    cv::Mat R = geo.clone();
    R.row(1).copyTo(R.row(0));
    cv::Mat sums;
    cv::reduce(R.colRange(32, W - 32), sums, 1, cv::REDUCE_SUM, CV_64F);
    for (int i = 1; i < H; ++i)
        if (sums.at<double>(i) == 0)
            R.row(i - 1).copyTo(R.row(i));
    const int rawWidth = raw.fGetWidth();
    for (int i = 0; i < std::min(H, raw.fGetHeight()); ++i) {
        const uint16_t* in = raw.Row(i);
        float* r = R.ptr<float>(i);
        for (int x = 0; x < 32; ++x)
            r[x] = in[rawWidth - 1 - x];
        r[W - 1] = in[43];
    }
    for (int i = H - 10; i < H; ++i)
        R.row(H - 11).copyTo(R.row(i));
    cv::blur(R, R, cv::Size(29, 29), cv::Point(-1, -1), cv::BORDER_REPLICATE);

    std::vector<float> edges(2 * size_t(H));
    for (int i = 0; i < H; ++i) {
        edges[size_t(i)] = R.at<float>(i, 15);
        edges[size_t(H + i)] = R.at<float>(i, W - 16);
    }
    MovingAverage(edges.data(), 2 * H, 75);
    for (int i = 1; i < H; ++i) {
        R.at<float>(i, 15) = edges[size_t(i)];
        R.at<float>(i, W - 16) = edges[size_t(H + i)];
    }
    cv::Mat ramp(1, W, CV_32F);
    for (int x = 0; x < W; ++x)
        ramp.at<float>(x) = float((W - 15) - x);
    for (int i = 0; i < H; ++i) {
        cv::Mat r = R.row(i);
        const float l = r.at<float>(15), rt = r.at<float>(W - 16);
        cv::scaleAdd(ramp, (rt - l) / float(W - 30), r, r);
        cv::subtract(r, cv::Scalar(rt), r);
    }
    const cv::Mat inner = R(cv::Rect(15, 10, W - 30, H - 20));
    cv::Mat rowMeans, columnMeans;
    cv::reduce(inner, rowMeans, 1, cv::REDUCE_AVG, CV_64F);
    cv::reduce(inner, columnMeans, 0, cv::REDUCE_AVG, CV_64F);

    const auto centre = [](const cv::Mat& means, int offset, int size) {
        std::vector<std::pair<double, int>> profile;
        for (int k = 0; k < int(means.total()); ++k)
            profile.emplace_back(means.at<double>(k), k + offset);
        std::sort(profile.begin(), profile.end());
        const int n = int(profile.size()), m = std::min(n, size);
        std::vector<int> brightest;
        for (int k = n - m; k < n; ++k)
            brightest.push_back(profile[size_t(k)].second);
        std::sort(brightest.begin(), brightest.end());
        return brightest[size_t(std::min(m - m / 2, m - 1))];
    };
    left = centre(columnMeans, 15, plateWidth) - plateWidth / 2;
    top = centre(rowMeans, 10, plateHeight) - plateHeight / 2;
}

void BM_AdjustIp_OpenCVSteps(benchmark::State& state)
{
    makePlate();
    Geo.adjust_ip();
    const TIPSize* plate = CurrentIPSize(0);
    const int F = gFinImage->fGetHeight();
    const cv::Mat src = geoView().clone();
    int left = 0, top = 0;
    adjustIpReference(src, *gRawImage, plate->width, F, left, top);
    // At the ends BoxLineBlur repeats its first and last whole-window means where cv::blur repeats
    // the border pixels; that moves the profiles' ends and so the crop by a row or a column.
    if (std::abs(left - Geo.roiLeft) > 2 || std::abs(top - Geo.roiTop) > 4)
        state.SkipWithError("adjust_ip and its OpenCV steps find different crops");
    for (auto _ : state) {
        adjustIpReference(src, *gRawImage, plate->width, F, left, top);
        benchmark::DoNotOptimize(left);
    }
}

void BM_BoxLineBlur_Ours(benchmark::State& state)
{
    makePlate();
    const cv::Mat src = geoView().clone();
    cv::Mat data = src.clone(), scratch(src.size(), CV_32F);
    BoxLineBlur(data.ptr<float>(), scratch.ptr<float>(), src.cols, src.rows, 29, 29);
    const cv::Mat ref = blurRef(src);
    const cv::Rect inner(14, 14, src.cols - 28, src.rows - 28);
    if (cv::norm(data(inner), ref(inner), cv::NORM_INF) > 0.05)
        state.SkipWithError("BoxLineBlur and cv::blur differ");
    for (auto _ : state) {
        src.copyTo(data);
        BoxLineBlur(data.ptr<float>(), scratch.ptr<float>(), src.cols, src.rows, 29, 29);
        benchmark::DoNotOptimize(data.data);
    }
}

void BM_BoxLineBlur_OpenCVBlur(benchmark::State& state)
{
    makePlate();
    const cv::Mat src = geoView().clone();
    cv::Mat data;
    for (auto _ : state) {
        src.copyTo(data);
        benchmark::DoNotOptimize(blurRef(data).data);
    }
}

const int kTransposeShapes[][2] = {{kGeoWidth, kRows}, {RAW_WIDTH, 2216}};

cv::Mat transposeInput(int shape)
{
    cv::Mat m(kTransposeShapes[shape][1], kTransposeShapes[shape][0], CV_32F);
    cv::randu(m, 0, 65535);
    return m;
}

void BM_TransposeXY_Ours(benchmark::State& state)
{
    const cv::Mat src = transposeInput(int(state.range(0)));
    cv::Mat dst(src.cols, src.rows, CV_32F), ref;
    TransposeXY(dst.ptr<float>(), src.ptr<float>(), src.cols, src.rows);
    cv::transpose(src, ref);
    if (cv::norm(dst, ref, cv::NORM_INF) != 0)
        state.SkipWithError("TransposeXY and cv::transpose differ");
    for (auto _ : state) {
        TransposeXY(dst.ptr<float>(), src.ptr<float>(), src.cols, src.rows);
        benchmark::DoNotOptimize(dst.data);
    }
}

void BM_TransposeXY_OpenCVTranspose(benchmark::State& state)
{
    const cv::Mat src = transposeInput(int(state.range(0)));
    cv::Mat dst;
    for (auto _ : state) {
        cv::transpose(src, dst);
        benchmark::DoNotOptimize(dst.data);
    }
}

// TIFF of a full-height scan, held to the TIFF limit of bench/benchUtil.h.
constexpr int kTiffRows = 2216;
constexpr double kTiffLimit = 1.1;

TScanImage& tiffScan()
{
    static TScanImage img(RAW_WIDTH, kTiffRows);
    gResolution = 0;
    for (int y = 0; y < kTiffRows; ++y)
        for (int x = 0; x < RAW_WIDTH; ++x)
            img.Row(y)[x] = texture(y, x);
    return img;
}

bool sameAs(const TScanImage& img, const std::vector<unsigned short>& pixels)
{
    return pixels.size() == size_t(img.fGetCount()) && std::memcmp(pixels.data(), img.Pixels(), pixels.size() * 2) == 0;
}

// The file a scan image saves, in plain libtiff: its tags, its 32-row strips written straight from
// the pixels, and its safe save (a temporary file beside path, renamed over it when complete; the
// SDK's temporary file is not synced, so neither is this one).
bool libtiffReplace(const TScanImage& img, const std::string& path, time_t date)
{
    const std::string tmp = path + ".tmp";
    TIFF* t = TIFFOpen(tmp.c_str(), "w");
    if (!t)
        return false;
    const int w = img.fGetWidth(), h = img.fGetHeight();
    const double resolution = resolutions[gResolution];
    char stamp[32] = {};
    struct tm local { };
    localtime_r(&date, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const std::string ticks = std::to_string(img.sampleTicks);
    TIFFSetField(t, TIFFTAG_MODEL, nameModel);
    TIFFSetField(t, TIFFTAG_MAKE, nameMaker);
    TIFFSetField(t, TIFFTAG_SOFTWARE, nameSoftware);
    TIFFSetField(t, TIFFTAG_DATETIME, stamp);
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 32);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, resolution);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, resolution);
    TIFFSetField(t, TIFFTAG_XPOSITION, 0.0);
    TIFFSetField(t, TIFFTAG_YPOSITION, 0.0);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, ticks.c_str());
    bool ok = true;
    for (int y = 0; ok && y < h; y += 32) {
        const tmsize_t bytes = tmsize_t(std::min(32, h - y)) * w * 2;
        ok = TIFFWriteEncodedStrip(t, uint32_t(y / 32), const_cast<uint16_t*>(img.Row(y)), bytes) == bytes;
    }
    ok = ok && TIFFWriteDirectory(t) == 1;
    TIFFClose(t);
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string fileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void BM_TiffSave_Ours(benchmark::State& state)
{
    TScanImage& img = tiffScan();
    const std::string path = bench::shmPath("caskor-bench-", "save.tif");
    std::vector<unsigned short> back;
    if (!img.SaveToFile(path.c_str()) || !bench::rawReadStrips(path, back) || !sameAs(img, back))
        state.SkipWithError("saved pixels differ");
    for (auto _ : state)
        benchmark::DoNotOptimize(img.SaveToFile(path.c_str()));
    std::remove(path.c_str());
}

// Same file bytes as ours (the date stamp taken in the same second).
void BM_TiffSave_LibtiffReplace(benchmark::State& state)
{
    state.counters["limit"] = kTiffLimit;
    TScanImage& img = tiffScan();
    const std::string ours = bench::shmPath("caskor-bench-", "save-check.tif");
    const std::string path = bench::shmPath("caskor-bench-", "replace.tif");
    bool same = false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const time_t date = std::time(nullptr);
        const bool saved = img.SaveToFile(ours.c_str()) && libtiffReplace(img, path, date);
        if (std::time(nullptr) != date)
            continue; // the second turned between the two stamps
        same = saved && fileBytes(ours) == fileBytes(path);
        break;
    }
    std::remove(ours.c_str());
    if (!same)
        state.SkipWithError("the SDK's file and libtiff's differ");
    for (auto _ : state)
        benchmark::DoNotOptimize(libtiffReplace(img, path, std::time(nullptr)));
    std::remove(path.c_str());
}

// The yardstick: the file overwritten in place, one strip, fewer tags.
void BM_TiffSave_Libtiff(benchmark::State& state)
{
    TScanImage& img = tiffScan();
    const std::string path = bench::shmPath("caskor-bench-", "raw.tif");
    for (auto _ : state)
        benchmark::DoNotOptimize(bench::rawWrite(img.Pixels(), RAW_WIDTH, kTiffRows, RAW_WIDTH, path, true));
    std::remove(path.c_str());
}

void BM_TiffLoad_Ours(benchmark::State& state)
{
    TScanImage& img = tiffScan();
    const std::string path = bench::shmPath("caskor-bench-", "load.tif");
    bench::rawWrite(img.Pixels(), RAW_WIDTH, kTiffRows, RAW_WIDTH, path, true);
    TScanImage back;
    if (!back.LoadFromFile(path.c_str()) ||
        !sameAs(back, std::vector<unsigned short>(img.Pixels(), img.Pixels() + img.fGetCount())))
        state.SkipWithError("loaded pixels differ");
    for (auto _ : state)
        benchmark::DoNotOptimize(back.LoadFromFile(path.c_str()));
    std::remove(path.c_str());
}

void BM_TiffLoad_Libtiff(benchmark::State& state)
{
    state.counters["limit"] = kTiffLimit;
    TScanImage& img = tiffScan();
    const std::string path = bench::shmPath("caskor-bench-", "loadraw.tif");
    bench::rawWrite(img.Pixels(), RAW_WIDTH, kTiffRows, RAW_WIDTH, path, true);
    for (auto _ : state) {
        std::vector<unsigned short> out;
        benchmark::DoNotOptimize(bench::rawReadStrips(path, out));
    }
    std::remove(path.c_str());
}

} // namespace

BENCHMARK(BM_GeoCompensation_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeoCompensation_OpenCVRemap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdjustIp_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdjustIp_OpenCVSteps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxLineBlur_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxLineBlur_OpenCVBlur)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransposeXY_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransposeXY_OpenCVTranspose)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffSave_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffSave_LibtiffReplace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffSave_Libtiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffLoad_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffLoad_Libtiff)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    ::setenv("PLAT_LOG_STDERR", "0", 1);
    cv::setNumThreads(1); // every step of ours runs on one thread
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
