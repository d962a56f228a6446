// Line-sensor decoding and geometry.
// - PushRunPan_*, PushRunCeph_*: a whole pan capture (2 CCDs, 3300 words per column, 9000 columns:
//   29.7 M words) and a ceph capture (4 CCDs, 6600 words per column, 4500 columns) through
//   ImgStream::pushPixels, the whole buffer at a time as the drivers feed it, against memcpy of the
//   same bytes (held to 3 times the copy). Items are words. PushPixelPan_Ours, PushPixelCeph_Ours:
//   the same captures word by word through ImgStream::pushPixel, timed alone.
// - SetEdges_*: Z4_setEdges on a 9000 x 3300 pan image with three segments (rows, then the light
//   rectangle of each segment through the log table) against the column and row means of
//   cv::reduce over the same segments of the image mapped through that table beforehand.
// - CephStitch_*: cephstitch of a 2000 x 3000 ceph image in place (brightness balance over the
//   light columns, then the join) against cv::Mat::copyTo of the two halves into the joined image.
//
// Pair names: BM_<operation>_Ours and BM_<operation>_<reference>; all names are in kBenchmarks.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "benchUtil.h"
#include "imgt/imageT2.h"
#include "imgt/lut.h"
#include "imgt/rect.h"
#include "sensor/z4/cephStitch.h"
#include "sensor/z4/imgExpInfo.h"
#include "sensor/z4/imgStream.h"
#include "support/LineSensorStream.h"

namespace {

using imgt::ImageT2;
using imgt::Rect;
using vexil::sensor::z4::ImgExpInfo;
using vexil::sensor::z4::ImgStream;
using U16 = unsigned short;

// ---- stream decoding ----------------------------------------------------------------------------

struct Capture {
    int ccds, len, cols;
    std::vector<U16> words;
};

Capture makeCapture(int ccds, int len, int cols)
{
    vexil::test::LineStreamBuilder b(ccds, len);
    b.columns(1, cols, vexil::sensor::z4::STATUS_XRAY);
    return {ccds, len, cols, b.words()};
}

const Capture& pan()
{
    static const Capture c = makeCapture(2, 3300, 9000);
    return c;
}

const Capture& ceph()
{
    static const Capture c = makeCapture(4, 6600, 4500);
    return c;
}

int decodeAll(ImgStream& s, const Capture& c)
{
    s.init(c.len, 1, c.ccds);
    int cols = 0;
    for (U16 w : c.words)
        cols += s.pushPixel(w) > 0;
    return cols;
}

int decodeRuns(ImgStream& s, const Capture& c)
{
    s.init(c.len, 1, c.ccds);
    int cols = 0;
    const int n = static_cast<int>(c.words.size());
    for (int at = 0; at < n;) {
        int used = 0;
        cols += s.pushPixels(c.words.data() + at, n - at, used) > 0;
        at += used;
    }
    return cols;
}

void decode(benchmark::State& st, const Capture& c, int (*fn)(ImgStream&, const Capture&))
{
    ImgStream s;
    bench::require(fn(s, c) == c.cols && !s.isErrs(), "ImgStream decoding");
    for (auto _ : st) {
        const int cols = fn(s, c);
        benchmark::DoNotOptimize(cols);
    }
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(c.words.size()));
}

void copyWords(benchmark::State& st, const Capture& c)
{
    std::vector<U16> dst(c.words.size(), 1);
    for (auto _ : st) {
        std::memcpy(dst.data(), c.words.data(), c.words.size() * sizeof(U16));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(c.words.size()));
}

void BM_PushPixelPan_Ours(benchmark::State& st) { decode(st, pan(), decodeAll); }
void BM_PushPixelCeph_Ours(benchmark::State& st) { decode(st, ceph(), decodeAll); }
void BM_PushRunPan_Ours(benchmark::State& st) { decode(st, pan(), decodeRuns); }
void BM_PushRunPan_Memcpy(benchmark::State& st)
{
    bench::limit(st, 3.0);
    copyWords(st, pan());
}
void BM_PushRunCeph_Ours(benchmark::State& st) { decode(st, ceph(), decodeRuns); }
void BM_PushRunCeph_Memcpy(benchmark::State& st)
{
    bench::limit(st, 3.0);
    copyWords(st, ceph());
}

// ---- exposure edges -----------------------------------------------------------------------------

constexpr int kPanW = 9000;
constexpr int kPanH = 3300;

// Three exposed segments of 2800 columns between short calibration gaps, light over the
// collimated rows, with noise.
const ImageT2<U16>& panImage()
{
    static const ImageT2<U16> img = [] {
        ImageT2<U16> m(kPanW, kPanH);
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 300.0f);
        for (int y = 0; y < kPanH; ++y) {
            U16* row = m.origin() + static_cast<std::size_t>(y) * m.dataRowLength();
            for (int x = 0; x < kPanW; ++x) {
                const bool light = y > 350 && y < 2950 && (x % 3000) >= 150 && (x % 3000) < 2900;
                const float v = (light ? 30000.0f + 4000.0f * std::sin(x * 0.01f) : 900.0f) + noise(rng);
                row[x] = static_cast<U16>(std::min(std::max(v, 0.0f), 65535.0f));
            }
        }
        return m;
    }();
    return img;
}

ImgExpInfo panSegments()
{
    ImgExpInfo info;
    for (int i = 2; i >= 0; --i) {
        vexil::sensor::z4::SliceInfo s;
        vexil::sensor::z4::SliceSegment seg;
        seg.edge = Rect(i * 3000 + 100, 0, 2850, kPanH);
        seg.exposured = true;
        s.rect = seg.edge;
        s.segments.push_back(seg);
        info.slices.push_back(s);
    }
    return info;
}

const imgt::LutT<U16>& logLut()
{
    static const imgt::LutT<U16> lut = [] {
        imgt::LutT<U16> l;
        l.assignLogWithShift(0xffff, 0xffff, 20.0, 65536);
        return l;
    }();
    return lut;
}

std::vector<Rect> edgesReference(const cv::Mat& mapped, const std::vector<Rect>& edges)
{
    std::vector<Rect> out;
    for (const Rect& e : edges) {
        const Rect r = bench::lightRectReference(mapped(cv::Rect(e.x(), e.y(), e.w(), e.h())), 0.75);
        out.emplace_back(r.x() + e.x(), r.y() + e.y(), r.w(), r.h());
    }
    return out;
}

void BM_SetEdges_Ours(benchmark::State& st)
{
    ImgExpInfo info = panSegments();
    ImageT2<U16> mapped;
    logLut().applyTo(panImage(), mapped);
    info.Z4_setEdges(panImage(), 1, 0, false, 2000, 0, 0, 0);
    bench::require(info.getSegmentCenters() == edgesReference(bench::wrap(mapped), info.getSegments()),
                   "Z4_setEdges");
    for (auto _ : st) {
        const int rc = info.Z4_setEdges(panImage(), 1, 0, false, 2000, 0, 0, 0);
        benchmark::DoNotOptimize(rc);
    }
    st.SetItemsProcessed(st.iterations() * 3 * 2850 * kPanH);
}

void BM_SetEdges_OpenCVReduce(benchmark::State& st)
{
    ImageT2<U16> mapped;
    logLut().applyTo(panImage(), mapped);
    const cv::Mat m = bench::wrap(mapped);
    const std::vector<Rect> edges = panSegments().getSegments();
    for (auto _ : st) {
        const std::vector<Rect> found = edgesReference(m, edges);
        benchmark::DoNotOptimize(found.data());
    }
    st.SetItemsProcessed(st.iterations() * 3 * 2850 * kPanH);
}

// ---- ceph join ----------------------------------------------------------------------------------

constexpr int kCephW = 2000;
constexpr int kCephH = 3000;
constexpr int kDx = 40;
constexpr int kDy = 60;
constexpr int kSplit = 1500;

// The lower half sees the object kDx columns further right, as the sensor does; the seam bands
// then match and the balance leaves the pixels as they are, so that both sides join equal data.
const ImageT2<U16>& cephImage()
{
    static const ImageT2<U16> img = [] {
        ImageT2<U16> m(kCephW, kCephH);
        std::mt19937 rng(9);
        std::vector<float> object(kCephW + kDx);
        for (float& v : object)
            v = 8000.0f + static_cast<float>(rng() % 20000);
        for (int y = 0; y < kCephH; ++y) {
            U16* row = m.origin() + static_cast<std::size_t>(y) * m.dataRowLength();
            const int shift = y >= kSplit ? 0 : kDx;
            for (int x = 0; x < kCephW; ++x)
                row[x] = static_cast<U16>(object[static_cast<std::size_t>(x + shift)]);
        }
        return m;
    }();
    return img;
}

// The halves as cephstitch crops them: upper rows at column 0, lower rows from column kDx.
void joinReference(const cv::Mat& src, cv::Mat& dst)
{
    const int aH = kSplit - (kDy / 2 + kDy % 2);
    const int bY = kSplit + kDy / 2;
    const int w = kCephW - kDx;
    src(cv::Rect(0, 0, w, aH)).copyTo(dst(cv::Rect(0, 0, w, aH)));
    src(cv::Rect(kDx, bY, w, kCephH - bY)).copyTo(dst(cv::Rect(0, aH, w, kCephH - bY)));
}

int stitch(ImageT2<U16>& img)
{
    Rect exp(0, 0, kCephW, kCephH);
    Rect light(100, 200, 1800, 2600);
    return vexil::sensor::z4::cephstitch(img, exp, light, 1, kDx, kDy, kSplit, false);
}

void BM_CephStitch_Ours(benchmark::State& st)
{
    {
        ImageT2<U16> once = cephImage().clone();
        cv::Mat ref(kCephH - kDy, kCephW - kDx, CV_16UC1);
        joinReference(bench::wrap(cephImage()), ref);
        bench::require(stitch(once) == 0 && bench::same(once, ref), "cephstitch");
    }
    for (auto _ : st) {
        st.PauseTiming();
        ImageT2<U16> img = cephImage().clone();
        st.ResumeTiming();
        const int rc = stitch(img);
        benchmark::DoNotOptimize(rc);
    }
    st.SetItemsProcessed(st.iterations() * kCephW * kCephH);
}

void BM_CephStitch_OpenCVCopyTo(benchmark::State& st)
{
    const cv::Mat src = bench::wrap(cephImage());
    cv::Mat dst(kCephH - kDy, kCephW - kDx, CV_16UC1);
    for (auto _ : st) {
        joinReference(src, dst);
        benchmark::DoNotOptimize(dst.data);
    }
    st.SetItemsProcessed(st.iterations() * kCephW * kCephH);
}

const std::vector<bench::Entry> kBenchmarks = {
    {"BM_PushPixelPan_Ours", BM_PushPixelPan_Ours, {}},
    {"BM_PushPixelCeph_Ours", BM_PushPixelCeph_Ours, {}},
    {"BM_PushRunPan_Ours", BM_PushRunPan_Ours, {}},
    {"BM_PushRunPan_Memcpy", BM_PushRunPan_Memcpy, {}},
    {"BM_PushRunCeph_Ours", BM_PushRunCeph_Ours, {}},
    {"BM_PushRunCeph_Memcpy", BM_PushRunCeph_Memcpy, {}},
    {"BM_SetEdges_Ours", BM_SetEdges_Ours, {}},
    {"BM_SetEdges_OpenCVReduce", BM_SetEdges_OpenCVReduce, {}},
    {"BM_CephStitch_Ours", BM_CephStitch_Ours, {}},
    {"BM_CephStitch_OpenCVCopyTo", BM_CephStitch_OpenCVCopyTo, {}},
};

} // namespace

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv, kBenchmarks);
}
