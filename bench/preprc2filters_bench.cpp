// The blender and the guided denoise filter of the filter queues, each against OpenCV on the same
// images in the same run, checked for equal results first.
//
// - Blend_*: the column-ramp cross-fade of two 1000 x 1400 sources into a 1200 x 1400 image,
//   against cv::multiply by two ramp images (made once, outside the timing) and cv::add in double,
//   converted back to 16 bits (OpenCV rounds half to even, so results may differ by 1).
// - Denoise_*: the guided denoise filter (radius 10, edge detection 0.05) on a 1500 x 1000
//   intraoral-like image, against the same guided filter written with OpenCV calls on float
//   (bench::guidedFloor: six Gaussian means and the per-pixel coefficients), converted back to
//   16 bits.
//
// - CephStf_Ours, CephStfStage_Ours: the ceph soft-tissue filter of the queues and the fixed chain's
//   soft-tissue stage on a 2000 x 1800 12-bit ceph image with its wedge (inversion, wedge search,
//   gamma lift over the soft tissue, inversion back), timed alone.
//
// OpenCV runs single-threaded on both sides.
//
// Pair names: BM_<operation>_Ours and BM_<operation>_<reference>; all names are in kBenchmarks.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "benchUtil.h"
#include "imgt/imageT2.h"
#include "imgt/statistics.h"
#include "core/logBase.h"
#include "preprc/cephStf.h"
#include "preprc2/blenderFilter.h"
#include "preprc2/cephStfFilter.h"
#include "preprc2/denoiseFilter.h"

namespace {

using imgt::ImageT2;
using imgt::Rect;
using vexil::preprc2::MaskedImage;
using U16 = unsigned short;

// Smooth shading, a few sharp-edged blocks and seeded noise.
ImageT2<U16> makeImage(int w, int h, unsigned seed, double level)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 60.0);
    ImageT2<U16> img(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
    for (int y = 0; y < h; ++y) {
        U16* p = &img.at(0, static_cast<unsigned long>(y));
        for (int x = 0; x < w; ++x) {
            double v = level + 0.3 * level * std::sin(x * 0.006) * std::cos(y * 0.004);
            if ((x / 180) % 2 == 1 && (y / 150) % 3 == 1)
                v += 0.4 * level;
            p[x] = static_cast<U16>(std::clamp(v + noise(rng), 0.0, 65535.0));
        }
    }
    img.attrib().pixelMax = 65535;
    return img;
}


// ---- blender ------------------------------------------------------------------------------------

constexpr int kBlendW = 1000;
constexpr int kBlendH = 1400;
const imgt::PointT<int> kBlendPos(100, 0);

struct BlendSetup {
    vexil::Sptr<ImageT2<U16>> left{new ImageT2<U16>(makeImage(kBlendW, kBlendH, 1, 8000))};
    vexil::Sptr<ImageT2<U16>> right{new ImageT2<U16>(makeImage(kBlendW, kBlendH, 2, 20000))};
    ImageT2<U16> image{makeImage(kBlendW + 200, kBlendH, 3, 500)};
    cv::Mat rampL;
    cv::Mat rampR;

    BlendSetup()
    {
        const std::vector<double> wl = vexil::preprc2::getLinearRange(1, 0, kBlendW);
        const std::vector<double> wr = vexil::preprc2::getLinearRange(0, 1, kBlendW);
        cv::repeat(cv::Mat(1, kBlendW, CV_64F, const_cast<double*>(wl.data())), kBlendH, 1, rampL);
        cv::repeat(cv::Mat(1, kBlendW, CV_64F, const_cast<double*>(wr.data())), kBlendH, 1, rampR);
    }

    vexil::preprc2::BlenderFilter filter() const
    {
        vexil::preprc2::BlenderFilter f(nullptr);
        f.setEnabled(true);
        f.setSourceImages(left, right);
        f.setTargetPos(kBlendPos);
        return f;
    }

    // The blend as OpenCV calls, written into target's region.
    void reference(cv::Mat& target, cv::Mat& l, cv::Mat& r) const
    {
        bench::wrap(*left).convertTo(l, CV_64F);
        bench::wrap(*right).convertTo(r, CV_64F);
        cv::multiply(l, rampL, l);
        cv::multiply(r, rampR, r);
        cv::add(l, r, l);
        cv::Mat region = target(cv::Rect(kBlendPos.x, kBlendPos.y, kBlendW, kBlendH));
        l.convertTo(region, CV_16U);
    }
};

void BM_Blend_Ours(benchmark::State& st)
{
    BlendSetup s;
    const vexil::preprc2::BlenderFilter f = s.filter();
    ImageT2<U16> img = s.image.clone();
    MaskedImage<U16> m(img);
    bench::require(f.process(m) == vexil::preprc2::ERRC_DONE, "blend");
    cv::Mat ref = bench::wrap(s.image).clone();
    cv::Mat l, r;
    s.reference(ref, l, r);
    bench::require(bench::within(img, ref, 1), "blend");
    for (auto _ : st) {
        f.process(m);
        benchmark::DoNotOptimize(img.origin());
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kBlendW * kBlendH);
}

void BM_Blend_OpenCVMultiplyAdd(benchmark::State& st)
{
    BlendSetup s;
    cv::Mat target = bench::wrap(s.image).clone();
    cv::Mat l, r;
    for (auto _ : st) {
        s.reference(target, l, r);
        benchmark::DoNotOptimize(target.data);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kBlendW * kBlendH);
}

// ---- guided denoise -----------------------------------------------------------------------------

constexpr int kIoW = 1500;
constexpr int kIoH = 1000;
constexpr int kRadius = 10;
constexpr double kRegularization = 0.05 * 0.05;

const ImageT2<U16>& ioImage()
{
    static const ImageT2<U16> img = makeImage(kIoW, kIoH, 4, 2500);
    return img;
}

// The self-guided filter as OpenCV calls on float, converted back to 16 bits.
void denoiseReference(const cv::Mat& src, cv::Mat& in, cv::Mat& q, cv::Mat& out)
{
    const double mean = cv::mean(src)[0];
    src.convertTo(in, CV_32F);
    bench::guidedFloor(in, in, q, kRadius, static_cast<float>(mean * mean * kRegularization));
    q.convertTo(out, CV_16U);
}

vexil::preprc2::GuidedFilter denoiser()
{
    vexil::preprc2::GuidedFilter f(nullptr);
    f.setEnabled(true);
    f.radius = kRadius;
    f.regularization = kRegularization;
    return f;
}

void BM_Denoise_Ours(benchmark::State& st)
{
    const vexil::preprc2::GuidedFilter f = denoiser();
    ImageT2<U16> img = ioImage().clone();
    MaskedImage<U16> m(img);
    bench::require(f.process(m) == vexil::preprc2::ERRC_DONE, "denoise");
    cv::Mat in, q, ref;
    denoiseReference(bench::wrap(ioImage()), in, q, ref);
    bench::require(bench::within(img, ref, 1), "denoise");
    for (auto _ : st) {
        st.PauseTiming();
        std::copy(ioImage().origin(), ioImage().origin() + ioImage().dataCapasity(), img.origin());
        st.ResumeTiming();
        f.process(m);
        benchmark::DoNotOptimize(img.origin());
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kIoW * kIoH);
}

void BM_Denoise_OpenCVGuided(benchmark::State& st)
{
    const cv::Mat src = bench::wrap(ioImage());
    cv::Mat in, q, out;
    for (auto _ : st) {
        denoiseReference(src, in, q, out);
        benchmark::DoNotOptimize(out.data);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kIoW * kIoH);
}

// ---- ceph soft tissue -----------------------------------------------------------------------------

// A lateral ceph's right side in columns: dense tissue, soft tissue, directly exposed background and
// the collimator margin, as 4095 minus their attenuation, with a little noise.
const ImageT2<U16>& cephScene()
{
    static const ImageT2<U16> img = [] {
        const int w = 2000, h = 1800;
        std::mt19937 rng(3);
        std::uniform_int_distribution<int> noise(-4, 4);
        ImageT2<U16> m(static_cast<unsigned long>(w), static_cast<unsigned long>(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int a = x < 1330 ? 3500 : x < 1730 ? 800 : x < 1866 ? 100 : 3000;
                m.at(static_cast<unsigned long>(x), static_cast<unsigned long>(y)) =
                    static_cast<U16>(std::clamp(4095 - a + noise(rng), 0, 4095));
            }
        m.attrib().pixelMax = 4095;
        m.attrib().pixelUm = 139.1;
        return m;
    }();
    return img;
}

template <typename F>
void stfSettings(F& f)
{
    f.gamma = 2.5;
    f.edgeThreshold = 55;
    f.marginLimit = 2000;
}

void BM_CephStf_Ours(benchmark::State& st)
{
    vexil::preprc2::CephStcFilter f(nullptr);
    f.setEnabled(true);
    f.setTgtMax(4095);
    stfSettings(f);
    for (auto _ : st) {
        st.PauseTiming();
        ImageT2<U16> img = cephScene().cloneView();
        MaskedImage<U16> m(img);
        st.ResumeTiming();
        if (f.process(m) != vexil::preprc2::ERRC_DONE) {
            st.SkipWithError("no wedge lifted");
            break;
        }
    }
    st.SetItemsProcessed(st.iterations() * cephScene().w() * cephScene().h());
}

void BM_CephStfStage_Ours(benchmark::State& st)
{
    vexil::LogMock quiet;
    vexil::preprc::CephStcFilter f(quiet);
    f.isEnabled(true);
    f.tgtMax(4095);
    stfSettings(f);
    ImageT2<U16> dst;
    for (auto _ : st)
        if (f.process(cephScene(), dst) != 0) {
            st.SkipWithError("no wedge lifted");
            break;
        }
    st.SetItemsProcessed(st.iterations() * cephScene().w() * cephScene().h());
}

const std::vector<bench::Entry> kBenchmarks = {
    {"BM_Blend_Ours", BM_Blend_Ours, {}},
    {"BM_Blend_OpenCVMultiplyAdd", BM_Blend_OpenCVMultiplyAdd, {}},
    {"BM_Denoise_Ours", BM_Denoise_Ours, {}},
    {"BM_Denoise_OpenCVGuided", BM_Denoise_OpenCVGuided, {}},
    {"BM_CephStf_Ours", BM_CephStf_Ours, {}},
    {"BM_CephStfStage_Ours", BM_CephStfStage_Ours, {}},
};

} // namespace

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv, kBenchmarks);
}
