// The post-processing of a whole layer stack: preprocess(study) of 9 layers of 2500 x 1274 pixels
// (14-bit anatomy-like shading with noise, three exposure ranges right to left, program 2000, DICE2
// on) with [HOVLAND] ThreadsCnt 1, 2, 4 and 8.
//
// - StackPreprocess9_Ours/<threads>: no reference; the times of the four runs show how the pool
//   scales. Real time, after one untimed run that checks every layer.
// - OutputImage12_Ours, OutputImage8_Ours: the output image of a processed 2480 x 1274 pan layer
//   (the layer copied out, inverted, windowed to 12 or 8 bits, its markers burnt in), timed alone.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "benchCommon.h"
#include "benchIni.h"
#include "benchUtil.h"
#include "preprc/letters.h"
#include "sensor/SegmentMask.h"
#include "sensor/hovland/hovland.h"
#include "sensor/hovland/outputImageBuilder.h"
#include "sensor/study.h"

namespace {

using imgt::ImageT2;
using vexil::sensor::StackStudy;

constexpr int kW = 2500;
constexpr int kH = 1274;
constexpr int kLayers = 9;

const ImageT2<unsigned short>& rawLayer()
{
    static const ImageT2<unsigned short> img = [] {
        ImageT2<unsigned short> i = bench::makeAnatomy(kW, kH, 16383);
        i.attrib().pixelUm = 100;
        return i;
    }();
    return img;
}

StackStudy makeStudy()
{
    StackStudy s;
    s.prog.set(2000);
    for (int i = 0; i < kLayers; ++i) {
        StackStudy::Layer l;
        l.rawImage = rawLayer(); // shared: only read
        l.rawXrayRanges = {imgt::RangeT<int>(1670, 2490), imgt::RangeT<int>(840, 1660), imgt::RangeT<int>(10, 830)};
        l.depth.set(i - 4);
        l.angle.set(0);
        s.layers.push_back(l);
    }
    return s;
}

void StackPreprocess9_Ours(benchmark::State& st)
{
    const bench::TempIni config("[ZYREX2_P]\nDice2Enabled = 1\n[HOVLAND]\nThreadsCnt = " +
                                std::to_string(st.range(0)) + "\n");
    StackStudy study = makeStudy();
    // Checked once before the timing, which also warms the allocator up.
    bench::require(vexil::sensor::hovland::preprocess(study) == 1, "preprocess");
    for (const StackStudy::Layer& l : study.layers)
        bench::require(l.prcImage.w() == 2480 && l.prcImage.h() == kH, "every layer processed and cropped");
    for (auto _ : st) {
        vexil::sensor::hovland::preprocess(study);
        benchmark::DoNotOptimize(study.layers.back().prcImage.origin());
    }
    st.SetLabel("ThreadsCnt " + std::to_string(st.range(0)));
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kLayers);
}

// A processed pan layer: program 2000, markers by the unit's mask.
StackStudy processedStudy()
{
    StackStudy s;
    s.prog.set(2000);
    s.segMaskX.set(vexil::sensor::SegmentMask("01110"));
    s.layers.resize(1);
    ImageT2<unsigned short> img = bench::makeAnatomy(2480, kH, 4095);
    img.attrib().pixelUm = 100;
    s.layers[0].prcImage = img;
    s.layers[0].prcXrayRois = {imgt::Rect(0, 0, 2480, kH)};
    return s;
}

void outputImage(benchmark::State& st, bool twelve)
{
    const StackStudy study = processedStudy();
    const vexil::preprc::letters::BuiltInFont font(8, 4);
    const vexil::sensor::hovland::OutputImageBuilder builder;
    for (auto _ : st) {
        auto out = twelve ? builder.build12bit(study, 0, -1) : builder.build8bit(study, 0, -1);
        out->initialize();
        out->invert();
        out->burnMarkers(font);
        benchmark::DoNotOptimize(out.get());
    }
}

void OutputImage12_Ours(benchmark::State& st)
{
    outputImage(st, true);
}
void OutputImage8_Ours(benchmark::State& st)
{
    outputImage(st, false);
}

const std::vector<bench::Entry> kBenchmarks = {
    {"StackPreprocess9_Ours", StackPreprocess9_Ours, {1, 2, 4, 8}},
    {"OutputImage12_Ours", OutputImage12_Ours, {}},
    {"OutputImage8_Ours", OutputImage8_Ours, {}},
};

} // namespace

int main(int argc, char** argv)
{
    // The workers allocate from the main arena, which keeps freed memory as benchUtil.h sets it: the
    // arenas of other threads cannot hold the large blocks without mmap, which that setting forbids,
    // and a worker's arena then changes with the number of threads, and the times with it.
    mallopt(M_ARENA_MAX, 1);
    return bench::runTable(argc, argv, kBenchmarks);
}
