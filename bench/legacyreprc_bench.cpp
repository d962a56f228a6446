// Border removal and slice reordering of a stored capture against OpenCV copies of the same regions,
// on a pan-sized raw image (9000 x 1500), checked first to give the same pixels:
// - RemoveBorders: ImageProcess::remove_borders_from_image of a capture without letters (the last
//   m_col_counter columns into a new output image) against cv::Mat::clone of that region.
// - ReorderSlices: ImageProcess::reorder_slices of four slices into a new zeroed image against
//   cv::Mat::zeros plus copyTo of the same column blocks.
// Pairs are named <Name>_Ours and <Name>_Ref and registered from one table.
// - DeviceReorderSlices: the current unit's device reorder of four slices of a z4-sized pan
//   (10110 x 3076) into a zeroed image; timed alone.
// - Reprocess/1, Reprocess/2: ImageProcess::reProcessImage of a stored pan capture of that size (".Tif"
//   and its scrambled metadata in a temporary folder) to a 16-bit TIFF, with the section's DICE
//   version 1 or 2; timed alone (no reference does the same work).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "imgt/imageT2.h"
#include "legacy/imageprocess/ImageInfo.h"
#include "legacy/imageprocess/ImageProcess.h"
#include "legacy/imageprocess/SliceReorder.h"
#include "platform/glimtra/glimtra.h"

#include "benchCommon.h"
#include "benchIni.h"
#include "benchUtil.h"

namespace {

using U16 = unsigned short;

constexpr int kW = 9000;
constexpr int kH = 1500;
constexpr int kCols = 8512;

const imgt::ImageT2<U16>& input()
{
    static const imgt::ImageT2<U16> img = bench::makeAnatomy(kW, kH, 65535);
    return img;
}

cv::Mat inputMat()
{
    return bench::wrap(input());
}

// The raw pixels as one buffer (the toolkit image may pad its rows).
std::vector<U16> rawCopy()
{
    const cv::Mat m = inputMat();
    std::vector<U16> px(static_cast<std::size_t>(kW) * kH);
    for (int y = 0; y < kH; ++y)
        std::memcpy(px.data() + static_cast<std::size_t>(y) * kW, m.ptr<U16>(y), sizeof(U16) * kW);
    return px;
}

void setRate(benchmark::State& st)
{
    st.counters["MPixel/s"] =
        benchmark::Counter(static_cast<double>(kW) * kH * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

std::unique_ptr<vexil::ImageInfo> record()
{
    auto r = std::make_unique<vexil::ImageInfo>();
    r->program = 5; // the older unit's program without letters and column search
    r->patient_size = 1;
    r->m_binning = 1;
    r->m_raw_width = r->raw_width = r->cal_width = kW;
    r->raw_height = r->cal_height = kH;
    r->img_size = {kW, kH};
    r->m_col_counter = kCols;
    return r;
}

// ---- Border removal

void removeOurs(benchmark::State& st)
{
    std::vector<U16> px = rawCopy();
    vexil::ImageProcess ip;
    ip.info = record();
    ip.setWorkingImage(px.data(), px.size());
    for (auto _ : st) {
        short w = 0, h = 0;
        benchmark::DoNotOptimize(ip.remove_borders_from_image(&w, &h));
    }
    setRate(st);
}

cv::Mat removeRef(const cv::Mat& m)
{
    return m(cv::Rect(kW - kCols, 0, kCols, kH)).clone();
}

void removeRefBench(benchmark::State& st)
{
    const cv::Mat m = inputMat();
    for (auto _ : st) {
        cv::Mat out = removeRef(m);
        benchmark::DoNotOptimize(out.data);
    }
    setRate(st);
}

// ---- Slice reordering

const std::vector<int32_t> kSlices = {0, 2200, 4400, 6600};
const std::vector<int32_t> kDest = {3, 2, 1, 0};
constexpr int kSliceCols = 8800;
constexpr int kTail = 16; // the last position's slice loses this many columns (no AGC)

void prepareSlices(vexil::ImageProcess& ip, std::vector<U16>& px)
{
    ip.info->slices_x = kSlices;
    ip.info->dest_slices_index = kDest;
    ip.info->m_col_counter = kSliceCols;
    ip.setWorkingImage(px.data(), px.size());
}

void reorderOurs(benchmark::State& st)
{
    std::vector<U16> px = rawCopy();
    vexil::ImageProcess ip;
    ip.info = record();
    for (auto _ : st) {
        prepareSlices(ip, px);
        ip.reorder_slices();
        benchmark::DoNotOptimize(ip.workingImage());
    }
    setRate(st);
}

cv::Mat reorderRef(const cv::Mat& m)
{
    std::vector<int> sx(kSlices.begin(), kSlices.end());
    sx.push_back(kSliceCols);
    cv::Mat out = cv::Mat::zeros(kH, kW, CV_16UC1);
    for (std::size_t i = 0; i < kDest.size(); ++i) {
        const int k = kDest[i];
        const int lo = kW - sx[static_cast<std::size_t>(k) + 1] + (i + 1 == kDest.size() ? kTail : 0);
        const int hi = kW - sx[static_cast<std::size_t>(k)];
        const int dst = kW - sx[i + 1];
        m(cv::Rect(lo, 0, hi - lo, kH)).copyTo(out(cv::Rect(dst, 0, hi - lo, kH)));
    }
    return out;
}

void reorderRefBench(benchmark::State& st)
{
    const cv::Mat m = inputMat();
    for (auto _ : st) {
        cv::Mat out = reorderRef(m);
        benchmark::DoNotOptimize(out.data);
    }
    setRate(st);
}

// ---- Reprocessing end to end

// A stored pan capture of the older unit (no column search) beside a configuration
// whose pan section enables the DICE version given.
struct StoredPan {
    int dice;
    bench::TempIni ini;
    std::string raw;

    explicit StoredPan(int version)
        : dice(version), ini(version == 2 ? "[ZYREX2_P]\nDice2Enabled = 1\n" : "[ZYREX2_P]\nLogFilter = 1\n"),
          raw((ini.dir / "pan.Tif").string())
    {
        BITMAPINFOHEADER hdr;
        IpInitBmInfoHdr(&hdr);
        hdr.biWidth = kW;
        hdr.biHeight = kH;
        hdr.biBitCount = 16;
        const std::vector<U16> px = rawCopy();
        const std::string meta = raw + ".txt";
        std::ofstream f(meta);
        f << "[PARAMS]\n";
        const std::pair<const char*, int> keys[] = {
            {"program", 1000},     {"device", 0},         {"m_binning", 1},        {"raw_width", kW},
            {"raw_height", kH},   {"cal_width", kW},     {"cal_height", kH},      {"img_size.cx", kW},
            {"img_size.cy", kH},  {"m_col_counter", kCols}, {"patient_size", 1}, {"nPixelSizeH", 100},
            {"m_FPGAVersion", 3},
        };
        for (const auto& k : keys)
            f << k.first << "=" << k.second << "\n";
        f << "pszDevice=ZYREX2_P\n";
        // The exposed and the central region of the whole capture.
        for (const char* key : {"xrayRois[0]", "centerRois[0]"})
            f << key << ".x=" << kW - kCols << "\n" << key << ".y=100\n" << key << ".w=" << kCols - 200 << "\n"
              << key << ".h=" << kH - 200 << "\n";
        f.close();
        if (WriteTiff(raw.c_str(), &hdr, px.data(), 0) != 0 || vexil::ImageProcess::metadatafileAlter(meta.c_str(), +1))
            raw.clear();
    }

    // 1, or -1 when the chain did not take the section's DICE version.
    short run() const
    {
        vexil::ImageProcess ip;
        short status = 0;
        const short rc = ip.reProcessImage(raw.c_str(), (ini.dir / "out.tif").string().c_str(), &status, 4);
        return rc == 1 && ip.diceVersion != dice ? -1 : rc;
    }
};

void reprocess(benchmark::State& st)
{
    const StoredPan pan(static_cast<int>(st.range(0)));
    for (auto _ : st)
        if (pan.run() != 1)
            st.SkipWithError("reprocessing failed");
    setRate(st);
}

const struct Pair {
    const char* name;
    void (*fn)(benchmark::State&);
} kPairs[] = {
    {"RemoveBorders_Ours", removeOurs}, {"RemoveBorders_Ref", removeRefBench},
    {"ReorderSlices_Ours", reorderOurs}, {"ReorderSlices_Ref", reorderRefBench},
};

// ---- Checks before timing

void fail(const char* what)
{
    std::fprintf(stderr, "check failed: %s\n", what);
    std::exit(1);
}

bool same(const U16* px, int w, int h, const cv::Mat& m)
{
    if (m.cols != w || m.rows != h)
        return false;
    for (int y = 0; y < h; ++y)
        if (std::memcmp(px + static_cast<std::size_t>(y) * w, m.ptr<U16>(y), sizeof(U16) * w) != 0)
            return false;
    return true;
}

void checkAll()
{
    std::vector<U16> px = rawCopy();
    vexil::ImageProcess ip;
    ip.info = record();
    ip.setWorkingImage(px.data(), px.size());
    short w = 0, h = 0;
    if (ip.remove_borders_from_image(&w, &h) != 0 || !same(ip.outImage.data, w, h, removeRef(inputMat())))
        fail("remove_borders_from_image differs from the region's clone");

    prepareSlices(ip, px);
    ip.reorder_slices();
    if (ip.workingImage() == px.data() || !same(ip.workingImage(), kW, kH, reorderRef(inputMat())))
        fail("reorder_slices differs from the column block copies");

    for (int dice : {1, 2})
        if (StoredPan(dice).run() != 1)
            fail("reProcessImage of the stored pan capture failed");
}

} // namespace

void deviceReorder(benchmark::State& st)
{
    constexpr long long W = 10110, H = 3076;
    std::vector<U16> src(static_cast<std::size_t>(W * H));
    for (std::size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<U16>(i % 4096);
    std::vector<U16> dst(src.size());
    const std::vector<int32_t> starts = {1, 2500, 5000, 7500, 10000};
    const std::vector<int32_t> order = {0, 2, 1, 3};
    if (vexil::slices::reorderSlices(src.data(), W, H, starts, order, false, 2, dst.data(),
                                     static_cast<long long>(dst.size())) != vexil::slices::ReorderResult::Done)
        st.SkipWithError("reorder refused");
    for (auto _ : st) {
        std::fill(dst.begin(), dst.end(), U16(0));
        vexil::slices::reorderSlices(src.data(), W, H, starts, order, false, 2, dst.data(),
                                     static_cast<long long>(dst.size()));
        benchmark::DoNotOptimize(dst.data());
    }
}

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("DeviceReorderSlices", deviceReorder)->Unit(benchmark::kMillisecond)->UseRealTime();
    for (const Pair& p : kPairs)
        benchmark::RegisterBenchmark(p.name, p.fn)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("Reprocess", reprocess)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
    return bench::runChecked(argc, argv, checkAll);
}
