// The DICE enhancement against OpenCV yardsticks on the same images in the same run:
// - B9: the float detail pyramid (decompose + rebuild) with all-1 gains and with the pan gain table,
//   against a Laplacian composite of cv::buildPyramid + per-level cv::pyrUp/cv::subtract + rebuild
//   with cv::pyrUp/cv::add; the all-1 pair is checked for equal results first.
// - B10: the 2 x 2 spike filter against cv::medianBlur(3) on float: one neighbourhood pass each,
//   held to the default limit.
// - B11: the DICE2 filter end to end at 99 um (no upscale), 120 um (Lanczos up and down) and 20 um
//   (two extra levels) against the sum of its OpenCV primitives: convertTo float, the B9 composite,
//   the Lanczos resizes where the filter makes them, convertTo 16 bit, LUT stretch.
// - DiceEngine: the legacy and residual-gain engines on a 2868 x 1434 region of a pan image and on a
//   whole 2176 x 1792 image, against a 16-bit Laplacian pyramid of the same depth (cv::pyrDown,
//   cv::pyrUp, cv::subtract to 16S, rebuild with cv::add); a cost yardstick, not the same result.
// - DiceMean: the engines' 3 x 3 mean against cv::blur 3 x 3 (interior pixels checked within 1:
//   the engines floor, OpenCV rounds).
// - DiceMedian: the engines' 2 x 2 spike step on the 16-bit detail against cv::medianBlur 3, one
//   neighbourhood pass each; DiceSubtract, DiceAdd: the saturating detail and rebuild steps against
//   cv::subtract to 16S and cv::add to 16U (equal pixels).
// Pairs are named <Name>_Ours and <Name>_Ref (B9PyramidGains_Ours is timed alone: its ratio to
// B9PyramidUnity_Ours is the cost of the gain functor). The engines' references are yardsticks for
// other work, reported but not held to a limit.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "imgt/filter/imagePyramid.h"
#include "imgt/filter/pixelPeakFilter2x2.h"
#include "imgt/filter/pyramidGainCalculatorAsymm.h"
#include "imgt/lut.h"
#include "legacy/imageprocess/Pyramid.h"
#include "preprc2/dice2Config.h"
#include "preprc2/dice2Filter.h"
#include "preprc2/pyramid2.h"

#include "benchCommon.h"
#include "benchUtil.h"

namespace {

using bench::wrap;
using imgt::ImageT2;
using imgt::Rect;
using imgt::Size;
using U16 = unsigned short;
using Pyramid = imgt::filter::ImagePyramid<float, float>;
using Asymm = imgt::filter::PyramidGainCalculatorAsymm<float, float>;
using vexil::preprc2::Dice1bFilter;
using vexil::preprc2::Dice2Config;
using vexil::preprc2::Dice2Filter;
using vexil::preprc2::DiceFilter1;
using vexil::preprc2::MaskedImage;

struct Shape {
    int w;
    int h;
};
const Shape kPan{3000, 1500};
const Shape kIo{1500, 1000};
const Shape kCeph{2176, 1792};
const Rect kPanRegion(66, 33, 2868, 1434);

// The inputs, made once: 0 pan 16-bit, 1 ceph 16-bit, 2 pan 12-bit, 3 io 12-bit.
const ImageT2<U16>& input(int which)
{
    static const ImageT2<U16> images[] = {bench::makeAnatomy(kPan.w, kPan.h, 65535),
                                          bench::makeAnatomy(kCeph.w, kCeph.h, 65535),
                                          bench::makeAnatomy(kPan.w, kPan.h, 4095),
                                          bench::makeAnatomy(kIo.w, kIo.h, 4095)};
    return images[which];
}
const ImageT2<U16>& pan16()
{
    return input(0);
}
const ImageT2<U16>& ceph16()
{
    return input(1);
}
const ImageT2<U16>& pan12()
{
    return input(2);
}
const ImageT2<U16>& io12()
{
    return input(3);
}
const ImageT2<float>& panFloat()
{
    static const ImageT2<float> img = pan12().convert<float>();
    return img;
}

std::shared_ptr<Asymm> unityGains(std::size_t n)
{
    auto c = std::make_shared<Asymm>();
    c->levels.resize(n);
    return c;
}

std::shared_ptr<Dice2Filter::Calculator> panGains(std::size_t n)
{
    Dice2Filter f(nullptr);
    f.gainConfigs = vexil::preprc2::Dice2ConfigIni("ZYREX2_P").getDefaultGainConfig();
    f.effectStrength = 1.0;
    return f.makeCalculator(n, 0.099);
}

// The Laplacian composite of B9: decomposition and rebuild with plain additions.
cv::Mat cvLaplacianRoundTrip(const cv::Mat& src, int levels)
{
    std::vector<cv::Mat> pyr;
    cv::buildPyramid(src, pyr, levels - 1);
    std::vector<cv::Mat> lap(pyr.size());
    cv::Mat up;
    for (std::size_t i = 0; i + 1 < pyr.size(); ++i) {
        cv::pyrUp(pyr[i + 1], up, pyr[i].size());
        cv::subtract(pyr[i], up, lap[i]);
    }
    cv::Mat res = pyr.back();
    for (std::size_t i = pyr.size() - 1; i-- > 0;) {
        cv::pyrUp(res, up, pyr[i].size());
        cv::add(up, lap[i], res);
    }
    return res;
}

int levelCount(const Size& s)
{
    return static_cast<int>(Pyramid().calcLevelDims(s).size());
}

void setRate(benchmark::State& st, long long pixels)
{
    st.counters["MPixel/s"] =
        benchmark::Counter(static_cast<double>(pixels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- B9

void runPyramid(benchmark::State& st, const Dice2Filter::Calculator& calc)
{
    for (auto _ : st) {
        Pyramid p;
        p.downsampleFrom(panFloat());
        p.upsampleFromTop(calc);
        benchmark::DoNotOptimize(p.levels[0].result.origin());
    }
    setRate(st, kPan.w * static_cast<long long>(kPan.h));
}

void B9PyramidUnity_Ours(benchmark::State& st)
{
    runPyramid(st, *unityGains(static_cast<std::size_t>(levelCount(panFloat().view().dims()))));
}
void B9PyramidGains_Ours(benchmark::State& st)
{
    runPyramid(st, *panGains(static_cast<std::size_t>(levelCount(panFloat().view().dims()))));
}
void B9PyramidUnity_Ref(benchmark::State& st)
{
    st.counters["limit"] = 1.3;
    const int n = levelCount(panFloat().view().dims());
    for (auto _ : st) {
        cv::Mat r = cvLaplacianRoundTrip(wrap(panFloat()), n);
        benchmark::DoNotOptimize(r.data);
    }
    setRate(st, kPan.w * static_cast<long long>(kPan.h));
}

// ---- B10

void B10PeakFilter2x2_Ours(benchmark::State& st)
{
    ImageT2<float> img = panFloat().cloneView();
    const imgt::filter::PixelPeakFilter2x2 f(0.5);
    for (auto _ : st)
        f.apply(img);
    setRate(st, kPan.w * static_cast<long long>(kPan.h));
}
void B10PeakFilter2x2_Ref(benchmark::State& st)
{
    cv::Mat dst;
    for (auto _ : st)
        cv::medianBlur(wrap(panFloat()), dst, 3);
    setRate(st, kPan.w * static_cast<long long>(kPan.h));
}

// ---- B11: state.range(0) = image (0 pan, 1 io), range(1) = pixel size in um.

const ImageT2<U16>& b11Image(benchmark::State& st)
{
    return st.range(0) == 0 ? pan12() : io12();
}

Dice2Filter b11Filter()
{
    Dice2Filter f(nullptr);
    f.setEnabled(true);
    f.setTgtMax(255);
    f.gainConfigs = vexil::preprc2::Dice2ConfigIni("ZYREX2_P").getDefaultGainConfig();
    f.effectStrength = 1.0;
    f.peakEnabled = false;
    f.setRoi(Rect(0, 0, 1 << 20, 1 << 20));
    return f;
}

void B11Dice2_Ours(benchmark::State& st)
{
    const Dice2Filter f = b11Filter();
    const ImageT2<U16>& src = b11Image(st);
    for (auto _ : st) {
        st.PauseTiming();
        ImageT2<U16> img = src.cloneView();
        img.attrib().pixelUm = static_cast<double>(st.range(1));
        MaskedImage<U16> m(img);
        st.ResumeTiming();
        f.process(m);
    }
    setRate(st, static_cast<long long>(src.w()) * src.h());
}

void B11Dice2_Ref(benchmark::State& st)
{
    const ImageT2<U16>& src = b11Image(st);
    const double ratio = static_cast<double>(st.range(1)) / 99.0;
    const bool upscale = st.range(1) > 100;
    for (auto _ : st) {
        st.PauseTiming();
        ImageT2<U16> img = src.cloneView();
        st.ResumeTiming();
        cv::Mat m = wrap(img);
        cv::Mat f;
        m.convertTo(f, CV_32F);
        if (upscale)
            cv::resize(f, f, cv::Size(static_cast<int>(std::lround(f.cols * ratio)),
                                      static_cast<int>(std::lround(f.rows * ratio))),
                       0, 0, cv::INTER_LANCZOS4);
        cv::Mat r = cvLaplacianRoundTrip(f, levelCount(Size{f.cols, f.rows}));
        cv::Mat o;
        r.convertTo(o, CV_16U);
        if (upscale)
            cv::resize(o, o, m.size(), 0, 0, cv::INTER_LANCZOS4);
        o.copyTo(m);
        double mx = 0;
        cv::minMaxLoc(m, nullptr, &mx);
        imgt::LutT<U16> lut;
        lut.assignLin(0, static_cast<imgt::lut_size_t>(mx), 0, 255, 65536);
        lut.applyTo(img, Rect::null());
        benchmark::DoNotOptimize(img.origin());
    }
    setRate(st, static_cast<long long>(src.w()) * src.h());
}

void b11Args(benchmark::internal::Benchmark* b)
{
    for (int image : {0, 1})
        for (int um : {99, 120, 20})
            b->Args({image, um});
    b->Unit(benchmark::kMillisecond);
}

// ---- DiceEngine: range(0) = 0 pan region, 1 whole ceph image.

struct EngineCase {
    const ImageT2<U16>* image;
    Rect roi;
};

EngineCase engineCase(benchmark::State& st)
{
    if (st.range(0) == 0)
        return {&pan16(), kPanRegion};
    return {&ceph16(), Rect(0, 0, kCeph.w, kCeph.h)};
}

template <typename F>
F engineSettings(const Rect& roi)
{
    F f(nullptr);
    f.setEnabled(true);
    f.factorAboveMm = 9;
    f.factor = 0.5;
    f.medianThFactor = 0.5;
    f.usePepperMedian = 1;
    f.adjustOnlyHighValues = 1;
    f.restoreHistClip = {0.001, 0.001};
    f.restoreRoiMargin = 4;
    f.setRoi(roi);
    return f;
}

template <typename Engine, typename F>
void runEngine(benchmark::State& st)
{
    const EngineCase c = engineCase(st);
    const F f = engineSettings<F>(c.roi);
    vexil::LogMock quiet;
    const Engine engine(quiet);
    for (auto _ : st) {
        st.PauseTiming();
        ImageT2<U16> img = c.image->cloneView();
        img.attrib().pixelUm = 100;
        MaskedImage<U16> m(img);
        st.ResumeTiming();
        if (engine.doPyramid(f, m) != 1)
            st.SkipWithError("engine failed");
    }
    setRate(st, c.roi.area());
}

void DicePyramid_Ours(benchmark::State& st)
{
    runEngine<vexil::Pyramid, DiceFilter1>(st);
}
void DicePyramid2_Ours(benchmark::State& st)
{
    runEngine<vexil::preprc2::Pyramid2, Dice1bFilter>(st);
}

// Levels of the engines' decomposition (down to 3 x 3).
int engineDepth(const Rect& roi)
{
    int n = 0;
    for (Size s = roi.dims(); s.w >= 3 && s.h >= 3 && n + 1 < 20; s = Size{(s.w + 1) / 2, (s.h + 1) / 2})
        ++n;
    return n;
}

void laplacian16(benchmark::State& st)
{
    const EngineCase c = engineCase(st);
    const int n = engineDepth(c.roi);
    for (auto _ : st) {
        st.PauseTiming();
        ImageT2<U16> img = c.image->cloneView();
        st.ResumeTiming();
        cv::Mat region = wrap(img)(cv::Rect(c.roi.x(), c.roi.y(), c.roi.w(), c.roi.h()));
        std::vector<cv::Mat> levels(static_cast<std::size_t>(n) + 1);
        std::vector<cv::Mat> diffs(static_cast<std::size_t>(n));
        levels[0] = region.clone();
        cv::Mat up;
        for (int i = 0; i < n; ++i) {
            cv::pyrDown(levels[static_cast<std::size_t>(i)], levels[static_cast<std::size_t>(i) + 1]);
            cv::pyrUp(levels[static_cast<std::size_t>(i) + 1], up, levels[static_cast<std::size_t>(i)].size());
            cv::subtract(levels[static_cast<std::size_t>(i)], up, diffs[static_cast<std::size_t>(i)], cv::noArray(),
                         CV_16S);
        }
        cv::Mat res = levels.back();
        for (int i = n - 1; i >= 0; --i) {
            cv::pyrUp(res, up, diffs[static_cast<std::size_t>(i)].size());
            cv::add(up, diffs[static_cast<std::size_t>(i)], res, cv::noArray(), CV_16U);
        }
        res.copyTo(region);
        benchmark::DoNotOptimize(img.origin());
    }
    setRate(st, c.roi.area());
}

void DicePyramid_Ref(benchmark::State& st)
{
    laplacian16(st);
}
void DicePyramid2_Ref(benchmark::State& st)
{
    laplacian16(st);
}

void engineArgs(benchmark::internal::Benchmark* b)
{
    b->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
}

// ---- DiceMean

void DiceMean3x3_Ours(benchmark::State& st)
{
    ImageT2<U16> dst;
    for (auto _ : st)
        vexil::dice::Engine::averageFilter16U(pan16(), dst);
    setRate(st, kPan.w * static_cast<long long>(kPan.h));
}
void DiceMean3x3_Ref(benchmark::State& st)
{
    cv::Mat dst;
    for (auto _ : st)
        cv::blur(wrap(pan16()), dst, cv::Size(3, 3));
    setRate(st, kPan.w * static_cast<long long>(kPan.h));
}

// ---- DiceMedian, DiceSubtract, DiceAdd: the engines' steps on a pan image

using S16 = short;

// The pan image's detail against its 3 x 3 mean, as the engines subtract them.
const ImageT2<U16>& panMean()
{
    static const ImageT2<U16> m = [] {
        ImageT2<U16> dst;
        vexil::dice::Engine::averageFilter16U(pan16(), dst);
        return dst;
    }();
    return m;
}
const ImageT2<S16>& panDetail()
{
    static const ImageT2<S16> d = [] {
        ImageT2<S16> out(static_cast<unsigned long>(kPan.w), static_cast<unsigned long>(kPan.h));
        vexil::dice::Engine::subtractSat(pan16(), panMean(), out);
        return out;
    }();
    return d;
}

void DiceMedian_Ours(benchmark::State& st)
{
    ImageT2<S16> img = panDetail().cloneView();
    for (auto _ : st)
        vexil::dice::Engine::medianFilter(img, 0.5);
    setRate(st, kPan.w * static_cast<long long>(kPan.h));
}
void DiceMedian_Ref(benchmark::State& st)
{
    cv::Mat dst;
    for (auto _ : st)
        cv::medianBlur(wrap(panDetail()), dst, 3);
    setRate(st, kPan.w * static_cast<long long>(kPan.h));
}

void DiceSubtract_Ours(benchmark::State& st)
{
    ImageT2<S16> out(static_cast<unsigned long>(kPan.w), static_cast<unsigned long>(kPan.h));
    for (auto _ : st) {
        vexil::dice::Engine::subtractSat(pan16(), panMean(), out);
        benchmark::DoNotOptimize(out.origin());
    }
    setRate(st, kPan.w * static_cast<long long>(kPan.h));
}
void DiceSubtract_Ref(benchmark::State& st)
{
    cv::Mat out(kPan.h, kPan.w, CV_16S);
    for (auto _ : st) {
        cv::subtract(wrap(pan16()), wrap(panMean()), out, cv::noArray(), CV_16S);
        benchmark::DoNotOptimize(out.data);
    }
    setRate(st, kPan.w * static_cast<long long>(kPan.h));
}

void DiceAdd_Ours(benchmark::State& st)
{
    ImageT2<U16> a = panMean().cloneView();
    for (auto _ : st) {
        vexil::dice::Engine::addSat(a, panDetail());
        benchmark::DoNotOptimize(a.origin());
    }
    setRate(st, kPan.w * static_cast<long long>(kPan.h));
}
void DiceAdd_Ref(benchmark::State& st)
{
    cv::Mat a = wrap(panMean()).clone();
    for (auto _ : st) {
        cv::add(a, wrap(panDetail()), a, cv::noArray(), CV_16U);
        benchmark::DoNotOptimize(a.data);
    }
    setRate(st, kPan.w * static_cast<long long>(kPan.h));
}

// ---- checks before timing

void fail(const char* what)
{
    std::fprintf(stderr, "check failed: %s\n", what);
    std::exit(1);
}

void checkAll()
{
    {
        // The small pan image keeps the check quick; the composite's operations are the same.
        const ImageT2<float> src = bench::makeAnatomy(301, 157, 4095).convert<float>();
        const int n = levelCount(src.view().dims());
        Pyramid p;
        p.downsampleFrom(src);
        p.upsampleFromTop(*unityGains(static_cast<std::size_t>(n)));
        const cv::Mat ref = cvLaplacianRoundTrip(wrap(src), n);
        double maxDiff = 0;
        cv::Mat diff;
        cv::absdiff(wrap(p.levels[0].result), ref, diff);
        cv::minMaxLoc(diff, nullptr, &maxDiff);
        if (maxDiff > 1e-2)
            fail("B9 unity pyramid differs from the Laplacian composite");
    }
    {
        ImageT2<U16> dst;
        vexil::dice::Engine::averageFilter16U(pan16(), dst);
        cv::Mat ref;
        cv::blur(wrap(pan16()), ref, cv::Size(3, 3));
        cv::Mat inner;
        cv::absdiff(wrap(dst)(cv::Rect(1, 1, kPan.w - 2, kPan.h - 2)), ref(cv::Rect(1, 1, kPan.w - 2, kPan.h - 2)),
                    inner);
        double maxDiff = 0;
        cv::minMaxLoc(inner, nullptr, &maxDiff);
        if (maxDiff > 1)
            fail("3x3 mean differs from cv::blur by more than 1 inside the image");
    }
    {
        // Saturating steps: the same pixels as OpenCV's; spikes of the detail at both ends.
        ImageT2<S16> d = panDetail().cloneView();
        d.at(10, 10) = 32767;
        d.at(11, 10) = -32768;
        cv::Mat ref;
        cv::subtract(wrap(pan16()), wrap(panMean()), ref, cv::noArray(), CV_16S);
        if (!bench::same(panDetail(), ref))
            fail("subtractSat and cv::subtract differ");
        ImageT2<U16> a = panMean().cloneView();
        vexil::dice::Engine::addSat(a, d);
        cv::add(wrap(panMean()), wrap(d), ref, cv::noArray(), CV_16U);
        if (!bench::same(a, ref))
            fail("addSat and cv::add differ");
    }
}

} // namespace

BENCHMARK(B9PyramidUnity_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(B9PyramidGains_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(B9PyramidUnity_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(B10PeakFilter2x2_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(B10PeakFilter2x2_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(B11Dice2_Ours)->Apply(b11Args);
BENCHMARK(B11Dice2_Ref)->Apply(b11Args);
BENCHMARK(DicePyramid_Ours)->Apply(engineArgs);
BENCHMARK(DicePyramid2_Ours)->Apply(engineArgs);
BENCHMARK(DicePyramid_Ref)->Apply(engineArgs);
BENCHMARK(DicePyramid2_Ref)->Apply(engineArgs);
BENCHMARK(DiceMean3x3_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(DiceMean3x3_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(DiceMedian_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(DiceMedian_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(DiceSubtract_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(DiceSubtract_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(DiceAdd_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(DiceAdd_Ref)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return bench::runChecked(argc, argv, checkAll);
}
