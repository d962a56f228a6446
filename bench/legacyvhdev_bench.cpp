// The legacy device base's image paths on intraoral (1952 x 1400) and line-sensor (10110 x 3092)
// frames: getImage at depth 8 (the 1 % window table, then one lookup a copied pixel) at skip 1 and 4
// against the same window found with cv::calcHist, cv::Mat::convertTo and cv::resize(INTER_NEAREST);
// getImage at depth 16 against a memcpy of each row; and saveImage as TIFF_16 of a 6000 x 2112 frame
// against imgt::io::saveImg of the same image. Both sides of each pair are checked for the same result
// before anything is timed.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/env.h"
#include "imgt/imageT2.h"
#include "imgt/io/io.h"
#include "legacy/vhdev/VhDev.h"

#include "benchUtil.h"

namespace {

using U16 = unsigned short;

struct Shape {
    int w, h;
};
// Benchmarks pick a frame by its index here: 0 and 1 serve the getImage pairs, 2 the saveImage
// pair. Sides must fit the int16_t mode fields of BenchDevice, so at most 32767.
const Shape kShapes[] = {{1952, 1400}, {10110, 3092}, {6000, 2112}};

// A device whose finished image the benchmark sets.
class BenchDevice : public vexil::CVhDevice {
public:
    // Describes the frame as mode 0 and copies the pixels into m_pImage, so the device and the
    // reference work on separate buffers with equal content. InitStatic() runs last, when the mode
    // table and the image are already set.
    BenchDevice(int w, int h, const std::vector<U16>& px)
    {
        m_nMaxMode = 1;
        vexil::ModeEntry& m = m_modeTable[0];
        m.nRawWidth = m.nCalWidth = static_cast<int16_t>(w);
        m.nRawHeight = m.nCalHeight = static_cast<int16_t>(h);
        m.nPixelSizeH = m.nPixelSizeV = 100;
        // Matches makeImage(), whose largest value is 4095.
        m.nPixelDepth = 12;
        m_pImage = new U16[px.size()];
        std::memcpy(m_pImage, px.data(), px.size() * sizeof(U16));
        InitStatic();
    }
    // The overrides from here on are stubs that return constants and change no state; the image is
    // in place from the constructor.
    short getD(int, double*) override { return 36; }
    short getS(int, wchar_t*, int) override { return 36; }
    short setD(int, double) override { return 37; }
    short setS(int, const wchar_t*, int) override { return 37; }
    short selectDev() override { return 1; }
    short unselectDev() override { return 1; }
    short initGrabbing(vexil::session::GrabType, bool) override { return 1; }
    short getDeviceStatus(short*) override { return 1; }
    short finishGrabbing() override { return 1; }
    const char* reprcFileTag() const override { return "BENCH"; }
    short getParams(long, VexilParam*, char*, long, long, long*) override { return 36; }
    short setParams(VexilParam*, long) override { return 37; }
    short getSetParams(short, short*) override { return 12; }
    short getReadyRequest(short*) override { return 1; }
    short programSensor(long, long, long, long, unsigned char) override { return 1; }
    short exposureEnabled(short) override { return 1; }
    short exposureDone(short*) override { return 1; }
    short ConfigureCalibration(short, short) override { return 1; }
};

// 12-bit values whose 1 % window is exactly 100..3925 (0.5 % below it, 1 % at each end of it): a
// window 3825 = 255 x 15 wide maps no value onto a rounding tie.
std::vector<U16> makeImage(int w, int h)
{
    // Each run of 200 pixels holds one 0, two 100s, one 4095 and two 3925s; the other 194 lie
    // strictly between 100 and 3925. From below, the 0s make up 0.5 % and the 100s bring the count
    // to 1.5 %, so the 1 % rank falls on 100. The top end mirrors this at 3925.
    std::vector<U16> px(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < px.size(); ++i) {
        const std::size_t k = i % 200;
        // A multiplicative hash spreads the filler over 101..3924. It must not reach 100 or 3925,
        // or the shares at the window's ends would change. With a 64-bit size_t, i = 6 gives 101 +
        // 1364 = 1465, which the window maps to (1465 - 100) / 15 = 91.
        U16 v = static_cast<U16>(101 + (i * 2654435761u >> 7) % 3824);
        if (k == 0)
            v = 0;
        else if (k <= 2)
            v = 100;
        else if (k == 3)
            v = 4095;
        else if (k <= 5)
            v = 3925;
        px[i] = v;
    }
    return px;
}

// The pixels stay beside the device because the reference sides read px while the device reads its
// own copy.
struct Frame {
    int w = 0, h = 0;
    std::vector<U16> px;
    std::unique_ptr<BenchDevice> device;
};

// Builds a frame on first use and keeps it for the whole run, so the check and the benchmarks
// share the same pixels. References handed out earlier stay valid, as std::map does not move its
// entries on insertion.
Frame& frame(int shape)
{
    static std::map<int, Frame> frames;
    Frame& f = frames[shape];
    // operator[] creates an empty entry for a new shape, so empty pixels mean not built yet.
    if (f.px.empty()) {
        f.w = kShapes[shape].w;
        f.h = kShapes[shape].h;
        f.px = makeImage(f.w, f.h);
        f.device = std::make_unique<BenchDevice>(f.w, f.h, f.px);
    }
    return f;
}

// Rounds up, so a partial last step still gives a pixel: 10110 columns at skip 4 give 10113 / 4 =
// 2528. The resized reference must come out at the same size.
int outSide(int n, int skip) { return (n + skip - 1) / skip; }

// The 1 % window by cv::calcHist and the rank rule, the linear map by convertTo, then every
// skip-th pixel by resize.
void reference8(const cv::Mat& src, int skip, cv::Mat& mapped, cv::Mat& out)
{
    const int channels[] = {0};
    const int bins[] = {65536};
    // The upper bound is exclusive, so 65536 gives each 16-bit value, 65535 included, a bin of its
    // own.
    const float range[] = {0.0f, 65536.0f};
    const float* ranges[] = {range};
    cv::Mat hist;
    cv::calcHist(&src, 1, channels, cv::Mat(), hist, 1, bins, ranges);
    // For 1952 x 1400 this is 27328 pixels. The 13664 zeros fall short of it and the 27328 pixels
    // at 100 pass it, so lo stops at 100.
    const double target = 0.01 * static_cast<double>(src.total());
    const float* hv = hist.ptr<float>();
    int lo = 0;
    for (double s = 0; lo < 65535; ++lo)
        if ((s += hv[lo]) >= target)
            break;
    // The same search from the top: the 4095s alone fall short, the 3925s reach the target.
    int hi = 65535;
    for (double s = 0; hi > 0; --hi)
        if ((s += hv[hi]) >= target)
            break;
    // Needs hi > lo, which makeImage() ensures. For 100..3925 the factor is 1/15, so 100 becomes 0
    // and 3925 becomes 255; convertTo saturates 0 and 4095 to those ends.
    const double a = 255.0 / (hi - lo);
    src.convertTo(mapped, CV_8U, a, -lo * a);
    // At skip 1 out only shares the pixels of mapped, so the reference pays for no extra copy.
    if (skip == 1)
        out = mapped;
    else
        cv::resize(mapped, out, cv::Size(), 1.0 / skip, 1.0 / skip, cv::INTER_NEAREST);
}

// Arguments: shape x 10 + skip.
void GetImage8_Ours(benchmark::State& state)
{
    Frame& f = frame(static_cast<int>(state.range(0) / 10));
    const int skip = static_cast<int>(state.range(0) % 10);
    const int ow = outSide(f.w, skip), oh = outSide(f.h, skip);
    std::vector<unsigned char> out(static_cast<std::size_t>(ow) * oh);
    for (auto _ : state) {
        f.device->getImage(out.data(), 8, skip, 0, 0, ow, oh);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts source pixels whatever the skip, so the rates at skip 1 and 4 refer to the same
    // frame.
    state.SetItemsProcessed(state.iterations() * f.w * f.h);
}

void GetImage8_OpenCV(benchmark::State& state)
{
    Frame& f = frame(static_cast<int>(state.range(0) / 10));
    const int skip = static_cast<int>(state.range(0) % 10);
    // A header over the frame's own pixels, without a copy; reference8() only reads them.
    const cv::Mat src(f.h, f.w, CV_16UC1, f.px.data());
    cv::Mat mapped, out;
    for (auto _ : state) {
        reference8(src, skip, mapped, out);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(state.iterations() * f.w * f.h);
}

void GetImage16_Ours(benchmark::State& state)
{
    Frame& f = frame(static_cast<int>(state.range(0)));
    std::vector<U16> out(f.px.size());
    for (auto _ : state) {
        f.device->getImage(reinterpret_cast<unsigned char*>(out.data()), 16, 1, 0, 0, f.w, f.h);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * f.w * f.h * 2);
}

void GetImage16_Memcpy(benchmark::State& state)
{
    Frame& f = frame(static_cast<int>(state.range(0)));
    std::vector<U16> out(f.px.size());
    for (auto _ : state) {
        for (int y = 0; y < f.h; ++y)
            std::memcpy(out.data() + static_cast<std::size_t>(y) * f.w, f.px.data() + static_cast<std::size_t>(y) * f.w,
                        static_cast<std::size_t>(f.w) * sizeof(U16));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * f.w * f.h * 2);
}

std::string outDir()
{
    // Runs once, so the check, both save benchmarks and the cleanup in main() use the same folder.
    static const std::string dir = [] {
        // /dev/shm is held in memory on Linux, which keeps disk speed out of the save timings.
        const std::filesystem::path base =
            std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        // mkdtemp replaces the six X in place, so tmpl then holds the real folder name.
        std::string tmpl = (base / "legacyvhdev-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return tmpl;
    }();
    return dir;
}

// The frame as the toolkit saves it: the same pixels and pixel size.
imgt::ImageT2<U16> toolkitImage(Frame& f)
{
    imgt::ImageT2<U16> img(f.px.data(), static_cast<unsigned long>(f.w), static_cast<unsigned long>(f.h),
                           imgt::ByReference);
    // Must agree with nPixelSizeH and nPixelSizeV in BenchDevice, as check() compares the two
    // saved files byte for byte.
    img.attrib().pixelUm = 100;
    return img;
}

void SaveTiff16_Ours(benchmark::State& state)
{
    Frame& f = frame(2);
    const std::string path = outDir() + "/ours.tif";
    short status = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.device->saveImage(path.c_str(), &status, 4));
    state.SetBytesProcessed(state.iterations() * f.w * f.h * 2);
}

void SaveTiff16_SaveImg(benchmark::State& state)
{
    Frame& f = frame(2);
    // Built outside the loop, so only the save is timed.
    const imgt::ImageT2<U16> img = toolkitImage(f);
    const std::string path = outDir() + "/ref.tif";
    for (auto _ : state)
        benchmark::DoNotOptimize(imgt::io::saveImg(img, path));
    state.SetBytesProcessed(state.iterations() * f.w * f.h * 2);
}

// Reads a whole file; one that cannot be opened gives an empty string. Two such files would
// compare equal, so check() first requires both saves to succeed.
std::string bytesOf(const std::string& path)
{
    std::string s;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

void check()
{
    // Set before the first frame() call, so it already holds when the devices are built and used.
    vexil::Env::isVexilInitCalled(true);
    // The same arguments as in the benchmark table: 14 is shape 1 at skip 4.
    for (int arg : {1, 4, 11, 14}) {
        Frame& f = frame(arg / 10);
        const int skip = arg % 10;
        const int ow = outSide(f.w, skip), oh = outSide(f.h, skip);
        std::vector<unsigned char> ours(static_cast<std::size_t>(ow) * oh);
        bench::require(f.device->getImage(ours.data(), 8, skip, 0, 0, ow, oh) == 1, "GetImage8 runs");
        cv::Mat mapped, ref;
        reference8(cv::Mat(f.h, f.w, CV_16UC1, f.px.data()), skip, mapped, ref);
        const cv::Mat mine(oh, ow, CV_8UC1, ours.data());
        // The sizes are compared first because cv::norm needs equal ones. A difference of 0 can be
        // demanded since the window of makeImage() leaves no rounding ties.
        bench::require(ref.size() == mine.size() && cv::norm(mine, ref, cv::NORM_INF) == 0, "GetImage8");
    }
    for (int shape : {0, 1}) {
        Frame& f = frame(shape);
        std::vector<U16> out(f.px.size());
        f.device->getImage(reinterpret_cast<unsigned char*>(out.data()), 16, 1, 0, 0, f.w, f.h);
        bench::require(out == f.px, "GetImage16");
    }
    Frame& f = frame(2);
    short status = 0;
    bench::require(f.device->saveImage((outDir() + "/ours.tif").c_str(), &status, 4) == 1, "SaveTiff16 runs");
    bench::require(imgt::io::saveImg(toolkitImage(f), outDir() + "/ref.tif") == imgt::io::Ok, "SaveTiff16 ref runs");
    bench::require(bytesOf(outDir() + "/ours.tif") == bytesOf(outDir() + "/ref.tif"), "SaveTiff16");
}

} // namespace

int main(int argc, char** argv)
{
    // The exit code is kept so that the temporary folder can be removed after the last benchmark.
    // The save benchmarks take no argument, as they are fixed to shape 2.
    const int rc = bench::runTable(argc, argv,
                                   {
                                       {"GetImage8_Ours", GetImage8_Ours, {1, 4, 11, 14}},
                                       {"GetImage8_OpenCV", GetImage8_OpenCV, {1, 4, 11, 14}},
                                       {"GetImage16_Ours", GetImage16_Ours, {0, 1}},
                                       {"GetImage16_Memcpy", GetImage16_Memcpy, {0, 1}},
                                       {"SaveTiff16_Ours", SaveTiff16_Ours, {}},
                                       {"SaveTiff16_SaveImg", SaveTiff16_SaveImg, {}},
                                   },
                                   check);
    std::filesystem::remove_all(outDir());
    return rc;
}
