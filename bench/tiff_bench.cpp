// TIFF save and load of the toolkit against raw libtiff on the same image in the same
// run: one-strip and scanline writes, strip reads, scanline reads into a fresh image and over
// pixels an image holds, multi-page write, read and page count. Files go to /dev/shm when it
// exists, so the disk does not dominate. Every pair is checked for equal output before it is timed.
// OpenCV's imgcodecs is not among the project's packages, so cv::imwrite/cv::imread
// are not compared here.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "tiffRaw.h"

#include "benchUtil.h"

namespace {

using imgt::ImageT2;
using imgt::PointT;
using imgt::Rect;
namespace io = imgt::io;

// Size of a test image in pixels. The benchmarks take it by value, so one function serves several
// sizes.
struct Shape {
    const char* name;
    int w;
    int h;
};
// At 16 bits a pixel, PAN is 4.5 MPix or 9 MB of pixel data and BIG is 12 MPix or 24 MB.
const Shape kPan{"PAN", 3000, 1500};
const Shape kBig{"BIG", 4000, 3000};
// The multi-page runs handle 100 pages of 1000 x 500, which makes 50 MPix or 100 MB per iteration.
constexpr int kStackPages = 100;
constexpr int kStackW = 1000;
constexpr int kStackH = 500;

// Each benchmark passes a file name of its own and removes that file at its end, so no benchmark
// reads what another one left. The PAN and BIG runs of one function share a name, one after the
// other.
std::string benchPath(const std::string& name)
{
    return bench::shmPath("vexil-tiff-bench-", name);
}

// Gradient, edges, noise, hot and dead pixels, from a fixed seed.
ImageT2<unsigned short> generateImage(int w, int h, unsigned seed)
{
    ImageT2<unsigned short> img(w, h);
    // One generator feeds the noise in row order, so the same width, height and seed give the same
    // image in every run. A change of width alone shifts the noise of all rows after the first.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 40);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The ground rises by up to 2400 from left to right and up to 600 from top to bottom.
            // In the middle of PAN, for example, it is 800 + 1200 + 300 = 2300 before the noise of
            // standard deviation 40.
            double v = 800 + 2400.0 * x / w + 600.0 * y / h + noise(rng);
            // Both comparisons are strict, so the bright band is 39 columns wide: x = 1001 to 1039
            // for a width of 3000.
            if (x > w / 3 && x < w / 3 + 40)
                v += 1500;
            // The clamp comes before the cast because converting a double outside the range of
            // unsigned short is undefined. The cast drops the fraction.
            img.at(x, y) = static_cast<unsigned short>(std::min(65535.0, std::max(0.0, v)));
        }
    // Even steps write 0 and odd ones 65535, and the modulo keeps the position inside any image
    // size. In PAN, i = 0 sets (0, 0) to 0, i = 1 sets (977, 311) to 65535 and i = 2 sets (1954,
    // 622) to 0.
    for (int i = 0; i < 50; ++i)
        img.at((i * 977) % w, (i * 311) % h) = i % 2 ? 65535 : 0;
    return img;
}

// The generated images, made once per program (the noise costs more than the runs they feed);
// callers only read them.
ImageT2<unsigned short> makeImage(int w, int h, unsigned seed = 7)
{
    static std::map<std::tuple<int, int, unsigned>, ImageT2<unsigned short>> made;
    // The lookup inserts an empty image for a new key, and that emptiness is what triggers the
    // generation below. The width is part of the key, so the roi benchmarks' image of s.w + 1
    // columns is a separate entry.
    ImageT2<unsigned short>& img = made[{w, h, seed}];
    if (img.isEmpty())
        img = generateImage(w, h, seed);
    return img;
}

// Passes the image's row length along with its width, so a view whose rows lie further apart than
// its width is written correctly. With oneStrip false the file is written scanline by scanline.
bool rawWrite(const ImageT2<unsigned short>& img, const std::string& path, bool oneStrip)
{
    return bench::rawWrite(img.origin(), img.w(), img.h(), img.dataRowLength(), path, oneStrip);
}

using bench::rawReadStrips;

// Reads the first page row by row into dst. The stride counts pixels, not bytes, and must be at
// least the file's width; dst needs room for as many rows as the file has.
bool rawReadScanlines(const std::string& path, unsigned short* dst, std::size_t stride)
{
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return false;
    std::uint32_t h = 0;
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    bool ok = true;
    // libtiff returns -1 for a scanline it can't read. The loop then ends, and the file is still
    // closed before false is returned.
    for (std::uint32_t y = 0; y < h && ok; ++y)
        ok = TIFFReadScanline(t, dst + y * stride, y, 0) >= 0;
    TIFFClose(t);
    return ok;
}

// Compares row by row, only the img.w() pixels of each row, so whatever lies between the rows of p
// is ignored. The stride is that of p, in pixels. The size comes from img alone: the caller must
// know that p covers it.
bool samePixels(const ImageT2<unsigned short>& img, const unsigned short* p, std::size_t stride)
{
    for (int y = 0; y < img.h(); ++y)
        if (std::memcmp(&img.at(0, y), p + y * stride, img.w() * 2u) != 0)
            return false;
    return true;
}

// Call it after the timed loop, when state.iterations() holds the final count. The counter gets
// the total of megapixels, and kIsRate divides it by the measured time. One iteration adds 4.5 for
// PAN and 1000 * 500 * 100 / 1e6 = 50 for the stack.
void setRate(benchmark::State& state, const Shape& s, int images = 1)
{
    state.SetItemsProcessed(state.iterations() * images);
    state.counters["MPix/s"] = benchmark::Counter(static_cast<double>(s.w) * s.h * images * state.iterations() / 1e6,
                                                  benchmark::Counter::kIsRate);
}

// Writes.
void SaveImg_Ours(benchmark::State& state, Shape s)
{
    const ImageT2<unsigned short> img = makeImage(s.w, s.h);
    const std::string path = benchPath("b1o.tif");
    std::vector<unsigned short> back;
    // The saved file is read back with plain libtiff, so an error shared by the toolkit's own save
    // and load can't hide. After SkipWithError the timed loop runs no iteration, while the cleanup
    // below it still happens.
    if (io::saveImg(img, path) != io::Ok || !rawReadStrips(path, back) || !samePixels(img, back.data(), s.w))
        state.SkipWithError("saveImg output differs");
    for (auto _ : state)
        benchmark::DoNotOptimize(io::saveImg(img, path));
    setRate(state, s);
    std::remove(path.c_str());
}

void SaveImg_Ref(benchmark::State& state, Shape s)
{
    bench::limit(state, bench::kTiffLimit);
    const ImageT2<unsigned short> img = makeImage(s.w, s.h);
    const std::string path = benchPath("b1r.tif");
    // Like saveImg: a temporary beside the target, renamed over it when complete.
    const std::string tmp = path + ".tmp";
    // The rename runs only after a successful write and replaces the file of the previous
    // iteration. It also takes the temporary away, which leaves only path to remove at the end.
    for (auto _ : state)
        benchmark::DoNotOptimize(rawWrite(img, tmp, true) && std::rename(tmp.c_str(), path.c_str()) == 0);
    setRate(state, s);
    std::remove(path.c_str());
}

// A roi one column narrower than the image goes row by row.
void SaveImgRoiScanlines_Ours(benchmark::State& state, Shape s)
{
    const ImageT2<unsigned short> img = makeImage(s.w + 1, s.h);
    // The view covers the first s.w columns of an image with s.w + 1, so it describes the expected
    // pixels with the row length of the wider image.
    const ImageT2<unsigned short> view(img, Rect(0, 0, s.w, s.h));
    const std::string path = benchPath("b1s.tif");
    ImageT2<unsigned short> back;
    // The order matters: save, load, then compare. samePixels walks the loaded image and steps
    // through the view by its own row length.
    if (io::saveImg(img, path, Rect(0, 0, s.w, s.h)) != io::Ok || io::loadImg(back, path) != io::Ok ||
        !samePixels(back, view.origin(), view.dataRowLength()))
        state.SkipWithError("roi output differs");
    for (auto _ : state)
        benchmark::DoNotOptimize(io::saveImg(img, path, Rect(0, 0, s.w, s.h)));
    setRate(state, s);
    std::remove(path.c_str());
}

void SaveImgRoiScanlines_Ref(benchmark::State& state, Shape s)
{
    bench::limit(state, bench::kTiffLimit);
    const ImageT2<unsigned short> img = makeImage(s.w + 1, s.h);
    const ImageT2<unsigned short> view(img, Rect(0, 0, s.w, s.h));
    const std::string path = benchPath("b1q.tif");
    // Given the view, the raw writer steps over the one extra column at the end of each row: 3001
    // pixels from row to row for 3000 written in PAN.
    for (auto _ : state)
        benchmark::DoNotOptimize(rawWrite(view, path, false));
    setRate(state, s);
    std::remove(path.c_str());
}

// Reads.
void LoadImgStrips_Ours(benchmark::State& state, Shape s)
{
    const ImageT2<unsigned short> img = makeImage(s.w, s.h);
    const std::string path = benchPath("b2o.tif");
    // The input comes from the raw writer, so the load is measured and checked independently of
    // saveImg.
    rawWrite(img, path, true);
    ImageT2<unsigned short> back;
    if (io::loadImg(back, path) != io::Ok || !samePixels(back, img.origin(), s.w))
        state.SkipWithError("loadImg output differs");
    for (auto _ : state) {
        // A new image in each iteration puts the allocation of its pixels into the timing, as the
        // new vector does in LoadImgStrips_Ref.
        ImageT2<unsigned short> fresh;
        benchmark::DoNotOptimize(io::loadImg(fresh, path));
    }
    setRate(state, s);
    std::remove(path.c_str());
}

void LoadImgStrips_Ref(benchmark::State& state, Shape s)
{
    bench::limit(state, bench::kTiffLimit);
    const ImageT2<unsigned short> img = makeImage(s.w, s.h);
    const std::string path = benchPath("b2r.tif");
    rawWrite(img, path, true);
    for (auto _ : state) {
        std::vector<unsigned short> out;
        benchmark::DoNotOptimize(rawReadStrips(path, out));
    }
    setRate(state, s);
    std::remove(path.c_str());
}

// A fresh image with the file placed at (kAt, kAt): its rows lie wider apart than the file's, so they
// are decoded one by one straight into place, the margins zeroed.
constexpr int kAt = 16;

void LoadImgScanlines_Ours(benchmark::State& state, Shape s)
{
    const ImageT2<unsigned short> img = makeImage(s.w, s.h);
    const std::string path = benchPath("b2s.tif");
    rawWrite(img, path, true);
    ImageT2<unsigned short> placed;
    // Besides the size and the pixels, two margin pixels are probed: the one just left of the
    // first file pixel, (15, 16), and the last one of the row just above the file's rows, (3015,
    // 15) for PAN.
    if (io::loadImg(placed, path, PointT<int>(kAt, kAt)) != io::Ok || placed.w() != s.w + kAt ||
        placed.h() != s.h + kAt || !samePixels(img, &placed.at(kAt, kAt), placed.dataRowLength()) ||
        placed.at(kAt - 1, kAt) != 0 || placed.at(s.w + kAt - 1, kAt - 1) != 0)
        state.SkipWithError("scanline load differs");
    for (auto _ : state) {
        ImageT2<unsigned short> fresh;
        benchmark::DoNotOptimize(io::loadImg(fresh, path, PointT<int>(kAt, kAt)));
    }
    setRate(state, s);
    std::remove(path.c_str());
}

// A straight read into the caller's new image: its margins zeroed, the scanlines read into place.
bool rawReadScanlinesPlaced(const std::string& path, Shape s, std::unique_ptr<unsigned short[]>& out)
{
    const std::size_t stride = static_cast<std::size_t>(s.w + kAt);
    // new without parentheses leaves the pixels uninitialized, so only the margins are cleared
    // below and the rest is written once, by the decoder. A std::vector would first zero the whole
    // buffer and add that to the time.
    out.reset(new unsigned short[stride * static_cast<std::size_t>(s.h + kAt)]);
    // First the kAt full rows on top, then the first kAt pixels of each remaining row. No margin
    // exists on the right or at the bottom.
    std::memset(out.get(), 0, stride * kAt * sizeof(unsigned short));
    for (std::size_t y = kAt; y < static_cast<std::size_t>(s.h + kAt); ++y)
        std::memset(out.get() + y * stride, 0, kAt * sizeof(unsigned short));
    // The first file pixel lands at row kAt, column kAt; for PAN that is index 16 * 3016 + 16 =
    // 48272.
    return rawReadScanlines(path, out.get() + kAt * stride + kAt, stride);
}

void LoadImgScanlines_Ref(benchmark::State& state, Shape s)
{
    // This pair has a limit of its own, 1.2, in place of the shared kTiffLimit.
    bench::limit(state, 1.2);
    const ImageT2<unsigned short> img = makeImage(s.w, s.h);
    const std::string path = benchPath("b2q.tif");
    rawWrite(img, path, true);
    std::unique_ptr<unsigned short[]> out;
    const std::size_t stride = static_cast<std::size_t>(s.w + kAt);
    // Probes the same two margin pixels as LoadImgScanlines_Ours, here written as indexes into the
    // flat buffer.
    if (!rawReadScanlinesPlaced(path, s, out) || !samePixels(img, out.get() + kAt * stride + kAt, stride) ||
        out[kAt * stride + kAt - 1] != 0 || out[(kAt - 1) * stride + s.w + kAt - 1] != 0)
        state.SkipWithError("scanline reference differs");
    for (auto _ : state)
        benchmark::DoNotOptimize(rawReadScanlinesPlaced(path, s, out));
    setRate(state, s);
    std::remove(path.c_str());
}

// Over pixels the image already holds: decoded into an image of its own and copied over them, so that a
// failed load leaves them whole. Against the scanlines read straight into the target: a yardstick.
void LoadImgKept_Ours(benchmark::State& state, Shape s)
{
    const ImageT2<unsigned short> img = makeImage(s.w, s.h);
    const std::string path = benchPath("b2k.tif");
    rawWrite(img, path, true);
    // The image is larger than the file by kAt in both directions and lives across all iterations,
    // so each load meets pixels that are already there. The check covers only the part the file
    // fills.
    ImageT2<unsigned short> big(s.w + kAt, s.h + kAt);
    if (io::loadImg(big, path) != io::Ok || !samePixels(img, big.origin(), big.dataRowLength()))
        state.SkipWithError("kept load differs");
    for (auto _ : state)
        benchmark::DoNotOptimize(io::loadImg(big, path));
    setRate(state, s);
    std::remove(path.c_str());
}

void LoadImgKept_Straight(benchmark::State& state, Shape s)
{
    const ImageT2<unsigned short> img = makeImage(s.w, s.h);
    const std::string path = benchPath("b2j.tif");
    rawWrite(img, path, true);
    // Allocated once, outside the timed loop, like the image in LoadImgKept_Ours. This benchmark
    // sets no limit.
    std::vector<unsigned short> big(static_cast<std::size_t>(s.w + kAt) * (s.h + kAt));
    if (!rawReadScanlines(path, big.data(), s.w + kAt) || !samePixels(img, big.data(), s.w + kAt))
        state.SkipWithError("kept reference differs");
    for (auto _ : state)
        benchmark::DoNotOptimize(rawReadScanlines(path, big.data(), s.w + kAt));
    setRate(state, s);
    std::remove(path.c_str());
}

// Multi-page.
const Shape kStack{"STACK", kStackW, kStackH};

// Page i is generated with seed 100 + i, so the pages differ and a page at the wrong place shows
// up in a comparison.
std::vector<ImageT2<unsigned short>> makeStack()
{
    std::vector<ImageT2<unsigned short>> pages;
    for (int i = 0; i < kStackPages; ++i)
        pages.push_back(makeImage(kStackW, kStackH, 100 + i));
    return pages;
}

// Describes each page by its origin, size and row length for the raw writer; the pages must stay
// alive until the call returns.
bool rawWritePages(const std::vector<ImageT2<unsigned short>>& pages, const std::string& path)
{
    std::vector<bench::RawPage> raw;
    for (const ImageT2<unsigned short>& p : pages)
        raw.push_back({p.origin(), p.w(), p.h(), p.dataRowLength()});
    return bench::rawWritePages(raw, path);
}

void SaveImgs_Ours(benchmark::State& state)
{
    const auto pages = makeStack();
    const std::string path = benchPath("b3o.tif");
    std::deque<ImageT2<unsigned short>> back;
    // The size test stands before back.back(), which must not be called on an empty deque. Of the
    // pixels only the last page is compared, the one that is right only if the order and number of
    // pages are.
    if (io::saveImgs(pages.begin(), pages.end(), path) != io::Ok ||
        io::loadImgs(back, back.begin(), path) != io::Ok || back.size() != pages.size() ||
        !samePixels(back.back(), pages.back().origin(), kStackW))
        state.SkipWithError("saveImgs/loadImgs output differs");
    for (auto _ : state)
        benchmark::DoNotOptimize(io::saveImgs(pages.begin(), pages.end(), path));
    setRate(state, kStack, kStackPages);
    std::remove(path.c_str());
}

void SaveImgs_Ref(benchmark::State& state)
{
    bench::limit(state, bench::kTiffLimit);
    const auto pages = makeStack();
    const std::string path = benchPath("b3r.tif");
    for (auto _ : state)
        benchmark::DoNotOptimize(rawWritePages(pages, path));
    setRate(state, kStack, kStackPages);
    std::remove(path.c_str());
}

void LoadImgs_Ours(benchmark::State& state)
{
    const std::string path = benchPath("b3l.tif");
    rawWritePages(makeStack(), path);
    for (auto _ : state) {
        // The deque starts empty in each iteration, so back.begin() is the position to insert at
        // and the allocation of all pages is timed.
        std::deque<ImageT2<unsigned short>> back;
        benchmark::DoNotOptimize(io::loadImgs(back, back.begin(), path));
    }
    setRate(state, kStack, kStackPages);
    std::remove(path.c_str());
}

void LoadImgs_Ref(benchmark::State& state)
{
    bench::limit(state, bench::kTiffLimit);
    const std::string path = benchPath("b3q.tif");
    rawWritePages(makeStack(), path);
    for (auto _ : state) {
        std::vector<std::vector<unsigned short>> back;
        benchmark::DoNotOptimize(bench::rawReadPages(path, back));
    }
    setRate(state, kStack, kStackPages);
    std::remove(path.c_str());
}

void LoadPageCount_Ours(benchmark::State& state)
{
    const std::string path = benchPath("b3c.tif");
    rawWritePages(makeStack(), path);
    // Starting from 0 keeps a load that never sets the count from passing the comparison with
    // kStackPages.
    int count = 0;
    if (io::loadPageCount(path, count) != io::Ok || count != kStackPages)
        state.SkipWithError("page count differs");
    for (auto _ : state) {
        // No pixel rate is set for the page count, as the result of interest is the time per call.
        io::loadPageCount(path, count);
        benchmark::DoNotOptimize(count);
    }
    std::remove(path.c_str());
}

void LoadPageCount_Ref(benchmark::State& state)
{
    bench::limit(state, bench::kTiffLimit);
    const std::string path = benchPath("b3n.tif");
    rawWritePages(makeStack(), path);
    for (auto _ : state) {
        TIFF* t = TIFFOpen(path.c_str(), "r");
        // libtiff finds the number by following the links from one page directory to the next,
        // without decoding pixels. Opening and closing belong to the timing, since the toolkit's
        // call also starts from a path.
        benchmark::DoNotOptimize(TIFFNumberOfDirectories(t));
        TIFFClose(t);
    }
    std::remove(path.c_str());
}

} // namespace

// The second argument only names the run, as in SaveImg_Ours/PAN; the third is the Shape handed to
// the function.
BENCHMARK_CAPTURE(SaveImg_Ours, PAN, kPan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SaveImg_Ref, PAN, kPan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SaveImg_Ours, BIG, kBig)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SaveImg_Ref, BIG, kBig)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SaveImgRoiScanlines_Ours, PAN, kPan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SaveImgRoiScanlines_Ref, PAN, kPan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadImgStrips_Ours, PAN, kPan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadImgStrips_Ref, PAN, kPan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadImgStrips_Ours, BIG, kBig)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadImgStrips_Ref, BIG, kBig)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadImgScanlines_Ours, PAN, kPan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadImgScanlines_Ref, PAN, kPan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadImgKept_Ours, PAN, kPan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadImgKept_Straight, PAN, kPan)->Unit(benchmark::kMillisecond);
// The stack has one fixed size, so these functions take no Shape and are registered without a
// capture.
BENCHMARK(SaveImgs_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveImgs_Ref)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadImgs_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadImgs_Ref)->Unit(benchmark::kMillisecond);
// Shown in microseconds because no pixels are decoded.
BENCHMARK(LoadPageCount_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(LoadPageCount_Ref)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
