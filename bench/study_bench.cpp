// Layer-stack study images (_Ours) against plain libtiff page loops (_Ref) on the same stack in the
// same run: nine layers of 2500 x 1274 16-bit pixels written to and read from one multi-page TIFF.
// I/O bound; the MB/s counter is the pixel payload. Files go to /dev/shm when it exists. Before timing,
// each side's file is checked to hold the stack's pixels (ours written and the loop reading, and the
// other way round).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "benchUtil.h"
#include "core/errcodes.h"
#include "imgt/imageT2.h"
#include "sensor/study.h"
#include "tiffRaw.h"

namespace {

using imgt::ImageT2;
using vexil::sensor::StackStudy;

constexpr int kLayers = 9;
constexpr int kW = 2500;
constexpr int kH = 1274;
// The leading 2.0 is the bytes per sample and makes the whole product a double. One pass moves 2 *
// 2500 * 1274 * 9 = 57,330,000 bytes, headers and tags not counted.
constexpr double kBytes = 2.0 * kW * kH * kLayers;

std::string benchPath(const std::string& name)
{
    return bench::shmPath("vexil-study-bench-", name);
}

// Noise over a ramp, a different seed per layer.
const StackStudy& stack()
{
    // Built once, on the first call, and then shared by all the benchmarks. Each of them calls
    // stack() before its timed loop, so making the noise is not measured.
    static const StackStudy s = [] {
        StackStudy st;
        st.layers.resize(kLayers);
        for (int i = 0; i < kLayers; ++i) {
            ImageT2<unsigned short> img(kW, kH);
            std::mt19937 rng(static_cast<unsigned>(11 + i));
            std::uniform_int_distribution<int> noise(0, 255);
            for (int y = 0; y < kH; ++y) {
                unsigned short* row = &img.at(0, y);
                // The largest possible sample is 2499 + 1273 + 300 * 8 + 255 = 6427, so the cast
                // to 16 bits loses nothing.
                for (int x = 0; x < kW; ++x)
                    row[x] = static_cast<unsigned short>(x + y + 300 * i + noise(rng));
            }
            st.layers[i].rawImage = img;
        }
        return st;
    }();
    return s;
}

// Copies no pixels: each page points into an image of s, so s must outlive the result. The static
// stack() does. The row length travels along as the stride, and rawWritePages uses it to choose
// between one strip and a strip per row.
std::vector<bench::RawPage> rawPages(const StackStudy& s)
{
    std::vector<bench::RawPage> pages;
    for (const StackStudy::Layer& l : s.layers)
        pages.push_back({l.rawImage.origin(), l.rawImage.w(), l.rawImage.h(), l.rawImage.dataRowLength()});
    return pages;
}

// The size test comes before the compare, so that memcmp stays inside the page vector. Rows are
// compared one by one because a page is packed, while an image may keep its rows further apart
// than its width.
bool sameAsStack(const std::vector<std::vector<unsigned short>>& pages)
{
    const StackStudy& s = stack();
    if (pages.size() != s.layers.size())
        return false;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const ImageT2<unsigned short>& img = s.layers[i].rawImage;
        if (pages[i].size() != static_cast<std::size_t>(img.w()) * img.h())
            return false;
        for (int y = 0; y < img.h(); ++y)
            if (std::memcmp(&img.at(0, y), pages[i].data() + static_cast<std::size_t>(y) * img.w(), 2u * img.w()) != 0)
                return false;
    }
    return true;
}

// Packs each image into a vector without row gaps and leaves the comparison to the overload above,
// so both directions are judged by the same test.
bool sameAsStack(const StackStudy& back)
{
    std::vector<std::vector<unsigned short>> pages;
    for (const StackStudy::Layer& l : back.layers) {
        const ImageT2<unsigned short>& img = l.rawImage;
        pages.emplace_back(static_cast<std::size_t>(img.w()) * img.h());
        for (int y = 0; y < img.h(); ++y)
            std::memcpy(pages.back().data() + static_cast<std::size_t>(y) * img.w(), &img.at(0, y), 2u * img.w());
    }
    return sameAsStack(pages);
}

// Call it after the timed loop, when iterations() holds the finished count. kIsRate divides by the
// measured time: 10 passes in 2 s give 573.3 / 2 = 286.65 MB/s.
void setRate(benchmark::State& state)
{
    state.counters["MB/s"] =
        benchmark::Counter(kBytes * static_cast<double>(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

// A study with its nine layers in place but no pixels from stack(), so a match after readImages
// can only come from the file.
StackStudy emptyLayers()
{
    StackStudy s;
    s.layers.resize(kLayers);
    return s;
}

void BM_StudyWriteImages_Ours(benchmark::State& state)
{
    const StackStudy& s = stack();
    const std::string path = benchPath("wo.tif");
    std::vector<std::vector<unsigned short>> back;
    // The order matters: the file must be written before the plain loop can read it, and back is
    // filled before it is compared. The && chain stops at the first step that fails.
    bench::require(s.writeImages(path, vexil::sensor::Raw) == VEXIL_OK && bench::rawReadPages(path, back) &&
                       sameAsStack(back),
                   "StudyWriteImages");
    for (auto _ : state)
        benchmark::DoNotOptimize(s.writeImages(path, vexil::sensor::Raw));
    setRate(state);
    // Google Benchmark may call this function several times while it settles on an iteration
    // count. Each call writes its file anew and removes it at the end.
    std::remove(path.c_str());
}

void BM_StudyWriteImages_Ref(benchmark::State& state)
{
    // Built once outside the loop. It holds only pointers and sizes, so the timed part is the
    // libtiff writing itself.
    const std::vector<bench::RawPage> pages = rawPages(stack());
    const std::string path = benchPath("wr.tif");
    std::vector<std::vector<unsigned short>> back;
    bench::require(bench::rawWritePages(pages, path, kLayers) && bench::rawReadPages(path, back) &&
                       sameAsStack(back),
                   "StudyWriteImages reference");
    for (auto _ : state)
        benchmark::DoNotOptimize(bench::rawWritePages(pages, path, kLayers));
    setRate(state);
    std::remove(path.c_str());
}

void BM_StudyReadImages_Ours(benchmark::State& state)
{
    const std::string path = benchPath("ro.tif");
    // Written by the plain loop and not by writeImages, so the reader is tested on a file from
    // independent code.
    bench::rawWritePages(rawPages(stack()), path, kLayers);
    StackStudy back = emptyLayers();
    bench::require(back.readImages(path, vexil::sensor::Raw) == VEXIL_OK && sameAsStack(back), "StudyReadImages");
    for (auto _ : state) {
        // A new study on each pass keeps one pass from reusing pixel storage of the one before.
        // The reference loop likewise starts each pass with an empty vector.
        StackStudy fresh = emptyLayers();
        benchmark::DoNotOptimize(fresh.readImages(path, vexil::sensor::Raw));
    }
    setRate(state);
    std::remove(path.c_str());
}

void BM_StudyReadImages_Ref(benchmark::State& state)
{
    const std::string path = benchPath("rr.tif");
    bench::rawWritePages(rawPages(stack()), path, kLayers);
    for (auto _ : state) {
        std::vector<std::vector<unsigned short>> back;
        benchmark::DoNotOptimize(bench::rawReadPages(path, back));
    }
    setRate(state);
    std::remove(path.c_str());
}

// The functions above are not registered by macro; main hands this table to runTable, so a new
// benchmark needs a row here.
const std::vector<bench::Entry> kBenchmarks = {
    {"BM_StudyWriteImages_Ours", BM_StudyWriteImages_Ours, {}},
    {"BM_StudyWriteImages_Ref", BM_StudyWriteImages_Ref, {}},
    {"BM_StudyReadImages_Ours", BM_StudyReadImages_Ours, {}},
    {"BM_StudyReadImages_Ref", BM_StudyReadImages_Ref, {}},
};

} // namespace

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv, kBenchmarks);
}
