// The control-box sensor's frame correction and files on frames of 1500 x 2000 and 2300 x 1800:
// dark and gain correction against the same arithmetic with cv::subtract, cv::multiply and cv::divide
// (a truncating division and the saturation and zero rules as masks); the two-pass smart median
// against cv::medianBlur 3 x 3, held to 5 (another method: no OpenCV call forms similar-neighbour
// means, so the plain median is the scale); the older chain's blemish repair timed alone; reading the dark
// and gain files against one fread of the file with the same decoding; and saving the 8-bit raw
// image against the same window, a plain table loop (cv::LUT takes 8-bit sources only) and the same
// whole-file writer. main() checks that both sides of each pair agree before anything is timed.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchIni.h"
#include "benchUtil.h"
#include "core/env.h"
#include "imgt/filter/peakDetectorV2.h"
#include "imgt/imageT2.h"
#include "platform/glimtra/glimtra.h"
#include "utils/fileUtils.h"
#include "vhc/VhVhc.h"

namespace {

using U16 = unsigned short;

struct Shape {
    int w, h;
};
const Shape kShapes[] = {{1500, 2000}, {2300, 1800}};
constexpr int kGainAvg = 400;
constexpr double kDarkMean = 100.4;

// The run's main configuration and the sensor's files in a temporary folder.
bench::TempIni& ini()
{
    static bench::TempIni t("[DALLOW]\nDarkWearOut = 0\nPeakFilterThreading = 1\n");
    return t;
}

std::string calDir()
{
    return ini().dir.string() + "/";
}

// The device with its members open to the benchmark.
class BenchVhc : public vexil::vhc::CVhVhc {
public:
    explicit BenchVhc(const Shape& s)
    {
        vexil::ModeEntry& m = m_modeTable[0];
        m.nRawWidth = m.nCalWidth = static_cast<int16_t>(s.w);
        m.nRawHeight = m.nCalHeight = static_cast<int16_t>(s.h);
        mRawWidth = s.w;
        mRawHeight = s.h;
        mSensorSerial = s.w;
        mDarkFileTemplate = calDir() + "%d.dark";
        mCalFileTemplate = calDir() + "%d.cal";
        mMetaFileTemplate = calDir() + "%dmeta.cal";
        makeCalibFileNames();
        if (!initImageBuffers())
            std::exit(1);
    }
    using CVhVhc::m_bCalibrationOn;
    using CVhVhc::m_pImage;
    using CVhVhc::m_pRawImage;
    using CVhVhc::mBadPixelMap;
    using CVhVhc::mBlemishMap;
    using CVhVhc::mCalFile;
    using CVhVhc::mDarkFile;
    using CVhVhc::mDarkMean;
    using CVhVhc::mDeviceStatus;
    using CVhVhc::mGainAvg;
    using CVhVhc::mGainCor;
    using CVhVhc::mTransferState;
    using CVhVhc::mBorders;
    using CVhVhc::mLines;
    using CVhVhc::mReduceBorders;
    using CVhVhc::modeEntry;
};

// A sensor's data: raw frame, dark, gain words (bad flag in bit 15) and a bad map of single pixels,
// a few clusters, one bad row and one bad column.
struct Data {
    Shape s;
    std::vector<U16> raw, dark, gainWords, gain;
    std::vector<unsigned char> bad;
};

const Data& data(int i)
{
    static std::vector<std::unique_ptr<Data>> all(2);
    if (!all[static_cast<std::size_t>(i)]) {
        auto d = std::make_unique<Data>();
        d->s = kShapes[i];
        const std::size_t n = static_cast<std::size_t>(d->s.w) * d->s.h;
        std::mt19937 rng(1216u + static_cast<unsigned>(i));
        d->raw.resize(n);
        d->dark.resize(n);
        d->gainWords.resize(n);
        d->gain.resize(n);
        d->bad.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            const int x = static_cast<int>(k % d->s.w);
            const int y = static_cast<int>(k / d->s.w);
            d->dark[k] = static_cast<U16>(90 + rng() % 21);
            d->raw[k] = static_cast<U16>(300 + (x * 3 + y * 2) % 3200 + rng() % 64);
            const bool isBad = rng() % 1000 == 0 || y == d->s.h / 3 || x == d->s.w / 2 ||
                               (x / 8 == 30 && y / 8 == 40);
            d->gain[k] = static_cast<U16>(350 + rng() % 100);
            d->gainWords[k] = static_cast<U16>(d->gain[k] | (isBad ? 0x8000 : 0));
            d->bad[k] = isBad ? 1 : 0;
        }
        for (std::size_t k = 0; k < n; k += 9973)
            d->raw[k] = 4095; // saturated
        for (std::size_t k = 5; k < n; k += 7919)
            d->raw[k] = 0;
        all[static_cast<std::size_t>(i)] = std::move(d);
    }
    return *all[static_cast<std::size_t>(i)];
}

std::unique_ptr<BenchVhc>& device(int i)
{
    static std::vector<std::unique_ptr<BenchVhc>> all(2);
    auto& d = all[static_cast<std::size_t>(i)];
    if (!d) {
        const Data& in = data(i);
        d = std::make_unique<BenchVhc>(in.s);
        const std::size_t n = in.raw.size();
        d->mGainCor.reset(new U16[n]);
        std::copy(in.gain.begin(), in.gain.end(), d->mGainCor.get());
        d->mBadPixelMap.reset(new unsigned char[n]);
        std::copy(in.bad.begin(), in.bad.end(), d->mBadPixelMap.get());
        std::copy(in.dark.begin(), in.dark.end(), d->m_pRawImage);
        d->mGainAvg = kGainAvg;
        d->mDarkMean = kDarkMean;
        std::ofstream(d->mDarkFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(in.dark.data()), static_cast<std::streamsize>(n * 2));
        std::ofstream(d->mCalFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(in.gainWords.data()), static_cast<std::streamsize>(n * 2));
    }
    return d;
}

// ---- dark and gain correction

// Truncation of the quotient (at least 0 and an integer plus k / g, g < 4096) as rounding after
// subtracting a little less than one half; then the zero and saturation rules as masks.
void correctRef(const cv::Mat& raw, const cv::Mat& dark, const cv::Mat& gain, cv::Mat& out)
{
    cv::Mat v, d, g, diff, q, e, mask;
    raw.convertTo(v, CV_32S);
    dark.convertTo(d, CV_32S);
    gain.convertTo(g, CV_64F);
    cv::subtract(v, d, diff, cv::noArray(), CV_64F);
    cv::multiply(diff, cv::Scalar(kGainAvg), diff);
    cv::divide(diff, g, q);
    cv::subtract(q, cv::Scalar(0.5 - 1.0 / 8192), q);
    q.convertTo(e, CV_32S);
    const int top = 4095 - static_cast<int>(kDarkMean);
    cv::min(e, top, e);
    cv::max(e, 0, e);
    cv::compare(g, 0, mask, cv::CMP_EQ);
    e.setTo(0, mask);
    cv::compare(v, d, mask, cv::CMP_LE);
    e.setTo(0, mask);
    cv::compare(v, 4095, mask, cv::CMP_GE);
    e.setTo(top, mask);
    cv::compare(v, 0, mask, cv::CMP_EQ);
    e.setTo(0, mask);
    e.convertTo(out, CV_16U);
}

cv::Mat mat(const Data& in, const std::vector<U16>& v, int type)
{
    return cv::Mat(in.s.h, in.s.w, type, const_cast<U16*>(v.data()));
}

void correctOurs(int i)
{
    BenchVhc& d = *device(i);
    d.darkAndGainCorrect(reinterpret_cast<short*>(d.m_pImage), reinterpret_cast<short*>(d.m_pRawImage));
}

void loadRaw(int i)
{
    std::copy(data(i).raw.begin(), data(i).raw.end(), device(i)->m_pImage);
}

void DarkAndGainCorrect_Ours(benchmark::State& st)
{
    const int i = static_cast<int>(st.range(0));
    for (auto _ : st) {
        st.PauseTiming();
        loadRaw(i);
        st.ResumeTiming();
        correctOurs(i);
        benchmark::DoNotOptimize(device(i)->m_pImage[0]);
    }
}

void DarkAndGainCorrect_OpenCVArith(benchmark::State& st)
{
    const int i = static_cast<int>(st.range(0));
    const Data& in = data(i);
    const cv::Mat raw = mat(in, in.raw, CV_16S), dark = mat(in, in.dark, CV_16S), gain = mat(in, in.gain, CV_16U);
    cv::Mat out;
    for (auto _ : st) {
        correctRef(raw, dark, gain, out);
        benchmark::DoNotOptimize(out.data);
    }
}

// ---- smart median, blemishes

void SmartMedian_Ours(benchmark::State& st)
{
    const int i = static_cast<int>(st.range(0));
    BenchVhc& d = *device(i);
    for (auto _ : st) {
        st.PauseTiming();
        loadRaw(i);
        st.ResumeTiming();
        d.smartMedianFilter(d.m_pImage, data(i).s.w, data(i).s.h);
    }
}

void SmartMedian_OpenCVMedianBlur(benchmark::State& st)
{
    const int i = static_cast<int>(st.range(0));
    const Data& in = data(i);
    bench::limit(st, 5.0);
    const cv::Mat src = mat(in, in.raw, CV_16U);
    cv::Mat dst;
    for (auto _ : st) {
        cv::medianBlur(src, dst, 3);
        benchmark::DoNotOptimize(dst.data);
    }
}

// The correction of a frame as a capture runs it: dark and gain, then the crop, the peak filter on
// the bad map and the repairs, then the smart median.
void resetStage(int i)
{
    BenchVhc& d = *device(i);
    loadRaw(i);
    vexil::ModeEntry& m = d.modeEntry();
    m.nCalWidth = static_cast<int16_t>(data(i).s.w);
    m.nCalHeight = static_cast<int16_t>(data(i).s.h);
    d.mBorders = imgt::Rect(0, 0, data(i).s.w, data(i).s.h);
    d.mReduceBorders = true;
    d.mLines.clear();
}

void CorrectionStage_Ours(benchmark::State& st)
{
    const int i = static_cast<int>(st.range(0));
    BenchVhc& d = *device(i);
    for (auto _ : st) {
        st.PauseTiming();
        resetStage(i);
        st.ResumeTiming();
        SIZE size{data(i).s.w, data(i).s.h};
        d.calibrateImage(size);
        benchmark::DoNotOptimize(d.m_pImage[0]);
    }
}

// The peak detector of the correction on a corrected frame with its bad map, against its plain form:
// every inner pixel judged in full (detectPixel, which copies its 3 x 3 through the checked access).
struct PeakInput {
    imgt::ImageT2<U16> img;
    imgt::ImageT2<unsigned char> map;
};

const PeakInput& peakInput(int i)
{
    static std::vector<std::unique_ptr<PeakInput>> all(2);
    auto& p = all[static_cast<std::size_t>(i)];
    if (!p) {
        const Data& in = data(i);
        BenchVhc& d = *device(i);
        loadRaw(i);
        correctOurs(i);
        p = std::make_unique<PeakInput>();
        p->img.assign(in.s.w, in.s.h, imgt::InitValue<U16>(0, true));
        std::copy(d.m_pImage, d.m_pImage + in.raw.size(), p->img.origin());
        p->img.attrib().pixelMax = 4095;
        p->map.assign(in.s.w, in.s.h, imgt::InitValue<unsigned char>(0, true));
        std::copy(in.bad.begin(), in.bad.end(), p->map.origin());
    }
    return *p;
}

using Detector = imgt::filter::PeakDetectorV2<U16, unsigned char>;

void detectOurs(const PeakInput& in, Detector& d, imgt::ImageT2<unsigned char>& map)
{
    map = in.map.clone();
    d.detect(in.img, map, imgt::Rect::null());
}

void detectPlain(const PeakInput& in, Detector& d, imgt::ImageT2<unsigned char>& map)
{
    map = in.map.clone();
    d.makeEstimatedImgAndBadmap(in.img, map, in.img.box());
    d.makeThresholdMap(in.img);
    Detector::ClassificatorFactory factory(in.img.attrib().pixelMax);
    const int w = in.img.w();
    for (int y = 1; y < in.img.h() - 1; ++y)
        for (int x = 1; x < w - 1; ++x)
            d.detectPixel(y * w + x, d.estimatedImg, d.badmap, factory, map);
}

void PeakDetect_Ours(benchmark::State& st)
{
    const PeakInput& in = peakInput(static_cast<int>(st.range(0)));
    imgt::ImageT2<unsigned char> map;
    for (auto _ : st) {
        Detector d;
        detectOurs(in, d, map);
        benchmark::DoNotOptimize(map.origin());
    }
}

void PeakDetect_Plain(benchmark::State& st)
{
    // The row screen and its vector loops never cost more than they save.
    bench::limit(st, 1.0);
    const PeakInput& in = peakInput(static_cast<int>(st.range(0)));
    imgt::ImageT2<unsigned char> map;
    for (auto _ : st) {
        Detector d;
        detectPlain(in, d, map);
        benchmark::DoNotOptimize(map.origin());
    }
}

void RemoveBlemishes(benchmark::State& st)
{
    const int i = static_cast<int>(st.range(0));
    BenchVhc& d = *device(i);
    const std::size_t n = data(i).raw.size();
    d.mBlemishMap.reset(new unsigned char[n]);
    for (auto _ : st) {
        st.PauseTiming();
        loadRaw(i);
        std::copy(data(i).bad.begin(), data(i).bad.end(), d.mBlemishMap.get());
        st.ResumeTiming();
        d.removeBlemishes(reinterpret_cast<short*>(d.m_pImage));
    }
}

// ---- files

void readFileRef(const std::string& path, std::vector<U16>& words)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f || std::fread(words.data(), 2, words.size(), f) != words.size())
        std::exit(1);
    std::fclose(f);
}

double meanRef(const std::vector<U16>& words)
{
    unsigned long long sum = 0;
    for (U16 w : words)
        sum += w;
    const double m = static_cast<double>(sum) / static_cast<double>(words.size());
    return m > 4095 ? 0 : m;
}

void splitRef(const std::vector<U16>& words, std::vector<U16>& gain, std::vector<unsigned char>& bad)
{
    for (std::size_t k = 0; k < words.size(); ++k) {
        bad[k] = static_cast<unsigned char>(words[k] >> 15);
        gain[k] = static_cast<U16>(words[k] & 0x0FFF);
    }
}

void ReadDarkFrame_Ours(benchmark::State& st)
{
    BenchVhc& d = *device(static_cast<int>(st.range(0)));
    for (auto _ : st)
        if (!d.readDarkFrame())
            std::exit(1);
}

void ReadDarkFrame_Fread(benchmark::State& st)
{
    BenchVhc& d = *device(static_cast<int>(st.range(0)));
    std::vector<U16> words(data(static_cast<int>(st.range(0))).raw.size());
    for (auto _ : st) {
        readFileRef(d.mDarkFile, words);
        benchmark::DoNotOptimize(meanRef(words));
    }
}

void ReadGainMap_Ours(benchmark::State& st)
{
    BenchVhc& d = *device(static_cast<int>(st.range(0)));
    for (auto _ : st)
        if (!d.readGainMapAndBadPixelMap())
            std::exit(1);
}

void ReadGainMap_Fread(benchmark::State& st)
{
    BenchVhc& d = *device(static_cast<int>(st.range(0)));
    const std::size_t n = data(static_cast<int>(st.range(0))).raw.size();
    for (auto _ : st) {
        // New maps each time, as the device keeps the maps in use until the new ones are whole.
        std::vector<U16> words(n), gain(n);
        std::vector<unsigned char> bad(n);
        readFileRef(d.mCalFile, words);
        splitRef(words, gain, bad);
        benchmark::DoNotOptimize(bad.data());
    }
}

// ---- saved 8-bit raw image

std::string outPath(const char* name)
{
    return calDir() + name;
}

void save8Ref(const Data& in, const cv::Mat& src, const std::string& path)
{
    cv::Mat inv(src.size(), CV_16U), dst(src.size(), CV_8U);
    cv::subtract(cv::Scalar(4095), src, inv);
    const int64_t n = static_cast<int64_t>(in.raw.size());
    U16 lo = 0, hi = 0;
    IpGetMinMax(inv.ptr<U16>(), n, &lo, &hi);
    std::vector<unsigned char> table(std::max<std::size_t>(hi, 4095) + 1);
    IpGetMinMaxByPct(inv.ptr<U16>(), SIZE{in.s.w, in.s.h}, 0.005, 0.005, &lo, &hi);
    IpCalcLut12to8(table.data(), lo, hi, 1.0);
    bench::tableLoop(table, inv, dst);
    // The library's whole-file writer, as the device's save uses it.
    if (vexil::utils::writeWholeFile(path, std::string(reinterpret_cast<const char*>(dst.data),
                                                      static_cast<std::size_t>(n))) != 0)
        std::exit(1);
}

void SaveImageRaw8_Ours(benchmark::State& st)
{
    const int i = static_cast<int>(st.range(0));
    BenchVhc& d = *device(i);
    loadRaw(i);
    d.m_bCalibrationOn = 1;
    d.mTransferState = 1;
    d.mDeviceStatus = 1; // a finished capture: the image is handed out
    const std::string path = outPath("ours.raw");
    for (auto _ : st)
        if (d.saveImage(path.c_str(), nullptr, 2) != 1)
            std::exit(1);
}

void SaveImageRaw8_TableLoop(benchmark::State& st)
{
    const int i = static_cast<int>(st.range(0));
    const Data& in = data(i);
    const cv::Mat src = mat(in, in.raw, CV_16U);
    const std::string path = outPath("ref.raw");
    for (auto _ : st)
        save8Ref(in, src, path);
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void check()
{
    ini();
    vexil::Env::isVexilInitCalled(true);
    for (int i = 0; i < 2; ++i) {
        const Data& in = data(i);
        BenchVhc& d = *device(i);
        loadRaw(i);
        correctOurs(i);
        cv::Mat ref;
        correctRef(mat(in, in.raw, CV_16S), mat(in, in.dark, CV_16S), mat(in, in.gain, CV_16U), ref);
        bench::require(std::memcmp(ref.data, d.m_pImage, in.raw.size() * 2) == 0, "DarkAndGainCorrect");

        bench::require(d.readDarkFrame() && d.mDarkMean == meanRef(in.dark) &&
                           std::equal(in.dark.begin(), in.dark.end(), d.m_pRawImage),
                       "ReadDarkFrame");
        bench::require(d.readGainMapAndBadPixelMap() && std::equal(in.gain.begin(), in.gain.end(), d.mGainCor.get()) &&
                           std::equal(in.bad.begin(), in.bad.end(), d.mBadPixelMap.get()),
                       "ReadGainMap");

        loadRaw(i);
        d.m_bCalibrationOn = 1;
        d.mTransferState = 1;
        d.mDeviceStatus = 1; // a finished capture: the image is handed out
        bench::require(d.saveImage(outPath("ours.raw").c_str(), nullptr, 2) == 1, "SaveImageRaw8 ours");
        save8Ref(in, mat(in, in.raw, CV_16U), outPath("ref.raw"));
        bench::require(slurp(outPath("ours.raw")) == slurp(outPath("ref.raw")), "SaveImageRaw8");

        const PeakInput& p = peakInput(i);
        Detector a, b;
        imgt::ImageT2<unsigned char> ma, mb;
        detectOurs(p, a, ma);
        detectPlain(p, b, mb);
        bench::require(a.peakCnt > 0 && a.peakCnt == b.peakCnt && a.undefined == b.undefined &&
                           std::equal(ma.origin(), ma.origin() + in.raw.size(), mb.origin()),
                       "PeakDetect");
    }
}

const std::vector<bench::Entry> kBenchmarks = {
    {"DarkAndGainCorrect_Ours", DarkAndGainCorrect_Ours, {0, 1}},
    {"DarkAndGainCorrect_OpenCVArith", DarkAndGainCorrect_OpenCVArith, {0, 1}},
    {"SmartMedian_Ours", SmartMedian_Ours, {0, 1}},
    {"SmartMedian_OpenCVMedianBlur", SmartMedian_OpenCVMedianBlur, {0, 1}},
    {"RemoveBlemishes", RemoveBlemishes, {0, 1}},
    {"CorrectionStage_Ours", CorrectionStage_Ours, {0, 1}},
    {"PeakDetect_Ours", PeakDetect_Ours, {0, 1}},
    {"PeakDetect_Plain", PeakDetect_Plain, {0, 1}},
    {"ReadDarkFrame_Ours", ReadDarkFrame_Ours, {0, 1}},
    {"ReadDarkFrame_Fread", ReadDarkFrame_Fread, {0, 1}},
    {"ReadGainMap_Ours", ReadGainMap_Ours, {0, 1}},
    {"ReadGainMap_Fread", ReadGainMap_Fread, {0, 1}},
    {"SaveImageRaw8_Ours", SaveImageRaw8_Ours, {0, 1}},
    {"SaveImageRaw8_TableLoop", SaveImageRaw8_TableLoop, {0, 1}},
};

} // namespace

int main(int argc, char** argv)
{
    return bench::runTable(argc, argv, kBenchmarks, check);
}
