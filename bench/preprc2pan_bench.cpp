// The panoramic layer preprocessing on a 2868 x 1434 layer-like image (14-bit anatomy-like shading,
// an implant-like edge, noise, hot and dead pixels) with three exposure ranges listed right to left
// and 10-pixel gaps, program 2000, DICE2 on.
//
// - PanQueue_Ours: QueuePanBuilder::build and the queue's run on a copy of the layer (logarithm,
//   three DICE2 passes, Gauss seams, three S-curves, two blenders, final scale). No reference: a
//   time budget to follow over time.
// - PanPool_Ours/<limit>: 100 such layers through the worker pool, each worker building and running
//   its own queue on its own copy, with limit 1 and with limit = the core count (Env::getSysInfo);
//   the ratio of the two is the pool's speed-up. Real time, one iteration each.
// - Clip5percent_*: the 8-bit window of an output image (histogram, 0.5 % limits, table) against
//   cv::normalize(NORM_MINMAX) to 8 bits, on a layer whose 0.5 % limits are its minimum and maximum
//   (a black and a saturated band), so that both give the same image (within 1 for rounding).
//
// Every pair is checked for equal results before it is timed. OpenCV runs on one thread.
//
// Pair names: BM_<operation>_Ours and BM_<operation>_<reference>; all names are in kBenchmarks.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "benchCommon.h"
#include "benchIni.h"
#include "benchUtil.h"
#include "core/env.h"
#include "core/logBase.h"
#include "preprc2/filterConfigIni.h"
#include "preprc2/imageWithMarkerGuides.h"
#include "preprc2/queuePanBuilder.h"
#include "preprc2/workerGroup.h"

namespace {

using imgt::ImageT2;
using imgt::Rect;
using vexil::Sptr;
using namespace vexil::preprc2;
using U16 = unsigned short;

constexpr int kW = 2868;
constexpr int kH = 1434;
constexpr int kProg = 2000;
constexpr int kLayers = 100;

const std::vector<Rect>& ranges()
{
    static const std::vector<Rect> r{Rect(1912, 0, 956, kH), Rect(966, 0, 936, kH), Rect(0, 0, 956, kH)};
    return r;
}

const ImageT2<U16>& layer()
{
    // DICE2 on for the panoramic section.
    static const bench::TempIni config("[ZYREX2_P]\nDice2Enabled = 1\n");
    static const ImageT2<U16> img = [] {
        ImageT2<U16> i = bench::makeAnatomy(kW, kH, 16383);
        i.attrib().pixelUm = 100;
        return i;
    }();
    return img;
}

class LayerSource : public PreprcSource {
public:
    explicit LayerSource(ImageT2<U16>& img) : m_img(img) {}
    const ImageT2<U16>& getSrcImage() const override { return m_img; }
    Rect getSrcImageRoi() const override { return m_img.box(); }
    ImageT2<U16>& getTgtImage() override { return m_img; }
    double getPixelMm() const override { return 0.1; }
    int getProg() const override { return kProg; }
    bool isBothTmjSidesExposured() const override { return false; }
    std::vector<Rect> getExposuredRois() const override { return ranges(); }

private:
    ImageT2<U16>& m_img;
};

// The layer as the pool's job processes it: a copy, its queue built and run.
ImageT2<U16> preprocess(const ImageT2<U16>& src, const std::function<bool()>& stop)
{
    ImageT2<U16> img = src.clone();
    LayerSource source(img);
    QueuePanBuilder builder(source, Sptr<FilterConfigFactory>(new FilterConfigIniFactory(SENSOR_ZYREX2, kProg)),
                            vexil::LogMock::get());
    const Sptr<Queue> queue = builder.build();
    MaskedImage<U16> m(img, source.getSrcImageRoi());
    if (!queue->process(m, stop))
        throw WorkCancelled();
    return img;
}

void BM_PanQueue_Ours(benchmark::State& st)
{
    const ImageT2<U16>& src = layer();
    for (auto _ : st) {
        ImageT2<U16> out = preprocess(src, [] { return false; });
        benchmark::DoNotOptimize(out.origin());
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kW * kH);
}

class LayerWorker : public GenericWorker {
public:
    LayerWorker(int tid, int idx, WorkerStatusListener& l) : GenericWorker(tid, idx, l) {}
    ~LayerWorker() override { join(); }

    Sptr<Worker> createCopy(int tid, int idx, WorkerStatusListener& l) override
    {
        return Sptr<Worker>(new LayerWorker(tid, idx, l));
    }
    void doWork() override
    {
        const ImageT2<U16> out = preprocess(layer(), [this] { return isStopRequested(); });
        benchmark::DoNotOptimize(out.origin());
    }
};

int coreCount()
{
    const int n = vexil::Env::getSysInfo().cpuCount;
    return n > 0 ? n : 1;
}

struct Limit : CpuConfig {
    explicit Limit(int n) : n(n) {}
    int getThreadsMaxCount() const override { return n; }
    int getCpuCoreCount() const override { return coreCount(); }
    int n;
};

void BM_PanPool_Ours(benchmark::State& st)
{
    const int limit = st.range(0) == 0 ? coreCount() : static_cast<int>(st.range(0));
    layer();
    for (auto _ : st) {
        WorkerGroup pool;
        pool.setWorkerSeed(new LayerWorker(0, 0, pool));
        pool.loadConfig(Limit(limit));
        for (int i = 0; i < kLayers; ++i)
            pool.process(i);
        pool.join();
        bench::require(pool.getDoneIndexes().size() == static_cast<std::size_t>(kLayers), "pool: every layer done");
    }
    st.SetLabel("limit " + std::to_string(limit));
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kLayers);
}

// The layer with a black band on top and a saturated one at the bottom, 1.4 % of the pixels each.
const ImageWithMarkerGuides8& clipLayer()
{
    static ImageWithMarkerGuides8 img;
    if (img.isEmpty()) {
        ImageT2<U16> src = layer().clone();
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < kW; ++x) {
                src.at(x, y) = 0;
                src.at(x, kH - 1 - y) = 16383;
            }
        static_cast<ImageT2<U16>&>(img) = src;
    }
    return img;
}

void BM_Clip5percent_Ours(benchmark::State& st)
{
    ImageWithMarkerGuides8 img;
    static_cast<ImageT2<U16>&>(img) = clipLayer();
    for (auto _ : st) {
        img.clip5percent();
        benchmark::DoNotOptimize(img.getFinalImage8bit().origin());
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kW * kH);
}

void BM_Clip5percent_OpenCVNormalize(benchmark::State& st)
{
    const cv::Mat src = bench::wrap(static_cast<const ImageT2<U16>&>(clipLayer()));
    cv::Mat dst;
    for (auto _ : st) {
        cv::normalize(src, dst, 0, 255, cv::NORM_MINMAX, CV_8U);
        benchmark::DoNotOptimize(dst.data);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kW * kH);
}

void checkClip()
{
    ImageWithMarkerGuides8 img;
    static_cast<ImageT2<U16>&>(img) = clipLayer();
    img.clip5percent();
    cv::Mat ref;
    cv::normalize(bench::wrap(static_cast<const ImageT2<U16>&>(img)), ref, 0, 255, cv::NORM_MINMAX, CV_8U);
    bench::require(bench::within(img.getFinalImage8bit(), ref, 1.0), "clip5percent");
}

const std::vector<bench::Entry> kBenchmarks = {
    {"BM_PanQueue_Ours", BM_PanQueue_Ours, {}},
    {"BM_PanPool_Ours", BM_PanPool_Ours, {1, 0}},
    {"BM_Clip5percent_Ours", BM_Clip5percent_Ours, {}},
    {"BM_Clip5percent_OpenCVNormalize", BM_Clip5percent_OpenCVNormalize, {}},
};

} // namespace

int main(int argc, char** argv)
{
    checkClip();
    return bench::runTable(argc, argv, kBenchmarks);
}
