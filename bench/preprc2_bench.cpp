// The S-curve filter on 16-bit pan (2868 x 1434) and ceph (2176 x 1792) images with three regions.
//
// - ScurveProcess: the whole filter, 30 iterations of a shift search that never meets its bounds.
// - ScurveShiftSearch: the search alone; iteration_s is the time of one iteration, which must not
//   grow with the image (it works on 65536-bin histograms).
// - ScurveMapRegions: the filter with one small analysis region and no search iterations, so its
//   time is the table mapping of the three target regions plus a fixed table set-up; compared with
//   LutT::applyTo alone and with a plain per-pixel loop over the same pixels (the filter maps with
//   applyTo; ScurveTableSetup is the fixed part). The filter, applyTo and the loop are first checked
//   to give the same pixels.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imgt/histogram.h"
#include "imgt/imageT2.h"
#include "imgt/lut.h"
#include "preprc2/scurveFilter.h"

namespace {

using imgt::ImageT2;
using imgt::Rect;
using vexil::preprc2::MaskedImage;
using vexil::preprc2::Scurve;
using vexil::preprc2::ScurveFilter;
using Lut = imgt::LutT<unsigned short>;

struct Shape {
    int w;
    int h;
};
const Shape kShapes[] = {{2868, 1434}, {2176, 1792}};

const Shape& shapeOf(benchmark::State& st)
{
    const Shape& s = kShapes[st.range(0)];
    st.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h));
    return s;
}

// A dark-to-bright ramp across the width with fixed-generator noise, 16-bit range.
ImageT2<unsigned short> makeImage(const Shape& s)
{
    ImageT2<unsigned short> img(static_cast<unsigned long>(s.w), static_cast<unsigned long>(s.h));
    unsigned v = 12345;
    for (int y = 0; y < s.h; ++y) {
        unsigned short* row = &img.at(0, static_cast<unsigned long>(y));
        for (int x = 0; x < s.w; ++x) {
            v = v * 1103515245u + 12345u;
            row[x] = static_cast<unsigned short>(2000 + x * 50000 / s.w + ((v >> 16) & 0x07ff));
        }
    }
    return img;
}

// Three side-by-side regions covering the image, as the exposure ranges of a pan image.
std::vector<Rect> threeRegions(const Shape& s)
{
    const int a = s.w / 3;
    const int b = 2 * s.w / 3;
    return {Rect(0, 0, a, s.h), Rect(a, 0, b - a, s.h), Rect(b, 0, s.w - b, s.h)};
}

// A pan-like spline S-curve on the 16-bit scale, 12-bit output.
ScurveFilter makeFilter()
{
    ScurveFilter f(nullptr);
    f.setEnabled(true);
    f.setTgtMax(4095);
    f.curve.name = "bench";
    f.curve.mode = Scurve::spline;
    f.curve.inPercent = 0.5;
    f.curve.outPercent = 0.55;
    for (const auto& p : {std::pair<int, int>{0, 0}, {687, 245}, {812, 409}, {937, 819}, {1156, 2252}, {1312, 3276},
                          {1406, 3686}, {1562, 3891}, {4095, 4095}})
        f.curve.points.emplace_back(p.first * 16, p.second * 16);
    return f;
}

// Approximate search whose low bound is never met: maxIterCount + 2 evaluations.
void setNeverMet(ScurveFilter& f)
{
    f.maxIterCount = 30;
    f.clipLow = 0.3;
    f.clipHigh = -1;
    f.clipPrecision = 0;
    f.clipLow16 = {65535, 65535};
    f.lutShiftRight = 16;
}

void mapPlain(const Lut& lut, ImageT2<unsigned short>& img, const std::vector<Rect>& regions)
{
    const unsigned short* t = lut.table().data();
    const std::size_t stride = img.dataRowLength();
    for (const Rect& r : regions)
        for (int y = r.y(); y < r.y() + r.h(); ++y) {
            unsigned short* p = img.origin() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(r.x());
            for (int x = 0; x < r.w(); ++x)
                p[x] = t[p[x]];
        }
}

bool samePixels(const ImageT2<unsigned short>& a, const ImageT2<unsigned short>& b)
{
    if (a.w() != b.w() || a.h() != b.h())
        return false;
    for (int y = 0; y < a.h(); ++y)
        for (int x = 0; x < a.w(); ++x)
            if (a.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) !=
                b.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)))
                return false;
    return true;
}

// Pixels and pixel maximum of src back into img (same size, compact), outside the timing.
void restore(const ImageT2<unsigned short>& src, ImageT2<unsigned short>& img)
{
    std::copy(src.origin(), src.origin() + src.dataCapasity(), img.origin());
    img.attrib().pixelMax = src.attrib().pixelMax;
}

void setPixels(benchmark::State& st, const Shape& s)
{
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * s.w * s.h);
}

void BM_ScurveProcess_Ours(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    const ImageT2<unsigned short> src = makeImage(s);
    ScurveFilter f = makeFilter();
    setNeverMet(f);
    f.getTask().srcRoi = threeRegions(s);
    f.getTask().tgtRoi = threeRegions(s);
    ImageT2<unsigned short> img = src.clone();
    MaskedImage<unsigned short> m(img);
    for (auto _ : st) {
        st.PauseTiming();
        restore(src, img);
        st.ResumeTiming();
        if (f.process(m) != vexil::preprc2::ERRC_DONE)
            st.SkipWithError("process failed");
        benchmark::DoNotOptimize(img.origin());
    }
    setPixels(st, s);
}

void BM_ScurveShiftSearch_Ours(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    const ImageT2<unsigned short> img = makeImage(s);
    ScurveFilter f = makeFilter();
    setNeverMet(f);
    Scurve scaled;
    Lut base;
    f.makeScaledCurveAndLut(f.curve, img.attrib().pixelMax, scaled, base);
    imgt::HistogramT<unsigned short> hist;
    f.makeHistogramFromRois(img, threeRegions(s), hist);
    const int s0 = f.calcInitialLutShift(hist, base, scaled);
    Lut shifted;
    imgt::HistogramT<unsigned short> mapped;
    for (auto _ : st) {
        const int shift = f.calcFineTunedLutShift(hist, base, scaled, s0, shifted, mapped);
        benchmark::DoNotOptimize(shift);
    }
    const int evaluations = f.maxIterCount + 2;
    st.counters["iteration_s"] = benchmark::Counter(
        evaluations, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The table the filter maps with, and the filter set up for mapping only.
struct MapSetup {
    ScurveFilter filter = makeFilter();
    Lut lut;

    explicit MapSetup(const Shape& s, const ImageT2<unsigned short>& img)
    {
        filter.maxIterCount = 0;
        filter.getTask().srcRoi = {Rect(0, 0, 64, 64)};
        filter.getTask().tgtRoi = threeRegions(s);
        imgt::HistogramT<unsigned short> roiHist;
        imgt::HistogramT<unsigned short> mappedHist;
        lut = filter.makeStaticCurveLut(img, filter.getTask().srcRoi, roiHist, mappedHist);
    }
};

// Whether the filter, applyTo and the plain loop give the same pixels on a fresh image.
bool mappingsAgree(const Shape& s)
{
    const ImageT2<unsigned short> src = makeImage(s);
    MapSetup m(s, src);
    ImageT2<unsigned short> byFilter = src.clone();
    MaskedImage<unsigned short> masked(byFilter);
    if (m.filter.process(masked) != vexil::preprc2::ERRC_DONE)
        return false;
    ImageT2<unsigned short> byApply = src.clone();
    for (const Rect& r : threeRegions(s))
        m.lut.applyTo(byApply, r);
    ImageT2<unsigned short> byLoop = src.clone();
    mapPlain(m.lut, byLoop, threeRegions(s));
    return samePixels(byFilter, byApply) && samePixels(byApply, byLoop);
}

// Times map(setup, image) over a fresh copy of the image each round.
template <typename Map>
void timeMapping(benchmark::State& st, Map map)
{
    const Shape& s = shapeOf(st);
    const ImageT2<unsigned short> src = makeImage(s);
    MapSetup m(s, src);
    ImageT2<unsigned short> img = src.clone();
    for (auto _ : st) {
        st.PauseTiming();
        restore(src, img);
        st.ResumeTiming();
        map(m, img);
        benchmark::DoNotOptimize(img.origin());
    }
    setPixels(st, s);
}

void BM_ScurveMapRegions_Ours(benchmark::State& st)
{
    if (!mappingsAgree(kShapes[st.range(0)]))
        st.SkipWithError("results differ");
    timeMapping(st, [](MapSetup& m, ImageT2<unsigned short>& img) {
        MaskedImage<unsigned short> masked(img);
        m.filter.process(masked);
    });
}

// The same filter without target regions: the fixed table set-up alone (curve table, analysis
// histogram, one search evaluation), which does not grow with the image.
void BM_ScurveTableSetup_Ours(benchmark::State& st)
{
    const Shape& s = shapeOf(st);
    ImageT2<unsigned short> img = makeImage(s);
    MapSetup m(s, img);
    m.filter.getTask().tgtRoi.clear();
    MaskedImage<unsigned short> masked(img);
    for (auto _ : st) {
        m.filter.process(masked);
        img.attrib().pixelMax = 65535;
        benchmark::DoNotOptimize(img.origin());
    }
}

void BM_ScurveMapRegions_LutApplyTo(benchmark::State& st)
{
    timeMapping(st, [](MapSetup& m, ImageT2<unsigned short>& img) {
        for (const Rect& r : m.filter.getTask().tgtRoi)
            m.lut.applyTo(img, r);
    });
}

void BM_ScurveMapRegions_PlainLoop(benchmark::State& st)
{
    timeMapping(st, [](MapSetup& m, ImageT2<unsigned short>& img) { mapPlain(m.lut, img, m.filter.getTask().tgtRoi); });
}

void shapes(benchmark::internal::Benchmark* b)
{
    b->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

BENCHMARK(BM_ScurveProcess_Ours)->Apply(shapes);
BENCHMARK(BM_ScurveShiftSearch_Ours)->Apply(shapes);
BENCHMARK(BM_ScurveMapRegions_Ours)->Apply(shapes);
BENCHMARK(BM_ScurveTableSetup_Ours)->Apply(shapes);
BENCHMARK(BM_ScurveMapRegions_LutApplyTo)->Apply(shapes);
BENCHMARK(BM_ScurveMapRegions_PlainLoop)->Apply(shapes);

BENCHMARK_MAIN();
