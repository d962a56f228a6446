// Image copies of the toolkit against OpenCV and memcpy on the same input in the same run:
// clone, cloneView (full and gapped), insert and resize (grow and shrink). Each pair is
// checked for equal results before it is timed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "imgt/imageT2.h"

#if __has_include(<opencv2/core.hpp>)
#include <opencv2/core.hpp>
// Defined only where the OpenCV headers are found. Without it the OpenCV references and their
// registrations drop out, and plain memcpy remains as the reference for clone.
#define IMGT_BENCH_OPENCV 1
#endif

#include "benchUtil.h"

namespace {

using bench::same;
using bench::shapes;
using bench::wrap;

using imgt::ImageT2;
using imgt::InitValue;
using imgt::Rect;

// isFloat selects the pixel type at run time; dispatch turns it into a template argument.
struct Shape {
    int w;
    int h;
    bool isFloat;
};
// 3000x1500 and 2500x2000 16-bit, 6000x5000 float.
const Shape kShapes[] = {{3000, 1500, false}, {2500, 2000, false}, {6000, 5000, true}};
// It covers columns 100 to 2099 and rows 100 to 1099, which fits the smallest width (2500) and
// height (1500) in kShapes. A new shape must be large enough for it too.
const Rect kGap(100, 100, 2000, 1000); // gapped sub-view of every shape
constexpr int kGrowW = 200;
constexpr int kGrowH = 100;

// A linear congruential generator with a fixed start, so equal sizes give equal images. Unsigned
// arithmetic wraps by definition. The pixel takes bits 16 to 27, as the low bits of such a
// generator repeat quickly; values of 0 to 4095 are exact in both pixel types.
template <typename T>
ImageT2<T> makeImage(int w, int h)
{
    ImageT2<T> img(w, h);
    unsigned v = 12345;
    for (T& p : img) {
        v = v * 1103515245u + 12345u;
        p = static_cast<T>((v >> 16) & 0x0fff);
    }
    return img;
}

template <typename T>
bool sameView(const ImageT2<T>& a, const T* b, std::size_t bStride, int w, int h)
{
    if (a.w() != w || a.h() != h)
        return false;
    for (int y = 0; y < h; ++y)
        if (std::memcmp(&a.at(0, y), b + y * bStride, sizeof(T) * w) != 0)
            return false;
    return true;
}

// The first benchmark argument is an index into kShapes and must stay below its length.
const Shape& shapeOf(const benchmark::State& st) { return kShapes[st.range(0)]; }

// Gives for example "3000x1500 u16" or "6000x5000 f32".
std::string label(const Shape& s)
{
    return std::to_string(s.w) + "x" + std::to_string(s.h) + (s.isFloat ? " f32" : " u16");
}

// Runs body<T> with T chosen by the shape.
template <template <typename> class Body>
void dispatch(benchmark::State& st)
{
    // Body is a class template and not a function because a function template cannot be passed as
    // a template argument; its static run() is instantiated for both pixel types.
    const Shape& s = shapeOf(st);
    st.SetLabel(label(s));
    if (s.isFloat)
        Body<float>::run(st, s);
    else
        Body<unsigned short>::run(st, s);
}

void setBytes(benchmark::State& st, std::size_t bytesPerIteration)
{
    // Both factors are widened to 64 bits before multiplying: one float image of 6000 x 5000 is
    // already 120,000,000 bytes, so 18 iterations exceed a 32-bit int.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(bytesPerIteration));
}

// ---- clone ----
template <typename T>
struct OursClone {
    static void run(benchmark::State& st, const Shape& s)
    {
        const ImageT2<T> img = makeImage<T>(s.w, s.h);
        for (auto _ : st) {
            // The copy dies at the end of the iteration, so releasing its memory is timed as well;
            // the memcpy reference pairs new with delete[] for the same reason.
            ImageT2<T> c = img.clone();
            benchmark::DoNotOptimize(c.buffer().data());
        }
        // Counts the elements of the buffer instead of width times height, matching the amount
        // that MemcpyCopy moves.
        setBytes(st, img.dataCapasity() * sizeof(T));
    }
};
void Clone_Ours(benchmark::State& st) { dispatch<OursClone>(st); }

template <typename T>
struct OursCloneView {
    static void run(benchmark::State& st, const Shape& s)
    {
        const ImageT2<T> img = makeImage<T>(s.w, s.h);
        // The second argument selects the gapped sub-view, whose rows lie a full image row apart,
        // or the whole image.
        const ImageT2<T> view = st.range(1) ? ImageT2<T>(img, kGap) : img;
        for (auto _ : st) {
            ImageT2<T> c = view.cloneView();
            benchmark::DoNotOptimize(c.buffer().data());
        }
        // Only the visible pixels count: the sub-view has 2000 * 1000 * 2 = 4,000,000 bytes at 16
        // bits, whatever the size of the image around it.
        setBytes(st, static_cast<std::size_t>(view.w()) * view.h() * sizeof(T));
    }
};
void CloneView_Ours(benchmark::State& st) { dispatch<OursCloneView>(st); }

// insert of the gapped view (or the full image) into a preallocated compact target.
template <typename T>
struct OursInsert {
    static void run(benchmark::State& st, const Shape& s)
    {
        const ImageT2<T> img = makeImage<T>(s.w, s.h);
        const ImageT2<T> view = st.range(1) ? ImageT2<T>(img, kGap) : img;
        ImageT2<T> tgt(view.w(), view.h());
        tgt.insert(view, 0); // the target's pages are touched before timing, as OpenCV's are
        for (auto _ : st) {
            tgt.insert(view, 0);
            benchmark::DoNotOptimize(tgt.buffer().data());
        }
        setBytes(st, static_cast<std::size_t>(view.w()) * view.h() * sizeof(T));
    }
};
void Insert_Ours(benchmark::State& st) { dispatch<OursInsert>(st); }

// range(1): 1 grows by kGrowW x kGrowH with a zero fill, 0 shrinks by as much.
template <typename T>
struct OursResize {
    static void run(benchmark::State& st, const Shape& s)
    {
        const ImageT2<T> img = makeImage<T>(s.w, s.h);
        // A 3000x1500 image becomes 3200x1600 when growing and 2800x1400 when shrinking.
        const int w = st.range(1) ? s.w + kGrowW : s.w - kGrowW;
        const int h = st.range(1) ? s.h + kGrowH : s.h - kGrowH;
        for (auto _ : st) {
            // Each iteration starts from the original again. Resizing one image repeatedly would
            // leave nothing to grow or shrink after the first pass.
            ImageT2<T> r(img);
            r.resize(w, h, InitValue<T>(T(0), true));
            benchmark::DoNotOptimize(r.buffer().data());
        }
        setBytes(st, static_cast<std::size_t>(w) * h * sizeof(T));
    }
};
void Resize_Ours(benchmark::State& st) { dispatch<OursResize>(st); }

// ---- references ----
template <typename T>
struct MemcpyCopy {
    static void run(benchmark::State& st, const Shape& s)
    {
        const ImageT2<T> img = makeImage<T>(s.w, s.h);
        const std::size_t n = img.dataCapasity();
        const ImageT2<T> ours = img.clone();
        // The sizes are compared first, so memcmp never reads past a shorter buffer.
        if (ours.dataCapasity() != n || std::memcmp(ours.buffer().data(), img.buffer().data(), n * sizeof(T)) != 0) {
            st.SkipWithError("results differ");
            return;
        }
        for (auto _ : st) {
            // new T[n] leaves these plain types uninitialised, so memcpy is the first and only
            // write to the block.
            T* p = new T[n];
            std::memcpy(p, img.buffer().data(), n * sizeof(T));
            benchmark::DoNotOptimize(p);
            delete[] p;
        }
        setBytes(st, n * sizeof(T));
    }
};
void Clone_Ref(benchmark::State& st) { dispatch<MemcpyCopy>(st); }

#ifdef IMGT_BENCH_OPENCV
template <typename T>
struct CvClone {
    static void run(benchmark::State& st, const Shape& s)
    {
        const ImageT2<T> img = makeImage<T>(s.w, s.h);
        const cv::Mat full = wrap(img);
        // Taking a cv::Rect of a matrix copies no pixels and keeps the row step of the full image,
        // so the source has the same gaps as our view.
        const cv::Mat src = st.range(1) ? full(cv::Rect(kGap.x(), kGap.y(), kGap.w(), kGap.h())) : full;
        const ImageT2<T> view = st.range(1) ? ImageT2<T>(img, kGap) : img;
        // Both the selected view and the whole image are compared, which also covers the plain
        // clone.
        if (!same(view.cloneView(), src.clone()) || !same(img.clone(), full.clone())) {
            st.SkipWithError("results differ");
            return;
        }
        for (auto _ : st) {
            cv::Mat c = src.clone();
            benchmark::DoNotOptimize(c.data);
        }
        setBytes(st, src.total() * sizeof(T));
    }
};
void CloneView_Ref(benchmark::State& st) { dispatch<CvClone>(st); }

template <typename T>
struct CvCopyTo {
    static void run(benchmark::State& st, const Shape& s)
    {
        const ImageT2<T> img = makeImage<T>(s.w, s.h);
        const cv::Mat full = wrap(img);
        const cv::Mat src = st.range(1) ? full(cv::Rect(kGap.x(), kGap.y(), kGap.w(), kGap.h())) : full;
        cv::Mat dst(src.rows, src.cols, src.type());
        ImageT2<T> tgt(src.cols, src.rows);
        tgt.insert(st.range(1) ? ImageT2<T>(img, kGap) : img, 0);
        // Besides filling dst for the comparison, this first copy touches its pages, so the loop
        // does not pay for mapping them. Size and type match, so copyTo never reallocates.
        src.copyTo(dst);
        if (!same(tgt, dst)) {
            st.SkipWithError("results differ");
            return;
        }
        for (auto _ : st) {
            src.copyTo(dst);
            benchmark::DoNotOptimize(dst.data);
        }
        setBytes(st, src.total() * sizeof(T));
    }
};
void Insert_Ref(benchmark::State& st) { dispatch<CvCopyTo>(st); }

// Grow: a zero border on the right and bottom; shrink: a compact copy of the top-left part.
template <typename T>
struct CvResize {
    static void run(benchmark::State& st, const Shape& s)
    {
        const ImageT2<T> img = makeImage<T>(s.w, s.h);
        const cv::Mat src = wrap(img);
        const bool grow = st.range(1) != 0;
        // One lambda serves the check and the timed loop, so what is measured is what was
        // compared. The four border widths are top, bottom, left and right.
        auto op = [&](cv::Mat& out) {
            if (grow)
                cv::copyMakeBorder(src, out, 0, kGrowH, 0, kGrowW, cv::BORDER_CONSTANT, cv::Scalar(0));
            else
                out = src(cv::Rect(0, 0, s.w - kGrowW, s.h - kGrowH)).clone();
        };
        cv::Mat check;
        op(check);
        ImageT2<T> ours(img);
        // The size comes from OpenCV's result, which ties both sides to the same growth or
        // shrinkage.
        ours.resize(check.cols, check.rows, InitValue<T>(T(0), true));
        if (!same(ours, check)) {
            st.SkipWithError("results differ");
            return;
        }
        for (auto _ : st) {
            // Declared inside the loop so that every iteration allocates its result anew.
            cv::Mat out;
            op(out);
            benchmark::DoNotOptimize(out.data);
        }
        setBytes(st, check.total() * sizeof(T));
    }
};
void Resize_Ref(benchmark::State& st) { dispatch<CvResize>(st); }
#endif

} // namespace

// Clone of the whole block.
BENCHMARK(Clone_Ours)->Apply([](auto* b) { shapes(b, {0}); });
// The clone bodies read only the shape, so a single variant is enough.
BENCHMARK(Clone_Ref)->Apply([](auto* b) { shapes(b, {0}); });
// cloneView: variant 0 full view, 1 the gapped 2000x1000 sub-view.
BENCHMARK(CloneView_Ours)->Apply([](auto* b) { shapes(b, {0, 1}); });
BENCHMARK(Insert_Ours)->Apply([](auto* b) { shapes(b, {0, 1}); });
// Resize: variant 1 grows, 0 shrinks.
BENCHMARK(Resize_Ours)->Apply([](auto* b) { shapes(b, {1, 0}); });
#ifdef IMGT_BENCH_OPENCV
// The references take the same variants as their counterparts, so that the runs can be matched by
// argument.
BENCHMARK(CloneView_Ref)->Apply([](auto* b) { shapes(b, {0, 1}); });
BENCHMARK(Insert_Ref)->Apply([](auto* b) { shapes(b, {0, 1}); });
BENCHMARK(Resize_Ref)->Apply([](auto* b) { shapes(b, {1, 0}); });
#endif

// Sharing an image costs one atomic increment, no allocation.
static void ShareImage(benchmark::State& st)
{
    const ImageT2<unsigned short> img(3000, 1500);
    for (auto _ : st) {
        // The copy's destructor runs within the iteration too, so the time covers both taking and
        // releasing the share.
        ImageT2<unsigned short> c(img);
        benchmark::DoNotOptimize(&c);
    }
}
BENCHMARK(ShareImage);

BENCHMARK_MAIN();
