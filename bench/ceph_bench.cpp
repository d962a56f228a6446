// The ceph stitcher on a synthetic 2000 x 1800 line-sensor image at 0.144 mm: the
// correlation maps of 61 guides against cv::matchTemplate called directly on the
// same band regions, the warper's strips against one cv::remap over a map of the
// same warp, and the whole stitch with one benchmark per stage. Each pair is
// checked for equal results before it is timed.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <vector>

#include "benchUtil.h"
#include "cephRemap.h"
#include "imgt/ceph/cephStitcher.h"
#include "imgt/cv/opencv/cvMat.h"
#include "imgt/cv/opencv/smoothing.h"
#include "imgt/imageT2.h"

namespace {

using imgt::ImageT2;
using imgt::Rect;
using imgt::ceph::CephStitcher;
using imgt::ceph::StitchConf;

// The lower view begins at row kSplit, lies kOffset columns to the right and repeats kOverlap
// rows. makeSource draws the image with these numbers and makeConf passes the same ones to the
// stitcher, so a change reaches both. The benchmark names spell out 2000x1800 and do not follow a
// change here.
constexpr int kW = 2000;
constexpr int kH = 1800;
constexpr int kSplit = 900;
constexpr int kOverlap = 60;
constexpr int kOffset = 24;
constexpr int kMargin = 30;

// Anatomy-like object: broad smooth structures, a few sharp edges, fine texture and
// noise; seeded, so every run sees the same image.
ImageT2<float> makeObject(int w, int h)
{
    // A fixed seed repeats the image only with the same standard library, since the standard
    // leaves the algorithm of std::normal_distribution open.
    std::mt19937 rng(20240611);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    ImageT2<float> tex(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (float& v : tex)
        v = gauss(rng);
    // Smoothing ties neighbouring noise values together, which gives the texture a size of several
    // pixels that template matching can lock on to.
    ImageT2<float> fine;
    imgt::cv::filterGauss(tex, fine, 1.5, 1.5, 9, 9);
    ImageT2<float> obj(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double gx = (x - 0.45 * w) / (0.35 * w);
            const double gy = (y - 0.5 * h) / (0.4 * h);
            // Without texture the sum stays below 9000 + 14000 + 4254 (the ramp over 2128 columns)
            // + 6000 + 4000 = 37254, which leaves room under the 16-bit limit for the texture and
            // the noise.
            double v = 9000 + 14000 * std::exp(-(gx * gx + gy * gy)) + 2.0 * x;
            v += (std::hypot(x - 0.6 * w, y - 0.4 * h) < 0.12 * w) ? 6000 : 0; // a dense round structure
            v += (x > 0.3 * w && x < 0.33 * w) ? 4000 : 0;                      // a vertical edge pair
            v += 1500 * fine.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y));
            obj.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<float>(v);
        }
    return obj;
}

// The lower half sees the object again, kOffset columns to the right, with a column
// shift of 3 and a row shift that grows from 2 to 8 across the image.
ImageT2<unsigned short> makeSource()
{
    // The object is larger than the image on each side because the lower view reads shifted
    // coordinates: its first column asks for 0 - 24 - 3 = -27, which the margin turns into 37. A
    // kOffset above 61 would index below zero.
    const int margin = 64;
    const ImageT2<float> obj = makeObject(kW + 2 * margin, kH + 2 * margin);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 40.0f);
    ImageT2<unsigned short> src(kW, kH);
    src.attrib().pixelUm = 144;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const bool lower = y >= kSplit;
            // Integer division makes the row shift a staircase: 2 up to column 333, 3 from column
            // 334, and 7 in the last columns. requireKnownShifts repeats this formula and must
            // change with it.
            const int sy = 2 + 6 * x / kW;
            // An object point seen at (X, Y) in the upper view shows up at column X + 27 and row Y
            // + 60 + sy in the lower one. The stitcher is told of the 24 and the 60, so 3 and sy
            // are left for it to find.
            const int ox = lower ? x - kOffset - 3 : x;
            const int oy = lower ? y - kOverlap - sy : y;
            // Noise is drawn per image pixel and not per object pixel, so the two views of the
            // same spot differ and their correlation is not trivially perfect.
            float v = obj.at(static_cast<unsigned long>(ox + margin), static_cast<unsigned long>(oy + margin)) +
                      noise(rng);
            // Converting a float outside the range of unsigned short is undefined behaviour, hence
            // the clamp before the cast.
            v = v < 0 ? 0 : (v > 65535 ? 65535 : v);
            src.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) = static_cast<unsigned short>(v);
        }
    // Hot and dead pixels at fixed places.
    for (int i = 0; i < 200; ++i) {
        // 7919 has no common factor with 2000, so the 200 columns are all different and no pixel
        // is set twice. For i = 1 the pixel is (1919, 329) and becomes 65535; even i give 0.
        const unsigned long x = static_cast<unsigned long>((i * 7919) % kW);
        const unsigned long y = static_cast<unsigned long>((i * 104729) % kH);
        src.at(x, y) = i % 2 ? 65535 : 0;
    }
    return src;
}

StitchConf makeConf(int bandWidth = 0)
{
    StitchConf c;
    // With a band width the crop also covers the column offset and both margins: 980 + 24 + 2 * 30
    // = 1064 columns. Zero keeps the full width.
    c.cropRect = Rect(0, 0, bandWidth > 0 ? bandWidth + kOffset + 2 * kMargin : kW, kH);
    c.columnOffset = kOffset;
    c.overlapRows = kOverlap;
    c.splitRow = kSplit;
    c.overlapMargin = kMargin;
    return c;
}

// Every stage's input, made once: the stitch's own steps up to the warp.
struct Pipeline {
    // Must stay declared ahead of data, whose initialiser uses it; members are initialised in the
    // order of declaration. In the same way src and conf come before the constructor body that
    // reads them.
    std::stringstream msg;
    ImageT2<unsigned short> src;
    StitchConf conf;
    CephStitcher::CephImgDesc desc;
    CephStitcher::PrcData data{msg};
    ImageT2<unsigned short> warped;

    // Runs correlation, classification and deltas twice, then cleans the deltas and warps. The
    // members keep the results of the second pass, which the stage benchmarks take as their input.
    explicit Pipeline(int bandWidth) : src(makeSource()), conf(makeConf(bandWidth))
    {
        desc.init(src, conf);
        bands();
        data.guides.evaluateQuality(data.orig, data.prc);
        CephStitcher::srcimagesProcess(data.orig, data.src);
        CephStitcher::corrmapsCalc(data.guides, data.src, data.corrmaps);
        CephStitcher::corrmapsClassify(data.corrmaps, data.guides, data.classes);
        data.deltas.process(data.guides, data.classes, desc, data.guides.step);
        // Feeds the deltas of the first pass back into the guides; the correlation maps and
        // classes from before this call no longer match them and are computed again below.
        data.guides.updateForReprocess(data.deltas);
        CephStitcher::corrmapsCalc(data.guides, data.src, data.corrmaps);
        CephStitcher::corrmapsClassify(data.corrmaps, data.guides, data.classes);
        data.deltas.process(data.guides, data.classes, desc, data.guides.step);
        shifts();
        CephStitcher::Warper w(msg, conf.warpConfig);
        w.process(src, desc, data.guides, data.deltas, warped);
    }
    // Needs an initialised desc. Kept apart from the constructor so that stageBands can time the
    // same calls.
    void bands()
    {
        CephStitcher::origimagesInit(src, desc, data.orig);
        const auto& lo = data.orig.lower;
        const auto& up = data.orig.upper;
        data.guides.init(desc.pixelMm, Rect(lo.x, lo.y, lo.w(), lo.h()), Rect(up.x, up.y, up.w(), up.h()));
    }
    // Changes the deltas in place and has to run before the warp reads them. stageDeltas repeats
    // these three calls on a vector of its own, so keep both in step.
    void shifts()
    {
        data.deltas.validate();
        data.deltas.removeRepeat();
        data.deltas.restrictDeltas(conf.maxStretchUm);
    }
};

// Built on the first call and then shared by reference. Callers fetch it ahead of their timing
// loop, so the set-up is not measured. The width of 980 is chosen to give the 61 guides that
// corrmapsPair insists on.
Pipeline& band61()
{
    static Pipeline p(980);
    return p;
}

Pipeline& full()
{
    static Pipeline p(0);
    return p;
}

// Ends the whole program and not just the current benchmark, so no timings follow a wrong result.
void fail(const char* what)
{
    std::fprintf(stderr, "%s: results differ\n", what);
    std::abort();
}

// The stitch must find the shifts the image was made with, or the timing means little.
void requireKnownShifts(const Pipeline& p)
{
    int valid = 0;
    for (std::size_t i = 0; i < p.data.deltas.size(); ++i) {
        const auto& d = p.data.deltas[i];
        const auto& g = p.data.guides[i];
        // The centre of the guide's template as an image column, needed because the expected row
        // shift depends on it. At x = 1000 the expected dY is 2 + 3 = 5, and 4 to 6 are accepted;
        // dX may be 2 to 4.
        const int x = g.move.x + p.desc.overlapDn.x() + g.templRect.w() / 2;
        if (d.valid && (std::abs(d.dX - 3) > 1 || std::abs(d.dY - (2 + 6 * x / kW)) > 1))
            fail("stitch shifts");
        valid += d.valid ? 1 : 0;
    }
    // Invalid deltas are skipped above, so without this minimum a stitch that found nothing at all
    // would pass.
    if (valid < 2)
        fail("stitch shifts");
}

// --- Correlation maps of 61 guides: ours against the direct calls ---------------

void corrmapsPair(benchmark::State& state, bool ours)
{
    Pipeline& p = band61();
    // A copy, so that switching on each guide does not touch the shared pipeline. All must be
    // active because the reference computes a map for every guide.
    CephStitcher::GuideVector guides = p.data.guides;
    for (auto& g : guides)
        g.active = true;
    if (guides.size() != 61)
        fail("guide count");
    const cv::Mat lower = bench::wrap(p.data.src.lower);
    const cv::Mat upper = bench::wrap(p.data.src.upper);
    std::vector<cv::Mat> zones;
    std::vector<cv::Mat> templs;
    for (const auto& g : guides) {
        // The search zone comes from the lower band and the template from the upper one. Both
        // lists are filled before the loop, so cutting out regions is not part of the reference's
        // time.
        zones.push_back(imgt::cv::regionHeader(lower, g.move.movingBox(g.templRect)));
        templs.push_back(imgt::cv::regionHeader(upper, g.templRect));
    }
    std::vector<ImageT2<float>> maps;
    std::vector<cv::Mat> ref(guides.size());
    CephStitcher::corrmapsCalc(guides, p.data.src, maps);
    for (std::size_t i = 0; i < guides.size(); ++i) {
        cv::matchTemplate(zones[i], templs[i], ref[i], cv::TM_CCOEFF_NORMED);
        if (!bench::same(maps[i], ref[i]))
            fail("corrmapsCalc");
    }
    for (auto _ : state) {
        if (ours) {
            CephStitcher::corrmapsCalc(guides, p.data.src, maps);
        } else {
            for (std::size_t i = 0; i < guides.size(); ++i) {
                cv::Mat r;
                cv::matchTemplate(zones[i], templs[i], r, cv::TM_CCOEFF_NORMED);
                benchmark::DoNotOptimize(r.data);
            }
        }
        benchmark::ClobberMemory();
    }
    state.counters["guides"] = static_cast<double>(guides.size());
}

// --- Warper strips against one remap over the same warp ---------------------------

void warpPair(benchmark::State& state, bool ours)
{
    Pipeline& p = full();
    CephStitcher::Warper w(p.msg, p.conf.warpConfig);
    w.init(p.desc, p.data.guides, p.data.deltas);
    // The mappings must be complete before buildRemap reads them, so that the single map describes
    // the same strips that doWarp draws.
    w.fitMappingToTgt(p.desc);
    cv::Mat mapX;
    cv::Mat mapY;
    bench::buildRemap(w, kW, kH, mapX, mapY);
    ImageT2<unsigned short> out;
    w.doWarp(p.src, out);
    // BORDER_TRANSPARENT leaves pixels alone whose map entry points far outside the source, such
    // as the -1000 of buildRemap, so the zeros set here remain there.
    cv::Mat ref(kH, kW, CV_16UC1, cv::Scalar(0));
    cv::remap(bench::wrap(p.src), ref, mapX, mapY, cv::INTER_LANCZOS4, cv::BORDER_TRANSPARENT);
    // Strips read their own band only, the single remap the whole image: they may
    // differ a little at strip borders.
    cv::Mat diff;
    cv::absdiff(bench::wrap(out), ref, diff);
    const double mean = cv::mean(diff)[0];
    // Written as a negation so that a NaN fails too. Over 2000 x 1800 pixels the limit allows a
    // summed difference of just under 1,800,000.
    if (!(mean < 0.5))
        fail("warper vs remap");
    for (auto _ : state) {
        if (ours) {
            w.doWarp(p.src, out);
        } else {
            // Clearing is timed as part of the reference, since remap itself does not write the
            // unmapped pixels.
            ref.setTo(0);
            cv::remap(bench::wrap(p.src), ref, mapX, mapY, cv::INTER_LANCZOS4, cv::BORDER_TRANSPARENT);
        }
        benchmark::ClobberMemory();
    }
    state.counters["strips"] = static_cast<double>(w.mappings.size());
    state.counters["meanAbsDiff"] = mean;
}

// --- The whole stitch and its stages ----------------------------------------------

void stitchWhole(benchmark::State& state)
{
    Pipeline& p = full();
    requireKnownShifts(p);
    CephStitcher st;
    ImageT2<unsigned short> dst;
    // An untimed trial run: a non-zero result stops the program with the stitcher's own messages.
    if (st.stitch(p.src, p.conf, dst) != 0)
        fail(st.getMessages().c_str());
    for (auto _ : state) {
        st.stitch(p.src, p.conf, dst);
        benchmark::ClobberMemory();
    }
    state.counters["guides"] = static_cast<double>(p.data.guides.size());
    // The library multiplies this per-iteration value by the iteration count and divides by the
    // time: 3.6 MPixel at 20 ms per stitch reads as 180 MPixel/s.
    state.counters["MPixel/s"] = benchmark::Counter(static_cast<double>(kW) * kH / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void stageBands(benchmark::State& state)
{
    Pipeline& p = full();
    for (auto _ : state) {
        p.desc.init(p.src, p.conf);
        p.bands();
    }
}

void stageQuality(benchmark::State& state)
{
    Pipeline& p = full();
    // A local output pair, so the pipeline's own prc stays as the constructor left it.
    CephStitcher::ImagePair prc;
    for (auto _ : state)
        p.data.guides.evaluateQuality(p.data.orig, prc);
}

void stageMedian(benchmark::State& state)
{
    Pipeline& p = full();
    CephStitcher::ImagePair med;
    for (auto _ : state)
        CephStitcher::srcimagesProcess(p.data.orig, med);
}

void stageCorrmaps(benchmark::State& state)
{
    Pipeline& p = full();
    CephStitcher::GuideVector guides = p.data.guides;
    // Makes the load independent of which guides the earlier steps left inactive.
    for (auto& g : guides)
        g.active = true;
    std::vector<ImageT2<float>> maps;
    for (auto _ : state)
        CephStitcher::corrmapsCalc(guides, p.data.src, maps);
}

void stageClassify(benchmark::State& state)
{
    Pipeline& p = full();
    std::vector<CephStitcher::Classification> classes;
    for (auto _ : state)
        CephStitcher::corrmapsClassify(p.data.corrmaps, p.data.guides, classes);
}

void stageDeltas(benchmark::State& state)
{
    Pipeline& p = full();
    for (auto _ : state) {
        // A new vector per iteration, because the calls after process change the deltas in place
        // and must not start from already cleaned ones.
        CephStitcher::DeltaVector d;
        d.process(p.data.guides, p.data.classes, p.desc, p.data.guides.step);
        d.validate();
        d.removeRepeat();
        d.restrictDeltas(p.conf.maxStretchUm);
        benchmark::DoNotOptimize(d.data());
    }
}

void stageWarp(benchmark::State& state)
{
    Pipeline& p = full();
    ImageT2<unsigned short> out;
    for (auto _ : state) {
        // Construction and the whole process call are timed here, whereas warpPair prepares the
        // mappings first and times doWarp alone.
        CephStitcher::Warper w(p.msg, p.conf.warpConfig);
        w.process(p.src, p.desc, p.data.guides, p.data.deltas, out);
    }
}

void stageBalance(benchmark::State& state)
{
    Pipeline& p = full();
    ImageT2<unsigned short> warped;
    for (auto _ : state) {
        state.PauseTiming();
        // Copied with the timer stopped. Each round thus starts from the unbalanced warp, and
        // p.warped stays intact for stageCompose.
        warped = p.warped.clone();
        state.ResumeTiming();
        CephStitcher::CephBB bb;
        bb.process(p.src, warped, p.desc, p.data.deltas, p.conf.warpConfig);
    }
}

void stageCompose(benchmark::State& state)
{
    Pipeline& p = full();
    CephStitcher st;
    // The clone keeps p.warped unchanged for other benchmarks. It comes straight from the Warper,
    // without the CephBB step.
    ImageT2<unsigned short> warped = p.warped.clone();
    ImageT2<unsigned short> dst;
    for (auto _ : state) {
        CephStitcher::applyBlend(p.src, warped, p.desc, p.conf.warpConfig);
        st.applyOffset(p.src, warped, p.desc, p.conf.warpConfig, dst);
    }
}

// Names of the pairs and stages, in one place.
const struct {
    const char* name;
    void (*fn)(benchmark::State&);
} kBenchmarks[] = {
    {"BM_CorrMaps61_Ours", [](benchmark::State& s) { corrmapsPair(s, true); }},
    {"BM_CorrMaps61_CvMatchTemplate", [](benchmark::State& s) { corrmapsPair(s, false); }},
    {"BM_Warp2000x1800_Ours", [](benchmark::State& s) { warpPair(s, true); }},
    {"BM_Warp2000x1800_CvRemap", [](benchmark::State& s) { warpPair(s, false); }},
    {"BM_stitch_u16_2000x1800", stitchWhole},
    {"BM_stitchStage1_bands", stageBands},
    {"BM_stitchStage2_quality", stageQuality},
    {"BM_stitchStage3_median", stageMedian},
    {"BM_stitchStage4_corrmaps", stageCorrmaps},
    {"BM_stitchStage5_classify", stageClassify},
    {"BM_stitchStage6_deltas", stageDeltas},
    {"BM_stitchStage7_warp", stageWarp},
    {"BM_stitchStage8_balance", stageBalance},
    {"BM_stitchStage9_compose", stageCompose},
};

// The initialiser runs before main, so the table is registered by the time BENCHMARK_MAIN looks
// for benchmarks; the 0 only gives the constant a value. UseRealTime bases iteration counts and
// rates on wall-clock time, which also counts work done on other threads.
const int kRegistered = [] {
    for (const auto& b : kBenchmarks)
        benchmark::RegisterBenchmark(b.name, b.fn)->Unit(benchmark::kMillisecond)->UseRealTime();
    return 0;
}();

} // namespace

BENCHMARK_MAIN();
