// The intraoral sensor's own correction and preprocessing steps on 16-bit sensor images of
// 1500 x 2000 (argument 0) and 2300 x 1800 (argument 1), the references on the same input in the
// same run, checked for equal results first. The landed filters the steps call (interpolator,
// peak filter, extrapolator, queue filters) have pairs of their own elsewhere; here they are timed
// alone as the calibrator and the preprocessor run them.
//
// - CropRemoveLines_*: Calibrator::cropAndRemoveBadLines (image and bad map; a region 8 pixels in
//   from the sides, 5 bad rows and 5 bad columns, sizes cut to multiples of 8) against assembling
//   the same result from cv::Mat row and column ranges. The input is restored outside the timing.
// - ErodeMask_*: the preprocessor's filter mask (frame of 0, 3 x 3 erosion 5 times) against
//   cv::rectangle + cv::erode.
// - PaintCorners_*: corner pixels set to 4095 against cv::Mat::setTo with the mask == 0 comparison.
// - Timed alone (_Ours without a reference): the blemish repair with the interpolator
//   (BlemishInterpolator/<shape>) and with the peak filter (BlemishPeakFilter/<threads>, on the first
//   shape); the corner mask; the corner extrapolation (DICE on); the default queue (guided filter,
//   scale); the whole IntraPreprocessor::process.
//
// OpenCV runs single-threaded on both sides.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <vector>

#include "benchCommon.h"
#include "benchIni.h"
#include "benchUtil.h"
#include "imgt/imageT2.h"
#include "preprc2/filter.h"
#include "preprc2/filterConfigIni.h"
#include "sensor/dallow/calibrator.h"
#include "sensor/dallow/datasetFile.h"
#include "sensor/dallow/intraPreprocessor.h"

namespace {

using imgt::ImageT2;
using imgt::Rect;
using U16 = unsigned short;
using U8 = unsigned char;
using vexil::Sptr;
namespace dallow = vexil::sensor::dallow;

constexpr int kDivisor = 8;
constexpr int kInset = 8;

struct Shape {
    int w, h;
};
constexpr Shape kShapes[] = {{1500, 2000}, {2300, 1800}};

Shape shapeOf(const benchmark::State& st)
{
    return kShapes[st.range(0)];
}

void setPixels(benchmark::State& st, const Shape& s)
{
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * s.w * s.h);
}

// The default [DALLOW] settings, folders in a temporary directory.
void loadConfig()
{
    static const bench::TempIni ini("[DALLOW]\n");
}

const ImageT2<U16>& raw(int shape)
{
    static const std::vector<ImageT2<U16>> imgs = [] {
        std::vector<ImageT2<U16>> v;
        for (const Shape& s : kShapes) {
            v.push_back(bench::makeAnatomy(s.w, s.h, 4095));
            v.back().attrib().pixelUm = 15.0;
        }
        return v;
    }();
    return imgs[static_cast<std::size_t>(shape)];
}

// 0.1 % scattered bad pixels.
const ImageT2<U8>& badMap(int shape)
{
    static const std::vector<ImageT2<U8>> maps = [] {
        std::vector<ImageT2<U8>> v;
        for (const Shape& s : kShapes) {
            ImageT2<U8> map(static_cast<unsigned long>(s.w), static_cast<unsigned long>(s.h),
                            imgt::InitValue<U8>(0, true));
            for (int i = 0; i < s.w * s.h / 1000; ++i)
                map.at(static_cast<unsigned long>((i * 7919) % s.w), static_cast<unsigned long>((i * 104729) % s.h)) = 1;
            v.push_back(map);
        }
        return v;
    }();
    return maps[static_cast<std::size_t>(shape)];
}

Rect regionOf(const Shape& s)
{
    return Rect(kInset, kInset, s.w - 2 * kInset, s.h - 2 * kInset);
}

// Five bad columns and rows inside the region (raw coordinates), in no order.
dallow::Lines badLines(const Shape& s)
{
    dallow::Lines l;
    l.cols = {s.w / 2, kInset + 3, s.w / 3, s.w - kInset - 2, s.w / 5};
    l.rows = {s.h / 4, kInset, s.h - kInset - 1, s.h / 2, s.h / 3};
    return l;
}

// A copy of the raw image in a buffer of its own, for the steps that change pixels in place.
void restore(ImageT2<U16>& work, const ImageT2<U16>& src)
{
    work = src.cloneView();
}

// ---- bad lines ------------------------------------------------------------------------------------

// The kept ranges [begin, end) of 0..n without the sorted, distinct indexes of removed.
std::vector<cv::Range> keptRanges(int n, std::vector<int> removed)
{
    std::sort(removed.begin(), removed.end());
    removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
    std::vector<cv::Range> out;
    int from = 0;
    for (int r : removed) {
        if (r > from)
            out.emplace_back(from, r);
        from = r + 1;
    }
    if (from < n)
        out.emplace_back(from, n);
    return out;
}

// The reference: the region's kept rows and columns copied block by block into a new matrix of the
// divisible size.
cv::Mat assemble(const cv::Mat& src, const Rect& roi, const dallow::Lines& lines)
{
    dallow::Lines rel = lines;
    rel.keepWithinRoi(roi);
    const cv::Mat region = src(cv::Rect(roi.x(), roi.y(), roi.w(), roi.h()));
    const std::vector<cv::Range> cols = keptRanges(roi.w(), rel.cols);
    const std::vector<cv::Range> rows = keptRanges(roi.h(), rel.rows);
    int w = 0, h = 0;
    for (const cv::Range& c : cols)
        w += c.size();
    for (const cv::Range& r : rows)
        h += r.size();
    w -= w % kDivisor;
    h -= h % kDivisor;
    cv::Mat out(h, w, src.type());
    int y = 0;
    for (const cv::Range& r : rows) {
        const int rh = std::min(r.size(), h - y);
        if (rh <= 0)
            break;
        int x = 0;
        for (const cv::Range& c : cols) {
            const int cw = std::min(c.size(), w - x);
            if (cw <= 0)
                break;
            region(cv::Range(r.start, r.start + rh), cv::Range(c.start, c.start + cw))
                .copyTo(out(cv::Rect(x, y, cw, rh)));
            x += cw;
        }
        y += rh;
    }
    return out;
}

void BM_CropRemoveLines_Ours(benchmark::State& st)
{
    const int k = static_cast<int>(st.range(0));
    const Shape s = shapeOf(st);
    const dallow::Lines lines = badLines(s);
    ImageT2<U16> work;
    // A calibrator over a fresh copy of the image and the bad map.
    auto prepare = [&] {
        restore(work, raw(k));
        auto cal = std::make_unique<dallow::Calibrator>();
        cal->setFinalSizeDivisible(kDivisor);
        cal->copyBadMapFrom(badMap(k));
        cal->setImageAsRef(work, regionOf(s));
        return cal;
    };
    std::unique_ptr<dallow::Calibrator> cal = prepare();
    cal->cropAndRemoveBadLines(lines);
    bench::require(bench::same(cal->image, assemble(bench::wrap(raw(k)), regionOf(s), lines)),
                   "cropAndRemoveBadLines");
    for (auto _ : st) {
        st.PauseTiming();
        cal = prepare();
        st.ResumeTiming();
        cal->cropAndRemoveBadLines(lines);
        benchmark::DoNotOptimize(cal->image.origin());
    }
    setPixels(st, s);
}

void BM_CropRemoveLines_OpenCVRanges(benchmark::State& st)
{
    const int k = static_cast<int>(st.range(0));
    const Shape s = shapeOf(st);
    const dallow::Lines lines = badLines(s);
    const cv::Mat img = bench::wrap(raw(k));
    const cv::Mat map = bench::wrap(badMap(k));
    for (auto _ : st) {
        // The bad map goes the same way as the image, as in the calibrator.
        cv::Mat a = assemble(img, regionOf(s), lines);
        cv::Mat b = assemble(map, regionOf(s), lines);
        benchmark::DoNotOptimize(a.data);
        benchmark::DoNotOptimize(b.data);
    }
    setPixels(st, s);
}

// ---- blemishes, timed alone -----------------------------------------------------------------------

void runBlemishes(benchmark::State& st, int shape, const dallow::Calibrator::PeakFilterOptions& options)
{
    const Shape s = kShapes[shape];
    ImageT2<U16> work;
    for (auto _ : st) {
        st.PauseTiming();
        restore(work, raw(shape));
        dallow::Calibrator cal;
        cal.setPeakFilterOptions(options);
        cal.copyBadMapFrom(badMap(shape));
        cal.setImageAsRef(work, Rect(0, 0, s.w, s.h));
        cal.cropAndRemoveBadLines(dallow::Lines());
        st.ResumeTiming();
        cal.interpolateBlemishes();
        benchmark::DoNotOptimize(cal.image.origin());
    }
    setPixels(st, s);
}

void BM_BlemishInterpolator_Ours(benchmark::State& st)
{
    runBlemishes(st, static_cast<int>(st.range(0)), dallow::Calibrator::PeakFilterOptions());
}

void BM_BlemishPeakFilter_Ours(benchmark::State& st)
{
    dallow::Calibrator::PeakFilterOptions o;
    o.enabled = true;
    o.threadCount = static_cast<int>(st.range(0));
    runBlemishes(st, 0, o);
}

// ---- preprocessor ---------------------------------------------------------------------------------

// A big sensor with rounded corners: both cuts and all four roundings.
class Capture : public dallow::DataGetterFacade {
public:
    ImageT2<U16>& getImage() override { return image; }
    const ImageT2<U16>& getImage() const override { return image; }
    bool getLumnetEnabled() const override { return false; }
    int getKv() const override { return 60; }
    int getMa() const override { return 4; }
    int getExpTime() const override { return 100; }
    int getBinning() const override { return 1; }
    double getDap() const override { return 0; }
    std::string getBoxSwVersion() const override { return ""; }
    int getCameraSerialNo() const override { return 1; }
    dallow::CameraVersion getCameraVersion() const override
    {
        dallow::CameraVersion v;
        v.setFpgaVer("90");
        v.setSensorType(2);
        return v;
    }

    ImageT2<U16> image;
};

dallow::IntraPreprocessor makePreprocessor()
{
    loadConfig();
    return dallow::IntraPreprocessor(Sptr<dallow::QueueIntraBuilder>(new dallow::QueueIntraBuilder(
        Sptr<vexil::preprc2::FilterConfigFactory>(
            new vexil::preprc2::FilterConfigIniFactory(vexil::preprc2::SENSOR_DALLOW, 0)),
        nullptr)));
}

ImageT2<U8> cornerMask(int shape)
{
    Capture c;
    c.image = raw(shape);
    ImageT2<U8> mask;
    makePreprocessor().generateMaskForImage(c.image, c, mask);
    return mask;
}

void BM_IntraMask_Ours(benchmark::State& st)
{
    const int k = static_cast<int>(st.range(0));
    Capture c;
    c.image = raw(k);
    dallow::IntraPreprocessor p = makePreprocessor();
    ImageT2<U8> mask;
    for (auto _ : st) {
        p.generateMaskForImage(c.image, c, mask);
        benchmark::DoNotOptimize(mask.origin());
    }
    setPixels(st, shapeOf(st));
}

cv::Mat erodeReference(const cv::Mat& mask)
{
    cv::Mat e = mask.clone();
    cv::rectangle(e, cv::Rect(0, 0, e.cols, e.rows), cv::Scalar(0), 1);
    cv::erode(e, e, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)), cv::Point(-1, -1), 5);
    return e;
}

void BM_ErodeMask_Ours(benchmark::State& st)
{
    const ImageT2<U8> mask = cornerMask(static_cast<int>(st.range(0)));
    dallow::IntraPreprocessor p = makePreprocessor();
    ImageT2<U8> eroded;
    p.erodeMask(mask, eroded);
    bench::require(bench::same(eroded, erodeReference(bench::wrap(mask))), "erodeMask");
    for (auto _ : st) {
        p.erodeMask(mask, eroded);
        benchmark::DoNotOptimize(eroded.origin());
    }
    setPixels(st, shapeOf(st));
}

void BM_ErodeMask_OpenCVErode(benchmark::State& st)
{
    const ImageT2<U8> mask = cornerMask(static_cast<int>(st.range(0)));
    const cv::Mat m = bench::wrap(mask);
    for (auto _ : st) {
        cv::Mat e = erodeReference(m);
        benchmark::DoNotOptimize(e.data);
    }
    setPixels(st, shapeOf(st));
}

void BM_PaintCorners_Ours(benchmark::State& st)
{
    const int k = static_cast<int>(st.range(0));
    const ImageT2<U8> mask = cornerMask(k);
    ImageT2<U16> img = raw(k).cloneView();
    dallow::IntraPreprocessor p = makePreprocessor();
    p.paintCorners(img, mask);
    cv::Mat ref = bench::wrap(raw(k)).clone();
    ref.setTo(4095, bench::wrap(mask) == 0);
    bench::require(bench::same(img, ref), "paintCorners");
    // Painting again paints the same pixels.
    for (auto _ : st) {
        p.paintCorners(img, mask);
        benchmark::DoNotOptimize(img.origin());
    }
    setPixels(st, shapeOf(st));
}

void BM_PaintCorners_OpenCVSetTo(benchmark::State& st)
{
    const int k = static_cast<int>(st.range(0));
    const ImageT2<U8> mask = cornerMask(k);
    cv::Mat img = bench::wrap(raw(k)).clone();
    const cv::Mat m = bench::wrap(mask);
    for (auto _ : st) {
        img.setTo(4095, m == 0);
        benchmark::DoNotOptimize(img.data);
    }
    setPixels(st, shapeOf(st));
}

void BM_IntraExtrapolateCorners_Ours(benchmark::State& st)
{
    const int k = static_cast<int>(st.range(0));
    const ImageT2<U8> mask = cornerMask(k);
    dallow::IntraPreprocessor p = makePreprocessor();
    ImageT2<U16> img;
    for (auto _ : st) {
        st.PauseTiming();
        restore(img, raw(k));
        st.ResumeTiming();
        p.extrapolateCorners(img, mask);
        benchmark::DoNotOptimize(img.origin());
    }
    setPixels(st, shapeOf(st));
}

void BM_IntraQueueDefault_Ours(benchmark::State& st)
{
    const int k = static_cast<int>(st.range(0));
    const ImageT2<U8> mask = cornerMask(k);
    dallow::IntraPreprocessor p = makePreprocessor();
    ImageT2<U8> eroded;
    p.erodeMask(mask, eroded);
    Capture c;
    for (auto _ : st) {
        st.PauseTiming();
        restore(c.image, raw(k));
        const Sptr<vexil::preprc2::Queue> q = makePreprocessor().makeQueue(c);
        vexil::preprc2::MaskedImage<U16> masked(c.image);
        masked.mask = eroded;
        st.ResumeTiming();
        q->process(masked);
        benchmark::DoNotOptimize(c.image.origin());
    }
    setPixels(st, shapeOf(st));
}

void BM_IntraProcess_Ours(benchmark::State& st)
{
    const int k = static_cast<int>(st.range(0));
    Capture c;
    for (auto _ : st) {
        st.PauseTiming();
        restore(c.image, raw(k));
        dallow::IntraPreprocessor p = makePreprocessor();
        st.ResumeTiming();
        if (p.process(c) != 1)
            st.SkipWithError("process failed");
        benchmark::DoNotOptimize(c.image.origin());
    }
    setPixels(st, shapeOf(st));
}

const std::vector<bench::Entry> kBenchmarks = {
    {"BM_CropRemoveLines_Ours", BM_CropRemoveLines_Ours, {0, 1}},
    {"BM_CropRemoveLines_OpenCVRanges", BM_CropRemoveLines_OpenCVRanges, {0, 1}},
    {"BM_BlemishInterpolator_Ours", BM_BlemishInterpolator_Ours, {0, 1}},
    {"BM_BlemishPeakFilter_Ours", BM_BlemishPeakFilter_Ours, {1, 2, 4, 8}},
    {"BM_IntraMask_Ours", BM_IntraMask_Ours, {0, 1}},
    {"BM_ErodeMask_Ours", BM_ErodeMask_Ours, {0, 1}},
    {"BM_ErodeMask_OpenCVErode", BM_ErodeMask_OpenCVErode, {0, 1}},
    {"BM_PaintCorners_Ours", BM_PaintCorners_Ours, {0, 1}},
    {"BM_PaintCorners_OpenCVSetTo", BM_PaintCorners_OpenCVSetTo, {0, 1}},
    {"BM_IntraExtrapolateCorners_Ours", BM_IntraExtrapolateCorners_Ours, {0, 1}},
    {"BM_IntraQueueDefault_Ours", BM_IntraQueueDefault_Ours, {0, 1}},
    {"BM_IntraProcess_Ours", BM_IntraProcess_Ours, {0, 1}},
};

} // namespace

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv, kBenchmarks);
}
