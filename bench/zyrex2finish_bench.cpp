// Finishing of line-sensor images by the legacy device base.
// - ScurveApply_*: the V1 pan S-curve (a 65536-entry table) applied in place to 10110 x 3076 with
//   imgt::LutT::applyTo, against the plain table loop (held to 1.2) and against cv::LUT on the high and
//   low bytes (a yardstick: two byte tables cannot express a 16-bit curve, so its pixels differ).
// - ScurveFitCeph_*: applyScurveV1ceph at its worst (an image whose ends never fit: 22 tunings, each
//   mapping the region's histogram) on 8100 x 6152, against one pass of the table (a yardstick) and
//   against one histogram and one pass of the final table (judged at 1.5: the fit counts its region
//   once, for its levels and its tunings alike).
// - Preview8bitLive_*, Preview8bitFinal_*: Z4_get8bitImage of a 12-bit 10110 x 3076 image at skip 4
//   and 8, the live mapping (histogram, log curve, noise suppression, window, gamma) and the final one
//   (skipping histogram, linear window through a table), against cv::resize(INTER_NEAREST) +
//   convertScaleAbs with the same levels: a yardstick, the previews also find their levels; both also
//   against the same work with plain loops and OpenCV (HistDraw), judged: for the live one its
//   histogram over every pixel of the area, as the live preview is specified, the window and table, a
//   nearest resize and a table loop; for the final one a nearest resize to the skip grid, the
//   histogram of those pixels, the window and linear table and a table loop.
// - PartialCalibrate_Ours: PartialCalibrate and PartialCalibratePan over one 2000-column slice of a
//   6000 x 2112 older-generation pan image, timed alone: no library call runs this correction chain.
// - CephStitchZ4_*: calibrateCeph of a z4 ceph image of 8100 x 6424 (stitch with its search, warp,
//   balance and blend, XQV, reprocess copies, log, S-curve, levels) against its stages' references
//   on the same image (Stages: the search's correlation maps by cv::matchTemplate on the same regions,
//   the warp by cv::remap over the same map, checked equal to the stitcher's warp, copies, histograms
//   and table passes; judged at 1.5), and against copying the two halves into the joined image (the
//   floor, a yardstick). Ours also reports the finishing's peak memory beyond the device's buffers
//   (peakMiB, peakImages: in sizes of the raw image), measured on its first run in the process.
//
// Pair names: BM_<operation>_Ours and BM_<operation>_<reference>; all names are in kBenchmarks.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "benchUtil.h"
#include "cephRemap.h"
#include "core/envTestSeam.h"
#include "imgt/ceph/cephStitcher.h"
#include "imgt/cv/opencv/cvMat.h"
#include "imgt/histogram.h"
#include "imgt/lut.h"
#include "imgt/ranget.h"
#include "imgt/scaling.h"
#include "legacy/imageprocess/VexilPreProcess.h"
#include "legacy/vhdev/VhZyrex2.h"
#include "legacy/vhdev/OlderRaw.h"
#include "legacy/vhdev/VhZyrex2Scurve.h"
#include "legacy/vhdev/Zyrex2FinishDevice.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using vexil::test::OlderRaw;
using vexil::test::Zyrex2FinishDevice;
using imgt::ImageT2;
using U16 = unsigned short;
using U8 = unsigned char;

constexpr int kPanW = 10110;
constexpr int kPanH = 3076;

const ImageT2<U16>& panImage()
{
    static const ImageT2<U16> img = [] {
        ImageT2<U16> i(kPanW, kPanH);
        for (int y = 0; y < kPanH; ++y)
            for (int x = 0; x < kPanW; ++x)
                i.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                    static_cast<U16>(x < 200 ? 0 : 8000 + (x * 3 + y * 5) % 30000);
        return i;
    }();
    return img;
}

std::vector<U16> scurveTable()
{
    std::vector<U16> lut;
    vexil::zyrex2::buildTable(vexil::zyrex2::readScurve(vexil::DEV_SENSOR_ZYREX2, 1000, -1), lut);
    return lut;
}

// ---- S-curve ----------------------------------------------------------------------------------------

void BM_ScurveApply_Ours(benchmark::State& st)
{
    const imgt::LutT<U16> lut(scurveTable());
    ImageT2<U16> img = panImage().clone();
    {
        ImageT2<U16> once = panImage().clone();
        lut.applyTo(once, imgt::Rect::null());
        cv::Mat ref(kPanH, kPanW, CV_16UC1);
        bench::tableLoop(lut.table(), bench::wrap(panImage()), ref);
        bench::require(bench::same(once, ref), "scurve");
    }
    for (auto _ : st) {
        st.PauseTiming();
        std::memcpy(img.origin(), panImage().origin(), sizeof(U16) * kPanW * kPanH);
        st.ResumeTiming();
        lut.applyTo(img, imgt::Rect::null());
        benchmark::DoNotOptimize(img.origin());
    }
}

void BM_ScurveApply_TableLoop(benchmark::State& st)
{
    bench::limit(st, 1.2);
    const std::vector<U16> lut = scurveTable();
    cv::Mat img = bench::wrap(panImage()).clone();
    const cv::Mat src = bench::wrap(panImage());
    for (auto _ : st) {
        st.PauseTiming();
        src.copyTo(img);
        st.ResumeTiming();
        bench::tableLoop(lut, img, img);
        benchmark::DoNotOptimize(img.data);
    }
}

void BM_ScurveApply_CvLutBytes(benchmark::State& st)
{
    const std::vector<U16> lut = scurveTable();
    cv::Mat hiTab(1, 256, CV_8U), loTab(1, 256, CV_8U);
    for (int i = 0; i < 256; ++i) {
        hiTab.at<U8>(i) = static_cast<U8>(lut[static_cast<std::size_t>(i) << 8] >> 4);
        loTab.at<U8>(i) = static_cast<U8>(i);
    }
    // The source's bytes as two channels (low, high) of one row of pairs; the source stays unchanged.
    const cv::Mat bytes(kPanH, kPanW, CV_8UC2, const_cast<U16*>(panImage().origin()));
    cv::Mat hi, lo, out(kPanH, kPanW, CV_8UC2);
    std::vector<cv::Mat> halves;
    for (auto _ : st) {
        cv::split(bytes, halves);
        cv::LUT(halves[1], hiTab, hi);
        cv::LUT(halves[0], loTab, lo);
        const cv::Mat planes[] = {lo, hi};
        cv::merge(planes, 2, out);
        benchmark::DoNotOptimize(out.data);
    }
}

// ---- ceph S-curve fitting --------------------------------------------------------------------------

constexpr int kFitW = 8100, kFitH = 6152;

// Half black, half saturated: neither end ever fits, so the fitting runs all its tunings.
const ImageT2<U16>& fitImage()
{
    static const ImageT2<U16> img = [] {
        ImageT2<U16> i(kFitW, kFitH);
        for (int y = 0; y < kFitH; ++y)
            for (int x = 0; x < kFitW; ++x)
                i.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                    static_cast<U16>(x < kFitW / 2 ? (x + y) % 8 : 65535 - (x + y) % 8);
        return i;
    }();
    return img;
}

void BM_ScurveFitCeph_Ours(benchmark::State& st)
{
    Zyrex2FinishDevice d;
    d.m_FPGAVersion = 10;
    d.m_binning = 1;
    d.size(kFitW, kFitH);
    d.setRaw(fitImage());
    d.logarithm(true);
    d.scurve(-1);
    const std::size_t n = static_cast<std::size_t>(kFitW) * kFitH;
    for (auto _ : st) {
        st.PauseTiming();
        std::memcpy(d.rawPixels(), fitImage().origin(), sizeof(U16) * n);
        st.ResumeTiming();
        d.applyScurveV1ceph(imgt::Size{kFitW, kFitH}, imgt::Size{kFitW, kFitH}, kFitH, 110,
                            imgt::Rect(0, 0, kFitW, kFitH));
        benchmark::DoNotOptimize(d.rawPixels());
    }
}

void BM_ScurveFitCeph_TablePass(benchmark::State& st)
{
    const std::vector<U16> lut = scurveTable();
    const cv::Mat src = bench::wrap(fitImage());
    cv::Mat img = src.clone();
    for (auto _ : st) {
        st.PauseTiming();
        src.copyTo(img);
        st.ResumeTiming();
        bench::tableLoop(lut, img, img);
        benchmark::DoNotOptimize(img.data);
    }
}

// The floor of the fitting: one histogram of the region for its dark end and one pass of the final
// table. The image never fits, so the fit ends on the curve tuned 22 times; its last try left its shift
// in m_lutShift, and the last move (640 up, down or none) is the one that gives the same pixels.
void BM_ScurveFitCeph_TablePassHist(benchmark::State& st)
{
    bench::limit(st, bench::kLimit);
    vexil::zyrex2::ScurvePoints curve = vexil::zyrex2::readScurve(vexil::DEV_SENSOR_ZYREX2_CEPH, 110, -1);
    for (int i = 0; i < 22; ++i)
        for (std::size_t k = 1; k + 1 < curve.y.size(); ++k)
            curve.y[k] += curve.x[k] > curve.y[k] ? 160.0f : -160.0f;
    std::vector<U16> last;
    vexil::zyrex2::buildTable(curve, last);
    const cv::Mat src = bench::wrap(fitImage());
    cv::Mat img = src.clone();
    std::vector<std::uint64_t> bins(65536);
    std::vector<U16> table(65536);
    int shift = 0;
    int dark = 0;
    const auto fit = [&] {
        std::fill(bins.begin(), bins.end(), 0);
        for (int y = 0; y < kFitH; ++y) {
            const U16* p = img.ptr<U16>(y);
            for (int x = 0; x < kFitW; ++x)
                ++bins[p[x]];
        }
        const double low = 0.1 * kFitW * kFitH;
        double sum = 0;
        dark = 0;
        while ((sum += static_cast<double>(bins[static_cast<std::size_t>(dark)])) < low)
            ++dark;
        for (int v = 0; v < 65536; ++v)
            table[static_cast<std::size_t>(v)] = last[static_cast<std::size_t>(std::clamp(v + shift, 0, 65535))];
        bench::tableLoop(table, img, img);
    };
    {
        Zyrex2FinishDevice d;
        d.m_FPGAVersion = 10;
        d.m_binning = 1;
        d.size(kFitW, kFitH);
        d.setRaw(fitImage());
        d.logarithm(true);
        d.scurve(-1);
        d.applyScurveV1ceph(imgt::Size{kFitW, kFitH}, imgt::Size{kFitW, kFitH}, kFitH, 110,
                            imgt::Rect(0, 0, kFitW, kFitH));
        bool same = false;
        for (int move : {0, 640, -640}) {
            shift = d.m_lutShift + move;
            src.copyTo(img);
            fit();
            same = same || std::memcmp(img.data, d.rawPixels(), sizeof(U16) * kFitW * kFitH) == 0;
            if (same)
                break;
        }
        bench::require(same, "ceph s-curve fit");
    }
    for (auto _ : st) {
        st.PauseTiming();
        src.copyTo(img);
        st.ResumeTiming();
        fit();
        benchmark::DoNotOptimize(img.data);
        benchmark::DoNotOptimize(dark);
    }
}

// ---- previews -----------------------------------------------------------------------------------

// The previews read 12-bit images (preview columns while the scan runs, the finished image after it).
const ImageT2<U16>& previewImage()
{
    static const ImageT2<U16> img = [] {
        ImageT2<U16> i(kPanW, kPanH);
        for (int y = 0; y < kPanH; ++y)
            for (int x = 0; x < kPanW; ++x)
                i.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                    static_cast<U16>(x < 200 ? 0 : 300 + (x * 3 + y * 5) % 3600);
        return i;
    }();
    return img;
}

Zyrex2FinishDevice& previewDevice()
{
    static Zyrex2FinishDevice d;
    return d;
}

void preview(benchmark::State& st, bool final)
{
    const unsigned skip = static_cast<unsigned>(st.range(0));
    Zyrex2FinishDevice& d = previewDevice();
    d.finalReady(final);
    ImageT2<U8> target(kPanW / skip, kPanH / skip);
    {
        // A preview that failed would be all black: time only one that draws the image.
        const short rc = d.Z4_get8bitImage(previewImage(), imgt::PointT<int>(0, 0), skip, target);
        int lo = 255, hi = 0;
        for (int y = 0; y < target.h(); ++y)
            for (int x = 0; x < target.w(); ++x) {
                const int v = target.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        bench::require(rc == 1 && lo < hi, "preview");
    }
    for (auto _ : st) {
        const short rc = d.Z4_get8bitImage(previewImage(), imgt::PointT<int>(0, 0), skip, target);
        benchmark::DoNotOptimize(rc);
    }
}

void BM_Preview8bitLive_Ours(benchmark::State& st) { preview(st, false); }
void BM_Preview8bitFinal_Ours(benchmark::State& st) { preview(st, true); }

void resizeConvert(benchmark::State& st)
{
    const int skip = static_cast<int>(st.range(0));
    imgt::HistogramT<U16> hist;
    hist.makeSkipping(previewImage(), static_cast<unsigned long>(skip), 65536, imgt::Rect(0, 0, kPanW, kPanH));
    const auto mm = hist.findMinMax(0.01, 0.01);
    const double alpha = 255.0 / std::max(1, mm.max - mm.min);
    const cv::Mat src = bench::wrap(previewImage());
    cv::Mat small, out;
    for (auto _ : st) {
        cv::resize(src, small, cv::Size(kPanW / skip, kPanH / skip), 0, 0, cv::INTER_NEAREST);
        cv::convertScaleAbs(small, out, alpha, -alpha * mm.min);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_Preview8bitLive_ResizeConvert(benchmark::State& st) { resizeConvert(st); }
void BM_Preview8bitFinal_ResizeConvert(benchmark::State& st) { resizeConvert(st); }

// The previews' last step: each pixel of the small 16-bit image through the 16-bit table into the
// 8-bit target.
void drawThroughTable(const cv::Mat& small, const imgt::LutT<U16>& lut, cv::Mat& out)
{
    const U16* tab = lut.table().data();
    for (int y = 0; y < small.rows; ++y) {
        const U16* p = small.ptr<U16>(y);
        U8* o = out.ptr<U8>(y);
        for (int x = 0; x < small.cols; ++x)
            o[x] = static_cast<U8>(tab[p[x]]);
    }
}

// The live preview's own work with plain loops and OpenCV: a histogram of every pixel of the area
// (as the live preview is specified, whatever the skip), the unexposed counts taken out, the window
// at the configured fractions, the log table bent by the gamma curve (the toolkit's table builders:
// 65536 entries, no pixels), a nearest resize to the skip grid and a table loop into the 8-bit target.
void BM_Preview8bitLive_HistDraw(benchmark::State& st)
{
    const int skip = static_cast<int>(st.range(0));
    const int tw = kPanW / skip, th = kPanH / skip;
    const int aw = tw * skip, ah = th * skip;
    const vexil::PreviewImageConfig config;
    const std::uint64_t noise = config.getNoiseLevel();
    const double clipWhite = config.getClipWhite(), clipBlack = config.getClipBlack(), gamma = config.getGamma();
    const cv::Mat area = bench::wrap(previewImage())(cv::Rect(0, 0, aw, ah));
    std::vector<std::uint64_t> bins(65536);
    cv::Mat small, out(th, tw, CV_8U);
    const auto draw = [&] {
        std::fill(bins.begin(), bins.end(), 0);
        for (int y = 0; y < ah; ++y) {
            const U16* p = area.ptr<U16>(y);
            for (int x = 0; x < aw; ++x)
                ++bins[p[x]];
        }
        std::uint64_t total = static_cast<std::uint64_t>(aw) * ah - bins[0];
        bins[0] = 0;
        const std::uint64_t quota = static_cast<std::uint64_t>(static_cast<double>(total) * 0.95);
        std::uint64_t removed = 0;
        for (std::size_t i = 1; i < noise && removed != quota; ++i) {
            const std::uint64_t take = std::min(quota - removed, bins[i]);
            bins[i] -= take;
            total -= take;
            removed += take;
        }
        imgt::LutT<U16> lut;
        lut.assignLog(4095, 4095, 65536);
        std::size_t lo = 0, hi = 65535;
        double sum = 0;
        while ((sum += static_cast<double>(bins[lo])) < clipWhite * static_cast<double>(total))
            ++lo;
        sum = 0;
        while ((sum += static_cast<double>(bins[hi])) < clipBlack * static_cast<double>(total))
            --hi;
        lut.applyGammaFunction(lut[lo], lut[hi], 0, 255, gamma, imgt::RangeT<int>(),
                               &imgt::math::scaling::calcGammaValue<imgt::lut_size_t, U16>);
        cv::resize(area, small, cv::Size(tw, th), 0, 0, cv::INTER_NEAREST);
        drawThroughTable(small, lut, out);
    };
    {
        Zyrex2FinishDevice& d = previewDevice();
        d.finalReady(false);
        ImageT2<U8> target(static_cast<unsigned long>(tw), static_cast<unsigned long>(th));
        d.Z4_get8bitImage(previewImage(), imgt::PointT<int>(0, 0), static_cast<unsigned>(skip), target);
        draw();
        bench::require(bench::same(target, out), "live preview");
    }
    for (auto _ : st) {
        draw();
        benchmark::DoNotOptimize(out.data);
    }
}

// The final preview's own work with plain loops and OpenCV: a nearest resize of the area to the skip
// grid, a histogram of those pixels, the window at 1 % from either end (the first bins whose running
// sums reach it), the toolkit's linear table (65536 entries, no pixels) and a table loop into the
// 8-bit target.
void BM_Preview8bitFinal_HistDraw(benchmark::State& st)
{
    const int skip = static_cast<int>(st.range(0));
    const int tw = kPanW / skip, th = kPanH / skip;
    const cv::Mat area = bench::wrap(previewImage())(cv::Rect(0, 0, tw * skip, th * skip));
    std::vector<std::uint64_t> bins(65536);
    cv::Mat small, out(th, tw, CV_8U);
    const auto draw = [&] {
        cv::resize(area, small, cv::Size(tw, th), 0, 0, cv::INTER_NEAREST);
        std::fill(bins.begin(), bins.end(), 0);
        for (int y = 0; y < th; ++y) {
            const U16* p = small.ptr<U16>(y);
            for (int x = 0; x < tw; ++x)
                ++bins[p[x]];
        }
        const double cut = 0.01 * static_cast<double>(tw) * th;
        std::size_t lo = 0, hi = 65535;
        double sum = 0;
        while ((sum += static_cast<double>(bins[lo])) < cut)
            ++lo;
        sum = 0;
        while ((sum += static_cast<double>(bins[hi])) < cut)
            --hi;
        imgt::LutT<U16> lut;
        lut.assignLin(static_cast<unsigned>(lo), static_cast<unsigned>(hi), 0, 255, 65536);
        drawThroughTable(small, lut, out);
    };
    {
        Zyrex2FinishDevice& d = previewDevice();
        d.finalReady(true);
        ImageT2<U8> target(static_cast<unsigned long>(tw), static_cast<unsigned long>(th));
        d.Z4_get8bitImage(previewImage(), imgt::PointT<int>(0, 0), static_cast<unsigned>(skip), target);
        draw();
        bench::require(bench::same(target, out), "final preview");
    }
    for (auto _ : st) {
        draw();
        benchmark::DoNotOptimize(out.data);
    }
}

// ---- partial calibration --------------------------------------------------------------------------

void BM_PartialCalibrate_Ours(benchmark::State& st)
{
    const int W = 6000, ccdH = 1056;
    OlderRaw raw(W, ccdH, 2);
    raw.pixels(0, W - 1, [](int x, int y) { return 900 + (x % 37) * 3 + (y % 100) * 20; })
        .status(0, W - 1, 0)
        .times(0, W - 1, 200);
    Zyrex2FinishDevice d;
    const auto reset = [&] {
        d.older(W, 1, ccdH, 2, false);
        d.setRaw(raw.image());
        const std::size_t h = static_cast<std::size_t>(d.m_raw_height);
        d.m_Gain.assign(h, 1.0f);
        d.m_darkOffset.assign(h, 0.0f);
        d.m_RowStates.assign(h, 0);
        d.m_LineMap.resize(h);
        d.m_LineMapNoncal.resize(h);
        for (std::size_t y = 0; y < h; ++y)
            d.m_LineMap[y] = d.m_LineMapNoncal[y] = static_cast<int32_t>(y);
        d.m_cal_width = W;
        d.m_Zyrex2CamType = 9;
        d.calibration(1);
        d.logarithm(true);
        d.calc_el_offsets();
    };
    for (auto _ : st) {
        st.PauseTiming();
        reset();
        st.ResumeTiming();
        d.PartialCalibrate(2000, 4000, 0);
        d.PartialCalibratePan(2000, 4000, 1, 1000, 0, false, false);
        benchmark::DoNotOptimize(d.rawPixels());
    }
}

// ---- ceph stitching -----------------------------------------------------------------------------

constexpr int kCephW = 8100, kCephH = 6424, kDx = 120, kDy = 120, kSplit = 3212;

// Two halves of one scene: the lower half lies kDx columns right and sees kDy rows of the upper again
// (5.8 mm at 48 um: an overlap the stitcher can search; a much narrower one makes it fall back). The
// scene's fine texture (smoothed seeded noise) gives the search's correlations one clear peak, so
// that the stitch finds its shifts and warps: a texture that repeats leaves it without a valid shift.
const cv::Mat& texture()
{
    static const cv::Mat t = [] {
        cv::Mat noise(kCephH, kCephW + 2 * kDx, CV_32F);
        cv::RNG rng(20261217);
        rng.fill(noise, cv::RNG::NORMAL, 0.0, 1.0);
        cv::Mat smooth;
        cv::GaussianBlur(noise, smooth, cv::Size(9, 9), 1.5);
        return smooth;
    }();
    return t;
}

U16 scene(int x, int y)
{
    return static_cast<U16>(std::clamp(6000 + 3000 * std::sin(x * 0.013) * std::cos(y * 0.011) +
                                           1500.0 * texture().at<float>(y, x + kDx),
                                       0.0, 65535.0));
}

const ImageT2<U16>& cephImage()
{
    static const ImageT2<U16> img = [] {
        ImageT2<U16> i(kCephW, kCephH);
        for (int y = 0; y < kCephH; ++y)
            for (int x = 0; x < kCephW; ++x) {
                const int sy = y < kSplit ? y : y - kDy;
                const int sx = y < kSplit ? x : x - kDx;
                i.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = scene(sx, sy);
            }
        return i;
    }();
    return img;
}

void cephDevice(Zyrex2FinishDevice& d)
{
    d.m_FPGAVersion = 10;
    d.m_binning = 1;
    d.ceph = true;
    d.size(kCephW, kCephH);
    d.setRaw(cephImage());
    d.mode().nPixelSizeH = 48;
    d.calibration(1);
    d.logarithm(true);
    d.m_cephOffsetX = kDx;
    d.m_cephOffsetY = kDy;
    d.m_cephYLowTop = kSplit;
    vexil::sensor::z4::SliceInfo s;
    s.rect = imgt::Rect(0, 0, kCephW, kCephH);
    vexil::sensor::z4::SliceSegment seg;
    seg.edge = s.rect;
    seg.img = imgt::Rect(200, 100, kCephW - 400, kCephH - 200);
    seg.exposured = true;
    s.segments.push_back(seg);
    d.m_expInfo.slices = {s};
    d.m_expInfo.rect = s.rect;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), 0 when it cannot be read.
long statusKiB(const char* field)
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    long kib = 0;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':')
            kib = std::strtol(line + n + 1, nullptr, 10);
    std::fclose(f);
    return kib;
}

// The finishing once, as the first work of the process on its images: the stitch must join the halves
// itself, without the basic-stitch fallback, or its timing means little. Returns the peak of resident
// memory above the device with its buffers and the raw image, in MiB (the process keeps freed memory,
// so a later run would reuse it unseen).
double checkStitch()
{
    vexil::test::TempDir logs("zyrex2finish-bench-log-");
    bool ok = false;
    double peakMiB = 0;
    {
        vexil::test::LogCapture cap(logs.path());
        Zyrex2FinishDevice d;
        cephDevice(d);
        const long before = statusKiB("VmRSS");
        // Writing 5 to clear_refs starts the peak (VmHWM) afresh from the current size.
        if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        d.calibrateCeph(1, 110);
        peakMiB = static_cast<double>(statusKiB("VmHWM") - before) / 1024.0;
        ok = cap.contains("ceph stitch done ok.") && !cap.contains("basic-stitch");
        if (!ok)
            for (const std::string& m : cap.allRecords())
                if (m.find("titch") != std::string::npos || m.find("errtxt") != std::string::npos)
                    std::fprintf(stderr, "%s\n", m.c_str());
    }
    bench::require(ok, "ceph stitch");
    return peakMiB;
}

void BM_CephStitchZ4_Ours(benchmark::State& st)
{
    static const double peakMiB = checkStitch();
    for (auto _ : st) {
        st.PauseTiming();
        Zyrex2FinishDevice d;
        cephDevice(d);
        st.ResumeTiming();
        d.calibrateCeph(1, 110);
        benchmark::DoNotOptimize(d.rawPixels());
    }
    // Peak memory of the finishing beyond the device's buffers, and the same in image sizes.
    st.counters["peakMiB"] = peakMiB;
    st.counters["peakImages"] = peakMiB * 1024.0 * 1024.0 / (static_cast<double>(kCephW) * kCephH * sizeof(U16));
}

// ---- the finishing by its stages' references

// The stitch's settings as the device derives them for this image (binning 1, the slice of cephDevice).
imgt::ceph::StitchConf z4CephConf()
{
    const int margin = 128;
    const imgt::Rect expRect(0, 0, kCephW, kCephH);
    const imgt::Rect imgRect(200, 100, kCephW - 400, kCephH - 200);
    imgt::ceph::StitchConf conf;
    conf.showAll = vexil::isCephShowAllSelected();
    conf.noBrightnessBalance = !vexil::isZ4CephStitchBbEnabled();
    conf.maxStretchUm = vexil::Z4CephStitchMaxStretch();
    conf.columnOffset = kDx;
    conf.overlapRows = kDy;
    conf.splitRow = kSplit;
    conf.cropRect = expRect;
    if (!conf.showAll && !conf.validate())
        conf.showAll = true;
    if (conf.showAll) {
        conf.overlapMargin = std::max(std::abs(imgRect.x() - expRect.x()),
                                      std::abs(expRect.x() + expRect.w() - imgRect.x() - imgRect.w())) +
                             margin;
    } else {
        conf.cropRect.adjustLeft(margin);
        conf.cropRect.adjustRight(-margin);
        conf.overlapMargin = static_cast<int>(std::round(margin + 0.75 / 0.048));
        if (!conf.validate()) {
            conf.showAll = true;
            conf.cropRect = expRect;
            conf.overlapMargin = margin;
        }
    }
    return conf;
}

// The stitch's search run once by the stitcher's own stages (no library call searches), kept as what
// its references need: the correlation regions of both passes and the warp as one map.
struct FinishingStages {
    using Stitcher = imgt::ceph::CephStitcher;
    std::stringstream msg;
    ImageT2<U16> src = cephImage().cloneView();
    imgt::ceph::StitchConf conf = z4CephConf();
    Stitcher::CephImgDesc desc;
    Stitcher::PrcData data{msg};
    std::vector<cv::Mat> zones;
    std::vector<cv::Mat> templs;
    cv::Mat mapX, mapY;
    std::vector<U16> logTable = std::vector<U16>(65536);
    std::vector<U16> curve = std::vector<U16>(65536);
    double meanWarpDiff = 0;
    bool searched = false;

    FinishingStages()
    {
        src.attrib().pixelUm = 48;
        src.attrib().pixelMax = 65535;
        desc.init(src, conf);
        Stitcher::origimagesInit(src, desc, data.orig);
        const auto& lo = data.orig.lower;
        const auto& up = data.orig.upper;
        data.guides.init(desc.pixelMm, imgt::Rect(lo.x, lo.y, lo.w(), lo.h()), imgt::Rect(up.x, up.y, up.w(), up.h()));
        data.guides.evaluateQuality(data.orig, data.prc);
        Stitcher::srcimagesProcess(data.orig, data.src);
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1)
                data.guides.updateForReprocess(data.deltas);
            const cv::Mat lower = bench::wrap(data.src.lower);
            const cv::Mat upper = bench::wrap(data.src.upper);
            for (const auto& g : data.guides)
                if (g.active) {
                    zones.push_back(imgt::cv::regionHeader(lower, g.move.movingBox(g.templRect)));
                    templs.push_back(imgt::cv::regionHeader(upper, g.templRect));
                }
            Stitcher::corrmapsCalc(data.guides, data.src, data.corrmaps);
            Stitcher::corrmapsClassify(data.corrmaps, data.guides, data.classes);
            data.deltas.process(data.guides, data.classes, desc, data.guides.step);
        }
        data.deltas.validate();
        data.deltas.removeRepeat();
        data.deltas.restrictDeltas(conf.maxStretchUm);
        Stitcher::Warper w(msg, conf.warpConfig);
        w.init(desc, data.guides, data.deltas);
        w.fitMappingToTgt(desc);
        bench::buildRemap(w, kCephW, kCephH, mapX, mapY);
        ImageT2<U16> warped;
        w.doWarp(src, warped);
        cv::Mat ref(kCephH, kCephW, CV_16UC1, cv::Scalar(0));
        cv::remap(bench::wrap(src), ref, mapX, mapY, cv::INTER_LANCZOS4, cv::BORDER_TRANSPARENT);
        searched = msg.str().find("warping skipped") == std::string::npos && !w.mappings.empty();
        // Strips read their own band only, the single remap the whole image: they may differ a
        // little at strip borders.
        cv::Mat diff;
        cv::absdiff(bench::wrap(warped), ref, diff);
        meanWarpDiff = cv::mean(diff)[0];

        vexil::CVhDevice::CalcLogLutto16(logTable.data(), 65535);
        for (std::size_t v = 0; v < curve.size(); ++v)
            curve[v] = static_cast<U16>(v / 16);
    }

    // The finishing's pixel work, each stage by its reference: the correlation maps of both passes
    // (cv::matchTemplate), the warp (cv::remap over the same map), the joined image (the halves
    // copied), the reprocess copy of the source, the XQV's and the levels' histograms (cv::calcHist),
    // the logarithm (a table pass), the S-curve fit (a histogram and a table pass) and the two
    // inversions.
    void run(cv::Mat& warped, cv::Mat& joined, cv::Mat& copy)
    {
        cv::Mat r;
        for (std::size_t i = 0; i < zones.size(); ++i) {
            cv::matchTemplate(zones[i], templs[i], r, cv::TM_CCOEFF_NORMED);
            benchmark::DoNotOptimize(r.data);
        }
        const cv::Mat in = bench::wrap(src);
        warped.create(kCephH, kCephW, CV_16UC1);
        warped.setTo(0);
        cv::remap(in, warped, mapX, mapY, cv::INTER_LANCZOS4, cv::BORDER_TRANSPARENT);
        in.copyTo(copy);
        warped(cv::Rect(kDx, 0, kCephW - kDx, kSplit)).copyTo(joined(cv::Rect(0, 0, kCephW - kDx, kSplit)));
        in(cv::Rect(0, kSplit + kDy, kCephW - kDx, kCephH - kSplit - kDy))
            .copyTo(joined(cv::Rect(0, kSplit, kCephW - kDx, kCephH - kSplit - kDy)));
        const int channels[] = {0};
        const int bins[] = {65536};
        const float range[] = {0.0f, 65536.0f};
        const float* ranges[] = {range};
        cv::Mat hist;
        cv::calcHist(&joined, 1, channels, cv::Mat(), hist, 1, bins, ranges);
        bench::tableLoop(logTable, joined, joined);
        cv::calcHist(&joined, 1, channels, cv::Mat(), hist, 1, bins, ranges);
        cv::calcHist(&joined, 1, channels, cv::Mat(), hist, 1, bins, ranges);
        bench::tableLoop(curve, joined, joined);
        cv::bitwise_not(joined, joined);
        cv::bitwise_not(joined, joined);
    }
};

FinishingStages& finishingStages()
{
    static FinishingStages f;
    return f;
}

// Limit 1.5: besides its stages' pixel work the finishing searches (edge images, median-filtered
// bands, classification, shifts), balances the brightness along the seam and blends it, and writes
// a reprocess copy of the halves joined without the warp.
void BM_CephStitchZ4_Stages(benchmark::State& st)
{
    bench::limit(st, 1.5);
    FinishingStages& f = finishingStages();
    // The search must find shifts and the warp agree with the remap over its map, or the references
    // would time other work.
    if (!f.searched)
        std::fprintf(stderr, "%s\n", f.msg.str().c_str());
    bench::require(f.searched && f.meanWarpDiff < 0.5 && !f.zones.empty(), "ceph finishing stages");
    cv::Mat warped, joined(kCephH - kDy, kCephW - kDx, CV_16UC1, cv::Scalar(0)), copy;
    for (auto _ : st) {
        f.run(warped, joined, copy);
        benchmark::DoNotOptimize(joined.data);
    }
    st.counters["guides"] = static_cast<double>(f.zones.size());
    st.counters["meanWarpDiff"] = f.meanWarpDiff;
}

void BM_CephStitchZ4_CopyTo(benchmark::State& st)
{
    const cv::Mat src = bench::wrap(cephImage());
    cv::Mat dst(kCephH - kDy, kCephW - kDx, CV_16UC1);
    for (auto _ : st) {
        src(cv::Rect(kDx, 0, kCephW - kDx, kSplit)).copyTo(dst(cv::Rect(0, 0, kCephW - kDx, kSplit)));
        src(cv::Rect(0, kSplit + kDy, kCephW - kDx, kCephH - kSplit - kDy))
            .copyTo(dst(cv::Rect(0, kSplit, kCephW - kDx, kCephH - kSplit - kDy)));
        benchmark::DoNotOptimize(dst.data);
    }
}

const std::vector<bench::Entry> kBenchmarks = {
    {"BM_ScurveApply_Ours", BM_ScurveApply_Ours, {}},
    {"BM_ScurveApply_TableLoop", BM_ScurveApply_TableLoop, {}},
    {"BM_ScurveApply_CvLutBytes", BM_ScurveApply_CvLutBytes, {}},
    {"BM_ScurveFitCeph_Ours", BM_ScurveFitCeph_Ours, {}},
    {"BM_ScurveFitCeph_TablePass", BM_ScurveFitCeph_TablePass, {}},
    {"BM_ScurveFitCeph_TablePassHist", BM_ScurveFitCeph_TablePassHist, {}},
    {"BM_Preview8bitLive_Ours", BM_Preview8bitLive_Ours, {4, 8}},
    {"BM_Preview8bitLive_ResizeConvert", BM_Preview8bitLive_ResizeConvert, {4, 8}},
    {"BM_Preview8bitLive_HistDraw", BM_Preview8bitLive_HistDraw, {4, 8}},
    {"BM_Preview8bitFinal_Ours", BM_Preview8bitFinal_Ours, {4, 8}},
    {"BM_Preview8bitFinal_ResizeConvert", BM_Preview8bitFinal_ResizeConvert, {4, 8}},
    {"BM_Preview8bitFinal_HistDraw", BM_Preview8bitFinal_HistDraw, {4, 8}},
    {"BM_PartialCalibrate_Ours", BM_PartialCalibrate_Ours, {}},
    {"BM_CephStitchZ4_Ours", BM_CephStitchZ4_Ours, {}},
    {"BM_CephStitchZ4_CopyTo", BM_CephStitchZ4_CopyTo, {}},
    {"BM_CephStitchZ4_Stages", BM_CephStitchZ4_Stages, {}},
};

} // namespace

int main(int argc, char** argv)
{
    // The reprocess copies that calibrateCeph and PartialCalibratePan write would fill the disk over the
    // repetitions: the images folder is a plain file, so those writes fail at once and add no disk time.
    vexil::test::TempDir root("zyrex2finish-bench-");
    vexil::test::writeFile(root.file("Images"), "");
    vexil::envseam::setDefaultRootData(root.path().string() + "/");
    vexil::envseam::setDefaultLogs(root.file("logs") + "/");
    return bench::runTable(argc, argv, kBenchmarks);
}
