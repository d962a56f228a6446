// The OpenCV bridge against the direct OpenCV calls on matrices over the same pixels,
// in the same run: Gaussian (small and large kernel, source-to-target and in place),
// median, box blur, edge magnitude and unsharp mask on 3000 x 1500 images. Each pair
// is checked for equal results before it is timed.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

#include "imgt/cv/opencv/cvMat.h"
#include "imgt/cv/opencv/edges.h"
#include "imgt/cv/opencv/smoothing.h"
#include "imgt/imageT2.h"

#include "benchUtil.h"

namespace {

using bench::same;
using bench::wrap;

using imgt::ImageT2;
using imgt::Rect;

// Widths come first for ImageT2 (kW, kH), but cv::Mat takes rows first (kH, kW). Swapping them in
// one place makes the sizes differ, and the equality check then rejects the pair.
constexpr int kW = 3000;
constexpr int kH = 1500;

// The generator starts from a fixed seed on each call, so the ours and reference runs of a pair
// work on identical pixels although each builds its own image.
template <typename T>
ImageT2<T> makeImage()
{
    ImageT2<T> img(kW, kH);
    unsigned v = 12345;
    for (T& p : img) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The first step
        // from 12345 gives 3554416254; shifted right by 16 that is 54236, and masked with 0x0fff
        // the first pixel is 988. The upper bits are used because the low bits of such a generator
        // repeat after short cycles.
        v = v * 1103515245u + 12345u;
        p = static_cast<T>((v >> 16) & 0x0fff);
    }
    return img;
}

// Same size and pixels.
template <typename T>
void requireSame(const ImageT2<T>& ours, const cv::Mat& ref, const char* what)
{
    bench::require(bench::same(ours, ref), what);
}

// Both sides are computed and compared once whichever one is timed, so a run filtered down to a
// single side is still checked. The flag ours only picks the call inside the loop.
template <typename T>
void gaussPair(benchmark::State& state, bool ours, int k, double sigma)
{
    // The limit is set on the reference run only, so it is given once per pair.
    if (!ours)
        bench::limit(state, bench::kWrapLimit);
    const ImageT2<T> src = makeImage<T>();
    // Target and reference matrix are allocated before the loop. OpenCV keeps an output matrix
    // whose size and type already match, so the timed reference calls do not allocate it again.
    ImageT2<T> tgt(kW, kH);
    cv::Mat ref(kH, kW, imgt::cv::cvTypeOf<T>());
    imgt::cv::filterGauss(src, tgt, sigma, sigma, k, k);
    cv::GaussianBlur(wrap(src), ref, cv::Size(k, k), sigma, sigma);
    requireSame(tgt, ref, "filterGauss");
    for (auto _ : state) {
        if (ours)
            imgt::cv::filterGauss(src, tgt, sigma, sigma, k, k);
        else
            cv::GaussianBlur(wrap(src), ref, cv::Size(k, k), sigma, sigma);
        // Makes the compiler treat the written pixels as read, so that it cannot drop or merge the
        // work of successive iterations.
        benchmark::ClobberMemory();
    }
}

// The 5-tap kernel with sigma 1.0 reaches 2 pixels, or 2 sigma, to each side; the 49-tap kernel
// with sigma 8.0 reaches 24 pixels, or 3 sigma. These thin wrappers give each combination its own
// function to register.
void GaussU16k5_Ours(benchmark::State& s) { gaussPair<unsigned short>(s, true, 5, 1.0); }
void GaussU16k5_Ref(benchmark::State& s) { gaussPair<unsigned short>(s, false, 5, 1.0); }
void GaussU16k49_Ours(benchmark::State& s) { gaussPair<unsigned short>(s, true, 49, 8.0); }
void GaussU16k49_Ref(benchmark::State& s) { gaussPair<unsigned short>(s, false, 49, 8.0); }
void GaussF32k5_Ours(benchmark::State& s) { gaussPair<float>(s, true, 5, 1.0); }
void GaussF32k5_Ref(benchmark::State& s) { gaussPair<float>(s, false, 5, 1.0); }
void GaussF32k49_Ours(benchmark::State& s) { gaussPair<float>(s, true, 49, 8.0); }
void GaussF32k49_Ref(benchmark::State& s) { gaussPair<float>(s, false, 49, 8.0); }

// In place: one new block per call, against OpenCV into a new matrix per call.
template <typename T>
void gaussInPlacePair(benchmark::State& state, bool ours)
{
    if (!ours)
        bench::limit(state, bench::kWrapLimit);
    const ImageT2<T> src = makeImage<T>();
    {
        // The check runs on its own copy, because the call overwrites its image while the
        // reference still needs the original pixels. The inner scope frees both check images
        // before timing starts.
        ImageT2<T> img(src.clone());
        imgt::cv::filterGauss(img, 1.0, 1.0, 5, 5);
        cv::Mat ref;
        cv::GaussianBlur(wrap(src), ref, cv::Size(5, 5), 1.0, 1.0);
        requireSame(img, ref, "filterGauss in place");
    }
    // The timed image is blurred again on each iteration, so it no longer matches a single blur
    // after the second pass; this is why equality is settled beforehand on another copy.
    ImageT2<T> img(src.clone());
    const cv::Mat in = wrap(src);
    for (auto _ : state) {
        if (ours) {
            imgt::cv::filterGauss(img, 1.0, 1.0, 5, 5);
        } else {
            // Declared inside the loop so that each iteration pays for a new matrix, the
            // counterpart of the new block on the other side.
            cv::Mat out;
            cv::GaussianBlur(in, out, cv::Size(5, 5), 1.0, 1.0);
            benchmark::DoNotOptimize(out.data);
        }
        benchmark::ClobberMemory();
    }
}

void GaussInPlaceU16k5_Ours(benchmark::State& s) { gaussInPlacePair<unsigned short>(s, true); }
void GaussInPlaceU16k5_Ref(benchmark::State& s) { gaussInPlacePair<unsigned short>(s, false); }
void GaussInPlaceF32k5_Ours(benchmark::State& s) { gaussInPlacePair<float>(s, true); }
void GaussInPlaceF32k5_Ref(benchmark::State& s) { gaussInPlacePair<float>(s, false); }

void medianPair(benchmark::State& state, bool ours)
{
    if (!ours)
        bench::limit(state, bench::kWrapLimit);
    const ImageT2<unsigned short> src = makeImage<unsigned short>();
    ImageT2<unsigned short> tgt(kW, kH);
    cv::Mat ref(kH, kW, CV_16UC1);
    // OpenCV's medianBlur accepts 16-bit images only for apertures 3 and 5, so a larger size here
    // would make the reference call throw.
    imgt::cv::filterMedianT1(src, tgt, 5);
    cv::medianBlur(wrap(src), ref, 5);
    requireSame(tgt, ref, "filterMedianT1");
    for (auto _ : state) {
        if (ours)
            imgt::cv::filterMedianT1(src, tgt, 5);
        else
            cv::medianBlur(wrap(src), ref, 5);
        benchmark::ClobberMemory();
    }
}

void MedianU16k5_Ours(benchmark::State& s) { medianPair(s, true); }
void MedianU16k5_Ref(benchmark::State& s) { medianPair(s, false); }

void blurPair(benchmark::State& state, bool ours)
{
    if (!ours)
        bench::limit(state, bench::kWrapLimit);
    const ImageT2<unsigned short> src = makeImage<unsigned short>();
    ImageT2<unsigned short> tgt(kW, kH);
    cv::Mat ref(kH, kW, CV_16UC1);
    // The default Rect() has to mean the whole image here, since the target is compared with a
    // blur of the full matrix. Each result is the mean of 15 x 15 = 225 pixels, 7 to each side of
    // the centre.
    imgt::cv::filterBlur(src, Rect(), tgt, 15);
    cv::blur(wrap(src), ref, cv::Size(15, 15));
    requireSame(tgt, ref, "filterBlur");
    for (auto _ : state) {
        if (ours)
            imgt::cv::filterBlur(src, Rect(), tgt, 15);
        else
            cv::blur(wrap(src), ref, cv::Size(15, 15));
        benchmark::ClobberMemory();
    }
}

void BlurU16k15_Ours(benchmark::State& s) { blurPair(s, true); }
void BlurU16k15_Ref(benchmark::State& s) { blurPair(s, false); }

// The bridge squares and sums the derivatives in double (cv::magnitude works in float): the
// reference does the same after the two Sobel passes.
void edgesPair(benchmark::State& state, bool ours)
{
    const ImageT2<float> src = makeImage<float>();
    ImageT2<float> tgt(kW, kH);
    cv::Mat gx(kH, kW, CV_32FC1);
    cv::Mat gy(kH, kW, CV_32FC1);
    cv::Mat ref(kH, kW, CV_32FC1);
    // One row of intermediate sums, reused for each row, so the double-precision step needs 3000
    // values and not a whole image.
    std::vector<double> sums(kW);
    auto reference = [&] {
        cv::Sobel(wrap(src), gx, CV_32F, 1, 0, 3);
        cv::Sobel(wrap(src), gy, CV_32F, 0, 1, 3);
        for (int y = 0; y < kH; ++y) {
            const float* a = gx.ptr<float>(y);
            const float* b = gy.ptr<float>(y);
            float* d = ref.ptr<float>(y);
            // The cast comes before the product so that the squares are formed in double. A
            // derivative of 4097 squares to 16785409, an odd number above 2^24 that a float cannot
            // hold exactly.
            for (int x = 0; x < kW; ++x)
                sums[x] = static_cast<double>(a[x]) * a[x] + static_cast<double>(b[x]) * b[x];
            // Source and destination are the same buffer, so the roots replace the sums; the loop
            // below narrows to float only after the root.
            cv::hal::sqrt64f(sums.data(), sums.data(), kW);
            for (int x = 0; x < kW; ++x)
                d[x] = static_cast<float>(sums[x]);
        }
    };
    imgt::cv::findEdges(src, tgt, 1, 1, 3, 1.0, 0.0);
    // Fills ref through the captured references, so it has to run before the comparison.
    reference();
    requireSame(tgt, ref, "findEdges");
    for (auto _ : state) {
        if (ours)
            imgt::cv::findEdges(src, tgt, 1, 1, 3, 1.0, 0.0);
        else
            reference();
        benchmark::ClobberMemory();
    }
}

void FindEdgesF32_Ours(benchmark::State& s) { edgesPair(s, true); }
void FindEdgesF32_Ref(benchmark::State& s) { edgesPair(s, false); }

template <typename T>
void unsharpPair(benchmark::State& state, bool ours)
{
    const ImageT2<T> src = makeImage<T>();
    // Starts empty, so the first call below has to give it its size; that happens before the timed
    // loop.
    ImageT2<T> tgt;
    const int type = imgt::cv::cvTypeOf<T>();
    cv::Mat blurred(kH, kW, type);
    cv::Mat ref(kH, kW, type);
    auto reference = [&] {
        cv::GaussianBlur(wrap(src), blurred, cv::Size(5, 5), 1.5, 1.5);
        // 1.6 * src - 0.6 * blurred equals src + 0.6 * (src - blurred): a pixel of 1000 with a
        // blurred value of 900 becomes 1600 - 540 = 1060. For 16-bit images addWeighted saturates,
        // so 0 with a blurred value of 500 gives 0 and not -300.
        cv::addWeighted(wrap(src), 1.6, blurred, -0.6, 0.0, ref);
    };
    imgt::cv::filterUnsharpMask(src, tgt, 1.5, 5, 5, 0.6);
    reference();
    requireSame(tgt, ref, "filterUnsharpMask");
    for (auto _ : state) {
        if (ours)
            imgt::cv::filterUnsharpMask(src, tgt, 1.5, 5, 5, 0.6);
        else
            reference();
        benchmark::ClobberMemory();
    }
}

void UnsharpMaskU16_Ours(benchmark::State& s) { unsharpPair<unsigned short>(s, true); }
void UnsharpMaskU16_Ref(benchmark::State& s) { unsharpPair<unsigned short>(s, false); }
void UnsharpMaskF32_Ours(benchmark::State& s) { unsharpPair<float>(s, true); }
void UnsharpMaskF32_Ref(benchmark::State& s) { unsharpPair<float>(s, false); }

} // namespace

// Benchmarks run in registration order by default, so keeping the two sides of a pair adjacent has
// them measured close together in time.
BENCHMARK(GaussU16k5_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(GaussU16k5_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(GaussU16k49_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(GaussU16k49_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(GaussF32k5_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(GaussF32k5_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(GaussF32k49_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(GaussF32k49_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(GaussInPlaceU16k5_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(GaussInPlaceU16k5_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(GaussInPlaceF32k5_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(GaussInPlaceF32k5_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(MedianU16k5_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(MedianU16k5_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(BlurU16k15_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BlurU16k15_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(FindEdgesF32_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(FindEdgesF32_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(UnsharpMaskU16_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(UnsharpMaskU16_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(UnsharpMaskF32_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(UnsharpMaskF32_Ref)->Unit(benchmark::kMillisecond);

// The library may call a benchmark function several times while it looks for a suitable iteration
// count, and image creation and check are repeated on each call, outside the timed loop.
BENCHMARK_MAIN();
