// The layer-stack systems' hot paths on 2500 x 1274 layers, each against a reference on the same input
// in the same run:
// - SaveSession: the stack session file of 40 layers (multi-page TIFF and scrambled metadata) against
//   the plain libtiff page loop of the same pages. Files go to /dev/shm when it exists.
// - LayerImage8: a final layer handed to an 8-bit host view at step 2 (copy, min/max, scale) against
//   cv::resize (nearest, the same pixels) + cv::normalize.
// - LayerPreview8: the preview drawn into an 8-bit view against cv::resize (area) + cv::normalize: a
//   yardstick, the preview also clips and bends its histogram.
// - DemoPreview: the demo's preview step over the right-most 2400 columns (histogram, cut points,
//   65536-entry table, copy and table pass) against cv::calcHist and a plain table loop.
// - DemoPreviewLut: that table pass alone, in place, against bench::tableLoop (limit 1.2) and
//   convertTo with the same line (a yardstick: vector arithmetic instead of table loads).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchIni.h"
#include "benchUtil.h"
#include "core/errcodes.h"
#include "imgt/histogram.h"
#include "imgt/imageT2.h"
#include "imgt/lut.h"
#include "rwini/iniTyped.h"
#include "sensor/reco/reco.h"
#include "sensor/study.h"
#include "session/recohovland/demoSys.h"
#include "session/recohovland/reprcSys.h"
#include "tiffRaw.h"
#include "utils/strings.h"

namespace {

using imgt::ImageT2;
using vexil::session::recohovland::BaseSys;
using vexil::session::recohovland::DemoSys;
using vexil::session::recohovland::ReprcSys;

// Image sizes shared by the measured code and the references. One layer is 2500 * 1274 * 2 =
// 6,370,000 bytes, so the 40-layer stack holds 254.8 MB of pixels. Both sides divide evenly by the
// step of 2 used further down, and a 2400-column preview leaves the left-most 100 columns outside
// its region.
constexpr int kW = 2500;
constexpr int kH = 1274;
constexpr int kLayers = 40;
constexpr int kPreviewCols = 2400;

// 12-bit noise over a ramp, a seed per layer.
ImageT2<unsigned short> layerImage(int i)
{
    ImageT2<unsigned short> img(kW, kH);
    // The seed depends on the layer number alone, so asking for the same layer twice in a run
    // gives identical pixels.
    std::mt19937 rng(static_cast<unsigned>(31 + i));
    std::uniform_int_distribution<int> noise(0, 511);
    for (int y = 0; y < kH; ++y) {
        unsigned short* row = &img.at(0, static_cast<unsigned long>(y));
        // The ramp ends at 2999 and the noise at 511, so the largest value is 3510, below the
        // 12-bit limit of 4096.
        for (int x = 0; x < kW; ++x)
            row[x] = static_cast<unsigned short>((x + 2 * y + 40 * i) % 3000 + noise(rng));
    }
    img.attrib().pixelUm = 127;
    return img;
}

// A system holding a stack of count layers as a capture leaves it, its images directory in /dev/shm.
std::unique_ptr<ReprcSys> makeStack(int count)
{
    auto sys = std::make_unique<ReprcSys>(18);
    vexil::sensor::reco::Reco& reco = sys->reco();
    rwini::IniTyped<char> doc(rwini::CaseSensitive);
    doc.set("RECO", "dataver", 1);
    doc.set("RECO", "isMultiLayer", true);
    doc.set("RECO", "isAngleMode", false);
    doc.set("RECO", "isAlMode", false);
    doc.set("ORVEX", "dataver", 1);
    doc.set("ORVEX", "swVer", std::string("3.2.1.0"));
    doc.set("ORVEX", "chasisType", 1);
    doc.set("HOVLAND", "dataver", 1);
    doc.set("HOVLAND", "serialNo", std::string("HS-1"));
    if (reco.readMetadata(doc) != VEXIL_OK)
        throw std::runtime_error("metadata refused");
    vexil::sensor::StackStudy& stack = reco.frameStack();
    stack.prog.set(1500);
    stack.kV.set(66.0);
    stack.mA.set(8.0);
    stack.totalExptimeMs.set(13500.0);
    stack.grabTime.set(vexil::utils::Time(boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                                                   boost::posix_time::time_duration(14, 3, 9))));
    // The layers must exist before the loop below, which fills them in place by index.
    stack.layers.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        vexil::sensor::StackStudy::Layer& l = stack.layers[static_cast<std::size_t>(i)];
        l.rawImage = layerImage(i);
        // The centre is count / 2, and depth counts from it. With 3 layers, layer 1 is the centre
        // and the depths are -1, 0, 1; with 40, layer 20 is the centre and the depths run from -20
        // to 19. The demo benchmarks rely on layer 1 being the centre of their three-layer stack.
        l.isCenterLayer.set(i == count / 2);
        l.isAutoLayer.set(false);
        l.depth.set(i - count / 2);
        l.div.set(1.0);
        stack.setSliceRangesOfLayer(static_cast<std::size_t>(i), {imgt::RangeT<int>(2, kW - 2)});
    }
    // The status gets the same count as the layer list, so the two describe one stack.
    vexil::utils::Writeable<vexil::sensor::reco::StackPrcStatus>(reco.stackInfo())->initBasedOn(false, false, count);
    return sys;
}

// The directory is created on the first call, and later calls return the same path. The settings,
// the reference file and the final removal all go through here, so they agree on the place.
const std::string& shmDir()
{
    static const std::string dir = [] {
        const std::string d = bench::shmPath("vexil-recohovland-bench-", "images");
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// Callers drop the result: what they need is the object's construction, which happens once, on the
// first call. They call it before they use a system, so that the settings are in place by then.
// Building the text calls shmDir(), so the directory exists before the settings name it.
bench::TempIni& ini()
{
    // The images directory (where the stack session files go) in memory; no pruning between runs.
    static bench::TempIni i("[PATHS]\nImagesDir = " + shmDir() + "\n[ZYREX2_P]\nTempImageMaxCnt = -1\n");
    return i;
}

// Removes the directory when main's local object goes out of scope. The path is a function-level
// static, destroyed only after main has returned, so it is still valid here.
struct Cleanup {
    ~Cleanup() { std::filesystem::remove_all(shmDir()); }
};

// ---- SaveSession

ReprcSys& bigStack()
{
    // Built once and shared by both SaveSession benchmarks and the read-back check, so they work
    // on the same pixels.
    static const std::unique_ptr<ReprcSys> s = makeStack(kLayers);
    return *s;
}

bool sameAsStack(const std::string& tif)
{
    std::vector<std::vector<unsigned short>> pages;
    // A file that can't be read or has a different number of pages fails here, before pages are
    // indexed by layer.
    if (!bench::rawReadPages(tif, pages) || pages.size() != static_cast<std::size_t>(kLayers))
        return false;
    for (int i = 0; i < kLayers; ++i) {
        const ImageT2<unsigned short>& img = bigStack().frameStack().layers[static_cast<std::size_t>(i)].rawImage;
        // Rows are compared one at a time because the image may have its own row length, while the
        // page read back is packed at kW values per row. Each comparison covers 2 * 2500 = 5000
        // bytes.
        for (int y = 0; y < kH; ++y)
            if (std::memcmp(&img.at(0, static_cast<unsigned long>(y)),
                            pages[static_cast<std::size_t>(i)].data() + static_cast<std::size_t>(y) * kW, 2u * kW) != 0)
                return false;
    }
    return true;
}

// Takes the bytes of one iteration and must be called after the timing loop, when iterations() is
// the number of rounds done. The rate flag then divides the total by the measured time.
void setRate(benchmark::State& st, double bytes)
{
    st.counters["MB/s"] = benchmark::Counter(bytes * static_cast<double>(st.iterations()) / 1e6,
                                             benchmark::Counter::kIsRate);
}

void BM_SaveSession_Ours(benchmark::State& st)
{
    ini();
    const ReprcSys& sys = bigStack();
    // Where it went: another benchmark's stack of the same second may hold the first name.
    std::string tif;
    // The order matters: tif is read back only after the save has succeeded, and the metadata file
    // is looked for only once the pages match. That file has no counterpart in the reference, so
    // it is only required to be non-empty.
    bench::require(sys.saveSession(&tif) == VEXIL_OK && sameAsStack(tif) &&
                       std::filesystem::file_size(vexil::utils::getWithExt(tif, "dat")) > 0,
                   "SaveSession");
    for (auto _ : st)
        benchmark::DoNotOptimize(sys.saveSession());
    // Counts pixel bytes only, 254.8 MB a save; the metadata file is left out, so the figure
    // compares directly with the reference's.
    setRate(st, 2.0 * kW * kH * kLayers);
}

void BM_SaveSession_Ref(benchmark::State& st)
{
    ini();
    std::vector<bench::RawPage> pages;
    // The row length goes along with the width, so the writer can step over any padding between
    // rows. The list is built before the loop and is not part of the time.
    for (const auto& l : bigStack().frameStack().layers)
        pages.push_back({l.rawImage.origin(), l.rawImage.w(), l.rawImage.h(), l.rawImage.dataRowLength()});
    const std::string tif = shmDir() + "/ref.tif";
    bench::require(bench::rawWritePages(pages, tif, kLayers) && sameAsStack(tif), "SaveSession reference");
    for (auto _ : st)
        benchmark::DoNotOptimize(bench::rawWritePages(pages, tif, kLayers));
    setRate(st, 2.0 * kW * kH * kLayers);
}

// ---- LayerImage8 / LayerPreview8

const ImageT2<unsigned short>& layer()
{
    // Shared as const by the layer and table benchmarks; those that change pixels work on a clone.
    static const ImageT2<unsigned short> img = layerImage(3);
    return img;
}

ReprcSys& smallSys()
{
    // Carries no stack of its own, since the layer to draw is passed in with the call.
    static ReprcSys s(0);
    return s;
}

constexpr int kSkip = 2;
constexpr int kTw = kW / kSkip;
constexpr int kTh = kH / kSkip;

void resizeNormalize(const cv::Mat& src, cv::Mat& dst, int interpolation)
{
    // Shrinking comes first, so the minimum and maximum are those of the small image: a peak that
    // the resize drops does not affect the scale.
    cv::Mat small;
    cv::resize(src, small, cv::Size(kTw, kTh), 0, 0, interpolation);
    cv::normalize(small, dst, 0, 255, cv::NORM_MINMAX, CV_8U);
}

void BM_LayerImage8_Ours(benchmark::State& st)
{
    ini();
    ImageT2<unsigned char> tgt(kTw, kTh);
    const BaseSys::TargetImage view(tgt);
    // The flag is the only difference from the preview benchmark's call: true draws the final
    // image, false the preview.
    bench::require(smallSys().getImageImpl(layer(), {0, 0}, kSkip, true, view) == VEXIL_OK, "LayerImage8");
    cv::Mat ref;
    resizeNormalize(bench::wrap(layer()), ref, cv::INTER_NEAREST);
    // One grey level of difference is accepted, which leaves room for different rounding in the
    // scale to 8 bits.
    bench::require(bench::within(tgt, ref, 1.0), "LayerImage8");
    for (auto _ : st)
        benchmark::DoNotOptimize(smallSys().getImageImpl(layer(), {0, 0}, kSkip, true, view));
}

void BM_LayerImage8_OpenCVResize(benchmark::State& st)
{
    const cv::Mat src = bench::wrap(layer());
    // Kept outside the loop, so its buffer is reused after the first round.
    cv::Mat dst;
    for (auto _ : st) {
        resizeNormalize(src, dst, cv::INTER_NEAREST);
        benchmark::DoNotOptimize(dst.data);
    }
}

void BM_LayerPreview8_Ours(benchmark::State& st)
{
    ini();
    ImageT2<unsigned char> tgt(kTw, kTh);
    const BaseSys::TargetImage view(tgt);
    // Only the return code is checked, because the clipped and bent histogram gives other pixels
    // than a plain resize and scale.
    bench::require(smallSys().getImageImpl(layer(), {0, 0}, kSkip, false, view) == VEXIL_OK, "LayerPreview8");
    for (auto _ : st)
        benchmark::DoNotOptimize(smallSys().getImageImpl(layer(), {0, 0}, kSkip, false, view));
}

void BM_LayerPreview8_OpenCVResize(benchmark::State& st)
{
    const cv::Mat src = bench::wrap(layer());
    cv::Mat dst;
    for (auto _ : st) {
        // At exactly half size, area interpolation averages blocks of 2 x 2 pixels.
        resizeNormalize(src, dst, cv::INTER_AREA);
        benchmark::DoNotOptimize(dst.data);
    }
}

// ---- DemoPreview

// A demo over a stored three-layer stack, loaded.
DemoSys& demo()
{
    // Runs once: settings first, then a stack is saved and loaded again from its file. The system
    // that wrote it is gone when the lambda returns, so the demo lives on what it loaded. If a
    // step throws, the static stays unset and the next call tries again.
    static const std::unique_ptr<DemoSys> d = [] {
        ini();
        const std::unique_ptr<ReprcSys> s = makeStack(3);
        std::string path;
        if (s->saveSession(&path) != VEXIL_OK)
            throw std::runtime_error("demo stack not saved");
        auto sys = std::make_unique<DemoSys>(1, 18, path, "Bench");
        if (sys->initSession() != VEXIL_OK)
            throw std::runtime_error("demo stack not loaded");
        return sys;
    }();
    return *d;
}

ImageT2<unsigned short> demoPreview()
{
    // Full layer size, so the comparison with the reference also covers columns outside the
    // preview region.
    ImageT2<unsigned short> out(kW, kH);
    bench::require(demo().getImage(BaseSys::TargetImage(out), 1, {0, 0}) == VEXIL_OK, "DemoPreview image");
    return out;
}

// The cut points as the demo takes them: 0.5 % of the pixels below, 5 % above.
void cutPoints(const cv::Mat& hist, double total, unsigned short& lo, unsigned short& hi)
{
    const float* bins = hist.ptr<float>();
    double s = 0;
    int i = 0;
    for (;; ++i) {
        // The bin is added before the test, so lo is the first bin at which the running count
        // reaches the share. For 2400 * 1274 = 3,057,600 pixels that is 15,288 from below and
        // 152,880 from above. The index tests stop both walks at the last valid bin. A total of 0
        // stops both at once, giving 0 and 65535.
        s += bins[i];
        if (s >= 0.005 * total || i == 65535)
            break;
    }
    s = 0;
    int j = 65535;
    for (;; --j) {
        s += bins[j];
        if (s >= 0.05 * total || j == 0)
            break;
    }
    lo = static_cast<unsigned short>(i);
    hi = static_cast<unsigned short>(j);
}

// The demo's step the OpenCV way, into preview (the right-most columns of the centre layer).
void demoStepRef(const cv::Mat& centre, cv::Mat& preview, std::vector<unsigned short>& table)
{
    // Columns 100 to 2499.
    const cv::Rect region(kW - kPreviewCols, 0, kPreviewCols, kH);
    const cv::Mat part = centre(region);
    cv::Mat hist;
    const int channels[] = {0};
    const int size[] = {65536};
    // The upper bound is exclusive, so 65536 bins over this range give each 16-bit value a bin of
    // its own, 65535 included.
    const float range[] = {0.f, 65536.f};
    const float* ranges[] = {range};
    cv::calcHist(&part, 1, channels, cv::Mat(), hist, 1, size, ranges, true, false);
    unsigned short lo = 0, hi = 0;
    cutPoints(hist, static_cast<double>(part.total()), lo, hi);
    const double g = 65535.0 / (static_cast<double>(hi) - lo);
    // With lo = 100 and hi = 3100 the slope is 65535 / 3000 = 21.845, so 1100 becomes 21845. If hi
    // equals lo, no value lies between them and the slope goes unused. The caller must pass a
    // table of 65536 entries, as it is filled by index.
    for (int v = 0; v < 65536; ++v)
        table[static_cast<std::size_t>(v)] =
            v <= lo ? 0 : v >= hi ? 65535 : static_cast<unsigned short>(std::lround((v - lo) * g));
    // A view into preview. Its size and type match part, so the copy lands in preview's own
    // memory, the table pass leaves the centre layer unchanged, and columns 0 to 99 keep what they
    // held.
    cv::Mat dst = preview(region);
    part.copyTo(dst);
    bench::tableLoop(table, dst, dst);
}

void BM_DemoPreview_Ours(benchmark::State& st)
{
    DemoSys& d = demo();
    d.generatePreview(0);
    d.generatePreview(kPreviewCols);
    const ImageT2<unsigned short> ours = demoPreview();
    // Starts at zero, and the reference step writes only the right-most 2400 columns. The
    // comparison covers the full width, so the demo's preview must be zero in its left 100 columns
    // too.
    cv::Mat ref(kH, kW, CV_16U, cv::Scalar(0));
    std::vector<unsigned short> table(65536);
    demoStepRef(bench::wrap(d.frameStack().layers[1].rawImage), ref, table);
    bench::require(bench::same(ours, ref), "DemoPreview");
    for (auto _ : st)
        d.generatePreview(kPreviewCols);
}

void BM_DemoPreview_Ref(benchmark::State& st)
{
    const cv::Mat centre = bench::wrap(demo().frameStack().layers[1].rawImage);
    // Image and table are allocated once, so the loop times the step without these allocations.
    cv::Mat preview(kH, kW, CV_16U, cv::Scalar(0));
    std::vector<unsigned short> table(65536);
    for (auto _ : st) {
        demoStepRef(centre, preview, table);
        benchmark::DoNotOptimize(preview.data);
    }
}

// ---- DemoPreviewLut: the table pass alone, in place over a fresh copy each time

imgt::LutT<unsigned short> demoLut()
{
    imgt::HistogramT<unsigned short> hist;
    const imgt::Rect region(kW - kPreviewCols, 0, kPreviewCols, kH);
    hist.make(layer(), region);
    unsigned short lo = 0, hi = 0;
    // The same shares as in cutPoints, here taken from the single test layer instead of the demo's
    // centre layer.
    hist.findMinMax(0.005, 0.05, lo, hi);
    imgt::LutT<unsigned short> lut;
    // 65536 entries, so any 16-bit pixel can be used as an index.
    lut.assignLin(lo, hi, 0, 65535, 65536);
    return lut;
}

// 2 * 2400 * 1274 = 6,115,200 bytes: just the region the table pass touches, not the whole layer
// that is copied back between rounds.
constexpr double kRegionBytes = 2.0 * kPreviewCols * kH;

void BM_DemoPreviewLut_Ours(benchmark::State& st)
{
    const imgt::LutT<unsigned short> lut = demoLut();
    const imgt::Rect region(kW - kPreviewCols, 0, kPreviewCols, kH);
    ImageT2<unsigned short> img = layer().clone();
    lut.applyTo(img, region);
    cv::Mat ref = bench::wrap(layer()).clone();
    cv::Mat refRegion = ref(cv::Rect(kW - kPreviewCols, 0, kPreviewCols, kH));
    bench::tableLoop(lut.table(), refRegion, refRegion);
    // Compares whole images, so it also shows that the pass left the columns outside the region
    // alone.
    bench::require(bench::same(img, ref), "DemoPreviewLut");
    for (auto _ : st) {
        // The pass overwrites its input, so without a fresh copy the next round would map values
        // that were already mapped. The copy is kept out of the time.
        st.PauseTiming();
        layer().copyTo(img, imgt::PointT<int>{0, 0}, layer().box());
        st.ResumeTiming();
        lut.applyTo(img, region);
        benchmark::DoNotOptimize(img.origin());
    }
    setRate(st, kRegionBytes);
}

void BM_DemoPreviewLut_Ref(benchmark::State& st)
{
    const imgt::LutT<unsigned short> lut = demoLut();
    const cv::Mat src = bench::wrap(layer());
    cv::Mat img = src.clone();
    cv::Mat region = img(cv::Rect(kW - kPreviewCols, 0, kPreviewCols, kH));
    for (auto _ : st) {
        st.PauseTiming();
        // Size and type already match, so img keeps its buffer and region still points into it.
        src.copyTo(img);
        st.ResumeTiming();
        bench::tableLoop(lut.table(), region, region);
        benchmark::DoNotOptimize(img.data);
    }
    setRate(st, kRegionBytes);
    bench::limit(st, 1.2);
}

void BM_DemoPreviewLut_ConvertTo(benchmark::State& st)
{
    imgt::HistogramT<unsigned short> hist;
    hist.make(layer(), imgt::Rect(kW - kPreviewCols, 0, kPreviewCols, kH));
    unsigned short lo = 0, hi = 0;
    hist.findMinMax(0.005, 0.05, lo, hi);
    // The table's line as a slope and an offset: v becomes alpha * (v - lo). No explicit cut is
    // needed, because convertTo saturates. With lo = 100 and hi = 3100, 50 gives -1092.25 and is
    // stored as 0, while 4000 gives 85195.5 and is stored as 65535.
    const double alpha = 65535.0 / (static_cast<double>(hi) - lo);
    const cv::Mat src = bench::wrap(layer());
    cv::Mat img = src.clone();
    cv::Mat region = img(cv::Rect(kW - kPreviewCols, 0, kPreviewCols, kH));
    for (auto _ : st) {
        st.PauseTiming();
        src.copyTo(img);
        st.ResumeTiming();
        region.convertTo(region, CV_16U, alpha, -alpha * lo);
        benchmark::DoNotOptimize(img.data);
    }
    setRate(st, kRegionBytes);
}

// The argument lists are empty, as none of these benchmarks reads a range from its state.
const std::vector<bench::Entry> kBenchmarks = {
    {"BM_SaveSession_Ours", BM_SaveSession_Ours, {}},
    {"BM_SaveSession_Ref", BM_SaveSession_Ref, {}},
    {"BM_LayerImage8_Ours", BM_LayerImage8_Ours, {}},
    {"BM_LayerImage8_OpenCVResize", BM_LayerImage8_OpenCVResize, {}},
    {"BM_LayerPreview8_Ours", BM_LayerPreview8_Ours, {}},
    {"BM_LayerPreview8_OpenCVResize", BM_LayerPreview8_OpenCVResize, {}},
    {"BM_DemoPreview_Ours", BM_DemoPreview_Ours, {}},
    {"BM_DemoPreview_Ref", BM_DemoPreview_Ref, {}},
    {"BM_DemoPreviewLut_Ours", BM_DemoPreviewLut_Ours, {}},
    {"BM_DemoPreviewLut_Ref", BM_DemoPreviewLut_Ref, {}},
    {"BM_DemoPreviewLut_ConvertTo", BM_DemoPreviewLut_ConvertTo, {}},
};

} // namespace

int main(int argc, char** argv)
{
    // Declared before the run, so its destructor removes the files after runTable has returned.
    const Cleanup cleanup;
    return bench::runTable(argc, argv, kBenchmarks);
}
