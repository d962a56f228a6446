// Calibration of a grabbed line-sensor image by the legacy device base.
// - Z4CalibrateBin1_*, Z4CalibrateBin2_*: CVhZyrex2::Z4_calibrate on a z4 pan scan of 10110 x 3212
//   (binning 1) and 5055 x 1676 (binning 2, through the float work image), 64 prescan rows, one
//   calibration sequence: the dark current measured in the sequence, the correction of every pixel, the
//   image rows moved up and the bad rows interpolated.
// - CalibrateCeph_*, CalibratePan_*: the older generations' calibrate() at binning 2 on 5303 x 4224 (4
//   CCDs) and 6000 x 2112 (2 CCDs): electronic offsets, dark slopes and saturation limit from the right
//   end, the correction of every pixel with its limits, the image rows moved up, bad rows
//   interpolated, the right end blanked and the saturation clipped.
// All four against the compensation as cv::Mat float expressions (calibrationRef.h) with the dark
// parameters our run measured (older generations: base = 1 + dark offset + electronic offset). Both
// sides start from the raw pixels: ours copies them into its buffer, the reference converts them to
// float. The bound holds: within 2x of the expressions.
// - InterpolateBadRowsCalib_Ours: interpolate_bad_rows_calib on 6000 x 2064 with 40 runs of bad rows,
//   timed alone: no library call interpolates between the rows a state table selects.
//
// Pair names: BM_<operation>_Ours and BM_<operation>_CvExpr; all names are in kBenchmarks.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "benchUtil.h"
#include "calibrationRef.h"
#include "legacy/vhdev/OlderRaw.h"
#include "legacy/vhdev/Zyrex2TestDevice.h"
#include "sensor/z4/rawLayout.h"
#include "support/CalImageBuilder.h"

namespace {

using vexil::test::CalImageBuilder;
using vexil::test::OlderRaw;
using vexil::test::Zyrex2TestDevice;
using U16 = unsigned short;

// The reference's inputs and planes, kept between runs like our buffers.
struct Reference {
    cv::Mat k, base, gain, t, f, row, out;

    void resize(int h, int w)
    {
        k.create(h, 1, CV_32F);
        base.create(h, 1, CV_32F);
        gain.create(h, 1, CV_32F);
        t.create(1, w, CV_32F);
    }
    void run(const cv::Mat& raw) { bench::cvExprCalibrate(raw, t, k, base, gain, f, row, out); }
};

// Our image row j against the reference's raw row lineMap[j] in columns [0, w), rows of bad rows left
// out (interpolated on our side only).
void compare(Zyrex2TestDevice& d, const cv::Mat& ref, int calH, int w, const char* what)
{
    bool ok = calH > 0;
    for (int j = 0; j < calH && ok; j += 7) {
        const int r = d.m_LineMap[static_cast<std::size_t>(j)];
        if (d.m_RowStates[static_cast<std::size_t>(r)] & 6)
            continue;
        const U16* theirs = ref.ptr<U16>(r);
        for (int x = 0; x < w && ok; ++x)
            ok = std::abs(d.raw(x, j) - theirs[x]) <= 1;
    }
    bench::require(ok, what);
}

// Gains around 1 that differ from row to row.
void gains(Zyrex2TestDevice& d)
{
    d.m_Gain.resize(static_cast<std::size_t>(d.m_raw_height));
    for (int y = 0; y < d.m_raw_height; ++y)
        d.m_Gain[static_cast<std::size_t>(y)] = 0.9f + 0.2f * static_cast<float>(y % 13) / 13;
}

// ---- z4 -----------------------------------------------------------------------------------------

struct Z4Setup {
    CalImageBuilder raw;
    Zyrex2TestDevice dev;
    Reference ref;
    int calH = 0;

    Z4Setup(int bin, int w) : raw(true, bin, 64, w)
    {
        const int run = bin == 1 ? 130 : 70;
        raw.calseq(w - 4 * run - 80, run, run, run, run);
        raw.build();
        dev.z4(w, bin, 64, false);
        bench::require(dev.m_raw_height == raw.height(), "geometry");
        dev.setRaw(raw.image());
        dev.calibration(1);
        const std::size_t h = static_cast<std::size_t>(dev.m_raw_height);
        dev.m_RowStates.assign(h, 0);
        dev.m_LineMap.assign(h, 0);
        dev.m_LineMapNoncal.assign(h, 0);
        int count = 0;
        vexil::sensor::z4::setDefaultRowstates(dev.m_RowStates.data(), dev.m_LineMap.data(),
                                               dev.m_LineMapNoncal.data(), dev.m_raw_height, true, bin,
                                               dev.m_ccd_total_pixels, count);
        dev.mode().nCalHeight = static_cast<int16_t>(count);
        gains(dev);
    }

    int run()
    {
        std::memcpy(dev.rawPixels(), raw.pixels(), static_cast<std::size_t>(raw.width()) * raw.height() * 2);
        return dev.Z4_calibrate(false, calH);
    }

    void check()
    {
        bench::require(run() == 0, "Z4_calibrate");
        const int h = dev.m_raw_height;
        const int ccdH = dev.m_ccd_total_pixels;
        ref.resize(h, raw.width());
        for (int y = 0; y < h; ++y) {
            const std::size_t i = static_cast<std::size_t>(y);
            ref.k.at<float>(y) = dev.m_darkK[i];
            const std::size_t ccd = static_cast<std::size_t>((h - 1 - y) / ccdH);
            ref.base.at<float>(y) = dev.m_darkOffset[i] + dev.m_z4ElOffsets[ccd];
            ref.gain.at<float>(y) = dev.m_Gain[i];
        }
        for (int x = 0; x < raw.width(); ++x)
            ref.t.at<float>(x) = dev.m_integrTimes[static_cast<std::size_t>(x)];
        ref.run(bench::wrap(raw.image()));
        compare(dev, ref.out, calH, raw.width(), "Z4_calibrate");
    }
};

Z4Setup& z4Setup(int bin)
{
    static Z4Setup bin1(1, 10110);
    static Z4Setup bin2(2, 5055);
    return bin == 1 ? bin1 : bin2;
}

void runZ4Ours(benchmark::State& st, int bin)
{
    Z4Setup& s = z4Setup(bin);
    s.check();
    for (auto _ : st)
        benchmark::DoNotOptimize(s.run());
}

void runZ4Ref(benchmark::State& st, int bin)
{
    Z4Setup& s = z4Setup(bin);
    s.check();
    const cv::Mat raw = bench::wrap(s.raw.image());
    for (auto _ : st) {
        s.ref.run(raw);
        benchmark::DoNotOptimize(s.ref.out.data);
    }
    bench::limit(st, 2.0);
}

void BM_Z4CalibrateBin1_Ours(benchmark::State& st) { runZ4Ours(st, 1); }
void BM_Z4CalibrateBin1_CvExpr(benchmark::State& st) { runZ4Ref(st, 1); }
void BM_Z4CalibrateBin2_Ours(benchmark::State& st) { runZ4Ours(st, 2); }
void BM_Z4CalibrateBin2_CvExpr(benchmark::State& st) { runZ4Ref(st, 2); }

// ---- older generations --------------------------------------------------------------------------

constexpr int kOldCcdH = 1056;

struct OlderSetup {
    OlderRaw raw;
    Zyrex2TestDevice dev;
    Reference ref;

    OlderSetup(int w, int n) : raw(w, kOldCcdH, n)
    {
        const int h = n * kOldCcdH;
        auto el = [](int y) { return 280.0 + 15 * (y / kOldCcdH); };
        auto off = [](int y) { return 20.0 + y % 9; };
        auto slope = [](int y) { return 0.4 + 0.0001 * (y % 101); };
        auto time = [](int x) { return 400.0 + 100 * std::sin(x / 300.0); };
        // From the right: offset columns, the dark tail, then the exposed columns.
        raw.pixels(w - 16, w - 1, [&](int, int y) { return el(y); });
        raw.pixels(w - 100, w - 17, [&](int x, int y) { return el(y) + off(y) + slope(y) * time(x); });
        raw.pixels(0, w - 101, [&](int x, int y) {
            return 1 + el(y) + off(y) + slope(y) * time(x) + 3000 + 500 * std::sin(x / 97.0 + y / 53.0);
        });
        for (int x = 0; x < w; ++x)
            raw.at(x, raw.timeRow()) = static_cast<U16>(time(x) + 0.5);
        dev.older(w, 2, kOldCcdH, n, n == 4);
        dev.setRaw(raw.image());
        dev.calibration(1);
        const std::size_t hs = static_cast<std::size_t>(h);
        dev.m_darkOffset.resize(hs);
        dev.m_RowStates.assign(hs, 0);
        const int pre = dev.m_ccd_prescan_pixels;
        for (int y = 0; y < h; ++y) {
            dev.m_darkOffset[static_cast<std::size_t>(y)] = static_cast<float>(off(y));
            const int r = y % kOldCcdH;
            if (r < pre || r >= kOldCcdH - pre)
                dev.m_RowStates[static_cast<std::size_t>(y)] = 1;
            else if (r % 97 == 50)
                dev.m_RowStates[static_cast<std::size_t>(y)] = 4;
        }
        dev.m_LineMap.assign(hs, 0);
        int k = 0;
        for (int y = 0; y < h; ++y)
            if (!(dev.m_RowStates[static_cast<std::size_t>(y)] & 1))
                dev.m_LineMap[static_cast<std::size_t>(k++)] = y;
        dev.mode().nCalHeight = static_cast<int16_t>(k);
        gains(dev);
    }

    void run()
    {
        std::memcpy(dev.rawPixels(), &raw.image().at(0, 0), static_cast<std::size_t>(raw.w()) * raw.h() * 2);
        dev.calibrate();
    }

    void check()
    {
        run();
        const int h = raw.h();
        ref.resize(h, raw.w());
        for (int y = 0; y < h; ++y) {
            const std::size_t i = static_cast<std::size_t>(y);
            ref.k.at<float>(y) = dev.m_darkK[i];
            ref.base.at<float>(y) = 1 + dev.m_darkOffset[i] + dev.m_elOffset[y / kOldCcdH];
            ref.gain.at<float>(y) = dev.m_Gain[i];
        }
        for (int x = 0; x < raw.w(); ++x)
            ref.t.at<float>(x) = dev.m_integrTimes[static_cast<std::size_t>(x)];
        ref.run(bench::wrap(raw.image()));
        compare(dev, ref.out, dev.mode().nCalHeight, raw.w() - 16, "calibrate");
    }
};

OlderSetup& olderSetup(bool ceph)
{
    static OlderSetup cephSetup(5303, 4);
    static OlderSetup panSetup(6000, 2);
    return ceph ? cephSetup : panSetup;
}

void runOlderOurs(benchmark::State& st, bool ceph)
{
    OlderSetup& s = olderSetup(ceph);
    s.check();
    for (auto _ : st)
        s.run();
}

void runOlderRef(benchmark::State& st, bool ceph)
{
    OlderSetup& s = olderSetup(ceph);
    s.check();
    const cv::Mat raw = bench::wrap(s.raw.image());
    for (auto _ : st) {
        s.ref.run(raw);
        benchmark::DoNotOptimize(s.ref.out.data);
    }
    bench::limit(st, 2.0);
}

void BM_CalibrateCeph_Ours(benchmark::State& st) { runOlderOurs(st, true); }
void BM_CalibrateCeph_CvExpr(benchmark::State& st) { runOlderRef(st, true); }
void BM_CalibratePan_Ours(benchmark::State& st) { runOlderOurs(st, false); }
void BM_CalibratePan_CvExpr(benchmark::State& st) { runOlderRef(st, false); }

// ---- bad rows, timed alone ----------------------------------------------------------------------

void BM_InterpolateBadRowsCalib_Ours(benchmark::State& st)
{
    const int w = 6000, h = 2064;
    Zyrex2TestDevice d;
    d.older(w, 2, h / 2, 2, false);
    imgt::ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                static_cast<U16>(1000 + (x * 7 + y * 13) % 3000);
    d.setRaw(img);
    d.calibration(1);
    d.m_RowStates.assign(static_cast<std::size_t>(h), 0);
    d.m_LineMap.resize(static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y)
        d.m_LineMap[static_cast<std::size_t>(y)] = y;
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j <= i % 3; ++j)
            d.m_RowStates[static_cast<std::size_t>(20 + i * 50 + j)] = 4;
    for (auto _ : st)
        d.interpolate_bad_rows_calib(d.rawPixels());
}

const std::vector<bench::Entry> kBenchmarks = {
    {"BM_Z4CalibrateBin1_Ours", BM_Z4CalibrateBin1_Ours, {}},
    {"BM_Z4CalibrateBin1_CvExpr", BM_Z4CalibrateBin1_CvExpr, {}},
    {"BM_Z4CalibrateBin2_Ours", BM_Z4CalibrateBin2_Ours, {}},
    {"BM_Z4CalibrateBin2_CvExpr", BM_Z4CalibrateBin2_CvExpr, {}},
    {"BM_CalibrateCeph_Ours", BM_CalibrateCeph_Ours, {}},
    {"BM_CalibrateCeph_CvExpr", BM_CalibrateCeph_CvExpr, {}},
    {"BM_CalibratePan_Ours", BM_CalibratePan_Ours, {}},
    {"BM_CalibratePan_CvExpr", BM_CalibratePan_CvExpr, {}},
    {"BM_InterpolateBadRowsCalib_Ours", BM_InterpolateBadRowsCalib_Ours, {}},
};

} // namespace

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv, kBenchmarks);
}
